#pragma once

#include <d3d9.h>
#include <d3dx9.h>
#include <windows.h>

#include <Engine/GoogleAnalytics4.h>

#include <memory>
#include <string>

class CTimer;
class CManagedTexture;
class CRenderToTexture;
class DesktopWallpaper;

// Error codes of the frame.
const HRESULT D3DAPPERR_NODIRECT3D = static_cast<HRESULT>(0x82000001);
const HRESULT D3DAPPERR_NOCOMPATIBLEDEVICES = static_cast<HRESULT>(0x82000003);
const HRESULT D3DAPPERR_NOWINDOWABLEDEVICES = static_cast<HRESULT>(0x82000004);
const HRESULT D3DAPPERR_NOHARDWAREDEVICE = static_cast<HRESULT>(0x82000005);
const HRESULT D3DAPPERR_HALNOTCOMPATIBLE = static_cast<HRESULT>(0x82000006);
const HRESULT D3DAPPERR_NOWINDOWEDHAL = static_cast<HRESULT>(0x82000007);
const HRESULT D3DAPPERR_NODESKTOPHAL = static_cast<HRESULT>(0x82000008);
const HRESULT D3DAPPERR_NOHALTHISMODE = static_cast<HRESULT>(0x82000009);
const HRESULT D3DAPPERR_NONZEROREFCOUNT = static_cast<HRESULT>(0x8200000A);
const HRESULT D3DAPPERR_MEDIANOTFOUND = static_cast<HRESULT>(0x8200000B);
const HRESULT D3DAPPERR_RESETFAILED = static_cast<HRESULT>(0x8200000C);
const HRESULT D3DAPPERR_WALLPAPERFAILED = static_cast<HRESULT>(0x8200000D);

// Exit code of the failures that end the process: not 0, so that a failure does not look like
// success to whoever started the program.
const UINT D3DAPP_FAILURE_EXIT_CODE = 1;

const unsigned D3DAPP_MAX_ADAPTERS = 10;
const unsigned D3DAPP_MAX_DEVICES = 5;
const unsigned D3DAPP_MAX_MODES = 150;
const unsigned D3DAPP_MAX_MONITORS = 9;
const unsigned D3DAPP_MAX_SWAP_CHAINS = 10;
const unsigned D3DAPP_MAX_CANDIDATE_MODES = 110;
const unsigned D3DAPP_MAX_DISPLAY_FORMATS = 20;

struct D3DModeInfo
{
    DWORD Width;
    DWORD Height;
    D3DFORMAT Format;
    DWORD dwBehavior;
    D3DFORMAT DepthStencilFormat;
};

struct D3DDeviceInfo
{
    D3DDEVTYPE DeviceType;
    D3DCAPS9 d3dCaps;
    const char* strDesc;
    BOOL bCanDoWindowed;
    DWORD dwNumModes;
    D3DModeInfo modes[D3DAPP_MAX_MODES];
    DWORD dwCurrentMode;
    BOOL bWindowed;
    D3DMULTISAMPLE_TYPE MultiSampleType;
};

struct D3DAdapterInfo
{
    D3DADAPTER_IDENTIFIER9 d3dAdapterIdentifier;
    D3DDISPLAYMODE d3ddmDesktop;
    DWORD dwNumDevices;
    D3DDeviceInfo devices[D3DAPP_MAX_DEVICES];
    DWORD dwCurrentDevice;
    // The Direct3D adapter ordinal this record describes.
    UINT AdapterOrdinal;
};

struct D3DMonitorInfo
{
    char strAdapterDesc[128];
    char strMonitorDesc[128];
    HMONITOR hMonitor;
    RECT rcMonitor;
    int AdapterOrdinal;
    HWND hWnd;
    DWORD dwRefreshRate;
};

// The Direct3D 9 application frame: adapters and modes, windows, the device,
// the frame loop and power handling. Programs derive from it and override the
// virtual operations; configuration fields are set before Create.
class CD3DApplication
{
public:
    explicit CD3DApplication(const char* commandLine);

