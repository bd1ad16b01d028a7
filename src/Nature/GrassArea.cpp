/*
 * Scatters scaled, rotated copies of a one-mesh grass sample over a surface, bakes them into one
 * vertex buffer and one index buffer, and draws them with culling per block. GrassGenerator holds
 * the placement settings and a CPU-readable height map whose red channel gates and scales each
 * copy. GrassArea::Generate copies those settings; Prepare checks them and reads the sample's
 * layout, Place scatters copies into a grid of SubArea boxes, EmitCopy bakes each copy,
 * CreateBuffers uploads them and FreeGenerationData drops the CPU data. Render picks a shader,
 * projected-shadow or fixed-function path, and each of them ends in DrawSubAreas, which uses the
 * distances SetCameraPosition last stored.
 */
#include <Engine/Grass.h>

#include <Engine/Camera.h>
#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Surface.h>
#include <Engine/TexMap.h>
#include <Engine/TextureConversion.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "VertexProgramConstants.h"

using VertexProgramConstants::SetConstant;
using VertexProgramConstants::SetTransposed;

namespace
{
// A position plus one three-component texture coordinate makes six floats, the 24 bytes of
// GrassVertexSize; EmitCopy stores the copy's scale in the sixth float.
const DWORD GrassFormat = D3DFVF_XYZ | D3DFVF_TEX1 | D3DFVF_TEXCOORDSIZE3(0);
const unsigned GrassVertexSize = 24;

// Returns null for a missing material, a missing map, or a map without a texture.
IDirect3DBaseTexture9* MapTexture(Material* material, int kind)
{
    Map* map = material ? material->GetMap(kind) : nullptr;
    return map ? map->GetTexture() : nullptr;
}

// Eight corners in the box order: bottom 0-3, top 4-7, counter-clockwise from (x0, y0).
void BoxCorners(D3DXVECTOR3* out, float x0, float y0, float x1, float y1, float bottom, float top)
{
    out[0] = D3DXVECTOR3(x0, y0, bottom);
    out[1] = D3DXVECTOR3(x1, y0, bottom);
    out[2] = D3DXVECTOR3(x1, y1, bottom);
    out[3] = D3DXVECTOR3(x0, y1, bottom);
    out[4] = D3DXVECTOR3(x0, y0, top);
    out[5] = D3DXVECTOR3(x1, y0, top);
    out[6] = D3DXVECTOR3(x1, y1, top);
    out[7] = D3DXVECTOR3(x0, y1, top);
}

// Reflects a value into [0, 1] for inputs in [-1, 2]: -0.3 gives 0.3 and 1.2 gives 0.8.
float Fold(float value)
{
    if (value < 0.0f)
        value = -value;
    if (value > 1.0f)
        value = 2.0f - value;
    return value;
}

float Random01()
{
    return float(std::rand() / 32767.0);
}
} // namespace

// ---------------------------------------------------------------------------
// GrassGenerator

GrassGenerator::GrassGenerator()
    : m_pSample(nullptr), m_pSurface(nullptr), m_pPreparedSurface(nullptr), m_nHeightCells(0), m_nWidthCells(0),
      m_fGrassesPerCell(0), m_nHeightSubAreas(0), m_nWidthSubAreas(0), m_nMinHeight(0), m_fTotalScale(0),
      m_fMaxScaleDelta(0), m_pHeightMap(nullptr), m_bLocked(false), m_LockedRect(), m_Desc(), m_pLockedSurface(nullptr)
{
}

GrassGenerator::GrassGenerator(GeomObject* sample, GeomObject* surface, const std::string& heightMapFile,
                               int widthCells, int heightCells, float grassesPerCell, int widthSubAreas,
                               int heightSubAreas, int minHeight, float totalScale, float maxScaleDelta)
    : GrassGenerator()
{
    m_pSample = sample;
    m_pSurface = surface;
    m_strHeightMapFile = heightMapFile;
    m_nWidthCells = widthCells;
    m_nHeightCells = heightCells;
    m_fGrassesPerCell = grassesPerCell;
    // Out-of-range values are clamped rather than rejected: sub-area counts become at least 1, min
    // height 0..255, total scale non-negative and the scale spread 0..1.
    m_nWidthSubAreas = std::max(1, widthSubAreas);
    m_nHeightSubAreas = std::max(1, heightSubAreas);
    m_nMinHeight = std::min(255, std::max(0, minHeight));
    m_fTotalScale = totalScale < 0.0f ? 0.0f : totalScale;
    m_fMaxScaleDelta = std::min(1.0f, std::max(0.0f, maxScaleDelta));
    // A failed load only logs and leaves the map null; Validate tries again.
    LoadHeightMap();
}

bool GrassGenerator::Validate()
{
    // The checks run in order and only the first failure is logged; a missing height map is loaded
    // here as a side effect.
    const char* failure = nullptr;
    if (!m_pSample)
        failure = "Error while generating grass. Grass instance is NULL.\n";
    else if (!m_pSurface)
        failure = "Error while generating grass. Grass surface is NULL.\n";
    else if (m_nHeightCells <= 0)
        failure = "Error while generating grass. Surface height cells must be > 0. \n";
    else if (m_nWidthCells <= 0)
        failure = "Error while generating grass. Surface width cells must be > 0. \n";
    else if (!(m_fGrassesPerCell > 0.0f))
        failure = "Error while generating grass. Grasses per cell must be > 0. \n";
    else if (!m_pHeightMap && !LoadHeightMap())
        failure = "Error while generating grass. Failed to load height map. \n";
    else if (m_nWidthSubAreas <= 0)
        failure = "Error while generating grass. Width sub areas must be greater than 0. \n";
    else if (m_nHeightSubAreas <= 0)
        failure = "Error while generating grass. Height sub areas must be greater than 0. \n";
    else if (unsigned(m_nMinHeight) > 255u)
        failure = "Error while generating grass. Grass min height must be in range [0..255].\n";
    if (!failure)
        return true;
    PrintToLog(&g_Log, "%s", failure);
    return false;
}

