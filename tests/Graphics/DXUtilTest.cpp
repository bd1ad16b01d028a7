// The DXUtil helpers over a real Wine device: clock, screen rectangles, the
// full-target quad, gamma ramp, storage loaders and projection.
#include <Engine/DXUtil.h>

#include <Engine/BufferManager.h>
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>

#include <gtest/gtest.h>

#include <d3dx9.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DeviceWrapperTest.h"
#include "FontFiles.h"
#include "MemoryStorage.h"

namespace
{
// Takes one 8-bit channel out of a packed 32-bit pixel. A shift of 16 gives red, 8 gives green and
// 0 gives blue, which is how the tests below read back-buffer pixels.
int Channel(DWORD pixel, int shift)
{
    return static_cast<int>((pixel >> shift) & 0xFF);
}

class CDXUtilTest : public CDeviceWrapperTest
{
protected:
    // A 1 x 1 managed texture of one colour.
    IDirect3DTexture9* MakeTexture(DWORD argb)
    {
        IDirect3DTexture9* texture = nullptr;
        // EXPECT is used here rather than ASSERT because gtest's ASSERT macros return void, and
        // this helper returns a value.
        EXPECT_EQ(S_OK, m_pDevice->CreateTexture(1, 1, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture, nullptr));
        D3DLOCKED_RECT locked;
        EXPECT_EQ(S_OK, texture->LockRect(0, &locked, nullptr, 0));
        *static_cast<DWORD*>(locked.pBits) = argb;
        // The texture is unlocked before it is handed out so that a draw can bind it.
        texture->UnlockRect(0);
        return texture;
    }

    DWORD CenterPixel()
    {
        // A failed read leaves the vector empty. The helper then answers 0 instead of indexing
        // into it, so the channel checks fail on their values.
        std::vector<DWORD> pixels;
        EXPECT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
        return pixels.empty() ? 0 : m_pTestDevice->Pixel(pixels, CTestDevice::Width / 2, CTestDevice::Height / 2);
    }

};
} // namespace

TEST(DXUtilTimer, CountsFromFirstStartAndExcludesPauses)
{
    EXPECT_EQ(-1.0f, DXUtil::Timer(3));

    // The clock is process-wide state, so the steps run in one fixed order: first start, stop, a
    // second stop, resume, then a start while the clock is already running.
    DXUtil::Timer(DXUtil::TIMER_START);
    const float start = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME);
    EXPECT_GE(start, 0.0f);
    // Right after the first start the application time is near zero; 0.5 s leaves room for a slow
    // test machine.
    EXPECT_LT(start, 0.5f);

    Sleep(100);
    DXUtil::Timer(DXUtil::TIMER_STOP);
    const float stopped = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME);
    // The bound is 0.09 rather than 0.1 to allow for the difference in resolution between
    // Sleep(100) and the clock.
    EXPECT_GE(stopped, 0.09f);
    DXUtil::Timer(DXUtil::TIMER_STOP); // a second stop keeps the first stop time
    Sleep(300);
    // While stopped, GETAPPTIME keeps returning the frozen stop time. The 300 ms of sleep
    // therefore must not change it at all, which is why the comparison is exact.
    EXPECT_EQ(stopped, DXUtil::Timer(DXUtil::TIMER_GETAPPTIME));

    DXUtil::Timer(DXUtil::TIMER_START);
    const float resumed = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME);
    EXPECT_GE(resumed, stopped);
    // More than 300 ms passed in real time, yet the resumed time is within 0.1 s of the stopped
    // time. This shows the stopped span is subtracted.
    EXPECT_LT(resumed - stopped, 0.1f) << "the pause must not count";

    // A start while the clock runs changes nothing.
    DXUtil::Timer(DXUtil::TIMER_START);
    const float again = DXUtil::Timer(DXUtil::TIMER_GETAPPTIME);
    EXPECT_GE(again, resumed);
    EXPECT_LT(again - resumed, 0.1f);
}

TEST(DXUtilRamps, LinearAndGamma)
{
    // LinearRamp scales by the factor: 2000 * 0.5 = 1000. A factor of 0 gives 0 for any input,
    // including the full 0xFFFF.
    EXPECT_EQ(1000, DXUtil::LinearRamp(2000, 0.5f));
    EXPECT_EQ(0, DXUtil::LinearRamp(0xFFFF, 0.0f));
    // GammaRamp keeps both ends of the range fixed: 0 and 65535 map to themselves whatever the
    // gamma.
    EXPECT_EQ(65535, DXUtil::GammaRamp(65535, 2.2f));
    EXPECT_EQ(0, DXUtil::GammaRamp(0, 2.2f));
    // 65535 * (16384 / 65535) ^ (1 / 2), truncated
    EXPECT_EQ(32767, DXUtil::GammaRamp(16384, 2.0f));
}

