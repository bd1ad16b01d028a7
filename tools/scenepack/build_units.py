#!/usr/bin/env python3
"""Builds the demo world's animated data: the people, figures, ducks, swans and the
yachts, and the surface files of the walking ground and the grass.

Usage: build_units.py --schema DIR --output DIR

DIR (schema) holds Scene_pb2.py. The output folder receives "units.Vexa" (the walking people
with their skeletons, skinned meshes, hats and material carriers, the static figures with
their props and places, the walk surface "Unit_walk01" and the grass surface and sample),
"swans&ducks.Vexa" (ducks and swans with their skeletons, the animated duck and swan dummies,
the duck areas and the yachts with their path markers), the surface
files "Unit_walk01.bin" and "Grass_Surface01.bin", and the grass height map "Grass_Surface01_01.jpg".

Units, axes and water level as in build_world.py. Bone keys run at 30 frames a second; a
bone's first key is the pose its mesh is bound in. Everything comes from the code below with
fixed random seeds, so two runs write the same bytes.
"""

import argparse
import math
import os
import random
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import procedural as tex  # noqa: E402
import animals  # noqa: E402
import people  # noqa: E402
from figures import (FRAME_MS, SkinBuilder, bone_frames, frame_time, mul, point,  # noqa: E402
                     rotation, translation)
from shapes import MeshBuilder  # noqa: E402

WALK_LEVEL = 31.0   # the paved promenade
GROUND_LEVEL = 26.0

PEOPLE = ["Unit_f01", "Unit_f02", "Unit_f03", "Unit_f04", "Unit_m01", "Unit_m02", "Unit_m03",
          "Unit_k01", "Unit_k02", "Unit_k03", "Unit_k04"]
# Static figures: name, last frame, pose maker, places (group name and count).
PAINTERS = ["Unit_House painter%02d" % n for n in range(1, 6)]
HATS = {"Unit_hat01": "Unit_m01", "Unit_hat02": "Unit_f02"}

# Colours of each person: skin, hair, shirt, trousers, shoes; the " 02" and " 03" materials
# change the shirt and the trousers.
PALETTE = {
    "Unit_f01": ((233, 190, 160), (120, 70, 30), (200, 60, 70), (50, 60, 110), (60, 40, 30)),
    "Unit_f02": ((240, 205, 180), (220, 190, 110), (90, 150, 200), (200, 200, 190), (120, 40, 40)),
    "Unit_f03": ((160, 110, 80), (30, 25, 20), (240, 200, 60), (70, 70, 70), (30, 30, 30)),
    "Unit_f04": ((230, 180, 150), (170, 60, 30), (120, 180, 90), (90, 60, 40), (70, 50, 40)),
    "Unit_m01": ((225, 180, 150), (60, 45, 30), (70, 90, 140), (60, 60, 60), (40, 30, 25)),
    "Unit_m02": ((190, 140, 100), (25, 20, 15), (230, 230, 225), (40, 50, 80), (20, 20, 20)),
    "Unit_m03": ((235, 195, 170), (150, 150, 150), (110, 80, 60), (120, 110, 90), (60, 40, 30)),
    "Unit_k01": ((240, 200, 175), (200, 150, 70), (250, 120, 40), (40, 80, 160), (200, 200, 200)),
    "Unit_k02": ((200, 150, 110), (40, 30, 20), (80, 180, 170), (60, 60, 90), (150, 30, 30)),
    "Unit_k03": ((235, 190, 165), (150, 80, 40), (230, 90, 150), (90, 90, 110), (240, 240, 240)),
    "Unit_k04": ((225, 185, 160), (90, 60, 40), (60, 160, 60), (100, 70, 50), (30, 30, 60)),
    "Unit_House painter": ((225, 185, 155), (90, 70, 50), (235, 235, 230), (235, 235, 230), (60, 60, 60)),
    "Unit_f05": ((230, 190, 160), (140, 90, 50), (100, 130, 180), (60, 70, 100), (50, 50, 50)),
    "Unit_f06": ((235, 195, 170), (200, 180, 120), (170, 90, 140), (80, 70, 90), (70, 40, 40)),
    "Unit_f07": ((170, 120, 90), (30, 20, 15), (250, 210, 90), (110, 60, 50), (40, 30, 30)),
    "Unit_m04": ((220, 175, 145), (170, 170, 165), (80, 110, 80), (110, 100, 80), (50, 40, 30)),
    "Unit_m05": ((210, 165, 130), (50, 35, 25), (150, 40, 40), (50, 50, 60), (30, 30, 30)),
}
VARIANTS = {2: ((60, 120, 70), (90, 80, 70)), 3: ((150, 120, 200), (40, 40, 50))}


def body_for(name):
    kind = name[len("Unit_")] if not name.startswith("Unit_House") else "m"
    if kind == "k":
        return people.Body(name, s=0.7, shoulders=17.0, hair_long=name in ("Unit_k03",))
    if kind == "f":
        return people.Body(name, s=0.96, shoulders=17.0, hair_long=True)
    return people.Body(name, s=1.03, shoulders=20.0)


