/*
 * Wraps a Direct3D 9 render-target texture that can be drawn into, with an optional depth surface
 * taken from a process-wide cache shared by every instance. Create reads the device caps and
 * back-buffer description, creates the texture (rounding its size to powers of two where required)
 * and picks a depth surface. BeginRender saves the device's current target, depth surface and
 * viewport and binds the texture's top level; EndRender restores and releases them, so the two
 * must be called in pairs. OnDeviceLost drops the default-pool texture, this instance's depth
 * surface and the whole shared cache. GetTexture, GetDepthSurface and BeginRender later recreate
 * them lazily from the remembered size and format.
 */
#include <Engine/RenderToTexture.h>

#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/TexMap.h>

#include <d3dx9.h>
#include <Engine/DXError.h>

#include <cmath>
#include <cstdio>
#include <vector>

#undef LOG_ERROR_LINE // each source of a batch logs its own path
#define LOG_ERROR_LINE() PrintToLog(&g_Log, "Error in %s, line %u\n", __FILE__, unsigned(__LINE__))

namespace
{
// Depth surfaces shared by the targets; the list holds a reference of its own
// to each, released on device loss and at exit.
class CSharedDepthList
{
public:
    // Runs at static destruction and releases whatever the cache still holds.
    ~CSharedDepthList() { ReleaseAll(); }

    // Drops only the cache's own references; an instance that still holds a surface keeps it alive
    // until ReleaseTextures.
    void ReleaseAll()
    {
        for (IDirect3DSurface9* surface : m_Surfaces)
            surface->Release();
        m_Surfaces.clear();
    }

    // Holds at most one entry per width, height and format, because GetSharedDepthSurface searches
    // before inserting.
    std::vector<IDirect3DSurface9*> m_Surfaces;
};

// A function-local static, created on first use.
CSharedDepthList& GetSharedDepthList()
{
    static CSharedDepthList list;
    return list;
}

// Used only for log text. D3DFMT_UNKNOWN prints as "D3DFMT_UNKNOWN", while any unlisted format
// prints as "UNKNOWN FORMAT".
const char* FormatName(D3DFORMAT format)
{
    switch (format)
    {
// Each use expands to a case label that returns the literal "D3DFMT_" joined with the token, for
// example "D3DFMT_D24S8".
#define FORMAT_NAME(f)                                                                                                 \
    case D3DFMT_##f:                                                                                                   \
        return "D3DFMT_" #f;
        FORMAT_NAME(UNKNOWN)
        FORMAT_NAME(R8G8B8)
        FORMAT_NAME(A8R8G8B8)
        FORMAT_NAME(X8R8G8B8)
        FORMAT_NAME(R5G6B5)
        FORMAT_NAME(X1R5G5B5)
        FORMAT_NAME(A1R5G5B5)
        FORMAT_NAME(A4R4G4B4)
        FORMAT_NAME(A8)
        FORMAT_NAME(A2R10G10B10)
        FORMAT_NAME(A2B10G10R10)
        FORMAT_NAME(G16R16)
        FORMAT_NAME(A16B16G16R16)
        FORMAT_NAME(D16_LOCKABLE)
        FORMAT_NAME(D32)
        FORMAT_NAME(D15S1)
        FORMAT_NAME(D24S8)
        FORMAT_NAME(D24X8)
        FORMAT_NAME(D24X4S4)
        FORMAT_NAME(D16)
        FORMAT_NAME(D32F_LOCKABLE)
        FORMAT_NAME(D24FS8)
        FORMAT_NAME(R16F)
        FORMAT_NAME(G16R16F)
        FORMAT_NAME(A16B16G16R16F)
        FORMAT_NAME(R32F)
        FORMAT_NAME(G32R32F)
        FORMAT_NAME(A32B32G32R32F)
#undef FORMAT_NAME
    default:
        return "UNKNOWN FORMAT";
    }
}

// Adds to both device-manager totals. Nothing in this file subtracts from them.
void CountCreatedBytes(DWORD bytes)
{
    CDeviceManager* deviceManager = CDeviceManager::GetInstance();
    deviceManager->m_TotalBytes += bytes;
    deviceManager->m_CreatedTextureBytes += bytes;
}

// Returns true only for these three formats; it decides whether clears also reset stencil.
bool HasStencil(D3DFORMAT format)
{
    return format == D3DFMT_D24S8 || format == D3DFMT_D24X4S4 || format == D3DFMT_D24FS8;
}

// Clamps to the range 0 to 255 and rounds to nearest, so 0.5 gives floor(127.5 + 0.5) = 128.
BYTE ColourByte(float c)
{
    if (c >= 1.0f)
        return 255;
    if (c <= 0.0f)
        return 0;
    return BYTE(floorf(c * 255.0f + 0.5f));
}
} // namespace

