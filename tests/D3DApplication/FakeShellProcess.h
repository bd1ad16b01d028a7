#pragma once

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestProcessStart.h"

// Runs the stand-in desktop shell (FakeShell.exe beside the test program, see
// FakeShellWindows.h) for its lifetime and reads what it recorded.
class CFakeShellProcess
{
public:
    // arguments: extra switches ("--no-layer", "--layer-colour RRGGBB"); name: a part of the record
    // file's name, for shells one after another.
    explicit CFakeShellProcess(const std::string& arguments = "", const std::string& name = "")
    {
        char module[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, module, MAX_PATH);
        std::string folder = module;
        folder = folder.substr(0, folder.find_last_of("\\/") + 1);
        char record[64];
        snprintf(record, sizeof(record), "fake-shell-%lu%s.txt", GetCurrentProcessId(), name.c_str());
        m_strRecord = record;
        DeleteFileA(m_strRecord.c_str());
        std::string commandLine = "\"" + folder + "FakeShell.exe\" " + m_strRecord + " " + arguments;
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        if (!CreateTestProcess(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &m_Process))
            return;
        // A start under Wine on a busy machine can take many seconds; a shell that ended is not waited for.
        const DWORD start = GetTickCount();
        while (!HasLine("ready") && GetTickCount() - start < 120000 &&
               WaitForSingleObject(m_Process.hProcess, 10) == WAIT_TIMEOUT)
        {
        }
    }
    ~CFakeShellProcess()
    {
        End(false);
        DeleteFileA(m_strRecord.c_str());
    }

    // Ends the shell: closed as at its end (WM_CLOSE to "Progman"), or terminated; true once its
    // process has ended. Its record stays readable.
    bool End(bool terminate)
    {
        if (!m_Process.hProcess)
            return true;
        HWND progman = FindWindowA("Progman", "Program Manager");
        DWORD owner = 0;
        if (progman)
            GetWindowThreadProcessId(progman, &owner);
        if (terminate || owner != m_Process.dwProcessId)
            TerminateProcess(m_Process.hProcess, 9);
        else
            PostMessageA(progman, WM_CLOSE, 0, 0);
        bool ended = WaitForSingleObject(m_Process.hProcess, 60000) == WAIT_OBJECT_0;
        if (!ended)
        {
            TerminateProcess(m_Process.hProcess, 9);
            ended = WaitForSingleObject(m_Process.hProcess, 60000) == WAIT_OBJECT_0;
        }
        CloseHandle(m_Process.hProcess);
        CloseHandle(m_Process.hThread);
        m_Process = {};
        return ended;
    }

    // Gives the desktop's windows a new size, as the system's shell does at a display change.
    static void ResizeLayers(int width, int height)
    {
        HWND progman = Progman();
        if (progman)
            SendMessageA(progman, WM_USER + 2, 0, MAKELPARAM(width, height));
    }

    bool IsRunning() const { return m_Process.hProcess != nullptr && HasLine("ready"); }
    const std::string& RecordPath() const { return m_strRecord; }

    std::vector<std::string> Lines() const { return ReadRecord(m_strRecord, ""); }
    // The recorded lines that start with the prefix.
    std::vector<std::string> Lines(const std::string& prefix) const { return ReadRecord(m_strRecord, prefix); }
    // The lines of a shell's record file that start with the prefix.
    static std::vector<std::string> ReadRecord(const std::string& path, const std::string& prefix)
    {
        std::vector<std::string> lines;
        std::ifstream file(path);
        std::string line;
        while (std::getline(file, line))
            if (line.compare(0, prefix.size(), prefix) == 0)
                lines.push_back(line);
        return lines;
    }
    // The lines that start with the prefix once there are at least count of them, or after two
    // minutes those there are; ends early when the shell has ended.
    std::vector<std::string> WaitForLines(const std::string& prefix, size_t count) const
    {
        const DWORD start = GetTickCount();
        std::vector<std::string> lines = Lines(prefix);
        while (lines.size() < count && GetTickCount() - start < 120000 &&
               WaitForSingleObject(m_Process.hProcess, 10) == WAIT_TIMEOUT)
            lines = Lines(prefix);
        return lines;
    }
    bool HasLine(const std::string& line) const
    {
        for (const std::string& l : Lines())
            if (l == line)
                return true;
        return false;
    }

    // The desktop windows as the shell made them (null until made).
    static HWND Progman() { return FindWindowA("Progman", "Program Manager"); }
    static HWND IconViewWorker()
    {
        for (HWND w = FindWindowExA(nullptr, nullptr, "WorkerW", nullptr); w; w = FindWindowExA(nullptr, w, "WorkerW", nullptr))
            if (FindWindowExA(w, nullptr, "SHELLDLL_DefView", nullptr))
                return w;
        return nullptr;
    }
    static HWND LayerWorker()
    {
        for (HWND w = FindWindowExA(nullptr, nullptr, "WorkerW", nullptr); w; w = FindWindowExA(nullptr, w, "WorkerW", nullptr))
            if (!FindWindowExA(w, nullptr, "SHELLDLL_DefView", nullptr))
                return w;
        return nullptr;
    }
    // Makes the tray forget its icons, as a restarted taskbar does.
    static void ForgetTrayIcons()
    {
        HWND tray = FindWindowA("Shell_TrayWnd", nullptr);
        if (tray)
            SendMessageA(tray, WM_USER + 1, 0, 0);
    }

private:
    PROCESS_INFORMATION m_Process = {};
    std::string m_strRecord;
};
