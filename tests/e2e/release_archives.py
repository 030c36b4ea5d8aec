#!/usr/bin/env python3
"""Archives and delta packages from the release tool, as the updater unpacks and applies them.

    release_archives.py --release-tool PATH --bin-dir DIR --windows 0|1 --runner PATH|none --exe-suffix SUFFIX
                        [TestClass ...]

korvex-release (a program of the build host) packs generated trees and makes delta packages between
them; delta_apply (tests/support/delta_apply.cpp, from DIR, under Wine for the Windows build) unpacks
archives with the updater's unzipSafe and applies packages with its ApplyDelta. A round trip passes
when the tree a delta makes from the unpacked old archive equals the unpacked new archive.
"""
import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import e2e


def tool(*args):
    """korvex-release with args: (status, stdout, stderr)."""
    p = subprocess.run([e2e.OPTIONS.release_tool] + list(args), capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout, p.stderr


def applier(*args):
    """delta_apply with args, paths as the program sees them: (status, stderr)."""
    p = subprocess.run(e2e.command(e2e.built("delta_apply"), [e2e.seen(a) if a.startswith("/") else a for a in args]),
                       capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
    return p.returncode, p.stderr.decode("utf-8", "replace")


def printed(stdout):
    """The "Key value" lines a command printed."""
    return dict(line.split(" ", 1) for line in stdout.splitlines() if " " in line)


def write_tree(root, files, dirs=(), order=1):
    """files: path -> (bytes, executable); dirs: empty directories. order=-1 creates them the other way round."""
    for path in sorted(files, reverse=order < 0):
        data, executable = files[path]
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, (0o777 if executable else 0o666) & ~current_umask())
    for d in dirs:
        os.makedirs(os.path.join(root, d), exist_ok=True)


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def read_tree(root):
    """Every file and directory under root: path -> bytes, "/" for a directory; and path -> executable."""
    tree, modes = {}, {}
    for here, dirs, files in os.walk(root):
        for d in dirs:
            tree[os.path.relpath(os.path.join(here, d), root).replace(os.sep, "/")] = "/"
        for name in files:
            full = os.path.join(here, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, "rb") as f:
                tree[rel] = f.read()
            modes[rel] = os.stat(full).st_mode & 0o777
    return tree, modes


class Work(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="korvex-archives-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def pack(self, tree_dir, name, expect_ok=True):
        out = self.path(name)
        status, stdout, stderr = tool("pack", "--dir", tree_dir, "--out", out)
        if expect_ok:
            self.assertEqual(status, 0, stderr)
            with open(out, "rb") as f:
                data = f.read()
            self.assertEqual(printed(stdout), {"Sha256": hashlib.sha256(data).hexdigest(), "Size": str(len(data))})
        return out, status, stderr

    def unpack(self, archive, dest):
        status, stderr = applier("unzip", archive, dest)
        self.assertEqual(status, 0, stderr)
        return read_tree(dest)


class PackTests(Work):
    FILES = {
        "bin/app.exe": (bytes(range(256)) * 64, True),
        "readme.txt": (b"read me\n", False),
        "data/empty.txt": (b"", False),
        "donn\u00e9es/\u00e9t\u00e9.txt": ("\u00e9t\u00e9\n".encode(), False),
        "a-b/c.txt": (b"c", False),
        "a/b.txt": (b"b", False),
    }
    DIRS = ("empty", "nested/empty/deeper")

    def test_the_same_tree_gives_the_same_bytes_whatever_times_owners_order_and_umask(self):
        archives = []
        for run, (order, umask) in enumerate([(1, 0o022), (-1, 0o077)]):
            root = self.path("tree%d" % run)
            old = os.umask(umask)
            try:
                write_tree(root, self.FILES, self.DIRS, order)
            finally:
                os.umask(old)
            rnd = random.Random(run)
            for here, dirs, files in os.walk(root):
                for name in dirs + files:
                    full = os.path.join(here, name)
                    stamp = rnd.randrange(10 ** 9, 2 * 10 ** 9)
                    os.utime(full, (stamp, stamp))
                    if os.geteuid() == 0 and run == 1:
                        os.chown(full, 1234, 5678)
            archives.append(self.pack(root, "tree%d.zip" % run)[0])
        with open(archives[0], "rb") as a, open(archives[1], "rb") as b:
            self.assertTrue(a.read() == b.read(), "the two archives differ")

    def test_the_archive_unpacks_to_the_tree(self):
        root = self.path("tree")
        write_tree(root, self.FILES, self.DIRS)
        archive, _, _ = self.pack(root, "tree.zip")
        tree, modes = self.unpack(archive, self.path("out"))
        want, want_modes = read_tree(root)
        self.assertEqual(tree, want)
        if not e2e.WINDOWS:
            self.assertEqual(modes, {p: 0o755 if self.FILES[p][1] else 0o644 for p in self.FILES})
        with zipfile.ZipFile(archive) as z:
            infos = z.infolist()
        self.assertEqual([i.filename for i in infos], sorted(i.filename for i in infos))
        self.assertEqual({i.date_time for i in infos}, {(1980, 1, 1, 0, 0, 0)})

    def test_trees_that_would_unpack_differently_on_windows_are_refused(self):
        cases = [
            ("a symbolic link", lambda root: os.symlink("readme.txt", os.path.join(root, "link")), "symbolic link"),
            ("a backslash in a name", lambda root: open(os.path.join(root, "a\\b.txt"), "w").close(), "backslash"),
            ("names that differ in case", lambda root: open(os.path.join(root, "README.TXT"), "w").close(),
             'entries "README.TXT" and "readme.txt" name the same file on Windows'),
            ("names that differ in case, apart", lambda root: open(os.path.join(root, "Readme.txt"), "w").close(),
             "name the same file on Windows"),
            # The updater refuses to unpack these (EntryNamesProblem, which pack links).
            ("a name Windows opens as another", lambda root: open(os.path.join(root, "readme.txt."), "w").close(),
             'entry "readme.txt." names a file Windows would open as "readme.txt"'),
            ("a device name", lambda root: open(os.path.join(root, "Aux.log"), "w").close(),
             'entry "Aux.log" names the Windows device "AUX"'),
        ]
        for what, make, want in cases:
            with self.subTest(what):
                root = self.path(what.replace(" ", "-"))
                write_tree(root, {"readme.txt": (b"r", False), "apart.txt": (b"a", False), "S.txt": (b"s", False)})
                make(root)
                out, status, stderr = self.pack(root, "refused.zip", expect_ok=False)
                self.assertEqual(status, 1)
                self.assertIn(want, stderr)
                self.assertFalse(os.path.exists(out) or os.path.exists(out + ".tmp"))


def executable_like(rnd, size):
    """Bytes shaped like a program: runs of code-like noise, tables of small numbers, zero padding."""
    out = bytearray()
    while len(out) < size:
        kind = rnd.randrange(3)
        n = rnd.randrange(256, 8192)
        if kind == 0:
            out += rnd.randbytes(n)
        elif kind == 1:
            out += b"".join((rnd.randrange(0x400000, 0x480000)).to_bytes(4, "little") for _ in range(n // 4))
        else:
            out += bytes(n)
    return bytes(out[:size])


def scattered_changes(rnd, data, share):
    """data with share of its bytes changed at random places, a few bytes inserted and some removed."""
    b = bytearray(data)
    for _ in range(int(len(b) * share)):
        i = rnd.randrange(len(b))
        b[i] = (b[i] + rnd.randrange(1, 256)) % 256
    at = len(b) // 3
    b[at:at] = rnd.randbytes(1000)
    del b[2 * len(b) // 3:2 * len(b) // 3 + 500]
    return bytes(b)


class DeltaTests(Work):
    def release_pair(self):
        """Old and new trees: files kept, changed, added, removed, renamed with and without changes, empty files
        and directories, a file that becomes a directory, and a large program with scattered changes."""
        rnd = random.Random(26)
        program = executable_like(rnd, 8 << 20)
        library = executable_like(rnd, 300 << 10)
        old = {
            "bin/app.exe": (program, True),
            "bin/lib.dll": (library, True),
            "readme.txt": (b"version 1.0.0\n", False),
            "same.txt": (b"never changes\n" * 100, False),
            "old/place.dat": (rnd.randbytes(5000), False),
            "plugins/old-name.dll": (library[:200000], True),
            "removed.txt": (b"gone in 1.1.0", False),
            "empty-kept.txt": (b"", False),
            "thing": (b"a file that becomes a directory", False),
            "donn\u00e9es/\u00e9t\u00e9.bin": (rnd.randbytes(3000), False),
        }
        new = dict(old)
        del new["removed.txt"], new["old/place.dat"], new["plugins/old-name.dll"], new["thing"]
        new.update({
            "bin/app.exe": (scattered_changes(rnd, program, 0.01), True),
            "readme.txt": (b"version 1.1.0\n", False),
            "new/place.dat": old["old/place.dat"],  # moved: the same bytes elsewhere
            "plugins/renamed/old-name.dll": (scattered_changes(rnd, library[:200000], 0.001), True),
            "added.bin": (rnd.randbytes(20000), False),
            "empty-added.txt": (b"", False),
            "thing/inside.txt": (b"now a directory", False),
        })
        return (old, ("empty-old",)), (new, ("empty-new", "deep/empty"))

    def make(self, old, new, tag=""):
        """Packs both trees, makes the delta; (old.zip, new.zip, delta, what delta printed)."""
        archives = []
        for name, (files, dirs) in (("old", old), ("new", new)):
            root = self.path(name + tag)
            write_tree(root, files, dirs)
            archives.append(self.pack(root, name + tag + ".zip")[0])
        package = self.path("delta%s.zip" % tag)
        status, stdout, stderr = tool("delta", "--from", archives[0], "--from-version", "1.0.0", "--to", archives[1],
                                      "--out", package)
        self.assertEqual(status, 0, stderr)
        return archives[0], archives[1], package, printed(stdout)

    def round_trip(self, old_zip, new_zip, package, tag=""):
        self.unpack(old_zip, self.path("base" + tag))
        want = self.unpack(new_zip, self.path("want" + tag))
        with open(new_zip, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        status, stderr = applier("apply", package, self.path("base" + tag), self.path("staging" + tag), "1.0.0", sha)
        self.assertEqual(status, 0, stderr)
        got = read_tree(self.path("staging" + tag))
        self.assertEqual(sorted(got[0]), sorted(want[0]))
        for p in want[0]:
            self.assertTrue(got[0][p] == want[0][p], "%s differs" % p)
        if not e2e.WINDOWS:
            self.assertEqual(got[1], want[1], "modes")

    def test_old_plus_delta_is_new(self):
        old, new = self.release_pair()
        old_zip, new_zip, package, out = self.make(old, new)
        self.round_trip(old_zip, new_zip, package)

        with open(package, "rb") as f:
            data = f.read()
        self.assertEqual(out["Sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(out["Size"], str(len(data)))
        self.assertAlmostEqual(float(out["Ratio"]), len(data) / os.path.getsize(new_zip), places=3)
        # How each file is made, as the listing says.
        with zipfile.ZipFile(package) as z:
            listing = json.loads(z.read("delta.json"))
        ops = {f["Path"]: (f["Op"], f.get("Base")) for f in listing["Files"]}
        self.assertEqual(ops["bin/app.exe"], ("patched", "bin/app.exe"))
        self.assertEqual(ops["plugins/renamed/old-name.dll"], ("patched", "plugins/old-name.dll"))
        self.assertEqual(ops["same.txt"], ("unchanged", "same.txt"))
        self.assertEqual(ops["new/place.dat"], ("unchanged", "old/place.dat"))
        self.assertEqual(ops["added.bin"], ("new", None))
        self.assertEqual(sorted(listing["Dirs"]), ["deep/empty", "empty-new"])
        self.assertEqual(listing["From"], "1.0.0")
        self.assertLess(len(data), os.path.getsize(new_zip) * 0.15)

    def test_the_same_archives_give_the_same_package(self):
        files = ({"a.exe": (executable_like(random.Random(1), 100000), True)}, ())
        changed = ({"a.exe": (scattered_changes(random.Random(2), files[0]["a.exe"][0], 0.01), True)}, ())
        first = self.make(files, changed, "1")
        second = self.make(files, changed, "2")
        with open(first[2], "rb") as a, open(second[2], "rb") as b:
            self.assertTrue(a.read() == b.read(), "two packages of the same archives differ")
        self.assertEqual(first[3]["Sha256"], second[3]["Sha256"])

    def test_identical_archives_make_a_delta_of_unchanged_files(self):
        rnd = random.Random(3)
        files = ({"a.exe": (rnd.randbytes(5000), True), "b/c.txt": (rnd.randbytes(3000), False)}, ("e",))
        old_zip, new_zip, package, out = self.make(files, files)
        self.assertEqual(out["Files"], "2 unchanged, 0 patched, 0 new")
        self.round_trip(old_zip, new_zip, package)

    def test_a_package_not_smaller_than_the_archive_is_refused(self):
        """delta writes no package that saves nothing, and make lists none (here the archive itself)."""
        for name, data in (("old", b"version 1"), ("new", b"version 2")):
            write_tree(self.path(name), {"a.txt": (data, False)})
        old_zip, new_zip = self.pack(self.path("old"), "old.zip")[0], self.pack(self.path("new"), "new.zip")[0]
        status, _, stderr = tool("delta", "--from", old_zip, "--from-version", "1.0.0", "--to", new_zip, "--out",
                                 self.path("d.zip"))
        self.assertEqual(status, 1, stderr)
        self.assertIn("is not smaller than the archive", stderr)
        self.assertFalse(os.path.exists(self.path("d.zip")))
        status, _, stderr = tool("make", "--latest", "1.1.0", "--out", self.path("r.json"), "--component",
                                 "app:korvex:1.1.0:" + new_zip, "--delta", "app:korvex:1.0.0:" + new_zip)
        self.assertEqual(status, 1, stderr)
        self.assertIn("is not smaller than the archive", stderr)

    def test_the_memory_a_diff_needs_is_said_first_and_bounded(self):
        old, new = self.release_pair()
        _, _, _, out = self.make(old, new)
        # The 8 MiB program: its base, suffix array and the new file with its streams.
        self.assertRegex(out["Memory"], r"^[0-9]+ MiB for the largest base, bin/app.exe \([0-9]+ bytes\); the limit is 8192 MiB")
        self.assertGreaterEqual(int(out["Memory"].split()[0]), 50)
        status, stdout, stderr = tool("delta", "--from", self.path("old.zip"), "--from-version", "1.0.0", "--to",
                                      self.path("new.zip"), "--out", self.path("small.zip"), "--memory-limit", "20")
        self.assertEqual(status, 1, stderr)
        self.assertIn("the limit is 20 MiB", stdout)
        self.assertIn("more than the limit of 20 MiB", stderr)
        self.assertFalse(os.path.exists(self.path("small.zip")))

    def test_a_modified_base_is_refused(self):
        old, new = self.release_pair()
        old_zip, new_zip, package, _ = self.make(old, new)
        self.unpack(old_zip, self.path("base"))
        with open(self.path("base", "bin", "app.exe"), "r+b") as f:
            f.seek(1000)
            f.write(b"\x00patched by hand")
        with open(new_zip, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        status, stderr = applier("apply", package, self.path("base"), self.path("staging"), "1.0.0", sha)
        self.assertEqual(status, 1)
        self.assertIn('delta: base file "bin/app.exe" was modified: SHA-256', stderr)

    def test_the_tool_leaves_every_file_beside_its_output_alone(self):
        """Names a user may have beside the package survive, and the tool's own work directory is gone, whether
        the package was written, refused, or the tool was stopped by a signal while it worked."""
        mine = {"delta.zip.work/keep.txt": b"mine", "delta.zip.tmp": b"mine too", "delta.zip.work.txt": b"and mine"}
        for name, data in mine.items():
            os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
            with open(self.path(name), "wb") as f:
                f.write(data)

        def leftovers():
            return [n for n in os.listdir(self.dir) if n.startswith(".korvex-release-")]

        old, new = self.release_pair()
        self.make(old, new)
        bad = self.path("bad.zip")
        with zipfile.ZipFile(bad, "w") as z:
            z.writestr("a/../../b.txt", b"x")
        status, _, _ = tool("delta", "--from", bad, "--from-version", "1.0.0", "--to", bad, "--out",
                            self.path("delta.zip"))
        self.assertEqual(status, 1)
        self.assertEqual(leftovers(), [])
        # Stopped while it diffs the 8 MiB program: the work directory goes with it.
        p = subprocess.Popen([e2e.OPTIONS.release_tool, "delta", "--from", self.path("old.zip"), "--from-version",
                              "1.0.0", "--to", self.path("new.zip"), "--out", self.path("stopped.zip")],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(500):
            if leftovers() or p.poll() is not None:
                break
            time.sleep(0.01)
        p.terminate()
        p.wait(timeout=60)
        self.assertEqual(leftovers(), [])
        for name, data in mine.items():
            with open(self.path(name), "rb") as f:
                self.assertEqual(f.read(), data, name)

    def test_archives_a_delta_cannot_describe_are_refused(self):
        ok = self.path("ok.zip")
        with zipfile.ZipFile(ok, "w") as z:
            z.writestr("a.txt", "a")
        cases = [
            ("a climbing name", [("a/../../b.txt", b"x")], "has a name a delta cannot rely on"),
            ("a drive name", [("c:/b.txt", b"x")], "has a name a delta cannot rely on"),
            ("names that differ in case", [("Read.me", b"1"), ("READ.ME", b"2")],
             'entries "Read.me" and "READ.ME" name the same file on Windows'),
            ("a name Windows opens as another", [("a.txt ", b"x")], 'entry "a.txt " names a file Windows would open as'),
            ("a device name", [("lpt1", b"x")], 'entry "lpt1" names the Windows device "LPT1"'),
            ("a file below a file", [("f", b"1"), ("f/g", b"2")], "lies below the file f"),
        ]
        for what, entries, want in cases:
            with self.subTest(what):
                bad = self.path("bad.zip")
                with zipfile.ZipFile(bad, "w") as z:
                    for name, data in entries:
                        z.writestr(name, data)
                for old, new in ((ok, bad), (bad, ok)):
                    status, _, stderr = tool("delta", "--from", old, "--from-version", "1.0.0", "--to", new, "--out",
                                             self.path("d.zip"))
                    self.assertEqual(status, 1, stderr)
                    self.assertIn(want, stderr)
                    self.assertFalse(os.path.exists(self.path("d.zip")))


if __name__ == "__main__":
    sys.exit(e2e.main(sys.modules[__name__], [("--release-tool", "korvex-release, built for this machine")]))
