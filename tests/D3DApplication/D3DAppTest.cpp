// The application frame: switches, texts and tables, and a real window and
// device under Wine and Xvfb.
#include <Engine/D3DApp.h>

#include <Engine/DeviceManager.h>
#include <Engine/DirectInput.h>
#include <Engine/Log.h>
#include <Engine/Screenshot.h>
#include <Engine/VideoMemory.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MessageBoxWatcher.h"
#include "TestApplication.h"

namespace
{
// The closing sentence that every expected error text ends with, whether or not a translation
// suffix is set.
std::string ExitNotice()
{
    return "\n\nThis screensaver will now exit.";
}
} // namespace

// Only three comma-separated decimal numbers after the upper-case switch match, wherever the
// switch sits in the line. A value too large for int becomes INT_MAX: a million nines, 4294967297
// and 2147483648 each give INT_MAX. Leading zeros still give 7. Two numbers, an empty number or a
// lower-case switch do not match.
TEST(TestingModeSwitch, MatchesOnlyThreeNumbers)
{
    // The command line is outside text of any length: long digit runs and long lines.
    const std::string digits(1000000, '9');
    // A megabyte of slashes on each side shows that the switch is found in the middle of a long
    // line and that the slashes do not hide it.
    const std::string junk(1000000, '/');
    struct
    {
        std::string commandLine;
        // Expected return value; the three numbers after it are the outputs expected, and they
        // stay 0 for every case that does not match.
        bool matches;
        int shots, firstDelay, interval;
    } cases[] = {
        {"/TESTINGMODE=3,5,2", true, 3, 5, 2},
        {"/TESTINGMODE=" + digits + ",1,2", true, INT_MAX, 1, 2},
        {"/TESTINGMODE=0000000000000000000007,4294967297,2147483648", true, 7, INT_MAX, INT_MAX},
        {junk + "/TESTINGMODE=3,5,2" + junk, true, 3, 5, 2},
        {"/TESTINGMODE=" + digits + "," + digits, false, 0, 0, 0},
        {"\"scene.exe\" /w /TESTINGMODE=12,0,40 /x", true, 12, 0, 40},
        {"/TESTINGMODE=3,5", false, 0, 0, 0},
        {"/TESTINGMODE=3,,2", false, 0, 0, 0},
        {"/testingmode=3,5,2", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases)
    {
        // Reset for each case so that a value left by the previous case cannot make this one pass.
        int shots = 0, firstDelay = 0, interval = 0;
        // Only the first 60 characters go into failure messages, so a failure does not print a
        // megabyte line.
        const std::string shown = c.commandLine.substr(0, 60);
        EXPECT_EQ(c.matches,
            CD3DApplication::ParseTestingMode(c.commandLine.c_str(), &shots, &firstDelay, &interval))
            << shown;
        EXPECT_EQ(c.shots, shots) << shown;
        EXPECT_EQ(c.firstDelay, firstDelay) << shown;
        EXPECT_EQ(c.interval, interval) << shown;
    }
    // The constructor reads the same switch: two numbers leave testing mode off and the shot count
    // at 0.
    CTestApplication app("/TESTINGMODE=3,5");
    EXPECT_FALSE(app.m_bTestingMode);
    EXPECT_EQ(0, app.m_nTestShots);
}

// Each refresh rate maps to one of two exact limits, 25 or 30 frames per second. A rate of 0 gives
// 25, and so do 50, 75 and 100; 59, 60 and 144 give 30.
TEST(FrameRateLimit, FollowsTheRefreshRate)
{
    const struct
    {
        DWORD hz;
        float fps;
    } cases[] = {{75, 25.0f}, {60, 30.0f}, {144, 30.0f}, {50, 25.0f}, {100, 25.0f}, {59, 30.0f}, {0, 25.0f}};
    for (const auto& c : cases)
        EXPECT_EQ(c.fps, CD3DApplication::FrameRateLimitForRefreshRate(c.hz)) << c.hz;
}

// A listed format returns its enum name, D3DFMT_UNKNOWN included. A value outside the table
// (12345) returns the fixed text "UNKNOWN FORMAT".
TEST(FrameTables, FormatNamesAndModeOrder)
{
    EXPECT_STREQ("D3DFMT_A8R8G8B8", CD3DApplication::GetD3DFormatName(D3DFMT_A8R8G8B8));
    EXPECT_STREQ("D3DFMT_DXT5", CD3DApplication::GetD3DFormatName(D3DFMT_DXT5));
    EXPECT_STREQ("D3DFMT_D24S8", CD3DApplication::GetD3DFormatName(D3DFMT_D24S8));
    EXPECT_STREQ("D3DFMT_UNKNOWN", CD3DApplication::GetD3DFormatName(D3DFMT_UNKNOWN));
    EXPECT_STREQ("UNKNOWN FORMAT", CD3DApplication::GetD3DFormatName(static_cast<D3DFORMAT>(12345)));

    // Modes are width, height, refresh rate and format; refresh is 0 throughout, so only size and
    // format decide the order.
    const D3DDISPLAYMODE small16 = {800, 600, 0, D3DFMT_R5G6B5};
    const D3DDISPLAYMODE small32 = {800, 600, 0, D3DFMT_X8R8G8B8};
    const D3DDISPLAYMODE taller = {800, 768, 0, D3DFMT_R5G6B5};
    const D3DDISPLAYMODE wider = {1024, 480, 0, D3DFMT_R5G6B5};
    EXPECT_EQ(-1, CD3DApplication::CompareDisplayModes(small16, small32)) << "R5G6B5 (23) before X8R8G8B8 (22)";
    EXPECT_EQ(1, CD3DApplication::CompareDisplayModes(small32, small16));
    // Same width, so height decides: 600 before 768.
    EXPECT_EQ(-1, CD3DApplication::CompareDisplayModes(small32, taller));
    // Width is compared before height: 800x768 sorts before 1024x480 although it is taller.
    EXPECT_EQ(-1, CD3DApplication::CompareDisplayModes(taller, wider));
    EXPECT_EQ(0, CD3DApplication::CompareDisplayModes(small16, small16));
}

// An HRESULT without its own text (0x82001234) gets the generic message. The no-hardware text has
// the application's help address inserted before the exit notice.
TEST(FrameErrorTexts, TextsTranslationsAndBounds)
{
    CTestApplication app;
    EXPECT_EQ("Generic application error. Enable\ndebug output for detailed information." + ExitNotice(),
              app.GetErrorMessageText(static_cast<HRESULT>(0x82001234)));
    EXPECT_EQ("Could not reset the Direct3D device." + ExitNotice(), app.GetErrorMessageText(D3DAPPERR_RESETFAILED));
    EXPECT_EQ(std::string("No hardware-accelerated Direct3D devices were found.\nPlease refer to ") +
                  app.m_strHelpAddress + ExitNotice(),
              app.GetErrorMessageText(D3DAPPERR_NOHARDWAREDEVICE));

    // Marked texts pass through Translate, the others do not.
    app.m_strTranslationSuffix = " [t]";
    // Both parts of the out-of-video-memory text are translated, so the suffix appears twice. The
    // media text is left as it is and only the exit notice gets the suffix.
    EXPECT_EQ("Not enough video memory for selected mode. [t]\n\nThis screensaver will now exit. [t]",
              app.GetErrorMessageText(D3DERR_OUTOFVIDEOMEMORY));
    EXPECT_EQ("Could not load required media.\n\nThis screensaver will now exit. [t]",
              app.GetErrorMessageText(D3DAPPERR_MEDIANOTFOUND));

    // A translation too long for the text buffer is cut, never overrun.
    app.m_strTranslationSuffix = std::string(2000, 'x');
    // A 2000-character suffix overflows the translation, and the returned text stops at 511
    // characters.
    EXPECT_EQ(511u, app.GetErrorMessageText(E_OUTOFMEMORY).size());
}

// The watcher collects the message boxes shown while it lives. DisplayErrorMsg hands back the code
// it was given and shows exactly one box with the application's caption and the full text.
TEST(FrameErrorBox, ShowsCaptionAndText)
{
    CMessageBoxWatcher watcher;
    CTestApplication app;
    EXPECT_EQ(D3DAPPERR_MEDIANOTFOUND, app.DisplayErrorMsg(D3DAPPERR_MEDIANOTFOUND));
    const std::vector<CMessageBoxWatcher::TMessage> messages = watcher.GetMessages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Frame Test", messages[0].m_strCaption);
    EXPECT_EQ("Could not load required media." + ExitNotice(), messages[0].m_strText);
}

TEST(VideoMemoryQueries, UnknownMonitorAndTexts)
{
    // A handle that names no monitor: each query must fail with E_FAIL.
    const HMONITOR bogus = reinterpret_cast<HMONITOR>(static_cast<INT_PTR>(0x7654321));
    // Preset to 123 so the test proves that a failed query writes 0 rather than leaving the value
    // as it was.
    DWORD bytes = 123;
    EXPECT_EQ(E_FAIL, GetVideoMemoryViaWMI(bogus, &bytes));
    EXPECT_EQ(0u, bytes);
    bytes = 123;
    EXPECT_EQ(E_FAIL, GetVideoMemoryViaDxDiag(bogus, &bytes));
    EXPECT_EQ(0u, bytes);
    WCHAR id[512];
    EXPECT_EQ(E_FAIL, GetDeviceIdFromMonitor(bogus, id));

    // 512 MB is 512 × 1048576 = 536870912 bytes. Text without a number and a null pointer both
    // give 0.
    EXPECT_EQ(536870912u, ParseDxDiagMemoryText(L"512 MB"));
    EXPECT_EQ(0u, ParseDxDiagMemoryText(L"n/a"));
    EXPECT_EQ(0u, ParseDxDiagMemoryText(nullptr));
}

TEST(DeviceCursor, BlackAndWhiteMaskIsHalfHeight)
{
    // 32 x 64 mask, bottom-up rows: rows 0..31 hold the XOR mask, rows 32..63 the AND mask.
    const UINT width = 32, maskHeight = 64;
    // Rows are bottom-up, so mask row 63 is the top picture row of the AND mask and row 31 the top
    // row of the XOR mask.
    std::vector<DWORD> mask(width * maskHeight, 0);
    for (UINT x = 0; x < width; ++x)
    {
        mask[(32 + 31) * width + x] = x < 16 ? 0xFFFFFF : 0; // top picture row: left half transparent
        mask[31 * width + x] = 0x00FF00;                      // top picture row colour
    }
    // Filled with a non-zero value so every pixel checked must have been written.
    std::vector<DWORD> pixels(width * width, 0xDEADBEEF);
    // The returned height is 32, half the 64-row mask. Top-left pixel: AND set, so transparent 0.
    // Pixel 20: AND clear and XOR green, so opaque 0xFF00FF00. Bottom-left: both masks zero, so
    // opaque black.
    EXPECT_EQ(32u, BuildCursorPixels(mask.data(), nullptr, width, maskHeight, pixels.data()));
    EXPECT_EQ(0u, pixels[0]);
    EXPECT_EQ(0xFF00FF00u, pixels[20]);
    EXPECT_EQ(0xFF000000u, pixels[31 * width]);

    // With a colour bitmap the mask is full height and the colour comes from it.
    std::vector<DWORD> colorMask(4 * 4, 0), color(4 * 4, 0x123456);
    // A set AND bit in bottom-up row 0 is the last output row, so output index 3 × 4 is
    // transparent. Output 0 is the colour bitmap's value with full alpha added.
    colorMask[0] = 1; // bottom-left transparent
    std::vector<DWORD> colorPixels(16, 0);
    EXPECT_EQ(4u, BuildCursorPixels(colorMask.data(), color.data(), 4, 4, colorPixels.data()));
    EXPECT_EQ(0u, colorPixels[3 * 4]);
    EXPECT_EQ(0xFF123456u, colorPixels[0]);
}

// Both DirectInput objects return the same pointer on every call. A fresh mouse state is all zero.
// With a device, setting the data format succeeds; without one, Acquire returns S_FALSE instead of
// failing.
TEST(MouseDevice, OneProcessWideObject)
{
    CDirectInputMouse* mouse = CDirectInputMouse::GetInstance();
    ASSERT_NE(nullptr, mouse);
    EXPECT_EQ(mouse, CDirectInputMouse::GetInstance());
    EXPECT_EQ(CDirectInput8::GetInstance(), CDirectInput8::GetInstance());
    const DIMOUSESTATE zero = {};
    EXPECT_EQ(0, memcmp(&zero, &mouse->m_State, sizeof(zero)));
    if (mouse->GetDevice())
        EXPECT_EQ(S_OK, mouse->SetDataFormat());
    else
        EXPECT_EQ(S_FALSE, mouse->Acquire());
}

TEST(VideoMemoryQueries, PrimaryMonitorHasADeviceId)
{
    const POINT origin = {0, 0};
    // The point (0,0) with MONITOR_DEFAULTTOPRIMARY always yields the primary monitor.
    const HMONITOR monitor = MonitorFromPoint(origin, MONITOR_DEFAULTTOPRIMARY);
    WCHAR id[512] = {};
    ASSERT_EQ(S_OK, GetDeviceIdFromMonitor(monitor, id));
    EXPECT_EQ(0, wcsncmp(id, L"PCI\\", 4)) << id;

    // Found or not, the results agree with the byte counts.
    DWORD bytes = 123;
    if (GetVideoMemoryViaWMI(monitor, &bytes) == S_OK)
        EXPECT_GT(bytes, 0u);
    else
        EXPECT_EQ(0u, bytes);
    bytes = 123;
    if (GetVideoMemoryViaDxDiag(monitor, &bytes) == S_OK)
        EXPECT_GT(bytes, 0u);
    else
        EXPECT_EQ(0u, bytes);
}
