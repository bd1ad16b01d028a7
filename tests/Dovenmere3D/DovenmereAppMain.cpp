// The application layer in this process: identity texts, switches, settings
// over their defaults, the on-screen messages and the instance helpers.
// "--sleep <ms>" makes the program a plain sleeper for the process tests, "--crash-restart <title>" runs the
// crash hook, "--terminate-others" ends the other copies of the program file and "--wallpaper-start" starts
// the wallpaper's frame up to its adapters.
#include "Dovenmere.h"

#include "ScreensaverAppInclude/OnScreenMessages.h"

#include <Engine/CachedText.h>
#include <Engine/CrashReport.h>
#include <Engine/DeviceManager.h>
#include <Engine/MusicPlayer.h>
#include <Engine/Object.h>
#include <Engine/QualityDefaults.h>
#include <Engine/Scene.h>
#include <Engine/SoundDevice.h>
#include <Engine/SoundObject.h>
#include <Engine/SoundRead.h>
#include <Engine/SystemHelpers.h>
#include <Engine/TexMap.h>
#include <Engine/TextureMixer.h>
#include <Engine/UnitController.h>

#include <gtest/gtest.h>

#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../Effects/LogCapture.h"
#include "RefusedWrites.h"
#include "SceneProgram.h"
#include "SoundTestSupport.h"
#include "TestProgramGuard.h"
#include "TestDevice.h"
#include "../Graphics/TextureFiles.h"
#include "TestProcessStart.h"

using namespace ScenePrograms;

namespace
{
// The application layer with the scene class's parts left empty.
class CPlainApp : public CScreensaverApp
{
public:
    // Hands the command line straight to the base class; the tests use "" for a plain start and
    // "/w" for the wallpaper, so one class covers both modes.
    explicit CPlainApp(const std::string& commandLine)
        : CScreensaverApp(commandLine)
    {
    }
    // The four scene steps return S_OK and do nothing else. The base class's run, shutdown, sound
    // and device paths can then be driven with no scene loaded and no scene objects to free.
    HRESULT FrameMove() override { return S_OK; }
    HRESULT LoadScene() override { return S_OK; }
    HRESULT DeleteSceneObjects() override { return S_OK; }
    HRESULT RenderScene() override { return S_OK; }
};

// A clock the test sets by hand.
class CManualTimer : public CTimer
{
public:
    // Returns m_dTime unchanged, so time stands still between calls unless a test assigns m_dTime
    // itself. OnScreenMessagesTest::At moves it this way.
    double GetTime() override { return m_dTime; }
    double m_dTime = 0.0;
};

void RemoveEmptySettingsKey()
{
    // RegDeleteKeyA removes only a key that has no subkeys. Its result is ignored, so calling this
    // when the settings key is already absent is harmless.
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, SettingsKey);
}
} // namespace

// CPlainApp keeps the base class's identity texts, while the scene class replaces each of them.
// The version text for both comes from the program's own version resource.
TEST(DovenmereApp, IdentityTextsOfTheApplicationLayerAndOfTheSceneClass)
{
    CPlainApp plain("");
    EXPECT_EQ("Simple", plain.m_strAppName);
    EXPECT_EQ("Simple 3D Screensaver", plain.m_strTitle);
    // The product id is a separate lower-case text, not derived at run time from m_strAppName.
    // Both forms are therefore checked.
    EXPECT_EQ("simple", std::string(plain.GetProductId()));
    // Major and minor number of this program's version resource.
    EXPECT_EQ("1.0", std::string(plain.GetAppVersion()));

    CDovenmere app("");
    EXPECT_EQ("Dovenmere", std::string(app.GetAppName()));
    EXPECT_EQ("dovenmere", std::string(app.GetProductId()));
    EXPECT_EQ("1.0", std::string(app.GetAppVersion()));
    EXPECT_EQ("Dovenmere 3D Screensaver", app.m_strTitle);
    EXPECT_EQ("Dovenmere 3D Animated Wallpaper", app.m_strWallpaperTitle);
    // The build hash is checked through the getter and through the member, so the two must agree.
    EXPECT_EQ("dovenmere_4", std::string(app.GetBuildHash()));
    EXPECT_EQ("dovenmere_4", app.m_strBuildHash);
    // Later tests open this key under HKEY_LOCAL_MACHINE, both to store values and to delete them.
    EXPECT_EQ("Software\\Quillfern\\Dovenmere 3D Screensaver", app.GetSettingsKey());
}

TEST(DovenmereApp, CommandLineSwitchesAndPlainRegistryValues)
{
    // Each row is one construction. The two registry texts are written before it, or removed when
    // null, so no row inherits a value from the row before.
    struct TCase
    {
        const char* m_szCommandLine;
        const char* m_szShowFPS;   // EnableShowFPS, null: absent
        const char* m_szVSync;     // EnableVSync, null: absent
        bool m_bWallpaper;
        float m_fFrameRateLimit;
        bool m_bFPSAllowed;
        bool m_bVSync;
    };
    // By these rows, "/w" caps the frame rate at 25 while every other start keeps 100000. ShowFPS
    // is allowed only for "/s" with exactly "1", so "1 " with a trailing space refuses it.
    // EnableVSync "0" turns VSync off and absence leaves it on.
    const TCase cases[] = {
        {"", nullptr, nullptr, false, 100000.0f, false, true},
        {"/s", "1", "0", false, 100000.0f, true, false},
        {"/s", "1 ", "1", false, 100000.0f, false, true},
        {"/w", "1", "2", true, 25.0f, false, false},
        {"/a", "0", nullptr, false, 100000.0f, false, true},
        {"/w /a", nullptr, nullptr, true, 25.0f, false, true},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.m_szCommandLine);
        CRegistryValues registry;
        if (c.m_szShowFPS)
            registry.Set(CompanyKey, "EnableShowFPS", c.m_szShowFPS);
        else
            registry.Remove(CompanyKey, "EnableShowFPS");
        if (c.m_szVSync)
            registry.Set(CompanyKey, "EnableVSync", c.m_szVSync);
        else
            registry.Remove(CompanyKey, "EnableVSync");
        // The switches and the registry values are read inside the constructor, so the checks
        // below need no further call.
        CDovenmere app(c.m_szCommandLine);
        EXPECT_EQ(c.m_bWallpaper, app.m_bWallpaperMode);
        EXPECT_EQ(c.m_fFrameRateLimit, app.m_fFrameRateLimit);
        EXPECT_EQ(c.m_bFPSAllowed, app.m_bFPSAllowed);
        EXPECT_EQ(c.m_bVSync, app.m_bVSync);
    }
    // "/w /a" wrote the Run value while the object was made ("/a" alone does not).
    HKEY run = nullptr;
    // The key is opened with KEY_SET_VALUE as well as KEY_READ, so the value "/w /a" wrote can be
    // deleted afterwards.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                                           KEY_READ | KEY_SET_VALUE, &run));
    // Null buffers make this a pure existence check: ERROR_SUCCESS means the value is there,
    // whatever its text.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(run, "QuillfernAnimatedWallpaper", nullptr, nullptr, nullptr, nullptr));
    // Deleted so that no later start of the machine runs the program from this value.
    RegDeleteValueA(run, "QuillfernAnimatedWallpaper");
    RegCloseKey(run);
}

TEST(DovenmereApp, SettingsReadTheirDefaultsWithoutAKeyAndStoredValuesOverThem)
{
    // With no key, every setting must come from a default or read as 0.
    RemoveEmptySettingsKey();
    CDovenmere app("");
    // ReadSettings reports 0 even though there is no key to read.
    EXPECT_EQ(0, app.ReadSettings());
    const struct
    {
        const char* m_szName;
        int m_nValue;
    } defaults[] = {{"EnableMultiMonitorMode", 1}, {"ShowBlackScreens", 1},      {"ShowFPS", 0},
                    {"GammaControl", 50},          {"DisableOnMouseActivate", 1}, {"SoundsVolumePercentage", 100},
                    {"MusicVolumePercentage", 20}, {"DisableSound", 0},           {"DisableMusic", 0},
                    {"MonitorAspectRatio", 4},     {"WidescreenMode", 0},         {"HighQualityTextures", 1},
                    {"ControlledCamera.Enable", 0},
                    // No default: absent reads 0.
                    {"SoundsInWallpaper", 0},      {"MusicInWallpaper", 0},       {"CurMonitor", 0}};
    // A name without a default reads 0 through GetIntSetting, the same as a default of 0.
    for (const auto& d : defaults)
    {
        SCOPED_TRACE(d.m_szName);
        EXPECT_EQ(d.m_nValue, app.GetIntSetting(d.m_szName));
    }
    // The quality and mode follow the adapter Wine reports.
    EXPECT_TRUE(app.m_Settings.HasValue("GraphicsQuality", SettingsValue::KindInt));
    EXPECT_TRUE(app.m_Settings.HasValue("UseDesktopRes", SettingsValue::KindInt));
    EXPECT_TRUE(app.m_Settings.HasValue("ModeWidth", SettingsValue::KindInt));
    EXPECT_TRUE(app.m_Settings.HasValue("ModeFormat", SettingsValue::KindInt));

    {
        CRegistryValues registry;
        // Stored texts are a number, a colon and the value. With 2 the value is read as a whole
        // number, while "1: 0.5" is of another kind and leaves GammaControl at its default.
        // Unreadable text leaves DisableSound at its default of 0.
        registry.Set(SettingsKey, "EnableMultiMonitorMode", "2: 0");
        registry.Set(SettingsKey, "GammaControl", "1: 0.5");
        registry.Set(SettingsKey, "MusicVolumePercentage", "2: 35");
        registry.Set(SettingsKey, "DisableSound", "bad text");
        // Reading a second time over values already read must give the same numbers. A read
        // neither compounds nor drops the stored values.
        for (int pass = 0; pass < 2; ++pass)
        {
            SCOPED_TRACE(pass);
            app.ReadSettings();
            EXPECT_EQ(0, app.GetIntSetting("EnableMultiMonitorMode"));
            // The default survives even though a value of another kind is stored under the name.
            EXPECT_EQ(50, app.GetIntSetting("GammaControl")); // another kind keeps the default
            EXPECT_EQ(35, app.GetIntSetting("MusicVolumePercentage"));
            EXPECT_EQ(0, app.GetIntSetting("DisableSound"));
            EXPECT_EQ(1, app.GetIntSetting("ShowBlackScreens"));
        }
    }
    RemoveEmptySettingsKey();
}

// Damaged stored settings come into their ranges, or keep their defaults, as the program reads them;
// each is said once however often the settings are read, and none brings a log line per frame.
TEST(DovenmereApp, DamagedStoredSettingsComeIntoTheirRangesAndAreToldOnce)
{
    // Each damaged value is brought into its range. 99 becomes the top quality 4, 0x7fffffffff
    // becomes 100 and -500 becomes 0. A text that is no whole number keeps the default of 20.
    CRegistryValues registry;
    registry.Set(SettingsKey, "GraphicsQuality", "2: 99");
    registry.Set(SettingsKey, "SoundsVolumePercentage", "2: 0x7fffffffff");
    registry.Set(SettingsKey, "GammaControl", "2: -500");
    registry.Set(SettingsKey, "MusicVolumePercentage", "2: garbage");
    CLogCapture log;
    CDovenmere app("");
    // The settings are read twice. The warnings below are still expected once each, so a repeated
    // read does not warn again about the same stored text.
    EXPECT_EQ(0, app.ReadSettings());
    EXPECT_EQ(0, app.ReadSettings());
    EXPECT_EQ(4, app.GetIntSetting("GraphicsQuality"));
    EXPECT_EQ(100, app.GetIntSetting("SoundsVolumePercentage"));
    EXPECT_EQ(0, app.GetIntSetting("GammaControl"));
    EXPECT_EQ(20, app.GetIntSetting("MusicVolumePercentage"));
    for (const char* line :
         {"Warning: setting GraphicsQuality \"2: 99\" is outside 0..4, read as 4\n",
          "Warning: setting SoundsVolumePercentage \"2: 0x7fffffffff\" is outside 0..100, read as 100\n",
          "Warning: setting GammaControl \"2: -500\" is outside 0..100, read as 0\n",
          "Warning: setting MusicVolumePercentage \"2: garbage\" is no whole number, kept as 20\n"})
        EXPECT_EQ(1u, log.CountOf(line)) << line;
    // Counting the common prefix proves there are exactly four warnings, the four named above, and
    // none added by the second read.
    EXPECT_EQ(4u, log.CountOf("Warning: setting "));

    // Frame after frame the sounds follow the fades at the volume read, without a word.
    ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
    const std::string path = WorkPath("DamagedVolume.wav");
    ASSERT_TRUE(WriteBytes(path, WaveBytes(Tone(440, 0.2, 22050, 1), 1, 22050)));
    app.m_bSoundRunning = true;
    SoundObject* sound = app.AddSound(0, path, true, false);
    // Eleven calls for the fade values 0, 10, … 100, each applied to every sound (false). The last
    // call, at 100, leaves the clamped user volume of 100, and none of the calls may log a
    // "SetVolume" line.
    for (int frame = 0; frame <= 10; ++frame)
        app.SetSoundsVolume(frame * 10, false);
    EXPECT_EQ(100u, sound->GetVolume());
    EXPECT_EQ(0u, log.CountOf("SetVolume"));
    app.DeleteSounds();
    ReleaseDirectSound();
}

