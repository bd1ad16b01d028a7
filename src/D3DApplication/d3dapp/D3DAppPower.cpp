// The base window procedure and the power handling of the frame: monitor and
// sleep countdowns from the user's last input, the screen-saver manager's
// events and the monitor power state in wallpaper mode.
#include <Engine/D3DApp.h>

#include <Engine/DXUtil.h>
#include <Engine/Log.h>
#include <Engine/Timer.h>

#include <mmsystem.h>
#include <powrprof.h>

namespace
{
// {02731015-4510-4526-99E6-E5A17EBD1AEA}
const GUID MonitorPowerOnGuid = {0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};

// Gives the seconds left before a timeout, or 0 when the timeout is 0. For example, timeout 600
// with 120 idle seconds gives 480.
float CountdownFrom(int timeout, float idleSeconds)
{
    return timeout != 0 ? static_cast<float>(timeout) - idleSeconds : 0.0f;
}
} // namespace

LRESULT CD3DApplication::MsgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Every case in this switch returns, except WM_CLOSE and WM_POWERBROADCAST, whose break leaves
    // only the inner switch so that they go on to the shared handling below.
    if (m_bDesktopChildWindow)
    {
        // The window lives in the desktop layer: never take focus or input.
        switch (msg)
        {
        case WM_ACTIVATE:
        case WM_SETFOCUS:
        case WM_NCACTIVATE:
            return 0;
        case WM_PAINT:
            ValidateRect(hWnd, nullptr);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_MOUSEACTIVATE:
            return MA_NOACTIVATE;
        case WM_WINDOWPOSCHANGING:
            // Adds flags to the pending move so it changes neither the window's z-order nor its
            // activation.
            reinterpret_cast<WINDOWPOS*>(lParam)->flags |= SWP_NOZORDER | SWP_NOACTIVATE;
            return 0;
        case WM_NCHITTEST:
            return HTTRANSPARENT;
        case WM_CLOSE:
        // The monitor's power state still stops and resumes the drawing.
        case WM_POWERBROADCAST:
            break;
        default:
            return DefWindowProcA(hWnd, msg, wParam, lParam);
        }
    }

    switch (msg)
    {
    case WM_SETCURSOR:
        // While a fullscreen window is active and ready, returning TRUE keeps DefWindowProc from
        // setting the class cursor. The cursor is hidden unless wallpaper mode or
        // m_bShowCursorWhenFullscreen asks for it.
        if (m_bActive && m_bReady && !m_bWindowed)
        {
            if (!m_bWallpaperMode && !m_bShowCursorWhenFullscreen)
                SetCursor(nullptr);
            return TRUE;
        }
        break;

    case WM_NCHITTEST:
        if (!m_bWindowed)
            return HTCLIENT;
        break;

    case WM_SYSCOMMAND:
        // The low four bits of wParam are masked off before the command is compared.
        switch (wParam & 0xFFF0)
        {
        case SC_SIZE:
        case SC_MOVE:
        case SC_KEYMENU:
            if (!m_bWindowed)
                return TRUE;
            break;
        case SC_MONITORPOWER:
            PrintToLog(&g_Log, "SC_MONITORPOWER received.\n");
            // A negative countdown lets the next MonitorPowerOffStep power the monitor off when no
            // screen-saver event drives it. The message still goes on to DefWindowProc.
            m_fMonitorPowerOffCountdown = -1.0f;
            break;
        }
        break;

    case WM_KEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        OnUserInput();
        break;

    case WM_MOUSEMOVE:
    {
        // Coordinates are read as signed shorts so that positions left of or above the primary
        // monitor come out negative.
        const POINT position = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
        // The first move only records the position, so only a change from a known position counts
        // as user input.
        if (!m_bMousePositionKnown)
        {
            m_bMousePositionKnown = true;
            m_LastMousePosition = position;
        }
        else if (position.x != m_LastMousePosition.x || position.y != m_LastMousePosition.y)
        {
            m_LastMousePosition = position;
            OnUserInput();
        }
        break;
    }

    case WM_POWERBROADCAST:
        switch (wParam)
        {
        case PBT_APMQUERYSUSPEND:
            // Returning TRUE grants the suspend request.
            return TRUE;
        case PBT_APMRESUMESUSPEND:
            OnResumeFromSuspend();
            return TRUE;
        case PBT_POWERSETTINGCHANGE:
        {
            const POWERBROADCAST_SETTING* setting = reinterpret_cast<const POWERBROADCAST_SETTING*>(lParam);
            // The GUID and the data length are both checked before the payload is read as a DWORD.
            if (setting && IsEqualGUID(setting->PowerSetting, MonitorPowerOnGuid) &&
                setting->DataLength >= sizeof(DWORD))
            {
                const DWORD state = *reinterpret_cast<const DWORD*>(setting->Data);
                // Only 0 and 1 are acted on, and only when they change m_bMonitorOn, so a repeated
                // notification does nothing.
                if (state == 0 && m_bMonitorOn)
                {
                    PrintToLog(&g_Log, "PBT_POWERSETTINGCHANGE received: Monitor Off\n");
                    m_bMonitorOn = false;
                    DXUtil::Timer(DXUtil::TIMER_STOP);
                    m_pTimer->Pause();
                    m_bActive = 0;
                    OnMonitorPowerChanged(false);
                }
                else if (state == 1 && !m_bMonitorOn)
                {
                    PrintToLog(&g_Log, "PBT_POWERSETTINGCHANGE received: Monitor On\n");
                    m_bMonitorOn = true;
                    DXUtil::Timer(DXUtil::TIMER_START);
                    m_pTimer->Resume();
                    // Drawing resumes only through ResumeDrawingIfChosen, so a monitor that this
                    // program powered off stays dark.
                    ResumeDrawingIfChosen();
                    OnMonitorPowerChanged(true);
                }
            }
            break;
        }
        }
        break;

    case WM_CLOSE:
    {
        // Clears the screen-saver-running flag that InitPowerManagement set. m_hWnd is nulled so
        // later code does not send messages to the destroyed window, and the posted quit ends
        // Run's loop.
        Cleanup3DEnvironment();
        BOOL previous = FALSE;
        SystemParametersInfoA(SPI_SETSCREENSAVERRUNNING, FALSE, &previous, 0);
        DestroyWindow(hWnd);
        if (hWnd == m_hWnd)
            m_hWnd = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    }
    return DefWindowProcA(hWnd, msg, wParam, lParam);
}

