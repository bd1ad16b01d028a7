// The run loop on a real device under Wine and Xvfb: the frame-rate limiter, a
// lost device, the fade overlay, the analytics timing and the copy to further
// monitors.
#include <Engine/D3DApp.h>

#include <Engine/DXError.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/RenderToTexture.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CountingDevice.h"
#include "LoopTestApplication.h"
#include "ScreenSaverFlag.h"

namespace
{
// The programs and frames here tell the session that a screen saver runs.
::testing::Environment* const g_pScreenSaverFlag = CScreenSaverFlagEnvironment::Register();

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

int Channel(DWORD pixel, int shift)
{
    return static_cast<int>((pixel >> shift) & 0xFF);
}

// Copies a render-target surface to memory as 0xAARRGGBB rows.
bool ReadSurface(IDirect3DDevice9* device, IDirect3DSurface9* surface, std::vector<DWORD>& pixels, UINT& width,
                 UINT& height)
{
    D3DSURFACE_DESC desc;
    surface->GetDesc(&desc);
    width = desc.Width;
    height = desc.Height;
    IDirect3DSurface9* copy = nullptr;
    if (FAILED(device->CreateOffscreenPlainSurface(width, height, desc.Format, D3DPOOL_SYSTEMMEM, &copy, nullptr)))
        return false;
    bool read = false;
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(device->GetRenderTargetData(surface, copy)) &&
        SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
    {
        pixels.resize(static_cast<size_t>(width) * height);
        for (UINT y = 0; y < height; ++y)
            memcpy(&pixels[static_cast<size_t>(y) * width], static_cast<const BYTE*>(locked.pBits) + y * locked.Pitch,
                   width * 4);
        copy->UnlockRect();
        read = true;
    }
    copy->Release();
    return read;
}

bool ReadBackBuffer(IDirect3DDevice9* device, std::vector<DWORD>& pixels, UINT& width, UINT& height)
{
    IDirect3DSurface9* backBuffer = nullptr;
    if (FAILED(device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)))
        return false;
    const bool read = ReadSurface(device, backBuffer, pixels, width, height);
    backBuffer->Release();
    return read;
}

// A created frame whose device is wrapped in the counting proxy.
struct TCountedFrame
{
    CLoopTestApplication m_App;
    CCountingDevice* m_pProxy = nullptr;

    bool Create()
    {
        if (FAILED(m_App.Create(GetModuleHandleA(nullptr))) || !m_App.m_pd3dDevice)
            return false;
        IDirect3DDevice9* real = m_App.m_pd3dDevice;
        m_pProxy = new CCountingDevice(real);
        real->Release();
        m_App.m_pd3dDevice = m_pProxy;
        return true;
    }

    ~TCountedFrame()
    {
        if (m_App.m_pd3dDevice)
            m_App.Cleanup3DEnvironment();
        m_App.ShutdownAfterRun();
        CDeviceManager::DeleteInstance();
    }
};
} // namespace

TEST(RunLoop, LimitOf25FramesPerSecondGivesFramesEvery40Milliseconds)
{
    TCountedFrame frame;
    CLoopTestApplication& app = frame.m_App;
    app.m_bVSync = false;
    ASSERT_TRUE(frame.Create());
    app.m_fFrameRateLimit = 25.0f;

    // Render for three seconds, then close the window.
    std::vector<DWORD> frameTimes;
    app.m_OnRender = [&](int) {
        frameTimes.push_back(timeGetTime());
        if (frameTimes.back() - frameTimes.front() >= 3000)
            PostMessageA(app.m_hWnd, WM_CLOSE, 0, 0);
    };
    EXPECT_EQ(0, app.Run());
    EXPECT_EQ(nullptr, app.m_hWnd);
    EXPECT_EQ(1, app.m_nFinalCleanup);
    // At least as many frames as the mean bound below allows (3 s at 400 ms).
    ASSERT_GE(frameTimes.size(), 8u);
    const double mean = static_cast<double>(frameTimes.back() - frameTimes.front()) / (frameTimes.size() - 1);
    printf("[ figure   ] %u frames in %u ms: mean frame interval %.2f ms at the limit of 25 fps\n",
           static_cast<unsigned>(frameTimes.size()), static_cast<unsigned>(frameTimes.back() - frameTimes.front()),
           mean);
    // Never faster than the limit; slower only as far as a loaded machine makes the frames late (that
    // a due frame is shown at once is the limiter's test below): ten periods only show it goes on.
    EXPECT_GT(mean, 37.0);
    EXPECT_LT(mean, 400.0);
    EXPECT_EQ(app.m_nRenders, app.m_nFrameMoves);
    EXPECT_GT(app.m_fFPS, 2.5f);
    EXPECT_LT(app.m_fFPS, 27.0f);
}

