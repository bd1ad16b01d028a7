/*
 * Tests how a Mesh is built from ScenePack::Mesh records. The checks cover vertex-format
 * conversion and strides, moving blend data into skin records, tolerance of short or over-claiming
 * records, index optimisation, materials, copies and clones, frustum tests of the world box,
 * render-queue order, frame lookup in MeshAnimationState, and key-frame blending into the device
 * vertex buffer. The MeshTest fixture recreates the pooled buffer managers around each test and
 * owns a GeomObject "Box", whose name the buffers carry. Record generates a grid with predictable
 * positions, and KeyRecord builds three-vertex frames for the blending tests.
 */
#include <Engine/BufferManager.h>
#include <Engine/Camera.h>
#include <Engine/GeomObject.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "SceneTestSupport.h"

namespace
{
// Laid out to match the XYZB4 | LASTBETA_UBYTE4 | NORMAL | TEX1 record in the skin test: 12 + 12 +
// 4 + 12 + 8 = 48 bytes per vertex.
struct BlendedVertex
{
    float p[3];
    float w[3];
    uint8_t bi[4];
    float n[3];
    float uv[2];
};

// Meshes need the pooled buffers: fresh managers on the test device.
class MeshTest : public CSceneDeviceTest
{
protected:
    // The pooled managers are deleted after the base setup, so each test's buffers are created
    // fresh on this test's device.
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        m_pOwner = new GeomObject("Box");
    }
    // The owner goes first, then the managers, and the global frustum planes are zeroed so no
    // later test inherits planes set by the frustum test.
    void TearDown() override
    {
        delete m_pOwner;
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        for (D3DXPLANE& plane : g_FrustumPlanes)
            plane = D3DXPLANE(0, 0, 0, 0);
        CSceneDeviceTest::TearDown();
    }

    // A record of a generated grid of count vertices in the XY plane, stride of the format.
    static ScenePack::Mesh Record(DWORD format, uint32_t count, const std::vector<uint16_t>& indices)
    {
        ScenePack::Mesh record;
        record.set_materialname("Unknown");
        record.set_vertexformat(static_cast<int>(format));
        record.set_numvertices(static_cast<int>(count));
        // The stride comes from the format, so only the first 12 bytes of each vertex (the
        // position) are written and the rest stay zero.
        const uint32_t stride = D3DXGetFVFVertexSize(format);
        std::string bytes(count * stride, '\0');
        for (uint32_t i = 0; i < count; ++i)
        {
            float* p = reinterpret_cast<float*>(&bytes[i * stride]);
            // Vertex i lies at (i % 4, i / 4, 0.5 * i): for example vertex 5 is at (1, 1, 2.5),
            // and vertex 15 is at (3, 3, 7.5).
            p[0] = static_cast<float>(i % 4);
            p[1] = static_cast<float>(i / 4);
            p[2] = 0.5f * static_cast<float>(i);
        }
        record.set_vertices(bytes);
        record.set_numindices(static_cast<int>(indices.size()));
        // The indices are 16-bit values, copied raw at two bytes each.
        record.set_indices(std::string(reinterpret_cast<const char*>(indices.data()), indices.size() * 2));
        return record;
    }

    // The triangles as position triples, order-free.
    static std::multiset<std::vector<float>> Triangles(const Mesh& mesh)
    {
        // A multiset keeps duplicate triangles, so comparing two meshes ignores face order but not
        // how often a face appears.
        std::multiset<std::vector<float>> result;
        for (uint32_t f = 0; f < mesh.GetNumFaces(); ++f)
        {
            std::vector<float> tri;
            for (int k = 0; k < 3; ++k)
            {
                const float* p = reinterpret_cast<const float*>(mesh.GetVertexData().get() +
                                                                mesh.GetIndexData().get()[3 * f + k] * mesh.GetStride());
                tri.insert(tri.end(), p, p + 3);
            }
            result.insert(tri);
        }
        return result;
    }

    GeomObject* m_pOwner = nullptr;
};

