/*
 * Wraps a Direct3D 9 device with caches that skip redundant calls and hold some calls back until
 * later. Render, texture-stage and sampler states live in a cache array and in a mirror of what
 * the device holds. SetRenderState and its siblings record the old value on the current save level
 * so PopStates can undo the change, and inside a binding scope changed states wait in pending
 * lists until FlushStates runs before a draw. Textures, streams, indices, shaders, vertex input,
 * material and shader constants use the same scope: a binding the device already holds is dropped,
 * and any other binding is held with a reference until FlushBindings sends it. Transforms, lights
 * and the clip plane are compared against stored copies, the projection can be rebuilt with a
 * near-plane depth bias, created resources are added to byte totals, and registered device objects
 * are told when the device is lost and restored around ResetDevice.
 */
#include <Engine/DeviceManager.h>

#include <Engine/DXError.h>
#include <Engine/ImageTexture.h>
#include <Engine/Log.h>
#include <Engine/TexMap.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

// Filled by CreateNormalizationCubeTexture and stays null until that call succeeds.
IDirect3DCubeTexture9* g_pNormalizationCubeTexture = nullptr;

namespace
{
// A depth bias at or below this magnitude counts as zero: the projection goes out unchanged, and
// SetDepthBias ignores changes smaller than this.
const float BiasEpsilon = 1.1920929e-7f;
// Named as the bit pattern of the float 1.0, so that float-valued render states can sit in the
// DWORD table the way Direct3D 9 stores them.
const DWORD FloatOne = 0x3F800000;

// Destroys the wrapper at process exit; nothing is called on the device objects.
struct CDeviceManagerReaper
{
    ~CDeviceManagerReaper() { CDeviceManager::DeleteInstance(); }
} s_DeviceManagerReaper;

// One entry of the default table: a render state and the DWORD the cache assumes for it after
// SetDevice.
struct TRenderDefault
{
    D3DRENDERSTATETYPE m_State;
    DWORD m_Value;
};

// The state of a freshly created or reset device as the cache assumes it.
const TRenderDefault RenderDefaults[] = {
    {D3DRS_ALPHATESTENABLE, 0}, {D3DRS_ALPHAREF, 0}, {D3DRS_DITHERENABLE, 0}, {D3DRS_ALPHABLENDENABLE, 0},
    {D3DRS_FOGENABLE, 0}, {D3DRS_SPECULARENABLE, 0}, {D3DRS_FOGCOLOR, 0}, {D3DRS_FOGTABLEMODE, 0},
    {D3DRS_RANGEFOGENABLE, 0}, {D3DRS_STENCILENABLE, 0}, {D3DRS_STENCILREF, 0},
    {D3DRS_WRAP0, 0}, {D3DRS_WRAP1, 0}, {D3DRS_WRAP2, 0}, {D3DRS_WRAP3, 0},
    {D3DRS_WRAP4, 0}, {D3DRS_WRAP5, 0}, {D3DRS_WRAP6, 0}, {D3DRS_WRAP7, 0},
    {D3DRS_AMBIENT, 0}, {D3DRS_FOGVERTEXMODE, 0}, {D3DRS_NORMALIZENORMALS, 0}, {D3DRS_AMBIENTMATERIALSOURCE, 0},
    {D3DRS_EMISSIVEMATERIALSOURCE, 0}, {D3DRS_VERTEXBLEND, 0}, {D3DRS_CLIPPLANEENABLE, 0},
    {D3DRS_POINTSPRITEENABLE, 0}, {D3DRS_POINTSCALEENABLE, 0}, {D3DRS_PATCHEDGESTYLE, 0}, {D3DRS_POINTSIZE_MAX, 0},
    {D3DRS_INDEXEDVERTEXBLENDENABLE, 0}, {D3DRS_TWEENFACTOR, 0}, {D3DRS_DEPTHBIAS, 0},

    {D3DRS_ZENABLE, 1}, {D3DRS_ZWRITEENABLE, 1}, {D3DRS_LASTPIXEL, 1}, {D3DRS_DESTBLEND, D3DBLEND_ZERO},
    {D3DRS_STENCILFAIL, D3DSTENCILOP_KEEP}, {D3DRS_STENCILZFAIL, D3DSTENCILOP_KEEP},
    {D3DRS_STENCILPASS, D3DSTENCILOP_KEEP}, {D3DRS_CLIPPING, 1}, {D3DRS_LIGHTING, 1}, {D3DRS_COLORVERTEX, 1},
    {D3DRS_LOCALVIEWER, 1}, {D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1}, {D3DRS_MULTISAMPLEANTIALIAS, 1},
    {D3DRS_BLENDOP, D3DBLENDOP_ADD},

    {D3DRS_SHADEMODE, D3DSHADE_GOURAUD}, {D3DRS_SRCBLEND, D3DBLEND_ONE},
    {D3DRS_SPECULARMATERIALSOURCE, D3DMCS_COLOR2},
    {D3DRS_FILLMODE, D3DFILL_SOLID}, {D3DRS_CULLMODE, D3DCULL_CCW},
    {D3DRS_ZFUNC, D3DCMP_LESSEQUAL},
    {D3DRS_ALPHAFUNC, D3DCMP_ALWAYS}, {D3DRS_STENCILFUNC, D3DCMP_ALWAYS},
    {D3DRS_COLORWRITEENABLE, 0xF},
    {D3DRS_STENCILMASK, 0xFFFFFFFF}, {D3DRS_STENCILWRITEMASK, 0xFFFFFFFF}, {D3DRS_TEXTUREFACTOR, 0xFFFFFFFF},
    {D3DRS_MULTISAMPLEMASK, 0xFFFFFFFF},

    {D3DRS_FOGSTART, FloatOne}, {D3DRS_FOGEND, FloatOne}, {D3DRS_FOGDENSITY, FloatOne}, {D3DRS_POINTSIZE, FloatOne},
    {D3DRS_POINTSIZE_MIN, FloatOne}, {D3DRS_POINTSCALE_A, FloatOne}, {D3DRS_POINTSCALE_B, FloatOne},
    {D3DRS_POINTSCALE_C, FloatOne},

    {D3DRS_DEBUGMONITORTOKEN, 0xBAADCAFE},
};

// Cached defaults that a new device does not have; SetDevice sends these once
// so that the cache holds what the device holds.
const D3DRENDERSTATETYPE StatesSentBySetDevice[] = {
    D3DRS_FOGSTART, D3DRS_POINTSCALE_B, D3DRS_POINTSCALE_C, D3DRS_POINTSIZE_MAX};

// Returns the bytes of one mip level. DXT1 packs each 4x4 block into 8 bytes, so 64x64 gives
// 4096/16*8 = 2048. DXT2 to DXT5 use 16 bytes per block, which is one byte per pixel, so 64x64
// gives 4096. Other formats use GetBytesPerPixel, which returns 0 for formats it does not list, so
// those levels add nothing.
DWORD LevelByteSize(UINT width, UINT height, D3DFORMAT format)
{
    switch (format)
    {
    case D3DFMT_DXT1:
        return (width * height / 16) * 8;
    case D3DFMT_DXT2:
    case D3DFMT_DXT3:
    case D3DFMT_DXT4:
    case D3DFMT_DXT5:
        return width * height;
    default:
        return width * height * CDeviceManager::GetBytesPerPixel(format);
    }
}

// Every image from memory passes the loaders' header check before D3DX reads it.
bool IsImageInMemorySane(const void* data, UINT size)
{
    std::string reason;
    // On refusal IsImageHeaderSane fills reason. The reason is logged, and the callers return
    // D3DERR_INVALIDCALL before any decoder sees the data.
    if (IsImageHeaderSane(data, size, &reason))
        return true;
    PrintToLog(&g_Log, "Error: image refused: %s\n", reason.c_str());
    return false;
}

// The same for an image file; a file that cannot be read is left to D3DX to report.
bool IsImageFileSane(const char* fileName)
{
    // Opens the file read-only with shared read, so a file that others have open for reading can
    // still be checked.
    HANDLE file = CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    LARGE_INTEGER size = {};
    std::vector<char> data;
    DWORD read = 0;
    // The size must be known and below the cap before the whole file is read into memory;
    // otherwise the check is skipped and the file passes.
    bool whole = GetFileSizeEx(file, &size) && size.QuadPart < 0x40000000;
    if (whole)
    {
        data.resize(static_cast<size_t>(size.QuadPart));
        // An empty file skips ReadFile. A failed read also lets the file through unchecked.
        whole = data.empty() || ReadFile(file, data.data(), DWORD(data.size()), &read, nullptr);
    }
    CloseHandle(file);
    if (!whole)
        return true;
    // A short read shrinks the buffer to the bytes actually read, so the header check never sees
    // unread zeros.
    data.resize(read);
    std::string reason;
    if (IsImageHeaderSane(data.data(), UINT(data.size()), &reason))
        return true;
    // The file name is logged with the reason so the refused image can be found.
    PrintToLog(&g_Log, "Error: image %s refused: %s\n", fileName, reason.c_str());
    return false;
}
} // namespace

// Empties a save level: every changed-flag is cleared and each record stack top goes back to its
// start, so the next change of any state records its old value again.
void CDeviceManager::TSaveLevel::Clear()
{
    memset(m_RenderChanged, 0, sizeof(m_RenderChanged));
    memset(m_StageChanged, 0, sizeof(m_StageChanged));
    memset(m_SamplerChanged, 0, sizeof(m_SamplerChanged));
    m_pRenderTop = m_RenderRecords;
    m_pStageTop = m_StageRecords;
    m_pSamplerTop = m_SamplerRecords;
}

