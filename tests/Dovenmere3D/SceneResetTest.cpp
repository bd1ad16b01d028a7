// The whole world through a real device reset, as the frame makes one when the device answers that
// it is lost and may be reset (the first Reset failing and tried again later): at every quality, drawn
// into the back buffer as the screen saver does and into the wallpaper presenter's render texture as
// the wallpaper does. The reset releases every default-pool resource first (a resource left behind
// makes Reset fail), and the frame drawn after it matches the frame drawn at the same moment before it.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/ManagedTexture.h>
#include <Engine/Scene.h>
#include <Engine/Shadows.h>
#include <Engine/TexMap.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DemoWorldSupport.h"
#include "SceneAppSupport.h"
#include "SceneTestSupport.h"

namespace
{
const UINT FrameWidth = 320;
const UINT FrameHeight = 240;

// The scene class with the frame's wallpaper target within reach of the test.
class CResetSceneApp : public CDovenmere
{
public:
    CResetSceneApp() : CDovenmere("") {}
    using CD3DApplication::SetWallpaperRenderTarget;
};

struct ResetCase
{
    int quality;
    bool wallpaper;
};

std::string CaseName(const ResetCase& c)
{
    return "Quality" + std::to_string(c.quality) + (c.wallpaper ? "Wallpaper" : "ScreenSaver");
}

// Pixels of a render-target surface, 0xRRGGBB row by row; empty when they cannot be read.
std::vector<DWORD> ReadSurface(IDirect3DDevice9* device, IDirect3DSurface9* surface)
{
    std::vector<DWORD> pixels;
    D3DSURFACE_DESC desc = {};
    IDirect3DSurface9* copy = nullptr;
    if (FAILED(surface->GetDesc(&desc)) ||
        FAILED(device->CreateOffscreenPlainSurface(desc.Width, desc.Height, desc.Format, D3DPOOL_SYSTEMMEM, &copy,
                                                   nullptr)))
        return pixels;
    D3DLOCKED_RECT locked;
    if (SUCCEEDED(device->GetRenderTargetData(surface, copy)) &&
        SUCCEEDED(copy->LockRect(&locked, nullptr, D3DLOCK_READONLY)))
    {
        pixels.resize(desc.Width * desc.Height);
        for (UINT y = 0; y < desc.Height; ++y)
            for (UINT x = 0; x < desc.Width; ++x)
                pixels[y * desc.Width + x] =
                    reinterpret_cast<const DWORD*>(static_cast<const BYTE*>(locked.pBits) + y * locked.Pitch)[x] &
                    0xFFFFFF;
        copy->UnlockRect();
    }
    copy->Release();
    return pixels;
}

// How far two pictures of one size differ: the pixels whose largest channel difference exceeds
// 40, and the mean channel difference.
struct PictureDifference
{
    int differing;
    double mean;
};

PictureDifference Compare(const std::vector<DWORD>& a, const std::vector<DWORD>& b)
{
    PictureDifference d = {0, 0.0};
    long long total = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    {
        int largest = 0;
        for (int shift : {0, 8, 16})
        {
            const int step = std::abs(int((a[i] >> shift) & 0xFF) - int((b[i] >> shift) & 0xFF));
            total += step;
            largest = std::max(largest, step);
        }
        d.differing += largest > 40;
    }
    d.mean = a.empty() ? 0.0 : double(total) / (3.0 * double(a.size()));
    return d;
}

class SceneWorldReset : public CSceneDeviceTest, public ::testing::WithParamInterface<ResetCase>
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
        CSceneDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        // The frame's size on the device's own back buffer, as the program's device has it.
        m_Parameters = m_pTestDevice->GetPresentParameters();
        m_Parameters.BackBufferWidth = FrameWidth;
        m_Parameters.BackBufferHeight = FrameHeight;
        ASSERT_TRUE(m_pManager->ResetDevice(&m_Parameters));
        m_pStandIns.reset(new CStandInEffects());
        for (const char* pack : {"dovenmere.Vexa", "Skybox1024.vexa", "Skybox2048.vexa"})
            m_pStandIns->AddMissing(pack);
        m_pStandIns->Mount();
    }
    void TearDown() override
    {
        if (m_pApp)
        {
            if (m_pApp->m_pWallpaperRenderTexture)
                m_pApp->m_pWallpaperRenderTexture->Release();
            m_pApp->m_pWallpaperRenderTexture = nullptr;
            std::unique_ptr<CDovenmere> app(m_pApp.release());
            DeleteSceneApp(app);
        }
        m_pStandIns.reset();
        CSceneDeviceTest::TearDown();
    }

    // The scene class as the program makes it for the case: shipped tuning, no sound, the
    // device's own capabilities, the quality and the mode.
    void MakeApp(const ResetCase& c)
    {
        m_pApp.reset(new CResetSceneApp());
        m_pApp->m_pd3dDevice = m_pDevice;
        m_pApp->m_pDeviceManager = m_pManager;
        m_pApp->m_d3dsdBackBuffer.Width = FrameWidth;
        m_pApp->m_d3dsdBackBuffer.Height = FrameHeight;
        // The reset takes the frame's own parameters (the list of a multi-head device is the frame's to delete).
        m_pApp->m_d3dpp = m_Parameters;
        m_pDevice->GetDeviceCaps(&m_pApp->m_d3dCaps);
        m_pApp->m_Tuning.LoadFromResource();
        m_pApp->m_Settings.Get("DisableSound") = SettingsValue(1);
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(c.quality);
        m_pApp->m_bSoundStartPending = false;
        m_pApp->m_bMusicStartPending = false;
        m_pApp->m_bWallpaperMode = c.wallpaper;
        if (c.wallpaper)
        {
            // The presenter's render texture, as the wallpaper renderer makes it.
            m_pApp->m_bWindowed = 1;
            m_pApp->m_pWallpaperRenderTexture = new CManagedTexture(FrameWidth, FrameHeight, 1, D3DFMT_X8R8G8B8,
                                                                   D3DUSAGE_RENDERTARGET, D3DPOOL_DEFAULT);
            m_pApp->m_pWallpaperRenderTexture->AddRef();
        }
    }

    // One frame at the moment into the mode's target; its pixels, saved as the picture when named.
    std::vector<DWORD> DrawFrame(float time, const std::string& picture = std::string())
    {
        GetGlobalTimer()->SetTime(time);
        IDirect3DSurface9* backBuffer = nullptr;
        if (FAILED(m_pDevice->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, &backBuffer)))
            return std::vector<DWORD>();
        IDirect3DSurface9* target = backBuffer;
        target->AddRef();
        if (m_pApp->m_bWallpaperMode)
        {
            target->Release();
            target = nullptr;
            EXPECT_EQ(S_OK, m_pApp->SetWallpaperRenderTarget());
            m_pDevice->GetRenderTarget(0, &target);
        }
        m_pManager->FlushClearStates();
        m_pDevice->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER | D3DCLEAR_STENCIL, 0xFFFF00FF, 1.0f, 0);
        m_pDevice->BeginScene();
        EXPECT_EQ(S_OK, m_pApp->RenderScene());
        m_pDevice->EndScene();
        std::vector<DWORD> pixels;
        if (target)
        {
            pixels = ReadSurface(m_pDevice, target);
            if (!picture.empty())
            {
                EXPECT_EQ(S_OK, D3DXSaveSurfaceToFileA(picture.c_str(), D3DXIFF_PNG, target, nullptr, nullptr));
            }
            target->Release();
        }
        m_pDevice->SetRenderTarget(0, backBuffer);
        backBuffer->Release();
        return pixels;
    }

    // The projection map of the fountain water's material; null where the quality has none.
    Map* FountainProjectionMap() const
    {
        GeomObject* water = m_pApp->m_pFountainObject;
        if (!water || water->GetNumMeshes() == 0 || !water->GetMesh(0)->GetMaterial())
            return nullptr;
        return water->GetMesh(0)->GetMaterial()->GetMap(MapKind_Projection);
    }
    static bool Holds(Map* map, IDirect3DBaseTexture9* texture)
    {
        if (!map || !texture)
            return false;
        for (size_t i = 0; i < map->GetTextureCount(); ++i)
            if (map->GetTextures()[i] == texture)
                return true;
        return false;
    }

    D3DPRESENT_PARAMETERS m_Parameters = {};
    std::unique_ptr<CStandInEffects> m_pStandIns;
    std::unique_ptr<CResetSceneApp> m_pApp;
};

