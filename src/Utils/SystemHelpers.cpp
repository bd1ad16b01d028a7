/*
 * Windows helpers for the registry, screen DPI, timing and starting programs. Reads and writes
 * under the product's machine key are paired with a copy at the same path under HKEY_CURRENT_USER:
 * reads try the user copy first, and writes go through WriteMachineOrUserCopy, which an
 * environment variable can make refuse either root for tests. Optional system functions are looked
 * up at run time, the DPI ones once per process through function-local statics, with older calls
 * as fallbacks. MeasureCpuFrequency stores its estimate in g_CpuFrequencyMhz, which
 * GetCpuFrequency refreshes on each call.
 */
#include "Engine/SystemHelpers.h"

#include <shellapi.h>
#include <x86intrin.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{
// -1 before the first measurement and while one runs.
int g_CpuFrequencyMhz = -1;

// The 64-bit view is asked for only under WOW64; a native process uses its own view either way.
REGSAM ViewFlag(bool use64BitView)
{
    return (use64BitView && IsWow64()) ? KEY_WOW64_64KEY : 0;
}

// Busy wait on the performance counter; with setupOnly it returns after the
// first comparison, which times the cost of the set-up alone.
void BusyWait(int milliseconds, bool setupOnly)
{
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency))
        return;
    // Performance counts per millisecond times the wait: at a frequency of 10,000,000, a 50 ms
    // wait is 500,000 counts. If the frequency cannot be read, the wait returns at once.
    const LONGLONG counts = milliseconds * (frequency.QuadPart / 1000);
    LARGE_INTEGER start, now;
    QueryPerformanceCounter(&start);
    do
    {
        QueryPerformanceCounter(&now);
        if (setupOnly)
            break;
    } while (now.QuadPart - start.QuadPart < counts);
}

// Time-stamp ticks spent in one busy wait. x86-64 always has the counter.
long long TimeBusyWait(bool setupOnly)
{
    unsigned long long before = __rdtsc();
    BusyWait(50, setupOnly);
    unsigned long long after = __rdtsc();
    return static_cast<long long>(after - before);
}
}

// True only under WOW64. Both functions are looked up by name; a missing one or a failed
// IsWow64Process call gives false.
bool IsWow64()
{
    HMODULE kernel = GetModuleHandleA("kernel32");
    if (!kernel)
        return false;
    typedef void(WINAPI * GetNativeSystemInfoProc)(LPSYSTEM_INFO);
    typedef BOOL(WINAPI * IsWow64ProcessProc)(HANDLE, PBOOL);
    auto getNativeSystemInfo =
        reinterpret_cast<GetNativeSystemInfoProc>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetNativeSystemInfo")));
    if (!getNativeSystemInfo)
        return false;
    SYSTEM_INFO info;
    getNativeSystemInfo(&info);
    auto isWow64Process =
        reinterpret_cast<IsWow64ProcessProc>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    if (!isWow64Process)
        return false;
    BOOL wow64 = FALSE;
    if (!isWow64Process(GetCurrentProcess(), &wow64))
        return false;
    return wow64 != FALSE;
}

// Loads the DLL by full path from the system folder, so no other folder on the search path is
// used. A null or empty name, or a system folder that does not fit MAX_PATH, gives nullptr.
HMODULE LoadSystemLibrary(const char* name)
{
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    if (!name || !*name || length == 0 || length >= MAX_PATH)
        return nullptr;
    return LoadLibraryA((std::string(folder) + "\\" + name).c_str());
}

namespace
{
// The DPI the system scales unaware programs from: the primary monitor's at the session's start.
UINT ScreenDpi()
{
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen)
        ReleaseDC(nullptr, screen);
    // With no screen DC or no reading, USER_DEFAULT_SCREEN_DPI (96) is used.
    return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// Looks in the already loaded user32 and gives nullptr when the function is absent, so callers can
// fall back on older calls.
FARPROC User32Function(const char* name)
{
    HMODULE user32 = GetModuleHandleA("user32.dll");
    return user32 ? GetProcAddress(user32, name) : nullptr;
}
} // namespace

