#!/usr/bin/env python3
"""Draws the nine lens-flare element pictures Flare01.jpg to Flare09.jpg (256 x 256, light on
black: the program makes dark parts transparent) into the given folder.

    make_flares.py OUTPUT_FOLDER

Every picture is computed from formulas alone, so the same script gives the same files.
"""
import math
import os
import sys

from PIL import Image

SIZE = 256


def clamp(v):
    return max(0, min(255, int(v + 0.5)))


def render(shade):
    """A picture from shade(dx, dy, r) -> (r, g, b) in 0..1, with dx, dy, r in -1..1 units."""
    image = Image.new("RGB", (SIZE, SIZE))
    pixels = image.load()
    half = (SIZE - 1) / 2.0
    for y in range(SIZE):
        for x in range(SIZE):
            dx, dy = (x - half) / half, (y - half) / half
            r = math.hypot(dx, dy)
            red, green, blue = shade(dx, dy, r)
            pixels[x, y] = (clamp(red * 255), clamp(green * 255), clamp(blue * 255))
    return image


def soft_glow(tint, power):
    def shade(dx, dy, r):
        v = max(0.0, 1.0 - r) ** power
        return tuple(c * v for c in tint)
    return shade


def ring(tint, radius, width):
    def shade(dx, dy, r):
        v = math.exp(-((r - radius) / width) ** 2)
        return tuple(c * v for c in tint)
    return shade


def disc(tint, radius, edge):
    def shade(dx, dy, r):
        v = 1.0 if r <= radius else max(0.0, 1.0 - (r - radius) / edge)
        v *= 0.55 + 0.45 * (1.0 - min(r / radius, 1.0))
        return tuple(c * v for c in tint)
    return shade


def polygon(tint, sides, radius):
    def shade(dx, dy, r):
        angle = math.atan2(dy, dx)
        sector = math.pi * 2 / sides
        # Distance to the polygon's edge along this direction.
        a = (angle % sector) - sector / 2
        edge = radius * math.cos(sector / 2) / math.cos(a)
        v = 0.6 if r <= edge else max(0.0, 0.6 - (r - edge) * 8)
        return tuple(c * v for c in tint)
    return shade


def star(tint, rays):
    def shade(dx, dy, r):
        angle = math.atan2(dy, dx)
        streak = abs(math.cos(angle * rays / 2)) ** 40
        v = max(0.0, 1.0 - r) ** 2 * (0.35 + 0.65 * streak) + max(0.0, 1.0 - r * 4) ** 2
        return tuple(c * v for c in tint)
    return shade


def rainbow_ring(dx, dy, r):
    v = math.exp(-((r - 0.75) / 0.08) ** 2) * 0.8
    hue = (r - 0.67) / 0.16
    red = max(0.0, 1.0 - abs(hue - 1.0) * 2)
    green = max(0.0, 1.0 - abs(hue - 0.5) * 2)
    blue = max(0.0, 1.0 - abs(hue) * 2)
    return (red * v, green * v, blue * v)


FLARES = [
    star((1.0, 0.95, 0.85), 8),
    soft_glow((1.0, 0.85, 0.6), 3.0),
    ring((0.6, 0.8, 1.0), 0.7, 0.08),
    disc((0.35, 0.6, 0.35), 0.45, 0.05),
    polygon((0.55, 0.45, 0.8), 6, 0.5),
    soft_glow((0.7, 0.75, 1.0), 1.5),
    rainbow_ring,
    disc((0.7, 0.45, 0.3), 0.25, 0.04),
    polygon((0.4, 0.7, 0.75), 5, 0.35),
]


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    folder = argv[0]
    os.makedirs(folder, exist_ok=True)
    for index, shade in enumerate(FLARES, start=1):
        path = os.path.join(folder, "Flare%02i.jpg" % index)
        render(shade).save(path + ".tmp", "JPEG", quality=90)
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
