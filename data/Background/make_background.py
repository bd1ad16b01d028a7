#!/usr/bin/env python3
"""Writes "Background.bmp": the desktop picture of the animated wallpaper's
overlay mode, a 16 x 16 bitmap of the overlay key colour (red 16, green 0,
blue 16). Stretched over the desktop it makes the key colour show behind the
icons, where the overlay appears.

Usage: make_background.py OUTPUT.bmp
"""
import struct
import sys

WIDTH = HEIGHT = 16
KEY_BGR = bytes((16, 0, 16))


def bitmap():
    row = KEY_BGR * WIDTH  # 48 bytes: already a multiple of four
    pixels = row * HEIGHT
    header_size = 14 + 40
    file_header = struct.pack("<2sIHHI", b"BM", header_size + len(pixels), 0, 0, header_size)
    info_header = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    return file_header + info_header + pixels


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(bitmap())
