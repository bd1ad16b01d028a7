#pragma once

// The way native objects reach the unit scripts: a class table that is also a
// Lua global, a metatable in the registry under the class name, one userdata
// per object holding the object pointer and a per-object Lua table, and one
// C closure per script method. Also the stack helpers every bound function
// uses and the creation of the unit script state.

#include <lua.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

class CUnit;

// A new state with the script libraries and a randomised seed for
// math.random, or null. With a memory record, the state's memory is counted there (the
// record must outlive the state) and LimitedPCall calls are held to its limit.
class CScriptMemory;
lua_State* InitLuaState(CScriptMemory* memory = nullptr);

// Loads a script text (never bytecode) and runs it protected; a failure is
// logged as "LUA: %s\n" and answered false. The stack is left as it was.
bool LuaRunText(lua_State* L, const std::string& text, const char* chunkName);

// Argument takers: on success the value is removed from the stack, on failure
// the stack is unchanged. A string also accepts a number (as its text), a
// number also accepts a string that converts; a boolean must be exactly one.
bool LuaPopString(lua_State* L, int index, std::string& out);
bool LuaPopNumber(lua_State* L, float& out);
bool LuaPopBoolean(lua_State* L, bool& out);
// A "Unit" userdata on top; a userdata of another class raises the argument error.
bool LuaPopUnit(lua_State* L, CUnit*& out);

// Logs the stack-size error pair when the height is not the expected one.
bool LuaCheckStackSize(lua_State* L, const char* function, int expected);

// Globals read and written without metamethods, so a script cannot turn
// the program's own lookups into errors.
void LuaGetGlobal(lua_State* L, const char* name);
void LuaSetGlobal(lua_State* L, const char* name);

// A coroutine that failed is let go of at once, however deep its frames: what they hold (all a
// script out of memory built) goes at the next collection. The global, while it still names
// the coroutine at the index, names a new one without frames instead, as dead to a script.
void LuaLetGoOfFailedCoroutine(lua_State* L, int index, const char* globalName);

// Pushes a function of the coroutine library (nil when the script has
// removed it, so that the protected call fails and is logged).
void LuaPushCoroutineFunction(lua_State* L, const char* name);

// The full userdata of one script object.
struct LuaObjectBlock
{
    void* object;
    int32_t tableRef;
    uint32_t held; // bytes the native object counts in the state's memory record
};

// For the class scheme: holds a new native object's bytes in the state's memory record (see
// ScriptMemory.h), or false past its limit; Free gives them back.
bool LuaHoldObject(lua_State* L, size_t bytes);
void LuaFreeObject(lua_State* L, size_t bytes);

// The object block at a stack index when it is a userdata of the named class, else null.
LuaObjectBlock* LuaTestObject(lua_State* L, int index, const char* className);

// One script-visible method; a class's array ends with a null name.
template <class T>
struct LuaMethod
{
    const char* name;
    int (T::*method)(lua_State* L);
};

// The class scheme for a native class T, which provides:
//   static const char* const LuaClassName;
//   static const LuaMethod<T> LuaMethods[];
//   static T* LuaConstruct(lua_State* L);
// Objects are deleted by the collector through delete.
template <class T>
class LuaClass
{
public:
    // Publishes the class on the state; the stack is as on entry.
    static void Register(lua_State* L)
    {
        // The class table, also the global of the class name.
        lua_newtable(L);
        int classTable = lua_gettop(L);
        luaL_newmetatable(L, T::LuaClassName);
        int metatable = lua_gettop(L);
        lua_pushvalue(L, classTable);
        LuaSetGlobal(L, T::LuaClassName);

        lua_pushvalue(L, classTable);
        lua_setfield(L, metatable, "__metatable");
        lua_pushvalue(L, classTable);
        lua_pushcclosure(L, Index, 1);
        lua_setfield(L, metatable, "__index");
        lua_pushcfunction(L, Store);
        lua_setfield(L, metatable, "__newindex");
        lua_pushcfunction(L, Text);
        lua_setfield(L, metatable, "__tostring");
        lua_pushcfunction(L, Collect);
        lua_setfield(L, metatable, "__gc");

        lua_newtable(L);
        lua_pushcfunction(L, Construct);
        lua_setfield(L, -2, "__call");
        lua_pushcfunction(L, Construct);
        lua_setfield(L, classTable, "new");
        lua_setmetatable(L, classTable);

        for (const LuaMethod<T>* record = T::LuaMethods; record->name; ++record)
        {
            lua_pushlightuserdata(L, const_cast<LuaMethod<T>*>(record));
            lua_pushcclosure(L, CallMethod, 1);
            lua_setfield(L, classTable, record->name);
        }
        lua_pop(L, 2);
    }

