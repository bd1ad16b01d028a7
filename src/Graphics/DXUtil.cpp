/*
 * Direct3D 9 helpers whose shared state lives in file statics rather than in objects. Timer is an
 * application clock that can be paused and resumed; it reads the high-resolution performance
 * counter when one exists and millisecond system time otherwise. DrawTexture and DrwaRect draw
 * screen-space quads. The first brackets its state changes with PushStates and PopStates; the
 * second refills a lazily created pooled vertex buffer and leaves its states set. SetGammaRamp
 * rescales a ramp captured on its first call, and the rest load textures from main storage and
 * project world points to viewport pixels.
 */
#include <Engine/DXUtil.h>

#include <Engine/BufferManager.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>
#include <Engine/TexMap.h>

#include <mmsystem.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace
{
// Application clock.
bool s_bTimerInitialized = false;
// Chosen once on the first Timer call: counter ticks when the counter reports a non-zero
// frequency, otherwise seconds from timeGetTime. Only the matching pair of base and stop values is
// ever touched.
bool s_bUsingQPF = false;
bool s_bTimerStarted = false;
LONGLONG s_llFrequency = 0;
// Base is subtracted from the current reading to give app time. A stop value of zero means the
// clock is running; any other value freezes it at that reading.
LONGLONG s_llBaseTime = 0;
LONGLONG s_llStopTime = 0;
double s_fBaseTime = 0.0;
double s_fStopTime = 0.0;

// Pre-transformed vertex for DrawTexture. The static_assert pins the 28 bytes that the FVF below
// and the DrawPrimitiveUP stride both assume.
struct ScreenVertex
{
    float x, y, z, rhw;
    D3DCOLOR color;
    float u, v;
};
static_assert(sizeof(ScreenVertex) == 28, "screen vertex layout");

// Pre-transformed vertex without colour for DrwaRect; four of them refill the dynamic buffer on
// each call.
struct QuadVertex
{
    float x, y, z, rhw;
    float u, v;
};
static_assert(sizeof(QuadVertex) == 24, "quad vertex layout");

const DWORD ScreenVertexFVF = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
const DWORD QuadVertexFVF = D3DFVF_XYZRHW | D3DFVF_TEX1;

// Shared by every DrwaRect call: the vertex buffer is rewritten on each call, the index buffer
// only when it is created.
std::shared_ptr<CManagedVertexBuffer> s_pQuadVertices;
std::shared_ptr<CManagedIndexBuffer> s_pQuadIndices;

// Device ramp captured by the first SetGammaRamp call. Later calls always derive from it, so
// repeated adjustments do not compound.
D3DGAMMARAMP s_SavedRamp;
bool s_bRampNotSaved = true;

} // namespace

namespace DXUtil
{
// Accepts TIMER_START, TIMER_STOP and TIMER_GETAPPTIME; any other command returns -1 after the
// one-time counter check. Example in ticks: a first start at 100 sets base to 100, a stop comes at
// 150, and a start at 170 adds 20 to base (120). A query at 180 then gives 60 ticks, leaving out
// the paused 20. Before any start base is 0, so a query returns the raw reading in seconds.
float Timer(int command)
{
    if (!s_bTimerInitialized)
    {
        s_bTimerInitialized = true;
        LARGE_INTEGER frequency;
        if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart)
        {
            s_bUsingQPF = true;
            s_llFrequency = frequency.QuadPart;
        }
    }
    if (command != TIMER_START && command != TIMER_STOP && command != TIMER_GETAPPTIME)
        return -1.0f;

    // A start while the clock runs would shift the base; only the first start does.
    if (command == TIMER_START && s_bTimerStarted && (s_bUsingQPF ? s_llStopTime == 0 : s_fStopTime == 0.0))
        return 0.0f;

    if (s_bUsingQPF)
    {
        LONGLONG current;
        // While stopped, every command except START reads the frozen stop value, so a second STOP
        // keeps the first stop time and queries return a constant.
        if (s_llStopTime != 0 && command != TIMER_START)
            current = s_llStopTime;
        else
        {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            current = now.QuadPart;
        }
        switch (command)
        {
        case TIMER_START:
            // On the first start the stop value is 0, so base becomes the current reading; after a
            // stop, base moves forward by the paused span.
            s_llBaseTime += current - s_llStopTime;
            s_llStopTime = 0;
            s_bTimerStarted = true;
            return 0.0f;
        case TIMER_STOP:
            s_llStopTime = current;
            return 0.0f;
        default:
            // The frequency is non-zero whenever this branch runs, because the counter is only
            // chosen for a non-zero frequency.
            return static_cast<float>(static_cast<double>(current - s_llBaseTime) / static_cast<double>(s_llFrequency));
        }
    }

