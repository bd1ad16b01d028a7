#include <Engine/ScriptBudget.h>
#include <Engine/ScriptMemory.h>
#include <Engine/ScriptStack.h>

#include <lua.hpp>

#include <cstdint>

namespace
{
const char* const BudgetKey = "Units.InstructionBudget";
const int BudgetHookInterval = 1000;

struct ScriptBudget
{
    int64_t budget;
    int64_t left;
};

ScriptBudget* FindBudget(lua_State* L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, BudgetKey);
    ScriptBudget* budget = static_cast<ScriptBudget*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return budget;
}

// Past the budget every further instruction raises the error, so a script
// that catches it still ends.
void CountHook(lua_State* L, lua_Debug*)
{
    // Recursion through calls the library does not check (a luabind constructor, say).
    if (ScriptCStackLow(L, ScriptCStackHookMargin))
        luaL_error(L, "C stack overflow");
    ScriptBudget* budget = FindBudget(L);
    if (!budget)
        return;
    budget->left -= BudgetHookInterval;
    if (budget->left > 0)
        return;
    lua_sethook(L, CountHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "script stopped: more than %d instructions in one call", int(budget->budget));
}

// A function runs on the state's thread: a script, or a native method it called.
bool ScriptRunning(lua_State* L)
{
    lua_Debug frame;
    return lua_getstack(L, 0, &frame) != 0;
}
} // namespace

void EnableUnitScriptBudget(lua_State* L, int budget)
{
    luaJIT_setmode(L, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    ScriptBudget* block = static_cast<ScriptBudget*>(lua_newuserdata(L, sizeof(ScriptBudget)));
    block->budget = budget;
    block->left = budget;
    lua_setfield(L, LUA_REGISTRYINDEX, BudgetKey);
    lua_sethook(L, CountHook, LUA_MASKCOUNT, BudgetHookInterval);
}

void StartUnitScriptCall(lua_State* L)
{
    if (!L || ScriptRunning(L))
        return;
    if (CScriptMemory* memory = CScriptMemory::Of(L))
        memory->StartCall(L);
    ScriptBudget* budget = FindBudget(L);
    if (!budget)
        return;
    budget->left = budget->budget;
    lua_sethook(L, CountHook, LUA_MASKCOUNT, BudgetHookInterval);
}
