#!/usr/bin/env python3
"""Writes a scene pack (one ScenePack.Scene message, no header) from a JSON description.

Usage: write_scene_pack.py --schema DIR [--packed-matrices] [--directory-pack OUT] DESCRIPTION.json OUTPUT.Vexa

DIR holds Scene_pb2.py, generated from Scene.proto by protoc --python_out.
--directory-pack also writes the same elements as a pack with a directory of named
entries (materials "M", objects "GO", lights "L", cameras "C", environment "Env", each one
serialized message of the schema, and the image files under their own names).

Description (every key optional unless said otherwise):
{
  "packedMatrices": false,          write Matrix.values packed instead of one tag per float
  "metadata": "text",
  "images": [{"name": "a.png", "file": "path relative to the description"}
             | {"name": "c.jpg", "data": bytes (descriptions built in Python only)}
             | {"name": "b.png", "png": {"width": 8, "height": 8, "colors": [[r,g,b,a], ...],
                                          "checker": 4}}],
  "materials": [{"name": "M" (required), "diffuse"/"ambient"/"specular"/"emissive": [r,g,b,a],
                 "power": 0, "twoSided": false, "alphaRef": 0, "metadata": "{}",
                 "maps": [{"type": "Diffuse" (required), "textures": ["a.png"], "texCoordChannel": 0,
                           "addressModes": 0, "width": 8, "height": 8, "metadata": ""}]}],
  "objects": [OBJECT + {"meshFrames": [{"time": 0, "meshes": [MESH, ...]}]}],
  "lights": [OBJECT + {"type": "POINT" | "SPOT" | "DIRECTIONAL", "diffuse"/"specular"/"ambient": [r,g,b,a],
             "range", "falloff", "attenConst", "attenLinear", "attenQuad", "theta", "phi",
             "excluded": ["name", ...]}],
  "cameras": [OBJECT + {"projection": {"fovY": radians, "aspect": w/h, "near": n, "far": f}
                                     | {"ortho": [width, height], "near": n, "far": f}
                                     | {"matrix": [16 floats]}}],
  "environment": {"ambient": [r,g,b,a], "excluded": ["name", ...]}
}
OBJECT: {"name" (required), "parent": "Scene Root", "animTimeStart": 0, "animTimeEnd": 0,
         "metadata": "text", "frames": [FRAME, ...]}; without "frames" the object gets one
         identity key at time 0; "frames": [] writes none.
FRAME: {"time": ms, "matrix": [values in the order _11 .. _44]} or
       {"time": ms, "scale": [x,y,z], "rotate": [x,y,z degrees, applied X then Y then Z],
        "translate": [x,y,z]}.
MESH: {"material": "M", "vertexFormat": 274, "vertices": [VERTEX, ...], "indices": [0, 1, 2, ...],
       "bones": [{"name": "Bone", "index": 0}], "metadata": "text"}
      or {"material": "M", "vertexFormat": 274, "shape": {"kind": "quad" | "box", "size": [x,y(,z)],
          "center": [x,y,z]}, "skin": {"weights": [w,w,w], "indices": [i,i,i,i]}, "bones": [...]}
VERTEX: {"p": [x,y,z], "n": [x,y,z], "w": [w1,w2,w3], "bi": [i,i,i,i], "c": 0xAARRGGBB,
         "s": 0xAARRGGBB, "size": 1.0, "uv": [[u,v], [u,v], ...]}; what the vertex format
         lacks is ignored, what it has and the vertex lacks is 0 (palette indices 255).
"""

import argparse
import json
import math
import os
import struct
import sys
import zlib

# Direct3D flexible vertex format flags.
FVF_POSITION_MASK = 0x400E
FVF_XYZ = 0x002
FVF_XYZRHW = 0x004
FVF_XYZB1 = 0x006
FVF_XYZB5 = 0x00E
FVF_XYZW = 0x4002
FVF_NORMAL = 0x010
FVF_PSIZE = 0x020
FVF_DIFFUSE = 0x040
FVF_SPECULAR = 0x080
FVF_TEXCOUNT_MASK = 0xF00
FVF_TEXCOUNT_SHIFT = 8
FVF_LASTBETA_UBYTE4 = 0x1000
FVF_LASTBETA_D3DCOLOR = 0x8000

