// The device-object start, the hotkeys and input, the help list and the
// loading screen of the application layer. "--loading-run" and "--help-run"
// make this program a small screen saver whose testing run shows the loading
// screen (held by the splash) or the help list in its screenshot.
#include "Dovenmere.h"

#include "ScreensaverAppInclude/OnScreenMessages.h"

#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/MusicPlayer.h>
#include <Engine/RenderToTexture.h>
#include <Engine/Screenshot.h>
#include <Engine/SoundDevice.h>
#include <Engine/SoundObject.h>
#include <Engine/SoundStream.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <d3dx9.h>
#include <mmsystem.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../Effects/LogCapture.h"
#include "RenderFrame.h"
#include "SceneProgram.h"
#include "SoundTestSupport.h"
#include "TestDevice.h"

using namespace ScenePrograms;

namespace
{
class CStartApp : public CScreensaverApp
{
public:
    explicit CStartApp(const std::string& commandLine)
        : CScreensaverApp(commandLine)
    {
    }
    HRESULT FrameMove() override { return S_OK; }
    HRESULT LoadScene() override { return S_OK; }
    HRESULT DeleteSceneObjects() override { return S_OK; }
    HRESULT RenderScene() override { return S_OK; }
};

// A clock the test sets by hand.
class CHandClock : public CTimer
{
public:
    double GetTime() override { return m_dTime; }
    double m_dTime = 0.0;
};

void SetInt(CScreensaverApp& app, const char* name, int value)
{
    app.m_Settings.Get(name) = SettingsValue(value);
}

// The program of the runs: loads 40 items with the loading screen; in the
// loading run the splash keeps the 100 % frame on the screen, in the help run
// the first frame shows the help list.
class CLoadingRunApp : public CScreensaverApp
{
public:
    CLoadingRunApp(const std::string& commandLine, bool help)
        : CScreensaverApp(commandLine), m_bHelp(help)
    {
    }
    HRESULT FrameMove() override
    {
        if (m_bHelp && m_bFirstMove)
            ShowHelp();
        m_bFirstMove = false;
        if (!m_bHelp)
            m_fFadeLevel = 0.0f;
        return S_OK;
    }
    HRESULT LoadScene() override
    {
        m_nExpectedItems = 40;
        for (int i = 0; i < 40; ++i)
        {
            Sleep(15);
            OnProgress(i, 40);
        }
        PrintToLog(&g_Log, "Loading frames drawn: %u\n", m_Loading.m_nFramesDrawn);
        // What Create copied from the settings into the frame.
        PrintToLog(&g_Log, "Frame settings: black screens %lu, multi-monitor %lu\n", m_bShowBlackScreens,
                   m_bMultiMonitorMode);
        return S_OK;
    }
    HRESULT DeleteSceneObjects() override { return S_OK; }
    HRESULT RenderScene() override { return S_OK; }

private:
    bool m_bHelp;
    bool m_bFirstMove = true;
};

std::string ThisProgram()
{
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    return module;
}

bool StartThisProgram(const std::string& folder, const std::string& arguments, PROCESS_INFORMATION* pi)
{
    return StartProgramIn(ThisProgram(), arguments, folder, pi);
}

// The picture as 0xRRGGBB rows, and a PNG copy in the test's build folder.
bool ReadShot(const std::string& path, const char* keepAs, UINT& width, UINT& height, std::vector<DWORD>& pixels)
{
    CTestDevice device;
    if (!device.IsValid() || !LoadPictureFile(device.GetRealDevice(), path, width, height, pixels))
        return false;
    for (DWORD& p : pixels)
        p &= 0xFFFFFF;
    IDirect3DSurface9* surface = nullptr;
    if (SUCCEEDED(device.GetRealDevice()->CreateOffscreenPlainSurface(width, height, D3DFMT_X8R8G8B8,
                                                                      D3DPOOL_SCRATCH, &surface, nullptr)))
    {
        if (SUCCEEDED(D3DXLoadSurfaceFromFileA(surface, nullptr, nullptr, path.c_str(), nullptr, D3DX_FILTER_NONE, 0,
                                               nullptr)))
            D3DXSaveSurfaceToFileA(keepAs, D3DXIFF_PNG, surface, nullptr, nullptr);
        surface->Release();
    }
    return true;
}

int Count(const std::vector<DWORD>& pixels, UINT width, int left, int top, int right, int bottom,
          bool (*test)(DWORD))
{
    int count = 0;
    for (int y = std::max(top, 0); y < bottom; ++y)
        for (int x = std::max(left, 0); x < right && x < static_cast<int>(width); ++x)
            count += test(pixels[y * width + x]) ? 1 : 0;
    return count;
}

bool IsWhite(DWORD p)
{
    return ((p >> 16) & 0xFF) > 200 && ((p >> 8) & 0xFF) > 200 && (p & 0xFF) > 200;
}
bool IsLit(DWORD p)
{
    return ((p >> 16) & 0xFF) > 60 || ((p >> 8) & 0xFF) > 60 || (p & 0xFF) > 60;
}
bool IsBlueish(DWORD p)
{
    return (p & 0xFF) > 90 && (p & 0xFF) > ((p >> 16) & 0xFF) + 30;
}
} // namespace

