#!/usr/bin/env bash
# Shows a known message box under Wine and checks that boxreader reports its text byte for byte,
# dismisses it with OK, and gives up with status 3 when no such box appears.
#   boxreader_test.sh WINE_RUN SHOWBOX_EXE BOXREADER_EXE
# Needs an X server in DISPLAY (the test command starts Xvfb); without one it exits 77 (skipped).
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 WINE_RUN SHOWBOX_EXE BOXREADER_EXE" >&2
  exit 2
fi
# boxreader runs from a scratch directory, so every path is made absolute first.
wine_run=$(realpath "$1") showbox=$(realpath "$2") boxreader=$(realpath "$3")

. "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"

# The exact text the updater's fatal path would show for a log file C:\x\log\update.log.
printf 'msg\n\n\xe6\x97\xa5\xe5\xbf\x97: C:\\x\\log\\update.log' >"$work/expected"

# Case 1: the box's text reaches stdout unchanged, OK closes it, and showbox sees IDOK.
"$wine_run" "$showbox" >"$work/showbox.log" 2>&1 &
bg_pid=$!
(cd "$work" && "$wine_run" "$boxreader" --caption Korvex --timeout-ms 20000) >"$work/stdout" 2>"$work/stderr"
rc=$?
[ "$rc" -eq 0 ] || fail "boxreader exited $rc: $(cat "$work/stderr")"
cmp -s "$work/expected" "$work/stdout" || fail "stdout differs: $(od -c "$work/stdout" | head -5)"
wait "$bg_pid"
show_rc=$?
bg_pid=
[ "$show_rc" -eq 0 ] || fail "showbox exited $show_rc, so the box was not dismissed with OK"

# Case 2: --out writes the same bytes to a file (a path relative to boxreader's working directory).
"$wine_run" "$showbox" >"$work/showbox.log" 2>&1 &
bg_pid=$!
(cd "$work" && "$wine_run" "$boxreader" --caption Korvex --timeout-ms 20000 --out text.out) >"$work/stdout" 2>"$work/stderr"
rc=$?
[ "$rc" -eq 0 ] || fail "boxreader --out exited $rc: $(cat "$work/stderr")"
cmp -s "$work/expected" "$work/text.out" || fail "--out file differs from the box text"
[ ! -s "$work/stdout" ] || fail "--out still wrote to stdout"
wait "$bg_pid"
show_rc=$?
bg_pid=
[ "$show_rc" -eq 0 ] || fail "showbox exited $show_rc after boxreader --out"

# Case 3: no box with that caption: status 3 once the timeout has passed.
"$wine_run" "$boxreader" --caption "No Such Box" --timeout-ms 300 >"$work/stdout" 2>"$work/stderr"
rc=$?
[ "$rc" -eq 3 ] || fail "boxreader without a box exited $rc, want 3"

finish
