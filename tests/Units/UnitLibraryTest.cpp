// The unit script library "UnitUtil.lua", read from the resources as the
// program ships it: vectors, events, choices and the blocking behaviours.
#include "UnitScriptFixture.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
class UnitLibraryTest : public UnitScriptFixture
{
protected:
    void SetUp() override
    {
        UnitScriptFixture::SetUp();
        Storage::IStorage* resources = GetMainStorage()->GetResources();
        Storage::IStorageFile* file = resources->OpenFile("UnitUtil.lua");
        ASSERT_NE(nullptr, file);
        std::string text(file->GetSize(), '\0');
        file->Read(&text[0], uint32_t(text.size()));
        resources->CloseFile(file);
        ASSERT_NE(std::string::npos, text.find("\r\n"));
        m_Scripts.Add("UnitUtil.lua", text);
    }

    // A flat surface from (-20, -20) to (20, 20) and two units that do what their globals say.
    void StartUnits(const std::string& man, const std::string& woman)
    {
        AddFlatSurface(-20.0f, 40);
        CLogCapture log;
        Start("LoadSurface = true\n"
              "function lua_Proxy:Init() end\n"
              "function lua_Proxy:Render() end\n"
              "Steps = {}\n"
              "function Unit:Scripted() while true do "
              "while Plan[self:GetName()] == nil do self:Continue() end "
              "local plan = Plan[self:GetName()] Plan[self:GetName()] = nil "
              "plan(self) Done[self:GetName()] = true end end\n"
              "Plan = {} Done = {}\n"
              "function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '" + man + "', 'Scripted') "
              "self:AddUnit('Woman_Dummy01', 'Woman', '" + woman + "', 'Scripted') end\n");
        ASSERT_TRUE(m_pController->IsInitialised()) << log.Text();
        EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
    }
};

// The log's text without the time in front of each line.
std::string Logged(const CLogCapture& log)
{
    std::string text = log.Text(), out;
    size_t at = 0;
    while (at < text.size())
    {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(at, end - at);
        const size_t mark = line.find(" - ");
        out += mark != std::string::npos ? line.substr(mark + 3) : line;
        at = end;
    }
    return out;
}

TEST_F(UnitLibraryTest, VectorsAndTexts)
{
    StartUnits("_ManVec", "_WomanVec");
    struct Case
    {
        const char* expression;
        const char* value;
    } cases[] = {
        {"local v = new_vector({1, 2, 3}) + new_vector({4, 5, 6}) return v[1] .. ' ' .. v[2] .. ' ' .. v[3]",
         "5 7 9"},
        {"local v = new_vector({1, 2, 3}) - new_vector({4, 6, 8}) return v[1] .. ' ' .. v[2] .. ' ' .. v[3]",
         "-3 -4 -5"},
        {"local v = new_vector({1, 2, 3}) * 2 return v[1] .. ' ' .. v[2] .. ' ' .. v[3]", "2 4 6"},
        {"return new_vector({3, 4, 0}):length()", "5"},
        {"local v = new_vector({3, 4, 0}) local n = v:norm() return v[1] .. ' ' .. n[1] .. ' ' .. n[2]",
         "3 0.6 0.8"},
        {"local v = new_vector({1, -2, 3}):negative() return v[1] .. ' ' .. v[2] .. ' ' .. v[3]", "-1 2 -3"},
        {"return VectorDot({1, 2, 3}, {4, 5, 6})", "32"},
        {"local v = VectorCross({1, 0, 0}, {0, 1, 0}) return v[1] .. ' ' .. v[2] .. ' ' .. v[3]", "0 0 1"},
        {"return getmetatable(VectorCross({1, 0, 0}, {0, 1, 0})) == Vector", "true"},
        {"return math.floor(AngleBetweenVectors({2, 0, 0}, {0, 3, 0}) * 1000)", "1570"},
        {"return AngleBetweenNormVectors({1, 0, 0}, {1, 0, 0})", "0"},
        {"return getmetatable(_ManVec:GetPosition()) == Vector", "true"},
        {"return CompleteWithLeft(7, 2, '0')", "07"},
        {"return type(CompleteWithLeft(12, 2, '0'))", "number"},
        {"return CompleteWithRight('ab', 4, '.')", "ab.."},
    };
    CLogCapture log;
    for (const Case& c : cases)
        EXPECT_EQ(c.value, Eval(c.expression)) << c.expression;
    EXPECT_EQ("", log.Text());

    EXPECT_EQ("nil", Eval("new_vector({1, 2.5, -3}):ToLog()"));
    EXPECT_EQ("(1, 2.5, -3)\n", Logged(log));
}