TEST_F(MeshTest, VertexFormatsGiveTheirStrides)
{
    // fileStride is the record's stride for the format. meshFormat and meshStride are what the
    // Mesh keeps: the first two formats stay as they are, and the last three are narrowed.
    const struct
    {
        DWORD format;
        uint32_t fileStride;
        DWORD meshFormat;
        uint32_t meshStride;
    } cases[] = {
        {274, 32, 274, 32},
        {530, 40, 530, 40},
        {4380, 48, D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1, 32},
        {4636, 56, D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2, 40},
        {D3DFVF_XYZB2 | D3DFVF_NORMAL, 32, D3DFVF_XYZ | D3DFVF_NORMAL, 24},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.fileStride, D3DXGetFVFVertexSize(c.format)) << c.format;
        // Four vertices with three indices make one face. The buffer size checked below is 4 times
        // the mesh stride, not the file stride.
        Mesh mesh(Record(c.format, 4, {0, 1, 2}), nullptr, m_pOwner, 0, true);
        EXPECT_EQ(c.meshFormat, mesh.GetVertexFormat()) << c.format;
        EXPECT_EQ(c.meshStride, mesh.GetStride()) << c.format;
        EXPECT_EQ(4u * c.meshStride, mesh.GetVertexBuffer()->GetSize()) << c.format;
    }
}

TEST_F(MeshTest, BlendDataMovesIntoSkinRecords)
{
    ScenePack::Mesh record;
    record.set_materialname("Skin");
    record.set_vertexformat(D3DFVF_XYZB4 | D3DFVF_LASTBETA_UBYTE4 | D3DFVF_NORMAL | D3DFVF_TEX1);
    record.set_numvertices(2);
    BlendedVertex v[2] = {{{1, 2, 3}, {0.5f, 0.25f, 0.25f}, {0, 1, 2, 255}, {0, 0, 1}, {0.1f, 0.2f}},
                          {{4, 5, 6}, {1, 0, 0}, {3, 255, 255, 255}, {0, 1, 0}, {0.3f, 0.4f}}};
    record.set_vertices(std::string(reinterpret_cast<const char*>(v), sizeof(v)));
    const uint16_t indices[3] = {1, 0, 1};
    record.set_numindices(3);
    record.set_indices(std::string(reinterpret_cast<const char*>(indices), sizeof(indices)));
    for (const char* name : {"Bip01", "Bip01 Spine"})
    {
        ScenePack::Bone* bone = record.add_bone();
        bone->set_name(name);
        // The first bone gets index 0 and the second 257; the mesh is expected to store the second
        // as 1.
        bone->set_index(record.bone_size() == 1 ? 0 : 257);
    }

    // Slot 3 gives the buffer name the suffix "_mesh03". The still flag is set, yet the skinned
    // mesh still gets a dynamic vertex buffer.
    Mesh mesh(record, nullptr, m_pOwner, 3, true);
    // The blend weights and indices are gone from the vertex data, leaving a 32-byte position,
    // normal and texture vertex.
    ASSERT_EQ(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1, mesh.GetVertexFormat());
    ASSERT_EQ(32u, mesh.GetStride());
    ASSERT_EQ(2u, mesh.GetSkinData().size());
    // Vertex 0's weights (0.5, 0.25, 0.25) and byte indices (0, 1, 2, 255) land in its skin
    // record; vertex 1's first index is 3.
    EXPECT_EQ(0.25f, mesh.GetSkinData()[0].m_Weights[1]);
    EXPECT_EQ(2, mesh.GetSkinData()[0].m_Indices[2]);
    EXPECT_EQ(3, mesh.GetSkinData()[1].m_Indices[0]);
    // Position, then normal and texture coordinates; the vertex order is left alone.
    const float* second = reinterpret_cast<const float*>(mesh.GetVertexData().get() + 32);
    EXPECT_EQ(4.0f, second[0]);
    EXPECT_EQ(1.0f, second[4]);
    EXPECT_EQ(0.4f, second[7]);
    EXPECT_EQ(1, mesh.GetIndexData().get()[0]);
    EXPECT_EQ(static_cast<DWORD>(D3DUSAGE_DYNAMIC | D3DUSAGE_WRITEONLY), mesh.GetVertexBuffer()->GetUsage());
    EXPECT_EQ("Box_mesh03", mesh.GetVertexBuffer()->GetName());
    ASSERT_EQ(2u, mesh.GetBones().size());
    EXPECT_EQ("Bip01 Spine", mesh.GetBones()[1].m_strName);
    EXPECT_EQ(1, mesh.GetBones()[1].m_nIndex);
}

