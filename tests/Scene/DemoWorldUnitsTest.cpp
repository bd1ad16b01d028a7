// The animated demo world from the resources the scene program carries: every name that the
// unit scripts and the scene look up in the people and pond packs (with the static world they
// are loaded into), the two surface files, and the walking person drawn with hardware
// skinning at three times of its walk.
#include <Engine/AnimationController.h>
#include <Engine/Effect/Material.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Mesh.h>
#include <Engine/RegularNet.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/Surface.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DemoWorldSupport.h"
#include "RenderFrame.h"
#include "SceneTestSupport.h"

namespace
{
const bool s_bTestingClock = (EnableTestingTimer(), true);

const char* const People[] = {"Unit_f01", "Unit_f02", "Unit_f03", "Unit_f04", "Unit_m01", "Unit_m02",
                              "Unit_m03", "Unit_k01", "Unit_k02", "Unit_k03", "Unit_k04"};

// Milliseconds of a frame number at the scene's 30 frames a second.
unsigned FrameMs(int frame)
{
    return static_cast<unsigned>(std::lround(frame * 1000.0 / 30.0));
}

std::string Numbered(const char* format, int n)
{
    char text[64];
    std::snprintf(text, sizeof text, format, n);
    return text;
}

bool IsUnder(Object* object, const std::string& ancestor)
{
    for (Object* parent = object ? object->GetParent() : nullptr; parent; parent = parent->GetParent())
        if (parent->GetName() == ancestor)
            return true;
    return false;
}

class DemoWorldUnits : public CSceneResourceTest
{
protected:
    void SetUp() override
    {
        CSceneResourceTest::SetUp();
        if (HasFatalFailure())
            return;
        m_pStandIns.reset(new CStandInEffects());
        for (const char* pack : {"dovenmere.Vexa", "units.Vexa", "swans&ducks.Vexa"})
            m_pStandIns->AddMissing(pack);
        m_pStandIns->Mount();
    }
    void TearDown() override
    {
        m_pStandIns.reset();
        CSceneResourceTest::TearDown();
    }

    std::unique_ptr<CStandInEffects> m_pStandIns;
};

// The key times of one object of a pack, read from the pack itself.
std::set<int> KeyTimes(const ScenePack::Scene& pack, const std::string& name)
{
    std::set<int> times;
    for (const ScenePack::GeomObject& record : pack.geomobject())
        if (record.object().name() == name)
            for (const ScenePack::MatrixFrame& frame : record.object().matrixframe())
                times.insert(frame.time());
    return times;
}

double Seconds()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}
} // namespace

