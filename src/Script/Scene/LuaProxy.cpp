/*
 * Binds a script-side proxy to the engine. lua_Proxy exposes its method table to Lua, builds scene
 * wrappers on first request and keeps them alive through registry references. It runs the script's
 * Proxy.Init and Proxy.Render, each as a fresh coroutine stored in the global Proxy_Coroutine.
 * LuaCtrlValue copies one tuning value into a Lua global and can run a named handler as a
 * coroutine with that value. Each entry point records the stack top, then restores it or checks
 * it, so failed protected calls leave nothing behind.
 */
#include <Engine/Log.h>
#include <Engine/LuaProxy.h>
#include <Engine/LuaScene.h>
#include <Engine/TuningControl.h>
#include <Engine/ScriptMemory.h>

#include <algorithm>

namespace
{
// After a protected coroutine.resume kept with all its results: the error
// of a failed resume, or null.
const char* ResumeError(lua_State* L, int base)
{
    // coroutine.resume returns false and a message on failure, so exactly two results above base
    // with a false first one mark an error. For example, results (false, msg) leave the top at
    // base + 2. A successful resume starts with true and is never reported.
    if (lua_gettop(L) - base == 2 && lua_type(L, base + 1) == LUA_TBOOLEAN && !lua_toboolean(L, base + 1))
        return LuaErrorText(L, base + 2);
    return nullptr;
}
} // namespace

// ---------------------------------------------------------------------------
// LuaCtrlValue

LuaCtrlValue::LuaCtrlValue(const std::string& luaName, const std::string& ctrlName, const std::string& handlerName,
                           bool callHandler, TuningControl* tuning)
    : m_strLuaName(luaName)
    , m_strCtrlPath("LuaVariables." + ctrlName)
    , m_strHandlerName(handlerName)
    , m_bCallHandler(callHandler)
    , m_pTuning(tuning)
{
}

// Sets the global named m_strLuaName to the current tuning value. When a handler is wanted, it
// then creates a coroutine from the handler global, stores it in a global and resumes it with that
// value.
void LuaCtrlValue::Update(lua_State* L)
{
    int top = lua_gettop(L);
    // Stays 0 when no tuning control is set, so the global is still written.
    float value = 0.0f;
    if (m_pTuning)
        value = *m_pTuning->GetValuePtr(m_strCtrlPath);
    else
        PrintToLog(&g_Log, "Error at function LuaCtrlValue::Update TunningControl is not set.\n");
    lua_pushnumber(L, value);
    LuaSetGlobal(L, m_strLuaName.c_str());

    if (m_bCallHandler)
    {
        // For example, handler "OnSpeed" stores its coroutine in the global "OnSpeed_coroutine".
        std::string coroutineName = m_strHandlerName + "_coroutine";
        LuaPushCoroutineFunction(L, "create");
        LuaGetGlobal(L, m_strHandlerName.c_str());
        // Calls coroutine.create with the handler as its only argument. Any error it raises is
        // caught here.
        if (LimitedPCall(L, 1, 1) != 0)
        {
            // Reported once; the stack is restored.
            PrintToLog(&g_Log, "LUA: %s\n", LuaErrorText(L, -1));
            lua_settop(L, top);
            return;
        }
        // The coroutine at base stays below the resume call, so it can be handed to
        // LuaLetGoOfFailedCoroutine and ResumeError can count results from it.
        const int base = lua_gettop(L);
        lua_pushvalue(L, base);
        LuaSetGlobal(L, coroutineName.c_str());
        LuaPushCoroutineFunction(L, "resume");
        lua_pushvalue(L, base);
        lua_pushnumber(L, value);
        // LUA_MULTRET keeps every result, which ResumeError needs to count them.
        if (LimitedPCall(L, 2, LUA_MULTRET) != 0)
        {
            PrintToLog(&g_Log, "LUA: %s\n", LuaErrorText(L, -1));
            LuaLetGoOfFailedCoroutine(L, base, coroutineName.c_str());
            lua_settop(L, top);
            return;
        }
        if (const char* error = ResumeError(L, base))
        {
            PrintToLog(&g_Log, "Error while updating ctrl values (coroutine %s).\n", coroutineName.c_str());
            PrintToLog(&g_Log, "LUA: %s\n", error);
            LuaLetGoOfFailedCoroutine(L, base, coroutineName.c_str());
        }
        // Drops the coroutine and the resume results on success as well.
        lua_settop(L, top);
    }
    // Both branches return to top, so the net stack change must be zero.
    LuaCheckStackSize(L, "LuaCtrlValue::Update", top);
}

// ---------------------------------------------------------------------------
// lua_Proxy

