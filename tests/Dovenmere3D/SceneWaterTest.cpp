// The scene class's pond over the demo world: the set-up at each water quality, the
// object lists of the name-list files, and a picture of the pond with its reflection.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Scene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "DemoWorldSupport.h"
#include "RenderFrame.h"
#include "SceneAppSupport.h"
#include "SceneTestSupport.h"

namespace
{
class SceneWater : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
        CSceneDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_pStandIns.reset(new CStandInEffects());
        for (const char* pack : {"dovenmere.Vexa", "Skybox1024.vexa", "Skybox2048.vexa"})
            m_pStandIns->AddMissing(pack);
        m_pStandIns->Mount();
    }
    void TearDown() override
    {
        DeleteApp();
        m_pStandIns.reset();
        CRenderToTexture::ReleaseSharedDepthSurfaces();
        CSceneDeviceTest::TearDown();
    }

    // The scene class over the test device with the shipped tuning values, no sound, and a
    // device of pixel shader 2.0 unless told otherwise.
    CDovenmere* MakeApp(int graphicsQuality, DWORD pixelShaderVersion = D3DPS_VERSION(2, 0))
    {
        DeleteApp();
        m_pApp = MakeSceneApp(m_pDevice, m_pManager);
        m_pApp->m_d3dCaps.PixelShaderVersion = pixelShaderVersion;
        m_pApp->m_Tuning.LoadFromResource();
        m_pApp->m_Settings.Get("DisableSound") = SettingsValue(1);
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(graphicsQuality);
        m_pApp->m_bSoundStartPending = false;
        m_pApp->m_bMusicStartPending = false;
        m_pApp->m_bGlow = false;
        return m_pApp.get();
    }
    void DeleteApp()
    {
        if (!m_pApp)
            return;
        DeleteSceneApp(m_pApp);
        // The wrapper still points at the deleted scene's lights.
        m_pManager->SetLightList(nullptr);
    }

    // Three frames mid-shot of the first camera, as the scene frame's picture is taken.
    void DrawFrames(CRenderFrame& frame)
    {
        GetGlobalTimer()->SetTime(10.0f);
        for (int pass = 0; pass < 3; ++pass)
        {
            frame.Begin(0xFFFF00FF);
            ASSERT_EQ(S_OK, m_pApp->RenderScene());
            ASSERT_TRUE(frame.End());
        }
    }

    static bool Contains(const std::vector<GeomObject*>& list, const char* name)
    {
        return std::any_of(list.begin(), list.end(), [name](GeomObject* o) { return o->GetName() == name; });
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
    std::unique_ptr<CDovenmere> m_pApp;
};
} // namespace

TEST_F(SceneWater, EveryWaterQualityLoadsAndDraws)
{
    struct
    {
        int m_GraphicsQuality;
        DWORD m_PixelShader;
        int m_WaterQuality;
        uint32_t m_TargetSize;
    } const cases[] = {{4, D3DPS_VERSION(2, 0), 2, 1024}, {1, D3DPS_VERSION(2, 0), 1, 512}, {4, D3DPS_VERSION(1, 3), 0, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.m_WaterQuality);
        CSceneLogCapture log;
        CDovenmere* app = MakeApp(c.m_GraphicsQuality, c.m_PixelShader);
        ASSERT_EQ(S_OK, app->LoadScene());
        EXPECT_EQ(c.m_WaterQuality, app->m_nWaterQuality);
        Scene* scene = app->m_pMainScene;
        if (c.m_WaterQuality == 0)
        {
            EXPECT_NE(nullptr, app->m_pTextureMixer) << "the mixer feeds the simple water";
            EXPECT_FALSE(app->m_RefractionTarget.IsValid());
            EXPECT_NE(nullptr, scene->GetGeomObject("Water01")) << "the pond surface stays in the name map";
        }
        else
        {
            EXPECT_EQ(nullptr, app->m_pTextureMixer);
            EXPECT_EQ(c.m_TargetSize, app->m_RefractionTarget.GetWidth());
            EXPECT_EQ(c.m_TargetSize, app->m_ReflectionTarget.GetHeight());
            EXPECT_EQ(c.m_TargetSize, app->m_SpecularTarget.GetWidth());
            EXPECT_EQ(c.m_TargetSize, app->m_Pond.GetDepthTarget().GetWidth());
            EXPECT_EQ(c.m_WaterQuality == 1, app->m_Pond.GetDepthTarget().GetWidth() == 512);
            EXPECT_EQ(nullptr, scene->GetGeomObject("Water01")) << "the pond draws the surface";
            EXPECT_NE(nullptr, app->m_pWaterBlur);
        }
        CRenderFrame frame(m_pDevice, 320, 240);
        ASSERT_TRUE(frame.IsValid());
        DrawFrames(frame);
        if (c.m_WaterQuality != 0)
        {
            ASSERT_NE(nullptr, app->m_Pond.GetEffect()) << app->m_Pond.GetEffectErrorText();
            // 140 below the water level, set by the refraction pass.
            const float level = app->m_pWaterSurface->GetWorldPosition()->z;
            EXPECT_EQ(1.0f, app->m_AboveWaterClipPlane.c);
            EXPECT_NEAR(140.0f - level, app->m_AboveWaterClipPlane.d, 0.01f);
        }
        EXPECT_EQ(std::string::npos, log.Text().find("FAILED")) << log.Text();
        // The water in front of the quay: not the clear colour.
        EXPECT_NE(0xFF00FFu, frame.Pixel(160, 200));
    }
}

