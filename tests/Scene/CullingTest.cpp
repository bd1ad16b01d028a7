/*
 * Tests for octree frustum culling, occluder volumes, collection of static objects and tuning
 * links for lights. SetFrustum writes the global g_FrustumPlanes from a look-at camera, and
 * BoxOutside is a brute-force per-plane reference that the tree's culling is checked against.
 * BoxRecords builds octree records with boxes set by hand, so the tree can be tested without
 * meshes or a device. Each culling test must build the tree, set the planes, reset the culled
 * flags and only then call Cull, because Cull leaves the flags of objects in partly visible nodes
 * unchanged. Every fixture zeroes the shared planes in TearDown so no test sees the frustum of an
 * earlier one.
 */
#include <Engine/BufferManager.h>
#include <Engine/Camera.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Mesh.h>
#include <Engine/Occluder.h>
#include <Engine/Octree.h>
#include <Engine/Scene.h>
#include <Engine/TuningControl.h>

#include <gtest/gtest.h>

#include <memory>

#include <cfloat>
#include <random>
#include <vector>

#include "SceneTestSupport.h"

namespace
{
// Frustum planes (positive side inside) of a camera at eye looking at target, z up.
void SetFrustum(const D3DXVECTOR3& eye, const D3DXVECTOR3& target, float fov = D3DX_PI / 3, float farPlane = 500.0f,
                const D3DXVECTOR3& up = D3DXVECTOR3(0, 0, 1))
{
    // Planes come from the combined view*projection matrix in D3DX's row-vector convention: column
    // 4 plus or minus columns 1 and 2 gives the side planes, column 3 alone gives the near plane
    // (clip z >= 0), and column 4 minus column 3 gives the far plane. The aspect ratio is 4/3 and
    // the near plane is 1.
    D3DXMATRIX view, projection, m;
    D3DXMatrixLookAtRH(&view, &eye, &target, &up);
    D3DXMatrixPerspectiveFovRH(&projection, fov, 4.0f / 3.0f, 1.0f, farPlane);
    m = view * projection;
    D3DXPLANE planes[6] = {
        D3DXPLANE(m._14 + m._11, m._24 + m._21, m._34 + m._31, m._44 + m._41),
        D3DXPLANE(m._14 - m._11, m._24 - m._21, m._34 - m._31, m._44 - m._41),
        D3DXPLANE(m._14 - m._12, m._24 - m._22, m._34 - m._32, m._44 - m._42),
        D3DXPLANE(m._14 + m._12, m._24 + m._22, m._34 + m._32, m._44 + m._42),
        D3DXPLANE(m._13, m._23, m._33, m._43),
        D3DXPLANE(m._14 - m._13, m._24 - m._23, m._34 - m._33, m._44 - m._43),
    };
    // Normalizing makes each plane's value at a point its distance in world units.
    for (int i = 0; i < 6; ++i)
        D3DXPlaneNormalize(&g_FrustumPlanes[i], &planes[i]);
}

// Whether one plane has every corner of the box on its outer side (0 counts as outside).
bool BoxOutside(const D3DXVECTOR3& low, const D3DXVECTOR3& high)
{
    // This test is conservative: a box can lie outside the frustum near a corner without being
    // wholly outside any one plane. So it serves only as an upper bound on what the tree may cull.
    for (const D3DXPLANE& plane : g_FrustumPlanes)
    {
        bool anyInside = false;
        for (int i = 0; i < 8 && !anyInside; ++i)
        {
            // Bits 0, 1 and 2 of i choose high or low for x, y and z. For example, i = 5 gives
            // (high.x, low.y, high.z).
            D3DXVECTOR3 c((i & 1) ? high.x : low.x, (i & 2) ? high.y : low.y, (i & 4) ? high.z : low.z);
            anyInside = plane.a * c.x + plane.b * c.y + plane.c * c.z + plane.d > 0;
        }
        if (!anyInside)
            return true;
    }
    return false;
}

// Records of mesh-less objects with boxes set by hand.
struct BoxRecords
{
    std::vector<std::unique_ptr<GeomObject>> objects;
    std::vector<COctreeStaticObject*> records;
    // The destructor body runs before the members are destroyed, so the objects the records point
    // to are still alive when the records are deleted.
    ~BoxRecords()
    {
        for (COctreeStaticObject* record : records)
            delete record;
    }
    COctreeStaticObject* Add(const D3DXVECTOR3& low, const D3DXVECTOR3& high)
    {
        // Names run Box0, Box1 and so on.
        objects.emplace_back(new GeomObject(("Box" + std::to_string(objects.size())).c_str()));
        COctreeStaticObject* record = new COctreeStaticObject(objects.back().get());
        // The boxes are set directly rather than through UpdateBoundingPoints, because these
        // objects have no mesh.
        record->m_vBoxMin = low;
        record->m_vBoxMax = high;
        records.push_back(record);
        return record;
    }
};

// Counts the node itself plus all its descendants. A depth-3 build with four children per node
// gives 1+4+16+64 = 85.
int CountNodes(const COctreeNode* node)
{
    int count = 1;
    for (const COctreeNode* child : node->m_Children)
        count += CountNodes(child);
    return count;
}

// Every node holds exactly the candidates of its parent that fit its box.
void ExpectConsistent(const COctreeNode* node, const std::vector<COctreeStaticObject*>& parentObjects)
{
    // Containment is inclusive on all six faces, so a record touching a face of the node still
    // fits. Expected keeps the parent's order, so the comparison also checks that the node
    // preserves order.
    std::vector<COctreeStaticObject*> expected;
    for (COctreeStaticObject* record : parentObjects)
        if (node->m_vBoxMax.x >= record->m_vBoxMax.x && node->m_vBoxMax.y >= record->m_vBoxMax.y &&
            node->m_vBoxMax.z >= record->m_vBoxMax.z && record->m_vBoxMin.x >= node->m_vBoxMin.x &&
            record->m_vBoxMin.y >= node->m_vBoxMin.y && record->m_vBoxMin.z >= node->m_vBoxMin.z)
            expected.push_back(record);
    EXPECT_EQ(expected, node->m_Objects);
    for (const COctreeNode* child : node->m_Children)
        ExpectConsistent(child, node->m_Objects);
}

class Culling : public ::testing::Test
{
protected:
    void TearDown() override
    {
        for (D3DXPLANE& plane : g_FrustumPlanes)
            plane = D3DXPLANE(0, 0, 0, 0);
    }
};
} // namespace

