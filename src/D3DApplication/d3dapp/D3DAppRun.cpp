// The message and frame loop, one frame, its presentation, the frame-rate
// limiter, the splash fade and the testing run.
#include <Engine/D3DApp.h>

#include <Engine/DXError.h>
#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/FramePhases.h>
#include <Engine/GoogleAnalytics4.h>
#include <Engine/Log.h>
#include <Engine/ManagedTexture.h>
#include <Engine/RenderToTexture.h>
#include <Engine/Screenshot.h>
#include <Engine/Timer.h>

#include <mmsystem.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

namespace
{
// Both intervals are compared against differences in m_pRealTimer's time.
const float AnalyticsEventInterval = 300.0f;
const float AnalyticsScreenViewInterval = 1800.0f;
// At 254/255 the overlay alpha 1 - level is 1/255, so the last drawn step still has an alpha byte
// of 1.
const float FadeEndLevel = 254.0f / 255.0f;
// 25 frames × 0.04 timer speed = 1, for each unit of test delay.
const float TestingStep = 0.04f;
const int TestingFramesPerUnit = 25;

// Clamps to [0, 1] and rounds to a byte; for example 0.5 gives 127.5 + 0.5 = 128.
DWORD ColorChannel(float value)
{
    value = std::min(1.0f, std::max(0.0f, value));
    return static_cast<DWORD>(value * 255.0f + 0.5f);
}

// Removes and dispatches every queued message; false when WM_QUIT was among them.
bool DispatchQueuedMessages()
{
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
    {
        // Returning here leaves any later messages in the queue.
        if (msg.message == WM_QUIT)
            return false;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return true;
}
} // namespace

// Messages always come first, and frame work runs only when the queue is empty. The first
// PM_NOREMOVE peek fills msg, or leaves it zeroed, so the loop condition reads a defined value.
// The loop ends on a removed WM_QUIT and returns its wParam, which is the 0 that WM_CLOSE posts.
int CD3DApplication::Run()
{
    if (m_bTestingMode)
        return RunTestingMode();

    MSG msg = {};
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    while (msg.message != WM_QUIT)
    {
        if (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        else
        {
            PollInstanceEvents();
            UpdateMonitorPowerState();

            if (m_pAnalytics && m_pRealTimer)
            {
                const float now = static_cast<float>(m_pRealTimer->GetTime());
                const float sinceLast = now - m_fLastAnalyticsTime;
                // More than the event interval sends an event, and more than the screen-view
                // interval sends a screen view instead. For example, 400 gives an event and 2000
                // gives a screen view. The time is read again afterwards, so the time spent
                // sending is not counted.
                if (sinceLast > AnalyticsEventInterval)
                {
                    if (sinceLast > AnalyticsScreenViewInterval)
                        m_pAnalytics->SendScreenView(m_strScreenName);
                    else
                        m_pAnalytics->SendEvent("supportSession");
                    m_fLastAnalyticsTime = static_cast<float>(m_pRealTimer->GetTime());
                }
            }

            if (m_bActive && m_bReady)
            {
                // A new frame is rendered only after the last one was presented; a frame that was
                // held back is presented later instead of being replaced. A render failure closes
                // the window.
                if (m_bPresentedLastPass && FAILED(RenderFrame()))
                {
                    m_bActive = 0;
                    PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
                }
                // The limiter applies when vsync is off or the interval is ONE; any other vsync
                // interval makes every pass due.
                const bool paced = !m_bVSync || m_d3dpp.PresentationInterval == D3DPRESENT_INTERVAL_ONE;
                const bool due = !paced || CheckFrameRateLimit();
                if (due && IsRenderingAllowed())
                {
                    PresentFrame();
                    m_bPresentedLastPass = true;
                }
                else
                {
                    // A frame that may not be shown (a screen saver runs) waits for a message or the
                    // next frame's time instead of looking again every millisecond.
                    if (due)
                        WaitForMessagesWithTimerResolution(GetFramePeriodMilliseconds());
                    else
                        SleepWithTimerResolution(1);
                    m_bPresentedLastPass = false;
                }
                if (m_nMonitorPowerOffTimeout != 0)
                    MonitorPowerOffStep();
            }
            else
            {
                SleepWithTimerResolution(100);
            }

            if (m_nSleepTimeout != 0)
                SleepStep();
        }
        // While the monitor is powered off, each pass sleeps another 500 ms.
        if (m_bMonitorPoweredOff)
            SleepWithTimerResolution(500);
    }
    return static_cast<int>(msg.wParam);
}

// Checks the device first. A lost device pauses the timer and returns S_OK so Run keeps polling. A
// device that needs a reset drops the splash and restores the device objects. Any other error is
// returned, and Run turns it into WM_CLOSE.
HRESULT CD3DApplication::RenderFrame()
{
    HRESULT hr = m_pd3dDevice->TestCooperativeLevel();
    if (FAILED(hr))
    {
        if (hr == D3DERR_DEVICELOST)
        {
            m_pTimer->Pause();
            SleepWithTimerResolution(100);
            return S_OK;
        }
        if (hr == D3DERR_DEVICENOTRESET)
        {
            // The splash's picture lives in the default pool and goes with the reset; the fade
            // goes on with its colour. A reset that fails is tried again on the next pass.
            DeleteSplash();
            RestoreDeviceObjects();
            return S_OK;
        }
        PrintToLog(&g_Log, "TestCooperativeLevel FAILED: %s\n", DXGetErrorString(hr));
        return hr;
    }

    m_pTimer->Update();

    // A single step runs FrameMove once and then clears itself.
    if (m_bFrameMoving || m_bSingleStep)
    {
        hr = FrameMove();
        if (FAILED(hr))
            return hr;
        m_bSingleStep = 0;
    }

    if (m_bWallpaperMode && m_bWallpaperRendererReady && m_pDesktopWallpaper)
    {
        // After a failure, the wallpaper renderer stays off, so PresentFrame takes the normal
        // device path.
        const HRESULT targetResult = SetWallpaperRenderTarget();
        if (FAILED(targetResult))
        {
            m_bWallpaperRendererReady = false;
            PrintToLog(&g_Log, "Failed to set render target: %s\n", DXGetErrorString(targetResult));
        }
    }

    hr = Render();
    if (FAILED(hr))
        return hr;

    if (m_fFadeLevel < FadeEndLevel)
    {
        // The overlay alpha is 1 - fade level; for example, level 0.25 gives 0.75, which becomes
        // byte 191. The splash is drawn with that alpha when it exists; otherwise a plain colour
        // overlay is drawn.
        m_FadeColor.a = 1.0f - m_fFadeLevel;
        if (!DrawSplash(static_cast<BYTE>(m_FadeColor.a * 255.0f)))
            DrawFadeOverlay(m_pd3dDevice, m_FadeColor, m_d3dpp.BackBufferWidth, m_d3dpp.BackBufferHeight);
    }
    else if (m_pSplash)
    {
        PrintToLog(&g_Log, "Deleting splash screen\n");
        DeleteSplash();
    }

    PostRender();

    ++m_dwFrameCount;
    ++m_dwFPSFrames;
    if (!m_pFPSTimer)
        m_pFPSTimer.reset(new CMultimediaTimer());
    const float t = static_cast<float>(m_pFPSTimer->GetTime());
    if (t - m_fLastFPSTime > 1.0f)
    {
        // Counts frames over more than one timer unit; for example, 61 frames in 1.02 give about
        // 59.8.
        m_fFPS = m_dwFPSFrames / (t - m_fLastFPSTime);
        m_fLastFPSTime = t;
        m_dwFPSFrames = 0;
    }

    // The first drawn frame starts the application timer and sets the real timer to zero, so the
    // analytics intervals count from here.
    if (m_bFirstFrame)
    {
        m_bFirstFrame = false;
        m_pTimer->Resume();
        if (m_pRealTimer)
            m_pRealTimer->SetTime(0.0f);
    }
    return S_OK;
}

HRESULT CD3DApplication::PresentFrame()
{
    if (m_bWallpaperMode && m_bWallpaperRendererReady && m_pDesktopWallpaper)
    {
        // In wallpaper mode, presentation is left entirely to RenderWallpaperFrame.
        RenderWallpaperFrame();
        return S_OK;
    }
    CFramePhaseScope phase(FramePhase_Present);
    if (m_bMultiHeadDevice)
        PresentToAllMonitors();
    // The timer resolution is raised only around Present, and the same value is passed to both
    // calls so that they pair up.
    timeBeginPeriod(m_uTimerResolution);
    m_pd3dDevice->Present(nullptr, nullptr, nullptr, nullptr);
    timeEndPeriod(m_uTimerResolution);
    return S_OK;
}

DWORD CD3DApplication::GetFramePeriodMilliseconds() const
{
    // A limit of zero or less counts as 1 per second. The period is clamped to 1..100 ms, so 60
    // gives 16 and 1 gives 100.
    const float limit = m_fFrameRateLimit > 0.0f ? m_fFrameRateLimit : 1.0f;
    return static_cast<DWORD>(std::min(100.0f, std::max(1.0f, 1000.0f / limit)));
}

bool CD3DApplication::CheckFrameRateLimit()
{
    if (!m_pFrameLimitTimer)
        m_pFrameLimitTimer.reset(new CMultimediaTimer());
    const float t = static_cast<float>(m_pFrameLimitTimer->GetTime());
    // For example, a limit of 50 gives a period of 0.02; t = 0.023 returns true and leaves 0.003
    // on the timer.
    const float period = 1.0f / m_fFrameRateLimit;
    if (t < period)
        return false;
    // Carry the overshoot into the next period so the average stays at the limit.
    m_pFrameLimitTimer->SetTime(std::fmod(t, period));
    return true;
}

bool CD3DApplication::IsRenderingAllowed()
{
    // Only wallpaper mode is restricted: a monitor that is off or a running screen saver blocks
    // it, and a failed query allows drawing.
    if (!m_bWallpaperMode)
        return true;
    if (!m_bMonitorOn)
        return false;
    BOOL running = FALSE;
    if (SystemParametersInfoA(SPI_GETSCREENSAVERRUNNING, 0, &running, 0))
        return !running;
    return true;
}

// Saves the device manager's states and draws one pretransformed quad of the colour, alpha-blended
// over the whole width × height viewport, then restores the states.
void CD3DApplication::DrawFadeOverlay(IDirect3DDevice9* device, const D3DXCOLOR& color, UINT width, UINT height)
{
    CDeviceManager* manager = CDeviceManager::GetInstance();
    manager->PushStates();
    manager->SetRenderState(D3DRS_ALPHATESTENABLE, FALSE);
    manager->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    manager->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    manager->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);

    D3DVIEWPORT9 viewport = {0, 0, width, height, 0.0f, 1.0f};
    device->SetViewport(&viewport);
    manager->SetRenderState(D3DRS_ZENABLE, FALSE);
    manager->SetRenderState(D3DRS_FOGENABLE, FALSE);
    manager->SetRenderState(D3DRS_COLORVERTEX, TRUE);

    device->BeginScene();
    device->SetTexture(0, nullptr);
    manager->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_DIFFUSE);
    manager->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    manager->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_DIFFUSE);
    manager->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    // Stages 1 and 2 are disabled so that only stage 0's diffuse colour reaches the output.
    for (DWORD stage = 1; stage <= 2; ++stage)
    {
        manager->SetTextureStageState(stage, D3DTSS_COLOROP, D3DTOP_DISABLE);
        manager->SetTextureStageState(stage, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    }

    struct TVertex
    {
        float x, y, z, rhw;
        DWORD color;
    };
    const DWORD argb = (ColorChannel(color.a) << 24) | (ColorChannel(color.r) << 16) | (ColorChannel(color.g) << 8) |
                       ColorChannel(color.b);
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // The quad runs from -1 to the full width and height, so the whole viewport lies inside it.
    const TVertex vertices[4] = {
        {-1.0f, -1.0f, 0.0f, 1.0f, argb},
        {w, -1.0f, 0.0f, 1.0f, argb},
        {w, h, 0.0f, 1.0f, argb},
        {-1.0f, h, 0.0f, 1.0f, argb},
    };
    // Two triangles, 0-1-2 and 0-2-3, cover the quad.
    static const WORD indices[6] = {0, 1, 2, 0, 2, 3};
    device->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE);
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    device->DrawIndexedPrimitiveUP(D3DPT_TRIANGLELIST, 0, 4, 2, indices, D3DFMT_INDEX16, vertices, sizeof(TVertex));

    device->EndScene();
    manager->PopStates();
}

