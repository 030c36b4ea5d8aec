#!/usr/bin/env bash
# Lets Wine draw the window frames and captions itself (HKCU\Software\Wine\X11 Driver, Decorated = N):
# on an Xvfb screen no window manager draws them, so a screenshot would show the progress window
# without its caption "Korvex". scripts/wine-run applies it to every prefix it makes (tests, demo);
# update_run.py to the prefix it makes for its own.
#   tests/support/wine-decorations.sh PREFIX
set -euo pipefail
export WINEPREFIX=$(realpath "$1")
export WINEDEBUG=-all
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null
wineserver -w
