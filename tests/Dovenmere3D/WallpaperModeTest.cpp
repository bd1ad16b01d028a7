// The application layer started with "/w" under Wine: behind the stand-in
// shell's desktop icons it draws into a child of the background layer and
// answers its tray menu; without desktop composition it needs the overlay,
// which Wine's DirectDraw lacks, and gives up with the user's desktop intact.
#include <gtest/gtest.h>

#include <Engine/CrashReport.h>
#include <Engine/D3DApp.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/SystemHelpers.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "CrashMail.h"
#include "FakeShellProcess.h"
#include "MessageBoxWatcher.h"
#include "SceneProgram.h"
#include "ScreenCapture.h"
#include "ScreenSaverFlag.h"
#include "TlsTestServer.h"

using namespace ScenePrograms;

namespace
{
const char* const AppDefaultsKey = "Software\\Wine\\AppDefaults\\WallpaperApp.exe";
const char* const RunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const char* const RunValue = "QuillfernAnimatedWallpaper";
const char* const DesktopKey = "Control Panel\\Desktop";
// The main window's class background.
const COLORREF WindowColour = RGB(0, 0, 0);
const COLORREF LayerColour = RGB(0x28, 0x3C, 0x50);
// The logs of the test program's two modes, in its log folder.
const char* const WallpaperLog = "\\Simple 3D Animated Wallpaper.log";
const char* const ScreenSaverLog = "\\Simple.log";
const char* const AppSettingsKey = "Software\\Quillfern\\Simple 3D Screensaver";

std::string TestsFolder()
{
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string folder = module;
    return folder.substr(0, folder.find_last_of("\\/") + 1);
}

std::string AppPath()
{
    return TestsFolder() + "WallpaperApp.exe";
}

// The Windows version Wine reports to the program (desktop composition from 8.1 on).
void SetWineVersion(const char* version)
{
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, AppDefaultsKey, 0, nullptr, 0, KEY_SET_VALUE,
                                             nullptr, &key, nullptr));
    RegSetValueExA(key, "Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version),
                   static_cast<DWORD>(strlen(version) + 1));
    RegCloseKey(key);
}

bool StartWallpaper(const std::string& folder, PROCESS_INFORMATION* pi, const char* switches = "/w")
{
    return StartProgramIn(AppPath(), switches, folder, pi);
}

template <class Condition>
bool WaitFor(Condition condition, DWORD milliseconds)
{
    const DWORD start = GetTickCount();
    while (!condition())
    {
        if (GetTickCount() - start > milliseconds)
            return false;
        Sleep(50);
    }
    return true;
}

unsigned Frames(HWND window)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetPropA(window, "WallpaperFrames")));
}

// The frame loop's idle passes so far.
unsigned IdlePasses(HWND window)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetPropA(window, "WallpaperIdlePasses")));
}

COLORREF ScreenPixel(int x, int y)
{
    HDC screen = GetDC(nullptr);
    const COLORREF colour = GetPixel(screen, x, y);
    ReleaseDC(nullptr, screen);
    return colour;
}

bool IsNear(COLORREF a, COLORREF b)
{
    return std::abs(GetRValue(a) - GetRValue(b)) <= 8 && std::abs(GetGValue(a) - GetGValue(b)) <= 8 &&
           std::abs(GetBValue(a) - GetBValue(b)) <= 8;
}

std::string Hex(COLORREF c)
{
    char text[16];
    snprintf(text, sizeof(text), "%02X%02X%02X", GetRValue(c), GetGValue(c), GetBValue(c));
    return text;
}

// The whole screen read through the screen DC, kept as a PNG.
void SaveScreen(const std::string& fileName)
{
    const int width = GetSystemMetrics(SM_CXSCREEN), height = GetSystemMetrics(SM_CYSCREEN);
    SavePng(fileName, ReadClientPixels(GetDesktopWindow(), width, height), UINT(width), UINT(height));
}

bool ReadRunValue(std::string& value)
{
    char data[2048] = {};
    DWORD size = sizeof(data) - 1, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, RunKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const LONG result = RegQueryValueExA(key, RunValue, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return false;
    value.assign(data, strnlen(data, size));
    return true;
}

void DeleteRunValue()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, RunKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS)
    {
        RegDeleteValueA(key, RunValue);
        RegCloseKey(key);
    }
}

bool ReadStyle(std::string& style)
{
    char data[64] = {};
    DWORD size = sizeof(data) - 1;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    const LONG result = RegQueryValueExA(key, "WallpaperStyle", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    style.assign(data, strnlen(data, size));
    return result == ERROR_SUCCESS;
}

void WriteStyle(const std::string& style)
{
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExA(key, "WallpaperStyle", 0, REG_SZ, reinterpret_cast<const BYTE*>(style.c_str()),
                   static_cast<DWORD>(style.size() + 1));
    RegCloseKey(key);
}

void PostCommand(HWND window, UINT id)
{
    PostMessageA(window, WM_COMMAND, MAKEWPARAM(id, 0), 0);
}

size_t Count(const std::vector<std::string>& lines, const std::string& line)
{
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

std::string Wallpaper()
{
    char path[260] = {};
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, 260, path, 0);
    return path;
}

// The main window of a wallpaper program that loads its scene (other than the one given), and
// its process id.
HWND FindLoadingWindow(DWORD* processId, DWORD otherThan)
{
    struct TSearch
    {
        DWORD m_dwOther;
        HWND m_hFound;
    } search = {otherThan, nullptr};
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            TSearch* search = reinterpret_cast<TSearch*>(parameter);
            char name[64] = {};
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            GetClassNameA(window, name, sizeof(name));
            if (process == search->m_dwOther || strcmp(name, "Direct3D Window") != 0 ||
                !GetPropA(window, "WallpaperLoading"))
                return TRUE;
            search->m_hFound = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    if (search.m_hFound)
        GetWindowThreadProcessId(search.m_hFound, processId);
    return search.m_hFound;
}

// A value of the desktop as every process sees it next. Wine keeps a changed system parameter
// (one changed without SPIF_UPDATEINIFILE) under its volatile key and reads it from there first;
// a process that already read the parameter keeps its own copy, so it is read here.
std::string DesktopValue(const std::string& key, const char* name)
{
    for (const std::string& path : {"Software\\Wine\\Temporary System Parameters\\" + key, key})
    {
        char data[MAX_PATH] = {};
        DWORD size = sizeof(data) - 1;
        HKEY handle = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS)
            continue;
        const LONG result = RegQueryValueExA(handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(handle);
        if (result == ERROR_SUCCESS)
            return std::string(data, strnlen(data, size));
    }
    return "<none>";
}

std::string DesktopWallpaperPath()
{
    return DesktopValue("Control Panel\\Desktop", "Wallpaper");
}

std::string DesktopBackground()
{
    return DesktopValue("Control Panel\\Colors", "Background");
}

// Environment values for the started programs (and the copies they start) for its lifetime.
struct CEnvironment
{
    CEnvironment(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& value : values)
        {
            m_Names.push_back(value.first);
            SetEnvironmentVariableA(value.first, value.second);
        }
    }
    ~CEnvironment()
    {
        for (const std::string& name : m_Names)
            SetEnvironmentVariableA(name.c_str(), nullptr);
    }
    std::vector<std::string> m_Names;
};

