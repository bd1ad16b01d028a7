// The scene class over the demo world: the loading order with its log lines, the files its steps
// read and its progress total, the frame's steps in order, its states from tuning and its draw
// order, a picture of one frame, and the tuning groups that a change re-applies.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/FramePhases.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Octree.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>

#include <gtest/gtest.h>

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
DWORD FloatBits(float value)
{
    DWORD bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

class SceneLoading : public CSceneDeviceTest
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
        CSceneDeviceTest::TearDown();
    }

    // The scene class over the test device, with the shipped tuning values and no sound.
    CDovenmere* MakeApp(int disableSound)
    {
        DeleteApp();
        m_pApp = MakeSceneApp(m_pDevice, m_pManager);
        m_pApp->m_Tuning.LoadFromResource();
        // Small shadow pictures of its own keep the loads and frames quick.
        *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Width") = 1024.0f;
        *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Height") = 1024.0f;
        *m_pApp->m_Tuning.GetValuePtr("Shadow.Blur.ResultTextureSize") = 512.0f;
        m_pApp->m_Settings.Get("DisableSound") = SettingsValue(disableSound);
        // The highest quality: the large sky box, every feature the quality switches.
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(4);
        m_pApp->m_bSoundStartPending = false;
        m_pApp->m_bMusicStartPending = false;
        return m_pApp.get();
    }
    void DeleteApp()
    {
        DeleteSceneApp(m_pApp);
    }
    void SetTuning(const char* path, float value) { *m_pApp->m_Tuning.GetValuePtr(path) = value; }

    std::unique_ptr<CStandInEffects> m_pStandIns;
    std::unique_ptr<CDovenmere> m_pApp;
};

// Mounted before every other storage: notes each file the program asks for, as a line "[name]" at
// the place the log had then reached, and leaves the file to the storages behind it.
class CFileOrderRecorder : public Storage::IStorage
{
public:
    CFileOrderRecorder() : m_nStart(g_Log.GetText().size()) { GetMainStorage()->AddStorage(this, true); }
    ~CFileOrderRecorder() override { GetMainStorage()->RemoveStorage(this); }
    Storage::IStorageFile* OpenFile(const char* name) override
    {
        m_Opened.emplace_back(g_Log.GetText().size(), name);
        return nullptr;
    }
    void CloseFile(Storage::IStorageFile*) override {}
    bool FindFiles(const char*, std::vector<std::string>*) override { return false; }
    // The log since construction with the file lines put in.
    std::string Timeline() const
    {
        const std::string log = g_Log.GetText();
        std::string text;
        size_t at = m_nStart;
        for (const auto& opened : m_Opened)
        {
            text += log.substr(at, opened.first - at) + "[" + opened.second + "]\n";
            at = opened.first;
        }
        return text + log.substr(at);
    }

private:
    size_t m_nStart;
    std::vector<std::pair<size_t, std::string>> m_Opened;
};

// The steps of one frame as the step clock sees them: every step that begins outside any other,
// with the device calls made in it and in the steps inside it.
class CFrameStepRecorder
{
public:
    struct Step
    {
        EFramePhase phase;
        size_t firstCall; // the device's calls [firstCall, endCall)
        size_t endCall;
    };
    explicit CFrameStepRecorder(CCountingDevice* device) : m_pDevice(device)
    {
        m_Clock.SetSync(&CFrameStepRecorder::Sync, this);
        g_pFramePhaseClock = &m_Clock;
        m_Clock.Start();
    }
    ~CFrameStepRecorder() { g_pFramePhaseClock = nullptr; }
    // The top-level steps in order, and between them the calls made outside every step ("other").
    std::vector<Step> Steps()
    {
        m_Clock.Stop();
        g_pFramePhaseClock = nullptr;
        std::vector<Step> steps;
        EFramePhase previous = FramePhase_Other;
        size_t start = 0;
        for (const auto& mark : m_Marks)
        {
            // A segment that follows one outside every step begins a step of its own; the
            // segments of the steps inside it, and its own after them, add to it.
            if (mark.first == FramePhase_Other || previous == FramePhase_Other)
                steps.push_back(Step{mark.first, start, mark.second});
            else
                steps.back().endCall = mark.second;
            previous = mark.first;
            start = mark.second;
        }
        return steps;
    }

private:
    static void Sync(void* data)
    {
        CFrameStepRecorder* self = static_cast<CFrameStepRecorder*>(data);
        self->m_Marks.emplace_back(self->m_Clock.GetCurrent(), self->m_pDevice->GetCalls().size());
    }

