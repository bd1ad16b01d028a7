// The application's wallpaper parts in this process: the tray menu's items and
// states, the start-up value under the Run key (also from "/a") and the watch
// on the user's desktop wallpaper.
#include "ScreensaverAppInclude/ScreensaverApp.h"

#include <Engine/SystemHelpers.h>

#include <gtest/gtest.h>

#include "RefusedWrites.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace
{
const char* const RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const DesktopKey = "Control Panel\\Desktop";

class CTrayApp : public CScreensaverApp
{
public:
    explicit CTrayApp(const std::string& commandLine) : CScreensaverApp(commandLine) {}
    HRESULT FrameMove() override { return S_OK; }
    HRESULT LoadScene() override { return S_OK; }
    HRESULT DeleteSceneObjects() override { return S_OK; }
    HRESULT RenderScene() override { return S_OK; }
};

// "<id> <text>[ grey][ checked]" per item, "-" per separator.
std::vector<std::string> MenuItems(CScreensaverApp& app)
{
    HMENU menu = CreatePopupMenu();
    app.FillTrayMenu(menu);
    std::vector<std::string> items;
    for (int i = 0; i < GetMenuItemCount(menu); ++i)
    {
        char text[128] = {};
        MENUITEMINFOA info = {};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = sizeof(text) - 1;
        GetMenuItemInfoA(menu, static_cast<UINT>(i), TRUE, &info);
        if (info.fType & MFT_SEPARATOR)
        {
            items.push_back("-");
            continue;
        }
        std::string item = std::to_string(info.wID) + " " + text;
        if (info.fState & MFS_GRAYED)
            item += " grey";
        if (info.fState & MFS_CHECKED)
            item += " checked";
        items.push_back(item);
    }
    DestroyMenu(menu);
    return items;
}

bool ReadRunValue(std::string& value)
{
    return ReadRegistryString(HKEY_CURRENT_USER, RunKey, "QuillfernAnimatedWallpaper", value, false) == S_OK;
}

void SetRunValue(const std::string& value)
{
    WriteRegistryString(HKEY_CURRENT_USER, RunKey, "QuillfernAnimatedWallpaper", value, false);
}

void DeleteRunValue()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, RunKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS)
    {
        RegDeleteValueA(key, "QuillfernAnimatedWallpaper");
        RegCloseKey(key);
    }
}

// The Run value is this test's own; whatever was there comes back.
class WallpaperStartupValue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_bHad = ReadRunValue(m_strValue);
        DeleteRunValue();
    }
    void TearDown() override
    {
        if (m_bHad)
            SetRunValue(m_strValue);
        else
            DeleteRunValue();
    }
    bool m_bHad = false;
    std::string m_strValue;
};
} // namespace

TEST(WallpaperTray, TheMenuHoldsItsItemsInOrderWithTheirStates)
{
    std::unique_ptr<CTrayApp> app(new CTrayApp("/w"));
    app->m_bActive = 1;
    const std::vector<std::string> running = {
        "1002 Start grey", "1003 Stop", "-", "1007 Restart", "-", "1008 Enable sounds", "1009 Enable music", "-",
        "1004 Settings...", "-", "1006 Run at Windows startup", "-", "1001 Exit"};
    EXPECT_EQ(running, MenuItems(*app));

    app->m_bActive = 0;
    app->m_bRunAtStartup = true;
    app->m_Settings.Get("SoundsInWallpaper") = SettingsValue(1);
    app->m_Settings.Get("MusicInWallpaper") = SettingsValue(2);
    const std::vector<std::string> stopped = {"1002 Start",
                                              "1003 Stop grey",
                                              "-",
                                              "1007 Restart",
                                              "-",
                                              "1008 Enable sounds checked",
                                              "1009 Enable music checked",
                                              "-",
                                              "1004 Settings...",
                                              "-",
                                              "1006 Run at Windows startup checked",
                                              "-",
                                              "1001 Exit"};
    EXPECT_EQ(stopped, MenuItems(*app));
    // A dismissed menu's id 0 and unknown ids do nothing.
    app->OnTrayCommand(0);
    app->OnTrayCommand(1005);
    EXPECT_EQ(stopped, MenuItems(*app));
}

