// Tangent frames, bones and hardware skinning of a mesh.
#include "Engine/Mesh.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "Engine/Effect/Effect.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Material.h"
#include "Engine/Scene.h"

// ---------------------------------------------------------------------------
// Tangent frames

namespace
{
// Builds per-vertex tangent frames for a mesh and uploads rebuilt vertex, index, skin and tangent
// buffers, then resolves bones and feeds their matrices to the effect for hardware skinning.
// GenerateTangentFrames works on plain arrays. It splits source vertices wherever the faces around
// them disagree on orientation, and it reports through mapping which source vertex each output
// vertex copies. ComputeTangents reads the mesh's raw vertex bytes into that form and uses mapping
// to rebuild every per-vertex array. BindBoneStream runs ResolveBones lazily whenever
// m_bBonesResolved has been cleared, for example after the bone buffer is rebuilt or the bones are
// renamed.
const float kSkinTiny = 1.1920928955078125e-07f;

// Per-triangle orientation: a unit tangent and binormal from the texture-coordinate gradients, a
// unit geometric normal, and the area used as the averaging weight. Degenerate faces carry a zero
// tangent and binormal.
struct FaceFrame
{
    D3DXVECTOR3 tangent;
    D3DXVECTOR3 binormal;
    D3DXVECTOR3 normal;
    float area;
    bool degenerate;
};

// A mirrored UV island flips the tangent or binormal, so its faces fail this test and end up on
// separate vertices.
bool Compatible(const FaceFrame& a, const FaceFrame& b)
{
    // Crease cosine 0 for tangents, binormals and normals alike.
    return D3DXVec3Dot(&a.tangent, &b.tangent) > 0.0f && D3DXVec3Dot(&a.binormal, &b.binormal) > 0.0f &&
           D3DXVec3Dot(&a.normal, &b.normal) > 0.0f;
}

// Returns the zero vector instead of dividing when the length is at or below kSkinTiny; callers
// test for that zero to pick fallback axes.
D3DXVECTOR3 Normalised(const D3DXVECTOR3& v)
{
    D3DXVECTOR3 out(0, 0, 0);
    const float length = D3DXVec3Length(&v);
    if (length > kSkinTiny)
        out = v / length;
    return out;
}
} // namespace

