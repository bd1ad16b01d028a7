// Curves (Catmull-Rom splines and Bezier paths), the path-following modifier, the sky-box
// rotation and the noise modifiers, on the fixed-step clock of the testing mode.
#include <Engine/BufferManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Modifiers.h>
#include <Engine/Noise.h>
#include <Engine/Object.h>
#include <Engine/Spline.h>
#include <Engine/Timer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "SceneTestSupport.h"

namespace
{
const bool s_bTestingClock = (EnableTestingTimer(), true);

// Runs the fixed-step clock by count steps of step seconds.
void Step(int count, double step)
{
    GetGlobalTimer()->SetSpeed(static_cast<float>(step));
    for (int i = 0; i < count; ++i)
        GetGlobalTimer()->Update();
}

void ExpectVectorNear(const D3DXVECTOR3& expected, const D3DXVECTOR3& actual, float tolerance, const std::string& what)
{
    EXPECT_NEAR(expected.x, actual.x, tolerance) << what;
    EXPECT_NEAR(expected.y, actual.y, tolerance) << what;
    EXPECT_NEAR(expected.z, actual.z, tolerance) << what;
}

CSpline Spline(const std::vector<D3DXVECTOR3>& points)
{
    CSpline spline;
    for (const D3DXVECTOR3& p : points)
        spline.AddPoint(p);
    return spline;
}
} // namespace

TEST(CurveTest, SplinePointsDirectionsAndEnds)
{
    const struct
    {
        const char* name;
        std::vector<D3DXVECTOR3> points;
        float distance;
        bool found;
        D3DXVECTOR3 position;
        D3DXVECTOR3 direction;
    } cases[] = {
        {"middle of a line", {{0, 0, 0}, {10, 0, 0}}, 5.0f, true, {5, 0, 0}, {1, 0, 0}},
        {"start of a line", {{0, 0, 0}, {10, 0, 0}}, 0.0f, true, {0, 0, 0}, {1, 0, 0}},
        {"end of a line", {{0, 0, 0}, {10, 0, 0}}, 10.0f, true, {10, 0, 0}, {1, 0, 0}},
        {"past the end", {{0, 0, 0}, {10, 0, 0}}, 10.5f, false, {}, {}},
        {"before the start", {{0, 0, 0}, {10, 0, 0}}, -0.5f, false, {}, {}},
        {"along y", {{0, 0, 0}, {0, 20, 0}}, 10.0f, true, {0, 10, 0}, {0, 1, 0}},
        {"inner point of a corner", {{0, 0, 0}, {10, 0, 0}, {10, 10, 0}}, -1.0f, true, {10, 0, 0},
         {0.7071f, 0.7071f, 0}},
        {"one point", {{3, 4, 5}}, 0.0f, false, {}, {}},
        {"no points", {}, 0.0f, false, {}, {}},
    };
    for (const auto& c : cases)
    {
        CSpline spline = Spline(c.points);
        // -1 asks for the distance of the inner control point, known after the build.
        float distance = c.distance;
        if (distance == -1.0f)
        {
            spline.Build();
            distance = spline.GetPoints()[1].m_fDistance;
        }
        D3DXVECTOR3 position(-7, -7, -7);
        EXPECT_EQ(c.found, spline.GetPoint(distance, &position)) << c.name;
        if (!c.found)
        {
            ExpectVectorNear(D3DXVECTOR3(-7, -7, -7), position, 0.0f, c.name);
            continue;
        }
        ExpectVectorNear(c.position, position, 0.05f, c.name);
        ExpectVectorNear(c.direction, spline.GetDirection(), 0.05f, c.name);
    }
}

