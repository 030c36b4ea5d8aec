#!/usr/bin/env bash
# The progress window on a 144-DPI screen: in a Wine prefix of its own whose display is set to 144 DPI
# (LogPixels), opens the window with showprogress (which carries the updater's manifest: per-monitor
# DPI awareness), checks with boxreader --rects that the label and the bar are laid out at 1.5 times
# their 96-DPI size, and saves a screenshot of the screen.
#   progress_dpi_test.sh WINE_RUN SHOWPROGRESS_EXE BOXREADER_EXE SCREENSHOT_PNG PREFIX
# Needs an X server in DISPLAY (the test command starts Xvfb); without one it exits 77 (skipped).
set -uo pipefail

if [ $# -ne 5 ]; then
  echo "usage: $0 WINE_RUN SHOWPROGRESS_EXE BOXREADER_EXE SCREENSHOT_PNG PREFIX" >&2
  exit 2
fi
wine_run=$(realpath "$1") showprogress=$(realpath "$2") boxreader=$(realpath "$3")
shot=$(realpath -m "$4")
export KORVEX_WINEPREFIX=$(realpath -m "$5")
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

. "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"

stop_server() { WINEPREFIX=$KORVEX_WINEPREFIX wineserver -k 2>/dev/null || true; }
trap 'cleanup; stop_server' EXIT

if [ ! -f "$KORVEX_WINEPREFIX.dpi144" ]; then
  "$wine_run" --prefix-only || { fail "the prefix could not be made"; finish; }
  WINEPREFIX=$KORVEX_WINEPREFIX WINEDEBUG=-all wine reg add 'HKCU\Control Panel\Desktop' /v LogPixels \
    /t REG_DWORD /d 144 /f >/dev/null 2>&1 || fail "LogPixels not set"
  "$here/tests/support/cjk-fonts-in-wine.sh" "$KORVEX_WINEPREFIX" >/dev/null 2>&1 || fail "no CJK fonts"
  WINEPREFIX=$KORVEX_WINEPREFIX wineserver -w
  touch "$KORVEX_WINEPREFIX.dpi144"
fi

(cd "$work" && exec "$wine_run" "$showprogress" stop) >"$work/showprogress.log" 2>&1 &
bg_pid=$!

read_ok=0
for _ in $(seq 1 50); do
  if "$wine_run" "$boxreader" --progress --caption Korvex --rects --timeout-ms 20000 >"$work/rects" 2>"$work/stderr" &&
    grep -q '^37' <(tr -d '\r' <"$work/rects"); then
    read_ok=1
    break
  fi
  sleep 0.2
done
if [ "$read_ok" -eq 1 ]; then
  mkdir -p "$(dirname "$shot")"
  import -window root -display "$DISPLAY" "$shot" || fail "no screenshot could be taken"
  echo "screenshot: $shot"
  tr -d '\r' <"$work/rects"
  # At 96 DPI the label and the bar are 356 pixels wide, 24 high: 534 by 36 at 144 DPI.
  for control in label bar; do
    read -r _ _ _ w h < <(grep "^$control " "$work/rects" | tr -d '\r')
    [ "${w:-0}" -eq 534 ] && [ "${h:-0}" -eq 36 ] || fail "the $control is ${w:-?}x${h:-?}, not 534x36 at 144 DPI"
  done
else
  fail "the window could not be read: $(cat "$work/stderr")"
fi

touch "$work/stop"
wait "$bg_pid"
show_rc=$?
bg_pid=
[ "$show_rc" -eq 0 ] || fail "showprogress exited $show_rc: $(cat "$work/showprogress.log")"

finish
