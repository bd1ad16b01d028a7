#include <Engine/CrashHook.h>

#include <dbghelp.h>
#include <tlhelp32.h>

#include <cstring>

CrashHookFunction OnCrashHook = nullptr;
CrashHookFunction OnCrashFirstHook = nullptr;

std::string GetMiniDumpPath()
{
    char folder[MAX_PATH + 1] = {};
    const DWORD length = GetTempPathA(sizeof(folder), folder);
    if (length == 0 || length > MAX_PATH)
        strcpy(folder, ".\\");
    return std::string(folder) + "minidump.dmp";
}

namespace
{
// Held by the process that writes the minidump from before it opens the file until its report copy
// has taken the dump (or the process ends), so that no two processes write or read it at once.
const char* const DumpLockName = "Dovenmere crash dump";
// The longest a crash waits for another process's dump: its write (a minute under Wine on busy
// cores) and its report copy's start.
const DWORD DumpLockWaitMs = 300000;
// The longest the crashed process waits for its report copy to take the dump.
const DWORD DumpTakenWaitMs = 60000;

// Set by the report copy once it has read the dump of the crashed process whose id ends the name.
std::string DumpTakenEventName(DWORD processId)
{
    return "Dovenmere crash dump taken " + std::to_string(processId);
}

// This process's hold of the dump file (null: none) and the event of its report copy.
HANDLE g_hDumpLock = nullptr;
HANDLE g_hDumpTaken = nullptr;

// True when the lock is held by this thread now.
bool AcquireDumpLock(HANDLE lock, DWORD milliseconds)
{
    const DWORD result = WaitForSingleObject(lock, milliseconds);
    // An abandoned lock is held too: the process that held it ended.
    return result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
}

// The filter's one pass in this process. Each step is marked begun before it runs, so that the
// filter entered again from inside a step goes on after it instead of running it again.
struct TFilterPass
{
    EXCEPTION_POINTERS* m_pException;
    bool m_bFirstHookBegun;
    bool m_bDumpBegun;
    bool m_bCrashHookBegun;
    LONG m_nResult;
};

// The thread that runs the pass (0: none yet). It is never handed on: a crash on another thread
// waits for the process to end with the pass, and the pass's own thread, entered again from
// inside a step, goes on with the pass and its first exception.
volatile LONG g_nPassThread = 0;
TFilterPass g_Pass;

// True when the dump was written. The lock stays held afterwards, until the report copy has the
// dump or the process ends; a dump that could not be written whole is deleted.
bool WriteDumpFile(EXCEPTION_POINTERS* exception)
{
    typedef BOOL(WINAPI * MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                     PMINIDUMP_EXCEPTION_INFORMATION,
                                                     PMINIDUMP_USER_STREAM_INFORMATION,
                                                     PMINIDUMP_CALLBACK_INFORMATION);
    // DbgHelp from the system folder only.
    HMODULE dbghelp = nullptr;
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        dbghelp = LoadLibraryA((std::string(folder) + "\\DBGHELP.DLL").c_str());

    MiniDumpWriteDumpFunction writeDump =
        dbghelp ? reinterpret_cast<MiniDumpWriteDumpFunction>(GetProcAddress(dbghelp, "MiniDumpWriteDump")) : nullptr;
    if (!writeDump)
        return false;
    HANDLE lock = CreateMutexA(nullptr, FALSE, DumpLockName);
    if (!lock)
        return false;
    const DWORD start = GetTickCount();
    if (!AcquireDumpLock(lock, DumpLockWaitMs))
    {
        CloseHandle(lock);
        return false;
    }
    g_hDumpLock = lock;
    const std::string path = GetMiniDumpPath();
    // Not shared: nobody reads it half-written. A report copy that still reads the one before
    // (its crashed process stopped waiting for it) makes this wait.
    HANDLE file;
    while ((file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                               nullptr)) == INVALID_HANDLE_VALUE &&
           GetLastError() == ERROR_SHARING_VIOLATION && GetTickCount() - start < DumpLockWaitMs)
        Sleep(10);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    MINIDUMP_EXCEPTION_INFORMATION information = {};
    information.ThreadId = GetCurrentThreadId();
    information.ExceptionPointers = exception;
    information.ClientPointers = FALSE;
    const bool written =
        writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &information, nullptr, nullptr);
    CloseHandle(file);
    if (!written)
    {
        DeleteFileA(path.c_str());
        return false;
    }
    g_hDumpTaken = CreateEventA(nullptr, TRUE, FALSE, DumpTakenEventName(GetCurrentProcessId()).c_str());
    return true;
}

LONG RunFilterPass(TFilterPass& pass)
{
    if (!pass.m_bFirstHookBegun)
    {
        pass.m_bFirstHookBegun = true;
        if (OnCrashFirstHook)
            OnCrashFirstHook();
    }
    if (!pass.m_bDumpBegun)
    {
        pass.m_bDumpBegun = true;
        if (WriteDumpFile(pass.m_pException))
            pass.m_nResult = EXCEPTION_EXECUTE_HANDLER;
    }
    if (!pass.m_bCrashHookBegun)
    {
        pass.m_bCrashHookBegun = true;
        if (OnCrashHook)
            OnCrashHook();
    }
    return pass.m_nResult;
}

