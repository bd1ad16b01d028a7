// The wallpaper path of the frame: the desktop layer search against the
// stand-in shell, the overlay presenter's 4:2:2 packing and its failure where
// DirectDraw has no overlay, the overlay colour conversion shader, and the
// save, replace and restore of the user's desktop.
#include <Engine/D3DApp.h>
#include <Engine/DesktopWallpaper.h>
#include <Engine/SystemHelpers.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../Effects/LogCapture.h"
#include "FakeShellProcess.h"
#include "RefusedWrites.h"
#include "RenderFrame.h"
#include "TestDevice.h"
#include "TestProcessStart.h"

namespace
{
// The frame with the system's version answers and the layer search's wait set by the test; it
// counts the searches that started.
class CLayerSearchApplication : public CD3DApplication
{
public:
    CLayerSearchApplication(DWORD build, bool olderThanWindows8, DWORD searchMilliseconds = 0)
        : CD3DApplication(""), m_dwBuild(build), m_bOlderThanWindows8(olderThanWindows8),
          m_dwSearchMilliseconds(searchMilliseconds)
    {
    }

    int m_nSearches = 0;

protected:
    DWORD GetSystemBuildNumber() override { return m_dwBuild; }
    bool IsSystemOlderThanWindows8() override { return m_bOlderThanWindows8; }
    // 0: the frame's own wait.
    DWORD GetLayerSearchMilliseconds() override
    {
        ++m_nSearches;
        return m_dwSearchMilliseconds ? m_dwSearchMilliseconds : CD3DApplication::GetLayerSearchMilliseconds();
    }

private:
    DWORD m_dwBuild;
    bool m_bOlderThanWindows8;
    DWORD m_dwSearchMilliseconds;
};

std::string PackedBytes(DWORD p0, DWORD p1, DWORD fourCC, bool preconverted)
{
    BYTE out[4] = {};
    OverlayRenderer::PackPair(p0, p1, fourCC, preconverted, out);
    char text[32];
    snprintf(text, sizeof(text), "%u %u %u %u", out[0], out[1], out[2], out[3]);
    return text;
}
} // namespace

// Layer search.

TEST(DesktopLayer, WithoutTheProgramManagerThereIsNoLayer)
{
    ASSERT_EQ(nullptr, CFakeShellProcess::Progman()) << "a shell window is left over";
    std::unique_ptr<CLayerSearchApplication> app(new CLayerSearchApplication(19045, false));
    EXPECT_EQ(nullptr, app->FindDesktopLayerWindow());
    EXPECT_EQ(0, app->m_nSearches) << "no search without the program manager";
    EXPECT_EQ(nullptr, app->m_hWndDesktopLayer);
}

TEST(DesktopLayer, TheSystemDecidesWhichWindowIsTheLayer)
{
    enum TExpected
    {
        LayerWorker,
        ProgramManager
    };
    struct TCase
    {
        const char* m_Name;
        DWORD m_Build;
        bool m_bOlderThanWindows8;
        TExpected m_Expected;
        bool m_bLayered;
    };
    const TCase cases[] = {
        {"Windows 10", 19045, false, LayerWorker, false},
        {"build 26099", 26099, false, LayerWorker, false},
        {"build 26100", 26100, false, ProgramManager, true},
        {"Windows 7", 7601, true, ProgramManager, false},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        CFakeShellProcess shell;
        ASSERT_TRUE(shell.IsRunning());
        // The shell makes its layer only when asked.
        EXPECT_EQ(nullptr, CFakeShellProcess::LayerWorker());

        // A search that waits as long as a busy machine may keep the shell from making its layer;
        // it ends as soon as the layer is there.
        std::unique_ptr<CLayerSearchApplication> app(
            new CLayerSearchApplication(c.m_Build, c.m_bOlderThanWindows8, 120000));
        HWND layer = app->FindDesktopLayerWindow();
        EXPECT_EQ(c.m_bLayered, app->m_bLayeredDesktop);
        EXPECT_EQ(layer, app->m_hWndDesktopLayer);
        // The frame waits up to a second for each message; a shell that answers later still gets both.
        EXPECT_EQ((std::vector<std::string>{"progman 13 0", "progman 13 1"}), shell.WaitForLines("progman ", 2));

        HWND worker = CFakeShellProcess::LayerWorker();
        ASSERT_NE(nullptr, worker);
        if (c.m_Expected == LayerWorker)
        {
            EXPECT_EQ(worker, layer);
            EXPECT_NE(nullptr, CFakeShellProcess::IconViewWorker());
            EXPECT_TRUE(IsWindowVisible(worker));
        }
        else
        {
            EXPECT_EQ(CFakeShellProcess::Progman(), layer);
            // Before Windows 8 the worker window behind the icons is hidden.
            EXPECT_EQ(!c.m_bOlderThanWindows8, IsWindowVisible(worker) != FALSE);
        }
    }
}