TEST(AppStart, WidescreenEmulationAndTheAspectRatioInUse)
{
    struct TCase
    {
        const char* m_szName;
        DWORD m_nWidth, m_nHeight;
        int m_nMonitorAspect; // MonitorAspectRatio
        int m_nWidescreen;    // WidescreenMode
        UINT m_nDesktopWidth, m_nDesktopHeight;
        bool m_bWallpaper;
        bool m_bEmulation, m_bSpanning, m_bNoHotkey;
        float m_fAspectInUse;
        D3DVIEWPORT9 m_Emulation;
    };
    const TCase cases[] = {
        {"4:3 letterboxed", 1024, 768, 1, 1, 1024, 768, false, true, false, false, 1.6f, {0, 64, 1024, 640, 0, 1}},
        {"4:3 emulation off", 1024, 768, 1, 0, 1024, 768, false, false, false, false, 4.0f / 3, {0, 64, 1024, 640, 0, 1}},
        // Computed but not used: a letterbox taller than the picture.
        {"16:9 monitor", 1024, 768, 2, 1, 1024, 768, false, false, false, true, 16.0f / 9,
         {0, static_cast<DWORD>(-42), 1024, 853, 0, 1}},
        {"wider than 32:9", 3840, 1024, 4, 0, 3840, 1024, false, false, true, true, 32.0f / 9, {100, 0, 3640, 1024, 0, 1}},
        {"desktop 5:4", 1280, 1024, 4, 1, 1280, 1024, false, true, false, false, 1.6f, {0, 112, 1280, 800, 0, 1}},
        {"desktop 16:9", 1920, 1080, 4, 1, 1920, 1080, false, false, false, true, 16.0f / 9, {96, 0, 1728, 1080, 0, 1}},
        {"wallpaper", 1024, 768, 1, 1, 1024, 768, true, false, false, false, 4.0f / 3, {0, 64, 1024, 640, 0, 1}},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CStartApp app(c.m_bWallpaper ? "/w" : "");
        app.m_FullViewport = {0, 0, c.m_nWidth, c.m_nHeight, 0.0f, 1.0f};
        app.m_Adapters[0].d3ddmDesktop.Width = c.m_nDesktopWidth;
        app.m_Adapters[0].d3ddmDesktop.Height = c.m_nDesktopHeight;
        SetInt(app, "MonitorAspectRatio", c.m_nMonitorAspect);
        SetInt(app, "WidescreenMode", c.m_nWidescreen);
        app.SetupWidescreenEmulation();
        EXPECT_EQ(c.m_bEmulation, app.m_bWidescreenEmulation);
        EXPECT_EQ(c.m_bSpanning, app.m_bSpanning);
        EXPECT_EQ(c.m_bNoHotkey, app.m_bNoWidescreenHotkey);
        EXPECT_NEAR(c.m_fAspectInUse, app.m_fMonitorAspectRatio, 1e-5);
        EXPECT_EQ(c.m_Emulation.X, app.m_EmulationViewport.X);
        EXPECT_EQ(c.m_Emulation.Y, app.m_EmulationViewport.Y);
        EXPECT_EQ(c.m_Emulation.Width, app.m_EmulationViewport.Width);
        EXPECT_EQ(c.m_Emulation.Height, app.m_EmulationViewport.Height);
    }

    // The monitor aspect ratio setting.
    CStartApp app("");
    app.m_Adapters[0].d3ddmDesktop.Width = 1680;
    app.m_Adapters[0].d3ddmDesktop.Height = 1050;
    const float ratios[] = {1.25f, 4.0f / 3, 16.0f / 9, 1.6f, 1.6f, 7.0f / 3, 4.0f / 3};
    for (int value = 0; value <= 6; ++value)
    {
        SetInt(app, "MonitorAspectRatio", value);
        EXPECT_NEAR(ratios[value], app.GetMonitorAspectRatio(), 1e-5) << value;
    }
}

TEST(AppStart, GammaRampTextureQualityAndFrameRateLimit)
{
    // Gamma 0.5 halves, 1.0 leaves, 1.5 brightens along (e / 65535)^(2/3).
    EXPECT_EQ(30000, CScreensaverApp::GammaCurve(60000, 0.5f));
    EXPECT_EQ(1234, CScreensaverApp::GammaCurve(1234, 1.0f));
    EXPECT_EQ(static_cast<int>(65535.0 * std::pow(16383 / 65535.0, 1.0 / 1.5)), CScreensaverApp::GammaCurve(16383, 1.5f));
    EXPECT_EQ(65535, CScreensaverApp::GammaCurve(65535, 1.5f));

    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    const struct
    {
        int m_nControl;
        float m_fGamma;
        unsigned m_nRampCalls;
    } gammas[] = {{50, 1.0f, 0}, {0, 0.5f, 1}, {100, 1.5f, 1}};
    for (const auto& g : gammas)
    {
        CStartApp app("");
        app.m_pd3dDevice = device.GetDevice();
        SetInt(app, "GammaControl", g.m_nControl);
        device.GetDevice()->ResetCounts();
        app.ApplyGamma();
        EXPECT_FLOAT_EQ(g.m_fGamma, app.m_fGamma) << g.m_nControl;
        EXPECT_EQ(g.m_nRampCalls, device.GetDevice()->Count(CCountingDevice::Call_SetGammaRamp)) << g.m_nControl;
        app.m_pd3dDevice = nullptr;
    }

    // GraphicsQuality wins whenever it is stored.
    const struct
    {
        int m_nQuality; // -1: not stored
        int m_nHighQuality;
        uint32_t m_nSize;
    } qualities[] = {{1, 1, 128}, {2, 0, 256}, {-1, 0, 128}, {-1, 1, 256}};
    for (const auto& q : qualities)
    {
        CStartApp app("");
        if (q.m_nQuality >= 0)
            SetInt(app, "GraphicsQuality", q.m_nQuality);
        SetInt(app, "HighQualityTextures", q.m_nHighQuality);
        app.ApplyTextureQuality();
        uint32_t width = 256, height = 256;
        app.ModifySize("any.dds", &width, &height);
        EXPECT_EQ(q.m_nSize, width) << q.m_nQuality << " " << q.m_nHighQuality;
        EXPECT_EQ(q.m_nSize, height);
    }

    // CustomFPSLimit: a positive number limits, anything else restores the default.
    const struct
    {
        const char* m_szValue; // null: absent
        float m_fLimit;
    } limits[] = {{"60", 60.0f}, {" +30 frames", 30.0f}, {"0", 75.0f}, {"-5", 75.0f}, {nullptr, 1234.0f}};
    for (const auto& l : limits)
    {
        CRegistryValues registry;
        if (l.m_szValue)
            registry.Set(CompanyKey, "CustomFPSLimit", l.m_szValue);
        else
            registry.Remove(CompanyKey, "CustomFPSLimit");
        CStartApp app("");
        app.m_fRefreshRate = 75.0f;
        app.m_fFrameRateLimit = 1234.0f;
        app.ApplyCustomFrameRateLimit();
        EXPECT_FLOAT_EQ(l.m_fLimit, app.m_fFrameRateLimit) << (l.m_szValue ? l.m_szValue : "absent");
    }
}