    // Virtual operations, in slot order.
    virtual void PostRender();
    virtual HRESULT PreInitialize3DEnvironment();
    virtual HRESULT ConfirmDevice(D3DCAPS9* caps, DWORD behavior, D3DFORMAT format);
    virtual HRESULT OneTimeSceneInit();
    virtual HRESULT InitDeviceObjects();
    virtual HRESULT RestoreDeviceObjects();
    virtual HRESULT FrameMove();
    virtual HRESULT Render();
    virtual HRESULT InvalidateDeviceObjects();
    virtual HRESULT DeleteDeviceObjects();
    virtual HRESULT FinalCleanup();
    virtual bool CheckFrameRateLimit();
    virtual bool IsRenderingAllowed();
    virtual void UpdateMonitorPowerState();
    virtual void PollInstanceEvents();
    virtual void SelectDisplayMode(UINT adapter);
    virtual HRESULT Create(HINSTANCE instance);
    virtual int Run();
    virtual int RunTestingMode();
    virtual LRESULT MsgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
    virtual ~CD3DApplication();
    virtual const char* Translate(const char* text);
    virtual void OnMonitorPowerChanged(bool on);
    virtual void OnResumeFromSuspend();
    virtual const char* GetAppName();
    virtual const char* GetProductId();
    virtual const char* GetAppVersion();
    virtual const char* GetLanguage();
    virtual const char* GetBuildHash();

    // Adapters, modes and device creation.
    HRESULT Initialize3DEnvironment();
    HRESULT BuildDeviceList();
    bool FindDepthStencilFormat(UINT adapter, D3DDEVTYPE deviceType, D3DFORMAT displayFormat,
                                D3DFORMAT* depthStencilFormat);
    static int CompareDisplayModes(const D3DDISPLAYMODE& a, const D3DDISPLAYMODE& b);
    DWORD FindDisplayMode(DWORD adapterIndex, DWORD width, DWORD height, DWORD refreshRate, D3DFORMAT format);
    DWORD FindLargestDisplayMode(DWORD adapterIndex);
    void EnumerateMonitors();
    bool HasDesktopModeChanged(UINT adapter);
    int LogSupportedTextureFormats(DWORD usage, D3DFORMAT adapterFormat);
    int LogSupportedDepthFormats(D3DFORMAT adapterFormat);
    bool IsTextureFormatSupported(DWORD usage, D3DFORMAT adapterFormat, D3DFORMAT format);
    bool IsDepthFormatSupported(D3DFORMAT adapterFormat, D3DFORMAT format);
    static const char* GetD3DFormatName(D3DFORMAT format);

    // Wallpaper path.
    HRESULT InitWallpaperRenderer();
    // Creates the desktop presenter of the overlay method and hands it to m_pDesktopWallpaper
    // (the DirectDraw overlay); a failure leaves none.
    virtual HRESULT CreateDesktopPresenter(int width, int height);
    // Sets m_bLayeredDesktop and m_hWndDesktopLayer; returns the layer (null when none).
    HWND FindDesktopLayerWindow();
    // The program-manager message (13, lParam) to "Progman".
    void NotifyProgman(LPARAM lParam);
    // Switches desktop composition when it differs; true when it changed anything.
    bool SetDwmComposition(bool enable);
    // DwmIsCompositionEnabled's answer (FALSE without dwmapi); DwmEnableComposition.
    static BOOL QueryDwmComposition();
    static void EnableDwmComposition(BOOL enable);

    // System information and analytics identity.
    void LogSystemInformation();
    void LogAdapterIdentifier(const D3DADAPTER_IDENTIFIER9& identifier);
    void LogDeviceCaps(const D3DADAPTER_IDENTIFIER9& identifier, const D3DCAPS9& caps);
    void LogCaps(const D3DCAPS9& caps);
    DWORD GetVideoMemoryViaDirectDraw();
    bool IsAnalyticsDisabled();
    void InitAnalytics();

    void InitPowerManagement();

    HRESULT Cleanup3DEnvironment();
    void ShutdownAfterRun();
    HRESULT DisplayErrorMsg(HRESULT code);
    virtual void SleepWithTimerResolution(DWORD milliseconds);
    // Returns when a message arrives for the thread or after the time, whichever comes first.
    void WaitForMessagesWithTimerResolution(DWORD milliseconds);
    // One period of the frame-rate limit in whole milliseconds, 1 to 100.
    DWORD GetFramePeriodMilliseconds() const;
    // The full error text DisplayErrorMsg shows for a code.
    std::string GetErrorMessageText(HRESULT code);

