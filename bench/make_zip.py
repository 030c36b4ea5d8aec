#!/usr/bin/env python3
"""The zip builder of the benchmarks: large deflated archives of made-up, repeatable content.

  make_zip.py OUT.zip SPEC...

Each SPEC adds entries:
  NAME=SIZE               one file NAME of SIZE bytes
  DIR/=COUNTxSIZE         COUNT files DIR/dNN/fNNNNN.dat, 100 to a directory, each of
                          SIZE/4 to SIZE bytes
SIZE is a number with an optional K or M suffix (KiB, MiB). The content is half random
bytes and half text, so it deflates to a little over half its size, like a program
tree of binaries and resources. The same SPECs always give the same archive.
"""

import random
import sys
import zipfile

CHUNK = 1 << 20


def make_pool(rng, size):
    """size bytes of 4 KiB random runs alternating with 4 KiB of text lines."""
    out = bytearray()
    line = 0
    while len(out) < size:
        out += rng.randbytes(4096)
        text = bytearray()
        while len(text) < 4096:
            text += b"resource %06d offset=0x%08x name=item_%d value=%d\n" % (
                line, rng.getrandbits(32), line % 977, rng.getrandbits(12))
            line += 1
        out += text[:4096]
    return bytes(out[:size])


def parse_size(s):
    mult = {"K": 1 << 10, "M": 1 << 20}.get(s[-1:].upper(), 1)
    return int(s[:-1] if mult > 1 else s) * mult


def write_file(zf, name, size, pool, rng):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = 0o100644 << 16
    with zf.open(info, "w", force_zip64=size >= (1 << 31)) as f:
        left = size
        while left > 0:
            n = min(CHUNK, left)
            start = rng.randrange(len(pool) - n)
            f.write(pool[start:start + n])
            left -= n


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    rng = random.Random(20240101)
    pool = make_pool(rng, 8 * CHUNK)
    with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as zf:
        for spec in sys.argv[2:]:
            name, _, size = spec.partition("=")
            if name.endswith("/"):
                count, _, each = size.partition("x")
                each = parse_size(each)
                for i in range(int(count)):
                    write_file(zf, "%sd%02d/f%05d.dat" % (name, i // 100, i),
                               rng.randint(each // 4, each), pool, rng)
            else:
                write_file(zf, name, parse_size(size), pool, rng)


if __name__ == "__main__":
    main()
