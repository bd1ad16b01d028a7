// Geometry objects: clones, bounds and the screen rectangle, material operations, render-state
// overrides, the mesh-animation interface, the object-information overlay and debug drawing.
#include <Engine/BufferManager.h>
#include <Engine/Camera.h>
#include <Engine/DebugInfo.h>
#include <Engine/EngineHelpers.h>
#include <Engine/GeomObject.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/ObjectInformation.h>
#include <Engine/ObjectModifier.h>
#include <Engine/Scene.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "RenderFrame.h"
#include "SceneTestSupport.h"

namespace
{

// Fixture for the geometry-object tests. It builds on CSceneDeviceTest, which supplies m_pDevice
// and m_pManager. Around each test it clears the buffer-manager singletons and the debug overlay,
// so no test sees buffers or debug state left by another.
class GeomObjectTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        // The base SetUp runs first, so the device exists before anything else. The index and
        // vertex buffer managers are then dropped, so this test starts without the previous test's
        // buffers.
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        // The debug overlay keeps the device wrapper of its first use: a fresh one per test.
        CDebugInfo::ReplaceInstance(new CDebugInfo());
    }
    void TearDown() override
    {
        // Teardown mirrors SetUp. The overlay and both buffer managers go first; the base fixture
        // is torn down last, so the singletons are gone while its device is still in place.
        CDebugInfo::DeleteInstance();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }

    // A geometry object with one box mesh; the scene (when given) names its material.
    static GeomObject* Box(const char* name, Scene* scene, const std::string& material, const D3DXVECTOR3& low,
                           const D3DXVECTOR3& high)
    {
        // The caller owns the returned object, and every test deletes it. With a null scene the
        // material name is only recorded in the record.
        GeomObject* object = new GeomObject(name);
        object->AddMesh(new Mesh(BoxRecord(material, low, high), scene, object, 0, true));
        // The world matrix starts at identity, so world bounds equal the local corners until a
        // test translates the object.
        D3DXMatrixIdentity(&object->GetWorldMatrix());
        return object;
    }
};

// Keeps the object-information overlay of the test apart from every other one.
class CFreshOverlay
{
public:
    // The constructor installs a new overlay singleton and the destructor deletes it. Declared as
    // a test's first local, it outlives that test's other locals.
    CFreshOverlay() { CObjectInformationOverlay::ReplaceInstance(new CObjectInformationOverlay()); }
    ~CFreshOverlay() { CObjectInformationOverlay::DeleteInstance(); }
};
} // namespace

TEST_F(GeomObjectTest, CloneOfATreeIsIndependentAndSharesMaterialsBySuffix)
{
    Scene scene(m_pDevice);
    Material* wood = new Material();
    wood->SetName("Wood");
    scene.AddMaterial(wood);
    GeomObject* boat = Box("Boat", &scene, "Wood", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1));
    GeomObject* mast = Box("Mast", &scene, "Wood", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0.1f, 0.1f, 3));
    scene.GetRoot()->AddChild(boat);
    boat->AddChild(mast);
    scene.AddObject(boat);
    scene.AddObject(mast);
    boat->SetFogColor(0xFF102030);
    boat->SetDebugFlags(GeomObject::DebugBox);
    boat->EnableAmbient(true, false);

    // Clone("_2", scene, nullptr, 0, false, true, true) keeps shared vertex buffers, recurses into
    // children and attaches the copies to the scene. The call at the "_3" clone (false, true, true
    // flipped) shows what each flag changes.
    GeomObject* copy = boat->Clone("_2", &scene, nullptr, 0, false, true, true);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ("Boat_2", copy->GetName());
    // The clone hangs under the source's parent, the root, and not under the source itself.
    EXPECT_EQ(scene.GetRoot(), copy->GetParent());
    EXPECT_EQ(copy, scene.GetGeomObject("Boat_2"));
    GeomObject* mastCopy = scene.GetGeomObject("Mast_2");
    ASSERT_NE(nullptr, mastCopy);
    EXPECT_EQ(copy, mastCopy->GetParent());
    ASSERT_EQ(1u, copy->GetChildCount());
    // The source still has its one child: Mast was copied, not moved.
    EXPECT_EQ(1u, boat->GetChildCount());

    // The fields are copied; the meshes are new, share the buffers and take a copied material
    // that every clone of the same suffix shares.
    EXPECT_EQ(DWORD(GeomObject::DebugBox), copy->GetDebugFlags());
    EXPECT_TRUE(copy->IsAmbientEnabled());
    ASSERT_EQ(1u, copy->GetNumMeshes());
    EXPECT_NE(boat->GetMesh(0), copy->GetMesh(0));
    EXPECT_EQ(copy, copy->GetMesh(0)->GetOwner());
    EXPECT_EQ(boat->GetMesh(0)->GetVertexBuffer(), copy->GetMesh(0)->GetVertexBuffer());
    // The material name is the source's name plus the suffix: "Wood" + "_2" gives "Wood_2", and
    // both Boat_2 and Mast_2 point at that one copy.
    Material* copiedWood = scene.GetMaterial("Wood_2");
    ASSERT_NE(nullptr, copiedWood);
    EXPECT_NE(wood, copiedWood);
    EXPECT_EQ(copiedWood, copy->GetMesh(0)->GetMaterial());
    EXPECT_EQ(copiedWood, mastCopy->GetMesh(0)->GetMaterial());
    EXPECT_EQ(wood, boat->GetMesh(0)->GetMaterial());

    // Changing the clone leaves the source alone.
    copy->SetVisible(false, true);
    // SetVisible(false, true) also reached Mast_2 (see the check at 166), so the second argument
    // carries the change down the subtree.
    copy->ClearDebugFlags(GeomObject::DebugBox);
    D3DXMatrixTranslation(&copy->GetWorldMatrix(), 5, 0, 0);
    copy->RemoveMesh(copy->GetMesh(0));
    EXPECT_EQ(0u, copy->GetNumMeshes());
    EXPECT_FALSE(mastCopy->IsVisible());
    EXPECT_TRUE(boat->IsVisible());
    EXPECT_TRUE(mast->IsVisible());
    EXPECT_EQ(DWORD(GeomObject::DebugBox), boat->GetDebugFlags());
    EXPECT_EQ(1u, boat->GetNumMeshes());
    // _41 is the x translation. The 5 written into the clone's matrix did not reach the source.
    EXPECT_FLOAT_EQ(0.0f, boat->GetWorldMatrix()._41);

    // Own vertex buffers, no recursion, left unattached: no children, not in the scene.
    GeomObject* single = boat->Clone("_3", &scene, nullptr, 0, true, false, false);
    EXPECT_EQ(0u, single->GetChildCount());
    EXPECT_NE(boat->GetMesh(0)->GetVertexBuffer(), single->GetMesh(0)->GetVertexBuffer());
    EXPECT_EQ(nullptr, scene.GetGeomObject("Boat_3"));
    // A different suffix gets a different material copy, "Wood_3", separate from "Wood_2".
    EXPECT_NE(copiedWood, single->GetMesh(0)->GetMaterial());
    EXPECT_EQ("Wood_3", single->GetMesh(0)->GetMaterial()->GetName());
    // Unattached, it still hangs under the source's parent, as every object clone does.
    EXPECT_EQ(scene.GetRoot(), single->GetParent());
    // The clone is detached from the root before deletion, so the root no longer lists it once it
    // is gone.
    scene.GetRoot()->RemoveChild(single);
    delete single;
}