    static LRESULT CALLBACK StaticWndProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);

    // "/TESTINGMODE=(\d+),(\d+),(\d+)" anywhere in the command line.
    static bool ParseTestingMode(const char* commandLine, int* shots, int* firstDelay, int* interval);
    // Frame-rate limit of a monitor: 25 when the refresh rate is a multiple of 25, else 30.
    static float FrameRateLimitForRefreshRate(DWORD refreshRate);

    // Wallpaper state.
    bool m_bWallpaperErrorLogged;
    bool m_bWallpaperMode;
    bool m_bWallpaperRendererReady;
    bool m_bDesktopChildWindow;
    bool m_bLayeredDesktop;
    CManagedTexture* m_pWallpaperRenderTexture;
    IDirect3DTexture9* m_pWallpaperSystemTexture;
    bool m_bDesktopBackgroundSet;
    DesktopWallpaper* m_pDesktopWallpaper;
    CManagedTexture* m_pOverlayTexture;
    IDirect3DPixelShader9* m_pOverlayPixelShader;
    HWND m_hWndDesktopLayer;

    // Frame pacing and options.
    DWORD m_dwFrameCount;
    float m_fRefreshRate;
    float m_fFrameRateLimit;
    bool m_bVSync;
    DWORD m_dwMinPixelShaderVersion;
    bool m_bAntialiasing;
    DWORD m_dwAntialiasingQuality;
    CTimer* m_pTimer;
    CTimer* m_pRealTimer;

    // Adapters and monitors.
    D3DAdapterInfo m_Adapters[D3DAPP_MAX_ADAPTERS];
    DWORD m_dwNumAdapters;
    DWORD m_dwAdapter;
    DWORD m_bActive;
    DWORD m_bReady;
    DWORD m_bWindowed;
    D3DMonitorInfo m_Monitors[D3DAPP_MAX_MONITORS];
    DWORD m_dwNumMonitors;
    DWORD m_dwCurMonitor;
    DWORD m_bMultiMonitorMode;
    // Black screens on the monitors that show no scene; the application sets it from its settings.
    DWORD m_bShowBlackScreens;
    DWORD m_bMultiHeadDevice;
    DWORD m_dwVideoMemory;

    // Frame control.
    DWORD m_bFrameMoving;
    DWORD m_bSingleStep;

    // Power management.
    int m_nMonitorPowerOffTimeout;
    float m_fMonitorPowerOffCountdown;
    DWORD m_bMonitorPoweredOff;
    HANDLE m_hMonitorPowerTimerStopEvent;
    HANDLE m_hMonitorPowerTimerStartEvent;
    HANDLE m_hMonitorPowerTimerRestartEvent;
    HANDLE m_hMonitorPowerOffEvent;
    HPOWERNOTIFY m_hPowerNotify;
    HANDLE m_hMonitorDevice;
    bool m_bMonitorOn;
    int m_nSleepTimeout;
    float m_fSleepCountdown;
    bool m_bResetDeviceOnCleanup;
    // Seconds since the user's last input when Create started.
    float m_fIdleSecondsAtStart;

    // Window.
    RECT m_rcWindow;
    UINT m_uTimerResolution;

    // Testing mode.
    bool m_bTestingMode;
    int m_nTestShots;
    int m_nTestFirstDelay;
    int m_nTestInterval;

    // Device and presentation.
    D3DPRESENT_PARAMETERS m_d3dpp;
    D3DPRESENT_PARAMETERS* m_pPresentParams;
    HWND m_hWnd;
    HWND m_hWndFocus;
    IDirect3D9* m_pD3D;
    IDirect3DDevice9* m_pd3dDevice;
    D3DCAPS9 m_d3dCaps;
    D3DSURFACE_DESC m_d3dsdBackBuffer;
    DWORD m_dwCreateFlags;
    DWORD m_dwWindowStyle;
    RECT m_rcWindowBounds;
    RECT m_rcWindowClient;
    WORD m_nAdditionalSwapChains;
    IDirect3DSwapChain9* m_pAdditionalSwapChains[D3DAPP_MAX_SWAP_CHAINS];
    float m_fFPS;
    char m_strDeviceStats[90];
    float m_fScaleX;
    float m_fScaleY;

    // Configuration set by the derived class before Create.
    DWORD m_dwCreationWidth;
    DWORD m_dwCreationHeight;
    const char* m_strWindowTitle;
    DWORD m_bUseDepthBuffer;
    DWORD m_dwMinDepthBits;
    DWORD m_dwMinStencilBits;
    DWORD m_bShowCursorWhenFullscreen;
    DWORD m_bRequireVertexShadersForHardwareVP;
    DWORD m_bDisableMonitorSleep;

    // Splash fade.
    CRenderToTexture* m_pSplash;
    D3DXCOLOR m_FadeColor;
    float m_fFadeLevel;

    // Analytics.
    std::shared_ptr<GoogleAnalytics4> m_pAnalytics;
    // Where the hits go (set from the settings); nothing is sent without a host.
    AnalyticsEndpoint m_AnalyticsEndpoint;
    float m_fLastAnalyticsTime;
    std::string m_strScreenName;

    // Addresses named in the error texts.
    const char* m_strHelpAddress;
    const char* m_strSupportAddress;

    // Run loop and frame.
    HRESULT RenderFrame();
    HRESULT PresentFrame();
    void DrawFadeOverlay(IDirect3DDevice9* device, const D3DXCOLOR& color, UINT width, UINT height);

    // Presentation on several monitors.
    HRESULT PresentToAllMonitors();
    // The largest centred part of a source picture with the target's aspect ratio.
    static RECT ComputeCropRect(UINT sourceWidth, UINT sourceHeight, UINT targetWidth, UINT targetHeight);

    // Wallpaper presenter mode: the frame's presentation.
    HRESULT RenderWallpaperFrame();
    // Assembles "Overlay.psh" (file, else resource); true when the shader exists.
    bool CreateOverlayPixelShader();
    // The colour conversion of the render texture into the overlay texture.
    HRESULT DrawOverlayPass();
    // Drops the references to the render and overlay textures.
    void ReleaseWallpaperTextures();

    // Power handling.
    // Sets the running flag when the monitor is on and the program's own state lets it draw; every
    // path that turns the monitor on goes through it.
    void ResumeDrawingIfChosen();
    void OnUserInput();
    void MonitorPowerOffStep();
    void SleepStep();

    // Operating system and analytics identity.
    struct TAnalyticsIdentity
    {
        std::string m_strClientId;
        bool m_bFirstVisit;
    };
    static std::string GetOSDisplayName();
    static bool GetOSVersionViaRtl(OSVERSIONINFOA* info);
    static std::string GetOSVersionFromRegistry();
    static bool IsNumber(const char* text);
    static std::string FormatClientGuid(const GUID& guid);
    static TAnalyticsIdentity ReadClientId();
    static int IncrementSessionCount();

