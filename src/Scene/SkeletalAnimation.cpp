/*
 * Skins meshes on the CPU with SSE. Setup bakes each mesh's vertices, already in world space, into
 * private 64- or 80-byte skin records: position, normal, up to four bone indices with normalized
 * weights, and texture coordinates. It also stores each bone object's inverse world matrix, found
 * by name in the scene, as that bone's offset. Update builds a palette of offset times current
 * bone world matrix, then SkinKernel blends each record's bone matrices and writes position,
 * normal, texture coordinates and, where present, tangent frames into the mesh's locked buffers.
 * Setup runs on the first Update and again whenever a skinned mesh's vertex count no longer
 * matches its records.
 */
#include "Engine/SkeletalAnimation.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Engine/BufferManager.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Material.h"
#include "Engine/Mesh.h"
#include "Engine/Scene.h"

// Derives each vertex element's byte offset from an FVF code, in the order position, normal,
// diffuse, specular, texture sets. For XYZ | NORMAL | TEX1 the normal sits at 12 and set 0 at 24,
// the only first-set offset Setup accepts.
FvfVertexLayout::FvfVertexLayout(DWORD format)
    : size(D3DXGetFVFVertexSize(format)), hasPosition((format & D3DFVF_XYZ) != 0),
      hasNormal((format & D3DFVF_NORMAL) != 0), hasDiffuse((format & D3DFVF_DIFFUSE) != 0),
      hasSpecular((format & D3DFVF_SPECULAR) != 0), normalOffset(0), diffuseOffset(0), specularOffset(0),
      texCoordSets((format & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT)
{
    uint32_t offset = hasPosition ? 12 : 0;
    if (hasNormal)
    {
        normalOffset = offset;
        offset += 12;
    }
    if (hasDiffuse)
    {
        diffuseOffset = offset;
        offset += 4;
    }
    if (hasSpecular)
    {
        specularOffset = offset;
        offset += 4;
    }
    // Keeps the set count within the eight slots of the per-set arrays.
    texCoordSets = std::min<uint32_t>(texCoordSets, 8);
    for (uint32_t set = 0; set < 8; ++set)
    {
        // Each set's two format bits follow the FVF texture-format encoding: 0 means two floats, 1
        // three, 2 four and 3 one. All eight slots get an offset, but only counted sets advance
        // it, so unused slots point just past the last real set.
        const uint32_t bits = (format >> (16 + 2 * set)) & 3;
        texCoordFloats[set] = bits == 3 ? 1 : bits + 2;
        texCoordOffsets[set] = offset;
        if (set < texCoordSets)
            offset += 4 * texCoordFloats[set];
    }
}

namespace
{
// The narrow 64-byte record used for meshes with fewer than two texture sets is the leading part
// of this 80-byte layout.
static_assert(sizeof(SkeletalAnimationModifierSSE::TSkinVertex) == 80, "skin vertex layout");

// Smallest timer reading Update treats as elapsed time; below it the previous skinning result is
// left in place and the timer is not restarted.
const float kNoTime = 1.1920928955078125e-07f;

// The weighted sum of the bone matrices of one skin vertex; identity without influences.
inline void BlendMatrix(const SkeletalAnimationModifierSSE::TSkinVertex& v, const D3DXMATRIX* palette,
                        __m128 rows[4])
{
    const __m128 weights = _mm_loadu_ps(v.weights);
    bool any = false;
    for (int j = 0; j < 4; ++j)
    {
        const uint8_t index = v.indices[j];
        if (index == 255)
            continue; // no bone
        __m128 w;
        // _mm_shuffle_ps needs a compile-time immediate, so each lane's broadcast is its own case.
        switch (j)
        {
        case 0: w = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(0, 0, 0, 0)); break;
        case 1: w = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(1, 1, 1, 1)); break;
        case 2: w = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(2, 2, 2, 2)); break;
        default: w = _mm_shuffle_ps(weights, weights, _MM_SHUFFLE(3, 3, 3, 3)); break;
        }
        // The palette is indexed directly by the stored byte, so it needs an entry for every index
        // below 255 that a record holds.
        const float* m = static_cast<const float*>(palette[index]);
        // The first real influence initializes the rows, so no zeroing pass is needed. Bones with
        // weights 0.25 and 0.75 give 0.25·Ma + 0.75·Mb row by row.
        if (!any)
        {
            for (int r = 0; r < 4; ++r)
                rows[r] = _mm_mul_ps(w, _mm_loadu_ps(m + 4 * r));
            any = true;
        }
        else
            for (int r = 0; r < 4; ++r)
                rows[r] = _mm_add_ps(rows[r], _mm_mul_ps(w, _mm_loadu_ps(m + 4 * r)));
    }
    if (!any)
    {
        rows[0] = _mm_setr_ps(1, 0, 0, 0);
        rows[1] = _mm_setr_ps(0, 1, 0, 0);
        rows[2] = _mm_setr_ps(0, 0, 1, 0);
        rows[3] = _mm_setr_ps(0, 0, 0, 1);
    }
}

