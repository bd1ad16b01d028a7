/*
 * Reads the scene packs from the working folder and checks their records directly through the
 * generated ScenePack messages. The checks cover element counts, image data, mesh byte sizes,
 * lights, camera projections, packed matrix encoding, and the directory form read through
 * CVexaFileStorage. ReadWhole pulls a file's bytes through any IStorage, and ParseScene turns them
 * into a Scene. The ScenePackFiles fixture combines both over a disk storage rooted at the current
 * folder.
 */
#include <gtest/gtest.h>

#include <d3dx9.h>

#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "Engine/Object.h"
#include "Engine/Storage.h"
#include "Engine/Timer.h"
#include "Scene.pb.h"

// The packs are written by the build into this test's working folder.
namespace
{
// Calls EnableTestingTimer during static initialization, before any test runs. The comma
// expression only gives the call a bool to initialize.
const bool s_bTestingClock = (EnableTestingTimer(), true);

// Sets *found from whether the storage opened the file and returns an empty string when it did
// not. A zero-size file is also returned empty without calling Read. The file is always closed
// through the storage that opened it.
std::string ReadWhole(Storage::IStorage& storage, const char* name, bool* found)
{
    Storage::IStorageFile* file = storage.OpenFile(name);
    *found = file != nullptr;
    if (!file)
        return std::string();
    std::string bytes(file->GetSize(), '\0');
    if (!bytes.empty())
        file->Read(&bytes[0], static_cast<uint32_t>(bytes.size()));
    storage.CloseFile(file);
    return bytes;
}

// Parses the way the scene loader does: a coded stream with the large-pack byte limit.
bool ParseScene(const std::string& bytes, ScenePack::Scene* scene)
{
    google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
        static_cast<int>(bytes.size()));
    // Raises the coded stream's total byte limit so that packs larger than the protobuf default
    // can still parse.
    input.SetTotalBytesLimit(671088640);
    return scene->ParseFromCodedStream(&input);
}

class ScenePackFiles : public ::testing::Test
{
protected:
    void SetUp() override { m_Disk.SetRoot("."); }

    // Failures are recorded with EXPECT so the test carries on. A missing file yields empty bytes,
    // which parse to an empty Scene.
    ScenePack::Scene Load(const char* name)
    {
        bool found = false;
        const std::string bytes = ReadWhole(m_Disk, name, &found);
        EXPECT_TRUE(found) << name;
        ScenePack::Scene scene;
        EXPECT_TRUE(ParseScene(bytes, &scene)) << name;
        return scene;
    }

    Storage::CDiskStorage m_Disk;
};

// Sums the five repeated element kinds; the environment is not counted. For TestScene.Vexa this is
// 3 + 4 + 9 + 3 + 2 = 21.
int ElementCount(const ScenePack::Scene& scene)
{
    return scene.textureimage_size() + scene.material_size() + scene.geomobject_size() + scene.light_size() +
        scene.camera_size();
}

// Scans linearly and returns the first object with that name, or nullptr if there is none. The
// pointer points into scene and is valid only while scene lives.
const ScenePack::GeomObject* FindObject(const ScenePack::Scene& scene, const std::string& name)
{
    for (const auto& object : scene.geomobject())
    {
        if (object.object().name() == name)
            return &object;
    }
    return nullptr;
}
}