// Rewrites vertices and indices in place so that every corner refers to a vertex whose tangent and
// binormal suit the faces it belongs to. mapping[i] receives the source index of output vertex i.
// Every index must already be below vertices.size().
void GenerateTangentFrames(std::vector<TangentVertex>& vertices, std::vector<uint32_t>& indices,
                           std::vector<uint32_t>& mapping)
{
    const size_t faceCount = indices.size() / 3;
    std::vector<FaceFrame> faces(faceCount);
    for (size_t f = 0; f < faceCount; ++f)
    {
        const TangentVertex& a = vertices[indices[3 * f]];
        const TangentVertex& b = vertices[indices[3 * f + 1]];
        const TangentVertex& c = vertices[indices[3 * f + 2]];
        // Writing each edge as du*T + dv*B and solving the two equations gives the formulas below;
        // det is the determinant of the 2x2 texture-delta matrix.
        const D3DXVECTOR3 e1 = b.position - a.position, e2 = c.position - a.position;
        const float du1 = b.s - a.s, dv1 = b.t - a.t, du2 = c.s - a.s, dv2 = c.t - a.t;
        D3DXVECTOR3 cross;
        D3DXVec3Cross(&cross, &e1, &e2);
        FaceFrame& frame = faces[f];
        frame.area = 0.5f * D3DXVec3Length(&cross);
        frame.normal = Normalised(cross);
        const float det = du1 * dv2 - du2 * dv1;
        // Zero area, or texture coordinates that collapse onto a line, leave no usable gradient.
        // For example, s,t of (0,0), (1,0) and (2,0) give det = 1*0 - 2*0 = 0.
        frame.degenerate = frame.area <= kSkinTiny || std::fabs(det) <= kSkinTiny;
        if (frame.degenerate)
        {
            frame.tangent = frame.binormal = D3DXVECTOR3(0, 0, 0);
            continue;
        }
        frame.tangent = Normalised((e1 * dv2 - e2 * dv1) / det);
        frame.binormal = Normalised((e2 * du1 - e1 * du2) / det);
    }

    // Faces around each position: triangles are neighbours when they share a position.
    typedef std::tuple<float, float, float> Key;
    // Keys are exact float triples, so only bit-for-bit equal positions count as one point. This
    // links faces across vertices that were already split for UV or normal seams.
    std::map<Key, std::vector<uint32_t>> facesAt;
    for (size_t f = 0; f < faceCount; ++f)
        for (int k = 0; k < 3; ++k)
        {
            const D3DXVECTOR3& p = vertices[indices[3 * f + k]].position;
            std::vector<uint32_t>& list = facesAt[Key(p.x, p.y, p.z)];
            // A face is listed once per position even if two of its corners land on the same
            // point, because its corners are visited one after another.
            if (list.empty() || list.back() != f)
                list.push_back(static_cast<uint32_t>(f));
        }

    // Corners of each source vertex.
    std::vector<std::vector<uint32_t>> corners(vertices.size());
    // Corner i belongs to face i / 3; its index is rewritten below once the corner's group is
    // known.
    for (size_t i = 0; i < indices.size(); ++i)
        corners[indices[i]].push_back(static_cast<uint32_t>(i));

    std::vector<TangentVertex> output;
    mapping.clear();
    std::vector<uint32_t> newIndices(indices.size());
    // Output vertices come out grouped by source vertex in ascending order, so mapping never
    // decreases.
    for (uint32_t v = 0; v < vertices.size(); ++v)
    {
        // Corners whose faces agree share one output vertex; degenerate faces join the first.
        std::vector<uint32_t> seeds;
        std::vector<uint32_t> outputOf;
        // Each corner joins the first group whose seed face is compatible with its own, and a
        // corner that matches no group starts one with a fresh copy of the source vertex.
        // Compatibility is checked only against the seed, so two members of one group need not
        // agree with each other. A degenerate corner joins group 0 if it exists.
        for (uint32_t corner : corners[v])
        {
            const uint32_t face = corner / 3;
            const FaceFrame& frame = faces[face];
            size_t group = 0;
            for (; group < seeds.size(); ++group)
                if (frame.degenerate || faces[seeds[group]].degenerate || Compatible(faces[seeds[group]], frame))
                    break;
            if (group == seeds.size())
            {
                seeds.push_back(face);
                outputOf.push_back(static_cast<uint32_t>(output.size()));
                output.push_back(vertices[v]);
                mapping.push_back(v);
            }
            else if (faces[seeds[group]].degenerate && !frame.degenerate)
                seeds[group] = face;
            newIndices[corner] = outputOf[group];
        }
        const D3DXVECTOR3& p = vertices[v].position;
        // All faces touching this position feed the average, including faces of other source
        // vertices at the same point.
        const std::vector<uint32_t>& around = facesAt[Key(p.x, p.y, p.z)];
        for (size_t group = 0; group < seeds.size(); ++group)
        {
            const FaceFrame& seed = faces[seeds[group]];
            D3DXVECTOR3 tangent(0, 0, 0), binormal(0, 0, 0);
            // Area-weighted sum: a face of area 2 counts twice as much as one of area 1. A
            // degenerate seed accepts every non-degenerate neighbour.
            for (uint32_t f : around)
                if (!faces[f].degenerate && (seed.degenerate || Compatible(seed, faces[f])))
                {
                    tangent += faces[f].area * faces[f].tangent;
                    binormal += faces[f].area * faces[f].binormal;
                }
            // Orthogonalised against the vertex normal, then each other.
            TangentVertex& out = output[outputOf[group]];
            const D3DXVECTOR3& n = out.normal;
            tangent = Normalised(tangent - n * D3DXVec3Dot(&n, &tangent));
            // If nothing was summed, or the sum is parallel to the normal, the tangent is built
            // from the x axis. The y axis is used instead when the normal lies within about 26
            // degrees of x (|n.x| >= 0.9).
            if (tangent == D3DXVECTOR3(0, 0, 0))
            {
                const D3DXVECTOR3 axis = std::fabs(n.x) < 0.9f ? D3DXVECTOR3(1, 0, 0) : D3DXVECTOR3(0, 1, 0);
                tangent = Normalised(axis - n * D3DXVec3Dot(&n, &axis));
            }
            binormal = Normalised(binormal - n * D3DXVec3Dot(&n, &binormal) - tangent * D3DXVec3Dot(&tangent, &binormal));
            // Falling back to n x t gives a right-handed frame.
            if (binormal == D3DXVECTOR3(0, 0, 0))
                D3DXVec3Cross(&binormal, &n, &tangent);
            out.tangent = tangent;
            out.binormal = binormal;
        }
        // A vertex no face uses keeps one output vertex with a frame from its normal.
        if (corners[v].empty())
        {
            TangentVertex out = vertices[v];
            const D3DXVECTOR3& n = out.normal;
            const D3DXVECTOR3 axis = std::fabs(n.x) < 0.9f ? D3DXVECTOR3(1, 0, 0) : D3DXVECTOR3(0, 1, 0);
            out.tangent = Normalised(axis - n * D3DXVec3Dot(&n, &axis));
            D3DXVec3Cross(&out.binormal, &n, &out.tangent);
            output.push_back(out);
            mapping.push_back(v);
        }
    }
    // Swapping hands the output arrays back to the caller and discards the originals.
    vertices.swap(output);
    indices.swap(newIndices);
}