// For example, 1000 gives a log2 of about 9.97, a floor of 9, and a result of 512.
uint32_t FloorPowerOfTwo(uint32_t n)
{
    // 1.442695 is 1/ln 2, which turns the natural log into a base-2 log.
    const float l = logf(float(n)) * 1.442695f;
    const float f = floorf(l);
    return uint32_t(powf(2.0f, f));
}

// Rounds in log space, so the midpoint is 512·√2 ≈ 724. For example, 600 (log2 ≈ 9.23) gives 512,
// while 800 (log2 ≈ 9.64) gives 1024.
uint32_t NearestPowerOfTwo(uint32_t n)
{
    const float l = logf(float(n)) * 1.442695f;
    const float f = floorf(l);
    return uint32_t(powf(2.0f, l - f >= 0.5f ? f + 1.0f : f));
}

// Accepts n when its base-2 log is within 1e-6 above an integer, for example 1024 → 10.0.
bool IsPowerOfTwo(uint32_t n)
{
    const float l = logf(float(n)) * 1.442695f;
    return l - floorf(l) < 0.000001f;
}

// Asks whether the default HAL adapter in the given display format can use the candidate as a
// render-target texture.
bool IsRenderTargetFormatSupported(IDirect3D9* d3d, D3DFORMAT adapterFormat, D3DFORMAT format)
{
    return d3d && SUCCEEDED(d3d->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, adapterFormat,
                                                   D3DUSAGE_RENDERTARGET, D3DRTYPE_TEXTURE, format));
}

// Returns the first candidate that the adapter accepts in the current display format, or
// D3DFMT_UNKNOWN when there is no device, no Direct3D object or no match.
D3DFORMAT ChooseRenderTargetFormat(IDirect3DDevice9* device)
{
    if (!device)
        return D3DFMT_UNKNOWN;
    IDirect3D9* d3d = nullptr;
    // GetDirect3D adds a reference, which is released before returning.
    if (FAILED(device->GetDirect3D(&d3d)))
        return D3DFMT_UNKNOWN;
    D3DDISPLAYMODE mode = {};
    device->GetDisplayMode(0, &mode);
    // Candidates are tried in this order, 32-bit formats first.
    static const D3DFORMAT candidates[] = {D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8, D3DFMT_X1R5G5B5, D3DFMT_R5G6B5};
    D3DFORMAT result = D3DFMT_UNKNOWN;
    for (D3DFORMAT format : candidates)
        if (IsRenderTargetFormatSupported(d3d, mode.Format, format))
        {
            result = format;
            break;
        }
    d3d->Release();
    return result;
}

// The clear colour defaults to opaque black. Nothing is usable until Create succeeds.
CRenderToTexture::CRenderToTexture()
    : m_bValid(false), m_bWithDepth(false), m_bDepthHasStencil(false), m_bCapsRead(false), m_bPowerOfTwoOnly(false),
      m_nWidth(0), m_nHeight(0), m_Format(D3DFMT_UNKNOWN), m_BackBufferDesc(), m_pTexture(nullptr),
      m_pSavedRenderTarget(nullptr), m_pSavedDepthSurface(nullptr), m_pDepthSurface(nullptr), m_pDevice(nullptr),
      m_bDepthParametersKnown(false), m_nDepthWidth(0), m_nDepthHeight(0), m_DepthFormat(D3DFMT_UNKNOWN),
      m_SavedViewport(), m_Viewport(), m_bUseDeviceDepth(false), m_ClearColour{0.0f, 0.0f, 0.0f, 1.0f}
{
}

// Also releases any surfaces still saved by a BeginRender that had no matching EndRender.
CRenderToTexture::~CRenderToTexture()
{
    ReleaseTextures();
    if (m_pSavedRenderTarget)
        m_pSavedRenderTarget->Release();
    if (m_pSavedDepthSurface)
        m_pSavedDepthSurface->Release();
}

void CRenderToTexture::ReleaseTextures()
{
    if (m_pTexture)
    {
        m_pTexture->Release();
        m_pTexture = nullptr;
    }
    if (m_pDepthSurface)
    {
        m_pDepthSurface->Release();
        m_pDepthSurface = nullptr;
    }
}

