// The scene class's random fading billboards, sun rays, textured smoke, yachts and clock hands:
// small hand-built scenes for the rules, and the demo world with pictures of the moving features.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Modifiers.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <d3dx9.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "DemoWorldSupport.h"
#include "RenderFrame.h"
#include "SceneAppSupport.h"
#include "SceneTestSupport.h"

namespace
{
// Fixture over the test device with an app and an empty main scene. Its helpers add boxes,
// materials and dummies, and drive tuning values the way the running program does, for the
// billboard, smoke, yacht and clock-hand code.
class SceneBillboards : public CSceneResourceTest
{
protected:
    void SetUp() override
    {
        // The global timer goes into testing mode and is pinned to 0 before the base set-up and
        // the app exist, so each fader, trip and clock reading starts from a known time; tests
        // then move it only with SetTime.
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
        CSceneResourceTest::SetUp();
        // If the base set-up failed fatally there is no device to build the app over, so MakeApp
        // is skipped.
        if (HasFatalFailure())
            return;
        MakeApp();
    }
    void TearDown() override
    {
        // The app and its scene go first, while the base still holds the device and manager they
        // were built over.
        DeleteApp();
        CSceneResourceTest::TearDown();
    }
    void MakeApp()
    {
        m_pApp = MakeSceneApp(m_pDevice, m_pManager);
        // MakeSceneApp leaves the main scene to the caller; an empty one is made here so the Add
        // helpers and the Init methods have a scene to search.
        m_pApp->m_pMainScene = new Scene(m_pDevice);
    }
    void DeleteApp()
    {
        DeleteSceneApp(m_pApp);
    }

    Scene* MainScene() { return m_pApp->m_pMainScene; }
    Material* AddMaterial(const std::string& name)
    {
        Material* material = new Material();
        material->SetName(name);
        // The diffuse map is marked used so that AlphaByte and the texture-scroll checks find a
        // map on the material.
        material->SetMapUsed(MapKind_Diffuse, true);
        MainScene()->AddMaterial(material);
        return material;
    }
    // A geometry object with one box per material name, placed at x, under the parent or the root.
    GeomObject* AddObject(const std::string& name, const std::vector<std::string>& materials, float x = 0.0f,
                          Object* parent = nullptr)
    {
        GeomObject* object = new GeomObject(name.c_str());
        // Each name adds one box mesh, so mesh k carries materials[k]. A name already in the scene
        // reuses its material, so several objects can share one, as the sun-ray and smoke tests
        // need before their copies are made.
        for (const std::string& material : materials)
        {
            if (!MainScene()->GetMaterial(material))
                AddMaterial(material);
            Mesh* mesh = new Mesh(BoxRecord(material, D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1)), MainScene(),
                                  object, object->GetNumMeshes(), true);
            // With the visibility test off the box is never culled, so queue membership and the
            // visible flag depend only on the code under test.
            mesh->m_bVisibilityTest = false;
            object->AddMesh(mesh);
        }
        Place(object, x, 0.0f);
        // The parent link is made before the object joins the scene; the yacht scenes use it to
        // hang each yacht under its dummy.
        if (parent)
            parent->AddChild(object);
        MainScene()->AddObject(object);
        return object;
    }
    Object* AddDummy(const std::string& name, float x, float y)
    {
        // A plain object with no mesh, used for yacht markers and dummies and for the object that
        // only looks like a clock hand.
        Object* object = new Object(name.c_str());
        Place(object, x, y);
        MainScene()->AddObject(object);
        return object;
    }
    static void Place(Object* object, float x, float y)
    {
        // Both the local and world matrices are set, so the position holds even before any
        // UpdateHierarchy call.
        D3DXMATRIX m;
        D3DXMatrixTranslation(&m, x, y, 0.0f);
        object->SetLocalMatrix(m);
        object->SetWorldMatrix(m);
    }
    void SetTuning(const std::string& path, float value)
    {
        *m_pApp->m_Tuning.GetValuePtr(path) = value;
        m_pApp->m_Tuning.Notify(path);
    }
    // Reads the raw stored value, without notifying anything.
    float Tuning(const std::string& path) { return *m_pApp->m_Tuning.GetValuePtr(path); }
    static int AlphaByte(GeomObject* object)
    {
        // Reads mesh 0's diffuse map as a DiffuseMap, as AddMaterial set it up.
        Material* material = object->GetMesh(0)->GetMaterial();
        return static_cast<DiffuseMap*>(material->GetMap(MapKind_Diffuse))->GetAlpha();
    }
    static bool Queued(const RenderQueue& queue, GeomObject* object)
    {
        // Each part of the queue is treated as a GeomObjectPart; the result is true as soon as one
        // part belongs to the object.
        for (RenderQueueObjectPart* part : queue.GetParts())
            if (static_cast<GeomObjectPart*>(part)->GetOwner() == object)
                return true;
        return false;
    }

    std::unique_ptr<CDovenmere> m_pApp;
};

// The fade of one billboard: in over its fade-in time, full during its life, out over its
// fade-out time, then inactive and hidden; the opacity scales the byte.
TEST_F(SceneBillboards, BillboardFadesInShinesAndFadesOut)
{
    GeomObject* ray = AddObject("bb_Ray01", {"Sun_ray 01"});
    BillboardFader fader;
    // AddObject hides the object at once: a billboard stays invisible until it is started.
    BillboardFader::AddObject(ray, &fader);
    ASSERT_EQ(1u, fader.m_Billboards.size());
    EXPECT_FALSE(ray->IsVisible());
    FadingBillboard& billboard = fader.m_Billboards[0];
    EXPECT_FALSE(billboard.m_bActive);
    EXPECT_FLOAT_EQ(1.0f, billboard.m_fOpacity);

    // Per case: opacity set, time read, expected fade factor, expected byte, and whether the
    // billboard is still active; byte -1 marks an inactive case whose alpha is not read.
    struct Case
    {
        float opacity;
        float t;
        float alpha;
        int byte;
        bool active;
    };
    // Traced with fade-in 3 s, fade-out 4 s and life 100 s from time 0. At 1.5 s the fade-in gives
    // 1.5 / 3 = 0.5, and 255 x 0.5 = 127.5 truncates to 127. At 99 s the fade-out leaves (100 -
    // 99) / 4 = 0.25, byte 63. At 100 s the life is over. With opacity 0.44 the full byte is 112
    // and the half byte 56.
    const Case cases[] = {
        {1.0f, 1.5f, 0.5f, 127, true},    {1.0f, 50.0f, 1.0f, 255, true},  {1.0f, 99.0f, 0.25f, 63, true},
        {1.0f, 100.0f, 0.25f, -1, false}, {0.44f, 50.0f, 1.0f, 112, true}, {0.44f, 1.5f, 0.5f, 56, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "opacity " << c.opacity << " t " << c.t);
        // Opacity is set before Start in each case, and Start counts from the timer's current
        // time, so one billboard serves every case.
        billboard.SetOpacity(c.opacity);
        GetGlobalTimer()->SetTime(0.0f);
        // The arguments are fade-in, fade-out and whole life, as the expected alphas in the cases
        // show.
        billboard.Start(3.0f, 4.0f, 100.0f);
        GetGlobalTimer()->SetTime(c.t);
        billboard.Update();
        EXPECT_EQ(c.active, billboard.m_bActive);
        EXPECT_EQ(c.active, ray->IsVisible());
        if (c.active)
        {
            EXPECT_NEAR(c.alpha, billboard.m_fAlpha, 1e-5f);
            EXPECT_EQ(c.byte, AlphaByte(ray));
        }
    }
}

