// The scene class's bats, bridge volumes, projection shadows and shadow boxes, the sun's lens flare
// and the bird flock: over small scenes, over the demo world, and a picture of the bats in the sky
// over a person's shadow.
#include "Dovenmere.h"

#include <Engine/BirdFlock.h>
#include <Engine/Boids.h>
#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/EngineHelpers.h>
#include <Engine/GeomObject.h>
#include <Engine/LensFlares.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/Shadows.h>
#include <Engine/Unit.h>
#include <Engine/UnitController.h>
#include <Engine/UnitManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "DemoWorldSupport.h"
#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "SceneAppSupport.h"
#include "SceneTestSupport.h"

namespace
{
std::string Numbered(const char* format, int n)
{
    char text[64];
    std::snprintf(text, sizeof(text), format, n);
    return text;
}

// The scene class over a hand-built main scene, with the shipped tuning values.
class SceneFlock : public CSceneResourceTest
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
        CSceneResourceTest::SetUp();
        if (HasFatalFailure())
            return;
        MakeApp();
    }
    void TearDown() override
    {
        DeleteApp();
        CSceneResourceTest::TearDown();
    }
    void MakeApp()
    {
        m_pApp = MakeSceneApp(m_pDevice, m_pManager);
        m_pApp->m_pMainScene = new Scene(m_pDevice);
        m_pApp->m_Tuning.LoadFromResource();
        CDovenmere::s_bShadowColourRead = false;
        CDovenmere::s_bBridgeFadeRead = false;
    }
    void ResetApp()
    {
        DeleteApp();
        MakeApp();
    }
    void DeleteApp()
    {
        DeleteSceneApp(m_pApp);
    }
    // A box object under the parent or the root, with a material of its own.
    GeomObject* AddBox(const std::string& name, const D3DXVECTOR3& low, const D3DXVECTOR3& high,
                       Object* parent = nullptr)
    {
        Scene* scene = m_pApp->m_pMainScene;
        const std::string materialName = name + " 01";
        if (!scene->GetMaterial(materialName))
        {
            Material* material = new Material();
            material->SetName(materialName);
            material->SetMapUsed(MapKind_Diffuse, true);
            scene->AddMaterial(material);
        }
        GeomObject* object = new GeomObject(name.c_str());
        Mesh* mesh = new Mesh(BoxRecord(materialName, low, high), scene, object, 0, true);
        mesh->m_bVisibilityTest = false;
        object->AddMesh(mesh);
        (parent ? parent : scene->GetRoot())->AddChild(object);
        scene->AddObject(object);
        return object;
    }
    void SetTuning(const std::string& path, float value)
    {
        *m_pApp->m_Tuning.GetValuePtr(path) = value;
        m_pApp->m_Tuning.Notify(path);
        m_pApp->OnChange(path, value);
    }
    float Tuning(const std::string& path) { return *m_pApp->m_Tuning.GetValuePtr(path); }

    std::unique_ptr<CDovenmere> m_pApp;
};

TEST_F(SceneFlock, BatsAreClonesOfTheTemplateCountedByQuality)
{
    struct Case
    {
        int quality;
        float override4;
        int bats;
    };
    // Shipped counts 0, 5, 10, 15, 20; a negative count gives none, a huge one 100, no number none.
    for (const Case& c : {Case{1, 15, 0}, Case{3, 15, 10}, Case{5, 15, 20}, Case{4, -3, 0}, Case{4, 3e9f, 100},
             Case{4, std::numeric_limits<float>::quiet_NaN(), 0}})
    {
        ResetApp();
        *m_pApp->m_Tuning.GetValuePtr("Boids.NumBoids_4") = c.override4;
        AddBox("Bird01", D3DXVECTOR3(-30, -20, 0), D3DXVECTOR3(30, 20, 5));
        m_pApp->m_nBoidQuality = c.quality;
        m_pApp->InitBoids();
        Scene* scene = m_pApp->m_pMainScene;

        ASSERT_NE(nullptr, m_pApp->m_pBoidArea) << c.quality;
        EXPECT_EQ(c.bats, m_pApp->m_pBoidArea->GetNumBoids()) << c.quality;
        EXPECT_FALSE(scene->GetGeomObject("Bird01")->IsVisible()) << "the template is hidden";
        // Every bat of the shipped counts; of the bounded huge count, the first twenty.
        for (int i = 0; i < std::min(c.bats, 20); ++i)
        {
            GeomObject* bat = scene->GetGeomObject(Numbered("Bird01Bat%02d", i + 2));
            ASSERT_NE(nullptr, bat) << i;
            EXPECT_EQ(bat, m_pApp->m_pBoidArea->GetBoid(i)->GetGeometryObject());
            EXPECT_EQ(Numbered("Bird01 01Bat%02d", i + 2), bat->GetMesh(0)->GetMaterial()->GetName());
            EXPECT_FALSE(bat->IsAmbientEnabled());
            EXPECT_TRUE(m_pApp->m_pBoidArea->IsInside(m_pApp->m_pBoidArea->GetBoid(i)->GetPosition()));
            EXPECT_NEAR(1.0f, D3DXVec3Length(&m_pApp->m_pBoidArea->GetBoid(i)->GetDirection()), 1e-4f);
        }
        EXPECT_EQ(nullptr, scene->GetGeomObject(Numbered("Bird01Bat%02d", c.bats + 2)));
        // The area's box comes from the shipped values.
        EXPECT_EQ(D3DXVECTOR3(0, 5000, 16000), m_pApp->m_pBoidArea->GetAreaPosition());
        EXPECT_EQ(D3DXVECTOR3(45000, 51000, 7000), m_pApp->m_pBoidArea->GetAreaDimension());

        // The first draw takes the bats out of the scene; one material, the first bat's, draws them all.
        CRenderFrame frame(m_pDevice, 64, 64);
        ASSERT_TRUE(frame.IsValid());
        frame.Begin();
        m_pApp->DrawBoids();
        ASSERT_TRUE(frame.End());
        EXPECT_EQ(size_t(c.bats), m_pApp->m_BoidObjects.size());
        EXPECT_EQ(nullptr, scene->GetGeomObject("Bird01Bat02"));
        if (c.bats > 0)
        {
            ASSERT_NE(nullptr, m_pApp->m_pBoidMaterial);
            EXPECT_EQ("Bird01 01Bat02", m_pApp->m_pBoidMaterial->GetName());
            for (GeomObject* bat : m_pApp->m_BoidObjects)
                EXPECT_FALSE(bat->GetMesh(0)->m_bUseMaterial) << bat->GetName();
        }
    }
}