// For each shot, it renders and presents a number of frames while pumping messages, presents twice
// more, then saves a screenshot. The first shot waits m_nTestFirstDelay × 25 frames and each later
// one waits m_nTestInterval × 25, so a delay of 4 gives 100 frames. WM_QUIT returns 1 without the
// cleanup.
int CD3DApplication::RunTestingMode()
{
    m_pTimer->SetSpeed(TestingStep);

    int shot = 1;
    int frames = m_nTestFirstDelay * TestingFramesPerUnit;
    while (shot <= m_nTestShots)
    {
        for (int frame = 0; frame < frames; ++frame)
        {
            if (!DispatchQueuedMessages())
                return 1;
            RenderFrame();
            PresentFrame();
        }
        PresentFrame();
        PresentFrame();

        char fileName[MAX_PATH];
        // %.2i pads to two digits, so shot 3 becomes the application name followed by 03.jpg.
        snprintf(fileName, sizeof(fileName), "%s%.2i.jpg", GetAppName(), shot);
        try
        {
            Screenshot(m_dwCurMonitor, m_bMultiHeadDevice != 0, m_pd3dDevice, nullptr, fileName);
        }
        catch (const std::exception& error)
        {
            // A missing picture must not end the run.
            PrintToLog(&g_Log, "Error: %s\n", error.what());
        }

        ++shot;
        frames = m_nTestInterval * TestingFramesPerUnit;
    }

    Cleanup3DEnvironment();
    return 0;
}