// Starts with no device, save level 0 and no binding scope. The clip plane starts dirty and marked
// as the world-space plane, so the first ComputeClipSpacePlane does its work. The caches are
// zeroed here; SetDevice fills them with device defaults.
CDeviceManager::CDeviceManager()
    : m_pd3dDevice(nullptr), m_nEnabledLights(0), m_pLightList(nullptr), m_TotalBytes(0), m_VertexBufferBytes(0),
      m_IndexBufferBytes(0), m_LoadedTextureBytes(0), m_CreatedTextureBytes(0), m_pLevels(new TSaveLevel[LevelCount]),
      m_nLevel(0), m_fDepthBias(0.0f), m_bBindingScope(false), m_pBindings(new TBindings()),
      m_pDeviceStates(new TDeviceStates()), m_bClipPlaneDirty(1),
      m_bWorldSpacePlane(1)
{
    memset(m_TransformKnown, 0, sizeof(m_TransformKnown));
    // m_pBindings is already built by the initializer list, so this only clears its flags. With no
    // scope and no device, nothing is flushed or read back.
    ForgetBindings();
    memset(m_RenderStates, 0, sizeof(m_RenderStates));
    memset(m_TextureStageStates, 0, sizeof(m_TextureStageStates));
    memset(m_SamplerStates, 0, sizeof(m_SamplerStates));
    memset(m_pDeviceStates, 0, sizeof(TDeviceStates));
    // Every level is cleared, not only level 0, so each one holds valid stack tops from the start.
    for (unsigned i = 0; i < LevelCount; ++i)
        m_pLevels[i].Clear();

    memset(m_Lights, 0, sizeof(m_Lights));
    // Every slot starts disabled and unknown, as a point light with its other fields zeroed, so
    // GetLight returns defined data before any SetLight.
    for (TLightSlot& slot : m_Lights)
        slot.m_Light.Type = D3DLIGHT_POINT;

    memset(&m_View, 0, sizeof(m_View));
    memset(&m_Projection, 0, sizeof(m_Projection));
    memset(m_World, 0, sizeof(m_World));
    memset(m_Texture, 0, sizeof(m_Texture));
    memset(&m_OtherTransform, 0, sizeof(m_OtherTransform));
    memset(m_WorldClipPlane, 0, sizeof(m_WorldClipPlane));
    memset(m_ClipSpacePlane, 0, sizeof(m_ClipSpacePlane));
}

// Frees only the wrapper's own arrays; the device pointer is not released here.
CDeviceManager::~CDeviceManager()
{
    delete[] m_pLevels;
    delete m_pBindings;
    delete m_pDeviceStates;
}

// Resets every cache to what a fresh or reset Direct3D 9 device holds, so later Set calls can skip
// values the device already has. ResetDevice also calls it after a successful Reset. The device
// may be null: the caches are still filled and nothing is sent.
void CDeviceManager::SetDevice(IDirect3DDevice9* device)
{
    m_pd3dDevice = device;
    // A new or reset device holds its defaults, not what was set before.
    memset(m_TransformKnown, 0, sizeof(m_TransformKnown));
    for (TLightSlot& slot : m_Lights)
        slot.m_bKnown = FALSE;
    // Bindings waiting for the old device are not sent to this one.
    DropWaitingBindings();
    // Inside an open scope this reads the new device's bindings back; outside a scope every
    // binding becomes unknown.
    ForgetBindings();

    // Table entries overwrite the cache; a render state missing from the table keeps whatever
    // value the cache held before.
    for (const TRenderDefault& entry : RenderDefaults)
        m_RenderStates[entry.m_State] = entry.m_Value;

    // Stage 0 multiplies the texture by the current color and takes the texture alpha, and every
    // later stage is disabled. Each stage reads the texture coordinate set of its own number, so
    // stage 3 uses set 3.
    for (DWORD s = 0; s < StageCount; ++s)
    {
        DWORD* stage = m_TextureStageStates + s * StageStateCount;
        stage[D3DTSS_COLOROP] = s == 0 ? D3DTOP_MODULATE : D3DTOP_DISABLE;
        stage[D3DTSS_COLORARG1] = D3DTA_TEXTURE;
        stage[D3DTSS_COLORARG2] = D3DTA_CURRENT;
        stage[D3DTSS_ALPHAOP] = s == 0 ? D3DTOP_SELECTARG1 : D3DTOP_DISABLE;
        stage[D3DTSS_ALPHAARG1] = D3DTA_TEXTURE;
        stage[D3DTSS_ALPHAARG2] = D3DTA_CURRENT;
        stage[D3DTSS_BUMPENVMAT00] = 0;
        stage[D3DTSS_BUMPENVMAT01] = 0;
        stage[D3DTSS_BUMPENVMAT10] = 0;
        stage[D3DTSS_BUMPENVMAT11] = 0;
        stage[D3DTSS_TEXCOORDINDEX] = s;
        stage[D3DTSS_BUMPENVLSCALE] = 0;
        stage[D3DTSS_BUMPENVLOFFSET] = 0;
        stage[D3DTSS_TEXTURETRANSFORMFLAGS] = D3DTTFF_DISABLE;
        stage[D3DTSS_COLORARG0] = D3DTA_CURRENT;
        stage[D3DTSS_ALPHAARG0] = D3DTA_CURRENT;
        stage[D3DTSS_RESULTARG] = D3DTA_CURRENT;
    }

    // Every sampler wraps in U, V and W, filters by point with no mipmap filter, and has an
    // anisotropy of 1.
    for (DWORD s = 0; s < SamplerCount; ++s)
    {
        DWORD* sampler = m_SamplerStates + s * SamplerStateCount;
        sampler[D3DSAMP_ADDRESSU] = D3DTADDRESS_WRAP;
        sampler[D3DSAMP_ADDRESSV] = D3DTADDRESS_WRAP;
        sampler[D3DSAMP_ADDRESSW] = D3DTADDRESS_WRAP;
        sampler[D3DSAMP_BORDERCOLOR] = 0;
        sampler[D3DSAMP_MAGFILTER] = D3DTEXF_POINT;
        sampler[D3DSAMP_MINFILTER] = D3DTEXF_POINT;
        sampler[D3DSAMP_MIPFILTER] = D3DTEXF_NONE;
        sampler[D3DSAMP_MIPMAPLODBIAS] = 0;
        sampler[D3DSAMP_MAXMIPLEVEL] = 0;
        sampler[D3DSAMP_MAXANISOTROPY] = 1;
        sampler[D3DSAMP_SRGBTEXTURE] = 0;
        sampler[D3DSAMP_ELEMENTINDEX] = 0;
        sampler[D3DSAMP_DMAPOFFSET] = 0;
    }

    // Skipped without a device, but the mirror below still claims these values.
    if (m_pd3dDevice)
    {
        for (D3DRENDERSTATETYPE state : StatesSentBySetDevice)
            m_pd3dDevice->SetRenderState(state, m_RenderStates[state]);
    }
    // The device mirror starts equal to the cache, and all pending lists are emptied, so nothing
    // queued for the old device is later flushed to the new one.
    TDeviceStates& d = *m_pDeviceStates;
    memcpy(d.m_Render, m_RenderStates, sizeof(d.m_Render));
    memcpy(d.m_Stage, m_TextureStageStates, sizeof(d.m_Stage));
    memcpy(d.m_Sampler, m_SamplerStates, sizeof(d.m_Sampler));
    memset(d.m_RenderPending, 0, sizeof(d.m_RenderPending));
    memset(d.m_StagePending, 0, sizeof(d.m_StagePending));
    memset(d.m_SamplerPending, 0, sizeof(d.m_SamplerPending));
    // The pending flags were cleared above, so the empty lists and the flags agree.
    d.m_nPendingRender = d.m_nPendingStage = d.m_nPendingSampler = 0;
}

namespace
{
// A cached state goes to the device now, or inside a binding scope when something uses it.
template <class TSend>
void SendCachedState(bool wait, DWORD index, DWORD value, DWORD* held, BYTE* pending, WORD* list, unsigned& count,
                     TSend send)
{
    // held is the mirror of the device. If the device already has the value, nothing is queued; an
    // index queued earlier stays in the list, and the flush compares it again.
    if (held[index] == value)
        return;
    if (wait)
    {
        // The pending flag keeps each index in the list at most once, however often it changes
        // before the flush.
        if (!pending[index])
        {
            pending[index] = 1;
            list[count++] = WORD(index);
        }
        return;
    }
    // Outside a scope the value goes straight to the device, and the mirror follows it.
    send(index, value);
    held[index] = value;
}

// Sends the waiting states whose cached value the device does not hold.
template <class TSend>
void FlushCachedStates(const DWORD* cache, DWORD* held, BYTE* pending, const WORD* list, unsigned& count, TSend send)
{
    // Example: a state set to 1 and back to 0 inside a scope is queued once; if the device held 0,
    // nothing is sent here.
    for (unsigned i = 0; i < count; ++i)
    {
        const DWORD index = list[i];
        // The flag is cleared first, so a later change queues the index again.
        pending[index] = 0;
        if (held[index] != cache[index])
        {
            send(index, cache[index]);
            held[index] = cache[index];
        }
    }
    // The list is empty after each call, ready for the next scope.
    count = 0;
}
} // namespace

// One cached state to the device; the index is the state, or stage or sampler times its count
// plus the type.
void CDeviceManager::WriteRenderState(DWORD index, DWORD value)
{
    // Only writes to the device; callers keep the mirror in step.
    m_pd3dDevice->SetRenderState(D3DRENDERSTATETYPE(index), value);
}

