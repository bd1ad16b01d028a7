// Unit movement on a surface: the speed control, the movement commands,
// turning and placement, and keeping units apart.
#include "UnitScriptFixture.h"

#include <Engine/DebugInfo.h>
#include <Engine/Path.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace
{
const float Pi = 3.14159265f;

class UnitMovementTest : public UnitScriptFixture
{
protected:
    // A flat surface from (-20, -20) to (20, 20), then the main script.
    void StartOnSurface(const std::string& script)
    {
        AddFlatSurface(-20.0f, 40);
        Start("LoadSurface = true\n" + script +
              "function Unit:Stand() while true do self:Continue() end end\n");
        ASSERT_TRUE(m_pController->IsInitialised());
        ASSERT_TRUE(m_pController->GetSurface().IsBuilt());
    }

    CUnit* Unit(const std::string& name) { return Manager()->FindUnit(name); }

    // The parent "Yard", moved to (10, -5, 3), turned a quarter anticlockwise and scaled by a half,
    // with the dummy "Dog_Dummy01" of the geometry object "Dog" under it: a point p of the yard lies
    // at (10, -5, 3) + p / 2 turned a quarter. Returns the dummy; the yard's matrix goes to *world.
    Object* AddYardWithDog(D3DXMATRIX* world)
    {
        D3DXMATRIX scale, turn, move, identity;
        D3DXMatrixScaling(&scale, 0.5f, 0.5f, 0.5f);
        D3DXMatrixRotationZ(&turn, Pi / 2.0f);
        D3DXMatrixTranslation(&move, 10, -5, 3);
        *world = scale * turn * move;
        D3DXMatrixIdentity(&identity);
        Object* yard = new Object("Yard");
        yard->SetLocalMatrix(*world);
        yard->SetWorldMatrix(*world);
        Object* dummy = new Object("Dog_Dummy01");
        dummy->SetLocalMatrix(identity);
        dummy->SetWorldMatrix(*world);
        GeomObject* mesh = new GeomObject("Dog");
        yard->AddChild(dummy);
        dummy->AddChild(mesh);
        for (Object* object : {yard, dummy, static_cast<Object*>(mesh)})
            m_Scene.AddObject(object);
        return dummy;
    }

    // A standing man without a parent and the yard's dog, "_Man<suffix>" and "_Dog<suffix>".
    void StartManAndDog(const std::string& suffix)
    {
        StartOnSurface("function UnitManager:Init()\n"
                       "  self:AddUnit('Man_Dummy01', 'Man', '_Man" + suffix + "', 'Stand')\n"
                       "  self:AddUnit('Dog_Dummy01', 'Dog', '_Dog" + suffix + "', 'Stand')\n"
                       "end\n");
    }

    // The debug overlay holds a line from a to b, both within the tolerance.
    static bool HasWorldLine(const D3DXVECTOR3& a, const D3DXVECTOR3& b, float tolerance = 1e-3f)
    {
        const auto& vertices = CDebugInfo::GetInstance()->GetWorldLines().GetVertices();
        const auto same = [tolerance](const D3DXVECTOR3& p, const D3DXVECTOR3& q) {
            const D3DXVECTOR3 d = p - q;
            return D3DXVec3Length(&d) < tolerance;
        };
        for (size_t i = 0; i + 1 < vertices.size(); i += 2)
            if (same(vertices[i].position, a) && same(vertices[i + 1].position, b))
                return true;
        return false;
    }
};

float Distance(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}

TEST_F(UnitMovementTest, SpeedZonesOfTheAutomaticAcceleration)
{
    StartOnSurface("function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '_ManZones', 'Stand') end\n");
    CUnit* unit = Unit("_ManZones");
    unit->SetUseAcceleration(true);
    unit->m_fMinSpeed = 1.0f;
    unit->m_fMaxSpeed = 5.0f;
    struct Case
    {
        float length;
        float travelled;
        float speed;
    } cases[] = {
        // Short path: the acceleration zone ends at 4, the deceleration zone is the last 4.
        {8, 0, 1.0f},
        {8, 2, 0.8f * 1 + 0.2f * 5},
        {8, 7, 0.9f * 1 + 0.1f * 5},
        // Long path: full zones of 10 with the top speed between them.
        {30, 5, 3.0f},
        {30, 15, 5.0f},
        {30, 25, 3.0f},
        {30, 30, 1.0f},
    };
    for (const Case& c : cases)
    {
        unit->GetPath().BuildStraight(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(c.length, 0, 0));
        unit->m_fPathDistance = c.travelled;
        unit->UpdateSpeed();
        EXPECT_NEAR(c.speed, unit->GetSpeed(), 1e-5f) << c.length << " " << c.travelled;
    }
    // Switching it off sets the maximum speed; off, the speed stays as set.
    unit->SetUseAcceleration(false);
    EXPECT_EQ(5.0f, unit->GetSpeed());
    unit->SetSpeed(2.0f);
    unit->UpdateSpeed();
    EXPECT_EQ(2.0f, unit->GetSpeed());
}

TEST_F(UnitMovementTest, ManualAccelerationReachesTheDestinationSpeedExactly)
{
    StartOnSurface("function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '_ManManual', 'Stand') end\n");
    CUnit* unit = Unit("_ManManual");
    ASSERT_EQ("", Eval("_ManManual:SetUseAcceleration(true) _ManManual:SetAccelerationType('Manual') "
                      "_ManManual:SetMinSpeed(1) _ManManual:SetMaxSpeed(5) _ManManual:SetDestSpeed(4) "
                      "_ManManual:SetAccelerationDist(10) _ManManual:SetDecelerationDist(2) return ''"));
    unit->SetSpeed(1.0f);
    float last = 1.0f;
    for (int frame = 0; frame < 200; ++frame)
    {
        GetGlobalTimer()->Update();
        unit->UpdateSpeed();
        ASSERT_LE(unit->GetSpeed(), 4.0f);
        ASSERT_GE(unit->GetSpeed(), last);
        last = unit->GetSpeed();
    }
    EXPECT_EQ(4.0f, unit->GetSpeed());
    unit->m_fDestSpeed = 1.5f;
    for (int frame = 0; frame < 200; ++frame)
    {
        GetGlobalTimer()->Update();
        unit->UpdateSpeed();
        ASSERT_GE(unit->GetSpeed(), 1.5f);
    }
    EXPECT_EQ(1.5f, unit->GetSpeed());

    // Equal minimum and maximum speeds: turning with acceleration stays finite.
    unit->m_fMinSpeed = unit->m_fMaxSpeed = 3.0f;
    unit->m_bUseRotAcceleration = true;
    unit->m_fAngle = 0.5f;
    GetGlobalTimer()->Update();
    EXPECT_TRUE(std::isfinite(unit->RotateSmoothly(2.0f)));
    unit->m_fDestSpeed = 2.0f;
    unit->UpdateSpeed();
    EXPECT_TRUE(std::isfinite(unit->GetSpeed()));
}

TEST_F(UnitMovementTest, FollowingAPathOverTheSurfaceArrives)
{
    StartOnSurface("function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '_ManWalks', 'Walk') end\n"
                   "function Unit:Walk()\n"
                   "  while not Go do self:Continue() end\n"
                   "  self:FollowPath(12, 7, 0)\n"
                   "  while not self:OnPosition() do self:Continue() self:FollowPath(12, 7, 0) end\n"
                   "  Arrived = true\n"
                   "  self:DoNothing()\n"
                   "end\n");
    CUnit* unit = Unit("_ManWalks");
    Eval("Go = true");
    Frames(1);
    EXPECT_EQ(int(CUnit::StateMoving), unit->GetState());
    EXPECT_FALSE(unit->HasArrived());
    const CPath* path = &unit->GetPath();
    const float length = unit->GetPath().GetLength();
    EXPECT_GT(length, 13.0f);
    for (int frame = 0; frame < 100 && Eval("return Arrived") != "true"; ++frame)
        Frames(1);
    EXPECT_EQ("true", Eval("return Arrived"));
    EXPECT_NEAR(12.0f, unit->GetPosition().x, 1e-4f);
    EXPECT_NEAR(7.0f, unit->GetPosition().y, 1e-4f);
    EXPECT_EQ(path, &unit->GetPath());
    // The root object carries the transform.
    EXPECT_NEAR(12.0f, unit->GetRootObject()->GetLocalMatrix()._41, 1e-4f);
    EXPECT_NEAR(7.0f, unit->GetRootObject()->GetLocalMatrix()._42, 1e-4f);

    // A destination off the grid: no path, arrived at once, no destination kept.
    unit->FollowPathStep(D3DXVECTOR3(100, 100, 0));
    EXPECT_TRUE(unit->HasArrived());
    EXPECT_EQ(FLT_MAX, unit->m_destination.x);
    // MoveTo where the unit stands only sets arrived.
    unit->m_bArrived = false;
    unit->MoveToStep(unit->GetPosition());
    EXPECT_TRUE(unit->HasArrived());
}

TEST_F(UnitMovementTest, TwoUnitsWalkingTowardsEachOtherPassWithoutOverlapping)
{
    StartOnSurface("function UnitManager:Init()\n"
                   "  self:AddUnit('Man_Dummy01', 'Man', '_ManPasses', 'East')\n"
                   "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanPasses', 'West')\n"
                   "end\n"
                   "function Unit:East() self:SetRadius(1) self:SetSpeed(4) self:GoTo({14, 0.2, 0}) EastDone = true self:DoNothing() end\n"
                   "function Unit:West() self:SetRadius(1) self:SetSpeed(4) self:GoTo({-4, -0.2, 0}) WestDone = true self:DoNothing() end\n");
    CUnit* man = Unit("_ManPasses");
    CUnit* woman = Unit("_WomanPasses");
    float closest = 1e9f;
    bool resolved = false;
    for (int frame = 0; frame < 600; ++frame)
    {
        Frames(1);
        const float distance = Distance(man->GetPosition(), woman->GetPosition());
        closest = std::min(closest, distance);
        ASSERT_GT(distance, man->GetRadius() + woman->GetRadius()) << "frame " << frame;
        resolved = resolved || man->GetState() == CUnit::StateResolve || woman->GetState() == CUnit::StateResolve;
        if (Eval("return EastDone and WestDone") == "true")
            break;
    }
    EXPECT_EQ("true", Eval("return EastDone and WestDone"));
    EXPECT_TRUE(resolved);
    EXPECT_LT(closest, 3.0f);
    EXPECT_NEAR(14.0f, man->GetPosition().x, 1e-3f);
    EXPECT_NEAR(-4.0f, woman->GetPosition().x, 1e-3f);
}

TEST_F(UnitMovementTest, NearOverlappingAndPushedUnits)
{
    StartOnSurface("function UnitManager:Init()\n"
                   "  self:AddUnit('Man_Dummy01', 'Man', '_ManPush', 'Stand')\n"
                   "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanPush', 'Stand')\n"
                   "end\n");
    CUnit* man = Unit("_ManPush");
    CUnit* woman = Unit("_WomanPush");
    man->SetRadius(1.0f);
    woman->SetRadius(1.0f);
    struct Case
    {
        float distance;
        float crowd;
        bool overlap;
        bool close;
    } cases[] = {
        {3.0f, 1.0f, false, true},
        {1.9f, 1.0f, true, true},
        {4.5f, 1.0f, false, false},
        {1.1f, 0.5f, false, true},
        {0.9f, 0.5f, true, true},
    };
    for (const Case& c : cases)
    {
        man->SetPosition(D3DXVECTOR3(0, 0, 0));
        woman->SetPosition(D3DXVECTOR3(c.distance, 0, 0));
        man->m_fCrowdFactor = woman->m_fCrowdFactor = c.crowd;
        man->m_bNearOtherUnit = false;
        EXPECT_EQ(c.overlap, man->DetectNearbyUnits()) << c.distance << " " << c.crowd;
        EXPECT_EQ(c.close, man->m_bNearOtherUnit) << c.distance << " " << c.crowd;
    }
    // The unit with the larger id may push the other aside, 1.01 times the radii away beside its way.
    man->m_fCrowdFactor = woman->m_fCrowdFactor = 1.0f;
    woman->SetPosition(D3DXVECTOR3(0, 0, 0));
    woman->SetDirection(D3DXVECTOR3(1, 0, 0));
    man->SetPosition(D3DXVECTOR3(1.0f, 0.5f, 0));
    ASSERT_GT(woman->GetId(), man->GetId());
    EXPECT_FALSE(man->PushAside(woman)) << "lower id";
    EXPECT_FALSE(woman->PushAside(man)) << "not allowed";
    woman->m_bPushLowerPriority = true;
    ASSERT_TRUE(woman->PushAside(man));
    EXPECT_NEAR(2.02f, Distance(man->GetPosition(), woman->GetPosition()), 1e-4f);
    EXPECT_NEAR(1.0f, man->GetPosition().x, 1e-4f);
    EXPECT_GT(man->GetPosition().y, 0.0f);
    EXPECT_NEAR(float(man->GetTimer().GetTime()) + 0.5f, man->m_fWaitUntil, 1e-4f);

    // Head-on: opposite headings on the line between them, within ten radii.
    man->SetPosition(D3DXVECTOR3(8, 0, 0));
    man->SetDirection(D3DXVECTOR3(-1, 0, 0));
    EXPECT_TRUE(woman->IsHeadOn(man));
    man->SetDirection(D3DXVECTOR3(-1, 0.5f, 0));
    EXPECT_FALSE(woman->IsHeadOn(man));
    man->SetDirection(D3DXVECTOR3(-1, 0, 0));
    man->SetPosition(D3DXVECTOR3(11, 0, 0));
    EXPECT_FALSE(woman->IsHeadOn(man));
}

TEST_F(UnitMovementTest, ADeletedUnitLeavesNoPointerInTheOthersOrTheHandler)
{
    StartOnSurface("function UnitManager:Init()\n"
                   "  self:AddUnit('Man_Dummy01', 'Man', '_ManStays', 'Remove')\n"
                   "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanGoes', 'Stand')\n"
                   "  self:AddUnit('Duck_Dummy01', 'Duck', '_DuckGoes', 'Stand')\n"
                   "end\n"
                   "function Unit:Remove()\n"
                   "  while not RemoveDuck do self:Continue() end\n"
                   "  Manager:DeleteUnit('_DuckGoes')\n"
                   "  while true do self:Continue() end\n"
                   "end\n");
    CUnit* man = Unit("_ManStays");
    CUnit* woman = Unit("_WomanGoes");
    CUnit* duck = Unit("_DuckGoes");
    for (CUnit* unit : {man, woman, duck})
        unit->SetRadius(1.0f);
    man->SetPosition(D3DXVECTOR3(0, 0, 0));
    woman->SetPosition(D3DXVECTOR3(1.5f, 0, 0));
    duck->SetPosition(D3DXVECTOR3(0, 1.5f, 0));
    std::vector<CUnit*> removed;
    Manager()->SetUnitRemovedHandler([&removed](CUnit* unit) { removed.push_back(unit); });
    // The man's next path step reads the units he saw near and colliding last time.
    ASSERT_TRUE(man->DetectNearbyUnits());
    ASSERT_EQ(2u, man->m_nearbyUnits.size());
    ASSERT_EQ(2u, man->m_collidingUnits.size());

    // By a script while no update runs, then by a unit's script during the update.
    Eval("Manager:DeleteUnit('_WomanGoes')");
    EXPECT_EQ(0u, man->m_nearbyUnits.count(woman));
    EXPECT_EQ(0u, std::count(man->m_collidingUnits.begin(), man->m_collidingUnits.end(), woman));
    EXPECT_EQ(1u, man->m_nearbyUnits.count(duck));
    EXPECT_EQ((std::vector<CUnit*>{woman}), removed);
    Eval("RemoveDuck = true");
    Frames(1);
    EXPECT_TRUE(man->m_nearbyUnits.empty());
    EXPECT_TRUE(man->m_collidingUnits.empty());
    EXPECT_EQ((std::vector<CUnit*>{woman, duck}), removed);
    EXPECT_EQ(1, Manager()->GetUnitCount());
    Manager()->SetUnitRemovedHandler(nullptr);
    Frames(3);
}

TEST_F(UnitMovementTest, TurningAndPlacement)
{
    StartOnSurface("function UnitManager:Init()\n"
                   "  self:AddUnit('Man_Dummy01', 'Man', '_ManTurns', 'Stand')\n"
                   "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanTurns', 'Stand')\n"
                   "end\n");
    CUnit* unit = Unit("_ManTurns");
    CUnit* other = Unit("_WomanTurns");
    GetGlobalTimer()->Update();
    // From 0.1 to 6.2 the short way is through 0, decreasing.
    unit->m_fAngle = 0.1f;
    unit->m_fRotationSpeed = 1.0f;
    const float turned = unit->RotateSmoothly(6.2f);
    EXPECT_NEAR(0.1f - 0.04f, turned, 1e-5f);
    // Without smooth rotation the angle snaps.
    unit->m_bSmoothRotation = false;
    EXPECT_EQ(3.0f, unit->RotateSmoothly(3.0f));
    unit->m_bSmoothRotation = true;

    // A turn towards a point reports done in the frame it gets there, then clears its start.
    unit->SetPosition(D3DXVECTOR3(0, 0, 0));
    unit->SetDirection(D3DXVECTOR3(1, 0, 0));
    unit->m_fAngle = CUnit::HeadingAngle(D3DXVECTOR3(1, 0, 0));
    unit->m_fRotationSpeed = Pi / 2.0f;
    int frames = 0;
    bool done = false;
    while (!done && frames < 100)
    {
        GetGlobalTimer()->Update();
        done = unit->TurnTowards(D3DXVECTOR3(0, 5, 0));
        ++frames;
        if (!done)
        {
            EXPECT_NE(FLT_MAX, unit->m_turnStartDirection.x);
        }
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(25, frames);
    EXPECT_EQ(FLT_MAX, unit->m_turnStartDirection.x);

    // Occupied places are refused unless forced; places off the surface are refused.
    unit->SetRadius(1.0f);
    other->SetRadius(1.0f);
    other->SetPosition(D3DXVECTOR3(5, 5, 0));
    CLogCapture log;
    EXPECT_FALSE(unit->SetPositionChecked(D3DXVECTOR3(5.5f, 5, 0)));
    EXPECT_TRUE(log.Has("Error in function Unit:SetPosition. Failed to set new position, position already occupied.\n"));
    EXPECT_FALSE(unit->SetPositionChecked(D3DXVECTOR3(50, 5, 0)));
    EXPECT_TRUE(log.Has("Position must be on surface\n"));
    EXPECT_EQ(D3DXVECTOR3(0, 0, 0), unit->GetPosition());
    unit->ForceSetPosition(D3DXVECTOR3(5.5f, 5, 0));
    EXPECT_EQ(5.5f, unit->GetPosition().x);
    // A random place with radius 0 is the point itself when free.
    EXPECT_TRUE(unit->SetRandomPosition(D3DXVECTOR3(-5, -5, 0), 0.0f));
    EXPECT_NEAR(-5.0f, unit->GetPosition().x, 1e-5f);
    EXPECT_NEAR(-5.0f, unit->GetPosition().y, 1e-5f);
}
// A unit whose dummy hangs from a moved, turned and scaled parent stands on the surface, which
// lies in the world, wherever its placing and moving commands put it; its surface queries answer
// in its own space, and a heading taken from a scene object is the object's heading in the world.
TEST_F(UnitMovementTest, AUnitUnderAMovedTurnedAndScaledParentStandsOnTheSurface)
{
    D3DXMATRIX yardWorld, turn, move, postWorld;
    Object* dummy = AddYardWithDog(&yardWorld);
    D3DXMatrixRotationZ(&turn, 0.7f);
    D3DXMatrixTranslation(&move, -6, 4, 0);
    postWorld = turn * move;
    Object* post = new Object("Post");
    post->SetLocalMatrix(postWorld);
    post->SetWorldMatrix(postWorld);
    m_Scene.AddObject(post);
    StartManAndDog("Yard");
    CUnit* man = Unit("_ManYard");
    CUnit* dog = Unit("_DogYard");
    ASSERT_NE(nullptr, dog);
    const auto expectOnGround = [&](const D3DXVECTOR3& own) {
        D3DXVECTOR3 expected;
        D3DXVec3TransformCoord(&expected, &own, &yardWorld);
        const D3DXVECTOR3 actual = dog->GetWorldPosition();
        EXPECT_NEAR(expected.x, actual.x, 1e-3f);
        EXPECT_NEAR(expected.y, actual.y, 1e-3f);
        EXPECT_NEAR(0.0f, actual.z, 1e-3f);
        // The root object carries the same place.
        const D3DXMATRIX& local = dummy->GetLocalMatrix();
        EXPECT_NEAR(dog->GetPosition().z, local._43, 1e-4f);
    };

    // Places whose own x and y lie off the surface's numbers, or whose height there differs.
    {
        SCOPED_TRACE("SetPosition");
        EXPECT_TRUE(dog->SetPositionChecked(D3DXVECTOR3(40, 0, 7)));
        expectOnGround(D3DXVECTOR3(40, 0, 0));
    }
    {
        SCOPED_TRACE("SetRandomPosition");
        EXPECT_TRUE(dog->SetRandomPosition(D3DXVECTOR3(-24, 16, 9), 0.0f));
        expectOnGround(D3DXVECTOR3(-24, 16, 0));
    }
    {
        SCOPED_TRACE("ForceSetPosition");
        dog->ForceSetPosition(D3DXVECTOR3(0, 10, 50));
        expectOnGround(D3DXVECTOR3(0, 10, 0));
        // The ground's height 0 in the world is -6 in the yard.
        EXPECT_NEAR(-6.0f, dog->GetPosition().z, 1e-3f);
    }
    {
        SCOPED_TRACE("MoveTo");
        for (int frame = 0; frame < 10; ++frame)
        {
            Frames(1);
            ASSERT_EQ("", Eval("_DogYard:MoveTo(20, 10, 0) return ''"));
            expectOnGround(D3DXVECTOR3(dog->GetPosition().x, dog->GetPosition().y, 0));
        }
        EXPECT_GT(dog->GetPosition().x, 2.0f);
        EXPECT_NEAR(10.0f, dog->GetPosition().y, 1e-3f);
    }

    // The overlay draws in the world: the straight path from the yard's (0, 10, -6) to (20, 10, 0),
    // and the line to a destination no path reaches.
    const auto world = [&yardWorld](const D3DXVECTOR3& own) {
        D3DXVECTOR3 out;
        D3DXVec3TransformCoord(&out, &own, &yardWorld);
        return out;
    };
    CDebugInfo::ReplaceInstance(new CDebugInfo());
    dog->m_bOutputDebugInfo = true;
    dog->DrawDebugInfo();
    EXPECT_TRUE(HasWorldLine(world(D3DXVECTOR3(0, 10, -6)), world(D3DXVECTOR3(20, 10, 0))));
    const D3DXVECTOR3 standing = dog->GetWorldPosition();
    ASSERT_EQ("", Eval("_DogYard:FollowPath(100, 100, 0) return ''"));
    EXPECT_TRUE(HasWorldLine(standing, world(D3DXVECTOR3(100, 100, 0))));
    dog->m_bOutputDebugInfo = false;
    CDebugInfo::ReplaceInstance(nullptr);

    // The surface's answers in the dog's own space.
    EXPECT_EQ("true", Eval("return tostring(_DogYard:IsValidSurfacePosition(40, 0, 0))"));
    EXPECT_EQ("false", Eval("return tostring(_DogYard:IsValidSurfacePosition(0, 80, 0))"));
    for (int i = 0; i < 5; ++i)
    {
        D3DXVECTOR3 own;
        ASSERT_EQ(3, std::sscanf(Eval("local p = _DogYard:GetRandomSurfacePosition() "
                                      "return p[1] .. ' ' .. p[2] .. ' ' .. p[3]")
                                     .c_str(),
                                 "%f %f %f", &own.x, &own.y, &own.z));
        dog->ForceSetPosition(own);
        expectOnGround(own);
        EXPECT_NEAR(-6.0f, own.z, 1e-3f);
    }

    // Taken from the post: the dog stands and looks where the man, who has no parent, does.
    ASSERT_EQ("", Eval("local post = Proxy:GetScene():GetObject('Post') "
                       "_ManYard:SetPositionFromObject(post) _DogYard:SetPositionFromObject(post) return ''"));
    const D3DXVECTOR3 looks = man->GetDirection(), dogLooks = dog->GetWorldDirection();
    EXPECT_NEAR(looks.x, dogLooks.x, 1e-4f);
    EXPECT_NEAR(looks.y, dogLooks.y, 1e-4f);
    EXPECT_NEAR(-6.0f, dog->GetWorldPosition().x, 1e-3f);
    EXPECT_NEAR(4.0f, dog->GetWorldPosition().y, 1e-3f);
    EXPECT_NEAR(0.0f, dog->GetWorldPosition().z, 1e-3f);
}

// The grid and the surface lie in the world. A unit under the yard asked to walk to a surface point
// over the grid gets the world's route, carried into its own space: in the world it is the route of
// a unit without a parent between the same places, twice as long in the yard's half scale, and the
// unit walks it to the end, drawn in the world by the overlay. A route of the manager's along the
// grid, taken as its path, lies where the manager's does; an arc about another unit and a straight
// path meet the surface in the world.
TEST_F(UnitMovementTest, AUnitUnderAMovedTurnedAndScaledParentWalksTheWorldsGridPath)
{
    D3DXMATRIX yardWorld, fromWorld;
    AddYardWithDog(&yardWorld);
    D3DXMatrixInverse(&fromWorld, nullptr, &yardWorld);
    StartManAndDog("Grid");
    CUnit* man = Unit("_ManGrid");
    CUnit* dog = Unit("_DogGrid");
    ASSERT_NE(nullptr, dog);
    const auto own = [&fromWorld](const D3DXVECTOR3& world) {
        D3DXVECTOR3 out;
        D3DXVec3TransformCoord(&out, &world, &fromWorld);
        return out;
    };
    // The world path at each tenth of its length, and the unit's path at the same places.
    const auto expectSameRoute = [&](CPath& world, CPath& unitPath) {
        const float length = world.GetLength();
        EXPECT_NEAR(length, unitPath.GetLength() * 0.5f, 1e-3f * length);
        for (int i = 0; i <= 10; ++i)
        {
            float d = length * float(i) / 10.0f, unitD = 2.0f * d;
            D3DXVECTOR3 expected(0, 0, 0), actual(0, 0, 0);
            world.GetPositionOnPath(&d, &expected);
            unitPath.GetPositionOnPath(&unitD, &actual);
            actual = dog->ToWorld(actual);
            EXPECT_NEAR(expected.x, actual.x, 1e-2f) << i;
            EXPECT_NEAR(expected.y, actual.y, 1e-2f) << i;
            EXPECT_NEAR(expected.z, actual.z, 1e-2f) << i;
        }
    };

    const D3DXVECTOR3 start(-6, -10, 0), target(8, 4, 0);
    man->ForceSetPosition(start);
    dog->ForceSetPosition(own(start));
    GetGlobalTimer()->Update();
    man->FollowPathStep(target);
    dog->FollowPathStep(own(target));
    EXPECT_GT(man->GetPath().GetLength(), 19.0f);
    {
        SCOPED_TRACE("grid path");
        expectSameRoute(man->GetPath(), dog->GetPath());
    }
    CDebugInfo::ReplaceInstance(new CDebugInfo());
    dog->m_bOutputDebugInfo = true;
    dog->DrawDebugInfo();
    const D3DXVECTOR3 up(0, 0, 1);
    EXPECT_TRUE(HasWorldLine(target, target + up * dog->GetPath().m_pSurface->GetNet().GetCellSizeX(), 2e-2f))
        << "the marker at the path's end";
    dog->m_bOutputDebugInfo = false;
    CDebugInfo::ReplaceInstance(nullptr);

    // The man steps aside; the dog walks the man's route, on the ground, to its end.
    man->ForceSetPosition(D3DXVECTOR3(-18, 18, 0));
    int frames = 0;
    while (!dog->HasArrived() && frames < 5000)
    {
        GetGlobalTimer()->Update();
        dog->FollowPathStep(own(target));
        ++frames;
        const D3DXVECTOR3 at = dog->GetWorldPosition();
        ASSERT_NEAR(0.0f, at.z, 1e-3f) << frames;
        float travelled = dog->m_fPathDistance * 0.5f;
        D3DXVECTOR3 onRoute(0, 0, 0);
        if (!dog->HasArrived() && man->GetPath().GetPositionOnPath(&travelled, &onRoute))
        {
            ASSERT_NEAR(onRoute.x, at.x, 1e-2f) << frames;
            ASSERT_NEAR(onRoute.y, at.y, 1e-2f) << frames;
        }
    }
    EXPECT_TRUE(dog->HasArrived());
    EXPECT_GT(frames, 20);
    EXPECT_NEAR(target.x, dog->GetWorldPosition().x, 1e-3f);
    EXPECT_NEAR(target.y, dog->GetWorldPosition().y, 1e-3f);

    {
        SCOPED_TRACE("custom route");
        Eval("for _, p in ipairs({{-10, -10}, {10, -10}, {10, 10}}) do Manager:AddCustomPathPoint(p[1], p[2], 0) end "
             "Manager:BuildCustomPath('Round', 'PointsSurface')");
        CPath* round = Manager()->FindCustomPath("Round");
        ASSERT_NE(nullptr, round);
        ASSERT_EQ("", Eval("_DogGrid:SetCustomPath('Round') return ''"));
        expectSameRoute(*round, dog->GetPath());
    }

    // At the world's (10, 10), the yard's (30, 0): the arc's first point lies off the surface's x and y
    // but on the ground in the world.
    dog->ForceSetPosition(own(D3DXVECTOR3(10, 10, 0)));
    man->ForceSetPosition(D3DXVECTOR3(11, 10, 0));
    EXPECT_TRUE(dog->BuildAvoidPath(0.1f, man, 1));
    EXPECT_EQ(int(CPath::TypeArc), dog->GetPath().m_type);
    EXPECT_NEAR(0.0f, dog->GetWorldPosition().z, 1e-3f);
    // So do the points of a straight path, here towards a point 3 above the ground at the world's (4, 10).
    D3DXVECTOR3 above = own(D3DXVECTOR3(4, 10, 3)), point(0, 0, 0);
    dog->MoveToStep(above);
    float along = 1.0f;
    ASSERT_TRUE(dog->GetPath().GetPositionOnPath(&along, &point));
    EXPECT_NEAR(0.0f, dog->ToWorld(point).z, 1e-3f);
}

TEST_F(UnitMovementTest, HeadOnUnitsTurnAwayFromEachOtherOnTheSameSide)
{
    StartOnSurface("function UnitManager:Init()\n"
                   "  self:AddUnit('Man_Dummy01', 'Man', '_ManHeadOn', 'Stand')\n"
                   "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanHeadOn', 'Stand')\n"
                   "end\n");
    CUnit* man = Unit("_ManHeadOn");
    CUnit* woman = Unit("_WomanHeadOn");
    for (CUnit* unit : {man, woman})
    {
        unit->SetRadius(1.0f);
        unit->m_bAllowAvoiding = true;
        unit->SetSpeed(2.0f);
    }
    man->ForceSetPosition(D3DXVECTOR3(-6, 0, 0));
    woman->ForceSetPosition(D3DXVECTOR3(6, 0, 0));
    // The first step builds each path and heads along it.
    GetGlobalTimer()->Update();
    man->FollowPathStep(D3DXVECTOR3(15, 0, 0));
    woman->FollowPathStep(D3DXVECTOR3(-15, 0, 0));
    bool avoided = false;
    for (int frame = 0; frame < 40 && !avoided; ++frame)
    {
        GetGlobalTimer()->Update();
        man->FollowPathStep(D3DXVECTOR3(15, 0, 0));
        woman->FollowPathStep(D3DXVECTOR3(-15, 0, 0));
        avoided = woman->GetState() == CUnit::StateAvoid && man->GetState() == CUnit::StateAvoid;
    }
    ASSERT_TRUE(avoided);
    // The unit with the larger id gave the other its side: both turn the same way about Z.
    EXPECT_EQ(woman->m_side, man->m_side);
    EXPECT_NEAR(float(woman->GetTimer().GetTime()) + 3.0f, woman->m_fAvoidEndTime, 0.1f);
    const float manY = man->GetDirection().y, womanY = woman->GetDirection().y;
    GetGlobalTimer()->Update();
    man->FollowPathStep(D3DXVECTOR3(15, 0, 0));
    woman->FollowPathStep(D3DXVECTOR3(-15, 0, 0));
    // Opposite headings turned the same way about Z move apart sideways.
    EXPECT_GT(std::fabs(man->GetDirection().y - manY), 0.0f);
    EXPECT_LT((man->GetDirection().y - manY) * (woman->GetDirection().y - womanY), 0.0f);
}

TEST_F(UnitMovementTest, CrowdingSlowsAUnitDownForAWhile)
{
    StartOnSurface("function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '_ManCrowd', 'Stand') end\n");
    CUnit* unit = Unit("_ManCrowd");
    unit->SetSpeed(4.0f);
    // Near others all the time: the factor falls by a quarter a second and stays in [0, 1].
    int frames = 0;
    while (!unit->m_bSpeedSaved && frames < 400)
    {
        GetGlobalTimer()->Update();
        unit->m_bNearOtherUnit = true;
        unit->CrowdStep();
        ++frames;
        ASSERT_GE(unit->m_fCrowdFactor, 0.0f);
    }
    // Below 0.1 after 3.6 seconds, the pause one second later.
    EXPECT_NEAR(4.6f / 0.04f, float(frames), 2.0f);
    EXPECT_GE(unit->GetSpeed(), 4.0f * 0.5f - 1e-4f);
    EXPECT_LE(unit->GetSpeed(), 4.0f * 0.75f + 1e-4f);
    const float pauseEnd = unit->m_fPauseEnd;
    EXPECT_NEAR(float(unit->GetTimer().GetTime()) + 3.0f, pauseEnd, 1e-3f);
    // Once the pause is over and nobody is near, the speed and the factor come back.
    while (float(unit->GetTimer().GetTime()) <= pauseEnd)
        GetGlobalTimer()->Update();
    GetGlobalTimer()->Update();
    unit->m_bNearOtherUnit = false;
    unit->CrowdStep();
    EXPECT_EQ(4.0f, unit->GetSpeed());
    EXPECT_EQ(1.0f, unit->m_fCrowdFactor);
    EXPECT_FALSE(unit->m_bSpeedSaved);
}

TEST_F(UnitMovementTest, CustomPathsForUnits)
{
    StartOnSurface("function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '_ManCustom', 'Stand') end\n");
    CUnit* unit = Unit("_ManCustom");
    CLogCapture log;
    // Along the grid between points, closed when the first and last are equal; a pair over no node is skipped.
    Eval("for _, p in ipairs({{-10, -10}, {10, -10}, {10, 10}, {50, 50}, {-10, -10}}) do "
         "Manager:AddCustomPathPoint(p[1], p[2], 0) end Manager:BuildCustomPath('Loop', 'PointsSurface')");
    EXPECT_TRUE(log.Has("Warning at function UnitManager::BuildCustomPathPointsSurface destination node not found\n"));
    CPath* loop = Manager()->FindCustomPath("Loop");
    ASSERT_NE(nullptr, loop);
    EXPECT_GT(loop->GetLength(), 40.0f);
    Eval("Manager:AddCustomPathPoint(1, 1, 1) Manager:BuildCustomPath('One', 'PointsSurface')");
    EXPECT_TRUE(log.Has("Error at function UnitManager::BuildCustomPathPointsSurface not enough points.\n"));
    EXPECT_EQ(1u, Manager()->GetPathPoints().size());
    Manager()->GetPathPoints().clear();

    // A unit copies a path; jumping along it.
    Eval("Manager:AddCustomPathPoint(0, 0, 0) Manager:AddCustomPathPoint(10, 0, 0) Manager:BuildCustomPath('Line', 'Polyline')");
    Eval("_ManCustom:SetCustomPath('Nowhere')");
    EXPECT_TRUE(log.Has("Failed to set custom path 'Nowhere' (doesn't exist)\n"));
    EXPECT_EQ("10", Eval("_ManCustom:SetCustomPath('Line') return _ManCustom:GetPathLength()"));
    EXPECT_FALSE(unit->HasArrived());
    EXPECT_EQ("true", Eval("return _ManCustom:SetPositionOnPath(4)"));
    EXPECT_NEAR(4.0f, unit->GetPosition().x, 1e-4f);
    EXPECT_EQ("4", Eval("return _ManCustom:GetPositionOnPath()"));
    EXPECT_EQ("false", Eval("return _ManCustom:SetPositionOnPath(12)"));
    EXPECT_TRUE(log.Has("Warning unable to set new path position, failed to get position from path.\n"));
    // Moving along it.
    GetGlobalTimer()->Update();
    unit->SetSpeed(10.0f);
    unit->Move();
    EXPECT_NEAR(4.4f, unit->GetPosition().x, 1e-4f);
    EXPECT_FALSE(unit->HasArrived());

    // A transition into the loop: the distance where it joins it.
    const std::string joined = Eval("return _ManCustom:BuildIntermediatePath('Loop', 3)");
    EXPECT_NE("nil", joined);
    Eval("_ManCustom:BuildIntermediatePath('Nowhere', 3)");
    EXPECT_TRUE(log.Has("Error at function CUnit::BuildIntermediatePath, no path with name Nowhere.\n"));
}

} // namespace