    CCountingDevice* m_pDevice;
    CFramePhaseClock m_Clock;
    // At each step's start and end: the step that ran until then, and the device's call count.
    std::vector<std::pair<EFramePhase, size_t>> m_Marks;
};

// The index of each line in the log, in order; fails for a line missing or out of order.
void ExpectLinesInOrder(const std::string& log, const std::vector<std::string>& lines)
{
    size_t at = 0;
    for (const std::string& line : lines)
    {
        const size_t found = log.find(line + "\n", at);
        ASSERT_NE(std::string::npos, found) << "missing or out of order: " << line << "\n" << log;
        at = found + line.size();
    }
}

// One frame at the highest quality, step by step: the moves (camera, clock hands, scripts, yachts and
// fading, units, boids), the fog switched on, the sky, the hierarchy, the three pond passes and the
// pond, the main pass (its own hierarchy update, culling, sorting and drawing), grass, leaves, lamp
// glass and smoke, the simple water, the bats, the fog switched off, the projection shadows, the sun
// rays, the glow and, right after it, the sun's lens flare. Each drawing step draws in its own place.
void ExpectFrameStepsInOrder(CDovenmere* app, CCountingDevice* device)
{
    // The lens flare is no step of the loading; made here, it draws at least its visibility test.
    app->InitLensFlares();
    ASSERT_NE(nullptr, app->m_pLensFlares);
    device->ResetCounts();
    std::vector<CFrameStepRecorder::Step> steps;
    {
        CFrameStepRecorder recorder(device);
        ASSERT_EQ(S_OK, app->RenderScene());
        steps = recorder.Steps();
    }
    const std::vector<CCountingDevice::TCall>& calls = device->GetCalls();
    struct Expected
    {
        EFramePhase phase;
        int draws; // at least
    } const expected[] = {
        {FramePhase_Camera, 0},     {FramePhase_Animation, 0},   {FramePhase_Scripts, 0},  {FramePhase_Animation, 0},
        {FramePhase_Units, 0},      {FramePhase_Boids, 0},       {FramePhase_Sky, 6},      {FramePhase_Hierarchy, 0},
        {FramePhase_Refraction, 1}, {FramePhase_Reflection, 7},  {FramePhase_Specular, 1}, {FramePhase_Water, 1},
        {FramePhase_Hierarchy, 0},  {FramePhase_Culling, 0},     {FramePhase_Sort, 0},     {FramePhase_Draw, 20},
        {FramePhase_Grass, 0},      {FramePhase_Leaves, 1},      {FramePhase_Transparent, 1}, {FramePhase_Mixer, 0},
        {FramePhase_Boids, 0},      {FramePhase_Shadows, 1},     {FramePhase_SunRays, 1},  {FramePhase_Glow, 1},
        {FramePhase_Flares, 1},
    };
    std::string names;
    std::vector<CFrameStepRecorder::Step> named;
    // The fog switches between two steps, by the number of steps before them.
    std::vector<std::pair<size_t, DWORD>> fogSwitches;
    for (const CFrameStepRecorder::Step& step : steps)
    {
        if (step.phase != FramePhase_Other)
        {
            names += std::string(names.empty() ? "" : " ") + GetFramePhaseName(step.phase);
            named.push_back(step);
            continue;
        }
        for (size_t i = step.firstCall; i < step.endCall; ++i)
            if (calls[i].m_Call == CCountingDevice::Call_SetRenderState && calls[i].m_Args[0] == D3DRS_FOGENABLE)
                fogSwitches.emplace_back(named.size(), calls[i].m_Args[1]);
    }
    std::string expectedNames;
    for (const Expected& e : expected)
        expectedNames += std::string(expectedNames.empty() ? "" : " ") + GetFramePhaseName(e.phase);
    ASSERT_EQ(expectedNames, names);
    const auto drawsIn = [&calls](size_t first, size_t end) {
        int draws = 0;
        for (size_t i = first; i < end; ++i)
            draws += calls[i].m_Call == CCountingDevice::Call_DrawIndexedPrimitive ||
                     calls[i].m_Call == CCountingDevice::Call_DrawPrimitive ||
                     calls[i].m_Call == CCountingDevice::Call_DrawPrimitiveUP ||
                     calls[i].m_Call == CCountingDevice::Call_DrawIndexedPrimitiveUP;
        return draws;
    };
    for (size_t n = 0; n < named.size(); ++n)
        EXPECT_GE(drawsIn(named[n].firstCall, named[n].endCall), expected[n].draws)
            << GetFramePhaseName(named[n].phase) << " (step " << n << ")";
    // Nothing draws between the glow and the flare, and the flare's step draws the flare alone: its
    // visibility test and, when shown, its nine elements.
    const size_t glow = named.size() - 2, flares = named.size() - 1;
    EXPECT_EQ(0, drawsIn(named[glow].endCall, named[flares].firstCall));
    EXPECT_EQ(app->m_pLensFlares->GetLastFactor() > 0.0f ? 10 : 1,
              drawsIn(named[flares].firstCall, named[flares].endCall));
    // On after the boids' update, before the sky. Off after the bats: the wrapper sends the switch
    // with the first draw that follows, so the projection shadows, the sun rays, the glow and the
    // flares draw without fog, and the main pass with it.
    ASSERT_FALSE(fogSwitches.empty());
    EXPECT_EQ((std::pair<size_t, DWORD>(6, TRUE)), fogSwitches.front());
    DWORD fogOn = FALSE;
    std::vector<int> drawsWithFog(named.size(), 0), drawsWithoutFog(named.size(), 0);
    size_t step = 0;
    for (size_t i = 0; i < calls.size(); ++i)
    {
        while (step < named.size() && i >= named[step].endCall)
            ++step;
        if (calls[i].m_Call == CCountingDevice::Call_SetRenderState && calls[i].m_Args[0] == D3DRS_FOGENABLE)
            fogOn = calls[i].m_Args[1];
        const bool draw = calls[i].m_Call == CCountingDevice::Call_DrawIndexedPrimitive ||
                          calls[i].m_Call == CCountingDevice::Call_DrawPrimitive ||
                          calls[i].m_Call == CCountingDevice::Call_DrawPrimitiveUP ||
                          calls[i].m_Call == CCountingDevice::Call_DrawIndexedPrimitiveUP;
        if (draw && step < named.size() && i >= named[step].firstCall)
            ++(fogOn ? drawsWithFog : drawsWithoutFog)[step];
    }
    EXPECT_GT(drawsWithFog[15], 0);
    for (size_t late : {21, 22, 23, 24})
        EXPECT_EQ(0, drawsWithFog[late]) << GetFramePhaseName(named[late].phase);
}

