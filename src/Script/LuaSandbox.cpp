#include "LuaSandbox.h"

#include <Engine/ScriptStack.h>

#include <lua.hpp>

#include <cstring>
#include <initializer_list>

namespace ScriptSandbox
{
// Bytecode never loads: a precompiled chunk could do what no script text can.
int LoadText(lua_State* L, const char* text, size_t length, const char* chunkName)
{
    return luaL_loadbufferx(L, text, length, chunkName, "t");
}

namespace
{
// load and loadstring for scripts: a string or a reader function, text only.
int LuaLoadText(lua_State* L)
{
    // A reader may call load again.
    CheckScriptCStack(L);
    const char* chunkName = luaL_optstring(L, 2, nullptr);
    int status;
    if (lua_type(L, 1) == LUA_TSTRING)
    {
        size_t length = 0;
        const char* text = lua_tolstring(L, 1, &length);
        status = LoadText(L, text, length, chunkName ? chunkName : text);
    }
    else
    {
        luaL_checktype(L, 1, LUA_TFUNCTION);
        // Collect the pieces in a Lua buffer, then load them as one text.
        luaL_Buffer buffer;
        luaL_buffinit(L, &buffer);
        for (;;)
        {
            lua_pushvalue(L, 1);
            lua_call(L, 0, 1);
            if (lua_isnil(L, -1))
            {
                lua_pop(L, 1);
                break;
            }
            if (lua_type(L, -1) != LUA_TSTRING)
                return luaL_error(L, "reader function must return a string");
            if (lua_objlen(L, -1) == 0)
            {
                lua_pop(L, 1);
                break;
            }
            luaL_addvalue(&buffer);
        }
        luaL_pushresult(&buffer);
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        status = LoadText(L, text, length, chunkName ? chunkName : "=(load)");
    }
    if (status == 0)
        return 1;
    lua_pushnil(L);
    lua_insert(L, -2);
    return 2;
}

// A library function that calls back into Lua (upvalue 1), behind the C stack check.
// Calls upvalue 1 with the arguments; answers all its results.
int CallFirstUpvalue(lua_State* L)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
    return lua_gettop(L);
}

int SandboxCheckedCall(lua_State* L)
{
    CheckScriptCStack(L);
    return CallFirstUpvalue(L);
}

// coroutine.wrap whose functions resume behind the check.
int SandboxCheckedWrap(lua_State* L)
{
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    lua_pushcclosure(L, SandboxCheckedCall, 1);
    return 1;
}

// Puts the field of the table on top of the stack behind the closure, the field as its upvalue.
void GuardField(lua_State* L, const char* name, lua_CFunction guard)
{
    lua_getfield(L, -1, name);
    if (!lua_isfunction(L, -1))
    {
        lua_pop(L, 1);
        return;
    }
    lua_pushcclosure(L, guard, 1);
    lua_setfield(L, -2, name);
}

void GuardLibrary(lua_State* L, const char* library, std::initializer_list<const char*> names)
{
    lua_getglobal(L, library);
    if (lua_istable(L, -1))
    {
        for (const char* name : names)
            GuardField(L, name, SandboxCheckedCall);
    }
    lua_pop(L, 1);
}

// The conversions the C runtime's strftime documents; any other reaches its invalid-parameter
// handler, which ends the process on Windows.
bool IsDocumentedDateFormat(const char* format, char (&bad)[4])
{
    static const char plain[] = "aAbBcdHIjmMpSUwWxXyYzZ%";
    static const char alternate[] = "cxdHIjmMSUwWyY";
    for (const char* at = format; *at; ++at)
    {
        if (*at != '%')
            continue;
        if (at[1] && std::strchr(plain, at[1]))
        {
            ++at;
            continue;
        }
        if (at[1] == '#' && at[2] && std::strchr(alternate, at[2]))
        {
            at += 2;
            continue;
        }
        const size_t length = at[1] ? (at[1] == '#' && at[2] ? 3 : 2) : 1;
        std::memcpy(bad, at, length);
        bad[length] = '\0';
        return false;
    }
    return true;
}

// os.date: the original (upvalue 1) with its format checked first.
int SandboxCheckedDate(lua_State* L)
{
    const char* format = luaL_optstring(L, 1, "%c");
    // No C++ object lives on while an error is raised.
    char bad[4];
    if (!IsDocumentedDateFormat(format, bad))
        return luaL_error(L, "bad argument #1 to 'date' (invalid conversion specifier '%s')", bad);
    return CallFirstUpvalue(L);
}
} // namespace

void OpenLibrary(lua_State* L, lua_CFunction open, const char* name)
{
    lua_pushcfunction(L, open);
    lua_pushstring(L, name);
    lua_call(L, 1, 0);
}

// Keeps only the harmless parts of the libraries: no file access, no commands, no finalizers.
void RestrictLibraries(lua_State* L)
{
    lua_pushnil(L);
    lua_setglobal(L, "dofile");
    lua_pushnil(L);
    lua_setglobal(L, "loadfile");
    // The only way a script could give its own values a finalizer: the collector runs
    // finalizers with the hooks off and outside any call's limits.
    lua_pushnil(L);
    lua_setglobal(L, "newproxy");
    lua_pushcfunction(L, LuaLoadText);
    lua_setglobal(L, "load");
    lua_pushcfunction(L, LuaLoadText);
    lua_setglobal(L, "loadstring");

    lua_newtable(L);
    lua_getglobal(L, LUA_OSLIBNAME);
    for (const char* name : {"time", "clock", "date"})
    {
        lua_getfield(L, -1, name);
        lua_setfield(L, -3, name);
    }
    lua_pop(L, 1);
    GuardField(L, "date", SandboxCheckedDate);
    // os.time reads a table's fields, through their metamethods.
    GuardField(L, "time", SandboxCheckedCall);
    lua_pushvalue(L, -1);
    lua_setglobal(L, LUA_OSLIBNAME);
    // The registry's list of loaded modules names the same table.
    lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
    if (lua_istable(L, -1))
    {
        lua_pushvalue(L, -2);
        lua_setfield(L, -2, LUA_OSLIBNAME);
    }
    lua_pop(L, 2);

    // Everything else that calls back into Lua from C: each nesting goes behind the C stack
    // check. Scripts see the guarded functions wherever they look (string methods included).
    lua_getglobal(L, LUA_COLIBNAME);
    if (lua_istable(L, -1))
    {
        GuardField(L, "resume", SandboxCheckedCall);
        GuardField(L, "wrap", SandboxCheckedWrap);
    }
    lua_pop(L, 1);
    GuardLibrary(L, LUA_STRLIBNAME, {"gsub", "format"});
    GuardLibrary(L, LUA_TABLIBNAME, {"sort"});
    lua_getglobal(L, "_G");
    GuardField(L, "print", SandboxCheckedCall);
    lua_pop(L, 1);
}

void OpenLibraries(lua_State* L)
{
    OpenLibrary(L, luaopen_base, "");
    OpenLibrary(L, luaopen_table, LUA_TABLIBNAME);
    OpenLibrary(L, luaopen_math, LUA_MATHLIBNAME);
    OpenLibrary(L, luaopen_string, LUA_STRLIBNAME);
    OpenLibrary(L, luaopen_os, LUA_OSLIBNAME);
    RestrictLibraries(L);
}
} // namespace ScriptSandbox
