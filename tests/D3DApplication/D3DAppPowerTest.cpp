// The window procedure and the power handling on a real window and device.
// Nothing here can act on the machine: the test frame stubs the suspension
// and the monitor broadcast, and the tests send the power messages themselves.
#include <Engine/D3DApp.h>

#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LoopTestApplication.h"

namespace
{
// {02731015-4510-4526-99E6-E5A17EBD1AEA}
const GUID MonitorPowerOn = {0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};

// A substring test; since find of an empty part returns 0, an empty part always counts as
// contained.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Polls with a zero timeout, so it never blocks; the fixture's events are manual-reset, so polling
// leaves a signalled event signalled for later checks.
bool IsSignalled(HANDLE event)
{
    return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// Counts the frame's resume callbacks, so a test can check that a PBT_APMRESUMESUSPEND broadcast
// reaches the application exactly once.
class CPowerTestApplication : public CLoopTestApplication
{
public:
    int m_nResumes = 0;
    void OnResumeFromSuspend() override { ++m_nResumes; }
};

// The screen-saver manager's four events, made before the frame opens them.
class FramePower : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // All four events are manual-reset and start unsignalled, and they must exist before
        // Create runs for the frame to report each one as found in the log.
        m_hStop = CreateEventA(nullptr, TRUE, FALSE, "Quillfern screensaver manager event stop timer");
        m_hStart = CreateEventA(nullptr, TRUE, FALSE, "Quillfern screensaver manager event start timer");
        m_hRestart = CreateEventA(nullptr, TRUE, FALSE, "Quillfern screensaver manager event restart timer");
        m_hPowerOff = CreateEventA(nullptr, TRUE, FALSE, "Quillfern screensaver manager event monitor power off");
        m_pApp = new CPowerTestApplication();
        // The log offset is taken before Create, so LogSinceStart includes the power lines that
        // setup writes.
        m_nLogStart = g_Log.GetText().size();
        // Any failure here stops the test, and the first rendered frame starts the clock that
        // ClockMoves and the countdown tests read.
        ASSERT_EQ(S_OK, m_pApp->Create(GetModuleHandleA(nullptr)));
        // The first frame starts the global clock.
        ASSERT_EQ(S_OK, m_pApp->RenderFrame());
    }

    void TearDown() override
    {
        // Both timeouts are zeroed before the window is closed.
        m_pApp->m_nSleepTimeout = 0;
        m_pApp->m_nMonitorPowerOffTimeout = 0;
        // The window is closed only if it still exists; a test that ran the loop to its end has
        // already cleared m_hWnd.
        if (m_pApp->m_hWnd)
            SendMessageA(m_pApp->m_hWnd, WM_CLOSE, 0, 0);
        m_pApp->ShutdownAfterRun();
        delete m_pApp;
        // The device manager singleton is deleted only after the application is gone, and the
        // queue is then emptied so messages left by this test never reach the next test's window.
        CDeviceManager::DeleteInstance();
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
        }
        // The fixture's event handles are closed last, after the frame that opened the same named
        // events has been deleted.
        for (HANDLE event : {m_hStop, m_hStart, m_hRestart, m_hPowerOff})
            CloseHandle(event);
    }

    // This works because the global log only grows; if the text were shorter than the saved
    // offset, substr would throw out_of_range.
    std::string LogSinceStart() const { return g_Log.GetText().substr(m_nLogStart); }

    LRESULT SendPowerSetting(const GUID& guid, DWORD state)
    {
        // POWERBROADCAST_SETTING ends in a one-byte Data array, so adding a DWORD leaves room for
        // the four-byte state; the buffer is zeroed first.
        BYTE buffer[sizeof(POWERBROADCAST_SETTING) + sizeof(DWORD)] = {};
        POWERBROADCAST_SETTING* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(buffer);
        setting->PowerSetting = guid;
        setting->DataLength = sizeof(DWORD);
        memcpy(setting->Data, &state, sizeof(state));
        // SendMessage is synchronous, so the pointer to this stack buffer stays valid for the
        // whole time the window procedure handles it.
        return SendMessageA(m_pApp->m_hWnd, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                            reinterpret_cast<LPARAM>(setting));
    }

    // Whether the global clock moves over a short wait.
    bool ClockMoves()
    {
        // Update is called before each read because GetTime returns the last updated value; a
        // paused clock returns the same time across the 30 ms sleep.
        CTimer* timer = m_pApp->m_pTimer;
        timer->Update();
        const double before = timer->GetTime();
        Sleep(30);
        timer->Update();
        return timer->GetTime() > before;
    }

    HANDLE m_hStop = nullptr, m_hStart = nullptr, m_hRestart = nullptr, m_hPowerOff = nullptr;
    CPowerTestApplication* m_pApp = nullptr;
    size_t m_nLogStart = 0;
};
} // namespace

