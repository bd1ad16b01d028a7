// The real scene program under Wine and Xvfb: the testing run with its
// screenshots and log, the hand-over between two screen-saver instances, the
// missing-resource message, the switched-off log and the frame-rate overlay.
#include <gtest/gtest.h>

#include <d3dx9.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "RenderFrame.h"
#include "MessageBoxWatcher.h"
#include "SceneProgram.h"
#include "SceneShots.h"
#include "TestDevice.h"

using namespace ScenePrograms;

namespace
{
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The log lines without time stamps.
std::vector<std::string> LogLines(const std::string& path)
{
    std::vector<std::string> lines;
    for (const std::string& line : SplitLines(ReadTextFile(path)))
        lines.push_back(StripTimeStamp(line));
    return lines;
}

// Milliseconds of the day of a log line's time stamp "HH:MM:SS:0mmm"; -1 without one.
long StampMilliseconds(const std::string& line)
{
    unsigned h = 0, m = 0, sec = 0, ms = 0;
    if (std::sscanf(line.c_str(), "%u:%u:%u:%u", &h, &m, &sec, &ms) != 4)
        return -1;
    return static_cast<long>(((h * 60 + m) * 60 + sec) * 1000 + ms);
}

// Pixels in a rectangle whose channels are all above the level.
int CountBrightPixels(const std::vector<DWORD>& pixels, UINT width, UINT left, UINT top, UINT right, UINT bottom,
                      int level)
{
    int count = 0;
    for (UINT y = top; y < bottom; ++y)
        for (UINT x = left; x < right; ++x)
        {
            const DWORD p = pixels[y * width + x];
            if (static_cast<int>((p >> 16) & 0xFF) > level && static_cast<int>((p >> 8) & 0xFF) > level &&
                static_cast<int>(p & 0xFF) > level / 2)
                ++count;
        }
    return count;
}

int Luminance(DWORD p)
{
    return static_cast<int>((((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF)) / 10);
}

// Light text with its black shadow: pixels two apart in a row, one dark and one light.
int CountTextEdges(const std::vector<DWORD>& pixels, UINT width, UINT left, UINT top, UINT right, UINT bottom)
{
    int count = 0;
    for (UINT y = top; y < bottom; ++y)
        for (UINT x = left; x + 2 < right; ++x)
        {
            const int a = Luminance(pixels[y * width + x]);
            const int b = Luminance(pixels[y * width + x + 2]);
            if (std::min(a, b) < 50 && std::max(a, b) > 170)
                ++count;
        }
    return count;
}

// Where the frame-rate overlay lies: "FPS: ..." starts at (8, 8) in the 1024 x 768 grid, one text
// line high.
RECT OverlayRegion(UINT width, UINT height)
{
    const float sx = width / 1024.0f, sy = height / 768.0f;
    return {static_cast<LONG>(4 * sx), static_cast<LONG>(4 * sy), static_cast<LONG>(160 * sx),
            static_cast<LONG>(40 * sy) + 4};
}

// Text edges where the overlay lies.
int OverlayTextEdges(const std::vector<DWORD>& pixels, UINT width, UINT height)
{
    const RECT r = OverlayRegion(width, height);
    return CountTextEdges(pixels, width, r.left, r.top, r.right, r.bottom);
}

// The spread of luminance where the overlay lies: near 0 over the sky or a dark frame (also while
// the first camera fades in), large where the light text and its black shadow lie.
int OverlayRegionSpread(const std::vector<DWORD>& pixels, UINT width, UINT height)
{
    const RECT r = OverlayRegion(width, height);
    int lowest = 255, highest = 0;
    for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x)
        {
            const int l = Luminance(pixels[y * width + x]);
            lowest = std::min(lowest, l);
            highest = std::max(highest, l);
        }
    return highest - lowest;
}

// Every test points the log into its own folder and leaves the values as they were.
class SceneProgramTest : public ::testing::Test
{
protected:
    void UseLogFolder(const std::string& folder)
    {
        m_Registry.Set(CompanyKey, "LogsRootDir", folder.c_str());
        m_Registry.Remove(CompanyKey, "DisableLogging");
    }

