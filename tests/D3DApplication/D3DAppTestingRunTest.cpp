// The testing run of a whole program on the frame (a program of its own, as it
// switches the clocks): fixed-step frames and numbered JPEG screenshots read
// back from the screen. Runs alone, so that no other program loads the X server.
#include <gtest/gtest.h>

#include <windows.h>
#include <d3d9.h>
#include <d3dx9.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RenderFrame.h"
#include "ScreenSaverFlag.h"
#include "TestProcessStart.h"

namespace
{
// The programs and frames here tell the session that a screen saver runs.
::testing::Environment* const g_pScreenSaverFlag = CScreenSaverFlagEnvironment::Register();

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Reads the whole file in binary mode and drops every '\r', so expectations written with "\n"
// match either line ending. A file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    std::string content = text.str();
    content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());
    return content;
}

// GetTempPathA ends with a backslash, so the name is appended directly. If the folder already
// exists, CreateDirectoryA fails and that is ignored, so runs reuse the folder.
std::string TestFolder(const char* name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string path = std::string(folder) + name;
    CreateDirectoryA(path.c_str(), nullptr);
    return path;
}

// In 0xAARRGGBB, shift 16 gives red, 8 green and 0 blue.
int Channel(DWORD pixel, int shift)
{
    return static_cast<int>((pixel >> shift) & 0xFF);
}

// Runs FrameRunner.exe in a folder with the given arguments; returns its exit code.
DWORD RunFrameRunner(const std::string& folder, const std::string& arguments)
{
    char module[MAX_PATH];
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    std::string runner = module;
    // FrameRunner.exe is looked for next to this test's own executable.
    runner = runner.substr(0, runner.find_last_of("\\/") + 1) + "FrameRunner.exe";
    std::string commandLine = "\"" + runner + "\" " + arguments;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // The command line goes in as a writable buffer. The working directory is the test folder, so
    // the log and screenshots are written there.
    if (!CreateTestProcess(runner.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si,
                           &pi))
    {
        ADD_FAILURE() << "cannot start " << runner;
        // An exit code no expectation accepts, so the calling test fails as well.
        return 0xFFFFFFFF;
    }
    DWORD exitCode = 0xFFFFFFFF;
    // A five-minute limit; a runner that hangs is killed with code 99 and the test fails.
    if (WaitForSingleObject(pi.hProcess, 300000) != WAIT_OBJECT_0)
    {
        TerminateProcess(pi.hProcess, 99);
        ADD_FAILURE() << "the runner did not end";
    }
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return exitCode;
}

// Reads a picture file into 0xAARRGGBB rows; false unless it has the given size.
bool LoadPicture(IDirect3DDevice9* device, const std::string& path, UINT width, UINT height,
                 std::vector<DWORD>& pixels)
{
    D3DXIMAGE_INFO info = {};
    // A missing or unreadable file returns false before any size expectation runs.
    if (FAILED(D3DXGetImageInfoFromFileA(path.c_str(), &info)))
        return false;
    EXPECT_EQ(D3DXIFF_JPG, info.ImageFileFormat) << path;
    EXPECT_EQ(width, info.Width) << path;
    EXPECT_EQ(height, info.Height) << path;
    UINT loadedWidth = 0, loadedHeight = 0;
    // The decoded size must match too, not only the size in the file header.
    return LoadPictureFile(device, path, loadedWidth, loadedHeight, pixels) && loadedWidth == width &&
           loadedHeight == height;
}

} // namespace