    // Same logic as the counter branch, with timeGetTime milliseconds turned into seconds as a
    // double.
    const double current =
        (s_fStopTime != 0.0 && command != TIMER_START) ? s_fStopTime : timeGetTime() * 0.001;
    switch (command)
    {
    case TIMER_START:
        s_fBaseTime += current - s_fStopTime;
        s_fStopTime = 0.0;
        s_bTimerStarted = true;
        return 0.0f;
    case TIMER_STOP:
        s_fStopTime = current;
        return 0.0f;
    default:
        return static_cast<float>(current - s_fBaseTime);
    }
}

// Draws one textured quad over left..right and top..bottom in screen pixels, with an up-pointer
// draw so no buffer is needed. alpha scales the texture's alpha through the texture factor. color
// only reaches the output in the 2x-modulation case, since the other path takes its colour from
// the texture alone. A null device does nothing.
void DrawTexture(IDirect3DDevice9* device, int left, int top, int right, int bottom, IDirect3DBaseTexture9* texture,
                 BYTE alpha, D3DBLEND srcBlend, D3DBLEND destBlend, bool alphaBlend, D3DCOLOR color)
{
    if (!device)
        return;
    // The half-pixel shift lines texel centres up with pixel centres under Direct3D 9
    // rasterisation, so a texture the size of the rectangle maps one texel to each pixel.
    const float l = left - 0.5f, t = top - 0.5f, r = right - 0.5f, b = bottom - 0.5f;
    // Two triangles, (l,t)-(r,t)-(r,b) and (l,t)-(r,b)-(l,b), with UVs spanning 0..1.
    const ScreenVertex vertices[6] = {
        {l, t, 0.0f, 1.0f, color, 0.0f, 0.0f}, {r, t, 0.0f, 1.0f, color, 1.0f, 0.0f},
        {r, b, 0.0f, 1.0f, color, 1.0f, 1.0f}, {l, t, 0.0f, 1.0f, color, 0.0f, 0.0f},
        {r, b, 0.0f, 1.0f, color, 1.0f, 1.0f}, {l, b, 0.0f, 1.0f, color, 0.0f, 1.0f},
    };

    CDeviceManager* dm = CDeviceManager::GetInstance();
    dm->PushStates();
    dm->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
    dm->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    dm->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZENABLE, FALSE);
    dm->SetRenderState(D3DRS_DEPTHBIAS, 0);
    dm->SetRenderState(D3DRS_FOGENABLE, FALSE);
    dm->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    dm->SetRenderState(D3DRS_ALPHABLENDENABLE, alphaBlend ? TRUE : FALSE);
    dm->SetRenderState(D3DRS_SRCBLEND, srcBlend);
    dm->SetRenderState(D3DRS_DESTBLEND, destBlend);
    dm->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);

    if (srcBlend == D3DBLEND_DESTCOLOR && destBlend == D3DBLEND_SRCCOLOR)
    {
        // 2x modulation: texels of alpha 0 turn into the neutral grey.
        dm->SetRenderState(D3DRS_TEXTUREFACTOR, static_cast<DWORD>(alpha) << 24 | 0x7F7F7F);
        dm->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
        dm->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        dm->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
        dm->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        dm->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        dm->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_TFACTOR);
        dm->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
        // Stage 1 blends the stage-0 result toward the factor colour by the stage-0 alpha: current
        // times a plus factor times (1 - a).
        dm->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_BLENDCURRENTALPHA);
        dm->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_CURRENT);
        dm->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_TFACTOR);
        dm->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_DISABLE);
        dm->SetTextureStageState(2, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }
    else
    {
        // Only the alpha byte is set. With alpha 128, a texel of alpha 255 ends near 128, while
        // the colour comes straight from the texture.
        dm->SetRenderState(D3DRS_TEXTUREFACTOR, static_cast<DWORD>(alpha) << 24);
        dm->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        dm->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        dm->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
        dm->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
        dm->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_TFACTOR);
        dm->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
        dm->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
        dm->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }

    dm->SetTexture(0, texture);
    dm->SetFVF(ScreenVertexFVF);
    dm->SetVertexShader(nullptr);
    dm->SetPixelShader(nullptr);
    dm->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 2, vertices, sizeof(ScreenVertex));
    dm->PopStates();
}

// Source-alpha blending, or additive (destination ONE) when additive is set; otherwise the same as
// DrawTexture.
void DrawTextureBlended(IDirect3DDevice9* device, int left, int top, int right, int bottom,
                        IDirect3DBaseTexture9* texture, BYTE alpha, bool additive, bool alphaBlend, D3DCOLOR color)
{
    DrawTexture(device, left, top, right, bottom, texture, alpha, D3DBLEND_SRCALPHA,
                additive ? D3DBLEND_ONE : D3DBLEND_INVSRCALPHA, alphaBlend, color);
}

