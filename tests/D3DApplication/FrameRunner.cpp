// A whole program on the frame: Create, Run, ShutdownAfterRun, with the
// command line handed to the frame ("/TESTINGMODE=3,2,1" runs the testing run).
// Each frame clears to a colour that follows the global clock: green = 50 x
// time, with a white block in the top-left corner.
// "/QUITAT=<n>" posts WM_QUIT while frame n renders; "/UNWRITABLESHOTS" names
// the screenshots into a folder that does not exist. The log goes to
// "FrameRunner.log" in the working folder; the exit code is Run's.
#include <Engine/Log.h>
#include <Engine/Timer.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "LoopTestApplication.h"

namespace
{
class CRunnerApplication : public CLoopTestApplication
{
public:
    explicit CRunnerApplication(const char* commandLine) : CLoopTestApplication(commandLine) {}

    int m_nQuitAt = 0;
    bool m_bUnwritableShots = false;

    const char* GetAppName() override
    {
        return m_bUnwritableShots ? "no-such-folder\\FrameRunner" : "FrameRunner";
    }

    HRESULT Render() override
    {
        ++m_nRenders;
        if (m_nRenders == m_nQuitAt)
            PostQuitMessage(0);
        const double t = m_pTimer->GetTime();
        const int green = std::min(255, static_cast<int>(std::lround(50.0 * t)));
        m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_XRGB(30, green, 90), 1.0f, 0);
        const D3DRECT block = {0, 0, 100, 75};
        return m_pd3dDevice->Clear(1, &block, D3DCLEAR_TARGET, D3DCOLOR_XRGB(255, 255, 255), 1.0f, 0);
    }
};
} // namespace

int main()
{
    g_Log.OpenLogFile("FrameRunner.log", "w");
    const char* commandLine = GetCommandLineA();
    CRunnerApplication app(commandLine);
    if (const char* quit = strstr(commandLine, "/QUITAT="))
        app.m_nQuitAt = atoi(quit + 8);
    app.m_bUnwritableShots = strstr(commandLine, "/UNWRITABLESHOTS") != nullptr;
    if (FAILED(app.Create(GetModuleHandleA(nullptr))))
        return 3;
    // Other programs share the X screen: the screenshots read it.
    SetWindowPos(app.m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    const int result = app.Run();
    PrintToLog(&g_Log, "Run returned %i after %i frames, %i final clean-ups\n", result, app.m_nRenders,
               app.m_nFinalCleanup);
    app.ShutdownAfterRun();
    return result;
}