bool CD3DApplication::IsDrawingChosen()
{
    // Always true in the code shown.
    return true;
}

void CD3DApplication::ResumeDrawingIfChosen()
{
    // The monitor's return resumes only what the program itself still wants drawn.
    if (m_bMonitorOn && !m_bMonitorPoweredOff && IsDrawingChosen())
        m_bActive = 1;
}

// Resets both countdowns to their full timeouts in seconds. If MonitorPowerOffStep had powered the
// monitor off, it undoes each of its steps: drawing resumes, WM_USER is sent with wParam 0 (the
// counterpart of wParam 1), the timers restart and the start event is signalled. Otherwise only
// the restart event is signalled.
void CD3DApplication::OnUserInput()
{
    m_fSleepCountdown = static_cast<float>(m_nSleepTimeout);
    m_fMonitorPowerOffCountdown = static_cast<float>(m_nMonitorPowerOffTimeout);
    if (m_bMonitorPoweredOff)
    {
        PrintToLog(&g_Log, "PM: monitor power on\n");
        m_bMonitorPoweredOff = 0;
        ResumeDrawingIfChosen();
        if (m_hWnd)
            SendMessageA(m_hWnd, WM_USER, 0, 0);
        DXUtil::Timer(DXUtil::TIMER_START);
        m_pTimer->Resume();
        if (m_hMonitorPowerTimerStartEvent)
            SetEvent(m_hMonitorPowerTimerStartEvent);
    }
    else if (m_hMonitorPowerTimerRestartEvent)
    {
        SetEvent(m_hMonitorPowerTimerRestartEvent);
    }
}

