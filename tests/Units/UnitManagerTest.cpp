// The unit manager: adding, cloning, finding and deleting units, its script
// methods' argument checks, and the named custom paths.
#include "UnitScriptFixture.h"

#include <Engine/Camera.h>
#include <Engine/Path.h>

#include <cmath>

namespace
{
// Only the rounded rectangle test uses this, for the outline's length: two straight sides of 10
// plus two half circles of radius 2, 20 + 4 * Pi, about 32.57.
const float Pi = 3.14159265f;
using UnitManagerTest = UnitScriptFixture;

// Appended to each start script as the 'Stand' function that AddUnit names; it calls Continue in
// an endless loop, so a standing unit stays alive through any number of frames.
const char* const Standing = "function Unit:Stand() while true do self:Continue() end end\n";

// Adding the same dummy and mesh three times: the first unit takes the given name, later ones get
// the mesh name with a two-digit counter, and each later one gets copied scene objects of its own.
TEST_F(UnitManagerTest, RepeatedNamesAddCopiesOnClonedObjects)
{
    // Start runs the script, and Init adds the units there.
    Start(std::string("function UnitManager:Init()\n"
                      "  First = self:AddUnit('Man_Dummy01', 'Man', '_ManCopies', 'Stand')\n"
                      "  Second = self:AddUnit('Man_Dummy01', 'Man', '_ManCopies', 'Stand')\n"
                      "  Third = self:AddUnit('Man_Dummy01', 'Man', '_ManCopies', 'Stand')\n"
                      "end\n") +
          Standing);
    ASSERT_TRUE(m_pController->IsInitialised());
    EXPECT_EQ("_ManCopies", Eval("return First:GetName()"));
    EXPECT_EQ("_Man_01", Eval("return Second:GetName()"));
    EXPECT_EQ("_Man_02", Eval("return Third:GetName()"));
    // The second unit's copied dummy carries the suffix _01, the same counter as its unit name
    // '_Man_01'.
    Object* dummy = m_Scene.FindObject("Man_Dummy01_01", 3);
    ASSERT_NE(nullptr, dummy);
    GeomObject* mesh = m_Scene.GetGeomObject("Man_01");
    ASSERT_NE(nullptr, mesh);
    // The copied mesh hangs from the copied dummy, not from the original Man_Dummy01.
    EXPECT_EQ(dummy, mesh->GetParent());
    EXPECT_NE(nullptr, m_Scene.GetGeomObject("Man_02"));
    // FindUnit takes the script name; the unit found is bound to the copied root and mesh, not to
    // the originals.
    CUnit* second = Manager()->FindUnit("_Man_01");
    ASSERT_NE(nullptr, second);
    EXPECT_EQ(dummy, second->GetRootObject());
    EXPECT_EQ(mesh, second->GetMeshObject());
    // Ids from 1, one per unit, in the list's order.
    EXPECT_EQ(1, Manager()->GetUnitAt(0)->GetId());
    // The second unit added takes id 2, between the first and third.
    EXPECT_EQ(2, second->GetId());
    EXPECT_EQ(3, Manager()->GetUnitAt(2)->GetId());
}

// Each case runs one script line against the initialised manager and checks three things: the
// result as text, the expected log line, and that "Stack size error" never appears.
TEST_F(UnitManagerTest, ScriptMethodsReportBadArgumentsAndMissingNames)
{
    Start(std::string("function UnitManager:Init()\n"
                      "  Man = self:AddUnit('Man_Dummy01', 'Man', '_ManChecks', 'Stand')\n"
                      "end\n") +
          Standing);
    ASSERT_TRUE(m_pController->IsInitialised());
    // One argument check: the script, its expected result as Eval's text, and the log line it must
    // produce, or nullptr when none is required.
    struct Case
    {
        // A single chunk; a leading return makes its value Eval's result.
        const char* script;
        // Failing calls give "nil", "false" or "0" depending on the method: AddUnit and GetUnit
        // give nil, Clone gives false, and GetCustomPathLength gives 0.
        const char* result;
        // Matched as a substring of everything logged during the case.
        const char* logged;
    } cases[] = {
        {"return Manager:AddUnit('Man_Dummy01', 'Man', '_X')", "nil", "Units Error: bad parameters at function UnitManager::AddUnit\n"},
        {"return Manager:AddUnit('Nobody_Dummy01', 'Man', '_NobodyChecks', 'Stand')", "nil",
         "Error while adding unit. Unit dummy name \"Nobody_Dummy01\" is incorrect\n"},
        {"return Manager:AddUnit('Woman_Dummy01', 'Nobody', '_WomanChecks', 'Stand')", "nil",
         "Error while adding unit. Unit mesh name \"Nobody\" is incorrect\n"},
        {"return Manager:GetUnit('_Nobody')", "nil", "Error at function UnitManager::GetUnit no unit with name _Nobody.\n"},
        {"return Manager:GetUnit({})", "nil", "Error at function UnitManager::GetUnit bad parameter 1 expected string.\n"},
        {"return Manager:GetUnit('_ManChecks') == Man", "true", nullptr},
        {"return Manager:Clone('_ManChecks', '', 'Stand')", "false",
         "Error at function UnitManager::Clone bad clone name postfix (postfix is empty string).\n"},
        {"return Manager:Clone('_ManChecks', '_b', '')", "false",
         "Error at function UnitManager::Clone bad AI function name (AI function name is empty string).\n"},
        {"return Manager:Clone('_ManChecks', '_b', {})", "false", "Error at function UnitManager::Clone() bad parameter 3 string expected.\n"},
        {"return Manager:Clone('_ManChecks', {}, 'Stand')", "false", "Error at function UnitManager::Clone() bad parameter 2 string expected.\n"},
        {"return Manager:Clone('_Nobody', '_b', 'Stand')", "false", "Error at function UnitManager::Clone no unit with name _Nobody.\n"},
        {"Manager:SetUsageFrustumCulling(5)", "nil",
         "Error at function UnitManager::SetUsageFrustumCulling() bad parameter 1, boolean expected.\n"},
        {"Manager:SetBoundingBoxScale('big')", "nil", "Error at function UnitManager::SetBoundingBoxScale() bad parameter 1 number expected.\n"},
        {"Manager:OutputDebugInfo(1)", "nil", "Error at function UnitManager::OutputDebugInfo() bad parameter 1 boolean expected.\n"},
        {"Manager:SetCloneUnitMeshes('no')", "nil", "Error at function UnitManager::SetCloneUnitMeshes bad parameter 1, boolean expected. \n"},
        {"Manager:DeleteUnit('_Nobody')", "nil", "Error while deleting unit. No unit with name. \"_Nobody\"\n"},
        {"Manager:AddCustomPathPoint(1, 2, 'z')", "nil", "Error at function UnitManager::AddCustomPathPoint bad parameter 3 expected number.\n"},
        {"Manager:AddCustomPathPoint(1, 2)", "nil", "Error at function UnitManager::AddCustomPathPoint bad parameter 1 expected number.\n"},
        {"Manager:AddCustomPathPoint(1, 'y', 3)", "nil", "Error at function UnitManager::AddCustomPathPoint bad parameter 2 expected number.\n"},
        {"Manager:BuildCustomPath('P', 5 > 4)", "nil", "Error at function UnitManager::BuildCustomPath bad parameter 2, string expected. \n"},
        {"Manager:SetPathLoop('P')", "nil", "Error at function UnitManager::SetPathLoop bad parameter 2, boolean expected. \n"},
        {"return Manager:GetCustomPathLength('Nowhere')", "0", "Error at function UnitManager::GetCustomPathLength no path with name Nowhere\n"},
    };
    // Each case runs in a fresh capture, so Has sees only that call's output.
    for (const Case& c : cases)
    {
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        if (c.logged)
        {
            EXPECT_TRUE(log.Has(c.logged)) << c.script << "\n" << log.Text();
        }
        // Checked for every case, including those that must log nothing.
        EXPECT_FALSE(log.Has("Stack size error")) << c.script << "\n" << log.Text();
    }
    // None of the failing AddUnit calls left a unit behind; only Init's unit remains.
    EXPECT_EQ(1, Manager()->GetUnitCount());
    // A clone copies the settings and the objects; a second clone of the same name is refused.
    Eval("Man:SetSpeed(4) Man:SetRadius(1)");
    // A successful Clone returns true and names the new unit after the source plus the postfix, so
    // '_ManChecks' with '_c' gives '_ManChecks_c'.
    EXPECT_EQ("true", Eval("return Manager:Clone('_ManChecks', '_c', 'Stand')"));
    CUnit* clone = Manager()->FindUnit("_ManChecks_c");
    ASSERT_NE(nullptr, clone);
    // The speed of 4, set just before the clone, is copied.
    EXPECT_EQ(4.0f, clone->GetSpeed());
    // The root object's copy takes the same postfix: Man_Dummy01 becomes Man_Dummy01_c.
    EXPECT_EQ("Man_Dummy01_c", clone->GetRootObject()->GetName());
    CLogCapture log;
    // The same postfix again would make '_ManChecks_c' a second time, so Clone returns false and
    // logs.
    EXPECT_EQ("false", Eval("return Manager:Clone('_ManChecks', '_c', 'Stand')"));
    EXPECT_TRUE(log.Has("(unit with name _ManChecks_c already exist)"));
    // The refused clone adds nothing: the original and the first clone remain.
    EXPECT_EQ(2, Manager()->GetUnitCount());
}

// Three units of radius 1: the man at the origin, the woman 5 along x, the duck 3 along y.
TEST_F(UnitManagerTest, NeighbourQueries)
{
    Start(std::string("function UnitManager:Init()\n"
                      "  self:AddUnit('Man_Dummy01', 'Man', '_ManNear', 'Stand')\n"
                      "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanNear', 'Stand')\n"
                      "  self:AddUnit('Duck_Dummy01', 'Duck', '_DuckNear', 'Stand')\n"
                      "end\n") +
          Standing);
    CUnit* man = Manager()->FindUnit("_ManNear");
    CUnit* woman = Manager()->FindUnit("_WomanNear");
    CUnit* duck = Manager()->FindUnit("_DuckNear");
    for (CUnit* unit : {man, woman, duck})
        unit->SetRadius(1.0f);
    man->SetPosition(D3DXVECTOR3(0, 0, 0));
    woman->SetPosition(D3DXVECTOR3(5, 0, 0));
    duck->SetPosition(D3DXVECTOR3(0, 3, 0));
    // Height does not count: a unit 1 above the point with radii 1 and 1 occupies it.
    EXPECT_TRUE(Manager()->IsPositionOccupied(D3DXVECTOR3(5, 0, -1), man));
    // (5, 2, 0) is exactly 2 from the woman, the sum of the radii; touching is not occupying.
    EXPECT_FALSE(Manager()->IsPositionOccupied(D3DXVECTOR3(5, 2, 0), man));
    // The unit passed as the second argument is left out, so its own spot counts as free.
    EXPECT_FALSE(Manager()->IsPositionOccupied(D3DXVECTOR3(0, 0, 0), man));
    // The duck at 3 is nearer than the woman at 5.
    EXPECT_EQ(duck, Manager()->GetNearestUnit(man));
    // The same query from a script returns the duck's script object.
    EXPECT_EQ("true", Eval("return _ManNear:GetNearestUnit() == _DuckNear"));
    // The nearest unit is 3 away, more than the radii's 2.
    EXPECT_FALSE(Manager()->IsOverlappingAnyUnit(man));
    duck->SetPosition(D3DXVECTOR3(0, 1.5f, 0));
    // With the duck moved to 1.5, below the radii's 2, the man overlaps.
    EXPECT_TRUE(Manager()->IsOverlappingAnyUnit(man));
}

// A bird whose dummy hangs from a scaled and moved parent moves in that parent's space; the
// others, the scene objects and the scripts' distances see it where it is in the world.
TEST_F(UnitManagerTest, AUnitInAScaledSpaceMeetsTheOthersInTheWorld)
{
    // The pond's space: a point p of it lies at (100, 0, 0) + p / 4 in the world.
    Object* pond = new Object("Pond");
    D3DXMATRIX scale, move, pondWorld;
    D3DXMatrixScaling(&scale, 0.25f, 0.25f, 0.25f);
    D3DXMatrixTranslation(&move, 100, 0, 0);
    // D3DX multiplies row vectors, so the scaling applies first and the translation second: p
    // becomes p / 4 + (100, 0, 0).
    pondWorld = scale * move;
    pond->SetLocalMatrix(pondWorld);
    // The pond has no parent, so its world matrix equals its local one.
    pond->SetWorldMatrix(pondWorld);
    Object* dummy = new Object("Bird_Dummy01");
    D3DXMATRIX place, placeWorld;
    D3DXMatrixTranslation(&place, 40, 0, 0);
    // The dummy's world matrix is its own offset followed by the pond's: 40 / 4 + 100 = 110 along
    // x.
    placeWorld = place * pondWorld;
    dummy->SetLocalMatrix(place);
    dummy->SetWorldMatrix(placeWorld);
    GeomObject* mesh = new GeomObject("Bird");
    // Pond, dummy, mesh: the bird's dummy inherits the pond's scale and move.
    pond->AddChild(dummy);
    dummy->AddChild(mesh);
    // All three are registered with the scene so that AddUnit and GetObject can find them by name.
    m_Scene.AddObject(pond);
    m_Scene.AddObject(dummy);
    m_Scene.AddObject(mesh);
    // Start comes after the scene is built, so Init's AddUnit finds Bird_Dummy01.
    Start(std::string("function UnitManager:Init()\n"
                      "  self:AddUnit('Man_Dummy01', 'Man', '_ManSpace', 'Stand')\n"
                      "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanSpace', 'Stand')\n"
                      "  self:AddUnit('Bird_Dummy01', 'Bird', '_BirdSpace', 'Stand')\n"
                      "end\n") +
          Standing);
    CUnit* man = Manager()->FindUnit("_ManSpace");
    CUnit* woman = Manager()->FindUnit("_WomanSpace");
    CUnit* bird = Manager()->FindUnit("_BirdSpace");
    ASSERT_NE(nullptr, bird);
    // Bound where its dummy stands: 40 in the pond's space, 110 in the world.
    EXPECT_NEAR(40.0f, bird->GetPosition().x, 1e-4f);
    EXPECT_NEAR(110.0f, bird->GetWorldPosition().x, 1e-4f);
    man->SetRadius(1.0f);
    woman->SetRadius(1.0f);
    // A radius of 4 in the pond's space, which is quarter scale.
    bird->SetRadius(4.0f);
    // In the world the radius is 4 * 0.25 = 1.
    EXPECT_NEAR(1.0f, bird->GetWorldRadius(), 1e-6f);
    // The woman has no parent, so 50 is a world x; she is nearer than the bird only in the first
    // case, at 50 against 100.
    woman->SetPosition(D3DXVECTOR3(50, 0, 0));

    struct Case
    {
        float man;      // world x of the man
        float bird;     // x of the bird in the pond's space
        float distance; // between the two in the world
        bool overlap;
        bool birdNearest; // the bird, not the woman at 50, is the man's nearest unit
    };
    // Worked example: man 101.5, bird 2 gives a world x of 100 + 2 / 4 = 100.5, a distance of 1,
    // below the world radii of 1 + 1; bird -240 gives 100 - 60 = 40.
    const Case cases[] = {
        {0.0f, 0.0f, 100.0f, false, false}, // the same numbers, far apart in the world
        {100.0f, 0.0f, 0.0f, true, true},
        {101.5f, 2.0f, 1.0f, true, true},    // within the radii: 1 and 4 / 4
        {103.0f, 0.0f, 3.0f, false, true},   // beyond them
        {40.0f, -240.0f, 0.0f, true, true},  // far apart in the numbers, together in the world
    };
    for (const Case& c : cases)
    {
        // Labels every failure in this iteration with both positions.
        SCOPED_TRACE(testing::Message() << "man at " << c.man << ", bird at " << c.bird);
        man->SetPosition(D3DXVECTOR3(c.man, 0, 0));
        bird->SetPosition(D3DXVECTOR3(c.bird, 0, 0));
        // Distances come from the script as text; parsing them with stof allows a tolerance. Both
        // directions must agree.
        EXPECT_NEAR(c.distance, std::stof(Eval("return _ManSpace:GetDistanceToUnit(_BirdSpace)")), 1e-3f);
        EXPECT_NEAR(c.distance, std::stof(Eval("return _BirdSpace:GetDistanceToUnit(_ManSpace)")), 1e-3f);
        // Both units' own detection must agree with the manager's overlap query.
        EXPECT_EQ(c.overlap, man->DetectNearbyUnits());
        EXPECT_EQ(c.overlap, bird->DetectNearbyUnits());
        EXPECT_EQ(c.overlap, Manager()->IsOverlappingAnyUnit(bird));
        // A point given in the bird's own space.
        EXPECT_EQ(c.overlap, Manager()->IsPositionOccupied(D3DXVECTOR3(c.bird, 0, 0), bird));
        // In every case but the first, the bird's world distance beats the woman's.
        EXPECT_EQ(c.birdNearest ? bird : woman, Manager()->GetNearestUnit(man));
    }

    // Scene objects are in the world: the pond's dummy stands at 100.
    bird->SetPosition(D3DXVECTOR3(8, 0, 0));
    // Bird at 8 in the pond's space is 102 in the world; the pond object stands at 100, so the
    // distance is 2.
    EXPECT_EQ("2", Eval("return _BirdSpace:GetDistanceToObject(Proxy:GetScene():GetObject('Pond'))"));
    EXPECT_EQ("2", Eval("return Proxy:GetScene():GetObject('Pond'):GetDistanceToUnit(_BirdSpace)"));
    // The trailing return '' makes Eval's result "" only when the chunk reaches its end.
    ASSERT_EQ("", Eval("_BirdSpace:SetPositionFromObject(Proxy:GetScene():GetObject('Pond')) return ''"));
    // The pond's world position, 100, becomes 0 in the bird's own space, since the bird's dummy
    // hangs under the pond.
    EXPECT_NEAR(0.0f, bird->GetPosition().x, 1e-4f);
    EXPECT_NEAR(100.0f, bird->GetWorldPosition().x, 1e-4f);
    // A script's position and its placing commands share the bird's own space.
    bird->SetPosition(D3DXVECTOR3(12, 0, 0));
    // GetPosition gives the own-space triple as p[1..3]; feeding it back leaves the bird at 12,
    // which is 100 + 12 / 4 = 103 in the world.
    ASSERT_EQ("", Eval("local p = _BirdSpace:GetPosition() _BirdSpace:ForceSetPosition(p[1], p[2], p[3]) return ''"));
    EXPECT_NEAR(103.0f, bird->GetWorldPosition().x, 1e-4f);
}

// 'Leave' deletes its own unit after one Continue and keeps running until it calls a method on
// itself; 'Watch' keeps a local reference to the duck, deletes the duck, then calls it under
// pcall.
TEST_F(UnitManagerTest, AUnitDeletedWhileItsScriptRuns)
{
    CLogCapture log;
    Start(std::string("Seen = {}\n"
                      "function UnitManager:Init()\n"
                      "  self:AddUnit('Man_Dummy01', 'Man', '_ManGone', 'Leave')\n"
                      "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanStays', 'Watch')\n"
                      "  self:AddUnit('Duck_Dummy01', 'Duck', '_DuckGone', 'Stand')\n"
                      "end\n"
                      "function Unit:Leave()\n"
                      "  self:Continue()\n"
                      "  local name = self:GetName()\n"
                      "  Manager:DeleteUnit(name)\n"
                      "  Seen.global = _ManGone\n"
                      "  Seen.found = Manager:GetUnit(name)\n"
                      "  Seen.after = 'ran'\n"
                      "  self:GetSpeed()\n"
                      "  Seen.unreached = true\n"
                      "end\n"
                      "function Unit:Watch()\n"
                      "  local duck = _DuckGone\n"
                      "  self:Continue()\n"
                      "  Manager:DeleteUnit('_DuckGone')\n"
                      "  Seen.duckCall = pcall(function() return duck:GetSpeed() end)\n"
                      "  while true do self:Continue() end\n"
                      "end\n") +
          Standing);
    ASSERT_TRUE(m_pController->IsInitialised());
    // Four frames take both scripts past their first Continue.
    Frames(4);
    // Deleting the unit clears its global as well.
    EXPECT_EQ("nil", Eval("return Seen.global"));
    EXPECT_EQ("nil", Eval("return Seen.found"));
    // Script code after the deletion still runs until the next call on the deleted unit.
    EXPECT_EQ("ran", Eval("return Seen.after"));
    // self:GetSpeed() on the deleted unit ends the coroutine with the logged update error, so the
    // next line never runs.
    EXPECT_EQ("nil", Eval("return Seen.unreached"));
    // A method call through a stale script object fails, so pcall returns false.
    EXPECT_EQ("false", Eval("return Seen.duckCall"));
    EXPECT_TRUE(log.Has("Error at function UnitManager::GetUnit no unit with name _ManGone.\n"));
    EXPECT_TRUE(log.Has("Error while updating units (coroutine _ManGone_coroutine).\n")) << log.Text();
    // Only the woman remains; the man and the duck are both gone.
    EXPECT_EQ(1, Manager()->GetUnitCount());
    EXPECT_EQ(nullptr, Manager()->FindUnit("_ManGone"));
    EXPECT_EQ("nil", Eval("return _DuckGone"));
    // Collecting the script objects touches nothing that was freed.
    Eval("collectgarbage('collect')");
    Frames(2);
    // A new unit takes a new id.
    Eval("Manager:AddUnit('Duck_Dummy01', 'Duck', '_DuckAgain', 'Stand')");
    ASSERT_NE(nullptr, Manager()->FindUnit("_DuckAgain"));
    // Ids 1 to 3 were used by the first three units; freed ids are not reused, so the new unit
    // gets 4.
    EXPECT_EQ(4, Manager()->FindUnit("_DuckAgain")->GetId());
}

TEST_F(UnitManagerTest, CustomPathsByName)
{
    // No units needed: the custom paths belong to the manager.
    Start("function UnitManager:Init() end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    UnitManager* manager = Manager();
    CLogCapture log;
    // A bad type keeps the points for the next call.
    Eval("Manager:AddCustomPathPoint(0, 0, 0) Manager:AddCustomPathPoint(10, 0, 0) "
         "Manager:BuildCustomPath('Line', 'Zigzag')");
    // AddCustomPathPoint collects points in the manager; BuildCustomPath turns them into a named
    // path of the given type.
    EXPECT_TRUE(log.Has("Error at function UnitManager::BuildCustomPath failed to build new path, bad path type.\n"));
    EXPECT_EQ(2u, manager->GetPathPoints().size());
    Eval("Manager:BuildCustomPath('Line', 'Points')");
    ASSERT_NE(nullptr, manager->FindCustomPath("Line"));
    // Two points of type 'Points' make a polyline; four make a spline, as below.
    EXPECT_EQ(int(CPath::TypePolyline), manager->FindCustomPath("Line")->m_type);
    EXPECT_TRUE(manager->GetPathPoints().empty());
    // From (0, 0, 0) to (10, 0, 0): length 10.
    EXPECT_EQ("10", Eval("return Manager:GetCustomPathLength('Line')"));

    // An existing name is refused and the points are dropped; a rebuild keeps the same path object.
    CPath* line = manager->FindCustomPath("Line");
    Eval("Manager:AddCustomPathPoint(0, 0, 0) Manager:AddCustomPathPoint(0, 4, 0) Manager:BuildCustomPath('Line', 'Polyline')");
    // Building under a name that already exists is refused.
    EXPECT_TRUE(log.Has("path with name Line already exist.\n"));
    EXPECT_TRUE(manager->GetPathPoints().empty());
    Eval("Manager:AddCustomPathPoint(0, 0, 0) Manager:AddCustomPathPoint(0, 4, 0) Manager:RebuildCustomPath('Line', 'Polyline')");
    // A rebuild replaces the contents of the existing path object in place, so the pointer stays
    // valid.
    EXPECT_EQ(line, manager->FindCustomPath("Line"));
    // The new points (0, 0, 0) and (0, 4, 0) give length 4.
    EXPECT_EQ("4", Eval("return Manager:GetCustomPathLength('Line')"));

    // A failed rebuild keeps the old path.
    Eval("Manager:AddCustomPathPoint(1, 1, 1) Manager:RebuildCustomPath('Line', 'Points')");
    // A single point cannot make a 'Points' path.
    EXPECT_TRUE(log.Has("Error at function UnitManager::BuildCustomPathPoints failed to build new path.\n"));
    EXPECT_EQ(line, manager->FindCustomPath("Line"));
    EXPECT_EQ("4", Eval("return Manager:GetCustomPathLength('Line')"));
    // ... and a failed rebuild under a new name leaves the name without a path.
    Eval("Manager:AddCustomPathPoint(1, 1, 1) Manager:RebuildCustomPath('Fresh', 'Polyline')");
    // The name now has an entry whose path is null.
    EXPECT_EQ(1u, manager->GetCustomPaths().count("Fresh"));
    EXPECT_EQ(nullptr, manager->FindCustomPath("Fresh"));
    // A null path reports a length of 0.
    EXPECT_EQ("0", Eval("return Manager:GetCustomPathLength('Fresh')"));
    Eval("Manager:AddCustomPathPoint(0, 0, 0) Manager:AddCustomPathPoint(0, 4, 0) Manager:BuildCustomPath('Fresh', 'Polyline')");
    // The empty entry still blocks BuildCustomPath for that name, so the path stays null.
    EXPECT_EQ(nullptr, manager->FindCustomPath("Fresh"));

    // Four points make a spline; the loop flag is set after building.
    Eval("for i = 0, 3 do Manager:AddCustomPathPoint(i * 10, (i % 2) * 5, 0) end Manager:BuildCustomPath('Curve', 'Points') "
         "Manager:SetPathLoop('Curve', true)");
    // The points are (0, 0), (10, 5), (20, 0) and (30, 5).
    ASSERT_NE(nullptr, manager->FindCustomPath("Curve"));
    EXPECT_EQ(int(CPath::TypeSpline), manager->FindCustomPath("Curve")->m_type);
    EXPECT_TRUE(manager->FindCustomPath("Curve")->m_bLoop);

    // Reversing the collected points.
    Eval("Manager:AddCustomPathPoint(1, 0, 0) Manager:AddCustomPathPoint(2, 0, 0) Manager:ReversePathPoints()");
    ASSERT_EQ(2u, manager->GetPathPoints().size());
    // The later point, x 2, now comes first.
    EXPECT_EQ(2.0f, manager->GetPathPoints()[0].x);
    EXPECT_FALSE(log.Has("Stack size error")) << log.Text();
}

// FilletRect takes exactly three points: two ends of a segment and a third that sets the width.
// Per the test's own comment, y 3 is raised to 5, so both loop runs expect the same outline.
TEST_F(UnitManagerTest, RoundedRectanglePathPassesItsOutline)
{
    Start("function UnitManager:Init() end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    // Half width 2 about the segment from the origin to (10, 0); y below 5 counts as 5.
    for (const char* count : {"5", "3"})
    {
        const std::string name = std::string("Rect") + count;
        Eval(std::string("Manager:AddCustomPathPoint(0, 0, 0) Manager:AddCustomPathPoint(10, 0, 0) "
                         "Manager:AddCustomPathPoint(2, ") +
             count + ", 0) Manager:BuildCustomPath('" + name + "', 'FilletRect')");
        CPath* path = Manager()->FindCustomPath(name);
        ASSERT_NE(nullptr, path) << name;
        // The outline is built as a spline.
        EXPECT_EQ(int(CPath::TypeSpline), path->m_type);
        // The curve runs through the outline: the nearest of many samples lies close to each point.
        const D3DXVECTOR3 expected[] = {{5, 2, 0}, {10, 2, 0}, {12, 0, 0}, {10, -2, 0}, {0, -2, 0},
                                        {-2, 0, 0}, {0, 2, 0}, {2.5f, 2, 0}};
        const float length = path->GetLength();
        // 20 + 4 * Pi, about 32.57; the tolerance of 1.5 allows for the spline's rounding.
        EXPECT_NEAR(2 * 10 + 2 * Pi * 2, length, 1.5f);
        for (const D3DXVECTOR3& point : expected)
        {
            float best = 1e9f;
            // 2001 samples about 0.016 apart, so the nearest sample measures the curve, not the
            // step size.
            for (int i = 0; i <= 2000; ++i)
            {
                float distance = length * i / 2000.0f;
                D3DXVECTOR3 sample;
                // The distance is passed by pointer, so it is recomputed for every sample.
                path->GetPositionOnPath(&distance, &sample);
                const D3DXVECTOR3 d = sample - point;
                best = std::min(best, D3DXVec3Length(&d));
            }
            EXPECT_LT(best, 0.25f) << name << " (" << point.x << ", " << point.y << ")";
        }
        float start = 0.0f;
        D3DXVECTOR3 first;
        path->GetPositionOnPath(&start, &first);
        // The path starts at (5, 2), the middle of the upper side.
        EXPECT_NEAR(5.0f, first.x, 1e-4f);
        EXPECT_NEAR(2.0f, first.y, 1e-4f);
    }
    // Fewer than three points keep the points.
    CLogCapture log;
    Eval("Manager:AddCustomPathPoint(0, 0, 0) Manager:AddCustomPathPoint(10, 0, 0) Manager:BuildCustomPath('Short', 'FilletRect')");
    EXPECT_TRUE(log.Has("number of points for fillet rect path must be 3.\n"));
    // A failed FilletRect keeps the collected points for the next call.
    EXPECT_EQ(2u, Manager()->GetPathPoints().size());
}
// g_FrustumPlanes is global, so its six planes are saved here and restored at the end.
TEST_F(UnitManagerTest, FrustumCullingHidesUnitsOutsideTheView)
{
    Start(std::string("function UnitManager:Init()\n"
                      "  self:AddUnit('Man_Dummy01', 'Man', '_ManCulled', 'Stand')\n"
                      "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanCulled', 'Stand')\n"
                      "end\n") +
          Standing);
    ASSERT_TRUE(m_pController->IsInitialised());
    GeomObject* man = m_Scene.GetGeomObject("Man");
    const D3DXPLANE saved[6] = {g_FrustumPlanes[0], g_FrustumPlanes[1], g_FrustumPlanes[2],
                                g_FrustumPlanes[3], g_FrustumPlanes[4], g_FrustumPlanes[5]};
    // Every plane keeps everything.
    for (D3DXPLANE& plane : g_FrustumPlanes)
        plane = D3DXPLANE(0, 0, 0, 1);
    // Culling only takes effect in the frames that follow.
    Eval("Manager:SetUsageFrustumCulling(true)");
    Frames(1);
    EXPECT_TRUE(man->IsVisible());
    EXPECT_TRUE(Manager()->FindUnit("_ManCulled")->m_bInFrustum);
    // One plane that nothing lies in front of hides both units.
    g_FrustumPlanes[4] = D3DXPLANE(0, 0, 0, -1);
    Frames(1);
    EXPECT_FALSE(man->IsVisible());
    EXPECT_FALSE(m_Scene.GetGeomObject("Woman")->IsVisible());
    // A hidden unit still exists for the scripts.
    EXPECT_EQ("true", Eval("return Manager:GetUnit('_ManCulled') ~= nil"));
    // Switched off, the unit shows again and keeps its last result.
    Eval("Manager:SetUsageFrustumCulling(false)");
    // Switching culling off shows the mesh at once, without waiting for a frame.
    EXPECT_TRUE(man->IsVisible());
    Frames(1);
    EXPECT_TRUE(man->IsVisible());
    // With culling off, the frame leaves the unit's last result in place.
    EXPECT_FALSE(Manager()->FindUnit("_ManCulled")->m_bInFrustum);
    // Restores the planes for the tests that follow.
    for (int i = 0; i < 6; ++i)
        g_FrustumPlanes[i] = saved[i];
}
} // namespace
