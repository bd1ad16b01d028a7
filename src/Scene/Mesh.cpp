/*
 * Loads scene-pack meshes into checked system-memory copies of their vertices and 16-bit indices.
 * Blend weights and indices move out into per-vertex skin data. Both arrays are uploaded into
 * managed device buffers, reordered for vertex reuse when the mesh is neither skinned nor
 * key-framed. Per frame, the object-space box is tested against the frustum and occluders, the
 * mesh is drawn once per material pass, and key-frame positions and normals are blended into the
 * vertex buffer. Ray picking and face sorting read the device buffers, with an optional octree
 * narrowing the ray test; copies share data and buffers, while Clone gives its copy its own
 * vertices.
 */
#include "Engine/Mesh.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "Engine/Camera.h"
#include "Engine/DXError.h"
#include "Engine/DebugInfo.h"
#include "Engine/DeviceManager.h"
#include "Engine/GeomObject.h"
#include "Engine/Geometry.h"
#include "Engine/Log.h"
#include "Engine/Material.h"
#include "Engine/Occluder.h"
#include "Engine/Scene.h"
#include "Scene.pb.h"

namespace
{
// Length of the normal, tangent and binormal lines RenderDebug draws; shared by every mesh and
// changed only through SetDebugVectorsLength.
float g_fDebugVectorsLength = 0.01f;

template <class T>
std::shared_ptr<T> MakeArray(size_t count)
{
    // At least one value-initialised element is allocated, so a zero count still gives a non-null
    // array; the deleter frees it with delete[].
    return std::shared_ptr<T>(new T[count ? count : 1](), std::default_delete<T[]>());
}

// Number of blend floats of a position kind, -1 when the kind has none.
int BlendFloatCount(DWORD format)
{
    switch (format & D3DFVF_POSITION_MASK)
    {
    case D3DFVF_XYZB1: return 1;
    case D3DFVF_XYZB2: return 2;
    case D3DFVF_XYZB3: return 3;
    case D3DFVF_XYZB4: return 4;
    case D3DFVF_XYZB5: return 5;
    default: return -1;
    }
}
} // namespace

// Whether the bits of a vertex format describe a layout whose parts add up: a known position
// kind, at most eight texture sets, no reserved bits, and blend data only after blend weights.
static bool IsSoundVertexFormat(DWORD format)
{
    // Plain positions may carry neither last-beta flag; blend positions may carry one of the two
    // but not both.
    switch (format & D3DFVF_POSITION_MASK)
    {
    case D3DFVF_XYZ:
    case D3DFVF_XYZRHW:
    case D3DFVF_XYZW:
        if (format & (D3DFVF_LASTBETA_UBYTE4 | D3DFVF_LASTBETA_D3DCOLOR))
            return false;
        break;
    case D3DFVF_XYZB1:
    case D3DFVF_XYZB2:
    case D3DFVF_XYZB3:
    case D3DFVF_XYZB4:
    case D3DFVF_XYZB5:
        if ((format & D3DFVF_LASTBETA_UBYTE4) && (format & D3DFVF_LASTBETA_D3DCOLOR))
            return false;
        break;
    default:
        return false;
    }
    if (format & (D3DFVF_RESERVED0 | 0x2000))
        return false;
    // The texture-set count is a four-bit field, so counts 9 to 15 are refused; D3DFVF_TEX2 gives
    // 2 and passes.
    return ((format & D3DFVF_TEXCOUNT_MASK) >> D3DFVF_TEXCOUNT_SHIFT) <= 8;
}

// Rewrites each vertex of a blend format into an XYZ vertex with the same remaining parts and
// fills one skin record per vertex. Returns the new format, or the unchanged format when nothing
// was split, which the caller compares against. Example: XYZB4 with LASTBETA_UBYTE4, a normal and
// one texture set has a 48-byte stride and becomes 32 bytes; the 16 blend bytes yield three
// weights plus the packed indices from their last four bytes.
DWORD SplitBlendData(DWORD format, uint32_t vertexCount, std::vector<BYTE>& vertices,
    std::vector<Mesh::TSkinData>& skin)
{
    const int floats = BlendFloatCount(format);
    const bool lastIsIndices = (format & D3DFVF_LASTBETA_UBYTE4) != 0;
    // Neither blend weights nor packed indices: the vertices are already plain.
    if (floats < 0 && !lastIsIndices)
        return format;
    if (floats < 0 || !IsSoundVertexFormat(format))
        return format; // blend bits without blend weights: nothing to split

    const DWORD newFormat = (format & ~(D3DFVF_POSITION_MASK | D3DFVF_LASTBETA_UBYTE4)) | D3DFVF_XYZ;
    const uint32_t oldStride = D3DXGetFVFVertexSize(format);
    const uint32_t newStride = D3DXGetFVFVertexSize(newFormat);
    // The vertex array must hold vertexCount whole vertices of the old stride; otherwise nothing
    // is touched and the old format comes back.
    if (oldStride < newStride || newStride < 12 || vertices.size() / oldStride < vertexCount)
        return format;
    const uint32_t blendBytes = oldStride - newStride;
    // With packed indices the last blend float is the index quadruple, not a weight; at most three
    // weights are copied in any case.
    const int weightCount = lastIsIndices ? floats - 1 : floats;

    std::vector<BYTE> result(static_cast<size_t>(vertexCount) * newStride);
    skin.assign(vertexCount, Mesh::TSkinData());
    for (uint32_t i = 0; i < vertexCount; ++i)
    {
        const BYTE* source = vertices.data() + static_cast<size_t>(i) * oldStride;
        BYTE* target = result.data() + static_cast<size_t>(i) * newStride;
        Mesh::TSkinData& record = skin[i];
        // Defaults: zero weights and 255 in every index byte, which vertices without packed
        // indices keep.
        memset(record.m_Weights, 0, sizeof(record.m_Weights));
        memset(record.m_Indices, 255, sizeof(record.m_Indices));
        memcpy(target, source, 12);
        for (int w = 0; w < weightCount && w < 3; ++w)
            memcpy(&record.m_Weights[w], source + 12 + 4 * w, 4);
        if (lastIsIndices && blendBytes >= 4)
            memcpy(record.m_Indices, source + 12 + blendBytes - 4, 4);
        // After the position, everything following the blend bytes (normal, colour, texture sets)
        // moves up to close the gap.
        memcpy(target + 12, source + 12 + blendBytes, newStride - 12);
    }
    // The caller's vector now holds the rewritten vertices.
    vertices.swap(result);
    return newFormat;
}