// The record of the user's desktop that a copy keeps while it has replaced the desktop.
const char* const RecordKey = "Software\\Quillfern\\Saved Desktop";
const char* const UserWallpaper = "C:\\users\\Public\\Pictures\\Lake.bmp";

bool HasRecord()
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, RecordKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// A value of the user's own settings, not the session's (the program never writes these).
std::string StoredValue(const char* key, const char* name)
{
    std::string value;
    return ReadRegistryString(HKEY_CURRENT_USER, key, name, value, false) == S_OK ? value : "<none>";
}

void StoreValue(const char* key, const char* name, const std::string& value)
{
    if (value == "<none>")
    {
        HKEY handle = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &handle) == ERROR_SUCCESS)
        {
            RegDeleteValueA(handle, name);
            RegCloseKey(handle);
        }
    }
    else
        WriteRegistryString(HKEY_CURRENT_USER, key, name, value, false);
}

void SetBackground(COLORREF colour)
{
    const INT element = COLOR_BACKGROUND;
    SetSysColors(1, &element, &colour);
}

// For an overlay test: the user's desktop (style "0", a lake picture and a blue background, in
// the session and in the user's settings), no record, the overlay method with the stand-in
// presenter. The desktop before the test comes back afterwards.
class COverlayDesktop
{
public:
    COverlayDesktop() : m_Environment{{"WALLPAPER_APP_PRESENTER", "stand-in"}}
    {
        ReadStyle(m_strStyle);
        m_strWallpaper = Wallpaper();
        m_Background = GetSysColor(COLOR_BACKGROUND);
        m_strStoredWallpaper = StoredValue(DesktopKey, "Wallpaper");
        m_strStoredBackground = StoredValue("Control Panel\\Colors", "Background");
        SetWineVersion("win7");
        SetScreenSaverRunning(false);
        DeleteRunValue();
        SetTheUsers();
    }
    // The user's desktop as at the start, without a record.
    static void SetTheUsers()
    {
        RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
        WriteStyle("0");
        SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(UserWallpaper), 0);
        SetBackground(RGB(10, 120, 200));
        StoreValue(DesktopKey, "Wallpaper", UserWallpaper);
        StoreValue("Control Panel\\Colors", "Background", "10 120 200");
    }
    ~COverlayDesktop()
    {
        RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
        StoreValue(DesktopKey, "Wallpaper", m_strStoredWallpaper);
        StoreValue("Control Panel\\Colors", "Background", m_strStoredBackground);
        WriteStyle(m_strStyle);
        SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(m_strWallpaper.c_str()), 0);
        SetBackground(m_Background);
    }

    // Our picture, style "2" and the key colour, as on the desktop while a copy runs.
    static void ExpectOurs()
    {
        EXPECT_EQ(0, lstrcmpiA((TestsFolder() + "Background.bmp").c_str(), DesktopWallpaperPath().c_str()))
            << DesktopWallpaperPath();
        std::string style;
        EXPECT_TRUE(ReadStyle(style));
        EXPECT_EQ("2", style);
        EXPECT_EQ("16 0 16", DesktopBackground());
    }
    // A picture the user chose with Stretch, the user's colour, and no record left.
    static void ExpectTheUsersStretchedPicture(const char* picture)
    {
        EXPECT_EQ(picture, DesktopWallpaperPath());
        std::string style;
        EXPECT_TRUE(ReadStyle(style));
        EXPECT_EQ("2", style);
        EXPECT_EQ("10 120 200", DesktopBackground());
        EXPECT_FALSE(HasRecord());
    }
    static void ExpectTheUsers()
    {
        EXPECT_EQ(UserWallpaper, DesktopWallpaperPath());
        std::string style;
        EXPECT_TRUE(ReadStyle(style));
        EXPECT_EQ("0", style);
        EXPECT_EQ("10 120 200", DesktopBackground());
    }

private:
    CEnvironment m_Environment;
    std::string m_strStyle;
    std::string m_strWallpaper;
    COLORREF m_Background;
    std::string m_strStoredWallpaper;
    std::string m_strStoredBackground;
};

// Starts a copy (a wallpaper, or with other switches a screen saver) that has the given folder as
// its log folder and waits until it has drawn a few frames (the key colour is set at the
// second); its main window.
HWND StartOverlayCopy(const std::string& folder, PROCESS_INFORMATION* pi, const char* switches = "/w")
{
    if (!StartWallpaper(folder, pi, switches))
        return nullptr;
    struct TSearch
    {
        DWORD m_dwProcess;
        HWND m_hFound;
    } search = {pi->dwProcessId, nullptr};
    WaitFor(
        [&] {
            EnumWindows(
                [](HWND window, LPARAM parameter) -> BOOL {
                    TSearch* search = reinterpret_cast<TSearch*>(parameter);
                    DWORD process = 0;
                    GetWindowThreadProcessId(window, &process);
                    if (process != search->m_dwProcess || Frames(window) < 3)
                        return TRUE;
                    search->m_hFound = window;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&search));
            return search.m_hFound != nullptr || WaitForSingleObject(pi->hProcess, 0) == WAIT_OBJECT_0;
        },
        60000);
    return search.m_hFound;
}
} // namespace