TEST_F(Culling, TreeNeverCullsWhatTheFrustumMeetsAndRemovalKeepsItConsistent)
{
    BoxRecords boxes;
    // The fixed seed makes the scene and the views repeat on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> position(-400.0f, 400.0f), size(0.5f, 30.0f);
    for (int i = 0; i < 3000; ++i)
    {
        // Scaling z by 0.05 keeps the boxes in a flat layer between -20 and about 50 in height,
        // which suits a tree that splits in four.
        D3DXVECTOR3 low(position(random), position(random), position(random) * 0.05f);
        boxes.Add(low, low + D3DXVECTOR3(size(random), size(random), size(random)));
    }
    COctreeNode root;
    root.Build(boxes.records, nullptr, 3);
    EXPECT_EQ(CountNodes(&root), 1 + 4 + 16 + 64);
    EXPECT_EQ(root.m_Objects.size(), boxes.records.size());
    ExpectConsistent(&root, boxes.records);

    std::uniform_real_distribution<float> angle(0.0f, 2 * D3DX_PI), height(2.0f, 150.0f);
    size_t culledTotal = 0, outsideTotal = 0;
    for (int view = 0; view < 200; ++view)
    {
        const D3DXVECTOR3 eye(position(random), position(random), height(random));
        const float a = angle(random);
        // The view direction is horizontal at a random angle, tilted slightly down by -0.3.
        SetFrustum(eye, eye + D3DXVECTOR3(cosf(a), sinf(a), -0.3f));
        // The flags are reset before each view because Cull does not clear them for objects in
        // partly visible nodes.
        for (COctreeStaticObject* record : boxes.records)
            record->m_pObject->SetCulled(false);
        root.Cull();
        for (COctreeStaticObject* record : boxes.records)
        {
            const bool outside = BoxOutside(record->m_vBoxMin, record->m_vBoxMax);
            outsideTotal += outside;
            culledTotal += record->m_pObject->IsCulled();
            // Only boxes the frustum does not meet are culled.
            if (record->m_pObject->IsCulled())
            {
                // ASSERT stops at the first wrong cull instead of reporting thousands of failures.
                ASSERT_TRUE(outside) << "view " << view;
            }
        }
    }
    // The tree removes most of what lies outside.
    EXPECT_GT(culledTotal, outsideTotal * 6 / 10);

    // Removing half of the objects keeps every node consistent.
    for (size_t i = 0; i < boxes.records.size(); i += 2)
        root.RemoveObject(boxes.records[i]);
    std::vector<COctreeStaticObject*> remaining;
    for (size_t i = 1; i < boxes.records.size(); i += 2)
        remaining.push_back(boxes.records[i]);
    // The root keeps the odd-indexed survivors in their original order.
    EXPECT_EQ(root.m_Objects, remaining);
    ExpectConsistent(&root, remaining);
}