TEST(DesktopLayer, NoWorkerWindowWithinFiveSecondsLeavesNoLayer)
{
    CFakeShellProcess shell("--no-layer");
    ASSERT_TRUE(shell.IsRunning());
    std::unique_ptr<CLayerSearchApplication> app(new CLayerSearchApplication(19045, false));
    const DWORD start = GetTickCount();
    EXPECT_EQ(nullptr, app->FindDesktopLayerWindow());
    const DWORD elapsed = GetTickCount() - start;
    EXPECT_GE(elapsed, 5000u);
    // It gives up instead of searching on: the search's 5 s, the two program manager messages' 1 s
    // limits each, and room for a machine whose cores are busy with other work.
    EXPECT_LT(elapsed, 60000u);
    EXPECT_EQ(nullptr, app->m_hWndDesktopLayer);
}

TEST(DesktopLayer, TheProgramManagerMessageCarriesThirteen)
{
    CFakeShellProcess shell;
    ASSERT_TRUE(shell.IsRunning());
    std::unique_ptr<CLayerSearchApplication> app(new CLayerSearchApplication(19045, false));
    app->NotifyProgman(1);
    EXPECT_EQ(std::vector<std::string>{"progman 13 1"}, shell.Lines("progman "));
}

// The overlay presenter's packing.

TEST(OverlayPacking, PixelPairsInBothByteOrders)
{
    struct TCase
    {
        const char* m_Name;
        DWORD m_P0, m_P1, m_FourCC;
        bool m_bPreconverted;
        const char* m_Bytes;
    };
    const TCase cases[] = {
        // Y = 16, U = V = 128.
        {"black UYVY", 0x000000, 0x000000, FourCCUYVY, false, "128 16 128 16"},
        // Y = 63 + 129 + 25 + 16 = 233, U = 128 + 111 - 37 - 73, V = 128 + 111 - 93 - 17.
        {"white UYVY", 0xFFFFFF, 0xFFFFFF, FourCCUYVY, false, "129 233 129 233"},
        {"white YUY2", 0xFFFFFF, 0xFFFFFF, FourCCYUY2, false, "233 129 233 129"},
        // Chroma of a pair is the mean of the two pixels': (128 + 129) >> 1.
        {"black and white UYVY", 0x000000, 0xFFFFFF, FourCCUYVY, false, "128 16 128 233"},
        // Pure red: U = 128 - 37 = 91, V = 128 + 111 = 239, Y = 63 + 16.
        {"red YUY2", 0xFF0000, 0xFF0000, FourCCYUY2, false, "79 91 79 239"},
        // Pre-converted: Y from red, U from blue, V from green, averaged.
        {"pre-converted UYVY", 0x10C020, 0xEB4060, FourCCUYVY, true, "64 16 128 235"},
        {"pre-converted YUY2", 0x10C020, 0xEB4060, FourCCYUY2, true, "16 64 235 128"},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.m_Bytes, PackedBytes(c.m_P0, c.m_P1, c.m_FourCC, c.m_bPreconverted)) << c.m_Name;
}

TEST(OverlayPacking, RowsStartAtThePitchAndReadTheInputWithoutGaps)
{
    // Two rows of four pixels into rows of 12 bytes: 8 written, 4 left alone.
    const DWORD pixels[8] = {0, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0, 0};
    std::vector<BYTE> rows(24, 0xAA);
    OverlayRenderer::PackFrame(pixels, 4, 2, rows.data(), 12, FourCCYUY2, false);
    const std::vector<BYTE> expected = {16,  128, 16,  128, 233, 129, 233, 129, 0xAA, 0xAA, 0xAA, 0xAA,
                                        233, 129, 233, 129, 16,  128, 16,  128, 0xAA, 0xAA, 0xAA, 0xAA};
    EXPECT_EQ(expected, rows);
}

TEST(OverlayPresenter, FailsWithoutOverlaySupportAndLogsTheCapabilities)
{
    // Wine's DirectDraw offers no hardware overlay.
    CLogCapture log;
    OverlayRenderer overlay;
    EXPECT_EQ(E_FAIL, overlay.Initialize(64, 32));
    EXPECT_FALSE(overlay.IsInitialized());
    const std::string text = log.Text();
    EXPECT_NE(std::string::npos, text.find("Initializing overlay desktop renderer.\n")) << text;
    EXPECT_NE(std::string::npos, text.find("Direct draw initialized correctly.\n")) << text;
    const size_t bad = text.find("Bad overlay caps.\n");
    ASSERT_NE(std::string::npos, bad) << text;
    const size_t enabled = text.find("Overlay.Enabled (false).\n", bad);
    const size_t stretch = text.find("Overlay.Stretch(", bad);
    const size_t key = text.find("Overlay.DestCKey(", bad);
    EXPECT_NE(std::string::npos, enabled) << text;
    EXPECT_LT(enabled, stretch);
    EXPECT_LT(stretch, key);
    EXPECT_EQ(std::string::npos, text.find("Overlay initialized correctly.")) << text;
    // Nothing to show and nothing to draw into.
    const DWORD frame[64 * 32] = {};
    EXPECT_EQ(E_FAIL, overlay.Render(frame));
}

