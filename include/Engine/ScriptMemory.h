#pragma once

#include <cstddef>

struct lua_State;

// The memory of one Lua state, counted by the state's allocator. While the limit applies,
// growth past the limit, or past four times the limit within one call from the program
// (which bounds the work of library functions that copy), fails, and Lua reports
// "not enough memory" to the running script. The record must outlive its state.
class CScriptMemory
{
public:
    static constexpr size_t DefaultLimit = 64u << 20;

    // applied: how many times the limit starts applied (0: only within Apply and Release).
    explicit CScriptMemory(size_t limit = DefaultLimit, int applied = 0);
    CScriptMemory(const CScriptMemory&) = delete;
    CScriptMemory& operator=(const CScriptMemory&) = delete;

    // A new state counted here; the counts start afresh. Null when Lua cannot make one.
    lua_State* NewState();
    // The record of a state made by NewState; null for any other state.
    static CScriptMemory* Of(lua_State* L);

    void SetLimit(size_t limit) { m_nLimit = limit; }
    size_t GetLimit() const { return m_nLimit; }
    size_t GetUsed() const { return m_nUsed; }
    // Whether an allocation, something held or a log line was refused since the last call started.
    bool WasRefused() const { return m_bRefused; }
    // Whether a call back into Lua was refused for the C stack (ScriptStack.h) since the last
    // call started: a limit reached, like the memory's.
    bool WasStackRefused() const { return m_bStackRefused; }
    void RefuseStack() { m_bStackRefused = true; }

    // What the program keeps of a state's scripts (text printed, variables, names, native
    // objects) counts towards the limit with the state's own memory, whenever it is held.
    // False (nothing held) past the limit while it applies. Free gives bytes back; NewState
    // forgets them all.
    bool Hold(size_t bytes);
    void Free(size_t bytes);
    size_t GetHeld() const { return m_nHeld; }

    // Bytes the scripts of one call may write to the log.
    static constexpr size_t LogBudget = 64u << 10;
    // Counts a log line of the running call; false (nothing to write) past the budget while the
    // limit applies.
    bool TakeLog(size_t bytes);

    // A call from the program starts: its allocations count afresh, and after a refused
    // allocation the garbage is collected first (with the limit lifted, as the collection
    // needs a little memory itself). The stack is left as it was found; a failure of the
    // collection is logged.
    void StartCall(lua_State* L);
    // The limit applies between the two; they nest.
    void Apply() { ++m_nApplied; }
    void Release() { --m_nApplied; }

    static void* Allocate(void* context, void* block, size_t oldSize, size_t newSize);

private:
    size_t m_nLimit;
    size_t m_nUsed;
    size_t m_nAllocatedInCall;
    size_t m_nHeld;
    size_t m_nLoggedInCall;
    int m_nApplied;
    bool m_bRefused; // an allocation was refused since the last call started
    bool m_bStackRefused;
};

// lua_pcall (no message handler) with the state's memory limit applied while it runs, for a
// state made by CScriptMemory::NewState; a plain lua_pcall for any other state. Outside such
// calls no allocation is refused, so the program's own unprotected calls on the state (and
// the collector's finalizers they set off) never meet a memory error.
int LimitedPCall(lua_State* L, int argumentCount, int resultCount);

// For the natives: holds bytes for the scripts of L's state (nothing for a state without a memory
// record) or raises the Lua error "<function>: not enough memory". Call it while no C++ object
// with a destructor lives in the native's frame.
void HoldForScript(lua_State* L, size_t bytes, const char* function);
// Raises the Lua error "<function>: not enough memory".
int ScriptMemoryError(lua_State* L, const char* function);
// A log line of bytes for the running call or the Lua error "<function>: more than ... bytes
// logged in one call"; the same rule for C++ objects.
void LogForScript(lua_State* L, size_t bytes, const char* function);

// What one native object keeps for a state's scripts: held in the state's record until given
// back, all of it at the latest when the object ends. The record must outlive the object.
class CScriptHolding
{
public:
    CScriptHolding() : m_pMemory(nullptr), m_nBytes(0) {}
    ~CScriptHolding() { FreeAll(); }
    CScriptHolding(const CScriptHolding&) = delete;
    CScriptHolding& operator=(const CScriptHolding&) = delete;

    // Holds bytes in the record of L's state (anything on a state without one); false past the
    // limit: the native then raises ScriptMemoryError once its C++ objects are gone.
    bool Hold(lua_State* L, size_t bytes);
    void Free(size_t bytes);
    void FreeAll() { Free(m_nBytes); }
    // Takes over what another holding of the same record holds.
    void TakeFrom(CScriptHolding& other);
    size_t GetBytes() const { return m_nBytes; }

private:
    CScriptMemory* m_pMemory;
    size_t m_nBytes;
};

// The text of the error value a failed call left at index, for the log.
const char* LuaErrorText(lua_State* L, int index = -1);
