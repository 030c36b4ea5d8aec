#!/usr/bin/env python3
"""End-to-end tests of the update run against the local cloud API stand-in (korvex-release serve).

    update_run.py --release-tool PATH --tls-dir DIR --bin-dir DIR --windows 0|1 --runner PATH|none
                  --exe-suffix SUFFIX [--wine-prefix-name NAME] [TestClass ...]

Each test publishes a release made of real archives (the application is fake_app, the shell the
programs just built), serves it over HTTPS with the test CA's certificate, points a workspace
cloud.json at it and runs the programs as in e2e.py. The test CA is trusted only inside the tests:
natively through CURL_CA_BUNDLE in the programs' environment, under Wine through a prefix of the
tests' own whose root store holds it (tests/support/tls/trust-in-wine.sh). The product itself never
relaxes its certificate checks.
"""
import fcntl
import hashlib
import json
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

import crash_states
import e2e
from e2e import Install, ShellTest, Started, built, seen, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "release"))
import standin as standin_module  # noqa: E402
from standin import Component, StandIn as Server  # noqa: E402

SUPPORT = os.path.join(HERE, "..", "support")
WAITING = "another update is running in this install directory; waiting"
WAITED = "another update was running in this install directory; waited for it to finish"
ASKING_AGAIN = "describe client release: asking again in "
ALREADY_STARTED = "nothing to apply after waiting for another update; that update has already started the app"
LABEL = "正在下载 Korvex…"
CHECKING = "正在检查更新…"
RECONNECTING = "网络中断，正在重新连接…"
CHECK_FAILED_STARTED = "check update failed but LaunchApp ok; the installed application was started"
SERVER_BUSY = "更新服务器繁忙，请稍后重试。"
NO_CONNECTION = "无法连接到更新服务器，请检查网络后重试。"
SHELL_ID = "korvex-shell"
# The repository's test release key, which update_signed trusts.
RELEASE_KEY = os.path.join(SUPPORT, "release-key", "release-key.pem")
RUNTIME_ID = "ffmpeg"
# A slow archive keeps the progress window on screen long enough to be read and photographed.
SLOW_ARCHIVE_BYTES = 4 << 20
SLOW_RATE = 512 << 10
CANCELLED = "desktop update cancelled: the progress window was closed"
# How long an updater may take to end after its progress window was closed: it stops at once, but Wine
# takes a moment to end a process.
CANCEL_EXIT_S = 10
# The updater's record of a version directory's files, at its top.
VERSION_RECORD = ".korvex-version.json"


def tool():
    return e2e.OPTIONS.release_tool


def tls(name):
    return os.path.join(e2e.OPTIONS.tls_dir, name)


