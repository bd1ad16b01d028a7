/*
 * Builds measurement-protocol hits and posts them to the configured endpoint. The constructor
 * fixes a base query (protocol version, measurement id, client id) and an HTTP sender for the
 * endpoint host, and the setters append to that query or store user properties and rebuild the
 * headers. Every send method ends in SendHit, which adds the session id, the time since the
 * previous hit, the hit counter and the first-visit and session-start flags, then posts the whole
 * query with an empty body.
 */
#include <Engine/GoogleAnalytics4.h>

#include <Engine/HttpSender.h>

#include <mmsystem.h>

#include <cstdlib>

namespace
{
const char* const SiteAddress = "https://www.quillfern.com";

bool IsAllDigits(const std::string& value)
{
    // An empty value counts as non-numeric, so it gets the "ep." or "up." prefix.
    return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}
} // namespace

std::string EscapeQueryValue(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(value.size());
    for (unsigned char c : value)
    {
        // Unreserved characters pass through; every other byte becomes %XY, e.g. a space gives
        // "%20" and byte 0xE9 gives "%E9".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            escaped += static_cast<char>(c);
        else
        {
            escaped += '%';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        }
    }
    return escaped;
}

GoogleAnalytics4::GoogleAnalytics4(const std::string& clientId, int sessionCount, bool firstVisit,
                                   const AnalyticsEndpoint& endpoint)
    : m_pSender(nullptr)
    , m_strClientId(clientId)
    , m_strAppName("undefined")
    , m_nSessionCount(sessionCount)
    , m_nSessionId(rand() % 1000000001)
    , m_nHitCount(0)
    , m_bFirstVisit(firstVisit)
    , m_Endpoint(endpoint)
{
    // The agent is taken before the application name and version are known.
    m_pSender = new HttpSender(GetUserAgent());
    m_pSender->SetHost(m_Endpoint.m_strHost.c_str());
    m_strQuery = "v=2&tid=" + EscapeQueryValue(m_Endpoint.m_strMeasurementId) + "&cid=" +
                 EscapeQueryValue(m_strClientId) + "&seg=1";
    // Sets the starting point for the first hit's engagement time.
    m_dwLastHitTime = timeGetTime();
}

// The sender is not destroyed: the last request runs on to its completion.
GoogleAnalytics4::~GoogleAnalytics4()
{
    // Sends a last "end" hit, which still carries the session id and time since the previous hit.
    SendEvent("end");
}

std::string GoogleAnalytics4::GetUserAgent() const
{
    const std::string agent = ObtainSystemUserAgent();
    if (!agent.empty())
        return agent;
    // Used only without a system agent; at construction this gives "undefined/", since no version
    // is set yet.
    return m_strAppName + "/" + m_strAppVersion;
}

void GoogleAnalytics4::UpdateHeaders()
{
    // Rebuilt on each name or version change, so the fallback agent follows them.
    const std::string headers = "User-Agent: " + GetUserAgent() +
                                "\n"
                                "Content-Length: 0\n"
                                "Content-Type: text/plain; charset=utf-8\n"
                                "Origin: " +
                                std::string(SiteAddress) +
                                "\n"
                                "sec-fetch-site: cross-site\n"
                                "sec-fetch-mode: no-cors\n"
                                "sec-fetch-dest: empty\n"
                                "Connection: close\n";
    m_pSender->SetHeaders(headers.c_str());
}

void GoogleAnalytics4::SetAppName(const std::string& name)
{
    m_strAppName = name;
    SetUserProperty("app_name", name);
    UpdateHeaders();
}

void GoogleAnalytics4::SetAppVersion(const std::string& version)
{
    m_strAppVersion = version;
    SetUserProperty("app_version", version);
    UpdateHeaders();
}

void GoogleAnalytics4::SetScreenResolution(const std::string& resolution)
{
    m_strScreenResolution = resolution;
    // Appended to the base query, so it is sent with every later hit.
    m_strQuery += "&sr=" + EscapeQueryValue(resolution);
}

