#!/usr/bin/env python3
# Regenerates resources/app.ico (the programs' icon group "APP"): python3 cmake/generators/make_icon.py [output.ico]
"""Draws the Korvex logo at every icon size and writes a multi-image .ico.

The logo is a rounded square with a deep blue to teal gradient and a white "K" whose upper arm ends in an
arrow head pointing up and to the right (the updater's "move forward"). Every size is drawn on its own from
signed distance fields, so edges are anti-aliased and the strokes are snapped to whole pixels at small sizes
instead of being a blurred down-scale of the large image.

Images are 32-bit BGRA with straight alpha. The 256-pixel image is stored PNG-compressed (allowed since
Windows Vista); the others are classic DIBs with an AND mask, which every icon reader understands.
"""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZES = (256, 128, 64, 48, 32, 24, 16)
PNG_MIN_SIZE = 256

# Gradient ends (top-left, bottom-right) and the colour of the mark, 8-bit sRGB.
TOP_LEFT = (0x1B, 0x3C, 0x9E)
BOTTOM_RIGHT = (0x0E, 0xA5, 0x9B)
MARK = (0xFF, 0xFF, 0xFF)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def coverage(distance):
    """Area coverage of a pixel whose centre lies `distance` pixels outside an edge (negative = inside)."""
    return clamp01(0.5 - distance)


def rounded_rect_distance(px, py, x0, y0, x1, y1, radius):
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - radius, (y1 - y0) / 2 - radius
    qx, qy = abs(px - cx) - hx, abs(py - cy) - hy
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(px, py, ax, ay, bx, by):
    """Distance from a point to the segment a-b."""
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else clamp01(((px - ax) * dx + (py - ay) * dy) / length2)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def polygon_distance(px, py, points):
    """Signed distance to a simple polygon (negative inside)."""
    best = min(segment_distance(px, py, *points[i], *points[(i + 1) % len(points)]) for i in range(len(points)))
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return -best if inside else best


class Geometry:
    """The logo laid out for one pixel size; all coordinates in pixels."""

    def __init__(self, size):
        s = float(size)
        # Small icons use the whole square; large ones leave the margin Windows' own icons have.
        margin = 0.0 if size <= 24 else round(s * 0.04)
        self.box = (margin, margin, s - margin, s - margin)
        inner = s - 2 * margin
        self.radius = inner * 0.22

        # Stroke width: a whole number of pixels at small sizes keeps the stem crisp.
        width = inner * 0.13
        if size <= 48:
            width = max(2.0, round(width))
        self.half = width / 2

        left = margin + inner * 0.30
        if size <= 48:
            left = math.floor(left)  # stem edge on a pixel boundary
        self.stem_x = left + self.half
        top = margin + inner * 0.24
        bottom = margin + inner * 0.76
        if size <= 48:
            top, bottom = math.floor(top), math.ceil(bottom)
        self.stem = (self.stem_x, top + self.half, self.stem_x, bottom - self.half)

        joint_y = margin + inner * 0.54
        joint_x = self.stem_x + self.half * 0.6
        # Upper arm runs up-right into an arrow head; lower arm kicks down-right.
        tip = (margin + inner * 0.74, margin + inner * 0.22)
        dx, dy = tip[0] - joint_x, tip[1] - joint_y
        length = math.hypot(dx, dy)
        ux, uy = dx / length, dy / length  # along the arm
        nx, ny = -uy, ux  # across the arm
        if size <= 24:
            # Too few pixels for an arrow head: the small sizes show a plain K.
            self.upper = (joint_x, joint_y, margin + inner * 0.72, top + self.half)
            self.head = None
        else:
            head_len = inner * 0.20
            head_half = inner * 0.14
            base = (tip[0] - ux * head_len, tip[1] - uy * head_len)
            self.upper = (joint_x, joint_y, base[0] + ux * 0.5, base[1] + uy * 0.5)
            self.head = [
                tip,
                (base[0] + nx * head_half, base[1] + ny * head_half),
                (base[0] - nx * head_half, base[1] - ny * head_half),
            ]
        split_x = joint_x + (tip[0] - joint_x) * 0.28
        split_y = joint_y + (tip[1] - joint_y) * 0.28
        self.lower = (split_x, split_y, margin + inner * 0.72, bottom - self.half)

    def mark_distance(self, px, py):
        d = segment_distance(px, py, *self.stem) - self.half
        d = min(d, segment_distance(px, py, *self.upper) - self.half)
        d = min(d, segment_distance(px, py, *self.lower) - self.half)
        if self.head:
            d = min(d, polygon_distance(px, py, self.head))
        return d


def render(size):
    """Returns the image as rows (top first) of (r, g, b, a) tuples, straight alpha."""
    g = Geometry(size)
    x0, y0, x1, y1 = g.box
    span = (x1 - x0) + (y1 - y0)
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            shape = coverage(rounded_rect_distance(px, py, x0, y0, x1, y1, g.radius))
            if shape <= 0.0:
                row.append((0, 0, 0, 0))
                continue
            t = clamp01(((px - x0) + (py - y0)) / span)
            base = [TOP_LEFT[i] + (BOTTOM_RIGHT[i] - TOP_LEFT[i]) * t for i in range(3)]
            # A soft light from the top gives the tile some depth without a visible band.
            light = 0.10 * clamp01(1.0 - (py - y0) / ((y1 - y0) * 0.55))
            base = [c + (255 - c) * light for c in base]
            mark = coverage(g.mark_distance(px, py))
            colour = [base[i] + (MARK[i] - base[i]) * mark for i in range(3)]
            row.append(tuple(int(round(c)) for c in colour) + (int(round(255 * shape)),))
        rows.append(row)
    return rows


def png_bytes(rows):
    size = len(rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def dib_bytes(rows):
    size = len(rows)
    mask_stride = ((size + 31) // 32) * 4
    # The height counts the colour image and the AND mask together.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, size * size * 4 + size * mask_stride, 0, 0, 0, 0)
    colour = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # DIBs are stored bottom-up
        bits = bytearray(mask_stride)
        for x, (r, g, b, a) in enumerate(row):
            colour += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(colour) + bytes(mask)


def ico_bytes(images):
    """images: list of (size, encoded image bytes)."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, blob in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset + len(data))
        data += blob
    return out + data


def main(argv):
    target = Path(argv[1]) if len(argv) > 1 else Path(__file__).resolve().parent.parent / "resources" / "app.ico"
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png_bytes(rows) if size >= PNG_MIN_SIZE else dib_bytes(rows)))
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(ico_bytes(images))
    print(f"wrote {target} ({', '.join(str(s) for s in SIZES)} px)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
