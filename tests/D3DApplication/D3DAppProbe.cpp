// Runs the frame's Create in a failing situation and reports what happened.
// The frame ends the process on these paths, so the tests start this program.
// Usage: D3DAppProbe <scenario> <report file> <log file>
// The scenario "desktop-change-at-crash" instead begins the crash path's give-back of the desktop
// while the main thread takes the desktop over (the crash path closes the desktop for the rest of
// the process).
#include <Engine/CrashHook.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/Log.h>
#include <Engine/SystemHelpers.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "MessageBoxWatcher.h"
#include "TestApplication.h"

namespace
{
FILE* s_pReport = nullptr;

void Report(const std::string& line)
{
    fprintf(s_pReport, "%s\n", line.c_str());
    fflush(s_pReport);
}

std::string Escape(const std::string& text)
{
    std::string escaped;
    for (char c : text)
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return escaped;
}

void CrashHook()
{
    Report("crash hook");
}

// A log whose writes wait until released, holding the lock of every log meanwhile.
class CHeldLog : public CLog
{
public:
    bool Write(const std::string&) override
    {
        SetEvent(m_hHolding);
        WaitForSingleObject(m_hRelease, INFINITE);
        return true;
    }
    HANDLE m_hHolding = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE m_hRelease = CreateEventA(nullptr, TRUE, FALSE, nullptr);
};

CHeldLog s_HeldLog;
HANDLE s_hCrashPath = nullptr;

DWORD WINAPI HoldLog(void*)
{
    PrintToLog(&s_HeldLog, "held\n");
    return 0;
}

DWORD WINAPI CrashPath(void*)
{
    return static_cast<DWORD>(DesktopWallpaper::RestoreRecordedAtCrash(true));
}

// Begins the crash path once the main thread's change has written the record and waits at its
// log line, and lets the change go on once the crash path has closed the desktop and, where it
// could, ended.
DWORD WINAPI StartCrashPathDuringTheChange(void*)
{
    // Hang guards only.
    const DWORD start = GetTickCount();
    while (!DesktopWallpaper::HasRecord() && GetTickCount() - start < 120000)
        Sleep(1);
    s_hCrashPath = CreateThread(nullptr, 0, CrashPath, nullptr, 0, nullptr);
    // Returns, without the desktop, once the crash path has closed it.
    DesktopWallpaper::RestoreRecorded();
    WaitForSingleObject(s_hCrashPath, 500);
    SetEvent(s_HeldLog.m_hRelease);
    return 0;
}

// A take-over of the desktop as the tray's Start does it, during which the crash path begins; the
// change logs that the record is written again (an earlier one was refused), and the log is held
// there. Reports the results and the desktop as it is left.
int RunDesktopChangeAtCrash()
{
    DesktopWallpaper wallpaper;
    wallpaper.SaveState();
    SetEnvironmentVariableA("DOVENMERE_TEST_REFUSE_WRITES", "RECORD");
    wallpaper.SetBackgroundImage();
    SetEnvironmentVariableA("DOVENMERE_TEST_REFUSE_WRITES", nullptr);
    if (wallpaper.Restore() != S_OK)
        return 3;

    HANDLE holder = CreateThread(nullptr, 0, HoldLog, nullptr, 0, nullptr);
    WaitForSingleObject(s_HeldLog.m_hHolding, INFINITE);
    HANDLE control = CreateThread(nullptr, 0, StartCrashPathDuringTheChange, nullptr, 0, nullptr);
    const HRESULT change = wallpaper.SetBackgroundImage();
    WaitForSingleObject(control, INFINITE);
    DWORD crashPath = 0;
    if (!s_hCrashPath || WaitForSingleObject(s_hCrashPath, 120000) != WAIT_OBJECT_0 ||
        !GetExitCodeThread(s_hCrashPath, &crashPath))
        crashPath = 0xFFFFFFFF;
    WaitForSingleObject(holder, INFINITE);

    char picture[MAX_PATH] = {};
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, MAX_PATH, picture, 0);
    std::string style = "<none>";
    ReadRegistryString(HKEY_CURRENT_USER, "Control Panel\\Desktop", "WallpaperStyle", style, false);
    char line[MAX_PATH + 128];
    snprintf(line, sizeof(line), "change %08lx crash path %08lx", static_cast<unsigned long>(change),
             static_cast<unsigned long>(crashPath));
    Report(line);
    Report(std::string("picture ") + picture);
    Report("style " + style);
    Report(std::string("record ") + (DesktopWallpaper::HasRecord() ? "kept" : "none"));
    return 0;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    const std::string scenario = argv[1];
    s_pReport = fopen(argv[2], "w");
    if (!s_pReport)
        return 2;
    g_Log.OpenLogFile(argv[3], "w");
    if (scenario == "desktop-change-at-crash")
        return RunDesktopChangeAtCrash();
    OnCrashHook = CrashHook;

    CMessageBoxWatcher watcher([](const CMessageBoxWatcher::TMessage& message) {
        Report("message " + message.m_strCaption + "|" + Escape(message.m_strText));
    });

    CTestApplication app;
    app.m_OnAttempt = [](const TCreateAttempt& a) {
        char line[256];
        snprintf(line, sizeof(line), "attempt type=%d windowed=%d interval=%u size=%ux%u format=%d swap=%d behavior=%lx",
                 static_cast<int>(a.m_Type), a.m_bWindowed, a.m_Interval, a.m_Width, a.m_Height, static_cast<int>(a.m_Format),
                 static_cast<int>(a.m_SwapEffect), static_cast<unsigned long>(a.m_Behavior));
        Report(line);
    };
    if (scenario == "no-mode")
        app.m_ConfirmResult = E_FAIL;
    else if (scenario == "vidmem")
    {
        app.m_Refusal = D3DERR_OUTOFVIDEOMEMORY;
        app.m_bGoFullscreen = true;
        app.m_bVSync = false;
    }
    else if (scenario == "lost")
    {
        app.m_Refusal = D3DERR_DEVICELOST;
        app.m_bGoFullscreen = true;
        app.m_bVSync = false;
    }
    else if (scenario == "wallpaper")
    {
        app.m_bWallpaperMode = true;
        app.m_dwCurMonitor = 2;
        app.m_OnOneTimeSceneInit = [&app]() {
            char line[128];
            snprintf(line, sizeof(line), "window child=%d visible=%d monitor=%u", app.m_bDesktopChildWindow ? 1 : 0,
                     IsWindowVisible(app.m_hWnd) ? 1 : 0, static_cast<unsigned>(app.m_dwCurMonitor));
            Report(line);
        };
    }
    else if (scenario == "perfhud")
    {
        app.m_bUseProxy = true;
        app.m_strAdapterDescription = "NVIDIA PerfHUD";
    }
    else if (scenario == "long-name")
    {
        app.m_bUseProxy = true;
        app.m_strAdapterDescription = "Adapter " + std::string(300, 'x');
    }
    else if (scenario == "refused")
        app.m_Refusal = D3DERR_NOTAVAILABLE;
    else
        return 2;

    const HRESULT hr = app.Create(GetModuleHandleA(nullptr));
    char line[64];
    snprintf(line, sizeof(line), "create returned %08lx", static_cast<unsigned long>(hr));
    Report(line);
    Report(std::string("stats ") + app.m_strDeviceStats);
    return 3;
}