TEST(WallpaperLayer, DrawsBehindTheIconsAndFollowsTheTrayMenu)
{
    const std::string folder = TestFolder("WallpaperLayer");
    const std::string record = folder + "\\shell.txt";
    CRegistryValues values;
    values.Set(CompanyKey, "LogsRootDir", folder.c_str());
    DeleteRunValue();
    SetWineVersion("win10");
    // Programs run earlier in this Wine session may have left it set.
    SetScreenSaverRunning(false);

    // The shell runs inside the program: Wine shows a child window's drawing only
    // when its top-level window belongs to the same process.
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartWallpaper(folder, &pi, "/w --shell"));
    CProcessGuard guard{pi};

    // The window is a child of the layer behind the icon view, and it draws.
    HWND window = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            HWND layer = CFakeShellProcess::LayerWorker();
            window = layer ? FindWindowExA(layer, nullptr, "Direct3D Window", nullptr) : nullptr;
            return window != nullptr;
        },
        60000))
        << ReadTextFile(folder + WallpaperLog);
    EXPECT_EQ(CFakeShellProcess::LayerWorker(), GetParent(window));
    // The frame waits up to a second for each message; a shell that answers later still gets both.
    WaitFor([&] { return CFakeShellProcess::ReadRecord(record, "progman ").size() >= 2; }, 60000);
    EXPECT_EQ((std::vector<std::string>{"progman 13 0", "progman 13 1"}), CFakeShellProcess::ReadRecord(record, "progman "));
    ASSERT_TRUE(WaitFor([&] { return Frames(window) >= 40; }, 60000)) << Frames(window);
    // The window covers the layer. Wine does not put Direct3D's output into a child
    // window on the screen, so the screen shows the window's own black background
    // where Windows shows the scene.
    const int cx = GetSystemMetrics(SM_CXSCREEN) / 2, cy = GetSystemMetrics(SM_CYSCREEN) / 2;
    EXPECT_EQ(window, WindowFromPoint(POINT{cx, cy}));
    EXPECT_TRUE(WaitFor([&] { return IsNear(ScreenPixel(cx, cy), WindowColour); }, 60000)) << Hex(ScreenPixel(cx, cy));
    SaveScreen("WallpaperLayerRunning.png");

    // The tray icon, added again after the taskbar was re-created.
    EXPECT_EQ(std::vector<std::string>{"tray 0"}, CFakeShellProcess::ReadRecord(record, "tray "));
    CFakeShellProcess::ForgetTrayIcons();
    DWORD_PTR answer = 0;
    SendMessageTimeoutA(window, RegisterWindowMessageA("TaskbarCreated"), 0, 0, SMTO_NORMAL, 60000, &answer);
    EXPECT_EQ((std::vector<std::string>{"tray 0", "tray 1", "tray 0"}), CFakeShellProcess::ReadRecord(record, "tray "));

    // Stop: hidden, no more frames, the layer shows; Start: drawing again.
    PostCommand(window, 1003);
    ASSERT_TRUE(WaitFor([&] { return !IsWindowVisible(window); }, 60000));
    // Once the window's thread answers, a frame that was under way when it stopped has ended.
    ASSERT_NE(0, SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, 60000, &answer));
    const unsigned stoppedAt = Frames(window);
    Sleep(1000);
    EXPECT_EQ(stoppedAt, Frames(window));
    EXPECT_TRUE(WaitFor([&] { return IsNear(ScreenPixel(cx, cy), LayerColour); }, 60000)) << Hex(ScreenPixel(cx, cy));
    SaveScreen("WallpaperLayerStopped.png");
    EXPECT_EQ(3u, CFakeShellProcess::ReadRecord(record, "progman ").size());

    PostCommand(window, 1002);
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(window) != FALSE; }, 60000));
    EXPECT_TRUE(WaitFor([&] { return Frames(window) >= stoppedAt + 10; }, 60000));
    EXPECT_EQ(window, WindowFromPoint(POINT{cx, cy}));
    EXPECT_EQ(4u, CFakeShellProcess::ReadRecord(record, "progman ").size());

    // Run at Windows startup: the quoted path with "/w", deleted when unchecked.
    std::string value;
    PostCommand(window, 1006);
    ASSERT_TRUE(WaitFor([&] { return ReadRunValue(value); }, 60000));
    EXPECT_EQ("\"" + AppPath() + "\" /w", value);
    PostCommand(window, 1006);
    EXPECT_TRUE(WaitFor([&] { return !ReadRunValue(value); }, 60000)) << value;

    // A dismissed menu's id 0 and the settings program, which is not installed here.
    PostCommand(window, 0);
    PostCommand(window, 1004);
    EXPECT_TRUE(WaitFor([&] { return ReadTextFile(folder + WallpaperLog).find(" /c ... failed (") != std::string::npos; },
                        5000));

    // Exit: the icon goes, the shell is told, the program ends normally.
    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(pi, 30000));
    const std::string log = ReadTextFile(folder + WallpaperLog);
    EXPECT_NE(std::string::npos, log.find("Start wallpaper: composition Enabled\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Opening settings window: \"")) << log;
    EXPECT_EQ("tray 2", CFakeShellProcess::ReadRecord(record, "tray ").back());
    EXPECT_EQ(4u, Count(CFakeShellProcess::ReadRecord(record, "progman "), "progman 13 1"));
    EXPECT_EQ(5u, CFakeShellProcess::ReadRecord(record, "progman ").size());
    EXPECT_FALSE(ReadRunValue(value));
}

// While a screen saver runs the wallpaper holds its first frame and still answers its menu; its
// loop waits for messages a frame's time at a pass instead of polling every millisecond.
TEST(WallpaperLayer, DrawsNothingWhileAScreenSaverRuns)
{
    const std::string folder = TestFolder("WallpaperScreenSaver");
    CRegistryValues values;
    values.Set(CompanyKey, "LogsRootDir", folder.c_str());
    DeleteRunValue();
    SetWineVersion("win10");
    struct TScreenSaverRuns
    {
        TScreenSaverRuns() { SetScreenSaverRunning(true); }
        ~TScreenSaverRuns() { SetScreenSaverRunning(false); }
    } screenSaver;
    ASSERT_TRUE(IsScreenSaverRunning());

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartWallpaper(folder, &pi, "/w --shell"));
    CProcessGuard guard{pi};
    HWND window = nullptr;
    ASSERT_TRUE(WaitFor(
        [&] {
            HWND layer = CFakeShellProcess::LayerWorker();
            window = layer ? FindWindowExA(layer, nullptr, "Direct3D Window", nullptr) : nullptr;
            return window != nullptr && IsWindowVisible(window);
        },
        60000))
        << ReadTextFile(folder + WallpaperLog);
    const unsigned passes = IdlePasses(window);
    const DWORD start = GetTickCount();
    Sleep(2000);
    const unsigned counted = IdlePasses(window) - passes;
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(1u, Frames(window));
    // 25 passes a second at the frame rate limit, more with messages; about 1,000 when it polls.
    // Counted over the time that passed: a busy machine can wake this thread late.
    EXPECT_GT(75.0 * elapsed / 1000, counted) << counted << " passes in " << elapsed << " ms";

    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(pi, 30000));
}

