#include <Engine/BufferManager.h>
#include <Engine/Camera.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Effect/MaterialEffect.h>
#include <Engine/GeomObject.h>
#include <Engine/Light.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/SceneLoading.h>
#include <Engine/Storage.h>

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "MemoryStorage.h"
#include "RenderFrame.h"
#include "SceneTestSupport.h"

namespace
{
// A memory file whose declared size may exceed what it holds.
class CClaimingFile : public Storage::CMemoryFile
{
public:
    CClaimingFile(const std::string& data, uint32_t claimed)
        : Storage::CMemoryFile(reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size()), "claim"),
          m_nClaimed(claimed)
    {
    }
    uint32_t GetSize() override { return m_nClaimed; }

private:
    uint32_t m_nClaimed;
};

TEST(StorageFileInputStreamTest, HandsOutSkipsAndBacksUp)
{
    const std::string data = "0123456789";
    CClaimingFile file(data, 10);
    StorageFileInputStream stream(&file);
    EXPECT_FALSE(stream.Skip(10)); // exactly the remaining bytes
    EXPECT_EQ(0u, file.Tell());
    EXPECT_TRUE(stream.Skip(3));
    const void* out = nullptr;
    int size = 0;
    ASSERT_TRUE(stream.Next(&out, &size));
    EXPECT_EQ(7, size);
    EXPECT_EQ(0, memcmp(out, "3456789", 7));
    EXPECT_EQ(10, stream.ByteCount());
    stream.BackUp(2);
    EXPECT_EQ(8, stream.ByteCount());
    ASSERT_TRUE(stream.Next(&out, &size));
    EXPECT_EQ(2, size);
    EXPECT_EQ(0, memcmp(out, "89", 2));
    EXPECT_FALSE(stream.Next(&out, &size));
}

TEST(StorageFileInputStreamTest, ShortReadEndsTheStream)
{
    const std::string data = "abcd";
    CClaimingFile file(data, 100);
    StorageFileInputStream stream(&file);
    const void* out = nullptr;
    int size = 0;
    ASSERT_TRUE(stream.Next(&out, &size));
    EXPECT_EQ(4, size);
    EXPECT_EQ(4, stream.ByteCount());
    EXPECT_FALSE(stream.Next(&out, &size));
}

class ProgressRecorder : public Scene::CLoadingProgressHandler
{
public:
    int OnProgress(int done, int total) override
    {
        m_Done.push_back(done);
        m_nTotal = total;
        m_nStorages = GetMainStorage()->GetStorages().size();
        return 0;
    }
    std::vector<int> m_Done;
    int m_nTotal = -1;
    size_t m_nStorages = 0;
};

// The quad pack of this program's resources, loaded into a scene on a real device, with the
// effect descriptions that the scene program carries.
using SceneLoadTest = CSceneResourceTest;

