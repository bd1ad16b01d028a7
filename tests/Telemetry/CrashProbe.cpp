// Crashes on purpose after writing its log. Arguments: the folder for the log
// and the marker of the pre-send hook, then the mail server URL.
#include <Engine/CrashHook.h>
#include <Engine/CrashReport.h>
#include <Engine/Log.h>

#include <windows.h>

#include <cstdio>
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

// What the application's hook does when it cannot start the report copy.
void ReportInThisProcess()
{
    g_Log.Close();
    SendCrashReport({LogPath(), GetMiniDumpPath()});
}

// Read at run time, so the write below is a real access violation.
volatile int* volatile g_pCrashTarget = nullptr;
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (__argc < 3)
        return 2;
    g_strFolder = __argv[1];
    g_CrashReportSettings.m_strServer = __argv[2];

    g_Log.OpenLogFile(LogPath().c_str(), "w+");
    PrintToLog(&g_Log, "Crash probe started\n");

    OnCrashReportSending = MarkReportSent;
    OnCrashHook = ReportInThisProcess;
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(WriteMiniDump);
    *g_pCrashTarget = 42;
    return 0;
}
