// The analytics client and its HTTP sender against a loopback HTTPS server.
#include <Engine/GoogleAnalytics4.h>
#include <Engine/HttpSender.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TlsTestServer.h"

namespace
{
// Ordered key-value pairs, so tests can check key order and duplicate keys.
typedef std::vector<std::pair<std::string, std::string>> TQuery;

// The query of a request path, in its order.
TQuery ParseQuery(const std::string& path)
{
    TQuery query;
    // Splits at each '&' after the first '?', and each item at its first '='. An item without '='
    // becomes a key with an empty value. Because the loop runs while position <= size, a trailing
    // '&' or a bare '?' adds an empty pair: "/p?a=1&" gives (a,1) and ("","").
    const size_t start = path.find('?');
    if (start == std::string::npos)
        return query;
    size_t position = start + 1;
    while (position <= path.size())
    {
        size_t end = path.find('&', position);
        if (end == std::string::npos)
            end = path.size();
        const std::string item = path.substr(position, end - position);
        const size_t equals = item.find('=');
        query.emplace_back(item.substr(0, equals), equals == std::string::npos ? "" : item.substr(equals + 1));
        position = end + 1;
    }
    return query;
}

// Returns the first value for the key; "<missing>" marks absence, which is distinct from an empty
// value.
std::string Value(const TQuery& query, const std::string& key)
{
    for (const auto& item : query)
        if (item.first == key)
            return item.second;
    return "<missing>";
}

// Returns the keys from index from onward, so everything after the fixed leading keys can be
// compared as one list.
std::vector<std::string> Keys(const TQuery& query, size_t from)
{
    std::vector<std::string> keys;
    for (size_t i = from; i < query.size(); ++i)
        keys.push_back(query[i].first);
    return keys;
}

// Each header is a [name, value] pair; the name must match exactly, case included, and the first
// match wins.
std::string Header(const nlohmann::json& record, const std::string& name)
{
    for (const auto& header : record["headers"])
        if (header[0].get<std::string>() == name)
            return header[1].get<std::string>();
    return "<missing>";
}

// Several requests in flight at once make WinINet start as many TLS connections at once, on
// threads of its own. Wine 8's Schannel keeps its table of context handles without a lock, so two
// handshakes that start together can now and then be given the same context: both connections then
// feed one GnuTLS session and fail ("Public key signature verification has failed", "The specified
// session has been invalidated", "Decryption has failed", "An unexpected TLS handshake packet was
// received"); WinINet's second try with older TLS versions is refused by the server ("no suitable
// signature algorithm"), and the requests are lost. A busy machine makes the overlap likelier.
// The client is not at fault then, so the whole exchange runs again with a new server, at most
// three times, until all its requests arrive in one exchange.
template <class TExchange>
std::vector<nlohmann::json> ExchangeRequests(size_t count, int timeoutMs, TExchange exchange)
{
    std::vector<nlohmann::json> records;
    // Stops after 3 attempts or once one exchange has delivered count records. records is replaced
    // on each attempt rather than accumulated, so a partial exchange never mixes with a later one.
    for (int attempt = 0; attempt < 3 && records.size() < count; ++attempt)
    {
        // A new server for each attempt, destroyed when the attempt ends.
        CTlsTestServer server("https", "trusted");
        if (server.GetPort() == 0)
        {
            // Stops retrying with records still short, so the caller's size check fails as well.
            ADD_FAILURE() << "the test server did not start";
            break;
        }
        exchange("localhost:" + std::to_string(server.GetPort()));
        // May return fewer than count records once timeoutMs has passed.
        records = server.WaitForRequests(count, timeoutMs);
    }
    return records;
}
} // namespace

TEST(AnalyticsQuery, EscapesEveryByteOutsideTheUnreservedSet)
{
    // Expects uppercase percent escapes for every byte outside letters, digits and -._~, including
    // '%' itself, each byte above 0x7F and NUL, which the two-byte std::string keeps.
    const struct
    {
        std::string m_strInput;
        const char* m_szExpected;
    } cases[] = {{"", ""},
                 {"AZaz09-._~", "AZaz09-._~"},
                 {"My Scene/Screen saver", "My%20Scene%2FScreen%20saver"},
                 {"a&b=c?d#e+f%", "a%26b%3Dc%3Fd%23e%2Bf%25"},
                 {"\xC3\xA4\x7F", "%C3%A4%7F"},
                 {std::string("\0\n", 2), "%00%0A"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_strInput);
        EXPECT_EQ(c.m_szExpected, EscapeQueryValue(c.m_strInput));
    }
}