TEST_F(SceneLoading, LoadingRunsItsStepsInOrderAndCountsEveryPackTowardsTheProgress)
{
    // The packs' element counts, as the loading screen's total takes them.
    int packs = 0;
    {
        Scene counter(m_pDevice);
        for (const char* pack : {"units.Vexa", "swans&ducks.Vexa", "dovenmere.Vexa", "Skybox2048.vexa"})
        {
            // Every pack ships with the program and counts towards the total.
            const int items = counter.ParseSceneFile(pack);
            EXPECT_GT(items, 0) << pack;
            packs += items;
        }
    }
    ASSERT_GT(packs, 0);

    struct Case
    {
        int disableSound;
        unsigned total;
    };
    for (const Case& c : {Case{1, unsigned(packs)}, Case{0, unsigned(packs) + 286u}})
    {
        SCOPED_TRACE(c.disableSound);
        CSceneLogCapture log;
        CDovenmere* app = MakeApp(c.disableSound);
        app->m_d3dCaps.PixelShaderVersion = D3DPS_VERSION(2, 0);
        std::unique_ptr<CFileOrderRecorder> files(new CFileOrderRecorder());
        ASSERT_EQ(S_OK, app->LoadScene());
        const std::string timeline = files->Timeline();
        files.reset();
        EXPECT_EQ(c.total, app->m_nExpectedItems);
        // Every step at the highest quality, by its log line or the files it reads: the shared environment
        // textures, the packs counted, the units' surface, the list of shadowed objects, the water's bump
        // texture, object lists and environment, the sky box, the fountain's environment, the leaves'
        // vertex programs, the hidden objects and the shadow boxes.
        ExpectLinesInOrder(timeline,
                           {"[Environment.dds]", "[Environment_shadow.dds]", "[Specular.dds]", "Loading scene...",
                            "[units.Vexa]", "[swans&ducks.Vexa]", "[dovenmere.Vexa]", "[Skybox2048.vexa]",
                            "Init units", "[Unit_walk01.bin]", "Init boids", "Init projection shadows",
                            "[shadowed.txt]", "Init glow", "Init cameras", "Init sounds", "Init water", "[Bump.dds]",
                            "[underwater.txt]", "[abovewater.txt]", "[SpecularObjects.txt]",
                            "[SpecularOccluders.txt]", "[Environment.dds]", "Init skybox", "Loading Skybox2048.vexa",
                            "Init environment-specular objects", "Init fountain", "[Environment_fountain.dds]",
                            "Init leaves", "[LeavesFogExp2.vsh]", "Init grass", "[HiddenObjects.txt]",
                            "Number of shadow boxes: 3"});
        EXPECT_EQ(2, app->m_nWaterQuality);
        EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
        EXPECT_EQ(0u, log.CountOf("Error at function COctreeManager")) << log.Text();

        Scene* scene = app->m_pMainScene;
        ASSERT_NE(nullptr, scene);
        // The unit packs load after the world.
        EXPECT_EQ("units.Vexa", scene->GetFileName());
        ASSERT_NE(nullptr, app->m_pSkyboxScene);
        EXPECT_NE(nullptr, app->m_pSkyboxScene->GetGeomObject("Skybox01"));
        // The shared environment textures, and the fountain's from the fountain's set-up.
        for (IDirect3DCubeTexture9* texture : app->m_pEnvironmentTextures)
            EXPECT_NE(nullptr, texture);

        // The octree holds the static objects but the three large landscape pieces.
        COctreeManager* octree = scene->GetOctreeManager();
        ASSERT_EQ(3u, octree->GetExcludedObjects().size());
        EXPECT_EQ(scene->GetGeomObject("Landscape01"), octree->GetExcludedObjects()[0]);
        EXPECT_EQ(scene->GetGeomObject("Snow_horizon01"), octree->GetExcludedObjects()[2]);
        ASSERT_GT(octree->GetStaticObjects().size(), 10u);
        for (const COctreeStaticObject* record : octree->GetStaticObjects())
            EXPECT_NE(scene->GetGeomObject("Landscape02"), record->m_pObject);
        EXPECT_FALSE(octree->GetRootNode()->m_Children.empty());

        // Hidden: the third landscape piece and the hidden-objects list.
        EXPECT_FALSE(scene->GetGeomObject("Landscape03")->IsVisible());
        EXPECT_FALSE(scene->GetGeomObject("Specularsun01")->IsVisible());
        EXPECT_TRUE(scene->GetGeomObject("Church01")->IsVisible());
        // The flag waves for ever; the rainbow adds its light.
        EXPECT_TRUE(scene->GetGeomObject("Flag01")->IsMeshAnimationRunning());
        // The cameras in their groups, the glow with its lists, the scene's tuning values.
        EXPECT_GE(app->m_CameraSelector.m_Groups.m_Items.size(), 5u);
        EXPECT_TRUE(app->m_Glow.IsEnabled());
        EXPECT_FALSE(app->m_Glow.GetObjects().empty());
        EXPECT_FALSE(app->m_Glow.GetOccluders().empty());
        EXPECT_EQ(scene->GetGeomObject("Lighthouse_lamp01"), app->m_Glow.GetObjects()[0]);
        // The glow runs with the shipped values: the explicit blur, one addition, the whole screen.
        EXPECT_EQ(80, app->m_Glow.GetTotalBlur());
        EXPECT_EQ(1, app->m_Glow.GetNumAdds());
        EXPECT_TRUE(app->m_Glow.GetUseAdvancedSettings());
        EXPECT_FALSE(app->m_Glow.GetUseTextureSpaceOptimization());
        EXPECT_FLOAT_EQ(0.2f, app->m_Glow.GetViewportExtents()[2]);
        EXPECT_EQ(&app->m_Tuning, scene->GetTuning());
        // The demo world has no grass objects: a controller without areas.
        ASSERT_NE(nullptr, app->m_pGrassController);
        EXPECT_TRUE(app->m_pGrassController->GetAreas().empty());

        if (c.disableSound == 1)
            ExpectFrameStepsInOrder(app, m_pDevice);

        app->DeleteSceneObjects();
        EXPECT_EQ(nullptr, app->m_pGrassController);
        for (IDirect3DCubeTexture9* texture : app->m_pEnvironmentTextures)
            EXPECT_EQ(nullptr, texture);
        app->DeleteSceneObjects(); // twice: nothing left to release
    }

    // The lowest quality on an adapter without pixel shader 1.4: nothing uses the environment textures,
    // and the steps that the quality switches off leave no line.
    CSceneLogCapture log;
    CDovenmere* app = MakeApp(1);
    app->m_Settings.Get("GraphicsQuality") = SettingsValue(0);
    ASSERT_EQ(S_OK, app->LoadScene());
    ExpectLinesInOrder(log.Text(), {"Loading scene...", "Init units", "Init boids", "Init cameras", "Init sounds",
                                    "Init water", "Init skybox", "Loading Skybox1024.vexa",
                                    "Init environment-specular objects", "Init fountain", "Init grass"});
    EXPECT_EQ(0u, log.CountOf("Init projection shadows"));
    EXPECT_EQ(0u, log.CountOf("Init leaves"));
    EXPECT_EQ(0, app->m_nWaterQuality);
    for (IDirect3DCubeTexture9* texture : app->m_pEnvironmentTextures)
        EXPECT_EQ(nullptr, texture);
    EXPECT_NE(nullptr, app->m_pMainScene->GetGeomObject("Church01"));
}