// A standard user may not write the machine's settings key: the tray's Enable sounds is kept in the
// user's copy and holds at the next start.
TEST(WallpaperTray, TheSoundsChoiceWithoutRightsToTheMachineKeyHoldsAtTheNextStart)
{
    const std::string key = CTrayApp("/w").GetSettingsKey();
    const auto clear = [&key]() {
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, key.c_str(), "SoundsInWallpaper");
        RegDeleteTreeA(HKEY_CURRENT_USER, key.c_str());
    };
    clear();
    {
        CRefusedWrites refused("HKLM");
        std::unique_ptr<CTrayApp> app(new CTrayApp("/w"));
        app->m_bActive = 0;
        app->ReadSettings();
        EXPECT_EQ("1008 Enable sounds", MenuItems(*app)[5]);
        app->OnTrayCommand(1008);
        EXPECT_EQ("1008 Enable sounds checked", MenuItems(*app)[5]);
    }
    std::unique_ptr<CTrayApp> next(new CTrayApp("/w"));
    next->ReadSettings();
    EXPECT_EQ("1008 Enable sounds checked", MenuItems(*next)[5]);
    // The machine's key was not written.
    EXPECT_NE(ERROR_SUCCESS,
              RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), "SoundsInWallpaper", RRF_RT_ANY, nullptr, nullptr, nullptr));
    clear();
}

TEST_F(WallpaperStartupValue, IsTheQuotedProgramWithTheSwitchAndGoneWhenUnchecked)
{
    std::unique_ptr<CTrayApp> app(new CTrayApp("/w"));
    const std::string commandLine = CScreensaverApp::GetWallpaperCommandLine();
    ASSERT_EQ('"', commandLine[0]);
    EXPECT_EQ(".exe\" /w", commandLine.substr(commandLine.size() - 8));

    std::string value;
    app->WriteRunAtStartup();
    EXPECT_FALSE(ReadRunValue(value)) << "nothing is written before the user toggled it";

    app->OnTrayCommand(1006);
    EXPECT_TRUE(app->m_bRunAtStartup);
    ASSERT_TRUE(ReadRunValue(value));
    EXPECT_EQ(commandLine, value);

    app->OnTrayCommand(1006);
    EXPECT_FALSE(app->m_bRunAtStartup);
    EXPECT_FALSE(ReadRunValue(value)) << value;
    // Written again at exit: still absent.
    app->WriteRunAtStartup();
    EXPECT_FALSE(ReadRunValue(value)) << value;
}

TEST_F(WallpaperStartupValue, ReadingMatchesTheProgramInAnyLetterCase)
{
    std::string upper = CScreensaverApp::GetWallpaperCommandLine();
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
    struct TCase
    {
        const char* m_Name;
        bool m_bPresent;
        std::string m_strValue;
        bool m_bBefore;
        bool m_bExpected;
    };
    const TCase cases[] = {
        {"this program", true, CScreensaverApp::GetWallpaperCommandLine(), false, true},
        {"other letter case", true, upper, false, true},
        {"empty", true, "", true, false},
        {"another program", true, "\"C:\\Other\\Wallpaper.exe\" /w", true, false},
        {"no value: unchanged", false, "", true, true},
        {"no value: unchanged off", false, "", false, false},
    };
    for (const TCase& c : cases)
    {
        if (c.m_bPresent)
            SetRunValue(c.m_strValue);
        else
            DeleteRunValue();
        std::unique_ptr<CTrayApp> app(new CTrayApp("/w"));
        app->m_bRunAtStartup = c.m_bBefore;
        app->ReadRunAtStartup();
        EXPECT_EQ(c.m_bExpected, app->m_bRunAtStartup) << c.m_Name;
    }
}

