#!/usr/bin/env python3
"""Writes the surface file of a walkable object of a scene-pack description.

    write_surface.py DESCRIPTION.json OBJECT OUTPUT.bin --cells X Y [--fingerprint W0 W1 W2]

The grid spans the object's world box (its own meshes of the first mesh frame, children
excluded) in X by Y cells; a vertical ray is cast down at every lattice point from 1 above
the box, and every lattice point whose ray hits the object becomes a node at the highest hit,
just as the program generates a surface. The file: little-endian words format 0, version 1,
the three fingerprint words (0 0 0 by default: the program's fingerprint of an object with
two or more meshes), extent X and Y, cell size X and Y, min X and Y, cells X and Y, then one
record (row, column, x, y, z) per node, column by column and row by row within a column.
"""
import argparse
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from write_scene_pack import frame_matrix, multiply, shape_vertices  # noqa: E402

IDENTITY = [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0]


def f32(value):
    """The value rounded to single precision, as the program computes it."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def world_matrix(objects, name):
    matrix = list(IDENTITY)
    while name and name in objects:
        desc = objects[name]
        frames = desc.get("frames", [])
        local = frame_matrix(frames[0], name) if frames else list(IDENTITY)
        matrix = multiply(matrix, local)
        name = desc.get("parent")
    return matrix


def transform(p, m):
    return [p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c] for c in range(3)]


def object_triangles(description, name):
    objects = {o["name"]: o for o in description.get("objects", [])}
    if name not in objects:
        raise SystemExit("write_surface: no object %r in the description" % name)
    desc = objects[name]
    matrix = world_matrix(objects, name)
    frames = desc.get("meshFrames", [])
    triangles, points = [], []
    for mesh in frames[0]["meshes"] if frames else []:
        if "shape" in mesh:
            vertices, indices = shape_vertices(mesh["shape"], name)
        else:
            vertices, indices = mesh.get("vertices", []), mesh.get("indices", [])
        world = [transform(v["p"], matrix) for v in vertices]
        points.extend(world)
        for i in range(0, len(indices) - 2, 3):
            triangles.append((world[indices[i]], world[indices[i + 1]], world[indices[i + 2]]))
    if not points:
        raise SystemExit("write_surface: object %r has no vertices" % name)
    return triangles, points


def ray_down_hit(triangles, x, y, top):
    """The highest point of the triangles under (x, y); edges count as inside."""
    best = None
    for a, b, c in triangles:
        e1 = [b[i] - a[i] for i in range(3)]
        e2 = [c[i] - a[i] for i in range(3)]
        # Moeller-Trumbore with the direction (0, 0, -1).
        p = [e2[1], -e2[0], 0.0]
        det = sum(e1[i] * p[i] for i in range(3))
        if abs(det) < 1.1920928955078125e-07:
            continue
        s = [x - a[0], y - a[1], top - a[2]]
        u = sum(s[i] * p[i] for i in range(3)) / det
        if u < 0.0 or u > 1.0:
            continue
        q = [s[1] * e1[2] - s[2] * e1[1], s[2] * e1[0] - s[0] * e1[2], s[0] * e1[1] - s[1] * e1[0]]
        v = -q[2] / det
        if v < 0.0 or u + v > 1.0:
            continue
        t = sum(e2[i] * q[i] for i in range(3)) / det
        z = top - t
        if best is None or z > best:
            best = z
    return best


def build_surface(triangles, points, cells_x, cells_y):
    low = [min(p[i] for p in points) for i in range(3)]
    high = [max(p[i] for p in points) for i in range(3)]
    min_x, min_y = f32(low[0]), f32(low[1])
    extent_x, extent_y = f32(high[0] - low[0]), f32(high[1] - low[1])
    size_x, size_y = f32(extent_x / cells_x), f32(extent_y / cells_y)
    top = f32(high[2] + 1.0)
    nodes = []
    for column in range(cells_x + 1):
        for row in range(cells_y + 1):
            x = f32(min_x + f32(column * size_x))
            y = f32(min_y + f32(row * size_y))
            z = ray_down_hit(triangles, x, y, top)
            if z is not None:
                nodes.append((row, column, x, y, f32(z)))
    return (min_x, min_y, extent_x, extent_y, size_x, size_y), nodes


def surface_bytes(grid, nodes, cells_x, cells_y, fingerprint):
    min_x, min_y, extent_x, extent_y, size_x, size_y = grid
    data = struct.pack("<ii3I6f2i", 0, 1, *fingerprint, extent_x, extent_y, size_x, size_y, min_x, min_y,
                       cells_x, cells_y)
    for row, column, x, y, z in nodes:
        data += struct.pack("<ii3f", row, column, x, y, z)
    return data


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("description")
    parser.add_argument("object")
    parser.add_argument("output")
    parser.add_argument("--cells", nargs=2, type=int, required=True, metavar=("X", "Y"))
    parser.add_argument("--fingerprint", nargs=3, type=int, default=[0, 0, 0], metavar=("W0", "W1", "W2"))
    args = parser.parse_args(argv)
    cells_x, cells_y = args.cells
    if cells_x <= 0 or cells_y <= 0:
        raise SystemExit("write_surface: the cell counts must be positive")
    with open(args.description, encoding="utf-8") as f:
        description = json.load(f)
    triangles, points = object_triangles(description, args.object)
    grid, nodes = build_surface(triangles, points, cells_x, cells_y)
    data = surface_bytes(grid, nodes, cells_x, cells_y, args.fingerprint)
    temporary = args.output + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