TEST_F(GeomObjectTest, BoundsSizeAndPointSides)
{
    // With the +10 x translation, the box spans (9, -2, -3) to (11, 2, 3) in world space.
    GeomObject* root = Box("Root", nullptr, "Stone", D3DXVECTOR3(-1, -2, -3), D3DXVECTOR3(1, 2, 3));
    D3DXMatrixTranslation(&root->GetWorldMatrix(), 10, 0, 0);
    GeomObject* child = Box("Child", nullptr, "Stone", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    // Each world matrix is used as set, with no parent product. Child therefore spans x 0..1 and z
    // 20..21, which gives the combined min x 0 and max z 21.
    D3DXMatrixTranslation(&child->GetWorldMatrix(), 0, 0, 20);
    Object plain("Plain");
    // Below sits at x -50 under a plain Object. If it were reached, the min x would be -50 instead
    // of 0.
    GeomObject* below = Box("Below", nullptr, "Stone", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    D3DXMatrixTranslation(&below->GetWorldMatrix(), -50, 0, 0);
    root->AddChild(child);
    root->AddChild(&plain);
    plain.AddChild(below);

    D3DXVECTOR3 low, high;
    root->GetBoundingBoxMin(&low, false);
    root->GetBoundingBoxMax(&high, false);
    EXPECT_EQ(D3DXVECTOR3(9, -2, -3), low);
    EXPECT_EQ(D3DXVECTOR3(11, 2, 3), high);
    // With the geometry children; a plain child's subtree is not reached.
    EXPECT_EQ(&low, root->GetBoundingBoxMin(&low, true));
    root->GetBoundingBoxMax(&high, true);
    EXPECT_EQ(D3DXVECTOR3(0, -2, -3), low);
    EXPECT_EQ(D3DXVECTOR3(11, 2, 21), high);

    D3DXVECTOR3 size;
    // Local size is the mesh box's extent, high minus low, and ignores the world translation: (2,
    // 4, 6).
    root->GetLocalSize(&size);
    EXPECT_EQ(D3DXVECTOR3(2, 4, 6), size);

    GeomObject empty("Empty");
    // With no meshes, the bounds keep their inverted start values: FLT_MAX for the minimum and
    // -FLT_MAX for the maximum.
    empty.GetBoundingBoxMin(&low, true);
    empty.GetBoundingBoxMax(&high, true);
    EXPECT_EQ(D3DXVECTOR3(FLT_MAX, FLT_MAX, FLT_MAX), low);
    EXPECT_EQ(D3DXVECTOR3(-FLT_MAX, -FLT_MAX, -FLT_MAX), high);

    // The plane is z - 2 = 0. A point at z 3 gives +1 and returns 1, z 1 gives -1, and z 2 gives 0
    // whatever its x and y.
    const D3DXPLANE plane(0, 0, 1, -2);
    EXPECT_EQ(1, GeomObject::ClassifyPoint(plane, D3DXVECTOR3(0, 0, 3)));
    EXPECT_EQ(-1, GeomObject::ClassifyPoint(plane, D3DXVECTOR3(5, 5, 1)));
    EXPECT_EQ(0, GeomObject::ClassifyPoint(plane, D3DXVECTOR3(7, -7, 2)));

    delete below;
    delete child;
    delete root;
}

TEST_F(GeomObjectTest, AnyMeshVisibleThroughTheCurrentFrustum)
{
    GeomObject* object = Box("Pair", nullptr, "Stone", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    // The second mesh spans x 5..6 beside the first mesh's 0..1, so a single plane can separate
    // the two.
    object->AddMesh(new Mesh(BoxRecord("Stone", D3DXVECTOR3(5, 0, 0), D3DXVECTOR3(6, 1, 1)), nullptr, object, 1, true));
    D3DXMatrixTranslation(&object->GetWorldMatrix(), 0, 0, 2);
    // Planes 0 to 4 are (0, 0, 0, 1), which give distance 1 for every point and never reject. Only
    // plane 5 decides each case.
    for (int i = 0; i < 5; ++i)
        g_FrustumPlanes[i] = D3DXPLANE(0, 0, 0, 1);
    const struct
    {
        D3DXPLANE plane;
        bool visible;
    } cases[] = {
        {D3DXPLANE(1, 0, 0, -4), true},   // only the second mesh lies beyond x = 4
        {D3DXPLANE(1, 0, 0, -7), false},  // neither
        {D3DXPLANE(-1, 0, 0, 0.5f), true} // only the first
    };
    for (const auto& c : cases)
    {
        // Plane (1, 0, 0, -4) gives x - 4: the first mesh lies at -4..-3 and the second at +1..+2.
        // Plane (-1, 0, 0, 0.5) is positive only for x below 0.5.
        g_FrustumPlanes[5] = c.plane;
        EXPECT_EQ(c.visible, object->IsAnyMeshVisible()) << c.plane.d;
    }
    // The world transform was loaded for the test.
    EXPECT_EQ(0, memcmp(&object->GetWorldMatrix(), &m_pManager->GetTransformSlot(D3DTS_WORLD), sizeof(D3DMATRIX)));
    // g_FrustumPlanes is global, so it is zeroed to keep this frustum out of later tests.
    for (D3DXPLANE& plane : g_FrustumPlanes)
        plane = D3DXPLANE(0, 0, 0, 0);
    delete object;
}

TEST_F(GeomObjectTest, ScreenRectangleOfTheWorldBox)
{
    // Identity view, 90 degree field of view on the 64 x 64 device: x / z = 1 is the right edge.
    Camera camera("Eye");
    D3DXMatrixIdentity(&camera.GetViewMatrix());
    // A 90 degree field of view at aspect 1 maps x / z onto -1..1. On 64 pixels the screen x is 32
    // + 32 * x / z.
    D3DXMatrixPerspectiveFovLH(&camera.GetProjectionMatrix(), D3DX_PI / 2, 1.0f, 1.0f, 100.0f);
    const struct
    {
        D3DXVECTOR3 low, high;
        float left, top, right, bottom;
    } cases[] = {
        // Wholly in view: the projected corners.
        {D3DXVECTOR3(-1, -1, 4), D3DXVECTOR3(1, 1, 6), 24, 24, 40, 40},
        // Across the left side: the crossing with the left plane, clamped to the viewport.
        {D3DXVECTOR3(-10, -1, 4), D3DXVECTOR3(1, 1, 6), 0, 24, 40, 40},
        // Beyond the far plane still counts: the far plane takes no part.
        {D3DXVECTOR3(-1, -1, 400), D3DXVECTOR3(1, 1, 600), 31.92f, 31.92f, 32.08f, 32.08f},
        // Behind the camera: nothing widens the empty rectangle.
        {D3DXVECTOR3(-1, -1, -6), D3DXVECTOR3(1, 1, -4), FLT_MAX, FLT_MAX, FLT_MIN, FLT_MIN},
    };
    for (const auto& c : cases)
    {
        GeomObject* box = Box("Box", nullptr, "Stone", c.low, c.high);
        float left, top, right, bottom;
        box->GetScreenRect(&camera, &left, &top, &right, &bottom);
        // The empty case must match the start values exactly, so it gets no tolerance.
        const float tolerance = c.left == FLT_MAX ? 0.0f : 0.01f;
        EXPECT_NEAR(c.left, left, tolerance) << c.low.x << " " << c.low.z;
        EXPECT_NEAR(c.top, top, tolerance) << c.low.x << " " << c.low.z;
        EXPECT_NEAR(c.right, right, tolerance) << c.low.x << " " << c.low.z;
        EXPECT_NEAR(c.bottom, bottom, tolerance) << c.low.x << " " << c.low.z;
        delete box;
    }
}

TEST_F(GeomObjectTest, MaterialOperationsReachEveryMesh)
{
    Scene scene(m_pDevice);
    Material* first = new Material();
    first->SetName("First");
    scene.AddMaterial(first);
    Material* second = new Material();
    second->SetName("Second");
    scene.AddMaterial(second);
    GeomObject* object = Box("Pair", &scene, "First", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    object->AddMesh(new Mesh(BoxRecord("Second", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1)), &scene, object, 1, true));
    object->AddMesh(new Mesh(BoxRecord("First", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1)), &scene, object, 2, true));

    // The alpha reference is passed on to the material of each mesh, so both materials receive 77.
    object->SetAlphaRef(77);
    EXPECT_EQ(77, first->GetAlphaRef());
    EXPECT_EQ(77, second->GetAlphaRef());

    // Replacing recomputes the transparency flag from the new material.
    object->GetMesh(2)->SetTransparent(true);
    // The argument order is (new, old). Meshes 0 and 2 move from First to Second, and mesh 1
    // already used Second, so all three end on Second.
    object->ReplaceMaterial(second, first);
    for (unsigned int i = 0; i < 3; ++i)
        EXPECT_EQ(second, object->GetMesh(i)->GetMaterial()) << i;
    EXPECT_FALSE(object->GetMesh(2)->IsTransparent());

    // The cull mode and the dump flag are pushed into each mesh's own fields, which the loop below
    // reads back.
    object->SetCullMode(D3DCULL_CW);
    object->SetRenderInfoDump(true);
    EXPECT_EQ(DWORD(D3DCULL_CW), object->GetCullMode());
    for (unsigned int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(DWORD(D3DCULL_CW), object->GetMesh(i)->m_CullMode);
        EXPECT_TRUE(object->GetMesh(i)->m_bRenderInfoDump);
    }
    // A fresh object reports D3DCULL_NONE.
    EXPECT_EQ(DWORD(D3DCULL_NONE), GeomObject("Root").GetCullMode());

    // RemoveMesh keeps the order of the others; an unknown mesh changes nothing.
    Mesh* middle = object->GetMesh(1);
    Mesh* last = object->GetMesh(2);
    object->RemoveMesh(middle);
    // Removing the same mesh a second time is a no-op: the count stays 2, and the last mesh has
    // shifted down to index 1.
    object->RemoveMesh(middle);
    ASSERT_EQ(2u, object->GetNumMeshes());
    EXPECT_EQ(last, object->GetMesh(1));
    delete object;
}

TEST_F(GeomObjectTest, FogAndDepthBiasOverridesAreAppliedWithTheOthers)
{
    GeomObject object("Misty");
    // The first apply has no overrides set, which records the baseline fog colour and depth bias.
    object.ApplyRenderStates(m_pManager);
    const DWORD fogBefore = m_pManager->GetRenderState(D3DRS_FOGCOLOR);
    const DWORD biasBefore = m_pManager->GetRenderState(D3DRS_DEPTHBIAS);

    object.SetFogColor(0xFF336699);
    object.SetFogEnable(true);
    object.SetDepthBias(-0.0005f);
    object.SetFogDensity(0.25f);
    object.SetRenderState(D3DRS_FOGCOLOR, 0xFF000001); // extra states come last and win
    // PushStates saves the manager's states, so PopStates at 359 can bring the baseline values
    // back.
    m_pManager->PushStates();
    object.ApplyRenderStates(m_pManager);
    EXPECT_EQ(0xFF000001u, m_pManager->GetRenderState(D3DRS_FOGCOLOR));
    EXPECT_EQ(DWORD(TRUE), m_pManager->GetRenderState(D3DRS_FOGENABLE));
    // Float states travel as their raw bit pattern in a DWORD, so the expected bits are copied out
    // with memcpy rather than converted.
    const float bias = -0.0005f;
    const float density = 0.25f;
    DWORD bits;
    memcpy(&bits, &bias, 4);
    EXPECT_EQ(bits, m_pManager->GetRenderState(D3DRS_DEPTHBIAS));
    memcpy(&bits, &density, 4);
    EXPECT_EQ(bits, m_pManager->GetRenderState(D3DRS_FOGDENSITY));
    m_pManager->PopStates();
    EXPECT_EQ(fogBefore, m_pManager->GetRenderState(D3DRS_FOGCOLOR));
    EXPECT_EQ(biasBefore, m_pManager->GetRenderState(D3DRS_DEPTHBIAS));

    // Once the extra state is removed, the fog colour from SetFogColor shows through again.
    object.RemoveRenderState(D3DRS_FOGCOLOR);
    object.ApplyRenderStates(m_pManager);
    EXPECT_EQ(0xFF336699u, m_pManager->GetRenderState(D3DRS_FOGCOLOR));
}

TEST_F(GeomObjectTest, MeshAnimationStartsFiresEventsAndStops)
{
    GeomObject object("Flag");
    // Fewer than two frames: nothing starts.
    object.StartMeshAnimation(0, 300, 0, 1.0f, 1, false);
    EXPECT_FALSE(object.IsMeshAnimationRunning());
    EXPECT_EQ(0, object.GetMeshAnimationEnd());

    // Four frames spanning 0 to 0.3 seconds give a start of 0 and an end of 300, the last frame
    // time times 1000.
    for (float t : {0.0f, 0.1f, 0.2f, 0.3f})
        object.GetMeshAnimation().AddFrameTime(t);
    EXPECT_EQ(0, object.GetMeshAnimationStart());
    EXPECT_EQ(300, object.GetMeshAnimationEnd());
    object.SetStatic(true);
    // A range of zero length does not start the animation, and the static flag set just before it
    // stays on.
    object.StartMeshAnimation(300, 300, 0, 1.0f, 1, false);
    EXPECT_FALSE(object.IsMeshAnimationRunning());
    EXPECT_TRUE(object.IsStatic());

    std::vector<std::pair<int, float>> fired;
    // Each event records the int its data points at, together with the time it is reported at.
    auto record = [&fired](void* data, Object*, float time) { fired.emplace_back(*static_cast<int*>(data), time); };
    int early = 1, late = 2, outside = 3;
    object.AddMeshAnimationEvent(0.05f, record, &early);
    object.AddMeshAnimationEvent(0.25f, record, &late);
    // An event at 0.5 lies past the 0.3 end, so it never fires.
    object.AddMeshAnimationEvent(0.5f, record, &outside);
    // Starting a real run clears the static flag.
    object.StartMeshAnimation(0, 300, 0, 1.0f, 1, false);
    EXPECT_TRUE(object.IsMeshAnimationRunning());
    EXPECT_FALSE(object.IsStatic());

    // The clock stands still; the test moves it.
    object.SetMeshAnimationSpeed(0.0f);
    CLocalTimer& clock = object.GetMeshAnimation().GetClock();
    clock.SetTime(0.1f);
    // At 0.1 only the 0.05 event has passed. It is reported with the clock time, 0.1, not its own
    // 0.05.
    object.UpdateMeshAnimation();
    ASSERT_EQ(1u, fired.size());
    EXPECT_EQ(1, fired[0].first);
    EXPECT_NEAR(0.1f, fired[0].second, 1e-6f);
    EXPECT_EQ(0, object.GetCurrentMeshFrameTime());
    // 0.26 passes the 0.25 event, which fires second.
    clock.SetTime(0.26f);
    object.UpdateMeshAnimation();
    ASSERT_EQ(2u, fired.size());
    EXPECT_EQ(2, fired[1].first);
    // One pass only: past it the animation stops at its end.
    clock.SetTime(0.35f);
    object.UpdateMeshAnimation();
    EXPECT_FALSE(object.IsMeshAnimationRunning());
    EXPECT_EQ(2u, fired.size());
}

TEST_F(GeomObjectTest, RaysAgainstABoxThroughTheMeshAndTheObject)
{
    GeomObject* object = Box("Crate", nullptr, "Wood", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1));
    D3DXMatrixTranslation(&object->GetWorldMatrix(), 10, 0, 0);
    const D3DXMATRIX& world = object->GetWorldMatrix();
    Mesh* mesh = object->GetMesh(0);
    const struct
    {
        const char* name;
        D3DXVECTOR3 origin;
        D3DXVECTOR3 direction;
        bool hit;
        D3DXVECTOR3 point;
    } cases[] = {
        // Points off the faces' diagonals, so that one triangle holds each hit.
        {"hit from below", {10.25f, 0.1f, -5}, {0, 0, 1}, true, {10.25f, 0.1f, -1}},
        {"hit at a slant", {10.25f, -4, -5}, {0, 1, 1}, true, {10.25f, 0, -1}},
        {"miss beside", {13, 0, -5}, {0, 0, 1}, false, {}},
        {"grazing an edge", {11, 1, -5}, {0, 0, 1}, true, {11, 1, -1}},
        {"from inside", {10.25f, 0.1f, 0.5f}, {0, 0, 1}, true, {10.25f, 0.1f, 1}},
        {"pointing away keeps the hit behind", {10.25f, 0.1f, 5}, {0, 0, 1}, true, {10.25f, 0.1f, 1}},
        {"parallel outside", {10, 5, 0}, {1, 0, 0}, false, {}},
        {"parallel to the top and bottom faces", {5, 0.5f, 0.25f}, {1, 0, 0}, true, {9, 0.5f, 0.25f}},
    };
    for (int pass = 0; pass < 2; ++pass)
    {
        // The second pass asks the collision trees; the answers are the same.
        if (pass == 1)
        {
            // The second pass builds the collision trees and repeats every case, so the tree
            // search must give the same answers as the plain search.
            object->BuildCollisionTrees();
            ASSERT_TRUE(mesh->HasCollisionTree());
        }
        for (const auto& c : cases)
        {
            const std::string what = std::string(c.name) + (pass ? " (tree)" : "");
            // The -7 sentinel shows that a miss leaves the output untouched.
            D3DXVECTOR3 hit(-7, -7, -7);
            int face = -1;
            EXPECT_EQ(c.hit, mesh->IntersectRay(&hit, &face, c.origin, c.direction, world)) << what;
            D3DXVECTOR3 objectHit(-7, -7, -7);
            EXPECT_EQ(c.hit, object->IntersectRay(&objectHit, c.origin, c.direction)) << what;
            if (!c.hit)
            {
                EXPECT_EQ(-1, face) << what;
                EXPECT_EQ(D3DXVECTOR3(-7, -7, -7), objectHit) << what;
                continue;
            }
            EXPECT_GE(face, 0) << what;
            // A box mesh has 12 triangles, so a valid face index lies from 0 to 11.
            EXPECT_LT(face, 12) << what;
            for (const D3DXVECTOR3* p : {&hit, &objectHit})
            {
                EXPECT_NEAR(c.point.x, p->x, 1e-5f) << what;
                EXPECT_NEAR(c.point.y, p->y, 1e-5f) << what;
                EXPECT_NEAR(c.point.z, p->z, 1e-5f) << what;
            }
        }
    }

    // Two meshes: the nearer hit wins.
    object->AddMesh(new Mesh(BoxRecord("Wood", D3DXVECTOR3(-1, -1, -4), D3DXVECTOR3(1, 1, -3)), nullptr, object, 1,
                             true));
    D3DXVECTOR3 hit;
    ASSERT_TRUE(object->IntersectRay(&hit, D3DXVECTOR3(10, 0, -8), D3DXVECTOR3(0, 0, 1)));
    EXPECT_NEAR(-4.0f, hit.z, 1e-5f);
    delete object;
}

TEST_F(GeomObjectTest, CollisionTreeAnswersLikeTheFullSearch)
{
    // A bumpy 24 x 24 grid of 1152 triangles, enough for the tree to split several levels.
    const int n = 25;
    ScenePack::Mesh record;
    record.set_materialname("Ground");
    record.set_vertexformat(D3DFVF_XYZ);
    record.set_numvertices(n * n);
    std::vector<float> v;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            v.insert(v.end(), {float(x), float(y), 0.7f * std::sin(0.9f * x) * std::cos(0.6f * y)});
    // Vertices are packed as raw 4-byte floats, three per vertex, matching D3DFVF_XYZ.
    record.set_vertices(std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
    std::vector<uint16_t> indices;
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x)
        {
            const uint16_t i = static_cast<uint16_t>(y * n + x);
            // Each quad becomes two triangles, (i, i+1, i+n) and (i+1, i+n+1, i+n), both sharing
            // the diagonal from i+1 to i+n.
            indices.insert(indices.end(), {i, uint16_t(i + 1), uint16_t(i + n), uint16_t(i + 1),
                                           uint16_t(i + n + 1), uint16_t(i + n)});
        }
    record.set_numindices(static_cast<int>(indices.size()));
    record.set_indices(std::string(reinterpret_cast<const char*>(indices.data()), indices.size() * 2));
    GeomObject owner("Ground");
    Mesh plain(record, nullptr, &owner, 0, false);
    Mesh treed(record, nullptr, &owner, 0, false);
    treed.BuildCollisionTree();
    ASSERT_TRUE(treed.HasCollisionTree());

    D3DXMATRIX world, rotation;
    D3DXMatrixRotationZ(&rotation, 0.4f);
    D3DXMatrixTranslation(&world, -5, 3, 1);
    // D3DX uses row vectors, so this product rotates first and then translates.
    world = rotation * world;
    // A fixed seed makes the 300 random rays the same on every run.
    std::srand(7);
    int hits = 0;
    for (int i = 0; i < 300; ++i)
    {
        const D3DXVECTOR3 origin(RandomFloat(-10, 30), RandomFloat(-10, 30), RandomFloat(-5, 8));
        const D3DXVECTOR3 direction(RandomFloat(-1, 1), RandomFloat(-1, 1), RandomFloat(-1, 1));
        D3DXVECTOR3 a(0, 0, 0), b(0, 0, 0);
        int fa = -1, fb = -1;
        const bool ha = plain.IntersectRay(&a, &fa, origin, direction, world);
        const bool hb = treed.IntersectRay(&b, &fb, origin, direction, world);
        // A disagreement on hit or miss stops the test at once. The face and point are only
        // compared while both searches agree.
        ASSERT_EQ(ha, hb) << i;
        EXPECT_EQ(fa, fb) << i;
        EXPECT_EQ(a, b) << i;
        hits += ha ? 1 : 0;
    }
    // Requiring more than 50 hits ensures the comparison covers real hits and not only misses.
    EXPECT_GT(hits, 50);
}

TEST_F(GeomObjectTest, TriangleRaysParallelEdgesAndFaceOrder)
{
    // A right triangle in the z = 0 plane whose hypotenuse lies on x + y = 1.
    const D3DXVECTOR3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    const struct
    {
        const char* name;
        D3DXVECTOR3 origin;
        D3DXVECTOR3 direction;
        bool hit;
        D3DXVECTOR3 point;
    } cases[] = {
        {"straight through", {0.25f, 0.25f, 2}, {0, 0, -1}, true, {0.25f, 0.25f, 0}},
        {"behind the origin", {0.25f, 0.25f, -2}, {0, 0, -1}, true, {0.25f, 0.25f, 0}},
        {"on a corner", {1, 0, 1}, {0, 0, -1}, true, {1, 0, 0}},
        {"outside the hypotenuse", {0.6f, 0.6f, 1}, {0, 0, -1}, false, {}},
        {"parallel in the plane", {-1, 0.25f, 0}, {1, 0, 0}, false, {}},
        {"nearly parallel", {-1, 0.25f, 1}, {1, 0, -1e-8f}, false, {}},
    };
    for (const auto& t : cases)
    {
        D3DXVECTOR3 hit(-7, -7, -7);
        EXPECT_EQ(t.hit, IntersectRayTriangle(&hit, a, b, c, t.origin, t.direction)) << t.name;
        if (t.hit)
        {
            EXPECT_NEAR(t.point.x, hit.x, 1e-6f) << t.name;
            EXPECT_NEAR(t.point.y, hit.y, 1e-6f) << t.name;
            EXPECT_NEAR(t.point.z, hit.z, 1e-6f) << t.name;
        }
    }

    // A quad of two triangles (kept in file order): a ray through the shared diagonal hits
    // both at one point and reports the lower face.
    ScenePack::Mesh record;
    record.set_materialname("Quad");
    record.set_vertexformat(D3DFVF_XYZ);
    record.set_numvertices(4);
    // The corners are (0,0), (1,0), (1,1) and (0,1). Face 0 (0, 2, 3) covers the region above the
    // diagonal y = x, and face 1 (0, 1, 2) the region below it.
    const float v[12] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0};
    record.set_vertices(std::string(reinterpret_cast<const char*>(v), sizeof(v)));
    const uint16_t indices[6] = {0, 2, 3, 0, 1, 2};
    record.set_numindices(6);
    record.set_indices(std::string(reinterpret_cast<const char*>(indices), sizeof(indices)));
    GeomObject owner("Quad");
    Mesh quad(record, nullptr, &owner, 0, false);
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    D3DXVECTOR3 hit;
    int face = -1;
    // The point (0.5, 0.5) lies on the diagonal, so both faces are hit at the same point and the
    // lower index, 0, is reported.
    ASSERT_TRUE(quad.IntersectRay(&hit, &face, D3DXVECTOR3(0.5f, 0.5f, 3), D3DXVECTOR3(0, 0, -1), identity));
    EXPECT_EQ(0, face);
    // At (0.75, 0.25), y is below x, so only face 1 is hit.
    ASSERT_TRUE(quad.IntersectRay(&hit, &face, D3DXVECTOR3(0.75f, 0.25f, 3), D3DXVECTOR3(0, 0, -1), identity));
    EXPECT_EQ(1, face);

    // Far to near puts the triangle farthest from the point first; the buffer is marked for upload.
    quad.GetIndexBuffer()->Unlock();
    // Seen from (2, -1, 0), face 0's centroid (1/3, 2/3) is at squared distance 2 * (5/3)² ≈ 5.56
    // and face 1's (2/3, 1/3) at 2 * (4/3)² ≈ 3.56. Far to near therefore writes 0, 2, 3 first,
    // and sorted[2] is 3.
    quad.SortFaces(D3DXVECTOR3(2, -1, 0), identity, true);
    EXPECT_FALSE(quad.GetIndexBuffer()->IsUploaded());
    const uint16_t* sorted = static_cast<const uint16_t*>(quad.GetIndexBuffer()->Lock(false));
    EXPECT_EQ(3, sorted[2]);
    // Near to far puts face 1 (0, 1, 2) first, so sorted[1] becomes 1. The test reads this second
    // sort through the pointer it locked earlier.
    quad.SortFaces(D3DXVECTOR3(2, -1, 0), identity, false);
    EXPECT_EQ(1, sorted[1]);
}

