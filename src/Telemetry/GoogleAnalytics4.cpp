#include <Engine/GoogleAnalytics4.h>

GoogleAnalytics4::GoogleAnalytics4(const std::string& clientId, int sessionCount, bool firstVisit)
    : m_strClientId(clientId), m_nSessionCount(sessionCount), m_bFirstVisit(firstVisit)
{
}

GoogleAnalytics4::~GoogleAnalytics4() = default;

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
    m_strQuery += "&sr=" + resolution;
}

void GoogleAnalytics4::SetLanguage(const std::string& language)
{
    m_strLanguage = language;
    m_strQuery += "&ul=" + language;
}

void GoogleAnalytics4::SetUserProperty(const std::string& name, const std::string& value)
{
    m_UserProperties[name] = value;
}

// No sender yet: hits are dropped.
void GoogleAnalytics4::SendEvent(const std::string&) {}
void GoogleAnalytics4::SendScreenView(const std::string&) {}
void GoogleAnalytics4::SendTiming(int) {}
