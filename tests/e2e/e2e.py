#!/usr/bin/env python3
"""End-to-end tests of the two shell programs in throwaway install directories.

    e2e.py --bin-dir DIR --windows 0|1 --runner PATH|none --exe-suffix SUFFIX [TestClass ...]

DIR holds the built programs (update, launcher, fake_app and, for the Windows build,
boxreader), each with SUFFIX (".exe" or nothing). Every test copies them into a fresh
install directory under their shipped names (update.exe, launcher.exe, and fake_app as
app/korvex/<version>/korvex.exe), so the layout is the same in both builds. The Windows
build runs each program through RUNNER (scripts/wine-run) and needs an X display for the
error boxes, which boxreader reads and dismisses; natively the error box is the title and
the message on standard error.

Trailing arguments pick test classes (unittest names). Exit status: 0 when everything
passed, 1 on a failure, 77 when the Windows build has no display to run on.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# Set once by main() from the command line.
BIN_DIR = ""
WINDOWS = False
RUNNER = None
SUFFIX = ""
OPTIONS = None  # every parsed option, for suites in other modules

APP_VERSION = "1.0.0"
RECORD = "fake_app.record.json"
BOX_TITLE = "Korvex"
# Every wait is bounded; Wine needs about a second per program start.
PROGRAM_TIMEOUT_S = 60
RECORD_TIMEOUT_S = 30
BOX_TIMEOUT_MS = 20000
# A program that was not started would have shown up within this time of one that was.
ABSENCE_GRACE_S = 3

USAGE_TEXTS = [
    "bootstrap", "first install: fetch latest even without current",
    "apply", "switch to the channel latest",
    "relaunch", "wait for pid then launch app without downloading",
    "wait-pid", "wait for this pid before replacing files",
    "install-dir", "program install directory",
]

LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})\t(\w+)\t\S*   (.*)$")


def built(name):
    return os.path.join(BIN_DIR, name + SUFFIX)


def command(exe, args):
    return ([RUNNER] if RUNNER else []) + [exe] + list(args)


def seen(path):
    """A host path as the programs see and print it (Wine maps / to drive Z:)."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def same_path(reported, host_path):
    """Whether a path a program reported names host_path (ignoring a long-path prefix and a trailing separator)."""
    if reported.startswith("\\\\?\\"):
        reported = reported[4:]
    sep = "\\" if WINDOWS else "/"
    return reported.rstrip(sep) == seen(host_path).rstrip(sep)


def wait_for(what, probe, timeout_s):
    """Polls probe() until it returns something other than None; fails after timeout_s."""
    deadline = time.monotonic() + timeout_s
    while True:
        value = probe()
        if value is not None:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %gs waiting for %s" % (timeout_s, what))
        time.sleep(0.05)


