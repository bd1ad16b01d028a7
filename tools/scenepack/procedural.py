"""Procedural noise and textures for the demo world (Pillow only, reproducible).

Every random value comes from random.Random with a fixed seed, so the same sources give
the same pictures on every machine.
"""

import io
import math
import random

from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageOps


# ---------------------------------------------------------------------------
# Scalar noise (terrain heights, sky directions)

def _hash(ix, iy, iz, seed):
    n = (ix * 374761393 + iy * 668265263 + iz * 2147483647 + seed * 144665) & 0xFFFFFFFF
    n = ((n ^ (n >> 13)) * 1274126177) & 0xFFFFFFFF
    return ((n ^ (n >> 16)) & 0xFFFF) / 65535.0


def _smooth(t):
    return t * t * (3.0 - 2.0 * t)


def value_noise2(x, y, seed=0):
    """Smooth value noise in [0, 1] over the plane, one cell per unit."""
    ix, iy = math.floor(x), math.floor(y)
    fx, fy = _smooth(x - ix), _smooth(y - iy)
    a = _hash(ix, iy, 0, seed)
    b = _hash(ix + 1, iy, 0, seed)
    c = _hash(ix, iy + 1, 0, seed)
    d = _hash(ix + 1, iy + 1, 0, seed)
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy


def value_noise3(x, y, z, seed=0):
    ix, iy, iz = math.floor(x), math.floor(y), math.floor(z)
    fx, fy, fz = _smooth(x - ix), _smooth(y - iy), _smooth(z - iz)

    def plane(k):
        a = _hash(ix, iy, k, seed)
        b = _hash(ix + 1, iy, k, seed)
        c = _hash(ix, iy + 1, k, seed)
        d = _hash(ix + 1, iy + 1, k, seed)
        top = a + (b - a) * fx
        return top + ((c + (d - c) * fx) - top) * fy

    p0, p1 = plane(iz), plane(iz + 1)
    return p0 + (p1 - p0) * fz


def fbm2(x, y, octaves=4, seed=0):
    total, amplitude, norm = 0.0, 1.0, 0.0
    for octave in range(octaves):
        total += amplitude * value_noise2(x, y, seed + octave * 17)
        norm += amplitude
        x, y, amplitude = x * 2.03, y * 2.03, amplitude * 0.5
    return total / norm


def fbm3(x, y, z, octaves=4, seed=0):
    total, amplitude, norm = 0.0, 1.0, 0.0
    for octave in range(octaves):
        total += amplitude * value_noise3(x, y, z, seed + octave * 31)
        norm += amplitude
        x, y, z, amplitude = x * 2.02, y * 2.02, z * 2.02, amplitude * 0.5
    return total / norm


# ---------------------------------------------------------------------------
# Noise pictures

def tile_noise(size, cells, seed):
    """Seamlessly tiling smooth noise (mode L): a small random grid, wrapped by two cells on
    every side, scaled up bicubically and cut back to one period."""
    rng = random.Random(seed)
    small = Image.frombytes("L", (cells, cells), rng.randbytes(cells * cells))
    tiled = Image.new("L", (cells * 3, cells * 3))
    for i in range(3):
        for j in range(3):
            tiled.paste(small, (i * cells, j * cells))
    border = min(2, cells)
    wrapped = tiled.crop((cells - border, cells - border, 2 * cells + border, 2 * cells + border))
    factor = size // cells
    big = wrapped.resize(((cells + 2 * border) * factor, (cells + 2 * border) * factor), Image.BICUBIC)
    return big.crop((border * factor, border * factor, border * factor + size, border * factor + size))


def tile_fbm(size, seed, base_cells=4, octaves=5):
    """Fractal tiling noise (mode L), stretched to the full 0..255 range."""
    result = tile_noise(size, base_cells, seed)
    weight = 0.5
    cells = base_cells
    for octave in range(1, octaves):
        cells *= 2
        if cells > size:
            break
        layer = tile_noise(size, cells, seed + octave * 101)
        result = Image.blend(result, layer, weight * 0.6)
        weight *= 0.8
    return ImageOps.autocontrast(result, cutoff=1)


def colorize(gray, dark, light, mid=None):
    if mid is None:
        return ImageOps.colorize(gray, dark, light)
    return ImageOps.colorize(gray, dark, light, mid=mid)


def multiply(image, gray, strength=1.0):
    """Darkens image by a grey picture (255 leaves it, 0 darkens by strength)."""
    shade = gray.point(lambda v: int(255 - (255 - v) * strength))
    return ImageChops.multiply(image.convert("RGB"), Image.merge("RGB", (shade, shade, shade)))


