// The machine description at the start of the log, the operating-system name,
// and the anonymous analytics identity kept in the registry.
#include <Engine/D3DApp.h>

#include <Engine/GoogleAnalytics4.h>
#include <Engine/Log.h>
#include <Engine/SystemHelpers.h>
#include <Engine/Timer.h>

#include <cpuid.h>
#include <objbase.h>
#include <powrprof.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
const char* const AnalyticsKey = "Software\\Quillfern";

// One processor's entry of CallNtPowerInformation(ProcessorInformation).
struct TProcessorPowerInformation
{
    ULONG Number;
    ULONG MaxMhz;
    ULONG CurrentMhz;
    ULONG MhzLimit;
    ULONG MaxIdleState;
    ULONG CurrentIdleState;
};

struct TCpuid
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

TCpuid Cpuid(unsigned leaf)
{
    TCpuid r;
    __cpuid(leaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

bool Bit(unsigned value, int bit)
{
    return ((value >> bit) & 1) != 0;
}

void LogProcessor()
{
    const TCpuid leaf0 = Cpuid(0);
    char vendor[13] = {};
    memcpy(vendor, &leaf0.ebx, 4);
    memcpy(vendor + 4, &leaf0.edx, 4);
    memcpy(vendor + 8, &leaf0.ecx, 4);
    const bool amd = strcmp(vendor, "AuthenticAMD") == 0;
    const bool intel = strcmp(vendor, "GenuineIntel") == 0;

    const unsigned maxExtended = Cpuid(0x80000000).eax;
    if (maxExtended >= 0x80000004)
    {
        char brand[49] = {};
        for (unsigned i = 0; i < 3; ++i)
        {
            const TCpuid part = Cpuid(0x80000002 + i);
            memcpy(brand + i * 16, &part.eax, 4);
            memcpy(brand + i * 16 + 4, &part.ebx, 4);
            memcpy(brand + i * 16 + 8, &part.ecx, 4);
            memcpy(brand + i * 16 + 12, &part.edx, 4);
        }
        size_t length = strlen(brand);
        while (length > 0 && brand[length - 1] == ' ')
            brand[--length] = 0;
        PrintToLog(&g_Log, "CPU: %s (%s)\n", brand, vendor);
    }
    else
        PrintToLog(&g_Log, "CPU: %s\n", vendor);

    std::string features;
    if (leaf0.eax >= 1)
    {
        const TCpuid leaf1 = Cpuid(1);
        if (Bit(leaf1.edx, 0))
            features += "FPU ";
        if (Bit(leaf1.edx, 23))
            features += "MMX ";
        if (Bit(leaf1.edx, 25))
            features += "SSE ";
        if (Bit(leaf1.edx, 26))
            features += "SSE2 ";
        if (Bit(leaf1.ecx, 0))
            features += "SSE3 ";
        if (intel)
        {
            if (Bit(leaf1.ecx, 9))
                features += "SSSE3 ";
            if (Bit(leaf1.ecx, 7))
                features += "EST ";
        }
        if (Bit(leaf1.edx, 28))
            features += "HTT ";
    }
    if (amd && maxExtended >= 0x80000001)
    {
        const TCpuid extended = Cpuid(0x80000001);
        if (Bit(extended.edx, 31))
            features += "3DNow! ";
        if (Bit(extended.edx, 30))
            features += "Ex3DNow! ";
        if (Bit(extended.edx, 22))
            features += "MmxExt ";
    }
    if (!features.empty())
        PrintToLog(&g_Log, " features: %s\n", features.c_str());
}

void LogClockRates()
{
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    const DWORD count = info.dwNumberOfProcessors ? info.dwNumberOfProcessors : 1;
    std::vector<TProcessorPowerInformation> processors(count);
    const LONG status = CallNtPowerInformation(ProcessorInformation, nullptr, 0, processors.data(),
                                               static_cast<ULONG>(processors.size() * sizeof(processors[0])));
    if (status == 0)
    {
        for (DWORD i = 0; i < count; ++i)
            PrintToLog(&g_Log, " core %i frequency: current %u Mhz, maximum %u Mhz\n", static_cast<int>(i),
                       static_cast<unsigned>(processors[i].CurrentMhz), static_cast<unsigned>(processors[i].MaxMhz));
        return;
    }
    const int measured = GetCpuFrequency();
    PrintToLog(&g_Log, "CallNtPowerInformation call failed (error: %x).\n", static_cast<unsigned>(status));
    PrintToLog(&g_Log, "CPU ~ %i Mhz.\n", measured);
}

const char* Edition10(DWORD product)
{
    switch (product)
    {
    case 4: return "Enterprise";
    case 27: return "Enterprise N";
    case 48: return "Pro";
    case 49: return "Pro N";
    case 70: return "Enterprise E";
    case 72: return "Enterprise Evaluation ";
    case 84: return "Enterprise N Evaluation ";
    case 98: return "Home N";
    case 99: return "Home China";
    case 100: return "Home Single Language";
    case 101: return "Home";
    case 121: return "Education";
    case 122: return "Education N";
    case 123: return "IoT Core";
    case 125: return "Enterprise 2015 LTSB ";
    case 126: return "Enterprise 2015 LTSB N";
    case 129: return "Enterprise 2015 LTSB Evaluation";
    case 130: return "Enterprise 2015 LTSB N Evaluation";
    case 161: return "Pro for Workstations";
    case 162: return "Pro for Workstations N";
    default: return "";
    }
}

const char* Edition6(DWORD product)
{
    switch (product)
    {
    case 1: return "Ultimate Edition";
    case 2: return "Home Basic Edition";
    case 3: return "Home Premium Edition";
    case 4:
    case 10: return "Enterprise Edition";
    case 6: return "Business Edition";
    case 7: return "Standard Edition";
    case 8: return "Datacenter Edition";
    case 9: return "Small Business Server";
    case 11: return "Starter Edition";
    case 12: return "Datacenter Edition (core installation)";
    case 13: return "Standard Edition (core installation)";
    case 14: return "Enterprise Edition (core installation)";
    case 15: return "Enterprise Edition for Itanium-based Systems";
    case 17: return "Web Server Edition";
    case 18: return "Cluster Server Edition";
    case 25: return "Small Business Server Premium Edition";
    case 48: return "Professional";
    default: return "";
    }
}

DWORD ProductType(const OSVERSIONINFOEXA& version)
{
    typedef BOOL(WINAPI * GetProductInfoFunc)(DWORD, DWORD, DWORD, DWORD, PDWORD);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    GetProductInfoFunc getProductInfo =
        kernel ? reinterpret_cast<GetProductInfoFunc>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetProductInfo")))
               : nullptr;
    DWORD product = 0;
    if (getProductInfo)
        getProductInfo(version.dwMajorVersion, version.dwMinorVersion, 0, 0, &product);
    return product;
}
} // namespace

void CD3DApplication::LogSystemInformation()
{
    SYSTEMTIME now;
    GetEngineLocalTime(&now);
    PrintToLog(&g_Log, "Local date/time: %02u.%02u.%02u %02u %02u:%02u:%02u\n", now.wDay, now.wMonth, now.wYear,
               now.wDayOfWeek, now.wHour, now.wMinute, now.wSecond);
    LogProcessor();
    LogClockRates();
    PrintToLog(&g_Log, "%s\n", GetOSDisplayName().c_str());
    PrintToLog(&g_Log, "User has administrative rights: %s\n", IsUserAdmin() ? "yes" : "no");
    BOOL active = FALSE;
    if (SystemParametersInfoA(SPI_GETSCREENSAVEACTIVE, 0, &active, 0))
        PrintToLog(&g_Log, "Screensaver active: %s\n", active ? "yes" : "no");
    int timeout = 0;
    if (SystemParametersInfoA(SPI_GETSCREENSAVETIMEOUT, 0, &timeout, 0))
        PrintToLog(&g_Log, "Screensaver timeout: %i\n", timeout);
}

std::string CD3DApplication::GetOSDisplayName()
{
    const std::string unsupported = "Unsupported Windows version";
    OSVERSIONINFOEXA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version)))
        return unsupported;

    SYSTEM_INFO system = {};
    typedef void(WINAPI * GetNativeSystemInfoFunc)(LPSYSTEM_INFO);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    GetNativeSystemInfoFunc getNative =
        kernel ? reinterpret_cast<GetNativeSystemInfoFunc>(
                     reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")))
               : nullptr;
    if (getNative)
        getNative(&system);
    else
        GetSystemInfo(&system);

    if (version.dwPlatformId != VER_PLATFORM_WIN32_NT || version.dwMajorVersion < 5)
        return unsupported;

    const bool workstation = version.wProductType == VER_NT_WORKSTATION;
    const WORD architecture = system.wProcessorArchitecture;
    const bool x64 = architecture == PROCESSOR_ARCHITECTURE_AMD64;
    const bool itanium = architecture == PROCESSOR_ARCHITECTURE_IA64;
    const WORD suite = version.wSuiteMask;
    const DWORD major = version.dwMajorVersion, minor = version.dwMinorVersion;

    std::string name = "Microsoft ";
    if (major == 10 && minor == 0)
    {
        if (workstation)
            name += version.dwBuildNumber < 22000 ? "Windows 10 " : "Windows 11 ";
        else
            name += "Windows Server 2016 ";
        name += Edition10(ProductType(version));
    }
    else if (major == 6 && minor <= 3)
    {
        if (minor == 0)
            name += workstation ? "Windows Vista " : "Windows Server 2008 ";
        else if (minor == 1 || minor == 2)
            name += workstation ? (minor == 1 ? "Windows 7 " : "Windows 8 ") : "Windows Server 2008 R2 ";
        else
            name += workstation ? "Windows 8.1 " : "Windows Server 2012 R2 ";
        name += Edition6(ProductType(version));
    }
    else if (major == 5 && minor == 2)
    {
        if (GetSystemMetrics(SM_SERVERR2))
            name += "Windows Server 2003 R2, ";
        else if (suite & VER_SUITE_STORAGE_SERVER)
            name += "Windows Storage Server 2003";
        else if (suite & VER_SUITE_WH_SERVER)
            name += "Windows Home Server";
        else if (workstation && x64)
            name += "Windows XP Professional x64 Edition";
        else
            name += "Windows Server 2003, ";
        if (!workstation)
        {
            if (itanium)
            {
                if (suite & VER_SUITE_DATACENTER)
                    name += "Datacenter Edition for Itanium-based Systems";
                else if (suite & VER_SUITE_ENTERPRISE)
                    name += "Enterprise Edition for Itanium-based Systems";
            }
            else if (x64)
            {
                if (suite & VER_SUITE_DATACENTER)
                    name += "Datacenter x64 Edition";
                else if (suite & VER_SUITE_ENTERPRISE)
                    name += "Enterprise x64 Edition";
                else
                    name += "Standard x64 Edition";
            }
            else
            {
                if (suite & VER_SUITE_COMPUTE_SERVER)
                    name += "Compute Cluster Edition";
                else if (suite & VER_SUITE_DATACENTER)
                    name += "Datacenter Edition";
                else if (suite & VER_SUITE_ENTERPRISE)
                    name += "Enterprise Edition";
                else if (suite & VER_SUITE_BLADE)
                    name += "Web Edition";
                else
                    name += "Standard Edition";
            }
        }
    }
    else if (major == 5 && minor == 1)
    {
        name += "Windows XP ";
        name += (suite & VER_SUITE_PERSONAL) ? "Home Edition" : "Professional";
    }
    else if (major == 5 && minor == 0)
    {
        name += "Windows 2000 ";
        if (workstation)
            name += "Professional";
        else if (suite & VER_SUITE_DATACENTER)
            name += "Datacenter Server";
        else if (suite & VER_SUITE_ENTERPRISE)
            name += "Advanced Server";
        else
            name += "Server";
    }

    if (version.szCSDVersion[0])
    {
        name += " ";
        name += version.szCSDVersion;
    }
    char build[32];
    snprintf(build, sizeof(build), " (build %d)", static_cast<int>(version.dwBuildNumber));
    name += build;
    if (major >= 6)
    {
        if (x64)
            name += ", 64-bit";
        else if (architecture == PROCESSOR_ARCHITECTURE_INTEL)
            name += ", 32-bit";
    }
    return name;
}

