"""Skinned figures for the demo world: skeletons of named bones, skinned meshes built in the
skeleton's first pose, and bone key frames sampled from pose functions (30 frames a second).

A pose function takes a frame number and returns {bone: (rx, ry, rz)} in degrees, applied X
then Y then Z before the bone's offset from its parent, and optionally "@root": (dx, dy, dz),
a shift of the first bone. Bones missing from a pose keep their rest orientation.
"""

import math

FRAME_MS = 1000.0 / 30.0
# Position, three blend weights, four bone indices, normal, one texture set.
FVF_SKINNED = 0x00C | 0x1000 | 0x010 | 0x100
FVF_RIGID = 0x112

IDENTITY = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]


# ---------------------------------------------------------------------------
# Row-vector matrices as Direct3D uses them (16 values, _11 .. _44)

def mul(a, b):
    return [a[r * 4] * b[c] + a[r * 4 + 1] * b[4 + c] + a[r * 4 + 2] * b[8 + c] + a[r * 4 + 3] * b[12 + c]
            for r in range(4) for c in range(4)]


def rotation(rx, ry, rz):
    """RotationX * RotationY * RotationZ of degrees."""
    x, y, z = math.radians(rx), math.radians(ry), math.radians(rz)
    cx, sx, cy, sy, cz, sz = math.cos(x), math.sin(x), math.cos(y), math.sin(y), math.cos(z), math.sin(z)
    return [cy * cz, cy * sz, -sy, 0.0,
            sx * sy * cz - cx * sz, sx * sy * sz + cx * cz, sx * cy, 0.0,
            cx * sy * cz + sx * sz, cx * sy * sz - sx * cz, cx * cy, 0.0,
            0.0, 0.0, 0.0, 1.0]


def translation(x, y, z):
    return [1.0, 0, 0, 0, 0, 1.0, 0, 0, 0, 0, 1.0, 0, float(x), float(y), float(z), 1.0]


def point(p, m):
    return [p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c] for c in range(3)]


def direction(n, m):
    return [n[0] * m[c] + n[1] * m[4 + c] + n[2] * m[8 + c] for c in range(3)]


def inverse_rigid(m):
    """Inverse of a rotation followed by a translation."""
    r = [m[0], m[4], m[8], 0, m[1], m[5], m[9], 0, m[2], m[6], m[10], 0, 0, 0, 0, 1]
    t = point([-m[12], -m[13], -m[14]], r)
    r[12], r[13], r[14] = t
    return r


def normalize(v):
    length = math.sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2])
    return [v[0] / length, v[1] / length, v[2] / length] if length > 1e-12 else [0.0, 0.0, 1.0]


def smooth(t):
    t = max(0.0, min(1.0, t))
    return t * t * (3 - 2 * t)


def envelope(u, edge=0.2):
    """0 at both ends of [0, 1], 1 in between, with smooth ramps of the given width."""
    return smooth(u / edge) * smooth((1.0 - u) / edge)


# ---------------------------------------------------------------------------
# Skeletons

class Skeleton:
    """Bones in parent-first order: (name, parent name or None, offset from the parent)."""

    def __init__(self, bones):
        self.bones = [(name, parent, [float(v) for v in offset]) for name, parent, offset in bones]
        self.index = {name: i for i, (name, _, _) in enumerate(self.bones)}

    def local(self, name, angles=(0.0, 0.0, 0.0), shift=(0.0, 0.0, 0.0)):
        _, _, offset = self.bones[self.index[name]]
        m = rotation(*angles)
        m[12], m[13], m[14] = offset[0] + shift[0], offset[1] + shift[1], offset[2] + shift[2]
        return m

    def pose_locals(self, pose):
        root = self.bones[0][0]
        result = {}
        for name, _, _ in self.bones:
            shift = pose.get("@root", (0.0, 0.0, 0.0)) if name == root else (0.0, 0.0, 0.0)
            result[name] = self.local(name, pose.get(name, (0.0, 0.0, 0.0)), shift)
        return result

    def worlds(self, locals_):
        """World matrices relative to the skeleton's parent."""
        world = {}
        for name, parent, _ in self.bones:
            world[name] = mul(locals_[name], world[parent]) if parent else locals_[name]
        return world

    def rest_worlds(self):
        return self.worlds(self.pose_locals({}))


