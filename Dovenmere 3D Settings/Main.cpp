#include "Engine/Log.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR commandLine, int)
{
    // The settings program never opens its log: messages stay in memory.
    PrintToLog(&g_Log, "Settings program, command line \"%s\"\n", commandLine);
    return 0;
}
