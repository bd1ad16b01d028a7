// Stands in for the desktop shell that Wine lacks: a "Progman" window titled
// "Program Manager" that answers the program-manager message (0x052C with
// wParam 13) by creating the desktop's "WorkerW" windows, the first holding
// the icon view ("SHELLDLL_DefView"), the next one the background layer, and
// a "Shell_TrayWnd" window that keeps the tray icons it is sent.
// Usage: FakeShell <record file> [--no-layer] [--layer-colour RRGGBB]
// Every line of the record file: "progman <wParam> <lParam>", "tray <message>"
// or "ready". The program ends on WM_CLOSE to its "Progman" window.
#include <windows.h>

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
bool g_bLayerCreated = false;
std::set<UINT> g_TrayIcons;
// Sent by a test to the tray window: forget every icon, as a restarted taskbar does.
const UINT ForgetIconsMessage = WM_USER + 1;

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
    HWND layer = CreateWindowExA(WS_EX_NOACTIVATE, "WorkerW", "", WS_POPUP | WS_VISIBLE, 0, 0, width, height, nullptr,
                                 nullptr, instance, nullptr);
    SetWindowPos(layer, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    HWND icons = CreateWindowExA(WS_EX_NOACTIVATE, "WorkerW", "", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                 instance, nullptr);
    CreateWindowExA(0, "SHELLDLL_DefView", "", WS_CHILD, 0, 0, width, height, icons, nullptr, instance, nullptr);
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

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    g_pRecord = fopen(argv[1], "w");
    if (!g_pRecord)
        return 2;
    for (int i = 2; i < argc; ++i)
    {
        if (strcmp(argv[i], "--no-layer") == 0)
            g_bNoLayer = true;
        else if (strcmp(argv[i], "--layer-colour") == 0 && i + 1 < argc)
        {
            const unsigned long rgb = strtoul(argv[++i], nullptr, 16);
            g_LayerColour = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
        }
    }

    HINSTANCE instance = GetModuleHandleA(nullptr);
    AddClass(instance, "Progman", ProgmanProc);
    AddClass(instance, "WorkerW", LayerProc);
    AddClass(instance, "SHELLDLL_DefView", DefWindowProcA);
    AddClass(instance, "Shell_TrayWnd", TrayProc);
    CreateWindowExA(0, "Progman", "Program Manager", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
    CreateWindowExA(0, "Shell_TrayWnd", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr);
    Record("ready");

    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
    {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    fclose(g_pRecord);
    return 0;
}