TEST_F(MeshTest, FaceCountsAndShortRecords)
{
    // Seven indices make two whole faces; the seventh index is dropped.
    Mesh seven(Record(274, 8, {0, 1, 2, 2, 1, 3, 4}), nullptr, m_pOwner, 0, false);
    EXPECT_EQ(2u, seven.GetNumFaces());

    // A record claiming more indices than it carries draws only what it carries.
    ScenePack::Mesh record = Record(274, 8, {0, 1, 2, 2, 1, 3});
    // Only six indices are held, so numindices of 30 still gives two faces.
    record.set_numindices(30);
    Mesh claimed(record, nullptr, m_pOwner, 0, false);
    EXPECT_EQ(2u, claimed.GetNumFaces());

    // A vertex string shorter than declared: only the vertices it holds, and a log line.
    record = Record(274, 8, {0, 1, 2});
    // Twenty vertices are declared but only 8 × 32 bytes are held, so the mesh keeps 8 vertices
    // and logs exactly once.
    record.set_numvertices(20);
    CSceneLogCapture log;
    Mesh shortVertices(record, nullptr, m_pOwner, 0, false);
    EXPECT_EQ(8u, shortVertices.GetNumVertices());
    EXPECT_EQ(8u * 32u, shortVertices.GetVertexBuffer()->GetSize());
    EXPECT_EQ(1u, log.CountOf("ERROR: Object Box[0] declares 20 vertices, its record holds 8\n"));

    // With no vertices the box stays inverted, at FLT_MAX and -FLT_MAX.
    Mesh empty(Record(274, 0, {}), nullptr, m_pOwner, 0, true);
    EXPECT_EQ(FLT_MAX, empty.GetBoundingBoxMin().x);
    EXPECT_EQ(-FLT_MAX, empty.GetBoundingBoxMax().z);
}

// The blend split leaves alone what it cannot split safely: blend bits without blend weights,
// formats with every bit set, and vertex bytes shorter than the count asks.
TEST(SplitBlendDataTest, LeavesLayoutsThatDoNotAddUp)
{
    const struct
    {
        DWORD format;
        uint32_t count;
    } cases[] = {{0x1000, 4}, {0xFFFFFFFF, 4}, {D3DFVF_XYZ | D3DFVF_LASTBETA_UBYTE4, 4},
        {D3DFVF_XYZB4 | D3DFVF_LASTBETA_UBYTE4, 4}, {D3DFVF_XYZB2, 0x7FFFFFFF}};
    for (const auto& c : cases)
    {
        // Each case gets 16 bytes of 7s, so any write shows up. The last case's count times its
        // stride is far more than 16 bytes.
        std::vector<BYTE> vertices(16, 7);
        std::vector<Mesh::TSkinData> skin;
        // The function returns the format unchanged whenever it declines to split.
        EXPECT_EQ(c.format, SplitBlendData(c.format, c.count, vertices, skin)) << std::hex << c.format;
        EXPECT_EQ(std::vector<BYTE>(16, 7), vertices);
        EXPECT_TRUE(skin.empty());
    }
}

TEST_F(MeshTest, OptimisationKeepsTheTrianglesAndOnlyRunsForStillMeshes)
{
    std::vector<uint16_t> indices;
    for (uint16_t row = 0; row < 3; ++row)
        for (uint16_t col = 0; col < 3; ++col)
        {
            // Sixteen grid vertices form 3 × 3 quads, each split into two triangles. For a = 0
            // these are (0, 1, 5) and (0, 5, 4), giving 54 indices in all.
            const uint16_t a = row * 4 + col;
            indices.insert(indices.end(), {a, uint16_t(a + 1), uint16_t(a + 5), a, uint16_t(a + 5), uint16_t(a + 4)});
        }
    const ScenePack::Mesh record = Record(274, 16, indices);
    Mesh animated(record, nullptr, m_pOwner, 0, false);
    Mesh still(record, nullptr, m_pOwner, 1, true);
    // The animated mesh (flag false) keeps its indices byte-identical. The still mesh may reorder
    // them but must describe the same triangles.
    EXPECT_EQ(0, memcmp(animated.GetIndexData().get(), indices.data(), indices.size() * 2));
    EXPECT_EQ(Triangles(animated), Triangles(still));
    // The device copies hold the same data as the system copies.
    EXPECT_EQ(0, memcmp(still.GetVertexBuffer()->Lock(false), still.GetVertexData().get(), 16 * 32));
    EXPECT_EQ(0, memcmp(still.GetIndexBuffer()->Lock(false), still.GetIndexData().get(), indices.size() * 2));
    EXPECT_EQ(D3DXVECTOR3(0, 0, 0), still.GetBoundingBoxMin());
    // The box spans vertex 0 at the origin to vertex 15 at (3, 3, 7.5). Corner 3 is expected to
    // combine min x with max y and max z.
    EXPECT_EQ(D3DXVECTOR3(3, 3, 7.5f), still.GetBoundingBoxMax());
    EXPECT_EQ(D3DXVECTOR3(0, 3, 7.5f), still.GetCorners()[3]);
}

