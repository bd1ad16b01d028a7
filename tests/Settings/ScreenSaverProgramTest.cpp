#include "PreviewWnd.h"
#include "ScreenSaverProgram.h"

#include "MessageBoxWatcher.h"
#include "ScreenCapture.h"
#include "SceneProgram.h"
#include "TestDevice.h"

#include <d3dx9.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace ScenePrograms;

namespace
{
// Returns the test program's folder; GetFolderOfPath keeps the trailing backslash, so names can be
// appended directly.
std::string TestsFolder()
{
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    return GetFolderOfPath(module);
}

// The built screen saver, one folder up from the tests and then into bin.
std::string ScreenSaverPath()
{
    return TestsFolder() + "..\\bin\\Dovenmere 3D Screensaver.scr";
}

void WriteFile(const std::string& path, const std::string& text)
{
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    // Writes exactly text.size() bytes, embedded zeros included; a failed open returns from this
    // helper only.
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

// Starts the screen-saver program copied into folder, with the arguments, in the given current folder.
bool StartScreenSaver(const std::string& folder, const std::string& arguments, const std::string& current,
                      PROCESS_INFORMATION* pi)
{
    // The program always runs from the copy in folder, while current is set separately so tests
    // can give it a different working folder.
    const std::string program = folder + "\\Dovenmere 3D Screensaver.scr";
    if (StartProgramIn(program, arguments, current, pi))
        return true;
    // Prints the system error so a failed start shows why in the test output.
    std::printf("CreateProcessA(%s) failed: error %lu\n", program.c_str(), GetLastError());
    return false;
}

// A folder holding a copy of the screen-saver program and, when asked, the stand-in scene program.
std::string ProgramFolder(const char* name, bool withSceneProgram)
{
    std::string folder = TestFolder(name);
    EXPECT_TRUE(CopyFileA(ScreenSaverPath().c_str(), (folder + "\\Dovenmere 3D Screensaver.scr").c_str(), FALSE));
    if (withSceneProgram)
    {
        // Copied under the scene program's name so the screen saver finds it beside itself.
        EXPECT_TRUE(CopyFileA((TestsFolder() + "FakeSceneProgram.exe").c_str(),
                              (folder + "\\Dovenmere 3D Screensaver.exe").c_str(), FALSE));
    }
    return folder;
}

// Clears the installation values for the test and restores them after.
class InstallValuesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // With these three values gone, the search order starts from the program's own folder
        // until a test sets a value again.
        m_Values.Remove(ProductKey, "AppPath");
        m_Values.Remove(UninstallKey, "InstallLocation");
        m_Values.Remove(UninstallKeyWithWallpaper, "InstallLocation");
    }
    CRegistryValues m_Values;
};
} // namespace

TEST(ScreenSaverCommandLineTest, ModesAndWindowNumbers)
{
    // Cases: no switch means Configure; a number may follow after a colon, a space or directly,
    // and reading stops at the first non-digit, so "-p:9x" gives 9; an overflowing number stops at
    // 2147483647; an unknown letter or a bare slash means Run; Test mode drops its number; only
    // the first switch counts; dashes inside the program path, quoted or not, are no switch, and
    // an unterminated quote takes in the rest of the line.
    const struct
    {
        const char* commandLine;
        ScreenSaverMode mode;
        int window;
    } cases[] = {
        {"saver.scr", ScreenSaverMode::Configure, 0},
        {"saver.scr ", ScreenSaverMode::Configure, 0},
        {"", ScreenSaverMode::Configure, 0},
        {"saver.scr nothing here", ScreenSaverMode::Configure, 0},
        {"saver.scr /c", ScreenSaverMode::Configure, 0},
        {"saver.scr /c:1234", ScreenSaverMode::Configure, 1234},
        {"saver.scr /c 1234", ScreenSaverMode::Configure, 1234},
        {"saver.scr /c1234", ScreenSaverMode::Configure, 1234},
        {"saver.scr -C:77", ScreenSaverMode::Configure, 77},
        {"saver.scr /p 456", ScreenSaverMode::Preview, 456},
        {"saver.scr /P456", ScreenSaverMode::Preview, 456},
        {"saver.scr -p:9x", ScreenSaverMode::Preview, 9},
        {"saver.scr /p", ScreenSaverMode::Preview, 0},
        {"saver.scr /a 12", ScreenSaverMode::ChangePassword, 12},
        {"saver.scr /A", ScreenSaverMode::ChangePassword, 0},
        {"saver.scr /t 99", ScreenSaverMode::Test, 0},
        {"saver.scr -T", ScreenSaverMode::Test, 0},
        {"saver.scr /s", ScreenSaverMode::Run, 0},
        {"saver.scr /S", ScreenSaverMode::Run, 0},
        {"saver.scr -s", ScreenSaverMode::Run, 0},
        {"saver.scr /x", ScreenSaverMode::Run, 0},
        {"saver.scr /", ScreenSaverMode::Run, 0},
        {"saver.scr /s /c:5", ScreenSaverMode::Run, 0},
        {"\"C:\\Program Files\\My-Saver\\a b.scr\" /p 31", ScreenSaverMode::Preview, 31},
        {"\"C:\\x-y\\s.scr\"", ScreenSaverMode::Configure, 0},
        {"\"C:\\unterminated -s", ScreenSaverMode::Configure, 0},
        {"C:\\dir-x\\s.scr /p 5", ScreenSaverMode::Preview, 5},
        {"saver.scr /c 99999999999999999999", ScreenSaverMode::Configure, 2147483647},
        // A negative number is no window.
        {"saver.scr /p -1", ScreenSaverMode::Preview, 0},
        {"saver.scr /c:-77", ScreenSaverMode::Configure, 0},
        {"saver.scr -p-5", ScreenSaverMode::Preview, 0},
    };
    for (const auto& c : cases)
    {
        ScreenSaverCommand command = ParseCommandLine(c.commandLine);
        EXPECT_EQ(command.m_Mode, c.mode) << c.commandLine;
        EXPECT_EQ(command.m_nWindow, c.window) << c.commandLine;
    }
}