TEST_F(ScenePackFiles, TestSceneHoldsEveryKindOfElement)
{
    const ScenePack::Scene scene = Load("TestScene.Vexa");
    EXPECT_TRUE(scene.IsInitialized());
    EXPECT_EQ(3, scene.textureimage_size());
    EXPECT_EQ(4, scene.material_size());
    EXPECT_EQ(9, scene.geomobject_size());
    EXPECT_EQ(3, scene.light_size());
    EXPECT_EQ(2, scene.camera_size());
    EXPECT_EQ(21, ElementCount(scene));

    // Images are real image files that D3DX reads.
    for (const auto& image : scene.textureimage())
    {
        D3DXIMAGE_INFO info;
        EXPECT_EQ(D3D_OK, D3DXGetImageInfoFromFileInMemory(image.data().data(),
                              static_cast<UINT>(image.data().size()), &info))
            << image.name();
        EXPECT_EQ(D3DXIFF_PNG, info.ImageFileFormat) << image.name();
    }

    // Materials with their texture maps.
    const ScenePack::Material& ground = scene.material(0);
    EXPECT_EQ("Ground", ground.name());
    ASSERT_EQ(2, ground.texturemap_size());
    EXPECT_EQ("Diffuse", ground.texturemap(0).typename_());
    EXPECT_EQ("checker.png", ground.texturemap(0).texture(0));
    EXPECT_EQ(16, ground.texturemap(0).width());
    EXPECT_EQ("Light", ground.texturemap(1).typename_());
    EXPECT_EQ(1, ground.texturemap(1).texcoordchannel());
    EXPECT_EQ(40, scene.material(1).texturemap(0).addressmodes());
    EXPECT_FALSE(scene.material(1).has_alpharef());
    EXPECT_TRUE(scene.material(2).twosided());
    EXPECT_EQ(100, scene.material(2).alpharef());
    EXPECT_EQ("DiffuseAlpha", scene.material(2).texturemap(0).typename_());

    // Every mesh's vertex bytes match its format, every index names a vertex.
    std::set<int> formats;
    for (const auto& object : scene.geomobject())
    {
        for (const auto& frame : object.meshframe())
        {
            for (const auto& mesh : frame.mesh())
            {
                SCOPED_TRACE(object.object().name());
                formats.insert(mesh.vertexformat());
                // The vertex bytes must equal the vertex count times the stride D3DX derives from
                // the format. Indices are 16-bit, so each takes two bytes, and they must come in
                // whole triangles.
                EXPECT_EQ(static_cast<size_t>(mesh.numvertices()) * D3DXGetFVFVertexSize(mesh.vertexformat()),
                    mesh.vertices().size());
                ASSERT_EQ(static_cast<size_t>(mesh.numindices()) * 2, mesh.indices().size());
                EXPECT_EQ(0, mesh.numindices() % 3);
                for (int i = 0; i < mesh.numindices(); ++i)
                {
                    uint16_t index;
                    // Copies the index with memcpy because the index bytes inside the string need
                    // not be aligned for a uint16_t.
                    memcpy(&index, mesh.indices().data() + 2 * i, 2);
                    EXPECT_LT(index, mesh.numvertices());
                }
            }
        }
    }
    EXPECT_EQ((std::set<int>{274, 530, 4380, 4636}), formats);

    // A skinned vertex: position, three weights, four palette indices, normal, coordinates.
    const ScenePack::GeomObject* character = FindObject(scene, "Character");
    ASSERT_NE(nullptr, character);
    const ScenePack::Mesh& skinned = character->meshframe(0).mesh(0);
    ASSERT_EQ(2, skinned.bone_size());
    EXPECT_EQ("Bip01 Spine", skinned.bone(1).name());
    EXPECT_EQ(1, skinned.bone(1).index());
    // The offsets follow the skinned layout: a 12-byte position, then three 4-byte weights from
    // byte 12, four palette bytes at byte 24, and the normal from byte 28.
    float weights[3];
    memcpy(weights, skinned.vertices().data() + 12, sizeof weights);
    EXPECT_FLOAT_EQ(0.75f, weights[0]);
    EXPECT_FLOAT_EQ(0.25f, weights[1]);
    const uint8_t* palette = reinterpret_cast<const uint8_t*>(skinned.vertices().data()) + 24;
    EXPECT_EQ((std::vector<uint8_t>{0, 1, 255, 255}), std::vector<uint8_t>(palette, palette + 4));
    float normal[3];
    memcpy(normal, skinned.vertices().data() + 28, sizeof normal);
    // A unit normal whose absolute components sum to 1 must lie along a single axis.
    EXPECT_FLOAT_EQ(1.0f, std::fabs(normal[0]) + std::fabs(normal[1]) + std::fabs(normal[2]));

    // Bones are objects without meshes; a vertex animation has several mesh frames.
    EXPECT_EQ(0, FindObject(scene, "Bip01 Spine")->meshframe_size());
    EXPECT_EQ("Bip01", FindObject(scene, "Bip01 Spine")->object().parentname());
    ASSERT_EQ(2, FindObject(scene, "Flag")->meshframe_size());
    EXPECT_EQ(500, FindObject(scene, "Flag")->meshframe(1).time());

    // Lights.
    EXPECT_EQ(ScenePack::Light::DIRECTIONAL, scene.light(0).type());
    EXPECT_FLOAT_EQ(1.5f, scene.light(0).diffuse().r());
    EXPECT_EQ(ScenePack::Light::POINT, scene.light(1).type());
    EXPECT_FLOAT_EQ(30.0f, scene.light(1).range());
    ASSERT_EQ(1, scene.light(1).excludedobject_size());
    EXPECT_EQ("Ground", scene.light(1).excludedobject(0));
    EXPECT_EQ(ScenePack::Light::SPOT, scene.light(2).type());
    EXPECT_FLOAT_EQ(0.6f, scene.light(2).phi());

    // Cameras: a perspective projection that gives back its field of view, aspect and planes,
    // and an orthographic one.
    const ScenePack::Camera& camera = scene.camera(0);
    ASSERT_EQ(16, camera.projectionmatrix().values_size());
    const auto& p = camera.projectionmatrix().values();
    // In a D3DX-style perspective matrix, p[5] is the cotangent of half the vertical field of view
    // and p[0] is p[5] divided by the aspect. These two lines therefore recover the angle and the
    // aspect.
    EXPECT_NEAR(0.785398f, 2.0f * std::atan(1.0f / p[5]), 1e-5f);
    EXPECT_NEAR(1.333333f, p[5] / p[0], 1e-5f);
    // With p[10] = f/(f-n) and p[14] = -n·f/(f-n), 1 - p[10] is -n/(f-n), so the division yields
    // f. On the next line, 1 - 1/p[10] is n/f, which times f gives n.
    const float farPlane = p[14] / (1.0f - p[10]);
    EXPECT_NEAR(1000.0f, farPlane, 0.1f);
    EXPECT_NEAR(1.0f, (1.0f - 1.0f / p[10]) * farPlane, 1e-3f);
    // A perspective matrix has zero in its last element and an orthographic one has a positive
    // value, which tells the second camera apart.
    EXPECT_GT(scene.camera(1).projectionmatrix().values(15), 0.0f);
    EXPECT_EQ(2, camera.object().matrixframe_size());

    // The camera's first key: it stands at (0, -20, 10) and looks along its negative Z axis
    // towards the origin.
    D3DXMATRIX world;
    MatrixFromRecord(&world, camera.object().matrixframe(0).matrix());
    EXPECT_NEAR(-20.0f, world._42, 1e-4f);
    // The third row of a D3DX world matrix is the object's Z axis, so its negation is the look
    // direction. A dot product near 1 with the unit vector from (0, -20, 10) to the origin means
    // the two point the same way.
    D3DXVECTOR3 looking(-world._31, -world._32, -world._33);
    D3DXVECTOR3 towardsOrigin(0.0f, 20.0f, -10.0f);
    D3DXVec3Normalize(&towardsOrigin, &towardsOrigin);
    EXPECT_NEAR(1.0f, D3DXVec3Dot(&looking, &towardsOrigin), 1e-4f);

    // The environment.
    ASSERT_TRUE(scene.has_environment());
    EXPECT_FLOAT_EQ(0.3f, scene.environment().ambient().b());
    EXPECT_EQ("bb_Tree", scene.environment().ambientexcludedobject(0));
}