// Hands out a ramp of 8-bit entries and keeps the ramp it is given
// (Wine ignores gamma ramps of windowed devices).
class CGammaDevice : public CCountingDevice
{
public:
    // The stored ramp holds 0..255 in each channel, so the values the wrapper reads back are 8-bit
    // sized and its 8-bit shift becomes visible.
    explicit CGammaDevice(IDirect3DDevice9* device) : CCountingDevice(device)
    {
        for (int i = 0; i < 256; ++i)
            m_Stored.red[i] = m_Stored.green[i] = m_Stored.blue[i] = static_cast<WORD>(i);
    }
    // Returns the stored ramp instead of asking the real device.
    void STDMETHODCALLTYPE GetGammaRamp(UINT, D3DGAMMARAMP* ramp) override { *ramp = m_Stored; }
    // Records the last ramp, its flags and the number of calls, and never forwards them. The test
    // can then inspect exactly what SetGammaRamp produced.
    void STDMETHODCALLTYPE SetGammaRamp(UINT, DWORD flags, const D3DGAMMARAMP* ramp) override
    {
        m_Set = *ramp;
        m_Flags = flags;
        ++m_nSets;
    }

    // The ramp handed out by GetGammaRamp; tests may edit it to see whether it is read again.
    D3DGAMMARAMP m_Stored = {};
    // The most recent ramp passed to SetGammaRamp.
    D3DGAMMARAMP m_Set = {};
    DWORD m_Flags = 0;
    // How many times SetGammaRamp reached this device.
    int m_nSets = 0;
};

TEST_F(CDXUtilTest, GammaRampKeepsTheFirstTwoEntries)
{
    CGammaDevice device(m_pTestDevice->GetRealDevice());
    // With LinearRamp at 0.5, entry i becomes (i << 8) * 0.5 from entry 2 on. Entry 2 is 512 * 0.5
    // = 256 and entry 255 is 65280 * 0.5 = 32640. Entries 0 and 1 keep their shifted values of 0
    // and 256.
    DXUtil::SetGammaRamp(&device, DXUtil::LinearRamp, 0.5f);
    ASSERT_EQ(1, device.m_nSets);
    // The ramp is set with no-calibration flags.
    EXPECT_EQ(static_cast<DWORD>(D3DSGR_NO_CALIBRATION), device.m_Flags);
    // The saved ramp is the device's shifted up by 8 bits.
    EXPECT_EQ(0, device.m_Set.red[0]);
    EXPECT_EQ(256, device.m_Set.green[1]);
    EXPECT_EQ(256, device.m_Set.blue[2]);
    EXPECT_EQ(32640, device.m_Set.red[255]);

    // The ramp is taken once: a changed device ramp is not read again.
    device.m_Stored.red[10] = 0;
    DXUtil::SetGammaRamp(&device, DXUtil::GammaRamp, 1.0f);
    // Entry 10 comes out as 10 << 8 = 2560 from the ramp saved on the first call. The zero now in
    // the device ramp is not used, and gamma 1.0 leaves the value unchanged.
    EXPECT_EQ(2560, device.m_Set.red[10]);
    EXPECT_EQ(256, device.m_Set.red[1]);
}

TEST_F(CDXUtilTest, DrawTextureModulate2xTurnsTransparentTexelsGrey)
{
    IDirect3DTexture9* texture = MakeTexture(0x00FF0000); // red, alpha 0
    // The target is cleared to a known colour so the blend result can be predicted.
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(200, 100, 40), 1.0f, 0);
    m_pDevice->BeginScene();
    // The source factor is the destination colour and the destination factor is the source colour,
    // so the result is 2 * src * dest. A texel with alpha 0 gives a grey of 0x7F.
    DXUtil::DrawTexture(m_pDevice, 0, 0, CTestDevice::Width, CTestDevice::Height, texture, 255, D3DBLEND_DESTCOLOR,
                        D3DBLEND_SRCCOLOR, true, 0xFFFFFFFF);
    m_pDevice->EndScene();
    const DWORD pixel = CenterPixel();
    // target x 2 x 0x7F / 255 on every channel
    EXPECT_NEAR(199, Channel(pixel, 16), 2);
    EXPECT_NEAR(100, Channel(pixel, 8), 2);
    EXPECT_NEAR(40, Channel(pixel, 0), 2);
    // DrawTexture wraps its state changes in its own push and pop, so the save level is back to 0
    // afterwards.
    EXPECT_EQ(0u, CDeviceManager::GetInstance()->GetCurrentLevel()) << "states are pushed and popped";
    texture->Release();
}

