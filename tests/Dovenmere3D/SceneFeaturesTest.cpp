// The scene class's reflective materials, fountain and leaves: the groups and their tuning
// factors, the lamp glass, puddle and wet stone, the fountain by water quality with its moving
// streams, the leaves with their wave and fog links, and pictures of the fountain and the trees.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DXUtil.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Leaves.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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
// A hand-built main scene under the scene class, for the cases the demo world does not hold.
class SceneFeatures : public CSceneResourceTest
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
        // Shader water, environment bump on: the highest quality's members.
        m_pApp->m_bLowestQuality = false;
        m_pApp->m_bEnvBumpOff = false;
        m_pApp->m_nWaterQuality = 2;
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

    Material* AddMaterial(const std::string& name, std::initializer_list<int> maps = {MapKind_Diffuse})
    {
        Material* material = new Material();
        material->SetName(name);
        for (int kind : maps)
            material->SetMapUsed(kind, true);
        m_pApp->m_pMainScene->AddMaterial(material);
        return material;
    }
    // A geometry object with one box per material, under the parent or the scene root.
    GeomObject* AddObject(const std::string& name, const std::vector<Material*>& materials, Object* parent = nullptr)
    {
        GeomObject* object = new GeomObject(name.c_str());
        for (Material* material : materials)
        {
            const unsigned index = object->GetNumMeshes();
            Mesh* mesh = new Mesh(BoxRecord(material->GetName(), D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1)),
                                  m_pApp->m_pMainScene, object, index, true);
            mesh->m_bVisibilityTest = false;
            object->AddMesh(mesh);
        }
        if (parent)
            parent->AddChild(object);
        m_pApp->m_pMainScene->AddObject(object);
        return object;
    }
    void SetTuning(const std::string& path, float value)
    {
        *m_pApp->m_Tuning.GetValuePtr(path) = value;
        m_pApp->m_Tuning.Notify(path);
    }

    std::unique_ptr<CDovenmere> m_pApp;
};

std::set<std::string> Names(const std::set<Material*>& materials)
{
    std::set<std::string> names;
    for (Material* material : materials)
        names.insert(material->GetName());
    return names;
}

TEST_F(SceneFeatures, MaterialsJoinTheFirstGroupTheirNameBeginsWith)
{
    for (const char* name : {"Window 01", "Windows_frame 02", "Win", "window 01", "Silver 01", "Gold 01",
                             "Golden_gate 01", "Paint 01", "Brick 01", "Lamp_glass 01"})
        AddMaterial(name, {MapKind_Diffuse, MapKind_Light, MapKind_Bump, MapKind_EnvAlpha});
    m_pApp->InitEnvironmentSpecularObjects();

    const std::map<std::string, std::set<Material*>>& groups = m_pApp->m_EnvSpecGroups;
    ASSERT_EQ(4u, groups.size());
    EXPECT_EQ((std::set<std::string>{"Window 01", "Windows_frame 02"}), Names(groups.at("Window")));
    EXPECT_EQ((std::set<std::string>{"Silver 01"}), Names(groups.at("Silver")));
    EXPECT_EQ((std::set<std::string>{"Gold 01", "Golden_gate 01"}), Names(groups.at("Gold")));
    EXPECT_EQ((std::set<std::string>{"Paint 01"}), Names(groups.at("Paint")));
    // In group-name order, each group's two factors are bound.
    std::vector<std::string> order;
    for (const auto& entry : groups)
        order.push_back(entry.first);
    EXPECT_EQ((std::vector<std::string>{"Gold", "Paint", "Silver", "Window"}), order);
    for (const char* group : {"Gold", "Paint", "Silver", "Window"})
        for (const char* factor : {".EnvironmentFactor", ".SpecularFactor"})
            EXPECT_TRUE(m_pApp->m_Tuning.Exists(std::string("EnvSpecMaterials.") + group + factor)) << group << factor;

    // A grouped material reflects the environment with highlights; the others keep their maps.
    Scene* scene = m_pApp->m_pMainScene;
    for (const char* name : {"Win", "window 01", "Brick 01"})
    {
        Material* material = scene->GetMaterial(name);
        EXPECT_FALSE(material->IsMapUsed(MapKind_Environment)) << name;
        EXPECT_FALSE(material->IsMapUsed(MapKind_Specular)) << name;
    }
    Material* window = scene->GetMaterial("Windows_frame 02");
    EXPECT_TRUE(window->IsMapUsed(MapKind_Environment));
    EXPECT_TRUE(window->IsMapUsed(MapKind_Specular));
    EXPECT_TRUE(window->IsMapUsed(MapKind_Bump));
    EXPECT_TRUE(window->IsMapUsed(MapKind_EnvAlpha));
    // A group asked for by name that has no member is made empty.
    m_pApp->SetEnvSpecMaterialVariable("EnvironmentFactor", "Bronze", 0.5f);
    EXPECT_TRUE(m_pApp->m_EnvSpecGroups.at("Bronze").empty());
}