TEST_F(GeomObjectTest, HitTestPicksThroughTheViewAndMarksHitsBehindTheCamera)
{
    CFreshOverlay fresh;
    GeomObject* object = Box("Target", nullptr, "Stone", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1));
    CDeviceManager* wrapper = CDeviceManager::GetInstance();
    D3DXMATRIX view, projection;
    // The eye looks along +y toward the origin with z up, so the centre pixel's ray runs along the
    // y axis.
    const D3DXVECTOR3 eye(0, -10, 0), at(0, 0, 0), up(0, 0, 1);
    D3DXMatrixLookAtLH(&view, &eye, &at, &up);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 3, 1.0f, 1.0f, 100.0f);
    wrapper->GetTransformSlot(D3DTS_VIEW) = view;
    wrapper->GetTransformSlot(D3DTS_PROJECTION) = projection;
    D3DVIEWPORT9 viewport;
    ASSERT_EQ(D3D_OK, m_pDevice->GetViewport(&viewport));
    const int cx = static_cast<int>(viewport.Width / 2), cy = static_cast<int>(viewport.Height / 2);

    // Off the front face's diagonal, on the line of sight.
    D3DXMatrixTranslation(&object->GetWorldMatrix(), 0.3f, 0, 0.2f);
    float distance = 0.0f;
    ASSERT_TRUE(object->HitTest(cx, cy, &distance));
    EXPECT_NEAR(9.0f, distance, 1e-3f);
    // The corner pixel (0, 0) sees nothing of the box, so the test reports a miss.
    EXPECT_FALSE(object->HitTest(0, 0, &distance));

    // Behind the camera: still a hit, at a negative distance.
    D3DXMatrixTranslation(&object->GetWorldMatrix(), 0.3f, -20, 0.2f);
    ASSERT_TRUE(object->HitTest(cx, cy, nullptr));
    ASSERT_TRUE(object->HitTest(cx, cy, &distance));
    EXPECT_NEAR(-9.0f, distance, 1e-3f);
    delete object;
}

