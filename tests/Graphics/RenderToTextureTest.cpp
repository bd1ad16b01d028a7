// Render-to-texture targets and managed textures on a real device, across device resets.
#include <Engine/DeviceManager.h>
#include <Engine/Log.h>
#include <Engine/ManagedTexture.h>
#include <Engine/RenderToTexture.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "TestDevice.h"

namespace
{
// Dev names the counting wrapper so its call enumerators, as Dev::Call_CreateTexture, read short
// in FailCall and Count.
typedef CCountingDevice Dev;

// A device whose texture caps ask for powers of two.
class PowerOfTwoDevice : public CCountingDevice
{
public:
    explicit PowerOfTwoDevice(IDirect3DDevice9* device) : CCountingDevice(device) {}

    // Returns the wrapped device's caps with D3DPTEXTURECAPS_POW2 added, so code that reads the
    // caps must round texture sizes to powers of two; the wrapped call's result is passed back
    // unchanged.
    HRESULT STDMETHODCALLTYPE GetDeviceCaps(D3DCAPS9* caps) override
    {
        const HRESULT hr = CCountingDevice::GetDeviceCaps(caps);
        caps->TextureCaps |= D3DPTEXTURECAPS_POW2;
        return hr;
    }
};

// The pairs put NearestPowerOfTwo's switch between 1448 and 1449, about 1024 times the square root
// of two, not at the linear midpoint 1536: 1080 goes down to 1024, 800 goes up to 1024.
// FloorPowerOfTwo goes down in both checks, 1920 to 1024 and 600 to 512.
TEST(PowerOfTwo, Functions)
{
    const uint32_t nearest[][2] = {{1920, 2048}, {1080, 1024}, {800, 1024}, {600, 512},
                                   {1448, 1024}, {1449, 2048}, {1024, 1024}, {1, 1}};
    for (const auto& n : nearest)
        EXPECT_EQ(n[1], NearestPowerOfTwo(n[0])) << n[0];
    EXPECT_EQ(1024u, FloorPowerOfTwo(1920));
    EXPECT_EQ(512u, FloorPowerOfTwo(600));
    EXPECT_TRUE(IsPowerOfTwo(1024));
    EXPECT_TRUE(IsPowerOfTwo(1));
    EXPECT_FALSE(IsPowerOfTwo(1000));
    EXPECT_FALSE(IsPowerOfTwo(3));
}

TEST(RenderToTexture, ClearColourIsClampedAndRounded)
{
    // The expectations show each channel clamped to 0..1, scaled to 255 with rounding and packed
    // as ARGB: 1.5 clamps to red 0xFF, -0.2 to green 0, 0.5 gives 127.5 and rounds to blue 0x80,
    // alpha 1.0 is 0xFF. In the second case 0.001 gives 0.255 and rounds to 0, and alpha -1 clamps
    // to 0.
    EXPECT_EQ(D3DCOLOR(0xFFFF0080), CRenderToTexture::MakeClearColour(1.5f, -0.2f, 0.5f, 1.0f));
    EXPECT_EQ(D3DCOLOR(0x00000000), CRenderToTexture::MakeClearColour(0.0f, 0.0f, 0.001f, -1.0f));
}

// Each test gets a fresh test device, a new device manager singleton bound to the counting
// wrapper, and a log offset so Log() returns only this test's lines.
class CRenderTargetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_pTestDevice.reset(new CTestDevice());
        ASSERT_TRUE(m_pTestDevice->IsValid());
        m_pDevice = m_pTestDevice->GetDevice();
        CDeviceManager::ReplaceInstance(new CDeviceManager());
        CDeviceManager::GetInstance()->SetDevice(m_pDevice);
        m_nLogStart = g_Log.GetText().size();
    }

    void TearDown() override
    {
        // The shared depth surfaces sit in a static list holding its own references; it is emptied
        // before the device goes, so no cached surface outlives its device and the next test
        // starts from a count of 0.
        CRenderToTexture::ReleaseSharedDepthSurfaces();
        m_pTestDevice.reset();
    }

    std::string Log() const { return g_Log.GetText().substr(m_nLogStart); }

    bool Reset()
    {
        // Resets through the device manager with the test device's own present parameters; the
        // tests below show this drops shared depth surfaces and default-pool managed textures
        // until they are next used.
        D3DPRESENT_PARAMETERS parameters = m_pTestDevice->GetPresentParameters();
        return CDeviceManager::GetInstance()->ResetDevice(&parameters);
    }

    // Draws the texture over the whole back buffer and returns the centre pixel.
    DWORD Show(IDirect3DTexture9* texture)
    {
        // Draws on the device from GetRealDevice rather than through the counting wrapper
        // m_pDevice.
        IDirect3DDevice9* device = m_pTestDevice->GetRealDevice();
        struct Vertex
        {
            float x, y, z, rhw, u, v;
        };
        const float size = float(CTestDevice::Width);
        // Pre-transformed vertices are shifted by half a pixel so texel centres land on pixel
        // centres under Direct3D 9 rasterisation; the quad is Width pixels on each side.
        const Vertex quad[4] = {{-0.5f, -0.5f, 0, 1, 0, 0},
                                {size - 0.5f, -0.5f, 0, 1, 1, 0},
                                {-0.5f, size - 0.5f, 0, 1, 0, 1},
                                {size - 0.5f, size - 0.5f, 0, 1, 1, 1}};
        device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0xFF000000, 1.0f, 0);
        device->BeginScene();
        // Lighting, depth and culling are off and stage 0 selects the texel alone, so the back
        // buffer pixel is the texture's own colour.
        device->SetRenderState(D3DRS_LIGHTING, FALSE);
        device->SetRenderState(D3DRS_ZENABLE, FALSE);
        device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
        device->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
        device->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
        device->SetTexture(0, texture);
        device->SetFVF(D3DFVF_XYZRHW | D3DFVF_TEX1);
        device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(Vertex));
        // Unbinding keeps the device from holding the texture bound while a later step renders
        // into it.
        device->SetTexture(0, nullptr);
        device->EndScene();
        std::vector<DWORD> pixels;
        // A failed read-back returns a fixed value that none of the expected colours equals.
        if (!m_pTestDevice->ReadBackBuffer(pixels))
            return 0xDEADBEEF;
        return m_pTestDevice->Pixel(pixels, CTestDevice::Width / 2, CTestDevice::Height / 2);
    }

    std::unique_ptr<CTestDevice> m_pTestDevice;
    Dev* m_pDevice = nullptr;
    size_t m_nLogStart = 0;
};