// In wallpaper mode it only arranges for monitor power changes to be noticed and leaves the
// countdowns as they are. Otherwise it marks a screen saver as running and takes the monitor
// power-off timeout from the system. The power policy's AC or DC values replace it when they are
// available, and m_bDisableMonitorSleep can cancel it at the end.
void CD3DApplication::InitPowerManagement()
{
    if (m_bWallpaperMode)
    {
        m_hPowerNotify = RegisterPowerSettingNotification(m_hWnd, &MonitorPowerOnGuid, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (m_hPowerNotify)
            PrintToLog(&g_Log, "Register power setting notifications SUCCESSFUL\n");
        else
        {
            PrintToLog(&g_Log, "Register power setting notifications FAILED\n");
            // When notifications cannot be registered, this handle is what UpdateMonitorPowerState
            // polls instead.
            m_hMonitorDevice = CreateFileA("\\\\.\\LCD", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                           nullptr);
            if (m_hMonitorDevice != INVALID_HANDLE_VALUE)
                PrintToLog(&g_Log, "Get monitor device handle SUCCESSFUL\n");
            else
                PrintToLog(&g_Log, "Get monitor device handle FAILED\n");
        }
        return;
    }

    BOOL previous = FALSE;
    SystemParametersInfoA(SPI_SETSCREENSAVERRUNNING, TRUE, &previous, 0);
    UINT powerOffTimeout = 0;
    // A failed query leaves 0, which disables the power-off countdown.
    if (!SystemParametersInfoA(SPI_GETPOWEROFFTIMEOUT, 0, &powerOffTimeout, 0))
        powerOffTimeout = 0;
    m_nMonitorPowerOffTimeout = static_cast<int>(powerOffTimeout);
    m_fMonitorPowerOffCountdown = CountdownFrom(m_nMonitorPowerOffTimeout, m_fIdleSecondsAtStart);
    PrintToLog(&g_Log, "PM: current idle timeout: %f\n", m_fIdleSecondsAtStart);
    PrintToLog(&g_Log, "PM: MonitorPowerOffTimeOut: %i\n", m_nMonitorPowerOffTimeout);

    if (m_hMonitorPowerTimerStopEvent)
        PrintToLog(&g_Log, "PM: Found m_hMonitorPowerTimerStopEvent\n");
    if (m_hMonitorPowerTimerStartEvent)
        PrintToLog(&g_Log, "PM: Found m_hMonitorPowerTimerStartEvent\n");
    if (m_hMonitorPowerTimerRestartEvent)
        PrintToLog(&g_Log, "PM: Found m_hMonitorPowerTimerRestartEvent\n");
    if (m_hMonitorPowerOffEvent)
        PrintToLog(&g_Log, "PM: Found m_hMonitorPowerOffEvent\n");

    POWER_POLICY policy = {};
    GLOBAL_POWER_POLICY globalPolicy = {};
    if (GetCurrentPowerPolicies(&globalPolicy, &policy))
    {
        const USER_POWER_POLICY& user = policy.user;
        PrintToLog(&g_Log, "PM: IdleAc.Action: %u\n", static_cast<unsigned>(user.IdleAc.Action));
        PrintToLog(&g_Log, "PM: IdleDc.Action: %u\n", static_cast<unsigned>(user.IdleDc.Action));
        PrintToLog(&g_Log, "PM: IdleAc.Flags: %u\n", static_cast<unsigned>(user.IdleAc.Flags));
        PrintToLog(&g_Log, "PM: IdleDc.Flags: %u\n", static_cast<unsigned>(user.IdleDc.Flags));
        PrintToLog(&g_Log, "PM: IdleAc.EventCode: %u\n", static_cast<unsigned>(user.IdleAc.EventCode));
        PrintToLog(&g_Log, "PM: IdleDc.EventCode: %u\n", static_cast<unsigned>(user.IdleDc.EventCode));
        PrintToLog(&g_Log, "PM: IdleTimeoutAc: %u\n", static_cast<unsigned>(user.IdleTimeoutAc));
        PrintToLog(&g_Log, "PM: IdleTimeoutDc: %u\n", static_cast<unsigned>(user.IdleTimeoutDc));
        PrintToLog(&g_Log, "PM: VideoTimeoutAc: %u\n", static_cast<unsigned>(user.VideoTimeoutAc));
        PrintToLog(&g_Log, "PM: VideoTimeoutDc: %u\n", static_cast<unsigned>(user.VideoTimeoutDc));
        // The policy's values replace the one read above, with the AC values taken first.
        m_nMonitorPowerOffTimeout = static_cast<int>(user.VideoTimeoutAc);
        m_nSleepTimeout = static_cast<int>(user.IdleTimeoutAc);
        SYSTEM_POWER_STATUS status = {};
        if (GetSystemPowerStatus(&status))
        {
            PrintToLog(&g_Log, "PM: ACLineStatus: %u\n", static_cast<unsigned>(status.ACLineStatus));
            // An ACLineStatus of 0 means battery power, so the DC values apply. Any other status
            // keeps the AC values.
            if (status.ACLineStatus == 0)
            {
                m_nMonitorPowerOffTimeout = static_cast<int>(user.VideoTimeoutDc);
                m_nSleepTimeout = static_cast<int>(user.IdleTimeoutDc);
            }
        }
        else
            PrintToLog(&g_Log, "PM: GetSystemPowerStatus call failed! Error code: %u\n",
                       static_cast<unsigned>(GetLastError()));
        // Countdowns start from the idle time already passed. For example, a timeout of 900 with
        // 300 idle seconds leaves 600.
        m_fMonitorPowerOffCountdown = CountdownFrom(m_nMonitorPowerOffTimeout, m_fIdleSecondsAtStart);
        m_fSleepCountdown = CountdownFrom(m_nSleepTimeout, m_fIdleSecondsAtStart);
    }
    else
        PrintToLog(&g_Log, "PM: GetCurrentPowerPolicies call failed! Error code: %u\n",
                   static_cast<unsigned>(GetLastError()));

    if (m_bDisableMonitorSleep)
    {
        // A zero timeout keeps Run from calling MonitorPowerOffStep at all.
        m_nMonitorPowerOffTimeout = 0;
        m_fMonitorPowerOffCountdown = 0.0f;
        PrintToLog(&g_Log, "PM: Disabling monitor sleep mode\n");
    }
}

void CD3DApplication::UpdateMonitorPowerState()
{
    // Polls only when no notification is registered and the device handle is valid; otherwise it
    // does nothing.
    if (m_hPowerNotify || !m_hMonitorDevice || m_hMonitorDevice == INVALID_HANDLE_VALUE)
        return;
    BOOL on = FALSE;
    if (!GetDevicePowerState(m_hMonitorDevice, &on))
        return;
    // Changes state only when the polled value differs from m_bMonitorOn, in the same way as the
    // PBT_POWERSETTINGCHANGE handler.
    if (on && !m_bMonitorOn)
    {
        m_bMonitorOn = true;
        DXUtil::Timer(DXUtil::TIMER_START);
        m_pTimer->Resume();
        ResumeDrawingIfChosen();
        PrintToLog(&g_Log, "GetDevicePowerState: Monitor On\n");
    }
    else if (!on && m_bMonitorOn)
    {
        m_bMonitorOn = false;
        DXUtil::Timer(DXUtil::TIMER_STOP);
        m_pTimer->Pause();
        m_bActive = 0;
        PrintToLog(&g_Log, "GetDevicePowerState: Monitor Off\n");
    }
}

// Runs once per active frame. When the screen-saver manager supplies m_hMonitorPowerOffEvent, its
// signal alone decides: signalled gives -1 and powers off, and unsignalled gives 1. Otherwise the
// countdown falls by the elapsed application time; for example 2.0 minus a 0.016 frame leaves
// 1.984.
void CD3DApplication::MonitorPowerOffStep()
{
    const float now = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME);
    // The first call sets the previous time so that the first elapsed time is 0.
    if (!m_bPowerOffTimeKnown)
    {
        m_bPowerOffTimeKnown = true;
        m_fPreviousPowerOffTime = now;
    }
    if (m_hMonitorPowerOffEvent)
    {
        if (WaitForSingleObject(m_hMonitorPowerOffEvent, 0) == WAIT_OBJECT_0)
        {
            PrintToLog(&g_Log, "PM: m_hMonitorPowerOffEvent is signaling\n");
            m_fMonitorPowerOffCountdown = -1.0f;
        }
        else
            m_fMonitorPowerOffCountdown = 1.0f;
    }
    else
        m_fMonitorPowerOffCountdown -= now - m_fPreviousPowerOffTime;
    m_fPreviousPowerOffTime = now;

    // Stops if the monitor is already powered off or the countdown is not yet negative; exactly 0
    // does not trigger.
    if (m_bMonitorPoweredOff || m_fMonitorPowerOffCountdown >= 0.0f)
        return;

    PrintToLog(&g_Log, "PM: sending SC_MONITORPOWER\n");
    m_bMonitorPoweredOff = 1;
    // A black frame is cleared and presented, on other monitors too, before the power-off is sent.
    m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(0, 0, 0), 1.0f, 0);
    if (m_bMultiHeadDevice)
        PresentToAllMonitors();
    IDirect3DSwapChain9* swapChain = nullptr;
    if (SUCCEEDED(m_pd3dDevice->GetSwapChain(0, &swapChain)) && swapChain)
    {
        // With D3DPRESENT_DONOTWAIT, Present is retried after 1 ms sleeps until the GPU accepts
        // it.
        while (swapChain->Present(nullptr, nullptr, nullptr, nullptr, D3DPRESENT_DONOTWAIT) ==
               D3DERR_WASSTILLDRAWING)
            SleepWithTimerResolution(1);
        swapChain->Release();
    }
    if (m_hWnd)
        SendMessageA(m_hWnd, WM_USER, 1, 0);
    DXUtil::Timer(DXUtil::TIMER_STOP);
    m_pTimer->Pause();
    BroadcastMonitorPowerOff();
    m_bActive = 0;
    if (m_hMonitorPowerTimerStopEvent)
        SetEvent(m_hMonitorPowerTimerStopEvent);
    OnMonitorPowerChanged(false);
}

