// Script events: event ids, handlers registered by the script, coroutines
// started at each notification and resumed once a frame, the error lines of
// the script methods and failing handlers.
//
// The manager is one per program and keeps its handlers (and their states)
// for good, so every test uses a state of its own that stays open and handler
// names of its own, and leaves its handlers finished.
#include <Engine/EventManager.h>
#include <Engine/Log.h>
#include <Engine/ScriptBudget.h>
#include <Engine/Timer.h>

#include "../Effects/LogCapture.h"
#include "LuaEval.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace
{
// Gives scripts the global timer's time, which the waiting handler polls.
int GameTime(lua_State* L)
{
    lua_pushnumber(L, GetGlobalTimer()->GetTime());
    return 1;
}

// A state that has run the script and registered the event manager on it.
lua_State* StateWithScript(const std::string& script, LuaEventManager** object = nullptr)
{
    // The script runs before registration, so InitLuaEventManager already exists when
    // RegisterEventManager calls it.
    lua_State* L = InitLuaState();
    lua_register(L, "GameTime", GameTime);
    EXPECT_TRUE(LuaRunText(L, script, "=script")) << script;
    LuaEventManager* registered = RegisterEventManager(L);
    EXPECT_NE(nullptr, registered);
    if (object)
        *object = registered;
    // The stack must be balanced after registration.
    EXPECT_EQ(0, lua_gettop(L));
    return L;
}

// tostring of a global.
std::string GlobalText(lua_State* L, const char* name)
{
    // Uses Lua's tostring, so nil reads "nil" and numbers appear as Lua formats them, e.g.
    // "500500".
    lua_getglobal(L, "tostring");
    lua_getglobal(L, name);
    lua_call(L, 1, 1);
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    return text;
}

// Linear search over the (event type, handler) entries; returns the first match, or nullptr.
EventHandler* FindHandler(const std::string& functionName, int type)
{
    for (const EventManager::HandlerEntry& entry : EventManager::GetInstance()->GetHandlers())
    {
        if (entry.first == type && entry.second->GetFunctionName() == functionName)
            return entry.second;
    }
    return nullptr;
}

// One frame as the scene runs it.
void Frame()
{
    // Suspended coroutines are resumed before this frame's render notification, so a resumed
    // handler sees counters from the previous frame.
    GetGlobalTimer()->Update();
    EventManager::GetInstance()->Update();
    EventManager::GetInstance()->NotifyEvent(ET_FRAME_RENDER);
}

// Handlers outlive the test that registered them: at its end the test's
// handler functions become empty ones and running coroutines are updated
// until they end, so later notifications do nothing visible.
class EventTest : public testing::Test
{
protected:
    void Start(const std::string& script, LuaEventManager** object = nullptr) { L = StateWithScript(script, object); }

    // Only this test's handlers are touched: their globals are replaced by empty functions, and
    // ten updates let any suspended coroutines run on before they are checked as finished.
    void TearDown() override
    {
        // A test that never called Start has nothing to clean up.
        if (!L)
            return;
        EventManager* manager = EventManager::GetInstance();
        for (const EventManager::HandlerEntry& entry : manager->GetHandlers())
        {
            if (entry.second->GetState() == L)
                RetireFunction(entry.second->GetFunctionName());
        }
        for (int i = 0; i < 10; ++i)
            manager->Update();
        for (const EventManager::HandlerEntry& entry : manager->GetHandlers())
        {
            if (entry.second->GetState() == L)
            {
                EXPECT_TRUE(entry.second->IsFinished()) << entry.second->GetFunctionName();
            }
        }
        EXPECT_EQ(0, lua_gettop(L));
    }

    void RetireFunction(const std::string& name)
    {
        // The empty function is left on the stack, and lua_setglobal pops it into the handler's
        // global.
        ASSERT_EQ(0, luaL_dostring(L, "return function() end"));
        lua_setglobal(L, name.c_str());
    }

    lua_State* L = nullptr;
};

// Runs first: nothing has bound the manager to a state yet.
TEST(EventManager, NothingIsAddedBeforeAStateIsBound)
{
    EventManager* manager = EventManager::GetInstance();
    // The state must still be null here, so the handler is refused with an error line and the list
    // stays empty.
    ASSERT_EQ(nullptr, manager->GetState());
    CLogCapture log;
    manager->AddLuaEventHandler(ET_FRAME_RENDER, "Handler");
    EXPECT_TRUE(log.Has("Error: Lua state is not set in function EventManager::AddLuaEventHandler. Handler was not "
                        "added.\n"));
    EXPECT_TRUE(manager->GetHandlers().empty());

    CLogCapture none;
    // A null state is refused and does not bind the manager.
    EXPECT_EQ(nullptr, RegisterEventManager(nullptr));
    EXPECT_TRUE(none.Has("Error: Event manager was not inited bad lua_state passed. \n"));
    EXPECT_EQ(nullptr, manager->GetState());
}

TEST(EventManager, EventIdsAndNames)
{
    // The instance is a singleton: repeated calls return the same pointer.
    EventManager* manager = EventManager::GetInstance();
    EXPECT_EQ(manager, EventManager::GetInstance());
    const char* byIdError = "Error: at function EventManager::GetEventID(int) unknown event type. \n";
    const char* byNameError = "Error: at function EventManager::GetEventID(String) unknown event type. \n";
    struct IdCase
    {
        int id;
        const char* name;
        bool logged;
    } ids[] = {
        {0, "ET_NO_EVENT", false},
        {1, "ET_CAMERA_CHANGED", false},
        {2, "ET_FRAME_RENDER", false},
        {3, "ET_NO_EVENT", true},
        {-1, "ET_NO_EVENT", true},
    };
    // Ids 0 to 2 map to names; out-of-range ids, both 3 and -1, log once and give "ET_NO_EVENT".
    for (const IdCase& c : ids)
    {
        CLogCapture log;
        EXPECT_EQ(c.name, manager->GetEventID(c.id)) << c.id;
        EXPECT_EQ(c.logged ? 1u : 0u, log.CountOf(byIdError)) << c.id;
    }
    struct NameCase
    {
        const char* name;
        int id;
        bool logged;
    } names[] = {
        {"ET_NO_EVENT", 0, false},
        {"ET_CAMERA_CHANGED", 1, false},
        {"ET_FRAME_RENDER", 2, false},
        {"et_frame_render", 0, true},
        {"ET_FRAME_RENDER ", 0, true},
        {"", 0, true},
    };
    // Name lookup is exact: changed case, a trailing space or an empty name each log once and give
    // 0.
    for (const NameCase& c : names)
    {
        CLogCapture log;
        EXPECT_EQ(c.id, manager->GetEventID(std::string(c.name))) << c.name;
        EXPECT_EQ(c.logged ? 1u : 0u, log.CountOf(byNameError)) << c.name;
    }
}

// With the units' instruction budget on the state: every call of the manager from the
// program starts with the whole budget, and handlers a script notifies run on that script's
// budget, so a script that notifies in a loop still stops.
TEST_F(EventTest, HandlersRunOnTheBudgetOfTheCallFromTheProgram)
{
    // BudgetWork sums 1..1000 into 500500 only if it runs to the end.
    Start("function BudgetWork() local n = 0 for i = 1, 1000 do n = n + i end BudgetDone = n end "
          "function InitLuaEventManager() EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'BudgetWork') end");
    // Limits each call on this state to 200000 Lua instructions.
    EnableUnitScriptBudget(L, 200000);
    CLogCapture log;

    // A call that spends the whole budget.
    StartUnitScriptCall(L);
    // The endless loop uses up the call's budget and the pcall fails; the error value is popped.
    ASSERT_EQ(0, luaL_loadstring(L, "while true do end"));
    EXPECT_NE(0, lua_pcall(L, 0, 0, 0));
    lua_pop(L, 1);

    // The manager's next call has a budget of its own.
    EventManager::GetInstance()->NotifyEvent(ET_CAMERA_CHANGED);
    // A notification from C starts a new budget, so the handler finishes despite the budget spent
    // above.
    EXPECT_EQ("500500", GlobalText(L, "BudgetDone"));

    // Notified from a script, the handlers take from the script's budget.
    const ULONGLONG start = GetTickCount64();
    // Here the handlers' instructions count against the script's one call, so the loop hits the
    // limit; the elapsed-time bound checks that it stops soon.
    StartUnitScriptCall(L);
    ASSERT_EQ(0, luaL_loadstring(L, "while true do EventManager:NotifyEvent('ET_CAMERA_CHANGED') end"));
    EXPECT_NE(0, lua_pcall(L, 0, 0, 0));
    EXPECT_NE(std::string::npos, std::string(lua_tostring(L, -1)).find("more than 200000 instructions in one call"));
    lua_pop(L, 1);
    EXPECT_LT(GetTickCount64() - start, 10000u);
    StartUnitScriptCall(L);
}

TEST_F(EventTest, NotificationsReachTheHandlersInOrder)
{
    CLogCapture log;
    LuaEventManager* object = nullptr;
    Start("Calls = '' "
                                   "function OrderFirst() Calls = Calls .. 'first ' end "
                                   "function OrderSecond() Calls = Calls .. 'second ' end "
                                   "function OrderCamera() Calls = Calls .. 'camera ' end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_FRAME_RENDER', 'OrderFirst') "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'OrderCamera') "
                                   "  EventManager:AddEventHandler('ET_FRAME_RENDER', 'OrderSecond') "
                                   "end",
                                   &object);
    ASSERT_NE(nullptr, object);
    EventManager* manager = EventManager::GetInstance();
    // The registered object points to the singleton, and the manager is now bound to this state.
    EXPECT_EQ(manager, object->GetManager());
    EXPECT_EQ(L, manager->GetState());
    ASSERT_NE(nullptr, FindHandler("OrderFirst", ET_FRAME_RENDER));
    EXPECT_EQ(L, FindHandler("OrderFirst", ET_FRAME_RENDER)->GetState());

    // The global is the returned object, its text names the class.
    lua_getglobal(L, "EventManager");
    // The global holds the same userdata that registration returned.
    EXPECT_EQ(object, LuaClass<LuaEventManager>::Test(L, -1));
    lua_pop(L, 1);
    ASSERT_TRUE(LuaRunText(L, "Same = getmetatable(EventManager) == LuaEventManager", "=check"));
    EXPECT_EQ("true", GlobalText(L, "Same"));
    EXPECT_EQ(0u, GlobalText(L, "EventManager").find("LuaEventManager ("));

    // ET_NO_EVENT and the unknown id 7 reach no handler; handlers of one type run in the order
    // they were added.
    manager->NotifyEvent(ET_FRAME_RENDER);
    manager->NotifyEvent(ET_CAMERA_CHANGED);
    manager->NotifyEvent(ET_NO_EVENT);
    manager->NotifyEvent(7);
    manager->NotifyEvent(ET_FRAME_RENDER);
    EXPECT_EQ("first second camera first second ", GlobalText(L, "Calls"));
    // Handlers that return without yielding are finished right after the notification.
    EXPECT_TRUE(FindHandler("OrderFirst", ET_FRAME_RENDER)->IsFinished());
    EXPECT_TRUE(FindHandler("OrderCamera", ET_CAMERA_CHANGED)->IsFinished());
    EXPECT_EQ(0, lua_gettop(L));

    // Update leaves handlers that have ended alone.
    manager->Update();
    EXPECT_EQ("first second camera first second ", GlobalText(L, "Calls"));

    // The script notifies as well.
    ASSERT_TRUE(LuaRunText(L, "Calls = '' EventManager:NotifyEvent('ET_CAMERA_CHANGED')", "=notify"));
    // A notification from the script runs its handlers before the script goes on.
    EXPECT_EQ("camera ", GlobalText(L, "Calls"));
    EXPECT_EQ(0, lua_gettop(L));
    EXPECT_FALSE(log.Has("Error")) << log.Text();
    EXPECT_FALSE(log.Has("Warning")) << log.Text();
}

