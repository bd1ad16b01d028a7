// The scene class's cameras and sky box over the demo world: the camera step in its modes,
// the sky-box set-up and draw, two shots of the world with the sky behind, and the world at
// the lowest and the highest quality.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "DemoWorldSupport.h"
#include "RenderFrame.h"
#include "SceneAppSupport.h"
#include "SceneTestSupport.h"

namespace
{
class SceneCameras : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
        CSceneDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_pApp = MakeSceneApp(m_pDevice, m_pManager);
        m_pApp->m_pMainScene = new Scene(m_pDevice);
    }
    void TearDown() override
    {
        if (m_pApp)
        {
            delete m_pApp->m_pMainScene;
            m_pApp->m_pMainScene = nullptr;
            m_pApp.reset();
        }
        CDovenmere::s_pSkyboxObject = nullptr;
        CDovenmere::s_bSkyboxObjectLookedUp = false;
        CSceneDeviceTest::TearDown();
    }
    void SetTuning(const char* path, float value) { *m_pApp->m_Tuning.GetValuePtr(path) = value; }
    Camera* AddCamera(const char* name)
    {
        Camera* camera = new Camera(name);
        D3DXMATRIX matrix;
        D3DXMatrixIdentity(&matrix);
        camera->AddMatrixFrame(0, matrix);
        matrix._43 = 500.0f;
        camera->AddMatrixFrame(30000, matrix);
        m_pApp->m_pMainScene->AddObject(camera);
        return camera;
    }

    std::unique_ptr<CDovenmere> m_pApp;
};

TEST_F(SceneCameras, CamerasOfTheSceneFillTheSelectorAndTheInitialGroupIsClamped)
{
    CSceneLogCapture log;
    for (const char* name : {"Camera1_10", "Camera1_20", "Camera3_15", "Camera0_12", "CamA", "Camera2"})
        AddCamera(name);
    SetTuning("CameraSelector.InitialCameraGroup", 5);
    m_pApp->InitCameras();

    CameraSelector& selector = m_pApp->m_CameraSelector;
    ASSERT_EQ(3u, selector.m_Groups.m_Items.size());
    EXPECT_EQ(2u, selector.m_Groups.m_Items[0]->m_Items.size());
    EXPECT_TRUE(selector.m_Groups.m_Items[1]->m_Items.empty());
    ASSERT_EQ(1u, selector.m_Groups.m_Items[2]->m_Items.size());
    EXPECT_EQ(15.0f, selector.m_Groups.m_Items[2]->m_Items[0].duration);
    EXPECT_EQ(3, selector.m_Groups.m_Items[2]->m_Items[0].group);
    EXPECT_EQ(1u, log.CountOf("Bad camera Camera0_12.\n"));
    // Every camera of the scene gets the frame's aspect and the near plane.
    for (const char* name : {"Camera1_10", "CamA", "Camera2"})
    {
        Camera* camera = m_pApp->m_pMainScene->GetCamera(name);
        EXPECT_FLOAT_EQ(4.0f / 3.0f, camera->GetAspect()) << name;
        EXPECT_FLOAT_EQ(300.0f, camera->GetNearPlane()) << name;
    }
    // Group 5 of three groups is the last one; 0 and below the first.
    struct InitialCase
    {
        float value;
        int index;
    };
    for (const InitialCase& c : {InitialCase{5, 2}, InitialCase{2, 1}, InitialCase{1, 0}, InitialCase{0, 0},
                                 InitialCase{-4, 0}, InitialCase{3.9f, 2}})
    {
        SetTuning("CameraSelector.InitialCameraGroup", c.value);
        m_pApp->OnChange("CameraSelector.InitialCameraGroup", c.value);
        EXPECT_EQ(c.index, selector.m_nInitialGroup) << c.value;
    }
}

