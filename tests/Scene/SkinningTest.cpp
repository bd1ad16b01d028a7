// Skinning kernels, the software skinning modifier, bone data for hardware skinning and
// tangent frames.
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Scene.h>
#include <Engine/SkeletalAnimation.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "SkinningSupport.h"

namespace
{
// The comma expression runs EnableTestingTimer during static initialisation, before any test in
// this file, so the tests below can move the global clock themselves through AdvanceClock.
const bool s_bTestingClock = (EnableTestingTimer(), true);

typedef SkeletalAnimationModifierSSE Skinning;

// The modifier tests advance the clock between hierarchy updates, because
// ModifierSkinsIntoWorldSpaceAndSkipsStillFrames shows that an update at an unchanged time leaves
// the skinned vertices alone. The sum is narrowed to float before it is stored.
void AdvanceClock(double seconds)
{
    GetGlobalTimer()->SetTime(static_cast<float>(GetGlobalTimer()->GetTime() + seconds));
}

float Random(float low, float high)
{
    // Uniform over [low, high] with both ends reachable, since std::rand() may return RAND_MAX;
    // the sequence repeats for a given seed, so VectorKernelsMatchTheReference fails the same way
    // on every run.
    return low + (high - low) * static_cast<float>(std::rand()) / RAND_MAX;
}

// An affine matrix: rotation about a random axis, scale near 1 and a move.
D3DXMATRIX RandomBone()
{
    D3DXMATRIX rotation, scale, move, result;
    // The z component is at least 0.1, so the axis is never the zero vector whatever x and y come
    // out as.
    D3DXVECTOR3 axis(Random(-1, 1), Random(-1, 1), Random(0.1f, 1));
    D3DXMatrixRotationAxis(&rotation, &axis, Random(-3, 3));
    D3DXMatrixScaling(&scale, Random(0.5f, 2), Random(0.5f, 2), Random(0.5f, 2));
    D3DXMatrixTranslation(&move, Random(-50, 50), Random(-50, 50), Random(-50, 50));
    // Under the row-vector convention of D3DX the point is scaled first, then rotated, then moved,
    // so the result is affine with a last column of (0, 0, 0, 1), like a bone matrix.
    result = scale * rotation * move;
    return result;
}

bool Near(float expected, float actual)
{
    // Relative tolerance with a floor of 1e-5: for an expected 200 the allowed gap is 0.002, for
    // an expected 0.3 it is 1e-5. A NaN on either side makes the comparison false, so it counts as
    // a mismatch.
    return std::fabs(expected - actual) <= 1e-5f * std::max(1.0f, std::fabs(expected));
}
} // namespace

