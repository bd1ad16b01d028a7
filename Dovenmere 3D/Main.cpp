#include "Engine/Log.h"
#include "Engine/Timer.h"

#include <windows.h>

#include <string>

namespace
{
const char* const AppTitle = "Dovenmere 3D Screensaver";
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
    if (strstr(commandLine, "/TESTINGMODE="))
        EnableTestingTimer();

    std::string logName = std::string(AppTitle) + ".log";
    g_Log.OpenLogFile(logName.c_str(), "w+");

    SYSTEMTIME now;
    GetEngineLocalTime(&now);
    PrintToLog(&g_Log, "%s started %04u-%02u-%02u, command line \"%s\"\n", AppTitle, now.wYear, now.wMonth,
               now.wDay, commandLine);
    PrintToLog(&g_Log, "Nothing to show yet: the scene is not built\n");
    g_Log.Close();
    return 0;
}
