// The DirectDraw overlay presenter: a flipping UYVY or YUY2 overlay keyed on
// the desktop colour, fed with frames converted to 4:2:2.
#include <Engine/DesktopWallpaper.h>

#include <Engine/Log.h>

#include <string>

namespace
{
// Signature of DirectDrawCreateEx, looked up by name with GetProcAddress in Initialize, so the
// renderer does not link against DirectDraw.
typedef HRESULT(WINAPI* DirectDrawCreateExFunc)(GUID*, LPVOID*, REFIID, IUnknown*);

// DDRAW.DLL from the system folder only.
HMODULE LoadDirectDraw()
{
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    // Rejects a failed call (0) and any folder too long to take the 10 characters of "\DDRAW.DLL"
    // plus its terminator. A buffer that is too small makes GetSystemDirectoryA return the size it
    // needs, and this check catches that as well.
    if (length == 0 || length >= MAX_PATH - 12)
        return nullptr;
    return LoadLibraryA((std::string(folder) + "\\DDRAW.DLL").c_str());
}

// Releases a COM pointer and then nulls it, so a second call on the same pointer does nothing;
// ReleaseDirectDraw relies on this when it runs after a partial Initialize.
template <class T>
void ReleaseInterface(T*& p)
{
    if (p)
        p->Release();
    p = nullptr;
}

const char* TrueFalse(bool value)
{
    return value ? "true" : "false";
}

struct TYuv
{
    int m_nY, m_nU, m_nV;
};

// Converts an X8R8G8B8 pixel (red in bits 16-23, blue in 0-7, top byte ignored) to Y, U, V with
// integer weights in 128ths. For example, white 0xFFFFFF gives Y 233, U 129, V 129, and black
// gives 16, 128, 128.
TYuv ToYuv(DWORD pixel)
{
    const int r = static_cast<int>((pixel >> 16) & 0xFF);
    const int g = static_cast<int>((pixel >> 8) & 0xFF);
    const int b = static_cast<int>(pixel & 0xFF);
    TYuv yuv;
    yuv.m_nY = (r >> 2) + ((65 * g) >> 7) + ((13 * b) >> 7) + 16;
    yuv.m_nU = (((56 * b) >> 7) - ((19 * r) >> 7) - ((37 * g) >> 7) + 128) & 0xFF;
    yuv.m_nV = (((56 * r) >> 7) - ((47 * g) >> 7) - ((9 * b) >> 7) + 128) & 0xFF;
    return yuv;
}
} // namespace

OverlayRenderer::~OverlayRenderer()
{
    ReleaseDirectDraw();
}

// Leaves every pointer null, so a later call or the destructor does nothing more; the back buffer
// pointer is only cleared.
void OverlayRenderer::ReleaseDirectDraw()
{
    ReleaseInterface(m_pDirectDraw);
    ReleaseInterface(m_pPrimary);
    // The back buffer belongs to the overlay's flipping chain.
    m_pBackBuffer = nullptr;
    ReleaseInterface(m_pOverlay);
}

// Loads DirectDraw from the system folder, creates an IDirectDraw7 object with normal cooperation
// on the desktop, then makes the primary surface and the overlay chain. m_bInitialized turns true
// only when every step succeeds. Interfaces made before a failing step stay held until
// ReleaseDirectDraw or the destructor runs.
HRESULT OverlayRenderer::Initialize(int width, int height)
{
    PrintToLog(&g_Log, "Initializing overlay desktop renderer.\n");
    m_nWidth = width;
    m_nHeight = height;
    m_bInitialized = false;

    HMODULE ddraw = LoadDirectDraw();
    if (!ddraw)
    {
        PrintToLog(&g_Log, "Error at COverlay::InitDirectDraw failed to load DDRAW.DLL\n");
        return E_FAIL;
    }
    DirectDrawCreateExFunc create =
        reinterpret_cast<DirectDrawCreateExFunc>(GetProcAddress(ddraw, "DirectDrawCreateEx"));
    if (!create)
    {
        PrintToLog(&g_Log, "Error failed to load function DirectDrawCreateEx from dll.\n");
        return E_FAIL;
    }
    HRESULT hr = create(nullptr, reinterpret_cast<LPVOID*>(&m_pDirectDraw), IID_IDirectDraw7, nullptr);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "Error failed to creat IID_IDirectDraw7.\n");
        return hr;
    }
    // DDSCL_NORMAL keeps the display shared with other windows; no exclusive or full-screen mode
    // is taken.
    hr = m_pDirectDraw->SetCooperativeLevel(GetDesktopWindow(), DDSCL_NORMAL);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "Error failed to set cooperative level to DDSCL_NORMAL.\n");
        return hr;
    }
    DDSURFACEDESC2 desc = {};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DDSD_CAPS;
    desc.ddsCaps.dwCaps = DDSCAPS_PRIMARYSURFACE;
    // The primary surface is the overlay's destination in ShowOverlay, and Render checks it for
    // loss.
    hr = m_pDirectDraw->CreateSurface(&desc, &m_pPrimary, nullptr);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "Failed to creat surface.\n");
        return hr;
    }
    DDPIXELFORMAT format = {};
    format.dwSize = sizeof(format);
    hr = m_pPrimary->GetPixelFormat(&format);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "Failed to get pixel format from surface.\n");
        return hr;
    }
    PrintToLog(&g_Log, "Direct draw initialized correctly.\n");
    hr = CreateOverlay();
    if (FAILED(hr))
        return hr;
    PrintToLog(&g_Log, "Overlay initialized correctly.\n");
    m_bInitialized = true;
    return hr;
}

