// Crashes on purpose after writing its log. Arguments: the folder for the log
// and the markers of the hooks, the mail server URL, and optionally a mode:
// - "first-hook-faults": the probe divides by zero and its first hook then
//   writes through a null pointer;
// - "two-threads": the main thread writes through a null pointer while a second
//   thread divides by zero, both at once; the first hook to run waits until the
//   other thread has reached the crash filter too;
// - "two-threads-second-faults": as "two-threads", and the first hook writes
//   through a null pointer the first time it runs on the thread that did not run
//   it first.
// - "fatal-error-thread-crash": the main thread takes the fatal-error path, and
//   its crash hook lets a second thread divide by zero; the hook goes on once
//   that thread's first hook or dump has begun, or two seconds after it reached
//   the crash filter;
// - "together" (with two more arguments, the names of an event to set once
//   ready and of an event to wait for): a second thread divides by zero once the
//   second event is set, and the crash hook starts this program again as the
//   report copy, in the same folder;
// - "report": the report copy, which mails the log and its parent's dump,
//   answering its own dialog with "Send Error Report".
// The first hook appends to its marker "first-hook" a line with its thread
// ("main" or "second") and whether the minidump existed when it ran; the crash
// hook appends to "crash-hook" a line with the number of bytes of the minidump
// that it could read as the mail does, or that it could not. The log's first
// line names the probe's process id.
#include <Engine/CrashHook.h>
#include <Engine/CrashReport.h>
#include <Engine/Log.h>

#include <windows.h>