TEST_F(Culling, NodeCases)
{
    BoxRecords boxes;
    COctreeStaticObject* west = boxes.Add(D3DXVECTOR3(-100, -100, 0), D3DXVECTOR3(-60, -60, 10));
    COctreeStaticObject* east = boxes.Add(D3DXVECTOR3(60, 60, 0), D3DXVECTOR3(100, 100, 10));
    COctreeStaticObject* middle = boxes.Add(D3DXVECTOR3(-10, -10, 0), D3DXVECTOR3(10, 10, 5));
    COctreeNode root;
    root.Build(boxes.records, nullptr, 3);
    // The root box is the union of all the record boxes.
    EXPECT_EQ(root.m_vBoxMin, D3DXVECTOR3(-100, -100, 0));
    EXPECT_EQ(root.m_vBoxMax, D3DXVECTOR3(100, 100, 10));
    // The straddling box stays in the root only.
    for (const COctreeNode* child : root.m_Children)
        EXPECT_EQ(std::count(child->m_Objects.begin(), child->m_Objects.end(), middle), 0);
    // Child 1 is high x, high y; child 2 low x, low y.
    EXPECT_EQ(root.m_Children[1]->m_Objects, std::vector<COctreeStaticObject*>{east});
    EXPECT_EQ(root.m_Children[2]->m_Objects, std::vector<COctreeStaticObject*>{west});

    // Far away looking at everything: the root is wholly inside, no child is visited.
    SetFrustum(D3DXVECTOR3(0, -600, 300), D3DXVECTOR3(0, 0, 0), D3DX_PI / 2, 2000.0f);
    // Setting every flag to culled first shows that a wholly inside root clears the flags.
    for (COctreeStaticObject* record : boxes.records)
        record->m_pObject->SetCulled(true);
    // Child 0 is marked invisible by hand. It stays that way only because Cull stops at an inside
    // root.
    root.m_Children[0]->m_bVisible = false;
    root.Cull();
    EXPECT_TRUE(root.m_bInside);
    EXPECT_FALSE(root.m_Children[0]->m_bVisible);
    for (COctreeStaticObject* record : boxes.records)
        EXPECT_FALSE(record->m_pObject->IsCulled());

    // Looking away: every object culled at the root.
    SetFrustum(D3DXVECTOR3(0, -600, 300), D3DXVECTOR3(0, -1200, 300));
    root.Cull();
    EXPECT_FALSE(root.m_bVisible);
    for (COctreeStaticObject* record : boxes.records)
        EXPECT_TRUE(record->m_pObject->IsCulled());

    // Looking at the east corner only: the west box is culled, the middle one lies in a
    // partly visible root and keeps its flag, the east one is drawn.
    for (COctreeStaticObject* record : boxes.records)
        record->m_pObject->SetCulled(false);
    // A narrow field of view of pi/8 aimed at (80,80,5) takes in the east box but not the west
    // one.
    SetFrustum(D3DXVECTOR3(80, 200, 30), D3DXVECTOR3(80, 80, 5), D3DX_PI / 8);
    root.Cull();
    EXPECT_TRUE(west->m_pObject->IsCulled());
    EXPECT_FALSE(east->m_pObject->IsCulled());
    EXPECT_FALSE(middle->m_pObject->IsCulled());

    // A corner exactly on a plane is not inside it.
    BoxRecords flat;
    flat.Add(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    COctreeNode single;
    single.Build(flat.records, nullptr, 0);
    // Any plane (0,0,0,1) evaluates to 1 everywhere, so these planes contain every point.
    for (D3DXPLANE& plane : g_FrustumPlanes)
        plane = D3DXPLANE(0, 0, 0, 1);
    // Plane 0 is x = 0. Corners at x = 0 give exactly 0, which is not inside, and corners at x = 1
    // are inside, so the box straddles the plane.
    g_FrustumPlanes[0] = D3DXPLANE(1, 0, 0, 0);
    single.Cull();
    EXPECT_TRUE(single.m_bVisible);
    EXPECT_FALSE(single.m_bInside);

    // A tree of one object: the root box is the object's; a quarter holds it only when it fits.
    EXPECT_EQ(single.m_vBoxMin, D3DXVECTOR3(0, 0, 0));
    EXPECT_EQ(single.m_vBoxMax, D3DXVECTOR3(1, 1, 1));
    // A depth-1 rebuild adds children. The object fills the root box exactly, so no half-size
    // child can contain it.
    single.Build(flat.records, nullptr, 1);
    for (const COctreeNode* child : single.m_Children)
        EXPECT_TRUE(child->m_Objects.empty());
}

namespace
{
// Meshes need the pooled buffers: fresh managers on the test device.
class SceneCulling : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        // The buffer managers are singletons. Deleting them here makes the next use create them on
        // this test's device.
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
    }
    void TearDown() override
    {
        // The managers are released before the base TearDown, while the test device still exists.
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        for (D3DXPLANE& plane : g_FrustumPlanes)
            plane = D3DXPLANE(0, 0, 0, 0);
        CSceneDeviceTest::TearDown();
    }

    // A geometry object with one box mesh from low to high in object space.
    // With bones the vertices carry one weight and four bone indices.
    static GeomObject* BoxObject(const char* name, const D3DXVECTOR3& low, const D3DXVECTOR3& high,
                                 const std::vector<std::string>& bones = {})
    {
        ScenePack::GeomObject record;
        FillProperties(record.mutable_object(), name, TranslationMatrix(0, 0, 0));
        ScenePack::Mesh* mesh = record.add_meshframe()->add_mesh();
        mesh->set_materialname("Unknown");
        // D3DFVF_XYZ gives 12-byte vertices. XYZB2 with LASTBETA_UBYTE4 adds one float weight and
        // then four byte bone indices.
        const DWORD format = bones.empty() ? D3DFVF_XYZ : (D3DFVF_XYZB2 | D3DFVF_LASTBETA_UBYTE4);
        const UINT stride = D3DXGetFVFVertexSize(format);
        mesh->set_vertexformat(static_cast<int>(format));
        mesh->set_numvertices(8);
        // The zero-filled string leaves the four bone indices at 0, so every vertex is bound to
        // bone 0.
        std::string bytes(8 * stride, '\0');
        for (int i = 0; i < 8; ++i)
        {
            float* p = reinterpret_cast<float*>(&bytes[i * stride]);
            // p[3] is the single blend weight, which follows x, y and z.
            if (!bones.empty())
                p[3] = 1.0f;
            p[0] = (i & 1) ? high.x : low.x;
            p[1] = (i & 2) ? high.y : low.y;
            p[2] = (i & 4) ? high.z : low.z;
        }
        mesh->set_vertices(bytes);
        // Only the bottom and top faces are indexed. The eight vertices still span the full box,
        // and the bounding box is taken from them.
        const uint16_t indices[] = {0, 1, 2, 1, 3, 2, 4, 5, 6, 5, 7, 6};
        mesh->set_numindices(12);
        mesh->set_indices(std::string(reinterpret_cast<const char*>(indices), sizeof(indices)));
        for (const std::string& bone : bones)
        {
            ScenePack::Bone* record = mesh->add_bone();
            record->set_name(bone);
            record->set_index(0);
        }
        return new GeomObject(record, nullptr);
    }
};
} // namespace