UINT GetWindowDpi(HWND window)
{
    // Windows 10 1607 and later.
    using GetDpiForWindowFunc = UINT(WINAPI*)(HWND);
    // These statics are resolved on the first call only and shared by every later call.
    static const auto getDpiForWindow =
        reinterpret_cast<GetDpiForWindowFunc>(reinterpret_cast<void*>(User32Function("GetDpiForWindow")));
    if (window && getDpiForWindow)
        if (const UINT dpi = getDpiForWindow(window))
            return dpi;
    // Windows 8.1 and later: the monitor's effective DPI.
    using GetDpiForMonitorFunc = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
    static HMODULE shcore = LoadSystemLibrary("shcore.dll");
    static const auto getDpiForMonitor =
        shcore ? reinterpret_cast<GetDpiForMonitorFunc>(reinterpret_cast<void*>(GetProcAddress(shcore, "GetDpiForMonitor")))
               : nullptr;
    // Without a window, the primary monitor is found from the screen origin.
    HMONITOR monitor = window ? MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY)
                              : MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    UINT x = 0, y = 0;
    // A zero x counts as failure and falls through to the session DPI.
    if (getDpiForMonitor && monitor && SUCCEEDED(getDpiForMonitor(monitor, 0 /* effective */, &x, &y)) && x)
        return x;
    return ScreenDpi();
}

int GetSystemMetricForDpi(int index, UINT dpi)
{
    using GetSystemMetricsForDpiFunc = int(WINAPI*)(int, UINT);
    static const auto getSystemMetricsForDpi = reinterpret_cast<GetSystemMetricsForDpiFunc>(
        reinterpret_cast<void*>(User32Function("GetSystemMetricsForDpi")));
    if (getSystemMetricsForDpi)
        return getSystemMetricsForDpi(index, dpi);
    // Scales from the session DPI: a width of 32 at 96, asked for at 144, gives MulDiv(32, 144,
    // 96) = 48, rounded.
    return MulDiv(GetSystemMetrics(index), static_cast<int>(dpi), static_cast<int>(ScreenDpi()));
}

HICON LoadIconForDpi(HINSTANCE instance, LPCSTR name, bool smallIcon, UINT dpi)
{
    // LoadImageA is given the icon size the DPI calls for, so it picks the resource's closest
    // image and scales it.
    const int width = GetSystemMetricForDpi(smallIcon ? SM_CXSMICON : SM_CXICON, dpi);
    const int height = GetSystemMetricForDpi(smallIcon ? SM_CYSMICON : SM_CYICON, dpi);
    return static_cast<HICON>(LoadImageA(instance, name, IMAGE_ICON, width, height, LR_DEFAULTCOLOR));
}

// Reads a REG_DWORD of exactly four bytes from HKEY_LOCAL_MACHINE, in the 64-bit view under WOW64.
// Any failure, including a failed close, gives E_FAIL and leaves *value untouched.
HRESULT ReadRegistryDword(const char* subKey, const char* valueName, DWORD* value)
{
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ | ViewFlag(true), &key) != ERROR_SUCCESS)
        return E_FAIL;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof(data);
    LONG result = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    bool ok = result == ERROR_SUCCESS && type == REG_DWORD && size == sizeof(data);
    if (RegCloseKey(key) != ERROR_SUCCESS || !ok)
        return E_FAIL;
    *value = data;
    return S_OK;
}

namespace
{
// The product's key under Software; IsProductMachineKey matches paths at or below it.
const char ProductKey[] = "Software\\Quillfern";

// Only REG_SZ is accepted. A first query gives the size; the loop reads into a buffer of that size
// and, if the value grew meanwhile, asks for the size again, reading at most four times. The text
// stops at the first NUL or at size bytes; a zero-length value returns S_OK with value unchanged.
HRESULT ReadStringValue(HKEY root, const char* subKey, const char* valueName, std::string& value, bool use64BitView)
{
    HKEY key;
    if (RegOpenKeyExA(root, subKey, 0, KEY_READ | ViewFlag(use64BitView), &key) != ERROR_SUCCESS)
        return E_FAIL;
    DWORD type = 0;
    DWORD size = 0;
    LONG result = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size);
    std::vector<char> data;
    // The value may grow between the two queries: ask again with the new size.
    for (int attempt = 0; result == ERROR_SUCCESS && type == REG_SZ && attempt < 4; ++attempt)
    {
        data.resize(size);
        result = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        if (result != ERROR_MORE_DATA)
            break;
        result = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size);
    }
    bool ok = result == ERROR_SUCCESS && type == REG_SZ;
    if (RegCloseKey(key) != ERROR_SUCCESS || !ok)
        return E_FAIL;
    if (size != 0)
    {
        size_t length = 0;
        while (length < size && data[length] != '\0')
            ++length;
        value.assign(data.data(), length);
    }
    return S_OK;
}