TEST(AnalyticsClient, HitsCarryTheQueryKeysInOrderWithEscapedValues)
{
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    int sessionId = 0;
    // Six requests: the five hits that GetHitCount counts, plus one more when client goes out of
    // scope.
    auto records = ExchangeRequests(6, 30000, [&](const std::string& host) {
        GoogleAnalytics4 client("cid 1/x", 7, true, {host, "G-TEST 1"});
        // Captured so that sid can be compared after whichever attempt succeeded.
        sessionId = client.GetSessionId();
        client.SetAppName("My Scene");
        client.SetScreenResolution("1280x1024");
        client.SetLanguage("de");
        client.SetUserProperty("count", "12");
        client.SetUserProperty("empty", "");
        client.SendScreenView("My Scene/Screen saver");
        client.SendTiming(1500);
        client.SendEvent("supportSession");
        client.SendEvent("custom");
        EXPECT_EQ(5, client.GetHitCount());
        EXPECT_NE(nullptr, client.GetSender()->GetInternetHandle());
    }); // the last hit: "end"
    ASSERT_EQ(6u, records.size());
    std::vector<TQuery> hits;
    for (const auto& record : records)
    {
        // Any TLS error recorded by the server stops the test at once and dumps the record.
        ASSERT_TRUE(record["tls_error"].is_null()) << record.dump();
        EXPECT_EQ("POST", record["method"].get<std::string>());
        // A find result of 0 means the path starts with "/g/collect?"; all data travels in the
        // query, so the body must be empty.
        EXPECT_EQ(0u, record["path"].get<std::string>().find("/g/collect?")) << record["path"];
        EXPECT_EQ("Application", Header(record, "Referer"));
        EXPECT_EQ("https://www.quillfern.com", Header(record, "Origin"));
        EXPECT_NE("<missing>", Header(record, "User-Agent"));
        EXPECT_EQ("", record["body"].get<std::string>());
        hits.push_back(ParseQuery(record["path"].get<std::string>()));
    }
    // The requests may arrive in any order: "_s" numbers them.
    std::sort(hits.begin(), hits.end(),
              [](const TQuery& a, const TQuery& b) { return std::stoi(Value(a, "_s")) < std::stoi(Value(b, "_s")); });

    // Every hit must start with these six keys in this order; tid and cid also show how a space
    // and '/' are escaped.
    const TQuery base = {{"v", "2"}, {"tid", "G-TEST%201"}, {"cid", "cid%201%2Fx"},
                         {"seg", "1"}, {"sr", "1280x1024"}, {"ul", "de"}};
    const std::string location = "My%20Scene%2FScreen%20saver";
    const std::string sid = std::to_string(sessionId);
    // Listed in _s order: the screen view gives page_view and then ScreenView, then come timing,
    // the supportSession event as a page_view, custom, and end.
    const struct
    {
        const char* m_szEvent;
        std::vector<std::string> m_Keys;
    } expected[] = {
        {"page_view", {"_fv", "_p", "_s", "_ss", "dl", "dt", "en", "sct", "up.app_name", "up.empty", "upn.count"}},
        {"ScreenView",
         {"_et", "_p", "_s", "dl", "dt", "en", "ep.page_location", "ep.page_title", "sct", "sid", "up.app_name",
          "up.empty", "upn.count"}},
        {"timing", {"_et", "_p", "_s", "dl", "dt", "en", "epn.value", "sct", "sid", "up.app_name", "up.empty",
                    "upn.count"}},
        {"page_view", {"_p", "_s", "dl", "dt", "en", "sct", "up.app_name", "up.empty", "upn.count"}},
        {"custom", {"_et", "_p", "_s", "dl", "dt", "en", "sct", "sid", "up.app_name", "up.empty", "upn.count"}},
        {"end", {"_et", "_p", "_s", "dl", "dt", "en", "sct", "sid", "up.app_name", "up.empty", "upn.count"}}};
    for (size_t i = 0; i < hits.size(); ++i)
    {
        SCOPED_TRACE(i);
        const TQuery& hit = hits[i];
        // Asserted first, so the iterator range below cannot run past the end of the hit.
        ASSERT_GE(hit.size(), base.size());
        EXPECT_EQ(base, TQuery(hit.begin(), hit.begin() + base.size()));
        // The remaining keys must match exactly, order included; each expected list is in byte
        // order.
        EXPECT_EQ(expected[i].m_Keys, Keys(hit, base.size()));
        EXPECT_EQ(expected[i].m_szEvent, Value(hit, "en"));
        // After sorting, _s must run from 1 to 6 with no gap or duplicate.
        EXPECT_EQ(std::to_string(i + 1), Value(hit, "_s"));
        EXPECT_EQ("7", Value(hit, "sct"));
        EXPECT_EQ(location, Value(hit, "dl"));
        EXPECT_EQ(location, Value(hit, "dt"));
        // Values arrive escaped. The numeric "12" goes under upn., and the empty value stays under
        // up. with an empty value instead of being dropped.
        EXPECT_EQ("My%20Scene", Value(hit, "up.app_name"));
        EXPECT_EQ("", Value(hit, "up.empty"));
        EXPECT_EQ("12", Value(hit, "upn.count"));
        // The two page_view hits carry no sid, so sid is compared only where it appears.
        if (Value(hit, "sid") != "<missing>")
        {
            EXPECT_EQ(sid, Value(hit, "sid"));
        }
    }
    EXPECT_EQ("1", Value(hits[0], "_fv"));
    EXPECT_EQ("1", Value(hits[0], "_ss"));
    EXPECT_EQ(location, Value(hits[1], "ep.page_location"));
    EXPECT_EQ(location, Value(hits[1], "ep.page_title"));
    EXPECT_EQ("1500", Value(hits[2], "epn.value"));
}

