#pragma once

#include <cstddef>

struct lua_State;

// LuaJIT does not watch the C stack: a resume, a load reader, a callback of a string or table
// function and a script file run from a script each nest one more C call on the thread's stack,
// and recursion through any of them ran it out, which ends the process. Each such call goes
// through CheckScriptCStack first, which raises the Lua error "C stack overflow" past
// ScriptCallDepthLimit nested calls (Lua 5.1's own limit of C calls) or while less than
// ScriptCStackReserve bytes of the thread's stack are free: room for the error's unwinding, the
// parser's own bounded recursion (200 levels) and the program's frames above the script. The
// programs' threads keep the linker's default reserve of 2 MB; 200 such calls take well under
// 1.5 MB.
const int ScriptCallDepthLimit = 200;
const size_t ScriptCStackReserve = 512 * 1024;

// Bytes of the calling thread's stack below the caller's frame.
size_t FreeCStack();

// Whether less than ScriptCStackReserve plus extra is free; if so, the state's memory record
// (ScriptMemory.h) notes the refusal.
bool ScriptCStackLow(lua_State* L, size_t extra = 0);

// The checked calls nesting on this thread, counting the caller: false (and the refusal noted
// as above) past the depth limit or when the stack is low. The nesting is read from the stack
// itself (calls recorded at or below the caller's frame have ended), so a call left by an error
// needs no bookkeeping.
bool EnterScriptCall(lua_State* L);
// Raises "C stack overflow" on L when EnterScriptCall refuses.
void CheckScriptCStack(lua_State* L);

// The count hooks look at the stack only every so many instructions, for the routes no check
// covers (luabind's constructors of a script's classes): they stop a script this much earlier,
// so that the nesting between two looks still fits in the reserve.
const size_t ScriptCStackHookMargin = 256 * 1024;