TEST_F(EventTest, YieldingHandlersResumeOncePerUpdate)
{
    Start("Steps = '' "
                                   "function YieldTwice() "
                                   "  Steps = Steps .. 'a' coroutine.yield() Steps = Steps .. 'b' coroutine.yield() "
                                   "  Steps = Steps .. 'c' "
                                   "end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'YieldTwice') "
                                   "end");
    EventManager* manager = EventManager::GetInstance();
    EventHandler* handler = FindHandler("YieldTwice", ET_CAMERA_CHANGED);
    ASSERT_NE(nullptr, handler);
    // Before any notification, a handler counts as finished.
    EXPECT_TRUE(handler->IsFinished());

    manager->NotifyEvent(ET_CAMERA_CHANGED);
    EXPECT_EQ("a", GlobalText(L, "Steps"));
    EXPECT_FALSE(handler->IsFinished());
    // The coroutine is kept in a global named after the function with "_coroutine" appended.
    lua_getglobal(L, "YieldTwice_coroutine");
    EXPECT_EQ(LUA_TTHREAD, lua_type(L, -1));
    lua_pop(L, 1);

    // Each update resumes a suspended coroutine once, so each yield costs one update.
    manager->Update();
    EXPECT_EQ("ab", GlobalText(L, "Steps"));
    manager->Update();
    EXPECT_EQ("abc", GlobalText(L, "Steps"));
    // The status is read before resuming: the end shows one update later.
    EXPECT_FALSE(handler->IsFinished());
    manager->Update();
    EXPECT_TRUE(handler->IsFinished());
    manager->Update();
    EXPECT_EQ("abc", GlobalText(L, "Steps"));
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(EventTest, AHandlerWaitingForGameTimeResumesOnTheRightFrame)
{
    // Testing mode: every frame moves the clock by a fixed 0.04 seconds.
    EnableTestingTimer();
    // Each Update of the global timer now moves the clock by 0.04.
    ASSERT_TRUE(IsTestingTimer());
    GetGlobalTimer()->SetSpeed(0.04f);

    Start("Frame = 0 DoneAtFrame = -1 "
                                   "function WaitOnCamera() "
                                   "  local until_ = GameTime() + 0.1 "
                                   "  while GameTime() < until_ do coroutine.yield() end "
                                   "  DoneAtFrame = Frame "
                                   "end "
                                   "function CountFrames() Frame = Frame + 1 end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'WaitOnCamera') "
                                   "  EventManager:AddEventHandler('ET_FRAME_RENDER', 'CountFrames') "
                                   "end");
    EventManager* manager = EventManager::GetInstance();
    // The first frame sets Frame to 1, then the notification starts the wait for the clock's time
    // plus 0.1.
    Frame();
    manager->NotifyEvent(ET_CAMERA_CHANGED);
    EXPECT_EQ("-1", GlobalText(L, "DoneAtFrame"));
    // It still waits 0.04 and 0.08 seconds later; 0.12 seconds later it goes
    // on, in the fourth frame's update, before that frame's notification.
    for (int frame = 2; frame <= 6; ++frame)
        Frame();
    // The resume in frame 4 runs before that frame's CountFrames, so Frame is still 3.
    EXPECT_EQ("3", GlobalText(L, "DoneAtFrame"));
    EXPECT_TRUE(FindHandler("WaitOnCamera", ET_CAMERA_CHANGED)->IsFinished());
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(EventTest, ANewNotificationReplacesACoroutineThatIsStillAlive)
{
    Start("Runs = 0 Steps = '' "
                                   "function RenderSlowly() "
                                   "  Runs = Runs + 1 local run = Runs "
                                   "  if run > 2 then return end "
                                   "  Steps = Steps .. run .. 'a ' coroutine.yield() "
                                   "  Steps = Steps .. run .. 'b ' coroutine.yield() "
                                   "  Steps = Steps .. run .. 'c ' "
                                   "end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_FRAME_RENDER', 'RenderSlowly') "
                                   "end");
    EventManager* manager = EventManager::GetInstance();
    EventHandler* handler = FindHandler("RenderSlowly", ET_FRAME_RENDER);
    ASSERT_NE(nullptr, handler);

    CLogCapture log;
    // Run 1 adds "1a" and yields; the update moves it to "1b".
    manager->NotifyEvent(ET_FRAME_RENDER);
    manager->Update();
    // Run 1 is still alive: the warning pair, then run 2 takes its global.
    manager->NotifyEvent(ET_FRAME_RENDER);
    // The warning is logged as two lines, each counted once.
    EXPECT_EQ(1u, log.CountOf("Warning: At function EventHandler::Handle\n"));
    EXPECT_EQ(1u, log.CountOf("         Trying to create new coroutine while old is still alive. \n"));
    // Four updates take run 2 through "2b" and "2c" to its end; run 1's coroutine is no longer
    // resumed.
    for (int i = 0; i < 4; ++i)
        manager->Update();
    // Run 1 never gets past its second step.
    EXPECT_EQ("1a 1b 2a 2b 2c ", GlobalText(L, "Steps"));
    EXPECT_TRUE(handler->IsFinished());
    EXPECT_EQ(0, lua_gettop(L));
}

TEST_F(EventTest, OneFunctionForTwoEventsSharesItsCoroutineGlobal)
{
    CLogCapture log;
    Start("Calls = 0 "
                                   "function SharedHandler() Calls = Calls + 1 end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_FRAME_RENDER', 'SharedHandler') "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'SharedHandler') "
                                   "end");
    // Both registrations succeed despite the error, and both events then use the one global
    // SharedHandler_coroutine.
    EXPECT_EQ(1u, log.CountOf("Error: One coroutine(\"SharedHandler\") is used to handle several events.\n"));
    ASSERT_NE(nullptr, FindHandler("SharedHandler", ET_FRAME_RENDER));
    ASSERT_NE(nullptr, FindHandler("SharedHandler", ET_CAMERA_CHANGED));
    EventManager::GetInstance()->NotifyEvent(ET_FRAME_RENDER);
    EventManager::GetInstance()->NotifyEvent(ET_CAMERA_CHANGED);
    EXPECT_EQ("2", GlobalText(L, "Calls"));
    lua_getglobal(L, "SharedHandler_coroutine");
    EXPECT_EQ(LUA_TTHREAD, lua_type(L, -1));
    lua_pop(L, 1);
}

TEST_F(EventTest, ScriptMethodsLogBadArgumentsAndAddNothing)
{
    Start("function InitLuaEventManager() end");
    const char* param2[] = {"Error: At function LuaEventManager::AddEventHandler parameter(2) is incorrect. \n",
                            "       Expected Event function name (string).\n"};
    const char* param1[] = {"Error: At function LuaEventManager::AddEventHandler parameter(1) is incorrect. \n",
                            "       Expected Event type (string).\n"};
    // The name lookup logs only when an unknown name is looked up; ET_NO_EVENT is found but
    // refused as unregistered.
    const char* byName = "Error: at function EventManager::GetEventID(String) unknown event type. \n";
    struct Case
    {
        const char* script;
        std::vector<const char*> lines;
        bool byNameLogged;
    } cases[] = {
        {"EventManager:AddEventHandler()", {param2[0], param2[1]}, false},
        {"EventManager:AddEventHandler({})", {param2[0], param2[1]}, false},
        {"EventManager:AddEventHandler('HandlerName')", {param1[0], param1[1]}, false},
        {"EventManager:AddEventHandler(true, 'HandlerName')", {param1[0], param1[1]}, false},
        {"EventManager:AddEventHandler('ET_BOGUS', 'HandlerName')", {"Error: Unregistered event(\"ET_BOGUS\").\n"}, true},
        {"EventManager:AddEventHandler('ET_NO_EVENT', 'HandlerName')",
         {"Error: Unregistered event(\"ET_NO_EVENT\").\n"},
         false},
        {"EventManager:AddEventHandler('ET_FRAME_RENDER', '')",
         {"Error: Empty function name. Unable to add handler. \n"},
         false},
        {"EventManager:NotifyEvent()",
         {"Error: At function LuaEventManager::NotifyEvent parameter(1) is incorrect. \n", param1[1]},
         false},
        {"EventManager:NotifyEvent('Nope')", {"Error: Unregistered event(\"Nope\").\n"}, true},
        // Without method syntax the object check raises a Lua error.
        {"EventManager.AddEventHandler('ET_FRAME_RENDER', 'HandlerName')",
         {"LUA: bad:1: bad argument #1 to 'AddEventHandler' (LuaEventManager expected, got string)\n"},
         false},
    };
    EventManager* manager = EventManager::GetInstance();
    for (const Case& c : cases)
    {
        size_t handlers = manager->GetHandlers().size();
        CLogCapture log;
        // The result is ignored because the last case raises a Lua error, which is logged instead.
        LuaRunText(L, c.script, "=bad");
        for (const char* line : c.lines)
            EXPECT_TRUE(log.Has(line)) << c.script << "\n" << log.Text();
        EXPECT_EQ(c.byNameLogged ? 1u : 0u, log.CountOf(byName)) << c.script;
        // Logs must not contain a stack-size line, and each case must leave the handler count and
        // the stack unchanged.
        EXPECT_FALSE(log.Has("Stack size")) << c.script;
        EXPECT_EQ(handlers, manager->GetHandlers().size()) << c.script;
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }

    // A number is taken as its text.
    CLogCapture log;
    ASSERT_TRUE(LuaRunText(L, "_G['12'] = function() Numbered = true end "
                              "EventManager:AddEventHandler('ET_CAMERA_CHANGED', 12)",
                           "=number"));
    // The numeric argument 12 is registered under the name "12".
    ASSERT_NE(nullptr, FindHandler("12", ET_CAMERA_CHANGED));
    manager->NotifyEvent(ET_CAMERA_CHANGED);
    EXPECT_EQ("true", GlobalText(L, "Numbered"));
    EXPECT_FALSE(log.Has("Error")) << log.Text();
}

TEST_F(EventTest, FailingHandlersAreLoggedAndTheNextEventStillRuns)
{
    Start("Ran = '' "
                                   "function RunsCommand() Ran = Ran .. 'command ' os.execute('echo hacked') end "
                                   "function OpensFile() Ran = Ran .. 'file ' io.open('x.txt', 'w') end "
                                   "function LoadsFfi() Ran = Ran .. 'ffi ' require 'ffi' end "
                                   "function AfterThem() Ran = Ran .. 'after ' end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'RunsCommand') "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'OpensFile') "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'LoadsFfi') "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'NotAFunction') "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'AfterThem') "
                                   "end");
    EventManager* manager = EventManager::GetInstance();
    CLogCapture log;
    // Three rounds show that the failures repeat on every notification without stopping later
    // handlers.
    for (int round = 1; round <= 3; ++round)
    {
        manager->NotifyEvent(ET_CAMERA_CHANGED);
        EXPECT_TRUE(log.Has("Error: Event function \"RunsCommand\" failed.\n"));
        // The messages show that os.execute, io and require are nil in this state; NotAFunction
        // names no function at all.
        EXPECT_TRUE(log.Has("attempt to call field 'execute' (a nil value)\n"));
        EXPECT_TRUE(log.Has("Error: Event function \"OpensFile\" failed.\n"));
        EXPECT_TRUE(log.Has("attempt to index global 'io' (a nil value)\n"));
        EXPECT_TRUE(log.Has("Error: Event function \"LoadsFfi\" failed.\n"));
        EXPECT_TRUE(log.Has("attempt to call global 'require' (a nil value)\n"));
        EXPECT_TRUE(log.Has("LUA: EventHandler::Handle( Event function: \"NotAFunction\") bad argument #1 to "
                            "'?' (function expected, got nil)\n"))
            << log.Text();
        EXPECT_FALSE(log.Has("Stack size")) << log.Text();
        EXPECT_EQ(0, lua_gettop(L));
        // The failed coroutines are dead and never resumed.
        for (const char* name : {"RunsCommand", "OpensFile", "LoadsFfi", "AfterThem"})
            EXPECT_TRUE(FindHandler(name, ET_CAMERA_CHANGED)->IsFinished()) << name;
        manager->Update();
        EXPECT_EQ(0, lua_gettop(L));
    }
    // Every notification runs them; each failure is logged once, at the first.
    EXPECT_EQ("command file ffi after command file ffi after command file ffi after ", GlobalText(L, "Ran"));
    // Only the three failed functions log the "Error: Event function" line, each once across the
    // three rounds.
    EXPECT_EQ(3u, log.CountOf("Error: Event function \"")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("Error: Event function \"RunsCommand\" failed.\n")) << log.Text();
    EXPECT_EQ(1u, log.CountOf("(function expected, got nil)\n")) << log.Text();
}

