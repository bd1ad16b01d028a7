// The methods of the class "Unit" as scripts call them: the table, the
// argument checks and their messages, and values that go in and come back.
#include "UnitScriptFixture.h"

#include <Engine/Path.h>

#include <cmath>

namespace
{
class UnitScriptInterfaceTest : public UnitScriptFixture
{
protected:
    // Each test names its units apart (unit names are taken for the whole run).
    void StartWithMan(const std::string& man = "_ManU", const std::string& woman = "_WomanU")
    {
        // The capture is opened before the start so that, if the unit is not found, everything
        // logged while starting is printed with the failure.
        CLogCapture log;
        // 40 cells of size 1 from -20 give a surface from -20 to 20 on X and Y, so the Man at the
        // origin and the Woman at (10, 0, 0) both stand on it.
        AddFlatSurface(-20.0f, 40);
        // Stand yields on every frame and never ends, so both units stay alive and idle; Init adds
        // each unit from its root dummy, its geometry object, the name scripts know it by and the
        // function it runs.
        Start("LoadSurface = true\n"
              "function Unit:Stand() while true do self:Continue() end end\n"
              "function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '" + man + "', 'Stand') "
              "self:AddUnit('Woman_Dummy01', 'Woman', '" + woman + "', 'Stand') end\n");
        ASSERT_TRUE(m_pController->IsInitialised());
        // Units are looked up by the script name passed to AddUnit, not by the dummy's name.
        m_pMan = Manager()->FindUnit(man);
        ASSERT_NE(nullptr, m_pMan) << log.Text();
    }

    // Set by StartWithMan; the tests read the unit's fields through it to check what the scripts
    // did.
    CUnit* m_pMan = nullptr;
};

// The log's text without the time in front of each line.
std::string Logged(const CLogCapture& log)
{
    // Each line keeps its newline and loses everything up to and including the first " - "; a line
    // without that mark stays whole, e.g. "T - Units Error: x\n" becomes "Units Error: x\n".
    std::string text = log.Text(), out;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        // A last line without a newline runs to the end of the text; otherwise the cut falls just
        // after the newline.
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(at, end - at);
        const size_t mark = line.find(" - ");
        out += mark != std::string::npos ? line.substr(mark + 3) : line;
        at = end;
    }
    return out;
}

TEST_F(UnitScriptInterfaceTest, TheClassOffersItsMethodsInTableOrder)
{
    int count = 0;
    // The table ends at the first entry with a null name; that entry is not counted.
    while (CUnit::LuaMethods[count].name)
        ++count;
    ASSERT_EQ(104, count);
    // The numbers count from 1, so entry n is at index n - 1 below.
    struct Entry
    {
        int number;
        const char* name;
    } entries[] = {{1, "SetPosition"},       {7, "AddSkeletalAnimation"},  {17, "FollowRoundPath"},
                   {23, "c_TurnToUnit"},     {42, "SetAnimationSpeed"},    {59, "IsValidSurfacePosition"},
                   {74, "IsInFOV"},          {81, "EnableCollisionExtarnalAnimation"},
                   {97, "WasCollisionDetected"}, {104, "SetPositionFromObject"}};
    for (const Entry& e : entries)
        EXPECT_STREQ(e.name, CUnit::LuaMethods[e.number - 1].name) << e.number;

}

