// The frame creates its window and a real device under Wine and Xvfb; failing
// creations run in a probe process because the frame ends the process there.
#include <Engine/D3DApp.h>

#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/Screenshot.h>
#include <Engine/VideoMemory.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RenderFrame.h"
#include "ScreenSaverFlag.h"
#include "TestApplication.h"
#include "TestProcessStart.h"

namespace
{
// The programs and frames here tell the session that a screen saver runs.
::testing::Environment* const g_pScreenSaverFlag = CScreenSaverFlagEnvironment::Register();

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// GetTempPathA returns the folder with a trailing backslash, so the name is appended directly.
std::string TempPath(const char* name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name;
}

// A missing file reads as an empty string. Carriage returns are dropped so the checks can match
// lines ending in "\n" alone.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());
    return content;
}

struct TProbeResult
{
    // Stays at this value when the probe cannot be started.
    DWORD m_ExitCode = 0xFFFFFFFF;
    std::vector<std::string> m_Report;
    std::string m_strLog;

    // Returns the report lines that begin with prefix, in file order.
    std::vector<std::string> Lines(const char* prefix) const
    {
        std::vector<std::string> lines;
        for (const std::string& line : m_Report)
            if (line.compare(0, strlen(prefix), prefix) == 0)
                lines.push_back(line);
        return lines;
    }
};

// Loads a saved picture of the expected size as 0xAARRGGBB rows.
bool LoadPicture(IDirect3DDevice9* device, const std::string& path, UINT width, UINT height,
                 std::vector<DWORD>& pixels)
{
    UINT loadedWidth = 0, loadedHeight = 0;
    // Fails when the file cannot be loaded or has a different size, so callers can index pixels as
    // rows of width.
    return LoadPictureFile(device, path, loadedWidth, loadedHeight, pixels) && loadedWidth == width &&
           loadedHeight == height;
}

TProbeResult RunProbe(const char* scenario)
{
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string probe = module;
    // The probe executable is expected in the same folder as this test executable.
    probe = probe.substr(0, probe.find_last_of("\\/") + 1) + "D3DAppProbe.exe";
    const std::string report = TempPath((std::string("probe-") + scenario + ".txt").c_str());
    const std::string log = TempPath((std::string("probe-") + scenario + ".log").c_str());
    // Old report and log files are deleted first, so a probe that writes nothing cannot pass on
    // results from an earlier run.
    DeleteFileA(report.c_str());
    DeleteFileA(log.c_str());

    std::string commandLine = "\"" + probe + "\" " + scenario + " \"" + report + "\" \"" + log + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    TProbeResult result;
    if (!CreateTestProcess(probe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    {
        ADD_FAILURE() << "cannot start " << probe;
        return result;
    }
    // Waits up to 120 000 ms; a probe still running is terminated with 99 and the test is marked
    // failed.
    if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0)
    {
        TerminateProcess(pi.hProcess, 99);
        ADD_FAILURE() << scenario << ": the probe did not end";
    }
    GetExitCodeProcess(pi.hProcess, &result.m_ExitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);

    // The report is split into lines for Lines() to filter by prefix.
    std::istringstream lines(ReadFile(report));
    for (std::string line; std::getline(lines, line);)
        result.m_Report.push_back(line);
    result.m_strLog = ReadFile(log);
    return result;
}
} // namespace

