/*
 * Blurs and bright-pass filters built on the Direct3D 9 fixed-function pipeline. CRandomBlur adds
 * weighted copies of its input, each shifted by a jittered offset, into two render targets that it
 * uses in turn, one per pass. The offsets come from a Gaussian table shared by all instances.
 * Bounded mode limits the drawing to scissor rectangles planned from screen rectangles of the
 * source. CBrillianceSelector keeps the bright parts of a texture through a chain of eight texture
 * stages, and CScreenBlur captures the scene, shrinks it, optionally bright-passes it, blurs it
 * horizontally and then vertically with shifted copies, and composites the result over the frame.
 * Each class saves the caller's targets before it draws and binds them again afterwards, and sets
 * states through CDeviceManager between PushStates and PopStates.
 */
#include <Engine/BlurRender.h>

#include <Engine/DXError.h>
#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/ManagedTexture.h>
#include <Engine/RenderToTexture.h>
#include <Engine/TextureConversion.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>

namespace
{
// Path written by LogErrorLine, so the log names this source whatever path the compiler would give
// __LINE__'s file.
const char* const SourceName = "src/Graphics/BlurRender/BlurRender.cpp";

// Writes the path and the given line to the global log; LOG_ERROR_LINE passes the line it appears
// on.
void LogErrorLine(int line)
{
    PrintToLog(&g_Log, "Error in %s, line %u\n", SourceName, unsigned(line));
}

#undef LOG_ERROR_LINE // each source of a batch logs its own path
#define LOG_ERROR_LINE() LogErrorLine(__LINE__)

// min + (max - min) x rand() / 32767, single precision.
float RandomFloat(float minimum, float maximum)
{
    return minimum + (maximum - minimum) * float(rand()) / 32767.0f;
}

// One standard normal value; logarithm and cosine in double precision.
float NormalValue()
{
    // u1 stays inside 0.0001..0.9999, so the logarithm is finite and negative; |result| is then at
    // most sqrt(-2 ln 0.0001), about 4.29.
    const float u1 = RandomFloat(0.0001f, 0.9999f);
    const float u2 = RandomFloat(0.0f, 1.0f);
    // Box–Muller: the radius from u1 and the angle 2πu2 give one normal value, and the sine half
    // is not used.
    return sqrtf(-2.0f * float(log(double(u1)))) * float(cos(double(6.2831855f * u2)));
}

// A weight or colour channel as a byte: 255 from 1 up, 0 from 0 down, else rounded.
BYTE ChannelByte(float x)
{
    if (x >= 1.0f)
        return 255;
    if (x <= 0.0f)
        return 0;
    // Adding 0.5 before truncating rounds to nearest: 0.5 gives int(128.0) = 128, and 0.25 gives
    // int(64.25) = 64.
    return BYTE(int(x * 255.0f + 0.5f));
}

// Reads render target 0, the depth surface and the viewport; the references are
// released at once. A device without a depth surface gives none.
HRESULT ReadTargets(IDirect3DDevice9* device, IDirect3DSurface9** target, IDirect3DSurface9** depth)
{
    IDirect3DSurface9* surface = nullptr;
    HRESULT hr = device->GetRenderTarget(0, &surface);
    if (FAILED(hr))
        return hr;
    *target = surface;
    surface->Release();
    surface = nullptr;
    hr = device->GetDepthStencilSurface(&surface);
    if (hr == D3DERR_NOTFOUND)
    {
        *depth = nullptr;
        return S_OK;
    }
    if (FAILED(hr))
        return hr;
    *depth = surface;
    surface->Release();
    return S_OK;
}

// Binds level 0 of the texture as render target 0, and a null texture gives E_FAIL. In Direct3D 9,
// binding target 0 also resets the viewport to the whole surface, so callers set their viewport
// after this.
HRESULT SetTextureTarget(IDirect3DDevice9* device, IDirect3DTexture9* texture)
{
    if (!texture)
        return E_FAIL;
    IDirect3DSurface9* level = nullptr;
    HRESULT hr = texture->GetSurfaceLevel(0, &level);
    if (FAILED(hr))
        return hr;
    hr = device->SetRenderTarget(0, level);
    // The level's reference from GetSurfaceLevel is released whether or not the bind succeeded.
    level->Release();
    return hr;
}

// Layout of D3DFVF_XYZRHW | D3DFVF_TEX1, as set in DrawSingleTap: a pretransformed pixel position,
// then one texture coordinate pair.
struct TTapVertex
{
    float x, y, z, rhw;
    float u, v;
};

// Layout of D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1; the field order has to follow the FVF
// order of position, colour, coordinates.
struct TColourVertex
{
    float x, y, z, rhw;
    D3DCOLOR colour;
    float u, v;
};

// Texture coordinates of the six vertices of two triangles, (0,0) (1,0) (1,1) and (0,0) (1,1)
// (0,1), in the same order as the x and y arrays in the draw methods.
const float BaseU[6] = {0.0f, 1.0f, 1.0f, 0.0f, 1.0f, 0.0f};
const float BaseV[6] = {0.0f, 0.0f, 1.0f, 0.0f, 1.0f, 1.0f};

// Shared by every random blur.
std::vector<D3DXVECTOR2> s_Offsets;
// Limits read only by SetTotalBlur. Every construction resets them through SetLimits, so values
// set earlier last only until the next blur is built.
int s_nMaxPasses = 5;
int s_nMaxTaps = 4;
float s_fBlurStep = 0.0001f;
int s_nThreshold = 5;
} // namespace

// The same transform as NormalValue, but with single-precision logf and cosf, so the two can
// differ in the last bits.
float GaussianRandom()
{
    const float u1 = RandomFloat(0.0001f, 0.9999f);
    const float u2 = RandomFloat(0.0f, 1.0f);
    return sqrtf(-2.0f * logf(u1)) * cosf(6.2831855f * u2);
}

// ---------------------------------------------------------------------------
// Random-tap blur

CRandomBlur::CRandomBlur(IDirect3DDevice9* device, IDirect3DTexture9* source, int height, int width,
                         bool useWeightFactor)
{
    Construct(device, source, height, width, useWeightFactor);
}

CRandomBlur::CRandomBlur(IDirect3DDevice9* device, IDirect3DTexture9* source, int size, bool useWeightFactor)
{
    // A square blur target: the one size is used as both height and width.
    Construct(device, source, size, size, useWeightFactor);
}

