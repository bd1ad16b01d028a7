// The analytics client's stored identity and query, and screenshots.
#include <Engine/GoogleAnalytics4.h>
#include <Engine/Screenshot.h>

#include <gtest/gtest.h>

#include <d3dx9.h>
#include <shlobj.h>

#include <stdexcept>
#include <string>

#include "TestDevice.h"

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
    client.SetUserProperty("is_wallpaper", "True");
    EXPECT_EQ("v=2&tid=&cid=1234-ABCD&seg=1&sr=1280x1024&ul=de", client.GetQuery());
    const auto& properties = client.GetUserProperties();
    EXPECT_EQ("My_Scene", properties.at("app_name"));
    EXPECT_EQ("1.0.1234", properties.at("app_version"));
    EXPECT_EQ("True", properties.at("is_wallpaper"));
    EXPECT_EQ(3u, properties.size());

    // Without an endpoint nothing is sent; the calls are accepted.
    client.SendEvent("supportSession");
    client.SendScreenView("My_Scene/Screensaver");
    client.SendTiming(1500);
}

TEST(ScreenshotFunction, NullDeviceThrows)
{
    try
    {
        Screenshot(0, false, nullptr, "Title", "never.jpg");
        FAIL() << "no exception";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(0, std::string(error.what()).rfind("Function \"Screenshot\": ", 0)) << error.what();
    }
}

TEST(ScreenshotFunction, NumberedNamesInThePicturesFolder)
{
    EXPECT_TRUE(IsRunningUnderWine());
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    char folder[MAX_PATH] = {};
    ASSERT_EQ(S_OK, SHGetFolderPathA(nullptr, CSIDL_MYPICTURES | CSIDL_FLAG_CREATE, nullptr, 0, folder));
    const std::string first = std::string(folder) + "\\Shot Test Screenshot 01.jpg";
    const std::string second = std::string(folder) + "\\Shot Test Screenshot 02.jpg";
    DeleteFileA(first.c_str());
    DeleteFileA(second.c_str());

    EXPECT_EQ(0, Screenshot(0, false, device.GetRealDevice(), "Shot Test", nullptr));
    EXPECT_EQ(0, Screenshot(0, false, device.GetRealDevice(), "Shot Test", nullptr));
    D3DXIMAGE_INFO info = {};
    EXPECT_EQ(S_OK, D3DXGetImageInfoFromFileA(first.c_str(), &info));
    EXPECT_EQ(D3DXIFF_JPG, info.ImageFileFormat);
    EXPECT_EQ(S_OK, D3DXGetImageInfoFromFileA(second.c_str(), &info));
    DeleteFileA(first.c_str());
    DeleteFileA(second.c_str());
}