TEST(OverlayShader, ConvertsColoursToLumaAndChroma)
{
    CTestDevice device;
    ASSERT_TRUE(device.IsValid());
    IDirect3DDevice9* d3d = device.GetRealDevice();
    ID3DXBuffer* code = nullptr;
    ID3DXBuffer* errors = nullptr;
    const std::string path = std::string(DOVENMERE_SOURCE_DIR) + "/data/Shaders/Overlay.psh";
    ASSERT_EQ(S_OK, D3DXAssembleShaderFromFileA(path.c_str(), nullptr, nullptr, 0, &code, &errors))
        << (errors ? static_cast<const char*>(errors->GetBufferPointer()) : "");
    IDirect3DPixelShader9* shader = nullptr;
    ASSERT_EQ(S_OK, d3d->CreatePixelShader(static_cast<const DWORD*>(code->GetBufferPointer()), &shader));
    code->Release();

    const DWORD colours[4] = {0x000000, 0xFFFFFF, 0xFF0000, 0x3264C8};
    IDirect3DTexture9* texture = nullptr;
    ASSERT_EQ(S_OK, d3d->CreateTexture(4, 1, 1, 0, D3DFMT_X8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr));
    D3DLOCKED_RECT locked;
    ASSERT_EQ(S_OK, texture->LockRect(0, &locked, nullptr, 0));
    memcpy(locked.pBits, colours, sizeof(colours));
    texture->UnlockRect(0);

    CRenderFrame frame(d3d, 64, 16);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin(0xFF000000);
    struct TVertex
    {
        float x, y, z, rhw, u, v;
    };
    const TVertex quad[4] = {{-0.5f, -0.5f, 0, 1, 0, 0}, {63.5f, -0.5f, 0, 1, 1, 0}, {-0.5f, 15.5f, 0, 1, 0, 1},
                             {63.5f, 15.5f, 0, 1, 1, 1}};
    d3d->SetRenderState(D3DRS_ZENABLE, FALSE);
    d3d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    d3d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    d3d->SetTexture(0, texture);
    d3d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    d3d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    d3d->SetPixelShader(shader);
    d3d->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
    d3d->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(TVertex));
    d3d->SetPixelShader(nullptr);
    d3d->SetTexture(0, nullptr);
    ASSERT_TRUE(frame.End());
    frame.Save("OverlayShader.png");
    shader->Release();
    texture->Release();

    for (int i = 0; i < 4; ++i)
    {
        const float r = ((colours[i] >> 16) & 0xFF) / 255.0f, g = ((colours[i] >> 8) & 0xFF) / 255.0f,
                    b = (colours[i] & 0xFF) / 255.0f;
        const float y = 0.257f * r + 0.504f * g + 0.098f * b + 0.062f;
        const float v = 0.439f * r - 0.368f * g - 0.071f * b + 0.5f;
        const float u = -0.148f * r - 0.291f * g + 0.439f * b + 0.5f;
        const DWORD pixel = frame.Pixel(8 + 16 * i, 8);
        SCOPED_TRACE(i);
        EXPECT_NEAR(y * 255.0f, static_cast<float>((pixel >> 16) & 0xFF), 3.0f);
        EXPECT_NEAR(v * 255.0f, static_cast<float>((pixel >> 8) & 0xFF), 3.0f);
        EXPECT_NEAR(u * 255.0f, static_cast<float>(pixel & 0xFF), 3.0f);
    }
}

// The user's desktop: saved, replaced and restored.

namespace
{
const char* const DesktopKey = "Control Panel\\Desktop";

class CFakePresenter : public DesktopRenderer
{
public:
    HRESULT Render(const void*) override { return 0; }
    HRESULT ShowOverlay(DWORD key) override
    {
        m_Keys.push_back(key);
        return m_hrShow;
    }
    HRESULT m_hrShow = 0;
    std::vector<DWORD> m_Keys;
};

// Where a wallpaper object records the user's desktop while it has replaced it.
const char* const RecordKey = "Software\\Quillfern\\Saved Desktop";

std::string ReadStyle()
{
    char data[64] = {};
    DWORD size = sizeof(data) - 1, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return "<no key>";
    const LONG result = RegQueryValueExA(key, "WallpaperStyle", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS)
        return "<none>";
    return std::string(data, strnlen(data, size));
}

void WriteStyle(const std::string& style)
{
    WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallpaperStyle", style, false);
}

std::string Wallpaper()
{
    char buffer[260] = {};
    SystemParametersInfoA(SPI_GETDESKWALLPAPER, 260, buffer, 0);
    return buffer;
}

void SetWallpaper(const std::string& path)
{
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, const_cast<char*>(path.c_str()), 0);
}

void SetBackground(COLORREF colour)
{
    const INT element = COLOR_BACKGROUND;
    SetSysColors(1, &element, &colour);
}

// The user's own choice on the desktop: each part that is given.
void ChooseOnTheDesktop(const char* style, const char* wallpaper, COLORREF background)
{
    if (style)
        WriteStyle(style);
    if (wallpaper)
        SetWallpaper(wallpaper);
    if (background)
        SetBackground(background);
}