TEST(ScreenSaverCommandLineTest, FoldersAndErrorTexts)
{
    // A folder keeps its trailing backslash, and a name without any backslash has no folder.
    EXPECT_EQ(GetFolderOfPath("C:\\a\\b\\c.exe"), "C:\\a\\b\\");
    EXPECT_EQ(GetFolderOfPath("C:\\c.exe"), "C:\\");
    EXPECT_EQ(GetFolderOfPath("c.exe"), "");
    EXPECT_EQ(GetFolderOfPath(""), "");
    EXPECT_EQ(InsertErrorCode("Error code: %u. Again.", 193), "Error code: 193. Again.");
    // A translation is never a format: other conversions stay as written.
    EXPECT_EQ(InsertErrorCode("%s %n %u %u", 5), "%s %n 5 %u");
    // Without %u the text is returned unchanged.
    EXPECT_EQ(InsertErrorCode("no number", 5), "no number");
}

TEST_F(InstallValuesTest, MainProgramCandidatesInOrderButNeverTheCurrentFolder)
{
    const std::string name = "ScreenSaverProgramTestTarget.exe";
    const std::string appFolder = TestFolder("SaverAppPath");
    const std::string installFolder = TestFolder("SaverInstall");
    const std::string wallpaperFolder = TestFolder("SaverWallpaper");
    const std::string currentFolder = TestFolder("SaverCurrent");
    // The same file sits in all four folders, so only the search order decides which one is found.
    for (const std::string& folder : {appFolder, installFolder, wallpaperFolder, currentFolder})
        WriteFile(folder + "\\" + name, "x");

    char previous[MAX_PATH] = {};
    GetCurrentDirectoryA(MAX_PATH, previous);
    SetCurrentDirectoryA(currentFolder.c_str());
    // The working folder holds the file, yet with no install values nothing is found.
    EXPECT_EQ(FindMainProgram(name), "");

    // Each value set here outranks the ones set before it: the program path over the uninstall
    // location over the uninstall location with wallpaper.
    m_Values.Set(UninstallKeyWithWallpaper, "InstallLocation", wallpaperFolder.c_str());
    EXPECT_EQ(FindMainProgram(name), wallpaperFolder + "\\" + name);
    m_Values.Set(UninstallKey, "InstallLocation", installFolder.c_str());
    EXPECT_EQ(FindMainProgram(name), installFolder + "\\" + name);
    m_Values.Set(ProductKey, "AppPath", appFolder.c_str());
    EXPECT_EQ(FindMainProgram(name), appFolder + "\\" + name);

    // The program's own folder comes first.
    WriteFile(TestsFolder() + name, "x");
    EXPECT_EQ(FindMainProgram(name), TestsFolder() + name);
    // Removed, and the working folder restored, before the working-folder checks.
    DeleteFileA((TestsFolder() + name).c_str());
    SetCurrentDirectoryA(previous);

    // The working folder: "AppPath" as stored, then the installer's location, then the program's folder.
    EXPECT_EQ(ChooseWorkingFolder("C:\\p\\x.exe"), appFolder);
    m_Values.Remove(ProductKey, "AppPath");
    EXPECT_EQ(ChooseWorkingFolder("C:\\p\\x.exe"), installFolder);
    m_Values.Remove(UninstallKey, "InstallLocation");
    // Falls back to the given program's folder, trailing backslash included.
    EXPECT_EQ(ChooseWorkingFolder("C:\\p\\x.exe"), "C:\\p\\");
}

