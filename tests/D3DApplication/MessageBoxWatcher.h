#pragma once

#include <windows.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Finds the message boxes ("#32770" dialogs) of this process, or of another
// process given by its id, from a thread of its own, reads their caption and
// text and dismisses them.
class CMessageBoxWatcher
{
public:
    struct TMessage
    {
        std::string m_strCaption;
        std::string m_strText;
        HWND m_hWindow = nullptr;
    };

    // onMessage (optional) runs on the watcher thread before the box is dismissed.
    explicit CMessageBoxWatcher(std::function<void(const TMessage&)> onMessage = nullptr, DWORD processId = 0);
    ~CMessageBoxWatcher();

    std::vector<TMessage> GetMessages();

private:
    static DWORD WINAPI ThreadProc(void* context);
    void Watch();

    std::function<void(const TMessage&)> m_OnMessage;
    DWORD m_dwProcessId;
    std::mutex m_Mutex;
    std::vector<TMessage> m_Messages;
    HANDLE m_hThread;
    volatile LONG m_bStop;
};