TEST_F(GeomObjectTest, RenderTimeQueryCountsTheObjectsDraws)
{
    GeomObject* object = Box("Timed", nullptr, "Stone", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1));
    // The visibility test and the material are switched off so each RenderMesh call draws without
    // the frustum or a material.
    object->GetMesh(0)->m_bVisibilityTest = false;
    object->GetMesh(0)->m_bUseMaterial = false;
    const size_t before = GetRenderTimeEntities().size();
    object->EnableRenderTimeQuery();
    CQueryRenderTimeEntity* entity = object->GetRenderTimeQuery();
    ASSERT_NE(nullptr, entity);
    // Enabling twice keeps the same entity, and the global list grows by one only.
    object->EnableRenderTimeQuery();
    EXPECT_EQ(entity, object->GetRenderTimeQuery());
    ASSERT_EQ(before + 1, GetRenderTimeEntities().size());
    EXPECT_EQ(entity, GetRenderTimeEntities().back().get());
    EXPECT_EQ("Timed", entity->m_strObjectName);
    EXPECT_GE(entity->m_BeginTimes.capacity(), 6u);
    EXPECT_GE(entity->m_Average.capacity(), 1u);

    object->RenderMesh(m_pDevice, 0);
    object->RenderMesh(m_pDevice, 0);
    EXPECT_EQ(2u, entity->m_nDraws);
    // Disabling detaches the entity from the object but leaves it in the global list. Later draws
    // no longer add to its count.
    object->DisableRenderTimeQuery();
    EXPECT_EQ(nullptr, object->GetRenderTimeQuery());
    object->RenderMesh(m_pDevice, 0);
    EXPECT_EQ(2u, entity->m_nDraws);
    EXPECT_EQ(before + 1, GetRenderTimeEntities().size());
    delete object;
}

