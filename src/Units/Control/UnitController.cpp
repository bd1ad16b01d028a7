/*
 * Owns the Lua state that runs unit scripts and drives its lifecycle. Init builds a fresh state,
 * registers the proxy, scene, object and unit-manager classes, and keeps the proxy and manager as
 * registry references and globals. It then adds three C helpers, runs UnitUtil.lua and the main
 * script from script storage, calls the proxy's OnInit, prepares the unit surface and starts
 * UnitManager Init in a coroutine. Each failing step except the surface preparation closes the
 * state and leaves the controller uninitialised. Update then ticks the manager and proxy, and the
 * destructor runs the manager's Destroy in a coroutine before closing the state; script errors are
 * logged with the script lines around them.
 */
#include <Engine/BoundedRegex.h>
#include <Engine/UnitController.h>

#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaProxy.h>
#include <Engine/LuaScene.h>
#include <Engine/LuabindClasses.h>
#include <Engine/Scene.h>
#include <Engine/Storage.h>
#include <Engine/TuningControl.h>
#include <Engine/Unit.h>
#include <Engine/UnitManager.h>
#include <Engine/ScriptMemory.h>
#include <Engine/ScriptStack.h>

#include <luabind/luabind.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{
// Set through SetScriptStorage; while it is null, scripts are read from the main storage's
// resources.
Storage::IStorage* g_pScriptStorage = nullptr;

Storage::IStorage* ScriptStorage()
{
    return g_pScriptStorage ? g_pScriptStorage : GetMainStorage()->GetResources();
}

// lua_tostring gives null for values that are neither strings nor numbers, such as an error object
// that is a table.
const char* ErrorText(lua_State* L, int index)
{
    const char* text = lua_tostring(L, index);
    return text ? text : "(no message)";
}

// _ToLog: the last argument's text, never used as a format.
int ToLog(lua_State* L)
{
    size_t length = 0;
    const char* text = lua_gettop(L) > 0 ? lua_tolstring(L, -1, &length) : nullptr;
    LogForScript(L, std::min(length, LogMessageBufferSize) + 1, "_ToLog");
    if (text)
        PrintToLog(&g_Log, "%s\n", text);
    else
        PrintToLog(&g_Log, "\n");
    // Only the last argument is popped; any others stay on the stack until the call returns and
    // Lua discards them.
    if (lua_gettop(L) > 0)
        lua_pop(L, 1);
    return 0;
}

int DebugBreakHere(lua_State*)
{
    return 0;
}

int DoFileFromStorage(lua_State* L)
{
    // A file may run itself.
    CheckScriptCStack(L);
    // With no argument nothing runs; a non-string argument, a number included, is popped and
    // ignored.
    if (lua_gettop(L) == 0)
        return 0;
    if (lua_type(L, -1) == LUA_TSTRING)
    {
        std::string name = lua_tostring(L, -1);
        lua_pop(L, 1);
        // RunLuaFiles logs its own errors; the script gets no result and no error is raised either
        // way.
        UnitController::RunLuaFiles(L, name, nullptr);
        return 0;
    }
    lua_pop(L, 1);
    return 0;
}

// Removes the metatable of the script object of the registry reference; checks the stack around it.
void DropMetatable(lua_State* L, int ref, const char* function)
{
    const int top = lua_gettop(L);
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    // Without a metatable the object has no metamethods left for the collector, so a C++ object
    // behind it must then be deleted by its owner, as the destructor does for the proxy.
    if (lua_isuserdata(L, -1))
    {
        lua_pushnil(L);
        lua_setmetatable(L, -2);
    }
    lua_pop(L, 1);
    LuaCheckStackSize(L, function, top);
}

// A cell count from the script: truncated, no number or below 0 gives 0, past a million a
// million (the surface refuses it with a log line).
int CellCount(double value)
{
    // Example: 12.9 gives 12, -3 or NaN gives 0, 2e6 gives 1000000.
    if (!(value > 0.0))
        return 0;
    return value >= 1000000.0 ? 1000000 : static_cast<int>(value);
}
} // namespace

void UnitController::SetScriptStorage(Storage::IStorage* storage)
{
    g_pScriptStorage = storage;
}