TEST_F(SceneFlock, EachFlockOfTheSceneClassIsTakenOutOfItsSceneAgain)
{
    // The scene class's bats are collected per flock: a flock made again after the first is
    // deleted (a scene loaded again) is taken out of the scene as the first one was.
    AddBox("Bird01", D3DXVECTOR3(-30, -20, 0), D3DXVECTOR3(30, 20, 5));
    m_pApp->m_nBoidQuality = 2;
    CRenderFrame frame(m_pDevice, 64, 64);
    ASSERT_TRUE(frame.IsValid());
    for (int flock = 0; flock < 2; ++flock)
    {
        SCOPED_TRACE(flock);
        m_pApp->InitBoids();
        ASSERT_EQ(5, m_pApp->m_pBoidArea->GetNumBoids());
        frame.Begin();
        m_pApp->DrawBoids();
        ASSERT_TRUE(frame.End());
        EXPECT_EQ(5u, m_pApp->m_BoidObjects.size());
        EXPECT_EQ(nullptr, m_pApp->m_pMainScene->GetGeomObject("Bird01Bat02"));
        ASSERT_NE(nullptr, m_pApp->m_pBoidMaterial);
        m_pApp->DeleteBoids();
        EXPECT_TRUE(m_pApp->m_BoidObjects.empty());
    }
}

TEST_F(SceneFlock, TuningReachesTheFlockOnlyThroughItsGroup)
{
    AddBox("Bird01", D3DXVECTOR3(-30, -20, 0), D3DXVECTOR3(30, 20, 5));
    m_pApp->m_nBoidQuality = 2;
    m_pApp->InitBoids();
    BoidArea* area = m_pApp->m_pBoidArea.get();
    ASSERT_EQ(5, area->GetNumBoids());
    for (Boid* boid : area->GetBoids())
    {
        EXPECT_FLOAT_EQ(6000.0f, boid->GetSpeed());
        EXPECT_TRUE(boid->IsNoiseEnabled());
    }
    EXPECT_TRUE(area->GetUsageSmoothedUpdate());
    EXPECT_EQ(5, area->GetMaxUpdates());
    EXPECT_FLOAT_EQ(0.1f, area->GetMaxUpdateDelta());

    // A path of another group leaves the flock alone; a "Boids" path reads the whole group again.
    *m_pApp->m_Tuning.GetValuePtr("Boids.SetToAll.Speed") = 2500.0f;
    *m_pApp->m_Tuning.GetValuePtr("Boids.AreaPosition.z") = 9000.0f;
    SetTuning("Fog.Mode", 3.0f);
    EXPECT_FLOAT_EQ(6000.0f, area->GetBoid(0)->GetSpeed());
    SetTuning("Boids.MaxUpdates", 0.5f);
    EXPECT_EQ(1, area->GetMaxUpdates()) << "below 1 acts as 1";
    for (Boid* boid : area->GetBoids())
        EXPECT_FLOAT_EQ(2500.0f, boid->GetSpeed());
    EXPECT_EQ(D3DXVECTOR3(0, 5000, 9000), area->GetAreaPosition());
    SetTuning("Boids.SetUsageSmoothedUpdate", 0.0f);
    EXPECT_FALSE(area->GetUsageSmoothedUpdate());

    // The collision radius alone follows its value every frame.
    *m_pApp->m_Tuning.GetValuePtr("Boids.SetToAll.CollisionCheckRadius") = 1234.0f;
    m_pApp->UpdateBoids();
    EXPECT_FLOAT_EQ(1234.0f, area->GetBoid(4)->GetCollisionCheckRadius());
}

TEST_F(SceneFlock, WithoutTheTemplateTheAreaStaysEmpty)
{
    CSceneLogCapture log;
    m_pApp->m_nBoidQuality = 5;
    m_pApp->InitBoids();
    EXPECT_EQ(1u, log.CountOf("Error while generating bats. no bat instance with name Bird01.\n"));
    ASSERT_NE(nullptr, m_pApp->m_pBoidArea);
    EXPECT_EQ(0, m_pApp->m_pBoidArea->GetNumBoids());
    CRenderFrame frame(m_pDevice, 64, 64);
    frame.Begin();
    m_pApp->UpdateBoids();
    m_pApp->DrawBoids();
    ASSERT_TRUE(frame.End());
    EXPECT_TRUE(m_pApp->m_BoidObjects.empty());
    EXPECT_EQ(nullptr, m_pApp->m_pBoidMaterial);
}

