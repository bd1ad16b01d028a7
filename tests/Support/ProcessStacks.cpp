#include "ProcessStacks.h"

#include <tlhelp32.h>

#include <cstdio>
#include <string>

#include "TestProcessStart.h"

namespace
{
struct TProcessEntry
{
    DWORD m_dwId;
    DWORD m_dwParent;
    std::string m_strName;
};

std::vector<TProcessEntry> Processes()
{
    std::vector<TProcessEntry> processes;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return processes;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, entry.szExeFile});
    CloseHandle(snapshot);
    return processes;
}

std::vector<DWORD> Threads(DWORD processId)
{
    std::vector<DWORD> threads;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return threads;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == processId)
            threads.push_back(entry.th32ThreadID);
    CloseHandle(snapshot);
    return threads;
}

// One process: "bt" for each of its threads, then "detach", given to the debugger on its input.
void PrintStacksOf(const TProcessEntry& process, const std::string& debugger)
{
    const std::vector<DWORD> threads = Threads(process.m_dwId);
    std::printf("--- stacks of process %lu (%s), %u threads ---\n", static_cast<unsigned long>(process.m_dwId),
                process.m_strName.c_str(), static_cast<unsigned>(threads.size()));
    std::string commands;
    char line[32];
    for (DWORD thread : threads)
    {
        std::snprintf(line, sizeof(line), "bt 0x%lx\n", static_cast<unsigned long>(thread));
        commands += line;
    }
    commands += "detach\n";
    std::fflush(stdout);

    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0))
        return;
    SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
    std::snprintf(line, sizeof(line), " 0x%lx", static_cast<unsigned long>(process.m_dwId));
    std::string commandLine = "\"" + debugger + "\"" + line;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = readEnd;
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    const BOOL started =
        CreateTestProcess(debugger.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    CloseHandle(readEnd);
    if (!started)
    {
        CloseHandle(writeEnd);
        std::printf("no debugger to print stacks with (%s: error %lu)\n", debugger.c_str(), GetLastError());
        return;
    }
    DWORD written = 0;
    WriteFile(writeEnd, commands.data(), static_cast<DWORD>(commands.size()), &written, nullptr);
    CloseHandle(writeEnd);
    // Attaching takes seconds on a busy machine; a debugger that does not finish is given up.
    if (WaitForSingleObject(pi.hProcess, 120000) != WAIT_OBJECT_0)
    {
        TerminateProcess(pi.hProcess, 1);
        std::printf("the debugger did not finish within 120 s\n");
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
}
} // namespace

void PrintProcessStacks(DWORD processId, const char* reason)
{
    std::printf("=== %s: the stacks of process %lu and the processes it started ===\n", reason,
                static_cast<unsigned long>(processId));
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    const std::string debugger = std::string(folder, length < MAX_PATH ? length : 0) + "\\winedbg.exe";
    if (GetFileAttributesA(debugger.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        std::printf("no debugger to print stacks with (%s)\n", debugger.c_str());
        return;
    }
    // The process, then the processes it started, at every depth (each id once).
    const std::vector<TProcessEntry> processes = Processes();
    std::vector<TProcessEntry> tree;
    for (const TProcessEntry& process : processes)
        if (process.m_dwId == processId)
            tree.push_back(process);
    for (size_t i = 0; i < tree.size(); ++i)
        for (const TProcessEntry& process : processes)
        {
            bool known = false;
            for (const TProcessEntry& taken : tree)
                known = known || taken.m_dwId == process.m_dwId;
            if (!known && process.m_dwParent == tree[i].m_dwId)
                tree.push_back(process);
        }
    if (tree.empty())
        std::printf("process %lu no longer runs\n", static_cast<unsigned long>(processId));
    for (const TProcessEntry& process : tree)
        PrintStacksOf(process, debugger);
    std::printf("=== end of the stacks ===\n");
    std::fflush(stdout);
}

std::vector<DWORD> FindProcesses(const char* fileName)
{
    std::vector<DWORD> found;
    for (const TProcessEntry& process : Processes())
        if (lstrcmpiA(process.m_strName.c_str(), fileName) == 0)
            found.push_back(process.m_dwId);
    return found;
}