TEST(WallpaperOverlay, WithoutAnOverlayTheWallpaperFailsAndTheDesktopStays)
{
    const std::string folder = TestFolder("WallpaperOverlay");
    CRegistryValues values;
    values.Set(CompanyKey, "LogsRootDir", folder.c_str());
    std::string savedStyle;
    ReadStyle(savedStyle);
    WriteStyle("0");
    // Without desktop composition the program needs the overlay presenter.
    SetWineVersion("win7");

    char wallpaper[260] = {};
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, 260, wallpaper, 0);
    const COLORREF background = GetSysColor(COLOR_BACKGROUND);
    const char* const userWallpaper = "C:\\users\\Public\\Pictures\\Lake.bmp";
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(userWallpaper), 0);
    const INT element = COLOR_BACKGROUND;
    const COLORREF userColour = RGB(10, 120, 200);
    SetSysColors(1, &element, &userColour);

    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartWallpaper(folder, &pi));
    CProcessGuard guard{pi};
    std::vector<std::string> messages;
    {
        CMessageBoxWatcher watcher(nullptr, pi.dwProcessId);
        EXPECT_EQ(D3DAPP_FAILURE_EXIT_CODE, WaitForExit(pi, 60000));
        for (const CMessageBoxWatcher::TMessage& m : watcher.GetMessages())
            messages.push_back(m.m_strCaption + "|" + m.m_strText);
    }
    EXPECT_EQ(std::vector<std::string>{"Error|Failed to setup wallpaper"}, messages);
    const std::string log = ReadTextFile(folder + WallpaperLog);
    EXPECT_NE(std::string::npos, log.find("Bad overlay caps.\n")) << log;
    EXPECT_NE(std::string::npos, log.find("Failed to initialize RenderToDesktop object: ")) << log;

    char now[260] = {};
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, 260, now, 0);
    EXPECT_EQ(std::string(userWallpaper), now);
    EXPECT_EQ(userColour, GetSysColor(COLOR_BACKGROUND));
    std::string style;
    EXPECT_TRUE(ReadStyle(style));
    EXPECT_EQ("0", style);

    WriteStyle(savedStyle);
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, wallpaper, 0);
    SetSysColors(1, &element, &background);
}

// The overlay method with a stand-in for the overlay: while the scene loads, the tray menu's
// "Restart" and then the new copy's "Exit" each give the user's desktop back and remove the tray
// icon first; the new copy starts only after that, so it saves the user's wallpaper, not ours.
TEST(WallpaperOverlay, RestartAndExitWhileLoadingGiveTheDesktopBack)
{
    const std::string folder = TestFolder("WallpaperLoadingExit");
    CRegistryValues values;
    values.Set(CompanyKey, "LogsRootDir", folder.c_str());
    DeleteRunValue();
    std::string savedStyle;
    ReadStyle(savedStyle);
    const std::string savedWallpaper = Wallpaper();
    const COLORREF savedBackground = GetSysColor(COLOR_BACKGROUND);
    SetWineVersion("win7");
    SetScreenSaverRunning(false);

    // The user's desktop.
    WriteStyle("0");
    const char* const userWallpaper = "C:\\users\\Public\\Pictures\\Lake.bmp";
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(userWallpaper), 0);
    const INT element = COLOR_BACKGROUND;
    const COLORREF userColour = RGB(10, 120, 200);
    SetSysColors(1, &element, &userColour);
    const std::string ours = TestsFolder() + "Background.bmp";

    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    CEnvironment environment{{"WALLPAPER_APP_PRESENTER", "stand-in"}, {"WALLPAPER_APP_LOADING_SECONDS", "60"}};
    PROCESS_INFORMATION first;
    ASSERT_TRUE(StartWallpaper(folder, &first));
    CProcessGuard firstGuard{first};

    // Loading: our picture and key colour are on the desktop, the tray icon is there.
    DWORD firstId = 0;
    HWND window = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (window = FindLoadingWindow(&firstId, 0)) != nullptr; }, 60000))
        << ReadTextFile(folder + WallpaperLog);
    EXPECT_EQ(first.dwProcessId, firstId);
    EXPECT_EQ("10 120 200", DesktopBackground());
    EXPECT_TRUE(WaitFor([&] { return DesktopBackground() == "16 0 16"; }, 60000)) << DesktopBackground();
    EXPECT_EQ(0, lstrcmpiA(ours.c_str(), DesktopWallpaperPath().c_str())) << DesktopWallpaperPath();
    std::string style;
    EXPECT_TRUE(ReadStyle(style));
    EXPECT_EQ("2", style);
    EXPECT_EQ(std::vector<std::string>{"tray 0"}, shell.Lines("tray "));

    // "Restart": this copy ends normally (not ended by the new one) and starts the new copy.
    PostCommand(window, 1007);
    EXPECT_EQ(0u, WaitForExit(first, 30000));
    DWORD secondId = 0;
    ASSERT_TRUE(WaitFor([&] { return (window = FindLoadingWindow(&secondId, firstId)) != nullptr; }, 60000))
        << ReadTextFile(folder + WallpaperLog);
    PROCESS_INFORMATION second = {};
    second.hProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, secondId);
    ASSERT_NE(nullptr, second.hProcess);
    CProcessGuard secondGuard{second};
    EXPECT_TRUE(WaitFor([&] { return DesktopBackground() == "16 0 16"; }, 60000)) << DesktopBackground();
    EXPECT_EQ(0, lstrcmpiA(ours.c_str(), DesktopWallpaperPath().c_str())) << DesktopWallpaperPath();

    // "Exit" of the new copy while it loads.
    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(second, 30000));
    // The desktop as before: the user's wallpaper (saved by the new copy), style and colour.
    EXPECT_EQ(userWallpaper, DesktopWallpaperPath());
    EXPECT_EQ("10 120 200", DesktopBackground());
    EXPECT_TRUE(ReadStyle(style));
    EXPECT_EQ("0", style);
    const std::vector<std::string> tray = shell.Lines("tray ");
    EXPECT_EQ(2u, Count(tray, "tray 0")) << "each copy added its icon";
    EXPECT_EQ(2u, Count(tray, "tray 2")) << "and removed it";
    const std::string log = ReadTextFile(folder + WallpaperLog);
    EXPECT_NE(std::string::npos, log.find("WM_CLOSE while loading\n")) << log;

    WriteStyle(savedStyle);
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(savedWallpaper.c_str()), 0);
    SetSysColors(1, &element, &savedBackground);
}