// Empty mesh with one-element placeholder arrays, zero counts and no buffers; the record
// constructor starts from here.
Mesh::Mesh()
    : m_bVisibilityTest(true), m_bFixedFunctionSetup(true), m_bUseMaterial(true), m_bUsageOverride(false),
      m_UsageOverride(0), m_CullMode(0), m_bRenderInfoDump(false), m_pVertexData(MakeArray<BYTE>(0)), m_nVertexCount(0), m_pIndexData(MakeArray<uint16_t>(0)),
      m_nIndexCount(0), m_nFaceCount(0), m_pMaterial(nullptr), m_VertexFormat(0), m_bTransparent(false), m_nStride(0),
      m_bCacheValid(false), m_bVisibleResult(true), m_pOwner(nullptr), m_nMeshIndex(0), m_pOccluderManager(nullptr),
      m_bOccluded(false), m_pScene(nullptr), m_pLastKeyA(nullptr), m_pLastKeyB(nullptr), m_fLastBlend(0.0f),
      m_bBlendMismatchLogged(false), m_bHardwareSkinning(false), m_pConstantsMaterial(nullptr),
      m_bBonesResolved(false)
{
    for (D3DXPLANE& plane : m_CachedPlanes)
        plane = D3DXPLANE(0, 0, 0, 0);
    D3DXMatrixIdentity(&m_CachedWorld);
    // With no vertices the box comes out inverted, min at FLT_MAX and max at -FLT_MAX.
    ComputeBounds();
}

// Builds a mesh from a record, trusting only the bytes it actually carries. Counts are clamped to
// the data. A layout or index that does not fit turns the whole mesh into an empty XYZ mesh. The
// kept data is copied into the system-memory arrays before the device buffers, material and bones
// are set up.
Mesh::Mesh(const ScenePack::Mesh& record, Scene* scene, GeomObject* owner, unsigned int meshIndex, bool singleFrame)
    : Mesh()
{
    m_pOwner = owner;
    m_nMeshIndex = meshIndex;
    m_pScene = scene;

    DWORD format = static_cast<DWORD>(record.vertexformat());
    if (format & D3DFVF_DIFFUSE)
        PrintToLog(&g_Log, "Object %s[%u] have vertex color.\n", GetOwnerName().c_str(), meshIndex);
    // A negative declared count counts as zero.
    const uint32_t declaredVertices = record.numvertices() > 0 ? static_cast<uint32_t>(record.numvertices()) : 0;
    // Only logged; the mesh still loads.
    if (declaredVertices > 65535)
        PrintToLog(&g_Log, "ERROR: Object %s contain more than 65535 vertices\n", GetOwnerName().c_str());

    // Everything is sized from the bytes the record really holds; a mesh whose parts do not
    // add up is logged and left empty, and the rest of the pack loads.
    const char* refusal = nullptr;
    uint32_t stride = 0;
    uint32_t vertexCount = 0;
    if (!IsSoundVertexFormat(format))
        refusal = "its vertex format is not a valid layout";
    else
    {
        stride = D3DXGetFVFVertexSize(format);
        // Whole vertices held: 100 bytes at a 32-byte stride hold 3, and the last 4 bytes are
        // dropped.
        const uint64_t held = record.vertices().size() / stride;
        vertexCount = static_cast<uint32_t>(std::min<uint64_t>(declaredVertices, held));
        if (vertexCount < declaredVertices)
            PrintToLog(&g_Log, "ERROR: Object %s[%u] declares %u vertices, its record holds %u\n",
                GetOwnerName().c_str(), meshIndex, declaredVertices, vertexCount);
    }

    std::vector<BYTE> vertices;
    if (!refusal)
    {
        // Only the bytes of the whole vertices counted above are copied.
        vertices.assign(record.vertices().data(), record.vertices().data() + static_cast<size_t>(vertexCount) * stride);
        const DWORD split = SplitBlendData(format, vertexCount, vertices, m_SkinData);
        // A changed format means the split happened and the stride shrank; an unchanged blend
        // format means the data did not fit, so the mesh is refused. Packed indices without blend
        // weights never get here, since IsSoundVertexFormat already refused them.
        if (split != format)
        {
            format = split;
            stride = D3DXGetFVFVertexSize(format);
        }
        else if (BlendFloatCount(format) >= 0)
            refusal = "its blend data does not fit its vertex format";
    }

    // Faces only over the indices the record really carries, each naming a vertex it holds.
    const uint32_t available = static_cast<uint32_t>(record.indices().size() / 2);
    // Indices are counted at two bytes each, so a trailing odd byte is ignored; a negative
    // declared count counts as zero.
    const uint32_t declared = record.numindices() > 0 ? static_cast<uint32_t>(record.numindices()) : 0;
    if (!refusal)
    {
        const uint8_t* indexBytes = reinterpret_cast<const uint8_t*>(record.indices().data());
        // Each index is assembled low byte first from the raw bytes and must be below vertexCount;
        // every carried index is checked, not only those of declared faces.
        for (uint32_t i = 0; i < available && !refusal; ++i)
            if (uint32_t(indexBytes[2 * i] | indexBytes[2 * i + 1] << 8) >= vertexCount)
                refusal = "an index names a vertex the record does not hold";
    }
    // A refused mesh becomes an empty XYZ mesh with no indices or skin, logged with the record's
    // own format, and still gets buffers and a material.
    if (refusal)
    {
        PrintToLog(&g_Log, "ERROR: Object %s[%u] refused: %s (vertex format 0x%08lX)\n", GetOwnerName().c_str(),
            meshIndex, refusal, static_cast<unsigned long>(record.vertexformat()));
        format = D3DFVF_XYZ;
        stride = D3DXGetFVFVertexSize(format);
        vertexCount = 0;
        vertices.clear();
        m_SkinData.clear();
    }

    m_VertexFormat = format;
    m_nStride = stride;
    m_nVertexCount = vertexCount;
    m_pVertexData = MakeArray<BYTE>(vertices.size());
    if (!vertices.empty())
        memcpy(m_pVertexData.get(), vertices.data(), vertices.size());

    // All carried indices are kept, but faces cover only the smaller of the declared and carried
    // counts: 9 declared and 12 carried give 12 indices and 3 faces.
    const uint32_t indexCount = refusal ? 0 : available;
    m_nFaceCount = std::min(declared, indexCount) / 3;
    m_nIndexCount = indexCount;
    m_pIndexData = MakeArray<uint16_t>(indexCount);
    if (indexCount)
        memcpy(m_pIndexData.get(), record.indices().data(), indexCount * 2);

    // Reordering is done only for unskinned single-frame meshes, because skin records and
    // key-frame vertices are matched to vertices by their position in the record, which a reorder
    // would change.
    CreateBuffers(m_SkinData.empty() && singleFrame);

    Material* material = scene ? scene->GetMaterial(record.materialname()) : nullptr;
    if (material)
    {
        Map* lightMap = material->GetMap(MapKind_Light);
        // With a single texture set, the light map is pointed at set 0.
        if (material->IsMapUsed(MapKind_Light) && lightMap && GetFvfLayout(m_VertexFormat).texCoordCount == 1)
            lightMap->SetTexCoordIndex(0);
    }
    else
    {
        // Kept for the rest of the run: other meshes of this name may draw with it.
        material = new Material();
        material->SetName(record.materialname());
    }
    SetMaterial(material);

    // Bones are read only for skinned meshes; each bone index is truncated to eight bits.
    if (!m_SkinData.empty())
        for (const ScenePack::Bone& bone : record.bone())
            m_Bones.push_back(TBone{bone.name(), static_cast<uint8_t>(bone.index())});

    // Bounds are recomputed now that the vertices are in their final order.
    ComputeBounds();
}