bool GrassGenerator::LoadHeightMap()
{
    Storage::IStorage* storage = GetMainStorage();
    Storage::IStorageFile* file = storage->OpenFile(m_strHeightMapFile.c_str());
    if (!file)
    {
        PrintToLog(&g_Log, "Error while generating grass. Failed to open file for height map \"%s\"\n",
                   m_strHeightMapFile.c_str());
        return false;
    }
    const uint32_t size = file->GetSize();
    // The buffer is one zero-filled byte longer than the file, and that extra byte is included in
    // the length handed to D3DX.
    std::vector<uint8_t> data(size + 1, 0);
    if (size > 0)
        file->Read(data.data(), size);
    storage->CloseFile(file);
    std::string reason;
    // The header is checked before D3DX sees the data; an empty file reaches this check with size
    // 0.
    if (!IsImageHeaderSane(data.data(), size, &reason))
    {
        PrintToLog(&g_Log, "Error while generating grass. Height map \"%s\": %s\n", m_strHeightMapFile.c_str(),
                   reason.c_str());
        return false;
    }
    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    IDirect3DTexture9* texture = nullptr;
    // One mip level in A8R8G8B8, dynamic, in system memory, is what LockHeightMap then locks for
    // CPU reads.
    if (!device || FAILED(D3DXCreateTextureFromFileInMemoryEx(
                       device, data.data(), size + 1, D3DX_DEFAULT, D3DX_DEFAULT, 1, D3DUSAGE_DYNAMIC,
                       D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM, D3DX_FILTER_TRIANGLE, D3DX_FILTER_TRIANGLE, 0, nullptr,
                       nullptr, &texture)))
        return false;
    // The old map is replaced only after a new one loads; on any failure the old one stays.
    if (m_pHeightMap)
        m_pHeightMap->Release();
    m_pHeightMap = texture;
    return true;
}

void GrassGenerator::ReleaseHeightMap()
{
    // Unlocking first releases the surface reference the lock holds before the texture goes.
    UnlockHeightMap();
    if (m_pHeightMap)
        m_pHeightMap->Release();
    m_pHeightMap = nullptr;
}

bool GrassGenerator::LockHeightMap()
{
    // Locking while already locked fails, and Validate may load the map here; every successful
    // lock must be paired with UnlockHeightMap, which releases the surface taken below.
    if (m_bLocked || !Validate())
        return false;
    IDirect3DSurface9* surface = nullptr;
    if (FAILED(m_pHeightMap->GetSurfaceLevel(0, &surface)) || !surface)
        return false;
    // The description and locked rectangle are kept for SampleHeightMap; on failure the surface
    // reference is dropped and nothing stays locked.
    if (FAILED(surface->GetDesc(&m_Desc)) || FAILED(surface->LockRect(&m_LockedRect, nullptr, 0)))
    {
        surface->Release();
        return false;
    }
    m_pLockedSurface = surface;
    m_bLocked = true;
    return true;
}

bool GrassGenerator::UnlockHeightMap()
{
    if (!m_bLocked)
        return false;
    m_pLockedSurface->UnlockRect();
    m_pLockedSurface->Release();
    m_pLockedSurface = nullptr;
    m_bLocked = false;
    return true;
}

float GrassGenerator::SampleHeightMap(float u, float v) const
{
    // When not locked, or for an empty surface, the result is 1.0, so placement then treats every
    // point as full height.
    if (!m_bLocked || m_Desc.Width == 0 || m_Desc.Height == 0)
        return 1.0f;
    // Truncated toward zero; negative or too large values end at the last row or column.
    const float fr = float(m_Desc.Height) * v, fc = float(m_Desc.Width) * u;
    // With width 256, u 0.5 gives column 128, while u 1.0 gives 256, which is not below 256, so
    // column 255.
    const unsigned row = fr >= 0.0f && fr < float(m_Desc.Height) ? unsigned(fr) : m_Desc.Height - 1;
    const unsigned column = fc >= 0.0f && fc < float(m_Desc.Width) ? unsigned(fc) : m_Desc.Width - 1;
    D3DXCOLOR colour;
    // Rows are Pitch bytes apart, which can exceed the width times the texel size; the result is
    // the red channel of the decoded texel.
    DecodeTexel(static_cast<const uint8_t*>(m_LockedRect.pBits) + size_t(row) * m_LockedRect.Pitch, m_Desc.Format,
                column, &colour);
    return colour.r;
}

// ---------------------------------------------------------------------------
// GrassArea::SubArea

GrassArea::SubArea::SubArea(Scene* scene, GrassArea* area)
    : m_pScene(scene), m_pArea(area), m_nCopies(0), m_fMinX(0), m_fMinY(0), m_fMinZ(FLT_MAX), m_fMaxX(0), m_fMaxY(0),
      m_fMaxZ(-FLT_MAX), m_Corners(8, D3DXVECTOR3(0, 0, 0)), m_bVisible(true), m_fDistance(0)
{
}

// The block's footprint is widened by half the sample width on each side and its top raised by the
// sample height, so the box encloses blades standing at its edge and at its highest point.
void GrassArea::SubArea::ComputeCorners(float halfWidth, float height)
{
    m_Corners.resize(8);
    BoxCorners(m_Corners.data(), m_fMinX - halfWidth, m_fMinY - halfWidth, m_fMaxX + halfWidth, m_fMaxY + halfWidth,
               m_fMinZ, m_fMaxZ + height);
}

// ---------------------------------------------------------------------------
// GrassArea

GrassArea::GrassArea(GrassController* controller, Scene* scene, D3DCAPS9* caps)
    : m_pController(controller), m_pSurface(nullptr), m_pWrapper(CDeviceManager::GetInstance()),
      m_pDevice(m_pWrapper ? m_pWrapper->GetDevice() : nullptr), m_pCaps(caps), m_WaveDistortX(0, 0, 0, 0),
      m_WaveDistortY(0, 0, 0, 0), m_WaveDistortZ(0, 0, 0, 0), m_WaveDirX(0, 0, 0, 0), m_WaveDirY(0, 0, 0, 0),
      m_WaveSpeed(0, 0, 0, 0), m_LightingWaveScale(0, 0, 0, 0), m_LightingScaleBias(0, 0, 0, 0), m_pScene(scene),
      m_SampleFormat(0), m_GrassFormat(GrassFormat), m_nTrianglesPerCopy(0), m_nTriangleCount(0), m_nSampleStride(0),
      m_nVertexSize(GrassVertexSize), m_nVerticesPerCopy(0), m_nVertexCount(0), m_nVertexBytesPerCopy(0),
      m_nVertexBytes(0), m_IndexFormat(D3DFMT_INDEX16), m_nSampleIndexSize(2), m_nIndexSize(2), m_nIndicesPerCopy(0),
      m_nSampleIndexBytesPerCopy(0), m_nIndexBytes(0), m_pGrassMaterial(nullptr), m_pSurfaceMaterial(nullptr),
      m_bGenerated(false), m_SurfacePosition(0, 0, 0), m_fDistance(0), m_CameraPosition(0, 0, 0),
      m_bUseProjectedShadows(false), m_bUseDoublePass(false), m_Fog(), m_Timer(1.0f, 0.0f, GetGlobalTimer()),
      m_fTime(0), m_bUseFrustumCulling(false), m_bVisible(true), m_nDrawn(0), m_bSoftGrass(false),
      m_fMaxDrawDistance(FLT_MAX), m_pShadowTexture(nullptr), m_Ambient(0.25f, 0.25f, 0.25f, 1.0f), m_fHalfWidth(0),
      m_fSampleHeight(0)
{
    // ComputeAreaCorners fills these eight corners during Prepare.
    for (D3DXVECTOR3& corner : m_Corners)
        corner = D3DXVECTOR3(0, 0, 0);
    D3DXMatrixIdentity(&m_ShadowMatrix);
    m_Timer.SetTime(0.0f);
}