TEST(AppStart, LogoPlacement)
{
    const struct
    {
        UINT m_nWidth, m_nHeight;
        float m_fAspect;
        RECT m_Expected;
    } cases[] = {
        {1920, 1080, 16.0f / 9, {770, 350, 1150, 730}},
        {1280, 720, 16.0f / 9, {513, 233, 766, 486}},
        {1024, 768, 4.0f / 3, {377, 249, 647, 519}},
        // Scaled by the width below an aspect of 1; the bottom edge never below 450 / 600 of the height.
        {1920, 300, 1.0f, {770, -155, 1150, 225}},
    };
    for (const auto& c : cases)
    {
        const RECT rc = CScreensaverApp::PlaceLogo(380, 380, c.m_nWidth, c.m_nHeight, c.m_fAspect,
                                                   450.0f * c.m_nHeight / 600.0f);
        EXPECT_EQ(c.m_Expected.left, rc.left) << c.m_nWidth << "x" << c.m_nHeight;
        EXPECT_EQ(c.m_Expected.top, rc.top) << c.m_nWidth << "x" << c.m_nHeight;
        EXPECT_EQ(c.m_Expected.right, rc.right) << c.m_nWidth << "x" << c.m_nHeight;
        EXPECT_EQ(c.m_Expected.bottom, rc.bottom) << c.m_nWidth << "x" << c.m_nHeight;
    }
}

// The hotkey table driven through the window procedure.
class HotkeyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_Device.IsValid());
        m_hWnd = CreateWindowA("STATIC", "hotkeys", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        OnScreenMessages::GetInstance()->m_Messages.clear();
        m_Registry.Remove(CompanyKey, "EnableVideoRecording");
        m_Registry.Set(CompanyKey, "EnableShowFPS", "1");
        m_Registry.Remove(SettingsKey, "Language");
    }
    void TearDown() override
    {
        OnScreenMessages::GetInstance()->m_Messages.clear();
        SetCtrl(false);
        DestroyWindow(m_hWnd);
    }
    // An application on the test device with its hotkeys registered.
    std::unique_ptr<CStartApp> MakeApp(const char* commandLine, int monitorAspect = 1)
    {
        std::unique_ptr<CStartApp> app(new CStartApp(commandLine));
        app->m_pd3dDevice = m_Device.GetDevice();
        SetInt(*app, "MonitorAspectRatio", monitorAspect);
        SetInt(*app, "DisableOnMouseActivate", 1);
        app->m_FullViewport = {0, 0, 1024, 768, 0.0f, 1.0f};
        app->m_fScaleX = app->m_fScaleY = 1.0f;
        app->m_d3dsdBackBuffer.Width = 1024;
        app->SetupWidescreenEmulation();
        app->RegisterHotkeys();
        return app;
    }
    // Sends the message through the window procedure; true when it asked to close.
    bool Send(CScreensaverApp& app, UINT msg, WPARAM wParam, LPARAM lParam = 0)
    {
        MSG pending;
        while (PeekMessageA(&pending, m_hWnd, WM_CLOSE, WM_CLOSE, PM_REMOVE))
        {
        }
        app.m_bActive = 1;
        app.MsgProc(m_hWnd, msg, wParam, lParam);
        const bool closing = PeekMessageA(&pending, m_hWnd, WM_CLOSE, WM_CLOSE, PM_REMOVE) != FALSE;
        EXPECT_EQ(closing, app.m_bActive == 0);
        return closing;
    }
    static void SetCtrl(bool down)
    {
        BYTE keys[256] = {};
        GetKeyboardState(keys);
        keys[VK_CONTROL] = keys[VK_LCONTROL] = down ? 0x80 : 0;
        SetKeyboardState(keys);
    }
    static std::vector<std::string> KeyTexts(const CScreensaverApp& app)
    {
        std::vector<std::string> texts;
        for (const HotkeyEntry& entry : app.m_Hotkeys)
            texts.push_back(entry.m_strKeyText);
        return texts;
    }

    CTestDevice m_Device;
    HWND m_hWnd = nullptr;
    CRegistryValues m_Registry;
};

TEST_F(HotkeyTest, TableFollowsItsConditions)
{
    typedef std::vector<std::string> TKeys;
    EXPECT_EQ(TKeys({"F1", "W", "F", "M", "P", "S"}), KeyTexts(*MakeApp("")));
    EXPECT_EQ("- Help", MakeApp("")->m_Hotkeys[0].m_strDescription);
    // A 16:9 monitor has no W key; without EnableShowFPS there is no F key.
    EXPECT_EQ(TKeys({"F1", "F", "M", "P", "S"}), KeyTexts(*MakeApp("", 2)));
    m_Registry.Remove(CompanyKey, "EnableShowFPS");
    m_Registry.Set(CompanyKey, "EnableVideoRecording", "1");
    EXPECT_EQ(TKeys({"F1", "W", "M", "P", "S", "F9"}), KeyTexts(*MakeApp("")));
    // The wallpaper has no S key.
    EXPECT_EQ(TKeys({"F1", "W", "M", "P", "F9"}), KeyTexts(*MakeApp("/w")));
    m_Registry.Set(CompanyKey, "EnableVideoRecording", "1 ");
    EXPECT_EQ(TKeys({"F1", "W", "M", "P", "S"}), KeyTexts(*MakeApp("")));
}