// A handler that fails is let go of at once: what its frames held is collected before the next
// notification, and its coroutine global names a dead coroutine.
TEST_F(EventTest, AFailedHandlerLetsGoOfWhatItMade)
{
    Start("function Hoards() local t = {} for i = 1, 100000 do t[i] = {i} end error('hoarded') end "
          "function InitLuaEventManager() EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'Hoards') end");
    // A full collection first, so the count measures only what is left after the failed handler.
    lua_gc(L, LUA_GCCOLLECT, 0);
    const int before = lua_gc(L, LUA_GCCOUNT, 0);
    CLogCapture log;
    EventManager::GetInstance()->NotifyEvent(ET_CAMERA_CHANGED);
    EXPECT_EQ(1u, log.CountOf("hoarded")) << log.Text();
    lua_gc(L, LUA_GCCOLLECT, 0);
    // LUA_GCCOUNT is in kilobytes, so the 100000 tables must have been collected, with less than
    // 512 KB left over.
    EXPECT_LT(lua_gc(L, LUA_GCCOUNT, 0), before + 512) << before;
    EXPECT_EQ("dead", LuaEval(L, "return coroutine.status(Hoards_coroutine)"));
    EXPECT_TRUE(FindHandler("Hoards", ET_CAMERA_CHANGED)->IsFinished());
}