// Copies pointers rather than contents, so the copy draws from the same vertex and index arrays
// and buffers. Only the key-frame cache starts over, so the copy's first InterpolateFrames call
// always writes.
Mesh::Mesh(const Mesh& other)
    : RefCounter(), m_bVisibilityTest(other.m_bVisibilityTest), m_bFixedFunctionSetup(other.m_bFixedFunctionSetup),
      m_bUseMaterial(other.m_bUseMaterial), m_bUsageOverride(other.m_bUsageOverride),
      m_UsageOverride(other.m_UsageOverride), m_CullMode(other.m_CullMode),
      m_bRenderInfoDump(other.m_bRenderInfoDump), m_pVertexData(other.m_pVertexData),
      m_nVertexCount(other.m_nVertexCount), m_pIndexData(other.m_pIndexData), m_nIndexCount(other.m_nIndexCount),
      m_nFaceCount(other.m_nFaceCount), m_pMaterial(other.m_pMaterial), m_VertexFormat(other.m_VertexFormat),
      m_SkinData(other.m_SkinData), m_bTransparent(other.m_bTransparent), m_pVertexBuffer(other.m_pVertexBuffer),
      m_nStride(other.m_nStride), m_pIndexBuffer(other.m_pIndexBuffer), m_BoxMin(other.m_BoxMin),
      m_BoxMax(other.m_BoxMax), m_CachedWorld(other.m_CachedWorld), m_bCacheValid(other.m_bCacheValid),
      m_bVisibleResult(other.m_bVisibleResult), m_Bones(other.m_Bones), m_pOwner(other.m_pOwner),
      m_nMeshIndex(other.m_nMeshIndex), m_pOccluderManager(other.m_pOccluderManager), m_bOccluded(other.m_bOccluded),
      m_pScene(other.m_pScene), m_pCollisionTree(other.m_pCollisionTree), m_pLastKeyA(nullptr),
      m_pLastKeyB(nullptr), m_fLastBlend(0.0f), m_bBlendMismatchLogged(false),
      m_pTangentBuffer(other.m_pTangentBuffer), m_pBoneInfoBuffer(other.m_pBoneInfoBuffer),
      m_BoneOffsets(other.m_BoneOffsets), m_BoneObjects(other.m_BoneObjects),
      m_BoneConstants(other.m_BoneConstants), m_bHardwareSkinning(other.m_bHardwareSkinning),
      m_pConstantsMaterial(other.m_pConstantsMaterial), m_pBoneConstantVariable(other.m_pBoneConstantVariable),
      m_bBonesResolved(other.m_bBonesResolved)
{
    // The corner and plane arrays are copied element by element.
    for (int i = 0; i < 8; ++i)
        m_Corners[i] = other.m_Corners[i];
    for (int i = 0; i < 6; ++i)
        m_CachedPlanes[i] = other.m_CachedPlanes[i];
}

Mesh::~Mesh() = default;

// A copy with its own vertex array and vertex buffer, so writes such as key-frame blending into
// one do not show in the other; indices, index buffer and tangent buffer stay shared. The clone
// starts outside any occluder manager.
Mesh* Mesh::Clone()
{
    Mesh* clone = new Mesh(*this);
    clone->m_pOccluderManager = nullptr;
    clone->m_bOccluded = false;
    const size_t bytes = static_cast<size_t>(m_nVertexCount) * m_nStride;
    clone->m_pVertexData = MakeArray<BYTE>(bytes);
    memcpy(clone->m_pVertexData.get(), m_pVertexData.get(), bytes);
    clone->m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(static_cast<DWORD>(bytes),
        m_VertexFormat, GetVertexUsage() | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false,
        GetBufferName("_clone").c_str());
    // The new buffer takes the original buffer's current contents, clamped to the original's size;
    // without an original buffer it is left as created.
    if (m_pVertexBuffer)
        memcpy(clone->m_pVertexBuffer->Lock(), m_pVertexBuffer->Lock(false), std::min<size_t>(bytes, m_pVertexBuffer->GetSize()));
    return clone;
}

void Mesh::SetOwner(GeomObject* owner, unsigned int meshIndex)
{
    m_pOwner = owner;
    m_nMeshIndex = meshIndex;
}

std::string Mesh::GetOwnerName() const
{
    return m_pOwner ? m_pOwner->GetName() : std::string();
}

// Owner "Door", mesh 3 and suffix "_clone" give "Door_mesh03_clone"; an ownerless mesh's name
// starts with "_mesh".
std::string Mesh::GetBufferName(const char* suffix) const
{
    char index[32];
    snprintf(index, sizeof(index), "_mesh%02u", m_nMeshIndex);
    return GetOwnerName() + index + suffix;
}

// An override from SetVertexBufferUsage wins; otherwise skinned meshes get dynamic buffers and
// others no extra usage.
DWORD Mesh::GetVertexUsage() const
{
    if (m_bUsageOverride)
        return m_UsageOverride;
    return m_SkinData.empty() ? 0 : D3DUSAGE_DYNAMIC;
}