TEST_F(ScenePackFiles, ObjectsBuildFromThePacksRecords)
{
    const ScenePack::Scene scene = Load("TestScene.Vexa");
    const ScenePack::GeomObject* crate = FindObject(scene, "Crate");
    ASSERT_NE(nullptr, crate);
    Object object(crate->object());
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3}), object.GetSlotTable());
    EXPECT_NEAR(0.067f, object.GetKeyTimes()[2], 1e-6f);
    EXPECT_FLOAT_EQ(1.0f, object.GetLocalMatrix()._43);
    EXPECT_FLOAT_EQ(4.0f, object.GetKeyMatrices()[3]._43);

    Object camera(scene.camera(0).object());
    EXPECT_TRUE(camera.HasMatrixAnimation());
    Object sun(scene.light(0).object());
    EXPECT_FALSE(sun.HasMatrixAnimation());
}

TEST_F(ScenePackFiles, PackedAndUnpackedMatricesParseAlike)
{
    bool found = false;
    const std::string unpacked = ReadWhole(m_Disk, "TestScene.Vexa", &found);
    const std::string packed = ReadWhole(m_Disk, "TestScenePacked.Vexa", &found);
    ASSERT_TRUE(found);
    EXPECT_LT(packed.size(), unpacked.size()) << "one tag per matrix instead of one per value";

    ScenePack::Scene a, b;
    ASSERT_TRUE(ParseScene(unpacked, &a));
    ASSERT_TRUE(ParseScene(packed, &b));
    // Both encodings parse to the same message, and re-serializing writes the unpacked form. So
    // the packed file serializes back to exactly the unpacked file's bytes.
    EXPECT_EQ(a.SerializeAsString(), b.SerializeAsString());
    EXPECT_EQ(unpacked, b.SerializeAsString()) << "our schema writes matrices unpacked";

    // The same matrix in both forms, byte by byte: field 1, wire type 5 per value, or wire type 2.
    std::string oneByOne, together;
    std::string values;
    for (int i = 0; i < 16; ++i)
    {
        const float v = static_cast<float>(i) * 0.5f;
        char bytes[4];
        memcpy(bytes, &v, 4);
        oneByOne += '\x0D';
        oneByOne.append(bytes, 4);
        values.append(bytes, 4);
    }
    // The packed form is a single tag followed by the length 0x40, which covers the 64 value bytes
    // of the sixteen 4-byte floats built above.
    together = std::string("\x0A\x40", 2) + values;
    ScenePack::Matrix m1, m2;
    ASSERT_TRUE(m1.ParseFromString(oneByOne));
    ASSERT_TRUE(m2.ParseFromString(together));
    ASSERT_EQ(16, m2.values_size());
    D3DXMATRIX d1, d2;
    MatrixFromRecord(&d1, m1);
    MatrixFromRecord(&d2, m2);
    EXPECT_EQ(0, memcmp(&d1, &d2, sizeof d1));
    // The sixteenth value, 15 × 0.5 = 7.5, ends up in _44.
    EXPECT_FLOAT_EQ(7.5f, d2._44);
}