IDENTITY = [1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0]


class DescriptionError(Exception):
    pass


def fail(where, text):
    raise DescriptionError("%s: %s" % (where, text))


# ---------------------------------------------------------------------------
# Vertices

def vertex_layout(fvf):
    """List of (component, count, kind) in the vertex format's order; kind 'f' float, 'B' bytes, 'I' dword."""
    layout = []
    position = fvf & FVF_POSITION_MASK
    betas = 0
    if position == FVF_XYZ:
        layout.append(("p", 3, "f"))
    elif position == FVF_XYZW:
        layout.append(("p", 4, "f"))
    elif position == FVF_XYZRHW:
        layout.append(("p", 4, "f"))
    elif FVF_XYZB1 <= position <= FVF_XYZB5 and position % 2 == 0:
        layout.append(("p", 3, "f"))
        betas = (position - FVF_XYZRHW) // 2
    elif position != 0:
        raise DescriptionError("vertex format 0x%X: unknown position type" % fvf)
    if betas:
        last_is_bytes = bool(fvf & (FVF_LASTBETA_UBYTE4 | FVF_LASTBETA_D3DCOLOR))
        float_betas = betas - 1 if last_is_bytes else betas
        if float_betas:
            layout.append(("w", float_betas, "f"))
        if last_is_bytes:
            layout.append(("bi", 4, "B"))
    if fvf & FVF_NORMAL:
        layout.append(("n", 3, "f"))
    if fvf & FVF_PSIZE:
        layout.append(("size", 1, "f"))
    if fvf & FVF_DIFFUSE:
        layout.append(("c", 1, "I"))
    if fvf & FVF_SPECULAR:
        layout.append(("s", 1, "I"))
    sets = (fvf & FVF_TEXCOUNT_MASK) >> FVF_TEXCOUNT_SHIFT
    for i in range(sets):
        size_code = (fvf >> (16 + 2 * i)) & 3
        layout.append(("uv%d" % i, {0: 2, 1: 3, 2: 4, 3: 1}[size_code], "f"))
    return layout


def vertex_size(fvf):
    return sum(count * (1 if kind == "B" else 4) for _, count, kind in vertex_layout(fvf))


def pack_vertex(layout, vertex, where):
    out = bytearray()
    for name, count, kind in layout:
        if name.startswith("uv"):
            sets = vertex.get("uv", [])
            index = int(name[2:])
            values = sets[index] if index < len(sets) else []
        elif name == "bi":
            values = vertex.get("bi", [255, 255, 255, 255])
        else:
            values = vertex.get(name, [])
        if not isinstance(values, list):
            values = [values]
        if len(values) > count:
            fail(where, "component \"%s\" has %d values, the format holds %d" % (name, len(values), count))
        values = list(values) + [255 if name == "bi" else 0] * (count - len(values))
        if kind == "f":
            out += struct.pack("<%df" % count, *[float(v) for v in values])
        elif kind == "B":
            out += struct.pack("<4B", *[int(v) & 0xFF for v in values])
        else:
            out += struct.pack("<I", int(values[0]) & 0xFFFFFFFF)
    return bytes(out)


