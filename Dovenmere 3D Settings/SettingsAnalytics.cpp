/*
 * Reports usage of the settings program. StartAnalytics first checks the opt-out value, then gets
 * a lasting client id and the next session count from the registry. It creates the shared client
 * g_pAnalytics, gives it app, screen, language, OS, monitor and country properties, and sends one
 * screen view. Later events such as SendVisitWebsiteEvent go through the same client and do
 * nothing while it is empty. The client id is made once and stored, so later runs reuse it, and
 * only the run that made it counts as a first visit.
 */
#include "SettingsAnalytics.h"

#include "ScreenSaverProgram.h"
#include "SettingsDialog.h"

#include "Engine/StringFormat.h"
#include "Engine/SystemHelpers.h"

#include <objbase.h>

#include <climits>
#include <cstring>

// Stays empty until StartAnalytics gets past the opt-out and the client id.
std::shared_ptr<GoogleAnalytics4> g_pAnalytics;

namespace
{
// RTL_OSVERSIONINFOEXW: 284 bytes.
typedef LONG(WINAPI* RtlGetVersionFunction)(OSVERSIONINFOEXW*);

// "12" is decimal, while "", "-1" and " 3" are not, so a stored count with any sign or space
// starts over.
bool IsDecimal(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Spaces become underscores, so a name "A B" would be reported as "A_B".
std::string AppName()
{
    std::string name = "Dovenmere";
    for (char& c : name)
        if (c == ' ')
            c = '_';
    return name;
}
} // namespace

bool IsAnalyticsDisabled()
{
    std::string value;
    // Only the read's success counts: any stored "DisableAnalytics" value, even "0", switches
    // reporting off.
    return SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "DisableAnalytics", value, true));
}

std::string FormatClientGuid(const GUID& guid)
{
    // Uppercase hex in the 8-4-4-4-12 grouping, 36 characters, without braces.
    return FormatString("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned>(guid.Data1),
                        guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                        guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
}

AnalyticsClientId GetClientId()
{
    AnalyticsClientId result;
    // A stored id is used as it is and is never a first visit.
    if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "ClientGuid", result.m_strId, true)))
        return result;
    // Clears anything a failed read may have left, so the failure paths below return an empty id.
    result.m_strId.clear();
    GUID guid;
    // No GUID means an empty id, and StartAnalytics then reports nothing.
    if (FAILED(CoCreateGuid(&guid)))
        return result;
    const std::string id = FormatClientGuid(guid);
    // An id that cannot be stored is not used, so no run reports a client that the next run would
    // not know.
    if (FAILED(WriteRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "ClientGuid", id, true)))
        return result;
    result.m_strId = id;
    result.m_bFirstVisit = true;
    return result;
}

int NextSessionCount()
{
    std::string stored;
    int count = 1;
    if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "SessionCount", stored, true)) &&
        IsDecimal(stored))
    {
        // A count that no longer fits starts again at 1, as in the scene program.
        unsigned long long value = 0;
        // Stops adding digits once the value reaches INT_MAX, so long texts cannot overflow. "41"
        // gives 42, and "2147483647" or longer numbers give 1.
        for (char digit : stored)
        {
            value = value * 10 + static_cast<unsigned>(digit - '0');
            if (value >= static_cast<unsigned long long>(INT_MAX))
                break;
        }
        if (value < static_cast<unsigned long long>(INT_MAX))
            count = static_cast<int>(value) + 1;
    }
    // The count is stored even when it restarts at 1, which replaces a damaged value.
    WriteRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "SessionCount", std::to_string(count), true);
    return count;
}

