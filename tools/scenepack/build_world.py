#!/usr/bin/env python3
"""Builds the demo world's static data: the main scene pack, the two sky-box packs and the
cube and bump textures that the scene loads by name.

Usage: build_world.py --schema DIR --output DIR [--cache DIR]

DIR (schema) holds Scene_pb2.py. The output folder receives "dovenmere.Vexa",
"Skybox1024.vexa", "Skybox2048.vexa", "Environment.dds", "Environment_shadow.dds",
"Specular.dds", "Environment_fountain.dds" and "Bump.dds". The sky boxes' faces are drawn
at each box's own size (sky.py); with --cache they are kept in, and copied from, a folder of
the content cache named by the sky's sources.

Units are centimetres (the meter dummies stand 100 apart), z is up, the pond's water level
is z = 0 and its centre the origin. Everything is generated from the code below with fixed
random seeds, so two runs write the same bytes.
"""

import argparse
import math
import os
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import animals  # noqa: E402
import procedural as tex  # noqa: E402
import shapes  # noqa: E402
import sky  # noqa: E402
from shapes import MeshBuilder, normalize, cross  # noqa: E402

POND_RADIUS = 5500.0
VILLAGE_LEVEL = 25.0
SUN_DIRECTION = normalize([0.55, 0.45, -0.62])  # the way the sunlight travels

# Materials whose meshes carry a second texture coordinate set: light-mapped surfaces and leaves.
LIGHTMAPPED = ["Grass 01", "Sand 01", "Window 01", "Silver 01", "Gold 01", "Paint 01",
               "Square_church_wet 01", "Brick_wet 01", "Square_school_wet 01", "Bridge_stone_wet 01",
               "River_wall_wet 01", "Lighthouse_bridge_wet 01", "Leaves 01", "Snow_fir 01"]
MeshBuilder.two_set_materials = set(LIGHTMAPPED)


# ---------------------------------------------------------------------------
# Small helpers

def look_rows(forward, up=(0.0, 0.0, 1.0)):
    """Rows of a matrix whose local -Z points along forward (cameras and lights), Y up."""
    f = normalize(forward)
    right = normalize(cross(f, list(up)))
    if abs(right[0]) + abs(right[1]) + abs(right[2]) < 1e-6:
        right = [1.0, 0.0, 0.0]
    true_up = cross(right, f)
    return right, true_up, [-f[0], -f[1], -f[2]]


def look_matrix(position, target):
    forward = [target[i] - position[i] for i in range(3)]
    r, u, b = look_rows(forward)
    return r + [0.0] + u + [0.0] + b + [0.0] + list(position) + [1.0]


def frame_at(x, y, z=0.0, angle=0.0):
    return [{"time": 0, "rotate": [0, 0, angle], "translate": [x, y, z]}]


def geom(name, builder=None, frames=None, parent="Scene Root", meshes=None, frame_meshes=None):
    obj = {"name": name, "parent": parent}
    if frames is not None:
        obj["frames"] = frames
    if frame_meshes is not None:
        obj["meshFrames"] = frame_meshes
    else:
        mesh_list = meshes if meshes is not None else (builder.meshes() if builder else [])
        if mesh_list:
            obj["meshFrames"] = [{"time": 0, "meshes": mesh_list}]
    return obj


def dummy(name, x, y, z, parent="Scene Root"):
    return geom(name, frames=frame_at(x, y, z), parent=parent)


# ---------------------------------------------------------------------------
# Terrain

def terrain_height(x, y):
    r = math.hypot(x, y)
    if r < POND_RADIUS:
        t = r / POND_RADIUS
        return -300.0 * (1.0 - t * t) - 10.0 * t * t
    z = VILLAGE_LEVEL
    if r > 16500.0:
        t = min(1.0, (r - 16500.0) / 14000.0)
        hills = tex.fbm2(x / 9000.0, y / 9000.0, 3, seed=5)
        z += (t * t * (3 - 2 * t)) * (1500.0 + 4500.0 * hills)
        z += 120.0 * t * (tex.fbm2(x / 1500.0, y / 1500.0, 2, seed=9) - 0.5)
    return z


def terrain_normal(x, y, step=250.0):
    dx = terrain_height(x + step, y) - terrain_height(x - step, y)
    dy = terrain_height(x, y + step) - terrain_height(x, y - step)
    return normalize([-dx, -dy, 2.0 * step])


def sun_light(normal):
    return max(0.0, -shapes.dot(normal, SUN_DIRECTION))


def landscape01(images):
    """The village ground and the pond's bowl: a grid of 500-unit cells with a baked light map."""
    half, cells = 25000.0, 100
    step = 2 * half / cells
    grass, sand = MeshBuilder(), MeshBuilder()
    heights = {}
    for j in range(-1, cells + 2):
        for i in range(-1, cells + 2):
            heights[(i, j)] = terrain_height(-half + i * step, -half + j * step)
    normals = {}
    for j in range(cells + 1):
        for i in range(cells + 1):
            dx = heights[(i + 1, j)] - heights[(i - 1, j)]
            dy = heights[(i, j + 1)] - heights[(i, j - 1)]
            normals[(i, j)] = normalize([-dx, -dy, 2.0 * step])
    indices = {id(grass): {}, id(sand): {}}

    def vertex(builder, material, i, j):
        table = indices[id(builder)]
        if (i, j) not in table:
            x, y = -half + i * step, -half + j * step
            table[(i, j)] = builder.vertex(material, [x, y, heights[(i, j)]], normals[(i, j)],
                                           [x / 1200.0, -y / 1200.0], [i / cells, 1.0 - j / cells])
        return table[(i, j)]

    for j in range(cells):
        for i in range(cells):
            mean = (heights[(i, j)] + heights[(i + 1, j + 1)]) / 2
            builder, material = (sand, "Sand 01") if mean < 0.0 else (grass, "Grass 01")
            a = vertex(builder, material, i, j)
            b = vertex(builder, material, i, j + 1)
            c = vertex(builder, material, i + 1, j + 1)
            d = vertex(builder, material, i + 1, j)
            builder.triangle(material, a, b, c)
            builder.triangle(material, a, c, d)

    # Light map from the grid: sun and sky on the ground, darker under water; row 0 is the
    # grid's far (+y) edge, as the second texture coordinate set counts v downwards.
    light = []
    for j in range(cells, -1, -1):
        for i in range(cells + 1):
            level = 0.45 + 0.6 * sun_light(normals[(i, j)])
            if heights[(i, j)] < 0:
                level *= 0.75
            v = max(0, min(255, int(255 * min(level, 1.0))))
            light.append((v, v, int(v * 0.96)))
    image = tex.Image.new("RGB", (cells + 1, cells + 1))
    image.putdata(light)
    image = image.resize((256, 256), tex.Image.BICUBIC)
    images.append({"name": "Landscape01_light.jpg", "data": tex.encode(image)})
    return geom("Landscape01", meshes=grass.meshes() + sand.meshes())


def landscape02():
    """Meadows and hills round the village grid, out to 80000."""
    inner, outer, step = 25000.0, 80000.0, 5000.0
    b = MeshBuilder()
    n = int(2 * outer / step)
    table = {}

    def vertex(i, j):
        if (i, j) not in table:
            x, y = -outer + i * step, -outer + j * step
            table[(i, j)] = b.vertex("Hills 01", [x, y, terrain_height(x, y)], terrain_normal(x, y, 1500.0),
                                     [x / 4000.0, -y / 4000.0])
        return table[(i, j)]

    for j in range(n):
        for i in range(n):
            x0, y0 = -outer + i * step, -outer + j * step
            if -inner <= x0 and x0 + step <= inner and -inner <= y0 and y0 + step <= inner:
                continue
            a, bb, c, d = vertex(i, j), vertex(i, j + 1), vertex(i + 1, j + 1), vertex(i + 1, j)
            b.triangle("Hills 01", a, bb, c)
            b.triangle("Hills 01", a, c, d)
    return geom("Landscape02", b)


