// The wallpaper test program ("/w") in the layer of the stand-in shell, a program of its own, through
// a Windows day: the shell ending and starting again, a display change, the monitor going off and
// on after the user's Stop or while a screen saver pauses it, the tray's Restart and its start-up
// choice in a copy that waits for Start. Nothing here reads the screen: the program's window
// properties tell what it draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "FakeShellProcess.h"
#include "SceneProgram.h"
#include "ScreenSaverFlag.h"
#include "TestProcessStart.h"

using namespace ScenePrograms;

namespace
{
const char* const AppDefaultsKey = "Software\\Wine\\AppDefaults\\WallpaperApp.exe";
const char* const RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const RunValueName = "QuillfernAnimatedWallpaper";
const char* const WallpaperLog = "\\Simple 3D Animated Wallpaper.log";
const char* const QuitEventName = "Quillfern Animated Wallpaper event";
const char* const PauseEventName = "Quillfern Animated Wallpaper pause event";
const char* const LockName = "Quillfern Animated Wallpaper mutex";
const char* const ScreenSaverLockName = "Quillfern Screensaver mutex";
// Bounds for a busy two-core machine under Wine; each wait ends as soon as its condition holds.
const DWORD Patience = 120000;

std::string TestsFolder()
{
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder = module;
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

template <class Condition>
bool WaitFor(Condition condition, DWORD milliseconds = Patience)
{
    const DWORD start = GetTickCount();
    while (!condition())
    {
        if (GetTickCount() - start > milliseconds)
            return false;
        Sleep(20);
    }
    return true;
}

unsigned Property(HWND window, const char* name)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetPropA(window, name)));
}

unsigned Frames(HWND window)
{
    return Property(window, "WallpaperFrames");
}

// The wallpaper's window in the current shell's layer (null while there is none).
HWND LayerWindow()
{
    HWND layer = CFakeShellProcess::LayerWorker();
    return layer ? FindWindowExA(layer, nullptr, "Direct3D Window", nullptr) : nullptr;
}

// The wallpaper's window in the layer once it has drawn a few frames after the given count.
HWND WaitForDrawingWindow(unsigned after = 0)
{
    HWND window = nullptr;
    WaitFor([&] {
        window = LayerWindow();
        return window && Frames(window) >= after + 3;
    });
    return window && Frames(window) >= after + 3 ? window : nullptr;
}

// Top-level windows of a process.
std::vector<HWND> TopLevelWindows(DWORD process)
{
    struct TSearch
    {
        DWORD m_dwProcess;
        std::vector<HWND> m_Windows;
    } search = {process, {}};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            TSearch* search = reinterpret_cast<TSearch*>(parameter);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner == search->m_dwProcess)
                search->m_Windows.push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.m_Windows;
}

// Sends a message to each top-level window of a process, as a broadcast reaches it.
void SendToTopLevelWindows(DWORD process, UINT msg, WPARAM wParam, LPARAM lParam)
{
    for (HWND topLevel : TopLevelWindows(process))
    {
        DWORD_PTR answer = 0;
        SendMessageTimeoutA(topLevel, msg, wParam, lParam, SMTO_NORMAL, 60000, &answer);
    }
}

// A desktop size other than the rectangle's.
SIZE OtherSize(const RECT& rc)
{
    return SIZE{rc.right == 1600 ? 1280 : 1600, rc.bottom == 900 ? 720 : 900};
}

// A display change as the system makes it: the shell's layers take the size, then the broadcast
// reaches the program's top-level windows.
void ChangeDisplay(DWORD process, LONG width, LONG height)
{
    CFakeShellProcess::ResizeLayers(width, height);
    SendToTopLevelWindows(process, WM_DISPLAYCHANGE, 32, MAKELPARAM(width, height));
}

// The process that owns a window; 0 without one.
DWORD Owner(HWND window)
{
    DWORD process = 0;
    if (window)
        GetWindowThreadProcessId(window, &process);
    return process;
}

// The wallpaper's window for the shell's broadcasts, which holds the tray icon while a restarted copy
// waits before its frame.
HWND BroadcastWindow()
{
    return FindWindowA("Dovenmere Wallpaper Broadcasts", nullptr);
}