void CRandomBlur::Construct(IDirect3DDevice9* device, IDirect3DTexture9* source, int height, int width,
                            bool useWeightFactor)
{
    // Every member is set before the null check, so a failed blur can still be destroyed and
    // queried.
    m_Quad[0] = m_Quad[1] = m_Quad[2] = m_Quad[3] = 0;
    m_bOK = true;
    m_nPasses = 1;
    m_nTaps = 1;
    m_fScale = 0.0f;
    m_pDevice = device;
    m_pSource = source;
    m_pSavedDepthSurface = nullptr;
    m_pSavedRenderTarget = nullptr;
    m_SavedViewport = D3DVIEWPORT9();
    m_BlurViewport = D3DVIEWPORT9();
    m_nTotalBlur = 0;
    m_bUseWeightFactor = useWeightFactor;
    m_fWeightFactor = 1.0f;
    m_nMaxTextures = 0;
    m_nVertexStride = 0;
    m_nFloatsPerVertex = 0;
    m_bSourceBounded = false;
    m_nCellsX = m_nCellsY = 0;
    m_bBlackOutside = true;
    m_pUniformPixel = nullptr;
    // Without a device or a source no targets are made and m_bOK stays false, so Render returns
    // null.
    if (!device || !source)
    {
        m_bOK = false;
        return;
    }

    // Logs any failure to read the device's current targets, and such a failure clears m_bOK.
    SaveDeviceState(true);

    D3DSURFACE_DESC desc = {};
    source->GetLevelDesc(0, &desc);
    UINT w = desc.Width;
    UINT h = desc.Height;
    if (w == 0 || h == 0)
        PrintToLog(&g_Log, "CRandomBlur constructor. Width: %u; Height: %u\n", w, h);
    // An explicit size is used only when both values are non-zero, and negative values count by
    // magnitude. For example, (-128, 256) gives h 128 and w 256, while (0, 256) keeps the source's
    // size.
    if (height != 0 && width != 0)
    {
        h = UINT(std::abs(height));
        w = UINT(std::abs(width));
        if (w == 0 || h == 0)
            PrintToLog(&g_Log, "CRandomBlur constructor. Width: %u; Height: %u\n", w, h);
    }

    // Any targets held already are released, then exactly two render targets in the source's
    // format replace them; Render alternates between them.
    for (CManagedTexture* target : m_Targets)
        target->Release();
    m_Targets.assign(2, nullptr);
    for (CManagedTexture*& target : m_Targets)
    {
        target = new CManagedTexture(w, h, 1, desc.Format, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
        target->AddRef();
    }

    // m_Quad is the drawn rectangle in pixels, left and top 0, right w and bottom h; GetTapOffset
    // and the grid planning read its right and bottom as the target size.
    m_Quad[2] = int(w);
    m_Quad[3] = int(h);
    m_BlurViewport.X = 0;
    m_BlurViewport.Y = 0;
    m_BlurViewport.Width = w;
    m_BlurViewport.Height = h;
    m_BlurViewport.MinZ = 0.0f;
    m_BlurViewport.MaxZ = 1.0f;
    if (w == 0 || h == 0)
        PrintToLog(&g_Log, "CRandomBlur constructor. Width: %u; Height: %u\n", w, h);

    // The table is shared, so building any blur replaces the offsets that every existing blur
    // reads. Each entry takes two fresh normal values.
    s_Offsets.clear();
    s_Offsets.reserve(OffsetCount);
    for (unsigned i = 0; i < OffsetCount; ++i)
    {
        const float v = NormalValue();
        const float u = NormalValue();
        s_Offsets.push_back(D3DXVECTOR2(u, v));
    }

    m_fWeightFactor = 1.0f;
    SetLimits(5, 4, 0.0001f, 5);

    D3DCAPS9 caps = {};
    // The number of texture stages used by batched taps is capped at 8. If the caps cannot be read
    // it stays 0, and DrawTaps then draws every tap alone.
    if (SUCCEEDED(device->GetDeviceCaps(&caps)))
        m_nMaxTextures = int(std::min<DWORD>(caps.MaxSimultaneousTextures, 8));
    // Four floats of position plus a u and v pair per stage. With 8 stages that is 20 floats, a
    // stride of 80 bytes, and 120 floats for the six vertices.
    m_nFloatsPerVertex = 2 * m_nMaxTextures + 4;
    m_nVertexStride = 4 * m_nFloatsPerVertex;
    m_Vertices.assign(size_t(6 * m_nFloatsPerVertex), 0.0f);
}

CRandomBlur::~CRandomBlur()
{
    for (CManagedTexture* target : m_Targets)
        target->Release();
    if (m_pUniformPixel)
        m_pUniformPixel->Release();
}

// Stores the shared limits, which take effect at the next SetTotalBlur of any blur.
void CRandomBlur::SetLimits(int maxPasses, int maxTaps, float blurStep, int threshold)
{
    s_nMaxPasses = maxPasses;
    s_nMaxTaps = maxTaps;
    s_fBlurStep = blurStep;
    s_nThreshold = threshold;
}

// Size of the shared offset table; it is 0 after ClearOffsetTable until a blur is constructed
// again.
size_t CRandomBlur::GetOffsetTableSize()
{
    return s_Offsets.size();
}

void CRandomBlur::ClearOffsetTable()
{
    s_Offsets.clear();
}

const D3DXVECTOR2& CRandomBlur::GetOffset(size_t index)
{
    return s_Offsets[index];
}

// Shifting the count into the texture-count bits: count × D3DFVF_TEX1 equals D3DFVF_TEXn, so 3
// gives D3DFVF_TEX3. Counts outside 0..8 are logged and give 0.
DWORD CRandomBlur::GetTextureFVF(int count)
{
    if (count < 0 || count > 8)
    {
        PrintToLog(&g_Log, "CRandomBlur::GetTextureFVF bad texture count %d.\n", count);
        return 0;
    }
    return DWORD(count) * D3DFVF_TEX1;
}

// Maps one blur amount onto passes, taps and scale using the shared limits. With the defaults 5,
// 4, 0.0001 and 5, an amount of 3 gives 3 passes and int(2.4) = 2 taps; 1 gives 1 pass and 0 taps,
// which Render treats as no blur; 15 gives 5 passes, 4 taps and scale 0.001001.
void CRandomBlur::SetTotalBlur(int totalBlur)
{
    m_nTotalBlur = totalBlur;
    if (totalBlur <= 0)
    {
        m_nPasses = 0;
        m_nTaps = 0;
        m_fScale = 0.0f;
    }
    else if (totalBlur < s_nThreshold)
    {
        const float step = 1.0f / float(s_nThreshold);
        m_nPasses = int(float(s_nMaxPasses) * float(totalBlur) * step);
        m_nTaps = int(float(s_nMaxTaps) * float(totalBlur) * step);
        // Below the threshold the spread stays at the minimum of 0.000001, and only the counts of
        // passes and taps grow with the amount.
        m_fScale = 0.000001f;
    }
    else
    {
        m_nPasses = s_nMaxPasses;
        m_nTaps = s_nMaxTaps;
        // At or above the threshold the counts are at their maximum, and each step of amount adds
        // s_fBlurStep to the scale.
        m_fScale = float(totalBlur - s_nThreshold) * s_fBlurStep + 0.000001f;
    }
}

// Sets passes, taps and scale directly and bypasses the limits; counts below 1 become 0, which
// turns the blur off in Render.
void CRandomBlur::SetParameters(int passes, int taps, float scale)
{
    m_nPasses = passes < 1 ? 0 : passes;
    m_nTaps = taps < 1 ? 0 : taps;
    m_fScale = scale;
}

// Records render target 0, the depth surface and the viewport for RestoreDeviceState. A missing
// depth surface is stored as null, so restoring unbinds depth. Any failure clears m_bOK, but it is
// logged only when log is true.
bool CRandomBlur::SaveDeviceState(bool log)
{
    bool ok = true;
    IDirect3DSurface9* surface = nullptr;
    HRESULT hr = m_pDevice->GetRenderTarget(0, &surface);
    if (FAILED(hr))
    {
        if (log)
            LOG_ERROR_LINE();
        ok = false;
    }
    else
    {
        m_pSavedRenderTarget = surface;
        surface->Release();
    }
    surface = nullptr;
    hr = m_pDevice->GetDepthStencilSurface(&surface);
    if (hr == D3DERR_NOTFOUND)
        m_pSavedDepthSurface = nullptr;
    else if (FAILED(hr))
    {
        if (log)
            LOG_ERROR_LINE();
        ok = false;
    }
    else
    {
        m_pSavedDepthSurface = surface;
        surface->Release();
    }
    if (FAILED(m_pDevice->GetViewport(&m_SavedViewport)))
        ok = false;
    if (!ok)
        m_bOK = false;
    return ok;
}

// The target is bound first because that resets the viewport, so the viewport is restored last.
// The first failure stops the chain, is logged and clears m_bOK.
bool CRandomBlur::RestoreDeviceState()
{
    HRESULT hr = m_pDevice->SetRenderTarget(0, m_pSavedRenderTarget);
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetViewport(&m_SavedViewport);
    if (FAILED(hr))
    {
        LOG_ERROR_LINE();
        m_bOK = false;
        return false;
    }
    return true;
}

// Runs m_nPasses passes, each adding m_nTaps weighted, offset samples of its input into a cleared
// target. It returns the last target's texture, the source itself when there is nothing to blur,
// or null on failure.
IDirect3DTexture9* CRandomBlur::Render()
{
    if (!m_bOK)
        return nullptr;
    // The state is saved again on every call, so the restore returns the device to whatever the
    // caller had bound at this moment.
    SaveDeviceState(false);
    // Every pass binds through the wrapper: the passes after the first send only what changes.
    CBindingScope scope(CDeviceManager::GetInstance());

    // With no taps, no passes or a scale of almost 0, nothing is drawn and the untouched source is
    // returned once the targets are restored.
    if (m_nTaps == 0 || m_nPasses == 0 || fabsf(m_fScale) < 0.0000001f)
        return RestoreDeviceState() ? m_pSource : nullptr;

    // The plan keeps a list a pass: only for as many passes as a blur sensibly has.
    const bool bounded = m_bSourceBounded && m_nPasses <= MaxBoundedPasses;
    if (bounded)
        PlanBoundedPasses();
    for (int pass = 0; pass < m_nPasses; ++pass)
    {
        // Pass 0 reads the source and writes target 0. Each later pass reads the target the
        // previous pass wrote, (pass + 1) % 2, and writes the other one.
        IDirect3DTexture9* input = pass == 0 ? m_pSource : m_Targets[(pass + 1) % 2]->GetTexture();
        const HRESULT hr = RenderPass(unsigned(pass), input, m_Targets[pass % 2], bounded);
        if (FAILED(hr))
        {
            m_bOK = false;
            RestoreDeviceState();
            return nullptr;
        }
    }
    if (!RestoreDeviceState())
        return nullptr;
    // The last pass wrote target (m_nPasses - 1) % 2; for example, 3 passes write targets 0, 1 and
    // 0, so target 0 is returned.
    return m_Targets[(m_nPasses - 1) % 2]->GetTexture();
}

// Starts bounded mode and empties the rectangle list. With blackOutside, everything beyond the
// source's rectangles is taken to be black; otherwise it is taken to be one uniform colour.
void CRandomBlur::BeginSourceBounds(bool blackOutside)
{
    m_bSourceBounded = true;
    m_bBlackOutside = blackOutside;
    m_SourceBounds.clear();
}

// Rectangles are in texture units and are kept only in bounded mode. Any rectangle with no area,
// such as the FLT_MAX-initialised box left when nothing is in view, is dropped, and at most 4096
// rectangles are stored.
void CRandomBlur::AddSourceBounds(float left, float top, float right, float bottom)
{
    if (m_bSourceBounded && left < right && top < bottom && m_SourceBounds.size() < 4 * 4096)
        m_SourceBounds.insert(m_SourceBounds.end(), {left, top, right, bottom});
}

// Adds the texture-space rectangle covered by an axis-aligned box seen through viewProjection. It
// returns false, adding nothing, when a point in front of the near plane has w of 1e-6 or less, so
// its rectangle cannot be found. An inverted box adds nothing and returns true.
bool CRandomBlur::AddSourceBox(const D3DXVECTOR3& low, const D3DXVECTOR3& high, const D3DXMATRIX& viewProjection)
{
    if (!(low.x <= high.x && low.y <= high.y && low.z <= high.z))
        return true; // no mesh: nothing drawn
    float left = FLT_MAX, top = FLT_MAX, right = -FLT_MAX, bottom = -FLT_MAX;
    // Perspective-divides a clip point, maps x from -1..1 to 0..1 and flips y, so clip (x/w, y/w)
    // = (-1, 1) becomes the top-left corner (0, 0), then grows the rectangle to include the point.
    auto widen = [&](const D3DXVECTOR4& clip) {
        if (!(clip.w > 1e-6f))
            return false;
        const float x = clip.x / clip.w * 0.5f + 0.5f, y = 0.5f - clip.y / clip.w * 0.5f;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
        return true;
    };
    static const int Edges[12][2] = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {0, 2}, {1, 3},
                                     {4, 6}, {5, 7}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    D3DXVECTOR4 clip[8];
    for (int i = 0; i < 8; ++i)
    {
        // Bit 0 of i picks high or low x, bit 1 y and bit 2 z; the Edges table pairs the corners
        // that differ in exactly one bit.
        const D3DXVECTOR3 corner(i & 1 ? high.x : low.x, i & 2 ? high.y : low.y, i & 4 ? high.z : low.z);
        D3DXVec3Transform(&clip[i], &corner, &viewProjection);
        // Corners with clip z below 0 lie behind the near plane and are left out; their part of
        // the box enters only through the edge crossings below.
        if (clip[i].z >= 0.0f && !widen(clip[i]))
            return false;
    }
    for (const auto& edge : Edges)
    {
        const D3DXVECTOR4& a = clip[edge[0]];
        const D3DXVECTOR4& b = clip[edge[1]];
        // Only edges with one end on each side of z = 0 are used; a crossing point is added where
        // such an edge meets the plane.
        if ((a.z < 0.0f) == (b.z < 0.0f))
            continue;
        // t = a.z / (a.z - b.z) is the fraction along a to b where z reaches 0; for example, a.z =
        // 2 and b.z = -2 give the midpoint.
        const D3DXVECTOR4 crossing = a + (b - a) * (a.z / (a.z - b.z));
        if (!widen(crossing))
            return false;
    }
    // Nothing before the near plane: no pixel.
    AddSourceBounds(std::max(0.0f, left), std::max(0.0f, top), std::min(1.0f, right), std::min(1.0f, bottom));
    return true;
}

// The widest offset of any of the pass's taps on each axis, in texture units, plus a margin. For
// example, an input and output of 256 pixels add 2/256 + 2/256 = 0.015625 on each axis.
void CRandomBlur::GetPassReach(unsigned pass, UINT inputWidth, UINT inputHeight, float* reachU, float* reachV) const
{
    const D3DXVECTOR2 mean = GetPassMean(pass);
    *reachU = *reachV = 0.0f;
    for (int k = 0; k < m_nTaps; ++k)
    {
        float du, dv;
        GetTapOffset(pass, unsigned(k), mean, &du, &dv);
        *reachU = std::max(*reachU, fabsf(du));
        *reachV = std::max(*reachV, fabsf(dv));
    }
    // Bilinear filtering reads a texel beyond the sample, and pixel centres sit
    // half a pixel either way: two texels of input and of output cover both.
    // Mirrored addressing folds samples back towards the texture, never further
    // from the sampling pixel, so a reach measured inside it holds at its edges.
    *reachU += 2.0f / float(std::max(1u, inputWidth)) + 2.0f / float(std::max(1, m_Quad[2]));
    *reachV += 2.0f / float(std::max(1u, inputHeight)) + 2.0f / float(std::max(1, m_Quad[3]));
}

namespace
{
// The first cell of a grid of count cells over size pixels that holds pixel x.
int CellOf(int x, int size, int count)
{
    // Computed in 64 bits so x × count cannot overflow, then clamped to 0..count-1. For example, x
    // 100 with 256 pixels and 64 cells gives cell 25, and a negative x gives cell 0.
    return std::min(count - 1, std::max(0, int((long long)(x) * count / size)));
}

int CellStart(int cell, int size, int count)
{
    // First pixel of a cell, the inverse of CellOf: cell 25 of 64 over 256 pixels starts at 100,
    // and cell = count gives size, the right or bottom edge.
    return int((long long)(cell) * size / count);
}

// Marks cells x0 to x1 of row y of a mask cellsX cells wide.
void MarkCells(std::vector<unsigned char>& mask, int cellsX, int y, int x0, int x1)
{
    // x0 and x1 are both inclusive, and the caller keeps them within 0..cellsX-1.
    std::fill_n(mask.begin() + std::ptrdiff_t(size_t(y) * size_t(cellsX)) + x0, x1 - x0 + 1, 1);
}
} // namespace

// The plan: a grid of cells over the targets. A pass's result can differ from
// the uniform colour only within the source's rectangles widened by the reach
// of every pass so far. With a black outside each pass draws the cells this
// touches: elsewhere its input is black, as is its target's clear. Otherwise
// the last pass draws the cells its result can differ in, each earlier pass
// the cells the next one reads, and one cell beyond them is drawn through all
// passes for the colour of the rest.
void CRandomBlur::PlanBoundedPasses()
{
    // The grid has at most 64 cells a side and at least one pixel per cell, so a 40-pixel-wide
    // target gets 40 columns.
    const int width = std::max(1, m_Quad[2]), height = std::max(1, m_Quad[3]);
    m_nCellsX = std::min(64, width);
    m_nCellsY = std::min(64, height);
    m_PassRects.resize(size_t(m_nPasses));
    m_PassGrowth.resize(2 * size_t(m_nPasses));
    m_UniformCell.clear();
    // The smallest cell size in whole pixels. Dividing a reach in pixels by it overestimates the
    // number of cells crossed, so a grown mask always covers the reach.
    const int narrowest = std::max(1, width / m_nCellsX), lowest = std::max(1, height / m_nCellsY);
    float reachedU = 0.0f, reachedV = 0.0f;
    for (int pass = 0; pass < m_nPasses; ++pass)
    {
        // Every pass after the first reads a target of the output's size; only pass 0 reads the
        // source, whose size can differ.
        UINT inputWidth = UINT(width), inputHeight = UINT(height);
        if (pass == 0 && m_pSource)
        {
            D3DSURFACE_DESC desc = {};
            m_pSource->GetLevelDesc(0, &desc);
            inputWidth = desc.Width;
            inputHeight = desc.Height;
        }
        float reachU, reachV;
        GetPassReach(unsigned(pass), inputWidth, inputHeight, &reachU, &reachV);
        reachedU += reachU;
        reachedV += reachV;
        // Cells that the pass's reach can cross, the narrowest cells counted.
        m_PassGrowth[2 * size_t(pass)] = int(ceilf(reachU * float(width))) / narrowest + 1;
        m_PassGrowth[2 * size_t(pass) + 1] = int(ceilf(reachV * float(height))) / lowest + 1;
        // Without a black outside only the last pass's mask is built here; the earlier passes get
        // theirs from the loop at the end.
        if (!m_bBlackOutside && pass + 1 < m_nPasses)
            continue;
        m_Mask.assign(size_t(m_nCellsX) * size_t(m_nCellsY), 0);
        for (size_t i = 0; i + 3 < m_SourceBounds.size(); i += 4)
        {
            // Each rectangle is widened by the reach of all passes so far, converted to pixels,
            // and padded by one more pixel on every side.
            const int x0 = int(floorf((m_SourceBounds[i] - reachedU) * float(width))) - 1;
            const int y0 = int(floorf((m_SourceBounds[i + 1] - reachedV) * float(height))) - 1;
            const int x1 = int(ceilf((m_SourceBounds[i + 2] + reachedU) * float(width))) + 1;
            const int y1 = int(ceilf((m_SourceBounds[i + 3] + reachedV) * float(height))) + 1;
            // A rectangle wholly outside the target marks nothing.
            if (x1 < 0 || y1 < 0 || x0 >= width || y0 >= height)
                continue;
            for (int cy = CellOf(y0, height, m_nCellsY); cy <= CellOf(y1, height, m_nCellsY); ++cy)
                MarkCells(m_Mask, m_nCellsX, cy, CellOf(x0, width, m_nCellsX), CellOf(x1, width, m_nCellsX));
        }
        if (m_bBlackOutside)
            MaskToRects(m_PassRects[size_t(pass)]);
    }
    if (m_bBlackOutside)
        return;

    // The first unmarked cell lies beyond every source's reach, so its final colour is the uniform
    // one. Marking it means it is also drawn through all the earlier passes. If every cell is
    // marked, there is no uniform cell and no fill.
    const auto outside = std::find(m_Mask.begin(), m_Mask.end(), 0);
    if (outside != m_Mask.end())
    {
        const int cell = int(outside - m_Mask.begin());
        const int cx = cell % m_nCellsX, cy = cell / m_nCellsX;
        m_UniformCell.assign(1, RECT{CellStart(cx, width, m_nCellsX), CellStart(cy, height, m_nCellsY),
                                     CellStart(cx + 1, width, m_nCellsX), CellStart(cy + 1, height, m_nCellsY)});
        *outside = 1;
    }
    // Works back from the last pass: each pass's rectangles are taken, then the mask is grown by
    // that pass's reach to give the cells the previous pass has to provide.
    for (int pass = m_nPasses - 1; pass >= 0; --pass)
    {
        MaskToRects(m_PassRects[size_t(pass)]);
        if (pass > 0)
            GrowMask(m_PassGrowth[2 * size_t(pass)], m_PassGrowth[2 * size_t(pass) + 1]);
    }
}

// Marks every cell within the given numbers of cells of a marked one.
void CRandomBlur::GrowMask(int cellsX, int cellsY)
{
    // The result is built in m_Grown and then swapped in, so cells marked during the loop do not
    // spread further in the same call. Growth is a box of cellsX by cellsY around each marked
    // cell, clipped to the grid.
    m_Grown.assign(m_Mask.size(), 0);
    for (int cy = 0; cy < m_nCellsY; ++cy)
        for (int cx = 0; cx < m_nCellsX; ++cx)
            if (m_Mask[size_t(cy) * size_t(m_nCellsX) + size_t(cx)])
            {
                const int x0 = std::max(0, cx - cellsX), x1 = std::min(m_nCellsX - 1, cx + cellsX);
                for (int y = std::max(0, cy - cellsY); y <= std::min(m_nCellsY - 1, cy + cellsY); ++y)
                    MarkCells(m_Grown, m_nCellsX, y, x0, x1);
            }
    m_Mask.swap(m_Grown);
}

// Copies the pixel in the middle of the uniform cell over the whole output,
// through a 1 x 1 target: a surface cannot be stretched onto itself.
bool CRandomBlur::FillUniform(IDirect3DTexture9* output)
{
    D3DSURFACE_DESC desc = {};
    output->GetLevelDesc(0, &desc);
    // The 1 × 1 target is created on first use in the output's format and kept until the
    // destructor.
    if (!m_pUniformPixel)
    {
        m_pUniformPixel = new CManagedTexture(1, 1, 1, desc.Format, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
        m_pUniformPixel->AddRef();
    }
    IDirect3DTexture9* pixel = m_pUniformPixel->GetTexture();
    IDirect3DSurface9* target = nullptr;
    IDirect3DSurface9* holder = nullptr;
    bool ok = pixel && SUCCEEDED(output->GetSurfaceLevel(0, &target)) && SUCCEEDED(pixel->GetSurfaceLevel(0, &holder));
    // Requires a non-empty m_UniformCell; RenderPass calls this only when one was planned.
    const RECT& cell = m_UniformCell[0];
    const LONG x = (cell.left + cell.right) / 2, y = (cell.top + cell.bottom) / 2;
    const RECT source = {x, y, x + 1, y + 1};
    // One pixel is copied from the output into the holder, then the holder is stretched back over
    // the whole output. Each copy runs only if the step before it succeeded.
    ok = ok && SUCCEEDED(m_pDevice->StretchRect(target, &source, holder, nullptr, D3DTEXF_POINT)) &&
         SUCCEEDED(m_pDevice->StretchRect(holder, nullptr, target, nullptr, D3DTEXF_POINT));
    if (holder)
        holder->Release();
    if (target)
        target->Release();
    return ok;
}

// The marked cells as rectangles of pixels that do not overlap: runs of a row,
// each joined to the same run ending on the row above.
void CRandomBlur::MaskToRects(std::vector<RECT>& rects) const
{
    // Rows are scanned top to bottom. For example, columns 2–5 marked in rows 3 and 4 give one
    // rectangle covering both rows, because row 4's run finds row 3's rectangle ending at its top.
    const int width = std::max(1, m_Quad[2]), height = std::max(1, m_Quad[3]);
    rects.clear();
    for (int cy = 0; cy < m_nCellsY; ++cy)
    {
        const LONG top = CellStart(cy, height, m_nCellsY), bottom = CellStart(cy + 1, height, m_nCellsY);
        const unsigned char* row = &m_Mask[size_t(cy) * size_t(m_nCellsX)];
        for (int cx = 0; cx < m_nCellsX;)
        {
            if (!row[cx])
            {
                ++cx;
                continue;
            }
            int end = cx;
            while (end < m_nCellsX && row[end])
                ++end;
            const LONG left = CellStart(cx, width, m_nCellsX), right = CellStart(end, width, m_nCellsX);
            auto above = std::find_if(rects.begin(), rects.end(), [&](const RECT& r) {
                return r.left == left && r.right == right && r.bottom == top;
            });
            if (above != rects.end())
                above->bottom = bottom;
            else
                rects.push_back({left, top, right, bottom});
            cx = end;
        }
    }
}

// The mean of a pass's table entries: its taps' offsets average to half a texel.
D3DXVECTOR2 CRandomBlur::GetPassMean(unsigned pass) const
{
    // Pass p uses table entries p × m_nTaps + k, wrapping at OffsetCount. m_nTaps is at least 1
    // whenever this runs, because Render returns before drawing when it is 0.
    D3DXVECTOR2 mean(0.0f, 0.0f);
    for (int k = 0; k < m_nTaps; ++k)
        mean += s_Offsets[(pass * unsigned(m_nTaps) + unsigned(k)) % OffsetCount];
    mean /= float(m_nTaps);
    return mean;
}

void CRandomBlur::GetTapOffset(unsigned pass, unsigned tap, const D3DXVECTOR2& mean, float* du, float* dv) const
{
    // The entry, centred on the pass's mean and scaled, plus half an output texel: 0.5/256, about
    // 0.00195, for a 256-pixel target. The centring keeps the blur from drifting the image as a
    // whole.
    const D3DXVECTOR2& entry = s_Offsets[(tap + pass * unsigned(m_nTaps)) % OffsetCount];
    *du = m_fScale * (entry.x - mean.x) + 0.5f / float(m_Quad[2]);
    *dv = m_fScale * (entry.y - mean.y) + 0.5f / float(m_Quad[3]);
}

HRESULT CRandomBlur::RenderPass(unsigned pass, IDirect3DTexture9* input, CManagedTexture* output, bool bounded)
{
    // Binds the output with no depth surface and the blur viewport, clears it, then adds the taps
    // with ONE/ONE blending. A failure before the draw returns its HRESULT, and a failed viewport
    // also clears m_bOK.
    IDirect3DTexture9* texture = output->GetTexture();
    if (!texture)
    {
        LOG_ERROR_LINE();
        return FAILED(output->GetLastResult()) ? output->GetLastResult() : E_FAIL;
    }
    HRESULT hr = SetTextureTarget(m_pDevice, texture);
    if (FAILED(hr))
    {
        LOG_ERROR_LINE();
        return hr;
    }
    hr = m_pDevice->SetDepthStencilSurface(nullptr);
    if (FAILED(hr))
    {
        LOG_ERROR_LINE();
        return hr;
    }
    hr = m_pDevice->SetViewport(&m_BlurViewport);
    if (FAILED(hr))
    {
        D3DSURFACE_DESC desc = {};
        if (m_pSource)
            m_pSource->GetLevelDesc(0, &desc);
        PrintToLog(&g_Log, "ViewPort.W = %i, ViewPort.H = %i \n", int(m_BlurViewport.Width),
                   int(m_BlurViewport.Height));
        PrintToLog(&g_Log, " Texture.W = %i,  Texture.H = %i \n", int(desc.Width), int(desc.Height));
        LOG_ERROR_LINE();
        m_bOK = false;
        return hr;
    }
    CDeviceManager::GetInstance()->FlushClearStates();
    // Opaque black is the starting value for the additive sum: with each tap weighted 1/m_nTaps,
    // the sum is the average of the samples.
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0);

    CDeviceManager* dm = CDeviceManager::GetInstance();
    dm->PushStates();
    dm->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    dm->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZENABLE, FALSE);
    dm->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
    dm->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ONE);
    if (!bounded)
        DrawTaps(pass, input, nullptr);
    else
    {
        const std::vector<RECT>& rects = m_PassRects[pass];
        // Only the last pass fills the rest of its target with the uniform colour; earlier passes
        // draw their planned cells, including the uniform cell, onto plain black.
        if (!m_UniformCell.empty() && int(pass) == m_nPasses - 1)
        {
            // The uniform cell first; its colour then covers the target, and the
            // cells to draw are cleared again for the taps to add up from black.
            dm->SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
            DrawTaps(pass, input, &m_UniformCell);
            dm->SetRenderState(D3DRS_SCISSORTESTENABLE, FALSE);
            if (!FillUniform(texture))
            {
                LOG_ERROR_LINE();
                dm->PopStates();
                return E_FAIL;
            }
            static_assert(sizeof(RECT) == sizeof(D3DRECT), "a RECT is a D3DRECT");
            CDeviceManager::GetInstance()->FlushClearStates();
            m_pDevice->Clear(DWORD(rects.size()), reinterpret_cast<const D3DRECT*>(rects.data()), D3DCLEAR_TARGET,
                             0xFF000000, 1.0f, 0);
        }
        // Outside the rectangles the clear (black) or the copied colour stands.
        if (!rects.empty())
        {
            dm->SetRenderState(D3DRS_SCISSORTESTENABLE, TRUE);
            DrawTaps(pass, input, &rects);
        }
    }
    dm->PopStates();
    return S_OK;
}