const char* const lua_Proxy::LuaClassName = "lua_Proxy";

// Null-terminated table of Lua-visible names; "GetScene" and "SendMessage" map to differently
// named methods.
const LuaMethod<lua_Proxy> lua_Proxy::LuaMethods[] = {
    {"GetScene", &lua_Proxy::LuaGetScene},
    {"RegisterInCtrl", &lua_Proxy::RegisterInCtrl},
    {"GetTime", &lua_Proxy::GetTime},
    {"GetElapsedTime", &lua_Proxy::GetElapsedTime},
    {"GetCtrlValue", &lua_Proxy::GetCtrlValue},
    {"ValueChanged", &lua_Proxy::ValueChanged},
    {"GetSceneByName", &lua_Proxy::GetSceneByName},
    {"SendMessage", &lua_Proxy::LuaSendMessage},
    {nullptr, nullptr},
};

// m_nLastStackTop at INT_MAX means no frame has rendered yet; OnRender skips its stack comparison
// until then.
lua_Proxy::lua_Proxy(lua_State* L)
    : m_pScene(nullptr)
    , m_strSceneGlobalName("MainScene")
    , m_bSceneCreated(false)
    , m_pTuning(nullptr)
    , m_pLuaScene(nullptr)
    , m_pState(L)
    , m_Timer(1.0f, 0.0f, GetGlobalTimer())
    , m_nLastStackTop(INT_MAX)
    , m_RenderFailures("Proxy:Render()")
{
    m_Timer.SetTime(0.0f);
}

// Registry references are released only when a state was given.
lua_Proxy::~lua_Proxy()
{
    // The scene objects belong to their userdata: letting go of them hands
    // them to the collector, which deletes them and their wrappers in turn.
    if (m_pState)
    {
        for (int ref : m_SceneRefs)
            luaL_unref(m_pState, LUA_REGISTRYINDEX, ref);
    }
    m_CtrlValues.clear();
    PrintToLog(&g_Log, "Lua proxy deleted.\n");
}

void lua_Proxy::AddNamedScene(const std::string& name, Scene* scene)
{
    // A null wrapper marks a scene whose Lua object GetSceneByName has not built yet. Duplicate
    // names are accepted.
    m_NamedScenes.push_back(NamedScene{scene, nullptr, name});
}

// Calls the global lua_Scene constructor with no arguments and rethrows its error with lua_error,
// so the caller must run inside a protected call. One copy feeds a registry reference and one is
// stored in the global. The global is read back, leaving exactly one value pushed.
lua_Scene* lua_Proxy::MakeScene(lua_State* L, const std::string& globalName, Scene* scene)
{
    LuaGetGlobal(L, lua_Scene::LuaClassName);
    if (LimitedPCall(L, 0, 1) != 0)
        lua_error(L);
    lua_Scene* luaScene =
        static_cast<lua_Scene*>(static_cast<LuaObjectBlock*>(luaL_checkudata(L, -1, lua_Scene::LuaClassName))->object);
    lua_pushvalue(L, -1);
    m_SceneRefs.push_back(luaL_ref(L, LUA_REGISTRYINDEX));
    LuaSetGlobal(L, globalName.c_str());
    LuaGetGlobal(L, globalName.c_str());
    luaScene->SetScene(scene);
    return luaScene;
}

// Only the first call builds the wrapper around m_pScene. Later calls return whatever the global
// holds now.
int lua_Proxy::LuaGetScene(lua_State* L)
{
    if (m_bSceneCreated)
    {
        LuaGetGlobal(L, m_strSceneGlobalName.c_str());
        return 1;
    }
    m_pLuaScene = MakeScene(L, m_strSceneGlobalName, m_pScene);
    m_bSceneCreated = true;
    return 1;
}