TEST_F(InstallValuesTest, RunModeStartsTheSceneProgramQuotedAndWaitsForIt)
{
    const std::string folder = ProgramFolder("SaverRun", true);
    // "AppPath" names a folder without the scene program: the program is still found beside
    // the screen saver, and "AppPath" is still the working folder.
    const std::string appFolder = TestFolder("SaverRunAppPath");
    m_Values.Set(ProductKey, "AppPath", appFolder.c_str());

    // Every switch that parses as Run, including an unknown letter and a bare slash.
    for (const char* arguments : {"/s", "-S", "/x", "/"})
    {
        // Clears the markers so each round reads only this run's output.
        DeleteFileA((folder + "\\started.txt").c_str());
        DeleteFileA((folder + "\\ended.txt").c_str());
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(StartScreenSaver(folder, arguments, folder, &pi));
        CProcessGuard guard{pi};
        EXPECT_EQ(WaitForExit(pi, 60000), 0u) << arguments;
        // It waited: the scene program had ended before the screen saver did.
        EXPECT_TRUE(FileExists(folder + "\\ended.txt")) << arguments;
        std::vector<std::string> lines = SplitLines(ReadTextFile(folder + "\\started.txt"));
        ASSERT_EQ(lines.size(), 2u) << arguments;
        // The scene program is started by its full path in quotes, since its name contains spaces.
        EXPECT_EQ(lines[0], "\"" + folder + "\\Dovenmere 3D Screensaver.exe\"") << arguments;
        // The working folder is still the stored program path, even though the program came from
        // elsewhere.
        EXPECT_EQ(lines[1], appFolder) << arguments;
    }
}

TEST_F(InstallValuesTest, MissingOrBrokenSceneProgramIsReportedAndNothingWaits)
{
    // Missing: even with a scene program in the current folder, which is never searched.
    const std::string folder = ProgramFolder("SaverMissing", false);
    const std::string current = TestFolder("SaverMissingCurrent");
    ASSERT_TRUE(CopyFileA((TestsFolder() + "FakeSceneProgram.exe").c_str(),
                          (current + "\\Dovenmere 3D Screensaver.exe").c_str(), FALSE));
    {
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(StartScreenSaver(folder, "/s", current, &pi));
        CProcessGuard guard{pi};
        std::vector<CMessageBoxWatcher::TMessage> messages;
        {
            // Watches for message boxes of the child process only while it runs to its end.
            CMessageBoxWatcher watcher(nullptr, pi.dwProcessId);
            EXPECT_EQ(WaitForExit(pi, 60000), 0u);
            messages = watcher.GetMessages();
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].m_strCaption, "Error!");
        EXPECT_EQ(messages[0].m_strText, "Can't find the main file! Please reinstall screensaver.");
        EXPECT_FALSE(FileExists(current + "\\started.txt"));
    }

    // Present but not a program: the start fails with the system's error code.
    const std::string broken = ProgramFolder("SaverBroken", false);
    // A file under the scene program's name whose content is not an executable.
    WriteFile(broken + "\\Dovenmere 3D Screensaver.exe", "not a program");
    {
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(StartScreenSaver(broken, "/s", broken, &pi));
        CProcessGuard guard{pi};
        std::vector<CMessageBoxWatcher::TMessage> messages;
        {
            CMessageBoxWatcher watcher(nullptr, pi.dwProcessId);
            EXPECT_EQ(WaitForExit(pi, 60000), 0u);
            messages = watcher.GetMessages();
        }
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].m_strCaption, "Error!");
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(messages[0].m_strText.rfind("Can't start the screensaver! Error code: ", 0), 0u)
            << messages[0].m_strText;
        // The %u placeholder must have been replaced by the number.
        EXPECT_EQ(messages[0].m_strText.find("%u"), std::string::npos);
        EXPECT_NE(messages[0].m_strText.find(". Please try to restart your computer."), std::string::npos);
    }
}

