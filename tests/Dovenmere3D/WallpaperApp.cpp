// The application layer with a scene that only clears to one colour, for the
// wallpaper-mode tests: started with "/w" it runs behind the stand-in shell's
// desktop icons. "--shell" runs that shell on a thread of this process first
// (record "shell.txt" in the working folder, layer colour 283C50): Wine shows
// what a window draws only when its top-level window belongs to the same
// process. The search for the shell's layer waits up to two minutes. The window property "WallpaperFrames" counts the drawn frames, "WallpaperIdlePasses"
// the frame loop's idle passes.
//
// Two registered messages stand in for the system's monitor power: "WallpaperAppMonitorPower"
// (wParam 0 off, 1 on) arrives as the system's power-setting change; "WallpaperAppMonitorOff"
// makes the program's own monitor time-out expire at the next idle pass (the broadcast to the
// other windows is left out). "WallpaperAppCrash" makes the next idle pass raise an access
// violation that nothing handles; "WallpaperAppThreadCrash" raises it on a thread of its own
// while the main thread runs on; the main thread's once-a-second wallpaper poll, once it has run
// after the first hook gave the desktop back, logs "Wallpaper poll ran after the crash", and the
// crash filter's last hook waits for that, so that what that poll does shows before the process
// ends. "WallpaperAppRefusePictures" (wParam 1
// on, 0 off) makes the system refuse the desktop picture changes of this program from then on, as
// DOVENMERE_TEST_REFUSE_WRITES=PICTURE does from its start; switched off, it also makes this
// process see the next picture another process sets (ForgetDesktopPicture).
// The window properties "WallpaperActive" and "WallpaperPaused" show, at each idle pass, whether
// the frame runs and whether a screen saver paused it. "WallpaperAppTrayStart", sent to the main
// or the broadcast window, answers 1 when the tray menu offers Start now, 2 when it does not;
// "WallpaperAppTrayRunAtStartup" answers 1 when its Run at Windows startup is ticked, 2 when not;
// "WallpaperAppTrayIconSize" answers the width and height of the tray icon's image in pixels
// (MAKELONG), 0 without one.
//
// Three environment values, which a restarted copy inherits: "WALLPAPER_APP_PRESENTER=stand-in"
// puts a presenter of this program in place of the DirectDraw overlay, which Wine lacks, so that
// the overlay method replaces the desktop as on Windows; "WALLPAPER_APP_LOADING_SECONDS=N" makes
// the scene load for N seconds through the loading screen (the window property
// "WallpaperLoading" is set meanwhile); "WALLPAPER_APP_START=crash" raises an unhandled access
// violation at the start of the frame's set-up, "WALLPAPER_APP_START=fail" makes that set-up fail;
// "WALLPAPER_APP_THREAD_CRASH=before-key-colour" raises an access violation on a thread of its own
// once the frame has put our picture up, holds the frame until the crash filter's first hook gave
// the desktop back; the frame that sets the key colour logs "Key colour frame ran after the crash",
// and the crash hook ends the process only after it;
// "WALLPAPER_APP_SHELL_WAIT_SECONDS=N" shortens the wait of a copy whose shell went.
//
// The wallpaper is titled "Simple 3D Animated Wallpaper", which names its log; the crash hook logs
// "Crash hook of process N" before the program's own hook runs.
#include "ScreensaverAppInclude/ScreensaverApp.h"

#include <Engine/CrashHook.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/Log.h>

#include <mmsystem.h>

#include "FakeShellWindows.h"
#include "IconSize.h"

#include <cstdlib>
#include <cstring>

#include <cstdint>
#include <memory>

namespace
{
// Takes every frame and shows "the overlay" at once.
class CStandInPresenter : public DesktopRenderer
{
public:
    HRESULT Render(const void*) override { return S_OK; }
    HRESULT ShowOverlay(DWORD) override { return 0; }
};

// {02731015-4510-4526-99E6-E5A17EBD1AEA}: the monitor's power setting.
const GUID MonitorPowerOnGuid = {0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};

void SetCount(HWND window, const char* name, unsigned value)
{
    SetPropA(window, name, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)));
}

