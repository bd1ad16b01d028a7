/*
 * Tests a wave surface that moves the vertices of a "Water" grid mesh every frame. The fixture
 * builds flat grids from GridRecord, keeps them in m_Objects for deletion, resets the index and
 * vertex buffer managers, and puts the global timer in testing mode with a fixed 0.25 step, so
 * each Frame call advances the clock by a known amount before surface.Update runs. DrawWave and
 * Envelope restate, in test code, the random draws and the fade the surface is expected to use.
 * Because the test reseeds rand with the same seed before both, it can work out heights and
 * normals by hand and compare them with the drawn vertex buffer.
 */
#include <Engine/BufferManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Timer.h>
#include <Engine/WaveSurface.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SceneTestSupport.h"

namespace
{
// Position, normal and one 2D texture coordinate, so the normal is floats 3 to 5 of each vertex,
// which is where the tests read it.
const DWORD GridFormat = D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX1;

// A flat n x n grid in the xy plane, `spacing` apart, two triangles per cell.
ScenePack::Mesh GridRecord(int n, float spacing, DWORD format = GridFormat)
{
    ScenePack::Mesh record;
    record.set_materialname("Unknown");
    record.set_vertexformat(static_cast<int>(format));
    record.set_numvertices(n * n);
    // For GridFormat this is 12 + 12 + 8 = 32 bytes per vertex.
    const uint32_t stride = D3DXGetFVFVertexSize(format);
    // The buffer starts zeroed, so normals and texture coordinates stay zero and only the
    // positions are written below.
    std::string bytes(n * n * stride, '\0');
    for (int i = 0; i < n * n; ++i)
    {
        float* p = reinterpret_cast<float*>(&bytes[i * stride]);
        // Vertex i sits at column i % n and row i / n; with n = 4 and spacing 2, i = 6 lands at
        // (4, 2).
        p[0] = spacing * static_cast<float>(i % n);
        p[1] = spacing * static_cast<float>(i / n);
        p[2] = 0.0f;
    }
    record.set_vertices(bytes);
    std::vector<uint16_t> indices;
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x)
        {
            // a and b are the cell's corners on row y, and c and d are on row y + 1; the 16-bit
            // indices limit the grid to n * n below 65536.
            const uint16_t a = uint16_t(y * n + x), b = uint16_t(a + 1), c = uint16_t(a + n), d = uint16_t(a + n + 1);
            indices.insert(indices.end(), {a, b, d, a, d, c});
        }
    record.set_numindices(static_cast<int>(indices.size()));
    // Two bytes per index, copied raw into the record's string field.
    record.set_indices(std::string(reinterpret_cast<const char*>(indices.data()), indices.size() * 2));
    return record;
}

// The parameters a wave draws, in the order the surface draws them.
struct ExpectedWave
{
    float dx, dy, wavelength, angularSpeed, duration;
};

// Takes rand values in a fixed order per wave: direction, wavelength, angular speed, duration,
// then three more so the next wave's draws line up.
ExpectedWave DrawWave()
{
    ExpectedWave wave;
    // Maps a draw from 0..32767 onto -1..1; the pair is then scaled to unit length to give the
    // direction.
    const float x = float(std::rand() / 32767.0 * 2.0 - 1.0);
    const float y = float(std::rand() / 32767.0 * 2.0 - 1.0);
    const float length = sqrtf(x * x + y * y);
    wave.dx = x / length;
    wave.dy = y / length;
    // Wavelength in 3..6, angular speed in 4..8, duration in 5..10.
    wave.wavelength = float(std::rand() / 32767.0) * 3.0f + 3.0f;
    wave.angularSpeed = float(std::rand() / 32767.0) * 4.0f + 4.0f;
    wave.duration = float(std::rand() / 32767.0) * 5.0f + 5.0f;
    for (int i = 0; i < 3; ++i) // noise seed, noise step, spare
        std::rand();
    return wave;
}

// Ramps up linearly over the first quarter of d, holds at 1, and ramps down over the last quarter;
// with d = 8, t = 1 gives 0.5 and t = 7 gives 1 - (7 - 6) / 2 = 0.5.
float Envelope(float t, float d)
{
    if (t < d / 4)
        return t / (d / 4);
    if (t > 0.75f * d)
        return 1.0f - (t - 0.75f * d) / (d / 4);
    return 1.0f;
}

class WaveSurfaceTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        // If the device setup failed fatally, nothing below can run.
        if (HasFatalFailure())
            return;
        // Each test starts with fresh buffer managers; TearDown removes them again only after the
        // objects built on them are deleted.
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        EnableTestingTimer();
        GetGlobalTimer()->SetSpeed(Step);
    }
    void TearDown() override
    {
        // Objects are deleted before the buffer managers, because their meshes were created while
        // those managers existed.
        for (GeomObject* object : m_Objects)
            delete object;
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }

    GeomObject* Grid(int n, float spacing, DWORD format = GridFormat)
    {
        GeomObject* object = new GeomObject("Water");
        object->AddMesh(new Mesh(GridRecord(n, spacing, format), nullptr, object, 0, true));
        m_Objects.push_back(object);
        return object;
    }

    // One frame of the testing clock, then the surface's step.
    static void Frame(WaveSurface& surface, Object* object)
    {
        // The timer moves by Step first, so the surface's update sees the new time.
        GetGlobalTimer()->Update();
        surface.Update(object);
    }

    // Vertex i of the copy that is drawn: position and normal.
    static const float* DrawnVertex(GeomObject* object, uint32_t i)
    {
        Mesh* mesh = object->GetMesh(0);
        // Reads the vertex buffer in place; vertex i starts i strides in.
        const BYTE* data = static_cast<const BYTE*>(mesh->GetVertexBuffer()->Lock(false));
        return reinterpret_cast<const float*>(data + i * mesh->GetStride());
    }

    // The drawn vertex at grid position (column, row); the mesh may have reordered its vertices.
    static const float* GridVertex(GeomObject* object, int column, int row, float spacing)
    {
        // Searches by exact float equality, which relies on x and y staying exactly as GridRecord
        // wrote them.
        for (uint32_t i = 0; i < object->GetMesh(0)->GetNumVertices(); ++i)
        {
            const float* v = DrawnVertex(object, i);
            if (v[0] == spacing * column && v[1] == spacing * row)
                return v;
        }
        // On a miss, a zeroed array of eight floats is returned so that callers reading indices 0
        // to 5 stay in bounds.
        ADD_FAILURE() << "no vertex at " << column << ", " << row;
        static const float none[8] = {};
        return none;
    }

    static constexpr float Step = 0.25f;
    std::vector<GeomObject*> m_Objects;
};