// The vector kernels against the plain reference: vertex counts that are and are not
// multiples of four, every number of influences, 255 entries between and after used ones,
// both record widths, with and without tangent frames; nothing written past each vertex.
TEST(SkinningKernel, VectorKernelsMatchTheReference)
{
    // A fixed seed makes the palette, the vertices and the bone indices the same on every run.
    std::srand(29);
    // One matrix for every slot the kernels can index; the case with 255 bones draws indices up to
    // 254, the highest index that is not the unused marker 255.
    std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>> palette(Skinning::BoneSlots);
    for (D3DXMATRIX& m : palette)
        m = RandomBone();

    const struct
    {
        unsigned vertices;
        int bones;      // palette indices used: 0 .. bones - 1
        int influences; // per vertex, 0 .. 4
        bool gaps;      // a 255 before the last used index
        unsigned stride;
        bool tangents;
    } cases[] = {
        {1, 1, 1, false, 64, false},  {3, 2, 2, false, 64, false},   {4, 30, 4, false, 64, true},
        {5, 30, 3, false, 64, false}, {7, 30, 4, true, 80, true},    {13, 254, 4, false, 80, false},
        {10, 30, 0, false, 64, true}, {6, 3, 2, true, 64, false},    {9, 255, 1, false, 80, true},
    };
    // The cases cover vertex counts of 1, 3, 4, 5, 6, 7, 9, 10 and 13, so runs of four and
    // remainders of one to three both occur, and both source strides appear with and without
    // tangent frames.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.vertices << " vertices, " << c.bones << " bones, " << c.influences
                                        << " influences, stride " << c.stride);
        std::vector<BYTE, AlignedAllocator<BYTE>> source(c.vertices * c.stride, 0);
        std::vector<BYTE, AlignedAllocator<BYTE>> frames(c.vertices * 32, 0);
        for (unsigned i = 0; i < c.vertices; ++i)
        {
            // Each source record is read as a TSkinVertex at the start of its stride; the 80-byte
            // cases also fill texCoord2 and texCoord3, which only fit in that wider stride.
            Skinning::TSkinVertex& v = *reinterpret_cast<Skinning::TSkinVertex*>(&source[i * c.stride]);
            v.position[0] = Random(-100, 100);
            v.position[1] = Random(-100, 100);
            v.position[2] = Random(-100, 100);
            v.position[3] = 1.0f;
            v.normal[0] = Random(-1, 1);
            v.normal[1] = Random(-1, 1);
            v.normal[2] = Random(-1, 1);
            float sum = 0.0f;
            for (int j = 0; j < 4; ++j)
            {
                v.weights[j] = Random(0.1f, 1);
                sum += v.weights[j];
            }
            // All four weights are filled and normalised to sum 1 whatever the influence count, so
            // slots marked 255 still carry non-zero weights, and the kernels are compared with the
            // reference on such input.
            for (float& w : v.weights)
                w /= sum;
            memset(v.indices, 255, 4);
            v.count = c.influences;
            for (int j = 0; j < c.influences; ++j)
                v.indices[j] = static_cast<uint8_t>(std::rand() % c.bones);
            // For four influences the indices become a, b, 255, d with a count of 3, so the count
            // is the number of used slots and the 255 sits between them; for two influences the
            // used index follows a leading 255.
            if (c.gaps && c.influences >= 2)
            {
                v.indices[c.influences - 2] = 255;
                v.count = c.influences - 1;
            }
            v.texCoord1[0] = Random(0, 1);
            v.texCoord1[1] = Random(0, 1);
            if (c.stride > 64)
                for (float& t : {std::ref(v.texCoord2[0]), std::ref(v.texCoord2[1]), std::ref(v.texCoord3[0]),
                                 std::ref(v.texCoord3[1])})
                    t = Random(0, 1);
            // A 32-byte frame is eight floats; float 3 is set to 1 and float 7 to 0, and the
            // kernels must hand back exactly these values.
            float* f = reinterpret_cast<float*>(&frames[i * 32]);
            for (int k = 0; k < 8; ++k)
                f[k] = Random(-1, 1);
            f[3] = 1.0f;
            f[7] = 0.0f;
        }

        // A destination stride with room to spare, filled with a marker.
        const unsigned destinationStride = 56;
        // The kernels write 32 bytes per vertex for the 64-byte records and 48 for the 80-byte
        // ones; the 56-byte destination leaves spare bytes after either, and those must keep the
        // 0xCD marker.
        const unsigned written = c.stride > 64 ? 48 : 32;
        std::vector<BYTE> vector(c.vertices * destinationStride, 0xCD), reference(vector);
        std::vector<BYTE> vectorFrames(c.vertices * 32, 0xCD), referenceFrames(vectorFrames);
        if (c.tangents)
            Skinning::SkinVerticesWithTangents(c.vertices, source.data(), c.stride, frames.data(), vector.data(),
                                               destinationStride, vectorFrames.data(), palette.data());
        else
            Skinning::SkinVertices(c.vertices, source.data(), c.stride, vector.data(), destinationStride,
                                   palette.data());
        // The reference is given null frame pointers when the case has no tangents, so it runs the
        // same path as SkinVertices.
        Skinning::SkinVerticesReference(c.vertices, source.data(), c.stride, c.tangents ? frames.data() : nullptr,
                                        reference.data(), destinationStride,
                                        c.tangents ? referenceFrames.data() : nullptr, palette.data());
        for (unsigned i = 0; i < c.vertices; ++i)
        {
            const float* a = reinterpret_cast<const float*>(&reference[i * destinationStride]);
            const float* b = reinterpret_cast<const float*>(&vector[i * destinationStride]);
            // With 32 bytes written this checks 8 floats, with 48 bytes 12.
            for (unsigned k = 0; k < written / 4; ++k)
                EXPECT_TRUE(Near(a[k], b[k])) << "vertex " << i << " float " << k << ": " << a[k] << " / " << b[k];
            for (unsigned k = written; k < destinationStride; ++k)
                ASSERT_EQ(0xCD, vector[i * destinationStride + k]) << "vertex " << i << " byte " << k;
            if (c.tangents)
            {
                const float* ta = reinterpret_cast<const float*>(&referenceFrames[i * 32]);
                const float* tb = reinterpret_cast<const float*>(&vectorFrames[i * 32]);
                for (int k = 0; k < 8; ++k)
                    EXPECT_TRUE(Near(ta[k], tb[k])) << "vertex " << i << " frame float " << k;
                // Exact comparisons: the w values of the frame must come through unchanged, not
                // just close.
                EXPECT_EQ(1.0f, tb[3]);
                EXPECT_EQ(0.0f, tb[7]);
            }
            // Without influences the vertex stays where it was set up.
            if (c.influences == 0)
            {
                const Skinning::TSkinVertex& v =
                    *reinterpret_cast<const Skinning::TSkinVertex*>(&source[i * c.stride]);
                // Float 5 of the output is the normal's z, following the output order of position,
                // normal and texture coordinates that OneFullInfluenceIsThatBoneExactly spells
                // out.
                EXPECT_EQ(v.position[0], b[0]);
                EXPECT_EQ(v.normal[2], b[5]);
            }
        }
    }
}

// A single weight of 1 on bone 7, a pure move by (1, 2, 3): the position (10, 20, 30) comes out as
// (11, 22, 33), the normal is left unchanged by the move, and the texture coordinates are copied,
// all compared for exact equality.
TEST(SkinningKernel, OneFullInfluenceIsThatBoneExactly)
{
    std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>> palette(Skinning::BoneSlots);
    D3DXMatrixIdentity(&palette[0]);
    D3DXMatrixTranslation(&palette[7], 1, 2, 3);
    Skinning::TSkinVertex v = {};
    v.position[0] = 10;
    v.position[1] = 20;
    v.position[2] = 30;
    v.position[3] = 1;
    v.normal[2] = 1;
    v.weights[0] = 1;
    v.count = 1;
    // Marks every slot unused before naming the one bone, so the three other slots are 255 and the
    // count of 1 matches.
    memset(v.indices, 255, 4);
    v.indices[0] = 7;
    v.texCoord1[0] = 0.25f;
    v.texCoord1[1] = 0.75f;
    float out[8];
    // The source stride of 64 is the TSkinVertex record width, and the destination stride of 32
    // fits exactly the eight floats written.
    Skinning::SkinVertices(1, reinterpret_cast<const BYTE*>(&v), 64, reinterpret_cast<BYTE*>(out), 32,
                           palette.data());
    const float expected[8] = {11, 22, 33, 0, 0, 1, 0.25f, 0.75f};
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(expected[k], out[k]) << k;
}