UnitController::UnitController()
    : m_pScene(nullptr), m_pLuaState(nullptr), m_pUnitManager(nullptr), m_pProxy(nullptr), m_managerRef(LUA_NOREF),
      m_proxyRef(LUA_NOREF), m_bInitialised(false), m_pSurfaceObject(nullptr)
{
}

// Order matters: Destroy runs while the state is alive, both metatables are dropped, the proxy is
// deleted by hand, and the manager is deleted only after lua_close, once it has forgotten the
// closed state.
UnitController::~UnitController()
{
    if (m_bInitialised && m_pLuaState)
    {
        DeleteUnitManager();
        DeleteLuaProxy();
        // The proxy lives outside the collector now; it lets go of its references first.
        delete m_pProxy;
        m_pProxy = nullptr;
        // Each unit is deleted once, by its own script object, and leaves the manager's list.
        lua_close(m_pLuaState);
        m_pLuaState = nullptr;
        if (m_pUnitManager)
        {
            m_pUnitManager->ForgetState();
            delete m_pUnitManager;
            m_pUnitManager = nullptr;
        }
    }
    PrintToLog(&g_Log, "Unit controller deleted.\n");
}

// Leaves the controller as if Init had never built a state, so a later Init or the destructor
// finds nothing left to close.
void UnitController::CloseFailedState()
{
    if (!m_pLuaState)
        return;
    // Everything the state holds goes with it: the manager deletes its units, the
    // proxy its references, each through the collector.
    lua_close(m_pLuaState);
    m_pLuaState = nullptr;
    m_pUnitManager = nullptr;
    m_pProxy = nullptr;
    m_managerRef = LUA_NOREF;
    m_proxyRef = LUA_NOREF;
}

void UnitController::Init(Scene* scene, TuningControl* ctrl, const std::string& mainScriptName,
                          const std::string& surfaceFileName)
{
    m_pScene = scene;
    m_mainScriptName = mainScriptName;
    m_surfaceFileName = surfaceFileName;
    // Cleared first so Update and the destructor skip the state while it is being rebuilt; a state
    // left by an earlier Init is closed here.
    m_bInitialised = false;
    CloseFailedState();

    // A null state leaves the controller uninitialised with nothing logged here.
    lua_State* L = InitLuaState(&m_scriptMemory);
    if (!L)
        return;
    m_pLuaState = L;
    EnableUnitScriptBudget(L);
    StartUnitScriptCall(L);

    LuaClass<lua_Proxy>::Register(L);
    LuaGetGlobal(L, "lua_Proxy");
    // Calling the registered class with no arguments constructs the proxy; one result is kept.
    if (LimitedPCall(L, 0, 1) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", ErrorText(L, -1));
        CloseFailedState();
        return;
    }
    // Test gives null when the value on top is not a lua_Proxy, which ends Init.
    m_pProxy = LuaClass<lua_Proxy>::Test(L, -1);
    if (!m_pProxy)
    {
        CloseFailedState();
        return;
    }
    // The copy goes into the registry so the proxy stays reachable even if a script overwrites the
    // global Proxy; the original is popped into that global.
    lua_pushvalue(L, -1);
    m_proxyRef = luaL_ref(L, LUA_REGISTRYINDEX);
    LuaSetGlobal(L, "Proxy");
    LuaClass<lua_Scene>::Register(L);
    LuaClass<lua_Object>::Register(L);
    LuaClass<lua_GeomObject>::Register(L);
    m_pProxy->SetScene(scene);
    m_pProxy->SetTuning(ctrl);

    RegisterLuabindClasses(L);
    luabind::globals(L)["UnitScene"] = scene;
    if (ctrl)
        luabind::globals(L)["Ctrl"] = ctrl;
    else
        luabind::globals(L)["Ctrl"] = luabind::object();

    LuaClass<CUnit>::Register(L);
    LuaClass<UnitManager>::Register(L);
    LuaGetGlobal(L, UnitManager::LuaClassName);
    if (LimitedPCall(L, 0, 1) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", ErrorText(L, -1));
        CloseFailedState();
        return;
    }
    m_pUnitManager = LuaClass<UnitManager>::Test(L, -1);
    if (!m_pUnitManager)
    {
        CloseFailedState();
        return;
    }
    lua_pushvalue(L, -1);
    m_managerRef = luaL_ref(L, LUA_REGISTRYINDEX);
    LuaSetGlobal(L, "Manager");
    m_pUnitManager->SetScene(scene);
    m_pUnitManager->SetSurface(&m_surface);

    lua_pushcfunction(L, ToLog);
    LuaSetGlobal(L, "_ToLog");
    lua_pushcfunction(L, DebugBreakHere);
    LuaSetGlobal(L, "_DebugBreak");
    lua_pushcfunction(L, DoFileFromStorage);
    LuaSetGlobal(L, "dofileFromStorage");

    StartUnitScriptCall(L);
    // Runs before the main script; only the main script's text is kept, for error listings.
    if (!RunLuaFiles(L, "UnitUtil.lua", nullptr))
    {
        CloseFailedState();
        return;
    }
    StartUnitScriptCall(L);
    if (!RunLuaFiles(L, m_mainScriptName, &m_mainScriptText))
    {
        CloseFailedState();
        return;
    }
    StartUnitScriptCall(L);
    if (!m_pProxy->OnInit(L))
    {
        CloseFailedState();
        return;
    }
    StartUnitScriptCall(L);
    // Its boolean result is not used; the manager coroutine is started either way.
    InitRegularNet(L);
    if (!InitManagerCoroutine())
    {
        CloseFailedState();
        return;
    }
    m_bInitialised = true;
}