TEST_F(SceneLoading, PatternsThatAreNoRegularExpressionsAreLoggedAndMatchNothing)
{
    CDovenmere* app = MakeApp(1);
    app->m_pMainScene = new Scene(m_pDevice);
    for (const char* name : {"Tree02", "Tree02b", "Tree_branch02", "xTree02"})
        app->m_pMainScene->AddObject(new GeomObject(name));
    struct Case
    {
        const char* pattern;
        bool valid;
        std::vector<std::string> visited;
    };
    const Case cases[] = {
        {"Tree02", true, {"Tree02"}},
        {"Tree02.*", true, {"Tree02", "Tree02b"}},
        {"Tree.*02", true, {"Tree02", "Tree_branch02"}},
        {"Tree[02", false, {}},
        {"(Tree", false, {}},
        {"Nothing", true, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.pattern);
        CSceneLogCapture log;
        std::vector<std::string> visited;
        const bool valid = CDovenmere::ForEachGeomObject(app->m_pMainScene, c.pattern,
                                                         [&](GeomObject* object) { visited.push_back(object->GetName()); });
        EXPECT_EQ(c.valid, valid);
        EXPECT_EQ(c.visited, visited);
        EXPECT_EQ(c.valid ? 0u : 1u,
                  log.CountOf("Error: \"" + std::string(c.pattern) + "\" is no valid object name pattern ("));
    }
}