// Draws texture over the pixel rectangle from (0,0) to (width,height) with source-alpha blending,
// as an indexed quad from the shared pooled buffers. States, textures and the stream are set
// without PushStates or PopStates, so they stay set for the caller.
void DrwaRect(IDirect3DDevice9* device, UINT width, UINT height, IDirect3DBaseTexture9* texture)
{
    if (!device)
        return;
    // Made on first use, and again when the buffer managers were replaced.
    if (!s_pQuadVertices || !s_pQuadVertices->GetPoolInfo())
        s_pQuadVertices = CVertexBufferManager::GetInstance()->CreateBuffer(
            4 * sizeof(QuadVertex), QuadVertexFVF, D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, true,
            "DXUtil::DrwaRect");
    if (!s_pQuadIndices || !s_pQuadIndices->GetPoolInfo())
    {
        s_pQuadIndices = CIndexBufferManager::GetInstance()->CreateBuffer(
            6 * sizeof(WORD), D3DFMT_INDEX16, D3DUSAGE_WRITEONLY, D3DPOOL_DEFAULT, true, "DXUtil::DrwaRect");
        // The vertices run top-left, top-right, bottom-left, bottom-right, so these indices form
        // the triangles 0-1-2 and 1-3-2.
        static const WORD indices[6] = {0, 1, 2, 1, 3, 2};
        memcpy(s_pQuadIndices->Lock(), indices, sizeof(indices));
        s_pQuadIndices->Unlock();
    }

    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const QuadVertex vertices[4] = {
        {-0.5f, -0.5f, 0.0f, 1.0f, 0.0f, 0.0f},
        {w - 0.5f, -0.5f, 0.0f, 1.0f, 1.0f, 0.0f},
        {-0.5f, h - 0.5f, 0.0f, 1.0f, 0.0f, 1.0f},
        {w - 0.5f, h - 0.5f, 0.0f, 1.0f, 1.0f, 1.0f},
    };
    // Rewritten on every call because width and height can change between calls; the buffer is
    // dynamic and write-only.
    memcpy(s_pQuadVertices->Lock(), vertices, sizeof(vertices));
    s_pQuadVertices->Unlock();

    CDeviceManager* dm = CDeviceManager::GetInstance();
    // The stream offset and the start index both come from the managed buffers, whose data need
    // not begin at the start of the device buffer.
    dm->SetStreamSource(0, s_pQuadVertices->GetDeviceBuffer(), s_pQuadVertices->GetOffset(), sizeof(QuadVertex));
    dm->SetIndices(s_pQuadIndices->GetDeviceBuffer());
    dm->SetFVF(QuadVertexFVF);
    dm->SetVertexShader(nullptr);
    dm->SetTexture(0, texture);
    dm->SetTexture(1, nullptr);
    dm->SetTexture(2, nullptr);

    // Colour and alpha both come straight from the texture. Stages 1 and 2 are switched off so
    // leftover stage settings cannot change the result.
    dm->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    dm->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    dm->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    dm->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    dm->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    dm->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    dm->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    dm->SetTextureStageState(2, D3DTSS_COLOROP, D3DTOP_DISABLE);
    dm->SetTextureStageState(2, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    dm->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    dm->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    dm->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    dm->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    dm->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    dm->SetRenderState(D3DRS_ZENABLE, FALSE);
    dm->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    dm->SetRenderState(D3DRS_FOGENABLE, FALSE);
    dm->SetRenderState(D3DRS_COLORVERTEX, FALSE);
    dm->SetRenderState(D3DRS_AMBIENT, 0xFFFFFFFF);

    // The draw below goes to the device directly rather than through the device manager, which is
    // why FlushStates is called first.
    dm->FlushStates();
    // Four vertices from index 0, and two triangles starting at the index buffer's first element.
    device->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, 4, s_pQuadIndices->GetFirstElement(), 2);
}

// Scales a ramp entry by factor and truncates: 32768 with factor 0.5 gives 16384.
WORD LinearRamp(WORD entry, float factor)
{
    return static_cast<WORD>(entry * factor);
}

// Normalises the entry to 0..1, raises it to 1/gamma and scales it back. Example: 16384 with gamma
// 2 gives sqrt(0.25) times 65535, truncated to 32767. Entries 0 and 65535 map to themselves.
WORD GammaRamp(WORD entry, float gamma)
{
    return static_cast<WORD>(65535.0 * std::pow(entry * (1.0 / 65535.0), 1.0 / gamma));
}

