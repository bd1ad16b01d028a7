#pragma once

#include <windows.h>

#include <string>

// Installed by the application at start-up; prepares the crash report and may
// end the process. Null until installed.
typedef void (*CrashHookFunction)();
extern CrashHookFunction OnCrashHook;
// Installed by the application at start-up; the filter calls it first, before
// anything else, so that it runs even where the dump fails or takes long. Fixed
// buffers and system calls only: the heap may be damaged. Null until installed.
extern CrashHookFunction OnCrashFirstHook;

// The minidump of the last crash: the temporary folder (".\" when it is
// unknown) and "minidump.dmp".
std::string GetMiniDumpPath();

// The unhandled-exception filter: calls the first hook, writes the minidump
// with the system's DbgHelp, then calls the crash hook. 1 when the dump was
// written, else 0. One pass per process: a thread that crashes while another
// thread's pass runs waits for the process to end with that pass.
LONG WINAPI WriteMiniDump(EXCEPTION_POINTERS* exception);