TEST_F(EventTest, BrokenCoroutineGlobalsAreLoggedWithoutTouchingTheStack)
{
    Start("function Patient() coroutine.yield() end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'Patient') "
                                   "end");
    EventManager* manager = EventManager::GetInstance();
    manager->NotifyEvent(ET_CAMERA_CHANGED);
    EventHandler* handler = FindHandler("Patient", ET_CAMERA_CHANGED);
    ASSERT_FALSE(handler->IsFinished());

    // The script overwrites the coroutine's global.
    ASSERT_TRUE(LuaRunText(L, "Patient_coroutine = 5", "=overwrite"));
    // Update reads the coroutine's status from the overwritten global; the failure is logged as
    // two lines, and the stack stays balanced.
    CLogCapture log;
    manager->Update();
    EXPECT_TRUE(log.Has("LUA: bad argument #1 to '?' (coroutine expected)\n")) << log.Text();
    EXPECT_TRUE(log.Has("Error: in function EventHandler::Update() while checking coroutine status. \n"));
    EXPECT_EQ(0, lua_gettop(L));

    // Without the coroutine library every step fails and is logged.
    ASSERT_TRUE(LuaRunText(L, "Coroutines = coroutine coroutine = nil", "=remove"));
    // With coroutine removed, the handler still counts as alive, so the warning comes first, and
    // then creating the coroutine fails by calling nil.
    CLogCapture missing;
    manager->NotifyEvent(ET_CAMERA_CHANGED);
    EXPECT_TRUE(missing.Has("Trying to create new coroutine while old is still alive."));
    EXPECT_TRUE(missing.Has("LUA: EventHandler::Handle( Event function: \"Patient\") attempt to call a nil value\n"))
        << missing.Text();
    EXPECT_EQ(0, lua_gettop(L));
    // The old coroutine stays alive.
    EXPECT_FALSE(handler->IsFinished());

    // With the library back a notification starts afresh and the handler ends.
    ASSERT_TRUE(LuaRunText(L, "coroutine = Coroutines function Patient() end", "=restore"));
    // Patient is redefined without a yield, so the new coroutine runs to its end within the
    // notification.
    CLogCapture restored;
    manager->NotifyEvent(ET_CAMERA_CHANGED);
    EXPECT_TRUE(handler->IsFinished());
    EXPECT_EQ(1u, restored.CountOf("Trying to create new coroutine while old is still alive."));
    EXPECT_FALSE(restored.Has("LUA:")) << restored.Text();
}