TEST_F(SceneCameras, CameraStepInShotAndFixedModes)
{
    for (const char* name : {"CamA", "CamB", "CamC", "Camera1_10", "Camera2_20"})
        AddCamera(name);
    SetTuning("CameraSelector.InitialCameraGroup", 2);
    m_pApp->InitCameras();
    Scene* scene = m_pApp->m_pMainScene;

    // Shots: the first from group 2, faded by the frame.
    SetTuning("CameraSelector.Enable", 1);
    SetTuning("CameraSelector.BlackTime", 3);
    m_pApp->ApplyControlledCameraTuning();
    EXPECT_EQ(scene->GetCamera("Camera2_20"), scene->GetActiveCamera());
    EXPECT_EQ(3.0f, m_pApp->m_CameraSelector.m_fFadeTime);
    EXPECT_FLOAT_EQ(0.0f, m_pApp->m_fFadeLevel);
    EXPECT_EQ(scene->GetActiveCamera(), g_pLastAppliedCamera);
    GetGlobalTimer()->SetTime(10.0f);
    m_pApp->ApplyControlledCameraTuning();
    EXPECT_FLOAT_EQ(1.0f, m_pApp->m_fFadeLevel);
    GetGlobalTimer()->SetTime(18.5f);
    m_pApp->ApplyControlledCameraTuning();
    EXPECT_FLOAT_EQ(0.5f, m_pApp->m_fFadeLevel);
    // The next shot starts black.
    GetGlobalTimer()->SetTime(20.0f);
    m_pApp->ApplyControlledCameraTuning();
    EXPECT_NE(nullptr, scene->GetActiveCamera());
    EXPECT_FLOAT_EQ(0.0f, m_pApp->m_fFadeLevel);
    EXPECT_NEAR(0.0, m_pApp->m_CameraSelector.m_ShotTimer.GetTime(), 1e-6);

    // Fixed camera by number, in name order; a number past the last keeps the camera.
    SetTuning("CameraSelector.Enable", 0);
    struct FixedCase
    {
        float number;
        const char* expected;
    };
    scene->GetCamera("CamC")->m_bSwapYZ = true;
    for (const FixedCase& c : {FixedCase{2, "CamC"}, FixedCase{7, "CamC"}, FixedCase{0, "CamA"},
                               FixedCase{-1, "CamA"}, FixedCase{3, "Camera1_10"}})
    {
        SetTuning("CameraNo", c.number);
        m_pApp->ApplyControlledCameraTuning();
        EXPECT_EQ(scene->GetCamera(c.expected), scene->GetActiveCamera()) << c.number;
        EXPECT_FALSE(scene->GetActiveCamera()->m_bSwapYZ);
        EXPECT_EQ(scene->GetActiveCamera(), g_pLastAppliedCamera);
    }
}

// The scene class with the demo world's main pack and the stand-in effects.
class SceneWorld : public SceneCameras
{
protected:
    void SetUp() override
    {
        SceneCameras::SetUp();
        if (HasFatalFailure())
            return;
        m_pStandIns.reset(new CStandInEffects());
        m_pStandIns->AddMissing("dovenmere.Vexa");
        m_pStandIns->AddMissing("Skybox1024.vexa");
        m_pStandIns->AddMissing("Skybox2048.vexa");
        m_pStandIns->Mount();
        m_pApp->m_pMainScene->Load("dovenmere.Vexa", nullptr);
        m_pApp->m_pSkyboxScene = new Scene(m_pDevice);
    }
    void TearDown() override
    {
        // Scenes first, then the effects they drew with, then the device.
        if (m_pApp)
        {
            delete m_pApp->m_pSkyboxScene;
            m_pApp->m_pSkyboxScene = nullptr;
            delete m_pApp->m_pMainScene;
            m_pApp->m_pMainScene = nullptr;
            m_pApp.reset();
        }
        m_pStandIns.reset();
        SceneCameras::TearDown();
    }

