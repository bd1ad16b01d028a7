/*
 * Sets up and tears down a Direct3D 9 application: it creates the Direct3D object, enumerates
 * devices and monitors, makes the main window (fullscreen, windowed, or as a child of the
 * desktop's wallpaper layer) and then hands control to the overridable hooks for scene and device
 * objects. Create runs the start-up in a fixed order and ends the process on any failure, while
 * Cleanup3DEnvironment and ShutdownAfterRun release the device before the Direct3D object. One
 * instance is reachable through g_pD3DApp, which the window procedure uses to route messages.
 * Error codes become user-facing text through GetErrorMessageText and DisplayErrorMsg.
 */
#include <Engine/D3DApp.h>

#include <Engine/BoundedRegex.h>
#include <Engine/CrashHook.h>
#include <Engine/DXUtil.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/DirectInput.h>
#include <Engine/GoogleAnalytics4.h>
#include <Engine/Log.h>
#include <Engine/SystemHelpers.h>
#include <Engine/Timer.h>
#include <Engine/VideoMemory.h>

#include <dwmapi.h>
#include <mmsystem.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// Set by the constructor and cleared by the destructor only if it still points at that object;
// StaticWndProc forwards messages through it.
CD3DApplication* g_pD3DApp = nullptr;

namespace
{
typedef LONG(WINAPI* RtlGetVersionFunc)(OSVERSIONINFOW*);

// major * 100 + minor of the running system, 0 when unknown.
unsigned GetWindowsVersionNumber()
{
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    RtlGetVersionFunc getVersion =
        ntdll ? reinterpret_cast<RtlGetVersionFunc>(GetProcAddress(ntdll, "RtlGetVersion")) : nullptr;
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    // A missing export or a nonzero status both give 0, which fails every version check against a
    // positive number.
    if (!getVersion || getVersion(&info) != 0)
        return 0;
    return info.dwMajorVersion * 100 + info.dwMinorVersion;
}

} // namespace

// Fills all three outputs only on a full match and returns false otherwise, leaving them
// untouched; the constructor zeroes them first.
bool CD3DApplication::ParseTestingMode(const char* commandLine, int* shots, int* firstDelay, int* interval)
{
    if (!commandLine)
        return false;
    // The command line is the caller's text, of any length: bounded matching.
    const CBoundedRegex pattern("/TESTINGMODE=(\\d+),(\\d+),(\\d+)");
    std::vector<std::string> groups;
    // Four groups are the whole match plus the three digit runs.
    if (!pattern.Search(commandLine, &groups) || groups.size() != 4)
        return false;
    // Long digit runs stop at the largest int instead of overflowing.
    auto number = [](const std::string& digits) {
        long long value = 0;
        for (char c : digits)
            value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
        return int(value);
    };
    *shots = number(groups[1]);
    *firstDelay = number(groups[2]);
    *interval = number(groups[3]);
    return true;
}

float CD3DApplication::FrameRateLimitForRefreshRate(DWORD refreshRate)
{
    // Refresh rates divisible by 25 get half-rate or lower pacing of 25: 50, 75 and 100 Hz give
    // 25, while 60 or 144 Hz give 30. A rate of 0 also gives 25.
    return refreshRate % 25 == 0 ? 25.0f : 30.0f;
}