// Whether the tray menu of the copy that owns the window offers Start: 1 yes, 2 no, 0 no answer.
DWORD_PTR TrayOffersStart(HWND window)
{
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(window, RegisterWindowMessageA("WallpaperAppTrayStart"), 0, 0, SMTO_NORMAL, 60000, &answer);
    return answer;
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Run at Windows startup ticked in the tray menu of the copy that owns the window: 1 yes, 2 no, 0 no
// answer.
DWORD_PTR TrayRunAtStartup(HWND window)
{
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(window, RegisterWindowMessageA("WallpaperAppTrayRunAtStartup"), 0, 0, SMTO_NORMAL, 60000,
                        &answer);
    return answer;
}

// The start-up value under the Run key; false without one.
bool ReadRunValue(std::string& value)
{
    char data[1024] = {};
    DWORD size = sizeof(data) - 1;
    if (RegGetValueA(HKEY_CURRENT_USER, RunKey, RunValueName, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return false;
    value = data;
    return true;
}

void DeleteRunValue()
{
    RegDeleteKeyValueA(HKEY_CURRENT_USER, RunKey, RunValueName);
}

bool IsLockHeld()
{
    HANDLE lock = OpenMutexA(SYNCHRONIZE, FALSE, LockName);
    if (lock)
        CloseHandle(lock);
    return lock != nullptr;
}

void SetNamedEvent(const char* name)
{
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    ASSERT_NE(nullptr, event) << name;
    SetEvent(event);
    CloseHandle(event);
}

// Environment values for the started programs (and the copies they start) for its lifetime.
struct CEnvironment
{
    CEnvironment(const char* name, const char* value) : m_strName(name) { SetEnvironmentVariableA(name, value); }
    ~CEnvironment() { SetEnvironmentVariableA(m_strName.c_str(), nullptr); }
    std::string m_strName;
};

// The tray lines of a shell that came while a copy waited, without the old copy's deletion of its
// own icon, which comes first when the old copy's frame closed after the shell had come.
std::vector<std::string> NewShellsIcons(const CFakeShellProcess& shell)
{
    std::vector<std::string> lines = shell.Lines("tray ");
    if (!lines.empty() && lines.front() == "tray 2")
        lines.erase(lines.begin());
    return lines;
}

// The stacks of every copy of the test wallpaper program that runs.
void PrintCopiesStacks(const char* reason)
{
    for (DWORD id : FindProcesses("WallpaperApp.exe"))
        PrintProcessStacks(id, reason);
}

// A wallpaper copy started in its own folder (its log folder), with desktop composition; the
// copies it restarts are found through their windows.
class WallpaperDay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strFolder = TestFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_Values.Set(CompanyKey, "LogsRootDir", m_strFolder.c_str());
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, AppDefaultsKey, 0, nullptr, 0, KEY_SET_VALUE,
                                                 nullptr, &key, nullptr));
        RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>("win10"), 6);
        RegCloseKey(key);
        DeleteRunValue();
        // Programs run earlier in this Wine session may have left it set.
        SetScreenSaverRunning(false);
    }

    void TearDown() override
    {
        // After a failure, the stacks of the copies still running, as they were then.
        if (HasFailure())
            PrintCopiesStacks("a wallpaper copy still ran when its test failed");
        // Whatever copy still runs (a restarted one included) ends with the test: at its quit event,
        // or killed when it does not answer (a stalled start), so that the next test does not start
        // behind its lock.
        if (IsLockHeld())
        {
            HANDLE quit = OpenEventA(EVENT_MODIFY_STATE, FALSE, QuitEventName);
            if (quit)
            {
                SetEvent(quit);
                CloseHandle(quit);
            }
            if (!WaitFor([] { return !IsLockHeld(); }, 60000))
            {
                ADD_FAILURE() << "a wallpaper copy did not answer its quit event";
                PrintCopiesStacks("a wallpaper copy did not answer its quit event");
                for (DWORD id : FindProcesses("WallpaperApp.exe"))
                    WaitForEnd(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id), 0);
            }
        }
        if (m_Process.hProcess)
        {
            TerminateProcess(m_Process.hProcess, 99);
            WaitForSingleObject(m_Process.hProcess, 10000);
            CloseHandle(m_Process.hProcess);
            CloseHandle(m_Process.hThread);
            m_Process = {};
        }
        // The start-up value is the test's own: none is left behind.
        DeleteRunValue();
    }

    void Start()
    {
        // The log of an earlier copy is not this one's.
        DeleteFileA((m_strFolder + WallpaperLog).c_str());
        const std::string program = TestsFolder() + "WallpaperApp.exe";
        std::string commandLine = "\"" + program + "\" /w";
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        ASSERT_TRUE(CreateTestProcess(program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr,
                                      m_strFolder.c_str(), &si, &m_Process));
    }

    std::string Log() const { return ReadTextFile(m_strFolder + WallpaperLog); }

    // The tray's Stop, then a display change: the copy restarts and the new one waits for Start.
    // The new copy's broadcast window, which holds its tray icon; null when it did not come.
    HWND StopAndChangeDisplay(HWND window)
    {
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(1003, 0), 0);
        if (!WaitFor([&] { return !IsWindowVisible(window); }))
            return nullptr;
        RECT layer = {};
        GetClientRect(CFakeShellProcess::LayerWorker(), &layer);
        ChangeDisplay(m_Process.dwProcessId, OtherSize(layer).cx, OtherSize(layer).cy);
        if (WaitForExit(m_Process, Patience) != 0)
            return nullptr;
        // The line comes once the tray icon is up.
        HWND holder = nullptr;
        WaitFor([&] {
            return Log().find("Stopped: waiting for Start") != std::string::npos &&
                   (holder = BroadcastWindow()) != nullptr;
        });
        return holder;
    }

    // The process that owns a window, opened to wait for it.
    static HANDLE OpenOwner(HWND window)
    {
        DWORD process = 0;
        GetWindowThreadProcessId(window, &process);
        return process ? OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process)
                       : nullptr;
    }

    // Waits for a process to end by itself; its exit code, or 99 after killing it when it did not
    // (its stacks printed first when it was given time).
    static DWORD WaitForEnd(HANDLE process, DWORD milliseconds = Patience)
    {
        DWORD code = 99;
        if (!process)
            return code;
        if (WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0)
            GetExitCodeProcess(process, &code);
        else
        {
            if (milliseconds)
                PrintProcessStacks(GetProcessId(process), "a wallpaper copy did not end in time");
            TerminateProcess(process, 99);
            WaitForSingleObject(process, 10000);
        }
        CloseHandle(process);
        return code;
    }

    std::string m_strFolder;
    CRegistryValues m_Values;
    PROCESS_INFORMATION m_Process = {};
};
} // namespace