// The maps of a grouped material by quality; the lamp glass, puddle and wet stone at every quality.
TEST_F(SceneFeatures, QualityDecidesTheMapsOfTheReflectiveMaterials)
{
    struct Case
    {
        bool lowest;
        bool envBumpOff;
        bool environment;
        bool bump;
        bool envAlpha;
        bool bound;
        bool wetEnvironment;
    };
    const Case cases[] = {
        {true, true, false, false, false, false, false},
        {false, true, true, false, true, true, false},
        {false, false, true, true, true, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "lowest " << c.lowest << " env bump off " << c.envBumpOff);
        ResetApp();
        m_pApp->m_bLowestQuality = c.lowest;
        m_pApp->m_bEnvBumpOff = c.envBumpOff;
        m_pApp->m_pEnvironmentTextures[0] = DXUtil::LoadCubeTextureFromStorage("Environment.dds");
        m_pApp->m_pEnvironmentTextures[1] = DXUtil::LoadCubeTextureFromStorage("Environment_shadow.dds");
        m_pApp->m_pEnvironmentTextures[3] = DXUtil::LoadCubeTextureFromStorage("Specular.dds");
        ASSERT_NE(nullptr, m_pApp->m_pEnvironmentTextures[3]);
        const std::initializer_list<int> maps = {MapKind_Diffuse, MapKind_Light, MapKind_Bump, MapKind_EnvAlpha};
        Material* silver = AddMaterial("Silver 01", maps);
        Material* wet = AddMaterial("Brick_wet 01", maps);
        Material* puddle = AddMaterial("Puddle 01", {MapKind_Diffuse, MapKind_Bump});
        Material* glass = AddMaterial("Lamp_glass 02");
        m_pApp->InitEnvironmentSpecularObjects();

        EXPECT_EQ(c.environment, silver->IsMapUsed(MapKind_Environment));
        EXPECT_EQ(c.environment, silver->IsMapUsed(MapKind_Specular));
        EXPECT_EQ(c.bump, silver->IsMapUsed(MapKind_Bump));
        EXPECT_EQ(c.envAlpha, silver->IsMapUsed(MapKind_EnvAlpha));
        EXPECT_EQ(c.bound, m_pApp->m_Tuning.Exists("EnvSpecMaterials.Silver.SpecularFactor"));
        if (c.environment)
        {
            MaterialEffect& effect = silver->GetMaterialEffect();
            EXPECT_EQ(m_pApp->m_pEnvironmentTextures[0], effect.GetEnvironmentMap().GetCubeTexture());
            EXPECT_EQ(m_pApp->m_pEnvironmentTextures[3], effect.GetSpecularMap().GetCubeTexture());
        }

        // Lamp glass and puddle reflect at every quality, through their own effects.
        EXPECT_TRUE(glass->IsMapUsed(MapKind_Environment));
        EXPECT_EQ("Glass2\\.0", glass->GetEffectNameTemplate());
        EXPECT_TRUE(puddle->IsMapUsed(MapKind_Environment));
        EXPECT_EQ("Puddle2\\.0", puddle->GetEffectNameTemplate());
        EXPECT_EQ(m_pApp->m_pEnvironmentTextures[0], puddle->GetMaterialEffect().GetEnvironmentMap().GetCubeTexture());
        // Wet stone: the shadowed environment, or without environment bump neither bump nor mask.
        EXPECT_EQ(c.wetEnvironment, wet->IsMapUsed(MapKind_Environment));
        EXPECT_EQ(c.wetEnvironment, wet->IsMapUsed(MapKind_Bump));
        EXPECT_EQ(c.wetEnvironment, wet->IsMapUsed(MapKind_EnvAlpha));
        EXPECT_EQ(c.wetEnvironment ? ".*2\\.0" : "Basic.*", wet->GetEffectNameTemplate());
        if (c.wetEnvironment)
        {
            EXPECT_EQ(m_pApp->m_pEnvironmentTextures[1], wet->GetMaterialEffect().GetEnvironmentMap().GetCubeTexture());
        }
        // Every lamp glass shares the "LampGlass." values, made with their defaults.
        EXPECT_FLOAT_EQ(3.0f, *m_pApp->m_Tuning.GetValuePtr("LampGlass.FresnelPow"));
        EXPECT_FLOAT_EQ(0.5f, *m_pApp->m_Tuning.GetValuePtr("LampGlass.MinReflect"));
        EXPECT_FLOAT_EQ(0.9f, *m_pApp->m_Tuning.GetValuePtr("LampGlass.ReflectFactor"));
    }
}

// A group's factor reaches the technique of every grouped material: as a colour of four equal
// bytes for the fixed-function effects (environment bump off), else as a vector.
TEST_F(SceneFeatures, GroupFactorSetsTheVariableOfEveryMaterialOfTheGroup)
{
    struct Case
    {
        bool envBumpOff;
        float value;
        DWORD colour;
    };
    const Case cases[] = {
        {true, 0.5f, 0x80808080}, {true, 1.2f, 0xFFFFFFFF}, {true, 1.0f, 0xFFFFFFFF}, {true, -0.1f, 0},
        {true, 0.0f, 0},          {true, 0.2f, 0x33333333}, {false, 0.5f, 0},         {false, 1.2f, 0},
        {false, -0.1f, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "env bump off " << c.envBumpOff << " value " << c.value);
        ResetApp();
        m_pApp->m_bEnvBumpOff = c.envBumpOff;
        Material* first = AddMaterial("Window 01");
        Material* second = AddMaterial("Window 02");
        Material* silver = AddMaterial("Silver 01");
        Material* undeclared = AddMaterial("Window 03");
        m_pApp->InitEnvironmentSpecularObjects();
        // The shipped effects take no factor: each technique here declares it, but one.
        for (Material* material : {first, second, silver})
        {
            ASSERT_NE(nullptr, material->GetTechnique()) << material->GetName();
            material->GetTechnique()->DeclareVariable("EnvironmentFactor", 0);
        }

        CSceneLogCapture log;
        SetTuning("EnvSpecMaterials.Window.EnvironmentFactor", c.value);
        for (Material* material : {first, second})
        {
            EffectVariable& variable = material->GetTechnique()->GetVariable("EnvironmentFactor");
            if (c.envBumpOff)
            {
                EXPECT_EQ(EffectVariable::TVDWORD, variable.GetType());
                EXPECT_EQ(c.colour, variable.m_dwValue) << std::hex << variable.m_dwValue;
            }
            else
            {
                EXPECT_EQ(EffectVariable::TVVector, variable.GetType());
                EXPECT_EQ(D3DXVECTOR4(c.value, c.value, c.value, c.value), variable.m_vValue);
            }
        }
        // Another group, and an undeclared variable: untouched, and nothing logged.
        EXPECT_EQ(EffectVariable::TVUndefined, silver->GetTechnique()->GetVariable("EnvironmentFactor").GetType());
        EXPECT_FALSE(undeclared->GetTechnique()->IsVariableUsed("EnvironmentFactor"));
        EXPECT_EQ(0u, log.CountOf("Error")) << log.Text();
    }

    // A variable that already holds another type keeps it.
    m_pApp->m_bEnvBumpOff = true;
    Technique* technique = m_pApp->m_pMainScene->GetMaterial("Window 01")->GetTechnique();
    technique->DeclareVariable("SpecularFactor", 0);
    technique->GetVariable("SpecularFactor").SetVector(D3DXVECTOR4(1, 2, 3, 4));
    SetTuning("EnvSpecMaterials.Window.SpecularFactor", 0.5f);
    EXPECT_EQ(EffectVariable::TVVector, technique->GetVariable("SpecularFactor").GetType());
    EXPECT_EQ(D3DXVECTOR4(1, 2, 3, 4), technique->GetVariable("SpecularFactor").m_vValue);
}