TEST(FrameDevice, CreatesWindowAndDeviceAndClearsAFrame)
{
    // Only log text written after this point, by this creation, is checked.
    const size_t logStart = g_Log.GetText().size();
    CTestApplication app;
    app.m_dwCurMonitor = 3; // more than there are monitors
    ASSERT_EQ(S_OK, app.Create(GetModuleHandleA(nullptr)));
    const std::string log = g_Log.GetText().substr(logStart);

    // The out-of-range monitor index is replaced by 0 during creation.
    EXPECT_EQ(0u, app.m_dwCurMonitor);
    EXPECT_EQ(1u, app.m_bReady);
    EXPECT_EQ(1u, app.m_bActive);
    EXPECT_EQ(1, app.m_nInitDeviceObjects);
    ASSERT_NE(nullptr, app.m_pd3dDevice);
    EXPECT_EQ(app.m_pd3dDevice, CDeviceManager::GetInstance()->GetDevice());

    // One adapter and one monitor at the Xvfb size.
    ASSERT_EQ(1u, app.m_dwNumAdapters);
    ASSERT_GE(app.m_dwNumMonitors, 1u);
    const D3DMonitorInfo& monitor = app.m_Monitors[0];
    EXPECT_EQ(0, monitor.AdapterOrdinal);
    EXPECT_NE(nullptr, monitor.hMonitor);
    EXPECT_EQ(app.m_hWnd, monitor.hWnd);
    EXPECT_EQ(1280, monitor.rcMonitor.right - monitor.rcMonitor.left);
    EXPECT_EQ(1024, monitor.rcMonitor.bottom - monitor.rcMonitor.top);
    // The frame rate limit must come from the class's own mapping of the monitor's refresh rate.
    EXPECT_EQ(CD3DApplication::FrameRateLimitForRefreshRate(monitor.dwRefreshRate), app.m_fFrameRateLimit);
    EXPECT_EQ(static_cast<float>(monitor.dwRefreshRate), app.m_fRefreshRate);

    // The device's modes: 640 x 480 and up, sorted, each with a depth format.
    const D3DDeviceInfo& device = app.m_Adapters[0].devices[0];
    ASSERT_GT(device.dwNumModes, 0u);
    EXPECT_TRUE(device.bCanDoWindowed);
    // Consecutive modes must compare strictly less, so the list is sorted with no duplicates.
    for (DWORD i = 0; i < device.dwNumModes; ++i)
    {
        const D3DModeInfo& mode = device.modes[i];
        EXPECT_GE(mode.Width, 640u);
        EXPECT_GE(mode.Height, 480u);
        EXPECT_NE(D3DFMT_UNKNOWN, mode.DepthStencilFormat);
        EXPECT_TRUE(mode.dwBehavior == D3DCREATE_HARDWARE_VERTEXPROCESSING ||
                    mode.dwBehavior == D3DCREATE_SOFTWARE_VERTEXPROCESSING);
        if (i > 0)
        {
            // The refresh rate is set to 0 in both, so only size and format take part in the
            // comparison.
            const D3DDISPLAYMODE a = {device.modes[i - 1].Width, device.modes[i - 1].Height, 0,
                                      device.modes[i - 1].Format};
            const D3DDISPLAYMODE b = {mode.Width, mode.Height, 0, mode.Format};
            EXPECT_LT(CD3DApplication::CompareDisplayModes(a, b), 0) << i;
        }
    }
    // No mode may be larger than the chosen largest mode in both width and height.
    const D3DModeInfo& largest = device.modes[app.FindLargestDisplayMode(0)];
    for (DWORD i = 0; i < device.dwNumModes; ++i)
        EXPECT_FALSE(device.modes[i].Width > largest.Width && device.modes[i].Height > largest.Height);

    // The log lines.
    char monitorLine[128];
    // Expected monitor line at the 1280 x 1024 screen, with the refresh rate the frame reported.
    snprintf(monitorLine, sizeof(monitorLine), "Monitor 0 found. l: 0 r: 1280 t: 0 b: 1024 %u Hz\n",
             static_cast<unsigned>(monitor.dwRefreshRate));
    EXPECT_TRUE(Contains(log, monitorLine)) << log;
    EXPECT_TRUE(Contains(log, "Adapter description: "));
    EXPECT_TRUE(Contains(log, " - Caps = "));
    EXPECT_TRUE(Contains(log, "MaxVertexW = "));
    EXPECT_TRUE(Contains(log, "GuardBand Left,Top,Right,Botton = "));
    EXPECT_TRUE(Contains(log, "PixelShaderVersion = "));
    EXPECT_TRUE(Contains(log, "MaxPixelShader30InstructionSlots = "));
    EXPECT_TRUE(Contains(log, "Using device: HAL (")) << log;
    EXPECT_TRUE(Contains(log, "Available texture memory: "));
    // The device text starts with "HAL (" and ends inside its buffer.
    EXPECT_EQ(0, strncmp(app.m_strDeviceStats, "HAL (", 5)) << app.m_strDeviceStats;
    EXPECT_LT(strlen(app.m_strDeviceStats), sizeof(app.m_strDeviceStats));

    // A windowed device of the creation size.
    EXPECT_TRUE(app.m_d3dpp.Windowed);
    EXPECT_TRUE(app.m_d3dpp.EnableAutoDepthStencil);
    EXPECT_EQ(static_cast<UINT>(D3DPRESENT_INTERVAL_ONE), app.m_d3dpp.PresentationInterval);
    // The back buffer has the creation size, and the scales are that size over 1024 x 768.
    EXPECT_EQ(400u, app.m_d3dsdBackBuffer.Width);
    EXPECT_EQ(300u, app.m_d3dsdBackBuffer.Height);
    EXPECT_FLOAT_EQ(400.0f / 1024.0f, app.m_fScaleX);
    EXPECT_FLOAT_EQ(300.0f / 768.0f, app.m_fScaleY);
    EXPECT_EQ(&app.m_d3dpp, app.m_pPresentParams);

    // Clear a frame, present it and read it back through the screenshot. Other
    // test programs share the X screen: keep the window on top, and give the
    // X server time to show the frame under load.
    IDirect3DDevice9* dev = app.m_pd3dDevice;
    // Raised to the top without moving, resizing or activating the window.
    SetWindowPos(app.m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    const std::string shot = TempPath("FrameDeviceTest.jpg");
    std::vector<DWORD> pixels;
    // Up to 40 tries, sleeping 100 ms plus 50 per try (100, 150, ... 2050 ms). The loop stops once
    // the centre pixel's blue channel is within 12 of 220.
    for (int attempt = 0; attempt < 40; ++attempt)
    {
        ASSERT_EQ(S_OK, dev->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, D3DCOLOR_XRGB(40, 160, 220), 1.0f, 0));
        ASSERT_EQ(S_OK, dev->Present(nullptr, nullptr, nullptr, nullptr));
        Sleep(100 + attempt * 50);
        DeleteFileA(shot.c_str());
        ASSERT_EQ(0, Screenshot(0, false, dev, nullptr, shot.c_str()));
        ASSERT_TRUE(LoadPicture(dev, shot, 400, 300, pixels));
        // Pixels are 0xAARRGGBB in rows of 400, so row 150, column 200 is index 60200 and & 0xFF
        // is blue.
        if (std::abs(static_cast<int>(pixels[150 * 400 + 200] & 0xFF) - 220) <= 12)
            break;
    }
    // Nine points (corners, edge middles and centre) must all have each channel within 12 of the
    // clear colour.
    for (UINT y : {10u, 150u, 290u})
        for (UINT x : {10u, 200u, 390u})
        {
            const DWORD pixel = pixels[y * 400 + x];
            EXPECT_NEAR(40, static_cast<int>((pixel >> 16) & 0xFF), 12) << x << "," << y;
            EXPECT_NEAR(160, static_cast<int>((pixel >> 8) & 0xFF), 12) << x << "," << y;
            EXPECT_NEAR(220, static_cast<int>(pixel & 0xFF), 12) << x << "," << y;
        }
    DeleteFileA(shot.c_str());

    // Queries the screen-saver class makes when it picks a mode.
    EXPECT_FALSE(app.HasDesktopModeChanged(0));
    const size_t formatsStart = g_Log.GetText().size();
    EXPECT_GT(app.LogSupportedTextureFormats(0, D3DFMT_X8R8G8B8), 0);
    EXPECT_GT(app.LogSupportedDepthFormats(D3DFMT_X8R8G8B8), 0);
    const std::string formatsLog = g_Log.GetText().substr(formatsStart);
    EXPECT_TRUE(Contains(formatsLog, " - D3DFMT_A8R8G8B8\n")) << formatsLog;
    EXPECT_TRUE(Contains(formatsLog, " - D3DFMT_D24S8\n")) << formatsLog;
    EXPECT_TRUE(app.IsTextureFormatSupported(0, D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8));
    // A colour format offered as a depth format must be refused.
    EXPECT_FALSE(app.IsDepthFormatSupported(D3DFMT_X8R8G8B8, D3DFMT_A8R8G8B8));

    // The arrow as device cursor.
    EXPECT_EQ(S_OK, SetDeviceCursorFromCursor(dev, LoadCursorA(nullptr, IDC_ARROW)));

    // Clean-up releases the device and the Direct3D object; the shutdown destroys the window. A
    // reference left on the device is logged with its count.
    dev->AddRef();
    const size_t cleanupStart = g_Log.GetText().size();
    EXPECT_EQ(S_OK, app.Cleanup3DEnvironment());
    EXPECT_EQ(0u, dev->Release()) << "the frame left references on its device";
    EXPECT_EQ(nullptr, app.m_pd3dDevice);
    EXPECT_EQ(nullptr, app.m_pD3D);
    EXPECT_EQ(0u, app.m_bActive);
    EXPECT_EQ(1, app.m_nFinalCleanup);
    const std::string cleanupLog = g_Log.GetText().substr(cleanupStart);
    EXPECT_TRUE(Contains(cleanupLog, "Release m_pd3dDevice\n"));
    EXPECT_TRUE(Contains(cleanupLog, "Warning: references left on the device at its release: 1\n")) << cleanupLog;
    EXPECT_TRUE(Contains(cleanupLog, "Release m_pD3D\n"));
    EXPECT_TRUE(Contains(cleanupLog, "FinalCleanup\n"));
    // The handle is saved first, because the shutdown destroys the window.
    HWND window = app.m_hWnd;
    app.ShutdownAfterRun();
    EXPECT_FALSE(IsWindow(window));
    // The device manager singleton is deleted so later tests start without it.
    CDeviceManager::DeleteInstance();
}

