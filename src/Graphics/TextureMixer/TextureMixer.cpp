/*
 * Renders a mix of two tiled textures into a target texture with the fixed-function pipeline,
 * scrolling each texture's coordinates over time. Render makes sure a target exists, recreating an
 * owned one after OnDeviceLost. It picks a technique the device validates while m_bChooseTechnique
 * is set, scrolls by the timer's elapsed time, and points the render target, depth surface and
 * viewport at the target. It then draws through DrawTechnique and restores the saved state. Mix
 * mode 2 uses technique 5, mode 1 uses technique 4, and any other mode tries 1, then 2.
 */
#include <Engine/TextureMixer.h>

#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>

#include <d3dx9.h>

#undef LOG_ERROR_LINE // each source of a batch logs its own path
#define LOG_ERROR_LINE() PrintToLog(&g_Log, "Error in %s, line %u\n", __FILE__, unsigned(__LINE__))

namespace
{
// Triangles (0,1,2) and (2,3,0) over the corners top-left, top-right, bottom-right, bottom-left,
// in the order BuildQuad writes them.
const WORD QuadIndices[6] = {0, 1, 2, 2, 3, 0};

// Level-0 size of a texture; false when it cannot be read.
bool GetLevelSize(IDirect3DTexture9* texture, UINT& width, UINT& height)
{
    D3DSURFACE_DESC desc;
    // The outputs are left untouched on failure, so callers set them to 0 first.
    if (!texture || FAILED(texture->GetLevelDesc(0, &desc)))
        return false;
    width = desc.Width;
    height = desc.Height;
    return true;
}

void DisableStage(CDeviceManager* wrapper, DWORD stage)
{
    wrapper->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
    wrapper->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
}
} // namespace

TextureMixer::TextureMixer(IDirect3DTexture9* texture1, IDirect3DTexture9* texture2, IDirect3DTexture9* target,
                           float scale1, float scale2)
    : m_Timer(1.0f, 0.0f, GetGlobalTimer())
    , m_pTexture1(texture1)
    , m_pTexture2(texture2)
    , m_pTarget(target)
    , m_Viewport{0, 0, 0, 0, 0.0f, 1.0f}
    , m_Indices(QuadIndices, QuadIndices + 6)
    , m_fScale1(scale1)
    , m_fScale2(scale2)
    , m_MixAlpha(DefaultMixAlpha)
    , m_bChooseTechnique(true)
    , m_nTechnique(0)
    , m_nMixMode(0)
    , m_bOwnTarget(false)
    , m_nOwnWidth(0)
    , m_nOwnHeight(0)
    , m_OwnFormat(D3DFMT_UNKNOWN)
    , m_bValidationLogged(false)
{
    for (float& speed : m_MoveSpeed)
        speed = 0.0f;
    UINT width = 0, height = 0;
    // Without a readable target the quad stays empty, and Render fails until a target with a size
    // is set.
    if (GetLevelSize(target, width, height))
    {
        m_Viewport.Width = width;
        m_Viewport.Height = height;
        BuildQuad();
    }
}

TextureMixer::TextureMixer(IDirect3DTexture9* texture1, IDirect3DTexture9* texture2, UINT width, UINT height,
                           D3DFORMAT format, float scale1, float scale2)
    : TextureMixer(texture1, texture2, nullptr, scale1, scale2)
{
    m_bOwnTarget = true;
    m_nOwnWidth = width;
    m_nOwnHeight = height;
    m_OwnFormat = format;
    CreateOwnTarget();
}

TextureMixer::~TextureMixer()
{
    // Only a target the mixer created is released.
    if (m_bOwnTarget && m_pTarget)
        m_pTarget->Release();
}

void TextureMixer::OnDeviceLost()
{
    if (!m_pTarget)
        return;
    // Render-target textures live in the default pool, which must be freed before a device reset.
    // A caller's target is only forgotten, so Render fails until SetTargetTexture supplies one,
    // while an owned target is recreated on the next Render.
    if (m_bOwnTarget)
        m_pTarget->Release();
    m_pTarget = nullptr;
    if (m_TargetHandler)
        m_TargetHandler(nullptr);
}

