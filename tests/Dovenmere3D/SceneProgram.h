#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include "ProcessStacks.h"

#include <string>
#include <vector>

// Helpers of the scene-program tests: the program's path, its start in a
// folder, values under HKEY_LOCAL_MACHINE "Software\Quillfern" and the
// reading of its log and screenshots.
namespace ScenePrograms
{
const char* const CompanyKey = "Software\\Quillfern";
const char* const SettingsKey = "Software\\Quillfern\\Dovenmere 3D Screensaver";

std::string ProgramPath();
std::string TestFolder(const char* name);
std::string ReadTextFile(const std::string& path);
bool FileExists(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text);
// A log line without its time stamp.
std::string StripTimeStamp(const std::string& line);

// Starts the program in a folder; false when it cannot be started.
bool StartProgram(const std::string& folder, const std::string& arguments, PROCESS_INFORMATION* pi);
// The same for another program of the build's "bin" folder, by its file name.
bool StartProgramNamed(const std::string& fileName, const std::string& folder, const std::string& arguments,
                       PROCESS_INFORMATION* pi);
// Starts a program file, quoted, with the arguments, in the folder; false when it cannot be started.
bool StartProgramIn(const std::string& program, const std::string& arguments, const std::string& folder,
                    PROCESS_INFORMATION* pi);
// Waits for the process; ends it (and fails the test) when it does not end in time.
DWORD WaitForExit(PROCESS_INFORMATION& pi, DWORD milliseconds);

// Ends a started program that is still running when the test leaves its scope; after a failure,
// its stacks first.
struct CProcessGuard
{
    PROCESS_INFORMATION& m_Process;
    ~CProcessGuard()
    {
        if (!m_Process.hProcess)
            return;
        if (::testing::Test::HasFailure() && WaitForSingleObject(m_Process.hProcess, 0) == WAIT_TIMEOUT)
            PrintProcessStacks(m_Process.dwProcessId, "a started program still ran when its test failed");
        TerminateProcess(m_Process.hProcess, 99);
        WaitForSingleObject(m_Process.hProcess, 10000);
        CloseHandle(m_Process.hProcess);
        CloseHandle(m_Process.hThread);
        m_Process = {};
    }
};

// Sets REG_SZ values for its lifetime and restores what was there before.
class CRegistryValues
{
public:
    ~CRegistryValues();
    void Set(const char* key, const char* name, const char* value);
    void Remove(const char* key, const char* name);

private:
    struct TSaved
    {
        std::string m_strKey;
        std::string m_strName;
        bool m_bExisted;
        std::string m_strValue;
    };
    void Save(const char* key, const char* name);
    std::vector<TSaved> m_Saved;
};
} // namespace ScenePrograms