// Creates the index and vertex buffers from the system-memory arrays. When optimise is set and
// faces exist, D3DXOptimizeFaces reorders the faces and the vertices are then reordered by first
// use. Both arrays are rewritten to match the buffers, so later reads of either see one order. A
// failed optimisation is logged, and both buffers then take the arrays unchanged.
void Mesh::CreateBuffers(bool optimise)
{
    const std::string name = GetBufferName("");
    m_pIndexBuffer = CIndexBufferManager::GetInstance()->CreateBuffer(m_nIndexCount * 2, D3DFMT_INDEX16,
        D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false, name.c_str());
    uint16_t* indices = static_cast<uint16_t*>(m_pIndexBuffer->Lock());
    memcpy(indices, m_pIndexData.get(), m_nIndexCount * 2);

    if (optimise && m_nFaceCount > 0)
    {
        std::vector<DWORD> faceRemap(m_nFaceCount);
        // FALSE marks the indices as 16-bit; faceRemap[i] names the original face to place at
        // position i.
        const HRESULT hr = D3DXOptimizeFaces(m_pIndexData.get(), m_nFaceCount, m_nVertexCount, FALSE, faceRemap.data());
        if (FAILED(hr))
        {
            PrintToLog(&g_Log, "FAILED to optimize mesh (parent object %s) index buffer: %s\n", GetOwnerName().c_str(),
                DXGetErrorString(hr));
            optimise = false;
        }
        else
        {
            // Six bytes per face: three 16-bit indices.
            for (uint32_t i = 0; i < m_nFaceCount; ++i)
                memcpy(indices + 3 * i, m_pIndexData.get() + 3 * faceRemap[i], 6);
            // The array takes the new face order; indices past the last whole face keep their
            // place.
            memcpy(m_pIndexData.get(), indices, m_nIndexCount * 2);
        }
    }
    else
        optimise = false;

    const DWORD bytes = m_nStride * m_nVertexCount;
    m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(bytes, m_VertexFormat,
        GetVertexUsage() | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false, name.c_str());
    BYTE* vertices = static_cast<BYTE*>(m_pVertexBuffer->Lock());
    if (optimise && m_nVertexCount > 0)
    {
        // Vertices in the order the optimised faces first use them, unused ones after; the
        // same order D3DXOptimizeVertices gives, which Wine does not provide.
        std::vector<DWORD> newPosition(m_nVertexCount, 0xFFFFFFFF);
        // Example: four vertices whose faces first use 2, then 0, then 1 get new positions 2→0,
        // 0→1, 1→2, and the unused vertex 3 goes to 3.
        DWORD next = 0;
        for (uint32_t i = 0; i < m_nFaceCount * 3; ++i)
        {
            const uint16_t v = indices[i];
            if (v < m_nVertexCount && newPosition[v] == 0xFFFFFFFF)
                newPosition[v] = next++;
        }
        for (uint32_t old = 0; old < m_nVertexCount; ++old)
            if (newPosition[old] == 0xFFFFFFFF)
                newPosition[old] = next++;
        // The new positions form a permutation, so each slot is filled exactly once.
        for (uint32_t old = 0; old < m_nVertexCount; ++old)
            memcpy(vertices + newPosition[old] * m_nStride, m_pVertexData.get() + old * m_nStride, m_nStride);
        // Every index, including any past the whole faces, is renamed to its vertex's new slot.
        for (uint32_t i = 0; i < m_nIndexCount; ++i)
            if (indices[i] < m_nVertexCount)
                indices[i] = static_cast<uint16_t>(newPosition[indices[i]]);
        memcpy(m_pVertexData.get(), vertices, bytes);
        memcpy(m_pIndexData.get(), indices, m_nIndexCount * 2);
    }
    if (!optimise)
        memcpy(vertices, m_pVertexData.get(), bytes);
}

// A null material keeps the current transparency flag.
void Mesh::SetMaterial(Material* material)
{
    m_pMaterial = material;
    if (material)
        m_bTransparent = material->HasAlphaMap();
}

// Reads the first 12 bytes of each vertex as its position; with no vertices the result stays at
// FLT_MAX.
D3DXVECTOR3 Mesh::GetTransformedMin(const D3DXMATRIX& matrix) const
{
    D3DXVECTOR3 result(FLT_MAX, FLT_MAX, FLT_MAX);
    for (uint32_t i = 0; i < m_nVertexCount; ++i)
    {
        D3DXVECTOR3 p;
        D3DXVec3TransformCoord(&p, reinterpret_cast<const D3DXVECTOR3*>(m_pVertexData.get() + i * m_nStride), &matrix);
        D3DXVec3Minimize(&result, &result, &p);
    }
    return result;
}