TEST_F(HotkeyTest, KeysThatActAndKeysThatClose)
{
    std::unique_ptr<CStartApp> app = MakeApp("");
    OnScreenMessages* messages = OnScreenMessages::GetInstance();

    // While loading nothing closes, but hotkeys act.
    EXPECT_FALSE(Send(*app, WM_KEYDOWN, 'X'));
    EXPECT_FALSE(Send(*app, WM_LBUTTONDOWN, 0));
    EXPECT_FALSE(Send(*app, WM_KEYDOWN, VK_F1));
    EXPECT_EQ(12u, messages->m_Messages.size()); // six lines, key and description each
    EXPECT_FALSE(Send(*app, WM_KEYDOWN, 'S'));
    EXPECT_TRUE(app->m_bOpenSettingsOnExit);
    EXPECT_TRUE(app->m_bResetDeviceOnCleanup);
    app->m_bOpenSettingsOnExit = false;

    app->m_bFirstFrameDrawn = true;
    struct TCase
    {
        UINT m_uMessage;
        WPARAM m_Key;
        bool m_bCloses;
    };
    const TCase cases[] = {
        {WM_KEYDOWN, 'X', true},           {WM_KEYDOWN, VK_SPACE, true}, {WM_LBUTTONDOWN, 0, true},
        {WM_RBUTTONDOWN, 0, true},         {WM_MBUTTONDOWN, 0, true},    {WM_KEYDOWN, VK_SNAPSHOT, false},
        {WM_KEYDOWN, VK_F1, false},        {WM_KEYDOWN, 'M', false},     {WM_KEYDOWN, 'W', false},
        {WM_KEYDOWN, 'F', false},          {WM_KEYDOWN, 'S', true},      {WM_KEYUP, 'X', false},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.m_bCloses, Send(*app, c.m_uMessage, c.m_Key)) << std::hex << c.m_uMessage << " " << c.m_Key;

    // W toggled the letterbox and the aspect, F the frame rate; both are to be written back.
    EXPECT_TRUE(app->m_bWidescreenEmulation);
    EXPECT_NEAR(1.6f, app->m_fMonitorAspectRatio, 1e-6);
    EXPECT_TRUE(app->m_bWidescreenChanged);
    EXPECT_EQ(1, app->m_nShowFPS);
    EXPECT_TRUE(app->m_bFPSChanged);
    EXPECT_TRUE(app->m_bOpenSettingsOnExit);
    EXPECT_FALSE(Send(*app, WM_KEYDOWN, 'W'));
    EXPECT_FALSE(app->m_bWidescreenEmulation);
    EXPECT_NEAR(4.0f / 3, app->m_fMonitorAspectRatio, 1e-6);

    // With Ctrl held the table is skipped: Ctrl+F1 closes.
    SetCtrl(true);
    messages->m_Messages.clear();
    EXPECT_TRUE(Send(*app, WM_KEYDOWN, VK_F1));
    EXPECT_TRUE(messages->m_Messages.empty());
    SetCtrl(false);

    // Keys that are no hotkey here close: W on a 16:9 monitor, F without EnableShowFPS.
    std::unique_ptr<CStartApp> wide = MakeApp("", 2);
    wide->m_bFirstFrameDrawn = true;
    EXPECT_TRUE(Send(*wide, WM_KEYDOWN, 'W'));
    m_Registry.Remove(CompanyKey, "EnableShowFPS");
    std::unique_ptr<CStartApp> noFps = MakeApp("");
    noFps->m_bFirstFrameDrawn = true;
    EXPECT_TRUE(Send(*noFps, WM_KEYDOWN, 'F'));
    EXPECT_EQ(0, noFps->m_nShowFPS);

    // The wallpaper: keys, buttons and pointer movement never reach the handlers.
    std::unique_ptr<CStartApp> wallpaper = MakeApp("/w");
    wallpaper->m_bFirstFrameDrawn = true;
    SetInt(*wallpaper, "DisableOnMouseActivate", 0);
    messages->m_Messages.clear();
    for (UINT msg : {WM_KEYDOWN, WM_LBUTTONDOWN})
        EXPECT_FALSE(Send(*wallpaper, msg, msg == WM_KEYDOWN ? VK_F1 : 0));
    EXPECT_FALSE(Send(*wallpaper, WM_MOUSEMOVE, 0, MAKELPARAM(5, 5)));
    EXPECT_FALSE(Send(*wallpaper, WM_MOUSEMOVE, 0, MAKELPARAM(9, 9)));
    EXPECT_TRUE(messages->m_Messages.empty());
}

TEST_F(HotkeyTest, PointerMovementClosesOnlyWhenAllowedAndMoved)
{
    std::unique_ptr<CStartApp> app = MakeApp("");
    SetInt(*app, "DisableOnMouseActivate", 0);
    // Before the first frame nothing closes.
    EXPECT_FALSE(Send(*app, WM_MOUSEMOVE, 0, MAKELPARAM(10, 10)));
    EXPECT_FALSE(Send(*app, WM_MOUSEMOVE, 0, MAKELPARAM(50, 50)));
    app->m_bFirstFrameDrawn = true;
    EXPECT_FALSE(Send(*app, WM_MOUSEMOVE, 0, MAKELPARAM(10, 10))); // records
    EXPECT_FALSE(Send(*app, WM_MOUSEMOVE, 0, MAKELPARAM(10, 10))); // same place
    EXPECT_TRUE(Send(*app, WM_MOUSEMOVE, 0, MAKELPARAM(11, 10)));  // one pixel
    // With the default DisableOnMouseActivate 1 movement never closes.
    std::unique_ptr<CStartApp> calm = MakeApp("");
    calm->m_bFirstFrameDrawn = true;
    EXPECT_FALSE(Send(*calm, WM_MOUSEMOVE, 0, MAKELPARAM(1, 1)));
    EXPECT_FALSE(Send(*calm, WM_MOUSEMOVE, 0, MAKELPARAM(300, 200)));
}

TEST_F(HotkeyTest, ScreenshotKeyWritesTheNextNumberedPictureAndResumesTheClock)
{
    std::unique_ptr<CStartApp> app = MakeApp("");
    app->m_bFirstFrameDrawn = true;
    const std::string expected = GetScreenshotFileName("Simple");
    DeleteFileA(expected.c_str());
    EXPECT_FALSE(Send(*app, WM_KEYDOWN, 'P'));
    EXPECT_TRUE(FileExists(expected)) << expected;
    DeleteFileA(expected.c_str());
    // A failing screenshot (no device) is caught; the program goes on.
    app->m_pd3dDevice = nullptr;
    EXPECT_TRUE(app->OnHotkey(reinterpret_cast<void*>(static_cast<intptr_t>('P'))));
    GetGlobalTimer()->Update();
    const double before = GetGlobalTimer()->GetTime();
    Sleep(50);
    GetGlobalTimer()->Update();
    EXPECT_GT(GetGlobalTimer()->GetTime(), before);
}