GrassArea::~GrassArea()
{
    // The area owns its sub-areas; the buffers and the generator's height map are released too.
    for (SubArea* sub : m_SubAreas)
        delete sub;
    m_pVertexBuffer.reset();
    m_pIndexBuffer.reset();
    m_Settings.ReleaseHeightMap();
}

unsigned GrassArea::ComputeBudget(const GrassGenerator& settings, unsigned verticesPerCopy, unsigned trianglesPerCopy,
                                  const D3DCAPS9& caps, bool* index32)
{
    *index32 = false;
    // The wanted count is cells times density, capped at 4e9 so it fits the integer; a negative or
    // NaN product gives 0.
    const float wanted = float(settings.m_nWidthCells) * settings.m_fGrassesPerCell * float(settings.m_nHeightCells);
    uint64_t n = wanted > 0.0f ? uint64_t(std::min(wanted, 4.0e9f)) : 0;
    if (verticesPerCopy == 0 || trianglesPerCopy == 0)
        return 0;
    // With 8 vertices per copy, the 16-bit limit is 65535/8 = 8191 copies; 100x100 cells at 2 per
    // cell want 20000, so that is cut to 8191 unless the device indexes beyond 65535, in which
    // case 32-bit indices are chosen and the cap becomes MaxVertexIndex/8.
    const uint64_t limit = std::min<uint64_t>(caps.MaxVertexIndex, 65535) / verticesPerCopy;
    if (n > limit)
    {
        if (caps.MaxVertexIndex <= 65535)
            n = limit;
        else
        {
            *index32 = true;
            n = std::min<uint64_t>(n, caps.MaxVertexIndex / verticesPerCopy);
        }
    }
    // The triangle total is also capped; all-zero caps give a budget of 0.
    if (uint64_t(caps.MaxPrimitiveCount) < uint64_t(trianglesPerCopy) * n)
        n = caps.MaxPrimitiveCount / trianglesPerCopy;
    return unsigned(n);
}

void GrassArea::MapCoordinates(float x, float y, float minX, float minY, float extentX, float extentY, float* u,
                               float* v)
{
    *u = Fold((x - minX) / extentX);
    *v = Fold(1.0f - (y - minY) / extentY);
}

bool GrassArea::IsBoxVisible(const D3DXVECTOR3* corners, size_t count)
{
    if (count == 0)
        return false;
    // A box is rejected only when all of its corners lie on the non-positive side of a single
    // plane, so a box near a frustum corner can pass while outside; zero corners count as
    // invisible.
    for (const D3DXPLANE& plane : g_FrustumPlanes)
    {
        bool passes = false;
        for (size_t i = 0; i < count && !passes; ++i)
            passes = plane.a * corners[i].x + plane.b * corners[i].y + plane.c * corners[i].z + plane.d > 0.0f;
        if (!passes)
            return false;
    }
    return true;
}

bool GrassArea::Generate(const GrassGenerator& settings)
{
    // Prepare failing releases only the height map, while Place or CreateBuffers failing frees all
    // CPU generation data; m_bGenerated is set only after full success.
    m_Settings = settings;
    if (!Prepare())
    {
        m_Settings.ReleaseHeightMap();
        return false;
    }
    if (!Place() || !CreateBuffers())
    {
        FreeGenerationData();
        return false;
    }
    // Success also frees the CPU copies and the height map; the GPU buffers, sub-area boxes and
    // their copy counts remain for drawing.
    FreeGenerationData();
    m_bGenerated = true;
    return true;
}

void GrassArea::Regenerate(const GrassGenerator& settings)
{
    // Buffers, counts and sub-areas are dropped first, so the new Generate starts from an empty
    // grid.
    m_pVertexBuffer.reset();
    m_pIndexBuffer.reset();
    m_nTriangleCount = m_nVertexCount = m_nVertexBytes = m_nIndexBytes = 0;
    m_bGenerated = false;
    for (SubArea* sub : m_SubAreas)
        delete sub;
    m_SubAreas.clear();
    PrintToLog(&g_Log, "Recreating grass.\n");
    // The result is not checked; after a failure m_bGenerated stays false and Render draws
    // nothing.
    Generate(settings);
}

void GrassArea::ComputeAreaCorners()
{
    D3DXVECTOR3 low(0, 0, 0), high(0, 0, 0);
    if (m_Settings.m_pSample && m_Settings.m_pSample->GetNumMeshes() > 0)
    {
        m_Settings.m_pSample->GetBoundingBoxMin(&low, false);
        m_Settings.m_pSample->GetBoundingBoxMax(&high, false);
    }
    // Half the larger horizontal extent of the sample's box: a sample 2 wide and 4 deep gives 2.
    m_fHalfWidth = 0.5f * std::max(high.x - low.x, high.y - low.y);
    m_fSampleHeight = high.z - low.z;
    const RegularNet& net = m_pSurface->GetNet();
    // An unbuilt net gives a bottom of 0; the top adds the sample height to the surface's highest
    // point.
    const float bottom = m_pSurface->IsBuilt() ? net.GetMinHeight() : 0.0f;
    const float top = m_pSurface->GetMaxHeight() + m_fSampleHeight;
    BoxCorners(m_Corners, net.GetMinX() - m_fHalfWidth, net.GetMinY() - m_fHalfWidth, net.GetMaxX() + m_fHalfWidth,
               net.GetMaxY() + m_fHalfWidth, bottom, top);
}