TEST(AnalyticsClient, EmptyEndpointMakesNoConnection)
{
    GoogleAnalytics4 client("id", 1, false);
    client.SetAppName("App");
    client.SendScreenView("App/Screensaver");
    client.SendEvent("supportSession");
    // Three hits: the screen view's two and the event's one, counted the same way as in the test
    // above.
    EXPECT_EQ(3, client.GetHitCount());
    EXPECT_EQ(nullptr, client.GetSender()->GetInternetHandle());
    EXPECT_EQ(nullptr, client.GetSender()->GetConnection());
}

TEST(AnalyticsClient, SupportSessionBeforeAnyScreenViewHasNoLocation)
{
    CTrustedTestCertificate trust;
    // Three requests: the two counted hits plus the one sent when client is destroyed.
    const auto records = ExchangeRequests(3, 20000, [](const std::string& host) {
        GoogleAnalytics4 client("id", 1, false, {host, "G-1"});
        client.SendEvent("supportSession");
        // The same language is set twice; the check below allows ul to appear zero or two times in
        // a hit, but never once.
        client.SetLanguage("en");
        client.SetLanguage("en");
        client.SendEvent("supportSession");
        EXPECT_EQ(2, client.GetHitCount());
    }); // the last hit: "end"
    ASSERT_EQ(3u, records.size());
    for (const auto& record : records)
    {
        const TQuery hit = ParseQuery(record["path"].get<std::string>());
        SCOPED_TRACE(record["path"].get<std::string>());
        // No screen view was sent, so no hit, the last one included, may carry dl or _fv.
        EXPECT_EQ("<missing>", Value(hit, "dl"));
        EXPECT_EQ("<missing>", Value(hit, "_fv"));
        const size_t languages = std::count_if(hit.begin(), hit.end(), [](const auto& item) { return item.first == "ul"; });
        EXPECT_TRUE(languages == 0 || languages == 2) << languages;
    }
}

TEST(HttpSenderRequests, CertificatesAreCheckedFully)
{
    CTrustedTestCertificate wrongName("wrongname");
    ASSERT_TRUE(wrongName.IsInstalled());
    const struct
    {
        const char* m_szCertificate;
    } cases[] = {{"untrusted"}, {"wrongname"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_szCertificate);
        CTlsTestServer server("https", c.m_szCertificate);
        ASSERT_NE(0, server.GetPort());
        HttpSender sender("Test agent");
        sender.SetHost(("localhost:" + std::to_string(server.GetPort())).c_str());
        EXPECT_FALSE(sender.SendRequest("POST", "/g/collect?v=2", "", "Application"));
        EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), sender.GetLastErrorCode());
        // Waits for records rather than requests, because a connection that is dropped before any
        // request still yields a record.
        const auto records = server.WaitForRecords(1, 20000);
        ASSERT_EQ(1u, records.size());
        // The client drops the connection before it sends anything.
        EXPECT_FALSE(records[0].contains("path")) << records[0].dump();
    }
}

TEST(HttpSenderRequests, LaterRequestsReuseTheInternetHandleAndTheConnection)
{
    CTrustedTestCertificate trust;
    std::unique_ptr<HttpSender> sender;
    auto records = ExchangeRequests(2, 30000, [&](const std::string& host) {
        // The sender lives until its requests have arrived.
        sender.reset(new HttpSender("Test agent"));
        sender->SetHost(host.c_str());
        sender->SetHeaders("X-Test: 1");
        sender->SendRequest("POST", "/first", "body text", "Application");
        // Taken after the first request, so the handles used by the second request can be compared
        // with them.
        const HINTERNET internet = sender->GetInternetHandle(), connection = sender->GetConnection();
        ASSERT_NE(nullptr, internet);
        ASSERT_NE(nullptr, connection);
        sender->SendRequest("GET", "/second", nullptr, nullptr);
        EXPECT_EQ(internet, sender->GetInternetHandle());
        EXPECT_EQ(connection, sender->GetConnection());
    });
    // Released once ExchangeRequests has returned and its servers are gone.
    sender.reset();
    ASSERT_EQ(2u, records.size());
    // Sorting by path puts "/first" before "/second", so records[0] is the POST and records[1] the
    // GET, whatever the arrival order.
    std::sort(records.begin(), records.end(),
              [](const nlohmann::json& a, const nlohmann::json& b) { return a["path"] < b["path"]; });
    EXPECT_EQ("/first", records[0]["path"].get<std::string>());
    EXPECT_EQ("body text", records[0]["body"].get<std::string>());
    EXPECT_EQ("1", Header(records[0], "X-Test"));
    EXPECT_EQ("Test agent", Header(records[0], "User-Agent"));
    EXPECT_EQ("GET", records[1]["method"].get<std::string>());
}