TEST(TestingRun, RendersAtTheFixedStepAndWritesNumberedScreenshots)
{
    const std::string folder = TestFolder("FrameRunnerShots");
    // Earlier runs' files are deleted first so a stale screenshot or log cannot pass.
    for (const char* name : {"\\FrameRunner01.jpg", "\\FrameRunner02.jpg", "\\FrameRunner03.jpg",
                             "\\FrameRunner04.jpg", "\\FrameRunner.log"})
        DeleteFileA((folder + name).c_str());

    // Three shots, the first after 2 s, then one every second. At 0.04 s per frame that is frames
    // 50, 75 and 100, and the run ends after the third shot.
    ASSERT_EQ(0u, RunFrameRunner(folder, "/TESTINGMODE=3,2,1"));
    const std::string log = ReadFile(folder + "\\FrameRunner.log");
    EXPECT_TRUE(Contains(log, "Run returned 0 after 100 frames, 1 final clean-ups\n")) << log;
    EXPECT_FALSE(Contains(log, "Error: ")) << log;
    // Only three shots: a fourth file must not exist.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder + "\\FrameRunner04.jpg").c_str()));

    // The log starts with the machine: the testing clock's fixed date, processor, system, rights.
    size_t at = log.find("Local date/time: 01.08.2022 01 01:35:25\n");
    EXPECT_NE(std::string::npos, at) << log;
    for (const char* line : {"CPU: ", "Microsoft Windows ", "User has administrative rights: ", "Adapter description: "})
    {
        // Each line is searched from the previous match, so the lines must appear in this order
        // after the date.
        at = log.find(line, at);
        EXPECT_NE(std::string::npos, at) << line;
    }

    // Shots after 50, 75 and 100 steps of 0.04 s: green 100, 150, 200.
    IDirect3D9* d3d = Direct3DCreate9(D3D_SDK_VERSION);
    ASSERT_NE(nullptr, d3d);
    // A small hidden window only to own a device for decoding the JPEG files; D3DFMT_UNKNOWN takes
    // the desktop's format.
    HWND window = CreateWindowA("STATIC", "", WS_POPUP, 0, 0, 16, 16, nullptr, nullptr, nullptr, nullptr);
    D3DPRESENT_PARAMETERS pp = {};
    pp.Windowed = TRUE;
    pp.SwapEffect = D3DSWAPEFFECT_DISCARD;
    pp.BackBufferFormat = D3DFMT_UNKNOWN;
    IDirect3DDevice9* device = nullptr;
    ASSERT_EQ(S_OK, d3d->CreateDevice(0, D3DDEVTYPE_HAL, window, D3DCREATE_SOFTWARE_VERTEXPROCESSING, &pp, &device));
    // Green is 2 × frames: 50 gives 100, 75 gives 150, 100 gives 200. Red stays at 30 and blue at
    // 90, within 12 for JPEG loss.
    const int greens[] = {100, 150, 200};
    for (int shot = 1; shot <= 3; ++shot)
    {
        char name[64];
        snprintf(name, sizeof(name), "\\FrameRunner%02i.jpg", shot);
        std::vector<DWORD> pixels;
        ASSERT_TRUE(LoadPicture(device, folder + name, 400, 300, pixels)) << name;
        for (UINT y : {100u, 200u, 290u})
            for (UINT x : {150u, 300u, 390u})
            {
                const DWORD pixel = pixels[y * 400 + x];
                EXPECT_NEAR(30, Channel(pixel, 16), 12) << name << " " << x << "," << y;
                EXPECT_NEAR(greens[shot - 1], Channel(pixel, 8), 12) << name << " " << x << "," << y;
                EXPECT_NEAR(90, Channel(pixel, 0), 12) << name << " " << x << "," << y;
            }
        // Four samples inside the bright block near the top-left must have green above 235.
        for (UINT y : {5u, 70u})
            for (UINT x : {5u, 95u})
                EXPECT_GT(Channel(pixels[y * 400 + x], 8), 235) << name << " block " << x << "," << y;
    }
    device->Release();
    d3d->Release();
    DestroyWindow(window);
}

TEST(TestingRun, QuitDuringTheRunEndsItWithOneWithoutCleanUp)
{
    const std::string folder = TestFolder("FrameRunnerQuit");
    DeleteFileA((folder + "\\FrameRunner01.jpg").c_str());
    // /QUITAT=30 ends the run after 30 frames with exit code 1 and no final clean-up. That is
    // before frame 50, so no screenshot is written.
    EXPECT_EQ(1u, RunFrameRunner(folder, "/TESTINGMODE=3,2,1 /QUITAT=30"));
    const std::string log = ReadFile(folder + "\\FrameRunner.log");
    EXPECT_TRUE(Contains(log, "Run returned 1 after 30 frames, 0 final clean-ups\n")) << log;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA((folder + "\\FrameRunner01.jpg").c_str()));
}

TEST(TestingRun, FailedScreenshotIsLoggedAndTheRunGoesOn)
{
    const std::string folder = TestFolder("FrameRunnerUnwritable");
    // Two shots, the first after 1 s (frame 25) and the second a second later (frame 50). Each
    // fails, and the run still reaches 50 frames and returns 0.
    EXPECT_EQ(0u, RunFrameRunner(folder, "/TESTINGMODE=2,1,1 /UNWRITABLESHOTS"));
    const std::string log = ReadFile(folder + "\\FrameRunner.log");
    EXPECT_TRUE(Contains(log, "Run returned 0 after 50 frames, 1 final clean-ups\n")) << log;
    size_t errors = 0;
    // Searching again from the character after each match counts every "Screenshot" error line
    // once; one is expected per shot.
    for (size_t at = log.find("Error: Function \"Screenshot\": "); at != std::string::npos;
         at = log.find("Error: Function \"Screenshot\": ", at + 1))
        ++errors;
    EXPECT_EQ(2u, errors) << log;
}