TEST_F(FramePower, SetupLogsTheEventsAndHonoursDisabledMonitorSleep)
{
    // Setup must have logged the idle and monitor timeouts and found each of the four manager
    // events; reading the power policy may either succeed or fail.
    const std::string log = LogSinceStart();
    EXPECT_TRUE(Contains(log, "PM: current idle timeout: ")) << log;
    EXPECT_TRUE(Contains(log, "PM: MonitorPowerOffTimeOut: ")) << log;
    for (const char* line : {"PM: Found m_hMonitorPowerTimerStopEvent\n", "PM: Found m_hMonitorPowerTimerStartEvent\n",
                             "PM: Found m_hMonitorPowerTimerRestartEvent\n", "PM: Found m_hMonitorPowerOffEvent\n"})
        EXPECT_TRUE(Contains(log, line)) << line;
    EXPECT_TRUE(Contains(log, "PM: IdleTimeoutAc: ") || Contains(log, "PM: GetCurrentPowerPolicies call failed!"))
        << log;

    // A new offset isolates the lines of this second InitPowerManagement call from the lines
    // logged during setup.
    const size_t start = g_Log.GetText().size();
    // Disabling monitor sleep must clear both the timeout and the running countdown, not just one
    // of them.
    m_pApp->m_bDisableMonitorSleep = 1;
    m_pApp->InitPowerManagement();
    EXPECT_EQ(0, m_pApp->m_nMonitorPowerOffTimeout);
    EXPECT_EQ(0.0f, m_pApp->m_fMonitorPowerOffCountdown);
    EXPECT_TRUE(Contains(g_Log.GetText().substr(start), "PM: Disabling monitor sleep mode\n"));

    // Wallpaper mode follows the monitor's power state instead.
    const size_t wallpaperStart = g_Log.GetText().size();
    m_pApp->m_bWallpaperMode = true;
    m_pApp->InitPowerManagement();
    m_pApp->m_bWallpaperMode = false;
    const std::string wallpaperLog = g_Log.GetText().substr(wallpaperStart);
    // Whether the power setting notification registers depends on the system, so each outcome has
    // its own expected log; on failure the frame looks for a monitor device handle instead.
    if (m_pApp->m_hPowerNotify)
    {
        EXPECT_TRUE(Contains(wallpaperLog, "Register power setting notifications SUCCESSFUL\n")) << wallpaperLog;
    }
    else
    {
        EXPECT_TRUE(Contains(wallpaperLog, "Register power setting notifications FAILED\n")) << wallpaperLog;
        EXPECT_TRUE(Contains(wallpaperLog, "Get monitor device handle ")) << wallpaperLog;
    }
    // In wallpaper mode the monitor timeout is not read at all, so its log line must not appear.
    EXPECT_FALSE(Contains(wallpaperLog, "PM: MonitorPowerOffTimeOut"));
    // Polling does nothing without a monitor device, and never fails.
    m_pApp->UpdateMonitorPowerState();
    EXPECT_TRUE(m_pApp->m_bMonitorOn);
}