TEST(DovenmereApp, CrashReportAndAnalyticsAddressesComeFromTheSettings)
{
    RemoveEmptySettingsKey();
    CDovenmere app("");
    app.ReadSettings();
    // A default-constructed CrashReportSettings supplies the values an unset key must give, so
    // this check does not repeat their texts.
    const CrashReportSettings defaults;
    EXPECT_EQ(defaults.m_strRecipient, g_CrashReportSettings.m_strRecipient);
    EXPECT_EQ(defaults.m_strServer, g_CrashReportSettings.m_strServer);
    EXPECT_EQ(defaults.m_strSenderDomain, g_CrashReportSettings.m_strSenderDomain);
    // Without a configured endpoint the analytics client sends nothing.
    EXPECT_EQ("", app.m_AnalyticsEndpoint.m_strHost);
    EXPECT_EQ("", app.m_AnalyticsEndpoint.m_strMeasurementId);
    {
        CRegistryValues registry;
        // Kind 3 marks a text value. These values land in the global g_CrashReportSettings, not in
        // a member of the app.
        registry.Set(SettingsKey, "CrashReportAddress", "3: reports@example.test");
        registry.Set(SettingsKey, "CrashReportServer", "3: smtp://mail.example.test:587");
        registry.Set(SettingsKey, "CrashReportSenderDomain", "3: example.test");
        registry.Set(SettingsKey, "AnalyticsEndpoint", "3: collect.example.test:8443");
        registry.Set(SettingsKey, "AnalyticsMeasurementId", "3: G-TEST");
        app.ReadSettings();
        EXPECT_EQ("reports@example.test", g_CrashReportSettings.m_strRecipient);
        EXPECT_EQ("smtp://mail.example.test:587", g_CrashReportSettings.m_strServer);
        EXPECT_EQ("example.test", g_CrashReportSettings.m_strSenderDomain);
        EXPECT_EQ("collect.example.test:8443", app.m_AnalyticsEndpoint.m_strHost);
        EXPECT_EQ("G-TEST", app.m_AnalyticsEndpoint.m_strMeasurementId);
    }
    // After the key is removed, a new read puts the server back to its default. A read therefore
    // resets the global rather than keeping the last stored text.
    RemoveEmptySettingsKey();
    app.ReadSettings();
    EXPECT_EQ(defaults.m_strServer, g_CrashReportSettings.m_strServer);
}

namespace
{
// The scene class on an adapter the test chooses.
class CPinnedAdapterApp : public CDovenmere
{
public:
    // Stores the three numbers that GetAdapterQualityInputs hands back in place of what the real
    // adapter reports.
    CPinnedAdapterApp(DWORD vendor, DWORD shader, DWORD megabytes)
        : CDovenmere(""), m_dwVendor(vendor), m_dwShader(shader), m_dwMegabytes(megabytes)
    {
    }

protected:
    // Overriding this fixes the inputs of ReadSettings' adapter-based defaults, so each row below
    // gets known defaults on any machine.
    void GetAdapterQualityInputs(DWORD& vendorId, DWORD& shaderVersion, DWORD& memoryMegabytes) override
    {
        vendorId = m_dwVendor;
        shaderVersion = m_dwShader;
        memoryMegabytes = m_dwMegabytes;
    }

private:
    DWORD m_dwVendor, m_dwShader, m_dwMegabytes;
};
} // namespace

TEST(DovenmereApp, DefaultsFollowTheAdapter)
{
    RemoveEmptySettingsKey();
    const struct
    {
        DWORD vendor, shader, megabytes;
        int quality, desktop, width, format;
    } cases[] = {{0x10DE, 30, 512, 4, 1, 1024, 22},
                 {0x1002, 20, 256, 3, 1, 1024, 22},
                 {0x8086, 20, 64, 0, 0, 800, 22},
                 {0x10DE, 14, 8, 1, 0, 1024, 23}};
    // The four adapters give qualities 4, 3, 0 and 1. Only the first two use the desktop
    // resolution, only the 64 MB row falls back to width 800, and only the 8 MB row gets format 23
    // instead of 22.
    for (const auto& c : cases)
    {
        CPinnedAdapterApp app(c.vendor, c.shader, c.megabytes);
        EXPECT_EQ(0, app.ReadSettings());
        EXPECT_EQ(c.quality, app.GetIntSetting("GraphicsQuality"));
        EXPECT_EQ(c.desktop, app.GetIntSetting("UseDesktopRes"));
        EXPECT_EQ(c.width, app.GetIntSetting("ModeWidth"));
        EXPECT_EQ(c.format, app.GetIntSetting("ModeFormat"));
        // The volume defaults must not depend on the adapter.
        EXPECT_EQ(20, app.GetIntSetting("MusicVolumePercentage"));
        EXPECT_EQ(100, app.GetIntSetting("SoundsVolumePercentage"));
    }
    // A stored value replaces the default.
    {
        CRegistryValues registry;
        // A stored 1 wins over the default of 4 that this pinned adapter would give (the first row
        // above).
        registry.Set(SettingsKey, "GraphicsQuality", "2: 1");
        CPinnedAdapterApp app(0x10DE, 30, 512);
        app.ReadSettings();
        EXPECT_EQ(1, app.GetIntSetting("GraphicsQuality"));
    }
    // Unpinned: the vendor and pixel shaders Wine reports, the memory the frame reports in megabytes.
    {
        // Without pinning, the expected values come from the same adapter data, read here straight
        // from Direct3D.
        IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
        ASSERT_NE(nullptr, d3d);
        D3DADAPTER_IDENTIFIER9 identifier = {};
        D3DCAPS9 caps = {};
        const HRESULT identified = d3d->GetAdapterIdentifier(0, 0, &identifier);
        const HRESULT capsRead = d3d->GetDeviceCaps(0, D3DDEVTYPE_HAL, &caps);
        // Released before the asserts, since a failing ASSERT returns from the test at once and
        // would skip the release.
        d3d->Release();
        ASSERT_HRESULT_SUCCEEDED(identified);
        ASSERT_HRESULT_SUCCEEDED(capsRead);
        // The shader number is major times ten plus minor, so version 2.0 gives 20 and 1.4 gives
        // 14, matching the pinned rows above.
        const DWORD shader = D3DSHADER_VERSION_MAJOR(caps.PixelShaderVersion) * 10 +
                             D3DSHADER_VERSION_MINOR(caps.PixelShaderVersion);
        // 12 MB and 300 MB lie on the two sides of the 16 MB bound that the format check below
        // depends on.
        for (DWORD megabytes : {12u, 300u})
        {
            SCOPED_TRACE(testing::Message() << std::hex << identifier.VendorId << std::dec << " v" << shader << " "
                                            << megabytes << " MB");
            CDovenmere app("");
            // m_dwVideoMemory is in bytes, so 12 MB is 12 << 20 = 12582912, and ReadSettings must
            // turn it back into 12.
            app.m_dwVideoMemory = megabytes << 20;
            app.ReadSettings();
            // The expected values come from the same chooser function. The check thus proves that
            // ReadSettings feeds it the vendor, shader and megabytes, not that the chooser's table
            // is right.
            const AdapterQualityDefaults expected = ChooseAdapterQualityDefaults(identifier.VendorId, shader, megabytes);
            EXPECT_EQ(expected.m_nGraphicsQuality, app.GetIntSetting("GraphicsQuality"));
            EXPECT_EQ(expected.m_nUseDesktopRes, app.GetIntSetting("UseDesktopRes"));
            EXPECT_EQ(expected.m_nModeWidth, app.GetIntSetting("ModeWidth"));
            EXPECT_EQ(expected.m_nModeHeight, app.GetIntSetting("ModeHeight"));
            EXPECT_EQ(megabytes < 16 ? 23 : 22, app.GetIntSetting("ModeFormat"));
        }
    }
    RemoveEmptySettingsKey();
}

TEST(DovenmereApp, QualityMembersFollowGraphicsQualityAndTheDevice)
{
    // D3DPS_VERSION builds the packed version DWORD that ApplyGraphicsQuality reads from
    // m_d3dCaps.
    const DWORD ps20 = D3DPS_VERSION(2, 0), ps14 = D3DPS_VERSION(1, 4), ps13 = D3DPS_VERSION(1, 3);
    const struct
    {
        int quality;
        DWORD pixelShader;
        float disableEnvBump;
        bool highTextures, shadows, largeSky;
        int highShadow, people;
        bool leaves, envBumpOff, lowest, sunRays;
        int water;
    } cases[] = {
        {0, ps20, 0.0f, false, false, false, 0, 1, false, true, true, false, 1},
        {1, ps20, 0.0f, false, false, false, 0, 2, false, true, false, false, 1},
        {2, ps20, 0.0f, true, false, false, 0, 3, true, true, false, false, 2},
        {3, ps20, 0.6f, true, true, true, 0, 4, true, true, false, true, 2},
        {3, ps20, 0.5f, true, true, true, 0, 4, true, false, false, true, 2},
        {4, ps20, 0.0f, true, true, true, 1, 5, true, false, false, true, 2},
        {4, ps20, 1.0f, true, true, true, 1, 5, true, true, false, true, 2},
        // Pixel shader 1.4 is the lowest version with shader water and environment bump.
        {4, ps14, 0.0f, true, true, true, 1, 5, true, false, false, true, 2},
        {1, ps14, 0.0f, false, false, false, 0, 2, false, true, false, false, 1},
        {4, ps13, 0.0f, true, true, true, 1, 5, true, true, false, true, 0},
        {4, 0, 0.0f, true, true, true, 1, 5, true, true, false, true, 0},
        {0, ps13, 0.0f, false, false, false, 0, 1, false, true, true, false, 0},
        // Out of the scale: above 4 acts as 4, below 0 as 1; the indexes stay q + 1.
        {7, ps20, 0.0f, true, true, true, 1, 8, true, false, false, true, 2},
        {-1, ps20, 0.0f, false, false, false, 0, 0, false, true, false, false, 1},
    };
    // Each row builds a fresh app, so no member keeps a value from the row before.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "quality " << c.quality << " ps " << std::hex << c.pixelShader << std::dec
                                        << " bump " << c.disableEnvBump);
        CDovenmere app("");
        // The setting is written straight into the settings map, bypassing ReadSettings and its
        // range check, so out-of-scale values like 7 and -1 reach ApplyGraphicsQuality.
        app.m_Settings.Get("GraphicsQuality") = SettingsValue(c.quality);
        app.m_d3dCaps.PixelShaderVersion = c.pixelShader;
        *app.m_Tuning.GetValuePtrWithDefault(0.0f, "DisableEnvBump") = c.disableEnvBump;
        // Every member checked below is derived in this one call from three inputs: the setting,
        // the pixel-shader caps and the DisableEnvBump tuning value.
        app.ApplyGraphicsQuality();
        // m_bHighQualityTextures is an integer member, so it is compared with 1 or 0 rather than
        // with a bool.
        EXPECT_EQ(c.highTextures ? 1 : 0, app.m_bHighQualityTextures);
        EXPECT_EQ(c.shadows, app.m_bProjectionShadows);
        EXPECT_EQ(c.largeSky, app.m_bLargeSkybox);
        EXPECT_EQ(c.highShadow, app.m_nHighShadowQuality);
        EXPECT_EQ(c.people, app.m_nPeopleQuality);
        EXPECT_EQ(c.people, app.m_nBoidQuality);
        EXPECT_EQ(c.leaves, app.m_bLeaves);
        EXPECT_EQ(c.envBumpOff, app.m_bEnvBumpOff);
        EXPECT_EQ(c.lowest, app.m_bLowestQuality);
        EXPECT_EQ(c.sunRays, app.m_bSunRays);
        EXPECT_EQ(c.water, app.m_nWaterQuality);
    }
    // A missing setting, or one of another kind, counts as quality 0.
    for (bool missing : {true, false})
    {
        SCOPED_TRACE(missing ? "missing" : "float");
        CDovenmere app("");
        // A float 3.0 is of another kind than the whole number ApplyGraphicsQuality looks for, so
        // it behaves like a missing setting.
        if (!missing)
            app.m_Settings.Get("GraphicsQuality") = SettingsValue(3.0f);
        // Preset to 1 so that the check below proves the call clears it, rather than leaving an
        // earlier value in place.
        app.m_bHighQualityTextures = 1;
        app.m_d3dCaps.PixelShaderVersion = ps20;
        app.ApplyGraphicsQuality();
        EXPECT_TRUE(app.m_bLowestQuality);
        EXPECT_EQ(0, app.m_bHighQualityTextures);
        EXPECT_EQ(1, app.m_nPeopleQuality);
        EXPECT_EQ(1, app.m_nWaterQuality);
    }
    // "DisableEnvBump" is looked up, and created with 0, only from quality 3 on.
    for (int quality : {2, 3})
    {
        SCOPED_TRACE(quality);
        CDovenmere app("");
        app.m_Settings.Get("GraphicsQuality") = SettingsValue(quality);
        app.m_d3dCaps.PixelShaderVersion = ps20;
        app.ApplyGraphicsQuality();
        // Below quality 3 no tuning entry is created, and the environment bump is always off
        // there.
        EXPECT_EQ(quality >= 3, app.m_Tuning.Exists("DisableEnvBump"));
        EXPECT_EQ(quality < 3, app.m_bEnvBumpOff);
    }
}