bool TextureMixer::CreateOwnTarget()
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    IDirect3DTexture9* texture = nullptr;
    // Without a device, creation is not attempted and the failure is logged as E_FAIL.
    const HRESULT hr = wrapper->GetDevice()
                           ? wrapper->CreateRenderTargetTextureD3DX(m_nOwnWidth, m_nOwnHeight, m_OwnFormat, &texture)
                           : E_FAIL;
    if (FAILED(hr) || !texture)
    {
        PrintToLog(&g_Log, "FAILED to create the texture mixer's target (%ux%u): %s\n", m_nOwnWidth, m_nOwnHeight,
                   DXGetErrorString(hr));
        return false;
    }
    m_pTarget = texture;
    UINT width = 0, height = 0;
    GetLevelSize(texture, width, height);
    // The quad is rebuilt only when none exists or the size differs, which also resets any scroll
    // offsets.
    if (m_Vertices.empty() || width != m_Viewport.Width || height != m_Viewport.Height)
    {
        m_Viewport.Width = width;
        m_Viewport.Height = height;
        BuildQuad();
    }
    // The handler learns of every new owned target, just as it learns of null in OnDeviceLost.
    if (m_TargetHandler)
        m_TargetHandler(texture);
    return true;
}

void TextureMixer::BuildQuad()
{
    const float w = static_cast<float>(m_Viewport.Width);
    const float h = static_cast<float>(m_Viewport.Height);
    const float s1 = m_fScale1, s2 = m_fScale2;
    // Stage 1 coordinates run 0..m_fScale1 and stage 2 coordinates run 0..m_fScale2 across the
    // quad. With wrap addressing, texture 1 repeats scale1 times each way, so scale 3 tiles it 3 x
    // 3. Rebuilding discards any scroll offsets.
    m_Vertices.assign({
        {0, 0, 0, 1, 0xFFFFFFFF, 0, 0, 0, 0, 0},
        {w, 0, 0, 1, 0xFFFFFFFF, 0, s1, 0, s2, 0},
        {w, h, 0, 1, 0xFFFFFFFF, 0, s1, s1, s2, s2},
        {0, h, 0, 1, 0xFFFFFFFF, 0, 0, s1, 0, s2},
    });
}

void TextureMixer::SetTargetTexture(IDirect3DTexture9* texture)
{
    // Switching to another texture releases an owned previous target. Afterwards the mixer owns
    // nothing and never recreates the target itself.
    if (m_bOwnTarget && m_pTarget && m_pTarget != texture)
        m_pTarget->Release();
    m_bOwnTarget = false;
    m_pTarget = texture;
    UINT width = 0, height = 0;
    // A null or unreadable texture keeps the old quad and viewport.
    if (!GetLevelSize(texture, width, height))
        return;
    if (!m_Vertices.empty() && width == m_Viewport.Width && height == m_Viewport.Height)
        return;
    m_Viewport.Width = width;
    m_Viewport.Height = height;
    BuildQuad();
}

void TextureMixer::SetMixMode(int mode)
{
    m_nMixMode = mode;
    // Forces the next Render to validate again and lets validation failures be logged once more.
    m_bChooseTechnique = true;
    m_bValidationLogged = false;
}

void TextureMixer::SetOffset1(float du, float dv)
{
    if (m_Vertices.size() != 4)
        return;
    const float s = m_fScale1;
    // The coordinates are set absolutely, not added, so any scrolling so far is replaced: scale 2
    // with du 0.5 gives u from 0.5 to 2.5.
    const float base[4][2] = {{0, 0}, {s, 0}, {s, s}, {0, s}};
    for (int i = 0; i < 4; ++i)
    {
        m_Vertices[i].tu1 = base[i][0] + du;
        m_Vertices[i].tv1 = base[i][1] + dv;
    }
}

void TextureMixer::SetOffset2(float du, float dv)
{
    if (m_Vertices.size() != 4)
        return;
    const float s = m_fScale2;
    const float base[4][2] = {{0, 0}, {s, 0}, {s, s}, {0, s}};
    for (int i = 0; i < 4; ++i)
    {
        m_Vertices[i].tu2 = base[i][0] + du;
        m_Vertices[i].tv2 = base[i][1] + dv;
    }
}

void TextureMixer::LogValidation(const char* format, HRESULT result)
{
    // Silent once ChooseTechnique has failed, until SetMixMode clears the flag.
    if (m_bValidationLogged)
        return;
    PrintToLog(&g_Log, format, DXGetErrorString(result));
}

HRESULT TextureMixer::ValidateStages(IDirect3DDevice9* device)
{
    DWORD passes = 0;
    // ValidateDevice reports whether the current stage and sampler setup can be drawn; the pass
    // count is not used.
    return device->ValidateDevice(&passes);
}