TEST_F(MeshTest, MaterialsCopiesAndClones)
{
    Scene scene(m_pDevice);
    Material* known = new Material();
    known->SetName("Known");
    scene.AddMaterial(known);
    ScenePack::Mesh record = Record(274, 4, {0, 1, 2});
    record.set_materialname("Known");
    // The material name is found in the scene, so the mesh uses the scene's own Material.
    Mesh named(record, &scene, m_pOwner, 0, true);
    EXPECT_EQ(known, named.GetMaterial());

    Mesh* source = new Mesh(Record(274, 4, {0, 1, 2}), &scene, m_pOwner, 0, true);
    source->AddRef();
    source->AddRef();
    ASSERT_NE(nullptr, source->GetMaterial());
    // "Unknown" is not in the scene, yet the mesh still gets a material of that name, and the
    // scene does not register it.
    EXPECT_EQ("Unknown", source->GetMaterial()->GetName());
    EXPECT_EQ(nullptr, scene.GetMaterial("Unknown"));

    Mesh* copy = new Mesh(*source);
    // A copy starts with no references of its own and shares the source's vertex buffer. Releasing
    // the copy leaves the source's two references as they were.
    EXPECT_EQ(0, copy->GetRefCount());
    copy->AddRef();
    EXPECT_EQ(source->GetVertexBuffer(), copy->GetVertexBuffer());
    copy->Release();
    EXPECT_EQ(2, source->GetRefCount());

    Mesh* clone = source->Clone();
    // A clone gets its own vertex buffer, named with "_clone", and its own system copy of the
    // vertices with the same bytes, but it shares the index buffer.
    EXPECT_NE(source->GetVertexBuffer(), clone->GetVertexBuffer());
    EXPECT_EQ("Box_mesh00_clone", clone->GetVertexBuffer()->GetName());
    EXPECT_EQ(source->GetIndexBuffer(), clone->GetIndexBuffer());
    EXPECT_NE(source->GetVertexData(), clone->GetVertexData());
    EXPECT_EQ(0, memcmp(clone->GetVertexBuffer()->Lock(false), source->GetVertexData().get(), 4 * 32));
    delete clone;
    source->Release();
    source->Release();
}

TEST_F(MeshTest, FrustumTestOfTheWorldBox)
{
    ScenePack::Mesh record = Record(274, 4, {0, 1, 2});
    // Vertices 0 to 3 lie at (i, 0, 0.5i), which gives this box.
    Mesh mesh(record, nullptr, m_pOwner, 0, true); // box (0,0,0) - (3,0,1.5)
    D3DXMatrixIdentity(&m_pOwner->GetWorldMatrix());
    // Five planes that pass everything, and a sixth one under test.
    for (int i = 0; i < 5; ++i)
        g_FrustumPlanes[i] = D3DXPLANE(0, 0, 0, 1);
    const struct
    {
        D3DXPLANE plane;
        bool visible;
    } cases[] = {
        {D3DXPLANE(1, 0, 0, -3), false},  // every inside test lands on or behind x = 3
        {D3DXPLANE(1, 0, 0, -2.9f), true}, // one corner beyond x = 2.9
        {D3DXPLANE(0, 1, 0, 0), false},    // flat box lying on y = 0
        {D3DXPLANE(-1, 0, 0, 0.1f), true},
    };
    for (const auto& c : cases)
    {
        g_FrustumPlanes[5] = c.plane;
        // Both argument values must agree for each plane.
        EXPECT_EQ(c.visible, mesh.IsVisible(true));
        EXPECT_EQ(c.visible, mesh.IsVisible(false));
    }
    // Moving the object computes anew.
    D3DXMatrixTranslation(&m_pOwner->GetWorldMatrix(), 0, 1, 0);
    // Both the owner's world matrix and the device world transform move up one unit, which lifts
    // the box to y = 1 in front of the y = 0 plane.
    m_pManager->SetTransform(D3DTS_WORLD, &m_pOwner->GetWorldMatrix());
    g_FrustumPlanes[5] = D3DXPLANE(0, 1, 0, 0);
    EXPECT_TRUE(mesh.IsVisible(true));
}