TEST_F(SceneCulling, CollectionExclusionsBonesAndDynamicObjects)
{
    Scene scene(m_pDevice);
    CSceneLogCapture log;
    GeomObject* house = BoxObject("House", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 1));
    GeomObject* land = BoxObject("Landscape01", D3DXVECTOR3(-50, -50, 0), D3DXVECTOR3(50, 50, 1));
    GeomObject* skinned = BoxObject("Body", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 1, 2), {"Bone01"});
    GeomObject* bone = BoxObject("Bone01", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0.1f, 0.1f, 0.1f));
    GeomObject* dummy = new GeomObject("Dummy01");
    GeomObject* underDummy = BoxObject("Lamp", D3DXVECTOR3(2, 2, 0), D3DXVECTOR3(3, 3, 3));
    dummy->AddChild(underDummy);
    // Dummy01 and the Lamp under it are both added to the scene even though the Lamp is also
    // Dummy01's child.
    for (GeomObject* object : {house, land, skinned, bone, dummy, underDummy})
        scene.AddObject(object);
    scene.GetRoot()->UpdateHierarchy();

    COctreeManager* octree = scene.GetOctreeManager();
    // An exclusion is matched by object name. An unknown name, as on the next line, logs one error
    // and is ignored.
    octree->AddExcludedStaticObject("Landscape01");
    octree->AddExcludedStaticObject("Nothing");
    EXPECT_EQ(log.CountOf("Error at function COctreeManager::AddExcludedStaticObject no object with name Nothing\n"),
              1u);
    // Of all the objects, only House is left static: the excluded landscape, the skinned Body, the
    // Bone01 it uses, the mesh-less dummy and the Lamp under it all stay dynamic.
    octree->CollectStaticObjects();

    std::vector<std::string> names;
    for (COctreeStaticObject* record : octree->GetStaticObjects())
        names.push_back(record->m_pObject->GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"House"}));
    EXPECT_TRUE(house->IsStatic());
    for (GeomObject* object : {land, skinned, bone, dummy, underDummy})
        EXPECT_FALSE(object->IsStatic()) << object->GetName();
    EXPECT_EQ(house->GetOctree(), octree);

    // Bounding points must be updated before Build, because Build reads m_vBoxMin and m_vBoxMax.
    // With an identity transform the house box is (0,0,0) to (1,1,1).
    for (COctreeStaticObject* record : octree->GetStaticObjects())
        record->UpdateBoundingPoints();
    octree->GetRootNode()->Build(octree->GetStaticObjects(), nullptr, 3);
    EXPECT_EQ(octree->GetStaticObjects()[0]->m_vBoxMax, D3DXVECTOR3(1, 1, 1));

    // Culled while its node is outside; drawn again once it moves and leaves the tree.
    SetFrustum(D3DXVECTOR3(0, -100, 10), D3DXVECTOR3(0, -200, 10));
    octree->GetRootNode()->Cull();
    EXPECT_TRUE(house->IsCulled());
    // MakeDynamic removes the record from both the manager and the root node and clears the culled
    // flag.
    house->MakeDynamic();
    EXPECT_TRUE(octree->GetStaticObjects().empty());
    EXPECT_TRUE(octree->GetRootNode()->m_Objects.empty());
    EXPECT_FALSE(house->IsCulled());
    EXPECT_FALSE(house->IsStatic());
}

