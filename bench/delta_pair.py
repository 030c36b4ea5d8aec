#!/usr/bin/env python3
"""Our delta package beside bsdiff, xdelta3 and zstd on one real release pair.

    bench/delta_pair.py OLD.zip NEW.zip [--bin build/native/bin] [--rounds 3]
    bench/delta_pair.py --make-asset-pair DIR    # DIR/asset-old.zip, DIR/asset-new.zip

The asset pair: a 48 MiB data asset (random, so as not to favour any compressor) with 1 % of its
bytes changed at random places, beside a small file; in the newer one, one file added and one removed.

Prints, for each tool, the package's size (bytes and % of the full archive NEW.zip), the wall and CPU
seconds and the peak memory of making it and of applying it, and the same for unpacking the full
archive with the shell's unzipSafe (delta_bench --unzip). Ours: korvex-release delta, applied with the
shell's ApplyDelta (delta_bench --apply) into a fresh staging directory, files made durable. The
others are measured per changed file, as they are used: a file of NEW.zip with the bytes of a file of
OLD.zip costs nothing, one with a file of the same path in OLD.zip costs that tool's patch, any other
costs its bytes deflated at level 9 (as in our package); times add up over the files, memory is the
largest. Apply times are medians of --rounds runs, alternating ours and unpacking, each after `sync`.
A tool that is not installed is left out; to install them (for the benchmark only):

    apt-get install -y bsdiff xdelta3 zstd

GNU time (/usr/bin/time, Debian's `time`) measures CPU seconds and peak memory. Every applied result is compared with NEW.zip's files. The machine's load average is printed first:
the figures mean little on a busy machine.
"""
import argparse
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
import zlib

TOOLS = {
    # name: (make patch, apply patch) with {old}, {new}, {patch}, {out}
    "bsdiff": (["bsdiff", "{old}", "{new}", "{patch}"], ["bspatch", "{old}", "{out}", "{patch}"]),
    "xdelta3": (["xdelta3", "-9", "-S", "djw", "-e", "-f", "-s", "{old}", "{new}", "{patch}"],
                ["xdelta3", "-d", "-f", "-s", "{old}", "{patch}", "{out}"]),
    "zstd": (["zstd", "-q", "-f", "-19", "--long=31", "--patch-from={old}", "{new}", "-o", "{patch}"],
             ["zstd", "-q", "-f", "-d", "--long=31", "--patch-from={old}", "{patch}", "-o", "{out}"]),
}


class Run:
    """Wall and CPU seconds and the peak resident memory (MiB) of processes, added up (memory: the largest)."""

    def __init__(self):
        self.wall = self.cpu = self.peak = 0.0

    def __call__(self, args, stdout=subprocess.DEVNULL):
        # GNU time measures the program alone: a child forked from Python would count Python's memory.
        with tempfile.NamedTemporaryFile("r") as figures:
            t = time.monotonic()
            p = subprocess.run(["/usr/bin/time", "-q", "-f", "%U %S %M", "-o", figures.name] + args, stdout=stdout,
                               stderr=subprocess.PIPE)
            self.wall += time.monotonic() - t
            if p.returncode != 0:
                raise SystemExit("%s failed (%d): %s" % (" ".join(args), p.returncode, p.stderr.decode(errors="replace")))
            user, system, peak = figures.read().split()[-3:]
        self.cpu += float(user) + float(system)
        self.peak = max(self.peak, int(peak) / 1024)
        return (p.stdout or b"").decode(errors="replace")