TEST_F(UnitLibraryTest, ChoicesEventsAndActions)
{
    StartUnits("_ManChoice", "_WomanChoice");
    // A fixed draw: weights {40, 60} choose the first action up to 40, the second from 41.
    const char* draw = "Called = {} local r = math.random "
                       "math.random = function(a, b) return Draw end "
                       "local actions = {function(x) Called[#Called + 1] = 'first' .. (x or '') end, "
                       "function(x) Called[#Called + 1] = 'second' .. (x or '') end} ";
    struct Case
    {
        int draw;
        const char* called;
    } cases[] = {{1, "first!"}, {40, "first!"}, {41, "second!"}, {100, "second!"}};
    for (const Case& c : cases)
        EXPECT_EQ(c.called, Eval(std::string("Draw = ") + std::to_string(c.draw) + " " + draw +
                                 "SelectActionWithProbability(actions, {40, 60}, {'!'}) math.random = r "
                                 "return Called[1]"))
            << c.draw;
    EXPECT_EQ("second", Eval(std::string("Draw = 2 ") + draw +
                             "SelectRandomAction(actions) math.random = r return Called[1]"));

    // Refused lists log their lines and call nothing.
    struct Refusal
    {
        const char* call;
        const char* lines;
    } refusals[] = {
        {"SelectActionWithProbability({f}, {0})",
         "ScriptError: Failed to select random action with probability. \n"
         "             Total probability less of equal 0. Must be a positive number greater then 0. \n"},
        {"SelectActionWithProbability(nil, {})",
         "ScriptError: Failed to select random action with probability. \n             ActionList is nil.\n"},
        {"SelectActionWithProbability({}, {})",
         "ScriptError: Failed to select random action with probability. \n             ActionList is empty.\n"
         "             ProbabilityList is empty.\n"},
        {"SelectActionWithProbability({f, f}, {1})",
         "ScriptError: Failed to select random action with probability.\n             List sizes are not equal.\n"},
        {"SelectRandomAction(nil)", "ScriptError: Failed to select random action. nil is passed instead of the list. \n"},
        {"SelectRandomAction({})", "ScriptError: Failed to select random action. list is empty. \n"},
        {"StartAnimationsParallel(nil)", "ScriptError: Failed to run parallel animaitions. Animation list is nil. \n"},
        {"StartAnimationsParallel({})", "ScriptError: Failed to run parallel animations. Animation list is empty. \n"},
        {"AddAnimationsForObject(nil, {})",
         "Error: Failed to add multiple animations for object. One of paramters is nil. \n"
         "Call this function like this. \n"
         "AddAnimationsForObject(SomeObjectWithMatrixAnimation,\n"
         "                       { {\"Animation1Name\",\tAnimation1Start,\tAnimation2End},\n"
         "                         {\"Animation2Name\",\tAnimation2Start,\tAnimation2End}\n"
         "                       });\n"},
        {"AddSkeletalAnimationsForUnit(_ManChoice, 'Bone', 'Mesh', {})",
         "Error while adding animatios. Animation list is empty. \n"
         "Call this function like this. \n"
         "AddSkeletalAnimationsForUnit(SomeUnitObject, \"SomeBone\", \"SomeMesh\", \n"
         "                             {\n"
         "\t\t\t\t\t\t\t\t{\"AnimationName1\",\tAnima1FrameStart,\tAnima1FrameEnd},\n"
         "                                {\"AnimationName2\",\tAnima2FrameStart,\tAnima2FrameEnd}\n"
         "                             })\n"},
    };
    for (const Refusal& r : refusals)
    {
        CLogCapture log;
        EXPECT_EQ("0", Eval(std::string("Count = 0 f = function() Count = Count + 1 end ") + r.call +
                            " return Count"))
            << r.call;
        EXPECT_EQ(r.lines, Logged(log)) << r.call;
    }

    // Events run when their predicate holds; actions by unit and target.
    EXPECT_EQ("1 0", Eval("Hits = {0, 0} AddEvent('x', function(o) return true end, function(o) Hits[1] = Hits[1] + 1 end) "
                          "AddEvent('x', function(o) return false end, function(o) Hits[2] = Hits[2] + 1 end) "
                          "CheckEvents('x') CheckEvents('nobody') return Hits[1] .. ' ' .. Hits[2]"));
    EXPECT_EQ("_ManChoice door", Eval("Manager:InitActions() Manager:InitActionsFor(_ManChoice) "
                                      "Manager:AddAction(_ManChoice, 'door', function(u, t) Seen = u:GetName() .. ' ' .. t end) "
                                      "Manager:CheckAction(_ManChoice, 'door') Manager:CheckAction(_ManChoice, 'none') "
                                      "return Seen"));
}

