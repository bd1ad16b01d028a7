#!/usr/bin/python3
"""Draws the settings program's preview picture: the pond, a village and hills under a sky.

Usage: make_preview.py OUTPUT.jpg
The picture is 152 x 112 pixels; the build runs this script with Debian's python3-pil.
"""
import sys

from PIL import Image, ImageDraw

WIDTH, HEIGHT = 152, 112


def lerp(a, b, t):
    return tuple(int(round(x + (y - x) * t)) for x, y in zip(a, b))


def main():
    image = Image.new("RGB", (WIDTH, HEIGHT))
    draw = ImageDraw.Draw(image)
    horizon = 52
    # Sky: deep blue at the top, pale near the horizon.
    for y in range(horizon):
        draw.line([(0, y), (WIDTH, y)], fill=lerp((40, 90, 200), (170, 205, 240), y / horizon))
    draw.ellipse([112, 8, 128, 24], fill=(255, 240, 190))
    # Hills and meadow.
    draw.polygon([(0, 52), (30, 38), (62, 50), (96, 34), (152, 50), (152, 112), (0, 112)], fill=(70, 130, 60))
    draw.rectangle([0, 60, WIDTH, HEIGHT], fill=(88, 150, 70))
    # Five houses around the pond.
    for x, colour in ((10, (190, 90, 70)), (38, (220, 210, 180)), (70, (180, 160, 120)),
                      (100, (200, 120, 90)), (126, (230, 230, 220))):
        draw.rectangle([x, 50, x + 16, 64], fill=colour)
        draw.polygon([(x - 2, 50), (x + 8, 42), (x + 18, 50)], fill=(110, 50, 40))
        draw.rectangle([x + 6, 57, x + 10, 64], fill=(70, 45, 30))
    # The pond with the fountain.
    draw.ellipse([24, 72, 128, 106], fill=(40, 90, 150))
    draw.ellipse([36, 78, 116, 100], fill=(55, 115, 175))
    draw.line([(76, 88), (76, 70)], fill=(220, 235, 250), width=2)
    draw.ellipse([70, 66, 82, 74], fill=(225, 240, 255))
    image.save(sys.argv[1], "JPEG", quality=92)


if __name__ == "__main__":
    main()
