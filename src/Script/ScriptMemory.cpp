#include <Engine/Log.h>
#include <Engine/ScriptMemory.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdlib>

CScriptMemory::CScriptMemory(size_t limit, int applied)
    : m_nLimit(limit), m_nUsed(0), m_nAllocatedInCall(0), m_nApplied(applied), m_bRefused(false),
      m_bStackRefused(false)
{
}

lua_State* CScriptMemory::NewState()
{
    m_nUsed = 0;
    m_nAllocatedInCall = 0;
    m_bRefused = false;
    m_bStackRefused = false;
    return lua_newstate(Allocate, this);
}

CScriptMemory* CScriptMemory::Of(lua_State* L)
{
    void* context = nullptr;
    return L && lua_getallocf(L, &context) == Allocate ? static_cast<CScriptMemory*>(context) : nullptr;
}

namespace
{
int CollectGarbage(lua_State* L)
{
    lua_gc(L, LUA_GCCOLLECT, 0);
    return 0;
}
} // namespace

void CScriptMemory::StartCall(lua_State* L)
{
    m_nAllocatedInCall = 0;
    m_bStackRefused = false;
    if (!L || !m_bRefused)
        return;
    // Lua has no emergency collection: what a script that ran out of memory left behind
    // goes before the next call.
    m_bRefused = false;
    const int applied = m_nApplied;
    m_nApplied = 0;
    // The caller may have pushed its function and arguments already: a failure here is
    // logged and its error value dropped, so the stack is as it was found.
    const int top = lua_gettop(L);
    if (lua_cpcall(L, CollectGarbage, nullptr) != 0)
    {
        PrintToLog(&g_Log, "LUA: %s\n", LuaErrorText(L));
    }
    lua_settop(L, top);
    m_nApplied = applied;
    m_nAllocatedInCall = 0;
}

void* CScriptMemory::Allocate(void* context, void* block, size_t oldSize, size_t newSize)
{
    CScriptMemory* self = static_cast<CScriptMemory*>(context);
    if (!block)
        oldSize = 0;
    if (newSize == 0)
    {
        free(block);
        self->m_nUsed -= std::min(oldSize, self->m_nUsed);
        return nullptr;
    }
    if (newSize > oldSize && self->m_nApplied > 0)
    {
        const size_t growth = newSize - oldSize;
        if (growth > self->m_nLimit - std::min(self->m_nUsed, self->m_nLimit) ||
            growth > 4 * self->m_nLimit - std::min(self->m_nAllocatedInCall, 4 * self->m_nLimit))
        {
            self->m_bRefused = true;
            return nullptr;
        }
        self->m_nAllocatedInCall += growth;
    }
    void* grown = realloc(block, newSize);
    if (!grown)
        return nullptr;
    self->m_nUsed = self->m_nUsed - std::min(oldSize, self->m_nUsed) + newSize;
    return grown;
}

int LimitedPCall(lua_State* L, int argumentCount, int resultCount)
{
    CScriptMemory* memory = CScriptMemory::Of(L);
    if (memory)
        memory->Apply();
    const int result = lua_pcall(L, argumentCount, resultCount, 0);
    if (memory)
        memory->Release();
    return result;
}

const char* LuaErrorText(lua_State* L, int index)
{
    const char* text = lua_tostring(L, index);
    return text ? text : "(error object is not a string)";
}