// Right after construction the quality members are those of the highest quality; loading
// derives them from the setting first.
TEST(DovenmereApp, QualityMembersRightAfterConstructionAreTheHighest)
{
    // These match the quality-4, pixel-shader-2.0 row above. Until ApplyGraphicsQuality runs, the
    // members claim the highest quality.
    CDovenmere app("");
    EXPECT_EQ(2, app.m_nWaterQuality);
    EXPECT_TRUE(app.m_bProjectionShadows);
    EXPECT_EQ(1, app.m_nHighShadowQuality);
    EXPECT_FALSE(app.m_bEnvBumpOff);
    EXPECT_FALSE(app.m_bLowestQuality);
    EXPECT_EQ(5, app.m_nPeopleQuality);
    EXPECT_EQ(5, app.m_nBoidQuality);
    EXPECT_TRUE(app.m_bLeaves);
    EXPECT_TRUE(app.m_bLargeSkybox);
    EXPECT_TRUE(app.m_bSunRays);
}

namespace
{
// Kept as a texture's private data: the device lets go of it when the texture is freed, and
// it logs that.
class CFreedProbe final : public IUnknown
{
public:
    // The count starts at 0, and Watch's AddRef takes it to 1.
    explicit CFreedProbe(const char* name) : m_strName(name) {}
    // Only the reference count of the probe matters, so every interface request is refused with a
    // null result.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++m_nCount; }
    // When the last reference goes, the probe logs "Freed:" with its name and deletes itself. The
    // order of these log lines shows the order in which the device let go of the resources.
    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG count = --m_nCount;
        if (count == 0)
        {
            PrintToLog(&g_Log, "Freed: %s\n", m_strName.c_str());
            delete this;
        }
        return count;
    }

private:
    std::string m_strName;
    ULONG m_nCount = 0;
};

// The one key under which every probe is stored. Each resource holds its own probe under that key.
const GUID FreedProbeGuid = {0x6c1f0a52, 0x3d1e, 0x4a5b, {0x9e, 0x21, 0x70, 0x13, 0x55, 0xa8, 0x0c, 0x4d}};

// Counts: new gives 0, AddRef 1, and SetPrivateData with D3DSPD_IUNKNOWN has the resource add its
// own reference, 2. The Release below brings it back to 1, so the resource holds the last
// reference. If the resource is null or the call fails, the Release reaches 0 and the probe logs
// and frees itself at once.
bool Watch(IDirect3DResource9* resource, const char* name)
{
    IUnknown* probe = new CFreedProbe(name);
    probe->AddRef();
    const bool watched =
        resource && SUCCEEDED(resource->SetPrivateData(FreedProbeGuid, probe, sizeof(probe), D3DSPD_IUNKNOWN));
    probe->Release();
    return watched;
}
} // namespace

// The textures go first, the mixer's target before the water's and the environment textures,
// then the unit controller; a second call finds nothing left.
TEST(DovenmereApp, DeleteSceneObjectsReleasesTheTexturesThenTheUnitController)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    // A fresh device manager is given the test device and is deleted at the end of the test, so no
    // later test finds this device in it.
    CDeviceManager::ReplaceInstance(new CDeviceManager());
    CDeviceManager::GetInstance()->SetDevice(device.GetDevice());
    // The textures are made on the real device under the counting one that GetDevice returns.
    IDirect3DDevice9* real = device.GetRealDevice();
    {
        CDovenmere app("");
        app.m_pd3dDevice = device.GetDevice();
        IDirect3DTexture9* source = nullptr;
        // One texture serves as both inputs of the mixer. The test itself releases it at the end,
        // after the mixer is gone.
        ASSERT_HRESULT_SUCCEEDED(real->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &source, nullptr));
        app.m_pTextureMixer.reset(new TextureMixer(source, source, 16, 16, D3DFMT_A8R8G8B8, 1.0f, 1.0f));
        ASSERT_TRUE(Watch(app.m_pTextureMixer->GetTargetTexture(), "mixer target"));
        ASSERT_HRESULT_SUCCEEDED(
            real->CreateTexture(16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &app.m_pBumpTexture, nullptr));
        ASSERT_TRUE(Watch(app.m_pBumpTexture, "bump"));
        ASSERT_HRESULT_SUCCEEDED(
            real->CreateCubeTexture(8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &app.m_pWaterEnvironment, nullptr));
        ASSERT_TRUE(Watch(app.m_pWaterEnvironment, "water environment"));
        const char* const names[4] = {"environment 0", "environment 1", "environment 2", "environment 3"};
        for (int i = 0; i < 4; ++i)
        {
            // Slot 2 is left null, so the expected order also shows that deletion skips a null
            // slot without a log line.
            if (i == 2)
                continue; // the fountain's, not loaded here
            ASSERT_HRESULT_SUCCEEDED(
                real->CreateCubeTexture(8, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &app.m_pEnvironmentTextures[i], nullptr));
            ASSERT_TRUE(Watch(app.m_pEnvironmentTextures[i], names[i]));
        }
        app.m_pUnitController.reset(new UnitController());

        CLogCapture log;
        EXPECT_EQ(S_OK, app.DeleteSceneObjects());
        const std::string text = log.Text();
        // Each search starts where the previous line was found, so a line logged before its
        // predecessor is reported as missing.
        size_t at = 0;
        for (const char* line : {"Freed: mixer target\n", "Freed: bump\n", "Freed: water environment\n",
                                 "Freed: environment 0\n", "Freed: environment 1\n", "Freed: environment 3\n",
                                 "Unit controller deleted.\n"})
        {
            const size_t found = text.find(line, at);
            ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << text;
            at = found;
        }
        EXPECT_EQ(nullptr, app.m_pTextureMixer);
        EXPECT_EQ(nullptr, app.m_pBumpTexture);
        EXPECT_EQ(nullptr, app.m_pWaterEnvironment);
        for (IDirect3DCubeTexture9* texture : app.m_pEnvironmentTextures)
            EXPECT_EQ(nullptr, texture);
        EXPECT_EQ(nullptr, app.m_pUnitController);

        // A second call finds every pointer null and must log nothing while still returning S_OK.
        CLogCapture again;
        EXPECT_EQ(S_OK, app.DeleteSceneObjects());
        EXPECT_EQ("", again.Text());
        source->Release();
    }
    CDeviceManager::DeleteInstance();
}

