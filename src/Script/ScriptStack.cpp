#include <Engine/ScriptMemory.h>
#include <Engine/ScriptStack.h>

#include <lua.hpp>

#include <windows.h>

#include <cstdint>

namespace
{
// The frames of the checked calls under way on this thread, outermost first (highest address).
thread_local uintptr_t t_callFrames[ScriptCallDepthLimit];
thread_local int t_callDepth = 0;

void NoteRefusal(lua_State* L)
{
    if (CScriptMemory* memory = CScriptMemory::Of(L))
        memory->RefuseStack();
}
} // namespace

size_t FreeCStack()
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    const ULONG_PTR here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
    return here > low ? size_t(here - low) : 0;
}

bool ScriptCStackLow(lua_State* L, size_t extra)
{
    if (FreeCStack() >= ScriptCStackReserve + extra)
        return false;
    NoteRefusal(L);
    return true;
}

bool EnterScriptCall(lua_State* L)
{
    // The stack grows down: a call still under way has its frame above this one.
    const uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    while (t_callDepth > 0 && t_callFrames[t_callDepth - 1] <= here)
        --t_callDepth;
    if (t_callDepth >= ScriptCallDepthLimit)
    {
        NoteRefusal(L);
        return false;
    }
    if (ScriptCStackLow(L))
        return false;
    t_callFrames[t_callDepth++] = here;
    return true;
}

void CheckScriptCStack(lua_State* L)
{
    if (!EnterScriptCall(L))
        luaL_error(L, "C stack overflow");
}