// Starting rules: a burst while none is active, single starts every 1 to 3 seconds up to the
// maximum, and the interval renewed even when nothing may start.
TEST_F(SceneBillboards, FaderStartsBurstsAndSingleBillboards)
{
    BillboardFader fader;
    // The opacity reaches only billboards that exist.
    fader.SetOpacity(0.44f);
    // Six rays against a maximum of three, so the cap, not the supply, is what stops further
    // starts.
    for (int i = 1; i <= 6; ++i)
        BillboardFader::AddObject(AddObject("bb_Ray0" + std::to_string(i), {"Sun_ray 01"}), &fader);
    for (const FadingBillboard& billboard : fader.m_Billboards)
        EXPECT_FLOAT_EQ(1.0f, billboard.m_fOpacity);
    // Counts the active flags directly, to check that the fader's own m_nActiveCount never drifts
    // from them.
    const auto active = [&fader] {
        int count = 0;
        for (const FadingBillboard& billboard : fader.m_Billboards)
            count += billboard.m_bActive;
        return count;
    };

    // No burst: one at a time until three are active, each 1 to 3 seconds after the previous.
    fader.SetLifeTimeRange(1000.0f, 1000.0f);
    fader.SetShowTimeRange(1.0f, 2.0f);
    fader.SetHideTimeRange(1.0f, 2.0f);
    fader.SetCounts(0, 3);
    std::vector<float> starts;
    int last = 0;
    // Steps of 0.05 s from 0 to 20 s; with no burst at most one start happens per frame, and the
    // drawn interval stays within 1 to 3 s.
    for (int step = 0; step <= 400; ++step)
    {
        const float t = step * 0.05f;
        GetGlobalTimer()->SetTime(t);
        fader.Update();
        ASSERT_EQ(active(), fader.m_nActiveCount);
        if (fader.m_nActiveCount > last)
            starts.push_back(t);
        ASSERT_LE(fader.m_nActiveCount - last, 1);
        last = fader.m_nActiveCount;
        ASSERT_GE(fader.m_fSpawnInterval, 1.0f);
        ASSERT_LE(fader.m_fSpawnInterval, 3.0f);
    }
    ASSERT_EQ(3u, starts.size());
    // With nothing active at the first update a ray starts at once, even with a burst count of 0.
    EXPECT_FLOAT_EQ(0.0f, starts[0]);
    for (size_t i = 1; i < starts.size(); ++i)
    {
        EXPECT_GE(starts[i] - starts[i - 1], 1.0f - 1e-3f);
        // The upper bound allows one 0.05 s frame beyond the 3 s interval, since a start waits for
        // the first update past it.
        EXPECT_LE(starts[i] - starts[i - 1], 3.0f + 0.05f + 1e-3f);
    }
    // At the maximum the interval still renews and nothing starts.
    const float interval = fader.m_fSpawnInterval;
    // 3.1 s past the end of the walk is longer than any interval, so one must have run out and a
    // new one been drawn.
    GetGlobalTimer()->SetTime(20.0f + 3.1f);
    fader.Update();
    EXPECT_EQ(3, fader.m_nActiveCount);
    EXPECT_NE(interval, fader.m_fSpawnInterval);
    // The opacity applies to every billboard now: no byte above 255 x 0.44.
    fader.SetOpacity(0.44f);
    GetGlobalTimer()->SetTime(100.0f);
    fader.Update();
    for (const FadingBillboard& billboard : fader.m_Billboards)
        if (billboard.m_bActive)
        {
            EXPECT_EQ(112, AlphaByte(billboard.m_pObject));
        }

    // A burst starts four at once whenever all have faded out, never more than exist.
    BillboardFader burst;
    for (int i = 1; i <= 6; ++i)
        BillboardFader::AddObject(MainScene()->GetGeomObject("bb_Ray0" + std::to_string(i)), &burst);
    burst.SetLifeTimeRange(5.0f, 5.0f);
    burst.SetShowTimeRange(1.0f, 1.0f);
    burst.SetHideTimeRange(1.0f, 1.0f);
    // Burst of four with a maximum of 0: the count stays at the burst size, so no single start is
    // added.
    burst.SetCounts(4, 0);
    GetGlobalTimer()->SetTime(200.0f);
    burst.Update();
    EXPECT_EQ(4, burst.m_nActiveCount);
    // Lives of 5 s from 200 end all four at exactly 205.
    GetGlobalTimer()->SetTime(205.0f);
    burst.Update();
    EXPECT_EQ(0, burst.m_nActiveCount) << "all four ended together";
    GetGlobalTimer()->SetTime(205.05f);
    burst.Update();
    EXPECT_EQ(4, burst.m_nActiveCount) << "the next frame starts a new burst";
    // The burst started at 205.05 ends at 210.05, so at 210.1 none is active, and the next update
    // asks for nine of six.
    burst.SetCounts(9, 0);
    GetGlobalTimer()->SetTime(210.1f);
    burst.Update();
    EXPECT_EQ(0, burst.m_nActiveCount);
    GetGlobalTimer()->SetTime(210.15f);
    burst.Update();
    EXPECT_EQ(6, burst.m_nActiveCount) << "a burst larger than the set starts every billboard";
}