    // The lowest graphics quality, for runs that check something other than the world's looks:
    // its frames are the quickest to draw.
    void UseLowestQuality() { m_Registry.Set(SettingsKey, "GraphicsQuality", "2: 0"); }

    CRegistryValues m_Registry;
};
} // namespace

TEST_F(SceneProgramTest, TestingRunWritesNumberedScreenshotsAndTheLogFromBannerToShutdown)
{
    const std::string folder = TestFolder("DovenmereTestingRun");
    UseLogFolder(folder); // no trailing backslash: the program adds it
    // The debug overlay's fonts lie in the program's working folder, as installed.
    for (const char* font : {"NewFont.fnt", "SmallFont.fnt"})
        ASSERT_TRUE(CopyFileA(font, (folder + "\\" + font).c_str(), FALSE)) << font;
    // The frame-rate overlay switched on but not allowed: it stays off.
    m_Registry.Remove(CompanyKey, "EnableShowFPS");
    m_Registry.Set(SettingsKey, "ShowFPS", "2: 1");

    // The first shot after the first camera's one-second fade-in.
    PROCESS_INFORMATION pi;
    const DWORD started = GetTickCount();
    ASSERT_TRUE(StartProgram(folder, "/TESTINGMODE=2,2,1", &pi));
    EXPECT_EQ(0u, WaitForExit(pi, 300000));
    std::printf("testing run of 75 frames and two screenshots: %lu ms\n",
                static_cast<unsigned long>(GetTickCount() - started));

    EXPECT_TRUE(FileExists(folder + "\\Dovenmere01.jpg"));
    EXPECT_TRUE(FileExists(folder + "\\Dovenmere02.jpg"));
    EXPECT_FALSE(FileExists(folder + "\\Dovenmere03.jpg"));

    const std::vector<std::string> lines = LogLines(folder + "\\Dovenmere.log");
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(0u, lines[0].find("Dovenmere 3D Screensaver 1.0 (")) << lines[0];
    EXPECT_EQ("Architecture: x64", lines[1]);
    EXPECT_EQ("Build Hash: dovenmere_4", lines[2]);

    // The shutdown sequence, in this order, after the first frame's memory report.
    const std::vector<std::string> sequence = {"Total video memory used: ",
                                               "Average FPS: ",
                                               "Deleting resources...",
                                               "Delete m_pMainScene",
                                               "Delete sounds",
                                               "Releasing DirectSound",
                                               "Releasing managers",
                                               "Deleting resources completed",
                                               "Release m_pd3dDevice",
                                               "Release m_pD3D",
                                               "FinalCleanup",
                                               "Release m_pd3dDevice",
                                               "Release m_pD3D"};
    size_t next = 0;
    for (const std::string& line : lines)
        if (next < sequence.size() && line.compare(0, sequence[next].size(), sequence[next]) == 0)
            ++next;
    EXPECT_EQ(sequence.size(), next) << "missing from the sequence: "
                                     << (next < sequence.size() ? sequence[next] : std::string());
    EXPECT_EQ("Release m_pD3D", lines.back());
    // Everything made on the device went before it.
    for (const std::string& line : lines)
    {
        EXPECT_EQ(std::string::npos, line.find("references left on the device")) << line;
    }

    // The scene's loading steps, in order, before the first frame, and no failure anywhere.
    const std::vector<std::string> loading = {"Loading scene...", "Init units", "Init boids", "Init glow",
                                              "Init cameras", "Init sounds", "Init water", "Init skybox",
                                              "Loading Skybox2048.vexa", "Init environment-specular objects",
                                              "Init fountain", "Init grass", "Total video memory used: "};
    // Known gap: no outside audio library here.
    const std::vector<std::string> knownGaps = {"Loading bass library FAILED!"};
    next = 0;
    for (const std::string& line : lines)
    {
        if (next < loading.size() && line.compare(0, loading[next].size(), loading[next]) == 0)
            ++next;
        bool gap = false;
        for (const std::string& known : knownGaps)
            gap |= line.find(known) != std::string::npos;
        if (!gap)
        {
            EXPECT_EQ(std::string::npos, line.find("FAILED")) << line;
        }
    }
    EXPECT_EQ(loading.size(), next) << "missing from the loading: "
                                    << (next < loading.size() ? loading[next] : std::string());
    // Start to the first frame of the world, and the frame rate of the run.
    long banner = -1, firstFrame = -1;
    for (const std::string& line : SplitLines(ReadTextFile(folder + "\\Dovenmere.log")))
    {
        if (banner < 0)
            banner = StampMilliseconds(line);
        if (firstFrame < 0 && StripTimeStamp(line).compare(0, 24, "Total video memory used:") == 0)
            firstFrame = StampMilliseconds(line);
        if (StripTimeStamp(line).compare(0, 13, "Average FPS: ") == 0)
            std::printf("%s\n", StripTimeStamp(line).c_str());
    }
    std::printf("log start to the first frame of the world: %ld ms\n", firstFrame - banner);

    // The world from a scene camera: kept beside the test's other pictures.
    for (const char* shot : {"01", "02"})
    {
        SCOPED_TRACE(shot);
        const std::string picture = folder + "\\Dovenmere" + shot + ".jpg";
        CopyFileA(picture.c_str(), (std::string("SceneProgramShot") + shot + ".jpg").c_str(), FALSE);
        UINT width = 0, height = 0;
        std::vector<DWORD> pixels;
        ASSERT_TRUE(LoadPicture(picture, width, height, pixels));
        ASSERT_GE(width, 320u);
        ASSERT_GE(height, 200u);
        // Not a cleared frame: hardly a black pixel, and many colours.
        int dark = 0;
        std::set<DWORD> colours;
        for (UINT y = 0; y < height; y += 4)
            for (UINT x = 0; x < width; x += 4)
            {
                const DWORD p = pixels[y * width + x];
                dark += ((p >> 16) & 0xFF) < 16 && ((p >> 8) & 0xFF) < 16 && (p & 0xFF) < 16;
                colours.insert(p & 0xF0F0F0);
            }
        const int samples = static_cast<int>(((width + 3) / 4) * ((height + 3) / 4));
        EXPECT_LT(dark, samples / 20);
        EXPECT_GT(colours.size(), 60u);
        // Sky at the top: light and blue above red; the world below: less blue than the sky.
        const DWORD top = pixels[4 * width + width / 2];
        EXPECT_GT(int(top & 0xFF), int((top >> 16) & 0xFF)) << std::hex << top;
        EXPECT_GT(int(top & 0xFF), 120) << std::hex << top;
        const DWORD bottom = pixels[(height - 4) * width + width / 2];
        EXPECT_LT(int(bottom & 0xFF) - int((bottom >> 16) & 0xFF), int(top & 0xFF) - int((top >> 16) & 0xFF))
            << std::hex << bottom;
        EXPECT_LT(OverlayRegionSpread(pixels, width, height), 30) << "frame-rate overlay without EnableShowFPS";
    }
}

