// The global "Proxy": the main scene, tuning values bound to script globals,
// the proxy's clock, and the Init and Render functions the program runs.
#include <Engine/Log.h>
#include <Engine/LuaProxy.h>
#include <Engine/LuaScene.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/Timer.h>
#include <Engine/TuningControl.h>

#include "../Effects/LogCapture.h"
#include "LuaEval.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
// Set-up builds the state the way the unit controller does: a fixed-step clock, a scene holding
// "Gate", the registered classes, and a proxy made by script, stored as the global Proxy and given
// the scene and tuning control.
class LuaProxyTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The fixed-step clock, before anything reads the global clock.
        EnableTestingTimer();
        // Each Update advances the clock by 0.04, which is why five updates give 0.2 in the clock
        // test.
        GetGlobalTimer()->SetSpeed(0.04f);
        m_Scene.AddObject(new Object("Gate"));

        // The set-up order of the unit controller.
        L = InitLuaState();
        ASSERT_NE(nullptr, L);
        LuaClass<lua_Proxy>::Register(L);
        LuaGetGlobal(L, "lua_Proxy");
        // Calling the class table with no arguments constructs a proxy and leaves that one result
        // on the stack.
        ASSERT_EQ(0, lua_pcall(L, 0, 1, 0));
        m_pProxy = LuaClass<lua_Proxy>::Test(L, -1);
        ASSERT_NE(nullptr, m_pProxy);
        // The proxy is stored under the name Proxy, and the final assertion shows that set-up
        // leaves the Lua stack empty.
        LuaSetGlobal(L, "Proxy");
        LuaClass<lua_Scene>::Register(L);
        LuaClass<lua_Object>::Register(L);
        LuaClass<lua_GeomObject>::Register(L);
        m_pProxy->SetScene(&m_Scene);
        m_pProxy->SetTuning(&m_Tuning);
        ASSERT_EQ(0, lua_gettop(L));
    }

    void TearDown() override
    {
        // A set-up that failed before the state was made leaves nothing to close.
        if (!L)
            return;
        // As the owner does: the proxy outlives the state's collection.
        lua_getglobal(L, "Proxy");
        // The check is needed because a test may have dropped the Proxy global, and then there is
        // no userdata left to strip.
        if (LuaClass<lua_Proxy>::Test(L, -1))
        {
            // With its metatable gone, closing the state no longer collects the proxy, which is
            // deleted by hand on the next lines instead.
            lua_pushnil(L);
            lua_setmetatable(L, -2);
        }
        lua_pop(L, 1);
        // This is a no-op when a test has already let the collector free the proxy and set the
        // pointer to null.
        delete m_pProxy;
        lua_close(L);
    }

    // LuaEval gives back the script's results as text, for example "nil", "true" or "2.5".
    std::string Eval(const std::string& script) { return LuaEval(L, script); }

    Scene m_Scene{nullptr};
    TuningControl m_Tuning;
    lua_State* L = nullptr;
    lua_Proxy* m_pProxy = nullptr;
};