def encode(image, kind="jpg", quality=88):
    stream = io.BytesIO()
    if kind == "jpg":
        image.convert("RGB").save(stream, "JPEG", quality=quality, optimize=True)
    else:
        image.save(stream, "PNG", optimize=True)
    return stream.getvalue()


# ---------------------------------------------------------------------------
# Textures

def grass(size=512, seed=11):
    base = colorize(tile_fbm(size, seed, 4), (46, 72, 24), (128, 150, 58), mid=(80, 112, 38))
    blades = tile_fbm(size, seed + 1, 32, 3).filter(ImageFilter.GaussianBlur(0.6))
    return multiply(base, blades, 0.35)


def sand(size=256, seed=12):
    base = colorize(tile_fbm(size, seed, 8), (112, 96, 64), (196, 178, 132))
    return multiply(base, tile_fbm(size, seed + 1, 64, 2), 0.2)


def rock(size=512, seed=13, snow=False):
    gray = tile_fbm(size, seed, 4)
    if snow:
        image = colorize(gray, (92, 96, 108), (250, 252, 255), mid=(200, 206, 220))
    else:
        image = colorize(gray, (70, 74, 60), (150, 146, 120), mid=(104, 118, 70))
    return multiply(image, tile_fbm(size, seed + 5, 32, 3), 0.3)


