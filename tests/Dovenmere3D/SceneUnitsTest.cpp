// The scene's units over the demo world: the people count from the quality, the
// unit controller and its script, people walking on the walk surface, ducks and
// swans keeping to their areas, the animated dummies, and the script events.
#include "Dovenmere.h"

#include <Engine/BlurRender.h>
#include <Engine/Camera.h>
#include <Engine/EventManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Material.h>
#include <Engine/RenderToTexture.h>
#include <Engine/Scene.h>
#include <Engine/Shadows.h>
#include <Engine/Timer.h>
#include <Engine/Unit.h>
#include <Engine/UnitManager.h>

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "DemoWorldSupport.h"
#include "RenderFrame.h"
#include "SceneAppSupport.h"
#include "SceneTestSupport.h"

namespace
{
// Saves pixels (0xRRGGBB, rows from the top) as a PNG picture.
bool SavePixels(IDirect3DDevice9* device, UINT width, UINT height, const std::vector<DWORD>& pixels,
                const char* fileName)
{
    IDirect3DSurface9* surface = nullptr;
    if (FAILED(device->CreateOffscreenPlainSurface(width, height, D3DFMT_X8R8G8B8, D3DPOOL_SYSTEMMEM, &surface,
                                                   nullptr)))
        return false;
    D3DLOCKED_RECT locked;
    bool saved = false;
    if (SUCCEEDED(surface->LockRect(&locked, nullptr, 0)))
    {
        for (UINT y = 0; y < height; ++y)
            std::memcpy(static_cast<BYTE*>(locked.pBits) + y * locked.Pitch, &pixels[y * width], width * 4);
        surface->UnlockRect();
        saved = SUCCEEDED(D3DXSaveSurfaceToFileA(fileName, D3DXIFF_PNG, surface, nullptr, nullptr));
    }
    surface->Release();
    return saved;
}

class SceneUnits : public CSceneDeviceTest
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
        for (const char* pack : {"dovenmere.Vexa", "Skybox2048.vexa", "units.Vexa", "swans&ducks.Vexa"})
            m_pStandIns->AddMissing(pack);
        m_pStandIns->Mount();
    }
    void TearDown() override
    {
        DeleteSceneApp(m_pApp);
        m_pStandIns.reset();
        GetGlobalTimer()->SetSpeed(1.0f);
        CSceneDeviceTest::TearDown();
    }

    // The scene class at the quality, loaded, with the shipped tuning values and no sound.
    CDovenmere* Load(int quality)
    {
        return Load(quality, [](CDovenmere*) {});
    }
    template <typename Prepare> CDovenmere* Load(int quality, Prepare prepare)
    {
        m_pApp = MakeSceneApp(m_pDevice, m_pManager);
        m_pApp->m_Tuning.LoadFromResource();
        m_pApp->m_Settings.Get("DisableSound") = SettingsValue(1);
        m_pApp->m_Settings.Get("GraphicsQuality") = SettingsValue(quality);
        m_pApp->m_bSoundStartPending = false;
        m_pApp->m_bMusicStartPending = false;
        prepare(m_pApp.get());
        EXPECT_EQ(S_OK, m_pApp->LoadScene());
        return m_pApp.get();
    }

    // Runs a chunk in the units' script state; its first result as text.
    std::string Eval(const std::string& script)
    {
        lua_State* L = m_pApp->m_pUnitController->GetLuaState();
        const int top = lua_gettop(L);
        std::string result;
        if (luaL_loadbuffer(L, script.data(), script.size(), "=case") != 0 || lua_pcall(L, 0, 1, 0) != 0)
            result = std::string("error: ") + lua_tostring(L, -1);
        else if (lua_isstring(L, -1))
            result = lua_tostring(L, -1);
        lua_settop(L, top);
        return result;
    }


    // Every scene camera of the world ("Cam_overview01", "Camera01" and the shots "Camera<group>_<seconds>"),
    // drawn mid-shot in the fixed-camera mode into a tile of the contact sheet "SceneShots.png", eight
    // to a row in name order. Each shows the world: no cleared pixel, the world (what the sky alone
    // does not show) over a third of the tile or more, and no flat colour over a large part of it.
    void ShotSheet(CDovenmere* app)
    {
        Scene* scene = app->m_pMainScene;
        *app->m_Tuning.GetValuePtr("ControlledCamera.Enable") = 0.0f;
        *app->m_Tuning.GetValuePtr("CameraSelector.Enable") = 0.0f;
        *app->m_Tuning.GetValuePtr("CameraNo") = 0.0f;
        app->ApplyControlledCameraTuning();
        ASSERT_NE(nullptr, scene->GetActiveCamera());
        // The fixed camera 0 is the world's first camera by name, not the shadow camera.
        EXPECT_EQ("Cam_overview01", scene->GetActiveCamera()->GetName());

        std::vector<Camera*> cameras;
        for (Object* object : scene->GetObjects(".*"))
            if (object && object->GetType() == 2)
                cameras.push_back(static_cast<Camera*>(object));
        const UINT width = 128, height = 96, columns = 8;
        std::vector<std::pair<int, std::string>> shots;
        std::map<int, int> groups;
        for (size_t i = 0; i < cameras.size(); ++i)
        {
            const std::string& name = cameras[i]->GetName();
            int group = 0, seconds = 0;
            if (std::sscanf(name.c_str(), "Camera%d_%d", &group, &seconds) == 2)
                ++groups[group];
            else if (name != "Cam_overview01" && name != "Camera01")
                continue;
            shots.emplace_back(int(i), name);
        }
        // Eight groups of four to six shots.
        EXPECT_EQ(8u, groups.size());
        for (const auto& group : groups)
        {
            EXPECT_GE(group.second, 4) << "group " << group.first;
            EXPECT_LE(group.second, 6) << "group " << group.first;
        }

        const UINT rows = UINT(shots.size() + columns - 1) / columns;
        std::vector<DWORD> sheet(width * columns * height * rows, 0);
        CRenderFrame tile(m_pDevice, width, height);
        ASSERT_TRUE(tile.IsValid());
        for (size_t k = 0; k < shots.size(); ++k)
        {
            Camera* camera = cameras[shots[k].first];
            const std::string& name = shots[k].second;
            camera->StopMatrixAnimation(true, false);
            const MatrixKeyVector& keys = camera->GetKeyMatrices();
            if (!keys.empty())
                camera->SetLocalMatrix(keys[keys.size() / 2]);
            *app->m_Tuning.GetValuePtr("CameraNo") = float(shots[k].first);
            // The first pass moves the camera to its key; the second draws from there.
            for (int pass = 0; pass < 2; ++pass)
            {
                tile.Begin(0xFFFF00FF);
                ASSERT_EQ(S_OK, app->RenderScene());
                ASSERT_TRUE(tile.End());
            }
            ASSERT_EQ(camera, scene->GetActiveCamera()) << name;
            std::vector<DWORD> world(width * height);
            std::map<DWORD, int> counts;
            int cleared = 0;
            for (UINT y = 0; y < height; ++y)
                for (UINT x = 0; x < width; ++x)
                {
                    const DWORD pixel = tile.Pixel(x, y);
                    world[y * width + x] = pixel;
                    ++counts[pixel];
                    cleared += pixel == 0xFF00FF;
                    sheet[((k / columns) * height + y) * width * columns + (k % columns) * width + x] = pixel;
                }
            // The sky alone from the same camera.
            tile.Begin(0xFFFF00FF);
            app->ApplyControlledCameraTuning();
            app->RenderSkybox();
            ASSERT_TRUE(tile.End());
            int covered = 0;
            for (UINT y = 0; y < height; ++y)
                for (UINT x = 0; x < width; ++x)
                {
                    const DWORD a = world[y * width + x], b = tile.Pixel(x, y);
                    for (int shift : {0, 8, 16})
                        if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 12)
                        {
                            ++covered;
                            break;
                        }
                }
            int flat = 0;
            for (const auto& count : counts)
                flat = std::max(flat, count.second);
            const int area = int(width * height);
            EXPECT_EQ(0, cleared) << name;
            EXPECT_GT(covered, area / 3) << name;
            EXPECT_LT(flat, area / 8) << name;
        }
        ASSERT_TRUE(SavePixels(m_pDevice, width * columns, height * rows, sheet, "SceneShots.png"));
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
    std::unique_ptr<CDovenmere> m_pApp;
};