// ---------------------------------------------------------------------------
// Meshes with blend data

namespace
{
// Each test gets fresh vertex and index buffer managers and its own scene; TearDown drops the
// scene first and deletes the managers afterwards, the reverse of SetUp.
class SkinnedMeshTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        m_pScene.reset(new Scene(m_pDevice));
    }
    void TearDown() override
    {
        m_pScene.reset();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }

    // Bone01 at the origin, Bone02 two units along x under it.
    void AddSkeleton(const std::string& suffix = "")
    {
        // The suffix lets a second skeleton with distinct names share the scene, as
        // BonesResolveAgainstTheBindPoseAndFollowSuffixes needs; m_pRoot and m_pChild always point
        // to the skeleton added last.
        m_pRoot = MakeBone("Bone01" + suffix, TranslationMatrix(0, 0, 0), nullptr);
        m_pChild = MakeBone("Bone02" + suffix, TranslationMatrix(2, 0, 0), m_pRoot);
        m_pScene->AddObject(m_pRoot);
        m_pScene->AddObject(m_pChild);
    }

    GeomObject* AddBox(const std::string& name, const D3DXMATRIX& matrix = TranslationMatrix(0, 0, 0))
    {
        // The box always names Bone01 and Bone02 without a suffix, so it binds to the unsuffixed
        // skeleton until a suffix is appended to the mesh's bone names.
        GeomObject* box = new GeomObject(GeomRecord(name, BentBoxRecord("Bone01", "Bone02"), matrix), m_pScene.get());
        box->MakeDynamic();
        m_pScene->AddObject(box);
        return box;
    }

    void UpdateScene()
    {
        m_pScene->GetRoot()->UpdateHierarchy();
    }

    std::unique_ptr<Scene> m_pScene;
    Object* m_pRoot = nullptr;
    Object* m_pChild = nullptr;
};

const float* VertexAt(const Mesh& mesh, const BYTE* data, uint32_t i)
{
    // The index is widened to size_t before the multiplication, so a large vertex index times the
    // stride is not computed in 32 bits.
    return reinterpret_cast<const float*>(data + static_cast<size_t>(i) * mesh.GetStride());
}
} // namespace

TEST_F(SkinnedMeshTest, BoneInfoVerticesFromSkinRecords)
{
    // Each case is a stored vertex and the bone-info record expected for it: a slot whose index is
    // 255 becomes weight 0 and index 0. Only three weights are stored, so in the fourth case index
    // 9 in the last slot is kept with no weight of its own.
    const struct
    {
        float weights[3];
        uint8_t indices[4];
        float infoWeights[3];
        uint8_t infoIndices[4];
    } cases[] = {
        {{1, 0.2f, 0.3f}, {3, 255, 255, 255}, {1, 0, 0}, {3, 0, 0, 0}},
        {{0.5f, 0.25f, 0.25f}, {0, 1, 2, 255}, {0.5f, 0.25f, 0.25f}, {0, 1, 2, 0}},
        {{0.4f, 0.3f, 0.2f}, {5, 6, 7, 8}, {0.4f, 0.3f, 0.2f}, {5, 6, 7, 8}},
        {{0.6f, 0.4f, 0.1f}, {255, 4, 255, 9}, {0, 0.4f, 0}, {0, 4, 0, 9}},
        {{0.7f, 0.2f, 0.1f}, {255, 255, 255, 255}, {0, 0, 0}, {0, 0, 0, 0}},
    };
    std::vector<BlendedVertex> vertices;
    for (const auto& c : cases)
    {
        BlendedVertex v = {};
        memcpy(v.w, c.weights, sizeof(v.w));
        memcpy(v.bi, c.indices, 4);
        v.n[2] = 1;
        vertices.push_back(v);
    }
    // Five vertices but one triangle over the first three; the bone-info buffer still holds a
    // record for every vertex.
    GeomObject* owner = new GeomObject(GeomRecord("Skin", BlendedRecord(vertices, {0, 1, 2}, {{"Bone01", 0}})),
                                       m_pScene.get());
    m_pScene->AddObject(owner);
    Mesh* mesh = owner->GetMesh(0);
    // Set to true first, so the check after enabling hardware skinning shows that enabling it
    // switched the visibility test off.
    mesh->m_bVisibilityTest = true;
    EXPECT_FALSE(mesh->GetBoneInfoBuffer());
    owner->SetEnableHardwareSkinning(true);
    EXPECT_TRUE(owner->IsHardwareSkinningEnabled());
    ASSERT_TRUE(mesh->GetBoneInfoBuffer());
    EXPECT_FALSE(mesh->m_bVisibilityTest);
    EXPECT_EQ("BoneInfo", mesh->GetBoneInfoBuffer()->GetName());
    EXPECT_EQ(static_cast<DWORD>(D3DFVF_XYZ | D3DFVF_DIFFUSE), mesh->GetBoneInfoBuffer()->GetFormat());
    EXPECT_EQ(0u, mesh->GetBoneInfoBuffer()->GetUsage());
    // A record is three float weights (12 bytes) and four index bytes, 16 bytes in all, so five
    // vertices give 80.
    ASSERT_EQ(16u * 5, mesh->GetBoneInfoBuffer()->GetSize());
    const BYTE* info = static_cast<const BYTE*>(mesh->GetBoneInfoBuffer()->Lock(false));
    for (size_t i = 0; i < 5; ++i)
    {
        const float* w = reinterpret_cast<const float*>(info + 16 * i);
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(cases[i].infoWeights[j], w[j]) << "record " << i << " weight " << j;
        for (int j = 0; j < 4; ++j)
            EXPECT_EQ(cases[i].infoIndices[j], info[16 * i + 12 + j]) << "record " << i << " index " << j;
    }

    // Off again: the buffer stays, and so does the switched-off visibility test.
    std::shared_ptr<CManagedVertexBuffer> buffer = mesh->GetBoneInfoBuffer();
    owner->SetEnableHardwareSkinning(false);
    EXPECT_FALSE(owner->IsHardwareSkinningEnabled());
    EXPECT_EQ(buffer, mesh->GetBoneInfoBuffer());
    EXPECT_FALSE(mesh->m_bVisibilityTest);
    // An object without meshes counts as hardware-skinned.
    EXPECT_TRUE(GeomObject("Empty").IsHardwareSkinningEnabled());
}