def paving(size=256, seed=14, tint=(150, 146, 138), stones=8, wet=False):
    rng = random.Random(seed)
    image = Image.new("RGB", (size, size), (80, 78, 74))
    draw = ImageDraw.Draw(image)
    step = size // stones
    for row in range(stones):
        shift = (step // 2) if row % 2 else 0
        for col in range(-1, stones + 1):
            x0 = col * step + shift + 2
            y0 = row * step + 2
            shade = rng.uniform(0.8, 1.1)
            color = tuple(max(0, min(255, int(c * shade))) for c in tint)
            for dx in (-size, 0, size):
                draw.rectangle((x0 + dx, y0, x0 + dx + step - 4, y0 + step - 4), fill=color)
    image = multiply(image, tile_fbm(size, seed + 2, 16, 4), 0.35)
    if wet:
        image = ImageChops.multiply(image, Image.new("RGB", (size, size), (170, 180, 190)))
    return image


def bricks(size=256, seed=15, tint=(150, 70, 50), wet=False):
    rng = random.Random(seed)
    image = Image.new("RGB", (size, size), (190, 184, 170))
    draw = ImageDraw.Draw(image)
    rows, cols = 16, 8
    bh, bw = size // rows, size // cols
    for row in range(rows):
        shift = bw // 2 if row % 2 else 0
        for col in range(-1, cols + 1):
            shade = rng.uniform(0.75, 1.15)
            color = tuple(max(0, min(255, int(c * shade))) for c in tint)
            x0 = col * bw + shift
            for dx in (-size, 0, size):
                draw.rectangle((x0 + dx + 1, row * bh + 1, x0 + dx + bw - 2, row * bh + bh - 2), fill=color)
    image = multiply(image, tile_fbm(size, seed + 3, 16, 4), 0.3)
    if wet:
        image = ImageChops.multiply(image, Image.new("RGB", (size, size), (150, 160, 170)))
    return image


def plaster(size=256, seed=16, tint=(226, 214, 186)):
    return multiply(Image.new("RGB", (size, size), tint), tile_fbm(size, seed, 8, 5), 0.22)


def roof_tiles(size=256, seed=17, tint=(150, 56, 40)):
    rng = random.Random(seed)
    image = Image.new("RGB", (size, size), (60, 30, 24))
    draw = ImageDraw.Draw(image)
    rows, cols = 8, 8
    th, tw = size // rows, size // cols
    for row in range(rows):
        shift = tw // 2 if row % 2 else 0
        for col in range(-1, cols + 1):
            shade = rng.uniform(0.8, 1.1)
            x0 = col * tw + shift
            for band in range(th):
                light = shade * (0.65 + 0.45 * band / th)
                color = tuple(max(0, min(255, int(c * light))) for c in tint)
                for dx in (-size, 0, size):
                    draw.line((x0 + dx + 1, row * th + band, x0 + dx + tw - 2, row * th + band), fill=color)
    return multiply(image, tile_fbm(size, seed + 1, 16, 3), 0.2)


def wood(size=256, seed=18, tint=(118, 78, 44)):
    rng = random.Random(seed)
    image = Image.new("RGB", (size, size), tint)
    draw = ImageDraw.Draw(image)
    planks = 4
    pw = size // planks
    for p in range(planks):
        shade = rng.uniform(0.8, 1.1)
        color = tuple(int(c * shade) for c in tint)
        draw.rectangle((p * pw + 2, 0, p * pw + pw - 3, size), fill=color)
    grain = tile_noise(size, 8, seed + 2).resize((size // 16, size)).resize((size, size), Image.BICUBIC)
    return multiply(image, grain, 0.3)


def bark(size=256, seed=19):
    streaks = tile_noise(size, 16, seed).resize((16, size // 4)).resize((size, size), Image.BICUBIC)
    image = colorize(ImageOps.autocontrast(streaks), (40, 30, 22), (120, 100, 80))
    return multiply(image, tile_fbm(size, seed + 1, 16, 3), 0.3)


def metal(size=128, tint=(200, 200, 205), seed=20):
    image = Image.new("RGB", (size, size), tint)
    return multiply(image, tile_fbm(size, seed, 4, 4), 0.15)


def window(size=256, seed=21, frame=(236, 232, 220)):
    """A window of four panes: white frame, panes showing a dark interior and a sky reflection."""
    image = Image.new("RGB", (size, size), frame)
    draw = ImageDraw.Draw(image)
    border, bar = size // 10, size // 24
    inner = size - 2 * border
    half = (inner - bar) // 2
    for i in range(2):
        for j in range(2):
            x0 = border + i * (half + bar)
            y0 = border + j * (half + bar)
            for y in range(half):
                t = y / half
                color = (int(70 + 60 * (1 - t)), int(90 + 60 * (1 - t)), int(110 + 70 * (1 - t)))
                draw.line((x0, y0 + y, x0 + half, y0 + y), fill=color)
    return image


def flat_gloss(size=64, tint=(220, 190, 80)):
    image = Image.new("RGB", (size, size), tint)
    draw = ImageDraw.Draw(image)
    for y in range(size):
        light = 0.8 + 0.4 * math.sin(math.pi * y / size)
        draw.line((0, y, size, y), fill=tuple(min(255, int(c * light)) for c in tint))
    return image


def water(size=256, seed=22):
    gray = tile_fbm(size, seed, 8, 5)
    return colorize(gray, (20, 52, 66), (70, 120, 130), mid=(40, 84, 96))


def water_normals(size=256, seed=23):
    """A tiling normal map (RGB = normal * 0.5 + 0.5, z up) of small waves."""
    height = tile_fbm(size, seed, 8, 5).filter(ImageFilter.GaussianBlur(1.2))
    data = list(height.getdata())
    out = []
    strength = 2.0 / 255.0 * 6.0
    for y in range(size):
        row = y * size
        up = ((y - 1) % size) * size
        down = ((y + 1) % size) * size
        for x in range(size):
            dx = (data[row + (x + 1) % size] - data[row + (x - 1) % size]) * strength
            dy = (data[down + x] - data[up + x]) * strength
            length = math.sqrt(dx * dx + dy * dy + 1.0)
            out.append((int((-dx / length * 0.5 + 0.5) * 255), int((-dy / length * 0.5 + 0.5) * 255),
                        int((1.0 / length * 0.5 + 0.5) * 255)))
    image = Image.new("RGB", (size, size))
    image.putdata(out)
    return image


def alpha_from(gray, rgb):
    image = Image.new("RGBA", gray.size, rgb)
    image.putalpha(gray)
    return image


def leaves(size=256, seed=24, tint=(70, 110, 40)):
    """A round cluster of leaves on a transparent background."""
    rng = random.Random(seed)
    image = Image.new("RGBA", (size, size), tint + (0,))
    draw = ImageDraw.Draw(image)
    centre = size / 2
    for _ in range(900):
        angle = rng.uniform(0, 2 * math.pi)
        radius = (rng.random() ** 0.6) * size * 0.44
        x = centre + math.cos(angle) * radius
        y = centre + math.sin(angle) * radius
        shade = rng.uniform(0.6, 1.3)
        color = tuple(max(0, min(255, int(c * shade))) for c in tint) + (255,)
        r = rng.uniform(3, 7)
        draw.ellipse((x - r, y - r * 0.6, x + r, y + r * 0.6), fill=color)
    return image


def fir_branch(size=256, seed=25):
    """A fir branch seen from above (twig along the texture's v), snow on the needles."""
    rng = random.Random(seed)
    image = Image.new("RGBA", (size, size), (30, 60, 30, 0))
    draw = ImageDraw.Draw(image)
    cx = size / 2
    draw.line((cx, 0, cx, size), fill=(70, 50, 30, 255), width=3)
    for i in range(220):
        v = rng.uniform(0, size)
        reach = (1.0 - v / size) * size * 0.45 + 8
        side = rng.choice((-1, 1))
        length = rng.uniform(0.5, 1.0) * reach
        shade = rng.uniform(0.7, 1.2)
        color = (int(28 * shade), int(64 * shade), int(36 * shade), 255)
        draw.line((cx, v, cx + side * length, v + length * 0.35), fill=color, width=2)
        if rng.random() < 0.35:
            draw.line((cx + side * length * 0.5, v + length * 0.18, cx + side * length, v + length * 0.35),
                      fill=(236, 240, 248, 255), width=2)
    return image


def soft_blob(size=128, seed=26, tint=(220, 220, 220), power=1.5):
    """Smoke puff: radial falloff times noise, as RGBA."""
    noise = tile_fbm(size, seed, 4, 4)
    falloff = Image.radial_gradient("L").resize((size, size)).point(
        lambda v: int(255 * max(0.0, 1.0 - v / 255.0) ** power))
    alpha = ImageChops.multiply(falloff, noise.point(lambda v: min(255, v + 60)))
    return alpha_from(alpha, tint)


def sun_ray(size=128):
    """A light shaft: bright along the middle, fading to the sides and towards its far end."""
    alpha = Image.new("L", (size, size))
    pixels = []
    for y in range(size):
        along = math.sin(math.pi * (y + 0.5) / size) * (1.0 - 0.6 * y / size)
        for x in range(size):
            across = math.sin(math.pi * (x + 0.5) / size) ** 2
            pixels.append(int(200 * along * across))
    alpha.putdata(pixels)
    return alpha_from(alpha, (255, 240, 200))


def rainbow(size=256):
    """Rainbow bands across u, transparent at both edges and fading along v."""
    bands = [(148, 0, 211), (75, 0, 130), (0, 0, 255), (0, 255, 0), (255, 255, 0), (255, 127, 0), (255, 0, 0)]
    image = Image.new("RGBA", (size, size))
    pixels = []
    for y in range(size):
        fade = math.sin(math.pi * (y + 0.5) / size)
        for x in range(size):
            t = x / (size - 1) * (len(bands) - 1)
            i = min(int(t), len(bands) - 2)
            f = t - i
            c = [int(bands[i][k] * (1 - f) + bands[i + 1][k] * f) for k in range(3)]
            edge = math.sin(math.pi * (x + 0.5) / size)
            pixels.append((c[0], c[1], c[2], int(110 * edge * fade)))
    image.putdata(pixels)
    return image


def flag(size=256):
    """The village flag: a white swan on a blue field with a golden band at the hoist (u = 0) and
    a ripple under the swan. Drawn at the cloth's 3 : 2 and twice the size, then squeezed into
    the square texture that the cloth's coordinates stretch over it."""
    w, h = 3 * size, 2 * size
    image = Image.new("RGB", (w, h), (26, 72, 128))
    draw = ImageDraw.Draw(image)
    draw.rectangle((0, 0, w * 0.12, h), fill=(226, 178, 52))
    draw.rectangle((w * 0.12, 0, w * 0.135, h), fill=(240, 236, 224))

    def at(x, y):
        return (w * x, h * y)

    white, shade = (246, 246, 240), (214, 220, 226)
    # Body and the raised wing.
    draw.ellipse(at(0.40, 0.52) + at(0.86, 0.76), fill=white)
    draw.polygon([at(0.47, 0.60), at(0.62, 0.34), at(0.78, 0.30), at(0.90, 0.40), at(0.84, 0.58), at(0.62, 0.66)],
                 fill=white)
    for k in range(3):
        draw.line([at(0.56 + 0.08 * k, 0.62), at(0.68 + 0.07 * k, 0.40 + 0.02 * k)], fill=shade, width=max(2, w // 160))
    # Neck: a thick curve from the breast up to the head, which looks towards the hoist.
    neck = []
    for k in range(21):
        t = k / 20.0
        x = 0.45 - 0.08 * math.sin(math.pi * t) - 0.02 * t
        y = 0.60 - 0.38 * t
        neck.append(at(x, y))
    draw.line(neck, fill=white, width=int(w * 0.035), joint="curve")
    draw.ellipse(at(0.32, 0.17) + at(0.40, 0.27), fill=white)
    draw.polygon([at(0.33, 0.20), at(0.26, 0.235), at(0.33, 0.25)], fill=(236, 120, 36))
    draw.polygon([at(0.34, 0.195), at(0.31, 0.22), at(0.34, 0.245)], fill=(24, 24, 28))
    draw.ellipse(at(0.355, 0.205) + at(0.37, 0.225), fill=(24, 24, 28))
    # Ripples.
    for k, y in enumerate((0.82, 0.89)):
        points = [at(0.30 + 0.02 * k + 0.6 * i / 30.0, y + 0.012 * math.sin(i * 1.3)) for i in range(31)]
        draw.line(points, fill=(120, 170, 214), width=max(2, w // 120))
    return image.resize((size, size), Image.LANCZOS)


def bat(size=64):
    """The bat's wings and body: a dark membrane with lighter finger bones radiating from the
    shoulders to the tips (u 0 and 1), a furry body down the middle (u 0.42 .. 0.58), and the
    trailing edge cut in scallops between the fingers (alpha)."""
    image = Image.new("RGBA", (size, size), (46, 36, 34, 255))
    draw = ImageDraw.Draw(image)
    fur = tile_fbm(size, 28, 8, 3)
    for y in range(size):
        for x in range(size):
            u, v = (x + 0.5) / size, (y + 0.5) / size
            n = fur.getpixel((x, y)) / 255.0
            if abs(u - 0.5) < 0.09:
                c = int(58 + 30 * n)
                image.putpixel((x, y), (c, int(c * 0.8), int(c * 0.65), 255))
            else:
                c = int(40 + 14 * n)
                image.putpixel((x, y), (c, int(c * 0.82), int(c * 0.8), 255))
    for side in (-1, 1):
        shoulder = (size * (0.5 + side * 0.04), size * 0.32)
        for tip_u, tip_v in ((0.5 + side * 0.5, 0.6), (0.5 + side * 0.36, 0.68), (0.5 + side * 0.25, 0.75)):
            draw.line([shoulder, (size * tip_u, size * tip_v)], fill=(96, 80, 72, 255), width=1)
        # Scallops just behind the trailing edge (the elbow at v 0.75, the tip at v 0.6):
        # transparent bites between the finger tips.
        for cu, cv, r in ((0.5 + side * 0.43, 0.67, 0.045), (0.5 + side * 0.31, 0.75, 0.045),
                          (0.5 + side * 0.17, 0.755, 0.04)):
            draw.ellipse((size * (cu - r), size * (cv - r + 0.025), size * (cu + r), size * (cv + r + 0.025)),
                         fill=(0, 0, 0, 0))
    return image


def clock_face(size=256):
    image = Image.new("RGB", (size, size), (30, 40, 60))
    draw = ImageDraw.Draw(image)
    c = size / 2
    draw.ellipse((8, 8, size - 8, size - 8), fill=(240, 236, 220), outline=(200, 170, 60), width=8)
    for i in range(12):
        a = i * math.pi / 6
        r0, r1 = c * 0.72, c * 0.86
        draw.line((c + math.sin(a) * r0, c - math.cos(a) * r0, c + math.sin(a) * r1, c - math.cos(a) * r1),
                  fill=(30, 30, 30), width=6 if i % 3 == 0 else 3)
    return image


def puddle(size=128, seed=27):
    noise = tile_fbm(size, seed, 4, 4)
    falloff = Image.radial_gradient("L").resize((size, size)).point(lambda v: 255 if v < 150 else max(0, 255 - (v - 150) * 4))
    alpha = ImageChops.multiply(falloff, noise.point(lambda v: 255 if v > 90 else v * 2))
    return alpha_from(alpha, (60, 70, 80))


def lamp_glass(size=64):
    image = Image.new("RGBA", (size, size))
    pixels = []
    for y in range(size):
        for x in range(size):
            d = math.hypot(x - size / 2, y - size / 2) / (size / 2)
            glow = max(0.0, 1.0 - d)
            pixels.append((255, int(230 + 25 * glow), int(170 + 60 * glow), int(120 + 100 * glow)))
    image.putdata(pixels)
    return image


def stripes(size=128, colors=((250, 250, 250), (190, 30, 30)), count=4):
    image = Image.new("RGB", (size, size))
    draw = ImageDraw.Draw(image)
    band = size // count
    for i in range(count):
        draw.rectangle((0, i * band, size, (i + 1) * band), fill=colors[i % len(colors)])
    return image


def env_mask(gray):
    """A reflection mask: the grey picture as the alpha (and the colour) of an RGBA picture."""
    return Image.merge("RGBA", (gray, gray, gray, gray))


def tileable_gray(size, seed, cells=8):
    return tile_fbm(size, seed, cells, 4)