TEST(DovenmereApp, LineSpacingByBackBufferWidth)
{
    CDovenmere app("");
    const struct
    {
        UINT m_nWidth;
        float m_fFactor;
    } cases[] = {{640, 1.5f}, {641, 1.35f}, {800, 1.35f}, {1024, 1.2f}, {1280, 1.1f}, {1281, 1.0f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(c.m_fFactor, app.GetLineSpacing(c.m_nWidth)) << c.m_nWidth;
}

TEST(DovenmereApp, TextureFilteringGivesTheMapsTheMipLevelsOfTheTuningValue)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    CDeviceManager::ReplaceInstance(new CDeviceManager());
    CDeviceManager::GetInstance()->SetDevice(device.GetDevice());
    // A 64 by 64 grey ramp: x * 0x040404 puts 4·x in each colour byte, so column 63 gives
    // 0xFCFCFC.
    const std::string jpeg =
        TextureFiles::MakeJpeg(device.GetRealDevice(), 64, 64, [](uint32_t x, uint32_t) { return x * 0x040404; });
    ASSERT_FALSE(jpeg.empty());

    CPlainApp app("");
    const struct
    {
        float m_fTuning;
        UINT m_nLevels;
    } cases[] = {{4.0f, 4}, {2.9f, 2}, {1.0f, 1}};
    for (const auto& c : cases)
    {
        *app.m_Tuning.GetValuePtr("MipMapNumber") = c.m_fTuning;
        app.ApplyTextureFiltering();
        // All four mip-level globals follow the one tuning value "MipMapNumber".
        EXPECT_EQ(c.m_nLevels, DiffuseMipLevels) << c.m_fTuning;
        EXPECT_EQ(c.m_nLevels, DiffuseAlphaMipLevels) << c.m_fTuning;
        EXPECT_EQ(c.m_nLevels, AlphaMipLevels) << c.m_fTuning;
        EXPECT_EQ(c.m_nLevels, LightMipLevels) << c.m_fTuning;

        // A texture loaded afterwards has that many levels.
        DiffuseMap map;
        TextureLoadParameters parameters;
        parameters.width = parameters.height = 64;
        parameters.name = "ramp.jpg";
        // The map is loaded after ApplyTextureFiltering, so its level count shows the globals
        // really take effect in loading.
        IDirect3DBaseTexture9* texture = map.Load(device.GetDevice(), jpeg.data(), uint32_t(jpeg.size()), parameters);
        ASSERT_NE(nullptr, texture);
        EXPECT_EQ(c.m_nLevels, texture->GetLevelCount()) << c.m_fTuning;
        texture->Release();
    }
    // The four globals are set back to 1, the value the last row also gave, so later loads in this
    // process make single-level textures.
    DiffuseMipLevels = DiffuseAlphaMipLevels = AlphaMipLevels = LightMipLevels = 1;
    CDeviceManager::DeleteInstance();
}

TEST(DovenmereApp, TuningEditorQueuesItsHeaderLineOnce)
{
    CPlainApp app("");
    // Three entries. The cursor path checked below shows that a dotted name becomes a node
    // ("Tuning") with a leaf under it.
    for (const char* line : {"Tuning.EnableDraw 1 (bool)", "Scene.Speed 1.5 0.1 <0, 10>", "Other.Value 5"})
        ASSERT_TRUE(app.m_Tuning.m_pLoader->ParseLine(line, 2)) << line;
    app.m_Tuning.GetRoot().SetOpen(true);
    app.m_Tuning.OpenAll(true);
    // Root, "Tuning", then its leaf.
    app.m_Tuning.m_nCursorLine = 2;
    app.m_Tuning.MoveCursor(0);
    ASSERT_EQ("Tuning.EnableDraw", app.m_Tuning.GetCursorPath());

    app.m_Text.Clear();
    // The path under the cursor is queued once as a header line, followed by the tree's lines.
    app.QueueTuningEditor();
    size_t headers = 0;
    for (const CachedText::TextEntry& entry : app.m_Text.GetTexts())
        headers += entry.m_strText == "Tuning.EnableDraw" ? 1 : 0;
    EXPECT_EQ(1u, headers);
    // And the tree's lines after it.
    EXPECT_GT(app.m_Text.GetTexts().size(), 1u);
    app.m_Text.Clear();
}

class OnScreenMessagesTest : public ::testing::Test
{
protected:
    // The messages object is one shared instance. Its list is emptied, its timer is bound to the
    // manual clock, and the shadow offsets are fixed so that the position check has known values.
    void SetUp() override
    {
        m_pMessages = OnScreenMessages::GetInstance();
        m_pMessages->m_Messages.clear();
        m_pMessages->m_Timer = CLocalTimer(1.0f, 0.0f, &m_Clock);
        m_pMessages->m_fShadowOffsetX = 0.8f;
        m_pMessages->m_fShadowOffsetY = 0.9f;
    }
    // Gives the shared instance back its global timer and an empty list, so later tests see it as
    // before.
    void TearDown() override
    {
        m_pMessages->m_Messages.clear();
        m_pMessages->m_Timer = CLocalTimer(1.0f, 0.0f, GetGlobalTimer());
    }
    void At(double seconds) { m_Clock.m_dTime = seconds; }

    CManualTimer m_Clock;
    OnScreenMessages* m_pMessages = nullptr;
};

TEST_F(OnScreenMessagesTest, FadesInStaysFadesOutAndIsRemovedAfterItsEnd)
{
    const float white[4] = {1.0f, 0.5f, 0.25f, 1.0f};
    // By the rows below, the fade is linear over 0.25 s at each end and the two factors multiply.
    // At 1.125 the in-factor is 0.125/0.25 = 0.5, and at 2.875 the out-factor is (3 − 2.875)/0.25
    // = 0.5.
    m_pMessages->Add("Hello", 100.0f, 50.0f, white, 2.0f, 1.0f, 2.0f); // starts at 1, ends at 3
    const struct
    {
        double m_dTime;
        int m_nQueued; // texts queued (shadow and text)
        float m_fAlpha;
    } steps[] = {{0.5, 0, 0.0f}, {1.0, 0, 0.0f}, {1.125, 2, 0.5f}, {2.0, 2, 1.0f}, {2.875, 2, 0.5f}, {3.5, 0, 0.0f}};
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.m_dTime);
        At(s.m_dTime);
        CachedText text;
        m_pMessages->Draw(text);
        ASSERT_EQ(static_cast<size_t>(s.m_nQueued), text.GetTexts().size());
        if (s.m_nQueued)
        {
            const CachedText::TextEntry& shadow = text.GetTexts()[0];
            const CachedText::TextEntry& coloured = text.GetTexts()[1];
            EXPECT_EQ(0.0f, shadow.m_Color[0]);
            EXPECT_NEAR(s.m_fAlpha, shadow.m_Color[3], 1e-4);
            EXPECT_NEAR(s.m_fAlpha, coloured.m_Color[3], 1e-4);
            EXPECT_EQ(0.5f, coloured.m_Color[1]);
            EXPECT_EQ(2.0f, coloured.m_fScale);
            // The coloured copy lies up and left of its shadow.
            EXPECT_NEAR(shadow.m_fX - coloured.m_fX, 0.8f, 0.51f);
            EXPECT_NEAR(shadow.m_fY - coloured.m_fY, 0.9f, 0.51f);
            // The stored alpha is the factor times 255, truncated, so 0.5 gives 127.
            EXPECT_EQ(static_cast<int>(s.m_fAlpha * 255.0f), m_pMessages->m_Messages[0].m_nCurrentAlpha);
        }
    }
    EXPECT_TRUE(m_pMessages->m_Messages.empty());
}

TEST_F(OnScreenMessagesTest, ShortMessageNeverReachesFullOpacityAndTransparentStaysZero)
{
    const float colour[4] = {1.0f, 1.0f, 1.0f, 0.8f};
    const float clear[4] = {1.0f, 1.0f, 1.0f, 0.0f};
    // Only 0.3 s long, so the two 0.25 s fades overlap. At 0.15 the in-factor is 0.15/0.25 = 0.6
    // and the out-factor is (0.3 − 0.15)/0.25 = 0.6, giving 0.8 · 0.36 = 0.288.
    m_pMessages->Add("short", 0.0f, 0.0f, colour, 1.0f, 0.0f, 0.3f);
    m_pMessages->Add("clear", 0.0f, 0.0f, clear, 1.0f, 0.0f, 0.3f);
    At(0.15);
    CachedText text;
    m_pMessages->Draw(text);
    // The fully transparent message still queues its shadow and its text, four entries in all.
    ASSERT_EQ(4u, text.GetTexts().size());
    EXPECT_NEAR(0.8f * 0.6f * 0.6f, text.GetTexts()[1].m_Color[3], 1e-5);
    EXPECT_EQ(0.0f, text.GetTexts()[3].m_Color[3]);
    // A colour alpha of 0 keeps the stored alpha at 0 whatever the fades are.
    EXPECT_EQ(0, m_pMessages->m_Messages[1].m_nCurrentAlpha);
}

TEST_F(OnScreenMessagesTest, TwoMessagesEndingTogetherAreGoneAfterAtMostTwoDraws)
{
    const float colour[4] = {1.0f, 1.0f, 1.0f, 1.0f};
    // "a" and "b" end at 1 and "c" at 5, so at time 2 two messages are due for removal in one
    // list.
    m_pMessages->Add("a", 0.0f, 0.0f, colour, 1.0f, 0.0f, 1.0f);
    m_pMessages->Add("b", 0.0f, 0.0f, colour, 1.0f, 0.0f, 1.0f);
    m_pMessages->Add("c", 0.0f, 0.0f, colour, 1.0f, 0.0f, 5.0f);
    At(2.0);
    CachedText first;
    m_pMessages->Draw(first);
    // The message that moved into the removed one's place waits for the next call.
    EXPECT_EQ(2u, m_pMessages->m_Messages.size());
    CachedText second;
    m_pMessages->Draw(second);
    ASSERT_EQ(1u, m_pMessages->m_Messages.size());
    EXPECT_EQ("c", m_pMessages->m_Messages[0].m_strText);
    // The second draw removes "b" and queues "c" alone, as a shadow and its text.
    EXPECT_EQ(2u, second.GetTexts().size());
}

TEST(DovenmereApp, SoundListVolumeWallpaperMuteAndDeletion)
{
    ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
    const std::string path = WorkPath("AppSound.wav");
    ASSERT_TRUE(WriteBytes(path, WaveBytes(Tone(440, 0.2, 22050, 1), 1, 22050)));
    CPlainApp app("");
    // The user's sounds volume of 50 % is the base that SetSoundsVolume takes a share of.
    app.m_Settings.Get("SoundsVolumePercentage") = SettingsValue(50);
    SoundObject* flat = new SoundObject();
    SoundObject* spatial = new SoundObject();
    ASSERT_EQ(S_OK, flat->Create(0, path, SoundObject::WaveReader, false, false));
    ASSERT_EQ(S_OK, spatial->Create(0, path, SoundObject::WaveReader, true, false));
    // The fourth argument of Create marks the 3-D sound. Only spatial has it, which is what the
    // true flag of SetSoundsVolume selects.
    app.m_Sounds = {flat, spatial};

    // A share of the user's sounds volume, for the 3-D sounds only or for all.
    app.SetSoundsVolume(50, true);
    EXPECT_EQ(25u, spatial->GetVolume());
    EXPECT_EQ(100u, flat->GetVolume());
    app.SetSoundsVolume(100, false);
    EXPECT_EQ(50u, flat->GetVolume());
    EXPECT_EQ(50u, spatial->GetVolume());

    // The wallpaper paused by a screen saver mutes its sounds only when they are
    // enabled in the wallpaper, and unmutes them when the screen saver is gone.
    CManualTimer timer;
    // The app's clock is a manual timer that never moves, so polling depends only on the event and
    // on the real time slept.
    app.m_pTimer = &timer;
    app.m_bWallpaperMode = true;
    app.m_bSoundRunning = true;
    // A manual-reset event, initially not set. While it is set, the wallpaper counts as paused by
    // a screen saver.
    app.m_hPauseEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    for (int enabled = 0; enabled < 2; ++enabled)
    {
        app.m_Settings.Get("SoundsInWallpaper") = SettingsValue(enabled);
        app.m_bActive = 1;
        SetEvent(app.m_hPauseEvent);
        Sleep(1100);
        // With SoundsInWallpaper 1, the pause mutes the flat sound, sets
        // m_bSoundsMutedWhileStopped and takes the 3-D volume to 0. With 0 nothing is muted and
        // the volume stays 50.
        app.PollInstanceEvents();
        EXPECT_FALSE(app.m_bActive) << enabled;
        EXPECT_EQ(enabled == 1, flat->m_bMuted != FALSE) << enabled;
        EXPECT_EQ(enabled == 1, app.m_bSoundsMutedWhileStopped) << enabled;
        EXPECT_EQ(enabled == 1 ? 0u : 50u, spatial->GetVolume()) << enabled;
        ResetEvent(app.m_hPauseEvent);
        Sleep(1100);
        app.PollInstanceEvents();
        EXPECT_TRUE(app.m_bActive) << enabled;
        EXPECT_FALSE(flat->m_bMuted) << enabled;
        EXPECT_FALSE(app.m_bSoundsMutedWhileStopped) << enabled;
        EXPECT_EQ(50u, spatial->GetVolume()) << enabled;
    }
    CloseHandle(app.m_hPauseEvent);
    app.m_hPauseEvent = nullptr;

    // The flat sound is playing, so DeleteSounds must stop and free a sound in use. It also
    // empties the global g_SoundObjects list.
    ASSERT_EQ(S_OK, flat->PlayBuffer(true));
    app.DeleteSounds();
    EXPECT_TRUE(app.m_Sounds.empty());
    EXPECT_TRUE(g_SoundObjects.empty());
    // A second DeleteSounds runs on empty lists.
    app.DeleteSounds();
    ReleaseDirectSound();
}