// Arguments are popped from the top in reverse: handler (4), callHandler (3), ctrlName (2),
// luaName (1). A bad parameter returns at once, leaving the arguments not yet popped.
int lua_Proxy::RegisterInCtrl(lua_State* L)
{
    int top = lua_gettop(L);
    bool held = true;
    {
        std::string handlerName, ctrlName, luaName;
        bool callHandler = false;
        if (!LuaPopString(L, -1, handlerName))
        {
            PrintToLog(&g_Log, "Error: Bad parameter(4) at function lua_Proxy::RegisterInCtrl expected string\n");
            return 0;
        }
        if (!LuaPopBoolean(L, callHandler))
        {
            PrintToLog(&g_Log, "Error: Bad parameter(3) at function lua_Proxy::RegisterInCtrl expected boolean\n");
            return 0;
        }
        if (!LuaPopString(L, -1, ctrlName))
        {
            PrintToLog(&g_Log, "Error: Bad parameter(2) at function lua_Proxy::RegisterInCtrl expected string\n");
            return 0;
        }
        if (!LuaPopString(L, -1, luaName))
        {
            PrintToLog(&g_Log, "Error: Bad parameter(1) at function lua_Proxy::RegisterInCtrl expected string\n");
            return 0;
        }
        // Kept for the proxy's life.
        held = m_CtrlValuesHeld.Hold(L, sizeof(LuaCtrlValue) + 64 + handlerName.size() + ctrlName.size() + luaName.size());
        if (held)
            m_CtrlValues.emplace_back(new LuaCtrlValue(luaName, ctrlName, handlerName, callHandler, m_pTuning));
    }
    // The inner block has already closed, so its strings are destroyed before ScriptMemoryError
    // runs.
    if (!held)
        return ScriptMemoryError(L, "lua_Proxy:RegisterInCtrl");
    // Runs the new entry at once, so its global exists before the script continues.
    m_CtrlValues.back()->Update(L);
    // Four arguments were popped and Update leaves the stack unchanged.
    LuaCheckStackSize(L, "lua_Proxy::RegisterInCtrl", top - 4);
    return 0;
}

int lua_Proxy::GetTime(lua_State* L)
{
    int top = lua_gettop(L);
    // The timer value is narrowed to float before being pushed.
    lua_pushnumber(L, float(m_Timer.GetTime()));
    LuaCheckStackSize(L, "lua_Proxy::GetTime", top + 1);
    return 1;
}

int lua_Proxy::GetElapsedTime(lua_State* L)
{
    int top = lua_gettop(L);
    lua_pushnumber(L, float(m_Timer.GetElapsedTime()));
    LuaCheckStackSize(L, "lua_Proxy::GetElapsedTime", top + 1);
    return 1;
}

// Unlike LuaCtrlValue, the path is used as given, with no "LuaVariables." prefix. One string is
// popped and one value pushed, so the top is unchanged.
int lua_Proxy::GetCtrlValue(lua_State* L)
{
    int top = lua_gettop(L);
    std::string path;
    if (!LuaPopString(L, -1, path))
    {
        PrintToLog(&g_Log, "Error: Bad parameter(1) at function lua_Proxy::GetLuaString expected string.\n");
        lua_pushnil(L);
        return 1;
    }
    if (!m_pTuning)
    {
        PrintToLog(&g_Log, "Error at function lua_Proxy::GetCtrlValue TunningControl is not set.\n");
        lua_pushnil(L);
        return 1;
    }
    lua_pushnumber(L, *m_pTuning->GetValuePtr(path));
    LuaCheckStackSize(L, "lua_Proxy::GetCtrlValue", top);
    return 1;
}

int lua_Proxy::ValueChanged(lua_State* L)
{
    int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error: Bad parameter(1) at function lua_Proxy::ValueChanged expected string.\n");
        lua_pushnil(L);
        return 1;
    }
    if (!m_pTuning)
    {
        PrintToLog(&g_Log, "Error at function lua_Proxy::ValueChanged TunningControl is not set.\n");
        lua_pushnil(L);
        return 1;
    }
    // m_ChangedNames is cleared at the end of every OnRender, so this reports only names recorded
    // since the last frame.
    lua_pushboolean(L, std::find(m_ChangedNames.begin(), m_ChangedNames.end(), name) != m_ChangedNames.end());
    LuaCheckStackSize(L, "lua_Proxy::ValueChanged", top);
    return 1;
}

// Every entry with the name is visited, and each match pops the previous match's value, so the
// last match is returned. For example, two unbuilt entries named "hud" each get a wrapper, and the
// global "hud" ends up holding the second one.
int lua_Proxy::GetSceneByName(lua_State* L)
{
    int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error: Bad parameter(1) at function lua_Proxy::GetSceneByName expected string.\n");
        lua_pushnil(L);
        return 1;
    }
    bool found = false;
    for (NamedScene& entry : m_NamedScenes)
    {
        if (entry.name != name)
            continue;
        if (found)
            lua_pop(L, 1);
        if (entry.luaScene)
            LuaGetGlobal(L, name.c_str());
        else
            entry.luaScene = MakeScene(L, name, entry.scene);
        found = true;
    }
    if (!found)
        lua_pushnil(L);
    LuaCheckStackSize(L, "lua_Proxy::GetSceneByName", top);
    return 1;
}

