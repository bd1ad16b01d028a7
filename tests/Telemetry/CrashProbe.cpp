// Crashes on purpose after writing its log. Arguments: the folder for the log
// and the markers of the hooks, the mail server URL, and optionally
// "first-hook-faults". The first hook appends to its marker "first-hook"
// whether the minidump existed when it ran. With "first-hook-faults" the probe
// divides by zero and its first hook then writes through a null pointer.
#include <Engine/CrashHook.h>
#include <Engine/CrashReport.h>
#include <Engine/Log.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
std::string g_strFolder;

std::string LogPath()
{
    return g_strFolder + "\\CrashProbe.log";
}

void MarkReportSent()
{
    FILE* marker = fopen((g_strFolder + "\\report-sent").c_str(), "w");
    if (marker)
        fclose(marker);
}

std::string g_strFirstHookMarker;
std::string g_strDumpPath;

// Read at run time, so the write below is a real access violation.
volatile int* volatile g_pCrashTarget = nullptr;
volatile int g_nZero = 0;
bool g_bFirstHookFaults = false;

void MarkFirstHook()
{
    const bool dump = GetFileAttributesA(g_strDumpPath.c_str()) != INVALID_FILE_ATTRIBUTES;
    const char* text = dump ? "dump present" : "dump absent";
    HANDLE file = CreateFileA(g_strFirstHookMarker.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    CloseHandle(file);
    if (g_bFirstHookFaults)
        *g_pCrashTarget = 1;
}

// What the application's hook does when it cannot start the report copy.
void ReportInThisProcess()
{
    g_Log.Close();
    SendCrashReport({LogPath(), GetMiniDumpPath()});
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (__argc < 3)
        return 2;
    g_strFolder = __argv[1];
    g_CrashReportSettings.m_strServer = __argv[2];
    g_bFirstHookFaults = __argc >= 4 && strcmp(__argv[3], "first-hook-faults") == 0;

    g_Log.OpenLogFile(LogPath().c_str(), "w+");
    PrintToLog(&g_Log, "Crash probe started\n");

    g_strFirstHookMarker = g_strFolder + "\\first-hook";
    g_strDumpPath = GetMiniDumpPath();
    OnCrashReportSending = MarkReportSent;
    OnCrashFirstHook = MarkFirstHook;
    OnCrashHook = ReportInThisProcess;
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(WriteMiniDump);
    if (g_bFirstHookFaults)
        return 100 / g_nZero;
    *g_pCrashTarget = 42;
    return 0;
}
