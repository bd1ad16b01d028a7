#!/usr/bin/env python3
"""Writes the packs the frame-cost benchmark and test draw and load.

Usage: build_frame_bench.py --schema DIR [--output FILE.Vexa] [--load-output FILE.Vexa --megabytes N]

The frame pack: 2,500 static boxes on a grid, 500 animated boxes with 300 matrix keys each,
300 materials over the four basic effects (diffuse, with a light map, with an alpha map, with
both), one directional light and one camera looking across the grid.
The load pack (only with --load-output): the frame pack's materials and objects repeated with
more vertices per box until it holds about N megabytes.
"""

import argparse
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

STATIC_OBJECTS = 2500
ANIMATED_OBJECTS = 500
ANIMATION_KEYS = 300
MATERIALS = 300
TEXTURES = 16
GRID_STEP = 10.0


def images():
    result = []
    for i in range(TEXTURES):
        colour = [60 + (i * 37) % 180, 60 + (i * 71) % 180, 60 + (i * 113) % 180, 255]
        result.append({"name": "bench%02d.png" % i, "png": {"width": 8, "height": 8, "colors": [colour]}})
    result.append({"name": "benchlight.png", "png": {"width": 8, "height": 8, "colors": [[200, 200, 200, 255]],
                                                     "checker": 4}})
    result.append({"name": "benchalpha.png", "png": {"width": 8, "height": 8, "colors": [[255, 255, 255, 200]]}})
    return result


def materials():
    result = []
    for i in range(MATERIALS):
        maps = [{"type": "Diffuse", "textures": ["bench%02d.png" % (i % TEXTURES)], "width": 8, "height": 8}]
        kind = i % 4
        if kind in (1, 3):
            maps.append({"type": "Light", "textures": ["benchlight.png"], "width": 8, "height": 8})
        if kind in (2, 3):
            maps.append({"type": "Alpha", "textures": ["benchalpha.png"], "width": 8, "height": 8})
        result.append({"name": "Bench%03d" % i, "diffuse": [1, 1, 1, 1], "ambient": [1, 1, 1, 1], "maps": maps})
    return result


def box_mesh(material, subdivisions):
    if subdivisions <= 1:
        return {"material": material, "vertexFormat": 0x112, "shape": {"kind": "box", "size": [4, 4, 4]}}
    # A box face split into a grid, for the load pack's bulk.
    vertices, indices = [], []
    n = subdivisions
    for axis, sign in ((0, 1), (0, -1), (1, 1), (1, -1), (2, 1), (2, -1)):
        base = len(vertices)
        u_axis, v_axis = [a for a in range(3) if a != axis]
        for j in range(n + 1):
            for i in range(n + 1):
                p = [0.0, 0.0, 0.0]
                p[axis] = 2.0 * sign
                p[u_axis] = -2.0 + 4.0 * i / n
                p[v_axis] = -2.0 + 4.0 * j / n
                normal = [0.0, 0.0, 0.0]
                normal[axis] = float(sign)
                vertices.append({"p": p, "n": normal, "uv": [[i / n, j / n]]})
        for j in range(n):
            for i in range(n):
                a = base + j * (n + 1) + i
                quad = [a, a + 1, a + n + 2, a, a + n + 2, a + n + 1]
                indices += quad if sign > 0 else [quad[0], quad[2], quad[1], quad[3], quad[5], quad[4]]
    return {"material": material, "vertexFormat": 0x112, "vertices": vertices, "indices": indices}