// Weights every tap equally, times m_fWeightFactor when the blur was built with useWeightFactor.
// Taps go in batches of up to m_nMaxTextures, with single draws for any remainder: 5 taps with 4
// stages draw 4 and then 1, and with 2 stages draw 2, 2 and 1.
void CRandomBlur::DrawTaps(unsigned pass, IDirect3DTexture9* input, const std::vector<RECT>* rects)
{
    float weight = 1.0f / float(m_nTaps);
    if (m_bUseWeightFactor)
        weight *= m_fWeightFactor;

    const D3DXVECTOR2 mean = GetPassMean(pass);

    int tap = 0;
    while (tap < m_nTaps)
    {
        const int remaining = m_nTaps - tap;
        if (remaining >= 2 && m_nMaxTextures >= 2)
        {
            const int count = std::min(remaining, m_nMaxTextures);
            DrawTapBatch(unsigned(tap), unsigned(count), pass, mean, input, weight, rects);
            tap += count;
        }
        else
        {
            float du, dv;
            GetTapOffset(pass, unsigned(tap), mean, &du, &dv);
            DrawSingleTap(weight, du, dv, input, rects);
            ++tap;
        }
    }
}

HRESULT CRandomBlur::DrawSingleTap(float weight, float du, float dv, IDirect3DTexture9* input,
                                   const std::vector<RECT>* rects)
{
    CDeviceManager* dm = CDeviceManager::GetInstance();
    dm->PushStates();
    dm->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
    dm->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
    dm->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    dm->SetTexture(0, input);

    // The weight becomes a grey texture factor; it is quantised to a byte, so the weights of many
    // taps can add up to slightly more or less than 1.
    const BYTE q = ChannelByte(weight);
    dm->SetRenderState(D3DRS_TEXTUREFACTOR, D3DCOLOR_ARGB(255, q, q, q));
    dm->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    dm->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_TFACTOR);
    // A weight of about 1 passes the texture through unmodified; any other weight multiplies it by
    // the grey factor.
    dm->SetTextureStageState(0, D3DTSS_COLOROP,
                             fabsf(1.0f - weight) < 0.00001f ? D3DTOP_SELECTARG1 : D3DTOP_MODULATE);
    dm->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    dm->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    dm->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    dm->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    dm->SetRenderState(D3DRS_FOGENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZENABLE, FALSE);
    dm->SetRenderState(D3DRS_DEPTHBIAS, 0);

    // Two triangles covering m_Quad, in the same vertex order as BaseU and BaseV.
    const float x[6] = {float(m_Quad[0]), float(m_Quad[2]), float(m_Quad[2]),
                        float(m_Quad[0]), float(m_Quad[2]), float(m_Quad[0])};
    const float y[6] = {float(m_Quad[1]), float(m_Quad[1]), float(m_Quad[3]),
                        float(m_Quad[1]), float(m_Quad[3]), float(m_Quad[3])};
    TTapVertex vertices[6];
    for (int i = 0; i < 6; ++i)
        vertices[i] = {x[i], y[i], 0.0f, 1.0f, BaseU[i] + du, BaseV[i] + dv};

    dm->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    dm->SetVertexShader(nullptr);
    dm->SetPixelShader(nullptr);
    const HRESULT hr = DrawQuad(vertices, sizeof(TTapVertex), rects);
    dm->SetTexture(0, nullptr);
    dm->PopStates();
    return hr;
}

