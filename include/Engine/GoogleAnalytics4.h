#pragma once

#include <map>
#include <string>

// Usage-analytics client. This build queues nothing and sends nothing: it keeps
// the identity, the application texts and the user properties that a sender
// would attach to every hit.
class GoogleAnalytics4
{
public:
    GoogleAnalytics4(const std::string& clientId, int sessionCount, bool firstVisit);
    virtual ~GoogleAnalytics4();

    void SetAppName(const std::string& name);
    void SetAppVersion(const std::string& version);
    void SetScreenResolution(const std::string& resolution);
    void SetLanguage(const std::string& language);
    void SetUserProperty(const std::string& name, const std::string& value);

    virtual void SendEvent(const std::string& eventName);
    virtual void SendScreenView(const std::string& location);
    virtual void SendTiming(int milliseconds);

    const std::string& GetClientId() const { return m_strClientId; }
    int GetSessionCount() const { return m_nSessionCount; }
    bool IsFirstVisit() const { return m_bFirstVisit; }
    const std::string& GetAppName() const { return m_strAppName; }
    const std::string& GetAppVersion() const { return m_strAppVersion; }
    const std::string& GetScreenResolution() const { return m_strScreenResolution; }
    const std::string& GetLanguage() const { return m_strLanguage; }
    const std::string& GetQuery() const { return m_strQuery; }
    const std::map<std::string, std::string>& GetUserProperties() const { return m_UserProperties; }

protected:
    // Called whenever the application name or version changes.
    virtual void UpdateHeaders() {}

    std::string m_strClientId;
    int m_nSessionCount;
    bool m_bFirstVisit;
    std::string m_strAppName;
    std::string m_strAppVersion;
    std::string m_strScreenResolution;
    std::string m_strLanguage;
    std::string m_strQuery;
    std::map<std::string, std::string> m_UserProperties;
};