// Default-pool resources must be released before the device is reset. Because the shared cache is
// emptied as well, every instance must also receive this call.
void CRenderToTexture::OnDeviceLost()
{
    ReleaseTextures();
    ReleaseSharedDepthSurfaces();
}

void CRenderToTexture::ReleaseSharedDepthSurfaces()
{
    GetSharedDepthList().ReleaseAll();
}

size_t CRenderToTexture::GetSharedDepthSurfaceCount()
{
    return GetSharedDepthList().m_Surfaces.size();
}

// Channels are packed in ARGB order after clamping, so (1, 0, 0, 0.5) gives 0x80FF0000.
D3DCOLOR CRenderToTexture::MakeClearColour(float r, float g, float b, float a)
{
    return D3DCOLOR_ARGB(ColourByte(a), ColourByte(r), ColourByte(g), ColourByte(b));
}

void CRenderToTexture::SetClearColor(float r, float g, float b, float a)
{
    m_ClearColour[0] = r;
    m_ClearColour[1] = g;
    m_ClearColour[2] = b;
    m_ClearColour[3] = a;
}

// Width or height 0 means the back buffer's size, and D3DFMT_UNKNOWN means the back buffer's
// format. Every failure path leaves m_bValid false, since it is cleared first and set only at the
// end.
HRESULT CRenderToTexture::Create(IDirect3DDevice9* device, bool withDepth, uint32_t width, uint32_t height,
                                 D3DFORMAT format)
{
    m_bValid = false;
    m_bCapsRead = false;
    m_bPowerOfTwoOnly = false;
    if (!device)
        return E_POINTER;
    D3DCAPS9 caps;
    if (SUCCEEDED(device->GetDeviceCaps(&caps)))
    {
        m_bCapsRead = true;
        m_bPowerOfTwoOnly = (caps.TextureCaps & D3DPTEXTURECAPS_POW2) != 0;
    }

    m_bWithDepth = withDepth;
    ReleaseTextures();
    m_pDevice = device;

    // This saved viewport is overwritten again by each BeginRender.
    HRESULT hr = device->GetViewport(&m_SavedViewport);
    if (FAILED(hr))
        return hr;

    IDirect3DSurface9* backBuffer = nullptr;
    hr = device->GetRenderTarget(0, &backBuffer);
    if (FAILED(hr))
        return hr;
    hr = backBuffer->GetDesc(&m_BackBufferDesc);
    backBuffer->Release();
    if (FAILED(hr))
        return hr;
    // The back-buffer description supplies the defaults for both the format and the size.
    if (format == D3DFMT_UNKNOWN)
        format = m_BackBufferDesc.Format;

    // The device's current depth surface is needed: its format is the first choice for this
    // target's depth, and failing to get it aborts Create.
    IDirect3DSurface9* currentDepth = nullptr;
    hr = device->GetDepthStencilSurface(&currentDepth);
    if (FAILED(hr))
        return hr;

    // For example, Create(device, true, 0, 256) on an 800×600 back buffer asks for 800×256 before
    // any power-of-two rounding.
    m_nWidth = width ? width : m_BackBufferDesc.Width;
    m_nHeight = height ? height : m_BackBufferDesc.Height;
    m_Format = format;
    // The render target is created first because it may change m_nWidth and m_nHeight; the depth
    // surface is then sized to the final texture size.
    hr = CreateRenderTarget();
    if (FAILED(hr))
    {
        currentDepth->Release();
        return hr;
    }

    if (withDepth)
    {
        D3DSURFACE_DESC depthDesc = {};
        currentDepth->GetDesc(&depthDesc);
        // Tries the device's depth format first, then D16. Each call records its parameters, so
        // after a fallback the format used for later re-fetches is D16.
        hr = GetSharedDepthSurface(m_nWidth, m_nHeight, depthDesc.Format, &m_pDepthSurface);
        if (FAILED(hr))
            hr = GetSharedDepthSurface(m_nWidth, m_nHeight, D3DFMT_D16, &m_pDepthSurface);
        if (FAILED(hr))
        {
            m_bValid = false;
            LOG_ERROR_LINE();
            currentDepth->Release();
            ReleaseTextures();
            return hr;
        }
        D3DSURFACE_DESC desc = {};
        m_pDepthSurface->GetDesc(&desc);
        // Recorded here so that clears add the stencil flag only when the chosen depth format has
        // one.
        m_bDepthHasStencil = HasStencil(desc.Format);
    }

    currentDepth->Release();
    // The viewport covers the whole texture and is bound by BeginRender.
    m_Viewport.X = 0;
    m_Viewport.Y = 0;
    m_Viewport.Width = m_nWidth;
    m_Viewport.Height = m_nHeight;
    m_Viewport.MinZ = 0.0f;
    m_Viewport.MaxZ = 1.0f;
    m_bValid = true;
    return S_OK;
}