TEST_F(UnitLibraryTest, BlockingBehavioursTakeTheirFrames)
{
    StartUnits("_ManBlock", "_WomanBlock");
    CLogCapture log;
    // Waiting no time returns before the next frame; turning always takes at least one frame.
    ASSERT_EQ("", Eval("Plan._ManBlock = function(u) u:Wait(0) Steps[#Steps + 1] = 'waited' "
                       "u:TurnToPos({100, 0, 0}) Steps[#Steps + 1] = 'turned' "
                       "u:GoTo({5, 0, 0}) Steps[#Steps + 1] = 'arrived' end return ''"));
    Frames(1);
    EXPECT_EQ("waited", Eval("return table.concat(Steps, ' ')"));
    Frames(2);
    EXPECT_EQ("waited turned", Eval("return table.concat(Steps, ' ')"));
    Frames(400);
    EXPECT_EQ("waited turned arrived", Eval("return table.concat(Steps, ' ')"));
    EXPECT_NEAR(5.0f, Manager()->FindUnit("_ManBlock")->GetPosition().x, 0.1f);

    // Moving away from a unit standing on the same line stops once far enough.
    ASSERT_EQ("", Eval("_WomanBlock:ForceSetPosition(7, 0, 0) "
                       "Plan._WomanBlock = function(u) u:GoAwayFromUnit(_ManBlock, 6) end return ''"));
    Frames(600);
    EXPECT_EQ("true", Eval("return Done._WomanBlock == true"));
    const D3DXVECTOR3 apart = Manager()->FindUnit("_WomanBlock")->GetPosition() -
                              Manager()->FindUnit("_ManBlock")->GetPosition();
    EXPECT_GE(D3DXVec3Length(&apart), 5.9f);
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
    EXPECT_FALSE(log.Has("rror")) << log.Text();
}

