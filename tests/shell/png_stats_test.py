#!/usr/bin/env python3
"""The PNG reader of the window tests against images written here with each of the format's five
row filters (none, Sub, Up, Average, Paeth): the pixels and the colour count come back as written.

    png_stats_test.py
"""
import os
import random
import struct
import sys
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import png_stats  # noqa: E402


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered(kind, row, prev, channels):
    """`row` as the encoder writes it with filter `kind`, given the row above `prev`."""
    out = bytearray()
    for i, x in enumerate(row):
        a = row[i - channels] if i >= channels else 0
        b = prev[i]
        c = prev[i - channels] if i >= channels else 0
        pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out.append((x - pred) & 0xFF)
    return bytes(out)


def png(width, rows, channels, kinds):
    raw, prev = bytearray(), bytes(width * channels)
    for y, row in enumerate(rows):
        kind = kinds[y % len(kinds)]
        raw += bytes([kind]) + filtered(kind, row, prev, channels)
        prev = row

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    header = struct.pack(">IIBBBBB", width, len(rows), 8, 2 if channels == 3 else 6, 0, 0, 0)
    data = zlib.compress(bytes(raw))
    # The image data split over two chunks, as encoders may write it.
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data[:len(data) // 2]) +
            chunk(b"IDAT", data[len(data) // 2:]) + chunk(b"IEND", b""))


def picture(width, height, channels, rng):
    """Rows like a screenshot's: flat stretches of a few colours, edges, and noise."""
    palette = [bytes(rng.randrange(256) for _ in range(channels)) for _ in range(6)]
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            if (x // 37 + y // 11) % 5 == 0:
                row += bytes(rng.randrange(256) for _ in range(channels))
            else:
                row += palette[(x // 53 + y // 17) % len(palette)]
        rows.append(bytes(row))
    return rows


def main():
    rng = random.Random(21)
    failures = []
    for channels in (3, 4):
        rows = picture(211, 64, channels, rng)
        for kinds in ((0,), (1,), (2,), (3,), (4,), (4, 2, 1, 3, 0)):
            data = png(211, rows, channels, kinds)
            width, height, got_channels, got = png_stats.decode(data)
            if (width, height, got_channels) != (211, 64, channels) or got != rows:
                bad = next((y for y, (r, g) in enumerate(zip(rows, got)) if r != g), None)
                failures.append(f"{channels} channels, filters {kinds}: row {bad} differs")
                continue
            want = len({rows[y][x * channels:x * channels + 3] for y in range(0, 64, 4) for x in range(0, 211, 4)})
            count = png_stats.distinct_colours(data)[2]
            if count != want:
                failures.append(f"{channels} channels, filters {kinds}: {count} colours, not {want}")
    for failure in failures:
        print(failure)
    print("FAILED" if failures else "passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