def reduce_keys(keys, forced, eps_rotation=0.003, eps_translation=0.05, max_span=12):
    """Drops keys that the linear blend of their kept neighbours reproduces; keeps forced times
    and at least every max_span-th key."""
    if len(keys) <= 2:
        return keys
    eps = [eps_rotation] * 12 + [eps_translation] * 3 + [eps_rotation]
    kept = [keys[0]]
    last = 0
    for i in range(1, len(keys) - 1):
        if keys[i][0] in forced or i - last >= max_span:
            kept.append(keys[i])
            last = i
            continue
        # Can the span from the last kept key to i + 1 skip every key in between?
        t0, m0 = keys[last]
        t1, m1 = keys[i + 1]
        span = float(t1 - t0)
        ok = True
        for j in range(last + 1, i + 1):
            tj, mj = keys[j]
            f = (tj - t0) / span
            g = 1.0 - f
            for k in (0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14):
                if abs(m0[k] * g + m1[k] * f - mj[k]) > eps[k]:
                    ok = False
                    break
            if not ok:
                break
        if not ok:
            kept.append(keys[i])
            last = i
    kept.append(keys[-1])
    return kept


def frame_time(frame):
    return int(round(frame * FRAME_MS))


def bone_frames(skeleton, pose_at, last_frame, forced_frames=()):
    """{bone: [frame records]} sampled at every frame from 0 to last_frame, then reduced."""
    samples = {name: [] for name, _, _ in skeleton.bones}
    for frame in range(last_frame + 1):
        locals_ = skeleton.pose_locals(pose_at(frame))
        t = frame_time(frame)
        for name in samples:
            samples[name].append((t, locals_[name]))
    forced = set(frame_time(f) for f in forced_frames)
    result = {}
    for name, keys in samples.items():
        result[name] = [{"time": t, "matrix": [round(v, 5) for v in m]} for t, m in reduce_keys(keys, forced)]
    return result


# ---------------------------------------------------------------------------
# Skinned meshes

