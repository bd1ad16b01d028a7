/*
 * Tests for the boid code: cylinder obstacles built from scene objects, how BoidArea splits frame
 * time into update passes, the single steering rules of a Boid, which boids the area's setters
 * reach, and a long flight of fifty boids. Each test puts GeomObjects into a Scene with AddObject,
 * and a BoidArea then finds them by name. Time comes only from the global testing clock, so a test
 * calls Step before each area.Update. Rules run one at a time (ApplySeparation, ApplyAlignment,
 * ApplyObstacleAvoidance) or together through Boid::Update, which follows ComputeCenterOfMass.
 */
#include "Engine/Boids.h"
#include "Engine/DebugInfo.h"
#include "Engine/GeomObject.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/ObjectModifier.h"
#include "Engine/Scene.h"
#include "Engine/Timer.h"

#include "SceneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

namespace
{

// A geometry object added to the scene, at position, with a box mesh when low < high.
GeomObject* AddObject(Scene& scene, const char* name, const D3DXVECTOR3& position,
                      const D3DXVECTOR3& low = D3DXVECTOR3(0, 0, 0), const D3DXVECTOR3& high = D3DXVECTOR3(0, 0, 0))
{
    GeomObject* object = new GeomObject(name);
    // Only the x extents are compared, so the default zero corners give an object with no mesh (a
    // boid), while corners such as (-8,-2,0) and (8,2,30) give a box mesh for an obstacle.
    if (low.x < high.x)
        object->AddMesh(new Mesh(BoxRecord("", low, high), nullptr, object, 0, true));
    D3DXMatrixTranslation(&object->GetWorldMatrix(), position.x, position.y, position.z);
    // The local matrix copies the world translation, so both agree before the first query; the
    // cylinder later follows the world matrix (see the pillar move below).
    object->SetLocalMatrix(object->GetWorldMatrix());
    scene.AddObject(object);
    return object;
}

// Every clock here is the testing clock, stepped by hand.
class BoidTest : public ::testing::Test
{
protected:
    // Switched on once for the suite, so GetGlobalTimer is the clock that Step drives by hand.
    static void SetUpTestSuite() { EnableTestingTimer(); }
    void SetUp() override
    {
        // A fixed seed makes RandomFloat's starting headings, and any other rand-based choice, the
        // same on every run.
        std::srand(7);
        // A frame of length zero, so the clock holds no frame time from before the test.
        Step(0.0);
    }
    // Advances the global clock by one frame of the given length.
    static void Step(double seconds)
    {
        // On the testing clock the speed is the length of the next frame. It stays set until the
        // next Step, so an Update without a Step repeats the last frame length.
        GetGlobalTimer()->SetSpeed(static_cast<float>(seconds));
        GetGlobalTimer()->Update();
    }
    // No device: these tests draw only debug lines and never render meshes.
    Scene m_Scene{nullptr};
};

// Each component is checked on its own; a tolerance of 0 asks for exact equality.
void ExpectNear(const D3DXVECTOR3& expected, const D3DXVECTOR3& actual, float tolerance, const char* what)
{
    EXPECT_NEAR(expected.x, actual.x, tolerance) << what;
    EXPECT_NEAR(expected.y, actual.y, tolerance) << what;
    EXPECT_NEAR(expected.z, actual.z, tolerance) << what;
}
} // namespace

// Lerp(t, a, b) moves from b towards a: with t 0.25, a 8 and b 4 it gives 4 + 0.25 × (8 − 4) = 5.
TEST(LerpTest, BlendsFromTheSecondToTheFirst)
{
    EXPECT_FLOAT_EQ(5.0f, Lerp(0.25f, 8.0f, 4.0f));
    EXPECT_FLOAT_EQ(4.0f, Lerp(0.0f, 8.0f, 4.0f));
    EXPECT_FLOAT_EQ(8.0f, Lerp(1.0f, 8.0f, 4.0f));
}