// Likewise, with no vertices the result stays at -FLT_MAX on every axis.
D3DXVECTOR3 Mesh::GetTransformedMax(const D3DXMATRIX& matrix) const
{
    D3DXVECTOR3 result(-FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (uint32_t i = 0; i < m_nVertexCount; ++i)
    {
        D3DXVECTOR3 p;
        D3DXVec3TransformCoord(&p, reinterpret_cast<const D3DXVECTOR3*>(m_pVertexData.get() + i * m_nStride), &matrix);
        D3DXVec3Maximize(&result, &result, &p);
    }
    return result;
}

// Object-space box from the system-memory vertices. Corners 0 and 1 are min and max, and the other
// six are the remaining mixes of their coordinates; IsVisible uses all eight.
void Mesh::ComputeBounds()
{
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    m_BoxMin = GetTransformedMin(identity);
    m_BoxMax = GetTransformedMax(identity);
    const D3DXVECTOR3& a = m_BoxMin;
    const D3DXVECTOR3& b = m_BoxMax;
    m_Corners[0] = a;
    m_Corners[1] = b;
    m_Corners[2] = D3DXVECTOR3(a.x, a.y, b.z);
    m_Corners[3] = D3DXVECTOR3(a.x, b.y, b.z);
    m_Corners[4] = D3DXVECTOR3(b.x, a.y, b.z);
    m_Corners[5] = D3DXVECTOR3(b.x, a.y, a.z);
    m_Corners[6] = D3DXVECTOR3(b.x, b.y, a.z);
    m_Corners[7] = D3DXVECTOR3(a.x, b.y, a.z);
}

// Frustum test of the box corners moved by the owner's world matrix. The result is cached against
// the global frustum planes and the device's world transform slot; the owner's matrix is not part
// of that key. With update false, the last result is returned without any test.
bool Mesh::IsVisible(bool update)
{
    if (!update)
        return m_bVisibleResult;
    const D3DMATRIX& world = CDeviceManager::GetInstance()->GetTransformSlot(D3DTS_WORLD);
    if (m_bCacheValid && memcmp(m_CachedPlanes, g_FrustumPlanes, sizeof(m_CachedPlanes)) == 0 &&
        memcmp(&m_CachedWorld, &world, sizeof(m_CachedWorld)) == 0)
        return m_bVisibleResult;
    for (int i = 0; i < 6; ++i)
        m_CachedPlanes[i] = g_FrustumPlanes[i];
    m_CachedWorld = world;
    m_bCacheValid = true;

    D3DXMATRIX ownerWorld;
    if (m_pOwner)
        ownerWorld = m_pOwner->GetWorldMatrix();
    else
        D3DXMatrixIdentity(&ownerWorld);
    D3DXVECTOR3 corners[8];
    for (int i = 0; i < 8; ++i)
        D3DXVec3TransformCoord(&corners[i], &m_Corners[i], &ownerWorld);

    bool visible = true;
    // The box is culled only when all eight corners lie on the non-positive side of a single
    // plane; a box straddling every plane stays visible.
    for (int p = 0; p < 6 && visible; ++p)
    {
        bool passes = false;
        for (int i = 0; i < 8 && !passes; ++i)
            passes = PlaneDotCoord(m_CachedPlanes[p], corners[i]) > 0.0f;
        visible = passes;
    }
    m_bVisibleResult = visible;
    return visible;
}

// The flag is cleared on each call and set again only when an occluder manager is attached and the
// owner has occlusion testing on.
void Mesh::IsOccluded(IDirect3DDevice9*)
{
    m_bOccluded = false;
    GeomObject* owner = m_pOwner;
    if (!m_pOccluderManager || !owner || !owner->IsOcclusionTestEnabled())
        return;
    m_bOccluded = m_pOccluderManager->IsBoxOccluded(m_BoxMin, m_BoxMax, owner->GetWorldMatrix());
}

// Draws an indexed triangle list once per material pass, each pass between PushStates and
// PopStates. Stream 0 is the vertex buffer, stream 1 the tangent buffer when the material needs
// tangents, and the next free stream the bone stream for hardware skinning. Unused streams are
// unbound so earlier bindings do not linger.
void Mesh::Render(IDirect3DDevice9* device)
{
    if (!m_pIndexBuffer || !m_pVertexBuffer || m_nFaceCount == 0)
        return;
    const bool withMaterial = m_pMaterial && m_bUseMaterial;
    // Without a usable material, one pass is drawn with whatever states are current.
    int passes = withMaterial ? m_pMaterial->GetPassCount() : 1;
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    for (int pass = 0; pass < passes; ++pass)
    {
        wrapper->PushStates();
        unsigned nextStream = 1;
        if (m_pMaterial && m_pMaterial->NeedsTangents())
        {
            // EnsureTangents is called only while no tangent buffer exists; the buffer is bound
            // with a 32-byte stride.
            if (!m_pTangentBuffer)
                EnsureTangents();
            m_pTangentBuffer->Unlock();
            wrapper->SetStreamSource(1, m_pTangentBuffer->GetDeviceBuffer(), m_pTangentBuffer->GetOffset(), 32);
            nextStream = 2;
        }
        else
            wrapper->SetStreamSource(1, nullptr, 0, 0);
        if (m_bHardwareSkinning && m_pBoneInfoBuffer)
            BindBoneStream(device, nextStream);
        else
            wrapper->SetStreamSource(nextStream, nullptr, 0, 0);
        // Without fixed-function setup, the FVF and vertex shader are not touched here.
        if (m_bFixedFunctionSetup)
        {
            wrapper->SetFVF(m_VertexFormat);
            wrapper->SetVertexShader(nullptr);
        }
        if (withMaterial)
            m_pMaterial->Apply(device, pass);
        m_pIndexBuffer->Unlock();
        wrapper->SetIndices(m_pIndexBuffer->GetDeviceBuffer());
        m_pVertexBuffer->Unlock();
        wrapper->SetStreamSource(0, m_pVertexBuffer->GetDeviceBuffer(), m_pVertexBuffer->GetOffset(), m_nStride);
        // The buffer offset is in bytes, two per index, so a 600-byte offset starts at index 300.
        const UINT start = m_pIndexBuffer->GetOffset() / 2;
        wrapper->FlushStates();
        // When UpdateClipPlane returns true, one triangle is drawn and UpdateClipPlane is called
        // again; the full draw happens in either case.
        if (wrapper->UpdateClipPlane())
        {
            device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, m_nVertexCount, start, 1);
            wrapper->UpdateClipPlane();
        }
        device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, m_nVertexCount, start, m_nFaceCount);
        wrapper->PopStates();
    }
}

void Mesh::SetDebugVectorsLength(float length)
{
    g_fDebugVectorsLength = length;
}

float Mesh::GetDebugVectorsLength()
{
    return g_fDebugVectorsLength;
}

// Draws a wireframe overlay in flat white from the texture factor, then per-vertex debug lines:
// red normals, plus green tangents and blue binormals where the tangent buffer holds a frame for
// the vertex.
void Mesh::RenderDebug()
{
    if (!m_pIndexBuffer || !m_pVertexBuffer)
        return;
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    IDirect3DDevice9* device = wrapper->GetDevice();
    if (!device)
        return;
    wrapper->PushStates();
    m_pIndexBuffer->Unlock();
    m_pVertexBuffer->Unlock();
    wrapper->SetIndices(m_pIndexBuffer->GetDeviceBuffer());
    wrapper->SetStreamSource(0, m_pVertexBuffer->GetDeviceBuffer(), m_pVertexBuffer->GetOffset(), m_nStride);
    wrapper->SetFVF(m_VertexFormat);
    wrapper->SetVertexShader(nullptr);
    wrapper->SetPixelShader(nullptr);
    wrapper->SetRenderState(D3DRS_FILLMODE, D3DFILL_WIREFRAME);
    wrapper->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
    wrapper->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFFFFFFFF);
    wrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TFACTOR);
    wrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    wrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    wrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    wrapper->FlushStates();
    if (m_nFaceCount > 0)
        device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, m_nVertexCount, m_pIndexBuffer->GetOffset() / 2,
                                     m_nFaceCount);

    D3DXMATRIX world;
    if (m_pOwner)
        world = m_pOwner->GetWorldMatrix();
    else
        D3DXMatrixIdentity(&world);
    D3DXMATRIX normalMatrix;
    // Normals go through the inverse transpose of the world matrix; a singular matrix falls back
    // to the world matrix itself.
    if (D3DXMatrixInverse(&normalMatrix, nullptr, &world))
        D3DXMatrixTranspose(&normalMatrix, &normalMatrix);
    else
        normalMatrix = world;
    const float length = g_fDebugVectorsLength;
    CDebugInfo* info = CDebugInfo::GetInstance();
    // The normal is read as the three floats right after the position, which needs a stride of at
    // least 24 bytes.
    const bool hasNormal = (m_VertexFormat & D3DFVF_NORMAL) != 0 && m_nStride >= 24;
    for (uint32_t i = 0; hasNormal && i < m_nVertexCount; ++i)
    {
        const float* vertex = reinterpret_cast<const float*>(m_pVertexData.get() + static_cast<size_t>(i) * m_nStride);
        D3DXVECTOR3 position, normal;
        D3DXVec3TransformCoord(&position, reinterpret_cast<const D3DXVECTOR3*>(vertex), &world);
        D3DXVec3TransformNormal(&normal, reinterpret_cast<const D3DXVECTOR3*>(vertex + 3), &normalMatrix);
        info->AddLine(position, position + length * normal, D3DXCOLOR(1, 0, 0, 1));
        // Each tangent frame is 8 floats, with the tangent at 0 and the binormal at 4.
        if (m_pTangentBuffer && m_pTangentBuffer->GetSize() >= (i + 1) * 32)
        {
            const float* frame = static_cast<const float*>(m_pTangentBuffer->Lock(false)) + 8 * i;
            D3DXVECTOR3 tangent, binormal;
            D3DXVec3TransformNormal(&tangent, reinterpret_cast<const D3DXVECTOR3*>(frame), &normalMatrix);
            D3DXVec3TransformNormal(&binormal, reinterpret_cast<const D3DXVECTOR3*>(frame + 4), &normalMatrix);
            info->AddLine(position, position + length * tangent, D3DXCOLOR(0, 1, 0, 1));
            info->AddLine(position, position + length * binormal, D3DXCOLOR(0, 0, 1, 1));
        }
    }
    wrapper->PopStates();
}