TEST_F(GeomObjectTest, OverlayPicksGeometryObjectsAndDescribesThem)
{
    CFreshOverlay fresh;
    CObjectInformationOverlay* overlay = CObjectInformationOverlay::GetInstance();
    GeomObject* parent = Box("Duck", nullptr, "Feathers", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1));
    GeomObject* child = Box("Beak", nullptr, "Horn", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    GeomObject* other = Box("Swan", nullptr, "Feathers", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    parent->AddChild(child);
    // Each of the three new geometry objects registers with the overlay, so it lists 3 objects.
    EXPECT_EQ(3u, overlay->GetObjects().size());
    EXPECT_EQ(std::string("Duck"), static_cast<CObjectInformation*>(parent)->GetName());
    // A box mesh has 12 faces and 8 vertices.
    EXPECT_EQ(12u, static_cast<CObjectInformation*>(parent)->GetNumFaces());
    EXPECT_EQ(8u, static_cast<CObjectInformation*>(parent)->GetNumVertices());

    // A pick switches on all six debug drawings; moving it clears them again.
    other->SetDebugFlags(0x40);
    overlay->SetPicked(parent);
    EXPECT_EQ(parent, overlay->GetPicked());
    EXPECT_EQ(0x3Fu, parent->GetDebugFlags());
    overlay->SetPicked(other);
    EXPECT_EQ(other, overlay->GetPicked());
    EXPECT_EQ(0u, parent->GetDebugFlags());
    EXPECT_EQ(0x7Fu, other->GetDebugFlags());
    overlay->SetPicked(nullptr);
    EXPECT_EQ(0x40u, other->GetDebugFlags());

    // Toggling visibility reaches the geometry children.
    overlay->SetPicked(parent);
    // The first toggle hides the picked object and its geometry child, and the second shows them
    // again. Swan is not under Duck and stays visible.
    overlay->HandleInput(CObjectInformationOverlay::CommandToggleVisibility, 0, 0);
    EXPECT_FALSE(parent->IsVisible());
    EXPECT_FALSE(child->IsVisible());
    EXPECT_TRUE(other->IsVisible());
    overlay->HandleInput(CObjectInformationOverlay::CommandToggleVisibility, 0, 0);
    EXPECT_TRUE(child->IsVisible());

    // The description of the picked object, with the distance from the overlay's camera.
    Camera camera("Eye");
    // The camera at (3, 4, 0) and the child at the origin are 5 apart, the 3-4-5 triangle.
    D3DXMatrixTranslation(&camera.GetWorldMatrix(), 3, 4, 0);
    overlay->SetCamera(&camera);
    // The child is hidden so that its description reads "Visible: false".
    child->SetVisible(false, false);
    CDebugInfo* info = CDebugInfo::GetInstance();
    info->Reset();
    overlay->SetPicked(child);
    overlay->UpdateText();
    const std::list<std::string>& lines = info->GetPrintedLines();
    const std::vector<std::string> printed(lines.begin(), lines.end());
    ASSERT_GE(printed.size(), 7u);
    EXPECT_EQ("Object: Beak", printed[0]);
    EXPECT_EQ("Position: 0.000000, 0.000000, 0.000000", printed[1]);
    EXPECT_EQ("Distance from camera: 5.000000", printed[3]);
    EXPECT_EQ("Parent: Duck", printed[4]);
    EXPECT_EQ("Visible: false", printed[5]);
    EXPECT_EQ("Mesh 0: [faces: 12   vertices: 8   material: Horn   maps: ", printed[6]);

    // The picked object leaving drops the pick.
    parent->RemoveChild(child);
    delete child;
    EXPECT_EQ(nullptr, overlay->GetPicked());
    info->Reset();
    overlay->UpdateText();
    EXPECT_TRUE(info->GetPrintedLines().empty());
    delete other;
    delete parent;
}

TEST_F(GeomObjectTest, HiddenObjectDrawsOnlyItsDebugDrawing)
{
    CRenderFrame frame(m_pDevice, 128, 128);
    ASSERT_TRUE(frame.IsValid());
    CDebugInfo* info = CDebugInfo::GetInstance();
    info->Reset();
    D3DXMATRIX view, projection;
    D3DXMatrixIdentity(&view);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 2, 1.0f, 1.0f, 100.0f);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);

    // A box around (0, 0, 10): its front face spans pixels 57 to 71.
    GeomObject* object = Box("Crate", nullptr, "Stone", D3DXVECTOR3(-1, -1, -1), D3DXVECTOR3(1, 1, 1));
    D3DXMatrixTranslation(&object->GetWorldMatrix(), 0, 0, 10);
    // The object is hidden, but its debug flags still ask for axes, box and mesh drawing.
    object->SetVisible(false, false);
    object->SetDebugFlags(GeomObject::DebugAxes | GeomObject::DebugBox | GeomObject::DebugMesh);
    // An axis of length 3 at z 10 reaches 64 + 64 * 3 / 10 ≈ 83 pixels, so pixel 80 lies on the X
    // axis and pixel row 48 on the Y axis.
    GeomObject::SetDebugAxisLength(3.0f);
    Mesh::SetDebugVectorsLength(0.5f);

    frame.Begin();
    m_pDevice->ResetCounts();
    object->RenderMesh(m_pDevice, 0);
    // Only the wireframe: the mesh is not drawn with its material.
    EXPECT_EQ(1u, m_pDevice->Count(Dev::Call_DrawIndexedPrimitive));
    // Three axes, twelve box edges and eight normals.
    EXPECT_EQ(2 * (3 + 12 + 8), info->GetWorldLines().GetVertexCount());
    info->Render();
    ASSERT_TRUE(frame.End());
    frame.Save("GeomObjectDebug.png");
    // Both lengths are class-wide values, so they are set to 30 and 0.01 here rather than keeping
    // this test's values for later tests.
    GeomObject::SetDebugAxisLength(30.0f);
    Mesh::SetDebugVectorsLength(0.01f);

    // The X axis in red right of the box, the Y axis in green above it.
    const DWORD red = frame.Pixel(80, 64);
    // Pixels are read as ARGB: bits 16 to 23 hold red and bits 8 to 15 hold green.
    EXPECT_GT((red >> 16) & 0xFF, 200u) << std::hex << red;
    EXPECT_LT((red >> 8) & 0xFF, 80u) << std::hex << red;
    const DWORD green = frame.Pixel(64, 48);
    EXPECT_GT((green >> 8) & 0xFF, 200u) << std::hex << green;
    EXPECT_LT((green >> 16) & 0xFF, 80u) << std::hex << green;
    // The white edges of the box, and nothing far from it.
    EXPECT_GT(frame.CountBright(55, 55, 74, 74), 40);
    // Corner regions well away from the box must hold no bright pixels.
    EXPECT_EQ(0, frame.CountBright(0, 0, 40, 40));
    EXPECT_EQ(0, frame.CountBright(90, 90, 128, 128));
    info->Reset();
    delete object;
}

