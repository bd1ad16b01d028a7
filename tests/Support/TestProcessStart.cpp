#include "TestProcessStart.h"

#include <cstdio>

BOOL CreateTestProcess(LPCSTR application, LPSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                       LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags, LPVOID environment,
                       LPCSTR currentDirectory, LPSTARTUPINFOA startup, LPPROCESS_INFORMATION information)
{
    return CreateTestProcessWith(CreateProcessA, application, commandLine, processAttributes, threadAttributes,
                                 inheritHandles, flags, environment, currentDirectory, startup, information);
}

BOOL CreateTestProcessWith(TCreateProcessA create, LPCSTR application, LPSTR commandLine,
                           LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                           BOOL inheritHandles, DWORD flags, LPVOID environment, LPCSTR currentDirectory,
                           LPSTARTUPINFOA startup, LPPROCESS_INFORMATION information)
{
    const int Attempts = 3;
    const char* program = application ? application : commandLine;
    for (int attempt = 1;; ++attempt)
    {
        if (create(application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment,
                   currentDirectory, startup, information))
            return TRUE;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR)
            return FALSE;
        const bool again = attempt < Attempts;
        std::printf("test program: Wine could not start %s (CreateProcess error %lu; Wine's line is above); %s\n",
                    program, error, again ? "starting it again" : "no more tries");
        std::fflush(stdout);
        if (!again)
        {
            SetLastError(error);
            return FALSE;
        }
    }
}
