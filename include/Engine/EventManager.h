#pragma once

// Engine events for the unit scripts: global Lua functions registered for an
// event run as fresh coroutines at every notification and are resumed once a
// frame while they yield.

#include <Engine/LuaClass.h>
#include <Engine/ScriptFailureLog.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

enum EventType
{
    ET_NO_EVENT = 0,
    ET_CAMERA_CHANGED = 1,
    ET_FRAME_RENDER = 2,
};

// One registration: a global Lua function whose coroutine lives in the global
// of its name followed by "_coroutine". Its failures are logged once per cause.
class EventHandler
{
public:
    EventHandler(lua_State* L, const std::string& functionName);

    // Starts a new coroutine and resumes it once.
    void Handle();
    // Resumes the running coroutine once; marks the handler finished when it has ended.
    void Update();

    bool IsFinished() const { return m_finished; }
    lua_State* GetState() const { return m_state; }
    const std::string& GetFunctionName() const { return m_functionName; }

private:
    // Resumes the coroutine global; false when the protected call itself failed.
    bool Resume(const std::string& coroutineName);

    bool m_finished;
    lua_State* m_state;
    std::string m_functionName;
    // The global of the coroutine: the function's name followed by "_coroutine".
    std::string m_coroutineName;
    CScriptFailureLog m_failures;
};

// The program's one manager of event types and script handlers.
class EventManager
{
public:
    typedef std::pair<int32_t, std::string> EventTypeEntry;
    typedef std::pair<int32_t, EventHandler*> HandlerEntry;

    static EventManager* GetInstance();

    // The name of an id ("ET_NO_EVENT" for an unknown one, logged).
    std::string GetEventID(int id);
    // The id of a name, case-sensitive (0 for an unknown one, logged).
    int GetEventID(const std::string& name);

    void AddLuaEventHandler(int type, const std::string& functionName);
    // Starts every handler of the type, in registration order.
    void NotifyEvent(int type);
    // Resumes every running handler, in registration order.
    void Update();

    void SetState(lua_State* L) { m_state = L; }
    // Drops the handlers that run in the state and forgets the state; called before it closes.
    void ForgetState(lua_State* L);
    lua_State* GetState() const { return m_state; }
    const std::vector<EventTypeEntry>& GetEventTypes() const { return m_eventTypes; }
    const std::vector<HandlerEntry>& GetHandlers() const { return m_handlers; }

private:
    EventManager();
    EventManager(const EventManager&) = delete;
    EventManager& operator=(const EventManager&) = delete;

    lua_State* m_state;
    std::vector<EventTypeEntry> m_eventTypes;
    std::vector<HandlerEntry> m_handlers;
    std::vector<std::unique_ptr<EventHandler>> m_ownedHandlers;
};

// The object behind the script global "EventManager".
class LuaEventManager
{
public:
    static const char* const LuaClassName;
    static const LuaMethod<LuaEventManager> LuaMethods[];
    // Binds the manager to the constructing state.
    static LuaEventManager* LuaConstruct(lua_State* L);
    static void Register(lua_State* L) { LuaClass<LuaEventManager>::Register(L); }

    // Script methods: AddEventHandler(type name, function name), NotifyEvent(type name).
    int AddEventHandler(lua_State* L);
    int NotifyEvent(lua_State* L);

    EventManager* GetManager() const { return m_manager; }

private:
    explicit LuaEventManager(EventManager* manager) : m_manager(manager) {}

    EventManager* m_manager;
};

// Publishes "EventManager" on the state and runs the script's
// "InitLuaEventManager"; the object, or null.
LuaEventManager* RegisterEventManager(lua_State* L);