// Needs the driver to report overlays, overlay stretching and destination colour keying. When any
// of these is missing, all three flags are logged and E_FAIL is returned before any surface is
// made.
HRESULT OverlayRenderer::CreateOverlay()
{
    DDCAPS caps = {};
    caps.dwSize = sizeof(caps);
    HRESULT hr = m_pDirectDraw->GetCaps(&caps, nullptr);
    if (FAILED(hr))
    {
        PrintToLog(&g_Log, "Failed to get overlay caps.\n");
        return hr;
    }
    m_bCapsOverlay = (caps.dwCaps & DDCAPS_OVERLAY) != 0;
    m_bCapsStretch = (caps.dwCaps & DDCAPS_OVERLAYSTRETCH) != 0;
    m_bCapsDestKey = (caps.dwCKeyCaps & DDCKEYCAPS_DESTOVERLAY) != 0;
    if (!m_bCapsOverlay || !m_bCapsStretch || !m_bCapsDestKey)
    {
        PrintToLog(&g_Log, "Bad overlay caps.\n");
        PrintToLog(&g_Log, "Overlay.Enabled (%s).\n", TrueFalse(m_bCapsOverlay));
        PrintToLog(&g_Log, "Overlay.Stretch(%s).\n", TrueFalse(m_bCapsStretch));
        PrintToLog(&g_Log, "Overlay.DestCKey(%s).\n", TrueFalse(m_bCapsDestKey));
        return E_FAIL;
    }

    bool created = false;
    // UYVY is tried first, then YUY2. The first format the driver accepts wins, and its pixel
    // format is kept so PackFrame writes bytes in that format's order.
    for (DWORD code : {FourCCUYVY, FourCCYUY2})
    {
        DDSURFACEDESC2 desc = {};
        desc.dwSize = sizeof(desc);
        desc.dwFlags = DDSD_CAPS | DDSD_HEIGHT | DDSD_WIDTH | DDSD_BACKBUFFERCOUNT | DDSD_PIXELFORMAT;
        desc.dwWidth = static_cast<DWORD>(m_nWidth);
        desc.dwHeight = static_cast<DWORD>(m_nHeight);
        desc.dwBackBufferCount = 1;
        desc.ddpfPixelFormat.dwSize = sizeof(DDPIXELFORMAT);
        desc.ddpfPixelFormat.dwFlags = DDPF_FOURCC;
        desc.ddpfPixelFormat.dwFourCC = code;
        // With COMPLEX, FLIP and a back-buffer count of 1, one call creates a front overlay
        // surface with one attached back buffer, both in video memory.
        desc.ddsCaps.dwCaps = DDSCAPS_OVERLAY | DDSCAPS_FLIP | DDSCAPS_COMPLEX | DDSCAPS_VIDEOMEMORY;
        hr = m_pDirectDraw->CreateSurface(&desc, &m_pOverlay, nullptr);
        if (SUCCEEDED(hr) && m_pOverlay)
        {
            DDBLTFX fx = {};
            fx.dwSize = sizeof(fx);
            fx.dwFillColor = 0;
            // Fills the new surface with zero bytes before it is ever shown.
            m_pOverlay->Blt(nullptr, nullptr, nullptr, DDBLT_COLORFILL, &fx);
        }
        if (hr == 0)
        {
            m_PixelFormat = desc.ddpfPixelFormat;
            created = true;
            break;
        }
        // A failed format's surface, if any, is released before the next FourCC is tried.
        ReleaseInterface(m_pOverlay);
    }
    if (!created)
    {
        PrintToLog(&g_Log, "Error while creating overlay no overlay formats support.\n");
        PrintToLog(&g_Log, "Failed to create overaly.\n");
        return E_FAIL;
    }
    DDSCAPS2 backCaps = {};
    backCaps.dwCaps = DDSCAPS_BACKBUFFER;
    // Render draws into this back buffer. The call's result becomes CreateOverlay's result, so
    // Initialize fails if the back buffer cannot be obtained.
    return m_pOverlay->GetAttachedSurface(&backCaps, &m_pBackBuffer);
}