// An overlay copy (stand-in presenter) behind the stand-in shell over the user's desktop, logging
// into a folder of the test's own; up to two copies, ended with the test when still running.
class WallpaperOverlayRun : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strFolder = TestFolder((std::string("WallpaperOverlay") +
                                  ::testing::UnitTest::GetInstance()->current_test_info()->name())
                                     .c_str());
        m_Values.Set(CompanyKey, "LogsRootDir", m_strFolder.c_str());
        ASSERT_TRUE(m_Shell.IsRunning());
    }

    // Starts copy 0 or 1, a wallpaper or with other switches a screen saver; its main window once
    // it has drawn a few frames.
    HWND Start(int copy, const char* switches = "/w")
    {
        HWND window = StartOverlayCopy(m_strFolder, &m_Copies[copy], switches);
        EXPECT_NE(nullptr, window) << Log(strstr(switches, "/w") ? WallpaperLog : ScreenSaverLog);
        return window;
    }
    std::string Log(const char* name = WallpaperLog) const { return ReadTextFile(m_strFolder + name); }
    // Whether the wallpaper's log has the line within the time.
    bool WaitForLogLine(const char* line, DWORD milliseconds) const
    {
        return WaitFor([&] { return Log().find(line) != std::string::npos; }, milliseconds);
    }
    // Ends a copy without any clean-up.
    void Kill(int copy)
    {
        TerminateProcess(m_Copies[copy].hProcess, 9);
        EXPECT_EQ(9u, WaitForExit(m_Copies[copy], 30000));
    }
    // Ends a crashed copy while it writes its dump: killed, or ended by its crash hook meanwhile.
    void EndCrashed(int copy)
    {
        TerminateProcess(m_Copies[copy].hProcess, 9);
        const DWORD code = WaitForExit(m_Copies[copy], 30000);
        EXPECT_TRUE(code == 9 || code == 1) << code;
    }
    // The crash hook then ends a copy at once, without starting the report copy.
    void ReportSentToday()
    {
        char today[32] = {};
        GetDateFormatA(LOCALE_USER_DEFAULT, 0, nullptr, "ddMMyy", today, sizeof(today));
        m_Values.Set(AppSettingsKey, "LastErrorReportTime", today);
    }
    // The record holds the user's desktop of the test.
    static void ExpectTheUsersRecord()
    {
        EXPECT_EQ(UserWallpaper, StoredValue(RecordKey, "WallPaper"));
        EXPECT_EQ("0", StoredValue(RecordKey, "WallpaperStyle"));
        DWORD background = 0, size = sizeof(background);
        EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_CURRENT_USER, RecordKey, "Background", RRF_RT_REG_DWORD, nullptr,
                                              &background, &size));
        EXPECT_EQ(RGB(10, 120, 200), background);
    }

    std::string m_strFolder;
    CRegistryValues m_Values;
    COverlayDesktop m_Desktop;
    CFakeShellProcess m_Shell;
    PROCESS_INFORMATION m_Copies[2] = {};
    CProcessGuard m_FirstGuard{m_Copies[0]};
    CProcessGuard m_SecondGuard{m_Copies[1]};
};

// The session ends (log-off, shutdown): the user's desktop is back before the program answers
// the query, since it may be ended right after; a cancelled end puts ours up again.
TEST_F(WallpaperOverlayRun, TheDesktopComesBackBeforeTheSessionEnds)
{
    HWND window = Start(0);
    ASSERT_NE(nullptr, window);
    COverlayDesktop::ExpectOurs();
    EXPECT_TRUE(HasRecord());

    const auto send = [window](UINT msg, WPARAM wParam) {
        DWORD_PTR answer = 0;
        EXPECT_NE(0, SendMessageTimeoutA(window, msg, wParam, ENDSESSION_LOGOFF, SMTO_NORMAL, 30000, &answer));
        return answer;
    };
    EXPECT_EQ(static_cast<DWORD_PTR>(TRUE), send(WM_QUERYENDSESSION, 0));
    COverlayDesktop::ExpectTheUsers();
    send(WM_ENDSESSION, FALSE);
    COverlayDesktop::ExpectOurs();
    EXPECT_TRUE(HasRecord());

    EXPECT_EQ(static_cast<DWORD_PTR>(TRUE), send(WM_QUERYENDSESSION, 0));
    COverlayDesktop::ExpectTheUsers();
    send(WM_ENDSESSION, TRUE);
    COverlayDesktop::ExpectTheUsers();
    EXPECT_FALSE(HasRecord());
    // Not ended by the system here: it closes by itself.
    EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
    COverlayDesktop::ExpectTheUsers();
}

// A copy ended without any clean-up leaves its record; the next copy gives the user's desktop
// back from it first, saves the user's desktop (not ours) and gives it back at its exit.
TEST_F(WallpaperOverlayRun, AKilledCopysDesktopComesBackAtTheNextStart)
{
    ASSERT_NE(nullptr, Start(0));
    Kill(0);
    COverlayDesktop::ExpectOurs();
    EXPECT_TRUE(HasRecord());

    HWND window = Start(1);
    ASSERT_NE(nullptr, window);
    COverlayDesktop::ExpectOurs();
    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(m_Copies[1], 30000));
    COverlayDesktop::ExpectTheUsers();
    EXPECT_FALSE(HasRecord());
    EXPECT_NE(std::string::npos, Log().find("Desktop of an earlier run given back\n")) << Log();
}

// A crash: the crash filter gives the user's desktop back first, then writes the dump, which
// under Wine on busy cores takes minutes (on Windows a moment); the crash hook then ends the
// process. A crash on another thread leaves the main thread running: its wallpaper poll, which the
// test program runs once after the give-back, writes no record again. The copy is ended once that
// is seen: its end through the crash hook waits for the dump, whose length is Wine's.
TEST_F(WallpaperOverlayRun, ACrashedCopyGivesTheDesktopBack)
{
    ReportSentToday();
    for (const char* message : {"WallpaperAppCrash", "WallpaperAppThreadCrash"})
    {
        SCOPED_TRACE(message);
        HWND window = Start(0);
        ASSERT_NE(nullptr, window);
        COverlayDesktop::ExpectOurs();

        const DWORD crash = GetTickCount();
        PostMessageA(window, RegisterWindowMessageA(message), 0, 0);
        // The record goes last, once the desktop is back. The limit only guards against a hang.
        EXPECT_TRUE(WaitFor([] { return !HasRecord(); }, 60000));
        std::printf("%s: crash to the desktop given back: %lu ms\n", message,
                    static_cast<unsigned long>(GetTickCount() - crash));
        COverlayDesktop::ExpectTheUsers();
        if (strcmp(message, "WallpaperAppThreadCrash") == 0)
        {
            EXPECT_TRUE(WaitForLogLine("Wallpaper poll ran after the crash\n", 60000)) << Log();
        }
        COverlayDesktop::ExpectTheUsers();
        EXPECT_FALSE(HasRecord());
        EXPECT_EQ(std::string::npos, Log().find("The record of the user's desktop is gone")) << Log();
        EndCrashed(0);
    }
}