// Width and height 0 with D3DFMT_UNKNOWN copy the back buffer's 64 x 64 size and X8R8G8B8 format,
// and without the depth flag no depth surface is made; the unary + turns each constant into a
// prvalue so EXPECT_EQ's reference parameters need no storage for it.
TEST_F(CRenderTargetTest, ZeroSizeTakesTheBackBuffer)
{
    CRenderToTexture target;
    ASSERT_EQ(S_OK, target.Create(m_pDevice, false, 0, 0, D3DFMT_UNKNOWN));
    EXPECT_TRUE(target.IsValid());
    EXPECT_EQ(+CTestDevice::Width, target.GetWidth());
    EXPECT_EQ(+CTestDevice::Height, target.GetHeight());
    EXPECT_EQ(D3DFMT_X8R8G8B8, target.GetFormat());
    EXPECT_EQ(+CTestDevice::Width, target.GetViewport().Width);
    EXPECT_EQ(nullptr, target.GetDepthSurface());
    EXPECT_TRUE(Log().find(" RenderToTexture: Creating render target 64 x 64 x D3DFMT_X8R8G8B8... real params 64 x 64\n") !=
                std::string::npos)
        << Log();
}

TEST_F(CRenderTargetTest, PowerOfTwoDevicesGetPowerOfTwoTargets)
{
    // The inner scope destroys both targets before the wrapper's Release below.
    PowerOfTwoDevice* device = new PowerOfTwoDevice(m_pTestDevice->GetRealDevice());
    {
        CRenderToTexture wide, small;
        // 1920 x 1080 rounds to 2048 x 1024, and the viewport and the texture's level 0 both
        // follow the rounded size, not the requested one.
        ASSERT_EQ(S_OK, wide.Create(device, false, 1920, 1080, D3DFMT_X8R8G8B8));
        EXPECT_EQ(2048u, wide.GetWidth());
        EXPECT_EQ(1024u, wide.GetHeight());
        EXPECT_EQ(2048u, wide.GetViewport().Width);
        EXPECT_EQ(1024u, wide.GetViewport().Height);
        D3DSURFACE_DESC desc;
        wide.GetTexture()->GetLevelDesc(0, &desc);
        EXPECT_EQ(2048u, desc.Width);
        EXPECT_EQ(1024u, desc.Height);

        // 800 x 600 gives 1024 x 512: 800 rounds up, 600 rounds down.
        ASSERT_EQ(S_OK, small.Create(device, false, 800, 600, D3DFMT_A8R8G8B8));
        EXPECT_EQ(1024u, small.GetWidth());
        EXPECT_EQ(512u, small.GetHeight());
    }
    device->Release();
}