TEST(RunLoop, LimiterCarriesTheOvershootIntoTheNextPeriod)
{
    // The limiter alone, polled as the loop polls it: between 1 ms sleeps. Each poll is bracketed
    // with timeGetTime (the limiter's clock is its own, in the same 1 ms steps): after a frame, the
    // next is due within a period (sooner by the overshoot carried), so a poll that starts more than
    // a period after the shown one's end shows a frame, however late a busy machine made it.
    CLoopTestApplication app;
    app.m_fFrameRateLimit = 25.0f;
    std::vector<DWORD> shown;
    int lateRefusals = 0;
    DWORD lastShownEnd = 0, worstRefusal = 0;
    const DWORD start = timeGetTime();
    while ((timeGetTime() - start < 2000 || shown.size() < 20) && timeGetTime() - start < 120000)
    {
        const DWORD before = timeGetTime();
        const bool due = app.CheckFrameRateLimit();
        const DWORD after = timeGetTime();
        if (due)
        {
            shown.push_back(after);
            lastShownEnd = after;
        }
        else
        {
            if (!shown.empty() && before - lastShownEnd >= 40 + 2)
            {
                ++lateRefusals;
                worstRefusal = std::max(worstRefusal, before - lastShownEnd);
            }
            app.SleepWithTimerResolution(1);
        }
    }
    ASSERT_GE(shown.size(), 20u);
    const double mean = static_cast<double>(shown.back() - shown.front()) / (shown.size() - 1);
    printf("[ figure   ] limiter alone: %u frames, mean interval %.2f ms\n", static_cast<unsigned>(shown.size()),
           mean);
    // Never faster than the limit.
    EXPECT_GT(mean, 39.0);
    EXPECT_EQ(0, lateRefusals) << "a frame held back " << worstRefusal << " ms after the last";

    // A frame shown late leaves the next period that much shorter. The limiter's clock is its own, so
    // each sample is bracketed with timeGetTime (1 ms steps); a sample that a busy machine stretched
    // too far to tell a carried overshoot from none is taken again with a new limiter.
    bool judged = false;
    for (int sample = 0; sample < 200 && !judged; ++sample)
    {
        CLoopTestApplication late;
        late.m_fFrameRateLimit = 25.0f;
        const DWORD t0 = timeGetTime();
        const bool first = late.CheckFrameRateLimit(); // starts the limiter clock
        const DWORD t1 = timeGetTime();
        Sleep(55);
        const DWORD t2 = timeGetTime();
        const bool shown = late.CheckFrameRateLimit();
        const bool again = late.CheckFrameRateLimit();
        const DWORD t3 = timeGetTime();
        // The limiter read between low and high ms; what it carries lies between their remainders.
        const long low = static_cast<long>(t2 - t1) - 1, high = static_cast<long>(t3 - t0) + 1;
        const long carriedLow = low % 40, carriedHigh = high % 40;
        if (low / 40 != high / 40 || carriedLow < 10 || carriedHigh + static_cast<long>(t3 - t2) + 1 >= 40)
            continue;
        // With the overshoot carried the next frame is due 40 - carried ms after the shown one.
        Sleep(static_cast<DWORD>(43 - carriedLow));
        const bool next = late.CheckFrameRateLimit();
        const DWORD t4 = timeGetTime();
        // Only if less than a whole period passed would a limiter that drops the overshoot wait on.
        if (static_cast<long>(t4 - t2) + 1 >= 40)
            continue;
        judged = true;
        EXPECT_FALSE(first);
        EXPECT_TRUE(shown);
        EXPECT_FALSE(again) << "a second frame at once";
        EXPECT_TRUE(next) << "overshoot of " << carriedLow << " to " << carriedHigh << " ms not carried";
    }
    EXPECT_TRUE(judged) << "no sample the machine left alone for long enough";
}