def grid_position(i):
    side = int(math.ceil(math.sqrt(STATIC_OBJECTS + ANIMATED_OBJECTS)))
    return ((i % side) - side / 2.0) * GRID_STEP, ((i // side) - side / 2.0) * GRID_STEP


def objects(prefix="", subdivisions=1):
    result = []
    for i in range(STATIC_OBJECTS + ANIMATED_OBJECTS):
        x, y = grid_position(i)
        material = "Bench%03d" % (i % MATERIALS)
        record = {"name": "%sBox%04d" % (prefix, i), "parent": "Scene Root",
                  "meshFrames": [{"time": 0, "meshes": [box_mesh(material, subdivisions)]}]}
        if i < STATIC_OBJECTS:
            record["frames"] = [{"time": 0, "translate": [x, y, 0.0]}]
        else:
            # A slow circle and turn, one key every 100 ms.
            frames = []
            for k in range(ANIMATION_KEYS):
                angle = 2.0 * math.pi * k / ANIMATION_KEYS
                frames.append({"time": k * 100, "rotate": [0.0, 0.0, math.degrees(angle)],
                               "translate": [x + 3.0 * math.cos(angle), y + 3.0 * math.sin(angle), 2.0]})
            record["frames"] = frames
            record["animTimeStart"] = 0
            record["animTimeEnd"] = (ANIMATION_KEYS - 1) * 100
        result.append(record)
    return result


def frame_description():
    side = math.ceil(math.sqrt(STATIC_OBJECTS + ANIMATED_OBJECTS)) * GRID_STEP
    return {
        "metadata": "Dovenmere frame-cost pack",
        "images": images(),
        "materials": materials(),
        "objects": objects(),
        "lights": [{"name": "BenchSun", "parent": "Scene Root", "type": "DIRECTIONAL",
                    "frames": [{"time": 0, "rotate": [-50.0, 0.0, 30.0]}],
                    "diffuse": [0.8, 0.8, 0.8, 1], "specular": [0, 0, 0, 1], "ambient": [0, 0, 0, 1]}],
        # Above one corner of the grid, looking across it to the far corner.
        "cameras": [{"name": "BenchCamera", "parent": "Scene Root",
                     "frames": [{"time": 0, "matrix": look_at([-side * 0.55, -side * 0.55, side * 0.35],
                                                              [0.0, 0.0, 0.0])}],
                     "projection": {"fovY": 0.9, "aspect": 1.0, "near": 1.0, "far": side * 2.0}}],
        "environment": {"ambient": [0.3, 0.3, 0.3, 1]},
    }


def look_at(eye, target):
    """Camera world matrix (rows _11.._44): x right, y up, looking down -z... as the scene's cameras
    use, the inverse of a right-handed view: z points back from the target to the eye."""
    z = [eye[i] - target[i] for i in range(3)]
    length = math.sqrt(sum(c * c for c in z))
    z = [c / length for c in z]
    up = [0.0, 0.0, 1.0]
    x = [up[1] * z[2] - up[2] * z[1], up[2] * z[0] - up[0] * z[2], up[0] * z[1] - up[1] * z[0]]
    length = math.sqrt(sum(c * c for c in x))
    x = [c / length for c in x]
    y = [z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2], z[0] * x[1] - z[1] * x[0]]
    return x + [0.0] + y + [0.0] + z + [0.0] + list(eye) + [1.0]


def load_scene(pb, megabytes):
    """The frame pack's scene with every box's mesh split finely enough for about `megabytes`."""
    from write_scene_pack import Writer
    # Each box side split n x n: 6 (n + 1)^2 vertices of 32 bytes and 36 n^2 two-byte indices,
    # plus the animated boxes' keys (about 10 MB).
    budget = max(1.0, megabytes - 10.0) * 1e6 / (STATIC_OBJECTS + ANIMATED_OBJECTS)
    n = 1
    while 6 * (n + 2) ** 2 * 32 + 36 * (n + 1) ** 2 * 2 <= budget:
        n += 1
    description = frame_description()
    description["metadata"] = "Dovenmere load-cost pack"
    scene = Writer(pb, HERE).scene(description)
    # One fine box, its vertex and index bytes shared by every object's mesh.
    fine = Writer(pb, HERE).scene({"materials": [{"name": "Bench000"}],
                                   "objects": [{"name": "Fine", "meshFrames": [{"time": 0, "meshes": [
                                       box_mesh("Bench000", n)]}]}]})
    mesh = fine.geomObject[0].meshFrame[0].mesh[0]
    for record in scene.geomObject:
        for frame in record.meshFrame:
            for target in frame.mesh:
                target.numVertices = mesh.numVertices
                target.vertices = mesh.vertices
                target.numIndices = mesh.numIndices
                target.indices = mesh.indices
    return scene


def write(pb, description, path, scene=None):
    from write_scene_pack import Writer, write_file
    if scene is None:
        scene = Writer(pb, HERE).scene(description)
    missing = scene.FindInitializationErrors()
    if missing:
        raise RuntimeError("%s: required fields missing: %s" % (path, ", ".join(missing[:5])))
    write_file(path, scene.SerializeToString())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--output")
    parser.add_argument("--load-output")
    parser.add_argument("--megabytes", type=float, default=150.0)
    args = parser.parse_args(argv)
    sys.path.insert(0, args.schema)
    import Scene_pb2 as pb

    if args.output:
        started = time.time()
        write(pb, frame_description(), args.output)
        print("Frame-cost pack %s: %d bytes in %.1f s" % (args.output, os.path.getsize(args.output),
                                                          time.time() - started))
    if args.load_output:
        started = time.time()
        write(pb, None, args.load_output, load_scene(pb, args.megabytes))
        print("Load-cost pack %s: %d bytes in %.1f s" % (args.load_output, os.path.getsize(args.load_output),
                                                         time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
