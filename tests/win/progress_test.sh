#!/usr/bin/env bash
# Opens the updater's progress window under Wine (showprogress), checks with boxreader --progress that
# it shows the caption "Korvex", the label "正在下载 Korvex… 37%" and the bar at 37, saves a screenshot
# of the screen and checks that the picture shows a title bar (the prefix lets Wine draw it: no window
# manager runs on the test screen), then lets the window close and checks that showprogress ends with
# status 0.
#   progress_test.sh WINE_RUN SHOWPROGRESS_EXE BOXREADER_EXE SCREENSHOT_PNG
# Needs an X server in DISPLAY (the test command starts Xvfb); without one it exits 77 (skipped).
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 WINE_RUN SHOWPROGRESS_EXE BOXREADER_EXE SCREENSHOT_PNG" >&2
  exit 2
fi
# showprogress runs from a scratch directory, so every path is made absolute first.
wine_run=$(realpath "$1") showprogress=$(realpath "$2") boxreader=$(realpath "$3")
shot=$(realpath -m "$4")

. "$(dirname "${BASH_SOURCE[0]}")/wine_test_lib.sh"

printf 'Korvex\n\xe6\xad\xa3\xe5\x9c\xa8\xe4\xb8\x8b\xe8\xbd\xbd Korvex\xe2\x80\xa6 37%%\n37\n' >"$work/expected"

# The window closes once the file "stop" appears in showprogress's working directory.
(cd "$work" && exec "$wine_run" "$showprogress" stop) >"$work/showprogress.log" 2>&1 &
bg_pid=$!

# The window first shows its opening text; the 37% follows as soon as its thread has taken the
# posted message, so a read that comes too early is repeated (a bounded number of times).
matched=0
for _ in $(seq 1 50); do
  "$wine_run" "$boxreader" --progress --caption Korvex --timeout-ms 20000 >"$work/stdout" 2>"$work/stderr"
  rc=$?
  if [ "$rc" -ne 0 ]; then
    fail "boxreader --progress exited $rc: $(cat "$work/stderr")"
    break
  fi
  if cmp -s "$work/expected" "$work/stdout"; then
    matched=1
    break
  fi
  sleep 0.2
done
if [ "$matched" -eq 1 ]; then
  mkdir -p "$(dirname "$shot")"
  import -window root -display "$DISPLAY" "$shot" || fail "no screenshot could be taken"
  echo "screenshot: $shot"
  # The title bar: not one flat colour (an undrawn one shows the bare screen behind it).
  "$wine_run" "$boxreader" --progress --caption Korvex --rects >"$work/rects" 2>"$work/stderr" ||
    fail "boxreader --progress --rects: $(cat "$work/stderr")"
  read -r _ x y w h < <(grep '^caption ' "$work/rects" | tr -d '\r')
  if [ "${w:-0}" -le 0 ] || [ "${h:-0}" -le 0 ]; then
    fail "the window has no title bar: $(cat "$work/rects")"
  else
    ink=$(convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage -depth 8 rgb:- | python3 -c '
import collections, sys
data = sys.stdin.buffer.read()
pixels = collections.Counter(data[i:i + 3] for i in range(0, len(data), 3))
print("%.3f" % (1 - pixels.most_common(1)[0][1] / sum(pixels.values())))')
    echo "title bar ${w}x${h}+${x}+${y}: $ink of its pixels differ from its most common colour"
    python3 -c "import sys; sys.exit(0 if float(sys.argv[1]) > 0.02 else 1)" "$ink" ||
      fail "the title bar is not drawn on the screenshot (ink $ink)"
  fi
else
  fail "the window shows $(od -c "$work/stdout" | head -8)"
fi

touch "$work/stop"
wait "$bg_pid"
show_rc=$?
bg_pid=
[ "$show_rc" -eq 0 ] || fail "showprogress exited $show_rc: $(cat "$work/showprogress.log")"

finish