// The objects that use a lamp glass leave the main pass for the direct draw after it, once for
// each lamp glass they use, with the priority above the transparent parts.
TEST_F(SceneFeatures, LampGlassObjectsAreDrawnAfterTheMainPass)
{
    Material* iron = AddMaterial("Lamp_iron 01");
    Material* first = AddMaterial("Lamp_glass 01");
    Material* third = AddMaterial("Lamp_glass 03");
    GeomObject* post = AddObject("Lamp_post01", {iron});
    GeomObject* lamp = AddObject("Lamp01", {iron, first}, post);
    GeomObject* shade = AddObject("Lamp01_shade", {iron}, lamp);
    GeomObject* both = AddObject("Lamp02", {third, iron, first});
    m_pApp->InitEnvironmentSpecularObjects();

    EXPECT_EQ((std::vector<GeomObject*>{lamp, both, both}), m_pApp->m_LampGlassObjects);
    EXPECT_TRUE(post->IsVisible());
    EXPECT_FALSE(lamp->IsVisible());
    EXPECT_FALSE(shade->IsVisible()) << "hidden with the lamp";
    struct PartCase
    {
        GeomObject* object;
        unsigned mesh;
        bool glass;
    };
    for (const PartCase& c : {PartCase{lamp, 0, false}, PartCase{lamp, 1, true}, PartCase{both, 0, true},
                              PartCase{both, 1, false}, PartCase{both, 2, true}})
    {
        GeomObjectPart* part = static_cast<GeomObjectPart*>(c.object->GetPart(c.mesh));
        EXPECT_EQ(c.glass, part->HasFixedPriority()) << c.object->GetName() << " " << c.mesh;
        EXPECT_EQ(c.glass, part->IsTransparent()) << c.object->GetName() << " " << c.mesh;
        if (c.glass)
        {
            part->UpdateSortKey();
            EXPECT_EQ(200100, part->m_nPriority);
        }
    }

    // The direct draw shows them and gives every object its flag back.
    shade->SetVisible(true, false);
    m_pDevice->ResetCounts();
    m_pApp->DrawObjectList(m_pApp->m_LampGlassObjects);
    EXPECT_FALSE(lamp->IsVisible());
    EXPECT_TRUE(shade->IsVisible());
    EXPECT_FALSE(both->IsVisible());
}

// The remap rule sends every lamp glass's material variable to the one shared value.
TEST_F(SceneFeatures, LampGlassVariablesShareOneTuningValue)
{
    *m_pApp->m_Tuning.GetValuePtr("LampGlass.MinReflect") = 0.3f; // as the shipped file has it
    m_pApp->InitEnvironmentSpecularObjects();
    EXPECT_FLOAT_EQ(0.3f, *m_pApp->m_Tuning.GetValuePtr("LampGlass.MinReflect"));
    EXPECT_FLOAT_EQ(3.0f, *m_pApp->m_Tuning.GetValuePtr("LampGlass.FresnelPow"));

    // The scene's registration, which runs later, binds under the material's own path and then
    // adds its own rule, which moves every bound path by all the rules.
    std::vector<std::string> received;
    for (const char* material : {"Lamp_glass_01", "Lamp_glass_02", "Lamp_glass_03"})
    {
        const std::string name = material;
        m_pApp->m_Tuning.AddParameterLink("Scene.Materials." + name + ".FresnelPow", [&received, name](float value) {
            received.push_back(name + "=" + std::to_string(int(value)));
        });
    }
    m_pApp->m_Tuning.AddParameterLink("Scene.Materials.Glass_01x.FresnelPow", [&received](float) {
        received.push_back("other");
    });
    m_pApp->m_pMainScene->BindMaterialVariables("Scene.", &m_pApp->m_Tuning);
    received.clear();
    SetTuning("LampGlass.FresnelPow", 5.0f);
    EXPECT_EQ((std::vector<std::string>{"Lamp_glass_01=5", "Lamp_glass_02=5", "Lamp_glass_03=5"}), received);
}