CD3DApplication::CD3DApplication(const char* commandLine)
{
    g_pD3DApp = this;

    m_bTestingMode = false;
    m_nTestShots = m_nTestFirstDelay = m_nTestInterval = 0;
    // Testing mode is set only when the command line carries all three numbers.
    if (ParseTestingMode(commandLine, &m_nTestShots, &m_nTestFirstDelay, &m_nTestInterval))
        m_bTestingMode = true;

    m_bWallpaperErrorLogged = false;
    m_bWallpaperMode = false;
    m_bWallpaperRendererReady = false;
    m_bDesktopChildWindow = false;
    m_bLayeredDesktop = false;
    m_pWallpaperRenderTexture = nullptr;
    m_pWallpaperSystemTexture = nullptr;
    m_bDesktopBackgroundSet = false;
    m_pDesktopWallpaper = nullptr;
    m_pOverlayTexture = nullptr;
    m_pOverlayPixelShader = nullptr;
    m_hWndDesktopLayer = nullptr;

    m_dwFrameCount = 0;
    m_fRefreshRate = 30.0f;
    m_fFrameRateLimit = 100000.0f;
    m_bVSync = true;
    m_dwMinPixelShaderVersion = 0;
    m_bAntialiasing = false;
    m_dwAntialiasingQuality = 1;

    m_dwAdapter = 0;
    m_bActive = 0;
    m_bReady = 0;
    m_bWindowed = 0;
    m_dwCurMonitor = 0;
    m_bMultiMonitorMode = 1;
    m_bShowBlackScreens = 0;
    m_bMultiHeadDevice = 0;
    m_dwVideoMemory = 0xFFFFFFFF;
    m_bFrameMoving = 1;
    m_bSingleStep = 0;

    m_nMonitorPowerOffTimeout = 0;
    m_fMonitorPowerOffCountdown = 0.0f;
    m_bMonitorPoweredOff = 0;
    m_hMonitorPowerTimerStopEvent = nullptr;
    m_hMonitorPowerTimerStartEvent = nullptr;
    m_hMonitorPowerTimerRestartEvent = nullptr;
    m_hMonitorPowerOffEvent = nullptr;
    m_hPowerNotify = nullptr;
    m_hMonitorDevice = nullptr;
    m_bMonitorOn = true;
    m_nSleepTimeout = 0;
    m_fSleepCountdown = 0.0f;
    m_bResetDeviceOnCleanup = false;

    SetRectEmpty(&m_rcWindow);
    m_uTimerResolution = 0;

    memset(&m_d3dpp, 0, sizeof(m_d3dpp));
    m_pPresentParams = nullptr;
    m_hWnd = nullptr;
    m_hWndFocus = nullptr;
    m_pD3D = nullptr;
    m_pd3dDevice = nullptr;
    memset(&m_d3dCaps, 0, sizeof(m_d3dCaps));
    memset(&m_d3dsdBackBuffer, 0, sizeof(m_d3dsdBackBuffer));
    m_dwCreateFlags = 0;
    m_dwWindowStyle = 0;
    SetRectEmpty(&m_rcWindowBounds);
    SetRectEmpty(&m_rcWindowClient);
    m_nAdditionalSwapChains = 0;
    for (IDirect3DSwapChain9*& chain : m_pAdditionalSwapChains)
        chain = nullptr;
    m_fFPS = 0.0f;
    m_strDeviceStats[0] = 0;
    m_fScaleX = m_fScaleY = 0.0f;

    m_dwCreationWidth = 400;
    m_dwCreationHeight = 300;
    m_strWindowTitle = "D3D9 Application";
    m_bUseDepthBuffer = 1;
    m_dwMinDepthBits = 16;
    m_dwMinStencilBits = 0;
    m_bShowCursorWhenFullscreen = 0;
    m_bRequireVertexShadersForHardwareVP = 1;
    m_bDisableMonitorSleep = 0;

    m_pSplash = nullptr;
    m_FadeColor = D3DXCOLOR(0.0f, 0.0f, 0.0f, 0.0f);
    m_fFadeLevel = 1.0f;

    m_fLastAnalyticsTime = 0.0f;

    m_strHelpAddress = "https://www.quillfern.com/support";
    m_strSupportAddress = "support@quillfern.com";
    m_hInstance = nullptr;
    m_fIdleSecondsAtStart = 0.0f;

    // Depends on m_bTestingMode, so it must follow the parse above.
    if (m_bTestingMode)
        EnableTestingTimer();

    memset(m_Monitors, 0, sizeof(m_Monitors));
    memset(m_Adapters, 0, sizeof(m_Adapters));
    m_dwNumMonitors = 0;
    m_dwNumAdapters = 0;

    m_pTimer = GetGlobalTimer();
    // Owned by this object and deleted in the destructor; m_pTimer is taken from a global and not
    // deleted here.
    m_pRealTimer = new CMultimediaTimer();

    // These named events are only opened, not created, so each handle stays null when no other
    // process has made the event. The first three are opened for setting, the power-off event only
    // for waiting.
    m_hMonitorPowerTimerStopEvent =
        OpenEventA(EVENT_MODIFY_STATE, FALSE, "Quillfern screensaver manager event stop timer");
    m_hMonitorPowerTimerStartEvent =
        OpenEventA(EVENT_MODIFY_STATE, FALSE, "Quillfern screensaver manager event start timer");
    m_hMonitorPowerTimerRestartEvent =
        OpenEventA(EVENT_MODIFY_STATE, FALSE, "Quillfern screensaver manager event restart timer");
    m_hMonitorPowerOffEvent = OpenEventA(SYNCHRONIZE, FALSE, "Quillfern screensaver manager event monitor power off");
}

CD3DApplication::~CD3DApplication()
{
    // Each handle is nulled after closing so a second pass cannot close it again.
    for (HANDLE* handle : {&m_hMonitorPowerTimerStopEvent, &m_hMonitorPowerTimerStartEvent,
                           &m_hMonitorPowerTimerRestartEvent, &m_hMonitorPowerOffEvent})
    {
        if (*handle)
        {
            CloseHandle(*handle);
            *handle = nullptr;
        }
    }
    // The notification handle is kept when unregistering fails.
    if (m_hPowerNotify && UnregisterPowerSettingNotification(m_hPowerNotify))
        m_hPowerNotify = nullptr;
    // Both null and INVALID_HANDLE_VALUE mean no device handle was opened, so neither is closed.
    if (m_hMonitorDevice && m_hMonitorDevice != INVALID_HANDLE_VALUE)
        CloseHandle(m_hMonitorDevice);
    m_hMonitorDevice = nullptr;
    m_pAnalytics.reset();
    m_strScreenName.clear();
    delete m_pRealTimer;
    m_pRealTimer = nullptr;
    ReleaseWallpaperTextures();
    delete m_pDesktopWallpaper;
    m_pDesktopWallpaper = nullptr;
    // m_pPresentParams either aliases the member m_d3dpp or owns an array; only the array is
    // deleted.
    if (m_pPresentParams && m_pPresentParams != &m_d3dpp)
        delete[] m_pPresentParams;
    m_pPresentParams = nullptr;
    if (g_pD3DApp == this)
        g_pD3DApp = nullptr;
}