TEST_F(GeomObjectTest, ObjectDebugInfoDrawsAxesLabelAndKeyPath)
{
    CDebugInfo* info = CDebugInfo::GetInstance();
    D3DXMATRIX view, projection;
    D3DXMatrixIdentity(&view);
    D3DXMatrixPerspectiveFovLH(&projection, D3DX_PI / 2, 1.0f, 1.0f, 100.0f);
    m_pManager->SetTransform(D3DTS_VIEW, &view);
    m_pManager->SetTransform(D3DTS_PROJECTION, &projection);

    Object parent("Pier");
    // The parent at z 10 places the buoy's keys, which are parent-relative, in front of the
    // camera.
    D3DXMatrixTranslation(&parent.GetWorldMatrix(), 0, 0, 10);
    Object buoy("Buoy");
    parent.AddChild(&buoy);
    for (unsigned int i = 0; i < 3; ++i)
    {
        D3DXMATRIX key;
        D3DXMatrixTranslation(&key, static_cast<float>(i), 0, 0);
        // Keys at times 0, 100 and 200 translate x by 0, 1 and 2.
        buoy.AddMatrixFrame(i * 100, key);
    }
    D3DXMatrixTranslation(&buoy.GetWorldMatrix(), 0, 0, 10);
    buoy.SetDrawDebugInfo(true);
    // Because debug drawing is enabled, the hierarchy update queues the axes, key path and label.
    buoy.UpdateHierarchy();

    // The key path: from the object through every key in its parent's space, half-transparent white.
    std::vector<D3DXVECTOR3> path;
    size_t red = 0;
    for (const CDebugInfo::WorldVertex& v : info->GetWorldLines().GetVertices())
    {
        if (v.color == 0x80FFFFFFu)
            path.push_back(v.position);
        red += v.color == 0xFFFF0000u ? 1 : 0;
    }
    for (const CDebugInfo::WorldVertex& v : info->GetWorldTriangles().GetVertices())
        red += v.color == 0xFFFF0000u ? 1 : 0;
    EXPECT_GT(red, 0u);
    // The segments run object to key 0, key 0 to key 1 and key 1 to key 2. Keys mapped through the
    // parent's z 10 give (0,0,10), (1,0,10) and (2,0,10).
    const std::vector<D3DXVECTOR3> expected = {D3DXVECTOR3(0, 0, 10), D3DXVECTOR3(0, 0, 10), D3DXVECTOR3(0, 0, 10),
                                               D3DXVECTOR3(1, 0, 10), D3DXVECTOR3(1, 0, 10), D3DXVECTOR3(2, 0, 10)};
    EXPECT_EQ(expected, path);

    // On screen: the name in white at the projected point of the 64 x 64 device.
    const std::vector<CachedText::TextEntry>& texts = info->GetQueuedText().GetTexts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("Buoy", texts[0].m_strText);
    // The projected centre of the 64-pixel device is 32, placed at 32.5.
    EXPECT_FLOAT_EQ(32.5f, texts[0].m_fX);
    EXPECT_FLOAT_EQ(32.5f, texts[0].m_fY);
    // On screen the green channel is 1.0. Off screen, below, it is 0.7.
    EXPECT_FLOAT_EQ(1.0f, texts[0].m_Color[1]);

    // Off screen to the right: at the edge, in the off-screen colour.
    info->Reset();
    // x 50 at z 10 gives x / z = 5, far beyond the right edge at 1.
    D3DXMatrixTranslation(&buoy.GetWorldMatrix(), 50, 0, 10);
    buoy.DrawDebugInfo();
    ASSERT_EQ(1u, info->GetQueuedText().GetTexts().size());
    const CachedText::TextEntry& edge = info->GetQueuedText().GetTexts()[0];
    EXPECT_FLOAT_EQ(0.7f, edge.m_Color[1]);
    // The label is pulled inside the right edge by at most its own width.
    EXPECT_GE(edge.m_fX, 64.0f - info->GetTextWidth("Buoy"));
    EXPECT_LE(edge.m_fY, 64.5f);
    info->Reset();
}