TEST_F(SceneFeatures, FountainKeepsTheShaderWaterOrTheFallbackByWaterQuality)
{
    // The pond's reflection picture reaches the water only where the projection shadows set a projector.
    const struct
    {
        int quality;
        bool projector;
    } cases[] = {{0, false}, {1, false}, {2, false}, {2, true}};
    for (const auto& c : cases)
    {
        const int quality = c.quality;
        SCOPED_TRACE(testing::Message() << quality << (c.projector ? " with a projector" : ""));
        ResetApp();
        m_pApp->m_nWaterQuality = quality;
        if (c.projector)
            g_pProjectorCamera = AddLookingCamera(m_pApp->m_pMainScene, "TestProjector", D3DXVECTOR3(0, 0, 1000),
                                                  D3DXVECTOR3(0, 0, 0));
        m_pApp->m_pEnvironmentTextures[3] = DXUtil::LoadCubeTextureFromStorage("Specular.dds");
        Material* water = AddMaterial("Fountain_water 01");
        Material* flat = AddMaterial("Fontan_flat_water 01");
        GeomObject* shader = AddObject("Water_fountain01", {water, flat});
        GeomObject* fallback = AddObject("Water_fountain02", {flat});
        // The water set-up's bump texture and reflection target.
        ASSERT_EQ(S_OK, D3DXCreateTexture(m_pDevice, 16, 16, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED,
                                          &m_pApp->m_pBumpTexture));
        ASSERT_EQ(S_OK, m_pApp->m_ReflectionTarget.Create(m_pDevice, true, 64, 64, D3DFMT_UNKNOWN));
        m_pApp->InitFountain();

        Scene* scene = m_pApp->m_pMainScene;
        EXPECT_EQ(quality == 0 ? nullptr : shader, scene->GetGeomObject("Water_fountain01"));
        EXPECT_EQ(quality == 0 ? fallback : nullptr, scene->GetGeomObject("Water_fountain02"));
        EXPECT_EQ(quality == 0 ? nullptr : shader, m_pApp->m_pFountainObject);
        const bool shaderWater = quality != 0;
        for (int kind : {MapKind_Bump, MapKind_Environment, MapKind_Specular, MapKind_Projection})
            EXPECT_EQ(shaderWater, water->IsMapUsed(kind)) << kind;
        EXPECT_FALSE(flat->IsMapUsed(MapKind_Bump)) << "only the first mesh's material";
        EXPECT_EQ(shaderWater ? "FountainWater" : "Basic.*", water->GetEffectNameTemplate());
        EXPECT_EQ(shaderWater, m_pApp->m_pEnvironmentTextures[2] != nullptr);
        if (!shaderWater)
            continue;
        MaterialEffect& effect = water->GetMaterialEffect();
        EXPECT_EQ(m_pApp->m_pEnvironmentTextures[2], effect.GetEnvironmentMap().GetCubeTexture());
        EXPECT_EQ(m_pApp->m_pEnvironmentTextures[3], effect.GetSpecularMap().GetCubeTexture());
        ASSERT_EQ(1u, effect.GetBumpMap().GetTextureCount());
        EXPECT_EQ(m_pApp->m_pBumpTexture, effect.GetBumpMap().GetTextures()[0]);
        ASSERT_EQ(c.projector ? 1u : 0u, effect.GetProjectionMap().GetTextureCount());
        if (c.projector)
        {
            EXPECT_EQ(m_pApp->m_ReflectionTarget.GetTexture(), effect.GetProjectionMap().GetTextures()[0]);
        }
        ASSERT_NE(nullptr, water->GetTechnique());
        EXPECT_EQ("FountainWater", water->GetTechnique()->GetEffectName());
        g_pProjectorCamera = nullptr;
    }

    // Without the shader object the fallback still goes, and nothing is loaded.
    ResetApp();
    GeomObject* fallback = AddObject("Water_fountain02", {AddMaterial("Fontan_flat_water 01")});
    (void)fallback;
    m_pApp->InitFountain();
    EXPECT_EQ(nullptr, m_pApp->m_pMainScene->GetGeomObject("Water_fountain02"));
    EXPECT_EQ(nullptr, m_pApp->m_pFountainObject);
    EXPECT_EQ(nullptr, m_pApp->m_pEnvironmentTextures[2]);
}

TEST_F(SceneFeatures, MissingStreamMaterialsAreLoggedAndGetNoRecord)
{
    Material* basin = AddMaterial("Fontan_flat_water 02", {MapKind_Diffuse, MapKind_Alpha});
    CSceneLogCapture log;
    m_pApp->InitFountainStreams();
    ASSERT_EQ(1u, m_pApp->m_StreamTransformations.size());
    EXPECT_GE(m_pApp->m_StreamTransformations.capacity(), 10u);
    for (const char* name : {"Fontan_water 01", "Fontan_water 02", "Fontan_flat_water 01"})
        EXPECT_EQ(1u, log.CountOf(std::string("Failed to find material ") + name + "\n")) << name;
    EXPECT_EQ(0u, log.CountOf("Fontan_flat_water 02"));

    const TextureTransformationParameters& record = m_pApp->m_StreamTransformations[0];
    EXPECT_FLOAT_EQ(0.5f, record.rotationCenterU);
    EXPECT_FLOAT_EQ(0.5f, record.rotationCenterV);
    EXPECT_FLOAT_EQ(1.0f, record.scaleU);
    SetTuning("Fountain.Streams.Water02_rot_speed", 0.4f);
    EXPECT_FLOAT_EQ(0.4f, record.rotationSpeed);
    for (int kind : {MapKind_Diffuse, MapKind_Alpha})
    {
        const TextureTransformationParameters applied = basin->GetMap(kind)->GetTextureTransformation();
        EXPECT_FLOAT_EQ(0.4f, applied.rotationSpeed) << kind;
        EXPECT_FLOAT_EQ(0.5f, applied.rotationCenterU) << kind;
        EXPECT_FLOAT_EQ(0.0f, applied.scrollSpeedV) << kind;
    }
}

