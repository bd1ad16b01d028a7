#pragma once

#include <lua.hpp>

#include <string>

// Runs a chunk named "=case" and answers its one result as text, or "error: " and
// the message; the stack is left as it was found.
inline std::string LuaEval(lua_State* L, const std::string& script)
{
    const int top = lua_gettop(L);
    std::string result;
    if (luaL_loadbuffer(L, script.data(), script.size(), "=case") != 0 || lua_pcall(L, 0, 1, 0) != 0)
        result = std::string("error: ") + lua_tostring(L, -1);
    else
    {
        lua_getglobal(L, "tostring");
        lua_insert(L, -2);
        lua_call(L, 1, 1);
        result = lua_tostring(L, -1);
    }
    lua_settop(L, top);
    return result;
}