TEST_F(MeshTest, TransparentPartsSortAfterOpaqueOnes)
{
    // Two objects on the Y axis, each with an opaque and a transparent mesh, and a camera at the origin.
    GeomObject* objects[2] = {new GeomObject("Near"), new GeomObject("Far")};
    std::vector<RenderQueueObjectPart*> parts;
    for (int i = 0; i < 2; ++i)
    {
        D3DXMatrixTranslation(&objects[i]->GetWorldMatrix(), 0, 5.0f + 10.0f * i, 0);
        for (int m = 0; m < 2; ++m)
        {
            Mesh* mesh = new Mesh(Record(274, 4, {0, 1, 2}), nullptr, objects[i], m, true);
            mesh->SetTransparent(m == 1);
            objects[i]->AddMesh(mesh);
            parts.push_back(objects[i]->GetPart(m));
        }
    }
    ScenePack::Camera record;
    record.mutable_object()->set_name("Eye");
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    SetRecordMatrix(record.mutable_projectionmatrix(), identity);
    Camera eye(record);
    eye.Apply(m_pDevice);
    for (RenderQueueObjectPart* part : parts)
        part->UpdateSortKey();
    std::vector<RenderQueueObjectPart*> sorted = parts;
    // A stable sort keeps insertion order among parts that compare equal.
    std::stable_sort(sorted.begin(), sorted.end(), RenderQueue::ComparePart);
    // Opaque near to far (one pooled vertex buffer, one priority), then transparent far to near.
    EXPECT_EQ(parts[0], sorted[0]);
    EXPECT_EQ(parts[2], sorted[1]);
    EXPECT_EQ(parts[3], sorted[2]);
    EXPECT_EQ(parts[1], sorted[3]);
    // Transparent parts share priority 200000, and opaque parts have an equal, lower priority, so
    // all opaque parts sort first.
    EXPECT_EQ(200000, parts[1]->m_nPriority);
    EXPECT_EQ(parts[0]->m_nPriority, parts[2]->m_nPriority);
    EXPECT_LT(parts[0]->m_nPriority, 200000);
    // The far transparent part's key is the negated distance of about 15, so farther transparent
    // parts get smaller keys and come first.
    EXPECT_FLOAT_EQ(-15.0001f, parts[3]->m_fSortKey);
    delete objects[0];
    delete objects[1];
}

TEST(MeshAnimationStateTest, FrameLookup)
{
    MeshAnimationState state;
    for (float t : {0.0f, 0.1f, 0.2f, 0.3f})
        state.AddFrameTime(t);
    const struct
    {
        float time;
        int key;
        float blend;
    } cases[] = {{0.25f, 2, 0.5f}, {0.3f, 2, 1.0f}, {0.0f, 0, 0.0f}, {0.05f, 0, 0.5f}, {-0.1f, 0, 0.0f},
                 {0.5f, 0, 0.0f}};
    for (const auto& c : cases)
    {
        int key = -1;
        float blend = -1;
        state.FindFrame(c.time, &key, &blend);
        EXPECT_EQ(c.key, key) << c.time;
        EXPECT_NEAR(c.blend, blend, 1e-5f) << c.time;
    }

    // Uneven frames: the guess lands past the frame and walks back.
    MeshAnimationState uneven;
    for (float t : {0.0f, 0.9f, 0.95f, 1.0f})
        uneven.AddFrameTime(t);
    int key = -1;
    float blend = -1;
    // 0.45 lies in the wide first interval [0, 0.9], so the key is 0 and the blend is 0.45 / 0.9 =
    // 0.5.
    uneven.FindFrame(0.45f, &key, &blend);
    EXPECT_EQ(0, key);
    EXPECT_NEAR(0.5f, blend, 1e-5f);

    // All frame times equal: nothing to divide by.
    MeshAnimationState flat;
    for (int i = 0; i < 3; ++i)
        flat.AddFrameTime(0.2f);
    // Equal times leave zero width, so the lookup falls back to key 0 with blend 0.
    flat.FindFrame(0.2f, &key, &blend);
    EXPECT_EQ(0, key);
    EXPECT_EQ(0.0f, blend);
}
} // namespace