TEST_F(BoidTest, CylinderQueries)
{
    // Wider in x than in y: the radius is half the y extent; the pivot is the base.
    AddObject(m_Scene, "Pillar", D3DXVECTOR3(10, 20, 5), D3DXVECTOR3(-8, -2, 0), D3DXVECTOR3(8, 2, 30));
    ObstacleFactory factory(&m_Scene);
    std::unique_ptr<CylinderObstacle> cylinder(factory.CreateCylinderObstacle("Pillar"));
    ASSERT_TRUE(cylinder);
    EXPECT_FLOAT_EQ(2.0f, cylinder->GetRadius());
    EXPECT_FLOAT_EQ(30.0f, cylinder->GetHeight());

    const D3DXVECTOR3 axis(10, 20, 5), east(1, 0, 0), up(0, 0, 1);
    // On the axis.
    EXPECT_FLOAT_EQ(-2.0f, cylinder->GetDistance(axis));
    EXPECT_TRUE(cylinder->Contains(axis));
    EXPECT_TRUE(cylinder->IsOnCourse(axis, east));
    // On the axis there is no side to move away from, and the result is (0,1,0).
    ExpectNear(D3DXVECTOR3(0, 1, 0), cylinder->GetAvoidanceDirection(axis, east), 1e-6f, "on the axis: -s");
    // On the circle, and high above the top within it.
    EXPECT_FLOAT_EQ(0.0f, cylinder->GetDistance(D3DXVECTOR3(12, 20, 5)));
    // A point exactly on the circle is not contained; a point 495 above the base is, so height
    // does not limit Contains.
    EXPECT_FALSE(cylinder->Contains(D3DXVECTOR3(12, 20, 5)));
    EXPECT_TRUE(cylinder->Contains(D3DXVECTOR3(10.5f, 20, 500)));
    EXPECT_LT(cylinder->GetDistance(D3DXVECTOR3(10.5f, 20, 500)), 0.0f);
    // Heading east from the west, north or south of the axis.
    const D3DXVECTOR3 west(0, 20, 5);
    // Heading towards the axis is on course; heading away from it, or north past it, is not.
    EXPECT_TRUE(cylinder->IsOnCourse(west, east));
    EXPECT_FALSE(cylinder->IsOnCourse(west, -east));
    EXPECT_FALSE(cylinder->IsOnCourse(west, D3DXVECTOR3(0, 1, 0)));
    // The avoidance points to the side of the axis the boid is on: at y 19, south of the axis at y
    // 20, it is −y.
    ExpectNear(D3DXVECTOR3(0, -1, 0), cylinder->GetAvoidanceDirection(D3DXVECTOR3(0, 19, 5), east), 1e-6f, "south");
    ExpectNear(D3DXVECTOR3(0, 1, 0), cylinder->GetAvoidanceDirection(D3DXVECTOR3(0, 21, 5), east), 1e-6f, "north");
    // No horizontal heading.
    EXPECT_TRUE(cylinder->IsOnCourse(D3DXVECTOR3(100, 100, 0), up));
    ExpectNear(D3DXVECTOR3(0, 0, 0), cylinder->GetAvoidanceDirection(D3DXVECTOR3(0, 21, 5), up), 0.0f, "vertical");

    // The cylinder follows its object at the next query; scaling changes nothing of its size.
    GeomObject* pillar = m_Scene.GetGeomObject("Pillar");
    D3DXMATRIX moved;
    D3DXMatrixScaling(&moved, 3, 3, 3);
    moved._41 = 50;
    moved._42 = 20;
    moved._43 = 5;
    // Only the world matrix changes. At (60,20,5) the axis is 10 away, minus the unscaled radius
    // 2, which gives 8.
    pillar->GetWorldMatrix() = moved;
    EXPECT_FLOAT_EQ(8.0f, cylinder->GetDistance(D3DXVECTOR3(60, 20, 5)));
    ExpectNear(D3DXVECTOR3(50, 20, 5), cylinder->GetPosition(), 0.0f, "position of the last query");
}

TEST_F(BoidTest, CylinderDrawsFiftyFourLinesAndMissingObjectsAreLogged)
{
    AddObject(m_Scene, "Pillar", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(-1, -1, 0), D3DXVECTOR3(1, 1, 2));
    BoidArea area(&m_Scene);
    // Only log text written after this offset is checked, so messages from earlier tests do not
    // count.
    const size_t logStart = g_Log.GetText().size();
    area.AddCylinderObstacle("Pillar");
    EXPECT_EQ(logStart, g_Log.GetText().size()) << g_Log.GetText().substr(logStart);
    // A missing name logs the error and adds no obstacle, so the count stays at 1.
    area.AddCylinderObstacle("Nothing");
    EXPECT_NE(std::string::npos, g_Log.GetText().find("Error trying to add null as cylinder obstacle. No object with "
                                                      "name \"Nothing\"\n",
                                                      logStart))
        << g_Log.GetText().substr(logStart);
    ASSERT_EQ(1, area.GetNumObstacles());
    // Indices below zero and at the count both give null.
    EXPECT_EQ(nullptr, area.GetObstacle(-1));
    EXPECT_EQ(nullptr, area.GetObstacle(1));

    // A fresh CDebugInfo makes the vertex count cover this draw alone: 54 lines, two vertices
    // each, for one cylinder.
    CDebugInfo::ReplaceInstance(new CDebugInfo());
    area.DrawObstacles();
    EXPECT_EQ(54 * 2, CDebugInfo::GetInstance()->GetWorldLines().GetVertexCount());
    CDebugInfo::ReplaceInstance(new CDebugInfo());
    area.DrawDebug();
    EXPECT_EQ(12 * 2, CDebugInfo::GetInstance()->GetWorldLines().GetVertexCount());
    // Cleared so that later tests do not draw into this instance.
    CDebugInfo::ReplaceInstance(nullptr);
}