// Without branches the leaves still get their controller and the fog links. A fog channel is
// the value clamped to [0, 1] times 255 truncated, the mode the value truncated.
TEST_F(SceneFeatures, LeavesFogFollowsTheFogValues)
{
    m_pApp->InitLeaves();
    LeavesController* controller = m_pApp->m_pLeavesController;
    ASSERT_NE(nullptr, controller);
    EXPECT_EQ(0u, controller->GetLeavesCount());

    struct Case
    {
        float red;
        float mode;
        DWORD redByte;
        int32_t modeNumber;
    };
    const Case cases[] = {
        {1.0f, 2.0f, 255, 2},   {0.5f, 2.9f, 127, 2}, {1.5f, 3.0f, 255, 3},  {0.34f, 1.0f, 86, 1},
        {0.999f, 2.0f, 254, 2}, {0.0f, 0.5f, 0, 0},   {1e10f, 1.0f, 255, 1}, {-0.2f, 2.0f, 0, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "red " << c.red << " mode " << c.mode);
        *m_pApp->m_Tuning.GetValuePtr("Fog.ColorG") = 0.43f;
        *m_pApp->m_Tuning.GetValuePtr("Fog.ColorB") = 0.5f;
        *m_pApp->m_Tuning.GetValuePtr("Fog.Mode") = c.mode;
        SetTuning("Fog.ColorR", c.red);
        const LeavesFog fog = controller->GetFog();
        EXPECT_EQ(D3DCOLOR(0xFF000000 | c.redByte << 16 | 109 << 8 | 127), fog.m_Color) << std::hex << fog.m_Color;
        EXPECT_EQ(c.modeNumber, fog.m_nMode);
    }
    // Density and the linear range change together and leave colour and mode alone.
    *m_pApp->m_Tuning.GetValuePtr("Fog.Density") = 0.002f;
    *m_pApp->m_Tuning.GetValuePtr("Fog.LinearStart") = 15000.0f;
    SetTuning("Fog.LinearEnd", 146000.0f);
    const LeavesFog fog = controller->GetFog();
    EXPECT_FLOAT_EQ(0.002f, fog.m_fDensity);
    EXPECT_FLOAT_EQ(15000.0f, fog.m_fLinearStart);
    EXPECT_FLOAT_EQ(146000.0f, fog.m_fLinearEnd);
    EXPECT_EQ(2, fog.m_nMode);
    EXPECT_EQ(D3DCOLOR(0xFF006D7F), fog.m_Color);
}

// The frame's fog colour: each channel clamped to [0, 1], then times 255 truncated; a channel
// out of range takes its bound and leaves the others alone.
TEST_F(SceneFeatures, FrameFogColourChannelsAreClamped)
{
    struct Case
    {
        float r, g, b;
        DWORD colour;
    };
    const Case cases[] = {
        {0.34f, 0.43f, 0.5f, 0xFF566D7F}, {0.34f, 0.43f, -0.1f, 0xFF566D00}, {1.5f, 0.5f, 0.25f, 0xFFFF7F3F},
        {-0.2f, 2.0f, 1.0f, 0xFF00FFFF},  {0.999f, 1e10f, -1e10f, 0xFFFEFF00}, {std::nanf(""), 0.5f, 0.5f, 0xFF007F7F},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.r << " " << c.g << " " << c.b);
        *m_pApp->m_Tuning.GetValuePtr("Fog.ColorR") = c.r;
        *m_pApp->m_Tuning.GetValuePtr("Fog.ColorG") = c.g;
        *m_pApp->m_Tuning.GetValuePtr("Fog.ColorB") = c.b;
        m_pApp->ApplyFogTuning();
        EXPECT_EQ(c.colour, m_pManager->GetRenderState(D3DRS_FOGCOLOR)) << std::hex << m_pManager->GetRenderState(D3DRS_FOGCOLOR);
    }
}