// The text is popped and discarded.
int lua_Proxy::LuaSendMessage(lua_State* L)
{
    int top = lua_gettop(L);
    std::string text;
    if (!LuaPopString(L, -1, text))
    {
        PrintToLog(&g_Log, "Error: Bad parameter(1) at function lua_Proxy::SendMessage expected string.\n");
        return 0;
    }
    LuaCheckStackSize(L, "lua_Proxy::SendMessage", top - 1);
    // No listeners are registered in this program.
    return 0;
}

// Leaves coroutine.create and the named method, or nil, on the stack; the Proxy value is removed.
// A nil or non-function method then fails inside the later protected create call.
void lua_Proxy::PushProxyMethod(lua_State* L, const char* name)
{
    LuaPushCoroutineFunction(L, "create");
    LuaGetGlobal(L, "Proxy");
    // Only a proxy object or a table is indexed: anything else could raise
    // outside the protected call.
    if (LuaClass<lua_Proxy>::Test(L, -1) || lua_istable(L, -1))
        lua_getfield(L, -1, name);
    else
        lua_pushnil(L);
    lua_remove(L, -2);
}

// Resumes Proxy.Init with Proxy as its argument. It returns false on any failure with the stack
// restored. Unlike render, it does not let go of a failed coroutine.
bool lua_Proxy::OnInit(lua_State* L)
{
    int top = lua_gettop(L);
    PushProxyMethod(L, "Init");
    if (LimitedPCall(L, 1, 1) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", LuaErrorText(L, -1));
        lua_settop(L, top);
        return false;
    }
    // Storing the coroutine pops it, bringing the stack back to top, which is why ResumeError is
    // given top as its base.
    LuaSetGlobal(L, "Proxy_Coroutine");
    LuaPushCoroutineFunction(L, "resume");
    LuaGetGlobal(L, "Proxy_Coroutine");
    LuaGetGlobal(L, "Proxy");
    if (LimitedPCall(L, 2, LUA_MULTRET) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", LuaErrorText(L, -1));
        lua_settop(L, top);
        return false;
    }
    if (const char* error = ResumeError(L, top))
    {
        PrintToLog(&g_Log, "LUA: %s\n", error);
        lua_settop(L, top);
        return false;
    }
    lua_settop(L, top);
    return true;
}

void lua_Proxy::OnRender(lua_State* L)
{
    if (m_pLuaScene)
    {
        // A copy: drawing never changes the list, but a wrapper may be collected meanwhile.
        m_DrawnWrappers.assign(m_pLuaScene->GetWrappers().begin(), m_pLuaScene->GetWrappers().end());
        for (lua_Object* wrapper : m_DrawnWrappers)
            wrapper->DrawDebugInfo();
        m_DrawnWrappers.clear();
    }
    int top = lua_gettop(L);
    // A top that differs from the previous frame's shows that values leaked or were lost between
    // frames.
    if (m_nLastStackTop != INT_MAX && top != m_nLastStackTop)
        PrintToLog(&g_Log, "ERROR stack size is changing.");
    m_nLastStackTop = top;

    // Each failure is logged once per cause, however many frames it repeats.
    PushProxyMethod(L, "Render");
    if (LimitedPCall(L, 1, 1) != 0)
    {
        // The error is reported, never kept as the coroutine.
        const char* error = LuaErrorText(L, -1);
        if (m_RenderFailures.IsNew(std::string("create: ") + error))
            PrintToLog(&g_Log, "LUA: %s\n", error);
    }
    else
    {
        // The coroutine stays below the call, to be let go of when it fails.
        const int coroutine = lua_gettop(L);
        lua_pushvalue(L, coroutine);
        LuaSetGlobal(L, "Proxy_Coroutine");
        LuaPushCoroutineFunction(L, "resume");
        lua_pushvalue(L, coroutine);
        LuaGetGlobal(L, "Proxy");
        // Cleared only when creation, resume and the coroutine's own result all succeed.
        bool failed = true;
        if (LimitedPCall(L, 2, LUA_MULTRET) != 0)
        {
            const char* error = LuaErrorText(L, -1);
            if (m_RenderFailures.IsNew(std::string("resume: ") + error))
                PrintToLog(&g_Log, "LUA: %s\n", error);
        }
        else if (const char* error = ResumeError(L, coroutine))
        {
            if (m_RenderFailures.IsNew(std::string("render: ") + error))
                PrintToLog(&g_Log, "Proxy:Render() failed : %s\n", error);
        }
        else
            failed = false;
        if (failed)
            LuaLetGoOfFailedCoroutine(L, coroutine, "Proxy_Coroutine");
    }
    lua_settop(L, top);
    // Resets changed names after Render has seen them, so ValueChanged reports each change for one
    // frame only.
    m_ChangedNames.clear();
}