TEST(DovenmereApp, SoundStartSettingsAndTheSoundsItAdds)
{
    // Sound disabled: the music still gets the device.
    {
        CLogCapture log;
        CPlainApp app("");
        // Sound is disabled but music is not, so only the sound half of InitSound is skipped and
        // no DirectSound warning is logged.
        app.m_Settings.Get("DisableSound") = SettingsValue(1);
        app.InitSound();
        EXPECT_FALSE(app.m_bSoundRunning);
        EXPECT_TRUE(app.m_bMusicRunning);
        ASSERT_NE(nullptr, app.m_pMusicPlayer);
        EXPECT_FALSE(log.Has("Warning: DirectSound init failed!"));
        // With sound off, AddSound still returns an object, just without a DirectSound buffer, so
        // callers need no null check.
        SoundObject* silent = app.AddSound(0, "quiet.wav", true, false);
        ASSERT_NE(nullptr, silent);
        EXPECT_EQ(nullptr, silent->m_pDSBuffer);
        // A second InitSound must not start anything again.
        app.InitSound(); // each start runs once
        app.DeleteSounds();
        // DeleteSounds also deletes the music player.
        EXPECT_EQ(nullptr, app.m_pMusicPlayer);
        ReleaseDirectSound();
    }

    // The distance factor from the two meter dummies, and the reader by the name's ending.
    CLogCapture log;
    CPlainApp app("");
    app.m_Settings.Get("SoundsVolumePercentage") = SettingsValue(60);
    app.m_Settings.Get("DisableMusic") = SettingsValue(1);
    Scene scene(nullptr);
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    // The two meter dummies lie 40.5 − 3 = 37.5 units apart, so the distance factor is 1/37.5 =
    // 0.026667, which is the value logged.
    const D3DXVECTOR3 places[2] = {D3DXVECTOR3(1, 2, 3), D3DXVECTOR3(1, 2, 40.5f)};
    for (int i = 0; i < 2; ++i)
    {
        Object* dummy = new Object(i == 0 ? "Dummy_meter01" : "Dummy_meter02");
        dummy->SetLocalPosition(places[i]);
        dummy->UpdateWorldMatrix(identity);
        scene.AddObject(dummy);
    }
    // The scene lives on the stack. Its pointer is set only around InitSound and cleared before
    // the scene is destroyed.
    app.m_pMainScene = &scene;
    app.InitSound();
    app.m_pMainScene = nullptr;
    ASSERT_TRUE(app.m_bSoundRunning);
    EXPECT_FALSE(app.m_bMusicRunning) << "music disabled";
    EXPECT_NE(nullptr, app.m_pMusicPlayer) << "the player exists all the same";
    EXPECT_NEAR(1.0f / 37.5f, g_dsListenerParams.flDistanceFactor, 1e-6f);
    EXPECT_TRUE(log.Has(" SetDistanceFactor: 0.026667\n"));

    const std::string path = WorkPath("AppAdded.wav");
    ASSERT_TRUE(WriteBytes(path, WaveBytes(Tone(440, 0.2, 22050, 1), 1, 22050)));
    SoundObject* first = app.AddSound(0, path, true, false);
    // The volume comes from SoundsVolumePercentage, 60.
    EXPECT_EQ(60u, first->GetVolume());
    EXPECT_FALSE(first->IsPlaying()) << "the first sound primes the output and stops";
    EXPECT_FALSE(first->m_bPlaying);

    // Missing and damaged files: each failure names its sound.
    const std::string damaged = WorkPath("AppDamaged.ogg");
    // 200 bytes that begin with "OggS" and hold nothing valid after it. copy_n copies the four
    // letters without the terminating zero.
    std::vector<BYTE> garbage(200, 0x5a);
    std::copy_n("OggS", 4, garbage.begin());
    ASSERT_TRUE(WriteBytes(damaged, garbage));
    const struct
    {
        std::string name;
        bool wave;
    } names[] = {{"a.wav", true}, {"b.WAV", true}, {"c.Wav", false}, {".wav", false}, {"d.ogg", false}, {damaged, false}};
    for (const auto& row : names)
    {
        SoundObject* sound = app.AddSound(0, row.name, false, false);
        ASSERT_NE(nullptr, sound);
        EXPECT_EQ(row.wave, dynamic_cast<CWaveSoundRead*>(sound->m_pSoundRead) != nullptr) << row.name;
        EXPECT_EQ(1u, log.CountOf("Error: the sound \"" + row.name + "\" could not be loaded\n")) << row.name;
    }
    // One generic error line per failed sound, next to the line that names it.
    EXPECT_EQ(6u, log.CountOf("Error in ScreensaverAppInclude, line 2831\n"));
    // Seven sounds: the first one plus the six failed ones, which stay in the list.
    EXPECT_EQ(7u, app.m_Sounds.size()) << "failed sounds are kept";
    app.DeleteSounds();
    ReleaseDirectSound();
}

TEST(DovenmereApp, WallpaperSoundToggles)
{
    ASSERT_EQ(S_OK, InitDirectSound(GetDesktopWindow()));
    const std::string path = WorkPath("Toggle.wav");
    ASSERT_TRUE(WriteBytes(path, WaveBytes(Tone(440, 0.2, 22050, 1), 1, 22050)));
    CPlainApp app("");
    SoundObject* sound = new SoundObject();
    ASSERT_EQ(S_OK, sound->Create(0, path, SoundObject::WaveReader, false, false));
    app.m_Sounds.push_back(sound);
    HKEY key = nullptr;
    // The settings key is created if absent, with full access, so the test can read the stored
    // texts and delete them.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, app.GetSettingsKey().c_str(), 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    // Reads at most 31 characters. An absent value leaves the zeroed buffer, which gives an empty
    // string.
    auto stored = [&](const char* name) {
        char text[32] = {};
        DWORD size = sizeof(text);
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
        return std::string(text);
    };

    // While running, the toggle mutes the sounds at once. The second toggle, while stopped, only
    // stores "2: 0" and leaves the sound as it is.
    app.m_bActive = 1;
    app.ToggleSoundsInWallpaper();
    EXPECT_TRUE(app.IsSoundsInWallpaper());
    EXPECT_TRUE(sound->m_bMuted) << "running: the sounds flip at once";
    EXPECT_EQ("2: 1", stored("SoundsInWallpaper"));
    app.m_bActive = 0;
    app.ToggleSoundsInWallpaper();
    EXPECT_FALSE(app.IsSoundsInWallpaper());
    EXPECT_TRUE(sound->m_bMuted) << "stopped: nothing audible changes";
    EXPECT_FALSE(app.m_bSoundsMutedWhileStopped);
    EXPECT_EQ("2: 0", stored("SoundsInWallpaper"));

    // Without a music player this toggle changes nothing and stores nothing.
    app.ToggleMusicInWallpaper(); // without a player: nothing at all
    EXPECT_FALSE(app.IsMusicInWallpaper());
    EXPECT_EQ("", stored("MusicInWallpaper"));

    RegDeleteValueA(key, "SoundsInWallpaper");
    RegCloseKey(key);
    app.DeleteSounds();
    ReleaseDirectSound();
}

TEST(DovenmereApp, TerminateOtherInstancesLeavesOtherProgramsWithASimilarName)
{
    // A copy of this test program under a name that contains " Screensaver.exe".
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    const std::string folder = TestFolder("DovenmereOtherProgram");
    const std::string other = folder + "\\Other Screensaver.exe";
    ASSERT_TRUE(CopyFileA(module, other.c_str(), FALSE));
    // Passed as &commandLine[0] because CreateProcess may write into its command-line buffer.
    std::string commandLine = "\"" + other + "\" --sleep 120000";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateTestProcess(other.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                                  &si, &pi));
    // It runs, so its name is there to be found.
    const std::string note = folder + "\\sleeping-" + std::to_string(pi.dwProcessId) + ".txt";
    // Polls every 50 ms, for up to 120 s, until the copy has written its note.
    for (DWORD waited = 0; waited < 120000 && GetFileAttributesA(note.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 50)
        Sleep(50);
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(note.c_str()));
    TerminateOtherInstances();
    // Still running a second later, so TerminateOtherInstances left this program alone despite its
    // similar name.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(pi.hProcess, 1000));
    // The test ends the copy itself and waits for it, so the copied file can be deleted.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    DeleteFileA(note.c_str());
    DeleteFileA(other.c_str());
}

namespace
{
std::string ThisProgramPath()
{
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    return module;
}

std::string SystemFolderPath()
{
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    return folder;
}

// Today as the crash hooks store it, "ddMMyy".
std::string Today()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    char text[16];
    // Two digits each for day, month and year, zero-padded, the year taken modulo 100.
    snprintf(text, sizeof(text), "%02u%02u%02u", unsigned(now.wDay), unsigned(now.wMonth), unsigned(now.wYear % 100));
    return text;
}

// Checks every 50 ms, and once more after the time is up, so a file that appears during the last
// sleep still counts.
bool WaitForFile(const std::string& path, DWORD milliseconds)
{
    for (DWORD waited = 0; waited < milliseconds; waited += 50)
    {
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return true;
        Sleep(50);
    }
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string FirstLine(const std::string& path)
{
    std::string text = ReadTextFile(path);
    // Without a '\n', find gives npos and substr takes the whole text.
    return text.substr(0, text.find('\n'));
}

// Waits until the file holds a whole first line: its writer may have made it and not yet written it.
bool WaitForFirstLine(const std::string& path, DWORD milliseconds)
{
    // The unsigned difference of GetTickCount values stays right even when the counter wraps
    // during the wait.
    const DWORD start = GetTickCount();
    while (ReadTextFile(path).find('\n') == std::string::npos)
    {
        if (GetTickCount() - start > milliseconds)
            return false;
        Sleep(50);
    }
    return true;
}

// The note a copy started with "--sleep" leaves in its working folder once it runs.
std::string SleepingNote(const std::string& folder, const PROCESS_INFORMATION& pi)
{
    // Matches the name that main's "--sleep" branch writes in its own working folder.
    return folder + "\\sleeping-" + std::to_string(pi.dwProcessId) + ".txt";
}

// Used both as the crash hook's title and as the name of the registry key the report date is
// stored under.
const char* const CrashTitle = "Coverage Crash 3D Screensaver";
} // namespace

// The report copy mails the log that the crashed copy names, when it is a log of this program in the
// log folder or the user's own folder: the command line is outside input.
TEST(DovenmereApp, TheReportCopyTakesOnlyALogOfThisProgram)
{
    const std::string folder = TestFolder("DovenmereReportedLog");
    CRegistryValues registry;
    // Written with a trailing backslash, which must still match the folder of the logs named
    // below.
    registry.Set(CompanyKey, "LogsRootDir", (folder + "\\").c_str());
    char localData[MAX_PATH] = {};
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localData));
    const std::string userFolder = std::string(localData) + "\\Quillfern\\Dovenmere 3D Screensaver";
    const std::vector<std::string> names = {"Dovenmere", "Dovenmere 3D Animated Wallpaper"};
    // A path longer than MAX_PATH, which must be refused.
    const std::string tooLong = folder + "\\" + std::string(MAX_PATH, 'x') + ".log";
    // By these rows, the names compare without regard to case, and a copy number in brackets is
    // taken up to "(9)" but not "(10)". Any "..", a file outside the two folders, a missing
    // closing quote or a too long path leaves the out-path empty.
    const struct
    {
        std::string arguments;
        bool named;
        std::string path; // what the report copy mails
    } cases[] = {
        {"", false, ""},
        {" 2", false, ""},
        {" \"\"", true, ""},
        {" \"" + folder + "\\Dovenmere.log\"", true, folder + "\\Dovenmere.log"},
        {"  \"" + folder + "\\dovenmere 3d animated wallpaper.log\"", true,
         folder + "\\dovenmere 3d animated wallpaper.log"},
        {" \"" + folder + "\\Dovenmere (2).log\"", true, folder + "\\Dovenmere (2).log"},
        {" \"" + userFolder + "\\Dovenmere 3D Animated Wallpaper (9).log\"", true,
         userFolder + "\\Dovenmere 3D Animated Wallpaper (9).log"},
        {" \"" + folder + "\\Dovenmere (10).log\"", true, ""},
        {" \"" + folder + "\\Other.log\"", true, ""},
        {" \"" + folder + "\\sub\\..\\..\\Dovenmere.log\"", true, ""},
        {" \"C:\\windows\\win.ini\"", true, ""},
        {" \"" + folder + "\\Dovenmere.log", true, ""},
        {" \"" + tooLong + "\"", true, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments);
        // "unchanged" shows whether ReportedLogPath wrote its out-parameter. It writes only when
        // the command line names a log, and writes empty text when that log is refused.
        std::string path = "unchanged";
        EXPECT_EQ(c.named, ReportedLogPath("\"C:\\x\\Dovenmere 3D Screensaver.exe\" /SHOWEXCEPTION" + c.arguments,
                                           names, path));
        EXPECT_EQ(c.named ? c.path : "unchanged", path);
    }
}