// Starts a screen-saver instance (no switch) and waits until its first frame is drawn.
static void StartRunningScreenSaver(const std::string& folder, PROCESS_INFORMATION* pi)
{
    ASSERT_TRUE(StartProgram(folder, "", pi));
    bool running = false;
    for (int i = 0; i < 1200 && !running; ++i)
    {
        running = Contains(ReadTextFile(folder + "\\Dovenmere.log"), "Total video memory used");
        if (!running && WaitForSingleObject(pi->hProcess, 100) == WAIT_OBJECT_0)
            break;
    }
    ASSERT_TRUE(running) << ReadTextFile(folder + "\\Dovenmere.log");
}

TEST_F(SceneProgramTest, QuitEventEndsTheScreenSaverThroughItsOwnShutdown)
{
    const std::string folder = TestFolder("DovenmereQuitEvent");
    UseLogFolder(folder + "\\");
    UseLowestQuality();
    PROCESS_INFORMATION pi = {};
    CProcessGuard guard{pi};
    ASSERT_NO_FATAL_FAILURE(StartRunningScreenSaver(folder, &pi));

    // Nothing ends it but the event, however long its frames take.
    HANDLE quit = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Quillfern Screensaver event");
    ASSERT_NE(nullptr, quit);
    EXPECT_TRUE(SetEvent(quit));
    CloseHandle(quit);
    EXPECT_EQ(0u, WaitForExit(pi, 300000));
    const std::string log = ReadTextFile(folder + "\\Dovenmere.log");
    EXPECT_TRUE(Contains(log, "Deleting resources completed")) << log;
    EXPECT_FALSE(Contains(log, "WM_ACTIVATE received")) << log;
    EXPECT_FALSE(Contains(log, "references left on the device")) << log;
}

