// A small program for the check of tools/wine-run.sh: it passes, fails or crashes as the
// environment variable WINE_RUN_PROBE says.
#include <windows.h>

#include <gtest/gtest.h>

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
} // namespace

TEST(WineRunProbe, First)
{
    EXPECT_EQ(2, 1 + 1);
}

TEST(WineRunProbe, Second)
{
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
    EXPECT_STRNE("", "probe");
}

int main(int argc, char** argv)
{
    const std::string mode = Mode();
    if (mode == "silent-crash")
        WriteThroughNull();
    if (mode == "crash-at-exit")
        std::atexit(CrashAtExit);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