void CDeviceManager::WriteStageState(DWORD index, DWORD value)
{
    // Splits the flat index back into its parts. Because index = stage * StageStateCount + type,
    // the stage is the quotient and the type is the remainder.
    m_pd3dDevice->SetTextureStageState(index / StageStateCount, D3DTEXTURESTAGESTATETYPE(index % StageStateCount),
                                       value);
}

void CDeviceManager::WriteSamplerState(DWORD index, DWORD value)
{
    // Same split as WriteStageState, with SamplerStateCount.
    m_pd3dDevice->SetSamplerState(index / SamplerStateCount, D3DSAMPLERSTATETYPE(index % SamplerStateCount), value);
}

// Pushes the cached value of one render state toward the device, either now or at the next flush,
// depending on m_bBindingScope.
void CDeviceManager::SendRenderState(DWORD state)
{
    TDeviceStates& d = *m_pDeviceStates;
    SendCachedState(m_bBindingScope, state, m_RenderStates[state], d.m_Render, d.m_RenderPending, d.m_PendingRender,
                    d.m_nPendingRender, [this](DWORD index, DWORD value) { WriteRenderState(index, value); });
}

void CDeviceManager::SendStageState(DWORD index)
{
    TDeviceStates& d = *m_pDeviceStates;
    SendCachedState(m_bBindingScope, index, m_TextureStageStates[index], d.m_Stage, d.m_StagePending, d.m_PendingStage,
                    d.m_nPendingStage, [this](DWORD entry, DWORD value) { WriteStageState(entry, value); });
}

void CDeviceManager::SendSamplerState(DWORD index)
{
    TDeviceStates& d = *m_pDeviceStates;
    SendCachedState(m_bBindingScope, index, m_SamplerStates[index], d.m_Sampler, d.m_SamplerPending,
                    d.m_PendingSampler, d.m_nPendingSampler,
                    [this](DWORD entry, DWORD value) { WriteSamplerState(entry, value); });
}

// Runs before both draws in this file. Waiting bindings go out first when a scope is open; then
// each render, stage and sampler state whose cache differs from the device mirror is sent.
void CDeviceManager::FlushStates()
{
    if (m_bBindingScope)
        FlushBindings();
    TDeviceStates& d = *m_pDeviceStates;
    FlushCachedStates(m_RenderStates, d.m_Render, d.m_RenderPending, d.m_PendingRender, d.m_nPendingRender,
                      [this](DWORD index, DWORD value) { WriteRenderState(index, value); });
    FlushCachedStates(m_TextureStageStates, d.m_Stage, d.m_StagePending, d.m_PendingStage, d.m_nPendingStage,
                      [this](DWORD index, DWORD value) { WriteStageState(index, value); });
    FlushCachedStates(m_SamplerStates, d.m_Sampler, d.m_SamplerPending, d.m_PendingSampler, d.m_nPendingSampler,
                      [this](DWORD index, DWORD value) { WriteSamplerState(index, value); });
}

// Debug comparison of the device's answers with the cache. It returns a description of the first
// difference, or null when every answered state matches or there is no device. The text lives in
// one static buffer that the next call overwrites. A state the device fails to report is skipped,
// and only render states in the default table are checked.
const char* CDeviceManager::FindStaleState() const
{
    if (!m_pd3dDevice)
        return nullptr;
    IDirect3DDevice9* device = m_pd3dDevice;
    static char text[96];
    DWORD value = 0;
    for (const TRenderDefault& entry : RenderDefaults)
        if (SUCCEEDED(device->GetRenderState(entry.m_State, &value)) && value != m_RenderStates[entry.m_State])
        {
            snprintf(text, sizeof(text), "render state %d: %lu, cached %lu", int(entry.m_State), value,
                     m_RenderStates[entry.m_State]);
            return text;
        }
    // The stage states Direct3D 9 has.
    static const DWORD StageTypes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 22, 23, 24, 26, 27, 28, 32};
    for (DWORD stage = 0; stage < StageCount; ++stage)
        for (DWORD type : StageTypes)
        {
            // Stage entries sit at stage * StageStateCount + type, the same layout
            // SetTextureStageState writes.
            const DWORD cached = m_TextureStageStates[stage * StageStateCount + type];
            if (SUCCEEDED(device->GetTextureStageState(stage, D3DTEXTURESTAGESTATETYPE(type), &value)) &&
                value != cached)
            {
                snprintf(text, sizeof(text), "texture stage %lu state %lu: %lu, cached %lu", stage, type, value, cached);
                return text;
            }
        }
    for (DWORD sampler = 0; sampler < SamplerCount; ++sampler)
        for (DWORD type = D3DSAMP_ADDRESSU; type < SamplerStateCount; ++type)
        {
            const DWORD cached = m_SamplerStates[sampler * SamplerStateCount + type];
            if (SUCCEEDED(device->GetSamplerState(sampler, D3DSAMPLERSTATETYPE(type), &value)) && value != cached)
            {
                snprintf(text, sizeof(text), "sampler %lu state %lu: %lu, cached %lu", sampler, type, value, cached);
                return text;
            }
        }
    return nullptr;
}

// Skips a value the cache already holds. The first change of a state on the current save level
// pushes the state and its old value as a pair onto that level's render stack. Later changes on
// the same level keep that first record, so PopStates returns to the value from before PushStates.
void CDeviceManager::SetRenderState(D3DRENDERSTATETYPE state, DWORD value)
{
    DWORD& cached = m_RenderStates[state];
    if (cached == value)
        return;
    TSaveLevel& level = m_pLevels[m_nLevel];
    if (!level.m_RenderChanged[state])
    {
        level.m_RenderChanged[state] = 1;
        level.m_pRenderTop[0] = state;
        level.m_pRenderTop[1] = cached;
        level.m_pRenderTop += 2;
    }
    cached = value;
    SendRenderState(state);
}

// Uses the same scheme as SetRenderState, with a three-DWORD record of stage, type and old value;
// the cache index is stage * StageStateCount + type.
void CDeviceManager::SetTextureStageState(DWORD stage, D3DTEXTURESTAGESTATETYPE type, DWORD value)
{
    const DWORD index = stage * StageStateCount + type;
    DWORD& cached = m_TextureStageStates[index];
    if (cached == value)
        return;
    TSaveLevel& level = m_pLevels[m_nLevel];
    if (!level.m_StageChanged[index])
    {
        level.m_StageChanged[index] = 1;
        level.m_pStageTop[0] = stage;
        level.m_pStageTop[1] = type;
        level.m_pStageTop[2] = cached;
        level.m_pStageTop += 3;
    }
    cached = value;
    SendStageState(index);
}

// Works like SetTextureStageState, for sampler states and with SamplerStateCount.
void CDeviceManager::SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value)
{
    const DWORD index = sampler * SamplerStateCount + type;
    DWORD& cached = m_SamplerStates[index];
    if (cached == value)
        return;
    TSaveLevel& level = m_pLevels[m_nLevel];
    if (!level.m_SamplerChanged[index])
    {
        level.m_SamplerChanged[index] = 1;
        level.m_pSamplerTop[0] = sampler;
        level.m_pSamplerTop[1] = type;
        level.m_pSamplerTop[2] = cached;
        level.m_pSamplerTop += 3;
    }
    cached = value;
    SendSamplerState(index);
}

// Opens a new save level for later changes. Every push needs a matching pop, and the depth must
// stay below LevelCount, the size of m_pLevels.
void CDeviceManager::PushStates()
{
    ++m_nLevel;
    m_pLevels[m_nLevel].Clear();
}

// Undoes the current level: each recorded state gets its old value back and is sent through the
// same path as a Set, so inside a scope it waits for the flush. No record is added to the outer
// level, because the restored value is what that level saw; if the outer level changed the state
// itself, its own record still holds the older value.
void CDeviceManager::PopStates()
{
    TSaveLevel& level = m_pLevels[m_nLevel];

    for (const DWORD* r = level.m_RenderRecords; r != level.m_pRenderTop; r += 2)
    {
        const D3DRENDERSTATETYPE state = static_cast<D3DRENDERSTATETYPE>(r[0]);
        // A state already changed back by hand holds its old value and is not sent again.
        if (m_RenderStates[state] != r[1])
        {
            m_RenderStates[state] = r[1];
            SendRenderState(state);
        }
    }
    for (const DWORD* r = level.m_StageRecords; r != level.m_pStageTop; r += 3)
    {
        const DWORD index = r[0] * StageStateCount + r[1];
        if (m_TextureStageStates[index] != r[2])
        {
            m_TextureStageStates[index] = r[2];
            SendStageState(index);
        }
    }
    for (const DWORD* r = level.m_SamplerRecords; r != level.m_pSamplerTop; r += 3)
    {
        const DWORD index = r[0] * SamplerStateCount + r[1];
        if (m_SamplerStates[index] != r[2])
        {
            m_SamplerStates[index] = r[2];
            SendSamplerState(index);
        }
    }

    // Back on the outer level, later Set calls record there again.
    --m_nLevel;
}

// Returns the stored matrix for a transform type. All types other than view, projection, the four
// world matrices and the eight texture matrices share m_OtherTransform.
D3DMATRIX& CDeviceManager::GetTransformSlot(D3DTRANSFORMSTATETYPE type)
{
    const DWORD index = type;
    if (index == D3DTS_VIEW)
        return m_View;
    if (index == D3DTS_PROJECTION)
        return m_Projection;
    if (index >= D3DTS_WORLD && index <= D3DTS_WORLD3)
        return m_World[index - D3DTS_WORLD];
    if (index >= D3DTS_TEXTURE0 && index <= D3DTS_TEXTURE7)
        return m_Texture[index - D3DTS_TEXTURE0];
    return m_OtherTransform;
}