bool GrassArea::Prepare()
{
    if (!m_Settings.Validate())
    {
        PrintToLog(&g_Log, "Error while generating grass. Bad parameters passed.\n");
        return false;
    }
    // The controller supplies the surface built from the sample surface at the requested cell
    // counts; null stops generation.
    m_pSurface = m_pController->GetSurface(m_Settings.m_pSurface, m_Settings.m_nWidthCells, m_Settings.m_nHeightCells);
    if (!m_pSurface)
    {
        PrintToLog(&g_Log, "Error while generating grass. Unable to generate surface.\n");
        return false;
    }
    ComputeAreaCorners();
    GeomObject* sample = m_Settings.m_pSample;
    // The sample must have exactly one mesh, since its single vertex and index set is copied for
    // every blade.
    if (sample->GetNumMeshes() != 1)
    {
        PrintToLog(&g_Log,
                   "Error while generating grass. Grass sample(\"%s\") has wrong number of meshes. One mesh required.\n",
                   sample->GetName().c_str());
        return false;
    }
    Mesh* mesh = sample->GetMesh(0);
    m_pGrassMaterial = mesh->GetMaterial();
    // Both texture checks only warn; generation goes on without the textures.
    if (!MapTexture(m_pGrassMaterial, MapKind_DiffuseAlpha))
        PrintToLog(&g_Log, "Warning. Diffuse and alpha textures must be in one map in grass instance material.\n");
    GeomObject* surface = m_Settings.m_pSurface;
    m_pSurfaceMaterial = surface->GetNumMeshes() > 0 ? surface->GetMesh(0)->GetMaterial() : nullptr;
    const bool lightMap = MapTexture(m_pSurfaceMaterial, MapKind_Light) != nullptr;
    if (!lightMap)
        PrintToLog(&g_Log, "Warning. Grass surface must have a lightmap.\n");
    m_nVerticesPerCopy = mesh->GetNumVertices();
    m_nSampleStride = mesh->GetStride();
    m_SampleFormat = mesh->GetVertexFormat();
    m_nTrianglesPerCopy = mesh->GetNumFaces();
    m_nIndicesPerCopy = 3 * m_nTrianglesPerCopy;
    // The buffers always hold GrassFormat vertices; indices start at 16 bits and Place may widen
    // them to 32.
    m_GrassFormat = GrassFormat;
    m_nVertexSize = D3DXGetFVFVertexSize(GrassFormat);
    m_nSampleIndexSize = 2;
    m_nIndexSize = 2;
    m_IndexFormat = D3DFMT_INDEX16;
    m_nVertexBytesPerCopy = m_nVertexSize * m_nVerticesPerCopy;
    m_nSampleIndexBytesPerCopy = m_nSampleIndexSize * m_nIndicesPerCopy;
    if (!lightMap)
        PrintToLog(&g_Log, "Warning. No lightmap on grass surface. \"%s\"\n", surface->GetName().c_str());
    if (surface->GetNumMeshes() != 1)
        PrintToLog(&g_Log, "Warning. Grass surface must contain one mesh. \"%s\"\n", surface->GetName().c_str());
    return true;
}

bool GrassArea::Place()
{
    Mesh* mesh = m_Settings.m_pSample->GetMesh(0);
    // Sample vertices are requested from the mesh in the grass format, so their size matches
    // m_nVertexSize.
    m_SampleVertices.assign(size_t(m_nVertexSize) * m_nVerticesPerCopy, 0);
    if (!m_SampleVertices.empty())
        mesh->GetVertices(m_SampleVertices.data(), unsigned(m_SampleVertices.size()), m_GrassFormat);
    // Sample indices are read as 16-bit values, and at most the mesh's own faces times 3 times 2
    // bytes are copied.
    m_SampleIndices.assign(size_t(2) * m_nIndicesPerCopy, 0);
    if (mesh->GetIndexData() && !m_SampleIndices.empty())
        memcpy(m_SampleIndices.data(), mesh->GetIndexData().get(),
               std::min<size_t>(m_SampleIndices.size(), size_t(2) * 3 * mesh->GetNumFaces()));
    m_Vertices.clear();
    m_Indices.clear();

    // Caps given at construction win over the device's caps; without either, zeroed caps give a
    // budget of 0, and Place then fails with "No grass".
    D3DCAPS9 caps = {};
    if (m_pCaps)
        caps = *m_pCaps;
    else if (m_pDevice)
        m_pDevice->GetDeviceCaps(&caps);
    bool index32 = false;
    const unsigned budget = ComputeBudget(m_Settings, m_nVerticesPerCopy, m_nTrianglesPerCopy, caps, &index32);
    if (index32)
    {
        m_nIndexSize = 4;
        m_IndexFormat = D3DFMT_INDEX32;
    }

    const RegularNet& net = m_pSurface->GetNet();
    const float minX = net.GetMinX(), minY = net.GetMinY();
    const float maxX = m_pSurface->GetMaxX(), maxY = m_pSurface->GetMaxY();
    const float extentX = net.GetExtentX(), extentY = net.GetExtentY();
    // The surface range is cut into an even grid; with j inner, consecutive blocks step along y.
    const float stepX = (maxX - minX) / float(m_Settings.m_nWidthSubAreas);
    const float stepY = (maxY - minY) / float(m_Settings.m_nHeightSubAreas);
    for (int i = 0; i < m_Settings.m_nWidthSubAreas; ++i)
        for (int j = 0; j < m_Settings.m_nHeightSubAreas; ++j)
        {
            SubArea* sub = new SubArea(m_pScene, this);
            sub->m_fMinX = minX + float(i) * stepX;
            sub->m_fMaxX = minX + float(i + 1) * stepX;
            sub->m_fMinY = minY + float(j) * stepY;
            sub->m_fMaxY = minY + float(j + 1) * stepY;
            m_SubAreas.push_back(sub);
        }

    // The lock result is not checked; when unlocked, SampleHeightMap returns 1.0 for every point.
    m_Settings.LockHeightMap();
    unsigned placed = 0;
    // Rejections can leave fewer copies than the budget, since attempts stop at ten times the
    // budget.
    const uint64_t attempts = uint64_t(budget) * 10;
    // Min height 128 gives a threshold of about 0.502; a texel of exactly 0 is always rejected,
    // even with min height 0.
    const float threshold = float(m_Settings.m_nMinHeight) / 255.0f;
    for (uint64_t attempt = 0; placed < budget && attempt < attempts; ++attempt)
    {
        const float r1 = Random01();
        const float r2 = Random01();
        const float x = r1 * (maxX - minX) + minX;
        const float y = r2 * (maxY - minY) + minY;
        D3DXVECTOR3 p(x, y, 0.0f);
        // Points the surface cannot place are skipped.
        if (!m_pSurface->GetSurfacePosition(x, y, &p))
            continue;
        float u, v;
        MapCoordinates(p.x, p.y, minX, minY, extentX, extentY, &u, &v);
        const float h = m_Settings.SampleHeightMap(u, v);
        if (h == 0.0f || h < threshold)
            continue;
        SubArea* target = nullptr;
        // Bounds are inclusive, so a point on a shared edge goes to the first matching block.
        for (SubArea* sub : m_SubAreas)
            if (p.x >= sub->m_fMinX && p.x <= sub->m_fMaxX && p.y >= sub->m_fMinY && p.y <= sub->m_fMaxY)
            {
                target = sub;
                break;
            }
        if (!target)
            continue;
        // The scale is h*(1 - r*spread)*total: h 0.8, spread 0.5, r 0.5 and total 2 give (0.8 -
        // 0.2)*2 = 1.2.
        const float scale = (h - Random01() * m_Settings.m_fMaxScaleDelta * h) * m_Settings.m_fTotalScale;
        target->m_Copies.push_back({p.x, p.y, p.z, scale});
        ++target->m_nCopies;
        target->m_fMinZ = std::min(target->m_fMinZ, p.z);
        target->m_fMaxZ = std::max(target->m_fMaxZ, p.z);
        ++placed;
    }

    // The CPU arrays are sized for the copies actually placed, not for the budget.
    m_Vertices.assign(size_t(m_nVertexBytesPerCopy) * placed, 0);
    m_Indices.assign(size_t(m_nIndexSize) * m_nIndicesPerCopy * placed, 0);
    m_Settings.UnlockHeightMap();

    // Empty blocks are deleted inside the predicate, before erase removes their pointers.
    auto empty = std::remove_if(m_SubAreas.begin(), m_SubAreas.end(), [](SubArea* sub) {
        if (sub->m_nCopies != 0)
            return false;
        delete sub;
        return true;
    });
    m_SubAreas.erase(empty, m_SubAreas.end());
    for (SubArea* sub : m_SubAreas)
        sub->ComputeCorners(m_fHalfWidth, m_fSampleHeight);

    // Copies are emitted block by block, so each block's copies are contiguous in the buffers;
    // DrawSubAreas relies on this order.
    unsigned n = 0;
    for (SubArea* sub : m_SubAreas)
        for (const Copy& copy : sub->m_Copies)
            EmitCopy(n++, copy);
    if (n == 0)
    {
        PrintToLog(&g_Log, "Error while generating grass. No grass were added to surface \"%s\". \n",
                   m_Settings.m_pSurface->GetName().c_str());
        return false;
    }
    // This equals n times the index size times the indices per copy: 2 bytes, or 4 with 32-bit
    // indices.
    m_nIndexBytes = n * 2 * m_nIndicesPerCopy * (m_nIndexSize == 4 ? 2 : 1);
    m_nVertexBytes = n * m_nVertexBytesPerCopy;
    m_nTriangleCount = n * m_nTrianglesPerCopy;
    m_nVertexCount = n * m_nVerticesPerCopy;
    return true;
}