void TextureMixer::SetupStage0(IDirect3DDevice9* device, IDirect3DTexture9* texture, DWORD coordinates,
                               DWORD colourOp, DWORD colourArg1, DWORD colourArg2, DWORD alphaOp, DWORD alphaArg1,
                               DWORD alphaArg2)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    device->SetTexture(0, texture);
    wrapper->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, coordinates);
    wrapper->SetTextureStageState(0, D3DTSS_COLOROP, colourOp);
    wrapper->SetTextureStageState(0, D3DTSS_COLORARG1, colourArg1);
    // 0xFFFFFFFF means the second argument is left as it is.
    if (colourArg2 != 0xFFFFFFFF)
        wrapper->SetTextureStageState(0, D3DTSS_COLORARG2, colourArg2);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, alphaOp);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, alphaArg1);
    if (alphaArg2 != 0xFFFFFFFF)
        wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG2, alphaArg2);
    wrapper->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
}

// Sets up the stages a technique validates with and asks the device; logs a failure.
bool TextureMixer::Validate(IDirect3DDevice9* device, int technique)
{
    // With no second texture there is nothing to mix and any technique passes, so mode 0 then
    // always chooses technique 1.
    if (!m_pTexture2)
        return true;
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // The mix alpha goes in the top byte, the alpha channel of the texture factor: 128 gives
    // 0x80000000.
    const DWORD factor = DWORD(m_MixAlpha) << 24;
    const DWORD none = 0xFFFFFFFF;
    bool valid = true;
    // The states are pushed and popped around the checks, so validation leaves the manager's
    // states as it found them.
    wrapper->PushStates();
    switch (technique)
    {
    case 1:
    {
        wrapper->SetRenderState(D3DRS_TEXTUREFACTOR, factor);
        SetupStage0(device, m_pTexture1, 0, D3DTOP_SELECTARG1, D3DTA_TEXTURE, none, D3DTOP_SELECTARG1, D3DTA_TFACTOR,
                    none);
        device->SetTexture(1, m_pTexture1);
        wrapper->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 1);
        wrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_BLENDFACTORALPHA);
        wrapper->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        wrapper->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_CURRENT);
        wrapper->SetTextureStageState(1, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
        wrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
        DisableStage(wrapper, 2);
        const HRESULT hr = ValidateStages(device);
        if (hr != D3D_OK)
        {
            LogValidation("TextureMixer: ValidateDevice on tech 1 failed(Error: %s)\n", hr);
            valid = false;
        }
        break;
    }
    case 2:
    {
        wrapper->SetRenderState(D3DRS_TEXTUREFACTOR, factor);
        SetupStage0(device, m_pTexture1, 0, D3DTOP_SELECTARG1, D3DTA_TEXTURE, none, D3DTOP_MODULATE, D3DTA_TEXTURE,
                    D3DTA_TFACTOR);
        DisableStage(wrapper, 1);
        // The single-stage setup is checked first and gets its own message. Only then is texture 2
        // added on stage 1 and checked again.
        HRESULT hr = ValidateStages(device);
        if (hr != D3D_OK)
        {
            if (!m_bValidationLogged)
                PrintToLog(&g_Log, "TextureMixer: this device doesn't support mix two textures in two stages\n");
            valid = false;
            break;
        }
        device->SetTexture(1, m_pTexture2);
        hr = ValidateStages(device);
        if (hr != D3D_OK)
        {
            LogValidation("TextureMixer: ValidateDevice on tech 2 failed(Error: %s)\n", hr);
            valid = false;
        }
        break;
    }
    case 4:
    {
        SetupStage0(device, m_pTexture1, 0, D3DTOP_SELECTARG1, D3DTA_TEXTURE, none, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
                    none);
        device->SetTexture(1, m_pTexture2);
        wrapper->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 1);
        wrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_MODULATE2X);
        wrapper->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        wrapper->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_CURRENT);
        wrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
        wrapper->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
        DisableStage(wrapper, 2);
        const HRESULT hr = ValidateStages(device);
        if (hr != D3D_OK)
        {
            LogValidation("TextureMixer: ValidateDevice on tech 4 failed(Error: %s)\n", hr);
            valid = false;
        }
        break;
    }
    case 5:
    {
        // Pass 1 of the two blended passes, then pass 2.
        wrapper->SetSamplerState(0, D3DSAMP_ADDRESSW, D3DTADDRESS_WRAP);
        SetupStage0(device, m_pTexture1, 0, D3DTOP_SELECTARG1, D3DTA_TEXTURE, none, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
                    none);
        DisableStage(wrapper, 1);
        HRESULT hr = ValidateStages(device);
        // The second pass's states are applied on top of the first pass's, and are checked only if
        // the first pass validated.
        if (hr == D3D_OK)
        {
            wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
            wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_INVSRCALPHA);
            wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_SRCALPHA);
            wrapper->SetRenderState(D3DRS_TEXTUREFACTOR, factor);
            wrapper->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 1);
            wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
            device->SetTexture(0, m_pTexture2);
            hr = ValidateStages(device);
        }
        if (hr != D3D_OK)
        {
            LogValidation("TextureMixer: ValidateDevice on tech 5 failed(Error: %s)\n", hr);
            valid = false;
        }
        break;
    }
    // Any other number is not a technique.
    default:
        valid = false;
        break;
    }
    wrapper->PopStates();
    return valid;
}

