"""Mesh building blocks for the demo world: z up, front faces wind clockwise seen from the
side their normal points to (Direct3D's default culling drops the others)."""

import math

FVF_ONE_SET = 0x112   # position, normal, one texture coordinate set
FVF_TWO_SETS = 0x212  # position, normal, two texture coordinate sets


def sub(a, b):
    return [a[0] - b[0], a[1] - b[1], a[2] - b[2]]


def scale(a, s):
    return [a[0] * s, a[1] * s, a[2] * s]


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def normalize(a):
    length = math.sqrt(dot(a, a))
    return [a[0] / length, a[1] / length, a[2] / length] if length > 1e-12 else [0.0, 0.0, 1.0]


class MeshBuilder:
    """Collects triangles per material; one mesh per material, in order of first use."""

    # Materials whose meshes carry a second texture coordinate set (light maps, leaves).
    two_set_materials = set()

    def __init__(self):
        self.parts = {}
        self.order = []

    def _part(self, material):
        if material not in self.parts:
            self.parts[material] = ([], [])
            self.order.append(material)
        return self.parts[material]

    def vertex(self, material, p, n, uv, uv2=None):
        vertices, _ = self._part(material)
        if uv2 is None and material in self.two_set_materials:
            uv2 = uv
        sets = [list(uv)] + ([list(uv2)] if uv2 is not None else [])
        vertices.append({"p": [float(v) for v in p], "n": [float(v) for v in n], "uv": sets})
        return len(vertices) - 1

    def triangle(self, material, a, b, c):
        self._part(material)[1].extend([a, b, c])

    def quad(self, material, corners, uvs=None, normal=None, uvs2=None):
        """corners in clockwise order seen from the front; uvs default to the unit square."""
        if uvs is None:
            uvs = [[0, 1], [0, 0], [1, 0], [1, 1]]
        if normal is None:
            normal = normalize(cross(sub(corners[2], corners[0]), sub(corners[1], corners[0])))
        base = [self.vertex(material, corners[i], normal, uvs[i], uvs2[i] if uvs2 else None) for i in range(4)]
        self.triangle(material, base[0], base[1], base[2])
        self.triangle(material, base[0], base[2], base[3])

    def wall(self, material, p0, p1, bottom, top, tile=(300.0, 300.0), uv_offset=(0.0, 0.0)):
        """A vertical rectangle from p0 to p1 (x, y); seen from its front, p0 is on the left."""
        length = math.hypot(p1[0] - p0[0], p1[1] - p0[1])
        u0 = uv_offset[0] / tile[0]
        u1 = u0 + length / tile[0]
        v0 = -bottom / tile[1]
        v1 = -top / tile[1]
        corners = [[p0[0], p0[1], bottom], [p0[0], p0[1], top], [p1[0], p1[1], top], [p1[0], p1[1], bottom]]
        self.quad(material, corners, [[u0, v0], [u0, v1], [u1, v1], [u1, v0]])

    def box(self, material, center, size, tile=None, skip=()):
        """Axis-aligned box, faces outwards; tile (world units per texture repeat) or unit uvs."""
        hx, hy, hz = size[0] / 2.0, size[1] / 2.0, size[2] / 2.0
        cx, cy, cz = center
        x0, x1, y0, y1, z0, z1 = cx - hx, cx + hx, cy - hy, cy + hy, cz - hz, cz + hz

        def uv(w, h):
            if tile is None:
                return [[0, 1], [0, 0], [1, 0], [1, 1]]
            return [[0, h / tile], [0, 0], [w / tile, 0], [w / tile, h / tile]]

        faces = {
            "-y": ([[x0, y0, z0], [x0, y0, z1], [x1, y0, z1], [x1, y0, z0]], uv(size[0], size[2])),
            "+x": ([[x1, y0, z0], [x1, y0, z1], [x1, y1, z1], [x1, y1, z0]], uv(size[1], size[2])),
            "+y": ([[x1, y1, z0], [x1, y1, z1], [x0, y1, z1], [x0, y1, z0]], uv(size[0], size[2])),
            "-x": ([[x0, y1, z0], [x0, y1, z1], [x0, y0, z1], [x0, y0, z0]], uv(size[1], size[2])),
            "+z": ([[x0, y0, z1], [x0, y1, z1], [x1, y1, z1], [x1, y0, z1]], uv(size[0], size[1])),
            "-z": ([[x0, y1, z0], [x0, y0, z0], [x1, y0, z0], [x1, y1, z0]], uv(size[0], size[1])),
        }
        for name, (corners, uvs) in faces.items():
            if name not in skip:
                self.quad(material, corners, uvs)

    def cylinder(self, material, center, radius, bottom, top, segments=16, tile_u=1.0, tile_v=1.0,
                 radius_top=None, caps=False, inside=False):
        radius_top = radius if radius_top is None else radius_top
        ring = []
        for i in range(segments + 1):
            a = 2 * math.pi * i / segments
            ring.append((math.cos(a), math.sin(a), i / segments))
        slope = (radius - radius_top) / max(top - bottom, 1e-6)
        for i in range(segments):
            c0, s0, u0 = ring[i]
            c1, s1, u1 = ring[i + 1]
            n0 = normalize([c0, s0, slope])
            n1 = normalize([c1, s1, slope])
            if inside:
                n0, n1 = scale(n0, -1), scale(n1, -1)
            pb0 = [center[0] + c0 * radius, center[1] + s0 * radius, bottom]
            pt0 = [center[0] + c0 * radius_top, center[1] + s0 * radius_top, top]
            pb1 = [center[0] + c1 * radius, center[1] + s1 * radius, bottom]
            pt1 = [center[0] + c1 * radius_top, center[1] + s1 * radius_top, top]
            a = self.vertex(material, pb0, n0, [u0 * tile_u, tile_v])
            b = self.vertex(material, pt0, n0, [u0 * tile_u, 0])
            c = self.vertex(material, pt1, n1, [u1 * tile_u, 0])
            d = self.vertex(material, pb1, n1, [u1 * tile_u, tile_v])
            # Walking round z counter-clockwise, the next segment lies to the right seen from outside.
            if inside:
                self.triangle(material, a, c, b)
                self.triangle(material, a, d, c)
            else:
                self.triangle(material, a, b, c)
                self.triangle(material, a, c, d)
        if caps:
            self.disc(material, [center[0], center[1], top], radius_top, segments)

    def disc(self, material, center, radius, segments=16, up=True, radius_y=None, tile=None):
        radius_y = radius if radius_y is None else radius_y
        normal = [0, 0, 1] if up else [0, 0, -1]
        middle = self.vertex(material, center, normal, [0.5, 0.5] if tile is None else [center[0] / tile, center[1] / tile])
        rim = []
        for i in range(segments + 1):
            a = 2 * math.pi * i / segments
            p = [center[0] + math.cos(a) * radius, center[1] + math.sin(a) * radius_y, center[2]]
            uv = [0.5 + 0.5 * math.cos(a), 0.5 - 0.5 * math.sin(a)] if tile is None else [p[0] / tile, p[1] / tile]
            rim.append(self.vertex(material, p, normal, uv))
        for i in range(segments):
            if up:
                self.triangle(material, middle, rim[i + 1], rim[i])
            else:
                self.triangle(material, middle, rim[i], rim[i + 1])

    def meshes(self):
        result = []
        for m in self.order:
            vertices, indices = self.parts[m]
            if not indices:
                continue
            fvf = FVF_TWO_SETS if any(len(v["uv"]) > 1 for v in vertices) else FVF_ONE_SET
            result.append({"material": m, "vertexFormat": fvf, "vertices": vertices, "indices": indices})
        return result

