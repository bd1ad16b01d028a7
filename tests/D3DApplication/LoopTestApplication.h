#pragma once

#include <Engine/D3DApp.h>
#include <Engine/DeviceManager.h>
#include <Engine/GoogleAnalytics4.h>
#include <Engine/Timer.h>

#include <functional>
#include <string>
#include <vector>

#include "TestApplication.h"

// The frame for the run-loop and power tests: nothing it does can suspend the
// machine or turn a monitor off, and it records what the loop calls.
class CLoopTestApplication : public CTestApplication
{
public:
    explicit CLoopTestApplication(const char* commandLine = "") : CTestApplication(commandLine) {}

    int m_nSuspendRequests = 0;
    int m_nSystemPowerRequests = 0;
    int m_nMonitorOffBroadcasts = 0;
    int m_nRestoreDeviceObjects = 0;
    int m_nFrameMoves = 0;
    int m_nRenders = 0;
    std::vector<bool> m_MonitorPowerChanges;
    std::vector<WPARAM> m_UserMessages;
    // Called at the start of every Render with the number of the frame (1, 2, ...).
    std::function<void(int)> m_OnRender;
    D3DCOLOR m_ClearColor = D3DCOLOR_XRGB(0, 0, 0);

    // Power countdowns of the test machine are never used.
    HRESULT Create(HINSTANCE instance) override
    {
        const HRESULT hr = CTestApplication::Create(instance);
        m_nSleepTimeout = 0;
        m_fSleepCountdown = 0.0f;
        m_nMonitorPowerOffTimeout = 0;
        m_fMonitorPowerOffCountdown = 0.0f;
        return hr;
    }

    // Set: RestoreDeviceObjects resets the device through the device wrapper, as the programs do.
    bool m_bResetThroughWrapper = false;
    // Called after every successful reset, before the clock runs again.
    std::function<void()> m_OnReset;
    // Called at the end of every drawn frame (after the splash or fade) with its number.
    std::function<void(int)> m_OnPostRender;

    // As the programs do after resetting the device: the clock runs again (not after a failed reset).
    HRESULT RestoreDeviceObjects() override
    {
        ++m_nRestoreDeviceObjects;
        if (m_bResetThroughWrapper && !CDeviceManager::GetInstance()->ResetDevice(m_pPresentParams))
            return S_OK;
        if (m_OnReset)
            m_OnReset();
        m_pTimer->Resume();
        return S_OK;
    }

    void PostRender() override
    {
        if (m_OnPostRender)
            m_OnPostRender(m_nRenders);
    }

    HRESULT FrameMove() override
    {
        ++m_nFrameMoves;
        return S_OK;
    }

    HRESULT Render() override
    {
        ++m_nRenders;
        if (m_OnRender)
            m_OnRender(m_nRenders);
        return m_pd3dDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, m_ClearColor, 1.0f, 0);
    }

    void OnMonitorPowerChanged(bool on) override { m_MonitorPowerChanges.push_back(on); }

    LRESULT MsgProc(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam) override
    {
        if (msg == WM_USER)
            m_UserMessages.push_back(wParam);
        return CTestApplication::MsgProc(hWnd, msg, wParam, lParam);
    }

protected:
    BOOL RequestSuspendState() override
    {
        ++m_nSuspendRequests;
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    BOOL RequestSystemPowerState() override
    {
        ++m_nSystemPowerRequests;
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    void BroadcastMonitorPowerOff() override { ++m_nMonitorOffBroadcasts; }
};

// A clock the test sets.
class CSetTimer : public CTimer
{
public:
    double m_dTime = 0.0;
    double GetTime() override { return m_dTime; }
    void SetTime(float time) override { m_dTime = time; }
};

// Records the hits instead of dropping them.
class CRecordingAnalytics : public GoogleAnalytics4
{
public:
    CRecordingAnalytics() : GoogleAnalytics4("id", 1, false) {}
    std::vector<std::string> m_Events;
    std::vector<std::string> m_ScreenViews;
    std::vector<int> m_Timings;
    void SendEvent(const std::string& name) override { m_Events.push_back(name); }
    void SendScreenView(const std::string& location) override { m_ScreenViews.push_back(location); }
    void SendTiming(int milliseconds) override { m_Timings.push_back(milliseconds); }
};
