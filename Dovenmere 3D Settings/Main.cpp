/*
 * Entry point: passes the module and the raw command line to RunScreenSaverProgram and returns its
 * exit code.
 */
#include "ScreenSaverProgram.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int)
{
    return RunScreenSaverProgram(instance, GetCommandLineA());
}