// Sun rays: every "bb_Ray.*" object turns additive with its own material and moves to the
// sun-ray queue; only the numbered ones fade; the timing values bind with their defaults.
TEST_F(SceneBillboards, SunRaysMoveToTheirQueueAndFade)
{
    // A numbered ray, an unnumbered bb_Ray and a name without the bb_ prefix, each starting in the
    // main queue.
    GeomObject* numbered = AddObject("bb_Ray07", {"Sun_ray 01"});
    GeomObject* top = AddObject("bb_Ray_top", {"Sun_ray 01"});
    GeomObject* other = AddObject("Ray01", {"Sun_ray 01"});
    Scene* scene = MainScene();
    for (GeomObject* object : {numbered, top, other})
        ASSERT_TRUE(Queued(scene->GetRenderQueue(), object));
    m_pApp->InitSunRays();

    // Each bb_Ray object gets its own material, named the shared one plus "_" plus the object's
    // name; the object without the prefix keeps the shared material itself.
    EXPECT_EQ("Sun_ray 01_bb_Ray07", numbered->GetMesh(0)->GetMaterial()->GetName());
    EXPECT_EQ("Sun_ray 01_bb_Ray_top", top->GetMesh(0)->GetMaterial()->GetName());
    EXPECT_EQ("Sun_ray 01", other->GetMesh(0)->GetMaterial()->GetName());
    EXPECT_EQ(scene->GetMaterial("Sun_ray 01"), other->GetMesh(0)->GetMaterial());
    EXPECT_EQ(nullptr, scene->GetMaterial("Sun_ray 01_bb_Ray07")) << "the copy stays out of the scene's map";
    for (GeomObject* object : {numbered, top})
    {
        EXPECT_TRUE(Queued(m_pApp->m_SunRayQueue, object)) << object->GetName();
        EXPECT_FALSE(Queued(scene->GetRenderQueue(), object)) << object->GetName();
    }
    EXPECT_TRUE(Queued(scene->GetRenderQueue(), other));
    // Of the two moved rays only bb_Ray07 has a number after "bb_Ray", and it alone is handed to
    // the fader.
    ASSERT_EQ(1u, m_pApp->m_SunRayFader.m_Billboards.size());
    EXPECT_EQ(numbered, m_pApp->m_SunRayFader.m_Billboards[0].m_pObject);
    EXPECT_FALSE(numbered->IsVisible());
    EXPECT_TRUE(top->IsVisible()) << "never faded: always drawn";

    // The values exist with their defaults and reach the fader.
    const struct
    {
        const char* path;
        float value;
    } defaults[] = {{"SunRays.LifeTime.Min", 14},          {"SunRays.LifeTime.Max", 20},
                    {"SunRays.ShowTime.Min", 4},           {"SunRays.ShowTime.Max", 7},
                    {"SunRays.HideTime.Min", 4},           {"SunRays.HideTime.Max", 7},
                    {"SunRays.NumSimulateousRays.Min", 5}, {"SunRays.NumSimulateousRays.Max", 9},
                    {"SunRays.MaxOpacity", 1}};
    // Each default is read back from the tuning store after InitSunRays, which both creates the
    // values and binds them to the fader.
    for (const auto& value : defaults)
        EXPECT_FLOAT_EQ(value.value, Tuning(value.path)) << value.path;
    const BillboardFader& fader = m_pApp->m_SunRayFader;
    EXPECT_FLOAT_EQ(14.0f, fader.m_fLifeMin);
    EXPECT_FLOAT_EQ(7.0f, fader.m_fHideMax);
    // The count is truncated to an int, so 5.9 gives a burst of 5; the maximum keeps its default
    // of 9.
    SetTuning("SunRays.NumSimulateousRays.Min", 5.9f);
    EXPECT_EQ(5, fader.m_nBurstCount);
    EXPECT_EQ(9, fader.m_nMaxActive);
    // With a 0.5 s fade-in and half opacity, the update at 10 starts a burst clamped to the one
    // billboard. By 11 it is past its fade-in and well inside a 14 to 20 s life, so the byte is
    // 255 x 0.5 = 127.5, truncated to 127.
    SetTuning("SunRays.ShowTime.Min", 0.5f);
    SetTuning("SunRays.ShowTime.Max", 0.5f);
    SetTuning("SunRays.MaxOpacity", 0.5f);
    GetGlobalTimer()->SetTime(10.0f);
    m_pApp->m_SunRayFader.Update();
    GetGlobalTimer()->SetTime(11.0f);
    m_pApp->m_SunRayFader.Update();
    EXPECT_TRUE(numbered->IsVisible());
    EXPECT_EQ(127, AlphaByte(numbered));
}

// Switched off by the quality: the rays are hidden and out of the main queue, and no value is made.
TEST_F(SceneBillboards, SunRaysOffHidesThemEverywhere)
{
    GeomObject* ray = AddObject("bb_Ray01", {"Sun_ray 01"});
    GeomObject* top = AddObject("bb_Ray_top", {"Sun_ray 01"});
    for (GeomObject* object : {ray, top})
        ASSERT_TRUE(Queued(MainScene()->GetRenderQueue(), object));
    // Unlike InitSunRays, this moves nothing to the sun-ray queue and binds no value.
    m_pApp->HideSunRays();
    for (GeomObject* object : {ray, top})
    {
        EXPECT_FALSE(object->IsVisible());
        EXPECT_FALSE(Queued(MainScene()->GetRenderQueue(), object));
        EXPECT_FALSE(Queued(m_pApp->m_SunRayQueue, object));
    }
    EXPECT_FALSE(m_pApp->m_Tuning.Exists("SunRays.MaxOpacity"));
    EXPECT_TRUE(m_pApp->m_SunRayFader.m_Billboards.empty());
}