TEST_F(SceneLoading, TuningChangeReappliesOnlyTheGroupOfItsPath)
{
    CDovenmere* app = MakeApp(1);
    app->m_pMainScene = new Scene(m_pDevice);
    GeomObject* box = new GeomObject("Box01");
    GeomObject* ball = new GeomObject("Ball01");
    app->m_pMainScene->AddObject(box);
    app->m_pMainScene->AddObject(ball);
    ball->SetDebugFlags(GeomObject::DebugBox);
    for (const char* name : {"Camera1_20", "Camera2_20", "Camera3_20"})
        app->m_pMainScene->AddObject(new Camera(name));
    SetTuning("CameraSelector.InitialCameraGroup", 2);
    app->InitCameras();
    ASSERT_EQ(1, app->m_CameraSelector.m_nInitialGroup);

    const DWORD labels = GeomObject::DebugAxes | GeomObject::DebugName;
    struct Step
    {
        const char* path;
        float value;
        DWORD boxFlags;
        DWORD ballFlags;
        int initialGroup;
    };
    const Step steps[] = {
        {"Debug.DrawLabels", 1, labels, labels | GeomObject::DebugBox, 1},
        // Another group's path: the labels stay, the camera group is read again.
        {"CameraSelector.InitialCameraGroup", 3, labels, labels | GeomObject::DebugBox, 2},
        // Values that the frame reads itself, or of no group: nothing here.
        {"Fog.Mode", 0, labels, labels | GeomObject::DebugBox, 2},
        {"Debu", 0, labels, labels | GeomObject::DebugBox, 2},
        {"Debug.DrawLabels", 0, 0, GeomObject::DebugBox, 2},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.path);
        // Both values change; only the path's group is applied.
        SetTuning(step.path, step.value);
        if (std::strcmp(step.path, "CameraSelector.InitialCameraGroup") != 0)
            SetTuning("CameraSelector.InitialCameraGroup", 1);
        app->OnChange(step.path, step.value);
        EXPECT_EQ(step.boxFlags, box->GetDebugFlags());
        EXPECT_EQ(step.ballFlags, ball->GetDebugFlags());
        EXPECT_EQ(step.initialGroup, app->m_CameraSelector.m_nInitialGroup);
    }

    // The pond's texture mixer takes its two scroll speeds, and the animated objects their speeds, each only
    // from a path of its own group.
    app->m_pTextureMixer.reset(new TextureMixer(nullptr, nullptr, nullptr, 1.0f, 1.0f));
    Object* duck = new Object("Duck_Dummy_anim01");
    app->m_pMainScene->AddObject(duck);
    app->m_AnimatedObjects.push_back(duck);
    const float speeds[4] = {0.5f, -0.25f, 0.125f, 2.0f};
    const char* speedPaths[4] = {"Pond.TextureMixer.MoveSpeed1.x", "Pond.TextureMixer.MoveSpeed1.y",
                                 "Pond.TextureMixer.MoveSpeed2.x", "Pond.TextureMixer.MoveSpeed2.y"};
    for (int i = 0; i < 4; ++i)
        SetTuning(speedPaths[i], speeds[i]);
    SetTuning("AnimatedObjects.Matrix.Duck_Dummy_anim01.AnimationSpeed", 2.5f);
    const float duckSpeed = duck->GetAnimationSpeed();
    app->OnChange("Pond.TextureMixer.MoveSpeed2.y", 2.0f);
    for (int i = 0; i < 4; ++i)
        EXPECT_FLOAT_EQ(speeds[i], app->m_pTextureMixer->m_MoveSpeed[i]) << speedPaths[i];
    EXPECT_FLOAT_EQ(duckSpeed, duck->GetAnimationSpeed()) << "another group's value";
    SetTuning("Pond.TextureMixer.MoveSpeed1.x", 9.0f);
    app->OnChange("AnimatedObjects.Matrix.Duck_Dummy_anim01.AnimationSpeed", 2.5f);
    EXPECT_FLOAT_EQ(2.5f, duck->GetAnimationSpeed());
    EXPECT_FLOAT_EQ(0.5f, app->m_pTextureMixer->m_MoveSpeed[0]) << "another group's value";
    app->m_AnimatedObjects.clear();
    app->m_pTextureMixer.reset();
}