// The quad of one draw, once or once per scissor rectangle.
HRESULT CRandomBlur::DrawQuad(const void* vertices, UINT stride, const std::vector<RECT>* rects)
{
    CDeviceManager* dm = CDeviceManager::GetInstance();
    if (!rects)
        return dm->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices, stride);
    HRESULT hr = S_OK;
    for (const RECT& rect : *rects)
    {
        m_pDevice->SetScissorRect(&rect);
        const HRESULT drawn = dm->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices, stride);
        if (FAILED(drawn))
            hr = drawn;
    }
    return hr;
}

HRESULT CRandomBlur::DrawTapBatch(unsigned firstTap, unsigned count, unsigned pass, const D3DXVECTOR2& mean,
                                  IDirect3DTexture9* input, float weight, const std::vector<RECT>* rects)
{
    // A batch needs at least two taps and no more taps than the stages the device offers.
    if (count < 2 || int(count) > m_nMaxTextures)
        return E_FAIL;

    const float x[6] = {float(m_Quad[0]), float(m_Quad[2]), float(m_Quad[2]),
                        float(m_Quad[0]), float(m_Quad[2]), float(m_Quad[0])};
    const float y[6] = {float(m_Quad[1]), float(m_Quad[1]), float(m_Quad[3]),
                        float(m_Quad[1]), float(m_Quad[3]), float(m_Quad[3])};
    for (int i = 0; i < 6; ++i)
    {
        float* vertex = &m_Vertices[size_t(i * m_nFloatsPerVertex)];
        vertex[0] = x[i];
        vertex[1] = y[i];
        vertex[2] = 0.0f;
        vertex[3] = 1.0f;
        for (unsigned j = 0; j < count; ++j)
        {
            float du, dv;
            GetTapOffset(pass, firstTap + j, mean, &du, &dv);
            vertex[4 + 2 * j] = BaseU[i] + du;
            vertex[5 + 2 * j] = BaseV[i] + dv;
        }
    }

    CDeviceManager* dm = CDeviceManager::GetInstance();
    dm->PushStates();
    dm->SetRenderState(D3DRS_FOGENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZENABLE, FALSE);
    dm->SetRenderState(D3DRS_DEPTHBIAS, 0);
    const BYTE q = ChannelByte(weight);
    // The factor's alpha is also the weight: later stages multiply each texture by the current
    // alpha, which each stage sets to the factor's alpha.
    dm->SetRenderState(D3DRS_TEXTUREFACTOR, D3DCOLOR_ARGB(q, q, q, q));

    dm->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    dm->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_TFACTOR);
    dm->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    dm->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
    dm->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    dm->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
    dm->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
    dm->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    dm->SetTexture(0, input);
    for (unsigned stage = 1; stage < count; ++stage)
    {
        dm->SetTextureStageState(stage, D3DTSS_COLORARG1, D3DTA_CURRENT);
        dm->SetTextureStageState(stage, D3DTSS_COLORARG2, D3DTA_TEXTURE);
        // Each stage computes current + current alpha × texture, which adds the weighted sample to
        // the sum of the earlier stages. For example, 4 taps of weight 0.25 add up to their
        // average.
        dm->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_MODULATEALPHA_ADDCOLOR);
        dm->SetTextureStageState(stage, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
        dm->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
        dm->SetSamplerState(stage, D3DSAMP_ADDRESSU, D3DTADDRESS_MIRROR);
        dm->SetSamplerState(stage, D3DSAMP_ADDRESSV, D3DTADDRESS_MIRROR);
        dm->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, stage);
        dm->SetTexture(stage, input);
    }
    // The stage after the last tap is disabled so the cascade ends there; with 8 taps there is no
    // ninth stage to disable.
    if (count < 8)
    {
        dm->SetTextureStageState(count, D3DTSS_COLOROP, D3DTOP_DISABLE);
        dm->SetTextureStageState(count, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }

    // The FVF declares all m_nMaxTextures coordinate sets to match m_nVertexStride, even when a
    // batch fills fewer of them.
    dm->SetFVF(D3DFVF_XYZRHW | GetTextureFVF(m_nMaxTextures));
    dm->SetVertexShader(nullptr);
    dm->SetPixelShader(nullptr);
    const HRESULT hr = DrawQuad(m_Vertices.data(), UINT(m_nVertexStride), rects);
    dm->PopStates();
    return hr;
}