TEST(EventManager, RegistrationReportsAMissingOrFailingInitFunction)
{
    lua_State* L = InitLuaState();
    CLogCapture log;
    // Without InitLuaEventManager, registration returns nullptr and logs the failed call.
    EXPECT_EQ(nullptr, RegisterEventManager(L));
    EXPECT_TRUE(log.Has("LUA: bad argument #1 to '?' (function expected, got nil)\n")) << log.Text();
    // The global is set all the same.
    lua_getglobal(L, "EventManager");
    // The EventManager global was set before the failed call.
    EXPECT_NE(nullptr, LuaClass<LuaEventManager>::Test(L, -1));
    lua_settop(L, 0);

    lua_State* failing = InitLuaState();
    ASSERT_TRUE(LuaRunText(failing, "function InitLuaEventManager() error('init broke') end", "=init"));
    CLogCapture broke;
    // A failing init function still returns the object and binds the manager; only the error is
    // logged.
    EXPECT_NE(nullptr, RegisterEventManager(failing));
    EXPECT_TRUE(broke.Has("Error: Event function \"InitLuaEventManager\" failed.\n"));
    EXPECT_TRUE(broke.Has("init:1: init broke\n"));
    EXPECT_EQ(0, lua_gettop(failing));
    EXPECT_EQ(failing, EventManager::GetInstance()->GetState());

    // Collecting an extra object leaves the manager alone.
    ASSERT_TRUE(LuaRunText(failing, "local extra = LuaEventManager() extra = nil collectgarbage() collectgarbage()",
                           "=gc"));
    // Another LuaEventManager created and collected does not unbind the manager from the state.
    EXPECT_EQ(failing, EventManager::GetInstance()->GetState());
}