def setUpModule():
    if not e2e.WINDOWS:
        return
    # One Wine prefix for the tests of this run, with the test CA in its machine root store (and fonts
    # for the Chinese label and Wine's own window captions on the screenshot). Every Windows
    # program of the run (updater, launcher, application, boxreader) runs in it, so they share
    # one wineserver and see each other's windows; a run beside it has a prefix of its own.
    # Its name is the test's own, given by tests/e2e/CMakeLists.txt.
    if not e2e.OPTIONS.wine_prefix_name:
        raise RuntimeError("--wine-prefix-name is needed for a run under Wine")
    prefix = os.path.join(os.path.dirname(e2e.BIN_DIR), e2e.OPTIONS.wine_prefix_name + "-wineprefix")
    os.environ["KORVEX_WINEPREFIX"] = prefix
    marker = prefix + ".ca-imported"
    with open(prefix + ".setup-lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(marker):
            for script in (os.path.join(tls(""), "trust-in-wine.sh"), os.path.join(SUPPORT, "cjk-fonts-in-wine.sh"),
                           os.path.join(SUPPORT, "wine-decorations.sh")):
                subprocess.run([script, prefix], check=True, stdout=subprocess.DEVNULL)
            open(marker, "w").close()
    # One server for the whole suite: one that a program starts ends a few seconds after the last
    # program, and every later start would then boot the prefix again.
    # The server and the services that the first program boots live until tearDownModule: none of them may
    # hold the test runner's output pipe.
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wineserver", "-p"], env=wine_env(), **quiet)
    subprocess.run([e2e.RUNNER, "cmd", "/c", "exit", "0"], **quiet)


def tearDownModule():
    if e2e.WINDOWS:
        subprocess.run(["wineserver", "-k"], env=wine_env(), stderr=subprocess.DEVNULL)


def wine_env():
    return dict(os.environ, WINEPREFIX=os.environ["KORVEX_WINEPREFIX"], WINEDEBUG="-all")


def app(version):
    with open(built("fake_app"), "rb") as f:
        program = f.read()
    return Component("app", "korvex", version, {"korvex.exe": program, "notes/version.txt": version.encode()})


def slow_app(version):
    """An app big enough to keep the progress window on screen, and the stand-in fault that serves it slowly."""
    slow = app(version)
    slow.files["data.bin"] = os.urandom(SLOW_ARCHIVE_BYTES)
    return slow, "%s:rate=%d" % (slow.archive, SLOW_RATE)


def runtime(version, size=64 << 10):
    return Component("runtime", RUNTIME_ID, version, {"bin/ffmpeg.exe": os.urandom(size)})


def shell(version, suffix="", updater=None):
    """The shell programs as built; suffix "_next" picks the ones that carry shell version 1.1.0, updater
    another build of update.exe (update_faults: the one with the crash tests' fault points)."""
    files = {}
    for program in ("launcher", "update"):
        name = updater if program == "update" and updater else program + suffix
        with open(built(name), "rb") as f:
            files[program + ".exe"] = f.read()
    return Component("shell", SHELL_ID, version, files)


def StandIn(test, faults=(), api_fault=None, api_fault_times=None):
    """The stand-in in a scratch directory, stopped and removed after the test."""
    directory = tempfile.mkdtemp(prefix="korvex-standin-")
    test.addCleanup(shutil.rmtree, directory, ignore_errors=True)
    server = Server(tool(), e2e.OPTIONS.tls_dir, directory, faults, api_fault, api_fault_times=api_fault_times)
    test.addCleanup(server.stop)
    return server


class UpdateRunFixture(ShellTest):
    """A workspace for the programs and the helpers of the update run tests."""

    def setUp(self):
        self.workspace = tempfile.mkdtemp(prefix="korvex-ws-")
        self.addCleanup(shutil.rmtree, self.workspace, ignore_errors=True)

    def env_for(self, standin):
        """The programs' environment: a workspace whose cloud.json names the stand-in, and the test CA."""
        meta = os.path.join(self.workspace, ".korvex")
        os.makedirs(meta, exist_ok=True)
        with open(os.path.join(meta, "cloud.json"), "w") as f:
            json.dump({"apiBaseUrl": standin.api, "tenantHost": "tenant.korvex.test"}, f)
        env = dict(os.environ, KORVEX_WORKSPACE=seen(self.workspace))
        if not e2e.WINDOWS:
            env["CURL_CA_BUNDLE"] = tls("ca.pem")
        return env

    def run_update(self, inst, standin, args=(), extra_env=None):
        status, err = inst.run("update", args, env=dict(self.env_for(standin), **(extra_env or {})))
        return status, err, last_run(inst.log("update"))

    def installed(self, standin, inst, release=None):
        """Installs release (default: app 1.0.0, runtime 6.0 and shell 1.0.0) as 1.0.0 through update --bootstrap;
        returns the components."""
        release = release or [shell("1.0.0"), app("1.0.0"), runtime("6.0")]
        standin.publish("1.0.0", release)
        status, err, log = self.run_update(inst, standin, ["--bootstrap"])
        self.assertEqual(status, 0, "%s\n%s" % (err, "\n".join(map(repr, log))))
        inst.wait_record(inst.path("app", "korvex", "1.0.0"))
        os.remove(os.path.join(inst.path("app", "korvex", "1.0.0"), e2e.RECORD))
        return release

    def signed_install(self, standin):
        """An install directory whose updater (and shell release) trusts the test key, with signed 1.0.0 installed."""
        inst = Install(self, programs=("launcher",))
        inst.copy("update_signed", "update.exe")
        base = [shell("1.0.0", updater="update_signed"), app("1.0.0"), runtime("6.0")]
        standin.publish("1.0.0", base, sign_key=RELEASE_KEY)
        status, err, log = self.run_update(inst, standin, ["--bootstrap"])
        self.assertEqual(status, 0, "%s\n%s" % (err, "\n".join(map(repr, log))))
        self.assertNotLogged(log, "signature")
        inst.wait_record(inst.path("app", "korvex", "1.0.0"))
        os.remove(os.path.join(inst.path("app", "korvex", "1.0.0"), e2e.RECORD))
        return inst, base

    def state(self, inst):
        return json.loads(inst.read("state.json"))

    def assertClean(self, inst):
        """No download, staging or temporary file is left in the install directory."""
        self.assertEqual(leftovers(inst), [])

    @staticmethod
    def unwhole_pointer(inst, state, known):
        """Why a pointer of state (current or previous, app or shell) names no whole version directory of the
        components known, or None; a pointer left out names nothing and is whole."""
        for key in ("currentApp", "previousApp", "currentShell", "previousShell"):
            pointer = state.get(key)
            if not pointer:
                continue
            named = [c for c in known if pointer == home(c)]
            if not named:
                return "%s is %r" % (key, pointer)
            problem = incomplete(inst, named[0])
            if problem:
                return "%s names an incomplete directory: %s" % (key, problem)
        return None

    @staticmethod
    def unfinished(inst, state, new, known):
        """Why the install directory after the next update run is not the release new, or None: pointers whole,
        the release's launcher.exe and update.exe (update.exe.new counts, as the next start swaps it in), no
        transient file and no app or shell version directory that no pointer names."""
        problem = UpdateRunFixture.unwhole_pointer(inst, state, known)
        if problem:
            return "after the next update run: %s" % problem
        for c in new:
            problem = incomplete(inst, c)
            if problem:
                return "after the next update run: %s" % problem
        shell = [c for c in new if c.kind == "shell"]
        if shell:
            if inst.read("launcher.exe") != shell[0].files["launcher.exe"]:
                return "after the next update run launcher.exe is not the release's"
            updater = "update.exe.new" if os.path.exists(inst.path("update.exe.new")) else "update.exe"
            if inst.read(updater) != shell[0].files["update.exe"]:
                return "after the next update run %s is not the release's" % updater
        left = leftovers(inst, trash=True)
        if left:
            return "left behind: %s" % left
        named = {state.get(k) for k in ("currentApp", "previousApp", "currentShell", "previousShell")}
        for kind in ("app", "shell"):
            for id_ in sorted(os.listdir(inst.path(kind))) if os.path.isdir(inst.path(kind)) else ():
                for version in sorted(os.listdir(inst.path(kind, id_))):
                    if "%s/%s/%s" % (kind, id_, version) not in named:
                        return "%s/%s/%s is left, which no pointer names" % (kind, id_, version)
        return None

    def broken_after_kill(self, inst, standin, base, new, older=()):
        """What is wrong with the install directory after a kill during the update from base to new, or None;
        older: components installed before base, which the previous pointers may still name."""
        try:
            state = self.state(inst)
        except (OSError, ValueError) as e:
            return "state.json unreadable: %s" % e
        # Every pointer names a complete version directory: the old one or the new one.
        for key, releases in (("currentApp", (base[1], new[1])), ("currentShell", (base[0], new[0]))):
            named = [c for c in releases if state.get(key) == home(c)]
            if not named:
                return "%s is %r" % (key, state.get(key))
        known = list(base) + list(new) + list(older)
        problem = self.unwhole_pointer(inst, state, known)
        if problem:
            return problem
        # Nothing installed is lost.
        for c in base:
            problem = incomplete(inst, c)
            if problem:
                return "the installed %s was damaged: %s" % (c.kind, problem)
        if inst.read("launcher.exe") not in (base[0].files["launcher.exe"], new[0].files["launcher.exe"]):
            return "launcher.exe is neither the old nor the new one"
        app_dir = inst.path(*state["currentApp"].split("/"))
        status, _ = inst.run("launcher", env=self.env_for(standin))
        if status != 0:
            return "the launcher exited %d" % status
        try:
            inst.wait_record(app_dir)
        except AssertionError:
            return "the launcher did not start %s" % state["currentApp"]
        os.remove(os.path.join(app_dir, e2e.RECORD))
        status, err, log = self.run_update(inst, standin)
        if status != 0:
            return "the next update run exited %d: %s" % (status, err)
        # A run that ends with the installed application exits 0 too: what went wrong is in its warnings.
        warned = " (the next run logged %r)" % [e.message for e in log if e.level != "INFO"]
        state = self.state(inst)
        if (state.get("currentApp"), state.get("currentShell")) != (home(new[1]), home(new[0])):
            return "the next update run left the state at %r%s" % (state, warned)
        # The application that run started writes its record through a temporary file of its own.
        try:
            inst.wait_record(inst.path(*home(new[1]).split("/")))
        except AssertionError:
            return "the next update run did not start %s" % home(new[1])
        problem = self.unfinished(inst, state, new, known)
        return problem + warned if problem else None

    def copy_of(self, template):
        inst = Install(self, programs=())
        shutil.copytree(template.dir, inst.dir, symlinks=True, dirs_exist_ok=True)
        return inst

class UpdateRunTests(UpdateRunFixture):
    """The update run from the launcher's bootstrap to the started application, against the stand-in."""

    def test_first_install_through_the_launcher(self):
        standin = StandIn(self)
        release = [shell("1.0.0"), app("1.0.0"), runtime("6.0")]
        standin.publish("1.0.0", release)
        inst = Install(self)
        status, _ = inst.run("launcher", env=self.env_for(standin))
        self.assertEqual(status, 0)
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        log = wait_for("the updater to finish", lambda: (lambda l: l if any(
            e.message == "LaunchApp ok" for e in l) else None)(inst.log("update")), e2e.RECORD_TIMEOUT_S)
        order = [
            self.assertLogged(log, "INFO", "current pointer=\"\" version=\"\"", exact=True),
            self.assertLogged(log, "INFO", "bootstrap mode: clear current for DescribeClientRelease", exact=True),
            self.assertLogged(log, "INFO", "cloud API configured os=windows arch=amd64", exact=True),
            self.assertLogged(log, "INFO", "check ok latest=1.0.0 available=true mandatory=false components=3",
                              exact=True),
            self.assertLogged(log, "INFO", "applying release 1.0.0", exact=True),
            self.assertLogged(log, "INFO", "apply ok; launching app", exact=True),
            self.assertLogged(log, "INFO", "LaunchApp ok", exact=True),
        ]
        self.assertEqual(order, sorted(order))
        # One check over HTTPS with the client's identity and no version; each archive fetched once.
        calls = standin.api_calls()
        self.assertEqual(len(calls), 1)
        headers = calls[0]["headers"]
        self.assertEqual(headers["X-Api-Action"], "DescribeClientRelease")
        self.assertEqual((headers.get("X-Client-Os"), headers.get("X-Client-Arch")), ("windows", "amd64"))
        self.assertNotIn("X-Client-Version", headers)
        self.assertEqual(json.loads(calls[0]["body"]), {"Os": "windows", "Arch": "amd64", "Current": ""})
        self.assertEqual(sorted(standin.fetched()), sorted(c.archive for c in release))
        # The installed tree and its record.
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
        self.assertEqual(inst.read("app/korvex/1.0.0/notes/version.txt"), b"1.0.0")
        self.assertTrue(os.path.isfile(inst.path("runtime", RUNTIME_ID, "6.0", "ffmpeg.exe")))
        self.assertEqual(inst.read("launcher.exe"), release[0].files["launcher.exe"])
        self.assertClean(inst)

    def test_nothing_to_do_starts_the_app_without_downloading(self):
        standin = StandIn(self)
        inst = Install(self)
        self.installed(standin, inst)
        before = len(standin.fetched())
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        self.assertLogged(log, "INFO", "check ok latest=1.0.0 available=false", exact=False)
        self.assertLogged(log, "INFO", "no apply needed; launching app", exact=True)
        self.assertNotLogged(log, "applying release")
        self.assertEqual(len(standin.fetched()), before)
        self.assertEqual(standin.api_calls()[-1]["headers"].get("X-Client-Version"), "1.0.0")
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)

    def test_application_update(self):
        standin = StandIn(self)
        inst = Install(self)
        release = self.installed(standin, inst)
        fetched = len(standin.fetched())
        standin.publish("1.1.0", [release[0], app("1.1.0"), release[2]])
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        self.assertLogged(log, "INFO", "check ok latest=1.1.0 available=true", exact=False)
        app_dir = inst.path("app", "korvex", "1.1.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")
        self.assertTrue(os.path.isdir(inst.path("app", "korvex", "1.0.0")), "the previous version stays")
        self.assertIn(app("1.1.0").archive, standin.fetched()[fetched:])
        self.assertClean(inst)

    def test_shell_self_update(self):
        standin = StandIn(self)
        inst = Install(self)
        release = self.installed(standin, inst)
        next_shell = shell("1.1.0", suffix="_next")
        standin.publish("1.0.1", [next_shell, app("1.0.1"), release[2]])
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        # The running updater cannot replace itself: its successor waits beside it.
        self.assertEqual(inst.read("launcher.exe"), next_shell.files["launcher.exe"])
        self.assertEqual(inst.read("update.exe.new"), next_shell.files["update.exe"])
        self.assertEqual(self.state(inst).get("currentShell"), "shell/%s/1.1.0" % SHELL_ID)
        app_dir = inst.path("app", "korvex", "1.0.1")
        inst.wait_record(app_dir)
        os.remove(os.path.join(app_dir, e2e.RECORD))
        # The next start swaps it in, and both programs now report the new shell version.
        status, _ = inst.run("launcher", env=self.env_for(standin))
        self.assertEqual(status, 0)
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertFalse(os.path.exists(inst.path("update.exe.new")))
        self.assertEqual(inst.read("update.exe"), next_shell.files["update.exe"])
        launcher_starts = [e for e in inst.log("launcher") if e.message.startswith("exe=")]
        self.assertIn("shellVersion=1.1.0", launcher_starts[-1].message)
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        # Under Wine the window's closing follows the start.
        self.assertIn(log[-1].message, ("LaunchApp ok", "progress window closed"))
        self.assertIn("shellVersion=1.1.0", log[0].message)

    def test_failed_runtime_download_still_starts_the_new_app(self):
        standin = StandIn(self, faults=["runtime-%s-6.1.zip:status=503" % RUNTIME_ID])
        inst = Install(self)
        release = self.installed(standin, inst)
        standin.publish("1.1.0", [release[0], app("1.1.0"), runtime("6.1")])
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        self.assertLogged(log, "ERROR", "apply update failed: ", exact=False)
        # The last warning says why the application is not the whole release.
        self.assertEqual([e.message for e in log if e.level == "WARN"][-1],
                         "apply incomplete but LaunchApp ok; fix remaining components and retry update: "
                         "update.downloadFailed")
        # The application came before the runtime: it is installed, recorded and started.
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")
        app_dir = inst.path("app", "korvex", "1.1.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertFalse(os.path.exists(inst.path("runtime", RUNTIME_ID, "6.1")))
        self.assertTrue(os.path.isfile(inst.path("runtime", RUNTIME_ID, "6.0", "ffmpeg.exe")))
        self.assertClean(inst)

    def test_an_archive_with_names_windows_reads_otherwise_is_refused(self):
        """COM1 and aux.txt would go to devices and korvex.exe. would replace korvex.exe on Windows: in both builds
        the archive is refused before anything is unpacked, and the installed application starts."""
        standin = StandIn(self)
        inst = Install(self)
        release = self.installed(standin, inst)
        hostile = app("1.1.0")
        # Made by hand: the release tool's pack refuses these names.
        with zipfile.ZipFile(os.path.join(standin.files, hostile.archive), "w") as z:
            for name, data in sorted(hostile.files.items()):
                z.writestr(name, data)
            for name in ("COM1", "aux.txt", "korvex.exe."):
                z.writestr(name, b"not what the name says")
        standin.publish("1.1.0", [release[0], hostile, release[2]])
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        unzip = log[self.assertLogged(log, "WARN", "desktop update unzip ")].message
        self.assertTrue(unzip.endswith(' failed: zip: entry "COM1" names the Windows device "COM1"'), unzip)
        self.assertLogged(log, "ERROR", "apply update failed: update.applyFailed", exact=True)
        old = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(old), old)
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
        self.assertFalse(os.path.exists(inst.path("app", "korvex", "1.1.0")))
        self.assertClean(inst)

    def test_check_failure_on_a_first_install_shows_the_error_box(self):
        # Nothing installed to start: the box, naming the cause where the updater knows it. A gateway's 502 page
        # is asked three times, a rejection once, an API that never answers three times; update_faults gives
        # each try 4 s and pauses 50 ms instead of 1 s and 3 s between the tries.
        for fault, tries, cause in (("html", 3, SERVER_BUSY), ("reject=InternalError", 1, None),
                                    ("hang", 3, NO_CONNECTION)):
            with self.subTest(api_fault=fault):
                standin = StandIn(self, api_fault=fault)
                standin.publish("1.0.0", [app("1.0.0")])
                inst = Install(self)
                inst.copy("update_faults", "update.exe")
                env = self.env_for(standin)
                status, box, err = inst.run_with_box(inst.path("update.exe"), env=env)
                self.assertEqual(status, 1, err)
                self.assertIsNotNone(box, err)
                head = "check update failed" + ("\n" + cause if cause else "")
                self.assertTrue(box.startswith(head + "\n\n日志: "), box)
                log = inst.log("update")
                self.assertLogged(log, "ERROR", "check update failed: update.checkFailed", exact=True)
                self.assertFalse(os.path.exists(inst.path("state.json")))
                self.assertEqual(len(standin.api_calls()), tries)
                self.assertEqual(len([e for e in log if e.message.startswith("describe client release failed: ")]),
                                 tries)

    def test_failed_check_with_an_app_installed_starts_it(self):
        # The user asked the application for an update (--apply) and it exited: an API that never answers, or
        # one that asks to wait two minutes, gives it back, without a box.
        for fault, tries in (("hang", 3), ("status=503,retry-after=120", 1)):
            with self.subTest(api_fault=fault):
                inst = Install(self, programs=("launcher",))
                inst.copy("update_faults", "update.exe")
                self.installed(StandIn(self), inst, [shell("1.0.0", updater="update_faults"), app("1.0.0"),
                                                     runtime("6.0")])
                standin = StandIn(self, api_fault=fault)
                standin.publish("1.1.0", [app("1.1.0")])
                status, err, log = self.run_update(inst, standin, ["--apply"])
                self.assertEqual(status, 0, err)
                self.assertNotIn("check update failed", err, "no box")
                self.assertEqual(len(standin.api_calls()), tries)
                failed = self.assertLogged(log, "ERROR", "check update failed: update.checkFailed", exact=True)
                warnings = [e.message for e in log[failed:] if e.level == "WARN"]
                self.assertEqual(warnings, [CHECK_FAILED_STARTED])
                old = inst.path("app", "korvex", "1.0.0")
                self.assertStartedAsApp(inst.wait_record(old), old)

    def test_busy_api_is_asked_again(self):
        # Two answers of 503, then the release: the first install goes through, every try with one trace id.
        standin = StandIn(self, api_fault="status=503", api_fault_times=2)
        standin.publish("1.0.0", [app("1.0.0")])
        inst = Install(self)
        inst.copy("update_faults", "update.exe")
        status, err, log = self.run_update(inst, standin, ["--bootstrap"])
        self.assertEqual(status, 0, err)
        calls = standin.api_calls()
        self.assertEqual([c["status"] for c in calls], [503, 503, 200])
        trace_ids = {c["headers"].get("X-Trace-Id") for c in calls}
        self.assertEqual(len(trace_ids), 1, trace_ids)
        # Context lines end in a tab and their fields (the trace id).
        # Each pause is drawn at random up to the test build's 50 ms (full jitter).
        asked = [re.fullmatch(re.escape(ASKING_AGAIN) + r"(\d+) ms \(try (\d) of 3\)", e.message.split("\t")[0])
                 for e in log if e.message.startswith(ASKING_AGAIN)]
        self.assertTrue(all(asked), [e.message for e in log if e.message.startswith(ASKING_AGAIN)])
        self.assertEqual([m.group(2) for m in asked], ["2", "3"])
        self.assertTrue(all(0 <= int(m.group(1)) <= 50 for m in asked), [m.group(0) for m in asked])
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)

    def test_a_forged_latest_cannot_begin_a_log_line(self):
        # The release check's answer is logged before anything verifies it: its Latest comes out escaped.
        forged = "\n2001-01-01 00:00:00.000\tINFO\tupdate.cpp:180   apply ok; launching app"
        standin = StandIn(self)
        standin.publish("1.0.0", [app("1.0.0")])
        data = standin.release_data()
        data["Latest"] += forged
        standin.replace_release_data(data)
        inst = Install(self)
        status, err, log = self.run_update(inst, standin, ["--bootstrap"])
        self.assertEqual(status, 0, "%s\n%s" % (err, "\n".join(map(repr, log))))
        escaped = "1.0.0" + forged.replace("\n", "\\n").replace("\t", "\\t")
        self.assertLogged(log, "INFO", "check ok latest=%s available=true" % escaped)
        self.assertLogged(log, "INFO", "applying release %s" % escaped, exact=True)
        with open(inst.path("log", "update.log"), encoding="utf-8") as f:
            lines = f.read().split("\n")
        self.assertEqual([line for line in lines if line.startswith("2001-01-01")], [])
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)

    def slow_first_install(self, runtime_bytes):
        """Release 1.0.0 whose runtime (last in the apply order) comes at 1 MiB/s, a fresh install directory,
        and the updaters' environment, in which fake_app counts its starts in the file starts; returns
        (release, standin, inst, starts, env)."""
        release = [shell("1.0.0"), app("1.0.0"), runtime("6.0", size=runtime_bytes)]
        standin = StandIn(self, faults=["%s:rate=%d" % (release[2].archive, 1 << 20)])
        standin.publish("1.0.0", release)
        inst = Install(self)
        starts = os.path.join(inst.root, "starts.txt")
        env = dict(self.env_for(standin), KORVEX_FAKE_APP_STARTS=seen(starts))
        return release, standin, inst, starts, env

    def test_two_updaters_on_a_first_install(self):
        # The launcher started twice: two bootstraps at once. A slow archive keeps the first updater busy
        # while the second arrives; the second waits, finds everything installed and leaves the
        # application the first one started alone.
        release, standin, inst, starts, env = self.slow_first_install(2 << 20)
        both = [Started(inst.path("update.exe"), ["--bootstrap"], cwd=inst.elsewhere, env=env) for _ in range(2)]
        results = [s.finish() for s in both]
        for status, _, err in results:
            self.assertEqual(status, 0, err.decode("utf-8", "replace"))
        fetched = standin.fetched()
        self.assertEqual(sorted(fetched), sorted(c.archive for c in release), "each archive is fetched once")
        self.assertEqual(len(standin.api_calls()), 2)
        log = inst.log("update")
        waited = self.assertLogged(log, "INFO", WAITED, exact=True)
        # Said before the wait, while the first updater still works, not only afterwards.
        waiting = self.assertLogged(log, "INFO", WAITING, exact=True)
        self.assertLess(waiting, self.assertLogged(log, "INFO", "apply ok; launching app", exact=True))
        self.assertLess(waited, self.assertLogged(log, "INFO", ALREADY_STARTED, exact=True))
        messages = [e.message for e in log]
        self.assertEqual(messages.count("LaunchApp ok"), 1)
        self.assertEqual(messages.count(ALREADY_STARTED), 1)
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertEqual(app_starts(starts), 1, "the application was started more than once")
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
        self.assertTrue(os.path.isfile(inst.path("runtime", RUNTIME_ID, "6.0", "ffmpeg.exe")))
        self.assertClean(inst)

    def test_updater_that_waited_applies_what_is_left(self):
        # The second updater arrives while the first installs 1.0.0 and finds 1.1.0 published by then: it
        # applies it and starts the application as any run does.
        # The runtime comes last and slowly: once the application is recorded, the first updater holds the
        # lock for seconds more.
        release, standin, inst, starts, env = self.slow_first_install(8 << 20)
        first = Started(inst.path("update.exe"), ["--bootstrap"], cwd=inst.elsewhere, env=env)
        wait_for("the first updater to record the application", lambda: True if os.path.exists(
            inst.path("state.json")) and self.state(inst).get("currentApp") == "app/korvex/1.0.0" else None,
                 e2e.RECORD_TIMEOUT_S)
        standin.publish("1.1.0", [release[0], app("1.1.0"), release[2]])
        second = Started(inst.path("update.exe"), ["--bootstrap"], cwd=inst.elsewhere, env=env)
        for started in (first, second):
            status, _, err = started.finish()
            self.assertEqual(status, 0, err.decode("utf-8", "replace"))
        log = inst.log("update")
        waited = self.assertLogged(log, "INFO", WAITED, exact=True)
        self.assertLess(waited, self.assertLogged(log, "INFO", "applying release 1.1.0", exact=True))
        self.assertNotLogged(log, ALREADY_STARTED)
        self.assertEqual([e.message for e in log].count("LaunchApp ok"), 2)
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")
        app_dir = inst.path("app", "korvex", "1.1.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertEqual(app_starts(starts), 2)
        self.assertClean(inst)

    def test_disk_full_keeps_the_installed_version(self):
        if e2e.WINDOWS:
            self.skipTest("the file-size limit stands in for a full disk natively only")
        limit = 16 << 20
        cases = [
            # (what runs out of room, the new application's extra file)
            ("download", os.urandom(limit + (8 << 20))),
            ("extraction", bytes(limit * 4)),
        ]
        for what, extra in cases:
            with self.subTest(what):
                standin = StandIn(self)
                inst = Install(self)
                release = self.installed(standin, inst)
                new = app("1.1.0")
                new.files["assets/big.bin"] = extra
                standin.publish("1.1.0", [release[0], new, release[2]])

                def limited():
                    # Writes past the limit then fail with EFBIG instead of killing the process.
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

                proc = subprocess.run([inst.path("update.exe")], cwd=inst.elsewhere, env=self.env_for(standin),
                                      preexec_fn=limited, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      timeout=e2e.PROGRAM_TIMEOUT_S)
                log = last_run(inst.log("update"))
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertLogged(log, "ERROR", "apply update failed: ", exact=False)
                self.assertLogged(log, "WARN", "apply incomplete but LaunchApp ok", exact=False)
                self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
                self.assertFalse(os.path.exists(inst.path("app", "korvex", "1.1.0")))
                old = inst.path("app", "korvex", "1.0.0")
                self.assertStartedAsApp(inst.wait_record(old), old)
                self.assertClean(inst)

    def test_progress_window_during_a_slow_download(self):
        if not e2e.WINDOWS:
            self.skipTest("the native build's progress window does nothing")
        big, slowly = slow_app("1.0.0")
        standin = StandIn(self, faults=[slowly])
        standin.publish("1.0.0", [big])
        inst = Install(self)
        started = Started(inst.path("update.exe"), ["--bootstrap"], cwd=inst.elsewhere, env=self.env_for(standin))
        try:
            # Read until the bar has moved off both ends, then photograph the screen at once.
            report = self.read_partial_progress(inst, ["--rects"])
            shot = os.path.join(os.path.dirname(e2e.BIN_DIR), "e2e-progress-window.png")
            subprocess.run(["import", "-window", "root", "-display", os.environ["DISPLAY"], shot], check=True)
            print("progress window screenshot: %s" % shot)
            position = int(report[2])
            self.assertEqual(report[0], "Korvex")
            self.assertEqual(report[1], "%s %d%%" % (LABEL, position))
            rects = {line.split()[0]: [int(v) for v in line.split()[1:]] for line in report[3:] if line}
            filled = bar_fill(shot, rects["bar"])
            # The picture agrees with the control: partly filled, near the position it reported (the
            # download moves on between the read and the photograph).
            self.assertGreater(filled, 0.0)
            self.assertLess(filled, 1.0)
            self.assertGreaterEqual(filled + 0.05, position / 100.0)
            self.assertGreater(ink(shot, rects["label"]), 0.02, "the label area is blank")
            # No window manager runs on the test screen: the prefix lets Wine draw the title bar itself.
            self.assertGreater(ink(shot, rects["caption"]), 0.02, "the title bar is not drawn")
        finally:
            status, _, err = started.finish(timeout=120)
        self.assertEqual(status, 0, err.decode("utf-8", "replace"))

    def read_window(self, inst, extra=(), timeout_ms=2000):
        """boxreader's lines for the updater's progress window (extra: its further options); None when there is
        none within timeout_ms."""
        status, out, _ = e2e.run(built("boxreader"), ["--progress", "--caption", "Korvex", *extra, "--timeout-ms",
                                                       str(timeout_ms)], cwd=inst.elsewhere)
        return out.decode("utf-8").split("\n") if status == 0 else None

    def photograph(self, name):
        shot = os.path.join(os.path.dirname(e2e.BIN_DIR), name)
        subprocess.run(["import", "-window", "root", "-display", os.environ["DISPLAY"], shot], check=True)
        print("screenshot: %s" % shot)
        return shot

    def test_the_bar_of_a_first_install_only_moves_forward(self):
        if not e2e.WINDOWS:
            self.skipTest("the native build's progress window does nothing")
        # Three components, two of them served slowly: one bar over the whole release, read as often as
        # boxreader can, never goes back (it restarted for every archive once).
        big = app("1.0.0")
        big.files["data.bin"] = os.urandom(2 << 20)
        rt = runtime("6.0", size=1 << 20)
        release = [shell("1.0.0"), big, rt]
        standin = StandIn(self, faults=["%s:rate=%d" % (c.archive, SLOW_RATE) for c in (big, rt)])
        standin.publish("1.0.0", release)
        inst = Install(self)
        started = Started(inst.path("update.exe"), ["--bootstrap"], cwd=inst.elsewhere, env=self.env_for(standin))
        readings = []
        try:
            while started.proc.poll() is None:
                lines = self.read_window(inst)
                if lines and lines[1].startswith(LABEL + " "):
                    readings.append((int(lines[2]), lines[1]))
        finally:
            status, _, err = started.finish(timeout=120)
        self.assertEqual(status, 0, err.decode("utf-8", "replace"))
        positions = [p for p, _ in readings]
        print("bar positions through the first install: %s" % positions)
        self.assertEqual(positions, sorted(positions), readings)
        self.assertGreaterEqual(len(set(p for p in positions if 0 < p < 100)), 3, readings)
        for position, label in readings:
            self.assertEqual(label, "%s %d%%" % (LABEL, position))

    def test_the_window_shows_the_check_at_once_and_goes_with_the_app(self):
        if not e2e.WINDOWS:
            self.skipTest("the native build's progress window does nothing")
        # An API that does not answer its first try (update_faults gives it 4 s): the window is there
        # from the start, checking, with the bar moving to and fro.
        big, slowly = slow_app("1.0.0")
        standin = StandIn(self, faults=[slowly], api_fault="hang", api_fault_times=1)
        standin.publish("1.0.0", [big])
        inst = Install(self)
        inst.copy("update_faults", "update.exe")
        begun = time.monotonic()
        started = Started(inst.path("update.exe"), ["--bootstrap"], cwd=inst.elsewhere, env=self.env_for(standin))
        try:
            lines = self.read_window(inst, ["--rects"], timeout_ms=20000)
            seen_after = time.monotonic() - begun
            self.assertIsNotNone(lines, "no progress window while the check waits")
            self.assertIn(lines[1], (CHECKING, RECONNECTING))
            if lines[1] == CHECKING:
                self.photograph("e2e-progress-checking.png")
            print("FIGURE progress window found %.2f s after the updater was started (boxreader polls)" % seen_after)
        finally:
            status, _, err = started.finish(timeout=120)
        self.assertEqual(status, 0, err.decode("utf-8", "replace"))
        log = last_run(inst.log("update"))
        launched = log[self.assertLogged(log, "INFO", "LaunchApp ok", exact=True)]
        closed = log[self.assertLogged(log, "INFO", "progress window closed", exact=True)]
        gap_ms = closed.time_ms - launched.time_ms
        print("FIGURE LaunchApp ok to the progress window closed: %d ms" % gap_ms)
        # Tens of milliseconds; Wine's 2 s wait for a window manager (see wine-decorations.sh) is what this catches.
        self.assertLess(gap_ms, 1500)

    def test_the_label_says_the_network_broke_while_a_download_waits_to_resume(self):
        if not e2e.WINDOWS:
            self.skipTest("the native build's progress window does nothing")
        new = app("1.1.0")
        new.files["data.bin"] = os.urandom(1 << 20)
        standin = StandIn(self, faults=["%s:stall=%d" % (new.archive, 1 << 19)])
        inst = Install(self, programs=("launcher",))
        inst.copy("update_faults", "update.exe")
        base = self.installed(standin, inst, [shell("1.0.0", updater="update_faults"), app("1.0.0"), runtime("6.0")])
        standin.publish("1.1.0", [base[0], new, base[2]])
        started = Started(inst.path("update.exe"), [], cwd=inst.elsewhere, env=self.env_for(standin))
        labels = []
        try:
            while started.proc.poll() is None:
                lines = self.read_window(inst, ["--rects"])
                if lines:
                    labels.append(lines[1])
                    if lines[1] == RECONNECTING and labels.count(RECONNECTING) == 1:
                        self.photograph("e2e-progress-reconnecting.png")
        finally:
            status, _, err = started.finish(timeout=120)
        self.assertEqual(status, 0, err.decode("utf-8", "replace"))
        self.assertIn(RECONNECTING, labels)
        log = last_run(inst.log("update"))
        # The old application starts, and the last warning says why.
        warnings = [e.message for e in log if e.level == "WARN"]
        self.assertEqual(warnings[-1], "apply incomplete but LaunchApp ok; fix remaining components and retry update: "
                                       "no connection to the server")

    def read_partial_progress(self, inst, extra=()):
        """Reads the updater's progress window with boxreader (extra: its further options) until the bar has moved
        off both ends; returns boxreader's lines."""
        for _ in range(100):
            status, out, err = e2e.run(built("boxreader"), ["--progress", "--caption", "Korvex", *extra, "--timeout-ms",
                                                             "20000"], cwd=inst.elsewhere)
            self.assertEqual(status, 0, err)
            lines = out.decode("utf-8").split("\n")
            if 0 < int(lines[2]) < 100:
                return lines
            time.sleep(0.2)
        self.fail("the bar never showed partial progress")

    def close_window_mid_download(self, inst, standin, args):
        """Runs the updater with args and closes its progress window, as the caption's close button does, once
        the bar has moved off both ends; returns (status, seconds from the close to the updater's end, its log).
        The seconds count from the start of the closing boxreader, which waits for the window to go."""
        started = Started(inst.path("update.exe"), args, cwd=inst.elsewhere, env=self.env_for(standin))
        try:
            self.read_partial_progress(inst)
            closed = time.monotonic()
            status, _, err = e2e.run(built("boxreader"), ["--progress", "--caption", "Korvex", "--close"],
                                     cwd=inst.elsewhere)
            self.assertEqual(status, 0, err)
        except BaseException:
            started.kill()
            raise
        status, _, err = started.finish(timeout=CANCEL_EXIT_S)
        return status, time.monotonic() - closed, last_run(inst.log("update"))

    def test_closing_the_progress_window_cancels_the_update(self):
        if not e2e.WINDOWS:
            self.skipTest("the native build has no progress window to close")
        slow, slowly = slow_app("1.1.0")
        standin = StandIn(self, faults=[slowly])
        inst = Install(self)
        release = self.installed(standin, inst)
        before = snapshot(inst)
        standin.publish("1.1.0", [release[0], slow, release[2]])
        status, seconds, log = self.close_window_mid_download(inst, standin, [])
        self.assertEqual(status, 0)
        self.assertLess(seconds, CANCEL_EXIT_S)
        print("updater ended %.1f s after its window was closed" % seconds)
        applying = self.assertLogged(log, "INFO", "applying release 1.1.0", exact=True)
        cancelled = self.assertLogged(log, "INFO", CANCELLED, exact=True)
        self.assertLess(cancelled, self.assertLogged(log, "INFO", "LaunchApp ok", exact=True))
        # No failure, so no error box. (The run starts with the swap that only the launcher can make.)
        self.assertEqual([e for e in log[applying:] if e.level == "ERROR"], [])
        # The user declined the update, not the application: the installed one starts, and nothing of 1.1.0
        # was published.
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        os.remove(os.path.join(app_dir, e2e.RECORD))
        self.assertEqual(snapshot(inst), before)
        # The lock went with the updater: the next run neither waits nor finds anything broken.
        standin.publish("1.0.0", release)
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        self.assertNotLogged(log, WAITING)
        self.assertLogged(log, "INFO", "no apply needed; launching app", exact=True)

    def test_closing_the_progress_window_of_a_first_install_exits_without_an_app(self):
        if not e2e.WINDOWS:
            self.skipTest("the native build has no progress window to close")
        slow, slowly = slow_app("1.0.0")
        standin = StandIn(self, faults=[slowly])
        standin.publish("1.0.0", [slow])
        inst = Install(self)
        status, seconds, log = self.close_window_mid_download(inst, standin, ["--bootstrap"])
        self.assertEqual(status, 3)
        self.assertLess(seconds, CANCEL_EXIT_S)
        print("updater ended %.1f s after its window was closed" % seconds)
        cancelled = self.assertLogged(log, "INFO", CANCELLED, exact=True)
        self.assertLess(cancelled, self.assertLogged(log, "INFO", "no installed application to start", exact=False))
        self.assertNotLogged(log, "LaunchApp ok")
        self.assertEqual([e for e in log if e.level == "ERROR"], [])
        self.assertFalse(os.path.exists(inst.path("app")), "nothing of the application is published")
        self.assertClean(inst)


class ResumeTests(UpdateRunFixture):
    """Archive transfers that break off: the updater asks again for the rest and installs only what the digest
    confirms; once its tries are spent the run fails as a failed download always has."""

    DATA_BYTES = 1 << 20

    def big_app(self, version="1.0.0"):
        """The application with 1 MiB of incompressible data: the archive is a little larger."""
        a = app(version)
        a.files["data.bin"] = os.urandom(self.DATA_BYTES)
        return a

    def first_install(self, standin, release):
        """A bootstrap of release in a fresh install directory through the shipped updater; returns (inst, log)."""
        standin.publish("1.0.0", release)
        inst = Install(self)
        status, err, log = self.run_update(inst, standin, ["--bootstrap"])
        self.assertEqual(status, 0, "%s\n%s" % (err, "\n".join(map(repr, log))))
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertEqual(inst.read("app/korvex/1.0.0/data.bin"), release[0].files["data.bin"])
        self.assertClean(inst)
        return inst, log

    def archive_requests(self, standin, archive):
        """(status, headers with lower-case names) of each request for archive."""
        return [(r["status"], {k.lower(): v for k, v in r["headers"].items()}) for r in standin.requests()
                if r["path"] == "/files/" + archive]

    def test_cut_at_40_percent_resumes_with_a_range(self):
        big = self.big_app()
        cut = self.DATA_BYTES * 4 // 10
        standin = StandIn(self, faults=["%s:cut=%d" % (big.archive, cut), "%s:cuts=1" % big.archive])
        _, log = self.first_install(standin, [big])
        (first, _), (second, headers) = self.archive_requests(standin, big.archive)
        self.assertEqual((first, second), (200, 206))
        self.assertEqual(headers.get("range"), "bytes=%d-" % cut)
        self.assertTrue(headers.get("if-range", "").startswith('"'), headers)  # the first answer's ETag
        # The pause is jittered (between none and 1 s), so only what comes before it is fixed.
        self.assertLogged(log, "WARN", "desktop update download interrupted at byte %d; resuming in " % cut)

    def test_server_that_ignores_ranges_sends_the_whole_archive_again(self):
        big = self.big_app()
        standin = StandIn(self, faults=["%s:cut=%d" % (big.archive, self.DATA_BYTES // 2),
                                        "%s:cuts=1" % big.archive, "%s:norange" % big.archive])
        self.first_install(standin, [big])
        requests = self.archive_requests(standin, big.archive)
        self.assertEqual([status for status, _ in requests], [200, 200])
        self.assertEqual(requests[1][1].get("range"), "bytes=%d-" % (self.DATA_BYTES // 2))

    def test_archive_replaced_between_the_requests_is_installed_whole(self):
        # The first answer comes from the archive as it was before the host replaced it; the rest of the old one
        # would not match the digest, so the second request's If-Range must bring the new one whole.
        big = self.big_app()
        standin = StandIn(self, faults=["%s:stale=old.zip" % big.archive, "%s:cut=%d" % (big.archive, self.DATA_BYTES // 2),
                                        "%s:cuts=1" % big.archive])
        standin_module.pack(tool(), os.path.join(standin.files, "old.zip"), self.big_app().files)
        self.first_install(standin, [big])
        requests = self.archive_requests(standin, big.archive)
        self.assertEqual([status for status, _ in requests], [200, 200])
        self.assertIn("if-range", requests[1][1])
        self.assertIn("range", requests[1][1])

    def test_archive_cut_every_time_fails_after_the_bounded_tries(self):
        # update_faults asks again after pauses a hundredth as long as the shipped ones.
        standin = StandIn(self, faults=["%s:cut=20000" % runtime("6.1").archive])
        inst = Install(self, programs=("launcher",))
        inst.copy("update_faults", "update.exe")
        release = self.installed(standin, inst, [shell("1.0.0", updater="update_faults"), app("1.0.0"),
                                                 runtime("6.0")])
        standin.publish("1.1.0", [release[0], app("1.1.0"), runtime("6.1")])
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(self.archive_requests(standin, runtime("6.1").archive)), 6)
        self.assertEqual(len([e for e in log if e.message.startswith("desktop update download interrupted at byte ")]),
                         5)
        failed = self.assertLogged(log, "WARN", "desktop update read failed: ")
        self.assertLess(failed, self.assertLogged(log, "ERROR", "apply update failed: update.downloadFailed",
                                                  exact=True))
        self.assertLogged(log, "WARN", "apply incomplete but LaunchApp ok", exact=False)
        app_dir = inst.path("app", "korvex", "1.1.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertFalse(os.path.exists(inst.path("runtime", RUNTIME_ID, "6.1")))
        self.assertClean(inst)


class SignedReleaseTests(UpdateRunFixture):
    """update_signed, the updater built trusting the repository's test release key, against releases signed
    with it (korvex-release make --sign-key), releases changed after signing, replayed and expired."""

    KEY = RELEASE_KEY

    def public_key(self):
        with open(os.path.join(SUPPORT, "release-key", "release-key.pub")) as f:
            return f.read().strip()

    def verify(self, standin, *extra):
        """korvex-release verify on the served release: (exit status, output lines)."""
        done = subprocess.run([tool(), "verify", "--release", standin.release, "--public-key", self.public_key()]
                              + list(extra), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode, done.stdout.splitlines()

    def test_a_signed_release_is_installed(self):
        standin = StandIn(self)
        inst, base = self.signed_install(standin)
        self.assertEqual(self.verify(standin), (0, ["ok signature", "ok platform windows-amd64", "ok serial 1",
                                                    "ok expires never"]))
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
        self.assertEqual(self.state(inst)["releaseSerial"], 1)
        self.assertEqual(sorted(standin.fetched()), sorted(c.archive for c in base))
        # The next signed release updates the application as usual.
        standin.publish("1.1.0", [base[0], app("1.1.0"), base[2]], sign_key=self.KEY)
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        app_dir = inst.path("app", "korvex", "1.1.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")
        self.assertEqual(self.state(inst)["releaseSerial"], 2)
        self.assertClean(inst)

    def refused_run(self, inst, standin, warning, error, installed="1.0.0"):
        """A run against a release the updater refuses: the warning and the error logged in that order, nothing
        downloaded, the install directory unchanged and the installed application started."""
        # The run starts with the pending updater swap that the first install left (the same program);
        # done here already, so that all the run may change is what the release would.
        if os.path.exists(inst.path("update.exe.new")):
            os.replace(inst.path("update.exe.new"), inst.path("update.exe"))
        before = snapshot(inst)
        fetched = len(standin.fetched())
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        order = [
            self.assertLogged(log, "WARN", warning, exact=True),
            self.assertLogged(log, "ERROR", "apply update failed: " + error, exact=True),
            # The warning ends with the cause the user is left with.
            self.assertLogged(log, "WARN", "apply incomplete but LaunchApp ok; fix remaining components and retry "
                              "update: "),
        ]
        self.assertEqual(order, sorted(order))
        self.assertEqual(standin.fetched()[fetched:], [], "nothing is downloaded")
        app_dir = inst.path("app", "korvex", installed)
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        os.remove(os.path.join(app_dir, e2e.RECORD))
        self.assertEqual(snapshot(inst), before, "nothing in the install directory changes")

    def test_a_replayed_older_release_is_refused(self):
        standin = StandIn(self)
        inst, base = self.signed_install(standin)
        first = standin.release_data()
        standin.publish("1.1.0", [base[0], app("1.1.0"), base[2]], sign_key=self.KEY)
        os.replace(inst.path("update.exe.new"), inst.path("update.exe"))
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        app_dir = inst.path("app", "korvex", "1.1.0")
        inst.wait_record(app_dir)
        os.remove(os.path.join(app_dir, e2e.RECORD))
        self.assertEqual(self.state(inst)["releaseSerial"], 2)
        # The authentic 1.0.0 release under serial 1, answered again by whoever controls the API: it would
        # switch the pointers back to the components still on disk.
        standin.replace_release_data(first)
        self.assertEqual(self.verify(standin, "--not-below", "2")[0], 1)
        self.refused_run(inst, standin, "desktop update release refused: serial 1 is below the accepted 2",
                         "update.releaseStale", installed="1.1.0")
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")
        self.assertEqual(self.state(inst)["releaseSerial"], 2)

    def test_a_release_that_stopped_half_way_still_raises_the_floor(self):
        """Whoever holds the file host fails the newer release's runtime (its URL is not signed) after the
        application has moved; the older signed statement, replayed, must not move it back."""
        standin = StandIn(self, faults=["runtime-%s-6.1.zip:status=404" % RUNTIME_ID])
        inst, base = self.signed_install(standin)
        first = standin.release_data()
        standin.publish("1.1.0", [base[0], app("1.1.0"), runtime("6.1")], sign_key=self.KEY)
        os.replace(inst.path("update.exe.new"), inst.path("update.exe"))
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        self.assertLogged(log, "ERROR", "apply update failed: ")
        app_dir = inst.path("app", "korvex", "1.1.0")
        inst.wait_record(app_dir)
        os.remove(os.path.join(app_dir, e2e.RECORD))
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")
        self.assertEqual(self.state(inst)["releaseSerial"], 2)
        standin.replace_release_data(first)
        self.refused_run(inst, standin, "desktop update release refused: serial 1 is below the accepted 2",
                         "update.releaseStale", installed="1.1.0")
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")

    def test_an_expired_release_is_refused(self):
        standin = StandIn(self)
        inst, base = self.signed_install(standin)
        standin.publish("1.1.0", [base[0], app("1.1.0"), base[2]], sign_key=self.KEY,
                        expires_at="2020-01-01T00:00:00Z")
        self.assertEqual(self.verify(standin), (1, ["ok signature", "ok platform windows-amd64", "ok serial 2",
                                                    "refused expires 2020-01-01T00:00:00Z (expired)"]))
        self.refused_run(inst, standin, "desktop update release refused: expired at 2020-01-01T00:00:00Z",
                         "update.releaseStale")
        self.assertEqual(self.state(inst)["releaseSerial"], 1)

    def test_an_archive_swapped_after_signing_is_refused_before_any_download(self):
        standin = StandIn(self)
        inst, base = self.signed_install(standin)
        standin.publish("1.1.0", [base[0], app("1.1.0"), base[2]], sign_key=self.KEY)
        # Whoever controls the API's answer swaps in an archive of their own with its matching digest,
        # keeping the release owner's signature.
        evil = app("1.1.0")
        evil.files["korvex.exe"] = b"not the release owner's program"
        path = os.path.join(standin.files, "evil.zip")
        standin_module.pack(tool(), path, evil.files)
        with open(path, "rb") as f:
            archive = f.read()
        data = standin.release_data()
        entry = next(c for c in data["Components"] if c["Kind"] == "app")
        entry.update(Url=entry["Url"].replace(app("1.1.0").archive, "evil.zip"),
                     Sha256=hashlib.sha256(archive).hexdigest(), Size=len(archive))
        standin.replace_release_data(data)
        status, lines = self.verify(standin)
        self.assertEqual(status, 1)
        self.assertIn("refused signature reason=untrusted", lines)
        self.refused_run(inst, standin, "desktop update signature invalid reason=untrusted", "update.signatureInvalid")

    def test_make_signs_a_shell_only_when_its_updater_trusts_the_key(self):
        work = tempfile.mkdtemp(prefix="korvex-make-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        other = os.path.join(SUPPORT, "release-key", "other", "release-key.pem")
        cases = [
            # (updater in the shell archive, signing key, exit status, text in the output)
            ("update_signed", self.KEY, 0, ""),
            ("update_signed", other, 1, "does not trust the signing key"),
            ("update", self.KEY, 1, "does not trust the signing key"),  # a build without keys
        ]
        for updater, key, want, text in cases:
            archive = os.path.join(work, "shell-%s.zip" % updater)
            if not os.path.exists(archive):
                standin_module.pack(tool(), archive, shell("1.0.0", updater=updater).files, level=0)
            done = subprocess.run([tool(), "make", "--latest", "1.0.0", "--out", os.path.join(work, "r.json"),
                                   "--sign-key", key, "--platform", "windows-amd64", "--serial", "1",
                                   "--component", "shell:%s:1.0.0:%s" % (SHELL_ID, archive)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            self.assertEqual(done.returncode, want, (updater, key, done.stdout))
            self.assertIn(text, done.stdout)

    def test_make_reads_kinds_and_names_as_the_updater_does(self):
        """Every kind the updater reads as "shell" gets the guard, and an archive that Windows would unpack with
        another update.exe than the one the guard looks at is refused."""
        work = tempfile.mkdtemp(prefix="korvex-make-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        unkeyed = os.path.join(work, "shell-unkeyed.zip")
        standin_module.pack(tool(), unkeyed, shell("1.0.0", updater="update").files, level=0)
        alias = os.path.join(work, "shell-alias.zip")
        with zipfile.ZipFile(alias, "w") as z:
            for name, data in sorted(shell("1.0.0", updater="update_signed").files.items()):
                z.writestr(name, data)
            z.writestr("update.exe.", shell("1.0.0", updater="update").files["update.exe"])

        def make(kind, archive):
            done = subprocess.run([tool(), "make", "--latest", "1.0.0", "--out", os.path.join(work, "r.json"),
                                   "--sign-key", self.KEY, "--platform", "windows-amd64", "--serial", "1",
                                   "--component", "%s:%s:1.0.0:%s" % (kind, SHELL_ID, archive)],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            return done.returncode, done.stdout

        # The updater trims Unicode white space and lower-cases these (ComponentKindTest).
        for kind in ("shell", "SHELL", " Shell ", "\u00a0shell", "SHELL\u3000", "\u2003shell\u2029"):
            status, out = make(kind, unkeyed)
            self.assertEqual(status, 1, (kind, out))
            self.assertIn("does not trust the signing key", out, kind)
        status, out = make("shell", alias)
        self.assertEqual(status, 1, out)
        self.assertIn('entry "update.exe." names a file Windows would open as "update.exe"', out)

    def test_verify_reads_member_names_as_the_updater_does(self):
        """The table the updater's ParseRelease is held to (desktop_release_test.cpp), run through verify."""
        with open(os.path.join(SUPPORT, "manifest_members.inc"), encoding="utf-8") as f:
            text = f.read()
        cases = json.loads(text[text.index('R"json(') + len('R"json('):text.rindex(')json"')])
        work = tempfile.mkdtemp(prefix="korvex-verify-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        path = os.path.join(work, "release.json")
        for case in cases:
            with open(path, "w", encoding="utf-8") as f:
                f.write(case["manifest"])
            done = subprocess.run([tool(), "verify", "--release", path, "--public-key", self.public_key()],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            lines = done.stdout.splitlines()
            self.assertEqual(done.returncode, 1, (case["label"], lines))  # none is signed
            if case["serial"] is None:
                self.assertEqual(len(lines), 1, (case["label"], lines))
                self.assertTrue(lines[0].startswith("refused manifest: the members "), (case["label"], lines))
            else:
                self.assertIn("ok serial %d" % case["serial"], lines, case["label"])

    def test_an_unsigned_first_install_ends_in_the_error_box(self):
        standin = StandIn(self)
        standin.publish("1.0.0", [app("1.0.0")])
        inst = Install(self, programs=())
        inst.copy("update_signed", "update.exe")
        status, box, err = inst.run_with_box(inst.path("update.exe"), ["--bootstrap"], env=self.env_for(standin))
        self.assertEqual(status, 1, err)
        self.assertIsNotNone(box, err)
        log = inst.log("update")
        self.assertTrue(box.startswith("apply update failed"), "%s\n%s" % (box, "\n".join(map(repr, log))))
        self.assertLogged(log, "WARN", "desktop update signature invalid reason=missing", exact=True)
        self.assertEqual(standin.fetched(), [])
        self.assertFalse(os.path.exists(inst.path("state.json")))
        self.assertFalse(os.path.exists(inst.path("app")))


class HostileHostTests(UpdateRunFixture):
    """Archive hosts that hold the update: one that stalls mid-body and one whose body never ends. Each ends
    on its own, the failed component is left as it was and the installed application is started."""

    DATA_BYTES = 1 << 20
    STALL_AT = DATA_BYTES // 2
    # Generous: update_faults gives up after six requests of a second without data and 0.23 s of pauses.
    STALL_BOUND_S = 60

    def test_stalled_host_fails_within_the_bound_and_the_older_app_starts(self):
        new = app("1.1.0")
        new.files["data.bin"] = os.urandom(self.DATA_BYTES)
        standin = StandIn(self, faults=["%s:stall=%d" % (new.archive, self.STALL_AT)])
        inst = Install(self, programs=("launcher",))
        inst.copy("update_faults", "update.exe")
        base = self.installed(standin, inst, [shell("1.0.0", updater="update_faults"), app("1.0.0"),
                                              runtime("6.0")])
        standin.publish("1.1.0", [base[0], new, base[2]])
        started = time.monotonic()
        status, err, log = self.run_update(inst, standin)
        took = time.monotonic() - started
        self.assertEqual(status, 0, err)
        self.assertLess(took, self.STALL_BOUND_S, "\n".join(map(repr, log)))
        # Every request after the first asks for the rest and gets nothing either: each is given up after a
        # second without data, the last one for good.
        interrupted = [e.message for e in log if e.message.startswith("desktop update download interrupted")]
        self.assertEqual(len(interrupted), 5, interrupted)
        for message in interrupted:
            self.assertTrue(message.startswith("desktop update download interrupted at byte %d;" % self.STALL_AT),
                            message)
            self.assertTrue(message.endswith(": no data for 1 s"), message)
        failed = log[self.assertLogged(log, "WARN", "desktop update read failed: ")].message
        self.assertTrue(failed.endswith(": no data for 1 s"), failed)
        order = [
            self.assertLogged(log, "INFO", "applying release 1.1.0", exact=True),
            self.assertLogged(log, "ERROR", "apply update failed: update.downloadFailed", exact=True),
            # Said once the older application has been started.
            self.assertLogged(log, "WARN", "apply incomplete but LaunchApp ok", exact=False),
        ]
        self.assertEqual(order, sorted(order))
        requests = [r for r in standin.requests() if r["path"] == "/files/" + new.archive]
        self.assertEqual(len(requests), 6)
        self.assertEqual({k.lower(): v for k, v in requests[-1]["headers"].items()}.get("range"),
                         "bytes=%d-" % self.STALL_AT)
        old = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(old), old)
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
        self.assertFalse(os.path.exists(inst.path("app", "korvex", "1.1.0")))
        self.assertClean(inst)
        # From the apply's start (the stall comes within milliseconds of it) to the older application's start.
        stall_s = (log[order[-1]].time_ms - log[order[0]].time_ms) / 1000
        print("\nFIGURE stall to older app start: %.1f s (test limits: no data for 1 s, 6 requests, resume pauses "
              "up to 0.23 s in all; %s)" % (stall_s, "Wine" if e2e.WINDOWS else "native"))

    def test_endless_body_stops_at_the_signed_size(self):
        new = app("1.1.0")
        standin = StandIn(self, faults=["%s:endless" % new.archive])
        inst, base = self.signed_install(standin)
        standin.publish("1.1.0", [base[0], new, base[2]], sign_key=RELEASE_KEY)
        size = next(c["Size"] for c in standin.release_data()["Components"] if c["Kind"] == "app")
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        refused = log[self.assertLogged(log, "WARN", "desktop update download refused ")].message
        m = re.fullmatch(r"desktop update download refused kind=\w+ id=korvex version=1\.1\.0: body goes beyond "
                         r"the release's size (\d+) \((\d+) bytes written\)", refused)
        self.assertIsNotNone(m, refused)
        written = int(m.group(2))
        self.assertEqual(int(m.group(1)), size)
        self.assertLessEqual(written, size)
        self.assertLess(self.assertLogged(log, "WARN", "desktop update download refused "),
                        self.assertLogged(log, "ERROR", "apply update failed: update.downloadFailed", exact=True))
        # A refusal is not a broken transfer: the host is not asked again.
        self.assertNotLogged(log, "desktop update download interrupted")
        self.assertEqual(standin.fetched().count(new.archive), 1)
        old = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(old), old)
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")
        self.assertFalse(os.path.exists(inst.path("app", "korvex", "1.1.0")))
        self.assertClean(inst)
        print("\nFIGURE endless host: %d bytes written for Size %d (%s)" % (written, size,
                                                                         "Wine" if e2e.WINDOWS else "native"))


class BundleTests(UpdateRunFixture):
    """The first-install download made by korvex-release bundle, unpacked into a folder named as a download
    page names it."""

    SLUG = "acme-corp"
    REFERRER = "3f2a8c1e-5b7d-4e9a-9c0f-1a2b3c4d5e6f"

    def test_unpacked_bundle_records_the_tenant_and_installs(self):
        standin = StandIn(self)
        standin.publish("1.0.0", [shell("1.0.0"), app("1.0.0"), runtime("6.0")])
        work = tempfile.mkdtemp(prefix="korvex-bundle-")
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        programs = os.path.join(work, "programs")
        os.makedirs(programs)
        for program in ("launcher", "update"):
            shutil.copy2(built(program), os.path.join(programs, program + ".exe"))
        name = "korvex-setup-%s_%s" % (self.SLUG.upper(), self.REFERRER)
        bundle = os.path.join(work, name + ".zip")
        subprocess.run([tool(), "bundle", "--programs", programs, "--out", bundle], check=True)
        with zipfile.ZipFile(bundle) as z:
            self.assertEqual(sorted(z.namelist()), ["launcher.exe", "update.exe"])
            # Unpacked as a file manager does: into a folder named after the archive, modes kept.
            inst = Install(self, programs=())
            inst.dir = os.path.join(inst.root, name)
            for info in z.infolist():
                z.extract(info, inst.dir)
                os.chmod(inst.path(info.filename), info.external_attr >> 16 & 0o777)
        status, _ = inst.run("launcher", env=self.env_for(standin))
        self.assertEqual(status, 0)
        app_dir = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertEqual(json.loads(inst.read("tenant.json")), {"tenantHost": self.SLUG, "referrerId": self.REFERRER})
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.0.0")


class HeldFileTests(UpdateRunFixture):
    """Files of the install directory that another program holds for a moment (a virus scanner, the search
    indexer): the update waits for them, and once its bound has passed fails as it would without waiting."""

    def updatable(self):
        """Release 1.0.0 installed by update_faults (which can find files held: KORVEX_FAULT_HELD) and 1.1.0
        published; returns (standin, template install directory, the new release)."""
        standin = StandIn(self)
        base = [shell("1.0.0", updater="update_faults"), app("1.0.0"), runtime("6.0")]
        template = Install(self, programs=("launcher",))
        template.copy("update_faults", "update.exe")
        self.installed(standin, template, base)
        # As the launcher leaves it: the updater swapped in (a running updater cannot replace its own file).
        os.replace(template.path("update.exe.new"), template.path("update.exe"))
        new = [shell("1.1.0", suffix="_next"), app("1.1.0"), base[2]]
        standin.publish("1.1.0", new)
        return standin, template, new

    def assertUpdated(self, inst, new, log):
        """The whole release is in place, the new application started, and the log holds one warning about
        the held file, naming it."""
        state = self.state(inst)
        self.assertEqual((state.get("currentApp"), state.get("currentShell")), (home(new[1]), home(new[0])))
        for c in new[:2]:
            self.assertIsNone(incomplete(inst, c))
        self.assertEqual(inst.read("launcher.exe"), new[0].files["launcher.exe"])
        self.assertEqual(inst.read("update.exe.new"), new[0].files["update.exe"])
        app_dir = inst.path("app", "korvex", "1.1.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        self.assertClean(inst)
        return held_warnings(log)

    def test_files_held_for_a_moment_are_waited_for(self):
        if e2e.WINDOWS:
            self.skipTest("natively the platform layer's fault holds the file; under Wine a real program does")
        standin, template, new = self.updatable()
        # Each is held for its first three removals or renames (the version directories' name, 1.1.0, is
        # first met when the shell's is replaced).
        for name in ("launcher.exe", "update.exe.new", "state.json", ".korvex-update.zip", "1.1.0"):
            with self.subTest(held=name):
                inst = self.copy_of(template)
                status, err, log = self.run_update(inst, standin, extra_env={"KORVEX_FAULT_HELD": name + "#3"})
                self.assertEqual(status, 0, err)
                warnings = self.assertUpdated(inst, new, log)
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn(name, warnings[0])

    # What Wine 8 refuses while another program holds a file without FILE_SHARE_DELETE: replacing it
    # (launcher.exe, state.json: "access denied") and deleting it (a file inside a version directory
    # being replaced: sharing violation). It lets a directory with a held file inside be renamed, which
    # Windows refuses, so a file held inside the staging directory delays nothing under Wine.
    HELD_UNDER_WINE = ("launcher.exe", "state.json", "app/korvex/1.1.0/held.txt")

    def test_a_program_that_lets_go_is_waited_for(self):
        if not e2e.WINDOWS:
            self.skipTest("a real holder under Wine; natively the platform layer's fault stands in")
        standin, template, new = self.updatable()
        for target in self.HELD_UNDER_WINE:
            with self.subTest(held=target):
                inst = self.copy_of(template)
                if not os.path.exists(inst.path(target)):
                    inst.write(target, b"left by an earlier attempt")  # a damaged copy of the new version
                holder = Holder(self, inst.path(target))
                updater = Started(inst.path("update.exe"), cwd=inst.elsewhere, env=self.env_for(standin))
                # Let go once the updater has met the held file and waits for it.
                name = os.path.basename(target)
                wait_for("the updater to find %s held" % target, lambda: True if any(
                    name in w for w in held_warnings(inst.log("update"))) else None, e2e.PROGRAM_TIMEOUT_S)
                holder.let_go()
                status, _, err = updater.finish()
                self.assertEqual(status, 0, err.decode("utf-8", "replace"))
                warnings = self.assertUpdated(inst, new, last_run(inst.log("update")))
                self.assertEqual(len(warnings), 1, warnings)
                self.assertIn(os.path.basename(target), warnings[0])

    def test_a_program_that_holds_on_past_the_bound(self):
        if not e2e.WINDOWS:
            self.skipTest("a real holder under Wine; natively the unit tests give up after a shortened bound")
        standin, template, new = self.updatable()
        inst = self.copy_of(template)
        before = snapshot(inst)
        holder = Holder(self, inst.path("launcher.exe"))
        started = time.monotonic()
        status, err, log = self.run_update(inst, standin)
        waited = time.monotonic() - started
        holder.let_go()
        # As when the launcher cannot be replaced at all: the shell fails with update.applyFailed, the rest
        # of the release is not applied, and the installed application is started.
        self.assertEqual(status, 0, err)
        self.assertGreaterEqual(waited, 10)
        self.assertEqual(len(held_warnings(log)), 1, held_warnings(log))
        self.assertLogged(log, "WARN", "desktop shell promote to root failed: ", exact=False)
        self.assertLogged(log, "ERROR", "apply update failed: update.applyFailed", exact=False)
        self.assertLogged(log, "WARN", "apply incomplete but LaunchApp ok", exact=False)
        old_app = inst.path("app", "korvex", "1.0.0")
        self.assertStartedAsApp(inst.wait_record(old_app), old_app)
        os.remove(os.path.join(old_app, e2e.RECORD))
        # Nothing installed changed and no launcher.exe.tmp is left; only the new shell's unpacked copy
        # stays, for the next run to reuse.
        after = {k: v for k, v in snapshot(inst).items() if not k.startswith(os.path.join("shell", SHELL_ID, "1.1.0"))}
        self.assertEqual(after, before)


class OldVersionTests(UpdateRunFixture):
    """Versions no pointer names are removed after each update run; one whose program still runs stays."""

    def test_successive_updates_keep_two_versions_and_one_in_use_until_a_later_run(self):
        standin = StandIn(self)
        # update_faults, so that natively the platform layer can find the oldest version held
        # (KORVEX_FAULT_HELD); under Wine a real program holds its korvex.exe.
        inst = Install(self, programs=("launcher",))
        inst.copy("update_faults", "update.exe")
        base = [shell("1.0.0", updater="update_faults"), app("1.0.0"), runtime("6.0")]
        self.installed(standin, inst, base)
        versions = lambda: sorted(os.listdir(inst.path("app", "korvex")))  # noqa: E731

        def update(version, extra_env=None):
            standin.publish(version, [base[0], app(version), base[2]])
            status, err, log = self.run_update(inst, standin, extra_env=extra_env)
            self.assertEqual(status, 0, err)
            app_dir = inst.path("app", "korvex", version)
            self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
            os.remove(os.path.join(app_dir, e2e.RECORD))
            self.assertEqual(self.state(inst)["currentApp"], "app/korvex/" + version)
            return log

        update("1.1.0")
        self.assertEqual(versions(), ["1.0.0", "1.1.0"])
        self.assertEqual(self.state(inst)["previousApp"], "app/korvex/1.0.0")

        # The oldest version's program still runs: its directory is kept, without a wait, and the
        # update succeeds. Windows refuses to rename the directory; Wine lets it be renamed and
        # refuses only the held file's removal, so there it stays as 1.0.0.trash, which nothing starts.
        if e2e.WINDOWS:
            holder = Holder(self, inst.path("app", "korvex", "1.0.0", "korvex.exe"))
            log = update("1.2.0")
            holder.let_go()
        else:
            log = update("1.2.0", {"KORVEX_FAULT_HELD": "1.0.0#-1"})
        kept_line = log[self.assertLogged(log, "INFO", "desktop update kept app/korvex/1.0.0", exact=False)]
        self.assertTrue(kept_line.message.endswith(": a file in it is in use"), kept_line)
        self.assertEqual(held_warnings(log), [])
        kept = [v for v in versions() if v.startswith("1.0.0")]
        self.assertEqual(len(kept), 1, versions())
        self.assertTrue(os.path.exists(inst.path("app", "korvex", kept[0], "korvex.exe")))
        self.assertEqual(self.state(inst)["previousApp"], "app/korvex/1.1.0")

        log = update("1.3.0")
        self.assertEqual(versions(), ["1.2.0", "1.3.0"])
        self.assertLogged(log, "INFO", "desktop update removed app/korvex/" + kept[0], exact=True)
        self.assertLogged(log, "INFO", "desktop update removed app/korvex/1.1.0", exact=True)
        self.assertEqual(sorted(os.listdir(inst.path("runtime", RUNTIME_ID))), ["6.0"])
        self.assertClean(inst)


class DamagedVersionTests(UpdateRunFixture):
    """A version directory left short (a power cut in its removal, another program) is installed again by the
    next update run that would point at it, instead of being trusted because it holds korvex.exe."""

    def test_a_version_with_a_file_removed_or_truncated_is_installed_again(self):
        standin = StandIn(self)
        inst = Install(self)
        base = self.installed(standin, inst)

        def switch_to(release, version, damage):
            """Damages the kept app version and publishes release pointing back at it; returns the run's log."""
            path = inst.path("app", "korvex", version, *damage[0].split("/"))
            if damage[1] == "removed":
                os.remove(path)
            else:
                with open(path, "r+b") as f:
                    f.truncate(3)
            before = len(standin.fetched())
            standin.publish(release, [base[0], app(version), base[2]])
            status, err, log = self.run_update(inst, standin)
            self.assertEqual(status, 0, err)
            app_dir = inst.path("app", "korvex", version)
            self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
            os.remove(os.path.join(app_dir, e2e.RECORD))
            self.assertEqual(self.state(inst)["currentApp"], "app/korvex/" + version)
            self.assertLogged(log, "WARN", "desktop update app/korvex/%s is damaged (%s); installing it again"
                              % (version, damage[0]), exact=True)
            self.assertEqual(standin.fetched()[before:], [app(version).archive])
            self.assertEqual(incomplete(inst, app(version)), None)
            return log

        standin.publish("1.1.0", [base[0], app("1.1.0"), base[2]])
        status, err, _ = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        inst.wait_record(inst.path("app", "korvex", "1.1.0"))
        os.remove(os.path.join(inst.path("app", "korvex", "1.1.0"), e2e.RECORD))
        # Back to the previous version, which lost a file; then forward again to the one before, cut short.
        switch_to("1.2.0", "1.0.0", ("notes/version.txt", "removed"))
        switch_to("1.3.0", "1.1.0", ("korvex.exe", "truncated"))
        self.assertClean(inst)


class DeltaTests(UpdateRunFixture):
    """Updates through a delta package against the installed application, and the full archive whenever the delta
    cannot be trusted."""

    DATA = os.urandom(256 << 10)
    FALLBACK = "desktop update delta korvex 1.0.0→1.1.0 failed: "

    def app_with_data(self, version, changes=0):
        """The application with 256 KiB of data, changes bytes of it altered in scattered places."""
        a = app(version)
        data = bytearray(self.DATA)
        for i in range(changes):
            data[(i * 7919) % len(data)] ^= 0x5A
        a.files["data.bin"] = bytes(data)
        return a

    def update_with_delta(self, old_from, change_base=None):
        """Installs 1.0.0, publishes 1.1.0 with a delta from old_from (a component), lets change_base alter the
        install directory, and runs the update; returns (install, new app, delta name, fetched, log)."""
        standin = StandIn(self)
        inst = Install(self)
        base = self.installed(standin, inst, [shell("1.0.0"), self.app_with_data("1.0.0"), runtime("6.0")])
        new = self.app_with_data("1.1.0", changes=40)
        standin.publish("1.1.0", [base[0], new, base[2]], deltas=[(old_from or base[1], new)])
        if change_base:
            change_base(inst)
        before = len(standin.fetched())
        status, err, log = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        app_dir = inst.path("app", "korvex", "1.1.0")
        self.assertStartedAsApp(inst.wait_record(app_dir), app_dir)
        os.remove(os.path.join(app_dir, e2e.RECORD))
        self.assertEqual(self.state(inst)["currentApp"], "app/korvex/1.1.0")
        # The installed tree is exactly the archive's, however it was made.
        self.assertEqual(tree_of(inst, home(new)), new.files)
        self.assertClean(inst)
        return new, standin_module.delta_name(old_from or base[1], new), standin.fetched()[before:], log

    def test_an_update_through_a_delta_fetches_only_the_delta(self):
        new, delta, fetched, log = self.update_with_delta(None)
        self.assertEqual(fetched, [delta])
        # Support reads that a delta was used, and what it saved; no fallback.
        applied = [e for e in log if e.message.startswith("desktop update delta ")]
        self.assertEqual(len(applied), 1, applied)
        self.assertEqual(applied[0].level, "INFO")
        self.assertRegex(applied[0].message, r"^desktop update delta korvex 1\.0\.0→1\.1\.0 applied: \d+ of \d+ bytes fetched$")

    def test_a_modified_installed_file_falls_back_to_the_full_archive(self):
        def modify(inst):
            with open(inst.path("app", "korvex", "1.0.0", "korvex.exe"), "ab") as f:
                f.write(b"patched by hand")
        new, delta, fetched, log = self.update_with_delta(None, modify)
        self.assertEqual(fetched, [delta, new.archive])
        line = log[self.assertLogged(log, "WARN", self.FALLBACK)].message
        self.assertIn("was modified", line)
        self.assertTrue(line.endswith("; downloading the full archive"), line)

    def test_a_delta_from_another_version_is_ignored(self):
        new, delta, fetched, log = self.update_with_delta(self.app_with_data("0.9.0", changes=3))
        self.assertEqual(fetched, [new.archive])
        self.assertNotLogged(log, "desktop update delta")


class Holder:
    """holdfile.exe holding a file of the install directory open, not shared for deletion, until let go."""

    def __init__(self, test, path):
        scratch = tempfile.mkdtemp(prefix="korvex-hold-")
        test.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        ready = os.path.join(scratch, "ready")
        self.release = os.path.join(scratch, "release")
        self.started = Started(built("holdfile"), [seen(path), seen(ready), seen(self.release), "60000"])
        self.status = None
        test.addCleanup(self.let_go)

        def holding():
            if os.path.exists(ready):
                return True
            if self.started.proc.poll() is not None:
                raise AssertionError("holdfile could not open %s (exit %d)" % (path, self.started.proc.returncode))
            return None
        wait_for("holdfile to hold " + path, holding, e2e.PROGRAM_TIMEOUT_S)

    def let_go(self):
        if self.status is None:
            open(self.release, "w").close()
            self.status, _, _ = self.started.finish()
        return self.status


class CrashTests(UpdateRunFixture):
    """The updater killed during a whole update (download, extraction, state, shell swap): the install
    directory must still start a complete application, nothing installed may be lost, and the next run
    must finish the update and leave nothing behind."""

    # Steps that repeat over a stream of data; they are killed at random byte offsets, every other
    # step at each of its occurrences.
    STREAMED = ("chunk written", "entry chunk written", "delta chunk written")
    RANDOM_OFFSETS = 8
    TIMED_KILLS = 16

    def test_killed_at_every_step(self):
        """The updater built with fault points ends itself (SIGKILL, TerminateProcess) at each step in turn."""
        standin = StandIn(self)
        base = [shell("1.0.0", updater="update_faults"), app("1.0.0"), runtime("6.0")]
        template = Install(self, programs=("launcher",))
        template.copy("update_faults", "update.exe")
        self.installed(standin, template, base)
        new = [shell("1.1.0", suffix="_next"), app("1.1.0"), runtime("6.1", size=256 << 10)]
        # The application comes through a delta, so that its path is killed at every step as well; the shell and
        # the runtime still come as archives.
        standin.publish("1.1.0", new, deltas=[(base[1], new[1])])

        # The steps a whole update passes through, learned from one traced run.
        traced = self.copy_of(template)
        trace = os.path.join(traced.root, "trace.txt")
        status, err, _ = self.run_update(traced, standin, extra_env={"KORVEX_FAULT_TRACE": seen(trace)})
        self.assertEqual(status, 0, err)
        with open(trace, encoding="utf-8") as f:
            steps = [line.split("\t") for line in f.read().split("\n") if line]
        kills = ["%s#%s" % (step, n) for step, n, _ in steps if step not in self.STREAMED]
        for step in ("archive created", "staging created", "entry extracted", "staging renamed",
                     "version directory removed", "temporary file written", "temporary file renamed",
                     "launcher replaced", "update.exe.new written", "swap: old updater removed",
                     "delta staging created", "delta file written", "delta staging flushed", "delta package removed"):
            self.assertIn(step + "#1", kills, "the traced run never reached %r" % step)
        seed = int(os.environ.get("KORVEX_CRASH_SEED", random.randrange(1 << 32)))
        rng = random.Random(seed)
        totals = {step: max(int(b) for s_, _, b in steps if s_ == step) for step in self.STREAMED}
        for i in range(self.RANDOM_OFFSETS):
            step = self.STREAMED[i % len(self.STREAMED)]
            kills.append("%s@%d" % (step, rng.randint(1, totals[step])))

        broken = []
        for spec in kills:
            inst = self.copy_of(template)
            status, err, log = self.run_update(inst, standin, extra_env={"KORVEX_FAULT_KILL": spec})
            problem = ("not killed (exit %d): %s %r" % (status, err, [e for e in log if e.level != "INFO"])
                       if status in (0, 1) else self.broken_after_kill(inst, standin, base, new))
            if problem:
                broken.append("%s: %s" % (spec, problem))
        print("\ncrash consistency: %d kill points (%d steps, %d random offsets, seed %d), %d broke an invariant"
              % (len(kills), len(kills) - self.RANDOM_OFFSETS, self.RANDOM_OFFSETS, seed, len(broken)))
        self.assertEqual(broken, [])

    def test_killed_at_moments_spread_over_an_update(self):
        """Kills from outside at moments spread over the run's length also fall between the named steps."""
        if e2e.WINDOWS:
            self.skipTest("killed natively (SIGKILL); under Wine the kill would reach the wrapper only")
        # A throttled runtime archive stretches the run so the kill points fall in every phase.
        rate = 2 << 20

        def prepared():
            standin = StandIn(self, faults=["%s:rate=%d" % (runtime("6.1").archive, rate)])
            inst = Install(self)
            base = [shell("1.0.0"), app("1.0.0"), runtime("6.0")]
            self.installed(standin, inst, base)
            new = [shell("1.1.0", suffix="_next"), app("1.1.0"), runtime("6.1", size=1 << 20)]
            standin.publish("1.1.0", new)
            return standin, inst, base, new

        standin, inst, _, _ = prepared()
        start = time.monotonic()
        status, err, _ = self.run_update(inst, standin)
        self.assertEqual(status, 0, err)
        whole = time.monotonic() - start
        broken = []
        for k in range(self.TIMED_KILLS):
            at = whole * (k + 0.5) / self.TIMED_KILLS
            standin, inst, base, new = prepared()
            updater = Started(inst.path("update.exe"), [], cwd=inst.elsewhere, env=self.env_for(standin))
            time.sleep(at)
            updater.kill()
            updater.finish()
            problem = self.broken_after_kill(inst, standin, base, new)
            if problem:
                broken.append("kill at %.2fs: %s" % (at, problem))
        print("\ncrash consistency: %d kill points over %.2fs, %d broke an invariant" % (
            self.TIMED_KILLS, whole, len(broken)))
        self.assertEqual(broken, [])


class PowerLossTests(UpdateRunFixture):
    """Power cuts during an update: the operations of one recorded run replayed into every install directory
    the model of tests/e2e/crash_states.py allows, each then held to the crash tests' invariants."""

    # Crash states that vary only downloads, staging and temporary files, checked per flow beside every state
    # that varies what the programs read back (a fixed-seed sample); KORVEX_POWER_LOSS_ALL=1 checks them all.
    SCRATCH_SAMPLE = 4

    def setUp(self):
        super().setUp()
        if e2e.WINDOWS:
            self.skipTest("the recorder sits in the POSIX backend; Windows writes its renames through instead")

    def template(self, standin, base=None):
        """An install directory with update_faults as its updater; base installed when given."""
        template = Install(self, programs=("launcher",))
        template.copy("update_faults", "update.exe")
        if base:
            self.installed(standin, template, base)
        return template

    def recorded(self, template, standin, args=(), plant=None):
        """The operations of one update run in a copy of template, as a crash_states.Recording."""
        inst = self.copy_of(template)
        root = os.path.realpath(inst.dir)
        start = crash_states.read_tree(root)
        record = os.path.join(inst.root, "fs.record")
        env = {"KORVEX_FS_RECORD": record}
        if plant:
            env["KORVEX_FS_PLANT"] = plant
        status, err, log = self.run_update(inst, standin, args, extra_env=env)
        self.assertEqual(status, 0, "%s\n%s" % (err, "\n".join(map(repr, log))))
        return crash_states.Recording(root, start, crash_states.read_record(record))

    def cut(self, flow, recording, check, since=0, every=False):
        """Checks the crash states of recording; prints and returns the broken ones."""
        began = time.monotonic()
        every = every or os.environ.get("KORVEX_POWER_LOSS_ALL") == "1"
        states, distinct = recording.states(None if every else self.SCRATCH_SAMPLE, since=since)
        built_s = time.monotonic() - began
        broken = []
        for label, tree in states:
            inst = Install(self, programs=())
            crash_states.write_tree(tree, inst.dir)
            try:
                problem = check(inst)
            except OSError as e:
                # A program the crash left damaged: the state is broken, and the next one is checked.
                problem = "a program could not start: %s" % e
            if problem:
                broken.append("%s: %s" % (label, problem))
            shutil.rmtree(inst.root, ignore_errors=True)
        print("\npower loss, %s: %d operations, %d distinct crash states, %d checked, %d broken (%.1f s to build "
              "them, %.1f s to check)" % (flow, len(recording.ops), distinct, len(states), len(broken), built_s,
                                          time.monotonic() - began - built_s))
        return broken

    def broken_on_first_install(self, inst, standin, new):
        """What is wrong with an install directory a power cut left during a first install, or None."""
        try:
            raw = inst.read("state.json")
        except OSError:
            raw = b""
        try:
            state = json.loads(raw)
        except ValueError:
            state = {}  # the launcher reads it as the empty state, and bootstraps
        if not isinstance(state, dict):
            state = {}
        problem = self.unwhole_pointer(inst, state, new)
        if problem:
            return problem
        # Started directly, or through the bootstrap a first install begins with.
        app_dir = inst.path("app", "korvex", new[1].version)
        status, _ = inst.run("launcher", env=self.env_for(standin))
        if status != 0:
            return "the launcher exited %d" % status
        try:
            inst.wait_record(app_dir)
        except AssertionError:
            return "the launcher did not start %s" % home(new[1])
        os.remove(os.path.join(app_dir, e2e.RECORD))
        status, err, _ = self.run_update(inst, standin)
        if status != 0:
            return "the next update run exited %d: %s" % (status, err)
        if self.state(inst).get("currentApp") != home(new[1]):
            return "the next update run left the state at %r" % self.state(inst)
        try:
            inst.wait_record(app_dir)
        except AssertionError:
            return "the next update run did not start %s" % home(new[1])
        return self.unfinished(inst, self.state(inst), new, new)

    def update_flow(self, flow, changed, plant=None, deltas=None, faults=(), third=False):
        """The update from the installed 1.0.0 to one with the components changed(base) returns, with the delta
        packages of the (old, new) pairs deltas(base, new) returns, the stand-in serving faults (a delta
        package that is not found makes the run fall back to the full archive). third: 1.1.0 is installed over
        1.0.0 first, so the update retires 1.0.0 through .trash."""
        standin = StandIn(self, faults=faults)
        base = [shell("1.0.0", updater="update_faults"), app("1.0.0"), runtime("6.0")]
        template = self.template(standin, base)
        older = ()
        if third:
            older, base = (base[1],), [base[0], app("1.1.0"), base[2]]
            standin.publish("1.1.0", base)
            status, err, _ = self.run_update(template, standin)
            self.assertEqual(status, 0, err)
            template.wait_record(template.path("app", "korvex", "1.1.0"))
            os.remove(os.path.join(template.path("app", "korvex", "1.1.0"), e2e.RECORD))
        new = changed(base)
        standin.publish("1.2.0" if third else "1.1.0", new, deltas=deltas(base, new) if deltas else ())
        before = len(standin.fetched())
        recording = self.recorded(template, standin, plant=plant)
        fetched = standin.fetched()[before:]
        for old, changed_component in deltas(base, new) if deltas else ():
            # The recorded run took the delta path, which the crash states then cover; a delta served with a
            # status of 404 is asked for and then the full archive.
            self.assertIn(standin_module.delta_name(old, changed_component), fetched)
            self.assertEqual(changed_component.archive in fetched, bool(faults), fetched)
        if third:
            self.assertTrue(any(op.kind == "rename" and op.to.endswith(".trash") for op in recording.ops))
        since = 0
        if plant:
            # A planted fault shows after the state file is first touched: every state from there on is checked.
            since = min(i for i, op in enumerate(recording.ops) if op.path.startswith("state.json"))
        return self.cut(flow + (" (planted: %s)" % plant if plant else ""), recording,
                        lambda inst: self.broken_after_kill(inst, standin, base, new, older), since=since,
                        every=bool(plant))

    def test_first_install(self):
        standin = StandIn(self)
        new = [shell("1.0.0", updater="update_faults"), app("1.0.0"), runtime("6.0")]
        standin.publish("1.0.0", new)
        recording = self.recorded(self.template(standin), standin, ["--bootstrap"])
        self.assertEqual(self.cut("first install", recording,
                                  lambda inst: self.broken_on_first_install(inst, standin, new)), [])

    def test_app_update(self):
        self.assertEqual(self.update_flow("app update", lambda b: [b[0], app("1.1.0"), b[2]]), [])

    def test_app_update_through_a_delta(self):
        self.assertEqual(self.update_flow("app update through a delta", lambda b: [b[0], app("1.1.0"), b[2]],
                                          deltas=lambda b, n: [(b[1], n[1])]), [])

    def test_shell_self_update(self):
        self.assertEqual(self.update_flow("shell self-update",
                                          lambda b: [shell("1.1.0", suffix="_next"), b[1], b[2]]), [])

    def test_runtime_update(self):
        self.assertEqual(self.update_flow("runtime update",
                                          lambda b: [b[0], b[1], runtime("6.1", size=256 << 10)]), [])

    def test_third_app_version(self):
        self.assertEqual(self.update_flow("third app version", lambda b: [b[0], app("1.2.0"), b[2]], third=True), [])

    def test_shell_and_runtime_through_deltas(self):
        def changed(b):
            # The same programs with a file added: a delta between two builds of update.exe takes minutes to make,
            # and the install step's operations are the same whatever the package's files hold.
            next_shell = shell("1.1.0", updater="update_faults")
            next_shell.files["notes.txt"] = b"shell 1.1.0"
            # A runtime much like the last one: a package not smaller than its archive is refused by the tool.
            next_runtime = Component("runtime", RUNTIME_ID, "6.1",
                                     {"bin/ffmpeg.exe": b[2].files["bin/ffmpeg.exe"] + os.urandom(4 << 10)})
            return [next_shell, b[1], next_runtime]
        self.assertEqual(self.update_flow("shell and runtime through deltas", changed,
                                          deltas=lambda b, n: [(b[0], n[0]), (b[2], n[2])]), [])

    def test_a_failing_delta_falls_back(self):
        new_app = app("1.1.0")
        self.assertEqual(self.update_flow(
            "a failing delta falls back", lambda b: [b[0], new_app, b[2]], deltas=lambda b, n: [(b[1], n[1])],
            faults=["%s:status=404" % standin_module.delta_name(app("1.0.0"), new_app)]), [])

    def test_planted_faults_break_it(self):
        """Faults the kill tests cannot see, planted in the recorder (never in the shipped code)."""
        for plant in ("drop-flush:state.json.tmp", "remove-before-rename:state.json"):
            with self.subTest(plant=plant):
                self.assertNotEqual(self.update_flow("app update", lambda b: [b[0], app("1.1.0"), b[2]], plant), [])


def held_warnings(entries):
    """The warnings about a file held by another program."""
    return [e.message for e in entries if e.level == "WARN" and "is held by another program" in e.message]


def home(component):
    """The component's version directory, relative to the install directory, as state.json names it."""
    return "%s/%s/%s" % (component.kind, component.id, component.version)


def incomplete(inst, component):
    """Why component's version directory does not hold its files as released, or None."""
    for rel, data in component.files.items():
        try:
            if inst.read(os.path.join(home(component), rel)) != data:
                return "%s/%s differs" % (home(component), rel)
        except OSError:
            return "%s/%s is missing" % (home(component), rel)
    return None


def tree_of(inst, rel):
    """The files below rel in the install directory (name with '/' -> bytes), without the updater's record of
    them."""
    top, tree = inst.path(*rel.split("/")), {}
    for root, _, files in os.walk(top):
        for name in files:
            if root == top and name == VERSION_RECORD:
                continue
            with open(os.path.join(root, name), "rb") as f:
                tree[os.path.relpath(os.path.join(root, name), top).replace(os.sep, "/")] = f.read()
    return tree


def snapshot(inst):
    """Every file and directory of the install directory but the log folder, with the files' digests."""
    tree = {}
    for root, dirs, files in os.walk(inst.dir):
        dirs[:] = [d for d in dirs if os.path.relpath(os.path.join(root, d), inst.dir) != "log"]
        for name in dirs:
            tree[os.path.relpath(os.path.join(root, name), inst.dir)] = "dir"
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                tree[os.path.relpath(os.path.join(root, name), inst.dir)] = hashlib.sha256(f.read()).hexdigest()
    return tree


def leftovers(inst, trash=False):
    """Download, staging and temporary files in the install directory; with trash, versions being removed too."""
    found = []
    for root, dirs, files in os.walk(inst.dir):
        for name in dirs + files:
            if name.endswith((".partial", ".tmp") + ((".trash",) if trash else ())) or name == ".korvex-update.zip":
                found.append(os.path.join(root, name))
    return found


def app_starts(path):
    """How many times fake_app was started with KORVEX_FAKE_APP_STARTS=path: one line each. A start that was
    due shows up within the grace time of the one seen first."""
    wait_for("an application start", lambda: True if os.path.exists(path) else None, e2e.RECORD_TIMEOUT_S)
    time.sleep(e2e.ABSENCE_GRACE_S)
    with open(path, encoding="utf-8") as f:
        return len([line for line in f.read().split("\n") if line])


def last_run(entries):
    """The entries of the updater's last run: the log file keeps every run."""
    starts = [i for i, e in enumerate(entries) if e.message.startswith("args ")]
    return entries[starts[-1]:] if starts else entries


def pixels(shot, rect):
    """The pixels of rect (x, y, w, h) of a screenshot as rows of (r, g, b)."""
    x, y, w, h = rect
    out = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8",
                          "rgb:-"], check=True, stdout=subprocess.PIPE).stdout
    return [[tuple(out[(r * w + c) * 3:(r * w + c) * 3 + 3]) for c in range(w)] for r in range(h)]


def bar_fill(shot, rect):
    """The share of the bar's columns, from the left, whose middle pixel differs from its right end's."""
    row = pixels(shot, rect)[rect[3] // 2]
    background = row[-2]
    filled = [c for c in range(1, len(row) - 1) if row[c] != background]
    return (max(filled) + 1) / len(row) if filled else 0.0


def ink(shot, rect):
    """The share of the label's pixels that differ from its most common colour (the text)."""
    rows = pixels(shot, rect)
    flat = [p for row in rows for p in row]
    common = max(set(flat), key=flat.count)
    return sum(1 for p in flat if p != common) / len(flat)


if __name__ == "__main__":
    sys.exit(e2e.main(sys.modules[__name__], extra_args=[
        ("--release-tool", "korvex-release, built for the build host"),
        ("--tls-dir", "the test CA and the server certificate (tests/support/tls)"),
        ("--wine-prefix-name", "the Wine prefix build/windows/NAME-wineprefix of this run (Windows only)"),
    ]))