// Each bad call is made as a method of _ManU; its result and the exact log text are both checked,
// and afterwards the unit's position, scale, Z speed, field of view and acceleration type must be
// as they were.
TEST_F(UnitScriptInterfaceTest, BadParametersAreReportedAsWordedAndLeaveTheUnit)
{
    StartWithMan();
    const std::string nameLine = "\tUnit name: \"_ManU\"\n";
    // nameLine says whether the message is followed by a line naming the unit; result is the first
    // returned value as Eval writes it.
    struct Case
    {
        const char* call;
        const char* message;
        bool nameLine;
        const char* result;
    } cases[] = {
        {"SetRandomPosition(1, 2, 'a', 5)",
         "Units Error: bad parameter(3) at function Unit::SetRandomPosition expected number.\n", true, "false"},
        {"SetPosition(1, {}, 3)", "Units Error: bad parameters at function Unit::SetPosition\n", true, "nil"},
        {"FollowPath(1, 2, {})", "Units Error: bad parameters at function Unit::FollowPath (GoToPath)\n", true, "nil"},
        {"MoveTo({}, 2, 3)", "Units Error: bad parameters at function Unit::MoveTo (GoTo)\n", true, "nil"},
        {"SetMaxSpeed('fast')", "Units Error: bad parameter(1) at function Unit::SetMaxSpeed expected number \n",
         true, "nil"},
        {"SetFOV(true)", "Error at function CUnit::SetFOV bad parameter 1, expected number.\n", true, "nil"},
        {"StartUnblockedAnimationBlending('Walk', 1, 0.2, true, 3)",
         "Units Error: bad parameter 5 at function Unit::StartUnblockedAnimationBlending\n", true, "nil"},
        {"StartUnblockedAnimation('Walk', 'many', true, false)",
         "Units Error: bad parameters (2: fNumberOfCycles) at function Unit::StartUnblockedAnimation\n", true, "nil"},
        {"StartUnblockedAnimation('Walk', 1, true, 'x')",
         "Units Error: bad parameters (4: bResetOnEnd) at function Unit::StartUnblockedAnimation\n", true, "nil"},
        {"AddSpeedDependentAnimation('Walk', 'x')",
         "Error at function CUnit::AddSpeedDependentAnimation bad parameter 1, expected number.\n", true, "nil"},
        {"AddSpeedDependentAnimation({}, 2)",
         "Error at function CUnit::AddSpeedDependentAnimation bad parameter 2, expected string.\n", true, "nil"},
        {"StopAnimation('Walk')", "Units Error: bad parameters at function Unit::StopAnimation\n", true, "nil"},
        {"GetRandomSurfacePosition('x')",
         "Units Error: bad parameter(1) at function Unit::GetRandomSurfacePosition expected number \n", true, "nil"},
        {"GetAnimationLength(true)", "Units Error: bad parameters at function AnimationController::GetAnimationLength\n",
         false, "0"},
        {"TurnToPositionAtOnce(1, 'y', 3)",
         "Error: At function CUnit::TurnToPositionAtOnce wrong parameter(2) expected number(Y position.)\n", false,
         "nil"},
        {"SetAnimationSpeed('Walk', 'x')",
         "Units Error: bad parameter(2) at function Unit::SetAnimationSpeeed. expected number\n", true, "nil"},
        {"IsValidSurfacePosition(1, 2, 'z')", "Units Error: bad parameter(3) at function Unit::IsValidSurfacePosition\n",
         true, "false"},
        {"SetScale('big')", "Error at function CUnit::SetScale bad parameter 1, expected float.\n", true, "nil"},
        {"SetZPosChangeSpeed(-1)", "Units Error: Unable to set ZPosChangeSpeed as negative value. \n", false, "nil"},
        {"SetAccelerationType('automatic')",
         "Error at function CUnit::SetAccelerationType, bad acceleration type, only valid values are (Automatic, "
         "Manual).\n",
         false, "nil"},
        {"IsInFOV(5)", "Error at function CUnit::IsInfront bad parameter 1, expected unit.\n", true, "false"},
        {"GetDistanceToObject(5)", "Units Error: bad parameters at function Unit::GetDistanceToObject()\n", true,
         "false"},
        {"GetDistanceToUnit('x')", "Units Error: bad parameters at function Unit::GetDistanceToUnit()\n", true,
         "false"},
        {"c_TurnToUnit(5)", "Units Error: bad parameters at function Unit::TurnToUnit (TurnTo)\n", true, "false"},
        {"TurnToObject(nil)", "Units Error: bad parameters at function Unit::TurnToObject (TurnTo)\n", true, "false"},
        {"Link(5)", "Units Error: bad parameters at function Unit::Link\n", true, "nil"},
        {"Unlink(5)", "Units Error: bad parameters at function Unit::UnLink\n", true, "nil"},
        {"FollowRoundPath(1, 2)", "Error at function CUnit::FollowRoundPath bad parameter(2). Expected lua_Object. \n",
         false, "nil"},
        {"SetCollisionExternalAnimation({}, 1, 0.2, true, false)",
         "Units Error: bad parameter 1 at function Unit::SetCollisionExternalAnimation\n", true, "nil"},
        {"SetUserAngleZ('a')", "Units Error: bad parameters at function Unit::SetUserAngleZ \n", true, "nil"},
        {"AddSetAnimationParameters('Walk', 1, 'e')",
         "Error at function CUnit::AddSetAnimationParameters bad parameter 3, expected number.\n", true, "nil"},
        {"SetPathLoop(1)", "Error at function CUnit::SetPathLoop bad parameter 1 expected boolean.\n", true, "nil"},
        {"GetVariable({})", "Error at function CUnit::GetVariable bad parameter 1, expected string.\n", true, "nil"},
    };
    // Taken before the bad calls so the checks after the loop can show none of them changed the
    // unit.
    const D3DXVECTOR3 position = m_pMan->GetPosition();
    const float scale = m_pMan->m_fScale, zSpeed = m_pMan->m_fZChangeSpeed, fov = m_pMan->m_fFOV;
    for (const Case& c : cases)
    {
        // A fresh capture for each case, so each expected message is compared alone.
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(std::string("return _ManU:") + c.call)) << c.call;
        EXPECT_EQ(std::string(c.message) + (c.nameLine ? nameLine : ""), Logged(log)) << c.call;
    }
    EXPECT_EQ(position, m_pMan->GetPosition());
    EXPECT_EQ(scale, m_pMan->m_fScale);
    EXPECT_EQ(zSpeed, m_pMan->m_fZChangeSpeed);
    EXPECT_EQ(fov, m_pMan->m_fFOV);
    // The lower-case 'automatic' was refused, so the type is still the automatic one.
    EXPECT_EQ(CUnit::AccelerationAutomatic, m_pMan->m_accelerationType);

    // Absent or nil optional arguments are valid and log nothing.
    CLogCapture log;
    // Calling with no argument or with nil must return a table and log nothing.
    EXPECT_EQ("table", Eval("return type(_ManU:GetRandomSurfacePosition())"));
    EXPECT_EQ("table", Eval("return type(_ManU:GetRandomSurfacePosition(nil))"));
    EXPECT_EQ("false", Eval("return _ManU:IsAnimationStarted()"));
    EXPECT_EQ("", log.Text());
}