// The grass step over a scene without grass objects: a controller that draws nothing and logs
// nothing, frame after frame; the fog it gets is the first frame's, with its channels rounded
// and clamped; only "Grass.Generation" changes regenerate it, for the quality set at that time.
TEST_F(SceneLoading, GrassStepKeepsTheFirstFrameFogAndRegeneratesOnItsBranch)
{
    CDovenmere* app = MakeApp(1);
    app->m_pMainScene = new Scene(m_pDevice);
    Camera* camera = new Camera("Camera01");
    app->m_pMainScene->AddObject(camera);
    app->m_pMainScene->SetActiveCamera(camera);
    app->ApplyFog();
    EXPECT_FALSE(app->m_bGrassFogRead) << "no controller: nothing read";

    app->InitGrass();
    GrassController* grass = app->m_pGrassController;
    ASSERT_NE(nullptr, grass);
    EXPECT_EQ(4, grass->GetQuality());
    EXPECT_TRUE(grass->GetSurfaceObjects().empty());
    EXPECT_TRUE(grass->GetAreas().empty());

    SetTuning("Fog.Mode", 3.7f);
    SetTuning("Fog.GrassDensity", 0.01f);
    SetTuning("Fog.LinearStart", 10.0f);
    SetTuning("Fog.LinearEnd", 500.0f);
    SetTuning("Fog.Color.r", 0.5f);
    SetTuning("Fog.Color.g", 1.2f);
    SetTuning("Fog.Color.b", -0.1f);
    CSceneLogCapture log;
    m_pDevice->ResetCounts();
    for (int frame = 0; frame < 3; ++frame)
    {
        app->ApplyFog();
        // Changed after the first frame: the grass keeps what it got.
        SetTuning("Fog.Mode", 1.0f);
        SetTuning("Fog.Color.r", 0.0f);
        SetTuning("Fog.LinearEnd", 900.0f);
    }
    const GrassFogParameters& fog = grass->GetFogParameters();
    EXPECT_EQ(0xFF80FF00u, fog.m_Color);
    EXPECT_EQ(3, fog.m_nMode);
    EXPECT_EQ(0, fog.m_nReserved);
    EXPECT_FLOAT_EQ(0.01f, fog.m_fDensity);
    EXPECT_FLOAT_EQ(10.0f, fog.m_fLinearStart);
    EXPECT_FLOAT_EQ(500.0f, fog.m_fLinearEnd);
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    EXPECT_EQ(0u, m_pDevice->Count(Dev::Call_CreateVertexShader));
    EXPECT_EQ("", log.Text());

    // The quality of a regeneration is the setting's at the change.
    app->m_Settings.Get("GraphicsQuality") = SettingsValue(1);
    const struct
    {
        const char* path;
        int quality;
    } changes[] = {{"Grass.WaveSpeed.X", 4}, {"Grass.Generatio", 4}, {"Ambient.Grass.R", 4},
                   {"Grass.Generation.Detail", 1}};
    for (const auto& change : changes)
    {
        app->OnChange(change.path, 1.0f);
        EXPECT_EQ(change.quality, grass->GetQuality()) << change.path;
    }
    EXPECT_EQ(grass, app->m_pGrassController) << "regenerated in place";
}