// ---------------------------------------------------------------------------
// Bright-pass selector

namespace
{
// Shared by all selectors: support is checked once, on the device the manager has at the time, and
// the answer is then reused.
bool s_bSelectorChecked = false;
bool s_bSelectorSupported = false;
} // namespace

CBrillianceSelector::CBrillianceSelector(IDirect3DDevice9* device, IDirect3DTexture9* source,
                                         IDirect3DTexture9* destination)
    : m_bOK(true), m_pDevice(device), m_pSource(source), m_pDestination(destination),
      m_pSavedDepthSurface(nullptr), m_pSavedRenderTarget(nullptr), m_ColourOffset{0.0f, 0.0f, 0.0f, 0.0f},
      m_pThresholdTexture(nullptr)
{
    // Without a device nothing is read or created, and m_bOK stays false.
    if (!device)
    {
        m_bOK = false;
        return;
    }
    D3DFORMAT format = D3DFMT_X8R8G8B8;
    IDirect3DSurface9* backBuffer = nullptr;
    // The back buffer's format becomes the threshold texture's format, with X8R8G8B8 if it cannot
    // be read. A device with no back buffer leaves the selector not OK.
    if (SUCCEEDED(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)))
    {
        D3DSURFACE_DESC desc = {};
        if (SUCCEEDED(backBuffer->GetDesc(&desc)))
            format = desc.Format;
        m_pSavedRenderTarget = backBuffer;
        backBuffer->Release();
    }
    else
        m_bOK = false;
    IDirect3DSurface9* depth = nullptr;
    const HRESULT hr = device->GetDepthStencilSurface(&depth);
    if (SUCCEEDED(hr))
    {
        m_pSavedDepthSurface = depth;
        depth->Release();
    }
    else if (hr != D3DERR_NOTFOUND)
        m_bOK = false;
    // A 1 × 1 managed texture that holds the threshold colour subtracted in stage 1.
    m_pThresholdTexture = new CManagedTexture(1, 1, 1, format, 0, D3DPOOL_MANAGED);
    m_pThresholdTexture->AddRef();
}

