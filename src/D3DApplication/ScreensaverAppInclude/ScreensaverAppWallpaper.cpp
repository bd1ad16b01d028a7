// Wallpaper mode of the application: start, stop and restart behind the
// desktop icons, the user's wallpaper watch, the tray icon with its menu and
// the start-up value under the Windows Run key.
#include "ScreensaverApp.h"

#include <Engine/DesktopWallpaper.h>
#include <Engine/Log.h>
#include <Engine/MusicPlayer.h>
#include <Engine/SystemHelpers.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#ifndef WM_DWMCOMPOSITIONCHANGED
#define WM_DWMCOMPOSITIONCHANGED 0x031E
#endif

namespace
{
const char* const RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const DesktopSettingsKey = "Control Panel\\Desktop";
const char* const StoppedBalloonText = "Wallpaper has been stopped.";
const UINT TrayIconId = 15;
const UINT TrayCallbackMessage = 2024;
const UINT ProgmanSpawnMessage = 0x052C;
const char* const BroadcastWindowClass = "Dovenmere Wallpaper Broadcasts";
const DWORD ShellReturnMilliseconds = 180000;
const char* const RestartSwitch = "/RESTART=";
const char* const StoppedWord = "stopped";

// The reasons a copy restarts, as the switch names them and as the new copy's log tells them.
const struct
{
    const char* m_Word;
    const char* m_Text;
} RestartReasons[] = {
    {"display", "a display change"},
    {"shell", "the shell's return"},
    {"tray", "the tray's Restart"},
    {"start", "Start after a change of the display or of composition"},
};

const char* RestartReasonText(const std::string& word)
{
    for (const auto& reason : RestartReasons)
        if (word == reason.m_Word)
            return reason.m_Text;
    return nullptr;
}

// Tray menu command ids.
enum TrayMenuId : UINT
{
    TrayExit = 1001,
    TrayStart = 1002,
    TrayStop = 1003,
    TraySettings = 1004,
    TrayRunAtStartup = 1006,
    TrayRestart = 1007,
    TraySounds = 1008,
    TrayMusic = 1009,
};

// The menu, top to bottom; 0 is a separator.
const UINT TrayMenuOrder[] = {TrayStart,    TrayStop,     0, TrayRestart,      0, TraySounds, TrayMusic, 0,
                              TraySettings, 0,            TrayRunAtStartup, 0, TrayExit};

const char* TrayItemText(UINT id)
{
    switch (id)
    {
    case TrayStart:
        return "Start";
    case TrayStop:
        return "Stop";
    case TrayRestart:
        return "Restart";
    case TraySounds:
        return "Enable sounds";
    case TrayMusic:
        return "Enable music";
    case TraySettings:
        return "Settings...";
    case TrayRunAtStartup:
        return "Run at Windows startup";
    case TrayExit:
        return "Exit";
    }
    return "";
}

void NotifyProgmanWindow()
{
    HWND progman = FindWindowA("Progman", "Program Manager");
    if (progman)
        SendMessageA(progman, ProgmanSpawnMessage, 13, 1);
}

std::string Lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

std::string ProgramPath()
{
    char path[1024] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, 1023);
    return std::string(path, length < 1023 ? length : 0);
}

void CopyText(char* target, size_t size, const std::string& text)
{
    const size_t length = std::min(text.size(), size - 1);
    memcpy(target, text.c_str(), length);
    target[length] = '\0';
}

void ArmDesktopNotification(HKEY key, HANDLE event)
{
    if (key && event)
        RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
}

LRESULT CALLBACK BroadcastWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam)
{
    CScreensaverApp* app = reinterpret_cast<CScreensaverApp*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (app)
        return app->OnBroadcastMessage(window, msg, wParam, lParam);
    return DefWindowProcA(window, msg, wParam, lParam);
}

// The size of a window's client area.
SIZE ClientSize(HWND window)
{
    RECT rc = {0, 0, 0, 0};
    GetClientRect(window, &rc);
    return SIZE{rc.right - rc.left, rc.bottom - rc.top};
}