// The user's desktop before the test, given back afterwards.
class DesktopWallpaperTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_strStyle = ReadStyle();
        m_strWallpaper = Wallpaper();
        m_Background = GetSysColor(COLOR_BACKGROUND);
        RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
        // The user's stored picture and colour, which count where ours is up, are none here,
        // whatever an earlier test left in the prefix.
        for (TStoredValue& stored : m_Stored)
        {
            stored.m_bHad = ReadRegistryString(HKEY_CURRENT_USER, stored.m_pKey, stored.m_pName, stored.m_strValue,
                                               false) == S_OK;
            RegDeleteKeyValueA(HKEY_CURRENT_USER, stored.m_pKey, stored.m_pName);
        }
        Prepare();
    }
    // The user's desktop in the tests: style "0", a lake picture, a blue background.
    static void Prepare()
    {
        WriteStyle("0");
        SetWallpaper("C:\\users\\Public\\Pictures\\Lake.bmp");
        SetBackground(RGB(10, 120, 200));
    }
    void TearDown() override
    {
        RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
        if (m_strStyle.empty() || m_strStyle[0] != '<')
            WriteStyle(m_strStyle);
        SetWallpaper(m_strWallpaper);
        SetBackground(m_Background);
        for (const TStoredValue& stored : m_Stored)
            if (stored.m_bHad)
                WriteRegistryString(HKEY_CURRENT_USER, stored.m_pKey, stored.m_pName, stored.m_strValue, false);
    }

    // A wallpaper object that took over the desktop: saved, replaced, keyed.
    void TakeOver(DesktopWallpaper& wallpaper, CFakePresenter& presenter, bool compositionOff = false)
    {
        EXPECT_EQ(S_OK, wallpaper.SaveState(compositionOff));
        wallpaper.m_pActiveRenderer = &presenter;
        wallpaper.m_bReady = true;
        wallpaper.m_bColorChangeAllowed = true;
        EXPECT_EQ(S_OK, wallpaper.SetBackgroundImage());
        EXPECT_EQ(S_OK, wallpaper.SetBackgroundColor(0));
        wallpaper.m_pActiveRenderer = nullptr;
    }

    std::string m_strStyle;
    std::string m_strWallpaper;
    COLORREF m_Background = 0;
    struct TStoredValue
    {
        const char* m_pKey;
        const char* m_pName;
        bool m_bHad;
        std::string m_strValue;
    };
    TStoredValue m_Stored[2] = {{"Control Panel\\Desktop", "Wallpaper", false, {}},
                                {"Control Panel\\Colors", "Background", false, {}}};
};
} // namespace

TEST_F(DesktopWallpaperTest, ReplacesTheDesktopAndGivesItBack)
{
    DesktopWallpaper wallpaper;
    CFakePresenter presenter;
    EXPECT_EQ(E_FAIL, wallpaper.Restore()) << "nothing saved yet";
    EXPECT_EQ("0", ReadStyle());

    TakeOver(wallpaper, presenter);
    EXPECT_EQ("2", ReadStyle());
    EXPECT_EQ(wallpaper.GetBackgroundImagePath(), Wallpaper());
    EXPECT_EQ("Background.bmp", wallpaper.GetBackgroundImagePath().substr(wallpaper.GetBackgroundImagePath().size() - 14));
    EXPECT_EQ(std::vector<DWORD>{0x00100010}, presenter.m_Keys);
    EXPECT_EQ(static_cast<COLORREF>(0x00100010), GetSysColor(COLOR_BACKGROUND));
    EXPECT_FALSE(wallpaper.IsStyleChanged());

    EXPECT_EQ(S_OK, wallpaper.Restore());
    EXPECT_EQ("0", ReadStyle());
    EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", Wallpaper());
    EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));

    // A second restore (stop, then exit) changes nothing more.
    EXPECT_EQ(S_OK, wallpaper.Restore());
    EXPECT_EQ("0", ReadStyle());
    EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", Wallpaper());
    EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));
}

TEST_F(DesktopWallpaperTest, WhatTheUserChangedMeanwhileIsKept)
{
    struct TCase
    {
        const char* m_Name;
        const char* m_Wallpaper; // set by the user while running, or null
        const char* m_Style;      // likewise
        COLORREF m_Background;    // likewise, 0 for none
        const char* m_ExpectedWallpaper;
        const char* m_ExpectedStyle;
        COLORREF m_ExpectedBackground;
    };
    const TCase cases[] = {
        {"new wallpaper", "C:\\users\\Public\\Pictures\\Beach.bmp", "10", 0, "C:\\users\\Public\\Pictures\\Beach.bmp",
         "10", RGB(10, 120, 200)},
        // Stretch is "2", as ours: with the user's picture up it is the user's.
        {"new wallpaper with Stretch", "C:\\users\\Public\\Pictures\\Beach.bmp", "2", 0,
         "C:\\users\\Public\\Pictures\\Beach.bmp", "2", RGB(10, 120, 200)},
        {"new style", nullptr, "10", 0, "C:\\users\\Public\\Pictures\\Lake.bmp", "10", RGB(10, 120, 200)},
        {"new colour", nullptr, nullptr, RGB(200, 30, 30), "C:\\users\\Public\\Pictures\\Lake.bmp", "0",
         RGB(200, 30, 30)},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Prepare();
        DesktopWallpaper wallpaper;
        CFakePresenter presenter;
        TakeOver(wallpaper, presenter);
        ChooseOnTheDesktop(c.m_Style, c.m_Wallpaper, c.m_Background);
        EXPECT_EQ(S_OK, wallpaper.Restore());
        EXPECT_EQ(c.m_ExpectedStyle, ReadStyle());
        EXPECT_EQ(c.m_ExpectedWallpaper, Wallpaper());
        EXPECT_EQ(c.m_ExpectedBackground, GetSysColor(COLOR_BACKGROUND));
    }
}