// The flag order is 0 for view, 1 for projection, 2 to 5 for world 0 to 3, and 6 to 13 for texture
// 0 to 7, so D3DTS_TEXTURE3 gives 6 + 3 = 9. Other types return null and are then always sent.
bool* CDeviceManager::TransformKnownFlag(D3DTRANSFORMSTATETYPE type)
{
    const DWORD index = type;
    if (index == D3DTS_VIEW)
        return &m_TransformKnown[0];
    if (index == D3DTS_PROJECTION)
        return &m_TransformKnown[1];
    if (index >= D3DTS_WORLD && index <= D3DTS_WORLD3)
        return &m_TransformKnown[2 + index - D3DTS_WORLD];
    if (index >= D3DTS_TEXTURE0 && index <= D3DTS_TEXTURE7)
        return &m_TransformKnown[6 + index - D3DTS_TEXTURE0];
    return nullptr;
}

// Stores the matrix in its slot and sends it, unless the device is known to hold the same matrix.
// The slot always keeps the unbiased matrix; with a depth bias, the projection that is sent is
// rebuilt from it.
HRESULT CDeviceManager::SetTransform(D3DTRANSFORMSTATETYPE type, const D3DMATRIX* matrix)
{
    D3DMATRIX& slot = GetTransformSlot(type);
    bool* known = TransformKnownFlag(type);
    // A biased projection is never skipped, because the device holds the rebuilt matrix and not
    // the slot.
    const bool biased = type == D3DTS_PROJECTION && m_fDepthBias > BiasEpsilon;
    // A slot edited in place and handed back always goes to the device.
    if (&slot != matrix)
    {
        if (known && *known && !biased && memcmp(&slot, matrix, sizeof(D3DMATRIX)) == 0)
            return S_OK;
        slot = *matrix;
    }
    // Cleared before the call, so a failure or the biased path below leaves the slot unknown and
    // the next call sends it again.
    if (known)
        *known = false;

    // This assumes a left-handed perspective, where _33 = f/(f-n) and _43 = -n*f/(f-n). A _33 near
    // zero would divide by zero below, so such a matrix is sent unbiased.
    if (type == D3DTS_PROJECTION && m_fDepthBias > BiasEpsilon && std::fabs(slot._33) > BiasEpsilon)
    {
        // Push the near plane of the left-handed perspective out by the bias.
        const float farPlane = slot._43 / (1.0f - slot._33);
        // Example: near 1 and far 100 give _33 = 100/99 and _43 = -100/99, so farPlane =
        // (-100/99)/(1-100/99) = 100 and nearPlane = (1-99/100)*100 = 1. A bias of 0.5 then sends
        // a near plane of 1.5.
        const float nearPlane = (1.0f - 1.0f / slot._33) * farPlane;
        // _22 is the cotangent of half the vertical field of view, and _11 is _22 divided by the
        // aspect, so both values come back out of the matrix.
        const float fov = 2.0f * std::atan(1.0f / slot._22);
        const float aspect = slot._22 / slot._11;
        D3DXMATRIX biased;
        D3DXMatrixPerspectiveFovLH(&biased, fov, aspect, nearPlane * (1.0f + m_fDepthBias), farPlane);
        // Marked dirty so the clip-space plane is recomputed; that plane uses m_Projection, the
        // unbiased matrix.
        m_bClipPlaneDirty = 1;
        return m_pd3dDevice->SetTransform(D3DTS_PROJECTION, &biased);
    }

    const HRESULT hr = m_pd3dDevice->SetTransform(type, &slot);
    // A change to the view or projection moves the clip-space plane, so it must be recomputed
    // before its next use.
    if (type == D3DTS_VIEW || type == D3DTS_PROJECTION)
        m_bClipPlaneDirty = 1;
    if (known && SUCCEEDED(hr))
        *known = true;
    return hr;
}

// Changes within BiasEpsilon are ignored. Passing m_Projection itself makes SetTransform send it
// again, biased, or plain once the bias drops to zero.
void CDeviceManager::SetDepthBias(float bias)
{
    if (std::fabs(m_fDepthBias - bias) > BiasEpsilon)
    {
        m_fDepthBias = bias;
        SetTransform(D3DTS_PROJECTION, &m_Projection);
    }
}

// Keeps the plane in world space and always sends it to plane 0, whatever index is given.
// ComputeClipSpacePlane later derives the clip-space copy from it.
HRESULT CDeviceManager::SetClipPlane(DWORD /*index*/, const float* plane)
{
    m_bClipPlaneDirty = 1;
    memcpy(m_WorldClipPlane, plane, sizeof(m_WorldClipPlane));
    return m_pd3dDevice->SetClipPlane(0, m_WorldClipPlane);
}

// Returns false without work when nothing has changed since the last computation. A plane moves by
// the inverse transpose of the matrix that moves points, here view times projection, so the
// world-space plane becomes a clip-space plane.
bool CDeviceManager::ComputeClipSpacePlane()
{
    if (!m_bClipPlaneDirty)
        return false;
    D3DXMATRIX viewProjection, inverse, inverseTranspose;
    D3DXMatrixMultiply(&viewProjection, static_cast<const D3DXMATRIX*>(&m_View),
                       static_cast<const D3DXMATRIX*>(&m_Projection));
    D3DXMatrixInverse(&inverse, nullptr, &viewProjection);
    D3DXMatrixTranspose(&inverseTranspose, &inverse);
    D3DXPLANE world(m_WorldClipPlane[0], m_WorldClipPlane[1], m_WorldClipPlane[2], m_WorldClipPlane[3]);
    D3DXPLANE clip;
    // D3DXPlaneTransform takes the inverse-transposed matrix, which is why the transpose comes
    // after the inverse.
    D3DXPlaneTransform(&clip, &world, &inverseTranspose);
    m_ClipSpacePlane[0] = clip.a;
    m_ClipSpacePlane[1] = clip.b;
    m_ClipSpacePlane[2] = clip.c;
    m_ClipSpacePlane[3] = clip.d;
    // Stays clean until SetTransform or SetClipPlane marks the plane dirty again.
    m_bClipPlaneDirty = 0;
    return true;
}

// Sends the clip-space plane when clip planes are enabled, and records that the device now holds
// it.
void CDeviceManager::ApplyClipSpacePlane()
{
    if (!IsClipPlaneEnabled())
        return;
    ComputeClipSpacePlane();
    m_pd3dDevice->SetClipPlane(0, m_ClipSpacePlane);
    m_bWorldSpacePlane = 0;
}

// Sends the world-space plane when clip planes are enabled, and records it.
void CDeviceManager::ApplyWorldSpacePlane()
{
    if (!IsClipPlaneEnabled())
        return;
    m_pd3dDevice->SetClipPlane(0, m_WorldClipPlane);
    m_bWorldSpacePlane = 1;
}

// Picks the plane space from the vertex shader that the next draw will use: clip space with a
// shader, world space without one. Returns true only when it switches from the world plane to the
// clip plane; otherwise, or when clip planes are off, it returns false.
bool CDeviceManager::UpdateClipPlane()
{
    if (!IsClipPlaneEnabled())
        return false;

    // The scope knows the bound shader; otherwise the device is asked.
    IDirect3DVertexShader9* shader = nullptr;
    // A waiting shader wins over the held one, because FlushBindings sends it before the next
    // draw.
    if (m_bBindingScope && m_pBindings->m_bVertexShaderPending)
        shader = m_pBindings->m_pWantVertexShader;
    else if (m_bBindingScope && m_pBindings->m_bVertexShaderKnown)
        shader = m_pBindings->m_pVertexShader;
    else
    {
        // GetVertexShader adds a reference; it is dropped at once because only null or not-null is
        // checked.
        m_pd3dDevice->GetVertexShader(&shader);
        if (shader)
            shader->Release();
    }

    if (shader)
    {
        // Shaders take the plane in clip space.
        const bool wasWorldPlane = m_bWorldSpacePlane != 0;
        ComputeClipSpacePlane();
        m_pd3dDevice->SetClipPlane(0, m_ClipSpacePlane);
        m_bWorldSpacePlane = 0;
        return wasWorldPlane;
    }

    m_pd3dDevice->SetClipPlane(0, m_WorldClipPlane);
    m_bWorldSpacePlane = 1;
    return false;
}

// Calls the device only when the on or off state changes, comparing truth values so that any two
// nonzero BOOLs match. m_nEnabledLights counts only successful changes, so a failed call leaves
// both the count and the slot as they were.
HRESULT CDeviceManager::LightEnable(DWORD index, BOOL enable)
{
    TLightSlot& slot = m_Lights[index];
    if ((enable != 0) == (slot.m_bEnabled != 0))
        return S_OK;
    const HRESULT hr = m_pd3dDevice->LightEnable(index, enable);
    if (FAILED(hr))
        return hr;
    slot.m_bEnabled = enable;
    m_nEnabledLights += enable ? 1 : -1;
    return hr;
}

// Skips a light the device is known to hold byte for byte. A failure marks the slot unknown and
// keeps the previous light, so the next call tries again.
HRESULT CDeviceManager::SetLight(DWORD index, const D3DLIGHT9* light)
{
    TLightSlot& slot = m_Lights[index];
    if (slot.m_bKnown && memcmp(&slot.m_Light, light, sizeof(D3DLIGHT9)) == 0)
        return S_OK;
    const HRESULT hr = m_pd3dDevice->SetLight(index, light);
    slot.m_bKnown = SUCCEEDED(hr);
    if (SUCCEEDED(hr))
        slot.m_Light = *light;
    return hr;
}

// The flag is set before ForgetBindings, so that call reads back what the device holds as the
// scope's starting point.
void CDeviceManager::BeginBindingScope()
{
    m_bBindingScope = true;
    ForgetBindings();
}