TEST_F(SceneLoadTest, PackBuildsLinkedObjects)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    EXPECT_EQ(0, scene.ParseSceneFile("Missing.Vexa"));
    ASSERT_EQ(9, scene.ParseSceneFile("QuadScene.Vexa"));
    EXPECT_TRUE(scene.IsPackCached("QuadScene.Vexa"));

    // The loose-texture folder beside the pack is mounted for the load only.
    CreateDirectoryA("QuadScene.textures", nullptr);
    const size_t storages = GetMainStorage()->GetStorages().size();
    ProgressRecorder progress;
    scene.Load("QuadScene.Vexa", &progress);
    RemoveDirectoryA("QuadScene.textures");
    EXPECT_EQ(storages + 1, progress.m_nStorages);
    EXPECT_EQ(storages, GetMainStorage()->GetStorages().size());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8}), progress.m_Done);
    EXPECT_EQ(9, progress.m_nTotal);
    EXPECT_FALSE(scene.IsPackCached("QuadScene.Vexa"));
    EXPECT_EQ("QuadScene.Vexa", scene.GetMainPackName());

    GeomObject* quad = scene.GetGeomObject("Quad");
    GeomObject* hidden = scene.GetGeomObject("Hidden");
    ASSERT_NE(nullptr, quad);
    ASSERT_NE(nullptr, hidden);
    EXPECT_EQ(scene.GetRoot(), quad->GetParent());
    EXPECT_EQ(quad, hidden->GetParent());
    EXPECT_EQ(-5.0f, hidden->GetWorldMatrix()._43);
    EXPECT_EQ(scene.GetCamera("Camera01"), scene.GetActiveCamera());
    EXPECT_EQ(D3DCOLOR(0xFF000000), scene.GetAmbientColor());
    EXPECT_TRUE(quad->IsAmbientEnabled());
    EXPECT_FALSE(hidden->IsAmbientEnabled());
    // The lamp leaves out the hidden quad only.
    ASSERT_EQ(1u, hidden->GetExcludedLights().size());
    EXPECT_EQ(scene.FindObject("Lamp", 1), hidden->GetExcludedLights()[0]);
    EXPECT_TRUE(quad->GetExcludedLights().empty());
    ASSERT_EQ(1u, quad->GetNumMeshes());
    Mesh* mesh = quad->GetMesh(0);
    EXPECT_EQ(scene.GetMaterial("Paint"), mesh->GetMaterial());
    EXPECT_EQ(274u, mesh->GetVertexFormat());
    EXPECT_EQ(2u, mesh->GetNumFaces());
    // "addressModes" 40: clamp in U and V.
    Map* diffuse = mesh->GetMaterial()->GetMap(MapKind_Diffuse);
    ASSERT_NE(nullptr, diffuse);
    EXPECT_EQ(D3DTADDRESS_CLAMP, diffuse->GetAddressU());
    EXPECT_EQ(D3DTADDRESS_CLAMP, diffuse->GetAddressV());

    // A second load parses again; the first camera stays active.
    scene.Load("QuadScene.Vexa", nullptr);
    EXPECT_EQ(scene.GetCamera("Camera01"), scene.GetActiveCamera());
    EXPECT_EQ(0u, log.CountOf("FAILED to parse"));

    scene.Load("Missing.Vexa", nullptr);
    EXPECT_EQ(1u, log.CountOf("FAILED to load scene file: Missing.Vexa\n"));
}

TEST_F(SceneLoadTest, DamagedPackIsReportedAndLoadedAsFarAsRead)
{
    CSceneLogCapture log;
    Storage::IStorageFile* file = GetMainStorage()->OpenFile("QuadScene.Vexa");
    ASSERT_NE(nullptr, file);
    std::string bytes(file->GetSize(), '\0');
    file->Read(&bytes[0], file->GetSize());
    GetMainStorage()->CloseFile(file);

    class CCutStorage : public Storage::IStorage
    {
    public:
        explicit CCutStorage(const std::string& data) : m_Data(data) {}
        Storage::IStorageFile* OpenFile(const char* name) override
        {
            if (std::string(name) != "Cut.Vexa")
                return nullptr;
            return new Storage::CMemoryFile(reinterpret_cast<const uint8_t*>(m_Data.data()),
                uint32_t(m_Data.size()), name);
        }
        void CloseFile(Storage::IStorageFile* file) override { delete file; }
        bool FindFiles(const char*, std::vector<std::string>*) override { return false; }

    private:
        std::string m_Data;
    } cut(bytes.substr(0, bytes.size() - 7));
    GetMainStorage()->AddStorage(&cut, true);
    Scene scene(m_pDevice);
    scene.ParseSceneFile("Cut.Vexa");
    scene.Load("Cut.Vexa", nullptr);
    GetMainStorage()->RemoveStorage(&cut);
    EXPECT_EQ(1u, log.CountOf("FAILED to parse scene file: Cut.Vexa\n"));
    EXPECT_NE(nullptr, scene.GetGeomObject("Quad"));
}

