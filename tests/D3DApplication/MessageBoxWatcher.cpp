#include "MessageBoxWatcher.h"

namespace
{
struct FindContext
{
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM lParam)
{
    FindContext* context = reinterpret_cast<FindContext*>(lParam);
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    char className[64] = {};
    GetClassNameA(window, className, sizeof(className));
    if (processId == context->processId && strcmp(className, "#32770") == 0 && IsWindowVisible(window))
    {
        context->found = window;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK CollectText(HWND child, LPARAM lParam)
{
    std::string* text = reinterpret_cast<std::string*>(lParam);
    char className[64] = {};
    GetClassNameA(child, className, sizeof(className));
    if (lstrcmpiA(className, "Static") != 0)
        return TRUE;
    char buffer[2048] = {};
    GetWindowTextA(child, buffer, sizeof(buffer));
    if (strlen(buffer) > text->size())
        *text = buffer;
    return TRUE;
}
} // namespace

CMessageBoxWatcher::CMessageBoxWatcher(std::function<void(const TMessage&)> onMessage, DWORD processId)
    : m_OnMessage(std::move(onMessage)), m_dwProcessId(processId ? processId : GetCurrentProcessId()), m_bStop(0)
{
    m_hThread = CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr);
}

CMessageBoxWatcher::~CMessageBoxWatcher()
{
    InterlockedExchange(&m_bStop, 1);
    WaitForSingleObject(m_hThread, INFINITE);
    CloseHandle(m_hThread);
}

std::vector<CMessageBoxWatcher::TMessage> CMessageBoxWatcher::GetMessages()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Messages;
}

DWORD WINAPI CMessageBoxWatcher::ThreadProc(void* context)
{
    static_cast<CMessageBoxWatcher*>(context)->Watch();
    return 0;
}

void CMessageBoxWatcher::Watch()
{
    while (!m_bStop)
    {
        FindContext context = {m_dwProcessId, nullptr};
        EnumWindows(FindDialog, reinterpret_cast<LPARAM>(&context));
        if (!context.found)
        {
            Sleep(20);
            continue;
        }
        Sleep(50); // let the box finish painting its controls
        TMessage message;
        char caption[512] = {};
        GetWindowTextA(context.found, caption, sizeof(caption));
        message.m_strCaption = caption;
        message.m_hWindow = context.found;
        EnumChildWindows(context.found, CollectText, reinterpret_cast<LPARAM>(&message.m_strText));
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Messages.push_back(message);
        }
        if (m_OnMessage)
            m_OnMessage(message);
        PostMessageA(context.found, WM_COMMAND, IDOK, 0);
        // Wait until it is gone so that it is not read twice; a busy machine may take seconds to close it.
        const DWORD start = GetTickCount();
        while (!m_bStop && IsWindow(context.found) && IsWindowVisible(context.found) && GetTickCount() - start < 60000)
            Sleep(10);
    }
}