// ---------------------------------------------------------------------------
// Key frames

SoftwareMesh::SoftwareMesh(const ScenePack::Mesh& record)
{
    // A key frame keeps only the leading TVertex of each record vertex, the position and normal
    // that InterpolateFrames blends.
    const uint32_t stride = D3DXGetFVFVertexSize(static_cast<DWORD>(record.vertexformat()));
    const uint32_t declared = record.numvertices() > 0 ? static_cast<uint32_t>(record.numvertices()) : 0;
    const std::string& bytes = record.vertices();
    uint32_t count = declared;
    // A stride shorter than TVertex gives no vertices. The last vertex needs only sizeof(TVertex)
    // bytes, not a whole stride: 2 * stride + sizeof(TVertex) bytes keep 3 vertices.
    if (stride < sizeof(TVertex))
        count = 0;
    else if (static_cast<size_t>(count) * stride > bytes.size())
        count = static_cast<uint32_t>((bytes.size() >= sizeof(TVertex) ? (bytes.size() - sizeof(TVertex)) / stride + 1 : 0));
    if (count != declared)
        PrintToLog(&g_Log, "Warning: key frame mesh holds %u of %u vertices\n", count, declared);
    m_Vertices.resize(count);
    for (uint32_t i = 0; i < count; ++i)
        memcpy(&m_Vertices[i], bytes.data() + static_cast<size_t>(i) * stride, sizeof(TVertex));
}

void Mesh::InterpolateFrames(float t, const SoftwareMesh* a, const SoftwareMesh* b)
{
    if (!m_pVertexBuffer || !a || !b)
        return;
    // Nothing moved since the last blend into this buffer: no upload.
    if (a == m_pLastKeyA && b == m_pLastKeyB && t == m_fLastBlend)
        return;
    // The keys are recorded only after the lock and stride check succeed, so a failed attempt is
    // retried on the next call.
    BYTE* data = static_cast<BYTE*>(m_pVertexBuffer->Lock());
    if (!data || m_nStride < sizeof(SoftwareMesh::TVertex))
        return;
    m_pLastKeyA = a;
    m_pLastKeyB = b;
    m_fLastBlend = t;
    const uint32_t inBuffer = m_pVertexBuffer->GetSize() / m_nStride;
    // Only vertices present in the mesh, the buffer and both frames are blended; a shortfall is
    // logged once per mesh.
    const uint32_t count = std::min<uint32_t>({m_nVertexCount, inBuffer, a->GetNumVertices(), b->GetNumVertices()});
    if (count < m_nVertexCount && !m_bBlendMismatchLogged)
    {
        m_bBlendMismatchLogged = true;
        PrintToLog(&g_Log, "Warning: key frames of %s blend %u of %u vertices\n", GetBufferName("").c_str(), count,
                   m_nVertexCount);
    }
    const float s = 1.0f - t;
    for (uint32_t i = 0; i < count; ++i)
    {
        const SoftwareMesh::TVertex& va = a->GetVertices()[i];
        const SoftwareMesh::TVertex& vb = b->GetVertices()[i];
        SoftwareMesh::TVertex blended;
        blended.m_Position = s * va.m_Position + t * vb.m_Position;
        blended.m_Normal = s * va.m_Normal + t * vb.m_Normal;
        memcpy(data + static_cast<size_t>(i) * m_nStride, &blended, sizeof(blended));
    }
}

// Recreates each vertex or tangent buffer whose usage differs, copying its contents. The override
// is stored even without buffers and from then on governs GetVertexUsage, and through it later
// Clone calls.
void Mesh::SetVertexBufferUsage(DWORD usage)
{
    if (m_pVertexBuffer && m_pVertexBuffer->GetUsage() != usage)
    {
        std::shared_ptr<CManagedVertexBuffer> old = m_pVertexBuffer;
        m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(old->GetSize(), old->GetFormat(), usage,
            old->GetPool(), old->IsDynamic(), GetBufferName("").c_str());
        memcpy(m_pVertexBuffer->Lock(), old->Lock(false), old->GetSize());
        // Clearing the remembered keys makes the next InterpolateFrames call write into the new
        // buffer.
        m_pLastKeyA = m_pLastKeyB = nullptr;
    }
    if (m_pTangentBuffer && m_pTangentBuffer->GetUsage() != usage)
    {
        std::shared_ptr<CManagedVertexBuffer> old = m_pTangentBuffer;
        m_pTangentBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(old->GetSize(), old->GetFormat(), usage,
            old->GetPool(), old->IsDynamic(), GetBufferName("").c_str());
        memcpy(m_pTangentBuffer->Lock(), old->Lock(false), old->GetSize());
    }
    m_UsageOverride = usage;
    m_bUsageOverride = true;
}

// ---------------------------------------------------------------------------
// Geometry queries

void Mesh::GetVertices(void* destination, unsigned int bytes, DWORD format) const
{
    // Same format, or 0: a raw copy truncated to the smaller size. Any other format: the
    // destination is zeroed, then per vertex the position is copied, plus whichever of normal,
    // diffuse colour and the first three texture sets both layouts have; vertices that do not fit
    // in bytes are dropped.
    const size_t available = static_cast<size_t>(m_nVertexCount) * m_nStride;
    if (format == 0 || format == m_VertexFormat)
    {
        memcpy(destination, m_pVertexData.get(), std::min<size_t>(bytes, available));
        return;
    }
    memset(destination, 0, bytes);
    const uint32_t outStride = D3DXGetFVFVertexSize(format);
    if (outStride < 12 || m_nStride < 12)
        return;
    const FvfLayout source = GetFvfLayout(m_VertexFormat);
    const FvfLayout target = GetFvfLayout(format);
    const uint32_t count = std::min<uint32_t>(m_nVertexCount, bytes / outStride);
    for (uint32_t i = 0; i < count; ++i)
    {
        const BYTE* s = m_pVertexData.get() + static_cast<size_t>(i) * m_nStride;
        BYTE* d = static_cast<BYTE*>(destination) + static_cast<size_t>(i) * outStride;
        memcpy(d, s, 12);
        if (source.hasNormal && target.hasNormal)
            memcpy(d + target.normalOffset, s + source.normalOffset, 12);
        if (source.hasDiffuse && target.hasDiffuse)
            memcpy(d + target.diffuseOffset, s + source.diffuseOffset, 4);
        for (int set = 0; set < 3; ++set)
            if (source.texCoordCount > set && target.texCoordCount > set)
                memcpy(d + target.texCoordOffset + 8 * set, s + source.texCoordOffset + 8 * set, 8);
    }
}

