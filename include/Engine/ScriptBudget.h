#pragma once

struct lua_State;

// Instructions one call from the program into the units' scripts may run before it is
// stopped with an error; the string library's matching counts towards them.
// EnableUnitScriptBudget installs the count on a state (and runs it without the compiler,
// whose loops the count would not see); StartUnitScriptCall gives the next call from the
// program the whole budget. Called while a script runs on the state (a native method the
// script called, or the event manager that one notified), it leaves the running call's
// budget alone. On a state with a memory record (ScriptMemory.h) it starts that record's
// call too.
const int UnitScriptInstructionBudget = 20000000;
void EnableUnitScriptBudget(lua_State* L, int budget = UnitScriptInstructionBudget);
void StartUnitScriptCall(lua_State* L);