// Base slots.
void CD3DApplication::PostRender() {}
// Default hooks: each succeeds and does nothing, and Translate returns its text unchanged, so a
// derived application overrides only what it needs.
HRESULT CD3DApplication::PreInitialize3DEnvironment() { return S_OK; }
HRESULT CD3DApplication::ConfirmDevice(D3DCAPS9*, DWORD, D3DFORMAT) { return S_OK; }
HRESULT CD3DApplication::OneTimeSceneInit() { return S_OK; }
HRESULT CD3DApplication::InitDeviceObjects() { return S_OK; }
HRESULT CD3DApplication::RestoreDeviceObjects() { return S_OK; }
HRESULT CD3DApplication::FrameMove() { return S_OK; }
HRESULT CD3DApplication::Render() { return S_OK; }
HRESULT CD3DApplication::InvalidateDeviceObjects() { return S_OK; }
HRESULT CD3DApplication::DeleteDeviceObjects() { return S_OK; }
HRESULT CD3DApplication::FinalCleanup() { return S_OK; }
void CD3DApplication::PollInstanceEvents() {}
void CD3DApplication::SelectDisplayMode(UINT) {}
const char* CD3DApplication::Translate(const char* text) { return text; }
void CD3DApplication::OnMonitorPowerChanged(bool) {}
void CD3DApplication::OnResumeFromSuspend() {}
const char* CD3DApplication::GetAppName() { return "Undefined"; }
const char* CD3DApplication::GetProductId() { return "Undefined"; }
const char* CD3DApplication::GetAppVersion() { return "0.0.0"; }
const char* CD3DApplication::GetLanguage() { return "en"; }
const char* CD3DApplication::GetBuildHash() { return ""; }

// Messages that arrive before an application object exists or after it is destroyed go to the
// default procedure.
LRESULT CALLBACK CD3DApplication::StaticWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (g_pD3DApp)
        return g_pD3DApp->MsgProc(hWnd, msg, wParam, lParam);
    return DefWindowProcA(hWnd, msg, wParam, lParam);
}

void CD3DApplication::SleepWithTimerResolution(DWORD milliseconds)
{
    // Raising the system timer resolution to the minimum period for the duration of the sleep
    // makes Sleep wake closer to the requested time; each begin is paired with an end so the
    // setting is restored.
    timeBeginPeriod(m_uTimerResolution);
    Sleep(milliseconds);
    timeEndPeriod(m_uTimerResolution);
}

void CD3DApplication::WaitForMessagesWithTimerResolution(DWORD milliseconds)
{
    timeBeginPeriod(m_uTimerResolution);
    // Returns when input arrives or the timeout ends; MWMO_INPUTAVAILABLE also wakes for input
    // that is already queued but not yet read.
    MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    timeEndPeriod(m_uTimerResolution);
}

void CD3DApplication::LogInternalError(const char* file, unsigned line)
{
    PrintToLog(&g_Log, "Error in %s, line %u\n", file, line);
    // In the crash filter's one pass: a crash on another thread meanwhile starts none of its own.
    RunCrashHooks();
}

void CD3DApplication::EndProcessAfterFailure()
{
    // Ends the process at once, so no destructor runs, including this object's.
    ExitProcess(D3DAPP_FAILURE_EXIT_CODE);
}