// Creates the key if needed and flushes only after a successful write.
HRESULT WriteStringValue(HKEY root, const char* subKey, const char* valueName, const std::string& text,
                         bool use64BitView)
{
    HKEY key;
    if (RegCreateKeyExA(root, subKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | ViewFlag(use64BitView), nullptr, &key, nullptr) != ERROR_SUCCESS)
        return E_FAIL;
    LONG result = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size()));
    if (result == ERROR_SUCCESS)
        RegFlushKey(key);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? S_OK : E_FAIL;
}

// True when the key opens and the named value can be queried.
bool ValueExists(HKEY root, const char* subKey, const char* valueName, bool use64BitView)
{
    HKEY key;
    if (RegOpenKeyExA(root, subKey, 0, KEY_QUERY_VALUE | ViewFlag(use64BitView), &key) != ERROR_SUCCESS)
        return false;
    const bool exists = RegQueryValueExA(key, valueName, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}
} // namespace

// True when place appears, compared without case, in a comma-separated list in an environment
// variable: "HKLM,hkcu" refuses both roots, while "HKLM2" or " HKCU" matches neither. An unset
// variable, or one of 256 characters or more, refuses nothing.
bool IsWriteRefusedForTests(const char* place)
{
    char list[256];
    const DWORD length = GetEnvironmentVariableA("DOVENMERE_TEST_REFUSE_WRITES", list, sizeof(list));
    if (length == 0 || length >= sizeof(list))
        return false;
    const size_t placeLength = strlen(place);
    for (const char* item = list; *item;)
    {
        const char* end = strchr(item, ',');
        const size_t itemLength = end ? static_cast<size_t>(end - item) : strlen(item);
        if (itemLength == placeLength && _strnicmp(item, place, placeLength) == 0)
            return true;
        if (!end)
            break;
        item = end + 1;
    }
    return false;
}

// True for HKEY_LOCAL_MACHINE paths equal to the product key or below it, compared without case; a
// longer name that merely starts with the same letters does not match.
bool IsProductMachineKey(HKEY root, const char* subKey)
{
    const size_t length = sizeof(ProductKey) - 1;
    return root == HKEY_LOCAL_MACHINE && subKey && _strnicmp(subKey, ProductKey, length) == 0 &&
           (subKey[length] == '\0' || subKey[length] == '\\');
}

