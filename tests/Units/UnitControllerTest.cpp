// The unit controller: start-up with its scripts, the frame's coroutines, error
// listings, the script budget and the teardown; the class binding of "Unit".
#include "UnitScriptFixture.h"

#include <Engine/DeviceManager.h>
#include <Engine/Mesh.h>

#include "SceneTestSupport.h"
#include "TestDevice.h"
#include "../Script/CStackRecursion.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>

namespace
{
using UnitControllerTest = UnitScriptFixture;

// Two units walking about; one of them records its frames in a global.
const char* const TwoUnits = "Steps = 0\n"
                             "function UnitManager:Init()\n"
                             "  self:AddUnit('Man_Dummy01', 'Man', '_ManStart', 'Walk')\n"
                             "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanStart', 'Walk')\n"
                             "end\n"
                             "function UnitManager:Destroy() _ToLog('destroyed') end\n"
                             "function Unit:Walk()\n"
                             "  while true do Steps = Steps + 1 self:Continue() end\n"
                             "end\n";

TEST_F(UnitControllerTest, StartsWithItsScriptsAndRunsTheUnitsEveryFrame)
{
    CLogCapture log;
    Start(TwoUnits);
    ASSERT_TRUE(m_pController->IsInitialised()) << log.Text();
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();
    EXPECT_FALSE(log.Has("Stack size error")) << log.Text();
    ASSERT_EQ(2, Manager()->GetUnitCount());
    EXPECT_EQ("_ManStart", Manager()->GetUnitAt(0)->GetName());
    EXPECT_EQ(nullptr, Manager()->GetUnitAt(2));
    EXPECT_EQ(nullptr, Manager()->GetUnitAt(-1));
    // The globals the controller publishes.
    EXPECT_EQ("true", Eval("return Manager ~= nil and Proxy ~= nil and UnitScene ~= nil and Ctrl == nil"));
    EXPECT_EQ("true", Eval("return _ManStart_coroutine ~= nil and Manager_Coroutine ~= nil"));

    Frames(3);
    EXPECT_EQ("6", Eval("return Steps"));
    EXPECT_EQ(0, lua_gettop(State()));
    EXPECT_FALSE(log.Has("LUA: ")) << log.Text();

    // The destructor runs UnitManager:Destroy; each unit is deleted once.
    Eval("Manager:OutputDebugInfo(true)");
    m_pController.reset();
    EXPECT_TRUE(log.Has("destroyed\n"));
    EXPECT_EQ(1u, log.CountOf("\tUnit \"_ManStart\" deleted.\n"));
    EXPECT_EQ(1u, log.CountOf("\tUnit \"_WomanStart\" deleted.\n"));
    EXPECT_EQ(0u, log.CountOf("Unit manager deleted."));
    EXPECT_TRUE(log.Has("Unit controller deleted.\n"));
}

// A grid size from the script is bounded before it sizes the grid: the surface is refused with a
// log line, and the units still start.
TEST_F(UnitControllerTest, HugeGridSizesFromTheScriptAreRefused)
{
    const struct
    {
        const char* globals;
        const char* logged;
    } cases[] = {
        {"WidthCells = 2000000000 HeightCells = 2000000000\n",
         "Error while generating surface. 1000000 x 1000000 cells are out of range.\n"},
        {"WidthCells = 1e300 HeightCells = 1e300\n",
         "Error while generating surface. 1000000 x 1000000 cells are out of range.\n"},
        {"WidthCells = 0/0 HeightCells = -1e300 CellSize = 1e-300\n", nullptr},
    };
    AddFlatSurface(-20.0f, 4); // the surface object; no file is loaded
    for (const auto& c : cases)
    {
        CLogCapture log;
        Start(std::string(c.globals) + TwoUnits);
        EXPECT_TRUE(m_pController->IsInitialised()) << c.globals << log.Text();
        if (c.logged)
        {
            EXPECT_EQ(1u, log.CountOf(c.logged)) << c.globals << log.Text();
        }
        m_pController.reset();
    }
}

TEST_F(UnitControllerTest, ACoroutineErrorIsLoggedOnceAndTheOtherUnitsGoOn)
{
    Start("Steps = 0\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManFail', 'Fail')\n"
          "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanGoesOn', 'Walk')\n"
          "  self:AddUnit('Duck_Dummy01', 'Duck', '_DuckDone', 'Done')\n"
          "end\n"
          "function Unit:Fail() self:Continue() error('broken leg') end\n"
          "function Unit:Done() end\n"
          "function Unit:Walk() while true do Steps = Steps + 1 self:Continue() end end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    CLogCapture log;
    Frames(5);
    EXPECT_EQ("5", Eval("return Steps"));
    EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine _ManFail_coroutine).\n")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("broken leg")) << log.Text();
    // A finished coroutine fails once when resumed again, and is left alone after that.
    EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine _DuckDone_coroutine).\n")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("LUA: cannot resume dead coroutine")) << log.Text();
}

