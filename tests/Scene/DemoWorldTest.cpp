// The demo world from this program's resources: every name the scene looks up in the packs,
// the name lists and cube textures, and pictures from two scene cameras.
#include <Engine/Camera.h>
#include <Engine/DXUtil.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/Material.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/EngineHelpers.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "DemoWorldSupport.h"
#include "SceneTestSupport.h"

namespace
{
class DemoWorld : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_pStandIns.reset(new CStandInEffects());
        m_pStandIns->AddMissing("dovenmere.Vexa");
        m_pStandIns->AddMissing("Skybox1024.vexa");
        m_pStandIns->AddMissing("swans&ducks.Vexa");
        m_pStandIns->Mount();
    }
    void TearDown() override
    {
        m_pStandIns.reset();
        CSceneDeviceTest::TearDown();
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
};

double Seconds()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

TEST_F(DemoWorld, PacksHoldEveryNameTheSceneLooksUp)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    const double start = Seconds();
    ASSERT_GT(scene.ParseSceneFile("dovenmere.Vexa"), 0);
    scene.Load("dovenmere.Vexa", nullptr);
    const double seconds = Seconds() - start;
    std::printf("dovenmere.Vexa parsed and loaded in %.0f ms\n", seconds * 1000.0);
    RecordProperty("DemoWorldLoadMilliseconds", int(seconds * 1000.0));

    // Geometry objects found by exact name.
    for (const char* name :
         {"Landscape01", "Landscape02", "Landscape03", "Snow_horizon01", "Water01", "Water02", "Bottom01",
          "Water_fountain01", "Water_fountain02", "Fountain01", "Lighthouse01", "Church01", "Bank01",
          "Postoffice01", "School01", "Flag01", "Rainbow01", "River_wall01", "Bridge01", "Square_central01",
          "Square_church01", "Square_school01", "Lighthouse_bridge01", "Boat_station01", "Tree02", "Tree_branch02",
          "Specularsun01", "Bridge_volume01"})
        EXPECT_NE(nullptr, scene.GetGeomObject(name)) << name;
    // Objects of any kind: the sound places, the meter dummies and the look-at dummies.
    for (const char* name : {"Dummy_seashore01", "Dummy_dog01", "Dummy_dog02", "Dummy_meter01", "Dummy_meter02",
                             "LookAtDummy_01", "LookAtDummy_02", "LookAtDummy_03", "LookAtDummy_04"})
        EXPECT_NE(nullptr, scene.FindObject(name, 3)) << name;
    // The meter dummies stand one metre apart: the scene's unit is the centimetre.
    Object* meter1 = scene.FindObject("Dummy_meter01", 3);
    Object* meter2 = scene.FindObject("Dummy_meter02", 3);
    if (meter1 && meter2)
    {
        const D3DXVECTOR3 apart = *meter2->GetWorldPosition() - *meter1->GetWorldPosition();
        EXPECT_NEAR(100.0f, D3DXVec3Length(&apart), 0.01f);
    }
    // Doors 01 to 23, each with its in and out dummies; the door's keys open it by frame 10
    // and close it by frame 20.
    for (int i = 1; i <= 23; ++i)
    {
        char door[16], in[16], out[16];
        std::snprintf(door, sizeof door, "Door%02d", i);
        std::snprintf(in, sizeof in, "In_Dummy%02d", i);
        std::snprintf(out, sizeof out, "Out_Dummy%02d", i);
        GeomObject* mesh = scene.GetGeomObject(door);
        ASSERT_NE(nullptr, mesh) << door;
        EXPECT_GT(mesh->GetNumMeshes(), 0u) << door;
        EXPECT_NE(nullptr, scene.FindObject(in, 3)) << in;
        EXPECT_NE(nullptr, scene.FindObject(out, 3)) << out;
        EXPECT_GE(mesh->GetAnimationEndTime(), 600u) << door;
    }
    // Groups of objects by pattern, with what the features need of each.
    struct PatternCase
    {
        const char* pattern;
        size_t least;
    };
    for (const PatternCase& item : {PatternCase{"bb_Ray\\d+", 4}, PatternCase{"bb_Smoke(\\w+_\\w+)", 2},
                                    PatternCase{"Shadow_[bB]ox\\d+", 1}, PatternCase{"Snow_fir_branch\\d+", 1},
                                    PatternCase{"Tree_branch\\d+", 1}, PatternCase{"Clock_Arrow_hour.*", 1},
                                    PatternCase{"Clock_Arrow_min.*", 1}, PatternCase{"Door[0-9]{2}", 23},
                                    PatternCase{".*Occluder.*", 1}})
    {
        size_t count = 0;
        for (GeomObject* object : scene.GetGeomObjects(item.pattern))
        {
            ++count;
            EXPECT_GT(object->GetNumMeshes(), 0u) << object->GetName();
        }
        EXPECT_GE(count, item.least) << item.pattern;
    }
    for (GeomObject* box : scene.GetGeomObjects("Shadow_[bB]ox\\d+"))
        EXPECT_EQ(1u, box->GetNumMeshes()) << box->GetName();
    // Leaves carry position, normal and two texture coordinate sets.
    for (GeomObject* leaves : scene.GetGeomObjects("(Snow_fir_branch|Tree_branch)\\d+"))
        for (unsigned i = 0; i < leaves->GetNumMeshes(); ++i)
            EXPECT_EQ(DWORD(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2), leaves->GetMesh(i)->GetVertexFormat())
                << leaves->GetName();
    // The bat beats its wings through mesh key frames over 18 frames.
    GeomObject* bird = scene.GetGeomObject("Bird01");
    ASSERT_NE(nullptr, bird);
    EXPECT_GE(bird->GetMeshAnimation().GetFrameCount(), 19u);
    EXPECT_GE(bird->GetMeshAnimationEnd(), 600);
    // The bridge volume: one face per mesh, six of them upright.
    EXPECT_EQ(8u, scene.GetGeomObject("Bridge_volume01")->GetNumMeshes());
    // The flag waves through mesh key frames.
    GeomObject* flag = scene.GetGeomObject("Flag01");
    ASSERT_NE(nullptr, flag);
    EXPECT_GT(flag->GetMeshAnimation().GetFrameCount(), 2u);
    // The shadow fountain water's first mesh has a diffuse texture for the fallback water.
    for (const char* name : {"Water01", "Water02", "Water_fountain01", "Water_fountain02"})
    {
        GeomObject* water = scene.GetGeomObject(name);
        ASSERT_NE(nullptr, water);
        ASSERT_GT(water->GetNumMeshes(), 0u);
        Map* diffuse = water->GetMesh(0)->GetMaterial()->GetMap(MapKind_Diffuse);
        ASSERT_NE(nullptr, diffuse) << name;
        EXPECT_GT(diffuse->GetTextureCount(), 0) << name;
    }

    // Materials found by exact name, and at least one of each reflective group.
    for (const char* name :
         {"Lamp_glass 01", "Lamp_glass 02", "Lamp_glass 03", "Puddle 01", "Square_church_wet 01", "Brick_wet 01",
          "Square_school_wet 01", "Bridge_stone_wet 01", "River_wall_wet 01", "Lighthouse_bridge_wet 01",
          "Fontan_water 01", "Fontan_water 02", "Fontan_flat_water 01", "Fontan_flat_water 02"})
        EXPECT_NE(nullptr, scene.GetMaterial(name)) << name;
    for (const std::string group : {"Window", "Silver", "Gold", "Paint"})
    {
        size_t count = 0;
        for (const auto& entry : scene.GetMaterials())
            count += entry.first.compare(0, group.size(), group) == 0;
        EXPECT_GE(count, 1u) << group;
    }
    // Objects drawn with lamp glass.
    std::set<std::string> glass;
    for (GeomObject* object : scene.GetGeomObjects(".*"))
        for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
            if (object->GetMesh(i)->GetMaterial()->GetName().compare(0, 10, "Lamp_glass") == 0)
                glass.insert(object->GetName());
    EXPECT_GE(glass.size(), 3u);

    // Cameras: the shadow camera, the program's first camera, and scene cameras "Camera<group>_<seconds>" in groups from 1
    // without gaps, each moving through matrix keys.
    EXPECT_NE(nullptr, scene.GetCamera("Cam_shadow01"));
    EXPECT_NE(nullptr, scene.GetCamera("Camera01"));
    std::map<int, int> groups;
    for (const auto& entry : scene.GetObjectMap())
    {
        int group = 0, seconds = 0;
        if (entry.second->GetType() != 2 || std::sscanf(entry.first.c_str(), "Camera%d_%d", &group, &seconds) != 2)
            continue;
        ++groups[group];
        EXPECT_GE(seconds, 20) << entry.first;
        EXPECT_GT(entry.second->GetAnimationEndTime(), entry.second->GetAnimationStartTime()) << entry.first;
    }
    ASSERT_GE(groups.size(), 2u);
    EXPECT_EQ(1, groups.begin()->first);
    EXPECT_EQ(int(groups.size()), groups.rbegin()->first);

    // Name lists: every line is a pattern that finds at least one geometry object of the main pack
    // or of the pond pack (the ducks, swans and yachts that the pond reflects).
    Scene pond(m_pDevice);
    pond.Load("swans&ducks.Vexa", nullptr);
    for (const char* file : {"HiddenObjects.txt", "shadowed.txt", "underwater.txt", "abovewater.txt",
                             "SpecularObjects.txt", "SpecularOccluders.txt", "glow_objects.txt",
                             "glow_occluders.txt"})
    {
        std::vector<std::string> lines;
        LoadTextLines(file, lines);
        lines.erase(std::remove(lines.begin(), lines.end(), std::string()), lines.end());
        EXPECT_FALSE(lines.empty()) << file;
        for (const std::string& line : lines)
        {
            size_t found = 0;
            for (const Scene* pack : {&scene, &pond})
                for (GeomObject* object : pack->GetGeomObjects(line))
                    found += object != nullptr;
            EXPECT_GT(found, 0u) << file << ": " << line;
        }
    }

    // The sky box in both sizes, and the cube and bump textures the scene loads by name.
    for (const char* pack : {"Skybox1024.vexa", "Skybox2048.vexa"})
    {
        Scene sky(m_pDevice);
        sky.Load(pack, nullptr);
        GeomObject* box = sky.GetGeomObject("Skybox01");
        ASSERT_NE(nullptr, box) << pack;
        EXPECT_EQ(6u, box->GetNumMeshes()) << pack;
    }
    for (const char* cube : {"Environment.dds", "Environment_shadow.dds", "Specular.dds", "Environment_fountain.dds"})
    {
        IDirect3DCubeTexture9* texture = DXUtil::LoadCubeTextureFromStorage(cube);
        EXPECT_NE(nullptr, texture) << cube;
        if (texture)
            texture->Release();
    }
    const std::string bump = ReadStorageFile("Bump.dds");
    IDirect3DTexture9* bumpTexture = nullptr;
    EXPECT_TRUE(SUCCEEDED(D3DXCreateTextureFromFileInMemory(m_pTestDevice->GetRealDevice(), bump.data(),
                                                             UINT(bump.size()), &bumpTexture)));
    if (bumpTexture)
        bumpTexture->Release();
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}