bool RegistryKeyExists(HKEY root, const char* subKey, bool use64BitView)
{
    HKEY key;
    if (RegOpenKeyExA(root, subKey, 0, KEY_QUERY_VALUE | ViewFlag(use64BitView), &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// For the product's machine key, the user's copy is read first and the machine value only when
// that read fails.
HRESULT ReadRegistryString(HKEY root, const char* subKey, const char* valueName, std::string& value,
                           bool use64BitView)
{
    if (IsProductMachineKey(root, subKey) &&
        ReadStringValue(HKEY_CURRENT_USER, subKey, valueName, value, use64BitView) == S_OK)
        return S_OK;
    return ReadStringValue(root, subKey, valueName, value, use64BitView);
}

HRESULT WriteRegistryString(HKEY root, const char* subKey, const char* valueName, const std::string& text,
                            bool use64BitView)
{
    if (!IsProductMachineKey(root, subKey))
        return WriteStringValue(root, subKey, valueName, text, use64BitView);
    const auto write = [&](HKEY where) {
        return WriteStringValue(where, subKey, valueName, text, use64BitView) == S_OK;
    };
    // Here the user copy counts as present only when the value itself exists under
    // HKEY_CURRENT_USER.
    return WriteMachineOrUserCopy(write, ValueExists(HKEY_CURRENT_USER, subKey, valueName, use64BitView)) ? S_OK
                                                                                                          : E_FAIL;
}

// Writes the machine copy unless refused. The user copy is written when one exists or when the
// machine write failed or was refused, and its result then decides: a machine success followed by
// a failed user write returns false.
bool WriteMachineOrUserCopy(const std::function<bool(HKEY root)>& write, bool userCopyExists)
{
    const bool machine = !IsWriteRefusedForTests("HKLM") && write(HKEY_LOCAL_MACHINE);
    // A user copy would hide the machine's values: it is written too.
    if (machine && !userCopyExists)
        return true;
    return !IsWriteRefusedForTests("HKCU") && write(HKEY_CURRENT_USER);
}

void MeasureCpuFrequency()
{
    g_CpuFrequencyMhz = -1;
    long long waitTicks = TimeBusyWait(false);
    long long setupTicks = TimeBusyWait(true);
    // Time-stamp ticks over the 50 ms wait, less the set-up cost, divided by 50,000 microseconds
    // give MHz: 150,000,000 ticks make 3000.
    g_CpuFrequencyMhz = static_cast<int>((waitTicks - setupTicks) / 50000);
}

int GetCpuFrequency()
{
    // Each call measures again and so blocks for about 50 ms.
    MeasureCpuFrequency();
    return g_CpuFrequencyMhz;
}

bool LaunchProgram(const std::string& programFile, const std::string& parameters, bool useShell)
{
    std::string secure;
    // When the screensaver is marked secure in the user's desktop settings, a helper library's
    // export in the system folder is tried first; if it is missing or reports no start, the plain
    // launch below runs.
    if (SUCCEEDED(ReadRegistryString(HKEY_CURRENT_USER, "Control Panel\\Desktop", "ScreenSaverIsSecure", secure,
                                     false)) &&
        secure == "1")
    {
        char systemFolder[MAX_PATH];
        UINT length = GetSystemDirectoryA(systemFolder, sizeof(systemFolder));
        if (length > 0 && length < sizeof(systemFolder))
        {
            char libraryPath[MAX_PATH + 32];
            snprintf(libraryPath, sizeof(libraryPath), "%s\\Pexrun.dll", systemFolder);
            HMODULE library = LoadLibraryA(libraryPath);
            if (library)
            {
                typedef int(__cdecl * CreateProcessProc)(const char*, const char*, int);
                auto createProcess = reinterpret_cast<CreateProcessProc>(
                    reinterpret_cast<void*>(GetProcAddress(library, "eCreateProcess")));
                int started = createProcess ? createProcess(programFile.c_str(), parameters.c_str(), useShell) : 0;
                FreeLibrary(library);
                if (started)
                    return true;
            }
        }
    }

    if (useShell)
    {
        HINSTANCE result = ShellExecuteA(nullptr, nullptr, programFile.c_str(),
                                         parameters.empty() ? nullptr : parameters.c_str(), nullptr, SW_SHOWNORMAL);
        // ShellExecuteA signals success with a value greater than 32.
        return reinterpret_cast<INT_PTR>(result) > 32;
    }

    // CreateProcessA may write to its command line, so parameters are copied into a writable,
    // NUL-terminated buffer.
    std::vector<char> commandLine(parameters.begin(), parameters.end());
    commandLine.push_back('\0');
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process = {};
    // parameters form the whole command line as given; an empty programFile leaves the program to
    // be taken from that line.
    if (!CreateProcessA(programFile.empty() ? nullptr : programFile.c_str(),
                        parameters.empty() ? nullptr : commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process))
        return false;
    // The handles are closed at once; the new process is not waited for.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

// LOCALE_ITIME is "1" for a 24-hour clock; a failed query reads as 12-hour.
bool Is24HourTime()
{
    char text[8] = {};
    if (!GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_ITIME, text, sizeof(text)))
        return false;
    return strcmp(text, "1") == 0;
}

// Checks the calling thread's token against the built-in Administrators group; any failure gives
// false.
bool IsUserAdmin()
{
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                  0, 0, &administrators))
        return false;
    BOOL member = FALSE;
    if (!CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

// Measures by seeking to the end. A file that does not open gives 0 with *opened false; opened may
// be null.
int GetFileSize(const char* fileName, bool* opened)
{
    FILE* file = fopen(fileName, "rb");
    if (opened)
        *opened = file != nullptr;
    if (!file)
        return 0;
    fseek(file, 0, SEEK_END);
    long size = ftell(file);
    fclose(file);
    return static_cast<int>(size);
}

// False only for geo ids 24 and 244; a failed locale query gives true.
bool IsOutsideUsAndBelize()
{
    char text[16] = {};
    if (!GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_IGEOID, text, sizeof(text)))
        return true;
    int geoId = atoi(text);
    return geoId != 24 && geoId != 244;
}