TEST_F(WallpaperStartupValue, TheStartSwitchWritesItOnlyInWallpaperMode)
{
    std::string value;
    {
        std::unique_ptr<CTrayApp> app(new CTrayApp("/a"));
        EXPECT_FALSE(ReadRunValue(value)) << "\"/a\" without \"/w\"";
    }
    std::unique_ptr<CTrayApp> app(new CTrayApp("/w /a"));
    ASSERT_TRUE(ReadRunValue(value));
    EXPECT_EQ(CScreensaverApp::GetWallpaperCommandLine(), value);
    EXPECT_FALSE(app->m_bRunAtStartup);
    EXPECT_FALSE(app->m_bRunAtStartupChanged);
    app->ReadRunAtStartup();
    EXPECT_EQ("1006 Run at Windows startup checked", MenuItems(*app)[10]);
}

TEST(WallpaperWatch, OnlyAChangedWallpaperStopsTheRunningWallpaper)
{
    std::string original;
    const bool hadOriginal = ReadRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", original, false) == S_OK;
    WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", "C:\\users\\Public\\Pictures\\Lake.bmp", false);

    std::unique_ptr<CTrayApp> app(new CTrayApp("/w"));
    app->SetupWallpaperMode();
    ASSERT_NE(nullptr, app->m_hDesktopChangeEvent);
    EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", app->m_strRememberedWallpaper);
    EXPECT_FALSE(app->HasDesktopWallpaperChanged());
    // Waits until a change has signalled the watch's event and leaves it signalled for the code to see.
    const auto waitForSignal = [&app]() {
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(app->m_hDesktopChangeEvent, 60000));
        SetEvent(app->m_hDesktopChangeEvent);
    };

    // The same file again changes nothing (Windows signals the key; Wine does not for an unchanged value).
    WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", "C:\\users\\Public\\Pictures\\Lake.bmp", false);
    Sleep(100);
    EXPECT_FALSE(app->HasDesktopWallpaperChanged());

    // Another file stops the running wallpaper; the program does not start again.
    app->m_bActive = 1;
    WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", "C:\\users\\Public\\Pictures\\Beach.bmp", false);
    waitForSignal();
    app->CheckDesktopWallpaper();
    EXPECT_EQ(0u, app->m_bActive);
    EXPECT_EQ("C:\\users\\Public\\Pictures\\Beach.bmp", app->m_strRememberedWallpaper);
    app->CheckDesktopWallpaper();
    EXPECT_EQ(0u, app->m_bActive);

    // While stopped the watch is not polled.
    WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", "C:\\users\\Public\\Pictures\\Lake.bmp", false);
    waitForSignal();
    app->CheckDesktopWallpaper();
    EXPECT_EQ("C:\\users\\Public\\Pictures\\Beach.bmp", app->m_strRememberedWallpaper);
    EXPECT_TRUE(app->HasDesktopWallpaperChanged());

    CloseHandle(app->m_hDesktopChangeEvent);
    app->m_hDesktopChangeEvent = nullptr;
    RegCloseKey(app->m_hDesktopKey);
    app->m_hDesktopKey = nullptr;
    // The prefix outlives the run: a value the test made would be the stored user's picture of
    // every later test.
    if (hadOriginal)
        WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", original, false);
    else
        RegDeleteKeyValueA(HKEY_CURRENT_USER, DesktopKey, "WallPaper");
}