TEST(FrameDevice, DepthFormatsAreTriedInOrder)
{
    IDirect3D9* real = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(nullptr, real);
    // The proxy wraps the real object; it can refuse depth formats and records each format it is
    // asked about.
    CProxyDirect3D* proxy = new CProxyDirect3D(real);
    CTestApplication app;
    app.m_pD3D = proxy;
    D3DFORMAT format = D3DFMT_UNKNOWN;

    // Each case gives the minimum depth and stencil bits, and the formats expected to be tried in
    // order with every one refused. Formats with too few bits are skipped: 24/4 asks only the two
    // formats with 24 depth bits and stencil.
    const struct
    {
        DWORD depth, stencil;
        std::vector<D3DFORMAT> tried;
    } cases[] = {
        {16, 0, {D3DFMT_D32, D3DFMT_D24X8, D3DFMT_D24S8, D3DFMT_D24X4S4, D3DFMT_D16}},
        {16, 8, {D3DFMT_D24S8}},
        {24, 4, {D3DFMT_D24S8, D3DFMT_D24X4S4}},
        {15, 1, {D3DFMT_D24S8, D3DFMT_D24X4S4, D3DFMT_D15S1}},
        {32, 0, {D3DFMT_D32}},
    };
    proxy->m_bRefuseDepthFormats = true;
    for (const auto& c : cases)
    {
        app.m_dwMinDepthBits = c.depth;
        app.m_dwMinStencilBits = c.stencil;
        proxy->m_DepthFormatsAsked.clear();
        EXPECT_FALSE(app.FindDepthStencilFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, &format));
        EXPECT_EQ(c.tried, proxy->m_DepthFormatsAsked) << c.depth << "/" << c.stencil;
    }

    // Accepted: the first format that the adapter supports and that matches.
    proxy->m_bRefuseDepthFormats = false;
    app.m_dwMinDepthBits = 16;
    app.m_dwMinStencilBits = 8;
    ASSERT_TRUE(app.FindDepthStencilFormat(0, D3DDEVTYPE_HAL, D3DFMT_X8R8G8B8, &format));
    EXPECT_EQ(D3DFMT_D24S8, format);
    // The app's pointer is cleared before the proxy is released, so the app no longer refers to
    // it.
    app.m_pD3D = nullptr;
    proxy->Release();
}