// Units in a process of their own at a quality with projection shadows.
class SceneUnitShadows : public SceneUnits
{
};

// The pond's open water: where a ray straight down meets the water surface "Water01" before any
// standing part of the world (quay, bridges, fountain, lighthouse, pier). Moving things (the
// birds, the yachts) and what stands high over the water (sun rays) are no obstacles.
class OpenWater
{
public:
    explicit OpenWater(Scene* scene) : m_pWater(scene->GetGeomObject("Water01"))
    {
        const std::regex moving("(Duck|Swan|Yacht|Dummy_Yacht|Unit_|_Unit_|bb_|Water0).*");
        for (GeomObject* object : scene->GetGeomObjects(".*"))
        {
            if (!object || object->GetNumMeshes() == 0 || std::regex_match(object->GetName(), moving))
                continue;
            D3DXVECTOR3 low, high;
            object->GetBoundingBoxMin(&low, false);
            object->GetBoundingBoxMax(&high, false);
            // Near the pond and reaching the water level.
            if (high.z > Floor && low.z < Top && low.x < 7000.0f && high.x > -7000.0f && low.y < 7000.0f &&
                high.y > -7000.0f)
                m_Structures.push_back(object);
        }
    }
    bool HasWater() const { return m_pWater != nullptr; }
    size_t StructureCount() const { return m_Structures.size(); }