// The crash hooks of the program, wrapped for the crash on another thread.
CrashHookFunction g_ProgramFirstHook = nullptr;
CrashHookFunction g_ProgramLastHook = nullptr;
volatile LONG g_ThreadCrash = 0;
volatile LONG g_FirstHookDone = 0;
volatile DWORD g_FirstHookTime = 0;
HANDLE g_hPolledAfterFirstHook = nullptr;
// WALLPAPER_APP_THREAD_CRASH=before-key-colour: set once the frame that sets the key colour ran.
bool g_bCrashBeforeKeyColour = false;
HANDLE g_hKeyColourFrameRan = nullptr;

void FirstHook()
{
    if (g_ProgramFirstHook)
        g_ProgramFirstHook();
    g_FirstHookTime = timeGetTime();
    InterlockedExchange(&g_FirstHookDone, 1);
}

void LastHook()
{
    // The copy's last line: its log took everything up to its crash.
    PrintToLog(&g_Log, "Crash hook of process %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    // Hang guards only.
    if (g_bCrashBeforeKeyColour)
        WaitForSingleObject(g_hKeyColourFrameRan, 300000);
    else if (g_ThreadCrash)
        WaitForSingleObject(g_hPolledAfterFirstHook, 300000);
    if (g_ProgramLastHook)
        g_ProgramLastHook();
}

// Wine keeps the desktop picture that a process last read and does not see another process's
// change after that (Windows has one picture for the session), while a process's own change makes
// it read the picture again at its next question. The picture up now is set again, unchanged and
// without notice, so that this process sees a picture the user chooses next, as on Windows.
void ForgetDesktopPicture()
{
    char current[MAX_PATH] = {};
    if (SystemParametersInfoA(SPI_GETDESKWALLPAPER, MAX_PATH, current, 0))
        SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, current, 0);
}

void WrapCrashHooks()
{
    if (g_hPolledAfterFirstHook)
        return;
    g_hPolledAfterFirstHook = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_hKeyColourFrameRan = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_ProgramFirstHook = OnCrashFirstHook;
    g_ProgramLastHook = OnCrashHook;
    OnCrashFirstHook = FirstHook;
    OnCrashHook = LastHook;
}

// Sets the event and logs the line, the first time only.
void SignalOnce(HANDLE event, const char* line)
{
    if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0)
        return;
    PrintToLog(&g_Log, "%s", line);
    SetEvent(event);
}

DWORD WINAPI CrashingThread(void*)
{
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
}

class CWallpaperApp : public CScreensaverApp
{
public:
    explicit CWallpaperApp(const std::string& commandLine)
        : CScreensaverApp(commandLine)
        , m_uMonitorPowerMessage(RegisterWindowMessageA("WallpaperAppMonitorPower"))
        , m_uMonitorOffMessage(RegisterWindowMessageA("WallpaperAppMonitorOff"))
        , m_uCrashMessage(RegisterWindowMessageA("WallpaperAppCrash"))
        , m_uThreadCrashMessage(RegisterWindowMessageA("WallpaperAppThreadCrash"))
        , m_uRefusePicturesMessage(RegisterWindowMessageA("WallpaperAppRefusePictures"))
        , m_uTrayStartMessage(RegisterWindowMessageA("WallpaperAppTrayStart"))
        , m_uTrayIconSizeMessage(RegisterWindowMessageA("WallpaperAppTrayIconSize"))
        , m_uTrayRunAtStartupMessage(RegisterWindowMessageA("WallpaperAppTrayRunAtStartup"))
    {
        // As the scene class names its wallpaper: the wallpaper's log is named after it.
        m_strWallpaperTitle = m_strAppName + " 3D Animated Wallpaper";
    }