TEST(FrameFailures, NoUsableModeShowsTheNoDeviceText)
{
    // With no usable mode the probe shows one message as "title|text", with line breaks written as
    // "\n", and makes no creation attempt.
    const TProbeResult result = RunProbe("no-mode");
    EXPECT_EQ(D3DAPP_FAILURE_EXIT_CODE, result.m_ExitCode);
    const std::vector<std::string> messages = result.Lines("message ");
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("message Frame Test|No hardware-accelerated Direct3D devices were found.\\nPlease refer to "
              "https://www.quillfern.com/support\\n\\nThis screensaver will now exit.",
              messages[0]);
    EXPECT_TRUE(result.Lines("attempt").empty());
    EXPECT_TRUE(result.Lines("create returned").empty());
    EXPECT_TRUE(Contains(result.m_strLog, "No hardware-accelerated Direct3D devices\n")) << result.m_strLog;
    EXPECT_TRUE(Contains(result.m_strLog, "Device 0:\n"));
    EXPECT_TRUE(Contains(result.m_strLog, "Adapter description: "));
}

TEST(FrameFailures, RefusedDeviceRunsTheFallbacksAndShowsTheMemoryText)
{
    // A refused device goes through the fallbacks in order: full screen, full screen with interval
    // one, windowed, then windowed at 640 x 480.
    const TProbeResult result = RunProbe("vidmem");
    EXPECT_EQ(D3DAPP_FAILURE_EXIT_CODE, result.m_ExitCode);
    const std::vector<std::string> attempts = result.Lines("attempt ");
    ASSERT_EQ(4u, attempts.size());
    EXPECT_TRUE(Contains(attempts[0], "windowed=0 interval=2147483648 ")) << attempts[0];
    EXPECT_TRUE(Contains(attempts[1], "windowed=0 interval=1 ")) << attempts[1];
    EXPECT_TRUE(Contains(attempts[2], "windowed=1 interval=1 ")) << attempts[2];
    EXPECT_TRUE(Contains(attempts[3], "windowed=1 interval=1 size=640x480 format=23 swap=3 ")) << attempts[3];
    // The behaviour field is accepted in either of two forms.
    EXPECT_TRUE(Contains(attempts[0], "behavior=42") || Contains(attempts[0], "behavior=22")) << attempts[0];
    EXPECT_TRUE(Contains(attempts[3], "behavior=40") || Contains(attempts[3], "behavior=20")) << attempts[3];

    const std::string& log = result.m_strLog;
    const char* steps[] = {"ERROR: Failed to create device D3DERR_OUTOFVIDEOMEMORY\n",
                           "       Trying to create device with D3DPRESENT_INTERVAL_ONE\n",
                           "       Trying to create device in windowed mode\n",
                           "       Trying to create device in 640x480x16 mode\n",
                           "Can't CreateDevice: D3DERR_OUTOFVIDEOMEMORY!\n"};
    // Each step is searched from where the previous one was found, so the log lines must appear in
    // this order.
    size_t at = 0;
    for (const char* step : steps)
    {
        at = log.find(step, at);
        ASSERT_NE(std::string::npos, at) << step << log;
    }

    const std::vector<std::string> messages = result.Lines("message ");
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("message Frame Test|Not enough video memory for selected mode.\\n\\nThis screensaver will now exit.",
              messages[0]);
    // A video memory shortage ends with the user message only: no crash hook and no "Error in "
    // line.
    EXPECT_TRUE(result.Lines("crash hook").empty()) << "a memory shortage is no internal error";
    EXPECT_FALSE(Contains(log, "Error in "));
}

