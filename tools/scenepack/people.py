"""The people of the demo world: one skeleton layout for every person and figure, the body
mesh skinned to it, and the poses of the animations the unit scripts play.

Units are centimetres, z is up and a person faces -y (the units turn their model so).
"""

import math

from figures import Skeleton, SkinBuilder, envelope, smooth

# Frame ranges of the walking people (kids have a shorter walk and a run).
PEOPLE_RANGES = {"Look1": (0, 36), "Look2": (37, 73), "Open": (80, 150), "Knock": (151, 201),
                 "Talk1": (202, 242), "Talk2": (243, 293), "Talk3": (294, 354)}
ADULT_RANGES = dict(PEOPLE_RANGES, Stand=(75, 79), Walk=(355, 391))
KID_RANGES = dict(PEOPLE_RANGES, Stand=(74, 79), Walk=(355, 379), Run=(380, 396))
PEOPLE_LAST_FRAME = 396
# The frames at which the scene hangs its key and knocking sounds on the right hand.
HAND_EVENT_FRAMES = (81, 152)

COLOURS = ["skin", "hair", "shirt", "trousers", "shoes", "dark", "hat", "light"]


def atlas_uv(colour):
    """Each colour is one cell of a 4 x 2 texture."""
    i = COLOURS.index(colour)
    return [(i % 4 + 0.5) / 4.0, (i // 4 + 0.5) / 2.0]


def bone_names(prefix):
    # A unit's clone adds a number to every name: no bone may be named like another plus digits.
    b = prefix + "_Bip01"
    return {"root": b, "pelvis": b + " Pelvis", "spine": b + " Spine", "chest": b + " Chest", "neck": b + " Neck",
            "head": b + " Head", "lupper": b + " L UpperArm", "lfore": b + " L Forearm", "lhand": b + " L Hand",
            "rupper": b + " R UpperArm", "rfore": b + " R Forearm", "rhand": b + " R Hand",
            "lthigh": b + " L Thigh", "lcalf": b + " L Calf", "lfoot": b + " L Foot",
            "rthigh": b + " R Thigh", "rcalf": b + " R Calf", "rfoot": b + " R Foot"}


class Body:
    """Proportions of one figure (s scales an adult of 175 cm)."""

    def __init__(self, prefix, s=1.0, shoulders=19.0, hair_long=False):
        self.prefix = prefix
        self.s = s
        self.shoulders = shoulders * s
        self.hair_long = hair_long
        self.b = bone_names(prefix)

    def skeleton(self):
        s, b = self.s, self.b
        return Skeleton([
            (b["root"], None, [0, 0, 95 * s]),
            (b["pelvis"], b["root"], [0, 0, 0]),
            (b["spine"], b["pelvis"], [0, 0, 8 * s]),
            (b["chest"], b["spine"], [0, 0, 25 * s]),
            (b["neck"], b["chest"], [0, 0, 22 * s]),
            (b["head"], b["neck"], [0, 0, 8 * s]),
            (b["lupper"], b["chest"], [self.shoulders, 0, 17 * s]),
            (b["lfore"], b["lupper"], [0, 0, -29 * s]),
            (b["lhand"], b["lfore"], [0, 0, -26 * s]),
            (b["rupper"], b["chest"], [-self.shoulders, 0, 17 * s]),
            (b["rfore"], b["rupper"], [0, 0, -29 * s]),
            (b["rhand"], b["rfore"], [0, 0, -26 * s]),
            (b["lthigh"], b["pelvis"], [10 * s, 0, -4 * s]),
            (b["lcalf"], b["lthigh"], [0, 0, -43 * s]),
            (b["lfoot"], b["lcalf"], [0, 0, -42 * s]),
            (b["rthigh"], b["pelvis"], [-10 * s, 0, -4 * s]),
            (b["rcalf"], b["rthigh"], [0, 0, -43 * s]),
            (b["rfoot"], b["rcalf"], [0, 0, -42 * s]),
        ])

    def build(self, builder, skeleton):
        """The body parts in the rest pose, each skinned to its bones."""
        s, b = self.s, self.b
        rest = skeleton.rest_worlds()

        def at(name):
            m = rest[name]
            return [m[12], m[13], m[14]]

        def one(name):
            return [(name, 1.0)]

        def half(a, c):
            return [(a, 0.5), (c, 0.5)]

        pelvis, chest, neck, head = at(b["pelvis"]), at(b["chest"]), at(b["neck"]), at(b["head"])
        # Hips and trousers' top, belly and chest.
        builder.segment([0, 0, pelvis[2] - 12 * s], [0, 0, pelvis[2] + 8 * s], 15 * s, 14 * s, "trousers",
                        one(b["pelvis"]), half(b["pelvis"], b["spine"]), flatten=0.7)
        builder.segment([0, 0, pelvis[2] + 8 * s], chest, 14 * s, 16 * s, "shirt", half(b["pelvis"], b["spine"]),
                        half(b["spine"], b["chest"]), caps=False, flatten=0.65)
        builder.segment(chest, [0, 0, neck[2]], 16 * s, 13 * s, "shirt", half(b["spine"], b["chest"]),
                        one(b["chest"]), flatten=0.65)
        builder.segment([0, 0, neck[2] - 2 * s], [0, 0, head[2] + 2 * s], 5 * s, 5 * s, "skin", one(b["chest"]),
                        half(b["neck"], b["head"]), sides=6)
        # Head with hair, eyes and nose (the face looks along -y).
        builder.ellipsoid([0, 0, head[2] + 12 * s], [9 * s, 10 * s, 12 * s], "skin", one(b["head"]))
        builder.ellipsoid([0, 1.5 * s, head[2] + 16 * s], [9.6 * s, 10 * s, 9 * s], "hair", one(b["head"]))
        if self.hair_long:
            builder.box([0, 6 * s, head[2] + 5 * s], [17 * s, 6 * s, 18 * s], "hair", one(b["head"]))
        builder.box([0, -10 * s, head[2] + 10 * s], [2.5 * s, 3 * s, 4 * s], "skin", one(b["head"]))
        for x in (-3.5 * s, 3.5 * s):
            builder.box([x, -9 * s, head[2] + 14 * s], [2.4 * s, 1.2 * s, 1.6 * s], "dark", one(b["head"]))
        # Arms: sleeves on the upper arms, bare forearms, hands.
        for side in ("l", "r"):
            upper, fore, hand = b[side + "upper"], b[side + "fore"], b[side + "hand"]
            p_up, p_fore, p_hand = at(upper), at(fore), at(hand)
            builder.segment(p_up, p_fore, 5.5 * s, 4.5 * s, "shirt", half(b["chest"], upper), half(upper, fore))
            builder.segment(p_fore, p_hand, 4.3 * s, 3.6 * s, "skin", half(upper, fore), half(fore, hand))
            builder.box([p_hand[0], p_hand[1], p_hand[2] - 6 * s], [4 * s, 7 * s, 13 * s], "skin", one(hand))
        # Legs: trousers down to the ankles, shoes pointing forward.
        for side in ("l", "r"):
            thigh, calf, foot = b[side + "thigh"], b[side + "calf"], b[side + "foot"]
            p_thigh, p_calf, p_foot = at(thigh), at(calf), at(foot)
            builder.segment(p_thigh, p_calf, 8 * s, 6.5 * s, "trousers", half(b["pelvis"], thigh), half(thigh, calf))
            builder.segment(p_calf, p_foot, 6.3 * s, 5 * s, "trousers", half(thigh, calf), half(calf, foot))
            builder.box([p_foot[0], p_foot[1] - 5 * s, p_foot[2] - 1 * s], [9 * s, 25 * s, 8 * s], "shoes",
                        one(foot))


# ---------------------------------------------------------------------------
# Poses

def walk_pose(b, u, amplitude=1.0, run=False):
    """One cycle of walking (or running) at phase u in [0, 1): the left leg swings forward
    in the first half, the arms swing against the legs."""
    phi = 2 * math.pi * u
    pose = {}
    swing = (28.0 if not run else 42.0) * amplitude
    for side, shift in (("l", 0.0), ("r", math.pi)):
        a = phi + shift
        thigh = -swing * math.sin(a)
        knee = 6.0 + (48.0 if not run else 80.0) * max(0.0, math.cos(a)) * amplitude
        pose[b[side + "thigh"]] = (thigh, 0.0, 0.0)
        pose[b[side + "calf"]] = (knee, 0.0, 0.0)
        pose[b[side + "foot"]] = (-0.35 * knee + 0.4 * thigh, 0.0, 0.0)
        arm = (20.0 if not run else 35.0) * amplitude * math.sin(a)
        sideways = -7.0 if side == "l" else 7.0
        pose[b[side + "upper"]] = (arm, sideways, 0.0)
        pose[b[side + "fore"]] = ((-18.0 if not run else -80.0) + 6.0 * math.sin(a), 0.0, 0.0)
    pose[b["pelvis"]] = (0.0, 0.0, 6.0 * math.sin(phi))
    pose[b["chest"]] = (-8.0 if run else 0.0, 0.0, -7.0 * math.sin(phi))
    pose[b["head"]] = (4.0 if run else 0.0, 0.0, 0.0)
    pose["@root"] = (0.0, 0.0, (3.5 if run else 2.0) * (math.cos(2 * phi) - 1.0))
    return pose


def rest_arms(b, pose=None):
    pose = dict(pose or {})
    pose.setdefault(b["lupper"], (0.0, -7.0, 0.0))
    pose.setdefault(b["rupper"], (0.0, 7.0, 0.0))
    pose.setdefault(b["lfore"], (-8.0, 0.0, 0.0))
    pose.setdefault(b["rfore"], (-8.0, 0.0, 0.0))
    return pose


def look_pose(b, u, to_left):
    w = envelope(u, 0.3)
    turn = 38.0 if to_left else -38.0
    return rest_arms(b, {b["neck"]: (0.0, 0.0, turn * 0.45 * w), b["head"]: ((-6.0 if not to_left else 3.0) * w, 0.0,
                                                                              turn * 0.55 * w),
                         b["chest"]: (0.0, 0.0, turn * 0.2 * w)})


def stand_pose(b, u):
    return rest_arms(b, {b["chest"]: (1.5 * math.sin(2 * math.pi * u), 0.0, 0.0)})


def open_pose(b, u):
    """Reaches for the lock with the right hand, turns the key, lowers the arm."""
    w = envelope(u, 0.2)
    turn = 35.0 * math.sin(4 * math.pi * max(0.0, min(1.0, (u - 0.25) / 0.45))) * w
    return rest_arms(b, {b["rupper"]: (-55.0 * w, 7.0 - 12.0 * w, 0.0), b["rfore"]: (-8.0 - 45.0 * w, 0.0, 0.0),
                         b["rhand"]: (0.0, turn, 0.0), b["head"]: (12.0 * w, 0.0, 0.0)})


def knock_pose(b, u):
    """Raises the right fist and knocks three times."""
    w = envelope(u, 0.2)
    beat = max(0.0, math.sin(6 * math.pi * max(0.0, min(1.0, (u - 0.2) / 0.6))))
    return rest_arms(b, {b["rupper"]: (-62.0 * w, 7.0 - 10.0 * w, 0.0),
                         b["rfore"]: (-8.0 - (70.0 - 25.0 * beat) * w, 0.0, 0.0)})


def talk_pose(b, u, kind):
    w = envelope(u, 0.25)
    t = 2 * math.pi * u
    if kind == 1:
        pose = {b["rupper"]: (-25.0 * w, 7.0, 0.0), b["rfore"]: (-8.0 - (50.0 + 20.0 * math.sin(2 * t)) * w, 0.0, 0.0),
                b["head"]: (6.0 * math.sin(3 * t) * w, 0.0, 0.0)}
    elif kind == 2:
        pose = {b["lupper"]: (-20.0 * w, -7.0 - 20.0 * w, 0.0), b["lfore"]: (-8.0 - 60.0 * w, 0.0, 0.0),
                b["rupper"]: (-15.0 * w, 7.0, 0.0), b["rfore"]: (-8.0 - 40.0 * w, 0.0, 0.0),
                b["rhand"]: (0.0, 0.0, 30.0 * math.sin(3 * t) * w), b["neck"]: (0.0, 0.0, 10.0 * math.sin(t) * w)}
    else:
        pose = {b["lupper"]: (-10.0 * w, -7.0 - 25.0 * w * (0.5 + 0.5 * math.sin(2 * t)), 0.0),
                b["rupper"]: (-10.0 * w, 7.0 + 25.0 * w * (0.5 + 0.5 * math.sin(2 * t)), 0.0),
                b["lfore"]: (-8.0 - 50.0 * w, 0.0, 0.0), b["rfore"]: (-8.0 - 50.0 * w, 0.0, 0.0),
                b["head"]: (0.0, 10.0 * math.sin(t) * w, 0.0)}
    return rest_arms(b, pose)


def people_pose(b, kid):
    ranges = KID_RANGES if kid else ADULT_RANGES

    def pose_at(frame):
        for name, (first, last) in ranges.items():
            if first <= frame <= last:
                u = (frame - first) / float(last - first)
                if name == "Look1":
                    return look_pose(b, u, True)
                if name == "Look2":
                    return look_pose(b, u, False)
                if name == "Stand":
                    return stand_pose(b, u)
                if name == "Open":
                    return open_pose(b, u)
                if name == "Knock":
                    return knock_pose(b, u)
                if name.startswith("Talk"):
                    return talk_pose(b, u, int(name[4]))
                if name == "Walk":
                    return walk_pose(b, u)
                if name == "Run":
                    return walk_pose(b, u, run=True)
        return rest_arms(b)

    return pose_at


# Static figures: "Animation" from frame 0 to the last frame, looping.

def painter_pose(b, last):
    def pose_at(frame):
        u = frame / float(last)
        t = 2 * math.pi * u
        return rest_arms(b, {b["rupper"]: (-150.0 + 22.0 * math.sin(t), 7.0, 0.0),
                             b["rfore"]: (-25.0 - 10.0 * math.sin(t), 0.0, 0.0),
                             b["lupper"]: (-20.0, -10.0, 0.0), b["lfore"]: (-70.0, 0.0, 0.0),
                             b["head"]: (-18.0 + 6.0 * math.sin(t), 0.0, 0.0),
                             b["chest"]: (3.0 * math.sin(t), 0.0, 0.0)})
    return pose_at


def sitting_pose(b, last, drinking):
    """Sitting on a bench; reads (left and right hand before the chest) or now and then lifts a cup."""
    def pose_at(frame):
        u = frame / float(last)
        pose = {b["lthigh"]: (-88.0, -4.0, 0.0), b["rthigh"]: (-88.0, 4.0, 0.0), b["lcalf"]: (85.0, 0.0, 0.0),
                b["rcalf"]: (85.0, 0.0, 0.0), b["lfoot"]: (3.0, 0.0, 0.0), b["rfoot"]: (3.0, 0.0, 0.0),
                "@root": (0.0, 0.0, -46.0)}
        if drinking:
            sip = smooth((math.sin(2 * math.pi * u * 2) - 0.3) / 0.7)
            pose.update({b["rupper"]: (-20.0 - 25.0 * sip, 10.0, 0.0), b["rfore"]: (-70.0 - 50.0 * sip, 0.0, 0.0),
                         b["head"]: (-12.0 * sip, 0.0, 0.0), b["lupper"]: (-10.0, -10.0, 0.0),
                         b["lfore"]: (-60.0, 0.0, 0.0)})
        else:
            page = 8.0 * math.sin(2 * math.pi * u * 4)
            pose.update({b["lupper"]: (-28.0, -4.0, 0.0), b["rupper"]: (-28.0, 4.0, 0.0),
                         b["lfore"]: (-80.0, 0.0, 12.0), b["rfore"]: (-80.0 + page, 0.0, -12.0),
                         b["head"]: (22.0, 0.0, 6.0 * math.sin(2 * math.pi * u))})
        return rest_arms(b, pose)
    return pose_at


def standing_pose(b, last):
    """Stands looking over the water, shifts its weight and looks about."""
    def pose_at(frame):
        u = frame / float(last)
        t = 2 * math.pi * u
        return rest_arms(b, {b["pelvis"]: (0.0, 3.0 * math.sin(t), 0.0), b["chest"]: (0.0, -2.5 * math.sin(t), 0.0),
                             b["neck"]: (0.0, 0.0, 30.0 * math.sin(2 * t) * envelope(u, 0.1)),
                             b["lupper"]: (8.0, -12.0, 0.0), b["rupper"]: (8.0, 12.0, 0.0),
                             b["lfore"]: (-30.0, 0.0, 0.0), b["rfore"]: (-30.0, 0.0, 0.0)})
    return pose_at


def washer_pose(b, last):
    """Washes a window: the right hand wipes in circles at shoulder height."""
    def pose_at(frame):
        u = frame / float(last)
        t = 2 * math.pi * u * 4
        return rest_arms(b, {b["rupper"]: (-80.0 + 15.0 * math.sin(t), 15.0 * math.cos(t), 0.0),
                             b["rfore"]: (-35.0 + 10.0 * math.cos(t), 0.0, 0.0),
                             b["lupper"]: (-10.0, -8.0, 0.0), b["head"]: (-5.0, 0.0, 0.0)})
    return pose_at
