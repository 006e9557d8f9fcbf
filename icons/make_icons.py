#!/usr/bin/env python3
"""Draws the program's icon set: 32x32.png and 128x128.png (RGBA) and icon.ico (PNG entries).

A dark rounded square carrying a cyan-to-green ring with a tail (a stylised Q) and a small
green spark. Pure Python, no imaging library: run it from this folder to regenerate the files.
"""
import math
import struct
import zlib

BG = (14, 14, 20)
CYAN = (0, 212, 255)
GREEN = (0, 255, 136)
SAMPLES = 4


def coverage(x, y, size):
    """Colour and alpha of one sample point in unit coordinates (0..1)."""
    u, v = x / size, y / size
    # Rounded square background.
    r = 0.2
    dx = max(abs(u - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0.0)
    if dx * dx + dy * dy > r * r:
        return None
    colour = BG
    # Ring of the Q.
    cx, cy = 0.47, 0.47
    d = math.hypot(u - cx, v - cy)
    t = min(max((u + v) / 2.0, 0.0), 1.0)
    ring = tuple(round(a + (b - a) * t) for a, b in zip(CYAN, GREEN))
    if 0.21 <= d <= 0.31:
        colour = ring
    # Tail: a thick segment from the ring towards the lower right corner.
    ax, ay, bx, by = 0.60, 0.60, 0.80, 0.80
    px, py = u - ax, v - ay
    lx, ly = bx - ax, by - ay
    k = max(0.0, min(1.0, (px * lx + py * ly) / (lx * lx + ly * ly)))
    if math.hypot(px - k * lx, py - k * ly) <= 0.055:
        colour = ring
    # Spark in the upper right.
    if math.hypot(u - 0.78, v - 0.22) <= 0.06:
        colour = GREEN
    return colour


def render(size):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0.0, 0.0, 0.0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = coverage(x + (sx + 0.5) / SAMPLES, y + (sy + 0.5) / SAMPLES, size)
                    if c is not None:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row += bytes(round(a / hits) for a in acc) + bytes([round(255 * hits / SAMPLES ** 2)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\x00" + row for row in render(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def main():
    small, large = png(32), png(128)
    icon_sizes = [(16, png(16)), (32, small), (48, png(48)), (128, large)]
    with open("32x32.png", "wb") as f:
        f.write(small)
    with open("128x128.png", "wb") as f:
        f.write(large)
    with open("icon.ico", "wb") as f:
        f.write(ico(icon_sizes))


if __name__ == "__main__":
    main()
