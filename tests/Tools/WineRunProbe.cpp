// A small program for the check of tools/wine-run.sh: it passes, fails, skips, hangs or crashes as
// the environment variable WINE_RUN_PROBE says. Its main is a test program's main, guard included.
#include <windows.h>

#include <gtest/gtest.h>

#include "TestProgramGuard.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
std::string Mode()
{
    const char* mode = std::getenv("WINE_RUN_PROBE");
    return mode ? mode : "";
}

// The address comes from a volatile read, so the compiler cannot see the null and drop the write.
volatile uintptr_t g_Nowhere = 0;

void WriteThroughNull()
{
    *reinterpret_cast<volatile int*>(g_Nowhere) = 1;
}

void CrashAtExit()
{
    WriteThroughNull();
}

// "thread-crash-MS": the last test starts a thread that writes through null and ends MS
// milliseconds after the fault was raised (a first-chance handler tells when), as a worker thread
// of the program under test crashing just before the program's end.
HANDLE g_FaultRaised = nullptr;

LONG WINAPI NoteFault(EXCEPTION_POINTERS* info)
{
    if (info->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION)
        SetEvent(g_FaultRaised);
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI CrashingThread(void*)
{
    WriteThroughNull();
    return 0;
}

// "crash-thread-at-exit": a thread of the program crashes after main has returned.
void CrashAThreadAtExit()
{
    HANDLE thread = CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr);
    WaitForSingleObject(thread, 300000);
}

// "own-filter-thread-crash-MS": as "thread-crash-MS", while the test's own filter is installed,
// which passes every exception on, as the program's crash filter does when it cannot write its dump.
LONG WINAPI PassOn(EXCEPTION_POINTERS*)
{
    return EXCEPTION_CONTINUE_SEARCH;
}

// "environment-skip": a global environment whose SetUp skips, so that no test body runs.
class SkippingEnvironment : public testing::Environment
{
    void SetUp() override
    {
        GTEST_SKIP() << "the environment skips as asked";
    }
};

void SkipIfAsked()
{
    if (Mode() == "all-skipped")
        GTEST_SKIP() << "skipping as asked";
}
} // namespace

TEST(WineRunProbe, First)
{
    SkipIfAsked();
    EXPECT_EQ(2, 1 + 1);
}

TEST(WineRunProbe, Second)
{
    SkipIfAsked();
    const std::string mode = Mode();
    if (mode == "crash-in-test")
        WriteThroughNull();
    if (mode == "exit-in-test")
        ExitProcess(0);
    if (mode == "fail")
        ADD_FAILURE() << "failing as asked";
    if (mode == "child-crash")
    {
        // A child that crashes on purpose, as the crash-path tests start them.
        SetEnvironmentVariableA("WINE_RUN_PROBE", "silent-crash");
        char path[MAX_PATH];
        ASSERT_NE(0u, GetModuleFileNameA(nullptr, path, MAX_PATH));
        std::string commandLine = std::string("\"") + path + "\"";
        STARTUPINFOA startup = {sizeof(startup)};
        PROCESS_INFORMATION process = {};
        ASSERT_TRUE(CreateProcessA(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                   &process));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, 300000));
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

TEST(WineRunProbe, Third)
{
    SkipIfAsked();
    EXPECT_STRNE("", "probe");
    const std::string mode = Mode();
    if (mode == "hang")
    {
        std::printf("the probe hangs now\n");
        std::fflush(stdout);
        Sleep(INFINITE);
    }
    std::string crash = mode;
    if (crash.rfind("own-filter-", 0) == 0)
    {
        SetUnhandledExceptionFilter(PassOn);
        crash.erase(0, std::strlen("own-filter-"));
    }
    if (crash.rfind("thread-crash-", 0) == 0)
    {
        g_FaultRaised = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        AddVectoredExceptionHandler(1, NoteFault);
        CloseHandle(CreateThread(nullptr, 0, CrashingThread, nullptr, 0, nullptr));
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(g_FaultRaised, 300000));
        Sleep(static_cast<DWORD>(std::atoi(crash.c_str() + std::strlen("thread-crash-"))));
    }
}

class WineRunProbeDisabled : public testing::Test
{
    void TestBody() override
    {
    }
};

int main(int argc, char** argv)
{
    const std::string mode = Mode();
    if (mode == "silent-crash")
        WriteThroughNull();
    if (mode == "crash-at-exit")
        std::atexit(CrashAtExit);
    if (mode == "crash-thread-at-exit")
        std::atexit(CrashAThreadAtExit);
    if (mode == "disabled")
        testing::RegisterTest("WineRunProbe", "DISABLED_Fourth", nullptr, nullptr, __FILE__, __LINE__,
                              []() -> testing::Test* { return new WineRunProbeDisabled; });
    if (mode == "environment-skip")
        testing::AddGlobalTestEnvironment(new SkippingEnvironment);
    ::testing::InitGoogleTest(&argc, argv);
    InstallTestProgramGuard();
    return RUN_ALL_TESTS();
}