def atlas(colours):
    """The 4 x 2 colour cells of a figure's texture (see people.COLOURS)."""
    skin, hair, shirt, trousers, shoes = colours
    cells = [skin, hair, shirt, trousers, shoes, (25, 25, 30), (60, 50, 45), (235, 235, 235)]
    image = tex.Image.new("RGB", (64, 32))
    for i, colour in enumerate(cells):
        for y in range(16):
            for x in range(16):
                shade = 0.92 + 0.08 * tex.value_noise2(x / 4.0, y / 4.0, seed=i)
                image.putpixel(((i % 4) * 16 + x, (i // 4) * 16 + y), tuple(int(c * shade) for c in colour))
    return image


def angle_frames(x, y, z, degrees):
    return [{"time": 0, "rotate": [0, 0, degrees], "translate": [x, y, z]}]


def geom(name, parent="Scene Root", frames=None, meshes=None, frame_meshes=None):
    record = {"name": name, "parent": parent}
    if frames is not None:
        record["frames"] = frames
    if frame_meshes is not None:
        record["meshFrames"] = frame_meshes
    elif meshes:
        record["meshFrames"] = [{"time": 0, "meshes": meshes}]
    times = [f["time"] for f in (frames or [])]
    if len(times) < 2 and frame_meshes:
        times = [f["time"] for f in frame_meshes]
    if len(times) > 1:
        record["animTimeStart"], record["animTimeEnd"] = min(times), max(times)
    return record


def material(name, maps, two_sided=True, diffuse=(1, 1, 1, 1), emissive=(0, 0, 0, 1)):
    return {"name": name, "diffuse": list(diffuse), "ambient": [1, 1, 1, 1], "specular": [0, 0, 0, 1],
            "emissive": list(emissive), "power": 0.0, "twoSided": two_sided,
            "maps": [{"type": kind, "textures": [texture], "texCoordChannel": 0} for kind, texture in maps]}


def rigid(builder_mesh, scale=1.0):
    """A skinned mesh record turned into a plain one, scaled."""
    vertices = [{"p": [round(c * scale, 4) for c in v["p"]], "n": v["n"], "uv": v["uv"]} for v in builder_mesh["vertices"]]
    return {"material": builder_mesh["material"], "vertexFormat": 0x112, "vertices": vertices,
            "indices": builder_mesh["indices"]}


# The ducks and swans swim in the space of "Duck_area_Dummy01": the unit script sends them to
# random points of two boxes round the two area dummies (half sizes 8000 x 8000 and 5000 x 3000
# in that space), and the dummy's scale shrinks those boxes onto open water of the pond (world
# rectangles x0, y0, x1, y1): the first north of the fountain, the second between the lighthouse,
# the fountain and the pier. The birds' meshes and skeletons are enlarged by the inverse scale.
SWIM_SPACE = "Duck_area_Dummy01"
SWIM_HALF_SIZES = ((8000.0, 8000.0), (5000.0, 3000.0))
SWIM_SCALE = 3760.0 / 16000.0
SWIM_AREAS = ((-1880.0, 1100.0, 1880.0, 4860.0),
              (-3600.0, -2300.0, -3600.0 + 10000.0 * SWIM_SCALE, -2300.0 + 6000.0 * SWIM_SCALE))
BIRD_MARGIN = 250.0
POND_RADIUS = 5500.0
# What stands in the pond (build_world.py): circles (x, y, r) and boxes (x0, y0, x1, y1).
POND_CIRCLES = ((0.0, 0.0, 800.0), (-4400.0, 0.0, 620.0))
POND_BOXES = ((800.0, -180.0, 5800.0, 180.0), (-5850.0, -130.0, -4550.0, 130.0), (-250.0, -5650.0, 250.0, -3750.0))


def _area_centre(area):
    return ((area[0] + area[2]) / 2.0, (area[1] + area[3]) / 2.0)


# A point p of the swimming space lies at SWIM_ORIGIN + SWIM_SCALE * p in the world, and the
# script takes an area's centre from its dummy's world position: the first dummy is the space's
# origin, so the first area's world centre is (1 + scale) times it.
SWIM_ORIGIN = tuple(c / (1.0 + SWIM_SCALE) for c in _area_centre(SWIM_AREAS[0]))


def swim_local(world):
    return tuple((world[i] - SWIM_ORIGIN[i]) / SWIM_SCALE for i in range(2))


def swim_world(local):
    return tuple(SWIM_ORIGIN[i] + SWIM_SCALE * local[i] for i in range(2))


# The second dummy's world position q makes the second area's world centre origin + scale * q.
AREA2_LOCAL = swim_local(swim_local(_area_centre(SWIM_AREAS[1])))


def on_open_water(x, y, margin):
    if math.hypot(x, y) > POND_RADIUS - margin:
        return False
    if any(math.hypot(x - cx, y - cy) < r + margin for cx, cy, r in POND_CIRCLES):
        return False
    return not any(x0 - margin < x < x1 + margin and y0 - margin < y < y1 + margin for x0, y0, x1, y1 in POND_BOXES)


def loop_on_open_water(cx, cy, radius):
    return all(on_open_water(cx + radius * math.cos(a * math.pi / 16), cy + radius * math.sin(a * math.pi / 16), 0.0)
               for a in range(32)) and on_open_water(cx, cy, radius)


def check_swim_areas():
    """Every point the script can send a bird to lies on open water."""
    for index, (w, h) in enumerate(SWIM_HALF_SIZES):
        centre = _area_centre(SWIM_AREAS[index])
        for fx in (-1.0, -0.5, 0.0, 0.5, 1.0):
            for fy in (-1.0, -0.5, 0.0, 0.5, 1.0):
                x, y = centre[0] + fx * w * SWIM_SCALE, centre[1] + fy * h * SWIM_SCALE
                if not on_open_water(x, y, BIRD_MARGIN):
                    raise RuntimeError("swim area %d reaches off the water at (%.0f, %.0f)" % (index + 1, x, y))


# The tree that stands in the grass patch ("Tree05" of build_world.py) and the way its shadow
# falls (the sunlight's horizontal travel per unit of height).
GRASS_TREE = (9000.0 * math.cos(math.radians(250)), 9000.0 * math.sin(math.radians(250)))
SUN_SLANT = (0.887, 0.726)


def grass_texel_points(cx, cy, size, texels):
    """World x, y of every texel of a map over the grass patch, row 0 at the patch's far (+y) edge
    (the maps' v runs downwards, the height map's v is 1 - y)."""
    for j in range(texels):
        y = cy + size / 2 - (j + 0.5) / texels * size
        for i in range(texels):
            yield i, j, cx - size / 2 + (i + 0.5) / texels * size, y


def tree_shade(x, y):
    """0 in the open, up to 1 in the tree's shadow: the crown's shadow thrown along the sunlight
    and a darker ring round the trunk."""
    tx, ty = GRASS_TREE
    crown = math.hypot(x - (tx + SUN_SLANT[0] * 780.0), y - (ty + SUN_SLANT[1] * 780.0))
    shade = max(0.0, min(1.0, (480.0 - crown) / 160.0))
    # The trunk's shadow: a strip 90 wide from the foot to 700 along the sunlight.
    dx, dy = x - tx, y - ty
    along = (dx * SUN_SLANT[0] + dy * SUN_SLANT[1]) / math.hypot(*SUN_SLANT)
    across = abs(dx * SUN_SLANT[1] - dy * SUN_SLANT[0]) / math.hypot(*SUN_SLANT)
    if 0.0 < along < 700.0 * math.hypot(*SUN_SLANT):
        shade = max(shade, max(0.0, min(1.0, (60.0 - across) / 30.0)))
    return max(shade, max(0.0, min(1.0, (160.0 - math.hypot(dx, dy)) / 100.0)) * 0.6)


def grass_light_map(cx, cy, size, texels=64):
    """The grass surface's light map: sunlit ground, slightly mottled, with the tree's shadow."""
    image = tex.Image.new("RGB", (texels, texels))
    for i, j, x, y in grass_texel_points(cx, cy, size, texels):
        level = 0.84 * (0.94 + 0.06 * tex.fbm2(x / 300.0, y / 300.0, 3, seed=73))
        level *= 1.0 - 0.45 * tree_shade(x, y)
        v = int(255 * level)
        image.putpixel((i, j), (v, v, int(v * 0.96)))
    return image


def grass_height_map(cx, cy, size, texels=128):
    """"Grass_Surface01_01.jpg": how tall the grass grows (grey, 0 none): clumps of tall grass,
    none at the tree's foot, shorter in its shade, low along a trodden path and at the edges."""
    image = tex.Image.new("L", (texels, texels))
    tx, ty = GRASS_TREE
    for i, j, x, y in grass_texel_points(cx, cy, size, texels):
        clumps = tex.fbm2(x / 180.0, y / 180.0, 4, seed=74)
        h = 0.35 + 0.75 * clumps
        h *= 1.0 - 0.4 * tree_shade(x, y)
        if math.hypot(x - tx, y - ty) < 110.0:
            h = 0.0
        # A path trodden across the patch from the promenade to the road.
        path = abs((x - cx) * 0.8 - (y - cy) * 0.6 - 250.0 * math.sin((x - cx) / 400.0))
        h *= min(1.0, 0.25 + path / 160.0)
        edge = min(x - (cx - size / 2), (cx + size / 2) - x, y - (cy - size / 2), (cy + size / 2) - y)
        h *= min(1.0, edge / 120.0)
        image.putpixel((i, j), max(0, min(255, int(255 * h))))
    return image


def facing(dx, dy):
    """The rotation about z (degrees) that turns a model facing -y to face (dx, dy)."""
    return math.degrees(math.atan2(dx, -dy))


class Places:
    """Spots in front of the village's buildings and on the promenade, from the static world."""

    def __init__(self):
        import build_world
        world = build_world.World()
        world.build_fountain_and_bridges()
        world.build_village()
        self.objects = {o["name"]: o for o in world.objects}
        self.buildings = []
        for name in ("Church01", "Bank01", "Postoffice01", "School01", "House01", "House02", "House03", "House04",
                     "Townhouse01", "Townhouse03", "Mayor01", "Pharmacy01", "Skateshop01"):
            record = self.objects[name]
            frame = record["frames"][0]
            xs, ys = [], []
            for mesh in record["meshFrames"][0]["meshes"]:
                for v in mesh["vertices"]:
                    xs.append(v["p"][0])
                    ys.append(v["p"][1])
            rects = [(min(xs), max(xs), min(ys), max(ys))]
            if name == "Church01":
                # The nave and the tower in front of it, each with the roof's overhang.
                rects = [(min(xs), max(xs), -1460.0, max(ys)), (-350.0, 350.0, min(ys), -1350.0)]
            self.buildings.append((name, frame["translate"], frame["rotate"][2], rects))

    def inside_building(self, x, y, margin=40.0):
        for _, t, angle, rects in self.buildings:
            a = math.radians(angle)
            dx, dy = x - t[0], y - t[1]
            lx = dx * math.cos(a) + dy * math.sin(a)
            ly = -dx * math.sin(a) + dy * math.cos(a)
            for x0, x1, y0, y1 in rects:
                if x0 - margin <= lx <= x1 + margin and y0 - margin <= ly <= y1 + margin:
                    return True
        return False

    def front(self, name, along, distance):
        """A point before the front wall (local -y) of a building, along its width, and the
        angle that faces the wall from there."""
        for n, t, angle, rects in self.buildings:
            if n == name:
                y0 = min(r[2] for r in rects if r[0] <= along <= r[1])
                a = math.radians(angle)
                lx, ly = along, y0 + 60.0 - distance  # the roof overhangs the wall by 60
                x = t[0] + lx * math.cos(a) - ly * math.sin(a)
                y = t[1] + lx * math.sin(a) + ly * math.cos(a)
                return x, y, angle + 180.0
        raise KeyError(name)


# ---------------------------------------------------------------------------
# The units pack

class UnitsPack:
    def __init__(self, places):
        self.places = places
        self.images = []
        self.materials = []
        self.objects = []
        self.figures = {}  # name -> (skeleton, body)

    def image(self, name, picture, kind="png"):
        self.images.append({"name": name, "data": tex.encode(picture, kind)})

    def figure(self, name, position, angle, pose_at, last_frame, forced=(), material_name=None):
        """A dummy with the skinned mesh and its skeleton under it."""
        body = body_for(name)
        skeleton = body.skeleton()
        dummy_name = name + "_Dummy01"
        self.objects.append(geom(dummy_name, frames=angle_frames(position[0], position[1], position[2], angle)))
        frames = bone_frames(skeleton, pose_at, last_frame, forced)
        bind = skeleton.worlds({bone: frames[bone][0]["matrix"] for bone in frames})
        builder = SkinBuilder(material_name or name + " 01", people.atlas_uv)
        body.build(builder, skeleton)
        self.objects.append(geom(name, parent=dummy_name, meshes=[builder.mesh(skeleton, bind)]))
        for bone, parent, _ in skeleton.bones:
            self.objects.append(geom(bone, parent=parent or dummy_name, frames=frames[bone]))
        self.figures[name] = (skeleton, body, bind)
        return body

    def person_materials(self, name, palette_key):
        colours = PALETTE[palette_key]
        stem = name.replace(" ", "_")
        self.image(stem + "_01.png", atlas(colours))
        self.materials.append(material(name + " 01", [("Diffuse", stem + "_01.png")]))

    def build_people(self):
        for i, name in enumerate(PEOPLE):
            self.person_materials(name, name)
            colours = PALETTE[name]
            for variant, (shirt, trousers) in VARIANTS.items():
                image = "%s_%02d.png" % (name, variant)
                self.image(image, atlas((colours[0], colours[1], shirt, trousers, colours[4])))
                self.materials.append(material("%s %02d" % (name, variant), [("Diffuse", image)]))
            a = 2 * math.pi * (i + 0.5) / len(PEOPLE)
            position = (7000.0 * math.cos(a), 7000.0 * math.sin(a), WALK_LEVEL)
            body = self.figure(name, position, math.degrees(a), people.people_pose(people.bone_names(name), name[5] == "k"),
                               people.PEOPLE_LAST_FRAME, self.forced_frames(name[5] == "k"))
            del body
            # The material carriers of the other two skins, hidden by the scripts.
            carrier = MeshBuilder()
            for variant in (2, 3):
                carrier.box("%s %02d" % (name, variant), [0, 0, 0], [4, 4, 4])
            self.objects.append(geom(name + "_mat01", frames=angle_frames(0, 0, -1000, 0), meshes=carrier.meshes()))

    @staticmethod
    def forced_frames(kid):
        ranges = people.KID_RANGES if kid else people.ADULT_RANGES
        frames = set(people.HAND_EVENT_FRAMES)
        for first, last in ranges.values():
            frames.update((first, last))
        return frames

    def build_hats(self):
        self.image("Unit_hats.png", atlas(((90, 60, 40), (40, 40, 45), (150, 30, 30), (230, 220, 190), (0, 0, 0))))
        for hat, owner in HATS.items():
            for variant in (1, 2):
                self.materials.append(material("%s %02d" % (hat, variant), [("Diffuse", "Unit_hats.png")]))
            _, body, bind = self.figures[owner]
            s = body.s
            b = MeshBuilder()
            colour = people.atlas_uv("shirt" if hat == "Unit_hat01" else "hair")
            band = people.atlas_uv("trousers")
            crown = "%s 01" % hat
            b.cylinder(crown, [0, 0], 11.5 * s, 0, 9 * s, 10, caps=True)
            b.disc(crown, [0, 0, 0.5], 16 * s, 12, up=True)
            b.disc(crown, [0, 0, 0.0], 16 * s, 12, up=False)
            meshes = b.meshes()
            for mesh in meshes:
                for k, v in enumerate(mesh["vertices"]):
                    v["uv"] = [band if 1.0 < v["p"][2] < 3.0 else colour]
            head = body.b["head"]
            self.objects.append(geom(hat, parent=head, frames=[{"time": 0, "translate": [0, 1.5 * s, 19 * s]}],
                                     meshes=meshes))
            carrier = MeshBuilder()
            carrier.box("%s 02" % hat, [0, 0, 0], [4, 4, 4])
            self.objects.append(geom(hat + "_mat01", frames=angle_frames(0, 0, -1000, 0), meshes=carrier.meshes()))

    def prop(self, name, parent, offset, build, material_name, colours, rotate=(0, 0, 0)):
        image = name.replace(" ", "_") + ".png"
        self.image(image, atlas(colours))
        self.materials.append(material(material_name, [("Diffuse", image)]))
        b = MeshBuilder()
        build(b, material_name)
        meshes = b.meshes()
        for mesh in meshes:
            for v in mesh["vertices"]:
                v["uv"] = [people.atlas_uv("shirt" if v["p"][2] > 0 else "trousers")]
        self.objects.append(geom(name, parent=parent, frames=[{"time": 0, "rotate": list(rotate), "translate": offset}],
                                 meshes=meshes))

    def build_static_figures(self):
        places = self.places
        # Painters before five houses, each with a paint roller in the right hand.
        painter_houses = ["House01", "House03", "Mayor01", "Pharmacy01", "Skateshop01"]
        for n, (name, house) in enumerate(zip(PAINTERS, painter_houses), start=1):
            x, y, angle = places.front(house, -250.0, 70.0)
            self.objects.append(geom("Dummy_painter%02d_01" % n, frames=angle_frames(x, y, GROUND_LEVEL, angle)))
            self.person_materials(name, "Unit_House painter")
            body = self.figure(name, (x, y, GROUND_LEVEL), angle, people.painter_pose(people.bone_names(name), 80), 80,
                               (0, 80))

            def roller(b, m):
                b.cylinder(m, [0, 0], 2.0, -40, 0, 6)
                b.box(m, [0, 0, -42], [24, 6, 6])
            self.prop("Paint roller%02d" % n, body.b["rhand"], [0, -2, -8], roller, "Roller%02d 01" % n,
                      ((200, 200, 200), (0, 0, 0), (240, 240, 240), (90, 60, 40), (0, 0, 0)), rotate=(-90, 0, 0))
        # Sitting figures on benches by the promenade.
        benches = []
        for group, name, degrees, drinking in ((1, "Unit_f06", (100, 250), False), (2, "Unit_m04", (170, 300), True)):
            spots = []
            for k, d in enumerate(degrees, start=1):
                a = math.radians(d)
                x, y = 7600.0 * math.cos(a), 7600.0 * math.sin(a)
                angle = d - 90.0
                self.objects.append(geom("Dummy_sitting%02d_%02d" % (group, k),
                                         frames=angle_frames(x, y, WALK_LEVEL, angle)))
                spots.append((x, y, angle))
            benches += spots
            self.person_materials(name, name)
            body = self.figure(name, (spots[0][0], spots[0][1], WALK_LEVEL), spots[0][2],
                               people.sitting_pose(people.bone_names(name), 400, drinking), 400, (0, 400))
            if drinking:
                def cup(b, m):
                    b.cylinder(m, [0, 0], 4.0, -5, 5, 8, caps=True)
                self.prop("Cup01", body.b["rhand"], [0, -4, -8], cup, "Cup01 01",
                          ((240, 240, 235), (0, 0, 0), (240, 240, 235), (120, 60, 40), (0, 0, 0)))
            else:
                def book(b, m):
                    b.box(m, [0, 0, 0], [22, 3, 16])
                self.prop("Book01", body.b["rhand"], [-6, -6, -6], book, "Book01 01",
                          ((0, 0, 0), (0, 0, 0), (160, 40, 40), (240, 235, 220), (0, 0, 0)), rotate=(-60, 0, 0))
        self.image("bench.jpg", tex.wood(64), "jpg")
        self.materials.append(material("Bench 01", [("Diffuse", "bench.jpg")]))
        for n, (x, y, angle) in enumerate(benches, start=1):
            b = MeshBuilder()
            b.box("Bench 01", [0, 8, 42], [170, 42, 6], tile=100.0)
            b.box("Bench 01", [0, 32, 72], [170, 5, 40], tile=100.0)
            for lx in (-70, 70):
                b.box("Bench 01", [lx, 8, 20], [6, 36, 40], tile=100.0)
            self.objects.append(geom("Bench%02d" % n, frames=angle_frames(x, y, WALK_LEVEL, angle), meshes=b.meshes()))
        # Standing figures at the pond's edge, looking over the water.
        for group, name, degrees in ((1, "Unit_f07", (40, 205)), (2, "Unit_m05", (140, 320))):
            spots = []
            for k, d in enumerate(degrees, start=1):
                a = math.radians(d)
                x, y = 5950.0 * math.cos(a), 5950.0 * math.sin(a)
                self.objects.append(geom("Dummy_standing%02d_%02d" % (group, k),
                                         frames=angle_frames(x, y, WALK_LEVEL, d - 90.0)))
                spots.append((x, y, d - 90.0))
            self.person_materials(name, name)
            self.figure(name, (spots[0][0], spots[0][1], WALK_LEVEL), spots[0][2],
                        people.standing_pose(people.bone_names(name), 300), 300, (0, 300))
        # The window washer and her thirteen windows, with her bucket beside her.
        windows = [("Bank01", (-400, 400, -800, 800)), ("Postoffice01", (-300, 300, 700)), ("School01", (-600, 600)),
                   ("Church01", (-400, 400)), ("House02", (300,)), ("House04", (-300,)), ("Townhouse01", (250,))]
        counts = [4, 3, 2, 2, 2]
        spots = [(b, along) for b, alongs in windows for along in alongs]
        k = 0
        first = None
        for group, count in enumerate(counts, start=1):
            for j in range(1, count + 1):
                building, along = spots[k]
                k += 1
                x, y, angle = places.front(building, along, 60.0)
                level = WALK_LEVEL if math.hypot(x, y) < 8200 else GROUND_LEVEL
                self.objects.append(geom("Dummy_washer%02d_%02d" % (group, j), frames=angle_frames(x, y, level, angle)))
                first = first or (x, y, level, angle)
        self.person_materials("Unit_f05", "Unit_f05")
        self.figure("Unit_f05", first[:3], first[3], people.washer_pose(people.bone_names("Unit_f05"), 240), 240,
                    (0, 240))

        def bucket(b, m):
            b.cylinder(m, [0, 0], 14, 0, 24, 10, radius_top=16, caps=False)
            b.disc(m, [0, 0, 1], 14, 10)
        self.prop("Inventory01", "Unit_f05_Dummy01", [45, 10, 0], bucket, "Inventory01 01",
                  ((0, 0, 0), (0, 0, 0), (60, 110, 190), (40, 70, 140), (0, 0, 0)))

    def build_walk_surface(self):
        """The promenade and the village streets round the pond up to the houses, without the
        buildings' footprints, with the lighthouse's footbridge and platform: two meshes."""
        step, half = 200.0, 12000.0
        self.materials.append(material("Unit_walk 01", []))
        n = int(2 * half / step)
        halves = [({}, [], []), ({}, [], [])]

        def height(x, y):
            return WALK_LEVEL if math.hypot(x, y) <= 8200.0 else GROUND_LEVEL

        def vertex(part, i, j):
            table, vertices, _ = part
            if (i, j) not in table:
                x, y = -half + i * step, -half + j * step
                table[(i, j)] = len(vertices)
                vertices.append({"p": [x, y, height(x, y)], "n": [0.0, 0.0, 1.0]})
            return table[(i, j)]

        for j in range(n):
            for i in range(n):
                cx, cy = -half + (i + 0.5) * step, -half + (j + 0.5) * step
                r = math.hypot(cx, cy)
                if r < 5850.0 or r > half or self.places.inside_building(cx, cy):
                    continue
                part = halves[0 if cx < 0 else 1]
                a, b, c, d = vertex(part, i, j), vertex(part, i + 1, j), vertex(part, i + 1, j + 1), vertex(part, i, j + 1)
                part[2].extend([a, c, b, a, d, c])
        # The lighthouse's footbridge (top at 65) and the platform round the tower (60), a little
        # wider than the stone so that the door's outer dummy stands on it.
        _, vertices, indices = halves[0]

        def quad(corners):
            base = len(vertices)
            for p in corners:
                vertices.append({"p": list(p), "n": [0.0, 0.0, 1.0]})
            indices.extend([base, base + 2, base + 1, base, base + 3, base + 2])

        quad([(-5950, -130, 65), (-4560, -130, 65), (-4560, 130, 65), (-5950, 130, 65)])
        for s in range(24):
            a0, a1 = 2 * math.pi * s / 24, 2 * math.pi * (s + 1) / 24
            ring = [(-4400 + r * math.cos(a), r * math.sin(a), 60.0) for r, a in ((345, a0), (680, a0), (680, a1), (345, a1))]
            quad(ring)
        meshes = [{"material": "Unit_walk 01", "vertexFormat": 0x012, "vertices": part[1], "indices": part[2]}
                  for part in halves]
        self.objects.append(geom("Unit_walk01", meshes=meshes))
        return meshes

    def build_grass(self):
        """The grass surface (two meshes with a light map) and the grass sample (one tuft)."""
        self.image("Grass_surface01.jpg", tex.grass(256, 71), "jpg")
        cx, cy = 8800.0 * math.cos(math.radians(250)), 8800.0 * math.sin(math.radians(250))
        size, cells = 1400.0, 8
        self.image("Grass_surface01_light.jpg", grass_light_map(cx, cy, size), "jpg")
        self.materials.append(material("Grass_surface 01", [("Diffuse", "Grass_surface01.jpg"),
                                                           ("Light", "Grass_surface01_light.jpg")], two_sided=False))
        self.grass_height_map = grass_height_map(cx, cy, size)
        meshes = []
        for part in range(2):
            vertices, indices, table = [], [], {}
            for j in range(cells):
                for i in range(cells // 2 * part, cells // 2 * (part + 1)):
                    ids = []
                    for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                        key = (i + di, j + dj)
                        if key not in table:
                            u, v = key[0] / cells, key[1] / cells
                            table[key] = len(vertices)
                            vertices.append({"p": [cx - size / 2 + u * size, cy - size / 2 + v * size, GROUND_LEVEL + 0.5],
                                             "n": [0.0, 0.0, 1.0], "uv": [[u * 4, (1 - v) * 4], [u, 1 - v]]})
                        ids.append(table[key])
                    a, b, c, d = ids
                    indices.extend([a, c, b, a, d, c])
            meshes.append({"material": "Grass_surface 01", "vertexFormat": 0x212, "vertices": vertices,
                           "indices": indices})
        self.objects.append(geom("Grass_Surface01", meshes=meshes))
        blade = tex.Image.new("RGBA", (64, 64), (0, 0, 0, 0))
        draw = tex.ImageDraw.Draw(blade)
        rng = random.Random(72)
        for _ in range(9):
            x = rng.randint(8, 56)
            draw.polygon([(x - 3, 63), (x + 3, 63), (x + rng.randint(-10, 10), rng.randint(2, 20))],
                         fill=(60 + rng.randint(0, 40), 120 + rng.randint(0, 50), 40, 255))
        self.image("Grass_sample01.png", blade)
        self.materials.append(material("Grass_sample 01", [("DiffuseAlpha", "Grass_sample01.png")]))
        b = MeshBuilder()
        for turn in (0.0, 60.0, 120.0):
            ux, uy = math.cos(math.radians(turn)) * 15, math.sin(math.radians(turn)) * 15
            b.quad("Grass_sample 01", [[-ux, -uy, 0], [-ux, -uy, 30], [ux, uy, 30], [ux, uy, 0]])
        self.objects.append(geom("Grass_Sample01", frames=angle_frames(0, 0, -2000, 0), meshes=b.meshes()))
        return meshes

    def description(self):
        self.build_people()
        self.build_hats()
        self.build_static_figures()
        walk = self.build_walk_surface()
        grass = self.build_grass()
        return ({"metadata": "Dovenmere demo world, people", "images": self.images, "materials": self.materials,
                 "objects": self.objects}, walk, grass)


# ---------------------------------------------------------------------------
# The pond pack: ducks, swans and the yachts

class PondPack:
    def __init__(self):
        self.images = []
        self.materials = []
        self.objects = []

    def image(self, name, picture, kind="png"):
        self.images.append({"name": name, "data": tex.encode(picture, kind)})

    def animal_material(self, name, colours):
        image = tex.Image.new("RGB", (64, 32))
        for i, colour in enumerate(colours):
            for y in range(16):
                for x in range(16):
                    image.putpixel(((i % 4) * 16 + x, (i // 4) * 16 + y), colour)
        file = name.replace(" ", "_") + ".png"
        self.image(file, image)
        self.materials.append(material(name, [("Diffuse", file)]))

    def skinned_animal(self, dummy, mesh_name, bones, skeleton, body, pose_at, last, forced, position, angle, mat):
        """A duck or swan: its dummy in the swimming space, and under it the skinned mesh and its
        skeleton, both enlarged by the inverse of the space's scale (vertices and bone offsets), so
        that the bird keeps its size in the world."""
        local = swim_local(position)
        self.objects.append(geom(dummy, parent=SWIM_SPACE, frames=angle_frames(local[0], local[1], 0.0, angle)))
        frames = bone_frames(skeleton, pose_at, last, forced)
        bind = skeleton.worlds({bone: frames[bone][0]["matrix"] for bone in frames})
        builder = SkinBuilder(mat, animals.animal_uv)
        body(builder, skeleton, bones)
        grow = 1.0 / SWIM_SCALE
        mesh = builder.mesh(skeleton, bind)
        for vertex in mesh["vertices"]:
            vertex["p"] = [round(c * grow, 4) for c in vertex["p"]]
        self.objects.append(geom(mesh_name, parent=dummy, meshes=[mesh]))
        for bone, parent, _ in skeleton.bones:
            keys = [dict(key, matrix=key["matrix"][:12] + [c * grow for c in key["matrix"][12:15]] + key["matrix"][15:])
                    for key in frames[bone]]
            self.objects.append(geom(bone, parent=parent or dummy, frames=keys))
        return builder.mesh(skeleton, skeleton.rest_worlds())

    def build_ducks_and_swans(self):
        self.animal_material("Duck 01", [(120, 95, 70), (30, 90, 50), (230, 180, 40), (40, 35, 35), (110, 90, 80),
                                         (150, 130, 110), (10, 10, 10), (230, 230, 230)])
        self.animal_material("Swan 01", [(245, 245, 240), (245, 245, 240), (230, 110, 30), (20, 20, 20),
                                         (235, 235, 230), (240, 240, 235), (10, 10, 10), (250, 250, 250)])
        # The areas the ducks and swans swim in, first: the birds' dummies hang from the first.
        self.objects.append(geom(SWIM_SPACE, frames=[{"time": 0, "scale": [SWIM_SCALE] * 3, "rotate": [0, 0, 0],
                                                      "translate": list(SWIM_ORIGIN) + [0.0]}]))
        self.objects.append(geom("Duck_area_Dummy02", parent=SWIM_SPACE,
                                 frames=angle_frames(AREA2_LOCAL[0], AREA2_LOCAL[1], 0.0, 0)))
        rng = random.Random(81)
        forced_duck = set(v for r in animals.DUCK_RANGES.values() for v in r)
        duck_rest = None
        for n in range(1, 10):
            tag = "%02d" % n
            area = SWIM_AREAS[0 if n <= 5 else 1]
            start = (rng.uniform(area[0], area[2]), rng.uniform(area[1], area[3]))
            bones = animals.duck_bones(tag)
            duck_rest = self.skinned_animal("Duck_Dummy" + tag, "Duck" + tag, bones, animals.duck_skeleton(bones),
                                            animals.duck_body, animals.duck_pose(bones), animals.DUCK_LAST_FRAME,
                                            forced_duck, start, rng.uniform(0, 360), "Duck 01")
        forced_swan = set(v for r in animals.SWAN_RANGES.values() for v in r)
        swan_rest = None
        for n in range(1, 5):
            tag = "%02d" % n
            area = SWIM_AREAS[0]
            start = (rng.uniform(area[0], area[2]), rng.uniform(area[1], area[3]))
            bones = animals.swan_bones(tag)
            swan_rest = self.skinned_animal("Swan_Dummy" + tag, "Swan" + tag, bones, animals.swan_skeleton(bones),
                                            animals.swan_body, animals.swan_pose(bones), animals.SWAN_LAST_FRAME,
                                            forced_swan, start, rng.uniform(0, 360), "Swan 01")
        # Dummies that swim a duck or a swan round a loop of their own (a minute a round), each
        # loop on open water.
        for kind, count, rest, scale in (("Duck", 9, duck_rest, 10.0), ("Swan", 7, swan_rest, 12.0)):
            for n in range(1, count + 1):
                while True:
                    centre_a, centre_r = rng.uniform(0, 2 * math.pi), rng.uniform(1500, 4200)
                    cx, cy = centre_r * math.cos(centre_a), centre_r * math.sin(centre_a)
                    radius = rng.uniform(400, 900)
                    if loop_on_open_water(cx, cy, radius + BIRD_MARGIN):
                        break
                sense = 1 if n % 2 else -1
                frames = []
                for k in range(31):
                    t = 2 * math.pi * k / 30 * sense
                    x, y = cx + radius * math.cos(t), cy + radius * math.sin(t)
                    dx, dy = -math.sin(t) * sense, math.cos(t) * sense
                    frames.append({"time": k * 2000, "rotate": [0, 0, facing(dx, dy)], "translate": [x, y, 0.0]})
                name = "%s_Dummy_anim%02d" % (kind, n)
                self.objects.append(geom(name, frames=frames))
                self.objects.append(geom("%s_anim%02d" % (kind, n), parent=name, meshes=[rigid(rest, scale)]))

    def build_yachts(self):
        colours = {"white": (240, 240, 236), "navy": (30, 40, 80), "wood": (150, 100, 60), "metal": (200, 200, 205),
                   "cream": (240, 230, 200), "red": (200, 50, 40), "blue": (60, 110, 190), "yellow": (240, 200, 60)}
        for name, colour in colours.items():
            self.image("yacht_%s.png" % name, tex.Image.new("RGB", (8, 8), colour))
        sets = {"Yacht_L1 ": ["white", "wood", "white", "metal", "metal", "white", "white", "red"],
                "Yacht_L2 ": ["white", "wood", "white", "metal", "metal", "red", "yellow", "blue"],
                "Yacht_R1 ": ["navy", "wood", "cream", "metal", "metal", "cream", "cream", "yellow"],
                "Yacht_R2 ": ["navy", "wood", "cream", "metal", "metal", "blue", "white", "red"]}
        for stem, parts in sets.items():
            for i, colour in enumerate(parts, start=1):
                self.materials.append(material("%s%02d" % (stem, i), [("Diffuse", "yacht_%s.png" % colour)]))
        paths = {1: [(-5100, 1000), (-4000, 2600), (-2000, 3800), (0, 4300), (2000, 3800), (4000, 2600), (5100, 1000)],
                 2: [(-5100, -1000), (-3900, -2500), (-1600, -3100), (1600, -3100), (3900, -2500), (5100, -1000)]}
        for n, points in paths.items():
            for k, (x, y) in enumerate(points, start=1):
                self.objects.append(geom("Yacht%02d_%02d" % (n, k), frames=angle_frames(x, y, 0.0, 0)))
        for n, stem in ((1, "Yacht_L1 "), (2, "Yacht_R1 ")):
            start = paths[1][0] if n == 1 else paths[1][-1]
            self.objects.append(geom("Dummy_Yacht%02d" % n, frames=angle_frames(start[0], start[1], 0.0, 0)))
            self.objects.append(geom("Yacht%02d" % n, parent="Dummy_Yacht%02d" % n, meshes=yacht_meshes(stem)))

    def description(self):
        self.build_ducks_and_swans()
        self.build_yachts()
        return {"metadata": "Dovenmere demo world, ducks, swans and yachts", "images": self.images,
                "materials": self.materials, "objects": self.objects}


def yacht_meshes(stem):
    """Hull, deck, cabin, mast, boom, mainsail, jib and pennant, each its own mesh with the
    set's material of its number; the yacht sails along +x."""
    parts = []

    def builder(i):
        b = MeshBuilder()
        parts.append((b, "%s%02d" % (stem, i)))
        return b, "%s%02d" % (stem, i)

    # Hull: a pointed prism from the keel line to the deck.
    b, m = builder(1)
    deck = [(260, 0), (150, 75), (-200, 80), (-260, 60), (-260, -60), (-200, -80), (150, -75)]
    for k in range(len(deck)):
        (x0, y0), (x1, y1) = deck[k], deck[(k + 1) % len(deck)]
        b.quad(m, [[x0 * 0.85, y0 * 0.4, -40], [x0, y0, 45], [x1, y1, 45], [x1 * 0.85, y1 * 0.4, -40]])
    b2, m2 = builder(2)
    for k in range(1, len(deck) - 1):
        a, c, d = deck[0], deck[k], deck[k + 1]
        i0 = b2.vertex(m2, [a[0], a[1], 45], [0, 0, 1], [0, 0])
        i1 = b2.vertex(m2, [c[0], c[1], 45], [0, 0, 1], [1, 0])
        i2 = b2.vertex(m2, [d[0], d[1], 45], [0, 0, 1], [1, 1])
        b2.triangle(m2, i0, i2, i1)
    b3, m3 = builder(3)
    b3.box(m3, [-60, 0, 70], [160, 90, 50])
    b4, m4 = builder(4)
    b4.cylinder(m4, [40, 0], 6, 45, 760, 6)
    b5, m5 = builder(5)
    b5.box(m5, [-80, 0, 115], [240, 8, 8])
    b6, m6 = builder(6)
    for side in (1, -1):
        corners = [[40, 0, 120], [40, 0, 740], [-195, 0, 120]]
        ids = [b6.vertex(m6, c, [0, side, 0], [0.5, 0.5]) for c in corners]
        if side > 0:
            b6.triangle(m6, *ids)
        else:
            b6.triangle(m6, ids[0], ids[2], ids[1])
    b7, m7 = builder(7)
    for side in (1, -1):
        corners = [[46, 0, 700], [255, 0, 55], [46, 0, 110]]
        ids = [b7.vertex(m7, c, [0, side, 0], [0.5, 0.5]) for c in corners]
        if side > 0:
            b7.triangle(m7, *ids)
        else:
            b7.triangle(m7, ids[0], ids[2], ids[1])
    b8, m8 = builder(8)
    b8.quad(m8, [[40, 0, 740], [40, 0, 770], [-20, 0, 755], [-20, 0, 755]])
    meshes = []
    for b, m in parts:
        meshes += b.meshes()
    return meshes


# ---------------------------------------------------------------------------
# Surface files

def surface_file(meshes, cells_x, cells_y):
    """The surface file of an object of these meshes (placed at the origin): the program's
    vertical rays at every lattice point, with the fingerprint (0, 0, 0) of a two-mesh object."""
    from write_surface import build_surface, ray_down_hit, surface_bytes
    triangles, points = [], []
    for mesh in meshes:
        world = [v["p"] for v in mesh["vertices"]]
        points.extend(world)
        idx = mesh["indices"]
        for i in range(0, len(idx) - 2, 3):
            triangles.append((world[idx[i]], world[idx[i + 1]], world[idx[i + 2]]))
    # Bucket the triangles by their boxes so that each ray tries only its neighbours.
    bucket = 250.0
    buckets = {}
    for t in triangles:
        x0, x1 = min(p[0] for p in t), max(p[0] for p in t)
        y0, y1 = min(p[1] for p in t), max(p[1] for p in t)
        for bx in range(int(math.floor(x0 / bucket)), int(math.floor(x1 / bucket)) + 1):
            for by in range(int(math.floor(y0 / bucket)), int(math.floor(y1 / bucket)) + 1):
                buckets.setdefault((bx, by), []).append(t)

    def hit(all_triangles, x, y, top):
        near = buckets.get((int(math.floor(x / bucket)), int(math.floor(y / bucket))), [])
        return ray_down_hit(near, x, y, top)

    import write_surface
    original = write_surface.ray_down_hit
    write_surface.ray_down_hit = hit
    try:
        grid, nodes = build_surface(triangles, points, cells_x, cells_y)
    finally:
        write_surface.ray_down_hit = original
    return surface_bytes(grid, nodes, cells_x, cells_y, (0, 0, 0)), len(nodes)


def write_pack(pb, description, path):
    from write_scene_pack import Writer, packed_serializer, write_file
    scene = Writer(pb, HERE).scene(description)
    missing = scene.FindInitializationErrors()
    if missing:
        raise RuntimeError("%s: required fields missing: %s" % (path, ", ".join(missing[:5])))
    write_file(path, packed_serializer(pb)(scene))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--schema", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    sys.path.insert(0, args.schema)
    import Scene_pb2 as pb
    from write_scene_pack import write_file

    started = time.time()
    check_swim_areas()
    os.makedirs(args.output, exist_ok=True)
    pack = UnitsPack(Places())
    units, walk, grass = pack.description()
    write_pack(pb, units, os.path.join(args.output, "units.Vexa"))
    write_file(os.path.join(args.output, "Grass_Surface01_01.jpg"), tex.encode(pack.grass_height_map, "jpg", 92))
    write_pack(pb, PondPack().description(), os.path.join(args.output, "swans&ducks.Vexa"))
    for name, meshes, cells in (("Unit_walk01.bin", walk, 200), ("Grass_Surface01.bin", grass, 60)):
        data, nodes = surface_file(meshes, cells, cells)
        write_file(os.path.join(args.output, name), data)
    sizes = ", ".join("%s %d bytes" % (name, os.path.getsize(os.path.join(args.output, name)))
                      for name in ("units.Vexa", "swans&ducks.Vexa", "Unit_walk01.bin", "Grass_Surface01.bin"))
    print("Units, animals and yachts written to %s in %.1f s: %s" % (args.output, time.time() - started, sizes))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