    // The sky far beyond the far plane still fills the picture, writes no depth and leaves the
    // projection and the states as they were.
    void DrawSkyBeyondTheFarPlane()
    {
        Camera* camera = m_pApp->m_pMainScene->GetCamera("Camera01");
        ASSERT_NE(nullptr, camera);
        camera->SetAspect(4.0f / 3.0f);
        camera->SetNearPlane(1.0f);
        camera->SetFarPlane(5.0f);
        m_pApp->m_pMainScene->SetActiveCamera(camera);
        const D3DXMATRIX projection = camera->GetProjectionMatrix();

        CRenderFrame frame(m_pDevice, 160, 120);
        ASSERT_TRUE(frame.IsValid());
        for (int pass = 0; pass < 2; ++pass)
        {
            frame.Begin(0xFFFF00FF);
            m_pDevice->ResetCounts();
            m_pApp->RenderSkybox();
            ASSERT_TRUE(frame.End());
        }
        EXPECT_GE(m_pDevice->Count(Dev::Call_DrawIndexedPrimitive), 6u);
        bool depthOff = false;
        for (const Dev::TCall& call : Calls(Dev::Call_SetRenderState))
            depthOff |= call.m_Args[0] == D3DRS_ZWRITEENABLE && call.m_Args[1] == FALSE;
        EXPECT_TRUE(depthOff);
        EXPECT_EQ(TRUE, m_pManager->GetRenderState(D3DRS_ZWRITEENABLE));
        EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
        EXPECT_EQ(0, memcmp(&projection, &m_pManager->GetTransformSlot(D3DTS_PROJECTION), sizeof(D3DMATRIX)));
        int cleared = 0;
        for (UINT y = 0; y < frame.GetHeight(); y += 2)
            for (UINT x = 0; x < frame.GetWidth(); x += 2)
                cleared += frame.Pixel(x, y) == 0xFF00FF;
        EXPECT_EQ(0, cleared);
        ASSERT_NE(nullptr, CDovenmere::s_pSkyboxObject);
        EXPECT_FALSE(CDovenmere::s_pSkyboxObject->IsVisible());
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
};

TEST_F(SceneWorld, SkyBoxSetUpLoadsThePackOfTheQualityAndNeverWritesDepth)
{
    const UINT mipLevels = DiffuseMipLevels;
    for (bool large : {false, true})
    {
        SCOPED_TRACE(large ? "large" : "small");
        CSceneLogCapture log;
        delete m_pApp->m_pSkyboxScene;
        m_pApp->m_pSkyboxScene = new Scene(m_pDevice);
        m_pApp->m_bLargeSkybox = large;
        DiffuseMipLevels = 5;
        m_pApp->InitSkybox();
        EXPECT_EQ(1u, log.CountOf(large ? "Loading Skybox2048.vexa\n" : "Loading Skybox1024.vexa\n")) << log.Text();
        EXPECT_EQ(large ? "Skybox2048.vexa" : "Skybox1024.vexa", m_pApp->m_pSkyboxScene->GetFileName());
        EXPECT_EQ(5u, DiffuseMipLevels);
        GeomObject* sky = m_pApp->m_pSkyboxScene->GetGeomObject("Skybox01");
        ASSERT_NE(nullptr, sky);
        for (unsigned int i = 0; i < sky->GetNumMeshes(); ++i)
        {
            EXPECT_FALSE(sky->GetMesh(i)->m_bVisibilityTest);
            // The sky's diffuse textures have one level.
            Map* diffuse = sky->GetMesh(i)->GetMaterial()->GetMap(MapKind_Diffuse);
            ASSERT_NE(nullptr, diffuse);
            ASSERT_GT(diffuse->GetTextureCount(), 0);
            IDirect3DBaseTexture9* texture = diffuse->GetTextures()[0];
            ASSERT_NE(nullptr, texture);
            EXPECT_EQ(1u, texture->GetLevelCount());
        }
        EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    }
    DiffuseMipLevels = mipLevels;
    // Without "Skybox01" the draw does nothing, every frame.
    delete m_pApp->m_pSkyboxScene;
    m_pApp->m_pSkyboxScene = new Scene(m_pDevice);
    CDovenmere::s_pSkyboxObject = nullptr;
    CDovenmere::s_bSkyboxObjectLookedUp = false;
    m_pApp->m_pMainScene->SetActiveCamera(m_pApp->m_pMainScene->GetCamera("Camera01"));
    m_pDevice->ResetCounts();
    m_pApp->RenderSkybox();
    m_pApp->RenderSkybox();
    EXPECT_TRUE(CDovenmere::s_bSkyboxObjectLookedUp);
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    EXPECT_EQ(0u, m_pManager->GetCurrentLevel());
}

// Two shots of the world through the camera step, each with the sky drawn first.
// Drawing stays in one test: one device for every frame of the program.
TEST_F(SceneWorld, TwoShotsShowTheWorldWithTheSkyBehind)
{
    CSceneLogCapture log;
    m_pApp->m_bLargeSkybox = false;
    m_pApp->InitSkybox();
    DrawSkyBeyondTheFarPlane();
    SetTuning("CameraSelector.Enable", 1);
    SetTuning("CameraSelector.BlackTime", 3);
    SetTuning("CameraSelector.InitialCameraGroup", 5);
    m_pApp->InitCameras();
    ASSERT_GE(m_pApp->m_CameraSelector.m_Groups.m_Items.size(), 5u);
    // What the scene's set-up hides or draws in passes of its own, at the simple water quality.
    for (const char* pattern : {"Shadow_[bB]ox\\d+", "Landscape03", "Specularsun01", "Water01", "Water_fountain01",
                                "Bottom01", "bb_Ray\\d+"})
        for (GeomObject* object : m_pApp->m_pMainScene->GetGeomObjects(pattern))
            object->SetVisible(false, true);

    std::set<Camera*> shown;
    double shotStart = 0.0;
    for (const char* picture : {"SceneShot1.png", "SceneShot2.png"})
    {
        SCOPED_TRACE(picture);
        GetGlobalTimer()->SetTime(static_cast<float>(shotStart));
        m_pApp->ApplyControlledCameraTuning();
        Camera* camera = m_pApp->m_pMainScene->GetActiveCamera();
        ASSERT_NE(nullptr, camera);
        shown.insert(camera);
        const float duration = m_pApp->m_CameraSelector.m_fShotDuration;
        if (shown.size() == 1)
        {
            EXPECT_EQ(5, m_pApp->m_CameraSelector.m_Current.group);
        }

        // Mid-shot, fully faded in.
        GetGlobalTimer()->SetTime(static_cast<float>(shotStart + duration / 2));
        CRenderFrame frame(m_pDevice, 320, 240);
        ASSERT_TRUE(frame.IsValid());
        // A first pass prepares the materials and the camera's frustum.
        m_pApp->m_pMainScene->Render();
        for (int pass = 0; pass < 3; ++pass)
        {
            frame.Begin(0xFFFF00FF);
            m_pApp->ApplyControlledCameraTuning();
            m_pApp->RenderSkybox();
            m_pApp->m_pMainScene->Render();
            ASSERT_TRUE(frame.End());
        }
        EXPECT_FLOAT_EQ(1.0f, m_pApp->m_fFadeLevel);
        ASSERT_TRUE(frame.Save(picture));

        // Between draws the sky box is invisible.
        ASSERT_NE(nullptr, CDovenmere::s_pSkyboxObject);
        EXPECT_FALSE(CDovenmere::s_pSkyboxObject->IsVisible());

        int cleared = 0;
        std::set<DWORD> colours;
        for (UINT y = 0; y < frame.GetHeight(); y += 4)
            for (UINT x = 0; x < frame.GetWidth(); x += 4)
            {
                const DWORD pixel = frame.Pixel(x, y);
                cleared += pixel == 0xFF00FF;
                colours.insert(pixel & 0xF0F0F0);
            }
        EXPECT_EQ(0, cleared);
        EXPECT_GT(colours.size(), 40u);
        shotStart += duration;
    }
    EXPECT_EQ(2u, shown.size());
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}

// The world at the lowest and at the highest quality: the sky box follows the quality members.
// It draws in a process of its own (SceneQualityTest): a later device of one process draws nothing.
class SceneQualityWorld : public SceneWorld
{
};

TEST_F(SceneQualityWorld, LowestAndHighestQualityDrawTheWorld)
{
    CSceneLogCapture log;
    for (const char* pattern : {"Shadow_[bB]ox\\d+", "Landscape03", "Specularsun01", "Water01", "Water_fountain01",
                                "Bottom01", "bb_Ray\\d+"})
        for (GeomObject* object : m_pApp->m_pMainScene->GetGeomObjects(pattern))
            object->SetVisible(false, true);
    m_pApp->InitCameras();
    Camera* camera = m_pApp->m_pMainScene->GetCamera("Camera01");
    ASSERT_NE(nullptr, camera);
    m_pApp->m_pMainScene->SetActiveCamera(camera);
    m_pApp->m_d3dCaps.PixelShaderVersion = D3DPS_VERSION(2, 0);

    const struct
    {
        int quality;
        const char* pack;
        const char* picture;
    } cases[] = {{0, "Skybox1024.vexa", "QualityMinimal.png"}, {4, "Skybox2048.vexa", "QualityMaximal.png"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.picture);
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(c.quality);
        m_pApp->ApplyGraphicsQuality();
        EXPECT_EQ(c.quality == 0, m_pApp->m_bLowestQuality);
        EXPECT_EQ(c.quality == 0 ? 1 : 2, m_pApp->m_nWaterQuality);

        delete m_pApp->m_pSkyboxScene;
        m_pApp->m_pSkyboxScene = new Scene(m_pDevice);
        CDovenmere::s_pSkyboxObject = nullptr;
        CDovenmere::s_bSkyboxObjectLookedUp = false;
        m_pApp->InitSkybox();
        EXPECT_EQ(c.pack, m_pApp->m_pSkyboxScene->GetFileName());

        CRenderFrame frame(m_pDevice, 320, 240);
        ASSERT_TRUE(frame.IsValid());
        m_pApp->m_pMainScene->Render();
        for (int pass = 0; pass < 2; ++pass)
        {
            frame.Begin(0xFFFF00FF);
            m_pApp->RenderSkybox();
            m_pApp->m_pMainScene->Render();
            ASSERT_TRUE(frame.End());
        }
        ASSERT_TRUE(frame.Save(c.picture));
        int cleared = 0;
        std::set<DWORD> colours;
        for (UINT y = 0; y < frame.GetHeight(); y += 4)
            for (UINT x = 0; x < frame.GetWidth(); x += 4)
            {
                const DWORD pixel = frame.Pixel(x, y);
                cleared += pixel == 0xFF00FF;
                colours.insert(pixel & 0xF0F0F0);
            }
        EXPECT_EQ(0, cleared);
        EXPECT_GT(colours.size(), 40u);
    }
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}
} // namespace