// The one pass: begun by the first thread to come (without an exception, no dump), gone on with
// when its own thread comes again from inside a step.
LONG EnterPass(EXCEPTION_POINTERS* exception)
{
    const LONG thread = static_cast<LONG>(GetCurrentThreadId());
    const LONG passThread = InterlockedCompareExchange(&g_nPassThread, thread, 0);
    if (passThread == 0)
    {
        g_Pass = {exception, false, exception == nullptr, false, EXCEPTION_CONTINUE_SEARCH};
        return RunFilterPass(g_Pass);
    }
    if (passThread == thread)
    {
        // Entered again from inside a step of the pass: it goes on, and its dump describes the
        // first exception, whose pointers stay valid in the frames below.
        return RunFilterPass(g_Pass);
    }
    // Another thread's pass runs (or ran and returned to the system, which ends the process): no
    // second pass, which would run the hooks again and write the dump meanwhile.
    for (;;)
        Sleep(INFINITE);
}

// "MDMP" as the header's first four bytes read it.
const ULONG32 DumpSignature = 0x504D444D;

// The minidump's streams lie within it, and its process is the given one.
bool IsWholeDumpOf(const std::vector<unsigned char>& dump, DWORD processId)
{
    if (dump.size() < sizeof(MINIDUMP_HEADER))
        return false;
    MINIDUMP_HEADER header;
    memcpy(&header, dump.data(), sizeof(header));
    if (header.Signature != DumpSignature || header.StreamDirectoryRva > dump.size() ||
        header.NumberOfStreams > (dump.size() - header.StreamDirectoryRva) / sizeof(MINIDUMP_DIRECTORY))
        return false;
    bool processFound = false;
    for (ULONG32 i = 0; i < header.NumberOfStreams; ++i)
    {
        MINIDUMP_DIRECTORY entry;
        memcpy(&entry, dump.data() + header.StreamDirectoryRva + i * sizeof(entry), sizeof(entry));
        if (entry.Location.Rva > dump.size() || entry.Location.DataSize > dump.size() - entry.Location.Rva)
            return false;
        if (entry.StreamType != MiscInfoStream || entry.Location.DataSize < sizeof(MINIDUMP_MISC_INFO))
            continue;
        MINIDUMP_MISC_INFO info;
        memcpy(&info, dump.data() + entry.Location.Rva, sizeof(info));
        processFound = (info.Flags1 & MINIDUMP_MISC1_PROCESS_ID) && info.ProcessId == processId;
    }
    return processFound;
}

std::vector<unsigned char> ReadDumpFile()
{
    std::vector<unsigned char> dump;
    HANDLE file = CreateFileA(GetMiniDumpPath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return dump;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0x40000000)
    {
        dump.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        if (!ReadFile(file, dump.data(), static_cast<DWORD>(dump.size()), &read, nullptr))
            read = 0;
        dump.resize(read);
    }
    CloseHandle(file);
    return dump;
}
} // namespace

LONG WINAPI WriteMiniDump(EXCEPTION_POINTERS* exception)
{
    return EnterPass(exception);
}

void RunCrashHooks()
{
    EnterPass(nullptr);
}

void WaitForCrashDumpTaken(HANDLE reportProcess)
{
    if (!g_hDumpTaken)
        return;
    const HANDLE handles[2] = {g_hDumpTaken, reportProcess};
    WaitForMultipleObjects(reportProcess ? 2 : 1, handles, FALSE, DumpTakenWaitMs);
}

std::vector<unsigned char> TakeCrashDump(DWORD crashedProcessId)
{
    std::vector<unsigned char> dump;
    if (crashedProcessId == 0)
        return dump;
    // The crashed process holds the dump for this copy until it is taken; otherwise the lock is
    // taken here for the read.
    HANDLE taken = OpenEventA(EVENT_MODIFY_STATE, FALSE, DumpTakenEventName(crashedProcessId).c_str());
    if (taken)
        dump = ReadDumpFile();
    else if (HANDLE lock = CreateMutexA(nullptr, FALSE, DumpLockName))
    {
        if (AcquireDumpLock(lock, DumpLockWaitMs))
        {
            dump = ReadDumpFile();
            ReleaseMutex(lock);
        }
        CloseHandle(lock);
    }
    if (taken)
    {
        SetEvent(taken);
        CloseHandle(taken);
    }
    if (!IsWholeDumpOf(dump, crashedProcessId))
        dump.clear();
    return dump;
}

DWORD GetParentProcessId()
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (entry.th32ProcessID == self)
        {
            parent = entry.th32ParentProcessID;
            break;
        }
    CloseHandle(snapshot);
    return parent;
}