TEST(CurveTest, SplineLengthBuildAndLoggedFaults)
{
    CSpline line = Spline({{0, 0, 0}, {10, 0, 0}});
    EXPECT_NEAR(10.0f, line.GetLength(), 1e-3f);
    EXPECT_FALSE(line.IsDirty());
    ASSERT_EQ(1u, line.GetSegments().size());
    const CSpline::TSplineSegment& segment = *line.GetSegments()[0];
    // Two points give the one segment (P0, P0, P1, P1); its table rises to exactly 1.
    EXPECT_EQ(D3DXVECTOR3(0, 0, 0), segment.m_P0);
    EXPECT_EQ(D3DXVECTOR3(10, 0, 0), segment.m_P3);
    ASSERT_EQ(11u, segment.m_Table.size());
    EXPECT_EQ(0.0f, segment.m_Table[0]);
    EXPECT_EQ(1.0f, segment.m_Table[10]);
    EXPECT_EQ(line.GetLength(), line.GetPoints().back().m_fDistance);

    // A copy shares the built segments; rebuilding the source (which makes its new segments in the
    // room of its old ones) leaves the copy's curve as it was.
    CSpline copy = line;
    EXPECT_EQ(line.GetSegments()[0].get(), copy.GetSegments()[0].get());
    line.Clear();
    line.AddPoint(D3DXVECTOR3(0, 0, 0));
    line.AddPoint(D3DXVECTOR3(0, 20, 0));
    EXPECT_NEAR(20.0f, line.GetLength(), 1e-3f);
    D3DXVECTOR3 half;
    ASSERT_TRUE(copy.GetPoint(5.0f, &half));
    ExpectVectorNear(D3DXVECTOR3(5, 0, 0), half, 0.05f, "the copy after the source's rebuild");
    EXPECT_NEAR(10.0f, copy.GetLength(), 1e-3f);

    // One point: every query tries again and logs again.
    CSceneLogCapture log;
    CSpline single = Spline({{1, 2, 3}});
    D3DXVECTOR3 p;
    EXPECT_FALSE(single.GetPoint(0.0f, &p));
    EXPECT_FALSE(single.GetPoint(0.0f, &p));
    EXPECT_EQ(2u, log.CountOf("Error: spline must have more than one point!"));
    EXPECT_TRUE(single.IsDirty());
    EXPECT_EQ(0.0f, CSpline().GetLength());

    // Two equal points: a segment of length 0 gives its end point and a logged fault.
    CSpline still = Spline({{4, 5, 6}, {4, 5, 6}});
    EXPECT_TRUE(still.GetPoint(0.0f, &p));
    ExpectVectorNear(D3DXVECTOR3(4, 5, 6), p, 0.0f, "zero length");
    EXPECT_NE(std::string::npos, log.Text().find("Error! "));

    // Clear after a build leaves the path clean but empty: nothing found until a new point.
    line.Clear();
    EXPECT_FALSE(line.GetPoint(1.0f, &p));
    line.AddPoint(D3DXVECTOR3(0, 0, 0));
    line.AddPoint(D3DXVECTOR3(0, 0, 4));
    EXPECT_TRUE(line.GetPoint(2.0f, &p));
    ExpectVectorNear(D3DXVECTOR3(0, 0, 2), p, 0.05f, "after clear");
}