// A copy that could not give the desktop back left our picture and key colour: the next copy
// does not take them for the user's, so that they do not come back at its stop.
TEST_F(DesktopWallpaperTest, OurOwnPictureAndKeyColourAreNeverSavedAsTheUsers)
{
    DesktopWallpaper wallpaper;
    CFakePresenter presenter;
    SetWallpaper(wallpaper.GetBackgroundImagePath());
    SetBackground(OverlayKeyColor);
    TakeOver(wallpaper, presenter);
    EXPECT_EQ(S_OK, wallpaper.Restore());
    EXPECT_NE(wallpaper.GetBackgroundImagePath(), Wallpaper());
    EXPECT_EQ("", Wallpaper()) << "no picture rather than ours";
    EXPECT_NE(static_cast<COLORREF>(OverlayKeyColor), GetSysColor(COLOR_BACKGROUND));

    // Saved again while our picture is up, the user's desktop saved before stays.
    Prepare();
    DesktopWallpaper again;
    TakeOver(again, presenter);
    EXPECT_EQ(S_OK, again.SaveState());
    EXPECT_EQ(S_OK, again.Restore());
    EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", Wallpaper());
    EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));
}

// A copy that never restored (its object is gone here without a restore): the record gives the
// desktop back without it, leaving what the user changed since, and goes; then nothing is left.
TEST_F(DesktopWallpaperTest, TheRecordGivesTheDesktopBackWithoutTheObject)
{
    EXPECT_EQ(S_FALSE, DesktopWallpaper::RestoreRecorded());
    struct TCase
    {
        const char* m_Name;
        const char* m_Wallpaper; // set by the user after the copy ended, with Stretch, or null
        const char* m_ExpectedWallpaper;
        const char* m_ExpectedStyle;
    };
    const TCase cases[] = {
        {"as left", nullptr, "C:\\users\\Public\\Pictures\\Lake.bmp", "0"},
        {"new wallpaper with Stretch", "C:\\users\\Public\\Pictures\\Beach.bmp",
         "C:\\users\\Public\\Pictures\\Beach.bmp", "2"},
    };
    for (const TCase& c : cases)
    {
        SCOPED_TRACE(c.m_Name);
        Prepare();
        {
            std::unique_ptr<DesktopWallpaper> wallpaper(new DesktopWallpaper());
            CFakePresenter presenter;
            TakeOver(*wallpaper, presenter, true);
            EXPECT_TRUE(wallpaper->IsReplaced());
        }
        EXPECT_TRUE(DesktopWallpaper::HasRecord());
        if (c.m_Wallpaper)
        {
            WriteStyle("2");
            SetWallpaper(c.m_Wallpaper);
        }
        bool compositionOff = false;
        EXPECT_EQ(S_OK, DesktopWallpaper::RestoreRecorded(&compositionOff));
        EXPECT_TRUE(compositionOff);
        EXPECT_EQ(c.m_ExpectedStyle, ReadStyle());
        EXPECT_EQ(c.m_ExpectedWallpaper, Wallpaper());
        EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));
        EXPECT_FALSE(DesktopWallpaper::HasRecord());
        EXPECT_EQ(S_FALSE, DesktopWallpaper::RestoreRecorded());
    }
}

// A record of the longest picture path the system takes (259 characters, stored with its
// terminating zero, as a copy writes it) reads whole: a copy takes it over and writes it again
// unchanged, and it gives the desktop back. Wine's own wallpaper setting keeps only 255
// characters, so the path goes into the record here.
TEST_F(DesktopWallpaperTest, ARecordOfTheLongestPathReadsWhole)
{
    const std::string longest = "C:\\users\\Public\\Pictures\\" + std::string(259 - 29, 'p') + ".bmp";
    ASSERT_EQ(259u, longest.size());
    CFakePresenter presenter;
    {
        DesktopWallpaper earlier;
        TakeOver(earlier, presenter);
    }
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, RecordKey, 0, KEY_SET_VALUE, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "WallPaper", 0, REG_SZ, reinterpret_cast<const BYTE*>(longest.c_str()),
                                            static_cast<DWORD>(longest.size() + 1)));
    RegCloseKey(key);

    DesktopWallpaper wallpaper;
    EXPECT_EQ(S_OK, wallpaper.SaveState());
    EXPECT_TRUE(wallpaper.IsReplaced()) << "taken over from the record";
    RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
    wallpaper.KeepRecord();
    std::string recorded;
    EXPECT_EQ(S_OK, ReadRegistryString(HKEY_CURRENT_USER, RecordKey, "WallPaper", recorded, false));
    EXPECT_EQ(longest, recorded);

    EXPECT_EQ(S_OK, DesktopWallpaper::RestoreRecorded());
    EXPECT_NE(wallpaper.GetBackgroundImagePath(), Wallpaper());
    EXPECT_EQ("0", ReadStyle());
    EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));
}