// The scene class over the demo world, loaded at the highest quality with pixel shader 2.0.
class SceneFeaturesWorld : public SceneFeatures
{
protected:
    void SetUp() override
    {
        SceneFeatures::SetUp();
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
        SceneFeatures::TearDown();
    }
    // The water set-up's bump texture and reflection target, then the whole loading.
    void Load(int quality)
    {
        delete m_pApp->m_pMainScene;
        m_pApp->m_pMainScene = nullptr;
        m_pApp->m_Tuning.LoadFromResource();
        m_pApp->m_Settings.Get("DisableSound") = SettingsValue(1);
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(quality);
        m_pApp->m_bSoundStartPending = false;
        m_pApp->m_bMusicStartPending = false;
        m_pApp->m_d3dCaps.PixelShaderVersion = D3DPS_VERSION(2, 0);
        const std::string bump = ReadStorageFile("Bump.dds");
        ASSERT_FALSE(bump.empty());
        ASSERT_EQ(S_OK, D3DXCreateTextureFromFileInMemory(m_pDevice, bump.data(), UINT(bump.size()),
                                                          &m_pApp->m_pBumpTexture));
        CRenderToTexture& reflection = m_pApp->m_ReflectionTarget;
        ASSERT_EQ(S_OK, reflection.Create(m_pDevice, true, 256, 256, D3DFMT_UNKNOWN));
        reflection.SetClearColor(0.45f, 0.6f, 0.8f, 1.0f);
        ASSERT_EQ(S_OK, reflection.BeginRender(true));
        reflection.EndRender();
        ASSERT_EQ(S_OK, m_pApp->LoadScene());
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
};

TEST_F(SceneFeaturesWorld, WorldGetsItsReflectiveMaterialsFountainAndLeaves)
{
    CSceneLogCapture log;
    Load(4);
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Failed to find material")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Error while")) << log.Text();
    const std::string text = log.Text();
    const size_t fountain = text.find("Init fountain\n"), leaves = text.find("Init leaves\n"),
                 grass = text.find("Init grass\n");
    ASSERT_NE(std::string::npos, leaves);
    EXPECT_LT(fountain, leaves);
    EXPECT_LT(leaves, grass);
    Scene* scene = m_pApp->m_pMainScene;

    // Each reflective group of the world, bound to the shipped factors.
    for (const char* group : {"Window", "Silver", "Gold", "Paint"})
    {
        ASSERT_EQ(1u, m_pApp->m_EnvSpecGroups.count(group)) << group;
        // The world's own material of the group (the units' packs bring more, such as "Paint roller01 01").
        Material* material = nullptr;
        for (Material* member : m_pApp->m_EnvSpecGroups.at(group))
            if (member->GetName() == std::string(group) + " 01")
                material = member;
        ASSERT_NE(nullptr, material) << group;
        EXPECT_TRUE(material->IsMapUsed(MapKind_Environment)) << group;
        EXPECT_TRUE(material->IsMapUsed(MapKind_Bump)) << group;
        ASSERT_NE(nullptr, material->GetTechnique()) << group;
        EXPECT_EQ("BasicDiffuseLightEnvironmentSpecularBumpAlpha", material->GetTechnique()->GetEffectName());
    }
    // Every object with a lamp glass is drawn after the main pass, through the glass effect.
    std::vector<std::string> lamps;
    for (GeomObject* object : m_pApp->m_LampGlassObjects)
    {
        lamps.push_back(object->GetName());
        EXPECT_FALSE(object->IsVisible()) << object->GetName();
    }
    ASSERT_FALSE(lamps.empty());
    EXPECT_EQ("Lighthouse_lamp01", lamps[0]);
    EXPECT_NE(lamps.end(), std::find(lamps.begin(), lamps.end(), "Lamp_glass01"));
    EXPECT_NE(lamps.end(), std::find(lamps.begin(), lamps.end(), "Lamp_glass02"));
    EXPECT_EQ("Glass2.0", scene->GetMaterial("Lamp_glass 01")->GetTechnique()->GetEffectName());
    EXPECT_EQ("Puddle2.0", scene->GetMaterial("Puddle 01")->GetTechnique()->GetEffectName());
    EXPECT_EQ("BasicDiffuseBumpLightEnviornment2.0",
              scene->GetMaterial("Brick_wet 01")->GetTechnique()->GetEffectName());

    // The shader water with its effect; the fallback is gone.
    ASSERT_NE(nullptr, m_pApp->m_pFountainObject);
    EXPECT_EQ(nullptr, scene->GetGeomObject("Water_fountain02"));
    EXPECT_NE(nullptr, m_pApp->m_pEnvironmentTextures[2]);
    Material* water = m_pApp->m_pFountainObject->GetMesh(0)->GetMaterial();
    EXPECT_EQ("FountainWater", water->GetTechnique()->GetEffectName());

    // The streams scroll at the shipped speed in v, both maps together, from 0 at each change.
    ASSERT_EQ(4u, m_pApp->m_StreamTransformations.size());
    EXPECT_FLOAT_EQ(-1.4f, m_pApp->m_StreamTransformations[0].scrollSpeedV);
    EXPECT_FLOAT_EQ(0.4f, m_pApp->m_StreamTransformations[3].rotationSpeed);
    Material* stream = scene->GetMaterial("Fontan_water 01");
    GetGlobalTimer()->SetTime(50.0f);
    SetTuning("Fountain.Streams.Stream01_speed", -1.4f);
    GetGlobalTimer()->SetTime(52.0f);
    for (int kind : {MapKind_Diffuse, MapKind_Alpha})
    {
        Map* map = stream->GetMap(kind);
        ASSERT_GT(map->GetTextureCount(), 0u) << kind;
        map->Apply();
        EXPECT_NEAR(-2.8f, map->GetTextureMatrix()._32, 1e-3f) << kind;
        EXPECT_NEAR(0.0f, map->GetTextureMatrix()._31, 1e-4f) << kind;
    }

    // The leaves took every branch of both kinds; one value drives one kind.
    LeavesController* controller = m_pApp->m_pLeavesController;
    ASSERT_NE(nullptr, controller);
    EXPECT_EQ(18u, controller->GetLeavesCount());
    EXPECT_EQ(nullptr, scene->GetGeomObject("Tree_branch01"));
    EXPECT_EQ(nullptr, scene->GetGeomObject("Snow_fir_branch01"));
    Leaves* tree = controller->FindLeaves("Tree_branch03");
    Leaves* fir = controller->FindLeaves("Snow_fir_branch03");
    ASSERT_NE(nullptr, tree);
    ASSERT_NE(nullptr, fir);
    EXPECT_FLOAT_EQ(1.7f, tree->GetWaveFrequency());
    EXPECT_FLOAT_EQ(1.0f, fir->GetWaveFrequency());
    EXPECT_FLOAT_EQ(20.0f, fir->GetWaveDistortY().z);
    // The branch materials ask their effect to keep the leaf vertex program.
    Material* branch = tree->GetObject()->GetMesh(0)->GetMaterial();
    Technique* leafTechnique = branch->GetTechnique();
    ASSERT_NE(nullptr, leafTechnique);
    EXPECT_EQ("Simple", leafTechnique->GetName());
    ASSERT_EQ(1u, branch->GetVariables().count("LeafVertexProgram"));
    EXPECT_EQ(1, branch->GetVariables().at("LeafVertexProgram").m_nValue);
    SetTuning("Leaves.Tree.WaveFrequency", 2.0f);
    for (unsigned i = 0; i < controller->GetLeavesCount(); ++i)
    {
        Leaves* leaves = controller->GetLeaves(i);
        const bool isTree = leaves->GetName().compare(0, 11, "Tree_branch") == 0;
        EXPECT_FLOAT_EQ(isTree ? 2.0f : 1.0f, leaves->GetWaveFrequency()) << leaves->GetName();
    }
    EXPECT_EQ(int32_t(*m_pApp->m_Tuning.GetValuePtr("Fog.Mode")), controller->GetFog().m_nMode);
}

// Below GraphicsQuality 2 the branches stay ordinary scene objects.
TEST_F(SceneFeaturesWorld, WithoutLeavesTheBranchesStayInTheScene)
{
    CSceneLogCapture log;
    Load(1);
    EXPECT_EQ(0u, log.CountOf("Init leaves\n"));
    EXPECT_EQ(nullptr, m_pApp->m_pLeavesController);
    EXPECT_NE(nullptr, m_pApp->m_pMainScene->GetGeomObject("Tree_branch01"));
    // Water quality 1 keeps the shader fountain.
    EXPECT_NE(nullptr, m_pApp->m_pFountainObject);
}