TEST_F(SceneCulling, OccluderHidesWhatLiesWhollyBehindIt)
{
    Scene scene(m_pDevice);
    // The wall is a flat 10 by 10 rectangle at z = 0. Judging by the checks below, it is
    // registered as an occluder and is not drawn itself.
    GeomObject* wall = BoxObject("WallOccluder", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 10, 0));
    scene.AddObject(wall);
    scene.GetRoot()->UpdateHierarchy();
    COccluderManager* occluders = scene.GetOccluderManager();
    ASSERT_EQ(occluders->GetOccluders().size(), 1u);
    EXPECT_FALSE(wall->IsVisible());

    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    Camera* camera = new Camera("Camera01");
    scene.AddObject(camera);
    const struct
    {
        D3DXVECTOR3 eye;
        D3DXVECTOR3 low, high;
        // A box counts as hidden only if it lies wholly inside the volume behind the rectangle, as
        // seen from the eye.
        bool hidden;
    } cases[] = {
        {D3DXVECTOR3(5, 5, 20), D3DXVECTOR3(4, 4, -3), D3DXVECTOR3(6, 6, -1), true},
        {D3DXVECTOR3(5, 5, 20), D3DXVECTOR3(4, 4, 1), D3DXVECTOR3(6, 6, 2), false},    // in front
        {D3DXVECTOR3(5, 5, 20), D3DXVECTOR3(20, 20, -3), D3DXVECTOR3(22, 22, -1), false}, // beside
        {D3DXVECTOR3(5, 5, 20), D3DXVECTOR3(4, 4, -3), D3DXVECTOR3(12, 6, -1), false},  // pokes out
        {D3DXVECTOR3(5, 5, -20), D3DXVECTOR3(4, 4, 1), D3DXVECTOR3(6, 6, 3), true},     // seen from below
        {D3DXVECTOR3(5, 5, -20), D3DXVECTOR3(4, 4, -3), D3DXVECTOR3(6, 6, -1), false},
    };
    for (const auto& c : cases)
    {
        // The camera looks at the rectangle's centre.
        SetFrustum(c.eye, D3DXVECTOR3(5, 5, 0), D3DX_PI / 2, 500.0f, D3DXVECTOR3(0, 1, 0));
        camera->SetPosition(c.eye);
        scene.GetRoot()->UpdateHierarchy();
        // Test builds the occlusion volumes for this camera. It must follow UpdateHierarchy so
        // that the camera position is current.
        occluders->Test(camera);
        ASSERT_EQ(occluders->GetVolumes().size(), 1u);
        // The identity world matrix passes the box corners unchanged.
        EXPECT_EQ(occluders->IsBoxOccluded(c.low, c.high, identity), c.hidden)
            << c.eye.z << ": " << c.low.x << "," << c.low.z << " - " << c.high.x << "," << c.high.z;
    }

    // Behind the camera: no volume, nothing hidden.
    SetFrustum(D3DXVECTOR3(5, 5, 20), D3DXVECTOR3(5, 5, 40), D3DX_PI / 3, 500.0f, D3DXVECTOR3(0, 1, 0));
    camera->SetPosition(D3DXVECTOR3(5, 5, 20));
    scene.GetRoot()->UpdateHierarchy();
    occluders->Test(camera);
    EXPECT_TRUE(occluders->GetVolumes().empty());
    EXPECT_FALSE(occluders->IsBoxOccluded(D3DXVECTOR3(4, 4, -3), D3DXVECTOR3(6, 6, -1), identity));

    // Through a mesh of an object with the test on, and with it off.
    GeomObject* box = BoxObject("Shed", D3DXVECTOR3(4, 4, -3), D3DXVECTOR3(6, 6, -1));
    scene.AddObject(box);
    scene.GetRoot()->UpdateHierarchy();
    SetFrustum(D3DXVECTOR3(5, 5, 20), D3DXVECTOR3(5, 5, 0), D3DX_PI / 2, 500.0f, D3DXVECTOR3(0, 1, 0));
    camera->SetPosition(D3DXVECTOR3(5, 5, 20));
    scene.GetRoot()->UpdateHierarchy();
    occluders->Test(camera);
    // IsOccluded stores its result in the mesh flag that is read on the next line.
    box->GetMesh(0)->IsOccluded(m_pDevice);
    EXPECT_TRUE(box->GetMesh(0)->IsOccludedFlag());
    box->DisableOcclusionTest();
    box->GetMesh(0)->IsOccluded(m_pDevice);
    EXPECT_FALSE(box->GetMesh(0)->IsOccludedFlag());
}

