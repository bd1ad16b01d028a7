#pragma once

#include <windows.h>

#include <map>
#include <vector>

// A small window class library for the settings program: the module object
// with one message loop per thread, the message loop with its idle handlers
// and message filters, and window implementations with a message map.
namespace WindowLib
{
class CMessageFilter
{
public:
    virtual ~CMessageFilter() = default;
    // True when the message was handled and must not be dispatched.
    virtual BOOL PreTranslateMessage(MSG* message) = 0;
};

class CIdleHandler
{
public:
    virtual ~CIdleHandler() = default;
    virtual BOOL OnIdle() = 0;
};

class CMessageLoop
{
public:
    void AddMessageFilter(CMessageFilter* filter);
    void RemoveMessageFilter(CMessageFilter* filter);
    void AddIdleHandler(CIdleHandler* handler);
    void RemoveIdleHandler(CIdleHandler* handler);

    // Runs until WM_QUIT; returns its exit code.
    int Run();

private:
    BOOL PreTranslateMessage(MSG* message);
    void OnIdle();

    std::vector<CMessageFilter*> m_MessageFilters;
    std::vector<CIdleHandler*> m_IdleHandlers;
};

class CModule
{
public:
    HRESULT Init(HINSTANCE instance);
    void Term();

    HINSTANCE GetModuleInstance() const { return m_hInstance; }

    // One message loop per thread.
    bool AddMessageLoop(CMessageLoop* loop);
    bool RemoveMessageLoop();
    CMessageLoop* GetMessageLoop(DWORD threadId = GetCurrentThreadId()) const;

private:
    HINSTANCE m_hInstance = nullptr;
    std::map<DWORD, CMessageLoop*> m_MessageLoops;
};

extern CModule g_Module;

// A window whose messages go to its message map (ProcessWindowMessage) and,
// when the map leaves them, to the default window procedure.
class CWindowImplBase
{
public:
    CWindowImplBase() = default;
    CWindowImplBase(const CWindowImplBase&) = delete;
    CWindowImplBase& operator=(const CWindowImplBase&) = delete;

    // The message map: true when handled, with the result in result.
    virtual BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
    virtual ~CWindowImplBase();
    virtual WNDPROC GetWindowProc();
    // Called after the last message (WM_NCDESTROY) of the window.
    virtual void OnFinalMessage(HWND window);

    HWND m_hWnd = nullptr;

protected:
    // Registers the class (once per class atom slot) and creates the window.
    HWND CreateWithClass(ATOM& atom, HWND parent, RECT rect, const char* title, DWORD style, DWORD exStyle);

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

// One window class per implementation type T.
template <class T>
class CWindowImpl : public CWindowImplBase
{
public:
    HWND Create(HWND parent, RECT rect, const char* title, DWORD style, DWORD exStyle = 0)
    {
        static ATOM atom = 0;
        return CreateWithClass(atom, parent, rect, title, style, exStyle);
    }
};
// A modal dialog on a resource template whose messages go to its message map
// (ProcessWindowMessage); WM_INITDIALOG's result comes from the map's result.
class CDialogImplBase
{
public:
    CDialogImplBase() = default;
    CDialogImplBase(const CDialogImplBase&) = delete;
    CDialogImplBase& operator=(const CDialogImplBase&) = delete;

    // The message map: true when handled, with the result in result.
    virtual BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = 0;
    virtual ~CDialogImplBase() = default;
    virtual DLGPROC GetDialogProc();
    virtual void OnFinalMessage(HWND window);

    // Runs the dialog on the template; returns DialogBoxParamA's result.
    INT_PTR DoModal(int templateId, HWND owner, LPARAM initParam = 0);
    BOOL EndDialog(INT_PTR result);

    HWND m_hWnd = nullptr;

protected:
    static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

private:
    LPARAM m_InitParam = 0;
};
} // namespace WindowLib
