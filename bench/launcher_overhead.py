#!/usr/bin/env python3
"""Launcher overhead: the time from starting launcher.exe to the application's first instruction,
against starting the application directly, measured side by side.

    launcher_overhead.py BIN_DIR [-n RUNS] [--runner PATH|none]

BIN_DIR holds the built launcher and fake_app (build/native/bin, or build/windows/bin for the
Windows build, which then runs under scripts/wine-run unless --runner says otherwise). fake_app
stands in for korvex.exe in a throwaway install directory and records its start time
(startTimeMs) as the first thing it does; each figure is that time minus the moment this script
started the program. When BIN_DIR also holds start_floor (bench/start_floor.cpp: a program that
only starts the application), it is measured as a third way: the least any launcher that is a
process of its own can take on this machine. The ways alternate, after one unmeasured round of
each, and the medians of RUNS rounds are compared; the target is a ratio of at most 1.3 against
the direct start, and natively at most 1.15 against start_floor.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
VERSION = "1.0.0"
RECORD = "fake_app.record.json"
TIMEOUT_S = 60
TARGET_RATIO = 1.3
FLOOR_TARGET_RATIO = 1.15  # natively: the launcher's own work against the bare starter


def make_install(bin_dir, suffix):
    root = tempfile.mkdtemp(prefix="korvex-bench-")
    app_dir = os.path.join(root, "app", "korvex", VERSION)
    os.makedirs(app_dir)
    shutil.copy2(os.path.join(bin_dir, "launcher" + suffix), os.path.join(root, "launcher.exe"))
    shutil.copy2(os.path.join(bin_dir, "fake_app" + suffix), os.path.join(app_dir, "korvex.exe"))
    floor = os.path.join(bin_dir, "start_floor" + suffix)
    if os.path.exists(floor):
        shutil.copy2(floor, os.path.join(root, "start_floor.exe"))
    with open(os.path.join(root, "state.json"), "w") as f:
        json.dump({"schemaVersion": 1, "currentApp": "app/korvex/" + VERSION}, f, indent=2)
        f.write("\n")
    return root, app_dir


def start_latency_ms(cmd, cwd, record):
    """Starts cmd and returns the milliseconds until the application recorded its start."""
    if os.path.exists(record):
        os.remove(record)
    began_ms = time.time() * 1000
    proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + TIMEOUT_S
    while True:
        try:
            with open(record) as f:
                started_ms = json.load(f)["startTimeMs"]
            break
        except FileNotFoundError:
            if time.monotonic() > deadline:
                proc.kill()
                log = os.path.join(cwd, "log", "launcher.log")
                tail = "(no launcher log)"
                if os.path.exists(log):
                    with open(log, errors="replace") as f:
                        tail = f.read()[-2000:]
                raise SystemExit("no start record from %s within %ds (exit status %s); %s:\n%s" % (
                    cmd, TIMEOUT_S, proc.poll(), log, tail))
            time.sleep(0.002)
    proc.wait(timeout=TIMEOUT_S)
    return started_ms - began_ms


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin_dir")
    parser.add_argument("-n", "--runs", type=int, default=20)
    parser.add_argument("--runner", help="program that runs a Windows program (default: scripts/wine-run "
                        "for a Windows build, none otherwise)")
    opts = parser.parse_args()

    bin_dir = os.path.abspath(opts.bin_dir)
    windows = os.path.exists(os.path.join(bin_dir, "launcher.exe"))
    suffix = ".exe" if windows else ""
    runner = opts.runner or (os.path.join(HERE, "..", "scripts", "wine-run") if windows else "none")
    prefix = [] if runner == "none" else [os.path.abspath(runner)]

    root, app_dir = make_install(bin_dir, suffix)
    try:
        record = os.path.join(app_dir, RECORD)
        ways = {
            "direct": (prefix + [os.path.join(app_dir, "korvex.exe")], app_dir),
            "launcher": (prefix + [os.path.join(root, "launcher.exe")], root),
        }
        if os.path.exists(os.path.join(root, "start_floor.exe")):
            ways["floor"] = (prefix + [os.path.join(root, "start_floor.exe")], root)
        figures = {name: [] for name in ways}
        for i in range(opts.runs + 1):
            order = list(ways) if i % 2 == 0 else list(reversed(ways))
            for name in order:
                ms = start_latency_ms(*ways[name], record)
                if i > 0:  # the first round only warms caches (and Wine's server)
                    figures[name].append(ms)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    direct = statistics.median(figures["direct"])
    launcher = statistics.median(figures["launcher"])
    print("launcher overhead: %s (%s), median of %d runs each" % (
        bin_dir, "Windows build under " + os.path.basename(prefix[0]) if prefix else "native", opts.runs))
    print("  application started directly   %8.1f ms  (min %.1f, max %.1f)" % (
        direct, min(figures["direct"]), max(figures["direct"])))
    print("  application through launcher   %8.1f ms  (min %.1f, max %.1f)" % (
        launcher, min(figures["launcher"]), max(figures["launcher"])))
    floor = statistics.median(figures["floor"]) if "floor" in figures else None
    if floor is not None:
        print("  application through start_floor %8.1f ms  (min %.1f, max %.1f)" % (
            floor, min(figures["floor"]), max(figures["floor"])))
    ratio = launcher / direct if direct > 0 else float("inf")
    print("  ratio launcher/direct           %8.2fx (target <= %.1fx: %s)" % (
        ratio, TARGET_RATIO, "met" if ratio <= TARGET_RATIO else "NOT met"))
    if floor is not None and direct > 0:
        print("  ratio start_floor/direct        %8.2fx (the least a launcher process can take here)" % (
            floor / direct))
    if floor is not None and floor > 0:
        over_floor = launcher / floor
        verdict = "met" if over_floor <= FLOOR_TARGET_RATIO else "NOT met"
        print("  ratio launcher/start_floor      %8.2fx (target <= %.2fx natively: %s)" % (
            over_floor, FLOOR_TARGET_RATIO, verdict if not prefix else "not a target under Wine"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
