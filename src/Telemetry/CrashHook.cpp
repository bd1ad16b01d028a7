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

LONG WINAPI WriteMiniDump(EXCEPTION_POINTERS* exception)
{
    typedef BOOL(WINAPI * MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE,
                                                     PMINIDUMP_EXCEPTION_INFORMATION,
                                                     PMINIDUMP_USER_STREAM_INFORMATION,
                                                     PMINIDUMP_CALLBACK_INFORMATION);
    LONG result = EXCEPTION_CONTINUE_SEARCH;

    if (OnCrashFirstHook)
        OnCrashFirstHook();

    // DbgHelp from the system folder only.
    HMODULE dbghelp = nullptr;
    char folder[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
    if (length > 0 && length < MAX_PATH)
        dbghelp = LoadLibraryA((std::string(folder) + "\\DBGHELP.DLL").c_str());

    MiniDumpWriteDumpFunction writeDump =
        dbghelp ? reinterpret_cast<MiniDumpWriteDumpFunction>(GetProcAddress(dbghelp, "MiniDumpWriteDump")) : nullptr;
    if (writeDump)
    {
        HANDLE file = CreateFileA(GetMiniDumpPath().c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE)
        {
            MINIDUMP_EXCEPTION_INFORMATION information = {};
            information.ThreadId = GetCurrentThreadId();
            information.ExceptionPointers = exception;
            information.ClientPointers = FALSE;
            if (writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &information, nullptr,
                          nullptr))
                result = EXCEPTION_EXECUTE_HANDLER;
            CloseHandle(file);
        }
    }

    if (OnCrashHook)
        OnCrashHook();
    return result;
}