TEST(CurveTest, BezierPathPointsSegmentsAndEnds)
{
    CBezierPath path;
    for (int i = 0; i < 4; ++i)
        path.AddPoint(D3DXVECTOR3(10.0f * i, 0, 0));
    ASSERT_EQ(1u, path.GetSegments().size());
    EXPECT_NEAR(30.0f, path.GetTotalLength(), 1e-3f);

    const struct
    {
        float distance;
        bool found;
        D3DXVECTOR3 position;
    } cases[] = {
        {0.0f, true, {0, 0, 0}}, {15.0f, true, {15, 0, 0}}, {29.0f, true, {29, 0, 0}},
        {31.0f, false, {}},      {-1.0f, false, {}},
    };
    for (const auto& c : cases)
    {
        D3DXVECTOR3 p(-7, -7, -7);
        EXPECT_EQ(c.found, path.GetPoint(c.distance, &p)) << c.distance;
        if (c.found)
        {
            ExpectVectorNear(c.position, p, 0.3f, "bezier");
            ExpectVectorNear(D3DXVECTOR3(1, 0, 0), path.GetDirection(), 0.02f, "bezier direction");
        }
    }
    EXPECT_NEAR(30.0f, path.GetLength(), 0.05f);

    // A fifth point makes a second segment from the middle of the first; the first still
    // answers below that distance.
    path.AddPoint(D3DXVECTOR3(30, 10, 0));
    ASSERT_EQ(2u, path.GetSegments().size());
    const CBezierPath::TBezierSegment& first = path.GetSegments()[0];
    const CBezierPath::TBezierSegment& second = path.GetSegments()[1];
    EXPECT_FLOAT_EQ(first.m_fEnd * 0.5f, second.m_fStart);
    EXPECT_FLOAT_EQ(second.m_fEnd, path.GetTotalLength());
    ExpectVectorNear(D3DXVECTOR3(15, 0, 0), second.m_C0, 1e-4f, "split point");
    D3DXVECTOR3 p;
    ASSERT_TRUE(path.GetPoint(5.0f, &p));
    ExpectVectorNear(D3DXVECTOR3(5, 0, 0), p, 0.3f, "first segment");

    // Three points: no segment, and the one-point inner path logs and measures 0.
    CSceneLogCapture log;
    CBezierPath shortPath;
    for (int i = 0; i < 3; ++i)
        shortPath.AddPoint(D3DXVECTOR3(1.0f * i, 0, 0));
    EXPECT_TRUE(shortPath.GetSegments().empty());
    EXPECT_EQ(0.0f, shortPath.GetTotalLength());
    EXPECT_EQ(0.0f, shortPath.GetLength());
    EXPECT_NE(std::string::npos, log.Text().find("Error: spline must have more than one point!"));
}

TEST(PathModifierTest, ObjectFollowsTheCurveOnTheFixedClock)
{
    Object boat("Boat");
    boat.SetStatic(true);
    CSplinePathMovementModifier modifier;
    EXPECT_EQ("CSplinePathMovementModifier", modifier.GetName());
    modifier.AddPoint(D3DXVECTOR3(0, 0, 0));
    modifier.AddPoint(D3DXVECTOR3(0, 10, 0));
    modifier.SetSpeed(2.0f);
    boat.AddModifier(&modifier);
    CSpline reference = Spline({{0, 0, 0}, {0, 10, 0}});

    // Four steps of 0.5 s: 2 s at speed 2 is 4 units along the path, heading along +y.
    Step(4, 0.5);
    boat.UpdateHierarchy();
    EXPECT_FALSE(boat.IsStatic());
    EXPECT_FALSE(modifier.IsFinished());
    D3DXVECTOR3 expected;
    ASSERT_TRUE(reference.GetPoint(4.0f, &expected));
    const D3DXMATRIX& local = boat.GetLocalMatrix();
    ExpectVectorNear(expected, D3DXVECTOR3(local._41, local._42, local._43), 1e-4f, "position");
    ExpectVectorNear(D3DXVECTOR3(0, 1, 0), D3DXVECTOR3(local._11, local._12, local._13), 1e-3f, "x axis");
    ExpectVectorNear(D3DXVECTOR3(-1, 0, 0), D3DXVECTOR3(local._21, local._22, local._23), 1e-3f, "y axis");
    ExpectVectorNear(D3DXVECTOR3(0, 0, 1), D3DXVECTOR3(local._31, local._32, local._33), 1e-3f, "z axis");

    // 4.5 s is still on the path; after 5.5 s it is finished and the matrix stays.
    Step(5, 0.5);
    boat.UpdateHierarchy();
    EXPECT_FALSE(modifier.IsFinished());
    const D3DXMATRIX last = boat.GetLocalMatrix();
    EXPECT_GT(last._42, 8.5f);
    Step(2, 0.5);
    boat.UpdateHierarchy();
    EXPECT_TRUE(modifier.IsFinished());
    ExpectMatrixNear(last, boat.GetLocalMatrix(), 0.0f);

    modifier.Restart();
    EXPECT_FALSE(modifier.IsFinished());
    boat.UpdateHierarchy();
    EXPECT_NEAR(0.0f, boat.GetLocalMatrix()._42, 1e-4f);
    boat.RemoveModifier(&modifier);
}