// Each call sleeps 500 ms while the monitor is powered off, then reduces the sleep countdown by
// the elapsed milliseconds turned into seconds. For example, going from 4294967000 to 200 gives an
// unsigned difference of 496, so 0.496 is subtracted.
void CD3DApplication::SleepStep()
{
    if (m_bMonitorPoweredOff)
        SleepWithTimerResolution(500);
    const DWORD now = timeGetTime();
    if (!m_bSleepTimeKnown)
    {
        m_bSleepTimeKnown = true;
        m_dwPreviousSleepTime = now;
    }
    // Unsigned difference: right across the wrap of the millisecond counter.
    m_fSleepCountdown -= static_cast<float>(now - m_dwPreviousSleepTime) * 0.001f;
    m_dwPreviousSleepTime = now;
    if (m_fSleepCountdown >= 0.0f)
        return;

    // On expiry, drawing stops, the window is asked to close and suspend is requested. If both
    // suspend calls fail, the timeout becomes 0 so Run stops calling SleepStep.
    m_bActive = 0;
    if (m_hWnd)
        PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
    PrintToLog(&g_Log, "PM: executing SetSuspendState\n");
    if (!RequestSuspendState())
    {
        PrintToLog(&g_Log, "PM: SetSuspendState call failed! Error code: %u\n", static_cast<unsigned>(GetLastError()));
        if (!RequestSystemPowerState())
        {
            PrintToLog(&g_Log, "PM: SetSystemPowerState call failed! Error code: %u\n",
                       static_cast<unsigned>(GetLastError()));
            m_nSleepTimeout = 0;
        }
    }
}

BOOL CD3DApplication::RequestSuspendState()
{
    // Requests sleep rather than hibernation, without forcing it, and with wake events left
    // enabled.
    return SetSuspendState(FALSE, FALSE, FALSE);
}

BOOL CD3DApplication::RequestSystemPowerState()
{
    // Asks for suspend without forcing it.
    return SetSystemPowerState(TRUE, FALSE);
}

void CD3DApplication::BroadcastMonitorPowerOff()
{
    // Sends SC_MONITORPOWER with lParam 2 (power off) to every top-level window, this one
    // included, without waiting for them to handle it.
    SendNotifyMessageA(HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER, 2);
}
