// The analytics client's stored identity and query, and screenshots.
#include <Engine/GoogleAnalytics4.h>
#include <Engine/HttpSender.h>
#include <Engine/Screenshot.h>

#include <gtest/gtest.h>

#include <d3dx9.h>
#include <shlobj.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestDevice.h"

// The client keeps the id, session count and first-visit flag it was built with; resolution and
// language go into the query, while app name, version and user properties stay out of it.
TEST(GoogleAnalytics4Client, KeepsIdentityPropertiesAndQuery)
{
    GoogleAnalytics4 client("1234-ABCD", 42, true);
    EXPECT_EQ("1234-ABCD", client.GetClientId());
    EXPECT_EQ(42, client.GetSessionCount());
    EXPECT_TRUE(client.IsFirstVisit());

    client.SetAppName("My_Scene");
    client.SetAppVersion("1.0.1234");
    client.SetScreenResolution("1280x1024");
    client.SetLanguage("de");
    client.SetUserProperty("is_wallpaper", "False");
    // Setting a key again replaces its value, so the three properties below are app_name,
    // app_version and is_wallpaper.
    client.SetUserProperty("is_wallpaper", "True");
    EXPECT_EQ("v=2&tid=&cid=1234-ABCD&seg=1&sr=1280x1024&ul=de", client.GetQuery());
    const auto& properties = client.GetUserProperties();
    EXPECT_EQ("My_Scene", properties.at("app_name"));
    EXPECT_EQ("1.0.1234", properties.at("app_version"));
    EXPECT_EQ("True", properties.at("is_wallpaper"));
    EXPECT_EQ(3u, properties.size());

    // Without an endpoint every hit is counted as sent, but no connection or request is opened.
    EXPECT_EQ(0, client.GetHitCount());
    client.SendEvent("supportSession");
    EXPECT_EQ(1, client.GetHitCount());
    // Sending the first hit clears the first-visit flag.
    EXPECT_FALSE(client.IsFirstVisit());
    // A screen view is a page view and a screen-view event.
    client.SendScreenView("My_Scene/Screensaver");
    // The count goes from 1 to 3 here, and the timing hit below adds one more, to 4.
    EXPECT_EQ(3, client.GetHitCount());
    client.SendTiming(1500);
    EXPECT_EQ(4, client.GetHitCount());
    ASSERT_NE(nullptr, client.GetSender());
    EXPECT_EQ(nullptr, client.GetSender()->GetConnection());
    EXPECT_EQ(nullptr, client.GetSender()->GetRequest());
    // The query every hit starts from is unchanged by the hits.
    EXPECT_EQ("v=2&tid=&cid=1234-ABCD&seg=1&sr=1280x1024&ul=de", client.GetQuery());
}

// Any exception other than std::invalid_argument escapes the catch and fails the test through
// gtest; reaching FAIL means nothing was thrown.
TEST(ScreenshotFunction, NullDeviceThrows)
{
    try
    {
        Screenshot(0, false, nullptr, "Title", "never.jpg");
        FAIL() << "no exception";
    }
    catch (const std::invalid_argument& error)
    {
        EXPECT_STREQ("Function \"Screenshot\": LPDIRECT3DDEVICE9 lpDevice is NULL.", error.what());
    }
}

TEST(ScreenshotFunction, FileNamesFillGapsFirstAndGoOnWithThreeDigits)
{
    char folder[MAX_PATH] = {};
    ASSERT_TRUE(SHGetSpecialFolderPathA(nullptr, folder, CSIDL_MYPICTURES, TRUE));
    // "%02i" pads to two digits but never cuts, so 1 gives "01" and 100 gives "100", as the last
    // check expects.
    auto path = [&](const char* base, int number) {
        char name[MAX_PATH + 64];
        snprintf(name, sizeof(name), "%s\\%s Screenshot %02i.jpg", folder, base, number);
        return std::string(name);
    };
    // CREATE_ALWAYS empties a file that already exists, so each touch leaves an empty file
    // whatever ran before.
    auto touch = [](const std::string& name) {
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file) << name;
        CloseHandle(file);
    };
    // Each case names the base, the numbers whose files exist beforehand and the number expected;
    // for example, files 01 and 03 present give 02, because the lowest free number is taken.
    const struct
    {
        const char* m_szBase;
        std::vector<int> m_Present;
        int m_nExpected;
    } cases[] = {
        {"Name Test", {}, 1},
        {"Name Test", {1, 2}, 3},
        {"Name Test", {1, 3}, 2},
        // "%" in the base name is taken literally.
        {"Name %s %d Test", {1}, 2},
    };
    for (const auto& c : cases)
    {
        // Clearing 1 to 4 both before and after each case keeps files left by an earlier run or
        // case from shifting the expected number.
        for (int n = 1; n <= 4; ++n)
            DeleteFileA(path(c.m_szBase, n).c_str());
        for (int n : c.m_Present)
            touch(path(c.m_szBase, n));
        EXPECT_EQ(path(c.m_szBase, c.m_nExpected), GetScreenshotFileName(c.m_szBase)) << c.m_szBase;
        for (int n = 1; n <= 4; ++n)
            DeleteFileA(path(c.m_szBase, n).c_str());
    }

    // With 01 to 99 taken the next picture is number 100.
    for (int n = 1; n <= 99; ++n)
        touch(path("Hundred Test", n));
    const std::string hundredth = GetScreenshotFileName("Hundred Test");
    EXPECT_EQ(std::string(folder) + "\\Hundred Test Screenshot 100.jpg", hundredth);
    for (int n = 1; n <= 99; ++n)
        DeleteFileA(path("Hundred Test", n).c_str());
}

TEST(ScreenshotFunction, NumberedNamesInThePicturesFolder)
{
    EXPECT_TRUE(IsRunningUnderWine());
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    char folder[MAX_PATH] = {};
    // CSIDL_FLAG_CREATE makes the Pictures folder if it is missing, so the two shots have
    // somewhere to go.
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_MYPICTURES | CSIDL_FLAG_CREATE, nullptr, 0, folder));
    const std::string first = std::string(folder) + "\\Shot Test Screenshot 01.jpg";
    const std::string second = std::string(folder) + "\\Shot Test Screenshot 02.jpg";
    DeleteFileA(first.c_str());
    DeleteFileA(second.c_str());

    // With no file name given, each call picks the next free numbered name, so two calls write 01
    // and then 02.
    EXPECT_EQ(0, Screenshot(0, false, device.GetRealDevice(), "Shot Test", nullptr));
    EXPECT_EQ(0, Screenshot(0, false, device.GetRealDevice(), "Shot Test", nullptr));
    D3DXIMAGE_INFO info = {};
    // D3DX reads the file's header: the first shot must be a JPEG, and the second only has to be a
    // readable image.
    EXPECT_EQ(S_OK, D3DXGetImageInfoFromFileA(first.c_str(), &info));
    EXPECT_EQ(D3DXIFF_JPG, info.ImageFileFormat);
    EXPECT_EQ(S_OK, D3DXGetImageInfoFromFileA(second.c_str(), &info));
    DeleteFileA(first.c_str());
    DeleteFileA(second.c_str());
}