namespace
{
// The process to look for and the first visible top-level window found for it, null until then.
struct TProcessWindowSearch
{
    DWORD process;
    HWND found;
};

// EnumWindows callback: returning FALSE stops the enumeration at the first visible window owned by
// the process.
BOOL CALLBACK FindProcessWindow(HWND window, LPARAM lParam)
{
    TProcessWindowSearch* search = reinterpret_cast<TProcessWindowSearch*>(lParam);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process != search->process || !IsWindowVisible(window))
        return TRUE;
    search->found = window;
    return FALSE;
}
} // namespace

// "/c:" with a number that names no window shows the settings dialog without an owner.
TEST(ScreenSaverProgramTest, ConfigureWithAMissingOwnerStillShowsTheDialog)
{
    const std::string folder = ProgramFolder("SaverNoOwner", true);
    const INT_PTR missing = 0x7654320;
    // Checks that no window has this handle value before it is passed as the owner.
    ASSERT_FALSE(IsWindow(reinterpret_cast<HWND>(missing)));
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartScreenSaver(folder, "/c:" + std::to_string(missing), folder, &pi));
    CProcessGuard guard{pi};
    TProcessWindowSearch search = {pi.dwProcessId, nullptr};
    // A start under Wine on a busy machine can take many seconds: the limit is a hang guard.
    const DWORD start = GetTickCount();
    while (!search.found && GetTickCount() - start < 120000)
    {
        // Stops polling when the process ends; a null result then fails with the message below.
        if (WaitForSingleObject(pi.hProcess, 50) == WAIT_OBJECT_0)
            break;
        EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&search));
    }
    ASSERT_NE(nullptr, search.found) << "the program ended without showing a window";
    // The settings dialog was shown without an owner window.
    EXPECT_EQ(nullptr, GetWindow(search.found, GW_OWNER));
    PostMessageA(search.found, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForExit(pi, 120000), 0u);
}

TEST(ScreenSaverProgramTest, TestAndPasswordModesEndAtOnceWithCodeZero)
{
    const std::string folder = ProgramFolder("SaverQuick", true);
    // Test mode and change-password mode.
    for (const char* arguments : {"/t", "/a 0"})
    {
        PROCESS_INFORMATION pi;
        ASSERT_TRUE(StartScreenSaver(folder, arguments, folder, &pi));
        CProcessGuard guard{pi};
        EXPECT_EQ(WaitForExit(pi, 60000), 0u) << arguments;
        EXPECT_FALSE(FileExists(folder + "\\started.txt")) << arguments;
    }
}

namespace
{
LRESULT CALLBACK ParentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcA(window, message, wParam, lParam);
}

bool IsBlue(DWORD c)
{
    // Reads the colour as 0x00RRGGBB; blue must dominate, so 0x304090 (r 48, g 64, b 144) counts,
    // since 144 is above 120, above 48 + 40 and above 64.
    int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
    return b > 120 && b > r + 40 && b > g;
}

bool IsGreen(DWORD c)
{
    int r = (c >> 16) & 255, g = (c >> 8) & 255, b = c & 255;
    // Green must dominate both others by 30: 0x30A040 (r 48, g 160, b 64) counts, since 160 is
    // above 100, 78 and 94.
    return g > 100 && g > r + 30 && g > b + 30;
}
} // namespace

namespace
{
// A top-level window standing in for the preview area of the screen-saver settings page.
HWND CreatePreviewArea(int width, int height)
{
    WNDCLASSA windowClass = {};
    windowClass.lpfnWndProc = ParentProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    windowClass.lpszClassName = "PreviewParentTest";
    // Registration fails after the first call because the class exists, but CreateWindowExA still
    // uses the existing class.
    RegisterClassA(&windowClass);
    RECT rect = {0, 0, width, height};
    // Grows the rectangle by any frame the style adds, so the client area is exactly width by
    // height, as the pixel reads assume.
    AdjustWindowRect(&rect, WS_POPUP | WS_VISIBLE, FALSE);
    return CreateWindowExA(WS_EX_TOPMOST, "PreviewParentTest", "Preview area", WS_POPUP | WS_VISIBLE, 40, 40,
                           rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, GetModuleHandleA(nullptr),
                           nullptr);
}

// The parent belongs to the test thread, so its queued messages must be dispatched here for it to
// paint and respond.
void PumpMessages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageA(&message);
}

// Runs the preview on its own thread with COM and the window module set up, and returns 1 when
// RunPreview reported success.
DWORD WINAPI PreviewThread(void* parent)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WindowLib::g_Module.Init(GetModuleHandleA(nullptr));
    DWORD created = RunPreview(static_cast<HWND>(parent)) ? 1 : 0;
    WindowLib::g_Module.Term();
    CoUninitialize();
    return created;
}
} // namespace