TEST(PathModifierTest, OnePointRandomStartAndBaseNames)
{
    CSceneLogCapture log;
    Object boat("Boat");
    const D3DXMATRIX before = TranslationMatrix(1, 2, 3);
    boat.SetLocalMatrix(before);
    boat.SetStatic(true);
    CSplinePathMovementModifier modifier;
    modifier.AddPoint(D3DXVECTOR3(5, 5, 5));
    modifier.Update(&boat);
    EXPECT_TRUE(modifier.IsFinished());
    EXPECT_TRUE(boat.IsStatic());
    ExpectMatrixNear(before, boat.GetLocalMatrix(), 0.0f);
    EXPECT_EQ(1u, log.CountOf("Error: spline must have more than one point!"));

    // An empty path starts at time 0.
    CSplinePathMovementModifier empty;
    empty.GetTimer().SetTime(3.0f);
    empty.StartAtRandomPosition();
    EXPECT_EQ(0.0, empty.GetTimer().GetTime());

    // A random start lies within the path's time.
    CSplinePathMovementModifier line;
    line.AddPoint(D3DXVECTOR3(0, 0, 0));
    line.AddPoint(D3DXVECTOR3(10, 0, 0));
    line.SetSpeed(2.0f);
    for (int i = 0; i < 20; ++i)
    {
        line.StartAtRandomPosition();
        const double time = line.GetTimer().GetTime();
        EXPECT_GE(time, 0.0);
        EXPECT_LE(time, 5.0 + 1e-3);
    }

    // A speed of 0, below 0 or not finite is refused: a random start stays within the path's time.
    for (float speed : {0.0f, -3.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()})
    {
        line.SetSpeed(speed);
        line.StartAtRandomPosition();
        EXPECT_LE(line.GetTimer().GetTime(), 5.0 + 1e-3) << speed;
        EXPECT_GE(line.GetTimer().GetTime(), 0.0) << speed;
    }
    EXPECT_EQ(4u, log.CountOf("refused, the speed stays 2\n"));

    struct Plain : ObjectModifier
    {
        void Update(Object*) override {}
    } plain;
    EXPECT_EQ("Undefined", plain.GetName());
    EXPECT_EQ(5.0f, RandomFloat(5.0f, 5.0f));

    // Without a sky box the rotation changes nothing; with one it turns about Z within the limits.
    CSkyBoxRotation rotation;
    rotation.m_fNegativeAngle = -0.5f;
    rotation.m_fPositiveAngle = 0.5f;
    rotation.SetRandomAngle();
    Object sky("Sky");
    sky.SetLocalMatrix(TranslationMatrix(0, 0, 7));
    sky.SetStatic(true);
    rotation.SetRandomAngle();
    EXPECT_TRUE(sky.IsStatic());
    rotation.Attach(&sky);
    rotation.SetRandomAngle();
    EXPECT_FALSE(sky.IsStatic());
    const D3DXMATRIX& m = sky.GetLocalMatrix();
    EXPECT_NEAR(7.0f, m._43, 1e-5f);
    EXPECT_LE(std::fabs(std::atan2(m._12, m._11)), 0.5f + 1e-5f);
}