// With smoothing, a frame is cut into passes of maxDelta: 0.35 gives three passes of 0.1 and a
// rest pass of 0.05. When that would take more than maxUpdates passes, the frame is split evenly
// instead: 0.8 gives five passes of 0.16 and no rest. With no smoothing, or a zero, negative or
// infinite maximum step, or no allowed updates, a frame gets one pass of its whole length.
TEST(BoidPassPlanTest, FrameTimesToPasses)
{
    const struct
    {
        float dt;
        bool smoothed;
        float maxDelta;
        int maxUpdates;
        int count;
        float step;
        bool rest;
        float restStep;
    } cases[] = {
        {0.35f, true, 0.1f, 5, 3, 0.1f, true, 0.05f},
        {0.8f, true, 0.1f, 5, 5, 0.16f, false, 0.0f},
        {0.1f, true, 0.1f, 5, 1, 0.1f, false, 0.0f},
        {0.05f, true, 0.1f, 5, 1, 0.05f, false, 0.0f},
        {2.0f, false, 0.1f, 5, 1, 2.0f, false, 0.0f},
        // No usable maximum step: one pass per frame.
        {0.35f, true, 0.0f, 5, 1, 0.35f, false, 0.0f},
        {0.35f, true, -1.0f, 5, 1, 0.35f, false, 0.0f},
        {0.35f, true, INFINITY, 5, 1, 0.35f, false, 0.0f},
        {0.35f, true, 0.1f, 0, 1, 0.35f, false, 0.0f},
        {0.0f, true, 0.1f, 5, 1, 0.0f, false, 0.0f},
    };
    for (const auto& c : cases)
    {
        const BoidArea::PassPlan plan = BoidArea::PlanPasses(c.dt, c.smoothed, c.maxDelta, c.maxUpdates);
        EXPECT_EQ(c.count, plan.count) << c.dt << " " << c.maxDelta << " " << c.maxUpdates;
        EXPECT_NEAR(c.step, plan.step, 1e-6f) << c.dt;
        EXPECT_EQ(c.rest, plan.rest) << c.dt;
        // The rest step is only checked when a rest pass is expected.
        if (c.rest)
        {
            EXPECT_NEAR(c.restStep, plan.restStep, 1e-6f) << c.dt;
        }
    }
}

TEST_F(BoidTest, UpdatesRetimeAfterConstructionAddingAndANewMaximumStep)
{
    AddObject(m_Scene, "Bat", D3DXVECTOR3(0, 0, 0));
    BoidArea area(&m_Scene);
    area.SetUsageSmoothedUpdate(true);
    area.SetMaxUpdates(5);
    // Either name missing returns null and adds no boid.
    EXPECT_EQ(nullptr, area.AddBoid("Bat", "Missing"));
    EXPECT_EQ(nullptr, area.AddBoid("Missing", "Bat"));
    Step(0.35);
    area.Update();
    // The first Update after construction adds one timed pass to the plan for 0.35, which is three
    // passes plus a rest pass.
    EXPECT_EQ(1u + 4u, area.GetPassCount()) << "a timed pass, then 3 + 1";
    ASSERT_NE(nullptr, area.AddBoid("Bat", "Bat"));
    // Only index 0 exists after one boid is added.
    EXPECT_EQ(nullptr, area.GetBoid(1));
    EXPECT_EQ(nullptr, area.GetBoid(-1));
    Step(0.05);
    area.Update();
    // Adding a boid brings back the timed pass: one timed pass plus one pass for 0.05, which takes
    // the count from 5 to 7.
    EXPECT_EQ(5u + 2u, area.GetPassCount());
    Step(0.05);
    area.Update();
    // With nothing added there is no timed pass, only the single 0.05 pass.
    EXPECT_EQ(8u, area.GetPassCount());
    area.SetMaxUpdateDelta(0.1f);
    area.Update();
    // A new maximum step also brings back the timed pass. The frame length is still 0.05, because
    // Step was not called.
    EXPECT_EQ(10u, area.GetPassCount());
    EXPECT_GE(area.GetMaxUpdateDelta(), 2.0f * area.GetLastPassDuration());
    area.SetMaxUpdates(-4);
    // A negative maximum is raised to 1.
    EXPECT_EQ(1, area.GetMaxUpdates());
}