// Also used to rebuild the texture after OnDeviceLost; it relies on m_pDevice, the size and
// m_Format having been set by Create.
HRESULT CRenderToTexture::CreateRenderTarget()
{
    CDeviceManager::GetInstance();
    if (!m_pDevice)
        return E_POINTER;

    const uint32_t nearestWidth = NearestPowerOfTwo(m_nWidth);
    const uint32_t nearestHeight = NearestPowerOfTwo(m_nHeight);
    // On devices that need power-of-two textures, the size is rounded in log space first; for
    // example, 800×600 becomes 1024×512.
    if (m_bCapsRead && m_bPowerOfTwoOnly && (!IsPowerOfTwo(m_nWidth) || !IsPowerOfTwo(m_nHeight)))
    {
        m_nWidth = nearestWidth;
        m_nHeight = nearestHeight;
    }

    PrintToLog(&g_Log, " RenderToTexture: Creating render target %u x %u x %s... ", m_nWidth, m_nHeight,
               FormatName(m_Format));
    // One mip level in the default pool, as render-target usage requires.
    HRESULT hr = D3DXCreateTexture(m_pDevice, m_nWidth, m_nHeight, 1, D3DUSAGE_RENDERTARGET, m_Format,
                                   D3DPOOL_DEFAULT, &m_pTexture);
    if (FAILED(hr))
    {
        m_pTexture = nullptr;
        m_bValid = false;
        PrintToLog(&g_Log, "error %x - %s\n", unsigned(hr), DXGetErrorString(hr));
        LOG_ERROR_LINE();
        return hr;
    }
    // Each successful creation adds the texture's size to the device manager's totals.
    CountCreatedBytes(CDeviceManager::GetTextureByteSize(m_pTexture));

    D3DSURFACE_DESC desc = {};
    m_pTexture->GetLevelDesc(0, &desc);
    PrintToLog(&g_Log, "real params %u x %u\n", desc.Width, desc.Height);
    // D3DX may adjust the requested size. A result equal to either the request or its nearest
    // power of two is accepted; anything else triggers one retry at the nearest power of two.
    if ((desc.Width != m_nWidth && desc.Width != NearestPowerOfTwo(m_nWidth)) ||
        (desc.Height != m_nHeight && desc.Height != NearestPowerOfTwo(m_nHeight)))
    {
        m_nWidth = NearestPowerOfTwo(m_nWidth);
        m_nHeight = NearestPowerOfTwo(m_nHeight);
        m_pTexture->Release();
        m_pTexture = nullptr;
        PrintToLog(&g_Log, " RenderToTexture:  adjusting params to %u x %u x %s... ", m_nWidth, m_nHeight,
                   FormatName(m_Format));
        hr = D3DXCreateTexture(m_pDevice, m_nWidth, m_nHeight, 1, D3DUSAGE_RENDERTARGET, m_Format, D3DPOOL_DEFAULT,
                               &m_pTexture);
        if (FAILED(hr))
        {
            m_pTexture = nullptr;
            m_bValid = false;
            PrintToLog(&g_Log, "error %x\n", unsigned(hr));
            LOG_ERROR_LINE();
            return hr;
        }
        CountCreatedBytes(CDeviceManager::GetTextureByteSize(m_pTexture));
        m_pTexture->GetLevelDesc(0, &desc);
        PrintToLog(&g_Log, "real params %u x %u\n", m_nWidth, m_nHeight);
    }

    // The size actually created is adopted, so m_Viewport and the depth surface created later in
    // Create match the texture.
    m_nWidth = desc.Width;
    m_nHeight = desc.Height;
    char name[64];
    snprintf(name, sizeof(name), "Render texture %ux%u", m_nWidth, m_nHeight);
    // The texture is registered with the resource manager under a name such as "Render texture
    // 1024x512".
    CResourceManager::GetInstance()->AddTexture(name, m_pTexture);
    return S_OK;
}