protected:
    // The system's build number (RtlGetVersion), 0 when unknown.
    virtual DWORD GetSystemBuildNumber();
    // True before Windows 8 (VerifyVersionInfoW).
    virtual bool IsSystemOlderThanWindows8();
    // How long the layer search waits for the shell's worker window: 5,000 ms.
    virtual DWORD GetLayerSearchMilliseconds();
    // No desktop layer was found for the wallpaper's window: true to search again (a shell came);
    // false to give up, quietly when *quiet is set (the wait ended without a shell), else with the
    // error box. Here: gives up with the box.
    virtual bool WaitForDesktopLayer(bool* quiet);
    // Whether the program's own state lets it draw, the monitor aside: true here; a wallpaper the
    // user stopped or that a screen saver paused says no.
    virtual bool IsDrawingChosen();
    // The calls that act on the machine: suspension and the monitor power-off broadcast.
    virtual BOOL RequestSuspendState();
    virtual BOOL RequestSystemPowerState();
    virtual void BroadcastMonitorPowerOff();

    // The splash picture: draws it with the alpha and tells whether it was drawn; deletes it.
    bool DrawSplash(BYTE alpha);
    void DeleteSplash();
    // Wallpaper presenter mode: surface level 0 of the render texture becomes
    // render target 0 and the depth-stencil surface is set again.
    HRESULT SetWallpaperRenderTarget();

    // Logs "Error in <file>, line <line>" and calls the crash hook.
    void LogInternalError(const char* file, unsigned line);
    // Ends the process after a failure that the frame cannot recover from.
    [[noreturn]] void EndProcessAfterFailure();

private:
    // Releases the device (logging the references left on it, when any) and clears the pointer.
    void ReleaseDevice();
    HRESULT CreateMainWindow(HINSTANCE instance);
    HRESULT CreateDeviceWithFallbacks(UINT adapter, D3DDEVTYPE deviceType, DWORD behavior);
    HRESULT CreateMultiHeadFallback(UINT adapter, D3DDEVTYPE deviceType, DWORD behavior);

    HINSTANCE m_hInstance;
    // Run-loop state.
    bool m_bPresentedLastPass = true;
    bool m_bFirstFrame = true;
    std::unique_ptr<CTimer> m_pFPSTimer;
    DWORD m_dwFPSFrames = 0;
    float m_fLastFPSTime = 0.0f;
    std::unique_ptr<CTimer> m_pFrameLimitTimer;
    // Power-step state: last mouse position, previous clock readings.
    bool m_bMousePositionKnown = false;
    POINT m_LastMousePosition = {0, 0};
    bool m_bPowerOffTimeKnown = false;
    float m_fPreviousPowerOffTime = 0.0f;
    bool m_bSleepTimeKnown = false;
    DWORD m_dwPreviousSleepTime = 0;
};

extern CD3DApplication* g_pD3DApp;