def unpack(archive, into):
    """path -> bytes of the files of archive (names as stored, '/'-separated)."""
    files = {}
    with zipfile.ZipFile(archive) as z:
        for info in z.infolist():
            if not info.is_dir():
                files[info.filename.replace("\\", "/").lstrip("/")] = z.read(info)
    for path, data in files.items():
        full = os.path.join(into, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    return files


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return len(c.compress(data) + c.flush())


def others(work, old_files, new_files):
    """name -> (size, make Run, apply Run) for each installed tool, per changed file."""
    by_sha = {hashlib.sha256(d).digest() for d in old_files.values()}
    changed = [p for p, d in new_files.items() if hashlib.sha256(d).digest() not in by_sha]
    results = {}
    for name, (make, apply) in TOOLS.items():
        if shutil.which(make[0]) is None or shutil.which(apply[0]) is None:
            print("%-8s not installed: left out" % name)
            continue
        size, made, applied = 0, Run(), Run()
        for path in changed:
            if path not in old_files:
                size += deflated(new_files[path])
                continue
            sub = {"old": os.path.join(work, "old", path), "new": os.path.join(work, "new", path),
                   "patch": os.path.join(work, "patch.bin"), "out": os.path.join(work, "out.bin")}
            made([a.format(**sub) for a in make])
            size += os.path.getsize(sub["patch"])
            applied([a.format(**sub) for a in apply])
            with open(sub["out"], "rb") as f:
                if f.read() != new_files[path]:
                    raise SystemExit("%s: %s did not rebuild %s" % (name, apply[0], path))
        results[name] = (size, made, applied)
    return results


def make_asset_pair(tool, into):
    import random
    rnd = random.Random(48)
    asset = bytearray(rnd.randbytes(48 << 20))
    trees = {"old": {"data/asset.bin": bytes(asset), "readme.txt": b"1.0.0\n", "data/removed.bin": rnd.randbytes(4096)}}
    for _ in range(len(asset) // 100):
        i = rnd.randrange(len(asset))
        asset[i] = (asset[i] + rnd.randrange(1, 256)) % 256
    trees["new"] = {"data/asset.bin": bytes(asset), "readme.txt": b"1.1.0\n", "data/added.bin": rnd.randbytes(4096)}
    for name, files in trees.items():
        root = os.path.join(into, "asset-" + name)
        for path, data in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "wb") as f:
                f.write(data)
        subprocess.run([tool, "pack", "--dir", root, "--out", os.path.join(into, "asset-%s.zip" % name)], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(root)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--make-asset-pair":
        bin_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "native", "bin")
        return make_asset_pair(os.path.join(bin_dir, "korvex-release"), sys.argv[2])
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "native",
                                                  "bin"))
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    tool, bench = os.path.join(args.bin, "korvex-release"), os.path.join(args.bin, "delta_bench")
    full = os.path.getsize(args.new)
    print("pair: %s -> %s; full archive %d bytes; load average %s" %
          (os.path.basename(args.old), os.path.basename(args.new), full, " ".join("%.2f" % x for x in os.getloadavg())))
    work = tempfile.mkdtemp(prefix="korvex-delta-pair-")
    try:
        old_files = unpack(args.old, os.path.join(work, "old"))
        new_files = unpack(args.new, os.path.join(work, "new"))
        package = os.path.join(work, "package.zip")
        made = Run()
        made([tool, "delta", "--from", args.old, "--from-version", "1.0.0", "--to", args.new, "--out", package])
        sha = hashlib.sha256(open(args.new, "rb").read()).hexdigest()
        base = os.path.join(work, "base")
        Run()([bench, "--unzip", args.old, base], stdout=subprocess.PIPE)
        apply_times, apply_cpu, unpack_times, unpack_cpu = [], [], [], []
        apply_peak = unpack_peak = 0.0
        for r in range(args.rounds):
            for side in (("apply", "unzip") if r % 2 else ("unzip", "apply")):
                out = os.path.join(work, "out")
                shutil.rmtree(out, ignore_errors=True)
                subprocess.run(["sync"], check=True)
                run = Run()
                if side == "apply":
                    run([bench, "--apply", package, base, out, "1.0.0", sha], stdout=subprocess.PIPE)
                    apply_times.append(run.wall), apply_cpu.append(run.cpu)
                    apply_peak = max(apply_peak, run.peak)
                    if r == 0:
                        for path, data in new_files.items():
                            with open(os.path.join(out, path), "rb") as f:
                                if f.read() != data:
                                    raise SystemExit("ours did not rebuild %s" % path)
                else:
                    run([bench, "--unzip", args.new, out], stdout=subprocess.PIPE)
                    unpack_times.append(run.wall), unpack_cpu.append(run.cpu)
                    unpack_peak = max(unpack_peak, run.peak)
        shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
        rows = [("korvex", os.path.getsize(package), made.wall, made.cpu, made.peak, statistics.median(apply_times),
                 statistics.median(apply_cpu), apply_peak)]
        for name, (size, m, a) in others(work, old_files, new_files).items():
            rows.append((name, size, m.wall, m.cpu, m.peak, a.wall, a.cpu, a.peak))
        print("%-8s %12s %8s | %8s %8s %9s | %8s %8s %9s" % ("tool", "bytes", "% full", "make s", "cpu s", "peak MiB",
                                                            "apply s", "cpu s", "peak MiB"))
        for name, size, mw, mc, mp, aw, ac, apk in rows:
            print("%-8s %12d %8.2f | %8.2f %8.2f %9.1f | %8.3f %8.3f %9.1f" %
                  (name, size, 100.0 * size / full, mw, mc, mp, aw, ac, apk))
        print("%-8s %12d %8.2f | %8s %8s %9s | %8.3f %8.3f %9.1f" %
              ("unpack", full, 100.0, "", "", "", statistics.median(unpack_times), statistics.median(unpack_cpu),
               unpack_peak))
        print("ours: %.2f x the size of the best other, applying in %.2f x the time of unpacking (goals <= 1, <= 0.5)" %
              (rows[0][1] / min([r[1] for r in rows[1:]] or [rows[0][1]]),
               statistics.median(apply_times) / statistics.median(unpack_times)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