TEST_F(DemoWorldUnits, PacksHoldEveryNameTheUnitsAndTheSceneLookUp)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    scene.Load("dovenmere.Vexa", nullptr);
    // Loaded as the unit set-up loads them, counted towards the loading screen's total.
    for (const char* pack : {"swans&ducks.Vexa", "units.Vexa"})
    {
        const double start = Seconds();
        ASSERT_GT(scene.ParseSceneFile(pack), 0) << pack << "\n" << log.Text();
        scene.Load(pack, nullptr);
        std::printf("%s parsed and loaded in %.0f ms\n", pack, (Seconds() - start) * 1000.0);
    }
    ScenePack::Scene units;
    ASSERT_TRUE(units.ParseFromString(ReadStorageFile("units.Vexa")));

    // Walking people: dummy, skinned mesh under it, skeleton under it from "_Bip01" with the
    // right hand that the key and knocking sounds hang on, the three skins and their carrier.
    for (const char* name : People)
    {
        SCOPED_TRACE(name);
        const std::string person = name, dummy = person + "_Dummy01", bone = person + "_Bip01";
        GeomObject* mesh = scene.GetGeomObject(person);
        ASSERT_NE(nullptr, mesh);
        ASSERT_NE(nullptr, scene.FindObject(dummy, 3));
        EXPECT_TRUE(IsUnder(mesh, dummy));
        ASSERT_EQ(1u, mesh->GetNumMeshes());
        const size_t bones = mesh->GetMesh(0)->GetBones().size();
        EXPECT_GE(bones, 17u);
        EXPECT_LE(bones, 33u) << "more bones than the skinning shader's palette";
        Object* root = scene.FindObject(bone, 3);
        ASSERT_NE(nullptr, root);
        EXPECT_TRUE(IsUnder(root, dummy));
        EXPECT_GE(root->GetAnimationEndTime(), FrameMs(396));
        for (const char* part : {" R Hand", " L Hand", " L Thigh", " R Thigh", " L Calf", " R Calf", " Head"})
            EXPECT_NE(nullptr, scene.FindObject(bone + part, 3)) << part;
        const std::set<int> hand = KeyTimes(units, bone + " R Hand");
        for (int frame : {81, 152})
            EXPECT_EQ(1u, hand.count(int(FrameMs(frame)))) << "no key at frame " << frame;
        for (const char* skin : {" 01", " 02", " 03"})
            EXPECT_NE(nullptr, scene.GetMaterial(person + skin)) << skin;
        EXPECT_NE(nullptr, scene.GetGeomObject(person + "_mat01"));
    }
    size_t hands = 0;
    for (GeomObject* object : scene.GetGeomObjects("Unit_[mfk][0-9]{2,4}_Bip01 R Hand"))
        hands += object != nullptr;
    EXPECT_EQ(16u, hands) << "eleven people and five static figures";

    // Hats on two people's heads (so that their clones wear copies), the hats' second
    // materials on detachable carriers, and the accessories lit without ambient light.
    for (const char* hat : {"Unit_hat01", "Unit_hat02"})
    {
        GeomObject* object = scene.GetGeomObject(hat);
        ASSERT_NE(nullptr, object) << hat;
        EXPECT_NE(std::string::npos, object->GetParent()->GetName().find("_Bip01 Head")) << hat;
        EXPECT_NE(nullptr, scene.GetGeomObject(std::string(hat) + "_mat01")) << hat;
        EXPECT_NE(nullptr, scene.GetMaterial(std::string(hat) + " 02")) << hat;
    }
    for (const char* pattern : {"Unit_hat\\d+_mat\\d+", "Paint roller.*", "Inventory.*", "Cup.*", "Book.*"})
    {
        size_t count = 0;
        for (GeomObject* object : scene.GetGeomObjects(pattern))
            count += object->GetNumMeshes() > 0;
        EXPECT_GE(count, 1u) << pattern;
    }

    // Static figures: each with its last animation frame and the places it is shown at.
    struct StaticCase
    {
        std::string unit;
        int last;
        std::vector<std::string> places;
    };
    std::vector<StaticCase> statics;
    for (int n = 1; n <= 5; ++n)
        statics.push_back({Numbered("Unit_House painter%02d", n), 80, {Numbered("Dummy_painter%02d_01", n)}});
    statics.push_back({"Unit_f06", 400, {"Dummy_sitting01_01", "Dummy_sitting01_02"}});
    statics.push_back({"Unit_m04", 400, {"Dummy_sitting02_01", "Dummy_sitting02_02"}});
    statics.push_back({"Unit_f07", 300, {"Dummy_standing01_01", "Dummy_standing01_02"}});
    statics.push_back({"Unit_m05", 300, {"Dummy_standing02_01", "Dummy_standing02_02"}});
    std::vector<std::string> windows;
    const int washerPlaces[] = {4, 3, 2, 2, 2};
    for (int group = 1; group <= 5; ++group)
        for (int k = 1; k <= washerPlaces[group - 1]; ++k)
            windows.push_back(Numbered("Dummy_washer%02d", group) + Numbered("_%02d", k));
    statics.push_back({"Unit_f05", 240, windows});
    for (const StaticCase& figure : statics)
    {
        SCOPED_TRACE(figure.unit);
        ASSERT_NE(nullptr, scene.GetGeomObject(figure.unit));
        ASSERT_NE(nullptr, scene.FindObject(figure.unit + "_Dummy01", 3));
        Object* root = scene.FindObject(figure.unit + "_Bip01", 3);
        ASSERT_NE(nullptr, root);
        EXPECT_TRUE(IsUnder(root, figure.unit + "_Dummy01"));
        EXPECT_GE(root->GetAnimationEndTime(), FrameMs(figure.last));
        for (const std::string& place : figure.places)
            EXPECT_NE(nullptr, scene.FindObject(place, 3)) << place;
    }

    // Ducks and swans: dummy, mesh and first bone, keyed over all their animations; the
    // animated dummies that carry a duck or a swan round the pond; the two duck areas.
    for (int n = 1; n <= 9; ++n)
    {
        ASSERT_NE(nullptr, scene.GetGeomObject(Numbered("Duck%02d", n))) << n;
        EXPECT_NE(nullptr, scene.FindObject(Numbered("Duck_Dummy%02d", n), 3)) << n;
        Object* bone = scene.FindObject(Numbered("Duck_Bone01_%02d", n), 3);
        ASSERT_NE(nullptr, bone) << n;
        EXPECT_GE(bone->GetAnimationEndTime(), FrameMs(205)) << n;
    }
    for (int n = 1; n <= 4; ++n)
    {
        ASSERT_NE(nullptr, scene.GetGeomObject(Numbered("Swan%02d", n))) << n;
        EXPECT_NE(nullptr, scene.FindObject(Numbered("Swan_Dummy%02d", n), 3)) << n;
        Object* bone = scene.FindObject(Numbered("Swan_Bone%02d", n), 3);
        ASSERT_NE(nullptr, bone) << n;
        EXPECT_GE(bone->GetAnimationEndTime(), FrameMs(360)) << n;
    }
    for (const auto& group : std::vector<std::pair<const char*, int>>{{"Duck_Dummy_anim%02d", 9}, {"Swan_Dummy_anim%02d", 7}})
        for (int n = 1; n <= group.second; ++n)
        {
            Object* dummy = scene.FindObject(Numbered(group.first, n), 3);
            ASSERT_NE(nullptr, dummy) << Numbered(group.first, n);
            EXPECT_GT(dummy->GetAnimationEndTime(), dummy->GetAnimationStartTime());
            EXPECT_GT(dummy->GetChildCount(), 0u);
        }
    for (const char* area : {"Duck_area_Dummy01", "Duck_area_Dummy02"})
        EXPECT_NE(nullptr, scene.FindObject(area, 3)) << area;

    // Yachts: model and dummy, markers of two paths, eight materials in each of four sets.
    for (int n = 1; n <= 2; ++n)
    {
        GeomObject* yacht = scene.GetGeomObject(Numbered("Yacht%02d", n));
        ASSERT_NE(nullptr, yacht) << n;
        EXPECT_EQ(8u, yacht->GetNumMeshes());
        EXPECT_TRUE(IsUnder(yacht, Numbered("Dummy_Yacht%02d", n)));
        size_t markers = 0;
        for (const auto& entry : scene.GetObjectMap())
            markers += std::regex_match(entry.first, std::regex(Numbered("Yacht%02d_.*", n)));
        EXPECT_GE(markers, 4u) << n;
    }
    for (const char* stem : {"Yacht_L1 ", "Yacht_L2 ", "Yacht_R1 ", "Yacht_R2 "})
        for (int i = 1; i <= 8; ++i)
            EXPECT_NE(nullptr, scene.GetMaterial(stem + Numbered("%02d", i))) << stem << i;

    // The doors and look-at objects that the unit script uses come with the static world.
    for (int i = 1; i <= 23; ++i)
        for (const char* format : {"Door%02d", "In_Dummy%02d", "Out_Dummy%02d"})
            EXPECT_NE(nullptr, scene.FindObject(Numbered(format, i), 3)) << Numbered(format, i);
    for (int i = 1; i <= 4; ++i)
        EXPECT_NE(nullptr, scene.FindObject(Numbered("LookAtDummy_%02d", i), 3)) << i;

    // The units' materials stay out of the world's reflective groups, which take every material
    // whose name begins with the group's name: the painters' rollers have materials of their own.
    for (const auto& entry : scene.GetMaterials())
        for (const std::string group : {"Window", "Silver", "Gold", "Paint"})
            if (entry.first.compare(0, group.size(), group) == 0)
            {
                EXPECT_EQ(group + " 01", entry.first);
            }
    for (int n = 1; n <= 5; ++n)
    {
        GeomObject* roller = scene.GetGeomObject(Numbered("Paint roller%02d", n));
        ASSERT_NE(nullptr, roller) << n;
        ASSERT_GT(roller->GetNumMeshes(), 0u);
        EXPECT_EQ(Numbered("Roller%02d 01", n), roller->GetMesh(0)->GetMaterial()->GetName());
    }

    // Drawn pictures where the scene expects texture: the bat, the grass surface's light map, the
    // grass height map that the grass controller opens by name, and the flag. Each has many colours,
    // and the bat's wings have transparent scallops.
    ScenePack::Scene world;
    ASSERT_TRUE(world.ParseFromString(ReadStorageFile("dovenmere.Vexa")));
    struct Picture
    {
        const ScenePack::Scene* pack;
        const char* name;
        size_t colours;
    };
    const std::string heightMap = ReadStorageFile("Grass_Surface01_01.jpg");
    ASSERT_FALSE(heightMap.empty()) << "Grass_Surface01_01.jpg";
    for (const Picture& picture : {Picture{&world, "Bird01.png", 12}, Picture{&units, "Grass_surface01_light.jpg", 12},
                                   Picture{&world, "flag.jpg", 12}, Picture{nullptr, "Grass_Surface01_01.jpg", 40}})
    {
        SCOPED_TRACE(picture.name);
        std::string data = picture.pack ? std::string() : heightMap;
        if (picture.pack)
            for (const ScenePack::TextureImage& image : picture.pack->textureimage())
                if (image.name() == picture.name)
                    data = image.data();
        ASSERT_FALSE(data.empty());
        IDirect3DTexture9* texture = nullptr;
        D3DXIMAGE_INFO info = {};
        ASSERT_EQ(S_OK, D3DXCreateTextureFromFileInMemoryEx(m_pDevice, data.data(), UINT(data.size()), D3DX_DEFAULT_NONPOW2,
                                                           D3DX_DEFAULT_NONPOW2, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_SYSTEMMEM,
                                                           D3DX_FILTER_NONE, D3DX_FILTER_NONE, 0, &info, nullptr, &texture));
        EXPECT_GE(info.Width, 32u);
        std::set<DWORD> colours;
        size_t transparent = 0, texels = 0;
        D3DLOCKED_RECT locked;
        ASSERT_EQ(S_OK, texture->LockRect(0, &locked, nullptr, D3DLOCK_READONLY));
        for (UINT y = 0; y < info.Height; ++y)
            for (UINT x = 0; x < info.Width; ++x)
            {
                const DWORD texel = reinterpret_cast<const DWORD*>(static_cast<const BYTE*>(locked.pBits) + y * locked.Pitch)[x];
                colours.insert(texel & 0xFFFFFF);
                transparent += (texel >> 24) == 0;
                ++texels;
            }
        texture->UnlockRect(0);
        texture->Release();
        EXPECT_GE(colours.size(), picture.colours);
        if (std::string(picture.name) == "Bird01.png")
        {
            EXPECT_GT(transparent, 0u);
            EXPECT_LT(transparent, texels / 4);
        }
    }
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Error")) << log.Text();
}