def read_record(directory):
    try:
        with open(os.path.join(directory, RECORD), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


class Started:
    """A started program. Its output goes to files, not pipes: under Wine the programs it starts in turn may
    inherit the Unix descriptors and keep a pipe open long after it has exited."""

    def __init__(self, exe, args=(), cwd=None, env=None):
        self.stdout = tempfile.TemporaryFile()
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(command(exe, args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=self.stdout, stderr=self.stderr)

    def finish(self, timeout=PROGRAM_TIMEOUT_S):
        """Waits for the program (killing it when it overruns); returns (status, stdout bytes, stderr bytes)."""
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("%s did not exit within %gs" % (self.proc.args, timeout))
        return self.proc.returncode, self._read(self.stdout), self._read(self.stderr)

    def kill(self):
        self.proc.kill()
        self.proc.wait(timeout=PROGRAM_TIMEOUT_S)

    @staticmethod
    def _read(f):
        f.seek(0)
        data = f.read()
        f.close()
        return data


def run(exe, args=(), cwd=None, env=None, timeout=PROGRAM_TIMEOUT_S):
    """Runs a program to its end; returns (status, stdout bytes, stderr bytes)."""
    return Started(exe, args, cwd, env).finish(timeout)


def read_box(cwd, timeout_ms=BOX_TIMEOUT_MS):
    """Windows build: the text of the error box another program shows, after pressing OK; None when none came."""
    status, out, err = run(built("boxreader"), ["--caption", BOX_TITLE, "--timeout-ms", str(timeout_ms)], cwd=cwd,
                           timeout=timeout_ms / 1000 + PROGRAM_TIMEOUT_S)
    if status == 3:
        return None
    if status != 0:
        raise AssertionError("boxreader exited %d: %s" % (status, err.decode("utf-8", "replace")))
    return out.decode("utf-8")


class LogEntry:
    def __init__(self, line):
        m = LOG_LINE.match(line)
        if not m:
            raise AssertionError("not a log line: %r" % line)
        stamp = datetime.datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S.%f")
        self.time_ms = stamp.timestamp() * 1000  # the programs log local time
        self.level = m.group(2)
        self.message = m.group(3)

    def __repr__(self):
        return "%s %s" % (self.level, self.message)


class Install:
    """A throwaway install directory (root/inst) with a neutral working directory beside it (root/elsewhere)."""

    def __init__(self, test, programs=("update", "launcher"), parent=None):
        self.root = tempfile.mkdtemp(prefix="korvex-e2e-", dir=parent)
        test.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.dir = os.path.join(self.root, "inst")
        self.elsewhere = os.path.join(self.root, "elsewhere")
        os.makedirs(self.dir)
        os.makedirs(self.elsewhere)
        for name in programs:
            self.copy(name, name + ".exe")

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def copy(self, program, rel):
        dest = self.path(rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copy2(built(program), dest)
        return dest

    def write(self, rel, data):
        dest = self.path(rel)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        with open(dest, "wb") as f:
            f.write(data)

    def read(self, rel):
        with open(self.path(rel), "rb") as f:
            return f.read()

    def install_app(self, version=APP_VERSION):
        """fake_app as the installed application, named by state.json; returns the application directory."""
        self.copy("fake_app", os.path.join("app", "korvex", version, "korvex.exe"))
        state = {"schemaVersion": 1, "currentApp": "app/korvex/" + version}
        self.write("state.json", (json.dumps(state, indent=2) + "\n").encode())
        return self.path("app", "korvex", version)

    def log(self, name):
        """The entries of log/<name>.log so far (none when it does not exist)."""
        try:
            with open(self.path("log", name + ".log"), encoding="utf-8") as f:
                # Lines end in "\n" only: coded errors carry a 0x1E byte that splitlines() would also split on.
                return [LogEntry(line) for line in f.read().split("\n") if line]
        except FileNotFoundError:
            return []

    def run(self, program, args=(), env=None, timeout=PROGRAM_TIMEOUT_S):
        """Runs <install>/<program>.exe from the neutral directory; returns (status, stderr text)."""
        status, _, err = run(self.path(program + ".exe"), args, cwd=self.elsewhere, env=env, timeout=timeout)
        return status, err.decode("utf-8", "replace")

    def run_with_box(self, exe, args=(), env=None):
        """Runs a program that ends in the error box; returns (status, box text or None, stderr text)."""
        if not WINDOWS:
            status, _, err = run(exe, args, cwd=self.elsewhere, env=env)
            err = err.decode("utf-8", "replace")
            head = BOX_TITLE + "\n"
            box = err[len(head):-1] if err.startswith(head) and err.endswith("\n") else None
            return status, box, err
        started = Started(exe, args, cwd=self.elsewhere, env=env)
        box = read_box(self.elsewhere)
        status, _, err = started.finish()
        return status, box, err.decode("utf-8", "replace")

    def wait_record(self, directory, timeout_s=RECORD_TIMEOUT_S):
        return wait_for("a start record in " + directory, lambda: read_record(directory), timeout_s)


class ShellTest(unittest.TestCase):
    maxDiff = None

    def assertLogged(self, entries, level, message, exact=False):
        """The first entry at level whose message is (or starts with) message; fails when there is none."""
        for i, e in enumerate(entries):
            if e.level == level and (e.message == message if exact else e.message.startswith(message)):
                return i
        self.fail("no %s entry %r in:\n%s" % (level, message, "\n".join(map(repr, entries))))

    def assertNotLogged(self, entries, text):
        hits = [e for e in entries if text in e.message]
        self.assertEqual(hits, [], "unexpected log entries with %r" % text)

    def assertStartedAsApp(self, record, app_dir):
        """The application start: no arguments, its own directory, null standard streams, no show state."""
        self.assertEqual(record["args"], [])
        self.assertTrue(same_path(record["workdir"], app_dir), record["workdir"])
        self.assertEqual(record["stdio"], {"stdin": "null", "stdout": "null", "stderr": "null"})
        self.assertIsNone(record["showWindow"])

    def assertStartedAsBootstrap(self, record, inst):
        """The updater start: --bootstrap alone, the install directory, null streams, hidden on Windows."""
        self.assertEqual(record["args"], ["--bootstrap"])
        self.assertTrue(same_path(record["workdir"], inst.dir), record["workdir"])
        self.assertEqual(record["stdio"], {"stdin": "null", "stdout": "null", "stderr": "null"})
        self.assertEqual(record["showWindow"], 0 if WINDOWS else None)  # SW_HIDE

    def assertNoRecordAppears(self, directory):
        time.sleep(ABSENCE_GRACE_S)
        self.assertIsNone(read_record(directory), "a program was started from " + directory)


class LauncherTests(ShellTest):
    """What the launcher starts, or fails to start, from a given install directory."""

    def test_fresh_install_bootstraps_the_updater(self):
        inst = Install(self)
        status, _ = inst.run("launcher")
        self.assertEqual(status, 0)
        log = inst.log("launcher")
        updater = seen(inst.path("update.exe"))
        order = [
            self.assertLogged(log, "INFO", "exe=%s installDir=%s log=%s shellVersion=" % (
                seen(inst.path("launcher.exe")), seen(inst.dir), seen(inst.path("log", "launcher.log")))),
            self.assertLogged(log, "INFO", "current=\"\"", exact=True),
            self.assertLogged(log, "INFO", "LaunchApp failed: update.applyFailed (bootstrap via update.exe)", exact=True),
            self.assertLogged(log, "INFO", "starting %s --bootstrap" % updater, exact=True),
            self.assertLogged(log, "INFO", "update.exe started", exact=True),
        ]
        self.assertEqual(order, sorted(order))
        # The real updater's first line shows how it was started and where it found itself.
        first = wait_for("update.log", lambda: (inst.log("update") or [None])[0], RECORD_TIMEOUT_S)
        self.assertEqual(first.level, "INFO")
        self.assertTrue(first.message.startswith(
            "args bootstrap=true apply=false relaunch=false wait-pid=0 installDir=%s log=%s shellVersion=" % (
                seen(inst.dir), seen(inst.path("log", "update.log")))), first.message)
        if WINDOWS:
            # This build's run ends in an error box; the hidden updater waits for it until someone presses OK.
            read_box(inst.elsewhere)

    def test_installed_app_starts_alone(self):
        # The updater is a recorder (to see that it is not started), or missing altogether.
        for updater in ("recorder", "missing"):
            with self.subTest(updater=updater):
                inst = Install(self, programs=("launcher",))
                if updater == "recorder":
                    inst.copy("fake_app", "update.exe")
                app_dir = inst.install_app()
                status, _ = inst.run("launcher")
                self.assertEqual(status, 0)
                self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
                log = inst.log("launcher")
                self.assertLogged(log, "INFO", "current=\"app/korvex/%s\"" % APP_VERSION, exact=True)
                self.assertLogged(log, "INFO", "LaunchApp ok", exact=True)
                self.assertNotLogged(log, "update.exe")
                if updater == "recorder":
                    self.assertNoRecordAppears(inst.dir)

    def test_incomplete_current_version_starts_the_previous_one(self):
        # What a power cut can leave: state.json names a version whose program never reached the disk.
        inst = Install(self, programs=("launcher",))
        inst.copy("fake_app", "update.exe")  # a recorder: the updater must not be started
        previous = inst.install_app("1.0.0")
        os.makedirs(inst.path("app", "korvex", "1.1.0", "assets"))
        state = {"schemaVersion": 1, "currentApp": "app/korvex/1.1.0", "previousApp": "app/korvex/1.0.0"}
        inst.write("state.json", (json.dumps(state, indent=2) + "\n").encode())
        status, _ = inst.run("launcher")
        self.assertEqual(status, 0)
        self.assertStartedAsApp(inst.wait_record(previous), previous)
        log = inst.log("launcher")
        self.assertLogged(log, "WARN", "launcher current app app/korvex/1.1.0 is incomplete; starting the previous "
                          "version app/korvex/1.0.0", exact=True)
        self.assertLogged(log, "INFO", "LaunchApp ok", exact=True)
        self.assertEqual(json.loads(inst.read("state.json")), state, "nothing on disk changes")
        self.assertNoRecordAppears(inst.dir)

    def test_no_updater_and_no_app_fails(self):
        inst = Install(self, programs=("launcher",))
        status, _ = inst.run("launcher")
        self.assertEqual(status, 1)
        log = inst.log("launcher")
        self.assertLogged(log, "ERROR", "update.exe missing: %s (" % seen(inst.path("update.exe")))
        self.assertNotLogged(log, "update.exe started")

    def test_log_cleanup_has_finished_when_the_launcher_ends(self):
        # A program that ends while its log clean-up is still deleting has that thread killed mid-call (under
        # Wine the process was then sometimes SIGKILLed instead of exiting 1). Many stale backups keep it busy.
        inst = Install(self, programs=("launcher",))
        for i in range(60):
            inst.write(os.path.join("log", "launcher-2020-01-01T00-%02d-00.000.log" % i), b"old")
        status, _ = inst.run("launcher")
        self.assertEqual(status, 1)
        backups = [n for n in os.listdir(inst.path("log")) if n.startswith("launcher-")]
        self.assertEqual(len(backups), 5, "backups left when the launcher had ended")


class SwapTests(ShellTest):
    """update.exe.new replaces update.exe at the start of either program, before anything is started."""

    def test_launcher_swaps_before_bootstrapping(self):
        # The new updater is a recorder, so the bootstrap shows which file was started.
        inst = Install(self, programs=("launcher",))
        inst.write("update.exe", b"old updater")
        inst.copy("fake_app", "update.exe.new")
        status, _ = inst.run("launcher")
        self.assertEqual(status, 0)
        self.assertStartedAsBootstrap(inst.wait_record(inst.dir), inst)
        self.assertFalse(os.path.exists(inst.path("update.exe.new")))
        log = inst.log("launcher")
        self.assertLess(self.assertLogged(log, "INFO", "ApplyPendingUpdaterSwap ok", exact=True),
                        self.assertLogged(log, "INFO", "current=", exact=False))

    def test_updater_swaps_before_relaunching(self):
        # The updater runs from a directory of its own: a running program cannot replace its own file on Windows.
        inst = Install(self, programs=())
        inst.write("update.exe", b"old updater")
        inst.write("update.exe.new", b"new updater")
        app_dir = inst.install_app()
        runner = os.path.join(inst.root, "runner", "update.exe")
        os.makedirs(os.path.dirname(runner))
        shutil.copy2(built("update"), runner)
        status, _, err = run(runner, ["--relaunch", "--install-dir", seen(inst.dir)], cwd=inst.elsewhere)
        self.assertEqual(status, 0, err)
        self.assertEqual(inst.read("update.exe"), b"new updater")
        self.assertFalse(os.path.exists(inst.path("update.exe.new")))
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        log = inst.log("update")
        self.assertLess(self.assertLogged(log, "INFO", "ApplyPendingUpdaterSwap ok", exact=True),
                        self.assertLogged(log, "INFO", "relaunch mode: launching app", exact=True))

    def test_updater_in_use_stays_pending(self):
        if not WINDOWS:
            self.skipTest("Windows only: elsewhere a running program's file can be replaced")
        inst = Install(self, programs=("launcher",))
        inst.copy("fake_app", "update.exe")
        app_dir = inst.install_app()
        env = dict(os.environ, KORVEX_FAKE_APP_SLEEP_MS="30000")
        busy = Started(inst.path("update.exe"), cwd=inst.elsewhere, env=env)
        try:
            inst.wait_record(inst.dir)  # update.exe is running now
            inst.write("update.exe.new", b"new updater")
            status, _ = inst.run("launcher")
        finally:
            busy.kill()
        self.assertEqual(status, 0)
        log = inst.log("launcher")
        # The running program holds its file: the swap tries again for a moment, warns once, then gives up.
        held = [e.message for e in log if e.level == "WARN" and "is held by another program" in e.message]
        self.assertEqual(len(held), 1, held)
        self.assertIn("update.exe", held[0])
        self.assertLogged(log, "ERROR", "ApplyPendingUpdaterSwap: ")
        self.assertLogged(log, "INFO", "LaunchApp ok", exact=True)
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertEqual(inst.read("update.exe.new"), b"new updater")
        with open(built("fake_app"), "rb") as f:
            self.assertEqual(inst.read("update.exe"), f.read())


# The pause that --wait-pid asks for; the two clocks read whole milliseconds, hence the small allowance.
PAUSE_MS = 2000
CLOCK_ALLOWANCE_MS = 5


class RelaunchTests(ShellTest):
    """update --relaunch starts the installed application and nothing else."""

    CASES = [
        # (arguments after --relaunch, the wait-pid value logged, whether a pause is due)
        ([], 0, False),
        (["--wait-pid", "12345"], 12345, True),
        (["-wait-pid=0"], 0, False),
        (["--wait-pid", "-7"], -7, False),
        (["--bootstrap"], 0, False),  # relaunch wins; bootstrap is only logged
    ]

    def test_relaunch_starts_the_app(self):
        for extra, pid, pause in self.CASES:
            with self.subTest(args=extra):
                inst = Install(self)
                app_dir = inst.install_app()
                before_ms = time.time() * 1000
                status, err = inst.run("update", ["--relaunch"] + extra)
                self.assertEqual(status, 0, err)
                record = inst.wait_record(app_dir)
                self.assertStartedAsApp(record, app_dir)
                log = inst.log("update")
                self.assertLogged(log, "INFO", "args bootstrap=%s apply=false relaunch=true wait-pid=%d " % (
                    "true" if "--bootstrap" in extra else "false", pid))
                self.assertLess(self.assertLogged(log, "INFO", "relaunch mode: launching app", exact=True),
                                self.assertLogged(log, "INFO", "LaunchApp ok", exact=True))
                self.assertNotLogged(log, "bootstrap mode")
                if pause:
                    started_ms = log[0].time_ms
                    # Guards against reading the log's local time in another zone than the programs wrote it.
                    self.assertLess(abs(started_ms - before_ms), 5 * 60 * 1000, "log clock is off")
                    self.assertGreaterEqual(record["startTimeMs"] - started_ms, PAUSE_MS - CLOCK_ALLOWANCE_MS)

    def test_relative_install_dir(self):
        # The directory is named relative to the updater's working directory; the application still
        # starts from its own directory.
        inst = Install(self)
        app_dir = inst.install_app()
        status, _, err = run(inst.path("update.exe"), ["--relaunch", "--install-dir", "inst"], cwd=inst.root)
        self.assertEqual(status, 0, err.decode("utf-8", "replace"))
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        log = inst.log("update")
        self.assertLogged(log, "INFO", "args bootstrap=false apply=false relaunch=true wait-pid=0 installDir=inst ")
        self.assertLogged(log, "INFO", "LaunchApp ok", exact=True)


class FatalTests(ShellTest):
    """The fatal path: the error box names the log file, or the install directory's log when there is none."""

    def test_relaunch_without_app(self):
        for log_usable in (True, False):
            with self.subTest(log_usable=log_usable):
                inst = Install(self)
                if not log_usable:
                    inst.write("log", b"a file where the log directory belongs")
                status, box, err = inst.run_with_box(inst.path("update.exe"), ["--relaunch"])
                self.assertEqual(status, 1, err)
                if log_usable:
                    hint = "日志: " + seen(inst.path("log", "update.log"))
                    self.assertLogged(inst.log("update"), "ERROR", "failed to start app: update.applyFailed",
                                      exact=True)
                    self.assertEqual(box, "failed to start app\n\n" + hint)
                else:
                    # The log went to the per-user temporary directory, and the box names it there.
                    self.assertRegex(box, r"\Afailed to start app\n\n日志: .*Korvex[\\/]log[\\/]update\.log\Z")


class OptionTests(ShellTest):
    """The updater's command line: a bad one ends with the usage and status 2, -h with status 0."""

    CASES = [
        (["--no-such-option"], 2),
        (["--wait-pid=soon"], 2),
        (["--relaunch=maybe"], 2),
        (["-h"], 0),
        (["--help"], 0),
    ]

    def test_usage(self):
        for args, want in self.CASES:
            with self.subTest(args=args):
                inst = Install(self)
                status, err = inst.run("update", args)
                self.assertEqual(status, want)
                for text in USAGE_TEXTS:
                    self.assertIn(text, err)
                # Nothing ran: no log was set up and nothing was started.
                self.assertFalse(os.path.exists(inst.path("log")))


class PathTests(ShellTest):
    """Install directories with a path that is not ASCII, and one that is longer than MAX_PATH as well."""

    CASES = [
        # (label, the install directory's path is longer than this many characters)
        ("non-ASCII", 0),
        ("non-ASCII and long", 260),
    ]

    def test_launcher_starts_the_app(self):
        for label, longer_than in self.CASES:
            with self.subTest(label):
                if WINDOWS and longer_than >= 260:
                    # Wine 8's CreateProcessW fails for a program path longer than MAX_PATH, even through
                    # 8.3 names, and a working directory that long corrupts the caller's heap (the launcher
                    # then aborts or, now and then, hangs).
                    self.skipTest("Wine cannot start a program from a path longer than MAX_PATH")
                parent = tempfile.mkdtemp(prefix="korvex-e2e-")
                self.addCleanup(shutil.rmtree, parent, ignore_errors=True)
                parent = os.path.join(parent, "Björn's 测试")
                while len(seen(parent)) <= longer_than:
                    parent = os.path.join(parent, "Björn's 测试 " + "x" * 40)
                os.makedirs(parent)
                inst = Install(self, programs=("launcher",), parent=parent)
                app_dir = inst.install_app()
                status, _ = inst.run("launcher")
                log = inst.log("launcher")
                self.assertEqual(status, 0, "\n".join(map(repr, log)))
                self.assertLogged(log, "INFO", "exe=%s installDir=%s " % (seen(inst.path("launcher.exe")), seen(inst.dir)))
                self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
                self.assertLogged(log, "INFO", "LaunchApp ok", exact=True)


def main(module=None, extra_args=()):
    """Runs the named test classes of module (this one by default); extra_args are (name, help) options
    whose values main() returns to the caller through OPTIONS."""
    global BIN_DIR, WINDOWS, RUNNER, SUFFIX, OPTIONS
    parser = argparse.ArgumentParser(description=(module or sys.modules[__name__]).__doc__.splitlines()[0])
    for name, text in extra_args:
        parser.add_argument(name, help=text)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--windows", type=int, choices=(0, 1), required=True)
    parser.add_argument("--runner", default="none")
    parser.add_argument("--exe-suffix", default="")
    parser.add_argument("tests", nargs="*")
    opts = parser.parse_args()
    BIN_DIR = os.path.abspath(opts.bin_dir)
    WINDOWS = bool(opts.windows)
    RUNNER = None if opts.runner == "none" else os.path.abspath(opts.runner)
    SUFFIX = opts.exe_suffix
    OPTIONS = opts
    if WINDOWS and not os.environ.get("DISPLAY"):
        print("SKIP: DISPLAY is not set; the Windows build's error boxes need an X server (e.g. Xvfb)")
        return 77
    loader = unittest.defaultTestLoader
    module = module or sys.modules[__name__]
    suite = loader.loadTestsFromNames(opts.tests, module) if opts.tests else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
