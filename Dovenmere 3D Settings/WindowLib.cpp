/*
 * Runs the settings program's windows. The module maps each thread to its message loop, and the
 * loop pumps messages through filters and idle handlers. The window and dialog bases route each
 * message to the owning object's ProcessWindowMessage. The object pointer travels as the creation
 * parameter, is stored in the window's user slot on the first message that carries it (WM_NCCREATE
 * or WM_INITDIALOG), and is cleared on WM_NCDESTROY, after which OnFinalMessage runs. Messages
 * that arrive before the pointer is stored, or after it is cleared, get the default handling.
 */
#include "WindowLib.h"

#include <algorithm>
#include <cstdio>

namespace WindowLib
{
// The process-wide module; until Init gives it an instance, window and dialog creation fall back
// to the executable's own module handle.
CModule g_Module;

void CMessageLoop::AddMessageFilter(CMessageFilter* filter)
{
    m_MessageFilters.push_back(filter);
}

void CMessageLoop::RemoveMessageFilter(CMessageFilter* filter)
{
    m_MessageFilters.erase(std::remove(m_MessageFilters.begin(), m_MessageFilters.end(), filter),
                           m_MessageFilters.end());
}

void CMessageLoop::AddIdleHandler(CIdleHandler* handler)
{
    m_IdleHandlers.push_back(handler);
}

void CMessageLoop::RemoveIdleHandler(CIdleHandler* handler)
{
    m_IdleHandlers.erase(std::remove(m_IdleHandlers.begin(), m_IdleHandlers.end(), handler), m_IdleHandlers.end());
}

BOOL CMessageLoop::PreTranslateMessage(MSG* message)
{
    // Newest filter first.
    for (auto it = m_MessageFilters.rbegin(); it != m_MessageFilters.rend(); ++it)
        if (*it && (*it)->PreTranslateMessage(message))
            return TRUE;
    return FALSE;
}

void CMessageLoop::OnIdle()
{
    // Handlers run in the order they were added; null entries are skipped and OnIdle's return
    // value is ignored.
    for (CIdleHandler* handler : m_IdleHandlers)
        if (handler)
            handler->OnIdle();
}

int CMessageLoop::Run()
{
    MSG message = {};
    for (;;)
    {
        // When the queue is empty, the idle handlers run once and GetMessageA then blocks until a
        // message arrives; PM_NOREMOVE leaves any waiting message for GetMessageA to take.
        while (!PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE))
        {
            OnIdle();
            // Nothing more to do until the next message arrives.
            if (!PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE))
                break;
        }
        BOOL result = GetMessageA(&message, nullptr, 0, 0);
        // GetMessageA gives -1 on error and the loop carries on without dispatching; 0 means
        // WM_QUIT, whose wParam becomes Run's return value.
        if (result == -1)
            continue;
        if (!result)
            break;
        if (!PreTranslateMessage(&message))
        {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return static_cast<int>(message.wParam);
}

HRESULT CModule::Init(HINSTANCE instance)
{
    m_hInstance = instance;
    m_MessageLoops.clear();
    return S_OK;
}

void CModule::Term()
{
    m_MessageLoops.clear();
    m_hInstance = nullptr;
}

bool CModule::AddMessageLoop(CMessageLoop* loop)
{
    // emplace leaves an existing entry alone, so a second loop on the same thread gives false and
    // the first one stays registered.
    return m_MessageLoops.emplace(GetCurrentThreadId(), loop).second;
}

bool CModule::RemoveMessageLoop()
{
    return m_MessageLoops.erase(GetCurrentThreadId()) != 0;
}

CMessageLoop* CModule::GetMessageLoop(DWORD threadId) const
{
    auto it = m_MessageLoops.find(threadId);
    return it == m_MessageLoops.end() ? nullptr : it->second;
}

CWindowImplBase::~CWindowImplBase()
{
    // Because the user slot is cleared first, WindowProc sends DestroyWindow's messages to the
    // default procedure and OnFinalMessage is not called from the destructor.
    if (m_hWnd && IsWindow(m_hWnd))
    {
        // The window must not call into a destroyed object.
        SetWindowLongPtrA(m_hWnd, GWLP_USERDATA, 0);
        DestroyWindow(m_hWnd);
    }
}

WNDPROC CWindowImplBase::GetWindowProc()
{
    return &CWindowImplBase::WindowProc;
}

void CWindowImplBase::OnFinalMessage(HWND)
{
}

HWND CWindowImplBase::CreateWithClass(ATOM& atom, HWND parent, RECT rect, const char* title, DWORD style,
                                      DWORD exStyle)
{
    HINSTANCE instance = g_Module.GetModuleInstance() ? g_Module.GetModuleInstance() : GetModuleHandleA(nullptr);
    if (!atom)
    {
        char className[64];
        // The name comes from the address of the atom slot, so each CWindowImpl<T>, with its own
        // static atom, gets its own class; once registered, later creations reuse the atom.
        snprintf(className, sizeof(className), "Dovenmere:%p", static_cast<void*>(&atom));
        WNDCLASSEXA windowClass = {};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        windowClass.lpfnWndProc = GetWindowProc();
        windowClass.hInstance = instance;
        windowClass.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        windowClass.lpszClassName = className;
        atom = RegisterClassExA(&windowClass);
        if (!atom)
            return nullptr;
    }
    // this is passed as the creation parameter for WindowProc to store on WM_NCCREATE; the result
    // is null when creation fails.
    HWND window = CreateWindowExA(exStyle, MAKEINTATOM(atom), title, style, rect.left, rect.top,
                                  rect.right - rect.left, rect.bottom - rect.top, parent, nullptr, instance, this);
    return window;
}

LRESULT CALLBACK CWindowImplBase::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_NCCREATE is the first message that carries the creation parameter; any earlier message
    // finds no object and goes to DefWindowProcA.
    if (message == WM_NCCREATE)
    {
        auto* create = reinterpret_cast<CREATESTRUCTA*>(lParam);
        auto* self = static_cast<CWindowImplBase*>(create->lpCreateParams);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        if (self)
            self->m_hWnd = window;
    }
    auto* self = reinterpret_cast<CWindowImplBase*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (!self)
        return DefWindowProcA(window, message, wParam, lParam);

