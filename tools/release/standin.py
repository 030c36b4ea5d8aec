"""The API stand-in of the end-to-end tests, the benchmarks and the demo, korvex-release driven from Python: component
archives packed by korvex-release pack, a release published from them, and `korvex-release serve` over HTTPS
(the test certificate) with the requests it answered.

    sys.path.insert(0, "<tree>/tools/release"); import standin
"""
import json
import os
import shutil
import subprocess
import tempfile
import time


class Component:
    """One component of a release: its archive holds files (name -> bytes)."""

    def __init__(self, kind, cid, version, files, optional=False):
        self.kind, self.id, self.version, self.files, self.optional = kind, cid, version, files, optional

    @property
    def archive(self):
        return "%s-%s-%s.zip" % (self.kind, self.id or "korvex", self.version)


def pack(tool, path, files, level=1):
    """An archive of files (name -> bytes) made by korvex-release pack (the tool at tool), the programs (names
    ending in .exe) executable, so that the native build's extracted programs can be started; fast compression
    by default, since the programs carry debug information."""
    tree = tempfile.mkdtemp(prefix="korvex-pack-")
    try:
        for name, data in files.items():
            full = os.path.join(tree, name)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "wb") as f:
                f.write(data)
            os.chmod(full, 0o755 if name.endswith(".exe") else 0o644)
        subprocess.run([tool, "pack", "--dir", tree, "--out", path, "--level", str(level)], check=True,
                       stdout=subprocess.DEVNULL)
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def delta_name(old, new):
    """The file name of the delta package from old's version to new's."""
    return "%s-%s-%s-from-%s.delta.zip" % (new.kind, new.id or "korvex", new.version, old.version)


class StandIn:
    """korvex-release serve over HTTPS from directory; publish() replaces the release it serves."""

    def __init__(self, tool, tls_dir, directory, faults=(), api_fault=None, timeout_s=10, api_fault_times=None):
        self.tool = tool
        self.files = os.path.join(directory, "files")
        os.makedirs(self.files, exist_ok=True)
        self.release = os.path.join(directory, "release.json")
        self.requests_file = os.path.join(directory, "requests.jsonl")
        ready = os.path.join(directory, "ready.json")
        with open(self.release, "w") as f:
            f.write("{}")
        args = [tool, "serve", "--release", self.release, "--files", self.files, "--ready", ready,
                "--requests", self.requests_file, "--https-port", "0",
                "--cert", os.path.join(tls_dir, "server.pem"), "--key", os.path.join(tls_dir, "server.key")]
        for fault in faults:
            args += ["--fault", fault]
        if api_fault:
            args += ["--api-fault", api_fault]
        if api_fault_times is not None:
            args += ["--api-fault-times", str(api_fault_times)]
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + timeout_s
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.log.seek(0)
                output = self.log.read().decode("utf-8", "replace")
                self.stop()
                raise RuntimeError("korvex-release serve did not start: %s" % output)
            time.sleep(0.05)
        with open(ready) as f:
            self.ports = json.load(f)
        self.origin = "https://localhost:%d" % self.ports["https"]
        self.api = self.origin + "/api"

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.log.close()

    def publish(self, latest, components, sign_key=None, serial=None, expires_at=None, deltas=()):
        """Packs the components not packed yet and makes them the served release, its statement signed with the
        private key sign_key (a PEM file) when given: for windows-amd64, under serial (by default one more than
        the last signed release of this stand-in), never expiring unless expires_at (YYYY-MM-DDTHH:MM:SSZ).
        deltas holds (old, new) pairs of components: each adds to new the delta package from old's version."""
        args = [self.tool, "make", "--latest", latest, "--out", self.release]
        if sign_key:
            self.serial = serial if serial is not None else getattr(self, "serial", 0) + 1
            args += ["--sign-key", sign_key, "--platform", "windows-amd64", "--serial", str(self.serial)]
            args += ["--expires-at", expires_at] if expires_at else ["--never-expires"]
        for c in components:
            path = os.path.join(self.files, c.archive)
            if not os.path.exists(path):
                pack(self.tool, path, c.files)
            args += ["--component", "%s:%s:%s:%s%s" % (c.kind, c.id, c.version, path, ":optional" if c.optional else "")]
        for old, new in deltas:
            for c in (old, new):
                if not os.path.exists(os.path.join(self.files, c.archive)):
                    pack(self.tool, os.path.join(self.files, c.archive), c.files)
            path = os.path.join(self.files, delta_name(old, new))
            subprocess.run([self.tool, "delta", "--from", os.path.join(self.files, old.archive), "--from-version",
                            old.version, "--to", os.path.join(self.files, new.archive), "--out", path],
                           check=True, stdout=subprocess.DEVNULL)
            args += ["--delta", "%s:%s:%s:%s" % (new.kind, new.id, old.version, path)]
        subprocess.run(args, check=True)

    def release_data(self):
        with open(self.release) as f:
            return json.load(f)

    def replace_release_data(self, data):
        """Serves data from now on (written aside and renamed: serve reads the file for every request)."""
        with open(self.release + ".tmp", "w") as f:
            json.dump(data, f, indent=2)
        os.replace(self.release + ".tmp", self.release)

    def requests(self):
        try:
            with open(self.requests_file, encoding="utf-8") as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def fetched(self):
        """The archive names requested so far, in order."""
        return [r["path"][len("/files/"):] for r in self.requests() if r["path"].startswith("/files/")]

    def api_calls(self):
        return [r for r in self.requests() if r["path"] == "/api/app"]