void Mesh::EnsureTangents()
{
    // Recomputes unconditionally, even when tangents already exist.
    ComputeTangents();
}

void Mesh::ComputeTangents()
{
    const Map* bump = m_pMaterial ? m_pMaterial->GetMap(MapKind_Bump) : nullptr;
    // Byte offset of the texture-coordinate pair to read. 24 follows the position and normal; 32
    // skips a first pair when the bump map uses another set. A stride too short for that pair
    // leaves s and t at zero, which makes every face degenerate.
    const uint32_t texOffset = (bump && bump->GetTexCoordIndex() != 0) ? 32 : 24;
    std::vector<TangentVertex> vertices(m_nVertexCount);
    const BYTE* data = m_pVertexData.get();
    for (uint32_t i = 0; i < m_nVertexCount; ++i)
    {
        const BYTE* vertex = data + static_cast<size_t>(i) * m_nStride;
        TangentVertex& v = vertices[i];
        v = TangentVertex{D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 0), 0, 0, D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 0)};
        memcpy(&v.position, vertex, 12);
        if (m_nStride >= 24)
            memcpy(&v.normal, vertex + 12, 12);
        // A missing or zero normal becomes +z, so the orthogonalisation has an axis to work
        // against.
        if (D3DXVec3Length(&v.normal) <= kSkinTiny)
            v.normal = D3DXVECTOR3(0, 0, 1);
        if (m_nStride >= texOffset + 8)
        {
            memcpy(&v.s, vertex + texOffset, 4);
            memcpy(&v.t, vertex + texOffset + 4, 4);
        }
    }
    // Out-of-range indices are redirected to vertex 0 so that GenerateTangentFrames never reads
    // past the array.
    std::vector<uint32_t> indices(m_pIndexData.get(), m_pIndexData.get() + m_nFaceCount * 3);
    for (uint32_t& index : indices)
        if (index >= m_nVertexCount)
            index = 0;
    std::vector<uint32_t> mapping;
    GenerateTangentFrames(vertices, indices, mapping);

    const uint32_t count = static_cast<uint32_t>(vertices.size());
    // Skinned meshes get a dynamic buffer unless m_bUsageOverride supplies the usage; WRITEONLY is
    // always added.
    const DWORD usage = (m_bUsageOverride ? m_UsageOverride : (m_SkinData.empty() ? 0 : D3DUSAGE_DYNAMIC)) |
                        D3DUSAGE_WRITEONLY;
    const std::string name = GetBufferName("");
    // Skin records follow mapping, so each split vertex keeps the weights of its source. A source
    // index past the end of the records reuses the last record.
    if (!m_SkinData.empty())
    {
        std::vector<TSkinData> skin(count);
        for (uint32_t i = 0; i < count; ++i)
            skin[i] = mapping[i] < m_SkinData.size() ? m_SkinData[mapping[i]] : m_SkinData.back();
        m_SkinData.swap(skin);
    }
    // The extra byte keeps the allocation non-empty when count is zero; the array is
    // value-initialised.
    std::shared_ptr<BYTE> newData(new BYTE[static_cast<size_t>(count) * m_nStride + 1](), std::default_delete<BYTE[]>());
    for (uint32_t i = 0; i < count; ++i)
        memcpy(newData.get() + static_cast<size_t>(i) * m_nStride, data + static_cast<size_t>(mapping[i]) * m_nStride,
               m_nStride);
    m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(count * m_nStride, m_VertexFormat, usage,
                                                                        D3DPOOL_DEFAULT, false, name.c_str());
    memcpy(m_pVertexBuffer->Lock(), newData.get(), static_cast<size_t>(count) * m_nStride);
    m_pVertexData = newData;
    m_nVertexCount = count;
    // Clearing m_bBonesResolved makes the next BindBoneStream run ResolveBones again.
    if (!m_SkinData.empty())
    {
        CreateBoneInfoBuffer();
        m_bBonesResolved = false;
    }

    m_nIndexCount = static_cast<uint32_t>(indices.size());
    m_nFaceCount = m_nIndexCount / 3;
    // The index buffer is rebuilt in 16-bit form from the split indices.
    std::shared_ptr<uint16_t> newIndices(new uint16_t[m_nIndexCount + 1](), std::default_delete<uint16_t[]>());
    for (uint32_t i = 0; i < m_nIndexCount; ++i)
        newIndices.get()[i] = static_cast<uint16_t>(indices[i]);
    m_pIndexBuffer = CIndexBufferManager::GetInstance()->CreateBuffer(m_nIndexCount * 2, D3DFMT_INDEX16,
                                                                      D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false,
                                                                      name.c_str());
    memcpy(m_pIndexBuffer->Lock(), newIndices.get(), m_nIndexCount * 2);
    m_pIndexData = newIndices;

    // A second stream of 32 bytes per vertex holds two four-float texture coordinates: the tangent
    // with w set to 1 and the binormal with w set to 0.
    m_pTangentBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(
        count * 32, D3DFVF_TEX2 | D3DFVF_TEXCOORDSIZE4(0) | D3DFVF_TEXCOORDSIZE4(1), usage, D3DPOOL_DEFAULT, false,
        name.c_str());
    float* frames = static_cast<float*>(m_pTangentBuffer->Lock());
    for (uint32_t i = 0; i < count; ++i)
    {
        float* f = frames + 8 * i;
        f[0] = vertices[i].tangent.x;
        f[1] = vertices[i].tangent.y;
        f[2] = vertices[i].tangent.z;
        f[3] = 1.0f;
        f[4] = vertices[i].binormal.x;
        f[5] = vertices[i].binormal.y;
        f[6] = vertices[i].binormal.z;
        f[7] = 0.0f;
    }
    // The collision tree is dropped because its vertices and indices no longer match the mesh.
    m_pCollisionTree.reset();
}

