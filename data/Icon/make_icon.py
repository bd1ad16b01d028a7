#!/usr/bin/env python3
"""Writes "Dovenmere.ico": the programs' icon, a pale sun over the pond's blue,
drawn at every size Windows asks for at 100 to 200 % display scaling (16, 20,
24, 32, 48 and 256 pixels), so that no size is stretched from another. Each
image is a 32-bit bitmap with its alpha channel and an AND mask; the disc's
edge is smoothed by sampling each pixel 4 x 4 times.

Usage: make_icon.py OUTPUT.ico
"""
import struct
import sys

SIZES = (16, 20, 24, 32, 48, 256)
# Colours as (red, green, blue).
BACKGROUND = (46, 107, 138)
SUN = (232, 211, 106)
# The disc's centre and radius as parts of the image's side.
CENTRE = 16.5 / 32.0
RADIUS = 10.6 / 32.0
SAMPLES = 4


def coverage(x, y, size):
    """The part of pixel (x, y) that the disc covers."""
    cx = cy = CENTRE * size
    r2 = (RADIUS * size) ** 2
    inside = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES - cx
            py = y + (sy + 0.5) / SAMPLES - cy
            if px * px + py * py <= r2:
                inside += 1
    return inside / float(SAMPLES * SAMPLES)


def image(size):
    """One icon image: BITMAPINFOHEADER (twice the height), BGRA rows bottom-up, the AND mask."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            c = coverage(x, y, size)
            red, green, blue = (round(b + (s - b) * c) for b, s in zip(BACKGROUND, SUN))
            row += bytes((blue, green, red, 255))
        rows.append(bytes(row))
    pixels = b"".join(reversed(rows))
    # Every pixel is opaque: an all-zero mask, each row padded to four bytes.
    mask_row = ((size + 31) // 32) * 4
    mask = bytes(mask_row * size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels) + len(mask), 0, 0, 0, 0)
    return header + pixels + mask


def icon():
    images = [image(size) for size in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(icon())