TEST(RunLoop, LostDeviceIsRestoredAndFramesResume)
{
    TCountedFrame frame;
    CLoopTestApplication& app = frame.m_App;
    ASSERT_TRUE(frame.Create());
    CCountingDevice* proxy = frame.m_pProxy;

    // A first frame runs the clock.
    ASSERT_EQ(S_OK, app.RenderFrame());
    EXPECT_EQ(1, app.m_nRenders);
    const double before = app.m_pTimer->GetTime();

    // Lost: no frame, the clock stands.
    proxy->FailCall(CCountingDevice::Call_TestCooperativeLevel, D3DERR_DEVICELOST, 2);
    EXPECT_EQ(S_OK, app.RenderFrame());
    Sleep(30);
    EXPECT_EQ(S_OK, app.RenderFrame());
    app.m_pTimer->Update();
    EXPECT_EQ(before, app.m_pTimer->GetTime());
    EXPECT_EQ(1, app.m_nRenders);
    EXPECT_EQ(0, app.m_nRestoreDeviceObjects);

    // Can be reset: the derived class restores the device.
    proxy->FailCall(CCountingDevice::Call_TestCooperativeLevel, D3DERR_DEVICENOTRESET, 1);
    EXPECT_EQ(S_OK, app.RenderFrame());
    EXPECT_EQ(1, app.m_nRestoreDeviceObjects);
    EXPECT_EQ(1, app.m_nRenders);
    EXPECT_EQ(4u, proxy->Count(CCountingDevice::Call_TestCooperativeLevel));

    // Any other failure is returned and logged.
    const size_t logStart = g_Log.GetText().size();
    proxy->FailCall(CCountingDevice::Call_TestCooperativeLevel, D3DERR_DRIVERINTERNALERROR, 1);
    EXPECT_EQ(D3DERR_DRIVERINTERNALERROR, app.RenderFrame());
    EXPECT_TRUE(Contains(g_Log.GetText().substr(logStart), "TestCooperativeLevel FAILED: D3DERR_DRIVERINTERNAL"))
        << g_Log.GetText().substr(logStart);

    // Frames resume through the loop, with the clock running again.
    app.m_OnRender = [&](int number) {
        if (number == 4)
            PostMessageA(app.m_hWnd, WM_CLOSE, 0, 0);
    };
    EXPECT_EQ(0, app.Run());
    EXPECT_EQ(4, app.m_nRenders);
    EXPECT_GT(app.m_pTimer->GetTime(), before);
}

namespace
{
// Ends the screen saver that a wallpaper waits for after a few ticks of a thread timer.
std::function<void()> g_OnScreenSaverEnd;
int g_nPauseTicks = 0;

void CALLBACK EndScreenSaverAfterSomeTicks(HWND, UINT, UINT_PTR id, DWORD)
{
    if (++g_nPauseTicks < 6)
        return;
    KillTimer(nullptr, id);
    SetScreenSaverRunning(false);
    if (g_OnScreenSaverEnd)
        g_OnScreenSaverEnd();
}
} // namespace