// Multiplies a direction, as a row vector, by the upper 3x3 of the blended matrix, leaving out the
// translation row. The w lane receives fourth-column terms, which are 0 for affine bones.
inline __m128 TransformDirection(const __m128 rows[4], const float* d)
{
    __m128 r = _mm_mul_ps(_mm_set1_ps(d[0]), rows[0]);
    r = _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(d[1]), rows[1]));
    return _mm_add_ps(r, _mm_mul_ps(_mm_set1_ps(d[2]), rows[2]));
}

// Keeps x, y, z of the result and w of the source.
inline __m128 WithSourceW(__m128 value, __m128 source)
{
    // All-ones lanes select from value and the zero lane from source.
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    return _mm_or_ps(_mm_and_ps(xyz, value), _mm_andnot_ps(xyz, source));
}

template <bool Tangents>
void SkinKernel(unsigned count, const BYTE* source, unsigned sourceStride, const BYTE* sourceTangents,
                BYTE* destination, unsigned destinationStride, BYTE* destinationTangents, const D3DXMATRIX* palette)
{
    typedef SkeletalAnimationModifierSSE::TSkinVertex TSkinVertex;
    // Records wider than 64 bytes also carry texture sets 2 and 3.
    const bool extraSets = sourceStride > 64;
    for (unsigned i = 0; i < count; ++i)
    {
        // Requests the record three ahead with a non-temporal hint, since each record is read once
        // per call.
        _mm_prefetch(reinterpret_cast<const char*>(source + 3 * sourceStride), _MM_HINT_NTA);
        const TSkinVertex& v = *reinterpret_cast<const TSkinVertex*>(source);
        __m128 rows[4];
        BlendMatrix(v, palette, rows);
        const __m128 p = _mm_loadu_ps(v.position);
        // Row vector p times the blended matrix; the position's w of 1 from Setup makes row 3 add
        // the blended translation.
        __m128 position = _mm_mul_ps(_mm_shuffle_ps(p, p, _MM_SHUFFLE(0, 0, 0, 0)), rows[0]);
        position = _mm_add_ps(position, _mm_mul_ps(_mm_shuffle_ps(p, p, _MM_SHUFFLE(1, 1, 1, 1)), rows[1]));
        position = _mm_add_ps(position, _mm_mul_ps(_mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 2, 2)), rows[2]));
        position = _mm_add_ps(position, _mm_mul_ps(_mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 3, 3)), rows[3]));
        // Divides by the blended _44, which for affine bones equals the sum of the real bones'
        // weights. Weights 0.4 and 0.4 give 0.8, and the result is scaled back as if they summed
        // to 1.
        position = _mm_div_ps(position, _mm_shuffle_ps(rows[3], rows[3], _MM_SHUFFLE(3, 3, 3, 3)));
        const __m128 normal = TransformDirection(rows, v.normal);

        // 16 + 16 bytes stored, the later ones overwritten: exactly 32 bytes written.
        float* out = reinterpret_cast<float*>(destination);
        _mm_storeu_ps(out, position);
        _mm_storeu_ps(out + 3, normal);
        // The result is three floats of position, three of normal and set 1 at byte 24, the XYZ |
        // NORMAL | TEX1 prefix that Setup checks for.
        std::memcpy(out + 6, v.texCoord1, 8);
        // Copies the 16 bytes from texCoord2 on to bytes 32 to 47, where the 48-byte XYZ | NORMAL
        // | TEX3 buffer keeps sets 2 and 3.
        if (extraSets)
            std::memcpy(out + 8, v.texCoord2, 16);

        if (Tangents)
        {
            const float* frame = reinterpret_cast<const float*>(sourceTangents);
            float* target = reinterpret_cast<float*>(destinationTangents);
            // Each 32-byte frame holds two four-float directions; both turn with the blended 3x3
            // and keep their stored w, which Setup sets to 1 and 0.
            _mm_storeu_ps(target, WithSourceW(TransformDirection(rows, frame), _mm_loadu_ps(frame)));
            _mm_storeu_ps(target + 4, WithSourceW(TransformDirection(rows, frame + 4), _mm_loadu_ps(frame + 4)));
            // Tangent frames are packed at 32 bytes whatever either vertex stride is.
            sourceTangents += 32;
            destinationTangents += 32;
        }
        source += sourceStride;
        destination += destinationStride;
    }
}
} // namespace