// Stand-in for the semantic values that the effects do not compute yet: the matrices of the
// object and camera and the first light, given to whichever the technique reads.
void FillSemantics(Material* material, const D3DXMATRIX& world, const D3DXMATRIX& view, const D3DXMATRIX& projection,
                   const Light* sun, D3DCOLOR ambient)
{
    Technique* technique = material->GetTechnique();
    if (!technique)
        return;
    D3DXMATRIX wvp = world * view * projection, transposed;
    if (technique->IsVariableUsed("WorldViewProjectionMatrix"))
        technique->SetVariableMatrix("WorldViewProjectionMatrix", *D3DXMatrixTranspose(&transposed, &wvp));
    if (technique->IsVariableUsed("WorldMatrix"))
        technique->SetVariableMatrix("WorldMatrix", *D3DXMatrixTranspose(&transposed, &world));
    const D3DCOLORVALUE& diffuse = material->GetColours().Diffuse;
    const D3DCOLORVALUE& own = material->GetColours().Ambient;
    const D3DCOLORVALUE& emissive = material->GetColours().Emissive;
    if (technique->IsVariableUsed("LightDirection"))
    {
        const D3DXVECTOR3 direction = sun->GetDirection();
        technique->SetVariableVector("LightDirection", D3DXVECTOR4(direction.x, direction.y, direction.z, 0));
    }
    if (technique->IsVariableUsed("LightMaterialDiffuse"))
    {
        const D3DCOLORVALUE& light = sun->m_Light.Diffuse;
        technique->SetVariableVector("LightMaterialDiffuse",
            D3DXVECTOR4(light.r * diffuse.r, light.g * diffuse.g, light.b * diffuse.b, 1));
    }
    if (technique->IsVariableUsed("LightMaterialAmbient"))
        technique->SetVariableVector("LightMaterialAmbient",
            D3DXVECTOR4(((ambient >> 16) & 0xFF) / 255.0f * own.r + emissive.r,
                        ((ambient >> 8) & 0xFF) / 255.0f * own.g + emissive.g,
                        (ambient & 0xFF) / 255.0f * own.b + emissive.b, 0));
}