// A device lost at each moment of the run, as Windows loses it (the counting device answers as a
// lost device until a Reset succeeds): the loop waits while it is lost without drawing or
// spinning and with the clock standing, resets it through the device wrapper, tries again after a
// failed reset, and draws again afterwards.
TEST(RunLoop, LostDeviceComesBackAtEveryMoment)
{
    enum EMoment
    {
        WhileDrawing,
        DuringTheSplash,
        WhileTheWallpaperWaitsForAScreenSaver,
    };
    const struct
    {
        const char* m_szName;
        EMoment m_Moment;
        int m_nLostAnswers;   // D3DERR_DEVICELOST answers before D3DERR_DEVICENOTRESET
        int m_nFailedResets;  // resets that fail before one succeeds
        int m_nLosses;        // losses one right after the other
    } cases[] = {
        {"while drawing", WhileDrawing, 2, 0, 1},
        {"for a long time", WhileDrawing, 20, 0, 1},
        {"with resets that fail", WhileDrawing, 1, 2, 1},
        {"straight to not reset, the reset failing", WhileDrawing, 0, 1, 1},
        {"twice in a row", WhileDrawing, 1, 1, 2},
        {"during the splash", DuringTheSplash, 1, 0, 1},
        {"while the wallpaper waits for a screen saver", WhileTheWallpaperWaitsForAScreenSaver, 3, 0, 1},
    };
    const int LossFrame = 3;
    const D3DCOLOR Clear = D3DCOLOR_XRGB(200, 100, 40);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        TCountedFrame frame;
        CLoopTestApplication& app = frame.m_App;
        ASSERT_TRUE(frame.Create());
        CCountingDevice* proxy = frame.m_pProxy;
        CDeviceManager::GetInstance()->SetDevice(proxy);
        app.m_bResetThroughWrapper = true;
        app.m_ClearColor = Clear;
        if (c.m_Moment == DuringTheSplash)
        {
            // Green splash over the frame at half alpha; the fade colour is blue.
            CRenderToTexture* splash = new CRenderToTexture();
            ASSERT_EQ(S_OK, splash->Create(proxy->GetRealDevice(), false, 64, 64, D3DFMT_A8R8G8B8));
            splash->SetClearColor(0.0f, 1.0f, 0.0f, 1.0f);
            ASSERT_EQ(S_OK, splash->BeginRender(true));
            ASSERT_EQ(S_OK, splash->EndRender());
            app.m_pSplash = splash;
            app.m_fFadeLevel = 0.5f;
            app.m_FadeColor = D3DXCOLOR(0.0f, 0.0f, 1.0f, 1.0f);
        }

        int losses = 0, nextLoss = LossFrame, restoredAt = 0, rendersWhileLost = 0;
        double clockAtLoss = 0.0, clockAdvance = -1.0;
        DWORD lostAt = 0, resetAt = 0, longestLoss = 0, firstFrameAfterReset = 0;
        unsigned cooperativeAtPause = 0, presentsAtPause = 0, resetCalls = 0;
        std::vector<DWORD> afterReset, beforeLoss;
        app.m_OnRender = [&](int number) {
            if (proxy->IsLost())
                ++rendersWhileLost;
            if (restoredAt != 0 && number == restoredAt + 1)
            {
                firstFrameAfterReset = timeGetTime();
                clockAdvance = app.m_pTimer->GetTime() - clockAtLoss;
            }
            if (losses < c.m_nLosses && number == nextLoss)
            {
                ++losses;
                restoredAt = 0;
                clockAtLoss = app.m_pTimer->GetTime();
                lostAt = timeGetTime();
                proxy->LoseDevice(c.m_nLostAnswers);
                proxy->FailCall(CCountingDevice::Call_Reset, D3DERR_DEVICELOST, c.m_nFailedResets);
                if (c.m_Moment == WhileTheWallpaperWaitsForAScreenSaver)
                {
                    app.m_bWallpaperMode = true;
                    SetScreenSaverRunning(true);
                    g_nPauseTicks = 0;
                    cooperativeAtPause = proxy->Count(CCountingDevice::Call_TestCooperativeLevel);
                    presentsAtPause = proxy->Count(CCountingDevice::Call_Present);
                    SetTimer(nullptr, 0, 50, EndScreenSaverAfterSomeTicks);
                }
            }
            if (losses == c.m_nLosses && restoredAt != 0 && number == restoredAt + 2)
            {
                // The close releases the device and its proxy.
                resetCalls = proxy->Count(CCountingDevice::Call_Reset);
                PostMessageA(app.m_hWnd, WM_CLOSE, 0, 0);
            }
        };
        app.m_OnReset = [&]() {
            resetAt = timeGetTime();
            longestLoss = std::max(longestLoss, resetAt - lostAt);
            restoredAt = app.m_nRenders;
            nextLoss = app.m_nRenders + 1;
            if (c.m_Moment == WhileTheWallpaperWaitsForAScreenSaver)
            {
                EXPECT_GE(g_nPauseTicks, 6) << "reset while the screen saver ran";
            }
        };
        app.m_OnPostRender = [&](int number) {
            if (c.m_Moment != DuringTheSplash || (number != LossFrame && (restoredAt == 0 || number != restoredAt + 1)))
                return;
            std::vector<DWORD> pixels;
            UINT width = 0, height = 0;
            ASSERT_TRUE(ReadBackBuffer(proxy->GetRealDevice(), pixels, width, height));
            (number == LossFrame ? beforeLoss : afterReset).push_back(pixels[(height / 2) * width + width / 2]);
        };
        if (c.m_Moment == WhileTheWallpaperWaitsForAScreenSaver)
            g_OnScreenSaverEnd = [&]() {
                // Nothing was looked at or shown while the screen saver ran.
                EXPECT_EQ(cooperativeAtPause, proxy->Count(CCountingDevice::Call_TestCooperativeLevel));
                EXPECT_EQ(presentsAtPause, proxy->Count(CCountingDevice::Call_Present));
                app.m_bWallpaperMode = false;
            };

        const size_t logStart = g_Log.GetText().size();
        EXPECT_EQ(0, app.Run());
        const std::string log = g_Log.GetText().substr(logStart);
        g_OnScreenSaverEnd = nullptr;
        SetScreenSaverRunning(false);

        EXPECT_EQ(c.m_nLosses, losses);
        EXPECT_NE(0, restoredAt) << "frames after the reset";
        EXPECT_EQ(0, rendersWhileLost);
        const int resets = c.m_nLosses * (c.m_nFailedResets + 1);
        EXPECT_EQ(resets, app.m_nRestoreDeviceObjects);
        EXPECT_EQ(static_cast<unsigned>(resets), resetCalls);
        EXPECT_EQ(c.m_nFailedResets != 0, Contains(log, "FAILED to reset device: D3DERR_DEVICELOST\n")) << log;
        // Each answer of a lost device waits 100 ms, each failed reset 500 ms: no busy loop.
        EXPECT_GE(longestLoss, static_cast<DWORD>((c.m_nLostAnswers * 100 + c.m_nFailedResets * 500) * 95 / 100));
        // The clock stood from the loss to the reset: it moved on by no more than the time since the reset.
        ASSERT_GE(clockAdvance, 0.0);
        EXPECT_LE(clockAdvance, (firstFrameAfterReset - resetAt) / 1000.0 + 0.02)
            << "lost for " << longestLoss << " ms";
        if (c.m_Moment == DuringTheSplash)
        {
            // The splash's picture went with the reset: the fade goes on with its colour.
            EXPECT_EQ(nullptr, app.m_pSplash);
            ASSERT_EQ(1u, beforeLoss.size());
            ASSERT_EQ(1u, afterReset.size());
            EXPECT_NEAR(177, Channel(beforeLoss[0], 8), 4) << "the splash before the loss";
            EXPECT_NEAR(100, Channel(afterReset[0], 16), 4);
            EXPECT_NEAR(50, Channel(afterReset[0], 8), 4);
            EXPECT_NEAR(148, Channel(afterReset[0], 0), 4);
        }
    }
}

