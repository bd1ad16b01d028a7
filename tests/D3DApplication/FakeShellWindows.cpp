// The stand-in desktop shell's windows; see FakeShellWindows.h.
#include "FakeShellWindows.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace
{
FILE* g_pRecord = nullptr;
bool g_bNoLayer = false;
COLORREF g_LayerColour = RGB(40, 40, 40);
HANDLE g_hReady = nullptr;
bool g_bLayerCreated = false;
std::set<UINT> g_TrayIcons;
// Sent by a test to the tray window: forget every icon, as a restarted taskbar does.
const UINT ForgetIconsMessage = WM_USER + 1;
// Sent by a test to "Progman": the desktop's windows take the size in lParam (width, height).
const UINT ResizeLayersMessage = WM_USER + 2;
// Posted by a test to "Progman": the shell takes no message until the test lets it go on.
const UINT BusyMessage = WM_USER + 3;
HWND g_hLayer = nullptr;
HWND g_hIconWorker = nullptr;
HWND g_hIconView = nullptr;

void Record(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(g_pRecord, format, args);
    va_end(args);
    fputc('\n', g_pRecord);
    fflush(g_pRecord);
}

void CreateLayerWindows(HINSTANCE instance)
{
    if (g_bLayerCreated || g_bNoLayer)
        return;
    g_bLayerCreated = true;
    // Newer windows go on top: the layer first, so that it follows the icon view's window.
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    HWND layer = CreateWindowExA(WS_EX_NOACTIVATE, "WorkerW", "", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width, height, nullptr,
                                 nullptr, instance, nullptr);
    SetWindowPos(layer, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    HWND icons = CreateWindowExA(WS_EX_NOACTIVATE, "WorkerW", "", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                 instance, nullptr);
    g_hIconView = CreateWindowExA(0, "SHELLDLL_DefView", "", WS_CHILD, 0, 0, width, height, icons, nullptr, instance,
                                  nullptr);
    g_hLayer = layer;
    g_hIconWorker = icons;
}

void ResizeLayerWindows(int width, int height)
{
    for (HWND window : {g_hLayer, g_hIconWorker, g_hIconView})
        if (window)
            SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Record("layers %d %d", width, height);
}

LRESULT CALLBACK ProgmanProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == 0x052C)
    {
        Record("progman %u %u", static_cast<unsigned>(wParam), static_cast<unsigned>(lParam));
        if (wParam == 13)
            CreateLayerWindows(reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(window, GWLP_HINSTANCE)));
        return 0;
    }
    if (msg == ResizeLayersMessage)
    {
        ResizeLayerWindows(LOWORD(lParam), HIWORD(lParam));
        return 0;
    }
    if (msg == BusyMessage)
    {
        HANDLE resume = CreateEventA(nullptr, TRUE, FALSE, "Dovenmere stand-in shell resumes");
        Record("busy");
        if (resume)
        {
            WaitForSingleObject(resume, 120000);
            CloseHandle(resume);
        }
        Record("resumed");
        return 0;
    }
    if (msg == WM_CLOSE)
    {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, msg, wParam, lParam);
}

LRESULT CALLBACK TrayProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_COPYDATA)
    {
        const COPYDATASTRUCT* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        const UINT message = static_cast<UINT>(data->dwData);
        Record("tray %u", message);
        const UINT owner = static_cast<UINT>(wParam);
        if (message == NIM_ADD)
            g_TrayIcons.insert(owner);
        else if (message == NIM_DELETE)
            g_TrayIcons.erase(owner);
        else if (message == NIM_MODIFY)
            return g_TrayIcons.count(owner) ? TRUE : FALSE;
        return TRUE;
    }
    if (msg == ForgetIconsMessage)
    {
        g_TrayIcons.clear();
        return 0;
    }
    return DefWindowProcA(window, msg, wParam, lParam);
}

LRESULT CALLBACK LayerProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_ERASEBKGND)
    {
        RECT rc;
        GetClientRect(window, &rc);
        HBRUSH brush = CreateSolidBrush(g_LayerColour);
        FillRect(reinterpret_cast<HDC>(wParam), &rc, brush);
        DeleteObject(brush);
        return 1;
    }
    return DefWindowProcA(window, msg, wParam, lParam);
}

void AddClass(HINSTANCE instance, const char* name, WNDPROC proc)
{
    WNDCLASSA wc = {};
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.lpszClassName = name;
    wc.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    RegisterClassA(&wc);
}
} // namespace


int RunFakeShell(const char* recordFile, bool noLayer, COLORREF layerColour)
{
    g_pRecord = fopen(recordFile, "w");
    if (!g_pRecord)
        return 2;
    g_bNoLayer = noLayer;
    g_LayerColour = layerColour;

    HINSTANCE instance = GetModuleHandleA(nullptr);
    AddClass(instance, "Progman", ProgmanProc);
    AddClass(instance, "WorkerW", LayerProc);
    AddClass(instance, "SHELLDLL_DefView", DefWindowProcA);
    AddClass(instance, "Shell_TrayWnd", TrayProc);
    CreateWindowExA(0, "Progman", "Program Manager", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
    CreateWindowExA(0, "Shell_TrayWnd", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
    Record("ready");
    if (g_hReady)
        SetEvent(g_hReady);
    // As the system's shell does once its taskbar is made.
    SendNotifyMessageA(HWND_BROADCAST, RegisterWindowMessageA("TaskbarCreated"), 0, 0);

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    fclose(g_pRecord);
    g_pRecord = nullptr;
    return 0;
}

namespace
{
struct TThreadArguments
{
    std::string m_strRecord;
    bool m_bNoLayer;
    COLORREF m_LayerColour;
};

DWORD WINAPI FakeShellThread(void* parameter)
{
    TThreadArguments* arguments = static_cast<TThreadArguments*>(parameter);
    const int result = RunFakeShell(arguments->m_strRecord.c_str(), arguments->m_bNoLayer, arguments->m_LayerColour);
    delete arguments;
    return static_cast<DWORD>(result);
}
} // namespace

bool StartFakeShellThread(const char* recordFile, bool noLayer, COLORREF layerColour)
{
    g_hReady = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, FakeShellThread, new TThreadArguments{recordFile, noLayer, layerColour}, 0,
                                 nullptr);
    if (!thread)
        return false;
    CloseHandle(thread);
    return WaitForSingleObject(g_hReady, 120000) == WAIT_OBJECT_0;
}
