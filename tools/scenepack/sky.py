"""The demo world's sky: the colour of every direction (numpy), drawn into cube faces at the
size asked for, with cloud detail down to a few texels at that size (the largest sky box's
faces; the smaller box's are averaged down from them).

The clouds are fractal value noise over the direction: each octave is evaluated on a grid just
fine enough for it (two texels a noise cell or more) and scaled up bicubically, so that the
large faces cost little more than their finest octaves. The same hash as procedural.py's noise,
in 32-bit unsigned integers, so the values do not depend on the machine.

faces(size) caches its JPEG faces in a folder of the content cache named by a hash of the sky's
sources, like the synthesized sounds: a second build folder copies them.
"""

import hashlib
import io
import math
import os
import tempfile

import numpy as np
from PIL import Image

# Cube faces in Direct3D's order (+X, -X, +Y, -Y, +Z, -Z): the direction of texel (s, t) in
# [-1, 1] is axis + s * right + t * down.
CUBE_FACES = [([1, 0, 0], [0, 0, -1], [0, -1, 0]), ([-1, 0, 0], [0, 0, 1], [0, -1, 0]),
              ([0, 1, 0], [1, 0, 0], [0, 0, 1]), ([0, -1, 0], [1, 0, 0], [0, 0, -1]),
              ([0, 0, 1], [1, 0, 0], [0, -1, 0]), ([0, 0, -1], [-1, 0, 0], [0, -1, 0])]
FACE_NAMES = ["Right", "Left", "Front", "Back", "Top", "Bottom"]
CLOUD_SEED = 3
BAND = 256


def value_noise3(x, y, z, seed):
    """procedural.value_noise3 over arrays: the same lattice hash, in 32-bit unsigned integers
    (which wrap as the hash's 32-bit masks do), and float32 blending."""
    x, y, z = (np.asarray(v, dtype=np.float32) for v in (x, y, z))
    fx0, fy0, fz0 = np.floor(x), np.floor(y), np.floor(z)
    fx, fy, fz = x - fx0, y - fy0, z - fz0
    fx, fy, fz = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy), fz * fz * (3 - 2 * fz)
    # The hash's sum for the lower corner; each upper corner adds its constant.
    ax = fx0.astype(np.int32).view(np.uint32) * np.uint32(374761393)
    by = fy0.astype(np.int32).view(np.uint32) * np.uint32(668265263)
    cz = fz0.astype(np.int32).view(np.uint32) * np.uint32(2147483647)
    base = ax + by + cz + np.uint32((seed * 144665) & 0xFFFFFFFF)

    def corner(dx, dy, dz):
        n = base + np.uint32((dx * 374761393 + dy * 668265263 + dz * 2147483647) & 0xFFFFFFFF)
        n = (n ^ (n >> np.uint32(13))) * np.uint32(1274126177)
        return ((n ^ (n >> np.uint32(16))) & np.uint32(0xFFFF)).astype(np.float32) * np.float32(1.0 / 65535.0)

    def plane(dz):
        a, b = corner(0, 0, dz), corner(1, 0, dz)
        c, d = corner(0, 1, dz), corner(1, 1, dz)
        top = a + (b - a) * fx
        return top + ((c + (d - c) * fx) - top) * fy

    p0 = plane(0)
    return p0 + (plane(1) - p0) * fz


def directions(face, size, rows=None, columns=None):
    """Unit directions of the texel centres of a block of a face (rows x columns x 3); rows and
    columns are (first, last + 1) ranges, the whole face by default."""
    axis, right, down = (np.array(v, dtype=np.float32) for v in CUBE_FACES[face])
    r0, r1 = rows or (0, size)
    c0, c1 = columns or (0, size)
    t = (2.0 * (np.arange(r0, r1) + 0.5) / size - 1.0).astype(np.float32)
    s = (2.0 * (np.arange(c0, c1) + 0.5) / size - 1.0).astype(np.float32)
    d = axis[None, None, :] + s[None, :, None] * right[None, None, :] + t[:, None, None] * down[None, None, :]
    return d * (1.0 / np.sqrt(np.einsum("ijk,ijk->ij", d, d)))[..., None]


def octaves_for(size):
    """Octaves down to cells of about five texels at this size: 4 at 128, 7 at 1024, 8 at 2048."""
    count = 1
    while 2.5 * 2.02 ** count * 8 <= size * 1.6:
        count += 1
    return count


def _octave_grid(k, size):
    """The grid on which octave k is evaluated: two texels a cell or more, at most the face's size."""
    need = 4.0 * 2.5 * 2.02 ** k
    grid = 64
    while grid < need and grid < size:
        grid *= 2
    return min(grid, size)


