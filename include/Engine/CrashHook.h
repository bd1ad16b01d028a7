#pragma once

#include <windows.h>

#include <string>
#include <vector>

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
// thread's pass runs waits for the process to end with that pass. One process
// at a time writes the dump: it holds the file from the write until its report
// copy has taken it (WaitForCrashDumpTaken) or the process ends.
LONG WINAPI WriteMiniDump(EXCEPTION_POINTERS* exception);

// The fatal-error path's pass: the filter's one pass without an exception and
// without a dump, so the first hook, then the crash hook.
void RunCrashHooks();

// Called by the crash hook once it has started the report copy: waits until that
// copy has taken this process's dump, has ended, or a minute has passed. At once
// when this process wrote no dump.
void WaitForCrashDumpTaken(HANDLE reportProcess);

// The minidump of the crash of the given process, read whole while no other
// process writes it; empty when the file is missing, incomplete or another
// process's.
std::vector<unsigned char> TakeCrashDump(DWORD crashedProcessId);

// The process that started this one; 0 when unknown.
DWORD GetParentProcessId();