// Turning towards nothing is a script error that is logged once and ends the turn, instead of a
// turn that never ends and logs every frame.
TEST_F(UnitLibraryTest, TurningTowardsNothingEndsAtOnce)
{
    StartUnits("_ManTurn", "_WomanTurn");
    CLogCapture log;
    ASSERT_EQ("", Eval("Plan._ManTurn = function(u) u:TurnTo(nil) u:TurnToUnit(nil) u:TurnToPos(nil) "
                       "u:TurnToPos({}) u:TurnToPathDir(nil) u:TurnToPathDir({1, 2}) "
                       "Steps[#Steps + 1] = 'done' end return ''"));
    Frames(3);
    EXPECT_EQ("done", Eval("return table.concat(Steps, ' ')"));
    Frames(10);
    EXPECT_EQ(1u, log.CountOf("In function Unit:TurnTo() object to turn to is not specified.")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("In function Unit:TurnToUnit() unit to turn to is not specified.")) << log.Text();
    EXPECT_EQ(2u, log.CountOf("In function Unit:TurnToPos() position to turn to is not specified.")) << log.Text();
    EXPECT_EQ(2u, log.CountOf("In function Unit:TurnToPathDir() destination to turn to is not specified."))
        << log.Text();
    EXPECT_FALSE(log.Has("bad parameters")) << log.Text();
}

// Walking to a point over the grid, to a unit that moves on, and round a centre.
TEST_F(UnitLibraryTest, PathsRoundPathsAndUnitsAreWalkedToTheirEnd)
{
    AddUnitObjects("Post", D3DXVECTOR3(0, 0, 0));
    AddUnitObjects("Gate", D3DXVECTOR3(0, 5, 0));
    StartUnits("_ManPaths", "_WomanPaths");
    CUnit* man = Manager()->FindUnit("_ManPaths");
    CUnit* woman = Manager()->FindUnit("_WomanPaths");
    ASSERT_TRUE(man && woman);
    CLogCapture log;

    // A path over the grid, then the last stretch straight onto the point itself.
    ASSERT_EQ("", Eval("_ManPaths:SetSpeed(4) Plan._ManPaths = function(u) u:GoToPath({12.3, 7.6, 0}) "
                       "Steps[#Steps + 1] = 'path' end return ''"));
    int frames = 0;
    for (; frames < 300 && Eval("return Done._ManPaths") != "true"; ++frames)
        Frames(1);
    EXPECT_EQ("path", Eval("return table.concat(Steps, ' ')"));
    EXPECT_NEAR(12.3f, man->GetPosition().x, 1e-3f);
    EXPECT_NEAR(7.6f, man->GetPosition().y, 1e-3f);
    // About the straight distance at 4 units a second, 25 frames a second.
    EXPECT_GE(frames, 80);
    EXPECT_LE(frames, 130);

    // Round a point and round an object, each ending on its destination: the walk keeps to the
    // circle of radius 5 instead of cutting through its middle.
    ASSERT_EQ("", Eval("Steps = {} Done._ManPaths = nil _ManPaths:ForceSetPosition(5, 0, 0) "
                       "Plan._ManPaths = function(u) u:GoToRoundPathPos({0, 0, 0}, {-5, 0, 0}) "
                       "Steps[#Steps + 1] = 'half' .. math.floor(u:GetPosition()[1] * 100 + 0.5) "
                       "u:GoToRoundPath(Proxy:GetScene():GetObject('Post_Dummy01'), "
                       "Proxy:GetScene():GetObject('Gate_Dummy01')) Steps[#Steps + 1] = 'quarter' end return ''"));
    float nearest = 100.0f, farthest = 0.0f;
    bool crossedAbove = false;
    for (frames = 0; frames < 600 && Eval("return Done._ManPaths") != "true"; ++frames)
    {
        Frames(1);
        const D3DXVECTOR3 p = man->GetPosition();
        const float r = std::sqrt(p.x * p.x + p.y * p.y);
        nearest = std::min(nearest, r);
        farthest = std::max(farthest, r);
        crossedAbove = crossedAbove || std::fabs(p.y) > 4.5f;
    }
    EXPECT_EQ("half-500 quarter", Eval("return table.concat(Steps, ' ')"));
    EXPECT_NEAR(0.0f, man->GetPosition().x, 1e-3f);
    EXPECT_NEAR(5.0f, man->GetPosition().y, 1e-3f);
    EXPECT_GT(nearest, 4.5f);
    EXPECT_LT(farthest, 5.5f);
    EXPECT_TRUE(crossedAbove);

    // Following a unit that walks away: the follower stops within the two radii times 1.2 of
    // where the other one is, not of where it was.
    ASSERT_EQ("", Eval("Steps = {} Done._ManPaths = nil _ManPaths:ForceSetPosition(-10, -10, 0) "
                       "_ManPaths:SetRadius(1) _WomanPaths:SetRadius(0.5) _WomanPaths:SetSpeed(2) "
                       "Plan._WomanPaths = function(u) u:GoTo({10, 15, 0}) end "
                       "Plan._ManPaths = function(u) u:GoToUnit(_WomanPaths) end return ''"));
    for (frames = 0; frames < 800 && Eval("return Done._ManPaths") != "true"; ++frames)
        Frames(1);
    ASSERT_EQ("true", Eval("return Done._ManPaths"));
    const D3DXVECTOR3 gap = woman->GetPosition() - man->GetPosition();
    EXPECT_LE(D3DXVec3Length(&gap), 1.8f + 0.2f);
    EXPECT_GT(D3DXVec3Length(&gap), 1.8f - 0.5f);
    EXPECT_GT(man->GetPosition().y, 10.0f);
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
    EXPECT_FALSE(log.Has("rror")) << log.Text();
}