TEST_F(SkinnedMeshTest, BonesResolveAgainstTheBindPoseAndFollowSuffixes)
{
    AddSkeleton();
    AddSkeleton("_2");
    // The box's own key is a move by 1 along x, which enters the bone offsets below.
    GeomObject* box = AddBox("Box", TranslationMatrix(1, 0, 0));
    Mesh* mesh = box->GetMesh(0);
    // Bind pose: the first key of the object and of each ancestor.
    D3DXMATRIX bind = GetBindPoseWorldMatrix(m_pChild);
    ExpectMatrixNear(TranslationMatrix(2, 0, 0), bind);

    mesh->ResolveBones();
    ASSERT_EQ(2u, mesh->GetBoneObjects().size());
    // The first resolution finds the unsuffixed Bone01, since the mesh's names carry no suffix
    // yet.
    EXPECT_EQ("Bone01", mesh->GetBoneObjects()[0]->GetName());
    // Offset of bone 1: owner bind (x + 1) times the inverse of the bone's bind (x - 2).
    ExpectMatrixNear(TranslationMatrix(-1, 0, 0), mesh->GetBoneOffsets()[1]);

    // Appending the suffix marks the bones unresolved, so the next ResolveBones looks the objects
    // up again under the new names.
    mesh->AppendBoneNameSuffix("_2");
    EXPECT_FALSE(mesh->AreBonesResolved());
    EXPECT_EQ("Bone02_2", mesh->GetBones()[1].m_strName);
    mesh->ResolveBones();
    EXPECT_EQ(m_pChild, mesh->GetBoneObjects()[1]);
    EXPECT_TRUE(mesh->AreBonesResolved());

    // A bone naming no object is skipped with an identity offset.
    mesh->AppendBoneNameSuffix("_missing");
    mesh->ResolveBones();
    EXPECT_EQ(nullptr, mesh->GetBoneObjects()[0]);
    ExpectMatrixNear(TranslationMatrix(0, 0, 0), mesh->GetBoneOffsets()[0]);
}