// The shell ends (closed as at its end, or terminated) while the wallpaper draws in its layer: the
// copy closes its frame and waits with a window of its own, holding its lock, until a new shell is
// ready; then it draws again in the new layer with its tray icon. Its quit event ends it while it
// waits, as the frame closes (taken by the frame's poll) and after it came back.
TEST_F(WallpaperDay, TheWallpaperComesBackWithANewShellAndItsQuitEventEndsIt)
{
    const struct
    {
        const char* m_Name;
        bool m_bTerminate;
        bool m_bShellReturns;
        bool m_bQuitAtOnce;
    } cases[] = {
        {"closed, back", false, true, false},
        {"terminated, back", true, true, false},
        {"terminated, quit while waiting", true, false, false},
        {"terminated, quit as the frame closes", true, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::unique_ptr<CFakeShellProcess> shell(new CFakeShellProcess("", "-first"));
        ASSERT_TRUE(shell->IsRunning());
        Start();
        HWND window = WaitForDrawingWindow();
        ASSERT_NE(nullptr, window) << Log();
        ASSERT_EQ(1u, shell->WaitForLines("tray ", 1).size());

        ASSERT_TRUE(shell->End(c.m_bTerminate));
        if (c.m_bQuitAtOnce)
        {
            SetNamedEvent(QuitEventName);
            EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
            EXPECT_FALSE(IsLockHeld());
            EXPECT_NE(std::string::npos, Log().find("Quit event while waiting for the shell\n")) << Log();
            continue;
        }
        // The frame closes: its window has gone, the process waits with a window that gets the
        // shell's broadcasts, and holds its lock.
        ASSERT_TRUE(WaitFor([&] {
            return !IsWindow(window) && Log().find("waiting for the shell") != std::string::npos;
        })) << Log();
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_Process.hProcess, 0));
        EXPECT_FALSE(TopLevelWindows(m_Process.dwProcessId).empty());
        EXPECT_TRUE(IsLockHeld());

        if (!c.m_bShellReturns)
        {
            SetNamedEvent(QuitEventName);
            EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
            EXPECT_FALSE(IsLockHeld());
            continue;
        }

        CFakeShellProcess next("", "-next");
        ASSERT_TRUE(next.IsRunning());
        // The copy restarts as at its tray Restart: the new one draws in the new layer.
        HWND again = WaitForDrawingWindow();
        ASSERT_NE(nullptr, again) << Log();
        EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
        // The new copy's icon; the old copy, closing its frame, may have asked the new shell to
        // delete its own first.
        ASSERT_TRUE(WaitFor([&] { return NewShellsIcons(next) == std::vector<std::string>{"tray 0"}; }))
            << next.Lines("tray ").size();
        // The new copy asked the new shell for its layer: one of its two requests at least, since a
        // request that a busy shell does not take within its second is cancelled.
        EXPECT_FALSE(next.WaitForLines("progman 13 ", 1).empty());
        HANDLE restarted = OpenOwner(again);
        ASSERT_NE(nullptr, restarted);
        // The taskbar made again: its broadcast, which reaches top-level windows only, brings the
        // icon back.
        CFakeShellProcess::ForgetTrayIcons();
        DWORD owner = 0;
        GetWindowThreadProcessId(again, &owner);
        for (HWND topLevel : TopLevelWindows(owner))
        {
            DWORD_PTR answer = 0;
            SendMessageTimeoutA(topLevel, RegisterWindowMessageA("TaskbarCreated"), 0, 0, SMTO_NORMAL, 60000, &answer);
        }
        EXPECT_EQ((std::vector<std::string>{"tray 0", "tray 1", "tray 0"}), NewShellsIcons(next));
        SetNamedEvent(QuitEventName);
        EXPECT_EQ(0u, WaitForEnd(restarted));
        EXPECT_FALSE(IsLockHeld());
        EXPECT_EQ("tray 2", next.Lines("tray ").back());
    }
}