// A screen saver that crashes, or cannot start, while a wallpaper copy runs leaves the
// wallpaper's record and desktop as they were; the wallpaper draws on over them once the screen
// saver has gone and gives them back at its exit.
TEST_F(WallpaperOverlayRun, AFailingScreenSaverLeavesTheWallpapersDesktop)
{
    ReportSentToday();
    HWND window = Start(0);
    ASSERT_NE(nullptr, window);
    ExpectTheUsersRecord();
    for (const char* start : {"crash", "fail"})
    {
        SCOPED_TRACE(start);
        const unsigned frames = Frames(window);
        {
            CEnvironment environment{{"WALLPAPER_APP_START", start}};
            ASSERT_TRUE(StartWallpaper(m_strFolder, &m_Copies[1], ""));
        }
        EXPECT_EQ(1u, WaitForExit(m_Copies[1], 300000)) << "ended by the crash hook";
        ExpectTheUsersRecord();
        COverlayDesktop::ExpectOurs();
        EXPECT_TRUE(WaitFor([&] { return Frames(window) >= frames + 5; }, 60000)) << Frames(window);
    }
    EXPECT_NE(std::string::npos, Log(ScreenSaverLog).find("Error in "))
        << "the screen saver's fatal start error: " << Log(ScreenSaverLog);

    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
    COverlayDesktop::ExpectTheUsers();
    EXPECT_FALSE(HasRecord());
}

namespace
{
// The crash report dialogs on the screen.
std::vector<HWND> CrashReportDialogs()
{
    std::vector<HWND> found;
    EnumWindows(
        [](HWND window, LPARAM parameter) -> BOOL {
            char name[16] = {}, caption[16] = {};
            GetClassNameA(window, name, sizeof(name));
            GetWindowTextA(window, caption, sizeof(caption));
            if (strcmp(name, "#32770") == 0 && strcmp(caption, "Error") == 0 && IsWindowVisible(window))
                reinterpret_cast<std::vector<HWND>*>(parameter)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}
} // namespace

// A wallpaper and a screen saver run side by side, each with a log of its own that holds its whole
// run up to its crash; crashing at once, each mails its own log beside its own dump.
TEST_F(WallpaperOverlayRun, CopiesSideBySideKeepAndMailTheirOwnLogs)
{
    CTrustedTestCertificate trust;
    ASSERT_TRUE(trust.IsInstalled());
    CTlsTestServer server("smtp", "trusted");
    ASSERT_NE(0, server.GetPort());
    m_Values.Set(AppSettingsKey, "CrashReportServer",
                 ("3: smtp://localhost:" + std::to_string(server.GetPort())).c_str());
    m_Values.Remove(AppSettingsKey, "LastErrorReportTime");

    const char* const logs[2] = {WallpaperLog, ScreenSaverLog};
    const char* const banners[2] = {"Simple 3D Animated Wallpaper ", "Simple 3D Screensaver "};
    const char* const attachments[2] = {"Simple 3D Animated Wallpaper.txt", "Simple.txt"};
    const HWND windows[2] = {Start(0), Start(1, "")};
    ASSERT_NE(nullptr, windows[0]);
    ASSERT_NE(nullptr, windows[1]);
    const DWORD processes[2] = {m_Copies[0].dwProcessId, m_Copies[1].dwProcessId};
    for (HWND window : windows)
        PostMessageA(window, RegisterWindowMessageA("WallpaperAppCrash"), 0, 0);

    // A report sent marks the day, after which a crash sends none: both are sent once both asked.
    std::vector<HWND> dialogs;
    ASSERT_TRUE(WaitFor([&] { return (dialogs = CrashReportDialogs()).size() >= 2; }, 900000)) << dialogs.size();
    EXPECT_EQ(2u, dialogs.size());
    for (HWND dialog : dialogs)
        PostMessageA(dialog, WM_COMMAND, IDC_CRASH_SEND, 0);
    const auto records = server.WaitForRecords(2, 300000);
    for (PROCESS_INFORMATION& copy : m_Copies)
        EXPECT_EQ(1u, WaitForExit(copy, 300000));

    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE(logs[i]);
        const std::string log = Log(logs[i]);
        const std::vector<std::string> lines = SplitLines(log);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(0u, StripTimeStamp(lines.front()).find(banners[i])) << log;
        EXPECT_EQ(std::string::npos, log.find(banners[1 - i])) << log;
        EXPECT_EQ("Crash hook of process " + std::to_string(processes[i]), StripTimeStamp(lines.back())) << log;
    }
    ASSERT_EQ(2u, records.size());
    std::vector<int> mailed;
    for (const auto& session : records)
    {
        std::string headers, body;
        SplitMessage(session["data"].get<std::string>(), headers, body);
        std::smatch boundary;
        const std::string type = HeaderValue(headers, "Content-Type");
        ASSERT_TRUE(std::regex_search(type, boundary, std::regex("boundary=\"([^\"]+)\""))) << type;
        std::vector<TPart> parts;
        ASSERT_TRUE(SplitParts(body, boundary[1], parts)) << body;
        ASSERT_EQ(2u, parts.size()) << "a log and a dump";
        const std::string disposition = HeaderValue(parts[0].m_strHeaders, "Content-Disposition");
        const int copy = disposition.find(attachments[0]) != std::string::npos ? 0 : 1;
        SCOPED_TRACE(logs[copy]);
        EXPECT_EQ(std::string("attachment; filename=\"") + attachments[copy] + "\"", disposition);
        EXPECT_EQ(ReadWholeFile(m_strFolder + logs[copy]), Base64Decode(parts[0].m_strContent));
        EXPECT_EQ(processes[copy], ReadDumpFacts(Base64Decode(parts[1].m_strContent)).m_dwProcessId);
        mailed.push_back(copy);
    }
    std::sort(mailed.begin(), mailed.end());
    EXPECT_EQ((std::vector<int>{0, 1}), mailed);
}

// A screen saver started over a killed wallpaper's desktop while no wallpaper runs gives the
// user's desktop back at its start, before it draws. A wallpaper running with other rights (its
// single-instance lock cannot be opened: access denied) owns the record: it stays.
TEST_F(WallpaperOverlayRun, AScreenSaverGivesBackADesktopLeftRecorded)
{
    for (const bool otherRights : {false, true})
    {
        SCOPED_TRACE(otherRights ? "a wallpaper with other rights runs" : "no wallpaper runs");
        COverlayDesktop::SetTheUsers();
        ASSERT_NE(nullptr, Start(0));
        Kill(0);
        COverlayDesktop::ExpectOurs();
        ASSERT_TRUE(HasRecord());

        {
            // Wine does not refuse to open a lock for lack of rights: the test-only switch does.
            CEnvironment lock{{"DOVENMERE_TEST_REFUSE_WRITES", otherRights ? "LOCK" : ""}};
            ASSERT_NE(nullptr, Start(1, ""));
        }
        if (otherRights)
        {
            COverlayDesktop::ExpectOurs();
            ExpectTheUsersRecord();
            EXPECT_EQ(std::string::npos, Log(ScreenSaverLog).find("Desktop of an earlier run")) << Log(ScreenSaverLog);
        }
        else
        {
            COverlayDesktop::ExpectTheUsers();
            EXPECT_FALSE(HasRecord());
            EXPECT_NE(std::string::npos, Log(ScreenSaverLog).find("Desktop of an earlier run given back\n"))
                << Log(ScreenSaverLog);
        }

        HANDLE quit = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Quillfern Screensaver event");
        ASSERT_NE(nullptr, quit);
        SetEvent(quit);
        CloseHandle(quit);
        EXPECT_EQ(0u, WaitForExit(m_Copies[1], 300000));
        EXPECT_FALSE(IsScreenSaverRunning());
        if (otherRights)
            ExpectTheUsersRecord();
        else
            COverlayDesktop::ExpectTheUsers();
    }
}

// While a copy holds the desktop its record stays: one deleted meanwhile (as by another copy) is
// written again with the user's desktop, so a kill still leaves it to the next start.
TEST_F(WallpaperOverlayRun, ARecordThatGoesWhileTheCopyRunsIsWrittenAgain)
{
    ASSERT_NE(nullptr, Start(0));
    ExpectTheUsersRecord();
    RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
    EXPECT_TRUE(WaitFor([] { return HasRecord(); }, 60000));
    // The last value written makes the record whole; the log says so once it is written.
    EXPECT_TRUE(WaitFor([] { return StoredValue(RecordKey, "WallPaper") != "<none>"; }, 60000));
    ExpectTheUsersRecord();
    EXPECT_TRUE(WaitForLogLine("The record of the user's desktop is gone: written again\n", 10000)) << Log();
    COverlayDesktop::ExpectOurs();
}

// Our picture, style "2" and key colour left on the desktop without a record (by an older copy):
// they are never saved as the user's, so the user's own settings come back, not ours.
TEST_F(WallpaperOverlayRun, OurDesktopLeftWithoutARecordIsNotTakenForTheUsers)
{
    const std::string ours = TestsFolder() + "Background.bmp";
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(ours.c_str()), 0);
    WriteStyle("2");
    SetBackground(OverlayKeyColor);
    HWND window = Start(0);
    ASSERT_NE(nullptr, window);