void GrassArea::EmitCopy(unsigned n, const Copy& copy)
{
    // Positions are stored relative to the surface's world position, and the renderers apply the
    // surface's world matrix.
    const D3DXVECTOR3 offset = D3DXVECTOR3(copy.x, copy.y, copy.z) - *m_Settings.m_pSurface->GetWorldPosition();
    // A random roll, that is a rotation about z, spanning the whole range given by these
    // constants.
    const float angle = Random01() * 6.2831855f - 3.1415927f;
    D3DXMATRIX rotation, scaling, m;
    D3DXMatrixRotationYawPitchRoll(&rotation, 0.0f, 0.0f, angle);
    D3DXMatrixScaling(&scaling, copy.scale, copy.scale, copy.scale);
    // The product scales first and then rotates, since D3DX multiplies row vectors left to right.
    D3DXMatrixMultiply(&m, &scaling, &rotation);
    uint8_t* vertices = m_Vertices.data() + size_t(n) * m_nVertexBytesPerCopy;
    memcpy(vertices, m_SampleVertices.data(), m_nVertexBytesPerCopy);
    for (unsigned i = 0; i < m_nVerticesPerCopy; ++i)
    {
        float* v = reinterpret_cast<float*>(vertices + size_t(i) * m_nVertexSize);
        // The sixth float, the third texture coordinate, carries the copy's scale.
        v[5] = copy.scale;
        D3DXVECTOR3 position(v[0], v[1], v[2]);
        D3DXVec3TransformCoord(&position, &position, &m);
        position += offset;
        v[0] = position.x;
        v[1] = position.y;
        v[2] = position.z;
    }
    // Indices are made absolute by adding the copy's first vertex; with 16-bit indices the budget
    // keeps the last vertex within 65535.
    const uint32_t base = n * m_nVerticesPerCopy;
    uint8_t* indices = m_Indices.data() + size_t(n) * m_nIndexSize * m_nIndicesPerCopy;
    for (unsigned i = 0; i < m_nIndicesPerCopy; ++i)
    {
        uint16_t index;
        memcpy(&index, &m_SampleIndices[size_t(i) * 2], 2);
        if (m_nIndexSize == 2)
        {
            const uint16_t value = uint16_t(index + base);
            memcpy(indices + size_t(i) * 2, &value, 2);
        }
        else
        {
            const uint32_t value = uint32_t(index) + base;
            memcpy(indices + size_t(i) * 4, &value, 4);
        }
    }
}

bool GrassArea::CreateBuffers()
{
    m_pVertexBuffer = CVertexBufferManager::GetInstance()->CreateBuffer(m_nVertexBytes, m_GrassFormat,
                                                                        D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, false,
                                                                        "GrassArea");
    if (!m_pVertexBuffer)
        return false;
    // The buffers are left locked here; DrawSubAreas unlocks them before binding.
    memcpy(m_pVertexBuffer->Lock(), m_Vertices.data(), std::min<size_t>(m_Vertices.size(), m_nVertexBytes));
    m_pIndexBuffer = CIndexBufferManager::GetInstance()->CreateBuffer(m_nIndexBytes, m_IndexFormat, D3DUSAGE_WRITEONLY,
                                                                      D3DPOOL_DEFAULT, false, "GrassArea");
    if (!m_pIndexBuffer)
        return false;
    memcpy(m_pIndexBuffer->Lock(), m_Indices.data(), std::min<size_t>(m_Indices.size(), m_nIndexBytes));
    return true;
}

void GrassArea::FreeGenerationData()
{
    // Swapping with empty vectors frees their capacity, not only their contents.
    std::vector<uint8_t>().swap(m_SampleVertices);
    std::vector<uint8_t>().swap(m_Vertices);
    std::vector<uint8_t>().swap(m_SampleIndices);
    std::vector<uint8_t>().swap(m_Indices);
    // Copy lists are freed, but m_nCopies stays, since drawing needs the count.
    for (SubArea* sub : m_SubAreas)
        std::vector<Copy>().swap(sub->m_Copies);
    m_Settings.ReleaseHeightMap();
}