// A shell that is busy when the copy asks for its layer (as one that just started) does not take
// the requests, which the system cancels after their second: the copy asks again until the shell
// takes one, and draws in its layer.
TEST_F(WallpaperDay, ABusyShellIsAskedForItsLayerAgain)
{
    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    HANDLE resume = CreateEventA(nullptr, TRUE, FALSE, "Dovenmere stand-in shell resumes");
    ASSERT_NE(nullptr, resume);
    PostMessageA(CFakeShellProcess::Progman(), WM_USER + 3, 0, 0);
    ASSERT_FALSE(shell.WaitForLines("busy", 1).empty());
    Start();
    const bool askedAgain = WaitFor(
        [&] { return Log().find("The shell did not take the request for its layer: asking again\n") != std::string::npos; });
    SetEvent(resume);
    CloseHandle(resume);
    EXPECT_TRUE(askedAgain) << Log();
    HWND window = WaitForDrawingWindow();
    ASSERT_NE(nullptr, window) << Log();
    EXPECT_FALSE(shell.Lines("progman 13 ").empty());
    EXPECT_EQ(std::vector<std::string>{"tray 0"}, shell.WaitForLines("tray ", 1));
}

// No shell within the copy's time: it ends as at its Exit, lock and desktop given back.
TEST_F(WallpaperDay, WithoutAShellInItsTimeTheWallpaperEnds)
{
    CEnvironment wait("WALLPAPER_APP_SHELL_WAIT_SECONDS", "3");
    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    Start();
    HWND window = WaitForDrawingWindow();
    ASSERT_NE(nullptr, window) << Log();
    ASSERT_TRUE(shell.End(true));
    EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
    EXPECT_FALSE(IsLockHeld());
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("The shell did not come back: ending\n")) << log;
    EXPECT_EQ(std::string::npos, log.find("Restarting")) << log;
    // No record of the user's desktop is left.
    HKEY record = nullptr;
    const LONG opened = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Quillfern\\Saved Desktop", 0, KEY_READ, &record);
    if (opened == ERROR_SUCCESS)
        RegCloseKey(record);
    EXPECT_NE(ERROR_SUCCESS, opened);
}

// The shell's layers take a new desktop size and the system's WM_DISPLAYCHANGE reaches the
// program's top-level windows: the wallpaper's window and back buffer cover the new layer.
TEST_F(WallpaperDay, AfterADisplayChangeTheWindowCoversTheNewLayer)
{
    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    Start();
    HWND window = WaitForDrawingWindow();
    ASSERT_NE(nullptr, window) << Log();
    RECT before = {};
    GetClientRect(window, &before);
    const LONG width = OtherSize(before).cx, height = OtherSize(before).cy;

    // What a broadcast reaches of the program: its top-level windows.
    ASSERT_FALSE(TopLevelWindows(m_Process.dwProcessId).empty());
    ChangeDisplay(m_Process.dwProcessId, width, height);
    ASSERT_TRUE(shell.WaitForLines("layers ", 1).size() == 1);
    HWND covering = nullptr;
    ASSERT_TRUE(WaitFor([&] {
        covering = LayerWindow();
        RECT rc = {};
        return covering && GetClientRect(covering, &rc) && rc.right == width && rc.bottom == height &&
               Frames(covering) >= 3;
    })) << Log();
    EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
    SetNamedEvent(QuitEventName);
    EXPECT_TRUE(WaitFor([] { return !IsLockHeld(); }));
}