TEST(NoiseModifierTest, GeneratorAxesAndObjectModifiers)
{
    GetGlobalTimer()->SetTime(0.0f);
    CNoiseTranslation translation;
    EXPECT_EQ("NoiseTranslation", translation.GetName());
    Object stone("Stone");
    stone.GetWorldMatrix() = TranslationMatrix(1, 2, 3);
    stone.SetStatic(true);
    Step(3, 0.25);
    translation.Update(&stone);
    ExpectMatrixNear(TranslationMatrix(1, 2, 3), stone.GetWorldMatrix(), 0.0f);
    EXPECT_FALSE(stone.IsStatic());

    // Only the X axis is enabled; it follows the noise along its own timer.
    CNoiseGenerator generator;
    generator.SetFrequency(2.0f, 1.0f, 1.0f);
    generator.SetStrength(0.5f, 0.0f, 0.0f);
    Step(3, 0.25);
    D3DXVECTOR3 n = generator.GetValue();
    EXPECT_FLOAT_EQ(PerlinNoise3(0, 0, 1.5f) * 0.5f, n.x);
    EXPECT_EQ(0.0f, n.y);
    EXPECT_EQ(0.0f, n.z);
    // A strength set back to 0 keeps the axis on and yields 0.
    generator.SetStrength(0.0f, 0.0f, 0.0f);
    Step(1, 0.25);
    EXPECT_EQ(D3DXVECTOR3(0, 0, 0), generator.GetValue());

    // Rotation wobbles about the object's own origin: the position stays.
    CNoiseRotation rotation;
    EXPECT_EQ("NoiseRotation", rotation.GetName());
    rotation.GetGenerator().SetStrength(0.3f, 0.3f, 0.3f);
    rotation.GetGenerator().SetFrequency(0.7f, 0.9f, 1.3f);
    stone.GetWorldMatrix() = TranslationMatrix(1, 2, 3);
    Step(1, 0.25);
    rotation.Update(&stone);
    const D3DXMATRIX& w = stone.GetWorldMatrix();
    ExpectVectorNear(D3DXVECTOR3(1, 2, 3), D3DXVECTOR3(w._41, w._42, w._43), 1e-5f, "rotation keeps position");
}