bool StartCommand(const std::string& program, std::string commandLine, const char* logPrefix)
{
    PrintToLog(&g_Log, "%s%s ... ", logPrefix, commandLine.c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessA(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    {
        PrintToLog(&g_Log, "failed (%u)\n", static_cast<unsigned>(GetLastError()));
        return false;
    }
    PrintToLog(&g_Log, "succeeded\n");
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return true;
}
} // namespace

std::string CScreensaverApp::GetWallpaperCommandLine()
{
    return "\"" + ProgramPath() + "\" /w";
}

CScreensaverApp::TRestartSwitch CScreensaverApp::ParseRestartSwitch(const std::string& commandLine)
{
    TRestartSwitch restart;
    const size_t at = commandLine.find(RestartSwitch);
    if (at == std::string::npos)
        return restart;
    const size_t from = at + strlen(RestartSwitch);
    const size_t end = std::min(commandLine.find_first_of(" \t", from), commandLine.size());
    const std::string words = commandLine.substr(from, end - from);
    const size_t comma = words.find(',');
    const std::string reason = words.substr(0, comma);
    if (!RestartReasonText(reason))
        return restart;
    restart.m_strReason = reason;
    restart.m_bStopped = comma != std::string::npos && words.substr(comma + 1) == StoppedWord;
    return restart;
}

std::string CScreensaverApp::FormatRestartSwitch(const TRestartSwitch& restart)
{
    return RestartSwitch + restart.m_strReason + (restart.m_bStopped ? std::string(",") + StoppedWord : "");
}

std::string CScreensaverApp::GetRestartSwitches() const
{
    TRestartSwitch restart;
    restart.m_strReason = m_strRestartReason.empty() ? "tray" : m_strRestartReason;
    restart.m_bStopped = m_bWallpaperStopped;
    return "/w " + FormatRestartSwitch(restart);
}

std::string CScreensaverApp::GetRestartCommandLine() const
{
    return "\"" + ProgramPath() + "\" " + GetRestartSwitches();
}

// Start, stop, restart, exit.

void CScreensaverApp::StopWallpaper()
{
    m_bWallpaperStopped = true;
    m_bActive = 0;
    if (m_pDesktopWallpaper && m_pDesktopWallpaper->m_bReady)
        GiveDesktopBack();
    else if (m_bDesktopChildWindow)
    {
        ShowWindow(m_hWnd, SW_HIDE);
        NotifyProgmanWindow();
    }
    if (m_bSoundRunning && IsSoundsInWallpaper())
    {
        SoundObject::ToggleMuteAll();
        m_bSoundsMutedWhileStopped = true;
    }
    if (m_pMusicPlayer && IsMusicInWallpaper())
    {
        m_pMusicPlayer->ToggleMute();
        m_bMusicMutedWhileStopped = true;
    }
}

void CScreensaverApp::StartWallpaper()
{
    PrintToLog(&g_Log, "Start wallpaper: composition %s\n", QueryDwmComposition() > 0 ? "Enabled" : "Disabled");
    if (HasDesktopModeChanged(m_dwAdapter) || (m_bDesktopChildWindow && QueryDwmComposition() <= 0))
    {
        // The user chose Start: the new copy runs.
        m_bWallpaperStopped = false;
        RestartWallpaper("start");
    }
    else
    {
        m_pTimer->SetTime(static_cast<float>(m_pTimer->GetTime()));
        m_bWallpaperStopped = false;
        m_bActive = 1;
        if (m_pDesktopWallpaper && m_pDesktopWallpaper->m_bReady)
        {
            TakeDesktop();
            // A picture the user chose while ours was stopped is saved as the user's, not a
            // reason to stop again.
            ReadRegistryString(HKEY_CURRENT_USER, DesktopSettingsKey, "WallPaper", m_strRememberedWallpaper, false);
        }
        else if (m_bDesktopChildWindow)
        {
            ShowWindow(m_hWnd, SW_SHOWNA);
            NotifyProgmanWindow();
        }
    }
    if (m_bSoundRunning && IsSoundsInWallpaper() && m_bSoundsMutedWhileStopped)
    {
        SoundObject::ToggleMuteAll();
        m_bSoundsMutedWhileStopped = false;
    }
    if (m_pMusicPlayer && IsMusicInWallpaper() && m_bMusicMutedWhileStopped)
    {
        m_pMusicPlayer->ToggleMute();
        m_bMusicMutedWhileStopped = false;
    }
}

void CScreensaverApp::RestartWallpaper(const char* reason)
{
    m_strRestartReason = reason;
    // This copy closes and gives the desktop back; then it starts the new one (StartRestartedCopy),
    // which would otherwise save the key-colour picture as the user's wallpaper.
    m_bRestartPending = true;
    m_bActive = 0;
    PostCloseRequest();
}

void CScreensaverApp::FinishWallpaperMode()
{
    TeardownWallpaperMode();
    if (m_bShellLost && WaitForShell())
    {
        m_bRestartPending = true;
        m_strRestartReason = "shell";
    }
    DestroyBroadcastWindow();
    StartRestartedCopy();
}

void CScreensaverApp::StartRestartedCopy()
{
    if (!m_bRestartPending)
        return;
    m_bRestartPending = false;
    // The new copy takes the single-instance lock at once and has no copy to end.
    if (m_hInstanceMutex)
    {
        g_bHoldsWallpaperLock = false;
        ReleaseMutex(m_hInstanceMutex);
        CloseHandle(m_hInstanceMutex);
        m_hInstanceMutex = nullptr;
    }
    // The program's path is the file; "/w" and the restart switch tell the new copy what this one
    // was, so that a Stop survives (a copy started later by hand runs, as ever).
    const std::string program = ProgramPath();
    PrintToLog(&g_Log, "Restarting\n");
    // The new instance opens the log afresh, which a log still open here would make it leave.
    g_Log.Close();
    if (!StartCommand(program, GetRestartCommandLine(), "Restarting "))
        ShellExecuteA(GetDesktopWindow(), "open", program.c_str(), GetRestartSwitches().c_str(), nullptr,
                      SW_SHOWNORMAL);
}

void CScreensaverApp::ExitWallpaper()
{
    m_bActive = 0;
    PostCloseRequest();
}

void CScreensaverApp::PostCloseRequest()
{
    if (m_hWnd && IsWindow(m_hWnd))
        PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
    else if (m_hBroadcastWindow)
        PostMessageA(m_hBroadcastWindow, WM_CLOSE, 0, 0);
}

bool CScreensaverApp::IsDrawingChosen()
{
    if (!m_bWallpaperMode)
        return true;
    return !m_bWallpaperStopped && !m_bPausedByScreensaver && !m_bRestartPending && !m_bShellLost;
}

void CScreensaverApp::GiveDesktopBack()
{
    m_pDesktopWallpaper->Restore();
    if (QueryDwmComposition() != TRUE)
        EnableDwmComposition(TRUE);
}

void CScreensaverApp::TakeDesktop()
{
    m_pDesktopWallpaper->SetBackgroundImage();
    m_pDesktopWallpaper->SetBackgroundColor(0);
    if (QueryDwmComposition() != 0)
        EnableDwmComposition(FALSE);
}

LRESULT CScreensaverApp::OnSessionEnd(UINT msg, WPARAM wParam)
{
    const bool overlay = m_pDesktopWallpaper && m_pDesktopWallpaper->m_bReady;
    if (msg == WM_ENDSESSION && !wParam)
    {
        // Cancelled: the wallpaper shows again where it showed before the query.
        if (overlay && m_bDesktopGivenForSessionEnd)
            TakeDesktop();
        m_bDesktopGivenForSessionEnd = false;
        return 0;
    }
    PrintToLog(&g_Log, "%s\n", msg == WM_QUERYENDSESSION ? "WM_QUERYENDSESSION" : "WM_ENDSESSION");
    if (overlay)
    {
        if (m_pDesktopWallpaper->IsReplaced())
            m_bDesktopGivenForSessionEnd = true;
        GiveDesktopBack();
    }
    if (msg == WM_QUERYENDSESSION)
        return TRUE;
    ExitWallpaper();
    return 0;
}

void CScreensaverApp::OnCompositionChanged()
{
    PrintToLog(&g_Log, "WM_DWMCOMPOSITIONCHANGED\n");
    ShowBalloon(StoppedBalloonText, 3.0f);
    m_bWallpaperStopped = true;
    m_bActive = 0;
    ShowWindow(m_hWnd, SW_HIDE);
    NotifyProgmanWindow();
}

// The user's desktop wallpaper.

bool CScreensaverApp::HasDesktopWallpaperChanged()
{
    if (!m_hDesktopChangeEvent || WaitForSingleObject(m_hDesktopChangeEvent, 0) != WAIT_OBJECT_0)
        return false;
    ArmDesktopNotification(m_hDesktopKey, m_hDesktopChangeEvent);
    std::string wallpaper = m_strRememberedWallpaper;
    ReadRegistryString(HKEY_CURRENT_USER, DesktopSettingsKey, "WallPaper", wallpaper, false);
    const bool changed = wallpaper != m_strRememberedWallpaper;
    m_strRememberedWallpaper = wallpaper;
    return changed;
}

void CScreensaverApp::CheckDesktopWallpaper()
{
    if (m_bActive && HasDesktopWallpaperChanged())
    {
        StopWallpaper();
        ShowBalloon(StoppedBalloonText, 3.0f);
    }
}

int CScreensaverApp::HandleWallpaperMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_SETTINGCHANGE && wParam == SPI_SETDESKWALLPAPER)
    {
        CheckDesktopWallpaper();
        return 0;
    }
    if (msg == WM_DISPLAYCHANGE)
    {
        OnDisplayChange(lParam);
        return -1;
    }
    if (msg == WM_DPICHANGED)
    {
        // A new scale: the window keeps its size in pixels, the tray icon takes the new size.
        UpdateTrayIconDpi(true);
        return 0;
    }
    if (msg == TrayCallbackMessage)
    {
        if (lParam == WM_RBUTTONUP)
        {
            m_hTrayRequest = hWnd;
            // Translated once, here: the menu thread only reads them.
            if (m_TrayTexts.empty())
                for (UINT id : TrayMenuOrder)
                    m_TrayTexts.push_back(id ? Translate(TrayItemText(id)) : "");
            HANDLE thread = CreateThread(nullptr, 0, TrayMenuThread, this, 0, nullptr);
            if (thread)
                CloseHandle(thread);
        }
        return 0;
    }
    if (m_uTaskbarCreatedMessage != 0 && msg == m_uTaskbarCreatedMessage)
    {
        // A new taskbar may come with a new scale.
        UpdateTrayIconDpi(false);
        if (!Shell_NotifyIconA(NIM_MODIFY, &m_TrayIcon))
            Shell_NotifyIconA(NIM_ADD, &m_TrayIcon);
        return -1;
    }
    return -1;
}