// The monitor goes off and on (the system's power-setting message) after the user's Stop, or while
// a screen saver runs and has paused the wallpaper: nothing is drawn until the user's Start or the
// screen saver's end.
TEST_F(WallpaperDay, TheMonitorsReturnKeepsAStopAndAScreenSaversPause)
{
    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    Start();
    HWND window = WaitForDrawingWindow();
    ASSERT_NE(nullptr, window) << Log();
    const UINT monitorPower = RegisterWindowMessageA("WallpaperAppMonitorPower");
    DWORD_PTR answer = 0;
    // Waits until the frame loop has made the given number of idle passes more.
    const auto passes = [&](unsigned count) {
        const unsigned from = Property(window, "WallpaperIdlePasses");
        return WaitFor([&] { return Property(window, "WallpaperIdlePasses") >= from + count; });
    };

    const struct
    {
        const char* m_Name;
        bool m_bPause;
    } cases[] = {{"stopped", false}, {"paused by a screen saver", true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        HANDLE screenSaver = nullptr;
        if (c.m_bPause)
        {
            // A screen saver runs: its lock exists and it has set the pause event.
            screenSaver = CreateMutexA(nullptr, FALSE, ScreenSaverLockName);
            SetNamedEvent(PauseEventName);
            ASSERT_TRUE(WaitFor([&] { return Property(window, "WallpaperPaused") == 1; }));
        }
        else
        {
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(1003, 0), 0);
            ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(window); }));
        }
        ASSERT_TRUE(passes(2));
        const unsigned stoppedAt = Frames(window);

        ASSERT_NE(0, SendMessageTimeoutA(window, monitorPower, 0, 0, SMTO_NORMAL, 60000, &answer));
        ASSERT_NE(0, SendMessageTimeoutA(window, monitorPower, 1, 0, SMTO_NORMAL, 60000, &answer));
        // Ten passes of the loop: a running frame would have drawn in them.
        ASSERT_TRUE(passes(10));
        EXPECT_EQ(stoppedAt, Frames(window));
        // The tray offers Start: the frame does not run.
        EXPECT_EQ(0u, Property(window, "WallpaperActive"));

        if (c.m_bPause)
        {
            EXPECT_EQ(1u, Property(window, "WallpaperPaused"));
            CloseHandle(screenSaver);
        }
        else
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(1002, 0), 0);
        EXPECT_TRUE(WaitFor([&] { return Frames(window) >= stoppedAt + 3; })) << Frames(window);
    }
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(1001, 0), 0);
    EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
}

// The user stopped the wallpaper; then the display takes a new size, or the shell ends and comes
// back. Each restarts the copy, and the new copy keeps the Stop: it loads and draws nothing, its tray
// icon offers Start, and Start draws at the layer's size of now.
TEST_F(WallpaperDay, AStopHoldsThroughADisplayChangeAndTheShellsReturn)
{
    const struct
    {
        const char* m_Name;
        bool m_bShellReturns;
        const char* m_Reason;
    } cases[] = {
        {"display change", false, "Restarted for a display change, stopped by the user"},
        {"the shell's return", true, "Restarted for the shell's return, stopped by the user"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        std::unique_ptr<CFakeShellProcess> shell(new CFakeShellProcess("", "-first"));
        ASSERT_TRUE(shell->IsRunning());
        Start();
        HWND window = WaitForDrawingWindow();
        ASSERT_NE(nullptr, window) << Log();
        PostMessageA(window, WM_COMMAND, MAKEWPARAM(1003, 0), 0);
        ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(window); }));
        RECT layer = {};
        GetClientRect(CFakeShellProcess::LayerWorker(), &layer);

        std::unique_ptr<CFakeShellProcess> next;
        if (c.m_bShellReturns)
        {
            ASSERT_TRUE(shell->End(true));
            ASSERT_TRUE(WaitFor([&] { return Log().find("waiting for the shell") != std::string::npos; })) << Log();
            next.reset(new CFakeShellProcess("", "-next"));
            ASSERT_TRUE(next->IsRunning());
        }
        else
        {
            const SIZE size = OtherSize(layer);
            layer.right = size.cx;
            layer.bottom = size.cy;
            ChangeDisplay(m_Process.dwProcessId, size.cx, size.cy);
            ASSERT_EQ(1u, shell->WaitForLines("layers ", 1).size());
        }
        CFakeShellProcess& now = next ? *next : *shell;
        EXPECT_EQ(0u, WaitForExit(m_Process, Patience));

        // The new copy waits for Start with its tray icon, in the shell of now, and no frame.
        ASSERT_TRUE(WaitFor([&] { return Log().find("Stopped: waiting for Start") != std::string::npos; })) << Log();
        EXPECT_NE(std::string::npos, Log().find(c.m_Reason)) << Log();
        HWND holder = nullptr;
        ASSERT_TRUE(WaitFor([&] { return (holder = BroadcastWindow()) != nullptr; }));
        EXPECT_TRUE(IsLockHeld());
        const std::vector<std::string> tray = now.WaitForLines("tray ", c.m_bShellReturns ? 1 : 3);
        ASSERT_FALSE(tray.empty());
        EXPECT_EQ("tray 0", tray.back());
        EXPECT_EQ(1u, TrayOffersStart(holder));
        EXPECT_EQ(nullptr, LayerWindow());

        // The tray's Start: the copy makes its frame and draws, covering the layer.
        PostMessageA(holder, WM_COMMAND, MAKEWPARAM(1002, 0), 0);
        HWND again = WaitForDrawingWindow();
        ASSERT_NE(nullptr, again) << Log();
        RECT client = {};
        GetClientRect(again, &client);
        EXPECT_EQ(layer.right, client.right);
        EXPECT_EQ(layer.bottom, client.bottom);
        EXPECT_EQ(2u, TrayOffersStart(again));
        EXPECT_EQ(Owner(holder), Owner(again));

        HANDLE restarted = OpenOwner(again);
        SetNamedEvent(QuitEventName);
        EXPECT_EQ(0u, WaitForEnd(restarted));
        EXPECT_FALSE(IsLockHeld());
    }
}