TEST_F(DemoWorldUnits, SurfaceFilesLoadForTheirObjectsAndReachEveryDoor)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    scene.Load("dovenmere.Vexa", nullptr);
    scene.Load("units.Vexa", nullptr);
    scene.GetRoot()->UpdateHierarchy();

    // The walk surface as the unit controller loads it: any cell count, 200 by 200 in the file.
    GeomObject* walk = scene.GetGeomObject("Unit_walk01");
    ASSERT_NE(nullptr, walk);
    EXPECT_GE(walk->GetNumMeshes(), 2u) << "the shipped fingerprint is that of two or more meshes";
    CSurface surface;
    ASSERT_TRUE(surface.Load("Unit_walk01.bin", walk, 0, 0)) << log.Text();
    RegularNet& net = surface.GetNet();
    EXPECT_EQ(200, net.GetCellsX());
    EXPECT_EQ(200, net.GetCellsY());
    EXPECT_GT(net.GetAllNodes().size(), 10000u);

    // From the promenade a path leads to the outer dummy of every door.
    NetNode* start = net.GetNearestNode(D3DXVECTOR3(7000.0f, 0.0f, 31.0f));
    ASSERT_NE(nullptr, start);
    for (int i = 1; i <= 23; ++i)
    {
        Object* out = scene.FindObject(Numbered("Out_Dummy%02d", i), 3);
        ASSERT_NE(nullptr, out) << i;
        const D3DXVECTOR3 place = *out->GetWorldPosition();
        NetNode* target = surface.GetNodeAt(place.x, place.y);
        ASSERT_NE(nullptr, target) << "no ground at door " << i;
        std::vector<NetNode*> path;
        EXPECT_TRUE(net.FindPath(start, target, path, false)) << "door " << i;
        EXPECT_GT(path.size(), 1u) << "door " << i;
    }

    // The grass surface with its light map, loaded with the grass's cell counts.
    GeomObject* grass = scene.GetGeomObject("Grass_Surface01");
    ASSERT_NE(nullptr, grass);
    ASSERT_GE(grass->GetNumMeshes(), 2u);
    EXPECT_NE(nullptr, grass->GetMesh(0)->GetMaterial()->GetMap(MapKind_Light));
    CSurface grassSurface;
    EXPECT_TRUE(grassSurface.Load("Grass_Surface01.bin", grass, 60, 60)) << log.Text();
    GeomObject* sample = scene.GetGeomObject("Grass_Sample01");
    ASSERT_NE(nullptr, sample);
    EXPECT_EQ(1u, sample->GetNumMeshes());
    EXPECT_EQ(0u, log.CountOf("Warning")) << log.Text();
}