TEST_F(FramePower, MonitorPowerMessagesPauseAndResumeTheClock)
{
    ASSERT_TRUE(ClockMoves());
    EXPECT_EQ(1u, m_pApp->m_bActive);

    // A monitor state of 0 pauses both the frame's timer and the DXUtil app time; the frozen value
    // saved at 154 is compared again after 20 ms.
    SendPowerSetting(MonitorPowerOn, 0);
    EXPECT_FALSE(m_pApp->m_bMonitorOn);
    EXPECT_EQ(0u, m_pApp->m_bActive);
    EXPECT_FALSE(ClockMoves());
    const float utility = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME);
    Sleep(20);
    EXPECT_EQ(utility, DXUtil::Timer(DXUtil::TIMER_GETAPPTIME));
    EXPECT_EQ(std::vector<bool>{false}, m_pApp->m_MonitorPowerChanges);

    // A repeated "off" and other settings change nothing.
    SendPowerSetting(MonitorPowerOn, 0);
    // An arbitrary GUID that differs from MonitorPowerOn; a setting with this GUID must leave the
    // monitor state and the change list alone.
    const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    SendPowerSetting(other, 1);
    EXPECT_FALSE(m_pApp->m_bMonitorOn);
    EXPECT_EQ(1u, m_pApp->m_MonitorPowerChanges.size());

    // A wallpaper draws nothing while the monitor is off.
    m_pApp->m_bWallpaperMode = true;
    // Only wallpaper mode stops drawing while the monitor is off; an ordinary frame is still
    // allowed to render.
    EXPECT_FALSE(m_pApp->IsRenderingAllowed());
    m_pApp->m_bWallpaperMode = false;
    EXPECT_TRUE(m_pApp->IsRenderingAllowed());

    SendPowerSetting(MonitorPowerOn, 1);
    EXPECT_TRUE(m_pApp->m_bMonitorOn);
    EXPECT_EQ(1u, m_pApp->m_bActive);
    EXPECT_TRUE(ClockMoves());
    // Once the monitor is back on, app time moves past the value frozen while it was off.
    EXPECT_GT(DXUtil::Timer(DXUtil::TIMER_GETAPPTIME), utility);
    EXPECT_EQ((std::vector<bool>{false, true}), m_pApp->m_MonitorPowerChanges);

    const std::string log = LogSinceStart();
    EXPECT_TRUE(Contains(log, "PBT_POWERSETTINGCHANGE received: Monitor Off\n"));
    EXPECT_TRUE(Contains(log, "PBT_POWERSETTINGCHANGE received: Monitor On\n"));

    // Suspension is allowed, and the resume is passed on.
    EXPECT_EQ(TRUE, SendMessageA(m_pApp->m_hWnd, WM_POWERBROADCAST, PBT_APMQUERYSUSPEND, 0));
    EXPECT_EQ(TRUE, SendMessageA(m_pApp->m_hWnd, WM_POWERBROADCAST, PBT_APMRESUMESUSPEND, 0));
    EXPECT_EQ(1, m_pApp->m_nResumes);
}

TEST_F(FramePower, InputRestartsTheCountdowns)
{
    HWND window = m_pApp->m_hWnd;
    const struct
    {
        UINT message;
        LPARAM position;
        bool isInput;
    } cases[] = {
        {WM_KEYDOWN, 0, true},
        {WM_LBUTTONDOWN, 0, true},
        {WM_RBUTTONDOWN, 0, true},
        {WM_MBUTTONDOWN, 0, true},
        {WM_MOUSEMOVE, MAKELPARAM(10, 10), false}, // the first position is only taken
        {WM_MOUSEMOVE, MAKELPARAM(10, 10), false}, // unchanged
        {WM_MOUSEMOVE, MAKELPARAM(11, 10), true},
        {WM_MOUSEMOVE, MAKELPARAM(-4, 10), true},
        {WM_MOUSEMOVE, MAKELPARAM(-4, 10), false},
    };
    // The two timeouts differ so that each countdown can be checked against its own reset value.
    m_pApp->m_nSleepTimeout = 600;
    m_pApp->m_nMonitorPowerOffTimeout = 300;
    for (const auto& c : cases)
    {
        // Both countdowns and the restart event are reset before every case, so each row checks
        // only the effect of its own message.
        m_pApp->m_fSleepCountdown = 5.0f;
        m_pApp->m_fMonitorPowerOffCountdown = 5.0f;
        ResetEvent(m_hRestart);
        SendMessageA(window, c.message, 0, c.position);
        EXPECT_EQ(c.isInput ? 600.0f : 5.0f, m_pApp->m_fSleepCountdown) << c.message << " " << c.position;
        EXPECT_EQ(c.isInput ? 300.0f : 5.0f, m_pApp->m_fMonitorPowerOffCountdown) << c.message << " " << c.position;
        EXPECT_EQ(c.isInput, IsSignalled(m_hRestart)) << c.message << " " << c.position;
    }
    // Ordinary input restarts the manager's timer but never starts it, and it posts no user
    // message while the monitor is on.
    EXPECT_FALSE(IsSignalled(m_hStart));
    EXPECT_TRUE(m_pApp->m_UserMessages.empty());

    // The system's monitor command turns the monitor off at the next step.
    SendMessageA(window, WM_SYSCOMMAND, SC_MONITORPOWER, 2);
    // A countdown of -1 makes the next MonitorPowerOffStep turn the monitor off.
    EXPECT_EQ(-1.0f, m_pApp->m_fMonitorPowerOffCountdown);
    EXPECT_TRUE(Contains(LogSinceStart(), "SC_MONITORPOWER received.\n"));
}