namespace
{
// Gives the frame's window its focus back after a few ticks of a thread timer.
HWND g_hRefocusedWindow = nullptr;
int g_nFocusTicks = 0;

void CALLBACK GiveTheFocusBackAfterSomeTicks(HWND, UINT, UINT_PTR id, DWORD)
{
    if (++g_nFocusTicks < 6)
        return;
    KillTimer(nullptr, id);
    SendMessageA(g_hRefocusedWindow, WM_ACTIVATEAPP, TRUE, 0);
}
} // namespace

// A real loss: Wine loses a full-screen device when its program loses the focus (the message
// another program's activation sends). The loop waits, and resets the device through the device
// wrapper once the focus is back.
TEST(RunLoop, FullScreenDeviceLostWithTheFocusComesBack)
{
    TCountedFrame frame;
    CLoopTestApplication& app = frame.m_App;
    app.m_bGoFullscreen = true;
    app.m_bResetThroughWrapper = true;
    ASSERT_TRUE(frame.Create());
    ASSERT_FALSE(app.m_d3dpp.Windowed);
    CCountingDevice* proxy = frame.m_pProxy;
    CDeviceManager::GetInstance()->SetDevice(proxy);
    IDirect3DDevice9* real = proxy->GetRealDevice();

    const int LossFrame = 3;
    int restoredAt = 0, rendersWhileLost = 0;
    HRESULT whenLost = S_OK, atReset = S_OK;
    app.m_OnRender = [&](int number) {
        if (real->TestCooperativeLevel() != D3D_OK)
            ++rendersWhileLost;
        if (number == LossFrame)
        {
            SendMessageA(app.m_hWnd, WM_ACTIVATEAPP, FALSE, 0);
            whenLost = real->TestCooperativeLevel();
            g_hRefocusedWindow = app.m_hWnd;
            g_nFocusTicks = 0;
            SetTimer(nullptr, 0, 50, GiveTheFocusBackAfterSomeTicks);
        }
        if (restoredAt != 0 && number == restoredAt + 2)
            PostMessageA(app.m_hWnd, WM_CLOSE, 0, 0);
    };
    app.m_OnReset = [&]() {
        restoredAt = app.m_nRenders;
        atReset = real->TestCooperativeLevel();
    };
    const size_t logStart = g_Log.GetText().size();
    EXPECT_EQ(0, app.Run());
    const std::string log = g_Log.GetText().substr(logStart);
    printf("[ figure   ] lost: %s, restored after frame %d, %d restores\n", DXGetErrorString(whenLost), restoredAt,
           app.m_nRestoreDeviceObjects);
    EXPECT_EQ(D3DERR_DEVICELOST, whenLost);
    EXPECT_NE(0, restoredAt);
    EXPECT_EQ(D3D_OK, atReset);
    EXPECT_EQ(0, rendersWhileLost);
    // Another program of the session taking the focus meanwhile makes a further loss.
    EXPECT_GE(app.m_nRestoreDeviceObjects, 1);
    EXPECT_FALSE(Contains(log, "FAILED to reset device")) << log;
}