#include "MessageBoxWatcher.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace
{
std::string g_strFolder;

std::string LogPath()
{
    return g_strFolder + "\\CrashProbe.log";
}

void MarkReportSent()
{
    FILE* marker = fopen((g_strFolder + "\\report-sent").c_str(), "w");
    if (marker)
        fclose(marker);
}

std::string g_strFirstHookMarker;
std::string g_strCrashHookMarker;
std::string g_strDumpPath;

// Read at run time, so the write below is a real access violation.
volatile int* volatile g_pCrashTarget = nullptr;
volatile int g_nZero = 0;
bool g_bFirstHookFaults = false;
bool g_bTwoThreads = false;
bool g_bSecondThreadFaults = false;
bool g_bFatalError = false;
bool g_bTogether = false;
std::string g_strServer;

DWORD g_dwMainThread = 0;
// The threads that reached the crash filter: 1 the main thread, 2 the second.
volatile LONG g_nInFilter = 0;
// The thread whose first hook ran first.
volatile LONG g_nFirstHookThread = 0;
// Threads other than that one whose first hook has run.
volatile LONG g_nOtherHookThread = 0;
volatile LONG g_nFirstHooks = 0;
HANDLE g_hCrashNow = nullptr;

void AppendLine(const std::string& path, const char* text)
{
    HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
    CloseHandle(file);
}

const char* ThreadName()
{
    return GetCurrentThreadId() == g_dwMainThread ? "main" : "second";
}

LONG WINAPI ProbeFilter(EXCEPTION_POINTERS* exception)
{
    InterlockedOr(&g_nInFilter, GetCurrentThreadId() == g_dwMainThread ? 1 : 2);
    return WriteMiniDump(exception);
}

void MarkFirstHook()
{
    const LONG thread = static_cast<LONG>(GetCurrentThreadId());
    const bool first = InterlockedCompareExchange(&g_nFirstHookThread, thread, 0) == 0;
    if (first && g_bTwoThreads)
    {
        // A hang guard only: the other thread's crash follows at once.
        const DWORD start = GetTickCount();
        while (g_nInFilter != 3 && GetTickCount() - start < 120000)
            Sleep(10);
        if (g_nInFilter != 3)
            AppendLine(g_strFirstHookMarker, "the other thread did not reach the filter\n");
    }
    char line[128];
    const bool dump = GetFileAttributesA(g_strDumpPath.c_str()) != INVALID_FILE_ATTRIBUTES;
    snprintf(line, sizeof(line), "%s: dump %s\n", ThreadName(), dump ? "present" : "absent");
    AppendLine(g_strFirstHookMarker, line);
    InterlockedIncrement(&g_nFirstHooks);
    if (g_bFirstHookFaults)
        *g_pCrashTarget = 1;
    if (!first && g_bSecondThreadFaults && InterlockedCompareExchange(&g_nOtherHookThread, thread, 0) == 0)
        *g_pCrashTarget = 2;
}

// The report copy, as the application's crash hook starts it; true once it ran and took the dump.
bool StartReportCopy()
{
    char program[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string commandLine = "\"" + std::string(program) + "\" \"" + g_strFolder + "\" " + g_strServer + " report";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    g_Log.Close();
    if (!CreateProcessA(program, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    WaitForCrashDumpTaken(pi.hProcess);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}

// What the application's hook does when it cannot start the report copy.
void ReportInThisProcess()
{
    if (g_bFatalError)
    {
        SetEvent(g_hCrashNow);
        // A hang guard, and time for a pass of that thread to begin if it could.
        const DWORD start = GetTickCount();
        while (!(g_nInFilter & 2) && GetTickCount() - start < 120000)
            Sleep(10);
        const DWORD reached = GetTickCount();
        while (g_nFirstHooks < 2 && GetFileAttributesA(g_strDumpPath.c_str()) == INVALID_FILE_ATTRIBUTES &&
               GetTickCount() - reached < 2000)
            Sleep(10);
    }
    if (g_bTogether)
    {
        AppendLine(g_strCrashHookMarker, StartReportCopy() ? "report copy started\n" : "report copy not started\n");
        exit(1);
    }
    char line[128];
    FILE* dump = fopen(g_strDumpPath.c_str(), "rb");
    if (dump)
    {
        char buffer[65536];
        size_t total = 0, length = 0;
        while ((length = fread(buffer, 1, sizeof(buffer), dump)) > 0)
            total += length;
        fclose(dump);
        snprintf(line, sizeof(line), "%s: dump read, %lu bytes\n", ThreadName(),
                 static_cast<unsigned long>(total));
    }
    else
        snprintf(line, sizeof(line), "%s: dump not read (error %lu)\n", ThreadName(),
                 static_cast<unsigned long>(GetLastError()));
    AppendLine(g_strCrashHookMarker, line);
    g_Log.Close();
    SendCrashReport(LogPath(), TakeCrashDump(GetCurrentProcessId()));
}

DWORD WINAPI SecondThread(void*)
{
    WaitForSingleObject(g_hCrashNow, INFINITE);
    return static_cast<DWORD>(100 / g_nZero);
}
} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    if (__argc < 3)
        return 2;
    g_strFolder = __argv[1];
    g_strServer = __argv[2];
    g_CrashReportSettings.m_strServer = g_strServer;
    const std::string mode = __argc >= 4 ? __argv[3] : "";
    if (mode == "report")
    {
        OnCrashReportSending = MarkReportSent;
        const std::vector<unsigned char> dump = TakeCrashDump(GetParentProcessId());
        CMessageBoxWatcher watcher([](const CMessageBoxWatcher::TMessage& message) {
            PostMessageA(message.m_hWindow, WM_COMMAND, IDC_CRASH_SEND, 0);
        });
        SendCrashReport(LogPath(), dump);
    }
    g_bFirstHookFaults = mode == "first-hook-faults";
    g_bTwoThreads = mode == "two-threads" || mode == "two-threads-second-faults";
    g_bSecondThreadFaults = mode == "two-threads-second-faults";
    g_bFatalError = mode == "fatal-error-thread-crash";
    g_bTogether = mode == "together" && __argc >= 6;
    g_dwMainThread = GetCurrentThreadId();

    g_Log.OpenLogFile(LogPath().c_str(), "w+");
    PrintToLog(&g_Log, "Crash probe started, process %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));

    g_strFirstHookMarker = g_strFolder + "\\first-hook";
    g_strCrashHookMarker = g_strFolder + "\\crash-hook";
    g_strDumpPath = GetMiniDumpPath();
    OnCrashReportSending = MarkReportSent;
    OnCrashFirstHook = MarkFirstHook;
    OnCrashHook = ReportInThisProcess;
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(ProbeFilter);
    if (g_bFirstHookFaults)
        return 100 / g_nZero;
    if (g_bFatalError || g_bTogether)
    {
        g_hCrashNow = g_bFatalError ? CreateEventA(nullptr, TRUE, FALSE, nullptr)
                                    : OpenEventA(SYNCHRONIZE, FALSE, __argv[5]);
        HANDLE thread = g_hCrashNow ? CreateThread(nullptr, 0, SecondThread, nullptr, 0, nullptr) : nullptr;
        if (!thread)
            return 3;
        if (g_bFatalError)
        {
            // As the frame does after a fatal start error it has logged.
            RunCrashHooks();
            return 4;
        }
        HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, __argv[4]);
        if (!ready)
            return 3;
        SetEvent(ready);
        WaitForSingleObject(thread, INFINITE);
        return 0;
    }
    if (g_bTwoThreads)
    {
        g_hCrashNow = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        HANDLE thread = CreateThread(nullptr, 0, SecondThread, nullptr, 0, nullptr);
        if (!g_hCrashNow || !thread)
            return 3;
        SetEvent(g_hCrashNow);
    }
    *g_pCrashTarget = 42;
    return 0;
}