// A coroutine that adds coroutines to its unit (the list moves as it grows) and then fails is
// logged under its own name; the added ones run from the same frame on.
TEST_F(UnitControllerTest, ACoroutineThatAddsCoroutinesAndFailsIsLoggedByItsName)
{
    Start("Added = 0\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManGrowingTheList', 'Grow')\n"
          "end\n"
          "function Unit:Grow()\n"
          "  self:Continue()\n"
          "  for i = 1, 40 do self:AddCoroutine('Count') end\n"
          "  error('grown')\n"
          "end\n"
          "function Unit:Count() while true do Added = Added + 1 self:Continue() end end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    CLogCapture log;
    Frames(3);
    EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine _ManGrowingTheList_coroutine).\n")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("grown")) << log.Text();
    EXPECT_EQ("80", Eval("return Added"));
    EXPECT_EQ("true", Eval("return _ManGrowingTheList_coroutine41 ~= nil"));
}

TEST_F(UnitControllerTest, ARunawayScriptIsStoppedWithinItsBudget)
{
    Start("Steps = 0\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManRunaway', 'Spin')\n"
          "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanCalm', 'Walk')\n"
          "end\n"
          "function Unit:Spin() self:Continue() while true do end end\n"
          "function Unit:Walk() while true do Steps = Steps + 1 self:Continue() end end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    CLogCapture log;
    Frames(3);
    EXPECT_EQ("3", Eval("return Steps"));
    EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine _ManRunaway_coroutine).\n")) << log.Text();
    EXPECT_TRUE(log.Has("script stopped: more than")) << log.Text();
}

// A unit script that fills its memory ends with one "not enough memory", whatever allocated
// last (a fast function such as tostring, a C function, the interpreter) and whether it fills
// it in one frame or a global grows frame by frame within the instruction budget; the other
// unit keeps walking, and what the failed script held is collected.
TEST_F(UnitControllerTest, AnAllocatingLoopEndsAndTheOtherUnitsGoOn)
{
    const size_t limit = 4u << 20;
    const struct
    {
        const char* hog;
        bool keepsItsMemory; // a global holds what it allocated
    } cases[] = {
        {"local t = {} while true do t[#t+1] = string.format('%s', tostring(#t)) end", false},
        {"local t = {} while true do t[#t+1] = tostring(#t) end", false},
        {"local t = {} while true do t[#t+1] = {#t} end", false},
        {"local s = 'x' while true do s = s .. s end", false},
        {"Grown = {} while true do for i = 1, 20000 do Grown[#Grown+1] = tostring(#Grown) end self:Continue() end",
         true},
    };
    for (const auto& c : cases)
    {
        Start(std::string("Steps = 0\n"
                          "function UnitManager:Init()\n"
                          "  self:AddUnit('Man_Dummy01', 'Man', '_ManHog', 'Hog')\n"
                          "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanCalm', 'Walk')\n"
                          "end\n"
                          "function Unit:Hog() self:Continue() ") +
                  c.hog +
                  " end\n"
                  "function Unit:Walk() while true do Steps = Steps + 1 self:Continue() end end\n",
              limit);
        ASSERT_TRUE(m_pController->IsInitialised()) << c.hog;
        CLogCapture log;
        int frames = 0;
        while (!log.Has("not enough memory") && frames < 100)
        {
            Frames(1);
            ++frames;
        }
        Frames(3);
        EXPECT_EQ(std::to_string(frames + 3), Eval("return Steps")) << c.hog;
        EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine ")) << c.hog << log.Text();
        EXPECT_EQ(1u, log.CountOf("LUA: not enough memory\n")) << c.hog << log.Text();
        EXPECT_EQ(0u, log.CountOf("script stopped")) << c.hog << log.Text();
        EXPECT_LE(m_pController->GetScriptMemory().GetUsed(), limit) << c.hog;
        if (!c.keepsItsMemory)
        {
            EXPECT_LT(m_pController->GetScriptMemory().GetUsed(), limit / 2) << c.hog;
        }
        m_pController.reset();
    }
}