    // The circle of the radius round p: its centre and eight points round it on open water; the
    // name of what stands there instead, or "" when all are on the water.
    std::string Obstacle(const D3DXVECTOR3& p, float radius) const
    {
        for (int k = -1; k < 8; ++k)
        {
            const float a = k * 0.7853982f;
            const D3DXVECTOR3 origin(p.x + (k < 0 ? 0.0f : radius * std::cos(a)),
                                     p.y + (k < 0 ? 0.0f : radius * std::sin(a)), Top);
            const D3DXVECTOR3 down(0.0f, 0.0f, -1.0f);
            D3DXVECTOR3 hit;
            if (!m_pWater->IntersectRay(&hit, origin, down))
                return "no water";
            for (GeomObject* structure : m_Structures)
                if (structure->IntersectRay(&hit, origin, down) && hit.z > Floor)
                    return structure->GetName();
        }
        return std::string();
    }

private:
    static constexpr float Floor = -5.0f, Top = 600.0f;
    GeomObject* m_pWater;
    std::vector<GeomObject*> m_Structures;
};

// Unit names count over the whole process, so the units' scripts find theirs in the first load only:
// one load, one test, in a process of its own.
TEST_F(SceneUnits, PeopleWalkBirdsKeepToTheirAreasAndScriptEventsArriveInOrder)
{
    CSceneLogCapture log;
    CDovenmere* app = Load(1);
    // Quality 1: the people count of the second quality index.
    EXPECT_EQ(*app->m_Tuning.GetValuePtr("Units.People.NumPeople_2"),
              *app->m_Tuning.GetValuePtr("Units.People.NumPeople"));
    ASSERT_NE(nullptr, app->m_pUnitController);
    ASSERT_TRUE(app->m_pUnitController->IsInitialised()) << log.Text();
    UnitManager* manager = app->m_pUnitController->GetUnitManager();
    ASSERT_NE(nullptr, manager);
    Scene* scene = app->m_pMainScene;
    EXPECT_FALSE(scene->GetGeomObject("Unit_walk01")->IsVisible());

    std::vector<CUnit*> people, birds;
    for (int i = 0; i < manager->GetUnitCount(); ++i)
    {
        CUnit* unit = manager->GetUnitAt(i);
        if (unit->GetName().compare(0, 6, "_Unit_") == 0 && unit->GetName().find("painter") == std::string::npos &&
            unit->m_variables.count("Group"))
            people.push_back(unit);
        if (unit->GetName().compare(0, 4, "Duck") == 0 || unit->GetName().compare(0, 4, "Swan") == 0)
            birds.push_back(unit);
        // Lit without the scene's ambient term.
        ASSERT_NE(nullptr, unit->GetMeshObject());
        EXPECT_FALSE(unit->GetMeshObject()->IsAmbientEnabled()) << unit->GetName();
    }
    EXPECT_EQ(10u, people.size());
    EXPECT_EQ(13u, birds.size());

    // Every person's object hides the glow behind it; ducks and swans do not.
    const std::vector<GeomObject*>& occluders = app->m_Glow.GetOccluders();
    size_t unitOccluders = 0;
    for (int i = 0; i < manager->GetUnitCount(); ++i)
    {
        GeomObject* object = manager->GetUnitAt(i)->GetMeshObject();
        const std::string& name = object->GetName();
        const bool animal = name.compare(0, 4, "Duck") == 0 || name.compare(0, 4, "Swan") == 0;
        const long listed = std::count(occluders.begin(), occluders.end(), object);
        EXPECT_EQ(animal || object->GetNumMeshes() == 0 ? 0 : 1, listed) << name;
        unitOccluders += size_t(listed);
    }
    EXPECT_GE(unitOccluders, people.size());
    ASSERT_NE(nullptr, app->m_pSkinShadowMaterial);
    EXPECT_EQ("SkinShadowMaterial", app->m_pSkinShadowMaterial->GetName());
    EXPECT_EQ(16u, app->m_AnimatedObjects.size());

    // A second every ten frames; a snapshot every twenty seconds.
    GetGlobalTimer()->SetSpeed(0.1f);
    const OpenWater water(scene);
    ASSERT_TRUE(water.HasWater());
    EXPECT_GE(water.StructureCount(), 5u);
    std::vector<D3DXVECTOR3> before;
    for (CUnit* person : people)
        before.push_back(person->GetPosition());
    std::vector<int> moves(people.size(), 0);
    // Every bird keeps to open water with room for its size: checked at every snapshot of a long
    // run (the people's part of the run is the first four snapshots).
    const int peopleSnapshots = 4, snapshots = 12;
    std::vector<float> swum(birds.size(), 0.0f);
    std::vector<D3DXVECTOR3> birdBefore;
    for (CUnit* bird : birds)
        birdBefore.push_back(*bird->GetRootObject()->GetWorldPosition());
    for (int snapshot = 0; snapshot < snapshots; ++snapshot)
    {
        for (int frame = 0; frame < 200; ++frame)
        {
            GetGlobalTimer()->Update();
            app->UpdateEventManager();
            app->UpdateUnits();
            // The animations advance with the hierarchy, as in the frame.
            scene->GetRoot()->UpdateHierarchy();
        }
        for (size_t i = 0; i < people.size() && snapshot < peopleSnapshots; ++i)
        {
            const D3DXVECTOR3 p = people[i]->GetPosition();
            const D3DXVECTOR3 d = p - before[i];
            moves[i] += D3DXVec3Length(&d) > 1.0f;
            before[i] = p;
            // On a cell of the walking grid, but while visiting a house: its doors' dummies lie in
            // front of and inside the house.
            if (Eval("return tostring(PeopleTalkData[" + people[i]->GetName() + "].Busy)") == "false")
            {
                EXPECT_NE(nullptr, app->m_pUnitController->GetSurface().GetNodeAt(p.x, p.y))
                    << people[i]->GetName() << " " << p.x << " " << p.y;
            }
        }
        for (size_t i = 0; i < birds.size(); ++i)
        {
            CUnit* bird = birds[i];
            const D3DXVECTOR3 p = *bird->GetRootObject()->GetWorldPosition();
            // The bird moves in its area's scaled space; what the others, the scripts and the
            // shadows compare is where it swims in the world.
            const D3DXVECTOR3 seen = bird->GetWorldPosition();
            EXPECT_LT(std::fabs(p.x - seen.x) + std::fabs(p.y - seen.y), 1.0f) << bird->GetName();
            // Half a duck's or a swan's length (their meshes' boxes) as the room it needs.
            D3DXVECTOR3 low, high;
            bird->GetMeshObject()->GetBoundingBoxMin(&low, false);
            bird->GetMeshObject()->GetBoundingBoxMax(&high, false);
            const float radius = 0.5f * std::max(high.x - low.x, high.y - low.y);
            EXPECT_GT(radius, 10.0f) << bird->GetName();
            EXPECT_NEAR(0.0f, p.z, 5.0f) << bird->GetName();
            EXPECT_EQ("", water.Obstacle(p, radius)) << bird->GetName() << " at " << p.x << " " << p.y << " after "
                                                     << (snapshot + 1) * 20 << " s";
            const D3DXVECTOR3 d = p - birdBefore[i];
            swum[i] += D3DXVec3Length(&d);
            birdBefore[i] = p;
        }
    }
    // Every bird swam about its area.
    for (size_t i = 0; i < birds.size(); ++i)
        EXPECT_GT(swum[i], 1000.0f) << birds[i]->GetName();
    // Everyone walked; a door visit or a talk may keep one in place for a snapshot or two.
    int total = 0;
    for (size_t i = 0; i < people.size(); ++i)
    {
        EXPECT_GE(moves[i], 1) << people[i]->GetName();
        total += moves[i];
    }
    EXPECT_GE(total, int(people.size()) * 2);

    // A frame of the world with its units, kept as a picture.
    CRenderFrame frame(m_pDevice, 320, 240);
    ASSERT_TRUE(frame.IsValid());
    app->m_bGlow = false;
    for (int pass = 0; pass < 2; ++pass)
    {
        frame.Begin(0xFFFF00FF);
        ASSERT_EQ(S_OK, app->RenderScene());
        ASSERT_TRUE(frame.End());
    }
    ASSERT_TRUE(frame.Save("SceneUnitsFrame.png"));
    int cleared = 0;
    for (UINT y = 0; y < frame.GetHeight(); y += 4)
        for (UINT x = 0; x < frame.GetWidth(); x += 4)
            cleared += frame.Pixel(x, y) == 0xFF00FF;
    EXPECT_EQ(0, cleared);

    // A person close up, seen from above against the grass: the frame's fog (the shipped exponential
    // fog, thin at this distance) leaves the figure as it is without fog, textured and lit.
    {
        CUnit* person = people[0];
        for (CUnit* candidate : people)
            if (candidate->GetMeshObject()->IsVisible())
            {
                person = candidate;
                break;
            }
        const D3DXVECTOR3 p = person->GetPosition();
        scene->SetActiveCamera(
            AddLookingCamera(scene, "TestPersonCamera", p + D3DXVECTOR3(120, -120, 260), p + D3DXVECTOR3(0, 0, 90)));
        std::vector<DWORD> pictures[2];
        for (int fog = 0; fog < 2; ++fog)
        {
            for (int pass = 0; pass < 2; ++pass)
            {
                frame.Begin(0xFFFF00FF);
                app->ApplyAmbientTuning();
                if (fog)
                    app->ApplyFogTuning();
                else
                    m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
                scene->Render();
                ASSERT_TRUE(frame.End());
            }
            for (UINT y = 0; y < frame.GetHeight(); ++y)
                for (UINT x = 0; x < frame.GetWidth(); ++x)
                    pictures[fog].push_back(frame.Pixel(x, y));
        }
        ASSERT_TRUE(frame.Save("SceneUnitsPersonInFog.png"));
        m_pManager->SetRenderState(D3DRS_FOGENABLE, FALSE);
        int changed = 0;
        for (size_t i = 0; i < pictures[0].size(); ++i)
            for (int shift = 0; shift < 24; shift += 8)
                if (std::abs(int((pictures[0][i] >> shift) & 0xFF) - int((pictures[1][i] >> shift) & 0xFF)) > 40)
                {
                    ++changed;
                    break;
                }
        EXPECT_LT(changed, int(pictures[0].size() / 100)) << person->GetName();
    }

    // The contact sheet of every shot: each scene camera in name order through the fixed-camera
    // mode, mid-shot, with the world's people and birds where their run left them.
    ShotSheet(app);

    EXPECT_EQ(0u, log.CountOf("LUA: ")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Script error")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Stack size error")) << log.Text();

    // The script events: the render event every frame, the camera change when raised, in order.
    ASSERT_NE(nullptr, app->m_pLuaEventManager);

    // The shipped handlers, then recording ones under the same names.
    EXPECT_EQ("function function", Eval("return type(HandlerOnCameraChange) .. ' ' .. type(HandlerOnRender)"));
    app->UpdateEventManager();
    ASSERT_EQ("", Eval("Received = {} "
                       "function HandlerOnCameraChange() Received[#Received + 1] = 'camera' end "
                       "function HandlerOnRender() Received[#Received + 1] = 'render' "
                       "coroutine.yield() Received[#Received + 1] = 'render resumed' end"));
    app->UpdateEventManager();
    EventManager::GetInstance()->NotifyEvent(ET_CAMERA_CHANGED);
    app->UpdateEventManager();
    EXPECT_EQ("render camera render resumed render", Eval("return table.concat(Received, ' ')"));

    // The shipped camera handler puts every static figure at one of its places.
    ASSERT_EQ("", Eval("function HandlerOnCameraChange() UpdateStaticUnits() end"));
    for (int change = 0; change < 3; ++change)
    {
        EventManager::GetInstance()->NotifyEvent(ET_CAMERA_CHANGED);
        EXPECT_EQ("14 14", Eval("local shown, groups = 0, 0 for _, g in pairs(StaticGroups) do "
                                "groups = groups + 1 if g.currentUnit ~= nil then shown = shown + 1 end end "
                                "return groups .. ' ' .. shown"));
    }
    EXPECT_EQ(0u, log.CountOf("LUA: ")) << log.Text();

    // Deleting the units forgets their handlers: later events reach no closed script state.
    app->DeleteUnits();
    EventManager::GetInstance()->NotifyEvent(ET_CAMERA_CHANGED);
    EventManager::GetInstance()->NotifyEvent(ET_FRAME_RENDER);
    app->UpdateEventManager();
    EXPECT_EQ(nullptr, app->m_pUnitController);
}