bool CD3DApplication::GetOSVersionViaRtl(OSVERSIONINFOA* info)
{
    typedef LONG(WINAPI * RtlGetVersionFunc)(OSVERSIONINFOW*);
    HMODULE ntdll = LoadSystemLibrary("ntdll.dll");
    if (!ntdll)
        return false;
    RtlGetVersionFunc getVersion =
        reinterpret_cast<RtlGetVersionFunc>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW wide = {};
    wide.dwOSVersionInfoSize = sizeof(wide);
    const bool ok = getVersion && getVersion(&wide) == 0;
    FreeLibrary(ntdll);
    if (!ok)
        return false;
    info->dwOSVersionInfoSize = sizeof(*info);
    info->dwMajorVersion = wide.dwMajorVersion;
    info->dwMinorVersion = wide.dwMinorVersion;
    info->dwBuildNumber = wide.dwBuildNumber;
    info->dwPlatformId = wide.dwPlatformId;
    if (!WideCharToMultiByte(CP_ACP, 0, wide.szCSDVersion, -1, info->szCSDVersion, sizeof(info->szCSDVersion),
                             nullptr, nullptr))
        info->szCSDVersion[0] = 0;
    return true;
}

std::string CD3DApplication::GetOSVersionFromRegistry()
{
    const char* const subKey = "Software\\Microsoft\\Windows NT\\CurrentVersion";
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ | (IsWow64() ? KEY_WOW64_64KEY : 0), &key) !=
        ERROR_SUCCESS)
        return "Unknown";
    DWORD major = 0, minor = 0, type = 0, size = sizeof(DWORD);
    const bool hasMajor =
        RegQueryValueExA(key, "CurrentMajorVersionNumber", nullptr, &type, reinterpret_cast<BYTE*>(&major), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD;
    size = sizeof(DWORD);
    const bool hasMinor =
        RegQueryValueExA(key, "CurrentMinorVersionNumber", nullptr, &type, reinterpret_cast<BYTE*>(&minor), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD;
    RegCloseKey(key);
    if (hasMajor && hasMinor)
    {
        char text[32];
        snprintf(text, sizeof(text), "%u.%u", static_cast<unsigned>(major), static_cast<unsigned>(minor));
        return text;
    }
    std::string version;
    if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, subKey, "CurrentVersion", version, IsWow64())))
        return version;
    return "Unknown";
}

