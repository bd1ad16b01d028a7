/*
 * Counts a Lua state's memory against a limit through its allocator and also charges memory held
 * outside Lua. It additionally limits how many bytes one call may log. NewState resets the
 * counters and creates the state with Allocate and this object as context, so Of can recover the
 * object from the state. The limits hold only while m_nApplied is positive, and LimitedPCall calls
 * Apply and Release around each protected call. StartCall resets the per-call counters and, after
 * a refusal, runs a full collection. CScriptHolding records the bytes one owner holds so they can
 * be freed or passed on.
 */
#include <Engine/Log.h>
#include <Engine/ScriptMemory.h>

#include <lua.hpp>

#include <algorithm>
#include <cstdlib>

CScriptMemory::CScriptMemory(size_t limit, int applied)
    : m_nLimit(limit), m_nUsed(0), m_nAllocatedInCall(0), m_nHeld(0), m_nLoggedInCall(0), m_nApplied(applied),
      m_bRefused(false), m_bStackRefused(false)
{
}

lua_State* CScriptMemory::NewState()
{
    m_nUsed = 0;
    m_nAllocatedInCall = 0;
    m_nHeld = 0;
    m_nLoggedInCall = 0;
    m_bRefused = false;
    m_bStackRefused = false;
    return lua_newstate(Allocate, this);
}

CScriptMemory* CScriptMemory::Of(lua_State* L)
{
    void* context = nullptr;
    // A state made with another allocator yields null, and callers then treat it as unlimited.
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
    m_nLoggedInCall = 0;
    m_bStackRefused = false;
    if (!L || !m_bRefused)
        return;
    // Lua has no emergency collection: what a script that ran out of memory left behind
    // goes before the next call.
    m_bRefused = false;
    // m_nApplied is zeroed during the collection, so nothing allocated while collecting is refused
    // or counted for the call.
    const int applied = m_nApplied;
    m_nApplied = 0;
    // The caller may have pushed its function and arguments already: a failure here is
    // logged and its error value dropped, so the stack is as it was found.
    const int top = lua_gettop(L);
    // If StartCall runs outside a protected call, lua_cpcall keeps an error in the collection from
    // escaping.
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
        // Clamping keeps m_nUsed from wrapping below zero.
        self->m_nUsed -= std::min(oldSize, self->m_nUsed);
        return nullptr;
    }
    if (newSize > oldSize && self->m_nApplied > 0)
    {
        const size_t growth = newSize - oldSize;
        const size_t used = self->m_nUsed + self->m_nHeld;
        // Two limits apply: used plus held bytes must stay within m_nLimit, and the growth in one
        // call within 4 * m_nLimit. The min keeps both subtractions from underflowing. For
        // example, with limit 1000 and 900 bytes used, growth of 200 exceeds the 100 left and is
        // refused.
        if (growth > self->m_nLimit - std::min(used, self->m_nLimit) ||
            growth > 4 * self->m_nLimit - std::min(self->m_nAllocatedInCall, 4 * self->m_nLimit))
        {
            // The refusal flag makes the next StartCall collect.
            self->m_bRefused = true;
            return nullptr;
        }
        self->m_nAllocatedInCall += growth;
    }
    void* grown = realloc(block, newSize);
    if (!grown)
        return nullptr;
    // On success the old size is replaced by the new one, so both growth and shrinking are
    // reflected.
    self->m_nUsed = self->m_nUsed - std::min(oldSize, self->m_nUsed) + newSize;
    return grown;
}

bool CScriptMemory::Hold(size_t bytes)
{
    const size_t used = m_nUsed + m_nHeld;
    if (m_nApplied > 0 && bytes > m_nLimit - std::min(used, m_nLimit))
    {
        m_bRefused = true;
        return false;
    }
    m_nHeld += bytes;
    return true;
}

void CScriptMemory::Free(size_t bytes)
{
    m_nHeld -= std::min(bytes, m_nHeld);
}

bool CScriptMemory::TakeLog(size_t bytes)
{
    if (m_nApplied > 0 && bytes > LogBudget - std::min(m_nLoggedInCall, LogBudget))
    {
        // Filling the call's budget makes every later log in the same call fail too, until
        // StartCall resets it.
        m_nLoggedInCall = LogBudget;
        m_bRefused = true;
        return false;
    }
    m_nLoggedInCall += bytes;
    return true;
}

void HoldForScript(lua_State* L, size_t bytes, const char* function)
{
    CScriptMemory* memory = CScriptMemory::Of(L);
    if (memory && !memory->Hold(bytes))
        ScriptMemoryError(L, function);
}

int ScriptMemoryError(lua_State* L, const char* function)
{
    return luaL_error(L, "%s: not enough memory", function);
}

void LogForScript(lua_State* L, size_t bytes, const char* function)
{
    CScriptMemory* memory = CScriptMemory::Of(L);
    if (memory && !memory->TakeLog(bytes))
        luaL_error(L, "%s: more than %d bytes logged in one call", function, int(CScriptMemory::LogBudget));
}

bool CScriptHolding::Hold(lua_State* L, size_t bytes)
{
    CScriptMemory* memory = CScriptMemory::Of(L);
    if (!memory)
        return true;
    // One record per holding: bytes of another state's are never mixed in.
    if ((m_pMemory && m_pMemory != memory) || !memory->Hold(bytes))
        return false;
    m_pMemory = memory;
    m_nBytes += bytes;
    return true;
}

void CScriptHolding::Free(size_t bytes)
{
    bytes = std::min(bytes, m_nBytes);
    if (m_pMemory)
        m_pMemory->Free(bytes);
    m_nBytes -= bytes;
}

void CScriptHolding::TakeFrom(CScriptHolding& other)
{
    // Bytes move only into an empty holding or one of the same memory. The source keeps its memory
    // pointer with zero bytes.
    if (!other.m_pMemory || (m_pMemory && m_pMemory != other.m_pMemory))
        return;
    m_pMemory = other.m_pMemory;
    m_nBytes += other.m_nBytes;
    other.m_nBytes = 0;
}

int LimitedPCall(lua_State* L, int argumentCount, int resultCount)
{
    CScriptMemory* memory = CScriptMemory::Of(L);
    if (memory)
        memory->Apply();
    // There is no message handler, so on failure the error value is left on top of the stack.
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
