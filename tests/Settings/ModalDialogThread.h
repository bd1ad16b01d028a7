#pragma once

#include <windows.h>

#include <functional>
#include <string>

// Runs a modal dialog on a thread of its own, as Windows would from its settings
// page, and finds the thread's dialogs once their thread answers messages.
class ModalDialogThread
{
public:
    explicit ModalDialogThread(std::function<void()> run)
        : m_Run(std::move(run))
    {
        m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, &m_dwThreadId);
        m_hDialog = WaitForDialog(nullptr, 40000);
        // Let it finish painting.
        Sleep(300);
    }
    ~ModalDialogThread()
    {
        if (m_hDialog && IsWindow(m_hDialog))
            PostMessageA(m_hDialog, WM_CLOSE, 0, 0);
        WaitForSingleObject(m_hThread, 30000);
        CloseHandle(m_hThread);
    }
    ModalDialogThread(const ModalDialogThread&) = delete;
    ModalDialogThread& operator=(const ModalDialogThread&) = delete;

    HWND Dialog() const { return m_hDialog; }

    // A visible dialog of the thread with that caption (any, when null), once the
    // thread has answered a message: before, WM_INITDIALOG may still be running.
    HWND WaitForDialog(const char* caption, DWORD milliseconds) const
    {
        Search search = {caption, nullptr};
        for (DWORD waited = 0; waited < milliseconds && !search.m_hFound; waited += 25)
        {
            Sleep(25);
            EnumThreadWindows(m_dwThreadId, FindDialog, reinterpret_cast<LPARAM>(&search));
        }
        DWORD_PTR answer = 0;
        if (search.m_hFound)
            SendMessageTimeoutA(search.m_hFound, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer);
        return search.m_hFound;
    }

    // Waits until the dialog has ended and its thread returned.
    bool Ended(DWORD milliseconds = 30000) const { return WaitForSingleObject(m_hThread, milliseconds) == WAIT_OBJECT_0; }

    static std::string WindowText(HWND window)
    {
        char text[1024] = {};
        GetWindowTextA(window, text, sizeof(text));
        return text;
    }

private:
    struct Search
    {
        const char* m_szCaption;
        HWND m_hFound;
    };
    static BOOL CALLBACK FindDialog(HWND window, LPARAM context)
    {
        auto* search = reinterpret_cast<Search*>(context);
        char className[32] = {};
        GetClassNameA(window, className, sizeof(className));
        if (strcmp(className, "#32770") != 0 || !IsWindowVisible(window))
            return TRUE;
        if (search->m_szCaption && WindowText(window) != search->m_szCaption)
            return TRUE;
        search->m_hFound = window;
        return FALSE;
    }
    static DWORD WINAPI ThreadProc(void* context)
    {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        static_cast<ModalDialogThread*>(context)->m_Run();
        CoUninitialize();
        return 0;
    }

    std::function<void()> m_Run;
    HANDLE m_hThread = nullptr;
    DWORD m_dwThreadId = 0;
    HWND m_hDialog = nullptr;
};