TEST_F(ScenePackFiles, AnEmptyFileIsAPackOfNothing)
{
    bool found = false;
    const std::string bytes = ReadWhole(m_Disk, "Empty.Vexa", &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(0u, bytes.size());
    ScenePack::Scene scene;
    // An empty byte string is a valid message with every field absent.
    EXPECT_TRUE(ParseScene(bytes, &scene));
    EXPECT_EQ(0, ElementCount(scene));
    EXPECT_FALSE(scene.has_environment());
}

TEST_F(ScenePackFiles, DirectoryPackThroughThePackStorage)
{
    Storage::CVexaFileStorage pack;
    ASSERT_TRUE(pack.Open(&m_Disk, "TestSceneDirectory.Vexa"));

    std::vector<std::string> objects;
    // Keys in the directory pack join an element name and its kind with '+', so this pattern
    // matches only object records.
    EXPECT_TRUE(pack.FindFiles(".*\\+object", &objects));
    EXPECT_EQ(9u, objects.size());

    // Same name, two kinds: two keys.
    auto open = [&](const char* key) {
        bool found = false;
        std::string bytes = ReadWhole(pack, key, &found);
        EXPECT_TRUE(found) << key;
        return bytes;
    };
    ScenePack::Material material;
    ASSERT_TRUE(material.ParseFromString(open("Ground+material")));
    EXPECT_EQ("Ground", material.name());
    ScenePack::GeomObject ground;
    ASSERT_TRUE(ground.ParseFromString(open("Ground+object")));
    EXPECT_EQ(530, ground.meshframe(0).mesh(0).vertexformat());

    ScenePack::GeomObject crate;
    ASSERT_TRUE(crate.ParseFromString(open("Crate+object")));
    EXPECT_EQ(4, crate.object().matrixframe_size());
    ScenePack::Light spot;
    ASSERT_TRUE(spot.ParseFromString(open("Spot+light")));
    EXPECT_EQ(ScenePack::Light::SPOT, spot.type());
    ScenePack::Camera top;
    ASSERT_TRUE(top.ParseFromString(open("CameraTop+camera")));
    EXPECT_EQ(16, top.projectionmatrix().values_size());
    ScenePack::Environment environment;
    ASSERT_TRUE(environment.ParseFromString(open("Environment+environment")));
    EXPECT_FLOAT_EQ(0.25f, environment.ambient().r());

    // Images are plain files under their names.
    const std::string png = open("checker.png");
    // Checks the PNG file signature in the first four bytes.
    EXPECT_EQ(0, png.compare(0, 4, "\x89PNG"));

    // A bare name without its kind is not a key.
    EXPECT_EQ(nullptr, pack.OpenFile("Ground"));
}