// The crash hook starts one report copy of the program with "/SHOWEXCEPTION", unless a report went out
// today; it names the crashed copy's log, when that copy has one.
TEST(DovenmereApp, CrashRestartStartsTheReportCopyOnceADay)
{
    const std::string key = std::string("Software\\Quillfern\\") + CrashTitle;
    const std::string folder = TestFolder("DovenmereCrashRestart");
    const std::string marker = folder + "\\showexception.txt";
    const std::string program = ThisProgramPath();
    const std::string log = folder + "\\crashed.log";
    const struct
    {
        const char* stored; // LastErrorReportTime, null: absent
        bool reportCopy;
        bool withLog; // the crashed copy has its log open
    } cases[] = {{nullptr, true, false}, {"010100", true, true}, {"today", false, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.stored ? c.stored : "absent") + (c.withLog ? ", with a log" : ""));
        // Each case starts without the key, so only the value written next can suppress the
        // report.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
        if (c.stored)
        {
            const std::string stored = strcmp(c.stored, "today") == 0 ? Today() : c.stored;
            ASSERT_EQ(S_OK, WriteRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), "LastErrorReportTime", stored, true));
        }
        DeleteFileA(marker.c_str());
        PROCESS_INFORMATION pi;
        // main's "--crash-restart" branch sets the title, opens the optional log and runs
        // OnCrashRestart. The copy is expected to end with exit code 1.
        ASSERT_TRUE(StartProgramIn(program,
                                   std::string("--crash-restart \"") + CrashTitle + "\"" +
                                       (c.withLog ? " \"" + log + "\"" : ""),
                                   folder, &pi));
        EXPECT_EQ(1u, WaitForExit(pi, 120000));
        if (c.reportCopy)
        {
            ASSERT_TRUE(WaitForFirstLine(marker, 120000));
            // The report copy's command line: the quoted program path, "/SHOWEXCEPTION", then the
            // crashed copy's log in quotes, as empty quotes when it had none.
            EXPECT_EQ("\"" + program + "\" /SHOWEXCEPTION" + " \"" + (c.withLog ? log : "") + "\"", FirstLine(marker));
        }
        else
        {
            // Gives a wrongly started report copy time to write its marker before the check that
            // there is none.
            Sleep(1000);
            EXPECT_FALSE(FileExists(marker));
        }
    }

    // The report, once sent, stores today under the program's own key.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    // OnCrashReportSent stores the date under the key of g_strTitleCopy, so the title is swapped
    // for the test's and then restored.
    const std::string savedTitle = g_strTitleCopy;
    g_strTitleCopy = CrashTitle;
    OnCrashReportSent();
    g_strTitleCopy = savedTitle;
    std::string stored;
    EXPECT_EQ(S_OK, ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), "LastErrorReportTime", stored, true));
    EXPECT_EQ(Today(), stored);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    DeleteFileA(marker.c_str());
}

namespace
{
// Runs the crash hook in a copy of this program inside a job of its own and returns how many programs
// the job held: 2 when the hook started the report copy, 1 when it did not.
DWORD CrashRestartPrograms(const std::string& folder)
{
    const std::string program = ThisProgramPath();
    // The program path is quoted because it may contain spaces.
    std::string commandLine = "\"" + program + "\" --crash-restart \"" + CrashTitle + "\"";
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // Started suspended so that it is in the job before it can start a child. Children then join
    // the same job.
    if (!job || !CreateTestProcess(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                   folder.c_str(), &si, &pi))
    {
        // 0 fails both expectations of the callers, which want 1 or 2.
        ADD_FAILURE() << "the crashing copy did not start: " << GetLastError();
        return 0;
    }
    EXPECT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
    ResumeThread(pi.hThread);
    EXPECT_EQ(1u, WaitForExit(pi, 120000));
    // The hook starts the report copy before the crashing copy ends.
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
    // TotalProcesses counts every process ever in the job, including ones that have already ended,
    // so a report copy that has already exited is still counted.
    EXPECT_TRUE(QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting, sizeof(accounting),
                                          nullptr));
    CloseHandle(job);
    return accounting.TotalProcesses;
}
} // namespace

// A standard user may not write the machine's key: the date of the report sent is kept in the user's
// copy, so a second crash on the same day sends nothing.
TEST(DovenmereApp, WithoutRightsToTheMachineKeyTwoCrashesOnADaySendOneReport)
{
    const std::string key = std::string("Software\\Quillfern\\") + CrashTitle;
    const std::string folder = TestFolder("DovenmereCrashRestartUser");
    const std::string marker = folder + "\\showexception.txt";
    // Clears both the machine's and the user's copy of the key, and the marker, before and after
    // the test.
    const auto clear = [&key, &marker]() {
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
        RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
        DeleteFileA(marker.c_str());
    };
    clear();
    {
        // While this object lives, writes to the machine's key are refused, as for a standard
        // user.
        CRefusedWrites refused("HKLM");
        EXPECT_EQ(2u, CrashRestartPrograms(folder));
        ASSERT_TRUE(WaitForFirstLine(marker, 120000));
        // The report copy sends the mail, storing the date first.
        const std::string savedTitle = g_strTitleCopy;
        g_strTitleCopy = CrashTitle;
        OnCrashReportSent();
        g_strTitleCopy = savedTitle;
        // The date stored in the user's copy suppresses the second report even though the
        // machine's key holds nothing.
        EXPECT_EQ(1u, CrashRestartPrograms(folder)) << "a second report copy started";
    }
    std::string stored;
    EXPECT_EQ(S_OK, ReadRegistryString(HKEY_CURRENT_USER, key.c_str(), "LastErrorReportTime", stored, false));
    EXPECT_EQ(Today(), stored);
    // The machine's key must hold no date at all, so the date read above came only from the user's
    // copy.
    EXPECT_NE(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "LastErrorReportTime", RRF_RT_ANY, nullptr,
                                          nullptr, nullptr));
    clear();
}