def shape_vertices(shape, where):
    """Vertices and indices of a generated shape; Z is up, faces wind counter-clockwise seen from outside."""
    kind = shape.get("kind")
    center = shape.get("center", [0.0, 0.0, 0.0])
    size = shape.get("size", [1.0, 1.0, 1.0])
    vertices, indices = [], []

    def face(corners, normal):
        base = len(vertices)
        uvs = [[0.0, 1.0], [1.0, 1.0], [1.0, 0.0], [0.0, 0.0]]
        for corner, uv in zip(corners, uvs):
            p = [center[i] + corner[i] for i in range(3)]
            vertices.append({"p": p, "n": normal, "uv": [uv, uv]})
        indices.extend([base, base + 1, base + 2, base, base + 2, base + 3])

    if kind == "quad":
        hx, hy = size[0] / 2.0, size[1] / 2.0
        face([[-hx, -hy, 0], [hx, -hy, 0], [hx, hy, 0], [-hx, hy, 0]], [0.0, 0.0, 1.0])
    elif kind == "box":
        hx, hy, hz = size[0] / 2.0, size[1] / 2.0, size[2] / 2.0
        face([[-hx, -hy, hz], [hx, -hy, hz], [hx, hy, hz], [-hx, hy, hz]], [0.0, 0.0, 1.0])
        face([[-hx, hy, -hz], [hx, hy, -hz], [hx, -hy, -hz], [-hx, -hy, -hz]], [0.0, 0.0, -1.0])
        face([[-hx, -hy, -hz], [hx, -hy, -hz], [hx, -hy, hz], [-hx, -hy, hz]], [0.0, -1.0, 0.0])
        face([[hx, hy, -hz], [-hx, hy, -hz], [-hx, hy, hz], [hx, hy, hz]], [0.0, 1.0, 0.0])
        face([[hx, -hy, -hz], [hx, hy, -hz], [hx, hy, hz], [hx, -hy, hz]], [1.0, 0.0, 0.0])
        face([[-hx, hy, -hz], [-hx, -hy, -hz], [-hx, -hy, hz], [-hx, hy, hz]], [-1.0, 0.0, 0.0])
    else:
        fail(where, "unknown shape kind %r" % kind)
    return vertices, indices


# ---------------------------------------------------------------------------
# Matrices

def multiply(a, b):
    return [sum(a[r * 4 + k] * b[k * 4 + c] for k in range(4)) for r in range(4) for c in range(4)]


def frame_matrix(frame, where):
    if "matrix" in frame:
        values = frame["matrix"]
        if not isinstance(values, list):
            fail(where, "\"matrix\" must be a list of numbers")
        return [float(v) for v in values]
    sx, sy, sz = frame.get("scale", [1.0, 1.0, 1.0])
    rx, ry, rz = [math.radians(a) for a in frame.get("rotate", [0.0, 0.0, 0.0])]
    tx, ty, tz = frame.get("translate", [0.0, 0.0, 0.0])
    scale = [sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1]
    # Row-vector rotations as D3DXMatrixRotationX/Y/Z build them.
    cx, sx_ = math.cos(rx), math.sin(rx)
    cy, sy_ = math.cos(ry), math.sin(ry)
    cz, sz_ = math.cos(rz), math.sin(rz)
    rot_x = [1, 0, 0, 0, 0, cx, sx_, 0, 0, -sx_, cx, 0, 0, 0, 0, 1]
    rot_y = [cy, 0, -sy_, 0, 0, 1, 0, 0, sy_, 0, cy, 0, 0, 0, 0, 1]
    rot_z = [cz, sz_, 0, 0, -sz_, cz, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]
    move = [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, tx, ty, tz, 1]
    m = multiply(multiply(multiply(multiply(scale, rot_x), rot_y), rot_z), move)
    return [float(v) for v in m]


def perspective(fov_y, aspect, near, far):
    """D3DXMatrixPerspectiveFovLH."""
    y = 1.0 / math.tan(fov_y / 2.0)
    x = y / aspect
    q = far / (far - near)
    return [x, 0, 0, 0, 0, y, 0, 0, 0, 0, q, 1, 0, 0, -near * q, 0]


def orthographic(width, height, near, far):
    """D3DXMatrixOrthoLH."""
    q = 1.0 / (far - near)
    return [2.0 / width, 0, 0, 0, 0, 2.0 / height, 0, 0, 0, 0, q, 0, 0, 0, -near * q, 1]


# ---------------------------------------------------------------------------
# Images