    // What the copy keeps as the user's.
    ASSERT_TRUE(HasRecord());
    EXPECT_EQ(UserWallpaper, StoredValue(RecordKey, "WallPaper"));
    EXPECT_EQ("<none>", StoredValue(RecordKey, "WallpaperStyle")) << "unknown with our picture up";
    DWORD background = 0, size = sizeof(background);
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_CURRENT_USER, RecordKey, "Background", RRF_RT_REG_DWORD, nullptr,
                                          &background, &size));
    EXPECT_EQ(RGB(10, 120, 200), background);

    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
    EXPECT_EQ(UserWallpaper, DesktopWallpaperPath());
    EXPECT_EQ("10 120 200", DesktopBackground());
    std::string style;
    EXPECT_TRUE(ReadStyle(style));
    EXPECT_EQ("2", style) << "the user's style is not known: left as found";
    EXPECT_FALSE(HasRecord());
}

// A user who chooses a wallpaper while ours runs keeps it with the style chosen with it, here
// Stretch, the "2" that ours has too: while the copy runs (it stops at once) and after a kill
// (the next start gives the desktop back). The colour comes back.
TEST_F(WallpaperOverlayRun, AWallpaperTheUserChoosesMeanwhileStays)
{
    const char* const beach = "C:\\users\\Public\\Pictures\\Beach.bmp";
    const auto choose = [beach] {
        WriteStyle("2");
        SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(beach),
                              SPIF_UPDATEINIFILE | SPIF_SENDWININICHANGE);
    };
    for (const bool killed : {false, true})
    {
        SCOPED_TRACE(killed ? "after a kill" : "while running");
        COverlayDesktop::SetTheUsers();
        HWND window = Start(0);
        ASSERT_NE(nullptr, window);
        if (killed)
        {
            Kill(0);
            choose();
            window = Start(0);
            ASSERT_NE(nullptr, window);
        }
        else
        {
            choose();
            // Stopped: the record goes with the restore.
            EXPECT_TRUE(WaitFor([] { return !HasRecord(); }, 30000));
        }
        PostCommand(window, 1001);
        EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
        COverlayDesktop::ExpectTheUsersStretchedPicture(beach);
    }
}