// What a unit's script makes through the natives counts: the data the program keeps for it
// towards the state's memory, its log lines towards a budget of the call. Past either the
// coroutine ends with one logged error (whichever allocation met the limit first, the native's or
// the interpreter's), and the other unit walks on.
TEST_F(UnitControllerTest, WhatAScriptMakesThroughTheNativesIsBounded)
{
    const size_t limit = 4u << 20;
    const char* const memoryError = "not enough memory";
    const struct
    {
        const char* hog;
        const char* error;
        size_t maxMade; // when not 0: at most this many objects made
    } cases[] = {
        {"local s = string.rep('l', 14000) while true do for i = 1, 20000 do _ToLog(s) end self:Continue() end",
         "_ToLog: more than 65536 bytes logged in one call", 0},
        {"local s, n = string.rep('v', 2^20), 0 while true do for i = 1, 32 do n = n + 1 self:SetVariable('v' .. n, s) "
         "end self:Continue() end",
         memoryError, 0},
        {"local s = string.rep('d', 2^20) while true do for i = 1, 32 do self:AddDebugString(s) end self:Continue() end",
         memoryError, 0},
        {"self:AddMatrixAnimation('a', 0, 1) while true do self:AddAnimationToSet('a') end", memoryError, 0},
        {"while true do self:AddMatrixAnimation('a', 0, 1) end", memoryError, 0},
        {"while true do self:AddSetAnimationParameters('a' .. math.random(), 1, 2) end", memoryError, 0},
        {"local units = {} Made = 0 while true do units[#units + 1] = Unit() Made = #units end", memoryError,
         limit / sizeof(CUnit)},
    };
    for (const auto& c : cases)
    {
        Start(std::string("Steps = 0\n"
                          "function UnitManager:Init()\n"
                          "  self:AddUnit('Man_Dummy01', 'Man', '_ManHog', 'Hog')\n"
                          "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanCalm', 'Walk')\n"
                          "end\n"
                          "function Unit:Hog() self:Continue() ") +
                  c.hog +
                  " end\n"
                  "function Unit:Walk() while true do Steps = Steps + 1 self:Continue() end end\n",
              limit);
        ASSERT_TRUE(m_pController->IsInitialised()) << c.hog;
        CLogCapture log;
        int frames = 0;
        while (!log.Has("Error while updating units") && frames < 10)
        {
            Frames(1);
            ++frames;
        }
        Frames(3);
        EXPECT_EQ(std::to_string(frames + 3), Eval("return Steps")) << c.hog;
        EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine ")) << c.hog;
        EXPECT_EQ(1u, log.CountOf(std::string(c.error) + "\n")) << c.hog << log.Text().substr(0, 2000);
        EXPECT_LT(log.Text().size(), 2 * CScriptMemory::LogBudget) << c.hog;
        const CScriptMemory& memory = m_pController->GetScriptMemory();
        EXPECT_LE(memory.GetUsed() + memory.GetHeld(), limit) << c.hog;
        if (c.maxMade)
        {
            EXPECT_GT(std::stoul(Eval("return Made")), 0u) << c.hog;
            EXPECT_LE(std::stoul(Eval("return Made")), c.maxMade) << c.hog;
        }
        m_pController.reset();
    }
}

// Stands for an object of the program whose collector fails (scripts give their own values no
// collector).
int FailingCollector(lua_State* L)
{
    return luaL_error(L, "collector broke");
}