// Takes over a buffer laid out by format. The stride is derived from the FVF, and the CPU copy in
// m_pVertexData is refilled from the buffer's contents so later reads see the new data.
void Mesh::ReplaceVertexBuffer(const std::shared_ptr<CManagedVertexBuffer>& buffer, DWORD format)
{
    m_pVertexBuffer = buffer;
    m_VertexFormat = format;
    m_nStride = D3DXGetFVFVertexSize(format);
    const size_t bytes = buffer->GetSize();
    std::shared_ptr<BYTE> data(new BYTE[bytes + 1](), std::default_delete<BYTE[]>());
    memcpy(data.get(), buffer->Lock(false), bytes);
    m_pVertexData = data;
    m_pLastKeyA = m_pLastKeyB = nullptr;
}

// ---------------------------------------------------------------------------
// Bones and hardware skinning

D3DXMATRIX GetBindPoseWorldMatrix(Object* object)
{
    // The bind pose is the object's first matrix frame composed with the first frame of each
    // ancestor, child first, in row-vector order (local * parent * grandparent). An object without
    // frames contributes identity, and a null object gives identity.
    D3DXMATRIX result;
    D3DXMatrixIdentity(&result);
    if (!object)
        return result;
    if (object->GetMatrixFrameCount() > 0)
        result = object->GetFirstMatrixFrame()->matrix;
    for (Object* ancestor = object->GetParent(); ancestor; ancestor = ancestor->GetParent())
    {
        D3DXMATRIX first;
        D3DXMatrixIdentity(&first);
        if (ancestor->GetMatrixFrameCount() > 0)
            first = ancestor->GetFirstMatrixFrame()->matrix;
        D3DXMatrixMultiply(&result, &result, &first);
    }
    return result;
}