def snow_horizon():
    """A ring of snowy mountains far beyond the hills."""
    b = MeshBuilder()
    segments, rings = 72, 5
    radii = [95000.0, 102000.0, 110000.0, 118000.0, 128000.0]
    rows = []
    for k in range(rings):
        row = []
        for s in range(segments + 1):
            a = 2 * math.pi * s / segments
            peak = tex.fbm2(math.cos(a) * 3.0 + 7, math.sin(a) * 3.0 + 7, 4, seed=21)
            lift = [0.0, 0.45, 1.0, 0.8, 0.3][k]
            z = 1500.0 + lift * (5000.0 + 14000.0 * peak)
            p = [math.cos(a) * radii[k], math.sin(a) * radii[k], z]
            normal = normalize([-math.cos(a), -math.sin(a), 0.8])
            row.append(b.vertex("Snow_mountains 01", p, normal, [s / segments * 24.0, k / (rings - 1) * 3.0]))
        rows.append(row)
    for k in range(rings - 1):
        for s in range(segments):
            a, c = rows[k][s], rows[k + 1][s + 1]
            bb, d = rows[k + 1][s], rows[k][s + 1]
            # Seen from the centre (inside the ring) the next segment lies to the left.
            b.triangle("Snow_mountains 01", a, c, bb)
            b.triangle("Snow_mountains 01", a, d, c)
    return geom("Snow_horizon01", b)


def annulus(builder, material, r0, r1, z, segments=64, tile=400.0, up=True):
    for s in range(segments):
        a0 = 2 * math.pi * s / segments
        a1 = 2 * math.pi * (s + 1) / segments
        p = [[math.cos(a0) * r0, math.sin(a0) * r0, z], [math.cos(a0) * r1, math.sin(a0) * r1, z],
             [math.cos(a1) * r1, math.sin(a1) * r1, z], [math.cos(a1) * r0, math.sin(a1) * r0, z]]
        uvs = [[q[0] / tile, -q[1] / tile] for q in p]
        if up:
            # a0 -> a1 is counter-clockwise from above; inner a0, outer a0, outer a1 is clockwise.
            builder.quad(material, [p[0], p[3], p[2], p[1]], [uvs[0], uvs[3], uvs[2], uvs[1]], [0, 0, 1])
        else:
            builder.quad(material, p, uvs, [0, 0, -1])


# ---------------------------------------------------------------------------
# Buildings