// Textured smoke: hidden billboards in name order with numbered material copies, the texture
// group from the name, one alpha for all and a noise modifier each.
TEST_F(SceneBillboards, SmokeBillboardsGetCopiesGroupsAndNoise)
{
    // Two names with a group, one with only a number, and one without the bb_ prefix; bb_Smoke2_1
    // has two meshes.
    AddObject("bb_Smoke3_2_back", {"Smoke"});
    AddObject("bb_Smoke2_1", {"Smoke", "Smoke_rim"});
    AddObject("bb_Smoke07", {"Smoke"});
    AddObject("Smoke_stack", {"Smoke"});
    m_pApp->InitTexturedSmoke();

    std::vector<std::string> names;
    for (GeomObject* object : m_pApp->m_SmokeObjects)
        names.push_back(object->GetName());
    // Sorted by the byte order of the names, where "0" comes before "2" and "3", so bb_Smoke07
    // leads although its number is the largest.
    ASSERT_EQ((std::vector<std::string>{"bb_Smoke07", "bb_Smoke2_1", "bb_Smoke3_2_back"}), names);
    // The copies are numbered in that sorted order. The number-only name falls in group "1_1"; the
    // others take the text after "bb_Smoke" as their group.
    const char* copies[] = {"Smoke_01", "Smoke_02", "Smoke_03"};
    const char* groups[] = {"1_1", "2_1", "3_2_back"};
    ASSERT_EQ(3u, m_pApp->m_NoiseModifiers.size());
    for (size_t i = 0; i < 3; ++i)
    {
        GeomObject* object = m_pApp->m_SmokeObjects[i];
        SCOPED_TRACE(object->GetName());
        EXPECT_FALSE(object->IsVisible());
        EXPECT_EQ(copies[i], object->GetMesh(0)->GetMaterial()->GetName());
        // Modifier i belongs to object i; the app holds the modifiers and the objects refer to
        // them.
        EXPECT_EQ(m_pApp->m_NoiseModifiers[i].get(), object->GetModifier(0));
        EXPECT_TRUE(m_pApp->m_Tuning.Exists(std::string("SmokeTextured.TextureAnim_Speed.") + groups[i]));
    }
    // Only mesh 0 gets a numbered copy; the rim mesh keeps the shared material.
    EXPECT_EQ("Smoke_rim", m_pApp->m_SmokeObjects[1]->GetMesh(1)->GetMaterial()->GetName());
    EXPECT_EQ(0, MainScene()->GetGeomObject("Smoke_stack")->GetModifierCount());
    EXPECT_FLOAT_EQ(1.0f, Tuning("SmokeTextured.Alpha"));

    // One alpha for every copy: the byte of value x 255, its low eight bits.
    for (const auto& c : {std::make_pair(0.5f, 127), std::make_pair(1.2f, 50), std::make_pair(0.7f, 178)})
    {
        SetTuning("SmokeTextured.Alpha", c.first);
        for (GeomObject* object : m_pApp->m_SmokeObjects)
            EXPECT_EQ(c.second, AlphaByte(object)) << object->GetName() << " " << c.first;
    }
    // The shared material stays at full alpha, since the value is written only into the copies.
    EXPECT_EQ(255, static_cast<DiffuseMap*>(MainScene()->GetMaterial("Smoke")->GetMap(MapKind_Diffuse))->GetAlpha());

    // A group's speed scrolls the texture of its billboards alone, along v.
    SetTuning("SmokeTextured.TextureAnim_Speed.2_1", 0.08f);
    const TextureTransformationParameters scroll =
        m_pApp->m_SmokeObjects[1]->GetMesh(0)->GetMaterial()->GetMap(MapKind_Diffuse)->GetTextureTransformation();
    EXPECT_FLOAT_EQ(0.08f, scroll.scrollSpeedV);
    EXPECT_FLOAT_EQ(0.0f, scroll.scrollSpeedU);
    EXPECT_FLOAT_EQ(1.0f, scroll.scaleU);
    for (size_t i : {0u, 2u})
        EXPECT_FLOAT_EQ(0.0f, m_pApp->m_SmokeObjects[i]
                                  ->GetMesh(0)
                                  ->GetMaterial()
                                  ->GetMap(MapKind_Diffuse)
                                  ->GetTextureTransformation()
                                  .scrollSpeedV);
}

TEST_F(SceneBillboards, WithoutSmokeNothingIsBound)
{
    // The fixture's scene is empty, so no smoke object matches and neither the alpha nor the noise
    // values are created.
    m_pApp->InitTexturedSmoke();
    EXPECT_TRUE(m_pApp->m_SmokeObjects.empty());
    EXPECT_FALSE(m_pApp->m_Tuning.Exists("SmokeTextured.Alpha"));
    EXPECT_FALSE(m_pApp->m_Tuning.Exists("SmokeTextured.Noise.Scale"));
}

// The hands turn from their initial placement by the local time of day (testing mode: 01:35:25
// at time 0 of the global timer).
TEST_F(SceneBillboards, ClockHandsShowTheTimeOfDay)
{
    // Both hands stand at x = 40 with one material; InitClockHands finds them by their hour and
    // minute names.
    GeomObject* hour = AddObject("Clock_Arrow_hour01", {"Clock_hands 01"}, 40.0f);
    GeomObject* minute = AddObject("Clock_Arrow_min01", {"Clock_hands 01"}, 40.0f);
    // This placement is what the hands turn from: each expected matrix below is a turn applied
    // before it.
    D3DXMATRIX initial;
    D3DXMatrixRotationX(&initial, 1.5707964f);
    initial._41 = 40.0f;
    initial._42 = -2056.0f;
    hour->SetLocalMatrix(initial);
    minute->SetLocalMatrix(initial);
    // Only the hour hand starts static, so the final check shows that the hand code clears the
    // flag.
    hour->SetStatic(true);
    m_pApp->InitClockHands();
    ASSERT_EQ(1u, m_pApp->m_HourHands.size());
    ASSERT_EQ(1u, m_pApp->m_MinuteHands.size());

    struct Case
    {
        float seconds;
        float hours;
        float minutes;
    };
    // At 0 s the time is 01:35:25. The hour angle uses hours plus minutes / 60 and ignores
    // seconds; the minute angle uses minutes plus seconds / 60. 50075 s is 13 h 54 min 35 s later,
    // which gives 15:30:00. 45 s more moves only the minute hand, to 30.75.
    const Case cases[] = {
        {0.0f, 1.0f + 35.0f / 60.0f, 35.0f + 25.0f / 60.0f},
        {50075.0f, 15.5f, 30.0f},
        {50075.0f + 45.0f, 15.5f, 30.75f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "at " << c.seconds << " s");
        GetGlobalTimer()->SetTime(c.seconds);
        m_pApp->UpdateClockHands();
        D3DXMATRIX turn;
        D3DXMatrixRotationZ(&turn, -(c.hours * 0.523333371f));
        // With D3DX row vectors, turn * initial rotates about z in the hand's own frame first,
        // then applies the initial placement.
        ExpectMatrixNear(turn * initial, hour->GetLocalMatrix(), 1e-4f);
        D3DXMatrixRotationZ(&turn, -(c.minutes * 0.104666673f));
        ExpectMatrixNear(turn * initial, minute->GetLocalMatrix(), 1e-4f);
    }
    EXPECT_FALSE(hour->IsStatic());
}