// The program itself carries the lens-flare pictures, under the names the flares open them by: the
// built pictures, byte for byte, read from the program file as a data module.
TEST(SceneProgramResources, TheProgramCarriesTheLensFlarePictures)
{
    HMODULE program = LoadLibraryExA(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(nullptr, program) << ProgramPath();
    const std::string folder = ProgramPath().substr(0, ProgramPath().find_last_of('\\') + 1) + "..\\data\\Flares\\";
    for (int i = 1; i <= 9; ++i)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "Flare%02i.jpg", i);
        SCOPED_TRACE(name);
        HRSRC info = FindResourceA(program, name, MAKEINTRESOURCEA(10) /* RT_RCDATA */);
        ASSERT_NE(nullptr, info);
        const DWORD size = SizeofResource(program, info);
        const void* data = LockResource(LoadResource(program, info));
        ASSERT_NE(nullptr, data);
        D3DXIMAGE_INFO image = {};
        ASSERT_EQ(S_OK, D3DXGetImageInfoFromFileInMemory(data, size, &image));
        EXPECT_EQ(D3DXIFF_JPG, image.ImageFileFormat);
        std::ifstream file(folder + name, std::ios::binary);
        const std::string built((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(built.empty()) << folder + name;
        EXPECT_TRUE(built.size() == size && std::memcmp(built.data(), data, size) == 0);
    }
    FreeLibrary(program);
}

TEST_F(SceneProgramTest, SecondScreenSaverInstanceMakesTheFirstQuitAndTakesTheMutex)
{
    const std::string firstFolder = TestFolder("DovenmereFirstInstance");
    const std::string secondFolder = TestFolder("DovenmereSecondInstance");
    UseLogFolder(firstFolder + "\\");
    UseLowestQuality();

    PROCESS_INFORMATION first = {};
    PROCESS_INFORMATION second = {};
    CProcessGuard firstGuard{first};
    CProcessGuard secondGuard{second};
    ASSERT_NO_FATAL_FAILURE(StartRunningScreenSaver(firstFolder, &first));
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "Quillfern Screensaver mutex");
    EXPECT_NE(nullptr, mutex);
    if (mutex)
        CloseHandle(mutex);

    // The second instance logs into its own folder.
    m_Registry.Set(CompanyKey, "LogsRootDir", secondFolder.c_str());
    const DWORD start = GetTickCount();
    ASSERT_TRUE(StartProgram(secondFolder, "/TESTINGMODE=1,1,1", &second));
    const DWORD firstExit = WaitForExit(first, 300000);
    const DWORD firstEnded = GetTickCount() - start;
    EXPECT_EQ(0u, WaitForExit(second, 300000));

    // The first one ended on the quit event through its own shutdown (0) or, when its frame and
    // shutdown took longer than the second's wait, was ended as a stuck copy (9). Either way it
    // never lost the foreground: the second makes its window only once it holds the mutex.
    const std::string firstLog = ReadTextFile(firstFolder + "\\Dovenmere.log");
    EXPECT_TRUE(firstExit == 0 || firstExit == 9) << firstExit;
    if (firstExit == 0)
    {
        EXPECT_TRUE(Contains(firstLog, "Deleting resources completed")) << firstLog;
    }
    EXPECT_FALSE(Contains(firstLog, "WM_ACTIVATE received")) << firstLog;
    std::printf("first instance ended %lu ms after the second started (exit code %lu)\n",
                static_cast<unsigned long>(firstEnded), static_cast<unsigned long>(firstExit));

    // The second one took the mutex and ran to its screenshot.
    const std::string secondLog = ReadTextFile(secondFolder + "\\Dovenmere.log");
    EXPECT_EQ(0u, StripTimeStamp(secondLog).find("Dovenmere 3D Screensaver 1.0 (")) << secondLog;
    EXPECT_TRUE(FileExists(secondFolder + "\\Dovenmere01.jpg"));
}

