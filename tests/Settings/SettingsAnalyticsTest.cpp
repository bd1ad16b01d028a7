// The settings program's usage analytics: the identity shared with the scene
// program, and the hits it sends to a loopback HTTPS server.
#include "ScreenSaverProgram.h"
#include "SettingsAnalytics.h"
#include "SettingsDialog.h"

#include "ModalDialogThread.h"
#include "TlsTestServer.h"

#include "Engine/HttpSender.h"
#include "Engine/SystemHelpers.h"

#include <commctrl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

namespace
{
// Opens the analytics key in the 64-bit registry view with set-value rights only and removes one
// value. When the key cannot be opened nothing is done, so cleanup also works before any value was
// ever written.
void DeleteIdentityValue(const char* name)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, AnalyticsKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS)
    {
        RegDeleteValueA(key, name);
        RegCloseKey(key);
    }
}

void SetIdentityValue(const char* name, const std::string& text)
{
    // ASSERT_EQ in a void helper returns from this helper only, so a failed write records a fatal
    // failure but the calling test keeps running.
    ASSERT_EQ(S_OK, WriteRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, name, text, true));
}

std::string IdentityValue(const char* name)
{
    std::string text;
    // A failed read is reported as the text "<missing>". That keeps an absent value apart from a
    // stored empty string, which reads back as "".
    if (FAILED(ReadRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, name, text, true)))
        return "<missing>";
    return text;
}

// The query of a request path as name to value.
std::map<std::string, std::string> Query(const std::string& path)
{
    std::map<std::string, std::string> query;
    // Without a '?' the map stays empty, so a later at() on such a hit throws instead of
    // comparing.
    size_t position = path.find('?');
    if (position == std::string::npos)
        return query;
    ++position;
    // The loop runs while position <= size, so a trailing item is still read: "/p?a=1&b" gives
    // a="1" and b="", and "/p?" gives one entry with an empty name. Values stay percent-encoded,
    // and a repeated name keeps its last value.
    while (position <= path.size())
    {
        size_t end = path.find('&', position);
        if (end == std::string::npos)
            end = path.size();
        const std::string item = path.substr(position, end - position);
        const size_t equals = item.find('=');
        query[item.substr(0, equals)] = equals == std::string::npos ? "" : item.substr(equals + 1);
        position = end + 1;
    }
    return query;
}

// The hits a server received, in the client's order.
std::vector<std::map<std::string, std::string>> Hits(const CTlsTestServer& server, size_t count)
{
    std::vector<std::map<std::string, std::string>> hits;
    // WaitForRequests waits up to 30 seconds and may return fewer records than asked. Hits returns
    // whatever arrived and leaves the count check to the caller.
    for (const auto& record : server.WaitForRequests(count, 30000))
        hits.push_back(Query(record["path"].get<std::string>()));
    // Hits may arrive in any order, so they are put back in the client's order by the numeric "_s"
    // field. A hit without "_s" makes at() throw.
    std::sort(hits.begin(), hits.end(),
              [](const auto& a, const auto& b) { return std::stoi(a.at("_s")) < std::stoi(b.at("_s")); });
    return hits;
}

class SettingsAnalyticsTest : public ::testing::Test
{
protected:
    // The global client is released before the values are deleted. The product key is removed so
    // that no endpoint setting from another test is found, and TearDown repeats the same steps.
    void SetUp() override
    {
        g_pAnalytics.reset();
        for (const char* name : {"DisableAnalytics", "ClientGuid", "SessionCount"})
            DeleteIdentityValue(name);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ProductKey);
    }
    void TearDown() override
    {
        g_pAnalytics.reset();
        for (const char* name : {"DisableAnalytics", "ClientGuid", "SessionCount"})
            DeleteIdentityValue(name);
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, ProductKey);
    }
};
} // namespace

TEST_F(SettingsAnalyticsTest, SessionCountFollowsTheStoredCount)
{
    // Each stored text and the count it must become. "41" gives 42, "007" gives 8 and "2147483646"
    // gives 2147483647. A text that is not a plain non-negative number, an empty or missing value,
    // and "2147483647", whose successor would overflow an int, all start again at 1.
    const struct
    {
        const char* m_szStored; // null: no value
        int m_nCount;
    } cases[] = {{"41", 42},   {"0", 1},         {"007", 8},           {"abc", 1},          {"-3", 1},
                 {"", 1},      {"4 2", 1},       {nullptr, 1},         {"2147483646", 2147483647},
                 {"2147483647", 1}, {"99999999999999999999", 1}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szStored ? c.m_szStored : "<missing>");
        // The cases run in order on one registry value, so each case overwrites or deletes what
        // the previous one stored.
        if (c.m_szStored)
            SetIdentityValue("SessionCount", c.m_szStored);
        else
            DeleteIdentityValue("SessionCount");
        EXPECT_EQ(c.m_nCount, NextSessionCount());
        // The new count is also written back as plain decimal text, so "007" is stored again as
        // "8" and "abc" as "1".
        EXPECT_EQ(std::to_string(c.m_nCount), IdentityValue("SessionCount"));
    }
}