TEST(RunLoop, FailedFrameClosesTheWindow)
{
    TCountedFrame frame;
    CLoopTestApplication& app = frame.m_App;
    ASSERT_TRUE(frame.Create());
    frame.m_pProxy->FailCall(CCountingDevice::Call_TestCooperativeLevel, D3DERR_DRIVERINTERNALERROR, -1);
    EXPECT_EQ(0, app.Run());
    EXPECT_EQ(0, app.m_nRenders);
    EXPECT_EQ(1, app.m_nFinalCleanup);
    EXPECT_EQ(nullptr, app.m_hWnd);
}

TEST(RunLoop, FadeLevelOfHalfDrawsTheFadeColourOrTheSplashAtHalfAlpha)
{
    TCountedFrame frame;
    CLoopTestApplication& app = frame.m_App;
    ASSERT_TRUE(frame.Create());
    app.m_ClearColor = D3DCOLOR_XRGB(200, 100, 40);
    app.m_FadeColor = D3DXCOLOR(0.0f, 0.0f, 1.0f, 1.0f);

    const struct
    {
        float level;
        int red, green, blue;
    } cases[] = {
        {0.5f, 100, 50, 148},  // half the frame, half the blue
        {0.0f, 0, 0, 255},     // the fade colour alone
        {1.0f, 200, 100, 40},  // no fade at all
    };
    for (const auto& c : cases)
    {
        app.m_fFadeLevel = c.level;
        ASSERT_EQ(S_OK, app.RenderFrame());
        std::vector<DWORD> pixels;
        UINT width = 0, height = 0;
        ASSERT_TRUE(ReadBackBuffer(frame.m_pProxy->GetRealDevice(), pixels, width, height));
        ASSERT_EQ(app.m_d3dpp.BackBufferWidth, width);
        for (UINT y : {0u, height / 2, height - 1})
            for (UINT x : {0u, width / 2, width - 1})
            {
                const DWORD pixel = pixels[y * width + x];
                EXPECT_NEAR(c.red, Channel(pixel, 16), 3) << c.level << " at " << x << "," << y;
                EXPECT_NEAR(c.green, Channel(pixel, 8), 3) << c.level << " at " << x << "," << y;
                EXPECT_NEAR(c.blue, Channel(pixel, 0), 3) << c.level << " at " << x << "," << y;
            }
    }
    EXPECT_EQ(0u, CDeviceManager::GetInstance()->GetCurrentLevel());

    // A splash picture is drawn over the frame instead, and deleted once the fade is done.
    CRenderToTexture* splash = new CRenderToTexture();
    ASSERT_EQ(S_OK, splash->Create(frame.m_pProxy->GetRealDevice(), false, 64, 64, D3DFMT_A8R8G8B8));
    splash->SetClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    ASSERT_EQ(S_OK, splash->BeginRender(true));
    ASSERT_EQ(S_OK, splash->EndRender());
    app.m_pSplash = splash;
    app.m_fFadeLevel = 0.5f;
    ASSERT_EQ(S_OK, app.RenderFrame());
    std::vector<DWORD> pixels;
    UINT width = 0, height = 0;
    ASSERT_TRUE(ReadBackBuffer(frame.m_pProxy->GetRealDevice(), pixels, width, height));
    for (UINT y : {0u, height / 2, height - 1})
        for (UINT x : {0u, width / 2, width - 1})
        {
            const DWORD pixel = pixels[y * width + x];
            EXPECT_NEAR(100, Channel(pixel, 16), 4) << "splash at " << x << "," << y;
            EXPECT_NEAR(177, Channel(pixel, 8), 4) << "splash at " << x << "," << y;
            EXPECT_NEAR(20, Channel(pixel, 0), 4) << "splash at " << x << "," << y;
        }
    const size_t logStart = g_Log.GetText().size();
    app.m_fFadeLevel = 254.0f / 255.0f;
    ASSERT_EQ(S_OK, app.RenderFrame());
    EXPECT_EQ(nullptr, app.m_pSplash);
    EXPECT_TRUE(Contains(g_Log.GetText().substr(logStart), "Deleting splash screen\n"));
}

