#pragma once

#include <windows.h>

#include <map>
#include <string>

class HttpSender;

// Where the analytics hits go: the collection host ("host" or "host:port") and
// the measurement id of the property. With an empty host nothing is sent.
struct AnalyticsEndpoint
{
    std::string m_strHost;
    std::string m_strMeasurementId;
};

// Escapes one query value: letters, digits and "-._~" stay, every other byte
// becomes "%" and two upper-case hexadecimal digits.
std::string EscapeQueryValue(const std::string& value);

// Usage-analytics client for the web measurement protocol: every hit is one
// HTTPS POST of "/g/collect?" and a query, sent through an HttpSender.
class GoogleAnalytics4
{
public:
    GoogleAnalytics4(const std::string& clientId, int sessionCount, bool firstVisit,
                     const AnalyticsEndpoint& endpoint = AnalyticsEndpoint());
    // Sends the "end" event; the sender is kept so that the request runs on.
    virtual ~GoogleAnalytics4();

    void SetAppName(const std::string& name);
    void SetAppVersion(const std::string& version);
    void SetScreenResolution(const std::string& resolution);
    void SetLanguage(const std::string& language);
    void SetUserProperty(const std::string& name, const std::string& value);

    virtual void SendEvent(const std::string& eventName);
    virtual void SendScreenView(const std::string& location);
    virtual void SendTiming(int milliseconds);
    void SendHit(const std::string& eventName, std::map<std::string, std::string> params);

    std::string GetUserAgent() const;

    const std::string& GetClientId() const { return m_strClientId; }
    int GetSessionCount() const { return m_nSessionCount; }
    bool IsFirstVisit() const { return m_bFirstVisit; }
    const std::string& GetAppName() const { return m_strAppName; }
    const std::string& GetAppVersion() const { return m_strAppVersion; }
    const std::string& GetScreenResolution() const { return m_strScreenResolution; }
    const std::string& GetLanguage() const { return m_strLanguage; }
    const std::string& GetQuery() const { return m_strQuery; }
    const std::map<std::string, std::string>& GetUserProperties() const { return m_UserProperties; }
    int GetSessionId() const { return m_nSessionId; }
    int GetHitCount() const { return m_nHitCount; }
    const HttpSender* GetSender() const { return m_pSender; }

protected:
    // Gives the sender its extra headers; called whenever the application name
    // or version changes.
    virtual void UpdateHeaders();

    HttpSender* m_pSender;
    std::string m_strClientId;
    std::string m_strQuery;
    std::string m_strScreenResolution;
    std::string m_strLanguage;
    std::string m_strAppVersion;
    std::string m_strAppName;
    DWORD m_dwLastHitTime;
    std::string m_strLastPageLocation;
    int m_nSessionCount;
    int m_nSessionId;
    int m_nHitCount;
    bool m_bFirstVisit;
    std::map<std::string, std::string> m_UserProperties;
    AnalyticsEndpoint m_Endpoint;
};