// Pictures of the fountain and of a tree at two times; one device for all of them.
class SceneFeaturePictures : public SceneFeaturesWorld
{
protected:
    // The world's draw of one frame without the camera step: sky, main pass, leaves, lamp glass.
    void DrawFrame(CRenderFrame& frame)
    {
        for (int pass = 0; pass < 2; ++pass)
        {
            frame.Begin(0xFFFF00FF);
            m_pApp->RenderSkybox();
            m_pApp->m_pMainScene->GetRoot()->UpdateHierarchy();
            m_pApp->m_pMainScene->Render();
            m_pApp->RenderLeaves();
            m_pApp->DrawObjectList(m_pApp->m_LampGlassObjects);
            ASSERT_TRUE(frame.End());
        }
    }
    // The fountain from the footbridge side at 10 s: its water covers the middle of the picture.
    void LookAtTheFountain()
    {
        Scene* scene = m_pApp->m_pMainScene;
        scene->SetActiveCamera(AddLookingCamera(scene, "TestFountainCamera", D3DXVECTOR3(2600, -1900, 1000),
                                                D3DXVECTOR3(0, 0, 300)));
        GetGlobalTimer()->SetTime(10.0f);
    }
};

TEST_F(SceneFeaturePictures, FountainAndTreesInTheWind)
{
    CSceneLogCapture log;
    Load(4);
    Scene* scene = m_pApp->m_pMainScene;
    CRenderFrame frame(m_pDevice, 320, 240);
    ASSERT_TRUE(frame.IsValid());

    LookAtTheFountain();
    DrawFrame(frame);
    ASSERT_TRUE(frame.Save("Fountain.png"));
    int cleared = 0;
    std::set<DWORD> colours;
    for (UINT y = 0; y < frame.GetHeight(); y += 4)
        for (UINT x = 0; x < frame.GetWidth(); x += 4)
        {
            cleared += frame.Pixel(x, y) == 0xFF00FF;
            colours.insert(frame.Pixel(x, y) & 0xF0F0F0);
        }
    EXPECT_EQ(0, cleared);
    EXPECT_GT(colours.size(), 20u);

    // A tree from near by at 1 s and 3 s: the leaves have moved.
    GeomObject* trunk = scene->GetGeomObject("Tree08");
    ASSERT_NE(nullptr, trunk);
    const D3DXVECTOR3 base = *trunk->GetWorldPosition();
    scene->SetActiveCamera(AddLookingCamera(scene, "TestTreeCamera", base + D3DXVECTOR3(1300, -1300, 900),
                                            base + D3DXVECTOR3(0, 0, 750)));
    Leaves* leaves = m_pApp->m_pLeavesController->FindLeaves("Tree_branch08");
    ASSERT_NE(nullptr, leaves);
    std::vector<std::vector<DWORD>> pictures;
    std::vector<D3DXVECTOR4> wind;
    for (float seconds : {1.0f, 3.0f})
    {
        GetGlobalTimer()->SetTime(seconds);
        DrawFrame(frame);
        wind.push_back(leaves->GetScaledWaveDistortX());
        ASSERT_TRUE(frame.Save(seconds < 2.0f ? "TreesAt1s.png" : "TreesAt3s.png"));
        std::vector<DWORD> pixels;
        for (UINT y = 0; y < frame.GetHeight(); ++y)
            for (UINT x = 0; x < frame.GetWidth(); ++x)
                pixels.push_back(frame.Pixel(x, y));
        pictures.push_back(pixels);
    }
    int moved = 0, leafy = 0;
    for (size_t i = 0; i < pictures[0].size(); ++i)
    {
        moved += pictures[0][i] != pictures[1][i];
        const DWORD p = pictures[0][i];
        leafy += ((p >> 8) & 0xFF) > ((p >> 16) & 0xFF) + 10 && ((p >> 8) & 0xFF) > (p & 0xFF) + 10;
    }
    EXPECT_GT(leafy, 2000) << "the tree's leaves fill part of the picture";
    EXPECT_NE(wind[0], wind[1]) << "the wind has changed";
    EXPECT_GT(moved, 300) << "the leaves sway between the two times";
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}