TEST_F(HotkeyTest, MuteKeyAndMuteMessageReachSoundsAndMusic)
{
    ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
    const std::string path = WorkPath("HotkeyMute.wav");
    ASSERT_TRUE(WriteBytes(path, WaveBytes(Tone(440, 0.2, 22050, 1), 1, 22050)));
    std::unique_ptr<CStartApp> app = MakeApp("");
    app->m_bFirstFrameDrawn = true;
    SetInt(*app, "SoundsVolumePercentage", 80);
    SetInt(*app, "MusicVolumePercentage", 40);
    SoundObject* sound = new SoundObject();
    ASSERT_EQ(S_OK, sound->Create(0, path, SoundObject::WaveReader, false, false));
    app->m_Sounds.push_back(sound);
    const std::string music = WorkPath("HotkeyMute.ogg");
    ASSERT_TRUE(WriteBytes(music, OggBytes(Tone(330, 0.5, 22050, 1), 1, 22050)));
    app->m_pMusicPlayer = new CMusicPlayer();
    ASSERT_TRUE(app->m_pMusicPlayer->AddTrack(music, 0, 1, 0, 100));
    const CMusicTrack* track = app->m_pMusicPlayer->m_tracks.at(0);
    ASSERT_TRUE(track->m_pOggStream && track->m_pOggStream->m_pStream);
    const DirectSoundStream* stream = track->m_pOggStream->m_pStream;

    // M mutes and unmutes sounds and music; it never closes.
    EXPECT_FALSE(Send(*app, WM_KEYDOWN, 'M'));
    EXPECT_TRUE(sound->m_bMuted);
    EXPECT_TRUE(stream->m_bMuted);
    EXPECT_FALSE(Send(*app, WM_KEYDOWN, 'M'));
    EXPECT_FALSE(sound->m_bMuted);
    EXPECT_FALSE(stream->m_bMuted);

    // The monitor switched off and on again.
    EXPECT_FALSE(Send(*app, WM_USER, 1));
    EXPECT_EQ(0u, sound->GetVolume());
    EXPECT_EQ(0u, app->m_pMusicPlayer->m_dwVolume);
    EXPECT_FALSE(Send(*app, WM_USER, 0));
    EXPECT_EQ(80u, sound->GetVolume());
    EXPECT_EQ(40u, app->m_pMusicPlayer->m_dwVolume);
    app->DeleteSounds();
    ReleaseDirectSound();
}

TEST_F(HotkeyTest, HelpListTimesAndFastForward)
{
    m_Registry.Set(CompanyKey, "EnableVideoRecording", "1");
    std::unique_ptr<CStartApp> app = MakeApp("");
    ASSERT_EQ(7u, app->m_Hotkeys.size());
    CHandClock clock;
    OnScreenMessages* messages = OnScreenMessages::GetInstance();
    messages->m_Timer = CLocalTimer(1.0f, 0.0f, &clock);
    app->m_pHelpClock.reset(new CLocalTimer(1.0f, 0.0f, &clock));

    app->ShowHelp();
    ASSERT_EQ(14u, messages->m_Messages.size());
    EXPECT_FLOAT_EQ(7.0f, messages->m_Messages[0].m_fDuration);
    EXPECT_NEAR(0.6f, messages->m_Messages[12].m_fStartTime, 1e-5);
    EXPECT_FLOAT_EQ(5.5f, messages->m_Messages[12].m_fDuration);
    EXPECT_EQ(messages->m_Messages[0].m_fY, messages->m_Messages[1].m_fY);
    EXPECT_LT(messages->m_Messages[0].m_fX, messages->m_Messages[1].m_fX);

    // While the lines fade in, F1 does nothing.
    clock.m_dTime = 0.5;
    app->ShowHelp();
    EXPECT_NEAR(0.6f, messages->m_Messages[12].m_fStartTime, 1e-5);
    EXPECT_EQ(14u, messages->m_Messages.size());

    // Fully shown: the list vanishes from the bottom up within 1.05 s.
    clock.m_dTime = 3.0;
    app->ShowHelp();
    for (size_t i = 0; i < 14; ++i)
    {
        const OnScreenMessage& m = messages->m_Messages[i];
        EXPECT_NEAR(0.15f * (7 - i / 2), m.m_fStartTime + m.m_fDuration - 3.0f, 1e-4) << i;
    }

    // More than 7 s after the last showing the list comes anew.
    messages->m_Messages.clear();
    clock.m_dTime = 8.0;
    app->ShowHelp();
    EXPECT_EQ(14u, messages->m_Messages.size());
    messages->m_Timer = CLocalTimer(1.0f, 0.0f, GetGlobalTimer());
}

namespace
{
// The loading screen's logo, as the application's device objects end.
void ReleaseLogo(CScreensaverApp& app)
{
    if (app.m_Loading.m_pLogo)
        app.m_Loading.m_pLogo->Release();
    app.m_Loading.m_pLogo = nullptr;
}

// As the program's end for an application that drew its loading screen: the splash and the logo go
// before the device, then the managers.
void EndLoadingApp(CScreensaverApp& app)
{
    delete app.m_pSplash;
    app.m_pSplash = nullptr;
    app.m_pd3dDevice = nullptr;
    ReleaseLogo(app);
    CScreensaverApp::ReleaseManagers();
    CDeviceManager::DeleteInstance();
}
} // namespace