TEST(DovenmereApp, TerminateOtherInstancesEndsStuckCopiesOfThisProgram)
{
    const std::string folder = TestFolder("DovenmereStuckCopy");
    const std::string copy = folder + "\\Stuck Screensaver.exe";
    ASSERT_TRUE(CopyFileA(ThisProgramPath().c_str(), copy.c_str(), FALSE));
    PROCESS_INFORMATION stuck, next;
    ASSERT_TRUE(StartProgramIn(copy, "--sleep 120000", folder, &stuck));
    // Only a copy that runs can be found by its name.
    ASSERT_TRUE(WaitForFile(SleepingNote(folder, stuck), 120000));
    // main's "--terminate-others" branch runs TerminateOtherInstances and returns 0.
    ASSERT_TRUE(StartProgramIn(copy, "--terminate-others", folder, &next));
    // The new copy goes on; the stuck one ends with exit code 9.
    EXPECT_EQ(0u, WaitForExit(next, 120000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(stuck.hProcess, 60000));
    DWORD code = 0;
    GetExitCodeProcess(stuck.hProcess, &code);
    // 9 is the exit code the stuck copy is ended with.
    EXPECT_EQ(9u, code);
    // Only does anything if the wait above timed out; it makes sure the copy ends before the files
    // are deleted.
    TerminateProcess(stuck.hProcess, 0);
    WaitForSingleObject(stuck.hProcess, 10000);
    CloseHandle(stuck.hProcess);
    CloseHandle(stuck.hThread);
    DeleteFileA(SleepingNote(folder, stuck).c_str());
    DeleteFileA(copy.c_str());
}

// After the run, the settings program asked for by "S" is started from the system folder by its name with
// underscores (on NTFS, when it exists) or its plain name; when neither starts, the failure is logged.
TEST(DovenmereApp, SettingsProgramStartsAfterTheRunWhenAsked)
{
    const std::string title = "Coverage Test 3D Screensaver";
    const std::string system = SystemFolderPath();
    const std::string plain = system + "\\" + title + ".scr";
    const std::string underscored = system + "\\Coverage_Test_3D_Screensaver.scr";
    // The file the started program is expected to write, holding its command line.
    const std::string started = system + "\\started.txt";
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string standIn = module;
    // The program copied into the system folder under the settings names lies next to the test
    // program.
    standIn = standIn.substr(0, standIn.find_last_of('\\') + 1) + "FakeSceneProgram.exe";
    ASSERT_TRUE(FileExists(standIn)) << standIn;
    char fileSystem[MAX_PATH + 1] = {};
    ASSERT_TRUE(GetVolumeInformationA("C:\\", nullptr, 0, nullptr, nullptr, nullptr, fileSystem, sizeof(fileSystem)));
    // The underscored name is used only when drive C: is NTFS, so the expected program differs by
    // file system.
    const bool ntfs = _stricmp(fileSystem, "NTFS") == 0;

    const struct
    {
        const char* name;
        bool asked, underscoreFile, plainFile;
        std::string expected; // empty: nothing starts
    } cases[] = {
        {"both forms", true, true, true, ntfs ? underscored : plain},
        {"plain form", true, false, true, plain},
        {"underscores only", true, true, false, ntfs ? underscored : ""},
        {"not asked", false, true, true, ""},
        {"none", true, false, false, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts with neither settings program and no note in the system folder.
        DeleteFileA(plain.c_str());
        DeleteFileA(underscored.c_str());
        DeleteFileA(started.c_str());
        if (c.underscoreFile)
        {
            ASSERT_TRUE(CopyFileA(standIn.c_str(), underscored.c_str(), FALSE));
        }
        if (c.plainFile)
        {
            ASSERT_TRUE(CopyFileA(standIn.c_str(), plain.c_str(), FALSE));
        }
        CPlainApp app("");
        app.m_strTitle = title;
        app.m_bOpenSettingsOnExit = c.asked;
        CLogCapture log;
        // The frame's loop ends at once.
        PostQuitMessage(0);
        app.Run();
        MSG message;
        // Removes any quit message that Run did not take, so the next case's Run does not end
        // because of this one.
        while (PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
        {
        }
        if (!c.asked)
        {
            EXPECT_FALSE(log.Has("Opening settings window")) << log.Text();
            EXPECT_FALSE(FileExists(started));
        }
        else if (c.expected.empty())
        {
            // The failure names the plain path with error 2, file not found, even when an
            // underscored file exists on a volume that is not NTFS.
            EXPECT_TRUE(log.Has("Opening settings window: " + plain + " ... failed (2)\n"))
                << log.Text();
            EXPECT_FALSE(FileExists(started));
        }
        else
        {
            EXPECT_TRUE(log.Has("Opening settings window: " + c.expected + " ... succeeded\n")) << log.Text();
            // The started program ran with its quoted path alone, no switch.
            ASSERT_TRUE(WaitForFirstLine(started, 120000));
            EXPECT_EQ("\"" + c.expected + "\"", FirstLine(started));
        }
    }
    DeleteFileA(plain.c_str());
    DeleteFileA(underscored.c_str());
    DeleteFileA(started.c_str());
    DeleteFileA((system + "\\ended.txt").c_str());
}

TEST(DovenmereApp, ShutdownWritesBackOnlyTheDisplaySwitchesToggledInTheRun)
{
    const struct
    {
        bool fpsChanged;
        int showFPS;
        bool widescreenChanged, widescreen;
        const char* storedFPS;        // null: not written
        const char* storedWidescreen; // null: not written
    } cases[] = {
        {false, 1, false, true, nullptr, nullptr},
        {true, 1, false, false, "2: 1", nullptr},
        {true, 2, false, false, "2: 1", nullptr},
        {true, 0, true, true, "2: 0", "2: 1"},
        {false, 0, true, false, nullptr, "2: 0"},
    };
    // Rows with a changed flag write their switch and the others write nothing. Any nonzero
    // ShowFPS, such as 2, is stored as "2: 1".
    for (const auto& c : cases)
    {
        CPlainApp app("");
        const std::string key = app.GetSettingsKey();
        // The whole key is deleted first, so any value found afterwards was written by this
        // shutdown.
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
        app.m_bFPSChanged = c.fpsChanged;
        app.m_nShowFPS = c.showFPS;
        app.m_bWidescreenChanged = c.widescreenChanged;
        app.m_bWidescreenEmulation = c.widescreen;
        // DeleteDeviceObjects is where the toggled switches are written back.
        EXPECT_EQ(0, app.DeleteDeviceObjects());
        const std::string label = std::to_string(c.fpsChanged) + std::to_string(c.showFPS) +
                                  std::to_string(c.widescreenChanged) + std::to_string(c.widescreen);
        std::string value;
        const bool fpsWritten = ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), "ShowFPS", value, true) == S_OK;
        EXPECT_EQ(c.storedFPS != nullptr, fpsWritten) << label;
        if (c.storedFPS && fpsWritten)
        {
            EXPECT_EQ(c.storedFPS, value) << label;
        }
        const bool wideWritten =
            ReadRegistryString(HKEY_LOCAL_MACHINE, key.c_str(), "WidescreenMode", value, true) == S_OK;
        EXPECT_EQ(c.storedWidescreen != nullptr, wideWritten) << label;
        if (c.storedWidescreen && wideWritten)
        {
            EXPECT_EQ(c.storedWidescreen, value) << label;
        }
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
    }
}

namespace
{
// The wall clock under the frame clock of the frame-rate test, moved by hand.
struct CWallClock
{
    // Static, so the frame clock's CWallClock and the CWallTimer read the same time, moved by
    // hand.
    static double s_dNow;
    double GetTime() const { return s_dNow; }
};
double CWallClock::s_dNow = 0.0;

// The multimedia clock's stand-in: the wall clock, never paused.
class CWallTimer : public CTimer
{
public:
    double GetTime() override { return CWallClock::s_dNow; }
};

// The "Average FPS" line of the text without its time stamp; empty without one.
std::string AverageFpsLine(const std::string& text)
{
    // Returns from "Average FPS: " to the end of its line, which leaves out the time stamp before
    // it.
    const size_t at = text.find("Average FPS: ");
    if (at == std::string::npos)
        return std::string();
    return text.substr(at, text.find('\n', at) - at);
}
} // namespace

// The shutdown's frame-rate line comes from the application clock alone: time while that clock
// is paused (device lost, monitor off, a screenshot) counts neither in the average nor in the
// rates, and without a rate above 1 the line says so.
TEST(DovenmereApp, FrameRateLineComesFromTheApplicationClockAlone)
{
    struct TRun
    {
        int m_nFrames;
        double m_dStep;        // seconds before each frame (none before the very first)
        double m_dPauseBefore; // seconds of the wall clock with the frame clock paused
    };
    const struct
    {
        const char* m_szName;
        std::vector<TRun> m_Runs;
        const char* m_szLine;
    } cases[] = {
        // 36 frames after the first in 6 s of the frame clock, eight a second before a minute's pause,
        // four after.
        {"paused between frames", {{25, 0.125, 0.0}, {12, 0.25, 60.0}}, "Average FPS: 6.0 (lowest: 4.0, highest: 8.0)"},
        {"shorter than a second", {{8, 0.125, 0.0}},
         "Average FPS: 8.0 (lowest and highest: no one-second rate above 1 was counted)"},
        {"a frame every two seconds", {{4, 2.0, 0.0}},
         "Average FPS: 0.5 (lowest and highest: no one-second rate above 1 was counted)"},
        {"one frame", {{1, 0.0, 0.0}}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szName);
        // Every case starts the wall clock at the same 1000 s.
        CWallClock::s_dNow = 1000.0;
        CGlobalRealTimer<CWallClock> frameClock;
        CPlainApp app("");
        // The app's clock reads the frame clock, so pausing the frame clock stops the time the
        // statistics see.
        app.m_Timer = CLocalTimer(1.0f, 0.0f, &frameClock);
        // The app owns m_pRealTimer, so the old timer is deleted before the never-paused wall
        // timer takes its place.
        delete app.m_pRealTimer;
        app.m_pRealTimer = new CWallTimer();
        bool first = true;
        for (const TRun& run : c.m_Runs)
        {
            // The wall clock jumps only while the frame clock is paused, so the frame clock does
            // not move with it.
            frameClock.Pause();
            CWallClock::s_dNow += run.m_dPauseBefore;
            frameClock.Resume();
            for (int frame = 0; frame < run.m_nFrames; ++frame)
            {
                if (!first)
                    CWallClock::s_dNow += run.m_dStep;
                first = false;
                // The frame clock is updated first, so CountStatisticsFrame sees this frame's
                // time.
                frameClock.Update();
                app.CountStatisticsFrame();
            }
        }
        CLogCapture log;
        // The average line is logged by DeleteDeviceObjects, so it is captured here.
        EXPECT_EQ(0, app.DeleteDeviceObjects());
        EXPECT_EQ(c.m_szLine, AverageFpsLine(log.Text()));
    }
}

namespace
{
// Two adapter entries over Wine's one adapter, each listing its desktop mode third.
void FillTwoAdapters(CPlainApp& app, const D3DDISPLAYMODE& desktop)
{
    // The desktop mode is always at index 2, the index the cases below expect whenever the desktop
    // is chosen.
    const D3DModeInfo modes[4] = {{1920, 1440, D3DFMT_X8R8G8B8, 0x40, D3DFMT_D24S8},
                                  {1400, 1050, D3DFMT_X8R8G8B8, 0x40, D3DFMT_D24S8},
                                  {desktop.Width, desktop.Height, desktop.Format, 0x40, D3DFMT_D24S8},
                                  {720, 576, D3DFMT_X8R8G8B8, 0x40, D3DFMT_D24S8}};
    // Two entries, both for the one real adapter (ordinal 0), so that adapter 1's own settings can
    // be tested.
    app.m_dwNumAdapters = 2;
    app.m_dwNumMonitors = 2;
    for (UINT a = 0; a < 2; ++a)
    {
        D3DAdapterInfo& adapter = app.m_Adapters[a];
        adapter.AdapterOrdinal = 0;
        adapter.dwNumDevices = 1;
        // Device 1 and mode 99 are marks outside the lists. SelectDisplayMode sets the device to
        // 0, and the other adapter keeping 99 shows it was not touched.
        adapter.dwCurrentDevice = 1;
        adapter.devices[0].dwNumModes = 4;
        adapter.devices[0].dwCurrentMode = 99;
        for (int m = 0; m < 4; ++m)
            adapter.devices[0].modes[m] = modes[m];
        app.m_Monitors[a].AdapterOrdinal = static_cast<int>(a);
        snprintf(app.m_Monitors[a].strMonitorDesc, sizeof(app.m_Monitors[a].strMonitorDesc), "Monitor Number %u", a);
    }
}
} // namespace

// The display mode of an adapter: its own settings, else the plain ones; its desktop mode when asked or in
// wallpaper mode; the first mode when the stored one is not listed.
TEST(DovenmereApp, DisplayModeComesFromTheAdaptersSettingsOrItsDesktop)
{
    IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(nullptr, d3d);
    D3DDISPLAYMODE desktop = {};
    ASSERT_EQ(D3D_OK, d3d->GetAdapterDisplayMode(0, &desktop));
    // None of the fixed widths may equal the desktop's, so finding the desktop can only give index
    // 2.
    ASSERT_NE(1920u, desktop.Width);
    ASSERT_NE(1400u, desktop.Width);
    ASSERT_NE(720u, desktop.Width);
    char desktopText[128];
    snprintf(desktopText, sizeof(desktopText), "%ux%ux%s", unsigned(desktop.Width), unsigned(desktop.Height),
             CD3DApplication::GetD3DFormatName(desktop.Format));

    struct Setting
    {
        const char* name;
        int value;
    };
    // Keys ending in "1" belong to adapter 1 and win over the plain ones, as UseDesktopRes1 0 over
    // UseDesktopRes 1 shows. Adapter 0 ignores "ModeWidth1". An unlisted 999x600 falls to mode 0
    // but logs the mode asked for. The wallpaper takes the desktop even with UseDesktopRes 0.
    const struct
    {
        const char* what;
        UINT adapter;
        bool wallpaper;
        std::vector<Setting> settings;
        DWORD mode;
        std::string logged;
    } cases[] = {
        {"the plain desktop switch for adapter 1", 1, false,
         {{"UseDesktopRes", 1}, {"ModeWidth1", 1400}, {"ModeHeight1", 1050}, {"ModeFormat1", 22}}, 2,
         std::string("Setting desktop resolution: ") + desktopText},
        {"adapter 1's own values", 1, false,
         {{"UseDesktopRes", 1}, {"UseDesktopRes1", 0}, {"ModeWidth1", 1400}, {"ModeHeight1", 1050},
          {"ModeFormat1", 22}, {"ModeWidth", 720}, {"ModeHeight", 576}, {"ModeFormat", 22}},
         1, "Setting video mode: 1400x1050xD3DFMT_X8R8G8B8"},
        {"the plain mode for adapter 1", 1, false,
         {{"UseDesktopRes", 0}, {"ModeWidth", 720}, {"ModeHeight", 576}, {"ModeFormat", 22}}, 3,
         "Setting video mode: 720x576xD3DFMT_X8R8G8B8"},
        {"adapter 0's plain mode", 0, false,
         {{"ModeWidth", 1400}, {"ModeHeight", 1050}, {"ModeFormat", 22}, {"ModeWidth1", 720}}, 1,
         "Setting video mode: 1400x1050xD3DFMT_X8R8G8B8"},
        {"a mode the adapter does not list", 0, false, {{"ModeWidth", 999}, {"ModeHeight", 600}, {"ModeFormat", 22}},
         0, "Setting video mode: 999x600xD3DFMT_X8R8G8B8"},
        {"the wallpaper's desktop", 1, true,
         {{"UseDesktopRes", 0}, {"ModeWidth1", 1400}, {"ModeHeight1", 1050}, {"ModeFormat1", 22}}, 2,
         std::string("Setting video mode: ") + desktopText},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CPlainApp app("");
        // The D3D object is only borrowed. The pointer is cleared before each app goes out of
        // scope, and the test releases the object itself at the end.
        app.m_pD3D = d3d;
        app.m_bWallpaperMode = c.wallpaper;
        FillTwoAdapters(app, desktop);
        for (const Setting& setting : c.settings)
            app.m_Settings.Get(setting.name) = SettingsValue(setting.value);
        CLogCapture log;
        app.SelectDisplayMode(c.adapter);
        EXPECT_EQ(0u, app.m_Adapters[c.adapter].dwCurrentDevice);
        EXPECT_EQ(c.mode, app.m_Adapters[c.adapter].devices[0].dwCurrentMode);
        EXPECT_EQ(99u, app.m_Adapters[1 - c.adapter].devices[0].dwCurrentMode) << "the other adapter is left alone";
        EXPECT_TRUE(log.Has("Monitor Monitor Number " + std::to_string(c.adapter) + ":\n")) << log.Text();
        EXPECT_TRUE(log.Has(c.logged + "\n")) << log.Text();
        app.m_pD3D = nullptr;
    }

    // Started as a wallpaper, the one-time set-up chooses a window and the desktop mode of the monitor in use.
    {
        CPlainApp app("/w");
        app.m_pD3D = d3d;
        FillTwoAdapters(app, desktop);
        // Monitor 1 is in use, so only adapter 1's mode may change.
        app.m_dwCurMonitor = 1;
        CLogCapture log;
        // OneTimeSceneInit returns 0, switches to a window and picks the desktop mode (index 2)
        // for that adapter.
        EXPECT_EQ(0, app.OneTimeSceneInit());
        EXPECT_TRUE(app.m_bWindowed);
        EXPECT_EQ(2u, app.m_Adapters[1].devices[0].dwCurrentMode);
        EXPECT_EQ(99u, app.m_Adapters[0].devices[0].dwCurrentMode);
        EXPECT_TRUE(log.Has("Switching to windowed mode\n")) << log.Text();
        app.m_pD3D = nullptr;
    }
    d3d->Release();
}

// After a device reset the frame clock runs again, but not after a failed one; the filtering is applied in both cases.
TEST(DovenmereApp, RestoredDeviceResumesTheClockOnlyAfterASuccessfulReset)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    CDeviceManager* manager = CDeviceManager::GetInstance();
    manager->SetDevice(device.GetDevice());
    CPlainApp app("");
    // The app's present parameters come from the test device, so a reset uses parameters that
    // device accepts.
    app.m_d3dpp = device.GetPresentParameters();
    app.m_pPresentParams = nullptr;
    CTimer* clock = GetGlobalTimer();
    // Sleeps 30 ms, updates the clock and reports whether its time grew, which is false while it
    // is paused.
    auto advances = [clock]() {
        const double before = clock->GetTime();
        Sleep(30);
        clock->Update();
        return clock->GetTime() > before;
    };
    ASSERT_TRUE(advances());

    clock->Pause();
    EXPECT_FALSE(advances());
    // Set to 77 so that the default states put back by the restore show up as 0.
    manager->SetRenderState(D3DRS_ALPHAREF, 77);
    // Only the next Reset fails, with D3DERR_DEVICELOST; the one after succeeds.
    device.GetDevice()->FailCall(CCountingDevice::Call_Reset, D3DERR_DEVICELOST, 1);
    CLogCapture log;
    // The restore returns S_OK even when the reset failed; only the log tells of the failure.
    EXPECT_EQ(S_OK, app.RestoreDeviceObjects());
    device.GetDevice()->StopFailing();
    EXPECT_TRUE(log.Has("FAILED to reset device: D3DERR_DEVICELOST\n")) << log.Text();
    EXPECT_FALSE(advances()) << "the clock stays paused";
    EXPECT_EQ(0u, manager->GetRenderState(D3DRS_ALPHAREF)) << "the default states are applied anyway";

    EXPECT_EQ(S_OK, app.RestoreDeviceObjects());
    EXPECT_TRUE(advances()) << "the clock runs again";
    // D3DCMP_GREATER for alpha testing is among the default states the restore applies.
    EXPECT_EQ(DWORD(D3DCMP_GREATER), manager->GetRenderState(D3DRS_ALPHAFUNC));
    CDeviceManager::DeleteInstance();
}