TEST_F(SkinnedMeshTest, ModifierSkinsIntoWorldSpaceAndSkipsStillFrames)
{
    AddSkeleton();
    GeomObject* box = AddBox("Box", TranslationMatrix(0, 0, 5));
    UpdateScene();
    Skinning modifier(m_pScene.get());
    box->AddModifier(&modifier);
    Mesh* mesh = box->GetMesh(0);
    // A copy of the vertices as set up, taken before any skinning, to compare with what the
    // modifier later writes into the vertex buffer.
    const std::vector<BYTE> setUp(mesh->GetVertexData().get(),
                                  mesh->GetVertexData().get() + mesh->GetNumVertices() * mesh->GetStride());

    // The modifier only does its set-up and first skinning once the clock has moved.
    AdvanceClock(0.1);
    UpdateScene();
    ASSERT_TRUE(modifier.IsSetUp());
    EXPECT_EQ(2, modifier.GetBoneCount());
    ASSERT_EQ(1u, modifier.GetSkins().size());
    EXPECT_EQ(64, modifier.GetSkins()[0].stride);
    // The vertices are skinned into world space, so the box's world matrix becomes the identity
    // and its move of 5 along z now lies in the vertices themselves.
    ExpectMatrixNear(TranslationMatrix(0, 0, 0), box->GetWorldMatrix());
    // At rest the skeleton reproduces the set-up pose, in world space (z moved by 5).
    const BYTE* skinned = static_cast<const BYTE*>(mesh->GetVertexBuffer()->Lock(false));
    for (uint32_t i = 0; i < mesh->GetNumVertices(); ++i)
    {
        const float* a = VertexAt(*mesh, setUp.data(), i);
        const float* b = VertexAt(*mesh, skinned, i);
        // At rest, x must match, z must gain the owner's move of 5, and float 6, which lies past
        // position and normal, must come through unchanged.
        EXPECT_NEAR(a[0], b[0], 1e-5f);
        EXPECT_NEAR(a[2] + 5.0f, b[2], 1e-5f);
        EXPECT_NEAR(a[6], b[6], 1e-6f);
    }

    // Bend the second bone by 90 degrees about z: the far end turns to +y.
    D3DXMATRIX bend;
    D3DXMatrixRotationZ(&bend, D3DX_PI / 2);
    // The rotation is applied before the move, so the second bone turns about its own origin at x
    // = 2.
    m_pChild->SetLocalMatrix(bend * TranslationMatrix(2, 0, 0));
    // Same frame: nothing moves, but the world matrix is still the identity.
    box->SetWorldMatrix(TranslationMatrix(0, 0, 5));
    m_pScene->GetRoot()->UpdateHierarchy();
    ExpectMatrixNear(TranslationMatrix(0, 0, 0), box->GetWorldMatrix());
    // Vertex 9 is ring 4, edge 1 of the first side, at x = 4; without a clock step it stays where
    // the rest pose put it.
    EXPECT_NEAR(4.0f, VertexAt(*mesh, skinned, 9)[0], 1e-5f); // still straight

    AdvanceClock(0.1);
    UpdateScene();
    for (uint32_t i = 0; i < mesh->GetNumVertices(); ++i)
    {
        const float* a = VertexAt(*mesh, setUp.data(), i);
        const float* b = VertexAt(*mesh, skinned, i);
        // The ring at x = 4 follows bone 1 alone: relative to the bone it sits at (2, y), a
        // quarter turn about z takes that to (-y, 2), and adding the bone's origin (2, 0) gives (2
        // - y, 2), with z still moved by 5.
        if (a[0] > 3.5f)
        {
            // x = 4 at rest: 2 along the bent bone, so (2 - y, 2, z).
            EXPECT_NEAR(2.0f - a[1], b[0], 1e-4f) << i;
            EXPECT_NEAR(2.0f, b[1], 1e-4f) << i;
            EXPECT_NEAR(a[2] + 5.0f, b[2], 1e-4f) << i;
        }
        else if (a[0] < 1.5f)
        {
            EXPECT_NEAR(a[0], b[0], 1e-5f) << i;
        }
    }

    // Disabled: vertices and world matrix are left alone.
    modifier.SetEnabled(false);
    box->SetWorldMatrix(TranslationMatrix(0, 0, 5));
    m_pChild->SetLocalMatrix(TranslationMatrix(2, 0, 0));
    AdvanceClock(0.1);
    UpdateScene();
    // _43 is the z move; with the modifier disabled it stays at 5 instead of being folded into the
    // vertices.
    EXPECT_NEAR(5.0f, box->GetWorldMatrix()._43, 1e-6f);
    // The modifier is a local of this test, so it is detached from the box before it is destroyed
    // at the end of the scope.
    box->RemoveModifier(&modifier);
}