namespace
{
// 32 bytes per vertex, matching the XYZ | NORMAL | TEX1 format that KeyRecord declares.
struct KeyVertex
{
    float p[3];
    float n[3];
    float uv[2];
};

// Three vertices of position, normal and texture coordinates, moved by offset; count
// vertices declared, only the first held of them cut off when shortBy is set.
ScenePack::Mesh KeyRecord(const D3DXVECTOR3& offset, const D3DXVECTOR3& normal, int shortBy = 0)
{
    ScenePack::Mesh record;
    record.set_materialname("Cloth");
    record.set_vertexformat(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1);
    record.set_numvertices(3);
    std::vector<KeyVertex> v = {{{0, 0, 0}, {0, 0, 0}, {0.25f, 0.75f}},
                                {{1, 0, 0}, {0, 0, 0}, {0.5f, 0.5f}},
                                {{0, 1, 0}, {0, 0, 0}, {0.75f, 0.25f}}};
    for (KeyVertex& k : v)
    {
        k.p[0] += offset.x;
        k.p[1] += offset.y;
        k.p[2] += offset.z;
        memcpy(k.n, &normal, sizeof(k.n));
    }
    // shortBy drops that many trailing vertices from the bytes, while numvertices still says 3.
    record.set_vertices(std::string(reinterpret_cast<const char*>(v.data()), (v.size() - shortBy) * sizeof(KeyVertex)));
    const uint16_t indices[3] = {0, 1, 2};
    record.set_numindices(3);
    record.set_indices(std::string(reinterpret_cast<const char*>(indices), sizeof(indices)));
    return record;
}

const KeyVertex* BufferVertices(Mesh& mesh)
{
    // The buffer stays locked; only the blending test unlocks it, before checking the upload flag.
    return static_cast<const KeyVertex*>(mesh.GetVertexBuffer()->Lock(false));
}
} // namespace

TEST_F(MeshTest, KeyFramesBlendIntoTheVertexBuffer)
{
    const D3DXVECTOR3 offset(2, 4, 6);
    Mesh mesh(KeyRecord(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 1)), nullptr, m_pOwner, 0, false);
    CRefPtr<SoftwareMesh> a(new SoftwareMesh(KeyRecord(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 1))));
    CRefPtr<SoftwareMesh> b(new SoftwareMesh(KeyRecord(offset, D3DXVECTOR3(1, 0, 0))));
    ASSERT_EQ(3u, a->GetNumVertices());

    const struct
    {
        float t;
        float shift;
        D3DXVECTOR3 normal;
    } cases[] = {{0.0f, 0.0f, {0, 0, 1}}, {0.5f, 0.5f, {0.5f, 0, 0.5f}}, {1.0f, 1.0f, {1, 0, 0}}};
    const KeyVertex* data = BufferVertices(mesh);
    for (const auto& c : cases)
    {
        mesh.InterpolateFrames(c.t, a.get(), b.get());
        for (int i = 0; i < 3; ++i)
        {
            const KeyVertex& first = reinterpret_cast<const KeyVertex*>(mesh.GetVertexData().get())[i];
            for (int k = 0; k < 3; ++k)
            {
                EXPECT_FLOAT_EQ(first.p[k] + c.shift * offset[k], data[i].p[k]) << c.t;
                EXPECT_FLOAT_EQ(c.normal[k], data[i].n[k]) << c.t;
            }
            // Texture coordinates and the system-memory vertex data keep the first frame.
            EXPECT_EQ(first.uv[0], data[i].uv[0]);
            EXPECT_EQ(0.0f, first.p[2]);
        }
    }

    // The same blend again is no change and needs no upload; a new one marks the buffer.
    mesh.GetVertexBuffer()->Unlock();
    // Unlocking marks the buffer uploaded. Blending again at t = 1, which the buffer already
    // holds, keeps it uploaded, while t = 0.25 clears the flag.
    ASSERT_TRUE(mesh.GetVertexBuffer()->IsUploaded());
    mesh.InterpolateFrames(1.0f, a.get(), b.get());
    EXPECT_TRUE(mesh.GetVertexBuffer()->IsUploaded());
    mesh.InterpolateFrames(0.25f, a.get(), b.get());
    EXPECT_FALSE(mesh.GetVertexBuffer()->IsUploaded());
}