// Shows the whole overlay stretched over the primary surface (null destination rectangle) wherever
// the desktop has exactly keyColor, since the low and high key values are equal. The key is stored
// even if UpdateOverlay fails, so Render can show the overlay again with it after restoring lost
// surfaces.
HRESULT OverlayRenderer::ShowOverlay(DWORD keyColor)
{
    if (!m_pOverlay || !m_pPrimary)
        return E_FAIL;
    RECT source = {0, 0, m_nWidth, m_nHeight};
    DDOVERLAYFX fx = {};
    fx.dwSize = sizeof(fx);
    fx.dckDestColorkey.dwColorSpaceLowValue = keyColor;
    fx.dckDestColorkey.dwColorSpaceHighValue = keyColor;
    const HRESULT hr =
        m_pOverlay->UpdateOverlay(&source, m_pPrimary, nullptr, DDOVER_SHOW | DDOVER_KEYDESTOVERRIDE, &fx);
    m_dwKeyColor = keyColor;
    return hr;
}

HRESULT OverlayRenderer::Render(const void* pixels)
{
    // Needs a successful Initialize and a frame of m_nWidth x m_nHeight 32-bit pixels.
    if (!m_pPrimary || !m_pOverlay || !m_pBackBuffer || !pixels)
        return E_FAIL;
    bool restored = false;
    // Each of the three surfaces is checked and restored on its own. One failed Restore aborts the
    // frame, and any restore shows the overlay again with the last key colour.
    for (IDirectDrawSurface7* surface : {m_pPrimary, m_pOverlay, m_pBackBuffer})
    {
        if (surface->IsLost() == DDERR_SURFACELOST)
        {
            if (surface->Restore() != 0)
                return E_FAIL;
            restored = true;
        }
    }
    if (restored)
        ShowOverlay(m_dwKeyColor);

    DDSURFACEDESC2 desc = {};
    desc.dwSize = sizeof(desc);
    // DDLOCK_WRITEONLY because the old contents are never read. The lock's pitch, which can exceed
    // width times 2 bytes, is passed on to PackFrame.
    if (m_pBackBuffer->Lock(nullptr, &desc, DDLOCK_WRITEONLY, nullptr) != 0 || !desc.lpSurface)
        return E_FAIL;
    PackFrame(static_cast<const DWORD*>(pixels), m_nWidth, m_nHeight, static_cast<BYTE*>(desc.lpSurface),
              desc.lPitch, m_PixelFormat.dwFourCC, m_bPreconvertedInput);
    m_pBackBuffer->Unlock(nullptr);
    // DDFLIP_WAIT makes Flip wait until the flip can be done, and then the packed frame becomes
    // visible. The results of Unlock and Flip are not returned.
    m_pOverlay->Flip(nullptr, DDFLIP_WAIT);
    return 0;
}

// Packs two neighbouring pixels into one 4-byte 4:2:2 group: each pixel keeps its own Y, while U
// and V are the average of the two. Preconverted input already holds Y in bits 16-23, V in 8-15
// and U in 0-7. For example, white then black gives Y0 233, Y1 16, U (129+128)>>1 = 128 and V 128.
void OverlayRenderer::PackPair(DWORD p0, DWORD p1, DWORD fourCC, bool preconverted, BYTE out[4])
{
    int y0, y1, u, v;
    if (preconverted)
    {
        y0 = static_cast<int>((p0 >> 16) & 0xFF);
        y1 = static_cast<int>((p1 >> 16) & 0xFF);
        u = (static_cast<int>(p0 & 0xFF) + static_cast<int>(p1 & 0xFF)) >> 1;
        v = (static_cast<int>((p0 >> 8) & 0xFF) + static_cast<int>((p1 >> 8) & 0xFF)) >> 1;
    }
    else
    {
        const TYuv a = ToYuv(p0), b = ToYuv(p1);
        y0 = a.m_nY;
        y1 = b.m_nY;
        u = (a.m_nU + b.m_nU) >> 1;
        v = (a.m_nV + b.m_nV) >> 1;
    }
    // YUY2 order is Y0 U Y1 V; every other FourCC, UYVY included, gets U Y0 V Y1.
    if (fourCC == FourCCYUY2)
    {
        out[0] = static_cast<BYTE>(y0);
        out[1] = static_cast<BYTE>(u);
        out[2] = static_cast<BYTE>(y1);
        out[3] = static_cast<BYTE>(v);
    }
    else
    {
        out[0] = static_cast<BYTE>(u);
        out[1] = static_cast<BYTE>(y0);
        out[2] = static_cast<BYTE>(v);
        out[3] = static_cast<BYTE>(y1);
    }
}

// Input rows are packed tightly, width pixels each, while output row r starts at rows + r*pitch.
// Each row writes width/2 groups; for example, 640 pixels give 320 groups, or 1280 bytes.
void OverlayRenderer::PackFrame(const DWORD* pixels, int width, int height, BYTE* rows, LONG pitch, DWORD fourCC,
                                bool preconverted)
{
    const DWORD* in = pixels;
    for (int row = 0; row < height; ++row)
    {
        BYTE* out = rows + static_cast<ptrdiff_t>(row) * pitch;
        for (int pair = 0; pair < width / 2; ++pair, in += 2, out += 4)
            PackPair(in[0], in[1], fourCC, preconverted, out);
    }
}