void SkeletalAnimationModifierSSE::SkinVertices(unsigned count, const BYTE* source, unsigned sourceStride,
                                                BYTE* destination, unsigned destinationStride,
                                                const D3DXMATRIX* palette)
{
    // No tangent data is read or written on this path.
    SkinKernel<false>(count, source, sourceStride, nullptr, destination, destinationStride, nullptr, palette);
}

void SkeletalAnimationModifierSSE::SkinVerticesWithTangents(unsigned count, const BYTE* source, unsigned sourceStride,
                                                            const BYTE* sourceTangents, BYTE* destination,
                                                            unsigned destinationStride, BYTE* destinationTangents,
                                                            const D3DXMATRIX* palette)
{
    // Both tangent arrays need count frames of 32 bytes each.
    SkinKernel<true>(count, source, sourceStride, sourceTangents, destination, destinationStride,
                     destinationTangents, palette);
}

// Scalar counterpart of SkinKernel with the same arithmetic one float at a time; tangent frames
// are written only when both tangent pointers are non-null.
void SkeletalAnimationModifierSSE::SkinVerticesReference(unsigned count, const BYTE* source, unsigned sourceStride,
                                                         const BYTE* sourceTangents, BYTE* destination,
                                                         unsigned destinationStride, BYTE* destinationTangents,
                                                         const D3DXMATRIX* palette)
{
    for (unsigned i = 0; i < count; ++i)
    {
        TSkinVertex v;
        // Only min(stride, 80) bytes are copied, so for a 64-byte record texCoord2 and texCoord3
        // in v stay unset; they are read only when sourceStride > 64.
        std::memcpy(&v, source, std::min<unsigned>(sourceStride, sizeof(v)));
        float b[16] = {};
        bool any = false;
        for (int j = 0; j < 4; ++j)
        {
            if (v.indices[j] == 255)
                continue;
            const float* m = static_cast<const float*>(palette[v.indices[j]]);
            for (int k = 0; k < 16; ++k)
                b[k] = any ? b[k] + v.weights[j] * m[k] : v.weights[j] * m[k];
            any = true;
        }
        if (!any)
            for (int k = 0; k < 16; ++k)
                b[k] = (k % 5 == 0) ? 1.0f : 0.0f;
        float out[8];
        for (int c = 0; c < 3; ++c)
        {
            // Column c of row vector times matrix, then the same division by _44 as the SSE path.
            out[c] = (v.position[0] * b[c] + v.position[1] * b[4 + c] + v.position[2] * b[8 + c] +
                      v.position[3] * b[12 + c]) / b[15];
            out[3 + c] = v.normal[0] * b[c] + v.normal[1] * b[4 + c] + v.normal[2] * b[8 + c];
        }
        out[6] = v.texCoord1[0];
        out[7] = v.texCoord1[1];
        std::memcpy(destination, out, 32);
        if (sourceStride > 64)
            std::memcpy(destination + 32, v.texCoord2, 16);
        if (sourceTangents && destinationTangents)
        {
            // Frames are addressed by vertex index here rather than by advancing pointers.
            const float* frame = reinterpret_cast<const float*>(sourceTangents + 32 * i);
            float* target = reinterpret_cast<float*>(destinationTangents + 32 * i);
            for (int half = 0; half < 2; ++half)
            {
                const float* d = frame + 4 * half;
                for (int c = 0; c < 3; ++c)
                    target[4 * half + c] = d[0] * b[c] + d[1] * b[4 + c] + d[2] * b[8 + c];
                // w passes through unchanged, as WithSourceW does in the SSE path.
                target[4 * half + 3] = d[3];
            }
        }
        source += sourceStride;
        destination += destinationStride;
    }
}

