#!/usr/bin/env bash
# Lets a Wine prefix draw Chinese text with Debian's WenQuanYi Micro Hei (fonts-wqy-microhei):
# Wine links its UI fonts to the Windows CJK faces, which a fresh prefix does not have, so they are
# substituted. Only for prefixes that take screenshots (tests, demo).
#   tests/support/cjk-fonts-in-wine.sh PREFIX
set -euo pipefail
export WINEPREFIX=$(realpath "$1")
export WINEDEBUG=-all
reg=$(mktemp --suffix=.reg)
trap 'rm -f "$reg"' EXIT
{
  printf 'REGEDIT4\n\n'
  printf '[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\n'
  for face in "MS UI Gothic" "SimSun" "PMingLiU" "Microsoft YaHei UI" "Microsoft JhengHei UI"; do
    printf '"%s"="WenQuanYi Micro Hei"\n' "$face"
  done
} >"$reg"
wine regedit /s "Z:${reg//\//\\}"
wineserver -w