TEST_F(EventTest, TheRegisteredObjectOutlivesItsGlobal)
{
    // The frame keeps the object it was given; a script that drops or rebinds the global must
    // not hand it to the collector.
    LuaEventManager* object = nullptr;
    Start("function InitLuaEventManager() end", &object);
    ASSERT_NE(nullptr, object);
    // The weak-valued table does not keep the object alive, so finding it after two collections
    // shows that something else holds it.
    ASSERT_TRUE(LuaRunText(L,
                           "Watch = setmetatable({}, {__mode = 'v'}) Watch[1] = EventManager "
                           "EventManager = nil collectgarbage() collectgarbage()",
                           "=drop"));
    lua_getglobal(L, "Watch");
    lua_rawgeti(L, -1, 1);
    EXPECT_EQ(object, LuaClass<LuaEventManager>::Test(L, -1));
    lua_settop(L, 0);
    EXPECT_EQ(EventManager::GetInstance(), object->GetManager());
}

TEST_F(EventTest, AHandlerMayNotifyAnotherEvent)
{
    Start("Calls = '' "
                                   "function Outer() Calls = Calls .. 'outer ' "
                                   "  EventManager:NotifyEvent('ET_CAMERA_CHANGED') "
                                   "  coroutine.yield() Calls = Calls .. 'outer-end ' end "
                                   "function Inner() Calls = Calls .. 'inner ' coroutine.yield() "
                                   "  Calls = Calls .. 'inner-end ' end "
                                   "function InitLuaEventManager() "
                                   "  EventManager:AddEventHandler('ET_FRAME_RENDER', 'Outer') "
                                   "  EventManager:AddEventHandler('ET_CAMERA_CHANGED', 'Inner') "
                                   "end");
    // Only the two handlers of this test notified by hand.
    FindHandler("Outer", ET_FRAME_RENDER)->Handle();
    // Outer's notification runs Inner, which yields, before Outer reaches its own yield.
    EXPECT_EQ("outer inner ", GlobalText(L, "Calls"));
    // Each Update resumes its handler once; Outer ends first, then Inner.
    FindHandler("Outer", ET_FRAME_RENDER)->Update();
    FindHandler("Inner", ET_CAMERA_CHANGED)->Update();
    EXPECT_EQ("outer inner outer-end inner-end ", GlobalText(L, "Calls"));
    EXPECT_EQ(0, lua_gettop(L));
}
} // namespace