TEST_F(CRenderTargetTest, EqualTargetsShareOneDepthSurface)
{
    const DWORD created = CDeviceManager::GetInstance()->GetCreatedTextureBytes();
    CRenderToTexture first, second, other;
    // Two 128 x 128 targets with different colour formats get one depth surface and the 256 x 128
    // target its own, so sharing follows size, not colour format; the second creation logs the
    // cache hit. Bytes: three 128 x 128 surfaces and two 256 x 128 ones, four bytes per pixel
    // each.
    ASSERT_EQ(S_OK, first.Create(m_pDevice, true, 128, 128, D3DFMT_X8R8G8B8));
    ASSERT_EQ(S_OK, second.Create(m_pDevice, true, 128, 128, D3DFMT_A8R8G8B8));
    ASSERT_EQ(S_OK, other.Create(m_pDevice, true, 256, 128, D3DFMT_X8R8G8B8));
    ASSERT_NE(nullptr, first.GetDepthSurface());
    EXPECT_EQ(first.GetDepthSurface(), second.GetDepthSurface());
    EXPECT_NE(first.GetDepthSurface(), other.GetDepthSurface());
    EXPECT_EQ(2u, CRenderToTexture::GetSharedDepthSurfaceCount());
    const std::string log = Log();
    EXPECT_NE(std::string::npos,
              log.find(" RenderToTexture:  creating depth buffer 128 x 128 x D3DFMT_D24S8... found in cache\n"))
        << log;
    // Three textures of 64 KiB, 64 KiB and 128 KiB, two depth surfaces of 64 KiB and 128 KiB.
    EXPECT_EQ(4u * (128 * 128 * 3 + 256 * 128 * 2), CDeviceManager::GetInstance()->GetCreatedTextureBytes() - created);
}

TEST_F(CRenderTargetTest, SharedDepthSurvivesItsFirstHolder)
{
    std::unique_ptr<CRenderToTexture> first(new CRenderToTexture());
    ASSERT_EQ(S_OK, first->Create(m_pDevice, true, 32, 32, D3DFMT_X8R8G8B8));
    first.reset();
    // The list keeps its own reference: the surface handed out now is alive.
    CRenderToTexture second;
    ASSERT_EQ(S_OK, second.Create(m_pDevice, true, 32, 32, D3DFMT_X8R8G8B8));
    D3DSURFACE_DESC desc;
    ASSERT_EQ(D3D_OK, second.GetDepthSurface()->GetDesc(&desc));
    EXPECT_EQ(32u, desc.Width);
    // Rendering with the cached surface checks that it is usable, not only that it can be
    // described.
    ASSERT_EQ(S_OK, second.BeginRender(true));
    EXPECT_EQ(S_OK, second.EndRender());
}

TEST_F(CRenderTargetTest, FailedTargetsRefuse)
{
    // GetViewport fails inside Create, which returns that same error and leaves the target
    // invalid.
    m_pDevice->FailCall(Dev::Call_GetViewport, D3DERR_INVALIDCALL, 1);
    CRenderToTexture target;
    EXPECT_EQ(D3DERR_INVALIDCALL, target.Create(m_pDevice, true, 32, 32, D3DFMT_X8R8G8B8));
    EXPECT_FALSE(target.IsValid());
    // The first call on an invalid target logs an error; EndRender and Clear then return E_FAIL
    // without adding to the log, as the size check shows.
    EXPECT_EQ(E_FAIL, target.BeginRender(true));
    EXPECT_NE(std::string::npos, Log().find("Error in "));
    const size_t before = g_Log.GetText().size();
    EXPECT_EQ(E_FAIL, target.EndRender());
    EXPECT_EQ(E_FAIL, target.Clear());
    EXPECT_EQ(before, g_Log.GetText().size());

    // A texture the device refuses.
    m_pDevice->FailCall(Dev::Call_CreateTexture, D3DERR_OUTOFVIDEOMEMORY, 1);
    CRenderToTexture refused;
    // Create passes the device's error through and logs its code with its name.
    EXPECT_EQ(D3DERR_OUTOFVIDEOMEMORY, refused.Create(m_pDevice, false, 32, 32, D3DFMT_X8R8G8B8));
    EXPECT_FALSE(refused.IsValid());
    EXPECT_NE(std::string::npos, Log().find("error 8876017c - D3DERR_OUTOFVIDEOMEMORY\n")) << Log();
}