TEST(SceneTuning, LightValuesAndTheBumpRemap)
{
    // No device is needed to test tuning.
    Scene scene(nullptr);
    ScenePack::Light record;
    // The tuning name is derived from the object name, with spaces and dots becoming underscores,
    // as the last check of this test shows.
    FillProperties(record.mutable_object(), "Omni 01.a", TranslationMatrix(0, 0, 0));
    record.set_type(ScenePack::Light::POINT);
    auto color = [](ScenePack::Color* c, float r, float g, float b) {
        c->set_r(r);
        c->set_g(g);
        c->set_b(b);
        c->set_a(1.0f);
    };
    color(record.mutable_diffuse(), 1.0f, 0.5f, 0.25f);
    color(record.mutable_specular(), 0.1f, 0.2f, 0.3f);
    color(record.mutable_ambient(), 0, 0, 0);
    record.set_range(40.0f);
    record.set_attenconst(1.0f);
    record.set_attenlinear(0.25f);
    record.set_attenquad(0.0f);
    Light* light = new Light(record);
    scene.AddObject(light);

    TuningControl tuning;
    // The value registered before RegisterTuning is kept, so Attenuation1 ends up 0.75 rather than
    // the record's 0.25.
    tuning.GetValuePtrWithDefault(0.75f, "Scene.Omni_01_a.AttenuationLinear"); // the file's value wins
    scene.RegisterTuning(&tuning, "Scene.");
    const char* p = "Scene.Omni_01_a.";
    EXPECT_FLOAT_EQ(*tuning.GetValuePtr(std::string(p) + "AttenuationConst"), 1.0f);
    EXPECT_FLOAT_EQ(*tuning.GetValuePtr(std::string(p) + "AttenuationQuadratic"), 0.0f);
    EXPECT_FLOAT_EQ(*tuning.GetValuePtr(std::string(p) + "Range"), 40.0f);
    EXPECT_FLOAT_EQ(*tuning.GetValuePtr(std::string(p) + "Enable"), 1.0f);
    EXPECT_FLOAT_EQ(*tuning.GetValuePtr(std::string(p) + "Color.g"), 0.5f);
    EXPECT_FLOAT_EQ(light->m_Light.Attenuation1, 0.75f);
    EXPECT_TRUE(light->m_bEnabled);

    // Enable is a float: 0.4 turns the light off and 0.6 turns it back on.
    tuning.NotifyChange(0.4f, std::string(p) + "Enable");
    EXPECT_FALSE(light->m_bEnabled);
    tuning.NotifyChange(0.6f, std::string(p) + "Enable");
    EXPECT_TRUE(light->m_bEnabled);
    *tuning.GetValuePtr(std::string(p) + "Color.g") = 0.5f;
    *tuning.GetValuePtr(std::string(p) + "Color.b") = 0.125f;
    // A single notify updates the whole colour. Specular then follows the tuned colour (r 1.0, g
    // 0.5, a 1.0) instead of the record's 0.1, 0.2, 0.3.
    tuning.Notify(std::string(p) + "Color.b");
    EXPECT_FLOAT_EQ(light->m_Light.Diffuse.b, 0.125f);
    EXPECT_FLOAT_EQ(light->m_Light.Specular.g, 0.5f);
    EXPECT_FLOAT_EQ(light->m_Light.Specular.r, 1.0f);
    EXPECT_FLOAT_EQ(light->m_Light.Specular.a, 1.0f);
    *tuning.GetValuePtr(std::string(p) + "Range") = 12.0f;
    tuning.Notify(std::string(p) + "Range");
    // The tuned range goes only to the shader range. The fixed-function range keeps the record's
    // 40.
    EXPECT_FLOAT_EQ(light->m_fShaderRange, 12.0f);
    EXPECT_FLOAT_EQ(light->m_Light.Range, 40.0f);

    // Bump_<name>_<number> maps to BumpMaterials.<name>, so different numbers share one entry. A
    // name without the numeric suffix maps to an empty string.
    EXPECT_EQ(tuning.RemapName("Scene.Materials.Bump_Brick_02.Specular"), "BumpMaterials.Brick.Specular");
    EXPECT_EQ(tuning.RemapName("Scene.Materials.Bump_Brick_01.Specular"), "BumpMaterials.Brick.Specular");
    EXPECT_EQ(tuning.RemapName("Scene.Materials.Bump_Roof_01.FresnelPow"), "BumpMaterials.Roof.FresnelPow");
    EXPECT_EQ(tuning.RemapName("Scene.Materials.Bump_Brick.Specular"), "");
    EXPECT_EQ(MakeTuningName("Omni 01.a"), "Omni_01_a");
}