TEST(RunLoop, AnalyticsEventAfter300SecondsAndScreenViewAfter1800)
{
    TCountedFrame frame;
    CLoopTestApplication& app = frame.m_App;
    ASSERT_TRUE(frame.Create());
    auto analytics = std::make_shared<CRecordingAnalytics>();
    app.m_pAnalytics = analytics;
    app.m_strScreenName = "Frame_Test/Screensaver";
    CSetTimer* realTimer = new CSetTimer();
    delete app.m_pRealTimer;
    app.m_pRealTimer = realTimer;
    app.m_fLastAnalyticsTime = 0.0f;
    app.m_bVSync = false;

    // The first frame restarts the real clock at 0; later frames move it on.
    std::vector<size_t> eventsSeen;
    app.m_OnRender = [&](int number) {
        eventsSeen.push_back(analytics->m_Events.size() + analytics->m_ScreenViews.size());
        const double times[] = {0, 0, 299, 301, 302, 2102, 2103, 2200};
        if (number < 8)
            realTimer->m_dTime = times[number];
        else
            PostMessageA(app.m_hWnd, WM_CLOSE, 0, 0);
    };
    EXPECT_EQ(0, app.Run());
    EXPECT_EQ(std::vector<std::string>{"supportSession"}, analytics->m_Events);
    EXPECT_EQ(std::vector<std::string>{"Frame_Test/Screensaver"}, analytics->m_ScreenViews);
    // 299: nothing; 301: the event; 2102, more than 1800 after it: a screen view instead.
    ASSERT_EQ(8u, eventsSeen.size());
    EXPECT_EQ((std::vector<size_t>{0, 0, 0, 1, 1, 2, 2, 2}), eventsSeen);
    EXPECT_FLOAT_EQ(2102.0f, app.m_fLastAnalyticsTime);
}