// Returns false when there is no valid splash, so the caller draws the plain overlay instead.
// Otherwise it draws the splash texture over the current viewport with the given alpha inside its
// own scene.
bool CD3DApplication::DrawSplash(BYTE alpha)
{
    if (!m_pSplash || !m_pSplash->IsValid())
        return false;
    IDirect3DTexture9* texture = m_pSplash->GetTexture();
    D3DVIEWPORT9 viewport = {};
    m_pd3dDevice->GetViewport(&viewport);
    m_pd3dDevice->BeginScene();
    DXUtil::DrawTextureBlended(m_pd3dDevice, static_cast<int>(viewport.X), static_cast<int>(viewport.Y),
                               static_cast<int>(viewport.X + viewport.Width),
                               static_cast<int>(viewport.Y + viewport.Height), texture, alpha, false, true,
                               D3DCOLOR_ARGB(255, 255, 255, 255));
    m_pd3dDevice->EndScene();
    return true;
}

void CD3DApplication::DeleteSplash()
{
    // Deleting a null pointer does nothing, so this may be called when there is no splash.
    delete m_pSplash;
    m_pSplash = nullptr;
}

// Binds level 0 of the wallpaper render texture as render target 0, then sets the current
// depth-stencil surface again. Without a texture, it returns the wrapper's last result, or
// E_POINTER if there is no wrapper.
HRESULT CD3DApplication::SetWallpaperRenderTarget()
{
    IDirect3DTexture9* texture = m_pWallpaperRenderTexture ? m_pWallpaperRenderTexture->GetTexture() : nullptr;
    if (!texture)
        return m_pWallpaperRenderTexture ? m_pWallpaperRenderTexture->GetLastResult() : E_POINTER;
    IDirect3DSurface9* surface = nullptr;
    HRESULT hr = texture->GetSurfaceLevel(0, &surface);
    if (SUCCEEDED(hr))
    {
        hr = m_pd3dDevice->SetRenderTarget(0, surface);
        // The local reference is dropped once the device has the surface bound.
        surface->Release();
    }
    if (SUCCEEDED(hr))
    {
        IDirect3DSurface9* depth = nullptr;
        hr = m_pd3dDevice->GetDepthStencilSurface(&depth);
        if (SUCCEEDED(hr))
        {
            hr = m_pd3dDevice->SetDepthStencilSurface(depth);
            depth->Release();
        }
    }
    return hr;
}