    void PollInstanceEvents() override
    {
        // Outside a window procedure, so that the exception reaches the process's filter.
        if (m_bCrash)
            RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        if (m_hWnd)
        {
            SetCount(m_hWnd, "WallpaperIdlePasses", ++m_nIdlePasses);
            SetCount(m_hWnd, "WallpaperActive", m_bActive);
            SetCount(m_hWnd, "WallpaperPaused", static_cast<unsigned>(m_bPausedByScreensaver));
        }
        // The poll runs when more than a second has passed since the last: when it does not run
        // in this pass, it ran less than a second before, so after the first hook either way.
        const bool afterFirstHook = g_FirstHookDone && timeGetTime() - g_FirstHookTime > 1000;
        CScreensaverApp::PollInstanceEvents();
        if (afterFirstHook)
            SignalOnce(g_hPolledAfterFirstHook, "Wallpaper poll ran after the crash\n");
    }
    LRESULT OnBroadcastMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        if (msg == m_uTrayStartMessage)
            return TrayOffersStart();
        if (msg == m_uTrayIconSizeMessage)
            return TrayIconSize();
        if (msg == m_uTrayRunAtStartupMessage)
            return TrayRunAtStartupTicked();
        return CScreensaverApp::OnBroadcastMessage(hWnd, msg, wParam, lParam);
    }
    LRESULT MsgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        if (msg == m_uTrayStartMessage)
            return TrayOffersStart();
        if (msg == m_uTrayIconSizeMessage)
            return TrayIconSize();
        if (msg == m_uTrayRunAtStartupMessage)
            return TrayRunAtStartupTicked();
        if (msg == m_uMonitorPowerMessage)
        {
            BYTE buffer[sizeof(POWERBROADCAST_SETTING) + sizeof(DWORD)] = {};
            POWERBROADCAST_SETTING* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(buffer);
            setting->PowerSetting = MonitorPowerOnGuid;
            setting->DataLength = sizeof(DWORD);
            const DWORD state = wParam ? 1 : 0;
            memcpy(setting->Data, &state, sizeof(state));
            return MsgProc(hWnd, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE, reinterpret_cast<LPARAM>(setting));
        }
        if (msg == m_uCrashMessage)
        {
            m_bCrash = true;
            return 0;
        }
        if (msg == m_uThreadCrashMessage)
        {
            g_ThreadCrash = 1;
            HANDLE thread = CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr);
            if (thread)
                CloseHandle(thread);
            return 0;
        }
        if (msg == m_uRefusePicturesMessage)
        {
            SetEnvironmentVariableA("DOVENMERE_TEST_REFUSE_WRITES", wParam ? "PICTURE" : nullptr);
            if (!wParam)
                ForgetDesktopPicture();
            return 0;
        }
        if (msg == m_uMonitorOffMessage)
        {
            m_nMonitorPowerOffTimeout = 1;
            m_fMonitorPowerOffCountdown = -1.0f;
            return 0;
        }
        return CScreensaverApp::MsgProc(hWnd, msg, wParam, lParam);
    }

    HRESULT OneTimeSceneInit() override
    {
        const char* start = getenv("WALLPAPER_APP_START");
        if (start && strcmp(start, "crash") == 0)
            RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
        if (start && strcmp(start, "fail") == 0)
            return E_FAIL;
        return CScreensaverApp::OneTimeSceneInit();
    }
    HRESULT FrameMove() override { return S_OK; }
    HRESULT CreateDesktopPresenter(int width, int height) override
    {
        const char* presenter = getenv("WALLPAPER_APP_PRESENTER");
        if (!presenter || strcmp(presenter, "stand-in") != 0)
            return CScreensaverApp::CreateDesktopPresenter(width, height);
        m_pDesktopWallpaper->m_pActiveRenderer = &m_StandIn;
        return S_OK;
    }
    HRESULT LoadScene() override
    {
        // Our picture is up and the frame draws nothing yet.
        const char* threadCrash = getenv("WALLPAPER_APP_THREAD_CRASH");
        if (threadCrash && strcmp(threadCrash, "before-key-colour") == 0)
        {
            WrapCrashHooks();
            g_bCrashBeforeKeyColour = true;
            HANDLE thread = CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr);
            if (thread)
                CloseHandle(thread);
            // A hang guard only.
            const DWORD start = GetTickCount();
            while (!g_FirstHookDone && GetTickCount() - start < 300000)
                Sleep(10);
        }
        const char* seconds = getenv("WALLPAPER_APP_LOADING_SECONDS");
        const DWORD milliseconds = seconds ? static_cast<DWORD>(atoi(seconds)) * 1000 : 0;
        if (milliseconds == 0)
            return S_OK;
        SetPropA(m_hWnd, "WallpaperLoading", reinterpret_cast<HANDLE>(1));
        m_nExpectedItems = 1000;
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < milliseconds)
        {
            OnProgress(0, 0);
            Sleep(20);
        }
        RemovePropA(m_hWnd, "WallpaperLoading");
        return S_OK;
    }
    HRESULT DeleteSceneObjects() override { return S_OK; }
    HRESULT RenderScene() override
    {
        ++m_nFrames;
        if (g_bCrashBeforeKeyColour && m_bDesktopBackgroundSet)
            SignalOnce(g_hKeyColourFrameRan, "Key colour frame ran after the crash\n");
        SetPropA(m_hWnd, "WallpaperFrames", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m_nFrames)));
        return m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(220, 120, 30), 1.0f, 0);
    }