TEST_F(MeshTest, MismatchedKeyBlendsWhatExistsAndLogsOnce)
{
    CSceneLogCapture log;
    Mesh mesh(KeyRecord(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 1)), nullptr, m_pOwner, 0, false);
    CRefPtr<SoftwareMesh> a(new SoftwareMesh(KeyRecord(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 1))));
    // Three vertices declared, two held.
    CRefPtr<SoftwareMesh> cut(new SoftwareMesh(KeyRecord(D3DXVECTOR3(0, 0, 8), D3DXVECTOR3(0, 0, 1), 1)));
    EXPECT_EQ(2u, cut->GetNumVertices());
    // The SoftwareMesh keeps the two vertices it holds and warns once when it is built.
    EXPECT_EQ(1u, log.CountOf("Warning: key frame mesh holds 2 of 3 vertices"));

    mesh.InterpolateFrames(0.5f, a.get(), cut.get());
    mesh.InterpolateFrames(0.75f, a.get(), cut.get());
    const KeyVertex* data = BufferVertices(mesh);
    // The first two vertices blend z from 0 toward 8 at t = 0.75, giving 6. The third has no
    // partner and keeps its own z of 0. Two blends produce a single warning.
    EXPECT_FLOAT_EQ(6.0f, data[0].p[2]);
    EXPECT_FLOAT_EQ(6.0f, data[1].p[2]);
    EXPECT_EQ(0.0f, data[2].p[2]);
    EXPECT_EQ(1u, log.CountOf("Warning: key frames of Box_mesh00 blend 2 of 3 vertices"));
}

TEST_F(MeshTest, VertexBufferUsageSwitchKeepsTheContents)
{
    Mesh mesh(KeyRecord(D3DXVECTOR3(1, 2, 3), D3DXVECTOR3(0, 0, 1)), nullptr, m_pOwner, 0, false);
    std::shared_ptr<CManagedVertexBuffer> before = mesh.GetVertexBuffer();
    const DWORD usage = before->GetUsage();
    // Setting the current usage keeps the buffer but still records the override.
    mesh.SetVertexBufferUsage(usage);
    EXPECT_EQ(before, mesh.GetVertexBuffer());
    EXPECT_TRUE(mesh.m_bUsageOverride);
    EXPECT_EQ(usage, mesh.m_UsageOverride);

    // A different usage replaces the buffer with one of the same name, size and contents.
    mesh.SetVertexBufferUsage(usage | D3DUSAGE_DYNAMIC);
    ASSERT_NE(before, mesh.GetVertexBuffer());
    EXPECT_EQ(usage | D3DUSAGE_DYNAMIC, mesh.GetVertexBuffer()->GetUsage());
    EXPECT_EQ("Box_mesh00", mesh.GetVertexBuffer()->GetName());
    ASSERT_EQ(before->GetSize(), mesh.GetVertexBuffer()->GetSize());
    EXPECT_EQ(0, memcmp(before->Lock(false), mesh.GetVertexBuffer()->Lock(false), before->GetSize()));
    // Later buffers take the new usage.
    Mesh* clone = mesh.Clone();
    EXPECT_EQ(usage | D3DUSAGE_DYNAMIC, clone->GetVertexBuffer()->GetUsage());
    delete clone;
}