// Mesh records whose sizes do not add up: each mesh is logged and left empty (or sized from the
// bytes it really holds), and every other object of the pack loads.
TEST_F(SceneLoadTest, HostileMeshRecordsAreLoggedAndThePackLoads)
{
    Storage::IStorageFile* file = GetMainStorage()->OpenFile("QuadScene.Vexa");
    ASSERT_NE(nullptr, file);
    std::string bytes(file->GetSize(), '\0');
    file->Read(&bytes[0], file->GetSize());
    GetMainStorage()->CloseFile(file);
    ScenePack::Scene pack;
    ASSERT_TRUE(pack.ParseFromString(bytes));
    ASSERT_EQ("Quad", pack.geomobject(0).object().name());

    const struct
    {
        const char* name;
        int64_t format;        // -1: the quad's own
        int64_t vertices;      // -1: the quad's own count
        int extraIndex;        // -1: none; else appended as a fourth face
        uint32_t keptVertices; // what the mesh holds afterwards
        const char* message;
    } cases[] = {
        {"Huge", -1, 0x7FFFFFFF, -1, 4, "ERROR: Object Huge[0] declares 2147483647 vertices, its record holds 4\n"},
        {"Large", -1, 100000000, -1, 4, "ERROR: Object Large[0] declares 100000000 vertices, its record holds 4\n"},
        {"BlendsWithoutPosition", 0x1000, -1, -1, 0, "ERROR: Object BlendsWithoutPosition[0] refused: its vertex format"},
        {"EveryBit", 0xFFFFFFFF, -1, -1, 0, "ERROR: Object EveryBit[0] refused: its vertex format"},
        {"IndicesWithoutBlends", 0x1112, -1, -1, 0, "ERROR: Object IndicesWithoutBlends[0] refused: its vertex format"},
        {"NineTextureSets", 0x902, -1, -1, 0, "ERROR: Object NineTextureSets[0] refused: its vertex format"},
        {"FarIndex", -1, -1, 40000, 0, "ERROR: Object FarIndex[0] refused: an index names a vertex"},
        {"Blended", 0x101C, -1, -1, 0, "ERROR: Object Blended[0] declares 4 vertices, its record holds 3\n"},
    };
    for (const auto& c : cases)
    {
        ScenePack::GeomObject* object = pack.add_geomobject();
        *object = pack.geomobject(0);
        object->mutable_object()->set_name(c.name);
        ScenePack::Mesh* mesh = object->mutable_meshframe(0)->mutable_mesh(0);
        if (c.format >= 0)
            mesh->set_vertexformat(static_cast<int32_t>(static_cast<uint32_t>(c.format)));
        if (c.vertices >= 0)
            mesh->set_numvertices(static_cast<int32_t>(c.vertices));
        if (c.extraIndex >= 0)
        {
            const uint16_t face[3] = {0, 1, static_cast<uint16_t>(c.extraIndex)};
            mesh->mutable_indices()->append(reinterpret_cast<const char*>(face), sizeof(face));
            mesh->set_numindices(mesh->numindices() + 3);
        }
    }

    CTestMemoryStorage storage;
    storage.Add("Hostile.Vexa", pack.SerializeAsString());
    GetMainStorage()->AddStorage(&storage, true);
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    scene.Load("Hostile.Vexa", nullptr);
    GetMainStorage()->RemoveStorage(&storage);

    ASSERT_NE(nullptr, scene.GetGeomObject("Quad"));
    EXPECT_EQ(2u, scene.GetGeomObject("Quad")->GetMesh(0)->GetNumFaces());
    EXPECT_NE(nullptr, scene.GetGeomObject("Hidden"));
    EXPECT_NE(nullptr, scene.GetActiveCamera());
    for (const auto& c : cases)
    {
        GeomObject* object = scene.GetGeomObject(c.name);
        ASSERT_NE(nullptr, object) << c.name;
        ASSERT_EQ(1u, object->GetNumMeshes()) << c.name;
        EXPECT_EQ(c.keptVertices, object->GetMesh(0)->GetNumVertices()) << c.name;
        EXPECT_EQ(1u, log.CountOf(c.message)) << c.name << "\n" << log.Text();
    }
    // Refused meshes draw nothing; the scene still renders.
    scene.Render();
}