// Each case in a process of its own (SceneResetTest.<case>): a later device of one process draws
// nothing, and the cases run side by side.
TEST_P(SceneWorldReset, FrameAfterTheResetMatchesTheFrameBeforeIt)
{
    const ResetCase c = GetParam();
    CSceneLogCapture log;
    MakeApp(c);
    // The device's filtering as the program's device set-up applies it (the reset applies it again).
    m_pApp->ApplyTextureFiltering();
    ASSERT_EQ(S_OK, m_pApp->LoadScene());

    // Two views at the moment both pictures of a view show: mid-shot of the first camera, as the
    // camera step chooses it, and the fountain from the footbridge side through a camera of the test's
    // own, the camera step switched to a fixed camera it does not have. A few frames first.
    Camera* fountainCamera = AddLookingCamera(m_pApp->m_pMainScene, "TestResetFountainCamera",
                                              D3DXVECTOR3(2600, -1900, 1000), D3DXVECTOR3(0, 0, 300));
    Camera* shotCamera = nullptr;
    const float moment = 10.08f;
    const struct
    {
        const char* name;
        bool fountain;
    } views[] = {{"Shot", false}, {"Fountain", true}};
    auto drawView = [&](bool fountain, float time, const std::string& picture) {
        *m_pApp->m_Tuning.GetValuePtr("CameraSelector.Enable") = fountain ? 0.0f : 1.0f;
        *m_pApp->m_Tuning.GetValuePtr("CameraNo") = -1.0f;
        if (Camera* camera = fountain ? fountainCamera : shotCamera)
            m_pApp->m_pMainScene->SetActiveCamera(camera);
        return DrawFrame(time, picture);
    };
    for (float time : {10.0f, 10.04f, moment})
        for (const auto& view : views)
        {
            drawView(view.fountain, time, std::string());
            if (!view.fountain)
                shotCamera = m_pApp->m_pMainScene->GetActiveCamera();
        }
    // Each view's pictures with one frame of the other view between them, before and after the reset.
    std::vector<std::vector<DWORD>> before;
    for (const auto& view : views)
    {
        before.push_back(drawView(view.fountain, moment, "ResetBefore" + CaseName(c) + view.name + ".png"));
        ASSERT_EQ(size_t(FrameWidth * FrameHeight), before.back().size());
    }

    // The loss alone first, as a long loss the frame waits through: the fountain water's projection
    // map (at the qualities with a projector) and the projection shadows let go of the targets'
    // textures with the targets.
    Map* projection = FountainProjectionMap();
    IDirect3DBaseTexture9* reflection =
        m_pApp->m_ReflectionTarget.IsValid() ? m_pApp->m_ReflectionTarget.GetTexture() : nullptr;
    const size_t projected = projection ? projection->GetTextureCount() : 0;
    EXPECT_EQ(c.quality >= 3, Holds(projection, reflection));
    m_pManager->ReleaseDeviceObjects();
    EXPECT_FALSE(Holds(projection, reflection));
    if (m_pApp->m_pProjectionShadows)
        EXPECT_EQ(nullptr, m_pApp->m_pProjectionShadows->GetTexture());

    // The frame's path when the device may be reset again (it tells of the loss once more): a first
    // Reset that fails leaves the holders with nothing; the next one, tried later, succeeds.
    m_pDevice->ResetCounts();
    m_pDevice->FailCall(CCountingDevice::Call_Reset, D3DERR_DEVICELOST, 1);
    ASSERT_EQ(S_OK, m_pApp->RestoreDeviceObjects());
    EXPECT_EQ(1u, log.CountOf("FAILED to reset device: D3DERR_DEVICELOST\n")) << log.Text();
    EXPECT_EQ(projected - (c.quality >= 3 ? 1 : 0), projection ? projection->GetTextureCount() : 0);
    ASSERT_EQ(S_OK, m_pApp->RestoreDeviceObjects());
    EXPECT_EQ(2u, m_pDevice->Count(CCountingDevice::Call_Reset));
    ASSERT_EQ(1u, log.CountOf("FAILED to reset device")) << log.Text();
    // The map holds the reflection target's new texture in the old one's place.
    if (c.quality >= 3)
    {
        EXPECT_TRUE(Holds(projection, m_pApp->m_ReflectionTarget.GetTexture()));
        EXPECT_EQ(projected, projection ? projection->GetTextureCount() : 0);
    }

    for (size_t v = 0; v < before.size(); ++v)
    {
        SCOPED_TRACE(views[v].name);
        const std::vector<DWORD> after =
            drawView(views[v].fountain, moment, "ResetAfter" + CaseName(c) + views[v].name + ".png");
        ASSERT_EQ(before[v].size(), after.size());
        const PictureDifference d = Compare(before[v], after);
        // Within a small tolerance: the pond's bump layers move a step with every frame drawn.
        EXPECT_LT(d.differing, int(after.size() / 100)) << "mean difference " << d.mean;
        EXPECT_LT(d.mean, 2.0) << d.differing << " pixels differ";
        // Something of the world is drawn: not the clear colour.
        int cleared = 0;
        for (DWORD pixel : after)
            cleared += pixel == 0xFF00FF;
        EXPECT_EQ(0, cleared);
    }
    // The frames go on.
    for (const auto& view : views)
        drawView(view.fountain, moment + 0.04f, std::string());
    // The failed Reset's line alone.
    EXPECT_EQ(1u, log.CountOf("FAILED")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Error in ")) << log.Text();
}

std::vector<ResetCase> AllCases()
{
    std::vector<ResetCase> cases;
    for (int quality = 0; quality <= 4; ++quality)
        for (bool wallpaper : {false, true})
            cases.push_back(ResetCase{quality, wallpaper});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(, SceneWorldReset, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return CaseName(info.param); });
} // namespace