TEST_F(CDXUtilTest, DrawTextureBlendedUsesTheAlphaFactor)
{
    IDirect3DTexture9* texture = MakeTexture(0xFF00FF00); // opaque green
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(0, 0, 0), 1.0f, 0);
    m_pDevice->BeginScene();
    // An alpha factor of 128 over black gives green 255 * 128 / 255 = 128. Red stays 0 because the
    // texel has no red.
    DXUtil::DrawTextureBlended(m_pDevice, 0, 0, CTestDevice::Width, CTestDevice::Height, texture, 128, false, true,
                               0xFFFFFFFF);
    m_pDevice->EndScene();
    const DWORD pixel = CenterPixel();
    EXPECT_NEAR(0, Channel(pixel, 16), 2);
    EXPECT_NEAR(128, Channel(pixel, 8), 3);
    // The cached blend-enable state is checked after the draw to show the helper restored what it
    // changed.
    const DWORD blend = CDeviceManager::GetInstance()->GetRenderState(D3DRS_ALPHABLENDENABLE);
    EXPECT_EQ(FALSE, blend) << "the blend state is restored";
    texture->Release();
}

TEST_F(CDXUtilTest, DrwaRectCoversTheTarget)
{
    IDirect3DTexture9* texture = MakeTexture(0xFF2040C0);
    m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_XRGB(255, 255, 255), 1.0f, 0);
    m_pDevice->BeginScene();
    // The quad must fill the whole target, so the loops below sample all four corners, the edge
    // midpoints and the centre.
    DXUtil::DrwaRect(m_pDevice, CTestDevice::Width, CTestDevice::Height, texture);
    m_pDevice->EndScene();
    std::vector<DWORD> pixels;
    ASSERT_TRUE(m_pTestDevice->ReadBackBuffer(pixels));
    for (UINT x : {0u, CTestDevice::Width / 2, CTestDevice::Width - 1})
        for (UINT y : {0u, CTestDevice::Height / 2, CTestDevice::Height - 1})
            EXPECT_EQ(0x2040C0u, m_pTestDevice->Pixel(pixels, x, y)) << x << "," << y;
    // Called with no device, DrwaRect is expected to return without drawing.
    DXUtil::DrwaRect(nullptr, 10, 10, texture); // no device: nothing
    texture->Release();
}

TEST_F(CDXUtilTest, ProjectToScreenOfAPointOnTheViewAxisIsTheCentre)
{
    CDeviceManager* dm = CDeviceManager::GetInstance();
    D3DXMATRIX view, projection;
    // The eye sits at y = -10 looking at the origin with +z up. Any point on the y axis therefore
    // lies on the view axis.
    const D3DXVECTOR3 eye(0, -10, 0), at(0, 0, 0), up(0, 0, 1);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 3, 1.0f, 1.0f, 100.0f);
    dm->SetTransform(D3DTS_VIEW, &view);
    dm->SetTransform(D3DTS_PROJECTION, &projection);
    D3DXVECTOR3 out;
    const D3DXVECTOR3 onAxis(0, 5, 0);
    // ProjectToScreen returns its output pointer, so it can be used inside an expression.
    EXPECT_EQ(&out, DXUtil::ProjectToScreen(&out, &onAxis));
    EXPECT_NEAR(CTestDevice::Width / 2.0f, out.x, 0.01f);
    EXPECT_NEAR(CTestDevice::Height / 2.0f, out.y, 0.01f);
    // A point in front of the near plane gets a depth above 0.
    EXPECT_GT(out.z, 0.0f);

    // Above the axis (+z is up) is higher on the screen.
    const D3DXVECTOR3 above(0, 5, 3);
    DXUtil::ProjectToScreen(&out, &above);
    // Screen y grows downward, so a point higher in world z gets a smaller y.
    EXPECT_LT(out.y, CTestDevice::Height / 2.0f);
}