struct DrawItem
{
    GeomObject* object;
    unsigned mesh;
    float distance;
};

// Draws the visible meshes of a scene, opaque ones first, then the transparent ones far to
// near, each after its semantic values.
void DrawScene(Scene& scene, IDirect3DDevice9* device, Camera* camera, const D3DXMATRIX& projection, const Light* sun)
{
    std::vector<DrawItem> opaque, transparent;
    const D3DXVECTOR3 eye = *camera->GetWorldPosition();
    for (GeomObject* object : scene.GetGeomObjects(".*"))
    {
        if (!object->IsVisible())
            continue;
        const D3DXVECTOR3 offset = *object->GetWorldPosition() - eye;
        for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
        {
            DrawItem item{object, i, D3DXVec3Length(&offset)};
            (object->GetMesh(i)->IsTransparent() ? transparent : opaque).push_back(item);
        }
    }
    std::sort(transparent.begin(), transparent.end(),
              [](const DrawItem& a, const DrawItem& b) { return a.distance > b.distance; });
    for (const std::vector<DrawItem>* list : {&opaque, &transparent})
        for (const DrawItem& item : *list)
        {
            Material* material = item.object->GetMesh(item.mesh)->GetMaterial();
            material->Prepare();
            FillSemantics(material, item.object->GetWorldMatrix(), camera->GetViewMatrix(), projection, sun,
                          scene.GetAmbientColor());
            item.object->RenderMesh(device, item.mesh);
        }
}