SkeletalAnimationModifierSSE::SkeletalAnimationModifierSSE(Scene* scene)
    : m_Bones(BoneSlots), m_Palette(BoneSlots), m_nBoneCount(0), m_bSetUp(false), m_pScene(scene), m_bEnabled(true),
      m_Timer(1.0f, 0.0f, GetGlobalTimer())
{
    // Every bone slot and palette entry starts at identity, so slots that no bone fills leave
    // their vertices where Setup baked them.
    for (TBone& bone : m_Bones)
    {
        D3DXMatrixIdentity(&bone.offset);
        bone.object = nullptr;
    }
    for (D3DXMATRIX& m : m_Palette)
        D3DXMatrixIdentity(&m);
}

void SkeletalAnimationModifierSSE::Setup(GeomObject* object)
{
    for (TBone& bone : m_Bones)
    {
        D3DXMatrixIdentity(&bone.offset);
        bone.object = nullptr;
    }
    // Marked before any check, so meshes that fail below do not make each Update call Setup again.
    m_bSetUp = true;
    m_Skins.clear();

    // World positions are baked into the records. Normals use the inverse transpose so that
    // non-uniform scale keeps them perpendicular to surfaces, falling back to the world matrix
    // itself when it cannot be inverted.
    const D3DXMATRIX world = object->GetWorldMatrix();
    D3DXMATRIX normalMatrix;
    if (D3DXMatrixInverse(&normalMatrix, nullptr, &world))
        D3DXMatrixTranspose(&normalMatrix, &normalMatrix);
    else
        normalMatrix = world;

    for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
    {
        Mesh* mesh = object->GetMesh(i);
        // Tangents are built before the records so the tangent-frame branch below finds the
        // buffer.
        if (!mesh->GetTangentBuffer())
        {
            Material* material = mesh->GetMaterial();
            if (material && material->NeedsTangents())
                mesh->EnsureTangents();
        }
        if (mesh->GetBones().empty())
        {
            PrintToLog(&g_Log, "Error: mesh %u of object %s doesn't contain bones!\n", i, object->GetName().c_str());
            continue;
        }
        // Each vertex needs its own skin record.
        if (mesh->GetSkinData().size() < mesh->GetNumVertices() || mesh->GetSkinData().empty())
        {
            PrintToLog(&g_Log, "Error: mesh %u of object %s doesn't contain bone weights!\n", i,
                       object->GetName().c_str());
            continue;
        }

        const FvfVertexLayout layout(mesh->GetVertexFormat());
        // Two or more texture sets take the 80-byte record with three sets; otherwise the 64-byte
        // record with one.
        const int stride = layout.texCoordSets >= 2 ? 80 : 64;
        // The kernel writes position, normal and texture set 1 (and sets 2 and 3 for the
        // wide record) at the start of each vertex: a shorter vertex would be overrun.
        const uint32_t written = stride > 64 ? 48u : 32u;
        // With exactly two sets the kernel writes into the 48-byte wide buffer built below;
        // otherwise it writes into the mesh's own vertices. XYZ | NORMAL | TEX1 at stride 32
        // passes (32 ≥ 32). XYZ | NORMAL | TEX2 would be stride 40 < 48, but it gets the wide
        // buffer. A diffuse colour moves set 0 to byte 28 and is refused.
        const uint32_t targetStride = layout.texCoordSets == 2 ? 48u : mesh->GetStride();
        if (!layout.hasPosition || !layout.hasNormal || targetStride < written ||
            (layout.texCoordSets > 0 && layout.texCoordOffsets[0] != 24))
        {
            // m_Refused makes each refused mesh log once, however often Setup runs again.
            if (std::find(m_Refused.begin(), m_Refused.end(), mesh) == m_Refused.end())
            {
                m_Refused.push_back(mesh);
                PrintToLog(&g_Log, "Error: mesh %u of object %s: vertex format 0x%08lX cannot be skinned\n", i,
                           object->GetName().c_str(), static_cast<unsigned long>(mesh->GetVertexFormat()));
            }
            continue;
        }

        const uint32_t count = mesh->GetNumVertices();
        m_Skins.emplace_back();
        TMeshSkin& skin = m_Skins.back();
        skin.stride = stride;
        skin.meshIndex = i;
        // Zero-filled, so record fields not assigned below start defined.
        skin.vertices.assign(static_cast<size_t>(count) * stride, 0);
        const bool tangents = mesh->GetTangentBuffer() != nullptr;
        if (tangents)
            skin.tangentFrames.assign(static_cast<size_t>(count) * 32, 0);
        const BYTE* tangentSource =
            tangents ? static_cast<const BYTE*>(mesh->GetTangentBuffer()->Lock(false)) : nullptr;

        std::shared_ptr<CManagedVertexBuffer> wide;
        const DWORD wideFormat = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX3;
        BYTE* wideData = nullptr;
        if (layout.texCoordSets == 2)
        {
            char name[32];
            // The wide buffer is dynamic and write-only, and its name joins the object's name with
            // the mesh index.
            snprintf(name, sizeof(name), "mesh%02u_skeletal", i);
            wide = CVertexBufferManager::GetInstance()->CreateBuffer(count * 48, wideFormat,
                D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false, (object->GetName() + name).c_str());
            wideData = static_cast<BYTE*>(wide->Lock());
        }

        const BYTE* data = mesh->GetVertexData().get();
        const uint32_t meshStride = mesh->GetStride();
        uint32_t weightless = 0;
        for (uint32_t j = 0; j < count; ++j)
        {
            const BYTE* vertex = data + static_cast<size_t>(j) * meshStride;
            TSkinVertex& s = *reinterpret_cast<TSkinVertex*>(skin.vertices.data() + static_cast<size_t>(j) * stride);
            D3DXVECTOR3 position, normal;
            // TransformCoord divides by the transformed w, so the stored position is complete with
            // the w of 1 set below.
            D3DXVec3TransformCoord(&position, reinterpret_cast<const D3DXVECTOR3*>(vertex), &world);
            s.position[0] = position.x;
            s.position[1] = position.y;
            s.position[2] = position.z;
            s.position[3] = 1.0f;
            s.count = 0;
            const Mesh::TSkinData& record = mesh->GetSkinData()[j];
            s.weights[0] = record.m_Weights[0];
            s.weights[1] = record.m_Weights[1];
            s.weights[2] = record.m_Weights[2];
            // The fourth weight is whatever the first three leave of 1: weights 0.5, 0.3 and 0
            // make it 0.2.
            s.weights[3] = 1.0f - (record.m_Weights[0] + record.m_Weights[1] + record.m_Weights[2]);
            for (int k = 0; k < 4; ++k)
            {
                s.indices[k] = record.m_Indices[k];
                if (record.m_Indices[k] != 255)
                    ++s.count;
            }
            const float sum = s.weights[0] + s.weights[1] + s.weights[2] + s.weights[3];
            // _mm_rcp_ss gives an approximate reciprocal, and one Newton–Raphson step r = 2r −
            // r²·sum refines it before every weight is scaled. The fourth weight already makes the
            // sum 1, so this mostly removes rounding.
            float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(sum)));
            r = 2.0f * r - r * r * sum;
            for (float& w : s.weights)
                w *= r;
            // Bones that carry no weight (or no number) would blend to nothing and divide the
            // position by 0: the vertex's bones share it evenly instead.
            float carried = 0.0f;
            for (int k = 0; k < 4; ++k)
                if (s.indices[k] != 255)
                    carried += s.weights[k];
            // Indices 3, 255, 255, 255 with weights 0, 0.6, 0.4, 0 carry 0 on bone 3, so bone 3
            // gets weight 1. A vertex with no bones at all is left alone and blends to identity.
            if (s.count > 0 && !(std::fabs(carried) > 1e-6f && std::isfinite(carried)))
            {
                ++weightless;
                for (int k = 0; k < 4; ++k)
                    s.weights[k] = s.indices[k] != 255 ? 1.0f / static_cast<float>(s.count) : 0.0f;
            }
            D3DXVec3TransformNormal(&normal, reinterpret_cast<const D3DXVECTOR3*>(vertex + layout.normalOffset),
                                    &normalMatrix);
            s.normal[0] = normal.x;
            s.normal[1] = normal.y;
            s.normal[2] = normal.z;
            s.normal[3] = 0.0f;
            if (tangents)
            {
                float* frame = reinterpret_cast<float*>(skin.tangentFrames.data() + static_cast<size_t>(j) * 32);
                const float* in = reinterpret_cast<const float*>(tangentSource + static_cast<size_t>(j) * 32);
                D3DXVec3TransformNormal(reinterpret_cast<D3DXVECTOR3*>(frame),
                                        reinterpret_cast<const D3DXVECTOR3*>(in), &normalMatrix);
                // The first vector gets w 1 and the second w 0; the kernel keeps these through
                // WithSourceW.
                frame[3] = 1.0f;
                D3DXVec3TransformNormal(reinterpret_cast<D3DXVECTOR3*>(frame + 4),
                                        reinterpret_cast<const D3DXVECTOR3*>(in + 4), &normalMatrix);
                frame[7] = 0.0f;
            }
            // The narrow record ends after the first set.
            float* sets[3] = {s.texCoord1, s.texCoord2, s.texCoord3};
            for (uint32_t set = 0; set < (stride > 64 ? 3u : 1u); ++set)
            {
                // Each set is cleared first. Only the first two floats of a set are kept, and a
                // one-float set leaves its second coordinate 0.
                sets[set][0] = sets[set][1] = 0.0f;
                if (set < layout.texCoordSets && (set == 0 || stride > 64))
                    std::memcpy(sets[set], vertex + layout.texCoordOffsets[set],
                                4 * std::min<uint32_t>(2, layout.texCoordFloats[set]));
            }
            if (wideData)
            {
                // Initial wide-buffer contents take the mesh's untransformed position and normal,
                // and set 3 stays zero.
                BYTE* out = wideData + static_cast<size_t>(j) * 48;
                std::memset(out, 0, 48);
                std::memcpy(out, vertex, 12);
                std::memcpy(out + 12, vertex + layout.normalOffset, 12);
                std::memcpy(out + 24, s.texCoord1, 8);
                std::memcpy(out + 32, s.texCoord2, 8);
            }
        }
        if (weightless)
            PrintToLog(&g_Log, "Warning: mesh %u of object %s: %u vertices whose bones carry no weight\n", i,
                       object->GetName().c_str(), weightless);
        if (wide)
            mesh->ReplaceVertexBuffer(wide, wideFormat);
    }

    // Bones of the first mesh's list.
    if (object->GetNumMeshes() == 0 || !m_pScene)
        return;
    const Scene::ObjectMap& objects = m_pScene->GetObjectMap();
    // Bones come from the first mesh's list only. A bone's inverse world matrix at setup time
    // becomes its offset, so its palette entry is identity until the bone moves.
    for (const Mesh::TBone& bone : object->GetMesh(0)->GetBones())
    {
        const Scene::ObjectMap::const_iterator found = objects.find(bone.m_strName);
        if (found == objects.end() || !found->second)
        {
            PrintToLog(&g_Log, "Error: can't find bone object %s\n", bone.m_strName.c_str());
            continue;
        }
        Object* boneObject = found->second;
        // Bone geometry is hidden before the index checks, so skipped and duplicate bones are
        // hidden too.
        if (GeomObject* geometry = dynamic_cast<GeomObject*>(boneObject))
            geometry->SetVisible(false, false);
        if (bone.m_nIndex >= BoneSlots)
            continue; // 255 means no bone
        TBone& slot = m_Bones[bone.m_nIndex];
        // With a duplicate index, the first bone found keeps the slot.
        if (slot.object)
        {
            PrintToLog(&g_Log, "Error: bone %s with index %i is already present!\n", boneObject->GetName().c_str(),
                       static_cast<int>(bone.m_nIndex));
            continue;
        }
        // One past the highest filled index; Update walks the slots below it.
        m_nBoneCount = std::max(m_nBoneCount, static_cast<int>(bone.m_nIndex) + 1);
        D3DXMatrixInverse(&slot.offset, nullptr, &boneObject->GetWorldMatrix());
        slot.object = boneObject;
    }
}

