/*
 * Connects named Lua event functions to engine events through one process-wide EventManager. For
 * each registration it creates an EventHandler that runs the function as a coroutine stored in a
 * global named after it. NotifyEvent calls Handle on every handler of a type; Handle creates a
 * fresh coroutine and resumes it once. EventManager::Update then resumes each unfinished coroutine
 * once per call until its status is "dead". LuaEventManager exposes registration and notification
 * to scripts, and RegisterEventManager creates that object, keeps it alive and runs the script's
 * InitLuaEventManager as a coroutine. Every Lua call goes through LimitedPCall after
 * StartUnitScriptCall, and repeated failures are logged once per distinct cause.
 */
#include <Engine/EventManager.h>
#include <Engine/Log.h>
#include <Engine/ScriptBudget.h>
#include <Engine/ScriptMemory.h>

#include <algorithm>

namespace
{
// Logs and pops the error a protected call left, followed by the line that names the step;
// with a failure log only when the cause is new there.
void LogLuaError(lua_State* L, CScriptFailureLog* failures, const char* step)
{
    if (!failures || failures->IsNew(std::string(step) + LuaErrorText(L)))
    {
        PrintToLog(&g_Log, "LUA: %s\n", LuaErrorText(L));
        if (*step)
            PrintToLog(&g_Log, "%s", step);
    }
    lua_pop(L, 1);
}

// After a protected coroutine.resume with two results: an error inside the
// script is reported with the function's name. Pops both values.
void CheckResumeResult(lua_State* L, const std::string& functionName, CScriptFailureLog* failures)
{
    if (lua_type(L, -2) == LUA_TBOOLEAN && !lua_toboolean(L, -2) &&
        (!failures || failures->IsNew(std::string("run: ") + LuaErrorText(L))))
    {
        PrintToLog(&g_Log, "Error: Event function \"%s\" failed.\n", functionName.c_str());
        PrintToLog(&g_Log, "LUA: %s\n", LuaErrorText(L));
    }
    lua_pop(L, 2);
}
} // namespace

// ---------------------------------------------------------------------------
// EventHandler

EventHandler::EventHandler(lua_State* L, const std::string& functionName)
    : m_finished(true), m_state(L), m_functionName(functionName), m_coroutineName(functionName + "_coroutine"),
      m_failures("the event function \"" + functionName + "\"")
{
}

// Calls coroutine.resume on the global coroutine and returns false only when that call itself
// fails, leaving its error on top for the caller to log and pop. An error raised inside the script
// is reported here and returns true. In both cases the coroutine is released when the global still
// holds it.
bool EventHandler::Resume(const std::string& coroutineName)
{
    lua_State* L = m_state;
    // The coroutine stays below the call, to be let go of when it fails.
    LuaGetGlobal(L, coroutineName.c_str());
    const int coroutine = lua_gettop(L);
    LuaPushCoroutineFunction(L, "resume");
    lua_pushvalue(L, coroutine);
    StartUnitScriptCall(L);
    // On failure the stack holds the coroutine and then the error; removing the coroutine leaves
    // just the error.
    if (LimitedPCall(L, 1, 2) != 0)
    {
        LuaLetGoOfFailedCoroutine(L, coroutine, coroutineName.c_str());
        lua_remove(L, coroutine);
        return false;
    }
    // Read before CheckResumeResult pops the two results; the coroutine copy below them is popped
    // afterwards.
    const bool failed = lua_type(L, -2) == LUA_TBOOLEAN && !lua_toboolean(L, -2);
    CheckResumeResult(L, m_functionName, &m_failures);
    if (failed)
        LuaLetGoOfFailedCoroutine(L, coroutine, coroutineName.c_str());
    lua_pop(L, 1);
    return true;
}

