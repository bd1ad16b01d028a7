#pragma once

#include <windows.h>

#include <vector>

// For a test that gives up on a program it started: every thread's stack of that program and of the
// programs it started, printed on standard output through Wine's debugger, which attaches to each
// process, prints and detaches, so that they run on. Where there is no debugger (on Windows), a line
// says so.
void PrintProcessStacks(DWORD processId, const char* reason);

// The running processes whose program file has this name ("WallpaperApp.exe"), in any case.
std::vector<DWORD> FindProcesses(const char* fileName);