namespace
{
// The wallpaper's start-up up to the frame's first look at the adapters, where the process ends
// with what it saw: the milliseconds since the start-up began (at most 0xFFFF), plus 0x10000 when
// the program counts as started by the shell, 0x20000 when the log says "Autorun" and 0x40000
// when it slept 5 s or longer on the way.
class CWallpaperStartProbe : public CPlainApp
{
public:
    // The start time is taken at construction, before Create begins the start-up.
    CWallpaperStartProbe() : CPlainApp("/w"), m_dwStart(GetTickCount()) {}
    HRESULT ConfirmDevice(D3DCAPS9*, DWORD, D3DFORMAT) override
    {
        // Capped at 0xFFFF so the time stays in the low 16 bits and never reaches the flag bits.
        // 70000 ms, for example, is reported as 65535.
        const DWORD elapsed = std::min<DWORD>(GetTickCount() - m_dwStart, 0xFFFF);
        const bool autorun = g_Log.GetText().find("Autorun\n") != std::string::npos;
        // The process ends here, at the frame's first adapter check, with the time and the three
        // flags packed into its exit code.
        ExitProcess(elapsed | (IsStartedByExplorer() ? 0x10000 : 0) | (autorun ? 0x20000 : 0) |
                    (m_dwLongestSleep >= 5000 ? 0x40000 : 0));
    }
    void SleepWithTimerResolution(DWORD milliseconds) override
    {
        // Keeps the longest sleep asked for, then sleeps as the base class does.
        m_dwLongestSleep = std::max(m_dwLongestSleep, milliseconds);
        CPlainApp::SleepWithTimerResolution(milliseconds);
    }

private:
    DWORD m_dwStart;
    DWORD m_dwLongestSleep = 0;
};

int RunWallpaperStartProbe()
{
    CWallpaperStartProbe app;
    // Create runs the start-up, and reaching ConfirmDevice ends the process there.
    app.Create(GetModuleHandleA(nullptr));
    return 1; // the frame never looked at an adapter
}

// The first "explorer.exe" of the session's process list, or 0.
DWORD FirstShellProcess()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    DWORD found = 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    // The loop stops at the first match. lstrcmpiA compares without regard to case.
    for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szExeFile, "explorer.exe") == 0)
            found = entry.th32ProcessID;
    CloseHandle(snapshot);
    return found;
}

// This program with the arguments as a child of the given process, or of this one (null).
bool StartChildOf(HANDLE parent, const std::string& arguments, const std::string& folder, PROCESS_INFORMATION* pi)
{
    const std::string program = ThisProgramPath();
    std::string commandLine = "\"" + program + "\" " + arguments;
    STARTUPINFOEXA si = {};
    si.StartupInfo.cb = sizeof(si);
    SIZE_T size = 0;
    // The first call only reports the size the list needs; the second fills the buffer made from
    // that size.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size))
        return false;
    // With no parent given, ok stays true and the child is a child of this process.
    bool ok = !parent || UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent,
                                                   sizeof(parent), nullptr, nullptr);
    *pi = {};
    // EXTENDED_STARTUPINFO_PRESENT makes CreateProcess read the attribute list; cb was set to the
    // size of the extended structure for the same reason.
    ok = ok && CreateTestProcess(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                                 EXTENDED_STARTUPINFO_PRESENT, nullptr, folder.c_str(), &si.StartupInfo, pi);
    // The list is freed whether the start succeeded or not.
    DeleteProcThreadAttributeList(si.lpAttributeList);
    return ok;
}
} // namespace

// Started by the shell (its parent is the session's first "explorer.exe", as at log-on through the Run
// value), the wallpaper logs "Autorun" and waits 5 s before its frame starts; started by any other
// program it goes straight on.
TEST(DovenmereApp, WallpaperStartedByTheShellWaitsBeforeItsFrame)
{
    const std::string folder = TestFolder("DovenmereWallpaperStart");
    const DWORD shellId = FirstShellProcess();
    ASSERT_NE(0u, shellId) << "no explorer.exe runs in this session";
    // PROCESS_CREATE_PROCESS is the right needed to name the shell as the new process's parent.
    HANDLE shell = OpenProcess(PROCESS_CREATE_PROCESS | SYNCHRONIZE, FALSE, shellId);
    ASSERT_NE(nullptr, shell);
    struct Case
    {
        const char* what;
        HANDLE parent;
        bool byShell;
    } const cases[] = {{"started by the shell", shell, true}, {"started by another program", nullptr, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(StartChildOf(c.parent, "--wallpaper-start", folder, &pi)) << GetLastError();
        // WaitForExit returns the exit code, which holds the probe's packed time and flags.
        const DWORD code = WaitForExit(pi, 60000);
        ASSERT_NE(1u, code) << "the frame never looked at an adapter";
        EXPECT_EQ(c.byShell, (code & 0x10000) != 0) << std::hex << code;
        EXPECT_EQ(c.byShell, (code & 0x20000) != 0) << "the log line \"Autorun\"";
        EXPECT_EQ(c.byShell, (code & 0x40000) != 0) << "the 5 s wait";
        // The low 16 bits hold the milliseconds to the frame, capped at 0xFFFF.
        const DWORD elapsed = code & 0xFFFF;
        if (c.byShell)
        {
            EXPECT_GE(elapsed, 5000u);
        }
        // Printed for information only; a child not started by the shell has no bound on its time
        // to check.
        printf("%s: %lu ms to the frame\n", c.what, static_cast<unsigned long>(elapsed));
    }
    CloseHandle(shell);
}

// Where the log folder refuses writes (a standard user's system folder, or a "LogsRootDir" of the
// machine's), the log goes to the user's own folder under the local application data, its first line
// included, and nothing is left in the refused folder. Both levels of that folder are made by the
// program: each case starts without them.
TEST(DovenmereApp, ARefusedLogFolderPutsTheLogInTheUsersOwnFolder)
{
    const std::string folder = TestFolder("DovenmereUserLog");
    char localData[MAX_PATH] = {};
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, localData));
    // Used only for its names, so it is never run.
    const CPlainApp app("/w");
    const std::string name = "\\" + app.m_strAppName + ".log";
    const std::string companyFolder = std::string(localData) + "\\Quillfern";
    const std::string ownFolder = companyFolder + "\\Dovenmere 3D Screensaver";
    const std::string userLog = ownFolder + name;
    // The file goes first, then the inner folder, then the outer one. RemoveDirectoryA removes
    // only empty folders, so a folder with other content stays, and the check below then fails.
    const auto removeOwnFolders = [&] {
        DeleteFileA(userLog.c_str());
        RemoveDirectoryA(ownFolder.c_str());
        RemoveDirectoryA(companyFolder.c_str());
    };
    const struct
    {
        const char* what;
        std::string logsRootDir; // empty: not set
        std::string refusedLog;
    } cases[] = {{"system folder", "", SystemFolderPath() + name}, {"LogsRootDir", folder, folder + name}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        CRegistryValues registry;
        // DisableLogging is removed so that the child writes a log at all.
        registry.Remove(CompanyKey, "DisableLogging");
        if (c.logsRootDir.empty())
            registry.Remove(CompanyKey, "LogsRootDir");
        else
            registry.Set(CompanyKey, "LogsRootDir", c.logsRootDir.c_str());
        removeOwnFolders();
        // Neither level of the user's folder may exist, so the log found afterwards proves the
        // program made both.
        ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(companyFolder.c_str()))
            << companyFolder << " holds more than this test's log";
        DeleteFileA(c.refusedLog.c_str());
        // While this object lives, writes to the log folder are refused.
        CRefusedWrites refused("LOG");
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(StartChildOf(nullptr, "--wallpaper-start", folder, &pi)) << GetLastError();
        EXPECT_NE(1u, WaitForExit(pi, 120000)) << "the frame never looked at an adapter";
        // The program has ended: its log is complete.
        ASSERT_TRUE(FileExists(userLog));
        // After the time stamp, the first line starts with the wallpaper's title and the version,
        // since the child runs with "/w".
        EXPECT_EQ(0u, StripTimeStamp(FirstLine(userLog)).find(app.m_strWallpaperTitle + " 1.0 ("))
            << FirstLine(userLog);
        EXPECT_FALSE(FileExists(c.refusedLog));
        removeOwnFolders();
    }
}

// Called by main's first branch, which passes it the switch text itself, "--loading-run" or
// "--help-run".
int RunLoadingProgram(const char* mode);

// Each special switch is checked before Google Test sees the arguments; only without one do the
// tests run.
int main(int argc, char** argv)
{
    if (argc >= 2 && (strcmp(argv[1], "--loading-run") == 0 || strcmp(argv[1], "--help-run") == 0))
        return RunLoadingProgram(argv[1]);
    // The crash hook with the title of the test; its report copy is this program with "/SHOWEXCEPTION",
    // which notes its command line in the working folder.
    if ((argc == 3 || argc == 4) && strcmp(argv[1], "--crash-restart") == 0)
    {
        // The title sets the key the crash hook reads, and a fourth argument is a log file to open
        // before the hook runs.
        g_strTitleCopy = argv[2];
        if (argc == 4)
            g_Log.OpenLogFile(argv[3], "w+");
        OnCrashRestart();
    }
    if (argc >= 2 && strcmp(argv[1], "/SHOWEXCEPTION") == 0)
    {
        // The report copy writes its whole command line into its working folder, where the crash
        // test reads it back.
        if (FILE* file = fopen("showexception.txt", "w"))
        {
            fprintf(file, "%s\n", GetCommandLineA());
            fclose(file);
        }
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--terminate-others") == 0)
    {
        TerminateOtherInstances();
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "--wallpaper-start") == 0)
        return RunWallpaperStartProbe();
    if (argc == 3 && strcmp(argv[1], "--sleep") == 0)
    {
        // Tells the test that it runs: a note named by its process id in its working folder.
        char note[64];
        // The note carries the process id, so the test can wait for the copy it started and not
        // for another one.
        snprintf(note, sizeof(note), "sleeping-%lu.txt", GetCurrentProcessId());
        if (FILE* file = fopen(note, "w"))
            fclose(file);
        // The argument is the time to sleep in milliseconds.
        Sleep(static_cast<DWORD>(atoi(argv[2])));
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Installed after Google Test has taken its own switches and before any test runs.
    InstallTestProgramGuard();
    return RUN_ALL_TESTS();
}
