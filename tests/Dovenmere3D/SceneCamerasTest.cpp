// The scene class's cameras and sky box over the demo world: the camera step in its modes,
// the sky-box set-up and draw, two shots of the world with the sky behind, and the world at
// the lowest and the highest quality.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/ControlledCamera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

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

// Keys held down as the test says; the cursor in the middle of the window, the mouse still.
class CHeldKeys : public IControlledCameraInput
{
public:
    SHORT KeyState(int virtualKey) override { return m_Down.count(virtualKey) ? SHORT(0x8000) : SHORT(0); }
    bool CursorPos(POINT* point) override
    {
        RECT rect = {};
        ::GetWindowRect(m_hWnd, &rect);
        *point = POINT{(rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2};
        return true;
    }
    void SetCursorPos(int, int) override {}
    bool WindowRect(HWND window, RECT* rect) override { return window && ::GetWindowRect(window, rect); }
    void PollMouse(int totals[4]) override { std::memset(totals, 0, 4 * sizeof(int)); }

    HWND m_hWnd = nullptr;
    std::set<int> m_Down;
};

// The free camera in the scene class's camera step, in a folder of its own for its views file,
// with the application's window and the keys of the test.
class SceneFreeCamera : public SceneCameras
{
protected:
    void SetUp() override
    {
        SceneCameras::SetUp();
        if (HasFatalFailure())
            return;
        char base[MAX_PATH];
        GetTempPathA(MAX_PATH, base);
        char folder[MAX_PATH];
        GetTempFileNameA(base, "cam", 0, folder);
        DeleteFileA(folder);
        ASSERT_TRUE(CreateDirectoryA(folder, nullptr));
        m_Folder = folder;
        GetCurrentDirectoryA(MAX_PATH, base);
        m_Previous = base;
        ASSERT_TRUE(SetCurrentDirectoryA(m_Folder.c_str()));
        m_hWnd = CreateWindowExA(0, "STATIC", "free camera", WS_POPUP, 40, 30, 320, 240, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(nullptr, m_hWnd);
        m_Keys.m_hWnd = m_hWnd;
        CControlledCamera::SetInput(&m_Keys);
        m_pApp->m_hWnd = m_hWnd;
    }
    void TearDown() override
    {
        // The free camera goes as at the end of the process, after the scene stopped using it.
        if (m_pApp && m_pApp->m_pMainScene)
            m_pApp->m_pMainScene->SetActiveCamera(nullptr);
        CControlledCamera::DestroyInstance();
        CControlledCamera::SetInput(nullptr);
        if (m_hWnd)
            DestroyWindow(m_hWnd);
        if (!m_Previous.empty())
            SetCurrentDirectoryA(m_Previous.c_str());
        if (!m_Folder.empty())
        {
            for (const char* name : {"ControlledCameraStates.bin", "ControlledCameraStates.bin.tmp"})
                DeleteFileA((m_Folder + "\\" + name).c_str());
            RemoveDirectoryA(m_Folder.c_str());
        }
        SceneCameras::TearDown();
    }
    // Sends the message through the application's window procedure; true when it asked to close.
    bool Send(UINT msg, WPARAM key)
    {
        MSG pending;
        while (PeekMessageA(&pending, m_hWnd, WM_CLOSE, WM_CLOSE, PM_REMOVE))
        {
        }
        m_pApp->m_bActive = 1;
        m_pApp->MsgProc(m_hWnd, msg, key, 0);
        const bool closing = PeekMessageA(&pending, m_hWnd, WM_CLOSE, WM_CLOSE, PM_REMOVE) != FALSE;
        EXPECT_EQ(closing, m_pApp->m_bActive == 0);
        return closing;
    }
    // Runs the message loop, whose timer moves the free camera, until the condition holds; the
    // minute is a hang guard that a busy machine's late timer messages stay far within.
    template <class Condition> bool PumpUntil(Condition condition)
    {
        const DWORD start = GetTickCount();
        while (!condition())
        {
            if (GetTickCount() - start > 60000)
                return false;
            MSG message;
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE))
            {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            Sleep(5);
        }
        return true;
    }

