#include "LuaSandbox.h"

#include <lua.hpp>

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