TEST(ScreenSaverProgramTest, PreviewPaintsThePictureStretchedOverItsParent)
{
    // A preview area of another aspect than the picture's.
    const int width = 300, height = 150;
    HWND parent = CreatePreviewArea(width, height);
    ASSERT_NE(parent, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, PreviewThread, parent, 0, nullptr);
    ASSERT_NE(thread, nullptr);

    std::vector<DWORD> pixels;
    bool painted = false;
    const DWORD start = GetTickCount();
    while (!painted && GetTickCount() - start < 120000)
    {
        PumpMessages();
        Sleep(50);
        pixels = ReadClientPixels(parent, width, height);
        // Sky is sampled two rows down at the middle, meadow four pixels in from the lower left
        // corner.
        painted = IsBlue(pixels[2 * width + width / 2]) && IsGreen(pixels[(height - 4) * width + 4]);
    }
    SavePng("ScreenSaverPreview.png", pixels, width, height);
    EXPECT_TRUE(painted) << "the preview never showed sky above and meadow below";
    // The pond in the lower middle, stretched across the wider window.
    EXPECT_TRUE(IsBlue(pixels[(height * 80 / 112) * width + width / 2]));
    EXPECT_TRUE(IsBlue(pixels[(height * 88 / 112) * width + width * 40 / 152]));
    // The picture reaches every corner.
    EXPECT_TRUE(IsBlue(pixels[1 * width + 1]));
    EXPECT_TRUE(IsGreen(pixels[(height - 2) * width + width - 2]));

    // Destroying the parent destroys the preview and ends its loop.
    DestroyWindow(parent);
    // RunPreview returns once its window is gone, ending the thread.
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    DWORD created = 0;
    GetExitCodeThread(thread, &created);
    EXPECT_EQ(created, 1u);
    CloseHandle(thread);
}

TEST(ScreenSaverProgramTest, PreviewModeFillsTheParentAndEndsWithIt)
{
    const std::string folder = ProgramFolder("SaverPreview", true);
    const int width = 200, height = 120;
    HWND parent = CreatePreviewArea(width, height);
    ASSERT_NE(parent, nullptr);

    PROCESS_INFORMATION pi;
    // The parent handle passed as a decimal number after the switch.
    const std::string arguments = "/p " + std::to_string(reinterpret_cast<INT_PTR>(parent));
    ASSERT_TRUE(StartScreenSaver(folder, arguments, folder, &pi));
    CProcessGuard guard{pi};

    HWND child = nullptr;
    // A start under Wine on a busy machine can take many seconds: the limit is a hang guard.
    const DWORD start = GetTickCount();
    // Waits for the child window the screen saver creates inside the parent to become visible.
    while (!(child && IsWindowVisible(child)) && GetTickCount() - start < 120000)
    {
        PumpMessages();
        Sleep(50);
        child = FindWindowExA(parent, nullptr, nullptr, nullptr);
    }
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(IsWindowVisible(child));
    DWORD owner = 0;
    GetWindowThreadProcessId(child, &owner);
    EXPECT_EQ(owner, pi.dwProcessId);
    RECT childRect;
    GetClientRect(child, &childRect);
    // The child's client area matches the parent's exactly.
    EXPECT_EQ(childRect.right, width);
    EXPECT_EQ(childRect.bottom, height);
    // Preview mode never starts the scene program.
    EXPECT_FALSE(FileExists(folder + "\\started.txt"));

    DestroyWindow(parent);
    EXPECT_EQ(WaitForExit(pi, 120000), 0u);
}

TEST(ScreenSaverProgramTest, PreviewPictureLoadsFromTheResources)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    {
        CPreviewWnd window;
        ASSERT_TRUE(window.LoadPicture());
        // 152 x 112 pixels in HIMETRIC at the screen's resolution.
        HDC screen = GetDC(nullptr);
        const int dpiX = GetDeviceCaps(screen, LOGPIXELSX), dpiY = GetDeviceCaps(screen, LOGPIXELSY);
        ReleaseDC(nullptr, screen);
        // HIMETRIC counts hundredths of a millimetre, 2540 to the inch, so at 96 dots per inch 152
        // pixels is about 4022 units, and 4022 * 96 / 2540 gives back 152.
        EXPECT_NEAR(MulDiv(window.m_nPictureWidth, dpiX, 2540), 152, 1);
        EXPECT_NEAR(MulDiv(window.m_nPictureHeight, dpiY, 2540), 112, 1);
    }
    CoUninitialize();
}