HRESULT CD3DApplication::Create(HINSTANCE instance)
{
    m_hInstance = instance;
    g_hInstance = instance;

    LASTINPUTINFO lastInput = {};
    lastInput.cbSize = sizeof(lastInput);
    // Unsigned tick subtraction stays correct across the counter's wrap. Example: input 5000 ms
    // ago gives 5.0 idle seconds.
    if (GetLastInputInfo(&lastInput))
        m_fIdleSecondsAtStart = static_cast<DWORD>(GetTickCount() - lastInput.dwTime) * 0.001f;
    else
    {
        PrintToLog(&g_Log, "PM: GetLastInputInfo call failed! Error code: %u\n", static_cast<unsigned>(GetLastError()));
        m_fIdleSecondsAtStart = 0.0f;
    }

    TIMECAPS timeCaps;
    if (timeGetDevCaps(&timeCaps, sizeof(timeCaps)) == TIMERR_NOERROR)
    {
        // The finest period the system supports is what SleepWithTimerResolution and
        // WaitForMessagesWithTimerResolution request.
        m_uTimerResolution = timeCaps.wPeriodMin;
        PrintToLog(&g_Log, "Multimedia timer resolution: %u\n", m_uTimerResolution);
    }
    else
        m_uTimerResolution = 0;

    LogSystemInformation();

    m_pD3D = Direct3DCreate9(D3D_SDK_VERSION);
    if (!m_pD3D)
    {
        DisplayErrorMsg(D3DAPPERR_NODIRECT3D);
        return E_FAIL;
    }

    // With no usable device every adapter's identifier is logged for diagnosis before the process
    // ends.
    if (BuildDeviceList() == D3DAPPERR_NOCOMPATIBLEDEVICES)
    {
        PrintToLog(&g_Log, "\nNo hardware-accelerated Direct3D devices");
        const UINT count = m_pD3D->GetAdapterCount();
        for (UINT a = 0; a < count; ++a)
        {
            PrintToLog(&g_Log, "\n");
            PrintToLog(&g_Log, "\nDevice %u:", a);
            PrintToLog(&g_Log, "\n");
            D3DADAPTER_IDENTIFIER9 identifier;
            if (SUCCEEDED(m_pD3D->GetAdapterIdentifier(a, 0, &identifier)))
                LogAdapterIdentifier(identifier);
        }
        m_pD3D->Release();
        m_pD3D = nullptr;
        DisplayErrorMsg(D3DAPPERR_NOHARDWAREDEVICE);
        EndProcessAfterFailure();
    }

    EnumerateMonitors();
    // The caps of the first adapter's first device stand for the whole application from here on.
    m_d3dCaps = m_Adapters[0].devices[0].d3dCaps;

    if (m_bWallpaperMode)
    {
        // Drawing as a child of the desktop needs at least Windows 7 (601) with desktop
        // composition on; otherwise wallpaper mode falls back to monitor 0. Both multi-monitor
        // options are off in wallpaper mode either way.
        if (GetWindowsVersionNumber() >= 601 && QueryDwmComposition())
            m_bDesktopChildWindow = true;
        else
        {
            m_bDesktopChildWindow = false;
            m_dwCurMonitor = 0;
        }
        m_bMultiHeadDevice = 0;
        m_bMultiMonitorMode = 0;
    }

    // A device whose adapter group has fewer than two adapters cannot drive several heads.
    if (m_d3dCaps.NumberOfAdaptersInGroup < 2)
        m_bMultiHeadDevice = 0;
    // Keeps the chosen monitor inside the enumerated range, falling back to the first.
    if (m_dwCurMonitor >= m_dwNumMonitors)
        m_dwCurMonitor = 0;

    HRESULT hr = S_OK;
    // A window that already exists, for example one made by a derived class, is used as it is.
    if (!m_hWnd)
    {
        hr = CreateMainWindow(instance);
        if (FAILED(hr))
            return hr;
    }

    if (m_pD3D)
    {
        PrintToLog(&g_Log, "\n");
        LogAdapterIdentifier(m_Adapters[0].d3dAdapterIdentifier);
        PrintToLog(&g_Log, "\n");
        LogCaps(m_d3dCaps);
        PrintToLog(&g_Log, "\n");
    }

    // Without a separate focus window the device window takes focus.
    if (!m_hWndFocus)
        m_hWndFocus = m_hWnd;
    if (!m_hWnd)
    {
        PrintToLog(&g_Log, "Failed to create window.\n");
        EndProcessAfterFailure();
    }

    // Records the window's actual style and rectangles, which may differ from what was requested.
    m_dwWindowStyle = static_cast<DWORD>(GetWindowLongA(m_hWnd, GWL_STYLE));
    GetWindowRect(m_hWnd, &m_rcWindowBounds);
    GetClientRect(m_hWnd, &m_rcWindowClient);

    bool internalErrorLogged = false;
    // Direct3D setup runs only when the one-time scene setup succeeds.
    hr = OneTimeSceneInit();
    if (FAILED(hr))
    {
        if (m_pD3D)
        {
            m_pD3D->Release();
            m_pD3D = nullptr;
        }
        LogInternalError(__FILE__, __LINE__);
        // Prevents the failure path below from logging the same error a second time.
        internalErrorLogged = true;
    }
    else
    {
        hr = Initialize3DEnvironment();
    }

    if (SUCCEEDED(hr))
    {
        // Analytics, power management and the timer start only after a fully successful setup, and
        // m_bReady is set last.
        if (!IsAnalyticsDisabled())
            InitAnalytics();
        InitPowerManagement();
        DXUtil::Timer(DXUtil::TIMER_START);
        m_bReady = 1;
        return S_OK;
    }

    // Failure: back to a window, tell the user about memory shortages, and end.
    m_d3dpp.Windowed = TRUE;
    if (m_pd3dDevice)
        m_pd3dDevice->Reset(&m_d3dpp);
    CloseWindow(m_hWnd);
    // Memory shortages are shown to the user, a lost device ends without any message, and every
    // other failure is logged once.
    if (hr == D3DERR_OUTOFVIDEOMEMORY || hr == E_OUTOFMEMORY)
        DisplayErrorMsg(hr);
    else if (hr != D3DERR_DEVICELOST && !internalErrorLogged)
        LogInternalError(__FILE__, __LINE__);
    EndProcessAfterFailure();
}