// Starts a new run of the event function: it creates a coroutine from the global function, stores
// it under the coroutine name, resumes it once and marks the handler finished if it has already
// ended.
void EventHandler::Handle()
{
    lua_State* L = m_state;
    int top = lua_gettop(L);
    // Only a warning: the new coroutine still replaces the running one.
    if (!m_finished)
    {
        PrintToLog(&g_Log, "Warning: At function EventHandler::Handle\n");
        PrintToLog(&g_Log, "         Trying to create new coroutine while old is still alive. \n");
    }

    LuaPushCoroutineFunction(L, "create");
    LuaGetGlobal(L, m_functionName.c_str());
    StartUnitScriptCall(L);
    // Reached, for example, when the global function is not a function and coroutine.create raises
    // an error.
    if (LimitedPCall(L, 1, 1) != 0)
    {
        if (m_failures.IsNew(std::string("create: ") + LuaErrorText(L)))
            PrintToLog(&g_Log, "LUA: EventHandler::Handle( Event function: \"%s\") %s\n", m_functionName.c_str(),
                       LuaErrorText(L));
        lua_pop(L, 1);
        return;
    }
    // The old coroutine, if any, is dropped here and never resumed again.
    LuaSetGlobal(L, m_coroutineName.c_str());
    m_finished = false;

    if (!Resume(m_coroutineName))
    {
        LogLuaError(L, &m_failures, "Error: Unable to run coroutine in function EventHandler::Handle(). \n");
        return;
    }

    LuaPushCoroutineFunction(L, "status");
    LuaGetGlobal(L, m_coroutineName.c_str());
    StartUnitScriptCall(L);
    if (LimitedPCall(L, 1, 1) != 0)
    {
        LogLuaError(L, &m_failures, "Error: in function EventHandler::Handle() while checking coroutine status. \n");
        return;
    }
    // A missing or non-string status leaves m_finished false, so Update keeps polling.
    const char* status = lua_tostring(L, -1);
    if (status && std::string(status) == "dead")
        m_finished = true;
    lua_pop(L, 1);
    LuaCheckStackSize(L, "EventHandler::Handle", top);
}

// m_finished starts true in the constructor, so nothing runs before the first Handle. Each call
// resumes the coroutine at most once.
void EventHandler::Update()
{
    if (m_finished)
        return;
    lua_State* L = m_state;
    int top = lua_gettop(L);

    // The status comes before the resume: a coroutine that ends now is
    // marked finished by the next update.
    LuaPushCoroutineFunction(L, "status");
    LuaGetGlobal(L, m_coroutineName.c_str());
    StartUnitScriptCall(L);
    if (LimitedPCall(L, 1, 1) != 0)
    {
        LogLuaError(L, &m_failures, "Error: in function EventHandler::Update() while checking coroutine status. \n");
        return;
    }
    const char* status = lua_tostring(L, -1);
    bool dead = status && std::string(status) == "dead";
    lua_pop(L, 1);
    if (dead)
    {
        m_finished = true;
        return;
    }

    if (!Resume(m_coroutineName))
    {
        LogLuaError(L, &m_failures, "Error: in function EventHandler::Update() while resuming coroutine. \n");
        return;
    }
    LuaCheckStackSize(L, "EventHandler::Update", top);
}

// ---------------------------------------------------------------------------
// EventManager

EventManager::EventManager() : m_state(nullptr)
{
    // The only event types known to GetEventID; a name not listed here cannot be registered or
    // notified.
    m_eventTypes.push_back(EventTypeEntry(ET_NO_EVENT, "ET_NO_EVENT"));
    m_eventTypes.push_back(EventTypeEntry(ET_CAMERA_CHANGED, "ET_CAMERA_CHANGED"));
    m_eventTypes.push_back(EventTypeEntry(ET_FRAME_RENDER, "ET_FRAME_RENDER"));
}

// Function-local static: created on first call and shared by all Lua states.
EventManager* EventManager::GetInstance()
{
    static EventManager instance;
    return &instance;
}

// Linear search by id; an unknown id is logged and maps to the name "ET_NO_EVENT".
std::string EventManager::GetEventID(int id)
{
    for (const EventTypeEntry& entry : m_eventTypes)
    {
        if (entry.first == id)
            return entry.second;
    }
    PrintToLog(&g_Log, "Error: at function EventManager::GetEventID(int) unknown event type. \n");
    return "ET_NO_EVENT";
}

int EventManager::GetEventID(const std::string& name)
{
    for (const EventTypeEntry& entry : m_eventTypes)
    {
        if (entry.second == name)
            return entry.first;
    }
    PrintToLog(&g_Log, "Error: at function EventManager::GetEventID(String) unknown event type. \n");
    // Callers treat ET_NO_EVENT as "unregistered", so the name "ET_NO_EVENT" itself is refused
    // too.
    return ET_NO_EVENT;
}