// A small pond with both yachts: markers in name order, the eight trips, one speed for all.
class SceneYachts : public SceneBillboards
{
protected:
    void AddYachtScene(bool secondYacht)
    {
        // Path 1 along y = 0, named so that byte order differs from number order; path 2 along y = 5000.
        AddDummy("Yacht01_1", 0, 0);
        AddDummy("Yacht01_10", 1000, 0);
        AddDummy("Yacht01_9", 2000, 0);
        AddDummy("Yacht02_1", 0, 5000);
        AddDummy("Yacht02_2", 1000, 5000);
        AddDummy("Yacht02_3", 2000, 5000);
        // Sets L1, L2, R1 and R2 get materials 01 and 02 only; InitYachts looks for more per set
        // and logs each one it misses.
        for (const char* stem : {"Yacht_L1 ", "Yacht_L2 ", "Yacht_R1 ", "Yacht_R2 "})
            for (int i = 1; i <= 2; ++i)
                AddMaterial(stem + std::string("0") + std::to_string(i));
        // Each yacht hangs under its own dummy, which InitYachts finds by the "Dummy_" name.
        AddObject("Yacht01", {"Yacht_L1 01", "Yacht_L1 02"}, 0.0f, AddDummy("Dummy_Yacht01", 0, 0));
        if (secondYacht)
            AddObject("Yacht02", {"Yacht_R1 01", "Yacht_R1 02"}, 0.0f, AddDummy("Dummy_Yacht02", 2000, 0));
        // The yachts' world matrices follow their dummies only after this update.
        MainScene()->GetRoot()->UpdateHierarchy();
    }
    // Returns the path's control-point x values in order and writes the last point's y; the paths
    // here are straight, so one y stands for all.
    static std::vector<float> PathXs(YachtTrip& trip, float* y)
    {
        std::vector<float> xs;
        for (const CSpline::TControlPoint& point : trip.m_PathMovement.GetPath().GetPoints())
        {
            xs.push_back(point.m_Position.x);
            *y = point.m_Position.y;
        }
        return xs;
    }
};

TEST_F(SceneYachts, EightTripsSailTheMarkersBothWays)
{
    AddYachtScene(true);
    CSceneLogCapture log;
    m_pApp->InitYachts();
    // Materials 03 to 08 of every set are missing.
    EXPECT_EQ(24u, log.CountOf("Failed to find yacht material "));
    // One log line for each missing name, down to the last set's material 08.
    EXPECT_EQ(1u, log.CountOf("Failed to find yacht material Yacht_R2 08\n"));
    std::vector<YachtTrip>& trips = m_pApp->m_Yachts.m_Items;
    // Eight trips: two yachts, each on two paths with two material sets.
    ASSERT_EQ(8u, trips.size());
    // Markers are taken in name order: Yacht01_1, Yacht01_10 and Yacht01_9 give x = 0, 1000, 2000,
    // where number order would give 0, 2000, 1000.
    const std::vector<float> forward = {0, 1000, 2000}, backward = {2000, 1000, 0};
    // Yacht01 uses the L sets and Yacht02 the R sets, alternating from trip to trip.
    const char* materials[] = {"Yacht_L1 01", "Yacht_L2 01", "Yacht_L1 01", "Yacht_L2 01",
                               "Yacht_R1 01", "Yacht_R2 01", "Yacht_R1 01", "Yacht_R2 01"};
    for (size_t i = 0; i < trips.size(); ++i)
    {
        SCOPED_TRACE(testing::Message() << "trip " << i + 1);
        float y = -1;
        EXPECT_EQ(i < 4 ? forward : backward, PathXs(trips[i], &y));
        // (i / 2) % 2 runs 0, 0, 1, 1, 0, 0, 1, 1, so trips come in pairs per path: path 1 at y =
        // 0, path 2 at y = 5000.
        EXPECT_FLOAT_EQ((i / 2) % 2 == 0 ? 0.0f : 5000.0f, y);
        EXPECT_EQ(i < 4 ? "Yacht01" : "Yacht02", trips[i].m_pYacht->GetName());
        EXPECT_EQ(i < 4 ? "Dummy_Yacht01" : "Dummy_Yacht02", trips[i].m_pDummy->GetName());
        ASSERT_EQ(2u, trips[i].m_Materials.size());
        EXPECT_EQ(materials[i], trips[i].m_Materials[0]->GetName());
    }
    EXPECT_FLOAT_EQ(100000.0f, Tuning("Yacht.Speed"));

    // One speed for all eight trips: one second at 500 from each path's start.
    SetTuning("Yacht.Speed", 500.0f);
    for (size_t i = 0; i < trips.size(); ++i)
    {
        // A fresh probe per trip takes the movement's position without moving the scene's yacht.
        Object probe("Probe");
        trips[i].m_PathMovement.GetTimer().SetTime(1.0f);
        trips[i].m_PathMovement.Update(&probe);
        // Forward trips start at x = 0 and reach 500; backward trips start at 2000 and reach 1500.
        EXPECT_NEAR(i < 4 ? 500.0f : 1500.0f, probe.GetLocalMatrix()._41, 5.0f) << "trip " << i + 1;
        // 2000 units at 500 a second take 4 s, so after 1 s no trip has finished.
        EXPECT_FALSE(trips[i].m_PathMovement.IsFinished());
    }
}

// "Yacht.Speed" 0 would divide the path's length by zero and never end a trip: it is refused.
TEST_F(SceneYachts, ZeroSpeedIsRefused)
{
    // Only Yacht01 exists, giving four forward trips, and 400 is set before InitYachts so they
    // start at that speed.
    AddYachtScene(false);
    SetTuning("Yacht.Speed", 400.0f);
    m_pApp->InitYachts();
    ASSERT_NE(nullptr, m_pApp->m_pCurrentYachtTrip);
    CSceneLogCapture log;
    SetTuning("Yacht.Speed", 0.0f);
    // The start is drawn within the path's duration. With 0 refused the speed stays 400, so the
    // duration stays 2000 / 400 = 5 s and the start stays finite.
    m_pApp->m_pCurrentYachtTrip->SetRandomStartTime();
    const double start = m_pApp->m_pCurrentYachtTrip->m_PathMovement.GetTimer().GetTime();
    EXPECT_TRUE(std::isfinite(start));
    EXPECT_LE(start, 2000.0 / 400.0 + 0.5);
    EXPECT_GE(log.CountOf("Error: path speed 0 refused"), 1u) << log.Text();
    Object probe("Probe");
    // The movement keeps its old speed: 1 s at 400 places the probe at x = 400.
    m_pApp->m_pCurrentYachtTrip->m_PathMovement.GetTimer().SetTime(1.0f);
    m_pApp->m_pCurrentYachtTrip->m_PathMovement.Update(&probe);
    EXPECT_NEAR(400.0f, probe.GetLocalMatrix()._41, 5.0f);
}