TEST_F(SettingsAnalyticsTest, ClientIdIsMadeOnceAndKeptAsStored)
{
    // The expected text shows each field as uppercase hexadecimal padded to its width, so 0x00EF
    // stays "00EF". The eight Data4 bytes are split into groups of two and six.
    GUID guid = {0x0A1B2C3D, 0x00EF, 0xABCD, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ("0A1B2C3D-00EF-ABCD-0123-456789ABCDEF", FormatClientGuid(guid));

    // With nothing stored, the first call makes an id, stores it and reports a first visit. The
    // second call finds the stored id and does not report one.
    const AnalyticsClientId first = GetClientId();
    EXPECT_TRUE(first.m_bFirstVisit);
    EXPECT_TRUE(std::regex_match(first.m_strId, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << first.m_strId;
    EXPECT_EQ(first.m_strId, IdentityValue("ClientGuid"));
    const AnalyticsClientId second = GetClientId();
    EXPECT_FALSE(second.m_bFirstVisit);
    EXPECT_EQ(first.m_strId, second.m_strId);

    // Whatever is stored is the id, the empty text included.
    for (const char* stored : {"my-own-id", ""})
    {
        // A stored id is taken as it is and never replaced by a new one, even when it is empty or
        // not in GUID form.
        SetIdentityValue("ClientGuid", stored);
        const AnalyticsClientId id = GetClientId();
        EXPECT_EQ(stored, id.m_strId);
        EXPECT_FALSE(id.m_bFirstVisit);
        EXPECT_EQ(stored, IdentityValue("ClientGuid"));
    }
}

TEST_F(SettingsAnalyticsTest, OnlyATextDisableAnalyticsSwitchesEverythingOff)
{
    // With no DisableAnalytics value, analytics stay on.
    EXPECT_FALSE(IsAnalyticsDisabled());
    for (const char* text : {"0", ""})
    {
        SCOPED_TRACE(text);
        // Any string value switches analytics off, whatever its text, "0" and "" included.
        SetIdentityValue("DisableAnalytics", text);
        EXPECT_TRUE(IsAnalyticsDisabled());
        // With analytics off no client is made and neither identity value is written, although a
        // monitor rectangle is given.
        StartAnalytics({{0, 0, 800, 600}}, {});
        EXPECT_FALSE(g_pAnalytics);
        EXPECT_EQ("<missing>", IdentityValue("ClientGuid"));
        EXPECT_EQ("<missing>", IdentityValue("SessionCount"));
    }
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, AnalyticsKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key));
    const DWORD one = 1;
    // A REG_DWORD of the same name replaces the string. A value of that type does not switch
    // analytics off, even holding 1.
    RegSetValueExA(key, "DisableAnalytics", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
    RegCloseKey(key);
    EXPECT_FALSE(IsAnalyticsDisabled());
}

TEST_F(SettingsAnalyticsTest, AnEmptyStoredIdStartsNoClient)
{
    SetIdentityValue("ClientGuid", "");
    SetIdentityValue("SessionCount", "5");
    // An empty stored id leaves the client unmade and the session count unadvanced, so "5" stays
    // "5".
    StartAnalytics({{0, 0, 800, 600}}, {});
    EXPECT_FALSE(g_pAnalytics);
    EXPECT_EQ("", IdentityValue("ClientGuid"));
    EXPECT_EQ("5", IdentityValue("SessionCount"));
}

TEST_F(SettingsAnalyticsTest, FirstRunDescribesTheMachineAndReportsTheSettingsPage)
{
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    // The expected resolution comes from the primary screen's system metrics, not from the
    // rectangles given to StartAnalytics. Every hit's "sr" field must carry it.
    char expectedResolution[32];
    snprintf(expectedResolution, sizeof(expectedResolution), "%dx%d", GetSystemMetrics(SM_CXSCREEN),
             GetSystemMetrics(SM_CYSCREEN));

    // Hits in flight at once can be lost together: Wine 8's Schannel may give two handshakes that
    // start at the same time one context (see ExchangeRequests in the telemetry tests). The first
    // run is then made again with a new server, at most three times, until all four hits arrive.
    std::string id;
    std::vector<std::map<std::string, std::string>> hits;
    for (int attempt = 0; attempt < 3 && hits.size() < 4; ++attempt)
    {
        // Each attempt deletes the stored id and count, so it is a first run again with session
        // count 1, and it uses a new server.
        for (const char* name : {"ClientGuid", "SessionCount"})
            DeleteIdentityValue(name);
        CTlsTestServer server("https", "trusted");
        ASSERT_NE(0, server.GetPort());

        // Sizes come from right minus left and bottom minus top: the second rectangle gives
        // 3200-1920 by 1024-0, "1280x1024". It is named screen_size2, while the first is
        // screen_size and there is no screen_size1.
        StartAnalytics({{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}},
                       {"localhost:" + std::to_string(server.GetPort()), "G-SETTINGS"});
        ASSERT_TRUE(g_pAnalytics);
        id = IdentityValue("ClientGuid");
        EXPECT_EQ(36u, id.size());
        EXPECT_EQ(id, g_pAnalytics->GetClientId());
        EXPECT_EQ(1, g_pAnalytics->GetSessionCount());
        EXPECT_EQ("1", IdentityValue("SessionCount"));
        const auto& properties = g_pAnalytics->GetUserProperties();
        EXPECT_EQ("2", properties.at("screen_count"));
        EXPECT_EQ("1920x1080", properties.at("screen_size"));
        EXPECT_EQ("1280x1024", properties.at("screen_size2"));
        EXPECT_EQ(0u, properties.count("screen_size1"));
        EXPECT_EQ("Dovenmere", properties.at("app_name"));
        EXPECT_EQ("1.0.4", properties.at("app_version"));
        EXPECT_EQ("en", properties.at("language"));
        EXPECT_TRUE(std::regex_match(properties.at("os_version"), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
            << properties.at("os_version");
        EXPECT_EQ(expectedResolution, g_pAnalytics->GetScreenResolution());

        // Together with the page view, the screen view and the end event, this click makes four
        // hits.
        SendVisitWebsiteEvent();
        g_pAnalytics.reset(); // the "end" event

        hits = Hits(server, 4);
    }
    ASSERT_EQ(4u, hits.size());
    // The expected "en" values, in the order Hits sorts them by "_s".
    const char* const events[] = {"page_view", "ScreenView", "VisitWebsiteClicked", "end"};
    for (size_t i = 0; i < hits.size(); ++i)
    {
        SCOPED_TRACE(events[i]);
        EXPECT_EQ(events[i], hits[i].at("en"));
        EXPECT_EQ(id, hits[i].at("cid"));
        EXPECT_EQ("G-SETTINGS", hits[i].at("tid"));
        EXPECT_EQ("1", hits[i].at("sct"));
        EXPECT_EQ("Dovenmere%2FSettings", hits[i].at("dl"));
        EXPECT_EQ("en", hits[i].at("ul"));
        EXPECT_EQ(expectedResolution, hits[i].at("sr"));
        // screen_count is sent under an "upn." name and screen_size2 under an "up." name. Both go
        // with every hit, not only the first.
        EXPECT_EQ("2", hits[i].at("upn.screen_count"));
        EXPECT_EQ("1280x1024", hits[i].at("up.screen_size2"));
    }
    // Only the first hit is the installation's first visit.
    EXPECT_EQ("1", hits[0].at("_fv"));
    EXPECT_EQ(0u, hits[1].count("_fv"));
}

TEST_F(SettingsAnalyticsTest, LaterSessionsCountOnWithTheStoredId)
{
    // With a stored id and a count of 41, this session becomes 42 and is not a first visit.
    SetIdentityValue("ClientGuid", "0A1B2C3D-00EF-ABCD-0123-456789ABCDEF");
    SetIdentityValue("SessionCount", "41");
    StartAnalytics({{0, 0, 1024, 768}}, {});
    ASSERT_TRUE(g_pAnalytics);
    EXPECT_EQ("0A1B2C3D-00EF-ABCD-0123-456789ABCDEF", g_pAnalytics->GetClientId());
    EXPECT_EQ(42, g_pAnalytics->GetSessionCount());
    EXPECT_FALSE(g_pAnalytics->IsFirstVisit());
    EXPECT_EQ("42", IdentityValue("SessionCount"));
    EXPECT_EQ("1", g_pAnalytics->GetUserProperties().at("screen_count"));
    EXPECT_EQ("1024x768", g_pAnalytics->GetUserProperties().at("screen_size"));
    // No endpoint: the page view was made but nothing was connected.
    EXPECT_EQ(2, g_pAnalytics->GetHitCount());
    // Without an endpoint no internet handle is opened.
    EXPECT_EQ(nullptr, g_pAnalytics->GetSender()->GetInternetHandle());
}

// The settings dialog starts the analytics once its monitors are listed; hits go
// out only when the product key names an endpoint.
TEST_F(SettingsAnalyticsTest, TheSettingsDialogSendsItsPageOnlyToAConfiguredEndpoint)
{
    INITCOMMONCONTROLSEX controls = {sizeof(controls), ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    CTlsTestServer server("https", "trusted");
    ASSERT_NE(0, server.GetPort());
    const std::string endpoint = "localhost:" + std::to_string(server.GetPort());

    // One server serves both runs, so the unconfigured run can check that nothing reached it. That
    // run comes first and leaves a session count of 1 for the configured one.
    for (bool configured : {false, true})
    {
        SCOPED_TRACE(configured ? "configured" : "not configured");
        g_pAnalytics.reset();
        if (configured)
        {
            // The endpoint is stored with the "3: " prefix, the form in which these tests store
            // texts in the product key.
            ASSERT_EQ(S_OK,
                      WriteRegistryString(HKEY_LOCAL_MACHINE, ProductKey, "AnalyticsEndpoint", "3: " + endpoint, true));
        }
        // Hits in flight at once can be lost together: Wine 8's Schannel may give two handshakes
        // that start at the same time one context (see ExchangeRequests in the telemetry tests). The
        // configured run is then tried again, at most three times, from the same stored session count.
        size_t requestsBefore = 0;
        std::vector<nlohmann::json> records;
        // Only the configured run is retried.
        for (int attempt = 0; attempt < (configured ? 3 : 1); ++attempt)
        {
            if (attempt > 0)
            {
                g_pAnalytics.reset();
                // A retry resets the count to "1", so the dialog's start advances it to "2" again,
                // as the check after the run expects.
                SetIdentityValue("SessionCount", "1");
            }
            // before counts every record, including one left by a handshake without a request. The
            // unconfigured run uses it to check that nothing new arrived.
            const size_t before = server.GetRecords().size();
            // Wine's client may try a connection again after a failed handshake: that try leaves a
            // record without a request, so the hits are counted among the whole requests only.
            requestsBefore = server.WaitForRequests(0, 0).size();
            {
                CSettingsDlg dialog;
                // The dialog runs modally on another thread so this one can send it messages.
                // Cancelling it ends that run.
                ModalDialogThread run([&dialog] { dialog.Run(nullptr); });
                ASSERT_NE(run.Dialog(), nullptr);
                ASSERT_TRUE(g_pAnalytics);
                EXPECT_EQ(dialog.m_dwNumMonitors, 1u);
                EXPECT_EQ("1", g_pAnalytics->GetUserProperties().at("screen_count"));
                SendMessageA(run.Dialog(), WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
                EXPECT_TRUE(run.Ended());
            }
            // Every dialog start advances the count: from no value to "1" in the unconfigured run,
            // and from that "1" to "2" in the configured one.
            EXPECT_EQ(configured ? "2" : "1", IdentityValue("SessionCount"));
            if (!configured)
            {
                EXPECT_EQ(nullptr, g_pAnalytics->GetSender()->GetInternetHandle());
                g_pAnalytics.reset();
                // One second lets any connection the client might have started show up among the
                // server's records before they are compared.
                Sleep(1000);
                EXPECT_EQ(before, server.GetRecords().size());
                break;
            }
            g_pAnalytics.reset();
            // Releasing the client sends its last hit. Then three requests beyond those already
            // there are awaited.
            records = server.WaitForRequests(requestsBefore + 3, 30000);
            if (records.size() >= requestsBefore + 3)
                break;
        }
        if (!configured)
            continue;
        ASSERT_EQ(requestsBefore + 3, records.size());
        std::vector<std::string> events;
        for (size_t i = requestsBefore; i < records.size(); ++i)
        {
            const auto hit = Query(records[i]["path"].get<std::string>());
            events.push_back(hit.at("en"));
            EXPECT_EQ("Dovenmere%2FSettings", hit.at("dl"));
        }
        // Sorting drops the arrival order. Byte order puts "ScreenView" first, its uppercase
        // letter sorting before lowercase, then "end", then "page_view".
        std::sort(events.begin(), events.end());
        EXPECT_EQ((std::vector<std::string>{"ScreenView", "end", "page_view"}), events);
    }
}