HRESULT CD3DApplication::CreateMainWindow(HINSTANCE instance)
{
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof(wc);
    // A window made again (after the shell's return) uses the class and its icons as registered.
    if (!GetClassInfoExA(instance, "Direct3D Window", &wc))
    {
        wc.cbSize = sizeof(wc);
        wc.style = 0;
        wc.lpfnWndProc = StaticWndProc;
        wc.hInstance = instance;
        // At the icon sizes of the primary monitor's scale (task switcher and title bar).
        const UINT dpi = GetWindowDpi(nullptr);
        // The same icon resource is loaded at the large and small sizes for the primary monitor's
        // DPI.
        wc.hIcon = LoadIconForDpi(instance, MAKEINTRESOURCEA(100), false, dpi);
        wc.hIconSm = LoadIconForDpi(instance, MAKEINTRESOURCEA(100), true, dpi);
        wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        wc.lpszMenuName = nullptr;
        wc.lpszClassName = "Direct3D Window";
        RegisterClassExA(&wc);
    }

    // A wallpaper window that is not a desktop child starts hidden; all other windows start
    // visible.
    m_dwWindowStyle = (m_bWallpaperMode && !m_bDesktopChildWindow) ? WS_POPUP : (WS_POPUP | WS_VISIBLE);
    RECT adjusted = {0, 0, static_cast<LONG>(m_dwCreationWidth), static_cast<LONG>(m_dwCreationHeight)};
    // For a bare popup style the rectangle is unchanged, so the defaults stay 400 by 300.
    AdjustWindowRect(&adjusted, m_dwWindowStyle, FALSE);
    const LONG adjustedWidth = adjusted.right - adjusted.left;
    const LONG adjustedHeight = adjusted.bottom - adjusted.top;

    POINT desktopOrigin = {0, 0};
    if (m_bDesktopChildWindow)
    {
        // The desktop layer's client origin is the top-left of all monitors, so its coordinates
        // start at the smallest left and top. The minimum starts at 0 and is never positive.
        // Example: a monitor at x = -1920 makes the origin -1920, and a primary monitor at 0 is
        // then placed at 1920 in the layer.
        for (DWORD i = 0; i < m_dwNumMonitors; ++i)
        {
            if (!m_Monitors[i].hMonitor)
                continue;
            desktopOrigin.x = std::min(desktopOrigin.x, m_Monitors[i].rcMonitor.left);
            desktopOrigin.y = std::min(desktopOrigin.y, m_Monitors[i].rcMonitor.top);
        }
    }

    for (DWORD i = 0; i < m_dwNumMonitors; ++i)
    {
        D3DMonitorInfo& monitor = m_Monitors[i];
        if (!monitor.hMonitor)
            continue;
        RECT rc = monitor.rcMonitor;
        const bool isMain = monitor.AdapterOrdinal >= 0 && static_cast<DWORD>(monitor.AdapterOrdinal) == m_dwCurMonitor;
        // Only a windowed, non-wallpaper window on monitor 0 takes the creation size; other cases
        // cover the whole monitor.
        if (isMain && m_dwCurMonitor == 0 && m_bWindowed && !m_bWallpaperMode)
        {
            rc.right = rc.left + adjustedWidth;
            rc.bottom = rc.top + adjustedHeight;
        }
        // Only the monitor whose adapter ordinal matches the chosen monitor gets a window, so when
        // none matches no window is made and m_hWnd stays as it was.
        if (!isMain)
            continue;

        // The frame rate limit and refresh rate follow the chosen monitor.
        m_fFrameRateLimit = FrameRateLimitForRefreshRate(monitor.dwRefreshRate);
        m_fRefreshRate = static_cast<float>(monitor.dwRefreshRate);

        DWORD exStyle = 0;
        HWND parent = nullptr;
        if (!m_bWindowed)
            exStyle = WS_EX_TOPMOST;
        else if (m_bDesktopChildWindow)
        {
            HWND layer = FindDesktopLayerWindow();
            bool quiet = false;
            // Keeps asking for the desktop layer while WaitForDesktopLayer allows; quiet set by it
            // suppresses the error box.
            while (!layer && WaitForDesktopLayer(&quiet))
                layer = FindDesktopLayerWindow();
            if (!layer)
            {
                if (!quiet)
                    DisplayErrorMsg(D3DAPPERR_WALLPAPERFAILED);
                return E_FAIL;
            }
            m_dwWindowStyle = WS_CHILD | WS_VISIBLE;
            exStyle = m_bLayeredDesktop ? WS_EX_LAYERED : 0;
            // Monitor rectangles are in screen coordinates, and the child window needs coordinates
            // relative to the layer.
            OffsetRect(&rc, -desktopOrigin.x, -desktopOrigin.y);
            // On one monitor the layer is the desktop: the window covers all of it, also when the
            // shell's layer has taken a new desktop size before the monitor's settings show it.
            RECT layerRect = {0, 0, 0, 0};
            if (m_dwNumMonitors == 1 && !m_bLayeredDesktop && GetClientRect(layer, &layerRect) &&
                !IsRectEmpty(&layerRect))
                rc = layerRect;
            parent = layer;
        }

        HWND window = CreateWindowExA(exStyle, "Direct3D Window", m_strWindowTitle, m_dwWindowStyle, rc.left, rc.top,
                                      rc.right - rc.left, rc.bottom - rc.top, parent, nullptr, instance, nullptr);
        // A failed CreateWindowExA leaves m_hWnd null, which Create then reports as a failed
        // window.
        monitor.hWnd = window;
        m_hWnd = window;
        m_rcWindow = rc;

        if (window && m_bLayeredDesktop)
        {
            // Alpha 255 keeps the layered window fully opaque.
            SetLayeredWindowAttributes(window, 0, 255, LWA_ALPHA);
            HWND iconView = FindWindowExA(parent, nullptr, "SHELLDLL_DefView", nullptr);
            // Inserting the window after the icon view puts it below the desktop icons in z-order;
            // when no icon view is found the handle is null, which SetWindowPos treats as
            // HWND_TOP.
            SetWindowPos(window, iconView, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            // A null window redraws the whole desktop, including all child windows, so the new
            // layer shows at once.
            RedrawWindow(nullptr, nullptr, nullptr,
                         RDW_INVALIDATE | RDW_ERASE | RDW_INTERNALPAINT | RDW_ALLCHILDREN | RDW_FRAME | RDW_UPDATENOW);
        }
        if (window)
            SendMessageA(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(wc.hIcon));

        DWORD videoMemory = 0;
        // The query's result is not checked, so the value stays 0 unless the call writes it.
        GetVideoMemoryViaWMI(monitor.hMonitor, &videoMemory);
        m_dwVideoMemory = videoMemory;
    }
    return S_OK;
}

void CD3DApplication::LogCaps(const D3DCAPS9& c)
{
// The field name is stringized into the log line, and each value is cast to unsigned for the
// format; float and signed fields are printed separately below.
#define LOG_CAP(field) PrintToLog(&g_Log, #field " = %u\n", static_cast<unsigned>(c.field))
    LOG_CAP(Caps);
    LOG_CAP(Caps2);
    LOG_CAP(Caps3);
    LOG_CAP(CursorCaps);
    LOG_CAP(DevCaps);
    LOG_CAP(PrimitiveMiscCaps);
    LOG_CAP(RasterCaps);
    LOG_CAP(ZCmpCaps);
    LOG_CAP(SrcBlendCaps);
    LOG_CAP(DestBlendCaps);
    LOG_CAP(AlphaCmpCaps);
    LOG_CAP(ShadeCaps);
    LOG_CAP(TextureCaps);
    LOG_CAP(TextureFilterCaps);
    LOG_CAP(CubeTextureFilterCaps);
    LOG_CAP(VolumeTextureFilterCaps);
    LOG_CAP(TextureAddressCaps);
    LOG_CAP(VolumeTextureAddressCaps);
    LOG_CAP(LineCaps);
    LOG_CAP(MaxTextureWidth);
    LOG_CAP(MaxTextureHeight);
    LOG_CAP(MaxVolumeExtent);
    LOG_CAP(MaxTextureRepeat);
    LOG_CAP(MaxTextureAspectRatio);
    LOG_CAP(MaxAnisotropy);
    PrintToLog(&g_Log, "MaxVertexW = %f\n", c.MaxVertexW);
    PrintToLog(&g_Log, "GuardBand Left,Top,Right,Botton = %f,%f,%f,%f\n", c.GuardBandLeft, c.GuardBandTop,
               c.GuardBandRight, c.GuardBandBottom);
    PrintToLog(&g_Log, "ExtentsAdjust = %f\n", c.ExtentsAdjust);
    LOG_CAP(StencilCaps);
    LOG_CAP(FVFCaps);
    LOG_CAP(TextureOpCaps);
    LOG_CAP(MaxTextureBlendStages);
    LOG_CAP(MaxSimultaneousTextures);
    LOG_CAP(VertexProcessingCaps);
    LOG_CAP(MaxActiveLights);
    LOG_CAP(MaxUserClipPlanes);
    LOG_CAP(MaxVertexBlendMatrices);
    LOG_CAP(MaxVertexBlendMatrixIndex);
    PrintToLog(&g_Log, "MaxPointSize = %f\n", c.MaxPointSize);
    LOG_CAP(MaxPrimitiveCount);
    LOG_CAP(MaxVertexIndex);
    LOG_CAP(MaxStreams);
    LOG_CAP(MaxStreamStride);
    // Shader versions are logged as major.minor, for example 3.0.
    PrintToLog(&g_Log, "VertexShaderVersion = %u.%u\n", static_cast<unsigned>(D3DSHADER_VERSION_MAJOR(c.VertexShaderVersion)),
               static_cast<unsigned>(D3DSHADER_VERSION_MINOR(c.VertexShaderVersion)));
    LOG_CAP(MaxVertexShaderConst);
    PrintToLog(&g_Log, "PixelShaderVersion = %u.%u\n", static_cast<unsigned>(D3DSHADER_VERSION_MAJOR(c.PixelShaderVersion)),
               static_cast<unsigned>(D3DSHADER_VERSION_MINOR(c.PixelShaderVersion)));
    PrintToLog(&g_Log, "PixelShader1xMaxValue = %f\n", c.PixelShader1xMaxValue);
    LOG_CAP(DevCaps2);
    LOG_CAP(MasterAdapterOrdinal);
    LOG_CAP(AdapterOrdinalInGroup);
    LOG_CAP(NumberOfAdaptersInGroup);
    LOG_CAP(DeclTypes);
    LOG_CAP(NumSimultaneousRTs);
    LOG_CAP(StretchRectFilterCaps);
    PrintToLog(&g_Log, "VS20Caps.Caps = %u\n", static_cast<unsigned>(c.VS20Caps.Caps));
    PrintToLog(&g_Log, "VS20Caps.DynamicFlowControlDepth = %i\n", c.VS20Caps.DynamicFlowControlDepth);
    PrintToLog(&g_Log, "VS20Caps.NumTemps = %i\n", c.VS20Caps.NumTemps);
    PrintToLog(&g_Log, "VS20Caps.StaticFlowControlDepth = %i\n", c.VS20Caps.StaticFlowControlDepth);
    PrintToLog(&g_Log, "PS20Caps.Caps = %u\n", static_cast<unsigned>(c.PS20Caps.Caps));
    PrintToLog(&g_Log, "PS20Caps.DynamicFlowControlDepth = %i\n", c.PS20Caps.DynamicFlowControlDepth);
    PrintToLog(&g_Log, "PS20Caps.NumTemps = %i\n", c.PS20Caps.NumTemps);
    PrintToLog(&g_Log, "PS20Caps.StaticFlowControlDepth = %i\n", c.PS20Caps.StaticFlowControlDepth);
    PrintToLog(&g_Log, "PS20Caps.NumInstructionSlots = %i\n", c.PS20Caps.NumInstructionSlots);
    LOG_CAP(VertexTextureFilterCaps);
    LOG_CAP(MaxVShaderInstructionsExecuted);
    LOG_CAP(MaxPShaderInstructionsExecuted);
    LOG_CAP(MaxVertexShader30InstructionSlots);
    LOG_CAP(MaxPixelShader30InstructionSlots);
#undef LOG_CAP
}

void CD3DApplication::LogDeviceCaps(const D3DADAPTER_IDENTIFIER9& identifier, const D3DCAPS9& caps)
{
    LogAdapterIdentifier(identifier);
    LogCaps(caps);
}

HRESULT CD3DApplication::Cleanup3DEnvironment()
{
    // The argument -1 is passed to the log's line limit before cleanup starts.
    g_Log.SetMaxLines(-1);
    m_bActive = 0;
    m_bReady = 0;
    if (m_pd3dDevice)
    {
        // Derived objects are invalidated and then deleted while the device still exists, before
        // the wallpaper resources and the device itself are released.
        InvalidateDeviceObjects();
        DeleteDeviceObjects();
        if (m_pWallpaperSystemTexture)
            m_pWallpaperSystemTexture->Release();
        m_pWallpaperSystemTexture = nullptr;
        if (m_pOverlayPixelShader)
            m_pOverlayPixelShader->Release();
        m_pOverlayPixelShader = nullptr;
        if (m_bResetDeviceOnCleanup)
            m_pd3dDevice->Reset(&m_d3dpp);
        if (m_hWnd)
        {
            ShowWindow(m_hWnd, SW_HIDE);
            UpdateWindow(m_hWnd);
        }
        PrintToLog(&g_Log, "Release m_pd3dDevice\n");
        ReleaseDevice();
        PrintToLog(&g_Log, "Release m_pD3D\n");
        // The Direct3D object is released here only when a device existed; FinalCleanup runs and
        // its result is returned in every case.
        if (m_pD3D)
            m_pD3D->Release();
        m_pD3D = nullptr;
    }
    PrintToLog(&g_Log, "FinalCleanup\n");
    return FinalCleanup();
}

void CD3DApplication::ReleaseDevice()
{
    if (!m_pd3dDevice)
        return;
    // Everything made on the device holds a reference to it: a count left here is a leak.
    const ULONG references = m_pd3dDevice->Release();
    m_pd3dDevice = nullptr;
    if (references != 0)
        PrintToLog(&g_Log, "Warning: references left on the device at its release: %lu\n",
                   static_cast<unsigned long>(references));
}

// Unlike Cleanup3DEnvironment, this calls no object hooks, releases the Direct3D object even
// without a device, and destroys the window.
void CD3DApplication::ShutdownAfterRun()
{
    if (m_pd3dDevice && m_bResetDeviceOnCleanup)
        m_pd3dDevice->Reset(m_pPresentParams ? m_pPresentParams : &m_d3dpp);
    if (m_hWnd)
    {
        ShowWindow(m_hWnd, SW_HIDE);
        UpdateWindow(m_hWnd);
    }
    if (m_bDesktopChildWindow)
        NotifyProgman(1);
    PrintToLog(&g_Log, "Release m_pd3dDevice\n");
    ReleaseDevice();
    PrintToLog(&g_Log, "Release m_pD3D\n");
    if (m_pD3D)
        m_pD3D->Release();
    m_pD3D = nullptr;
    if (m_hWnd)
        DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
}

std::string CD3DApplication::GetErrorMessageText(HRESULT code)
{
    // Every message is written into a fixed 512-byte buffer, where snprintf truncates overlong
    // text instead of overrunning it.
    char text[512];
    switch (code)
    {
    case E_OUTOFMEMORY:
        // Only some messages pass through Translate; the others stay as written.
        snprintf(text, sizeof(text), "%s", Translate("Not enough memory."));
        break;
    case D3DAPPERR_NODIRECT3D:
        snprintf(text, sizeof(text), "%s",
                 "Could not initialize Direct3D. You may\nwant to check that the latest version of\nDirectX is "
                 "correctly installed on your\nsystem");
        break;
    case D3DAPPERR_NOCOMPATIBLEDEVICES:
        snprintf(text, sizeof(text), "%s%s",
                 Translate("Could not find any compatible Direct3D devices.\nPlease refer to "), m_strHelpAddress);
        break;
    case D3DAPPERR_NOWINDOWABLEDEVICES:
        snprintf(text, sizeof(text), "%s",
                 "This sample cannot run in a desktop\nwindow with the current display settings.\nPlease change your "
                 "desktop settings to a\n16- or 32-bit display mode and re-run this\nsample.");
        break;
    case D3DAPPERR_NOHARDWAREDEVICE:
        snprintf(text, sizeof(text), "%s%s",
                 Translate("No hardware-accelerated Direct3D devices were found.\nPlease refer to "), m_strHelpAddress);
        break;
    case D3DAPPERR_HALNOTCOMPATIBLE:
        snprintf(text, sizeof(text), "%s",
                 "This program requires functionality that is\nnot available on your Direct3D hardware\naccelerator.");
        break;
    case D3DAPPERR_NOWINDOWEDHAL:
        snprintf(text, sizeof(text), "%s", "Your Direct3D hardware accelerator cannot\nrender into a window.\n");
        break;
    case D3DAPPERR_NODESKTOPHAL:
        snprintf(text, sizeof(text), "%s",
                 "Your Direct3D hardware accelerator cannot\nrender into a window with the current\ndesktop display "
                 "settings.\n");
        break;
    case D3DAPPERR_NOHALTHISMODE:
        snprintf(text, sizeof(text), "%s",
                 "This sample requires functionality that is\nnot available on your Direct3D hardware\naccelerator "
                 "with the current desktop display\nsettings.\n");
        break;
    case D3DAPPERR_NONZEROREFCOUNT:
        snprintf(text, sizeof(text), "%s",
                 "A D3D object has a non-zero reference\ncount (meaning things were not properly\ncleaned up).");
        break;
    case D3DAPPERR_MEDIANOTFOUND:
        snprintf(text, sizeof(text), "%s", "Could not load required media.");
        break;
    case D3DAPPERR_RESETFAILED:
        snprintf(text, sizeof(text), "%s", "Could not reset the Direct3D device.");
        break;
    case D3DAPPERR_WALLPAPERFAILED:
        snprintf(text, sizeof(text), "%s%s", Translate("Could not initialize wallpaper mode. Please write us at "),
                 m_strSupportAddress);
        break;
    case D3DERR_OUTOFVIDEOMEMORY:
        snprintf(text, sizeof(text), "%s", Translate("Not enough video memory for selected mode."));
        break;
    default:
        snprintf(text, sizeof(text), "%s",
                 "Generic application error. Enable\ndebug output for detailed information.");
        break;
    }
    const size_t used = strlen(text);
    // The exit note is appended after whatever fits; if the message already fills the buffer, only
    // the terminator is written.
    snprintf(text + used, sizeof(text) - used, "\n\n%s", Translate("This screensaver will now exit."));
    return text;
}

HRESULT CD3DApplication::DisplayErrorMsg(HRESULT code)
{
    const std::string text = GetErrorMessageText(code);
    // No owner window is given, so the box appears even when no window exists.
    MessageBoxA(nullptr, text.c_str(), m_strWindowTitle, MB_ICONERROR);
    // After the user dismisses the box the main window, if any, is marked inactive and asked to
    // close; the code is returned so callers can pass it on.
    if (m_hWnd)
    {
        m_bActive = 0;
        PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
    }
    return code;
}