// Applies function(entry, parameter) to the saved ramp and sets the result on swap chain 0 without
// calibration. A null device or function does nothing, and the ramp is captured only by the first
// call that gets past that check.
void SetGammaRamp(IDirect3DDevice9* device, RampFunction function, float parameter)
{
    if (!device || !function)
        return;
    if (s_bRampNotSaved)
    {
        device->GetGammaRamp(0, &s_SavedRamp);
        for (int i = 0; i < 256; ++i)
        {
            s_SavedRamp.red[i] = static_cast<WORD>(s_SavedRamp.red[i] << 8);
            s_SavedRamp.green[i] = static_cast<WORD>(s_SavedRamp.green[i] << 8);
            s_SavedRamp.blue[i] = static_cast<WORD>(s_SavedRamp.blue[i] << 8);
        }
        s_bRampNotSaved = false;
    }
    D3DGAMMARAMP ramp = s_SavedRamp;
    // Entries 0 and 1 keep their saved values; only 2 through 255 go through the function.
    for (int i = 2; i < 256; ++i)
    {
        ramp.red[i] = function(s_SavedRamp.red[i], parameter);
        ramp.green[i] = function(s_SavedRamp.green[i], parameter);
        ramp.blue[i] = function(s_SavedRamp.blue[i], parameter);
    }
    device->SetGammaRamp(0, D3DSGR_NO_CALIBRATION, &ramp);
}

namespace
{
// The header check of the texture loaders, with their log line.
bool IsLoadableImage(const char* fileName, const std::vector<BYTE>& data)
{
    std::string reason;
    if (IsImageHeaderSane(data.data(), static_cast<uint32_t>(data.size()), &reason))
        return true;
    PrintToLog(&g_Log, "Error loading texture %s: %s\n", fileName, reason.c_str());
    return false;
}
} // namespace

// Returns null when the file cannot be read from main storage, fails the header check (which logs
// the reason) or cannot be made into a texture. The size, mip count and format pass straight to
// the in-memory creation with default filters, and imageInfo receives the source image's
// description.
IDirect3DTexture9* LoadTextureFromStorage(const char* fileName, UINT width, UINT height, UINT mipLevels,
                                          D3DFORMAT format, D3DXIMAGE_INFO* imageInfo)
{
    std::vector<BYTE> data;
    if (!ReadMainStorageFile(fileName, data) || !IsLoadableImage(fileName, data))
        return nullptr;
    IDirect3DTexture9* texture = nullptr;
    if (FAILED(CDeviceManager::GetInstance()->CreateTextureFromFileInMemoryEx(
            data.data(), static_cast<UINT>(data.size()), width, height, mipLevels, format, D3DX_DEFAULT,
            D3DX_DEFAULT, imageInfo, &texture)))
        return nullptr;
    return texture;
}

// Takes the same read-and-check path as LoadTextureFromStorage, then creates a cube texture
// without the size, format or info parameters.
IDirect3DCubeTexture9* LoadCubeTextureFromStorage(const char* fileName)
{
    std::vector<BYTE> data;
    if (!ReadMainStorageFile(fileName, data) || !IsLoadableImage(fileName, data))
        return nullptr;
    IDirect3DCubeTexture9* texture = nullptr;
    if (FAILED(CDeviceManager::GetInstance()->CreateCubeTextureFromFileInMemory(
            data.data(), static_cast<UINT>(data.size()), &texture)))
        return nullptr;
    return texture;
}

// Maps a world-space point to pixel coordinates using the view and projection transforms held by
// the device manager; no world transform is applied. x runs left to right and y top to bottom,
// measured from the viewport's own corner because its X and Y are not added. Example: in an
// 800-wide viewport, a clip x/w of 0.5 lands at (0.25 + 0.5) times 800 = 600.
D3DXVECTOR3* ProjectToScreen(D3DXVECTOR3* out, const D3DXVECTOR3* world)
{
    CDeviceManager* dm = CDeviceManager::GetInstance();
    // Stays zeroed when there is no device, so x and y come out as 0.
    D3DVIEWPORT9 viewport = {};
    if (dm->GetDevice())
        dm->GetDevice()->GetViewport(&viewport);
    D3DXMATRIX viewProjection;
    D3DXMatrixMultiply(&viewProjection, reinterpret_cast<const D3DXMATRIX*>(&dm->GetTransformSlot(D3DTS_VIEW)),
                       reinterpret_cast<const D3DXMATRIX*>(&dm->GetTransformSlot(D3DTS_PROJECTION)));
    D3DXVECTOR4 clip;
    D3DXVec3Transform(&clip, world, &viewProjection);
    out->x = ((clip.x / clip.w) * 0.5f + 0.5f) * viewport.Width;
    out->y = (0.5f - (clip.y / clip.w) * 0.5f) * viewport.Height;
    // z keeps the clip-space depth before the divide by w; CDebugInfo::Render only tests whether
    // it is above 0.
    out->z = clip.z;
    return out;
}
} // namespace DXUtil
