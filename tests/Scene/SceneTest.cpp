/*
 * Tests Scene's object and material bookkeeping without a device, counting deletions through a
 * global that each counted destructor increments. The cases cover ownership on scene deletion,
 * refusal of duplicate names, regex lookups returned in name order, billboard name prefixes,
 * occluder naming, render-queue parts and their priorities, typed lookups, removal that keeps the
 * hierarchy, and the sort key of GeomObject parts. MeshObject builds a GeomObject with one mesh,
 * and Names turns results into name lists for comparison.
 */
#include <Engine/Camera.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Occluder.h>
#include <Engine/Scene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "SceneTestSupport.h"

namespace
{
// SceneObjects::SetUp resets this counter, so each test counts only its own deletions.
int g_nDeleted = 0;

// Objects that count their destruction.
class CountedObject : public Object
{
public:
    explicit CountedObject(const char* name) : Object(name) {}
    ~CountedObject() override { ++g_nDeleted; }
};

class CountedMaterial : public Material
{
public:
    // Uses Material's constructor that takes another material and a name, passing it a default
    // Material.
    explicit CountedMaterial(const char* name) : Material(Material(), name) {}
    ~CountedMaterial() override { ++g_nDeleted; }
};

GeomObject* MeshObject(const char* name, bool transparent = false)
{
    GeomObject* object = new GeomObject(name);
    Mesh* mesh = new Mesh();
    mesh->SetTransparent(transparent);
    object->AddMesh(mesh);
    return object;
}

std::vector<std::string> Names(const std::vector<Object*>& objects)
{
    std::vector<std::string> names;
    for (Object* object : objects)
        names.push_back(object->GetName());
    return names;
}

bool IsRegistered(EffectUpdateObserver* observer)
{
    // A scene is on this list from construction until it is deleted.
    const auto& observers = EffectManager::GetInstance(nullptr)->GetObservers();
    return std::find(observers.begin(), observers.end(), observer) != observers.end();
}

class SceneObjects : public ::testing::Test
{
protected:
    void SetUp() override { g_nDeleted = 0; }
};

TEST_F(SceneObjects, RootRegistrationAndOwnership)
{
    Scene* scene = new Scene(nullptr);
    EXPECT_TRUE(IsRegistered(scene));
    EXPECT_EQ("SceneRoot", scene->GetRoot()->GetName());
    EXPECT_EQ(0, scene->GetRoot()->GetType());
    EXPECT_EQ(nullptr, scene->GetActiveCamera());
    EXPECT_EQ(D3DCOLOR(0), scene->GetAmbientColor());

    Object* top = new CountedObject("Top");
    Object* child = new CountedObject("Child");
    top->AddChild(child);
    scene->AddObject(top);
    // Adding the child after its parent keeps the parent link it already has. A null object is
    // ignored, so the map holds two entries.
    scene->AddObject(child);
    scene->AddObject(nullptr);
    EXPECT_EQ(scene->GetRoot(), top->GetParent());
    EXPECT_EQ(top, child->GetParent());
    // The root is not found by name this way.
    EXPECT_EQ(nullptr, scene->FindObject("SceneRoot", 3));
    EXPECT_EQ(2u, scene->GetObjectMap().size());

    delete scene;
    // Each object is deleted once, even though the child is reachable both from the map and from
    // top's children.
    EXPECT_EQ(2, g_nDeleted);
    EXPECT_FALSE(IsRegistered(scene));
}

// A refused object stays linked under its parent and is freed with the scene.
TEST_F(SceneObjects, DuplicateNameIsRefusedKeptLinkedAndFreedWithTheScene)
{
    CSceneLogCapture log;
    {
        Scene scene(nullptr);
        Object* parent = new CountedObject("Parent");
        Object* first = new CountedObject("Door05");
        Object* second = new CountedObject("Door05");
        scene.AddObject(parent);
        scene.AddObject(first);
        parent->AddChild(second);
        // second shares first's name and is refused with an error. It stays under parent, and the
        // scene still frees it: three deletions, counting parent.
        scene.AddObject(second);
        // The same object handed over twice is refused but stays the scene's one copy.
        scene.AddObject(first);

        // Two errors are logged: one for second, and one for first handed over again.
        EXPECT_EQ(2u, log.CountOf("ERROR: object \"Door05\" already exists in the scene!\n"));
        EXPECT_EQ(first, scene.FindObject("Door05", 3));
        EXPECT_TRUE(parent->HasChild(second));
        EXPECT_EQ(parent, second->GetParent());
        // Handed over again, it is still freed once.
        scene.AddObject(second);
        EXPECT_TRUE(scene.GetRoot()->HasChild(first));
        // The count stays at 0 inside the block and reaches exactly 3 after it, so no refused
        // object is freed early or twice.
        EXPECT_EQ(0, g_nDeleted);
    }
    EXPECT_EQ(3, g_nDeleted);
}

TEST_F(SceneObjects, PatternsMatchWholeNamesInNameOrder)
{
    Scene scene(nullptr);
    // BigDoor05, Door123 and Door07a each contain a match, but only whole-name matches count.
    // Door06, added as a GeomObject, still falls between them in name order.
    for (const char* name : {"Door07", "BigDoor05", "Door123", "Door05", "Door07a"})
        scene.AddObject(new Object(name));
    scene.AddObject(MeshObject("Door06"));

    std::vector<Object*> visited;
    int data = 42;
    scene.ForEachObjectMatching("Door[0-9]{2}", [&](Object* object, void* user) {
        EXPECT_EQ(&data, user);
        visited.push_back(object);
    }, &data);
    EXPECT_EQ((std::vector<std::string>{"Door05", "Door06", "Door07"}), Names(visited));

    std::vector<Object*> all;
    for (Object* object : scene.GetObjects(".*"))
        all.push_back(object);
    // The order is by character, so "Door07a" comes before "Door123" because '0' < '1'.
    EXPECT_EQ((std::vector<std::string>{"BigDoor05", "Door05", "Door06", "Door07", "Door07a", "Door123"}), Names(all));

    std::vector<Object*> geoms;
    for (GeomObject* object : scene.GetGeomObjects("Door.*"))
        geoms.push_back(object);
    EXPECT_EQ((std::vector<std::string>{"Door06"}), Names(geoms));

    Scene::ObjectRange none = scene.GetObjects("Window");
    EXPECT_TRUE(none.begin() == none.end());
    // A bad pattern matches nothing and throws nothing.
    int calls = 0;
    // "Door[" is not a valid regular expression, yet the call must neither throw nor visit
    // anything.
    EXPECT_NO_THROW(scene.ForEachObjectMatching(
        "Door[", [](Object*, void* data) { ++*static_cast<int*>(data); }, &calls));
    EXPECT_EQ(0, calls);
}

TEST_F(SceneObjects, BillboardPrefixes)
{
    struct Case
    {
        const char* name;
        bool billboard, upright;
    };
    // The cases show these rules. "bb_" marks an upright billboard, "bb2_" a billboard that is not
    // upright, and "bb3" with no underscore an upright one. "bb_" anywhere but the start is no
    // billboard, yet IsUprightBillboard still reports true for it.
    const Case cases[] = {
        {"bb_Ray071", true, true}, {"bb2_Cloud", true, false}, {"bb3Grass", true, true}, {"Tree_bb_", false, true}};
    Scene scene(nullptr);
    for (const Case& c : cases)
    {
        ScenePack::ObjectProperties record;
        FillProperties(&record, c.name, TranslationMatrix(0, 0, 0));
        Object* object = new Object(record);
        scene.AddObject(object);
        EXPECT_EQ(c.billboard, object->IsBillboard()) << c.name;
        EXPECT_EQ(c.upright, object->IsUprightBillboard()) << c.name;
    }
}

TEST_F(SceneObjects, MeshesJoinTheQueueAndOccludersHide)
{
    Scene scene(nullptr);
    // Only the exact-case "WallOccluder" name becomes a hidden occluder with occlusion tests off.
    // "walloccluder02" stays an ordinary mesh object, and "DummyOccluder" has no mesh, so it stays
    // visible under the root.
    GeomObject* wall = MeshObject("WallOccluder01");
    GeomObject* lower = MeshObject("walloccluder02");
    GeomObject* dummy = new GeomObject("DummyOccluder");
    GeomObject* glass = MeshObject("Glass", true);
    for (GeomObject* object : {wall, lower, dummy, glass})
        scene.AddObject(object);

    EXPECT_FALSE(wall->IsVisible());
    EXPECT_FALSE(wall->IsOcclusionTestEnabled());
    ASSERT_EQ(1u, scene.GetOccluderManager()->GetOccluders().size());
    EXPECT_EQ(wall, scene.GetOccluderManager()->GetOccluders()[0].m_pObject);
    EXPECT_TRUE(lower->IsVisible());
    EXPECT_TRUE(lower->IsOcclusionTestEnabled());
    EXPECT_TRUE(dummy->IsVisible());
    EXPECT_TRUE(dummy->IsOcclusionTestEnabled());
    EXPECT_EQ(scene.GetOccluderManager(), lower->GetMesh(0)->GetOccluderManager());
    EXPECT_EQ(scene.GetRoot(), dummy->GetParent());

    // One part per mesh of the three objects with meshes; the dummy adds none.
    EXPECT_EQ(3u, scene.GetRenderQueue().GetParts().size());
    // In these parts the transparent mesh gets priority 200000 and the opaque one 100000, so
    // opaque parts have the lower priority.
    EXPECT_EQ(200000, glass->GetPart(0)->m_nPriority);
    EXPECT_EQ(100000, lower->GetPart(0)->m_nPriority);
}

TEST_F(SceneObjects, TypedLookupsAndMaterials)
{
    Scene scene(nullptr);
    Camera* camera = new Camera("Camera01");
    scene.AddObject(camera);
    scene.AddObject(MeshObject("Box01"));
    EXPECT_EQ(nullptr, scene.GetGeomObject("Camera01"));
    EXPECT_EQ(camera, scene.FindObject("Camera01", 3));
    // The camera is found with either 3 or 2 as the second argument.
    EXPECT_EQ(camera, scene.FindObject("Camera01", 2));
    EXPECT_EQ(camera, scene.GetCamera("Camera01"));
    EXPECT_EQ(nullptr, scene.GetCamera("Box01"));
    EXPECT_NE(nullptr, scene.GetGeomObject("Box01"));
    EXPECT_EQ(nullptr, scene.FindObject("Missing", 3));

    Material* brick = new CountedMaterial("Brick");
    Material* again = new CountedMaterial("Brick");
    scene.AddMaterial(brick);
    scene.AddMaterial(again);
    // A second material with the same name takes over the lookup, and neither material is deleted
    // while the scene lives.
    EXPECT_EQ(again, scene.GetMaterial("Brick"));
    EXPECT_EQ(nullptr, scene.GetMaterial("Stone"));
    EXPECT_EQ(0, g_nDeleted);
}

TEST_F(SceneObjects, DisplacedMaterialIsFreedWithTheScene)
{
    {
        Scene scene(nullptr);
        scene.AddMaterial(new CountedMaterial("Brick"));
        scene.AddMaterial(new CountedMaterial("Brick"));
    }
    EXPECT_EQ(2, g_nDeleted);
}

TEST_F(SceneObjects, RemovedObjectStaysInTheHierarchyAndIsNotDeleted)
{
    GeomObject* door = nullptr;
    {
        Scene scene(nullptr);
        Object* parent = new Object("Hinge");
        scene.AddObject(parent);
        door = MeshObject("Door01");
        parent->AddChild(door);
        scene.AddObject(door);
        ASSERT_EQ(1u, scene.GetRenderQueue().GetParts().size());

        // Removal drops the object from lookups and the queue but not from the hierarchy, so the
        // parent's later translation still reaches its world _41.
        scene.RemoveObject(door);
        scene.RemoveObject(nullptr);
        EXPECT_EQ(nullptr, scene.GetGeomObject("Door01"));
        EXPECT_TRUE(scene.GetRenderQueue().IsEmpty());
        parent->SetLocalMatrix(TranslationMatrix(4, 0, 0));
        scene.GetRoot()->UpdateHierarchy();
        EXPECT_EQ(4.0f, door->GetWorldMatrix()._41);
        // The door is unlinked before the scene ends, so it survives the scene and the test
        // deletes it itself.
        parent->RemoveChild(door);
    }
    // Still ours to delete.
    EXPECT_EQ("Door01", door->GetName());
    delete door;
}

TEST(GeomObjectPart, SortKeyIsTheCameraDistanceOrZeroWithoutCamera)
{
    // The global is cleared so a camera from an earlier test cannot affect the keys, and it is
    // cleared again at the end so it never points at the stack camera.
    g_pLastAppliedCamera = nullptr;
    GeomObject* object = MeshObject("Two");
    Mesh* glass = new Mesh();
    glass->SetTransparent(true);
    object->AddMesh(glass);
    object->SetWorldMatrix(TranslationMatrix(3, 4, 0));

    RenderQueueObjectPart* opaque = object->GetPart(0);
    RenderQueueObjectPart* transparent = object->GetPart(1);
    opaque->UpdateSortKey();
    transparent->UpdateSortKey();
    EXPECT_EQ(0.0f, opaque->m_fSortKey);
    EXPECT_FLOAT_EQ(-0.0001f, transparent->m_fSortKey);

    Camera camera("Eye");
    g_pLastAppliedCamera = &camera;
    opaque->UpdateSortKey();
    transparent->UpdateSortKey();
    // The object is 5 from the default camera, matching sqrt(3² + 4²) from the origin. The opaque
    // key is that distance, and the transparent one is its negation minus 0.0001, so -5.0001, and
    // -0.0001 when there is no camera.
    EXPECT_FLOAT_EQ(5.0f, opaque->m_fSortKey);
    EXPECT_FLOAT_EQ(-5.0001f, transparent->m_fSortKey);
    EXPECT_EQ(100000, opaque->m_nPriority);
    EXPECT_EQ(200000, transparent->m_nPriority);
    g_pLastAppliedCamera = nullptr;
    delete object;
}
} // namespace