// The parameters are recorded before the lookup, even if it fails, so GetDepthSurface and
// BeginRender can fetch the surface again after a device loss.
HRESULT CRenderToTexture::GetSharedDepthSurface(uint32_t width, uint32_t height, D3DFORMAT format,
                                                IDirect3DSurface9** surface)
{
    PrintToLog(&g_Log, " RenderToTexture:  creating depth buffer %u x %u x %s... ", width, height,
               FormatName(format));
    // These fields always hold the arguments of the most recent call.
    m_nDepthWidth = width;
    m_nDepthHeight = height;
    m_DepthFormat = format;
    m_bDepthParametersKnown = true;

    CSharedDepthList& list = GetSharedDepthList();
    // A cached surface is reused only on an exact match of width, height and format. The caller
    // receives its own added reference.
    for (IDirect3DSurface9* shared : list.m_Surfaces)
    {
        D3DSURFACE_DESC desc;
        if (SUCCEEDED(shared->GetDesc(&desc)) && desc.Width == width && desc.Height == height &&
            desc.Format == format)
        {
            PrintToLog(&g_Log, "found in cache\n");
            shared->AddRef();
            *surface = shared;
            return S_OK;
        }
    }

    if (!m_pDevice)
        return E_POINTER;
    // Discard is TRUE, so depth contents are not kept once another surface is bound.
    const HRESULT hr = m_pDevice->CreateDepthStencilSurface(width, height, format, D3DMULTISAMPLE_NONE, 0, TRUE,
                                                            surface, nullptr);
    if (FAILED(hr))
    {
        *surface = nullptr;
        PrintToLog(&g_Log, "error %x\n", unsigned(hr));
        return hr;
    }
    CountCreatedBytes(CDeviceManager::GetSurfaceByteSize(*surface));
    D3DSURFACE_DESC desc = {};
    (*surface)->GetDesc(&desc);
    PrintToLog(&g_Log, "real params %u x %u\n", desc.Width, desc.Height);
    (*surface)->AddRef();
    // After the extra AddRef, a new surface has two references: one for the caller and one for the
    // cache.
    list.m_Surfaces.push_back(*surface);
    return S_OK;
}

// Recreates the texture lazily after OnDeviceLost; it returns null if that recreation fails.
IDirect3DTexture9* CRenderToTexture::GetTexture()
{
    if (!m_pTexture)
        CreateRenderTarget();
    return m_pTexture;
}

// Re-fetches from the shared cache using the last recorded parameters. It stays null if none were
// ever recorded.
IDirect3DSurface9* CRenderToTexture::GetDepthSurface()
{
    if (!m_pDepthSurface && m_bDepthParametersKnown)
        GetSharedDepthSurface(m_nDepthWidth, m_nDepthHeight, m_DepthFormat, &m_pDepthSurface);
    return m_pDepthSurface;
}