// The shell and the display.

void CScreensaverApp::CreateBroadcastWindow()
{
    if (m_hBroadcastWindow)
        return;
    WNDCLASSA wc = {};
    wc.lpfnWndProc = BroadcastWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = BroadcastWindowClass;
    RegisterClassA(&wc);
    // Top-level and never shown: a message-only window gets no broadcasts.
    m_hBroadcastWindow = CreateWindowExA(WS_EX_TOOLWINDOW, BroadcastWindowClass, m_strWallpaperTitle.c_str(), WS_POPUP,
                                         0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    if (m_hBroadcastWindow)
        SetWindowLongPtrA(m_hBroadcastWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    else
        PrintToLog(&g_Log, "The window for the shell's broadcasts could not be made (%u)\n",
                   static_cast<unsigned>(GetLastError()));
}

void CScreensaverApp::DestroyBroadcastWindow()
{
    if (!m_hBroadcastWindow)
        return;
    SetWindowLongPtrA(m_hBroadcastWindow, GWLP_USERDATA, 0);
    DestroyWindow(m_hBroadcastWindow);
    m_hBroadcastWindow = nullptr;
}

LRESULT CScreensaverApp::OnBroadcastMessage(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (IsCrashPathStarted())
        return DefWindowProcA(hWnd, msg, wParam, lParam);
    if (msg == WM_CLOSE)
    {
        // The main window is gone: the frame closes as from its WM_CLOSE.
        if (m_pd3dDevice)
            CD3DApplication::MsgProc(m_hWnd, WM_CLOSE, 0, 0);
        else
            PostQuitMessage(0);
        return 0;
    }
    if (m_bHolding && (msg == TrayCallbackMessage || msg == WM_COMMAND))
    {
        // The tray icon lives here while the copy holds.
        if (msg == TrayCallbackMessage)
            HandleWallpaperMessage(hWnd, msg, wParam, lParam);
        else
            OnTrayCommand(LOWORD(wParam));
        return 0;
    }
    if (msg == WM_QUERYENDSESSION || msg == WM_ENDSESSION)
    {
        // Without a frame (waiting for a shell, holding): the wait ends with the session.
        if (!m_pd3dDevice)
        {
            if (msg == WM_ENDSESSION && wParam)
                m_bShellWaitEnded = true;
            return msg == WM_QUERYENDSESSION ? TRUE : 0;
        }
        return OnSessionEnd(msg, wParam);
    }
    if (m_uTaskbarCreatedMessage != 0 && msg == m_uTaskbarCreatedMessage)
    {
        // While waiting, the wait sees the new shell; a running or holding copy adds its icon again.
        if ((m_pd3dDevice && !m_bShellLost) || m_bHolding)
            HandleWallpaperMessage(m_hWnd, msg, wParam, lParam);
        return 0;
    }
    if (msg == WM_DISPLAYCHANGE)
    {
        if (m_pd3dDevice && !m_bShellLost)
            OnDisplayChange(lParam);
        return 0;
    }
    if (msg == WM_DPICHANGED)
    {
        // Also while holding or waiting; the window, never shown, keeps its size.
        UpdateTrayIconDpi(true);
        return 0;
    }
    return DefWindowProcA(hWnd, msg, wParam, lParam);
}

void CScreensaverApp::OnDesktopLayerLost()
{
    if (m_bShellLost)
        return;
    m_bShellLost = true;
    m_bActive = 0;
    PrintToLog(&g_Log, "The desktop layer has gone with the shell: waiting for the shell\n");
    // The frame closes its handle; the wait still answers the quit event of a second copy.
    if (m_hQuitEvent)
        DuplicateHandle(GetCurrentProcess(), m_hQuitEvent, GetCurrentProcess(), &m_hShellWaitQuitEvent, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
    if (m_hBroadcastWindow)
        PostMessageA(m_hBroadcastWindow, WM_CLOSE, 0, 0);
    else
        PostQuitMessage(0);
}

DWORD CScreensaverApp::GetShellReturnMilliseconds()
{
    return ShellReturnMilliseconds;
}

bool CScreensaverApp::IsShellRunning()
{
    return FindWindowA("Progman", "Program Manager") && FindWindowA("Shell_TrayWnd", nullptr);
}

CScreensaverApp::EWaitEnd CScreensaverApp::WaitWithoutFrame(const std::function<bool()>& ready, DWORD bound,
                                                             HANDLE quit)
{
    const DWORD start = GetTickCount();
    for (;;)
    {
        if (ready())
            return WaitReady;
        const DWORD elapsed = GetTickCount() - start;
        if (elapsed >= bound)
            return WaitTimedOut;
        // Messages ("TaskbarCreated", the tray's) wake the wait; the condition is looked at four
        // times a second.
        const DWORD handles = quit ? 1 : 0;
        const DWORD result =
            MsgWaitForMultipleObjects(handles, &quit, FALSE, std::min<DWORD>(250, bound - elapsed), QS_ALLINPUT);
        if (handles && result == WAIT_OBJECT_0)
            return WaitQuit;
        MSG msg;
        bool quitMessage = false;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        {
            if (msg.message == WM_QUIT)
                quitMessage = true;
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        if (quitMessage || m_bShellWaitEnded)
            return WaitSessionEnd;
    }
}

bool CScreensaverApp::WaitForShell()
{
    // A quit asked while the frame closed (the event taken by its poll) is not waited for again.
    const EWaitEnd end = m_bQuitEventTaken
                             ? WaitQuit
                             : WaitWithoutFrame(IsShellRunning, GetShellReturnMilliseconds(), m_hShellWaitQuitEvent);
    LogShellWaitEnd(end, "The shell is back: starting again\n");
    if (m_hShellWaitQuitEvent)
    {
        CloseHandle(m_hShellWaitQuitEvent);
        m_hShellWaitQuitEvent = nullptr;
    }
    return end == WaitReady;
}

void CScreensaverApp::LogShellWaitEnd(EWaitEnd end, const char* back)
{
    if (end == WaitReady)
        PrintToLog(&g_Log, "%s", back);
    else if (end == WaitTimedOut)
        PrintToLog(&g_Log, "The shell did not come back: ending\n");
    else if (end == WaitQuit)
        PrintToLog(&g_Log, "Quit event while waiting for the shell\n");
    else
        PrintToLog(&g_Log, "The session ends while waiting for the shell\n");
}

bool CScreensaverApp::WaitForDesktopLayer(bool* quiet)
{
    *quiet = false;
    if (!m_bWallpaperMode)
        return false;
    EWaitEnd end = WaitTimedOut;
    if (!m_bLayerWaitStarted)
    {
        m_bLayerWaitStarted = true;
        m_dwLayerWaitStart = GetTickCount();
        PrintToLog(&g_Log, "No desktop layer: waiting for the shell\n");
        // Gets "TaskbarCreated" and the session's end meanwhile.
        CreateBroadcastWindow();
    }
    else
    {
        // Between two searches of a running shell the messages and the quit event are answered.
        end = WaitWithoutFrame([] { return false; }, 250, m_hQuitEvent);
    }
    const DWORD bound = GetShellReturnMilliseconds();
    const DWORD elapsed = GetTickCount() - m_dwLayerWaitStart;
    // A shell that runs gets another search; a shell that comes back (its taskbar made again) too.
    if (end == WaitTimedOut && elapsed < bound)
        end = WaitWithoutFrame(IsShellRunning, bound - elapsed, m_hQuitEvent);
    // A shell that runs and makes no layer in time is a failure to tell the user of; no shell is not.
    *quiet = end != WaitTimedOut || !IsShellRunning();
    if (end == WaitTimedOut && !*quiet)
        PrintToLog(&g_Log, "No desktop layer in time\n");
    else
        LogShellWaitEnd(end, "A shell runs: looking for its desktop layer\n");
    if (end == WaitReady)
        return true;
    if (*quiet)
        DestroyBroadcastWindow();
    return false;
}

bool CScreensaverApp::IsScreenSaverRunning()
{
    BOOL running = FALSE;
    if (SystemParametersInfoA(SPI_GETSCREENSAVERRUNNING, 0, &running, 0) && running)
        return true;
    HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, ScreensaverMutexName);
    if (lock)
        CloseHandle(lock);
    return lock != nullptr;
}

bool CScreensaverApp::HoldRestartedCopy()
{
    const char* reason = RestartReasonText(m_Restarted.m_strReason);
    PrintToLog(&g_Log, "Restarted for %s%s\n", reason ? reason : m_Restarted.m_strReason.c_str(),
               m_Restarted.m_bStopped ? ", stopped by the user" : "");
    m_bWallpaperStopped = m_Restarted.m_bStopped;
    const auto ready = [this] { return !m_bWallpaperStopped && !IsScreenSaverRunning(); };
    if (ready())
        return true;
    CreateBroadcastWindow();
    AddTrayIcon(m_hBroadcastWindow);
    m_bHolding = true;
    PrintToLog(&g_Log, "%s: nothing is loaded until then\n",
               m_bWallpaperStopped ? "Stopped: waiting for Start" : "A screen saver runs: waiting for its end");
    const EWaitEnd end = WaitWithoutFrame(ready, INFINITE, m_hQuitEvent);
    m_bHolding = false;
    RemoveTrayIcon();
    // What a tray toggle noted for sounds that do not exist yet: the frame starts them as chosen.
    m_bSoundsMutedWhileStopped = false;
    m_bMusicMutedWhileStopped = false;
    if (end == WaitReady)
    {
        // A pause asked by a screen saver that has ended since.
        if (m_hPauseEvent)
            ResetEvent(m_hPauseEvent);
        PrintToLog(&g_Log, "Starting\n");
        return true;
    }
    PrintToLog(&g_Log, end == WaitQuit ? "Quit event while holding: ending\n" : "Ending while holding\n");
    DestroyBroadcastWindow();
    return false;
}

void CScreensaverApp::OnDisplayChange(LPARAM lParam)
{
    if (m_bRestartPending || m_bShellLost)
        return;
    const LONG width = LOWORD(lParam), height = HIWORD(lParam);
    const D3DDISPLAYMODE& desktop = m_Adapters[m_dwAdapter < D3DAPP_MAX_ADAPTERS ? m_dwAdapter : 0].d3ddmDesktop;
    bool changed = (width != 0 && static_cast<UINT>(width) != desktop.Width) ||
                   (height != 0 && static_cast<UINT>(height) != desktop.Height);
    if (m_bDesktopChildWindow && m_hWnd)
    {
        // On one monitor the window covers the layer, which takes the new desktop's size.
        HWND layer = GetParent(m_hWnd);
        const SIZE layerSize = ClientSize(layer), windowSize = ClientSize(m_hWnd);
        if (layer && m_dwNumMonitors == 1 && (layerSize.cx != windowSize.cx || layerSize.cy != windowSize.cy))
            changed = true;
    }
    PrintToLog(&g_Log, "WM_DISPLAYCHANGE: %ldx%ld%s\n", static_cast<long>(width), static_cast<long>(height),
               changed ? ": restarting for the new size" : "");
    if (changed)
        RestartWallpaper("display");
}

// Set-up and teardown.

void CScreensaverApp::SetupWallpaperMode()
{
    if (m_pDesktopWallpaper && m_pDesktopWallpaper->m_bReady)
        m_pDesktopWallpaper->SetBackgroundImage();
    AddTrayIcon(m_hWnd);

    ReadRegistryString(HKEY_CURRENT_USER, DesktopSettingsKey, "WallPaper", m_strRememberedWallpaper, false);
    m_hDesktopChangeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopSettingsKey, 0, KEY_NOTIFY, &m_hDesktopKey) != ERROR_SUCCESS)
        m_hDesktopKey = nullptr;
    ArmDesktopNotification(m_hDesktopKey, m_hDesktopChangeEvent);
    if (m_bDesktopChildWindow)
        CreateBroadcastWindow();
    else
        DestroyBroadcastWindow();
}

void CScreensaverApp::AddTrayIcon(HWND window)
{
    // Kept across a copy's hold and its frame, which add the icon to two windows in turn.
    HICON previousIcon = m_TrayIcon.hIcon;
    memset(&m_TrayIcon, 0, sizeof(m_TrayIcon));
    m_TrayIcon.cbSize = sizeof(m_TrayIcon);
    m_TrayIcon.hWnd = window;
    m_TrayIcon.uID = TrayIconId;
    m_TrayIcon.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_TrayIcon.uCallbackMessage = TrayCallbackMessage;
    m_TrayIcon.hIcon = previousIcon;
    UpdateTrayIconDpi(false);
    CopyText(m_TrayIcon.szTip, sizeof(m_TrayIcon.szTip), m_strWallpaperTitle);
    m_TrayIcon.uVersion = 3;
    Shell_NotifyIconA(NIM_ADD, &m_TrayIcon);
    m_bTrayIconAdded = true;
    m_uTaskbarCreatedMessage = RegisterWindowMessageA("TaskbarCreated");
}

void CScreensaverApp::UpdateTrayIconDpi(bool show)
{
    const UINT dpi = GetWindowDpi(nullptr);
    if (m_TrayIcon.hIcon && dpi == m_uTrayIconDpi)
        return;
    HICON icon = LoadIconForDpi(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(100), true, dpi);
    if (!icon)
        return;
    HICON previous = m_TrayIcon.hIcon;
    m_TrayIcon.hIcon = icon;
    m_uTrayIconDpi = dpi;
    if (show && m_bTrayIconAdded)
    {
        NOTIFYICONDATAA change = m_TrayIcon;
        change.uFlags = NIF_ICON;
        Shell_NotifyIconA(NIM_MODIFY, &change);
    }
    if (previous)
        DestroyIcon(previous);
}

void CScreensaverApp::RemoveTrayIcon()
{
    if (!m_bTrayIconAdded)
        return;
    Shell_NotifyIconA(NIM_DELETE, &m_TrayIcon);
    m_bTrayIconAdded = false;
}

void CScreensaverApp::TeardownWallpaperMode()
{
    WriteRunAtStartup();
    RemoveTrayIcon();
    // Also after a failed frame: the user's desktop always comes back.
    if (m_pDesktopWallpaper)
    {
        m_pDesktopWallpaper->Restore();
        if (m_pDesktopWallpaper->m_pOverlayRenderer)
        {
            m_pDesktopWallpaper->m_pOverlayRenderer->ReleaseDirectDraw();
            delete m_pDesktopWallpaper->m_pOverlayRenderer;
        }
        m_pDesktopWallpaper->m_pOverlayRenderer = nullptr;
        m_pDesktopWallpaper->m_pActiveRenderer = nullptr;
        m_pDesktopWallpaper->m_bReady = false;
        // After the overlay is gone.
        if (QueryDwmComposition() != TRUE)
            EnableDwmComposition(TRUE);
    }
}

// Tray icon and menu.

void CScreensaverApp::ShowBalloon(const std::string& text, float seconds)
{
    NOTIFYICONDATAA balloon = m_TrayIcon;
    balloon.uFlags = NIF_INFO;
    balloon.dwInfoFlags = NIIF_INFO;
    balloon.uTimeout = static_cast<UINT>(seconds * 1000.0f);
    CopyText(balloon.szInfoTitle, sizeof(balloon.szInfoTitle), m_strWallpaperTitle);
    CopyText(balloon.szInfo, sizeof(balloon.szInfo), Translate(text.c_str()));
    Shell_NotifyIconA(NIM_MODIFY, &balloon);
}

void CScreensaverApp::FillTrayMenu(HMENU menu)
{
    for (size_t i = 0; i < sizeof(TrayMenuOrder) / sizeof(TrayMenuOrder[0]); ++i)
    {
        const UINT id = TrayMenuOrder[i];
        if (id == 0)
        {
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        if ((id == TraySounds && !m_bTraySound) || (id == TrayMusic && !m_bTrayMusic))
            continue;
        UINT flags = MF_STRING;
        if ((id == TrayStart && m_bActive) || (id == TrayStop && !m_bActive))
            flags |= MF_GRAYED | MF_DISABLED;
        if ((id == TraySounds && IsSoundsInWallpaper()) || (id == TrayMusic && IsMusicInWallpaper()) ||
            (id == TrayRunAtStartup && m_bRunAtStartup))
            flags |= MF_CHECKED;
        const std::string text = i < m_TrayTexts.size() ? m_TrayTexts[i] : std::string(TrayItemText(id));
        AppendMenuA(menu, flags, id, text.c_str());
    }
}

DWORD WINAPI CScreensaverApp::TrayMenuThread(void* application)
{
    CScreensaverApp* app = static_cast<CScreensaverApp*>(application);
    HWND owner = CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 5, 5, nullptr, nullptr, nullptr, nullptr);
    HMENU menu = CreatePopupMenu();
    if (!menu)
    {
        DestroyWindow(owner);
        return 0;
    }
    app->FillTrayMenu(menu);
    POINT cursor;
    if (GetCursorPos(&cursor) && SetForegroundWindow(owner))
    {
        const UINT id = static_cast<UINT>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTALIGN,
                                                          cursor.x, cursor.y, 0, owner, nullptr));
        PostMessageA(owner, WM_NULL, 0, 0);
        PostMessageA(app->m_hTrayRequest, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    }
    DestroyMenu(menu);
    DestroyWindow(owner);
    return 0;
}