// The tray's Stop, then Start: a picture the user chose while ours was stopped (with Stretch), or
// while ours ran (which stopped it), is saved again when ours takes the desktop back: ours keeps
// running over it, and Exit gives back that picture with its style, not the desktop of the first
// start.
TEST_F(WallpaperOverlayRun, StopThenStartKeepsThePictureTheUserChose)
{
    const char* const beach = "C:\\users\\Public\\Pictures\\Beach.bmp";
    for (const bool whileRunning : {false, true})
    {
        SCOPED_TRACE(whileRunning ? "chosen while running" : "chosen after Stop");
        COverlayDesktop::SetTheUsers();
        HWND window = Start(0);
        ASSERT_NE(nullptr, window);
        if (!whileRunning)
        {
            PostCommand(window, 1003);
            ASSERT_TRUE(WaitFor([] { return !HasRecord(); }, 30000));
            COverlayDesktop::ExpectTheUsers();
        }
        WriteStyle("2");
        SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(beach),
                              SPIF_UPDATEINIFILE | SPIF_SENDWININICHANGE);
        if (whileRunning)
        {
            // Stopped: the record goes with the restore.
            ASSERT_TRUE(WaitFor([] { return !HasRecord(); }, 30000));
        }

        PostCommand(window, 1002);
        EXPECT_TRUE(WaitFor([] { return HasRecord() && DesktopBackground() == "16 0 16"; }, 30000));
        // A few frames later, each of which checked the user's picture, ours still runs.
        const unsigned frames = Frames(window);
        EXPECT_TRUE(WaitFor([&] { return Frames(window) >= frames + 5; }, 60000)) << Frames(window);
        COverlayDesktop::ExpectOurs();
        EXPECT_EQ(beach, StoredValue(RecordKey, "WallPaper"));
        EXPECT_EQ("2", StoredValue(RecordKey, "WallpaperStyle"));

        PostCommand(window, 1001);
        EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
        COverlayDesktop::ExpectTheUsersStretchedPicture(beach);
    }
}

// A killed copy's desktop that the system will not take back (the picture change refused): the
// next start says so and keeps the record, instead of deleting it; once the picture is taken, a
// later start gives the desktop back from it.
TEST_F(WallpaperOverlayRun, ARefusedGiveBackAtTheStartKeepsTheRecord)
{
    ASSERT_NE(nullptr, Start(0));
    Kill(0);
    COverlayDesktop::ExpectOurs();
    {
        CEnvironment refused{{"DOVENMERE_TEST_REFUSE_WRITES", "PICTURE"}};
        HWND window = Start(1);
        ASSERT_NE(nullptr, window);
        EXPECT_NE(std::string::npos, Log().find("Desktop of an earlier run not given back, its record stays\n"))
            << Log();
        EXPECT_EQ(std::string::npos, Log().find("Desktop of an earlier run given back\n")) << Log();
        ExpectTheUsersRecord();
        PostCommand(window, 1001);
        EXPECT_EQ(0u, WaitForExit(m_Copies[1], 30000));
        ExpectTheUsersRecord();
    }
    HWND window = Start(0);
    ASSERT_NE(nullptr, window);
    EXPECT_NE(std::string::npos, Log().find("Desktop of an earlier run given back\n")) << Log();
    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
    COverlayDesktop::ExpectTheUsers();
    EXPECT_FALSE(HasRecord());
}

// A crash on another thread before the frame that sets the key colour (the test program holds
// that frame until the crash filter's first hook gave the desktop back, and ends the process only
// after it ran): the user's colour, picture and style stay, and no record is left.
TEST_F(WallpaperOverlayRun, AThreadCrashBeforeTheKeyColourLeavesTheUsersDesktop)
{
    ReportSentToday();
    const DWORD start = GetTickCount();
    {
        CEnvironment crash{{"WALLPAPER_APP_THREAD_CRASH", "before-key-colour"}};
        ASSERT_TRUE(StartWallpaper(m_strFolder, &m_Copies[0]));
    }
    // The frame logs it; the crash hook, after the dump (minutes under Wine on busy cores), waits
    // for that frame before the process ends, so the copy is ended here once the line is seen.
    EXPECT_TRUE(WaitForLogLine("Key colour frame ran after the crash\n", 120000)) << Log();
    std::printf("start to the key colour frame after the crash: %lu ms\n",
                static_cast<unsigned long>(GetTickCount() - start));
    COverlayDesktop::ExpectTheUsers();
    EXPECT_FALSE(HasRecord());
    EndCrashed(0);
}

// The tray's Stop with the picture change refused leaves our picture up and the record; the user
// then chooses a picture with Stretch. Start and Exit give back that choice, not the desktop of
// the first start.
TEST_F(WallpaperOverlayRun, TheUsersChoiceAfterARefusedStopComesBackAtExit)
{
    const char* const beach = "C:\\users\\Public\\Pictures\\Beach.bmp";
    HWND window = Start(0);
    ASSERT_NE(nullptr, window);
    const UINT refuse = RegisterWindowMessageA("WallpaperAppRefusePictures");
    PostMessageA(window, refuse, 1, 0);
    PostCommand(window, 1003);
    PostMessageA(window, refuse, 0, 0);
    ASSERT_TRUE(WaitForLogLine("The user's desktop could not be given back, its record stays\n", 30000)) << Log();
    EXPECT_EQ(0, lstrcmpiA((TestsFolder() + "Background.bmp").c_str(), DesktopWallpaperPath().c_str()))
        << DesktopWallpaperPath();
    ExpectTheUsersRecord();

    WriteStyle("2");
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(beach),
                          SPIF_UPDATEINIFILE | SPIF_SENDWININICHANGE);
    PostCommand(window, 1002);
    EXPECT_TRUE(WaitFor([] { return DesktopBackground() == "16 0 16"; }, 30000)) << DesktopBackground();
    COverlayDesktop::ExpectOurs();
    EXPECT_EQ(beach, StoredValue(RecordKey, "WallPaper"));
    EXPECT_EQ("2", StoredValue(RecordKey, "WallpaperStyle"));

    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
    COverlayDesktop::ExpectTheUsersStretchedPicture(beach);
}

// Our picture refused from the start: the user's style and picture stay while the copy runs and
// after its Exit, with the user's colour back; the refusal is logged once.
TEST_F(WallpaperOverlayRun, APictureRefusedFromTheStartLeavesTheUsersStyleAndPicture)
{
    HWND window = nullptr;
    {
        CEnvironment refused{{"DOVENMERE_TEST_REFUSE_WRITES", "PICTURE"}};
        window = Start(0);
    }
    ASSERT_NE(nullptr, window);
    EXPECT_EQ(UserWallpaper, DesktopWallpaperPath());
    std::string style;
    EXPECT_TRUE(ReadStyle(style));
    EXPECT_EQ("0", style);
    PostCommand(window, 1001);
    EXPECT_EQ(0u, WaitForExit(m_Copies[0], 30000));
    COverlayDesktop::ExpectTheUsers();
    EXPECT_FALSE(HasRecord());
    const std::string refusal =
        "The program's picture could not be put on the desktop: the user's picture and style stay\n";
    const std::string log = Log();
    EXPECT_NE(std::string::npos, log.find(refusal)) << log;
    EXPECT_EQ(log.find(refusal), log.rfind(refusal)) << log;
}