TEST_F(UnitScriptInterfaceTest, ValuesGoInAndComeBack)
{
    // Other names than the test above, as a unit's name cannot be used twice in one run.
    StartWithMan("_ManV", "_WomanV");
    CLogCapture log;
    EXPECT_EQ("2.5", Eval("_ManV:SetScale(2.5) return _ManV:GetScale()"));
    EXPECT_EQ("7", Eval("_ManV:SetZPosChangeSpeed(7) return _ManV:GetZPosChangeSpeed()"));
    EXPECT_EQ("Man", Eval("return _ManV:GetGeomObjectName()"));
    EXPECT_EQ("Man_Dummy01", Eval("return _ManV:GetRootDummyName()"));
    // (3, 4) lies inside the -20 to 20 surface even with Z at 99; X 300 lies outside it.
    EXPECT_EQ("true", Eval("return _ManV:IsValidSurfacePosition(3, 4, 99)"));
    EXPECT_EQ("false", Eval("return _ManV:IsValidSurfacePosition(300, 4, 0)"));
    EXPECT_EQ("(0, 0, 0)", Eval("local p = _ManV:GetRandomSurfacePositionCollection('none') "
                                "return '(' .. p[1] .. ', ' .. p[2] .. ', ' .. p[3] .. ')'"));

    // Turning at once to a point north of the unit; the heading comes back normalised.
    ASSERT_EQ("", Eval("_ManV:ForceSetPosition(1, 1, 0) _ManV:TurnToPositionAtOnce(1, 9, 0) return ''"));
    // From (1, 1) to (1, 9) the way points along +Y, so the direction is (0, 1).
    EXPECT_NEAR(0.0f, m_pMan->GetDirection().x, 1e-5f);
    EXPECT_NEAR(1.0f, m_pMan->GetDirection().y, 1e-5f);
    EXPECT_EQ("1", Eval("return _ManV:GetDirection()[2]"));
    // A quarter turn to the left about Z.
    ASSERT_EQ("", Eval("_ManV:TurnByAngle(math.pi / 2) return ''"));
    // A quarter turn counter-clockwise about Z takes +Y to -X.
    EXPECT_NEAR(-1.0f, m_pMan->GetDirection().x, 1e-5f);

    // Degrees in, radians stored.
    ASSERT_EQ("", Eval("_ManV:SetUserAngles(90, 0, 180) _ManV:SetUserAngleY(45) return ''"));
    // 90, 45 and 180 degrees are stored as pi / 2, pi / 4 and pi; SetUserAngleY, called after
    // SetUserAngles, changes only Y.
    EXPECT_NEAR(1.5707963f, m_pMan->m_userAngles.x, 1e-5f);
    EXPECT_NEAR(0.7853982f, m_pMan->m_userAngles.y, 1e-5f);
    EXPECT_NEAR(3.1415927f, m_pMan->m_userAngles.z, 1e-5f);

    // Rotation settings; switching the rotation acceleration off takes the maximum turning speed.
    ASSERT_EQ("", Eval("_ManV:SetMaxRotSpeed(3) _ManV:SetMinRotSpeed(1) _ManV:SetRotAccelerationDist(0.5) "
                       "_ManV:SetRotDecelerationDist(0.25) _ManV:SetUseRotAcceleration(false) return ''"));
    EXPECT_EQ(1.0f, m_pMan->m_fMinRotSpeed);
    EXPECT_EQ(0.5f, m_pMan->m_fRotAccelerationDist);
    EXPECT_EQ(0.25f, m_pMan->m_fRotDecelerationDist);
    // With rotation acceleration off, the turning speed is the maximum set just before, 3.
    EXPECT_EQ(3.0f, m_pMan->m_fRotationSpeed);

    // The animation set through the script.
    EXPECT_EQ("3", Eval("_ManV:AddMatrixAnimation('A', 0, 10) _ManV:AddMatrixAnimation('B', 10, 20) "
                        "_ManV:AddAnimationToSet('A') _ManV:AddAnimationToSet('A') _ManV:AddAnimationToSet('B') "
                        "return _ManV:GetNumAnimationsInSet()"));
    EXPECT_EQ("2", Eval("return _ManV:GetNumAnimationsInSetName('A')"));
    EXPECT_EQ("0", Eval("_ManV:ClearAnimationSet() return _ManV:GetNumAnimationsInSet()"));
    // An unknown animation gives 0 and logs nothing, as the empty log at the end shows.
    EXPECT_EQ("0", Eval("return _ManV:GetAnimationSpeed('Missing')"));
    EXPECT_EQ("0.5", Eval("_ManV:SetAnimationSpeed('B', 0.5) return _ManV:GetAnimationSpeed('B')"));

    // Distance to a scene object and to the other unit; the field of view.
    EXPECT_EQ("9", Eval("_ManV:ForceSetPosition(1, 0, 0) return _ManV:GetDistanceToObject("
                        "Proxy:GetScene():GetObject('Woman_Dummy01'))"));
    // Facing +X, the Woman at (10, 0, 0) lies straight ahead and inside a field of view of 1;
    // facing -X she lies behind.
    ASSERT_EQ("", Eval("_ManV:TurnToPositionAtOnce(10, 0, 0) _ManV:SetFOV(1) return ''"));
    EXPECT_EQ("true", Eval("return _ManV:IsInFOV(_WomanV)"));
    ASSERT_EQ("", Eval("_ManV:TurnToPositionAtOnce(-10, 0, 0) return ''"));
    EXPECT_EQ("false", Eval("return _ManV:IsInFOV(_WomanV)"));
    EXPECT_EQ("", log.Text());
}