// What the device holds now, as far as it answers (a pure device answers nothing): whatever
// bound it since the last scope, the scope starts from the truth.
void CDeviceManager::ReadBackBindings()
{
    if (!m_pd3dDevice)
        return;
    TBindings& b = *m_pBindings;
    IDirect3DDevice9* device = m_pd3dDevice;
    // Each Get call adds a reference, which is released at once; only the pointer is kept for
    // comparison, so the scope never owns these objects. A failed Get leaves that binding unknown.
    for (DWORD stage = 0; stage < SamplerCount; ++stage)
    {
        IDirect3DBaseTexture9* texture = nullptr;
        b.m_TextureKnown[stage] = SUCCEEDED(device->GetTexture(stage, &texture));
        b.m_Textures[stage] = texture;
        if (texture)
            texture->Release();
    }
    for (UINT stream = 0; stream < TBindings::StreamCount; ++stream)
    {
        IDirect3DVertexBuffer9* buffer = nullptr;
        b.m_StreamKnown[stream] = SUCCEEDED(
            device->GetStreamSource(stream, &buffer, &b.m_StreamOffsets[stream], &b.m_StreamStrides[stream]));
        b.m_Streams[stream] = buffer;
        if (buffer)
            buffer->Release();
    }
    IDirect3DIndexBuffer9* indices = nullptr;
    b.m_bIndicesKnown = SUCCEEDED(device->GetIndices(&indices));
    b.m_pIndices = indices;
    if (indices)
        indices->Release();
    IDirect3DVertexShader9* vertexShader = nullptr;
    b.m_bVertexShaderKnown = SUCCEEDED(device->GetVertexShader(&vertexShader));
    b.m_pVertexShader = vertexShader;
    if (vertexShader)
        vertexShader->Release();
    IDirect3DPixelShader9* pixelShader = nullptr;
    b.m_bPixelShaderKnown = SUCCEEDED(device->GetPixelShader(&pixelShader));
    b.m_pPixelShader = pixelShader;
    if (pixelShader)
        pixelShader->Release();
    IDirect3DVertexDeclaration9* declaration = nullptr;
    b.m_bDeclarationKnown = SUCCEEDED(device->GetVertexDeclaration(&declaration));
    b.m_pDeclaration = declaration;
    if (declaration)
        declaration->Release();
    b.m_bFormatKnown = SUCCEEDED(device->GetFVF(&b.m_Format));
    b.m_bMaterialKnown = SUCCEEDED(device->GetMaterial(&b.m_Material));
    // All registers are read in one call, so its result marks either every register known or none.
    const bool vertexConstants =
        SUCCEEDED(device->GetVertexShaderConstantF(0, b.m_VertexConstants[0], TBindings::VertexConstantCount));
    memset(b.m_VertexConstantKnown, vertexConstants, sizeof(b.m_VertexConstantKnown));
    const bool pixelConstants =
        SUCCEEDED(device->GetPixelShaderConstantF(0, b.m_PixelConstants[0], TBindings::PixelConstantCount));
    memset(b.m_PixelConstantKnown, pixelConstants, sizeof(b.m_PixelConstantKnown));
}

// States are flushed while the scope is still open, which also sends waiting bindings.
// ForgetBindings then runs outside the scope and leaves every binding unknown without reading
// back.
void CDeviceManager::EndBindingScope()
{
    FlushStates();
    m_bBindingScope = false;
    ForgetBindings();
}

namespace
{
// A binding that waits keeps its object alive until it is sent: the caller may release it first.
template <class T>
void HoldWaitingBinding(T*& want, bool& pending, T* value, bool wait)
{
    // The new value takes its reference before the old one loses its own, so setting the same
    // waiting object twice never drops its last reference. A value the device already holds is
    // stored in want without a reference, and pending stays false.
    if (wait && value)
        value->AddRef();
    if (pending && want)
        want->Release();
    want = value;
    // pending tells later calls whether want owns a reference.
    pending = wait;
}

// Drops the reference of a waiting binding. want keeps its pointer, but with pending false no
// later call releases it again.
template <class T>
void ReleaseWaitingBinding(T*& want, bool& pending)
{
    if (pending && want)
        want->Release();
    pending = false;
}
} // namespace

// Releases every waiting object without sending it. A waiting vertex format holds no object, so
// only a waiting declaration is released; the shared input flag is cleared in both cases.
void CDeviceManager::DropWaitingBindings()
{
    TBindings& b = *m_pBindings;
    for (DWORD stage = 0; stage < SamplerCount; ++stage)
        ReleaseWaitingBinding(b.m_WantTextures[stage], b.m_TexturePending[stage]);
    for (UINT stream = 0; stream < TBindings::StreamCount; ++stream)
        ReleaseWaitingBinding(b.m_WantStreams[stream], b.m_StreamPending[stream]);
    ReleaseWaitingBinding(b.m_pWantIndices, b.m_bIndicesPending);
    ReleaseWaitingBinding(b.m_pWantVertexShader, b.m_bVertexShaderPending);
    ReleaseWaitingBinding(b.m_pWantPixelShader, b.m_bPixelShaderPending);
    if (b.m_bWantDeclaration)
        ReleaseWaitingBinding(b.m_pWantDeclaration, b.m_bInputPending);
    b.m_bInputPending = false;
}

void CDeviceManager::ForgetBindings()
{
    TBindings& b = *m_pBindings;
    // What waits is sent first: the code after relies on it.
    if (m_bBindingScope && m_pd3dDevice)
        FlushBindings();
    DropWaitingBindings();
    // Once the flags are cleared, no Set call can skip a binding until ReadBackBindings or
    // FlushBindings marks it known again.
    memset(b.m_TextureKnown, 0, sizeof(b.m_TextureKnown));
    memset(b.m_StreamKnown, 0, sizeof(b.m_StreamKnown));
    b.m_bIndicesKnown = false;
    b.m_bVertexShaderKnown = false;
    b.m_bPixelShaderKnown = false;
    b.m_bDeclarationKnown = false;
    b.m_bFormatKnown = false;
    b.m_bMaterialKnown = false;
    memset(b.m_VertexConstantKnown, 0, sizeof(b.m_VertexConstantKnown));
    memset(b.m_PixelConstantKnown, 0, sizeof(b.m_PixelConstantKnown));
    if (m_bBindingScope)
        ReadBackBindings();
}


// Inside a scope a binding waits for the next draw, unless the device already holds it.
HRESULT CDeviceManager::SetTexture(DWORD stage, IDirect3DBaseTexture9* texture)
{
    TBindings& b = *m_pBindings;
    // Stages at or beyond SamplerCount bypass the scope and go straight to the device.
    if (m_bBindingScope && stage < SamplerCount)
    {
        // wait is false when the device is known to hold this texture; want then takes the value
        // without a reference, and nothing is sent.
        HoldWaitingBinding(b.m_WantTextures[stage], b.m_TexturePending[stage], texture,
             !(b.m_TextureKnown[stage] && b.m_Textures[stage] == texture));
        return S_OK;
    }
    return m_pd3dDevice->SetTexture(stage, texture);
}

HRESULT CDeviceManager::SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride)
{
    TBindings& b = *m_pBindings;
    // Streams past TBindings::StreamCount bypass the scope the same way.
    if (m_bBindingScope && stream < TBindings::StreamCount)
    {
        // Without a buffer the offset and stride mean nothing.
        HoldWaitingBinding(b.m_WantStreams[stream], b.m_StreamPending[stream], buffer,
             !(b.m_StreamKnown[stream] && b.m_Streams[stream] == buffer &&
               (!buffer || (b.m_StreamOffsets[stream] == offset && b.m_StreamStrides[stream] == stride))));
        // Offset and stride are stored even when nothing waits; FlushBindings reads them only for
        // pending streams.
        b.m_WantStreamOffsets[stream] = offset;
        b.m_WantStreamStrides[stream] = stride;
        return S_OK;
    }
    return m_pd3dDevice->SetStreamSource(stream, buffer, offset, stride);
}

namespace
{
// One binding held by the scope: inside it a value waits for the next draw unless the device
// holds it; outside it the value is sent at once.
template <class T, class TSet>
HRESULT SetHeldBinding(bool scope, T* held, bool known, T*& want, bool& pending, T* value, TSet set)
{
    // Outside a scope the device call runs at once and nothing is recorded, so the binding stays
    // unknown.
    if (!scope)
        return set();
    HoldWaitingBinding(want, pending, value, !(known && held == value));
    return S_OK;
}

// Sends a waiting binding; the device holds it from then on if it took it.
template <class T, class TSet>
void SendHeldBinding(T*& held, bool& known, T*& want, bool& pending, TSet set)
{
    if (!pending)
        return;
    // The device's answer decides known. held takes the value even on failure, but as unknown it
    // is never used to skip a call.
    const HRESULT hr = set(want);
    held = want;
    known = SUCCEEDED(hr);
    ReleaseWaitingBinding(want, pending);
}
} // namespace

HRESULT CDeviceManager::SetIndices(IDirect3DIndexBuffer9* buffer)
{
    TBindings& b = *m_pBindings;
    return SetHeldBinding(m_bBindingScope, b.m_pIndices, b.m_bIndicesKnown, b.m_pWantIndices, b.m_bIndicesPending,
                          buffer, [&] { return m_pd3dDevice->SetIndices(buffer); });
}

HRESULT CDeviceManager::SetVertexShader(IDirect3DVertexShader9* shader)
{
    TBindings& b = *m_pBindings;
    return SetHeldBinding(m_bBindingScope, b.m_pVertexShader, b.m_bVertexShaderKnown, b.m_pWantVertexShader,
                          b.m_bVertexShaderPending, shader, [&] { return m_pd3dDevice->SetVertexShader(shader); });
}