// Packs each skin record into a 16-byte vertex: three float weights read as XYZ and four byte
// indices read as DIFFUSE. There is one entry per record, so this must be rebuilt after any change
// to m_SkinData.
void Mesh::CreateBoneInfoBuffer()
{
    struct TBoneInfo
    {
        float weights[3];
        uint8_t indices[4];
    };
    static_assert(sizeof(TBoneInfo) == 16, "bone info vertex");
    const DWORD bytes = static_cast<DWORD>(16 * m_SkinData.size());
    m_pBoneInfoBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(bytes, D3DFVF_XYZ | D3DFVF_DIFFUSE, 0,
                                                                          D3DPOOL_DEFAULT, false, "BoneInfo");
    TBoneInfo* out = static_cast<TBoneInfo*>(m_pBoneInfoBuffer->Lock());
    for (size_t i = 0; i < m_SkinData.size(); ++i)
    {
        const TSkinData& record = m_SkinData[i];
        // Index 255 marks an empty slot: its weight becomes 0 and its index 0, so the shader reads
        // a valid bone with no influence. The fourth index has no weight stored here.
        for (int j = 0; j < 3; ++j)
            out[i].weights[j] = record.m_Indices[j] == 255 ? 0.0f : record.m_Weights[j];
        for (int j = 0; j < 4; ++j)
            out[i].indices[j] = record.m_Indices[j] == 255 ? 0 : record.m_Indices[j];
    }
}

// Turning skinning on builds the bone stream if skin data exists and clears m_bVisibilityTest.
// Turning it off changes only the flag.
void Mesh::SetEnableHardwareSkinning(bool on)
{
    m_bHardwareSkinning = on;
    if (!on)
        return;
    if (!m_SkinData.empty() && !m_pBoneInfoBuffer)
    {
        CreateBoneInfoBuffer();
        m_bBonesResolved = false;
    }
    m_bVisibilityTest = false;
}

// Bones are matched to scene objects by name, so a rename forces a new lookup on the next bind.
void Mesh::AppendBoneNameSuffix(const std::string& suffix)
{
    for (TBone& bone : m_Bones)
        bone.m_strName += suffix;
    m_bBonesResolved = false;
}