// The fountain water projects its picture (the pond's reflection) from the projection shadows'
// camera. A checkerboard in a grey frame, then its inverse: where the projection reaches the water,
// some pixels are brighter with the one and others with the other. Without the projector the water
// has no picture and looks the same in both.
TEST_F(SceneFeaturePictures, FountainWaterShowsItsProjectedPicture)
{
    CSceneLogCapture log;
    Load(4);
    ASSERT_NE(nullptr, m_pApp->m_pProjectionShadows);
    EXPECT_EQ(static_cast<IViewCamera*>(m_pApp->m_pShadowCamera), g_pProjectorCamera);
    ASSERT_NE(nullptr, m_pApp->m_pFountainObject);
    Map* projection = m_pApp->m_pFountainObject->GetMesh(0)->GetMaterial()->GetMap(MapKind_Projection);
    ASSERT_NE(nullptr, projection);
    ASSERT_NE(nullptr, projection->GetTextures());
    IDirect3DTexture9* picture = static_cast<IDirect3DTexture9*>(projection->GetTextures()[0]);
    IDirect3DSurface9* surface = nullptr;
    ASSERT_EQ(S_OK, picture->GetSurfaceLevel(0, &surface));
    D3DSURFACE_DESC desc;
    surface->GetDesc(&desc);

    LookAtTheFountain();
    CRenderFrame frame(m_pDevice, 320, 240);
    ASSERT_TRUE(frame.IsValid());
    std::vector<std::vector<DWORD>> pictures;
    for (int inverse = 0; inverse < 2; ++inverse)
    {
        const UINT cell = std::max<UINT>(desc.Width / 16, 1);
        for (UINT y = 0; y < desc.Height; y += cell)
            for (UINT x = 0; x < desc.Width; x += cell)
            {
                const RECT rect = {LONG(x), LONG(y), LONG(std::min(x + cell, desc.Width)),
                                   LONG(std::min(y + cell, desc.Height))};
                const bool edge = x == 0 || y == 0 || x + cell >= desc.Width || y + cell >= desc.Height;
                const bool white = ((x / cell + y / cell) & 1) != UINT(inverse);
                const D3DCOLOR colour = edge ? 0xFF808080 : white ? 0xFFFFFFFF : 0xFF000000;
                ASSERT_EQ(S_OK, m_pDevice->ColorFill(surface, &rect, colour));
            }
        DrawFrame(frame);
        if (inverse == 0)
        {
            ASSERT_TRUE(frame.Save("FountainProjection.png"));
        }
        std::vector<DWORD> pixels;
        for (UINT y = 0; y < frame.GetHeight(); ++y)
            for (UINT x = 0; x < frame.GetWidth(); ++x)
                pixels.push_back(frame.Pixel(x, y));
        pictures.push_back(pixels);
    }
    surface->Release();
    int brighter = 0, darker = 0;
    for (size_t i = 0; i < pictures[0].size(); ++i)
    {
        int change = 0;
        for (int shift : {0, 8, 16})
            change += int((pictures[0][i] >> shift) & 0xFF) - int((pictures[1][i] >> shift) & 0xFF);
        brighter += change > 60;
        darker += change < -60;
    }
    EXPECT_GT(brighter, 100) << "white squares of the picture on the water";
    EXPECT_GT(darker, 100) << "black squares of the picture on the water";
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}

// Below quality 3 nothing projects: the pond's reflection picture, here four coloured quarters, must
// not reach the fountain water. A picture taken through the map's unset matrix lands on the water
// as four flat quarters split at the screen's centre lines. The water's pixels are those that change
// when the water is hidden; across each centre line their mean colour must not jump.
TEST_F(SceneFeaturePictures, FountainWaterWithoutAProjectorHasNoQuarters)
{
    const struct
    {
        int quality;
        const char* picture;
    } cases[] = {{2, "FountainQuality2.png"}, {0, "FountainQuality0.png"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.quality);
        ResetApp();
        CSceneLogCapture log;
        Load(c.quality);
        ASSERT_EQ(nullptr, m_pApp->m_pProjectionShadows);
        ASSERT_EQ(nullptr, g_pProjectorCamera);
        ASSERT_NE(nullptr, m_pApp->m_pFountainObject);
        IDirect3DTexture9* reflection = m_pApp->m_ReflectionTarget.GetTexture();
        ASSERT_NE(nullptr, reflection);
        IDirect3DSurface9* surface = nullptr;
        ASSERT_EQ(S_OK, reflection->GetSurfaceLevel(0, &surface));
        D3DSURFACE_DESC desc;
        surface->GetDesc(&desc);
        const D3DCOLOR quarters[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};
        for (UINT i = 0; i < 4; ++i)
        {
            const LONG left = i % 2 ? LONG(desc.Width / 2) : 0, top = i / 2 ? LONG(desc.Height / 2) : 0;
            const RECT rect = {left, top, left + LONG(desc.Width / 2), top + LONG(desc.Height / 2)};
            ASSERT_EQ(S_OK, m_pDevice->ColorFill(surface, &rect, quarters[i]));
        }
        surface->Release();

        LookAtTheFountain();
        CRenderFrame frame(m_pDevice, 320, 240);
        ASSERT_TRUE(frame.IsValid());
        std::vector<DWORD> pictures[2];
        for (int hidden = 0; hidden < 2; ++hidden)
        {
            m_pApp->m_pFountainObject->SetVisible(hidden == 0, false);
            DrawFrame(frame);
            if (hidden == 0)
            {
                ASSERT_TRUE(frame.Save(c.picture));
            }
            for (UINT y = 0; y < frame.GetHeight(); ++y)
                for (UINT x = 0; x < frame.GetWidth(); ++x)
                    pictures[hidden].push_back(frame.Pixel(x, y));
        }
        m_pApp->m_pFountainObject->SetVisible(true, false);

        // Within a band about each centre line, for each half of the line: the water's mean colour on
        // either side, compared where both sides hold enough water; the largest difference of a channel.
        const UINT width = frame.GetWidth(), height = frame.GetHeight(), band = 24;
        int largest = 0, compared = 0;
        for (int vertical = 0; vertical < 2; ++vertical)
            for (int half = 0; half < 2; ++half)
            {
                int sums[2][3] = {}, counts[2] = {};
                for (UINT y = 0; y < height; ++y)
                    for (UINT x = 0; x < width; ++x)
                    {
                        const UINT i = y * width + x;
                        const int across = vertical ? int(x) - int(width / 2) : int(y) - int(height / 2);
                        const bool along = (vertical ? y >= height / 2 : x >= width / 2) == (half == 1);
                        if (pictures[0][i] == pictures[1][i] || !along || std::abs(across) > int(band) ||
                            across == 0)
                            continue;
                        const int side = across > 0;
                        ++counts[side];
                        for (int k = 0; k < 3; ++k)
                            sums[side][k] += int((pictures[0][i] >> (8 * k)) & 0xFF);
                    }
                if (std::min(counts[0], counts[1]) < 50)
                    continue;
                ++compared;
                for (int k = 0; k < 3; ++k)
                    largest = std::max(largest, std::abs(sums[1][k] / counts[1] - sums[0][k] / counts[0]));
            }
        EXPECT_GE(compared, 2) << "the water lies on both sides of the centre lines";
        EXPECT_LT(largest, 28) << "the water's colour changes at a centre line of the screen";
        EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    }
}
} // namespace