// The tray's Restart is the user asking for a fresh wallpaper: from a running copy, from a stopped
// one and from a stopped copy that waits for Start after a display change, the copy that follows
// draws. A new copy's log says why it was started, without a Stop.
TEST_F(WallpaperDay, TheTraysRestartDrawsAlsoAfterAStop)
{
    enum TFrom
    {
        Running,
        Stopped,
        Waiting
    };
    const struct
    {
        const char* m_Name;
        TFrom m_From;
    } cases[] = {{"running", Running}, {"stopped", Stopped}, {"waiting for Start", Waiting}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        CFakeShellProcess shell;
        ASSERT_TRUE(shell.IsRunning());
        Start();
        HWND window = WaitForDrawingWindow();
        ASSERT_NE(nullptr, window) << Log();
        if (c.m_From == Stopped)
        {
            PostMessageA(window, WM_COMMAND, MAKEWPARAM(1003, 0), 0);
            ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(window); }));
        }
        if (c.m_From == Waiting)
        {
            window = StopAndChangeDisplay(window);
            ASSERT_NE(nullptr, window) << Log();
        }
        const DWORD before = Owner(window);

        PostMessageA(window, WM_COMMAND, MAKEWPARAM(1007, 0), 0);
        if (c.m_From != Waiting)
        {
            EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
            ASSERT_TRUE(WaitFor([&] { return Log().find("Restarted for") != std::string::npos; })) << Log();
            ASSERT_NE(std::string::npos, Log().find("Restarted for the tray's Restart\n")) << Log();
        }
        HWND again = WaitForDrawingWindow();
        ASSERT_NE(nullptr, again) << Log();
        EXPECT_EQ(2u, TrayOffersStart(again));
        // A waiting copy starts its own frame; the others hand over to a new copy.
        EXPECT_EQ(c.m_From == Waiting, Owner(again) == before);

        HANDLE restarted = OpenOwner(again);
        SetNamedEvent(QuitEventName);
        EXPECT_EQ(0u, WaitForEnd(restarted));
        EXPECT_FALSE(IsLockHeld());
    }
}