void CScreensaverApp::OnTrayCommand(UINT id)
{
    if (m_bHolding && (id == TrayStart || id == TrayStop || id == TrayRestart || id == TrayExit))
    {
        // No frame yet: Start and Restart let the copy start it, Exit ends the hold.
        if (id == TrayExit)
            PostQuitMessage(0);
        else if (id != TrayStop)
            m_bWallpaperStopped = false;
        return;
    }
    switch (id)
    {
    case TrayStart:
        StartWallpaper();
        break;
    case TrayStop:
        StopWallpaper();
        break;
    case TrayRestart:
        // The user asks for a fresh wallpaper: the new copy runs, also after a Stop.
        m_bWallpaperStopped = false;
        RestartWallpaper();
        break;
    case TraySounds:
        ToggleSoundsInWallpaper();
        break;
    case TrayMusic:
        ToggleMusicInWallpaper();
        break;
    case TraySettings:
        OpenSettingsProgram();
        break;
    case TrayRunAtStartup:
        m_bRunAtStartup = !m_bRunAtStartup;
        m_bRunAtStartupChanged = true;
        WriteRunAtStartup();
        break;
    case TrayExit:
        ExitWallpaper();
        break;
    default:
        break;
    }
}

// The start-up value and the settings program.

void CScreensaverApp::ReadRunAtStartup()
{
    std::string value;
    if (ReadRegistryString(HKEY_CURRENT_USER, RunKey, g_strRunValueName.c_str(), value, true) != S_OK)
        return;
    m_bRunAtStartup = !value.empty() && Lowered(value) == Lowered(GetWallpaperCommandLine());
}