CBrillianceSelector::~CBrillianceSelector()
{
    if (m_pThresholdTexture)
        m_pThresholdTexture->Release();
}

// Stores the colour offset for the vertex colour and writes threshold minus 0.5, floored at 0,
// into the threshold texel; for example, 0.8 gives 0.3 and 0.5 or less gives 0.
void CBrillianceSelector::Setup(const float offset[4], const float threshold[3])
{
    for (int i = 0; i < 4; ++i)
        m_ColourOffset[i] = offset[i];
    IDirect3DTexture9* texture = m_pThresholdTexture ? m_pThresholdTexture->GetTexture() : nullptr;
    if (!texture)
        return;
    const TextureColourGrid texel(1, std::vector<D3DXVECTOR3>(1, D3DXVECTOR3(std::max(threshold[0] - 0.5f, 0.0f),
                                                                           std::max(threshold[1] - 0.5f, 0.0f),
                                                                           std::max(threshold[2] - 0.5f, 0.0f))));
    FillTextureFromColours(texture, texel);
}

// Stage 0 adds the source to the vertex colour, which is CURRENT at stage 0. Stage 1 subtracts the
// threshold texel, clamping at 0. Stage 2 takes a dot product with white that puts one brightness
// into every channel. Stages 3–6 each multiply by 4 with saturation, a gain of up to 256. Stage 7
// multiplies the source by that brightness.
void CBrillianceSelector::SetupStages()
{
    CDeviceManager* dm = CDeviceManager::GetInstance();
    for (DWORD stage = 0; stage < 8; ++stage)
    {
        dm->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
        dm->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }
    for (DWORD sampler = 0; sampler < 2; ++sampler)
    {
        dm->SetSamplerState(sampler, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
        dm->SetSamplerState(sampler, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    }
    // Stages 0, 1 and 7 sample textures, all with coordinate set 0; stage 2 has no texture bound
    // by Draw.
    const DWORD coordinateStages[] = {0, 1, 2, 7};
    for (DWORD stage : coordinateStages)
        dm->SetTextureStageState(stage, D3DTSS_TEXCOORDINDEX, 0);
    // White factor: the dot product weights the channels equally, and stages 3–6 multiply by 1
    // before their 4× gain.
    dm->SetRenderState(D3DRS_TEXTUREFACTOR, 0xFFFFFFFF);

    struct TStage
    {
        DWORD m_Op, m_Arg1, m_Arg2, m_AlphaArg;
    };
    const TStage stages[8] = {
        {D3DTOP_ADD, D3DTA_CURRENT, D3DTA_TEXTURE, D3DTA_TEXTURE},
        {D3DTOP_SUBTRACT, D3DTA_CURRENT, D3DTA_TEXTURE, D3DTA_TFACTOR},
        {D3DTOP_DOTPRODUCT3, D3DTA_CURRENT, D3DTA_TFACTOR, D3DTA_TFACTOR},
        {D3DTOP_MODULATE4X, D3DTA_CURRENT, D3DTA_TFACTOR, D3DTA_TFACTOR},
        {D3DTOP_MODULATE4X, D3DTA_CURRENT, D3DTA_TFACTOR, D3DTA_TFACTOR},
        {D3DTOP_MODULATE4X, D3DTA_CURRENT, D3DTA_TFACTOR, D3DTA_TFACTOR},
        {D3DTOP_MODULATE4X, D3DTA_CURRENT, D3DTA_TFACTOR, D3DTA_TFACTOR},
        {D3DTOP_MODULATE, D3DTA_TEXTURE, D3DTA_CURRENT, D3DTA_TFACTOR},
    };
    for (DWORD stage = 0; stage < 8; ++stage)
    {
        dm->SetTextureStageState(stage, D3DTSS_COLORARG1, stages[stage].m_Arg1);
        dm->SetTextureStageState(stage, D3DTSS_COLORARG2, stages[stage].m_Arg2);
        dm->SetTextureStageState(stage, D3DTSS_COLOROP, stages[stage].m_Op);
        dm->SetTextureStageState(stage, D3DTSS_ALPHAARG1, stages[stage].m_AlphaArg);
        dm->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    }
    dm->SetRenderState(D3DRS_FOGENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    dm->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
}

// Validates the stage chain on the manager's device between PushStates and PopStates, so the
// caller's states are left as they were. Without a device it returns false without caching, so a
// later call checks again.
bool CBrillianceSelector::IsSupported()
{
    if (s_bSelectorChecked)
        return s_bSelectorSupported;
    CDeviceManager* dm = CDeviceManager::GetInstance();
    IDirect3DDevice9* device = dm->GetDevice();
    if (!device)
        return false;
    dm->PushStates();
    SetupStages();
    DWORD passes = 0;
    dm->FlushStates();
    const HRESULT hr = device->ValidateDevice(&passes);
    dm->PopStates();
    s_bSelectorChecked = true;
    // Any success code from ValidateDevice counts as supported.
    s_bSelectorSupported = hr >= 0;
    return s_bSelectorSupported;
}

// Logs the error, marks the selector failed and binds the saved target and depth surface again,
// ignoring errors from these binds.
HRESULT CBrillianceSelector::Fail(HRESULT hr)
{
    PrintToLog(&g_Log, "Failed to set render target in %s: %s\n", "CBrillianceSelector::Render",
               DXGetErrorString(hr));
    m_bOK = false;
    m_pDevice->SetRenderTarget(0, m_pSavedRenderTarget);
    m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
    return hr;
}

// Draws the bright-pass of the source into the destination, then binds the caller's target and
// depth surface again. The viewport is not restored, and binding the destination resets it to the
// destination's size.
HRESULT CBrillianceSelector::Render()
{
    if (!m_bOK)
        return E_FAIL;
    // The caller's current targets are read on every call, so the restore returns to them and not
    // to the back buffer saved in the constructor.
    HRESULT hr = ReadTargets(m_pDevice, &m_pSavedRenderTarget, &m_pSavedDepthSurface);
    if (FAILED(hr))
    {
        m_bOK = false;
        return hr;
    }

    hr = SetTextureTarget(m_pDevice, m_pDestination);
    if (FAILED(hr))
        return Fail(hr);
    hr = m_pDevice->SetDepthStencilSurface(nullptr);
    if (FAILED(hr))
        return Fail(hr);
    CDeviceManager::GetInstance()->FlushClearStates();
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0);

    D3DSURFACE_DESC desc = {};
    m_pDestination->GetLevelDesc(0, &desc);
    const RECT rect = {0, 0, LONG(desc.Width), LONG(desc.Height)};
    Draw(rect);

    hr = m_pDevice->SetRenderTarget(0, m_pSavedRenderTarget);
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
    if (FAILED(hr))
        return Fail(hr);
    return S_OK;
}

// The colour offset becomes the vertex colour, channels 0–2 as red, green and blue and 3 as alpha;
// for example, {0, 0, 0, 1} gives opaque black, which adds nothing in stage 0.
void CBrillianceSelector::Draw(const RECT& rect)
{
    const D3DCOLOR colour = D3DCOLOR_ARGB(ChannelByte(m_ColourOffset[3]), ChannelByte(m_ColourOffset[0]),
                                          ChannelByte(m_ColourOffset[1]), ChannelByte(m_ColourOffset[2]));
    const float l = float(rect.left), t = float(rect.top), r = float(rect.right), b = float(rect.bottom);
    const TColourVertex vertices[6] = {
        {l, t, 0.0f, 1.0f, colour, 0.0f, 0.0f}, {r, t, 0.0f, 1.0f, colour, 1.0f, 0.0f},
        {r, b, 0.0f, 1.0f, colour, 1.0f, 1.0f}, {l, t, 0.0f, 1.0f, colour, 0.0f, 0.0f},
        {r, b, 0.0f, 1.0f, colour, 1.0f, 1.0f}, {l, b, 0.0f, 1.0f, colour, 0.0f, 1.0f},
    };

    CDeviceManager* dm = CDeviceManager::GetInstance();
    dm->PushStates();
    SetupStages();
    // Stages 0 and 7 both sample the source: stage 0 for the brightness test, stage 7 for the
    // colour that is kept.
    dm->SetTexture(0, m_pSource);
    dm->SetTexture(7, m_pSource);
    dm->SetTexture(1, m_pThresholdTexture ? m_pThresholdTexture->GetTexture() : nullptr);
    dm->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1);
    dm->SetVertexShader(nullptr);
    dm->SetPixelShader(nullptr);
    CDeviceManager::GetInstance()->FlushClearStates();
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0);
    dm->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices, sizeof(TColourVertex));
    dm->SetTexture(0, nullptr);
    dm->SetTexture(1, nullptr);
    dm->SetTexture(7, nullptr);
    dm->PopStates();
}