// The monitor comes back on by each of its ways (the system's power-setting message, the user's
// input after the program's own power-off): the wallpaper draws again only when the user had not
// stopped it and no screen saver paused it; the pause and its mute hold until the screen saver ends.
TEST(WallpaperMonitor, ItsReturnKeepsWhatTheUserAndTheScreenSaverChose)
{
    // {02731015-4510-4526-99E6-E5A17EBD1AEA}
    static const GUID MonitorPowerOn = {0x02731015, 0x4510, 0x4526, {0x99, 0xE6, 0xE5, 0xA1, 0x7E, 0xBD, 0x1A, 0xEA}};
    const auto powerSetting = [](CScreensaverApp& app, DWORD state) {
        BYTE buffer[sizeof(POWERBROADCAST_SETTING) + sizeof(DWORD)] = {};
        POWERBROADCAST_SETTING* setting = reinterpret_cast<POWERBROADCAST_SETTING*>(buffer);
        setting->PowerSetting = MonitorPowerOn;
        setting->DataLength = sizeof(DWORD);
        memcpy(setting->Data, &state, sizeof(state));
        app.CD3DApplication::MsgProc(nullptr, WM_POWERBROADCAST, PBT_POWERSETTINGCHANGE,
                                     reinterpret_cast<LPARAM>(setting));
    };
    enum TWay
    {
        PowerSetting,
        InputAfterOwnPowerOff
    };
    enum TChoice
    {
        Running,
        Stopped,
        Paused
    };
    const struct
    {
        const char* m_Name;
        TWay m_Way;
        TChoice m_Choice;
        DWORD m_Expected;
    } cases[] = {
        {"power setting, running", PowerSetting, Running, 1},
        {"power setting, stopped", PowerSetting, Stopped, 0},
        {"power setting, paused", PowerSetting, Paused, 0},
        {"input, running", InputAfterOwnPowerOff, Running, 1},
        {"input, stopped", InputAfterOwnPowerOff, Stopped, 0},
        {"input, paused", InputAfterOwnPowerOff, Paused, 0},
    };
    // The wallpaper's poll runs at most once a second: polled until it has acted.
    const auto pollUntil = [](CScreensaverApp& app, const std::function<bool()>& done) {
        const DWORD start = GetTickCount();
        while (!done() && GetTickCount() - start < 60000)
        {
            app.PollInstanceEvents();
            Sleep(20);
        }
        return done();
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::unique_ptr<CTrayApp> app(new CTrayApp("/w"));
        app->m_Settings.Get("SoundsInWallpaper") = SettingsValue(1);
        app->m_bSoundRunning = true;
        app->m_hPauseEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        HANDLE screenSaver = nullptr;
        app->m_bActive = 1;
        if (c.m_Choice == Stopped)
            app->OnTrayCommand(1003);
        if (c.m_Choice == Paused)
        {
            // A screen saver runs (its lock exists) and has set the pause event.
            screenSaver = CreateMutexA(nullptr, FALSE, "Quillfern Screensaver mutex");
            SetEvent(app->m_hPauseEvent);
            ASSERT_TRUE(pollUntil(*app, [&] { return app->m_bPausedByScreensaver != 0; }));
        }
        const bool muted = app->m_bSoundsMutedWhileStopped;
        EXPECT_EQ(c.m_Choice != Running, muted);

        if (c.m_Way == PowerSetting)
        {
            powerSetting(*app, 0);
            ASSERT_FALSE(app->m_bMonitorOn);
            powerSetting(*app, 1);
        }
        else
        {
            app->m_bMonitorPoweredOff = 1;
            app->m_bActive = 0;
            app->OnUserInput();
            ASSERT_EQ(0u, app->m_bMonitorPoweredOff);
        }
        EXPECT_EQ(c.m_Expected, app->m_bActive);
        EXPECT_EQ(muted, app->m_bSoundsMutedWhileStopped);
        // The tray offers Start unless it draws.
        EXPECT_EQ(c.m_Expected ? "1002 Start grey" : "1002 Start", MenuItems(*app)[0]);

        if (c.m_Choice == Paused)
        {
            // The screen saver ends while the monitor is off: still nothing drawn until it is on.
            powerSetting(*app, 0);
            CloseHandle(screenSaver);
            ASSERT_TRUE(pollUntil(*app, [&] { return app->m_bPausedByScreensaver == 0; }));
            EXPECT_FALSE(app->m_bSoundsMutedWhileStopped);
            EXPECT_EQ(0u, app->m_bActive);
            powerSetting(*app, 1);
            EXPECT_EQ(1u, app->m_bActive);
        }
        CloseHandle(app->m_hPauseEvent);
        app->m_hPauseEvent = nullptr;
    }
}