TEST(AppStart, LoadingFramesAreThrottledAndTheHundredPercentFrameComesOnce)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    CStartApp app("");
    CDeviceManager::ReplaceInstance(new CDeviceManager());
    CDeviceManager::GetInstance()->SetDevice(device.GetDevice());
    app.m_pd3dDevice = device.GetDevice();
    app.m_d3dsdBackBuffer.Width = CTestDevice::Width;
    app.m_d3dsdBackBuffer.Height = CTestDevice::Height;
    app.m_fScaleX = app.m_fScaleY = CTestDevice::Width / 1024.0f;
    app.SetupOverlayFont();
    app.m_nExpectedItems = 50;

    device.GetDevice()->ResetCounts();
    app.DrawLoadingScreen(1); // the first frame: 2 %
    EXPECT_EQ(1u, device.GetDevice()->Count(CCountingDevice::Call_Present));
    // The bar's two quads at least (the texts may draw more).
    EXPECT_GE(device.GetDevice()->Count(CCountingDevice::Call_DrawIndexedPrimitiveUP), 2u);
    // Callbacks within 50 ms of the last drawing draw nothing; the counter still counts. A busy
    // machine may stretch the ten callbacks past 50 ms: such a sample is not judged, and the state
    // after the first frame is set again for the next one.
    bool judged = false;
    for (int sample = 0; sample < 100 && !judged; ++sample)
    {
        app.m_nLoadedItems = 1;
        app.m_Loading.m_nLastPercent = 2;
        device.GetDevice()->ResetCounts();
        const DWORD begun = timeGetTime();
        app.m_Loading.m_fLastDrawTime = begun / 1000.0f;
        for (int i = 0; i < 10; ++i)
            app.DrawLoadingScreen(1);
        if (timeGetTime() - begun >= 50)
            continue;
        judged = true;
        EXPECT_EQ(0u, device.GetDevice()->Count(CCountingDevice::Call_Present));
        EXPECT_EQ(11u, app.m_nLoadedItems);
    }
    ASSERT_TRUE(judged) << "no sample of ten callbacks within 50 ms";
    Sleep(80);
    app.DrawLoadingScreen(1);
    EXPECT_EQ(1u, device.GetDevice()->Count(CCountingDevice::Call_Present));
    // The 100 % frame is drawn at once, even within 50 ms.
    app.DrawLoadingScreen(38);
    EXPECT_EQ(2u, device.GetDevice()->Count(CCountingDevice::Call_Present));
    // Beyond the total after 100 % nothing more is drawn.
    app.DrawLoadingScreen(100000);
    EXPECT_EQ(2u, device.GetDevice()->Count(CCountingDevice::Call_Present));

    // A total of 0 shows 100 %.
    CStartApp empty("");
    empty.m_pd3dDevice = device.GetDevice();
    empty.m_d3dsdBackBuffer = app.m_d3dsdBackBuffer;
    empty.SetupOverlayFont();
    device.GetDevice()->ResetCounts();
    empty.DrawLoadingScreen(0);
    EXPECT_EQ(1u, device.GetDevice()->Count(CCountingDevice::Call_Present));
    EXPECT_EQ(100, empty.m_Loading.m_nLastPercent);
    empty.m_pd3dDevice = nullptr;

    // A lost device skips the frame without counting it.
    CStartApp lost("");
    lost.m_pd3dDevice = device.GetDevice();
    lost.m_nExpectedItems = 10;
    device.GetDevice()->FailCall(CCountingDevice::Call_TestCooperativeLevel, D3DERR_DEVICELOST, 1);
    lost.DrawLoadingScreen(1);
    EXPECT_EQ(0u, lost.m_nLoadedItems);
    device.GetDevice()->StopFailing();

    // The forced call with nothing shown yet draws nothing.
    CStartApp forced("");
    forced.m_pd3dDevice = device.GetDevice();
    forced.m_nExpectedItems = 10;
    device.GetDevice()->ResetCounts();
    forced.DrawLoadingScreen(100000);
    EXPECT_EQ(0u, device.GetDevice()->Count(CCountingDevice::Call_Present));

    app.m_pd3dDevice = lost.m_pd3dDevice = forced.m_pd3dDevice = nullptr;
    // As the program's end: what the drawing made on the device goes before it.
    for (CStartApp* drawn : {&app, &empty, &lost, &forced})
        ReleaseLogo(*drawn);
    CScreensaverApp::ReleaseManagers();
    CDeviceManager::DeleteInstance();
}

// A device lost while the world loads, as Windows loses it (the counting device answers as a lost
// device until a Reset succeeds): the loading screen draws nothing and counts nothing while the
// device is lost or its reset failed, resets it when it can and draws again after the reset; a
// splash that held the 100 % frame goes with the reset.
TEST(AppStart, LoadingScreenComesBackFromALostDevice)
{
    const struct
    {
        const char* m_szName;
        int m_nLostAnswers;  // D3DERR_DEVICELOST answers before D3DERR_DEVICENOTRESET
        int m_nFailedResets; // resets that fail before one succeeds
        int m_nLosses;       // losses one after the other
        bool m_bAfterTheHundredPercentFrame;
    } cases[] = {
        {"lost, then reset", 2, 0, 1, false},
        {"a reset that fails and is tried again", 0, 2, 1, false},
        {"twice in a row", 1, 1, 2, false},
        {"after the 100 % frame went to the splash", 1, 0, 1, true},
    };
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    CCountingDevice* proxy = device.GetDevice();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        CStartApp app("");
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(proxy);
        app.m_pd3dDevice = proxy;
        app.m_d3dpp = device.GetPresentParameters();
        app.m_pPresentParams = nullptr;
        app.m_d3dsdBackBuffer.Width = CTestDevice::Width;
        app.m_d3dsdBackBuffer.Height = CTestDevice::Height;
        app.m_fScaleX = app.m_fScaleY = CTestDevice::Width / 1024.0f;
        app.SetupOverlayFont();
        app.m_nExpectedItems = 10;
        // Each call may draw at once: the last frame was drawn a second ago.
        auto drawNow = [&app](unsigned increment) {
            app.m_Loading.m_bTimeSet = true;
            app.m_Loading.m_fLastDrawTime = timeGetTime() / 1000.0f - 1.0f;
            app.DrawLoadingScreen(increment);
        };
        drawNow(1);
        ASSERT_EQ(1u, app.m_Loading.m_nFramesDrawn);
        if (c.m_bAfterTheHundredPercentFrame)
        {
            CRenderToTexture* splash = new CRenderToTexture();
            ASSERT_EQ(S_OK, splash->Create(proxy, false, CTestDevice::Width, CTestDevice::Height, D3DFMT_UNKNOWN));
            app.m_pSplash = splash;
            drawNow(9);
            ASSERT_EQ(100, app.m_Loading.m_nLastPercent);
            ASSERT_EQ(2u, app.m_Loading.m_nFramesDrawn);
        }

        for (int loss = 0; loss < c.m_nLosses; ++loss)
        {
            SCOPED_TRACE(loss);
            proxy->LoseDevice(c.m_nLostAnswers);
            proxy->FailCall(CCountingDevice::Call_Reset, D3DERR_DEVICELOST, c.m_nFailedResets);
            const unsigned items = app.m_nLoadedItems, frames = app.m_Loading.m_nFramesDrawn;
            for (int call = 0; call < c.m_nLostAnswers + c.m_nFailedResets; ++call)
            {
                proxy->ResetCounts();
                drawNow(1);
                EXPECT_EQ(0u, proxy->Count(CCountingDevice::Call_Present)) << "call " << call;
                EXPECT_EQ(0u, proxy->Count(CCountingDevice::Call_DrawIndexedPrimitiveUP)) << "call " << call;
                EXPECT_EQ(0u, proxy->Count(CCountingDevice::Call_Clear)) << "call " << call;
                EXPECT_EQ(items, app.m_nLoadedItems) << "call " << call;
                EXPECT_TRUE(proxy->IsLost()) << "call " << call;
            }
            EXPECT_EQ(frames, app.m_Loading.m_nFramesDrawn);
            // The next call resets the device and draws again.
            proxy->ResetCounts();
            if (c.m_bAfterTheHundredPercentFrame)
            {
                // The final forced call: the device comes back; the 100 % frame is not drawn twice.
                drawNow(100000);
                EXPECT_FALSE(proxy->IsLost());
                EXPECT_EQ(nullptr, app.m_pSplash) << "the splash's picture went with the reset";
                continue;
            }
            drawNow(1);
            EXPECT_FALSE(proxy->IsLost());
            EXPECT_EQ(1u, proxy->Count(CCountingDevice::Call_Reset));
            EXPECT_EQ(1u, proxy->Count(CCountingDevice::Call_Present));
            EXPECT_EQ(frames + 1, app.m_Loading.m_nFramesDrawn);
            EXPECT_EQ(items + 1, app.m_nLoadedItems);
        }

        EndLoadingApp(app);
    }
}