bool CD3DApplication::IsNumber(const char* text)
{
    if (!text || !*text)
        return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9')
            return false;
    return true;
}

std::string CD3DApplication::FormatClientGuid(const GUID& guid)
{
    char text[40];
    snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
             static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
             guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool CD3DApplication::IsAnalyticsDisabled()
{
    std::string value;
    return SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "DisableAnalytics", value, IsWow64()));
}

CD3DApplication::TAnalyticsIdentity CD3DApplication::ReadClientId()
{
    TAnalyticsIdentity identity;
    identity.m_bFirstVisit = false;
    if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "ClientGuid", identity.m_strClientId,
                                     IsWow64())))
        return identity;

    identity.m_strClientId.clear();
    GUID guid;
    if (FAILED(CoCreateGuid(&guid)))
        return identity;
    const std::string id = FormatClientGuid(guid);
    if (FAILED(WriteRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "ClientGuid", id, IsWow64())))
        return identity;
    identity.m_strClientId = id;
    identity.m_bFirstVisit = true;
    return identity;
}

int CD3DApplication::IncrementSessionCount()
{
    std::string stored;
    int count = 1;
    if (SUCCEEDED(ReadRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "SessionCount", stored, IsWow64())) &&
        IsNumber(stored.c_str()))
    {
        // A count that no longer fits starts again at 1.
        unsigned long long value = 0;
        for (char digit : stored)
        {
            value = value * 10 + static_cast<unsigned>(digit - '0');
            if (value >= static_cast<unsigned long long>(INT_MAX))
                break;
        }
        if (value < static_cast<unsigned long long>(INT_MAX))
            count = static_cast<int>(value) + 1;
    }
    WriteRegistryString(HKEY_LOCAL_MACHINE, AnalyticsKey, "SessionCount", std::to_string(count), IsWow64());
    return count;
}