TEST_F(CDXUtilTest, StorageLoaders)
{
    CDeviceManager* dm = CDeviceManager::GetInstance();
    // The byte counters are sampled first, so the missing-file loads can be shown to add nothing.
    const DWORD total = dm->GetTotalBytes();
    EXPECT_EQ(nullptr, DXUtil::LoadTextureFromStorage("NoSuchTexture.dds", D3DX_DEFAULT, D3DX_DEFAULT, D3DX_DEFAULT,
                                                      D3DFMT_A8R8G8B8, nullptr));
    EXPECT_EQ(nullptr, DXUtil::LoadCubeTextureFromStorage("NoSuchCube.dds"));
    EXPECT_EQ(total, dm->GetTotalBytes());
    EXPECT_EQ(total, dm->GetLoadedTextureBytes());

    // A real file in a mounted folder: an 8 x 4 BMP saved by D3DX.
    char folder[MAX_PATH];
    // GetTempPathA returns the path with a trailing separator, so the file name is appended
    // directly.
    GetTempPathA(MAX_PATH, folder);
    const std::string path = std::string(folder) + "DXUtilTestTexture.bmp";
    IDirect3DSurface9* surface = nullptr;
    // A scratch surface is enough for D3DXSaveSurfaceToFileA and needs no render target.
    ASSERT_EQ(S_OK, m_pDevice->CreateOffscreenPlainSurface(8, 4, D3DFMT_X8R8G8B8, D3DPOOL_SCRATCH, &surface, nullptr));
    ASSERT_EQ(S_OK, D3DXSaveSurfaceToFileA(path.c_str(), D3DXIFF_BMP, surface, nullptr, nullptr));
    surface->Release();

    Storage::CDiskStorage disk;
    disk.SetRoot(folder);
    GetMainStorage()->AddStorage(&disk, false);
    D3DXIMAGE_INFO info = {};
    IDirect3DTexture9* texture = DXUtil::LoadTextureFromStorage("DXUtilTestTexture.bmp", D3DX_DEFAULT, D3DX_DEFAULT,
                                                                1, D3DFMT_A8R8G8B8, &info);
    // The mount is removed and the file deleted before any ASSERT below. A failing check then
    // leaves neither behind.
    GetMainStorage()->RemoveStorage(&disk);
    DeleteFileA(path.c_str());
    ASSERT_NE(nullptr, texture);
    EXPECT_EQ(8u, info.Width);
    EXPECT_EQ(4u, info.Height);
    // The loaded texture is added to the total by exactly its computed byte size.
    EXPECT_EQ(total + CDeviceManager::GetTextureByteSize(texture), dm->GetTotalBytes());
    // The loader has closed the file it opened through storage.
    EXPECT_EQ(0u, GetMainStorage()->GetOpenFileCount());
    texture->Release();
}