// A screen saver that starts while the monitor is off pauses the wallpaper all the same: the
// monitor's return draws nothing until the screen saver ends.
TEST(WallpaperMonitor, APauseWhileTheMonitorIsOffHoldsAfterItComesOn)
{
    std::unique_ptr<CTrayApp> app(new CTrayApp("/w"));
    app->m_Settings.Get("SoundsInWallpaper") = SettingsValue(1);
    app->m_bSoundRunning = true;
    app->m_hPauseEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The program's own power-off has turned the monitor off.
    app->m_bMonitorPoweredOff = 1;
    app->m_bActive = 0;
    HANDLE screenSaver = CreateMutexA(nullptr, FALSE, "Quillfern Screensaver mutex");
    SetEvent(app->m_hPauseEvent);
    const DWORD start = GetTickCount();
    while (!app->m_bPausedByScreensaver && GetTickCount() - start < 60000)
    {
        app->PollInstanceEvents();
        Sleep(20);
    }
    ASSERT_EQ(1, app->m_bPausedByScreensaver);
    EXPECT_TRUE(app->m_bSoundsMutedWhileStopped);
    app->OnUserInput();
    EXPECT_EQ(0u, app->m_bActive);
    CloseHandle(screenSaver);
    CloseHandle(app->m_hPauseEvent);
    app->m_hPauseEvent = nullptr;
}

// A restarted copy learns from its switch why it was restarted and whether the user had stopped the
// wallpaper; a copy started by hand, or with a switch it does not know, runs as ever.
TEST(WallpaperRestart, TheSwitchCarriesTheReasonAndTheStop)
{
    const struct
    {
        const char* m_CommandLine;
        const char* m_Reason;
        bool m_bStopped;
    } cases[] = {
        {"\"C:\\Program Files\\D\\D.exe\" /w", "", false},
        {"\"C:\\Program Files\\D\\D.exe\" /w /RESTART=display", "display", false},
        {"\"C:\\Program Files\\D\\D.exe\" /w /RESTART=shell,stopped", "shell", true},
        {"\"C:\\Program Files\\D\\D.exe\" /w /RESTART=tray,stopped /other", "tray", true},
        {"\"C:\\Program Files\\D\\D.exe\" /w /RESTART=start", "start", false},
        {"\"C:\\Program Files\\D\\D.exe\" /w /RESTART=display,stoppedx", "display", false},
        {"\"C:\\Program Files\\D\\D.exe\" /w /RESTART=elsewhere,stopped", "", false},
        {"\"C:\\Program Files\\D\\D.exe\" /w /RESTART=", "", false},
        {"\"C:\\Program Files\\D\\D.exe\" /w /restart=shell,stopped", "", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_CommandLine);
        const CScreensaverApp::TRestartSwitch restart = CScreensaverApp::ParseRestartSwitch(c.m_CommandLine);
        EXPECT_EQ(c.m_Reason, restart.m_strReason);
        EXPECT_EQ(c.m_bStopped, restart.m_bStopped);
        CTrayApp app(c.m_CommandLine);
        EXPECT_EQ(c.m_Reason, app.m_Restarted.m_strReason);
    }

    // What a copy hands on: the reason it restarts for and its Stop, after the plain wallpaper
    // command, without the start-up switch "/a".
    for (const char* reason : {"display", "shell", "tray", "start"})
        for (const bool stopped : {false, true})
        {
            CTrayApp app("/w");
            app.m_strRestartReason = reason;
            app.m_bWallpaperStopped = stopped;
            const std::string commandLine = app.GetRestartCommandLine();
            SCOPED_TRACE(commandLine);
            EXPECT_EQ(0u, commandLine.find(CScreensaverApp::GetWallpaperCommandLine() + " "));
            EXPECT_EQ(std::string::npos, commandLine.find("/a"));
            CTrayApp restarted(commandLine);
            EXPECT_EQ(reason, restarted.m_Restarted.m_strReason);
            EXPECT_EQ(stopped, restarted.m_Restarted.m_bStopped);
        }
}