// Blocking animations return when their cycles are played, a blended one after its blend as well;
// parallel ones one frame after the last of them has stopped.
TEST_F(UnitLibraryTest, AnimationsBlockUntilTheirCyclesArePlayed)
{
    StartUnits("_ManPlays", "_WomanPlays");
    CUnit* man = Manager()->FindUnit("_ManPlays");
    CUnit* woman = Manager()->FindUnit("_WomanPlays");
    ASSERT_TRUE(man && woman);
    // Keys a second apart at the units' places; animations of 1 and 2 seconds (30 frames a second).
    for (CUnit* unit : {man, woman})
    {
        Object* root = unit->GetRootObject();
        const D3DXMATRIX place = root->GetLocalMatrix();
        for (unsigned int time : {0u, 1000u, 2000u, 3000u})
            root->AddMatrixFrame(time, place);
        unit->AddMatrixAnimation("Short", 0, 30);
        unit->AddMatrixAnimation("Long", 0, 60);
    }
    CLogCapture log;
    ASSERT_EQ("", Eval("Plan._ManPlays = function(u) "
                       "u:StartAnimation('Short', 2, false, false) Steps[#Steps + 1] = 'short ' .. Frame "
                       "u:StartAnimationBlending('Short', 1, 0.5, false, false) Steps[#Steps + 1] = 'blended ' .. Frame "
                       "StartAnimationsParallel({{_ManPlays, 'Short', 1, false, false}, "
                       "{_WomanPlays, 'Long', 1, false, false}}) Steps[#Steps + 1] = 'parallel ' .. Frame "
                       "end Frame = 0 return ''"));
    // Each frame: the units' step, then the objects' animations.
    for (int frame = 1; frame <= 250 && Eval("return Done._ManPlays") != "true"; ++frame)
    {
        Eval("Frame = " + std::to_string(frame));
        Frames(1);
        m_Scene.GetRoot()->UpdateHierarchy();
    }
    // 0.04 s a frame: two cycles of 1 s end in frame 51 and the behaviour goes on in the next frame;
    // the blend of 0.5 s and one cycle take 38 frames more; the parallel pair waits for its longer
    // animation (2 s) and returns one frame after the frame that saw it stopped.
    EXPECT_EQ("short 52, blended 91, parallel 143", Eval("return table.concat(Steps, ', ')"));
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
    EXPECT_FALSE(log.Has("rror")) << log.Text();
}
} // namespace