protected:
    void BroadcastMonitorPowerOff() override {}
    // The shell's thread makes its layer when asked, as late as a busy machine lets it; the search
    // ends as the layer appears.
    DWORD GetLayerSearchMilliseconds() override { return 120000; }
    // WALLPAPER_APP_SHELL_WAIT_SECONDS=N: how long a copy whose layer went waits for a shell.
    DWORD GetShellReturnMilliseconds() override
    {
        const char* seconds = getenv("WALLPAPER_APP_SHELL_WAIT_SECONDS");
        return seconds ? static_cast<DWORD>(atoi(seconds)) * 1000 : CScreensaverApp::GetShellReturnMilliseconds();
    }

private:
    LRESULT TrayOffersStart()
    {
        HMENU menu = CreatePopupMenu();
        FillTrayMenu(menu);
        const UINT state = GetMenuState(menu, 1002, MF_BYCOMMAND);
        DestroyMenu(menu);
        return state != static_cast<UINT>(-1) && !(state & MF_GRAYED) ? 1 : 2;
    }
    LRESULT TrayRunAtStartupTicked()
    {
        HMENU menu = CreatePopupMenu();
        FillTrayMenu(menu);
        const UINT state = GetMenuState(menu, 1006, MF_BYCOMMAND);
        DestroyMenu(menu);
        return state != static_cast<UINT>(-1) && (state & MF_CHECKED) ? 1 : 2;
    }

    const UINT m_uMonitorPowerMessage;
    const UINT m_uMonitorOffMessage;
    const UINT m_uCrashMessage;
    const UINT m_uThreadCrashMessage;
    const UINT m_uRefusePicturesMessage;
    LRESULT TrayIconSize()
    {
        const SIZE size = IconSize(m_TrayIcon.hIcon);
        return MAKELONG(size.cx, size.cy);
    }

    const UINT m_uTrayStartMessage;
    const UINT m_uTrayIconSizeMessage;
    const UINT m_uTrayRunAtStartupMessage;
    bool m_bCrash = false;
    unsigned m_nFrames = 0;
    unsigned m_nIdlePasses = 0;
    CStandInPresenter m_StandIn;
};
} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int)
{
    if (commandLine && strstr(commandLine, "--shell") && !StartFakeShellThread("shell.txt", false, RGB(0x28, 0x3C, 0x50)))
        return 4;
    std::unique_ptr<CWallpaperApp> app(new CWallpaperApp(commandLine ? commandLine : ""));
    int result = 0;
    if (SUCCEEDED(app->Create(instance)))
    {
        WrapCrashHooks();
        result = app->Run();
    }
    app->ShutdownAfterRun();
    return result;
}
