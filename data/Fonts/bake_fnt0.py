#!/usr/bin/env python3
"""Bakes the program's "fnt0" bitmap fonts from DejaVu Sans (Debian's fonts-dejavu-core).

An fnt0 file is a 32-byte header, 32-byte glyph records, 8-byte kerning pairs and
the glyph page as a PNG image (white glyphs, coverage in alpha):

    "fnt0", encoding digit "0" (8-bit characters), 3 unused bytes,
    int32 line height, page width, page height, image bytes, glyph count, pair count
    glyph:  int32 character (byte 0), x offset, y offset, x, y, width, height, x advance
    pair:   uint16 first (UTF-16), uint16 second (UTF-16), int32 amount

Run with Debian's python3 and python3-pil:  python3 data/Fonts/bake_fnt0.py
"""
import io
import os
import struct
import sys

from PIL import Image, ImageDraw, ImageFont

FONT_FILE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
HERE = os.path.dirname(os.path.abspath(__file__))

# (output file, code page, pixel size, page width, page height)
FONTS = [
    ("NewFont.fnt", "cp1252", 30, 512, 512),
    ("RusFont.fnt", "cp1251", 30, 512, 512),
    ("SmallFont.fnt", "cp1252", 12, 256, 256),
]

PADDING = 1  # transparent border kept around every glyph image


def characters(code_page):
    """(byte, unicode character) for every printable character of the code page."""
    result = []
    for byte in list(range(0x20, 0x7F)) + list(range(0x80, 0x100)):
        try:
            char = bytes([byte]).decode(code_page)
        except UnicodeDecodeError:
            continue
        if byte >= 0x80 and not (char.isprintable() or char == "\u00a0"):
            continue
        result.append((byte, char))
    return result


def bake(name, code_page, size, page_width, page_height):
    font = ImageFont.truetype(FONT_FILE, size, layout_engine=ImageFont.Layout.RAQM)
    ascent, descent = font.getmetrics()
    line_height = ascent + descent
    chars = characters(code_page)

    page = Image.new("L", (page_width, page_height), 0)
    draw = ImageDraw.Draw(page)
    glyphs = []
    pen_x, pen_y, row_height = 1, 1, 0
    for byte, char in chars:
        left, top, right, bottom = font.getbbox(char)
        advance = int(round(font.getlength(char)))
        if right <= left or bottom <= top:
            glyphs.append((byte, 0, 0, 0, 0, 0, 0, advance))
            continue
        width = right - left + 2 * PADDING
        height = bottom - top + 2 * PADDING
        if pen_x + width + 1 > page_width:
            pen_x, pen_y, row_height = 1, pen_y + row_height + 1, 0
        if pen_y + height + 1 > page_height:
            sys.exit("%s: the glyphs do not fit a %ix%i page" % (name, page_width, page_height))
        draw.text((pen_x + PADDING - left, pen_y + PADDING - top), char, font=font, fill=255)
        glyphs.append((byte, left - PADDING, top - PADDING, pen_x, pen_y, width, height, advance))
        pen_x += width + 1
        row_height = max(row_height, height)

    kerning = []
    lengths = {char: font.getlength(char) for _, char in chars}
    for _, first in chars:
        for _, second in chars:
            amount = int(round(font.getlength(first + second) - lengths[first] - lengths[second]))
            if amount:
                kerning.append((ord(first), ord(second), amount))

    rgba = Image.merge("RGBA", (Image.new("L", page.size, 255),) * 3 + (page,))
    png = io.BytesIO()
    rgba.save(png, "PNG", optimize=True)
    image = png.getvalue()

    data = bytearray(b"fnt00\0\0\0")
    data += struct.pack("<6i", line_height, page_width, page_height, len(image), len(glyphs), len(kerning))
    for byte, x_offset, y_offset, x, y, width, height, advance in glyphs:
        data += struct.pack("<8i", byte, x_offset, y_offset, x, y, width, height, advance)
    for first, second, amount in kerning:
        data += struct.pack("<HHi", first, second, amount)
    data += image
    with open(os.path.join(HERE, name), "wb") as out:
        out.write(data)
    print("%s: %i glyphs, %i kerning pairs, line height %i, %i bytes"
          % (name, len(glyphs), len(kerning), line_height, len(data)))


def main():
    for spec in FONTS:
        bake(*spec)


if __name__ == "__main__":
    main()
