#!/usr/bin/python3
"""Draws harborlamp.png, the 256 x 256 product icon: a printer under a lamp on a blue tile.

    make-icon.py OUTPUT.png
Pure Python (4 x 4 supersampling), so it needs nothing beyond the standard library."""
import struct
import sys
import zlib

SIZE = 256
SAMPLES = 4


def rounded(x, y, left, top, right, bottom, radius):
    if not (left <= x <= right and top <= y <= bottom):
        return False
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def colour_at(x, y):
    """The RGBA colour of one sample point; later shapes cover earlier ones."""
    if not rounded(x, y, 8, 8, 248, 248, 52):
        return (0, 0, 0, 0)
    t = (y - 8) / 240
    colour = (int(0x27 + (0x18 - 0x27) * t), int(0x66 + (0x4e - 0x66) * t),
              int(0xdc + (0xaa - 0xdc) * t), 255)
    # The lamp's glow and its light.
    if (x - 128) ** 2 + (y - 62) ** 2 <= 34 ** 2:
        colour = (0x5b, 0x8c, 0xe8, 255)
    if (x - 128) ** 2 + (y - 62) ** 2 <= 20 ** 2:
        colour = (0xf3, 0xc9, 0x79, 255)
    # Paper in the input tray, the printer's body, its output slot and the printed sheet.
    if rounded(x, y, 88, 96, 168, 132, 6):
        colour = (0xe7, 0xed, 0xf5, 255)
    if rounded(x, y, 52, 120, 204, 196, 18):
        colour = (0xff, 0xff, 0xff, 255)
    if rounded(x, y, 76, 160, 180, 172, 4):
        colour = (0x24, 0x32, 0x47, 255)
    if rounded(x, y, 88, 166, 168, 222, 6):
        colour = (0xf6, 0xf7, 0xf9, 255)
    if 100 <= x <= 156 and (184 <= y <= 190 or 198 <= y <= 204):
        colour = (0xae, 0xbf, 0xd6, 255)
    if (x - 182) ** 2 + (y - 140) ** 2 <= 6 ** 2:
        colour = (0x17, 0x66, 0x4b, 255)
    return colour


def pixel(px, py):
    total = [0, 0, 0, 0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            r, g, b, a = colour_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
            total[0] += r * a
            total[1] += g * a
            total[2] += b * a
            total[3] += a
    if total[3] == 0:
        return b"\0\0\0\0"
    alpha = total[3] / (SAMPLES * SAMPLES)
    return bytes([round(total[0] / total[3]), round(total[1] / total[3]),
                  round(total[2] / total[3]), round(alpha)])


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))


rows = b"".join(b"\0" + b"".join(pixel(x, y) for x in range(SIZE)) for y in range(SIZE))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)) +
       chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
with open(sys.argv[1], "wb") as out:
    out.write(png)