// The garbage a script out of memory left is collected before the next call from the program;
// when that collection fails, the failure is logged once and the call runs the function it
// was given: the other unit walks every frame and Render runs every frame.
TEST_F(UnitControllerTest, AFailingCollectionAfterARefusalLeavesTheNextCallAlone)
{
    Start("Steps = 0 Renders = 0\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManHog', 'Hog')\n"
          "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanCalm', 'Walk')\n"
          "end\n"
          "function lua_Proxy:Render() Renders = Renders + 1 end\n"
          // The doomed object is garbage only once the hog has failed.
          "function Unit:Hog() self:Continue() local held = Doomed Doomed = nil\n"
          "  local t = {} while true do t[#t+1] = {} end\n"
          "end\n"
          "function Unit:Walk() while true do Steps = Steps + 1 self:Continue() end end\n",
          4u << 20);
    ASSERT_TRUE(m_pController->IsInitialised());
    lua_State* L = State();
    lua_newuserdata(L, 1);
    lua_newtable(L);
    lua_pushcfunction(L, FailingCollector);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setglobal(L, "Doomed");
    CLogCapture log;
    Frames(6);
    EXPECT_EQ("6", Eval("return Steps")) << log.Text();
    EXPECT_EQ("6", Eval("return Renders")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine ")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("LUA: not enough memory\n")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("LUA: collector broke\n")) << log.Text();
    EXPECT_EQ(2u, log.CountOf("LUA: ")) << log.Text();
    EXPECT_EQ(0, lua_gettop(L));
}

// A coroutine that cannot be made is logged where it fails, once, and never resumed.
TEST_F(UnitControllerTest, ACoroutineThatCannotBeMadeIsLoggedOnce)
{
    CLogCapture log;
    Start("function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManLost', 'Missing')\n"
          "end\n");
    ASSERT_TRUE(m_pController->IsInitialised()) << log.Text();
    Frames(3);
    EXPECT_EQ(1u, log.CountOf("Error in CUnit::CreateCoroutine (unit: _ManLost, coroutine: Missing).\n")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("LUA: ")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Error while updating units")) << log.Text();
}

// A unit whose coroutine overflows the stack: the frame it fails in costs about what a frame
// costs in which the same overflow is caught inside the coroutine, however deep the failed
// coroutine's frames (letting go of it never walks them level by level). The fastest of three
// rounds of each, so that a busy machine does not decide.
TEST_F(UnitControllerTest, AFailedDeepCoroutineCostsItsFrameLittle)
{
    typedef std::chrono::steady_clock Clock;
    auto milliseconds = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    double caught = 1e30, failed = 1e30;
    for (int round = 0; round < 3; ++round)
    {
        Start("Mode = 'walk'\n"
              "local function deep() return 1 + deep() end\n"
              "function UnitManager:Init() self:AddUnit('Man_Dummy01', 'Man', '_ManDeep', 'Deep') end\n"
              "function Unit:Deep()\n"
              "  while true do\n"
              "    self:Continue()\n"
              "    if Mode == 'caught' then pcall(deep) elseif Mode == 'fail' then deep() end\n"
              "  end\n"
              "end\n");
        ASSERT_TRUE(m_pController->IsInitialised());
        Frames(1);
        CLogCapture log;
        Eval("Mode = 'caught'");
        Clock::time_point start = Clock::now();
        Frames(1);
        caught = std::min(caught, milliseconds(Clock::now() - start));
        EXPECT_EQ(0u, log.CountOf("LUA: ")) << log.Text();
        Eval("Mode = 'fail'");
        start = Clock::now();
        Frames(1);
        failed = std::min(failed, milliseconds(Clock::now() - start));
        EXPECT_EQ(1u, log.CountOf("stack overflow")) << log.Text();
        const std::string global = Manager()->GetUnitAt(0)->GetName() + "_coroutine";
        EXPECT_EQ("dead", Eval("return coroutine.status(" + global + ")"));
        m_pController.reset();
    }
    std::printf("overflow frame: %.1f ms caught in the coroutine, %.1f ms failing it\n", caught, failed);
    EXPECT_LT(failed, 4 * caught + 100) << caught;
}

// Recursion through the C stack in a unit's coroutine, at the default memory limit: one logged
// error, and the other unit walks on.
TEST_F(UnitControllerTest, RecursionThroughTheCStackEndsTheCoroutineAlone)
{
    std::vector<std::string> scripts(std::begin(CStackRecursions), std::end(CStackRecursions));
    scripts.push_back("local t t = setmetatable({}, {__tostring = function() print(t) return '' end}) print(t)");
    scripts.push_back("class 'Deep' function Deep:__init() Deep() end Deep()");
    for (const std::string& script : scripts)
    {
        Start("Steps = 0\n"
              "function UnitManager:Init()\n"
              "  self:AddUnit('Man_Dummy01', 'Man', '_ManDeep', 'Deep')\n"
              "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanCalm', 'Walk')\n"
              "end\n"
              "function Unit:Deep() self:Continue()\n  " +
              script +
              "\nend\n"
              "function Unit:Walk() while true do Steps = Steps + 1 self:Continue() end end\n");
        ASSERT_TRUE(m_pController->IsInitialised()) << script;
        CLogCapture log;
        Frames(3);
        EXPECT_EQ("3", Eval("return Steps")) << script;
        EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine ")) << script << log.Text();
        EXPECT_EQ(1u, log.CountOf("C stack overflow")) << script << log.Text();
        m_pController.reset();
    }
}

// A main script that runs itself during start-up: one logged error, and the units start.
TEST_F(UnitControllerTest, AScriptFileThatRunsItselfEndsWithOneError)
{
    CLogCapture log;
    Start(std::string("Depth = (Depth or 0) + 1 dofileFromStorage('Units.lua')\n") + TwoUnits);
    ASSERT_TRUE(m_pController->IsInitialised()) << log.Text();
    Frames(2);
    EXPECT_EQ("4", Eval("return Steps")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("[Units.lua] ")) << log.Text();
    EXPECT_TRUE(log.Has("C stack overflow")) << log.Text();
    EXPECT_EQ("198", Eval("return Depth")) << log.Text();
}

// A Render that runs out of memory once lets go of all it made: the unit that allocates every
// frame walks on, the memory comes back, and the failure is logged once.
TEST_F(UnitControllerTest, ARenderThatFailsOnceLetsGoOfItsMemory)
{
    const size_t limit = 4u << 20;
    Start("Steps = 0 Hog = true\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Woman_Dummy01', 'Woman', '_WomanCalm', 'Walk')\n"
          "end\n"
          "function lua_Proxy:Render()\n"
          "  if Hog then Hog = false local t = {} while true do t[#t+1] = {} end end\n"
          "end\n"
          "function Unit:Walk()\n"
          "  while true do local made = {} for i = 1, 100 do made[i] = {} end Steps = Steps + 1 self:Continue() end\n"
          "end\n",
          limit);
    ASSERT_TRUE(m_pController->IsInitialised());
    CLogCapture log;
    Frames(10);
    EXPECT_EQ("false", Eval("return tostring(Hog)"));
    EXPECT_EQ("10", Eval("return Steps")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("not enough memory")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("Proxy:Render() failed")) << log.Text();
    EXPECT_EQ(0u, log.CountOf("Error while updating units")) << log.Text();
    EXPECT_LT(m_pController->GetScriptMemory().GetUsed(), limit / 2);
    EXPECT_EQ("dead", Eval("return coroutine.status(Proxy_Coroutine)"));
}

// What the script calls back (here a script file run from the storage, which once gave
// every run the whole budget again) runs on the budget of the program's call.
TEST_F(UnitControllerTest, NativeCallsDoNotRenewTheBudgetOfTheRunningCall)
{
    m_Scripts.Add("Tiny.lua", "Tiny = (Tiny or 0) + 1");
    Start("function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManFiles', 'Load')\n"
          "end\n"
          // The loop's own instructions end the budget within 50,000 rounds; a budget renewed by
          // every native call would never end it, so the loop ends itself far later.
          "function Unit:Load() self:Continue()\n"
          "  for i = 1, 200000 do dofileFromStorage('Tiny.lua') end\n"
          "  error('the budget never ran out')\n"
          "end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    EnableUnitScriptBudget(State(), 200000);
    CLogCapture log;
    const ULONGLONG start = GetTickCount64();
    Frames(3);
    EXPECT_LT(GetTickCount64() - start, 10000u);
    EXPECT_NE("nil", Eval("return Tiny")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("Error while updating units (coroutine _ManFiles_coroutine).\n")) << log.Text();
    EXPECT_TRUE(log.Has("script stopped: more than 200000 instructions")) << log.Text();
    EnableUnitScriptBudget(State());
}

TEST_F(UnitControllerTest, AMainScriptThatFailsIsListedAroundItsLine)
{
    struct Case
    {
        const char* script;
        int line;
        std::vector<std::string> listed;
        std::vector<std::string> absent;
    } cases[] = {
        // A compile error on line 4 of six: lines 2 to 6.
        {"a = 1\nb = 2\nc = 3\nd = = 4\ne = 5\nf = 6\n", 4,
         {"2: b = 2\n", "3: c = 3\n", "6: f = 6\n"}, {"1: a = 1\n", "7: "}},
        // A run-time error on line 1: only lines 1 to 3.
        {"error('first line')\nb = 2\nc = 3\nd = 4\n", 1, {"2: b = 2\n", "3: c = 3\n"}, {"0: ", "4: d = 4\n"}},
        // On the last line: the lines after it are listed empty.
        {"a = 1\nb = 2\nerror('last line')", 3, {"1: a = 1\n", "4: \n", "5: \n"}, {"6: "}},
    };
    for (const Case& c : cases)
    {
        CLogCapture log;
        Start(c.script);
        EXPECT_FALSE(m_pController->IsInitialised()) << c.script;
        EXPECT_TRUE(log.Has("[Units.lua] ")) << log.Text();
        const std::string failing = std::to_string(c.line) + ": ";
        const size_t at = log.Text().find("- " + failing);
        ASSERT_NE(std::string::npos, at) << log.Text();
        EXPECT_NE(std::string::npos, log.Text().find(" <<<---", at)) << log.Text();
        for (const std::string& line : c.listed)
            EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Text();
        for (const std::string& line : c.absent)
            EXPECT_FALSE(log.Has("- " + line)) << line << "\n" << log.Text();
        // Not initialised: the update does nothing, and the state is gone.
        EXPECT_EQ(nullptr, State());
        m_pController->Update();
    }
}

TEST_F(UnitControllerTest, InitThatYieldsStopsThereAndDestroyErrorsStillFreeTheUnits)
{
    CLogCapture log;
    Start("Reached = false\n"
          "function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManYield', 'Stand')\n"
          "  self:OutputDebugInfo(true)\n"
          "  coroutine.yield()\n"
          "  Reached = true\n"
          "end\n"
          "function UnitManager:Destroy() error('cannot destroy') end\n"
          "function Unit:Stand() while true do self:Continue() end end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    Frames(2);
    EXPECT_EQ("false", Eval("return Reached"));
    m_pController.reset();
    EXPECT_TRUE(log.Has("Error in UnitManager:Destroy()\n")) << log.Text();
    EXPECT_TRUE(log.Has("cannot destroy")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("\tUnit \"_ManYield\" deleted.\n")) << log.Text();
}

TEST_F(UnitControllerTest, TheManagerAndTheProxyAreHeldWhateverTheScriptDoesWithTheirGlobals)
{
    // A script that rebinds the globals, or a unit named after one: the frame keeps running the
    // same manager and proxy, teardown destroys each once, and UnitManager:Destroy gets the manager.
    const char* const cases[] = {
        "Manager = nil Proxy = nil collectgarbage() collectgarbage()",
        "Manager, Proxy = Proxy, Manager collectgarbage()",
        "Manager = {} Proxy = {} collectgarbage()",
        "local m = Manager m:AddUnit('Duck_Dummy01', 'Duck', 'Manager', 'Walk') "
        "m:AddUnit('Duck_Dummy01', 'Duck', 'Proxy', 'Walk') collectgarbage()",
    };
    for (const char* rebind : cases)
    {
        SCOPED_TRACE(rebind);
        CLogCapture log;
        Start(std::string(TwoUnits) +
              "function UnitManager:Destroy() _ToLog('destroyed ' .. tostring(rawequal(self, Original[1]))) end\n");
        ASSERT_TRUE(m_pController->IsInitialised()) << log.Text();
        UnitManager* manager = Manager();
        // Held weakly: only the program's own reference keeps the manager from the collector.
        Eval("Original = setmetatable({}, {__mode = 'v'}) Original[1] = Manager");
        Eval(rebind);
        Frames(2);
        EXPECT_EQ(manager, Manager());
        EXPECT_GE(Manager()->GetUnitCount(), 2);
        m_pController.reset();
        EXPECT_EQ(1u, log.CountOf("destroyed true\n")) << log.Text();
        EXPECT_EQ(0u, log.CountOf("Unit manager deleted.")) << log.Text();
        EXPECT_TRUE(log.Has("Unit controller deleted.\n"));
    }
}

TEST_F(UnitControllerTest, AFailedInitErrorIsReportedAndNothingIsLeftOpen)
{
    CLogCapture log;
    Start("function UnitManager:Init()\n"
          "  self:AddUnit('Man_Dummy01', 'Man', '_ManInitFails', 'Stand')\n"
          "  self:OutputDebugInfo(true)\n"
          "  error('no way')\n"
          "end\n"
          "function Unit:Stand() end\n");
    EXPECT_FALSE(m_pController->IsInitialised());
    EXPECT_TRUE(log.Has("Error in UnitManager:Init()\n")) << log.Text();
    EXPECT_TRUE(log.Has("4:   error('no way') <<<---")) << log.Text();
    // The state was closed: its unit is gone with it, once.
    EXPECT_EQ(nullptr, State());
    EXPECT_EQ(1u, log.CountOf("\tUnit \"_ManInitFails\" deleted.\n")) << log.Text();
}

TEST_F(UnitControllerTest, NativeFunctionsOfTheState)
{
    m_Scripts.Add("Extra.lua", Lines("ExtraRan = true\n"));
    Start("function UnitManager:Init() end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    CLogCapture log;
    Eval("_ToLog('100% sure %s %d')");
    EXPECT_TRUE(log.Has("100% sure %s %d\n"));
    Eval("_ToLog({})");
    Eval("_DebugBreak()");
    Eval("dofileFromStorage(5) dofileFromStorage('Extra.lua')");
    EXPECT_EQ("true", Eval("return ExtraRan"));
    Eval("dofileFromStorage('Missing.lua')");
    EXPECT_TRUE(log.Has("Error at UnitController::RunLuaFiles failed to open file 'Missing.lua'\n"));
    // The sandbox: no files, no commands.
    EXPECT_EQ("nil", Eval("return io"));
    EXPECT_EQ("nil", Eval("return os.execute"));
    EXPECT_EQ("nil", Eval("return dofile"));
}

TEST_F(UnitControllerTest, SurfaceSettingsOfTheMainScript)
{
    CLogCapture log;
    Start("function UnitManager:Init() end\n");
    EXPECT_TRUE(m_pController->IsInitialised());
    EXPECT_TRUE(log.Has("Error while initializing units. \"UnitSurface\" was not set.\n"));
    EXPECT_TRUE(log.Has("\tSet value like UnitSurface = \"Plane01\";.\n"));
}

// Without a cache to load, the grid is generated with the script's cell counts, or with cells of the script's
// size (10 without one) over the surface object's box.
TEST_F(UnitControllerTest, GridFollowsTheScriptsCellCountsOrCellSize)
{
    // The surface meshes need a device; it stays for the process, so that the scene can free them.
    static CTestDevice* device = new CTestDevice();
    ASSERT_TRUE(device->IsValid());
    CDeviceManager::GetInstance()->SetDevice(device->GetDevice());
    const struct
    {
        const char* globals;
        float width, height;
        int cellsX, cellsY;
        bool built; // false: the surface refuses the grid
    } cases[] = {
        {"WidthCells = 0 HeightCells = 0", 2000, 1000, 200, 100, true},
        {"CellSize = 25", 5000, 2000, 200, 80, true},
        {"WidthCells = 30 HeightCells = 20 CellSize = 25", 2000, 1000, 30, 20, true},
        {"WidthCells = 30 CellSize = 50", 2000, 1000, 40, 20, true},
        {"WidthCells = 30.9 HeightCells = 20.2", 2000, 1000, 30, 20, true},
        // Past a million cells the count is capped and the surface refuses it; an object without
        // meshes has an empty box (from +FLT_MAX to -FLT_MAX), so the cell size gives no cells.
        {"CellSize = 1e-30", 2000, 1000, 0, 0, false},
        {"CellSize = 25", 0, 0, 0, 0, true},
        {"CellSize = 1e-30", 0, 0, 0, 0, true},
    };
    int number = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.globals);
        const std::string name = "Ground" + std::to_string(++number);
        GeomObject* ground = new GeomObject(name.c_str());
        if (c.width > 0)
            ground->AddMesh(new Mesh(BoxRecord("", D3DXVECTOR3(0, 0, -1), D3DXVECTOR3(c.width, c.height, 0)), nullptr,
                                     ground, 0, true));
        D3DXMatrixIdentity(&ground->GetWorldMatrix());
        m_Scene.AddObject(ground);
        CLogCapture log;
        Start("UnitSurface = '" + name + "' LoadSurface = false " + c.globals + "\nfunction UnitManager:Init() end\n");
        EXPECT_TRUE(log.Has("Generating surface Unit_walk01.bin at UnitController::InitRegularNet.\n")) << log.Text();
        EXPECT_EQ(c.built ? ground : nullptr, m_pController->GetSurface().GetSourceObject());
        EXPECT_EQ(!c.built, log.Has("Error while generating surface. 1000000 x 1000000 cells are out of range.\n"))
            << log.Text();
        EXPECT_EQ(c.cellsX, m_pController->GetSurface().GetNet().GetCellsX());
        EXPECT_EQ(c.cellsY, m_pController->GetSurface().GetNet().GetCellsY());
        EXPECT_FALSE(ground->IsVisible()) << "the surface object is not drawn";
    }
}

// "LoadSurface = true" takes the cache file; false generates the grid even when the file is there.
TEST_F(UnitControllerTest, LoadSurfaceChoosesTheCacheFile)
{
    AddFlatSurface(0.0f, 4);
    for (bool load : {true, false})
    {
        SCOPED_TRACE(load);
        CLogCapture log;
        Start(std::string("LoadSurface = ") + (load ? "true" : "false") +
              " WidthCells = 2 HeightCells = 3\nfunction UnitManager:Init() end\n");
        EXPECT_EQ(!load, log.Has("Generating surface Unit_walk01.bin")) << log.Text();
        EXPECT_EQ(load ? 4 : 2, m_pController->GetSurface().GetNet().GetCellsX());
        EXPECT_EQ(load ? 4 : 3, m_pController->GetSurface().GetNet().GetCellsY());
        EXPECT_EQ("Unit_walk01", Eval("return UnitSurface"));
    }
}

// The class binding, seen from the scripts.
TEST_F(UnitControllerTest, UnitObjectsOfTheScriptClass)
{
    Start("function UnitManager:Init()\n"
          "  A = self:AddUnit('Man_Dummy01', 'Man', '_ManBind', 'Stand')\n"
          "  B = self:AddUnit('Woman_Dummy01', 'Woman', '_WomanBind', 'Stand')\n"
          "end\n"
          "function Unit:Stand() while true do self:Continue() end end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    struct Case
    {
        const char* script;
        const char* result;
    } cases[] = {
        {"return getmetatable(A) == Unit", "true"},
        {"return getmetatable(Manager) == UnitManager", "true"},
        {"A.Count = 3 return A.Count", "3"},
        {"A.Count = 3 return B.Count", "nil"},
        {"function Unit:Hello() return self:GetName() end return B:Hello()", "_WomanBind"},
        {"A.GetName = 'shadowed' return type(A.GetName)", "function"},
        {"return Manager:GetUnit('_ManBind') == A", "true"},
        {"return Unit.new():GetSpeed()", "10"},
        {"return Unit():GetSpeed()", "10"},
        {"return UnitManager.new() ~= nil", "true"},
        {"return select(2, pcall(Unit.GetSpeed, 5)):find('Unit expected') ~= nil", "true"},
        {"return select(2, pcall(Unit.GetSpeed, Manager)):find('Unit expected') ~= nil", "true"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;

    const std::string text = Eval("return tostring(A)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, std::regex("Unit \\(([0-9A-F]{16})\\)"))) << text;
    char expected[32];
    std::snprintf(expected, sizeof(expected), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Manager()->FindUnit("_ManBind"))));
    EXPECT_EQ(expected, match[1].str());
}

// Bad arguments are reported with the method's text and the unit's name, and leave the unit as it was.
TEST_F(UnitControllerTest, BadArgumentsOfUnitMethods)
{
    Start("function UnitManager:Init()\n"
          "  U = self:AddUnit('Man_Dummy01', 'Man', '_ManArgs', 'Stand')\n"
          "end\n"
          "function Unit:Stand() while true do self:Continue() end end\n");
    ASSERT_TRUE(m_pController->IsInitialised());
    CUnit* unit = Manager()->FindUnit("_ManArgs");
    ASSERT_NE(nullptr, unit);
    const std::string name = "\tUnit name: \"_ManArgs\"\n";
    struct Case
    {
        const char* script;
        const char* result;
        const char* logged;
    } cases[] = {
        {"U:SetPosition(1, 2, 'a')", nullptr, "Units Error: bad parameters at function Unit::SetPosition\n"},
        {"U:ForceSetPosition(1, 2)", nullptr, "Units Error: bad parameters at function Unit::ForceSetPosition\n"},
        {"U:FollowPath(1, 2)", nullptr, "Units Error: bad parameters at function Unit::FollowPath (GoToPath)\n"},
        {"U:MoveTo({})", nullptr, "Units Error: bad parameters at function Unit::MoveTo (GoTo)\n"},
        {"U:SetSpeed('fast')", nullptr, "Units Error: bad parameters at function Unit::SetSpeed \n"},
        {"U:SetRadius()", nullptr, "Units Error: bad parameters at function Unit::SetRadius \n"},
        {"return U:SetRandomPosition(1, 2, 'a', 5)", "false",
         "Units Error: bad parameter(3) at function Unit::SetRandomPosition expected number.\n"},
        {"U:SetMaxSpeed('x')", nullptr, "Units Error: bad parameter(1) at function Unit::SetMaxSpeed expected number \n"},
        {"U:SetUseAcceleration(1)", nullptr,
         "Units Error: bad parameter(1) at function Unit::SetUseAcceleration expected boolean \n"},
        {"U:SetDestSpeed()", nullptr, "Units Error: bad parameter(1) at function Unit::SetDestSpeed expected number. \n"},
        {"U:FollowRoundPathPos(1, 2, 3, 4, 5, 'x')", nullptr,
         "Units Error: bad parameter(6) at function Unit::FollowRoundPathPos expected number\n"},
        {"U:SetUseSmoothRotation(5)", nullptr, "Error at function CUnit::SetUseSmoothRotation bad parameter 1, expected boolean.\n"},
        {"return U:GetVariable()", "nil", "Error at function CUnit::GetVariable bad parameter 1, expected string.\n"},
        {"U:SetPathLoop('yes')", nullptr, "Error at function CUnit::SetPathLoop bad parameter 1 expected boolean.\n"},
    };
    for (const Case& c : cases)
    {
        const D3DXVECTOR3 position = unit->GetPosition();
        const float speed = unit->GetSpeed();
        const float radius = unit->GetRadius();
        CLogCapture log;
        const std::string result = Eval(c.script);
        if (c.result)
        {
            EXPECT_EQ(c.result, result) << c.script;
        }
        // The message, then the line with the unit's name.
        const size_t at = log.Text().find(c.logged);
        EXPECT_NE(std::string::npos, at) << c.script << "\n" << log.Text();
        EXPECT_NE(std::string::npos, log.Text().find(name, at)) << c.script << "\n" << log.Text();
        EXPECT_FALSE(log.Has("Stack size error")) << c.script << "\n" << log.Text();
        EXPECT_EQ(position, unit->GetPosition()) << c.script;
        EXPECT_EQ(speed, unit->GetSpeed()) << c.script;
        EXPECT_EQ(radius, unit->GetRadius()) << c.script;
    }
    CLogCapture log;
    Eval("U:SetAccelerationType('automatic')");
    EXPECT_TRUE(log.Has("Error at function CUnit::SetAccelerationType, bad acceleration type, only valid values are "
                        "(Automatic, Manual).\n"));
    EXPECT_EQ(int(CUnit::AccelerationAutomatic), unit->m_accelerationType);
    Eval("U:SetAccelerationType('Manual')");
    EXPECT_EQ(int(CUnit::AccelerationManual), unit->m_accelerationType);
    // Good arguments do change it.
    Eval("U:SetSpeed(3) U:SetRadius(2) U:SetAccelerationDist(0.01) U:SetVariable('Mood', 'calm')");
    EXPECT_EQ(3.0f, unit->GetSpeed());
    EXPECT_EQ(2.0f, unit->GetRadius());
    EXPECT_FLOAT_EQ(0.1f, unit->m_fAccelerationDist);
    EXPECT_EQ("calm", Eval("return U:GetVariable('Mood')"));
}
} // namespace

namespace
{
// The error listing reads the line number out of the message with a bounded pattern: a
// message of a megabyte is listed, without overflowing the stack.
TEST(UnitControllerErrorListing, AMessageOfAMegabyteIsListed)
{
    CLogCapture log;
    const std::string text = "a = 1\r\nb = 2\r\nerror(x)\r\nc = 3\r\n";
    UnitController::FormatLuaError("Long.lua", text.c_str(), "[string \"a\"]:3: " + std::string(1 << 20, 'x'));
    EXPECT_TRUE(log.Has("3: error(x) <<<---")) << log.Text().substr(0, 400);
    EXPECT_TRUE(log.Has("2: b = 2\n")) << log.Text().substr(0, 400);
}
} // namespace