// Without the sun or the bird area the sky's extras stay empty; each missing area object is one line.
TEST_F(SceneFlock, WithoutSunAndBirdAreaNothingIsBuilt)
{
    CSceneLogCapture log;
    AddBox("Bird01", D3DXVECTOR3(-10, -10, -10), D3DXVECTOR3(10, 10, 10));
    m_pApp->InitLensFlares();
    EXPECT_EQ(1u, log.CountOf("Init lens flares\n"));
    EXPECT_EQ(nullptr, m_pApp->m_pLensFlares);
    m_pApp->InitBirdFlock();
    EXPECT_EQ(1u, log.CountOf("Error")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("Error: no bird area object \"Birdarea_center01\": the birds are not created.\n"));
    EXPECT_TRUE(m_pApp->m_BirdFlock.GetBirds().empty());
    EXPECT_TRUE(m_pApp->m_pMainScene->GetGeomObject("Bird01")->IsVisible());

    // With the centre and the rim but no top of the height band: that one is reported.
    AddBox("Birdarea_center01", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    AddBox("Birdarea_radius01", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    m_pApp->InitBirdFlock();
    EXPECT_EQ(1u, log.CountOf("Error: no bird area object \"Birdarea_height01\": the birds are not created.\n"));
    EXPECT_EQ(2u, log.CountOf("Error")) << log.Text();
    EXPECT_TRUE(m_pApp->m_BirdFlock.GetBirds().empty());
    CRenderFrame frame(m_pDevice, 64, 64);
    frame.Begin();
    m_pApp->UpdateBirdFlock();
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(0u, m_pApp->m_BirdFlock.GetNumActive());
}

// A unit's shadow strength from the bridge volumes: inside (on a plane counts) none, fading in
// over the fade distance by the nearest distance tested before the first plane it lies beyond.
TEST(SceneShadowStrength, BridgeVolumesFadeTheShadow)
{
    // Six upright planes of the box 0 <= x <= 1000, 0 <= y <= 400, the first two facing -y.
    const std::vector<std::vector<D3DXPLANE>> volumes = {{D3DXPLANE(0, 1, 0, 0), D3DXPLANE(0, 1, 0, 0),
                                                          D3DXPLANE(-1, 0, 0, 1000), D3DXPLANE(0, -1, 0, 400),
                                                          D3DXPLANE(0, -1, 0, 400), D3DXPLANE(1, 0, 0, 0)}};
    struct Case
    {
        D3DXVECTOR3 position;
        float strength;
    };
    for (const Case& c : {Case{D3DXVECTOR3(500, 200, 0), 0.0f}, Case{D3DXVECTOR3(0, 200, 50), 0.0f},
                          Case{D3DXVECTOR3(500, -10, 0), 1.0f}, Case{D3DXVECTOR3(1050, 50, 0), 0.5f},
                          Case{D3DXVECTOR3(1050, 100, 0), 1.0f}, Case{D3DXVECTOR3(1050, 10, 0), 0.1f}})
        EXPECT_FLOAT_EQ(c.strength, CDovenmere::BridgeShadowStrength(c.position, volumes, 100.0f))
            << c.position.x << ", " << c.position.y;
    EXPECT_FLOAT_EQ(1.0f, CDovenmere::BridgeShadowStrength(D3DXVECTOR3(0, 0, 0), {}, 100.0f));
    // Beyond the sixth plane nothing counts.
    std::vector<std::vector<D3DXPLANE>> seven = volumes;
    seven[0].push_back(D3DXPLANE(1, 0, 0, -10000));
    EXPECT_FLOAT_EQ(0.0f, CDovenmere::BridgeShadowStrength(D3DXVECTOR3(500, 200, 0), seven, 100.0f));
}

TEST(SceneShadowStrength, ColourMovesFromTheShadowColourToTheFadedGrey)
{
    const float shipped[3] = {0.21f, 0.25f, 0.31f};
    EXPECT_EQ(D3DCOLOR(0xFF36404F), CDovenmere::ShadowCasterColour(1.0f, shipped)) << "54, 64, 79";
    EXPECT_EQ(D3DCOLOR(0xFF7F7F7F), CDovenmere::ShadowCasterColour(0.0f, shipped)) << "127 each: inside a bridge";
    EXPECT_EQ(D3DCOLOR(0xFF5A5F67), CDovenmere::ShadowCasterColour(0.5f, shipped)) << "halfway";
    const float bright[3] = {1.5f, -0.5f, 1.0f};
    EXPECT_EQ(D3DCOLOR(0xFFFF00FF), CDovenmere::ShadowCasterColour(1.0f, bright)) << "clamped channels";
}

// The unit set-up over a small scene: the unit packs are missing, a stand-in script adds one unit.
class SceneUnitSetUp : public SceneFlock
{
protected:
    void SetUp() override
    {
        SceneFlock::SetUp();
        if (HasFatalFailure())
            return;
        m_Packs.Add("swans&ducks.Vexa", "");
        m_Packs.Add("units.Vexa", "");
        GetMainStorage()->AddStorage(&m_Packs, true);
        const std::string unit = "_ManSetUp" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name());
        m_Scripts.Add("UnitUtil.lua", "function lua_Proxy:Init() end\r\nfunction lua_Proxy:Render() end\r\n"
                                      "function Unit:Stand() while true do coroutine.yield() end end\r\n");
        m_Scripts.Add("Units.lua", "LoadSurface = false\r\nWidthCells = 4\r\nHeightCells = 4\r\n"
                                   "function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '" + unit +
                                       "', 'Stand') end\r\n");
        UnitController::SetScriptStorage(&m_Scripts);
    }
    void TearDown() override
    {
        DeleteApp();
        UnitController::SetScriptStorage(nullptr);
        GetMainStorage()->RemoveStorage(&m_Packs);
        SceneFlock::TearDown();
    }

    // A dummy as a pack gives it: two key matrices a second apart, its animation over both.
    Object* AddDummy(const std::string& name)
    {
        ScenePack::ObjectProperties record;
        FillProperties(&record, name, TranslationMatrix(0, 0, 0));
        ScenePack::MatrixFrame* frame = record.add_matrixframe();
        frame->set_time(1000);
        SetRecordMatrix(frame->mutable_matrix(), TranslationMatrix(10, 0, 0));
        record.set_animtimestart(0);
        record.set_animtimeend(1000);
        Object* dummy = new Object(record);
        m_pApp->m_pMainScene->GetRoot()->AddChild(dummy);
        m_pApp->m_pMainScene->AddObject(dummy);
        return dummy;
    }

    static bool Queued(const RenderQueue& queue, GeomObject* object)
    {
        for (RenderQueueObjectPart* part : queue.GetParts())
            if (static_cast<GeomObjectPart*>(part)->GetOwner() == object)
                return true;
        return false;
    }

    CTestMemoryStorage m_Packs, m_Scripts;
};

// The people count comes from the quality; units and accessories are lit without the ambient term;
// hat variants leave the hierarchy and the main pass but are still found by name; every animated
// dummy runs at the speed its tuning value gives, 0 in the shipped file.
TEST_F(SceneUnitSetUp, LightsUnitsAndAccessoriesDetachesHatVariantsAndRunsTheDummies)
{
    Scene* scene = m_pApp->m_pMainScene;
    GeomObject* walk = AddBox("Unit_walk01", D3DXVECTOR3(-10, -10, -1), D3DXVECTOR3(10, 10, 0));
    Object* man = AddDummy("Man_Dummy01");
    GeomObject* manMesh = AddBox("Man", D3DXVECTOR3(-1, -1, 0), D3DXVECTOR3(1, 1, 2), man);
    const struct
    {
        const char* name;
        bool accessory;
    } accessories[] = {{"Unit_hat01", true}, {"Unit_hat", true},        {"Cup2", true},     {"Book", true},
                       {"Paint roller 1", true}, {"Inventory", true}, {"Teacup", false}, {"MyBook", false}};
    for (const auto& a : accessories)
        AddBox(a.name, D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    GeomObject* variant = AddBox("Unit_hat01_mat02", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1),
                                 scene->GetGeomObject("Unit_hat01"));
    GeomObject* notVariant = AddBox("Unit_hat01_mat", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1),
                                    scene->GetGeomObject("Unit_hat01"));
    Object* swan = AddDummy("Swan_Dummy_anim02");
    Object* duck = AddDummy("Duck_Dummy_anim09");
    // Lit with the scene's ambient term, as loading leaves every object.
    for (const auto& a : accessories)
        scene->GetGeomObject(a.name)->EnableAmbient(true, false);
    for (GeomObject* object : {walk, manMesh, variant, notVariant})
        object->EnableAmbient(true, false);
    for (GeomObject* object : {variant, notVariant})
    {
        ASSERT_TRUE(Queued(scene->GetRenderQueue(), object));
        ASSERT_TRUE(scene->GetGeomObject("Unit_hat01")->HasChild(object));
    }

    *m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople") = 99;
    m_pApp->m_nPeopleQuality = 3;
    CSceneLogCapture log;
    m_pApp->InitUnits();
    EXPECT_EQ(*m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople_3"),
              *m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople"));
    EXPECT_EQ(20.0f, *m_pApp->m_Tuning.GetValuePtr("Units.People.NumPeople"));

    // The walk surface: hidden, under the controller.
    ASSERT_NE(nullptr, m_pApp->m_pUnitController);
    EXPECT_TRUE(m_pApp->m_pUnitController->IsInitialised()) << log.Text();
    EXPECT_EQ(walk, m_pApp->m_pUnitController->GetSurface().GetSourceObject());
    EXPECT_FALSE(walk->IsVisible());
    ASSERT_EQ(1, m_pApp->m_pUnitController->GetUnitManager()->GetUnitCount());
    EXPECT_FALSE(manMesh->IsAmbientEnabled());
    ASSERT_NE(nullptr, m_pApp->m_pSkinShadowMaterial);
    EXPECT_EQ("SkinShadowMaterial", m_pApp->m_pSkinShadowMaterial->GetName());

    for (const auto& a : accessories)
        EXPECT_EQ(!a.accessory, scene->GetGeomObject(a.name)->IsAmbientEnabled()) << a.name;
    // Detached: its hat no longer lists it (the variant keeps its own parent pointer).
    GeomObject* hat = scene->GetGeomObject("Unit_hat01");
    EXPECT_FALSE(hat->HasChild(variant));
    EXPECT_FALSE(Queued(scene->GetRenderQueue(), variant));
    EXPECT_EQ(variant, scene->GetGeomObject("Unit_hat01_mat02"));
    EXPECT_TRUE(hat->HasChild(notVariant));
    EXPECT_TRUE(Queued(scene->GetRenderQueue(), notVariant));

    // Sixteen dummy names: the two present run, the fourteen missing ones are logged.
    EXPECT_EQ((std::vector<Object*>{duck, swan}), m_pApp->m_AnimatedObjects);
    EXPECT_EQ(14u, log.CountOf("Error: Trying to add NULL as object with matrix animation. Object name \""));
    EXPECT_EQ(1u, log.CountOf("Object name \"Swan_Dummy_anim07\"\n"));
    for (Object* dummy : {swan, duck})
    {
        EXPECT_TRUE(dummy->IsAnimationStarted(false));
        EXPECT_EQ(0.0f, dummy->GetAnimationSpeed());
    }
    SetTuning("AnimatedObjects.Matrix.Swan_Dummy_anim02.AnimationSpeed", 1.0f);
    EXPECT_EQ(1.0f, swan->GetAnimationSpeed());
    EXPECT_EQ(0.0f, duck->GetAnimationSpeed());
}

// Without the walk surface no unit is created, and the dummies still run.
TEST_F(SceneUnitSetUp, WithoutTheWalkSurfaceNoUnitIsCreated)
{
    Object* man = AddDummy("Man_Dummy01");
    AddBox("Man", D3DXVECTOR3(-1, -1, 0), D3DXVECTOR3(1, 1, 2), man);
    Object* swan = AddDummy("Swan_Dummy_anim01");
    CSceneLogCapture log;
    m_pApp->InitUnits();
    EXPECT_EQ(1u, log.CountOf("Error: no walk surface \"Unit_walk01\": the units are not created.\n")) << log.Text();
    EXPECT_EQ(nullptr, m_pApp->m_pUnitController);
    EXPECT_EQ(nullptr, m_pApp->m_pSkinShadowMaterial);
    EXPECT_EQ((std::vector<Object*>{swan}), m_pApp->m_AnimatedObjects);
    EXPECT_TRUE(swan->IsAnimationStarted(false));
}

// Shadow boxes and the objects they shade, by name.
TEST_F(SceneFlock, ShadowBoxesAndShadedPropsAreChosenByName)
{
    struct Case
    {
        const char* name;
        bool box;
        bool shaded;
    };
    const Case cases[] = {{"Shadow_Box12", true, false}, {"Shadow_box3", true, false},
                          {"shadow_box1", false, false}, {"Shadow_Box", false, false},
                          {"Shadow_Box7a", false, false}, {"Cup01", false, true},
                          {"Book", false, true},          {"Unit_hat_red", false, true},
                          {"Paint roller 2", false, true}, {"Inventory05", false, true},
                          {"Teacup", false, false}};
    float x = 0;
    for (const Case& c : cases)
    {
        AddBox(c.name, D3DXVECTOR3(x, 0, 0), D3DXVECTOR3(x + 100, 100, 100));
        x += 1000;
    }
    CSceneLogCapture log;
    m_pApp->InitShadowBoxes();
    ShadowVolumesControl* control = m_pApp->m_pShadowVolumes.get();
    ASSERT_NE(nullptr, control);
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.box, control->FindVolume(c.name) != nullptr) << c.name;
        EXPECT_EQ(c.shaded, control->FindShadowedObject(c.name) != nullptr) << c.name;
        EXPECT_EQ(!c.box, m_pApp->m_pMainScene->GetGeomObject(c.name)->IsVisible()) << c.name;
    }
    EXPECT_EQ(1u, log.CountOf("Number of shadow boxes: 2\n")) << log.Text();

    // The group's minimum factor and fade time follow their values at once.
    SetTuning("ShadowVolumes.MinFactor_01", 0.4f);
    EXPECT_FLOAT_EQ(0.4f, control->FindVolume("Shadow_Box12")->GetMinFactor());
    EXPECT_FLOAT_EQ(0.4f, control->FindVolume("Shadow_box3")->GetMinFactor());
    SetTuning("ShadowVolumes.MinFactor_01", 1.7f);
    EXPECT_FLOAT_EQ(1.7f, control->FindVolume("Shadow_box3")->GetMinFactor()) << "stored as it comes";
}