TEST_F(FramePower, ManagerEventTurnsTheMonitorOffAndInputTurnsItOn)
{
    m_pApp->m_nMonitorPowerOffTimeout = 300;
    m_pApp->m_fMonitorPowerOffCountdown = 300.0f;

    // A manager that does not signal keeps the countdown at 1.
    m_pApp->MonitorPowerOffStep();
    // While the manager's event exists but is unsignalled, the step holds the countdown at 1
    // instead of letting it run out, so the manager decides when the monitor goes off.
    EXPECT_EQ(1.0f, m_pApp->m_fMonitorPowerOffCountdown);
    EXPECT_EQ(0u, m_pApp->m_bMonitorPoweredOff);

    SetEvent(m_hPowerOff);
    // When the event is signalled, one step pauses the frame, posts user message 1, stops the
    // manager's timer, records the monitor as off and broadcasts once.
    m_pApp->MonitorPowerOffStep();
    EXPECT_EQ(1u, m_pApp->m_bMonitorPoweredOff);
    EXPECT_EQ(0u, m_pApp->m_bActive);
    EXPECT_EQ(std::vector<WPARAM>{1}, m_pApp->m_UserMessages);
    EXPECT_EQ(1, m_pApp->m_nMonitorOffBroadcasts);
    EXPECT_TRUE(IsSignalled(m_hStop));
    EXPECT_EQ(std::vector<bool>{false}, m_pApp->m_MonitorPowerChanges);
    EXPECT_FALSE(ClockMoves());

    // Already off: nothing more.
    m_pApp->MonitorPowerOffStep();
    // A step with the monitor already off sends no second broadcast.
    EXPECT_EQ(1, m_pApp->m_nMonitorOffBroadcasts);
    ResetEvent(m_hPowerOff);

    // Any key turns the monitor back on: it posts user message 0, signals the start event and
    // resumes the clock.
    SendMessageA(m_pApp->m_hWnd, WM_KEYDOWN, VK_SPACE, 0);
    EXPECT_EQ(0u, m_pApp->m_bMonitorPoweredOff);
    EXPECT_EQ(1u, m_pApp->m_bActive);
    EXPECT_EQ((std::vector<WPARAM>{1, 0}), m_pApp->m_UserMessages);
    EXPECT_TRUE(IsSignalled(m_hStart));
    EXPECT_TRUE(ClockMoves());

    const std::string log = LogSinceStart();
    EXPECT_TRUE(Contains(log, "PM: m_hMonitorPowerOffEvent is signaling\n"));
    EXPECT_TRUE(Contains(log, "PM: sending SC_MONITORPOWER\n"));
    EXPECT_TRUE(Contains(log, "PM: monitor power on\n"));
}

TEST_F(FramePower, WithoutTheManagerTheCountdownFollowsTheClock)
{
    // The frame's own handle is closed and cleared so the step falls back to the clock; the
    // fixture's handle for the same event stays open until TearDown.
    CloseHandle(m_pApp->m_hMonitorPowerOffEvent);
    m_pApp->m_hMonitorPowerOffEvent = nullptr;
    m_pApp->m_nMonitorPowerOffTimeout = 1;
    // Far more than a busy machine can pass between two steps: the countdown falls by the time between them.
    m_pApp->m_fMonitorPowerOffCountdown = 60.0f;

    const float before = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME);
    m_pApp->MonitorPowerOffStep();
    Sleep(50);
    m_pApp->MonitorPowerOffStep();
    const float passed = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME) - before;
    // After at least 50 ms the countdown has fallen by more than 0.04 s but by no more than the
    // time that passed, plus rounding.
    EXPECT_LT(m_pApp->m_fMonitorPowerOffCountdown, 60.0f - 0.04f);
    EXPECT_GE(m_pApp->m_fMonitorPowerOffCountdown, 60.0f - passed - 0.001f);
    EXPECT_EQ(0u, m_pApp->m_bMonitorPoweredOff);
    // Once it passes zero the monitor goes off.
    m_pApp->m_fMonitorPowerOffCountdown = 0.2f;
    Sleep(250);
    m_pApp->MonitorPowerOffStep();
    EXPECT_EQ(1u, m_pApp->m_bMonitorPoweredOff);
    EXPECT_EQ(1, m_pApp->m_nMonitorOffBroadcasts);
}