// While an object holds the desktop replaced, the record of the user's desktop stays: one that
// went (another copy gave it back) is written again before the next change and by KeepRecord,
// also when the object took the record over from an earlier copy. Nothing is written once the
// desktop is back.
TEST_F(DesktopWallpaperTest, TheRecordStaysWhileTheDesktopIsReplaced)
{
    CFakePresenter presenter;
    {
        DesktopWallpaper earlier;
        TakeOver(earlier, presenter);
    }
    DesktopWallpaper wallpaper;
    EXPECT_EQ(S_OK, wallpaper.SaveState());
    EXPECT_TRUE(wallpaper.IsReplaced()) << "taken over from the record";

    RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
    wallpaper.KeepRecord();
    EXPECT_TRUE(DesktopWallpaper::HasRecord());
    RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
    EXPECT_EQ(S_OK, wallpaper.SetBackgroundImage());
    EXPECT_TRUE(DesktopWallpaper::HasRecord());

    // The record written again holds the user's desktop.
    EXPECT_EQ(S_OK, DesktopWallpaper::RestoreRecorded());
    EXPECT_EQ("0", ReadStyle());
    EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", Wallpaper());
    EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));

    EXPECT_EQ(S_OK, wallpaper.SetBackgroundImage());
    EXPECT_EQ(S_OK, wallpaper.Restore());
    EXPECT_FALSE(wallpaper.IsReplaced());
    wallpaper.KeepRecord();
    EXPECT_FALSE(DesktopWallpaper::HasRecord());
}

// The crash path's give-back, begun while the tray's Start takes the desktop over on another
// thread (in a process of its own: it closes the desktop for the rest of the process): it waits
// for the change to end and then gives the user's desktop back; without that wait it would give
// back the record's desktop before our picture and style "2" go up, and delete the record.
TEST_F(DesktopWallpaperTest, TheCrashPathGivesTheDesktopBackAfterAChangeUnderWay)
{
    char module[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, module, MAX_PATH);
    const std::string folder = std::string(module).substr(0, std::string(module).find_last_of("\\/") + 1);
    const std::string probe = folder + "D3DAppProbe.exe";
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    const std::string report = std::string(temp) + "probe-desktop-change-at-crash.txt";
    const std::string log = std::string(temp) + "probe-desktop-change-at-crash.log";
    DeleteFileA(report.c_str());
    std::string commandLine = "\"" + probe + "\" desktop-change-at-crash \"" + report + "\" \"" + log + "\"";
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(
        CreateTestProcess(probe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        << GetLastError();
    // A hang guard only.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 240000));
    DWORD exitCode = 99;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    EXPECT_EQ(0u, exitCode);

    const auto fileText = [](const std::string& path) {
        std::string text;
        if (FILE* file = fopen(path.c_str(), "r"))
        {
            char buffer[4096];
            for (size_t length; (length = fread(buffer, 1, sizeof(buffer), file)) > 0;)
                text.append(buffer, length);
            fclose(file);
        }
        return text;
    };
    EXPECT_EQ("change 00000000 crash path 00000000\n"
              "picture C:\\users\\Public\\Pictures\\Lake.bmp\n"
              "style 0\n"
              "record none\n",
              fileText(report));
    EXPECT_NE(std::string::npos, fileText(log).find("The record of the user's desktop is written again"))
        << "the change did not reach its log line";
}

// The tray's Stop, then Start: what the user chose in between (or while ours ran, which stopped
// it) is saved again when ours takes the desktop back, so it comes back at Exit, and from the
// record after a kill. So also after a Stop whose picture change the system refused, which left
// our picture up: the take-over looks at the desktop as it is.
TEST_F(DesktopWallpaperTest, ATakeOverAfterAGiveBackSavesTheDesktopAsTheUserLeftIt)
{
    struct TCase
    {
        const char* m_Name;
        const char* m_Wallpaper; // chosen by the user while the desktop was given back, or null
        const char* m_Style;      // likewise
        COLORREF m_Background;    // likewise, 0 for none
        const char* m_ExpectedWallpaper;
        const char* m_ExpectedStyle;
        COLORREF m_ExpectedBackground;
    };
    const TCase cases[] = {
        {"new picture with Stretch", "C:\\users\\Public\\Pictures\\Beach.bmp", "2", 0,
         "C:\\users\\Public\\Pictures\\Beach.bmp", "2", RGB(10, 120, 200)},
        {"new style", nullptr, "10", 0, "C:\\users\\Public\\Pictures\\Lake.bmp", "10", RGB(10, 120, 200)},
        {"new colour", nullptr, nullptr, RGB(200, 30, 30), "C:\\users\\Public\\Pictures\\Lake.bmp", "0",
         RGB(200, 30, 30)},
    };
    for (const TCase& c : cases)
        for (const bool refused : {false, true})
            for (const bool killed : {false, true})
            {
                SCOPED_TRACE(std::string(c.m_Name) + (refused ? ", Stop's picture refused" : "") +
                             (killed ? ", given back from the record" : ", restored"));
                Prepare();
                DesktopWallpaper wallpaper;
                CFakePresenter presenter;
                TakeOver(wallpaper, presenter);
                if (refused)
                {
                    CRefusedWrites refusal("PICTURE");
                    EXPECT_EQ(E_FAIL, wallpaper.Restore());
                    EXPECT_EQ(wallpaper.GetBackgroundImagePath(), Wallpaper());
                }
                else
                    EXPECT_EQ(S_OK, wallpaper.Restore());
                ChooseOnTheDesktop(c.m_Style, c.m_Wallpaper, c.m_Background);
                // Start: as StartWallpaper takes the desktop.
                wallpaper.m_pActiveRenderer = &presenter;
                EXPECT_EQ(S_OK, wallpaper.SetBackgroundImage());
                EXPECT_EQ(S_OK, wallpaper.SetBackgroundColor(0));
                wallpaper.m_pActiveRenderer = nullptr;
                EXPECT_EQ(wallpaper.GetBackgroundImagePath(), Wallpaper());
                EXPECT_EQ("2", ReadStyle());
                EXPECT_EQ(S_OK, killed ? DesktopWallpaper::RestoreRecorded() : wallpaper.Restore());
                EXPECT_EQ(c.m_ExpectedWallpaper, Wallpaper());
                EXPECT_EQ(c.m_ExpectedStyle, ReadStyle());
                EXPECT_EQ(c.m_ExpectedBackground, GetSysColor(COLOR_BACKGROUND));
                EXPECT_FALSE(DesktopWallpaper::HasRecord());
            }
}

// The system refuses the picture change or the style write: the desktop is not given back, so
// the record stays and the object still holds the desktop; a later try gives it back.
TEST_F(DesktopWallpaperTest, ARefusedPictureOrStyleIsNoGiveBack)
{
    for (const char* place : {"PICTURE", "DESKTOP"})
    {
        SCOPED_TRACE(place);
        Prepare();
        CLogCapture log;
        DesktopWallpaper wallpaper;
        CFakePresenter presenter;
        TakeOver(wallpaper, presenter);
        {
            CRefusedWrites refused(place);
            EXPECT_EQ(E_FAIL, wallpaper.Restore());
            EXPECT_TRUE(wallpaper.IsReplaced());
            EXPECT_TRUE(DesktopWallpaper::HasRecord());
            EXPECT_EQ(E_FAIL, DesktopWallpaper::RestoreRecorded());
            EXPECT_TRUE(DesktopWallpaper::HasRecord());
            EXPECT_EQ(wallpaper.GetBackgroundImagePath(), Wallpaper()) << "ours is still up";
        }
        EXPECT_EQ(1u, log.CountOf("The user's desktop could not be given back, its record stays\n")) << log.Text();
        EXPECT_EQ(S_OK, DesktopWallpaper::RestoreRecorded());
        EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", Wallpaper());
        EXPECT_EQ("0", ReadStyle());
        EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));
        EXPECT_FALSE(DesktopWallpaper::HasRecord());
    }
}

