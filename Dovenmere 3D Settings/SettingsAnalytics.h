#pragma once

#include "Engine/GoogleAnalytics4.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

// The installation's identity for the usage analytics, kept under the maker's
// key and shared with the scene program, and the settings program's client.
const char* const AnalyticsKey = "Software\\Quillfern";
const char* const AnalyticsAppVersion = "1.0.4";

struct AnalyticsClientId
{
    std::string m_strId;
    // True only when the id was made by this call.
    bool m_bFirstVisit = false;
};

// True when a REG_SZ "DisableAnalytics" exists, whatever it holds.
bool IsAnalyticsDisabled();
// "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X" of the GUID.
std::string FormatClientGuid(const GUID& guid);
// The stored "ClientGuid", else a new one when it can be stored, else "".
AnalyticsClientId GetClientId();
// The stored "SessionCount" plus one (1 when it is no count), stored again.
int NextSessionCount();

// The process's client; empty until the analytics start.
extern std::shared_ptr<GoogleAnalytics4> g_pAnalytics;

// Identifies the installation, describes the machine with its monitors'
// rectangles and reports the settings page; nothing when switched off or
// when no id can be had. Hits go to the endpoint only when it names a host.
void StartAnalytics(const std::vector<RECT>& monitors, const AnalyticsEndpoint& endpoint);

// The "Visit..." button's event, when the client exists.
void SendVisitWebsiteEvent();