void GrassArea::SetCameraPosition(const D3DXVECTOR3& camera)
{
    m_CameraPosition = camera;
    if (m_Settings.m_pSurface)
    {
        m_SurfacePosition = *m_Settings.m_pSurface->GetWorldPosition();
        const D3DXVECTOR3 d = m_SurfacePosition - camera;
        m_fDistance = D3DXVec3Length(&d);
    }
    for (SubArea* sub : m_SubAreas)
    {
        // A block's distance is to its nearest box corner; until this is first called it is 0, so
        // every block is within range.
        float nearest = FLT_MAX;
        for (const D3DXVECTOR3& corner : sub->m_Corners)
        {
            const D3DXVECTOR3 d = corner - camera;
            nearest = std::min(nearest, D3DXVec3Length(&d));
        }
        sub->m_fDistance = nearest;
    }
}

void GrassArea::Render()
{
    if (!m_bGenerated || !m_pDevice)
        return;
    m_nDrawn = 0;
    if (m_bUseFrustumCulling)
    {
        // The whole-area box is tested first; a hidden area draws nothing and keeps m_nDrawn at 0.
        m_bVisible = IsBoxVisible(m_Corners, 8);
        if (!m_bVisible)
            return;
    }
    m_Fog[0] = m_pController->GetFogParameters();
    m_Fog[1] = m_pController->GetSecondFogParameters();
    m_fTime = float(m_Timer.GetTime());
    // Projected shadows need both a shadow texture and the flag; otherwise a missing grass shader
    // falls back to the fixed-function path.
    if (m_pShadowTexture && m_bUseProjectedShadows)
    {
        RenderProjectedShadows();
        return;
    }

    IDirect3DVertexShader9* shader = m_pController->GetGrassVertexShader();
    if (!shader)
    {
        RenderFixedFunction();
        return;
    }
    m_pWrapper->PushStates();
    m_pWrapper->SetRenderState(D3DRS_LIGHTING, TRUE);
    m_pWrapper->SetRenderState(D3DRS_AMBIENT, m_pScene ? m_pScene->GetAmbientColor() : 0);
    if (m_pGrassMaterial)
        m_pGrassMaterial->Apply(m_pDevice, 0);
    // Stage 0 modulates the grass texture by four times the incoming colour; stage 1 then doubles
    // that by the surface light map with mirrored addressing.
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE4X);
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    m_pWrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_CURRENT);
    Map* lightMap = m_pSurfaceMaterial ? m_pSurfaceMaterial->GetMap(MapKind_Light) : nullptr;
    m_pDevice->SetTexture(1, lightMap ? lightMap->GetTexture() : nullptr);
    m_pWrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_MODULATE2X);
    m_pWrapper->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(1, D3DTSS_TEXTURETRANSFORMFLAGS,
                                     lightMap ? lightMap->GetTextureTransformFlags() : D3DTTFF_DISABLE);
    m_pWrapper->SetSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
    m_pWrapper->SetSamplerState(1, D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
    m_pWrapper->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_DISABLE);
    m_pWrapper->SetTextureStageState(2, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    // Alpha testing is always on; blending is on only for soft grass.
    m_pWrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, m_bSoftGrass ? TRUE : FALSE);
    m_pWrapper->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    m_pWrapper->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
    IDirect3DVertexDeclaration9* declaration = m_pController->GetGrassVertexDeclaration();
    SetShaderConstants();
    m_pDevice->SetVertexShader(shader);
    m_pDevice->SetVertexDeclaration(declaration);
    DrawSubAreas();
    m_pWrapper->PopStates();
}

void GrassArea::RenderFixedFunction()
{
    m_pWrapper->PushStates();
    m_pWrapper->SetRenderState(D3DRS_LIGHTING, TRUE);
    m_pWrapper->SetRenderState(D3DRS_AMBIENT, m_pScene ? m_pScene->GetAmbientColor() : 0);
    if (m_pGrassMaterial)
        m_pGrassMaterial->Apply(m_pDevice, 0);
    if (!m_bSoftGrass)
        m_pWrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    // The buffers hold grass vertices, whatever the sample's own format.
    m_pDevice->SetFVF(m_GrassFormat);
    m_pDevice->SetVertexShader(nullptr);
    // With no shader, the surface world matrix places the surface-relative vertices.
    m_pWrapper->SetTransform(D3DTS_WORLD, &m_Settings.m_pSurface->GetWorldMatrix());
    DrawSubAreas();
    m_pWrapper->PopStates();
}

void GrassArea::RenderProjectedShadows()
{
    if (m_bUseDoublePass)
        RenderShadowedDoublePass();
    else
        RenderShadowedSinglePass();
}