// The storage helpers refuse what the texture loaders refuse, before D3DX reads it, with
// the loaders' log line; so does every image the device wrapper reads from memory.
TEST_F(CDXUtilTest, StorageLoadersCheckTheImageHeader)
{
    // Writes a 32-bit value little-endian at a byte offset of the header.
    auto put = [](std::string& bytes, size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char(value >> (8 * i));
    };
    // An 8 x 8 cube, six faces of four levels of 32-bit pixels.
    std::string cube(128, '\0');
    memcpy(&cube[0], "DDS ", 4);
    put(cube, 4, 124);
    put(cube, 8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x20000);
    put(cube, 12, 8);
    put(cube, 16, 8);
    put(cube, 28, 4);
    put(cube, 76, 32);
    put(cube, 80, 0x41);
    put(cube, 88, 32);
    put(cube, 92, 0xFF0000);
    put(cube, 96, 0xFF00);
    put(cube, 100, 0xFF);
    put(cube, 104, 0xFF000000);
    put(cube, 108, 0x1008);
    put(cube, 112, 0xFE00);
    // Pixel data for six faces of 8x8, 4x4, 2x2 and 1x1 levels: 6 * (64 + 16 + 4 + 1) * 4 = 2040
    // bytes after the 128-byte header.
    cube.append(6 * (64 + 16 + 4 + 1) * 4, char(0x40));
    std::string levels = cube;
    // A copy of the good cube whose field at offset 28 is raised to 2147483647. The expected log
    // line below reports it as the mip-level count.
    put(levels, 28, 0x7FFFFFFF);
    const std::vector<unsigned char> goodBmp = FontFiles::WhiteBmp(8, 4);
    std::vector<unsigned char> wide = goodBmp, tall = goodBmp;
    // The field at offset 18 is reported below as the width, so this BMP claims a width of
    // 2147483647.
    FontFiles::SetInt(wide, 18, 0x7FFFFFFF);
    // The field at offset 22 is reported as the height. 0x80000000 is negative as an int32, yet
    // the log prints it as 2147483648.
    FontFiles::SetInt(tall, 22, int32_t(0x80000000));

    CTestMemoryStorage storage;
    storage.Add("cube.dds", cube);
    storage.Add("levels.dds", levels);
    storage.Add("good.bmp", std::string(goodBmp.begin(), goodBmp.end()));
    storage.Add("wide.bmp", std::string(wide.begin(), wide.end()));
    storage.Add("tall.bmp", std::string(tall.begin(), tall.end()));
    GetMainStorage()->AddStorage(&storage, true);
    const size_t logStart = g_Log.GetText().size();
    // The start time for the final check, which requires every refusal below to finish within 10
    // seconds.
    const ULONGLONG start = GetTickCount64();

    // The well-formed cube and BMP must load, so the refusals that follow are due only to their
    // headers.
    IDirect3DCubeTexture9* good = DXUtil::LoadCubeTextureFromStorage("cube.dds");
    EXPECT_NE(nullptr, good);
    if (good)
        good->Release();
    IDirect3DTexture9* plain =
        DXUtil::LoadTextureFromStorage("good.bmp", D3DX_DEFAULT, D3DX_DEFAULT, 1, D3DFMT_A8R8G8B8, nullptr);
    EXPECT_NE(nullptr, plain);
    if (plain)
        plain->Release();

    EXPECT_EQ(nullptr, DXUtil::LoadCubeTextureFromStorage("levels.dds"));
    // The plain texture loader also refuses the DDS with the huge level count, with zero sizes and
    // an unknown format.
    EXPECT_EQ(nullptr, DXUtil::LoadTextureFromStorage("levels.dds", 0, 0, 0, D3DFMT_UNKNOWN, nullptr));
    EXPECT_EQ(nullptr, DXUtil::LoadTextureFromStorage("wide.bmp", D3DX_DEFAULT, D3DX_DEFAULT, 1, D3DFMT_A8R8G8B8,
        nullptr));
    // The cube loader refuses the BMP with the out-of-range height.
    EXPECT_EQ(nullptr, DXUtil::LoadCubeTextureFromStorage("tall.bmp"));
    GetMainStorage()->RemoveStorage(&storage);
    // Only the log text written since logStart is searched, so lines left by earlier tests cannot
    // satisfy the checks.
    const std::string log = g_Log.GetText().substr(logStart);
    EXPECT_NE(std::string::npos, log.find("Error loading texture levels.dds: DDS declares 2147483647 mip levels"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Error loading texture wide.bmp: BMP size 2147483647 x 4 out of range"))
        << log;
    EXPECT_NE(std::string::npos, log.find("Error loading texture tall.bmp: BMP size 8 x 2147483648 out of range"))
        << log;

    // The wrapper's own readers.
    CDeviceManager* dm = CDeviceManager::GetInstance();
    IDirect3DTexture9* texture = nullptr;
    IDirect3DCubeTexture9* cubeTexture = nullptr;
    // The device manager's own in-memory readers answer D3DERR_INVALIDCALL for the same images.
    EXPECT_EQ(D3DERR_INVALIDCALL, dm->CreateTextureFromFileInMemory(wide.data(), UINT(wide.size()), &texture));
    EXPECT_EQ(D3DERR_INVALIDCALL, dm->CreateTextureFromFileInMemoryEx(levels.data(), UINT(levels.size()), 0, 0, 0,
        D3DFMT_UNKNOWN, D3DX_DEFAULT, D3DX_DEFAULT, nullptr, &texture));
    EXPECT_EQ(D3DERR_INVALIDCALL, dm->CreateCubeTextureFromFileInMemory(levels.data(), UINT(levels.size()),
        &cubeTexture));
    // These readers log with their own prefix rather than the storage loaders' text.
    EXPECT_NE(std::string::npos, g_Log.GetText().find("Error: image refused: DDS declares", logStart));
    // And those it reads from a file, whatever the file's name says.
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    // A .tga name on BMP content: the check goes by the bytes and not by the extension.
    const std::string path = std::string(folder) + "DXUtilTestWide.tga";
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, file);
    fwrite(wide.data(), 1, wide.size(), file);
    fclose(file);
    D3DXIMAGE_INFO info = {};
    EXPECT_EQ(D3DERR_INVALIDCALL, dm->CreateTextureFromFileEx(path.c_str(), &info, &texture));
    EXPECT_EQ(D3DERR_INVALIDCALL, dm->CreateTextureFromFile(path.c_str(), &texture));
    DeleteFileA(path.c_str());
    EXPECT_NE(std::string::npos, g_Log.GetText().find("DXUtilTestWide.tga refused: BMP size 2147483647", logStart));
    // A refusal made from the header alone returns quickly, well inside the 10 s bound.
    EXPECT_LT(GetTickCount64() - start, 10000u);
}
