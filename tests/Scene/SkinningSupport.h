#pragma once

#include <Engine/BufferManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/Timer.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SceneTestSupport.h"

// A scene-file vertex with blend data: position, three weights, four bone indices, normal, uv.
struct BlendedVertex
{
    float p[3];
    float w[3];
    uint8_t bi[4];
    float n[3];
    float uv[2];
};

const DWORD BlendedFormat = D3DFVF_XYZB4 | D3DFVF_LASTBETA_UBYTE4 | D3DFVF_NORMAL | D3DFVF_TEX1;

inline ScenePack::Mesh BlendedRecord(const std::vector<BlendedVertex>& vertices, const std::vector<uint16_t>& indices,
                                     const std::vector<std::pair<std::string, int>>& bones)
{
    ScenePack::Mesh record;
    record.set_materialname("Skin");
    record.set_vertexformat(static_cast<int>(BlendedFormat));
    record.set_numvertices(static_cast<int>(vertices.size()));
    record.set_vertices(std::string(reinterpret_cast<const char*>(vertices.data()), vertices.size() * sizeof(BlendedVertex)));
    record.set_numindices(static_cast<int>(indices.size()));
    record.set_indices(std::string(reinterpret_cast<const char*>(indices.data()), indices.size() * 2));
    for (const auto& bone : bones)
    {
        ScenePack::Bone* added = record.add_bone();
        added->set_name(bone.first);
        added->set_index(bone.second);
    }
    return record;
}

// A box 4 long along x and 1 wide (y and z from -0.5 to 0.5), cut at every unit of x, with
// hard edges. Up to x = 1.5 it follows bone 0 alone, from x = 2.5 on bone 1 alone, and the
// ring at x = 2 follows both by half.
inline ScenePack::Mesh BentBoxRecord(const std::string& firstBone, const std::string& secondBone)
{
    std::vector<BlendedVertex> vertices;
    std::vector<uint16_t> indices;
    auto weightsAt = [](float x, BlendedVertex& v) {
        v.bi[0] = 0;
        v.bi[1] = 1;
        v.bi[2] = v.bi[3] = 255;
        v.w[0] = x < 1.5f ? 1.0f : (x > 2.5f ? 0.0f : 0.5f);
        v.w[1] = 1.0f - v.w[0];
        v.w[2] = 0.0f;
    };
    // Four sides: normal, and the two axes spanning the side (y, z pairs).
    const float sides[4][6] = {{0, 0, 1, 0, -0.5f, 0.5f},
                               {0, 1, 0, 0, 0.5f, 0.5f},
                               {0, 0, -1, 0, 0.5f, -0.5f},
                               {0, -1, 0, 0, -0.5f, -0.5f}};
    const float corners[4][2] = {{-0.5f, 0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}, {-0.5f, -0.5f}};
    for (int side = 0; side < 4; ++side)
    {
        const float* a = corners[side];
        const float* b = corners[(side + 1) % 4];
        const uint16_t base = static_cast<uint16_t>(vertices.size());
        for (int ring = 0; ring <= 4; ++ring)
            for (int edge = 0; edge < 2; ++edge)
            {
                BlendedVertex v = {};
                const float* c = edge ? b : a;
                v.p[0] = static_cast<float>(ring);
                v.p[1] = c[0];
                v.p[2] = c[1];
                v.n[0] = sides[side][0];
                v.n[1] = sides[side][1];
                v.n[2] = sides[side][2];
                v.uv[0] = ring * 0.25f;
                v.uv[1] = static_cast<float>(edge);
                weightsAt(v.p[0], v);
                vertices.push_back(v);
            }
        for (int ring = 0; ring < 4; ++ring)
        {
            const uint16_t i = static_cast<uint16_t>(base + 2 * ring);
            for (uint16_t index : {i, static_cast<uint16_t>(i + 1), static_cast<uint16_t>(i + 2),
                                   static_cast<uint16_t>(i + 2), static_cast<uint16_t>(i + 1),
                                   static_cast<uint16_t>(i + 3)})
                indices.push_back(index);
        }
    }
    for (int end = 0; end < 2; ++end)
    {
        const uint16_t base = static_cast<uint16_t>(vertices.size());
        for (const auto& c : corners)
        {
            BlendedVertex v = {};
            v.p[0] = end ? 4.0f : 0.0f;
            v.p[1] = c[0];
            v.p[2] = c[1];
            v.n[0] = end ? 1.0f : -1.0f;
            v.uv[0] = c[0] + 0.5f;
            v.uv[1] = c[1] + 0.5f;
            weightsAt(v.p[0], v);
            vertices.push_back(v);
        }
        for (uint16_t index : {0, 1, 2, 0, 2, 3})
            indices.push_back(static_cast<uint16_t>(base + index));
    }
    return BlendedRecord(vertices, indices, {{firstBone, 0}, {secondBone, 1}});
}

// A geometry object record of one mesh, with one key matrix.
inline ScenePack::GeomObject GeomRecord(const std::string& name, const ScenePack::Mesh& mesh,
                                        const D3DXMATRIX& matrix = D3DXMATRIX(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1))
{
    ScenePack::GeomObject record;
    FillProperties(record.mutable_object(), name, matrix);
    *record.add_meshframe()->add_mesh() = mesh;
    return record;
}

// A plain scene object with one key matrix, made dynamic so that its world matrix follows.
inline Object* MakeBone(const std::string& name, const D3DXMATRIX& matrix, Object* parent)
{
    ScenePack::ObjectProperties record;
    FillProperties(&record, name, matrix);
    Object* bone = new Object(record);
    bone->SetLocalMatrix(matrix);
    bone->MakeDynamic();
    if (parent)
        parent->AddChild(bone);
    return bone;
}