TEST(AppStart, LoadingTextUsesTheTranslationOnlyWithTheSameConversions)
{
    CStartApp app("");
    EXPECT_EQ("Loading... 7%", app.FormatLoadingText(7));
    EXPECT_EQ("Loading... 100%", app.FormatLoadingText(100));

    const struct
    {
        const char* m_szTranslated;
        const char* m_szExpected;
        bool m_bWarned;
    } cases[] = {
        {"Laden... %.1i%%", "Laden... 7%", false},
        // Words around the number may move.
        {"%.1i%% geladen", "7% geladen", false},
        {"Laden", "Loading... 7%", true},
        {"Laden %s", "Loading... 7%", true},
        {"Laden %i%%", "Loading... 7%", true},
        {"Laden %.1i%% %.1i", "Loading... 7%", true},
        {"Laden %.1i%% 100%", "Loading... 7%", true},
    };
    for (const auto& c : cases)
    {
        CLogCapture log;
        EXPECT_EQ(c.m_szExpected, CScreensaverApp::FormatLoadingText(c.m_szTranslated, 7)) << c.m_szTranslated;
        EXPECT_EQ(c.m_bWarned, log.Has("Warning: the translated loading text")) << c.m_szTranslated;
    }
}

// The whole start on the test device: what the scene finds when it loads, and
// the sound start after it, whose sounds' loading counts on the loading screen.
class CSequenceApp : public CStartApp
{
public:
    using CStartApp::CStartApp;
    HRESULT LoadScene() override
    {
        m_nHotkeysAtLoad = m_Hotkeys.size();
        m_bSplashAtLoad = m_pSplash != nullptr;
        m_bSoundPendingAtLoad = m_bSoundStartPending && m_bMusicStartPending;
        m_nExpectedItems = 10;
        for (int i = 0; i < 8; ++i)
            OnProgress(i, 10);
        return S_OK;
    }
    void InitSound() override
    {
        CScreensaverApp::InitSound();
        if (!m_strSound.empty())
            m_pSound = AddSound(0, m_strSound, false, false);
    }
    size_t m_nHotkeysAtLoad = 0;
    bool m_bSplashAtLoad = false;
    bool m_bSoundPendingAtLoad = false;
    std::string m_strSound;
    SoundObject* m_pSound = nullptr;
};

TEST(AppStart, DeviceObjectStartRunsItsStepsInOrder)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    // 2.5 s of 16-bit mono at 22050 Hz fill their buffer in two blocks: two loading steps.
    const std::string sound = WorkPath("StartLoading.wav");
    ASSERT_TRUE(WriteBytes(sound, WaveBytes(Tone(440, 2.5, 22050, 1), 1, 22050)));
    CRegistryValues registry;
    registry.Set(CompanyKey, "EnableShowFPS", "1");
    registry.Set(CompanyKey, "CustomFPSLimit", "60");
    registry.Remove(CompanyKey, "EnableVideoRecording");

    const struct
    {
        const char* m_szCommandLine;
        bool m_bSound;
        bool m_bMuted;   // the sound after the start
        float m_fLimit;  // frame-rate limit after the start, 1234 before
        bool m_bIndexLine;
    } cases[] = {
        {"", true, false, 60.0f, false},
        // The wallpaper mutes the sounds it should not play and keeps its frame rate.
        {"/w", true, true, 1234.0f, false},
        // Without sound the loading ends below its total.
        {"", false, false, 60.0f, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("\"") + c.m_szCommandLine + (c.m_bSound ? "\" with sound" : "\" silent"));
        CLogCapture log;
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(device.GetDevice());
        CDebugInfo::DeleteInstance();
        CSequenceApp app(c.m_szCommandLine);
        app.m_pd3dDevice = device.GetDevice();
        app.m_d3dsdBackBuffer.Width = CTestDevice::Width;
        app.m_d3dsdBackBuffer.Height = CTestDevice::Height;
        app.m_fFrameRateLimit = 1234.0f;
        SetInt(app, "ShowFPS", 1);
        SetInt(app, "SoundsInWallpaper", 0);
        SetInt(app, "DisableMusic", 1);
        SetInt(app, "DisableSound", c.m_bSound ? 0 : 1);
        if (c.m_bSound)
            app.m_strSound = sound;
        *app.m_Tuning.GetValuePtrWithDefault(0.0f, "Debug.Console.x") = 17.0f;
        *app.m_Tuning.GetValuePtrWithDefault(0.0f, "Debug.VectorsLength") = 2.5f;

        EXPECT_EQ(S_OK, app.InitDeviceObjects());

        // Hotkeys and splash target exist before the scene loads; the sound starts after it.
        EXPECT_GE(app.m_nHotkeysAtLoad, 4u);
        EXPECT_EQ(app.m_Hotkeys.size(), app.m_nHotkeysAtLoad);
        EXPECT_TRUE(app.m_bSplashAtLoad);
        EXPECT_TRUE(app.m_bSoundPendingAtLoad);
        EXPECT_FALSE(app.m_bSoundStartPending);
        EXPECT_FALSE(app.m_bMusicStartPending);
        EXPECT_EQ(c.m_bSound, app.m_bSoundRunning);
        const std::string text = log.Text();
        const size_t started = text.find("Sound initialization...\n");
        ASSERT_NE(std::string::npos, started) << text;
        EXPECT_LT(started, text.find("Sound initialization completed\n")) << text;
        if (c.m_bSound)
        {
            ASSERT_NE(nullptr, app.m_pSound);
            EXPECT_EQ(c.m_bMuted, app.m_pSound->m_bMuted != FALSE);
        }
        // Eight scene items and two sound blocks make the total of ten.
        EXPECT_EQ(c.m_bIndexLine, log.Has("Loading index: 8 of 10 (diff. -2)\n")) << text;
        EXPECT_FALSE(log.Has("Loading index: 10 of 10")) << text;
        // The 100 % frame went to the splash target.
        EXPECT_EQ(100, app.m_Loading.m_nLastPercent);
        EXPECT_GE(app.m_Loading.m_nFramesDrawn, 2u);

        EXPECT_FLOAT_EQ(c.m_fLimit, app.m_fFrameRateLimit);
        // The wallpaper never shows the frame rate.
        EXPECT_EQ(app.m_bWallpaperMode ? 0 : 1, app.m_nShowFPS);
        EXPECT_EQ(CDeviceManager::GetInstance(), app.m_pDeviceManager);
        EXPECT_EQ(&app, Map::GetTextureSizeModifier());
        // The tuning links took their values at once.
        EXPECT_EQ(17, CDebugInfo::GetInstance()->GetConsoleX());
        EXPECT_FLOAT_EQ(2.5f, Mesh::GetDebugVectorsLength());
        EXPECT_FLOAT_EQ(-0.00001f, GetMultipassDepthBias());
        EXPECT_FLOAT_EQ(-0.00001f, *app.m_Tuning.GetValuePtr("MultipassDepthBias"));

        app.DeleteSounds();
        ReleaseDirectSound();
        EndLoadingApp(app);
    }
    // The application's loading hooks leave with it.
    EXPECT_EQ(nullptr, Map::GetTextureSizeModifier());
}