// Fails at once unless Create succeeded and no later call cleared m_bValid. Each successful call
// must be followed by EndRender to restore the device.
HRESULT CRenderToTexture::BeginRender(bool clear)
{
    if (!m_bValid)
    {
        LOG_ERROR_LINE();
        return E_FAIL;
    }
    HRESULT hr;
    // The texture is null after OnDeviceLost and is rebuilt here.
    if (!m_pTexture)
    {
        hr = CreateRenderTarget();
        if (FAILED(hr))
            return hr;
    }

    // References from an earlier unmatched BeginRender are released before they are replaced, so
    // the saved slots hold at most one reference each.
    hr = m_pDevice->GetViewport(&m_SavedViewport);
    if (SUCCEEDED(hr))
    {
        if (m_pSavedRenderTarget)
            m_pSavedRenderTarget->Release();
        m_pSavedRenderTarget = nullptr;
        hr = m_pDevice->GetRenderTarget(0, &m_pSavedRenderTarget);
    }
    if (SUCCEEDED(hr))
    {
        if (m_pSavedDepthSurface)
            m_pSavedDepthSurface->Release();
        m_pSavedDepthSurface = nullptr;
        hr = m_pDevice->GetDepthStencilSurface(&m_pSavedDepthSurface);
        // A device without a depth surface answers NOTFOUND; that is not a failure here.
        if (hr == D3DERR_NOTFOUND)
            hr = S_OK;
    }
    if (FAILED(hr))
    {
        LOG_ERROR_LINE();
        m_bValid = false;
        return hr;
    }

    IDirect3DSurface9* level = nullptr;
    hr = m_pTexture->GetSurfaceLevel(0, &level);
    if (FAILED(hr))
    {
        LOG_ERROR_LINE();
        m_bValid = false;
        return hr;
    }
    // After a device loss, the depth surface is either borrowed from the device's own depth
    // surface with an added reference, or taken again from the shared cache.
    if (m_bWithDepth && !m_pDepthSurface)
    {
        // m_bUseDeviceDepth is not set anywhere in this file; the constructor initialises it to
        // false.
        if (m_bUseDeviceDepth)
        {
            m_pDepthSurface = m_pSavedDepthSurface;
            if (m_pDepthSurface)
                m_pDepthSurface->AddRef();
        }
        else if (m_bDepthParametersKnown)
        {
            GetSharedDepthSurface(m_nDepthWidth, m_nDepthHeight, m_DepthFormat, &m_pDepthSurface);
        }
    }

    // The reference from GetSurfaceLevel is dropped once the surface is bound. When depth is off,
    // a null depth surface is bound, so drawing has no depth buffer.
    hr = m_pDevice->SetRenderTarget(0, level);
    level->Release();
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetDepthStencilSurface(m_bWithDepth ? m_pDepthSurface : nullptr);
    if (FAILED(hr))
    {
        LOG_ERROR_LINE();
        m_bValid = false;
        return hr;
    }
    // Setting render target 0 resets the viewport to the full target, so the stored viewport is
    // applied afterwards. If this step fails, the saved target, depth surface and viewport are
    // bound again.
    hr = m_pDevice->SetViewport(&m_Viewport);
    if (FAILED(hr))
    {
        m_pDevice->SetRenderTarget(0, m_pSavedRenderTarget);
        m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
        m_pDevice->SetViewport(&m_SavedViewport);
        LOG_ERROR_LINE();
        m_bValid = false;
        return hr;
    }

    // The depth and stencil flags are added only when a depth surface is actually bound. Depth is
    // cleared to 1.0 and stencil to 0, using the colour from SetClearColor.
    if (clear)
    {
        DWORD flags = D3DCLEAR_TARGET;
        if (m_bWithDepth && m_pDepthSurface)
        {
            flags |= D3DCLEAR_ZBUFFER;
            if (m_bDepthHasStencil)
                flags |= D3DCLEAR_STENCIL;
        }
        // The device manager's clear-related states are flushed before each clear.
        CDeviceManager::GetInstance()->FlushClearStates();
        m_pDevice->Clear(0, nullptr, flags,
                         MakeClearColour(m_ClearColour[0], m_ClearColour[1], m_ClearColour[2], m_ClearColour[3]),
                         1.0f, 0);
    }
    return hr;
}

// Restores what BeginRender saved. The saved references are released whether or not the restore
// succeeded, so a second call without a new BeginRender has nothing saved to restore.
HRESULT CRenderToTexture::EndRender()
{
    if (!m_bValid)
        return E_FAIL;
    HRESULT hr = m_pDevice->SetRenderTarget(0, m_pSavedRenderTarget);
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetDepthStencilSurface(m_pSavedDepthSurface);
    // Releasing the references here balances the AddRef made by the Get calls in BeginRender.
    if (m_pSavedRenderTarget)
        m_pSavedRenderTarget->Release();
    if (m_pSavedDepthSurface)
        m_pSavedDepthSurface->Release();
    m_pSavedRenderTarget = nullptr;
    m_pSavedDepthSurface = nullptr;
    if (SUCCEEDED(hr))
        hr = m_pDevice->SetViewport(&m_SavedViewport);
    if (FAILED(hr))
    {
        LOG_ERROR_LINE();
        m_bValid = false;
    }
    return hr;
}

// Clears whatever is currently bound to the device, so it affects this texture only between
// BeginRender and EndRender.
HRESULT CRenderToTexture::Clear()
{
    if (!m_bValid)
        return E_FAIL;
    DWORD flags = D3DCLEAR_TARGET;
    if (m_bWithDepth && m_pDepthSurface)
    {
        flags |= D3DCLEAR_ZBUFFER;
        if (m_bDepthHasStencil)
            flags |= D3DCLEAR_STENCIL;
    }
    CDeviceManager::GetInstance()->FlushClearStates();
    // Uses colour 0 (all channels zero) rather than the colour set by SetClearColor.
    return m_pDevice->Clear(0, nullptr, flags, 0, 1.0f, 0);
}