TEST_F(SceneWater, ObjectListsSplitTheSceneAsTheFilesSay)
{
    CDovenmere* app = MakeApp(4);
    ASSERT_EQ(S_OK, app->LoadScene());
    // The demo world's lists: "Lighthouse01" stands above the water (reflection pass), its
    // base "Lighthouse01b" reaches under it too, "Bottom01" is in neither.
    struct
    {
        const char* m_Name;
        bool m_Under;
        bool m_Above;
        bool m_Occluder;
    } const cases[] = {
        {"Lighthouse01", false, true, true},  {"Church01", false, true, true},   {"Bank01", false, true, false},
        {"Lighthouse01b", true, true, true},  {"Border01", true, true, false},   {"Bottom01", false, false, false},
        {"Specularsun01", false, false, false},
    };
    for (const auto& c : cases)
    {
        ASSERT_NE(nullptr, app->m_pMainScene->GetGeomObject(c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Under, Contains(app->m_UnderwaterObjects, c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Under, Contains(app->m_Pond.GetDepthObjects(), c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Above, Contains(app->m_AbovewaterObjects, c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Occluder, Contains(app->m_SpecularOccluders, c.m_Name)) << c.m_Name;
    }
    EXPECT_EQ(11u, app->m_UnderwaterObjects.size()) << "one object for each line of underwater.txt";
    EXPECT_GT(app->m_AbovewaterObjects.size(), 30u);
    EXPECT_TRUE(Contains(app->m_SpecularObjects, "Specularsun01"));

    // A hidden listed object is drawn by the passes and hidden again afterwards.
    GeomObject* lighthouse = app->m_pMainScene->GetGeomObject("Lighthouse01");
    ASSERT_NE(nullptr, lighthouse);
    lighthouse->SetVisible(false, true);
    m_pDevice->ResetCounts();
    app->DrawObjectList({lighthouse});
    // Every mesh draws at least once (its material may take several passes).
    EXPECT_GE(Calls(Dev::Call_DrawIndexedPrimitive).size(), size_t(lighthouse->GetNumMeshes()));
    EXPECT_FALSE(lighthouse->IsVisible());
}

TEST_F(SceneWater, PondPictureShowsTheReflection)
{
    CSceneLogCapture log;
    CDovenmere* app = MakeApp(4);
    ASSERT_EQ(S_OK, app->LoadScene());
    ASSERT_NE(nullptr, app->m_pWaterSurface);

    // The scene camera "Camera05_40", which looks across the pond at the lighthouse.
    int number = 0, chosen = -1;
    for (Object* object : app->m_pMainScene->GetObjects(".*"))
        if (object && object->GetType() == 2)
        {
            if (object->GetName() == "Camera05_40")
                chosen = number;
            ++number;
        }
    ASSERT_GE(chosen, 0);
    *app->m_Tuning.GetValuePtr("CameraSelector.Enable") = 0.0f;
    *app->m_Tuning.GetValuePtr("CameraNo") = float(chosen);
    CRenderFrame frame(m_pDevice, 320, 240);
    DrawFrames(frame);
    ASSERT_TRUE(frame.Save("ScenePond.png"));
    ASSERT_NE(nullptr, app->m_Pond.GetEffect()) << app->m_Pond.GetEffectErrorText();
    EXPECT_EQ(std::string::npos, log.Text().find("FAILED")) << log.Text();

    Camera* camera = app->m_pMainScene->GetActiveCamera();
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ("Camera05_40", camera->GetName());

    // The buildings of the far shore stand in the water below the waterline: without the
    // above-water objects in the reflection pass the water changes, the land and sky do not.
    std::vector<DWORD> with;
    for (UINT y = 0; y < 240; ++y)
        for (UINT x = 0; x < 320; ++x)
            with.push_back(frame.Pixel(x, y));
    std::vector<GeomObject*> above;
    above.swap(app->m_AbovewaterObjects);
    DrawFrames(frame);
    above.swap(app->m_AbovewaterObjects);
    auto changed = [&](UINT top, UINT bottom, UINT left, UINT right) {
        int count = 0;
        for (UINT y = top; y < bottom; ++y)
            for (UINT x = left; x < right; ++x)
            {
                const DWORD a = with[y * 320 + x], b = frame.Pixel(x, y);
                for (int shift : {0, 8, 16})
                    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 8)
                    {
                        ++count;
                        break;
                    }
            }
        return count;
    };
    EXPECT_EQ(0, changed(0, 120, 0, 320)) << "the sky and the far shore";
    // The water between the far quay and the near one, beside the wooden pier.
    EXPECT_GT(changed(140, 158, 0, 110) + changed(140, 158, 215, 320), 400) << "the reflected shore";
}