TEST_F(UnitScriptInterfaceTest, LinkedObjectsKeepTheirPlaceInTheWorld)
{
    StartWithMan("_ManL", "_WomanL");
    CLogCapture log;
    D3DXMATRIX place;
    D3DXMatrixTranslation(&place, 2, 3, 0);
    // The unit's root is put at (2, 3, 0) by hand, without any frame running.
    m_pMan->GetRootObject()->SetWorldMatrix(place);
    Object* duck = m_Scene.FindObject("Duck_Dummy01", 3);
    ASSERT_NE(nullptr, duck);
    ASSERT_EQ("", Eval("_ManL:Link(Proxy:GetScene():GetObject('Duck_Dummy01')) return ''"));
    EXPECT_EQ(m_pMan->GetRootObject(), duck->GetParent());
    // Linking keeps the duck's world place (0, 10): local = (0, 10) - (2, 3) = (-2, 7).
    EXPECT_NEAR(-2.0f, duck->GetLocalMatrix()._41, 1e-5f);
    EXPECT_NEAR(7.0f, duck->GetLocalMatrix()._42, 1e-5f);

    // The unit moved on; unlinking gives it back to the scene's root.
    D3DXMatrixTranslation(&place, 4, 3, 0);
    // The unit moves to (4, 3) with the duck still linked, so the duck's world place becomes (4,
    // 3) + (-2, 7) = (2, 10).
    m_pMan->GetRootObject()->SetWorldMatrix(place);
    ASSERT_EQ("", Eval("_ManL:Unlink(Proxy:GetScene():GetObject('Duck_Dummy01')) return ''"));
    EXPECT_EQ(static_cast<Object*>(m_Scene.GetRoot()), duck->GetParent());
    // Unlinking keeps that world place (2, 10) as its local place under the scene's root.
    EXPECT_NEAR(2.0f, duck->GetLocalMatrix()._41, 1e-5f);
    EXPECT_NEAR(10.0f, duck->GetLocalMatrix()._42, 1e-5f);
    EXPECT_EQ("", log.Text());

    // Another userdata class is a script type error.
    EXPECT_NE(std::string::npos, Eval("return _ManL:SetPositionFromObject(_WomanL)").find("error: "));
}
} // namespace