TEST(MultipleMonitors, CropRectangles)
{
    const struct
    {
        UINT sw, sh, tw, th;
        RECT expected;
    } cases[] = {
        {1920, 1080, 1280, 1024, {285, 0, 1635, 1080}},
        {1280, 1024, 1920, 1080, {0, 152, 1280, 872}},
        {1920, 1080, 1280, 720, {0, 0, 1920, 1080}},
        {1024, 768, 1024, 768, {0, 0, 1024, 768}},
        {400, 300, 150, 300, {125, 0, 275, 300}},
    };
    for (const auto& c : cases)
    {
        const RECT rc = CD3DApplication::ComputeCropRect(c.sw, c.sh, c.tw, c.th);
        EXPECT_EQ(c.expected.left, rc.left) << c.sw << "x" << c.sh << " on " << c.tw << "x" << c.th;
        EXPECT_EQ(c.expected.top, rc.top) << c.sw << "x" << c.sh << " on " << c.tw << "x" << c.th;
        EXPECT_EQ(c.expected.right, rc.right) << c.sw << "x" << c.sh << " on " << c.tw << "x" << c.th;
        EXPECT_EQ(c.expected.bottom, rc.bottom) << c.sw << "x" << c.sh << " on " << c.tw << "x" << c.th;
    }
}

TEST(MultipleMonitors, FurtherSwapChainGetsTheCroppedPicture)
{
    TCountedFrame frame;
    CLoopTestApplication& app = frame.m_App;
    ASSERT_TRUE(frame.Create());
    ASSERT_EQ(400u, app.m_d3dpp.BackBufferWidth);
    ASSERT_EQ(300u, app.m_d3dpp.BackBufferHeight);

    // A further swap chain of 150 x 300 on a window of its own stands for a second monitor.
    HWND second = CreateWindowA("STATIC", "", WS_POPUP, 500, 0, 150, 300, nullptr, nullptr, nullptr, nullptr);
    D3DPRESENT_PARAMETERS pp = {};
    pp.Windowed = TRUE;
    pp.SwapEffect = D3DSWAPEFFECT_COPY;
    pp.BackBufferWidth = 150;
    pp.BackBufferHeight = 300;
    pp.BackBufferFormat = D3DFMT_X8R8G8B8;
    pp.hDeviceWindow = second;
    IDirect3DSwapChain9* chain = nullptr;
    ASSERT_EQ(S_OK, app.m_pd3dDevice->CreateAdditionalSwapChain(&pp, &chain));
    app.m_pAdditionalSwapChains[0] = chain;
    app.m_nAdditionalSwapChains = 1;
    app.m_dwCurMonitor = 1; // so that adapter 0 is a further monitor

    // Green, red and blue columns; the centred 150-wide part is all red.
    IDirect3DDevice9* dev = app.m_pd3dDevice;
    const D3DRECT left = {0, 0, 125, 300}, middle = {125, 0, 275, 300}, right = {275, 0, 400, 300};
    dev->Clear(1, &left, D3DCLEAR_TARGET, D3DCOLOR_XRGB(0, 255, 0), 1.0f, 0);
    dev->Clear(1, &middle, D3DCLEAR_TARGET, D3DCOLOR_XRGB(255, 0, 0), 1.0f, 0);
    dev->Clear(1, &right, D3DCLEAR_TARGET, D3DCOLOR_XRGB(0, 0, 255), 1.0f, 0);

    frame.m_pProxy->ResetCounts();
    EXPECT_EQ(S_OK, app.PresentToAllMonitors());
    EXPECT_EQ(1u, frame.m_pProxy->Count(CCountingDevice::Call_StretchRect));

    IDirect3DSurface9* target = nullptr;
    ASSERT_EQ(S_OK, chain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &target));
    std::vector<DWORD> pixels;
    UINT width = 0, height = 0;
    ASSERT_TRUE(ReadSurface(frame.m_pProxy->GetRealDevice(), target, pixels, width, height));
    target->Release();
    ASSERT_EQ(150u, width);
    for (UINT y : {0u, 150u, 299u})
        for (UINT x : {0u, 2u, 75u, 147u, 149u})
        {
            const DWORD pixel = pixels[y * width + x];
            EXPECT_GT(Channel(pixel, 16), 200) << x << "," << y;
            EXPECT_LT(Channel(pixel, 8), 40) << x << "," << y;
            EXPECT_LT(Channel(pixel, 0), 40) << x << "," << y;
        }

    app.m_nAdditionalSwapChains = 0;
    app.m_dwCurMonitor = 0;
    chain->Release();
    DestroyWindow(second);
}