    // The object of a userdata of this class at the index, else null.
    static T* Test(lua_State* L, int index)
    {
        LuaObjectBlock* block = LuaTestObject(L, index, T::LuaClassName);
        return block ? static_cast<T*>(block->object) : nullptr;
    }

private:
    // The class table called as a function, or its "new".
    static int Construct(lua_State* L)
    {
        if (lua_gettop(L) >= 1)
            lua_remove(L, 1);
        // The userdata first: nothing leaks if Lua runs out of memory.
        LuaObjectBlock* block = static_cast<LuaObjectBlock*>(lua_newuserdata(L, sizeof(LuaObjectBlock)));
        block->object = nullptr;
        block->tableRef = LUA_NOREF;
        block->held = 0;
        luaL_getmetatable(L, T::LuaClassName);
        lua_setmetatable(L, -2);
        lua_newtable(L);
        block->tableRef = luaL_ref(L, LUA_REGISTRYINDEX);
        // The native object counts as the script's memory while its script object lives.
        if (!LuaHoldObject(L, sizeof(T)))
            return luaL_error(L, "%s: not enough memory", T::LuaClassName);
        block->held = sizeof(T);
        block->object = T::LuaConstruct(L);
        return 1;
    }

    static int CallMethod(lua_State* L)
    {
        LuaObjectBlock* block = static_cast<LuaObjectBlock*>(luaL_checkudata(L, 1, T::LuaClassName));
        const LuaMethod<T>* record = static_cast<const LuaMethod<T>*>(lua_touserdata(L, lua_upvalueindex(1)));
        T* object = static_cast<T*>(block->object);
        if (!object)
            return luaL_argerror(L, 1, "object without its native part");
        lua_remove(L, 1);
        return (object->*(record->method))(L);
    }

    // Class members first, then the object's own fields.
    static int Index(lua_State* L)
    {
        lua_pushvalue(L, 2);
        lua_rawget(L, lua_upvalueindex(1));
        if (!lua_isnil(L, -1))
            return 1;
        lua_pop(L, 1);
        LuaObjectBlock* block = static_cast<LuaObjectBlock*>(lua_touserdata(L, 1));
        lua_rawgeti(L, LUA_REGISTRYINDEX, block->tableRef);
        if (!lua_istable(L, -1))
        {
            lua_pushnil(L);
            return 1;
        }
        lua_pushvalue(L, 2);
        lua_rawget(L, -2);
        return 1;
    }

    // Writes go to the object's own table, never to the class table.
    static int Store(lua_State* L)
    {
        LuaObjectBlock* block = static_cast<LuaObjectBlock*>(lua_touserdata(L, 1));
        lua_rawgeti(L, LUA_REGISTRYINDEX, block->tableRef);
        if (lua_istable(L, -1))
        {
            lua_insert(L, -3);
            lua_rawset(L, -3);
        }
        lua_settop(L, 0);
        return 0;
    }

    static int Text(lua_State* L)
    {
        LuaObjectBlock* block = static_cast<LuaObjectBlock*>(lua_touserdata(L, 1));
        // The object's address in as many upper-case hexadecimal digits as a pointer has.
        char pointer[32];
        std::snprintf(pointer, sizeof(pointer), "%0*llX", int(sizeof(void*) * 2),
                      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(block ? block->object : nullptr)));
        lua_pushfstring(L, "%s (%s)", T::LuaClassName, pointer);
        return 1;
    }

    static int Collect(lua_State* L)
    {
        LuaObjectBlock* block = static_cast<LuaObjectBlock*>(lua_touserdata(L, 1));
        if (!block)
            return 0;
        luaL_unref(L, LUA_REGISTRYINDEX, block->tableRef);
        block->tableRef = LUA_NOREF;
        LuaFreeObject(L, block->held);
        block->held = 0;
        T* object = static_cast<T*>(block->object);
        block->object = nullptr;
        delete object;
        return 0;
    }
};