// The pixels of the units' shadow picture in the full shadow colour of the shipped values,
// (54, 64, 79): the target is cleared to grey 128, a faded shadow is drawn in grey 127.
int CountShadowPixels(IDirect3DDevice9* device, CRenderToTexture& target, const char* pictureName)
{
    const std::vector<DWORD> pixels = ReadTextureLevel(device, target.GetTexture());
    if (pixels.empty())
        return -1;
    D3DXSaveTextureToFileA(pictureName, D3DXIFF_PNG, target.GetTexture(), nullptr);
    return int(std::count_if(pixels.begin(), pixels.end(), [](DWORD p) { return (p & 0xFFFFFF) == 0x36404F; }));
}

TEST_F(SceneUnitShadows, EveryUnitCastsAShadowThatFadesWithItsLightingInAShadowBox)
{
    CSceneLogCapture log;
    CDovenmere* app = Load(3, [this](CDovenmere* scene) {
        scene->m_d3dCaps.PixelShaderVersion = D3DPS_VERSION(2, 0);
        // A target of 2048 at this quality, large enough to show the figures.
        *scene->m_Tuning.GetValuePtr("Shadow.Texture.Width") = 4096.0f;
        *scene->m_Tuning.GetValuePtr("Shadow.Texture.Height") = 4096.0f;
        // A small blurred picture keeps the frames quick.
        *scene->m_Tuning.GetValuePtr("Shadow.Blur.ResultTextureSize") = 512.0f;
        const std::string bump = ReadStorageFile("Bump.dds");
        ASSERT_FALSE(bump.empty());
        ASSERT_EQ(S_OK, D3DXCreateTextureFromFileInMemory(m_pDevice, bump.data(), UINT(bump.size()),
                                                          &scene->m_pBumpTexture));
    });
    ASSERT_TRUE(app->m_bProjectionShadows) << log.Text();
    ASSERT_NE(nullptr, app->m_pUnitController);
    UnitManager* manager = app->m_pUnitController->GetUnitManager();
    ASSERT_NE(nullptr, manager);
    ASSERT_NE(nullptr, app->m_pShadowVolumes);
    ASSERT_GT(manager->GetUnitCount(), 20);

    // One caster per unit in the manager's order, each linked to the unit's own shadowed object.
    ASSERT_EQ(size_t(manager->GetUnitCount()), app->m_ShadowCasters.size());
    for (int i = 0; i < manager->GetUnitCount(); ++i)
    {
        CUnit* unit = manager->GetUnitAt(i);
        const ShadowCaster& caster = app->m_ShadowCasters[i];
        SCOPED_TRACE(unit->GetName());
        EXPECT_EQ(unit, caster.unit);
        EXPECT_NE(caster.objects.end(), std::find(caster.objects.begin(), caster.objects.end(), unit->GetMeshObject()));
        ASSERT_NE(nullptr, caster.shadowedObject);
        EXPECT_EQ(unit->GetMeshObject(), caster.shadowedObject->GetObject());
        EXPECT_EQ(unit->GetRootObject(), caster.shadowedObject->GetPositionObject());
        EXPECT_EQ(caster.shadowedObject, app->m_pShadowVolumes->FindShadowedObject(unit->GetMeshObject()->GetName()));
    }
    EXPECT_EQ(0u, log.CountOf("as shadowed object")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("as position object")) << log.Text();
    // Clones of a unit own their whole skeleton: no cloned bone takes the name of another.
    EXPECT_EQ(0u, log.CountOf("ERROR")) << log.Text();

    // Frames of the world: the units cast also from outside the main camera's view.
    CRenderFrame frame(m_pDevice, 320, 240);
    ASSERT_TRUE(frame.IsValid());
    app->m_bGlow = false;
    for (int pass = 0; pass < 2; ++pass)
    {
        // Time passes: the ducks' and swans' skins follow their bones.
        GetGlobalTimer()->Update();
        frame.Begin();
        ASSERT_EQ(S_OK, app->RenderScene());
        ASSERT_TRUE(frame.End());
    }
    const int lit = CountShadowPixels(m_pDevice, app->m_ShadowTarget, "SceneUnitShadows.png");
    EXPECT_EQ(2048u, app->m_ShadowTarget.GetWidth());
    EXPECT_GT(lit, 500);

    // The shadow picture's blur works only around the casters (people and their hats, ducks and swans
    // that their bones skin); its result is that of a blur over the whole picture. The second blur is
    // built first: every blur's construction draws the offsets that all of them share.
    {
        CRandomBlur whole(m_pDevice, app->m_ShadowTarget.GetTexture(), 512, false);
        ASSERT_TRUE(whole.IsOK());
        frame.Begin();
        ASSERT_EQ(S_OK, app->RenderScene());
        IDirect3DTexture9* bounded = app->m_pShadowBlur->Render();
        whole.SetSource(app->m_ShadowTarget.GetTexture());
        whole.SetTotalBlur(int(*app->m_Tuning.GetValuePtr("Shadow.Blur.TotalBlur")));
        IDirect3DTexture9* everywhere = whole.Render();
        ASSERT_TRUE(frame.End());
        ASSERT_NE(nullptr, bounded);
        ASSERT_NE(nullptr, everywhere);
        const std::vector<DWORD> boundedPixels = ReadTextureLevel(m_pDevice, bounded);
        EXPECT_EQ(ReadTextureLevel(m_pDevice, everywhere), boundedPixels);
        EXPECT_TRUE(std::any_of(boundedPixels.begin(), boundedPixels.end(),
                                [&](DWORD p) { return p != boundedPixels[0]; }))
            << "some shadow in the blurred picture";
    }

    // Deep in a shadow box (diffuse factor 0) a unit casts nothing, also far from the bridge.
    for (ShadowCaster& caster : app->m_ShadowCasters)
    {
        caster.shadowedObject->SetFadeTime(0.0f);
        caster.shadowedObject->UpdateFade(0.0f, 0.0f, true);
        ASSERT_EQ(0.0f, caster.shadowedObject->GetLightFactor());
    }
    // The pass alone: the frame's fading step would bring them back out of the box.
    frame.Begin();
    app->RenderProjectionShadows();
    ASSERT_TRUE(frame.End());
    EXPECT_EQ(0, CountShadowPixels(m_pDevice, app->m_ShadowTarget, "SceneUnitShadowsFaded.png"));

    // A unit deleted by a script casts no more and hides no glow: its caster and its occluder go
    // with it, the others stay. A person, since people are the glow's occluders.
    const std::vector<GeomObject*>& occluders = app->m_Glow.GetOccluders();
    CUnit* gone = nullptr;
    for (int i = 0; i < manager->GetUnitCount() && !gone; ++i)
        if (std::find(occluders.begin(), occluders.end(), manager->GetUnitAt(i)->GetMeshObject()) != occluders.end())
            gone = manager->GetUnitAt(i);
    ASSERT_NE(nullptr, gone);
    GeomObject* goneMesh = gone->GetMeshObject();
    const size_t casters = app->m_ShadowCasters.size();
    const size_t occluderCount = occluders.size();
    Eval("Manager:DeleteUnit('" + gone->GetName() + "')");
    EXPECT_EQ(casters - 1, app->m_ShadowCasters.size());
    for (const ShadowCaster& caster : app->m_ShadowCasters)
        EXPECT_NE(gone, caster.unit);
    EXPECT_EQ(occluderCount - 1, occluders.size());
    EXPECT_EQ(occluders.end(), std::find(occluders.begin(), occluders.end(), goneMesh));
    frame.Begin();
    app->RenderProjectionShadows();
    ASSERT_TRUE(frame.End());
}
} // namespace