void GoogleAnalytics4::SetLanguage(const std::string& language)
{
    m_strLanguage = language;
    m_strQuery += "&ul=" + EscapeQueryValue(language);
}

void GoogleAnalytics4::SetUserProperty(const std::string& name, const std::string& value)
{
    m_UserProperties[name] = value;
}

void GoogleAnalytics4::SendEvent(const std::string& eventName)
{
    // "supportSession" is renamed to page_view; every other event keeps its name and has no
    // parameters of its own.
    SendHit(eventName == "supportSession" ? "page_view" : eventName, {});
}

void GoogleAnalytics4::SendScreenView(const std::string& location)
{
    const std::map<std::string, std::string> params = {{"page_location", location}, {"page_title", location}};
    SendHit("page_view", params);
    // The second hit is a custom event, so the two parameters reach it as "ep." entries.
    SendHit("ScreenView", params);
}

void GoogleAnalytics4::SendTiming(int milliseconds)
{
    SendHit("timing", {{"value", std::to_string(milliseconds)}});
}

void GoogleAnalytics4::SendHit(const std::string& eventName, std::map<std::string, std::string> params)
{
    std::string query = m_strQuery;

    // These overwrite any caller values of the same name.
    params["session_id"] = std::to_string(m_nSessionId);
    const DWORD now = timeGetTime();
    // DWORD subtraction wraps modulo 2^32, so the gap stays right across a timeGetTime wrap.
    params["engagement_time_msec"] = std::to_string(static_cast<unsigned>(now - m_dwLastHitTime));
    m_dwLastHitTime = now;

    std::map<std::string, std::string> hit;
    if (m_bFirstVisit)
    {
        hit["_fv"] = "1";
        m_bFirstVisit = false;
    }
    // "_ss" marks only the first hit; "_s" then counts 1, 2, 3 and so on.
    if (m_nHitCount == 0)
    {
        hit["_ss"] = "1";
        m_nHitCount = 1;
    }
    else
        ++m_nHitCount;
    hit["sct"] = std::to_string(m_nSessionCount);
    hit["_s"] = std::to_string(m_nHitCount);
    hit["_p"] = std::to_string(rand() % 2147483648LL);
    hit["en"] = eventName;

    // A page_view's parameters are not sent, so it has no "sid" or "_et". Its location is
    // remembered for "dl"/"dt" on this and later hits.
    if (eventName == "page_view")
    {
        const auto location = params.find("page_location");
        if (location != params.end())
            m_strLastPageLocation = location->second;
    }
    else
    {
        for (const auto& param : params)
        {
            if (param.first == "engagement_time_msec")
                hit["_et"] = param.second;
            else if (param.first == "session_id")
                hit["sid"] = param.second;
            else if (param.first == "debug_mode")
                hit["_dbg"] = "1";
            else
                hit[(IsAllDigits(param.second) ? "epn." : "ep.") + EscapeQueryValue(param.first)] = param.second;
        }
    }
    if (!m_strLastPageLocation.empty())
    {
        hit["dl"] = m_strLastPageLocation;
        hit["dt"] = m_strLastPageLocation;
    }
    for (const auto& property : m_UserProperties)
        hit[(IsAllDigits(property.second) ? "upn." : "up.") + EscapeQueryValue(property.first)] = property.second;

    // std::map order puts the keys alphabetically after the base query. Only the values are
    // escaped here.
    for (const auto& entry : hit)
        query += "&" + entry.first + "=" + EscapeQueryValue(entry.second);

    // Nothing goes out without a configured endpoint.
    if (m_Endpoint.m_strHost.empty())
        return;
    // The body is empty, matching the Content-Length: 0 header.
    m_pSender->SendRequest("POST", ("/g/collect?" + query).c_str(), "", "Application");
}