TEST_F(BoidTest, StepRules)
{
    for (const char* name : {"A", "B", "C"})
        AddObject(m_Scene, name, D3DXVECTOR3(0, 0, 0));
    BoidArea area(&m_Scene);
    area.SetAreaDimension(D3DXVECTOR3(1000, 1000, 1000));
    Boid* a = area.AddBoid("A", "A");
    ASSERT_TRUE(a);
    area.SetCenterOfMassFactor(0.0f);
    // Centre of mass 0 removes the pull towards the flock; Z movement 1 leaves vertical motion
    // free.
    area.SetZAxisMovementFactor(1.0f);

    // A lone boid inside the box flies straight on; dt = 0 moves nothing but writes the matrix.
    a->SetPosition(D3DXVECTOR3(0, 0, 0));
    // The heading has length 2, yet half a second at the default speed 100 moves 50, so only the
    // heading's direction counts.
    a->SetDirection(D3DXVECTOR3(0, 2, 0));
    // Update reads the centre of mass, so it is computed first.
    area.ComputeCenterOfMass();
    a->Update(0.0f);
    ExpectNear(D3DXVECTOR3(0, 0, 0), a->GetPosition(), 0.0f, "dt 0");
    // A reference, so each read below sees the matrix written by the latest Update.
    const D3DXMATRIX& local = m_Scene.GetGeomObject("A")->GetLocalMatrix();
    EXPECT_FLOAT_EQ(1.0f, local._21 * 0 + local._22) << "the model's y axis is the heading";
    EXPECT_FLOAT_EQ(1.0f, local._11) << "x axis to the right";
    EXPECT_FLOAT_EQ(1.0f, local._33) << "z axis up";
    a->Update(0.5f);
    ExpectNear(D3DXVECTOR3(0, 50, 0), a->GetPosition(), 1e-4f, "straight on at speed 100");
    EXPECT_FLOAT_EQ(50.0f, local._42);

    // A boid on a face of the box counts as outside and turns towards the centre.
    a->SetPosition(D3DXVECTOR3(500, 0, 0));
    a->SetDirection(D3DXVECTOR3(0, 1, 0));
    a->Update(0.01f);
    EXPECT_LT(a->GetDirection().x, 0.0f);

    // ZAxizMovementFactor 0 keeps the height whatever the rules ask.
    a->SetPosition(D3DXVECTOR3(0, 0, 600));
    a->SetDirection(D3DXVECTOR3(0.5f, 0, 1));
    // The boid's own setting overrides the area's 1.0.
    a->SetZAxisMovementFactor(0.0f);
    a->Update(0.1f);
    EXPECT_FLOAT_EQ(600.0f, a->GetPosition().z);
    EXPECT_FLOAT_EQ(0.0f, a->GetDirection().z);

    // Separation counts a neighbour exactly at the radius; one at the same point adds nothing.
    Boid* b = area.AddBoid("B", "B");
    ASSERT_TRUE(b);
    area.SetCenterOfMassFactor(0.0f);
    area.SetFlockDirectionFactor(0.0f);
    area.SetZAxisMovementFactor(1.0f);
    const struct
    {
        float bx;
        bool turns;
    } neighbours[] = {{100.0f, true}, {100.5f, false}, {0.0f, false}};
    for (const auto& n : neighbours)
    {
        a->SetPosition(D3DXVECTOR3(0, 0, 0));
        a->SetDirection(D3DXVECTOR3(0, 1, 0));
        b->SetPosition(D3DXVECTOR3(n.bx, 0, 0));
        a->ApplySeparation(0.1f);
        EXPECT_EQ(n.turns, a->GetDirection().x < 0.0f) << n.bx;
        EXPECT_FALSE(std::isnan(a->GetDirection().x)) << n.bx;
    }
    // Neighbours whose headings cancel leave the alignment alone.
    Boid* c = area.AddBoid("C", "C");
    ASSERT_TRUE(c);
    b->SetPosition(D3DXVECTOR3(10, 0, 0));
    c->SetPosition(D3DXVECTOR3(-10, 0, 0));
    b->SetDirection(D3DXVECTOR3(1, 0, 0));
    c->SetDirection(D3DXVECTOR3(-1, 0, 0));
    // b's heading +x and c's heading −x sum to zero, so a's (0,1,0) must come back unchanged.
    a->SetDirection(D3DXVECTOR3(0, 1, 0));
    a->ApplyAlignment(1.0f);
    ExpectNear(D3DXVECTOR3(0, 1, 0), a->GetDirection(), 0.0f, "cancelled alignment");
}