TEST_F(SceneLoadTest, MaterialWithBrokenMetadataIsLoggedAndLoadedWithout)
{
    Storage::IStorageFile* file = GetMainStorage()->OpenFile("QuadScene.Vexa");
    ASSERT_NE(nullptr, file);
    std::string bytes(file->GetSize(), '\0');
    file->Read(&bytes[0], file->GetSize());
    GetMainStorage()->CloseFile(file);
    ScenePack::Scene pack;
    ASSERT_TRUE(pack.ParseFromString(bytes));
    ASSERT_EQ(1, pack.material_size());
    pack.mutable_material(0)->set_metadata("{\"diffuseMixMode\": ");
    *pack.add_material() = pack.material(0);
    pack.mutable_material(1)->set_name("Varnish");
    pack.mutable_material(1)->set_metadata("{\"gloss\": 2}");
    const std::string edited = pack.SerializeAsString();

    class CPackStorage : public Storage::IStorage
    {
    public:
        explicit CPackStorage(const std::string& data) : m_Data(data) {}
        Storage::IStorageFile* OpenFile(const char* name) override
        {
            if (std::string(name) != "Broken.Vexa")
                return nullptr;
            return new Storage::CMemoryFile(reinterpret_cast<const uint8_t*>(m_Data.data()),
                uint32_t(m_Data.size()), name);
        }
        void CloseFile(Storage::IStorageFile* file) override { delete file; }
        bool FindFiles(const char*, std::vector<std::string>*) override { return false; }

    private:
        std::string m_Data;
    } storage(edited);

    CSceneLogCapture log;
    GetMainStorage()->AddStorage(&storage, true);
    Scene scene(m_pDevice);
    scene.Load("Broken.Vexa", nullptr);
    GetMainStorage()->RemoveStorage(&storage);

    EXPECT_EQ(1u, log.CountOf("Error: material Paint, invalid metadata: ")) << log.Text();
    Material* paint = scene.GetMaterial("Paint");
    ASSERT_NE(nullptr, paint);
    EXPECT_TRUE(paint->GetMetadata().is_null());
    EXPECT_TRUE(paint->IsMapUsed(MapKind_Diffuse));
    ASSERT_NE(nullptr, scene.GetMaterial("Varnish"));
    EXPECT_EQ(2, scene.GetMaterial("Varnish")->GetMetadata().at("gloss").get<int>());
    // Everything after the material is loaded too.
    GeomObject* quad = scene.GetGeomObject("Quad");
    ASSERT_NE(nullptr, quad);
    EXPECT_EQ(paint, quad->GetMesh(0)->GetMaterial());
    EXPECT_NE(nullptr, scene.GetGeomObject("Hidden"));
    EXPECT_NE(nullptr, scene.GetCamera("Camera01"));
}

TEST_F(SceneLoadTest, PackRendersThroughTheScene)
{
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    scene.Load("QuadScene.Vexa", nullptr);
    ASSERT_NE(nullptr, scene.GetActiveCamera());
    GeomObject* quad = scene.GetGeomObject("Quad");
    ASSERT_NE(nullptr, quad);
    // A first frame applies the camera and sets up the material, which feeds its
    // effect the camera's matrices and the lights itself. Diffuse and bump maps get the
    // per-light bump description: an ambient pass, then one added pass per light.
    scene.Render();
    Material* paint = quad->GetMesh(0)->GetMaterial();
    ASSERT_TRUE(paint->GetMaterialEffect().IsEffectFound());
    EXPECT_EQ("BasicDiffuseBumpOmni", paint->GetMaterialEffect().GetEffect().GetName());
    EXPECT_TRUE(paint->GetMaterialEffect().IsPerLight());
    EXPECT_EQ("BasicDiffuse", paint->GetMaterialEffect().GetAmbientTechnique()->GetEffectName());
    ASSERT_EQ(3, paint->GetPassCount());
    m_pDevice->ResetCounts();

    CRenderFrame frame(m_pDevice, 64, 64);
    ASSERT_TRUE(frame.IsValid());
    const D3DCOLOR clear = 0xFF203040;
    frame.Begin(clear);
    m_pManager->SetRenderState(D3DRS_LIGHTING, TRUE);
    // The light passes lie on the ambient pass with the program's tuned depth bias.
    SetMultipassDepthBias(-0.00001f);
    scene.Render();
    SetMultipassDepthBias(0.001f);
    ASSERT_TRUE(frame.End());
    ASSERT_TRUE(frame.Save("QuadScene.png"));
    EXPECT_TRUE(quad->GetMesh(0)->IsVisible(false));
    // Three passes for the quad (ambient, sun, lamp); one for the hidden quad, which the lamp leaves out.
    EXPECT_EQ(4u, Calls(Dev::Call_DrawIndexedPrimitive).size());
    // The lamp is switched off for the hidden quad, drawn second, and on again right after it.
    const Light* lamp = static_cast<Light*>(scene.FindObject("Lamp", 1));
    std::string sequence;
    for (const Dev::TCall& call : m_pDevice->GetCalls())
        if (call.m_Call == Dev::Call_DrawIndexedPrimitive)
            sequence += "D";
        else if (call.m_Call == Dev::Call_LightEnable && int(call.m_Args[0]) == lamp->m_nDeviceIndex)
            sequence += call.m_Args[1] ? "+" : "-";
    EXPECT_NE(std::string::npos, sequence.find("DDD-D+")) << sequence;
    EXPECT_TRUE(m_pManager->IsLightEnabled(lamp->m_nDeviceIndex));

    // Texture colour (200, 120, 40) lit through the flat bump map by the half-bright lamp straight
    // above; the sun, standing in the quad's plane, adds nothing, nor does the black ambient.
    const DWORD centre = frame.Pixel(32, 32);
    EXPECT_NEAR(100, int((centre >> 16) & 0xFF), 8) << std::hex << centre;
    EXPECT_NEAR(60, int((centre >> 8) & 0xFF), 8) << std::hex << centre;
    EXPECT_NEAR(20, int(centre & 0xFF), 8) << std::hex << centre;
    for (UINT x : {0u, 63u})
        for (UINT y : {0u, 63u})
            EXPECT_EQ(clear & 0xFFFFFF, frame.Pixel(x, y)) << x << "," << y;
    EXPECT_EQ(0u, log.CountOf("FAILED")) << log.Text();
}