bool TextureMixer::ChooseTechnique(IDirect3DDevice9* device)
{
    int chosen = 0;
    // Modes 1 and 2 each have one technique and fail when it does not validate. The default mode
    // prefers the single-pass technique 1 and falls back to 2.
    if (m_nMixMode == 2)
        chosen = Validate(device, 5) ? 5 : 0;
    else if (m_nMixMode == 1)
        chosen = Validate(device, 4) ? 4 : 0;
    else if (Validate(device, 1))
        chosen = 1;
    else if (Validate(device, 2))
        chosen = 2;
    if (!chosen)
    {
        // Tried again on every call, logged once.
        m_bValidationLogged = true;
        return false;
    }
    // On success the technique is stored, and no validation happens again until SetMixMode.
    m_nTechnique = chosen;
    m_bChooseTechnique = false;
    return true;
}

void TextureMixer::Scroll(float dt)
{
    if (m_Vertices.size() != 4)
        return;
    // Pointers to members let one loop move tu1, tv1, tu2 and tv2, in that order, with speeds
    // m_MoveSpeed[0..3].
    float TextureMixerVertex::*const fields[4] = {&TextureMixerVertex::tu1, &TextureMixerVertex::tv1,
                                                  &TextureMixerVertex::tu2, &TextureMixerVertex::tv2};
    // The vertex holding the largest value: 1 for u, 3 for v.
    const int largest[4] = {1, 3, 1, 3};
    for (int c = 0; c < 4; ++c)
    {
        float TextureMixerVertex::*field = fields[c];
        float correction = 0.0f;
        // With positive scales, vertex 0 holds the smallest value. When the largest value passes 5
        // or the smallest falls below -5, all four shift by 5 whole tiles, which wrap addressing
        // draws the same, so the coordinates stay bounded. For example, u spanning 3.4..5.4
        // becomes -1.6..0.4 before the step is added.
        if (m_Vertices[largest[c]].*field > 5.0f)
            correction -= 5.0f;
        if (m_Vertices[0].*field < -5.0f)
            correction += 5.0f;
        const float step = dt * m_MoveSpeed[c] + correction;
        for (TextureMixerVertex& vertex : m_Vertices)
            vertex.*field += step;
    }
}

void TextureMixer::DrawQuad(IDirect3DDevice9* device, const TextureMixerVertex* vertices)
{
    // Draws from user memory with the stored indices, so no vertex buffer is needed; VertexStride
    // must match the vertex layout.
    device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, m_Indices.data(), D3DFMT_INDEX16, vertices,
                                   VertexStride);
}