HRESULT CDeviceManager::SetPixelShader(IDirect3DPixelShader9* shader)
{
    TBindings& b = *m_pBindings;
    return SetHeldBinding(m_bBindingScope, b.m_pPixelShader, b.m_bPixelShaderKnown, b.m_pWantPixelShader,
                          b.m_bPixelShaderPending, shader, [&] { return m_pd3dDevice->SetPixelShader(shader); });
}

// A declaration replaces the vertex format on the device, and the other way round: one waiting
// vertex input for both.
HRESULT CDeviceManager::SetVertexDeclaration(IDirect3DVertexDeclaration9* declaration)
{
    TBindings& b = *m_pBindings;
    if (!m_bBindingScope)
        return m_pd3dDevice->SetVertexDeclaration(declaration);
    // After a waiting vertex format, want holds no reference, so it is cleared to keep
    // HoldWaitingBinding from releasing a pointer it does not own.
    if (!b.m_bWantDeclaration)
        b.m_pWantDeclaration = nullptr;
    b.m_bWantDeclaration = true;
    // The declaration and the vertex format share m_bInputPending, so whichever of them was set
    // last is what FlushBindings sends.
    HoldWaitingBinding(b.m_pWantDeclaration, b.m_bInputPending, declaration,
         !(b.m_bDeclarationKnown && b.m_pDeclaration == declaration));
    return S_OK;
}

HRESULT CDeviceManager::SetFVF(DWORD format)
{
    TBindings& b = *m_pBindings;
    if (!m_bBindingScope)
        return m_pd3dDevice->SetFVF(format);
    // A format replaces a waiting declaration, whose reference is dropped here.
    if (b.m_bWantDeclaration)
        ReleaseWaitingBinding(b.m_pWantDeclaration, b.m_bInputPending);
    b.m_bWantDeclaration = false;
    b.m_WantFormat = format;
    // The format waits unless the device is known to hold this exact format already.
    b.m_bInputPending = !(b.m_bFormatKnown && b.m_Format == format);
    return S_OK;
}

// Sends each waiting binding and records what the device then holds: textures, then streams,
// indices, both shaders, and last the vertex input.
void CDeviceManager::FlushBindings()
{
    TBindings& b = *m_pBindings;
    IDirect3DDevice9* device = m_pd3dDevice;
    for (DWORD stage = 0; stage < SamplerCount; ++stage)
        SendHeldBinding(b.m_Textures[stage], b.m_TextureKnown[stage], b.m_WantTextures[stage], b.m_TexturePending[stage],
                        [&](IDirect3DBaseTexture9* texture) { return device->SetTexture(stage, texture); });
    for (UINT stream = 0; stream < TBindings::StreamCount; ++stream)
    {
        // Streams are sent here directly, because SendHeldBinding cannot carry an offset and a
        // stride.
        if (!b.m_StreamPending[stream])
            continue;
        const HRESULT hr = device->SetStreamSource(stream, b.m_WantStreams[stream], b.m_WantStreamOffsets[stream],
                                                   b.m_WantStreamStrides[stream]);
        b.m_Streams[stream] = b.m_WantStreams[stream];
        b.m_StreamOffsets[stream] = b.m_WantStreamOffsets[stream];
        b.m_StreamStrides[stream] = b.m_WantStreamStrides[stream];
        b.m_StreamKnown[stream] = SUCCEEDED(hr);
        ReleaseWaitingBinding(b.m_WantStreams[stream], b.m_StreamPending[stream]);
    }
    SendHeldBinding(b.m_pIndices, b.m_bIndicesKnown, b.m_pWantIndices, b.m_bIndicesPending,
                    [&](IDirect3DIndexBuffer9* buffer) { return device->SetIndices(buffer); });
    SendHeldBinding(b.m_pVertexShader, b.m_bVertexShaderKnown, b.m_pWantVertexShader, b.m_bVertexShaderPending,
                    [&](IDirect3DVertexShader9* shader) { return device->SetVertexShader(shader); });
    SendHeldBinding(b.m_pPixelShader, b.m_bPixelShaderKnown, b.m_pWantPixelShader, b.m_bPixelShaderPending,
                    [&](IDirect3DPixelShader9* shader) { return device->SetPixelShader(shader); });
    if (b.m_bInputPending)
    {
        if (b.m_bWantDeclaration)
        {
            const HRESULT hr = device->SetVertexDeclaration(b.m_pWantDeclaration);
            b.m_pDeclaration = b.m_pWantDeclaration;
            b.m_bDeclarationKnown = SUCCEEDED(hr);
            // A declaration replaces the vertex format on the device, so the known format is
            // dropped; the format branch below drops the known declaration in the same way.
            b.m_bFormatKnown = false;
            ReleaseWaitingBinding(b.m_pWantDeclaration, b.m_bInputPending);
        }
        else
        {
            // The format holds no reference, so the flag is cleared directly.
            b.m_bInputPending = false;
            const HRESULT hr = device->SetFVF(b.m_WantFormat);
            b.m_Format = b.m_WantFormat;
            b.m_bFormatKnown = SUCCEEDED(hr);
            b.m_bDeclarationKnown = false;
        }
    }
}

// Inside a scope a known, identical material is skipped. Outside a scope the device is always
// called, and the material stays unknown.
HRESULT CDeviceManager::SetMaterial(const D3DMATERIAL9* material)
{
    TBindings& b = *m_pBindings;
    if (m_bBindingScope && b.m_bMaterialKnown && memcmp(&b.m_Material, material, sizeof(D3DMATERIAL9)) == 0)
        return S_OK;
    const HRESULT hr = m_pd3dDevice->SetMaterial(material);
    b.m_Material = *material;
    b.m_bMaterialKnown = m_bBindingScope && SUCCEEDED(hr);
    return hr;
}

namespace
{
// Sets the registers that differ from the copy, in runs, and updates the copy; registers beyond
// the copy go to the device as they are.
template <class TSet>
HRESULT SetConstantRuns(bool scope, float (*copy)[4], bool* known, UINT size, UINT first, const float* data, UINT count,
                        TSet set)
{
    // Outside a scope, or when the range runs past the copy, every register is sent as given, and
    // the covered registers inside the copy become unknown. For example, size 256, first 250 and
    // count 10 mark registers 250 to 255 unknown.
    if (!scope || first >= size || count > size - first)
    {
        for (UINT i = first; i < size && i < first + count; ++i)
            known[i] = false;
        return set(first, data, count);
    }
    HRESULT result = S_OK;
    UINT i = 0;
    // Example: with count 4, where registers 0 and 3 match the copy, register 0 is skipped,
    // registers 1 and 2 go out as one call of 2 registers, and register 3 is skipped.
    while (i < count)
    {
        // Skip registers the device already holds.
        while (i < count && known[first + i] && memcmp(copy[first + i], data + i * 4, 4 * sizeof(float)) == 0)
            ++i;
        if (i == count)
            break;
        UINT end = i + 1;
        while (end < count && !(known[first + end] && memcmp(copy[first + end], data + end * 4, 4 * sizeof(float)) == 0))
            ++end;
        const HRESULT hr = set(first + i, data + i * 4, end - i);
        // The copy takes the data whatever the result, and a failed run is marked unknown so it is
        // sent again next time. The last failure is returned, but later runs are still sent.
        for (UINT r = i; r < end; ++r)
        {
            memcpy(copy[first + r], data + r * 4, 4 * sizeof(float));
            known[first + r] = SUCCEEDED(hr);
        }
        if (FAILED(hr))
            result = hr;
        i = end;
    }
    return result;
}
} // namespace

HRESULT CDeviceManager::SetVertexShaderConstantF(UINT first, const float* data, UINT count)
{
    TBindings& b = *m_pBindings;
    IDirect3DDevice9* device = m_pd3dDevice;
    return SetConstantRuns(m_bBindingScope, b.m_VertexConstants, b.m_VertexConstantKnown, TBindings::VertexConstantCount,
                           first, data, count, [device](UINT f, const float* d, UINT c) {
                               return device->SetVertexShaderConstantF(f, d, c);
                           });
}

HRESULT CDeviceManager::SetPixelShaderConstantF(UINT first, const float* data, UINT count)
{
    TBindings& b = *m_pBindings;
    IDirect3DDevice9* device = m_pd3dDevice;
    return SetConstantRuns(m_bBindingScope, b.m_PixelConstants, b.m_PixelConstantKnown, TBindings::PixelConstantCount,
                           first, data, count, [device](UINT f, const float* d, UINT c) {
                               return device->SetPixelShaderConstantF(f, d, c);
                           });
}

// After a draw from user memory the device holds no buffer in stream 0; a failed draw leaves
// it unknown.
void CDeviceManager::UnbindStreamZero(bool drawn)
{
    TBindings& b = *m_pBindings;
    b.m_Streams[0] = nullptr;
    b.m_StreamOffsets[0] = 0;
    b.m_StreamStrides[0] = 0;
    // Outside a scope stream 0 stays unknown, as every binding does there.
    b.m_StreamKnown[0] = m_bBindingScope && drawn;
}

// A state sent here stays in the waiting list; the next flush finds the device holding it.
void CDeviceManager::FlushClearStates()
{
    TDeviceStates& d = *m_pDeviceStates;
    // Only these two render states are written here; every other changed state still waits for
    // FlushStates.
    for (DWORD state : {D3DRS_SCISSORTESTENABLE, D3DRS_SRGBWRITEENABLE})
        if (d.m_Render[state] != m_RenderStates[state])
        {
            WriteRenderState(state, m_RenderStates[state]);
            d.m_Render[state] = m_RenderStates[state];
        }
}

