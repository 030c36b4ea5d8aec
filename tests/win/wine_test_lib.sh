# Shared by the Windows GUI test scripts (sourced): skips without an X display, makes a
# scratch directory $work, kills the background Windows program $bg_pid on exit, and
# counts failures with fail / finish.

if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: DISPLAY is not set; this test needs an X server (e.g. Xvfb) for Wine's windows"
  exit 77
fi

work=$(mktemp -d)
bg_pid=
cleanup() {
  if [ -n "$bg_pid" ] && kill -0 "$bg_pid" 2>/dev/null; then
    kill "$bg_pid" 2>/dev/null
    wait "$bg_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Ends the test: status 1 when any check failed.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "ok"
  exit 0
}