void GrassArea::SetShadowedLightStages()
{
    Map* lightMap = m_pSurfaceMaterial ? m_pSurfaceMaterial->GetMap(MapKind_Light) : nullptr;
    IDirect3DBaseTexture9* lightTexture = lightMap ? lightMap->GetTexture() : nullptr;
    const DWORD lightFlags = lightMap ? lightMap->GetTextureTransformFlags() : D3DTTFF_DISABLE;
    // With saturated results, stage 1 keeps light minus shadow and stage 2 subtracts that from the
    // light map again, leaving the smaller value where both stages read the same light-map value:
    // light 0.8 and shadow 0.3 give 0.5, then 0.3; light 0.4 and shadow 0.9 give 0, then 0.4.
    m_pDevice->SetTexture(0, lightTexture);
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, lightFlags);
    m_pWrapper->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
    m_pWrapper->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);

    // Clamped addressing keeps the shadow texture from repeating beyond its edges.
    m_pDevice->SetTexture(1, m_pShadowTexture);
    m_pWrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_SUBTRACT);
    m_pWrapper->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    m_pWrapper->SetSamplerState(1, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    m_pWrapper->SetSamplerState(1, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);

    m_pDevice->SetTexture(2, lightTexture);
    m_pWrapper->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_SUBTRACT);
    m_pWrapper->SetTextureStageState(2, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(2, D3DTSS_COLORARG2, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(2, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(2, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(2, D3DTSS_TEXTURETRANSFORMFLAGS, lightFlags);
    m_pWrapper->SetSamplerState(2, D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
    m_pWrapper->SetSamplerState(2, D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
}

void GrassArea::SetGrassMapStage(DWORD stage)
{
    Map* grassMap = m_pGrassMaterial ? m_pGrassMaterial->GetMap(MapKind_DiffuseAlpha) : nullptr;
    m_pDevice->SetTexture(stage, grassMap ? grassMap->GetTexture() : nullptr);
    // Without a grass map, the stage's texture is cleared and its sampler states are left as they
    // were.
    if (!grassMap)
        return;
    m_pWrapper->SetSamplerState(stage, D3DSAMP_ADDRESSU, grassMap->GetAddressU());
    m_pWrapper->SetSamplerState(stage, D3DSAMP_ADDRESSV, grassMap->GetAddressV());
    m_pWrapper->SetTextureStageState(stage, D3DTSS_TEXTURETRANSFORMFLAGS, grassMap->GetTextureTransformFlags());
}

void GrassArea::RenderShadowedSinglePass()
{
    // Without the shadow shader, the plain fixed-function path draws instead.
    IDirect3DVertexShader9* shader = m_pController->GetProjShadowsVertexShader();
    if (!shader)
    {
        RenderFixedFunction();
        return;
    }
    m_pWrapper->PushStates();
    m_pWrapper->SetRenderState(D3DRS_LIGHTING, TRUE);
    m_pWrapper->SetRenderState(D3DRS_AMBIENT, m_pScene ? m_pScene->GetAmbientColor() : 0);
    m_pWrapper->SetRenderState(D3DRS_ALPHAREF, DWORD(m_pGrassMaterial ? m_pGrassMaterial->GetAlphaRef() : 0));
    m_pWrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    if (m_pGrassMaterial)
        m_pDevice->SetMaterial(&m_pGrassMaterial->GetColours());
    SetShadowedLightStages();
    // Stage 3 doubles the shadowed light by the grass texture and takes the grass alpha for the
    // alpha test; stage 4 multiplies by four times the vertex diffuse; stage 5 ends the cascade.
    SetGrassMapStage(3);
    m_pWrapper->SetTextureStageState(3, D3DTSS_COLOROP, D3DTOP_MODULATE2X);
    m_pWrapper->SetTextureStageState(3, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(3, D3DTSS_COLORARG2, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(3, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(3, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(4, D3DTSS_COLOROP, D3DTOP_MODULATE4X);
    m_pWrapper->SetTextureStageState(4, D3DTSS_COLORARG1, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(4, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    m_pWrapper->SetTextureStageState(4, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(4, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(5, D3DTSS_COLOROP, D3DTOP_DISABLE);
    m_pWrapper->SetTextureStageState(5, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    m_pWrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, m_bSoftGrass ? TRUE : FALSE);
    m_pWrapper->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    m_pWrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    m_pWrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    IDirect3DVertexDeclaration9* declaration = m_pController->GetGrassVertexDeclaration();
    SetShaderConstants();
    SetShadowMatrixConstants();
    m_pDevice->SetVertexShader(shader);
    m_pDevice->SetVertexDeclaration(declaration);
    DrawSubAreas();
    m_pWrapper->PopStates();
}

void GrassArea::RenderShadowedDoublePass()
{
    IDirect3DVertexShader9* grassShader = m_pController->GetGrassVertexShader();
    IDirect3DVertexShader9* shadowShader = m_pController->GetProjShadowsVertexShader();
    // Both shaders are required; if either is missing, the fixed-function path draws once.
    if (!grassShader || !shadowShader)
    {
        RenderFixedFunction();
        return;
    }
    // Both passes use the same alpha reference, so they clip the same blade outline.
    const DWORD alphaRef = DWORD(m_pGrassMaterial ? m_pGrassMaterial->GetAlphaRef() : 0);

    // The grass as it is.
    m_pWrapper->PushStates();
    m_pWrapper->SetRenderState(D3DRS_LIGHTING, TRUE);
    m_pWrapper->SetRenderState(D3DRS_AMBIENT, m_pScene ? m_pScene->GetAmbientColor() : 0);
    IDirect3DVertexDeclaration9* declaration = m_pController->GetGrassVertexDeclaration();
    SetShaderConstants();
    m_pDevice->SetVertexShader(grassShader);
    m_pDevice->SetVertexDeclaration(declaration);
    if (m_pGrassMaterial)
        m_pDevice->SetMaterial(&m_pGrassMaterial->GetColours());
    SetGrassMapStage(0);
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    m_pWrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    m_pWrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    m_pWrapper->SetRenderState(D3DRS_ALPHAREF, alphaRef);
    m_pWrapper->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    m_pWrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, m_bSoftGrass ? TRUE : FALSE);
    m_pWrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    m_pWrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    DrawSubAreas();
    m_pWrapper->PopStates();

    // Multiplied by twice the shadowed light map.
    m_pWrapper->PushStates();
    m_pWrapper->SetRenderState(D3DRS_LIGHTING, TRUE);
    m_pWrapper->SetRenderState(D3DRS_AMBIENT, m_pScene ? m_pScene->GetAmbientColor() : 0);
    declaration = m_pController->GetGrassVertexDeclaration();
    SetShaderConstants();
    SetShadowMatrixConstants();
    m_pDevice->SetVertexShader(shadowShader);
    m_pDevice->SetVertexDeclaration(declaration);
    if (m_pGrassMaterial)
        m_pDevice->SetMaterial(&m_pGrassMaterial->GetColours());
    SetShadowedLightStages();
    SetGrassMapStage(3);
    m_pWrapper->SetTextureStageState(3, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(3, D3DTSS_COLORARG1, D3DTA_CURRENT);
    m_pWrapper->SetTextureStageState(3, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    m_pWrapper->SetTextureStageState(3, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    m_pWrapper->SetTextureStageState(4, D3DTSS_COLOROP, D3DTOP_DISABLE);
    m_pWrapper->SetTextureStageState(4, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    m_pWrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    m_pWrapper->SetRenderState(D3DRS_ALPHAREF, alphaRef);
    m_pWrapper->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    // Destination-colour and source-colour factors give src*dst + dst*src = 2*src*dst: a
    // first-pass value of 0.5 under shadowed light of 0.6 becomes 0.6.
    m_pWrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    m_pWrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_DESTCOLOR);
    m_pWrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_SRCCOLOR);
    DrawSubAreas();
    m_pWrapper->PopStates();
}

void GrassArea::SetShadowMatrixConstants()
{
    // This must run after SetShaderConstants, since it overwrites register 27 set there; the
    // matrices set there at 4, 23 and 33 are each followed four registers later by the next
    // constant, so this call also takes 28 to 30.
    SetTransposed(m_pDevice, 27, m_ShadowMatrix);
}

void GrassArea::SetShaderConstants()
{
    const D3DXMATRIX& world = m_Settings.m_pSurface->GetWorldMatrix();
    const D3DXMATRIX view(m_pWrapper->GetTransformSlot(D3DTS_VIEW));
    const D3DXMATRIX projection(m_pWrapper->GetTransformSlot(D3DTS_PROJECTION));
    const D3DXMATRIX worldView = world * view;
    const D3DXVECTOR3 position = *m_Settings.m_pSurface->GetWorldPosition();
    const RegularNet& net = m_pSurface->GetNet();
    const GrassFogParameters& fog = m_Fog[0];
    const GrassFogParameters& fog2 = m_Fog[1];
    // Picks one byte of a D3DCOLOR as 0..1: for 0xFF336699, shift 16 gives 0x33/255 = 0.2.
    auto channel = [](D3DCOLOR colour, int shift) { return float((colour >> shift) & 0xFF) / 255.0f; };

    SetConstant(m_pDevice, 0, 0.0f, 0.5f, 1.0f, 2.0f);
    SetConstant(m_pDevice, 1, m_fTime, 0.0f, 0.0f, 0.0f);
    // The matrices are transposed as they are written; 4 holds world-view-projection, 23
    // world-view and 33 the surface world matrix.
    SetTransposed(m_pDevice, 4, worldView * projection);
    SetConstant(m_pDevice, 8, -0.16161616f, 0.0083333f, -0.00019841f, 2.755731e-06f);
    SetConstant(m_pDevice, 10, 1.07f, 0.0f, 0.0f, 0.0f);
    SetConstant(m_pDevice, 11, m_WaveDistortX);
    SetConstant(m_pDevice, 12, m_WaveDistortY);
    SetConstant(m_pDevice, 13, m_WaveDistortZ);
    SetConstant(m_pDevice, 14, m_WaveDirX);
    SetConstant(m_pDevice, 15, m_WaveDirY);
    SetConstant(m_pDevice, 16, m_WaveSpeed);
    SetConstant(m_pDevice, 17, 4.0f, 1.5707964f, 3.1415927f, 6.2831855f);
    SetConstant(m_pDevice, 18, m_LightingWaveScale);
    SetConstant(m_pDevice, 19, m_LightingScaleBias);
    // Reciprocal net extents and the height range above the surface's z feed the shader; the fog
    // constants divide by the fog range.
    SetConstant(m_pDevice, 20, 1.0f / net.GetExtentX(), 1.0f / net.GetExtentY(),
                m_pSurface->GetMaxHeight() - m_SurfacePosition.z + 1.0f, 0.0f);
    SetConstant(m_pDevice, 21, net.GetMaxX() - position.x, net.GetMaxY() - position.y, 0.0f, 0.0f);
    SetConstant(m_pDevice, 22, fog.m_fLinearStart, fog.m_fLinearEnd, 1.0f / (fog.m_fLinearEnd - fog.m_fLinearStart),
                fog.m_fDensity);
    SetTransposed(m_pDevice, 23, worldView);
    SetConstant(m_pDevice, 27, 0.0f, 0.0f, 1.0f, 0.0f);
    SetConstant(m_pDevice, 28, 0.999f, fog.m_fLinearEnd, 1.0f / (fog.m_fLinearEnd - fog.m_fLinearStart), 1.0f);
    SetConstant(m_pDevice, 29, 0.999f, fog2.m_fLinearEnd, 1.0f / (fog2.m_fLinearEnd - fog2.m_fLinearStart), 0.0f);
    SetConstant(m_pDevice, 30, channel(fog.m_Color, 16), channel(fog.m_Color, 8), channel(fog.m_Color, 0), 1.0f);
    SetConstant(m_pDevice, 31, channel(fog2.m_Color, 16), channel(fog2.m_Color, 8), channel(fog2.m_Color, 0), 1.0f);
    SetConstant(m_pDevice, 32, m_CameraPosition.x, m_CameraPosition.y, m_CameraPosition.z, 0.0f);
    SetTransposed(m_pDevice, 33, world);
    SetConstant(m_pDevice, 37, m_fMaxDrawDistance - 1000.0f, 0.001f, m_fMaxDrawDistance, m_fMaxDrawDistance);
    SetConstant(m_pDevice, 38, m_Ambient);
    // With no pixel shader, the fixed texture stages set by the caller do the shading.
    m_pDevice->SetPixelShader(nullptr);
}

void GrassArea::DrawSubAreas()
{
    // Each stage up to 3 reads the texture coordinate set with its own number.
    for (DWORD stage = 0; stage < 4; ++stage)
        m_pWrapper->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, stage);
    unsigned before = 0;
    bool bound = false;
    for (SubArea* sub : m_SubAreas)
    {
        const unsigned copies = unsigned(sub->m_nCopies);
        // The test is written so that a NaN distance also skips the block.
        bool skip = !(sub->m_fDistance < m_fMaxDrawDistance);
        if (!skip && m_bUseFrustumCulling)
        {
            sub->m_bVisible = IsBoxVisible(sub->m_Corners.data(), sub->m_Corners.size());
            skip = !sub->m_bVisible;
        }
        if (!skip)
        {
            // The buffers are bound only on the first block actually drawn, so a fully culled area
            // binds nothing.
            if (!bound)
            {
                m_pIndexBuffer->Unlock();
                m_pDevice->SetIndices(m_pIndexBuffer->GetDeviceBuffer());
                m_pVertexBuffer->Unlock();
                m_pDevice->SetStreamSource(0, m_pVertexBuffer->GetDeviceBuffer(), m_pVertexBuffer->GetOffset(),
                                           GrassVertexSize);
                bound = true;
            }
            m_pIndexBuffer->Unlock();
            // Blocks with 5, 3 and 4 copies and 6 indices per copy start the third block 6*8 = 48
            // indices past the buffer's own offset.
            const UINT first = m_pIndexBuffer->GetOffset() / m_nIndexSize + m_nIndicesPerCopy * before;
            // Base vertex 0 and the whole vertex range work because the indices were already made
            // absolute when emitted.
            m_pDevice->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, m_nVertexCount, first,
                                            m_nTrianglesPerCopy * copies);
            ++m_nDrawn;
        }
        // Skipped blocks still advance the count, keeping later blocks at their places in the
        // buffer.
        before += copies;
    }
}

void GrassArea::DebugDraw()
{
    CDebugInfo* info = CDebugInfo::GetInstance();
    if (m_pSurface && m_pSurface->IsBuilt())
        m_pSurface->GetNet().DebugDraw(info, 0);
    const D3DXCOLOR white(1, 1, 1, 1);
    // These are the box's edges in BoxCorners order: the bottom loop, the top loop, then the four
    // verticals.
    static const int edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                     {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    auto box = [&](const D3DXVECTOR3* corners) {
        for (const auto& edge : edges)
            info->AddLine(corners[edge[0]], corners[edge[1]], white);
    };
    box(m_Corners);
    // Only sub-areas that hold a full set of eight corners are drawn.
    for (SubArea* sub : m_SubAreas)
        if (sub->m_Corners.size() == 8)
            box(sub->m_Corners.data());
}