TEST_F(SceneFlock, WithoutShadowBoxesNothingIsBound)
{
    AddBox("Cup01", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 10, 10));
    CSceneLogCapture log;
    m_pApp->InitShadowBoxes();
    EXPECT_EQ(1u, log.CountOf("Number of shadow boxes: 0\n"));
    ASSERT_NE(nullptr, m_pApp->m_pShadowVolumes->FindShadowedObject("Cup01"));
    EXPECT_EQ(0, m_pApp->m_pShadowVolumes->GetVolumeCount());
    SetTuning("ShadowVolumes.FadeTime_01", 5.0f);
    GetGlobalTimer()->SetTime(3.0f);
    m_pApp->UpdateShadowBoxes();
    EXPECT_FLOAT_EQ(1.0f, m_pApp->m_pShadowVolumes->FindShadowedObject("Cup01")->GetLightFactor());
}

// Bridge volumes with too few upright faces, and a scene without the shadow camera.
TEST_F(SceneFlock, IncompleteBridgeVolumesAndAMissingShadowCameraAreReported)
{
    // A box mesh is one face whose first normal leans: no upright plane.
    AddBox("Bridge_volume07", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(100, 100, 100));
    CSceneLogCapture log;
    m_pApp->InitBridgeVolume();
    EXPECT_TRUE(m_pApp->m_BridgeVolumes.empty());
    EXPECT_EQ(1u, log.CountOf("Warning: Bridge volume \"Bridge_volume07\" has 0 upright faces, but it needs 6; "
                              "it is ignored.\n"))
        << log.Text();
    EXPECT_FALSE(m_pApp->m_pMainScene->GetGeomObject("Bridge_volume07")->IsVisible());

    m_pApp->m_bProjectionShadows = true;
    m_pApp->m_nHighShadowQuality = 0;
    *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Width") = 256.0f;
    *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Height") = 128.0f;
    m_pApp->InitProjectionShadows();
    EXPECT_FALSE(m_pApp->m_bProjectionShadows);
    EXPECT_EQ(nullptr, m_pApp->m_pProjectionShadows);
    EXPECT_EQ(1u, log.CountOf("Error: no shadow camera \"Cam_shadow01\"; the projection shadows are off.\n"));
}