void SkeletalAnimationModifierSSE::Update(Object* object)
{
    GeomObject* geometry = dynamic_cast<GeomObject*>(object);
    if (!geometry)
        return;
    if (!m_bSetUp)
        Setup(geometry);
    else
        for (const TMeshSkin& skin : m_Skins)
        {
            // The record count per skin is its byte size over its stride; a mismatch or a vanished
            // mesh index reruns Setup once for all skins.
            if (skin.meshIndex >= geometry->GetNumMeshes() ||
                skin.vertices.size() / skin.stride != geometry->GetMesh(skin.meshIndex)->GetNumVertices())
            {
                Setup(geometry);
                break;
            }
        }
    // When disabled or boneless, the object keeps its own world matrix.
    if (m_nBoneCount == 0 || !m_bEnabled)
        return;

    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    // Records are already in world space, so the object's own transform must be identity or it
    // would be applied twice.
    object->SetWorldMatrix(identity);
    if (object->IsStatic())
        object->MakeDynamic();

    // Skins only once the timer has passed kNoTime, then restarts it, so several Updates within
    // one timer step skin once.
    if (m_Timer.GetTime() < kNoTime)
        return;
    m_Timer.SetTime(0.0f);

    for (int i = 0; i < m_nBoneCount; ++i)
        if (m_Bones[i].object)
            D3DXMatrixMultiply(&m_Palette[i], &m_Bones[i].offset, &m_Bones[i].object->GetWorldMatrix());

    for (const TMeshSkin& skin : m_Skins)
    {
        if (skin.meshIndex >= geometry->GetNumMeshes())
            continue;
        Mesh* mesh = geometry->GetMesh(skin.meshIndex);
        const std::shared_ptr<CManagedVertexBuffer>& buffer = mesh->GetVertexBuffer();
        if (!buffer)
            continue;
        BYTE* data = static_cast<BYTE*>(buffer->Lock());
        // Caps the count so that writes stay within the locked buffer's size.
        const unsigned count = std::min<unsigned>(mesh->GetNumVertices(), buffer->GetSize() / mesh->GetStride());
        if (!data)
            continue;
        const std::shared_ptr<CManagedVertexBuffer>& tangents = mesh->GetTangentBuffer();
        // Frames are skinned only when Setup built them and the tangent buffer holds count frames
        // of 32 bytes; otherwise only position, normal and texture coordinates are written.
        if (skin.tangentFrames.empty() || !tangents || tangents->GetSize() < count * 32)
            SkinVertices(count, skin.vertices.data(), skin.stride, data, mesh->GetStride(), m_Palette.data());
        else
            SkinVerticesWithTangents(count, skin.vertices.data(), skin.stride, skin.tangentFrames.data(), data,
                                     mesh->GetStride(), static_cast<BYTE*>(tangents->Lock()), m_Palette.data());
    }
}