TEST_F(FramePower, SleepCountdownClosesTheWindowAndGivesUpWhenSuspensionFails)
{
    m_pApp->m_nSleepTimeout = 1;
    m_pApp->m_fSleepCountdown = 0.1f;
    // With 0.1 s left and no time passed, the first step requests nothing; after 200 ms the second
    // step finds the countdown run out.
    m_pApp->SleepStep();
    EXPECT_EQ(0, m_pApp->m_nSuspendRequests);
    Sleep(200);
    m_pApp->SleepStep();
    EXPECT_EQ(1, m_pApp->m_nSuspendRequests);
    EXPECT_EQ(1, m_pApp->m_nSystemPowerRequests);
    // When both suspension calls fail, the timeout is zeroed so later steps stop trying, and the
    // frame is left inactive.
    EXPECT_EQ(0, m_pApp->m_nSleepTimeout);
    EXPECT_EQ(0u, m_pApp->m_bActive);
    const std::string log = LogSinceStart();
    EXPECT_TRUE(Contains(log, "PM: executing SetSuspendState\n"));
    EXPECT_TRUE(Contains(log, "PM: SetSuspendState call failed! Error code: 50\n")) << log;
    EXPECT_TRUE(Contains(log, "PM: SetSystemPowerState call failed! Error code: 50\n")) << log;

    // The posted WM_CLOSE ends the loop.
    EXPECT_EQ(0, m_pApp->Run());
    EXPECT_EQ(nullptr, m_pApp->m_hWnd);
    EXPECT_EQ(1, m_pApp->m_nFinalCleanup);
}

TEST_F(FramePower, WindowAnswersInTheDesktopLayerAndFullScreen)
{
    CPowerTestApplication& app = *m_pApp;
    HWND window = app.m_hWnd;

    // As a desktop child, the window is transparent to hit tests, never activates, keeps its
    // z-order on moves and handles erasing and focus itself.
    app.m_bDesktopChildWindow = true;
    EXPECT_EQ(HTTRANSPARENT, app.MsgProc(window, WM_NCHITTEST, 0, 0));
    EXPECT_EQ(MA_NOACTIVATE, app.MsgProc(window, WM_MOUSEACTIVATE, 0, 0));
    EXPECT_EQ(1, app.MsgProc(window, WM_ERASEBKGND, 0, 0));
    EXPECT_EQ(0, app.MsgProc(window, WM_SETFOCUS, 0, 0));
    WINDOWPOS position = {};
    EXPECT_EQ(0, app.MsgProc(window, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&position)));
    EXPECT_EQ(static_cast<UINT>(SWP_NOZORDER | SWP_NOACTIVATE), position.flags);
    // Input in the layer is not the user's.
    app.m_nSleepTimeout = 600;
    app.m_fSleepCountdown = 5.0f;
    // Keys sent to a desktop child do not restart the sleep countdown.
    app.MsgProc(window, WM_KEYDOWN, VK_SPACE, 0);
    EXPECT_EQ(5.0f, app.m_fSleepCountdown);
    // The monitor's power state stops and resumes a frame in the layer as any other.
    SendPowerSetting(MonitorPowerOn, 0);
    EXPECT_FALSE(app.m_bMonitorOn);
    EXPECT_EQ(0u, app.m_bActive);
    SendPowerSetting(MonitorPowerOn, 1);
    EXPECT_TRUE(app.m_bMonitorOn);
    EXPECT_EQ(1u, app.m_bActive);
    EXPECT_EQ((std::vector<bool>{false, true}), app.m_MonitorPowerChanges);
    app.m_bDesktopChildWindow = false;

    // The real windowed flag is saved and restored so that TearDown closes the window in its true
    // mode.
    const DWORD windowed = app.m_bWindowed;
    app.m_bWindowed = 0;
    EXPECT_EQ(HTCLIENT, app.MsgProc(window, WM_NCHITTEST, 0, 0));
    // In full screen, moving the window, the key menu and cursor changes are swallowed and
    // answered with TRUE.
    EXPECT_EQ(TRUE, app.MsgProc(window, WM_SYSCOMMAND, SC_MOVE, 0));
    EXPECT_EQ(TRUE, app.MsgProc(window, WM_SYSCOMMAND, SC_KEYMENU, 0));
    EXPECT_EQ(TRUE, app.MsgProc(window, WM_SETCURSOR, 0, 0));
    app.m_bWindowed = windowed;
}
