/*
 * Shared helpers for the Lua binding layer: state creation with sandboxed libraries and a random
 * seed, running text chunks, and popping typed arguments off the stack. Also covers raw global
 * access, coroutine housekeeping, class-checked userdata lookup and script memory accounting. Most
 * helpers pop what they read and report failure by return value instead of raising.
 */
#include <Engine/Log.h>
#include <Engine/LuaClass.h>
#include <Engine/ObjectModifier.h>
#include <Engine/ScriptMemory.h>

#include "LuaSandbox.h"

#include <cstring>

// When memory is given, the state is created through it, so its allocations count against that
// memory's limit.
lua_State* InitLuaState(CScriptMemory* memory)
{
    lua_State* L = memory ? memory->NewState() : luaL_newstate();
    if (!L)
        return nullptr;
    int top = lua_gettop(L);
    ScriptSandbox::OpenLibraries(L);

    // Leaves only math.randomseed on the stack for the call below.
    lua_getglobal(L, LUA_MATHLIBNAME);
    lua_getfield(L, -1, "randomseed");
    lua_remove(L, -2);
    // The smallest negative normal float up to the largest float.
    lua_pushnumber(L, RandomFloat(-1.1754944e-38f, 3.4028235e+38f));
    if (LimitedPCall(L, 1, 0) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", lua_tostring(L, -1));
        lua_pop(L, 1);
    }
    LuaCheckStackSize(L, "InitLuaState", top);
    return L;
}

bool LuaRunText(lua_State* L, const std::string& text, const char* chunkName)
{
    int top = lua_gettop(L);
    // A load error skips the call; either way the message is on top, and settop discards it along
    // with any other leftovers.
    bool ok = ScriptSandbox::LoadText(L, text.data(), text.size(), chunkName) == 0 && LimitedPCall(L, 0, 0) == 0;
    if (!ok)
    {
        const char* message = lua_tostring(L, -1);
        PrintToLog(&g_Log, "LUA: %s\n", message ? message : "(no message)");
    }
    lua_settop(L, top);
    return ok;
}

// lua_isstring also accepts numbers. The value is removed from its original index afterwards.
bool LuaPopString(lua_State* L, int index, std::string& out)
{
    if (lua_gettop(L) == 0 || !lua_isstring(L, index))
        return false;
    // Up to the first NUL byte; a number is converted on a copy.
    lua_pushvalue(L, index);
    const char* text = lua_tostring(L, -1);
    out.assign(text, std::strlen(text));
    lua_pop(L, 1);
    lua_remove(L, index);
    return true;
}

// lua_isnumber also accepts numeric strings; the double is narrowed to float.
bool LuaPopNumber(lua_State* L, float& out)
{
    if (lua_gettop(L) == 0 || !lua_isnumber(L, -1))
        return false;
    out = float(lua_tonumber(L, -1));
    lua_pop(L, 1);
    return true;
}

bool LuaPopBoolean(lua_State* L, bool& out)
{
    // Only a real boolean is accepted; nil and other values are refused rather than coerced.
    if (lua_gettop(L) == 0 || lua_type(L, -1) != LUA_TBOOLEAN)
        return false;
    out = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return true;
}

bool LuaPopUnit(lua_State* L, CUnit*& out)
{
    int top = lua_gettop(L);
    if (top == 0 || !lua_isuserdata(L, top))
        return false;
    // luaL_checkudata raises a Lua error when the userdata lacks the "Unit" metatable, so this
    // does not return false in that case.
    LuaObjectBlock* block = static_cast<LuaObjectBlock*>(luaL_checkudata(L, top, "Unit"));
    out = static_cast<CUnit*>(block->object);
    lua_pop(L, 1);
    return true;
}

bool LuaCheckStackSize(lua_State* L, const char* function, int expected)
{
    int current = lua_gettop(L);
    if (current == expected)
        return true;
    PrintToLog(&g_Log, "Error: Stack size error at function \"%s\".\n", function);
    PrintToLog(&g_Log, "       Correct stack size: %d, current size: %d.\n", expected, current);
    return false;
}

// Raw access bypasses any metamethods on the globals table.
void LuaGetGlobal(lua_State* L, const char* name)
{
    lua_pushstring(L, name);
    lua_rawget(L, LUA_GLOBALSINDEX);
}

// Takes the value from the top of the stack and pops it.
void LuaSetGlobal(lua_State* L, const char* name)
{
    lua_pushstring(L, name);
    lua_insert(L, -2);
    lua_rawset(L, LUA_GLOBALSINDEX);
}

void LuaLetGoOfFailedCoroutine(lua_State* L, int index, const char* globalName)
{
    // Made absolute because the pushes below shift relative indices; for example, with top 5,
    // index -2 becomes 4.
    index = index < 0 ? lua_gettop(L) + index + 1 : index;
    LuaGetGlobal(L, globalName);
    if (lua_type(L, -1) == LUA_TTHREAD && lua_rawequal(L, -1, index))
    {
        // The global is overwritten with a fresh thread only when it still holds the failed
        // coroutine.
        lua_newthread(L);
        LuaSetGlobal(L, globalName);
    }
    lua_pop(L, 1);
}

void LuaPushCoroutineFunction(lua_State* L, const char* name)
{
    LuaGetGlobal(L, LUA_COLIBNAME);
    // Without a coroutine table, nil is pushed, so the caller's protected call fails instead of
    // this helper raising.
    if (!lua_istable(L, -1))
    {
        lua_pop(L, 1);
        lua_pushnil(L);
        return;
    }
    lua_pushstring(L, name);
    lua_rawget(L, -2);
    lua_remove(L, -2);
}

LuaObjectBlock* LuaTestObject(lua_State* L, int index, const char* className)
{
    void* data = lua_touserdata(L, index);
    // lua_getmetatable pushes only on success, so after both pushes exactly two values are popped.
    if (!data || lua_islightuserdata(L, index) || !lua_getmetatable(L, index))
        return nullptr;
    luaL_getmetatable(L, className);
    bool same = lua_rawequal(L, -1, -2) != 0;
    lua_pop(L, 2);
    return same ? static_cast<LuaObjectBlock*>(data) : nullptr;
}

// Without a CScriptMemory, holding always succeeds and freeing does nothing.
bool LuaHoldObject(lua_State* L, size_t bytes)
{
    CScriptMemory* memory = CScriptMemory::Of(L);
    return !memory || memory->Hold(bytes);
}

void LuaFreeObject(lua_State* L, size_t bytes)
{
    if (CScriptMemory* memory = CScriptMemory::Of(L))
        memory->Free(bytes);
}