// Texture 1 opaque, then texture 2 blended over it with the factor's alpha.
void TextureMixer::DrawTwoPasses(IDirect3DDevice9* device, DWORD sourceBlend, DWORD destinationBlend)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    const DWORD none = 0xFFFFFFFF;
    // The first pass copies texture 1, with its own alpha, using coordinate set 0.
    wrapper->SetSamplerState(0, D3DSAMP_ADDRESSW, D3DTADDRESS_WRAP);
    SetupStage0(device, m_pTexture1, 0, D3DTOP_SELECTARG1, D3DTA_TEXTURE, none, D3DTOP_SELECTARG1, D3DTA_TEXTURE,
                none);
    DisableStage(wrapper, 1);
    DrawQuad(device, m_Vertices.data());
    if (!m_pTexture2)
        return;
    // The second pass switches stage 0 to coordinate set 1 and texture 2 and takes its alpha from
    // the factor. With SRCALPHA and INVSRCALPHA the result is a * texture2 + (1 - a) * texture1,
    // which techniques 2 and 4 use; technique 5 swaps the two factors. At a = 0.25, techniques 2
    // and 4 show 25 percent of texture 2 and technique 5 shows 75 percent.
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    wrapper->SetRenderState(D3DRS_SRCBLEND, sourceBlend);
    wrapper->SetRenderState(D3DRS_DESTBLEND, destinationBlend);
    wrapper->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 1);
    wrapper->SetRenderState(D3DRS_TEXTUREFACTOR, DWORD(m_MixAlpha) << 24);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TFACTOR);
    wrapper->SetTextureStageState(0, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
    device->SetTexture(0, m_pTexture2);
    DrawQuad(device, m_Vertices.data());
}

void TextureMixer::DrawTechnique(IDirect3DDevice9* device)
{
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // Wrap addressing on both samplers makes coordinates beyond 0..1 tile, which the scales and
    // the scrolling rely on.
    for (DWORD sampler = 0; sampler < 2; ++sampler)
    {
        wrapper->SetSamplerState(sampler, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
        wrapper->SetSamplerState(sampler, D3DSAMP_ADDRESSV, D3DTADDRESS_WRAP);
    }
    switch (m_nTechnique)
    {
    case 1:
    {
        // Technique 1 draws in one pass: stage 0 takes texture 1's colour with the factor as
        // alpha, and stage 1 multiplies in texture 2. With blending off, the target receives that
        // product together with the mix alpha.
        wrapper->SetRenderState(D3DRS_TEXTUREFACTOR, DWORD(m_MixAlpha) << 24);
        SetupStage0(device, m_pTexture1, 0, D3DTOP_SELECTARG1, D3DTA_TEXTURE, 0xFFFFFFFF, D3DTOP_SELECTARG1,
                    D3DTA_TFACTOR, 0xFFFFFFFF);
        if (m_pTexture2)
        {
            device->SetTexture(1, m_pTexture2);
            wrapper->SetTextureStageState(1, D3DTSS_TEXCOORDINDEX, 1);
            wrapper->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_MODULATE);
            wrapper->SetTextureStageState(1, D3DTSS_COLORARG1, D3DTA_TEXTURE);
            wrapper->SetTextureStageState(1, D3DTSS_COLORARG2, D3DTA_CURRENT);
            wrapper->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
            wrapper->SetTextureStageState(1, D3DTSS_ALPHAARG1, D3DTA_CURRENT);
            wrapper->SetTextureStageState(1, D3DTSS_TEXTURETRANSFORMFLAGS, D3DTTFF_DISABLE);
            DisableStage(wrapper, 2);
        }
        else
            DisableStage(wrapper, 1);
        wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
        DrawQuad(device, m_Vertices.data());
        break;
    }
    case 2:
    case 4:
        DrawTwoPasses(device, D3DBLEND_SRCALPHA, D3DBLEND_INVSRCALPHA);
        break;
    case 5:
        DrawTwoPasses(device, D3DBLEND_INVSRCALPHA, D3DBLEND_SRCALPHA);
        break;
    default:
        break;
    }
    // Stage 1's texture is unbound after drawing; Render's PopStates restores the stage states.
    device->SetTexture(1, nullptr);
}

