// Runs the frame's Create in a failing situation and reports what happened.
// The frame ends the process on these paths, so the tests start this program.
// Usage: D3DAppProbe <scenario> <report file> <log file>
#include <Engine/CrashHook.h>
#include <Engine/Log.h>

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