namespace
{
// A row of vertices at x = 0 .. count-1 with position and normal, one triangle per three.
ScenePack::Mesh RowRecord(int count)
{
    ScenePack::Mesh record;
    record.set_materialname("Smoke");
    record.set_vertexformat(D3DFVF_XYZ | D3DFVF_NORMAL);
    record.set_numvertices(count);
    std::vector<float> v(count * 6, 0.0f);
    for (int i = 0; i < count; ++i)
    {
        v[i * 6] = static_cast<float>(i);
        v[i * 6 + 5] = 1.0f;
    }
    record.set_vertices(std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
    std::vector<uint16_t> indices;
    for (int i = 0; i + 2 < count; i += 3)
        indices.insert(indices.end(), {uint16_t(i), uint16_t(i + 1), uint16_t(i + 2)});
    record.set_numindices(static_cast<int>(indices.size()));
    record.set_indices(std::string(reinterpret_cast<const char*>(indices.data()), indices.size() * 2));
    return record;
}

class MaxNoiseTest : public CSceneDeviceTest
{
protected:
    void SetUp() override
    {
        CSceneDeviceTest::SetUp();
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        GetGlobalTimer()->SetTime(0.0f);
    }
    void TearDown() override
    {
        CIndexBufferManager::DeleteInstance();
        CVertexBufferManager::DeleteInstance();
        CSceneDeviceTest::TearDown();
    }
    static GeomObject* Smoke(const char* name)
    {
        GeomObject* object = new GeomObject(name);
        object->AddMesh(new Mesh(RowRecord(6), nullptr, object, 0, false));
        return object;
    }
    static D3DXVECTOR3 Position(GeomObject* object, int vertex)
    {
        Mesh* mesh = object->GetMesh(0);
        const BYTE* data = static_cast<const BYTE*>(mesh->GetVertexBuffer()->Lock(false));
        return *reinterpret_cast<const D3DXVECTOR3*>(data + vertex * mesh->GetStride());
    }
};
} // namespace

TEST_F(MaxNoiseTest, DeterministicDisplacementAroundTheRestShape)
{
    GeomObject* a = Smoke("SmokeA");
    GeomObject* b = Smoke("SmokeB");
    MaxNoiseModifier first, second;
    EXPECT_EQ("Undefined", first.GetName());
    for (MaxNoiseModifier* m : {&first, &second})
    {
        m->m_Amplitude = D3DXVECTOR3(0.5f, 0.25f, 2.0f);
        m->SetScale(0.3f);
        m->SetFrequency(1.5f);
    }
    const DWORD usageBefore = a->GetMesh(0)->GetVertexBuffer()->GetUsage();
    // The first update captures the rest shape; the clock has not moved, so nothing changes.
    first.Update(a);
    second.Update(b);
    EXPECT_EQ(usageBefore | D3DUSAGE_DYNAMIC, a->GetMesh(0)->GetVertexBuffer()->GetUsage());
    ExpectVectorNear(D3DXVECTOR3(2, 0, 0), Position(a, 2), 0.0f, "unmoved");

    Step(3, 0.1);
    first.Update(a);
    second.Update(b);
    // Noise time = 0.1 x 1.5 (the elapsed time of the last step); each axis from the formula.
    const float t = 0.1f * 1.5f;
    for (int v = 0; v < 6; ++v)
    {
        const float x = 0.3f * v;
        const D3DXVECTOR3 expected(v + PerlinNoise3(0, 0, t) * 0.5f, PerlinNoise3(x, 0, t) * 0.25f,
                                   PerlinNoise3(x, 0, t) * 2.0f);
        ExpectVectorNear(expected, Position(a, v), 1e-6f, "vertex " + std::to_string(v));
        ExpectVectorNear(Position(a, v), Position(b, v), 0.0f, "same in both");
    }
    // The normals are untouched.
    const float* normal = reinterpret_cast<const float*>(
        static_cast<const BYTE*>(a->GetMesh(0)->GetVertexBuffer()->Lock(false)) + 3 * 24 + 12);
    EXPECT_EQ(1.0f, normal[2]);

    // A second update in the same frame changes nothing.
    const D3DXVECTOR3 once = Position(a, 4);
    a->GetMesh(0)->GetVertexBuffer()->Unlock();
    first.Update(a);
    EXPECT_TRUE(a->GetMesh(0)->GetVertexBuffer()->IsUploaded());
    ExpectVectorNear(once, Position(a, 4), 0.0f, "same frame");

    // A new phase rebuilds the records from the rest shape captured first.
    first.SetPhase(3.3f);
    Step(1, 0.1);
    first.Update(a);
    ASSERT_EQ(1u, first.GetRecords().size());
    for (int v = 0; v < 6; ++v)
        ExpectVectorNear(D3DXVECTOR3(float(v), 0, 0), first.GetRecords()[0][v].m_Position, 0.0f, "rest");

    // Lights, cameras and plain objects are left alone.
    Object plain("Plain");
    first.Update(&plain);
    delete a;
    delete b;
}

TEST_F(MaxNoiseTest, DistanceWeightingFadesTowardsTheMeshOrigin)
{
    GeomObject* smoke = Smoke("Smoke");
    MaxNoiseModifier modifier;
    modifier.m_Amplitude = D3DXVECTOR3(1, 1, 1);
    modifier.SetDistanceWeighting(true);
    Step(1, 0.1);
    modifier.Update(smoke);
    const std::vector<MaxNoiseModifier::TVertexRecord>& records = modifier.GetRecords()[0];
    ASSERT_EQ(6u, records.size());
    EXPECT_EQ(0.0f, records[0].m_fWeight);
    EXPECT_FLOAT_EQ(1.0f, records[5].m_fWeight);
    EXPECT_FLOAT_EQ(4.0f / 25.0f, records[2].m_fWeight);

    Step(1, 0.37);
    modifier.Update(smoke);
    // The vertex at the origin stays; the farthest moves by the full amplitude's noise.
    ExpectVectorNear(D3DXVECTOR3(0, 0, 0), Position(smoke, 0), 0.0f, "origin");
    float t = 0.1f;
    t += 0.37f;
    EXPECT_NEAR(PerlinNoise3(5, 0, t), Position(smoke, 5).z, 1e-6f);
    delete smoke;
}
