#!/usr/bin/python3
"""Draws the loading screen's logo: a swan on the pond under a rising sun, with the name.

Usage: make_logo.py OUTPUT.jpg
The picture is 380 x 380 pixels on black; the build runs this script with Debian's python3-pil.
"""
import sys

from PIL import Image, ImageDraw, ImageFont

SIZE = 380


def main():
    image = Image.new("RGB", (SIZE, SIZE), (0, 0, 0))
    draw = ImageDraw.Draw(image)
    # Sun rings and the disc.
    for radius, colour in ((150, (40, 60, 110)), (128, (70, 110, 170)), (104, (230, 190, 90))):
        draw.ellipse([190 - radius, 170 - radius, 190 + radius, 170 + radius], fill=colour)
    # The pond: a flat ellipse with ripples.
    draw.ellipse([40, 200, 340, 300], fill=(30, 120, 170))
    for y, half in ((232, 110), (252, 130), (272, 100)):
        draw.line([(190 - half, y), (190 + half, y)], fill=(120, 200, 230), width=3)
    # A swan: body, neck and head.
    draw.ellipse([150, 190, 250, 235], fill=(245, 245, 245))
    draw.line([(165, 205), (150, 150), (160, 130)], fill=(245, 245, 245), width=12)
    draw.ellipse([152, 120, 176, 140], fill=(245, 245, 245))
    draw.polygon([(174, 128), (190, 134), (174, 138)], fill=(240, 140, 40))
    # The name under the picture.
    try:
        font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 40)
    except OSError:
        font = ImageFont.load_default()
    text = "DOVENMERE"
    box = draw.textbbox((0, 0), text, font=font)
    draw.text(((SIZE - (box[2] - box[0])) / 2 - box[0], 318), text, font=font, fill=(255, 255, 255))
    image.save(sys.argv[1], "JPEG", quality=92)


if __name__ == "__main__":
    main()