TEST(EngineObjectHelpersTest, HierarchyLevelByLevelAndTheDefaultMaterial)
{
    Object root("Root"), a("A"), b("B"), a1("A1"), a2("A2"), b1("B1");
    root.AddChild(&a);
    root.AddChild(&b);
    a.AddChild(&a1);
    a.AddChild(&a2);
    b.AddChild(&b1);
    std::vector<Object*> objects;
    // Objects are collected level by level: the root, then A and B, then their children. The
    // return value is the count, 6. A leaf alone gives 1.
    EXPECT_EQ(6, CollectObjectHierarchy(&root, objects));
    const std::vector<Object*> expected = {&root, &a, &b, &a1, &a2, &b1};
    EXPECT_EQ(expected, objects);
    std::vector<Object*> leaf;
    EXPECT_EQ(1, CollectObjectHierarchy(&b1, leaf));

    Material* material = CreateDefaultMaterial();
    const D3DMATERIAL9& colours = material->GetColours();
    D3DMATERIAL9 zero;
    memset(&zero, 0, sizeof(zero));
    // The default material has all-zero colours, is two-sided and is dirty. The caller deletes it.
    EXPECT_EQ(0, memcmp(&zero, &colours, sizeof(zero)));
    EXPECT_TRUE(material->IsTwoSided());
    EXPECT_TRUE(material->IsDirty());
    delete material;
}