// A trip ends at the end of its path: the yacht hides, its modifiers go, and the next trip sets
// off after a wait between the tuned minimum and maximum.
TEST_F(SceneYachts, NextTripStartsAfterTheWait)
{
    AddYachtScene(true);
    // 2000 units at 1000 a second make each trip last 2 s; the wait is drawn from 5 to 10 s.
    SetTuning("Yacht.Speed", 1000.0f);
    SetTuning("Yacht.WaitTime.Min", 5.0f);
    SetTuning("Yacht.WaitTime.Max", 10.0f);
    m_pApp->InitYachts();
    YachtTrip* first = m_pApp->m_pCurrentYachtTrip;
    ASSERT_NE(nullptr, first);
    EXPECT_TRUE(first->m_pYacht->IsVisible());
    EXPECT_EQ(first->m_Materials[0], first->m_pYacht->GetMesh(0)->GetMaterial());
    // While a trip runs, its dummy carries one modifier and its yacht two; all of them go when the
    // trip ends.
    EXPECT_EQ(1, first->m_pDummy->GetModifierCount());
    EXPECT_EQ(2, first->m_pYacht->GetModifierCount());

    GeomObject* yachts[] = {MainScene()->GetGeomObject("Yacht01"), MainScene()->GetGeomObject("Yacht02")};
    float finished = -1.0f, restarted = -1.0f;
    // Up to 40 s in 0.05 s steps, stopping at the first frame the next trip shows its yacht; 40 s
    // covers a 2 s trip, a wait of at most 10 s and the next start.
    for (int step = 0; step < 800 && restarted < 0.0f; ++step)
    {
        const float t = step * 0.05f;
        GetGlobalTimer()->SetTime(t);
        m_pApp->UpdateYachts();
        const bool visible = yachts[0]->IsVisible() || yachts[1]->IsVisible();
        ASSERT_FALSE(yachts[0]->IsVisible() && yachts[1]->IsVisible()) << "one yacht at a time";
        // The first frame with no yacht visible marks the end of the first trip, whose wait has
        // been drawn by then.
        if (!visible && finished < 0.0f)
        {
            finished = t;
            EXPECT_EQ(0, first->m_pDummy->GetModifierCount());
            EXPECT_EQ(0, first->m_pYacht->GetModifierCount());
            EXPECT_GE(first->m_fWait, 5.0f);
            EXPECT_LE(first->m_fWait, 10.0f);
        }
        if (visible && finished >= 0.0f)
            restarted = t;
        if (visible)
        {
            // The dummy stays on the line of its markers.
            const D3DXVECTOR3 at = *m_pApp->m_pCurrentYachtTrip->m_pDummy->GetWorldPosition();
            // At timer 0 the dummy may not have moved yet, so its line is checked only once the
            // trip's timer has advanced.
            if (m_pApp->m_pCurrentYachtTrip->m_PathMovement.GetTimer().GetTime() > 0.0)
            {
                EXPECT_TRUE(std::fabs(at.y) < 1.0f || std::fabs(at.y - 5000.0f) < 1.0f) << at.y;
            }
        }
        // Updating the hierarchy after each step keeps the dummy's world position in step with its
        // movement for the next frame.
        MainScene()->GetRoot()->UpdateHierarchy();
    }
    ASSERT_GE(finished, 0.0f) << "the first trip ends within two seconds";
    EXPECT_LE(finished, 2.5f);
    ASSERT_GE(restarted, 0.0f);
    // About one frame of slack below and two above, since both the end and the restart are seen
    // only at the first 0.05 s step past them.
    EXPECT_GE(restarted - finished, 5.0f - 0.06f);
    EXPECT_LE(restarted - finished, 10.0f + 0.11f);
    EXPECT_NE(first, m_pApp->m_pCurrentYachtTrip) << "never the same trip twice in a row";
}

// Missing yacht objects or markers are skipped with a log line; without any trip nothing moves.
TEST_F(SceneYachts, MissingObjectsAreSkipped)
{
    {
        // The inner block ends the first log capture before the app is rebuilt.
        AddYachtScene(false);
        CSceneLogCapture log;
        m_pApp->InitYachts();
        EXPECT_EQ(1u, log.CountOf("Failed to find yacht objects Yacht02 and Dummy_Yacht02\n"));
        EXPECT_EQ(4u, m_pApp->m_Yachts.m_Items.size());
    }
    DeleteApp();
    // The rebuilt app has an empty scene: no markers and no yachts.
    MakeApp();
    CSceneLogCapture log;
    m_pApp->InitYachts();
    EXPECT_EQ(1u, log.CountOf("Failed to find the markers of yacht path 1\n"));
    EXPECT_EQ(1u, log.CountOf("Failed to find yacht objects Yacht01 and Dummy_Yacht01\n"));
    EXPECT_TRUE(m_pApp->m_Yachts.m_Items.empty());
    EXPECT_EQ(nullptr, m_pApp->m_pCurrentYachtTrip);

    // No yacht and no clock hand: the frame's steps leave the scene alone.
    Object* notAHand = AddDummy("Clock_Arrow", 40, 0);
    // Named like a hand but not one; marking it static lets any change by the hand code show.
    notAHand->SetStatic(true);
    const D3DXMATRIX before = notAHand->GetLocalMatrix();
    m_pApp->InitClockHands();
    EXPECT_TRUE(m_pApp->m_HourHands.empty());
    EXPECT_TRUE(m_pApp->m_MinuteHands.empty());
    GetGlobalTimer()->SetTime(50075.0f);
    m_pApp->UpdateYachts();
    m_pApp->UpdateClockHands();
    EXPECT_EQ(nullptr, m_pApp->m_pCurrentYachtTrip);
    EXPECT_TRUE(m_pApp->m_Yachts.m_Items.empty());
    // Bit-for-bit comparison: a write that changes any element fails it.
    EXPECT_EQ(0, memcmp(&before, &notAHand->GetLocalMatrix(), sizeof(before)));
    EXPECT_TRUE(notAHand->IsStatic());
}