TEST_F(SceneLoadTest, ParentCyclesHangUnderTheRoot)
{
    CSceneLogCapture log;
    ScenePack::Scene pack;
    const char* links[][2] = {{"A", "B"}, {"B", "A"}, {"Self", "Self"}};
    for (auto& link : links)
    {
        ScenePack::GeomObject* object = pack.add_geomobject();
        object->mutable_object()->set_name(link[0]);
        object->mutable_object()->set_parentname(link[1]);
    }
    const std::string bytes = pack.SerializePartialAsString();
    class COneFile : public Storage::IStorage
    {
    public:
        explicit COneFile(const std::string& data) : m_Data(data) {}
        Storage::IStorageFile* OpenFile(const char* name) override
        {
            if (std::string(name) != "Cycle.Vexa")
                return nullptr;
            return new Storage::CMemoryFile(reinterpret_cast<const uint8_t*>(m_Data.data()),
                uint32_t(m_Data.size()), name);
        }
        void CloseFile(Storage::IStorageFile* file) override { delete file; }
        bool FindFiles(const char*, std::vector<std::string>*) override { return false; }

    private:
        std::string m_Data;
    } storage(bytes);
    GetMainStorage()->AddStorage(&storage, true);
    Scene scene(m_pDevice);
    scene.Load("Cycle.Vexa", nullptr);
    GetMainStorage()->RemoveStorage(&storage);
    ASSERT_NE(nullptr, scene.GetGeomObject("A"));
    ASSERT_NE(nullptr, scene.GetGeomObject("Self"));
    EXPECT_EQ(scene.GetRoot(), scene.GetGeomObject("Self")->GetParent());
    // A takes B as parent first; B would close the loop and hangs under the root.
    EXPECT_EQ(scene.GetGeomObject("B"), scene.GetGeomObject("A")->GetParent());
    EXPECT_EQ(scene.GetRoot(), scene.GetGeomObject("B")->GetParent());
    EXPECT_EQ(2u, log.CountOf("would form a cycle"));
}