TEST_F(SkinnedMeshTest, SetUpWeightsAndReportedFaults)
{
    CSceneLogCapture log;
    AddSkeleton();
    // Stored weights and the fourth weight they leave.
    const struct
    {
        float w[3];
        // The fourth weight is 1 minus the three stored ones, without clamping: 1 - (0.5 + 0.3 +
        // 0.1) = 0.1, 1 - 1.2 = -0.2, 1 - 1 = 0.
        float expected[4];
    } cases[] = {
        {{0.5f, 0.3f, 0.1f}, {0.5f, 0.3f, 0.1f, 0.1f}},
        {{0.4f, 0.4f, 0.4f}, {0.4f, 0.4f, 0.4f, -0.2f}},
        {{1, 0, 0}, {1, 0, 0, 0}},
    };
    std::vector<BlendedVertex> vertices;
    for (const auto& c : cases)
    {
        BlendedVertex v = {};
        memcpy(v.w, c.w, sizeof(v.w));
        v.bi[0] = 0;
        v.bi[1] = 1;
        v.bi[2] = 255;
        v.bi[3] = 255;
        v.n[2] = 1;
        vertices.push_back(v);
    }
    // The second bone twice: the second entry is reported and the first kept.
    GeomObject* box = new GeomObject(
        GeomRecord("Weights", BlendedRecord(vertices, {0, 1, 2}, {{"Bone01", 0}, {"Bone02", 1}, {"Bone01", 1},
                                                                   {"NoSuchBone", 2}})),
        m_pScene.get());
    m_pScene->AddObject(box);
    Skinning modifier(m_pScene.get());
    // Setup is called directly, without a clock step, so the skins can be inspected without any
    // skinning pass.
    modifier.Setup(box);
    ASSERT_EQ(1u, modifier.GetSkins().size());
    for (size_t i = 0; i < 3; ++i)
    {
        const auto& v = *reinterpret_cast<const Skinning::TSkinVertex*>(modifier.GetSkins()[0].vertices.data() + 64 * i);
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(cases[i].expected[j], v.weights[j], 1e-5f) << i << " " << j;
        // Two slots name bones and two are 255, so every vertex counts two influences.
        EXPECT_EQ(2, v.count);
    }
    EXPECT_EQ(1u, log.CountOf("Error: bone Bone01 with index 1 is already present!\n"));
    // Index 1 keeps its first entry, Bone02, and the later Bone01 entry with the same index is
    // only reported.
    EXPECT_EQ(m_pChild, modifier.GetBone(1).object);
    EXPECT_EQ(1u, log.CountOf("Error: can't find bone object NoSuchBone\n"));
    // Only indices 0 and 1 resolve: the duplicate is dropped and NoSuchBone is not found.
    EXPECT_EQ(2, modifier.GetBoneCount());

    // A mesh without blend data gets no skin.
    ScenePack::Mesh plain;
    plain.set_vertexformat(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1);
    plain.set_numvertices(3);
    plain.set_vertices(std::string(3 * 32, '\0'));
    plain.set_numindices(3);
    plain.set_indices(std::string("\0\0\1\0\2\0", 6));
    GeomObject* unskinned = new GeomObject(GeomRecord("Plain", plain), m_pScene.get());
    m_pScene->AddObject(unskinned);
    // Each Setup call rebuilds the skin list, so a mesh without blend data leaves it empty.
    modifier.Setup(unskinned);
    EXPECT_TRUE(modifier.GetSkins().empty());
    EXPECT_EQ(1u, log.CountOf("Error: mesh 0 of object Plain doesn't contain bones!\n"));

    // A vertex too short for what the kernel writes is refused with one line, however often.
    std::vector<BlendedVertex> one(3);
    ScenePack::Mesh narrow = BlendedRecord(one, {0, 1, 2}, {{"Bone01", 0}});
    narrow.set_vertexformat(D3DFVF_XYZB4 | D3DFVF_LASTBETA_UBYTE4 | D3DFVF_NORMAL);
    // Without texture coordinates a stored blended vertex is ten floats (position, three weights,
    // packed indices, normal), 40 bytes.
    narrow.set_vertices(std::string(3 * 40, '\0'));
    GeomObject* short_ = new GeomObject(GeomRecord("Narrow", narrow), m_pScene.get());
    m_pScene->AddObject(short_);
    // The mesh vertex keeps only position and normal, 24 bytes, less than the 32 the kernel writes
    // per vertex.
    ASSERT_EQ(24u, short_->GetMesh(0)->GetStride());
    modifier.Setup(short_);
    // Set up twice to show that the refusal is logged only once, as the single count below checks.
    modifier.Setup(short_);
    EXPECT_TRUE(modifier.GetSkins().empty());
    EXPECT_EQ(1u, log.CountOf("Error: mesh 0 of object Narrow: vertex format 0x00000012 cannot be skinned\n"));
}

// A vertex whose bones carry no weight, or weights that are no numbers, would skin to NaN: its
// bones share it evenly, and the mesh is reported once.
TEST_F(SkinnedMeshTest, WeightlessBonesShareTheVertex)
{
    CSceneLogCapture log;
    AddSkeleton();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each case gives stored weights, bone indices and the four weights the set-up must produce:
    // zero weights on one bone give that bone 1, on two bones 0.5 each, a NaN weight gives its
    // single bone 1, and a real weight of 0.25 keeps 0.25 with the remaining 0.75 as the fourth
    // weight.
    const struct
    {
        float w[3];
        uint8_t bones[4];
        float expected[4];
    } cases[] = {
        {{0, 0, 0}, {0, 255, 255, 255}, {1, 0, 0, 0}},
        {{0, 0, 0}, {0, 1, 255, 255}, {0.5f, 0.5f, 0, 0}},
        {{nan, 0, 0}, {1, 255, 255, 255}, {1, 0, 0, 0}},
        {{0.25f, 0, 0}, {0, 255, 255, 255}, {0.25f, 0, 0, 0.75f}},
    };
    std::vector<BlendedVertex> vertices;
    for (const auto& c : cases)
    {
        BlendedVertex v = {};
        memcpy(v.w, c.w, sizeof(v.w));
        memcpy(v.bi, c.bones, sizeof(v.bi));
        v.p[0] = 1;
        v.n[2] = 1;
        vertices.push_back(v);
    }
    // Two triangles, {0, 1, 2} and {1, 2, 3}, so all four vertices are in use.
    GeomObject* box = new GeomObject(
        GeomRecord("Weightless", BlendedRecord(vertices, {0, 1, 2, 1, 2, 3}, {{"Bone01", 0}, {"Bone02", 1}})),
        m_pScene.get());
    m_pScene->AddObject(box);
    Skinning modifier(m_pScene.get());
    modifier.Setup(box);
    ASSERT_EQ(1u, modifier.GetSkins().size());
    // An identity palette, so a vertex with finite weights that sum to 1 must skin back to its own
    // position, as the checks below require.
    std::vector<D3DXMATRIX, AlignedAllocator<D3DXMATRIX>> palette(Skinning::BoneSlots);
    for (D3DXMATRIX& bone : palette)
        D3DXMatrixIdentity(&bone);
    for (size_t i = 0; i < 4; ++i)
    {
        const BYTE* record = modifier.GetSkins()[0].vertices.data() + 64 * i;
        const auto& v = *reinterpret_cast<const Skinning::TSkinVertex*>(record);
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(cases[i].expected[j], v.weights[j], 1e-5f) << i << " " << j;
        float out[8];
        Skinning::SkinVertices(1, record, 64, reinterpret_cast<BYTE*>(out), 32, palette.data());
        for (int k = 0; k < 6; ++k)
            EXPECT_TRUE(std::isfinite(out[k])) << i << " " << k;
        EXPECT_NEAR(v.position[0], out[0], 1e-5f) << i;
    }
    // Three of the four vertices need their weights shared; the 0.25 vertex has weight of its own
    // and is not counted.
    EXPECT_EQ(1u, log.CountOf("Warning: mesh 0 of object Weightless: 3 vertices whose bones carry no weight\n"))
        << log.Text();
}