// Binds the new handler to the state last given to SetState, which LuaConstruct sets.
void EventManager::AddLuaEventHandler(int type, const std::string& functionName)
{
    if (!m_state)
    {
        PrintToLog(&g_Log,
                   "Error: Lua state is not set in function EventManager::AddLuaEventHandler. Handler was not added.\n");
        return;
    }
    // A repeated function name is only logged. The handler is still added, and both handlers then
    // share the same coroutine global.
    for (const HandlerEntry& entry : m_handlers)
    {
        if (entry.second->GetFunctionName() == functionName)
            PrintToLog(&g_Log, "Error: One coroutine(\"%s\") is used to handle several events.\n",
                       functionName.c_str());
    }
    // m_ownedHandlers owns the handler; m_handlers pairs the event type with a raw pointer to it.
    m_ownedHandlers.emplace_back(new EventHandler(m_state, functionName));
    m_handlers.push_back(HandlerEntry(type, m_ownedHandlers.back().get()));
}

// Drops every handler created for this state. The raw-pointer list is filtered first, so no entry
// is left pointing at a handler that the second erase destroys.
void EventManager::ForgetState(lua_State* L)
{
    m_handlers.erase(std::remove_if(m_handlers.begin(), m_handlers.end(),
                                    [L](const HandlerEntry& entry) { return entry.second->GetState() == L; }),
                     m_handlers.end());
    m_ownedHandlers.erase(std::remove_if(m_ownedHandlers.begin(), m_ownedHandlers.end(),
                                         [L](const std::unique_ptr<EventHandler>& handler) {
                                             return handler->GetState() == L;
                                         }),
                          m_ownedHandlers.end());
    if (m_state == L)
        m_state = nullptr;
}

// Handlers added during the loop lie past count and are not run for this event. Each matching
// Handle runs synchronously before the next.
void EventManager::NotifyEvent(int type)
{
    // By index over the handlers present now: a handler may register others.
    size_t count = m_handlers.size();
    for (size_t i = 0; i < count; ++i)
    {
        if (m_handlers[i].first == type)
            m_handlers[i].second->Handle();
    }
}

// Same index loop as NotifyEvent, so handlers registered while resuming are first updated on the
// next call.
void EventManager::Update()
{
    size_t count = m_handlers.size();
    for (size_t i = 0; i < count; ++i)
        m_handlers[i].second->Update();
}

// ---------------------------------------------------------------------------
// LuaEventManager

const char* const LuaEventManager::LuaClassName = "LuaEventManager";

// Null-named sentinel entry ends the method table.
const LuaMethod<LuaEventManager> LuaEventManager::LuaMethods[] = {
    {"AddEventHandler", &LuaEventManager::AddEventHandler},
    {"NotifyEvent", &LuaEventManager::NotifyEvent},
    {nullptr, nullptr},
};

// The singleton is bound to the state of the most recent construction.
LuaEventManager* LuaEventManager::LuaConstruct(lua_State* L)
{
    EventManager* manager = EventManager::GetInstance();
    manager->SetState(L);
    return new LuaEventManager(manager);
}

// Arguments are popped from the top: first the function name, which is the last argument, then the
// event type name.
int LuaEventManager::AddEventHandler(lua_State* L)
{
    int top = lua_gettop(L);
    bool held = true;
    {
        std::string functionName;
        if (!LuaPopString(L, -1, functionName))
        {
            PrintToLog(&g_Log, "Error: At function LuaEventManager::AddEventHandler parameter(2) is incorrect. \n");
            PrintToLog(&g_Log, "       Expected Event function name (string).\n");
            return 0;
        }
        std::string typeName;
        if (!LuaPopString(L, -1, typeName))
        {
            PrintToLog(&g_Log, "Error: At function LuaEventManager::AddEventHandler parameter(1) is incorrect. \n");
            PrintToLog(&g_Log, "       Expected Event type (string).\n");
            return 0;
        }
        int type = m_manager->GetEventID(typeName);
        if (type == ET_NO_EVENT)
        {
            PrintToLog(&g_Log, "Error: Unregistered event(\"%s\").\n", typeName.c_str());
            return 0;
        }
        if (functionName.empty())
        {
            PrintToLog(&g_Log, "Error: Empty function name. Unable to add handler. \n");
            return 0;
        }
        // The manager keeps the handler while the state lives.
        CScriptMemory* memory = CScriptMemory::Of(L);
        // Charges the handler's estimated size to the state's script memory; a state without a
        // CScriptMemory has no limit.
        held = !memory || memory->Hold(sizeof(EventHandler) + 64 + functionName.size());
        if (held)
            m_manager->AddLuaEventHandler(type, functionName);
    }
    // The strings live in the inner block, so they are destroyed before ScriptMemoryError is
    // reached.
    if (!held)
        return ScriptMemoryError(L, "LuaEventManager:AddEventHandler");
    // Both arguments have been popped, so two fewer values than on entry.
    LuaCheckStackSize(L, "LuaEventManager::AddEventHandler", top - 2);
    return 0;
}