TEST_F(DemoWorld, TwoSceneCamerasShowTheWorld)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    scene.Load("dovenmere.Vexa", nullptr);
    Scene sky(m_pDevice);
    sky.Load("Skybox1024.vexa", nullptr);
    const Light* sun = static_cast<Light*>(scene.FindObject("Sun01", 1));
    ASSERT_NE(nullptr, sun);
    GeomObject* skybox = sky.GetGeomObject("Skybox01");
    ASSERT_NE(nullptr, skybox);
    skybox->SetZWriteEnable(FALSE);
    for (unsigned i = 0; i < skybox->GetNumMeshes(); ++i)
        skybox->GetMesh(i)->m_bVisibilityTest = false;

    // What the scene's set-up hides or draws in passes of its own, at the simple water quality.
    for (const char* pattern : {"Shadow_[bB]ox\\d+", "Landscape03", "Specularsun01", "Water01", "Water_fountain01",
                                "Bottom01", "bb_Ray\\d+"})
        for (GeomObject* object : scene.GetGeomObjects(pattern))
            object->SetVisible(false, true);

    struct Shot
    {
        const char* camera;
        const char* picture;
    };
    for (const Shot& shot : {Shot{"Camera05_40", "DemoWorldPond.png"}, Shot{"Camera02_24", "DemoWorldChurch.png"}})
    {
        SCOPED_TRACE(shot.camera);
        Camera* camera = scene.GetCamera(shot.camera);
        ASSERT_NE(nullptr, camera);
        camera->SetAspect(4.0f / 3.0f);
        camera->SetNearPlane(300.0f);
        scene.SetActiveCamera(camera);
        // A first pass prepares the materials and the camera's frustum.
        scene.Render();

        CRenderFrame frame(m_pDevice, 320, 240);
        ASSERT_TRUE(frame.IsValid());
        m_pDevice->ResetCounts();
        // A few frames: the first ones set up what the draws need.
        for (int pass = 0; pass < 3; ++pass)
        {
            frame.Begin(0xFFFF00FF);
            camera->Apply(m_pDevice);
            // The sky, with depth fixed just inside the far plane so that nothing clips it.
            D3DXMATRIX skyProjection = camera->GetProjectionMatrix();
            skyProjection._33 = 0.0f;
            skyProjection._43 = 0.999998987f;
            m_pManager->PushStates();
            m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
            DrawScene(sky, m_pDevice, camera, skyProjection, sun);
            m_pManager->PopStates();
            DrawScene(scene, m_pDevice, camera, camera->GetProjectionMatrix(), sun);
            ASSERT_TRUE(frame.End());
        }
        ASSERT_TRUE(frame.Save(shot.picture));
        // In each of the three frames the six sky faces and more than as many meshes of the world.
        EXPECT_GT(Calls(Dev::Call_DrawIndexedPrimitive).size(), 3u * 12u);

        // Sky above, the world below: nothing left in the clear colour, light blue at the top,
        // and many colours.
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
        EXPECT_GT(colours.size(), 60u);
        const DWORD top = frame.Pixel(frame.GetWidth() / 2, 2);
        EXPECT_GT(int(top & 0xFF), int((top >> 16) & 0xFF)) << std::hex << top;
        // Ground, stone or walls below the middle: front faces face the camera.
        const DWORD bottom = frame.Pixel(frame.GetWidth() / 2, frame.GetHeight() - 4);
        EXPECT_LT(int(bottom & 0xFF) - int((bottom >> 16) & 0xFF), 40) << std::hex << bottom;
    }
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}
} // namespace
