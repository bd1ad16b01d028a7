/*
 * Helpers for tests that run the screensaver as a separate process. They locate the executable
 * relative to the test binary, prepare an emptied temp folder, read and split its text output,
 * start it with a given working folder, and wait for it with a timeout. CRegistryValues records
 * each HKEY_LOCAL_MACHINE value before Set or Remove changes it. When destroyed, it restores those
 * records.
 */
#include "SceneProgram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "TestProcessStart.h"

namespace ScenePrograms
{
std::string ProgramPath()
{
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder = module;
    // Keeps the trailing separator; with no separator, npos + 1 wraps to 0 and the folder is
    // empty.
    folder = folder.substr(0, folder.find_last_of("\\/") + 1);
    // The executable is looked up in a bin folder beside the test binary's parent folder.
    return folder + "..\\bin\\Dovenmere 3D Screensaver.exe";
}

std::string TestFolder(const char* name)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string path = std::string(temp) + name;
    // Fails harmlessly when the folder already exists; its old files are then deleted below.
    CreateDirectoryA(path.c_str(), nullptr);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((path + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE)
    {
        do
        {
            // Only files directly in the folder are deleted; subfolders, including "." and "..",
            // stay.
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((path + "\\" + data.cFileName).c_str());
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    return path;
}

std::string ReadTextFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    // Dropping every '\r' lets output written with CRLF compare equal to text written with LF.
    content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());
    return content;
}

bool FileExists(const std::string& path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::stringstream stream(text);
    std::string line;
    // getline drops the final newline, so "a\nb\n" yields two lines, not three.
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

std::string StripTimeStamp(const std::string& line)
{
    // "12:00 - started" becomes "started"; a line without " - " comes back whole.
    const size_t dash = line.find(" - ");
    return dash == std::string::npos ? line : line.substr(dash + 3);
}

bool StartProgram(const std::string& folder, const std::string& arguments, PROCESS_INFORMATION* pi)
{
    return StartProgramNamed("Dovenmere 3D Screensaver.exe", folder, arguments, pi);
}

bool StartProgramNamed(const std::string& fileName, const std::string& folder, const std::string& arguments,
                       PROCESS_INFORMATION* pi)
{
    const std::string program = ProgramPath();
    // Same folder as ProgramPath, so another executable placed beside the screensaver can be
    // started.
    return StartProgramIn(program.substr(0, program.find_last_of("\\/") + 1) + fileName, arguments, folder, pi);
}

bool StartProgramIn(const std::string& program, const std::string& arguments, const std::string& folder,
                    PROCESS_INFORMATION* pi)
{
    // The program is quoted because its path contains spaces; the buffer must stay writable for
    // the process call.
    std::string commandLine = "\"" + program + "\" " + arguments;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    *pi = {};
    return CreateTestProcess(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                             pi) != FALSE;
}

DWORD WaitForExit(PROCESS_INFORMATION& pi, DWORD milliseconds)
{
    // Returned unchanged when there is no process handle, such as after an earlier wait.
    DWORD exitCode = 0xFFFFFFFF;
    if (!pi.hProcess)
        return exitCode;
    // On timeout the test fails, stacks are printed, and the process is ended with code 99 before
    // its exit code is read.
    if (WaitForSingleObject(pi.hProcess, milliseconds) != WAIT_OBJECT_0)
    {
        ADD_FAILURE() << "the scene program did not end in time";
        PrintProcessStacks(pi.dwProcessId, "the scene program did not end in time");
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    // Clearing the handles makes a second call return 0xFFFFFFFF instead of closing them twice.
    pi = {};
    return exitCode;
}

CRegistryValues::~CRegistryValues()
{
    // Reverse order means a value saved twice gets its earliest record written last, so it ends at
    // its state before the first change.
    for (auto saved = m_Saved.rbegin(); saved != m_Saved.rend(); ++saved)
    {
        HKEY key = nullptr;
        // Creating rather than opening the key lets a value be restored even if its key has gone.
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, saved->m_strKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            continue;
        if (saved->m_bExisted)
            RegSetValueExA(key, saved->m_strName.c_str(), 0, REG_SZ,
                           reinterpret_cast<const BYTE*>(saved->m_strValue.c_str()),
                           static_cast<DWORD>(saved->m_strValue.size() + 1));
        else
            RegDeleteValueA(key, saved->m_strName.c_str());
        RegCloseKey(key);
    }
}

void CRegistryValues::Save(const char* key, const char* name)
{
    TSaved saved = {key, name, false, std::string()};
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &handle) == ERROR_SUCCESS)
    {
        char buffer[1024] = {};
        // One byte short of the zeroed buffer, so the copied string stays terminated even if the
        // stored data lacks a terminator.
        DWORD size = sizeof(buffer) - 1;
        DWORD type = 0;
        if (RegQueryValueExA(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
            type == REG_SZ)
        {
            saved.m_bExisted = true;
            saved.m_strValue = buffer;
        }
        RegCloseKey(handle);
    }
    m_Saved.push_back(saved);
}

void CRegistryValues::Set(const char* key, const char* name, const char* value)
{
    Save(key, name);
    HKEY handle = nullptr;
    // On failure ASSERT_EQ returns from Set, but Save has already recorded the value for
    // restoring.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                                             nullptr));
    RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                   static_cast<DWORD>(strlen(value) + 1));
    RegCloseKey(handle);
}

void CRegistryValues::Remove(const char* key, const char* name)
{
    Save(key, name);
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, &handle) == ERROR_SUCCESS)
    {
        RegDeleteValueA(handle, name);
        RegCloseKey(handle);
    }
}
} // namespace ScenePrograms