// ---------------------------------------------------------------------------
// Tangent frames

namespace
{
struct PlainVertex
{
    D3DXVECTOR3 p;
    D3DXVECTOR3 n;
    float u, v;
};

// The tangent and binormal start at zero for GenerateTangentFrames to fill in.
std::vector<TangentVertex> ToGenerator(const std::vector<PlainVertex>& vertices)
{
    std::vector<TangentVertex> out;
    for (const PlainVertex& v : vertices)
        out.push_back(TangentVertex{v.p, v.n, v.u, v.v, D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 0, 0)});
    return out;
}

// Every output frame is orthonormal and at right angles to its normal; the triangles keep
// their positions; the mapping names sources with the same position, normal and uv.
void ExpectSoundFrames(const std::vector<PlainVertex>& source, const std::vector<uint32_t>& sourceIndices,
                       const std::vector<TangentVertex>& out, const std::vector<uint32_t>& indices,
                       const std::vector<uint32_t>& mapping)
{
    // The mapping gives one source index per output vertex, and the index list keeps its length,
    // so no triangle is added or dropped.
    ASSERT_EQ(out.size(), mapping.size());
    ASSERT_EQ(sourceIndices.size(), indices.size());
    for (size_t i = 0; i < out.size(); ++i)
    {
        const TangentVertex& v = out[i];
        EXPECT_NEAR(1.0f, D3DXVec3Length(&v.tangent), 1e-4f);
        EXPECT_NEAR(1.0f, D3DXVec3Length(&v.binormal), 1e-4f);
        EXPECT_NEAR(0.0f, D3DXVec3Dot(&v.tangent, &v.normal), 1e-4f);
        EXPECT_NEAR(0.0f, D3DXVec3Dot(&v.binormal, &v.normal), 1e-4f);
        EXPECT_NEAR(0.0f, D3DXVec3Dot(&v.binormal, &v.tangent), 1e-4f);
        EXPECT_EQ(source[mapping[i]].p, v.position);
        // Only the first texture coordinate is compared with the source.
        EXPECT_EQ(source[mapping[i]].u, v.s);
    }
    for (size_t i = 0; i < indices.size(); ++i)
        EXPECT_EQ(source[sourceIndices[i]].p, out[indices[i]].position) << i;
}
} // namespace

TEST(TangentFrames, HardCubeCornersSplitAndASmoothSphereDoesNot)
{
    // A cube with four vertices a face.
    std::vector<PlainVertex> faces;
    std::vector<uint32_t> faceIndices;
    // For each axis and sign one face: the normal is that unit axis, the two other coordinates run
    // over ±1, and u and v map them from -1..1 to 0..1.
    for (int axis = 0; axis < 3; ++axis)
        for (int sign = -1; sign <= 1; sign += 2)
        {
            D3DXVECTOR3 n(0, 0, 0);
            reinterpret_cast<float*>(&n)[axis] = static_cast<float>(sign);
            const uint32_t base = static_cast<uint32_t>(faces.size());
            for (int k = 0; k < 4; ++k)
            {
                const float a = (k & 1) ? 1.f : -1.f, b = (k & 2) ? 1.f : -1.f;
                D3DXVECTOR3 p = n;
                reinterpret_cast<float*>(&p)[(axis + 1) % 3] = a;
                reinterpret_cast<float*>(&p)[(axis + 2) % 3] = b;
                faces.push_back({p, n, (a + 1) / 2, (b + 1) / 2});
            }
            // Two triangles per face over its corners 0, 1, 3 and 0, 3, 2.
            for (uint32_t index : {0u, 1u, 3u, 0u, 3u, 2u})
                faceIndices.push_back(base + index);
        }
    // The same cube over 8 shared corners with smooth normals: each corner touches three faces
    // at right angles, so its corners split into three vertices.
    std::vector<PlainVertex> cube;
    for (int i = 0; i < 8; ++i)
    {
        D3DXVECTOR3 p((i & 1) ? 1.f : -1.f, (i & 2) ? 1.f : -1.f, (i & 4) ? 1.f : -1.f);
        D3DXVECTOR3 n;
        D3DXVec3Normalize(&n, &p);
        // Texture coordinates that vary across every face.
        cube.push_back({p, n, (p.x + p.z) * 0.25f + 0.5f, (p.y - p.z) * 0.25f + 0.5f});
    }
    std::vector<uint32_t> cubeIndices;
    for (uint32_t index : faceIndices)
    {
        const D3DXVECTOR3& p = faces[index].p;
        // Maps each face corner to the shared corner with the same signs, so the smooth cube draws
        // the same 12 triangles over 8 vertices.
        cubeIndices.push_back((p.x > 0 ? 1 : 0) | (p.y > 0 ? 2 : 0) | (p.z > 0 ? 4 : 0));
    }
    std::vector<TangentVertex> vertices = ToGenerator(cube);
    std::vector<uint32_t> indices = cubeIndices, mapping;
    GenerateTangentFrames(vertices, indices, mapping);
    // 8 corners, each split into one vertex per touching face, give 24.
    EXPECT_EQ(24u, vertices.size());
    ExpectSoundFrames(cube, cubeIndices, vertices, indices, mapping);

    // With a vertex a face corner, it keeps its 24 vertices.
    vertices = ToGenerator(faces);
    indices = faceIndices;
    GenerateTangentFrames(vertices, indices, mapping);
    EXPECT_EQ(24u, vertices.size());
    ExpectSoundFrames(faces, faceIndices, vertices, indices, mapping);
    // On the +z face u runs along x: the tangent is +x.
    EXPECT_NEAR(1.0f, vertices[20].tangent.x, 1e-4f);

    // A latitude-longitude sphere with a seam column and smooth normals: no splits.
    std::vector<PlainVertex> sphere;
    std::vector<uint32_t> sphereIndices;
    const int slices = 16, stacks = 8;
    for (int stack = 0; stack <= stacks; ++stack)
        for (int slice = 0; slice <= slices; ++slice)
        {
            // 9 rows of 17 vertices; the last column repeats the first positions with u = 1, and
            // each pole row is one position with different u.
            const float phi = D3DX_PI * stack / stacks, theta = 2 * D3DX_PI * slice / slices;
            D3DXVECTOR3 p(std::sin(phi) * std::cos(theta), std::sin(phi) * std::sin(theta), std::cos(phi));
            sphere.push_back({p, p, static_cast<float>(slice) / slices, static_cast<float>(stack) / stacks});
        }
    for (int stack = 0; stack < stacks; ++stack)
        for (int slice = 0; slice < slices; ++slice)
        {
            // b is the vertex below a in the next row, so each cell becomes two triangles.
            const uint32_t a = stack * (slices + 1) + slice, b = a + slices + 1;
            for (uint32_t index : {a, b, a + 1, a + 1, b, b + 1})
                sphereIndices.push_back(index);
        }
    vertices = ToGenerator(sphere);
    indices = sphereIndices;
    GenerateTangentFrames(vertices, indices, mapping);
    // Smooth normals and a continuous mapping give no splits, so the vertex count stays at 153.
    EXPECT_EQ(sphere.size(), vertices.size());
    ExpectSoundFrames(sphere, sphereIndices, vertices, indices, mapping);
}