bool IntersectRayTriangle(D3DXVECTOR3* hit, const D3DXVECTOR3& a, const D3DXVECTOR3& b, const D3DXVECTOR3& c,
                          const D3DXVECTOR3& origin, const D3DXVECTOR3& direction)
{
    const D3DXVECTOR3 e1 = b - a;
    const D3DXVECTOR3 e2 = c - a;
    D3DXVECTOR3 p;
    D3DXVec3Cross(&p, &direction, &e2);
    const float det = D3DXVec3Dot(&e1, &p);
    const double limit = 1.1920928955078125e-07;
    if (static_cast<double>(det) > -limit && static_cast<double>(det) < limit)
        return false;
    const float inv = 1.0f / det;
    const D3DXVECTOR3 s = origin - a;
    const float u = D3DXVec3Dot(&s, &p) * inv;
    if (u < 0.0f || u > 1.0f)
        return false;
    D3DXVECTOR3 q;
    D3DXVec3Cross(&q, &s, &e1);
    const float v = D3DXVec3Dot(&direction, &q) * inv;
    if (v < 0.0f || u + v > 1.0f)
        return false;
    const float t = D3DXVec3Dot(&e2, &q) * inv;
    *hit = origin + t * direction;
    return true;
}

// A node of a mesh's collision tree: an object-space box, its triangles (leaves) or children.
struct CCollisionNode
{
    D3DXVECTOR3 m_Min;
    D3DXVECTOR3 m_Max;
    std::vector<uint32_t> m_Faces;
    std::vector<CCollisionNode> m_Children;
};

namespace
{
// Nodes with at most 16 faces, or at depth 5, stay leaves.
const unsigned kLeafFaces = 16;
const int kMaxDepth = 5;

// Corner positions of face f from the buffers' system memory; false for an index out of range.
bool FaceCorners(const BYTE* vertices, uint32_t vertexCount, uint32_t stride, const uint16_t* indices, uint32_t f,
                 D3DXVECTOR3 corners[3])
{
    for (int k = 0; k < 3; ++k)
    {
        const uint16_t v = indices[3 * f + k];
        if (v >= vertexCount)
            return false;
        memcpy(&corners[k], vertices + static_cast<size_t>(v) * stride, sizeof(D3DXVECTOR3));
    }
    return true;
}

// Splits a node into up to eight octant children, each taking every face that touches its padded
// box, so a face may land in several children. Empty children are dropped and the node's own list
// is cleared, leaving faces only in the leaves.
void SplitNode(CCollisionNode& node, const BYTE* vertices, uint32_t vertexCount, uint32_t stride,
               const uint16_t* indices, int depth)
{
    if (node.m_Faces.size() <= kLeafFaces || depth >= kMaxDepth)
        return;
    const D3DXVECTOR3 centre = 0.5f * (node.m_Min + node.m_Max);
    for (int octant = 0; octant < 8; ++octant)
    {
        // Bit 0 of the octant picks the upper x half, bit 1 y and bit 2 z: octant 5 is upper x,
        // lower y, upper z.
        CCollisionNode child;
        child.m_Min = D3DXVECTOR3((octant & 1) ? centre.x : node.m_Min.x, (octant & 2) ? centre.y : node.m_Min.y,
                                  (octant & 4) ? centre.z : node.m_Min.z);
        child.m_Max = D3DXVECTOR3((octant & 1) ? node.m_Max.x : centre.x, (octant & 2) ? node.m_Max.y : centre.y,
                                  (octant & 4) ? node.m_Max.z : centre.z);
        // A little wider than the octant, so that faces on its sides are not lost to rounding.
        const D3DXVECTOR3 pad = 0.001f * (child.m_Max - child.m_Min) + D3DXVECTOR3(1e-4f, 1e-4f, 1e-4f);
        child.m_Min -= pad;
        child.m_Max += pad;
        for (uint32_t f : node.m_Faces)
        {
            D3DXVECTOR3 t[3];
            if (FaceCorners(vertices, vertexCount, stride, indices, f, t) &&
                TriangleIntersectsBoxCorners(child.m_Max, child.m_Min, t[0], t[1], t[2]))
                child.m_Faces.push_back(f);
        }
        if (child.m_Faces.empty())
            continue;
        SplitNode(child, vertices, vertexCount, stride, indices, depth + 1);
        node.m_Children.push_back(std::move(child));
    }
    node.m_Faces.clear();
}

// Gathers the faces of every node whose box is met by the line through origin along direction,
// testing both ways from origin.
void CollectFaces(const CCollisionNode& node, const D3DXVECTOR3& origin, const D3DXVECTOR3& direction,
                  std::vector<uint32_t>& faces)
{
    const D3DXVECTOR3 back = -direction;
    // The whole line: hits behind the origin count.
    if (!IntersectRayBox(origin, direction, node.m_Min, node.m_Max) &&
        !IntersectRayBox(origin, back, node.m_Min, node.m_Max))
        return;
    faces.insert(faces.end(), node.m_Faces.begin(), node.m_Faces.end());
    for (const CCollisionNode& child : node.m_Children)
        CollectFaces(child, origin, direction, faces);
}
} // namespace