// The scene class over the demo world, with stand-in effects for the map sets the library lacks.
class SceneFlockWorld : public SceneFlock
{
protected:
    void SetUp() override
    {
        SceneFlock::SetUp();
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
        SceneFlock::TearDown();
    }
    void Load(int quality)
    {
        delete m_pApp->m_pMainScene;
        m_pApp->m_pMainScene = nullptr;
        m_pApp->m_Settings.Get("DisableSound") = SettingsValue(1);
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(quality);
        m_pApp->m_bSoundStartPending = false;
        m_pApp->m_bMusicStartPending = false;
        m_pApp->m_d3dCaps.PixelShaderVersion = D3DPS_VERSION(2, 0);
        m_pApp->m_d3dsdBackBuffer.Width = 320;
        m_pApp->m_d3dsdBackBuffer.Height = 240;
        const std::string bump = ReadStorageFile("Bump.dds");
        ASSERT_FALSE(bump.empty());
        ASSERT_EQ(S_OK, D3DXCreateTextureFromFileInMemory(m_pDevice, bump.data(), UINT(bump.size()),
                                                          &m_pApp->m_pBumpTexture));
        ASSERT_EQ(S_OK, m_pApp->LoadScene());
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
};

TEST_F(SceneFlockWorld, WorldGetsItsBatsBridgeVolumeShadowsAndShadowBoxes)
{
    CSceneLogCapture log;
    *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Width") = 1024.0f;
    *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Height") = 1024.0f;
    Load(4);
    const std::string text = log.Text();
    EXPECT_EQ(0u, log.CountOf("Error")) << text;
    EXPECT_EQ(0u, log.CountOf("FAILED")) << text;
    const size_t boids = text.find("Init boids\n"), shadows = text.find("Init projection shadows\n"),
                 cameras = text.find("Init cameras\n"), boxes = text.find("Number of shadow boxes: 3\n"),
                 grass = text.find("Init grass\n");
    ASSERT_NE(std::string::npos, shadows);
    ASSERT_NE(std::string::npos, boxes);
    EXPECT_LT(boids, shadows);
    EXPECT_LT(shadows, cameras);
    EXPECT_LT(grass, boxes);
    Scene* scene = m_pApp->m_pMainScene;

    // Twenty bats at the highest quality; the template is hidden and stays in the scene.
    ASSERT_NE(nullptr, m_pApp->m_pBoidArea);
    EXPECT_EQ(20, m_pApp->m_pBoidArea->GetNumBoids());
    EXPECT_EQ("Bird01Bat21", m_pApp->m_pBoidArea->GetBoid(19)->GetGeometryObject()->GetName());
    ASSERT_NE(nullptr, scene->GetGeomObject("Bird01"));
    EXPECT_FALSE(scene->GetGeomObject("Bird01")->IsVisible());
    EXPECT_NE(nullptr, scene->GetGeomObject("Bird01Bat02"));

    // The footbridge's volume: six upright planes; a person under the bridge casts no shadow.
    ASSERT_EQ(1u, m_pApp->m_BridgeVolumes.size());
    EXPECT_EQ(6u, m_pApp->m_BridgeVolumes[0].size());
    EXPECT_FALSE(scene->GetGeomObject("Bridge_volume01")->IsVisible());
    struct Case
    {
        D3DXVECTOR3 position;
        float strength;
    };
    for (const Case& c : {Case{D3DXVECTOR3(3300, 0, 0), 0.0f}, Case{D3DXVECTOR3(800, 0, 0), 0.0f},
                          Case{D3DXVECTOR3(3300, -300, 0), 1.0f}, Case{D3DXVECTOR3(5850, -210, 0), 0.5f},
                          Case{D3DXVECTOR3(0, -9000, 0), 1.0f}})
        EXPECT_NEAR(c.strength, CDovenmere::BridgeShadowStrength(c.position, m_pApp->m_BridgeVolumes, 100.0f), 1e-3f)
            << c.position.x << ", " << c.position.y;

    // Projection shadows: the full target at the highest quality, the receivers are private copies.
    EXPECT_TRUE(m_pApp->m_bProjectionShadows);
    EXPECT_EQ(1024u, m_pApp->m_ShadowTarget.GetWidth());
    ASSERT_NE(nullptr, m_pApp->m_pShadowCamera);
    EXPECT_EQ("Cam_shadow01", m_pApp->m_pShadowCamera->GetName());
    EXPECT_FLOAT_EQ(0.28f, m_pApp->m_pShadowCamera->GetFov());
    SetTuning("Shadow.AspectRatio", 1.5f);
    EXPECT_FLOAT_EQ(1.5f, m_pApp->m_pShadowCamera->GetAspect());
    ASSERT_NE(nullptr, m_pApp->m_pProjectionShadows);
    EXPECT_TRUE(m_pApp->m_pProjectionShadows->IsEnabled());
    std::vector<std::string> lines, expected;
    LoadTextLines("shadowed.txt", lines);
    for (const std::string& line : lines)
        if (!line.empty() && scene->GetGeomObject(line))
            expected.push_back(line + "ShadowedObject");
    std::vector<std::string> receivers;
    for (GeomObject* receiver : m_pApp->m_pProjectionShadows->GetShadowedObjects())
    {
        receivers.push_back(receiver->GetName());
        EXPECT_EQ(nullptr, scene->GetGeomObject(receiver->GetName()));
        for (unsigned m = 0; m < receiver->GetNumMeshes(); ++m)
        {
            Material* material = receiver->GetMesh(m)->GetMaterial();
            EXPECT_FALSE(material->IsMapUsed(MapKind_Light)) << material->GetName();
        }
    }
    EXPECT_EQ(expected, receivers);
    EXPECT_GT(receivers.size(), 20u);

    // The world's three shadow boxes, hidden, in one group bound to the shipped values.
    ASSERT_NE(nullptr, m_pApp->m_pShadowVolumes);
    EXPECT_EQ(3, m_pApp->m_pShadowVolumes->GetVolumeCount());
    for (const char* box : {"Shadow_Box01", "Shadow_Box02", "Shadow_box03"})
    {
        ASSERT_NE(nullptr, m_pApp->m_pShadowVolumes->FindVolume(box)) << box;
        EXPECT_FLOAT_EQ(Tuning("ShadowVolumes.MinFactor_01"), m_pApp->m_pShadowVolumes->FindVolume(box)->GetMinFactor());
        EXPECT_FALSE(scene->GetGeomObject(box)->IsVisible()) << box;
    }

    // One frame: the bats leave the scene's name map and draw in one batch.
    m_pApp->m_nWaterQuality = 0;
    CRenderFrame frame(m_pDevice, 160, 120);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin();
    ASSERT_EQ(S_OK, m_pApp->RenderScene());
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(nullptr, scene->GetGeomObject("Bird01Bat02"));
    EXPECT_EQ(20u, m_pApp->m_BoidObjects.size());
}

// Below GraphicsQuality 3: a half-size-free scene without projection shadows; the rest stays.
TEST_F(SceneFlockWorld, LowQualityKeepsBatsAndShadowBoxesWithoutProjectionShadows)
{
    CSceneLogCapture log;
    *m_pApp->m_Tuning.GetValuePtr("Boids.WingWaveSpeed.Min") = 5.0f;
    *m_pApp->m_Tuning.GetValuePtr("Boids.WingWaveSpeed.Max") = 2.0f;
    Load(1);
    EXPECT_EQ(0u, log.CountOf("Init projection shadows\n"));
    // Every bat beats its wings over 18 frames; a maximum below the minimum becomes the minimum + 0.01.
    for (Boid* boid : m_pApp->m_pBoidArea->GetBoids())
    {
        GeomObject* bat = boid->GetGeometryObject();
        EXPECT_TRUE(bat->IsMeshAnimationRunning()) << bat->GetName();
        const float speed = bat->GetMeshAnimation().GetClock().GetSpeed();
        EXPECT_GE(speed, 5.0f);
        EXPECT_LE(speed, 5.01f);
        EXPECT_NEAR(600.0f, bat->GetMeshAnimation().GetDuration() * 1000.0f, 1.0f) << bat->GetName();
    }
    EXPECT_FALSE(m_pApp->m_bProjectionShadows);
    EXPECT_EQ(nullptr, m_pApp->m_pProjectionShadows);
    EXPECT_EQ(5, m_pApp->m_pBoidArea->GetNumBoids());
    EXPECT_EQ(1u, m_pApp->m_BridgeVolumes.size());
    EXPECT_EQ(3, m_pApp->m_pShadowVolumes->GetVolumeCount());

    // The loading sets up neither the sun's lens flare nor the bird flock; their steps run on demand.
    EXPECT_EQ(0u, log.CountOf("Init lens flares\n"));
    EXPECT_EQ(nullptr, m_pApp->m_pLensFlares);
    EXPECT_TRUE(m_pApp->m_BirdFlock.GetBirds().empty());
    Scene* scene = m_pApp->m_pMainScene;

    // Nine elements on "bb_Sun01", their pictures from the program's resources, sized for the
    // back buffer's 240 lines from the tuning's sizes for 1080 lines.
    m_pApp->InitLensFlares();
    EXPECT_EQ(1u, log.CountOf("Init lens flares\n"));
    LensFlaresSystem* flares = m_pApp->m_pLensFlares.get();
    ASSERT_NE(nullptr, flares);
    ASSERT_EQ(9, flares->GetCount());
    for (int i = 0; i < 9; ++i)
    {
        const std::string key = Numbered("LensFlares.Flare%02i.", i);
        LensFlare* flare = flares->GetFlare(i);
        EXPECT_NE(nullptr, flare->GetBillBoard()->GetTexture()) << Numbered("Flare%02i.jpg", i + 1);
        EXPECT_EQ(int(Tuning(key + "Size") * (240.0f * (1.0f / 768.0f) * 768.0f / 1080.0f)), flare->GetSize()) << key;
        EXPECT_FLOAT_EQ(Tuning(key + "Position"), flare->GetPosition()) << key;
        EXPECT_FLOAT_EQ(Tuning(key + "Alpha"), flare->GetAlpha()) << key;
    }
    EXPECT_EQ(49, flares->GetFlare(0)->GetSize()) << "221 pixels of 1080 lines on 240 lines";
    EXPECT_FLOAT_EQ(0.2f, flares->GetShowTime());
    EXPECT_FLOAT_EQ(9.0f * 0.017453292f, flares->GetHideAngleMax());

    // The frame draws the flare last: a camera above the pond with the sun in view, off its centre.
    const D3DXVECTOR3 eye(0, 0, 5000);
    scene->SetActiveCamera(AddLookingCamera(scene, "TestSunCamera", eye, eye + D3DXVECTOR3(-701, -574, 423)));
    *m_pApp->m_Tuning.GetValuePtr("CameraSelector.Enable") = 0.0f;
    *m_pApp->m_Tuning.GetValuePtr("CameraNo") = -1.0f;
    m_pApp->m_nWaterQuality = 0;
    CRenderFrame frame(m_pDevice, 160, 120);
    ASSERT_TRUE(frame.IsValid());
    frame.Begin();
    ASSERT_EQ(S_OK, m_pApp->RenderScene());
    ASSERT_TRUE(frame.End());
    EXPECT_EQ("TestSunCamera", scene->GetActiveCamera()->GetName());
    EXPECT_GT(flares->GetLastFactor(), 0.5f) << "the visible sun's flare is drawn";

    // The bird flock over the world's bird area: twenty clones of the bat, the template hidden.
    scene->GetGeomObject("Bird01")->SetVisible(true, true);
    m_pApp->InitBirdFlock();
    const std::vector<GeomObject*>& birds = m_pApp->m_BirdFlock.GetBirds();
    ASSERT_EQ(20u, birds.size());
    EXPECT_EQ("Bird01Bird0", birds[0]->GetName());
    EXPECT_EQ("Bird01Bird19", birds[19]->GetName());
    EXPECT_FALSE(scene->GetGeomObject("Bird01")->IsVisible());
    EXPECT_EQ(0u, m_pApp->m_BirdFlock.GetNumActive()) << "the set-up's update at the timer's 0 s starts none";
    // Flapping over frames 0 to 30 of the template's animation at (3 - size), gliding 30 to 80.
    const float frameTime = scene->GetGeomObject("Bird01")->GetFrameTime();
    const BirdFlock::Cycle flap = m_pApp->m_BirdFlock.ChooseCycle(true, 1.0f);
    const BirdFlock::Cycle glide = m_pApp->m_BirdFlock.ChooseCycle(false, 0.7f);
    EXPECT_EQ(0u, flap.start);
    EXPECT_EQ(unsigned(frameTime * 30.0f * 1000.0f), flap.end);
    EXPECT_EQ(unsigned(frameTime * 80.0f * 1000.0f), glide.end);
    EXPECT_EQ(flap.end, glide.start);
    EXPECT_FLOAT_EQ(2.0f, flap.speed);
    EXPECT_EQ(10, flap.loops);
    EXPECT_FLOAT_EQ(1.8f, glide.speed);

    // The frame step runs 25 s ahead: the first bird starts 1 s in. Its path, made at its first
    // evaluation, begins on the area's rim (20000 from the centre, within 2000 above or below it)
    // and is flown at 6000 a second.
    frame.Begin();
    m_pApp->UpdateBirdFlock();
    ASSERT_TRUE(frame.End());
    ASSERT_EQ(1u, m_pApp->m_BirdFlock.GetNumActive());
    EXPECT_FLOAT_EQ(1.0f, m_pApp->m_BirdFlock.GetStartTime(0));
    EXPECT_GE(m_pApp->m_BirdFlock.GetSize(0), 0.7f);
    EXPECT_LE(m_pApp->m_BirdFlock.GetSize(0), 1.1f);
    BirdPath* path = m_pApp->m_BirdFlock.GetPath(0);
    path->GetTransform(0.0f);
    ASSERT_GT(path->GetPointCount(), 1u);
    const D3DXVECTOR3 start = path->GetPoint(0);
    EXPECT_NEAR(20000.0f, std::hypot(start.x - 0.0f, start.y - 2000.0f), 1.0f);
    EXPECT_LE(std::fabs(start.z - 12000.0f), 2000.0f);
    EXPECT_NEAR(path->GetLength() / 6000.0f, path->GetDuration(), 1e-3f);

    // The scene's objects go: the flock forgets its birds and the flare goes with them.
    m_pApp->DeleteSceneObjects();
    EXPECT_TRUE(m_pApp->m_BirdFlock.GetBirds().empty());
    EXPECT_EQ(0u, m_pApp->m_BirdFlock.GetNumActive());
    EXPECT_EQ(nullptr, m_pApp->m_pLensFlares);
}

// The bats low over the square and a standing figure's shadow on it.
class SceneFlockPictures : public SceneFlockWorld
{
protected:
    // The frame's draws of the sky, the scene, the bats and the shadows.
    void DrawFrame(CRenderFrame& frame, bool bats)
    {
        for (int pass = 0; pass < 2; ++pass)
        {
            frame.Begin(0xFFFF00FF);
            m_pApp->RenderSkybox();
            m_pApp->m_pMainScene->GetRoot()->UpdateHierarchy();
            m_pApp->m_pMainScene->Render();
            if (bats)
                m_pApp->DrawBoids();
            m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
            m_pApp->RenderProjectionShadows();
            ASSERT_TRUE(frame.End());
        }
    }
    static std::vector<DWORD> Pixels(const CRenderFrame& frame)
    {
        std::vector<DWORD> pixels;
        for (UINT y = 0; y < frame.GetHeight(); ++y)
            for (UINT x = 0; x < frame.GetWidth(); ++x)
                pixels.push_back(frame.Pixel(x, y));
        return pixels;
    }
    static int Brightness(DWORD p) { return int((p >> 16) & 0xFF) + int((p >> 8) & 0xFF) + int(p & 0xFF); }
};

TEST_F(SceneFlockPictures, BatsInTheSkyAndAShadowOnTheGround)
{
    CSceneLogCapture log;
    // The flock low over the square in front of the church, so that the picture holds it.
    for (const auto& value : std::vector<std::pair<const char*, float>>{
             {"Boids.AreaPosition.x", 4200}, {"Boids.AreaPosition.y", 7400}, {"Boids.AreaPosition.z", 2300},
             {"Boids.AreaDimension.x", 1200}, {"Boids.AreaDimension.y", 1200}, {"Boids.AreaDimension.z", 200}})
        *m_pApp->m_Tuning.GetValuePtr(value.first) = value.second;
    *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Width") = 1024.0f;
    *m_pApp->m_Tuning.GetValuePtr("Shadow.Texture.Height") = 1024.0f;
    *m_pApp->m_Tuning.GetValuePtr("Shadow.Blur.ResultTextureSize") = 1024.0f;
    Load(3);
    ASSERT_TRUE(m_pApp->m_bProjectionShadows);
    Scene* scene = m_pApp->m_pMainScene;

    // A person stand-in on the square: a tall box under its own root, cast as a unit's shadow.
    Object* root = new Object("TestPerson_root");
    D3DXMATRIX at;
    D3DXMatrixTranslation(&at, 1500, 9000, 25);
    root->SetLocalMatrix(at);
    scene->GetRoot()->AddChild(root);
    scene->AddObject(root);
    GeomObject* person = AddBox("TestPerson", D3DXVECTOR3(-200, -200, 0), D3DXVECTOR3(200, 200, 1800), root);
    CUnit unit;
    unit.SetPosition(D3DXVECTOR3(1500, 9000, 25));
    // The world's own units cast too: here the stand-in casts alone.
    m_pApp->m_ShadowCasters.clear();
    m_pApp->AddShadowCaster(&unit, person);
    ASSERT_EQ(1u, m_pApp->m_ShadowCasters.size());
    EXPECT_EQ(std::vector<GeomObject*>{person}, m_pApp->m_ShadowCasters[0].objects);

    // Its shadowed object, placed by a marker in the church porch's shadow box, scales its shadow.
    Object* marker = new Object("TestPerson_marker");
    D3DXMATRIX porch;
    D3DXMatrixTranslation(&porch, 0, 12600, 150);
    marker->SetLocalMatrix(porch);
    scene->GetRoot()->AddChild(marker);
    scene->AddObject(marker);
    scene->GetRoot()->UpdateHierarchy();
    m_pApp->LinkUnitShadow(&unit, "TestPerson", "TestPerson_marker");
    ShadowedObject* shaded = m_pApp->m_pShadowVolumes->FindShadowedObject("TestPerson");
    ASSERT_NE(nullptr, shaded);
    EXPECT_EQ(shaded, m_pApp->m_ShadowCasters[0].shadowedObject);
    // Each update advances by one frame time: well beyond the shipped fade time of 0.3 s.
    for (int i = 0; i < 40; ++i)
        m_pApp->UpdateShadowBoxes();
    EXPECT_FLOAT_EQ(0.0f, shaded->GetLightFactor());
    // Back in the open the person's lighting and shadow return before the pictures.
    marker->SetLocalMatrix(at);
    scene->GetRoot()->UpdateHierarchy();
    for (int i = 0; i < 40; ++i)
        m_pApp->UpdateShadowBoxes();
    EXPECT_FLOAT_EQ(1.0f, shaded->GetLightFactor());

    scene->SetActiveCamera(AddLookingCamera(scene, "TestSquareCamera", D3DXVECTOR3(6000, 5000, 1800),
                                            D3DXVECTOR3(2300, 10000, 900)));
    CRenderFrame frame(m_pDevice, 480, 360);
    ASSERT_TRUE(frame.IsValid());
    GetGlobalTimer()->SetTime(9.0f);
    DrawFrame(frame, true);
    ASSERT_TRUE(frame.Save("BatsAndShadow.png"));
    const std::vector<DWORD> withShadow = Pixels(frame);

    // The same frame without the bats, and with the person under the bridge, where the shadow fades.
    DrawFrame(frame, false);
    const std::vector<DWORD> withoutBats = Pixels(frame);
    unit.SetPosition(D3DXVECTOR3(3300, 0, 0));
    DrawFrame(frame, false);
    const std::vector<DWORD> withoutShadow = Pixels(frame);

    int batPixels = 0, shadowPixels = 0, cleared = 0;
    for (size_t i = 0; i < withShadow.size(); ++i)
    {
        batPixels += withShadow[i] != withoutBats[i];
        shadowPixels += Brightness(withoutBats[i]) + 30 < Brightness(withoutShadow[i]);
        cleared += withShadow[i] == 0xFF00FF;
    }
    EXPECT_EQ(0, cleared) << "sky and ground fill the picture";
    EXPECT_GT(batPixels, 5) << "bats in the sky";
    EXPECT_GT(shadowPixels, 100) << "the person's shadow darkens the ground";
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}
} // namespace