// Both arrays are sized by the bone count and indexed by each bone's m_nIndex. Any slot that no
// bone fills, or whose object isn't found, keeps a null object and an identity offset.
void Mesh::ResolveBones()
{
    m_BoneObjects.assign(m_Bones.size(), nullptr);
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    m_BoneOffsets.assign(m_Bones.size(), identity);
    const D3DXMATRIX ownerBind = GetBindPoseWorldMatrix(m_pOwner);
    for (const TBone& bone : m_Bones)
    {
        // A bone whose index lies outside the list, or whose object is missing, is skipped.
        if (bone.m_nIndex >= m_Bones.size())
            continue;
        Object* object = nullptr;
        if (m_pScene)
        {
            const Scene::ObjectMap& objects = m_pScene->GetObjectMap();
            const Scene::ObjectMap::const_iterator found = objects.find(bone.m_strName);
            if (found != objects.end())
                object = found->second;
        }
        m_BoneObjects[bone.m_nIndex] = object;
        if (!object)
            continue;
        D3DXMATRIX inverse;
        const D3DXMATRIX bind = GetBindPoseWorldMatrix(object);
        if (!D3DXMatrixInverse(&inverse, nullptr, &bind))
            D3DXMatrixIdentity(&inverse);
        // Offset = owner bind * inverse(bone bind), which moves a vertex from the owner's bind
        // space into the bone's bind-local space. GetBoneMatrix then multiplies it by the bone's
        // current world matrix. A singular bind matrix makes the inverse fall back to identity.
        D3DXMatrixMultiply(&m_BoneOffsets[bone.m_nIndex], &ownerBind, &inverse);
    }
    m_bBonesResolved = true;
}

// k must be below the bone count. A slot with no object returns its identity offset unchanged.
D3DXMATRIX Mesh::GetBoneMatrix(size_t k) const
{
    D3DXMATRIX m = m_BoneOffsets[k];
    if (m_BoneObjects[k])
        D3DXMatrixMultiply(&m, &m_BoneOffsets[k], &m_BoneObjects[k]->GetWorldMatrix());
    return m;
}

unsigned Mesh::BindBoneStream(IDirect3DDevice9* device, unsigned stream)
{
    if (!m_bBonesResolved)
        ResolveBones();
    // BoneMatrices is looked up again only when the material changes or the weak pointer has
    // expired.
    if (m_pMaterial != m_pConstantsMaterial || m_pBoneConstantVariable.expired())
    {
        m_pConstantsMaterial = m_pMaterial;
        m_pBoneConstantVariable.reset();
        if (Technique* technique = m_pMaterial ? m_pMaterial->GetTechnique() : nullptr)
            m_pBoneConstantVariable = technique->GetVariablePtr("BoneMatrices");
    }
    std::shared_ptr<EffectVariable> variable = m_pBoneConstantVariable.lock();
    // Without the variable or a bone buffer nothing is bound, and the same stream number comes
    // back for the caller to reuse.
    if (!variable || !m_pBoneInfoBuffer)
        return stream;
    const size_t slots = m_BoneObjects.size();
    m_BoneConstants.resize(3 * slots);
    for (size_t k = 0; k < slots; ++k)
    {
        const D3DXMATRIX m = GetBoneMatrix(k);
        // Each bone takes three float4 constants holding the first three matrix columns, a 3x4
        // transpose without the fourth column. For example, bone 2 occupies constants 6, 7 and 8.
        m_BoneConstants[3 * k] = D3DXVECTOR4(m._11, m._21, m._31, m._41);
        m_BoneConstants[3 * k + 1] = D3DXVECTOR4(m._12, m._22, m._32, m._42);
        m_BoneConstants[3 * k + 2] = D3DXVECTOR4(m._13, m._23, m._33, m._43);
    }
    variable->SetVectorArray(m_BoneConstants.data(), static_cast<unsigned>(m_BoneConstants.size()));
    m_pBoneInfoBuffer->Unlock();
    // Binds the 16-byte bone info vertices on the given stream and returns the next free stream
    // number.
    CDeviceManager::GetInstance()->SetStreamSource(stream, m_pBoneInfoBuffer->GetDeviceBuffer(),
                                                   m_pBoneInfoBuffer->GetOffset(), 16);
    return stream + 1;
}