// Our picture refused at the take-over changes nothing of the user's: the user's style stays
// (also Stretch, and none at all), the refusal is said once, and the user's picture and style are
// what Exit leaves, with the user's colour back.
TEST_F(DesktopWallpaperTest, APictureRefusedAtTheTakeOverLeavesTheUsersStyle)
{
    const std::string refusal =
        "The program's picture could not be put on the desktop: the user's picture and style stay\n";
    for (const char* style : {"0", "2", "<none>"})
    {
        SCOPED_TRACE(style);
        Prepare();
        if (std::string(style) == "<none>")
            RegDeleteKeyValueA(HKEY_CURRENT_USER, DesktopKey, "WallpaperStyle");
        else
            WriteStyle(style);
        CLogCapture log;
        DesktopWallpaper wallpaper;
        CFakePresenter presenter;
        {
            CRefusedWrites refused("PICTURE");
            TakeOver(wallpaper, presenter);
            EXPECT_EQ(style, ReadStyle());
            EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", Wallpaper());
            EXPECT_EQ(S_OK, wallpaper.SetBackgroundImage()) << "the tray's Start";
            EXPECT_EQ(style, ReadStyle());
            EXPECT_EQ(S_OK, wallpaper.Restore());
        }
        EXPECT_EQ(1u, log.CountOf(refusal)) << log.Text();
        EXPECT_EQ(style, ReadStyle());
        EXPECT_EQ("C:\\users\\Public\\Pictures\\Lake.bmp", Wallpaper());
        EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));
        EXPECT_FALSE(DesktopWallpaper::HasRecord());
    }
}

// A record that cannot be written is said once while the writes fail (each second's KeepRecord
// adds nothing), again once it is written, and once more when it goes and fails again; that it
// went and was written again is said only after a write that succeeded.
TEST_F(DesktopWallpaperTest, ARecordThatCannotBeWrittenIsLoggedOnce)
{
    const std::string failed = "The record of the user's desktop could not be written (error 5)\n";
    const std::string written = "The record of the user's desktop is written again\n";
    const std::string gone = "The record of the user's desktop is gone: written again\n";
    CLogCapture log;
    DesktopWallpaper wallpaper;
    CFakePresenter presenter;
    {
        CRefusedWrites refused("RECORD");
        TakeOver(wallpaper, presenter);
        for (int second = 0; second < 5; ++second)
            wallpaper.KeepRecord();
        EXPECT_FALSE(DesktopWallpaper::HasRecord());
    }
    EXPECT_EQ(1u, log.CountOf(failed)) << log.Text();
    EXPECT_EQ(0u, log.CountOf(gone)) << log.Text();
    for (int second = 0; second < 3; ++second)
        wallpaper.KeepRecord();
    EXPECT_TRUE(DesktopWallpaper::HasRecord());
    EXPECT_EQ(1u, log.CountOf(written)) << log.Text();

    RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
    {
        CRefusedWrites refused("RECORD");
        for (int second = 0; second < 5; ++second)
            wallpaper.KeepRecord();
    }
    EXPECT_EQ(0u, log.CountOf(gone)) << log.Text();
    EXPECT_EQ(2u, log.CountOf(failed)) << log.Text();
    wallpaper.KeepRecord();
    EXPECT_EQ(2u, log.CountOf(written)) << log.Text();
    EXPECT_EQ(0u, log.CountOf(gone)) << log.Text();
    RegDeleteKeyA(HKEY_CURRENT_USER, RecordKey);
    wallpaper.KeepRecord();
    EXPECT_TRUE(DesktopWallpaper::HasRecord());
    EXPECT_EQ(1u, log.CountOf(gone)) << log.Text();
    EXPECT_EQ(S_OK, wallpaper.Restore());
}

