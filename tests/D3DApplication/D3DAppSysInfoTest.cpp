// The machine description in the log, the operating-system name and the
// analytics identity kept under HKEY_LOCAL_MACHINE "Software\Quillfern".
#include <Engine/D3DApp.h>

#include <Engine/GoogleAnalytics4.h>
#include <Engine/Log.h>
#include <Engine/SystemHelpers.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "LoopTestApplication.h"
#include "RefusedWrites.h"

namespace
{
const char* const Key = "Software\\Quillfern";

void DeleteValue(const char* name)
{
    HKEY key;
    // Opens only the 64-bit view with set-value rights; a missing key or value is ignored, so this
    // also clears the ground before a test.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, Key, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS)
    {
        RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
}

void SetValue(const char* name, const std::string& text)
{
    // An ASSERT inside a void helper ends only this helper on failure; the calling test goes on
    // running.
    ASSERT_EQ(S_OK, WriteRegistryString(HKEY_LOCAL_MACHINE, Key, name, text, true));
}

std::string GetValue(const char* name)
{
    std::string text;
    // A failed read gives "<missing>" rather than an empty string, because an empty string can be
    // a stored value, as the DisableAnalytics cases show.
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, Key, name, text, true)))
        return "<missing>";
    return text;
}

// The identity getters return fields that a test may change between two InitAnalytics calls, as
// the build-hash cases at the end do.
class CIdentityApplication : public CLoopTestApplication
{
public:
    std::string m_strName = "My Scene";
    std::string m_strVersion = "1.0";
    std::string m_strBuildHash = "build_1234";
    const char* GetAppName() override { return m_strName.c_str(); }
    const char* GetAppVersion() override { return m_strVersion.c_str(); }
    const char* GetBuildHash() override { return m_strBuildHash.c_str(); }
    const char* GetLanguage() override { return "de"; }
};

// Upper-case hex in groups of 8-4-4-4-12, without braces, the layout FormatClientGuid is expected
// to produce.
const std::regex GuidFormat("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
} // namespace