TEST(FrameFailures, LostDeviceEndsTheAttemptsAtOnce)
{
    // A lost device stops after the first attempt, with no fallback, no message and no crash hook.
    const TProbeResult result = RunProbe("lost");
    EXPECT_EQ(D3DAPP_FAILURE_EXIT_CODE, result.m_ExitCode);
    EXPECT_EQ(1u, result.Lines("attempt ").size());
    EXPECT_TRUE(Contains(result.m_strLog, "Can't CreateDevice: D3DERR_DEVICELOST!\n")) << result.m_strLog;
    EXPECT_FALSE(Contains(result.m_strLog, "ERROR: Failed to create device"));
    EXPECT_FALSE(Contains(result.m_strLog, "Error in "));
    EXPECT_TRUE(result.Lines("message ").empty());
    EXPECT_TRUE(result.Lines("crash hook").empty());
}

TEST(FrameFailures, OtherRefusalIsAnInternalErrorWithTheCrashHook)
{
    // Any other refusal is reported through the crash hook and an "Error in " line instead of a
    // message.
    const TProbeResult result = RunProbe("refused");
    EXPECT_EQ(D3DAPP_FAILURE_EXIT_CODE, result.m_ExitCode);
    // Windowed with the interval ONE already: only the 640 x 480 x 16 retry is left.
    const std::vector<std::string> attempts = result.Lines("attempt ");
    ASSERT_EQ(2u, attempts.size());
    EXPECT_TRUE(Contains(attempts[1], "size=640x480 format=23")) << attempts[1];
    EXPECT_TRUE(Contains(result.m_strLog, "Can't CreateDevice: D3DERR_NOTAVAILABLE!\n")) << result.m_strLog;
    EXPECT_TRUE(Contains(result.m_strLog, "Error in ")) << result.m_strLog;
    EXPECT_EQ(1u, result.Lines("crash hook").size());
    EXPECT_TRUE(result.Lines("message ").empty());
}