// A record whose picture is no text or does not fit (written by something else; ours writes at
// most 259 characters) is still a record: the style and colour come back from it with the user's
// stored picture, at a start (given back) and when a copy takes it over; a log line says so.
TEST_F(DesktopWallpaperTest, ARecordWithARefusedPictureKeepsTheUsersStyle)
{
    const std::string storedBefore = [] {
        std::string value = "<none>";
        ReadRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", value, false);
        return value;
    }();
    WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", "C:\\users\\Public\\Pictures\\Stored.bmp", false);
    struct TCase
    {
        const char* m_Name;
        DWORD m_Type;
        std::string m_Data;
    };
    const TCase cases[] = {
        {"260 characters", REG_SZ, "C:\\users\\Public\\Pictures\\" + std::string(260 - 29, 'p') + ".bmp"},
        {"2000 characters", REG_SZ, "C:\\users\\Public\\Pictures\\" + std::string(2000 - 29, 'p') + ".bmp"},
        {"no text", REG_BINARY, "C:\\users\\Public\\Pictures\\Lake.bmp"},
    };
    for (const TCase& c : cases)
        for (const bool takenOver : {false, true})
        {
            SCOPED_TRACE(std::string(c.m_Name) + (takenOver ? ", taken over" : ", given back"));
            Prepare();
            CFakePresenter presenter;
            {
                DesktopWallpaper earlier;
                TakeOver(earlier, presenter);
            }
            HKEY key = nullptr;
            ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CURRENT_USER, RecordKey, 0, KEY_SET_VALUE, &key));
            EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "WallPaper", 0, c.m_Type,
                                                    reinterpret_cast<const BYTE*>(c.m_Data.c_str()),
                                                    static_cast<DWORD>(c.m_Data.size() + 1)));
            RegCloseKey(key);
            EXPECT_TRUE(DesktopWallpaper::HasRecord());

            CLogCapture log;
            if (takenOver)
            {
                DesktopWallpaper wallpaper;
                TakeOver(wallpaper, presenter);
                EXPECT_TRUE(wallpaper.IsReplaced());
                EXPECT_EQ(S_OK, wallpaper.Restore());
                EXPECT_EQ(1u, log.CountOf("The recorded picture of the user's desktop is too long or no text: the "
                                          "user's stored picture stands for it\n"))
                    << log.Text();
            }
            else
            {
                bool refused = false;
                EXPECT_EQ(S_OK, DesktopWallpaper::RestoreRecorded(nullptr, &refused));
                EXPECT_TRUE(refused);
            }
            EXPECT_EQ("C:\\users\\Public\\Pictures\\Stored.bmp", Wallpaper());
            EXPECT_EQ("0", ReadStyle());
            EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND));
            EXPECT_FALSE(DesktopWallpaper::HasRecord());
        }
    if (storedBefore == "<none>")
    {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, DesktopKey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS)
        {
            RegDeleteValueA(key, "WallPaper");
            RegCloseKey(key);
        }
    }
    else
        WriteRegistryString(HKEY_CURRENT_USER, DesktopKey, "WallPaper", storedBefore, false);
}

TEST_F(DesktopWallpaperTest, TheKeyColourNeedsAReadyPresenterThatShowsIt)
{
    DesktopWallpaper wallpaper;
    CFakePresenter presenter;
    EXPECT_EQ(S_OK, wallpaper.SaveState());
    EXPECT_EQ(E_FAIL, wallpaper.SetBackgroundColor(0)) << "no presenter";
    wallpaper.m_pActiveRenderer = &presenter;
    wallpaper.m_bColorChangeAllowed = true;
    EXPECT_EQ(E_FAIL, wallpaper.SetBackgroundColor(0)) << "not ready";
    EXPECT_TRUE(presenter.m_Keys.empty());

    wallpaper.m_bReady = true;
    presenter.m_hrShow = DDERR_GENERIC;
    EXPECT_EQ(DDERR_GENERIC, wallpaper.SetBackgroundColor(0));
    EXPECT_EQ(RGB(10, 120, 200), GetSysColor(COLOR_BACKGROUND)) << "a failed overlay leaves the colour alone";
    wallpaper.m_pActiveRenderer = nullptr;
}