// The demo world: its smoke, sun rays and clock, the yachts once the pond's pack is in the scene,
// and pictures of them moving.
class SceneMovingPictures : public SceneBillboards
{
protected:
    // Mounts CStandInEffects for the four packs below before any test loads the world.
    void SetUp() override
    {
        SceneBillboards::SetUp();
        if (HasFatalFailure())
            return;
        m_pStandIns.reset(new CStandInEffects());
        for (const char* pack : {"dovenmere.Vexa", "swans&ducks.Vexa", "Skybox1024.vexa", "Skybox2048.vexa"})
            m_pStandIns->AddMissing(pack);
        m_pStandIns->Mount();
    }
    void TearDown() override
    {
        // The app and its world go before the mounted effects are released, the reverse of the
        // set-up.
        SceneBillboards::TearDown();
        m_pStandIns.reset();
    }
    void Load()
    {
        // The empty scene from MakeApp is deleted and the pointer cleared before LoadScene fills
        // m_pMainScene again.
        delete m_pApp->m_pMainScene;
        m_pApp->m_pMainScene = nullptr;
        // The values are loaded from the resource, and four are then overwritten without Notify;
        // LoadScene binds them later and picks up these figures, as the burst count of 4 below
        // shows.
        m_pApp->m_Tuning.LoadFromResource();
        // Small figures of its own for the world's twelve rays: bursts of four, at most seven,
        // each living 20 to 40 seconds.
        for (const auto& value : std::vector<std::pair<const char*, float>>{{"SunRays.NumSimulateousRays.Min", 4.0f},
                                                                           {"SunRays.NumSimulateousRays.Max", 7.0f},
                                                                           {"SunRays.LifeTime.Min", 20.0f},
                                                                           {"SunRays.LifeTime.Max", 40.0f}})
            *m_pApp->m_Tuning.GetValuePtr(value.first) = value.second;
        // Sound off and quality 4, with the pending sound and music starts cleared.
        m_pApp->m_Settings.Get("DisableSound") = SettingsValue(1);
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(4);
        m_pApp->m_bSoundStartPending = false;
        m_pApp->m_bMusicStartPending = false;
        m_pApp->m_d3dCaps.PixelShaderVersion = D3DPS_VERSION(2, 0);
        m_pApp->m_d3dsdBackBuffer.Width = 320;
        m_pApp->m_d3dsdBackBuffer.Height = 240;
        m_pApp->m_bLowestQuality = false;
        m_pApp->m_bEnvBumpOff = false;
        m_pApp->m_nWaterQuality = 2;
        // The bump texture is read from test storage and must exist; a failure stops the test
        // here.
        const std::string bump = ReadStorageFile("Bump.dds");
        ASSERT_FALSE(bump.empty());
        ASSERT_EQ(S_OK, D3DXCreateTextureFromFileInMemory(m_pDevice, bump.data(), UINT(bump.size()),
                                                          &m_pApp->m_pBumpTexture));
        CRenderToTexture& reflection = m_pApp->m_ReflectionTarget;
        // The reflection target is made at 256 x 256 and rendered once, so it holds its clear
        // colour before the world draws it.
        ASSERT_EQ(S_OK, reflection.Create(m_pDevice, true, 256, 256, D3DFMT_UNKNOWN));
        reflection.SetClearColor(0.45f, 0.6f, 0.8f, 1.0f);
        ASSERT_EQ(S_OK, reflection.BeginRender(true));
        reflection.EndRender();
        ASSERT_EQ(S_OK, m_pApp->LoadScene());
    }
    // The frame's moving steps and draws that these features take part in.
    void DrawFrame(CRenderFrame& frame, float seconds)
    {
        GetGlobalTimer()->SetTime(seconds);
        // Two passes per call, with moves only in the first, so the second draws the same state
        // and the pixels read afterwards show it.
        for (int pass = 0; pass < 2; ++pass)
        {
            frame.Begin(0xFF000000);
            m_pApp->ApplyAmbientTuning();
            m_pApp->UpdateClockHands();
            if (pass == 0)
            {
                m_pApp->UpdateYachts();
                m_pApp->m_SunRayFader.Update();
            }
            m_pApp->RenderSkybox();
            MainScene()->GetRoot()->UpdateHierarchy();
            MainScene()->Render();
            m_pApp->DrawObjectList(m_pApp->m_SmokeObjects);
            // Fog is switched off only after the main scene and the smoke, so the rays in the
            // sun-ray queue draw without it.
            m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
            m_pApp->m_SunRayQueue.Render();
            ASSERT_TRUE(frame.End());
        }
    }
    static std::vector<DWORD> Pixels(const CRenderFrame& frame)
    {
        // Row by row from the top, the order Differing compares in.
        std::vector<DWORD> pixels;
        for (UINT y = 0; y < frame.GetHeight(); ++y)
            for (UINT x = 0; x < frame.GetWidth(); ++x)
                pixels.push_back(frame.Pixel(x, y));
        return pixels;
    }
    static int Differing(const std::vector<DWORD>& a, const std::vector<DWORD>& b)
    {
        // Counts pixels that differ in any bit; it walks a's length, which equals b's for two
        // frames of one size.
        int count = 0;
        for (size_t i = 0; i < a.size(); ++i)
            count += a[i] != b[i];
        return count;
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
};

TEST_F(SceneMovingPictures, SmokeSunRaysClockAndYachtsOfTheWorld)
{
    // The capture starts before Load so every line the load logs is counted.
    CSceneLogCapture log;
    Load();
    Scene* scene = MainScene();
    // The world's smoke in its three groups, its twelve rays and its clock.
    std::vector<std::string> smoke;
    for (GeomObject* object : m_pApp->m_SmokeObjects)
        smoke.push_back(object->GetName());
    EXPECT_EQ((std::vector<std::string>{"bb_Smoke1_1", "bb_Smoke1_2", "bb_Smoke2_1", "bb_Smoke2_2", "bb_Smoke3_1",
                                        "bb_Smoke3_2"}),
              smoke);
    // The sixth copy is named after the world's shared material "Smoke 01" with the number 06.
    EXPECT_EQ("Smoke 01_06", m_pApp->m_SmokeObjects[5]->GetMesh(0)->GetMaterial()->GetName());
    EXPECT_EQ(12u, m_pApp->m_SunRayFader.m_Billboards.size());
    EXPECT_FLOAT_EQ(0.44f, m_pApp->m_SunRayFader.m_Billboards[0].m_fOpacity);
    // The burst count is the 4 written in Load, not the resource's value.
    EXPECT_EQ(4, m_pApp->m_SunRayFader.m_nBurstCount);
    EXPECT_EQ(1u, m_pApp->m_HourHands.size());
    EXPECT_EQ(1u, m_pApp->m_MinuteHands.size());
    // The yachts come with the pond's pack "swans&ducks.Vexa", which the unit set-up loads first.
    EXPECT_EQ(0u, log.CountOf("Failed to find yacht objects")) << log.Text();
    ASSERT_EQ(8u, m_pApp->m_Yachts.m_Items.size());
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();

    CRenderFrame frame(m_pDevice, 320, 240);
    ASSERT_TRUE(frame.IsValid());

    // The sun rays: a ray of the first burst fades in, then shines at the shipped opacity.
    GetGlobalTimer()->SetTime(0.5f);
    m_pApp->m_SunRayFader.Update();
    EXPECT_EQ(5, m_pApp->m_SunRayFader.m_nActiveCount) << "the first frame: a burst of four and one single start";
    // The first active ray is followed through three frames, which its 20 to 40 s life outlasts.
    FadingBillboard* shining = nullptr;
    for (FadingBillboard& billboard : m_pApp->m_SunRayFader.m_Billboards)
        if (billboard.m_bActive && !shining)
            shining = &billboard;
    ASSERT_NE(nullptr, shining);
    D3DXVECTOR3 low, high;
    shining->m_pObject->GetBoundingBoxMin(&low, false);
    shining->m_pObject->GetBoundingBoxMax(&high, false);
    const D3DXVECTOR3 centre = (low + high) * 0.5f;
    // From the side of the sunlight, so that the ray shows its length.
    D3DXVECTOR3 side(high.y - low.y, low.x - high.x, 0.0f);
    D3DXVec3Normalize(&side, &side);
    if (D3DXVec3Dot(&side, &centre) < 0.0f)
        side = -side;
    scene->SetActiveCamera(AddLookingCamera(scene, "TestRayCamera", centre + side * 3500.0f, centre));
    std::vector<int> bytes;
    std::vector<std::vector<DWORD>> pictures;
    for (float seconds : {1.5f, 2.5f, 9.0f})
    {
        DrawFrame(frame, seconds);
        ASSERT_TRUE(shining->m_bActive);
        bytes.push_back(AlphaByte(shining->m_pObject));
        pictures.push_back(Pixels(frame));
        // The name holds tenths of seconds: 1.5 s gives SunRays15.png.
        ASSERT_TRUE(frame.Save("SunRays" + std::to_string(static_cast<int>(seconds * 10)) + ".png"));
    }
    EXPECT_LT(bytes[0], bytes[1]) << "fading in";
    EXPECT_EQ(112, bytes[2]) << "255 x 0.44 once faded in";
    int brighter = 0, darker = 0;
    for (size_t i = 0; i < pictures[0].size(); ++i)
    {
        const DWORD a = pictures[0][i], b = pictures[2][i];
        // The change in the sum of the red, green and blue bytes; only a change beyond 12 either
        // way counts, so small differences are ignored.
        const int change = int((b >> 16) & 0xFF) + int((b >> 8) & 0xFF) + int(b & 0xFF) - int((a >> 16) & 0xFF) -
                           int((a >> 8) & 0xFF) - int(a & 0xFF);
        brighter += change > 12;
        darker += change < -12;
    }
    EXPECT_GT(brighter, darker + 100) << "the additive ray brightened the picture as it faded in";
    pictures.clear();

    // The yachts: the current trip from its start, seen from above the pond at three times.
    YachtTrip* trip = m_pApp->m_pCurrentYachtTrip;
    ASSERT_NE(nullptr, trip);
    // Restarted at 10 so the frames at 10.5, 12 and 13.5 fall in this trip from its start.
    GetGlobalTimer()->SetTime(10.0f);
    trip->m_PathMovement.Restart();
    scene->SetActiveCamera(
        AddLookingCamera(scene, "TestPondCamera", D3DXVECTOR3(0, -9000, 5000), D3DXVECTOR3(0, 0, 0)));
    std::vector<D3DXVECTOR3> markers;
    for (const CSpline::TControlPoint& point : trip->m_PathMovement.GetPath().GetPoints())
        markers.push_back(point.m_Position);
    std::vector<D3DXVECTOR3> places;
    const float times[] = {10.5f, 12.0f, 13.5f};
    for (float seconds : times)
    {
        DrawFrame(frame, seconds);
        ASSERT_TRUE(frame.Save("Yachts" + std::to_string(static_cast<int>(seconds * 10)) + ".png"));
        pictures.push_back(Pixels(frame));
        places.push_back(*trip->m_pDummy->GetWorldPosition());
        ASSERT_TRUE(trip->m_pYacht->IsVisible());
    }
    for (size_t i = 1; i < places.size(); ++i)
    {
        D3DXVECTOR3 step = places[i] - places[i - 1];
        // 1.5 s at the shipped 2000 a second along the curve: the chord is a little shorter.
        EXPECT_GT(D3DXVec3Length(&step), 2600.0f);
        EXPECT_LT(D3DXVec3Length(&step), 3050.0f);
        EXPECT_GT(Differing(pictures[i - 1], pictures[i]), 30) << "the yacht moved in the picture";
    }
    // Every place lies near the chain of markers.
    for (const D3DXVECTOR3& place : places)
    {
        // For each place, the distance to the nearest point on any marker segment; the projection
        // onto segment k is clamped to [0, 1], so the segment's ends count as points.
        float nearest = 1e30f;
        for (size_t k = 0; k + 1 < markers.size(); ++k)
        {
            const D3DXVECTOR3 a = markers[k], ab = markers[k + 1] - markers[k];
            D3DXVECTOR3 ap = place - a;
            const float t = std::max(0.0f, std::min(1.0f, D3DXVec3Dot(&ap, &ab) / D3DXVec3Dot(&ab, &ab)));
            D3DXVECTOR3 off = ap - ab * t;
            nearest = std::min(nearest, D3DXVec3Length(&off));
        }
        EXPECT_LT(nearest, 400.0f) << place.x << ", " << place.y;
    }

    // The smoke from near its chimney at two times: the plume moves.
    GeomObject* plume = scene->GetGeomObject("bb_Smoke1_1");
    ASSERT_NE(nullptr, plume);
    const D3DXVECTOR3 chimney = *plume->GetWorldPosition();
    // The camera stands 2500 back in x and y and 300 up from the plume, looking 600 above it.
    scene->SetActiveCamera(AddLookingCamera(scene, "TestSmokeCamera", chimney + D3DXVECTOR3(-2500, -2500, 300),
                                            chimney + D3DXVECTOR3(0, 0, 600)));
    DrawFrame(frame, 16.0f);
    ASSERT_TRUE(frame.Save("Smoke160.png"));
    const std::vector<DWORD> before = Pixels(frame);
    DrawFrame(frame, 20.0f);
    ASSERT_TRUE(frame.Save("Smoke200.png"));
    // The two frames are 4 s apart, and over 100 pixels must change between them.
    EXPECT_GT(Differing(before, Pixels(frame)), 100) << "the smoke drifts";
    EXPECT_FALSE(plume->IsVisible()) << "drawn by its own step only";
}
} // namespace