// Builds the object-space octree over the faces the buffers actually hold, skipping faces with an
// out-of-range index. Any old tree is dropped first, so a mesh without buffers or valid faces ends
// with none. The root box is padded the same way as the children.
void Mesh::BuildCollisionTree()
{
    m_pCollisionTree.reset();
    if (!m_pVertexBuffer || !m_pIndexBuffer || m_nStride < 12)
        return;
    const BYTE* vertices = static_cast<const BYTE*>(m_pVertexBuffer->Lock(false));
    const uint16_t* indices = static_cast<const uint16_t*>(m_pIndexBuffer->Lock(false));
    const uint32_t vertexCount = std::min<uint32_t>(m_nVertexCount, m_pVertexBuffer->GetSize() / m_nStride);
    const uint32_t faces = std::min<uint32_t>(m_nIndexCount, m_pIndexBuffer->GetSize() / 2) / 3;
    auto root = std::make_shared<CCollisionNode>();
    root->m_Min = D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX);
    root->m_Max = D3DXVECTOR3(-FLT_MAX, -FLT_MAX, -FLT_MAX);
    for (uint32_t f = 0; f < faces; ++f)
    {
        D3DXVECTOR3 t[3];
        if (!FaceCorners(vertices, vertexCount, m_nStride, indices, f, t))
            continue;
        root->m_Faces.push_back(f);
        for (const D3DXVECTOR3& corner : t)
        {
            D3DXVec3Minimize(&root->m_Min, &root->m_Min, &corner);
            D3DXVec3Maximize(&root->m_Max, &root->m_Max, &corner);
        }
    }
    if (root->m_Faces.empty())
        return;
    const D3DXVECTOR3 pad = 0.001f * (root->m_Max - root->m_Min) + D3DXVECTOR3(1e-4f, 1e-4f, 1e-4f);
    root->m_Min -= pad;
    root->m_Max += pad;
    SplitNode(*root, vertices, vertexCount, m_nStride, indices, 0);
    m_pCollisionTree = root;
}

// Finds the nearest hit of a world-space ray, tested face by face in world space. With a tree and
// an invertible world matrix, the ray is taken into object space only to pick candidate faces.
// Those are sorted and deduplicated, since one face can sit in several leaves; otherwise every
// face is tried. Distance is measured from origin, and hits behind it count too; hit and face may
// be null.
bool Mesh::IntersectRay(D3DXVECTOR3* hit, int* face, const D3DXVECTOR3& origin, const D3DXVECTOR3& direction,
                        const D3DXMATRIX& world) const
{
    if (!m_pVertexBuffer || !m_pIndexBuffer || m_nStride < 12)
        return false;
    const BYTE* vertices = static_cast<const BYTE*>(m_pVertexBuffer->Lock(false));
    const uint16_t* indices = static_cast<const uint16_t*>(m_pIndexBuffer->Lock(false));
    const uint32_t vertexCount = std::min<uint32_t>(m_nVertexCount, m_pVertexBuffer->GetSize() / m_nStride);
    const uint32_t faceCount = std::min<uint32_t>(m_nIndexCount, m_pIndexBuffer->GetSize() / 2) / 3;

    std::vector<uint32_t> candidates;
    D3DXMATRIX inverse;
    const bool useTree = m_pCollisionTree && D3DXMatrixInverse(&inverse, nullptr, &world);
    if (useTree)
    {
        D3DXVECTOR3 localOrigin, localDirection;
        D3DXVec3TransformCoord(&localOrigin, &origin, &inverse);
        D3DXVec3TransformNormal(&localDirection, &direction, &inverse);
        CollectFaces(*m_pCollisionTree, localOrigin, localDirection, candidates);
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    }

    bool found = false;
    float best = 0.0f;
    D3DXVECTOR3 bestHit(0, 0, 0);
    int bestFace = 0;
    auto test = [&](uint32_t f) {
        D3DXVECTOR3 t[3];
        if (f >= faceCount || !FaceCorners(vertices, vertexCount, m_nStride, indices, f, t))
            return;
        for (D3DXVECTOR3& corner : t)
            D3DXVec3TransformCoord(&corner, &corner, &world);
        D3DXVECTOR3 point;
        if (!IntersectRayTriangle(&point, t[0], t[1], t[2], origin, direction))
            return;
        const D3DXVECTOR3 offset = point - origin;
        const float distance = D3DXVec3Length(&offset);
        if (!found || distance < best)
        {
            found = true;
            best = distance;
            bestHit = point;
            bestFace = static_cast<int>(f);
        }
    };
    if (useTree)
        for (uint32_t f : candidates)
            test(f);
    else
        for (uint32_t f = 0; f < faceCount; ++f)
            test(f);
    if (!found)
        return false;
    if (hit)
        *hit = bestHit;
    if (face)
        *face = bestFace;
    return true;
}

// Sorts triangles in place by the mean distance from point of their three vertices after
// transformation by matrix, near to far or far to near. Vertex distances 3, 6 and 9 give a key of
// 6; an index outside vertexCount adds 0. Keys are recomputed on every comparison.
void SortTrianglesByDistance(const D3DXVECTOR3& point, const D3DXMATRIX& matrix, bool farToNear,
                             const D3DXVECTOR3* firstPosition, unsigned int vertexCount, unsigned int stride,
                             uint16_t* triples, unsigned int faceCount)
{
    std::vector<float> distance(vertexCount);
    const BYTE* base = reinterpret_cast<const BYTE*>(firstPosition);
    for (unsigned int i = 0; i < vertexCount; ++i)
    {
        D3DXVECTOR3 p;
        D3DXVec3TransformCoord(&p, reinterpret_cast<const D3DXVECTOR3*>(base + static_cast<size_t>(i) * stride),
                               &matrix);
        const D3DXVECTOR3 offset = p - point;
        distance[i] = D3DXVec3Length(&offset);
    }
    struct Triple
    {
        uint16_t v[3];
    };
    Triple* begin = reinterpret_cast<Triple*>(triples);
    auto key = [&](const Triple& t) {
        float sum = 0.0f;
        for (uint16_t v : t.v)
            sum += v < vertexCount ? distance[v] : 0.0f;
        return sum * 0.33333334f;
    };
    std::sort(begin, begin + faceCount, [&](const Triple& a, const Triple& b) {
        return farToNear ? key(a) > key(b) : key(a) < key(b);
    });
}

// Sorts only the faces in the device index buffer, by the distances of the vertex buffer's
// vertices; the system-memory index array keeps its order. The face count is clamped to what the
// index buffer holds, six bytes per face.
void Mesh::SortFaces(const D3DXVECTOR3& point, const D3DXMATRIX& world, bool farToNear)
{
    if (!m_pVertexBuffer || !m_pIndexBuffer || m_nStride < 12)
        return;
    uint16_t* indices = static_cast<uint16_t*>(m_pIndexBuffer->Lock());
    const uint32_t vertexCount = std::min<uint32_t>(m_nVertexCount, m_pVertexBuffer->GetSize() / m_nStride);
    const uint32_t faces = std::min<uint32_t>(m_nFaceCount, m_pIndexBuffer->GetSize() / 6);
    SortTrianglesByDistance(point, world, farToNear,
                            static_cast<const D3DXVECTOR3*>(m_pVertexBuffer->Lock(false)), vertexCount, m_nStride,
                            indices, faces);
}