void StartAnalytics(const std::vector<RECT>& monitors, const AnalyticsEndpoint& endpoint)
{
    if (IsAnalyticsDisabled())
        return;
    const std::string appName = AppName();
    const std::string version = AnalyticsAppVersion;

    const AnalyticsClientId id = GetClientId();
    if (id.m_strId.empty())
        return;
    // The session count is only advanced here, after the opt-out and id checks, so runs that
    // report nothing do not count.
    g_pAnalytics = std::make_shared<GoogleAnalytics4>(id.m_strId, NextSessionCount(), id.m_bFirstVisit, endpoint);
    GoogleAnalytics4& analytics = *g_pAnalytics;

    analytics.SetAppName(appName);
    analytics.SetAppVersion(version);
    analytics.SetScreenResolution(FormatString("%ux%u", static_cast<unsigned>(GetSystemMetrics(SM_CXSCREEN)),
                                               static_cast<unsigned>(GetSystemMetrics(SM_CYSCREEN))));
    // One of "en", "de", "fr" or "ru", from the product's stored "Language" value.
    const std::string language = GetInterfaceLanguage();
    analytics.SetLanguage(language);
    analytics.SetUserProperty("language", language);

    // ntdll is mapped into every process: no library search.
    if (HMODULE ntdll = GetModuleHandleA("ntdll.dll"))
    {
        // RtlGetVersion reports the running Windows version without the application manifest
        // limits that apply to GetVersionEx.
        auto getVersion = reinterpret_cast<RtlGetVersionFunction>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (getVersion)
        {
            OSVERSIONINFOEXW info = {};
            info.dwOSVersionInfoSize = sizeof(info);
            getVersion(&info);
            analytics.SetUserProperty("os_version",
                                      FormatString("%i.%i.%i", static_cast<int>(info.dwMajorVersion),
                                                   static_cast<int>(info.dwMinorVersion),
                                                   static_cast<int>(info.dwBuildNumber)));
        }
    }

    // The count comes first, then one size per monitor. Two monitors of 1920x1080 and 1280x1024
    // give "screen_size" 1920x1080 and "screen_size2" 1280x1024.
    analytics.SetUserProperty("screen_count", FormatString("%u", static_cast<unsigned>(monitors.size())));
    for (size_t i = 0; i < monitors.size(); ++i)
    {
        const std::string name = i == 0 ? std::string("screen_size") : FormatString("screen_size%i", static_cast<int>(i + 1));
        const RECT& rect = monitors[i];
        analytics.SetUserProperty(name, FormatString("%ix%i", static_cast<int>(rect.right - rect.left),
                                                     static_cast<int>(rect.bottom - rect.top)));
    }

    const GEOID nation = GetUserGeoID(GEOCLASS_NATION);
    // A first call with no buffer returns the size needed, terminating zero included; 0 or less
    // means no country, and no property is sent.
    const int countrySize = GetGeoInfoA(nation, GEO_ISO2, nullptr, 0, 0);
    if (countrySize > 0)
    {
        std::string country(static_cast<size_t>(countrySize), '\0');
        const int written = GetGeoInfoA(nation, GEO_ISO2, &country[0], countrySize, 0);
        if (written > 0)
        {
            // Cuts the text at its first zero so the terminator is not sent as part of the code.
            country.resize(strnlen(country.c_str(), static_cast<size_t>(written)));
            analytics.SetUserProperty("country", country);
        }
    }

    const LANGID uiLanguage = GetUserDefaultUILanguage();
    if (uiLanguage != 0x1400)
    {
        const LCID locale = MAKELCID(uiLanguage, SORT_DEFAULT);
        // Same two-call pattern as the country: size first, then the ISO 639 name.
        const int nameSize = GetLocaleInfoA(locale, LOCALE_SISO639LANGNAME, nullptr, 0);
        if (nameSize > 0)
        {
            std::string name(static_cast<size_t>(nameSize), '\0');
            const int written = GetLocaleInfoA(locale, LOCALE_SISO639LANGNAME, &name[0], nameSize);
            if (written > 0)
            {
                name.resize(strnlen(name.c_str(), static_cast<size_t>(written)));
                analytics.SetUserProperty("os_language", name);
            }
        }
    }

    // The screen view is named "<app name>/Settings".
    analytics.SendScreenView(FormatString("%s/%s", appName.c_str(), "Settings"));
}

void SendVisitWebsiteEvent()
{
    // Nothing is sent when reporting is off or never started.
    if (g_pAnalytics)
        g_pAnalytics->SendEvent("VisitWebsiteClicked");
}
