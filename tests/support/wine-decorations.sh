#!/usr/bin/env bash
# Lets Wine draw the window frames and captions itself (HKCU\Software\Wine\X11 Driver, Decorated = N):
# on an Xvfb screen no window manager draws them, so a screenshot would show the progress window
# without its caption "Korvex". Managed = N for the same reason: Wine otherwise waits for a window
# manager to confirm that a closed window is gone, 2 s on a screen that has none (a wait Windows
# does not have), and every run would keep its progress window that long after the app started.
# scripts/wine-run applies it to every prefix it makes (tests, demo); update_run.py to the prefix
# it makes for its own.
#   tests/support/wine-decorations.sh PREFIX
set -euo pipefail
export WINEPREFIX=$(realpath "$1")
export WINEDEBUG=-all
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null
wineserver -w
