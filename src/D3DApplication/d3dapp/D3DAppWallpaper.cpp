// The wallpaper path: the desktop layer behind the icons, the presenter set-up
// and the per-frame copy of the frame to the desktop presenter.
#include <Engine/D3DApp.h>

#include <Engine/DXError.h>
#include <Engine/DXUtil.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/ManagedTexture.h>
#include <Engine/SystemHelpers.h>

#include <string>

namespace
{
// Sent to the program manager: makes the shell create its background layer.
const UINT ProgmanMessage = 0x052C;
const WPARAM ProgmanMessageWParam = 13;
const DWORD LayerSearchMilliseconds = 5000;

// Cleared by the first frame that reached the desktop.
bool g_bWallpaperFramesPending = true;

typedef LONG(WINAPI* RtlGetVersionFunc)(OSVERSIONINFOW*);
typedef HRESULT(WINAPI* DwmIsCompositionEnabledFunc)(BOOL*);
typedef HRESULT(WINAPI* DwmEnableCompositionFunc)(UINT);

// dwmapi.dll from the system folder, loaded once; null where it is missing.
HMODULE DwmLibrary()
{
    static HMODULE module = nullptr;
    static bool tried = false;
    if (!tried)
    {
        tried = true;
        char folder[MAX_PATH] = {};
        const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
        if (length != 0 && length < MAX_PATH - 12)
            module = LoadLibraryA((std::string(folder) + "\\dwmapi.dll").c_str());
    }
    return module;
}

void LogWallpaperError(bool& logged, const char* text)
{
    if (logged)
        return;
    logged = true;
    PrintToLog(&g_Log, "%s", text);
}
} // namespace

BOOL CD3DApplication::QueryDwmComposition()
{
    HMODULE dwm = DwmLibrary();
    DwmIsCompositionEnabledFunc isEnabled =
        dwm ? reinterpret_cast<DwmIsCompositionEnabledFunc>(GetProcAddress(dwm, "DwmIsCompositionEnabled")) : nullptr;
    BOOL enabled = FALSE;
    if (!isEnabled || FAILED(isEnabled(&enabled)))
        return FALSE;
    return enabled;
}

void CD3DApplication::EnableDwmComposition(BOOL enable)
{
    // Exported by ordinal only.
    HMODULE dwm = DwmLibrary();
    DwmEnableCompositionFunc enableComposition =
        dwm ? reinterpret_cast<DwmEnableCompositionFunc>(GetProcAddress(dwm, MAKEINTRESOURCEA(102))) : nullptr;
    if (enableComposition)
        enableComposition(enable ? 1 : 0);
}

bool CD3DApplication::SetDwmComposition(bool enable)
{
    const bool enabled = QueryDwmComposition() > 0;
    if (enabled == enable)
        return false;
    EnableDwmComposition(enable ? TRUE : FALSE);
    return true;
}

DWORD CD3DApplication::GetSystemBuildNumber()
{
    HMODULE ntdll = LoadSystemLibrary("ntdll.dll");
    RtlGetVersionFunc getVersion =
        ntdll ? reinterpret_cast<RtlGetVersionFunc>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    DWORD build = 0;
    if (getVersion && getVersion(&info) == 0)
        build = info.dwBuildNumber;
    if (ntdll)
        FreeLibrary(ntdll);
    return build;
}