def clouds(face, size, rows, columns, octaves):
    """The cloud noise (0..1) of a block of the face: fbm3 of the direction scaled by (2.5, 2.5, 5)
    and shifted by (3, 3, 0), each octave from its own grid, scaled up."""
    total = np.zeros((rows[1] - rows[0], columns[1] - columns[0]), dtype=np.float32)
    norm, amplitude = 0.0, 1.0
    for k in range(octaves):
        grid = _octave_grid(k, size)
        scale = size // grid

        def cover(first, last):
            # The grid's texels that cover first .. last - 1, with two more each side for the filter.
            return max(0, first // scale - 2), min(grid, -(-last // scale) + 2)

        g_rows, g_cols = cover(*rows), cover(*columns)
        d = directions(face, grid, g_rows, g_cols)
        f = 2.02 ** k
        layer = value_noise3((d[..., 0] * 2.5 + 3.0) * f, (d[..., 1] * 2.5 + 3.0) * f, d[..., 2] * 5.0 * f,
                             CLOUD_SEED + k * 31)
        if scale > 1:
            picture = Image.fromarray(layer.astype(np.float32), mode="F")
            big = picture.resize(((g_cols[1] - g_cols[0]) * scale, (g_rows[1] - g_rows[0]) * scale), Image.BICUBIC)
            layer = np.asarray(big)
        total += amplitude * layer[rows[0] - g_rows[0] * scale:rows[1] - g_rows[0] * scale,
                                   columns[0] - g_cols[0] * scale:columns[1] - g_cols[0] * scale]
        norm += amplitude
        amplitude *= 0.5
    return total / norm


def colours(d, sun_direction, cloud=None, specular=False):
    """The sky's colour (0..1, rows x columns x 3) in the unit directions d, z up."""
    to_sun = [-float(c) for c in sun_direction]
    sun = np.maximum(np.float32(0.0), d[..., 0] * to_sun[0] + d[..., 1] * to_sun[1] + d[..., 2] * to_sun[2])
    # The sun's disc: sun ** 600 is below 1e-7 outside sun > 0.973.
    disc = np.zeros_like(sun)
    near = sun > 0.973
    disc[near] = sun[near] ** 600
    if specular:
        v = sun ** 40 * 0.4
        v[near] += sun[near] ** 400 * 4.0
        return np.clip(np.stack([v, v * 0.95, v * 0.85], axis=-1), 0.0, 1.0)
    e = d[..., 2]
    above = np.maximum(e, 0.0)
    t_up = np.sqrt(above)
    t_down = np.minimum(1.0, -np.minimum(e, 0.0) * 4.0)
    up = e >= 0
    if cloud is not None:
        cloud = np.asarray(cloud, dtype=np.float32)
        cover = np.clip((cloud - 0.48) * 4.0, 0.0, 1.0) * np.minimum(1.0, above * 6.0)
        cloud_colour = 0.96 * (0.8 + 0.4 * np.maximum(0.0, 0.75 - cloud)) * cover
    s8 = sun * sun
    s8 = s8 * s8
    s8 = s8 * s8
    glow = s8 * 0.25 + disc * 2.0
    result = np.empty(d.shape, dtype=np.float32)
    for channel, (horizon, zenith, ground, tint) in enumerate(((0.78, 0.30, 0.42, 1.0), (0.84, 0.50, 0.50, 0.95),
                                                               (0.90, 0.82, 0.46, 0.8))):
        sky_part = horizon + (zenith - horizon) * t_up
        if cloud is not None:
            sky_part = sky_part * (1 - cover) + cloud_colour
        ground_part = horizon + (ground - horizon) * t_down
        result[..., channel] = np.where(up, sky_part, ground_part) + glow * tint
    return np.clip(result, 0.0, 1.0, out=result)


def face(face_index, size, sun_direction, octaves=None, specular=False):
    """One cube face as an RGB picture."""
    octaves = octaves_for(size) if octaves is None else octaves
    pixels = np.zeros((size, size, 3), dtype=np.uint8)
    # In bands of rows, to keep the arrays small.
    for first in range(0, size, BAND):
        rows = (first, min(size, first + BAND))
        d = directions(face_index, size, rows)
        cloud = None
        if not specular:
            # Clouds only in the columns that reach above the horizon.
            columns = np.nonzero((d[..., 2] >= 0).any(axis=0))[0]
            cloud = np.zeros(d.shape[:2], dtype=np.float32)
            if columns.size:
                c0, c1 = int(columns.min()), int(columns.max()) + 1
                cloud[:, c0:c1] = clouds(face_index, size, rows, (c0, c1), octaves)
        pixels[rows[0]:rows[1]] = (colours(d, sun_direction, cloud, specular) * 255).astype(np.uint8)
    return Image.fromarray(pixels, mode="RGB")


LARGEST = 2048
_PICTURES = {}


def pictures(size, sun_direction):
    """The six faces at this size: the largest box drawn, smaller ones averaged down from it."""
    if size not in _PICTURES:
        if size >= LARGEST:
            _PICTURES[size] = [face(index, size, sun_direction) for index in range(6)]
        else:
            _PICTURES[size] = [p.resize((size, size), Image.BOX) for p in pictures(LARGEST, sun_direction)]
    return _PICTURES[size]


def _cache_folder(root, size):
    digest = hashlib.sha256()
    for name in ("sky.py", "procedural.py"):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), name), "rb") as f:
            digest.update(f.read())
    digest.update(("%d" % size).encode())
    return os.path.join(root, digest.hexdigest()[:16])


def jpeg_faces(size, sun_direction, cache=None, quality=85):
    """The six faces of the sky box of this size as JPEG files' bytes; from the cache when the
    same sources made them before, else drawn and put into the cache (when it can be written)."""
    names = ["%s%d.jpg" % (name, size) for name in FACE_NAMES]
    folder = _cache_folder(cache, size) if cache else None
    if folder and all(os.path.isfile(os.path.join(folder, n)) for n in names):
        result = []
        for n in names:
            with open(os.path.join(folder, n), "rb") as f:
                result.append(f.read())
        return result, True
    result = []
    for picture in pictures(size, sun_direction):
        stream = io.BytesIO()
        picture.save(stream, "JPEG", quality=quality, optimize=True)
        result.append(stream.getvalue())
    if folder:
        try:
            os.makedirs(folder, exist_ok=True)
            staging = tempfile.mkdtemp(dir=folder)
            for n, data in zip(names, result):
                with open(os.path.join(staging, n), "wb") as f:
                    f.write(data)
            # Complete files only: each is moved in whole.
            for n in names:
                os.replace(os.path.join(staging, n), os.path.join(folder, n))
            os.rmdir(staging)
        except OSError as error:
            print("sky: cache not written: %s" % error)
    return result, False