class Building:
    """A house with walls, a gable roof along its width, windows, doors and an optional chimney.
    Local frame: centred at the origin on the ground, front facing -y."""

    def __init__(self, width, depth, height, roof, wall, roof_material, doors=(), floors=2, chimney=None,
                 plinth=None):
        self.w, self.d, self.h, self.rh = width, depth, height, roof
        self.wall, self.roof = wall, roof_material
        self.doors = list(doors)
        self.floors = floors
        self.chimney = chimney
        self.plinth = plinth

    def build(self, b):
        w, d, h, rh = self.w / 2, self.d / 2, self.h, self.rh
        corners = [(-w, -d), (w, -d), (w, d), (-w, d)]
        bottom = -60.0
        low = 80.0 if self.plinth else bottom
        for k in range(4):
            p0, p1 = corners[k], corners[(k + 1) % 4]
            b.wall(self.wall, p0, p1, low, h)
            if self.plinth:
                b.wall(self.plinth, p0, p1, bottom, low, tile=(150.0, 150.0))
        over = 60.0
        b.quad(self.roof, [[-w - over, -d - over, h - 20], [-w - over, 0, h + rh], [w + over, 0, h + rh],
                           [w + over, -d - over, h - 20]],
               [[0, (d + over) / 250.0], [0, 0], [(2 * w + 2 * over) / 250.0, 0],
                [(2 * w + 2 * over) / 250.0, (d + over) / 250.0]])
        b.quad(self.roof, [[w + over, d + over, h - 20], [w + over, 0, h + rh], [-w - over, 0, h + rh],
                           [-w - over, d + over, h - 20]],
               [[0, (d + over) / 250.0], [0, 0], [(2 * w + 2 * over) / 250.0, 0],
                [(2 * w + 2 * over) / 250.0, (d + over) / 250.0]])
        for sx in (w, -w):
            side = 1 if sx > 0 else -1
            a = b.vertex(self.wall, [sx, -d * side, h], [side, 0, 0], [0, -h / 300.0])
            top = b.vertex(self.wall, [sx, 0, h + rh], [side, 0, 0], [d / 300.0, -(h + rh) / 300.0])
            c = b.vertex(self.wall, [sx, d * side, h], [side, 0, 0], [2 * d / 300.0, -h / 300.0])
            b.triangle(self.wall, a, top, c)
        # Windows on every floor of the four walls, kept clear of the doors.
        floor_h = h / self.floors
        for k in range(4):
            p0, p1 = corners[k], corners[(k + 1) % 4]
            length = math.hypot(p1[0] - p0[0], p1[1] - p0[1])
            ux, uy = (p1[0] - p0[0]) / length, (p1[1] - p0[1]) / length
            nx, ny = uy, -ux  # outward normal of a wall whose left end is p0
            count = max(1, int(length // 450))
            for f in range(self.floors):
                for i in range(count):
                    t = (i + 0.5) * length / count
                    if k == 0 and f == 0 and any(abs((t - length / 2) - dx) < 260 for dx in self.doors):
                        continue
                    cx, cy = p0[0] + ux * t + nx * 4, p0[1] + uy * t + ny * 4
                    z0 = f * floor_h + floor_h * 0.3
                    z1 = z0 + min(180.0, floor_h * 0.55)
                    hw = 70.0
                    q = [[cx - ux * hw, cy - uy * hw, z0], [cx - ux * hw, cy - uy * hw, z1],
                         [cx + ux * hw, cy + uy * hw, z1], [cx + ux * hw, cy + uy * hw, z0]]
                    b.quad("Window 01", q, normal=[nx, ny, 0])
        if self.chimney:
            x, y = self.chimney
            b.box(self.plinth or self.wall, [x, y, h + rh * 0.6], [90, 90, rh * 1.2 + 200], tile=150.0)
        return b

    def door_frames(self, index):
        """Local hinge position and angle of the front door index: the door opens inwards."""
        dx = self.doors[index]
        return [dx - 60.0, -self.d / 2 - 6.0]


def door_object(name, hinge, angle, parent, z=0.0):
    """A door turning about its hinge: keys closed (0), open (frame 10), closed (frame 20)."""
    b = MeshBuilder()
    b.box("Door_wood 01", [60.0, 0.0, 110.0], [120.0, 8.0, 220.0], tile=120.0)
    frames = [{"time": 0, "rotate": [0, 0, angle], "translate": [hinge[0], hinge[1], z]},
              {"time": 333, "rotate": [0, 0, angle + 80.0], "translate": [hinge[0], hinge[1], z]},
              {"time": 667, "rotate": [0, 0, angle], "translate": [hinge[0], hinge[1], z]}]
    return geom(name, b, frames=frames, parent=parent)


def place(radius, degrees):
    a = math.radians(degrees)
    return radius * math.cos(a), radius * math.sin(a), degrees - 90.0


class World:
    def __init__(self):
        self.images = []
        self.materials = []
        self.objects = []
        self.cameras = []
        self.door_count = 0

    # -- materials ----------------------------------------------------------
    def image(self, name, picture, kind=None):
        kind = kind or ("png" if name.endswith(".png") else "jpg")
        self.images.append({"name": name, "data": tex.encode(picture, kind)})

    def material(self, name, maps=(), diffuse=(1, 1, 1, 1), ambient=(1, 1, 1, 1), specular=(0, 0, 0, 1),
                 emissive=(0, 0, 0, 1), power=0.0, two_sided=False):
        records = []
        for entry in maps:
            kind, texture = entry[0], entry[1]
            channel = entry[2] if len(entry) > 2 else (1 if kind == "Light" else 0)
            records.append({"type": kind, "textures": [texture], "texCoordChannel": channel})
        self.materials.append({"name": name, "diffuse": list(diffuse), "ambient": list(ambient),
                               "specular": list(specular), "emissive": list(emissive), "power": power,
                               "twoSided": two_sided, "maps": records})

    def build_materials(self):
        img = self.image
        img("grass.jpg", tex.grass())
        img("sand.jpg", tex.sand())
        img("hills.jpg", tex.rock(512, 31))
        img("snow_mountains.jpg", tex.rock(512, 32, snow=True))
        img("paving.jpg", tex.paving())
        img("paving_wet.jpg", tex.paving(wet=True))
        img("square_church.jpg", tex.paving(256, 41, (170, 160, 140), 6))
        img("square_school.jpg", tex.paving(256, 42, (140, 140, 150), 10))
        img("cobbles.jpg", tex.paving(256, 43, (120, 116, 110), 16))
        img("stone.jpg", tex.paving(256, 44, (160, 156, 148), 4))
        img("stone_wet.jpg", tex.paving(256, 44, (160, 156, 148), 4, wet=True))
        img("bricks.jpg", tex.bricks())
        img("bricks_wet.jpg", tex.bricks(wet=True))
        img("bricks_yellow.jpg", tex.bricks(256, 51, (200, 160, 90)))
        img("plaster.jpg", tex.plaster())
        img("plaster_grey.jpg", tex.plaster(256, 52, (200, 200, 196)))
        img("plaster_blue.jpg", tex.plaster(256, 53, (170, 190, 210)))
        img("roof_red.jpg", tex.roof_tiles())
        img("roof_slate.jpg", tex.roof_tiles(256, 54, (80, 84, 96)))
        img("wood.jpg", tex.wood())
        img("bark.jpg", tex.bark())
        img("window.jpg", tex.window())
        # Reflection masks: the effects read how much a texel reflects from the map's alpha, so
        # they are PNG pictures with the mask in alpha (and, for a person to look at, in grey).
        img("window_envmask.png", tex.env_mask(tex.window().convert("L").point(lambda v: 0 if v > 200 else 200)))
        img("silver.jpg", tex.metal())
        img("gold.jpg", tex.flat_gloss(64, (220, 180, 70)))
        img("paint_stripes.jpg", tex.stripes())
        img("metal_mask.png", tex.env_mask(tex.Image.new("L", (32, 32), 140)))
        img("paint_mask.png", tex.env_mask(tex.Image.new("L", (32, 32), 60)))
        img("soft_light.jpg", tex.multiply(tex.Image.new("RGB", (64, 64), (235, 232, 225)),
                                           tex.tile_fbm(64, 61, 4, 3), 0.15))
        img("stone_bump.jpg", tex.water_normals(128, 62))
        # Wet stone: dry where the noise is low, damp patches reflecting up to about half.
        img("wet_mask.png", tex.env_mask(tex.tileable_gray(128, 63).point(lambda v: max(0, v - 110) * 120 // 145)))
        img("water.jpg", tex.water())
        img("fountain_water.png", tex.alpha_from(tex.tile_fbm(128, 64, 4, 4).point(lambda v: 90 + v // 2),
                                                 (190, 220, 235)))
        img("fountain_flat.png", tex.alpha_from(tex.tile_fbm(128, 65, 4, 4).point(lambda v: 120 + v // 3),
                                                (90, 140, 160)))
        img("leaves.png", tex.leaves())
        img("fir.png", tex.fir_branch())
        img("smoke.png", tex.soft_blob())
        img("sun_ray.png", tex.sun_ray())
        img("rainbow.png", tex.rainbow())
        img("flag.jpg", tex.flag())
        img("clock_face.jpg", tex.clock_face())
        img("puddle.png", tex.puddle())
        img("lamp_glass.png", tex.lamp_glass())
        img("dark_metal.jpg", tex.metal(64, (50, 50, 56), 66))
        img("sun.png", tex.soft_blob(128, 67, (255, 250, 230), power=3.0))

        m = self.material
        # Ground: a diffuse texture and a light map (BasicDiffuseLight).
        m("Grass 01", [("Diffuse", "grass.jpg"), ("Light", "Landscape01_light.jpg")])
        m("Sand 01", [("Diffuse", "sand.jpg"), ("Light", "Landscape01_light.jpg")])
        # Plain diffuse surfaces (BasicDiffuse).
        plain = {"Hills 01": "hills.jpg", "Snow_mountains 01": "snow_mountains.jpg", "Paving 01": "paving.jpg",
                 "Square_church 01": "square_church.jpg", "Square_school 01": "square_school.jpg",
                 "Road 01": "cobbles.jpg", "Bridge_stone 01": "stone.jpg", "River_wall 01": "stone.jpg",
                 "Border_stone 01": "stone.jpg", "Fountain_stone 01": "stone.jpg",
                 "Lighthouse_bridge 01": "wood.jpg", "Brick 01": "bricks.jpg", "Brick_yellow 01": "bricks_yellow.jpg",
                 "Plaster 01": "plaster.jpg", "Plaster_grey 01": "plaster_grey.jpg",
                 "Plaster_blue 01": "plaster_blue.jpg", "Roof_tiles 01": "roof_red.jpg",
                 "Roof_slate 01": "roof_slate.jpg", "Door_wood 01": "wood.jpg", "Bark 01": "bark.jpg",
                 "Spruce_bark 01": "bark.jpg", "Pier_wood 01": "wood.jpg", "Clock_face 01": "clock_face.jpg",
                 "Clock_hands 01": "dark_metal.jpg", "Lamp_iron 01": "dark_metal.jpg", "Bottom 01": "sand.jpg",
                 "Water 01": "water.jpg", "Water_simple 01": "water.jpg"}
        for name, image in plain.items():
            m(name, [("Diffuse", image)])
        m("Flag 01", [("Diffuse", "flag.jpg")], two_sided=True)
        # Reflective groups (Window, Silver, Gold, Paint): diffuse, light map, bump and the
        # reflection mask; the scene adds the environment and specular cubes, which selects
        # BasicDiffuseLightEnvironmentSpecularBumpAlpha, or without bump
        # BasicDiffuseLightEnvironmentSpecularAlpha, and BasicDiffuseLight at the lowest quality.
        group = {"Window 01": ("window.jpg", "window_envmask.png"), "Silver 01": ("silver.jpg", "metal_mask.png"),
                 "Gold 01": ("gold.jpg", "metal_mask.png"), "Paint 01": ("paint_stripes.jpg", "paint_mask.png")}
        for name, (diffuse, mask) in group.items():
            m(name, [("Diffuse", diffuse), ("Light", "soft_light.jpg"), ("Bump", "stone_bump.jpg"),
                     ("EnvAlpha", mask)], specular=(1, 1, 1, 1), power=40.0)
        # Wet stone: the same map set; the scene adds the shadowed environment and picks a
        # "2.0" effect (BasicDiffuseBumpLightEnviornment2.0).
        wet = {"Square_church_wet 01": "paving_wet.jpg", "Brick_wet 01": "bricks_wet.jpg",
               "Square_school_wet 01": "paving_wet.jpg", "Bridge_stone_wet 01": "stone_wet.jpg",
               "River_wall_wet 01": "stone_wet.jpg", "Lighthouse_bridge_wet 01": "stone_wet.jpg"}
        for name, diffuse in wet.items():
            m(name, [("Diffuse", diffuse), ("Light", "soft_light.jpg"), ("Bump", "stone_bump.jpg"),
                     ("EnvAlpha", "wet_mask.png")])
        # Lamp glass: diffuse only; the scene adds the environment and picks Glass2.0.
        for i in (1, 2, 3):
            m("Lamp_glass %02d" % i, [("Diffuse", "lamp_glass.png")], emissive=(0.6, 0.55, 0.4, 1), two_sided=True)
        # Puddle: diffuse and bump; the scene adds the environment and picks Puddle2.0.
        m("Puddle 01", [("Diffuse", "puddle.png"), ("Bump", "stone_bump.jpg")])
        # Fountain: the shader water (the scene switches Bump, Environment, Specular and
        # Projection on and picks FountainWater), the streams and basins (BasicDiffuseAlpha).
        m("Fountain_water 01", [("Diffuse", "water.jpg")])
        for name, image in (("Fontan_water 01", "fountain_water.png"), ("Fontan_water 02", "fountain_water.png"),
                            ("Fontan_flat_water 01", "fountain_flat.png"),
                            ("Fontan_flat_water 02", "fountain_flat.png")):
            m(name, [("Diffuse", image), ("Alpha", image)], two_sided=True)
        # Alpha-blended cards (BasicDiffuseAlpha); leaves and fir branches carry two sets.
        for name, image in (("Leaves 01", "leaves.png"), ("Snow_fir 01", "fir.png"),
                            ("Smoke 01", "smoke.png"), ("Rainbow 01", "rainbow.png"),
                            ("Specular_sun 01", "sun.png")):
            m(name, [("Diffuse", image), ("Alpha", image)], two_sided=True)
        # Sun rays are light, not lit: no diffuse, and an ambient that makes the scene's ambient white.
        m("Sun_ray 01", [("Diffuse", "sun_ray.png"), ("Alpha", "sun_ray.png")], diffuse=(0, 0, 0, 1),
          ambient=(2.6, 2.5, 2.2, 1), two_sided=True)
        # Invisible helpers (BasicEmpty).
        m("Shadow_box 01")
        m("Occluder 01")

    # -- world ---------------------------------------------------------------
    def add(self, obj):
        self.objects.append(obj)
        return obj

    def next_door(self, hinge, angle, parent, z=0.0):
        """Door NN with its dummies: In_DummyNN inside the house, Out_DummyNN in front of it."""
        self.door_count += 1
        n = self.door_count
        self.add(door_object("Door%02d" % n, hinge, angle, parent, z))
        a = math.radians(angle)
        inward = [-math.sin(a), math.cos(a)]  # the door's local +y
        mid = [hinge[0] + math.cos(a) * 60.0, hinge[1] + math.sin(a) * 60.0]
        self.add(dummy("In_Dummy%02d" % n, mid[0] + inward[0] * 200, mid[1] + inward[1] * 200, z, parent))
        self.add(dummy("Out_Dummy%02d" % n, mid[0] - inward[0] * 300, mid[1] - inward[1] * 300, z, parent))

    def building(self, name, radius, degrees, spec, extra=None, occluder=False):
        x, y, angle = place(radius, degrees)
        b = spec.build(MeshBuilder())
        if extra:
            extra(b)
        self.add(geom(name, b, frames=frame_at(x, y, VILLAGE_LEVEL, angle)))
        for i in range(len(spec.doors)):
            self.next_door(spec.door_frames(i), 0.0, name)
        if occluder:
            q = MeshBuilder()
            w, h = spec.w / 2 - 80, spec.h - 80
            q.quad("Occluder 01", [[-w, 40, 0], [-w, h, 0], [w, h, 0], [w, 40, 0]], normal=[0, 0, 1])
            self.add(geom("Occluder_" + name, q, frames=[{"time": 0, "rotate": [90, 0, 0]}], parent=name))
        return x, y, angle

    def build_ground(self):
        self.add(landscape01(self.images))
        self.add(landscape02())
        self.add(snow_horizon())
        low = MeshBuilder()
        low.quad("Hills 01", [[-80000, -80000, -400], [-80000, 80000, -400], [80000, 80000, -400], [80000, -80000, -400]])
        self.add(geom("Landscape03", low))

        # Pond: surface, simple water, bottom, stone wall with its wet foot, border and promenade.
        for name, material in (("Water01", "Water 01"), ("Water02", "Water_simple 01")):
            b = MeshBuilder()
            b.disc(material, [0, 0, 0], POND_RADIUS + 20, 64, tile=1500.0)
            self.add(geom(name, b))
        b = MeshBuilder()
        b.disc("Bottom 01", [0, 0, -200], POND_RADIUS, 48, tile=800.0)
        self.add(geom("Bottom01", b))
        b = MeshBuilder()
        b.cylinder("River_wall_wet 01", [0, 0], POND_RADIUS, -260, 0, 64, tile_u=110, tile_v=1, inside=True)
        b.cylinder("River_wall 01", [0, 0], POND_RADIUS, 0, 40, 64, tile_u=110, tile_v=0.2, inside=True)
        self.add(geom("River_wall01", b))
        b = MeshBuilder()
        annulus(b, "Border_stone 01", POND_RADIUS, POND_RADIUS + 300, 40, 64, 300.0)
        b.cylinder("Border_stone 01", [0, 0], POND_RADIUS + 300, VILLAGE_LEVEL, 40, 64, tile_u=110, tile_v=0.1)
        self.add(geom("Border01", b))
        b = MeshBuilder()
        annulus(b, "Paving 01", POND_RADIUS + 300, 8200, VILLAGE_LEVEL + 6, 64, 400.0)
        self.add(geom("Square_central01", b))
        b = MeshBuilder()
        annulus(b, "Road 01", 14000, 14900, VILLAGE_LEVEL + 4, 96, 300.0)
        self.add(geom("Road01", b))
        # A second paved square east, in front of the bank.
        b = MeshBuilder()
        b.quad("Paving 01", [[8200, -1800, 31], [8200, 1800, 31], [9600, 1800, 31], [9600, -1800, 31]],
               [[0, 9], [0, 0], [3.5, 0], [3.5, 9]], [0, 0, 1])
        self.add(geom("Square_central02", b))
        # Puddles on the promenade.
        for i, (x, y) in enumerate(((6400, 2800), (-3600, -5600), (2500, 6500)), start=1):
            b = MeshBuilder()
            b.quad("Puddle 01", [[x - 150, y - 110, 32], [x - 150, y + 110, 32], [x + 150, y + 110, 32],
                                 [x + 150, y - 110, 32]], normal=[0, 0, 1])
            self.add(geom("Puddle%02d" % i, b))

    def build_fountain_and_bridges(self):
        b = MeshBuilder()
        b.cylinder("Fountain_stone 01", [0, 0], 800, -260, 90, 32, tile_u=16, tile_v=1.2)
        annulus(b, "Fountain_stone 01", 720, 800, 90, 32, 200.0)
        b.cylinder("Fountain_stone 01", [0, 0], 720, 40, 90, 32, tile_u=14, tile_v=0.2, inside=True)
        b.cylinder("Fountain_stone 01", [0, 0], 130, 40, 460, 12, tile_u=2, tile_v=1.5)
        b.cylinder("Fountain_stone 01", [0, 0], 150, 300, 380, 24, tile_u=4, tile_v=0.3, radius_top=360)
        annulus(b, "Fountain_stone 01", 330, 360, 380, 24, 200.0)
        self.add(geom("Fountain01", b))
        for name, first in (("Water_fountain01", "Fountain_water 01"), ("Water_fountain02", "Fontan_flat_water 01")):
            w = MeshBuilder()
            w.disc(first, [0, 0, 70], 715, 32)
            w.disc("Fontan_flat_water 02", [0, 0, 372], 330, 24)
            w.cylinder("Fontan_water 01", [0, 0], 345, 372, 80, 24, tile_u=6, tile_v=2, radius_top=520)
            w.cylinder("Fontan_water 02", [0, 0], 40, 460, 700, 8, tile_u=1, tile_v=2, radius_top=10)
            self.add(geom(name, w))
        # Footbridge from the east shore to the fountain, on two piers.
        b = MeshBuilder()
        b.box("Bridge_stone 01", [3300, 0, 75], [5000, 360, 50], tile=300.0)
        for x in (1800, 3300, 4800):
            b.box("Bridge_stone_wet 01", [x, 0, -110], [160, 300, 330], tile=200.0, skip=("+z",))
        for side in (-170, 170):
            b.box("Bridge_stone 01", [3300, side, 140], [5000, 20, 80], tile=200.0)
        self.add(geom("Bridge01", b))
        # Lighthouse on its platform in the west of the pond, with a footbridge from the shore.
        b = MeshBuilder()
        b.cylinder("Lighthouse_bridge_wet 01", [0, 0], 620, -260, 0, 32, tile_u=12, tile_v=1)
        b.cylinder("Bridge_stone 01", [0, 0], 620, 0, 60, 32, tile_u=12, tile_v=0.2)
        b.disc("Bridge_stone 01", [0, 0, 60], 620, 32, tile=300.0)
        self.add(geom("Lighthouse01b", b, frames=frame_at(-4400, 0)))
        b = MeshBuilder()
        b.cylinder("Paint 01", [0, 0], 330, 60, 1900, 24, tile_u=1, tile_v=1, radius_top=240)
        b.disc("Silver 01", [0, 0, 1900], 320, 24)
        b.cylinder("Silver 01", [0, 0], 300, 2150, 2420, 24, tile_u=2, tile_v=1, radius_top=10)
        self.add(geom("Lighthouse01", b, frames=frame_at(-4400, 0)))
        g = MeshBuilder()
        g.cylinder("Lamp_glass 01", [0, 0], 250, 1900, 2150, 24, tile_u=1, tile_v=1)
        self.add(geom("Lighthouse_lamp01", g, parent="Lighthouse01"))
        self.next_door([-60.0, -334.0], 0.0, "Lighthouse01", 60.0)
        b = MeshBuilder()
        b.box("Lighthouse_bridge 01", [-5200, 0, 55], [1300, 260, 20], tile=200.0)
        for x in (-5650, -5200, -4750):
            b.box("Lighthouse_bridge_wet 01", [x, 0, -100], [60, 200, 310], tile=200.0)
        self.add(geom("Lighthouse_bridge01", b))
        # Boat station: a wooden pier on the south shore with the flag mast at its end.
        b = MeshBuilder()
        b.box("Pier_wood 01", [0, -4700, 50], [500, 1900, 30], tile=200.0)
        for y in (-5500, -4900, -4300, -3800):
            for x in (-220, 220):
                b.box("Pier_wood 01", [x, y, -110], [40, 40, 300], tile=100.0)
        self.add(geom("Boat_station01", b))
        b = MeshBuilder()
        b.cylinder("Silver 01", [0, 0], 12, 60, 1300, 8, tile_u=1, tile_v=4)
        self.add(geom("Low_mast01", b, frames=frame_at(200, -3850)))
        self.add(self.flag())

    def flag(self):
        frames = []
        cols, rows, width, height = 9, 6, 300.0, 200.0
        for k in range(13):
            t = (k % 12) / 12.0
            b = MeshBuilder()
            grid = []
            for j in range(rows):
                row = []
                for i in range(cols):
                    u, v = i / (cols - 1), j / (rows - 1)
                    wave = math.sin(2 * math.pi * (u * 1.3 - t)) * 25.0 * u
                    p = [u * width, wave, -v * height]
                    n = normalize([-math.cos(2 * math.pi * (u * 1.3 - t)) * 0.4 * u, 1.0, 0.0])
                    row.append(b.vertex("Flag 01", p, n, [u, v]))
                grid.append(row)
            for j in range(rows - 1):
                for i in range(cols - 1):
                    b.triangle("Flag 01", grid[j][i], grid[j][i + 1], grid[j + 1][i + 1])
                    b.triangle("Flag 01", grid[j][i], grid[j + 1][i + 1], grid[j + 1][i])
            frames.append({"time": k * 100, "meshes": b.meshes()})
        return geom("Flag01", frames=frame_at(212, -3850, 1290), parent="Scene Root", frame_meshes=frames)

    def build_village(self):
        def church_extra(b):
            # Tower in front of the nave, with the clock and a golden cross.
            b.box("Plaster 01", [0, -1700, 1500], [700, 700, 3100], tile=300.0)
            for k in range(4):
                c = [[-380, -2080, 3050], [380, -2080, 3050], [380, -1320, 3050], [-380, -1320, 3050]]
                p0, p1 = c[k], c[(k + 1) % 4]
                top = b.vertex("Roof_slate 01", [0, -1700, 4200], normalize([0, 0, 1]), [0.5, 0])
                a = b.vertex("Roof_slate 01", p0, normalize([p0[0], p0[1] + 1700, 300]), [0, 2])
                bb = b.vertex("Roof_slate 01", p1, normalize([p1[0], p1[1] + 1700, 300]), [1, 2])
                b.triangle("Roof_slate 01", a, top, bb)
            b.box("Gold 01", [0, -1700, 4400], [30, 30, 400], tile=None)
            b.box("Gold 01", [0, -1700, 4480], [180, 30, 30], tile=None)
            b.quad("Clock_face 01", [[-220, -2054, 2480], [-220, -2054, 2920], [220, -2054, 2920], [220, -2054, 2480]],
                   normal=[0, -1, 0])

        church = Building(1800, 2800, 1300, 800, "Plaster 01", "Roof_slate 01", doors=(-650.0, 650.0), floors=1)
        self.building("Church01", 11500, 90, church, church_extra, occluder=True)
        self.next_door([-60.0, -2056.0], 0.0, "Church01")
        for hand, length, width, depth in (("Clock_Arrow_hour01", 120.0, 14.0, 6.0), ("Clock_Arrow_min01", 190.0, 9.0, 10.0)):
            b = MeshBuilder()
            b.quad("Clock_hands 01", [[-width, -0.15 * length, depth], [-width, length, depth], [width, length, depth],
                                      [width, -0.15 * length, depth]], normal=[0, 0, 1])
            self.add(geom(hand, b, parent="Church01",
                          frames=[{"time": 0, "matrix": [1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, -2056, 2700, 1]}]))
        self.building("Bank01", 10500, 20, Building(2000, 1600, 1100, 500, "Plaster_grey 01", "Roof_slate 01",
                                                    doors=(0.0, -650.0, 650.0)), occluder=True)
        self.building("Postoffice01", 10500, -30, Building(1800, 1500, 1000, 600, "Brick_yellow 01", "Roof_tiles 01",
                                                           doors=(0.0, -550.0, 550.0), plinth="Brick_wet 01"),
                      occluder=True)
        self.building("School01", 11000, -100, Building(2600, 1500, 1300, 700, "Brick 01", "Roof_tiles 01",
                                                        doors=(-900.0, -300.0, 300.0, 900.0), floors=2,
                                                        chimney=(700, 300)), occluder=True)
        houses = (("House01", 130, "Plaster 01", (600, 200)), ("House02", 150, "Plaster_blue 01", None),
                  ("House03", 170, "Brick 01", None), ("House04", 195, "Plaster 01", (-300, 200)),
                  ("Townhouse01", 215, "Brick_yellow 01", None), ("Townhouse03", 235, "Plaster_blue 01", None),
                  ("Mayor01", 60, "Plaster_grey 01", None), ("Pharmacy01", -5, "Plaster 01", None),
                  ("Skateshop01", -60, "Brick 01", (200, 200)))
        for i, (name, degrees, wall, chimney) in enumerate(houses):
            spec = Building(1200 + 150 * (i % 3), 1000, 700 + 150 * (i % 2), 500, wall,
                            "Roof_tiles 01" if i % 2 == 0 else "Roof_slate 01", doors=(0.0,), floors=2,
                            chimney=chimney)
            self.building(name, 11500 + 600 * (i % 2), degrees, spec)
        # Squares in front of the church and the school, each with a wet strip near the pond.
        for name, material, wet, degrees in (("Square_church01", "Square_church 01", "Square_church_wet 01", 90),
                                             ("Square_school01", "Square_school 01", "Square_school_wet 01", -100)):
            b = MeshBuilder()
            b.quad(material, [[-1600, -2000, 0], [-1600, 0, 0], [1600, 0, 0], [1600, -2000, 0]],
                   [[0, 6], [0, 0], [10, 0], [10, 6]], [0, 0, 1])
            b.quad(wet, [[-1600, -2600, 0], [-1600, -2000, 0], [1600, -2000, 0], [1600, -2600, 0]],
                   [[0, 2], [0, 0], [10, 0], [10, 2]], [0, 0, 1])
            x, y, angle = place(8600, degrees)
            self.add(geom(name, b, frames=frame_at(x, y, VILLAGE_LEVEL + 8, angle)))
        # Street furniture.
        b = MeshBuilder()
        b.box("Silver 01", [0, 0, 60], [50, 40, 120], tile=None)
        b.box("Paint 01", [0, 0, 150], [70, 50, 60], tile=None)
        self.add(geom("Mailbox01", b, frames=frame_at(7400, -4600, VILLAGE_LEVEL + 6, -30)))
        b = MeshBuilder()
        b.box("Paint 01", [0, 0, 130], [110, 110, 260], tile=None, skip=("-y",))
        b.quad("Window 01", [[-50, -56, 40], [-50, -56, 230], [50, -56, 230], [50, -56, 40]], normal=[0, -1, 0])
        self.add(geom("Telephonebooth01", b, frames=frame_at(7600, -4200, VILLAGE_LEVEL + 6, -30)))
        b = MeshBuilder()
        b.cylinder("Silver 01", [0, 0], 30, 0, 90, 10, tile_u=1, tile_v=1, caps=True)
        self.add(geom("Refuse_bin01", b, frames=frame_at(-6600, 2900, VILLAGE_LEVEL + 6)))
        for i, degrees in enumerate((45, 135, 225, 315), start=1):
            x, y, _ = place(7900, degrees)
            b = MeshBuilder()
            b.cylinder("Lamp_iron 01", [0, 0], 10, 0, 380, 8, tile_u=1, tile_v=2)
            b.box("Lamp_iron 01", [0, 0, 390], [70, 70, 20], tile=None)
            self.add(geom("Lamp_post%02d" % i, b, frames=frame_at(x, y, VILLAGE_LEVEL + 6)))
            g = MeshBuilder()
            g.box("Lamp_glass %02d" % (2 if i % 2 else 3), [0, 0, 440], [60, 60, 80], tile=None)
            self.add(geom("Lamp_glass%02d" % i, g, parent="Lamp_post%02d" % i))

    def build_trees(self):
        trees = [place(9000, degrees)[:2] for degrees in (108, 140, 163, 205, 250, 282, 330, 45)]
        for i, (x, y) in enumerate(trees, start=1):
            z = terrain_height(x, y)
            b = MeshBuilder()
            b.cylinder("Bark 01", [0, 0], 45, -40, 700, 8, tile_u=1, tile_v=3, radius_top=25)
            self.add(geom("Tree%02d" % i, b, frames=frame_at(x, y, z)))
            self.add(self.leaf_cluster("Tree_branch%02d" % i, x, y, z, i))
        firs = [(-15500, 9000), (-16500, 5000), (15500, -9500), (16800, -4000), (4000, 16200), (-3000, -16800),
                (-17000, -2500), (9500, 13800), (-11000, 12500), (12000, 11000)]
        for i, (x, y) in enumerate(firs, start=1):
            z = terrain_height(x, y)
            b = MeshBuilder()
            b.cylinder("Spruce_bark 01", [0, 0], 40, -40, 1500, 8, tile_u=1, tile_v=5, radius_top=8)
            self.add(geom("Spruce%02d" % i, b, frames=frame_at(x, y, z)))
            self.add(self.fir_branches("Snow_fir_branch%02d" % i, x, y, z, i))

    def leaf_cluster(self, name, x, y, z, seed):
        import random
        rng = random.Random(seed * 7)
        b = MeshBuilder()
        for k in range(14):
            a = rng.uniform(0, 2 * math.pi)
            r = rng.uniform(0, 260)
            cx, cy, cz = math.cos(a) * r, math.sin(a) * r, rng.uniform(520, 1050)
            size = rng.uniform(260, 380)
            phase = rng.random()
            for turn in (0.0, 60.0, 120.0):
                ux, uy = math.cos(math.radians(turn + k * 17)), math.sin(math.radians(turn + k * 17))
                c = [[cx - ux * size / 2, cy - uy * size / 2, cz - size / 2], [cx - ux * size / 2, cy - uy * size / 2, cz + size / 2],
                     [cx + ux * size / 2, cy + uy * size / 2, cz + size / 2], [cx + ux * size / 2, cy + uy * size / 2, cz - size / 2]]
                weights = [[q[2] / 1000.0, phase] for q in c]
                b.quad("Leaves 01", c, uvs2=weights)
        return geom(name, b, frames=frame_at(x, y, z))

    def fir_branches(self, name, x, y, z, seed):
        import random
        rng = random.Random(seed * 13)
        b = MeshBuilder()
        layers = 7
        for layer in range(layers):
            h = 300 + layer * 170
            reach = 520 * (1.0 - layer / layers) + 90
            for k in range(8):
                a = math.radians(k * 45 + layer * 22 + rng.uniform(-8, 8))
                ux, uy = math.cos(a), math.sin(a)
                px, py = -uy * 90, ux * 90
                tip = [ux * reach, uy * reach, h - reach * 0.35]
                c = [[px, py, h], [px + tip[0], py + tip[1], tip[2]], [-px + tip[0], -py + tip[1], tip[2]], [-px, -py, h]]
                weights = [[q[2] / 1600.0, rng.random()] for q in c]
                b.quad("Snow_fir 01", c, [[0, 1], [0, 0], [1, 0], [1, 1]], uvs2=weights)
        return geom(name, b, frames=frame_at(x, y, z))

    def build_effects(self):
        # Sun rays between the buildings, slanting along the sunlight.
        import random
        rng = random.Random(77)
        d = SUN_DIRECTION
        for i in range(1, 13):
            a = rng.uniform(0, 2 * math.pi)
            r = rng.uniform(6500, 10000)
            foot = [math.cos(a) * r, math.sin(a) * r, VILLAGE_LEVEL]
            length = 2600.0
            top = [foot[0] - d[0] * length, foot[1] - d[1] * length, foot[2] - d[2] * length]
            b = MeshBuilder()
            side = normalize(cross(d, [0, 0, 1]))
            for s in (side, normalize(cross(d, side))):
                hw = 90.0
                c = [[top[0] - s[0] * hw, top[1] - s[1] * hw, top[2] - s[2] * hw], [top[0] + s[0] * hw, top[1] + s[1] * hw, top[2] + s[2] * hw],
                     [foot[0] + s[0] * hw, foot[1] + s[1] * hw, foot[2] + s[2] * hw], [foot[0] - s[0] * hw, foot[1] - s[1] * hw, foot[2] - s[2] * hw]]
                b.quad("Sun_ray 01", c, [[0, 0], [1, 0], [1, 1], [0, 1]])
            self.add(geom("bb_Ray%02d" % i, b))
        # Smoke from three chimneys: two plumes each, in three texture groups.
        chimneys = [("House01", 600, 200, 1400), ("School01", 700, 300, 2240), ("Skateshop01", 200, 200, 1400)]
        for g, (parent, cx, cy, cz) in enumerate(chimneys, start=1):
            for k in (1, 2):
                b = MeshBuilder()
                for turn in (0.0, 90.0):
                    ux, uy = math.cos(math.radians(turn + 30 * k)), math.sin(math.radians(turn + 30 * k))
                    w, h = 260.0 + 80 * k, 900.0 + 200 * k
                    c = [[-ux * w, -uy * w, 0], [-ux * w, -uy * w, h], [ux * w, uy * w, h], [ux * w, uy * w, 0]]
                    b.quad("Smoke 01", c)
                self.add(geom("bb_Smoke%d_%d" % (g, k), b, parent=parent, frames=frame_at(cx, cy, cz)))
        # Rainbow far over the eastern hills, facing the village.
        b = MeshBuilder()
        radius, width, segs = 30000.0, 3000.0, 32
        ring = []
        for s in range(segs + 1):
            a = math.pi * s / segs
            ring.append((math.cos(a), math.sin(a), s / segs))
        for s in range(segs):
            c0, s0, u0 = ring[s]
            c1, s1, u1 = ring[s + 1]
            p = [[0, c0 * radius, s0 * radius], [0, c0 * (radius + width), s0 * (radius + width)],
                 [0, c1 * (radius + width), s1 * (radius + width)], [0, c1 * radius, s1 * radius]]
            b.quad("Rainbow 01", p, [[0, u0], [1, u0], [1, u1], [0, u1]], [-1, 0, 0])
        self.add(geom("Rainbow01", b, frames=frame_at(60000, 5000, -6000)))
        # The sun itself, far along the sunlight: only the pond's specular pass draws it (the
        # name lists hide it from the main pass), so that the water glitters under the sun.
        b = MeshBuilder()
        centre = [-SUN_DIRECTION[i] * 100000.0 for i in range(3)]
        r, u, _ = look_rows(SUN_DIRECTION)
        hw = 6000.0
        corner = lambda sr, su: [centre[i] + r[i] * sr * hw + u[i] * su * hw for i in range(3)]
        b.quad("Specular_sun 01", [corner(-1, -1), corner(-1, 1), corner(1, 1), corner(1, -1)])
        self.add(geom("Specularsun01", b))
        # Shadow boxes: the church porch, under the footbridge and the alley by the post office.
        for name, center, size in (("Shadow_Box01", [0, 12600, 150], [1400, 900, 600]),
                                   ("Shadow_Box02", [3300, 0, -50], [4800, 500, 260]),
                                   ("Shadow_box03", [8500, -6900, 200], [900, 700, 600])):
            b = MeshBuilder()
            b.box("Shadow_box 01", [0, 0, 0], size, tile=None)
            self.add(geom(name, b, frames=frame_at(*center)))

    def build_bridge_volume(self):
        # The space under the footbridge, where the people's shadows fade out: one face per mesh,
        # outward normals, the long sides split so that the volume has six upright faces.
        x0, x1, xm, y0, y1, z0, z1 = 800.0, 5800.0, 3300.0, -260.0, 260.0, -250.0, 400.0
        whole = ([(x0 + x1) / 2, 0, (z0 + z1) / 2], [x1 - x0, y1 - y0, z1 - z0])
        first = ([(x0 + xm) / 2, 0, (z0 + z1) / 2], [xm - x0, y1 - y0, z1 - z0])
        second = ([(xm + x1) / 2, 0, (z0 + z1) / 2], [x1 - xm, y1 - y0, z1 - z0])
        faces = [(first, "-y"), (second, "-y"), (whole, "+x"), (second, "+y"), (first, "+y"), (whole, "-x"),
                 (whole, "+z"), (whole, "-z")]
        meshes = []
        for (center, size), face in faces:
            b = MeshBuilder()
            b.box("Shadow_box 01", center, size, skip=[f for f in ("-y", "+x", "+y", "-x", "+z", "-z") if f != face])
            meshes.extend(b.meshes())
        self.add(geom("Bridge_volume01", meshes=meshes))

    def build_bird(self):
        # The bat that the scene clones into its flock: 18 frames of wing beats, high over the village.
        self.image("Bird01.png", tex.bat())
        self.material("Bird01 01", [("Diffuse", "Bird01.png"), ("Alpha", "Bird01.png")], two_sided=True)
        self.add(geom("Bird01", frames=frame_at(0, 5000, 16000), frame_meshes=animals.bird_frames("Bird01 01")))

    def build_dummies(self):
        self.add(dummy("Dummy_meter01", 6500, 0, 150))
        self.add(dummy("Dummy_meter02", 6600, 0, 150))
        self.add(dummy("Dummy_seashore01", -3000, -3500, 20))
        self.add(dummy("Dummy_dog01", -11000, 8500, 30))
        self.add(dummy("Dummy_dog02", 12000, -7000, 30))
        for i, (x, y) in enumerate(((0, 9000), (0, 0), (-4400, 0), (9000, 2500)), start=1):
            self.add(dummy("LookAtDummy_%02d" % i, x, y, 200))

    def build_sky_helpers(self):
        # The bird flock's region (centre, top of its height band, rim) and the sun of the lens flare,
        # far along the way the sunlight comes from.
        self.add(dummy("Birdarea_center01", 0, 2000, 12000))
        self.add(dummy("Birdarea_height01", 0, 2000, 14000))
        self.add(dummy("Birdarea_radius01", 20000, 2000, 12000))
        sun = [-150000.0 * c for c in SUN_DIRECTION]
        self.add(dummy("bb_Sun01", sun[0], sun[1], sun[2]))

    def build_cameras(self):
        fov, near, far = 0.8, 300.0, 250000.0

        def camera(name, keys, seconds):
            frames = []
            for k, (pos, target) in enumerate(keys):
                frames.append({"time": int(round(k * seconds * 1000 / max(1, len(keys) - 1))),
                               "matrix": look_matrix(pos, target)})
            self.cameras.append({"name": name, "parent": "Scene Root", "frames": frames,
                                 "projection": {"fovY": fov, "aspect": 4.0 / 3.0, "near": near, "far": far}})

        # Shots of four to six cameras a group, each from its start key through the middle to its end:
        # 1 the village from above, 2 the church square, 3 the lighthouse, 4 the fountain and the
        # footbridge, 5 the pond and its reflections, 6 the bank and the post office, 7 flights
        # over the valley, 8 the streets and the people.
        shots = {
            1: [(((0, -15000, 2500), (0, 0, 300)), ((6000, -14000, 2200), (0, 0, 300)), 30),
                (((-14000, -3000, 1800), (0, 2000, 500)), ((-13000, 4000, 1600), (0, 0, 400)), 25),
                (((12000, 9000, 2600), (0, 0, 200)), ((8000, 12000, 2400), (0, -1000, 200)), 32),
                (((15500, -2000, 1500), (0, 1000, 600)), ((15000, 2500, 1500), (0, -500, 600)), 28),
                (((-3000, 16000, 3200), (0, 0, 0)), ((3000, 16000, 3000), (0, 0, 0)), 36)],
            2: [(((4000, -9000, 250), (0, 11500, 1800)), ((2000, -7000, 300), (0, 11500, 2500)), 20),
                (((0, 6500, 400), (0, 11500, 2700)), ((0, 8000, 300), (0, 11500, 2700)), 24),
                (((-3500, 8200, 220), (0, 9600, 600)), ((-2500, 9000, 220), (1000, 9700, 500)), 26),
                (((2600, 5600, 250), (0, 9800, 1700)), ((1400, 6200, 250), (0, 9800, 2100)), 22),
                (((600, 9200, 350), (0, 0, 100)), ((-600, 9200, 350), (0, 0, 100)), 30)],
            3: [(((-7000, -2000, 300), (-4400, 0, 700)), ((-7000, 2000, 600), (-4400, 0, 900)), 22),
                (((-1800, 1200, 220), (-4400, 0, 900)), ((-1600, -1400, 300), (-4400, 0, 1000)), 28),
                (((-6500, 4200, 250), (-4400, 0, 900)), ((-5200, 5200, 250), (-4400, 0, 900)), 24),
                (((-600, 2600, 180), (-4400, 0, 700)), ((-1200, 3400, 180), (-4400, 0, 700)), 32)],
            4: [(((5800, 1000, 180), (0, 0, 350)), ((3000, 800, 200), (0, 0, 450)), 26),
                (((1500, -2500, 300), (0, 0, 500)), ((-1500, -2500, 300), (0, 0, 500)), 30),
                (((2600, 0, 400), (0, 0, 400)), ((1700, 0, 350), (0, 0, 450)), 22),
                (((1200, 1600, 1800), (0, 0, 200)), ((1600, 1000, 1000), (0, 0, 300)), 24),
                (((-400, 4200, 250), (0, 0, 400)), ((600, 3800, 250), (0, 0, 400)), 34)],
            5: [(((0, -7200, 260), (0, 0, 400)), ((-2500, -6800, 260), (0, 0, 400)), 40),
                (((7000, 4000, 400), (-3000, -1000, 300)), ((4500, 6500, 400), (-2000, -2000, 300)), 35),
                (((-6000, -7000, 350), (0, 0, 200)), ((-7500, -4500, 350), (0, 0, 200)), 45),
                (((2500, 6600, 300), (0, -2000, 200)), ((-2500, 6600, 300), (0, -2000, 200)), 42),
                (((7200, -1500, 260), (-4400, 0, 600)), ((7200, 1500, 260), (-4400, 0, 600)), 38),
                (((-3800, -3600, 150), (2000, 3000, 300)), ((-3000, -4300, 150), (2500, 2500, 300)), 50)],
            6: [(((9000, -3000, 600), (9860, 3590, 600)), ((8000, -1000, 500), (9860, 3590, 700)), 20),
                (((6000, -7500, 300), (9090, -5250, 600)), ((7200, -8000, 300), (9090, -5250, 600)), 24),
                (((7000, 2000, 220), (9867, 3591, 500)), ((7200, 3600, 220), (9867, 3591, 500)), 27),
                (((6200, -3300, 250), (9093, -5250, 500)), ((6600, -4800, 250), (9093, -5250, 500)), 23)],
            7: [(((0, 0, 9000), (0, 3000, 0)), ((3000, -3000, 8000), (0, 0, 0)), 60),
                (((-20000, -20000, 5000), (0, 0, 0)), ((-22000, -15000, 5000), (0, 0, 0)), 80),
                (((14000, 14000, 6000), (0, 0, 0)), ((19000, 4000, 6000), (0, 0, 0)), 70),
                (((0, -9000, 3500), (0, 6000, 500)), ((0, -4000, 3000), (0, 9000, 800)), 65)],
            8: [(((-3400, -7200, 260), (-1900, -10800, 700)), ((-600, -7000, 260), (-1900, -10800, 700)), 30),
                (((9000, 9000, 700), (0, 0, 300)), ((11000, 6000, 900), (0, 0, 300)), 36),
                (((-7600, 2400, 180), (-3000, 7000, 150)), ((-7000, 4000, 180), (-1000, 7600, 150)), 34),
                (((-5600, -7000, 220), (-3000, -8300, 250)), ((-5200, -6400, 220), (-3000, -8300, 250)), 26),
                (((14400, -3000, 220), (10000, -9000, 400)), ((13600, -5400, 220), (8000, -10500, 400)), 28)],
        }
        for group, entries in shots.items():
            for start, end, seconds in entries:
                middle = ([(start[0][i] + end[0][i]) / 2 for i in range(3)], [(start[1][i] + end[1][i]) / 2 for i in range(3)])
                camera("Camera%02d_%02d" % (group, seconds), [start, middle, end], seconds)
        # "Cam_overview01", first of the cameras by name, is what the fixed-camera mode shows by
        # default: the pond and the village from the south-east, before the shadow camera.
        self.cameras.append({"name": "Cam_overview01", "parent": "Scene Root",
                             "frames": [{"time": 0, "matrix": look_matrix([5400, -7600, 1400], [-1000, 1500, 300])}],
                             "projection": {"fovY": fov, "aspect": 4.0 / 3.0, "near": near, "far": far}})
        # "Camera01", the view the program's F1 key returns to: over the promenade towards the church.
        self.cameras.append({"name": "Camera01", "parent": "Scene Root",
                             "frames": [{"time": 0, "matrix": look_matrix([2500, -8000, 900], [0, 4000, 600])}],
                             "projection": {"fovY": fov, "aspect": 4.0 / 3.0, "near": near, "far": far}})
        # The projection shadows' camera: high up along the sunlight, looking down at the village.
        position = [-SUN_DIRECTION[0] * 90000, -SUN_DIRECTION[1] * 90000, -SUN_DIRECTION[2] * 90000]
        self.cameras.append({"name": "Cam_shadow01", "parent": "Scene Root",
                             "frames": [{"time": 0, "matrix": look_matrix(position, [0, 0, 0])}],
                             "projection": {"fovY": 0.28, "aspect": 1.81, "near": 10000.0, "far": 200000.0}})

    @staticmethod
    def set_animation_range(record):
        """An animated object's own range: its first and last matrix key, else its mesh keys."""
        frames = record.get("frames") or []
        times = [f.get("time", 0) for f in frames] if len(frames) > 1 else \
            [f.get("time", 0) for f in record.get("meshFrames", [])]
        if len(times) > 1:
            record["animTimeStart"] = min(times)
            record["animTimeEnd"] = max(times)

    def description(self):
        self.build_materials()
        self.build_ground()
        self.build_fountain_and_bridges()
        self.build_village()
        self.build_trees()
        self.build_effects()
        self.build_bird()
        self.build_bridge_volume()
        self.build_dummies()
        self.build_sky_helpers()
        self.build_cameras()
        for record in self.objects + self.cameras:
            self.set_animation_range(record)
        r, u, b = look_rows(SUN_DIRECTION)
        return {
            "metadata": "Dovenmere demo world, static part",
            "images": self.images,
            "materials": self.materials,
            "objects": self.objects,
            "lights": [{"name": "Sun01", "parent": "Scene Root", "type": "DIRECTIONAL",
                        "frames": [{"time": 0, "matrix": r + [0] + u + [0] + b + [0] + [0, 0, 50000, 1]}],
                        "diffuse": [1.0, 0.95, 0.85, 1], "specular": [1, 1, 1, 1], "ambient": [0, 0, 0, 1]}],
            "cameras": self.cameras,
            "environment": {"ambient": [0.38, 0.4, 0.46, 1]},
        }


# ---------------------------------------------------------------------------
# Sky

CUBE_FACES = sky.CUBE_FACES


def cube_face(face, size, specular=False):
    """A cube face of the sky at this size, with the cloud octaves that the size can hold."""
    return sky.face(face, size, SUN_DIRECTION, specular=specular)


def dds_bytes(faces, cube):
    """Uncompressed A8R8G8B8 DDS with a full mip chain; faces in cube order when cube."""
    size = faces[0].size[0]
    levels = int(math.log2(size)) + 1
    flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x1000 | 0x20000
    caps = 0x1000 | 0x8 | 0x400000
    caps2 = (0x200 | 0xFC00) if cube else 0
    header = struct.pack("<4sIIIIIII", b"DDS ", 124, flags, size, size, size * 4, 0, levels)
    header += b"\0" * 44
    header += struct.pack("<IIIIIIII", 32, 0x41, 0, 32, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000)
    header += struct.pack("<IIIII", caps, caps2, 0, 0, 0)
    body = bytearray()
    for face in faces:
        level = face.convert("RGBA")
        for _ in range(levels):
            r, g, b, a = level.split()
            body += tex.Image.merge("RGBA", (b, g, r, a)).tobytes()
            if level.size[0] > 1:
                level = level.resize((level.size[0] // 2, level.size[1] // 2), tex.Image.BOX)
    return header + bytes(body)


_SKY_BASE = {}


def sky_base(face):
    """The sky of one cube face at 128 texels (the environment cubes), computed once."""
    if face not in _SKY_BASE:
        _SKY_BASE[face] = cube_face(face, 128)
    return _SKY_BASE[face]


def skybox_description(size, cache=None):
    """The sky box pack: six faces drawn at the pack's own size (or copied from the cache)."""
    images, materials = [], []
    b = MeshBuilder()
    half = 50000.0
    names = sky.FACE_NAMES
    faces, cached = sky.jpeg_faces(size, SUN_DIRECTION, cache)
    print("Sky box %d %s" % (size, "copied from the cache" if cached else "drawn"))
    for face, data in enumerate(faces):
        name = "Skybox_%s%d.jpg" % (names[face], size)
        images.append({"name": name, "data": data})
        material = "Sky_%s 01" % names[face]
        materials.append({"name": material, "diffuse": [0, 0, 0, 1], "ambient": [1, 1, 1, 1],
                          "specular": [0, 0, 0, 1], "emissive": [1, 1, 1, 1], "power": 0.0, "twoSided": True,
                          "maps": [{"type": "Diffuse", "textures": [name], "texCoordChannel": 0,
                                    "addressModes": 40}]})
        axis, right, down = CUBE_FACES[face]
        corner = lambda s, t: [half * (axis[i] + s * right[i] + t * down[i]) for i in range(3)]
        # Seen from inside the box: texel (s, t) maps to uv ((s + 1) / 2, (t + 1) / 2).
        n = [-axis[0], -axis[1], -axis[2]]
        b.quad(material, [corner(-1, 1), corner(-1, -1), corner(1, -1), corner(1, 1)],
               [[0, 1], [0, 0], [1, 0], [1, 1]], n)
    return {"metadata": "Dovenmere sky box %d" % size, "images": images, "materials": materials,
            "objects": [geom("Skybox01", b)], "environment": {"ambient": [1, 1, 1, 1]}}


# ---------------------------------------------------------------------------

def write_pack(pb, description, path):
    from write_scene_pack import Writer, write_file
    scene = Writer(pb, HERE).scene(description)
    missing = scene.FindInitializationErrors()
    if missing:
        raise RuntimeError("%s: required fields missing: %s" % (path, ", ".join(missing[:5])))
    write_file(path, scene.SerializeToString())


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--cache", help="folder of the content cache for the sky boxes' faces")
    args = parser.parse_args(argv)
    sys.path.insert(0, args.schema)
    import Scene_pb2 as pb
    from write_scene_pack import write_file

    started = time.time()
    os.makedirs(args.output, exist_ok=True)
    write_pack(pb, World().description(), os.path.join(args.output, "dovenmere.Vexa"))
    for size in (2048, 1024):
        write_pack(pb, skybox_description(size, args.cache), os.path.join(args.output, "Skybox%d.vexa" % size))
    sky = [sky_base(face).resize((64, 64), tex.Image.BOX) for face in range(6)]
    darker = tex.Image.new("RGB", (64, 64), (140, 140, 140))
    cubes = {"Environment.dds": sky,
             "Environment_shadow.dds": [tex.ImageChops.multiply(face, darker) for face in sky],
             "Specular.dds": [cube_face(face, 64, specular=True) for face in range(6)],
             "Environment_fountain.dds": [face.resize((32, 32), tex.Image.BOX) for face in sky]}
    for name, faces in cubes.items():
        write_file(os.path.join(args.output, name), dds_bytes(faces, cube=True))
    write_file(os.path.join(args.output, "Bump.dds"), dds_bytes([tex.water_normals(256, 23)], cube=False))
    print("Demo world written to %s in %.1f s" % (args.output, time.time() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