HRESULT CDeviceManager::DrawPrimitiveUP(D3DPRIMITIVETYPE type, UINT count, const void* vertices, UINT stride)
{
    // Flushed first, so the draw uses every cached state and waiting binding.
    FlushStates();
    const HRESULT hr = m_pd3dDevice->DrawPrimitiveUP(type, count, vertices, stride);
    UnbindStreamZero(SUCCEEDED(hr));
    return hr;
}

HRESULT CDeviceManager::DrawIndexedPrimitiveUP(D3DPRIMITIVETYPE type, UINT minIndex, UINT vertexCount, UINT count,
                                               const void* indices, D3DFORMAT indexFormat, const void* vertices,
                                               UINT stride)
{
    FlushStates();
    const HRESULT hr =
        m_pd3dDevice->DrawIndexedPrimitiveUP(type, minIndex, vertexCount, count, indices, indexFormat, vertices, stride);
    UnbindStreamZero(SUCCEEDED(hr));
    TBindings& b = *m_pBindings;
    // The user-memory indexed draw also leaves no index buffer bound.
    b.m_pIndices = nullptr;
    b.m_bIndicesKnown = m_bBindingScope && SUCCEEDED(hr);
    return hr;
}

// Debug comparison of the binding record with the device. Any waiting binding is reported first,
// since the device cannot hold it yet; then each known binding is asked for. Returns null without
// a device or when everything matches, and otherwise a short name of the first mismatch.
const char* CDeviceManager::FindStaleBinding() const
{
    if (!m_pd3dDevice)
        return nullptr;
    const TBindings& b = *m_pBindings;
    IDirect3DDevice9* device = m_pd3dDevice;
    for (DWORD stage = 0; stage < SamplerCount; ++stage)
        if (b.m_TexturePending[stage])
            return "texture waiting";
    for (UINT stream = 0; stream < TBindings::StreamCount; ++stream)
        if (b.m_StreamPending[stream])
            return "stream waiting";
    if (b.m_bIndicesPending || b.m_bVertexShaderPending || b.m_bPixelShaderPending || b.m_bInputPending)
        return "binding waiting";
    // The device answers with a reference; only the pointer is compared.
    const auto same = [](IUnknown* held, IUnknown* answer) {
        if (answer)
            answer->Release();
        return held == answer;
    };
    for (DWORD stage = 0; stage < SamplerCount; ++stage)
    {
        IDirect3DBaseTexture9* texture = nullptr;
        if (b.m_TextureKnown[stage] && (FAILED(device->GetTexture(stage, &texture)) || !same(b.m_Textures[stage], texture)))
            return "texture";
    }
    for (UINT stream = 0; stream < TBindings::StreamCount; ++stream)
    {
        IDirect3DVertexBuffer9* buffer = nullptr;
        UINT offset = 0, stride = 0;
        // Offset and stride are compared only when a buffer is bound; an empty stream matches on
        // the pointer alone.
        if (b.m_StreamKnown[stream] &&
            (FAILED(device->GetStreamSource(stream, &buffer, &offset, &stride)) || !same(b.m_Streams[stream], buffer) ||
             (b.m_Streams[stream] && (offset != b.m_StreamOffsets[stream] || stride != b.m_StreamStrides[stream]))))
            return "stream";
    }
    IDirect3DIndexBuffer9* indices = nullptr;
    if (b.m_bIndicesKnown && (FAILED(device->GetIndices(&indices)) || !same(b.m_pIndices, indices)))
        return "indices";
    IDirect3DVertexShader9* vertexShader = nullptr;
    if (b.m_bVertexShaderKnown &&
        (FAILED(device->GetVertexShader(&vertexShader)) || !same(b.m_pVertexShader, vertexShader)))
        return "vertex shader";
    IDirect3DPixelShader9* pixelShader = nullptr;
    if (b.m_bPixelShaderKnown && (FAILED(device->GetPixelShader(&pixelShader)) || !same(b.m_pPixelShader, pixelShader)))
        return "pixel shader";
    IDirect3DVertexDeclaration9* declaration = nullptr;
    if (b.m_bDeclarationKnown &&
        (FAILED(device->GetVertexDeclaration(&declaration)) || !same(b.m_pDeclaration, declaration)))
        return "vertex declaration";
    DWORD format = 0;
    if (b.m_bFormatKnown && (FAILED(device->GetFVF(&format)) || format != b.m_Format))
        return "vertex format";
    D3DMATERIAL9 material;
    if (b.m_bMaterialKnown &&
        (FAILED(device->GetMaterial(&material)) || memcmp(&material, &b.m_Material, sizeof(material)) != 0))
        return "material";
    std::vector<float> registers(TBindings::VertexConstantCount * 4);
    // Registers are compared only where they are known; a failed read skips that whole group.
    if (SUCCEEDED(device->GetVertexShaderConstantF(0, registers.data(), TBindings::VertexConstantCount)))
        for (UINT r = 0; r < TBindings::VertexConstantCount; ++r)
            if (b.m_VertexConstantKnown[r] && memcmp(b.m_VertexConstants[r], &registers[r * 4], 4 * sizeof(float)) != 0)
                return "vertex shader constant";
    if (SUCCEEDED(device->GetPixelShaderConstantF(0, registers.data(), TBindings::PixelConstantCount)))
        for (UINT r = 0; r < TBindings::PixelConstantCount; ++r)
            if (b.m_PixelConstantKnown[r] && memcmp(b.m_PixelConstants[r], &registers[r * 4], 4 * sizeof(float)) != 0)
                return "pixel shader constant";
    return nullptr;
}

// Inside a scope a known material is answered from the record. Otherwise the device is asked, and
// without a device D3DERR_INVALIDCALL is returned.
HRESULT CDeviceManager::GetMaterial(D3DMATERIAL9* material) const
{
    if (m_bBindingScope && m_pBindings->m_bMaterialKnown)
    {
        *material = m_pBindings->m_Material;
        return S_OK;
    }
    return m_pd3dDevice ? m_pd3dDevice->GetMaterial(material) : D3DERR_INVALIDCALL;
}

// Answers from the slot without asking the device. The light is copied even when it is disabled,
// but E_FAIL is then returned.
HRESULT CDeviceManager::GetLight(DWORD index, D3DLIGHT9* light) const
{
    *light = m_Lights[index].m_Light;
    return m_Lights[index].m_bEnabled ? S_OK : E_FAIL;
}

// m_TotalBytes counts all tracked memory; created and loaded textures are also counted separately.
void CDeviceManager::AddCreatedTextureBytes(DWORD bytes)
{
    m_TotalBytes += bytes;
    m_CreatedTextureBytes += bytes;
}

void CDeviceManager::AddLoadedTextureBytes(DWORD bytes)
{
    m_TotalBytes += bytes;
    m_LoadedTextureBytes += bytes;
}

// Bytes are counted only on success, using the requested length.
HRESULT CDeviceManager::CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool,
                                           IDirect3DVertexBuffer9** buffer)
{
    const HRESULT hr = m_pd3dDevice->CreateVertexBuffer(length, usage, fvf, pool, buffer, nullptr);
    if (SUCCEEDED(hr))
    {
        m_TotalBytes += length;
        m_VertexBufferBytes += length;
    }
    return hr;
}

HRESULT CDeviceManager::CreateIndexBuffer(UINT length, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                          IDirect3DIndexBuffer9** buffer)
{
    const HRESULT hr = m_pd3dDevice->CreateIndexBuffer(length, usage, format, pool, buffer, nullptr);
    if (SUCCEEDED(hr))
    {
        m_TotalBytes += length;
        m_IndexBufferBytes += length;
    }
    return hr;
}