    HWND m_hWnd = nullptr;
    CHeldKeys m_Keys;
    std::string m_Folder;
    std::string m_Previous;
};

TEST_F(SceneFreeCamera, TuningMakesItTheActiveCameraItsKeysMoveItAndItsViewsAreStored)
{
    Camera* start = AddCamera("Camera01");
    D3DXMATRIX place;
    D3DXMatrixTranslation(&place, 100.0f, 200.0f, 300.0f);
    start->SetLocalMatrix(place);
    start->SetWorldMatrix(place);
    Scene* scene = m_pApp->m_pMainScene;
    scene->SetActiveCamera(start);
    m_pApp->m_bFirstFrameDrawn = true;

    SetTuning("ControlledCamera.Enable", 1);
    SetTuning("ControlledCamera.FOV", 0.8f);
    SetTuning("ControlledCamera.AspectRatio", 1.5f);
    SetTuning("ControlledCamera.FarPlane", 250000.0f);
    SetTuning("ControlledCamera.NearPlane", 300.0f);
    SetTuning("ControlledCamera.fForwardBackMoveSpeed", 3000.0f);
    SetTuning("ControlledCamera.fLeftRightMoveSpeed", 2500.0f);
    SetTuning("ControlledCamera.fUpDownMoveSpeed", 2000.0f);
    SetTuning("ControlledCamera.fYawRotationSpeed", 1.0f);
    SetTuning("ControlledCamera.fPitchRotationSpeed", 0.5f);
    SetTuning("ControlledCamera.fRollRotationSpeed", 0.25f);
    SetTuning("ControlledCamera.SwizzleYZ", 1.0f);
    m_pApp->ApplyControlledCameraTuning();

    CControlledCamera* camera = CControlledCamera::GetInstanceIfExists();
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(camera, scene->GetActiveCamera());
    EXPECT_EQ("ControlledCamera", camera->GetName());
    EXPECT_EQ(camera, g_pLastAppliedCamera);
    // It starts where the active camera was, in its own Y-up space.
    const D3DXVECTOR3 eye = camera->GetEye();
    EXPECT_FLOAT_EQ(100.0f, eye.x);
    EXPECT_FLOAT_EQ(300.0f, eye.y);
    EXPECT_FLOAT_EQ(200.0f, eye.z);
    EXPECT_FLOAT_EQ(0.8f, camera->GetFov());
    EXPECT_FLOAT_EQ(1.5f, camera->GetAspect());
    EXPECT_FLOAT_EQ(250000.0f, camera->GetFarPlane());
    EXPECT_FLOAT_EQ(300.0f, camera->GetNearPlane());
    EXPECT_EQ(3000.0f, camera->GetMoveSpeeds()[0]);
    EXPECT_EQ(2500.0f, camera->GetMoveSpeeds()[1]);
    EXPECT_EQ(2000.0f, camera->GetMoveSpeeds()[2]);
    EXPECT_EQ(0.25f, camera->GetRotationSpeeds()[0]);
    EXPECT_EQ(0.5f, camera->GetRotationSpeeds()[1]);
    EXPECT_EQ(1.0f, camera->GetRotationSpeeds()[2]);
    EXPECT_TRUE(camera->m_bSwapYZ);
    SetTuning("ControlledCamera.SwizzleYZ", 0.5f);
    m_pApp->ApplyControlledCameraTuning();
    EXPECT_FALSE(camera->m_bSwapYZ);
    EXPECT_EQ(camera, CControlledCamera::GetInstanceIfExists()) << "one free camera";

    // The up arrow: the key does not end the screen saver, and the timer moves the camera
    // forward by the tuned speed per step.
    m_Keys.m_Down = {VK_UP};
    EXPECT_FALSE(Send(WM_KEYDOWN, VK_UP));
    ASSERT_TRUE(PumpUntil([&] { return camera->GetEye().z > eye.z; }));
    m_Keys.m_Down.clear();
    const D3DXVECTOR3 moved = camera->GetEye();
    EXPECT_FLOAT_EQ(eye.x, moved.x);
    EXPECT_FLOAT_EQ(eye.y, moved.y);
    const float steps = (moved.z - eye.z) / 3000.0f;
    EXPECT_NEAR(std::round(steps), steps, 1e-3f);
    for (WPARAM key : {WPARAM(VK_LEFT), WPARAM(VK_INSERT), WPARAM('3'), WPARAM(VK_SHIFT)})
        EXPECT_FALSE(Send(WM_KEYDOWN, key)) << key;
    EXPECT_FALSE(Send(WM_LBUTTONDOWN, MK_LBUTTON));
    // Other keys still end it.
    EXPECT_TRUE(Send(WM_KEYDOWN, 'X'));

    // Ctrl+1 stores the view; the views file holds it after the camera has gone, as at exit.
    m_Keys.m_Down = {VK_CONTROL, '1'};
    ASSERT_TRUE(PumpUntil([&] { return camera->GetState(1).valid != 0; }));
    m_Keys.m_Down.clear();
    const D3DXVECTOR3 stored = camera->GetEye();
    // Back to a scene camera: the arrow keys end the screen saver again.
    SetTuning("ControlledCamera.Enable", 0);
    SetTuning("CameraSelector.Enable", 0);
    SetTuning("CameraNo", 0);
    m_pApp->ApplyControlledCameraTuning();
    EXPECT_EQ(start, scene->GetActiveCamera());
    EXPECT_TRUE(Send(WM_KEYDOWN, VK_UP));
    CControlledCamera::DestroyInstance();

    std::FILE* file = std::fopen("ControlledCameraStates.bin", "rb");
    ASSERT_NE(nullptr, file);
    std::vector<unsigned char> bytes(2000);
    bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
    std::fclose(file);
    ASSERT_EQ(1280u, bytes.size());
    EXPECT_EQ(1, bytes[128 + 108]);
    float storedEye[3];
    std::memcpy(storedEye, &bytes[128], sizeof(storedEye));
    EXPECT_EQ(stored.x, storedEye[0]);
    EXPECT_EQ(stored.y, storedEye[1]);
    EXPECT_EQ(stored.z, storedEye[2]);

    // Enabled again, the free camera starts at the stored view.
    SetTuning("ControlledCamera.Enable", 1);
    m_pApp->ApplyControlledCameraTuning();
    camera = CControlledCamera::GetInstanceIfExists();
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(camera, scene->GetActiveCamera());
    EXPECT_EQ(stored.x, camera->GetEye().x);
    EXPECT_EQ(stored.y, camera->GetEye().y);
    EXPECT_EQ(stored.z, camera->GetEye().z);
    EXPECT_EQ(1, camera->GetState(1).valid);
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
                                "Bottom01", "bb_Ray\\d+", "Bridge_volume\\d+"})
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
                                "Bottom01", "bb_Ray\\d+", "Bridge_volume\\d+"})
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

