#include "TestProcessStart.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
// The errors the stand-in start gives, one per call; 0 starts the process.
std::vector<DWORD> g_Errors;
size_t g_Calls = 0;

BOOL WINAPI StandInStart(LPCSTR, LPSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCSTR,
                         LPSTARTUPINFOA, LPPROCESS_INFORMATION information)
{
    const DWORD error = g_Calls < g_Errors.size() ? g_Errors[g_Calls] : 0;
    ++g_Calls;
    if (error)
    {
        SetLastError(error);
        return FALSE;
    }
    information->dwProcessId = 1234;
    return TRUE;
}

// Each case holds its scripted errors, whether a start is expected, the expected call count and,
// for a failure, the error that GetLastError must give.
struct TStartCase
{
    const char* name;
    std::vector<DWORD> errors;
    bool started;
    size_t calls;
    DWORD lastError;
};
} // namespace

// Only Wine's failure to start a process is tried again, at most twice; any other failure stands.
TEST(CreateTestProcess, TriesAgainOnlyWhenWineCouldNotStartTheProcess)
{
    // At most three calls: three ERROR_INTERNAL_ERROR results fail after 3 calls. Any other error
    // ends the retries at once with that error, even after an earlier ERROR_INTERNAL_ERROR.
    const TStartCase cases[] = {
        {"started at once", {}, true, 1, 0},
        {"Wine gave up once", {ERROR_INTERNAL_ERROR}, true, 2, 0},
        {"Wine gave up twice", {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR}, true, 3, 0},
        {"Wine gave up every time",
         {ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
         false,
         3,
         ERROR_INTERNAL_ERROR},
        {"no such program", {ERROR_FILE_NOT_FOUND}, false, 1, ERROR_FILE_NOT_FOUND},
        {"not a program", {ERROR_BAD_EXE_FORMAT}, false, 1, ERROR_BAD_EXE_FORMAT},
        {"Wine gave up, then no such program", {ERROR_INTERNAL_ERROR, ERROR_FILE_NOT_FOUND}, false, 2,
         ERROR_FILE_NOT_FOUND},
    };
    for (const TStartCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_Errors = c.errors;
        g_Calls = 0;
        // A writable array, because CreateProcessA may change its command line in place.
        char commandLine[] = "\"C:\\program.exe\" /switch";
        STARTUPINFOA startup = {sizeof(startup)};
        PROCESS_INFORMATION information = {};
        const BOOL started = CreateTestProcessWith(StandInStart, nullptr, commandLine, nullptr, nullptr, FALSE, 0,
                                                   nullptr, nullptr, &startup, &information);
        // Read at once, before later calls can overwrite the thread's last error.
        const DWORD error = GetLastError();
        EXPECT_EQ(c.started, started != FALSE);
        EXPECT_EQ(c.calls, g_Calls);
        if (!c.started)
            EXPECT_EQ(c.lastError, error);
        else
            EXPECT_EQ(1234u, information.dwProcessId);
    }
}

// The real start: a program that is there starts, one that is not gives the system's error.
TEST(CreateTestProcess, StartsARealProgram)
{
    char path[MAX_PATH];
    // The path of this test program itself; --gtest_list_tests makes the started copy only list
    // its tests and exit.
    ASSERT_NE(0u, GetModuleFileNameA(nullptr, path, MAX_PATH));
    std::string commandLine = std::string("\"") + path + "\" --gtest_list_tests";
    STARTUPINFOA startup = {sizeof(startup)};
    PROCESS_INFORMATION information = {};
    ASSERT_TRUE(CreateTestProcess(path, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &information));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(information.hProcess, 120000));
    // Starts at 1, so a failed GetExitCodeProcess cannot pass as a 0 exit.
    DWORD exitCode = 1;
    GetExitCodeProcess(information.hProcess, &exitCode);
    EXPECT_EQ(0u, exitCode);
    CloseHandle(information.hThread);
    CloseHandle(information.hProcess);

    std::string missing = "\"C:\\no such folder\\no such program.exe\"";
    EXPECT_FALSE(CreateTestProcess(nullptr, &missing[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                   &information));
    // The failure must keep the system's own error, not ERROR_INTERNAL_ERROR, which is the error
    // that triggers retries.
    EXPECT_NE(static_cast<DWORD>(ERROR_INTERNAL_ERROR), GetLastError());
}