TEST_F(CRenderTargetTest, TargetDrawsAgainAfterDeviceReset)
{
    CRenderToTexture target;
    ASSERT_EQ(S_OK, target.Create(m_pDevice, true, 32, 32, D3DFMT_X8R8G8B8));

    D3DVIEWPORT9 viewport;
    target.SetClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    // BeginRender switches the viewport to the target's 32 pixels and EndRender puts back the back
    // buffer's, so later drawing covers the whole screen again.
    ASSERT_EQ(S_OK, target.BeginRender(true));
    m_pDevice->GetViewport(&viewport);
    EXPECT_EQ(32u, viewport.Width);
    ASSERT_EQ(S_OK, target.EndRender());
    m_pDevice->GetViewport(&viewport);
    EXPECT_EQ(+CTestDevice::Width, viewport.Width);
    // Show compares the pixel without its alpha byte: the red clear colour reads 0xFF0000.
    EXPECT_EQ(0xFF0000u, Show(target.GetTexture()));

    ASSERT_TRUE(Reset());
    // The reset releases the cached depth surface while the target object stays usable.
    EXPECT_EQ(0u, CRenderToTexture::GetSharedDepthSurfaceCount());

    target.SetClearColor(0.0f, 1.0f, 0.0f, 1.0f);
    // The next BeginRender re-creates what the reset released, putting one surface back in the
    // cache, and the green clear shows the texture draws again.
    ASSERT_EQ(S_OK, target.BeginRender(true));
    ASSERT_EQ(S_OK, target.EndRender());
    EXPECT_NE(nullptr, target.GetDepthSurface());
    EXPECT_EQ(1u, CRenderToTexture::GetSharedDepthSurfaceCount());
    EXPECT_EQ(0x00FF00u, Show(target.GetTexture()));

    // And once more: the re-created resources are released by the next reset too.
    ASSERT_TRUE(Reset());
}

TEST_F(CRenderTargetTest, ChooseRenderTargetFormat)
{
    // On this device X8R8G8B8 is chosen, and the compressed DXT5 format is not accepted as a
    // render target on an X8R8G8B8 adapter.
    EXPECT_EQ(D3DFMT_X8R8G8B8, ChooseRenderTargetFormat(m_pDevice));
    IDirect3D9* d3d = nullptr;
    m_pDevice->GetDirect3D(&d3d);
    EXPECT_FALSE(IsRenderTargetFormatSupported(d3d, D3DFMT_X8R8G8B8, D3DFMT_DXT5));
    // GetDirect3D adds a reference, released here.
    d3d->Release();
}

// ---- Managed textures ----

TEST_F(CRenderTargetTest, ManagedTextureIsMadeOnFirstUse)
{
    CDeviceManager::ReplaceInstance(new CDeviceManager()); // no device yet
    m_pDevice->ResetCounts();
    // Construction makes no Direct3D texture: the counter stays 0 until GetTexture runs with a
    // device set. The single AddRef is balanced by the Release at the end, which returns 0.
    CManagedTexture* texture = new CManagedTexture(16, 8, 3, D3DFMT_A8R8G8B8, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
    texture->AddRef();
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_CreateTexture));

    CDeviceManager::GetInstance()->SetDevice(m_pDevice);
    IDirect3DTexture9* first = texture->GetTexture();
    ASSERT_NE(nullptr, first);
    // Three levels are asked for and one is created.
    EXPECT_EQ(1u, first->GetLevelCount());
    EXPECT_EQ(S_OK, texture->GetLastResult());

    // The default pool goes before a reset and comes back alike.
    ASSERT_TRUE(Reset());
    // After the reset GetTexture creates a new default-pool texture with the same size, format and
    // usage.
    IDirect3DTexture9* second = texture->GetTexture();
    ASSERT_NE(nullptr, second);
    D3DSURFACE_DESC desc;
    second->GetLevelDesc(0, &desc);
    EXPECT_EQ(16u, desc.Width);
    EXPECT_EQ(8u, desc.Height);
    EXPECT_EQ(D3DFMT_A8R8G8B8, desc.Format);
    EXPECT_EQ(DWORD(D3DUSAGE_RENDERTARGET), desc.Usage);

    const size_t objects = CDeviceManager::GetInstance()->GetDeviceObjects().size();
    EXPECT_EQ(0, texture->Release());
    // Destroying the texture also removes it from the manager's device object list, which shrinks
    // by one.
    EXPECT_EQ(objects - 1, CDeviceManager::GetInstance()->GetDeviceObjects().size());
}

TEST_F(CRenderTargetTest, ManagedPoolTextureIsKept)
{
    CManagedTexture texture(4, 4, 1, D3DFMT_X8R8G8B8, 0, D3DPOOL_MANAGED);
    IDirect3DTexture9* before = texture.GetTexture();
    ASSERT_NE(nullptr, before);
    // A managed-pool texture survives device loss, so the same interface comes back.
    texture.OnDeviceLost();
    EXPECT_EQ(before, texture.GetTexture());
}

TEST_F(CRenderTargetTest, FailedManagedTextureTriesAgain)
{
    CManagedTexture texture(4, 4, 1, D3DFMT_DXT1, D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
    m_pDevice->ResetCounts();
    // A DXT1 render target cannot be created; the failure is not remembered, so the second
    // GetTexture tries again and makes a second CreateTexture call.
    EXPECT_EQ(nullptr, texture.GetTexture());
    EXPECT_TRUE(FAILED(texture.GetLastResult()));
    EXPECT_EQ(nullptr, texture.GetTexture());
    EXPECT_EQ(2u, m_pDevice->Count(Dev::Call_CreateTexture));
}
} // namespace