// The sky box's faces meet at seams, and each face's map asks for clamped addressing: near a seam the
// picture holds the face's own edge, never a blend with the face's opposite edge (with wrapped
// addressing that blend showed as a thin vertical line down the sky). In the pictures of the check
// every face has a gradient of 32 x 32 texels, red along u and green along v, about nine pixels a texel
// at the seams seen here: clamped, a row runs flat up to the seam and steps once; a blend adds a ramp
// of steps on either side. In a process of its own (SceneSkySeamTest), like every drawing test here.
class SceneSkySeamWorld : public SceneWorld
{
};

TEST_F(SceneSkySeamWorld, SkyBoxSeamsShowNoLineOfTheFacesOppositeEdges)
{
    CSceneLogCapture log;
    m_pApp->m_bLargeSkybox = true;
    m_pApp->InitSkybox();
    GeomObject* sky = m_pApp->m_pSkyboxScene->GetGeomObject("Skybox01");
    ASSERT_NE(nullptr, sky);
    std::vector<Map*> maps;
    for (unsigned int i = 0; i < sky->GetNumMeshes(); ++i)
    {
        Map* map = sky->GetMesh(i)->GetMaterial()->GetMap(MapKind_Diffuse);
        ASSERT_NE(nullptr, map);
        ASSERT_EQ(1u, map->GetTextureCount());
        if (std::find(maps.begin(), maps.end(), map) == maps.end())
            maps.push_back(map);
    }
    ASSERT_EQ(6u, maps.size());

    const UINT size = 32;
    IDirect3DTexture9* gradient = nullptr;
    ASSERT_EQ(S_OK, D3DXCreateTexture(m_pDevice, size, size, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &gradient));
    D3DLOCKED_RECT locked;
    ASSERT_EQ(S_OK, gradient->LockRect(0, &locked, nullptr, 0));
    for (UINT v = 0; v < size; ++v)
        for (UINT u = 0; u < size; ++u)
            static_cast<DWORD*>(static_cast<void*>(static_cast<char*>(locked.pBits) + v * locked.Pitch))[u] =
                D3DCOLOR_XRGB(16 + u * 7, 16 + v * 7, 64);
    gradient->UnlockRect(0);

    CRenderFrame frame(m_pDevice, 320, 240);
    ASSERT_TRUE(frame.IsValid());
    Scene* scene = m_pApp->m_pMainScene;
    // From the box's centre towards each of its four upright edges, which then run down the middle.
    const D3DXVECTOR3 edges[] = {{1, 1, 0}, {-1, 1, 0}, {-1, -1, 0}, {1, -1, 0}};
    std::vector<IDirect3DBaseTexture9*> own;
    for (int gradients = 0; gradients < 2; ++gradients)
    {
        if (gradients)
            for (Map* map : maps)
            {
                own.push_back(map->GetTextures()[0]);
                map->ClearTextures();
                map->AddTexture(gradient);
            }
        for (int seam = 0; seam < 4; ++seam)
        {
            SCOPED_TRACE(seam);
            if (!gradients && seam > 0)
                break;
            scene->SetActiveCamera(
                AddLookingCamera(scene, "TestSkySeam" + std::to_string(gradients * 4 + seam), D3DXVECTOR3(0, 0, 0),
                                 edges[seam] * 1000.0f));
            for (int pass = 0; pass < 2; ++pass)
            {
                frame.Begin(0xFFFF00FF);
                m_pApp->RenderSkybox();
                ASSERT_TRUE(frame.End());
            }
            if (seam == 0)
            {
                ASSERT_TRUE(frame.Save(gradients ? "SkySeam.png" : "SkySeamSky.png"));
            }
            const UINT middle = frame.GetWidth() / 2;
            if (!gradients)
            {
                // The sky as shipped, the seam on a pixel's centre: no column bends away from both its
                // neighbours down the sky.
                int longest = 0;
                UINT column = 0;
                for (UINT x = middle - 8; x < middle + 8; ++x)
                {
                    int rows = 0;
                    for (UINT y = 0; y < frame.GetHeight(); ++y)
                    {
                        int bend = 0;
                        for (int shift : {0, 8, 16})
                            bend += std::abs(2 * int((frame.Pixel(x, y) >> shift) & 0xFF) -
                                             int((frame.Pixel(x - 1, y) >> shift) & 0xFF) -
                                             int((frame.Pixel(x + 1, y) >> shift) & 0xFF));
                        rows += bend > 12;
                    }
                    if (rows > longest)
                    {
                        longest = rows;
                        column = x;
                    }
                }
                EXPECT_LT(longest, 20) << "a line down the sky in column " << column;
                continue;
            }
            // Along each row, the steps between neighbouring pixels within eight pixels of the seam: all
            // but the largest (the seam's own) stay small.
            int worst = 0, worstRow = 0;
            for (UINT y = 20; y < frame.GetHeight() - 20; ++y)
            {
                int total = 0, largest = 0;
                for (UINT x = middle - 8; x < middle + 8; ++x)
                {
                    int step = 0;
                    for (int shift : {0, 8, 16})
                        step += std::abs(int((frame.Pixel(x + 1, y) >> shift) & 0xFF) -
                                         int((frame.Pixel(x, y) >> shift) & 0xFF));
                    total += step;
                    largest = std::max(largest, step);
                }
                if (total - largest > worst)
                {
                    worst = total - largest;
                    worstRow = int(y);
                }
            }
            EXPECT_LT(worst, 40) << "a line beside the seam in row " << worstRow;
        }
    }
    for (size_t i = 0; i < maps.size() && i < own.size(); ++i)
    {
        maps[i]->ClearTextures();
        maps[i]->AddTexture(own[i]);
    }
    gradient->Release();
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}