TEST_F(DemoWorldUnits, PersonWalksWithMovingLegsUnderHardwareSkinning)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    scene.Load("units.Vexa", nullptr);
    scene.GetRoot()->UpdateHierarchy();
    GeomObject* person = scene.GetGeomObject("Unit_m01");
    Object* dummy = scene.FindObject("Unit_m01_Dummy01", 3);
    ASSERT_NE(nullptr, person);
    ASSERT_NE(nullptr, dummy);
    // As the unit script prepares every person.
    person->SetEnableHardwareSkinning(true);
    for (unsigned i = 0; i < person->GetNumMeshes(); ++i)
        person->GetMesh(i)->GetMaterial()->SetEffectNameTemplate("DiffuseSkin");

    // A light from the front left and above.
    ScenePack::Light lightRecord;
    D3DXMATRIX tilt;
    D3DXMatrixRotationYawPitchRoll(&tilt, 0.6f, -0.7f, 0.0f);
    ScenePack::ObjectProperties* properties = lightRecord.mutable_object();
    properties->set_name("Sun");
    ScenePack::MatrixFrame* frame = properties->add_matrixframe();
    frame->set_time(0);
    for (int i = 0; i < 16; ++i)
        frame->mutable_matrix()->add_values(static_cast<const float*>(tilt)[i]);
    lightRecord.set_type(ScenePack::Light::DIRECTIONAL);
    for (ScenePack::Color* colour : {lightRecord.mutable_diffuse(), lightRecord.mutable_specular()})
    {
        colour->set_r(1);
        colour->set_g(1);
        colour->set_b(0.9f);
        colour->set_a(1);
    }
    lightRecord.mutable_ambient()->set_a(1);
    Light sun(lightRecord);
    sun.m_bEnabled = true;
    sun.UpdateWorldMatrix(tilt);
    CLightList lights;
    lights.AddLight(&sun);
    lights.Update();

    // Seen from the person's right side, which is its local -x.
    const D3DXMATRIX place = dummy->GetWorldMatrix();
    const D3DXVECTOR3 feet(place._41, place._42, place._43), side(-place._11, -place._12, -place._13);
    const D3DXVECTOR3 eye = feet + side * 330.0f + D3DXVECTOR3(0, 0, 95), at = feet + D3DXVECTOR3(0, 0, 95),
                      up(0, 0, 1);
    D3DXMATRIX view, projection, viewProjection;
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 4, 1.0f, 10.0f, 2000.0f);
    viewProjection = view * projection;

    AnimationController controller;
    controller.AddSkeletalAnimation("Walk", 355, 391, &scene, "Unit_m01_Bip01", "Unit_m01");
    const double start = GetGlobalTimer()->GetTime();
    ASSERT_TRUE(controller.Start("Walk", 0.0f, -1, true, false));
    EXPECT_NEAR(1.2f, controller.GetAnimationLength("Walk"), 1e-3f);

    // A quarter, a half and three quarters into the 1.2-second cycle: left leg forward, the
    // legs passing, right leg forward.
    const UINT size = 192;
    std::vector<std::unique_ptr<CRenderFrame>> frames;
    std::vector<D3DXVECTOR3> leftFeet, rightFeet;
    Object* leftFoot = scene.FindObject("Unit_m01_Bip01 L Foot", 3);
    Object* rightFoot = scene.FindObject("Unit_m01_Bip01 R Foot", 3);
    ASSERT_NE(nullptr, leftFoot);
    ASSERT_NE(nullptr, rightFoot);
    for (int k = 1; k <= 3; ++k)
    {
        GetGlobalTimer()->SetTime(static_cast<float>(start + 0.3 * k));
        scene.GetRoot()->UpdateHierarchy();
        leftFeet.push_back(*leftFoot->GetWorldPosition());
        rightFeet.push_back(*rightFoot->GetWorldPosition());
        frames.emplace_back(new CRenderFrame(m_pDevice, size, size));
        CRenderFrame& picture = *frames.back();
        ASSERT_TRUE(picture.IsValid());
        picture.Begin(0xFF203050);
        m_pManager->PushStates();
        m_pManager->SetTransform(D3DTS_VIEW, &view);
        m_pManager->SetTransform(D3DTS_PROJECTION, &projection);
        m_pManager->SetRenderState(D3DRS_AMBIENT, 0x00505050);
        m_pManager->SetRenderState(D3DRS_ZENABLE, TRUE);
        person->RenderMesh(m_pDevice, 0);
        m_pManager->PopStates();
        ASSERT_TRUE(picture.End());
        ASSERT_TRUE(picture.Save(Numbered("WalkingPerson%d.png", k)));
    }
    EXPECT_EQ(3u * person->GetMesh(0)->GetBones().size(), person->GetMesh(0)->GetBoneConstants().size())
        << "the bone palette went to the vertex shader";

    // The feet move: forward is the person's local -y.
    const D3DXVECTOR3 forward(-place._21, -place._22, -place._23);
    auto ahead = [&](const D3DXVECTOR3& p) { return D3DXVec3Dot(&p, &forward) - D3DXVec3Dot(&feet, &forward); };
    float stride[3];
    for (int k = 0; k < 3; ++k)
        stride[k] = ahead(leftFeet[k]) - ahead(rightFeet[k]);
    EXPECT_GT(stride[0], 40.0f) << "left foot forward at a quarter";
    EXPECT_LT(stride[2], -40.0f) << "right foot forward at three quarters";
    EXPECT_LT(std::fabs(stride[1]), 0.75f * std::min(stride[0], -stride[2])) << "legs passing at the half";

    // The pictures: the person covers a good part of each, and the legs (the lower half of
    // the figure) cover other pixels in each.
    auto covered = [&](const CRenderFrame& picture, UINT x, UINT y) { return picture.Pixel(x, y) != 0x203050; };
    D3DXVECTOR3 hip, ground;
    const D3DXVECTOR3 hipWorld = feet + D3DXVECTOR3(0, 0, 90);
    D3DXVec3TransformCoord(&hip, &hipWorld, &viewProjection);
    D3DXVec3TransformCoord(&ground, &feet, &viewProjection);
    const UINT legTop = static_cast<UINT>((1 - hip.y) * size / 2), legBottom = std::min<UINT>(size,
        static_cast<UINT>((1 - ground.y) * size / 2) + 6);
    ASSERT_LT(legTop, legBottom);
    for (int a = 0; a < 3; ++a)
    {
        int figure = 0;
        for (UINT y = 0; y < size; ++y)
            for (UINT x = 0; x < size; ++x)
                figure += covered(*frames[a], x, y);
        EXPECT_GT(figure, 600) << "picture " << a + 1;
        for (int b = a + 1; b < 3; ++b)
        {
            int differing = 0;
            for (UINT y = legTop; y < legBottom; ++y)
                for (UINT x = 0; x < size; ++x)
                    differing += covered(*frames[a], x, y) != covered(*frames[b], x, y);
            EXPECT_GT(differing, 60) << "legs of pictures " << a + 1 << " and " << b + 1;
        }
    }
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}