class SkinBuilder:
    """Triangles of one material skinned to named bones. Parts are given in the skeleton's rest
    space; the mesh is written in the skeleton's bind pose (its pose at frame 0), blending the
    bones of each vertex as the skinning will."""

    def __init__(self, material, uv_of):
        self.material = material
        self.uv_of = uv_of  # colour name -> [u, v]
        self.vertices = []
        self.indices = []

    def vertex(self, p, n, colour, weights):
        """weights: [(bone, weight), ...], at most four, summing to 1."""
        self.vertices.append((list(p), normalize(n), self.uv_of(colour), list(weights)))
        return len(self.vertices) - 1

    def triangle(self, a, b, c):
        self.indices.extend([a, b, c])

    def segment(self, p0, p1, r0, r1, colour, weights0, weights1, sides=8, caps=True, flatten=1.0):
        """A tapered tube from p0 to p1 (the front faces out), radius r0 at p0 and r1 at p1;
        flatten squeezes it along y."""
        axis = normalize([p1[i] - p0[i] for i in range(3)])
        helper = [0.0, 1.0, 0.0] if abs(axis[1]) < 0.9 else [1.0, 0.0, 0.0]
        u = normalize(cross(helper, axis))
        w = cross(axis, u)
        rings = []
        for p, r, weights in ((p0, r0, weights0), (p1, r1, weights1)):
            ring = []
            for s in range(sides):
                a = 2 * math.pi * s / sides
                d = [math.cos(a) * u[i] + math.sin(a) * w[i] for i in range(3)]
                d[1] *= flatten
                q = [p[i] + d[i] * r for i in range(3)]
                ring.append(self.vertex(q, d, colour, weights))
            rings.append(ring)
        for s in range(sides):
            a0, a1 = rings[0][s], rings[0][(s + 1) % sides]
            b0, b1 = rings[1][s], rings[1][(s + 1) % sides]
            self.triangle(a0, b1, b0)
            self.triangle(a0, a1, b1)
        if caps:
            for ring, p, weights, sign in ((rings[0], p0, weights0, -1), (rings[1], p1, weights1, 1)):
                centre = self.vertex(p, [axis[i] * sign for i in range(3)], colour, weights)
                for s in range(sides):
                    a, b = ring[s], ring[(s + 1) % sides]
                    if sign > 0:
                        self.triangle(centre, b, a)
                    else:
                        self.triangle(centre, a, b)

    def box(self, centre, size, colour, weights):
        hx, hy, hz = size[0] / 2.0, size[1] / 2.0, size[2] / 2.0
        cx, cy, cz = centre
        faces = [([1, 0, 0], [[hx, -hy, -hz], [hx, -hy, hz], [hx, hy, hz], [hx, hy, -hz]]),
                 ([-1, 0, 0], [[-hx, hy, -hz], [-hx, hy, hz], [-hx, -hy, hz], [-hx, -hy, -hz]]),
                 ([0, 1, 0], [[hx, hy, -hz], [hx, hy, hz], [-hx, hy, hz], [-hx, hy, -hz]]),
                 ([0, -1, 0], [[-hx, -hy, -hz], [-hx, -hy, hz], [hx, -hy, hz], [hx, -hy, -hz]]),
                 ([0, 0, 1], [[-hx, -hy, hz], [-hx, hy, hz], [hx, hy, hz], [hx, -hy, hz]]),
                 ([0, 0, -1], [[-hx, hy, -hz], [-hx, -hy, -hz], [hx, -hy, -hz], [hx, hy, -hz]])]
        for normal, corners in faces:
            ids = [self.vertex([cx + c[0], cy + c[1], cz + c[2]], normal, colour, weights) for c in corners]
            self.triangle(ids[0], ids[1], ids[2])
            self.triangle(ids[0], ids[2], ids[3])

    def ellipsoid(self, centre, radii, colour, weights, slices=10, stacks=6):
        rows = []
        for j in range(stacks + 1):
            phi = math.pi * j / stacks - math.pi / 2
            row = []
            for i in range(slices):
                theta = 2 * math.pi * i / slices
                d = [math.cos(phi) * math.cos(theta), math.cos(phi) * math.sin(theta), math.sin(phi)]
                p = [centre[k] + d[k] * radii[k] for k in range(3)]
                n = [d[k] / radii[k] for k in range(3)]
                row.append(self.vertex(p, n, colour, weights))
            rows.append(row)
        for j in range(stacks):
            for i in range(slices):
                a, b = rows[j][i], rows[j][(i + 1) % slices]
                c, d = rows[j + 1][i], rows[j + 1][(i + 1) % slices]
                self.triangle(a, c, d)
                self.triangle(a, d, b)

    def mesh(self, skeleton, bind_worlds, skinned=True):
        """The mesh record: vertices moved from the rest pose into the bind pose."""
        rest = skeleton.rest_worlds()
        moves = {name: mul(inverse_rigid(rest[name]), bind_worlds[name]) for name in rest}
        used = []
        for _, _, _, weights in self.vertices:
            for bone, _ in weights:
                if bone not in used:
                    used.append(bone)
        slot = {bone: i for i, bone in enumerate(used)}
        vertices = []
        for p, n, uv, weights in self.vertices:
            q, m = [0.0, 0.0, 0.0], [0.0, 0.0, 0.0]
            for bone, weight in weights:
                a = point(p, moves[bone])
                b = direction(n, moves[bone])
                for i in range(3):
                    q[i] += a[i] * weight
                    m[i] += b[i] * weight
            record = {"p": [round(v, 4) for v in q], "n": [round(v, 4) for v in normalize(m)], "uv": [uv]}
            if skinned:
                w = [weight for _, weight in weights] + [0.0] * 4
                bi = [slot[bone] for bone, _ in weights] + [255] * 4
                record["w"] = w[:3]
                record["bi"] = bi[:4]
            vertices.append(record)
        mesh = {"material": self.material, "vertexFormat": FVF_SKINNED if skinned else FVF_RIGID,
                "vertices": vertices, "indices": list(self.indices)}
        if skinned:
            mesh["bones"] = [{"name": bone, "index": i} for i, bone in enumerate(used)]
        return mesh


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
