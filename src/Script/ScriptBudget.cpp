#include <Engine/ScriptBudget.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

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

// The memory of one units' state. It lives as long as the state: the state's first block
// (its global state) is freed last, by lua_close, and takes this record with it.
struct ScriptMemory
{
    lua_State* state; // null until the state exists
    void* firstBlock;
    size_t used;
    size_t allocatedInCall;
    bool refused;
};

// Growth past the limit fails while a script runs, which Lua reports as "not enough memory"
// to the script; the program's own calls on the state between scripts always get their memory.
void* LimitedAllocate(void* context, void* block, size_t oldSize, size_t newSize)
{
    ScriptMemory* memory = static_cast<ScriptMemory*>(context);
    if (!block)
        oldSize = 0;
    if (newSize == 0)
    {
        free(block);
        memory->used -= std::min(oldSize, memory->used);
        if (block && block == memory->firstBlock)
            free(memory);
        return nullptr;
    }
    if (newSize > oldSize && memory->state && ScriptRunning(memory->state))
    {
        const size_t growth = newSize - oldSize;
        if (growth > UnitScriptMemoryLimit - std::min(memory->used, UnitScriptMemoryLimit) ||
            growth > 4 * UnitScriptMemoryLimit - std::min(memory->allocatedInCall, 4 * UnitScriptMemoryLimit))
        {
            memory->refused = true;
            return nullptr;
        }
        memory->allocatedInCall += growth;
    }
    void* grown = realloc(block, newSize);
    if (!grown)
        return nullptr;
    if (!memory->firstBlock)
        memory->firstBlock = grown;
    memory->used = memory->used - std::min(oldSize, memory->used) + newSize;
    return grown;
}

ScriptMemory* FindMemory(lua_State* L)
{
    void* context = nullptr;
    return lua_getallocf(L, &context) == LimitedAllocate ? static_cast<ScriptMemory*>(context) : nullptr;
}

int CollectUnitGarbage(lua_State* L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
} // namespace

lua_State* NewUnitScriptState()
{
    ScriptMemory* memory = static_cast<ScriptMemory*>(calloc(1, sizeof(ScriptMemory)));
    if (!memory)
        return nullptr;
    lua_State* L = lua_newstate(LimitedAllocate, memory);
    if (!L)
    {
        // Either nothing was allocated, or the state's clean-up freed its first block and this record.
        if (!memory->firstBlock)
            free(memory);
        return nullptr;
    }
    memory->state = L;
    return L;
}

size_t GetUnitScriptMemoryUsed(lua_State* L)
{
    ScriptMemory* memory = L ? FindMemory(L) : nullptr;
    return memory ? memory->used : 0;
}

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
    ScriptBudget* budget = FindBudget(L);
    if (!budget)
        return;
    budget->left = budget->budget;
    lua_sethook(L, CountHook, LUA_MASKCOUNT, BudgetHookInterval);
    if (ScriptMemory* memory = FindMemory(L))
    {
        memory->allocatedInCall = 0;
        // What a script that ran out of memory left behind goes before the next call.
        if (memory->refused)
        {
            memory->refused = false;
            lua_cpcall(L, CollectUnitGarbage, nullptr);
        }
    }
}