// One device for every frame of the program: the states and the draw order of the frame, and
// its picture, in one test.
TEST_F(SceneLoading, FrameSetsItsStatesFromTuningAndDrawsTheSkyBeforeTheWorld)
{
    CSceneLogCapture log;
    CDovenmere* app = MakeApp(1);
    ASSERT_EQ(S_OK, app->LoadScene());
    // The glow and the units' shadow pass (it sets the ambient state per unit) have frames of
    // their own to test; here the world alone.
    app->m_bGlow = false;
    app->m_bProjectionShadows = false;

    // Ambient light: channels clamped to [0, 1] and rounded.
    SetTuning("Ambient.r", 1.5f);
    SetTuning("Ambient.g", -0.2f);
    SetTuning("Ambient.b", 0.5f);
    SetTuning("MipMapLODBias", -0.5f);
    // Fog: the channels truncated, not rounded.
    struct FogCase
    {
        float mode;
        float red;
        DWORD colour;
        bool linear;
    };
    for (const FogCase& c : {FogCase{3, 1.0f, 0xFFFF7F3F, true}, FogCase{0, 0.5f, 0xFF7F7F3F, false},
                             FogCase{2, 0.999f, 0xFFFE7F3F, false}})
    {
        SCOPED_TRACE(c.mode);
        SetTuning("Fog.Mode", c.mode);
        SetTuning("Fog.ColorR", c.red);
        SetTuning("Fog.ColorG", 0.5f);
        SetTuning("Fog.ColorB", 0.25f);
        SetTuning("Fog.LinearStart", 1000.0f + c.mode);
        SetTuning("Fog.LinearEnd", 9000.0f + c.mode);
        SetTuning("Fog.Density", 0.001f * (c.mode + 1));
        // A marker value shows what the frame left alone.
        for (D3DRENDERSTATETYPE state : {D3DRS_FOGSTART, D3DRS_FOGEND, D3DRS_FOGDENSITY})
            m_pManager->SetRenderState(state, 12345);
        m_pDevice->ResetCounts();
        ASSERT_EQ(S_OK, app->RenderScene());

        EXPECT_EQ(0xFFFF0080u, m_pManager->GetRenderState(D3DRS_AMBIENT));
        EXPECT_EQ(FloatBits(-0.5f), m_pManager->GetSamplerState(0, D3DSAMP_MIPMAPLODBIAS));
        EXPECT_EQ(FloatBits(-0.5f), m_pManager->GetSamplerState(1, D3DSAMP_MIPMAPLODBIAS));
        EXPECT_EQ(c.colour, m_pManager->GetRenderState(D3DRS_FOGCOLOR));
        EXPECT_EQ(DWORD(c.mode), m_pManager->GetRenderState(D3DRS_FOGVERTEXMODE));
        EXPECT_EQ(c.linear ? FloatBits(1000.0f + c.mode) : 12345u, m_pManager->GetRenderState(D3DRS_FOGSTART));
        EXPECT_EQ(c.linear ? FloatBits(9000.0f + c.mode) : 12345u, m_pManager->GetRenderState(D3DRS_FOGEND));
        EXPECT_EQ(c.linear ? 12345u : FloatBits(0.001f * (c.mode + 1)), m_pManager->GetRenderState(D3DRS_FOGDENSITY));
        // Fog is on for the world's draws, and off when the frame's draws are done.
        EXPECT_EQ(FALSE, m_pManager->GetRenderState(D3DRS_FOGENABLE));

        // In order: the fog switched for the world, then the sky's six faces without fog and depth
        // writes, then the world.
        const std::vector<Dev::TCall>& calls = m_pDevice->GetCalls();
        size_t fogOn = calls.size(), firstDraw = calls.size();
        for (size_t i = 0; i < calls.size(); ++i)
        {
            if (fogOn == calls.size() && calls[i].m_Call == Dev::Call_SetRenderState &&
                calls[i].m_Args[0] == D3DRS_FOGVERTEXMODE)
                fogOn = i;
            if (firstDraw == calls.size() && calls[i].m_Call == Dev::Call_DrawIndexedPrimitive)
                firstDraw = i;
        }
        EXPECT_LT(fogOn, firstDraw);
        const std::vector<Dev::TCall> draws = Calls(Dev::Call_DrawIndexedPrimitive);
        EXPECT_GT(draws.size(), 6u + 20u);
    }
    ASSERT_NE(nullptr, CDovenmere::s_pSkyboxObject);
    EXPECT_FALSE(CDovenmere::s_pSkyboxObject->IsVisible());

    // The shipped values, mid-shot of the first camera: the picture of a frame.
    app->m_Tuning.LoadFromResource();
    CRenderFrame frame(m_pDevice, 320, 240);
    ASSERT_TRUE(frame.IsValid());
    GetGlobalTimer()->SetTime(10.0f);
    for (int pass = 0; pass < 3; ++pass)
    {
        frame.Begin(0xFFFF00FF);
        ASSERT_EQ(S_OK, app->RenderScene());
        ASSERT_TRUE(frame.End());
    }
    ASSERT_TRUE(frame.Save("SceneFrame.png"));
    EXPECT_EQ(5, app->m_CameraSelector.m_Current.group);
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
    // Sky at the top: blue above red.
    const DWORD top = frame.Pixel(frame.GetWidth() / 2, 2);
    EXPECT_GT(int(top & 0xFF), int((top >> 16) & 0xFF)) << std::hex << top;
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}