// ---------------------------------------------------------------------------
// Screen blur

CScreenBlur::CScreenBlur(IDirect3DDevice9* device, bool additive, bool useSelector, int size)
    : m_bAdditive(additive), m_bUseSelector(useSelector), m_FrameDesc(), m_pSceneCopy(nullptr), m_pReduced(nullptr),
      m_pSelected(nullptr), m_pSelector(nullptr), m_pHorizontal(nullptr), m_pResult(nullptr),
      m_pSavedRenderTarget(nullptr), m_pSavedDepthSurface(nullptr), m_pDevice(device), m_SavedViewport(),
      m_WorkViewport(), m_nFirstAlpha(5), m_nLastAlpha(50), m_nSteps(5), m_nCompositeAlpha(100), m_nPixelStep(2),
      m_bOK(true), m_BlurFormat(D3DFMT_UNKNOWN)
{
    // Needs a device, its viewport, render target 0 and that target's description; any failure
    // leaves the blur not OK, with no textures.
    if (!device || FAILED(device->GetViewport(&m_SavedViewport)) ||
        FAILED(ReadTargets(device, &m_pSavedRenderTarget, &m_pSavedDepthSurface)) ||
        FAILED(m_pSavedRenderTarget->GetDesc(&m_FrameDesc)))
    {
        m_bOK = false;
        return;
    }

    // ChooseRenderTargetFormat gives the format of the two blur targets; if it gives
    // D3DFMT_UNKNOWN the frame's format is used.
    m_BlurFormat = ChooseRenderTargetFormat(device);
    if (m_BlurFormat == D3DFMT_UNKNOWN)
        m_BlurFormat = m_FrameDesc.Format;

    auto makeTarget = [](UINT width, UINT height, D3DFORMAT format) {
        CManagedTexture* texture =
            new CManagedTexture(width, height, 1, format, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
        texture->AddRef();
        return texture;
    };
    // The scene copy is size × size when size is non-zero, and otherwise the frame's size. The
    // four work targets are WorkSize square.
    m_pSceneCopy = size ? makeTarget(UINT(size), UINT(size), m_FrameDesc.Format)
                        : makeTarget(m_FrameDesc.Width, m_FrameDesc.Height, m_FrameDesc.Format);
    m_pResult = makeTarget(WorkSize, WorkSize, m_BlurFormat);
    m_pHorizontal = makeTarget(WorkSize, WorkSize, m_BlurFormat);
    m_pReduced = makeTarget(WorkSize, WorkSize, m_FrameDesc.Format);
    m_pSelected = makeTarget(WorkSize, WorkSize, m_FrameDesc.Format);

    m_WorkViewport.X = 0;
    m_WorkViewport.Y = 0;
    m_WorkViewport.Width = WorkSize;
    m_WorkViewport.Height = WorkSize;
    m_WorkViewport.MinZ = 0.0f;
    m_WorkViewport.MaxZ = 1.0f;

    // Defaults of an opaque black offset and a threshold of 0.5, so the threshold texel starts at
    // 0.
    if (useSelector)
    {
        m_pSelector = new CBrillianceSelector(device, m_pReduced->GetTexture(), m_pSelected->GetTexture());
        const float offset[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        const float threshold[3] = {0.5f, 0.5f, 0.5f};
        m_pSelector->Setup(offset, threshold);
    }
}

CScreenBlur::~CScreenBlur()
{
    delete m_pSelector;
    CManagedTexture* textures[] = {m_pSceneCopy, m_pReduced, m_pSelected, m_pHorizontal, m_pResult};
    for (CManagedTexture* texture : textures)
        if (texture)
            texture->Release();
}

// Ignored once the blur has failed. Steps are kept at 1 or more because DrawShiftedCopies divides
// by them.
void CScreenBlur::SetParameters(int firstAlpha, int lastAlpha, int steps, int pixelStep, int compositeAlpha)
{
    if (!m_bOK)
        return;
    m_nFirstAlpha = firstAlpha;
    m_nLastAlpha = lastAlpha;
    m_nSteps = steps < 1 ? 1 : steps;
    m_nPixelStep = pixelStep;
    m_nCompositeAlpha = compositeAlpha;
}

void CScreenBlur::SetupSelector(const float offset[4], const float threshold[3])
{
    if (m_bOK && m_pSelector)
        m_pSelector->Setup(offset, threshold);
}

IDirect3DTexture9* CScreenBlur::GetSceneTexture()
{
    return m_pSceneCopy ? m_pSceneCopy->GetTexture() : nullptr;
}

IDirect3DTexture9* CScreenBlur::GetResultTexture()
{
    return m_pResult ? m_pResult->GetTexture() : nullptr;
}

// Binds the saved target, depth surface and viewport in that order, because binding the target
// resets the viewport.
void CScreenBlur::RestoreFrame()
{
    m_pDevice->SetRenderTarget(0, m_pSavedRenderTarget);
    m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
    m_pDevice->SetViewport(&m_SavedViewport);
}

// Logs the caller's line, marks the blur failed and binds the frame's targets again.
HRESULT CScreenBlur::Fail(HRESULT hr, int line)
{
    LogErrorLine(line);
    m_bOK = false;
    RestoreFrame();
    return hr;
}

// Call before drawing the scene, then call Render. Saves the current target, depth surface and
// viewport, then sends drawing into the scene copy while keeping the frame's depth surface.
HRESULT CScreenBlur::BeginCapture()
{
    if (!m_bOK)
        return E_FAIL;
    if (FAILED(m_pDevice->GetViewport(&m_SavedViewport)) ||
        FAILED(ReadTargets(m_pDevice, &m_pSavedRenderTarget, &m_pSavedDepthSurface)) ||
        FAILED(m_pSavedRenderTarget->GetDesc(&m_FrameDesc)))
    {
        m_bOK = false;
        return E_FAIL;
    }
    HRESULT hr = SetTextureTarget(m_pDevice, m_pSceneCopy->GetTexture());
    if (FAILED(hr))
        return Fail(hr, __LINE__);
    hr = m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
    if (FAILED(hr))
        return Fail(hr, __LINE__);
    return S_OK;
}

// Binds a work target with no depth surface and the WorkSize viewport, and clears it to
// transparent black so the additive copies start from zero.
HRESULT CScreenBlur::SetWorkTarget(CManagedTexture* texture, int line)
{
    HRESULT hr = SetTextureTarget(m_pDevice, texture->GetTexture());
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetDepthStencilSurface(nullptr);
    if (FAILED(hr))
        return Fail(hr, line);
    m_pDevice->SetViewport(&m_WorkViewport);
    CDeviceManager::GetInstance()->FlushClearStates();
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0);
    return S_OK;
}

// Adds m_nSteps pairs of copies shifted each way along one axis, fading with distance, then one
// unshifted copy at m_nLastAlpha. The defaults 5, 50, 5 steps and a pixel step of 2 give q = 9, so
// shifts 10, 8, 6, 4 and 2 get alphas 5, 14, 23, 32 and 41, with 50 at the centre.
void CScreenBlur::DrawShiftedCopies(IDirect3DTexture9* texture, bool horizontal, D3DCOLOR colour)
{
    const int last = WorkSize - 1;
    const float q = float(m_nLastAlpha - m_nFirstAlpha) / float(m_nSteps);
    for (int n = m_nSteps; n >= 1; --n)
    {
        const BYTE alpha = BYTE(int(float(m_nSteps - n) * q) + m_nFirstAlpha);
        const int shift = n * m_nPixelStep;
        const int dx = horizontal ? shift : 0;
        const int dy = horizontal ? 0 : shift;
        DXUtil::DrawTexture(m_pDevice, dx, dy, last + dx, last + dy, texture, alpha, D3DBLEND_SRCALPHA,
                            D3DBLEND_ONE, true, colour);
        DXUtil::DrawTexture(m_pDevice, -dx, -dy, last - dx, last - dy, texture, alpha, D3DBLEND_SRCALPHA,
                            D3DBLEND_ONE, true, colour);
    }
    DXUtil::DrawTexture(m_pDevice, 0, 0, last, last, texture, BYTE(m_nLastAlpha), D3DBLEND_SRCALPHA, D3DBLEND_ONE,
                        true, colour);
}

// Shrinks the captured scene to WorkSize, optionally bright-passes it, blurs it horizontally then
// vertically, and draws the scene and the tinted blur back into the frame. The tint comes from the
// four channels, each clamped to 0..1.
HRESULT CScreenBlur::Render(float red, float green, float blue, float alpha)
{
    if (!m_bOK)
        return E_FAIL;
    const D3DCOLOR colour = D3DCOLOR_ARGB(ChannelByte(alpha), ChannelByte(red), ChannelByte(green), ChannelByte(blue));
    const int last = WorkSize - 1;

    HRESULT hr = SetWorkTarget(m_pReduced, __LINE__);
    if (FAILED(hr))
        return hr;
    // Opaque copy of the whole scene into the reduced square, scaling it to WorkSize.
    DXUtil::DrawTexture(m_pDevice, 0, 0, last, last, m_pSceneCopy->GetTexture(), 255, D3DBLEND_SRCALPHA,
                        D3DBLEND_INVSRCALPHA, false, 0xFFFFFFFF);

    // The selector reads the reduced image and writes m_pSelected, which the horizontal pass then
    // reads instead of the reduced image.
    if (m_bUseSelector && m_pSelector)
    {
        m_pSelector->SetTextures(m_pReduced->GetTexture(), m_pSelected->GetTexture());
        m_pSelector->Render();
    }

    hr = SetWorkTarget(m_pHorizontal, __LINE__);
    if (FAILED(hr))
        return hr;
    DrawShiftedCopies(m_bUseSelector ? m_pSelected->GetTexture() : m_pReduced->GetTexture(), true, colour);

    hr = SetWorkTarget(m_pResult, __LINE__);
    if (FAILED(hr))
        return hr;
    // The vertical pass reads the horizontal result, so the two one-axis blurs together give a
    // two-axis blur.
    DrawShiftedCopies(m_pHorizontal->GetTexture(), false, colour);

    hr = m_pDevice->SetRenderTarget(0, m_pSavedRenderTarget);
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
    if (FAILED(hr))
        return Fail(hr, __LINE__);
    // The viewport is set after the target, since binding the target reset it.
    m_pDevice->SetViewport(&m_SavedViewport);

    const int width = int(m_FrameDesc.Width), height = int(m_FrameDesc.Height);
    const BYTE composite = BYTE(m_nCompositeAlpha);
    // Additive mode adds the blur to the scene at m_nCompositeAlpha. Otherwise the blur is blended
    // over the scene at that alpha.
    if (m_bAdditive)
    {
        DXUtil::DrawTexture(m_pDevice, 0, 0, width, height, m_pSceneCopy->GetTexture(), 255, D3DBLEND_SRCALPHA,
                            D3DBLEND_ONE, true, 0xFFFFFFFF);
        DXUtil::DrawTexture(m_pDevice, 0, 0, width, height, m_pResult->GetTexture(), composite, D3DBLEND_SRCALPHA,
                            D3DBLEND_ONE, true, 0xFFFFFFFF);
    }
    else
    {
        DXUtil::DrawTexture(m_pDevice, 0, 0, width, height, m_pSceneCopy->GetTexture(), 255, D3DBLEND_SRCALPHA,
                            D3DBLEND_INVSRCALPHA, false, 0xFFFFFFFF);
        DXUtil::DrawTexture(m_pDevice, 0, 0, width, height, m_pResult->GetTexture(), composite, D3DBLEND_SRCALPHA,
                            D3DBLEND_INVSRCALPHA, true, 0xFFFFFFFF);
    }
    return S_OK;
}
