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
    for (int attempt = 1;; ++attempt)
    {
        if (create(application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment,
                   currentDirectory, startup, information))
            return TRUE;
        const DWORD error = GetLastError();
        if (error != ERROR_INTERNAL_ERROR || attempt == Attempts)
        {
            if (error == ERROR_INTERNAL_ERROR)
                std::printf("test program: Wine could not start %s in %d tries (CreateProcess error %lu; Wine's "
                            "line is above)\n",
                            application ? application : commandLine, Attempts, error);
            std::fflush(stdout);
            SetLastError(error);
            return FALSE;
        }
        std::printf("test program: Wine could not start %s (CreateProcess error %lu; Wine's line is above); "
                    "starting it again\n",
                    application ? application : commandLine, error);
        std::fflush(stdout);
    }
}
