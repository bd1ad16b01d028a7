#pragma once

#include <windows.h>

// The desktop shell that Wine lacks: a "Progman" window titled "Program
// Manager" that answers the program-manager message (0x052C with wParam 13)
// by creating the desktop's "WorkerW" windows, the first holding the icon view
// ("SHELLDLL_DefView"), the next one the background layer in the layer colour,
// and a "Shell_TrayWnd" window that keeps the tray icons it is sent. Every
// line of the record file: "ready", "progman <wParam> <lParam>" or
// "tray <message>". It ends on WM_CLOSE to its "Progman" window. Once ready it broadcasts
// "TaskbarCreated", as the system's shell does. WM_USER + 2 to "Progman" gives the desktop's
// windows the size in lParam (width, height), recorded as "layers <width> <height>". WM_USER + 3
// posted to "Progman" makes the shell busy, as one that just started: recorded as "busy", its
// thread takes no message until the named event "Dovenmere stand-in shell resumes" is set (two
// minutes at most), then records "resumed".

// Runs the shell on the calling thread until it ends.
int RunFakeShell(const char* recordFile, bool noLayer, COLORREF layerColour);
// Runs the shell on a thread of its own; true once its windows exist.
bool StartFakeShellThread(const char* recordFile, bool noLayer, COLORREF layerColour);