bool CD3DApplication::IsSystemOlderThanWindows8()
{
    OSVERSIONINFOEXW version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    version.dwMajorVersion = 6;
    version.dwMinorVersion = 2;
    version.wServicePackMajor = 0;
    DWORDLONG condition = 0;
    condition = VerSetConditionMask(condition, VER_MAJORVERSION, VER_GREATER_EQUAL);
    condition = VerSetConditionMask(condition, VER_MINORVERSION, VER_GREATER_EQUAL);
    condition = VerSetConditionMask(condition, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return !VerifyVersionInfoW(&version, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, condition);
}

DWORD CD3DApplication::GetLayerSearchMilliseconds()
{
    return LayerSearchMilliseconds;
}

bool CD3DApplication::WaitForDesktopLayer(bool* quiet)
{
    *quiet = false;
    return false;
}

namespace
{
// Asks the program manager for the background layer behind the icons; true when the shell took
// at least one of the two requests. One that it has not taken within a second is cancelled.
bool AskForDesktopLayer(HWND progman)
{
    DWORD_PTR answer = 0;
    const bool first =
        SendMessageTimeoutA(progman, ProgmanMessage, ProgmanMessageWParam, 0, SMTO_NORMAL, 1000, &answer) != 0;
    const bool second =
        SendMessageTimeoutA(progman, ProgmanMessage, ProgmanMessageWParam, 1, SMTO_NORMAL, 1000, &answer) != 0;
    return first || second;
}
} // namespace

HWND CD3DApplication::FindDesktopLayerWindow()
{
    m_bLayeredDesktop = GetSystemBuildNumber() > 26099;
    m_hWndDesktopLayer = nullptr;

    HWND progman = FindWindowA("Progman", "Program Manager");
    if (!progman)
        return nullptr;
    bool taken = AskForDesktopLayer(progman);

    HWND layer = nullptr;
    if (m_bLayeredDesktop)
        layer = progman;
    else
    {
        const DWORD wait = GetLayerSearchMilliseconds();
        const DWORD start = GetTickCount();
        DWORD asked = start;
        do
        {
            Sleep(10);
            // A request that the shell did not take in time was cancelled: a busy shell (one just
            // started) is asked again, once a second, until it takes one.
            if (!taken && GetTickCount() - asked >= 1000)
            {
                if (asked == start)
                    PrintToLog(&g_Log, "The shell did not take the request for its layer: asking again\n");
                if ((progman = FindWindowA("Progman", "Program Manager")) != nullptr)
                    taken = AskForDesktopLayer(progman);
                asked = GetTickCount();
            }
            for (HWND worker = FindWindowExA(nullptr, nullptr, "WorkerW", nullptr); worker;
                 worker = FindWindowExA(nullptr, worker, "WorkerW", nullptr))
            {
                if (FindWindowExA(worker, nullptr, "SHELLDLL_DefView", nullptr))
                {
                    layer = FindWindowExA(nullptr, worker, "WorkerW", nullptr);
                    break;
                }
            }
        } while (!layer && GetTickCount() - start < wait);

        if (layer && IsSystemOlderThanWindows8())
        {
            ShowWindow(layer, SW_HIDE);
            layer = progman;
        }
    }
    m_hWndDesktopLayer = layer;
    return layer;
}

void CD3DApplication::NotifyProgman(LPARAM lParam)
{
    HWND progman = FindWindowA("Progman", "Program Manager");
    if (progman)
        SendMessageA(progman, ProgmanMessage, ProgmanMessageWParam, lParam);
}

void CD3DApplication::ReleaseWallpaperTextures()
{
    if (m_pOverlayTexture)
        m_pOverlayTexture->Release();
    m_pOverlayTexture = nullptr;
    if (m_pWallpaperRenderTexture)
        m_pWallpaperRenderTexture->Release();
    m_pWallpaperRenderTexture = nullptr;
}

HRESULT CD3DApplication::InitWallpaperRenderer()
{
    const UINT width = m_d3dsdBackBuffer.Width, height = m_d3dsdBackBuffer.Height;
    m_bWallpaperRendererReady = true;

    CManagedTexture* renderTexture =
        new CManagedTexture(width, height, 1, D3DFMT_X8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
    renderTexture->AddRef();
    if (m_pWallpaperRenderTexture)
        m_pWallpaperRenderTexture->Release();
    m_pWallpaperRenderTexture = renderTexture;
    if (!renderTexture->GetTexture())
    {
        m_bWallpaperRendererReady = false;
        PrintToLog(&g_Log, "Failed to create render target texture: %s\n",
                   DXGetErrorString(renderTexture->GetLastResult()));
        return E_FAIL;
    }

    if (m_pWallpaperSystemTexture)
        m_pWallpaperSystemTexture->Release();
    m_pWallpaperSystemTexture = nullptr;
    HRESULT hr = m_pd3dDevice->CreateTexture(width, height, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM,
                                             &m_pWallpaperSystemTexture, nullptr);
    if (FAILED(hr))
    {
        m_bWallpaperRendererReady = false;
        PrintToLog(&g_Log, "Failed to create wallpaper lockable texture: %s\n", DXGetErrorString(hr));
        return hr;
    }

    CManagedTexture* overlayTexture =
        new CManagedTexture(width, height, 1, D3DFMT_X8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
    overlayTexture->AddRef();
    if (m_pOverlayTexture)
        m_pOverlayTexture->Release();
    m_pOverlayTexture = overlayTexture;

    delete m_pDesktopWallpaper;
    m_pDesktopWallpaper = new DesktopWallpaper();
    const bool compositionOff = SetDwmComposition(false);
    m_pDesktopWallpaper->SaveState(compositionOff);
    m_pDesktopWallpaper->m_bReady = false;

    hr = CreateDesktopPresenter(static_cast<int>(width), static_cast<int>(height));
    if (FAILED(hr))
    {
        m_pDesktopWallpaper->m_bColorChangeAllowed = true;
        m_bWallpaperRendererReady = false;
        PrintToLog(&g_Log, "Failed to initialize RenderToDesktop object: %s\n", DXGetErrorString(hr));
        return hr;
    }
    m_pDesktopWallpaper->m_bReady = true;
    m_pDesktopWallpaper->m_bColorChangeAllowed = true;

    // Without the shader the presenter converts on the processor.
    if (CreateOverlayPixelShader())
        m_pDesktopWallpaper->m_pActiveRenderer->SetPreconvertedInput(true);
    return S_OK;
}

HRESULT CD3DApplication::CreateDesktopPresenter(int width, int height)
{
    OverlayRenderer* overlay = new OverlayRenderer();
    const HRESULT hr = overlay->Initialize(width, height);
    if (FAILED(hr))
    {
        delete overlay;
        m_pDesktopWallpaper->m_pOverlayRenderer = nullptr;
        return hr;
    }
    m_pDesktopWallpaper->m_pOverlayRenderer = overlay;
    m_pDesktopWallpaper->m_pActiveRenderer = overlay;
    return S_OK;
}

bool CD3DApplication::CreateOverlayPixelShader()
{
    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* errors = nullptr;
    HRESULT hr = D3DXAssembleShaderFromFileA("Overlay.psh", nullptr, nullptr, 0, &code, &errors);
    if (FAILED(hr))
    {
        if (errors)
            errors->Release();
        errors = nullptr;
        hr = D3DXAssembleShaderFromResourceA(nullptr, "Overlay.psh", nullptr, nullptr, 0, &code, &errors);
    }
    const char* errorText = errors ? static_cast<const char*>(errors->GetBufferPointer()) : nullptr;
    if (FAILED(hr) && errorText)
        PrintToLog(&g_Log, "%s\n", errorText);
    if (SUCCEEDED(hr) && code)
    {
        if (m_pOverlayPixelShader)
            m_pOverlayPixelShader->Release();
        m_pOverlayPixelShader = nullptr;
        if (FAILED(m_pd3dDevice->CreatePixelShader(static_cast<const DWORD*>(code->GetBufferPointer()),
                                                   &m_pOverlayPixelShader)))
        {
            m_pOverlayPixelShader = nullptr;
            PrintToLog(&g_Log, "Failed to create pixel shader.\n");
        }
    }
    else
        PrintToLog(&g_Log, "Failed to assemble overlay shader.\n%s", errorText ? errorText : "");
    if (code)
        code->Release();
    if (errors)
        errors->Release();
    return m_pOverlayPixelShader != nullptr;
}

HRESULT CD3DApplication::DrawOverlayPass()
{
    IDirect3DTexture9* overlay = m_pOverlayTexture->GetTexture();
    IDirect3DSurface9* overlaySurface = nullptr;
    HRESULT hr = overlay ? overlay->GetSurfaceLevel(0, &overlaySurface) : m_pOverlayTexture->GetLastResult();
    if (FAILED(hr) || !overlaySurface)
    {
        LogWallpaperError(m_bWallpaperErrorLogged, "Wallpaper render error: filed to get overlay render target surface.\n");
        return FAILED(hr) ? hr : E_FAIL;
    }
    IDirect3DSurface9* depth = nullptr;
    hr = m_pd3dDevice->GetDepthStencilSurface(&depth);
    if (FAILED(hr))
    {
        overlaySurface->Release();
        LogWallpaperError(m_bWallpaperErrorLogged, "Wallpaper render error: failed to get depth stencil surface.\n");
        return hr;
    }
    hr = m_pd3dDevice->SetRenderTarget(0, overlaySurface);
    if (SUCCEEDED(hr))
        hr = m_pd3dDevice->SetDepthStencilSurface(depth);
    overlaySurface->Release();
    if (depth)
        depth->Release();
    if (FAILED(hr))
    {
        LogWallpaperError(m_bWallpaperErrorLogged,
                          "Wallpaper render error: failed to set render target or set depth stencil surface.\n");
        return hr;
    }

    CDeviceManager* manager = CDeviceManager::GetInstance();
    manager->PushStates();
    m_pd3dDevice->BeginScene();
    m_pd3dDevice->SetPixelShader(m_pOverlayPixelShader);
    DXUtil::DrwaRect(m_pd3dDevice, m_d3dsdBackBuffer.Width, m_d3dsdBackBuffer.Height,
                     m_pWallpaperRenderTexture->GetTexture());
    m_pd3dDevice->EndScene();
    manager->PopStates();
    return S_OK;
}

HRESULT CD3DApplication::RenderWallpaperFrame()
{
    HRESULT hr = m_pd3dDevice->TestCooperativeLevel();
    if (FAILED(hr))
    {
        LogWallpaperError(m_bWallpaperErrorLogged, "Wallpaper render error: failed to test cooperative level.\n");
        return hr;
    }
    if (!m_pDesktopWallpaper || !m_pDesktopWallpaper->m_bReady)
    {
        LogWallpaperError(m_bWallpaperErrorLogged, "Wallpaper render error: render to desktop is not initialized.\n");
        return E_FAIL;
    }
    IDirect3DSurface9* systemSurface = nullptr;
    hr = m_pWallpaperSystemTexture ? m_pWallpaperSystemTexture->GetSurfaceLevel(0, &systemSurface) : E_POINTER;
    if (FAILED(hr))
    {
        LogWallpaperError(m_bWallpaperErrorLogged,
                          "Wallpaper render error: failed to lock wallpaper lockable texture.\n");
        return hr;
    }

    const bool overlayPass = m_pOverlayTexture && m_pOverlayPixelShader;
    if (overlayPass)
    {
        hr = DrawOverlayPass();
        if (FAILED(hr))
        {
            systemSurface->Release();
            return hr;
        }
    }

    IDirect3DSurface9* target = nullptr;
    hr = m_pd3dDevice->GetRenderTarget(0, &target);
    if (FAILED(hr))
    {
        systemSurface->Release();
        LogWallpaperError(m_bWallpaperErrorLogged, "Wallpaper render error: failed to get render target.\n");
        return hr;
    }
    hr = m_pd3dDevice->GetRenderTargetData(target, systemSurface);
    target->Release();
    if (FAILED(hr))
    {
        systemSurface->Release();
        LogWallpaperError(m_bWallpaperErrorLogged, "Wallpaper render error: failed to get render target data.\n");
        return hr;
    }

    D3DLOCKED_RECT locked = {};
    hr = systemSurface->LockRect(&locked, nullptr, D3DLOCK_READONLY);
    if (FAILED(hr))
    {
        systemSurface->Release();
        LogWallpaperError(m_bWallpaperErrorLogged, "Wallpaper render error: failed to lock rect.\n");
        return hr;
    }
    if (m_pDesktopWallpaper->m_pActiveRenderer && m_pDesktopWallpaper->m_bReady)
        m_pDesktopWallpaper->m_pActiveRenderer->Render(locked.pBits);
    systemSurface->UnlockRect();
    systemSurface->Release();

    if (!m_bDesktopBackgroundSet && !g_bWallpaperFramesPending)
    {
        m_pDesktopWallpaper->SetBackgroundColor(0);
        m_bDesktopBackgroundSet = true;
    }
    g_bWallpaperFramesPending = false;

    if (overlayPass)
    {
        IDirect3DTexture9* texture = m_pWallpaperRenderTexture ? m_pWallpaperRenderTexture->GetTexture() : nullptr;
        IDirect3DSurface9* surface = nullptr;
        hr = texture ? texture->GetSurfaceLevel(0, &surface) : E_FAIL;
        if (FAILED(hr) || !surface)
        {
            LogWallpaperError(m_bWallpaperErrorLogged,
                              "Wallpaper render error: failed to get wallpaper render texture surface.\n");
            return FAILED(hr) ? hr : E_FAIL;
        }
        IDirect3DSurface9* depth = nullptr;
        hr = m_pd3dDevice->SetRenderTarget(0, surface);
        surface->Release();
        if (SUCCEEDED(hr))
            hr = m_pd3dDevice->GetDepthStencilSurface(&depth);
        if (SUCCEEDED(hr))
            hr = m_pd3dDevice->SetDepthStencilSurface(depth);
        if (depth)
            depth->Release();
        if (FAILED(hr))
        {
            LogWallpaperError(m_bWallpaperErrorLogged,
                              "Wallpaper render error: failed to restore render target or depth stencil surface.\n");
            return hr;
        }
    }
    return hr;
}