TEST_F(SceneProgramTest, ShowNoResShowsTheMissingResourceMessageAndExitsZero)
{
    const std::string folder = TestFolder("DovenmereShowNoRes");
    UseLogFolder(folder);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartProgram(folder, "/SHOWNORES", &pi));
    std::vector<CMessageBoxWatcher::TMessage> messages;
    {
        CMessageBoxWatcher watcher(nullptr, pi.dwProcessId);
        EXPECT_EQ(0u, WaitForExit(pi, 60000));
        messages = watcher.GetMessages();
    }
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Error!", messages[0].m_strCaption);
    EXPECT_EQ("Can't find the resource file! Please reinstall screensaver.", messages[0].m_strText);
    // Nothing else started: no log.
    EXPECT_FALSE(FileExists(folder + "\\Dovenmere.log"));
}

TEST_F(SceneProgramTest, ShowExceptionAsksWhetherToSendAndDontSendExitsOne)
{
    const std::string folder = TestFolder("DovenmereShowException");
    UseLogFolder(folder);
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartProgram(folder, "/SHOWEXCEPTION", &pi));
    std::vector<CMessageBoxWatcher::TMessage> messages;
    {
        // "Don't send".
        CMessageBoxWatcher watcher(
            [](const CMessageBoxWatcher::TMessage& message) { PostMessageA(message.m_hWindow, WM_COMMAND, 200, 0); },
            pi.dwProcessId);
        EXPECT_EQ(1u, WaitForExit(pi, 60000));
        messages = watcher.GetMessages();
    }
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Error", messages[0].m_strCaption);
    EXPECT_NE(std::string::npos, messages[0].m_strText.find("Please tell Quillfern about this problem."))
        << messages[0].m_strText;
}

TEST_F(SceneProgramTest, DisableLoggingOneLeavesNoLogFile)
{
    const std::string folder = TestFolder("DovenmereNoLog");
    UseLogFolder(folder);
    m_Registry.Set(CompanyKey, "DisableLogging", "1");
    UseLowestQuality();
    // The frame-rate overlay allowed but left at its default (off): it stays off.
    m_Registry.Set(CompanyKey, "EnableShowFPS", "1");
    m_Registry.Remove(SettingsKey, "ShowFPS");
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartProgram(folder, "/TESTINGMODE=1,1,1", &pi));
    EXPECT_EQ(0u, WaitForExit(pi, 300000));
    EXPECT_FALSE(FileExists(folder + "\\Dovenmere.log"));
    UINT width = 0, height = 0;
    std::vector<DWORD> pixels;
    ASSERT_TRUE(LoadPicture(folder + "\\Dovenmere01.jpg", width, height, pixels));
    EXPECT_LT(OverlayRegionSpread(pixels, width, height), 30) << "frame-rate overlay switched off";
}

// Allowed and switched on, the overlay lies over the world. The runs above check the other two
// settings: switched on but not allowed (the testing run) and allowed but off (the run without a log).
TEST_F(SceneProgramTest, FrameRateOverlayIsVisibleWhenAllowedAndSwitchedOn)
{
    const std::string folder = TestFolder("DovenmereFrameRate");
    UseLogFolder(folder);
    UseLowestQuality();
    m_Registry.Set(CompanyKey, "EnableShowFPS", "1");
    m_Registry.Set(SettingsKey, "ShowFPS", "2: 1");

    // Once the first camera has faded in, the text lies over the world. The frame rate is
    // measured over the first second of real time, so the shot comes well after it.
    PROCESS_INFORMATION pi;
    ASSERT_TRUE(StartProgram(folder, "/TESTINGMODE=1,4,1", &pi));
    EXPECT_EQ(0u, WaitForExit(pi, 300000));

    UINT width = 0, height = 0;
    std::vector<DWORD> pixels;
    ASSERT_TRUE(LoadPicture(folder + "\\Dovenmere01.jpg", width, height, pixels));
    ASSERT_GE(width, 320u);
    ASSERT_GE(height, 200u);
    EXPECT_GT(OverlayTextEdges(pixels, width, height), 20) << width << "x" << height;
    // The world fills the rest of the frame.
    EXPECT_GT(CountBrightPixels(pixels, width, 0, height / 2, width, height, 40), int(width * height / 4));
}