// The frame binds through the wrapper, which skips what it believes the device holds and sends
// states only when a draw or a clear uses them: at every draw of the frame, at every quality (the
// simple water at the lowest, every pass at the highest), the bindings it believes and the states
// it caches are what the device answers, and at every clear the states a clear uses.
TEST_F(SceneLoading, WrapperBindingsAndStatesMatchTheDeviceAtEveryDraw)
{
    for (int quality = 0; quality <= 4; ++quality)
    {
        SCOPED_TRACE(quality);
        CSceneLogCapture log;
        CDovenmere* app = MakeApp(1);
        app->m_Settings.Get("GraphicsQuality") = SettingsValue(quality);
        ASSERT_EQ(S_OK, app->LoadScene());
        int draws = 0;
        std::string stale;
        m_pDevice->SetDrawHook([&]() {
            ++draws;
            const char* binding = m_pManager->FindStaleBinding();
            if (!binding)
                binding = m_pManager->FindStaleState();
            if (binding && stale.empty())
                stale = std::string(binding) + " at draw " + std::to_string(draws) + " in step " +
                        GetFramePhaseName(g_pFramePhaseClock ? g_pFramePhaseClock->GetCurrent() : FramePhase_Other);
        });
        // A clear uses the scissor test and sRGB writes of the render states.
        int clears = 0;
        m_pDevice->SetClearHook([&]() {
            ++clears;
            for (D3DRENDERSTATETYPE state : {D3DRS_SCISSORTESTENABLE, D3DRS_SRGBWRITEENABLE})
            {
                DWORD held = 0;
                m_pManager->GetDevice()->GetRenderState(state, &held);
                if (held != m_pManager->GetRenderState(state) && stale.empty())
                    stale = "render state " + std::to_string(state) + " at clear " + std::to_string(clears);
            }
        });
        CFramePhaseClock clock;
        g_pFramePhaseClock = &clock;
        clock.Start();
        for (float time : {10.0f, 10.04f, 10.08f})
        {
            GetGlobalTimer()->SetTime(time);
            ASSERT_EQ(S_OK, app->RenderScene());
        }
        g_pFramePhaseClock = nullptr;
        m_pDevice->SetDrawHook(nullptr);
        m_pDevice->SetClearHook(nullptr);
        EXPECT_GT(draws, 300);
        EXPECT_GT(clears, 10);
        EXPECT_EQ("", stale);
        EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    }
}

// With the program's own descriptions alone, a start and its first frame find an effect for every
// material: the shadow receivers' copies and the reflective materials choose once their maps are set.
TEST_F(SceneLoading, EveryMaterialOfTheWorldFindsItsEffectAtEveryQuality)
{
    m_pStandIns.reset();
    for (int quality : {0, 2, 4})
    {
        SCOPED_TRACE(quality);
        CSceneLogCapture log;
        CDovenmere* app = MakeApp(1);
        app->m_Settings.Get("GraphicsQuality") = SettingsValue(quality);
        app->m_d3dCaps.PixelShaderVersion = D3DPS_VERSION(2, 0);
        ASSERT_EQ(S_OK, app->LoadScene());
        EXPECT_EQ(quality >= 3 ? 1u : 0u, log.CountOf("Init projection shadows"));
        ASSERT_EQ(S_OK, app->RenderScene());
        EXPECT_EQ(0u, log.CountOf("FAILED to find suitable effect")) << log.Text();
    }
}
} // namespace
