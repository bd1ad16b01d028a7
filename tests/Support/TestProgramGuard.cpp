#include "TestProgramGuard.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace
{
// Plain text building only: the filter may run on an overflowed stack or while another thread
// holds the C runtime's locks.
char* Append(char* out, const char* text)
{
    while (*text)
        *out++ = *text++;
    return out;
}

char* AppendHex(char* out, unsigned long long value, int digits)
{
    out = Append(out, "0x");
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = "0123456789ABCDEF"[(value >> shift) & 0xF];
    return out;
}

char* AppendDecimal(char* out, unsigned long value)
{
    char digits[12];
    int count = 0;
    do
    {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (count)
        *out++ = digits[--count];
    return out;
}

// Set once main has returned and the program's exit has begun.
volatile LONG g_MainReturned = 0;

void NoteMainReturned()
{
    InterlockedExchange(&g_MainReturned, 1);
}

// The name a module gives itself in its export table, for the module mapped at an address, or
// null outside every module. Neither call takes the loader's lock, which the exiting main thread
// may hold.
const char* ModuleNameAt(const void* address)
{
    MEMORY_BASIC_INFORMATION region;
    if (!address || !VirtualQuery(address, &region, sizeof(region)) || region.Type != MEM_IMAGE)
        return nullptr;
    const BYTE* base = static_cast<const BYTE*>(region.AllocationBase);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE)
        return nullptr;
    const IMAGE_DATA_DIRECTORY& exports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (!exports.VirtualAddress)
        return "the program";
    return reinterpret_cast<const char*>(
        base + reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exports.VirtualAddress)->Name);
}

char* AppendModule(char* out, const char* prefix, const void* address)
{
    const char* module = ModuleNameAt(address);
    out = Append(out, prefix);
    char name[64];
    size_t length = 0;
    if (module)
        while (module[length] && length + 1 < sizeof(name))
        {
            name[length] = module[length];
            ++length;
        }
    name[length] = 0;
    return Append(out, length ? name : "no module");
}

// Where the crashed thread began: Wine's own threads (its Direct3D command thread) start in its
// DLLs. Looked up when the guard is installed: the look-up takes the loader's lock.
typedef LONG(WINAPI* QueryThread)(HANDLE, ULONG, void*, ULONG, ULONG*);
QueryThread g_QueryThread = nullptr;

void* ThreadStartAddress()
{
    void* start = nullptr;
    const ULONG ThreadQuerySetWin32StartAddress = 9;
    if (!g_QueryThread ||
        g_QueryThread(GetCurrentThread(), ThreadQuerySetWin32StartAddress, &start, sizeof(start), nullptr) != 0)
        return nullptr;
    return start;
}

// A filter that a test installed while it runs, or null. The program's import of
// SetUnhandledExceptionFilter is pointed at SetTestFilter, so the guard stays the system's filter
// and calls the test's one first: a crash that the test's filter passes on still ends the program.
LPTOP_LEVEL_EXCEPTION_FILTER volatile g_TestFilter = nullptr;
typedef LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI* SetFilterFunction)(LPTOP_LEVEL_EXCEPTION_FILTER);
SetFilterFunction g_SetFilter = nullptr;
// Set in a thread while the test's filter runs there: a crash inside that filter ends the program.
DWORD g_InTestFilterSlot = TLS_OUT_OF_INDEXES;

LPTOP_LEVEL_EXCEPTION_FILTER TestFilter()
{
    return reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(
        InterlockedCompareExchangePointer(reinterpret_cast<void* volatile*>(&g_TestFilter), nullptr, nullptr));
}

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
    const DWORD code = record ? record->ExceptionCode : 0;
    const void* address = record ? record->ExceptionAddress : nullptr;
    const LPTOP_LEVEL_EXCEPTION_FILTER testFilter =
        g_InTestFilterSlot != TLS_OUT_OF_INDEXES && !TlsGetValue(g_InTestFilterSlot) ? TestFilter() : nullptr;
    char line[360];
    char* end = Append(line, "test program: unhandled exception ");
    end = AppendHex(end, code, 8);
    end = Append(end, " at ");
    end = AppendHex(end, reinterpret_cast<unsigned long long>(address), 16);
    end = AppendModule(end, " (", address);
    end = Append(end, ") in thread ");
    end = AppendDecimal(end, GetCurrentThreadId());
    end = AppendModule(end, " (started in ", ThreadStartAddress());
    end = Append(end, g_MainReturned ? ") after main returned" : ")");
    // Said before the test's filter runs: the main thread may end the program meanwhile.
    end = Append(end, testFilter ? "; the test's own filter runs, then the program ends with that code\n"
                                 : "; the program ends with that code\n");
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, static_cast<DWORD>(end - line), &written, nullptr);
    if (testFilter)
    {
        TlsSetValue(g_InTestFilterSlot, reinterpret_cast<void*>(1));
        const LONG result = testFilter(info);
        TlsSetValue(g_InTestFilterSlot, nullptr);
        if (result == EXCEPTION_CONTINUE_EXECUTION)
            return result;
    }
    TerminateProcess(GetCurrentProcess(), code ? code : 1);
    return EXCEPTION_EXECUTE_HANDLER;
}

// What the program's calls of SetUnhandledExceptionFilter reach once the guard is installed.
LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetTestFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter)
{
    if (filter == EndOnUnhandledException)
        filter = nullptr;
    return reinterpret_cast<LPTOP_LEVEL_EXCEPTION_FILTER>(
        InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_TestFilter), reinterpret_cast<void*>(filter)));
}

// Points every slot of the program's import table that holds SetUnhandledExceptionFilter at
// SetTestFilter. Returns whether there was one.
bool RouteFilterInstalls()
{
    BYTE* base = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress)
        return false;
    bool routed = false;
    for (const IMAGE_IMPORT_DESCRIPTOR* module =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         module->Name; ++module)
        for (IMAGE_THUNK_DATA* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + module->FirstThunk);
             slot->u1.Function; ++slot)
        {
            if (slot->u1.Function != reinterpret_cast<ULONG_PTR>(g_SetFilter))
                continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), PAGE_READWRITE, &protection))
                continue;
            slot->u1.Function = reinterpret_cast<ULONG_PTR>(SetTestFilter);
            VirtualProtect(&slot->u1.Function, sizeof(slot->u1.Function), protection, &protection);
            routed = true;
        }
    return routed;
}

class CGuardRearm : public testing::EmptyTestEventListener
{
    void OnTestEnd(const testing::TestInfo&) override
    {
        SetTestFilter(nullptr);
        // A filter installed past the import table (from another module) is replaced.
        g_SetFilter(EndOnUnhandledException);
    }
};
} // namespace

void InstallTestProgramGuard()
{
    SetErrorMode(SetErrorMode(0) | SEM_NOGPFAULTERRORBOX);
    g_QueryThread = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread")));
    g_InTestFilterSlot = TlsAlloc();
    // The import table's value, read before it is changed.
    g_SetFilter = SetUnhandledExceptionFilter;
    g_SetFilter(EndOnUnhandledException);
    if (!RouteFilterInstalls())
        std::fprintf(stderr, "test program: SetUnhandledExceptionFilter is not in the program's import table; a "
                             "test's own crash filter replaces the guard while the test runs\n");
    testing::UnitTest::GetInstance()->listeners().Append(new CGuardRearm);
    // Registered after the static objects' destructors, so it runs before them.
    atexit(NoteMainReturned);
}