TEST(FrameFailures, WallpaperModeWithoutItsRenderer)
{
    const TProbeResult result = RunProbe("wallpaper");
    EXPECT_EQ(D3DAPP_FAILURE_EXIT_CODE, result.m_ExitCode);
    const std::vector<std::string> windows = result.Lines("window ");
    ASSERT_EQ(1u, windows.size()) << result.m_strLog;
    // The outcome depends on whether the probe made the wallpaper window a child window; each
    // branch checks its own message.
    if (windows[0].find("child=0") != std::string::npos)
    {
        // No desktop composition: a hidden window on monitor 0, then the presenters are needed.
        EXPECT_EQ("window child=0 visible=0 monitor=0", windows[0]);
        EXPECT_EQ(std::vector<std::string>{"message Error|Failed to setup wallpaper"}, result.Lines("message "));
        // Wine's DirectDraw has no overlay for the presenter.
        EXPECT_TRUE(Contains(result.m_strLog, "Bad overlay caps.\n")) << result.m_strLog;
        EXPECT_TRUE(Contains(result.m_strLog, "Failed to initialize RenderToDesktop object: ")) << result.m_strLog;
    }
    else
    {
        EXPECT_EQ(std::vector<std::string>{"message Frame Test|Could not initialize wallpaper mode. Please write us "
                                           "at support@quillfern.com\\n\\nThis screensaver will now exit."},
                  result.Lines("message "));
    }
}

TEST(FrameStart, PerfHudAdapterUsesTheReferenceDevice)
{
    // The probe's adapter leads to a single windowed attempt with device type 2 that succeeds, and
    // both the device text and the log name REF.
    const TProbeResult result = RunProbe("perfhud");
    const std::vector<std::string> attempts = result.Lines("attempt ");
    ASSERT_EQ(1u, attempts.size()) << result.m_strLog;
    EXPECT_TRUE(Contains(attempts[0], "type=2 windowed=1 ")) << attempts[0];
    EXPECT_TRUE(Contains(attempts[0], "behavior=42")) << attempts[0];
    EXPECT_EQ(std::vector<std::string>{"create returned 00000000"}, result.Lines("create returned"));
    EXPECT_EQ(std::vector<std::string>{"stats REF (simulated hw vp)"}, result.Lines("stats "));
    EXPECT_TRUE(Contains(result.m_strLog, "Using device: REF (simulated hw vp)\n"));
}

TEST(FrameStart, LongAdapterDescriptionIsCutInTheDeviceText)
{
    // An overlong adapter description is cut to fit the device text field, and creation still
    // succeeds.
    const TProbeResult result = RunProbe("long-name");
    EXPECT_EQ(std::vector<std::string>{"create returned 00000000"}, result.Lines("create returned"));
    const std::vector<std::string> stats = result.Lines("stats ");
    ASSERT_EQ(1u, stats.size());
    EXPECT_EQ(0u, stats[0].find("stats HAL (")) << stats[0];
    EXPECT_TRUE(Contains(stats[0], "): Adapter xxx")) << stats[0];
    EXPECT_EQ(strlen("stats ") + 89, stats[0].size()) << "the 90-character field holds 89 and the end";
    EXPECT_EQ(3u, result.m_ExitCode);
}
