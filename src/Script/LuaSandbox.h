#pragma once

#include <cstddef>

struct lua_State;

// The library set every script state of the program gets: the base library
// without dofile, loadfile and newproxy, table, math, string, coroutine and of os only
// time, clock and date. Chunks load as text only, never as bytecode.
namespace ScriptSandbox
{
// luaL_loadbuffer restricted to text chunks.
int LoadText(lua_State* L, const char* text, size_t length, const char* chunkName);
// Opens the libraries above on a new state.
void OpenLibraries(lua_State* L);
// Parts of OpenLibraries: one library by its open function, then the cut-down.
void OpenLibrary(lua_State* L, int (*open)(lua_State*), const char* name);
void RestrictLibraries(lua_State* L);
} // namespace ScriptSandbox
