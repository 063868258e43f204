#!/usr/bin/env python3
"""Draws the tmcdflags icon and writes it as a Windows .ico file.

    python3 res/make_icon.py [res/tmcdflags.ico]
    python3 res/make_icon.py --check [res/tmcdflags.ico]

--check writes nothing and fails when the file is not what the script
draws, say after the drawing changed and the icon was not made again.

The picture: a clock face, for timecode, with a pennant, for its flags, on
a rounded tile. Every shape is a signed distance function in a unit square,
so each size is drawn sharp rather than scaled down, edges are
antialiased from the distance alone, and the same script always gives the
same bytes (standard library only).
"""

import math
import os
import struct
import sys
import zlib

SIZES = (16, 32, 64, 256)
# Windows before Vista reads only bitmap images; PNG keeps the big one small.
PNG_FROM = 256

TILE = (0x1F, 0x3A, 0x5F)
FACE = (0xF4, 0xF1, 0xE8)
INK = (0x1B, 0x1F, 0x24)
PENNANT = (0xF2, 0x8C, 0x28)


def rounded_box(x, y, cx, cy, half, radius):
    qx = abs(x - cx) - half + radius
    qy = abs(y - cy) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def circle(x, y, cx, cy, radius):
    return math.hypot(x - cx, y - cy) - radius


def stroke(x, y, ax, ay, bx, by, half_width):
    """A straight line with round ends."""
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - ax - t * dx, y - ay - t * dy) - half_width


def triangle(x, y, points):
    """Exact inside, and distance to the nearest edge line outside: enough
    for the one pixel of antialiasing that the edges need."""
    d = -math.inf
    for i, (ax, ay) in enumerate(points):
        bx, by = points[(i + 1) % 3]
        nx, ny = by - ay, ax - bx
        length = math.hypot(nx, ny)
        d = max(d, ((x - ax) * nx + (y - ay) * ny) / length)
    return d


def layers(size):
    """(distance function, colour) from the back to the front. Lines are
    never thinner than a pixel, or they fade away at 16 pixels."""
    line = max(0.035, 0.6 / size)
    # Upright lines sit on pixel centres at 16 pixels (6.5 and 12.5).
    hub, pole = 6.5 / 16, 12.5 / 16
    pennant = [(pole, 0.30), (0.97, 0.45), (pole, 0.60)]
    return [
        (lambda x, y: rounded_box(x, y, 0.5, 0.5, 0.48, 0.16), TILE),
        (lambda x, y: circle(x, y, hub, hub, 0.31), FACE),
        (lambda x, y: stroke(x, y, hub, hub, hub, 0.17, line), INK),
        (lambda x, y: stroke(x, y, hub, hub, 0.59, hub, line), INK),
        (lambda x, y: stroke(x, y, pole, 0.30, pole, 0.90, line), FACE),
        (lambda x, y: triangle(x, y, pennant), PENNANT),
    ]


def draw(size):
    """Straight (not premultiplied) RGBA rows, top row first."""
    shapes = layers(size)
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            x, y = (px + 0.5) / size, (py + 0.5) / size
            r = g = b = a = 0.0
            for distance, colour in shapes:
                cover = min(max(0.5 - distance(x, y) * size, 0.0), 1.0)
                if cover == 0.0:
                    continue
                keep = a * (1.0 - cover)
                a = cover + keep
                r = (colour[0] * cover + r * keep) / a
                g = (colour[1] * cover + g * keep) / a
                b = (colour[2] * cover + b * keep) / a
            row += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def dib(size, rows):
    """BITMAPINFOHEADER, BGRA rows bottom-up, then the 1-bit AND mask,
    which the alpha channel makes redundant but old readers expect."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):
        for i in range(0, len(row), 4):
            r, g, b, a = row[i:i + 4]
            pixels += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_row * size)


def ico(images):
    """images: (size, bytes) in the order of the directory."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for size, data in images:
        side = size % 256  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    args = sys.argv[1:]
    check = args[:1] == ["--check"]
    if check:
        args = args[1:]
    here = os.path.dirname(os.path.abspath(__file__))
    target = args[0] if args else os.path.join(here, "tmcdflags.ico")
    images = []
    for size in SIZES:
        rows = draw(size)
        images.append((size, png(size, rows) if size >= PNG_FROM else dib(size, rows)))
    if check:
        with open(target, "rb") as f:
            if f.read() != ico(images):
                sys.exit(f"{target} is not what {sys.argv[0]} draws: run it again")
        return
    with open(target, "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