TEST_F(BoidTest, ObstacleSteeringByDistance)
{
    AddObject(m_Scene, "Pillar", D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(-5, -5, 0), D3DXVECTOR3(5, 5, 10));
    AddObject(m_Scene, "Bat", D3DXVECTOR3(0, 0, 0));
    BoidArea area(&m_Scene);
    area.SetAreaDimension(D3DXVECTOR3(1000, 1000, 1000));
    area.AddCylinderObstacle("Pillar");
    Boid* boid = area.AddBoid("Bat", "Bat");
    ASSERT_TRUE(boid);
    // Heading east towards the pillar, a little north of its axis and above its base.
    const struct
    {
        float x;
        bool sideStep;
        bool away;
    } cases[] = {{-106.0f, false, false}, {-60.0f, true, false}, {-30.0f, true, true}};
    for (const auto& c : cases)
    {
        // y 1 puts the boid just north of the axis and z 20 above the base. Going east from far to
        // near: no reaction at −106, a turn north at −60, and an added upward push at −30.
        boid->SetPosition(D3DXVECTOR3(c.x, 1.0f, 20.0f));
        boid->SetDirection(D3DXVECTOR3(1, 0, 0));
        boid->ApplyObstacleAvoidance(0.1f);
        const D3DXVECTOR3 h = boid->GetDirection();
        EXPECT_EQ(c.sideStep, h.y > 0.0f) << c.x << ": turned north, the side away from the axis";
        EXPECT_EQ(c.away, h.z > 0.0f) << c.x << ": the away push is three-dimensional";
    }
}

TEST_F(BoidTest, SettersReachOnlyTheBoidsThereAndFlockSpeedFactorChangesNothing)
{
    AddObject(m_Scene, "A", D3DXVECTOR3(0, 0, 0));
    AddObject(m_Scene, "B", D3DXVECTOR3(0, 0, 0));
    BoidArea area(&m_Scene);
    Boid* a = area.AddBoid("A", "A");
    area.SetSpeed(6000.0f);
    area.SetCollisionCheckRadius(1000.0f);
    area.EnableNoise();
    Boid* b = area.AddBoid("B", "B");
    // Speed, radius and noise reach a, which was added before the setters, but b, added after,
    // keeps the default speed 100 and no noise.
    EXPECT_EQ(6000.0f, a->GetSpeed());
    EXPECT_EQ(1000.0f, a->GetCollisionCheckRadius());
    EXPECT_TRUE(a->IsNoiseEnabled());
    EXPECT_EQ(100.0f, b->GetSpeed());
    EXPECT_FALSE(b->IsNoiseEnabled());

    // Two identical flights that differ in FlockSpeedFactor only.
    D3DXVECTOR3 ends[2];
    for (int run = 0; run < 2; ++run)
    {
        a->SetPosition(D3DXVECTOR3(0, 0, 0));
        b->SetPosition(D3DXVECTOR3(30, 40, 0));
        a->SetDirection(D3DXVECTOR3(1, 0, 0));
        b->SetDirection(D3DXVECTOR3(0, 1, 0));
        // The two runs start the same and differ in FlockSpeedFactor alone; the end points must
        // match exactly.
        area.SetFlockSpeedFactor(run == 0 ? 0.0f : 100.0f);
        for (int i = 0; i < 50; ++i)
        {
            // The centre of mass is refreshed every step, before either boid moves.
            area.ComputeCenterOfMass();
            a->Update(0.02f);
            b->Update(0.02f);
        }
        ends[run] = a->GetPosition();
    }
    ExpectNear(ends[0], ends[1], 0.0f, "FlockSpeedFactor");

    // Noise with scale 0 draws the boid exactly at its position.
    area.SetNoiseScale(D3DXVECTOR3(0, 0, 0));
    a->UpdateTransform();
    const D3DXMATRIX& local = m_Scene.GetGeomObject("A")->GetLocalMatrix();
    // With scale 0 the drawn translation is the boid's own position, exactly.
    ExpectNear(a->GetPosition(), D3DXVECTOR3(local._41, local._42, local._43), 0.0f, "noise of scale 0");
}