// The testing runs of a small screen saver on this program.
class LoadingRunTest : public ::testing::Test
{
protected:
    bool Run(const char* mode, const char* folderName, std::string& folder)
    {
        folder = TestFolder(folderName);
        m_Registry.Set(CompanyKey, "LogsRootDir", folder.c_str());
        m_Registry.Remove(CompanyKey, "DisableLogging");
        PROCESS_INFORMATION pi;
        if (!StartThisProgram(folder, std::string(mode) + " /TESTINGMODE=1,1,1", &pi))
            return false;
        return WaitForExit(pi, 300000) == 0;
    }
    CRegistryValues m_Registry;
};

TEST_F(LoadingRunTest, FirstScreenshotShowsTheLoadingScreenWithLogoBarAndHotkeys)
{
    std::string folder;
    ASSERT_TRUE(Run("--loading-run", "DovenmereLoadingRun", folder));
    const std::string log = ReadTextFile(folder + "\\Simple.log");
    EXPECT_EQ(std::string::npos, log.find("Loading index")) << log;
    EXPECT_NE(std::string::npos, log.find("Loading frames drawn: ")) << log;
    // The settings' defaults reached the frame.
    EXPECT_NE(std::string::npos, log.find("Frame settings: black screens 1, multi-monitor 1\n")) << log;

    UINT width = 0, height = 0;
    std::vector<DWORD> pixels;
    ASSERT_TRUE(ReadShot(folder + "\\Simple01.jpg", "LoadingScreen.png", width, height, pixels));
    const float wx = width / 800.0f, wy = height / 600.0f;
    // The full bar: white from 330 to 470 of 800, at 499 of 600.
    const int barTop = static_cast<int>(499 * wy);
    const int barBottom = barTop + std::max(1, static_cast<int>(0.002f * height));
    const int barLeft = static_cast<int>(330 * wx) + 3, barRight = static_cast<int>(470 * wx) - 3;
    EXPECT_GT(Count(pixels, width, barLeft, barTop, barRight, barBottom + 1, IsWhite), (barRight - barLeft) * 3 / 4);
    // Black right of the bar (the hotkey list may reach its rows on the left).
    EXPECT_EQ(0, Count(pixels, width, barRight + 20, barTop, width, barBottom, IsLit));
    // The logo around the middle: its blue rings and sun.
    const int cx = width / 2, cy = std::min<int>(height / 2, static_cast<int>(450 * wy) - height / 8);
    EXPECT_GT(Count(pixels, width, cx - width / 8, cy - height / 8, cx + width / 8, cy + height / 8, IsBlueish), 200);
    // The loading text under the logo, the hotkey list at the bottom left.
    EXPECT_GT(Count(pixels, width, static_cast<int>(330 * wx), static_cast<int>(455 * wy), static_cast<int>(470 * wx),
                    static_cast<int>(485 * wy), IsLit),
              20);
    const float sx = width / 1024.0f, sy = height / 768.0f;
    EXPECT_GT(Count(pixels, width, static_cast<int>(30 * sx), static_cast<int>(620 * sy), static_cast<int>(300 * sx),
                    height, IsLit),
              50);
    // Nothing at the top.
    EXPECT_EQ(0, Count(pixels, width, 0, 0, width, height / 8, IsLit));
}

TEST_F(LoadingRunTest, HelpListInEnglishAndInRussian)
{
    int counts[2] = {};
    const char* const languages[2] = {nullptr, "3: ru"};
    const char* const pictures[2] = {"HelpOverlay_en.png", "HelpOverlay_ru.png"};
    std::vector<DWORD> shots[2];
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(pictures[i]);
        CRegistryValues language;
        if (languages[i])
            language.Set("Software\\Quillfern\\Simple 3D Screensaver", "Language", languages[i]);
        else
            language.Remove("Software\\Quillfern\\Simple 3D Screensaver", "Language");
        std::string folder;
        ASSERT_TRUE(Run("--help-run", "DovenmereHelpRun", folder));
        UINT width = 0, height = 0;
        ASSERT_TRUE(ReadShot(folder + "\\Simple01.jpg", pictures[i], width, height, shots[i]));
        const float sx = width / 1024.0f, sy = height / 768.0f;
        // Six lines from (37, 100) of the 1024 x 768 layout down.
        counts[i] = Count(shots[i], width, static_cast<int>(30 * sx), static_cast<int>(80 * sy),
                          static_cast<int>(600 * sx), static_cast<int>(260 * sy), IsLit);
        EXPECT_GT(counts[i], 200);
        // Nothing right of the list nor below it.
        EXPECT_EQ(0, Count(shots[i], width, static_cast<int>(700 * sx), 0, width, height, IsLit));
        EXPECT_EQ(0, Count(shots[i], width, 0, static_cast<int>(320 * sy), width, height, IsLit));
    }
    // The Russian texts are other texts.
    EXPECT_NE(shots[0], shots[1]);
}

int RunLoadingProgram(const char* mode)
{
    const bool help = strcmp(mode, "--help-run") == 0;
    std::unique_ptr<CLoadingRunApp> app(new CLoadingRunApp(GetCommandLineA(), help));
    int result = 0;
    if (SUCCEEDED(app->Create(GetModuleHandleA(nullptr))))
        result = app->Run();
    app->ShutdownAfterRun();
    return result;
}