void CD3DApplication::InitAnalytics()
{
    const std::string buildHash = GetBuildHash() ? GetBuildHash() : "";
    std::string appName = GetAppName() ? GetAppName() : "";
    for (char& c : appName)
        if (c == ' ')
            c = '_';
    const std::string version = GetAppVersion() ? GetAppVersion() : "";

    const TAnalyticsIdentity identity = ReadClientId();
    if (identity.m_strClientId.empty())
        return;

    m_pAnalytics = std::make_shared<GoogleAnalytics4>(identity.m_strClientId, IncrementSessionCount(),
                                                      identity.m_bFirstVisit, m_AnalyticsEndpoint);
    GoogleAnalytics4& analytics = *m_pAnalytics;

    const size_t underscore = buildHash.rfind('_');
    const std::string buildPart = underscore == std::string::npos ? buildHash : buildHash.substr(underscore + 1);
    analytics.SetAppName(appName);
    analytics.SetAppVersion(version + "." + buildPart);
    char text[64];
    snprintf(text, sizeof(text), "%ux%u", m_d3dpp.BackBufferWidth, m_d3dpp.BackBufferHeight);
    analytics.SetScreenResolution(text);
    const std::string language = GetLanguage() ? GetLanguage() : "";
    analytics.SetLanguage(language);
    analytics.SetUserProperty("language", language);

    OSVERSIONINFOA os = {};
    if (GetOSVersionViaRtl(&os))
    {
        snprintf(text, sizeof(text), "%i.%i.%i", static_cast<int>(os.dwMajorVersion),
                 static_cast<int>(os.dwMinorVersion), static_cast<int>(os.dwBuildNumber));
        analytics.SetUserProperty("os_version", text);
    }
    analytics.SetUserProperty("is_wallpaper", m_bWallpaperMode ? "True" : "False");
    snprintf(text, sizeof(text), "%u", static_cast<unsigned>(m_dwNumMonitors));
    analytics.SetUserProperty("screen_count", text);
    for (DWORD i = 0; i < m_dwNumMonitors && i < D3DAPP_MAX_MONITORS; ++i)
    {
        char name[32];
        if (i == 0)
            snprintf(name, sizeof(name), "screen_size");
        else
            snprintf(name, sizeof(name), "screen_size%i", static_cast<int>(i + 1));
        const RECT& rc = m_Monitors[i].rcMonitor;
        snprintf(text, sizeof(text), "%ix%i", static_cast<int>(rc.right - rc.left),
                 static_cast<int>(rc.bottom - rc.top));
        analytics.SetUserProperty(name, text);
    }

    const GEOID nation = GetUserGeoID(GEOCLASS_NATION);
    char country[16] = {};
    if (GetGeoInfoA(nation, GEO_ISO2, country, sizeof(country), 0) > 0 && country[0])
        analytics.SetUserProperty("country", country);

    const LANGID uiLanguage = GetUserDefaultUILanguage();
    if (uiLanguage != 0x1400)
    {
        char iso639[16] = {};
        if (GetLocaleInfoA(MAKELCID(uiLanguage, SORT_DEFAULT), LOCALE_SISO639LANGNAME, iso639, sizeof(iso639)) > 0)
            analytics.SetUserProperty("os_language", iso639);
    }

    m_strScreenName = appName + (m_bWallpaperMode ? "/Wallpaper" : "/Screensaver");

    const double realTime = m_pRealTimer ? m_pRealTimer->GetTime() : 0.0;
    analytics.SendTiming(static_cast<int>(realTime * 1000.0));
    analytics.SendScreenView(m_strScreenName);
    m_fLastAnalyticsTime = m_pRealTimer ? static_cast<float>(m_pRealTimer->GetTime()) : 0.0f;
}
