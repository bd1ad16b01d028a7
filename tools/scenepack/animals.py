"""Ducks, swans and the bird of the demo world: skeletons, skinned bodies and poses.

Ducks and swans are modelled at a tenth and a twelfth of their size (the unit scripts scale
them by 10 and 12); they face -y with the water line at z = 0. The bird faces +y, as the
flock turns its objects.
"""

import math

from figures import Skeleton, envelope, smooth

DUCK_RANGES = {"Float1": (0, 50), "Float1Dive": (50, 95), "Float1Cleaning": (95, 135),
               "Float1_to_Float2": (135, 145), "Float2": (145, 195), "Float2_to_Float1": (195, 205)}
DUCK_LAST_FRAME = 205
SWAN_RANGES = {"Quiet": (0, 50), "WingsUp": (50, 75), "WingWave": (75, 140), "WindDown": (140, 170),
               "Dive": (170, 260), "Cleaning": (260, 360)}
SWAN_LAST_FRAME = 360

ANIMAL_COLOURS = ["body", "head", "bill", "dark", "wing", "belly", "eye", "light"]


def animal_uv(colour):
    i = ANIMAL_COLOURS.index(colour)
    return [(i % 4 + 0.5) / 4.0, (i // 4 + 0.5) / 2.0]


# ---------------------------------------------------------------------------
# Ducks: a body bone with neck, head, tail and two wing bones.

def duck_bones(n):
    return {"root": "Duck_Bone01_%s" % n, "neck": "Duck_Bone02_%s" % n, "head": "Duck_Bone03_%s" % n,
            "tail": "Duck_Bone04_%s" % n, "lwing": "Duck_Bone05_%s" % n, "rwing": "Duck_Bone06_%s" % n}


def duck_skeleton(b):
    return Skeleton([(b["root"], None, [0, 0, 0.3]), (b["neck"], b["root"], [0, -1.5, 0.7]),
                     (b["head"], b["neck"], [0, -0.2, 1.3]), (b["tail"], b["root"], [0, 1.8, 0.4]),
                     (b["lwing"], b["root"], [0.7, 0.2, 0.6]), (b["rwing"], b["root"], [-0.7, 0.2, 0.6])])


def duck_body(builder, skeleton, b):
    rest = skeleton.rest_worlds()

    def at(name):
        m = rest[name]
        return [m[12], m[13], m[14]]

    root, neck, head, tail = at(b["root"]), at(b["neck"]), at(b["head"]), at(b["tail"])
    builder.ellipsoid([0, 0, root[2]], [1.0, 2.0, 0.8], "body", [(b["root"], 1.0)])
    builder.ellipsoid([0, 0.1, root[2] - 0.25], [0.9, 1.7, 0.55], "belly", [(b["root"], 1.0)])
    builder.segment(neck, head, 0.42, 0.38, "head", [(b["root"], 0.5), (b["neck"], 0.5)],
                    [(b["neck"], 0.5), (b["head"], 0.5)], sides=6)
    builder.ellipsoid([0, -0.25, head[2] + 0.3], [0.5, 0.65, 0.5], "head", [(b["head"], 1.0)], slices=8, stacks=5)
    builder.box([0, -1.05, head[2] + 0.2], [0.4, 0.7, 0.18], "bill", [(b["head"], 1.0)])
    for x in (-0.42, 0.42):
        builder.box([x, -0.45, head[2] + 0.45], [0.12, 0.16, 0.16], "eye", [(b["head"], 1.0)])
    builder.segment([0, tail[1] - 0.4, tail[2]], [0, tail[1] + 0.5, tail[2] + 0.35], 0.45, 0.1, "dark",
                    [(b["root"], 0.5), (b["tail"], 0.5)], [(b["tail"], 1.0)], sides=6, flatten=1.0)
    for side, x in (("lwing", 0.75), ("rwing", -0.75)):
        builder.ellipsoid([x, 0.4, root[2] + 0.35], [0.3, 1.3, 0.35], "wing", [(b[side], 1.0)], slices=8, stacks=4)


def duck_pose(b):
    def float1(u, bob=1.0):
        t = 2 * math.pi * u
        return {b["root"]: (2.0 * math.sin(t), 0.0, 0.0), "@root": (0.0, 0.0, 0.06 * math.sin(t) * bob),
                b["neck"]: (4.0 * math.sin(2 * t), 0.0, 0.0), b["head"]: (-4.0 * math.sin(2 * t), 0.0, 8.0 * math.sin(t))}

    rest2 = {b["neck"]: (30.0, 0.0, 0.0), b["head"]: (-25.0, 0.0, 0.0), "@root": (0.0, 0.0, -0.1)}

    def float2(u):
        t = 2 * math.pi * u
        pose = dict(rest2)
        pose[b["root"]] = (1.5 * math.sin(t), 0.0, 0.0)
        pose["@root"] = (0.0, 0.0, -0.1 + 0.05 * math.sin(t))
        return pose

    def blend(a, c, f):
        keys = set(a) | set(c)
        return {k: tuple(a.get(k, (0.0, 0.0, 0.0))[i] * (1 - f) + c.get(k, (0.0, 0.0, 0.0))[i] * f for i in range(3))
                for k in keys}

    def pose_at(frame):
        for name, (first, last) in DUCK_RANGES.items():
            if first <= frame <= last:
                u = (frame - first) / float(last - first)
                if name == "Float1":
                    return float1(u)
                if name == "Float2":
                    return float2(u)
                if name == "Float1_to_Float2":
                    return blend(float1(0.0), float2(0.0), smooth(u))
                if name == "Float2_to_Float1":
                    return blend(float2(1.0), float1(0.0), smooth(u))
                if name == "Float1Dive":
                    w = envelope(u, 0.3)
                    return {b["root"]: (75.0 * w, 0.0, 0.0), "@root": (0.0, -0.5 * w, -0.6 * w),
                            b["neck"]: (15.0 * w, 0.0, 0.0), b["tail"]: (20.0 * w, 0.0, 0.0),
                            b["lwing"]: (0.0, -15.0 * w, 0.0), b["rwing"]: (0.0, 15.0 * w, 0.0)}
                if name == "Float1Cleaning":
                    w = envelope(u, 0.25)
                    peck = math.sin(4 * math.pi * u)
                    return {b["neck"]: (25.0 * w, 0.0, 110.0 * w), b["head"]: ((30.0 + 15.0 * peck) * w, 0.0, 40.0 * w),
                            b["lwing"]: (0.0, -20.0 * w * max(0.0, peck), 0.0)}
        return {}

    return pose_at


# ---------------------------------------------------------------------------
# Swans: body, two neck bones, head, tail and two wings.

def swan_bones(n):
    return {"root": "Swan_Bone%s" % n, "neck": "Swan_Bone%s_Neck" % n, "neck2": "Swan_Bone%s_Neck1" % n,
            "head": "Swan_Bone%s_Head" % n, "tail": "Swan_Bone%s_Tail" % n, "lwing": "Swan_Bone%s_L_Wing" % n,
            "rwing": "Swan_Bone%s_R_Wing" % n}


def swan_skeleton(b):
    return Skeleton([(b["root"], None, [0, 0, 0.4]), (b["neck"], b["root"], [0, -2.6, 1.0]),
                     (b["neck2"], b["neck"], [0, -0.3, 2.2]), (b["head"], b["neck2"], [0, 0.5, 2.0]),
                     (b["tail"], b["root"], [0, 3.2, 0.6]), (b["lwing"], b["root"], [1.2, -0.6, 1.0]),
                     (b["rwing"], b["root"], [-1.2, -0.6, 1.0])])


def swan_body(builder, skeleton, b):
    rest = skeleton.rest_worlds()

    def at(name):
        m = rest[name]
        return [m[12], m[13], m[14]]

    root, neck, neck2, head, tail = at(b["root"]), at(b["neck"]), at(b["neck2"]), at(b["head"]), at(b["tail"])
    builder.ellipsoid([0, 0, root[2] + 0.2], [1.8, 3.4, 1.3], "body", [(b["root"], 1.0)])
    builder.segment(neck, neck2, 0.55, 0.45, "body", [(b["root"], 0.5), (b["neck"], 0.5)],
                    [(b["neck"], 0.5), (b["neck2"], 0.5)], sides=8)
    builder.segment(neck2, head, 0.45, 0.4, "body", [(b["neck"], 0.5), (b["neck2"], 0.5)],
                    [(b["neck2"], 0.5), (b["head"], 0.5)], sides=8)
    builder.ellipsoid([0, -0.3, head[2] + 0.2], [0.5, 0.8, 0.5], "body", [(b["head"], 1.0)], slices=8, stacks=5)
    builder.box([0, -1.3, head[2] + 0.05], [0.35, 0.9, 0.25], "bill", [(b["head"], 1.0)])
    builder.box([0, -0.8, head[2] + 0.2], [0.55, 0.3, 0.35], "dark", [(b["head"], 1.0)])
    builder.segment([0, tail[1] - 0.6, tail[2]], [0, tail[1] + 0.6, tail[2] + 0.4], 0.8, 0.15, "body",
                    [(b["root"], 0.5), (b["tail"], 0.5)], [(b["tail"], 1.0)], sides=6)
    for side, sign in (("lwing", 1.0), ("rwing", -1.0)):
        p = at(b[side])
        builder.ellipsoid([p[0] + sign * 0.3, p[1] + 1.4, p[2] + 0.1], [0.45, 2.6, 0.5], "wing", [(b[side], 1.0)],
                          slices=8, stacks=4)


def swan_pose(b):
    def quiet(u):
        t = 2 * math.pi * u
        return {b["root"]: (1.5 * math.sin(t), 0.0, 0.0), "@root": (0.0, 0.0, 0.08 * math.sin(t)),
                b["neck2"]: (3.0 * math.sin(t), 0.0, 0.0), b["head"]: (0.0, 0.0, 10.0 * math.sin(t))}

    def wings(lift, flap=0.0):
        # The folded wings point backwards; they lift (about x) and spread sideways (about z).
        a = 55.0 * lift + 25.0 * flap * lift
        spread = 55.0 * lift
        return {b["lwing"]: (a, 0.0, -spread), b["rwing"]: (a, 0.0, spread),
                b["neck"]: (-10.0 * lift, 0.0, 0.0), b["root"]: (-6.0 * lift, 0.0, 0.0)}

    def pose_at(frame):
        for name, (first, last) in SWAN_RANGES.items():
            if first <= frame <= last:
                u = (frame - first) / float(last - first)
                if name == "Quiet":
                    return quiet(u)
                if name == "WingsUp":
                    return wings(smooth(u))
                if name == "WingWave":
                    return wings(1.0, math.sin(2 * math.pi * u * 3))
                if name == "WindDown":
                    return wings(1.0 - smooth(u))
                if name == "Dive":
                    w = envelope(u, 0.25)
                    return {b["root"]: (60.0 * w, 0.0, 0.0), "@root": (0.0, -1.0 * w, -1.0 * w),
                            b["neck"]: (40.0 * w, 0.0, 0.0), b["neck2"]: (20.0 * w, 0.0, 0.0),
                            b["tail"]: (15.0 * w, 0.0, 0.0)}
                if name == "Cleaning":
                    w = envelope(u, 0.2)
                    peck = math.sin(6 * math.pi * u)
                    return {b["neck"]: (35.0 * w, 0.0, 60.0 * w), b["neck2"]: (60.0 * w, 0.0, 50.0 * w),
                            b["head"]: ((20.0 + 15.0 * peck) * w, 0.0, 0.0),
                            b["rwing"]: (0.0, 15.0 * w * max(0.0, peck), 0.0)}
        return {}

    return pose_at


# ---------------------------------------------------------------------------
# The bird: a rigid mesh key-framed over 18 frames of one wing beat.

def bird_frames(material, frames=18, span=60.0):
    """Mesh frames at 30 a second for frames 0 .. frames (the last equals the first)."""
    from figures import FRAME_MS
    result = []
    for k in range(frames + 1):
        flap = math.sin(2 * math.pi * k / frames)
        vertices, indices = [], []

        def v(p, uv):
            vertices.append({"p": [round(c, 3) for c in p], "n": [0.0, 0.0, 1.0], "uv": [uv]})
            return len(vertices) - 1

        # Body: a thin diamond along +y.
        body = [v([0, 22, 0], [0.5, 0.0]), v([-5, 0, 1], [0.42, 0.5]), v([0, -16, 0], [0.5, 1.0]), v([5, 0, 1], [0.58, 0.5])]
        indices += [body[0], body[1], body[2], body[0], body[2], body[3]]
        for sign in (-1.0, 1.0):
            outer = math.radians(35.0 * flap + 20.0 * math.sin(2 * math.pi * k / frames - 0.8))
            elbow_z = math.sin(math.radians(35.0 * flap)) * span * 0.5
            elbow_x = sign * math.cos(math.radians(35.0 * flap)) * span * 0.5
            tip_z = elbow_z + math.sin(outer) * span * 0.5
            tip_x = elbow_x + sign * math.cos(outer) * span * 0.5
            root_front, root_back = v([sign * 4, 8, 1], [0.5, 0.3]), v([sign * 4, -8, 1], [0.5, 0.7])
            elbow_front, elbow_back = v([elbow_x, 6, elbow_z], [0.5 + sign * 0.25, 0.35]), \
                v([elbow_x, -12, elbow_z], [0.5 + sign * 0.25, 0.75])
            tip = v([tip_x, -4, tip_z], [0.5 + sign * 0.5, 0.6])
            indices += [root_front, elbow_front, elbow_back, root_front, elbow_back, root_back,
                        elbow_front, tip, elbow_back]
        result.append({"time": int(round(k * FRAME_MS)),
                       "meshes": [{"material": material, "vertexFormat": 0x112, "vertices": vertices,
                                   "indices": indices}]})
    return result
