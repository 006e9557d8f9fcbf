"""Reads an 8-bit RGB/RGBA PNG (no imaging library) and reports how many distinct colours it has."""
import itertools
import operator
import re
import struct
import zlib

_BYTE = (255).__and__


def _paeth_bytes(line, prev, channels, lo, hi):
    for i in range(lo, hi):
        a = line[i - channels]
        b = prev[i]
        c = prev[i - channels]
        pa = b - c if b >= c else c - b
        pb = a - c if a >= c else c - a
        pc = a + b - c - c
        if pc < 0:
            pc = -pc
        line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF


# Long stretches where the row above is flat (each byte as the one a pixel to its left, so the
# predictor is the byte to the left) and nothing is added: the decoded bytes repeat the pixel
# before them. Most of a screenshot of pages is such stretches.
_FLAT = re.compile(rb"\x00{16,}")


def _paeth(line, prev, channels):
    # The first pixel has no left neighbours: its predictor is the byte above.
    for i in range(channels):
        line[i] = (line[i] + prev[i]) & 0xFF
    n = len(line) - channels
    flat = ((int.from_bytes(prev[channels:], "big") ^ int.from_bytes(prev[:-channels], "big")) |
            int.from_bytes(line[channels:], "big")).to_bytes(n, "big")
    at = channels
    for m in _FLAT.finditer(flat):
        start, end = m.start() + channels, m.end() + channels
        _paeth_bytes(line, prev, channels, at, start)
        pixel = line[start - channels:start]
        line[start:end] = (pixel * ((end - start) // channels + 1))[:end - start]
        at = end
    _paeth_bytes(line, prev, channels, at, len(line))


def _average(line, prev, channels):
    for i in range(channels):
        line[i] = (line[i] + prev[i] // 2) & 0xFF
    for i in range(channels, len(line)):
        line[i] = (line[i] + (line[i - channels] + prev[i]) // 2) & 0xFF


def decode(data):
    """Returns (width, height, channels, rows of bytes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat = 8, []
    width = height = channels = None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6) or body[12] != 0:
                raise ValueError("only 8-bit non-interlaced RGB or RGBA")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat.append(body)
    raw = zlib.decompress(b"".join(idat))
    stride = width * channels
    if len(raw) < height * (stride + 1):
        raise ValueError("truncated image data")
    rows, prev = [], bytes(stride)
    # Sub and Up are sums along a channel or down a column, done by the interpreter's own loops;
    # Average and Paeth depend on the byte just decoded, so they go byte by byte.
    for y in range(height):
        start = y * (stride + 1)
        f = raw[start]
        line = bytearray(raw[start + 1:start + 1 + stride])
        if f == 1:
            for c in range(channels):
                line[c::channels] = bytes(map(_BYTE, itertools.accumulate(line[c::channels])))
        elif f == 2:
            # Each byte in a 16-bit lane of its own: one addition of two numbers adds every
            # column, and the low byte of each lane is the sum modulo 256.
            wide_line, wide_prev = bytearray(2 * stride), bytearray(2 * stride)
            wide_line[::2], wide_prev[::2] = line, prev
            total = int.from_bytes(wide_line, "little") + int.from_bytes(wide_prev, "little")
            line = bytearray(total.to_bytes(2 * stride + 1, "little")[:2 * stride:2])
        elif f == 3:
            _average(line, prev, channels)
        elif f == 4:
            _paeth(line, prev, channels)
        elif f != 0:
            raise ValueError(f"unknown filter {f}")
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def distinct_colours(data, step=4):
    width, height, channels, rows = decode(data)
    seen = set()
    span = step * channels
    for y in range(0, height, step):
        row = rows[y]
        seen.update(zip(row[0::span], row[1::span], row[2::span]))
    return width, height, len(seen)
