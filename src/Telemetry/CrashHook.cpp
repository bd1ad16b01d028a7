#include <Engine/CrashHook.h>

#include <dbghelp.h>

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

// True when the dump was written.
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
    HANDLE file = CreateFileA(GetMiniDumpPath().c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    MINIDUMP_EXCEPTION_INFORMATION information = {};
    information.ThreadId = GetCurrentThreadId();
    information.ExceptionPointers = exception;
    information.ClientPointers = FALSE;
    const bool written =
        writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &information, nullptr, nullptr);
    CloseHandle(file);
    return written;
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
} // namespace

LONG WINAPI WriteMiniDump(EXCEPTION_POINTERS* exception)
{
    const LONG thread = static_cast<LONG>(GetCurrentThreadId());
    const LONG passThread = InterlockedCompareExchange(&g_nPassThread, thread, 0);
    if (passThread == 0)
    {
        g_Pass = {exception, false, false, false, EXCEPTION_CONTINUE_SEARCH};
        return RunFilterPass(g_Pass);
    }
    if (passThread == thread)
    {
        // Entered again from inside a step of the pass: it goes on, and its dump describes the
        // first exception, whose pointers stay valid in the frames below.
        return RunFilterPass(g_Pass);
    }
    // Another thread's pass runs (or ran and returned to the system, which ends the process): no
    // second pass, which would run the hooks again and write the one dump file at the same time.
    for (;;)
        Sleep(INFINITE);
}