TEST_F(SkinnedMeshTest, TangentRunRebuildsTheMesh)
{
    // The bent box has hard edges already: no new vertices, but a tangent stream, a rebuilt
    // bone stream and buffers that draw the same triangles.
    AddSkeleton();
    GeomObject* box = AddBox("Box");
    Mesh* mesh = box->GetMesh(0);
    const uint32_t faces = mesh->GetNumFaces();
    ASSERT_FALSE(mesh->GetTangentBuffer());
    // Bones are resolved first, so the check below shows that the tangent run leaves them
    // unresolved again.
    mesh->ResolveBones();
    mesh->EnsureTangents();
    ASSERT_TRUE(mesh->GetTangentBuffer());
    EXPECT_EQ(faces, mesh->GetNumFaces());
    // The skin data is rebuilt to one entry per vertex of the rebuilt mesh.
    EXPECT_EQ(mesh->GetNumVertices(), mesh->GetSkinData().size());
    // One 32-byte frame per vertex, eight floats, laid out like the kernels' frames.
    EXPECT_EQ(32u * mesh->GetNumVertices(), mesh->GetTangentBuffer()->GetSize());
    EXPECT_EQ(static_cast<DWORD>(0xA0200), mesh->GetTangentBuffer()->GetFormat());
    EXPECT_EQ("Box_mesh00", mesh->GetTangentBuffer()->GetName());
    EXPECT_TRUE(mesh->GetBoneInfoBuffer());
    EXPECT_FALSE(mesh->AreBonesResolved());
    const float* frames = static_cast<const float*>(mesh->GetTangentBuffer()->Lock(false));
    const BYTE* device = static_cast<const BYTE*>(mesh->GetVertexBuffer()->Lock(false));
    const uint16_t* deviceIndices = static_cast<const uint16_t*>(mesh->GetIndexBuffer()->Lock(false));
    // The device buffers hold exactly the rebuilt CPU copies: 16-bit indices, three per face, so
    // faces times 6 bytes.
    EXPECT_EQ(0, memcmp(device, mesh->GetVertexData().get(), mesh->GetNumVertices() * mesh->GetStride()));
    EXPECT_EQ(0, memcmp(deviceIndices, mesh->GetIndexData().get(), faces * 6));
    for (uint32_t i = 0; i < mesh->GetNumVertices(); ++i)
    {
        EXPECT_EQ(1.0f, frames[8 * i + 3]);
        EXPECT_EQ(0.0f, frames[8 * i + 7]);
        // Along the box, u grows with x on the four sides.
        const float* normal = VertexAt(*mesh, mesh->GetVertexData().get(), i) + 3;
        // A normal with small x belongs to one of the four long sides, where u = ring / 4 grows
        // with x, so the tangent is about +x; the two end caps are skipped.
        if (std::fabs(normal[0]) < 0.5f)
        {
            EXPECT_NEAR(1.0f, frames[8 * i], 1e-4f) << i;
        }
    }
}