// The user chose to run at Windows startup, or not, and stopped the wallpaper; a display change
// restarts it and the new copy waits for Start. Its menu shows the choice as the Run value has it,
// and one toggle there changes the value. The frame that Start makes keeps that choice, also when
// the value went back meanwhile (written elsewhere), and writes it again at the exit.
TEST_F(WallpaperDay, AWaitingCopysMenuShowsAndTogglesTheStartUpChoice)
{
    const std::string command = "\"" + TestsFolder() + "WallpaperApp.exe\" /w";
    for (const bool chosen : {true, false})
    {
        SCOPED_TRACE(chosen ? "value set" : "no value");
        // This program's command when on, no value when off.
        const auto setValue = [&](bool on) {
            if (on)
                RegSetKeyValueA(HKEY_CURRENT_USER, RunKey, RunValueName, REG_SZ, command.c_str(),
                                static_cast<DWORD>(command.size() + 1));
            else
                DeleteRunValue();
        };
        setValue(chosen);
        std::string value;
        // Whether the Run value holds the choice: this program's command when chosen, none when not.
        const auto valueIs = [&](bool on) {
            value.clear();
            const bool present = ReadRunValue(value);
            return on ? present && _stricmp(value.c_str(), command.c_str()) == 0 : !present;
        };
        CFakeShellProcess shell;
        ASSERT_TRUE(shell.IsRunning());
        Start();
        HWND window = WaitForDrawingWindow();
        ASSERT_NE(nullptr, window) << Log();
        EXPECT_EQ(chosen ? 1u : 2u, TrayRunAtStartup(window));
        HWND holder = StopAndChangeDisplay(window);
        ASSERT_NE(nullptr, holder) << Log();

        ASSERT_EQ(chosen ? 1u : 2u, TrayRunAtStartup(holder));
        PostMessageA(holder, WM_COMMAND, MAKEWPARAM(1006, 0), 0);
        ASSERT_TRUE(WaitFor([&] { return valueIs(!chosen); })) << value;
        EXPECT_EQ(chosen ? 2u : 1u, TrayRunAtStartup(holder));

        // The value as before, written elsewhere; then Start.
        setValue(chosen);
        PostMessageA(holder, WM_COMMAND, MAKEWPARAM(1002, 0), 0);
        HWND again = WaitForDrawingWindow();
        ASSERT_NE(nullptr, again) << Log();
        EXPECT_EQ(chosen ? 2u : 1u, TrayRunAtStartup(again));
        HANDLE copy = OpenOwner(again);
        SetNamedEvent(QuitEventName);
        EXPECT_EQ(0u, WaitForEnd(copy));
        EXPECT_TRUE(valueIs(!chosen)) << value;
    }
}

// A screen saver of its own video mode starts over the wallpaper: the mode changes at its start and
// back at its end. The wallpaper restarts once; the new copy loads nothing while the screen saver
// runs, takes no second restart for the mode's return, and draws at the desktop's size after.
TEST_F(WallpaperDay, AScreenSaversModeChangeMakesOneRestartThatWaitsForItsEnd)
{
    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    Start();
    HWND window = WaitForDrawingWindow();
    ASSERT_NE(nullptr, window) << Log();
    RECT desktop = {};
    GetClientRect(window, &desktop);

    // The screen saver starts: its lock, the system's flag, its pause of the wallpaper.
    HANDLE screenSaver = CreateMutexA(nullptr, FALSE, ScreenSaverLockName);
    SetScreenSaverRunning(true);
    SetNamedEvent(PauseEventName);
    ASSERT_TRUE(WaitFor([&] { return Property(window, "WallpaperPaused") == 1; }));
    // Its video mode.
    ChangeDisplay(m_Process.dwProcessId, OtherSize(desktop).cx, OtherSize(desktop).cy);
    EXPECT_EQ(0u, WaitForExit(m_Process, Patience));

    ASSERT_TRUE(WaitFor([&] {
        return Log().find("A screen saver runs: waiting for its end") != std::string::npos;
    })) << Log();
    HWND holder = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (holder = BroadcastWindow()) != nullptr; }));
    const DWORD copy = Owner(holder);
    // The mode back at the screen saver's end, before its lock and flag go.
    ChangeDisplay(copy, desktop.right, desktop.bottom);
    EXPECT_EQ(nullptr, LayerWindow());

    CloseHandle(screenSaver);
    SetScreenSaverRunning(false);
    HWND again = WaitForDrawingWindow();
    ASSERT_NE(nullptr, again) << Log();
    EXPECT_EQ(copy, Owner(again));
    RECT client = {};
    GetClientRect(again, &client);
    EXPECT_EQ(desktop.right, client.right);
    EXPECT_EQ(desktop.bottom, client.bottom);
    const std::string log = Log();
    EXPECT_EQ(1u, Count(log, "Restarted for a display change\n")) << log;
    EXPECT_EQ(0u, Count(log, "Restarting")) << log;

    HANDLE restarted = OpenOwner(again);
    SetNamedEvent(QuitEventName);
    EXPECT_EQ(0u, WaitForEnd(restarted));
}