TEST(SceneTuning, LightLinksAreMadeOnceAndOutliveTheirSceneHarmlessly)
{
    TuningControl tuning;
    std::unique_ptr<Scene> scene(new Scene(nullptr));
    ScenePack::Light record;
    FillProperties(record.mutable_object(), "Lamp", TranslationMatrix(0, 0, 0));
    record.set_type(ScenePack::Light::POINT);
    record.set_range(40.0f);
    Light* light = new Light(record);
    scene->AddObject(light);
    scene->RegisterTuning(&tuning, "Scene.");
    // Links are counted by their owner, the scene.
    const size_t links = tuning.CountOwnedParameterLinks(scene.get());
    EXPECT_GT(links, 0u);
    // A second registration must add no links.
    scene->RegisterTuning(&tuning, "Scene.");
    EXPECT_EQ(links, tuning.CountOwnedParameterLinks(scene.get()));
    tuning.NotifyChange(0.4f, "Scene.Lamp.Enable");
    EXPECT_FALSE(light->m_bEnabled);

    // The tuning outlives the scene: its links of the deleted lights write nothing.
    scene.reset();
    // These calls go to the links of the deleted light and have no expectations. The test passes
    // only if they complete without touching the freed light.
    tuning.NotifyChange(0.6f, "Scene.Lamp.Enable");
    tuning.NotifyChange(3.0f, "Scene.Lamp.Range");
    tuning.NotifyAll();
}