// Creates a single-level render target in the default pool; its bytes come from the level
// descriptions.
HRESULT CDeviceManager::CreateRenderTargetTexture(UINT width, UINT height, D3DFORMAT format,
                                                  IDirect3DTexture9** texture)
{
    const HRESULT hr = m_pd3dDevice->CreateTexture(width, height, 1, D3DUSAGE_RENDERTARGET, format, D3DPOOL_DEFAULT,
                                                   texture, nullptr);
    if (SUCCEEDED(hr))
        AddCreatedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateRenderTargetTextureD3DX(UINT width, UINT height, D3DFORMAT format,
                                                      IDirect3DTexture9** texture)
{
    const HRESULT hr =
        D3DXCreateTexture(m_pd3dDevice, width, height, 1, D3DUSAGE_RENDERTARGET, format, D3DPOOL_DEFAULT, texture);
    if (SUCCEEDED(hr))
        AddCreatedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateCubeTexture(UINT edgeLength, D3DFORMAT format, IDirect3DCubeTexture9** texture)
{
    const HRESULT hr = D3DXCreateCubeTexture(m_pd3dDevice, edgeLength, 1, 0, format, D3DPOOL_MANAGED, texture);
    if (SUCCEEDED(hr))
        AddCreatedTextureBytes(GetCubeTextureByteSize(*texture));
    return hr;
}

// One level of 256x256 X8R8G8B8 on six faces counts 256*256*4*6 = 1572864 bytes.
HRESULT CDeviceManager::CreateNormalizationCubeTexture()
{
    const HRESULT hr = m_pd3dDevice->CreateCubeTexture(256, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED,
                                                       &g_pNormalizationCubeTexture, nullptr);
    if (SUCCEEDED(hr))
        AddCreatedTextureBytes(GetCubeTextureByteSize(g_pNormalizationCubeTexture));
    return hr;
}

HRESULT CDeviceManager::CreateDepthStencilSurface(UINT width, UINT height, D3DFORMAT format,
                                                  IDirect3DSurface9** surface)
{
    // Created without multisampling and with Discard set. The surface bytes are added to the
    // created-texture total, and D24S8 counts 4 bytes per pixel.
    const HRESULT hr = m_pd3dDevice->CreateDepthStencilSurface(width, height, format, D3DMULTISAMPLE_NONE, 0, TRUE,
                                                               surface, nullptr);
    if (SUCCEEDED(hr))
        AddCreatedTextureBytes(GetSurfaceByteSize(*surface));
    return hr;
}

HRESULT CDeviceManager::CreateTextureFromFileInMemoryEx(const void* data, UINT size, UINT width, UINT height,
                                                        UINT mipLevels, D3DFORMAT format, DWORD filter,
                                                        DWORD mipFilter, D3DXIMAGE_INFO* srcInfo,
                                                        IDirect3DTexture9** texture)
{
    // A refused header returns D3DERR_INVALIDCALL before any decoder runs.
    if (!IsImageInMemorySane(data, size))
        return D3DERR_INVALIDCALL;
    // Wine's D3DX decodes an image twice and converts it pixel by pixel: several times the decode.
    HRESULT hr = CreateImageTextureInMemory(m_pd3dDevice, data, size, width, height, mipLevels, format, filter,
                                           mipFilter, srcInfo, texture);
    // S_FALSE from CreateImageTextureInMemory means it built no texture; D3DX then loads the image
    // into the managed pool with no color key.
    if (hr == S_FALSE)
        hr = D3DXCreateTextureFromFileInMemoryEx(m_pd3dDevice, data, size, width, height, mipLevels, 0, format,
                                                 D3DPOOL_MANAGED, filter, mipFilter, 0, srcInfo, nullptr, texture);
    if (SUCCEEDED(hr))
        AddLoadedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateTextureFromFileInMemory(const void* data, UINT size, IDirect3DTexture9** texture)
{
    if (!IsImageInMemorySane(data, size))
        return D3DERR_INVALIDCALL;
    const HRESULT hr = D3DXCreateTextureFromFileInMemory(m_pd3dDevice, data, size, texture);
    if (SUCCEEDED(hr))
        AddLoadedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateCubeTextureFromFileInMemory(const void* data, UINT size,
                                                          IDirect3DCubeTexture9** texture)
{
    if (!IsImageInMemorySane(data, size))
        return D3DERR_INVALIDCALL;
    const HRESULT hr = D3DXCreateCubeTextureFromFileInMemory(m_pd3dDevice, data, size, texture);
    if (SUCCEEDED(hr))
        AddLoadedTextureBytes(GetCubeTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateTextureFromFileEx(const char* fileName, D3DXIMAGE_INFO* srcInfo,
                                                IDirect3DTexture9** texture)
{
    if (!IsImageFileSane(fileName))
        return D3DERR_INVALIDCALL;
    // Loads the full size from the file, with one mip level, the file's format, the managed pool,
    // default filters and no color key.
    const HRESULT hr = D3DXCreateTextureFromFileExA(m_pd3dDevice, fileName, D3DX_DEFAULT, D3DX_DEFAULT, 1, 0,
                                                    D3DFMT_UNKNOWN, D3DPOOL_MANAGED, D3DX_DEFAULT, D3DX_DEFAULT, 0,
                                                    srcInfo, nullptr, texture);
    if (SUCCEEDED(hr))
        AddLoadedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateTextureFromFile(const char* fileName, IDirect3DTexture9** texture)
{
    if (!IsImageFileSane(fileName))
        return D3DERR_INVALIDCALL;
    const HRESULT hr = D3DXCreateTextureFromFileA(m_pd3dDevice, fileName, texture);
    if (SUCCEEDED(hr))
        AddLoadedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateTextureFromResourceEx(const char* resourceName, D3DXIMAGE_INFO* srcInfo,
                                                    IDirect3DTexture9** texture)
{
    // GetModuleHandleA(nullptr) gives the executable's own module, so the resource is looked up
    // there. No header check runs for resources.
    const HRESULT hr = D3DXCreateTextureFromResourceExA(m_pd3dDevice, GetModuleHandleA(nullptr), resourceName,
                                                        D3DX_DEFAULT, D3DX_DEFAULT, 1, 0, D3DFMT_UNKNOWN,
                                                        D3DPOOL_MANAGED, D3DX_DEFAULT, D3DX_DEFAULT, 0, srcInfo,
                                                        nullptr, texture);
    if (SUCCEEDED(hr))
        AddLoadedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

HRESULT CDeviceManager::CreateTextureFromResource(HMODULE module, const char* resourceName,
                                                  IDirect3DTexture9** texture)
{
    const HRESULT hr = D3DXCreateTextureFromResourceA(m_pd3dDevice, module, resourceName, texture);
    if (SUCCEEDED(hr))
        AddLoadedTextureBytes(GetTextureByteSize(*texture));
    return hr;
}

// Counterparts of the create calls; the caller passes the same length it created with.
void CDeviceManager::ReleaseVertexBufferBytes(DWORD bytes)
{
    m_VertexBufferBytes -= bytes;
    m_TotalBytes -= bytes;
}

void CDeviceManager::ReleaseIndexBufferBytes(DWORD bytes)
{
    m_IndexBufferBytes -= bytes;
    m_TotalBytes -= bytes;
}

// Only the formats listed here are counted; any other format returns 0, which leaves its memory
// out of the totals.
DWORD CDeviceManager::GetBytesPerPixel(D3DFORMAT format)
{
    switch (format)
    {
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
    case D3DFMT_D24S8:
    case D3DFMT_D24X8:
    case D3DFMT_G16R16F:
        return 4;
    case D3DFMT_R5G6B5:
    case D3DFMT_A1R5G5B5:
    case D3DFMT_A4R4G4B4:
    case D3DFMT_R16F:
        return 2;
    default:
        return 0;
    }
}

// Sums every mip level. For example, 256x256 A8R8G8B8 with two levels gives 262144 + 65536 =
// 327680. A level whose description fails adds nothing.
DWORD CDeviceManager::GetTextureByteSize(IDirect3DTexture9* texture)
{
    if (!texture)
        return 0;
    DWORD bytes = 0;
    const DWORD levels = texture->GetLevelCount();
    for (DWORD i = 0; i < levels; ++i)
    {
        D3DSURFACE_DESC desc;
        if (SUCCEEDED(texture->GetLevelDesc(i, &desc)))
            bytes += LevelByteSize(desc.Width, desc.Height, desc.Format);
    }
    return bytes;
}

DWORD CDeviceManager::GetCubeTextureByteSize(IDirect3DCubeTexture9* texture)
{
    if (!texture)
        return 0;
    DWORD bytes = 0;
    const DWORD levels = texture->GetLevelCount();
    for (DWORD i = 0; i < levels; ++i)
    {
        D3DSURFACE_DESC desc;
        if (SUCCEEDED(texture->GetLevelDesc(i, &desc)))
            bytes += LevelByteSize(desc.Width, desc.Height, desc.Format);
    }
    // Level sizes are summed for one face, then multiplied by the six faces.
    return bytes * 6;
}

DWORD CDeviceManager::GetSurfaceByteSize(IDirect3DSurface9* surface)
{
    if (!surface)
        return 0;
    D3DSURFACE_DESC desc;
    if (FAILED(surface->GetDesc(&desc)))
        return 0;
    return LevelByteSize(desc.Width, desc.Height, desc.Format);
}

// One static struct is zeroed and refilled on each call, so the pointer stays valid but its
// content changes with the next call. Without a device it stays all zero.
D3DCAPS9* CDeviceManager::GetDeviceCaps()
{
    static D3DCAPS9 caps;
    memset(&caps, 0, sizeof(caps));
    if (m_pd3dDevice)
        m_pd3dDevice->GetDeviceCaps(&caps);
    return &caps;
}

bool CDeviceManager::ResetDevice(D3DPRESENT_PARAMETERS* presentParameters)
{
    // Direct3D 9 refuses Reset while default-pool resources exist, so device objects are told
    // first.
    ReleaseDeviceObjects();

    const HRESULT hr = m_pd3dDevice->Reset(presentParameters);
    if (FAILED(hr))
    {
        // On failure the error is logged, the thread sleeps 500 ms, and false is returned with the
        // objects still released.
        PrintToLog(&g_Log, "FAILED to reset device: %s\n", DXGetErrorString(hr));
        Sleep(500);
        return false;
    }
    // On success the caches go back to device defaults before the objects restore, so any states
    // they set are cached correctly.
    SetDevice(m_pd3dDevice);
    RestoreDeviceObjects();
    return true;
}

void CDeviceManager::ReleaseDeviceObjects()
{
    // Objects are notified in list order.
    for (CDeviceObject* object : m_DeviceObjects)
        object->OnDeviceLost();
}

void CDeviceManager::RestoreDeviceObjects()
{
    // An object made by a notice joins the list's end and is told too.
    for (CDeviceObject* object : m_DeviceObjects)
        object->OnDeviceRestored();
}

void CDeviceManager::AddDeviceObject(CDeviceObject* object)
{
    // Objects are notified in the order they were added.
    m_DeviceObjects.push_back(object);
}

void CDeviceManager::RemoveDeviceObject(CDeviceObject* object)
{
    // list remove drops every entry equal to the pointer.
    m_DeviceObjects.remove(object);
}

// Every device object registers itself with the instance from GetInstance when it is constructed,
// and removes itself when it is destroyed.
CDeviceObject::CDeviceObject()
{
    CDeviceManager::GetInstance()->AddDeviceObject(this);
}

CDeviceObject::~CDeviceObject()
{
    CDeviceManager::GetInstance()->RemoveDeviceObject(this);
}