TEST(AnalyticsIdentity, NumbersAndGuidText)
{
    const struct
    {
        const char* text;
        bool number;
    } cases[] = {{"0", true}, {"42", true}, {"0123456789", true}, {"", false},
                 {"4x", false}, {"-1", false}, {" 1", false}, {"1.5", false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.number, CD3DApplication::IsNumber(c.text)) << '"' << c.text << '"';
    // A null pointer counts as not a number, like the empty string.
    EXPECT_FALSE(CD3DApplication::IsNumber(nullptr));

    // Data2 0x00EF keeps its leading zeros as "00EF", and the eight Data4 bytes are split into
    // groups of two and six in the expected text.
    const GUID guid = {0x0A1B2C3D, 0x00EF, 0xABCD, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ("0A1B2C3D-00EF-ABCD-0123-456789ABCDEF", CD3DApplication::FormatClientGuid(guid));
}

TEST(AnalyticsIdentity, SessionCountGrowsByOne)
{
    const struct
    {
        const char* stored;
        int expected;
    } cases[] = {{"41", 42}, {"4x", 1}, {"", 1}, {"0", 1}, {"2147483646", 2147483647}, {"2147483647", 1},
                 {"99999999999999999999", 1}};
    // Stored text that is not a number, is empty or lies above the int range restarts the count at
    // 1; "2147483646" reaches 2147483647, while "2147483647" also restarts at 1.
    for (const auto& c : cases)
    {
        SetValue("SessionCount", c.stored);
        EXPECT_EQ(c.expected, CD3DApplication::IncrementSessionCount()) << c.stored;
        EXPECT_EQ(std::to_string(c.expected), GetValue("SessionCount")) << c.stored;
    }
    // With the value gone the count behaves as if it were zero, so the next session is 1.
    DeleteValue("SessionCount");
    EXPECT_EQ(1, CD3DApplication::IncrementSessionCount());
    EXPECT_EQ("1", GetValue("SessionCount"));
}

TEST(AnalyticsIdentity, ClientIdIsMadeOnceAndKept)
{
    // The value is deleted first, so the read must create a new id and report a first visit.
    DeleteValue("ClientGuid");
    const CD3DApplication::TAnalyticsIdentity first = CD3DApplication::ReadClientId();
    EXPECT_TRUE(first.m_bFirstVisit);
    EXPECT_TRUE(std::regex_match(first.m_strClientId, GuidFormat)) << first.m_strClientId;
    EXPECT_EQ(first.m_strClientId, GetValue("ClientGuid"));

    const CD3DApplication::TAnalyticsIdentity second = CD3DApplication::ReadClientId();
    EXPECT_FALSE(second.m_bFirstVisit);
    EXPECT_EQ(first.m_strClientId, second.m_strClientId);

    // A stored id is taken as it is.
    SetValue("ClientGuid", "my-own-id");
    // A stored id need not match GuidFormat to be used.
    EXPECT_EQ("my-own-id", CD3DApplication::ReadClientId().m_strClientId);
    DeleteValue("ClientGuid");
}

// A standard user may not write the machine's key: the identity and the count are kept in the user's
// copy, so the next run is the same machine's next session.
TEST(AnalyticsIdentity, WithoutRightsToTheMachineKeyTheIdentityAndCountAreKept)
{
    // Both the machine value and the user's copy under HKEY_CURRENT_USER are cleared, so neither
    // an id nor a count left by earlier tests is read back.
    const auto clear = []() {
        for (const char* name : {"ClientGuid", "SessionCount"})
        {
            DeleteValue(name);
            RegDeleteKeyValueA(HKEY_CURRENT_USER, Key, name);
        }
    };
    clear();
    {
        // The refusal lasts until the closing brace, before the machine key is checked.
        CRefusedWrites refused("HKLM");
        const CD3DApplication::TAnalyticsIdentity first = CD3DApplication::ReadClientId();
        EXPECT_TRUE(first.m_bFirstVisit);
        EXPECT_TRUE(std::regex_match(first.m_strClientId, GuidFormat)) << first.m_strClientId;
        const CD3DApplication::TAnalyticsIdentity second = CD3DApplication::ReadClientId();
        EXPECT_FALSE(second.m_bFirstVisit);
        EXPECT_EQ(first.m_strClientId, second.m_strClientId);
        // Starting from cleared values the count is 1, and the second call reads the first one's
        // stored result, giving 2.
        EXPECT_EQ(1, CD3DApplication::IncrementSessionCount());
        EXPECT_EQ(2, CD3DApplication::IncrementSessionCount());
    }
    // The generated id must not have reached the machine key.
    EXPECT_NE(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, Key, "ClientGuid", RRF_RT_ANY, nullptr, nullptr, nullptr));
    clear();
}

TEST(AnalyticsIdentity, AnyDisableValueSwitchesAnalyticsOff)
{
    CLoopTestApplication app;
    // Only an absent value leaves analytics on; any stored text, even "0" or empty, switches it
    // off.
    DeleteValue("DisableAnalytics");
    EXPECT_FALSE(app.IsAnalyticsDisabled());
    for (const char* text : {"1", "0", ""})
    {
        SetValue("DisableAnalytics", text);
        EXPECT_TRUE(app.IsAnalyticsDisabled()) << '"' << text << '"';
    }
    DeleteValue("DisableAnalytics");
}

TEST(AnalyticsIdentity, ClientGetsNameVersionScreensAndProperties)
{
    // InitAnalytics reads 41 and writes 42 back; with an id already stored it is not a first
    // visit.
    SetValue("SessionCount", "41");
    SetValue("ClientGuid", "0A1B2C3D-00EF-ABCD-0123-456789ABCDEF");

    CIdentityApplication app;
    app.m_d3dpp.BackBufferWidth = 1920;
    app.m_d3dpp.BackBufferHeight = 1080;
    // Sizes come from each rcMonitor's extent: 3200 - 1920 = 1280 by 1024, and -800 to 0 gives 800
    // by 600; the first monitor is reported as screen_size with no suffix, so there is no
    // screen_size1.
    app.m_dwNumMonitors = 3;
    app.m_Monitors[0].rcMonitor = {0, 0, 1920, 1080};
    app.m_Monitors[1].rcMonitor = {1920, 0, 3200, 1024};
    app.m_Monitors[2].rcMonitor = {-800, 0, 0, 600};
    app.InitAnalytics();
    ASSERT_NE(nullptr, app.m_pAnalytics);
    const GoogleAnalytics4& client = *app.m_pAnalytics;
    EXPECT_EQ("0A1B2C3D-00EF-ABCD-0123-456789ABCDEF", client.GetClientId());
    EXPECT_FALSE(client.IsFirstVisit());
    EXPECT_EQ(42, client.GetSessionCount());
    EXPECT_EQ("42", GetValue("SessionCount"));
    // The space in "My Scene" becomes an underscore.
    EXPECT_EQ("My_Scene", client.GetAppName());
    // The version is m_strVersion, a dot, then the part of the build hash after "_": "build_1234"
    // gives "1.0.1234".
    EXPECT_EQ("1.0.1234", client.GetAppVersion());
    EXPECT_EQ("1920x1080", client.GetScreenResolution());
    EXPECT_EQ("de", client.GetLanguage());
    EXPECT_EQ("v=2&tid=&cid=0A1B2C3D-00EF-ABCD-0123-456789ABCDEF&seg=1&sr=1920x1080&ul=de", client.GetQuery());

    const auto& properties = client.GetUserProperties();
    auto property = [&](const char* name) {
        const auto found = properties.find(name);
        return found == properties.end() ? std::string("<missing>") : found->second;
    };
    EXPECT_EQ("My_Scene", property("app_name"));
    EXPECT_EQ("1.0.1234", property("app_version"));
    EXPECT_EQ("de", property("language"));
    EXPECT_EQ("False", property("is_wallpaper"));
    EXPECT_EQ("3", property("screen_count"));
    EXPECT_EQ("1920x1080", property("screen_size"));
    EXPECT_EQ("1280x1024", property("screen_size2"));
    EXPECT_EQ("800x600", property("screen_size3"));
    EXPECT_EQ(0u, properties.count("screen_size1"));
    EXPECT_TRUE(std::regex_match(property("os_version"), std::regex("\\d+\\.\\d+\\.\\d+"))) << property("os_version");
    if (properties.count("os_language"))
    {
        EXPECT_TRUE(std::regex_match(property("os_language"), std::regex("[a-z]{2,3}"))) << property("os_language");
    }
    EXPECT_EQ("My_Scene/Screensaver", app.m_strScreenName);

    // Wallpaper mode, an empty build hash, and a hash without "_".
    app.m_bWallpaperMode = true;
    app.m_strBuildHash = "";
    // Each InitAnalytics call counts one more session, so 42 becomes 43.
    app.InitAnalytics();
    // An empty hash leaves the trailing dot; further down, "abc" has no "_" and is appended whole.
    EXPECT_EQ("1.0.", app.m_pAnalytics->GetAppVersion());
    EXPECT_EQ("True", app.m_pAnalytics->GetUserProperties().at("is_wallpaper"));
    EXPECT_EQ("My_Scene/Wallpaper", app.m_strScreenName);
    EXPECT_EQ(43, app.m_pAnalytics->GetSessionCount());
    app.m_strBuildHash = "abc";
    app.InitAnalytics();
    EXPECT_EQ("1.0.abc", app.m_pAnalytics->GetAppVersion());
}

TEST(AnalyticsIdentity, FirstScreenViewAndTimingAreSentAtOnce)
{
    // The client records the hits only through a subclass: check the timing on the real clock.
    SetValue("ClientGuid", "0A1B2C3D-00EF-ABCD-0123-456789ABCDEF");
    CIdentityApplication app;
    CSetTimer* realTimer = new CSetTimer();
    realTimer->m_dTime = 12.5;
    // The app's own clock is deleted by hand and replaced by a settable one, which this test does
    // not free.
    delete app.m_pRealTimer;
    app.m_pRealTimer = realTimer;
    app.InitAnalytics();
    // The last analytics time takes the clock's value at initialisation, 12.5, which shows the
    // first hits were sent at once.
    EXPECT_FLOAT_EQ(12.5f, app.m_fLastAnalyticsTime);
}

TEST(SystemInformation, LogStartsWithDateProcessorSystemAndRights)
{
    const size_t start = g_Log.GetText().size();
    CLoopTestApplication app;
    app.LogSystemInformation();
    const std::string log = g_Log.GetText().substr(start);
    const char* lines[] = {"Local date/time: ", "CPU: ", "Microsoft Windows ", "User has administrative rights: "};
    // Each search starts where the previous line was found, so the four lines must appear in this
    // order.
    size_t at = 0;
    for (const char* line : lines)
    {
        at = log.find(line, at);
        ASSERT_NE(std::string::npos, at) << line << "\n" << log;
    }
    EXPECT_TRUE(std::regex_search(log, std::regex("Local date/time: \\d\\d\\.\\d\\d\\.\\d{4} \\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex(" features: (\\S+ )*SSE2 ")) ) << log;
    // Either a core frequency line or the logged failure of CallNtPowerInformation is accepted,
    // since that call may fail on the machine.
    EXPECT_TRUE(log.find(" core 0 frequency: current ") != std::string::npos ||
                log.find("CallNtPowerInformation call failed (error: ") != std::string::npos)
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("User has administrative rights: (yes|no)\n")));
}

TEST(SystemInformation, OperatingSystemNameAndVersion)
{
    const std::string name = CD3DApplication::GetOSDisplayName();
    EXPECT_TRUE(std::regex_match(name, std::regex("Microsoft Windows .* \\(build \\d+\\)(, (32|64)-bit)?"))) << name;

    OSVERSIONINFOA version = {};
    ASSERT_TRUE(CD3DApplication::GetOSVersionViaRtl(&version));
    // The major version must be 5 or higher.
    EXPECT_GE(version.dwMajorVersion, 5u);
    // A major version of 10 with build 22000 or higher must be named Windows 11.
    if (version.dwMajorVersion == 10 && version.dwBuildNumber >= 22000)
    {
        EXPECT_EQ(0u, name.find("Microsoft Windows 11 "));
    }

    const std::string registryVersion = CD3DApplication::GetOSVersionFromRegistry();
    // The registry form carries only major and minor numbers, such as "6.3".
    EXPECT_TRUE(std::regex_match(registryVersion, std::regex("\\d+\\.\\d+"))) << registryVersion;
}