def png_bytes(spec, where):
    width = int(spec.get("width", 4))
    height = int(spec.get("height", 4))
    colors = spec.get("colors", [[255, 255, 255, 255]])
    checker = int(spec.get("checker", 0))
    if width <= 0 or height <= 0 or not colors:
        fail(where, "a generated image needs a positive size and at least one colour")
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            index = ((x // checker) + (y // checker)) % len(colors) if checker > 0 else 0
            color = list(colors[index]) + [255] * (4 - len(colors[index]))
            rows += bytes(int(c) & 0xFF for c in color[:4])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) +
            chunk(b"IEND", b""))


# ---------------------------------------------------------------------------
# Messages

class Writer:
    def __init__(self, pb, base_dir):
        self.pb = pb
        self.base_dir = base_dir

    def color(self, message, values, where):
        values = list(values)
        if len(values) == 3:
            values.append(1.0)
        if len(values) != 4:
            fail(where, "a colour has 3 or 4 values")
        message.r, message.g, message.b, message.a = [float(v) for v in values]

    def matrix(self, message, values):
        message.values.extend(values)

    def object_properties(self, message, desc, where):
        if "name" not in desc:
            fail(where, "\"name\" is required")
        message.name = desc["name"]
        where = "%s \"%s\"" % (where, desc["name"])
        if "parent" in desc:
            message.parentName = desc["parent"]
        if "animTimeStart" in desc:
            message.animTimeStart = int(desc["animTimeStart"])
        if "animTimeEnd" in desc:
            message.animTimeEnd = int(desc["animTimeEnd"])
        if "metadata" in desc:
            message.metadata = desc["metadata"]
        frames = desc.get("frames")
        if frames is None:
            frames = [{"time": 0, "matrix": IDENTITY}]
        for i, frame in enumerate(frames):
            record = message.matrixFrame.add()
            record.time = int(frame.get("time", 0))
            self.matrix(record.matrix, frame_matrix(frame, "%s frame %d" % (where, i)))
        return where

    def mesh(self, message, desc, where):
        fvf = int(desc.get("vertexFormat", 274))
        if "material" in desc:
            message.materialName = desc["material"]
        message.vertexFormat = fvf
        try:
            layout = vertex_layout(fvf)
        except DescriptionError as error:
            fail(where, str(error))
        if "shape" in desc:
            vertices, indices = shape_vertices(desc["shape"], where)
            skin = desc.get("skin", {})
            for vertex in vertices:
                vertex["w"] = skin.get("weights", [1.0, 0.0, 0.0])
                vertex["bi"] = skin.get("indices", [0, 255, 255, 255])
        else:
            vertices = desc.get("vertices", [])
            indices = desc.get("indices", [])
        data = b"".join(pack_vertex(layout, v, "%s vertex %d" % (where, i)) for i, v in enumerate(vertices))
        message.numVertices = len(vertices)
        message.vertices = data
        for index in indices:
            if not 0 <= int(index) < max(len(vertices), 1) or int(index) > 0xFFFF:
                fail(where, "index %s is out of range" % index)
        if "indices" in desc or "shape" in desc:
            message.numIndices = len(indices)
            message.indices = struct.pack("<%dH" % len(indices), *[int(i) for i in indices])
        for bone in desc.get("bones", []):
            record = message.bone.add()
            record.name = bone["name"]
            record.index = int(bone["index"])
        if "metadata" in desc:
            message.metadata = desc["metadata"]

    def material(self, message, desc, where):
        if "name" not in desc:
            fail(where, "\"name\" is required")
        where = "%s \"%s\"" % (where, desc["name"])
        message.name = desc["name"]
        self.color(message.diffuse, desc.get("diffuse", [1, 1, 1, 0]), where)
        self.color(message.ambient, desc.get("ambient", [1, 1, 1, 0]), where)
        self.color(message.specular, desc.get("specular", [0, 0, 0, 0]), where)
        self.color(message.emissive, desc.get("emissive", [0, 0, 0, 0]), where)
        message.power = float(desc.get("power", 0.0))
        message.twoSided = bool(desc.get("twoSided", False))
        if "alphaRef" in desc:
            message.alphaRef = int(desc["alphaRef"])
        for i, map_desc in enumerate(desc.get("maps", [])):
            record = message.textureMap.add()
            if "type" not in map_desc:
                fail("%s map %d" % (where, i), "\"type\" is required")
            record.typeName = map_desc["type"]
            record.texCoordChannel = int(map_desc.get("texCoordChannel", 0))
            for key in ("addressModes", "width", "height"):
                if key in map_desc:
                    setattr(record, key, int(map_desc[key]))
            record.texture.extend(map_desc.get("textures", []))
            if "metadata" in map_desc:
                record.metadata = map_desc["metadata"]
        if "metadata" in desc:
            message.metadata = desc["metadata"]

    def scene(self, desc):
        pb = self.pb
        scene = pb.Scene()
        for i, image in enumerate(desc.get("images", [])):
            where = "image %d" % i
            if "name" not in image:
                fail(where, "\"name\" is required")
            record = scene.textureImage.add()
            record.name = image["name"]
            if "file" in image:
                path = os.path.join(self.base_dir, image["file"])
                with open(path, "rb") as stream:
                    record.data = stream.read()
            elif "png" in image:
                record.data = png_bytes(image["png"], where)
            elif "data" in image:
                record.data = bytes(image["data"])
            else:
                fail(where, "needs \"file\" or \"png\"")
        for i, material in enumerate(desc.get("materials", [])):
            self.material(scene.material.add(), material, "material %d" % i)
        for i, obj in enumerate(desc.get("objects", [])):
            record = scene.geomObject.add()
            where = self.object_properties(record.object, obj, "object %d" % i)
            for j, frame in enumerate(obj.get("meshFrames", [])):
                frame_record = record.meshFrame.add()
                frame_record.time = int(frame.get("time", 0))
                for k, mesh in enumerate(frame.get("meshes", [])):
                    self.mesh(frame_record.mesh.add(), mesh, "%s mesh frame %d mesh %d" % (where, j, k))
        for i, light in enumerate(desc.get("lights", [])):
            record = scene.light.add()
            where = self.object_properties(record.object, light, "light %d" % i)
            kind = light.get("type", "POINT")
            if kind not in ("POINT", "SPOT", "DIRECTIONAL"):
                fail(where, "unknown light type %r" % kind)
            record.type = getattr(pb.Light, kind)
            self.color(record.diffuse, light.get("diffuse", [1, 1, 1, 1]), where)
            self.color(record.specular, light.get("specular", [0, 0, 0, 0]), where)
            self.color(record.ambient, light.get("ambient", [0, 0, 0, 0]), where)
            for key in ("range", "falloff", "attenConst", "attenLinear", "attenQuad", "theta", "phi"):
                if key in light:
                    setattr(record, key, float(light[key]))
            record.excludedObject.extend(light.get("excluded", []))
        for i, camera in enumerate(desc.get("cameras", [])):
            record = scene.camera.add()
            where = self.object_properties(record.object, camera, "camera %d" % i)
            projection = camera.get("projection", {"fovY": math.pi / 4, "aspect": 4.0 / 3.0, "near": 1.0,
                                                   "far": 1000.0})
            if "matrix" in projection:
                values = [float(v) for v in projection["matrix"]]
            elif "ortho" in projection:
                width, height = projection["ortho"]
                values = orthographic(width, height, projection.get("near", 0.0), projection.get("far", 1000.0))
            else:
                values = perspective(projection.get("fovY", math.pi / 4), projection.get("aspect", 4.0 / 3.0),
                                     projection.get("near", 1.0), projection.get("far", 1000.0))
            self.matrix(record.projectionMatrix, values)
        if "environment" in desc:
            environment = desc["environment"]
            if "ambient" in environment:
                self.color(scene.environment.ambient, environment["ambient"], "environment")
            scene.environment.ambientExcludedObject.extend(environment.get("excluded", []))
            scene.environment.SetInParent()
        if "metadata" in desc:
            scene.metadata = desc["metadata"]
        return scene


