// The scene class's pond over the demo world: the set-up at each water quality, the
// object lists of the name-list files, and a picture of the pond with its reflection; over
// hand-built scenes, the simple water that stands in when the pond's objects are missing.
#include "Dovenmere.h"

#include <Engine/Camera.h>
#include <Engine/DeviceManager.h>
#include <Engine/EngineHelpers.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/TexMap.h>
#include <Engine/TextureMixer.h>
#include <Engine/Unit.h>
#include <Engine/UnitManager.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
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

TEST_F(SceneWater, TheSimpleWaterLetsGoOfTheMixersTargetWhenTheDeviceIsLost)
{
    CSceneLogCapture log;
    CDovenmere* app = MakeApp(4, D3DPS_VERSION(1, 3));
    ASSERT_EQ(S_OK, app->LoadScene());
    ASSERT_EQ(0, app->m_nWaterQuality);
    ASSERT_NE(nullptr, app->m_pTextureMixer);
    std::vector<Map*> maps;
    for (const char* name : {"Water02", "Water_fountain02"})
    {
        GeomObject* object = app->m_pMainScene->GetGeomObject(name);
        ASSERT_NE(nullptr, object) << name;
        maps.push_back(object->GetMesh(0)->GetMaterial()->GetMap(MapKind_Diffuse));
    }
    IDirect3DTexture9* target = app->m_pTextureMixer->GetTargetTexture();
    for (Map* map : maps)
    {
        ASSERT_EQ(1u, map->GetTextureCount());
        EXPECT_EQ(target, map->GetTextures()[0]);
    }

    // The device is lost: the mixer releases its target, the maps take their own textures again.
    m_pManager->ReleaseDeviceObjects();
    EXPECT_EQ(nullptr, app->m_pTextureMixer->GetTargetTexture());
    for (Map* map : maps)
    {
        ASSERT_EQ(1u, map->GetTextureCount());
        EXPECT_NE(target, map->GetTextures()[0]);
        EXPECT_NE(nullptr, map->GetTextures()[0]);
    }
    // Drawn again: the mixer makes a new target and both maps show it.
    CRenderFrame frame(m_pDevice, 320, 240);
    DrawFrames(frame);
    ASSERT_NE(nullptr, app->m_pTextureMixer->GetTargetTexture());
    for (Map* map : maps)
        EXPECT_EQ(app->m_pTextureMixer->GetTargetTexture(), map->GetTextures()[0]);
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
        // The birds float on the water and the yachts reach under it, from the pond pack.
        {"Duck01", false, true, false},       {"Duck09", false, true, false},    {"Swan04", false, true, false},
        {"Yacht01", true, true, false},       {"Yacht02", true, true, false},    {"Duck_anim01", false, false, false},
    };
    for (const auto& c : cases)
    {
        ASSERT_NE(nullptr, app->m_pMainScene->GetGeomObject(c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Under, Contains(app->m_UnderwaterObjects, c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Under, Contains(app->m_Pond.GetDepthObjects(), c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Above, Contains(app->m_AbovewaterObjects, c.m_Name)) << c.m_Name;
        EXPECT_EQ(c.m_Occluder, Contains(app->m_SpecularOccluders, c.m_Name)) << c.m_Name;
    }
    EXPECT_EQ(13u, app->m_UnderwaterObjects.size()) << "one object for each line of underwater.txt";
    // Every line of the four lists found objects in the packs the scene loads, when the water's set-up
    // built its lists (the leaves' set-up takes the branches out of the scene later).
    const std::pair<const char*, const std::vector<GeomObject*>*> lists[] = {
        {"underwater.txt", &app->m_UnderwaterObjects}, {"abovewater.txt", &app->m_AbovewaterObjects},
        {"SpecularObjects.txt", &app->m_SpecularObjects}, {"SpecularOccluders.txt", &app->m_SpecularOccluders}};
    for (const auto& list : lists)
    {
        std::vector<std::string> lines;
        LoadTextLines(list.first, lines);
        for (const std::string& line : lines)
            if (!line.empty())
            {
                const std::regex pattern(line);
                EXPECT_TRUE(std::any_of(list.second->begin(), list.second->end(), [&pattern](GeomObject* o) {
                    return std::regex_match(o->GetName(), pattern);
                })) << list.first << ": " << line;
            }
    }
    EXPECT_GT(app->m_AbovewaterObjects.size(), 30u);
    EXPECT_TRUE(Contains(app->m_SpecularObjects, "Specularsun01"));

    // A hidden listed object is drawn by the passes and hidden again afterwards.
    GeomObject* lighthouse = app->m_pMainScene->GetGeomObject("Lighthouse01");
    ASSERT_NE(nullptr, lighthouse);
    lighthouse->SetVisible(false, true);
    // Whether the active camera's frustum holds it is beside the point here.
    std::vector<bool> tested;
    for (unsigned int i = 0; i < lighthouse->GetNumMeshes(); ++i)
    {
        tested.push_back(lighthouse->GetMesh(i)->m_bVisibilityTest);
        lighthouse->GetMesh(i)->m_bVisibilityTest = false;
    }
    m_pDevice->ResetCounts();
    app->DrawObjectList({lighthouse});
    // Every mesh draws at least once (its material may take several passes).
    EXPECT_GE(Calls(Dev::Call_DrawIndexedPrimitive).size(), size_t(lighthouse->GetNumMeshes()));
    EXPECT_FALSE(lighthouse->IsVisible());
    for (unsigned int i = 0; i < lighthouse->GetNumMeshes(); ++i)
        lighthouse->GetMesh(i)->m_bVisibilityTest = tested[i];

    // The reflection's list draws without binding again what the device already holds: only the
    // first sets of the list can repeat what was bound before it. Every mesh draws, whatever the
    // camera sees.
    std::vector<std::pair<Mesh*, bool>> listTested;
    for (GeomObject* object : app->m_AbovewaterObjects)
        for (unsigned int i = 0; i < object->GetNumMeshes(); ++i)
        {
            listTested.emplace_back(object->GetMesh(i), object->GetMesh(i)->m_bVisibilityTest);
            object->GetMesh(i)->m_bVisibilityTest = false;
        }
    app->DrawObjectList(app->m_AbovewaterObjects);
    m_pDevice->ResetCounts();
    m_pDevice->TrackRedundantCalls(true);
    app->DrawObjectList(app->m_AbovewaterObjects);
    m_pDevice->TrackRedundantCalls(false);
    for (const auto& entry : listTested)
        entry.first->m_bVisibilityTest = entry.second;
    EXPECT_GT(Calls(Dev::Call_DrawIndexedPrimitive).size(), 30u);
    unsigned repeated = 0;
    for (Dev::ECall call : {Dev::Call_SetTexture, Dev::Call_SetStreamSource, Dev::Call_SetIndices,
                            Dev::Call_SetVertexDeclaration, Dev::Call_SetFVF, Dev::Call_SetVertexShader,
                            Dev::Call_SetPixelShader})
        repeated += m_pDevice->RedundantCount(call);
    EXPECT_LE(repeated, 12u);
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

    // The camera stands on the school square: its wet strip, drawn by the bumped reflection effect of
    // the highest quality, fills the lower part of the picture as textured stone under a thin fog,
    // not as a flat slab of the fog's colour.
    std::set<DWORD> ground;
    for (UINT y = 205; y < 240; ++y)
        for (UINT x = 100; x < 220; ++x)
            ground.insert(frame.Pixel(x, y));
    EXPECT_GT(ground.size(), 100u) << "the wet stone in front of the camera";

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

    // A swan is reflected under itself: it is one of the above-water objects, and without it the
    // water below it changes, far more than above it. Seen from a camera on the quay side of it, where its
    // script put it on the water.
    ASSERT_NE(nullptr, app->m_pUnitController);
    UnitManager* manager = app->m_pUnitController->GetUnitManager();
    ASSERT_NE(nullptr, manager);
    CUnit* swan = nullptr;
    for (int i = 0; i < manager->GetUnitCount(); ++i)
        if (manager->GetUnitAt(i)->GetName() == "Swan01")
            swan = manager->GetUnitAt(i);
    ASSERT_NE(nullptr, swan);
    ASSERT_TRUE(Contains(app->m_AbovewaterObjects, "Swan01"));
    const D3DXVECTOR3 spot = *swan->GetRootObject()->GetWorldPosition();
    D3DXVECTOR3 outward(spot.x, spot.y, 0.0f);
    D3DXVec3Normalize(&outward, &outward);
    Camera* swanCamera = AddLookingCamera(app->m_pMainScene, "TestSwanCamera", spot + outward * 1300.0f + D3DXVECTOR3(0, 0, 260),
                                    spot + D3DXVECTOR3(0, 0, 40));
    swanCamera->SetAspect(4.0f / 3.0f);
    app->m_pMainScene->SetActiveCamera(swanCamera);
    *app->m_Tuning.GetValuePtr("CameraNo") = 1000.0f;
    DrawFrames(frame);
    ASSERT_EQ(swanCamera, app->m_pMainScene->GetActiveCamera());
    const D3DXVECTOR3 placed = *swan->GetRootObject()->GetWorldPosition();
    EXPECT_NEAR(spot.x, placed.x, 1.0f);
    EXPECT_NEAR(spot.y, placed.y, 1.0f);
    ASSERT_TRUE(frame.Save("ScenePondSwan.png"));
    with.clear();
    for (UINT y = 0; y < 240; ++y)
        for (UINT x = 0; x < 320; ++x)
            with.push_back(frame.Pixel(x, y));
    // Where the swan's waterline is on the screen.
    D3DXMATRIX viewProjection = swanCamera->GetViewMatrix() * swanCamera->GetProjectionMatrix();
    D3DXVECTOR3 screen;
    D3DXVec3TransformCoord(&screen, &spot, &viewProjection);
    const int sx = int((screen.x + 1.0f) * 160.0f), sy = int((1.0f - screen.y) * 120.0f);
    ASSERT_TRUE(sx > 40 && sx < 280 && sy > 40 && sy < 200) << sx << " " << sy;
    std::vector<GeomObject*> withSwan = app->m_AbovewaterObjects;
    app->m_AbovewaterObjects.erase(std::remove_if(app->m_AbovewaterObjects.begin(), app->m_AbovewaterObjects.end(),
                                                  [](GeomObject* o) { return o->GetName() == "Swan01"; }),
                                   app->m_AbovewaterObjects.end());
    DrawFrames(frame);
    app->m_AbovewaterObjects = withSwan;
    const int below = changed(UINT(sy), UINT(sy + 40), UINT(sx - 40), UINT(sx + 40));
    EXPECT_GT(below, 20) << "the swan's reflection";
    EXPECT_GT(below, 2 * changed(UINT(sy - 70), UINT(sy - 30), UINT(sx - 40), UINT(sx + 40))) << "above the swan";
}


namespace
{
// The scene class over a hand-built main scene, with the shipped tuning values and small pond
// targets.
class SceneWaterSetUp : public CSceneResourceTest
{
protected:
    void SetUp() override
    {
        EnableTestingTimer();
        GetGlobalTimer()->SetTime(0.0f);
        CSceneResourceTest::SetUp();
    }
    void TearDown() override
    {
        DeleteSceneApp(m_pApp);
        // The maps held these without a reference of their own.
        for (IDirect3DTexture9* texture : m_Textures)
            texture->Release();
        m_Textures.clear();
        CRenderToTexture::ReleaseSharedDepthSurfaces();
        CSceneResourceTest::TearDown();
    }
    CDovenmere* MakeApp(int waterQuality)
    {
        DeleteSceneApp(m_pApp);
        m_pApp = MakeSceneApp(m_pDevice, m_pManager);
        m_pApp->m_pMainScene = new Scene(m_pDevice);
        m_pApp->m_Tuning.LoadFromResource();
        for (const char* path :
             {"Pond.RefractionTexture.Width", "Pond.RefractionTexture.Height", "Pond.ReflectionTexture.Width",
              "Pond.ReflectionTexture.Height", "Pond.DepthTexture.Width", "Pond.DepthTexture.Height",
              "Pond.ReflectionTexture.Smooth.Size"})
            *m_pApp->m_Tuning.GetValuePtr(path) = 64.0f;
        m_pApp->m_nWaterQuality = waterQuality;
        return m_pApp.get();
    }
    IDirect3DTexture9* MakeTexture(UINT width, UINT height, D3DFORMAT format)
    {
        IDirect3DTexture9* texture = nullptr;
        EXPECT_EQ(D3D_OK, m_pDevice->CreateTexture(width, height, 1, 0, format, D3DPOOL_MANAGED, &texture, nullptr));
        if (texture)
            m_Textures.push_back(texture);
        return texture;
    }
    // A box object (or one without meshes) whose material's diffuse map holds the textures.
    GeomObject* AddObject(const std::string& name, const std::vector<IDirect3DTexture9*>& textures,
                          bool withMesh = true)
    {
        Scene* scene = m_pApp->m_pMainScene;
        GeomObject* object = new GeomObject(name.c_str());
        if (withMesh)
        {
            Material* material = new Material();
            material->SetName(name + " 01");
            material->SetMapUsed(MapKind_Diffuse, true);
            for (IDirect3DTexture9* texture : textures)
                material->GetMap(MapKind_Diffuse)->AddTexture(texture);
            scene->AddMaterial(material);
            Mesh* mesh = new Mesh(BoxRecord(material->GetName(), D3DXVECTOR3(-100, -100, -1), D3DXVECTOR3(100, 100, 0)),
                                  scene, object, 0, true);
            mesh->m_bVisibilityTest = false;
            object->AddMesh(mesh);
        }
        scene->GetRoot()->AddChild(object);
        scene->AddObject(object);
        return object;
    }
    static bool Queued(const RenderQueue& queue, GeomObject* object)
    {
        for (RenderQueueObjectPart* part : queue.GetParts())
            if (static_cast<GeomObjectPart*>(part)->GetOwner() == object)
                return true;
        return false;
    }
    static Map* DiffuseMap(GeomObject* object) { return object->GetMesh(0)->GetMaterial()->GetMap(MapKind_Diffuse); }
    static std::vector<IDirect3DBaseTexture9*> Textures(Map* map)
    {
        return std::vector<IDirect3DBaseTexture9*>(map->GetTextures(), map->GetTextures() + map->GetTextureCount());
    }

    std::unique_ptr<CDovenmere> m_pApp;
    std::vector<IDirect3DTexture9*> m_Textures;
};
} // namespace

// Without "Water01" (or without its mesh) or "Bottom01" the pond cannot be set up: the scene
// draws the simple water as at water quality 0, whose texture mixer scrolls the water's texture
// into a target that both simple water objects then show in place of their own textures.
TEST_F(SceneWaterSetUp, MissingPondObjectsFallBackToTheSimpleWaterAndItsMixer)
{
    const char* const warning = "Warning: the pond objects \"Water01\" and \"Bottom01\" are missing";
    struct Case
    {
        const char* what;
        bool water01;
        bool water01Mesh;
        bool bottom;
        bool fountain;
        D3DFORMAT water02Format; // D3DFMT_UNKNOWN: no texture at all
        bool targetFails;
        int waterQuality;
        bool mixer;
    } const cases[] = {
        {"every pond object", true, true, true, true, D3DFMT_A8R8G8B8, false, 2, false},
        {"no Water01", false, false, true, true, D3DFMT_A8R8G8B8, false, 0, true},
        {"Water01 without a mesh", true, false, true, true, D3DFMT_X8R8G8B8, false, 0, true},
        {"no Bottom01", true, true, false, true, D3DFMT_A8R8G8B8, false, 0, true},
        {"no fountain water", false, false, true, false, D3DFMT_A8R8G8B8, false, 0, true},
        // Without the mixer's target, or a texture to mix, there is no mixer and the maps keep
        // their own textures.
        {"no mixer target", false, false, true, true, D3DFMT_A8R8G8B8, true, 0, false},
        {"no water texture", false, false, true, true, D3DFMT_UNKNOWN, false, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        CSceneLogCapture log;
        CDovenmere* app = MakeApp(2);
        *app->m_Tuning.GetValuePtr("Pond.TextureMixer.MixMode") = 2.0f;
        const float speeds[4] = {0.25f, -0.5f, 0.125f, -0.75f};
        *app->m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed1.x") = speeds[0];
        *app->m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed1.y") = speeds[1];
        *app->m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed2.x") = speeds[2];
        *app->m_Tuning.GetValuePtr("Pond.TextureMixer.MoveSpeed2.y") = speeds[3];

        IDirect3DTexture9* surface = MakeTexture(32, 32, D3DFMT_A8R8G8B8);
        GeomObject* water01 = c.water01 ? AddObject("Water01", {surface}, c.water01Mesh) : nullptr;
        GeomObject* bottom = c.bottom ? AddObject("Bottom01", {surface}) : nullptr;
        GeomObject* horizon = AddObject("Snow_horizon01", {surface});
        std::vector<IDirect3DTexture9*> own;
        if (c.water02Format != D3DFMT_UNKNOWN)
            own = {MakeTexture(64, 32, c.water02Format), MakeTexture(64, 32, c.water02Format)};
        GeomObject* water02 = AddObject("Water02", own);
        GeomObject* fountain = c.fountain ? AddObject("Water_fountain02", {MakeTexture(16, 16, D3DFMT_A8R8G8B8)})
                                          : nullptr;
        const std::vector<IDirect3DBaseTexture9*> fountainOwn =
            fountain ? Textures(DiffuseMap(fountain)) : std::vector<IDirect3DBaseTexture9*>();
        Scene* scene = app->m_pMainScene;
        for (GeomObject* object : {water01, bottom, horizon, water02, fountain})
            if (object && object->GetNumMeshes())
            {
                ASSERT_TRUE(Queued(scene->GetRenderQueue(), object)) << object->GetName();
            }

        if (c.targetFails)
            m_pDevice->FailCall(Dev::Call_CreateTexture, E_OUTOFMEMORY);
        app->InitWater();
        m_pDevice->StopFailing();

        EXPECT_EQ(c.waterQuality, app->m_nWaterQuality);
        EXPECT_EQ(c.waterQuality == 0 ? 1u : 0u, log.CountOf(warning)) << log.Text();
        EXPECT_EQ(water02, app->m_pLowQualityWater);
        // The simple water is drawn by the frame itself, never by the main pass; the pond's
        // surface leaves the main pass either way, and the scene's name map only for the pond.
        EXPECT_FALSE(Queued(scene->GetRenderQueue(), water02));
        if (water01)
        {
            EXPECT_FALSE(Queued(scene->GetRenderQueue(), water01));
            EXPECT_EQ(c.waterQuality == 0 ? water01 : nullptr, scene->GetGeomObject("Water01"));
        }
        EXPECT_EQ(c.waterQuality != 0, Queued(scene->GetRenderQueue(), horizon));
        if (bottom)
        {
            EXPECT_EQ(c.waterQuality == 0, Queued(scene->GetRenderQueue(), bottom));
        }
        EXPECT_EQ(c.waterQuality != 0, app->m_RefractionTarget.IsValid());
        if (c.waterQuality != 0)
        {
            EXPECT_EQ(64u, app->m_RefractionTarget.GetWidth());
        }

        ASSERT_EQ(c.mixer, app->m_pTextureMixer != nullptr);
        if (!c.mixer)
        {
            EXPECT_EQ(std::vector<IDirect3DBaseTexture9*>(own.begin(), own.end()), Textures(DiffuseMap(water02)));
            if (fountain)
            {
                EXPECT_EQ(fountainOwn, Textures(DiffuseMap(fountain)));
            }
            continue;
        }
        // The mixer's target: one level the size and format of the simple water's first texture.
        TextureMixer* mixer = app->m_pTextureMixer.get();
        IDirect3DTexture9* target = mixer->GetTargetTexture();
        ASSERT_NE(nullptr, target);
        D3DSURFACE_DESC desc = {};
        ASSERT_EQ(D3D_OK, target->GetLevelDesc(0, &desc));
        EXPECT_EQ(64u, desc.Width);
        EXPECT_EQ(32u, desc.Height);
        EXPECT_EQ(c.water02Format, desc.Format);
        EXPECT_EQ(DWORD(D3DUSAGE_RENDERTARGET), desc.Usage);
        EXPECT_EQ(D3DPOOL_DEFAULT, desc.Pool);
        EXPECT_EQ(1u, target->GetLevelCount());
        EXPECT_EQ(2, mixer->GetMixMode());
        EXPECT_TRUE(mixer->IsChoiceRequested());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(speeds[i], mixer->m_MoveSpeed[i]) << i;
        // Both water maps show the target alone.
        const std::vector<IDirect3DBaseTexture9*> mixed = {target};
        EXPECT_EQ(mixed, Textures(DiffuseMap(water02)));
        if (fountain)
        {
            EXPECT_EQ(mixed, Textures(DiffuseMap(fountain)));
        }
        // A frame draws the mixer and the simple water directly.
        m_pDevice->ResetCounts();
        app->RenderLowQualityWater();
        EXPECT_GE(Calls(Dev::Call_DrawIndexedPrimitive).size(), 1u);
    }
}