// With duration 8 the ramps are 2 long; 2.5 of 10 is exactly the end of the fade-in, so the
// envelope is 1.
TEST(WaveEnvelopeTest, FadesInHoldsAndFadesOut)
{
    const struct
    {
        float t, duration, envelope;
    } cases[] = {{0, 8, 0}, {1, 8, 0.5f}, {2, 8, 1}, {4, 8, 1}, {6, 8, 1}, {7, 8, 0.5f}, {8, 8, 0}, {2.5f, 10, 1}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(c.envelope, WaveSurface::Wave::ComputeEnvelope(c.t, c.duration)) << c.t << " of " << c.duration;
}

// The offset is the position's size: 12 for XYZ, 16 for one blend weight, 24 for three; -1 means
// there is no normal flag.
TEST(WaveSurfaceFormatTest, NormalFollowsThePosition)
{
    const struct
    {
        DWORD format;
        int offset;
    } cases[] = {{D3DFVF_XYZ | D3DFVF_NORMAL, 12},       {D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2, 12},
                 {D3DFVF_XYZB1 | D3DFVF_NORMAL, 16},     {D3DFVF_XYZB3 | D3DFVF_NORMAL, 24},
                 {D3DFVF_XYZ | D3DFVF_TEX1, -1},          {D3DFVF_XYZ | D3DFVF_DIFFUSE, -1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.offset, WaveSurface::GetNormalOffset(c.format)) << c.format;
}

// The first frame's wave is born with envelope 0: a flat surface with upward
// normals inside, and the +x and +y borders keeping their zero normals.
TEST_F(WaveSurfaceTest, FirstFrameIsFlat)
{
    const int n = 4;
    GeomObject* object = Grid(n, 2.0f);
    WaveSurface surface(1.5f);
    Frame(surface, object);
    // One wave is created on the first frame.
    ASSERT_EQ(1u, surface.GetWaves().size());
    EXPECT_EQ(0.0f, surface.GetWaves()[0]->m_fEnvelope);
    ASSERT_EQ(size_t(n * n), surface.GetVertices().size());
    for (int i = 0; i < n * n; ++i)
    {
        // The last column and last row are the +x and +y borders.
        const bool border = i % n == n - 1 || i / n == n - 1;
        const float* v = GridVertex(object, i % n, i / n, 2.0f);
        EXPECT_EQ(0.0f, v[2]) << i;
        EXPECT_EQ(0.0f, v[3]) << i;
        EXPECT_EQ(0.0f, v[4]) << i;
        EXPECT_EQ(border ? 0.0f : 1.0f, v[5]) << i;
    }
}

// Heights after a fixed number of testing-mode frames against the wave formula,
// with the waves drawn from the same random sequence.
TEST_F(WaveSurfaceTest, HeightsFollowTheFormula)
{
    const int n = 5;
    const float spacing = 3.0f, amplitude = 1.5f;
    const int frames = 12;
    GeomObject* object = Grid(n, spacing);
    WaveSurface surface(amplitude);

    // The expected waves are drawn first, then the seed is reset so the surface's own draws repeat
    // the same sequence.
    std::srand(4321);
    std::vector<ExpectedWave> expected;
    // Frames 0 to 3 each add one wave, so four are alive after twelve frames.
    for (int i = 0; i < 4; ++i)
        expected.push_back(DrawWave());
    std::srand(4321);
    for (int frame = 0; frame < frames; ++frame)
        Frame(surface, object);

    ASSERT_EQ(4u, surface.GetWaves().size());
    std::vector<float> heights(n * n, 0.0f);
    for (int i = 0; i < n * n; ++i)
    {
        const float x = spacing * (i % n), y = spacing * (i / n);
        for (int j = 0; j < 4; ++j)
        {
            const ExpectedWave& w = expected[j];
            const float t = Step * (frames - 1 - j); // wave j is born in frame j
            // Each wave adds sin(direction · position / wavelength + t · angular speed) ×
            // amplitude × envelope; for j = 0, t = 0.25 × 11 = 2.75.
            heights[i] += sinf((w.dx * x + w.dy * y) / w.wavelength + t * w.angularSpeed) * amplitude *
                          Envelope(t, w.duration);
        }
    }
    for (int j = 0; j < 4; ++j)
    {
        const WaveSurface::Wave& wave = *surface.GetWaves()[j];
        EXPECT_FLOAT_EQ(expected[j].duration, wave.m_fDuration) << j;
        EXPECT_NEAR(Envelope(Step * (frames - 1 - j), expected[j].duration), wave.m_fEnvelope, 1e-5f) << j;
    }
    for (int i = 0; i < n * n; ++i)
        EXPECT_NEAR(heights[i], GridVertex(object, i % n, i / n, spacing)[2], 1e-4f) << i;
    // The mesh's own copy holds the same vertices.
    Mesh* mesh = object->GetMesh(0);
    EXPECT_EQ(0, memcmp(mesh->GetVertexData().get(), mesh->GetVertexBuffer()->Lock(false),
                        mesh->GetNumVertices() * mesh->GetStride()));
    // heights[6] is the vertex at column 1, row 1.
    EXPECT_GT(std::fabs(heights[6]), 1e-3f) << "the waves should have lifted the grid";

    // An interior normal from its +x and +y neighbours.
    const int v = n + 1;
    // az and bz are the rises to the +x and +y neighbours; the normal is the cross product of
    // (spacing, 0, az) and (0, spacing, bz).
    const float az = heights[v + 1] - heights[v], bz = heights[v + n] - heights[v];
    D3DXVECTOR3 normal(-az * spacing, -spacing * bz, spacing * spacing);
    D3DXVec3Normalize(&normal, &normal);
    const float* drawn = GridVertex(object, 1, 1, spacing);
    EXPECT_NEAR(normal.x, drawn[3], 1e-4f);
    EXPECT_NEAR(normal.y, drawn[4], 1e-4f);
    EXPECT_NEAR(normal.z, drawn[5], 1e-4f);
}

// At most four waves live; the oldest goes in the frame its time passes its duration.
TEST_F(WaveSurfaceTest, OldestWaveLeavesAfterItsDuration)
{
    // Age counts from the first wave's birth frame, and the loop ends in the first frame where the
    // age passes the duration, which is the frame where the wave must be gone.
    GeomObject* object = Grid(3, 1.0f);
    WaveSurface surface;
    Frame(surface, object);
    const WaveSurface::Wave* first = surface.GetWaves()[0].get();
    const float duration = first->m_fDuration;
    float age = 0.0f;
    while (age <= duration)
    {
        Frame(surface, object);
        age += Step;
        EXPECT_LE(surface.GetWaves().size(), 4u);
        const bool present = surface.GetWaves()[0].get() == first;
        EXPECT_EQ(age <= duration, present) << age;
    }
}

TEST_F(WaveSurfaceTest, OtherObjectsAndMeshesWithoutNormalsAreLeftAlone)
{
    WaveSurface surface;
    Object plain("Plain");
    Frame(surface, &plain);
    // An object that is not a GeomObject gets no waves and no vertex records.
    EXPECT_TRUE(surface.GetWaves().empty());
    EXPECT_TRUE(surface.GetVertices().empty());

    GeomObject* bare = Grid(3, 1.0f, D3DFVF_XYZ | D3DFVF_TEX1);
    {
        std::vector<BYTE> before(static_cast<const BYTE*>(bare->GetMesh(0)->GetVertexBuffer()->Lock(false)),
                                 static_cast<const BYTE*>(bare->GetMesh(0)->GetVertexBuffer()->Lock(false)) +
                                     bare->GetMesh(0)->GetVertexBuffer()->GetSize());
        // The bare mesh has no normal, so its buffer must stay byte-for-byte unchanged, and the
        // warning is expected once over three frames.
        CSceneLogCapture log;
        for (int i = 0; i < 3; ++i)
            Frame(surface, bare);
        EXPECT_EQ(1u, log.CountOf("WaveSurface: the mesh of Water has no vertex normals"));
        EXPECT_EQ(0, memcmp(before.data(), bare->GetMesh(0)->GetVertexBuffer()->Lock(false), before.size()));
        EXPECT_TRUE(surface.GetVertices().empty());
    }

    // Records follow the mesh they are used on.
    Frame(surface, Grid(3, 1.0f));
    // The vertex records are resized to the mesh being updated: 9 for a 3 × 3 grid, then 16 for a
    // 4 × 4 grid.
    EXPECT_EQ(9u, surface.GetVertices().size());
    Frame(surface, Grid(4, 1.0f));
    EXPECT_EQ(16u, surface.GetVertices().size());
}
} // namespace