def packed_serializer(pb):
    """Serializes messages of the schema with Matrix.values in the packed form."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    file_proto = descriptor_pb2.FileDescriptorProto()
    pb.DESCRIPTOR.CopyToProto(file_proto)
    for message in file_proto.message_type:
        if message.name == "Matrix":
            for field in message.field:
                if field.name == "values":
                    field.options.packed = True
    pool = descriptor_pool.DescriptorPool()
    pool.Add(file_proto)
    factory = message_factory.MessageFactory(pool)

    def serialize(message):
        descriptor = pool.FindMessageTypeByName(message.DESCRIPTOR.full_name)
        twin = factory.GetPrototype(descriptor)()
        twin.ParseFromString(message.SerializeToString())
        return twin.SerializeToString()

    return serialize


def directory_pack(pb, scene, serialize):
    """The elements of a scene as a pack with a directory of named entries."""
    entries = [(image.name, "T", image.data) for image in scene.textureImage]
    entries += [(m.name, "M", serialize(m)) for m in scene.material]
    entries += [(g.object.name, "GO", serialize(g)) for g in scene.geomObject]
    entries += [(l.object.name, "L", serialize(l)) for l in scene.light]
    entries += [(c.object.name, "C", serialize(c)) for c in scene.camera]
    if scene.HasField("environment"):
        entries.append(("Environment", "Env", serialize(scene.environment)))
    if len(entries) > 0xFFFF:
        raise DescriptionError("a directory holds at most 65535 entries")

    def text(value):
        data = value.encode("utf-8")
        if len(data) > 0xFFFF:
            raise DescriptionError("entry name too long: %r" % value[:40])
        return struct.pack("<H", len(data)) + data

    directory_size = 2 + sum(2 + len(name.encode("utf-8")) + 2 + len(kind) + 8 for name, kind, _ in entries)
    offset = 4 + directory_size
    directory = bytearray(struct.pack("<H", len(entries)))
    records = bytearray()
    for name, kind, content in entries:
        directory += text(name) + text(kind) + struct.pack("<Q", offset + len(records))
        records += struct.pack("<I", len(content)) + content
    if offset + len(records) > 0xFFFFFFFF:
        raise DescriptionError("a directory pack must stay below 4 GiB")
    return struct.pack("<I", len(directory)) + bytes(directory) + bytes(records)


def write_file(path, data):
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    temporary = path + ".tmp"
    with open(temporary, "wb") as stream:
        stream.write(data)
    os.replace(temporary, path)


def main(argv):
    parser = argparse.ArgumentParser(description="Writes a scene pack from a JSON description.")
    parser.add_argument("--schema", required=True, help="folder with Scene_pb2.py")
    parser.add_argument("--directory-pack", help="also write the elements as a directory pack here")
    parser.add_argument("--packed-matrices", action="store_true", help="as \"packedMatrices\": true")
    parser.add_argument("description")
    parser.add_argument("output")
    args = parser.parse_args(argv)

    sys.path.insert(0, args.schema)
    import Scene_pb2 as pb

    try:
        with open(args.description, "r", encoding="utf-8") as stream:
            desc = json.load(stream)
        if not isinstance(desc, dict):
            raise DescriptionError("the description must be a JSON object")
        scene = Writer(pb, os.path.dirname(os.path.abspath(args.description))).scene(desc)
        missing = scene.FindInitializationErrors()
        if missing:
            raise DescriptionError("required fields missing: %s" % ", ".join(missing))
        serialize = packed_serializer(pb) if desc.get("packedMatrices") or args.packed_matrices else (lambda m: m.SerializeToString())
        write_file(args.output, serialize(scene))
        if args.directory_pack:
            write_file(args.directory_pack, directory_pack(pb, scene, serialize))
    except (DescriptionError, OSError, ValueError, KeyError, TypeError) as error:
        sys.stderr.write("%s: %s\n" % (args.description, error))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