// Picks the surface object: a set m_pSurfaceObject wins and its name is published as UnitSurface,
// otherwise the UnitSurface global names an object in the scene. The object is hidden, then the
// net is loaded from m_surfaceFileName when LoadSurface is true, else generated; the Lua stack is
// back at its entry height on every return.
bool UnitController::InitRegularNet(lua_State* L)
{
    const int top = lua_gettop(L);
    GeomObject* object = m_pSurfaceObject;
    if (object)
    {
        lua_pushstring(L, object->GetName().c_str());
        LuaSetGlobal(L, "UnitSurface");
    }
    else
    {
        LuaGetGlobal(L, "UnitSurface");
        if (lua_type(L, -1) == LUA_TSTRING && m_pScene)
            object = m_pScene->GetGeomObject(lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    if (object)
        object->SetVisible(false, false);

    LuaGetGlobal(L, "LoadSurface");
    // Only a real boolean true counts; LoadSurface = 1 or "yes" does not load.
    const bool load = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
    lua_pop(L, 1);
    // A successful load returns before any cell count is read; a failed load falls through to
    // generation.
    if (load && m_surface.Load(m_surfaceFileName, object, 0, 0))
    {
        lua_settop(L, top);
        return true;
    }

    int cellsX = 0, cellsY = 0;
    LuaGetGlobal(L, "WidthCells");
    if (lua_type(L, -1) == LUA_TNUMBER)
        cellsX = CellCount(lua_tonumber(L, -1));
    lua_pop(L, 1);
    LuaGetGlobal(L, "HeightCells");
    if (lua_type(L, -1) == LUA_TNUMBER)
        cellsY = CellCount(lua_tonumber(L, -1));
    lua_pop(L, 1);

    if (!object)
    {
        PrintToLog(&g_Log, "Error while initializing units. \"UnitSurface\" was not set.\n");
        PrintToLog(&g_Log, "\tSet value like UnitSurface = \"Plane01\";.\n");
        lua_settop(L, top);
        return false;
    }
    // Either count below 1 replaces both. Example: CellSize 10 and a bounding box 250 wide and
    // 95.5 deep give 25 by 9 cells; a CellSize of 0 or less leaves both at 0.
    if (cellsX < 1 || cellsY < 1)
    {
        float cellSize = 10.0f;
        LuaGetGlobal(L, "CellSize");
        if (lua_type(L, -1) == LUA_TNUMBER)
            cellSize = float(lua_tonumber(L, -1));
        lua_pop(L, 1);
        D3DXVECTOR3 maximum, minimum;
        object->GetBoundingBoxMax(&maximum, false);
        object->GetBoundingBoxMin(&minimum, false);
        if (cellSize > 0.0f)
        {
            cellsX = CellCount((double(maximum.x) - minimum.x) / cellSize);
            cellsY = CellCount((double(maximum.y) - minimum.y) / cellSize);
        }
    }
    lua_settop(L, top);
    PrintToLog(&g_Log, "Generating surface %s at UnitController::InitRegularNet.\n", m_surfaceFileName.c_str());
    return m_surface.Generate(object, cellsX, cellsY);
}

// Creates a coroutine from the manager's Init, stores it in the global Manager_Coroutine and
// resumes it once with the manager as self; only that first resume happens here. A resume
// reporting false means Init raised an error inside the coroutine, and that error is listed
// against the main script's text.
bool UnitController::InitManagerCoroutine()
{
    lua_State* L = m_pLuaState;
    const int top = lua_gettop(L);
    LuaPushCoroutineFunction(L, "create");
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_managerRef);
    lua_getfield(L, -1, "Init");
    lua_remove(L, -2);
    StartUnitScriptCall(L);
    if (LimitedPCall(L, 1, 1) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", ErrorText(L, -1));
        lua_settop(L, top);
        return false;
    }
    LuaSetGlobal(L, "Manager_Coroutine");
    const int before = lua_gettop(L);
    LuaPushCoroutineFunction(L, "resume");
    LuaGetGlobal(L, "Manager_Coroutine");
    lua_rawgeti(L, LUA_REGISTRYINDEX, m_managerRef);
    StartUnitScriptCall(L);
    if (LimitedPCall(L, 2, LUA_MULTRET) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", ErrorText(L, -1));
        lua_settop(L, top);
        return false;
    }
    if (lua_gettop(L) - before == 2 && lua_isboolean(L, before + 1) && !lua_toboolean(L, before + 1))
    {
        PrintToLog(&g_Log, "Error in UnitManager:Init()\n");
        // A zero is appended for the call so data() is a terminated string even for an empty
        // vector, then removed so the stored text is unchanged.
        m_mainScriptText.push_back('\0');
        FormatLuaError(m_mainScriptName, m_mainScriptText.data(), ErrorText(L, before + 2));
        m_mainScriptText.pop_back();
        lua_settop(L, top);
        return false;
    }
    lua_settop(L, top);
    return true;
}

// Reads the whole file from script storage, optionally hands a copy of its bytes plus a final zero
// to text, then compiles and runs it; all results are dropped by restoring the stack top. Returns
// false when the file cannot be opened or the chunk fails to compile or run.
bool UnitController::RunLuaFiles(lua_State* L, const std::string& fileName, std::vector<char>* text)
{
    Storage::IStorage* storage = ScriptStorage();
    Storage::IStorageFile* file = storage ? storage->OpenFile(fileName.c_str()) : nullptr;
    if (!file)
    {
        PrintToLog(&g_Log, "Error at UnitController::RunLuaFiles failed to open file '%s'\n", fileName.c_str());
        return false;
    }
    const uint32_t size = file->GetSize();
    // One extra zero byte lets the text serve as a C string; bytes a short read leaves unfilled
    // stay zero.
    std::vector<char> buffer(size_t(size) + 1, '\0');
    if (size)
        file->Read(buffer.data(), size);
    storage->CloseFile(file);
    if (text)
        *text = buffer;

    const int top = lua_gettop(L);
    // The text up to its first zero byte, as one chunk named by its text; never bytecode.
    const char* source = buffer.data();
    bool ok = luaL_loadbufferx(L, source, std::strlen(source), source, "t") == 0;
    if (ok)
    {
        StartUnitScriptCall(L);
        ok = LimitedPCall(L, 0, LUA_MULTRET) == 0;
    }
    if (!ok)
        FormatLuaError(fileName, source, ErrorText(L, -1));
    lua_settop(L, top);
    return ok;
}

void UnitController::FormatLuaError(const std::string& scriptName, const char* scriptText, const std::string& message)
{
    PrintToLog(&g_Log, "[%s] %s\n", scriptName.c_str(), message.c_str());
    const size_t colon = message.rfind(':');
    const std::string reason = colon == std::string::npos ? std::string() : message.substr(colon + 1);
    std::vector<std::string> match;
    static const CBoundedRegex pattern(".*:(\\d+):.*");
    if (!pattern.Match(message, &match))
        return;
    errno = 0;
    const std::string digits = match[1];
    char* end = nullptr;
    const long long value = std::strtoll(digits.c_str(), &end, 10);
    // A number too large for an int ends the output after the message line.
    if (errno == ERANGE || value > INT_MAX)
        return;
    const int line = int(value);

    // Lines end at CR LF pairs.
    std::vector<std::string> lines;
    const std::string all = scriptText ? scriptText : "";
    size_t start = 0;
    for (;;)
    {
        const size_t found = all.find("\r\n", start);
        if (found == std::string::npos)
        {
            lines.push_back(all.substr(start));
            break;
        }
        lines.push_back(all.substr(start, found - start));
        start = found + 2;
    }
    for (int n = line - 2; n <= line + 2; ++n)
    {
        if (n < 1)
            continue;
        const std::string lineText = size_t(n) <= lines.size() ? lines[n - 1] : std::string();
        std::string suffix;
        if (n == line)
            suffix = " <<<---" + reason;
        PrintToLog(&g_Log, "%u: %s%s\n", unsigned(n), lineText.c_str(), suffix.c_str());
    }
}

// Only after Init has fully succeeded; the manager updates before the proxy's OnRender.
void UnitController::Update()
{
    if (!m_bInitialised || !m_pLuaState)
        return;
    if (m_pUnitManager)
        m_pUnitManager->Update(m_pLuaState);
    StartUnitScriptCall(m_pLuaState);
    if (m_pProxy)
        m_pProxy->OnRender(m_pLuaState);
}

// Fetches Destroy from the global class table, runs it in a fresh coroutine stored as
// Manager_Coroutine_Destroy with the manager as self, and logs failures as InitManagerCoroutine
// does; a missing table or function skips the call. The manager's metatable is dropped whatever
// happened.
void UnitController::DeleteUnitManager()
{
    lua_State* L = m_pLuaState;
    const int top = lua_gettop(L);
    LuaGetGlobal(L, UnitManager::LuaClassName);
    if (lua_istable(L, -1))
    {
        lua_pushstring(L, "Destroy");
        // A raw get bypasses metamethods, so only a Destroy stored directly in the class table is
        // found.
        lua_rawget(L, -2);
        lua_remove(L, -2);
    }
    else
    {
        lua_pop(L, 1);
        lua_pushnil(L);
    }
    if (lua_isfunction(L, -1))
    {
        LuaPushCoroutineFunction(L, "create");
        lua_insert(L, -2);
        StartUnitScriptCall(L);
        if (LimitedPCall(L, 1, 1) != 0)
        {
            PrintToLog(&g_Log, "[lua] Manager_Coroutine_Destroy = coroutine.create(UnitManager::Destroy): %s\n",
                       ErrorText(L, -1));
            lua_pop(L, 1);
        }
        else
        {
            LuaSetGlobal(L, "Manager_Coroutine_Destroy");
            const int before = lua_gettop(L);
            LuaPushCoroutineFunction(L, "resume");
            LuaGetGlobal(L, "Manager_Coroutine_Destroy");
            lua_rawgeti(L, LUA_REGISTRYINDEX, m_managerRef);
            StartUnitScriptCall(L);
            if (LimitedPCall(L, 2, LUA_MULTRET) != 0)
                PrintToLog(&g_Log, "[lua] coroutine.resume(Manager_Coroutine_Destroy, Manager): %s\n", ErrorText(L, -1));
            else if (lua_gettop(L) - before == 2 && lua_isboolean(L, before + 1) && !lua_toboolean(L, before + 1))
            {
                PrintToLog(&g_Log, "Error in UnitManager:Destroy()\n");
                m_mainScriptText.push_back('\0');
                FormatLuaError(m_mainScriptName, m_mainScriptText.data(), ErrorText(L, before + 2));
                m_mainScriptText.pop_back();
            }
            lua_settop(L, before);
        }
    }
    else
        lua_pop(L, 1);
    lua_settop(L, top);
    DropMetatable(L, m_managerRef, "UnitController::DeleteUnitManager");
}

// Only the metatable goes here; the destructor deletes the proxy afterwards.
void UnitController::DeleteLuaProxy()
{
    DropMetatable(m_pLuaState, m_proxyRef, "UnitController::DeleteLuaProxy");
}