// Runs every handler of the named type at once, each creating and resuming its coroutine before
// this returns.
int LuaEventManager::NotifyEvent(lua_State* L)
{
    int top = lua_gettop(L);
    std::string typeName;
    if (!LuaPopString(L, -1, typeName))
    {
        PrintToLog(&g_Log, "Error: At function LuaEventManager::NotifyEvent parameter(1) is incorrect. \n");
        PrintToLog(&g_Log, "       Expected Event type (string).\n");
        return 0;
    }
    int type = m_manager->GetEventID(typeName);
    if (type == ET_NO_EVENT)
    {
        PrintToLog(&g_Log, "Error: Unregistered event(\"%s\").\n", typeName.c_str());
        return 0;
    }
    m_manager->NotifyEvent(type);
    LuaCheckStackSize(L, "LuaEventManager::NotifyEvent", top - 1);
    return 0;
}

// ---------------------------------------------------------------------------

LuaEventManager* RegisterEventManager(lua_State* L)
{
    if (!L)
    {
        PrintToLog(&g_Log, "Error: Event manager was not inited bad lua_state passed. \n");
        return nullptr;
    }
    // Registers the class, constructs one LuaEventManager through the class's global, pins it and
    // publishes it as the global EventManager. It then runs InitLuaEventManager once as a
    // coroutine. It returns null when construction or the start of that coroutine fails.
    int top = lua_gettop(L);
    LuaEventManager::Register(L);

    LuaGetGlobal(L, LuaEventManager::LuaClassName);
    StartUnitScriptCall(L);
    if (LimitedPCall(L, 0, 1) != 0)
    {
        // An empty step prints only the Lua message.
        LogLuaError(L, nullptr, "");
        return nullptr;
    }
    // Yields null unless the result is a userdata of this class.
    LuaEventManager* object = LuaClass<LuaEventManager>::Test(L, -1);
    if (!object)
    {
        PrintToLog(&g_Log, "Error: LuaEventManager was not constructed.\n");
        lua_settop(L, top);
        return nullptr;
    }
    // The caller keeps the object: a reference of the state's own holds it for as long as the
    // state lives, whatever a script does with the global.
    lua_pushvalue(L, -1);
    // The returned reference is not stored, so this pin is never released while the state lives.
    luaL_ref(L, LUA_REGISTRYINDEX);
    LuaSetGlobal(L, "EventManager");

    // InitLuaEventManager runs as a coroutine kept in the global EventManager_Coroutine, and it is
    // resumed only this once here.
    LuaPushCoroutineFunction(L, "create");
    LuaGetGlobal(L, "InitLuaEventManager");
    StartUnitScriptCall(L);
    if (LimitedPCall(L, 1, 1) != 0)
    {
        LogLuaError(L, nullptr, "");
        return nullptr;
    }
    LuaSetGlobal(L, "EventManager_Coroutine");
    LuaPushCoroutineFunction(L, "resume");
    LuaGetGlobal(L, "EventManager_Coroutine");
    StartUnitScriptCall(L);
    if (LimitedPCall(L, 1, 2) != 0)
    {
        LogLuaError(L, nullptr, "");
        return nullptr;
    }
    // A script error inside InitLuaEventManager is only logged; the object is still returned.
    CheckResumeResult(L, "InitLuaEventManager", nullptr);
    LuaCheckStackSize(L, "RegisterEventManager", top);
    return object;
}