// The scene's tuning for the bats, scaled to a small box: fifty boids stay inside their box,
// out of the obstacles, finite, and spread out.
TEST_F(BoidTest, FlockOfFiftyOverAThousandSteps)
{
    BoidArea area(&m_Scene);
    area.SetAreaPosition(D3DXVECTOR3(0, 0, 1000));
    area.SetAreaDimension(D3DXVECTOR3(4500, 5100, 700));
    AddObject(m_Scene, "Tower", D3DXVECTOR3(800, 0, 0), D3DXVECTOR3(-150, -150, 0), D3DXVECTOR3(150, 150, 3000));
    AddObject(m_Scene, "Mast", D3DXVECTOR3(-1200, 900, 0), D3DXVECTOR3(-100, -100, 0), D3DXVECTOR3(100, 100, 3000));
    area.AddCylinderObstacle("Tower");
    area.AddCylinderObstacle("Mast");
    for (int i = 0; i < 50; ++i)
    {
        const std::string name = "Bat" + std::to_string(i);
        AddObject(m_Scene, name.c_str(), D3DXVECTOR3(0, 0, 0));
        Boid* boid = area.AddBoid(name, name);
        ASSERT_TRUE(boid);
        D3DXVECTOR3 start = boid->GetPosition();
        // Start outside the obstacles.
        for (IObstacle* obstacle : area.GetObstacles())
            if (obstacle->GetDistance(start) < 50.0f)
                start.x += 900.0f;
        boid->SetPosition(start);
        // The heading is horizontal and random (seeded in SetUp), with a small upward part that
        // the Z movement factor 0 below removes.
        boid->SetDirection(D3DXVECTOR3(RandomFloat(-1, 1), RandomFloat(-1, 1), 0.1f));
    }
    area.SetUsageSmoothedUpdate(true);
    area.SetMaxUpdateDelta(0.1f);
    area.SetMaxUpdates(5);
    area.SetCenterOfMassFactor(1.0f);
    area.SetCollisionFactor(4.0f);
    area.SetCollisionCheckRadius(300.0f);
    area.SetAreaDimensionsFactor(4.0f);
    area.SetFlockDirectionFactor(1.0f);
    area.SetFlockDirectionCheckRadius(600.0f);
    // Heights are held, so the z bounds below are checked with no margin.
    area.SetZAxisMovementFactor(0.0f);
    area.SetObstacleCheckDistance(600.0f);
    area.SetObstacleCorrectionFactor(12.0f);
    area.SetSpeed(300.0f);

    // The box rule turns a boid back only once it is out: allow the turning margin.
    const float margin = 300.0f * 0.35f * 3.0f;
    const D3DXVECTOR3 low = area.GetAreaPosition() - area.GetAreaDimension() * 0.5f;
    const D3DXVECTOR3 high = area.GetAreaPosition() + area.GetAreaDimension() * 0.5f;
    for (int step = 0; step < 1000; ++step)
    {
        // Every tenth frame lasts 0.3 s, which splits into three passes of 0.1; the other frames
        // last 0.04 s.
        Step(step % 10 == 9 ? 0.3 : 0.04);
        area.Update();
        for (Boid* boid : area.GetBoids())
        {
            const D3DXVECTOR3& p = boid->GetPosition();
            ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << step;
            ASSERT_TRUE(p.x > low.x - margin && p.x < high.x + margin && p.y > low.y - margin &&
                        p.y < high.y + margin && p.z >= low.z && p.z <= high.z)
                << step << ": " << p.x << " " << p.y << " " << p.z;
            for (IObstacle* obstacle : area.GetObstacles())
                ASSERT_FALSE(obstacle->Contains(p)) << step;
        }
    }
    double spacing = 0.0;
    int pairs = 0;
    for (Boid* a : area.GetBoids())
        for (Boid* b : area.GetBoids())
            if (a < b)
            {
                const D3DXVECTOR3 d = a->GetPosition() - b->GetPosition();
                spacing += D3DXVec3Length(&d);
                ++pairs;
            }
    EXPECT_GT(spacing / pairs, 100.0) << "the flock has not collapsed to one point";
}