TEST_F(MeshTest, GeometryObjectKeyFramesDriveItsMeshes)
{
    ScenePack::GeomObject record;
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    FillProperties(record.mutable_object(), "Flag", identity);
    const D3DXVECTOR3 offsets[2] = {D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 10)};
    for (int i = 0; i < 2; ++i)
    {
        ScenePack::MeshFrame* frame = record.add_meshframe();
        // Frame times of 0 and 100 in the record become 0 and 0.1 in the object.
        frame->set_time(100 * i);
        *frame->add_mesh() = KeyRecord(offsets[i], D3DXVECTOR3(0, 0, 1));
    }
    GeomObject flag(record, nullptr);
    // The frames share one mesh slot, so the object holds one Mesh driven by both keys.
    ASSERT_EQ(1u, flag.GetNumMeshes());
    ASSERT_EQ(2u, flag.GetMeshFrameCount());
    EXPECT_FLOAT_EQ(0.1f, flag.GetMeshFrame(1).m_fTime);
    ASSERT_EQ(1u, flag.GetMeshFrame(1).m_Keys.size());
    Mesh* mesh = flag.GetMesh(0);
    // The buffer is static until an animation starts, which switches it to dynamic usage.
    EXPECT_EQ(0u, mesh->GetVertexBuffer()->GetUsage() & D3DUSAGE_DYNAMIC);

    flag.StartMeshAnimation(0, 100, 0, 1.0f, -1, false);
    EXPECT_NE(0u, mesh->GetVertexBuffer()->GetUsage() & D3DUSAGE_DYNAMIC);
    // With speed 0 the clock stays where SetTime puts it. Time 0.025 is a quarter of the way to
    // 0.1, so the z offset of 10 gives 2.5.
    flag.SetMeshAnimationSpeed(0.0f);
    flag.GetMeshAnimation().GetClock().SetTime(0.025f);
    flag.UpdateMeshAnimation();
    const KeyVertex* data = BufferVertices(*mesh);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(2.5f, data[i].p[2], 1e-5f);

    // A clone keeps the keys and blends into its own buffer.
    GeomObject copy(flag, "Flag_2", true);
    EXPECT_EQ(2u, copy.GetMeshFrameCount());
    copy.GetMeshAnimation().GetClock().SetTime(0.075f);
    copy.UpdateMeshAnimation();
    EXPECT_NEAR(7.5f, BufferVertices(*copy.GetMesh(0))[0].p[2], 1e-5f);
    // The clone blended at 0.075 to 7.5, while the original's buffer still holds 2.5.
    EXPECT_NEAR(2.5f, data[0].p[2], 1e-5f);
}

TEST_F(MeshTest, VerticesCopiedInAnotherFormat)
{
    // Position, normal and two texture sets into positions only: 12 bytes apart.
    const DWORD format = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2;
    Mesh mesh(Record(format, 4, {0, 1, 2}), nullptr, m_pOwner, 0, false);
    std::vector<float> positions(4 * 3, -1.0f);
    // The source stride is 40 bytes, and the destination takes 12 bytes of position per vertex: x
    // is i % 4 and z is 0.5i.
    mesh.GetVertices(positions.data(), positions.size() * 4, D3DFVF_XYZ);
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(static_cast<float>(i % 4), positions[i * 3]);
        EXPECT_EQ(0.5f * i, positions[i * 3 + 2]);
    }
    // The same format copies the bytes; a short destination is never overrun.
    std::vector<BYTE> same(mesh.GetStride() * 4 + 4, 0xAB);
    // Format 0 copies the mesh's own bytes, limited to the given size, so the guard byte after
    // them stays 0xAB.
    mesh.GetVertices(same.data(), mesh.GetStride() * 4, 0);
    EXPECT_EQ(0, memcmp(same.data(), mesh.GetVertexData().get(), mesh.GetStride() * 4));
    EXPECT_EQ(0xAB, same[mesh.GetStride() * 4]);
    std::vector<float> shortCopy(7, -1.0f);
    // 24 bytes hold exactly two positions, so float 6 is untouched, and float 3 is vertex 1's x,
    // 1.
    mesh.GetVertices(shortCopy.data(), 6 * 4, D3DFVF_XYZ);
    EXPECT_EQ(-1.0f, shortCopy[6]);
    EXPECT_EQ(1.0f, shortCopy[3]);

    // Without texture coordinates no vertex colour is copied, even when both formats have one.
    Mesh coloured(Record(D3DFVF_XYZ | D3DFVF_DIFFUSE, 2, {0, 1, 0}), nullptr, m_pOwner, 0, false);
    // The four colour bytes of vertex 0 follow its 12-byte position.
    memset(coloured.GetVertexData().get() + 12, 0x7F, 4);
    std::vector<BYTE> out(2 * 28, 0xAB);
    coloured.GetVertices(out.data(), static_cast<unsigned>(out.size()), D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE);
    // The destination's colour in the 28-byte vertex sits at offset 24 and reads 0, neither the
    // source's 0x7F nor the fill 0xAB.
    EXPECT_EQ(0, out[24]);
    // Empty meshes have the inverted box.
    Mesh empty(Record(D3DFVF_XYZ, 0, {}), nullptr, m_pOwner, 0, true);
    EXPECT_EQ(FLT_MAX, empty.GetBoundingBoxMin().x);
    EXPECT_EQ(-FLT_MAX, empty.GetBoundingBoxMax().z);
}
