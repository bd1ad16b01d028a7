// The application's wallpaper parts in this process: the tray menu's items and
// states, the start-up value under the Run key (also from "/a") and the watch
// on the user's desktop wallpaper.
#include "ScreensaverAppInclude/ScreensaverApp.h"

#include <Engine/SystemHelpers.h>

#include <gtest/gtest.h>

#include "RefusedWrites.h"

#include <algorithm>
#include <cctype>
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