    LRESULT result = 0;
    BOOL handled = self->ProcessWindowMessage(window, message, wParam, lParam, result);
    if (!handled)
        result = DefWindowProcA(window, message, wParam, lParam);
    // The map and the default handling run first; only then is the object unhooked, and nothing of
    // it is touched after OnFinalMessage.
    if (message == WM_NCDESTROY)
    {
        SetWindowLongPtrA(window, GWLP_USERDATA, 0);
        self->m_hWnd = nullptr;
        self->OnFinalMessage(window);
    }
    return result;
}

DLGPROC CDialogImplBase::GetDialogProc()
{
    return &CDialogImplBase::DialogProc;
}

void CDialogImplBase::OnFinalMessage(HWND)
{
}

INT_PTR CDialogImplBase::DoModal(int templateId, HWND owner, LPARAM initParam)
{
    HINSTANCE instance = g_Module.GetModuleInstance() ? g_Module.GetModuleInstance() : GetModuleHandleA(nullptr);
    m_InitParam = initParam;
    // this travels as the dialog's init parameter, while the caller's initParam waits in
    // m_InitParam and is substituted on WM_INITDIALOG.
    return DialogBoxParamA(instance, MAKEINTRESOURCEA(templateId), owner, GetDialogProc(),
                           reinterpret_cast<LPARAM>(this));
}

BOOL CDialogImplBase::EndDialog(INT_PTR result)
{
    return ::EndDialog(m_hWnd, result);
}

INT_PTR CALLBACK CDialogImplBase::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
    {
        auto* self = reinterpret_cast<CDialogImplBase*>(lParam);
        SetWindowLongPtrA(window, DWLP_USER, lParam);
        if (!self)
            return FALSE;
        self->m_hWnd = window;
        // The map sees the start value the caller gave.
        lParam = self->m_InitParam;
    }
    auto* self = reinterpret_cast<CDialogImplBase*>(GetWindowLongPtrA(window, DWLP_USER));
    if (!self)
        return FALSE;

    LRESULT result = 0;
    BOOL handled = self->ProcessWindowMessage(window, message, wParam, lParam, result);
    if (message == WM_NCDESTROY)
    {
        SetWindowLongPtrA(window, DWLP_USER, 0);
        self->m_hWnd = nullptr;
        self->OnFinalMessage(window);
    }
    // Returning FALSE lets the dialog manager apply its default. WM_INITDIALOG's own return value
    // decides the focus, so it is returned directly; for any other message the result goes into
    // DWLP_MSGRESULT and TRUE is returned.
    if (!handled)
        return FALSE;
    if (message == WM_INITDIALOG)
        return result;
    SetWindowLongPtrA(window, DWLP_MSGRESULT, result);
    return TRUE;
}
} // namespace WindowLib