// A copy started while no shell runs waits for one, as a copy that lost its shell does, with no
// box: it draws when a shell comes, and a second copy's start (its quit event) ends it.
TEST_F(WallpaperDay, ACopyStartedWithoutAShellWaitsForOne)
{
    for (const bool shellComes : {true, false})
    {
        SCOPED_TRACE(shellComes ? "a shell comes" : "a second copy's start");
        ASSERT_EQ(nullptr, CFakeShellProcess::Progman());
        Start();
        ASSERT_TRUE(WaitFor([&] {
            return Log().find("No desktop layer: waiting for the shell") != std::string::npos;
        })) << Log();
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(m_Process.hProcess, 0));
        EXPECT_TRUE(IsLockHeld());
        for (HWND topLevel : TopLevelWindows(m_Process.dwProcessId))
        {
            char name[64] = {};
            GetClassNameA(topLevel, name, sizeof(name));
            EXPECT_STRNE("#32770", name) << "a box";
        }
        if (shellComes)
        {
            CFakeShellProcess shell;
            ASSERT_TRUE(shell.IsRunning());
            HWND window = WaitForDrawingWindow();
            ASSERT_NE(nullptr, window) << Log();
            EXPECT_EQ(m_Process.dwProcessId, Owner(window));
            EXPECT_EQ(std::vector<std::string>{"tray 0"}, shell.WaitForLines("tray ", 1));
            SetNamedEvent(QuitEventName);
            EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
        }
        else
        {
            SetNamedEvent(QuitEventName);
            EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
            EXPECT_NE(std::string::npos, Log().find("Quit event while waiting for the shell")) << Log();
        }
        EXPECT_FALSE(IsLockHeld());
    }
}

// At the display's scale (tools/high-dpi-tests.sh runs this again at 144 dpi, 150 %) the window is
// its layer, in pixels, and the tray icon has the scale's small-icon size. A scale change, which
// reaches the top-level windows with the rectangle the system suggests, changes neither: the
// window keeps its pixels and draws on.
TEST_F(WallpaperDay, TheWindowIsItsLayerAndTheTrayIconHasTheScalesSize)
{
    const UINT dpi = GetDpiForSystem();
    if (const char* expected = getenv("DOVENMERE_TEST_DPI"))
    {
        ASSERT_EQ(static_cast<UINT>(atoi(expected)), dpi) << "the Wine prefix runs at another DPI";
    }
    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    Start();
    HWND window = WaitForDrawingWindow();
    ASSERT_NE(nullptr, window) << Log();
    HWND layer = CFakeShellProcess::LayerWorker();
    ASSERT_NE(nullptr, layer);
    const auto expectWindowIsLayer = [&] {
        RECT windowRect = {}, layerRect = {};
        GetWindowRect(window, &windowRect);
        GetWindowRect(layer, &layerRect);
        EXPECT_TRUE(EqualRect(&windowRect, &layerRect))
            << "window " << windowRect.left << "," << windowRect.top << "-" << windowRect.right << ","
            << windowRect.bottom << ", layer " << layerRect.left << "," << layerRect.top << "-" << layerRect.right
            << "," << layerRect.bottom;
    };
    const UINT iconSizeMessage = RegisterWindowMessageA("WallpaperAppTrayIconSize");
    const auto trayIconSize = [&] {
        DWORD_PTR answer = 0;
        SendMessageTimeoutA(window, iconSizeMessage, 0, 0, SMTO_NORMAL, 60000, &answer);
        return answer;
    };
    const int side = GetSystemMetricsForDpi(SM_CXSMICON, dpi);
    expectWindowIsLayer();
    EXPECT_EQ(static_cast<DWORD_PTR>(MAKELONG(side, side)), trayIconSize());

    // As for 200 %: half the size suggested in the units of the scale.
    HWND broadcasts = BroadcastWindow();
    ASSERT_NE(nullptr, broadcasts);
    RECT layerRect = {};
    GetWindowRect(layer, &layerRect);
    RECT suggested = {0, 0, (layerRect.right - layerRect.left) / 2, (layerRect.bottom - layerRect.top) / 2};
    const unsigned frames = Frames(window);
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(broadcasts, WM_DPICHANGED, MAKEWPARAM(dpi * 2, dpi * 2), reinterpret_cast<LPARAM>(&suggested),
                        SMTO_NORMAL, 60000, &answer);
    ASSERT_TRUE(WaitFor([&] { return Frames(window) >= frames + 3; })) << Log();
    expectWindowIsLayer();
    EXPECT_EQ(static_cast<DWORD_PTR>(MAKELONG(side, side)), trayIconSize());
    SetNamedEvent(QuitEventName);
    EXPECT_EQ(0u, WaitForExit(m_Process, Patience));
}
