// Stand-in for the crash report: the dialog and the mail are not built yet,
// so the report copy of the program only ends.
#include <Engine/CrashReport.h>

#include <Engine/Log.h>

#include <cstdlib>

CrashReportSentFunction OnCrashReportSending = nullptr;

void SendCrashReport(const std::vector<std::string>& files)
{
    for (const std::string& file : files)
        PrintToLog(&g_Log, "Crash report file: %s\n", file.c_str());
    exit(1);
}
