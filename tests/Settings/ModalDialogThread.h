#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Runs a modal dialog on a thread other than the test's, as Windows would from its settings
// page, and finds the thread's dialogs once their thread answers messages.
//
// The threads live as long as the test program and run one dialog after another. Under Wine
// each thread has an X connection of its own, closed when the thread ends, and the X server
// gives a closed connection's window numbers to the next client that connects, often another
// program; a number Wine still uses from an ended thread then names that program's window, and
// an InputOnly one ends this program in Xlib ("X Error of failed request: BadMatch", X_CreateGC,
// seen under load with a thread per dialog). While the connection lives, a number of a
// destroyed window names nothing, an error Wine ignores in its drawing.
class ModalDialogThread
{
public:
    explicit ModalDialogThread(std::function<void()> run)
        : m_pWorker(Worker::Take())
    {
        m_hEnded = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_dwThreadId = m_pWorker->m_dwThreadId;
        m_pWorker->Start(std::move(run), m_hEnded);
        m_hDialog = WaitForDialog(nullptr, 40000);
        // Let it finish painting.
        Sleep(300);
    }
    ~ModalDialogThread()
    {
        if (m_hDialog && IsWindow(m_hDialog))
            PostMessageA(m_hDialog, WM_CLOSE, 0, 0);
        // A thread still in its dialog is given no other, and keeps the event it will set.
        if (WaitForSingleObject(m_hEnded, 30000) == WAIT_OBJECT_0)
        {
            Worker::Give(m_pWorker);
            CloseHandle(m_hEnded);
        }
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

    // Waits until the dialog has ended and its run returned.
    bool Ended(DWORD milliseconds = 30000) const { return WaitForSingleObject(m_hEnded, milliseconds) == WAIT_OBJECT_0; }

    static std::string WindowText(HWND window)
    {
        char text[1024] = {};
        GetWindowTextA(window, text, sizeof(text));
        return text;
    }

private:
    // A thread that runs one dialog at a time, for the rest of the program.
    struct Worker
    {
        HANDLE m_hThread = nullptr;
        DWORD m_dwThreadId = 0;
        HANDLE m_hStart = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        std::function<void()> m_Run;
        HANDLE m_hEnded = nullptr;

        // A free thread, or a new one while all are in a dialog.
        static Worker* Take()
        {
            std::lock_guard<std::mutex> lock(Lock());
            std::vector<Worker*>& free = Free();
            if (!free.empty())
            {
                Worker* worker = free.back();
                free.pop_back();
                return worker;
            }
            Worker* worker = new Worker; // lives as long as the program
            worker->m_hThread = CreateThread(nullptr, 0, ThreadProc, worker, 0, &worker->m_dwThreadId);
            return worker;
        }
        static void Give(Worker* worker)
        {
            std::lock_guard<std::mutex> lock(Lock());
            Free().push_back(worker);
        }
        void Start(std::function<void()> run, HANDLE ended)
        {
            m_Run = std::move(run);
            m_hEnded = ended;
            SetEvent(m_hStart);
        }
        static std::mutex& Lock()
        {
            static std::mutex lock;
            return lock;
        }
        static std::vector<Worker*>& Free()
        {
            static std::vector<Worker*> free;
            return free;
        }
        static DWORD WINAPI ThreadProc(void* context)
        {
            Worker* self = static_cast<Worker*>(context);
            for (;;)
            {
                WaitForSingleObject(self->m_hStart, INFINITE);
                CoInitializeEx(nullptr, COINIT_MULTITHREADED);
                self->m_Run();
                CoUninitialize();
                self->m_Run = nullptr;
                // The next dialog starts with an empty queue, as on a new thread: the settings
                // dialog posts WM_QUIT as it closes, which would end the next one at once.
                MSG message;
                while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
                {
                }
                SetEvent(self->m_hEnded);
            }
        }
    };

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

    Worker* m_pWorker;
    HANDLE m_hEnded = nullptr;
    DWORD m_dwThreadId = 0;
    HWND m_hDialog = nullptr;
};