void CScreensaverApp::WriteRunAtStartup()
{
    if (!m_bRunAtStartupChanged)
        return;
    const REGSAM view = IsWow64() ? KEY_WOW64_64KEY : 0;
    HKEY key = nullptr;
    LONG result = RegCreateKeyExA(HKEY_CURRENT_USER, RunKey, 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE,
                                  KEY_SET_VALUE | view, nullptr, &key, nullptr);
    if (result == ERROR_SUCCESS)
    {
        if (m_bRunAtStartup)
        {
            const std::string data = GetWallpaperCommandLine();
            result = RegSetValueExA(key, g_strRunValueName.c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(data.c_str()), static_cast<DWORD>(data.size()));
        }
        else
        {
            // Off: no value at all.
            result = RegDeleteValueA(key, g_strRunValueName.c_str());
            if (result == ERROR_FILE_NOT_FOUND)
                result = ERROR_SUCCESS;
        }
        if (result == ERROR_SUCCESS)
            RegFlushKey(key);
        RegCloseKey(key);
    }
    if (result != ERROR_SUCCESS)
        PrintToLog(&g_Log, "Error: failed to %s the start-up value %s (%ld)\n", m_bRunAtStartup ? "write" : "delete",
                   g_strRunValueName.c_str(), static_cast<long>(result));
}

void CScreensaverApp::OpenSettingsProgram()
{
    const std::string path = FindSettingsProgram(m_strTitle);
    StartCommand(path, "\"" + path + "\" /c", "Opening settings window: ");
}