TEST_F(LuaProxyTest, TheSceneIsMadeOnceAndAnsweredThroughItsGlobal)
{
    // The first GetScene makes one lua_Scene, stores it in MainScene, and returns that same object
    // on every later call.
    EXPECT_EQ("true", Eval("local s = Proxy:GetScene() return rawequal(s, MainScene) and "
                           "rawequal(s, Proxy:GetScene()) and getmetatable(s) == lua_Scene"));
    ASSERT_NE(nullptr, m_pProxy->GetLuaScene());
    EXPECT_EQ(&m_Scene, m_pProxy->GetLuaScene()->GetScene());
    EXPECT_EQ("Gate", Eval("return MainScene:GetObject('Gate'):GetName()"));
    // A replaced global is what the next call answers.
    EXPECT_EQ("replaced", Eval("MainScene = 'replaced' return Proxy:GetScene()"));
    // The scene object stays alive for the proxy, whatever the script drops.
    EXPECT_EQ("nil", Eval("collectgarbage() collectgarbage()"));
    EXPECT_EQ(&m_Scene, m_pProxy->GetLuaScene()->GetScene());

    // Each case holds a script, the text Eval must give back, and the log line it must leave,
    // where null means the log must stay empty; a bad argument answers nil and is logged rather
    // than raised, and a bad GetCtrlValue argument is reported under GetLuaString.
    struct Case
    {
        const char* script;
        const char* result;
        const char* logged;
    } cases[] = {
        {"return Proxy:GetSceneByName('Other')", "nil", nullptr},
        {"return Proxy:GetSceneByName()", "nil",
         "Error: Bad parameter(1) at function lua_Proxy::GetSceneByName expected string.\n"},
        {"return Proxy:ValueChanged('Speed')", "false", nullptr},
        {"return Proxy:ValueChanged({})", "nil",
         "Error: Bad parameter(1) at function lua_Proxy::ValueChanged expected string.\n"},
        {"return Proxy:SendMessage('hello')", "nil", nullptr},
        {"return Proxy:SendMessage()", "nil",
         "Error: Bad parameter(1) at function lua_Proxy::SendMessage expected string.\n"},
        {"return Proxy:GetCtrlValue('Units.People.NumPeople')", "0", nullptr},
        {"return Proxy:GetCtrlValue(false)", "nil",
         "Error: Bad parameter(1) at function lua_Proxy::GetLuaString expected string.\n"},
    };
    for (const Case& c : cases)
    {
        // A fresh capture for each case ties every message to its own script.
        CLogCapture log;
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        if (c.logged)
            EXPECT_TRUE(log.Has(c.logged)) << c.script << "\n" << log.Text();
        else
            EXPECT_EQ("", log.Text()) << c.script;
        // Neither a good call nor a rejected one may leave values on the Lua stack.
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
    // The read created the leaf.
    EXPECT_TRUE(m_Tuning.Exists("Units.People.NumPeople"));
}

// AddNamedScene only records the scene; the first GetSceneByName makes its script object, stores
// it in the global Harbour, and later requests return that same object.
TEST_F(LuaProxyTest, NamedScenesAreMadeOnFirstRequest)
{
    Scene other(nullptr);
    other.AddObject(new Object("Pier"));
    m_pProxy->AddNamedScene("Harbour", &other);
    EXPECT_EQ("Pier true", Eval("local h = Proxy:GetSceneByName('Harbour') "
                                "return h:GetObject('Pier'):GetName() .. ' ' .. "
                                "tostring(rawequal(h, Proxy:GetSceneByName('Harbour')) and rawequal(h, Harbour))"));
}

TEST_F(LuaProxyTest, ControlValuesSetGlobalsAndStartHandlers)
{
    *m_Tuning.GetValuePtr("LuaVariables.Speed") = 2.5f;
    CLogCapture log;
    // Arguments are the global name, the control name under LuaVariables, whether a handler
    // starts, and the handler's name; the four calls cover an existing value with a yielding
    // handler, a missing leaf with no handler, a handler that does not exist, and a handler that
    // raises an error.
    ASSERT_TRUE(LuaRunText(L,
                           "Seen = '' "
                           "function OnSpeed(v) Seen = Seen .. 'got ' .. v .. ' ' coroutine.yield() Seen = Seen .. 'never' end "
                           "function Broken(v) error('broken ' .. v) end "
                           "Proxy:RegisterInCtrl('Speed', 'Speed', true, 'OnSpeed') "
                           "Proxy:RegisterInCtrl('Fresh', 'FreshValue', false, 'OnSpeed') "
                           "Proxy:RegisterInCtrl('Other', 'Speed', true, 'NoSuchHandler') "
                           "Proxy:RegisterInCtrl('Bad', 'Speed', true, 'Broken')",
                           "=ctrl"));
    EXPECT_EQ("2.5", Eval("return Speed"));
    // The handler ran up to its yield and was never resumed, so "never" is missing; its coroutine
    // is kept in OnSpeed_coroutine.
    EXPECT_EQ("got 2.5 ", Eval("return Seen"));
    EXPECT_EQ("thread", Eval("return type(OnSpeed_coroutine)"));
    // A missing leaf is created with 0; no handler starts without the flag.
    EXPECT_EQ("0", Eval("return Fresh"));
    EXPECT_TRUE(m_Tuning.Exists("LuaVariables.FreshValue"));
    // A handler that is no function: the global is still set, the error logged once.
    EXPECT_EQ("2.5", Eval("return Other"));
    // A missing handler is logged exactly once, and no coroutine is stored for it.
    EXPECT_EQ(1u, log.CountOf("LUA: bad argument #1 to '?' (function expected, got nil)\n")) << log.Text();
    EXPECT_EQ("nil", Eval("return NoSuchHandler_coroutine"));
    EXPECT_TRUE(log.Has("Error while updating ctrl values (coroutine Broken_coroutine).\n"));
    EXPECT_TRUE(log.Has("LUA: ctrl:1: broken 2.5\n")) << log.Text();
    // A handler that fails must still leave the stack as it found it, so no stack-size warning
    // appears.
    EXPECT_FALSE(log.Has("Stack size")) << log.Text();
    // All four registrations are kept, including the two whose handlers failed.
    EXPECT_EQ(4u, m_pProxy->GetCtrlValues().size());
    EXPECT_EQ(0, lua_gettop(L));

    const char* messages[] = {
        "Error: Bad parameter(4) at function lua_Proxy::RegisterInCtrl expected string\n",
        "Error: Bad parameter(3) at function lua_Proxy::RegisterInCtrl expected boolean\n",
        "Error: Bad parameter(2) at function lua_Proxy::RegisterInCtrl expected string\n",
        "Error: Bad parameter(1) at function lua_Proxy::RegisterInCtrl expected string\n",
    };
    // Each case gives the index into messages of the line its call must log; the call with only
    // three arguments is reported against parameter 1.
    struct Case
    {
        const char* script;
        int message;
    } cases[] = {
        {"Proxy:RegisterInCtrl('A', 'B', true, {})", 0},
        {"Proxy:RegisterInCtrl('A', 'B', nil, 'H')", 1},
        {"Proxy:RegisterInCtrl('A', {}, true, 'H')", 2},
        {"Proxy:RegisterInCtrl('B', true, 'H')", 3},
        {"Proxy:RegisterInCtrl(nil, 'B', true, 'H')", 3},
    };
    for (const Case& c : cases)
    {
        CLogCapture bad;
        // A bad call still runs without a script error; it is only logged, and it registers
        // nothing, so the count stays at four.
        ASSERT_TRUE(LuaRunText(L, c.script, "=bad"));
        EXPECT_TRUE(bad.Has(messages[c.message])) << c.script << "\n" << bad.Text();
        EXPECT_EQ(4u, m_pProxy->GetCtrlValues().size()) << c.script;
    }
}

TEST_F(LuaProxyTest, TheClockFollowsTheGlobalClock)
{
    // Before any Update the proxy's time is 0.
    EXPECT_EQ("0", Eval("return Proxy:GetTime()"));
    // Five steps of 0.04 give a total of 0.2, and the elapsed time is the last single step, 0.04.
    for (int i = 0; i < 5; ++i)
        GetGlobalTimer()->Update();
    // Float precision, as every number the proxy gives.
    EXPECT_EQ("0.20000 0.04000", Eval("return string.format('%.5f %.5f', Proxy:GetTime(), Proxy:GetElapsedTime())"));
}

TEST_F(LuaProxyTest, InitRunsOnceAndRenderEveryFrame)
{
    // Without the functions both steps report the missing function.
    CLogCapture missing;
    EXPECT_FALSE(m_pProxy->OnInit(L));
    m_pProxy->OnRender(L);
    // One report comes from OnInit and one from OnRender.
    EXPECT_EQ(2u, missing.CountOf("LUA: bad argument #1 to '?' (function expected, got nil)\n")) << missing.Text();
    // The error text is never stored as the coroutine.
    EXPECT_EQ("nil", Eval("return Proxy_Coroutine"));
    EXPECT_EQ(0, lua_gettop(L));

    // Init and Render are defined on the class table, so the proxy finds them through its
    // metatable; Render records whether self is the Proxy global.
    ASSERT_TRUE(LuaRunText(L,
                           "Frames = 0 Steps = '' "
                           "function lua_Proxy:Init() Steps = Steps .. 'init ' coroutine.yield() Steps = Steps .. 'late ' end "
                           "function lua_Proxy:Render() Frames = Frames + 1 "
                           "  Steps = Steps .. tostring(rawequal(self, Proxy)) .. ' ' coroutine.yield() "
                           "  Steps = Steps .. 'never ' end",
                           "=script"));
    CLogCapture log;
    // Init is resumed only once, up to its yield, so "late" never appears.
    EXPECT_TRUE(m_pProxy->OnInit(L));
    for (int i = 0; i < 3; ++i)
        m_pProxy->OnRender(L);
    // Init stops at its yield; each frame starts Render afresh.
    EXPECT_EQ("init true true true ", Eval("return Steps"));
    EXPECT_EQ("3", Eval("return Frames"));
    EXPECT_EQ("", log.Text());

    // A failing Render runs every frame and is reported once per cause; the next frame starts
    // anew.
    ASSERT_TRUE(LuaRunText(L, "function lua_Proxy:Render() Frames = Frames + 1 error('render broke') end", "=broke"));
    CLogCapture broke;
    // Each frame still calls the failing Render, so Frames goes from 3 to 6 while the message is
    // logged once.
    for (int i = 0; i < 3; ++i)
        m_pProxy->OnRender(L);
    EXPECT_EQ(1u, broke.CountOf("Proxy:Render() failed : broke:1: render broke\n")) << broke.Text();
    EXPECT_EQ("6", Eval("return Frames"));
    // Another cause is reported once in turn; a missing Render was reported at the first frame.
    ASSERT_TRUE(LuaRunText(L, "function lua_Proxy:Render() Frames = Frames + 1 error('broke again') end", "=again"));
    // A new error message counts as a new cause; Frames goes from 6 to 9.
    for (int i = 0; i < 3; ++i)
        m_pProxy->OnRender(L);
    EXPECT_EQ("9", Eval("return Frames"));
    ASSERT_TRUE(LuaRunText(L, "Render = lua_Proxy.Render lua_Proxy.Render = nil", "=missing"));
    // With Render removed these frames add no "LUA: " line, because the missing function was
    // already reported at the first frame.
    for (int i = 0; i < 3; ++i)
        m_pProxy->OnRender(L);
    ASSERT_TRUE(LuaRunText(L, "lua_Proxy.Render = Render", "=back"));
    // After Render is restored, its unchanged error is not logged again; this frame brings Frames
    // to 10.
    m_pProxy->OnRender(L);
    EXPECT_EQ(1u, broke.CountOf("Proxy:Render() failed : again:1: broke again\n")) << broke.Text();
    EXPECT_EQ(0u, broke.CountOf("LUA: ")) << broke.Text();
    EXPECT_EQ(2u, broke.CountOf("Proxy:Render() failed : ")) << broke.Text();
    EXPECT_EQ("10", Eval("return Frames"));
    EXPECT_EQ(0, lua_gettop(L));

    // A failing Init answers false.
    ASSERT_TRUE(LuaRunText(L, "function lua_Proxy:Init() error('init broke') end", "=init"));
    CLogCapture init;
    // A failing Init is logged with the "LUA: " prefix rather than the Render-failure text.
    EXPECT_FALSE(m_pProxy->OnInit(L));
    EXPECT_TRUE(init.Has("LUA: init:1: init broke\n")) << init.Text();

    // A stack that grows between frames is reported, once per change.
    ASSERT_TRUE(LuaRunText(L, "function lua_Proxy:Render() end", "=quiet"));
    CLogCapture stack;
    m_pProxy->OnRender(L);
    // The extra value makes the stack grow between frames; two frames at the same larger size
    // count as one change, and the pop restores the balance.
    lua_pushnil(L);
    m_pProxy->OnRender(L);
    m_pProxy->OnRender(L);
    lua_pop(L, 1);
    EXPECT_EQ(1u, stack.CountOf("ERROR stack size is changing.")) << stack.Text();
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(LuaProxyTest, ACollectedProxyLetsGoOfItsScene)
{
    // Gate keeps an object wrapper alive in a global after its scene is dropped.
    ASSERT_TRUE(LuaRunText(L, "Proxy:GetScene() Gate = MainScene:GetObject('Gate')", "=scene"));
    CLogCapture log;
    // With both globals cleared, two collections free the proxy, and freeing it is what writes
    // "Lua proxy deleted."
    ASSERT_TRUE(LuaRunText(L, "Proxy = nil MainScene = nil collectgarbage() collectgarbage()", "=drop"));
    EXPECT_TRUE(log.Has("Lua proxy deleted.\n"));
    // Cleared so that TearDown does not delete the proxy a second time.
    m_pProxy = nullptr;
    // The object wrapper still works; its scene list went with the scene object.
    EXPECT_EQ("Gate", Eval("collectgarbage() return Gate:GetName()"));
    lua_getglobal(L, "Gate");
    lua_Object* gate = LuaClass<lua_Object>::Test(L, -1);
    lua_pop(L, 1);
    ASSERT_NE(nullptr, gate);
    // The wrapper has no owner left once the scene object it belonged to was collected.
    EXPECT_EQ(nullptr, gate->GetOwner());
}
} // namespace
