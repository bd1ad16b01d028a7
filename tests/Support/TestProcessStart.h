#pragma once

#include <windows.h>

// CreateProcessA for a test that starts a program. Wine's loader now and then gives up on a new
// process before any of its code runs: it cannot map the shared user data at its fixed address,
// prints "wine: failed to map the shared user data" on the error output the processes share, and
// CreateProcess fails with ERROR_INTERNAL_ERROR. Such a start is made again, at most twice, and a
// line on standard output says so; any other failure is returned as it is.
BOOL CreateTestProcess(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags, LPVOID environment,
                       LPCSTR currentDirectory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION information);

// The same with the system's call given, for the helper's own test.
using TCreateProcessA = decltype(&CreateProcessA);
BOOL CreateTestProcessWith(TCreateProcessA create, LPCSTR application, LPSTR commandLine,
                           LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                           BOOL inheritHandles, DWORD flags, LPVOID environment, LPCSTR currentDirectory,
                           LPSTARTUPINFOA startup, LPPROCESS_INFORMATION information);