HRESULT TextureMixer::Render(IDirect3DDevice9* device)
{
    // BuildQuad has never run, for example because no target size is known yet.
    if (m_Vertices.empty())
        return E_FAIL;
    // A missing owned target is recreated here, while a missing caller target is an error.
    if (!m_pTarget && !(m_bOwnTarget && CreateOwnTarget()))
        return E_FAIL;
    // The technique choice is retried on every call for as long as it fails.
    if (m_bChooseTechnique && !ChooseTechnique(device))
        return E_FAIL;

    // Scrolling happens before any device state changes, even when a later step fails.
    Scroll(static_cast<float>(m_Timer.GetElapsedTime()));

    D3DVIEWPORT9 savedViewport;
    // The viewport, render target and depth surface are saved for restoring after the draw. The
    // Get calls add references, which releaseSaved drops.
    device->GetViewport(&savedViewport);
    IDirect3DSurface9* savedTarget = nullptr;
    IDirect3DSurface9* savedDepth = nullptr;
    IDirect3DSurface9* surface = nullptr;
    if (FAILED(device->GetRenderTarget(0, &savedTarget)))
    {
        LOG_ERROR_LINE();
        return E_FAIL;
    }
    // A device without a depth surface answers "not found": nothing to restore then.
    const HRESULT depthResult = device->GetDepthStencilSurface(&savedDepth);
    if (FAILED(depthResult) && depthResult != D3DERR_NOTFOUND)
    {
        LOG_ERROR_LINE();
        // releaseSaved is not defined yet, so the saved target is released by hand.
        savedTarget->Release();
        return E_FAIL;
    }
    auto releaseSaved = [&]() {
        if (savedTarget)
            savedTarget->Release();
        if (savedDepth)
            savedDepth->Release();
        if (surface)
            surface->Release();
    };
    // surface is reset to null on failure so that releaseSaved does not release an unset pointer.
    if (FAILED(m_pTarget->GetSurfaceLevel(0, &surface)))
    {
        LOG_ERROR_LINE();
        surface = nullptr;
        releaseSaved();
        return E_FAIL;
    }
    // The depth surface is unbound because it may be smaller than the target, and Direct3D 9
    // cannot draw with a depth surface smaller than the render target.
    if (FAILED(device->SetRenderTarget(0, surface)) || FAILED(device->SetDepthStencilSurface(nullptr)))
    {
        LOG_ERROR_LINE();
        device->SetRenderTarget(0, savedTarget);
        device->SetDepthStencilSurface(savedDepth);
        releaseSaved();
        return E_FAIL;
    }
    if (FAILED(device->SetViewport(&m_Viewport)))
    {
        device->SetRenderTarget(0, savedTarget);
        device->SetDepthStencilSurface(savedDepth);
        device->SetViewport(&savedViewport);
        LOG_ERROR_LINE();
        releaseSaved();
        return E_FAIL;
    }

    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    // Culling, depth and fog are off, and blending starts disabled; DrawTwoPasses enables it for
    // its second pass. Setting the FVF with null shaders selects the fixed-function pipeline.
    wrapper->PushStates();
    wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    wrapper->SetRenderState(D3DRS_ZENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_FOGENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    device->SetFVF(VertexFormat);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);

    DrawTechnique(device);

    HRESULT result = S_OK;
    // Each branch pops the states exactly once. A failed restore is logged and reported as E_FAIL,
    // but the saved surfaces are still released.
    if (FAILED(device->SetRenderTarget(0, savedTarget)) || FAILED(device->SetDepthStencilSurface(savedDepth)))
    {
        wrapper->PopStates();
        LOG_ERROR_LINE();
        result = E_FAIL;
    }
    else if (FAILED(device->SetViewport(&savedViewport)))
    {
        wrapper->PopStates();
        LOG_ERROR_LINE();
        result = E_FAIL;
    }
    else
        wrapper->PopStates();
    releaseSaved();
    return result;
}

void TextureMixer::DrawPreview(IDirect3DDevice9* device)
{
    if (!m_pTarget)
        return;
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    wrapper->PushStates();
    wrapper->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    wrapper->SetRenderState(D3DRS_ZENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    wrapper->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_ONE);
    wrapper->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_ZERO);
    wrapper->SetTextureStageState(0, D3DTSS_TEXCOORDINDEX, 0);
    wrapper->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    wrapper->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    wrapper->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    DisableStage(wrapper, 1);
    device->SetTexture(0, m_pTarget);
    // Draws the target at twice its size with its left edge at x = 600 on whatever target is
    // bound, so a 128 x 128 target covers x 600..856 and y 0..256. Stage 0 copies the texture and
    // blending is off.
    const float left = 600.0f;
    const float right = left + 2.0f * static_cast<float>(m_Viewport.Width);
    const float bottom = 2.0f * static_cast<float>(m_Viewport.Height);
    const TextureMixerVertex quad[4] = {
        {left, 0, 0, 1, 0xFFFFFFFF, 0, 0, 0, 0, 0},
        {right, 0, 0, 1, 0xFFFFFFFF, 0, 1, 0, 1, 0},
        {right, bottom, 0, 1, 0xFFFFFFFF, 0, 1, 1, 1, 1},
        {left, bottom, 0, 1, 0xFFFFFFFF, 0, 0, 1, 0, 1},
    };
    device->SetFVF(VertexFormat);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    DrawQuad(device, quad);
    wrapper->PopStates();
}