// A chain of parents as deep as a damaged pack may nest: linked, checked for cycles and
// updated in about linear time, without recursion.
TEST_F(SceneLoadTest, DeepParentChainsLoadAndRenderQuickly)
{
    CSceneLogCapture log;
    const int depth = 60000;
    ScenePack::Scene pack;
    auto name = [](int i) {
        char text[16];
        snprintf(text, sizeof(text), "L%06d", i);
        return std::string(text);
    };
    for (int i = 0; i < depth; ++i)
    {
        ScenePack::ObjectProperties* object = pack.add_geomobject()->mutable_object();
        object->set_name(name(i));
        object->set_parentname(i == 0 ? std::string() : name(i - 1));
        ScenePack::Matrix* matrix = object->add_matrixframe()->mutable_matrix();
        for (int k = 0; k < 16; ++k)
            matrix->add_values(k % 5 == 0 ? 1.0f : (k == 12 ? 1.0f : 0.0f));
        object->mutable_matrixframe(0)->set_time(0);
    }
    // The last one closes a loop through the whole chain.
    pack.mutable_geomobject(0)->mutable_object()->set_parentname(name(depth - 1));
    CTestMemoryStorage storage;
    storage.Add("Deep.Vexa", pack.SerializePartialAsString());
    GetMainStorage()->AddStorage(&storage, true);
    const ULONGLONG start = GetTickCount64();
    {
        Scene scene(m_pDevice);
        scene.Load("Deep.Vexa", nullptr);
        // The last object closes the loop and hangs under the root, the first under it: the
        // one before the last is the bottom of the chain.
        GeomObject* bottom = scene.GetGeomObject(name(depth - 2));
        ASSERT_NE(nullptr, bottom);
        EXPECT_EQ(scene.GetRoot(), scene.GetGeomObject(name(depth - 1))->GetParent());
        scene.GetRoot()->MakeDynamic();
        scene.GetRoot()->UpdateHierarchy();
        EXPECT_FLOAT_EQ(float(depth), bottom->GetWorldMatrix()._41);
        scene.GetRoot()->SetVisible(false, true);
        EXPECT_FALSE(bottom->IsVisible());
        scene.GetRoot()->SetVisible(true, true);
        scene.Render();
    }
    GetMainStorage()->RemoveStorage(&storage);
    EXPECT_LT(GetTickCount64() - start, 30000u);
    EXPECT_EQ(1u, log.CountOf("would form a cycle")) << log.Text();
}

// Running out of memory anywhere in a load is logged and ends that load; the scene stays usable.
TEST_F(SceneLoadTest, AllocationFailureEndsTheLoad)
{
    class CFailingProgress : public Scene::CLoadingProgressHandler
    {
    public:
        explicit CFailingProgress(int at) : m_nAt(at) {}
        int OnProgress(int done, int) override
        {
            if (done == m_nAt)
                throw std::bad_alloc();
            return 0;
        }

    private:
        int m_nAt;
    };
    // At the first element, among the materials and objects, and at the last.
    for (int at : {0, 3, 100})
    {
        CSceneLogCapture log;
        Scene scene(m_pDevice);
        const int total = scene.ParseSceneFile("QuadScene.Vexa");
        ASSERT_GT(total, 3);
        CFailingProgress failing(std::min(at, total - 1));
        scene.Load("QuadScene.Vexa", &failing);
        EXPECT_EQ(1u, log.CountOf("FAILED to load scene file: QuadScene.Vexa, out of memory")) << at;
        EXPECT_FALSE(scene.IsPackCached("QuadScene.Vexa"));
        if (Camera* camera = scene.GetActiveCamera())
        {
            EXPECT_EQ(camera, scene.FindObject(camera->GetName(), 2)) << at;
        }
        scene.Load("QuadScene.Vexa", nullptr);
        EXPECT_NE(nullptr, scene.GetGeomObject("Quad")) << at;
        scene.Render();
    }

    // Running out while the pack itself is read, asked for alone or by a load: the parse is
    // logged and gives no elements, and the next pack loads.
    struct COutOfMemoryStorage : Storage::IStorage
    {
        Storage::IStorageFile* OpenFile(const char* name) override
        {
            if (std::string(name) == "Exhausting.Vexa")
                throw std::bad_alloc();
            return nullptr;
        }
        void CloseFile(Storage::IStorageFile*) override {}
        bool FindFiles(const char*, std::vector<std::string>*) override { return false; }
    } exhausting;
    struct TMounted
    {
        Storage::IStorage* storage;
        ~TMounted() { GetMainStorage()->RemoveStorage(storage); }
    } mounted{&exhausting};
    GetMainStorage()->AddStorage(&exhausting, true);
    CSceneLogCapture log;
    Scene scene(m_pDevice);
    EXPECT_EQ(0, scene.ParseSceneFile("Exhausting.Vexa"));
    EXPECT_EQ(1u, log.CountOf("FAILED to parse scene file: Exhausting.Vexa, out of memory")) << log.Text();
    EXPECT_FALSE(scene.IsPackCached("Exhausting.Vexa"));
    scene.Load("Exhausting.Vexa", nullptr);
    EXPECT_EQ(2u, log.CountOf("FAILED to parse scene file: Exhausting.Vexa, out of memory")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("FAILED to load scene file: Exhausting.Vexa, out of memory")) << log.Text();
    scene.Load("QuadScene.Vexa", nullptr);
    EXPECT_NE(nullptr, scene.GetGeomObject("Quad"));
}
} // namespace
