// The class scheme of script objects (method calls, per-object fields, the
// class table as metatable, wrong objects), the argument takers and the stack
// check, and the sandboxed unit script state.
#include <Engine/Log.h>
#include <Engine/LuaClass.h>

#include "../Effects/LogCapture.h"
#include "LuaEval.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace
{
int g_Deleted = 0;

// A native class published through the scheme: a running sum with a name.
class Counter
{
public:
    static const char* const LuaClassName;
    static const LuaMethod<Counter> LuaMethods[];
    static Counter* LuaConstruct(lua_State*) { return new Counter(); }

    virtual ~Counter() { ++g_Deleted; }

    // Add(number) -> the new sum; a bad argument answers 0.
    int Add(lua_State* L)
    {
        int top = lua_gettop(L);
        float value = 0.0f;
        if (!LuaPopNumber(L, value))
        {
            PrintToLog(&g_Log, "Error: Bad parameter(1) at function Counter::Add expected number\n");
            lua_pushnumber(L, 0);
            return 1;
        }
        m_fSum += value;
        lua_pushnumber(L, m_fSum);
        LuaCheckStackSize(L, "Counter::Add", top);
        return 1;
    }

    int GetName(lua_State* L)
    {
        lua_pushstring(L, "counter");
        return 1;
    }

    // Leaves one value too many, so its stack check complains.
    int Leaky(lua_State* L)
    {
        int top = lua_gettop(L);
        lua_pushnumber(L, 1);
        lua_pushnumber(L, 2);
        LuaCheckStackSize(L, "Counter::Leaky", top + 1);
        return 1;
    }

protected:
    float m_fSum = 0.0f;
};

const char* const Counter::LuaClassName = "Counter";
const LuaMethod<Counter> Counter::LuaMethods[] = {
    {"Add", &Counter::Add},
    {"GetName", &Counter::GetName},
    {"Leaky", &Counter::Leaky},
    {nullptr, nullptr},
};

// Derived natively, published with its own method array only.
class DoubleCounter : public Counter
{
public:
    static const char* const LuaClassName;
    static const LuaMethod<DoubleCounter> LuaMethods[];
    static DoubleCounter* LuaConstruct(lua_State*) { return new DoubleCounter(); }

    int AddTwice(lua_State* L)
    {
        float value = 0.0f;
        if (!LuaPopNumber(L, value))
            value = 0.0f;
        m_fSum += 2.0f * value;
        lua_pushnumber(L, m_fSum);
        return 1;
    }
};

const char* const DoubleCounter::LuaClassName = "DoubleCounter";
const LuaMethod<DoubleCounter> DoubleCounter::LuaMethods[] = {
    {"AddTwice", &DoubleCounter::AddTwice},
    {nullptr, nullptr},
};

class LuaClassTest : public testing::Test
{
protected:
    void SetUp() override
    {
        L = InitLuaState();
        ASSERT_NE(nullptr, L);
        LuaClass<Counter>::Register(L);
        LuaClass<DoubleCounter>::Register(L);
        // A userdata of no class (scripts cannot make one).
        lua_newuserdata(L, 1);
        lua_setglobal(L, "Foreign");
        ASSERT_EQ(0, lua_gettop(L));
    }
    void TearDown() override
    {
        if (L)
            lua_close(L);
    }

    std::string Eval(const std::string& script) { return LuaEval(L, script); }

    lua_State* L = nullptr;
};

TEST_F(LuaClassTest, ScriptsUseObjectsThroughTheClassScheme)
{
    struct Case
    {
        const char* script;
        const char* result;
    } cases[] = {
        // Construction through the class table, its "new" and its method syntax.
        {"local c = Counter() c:Add(2) return c:Add(3)", "5"},
        {"return Counter.new():Add(4)", "4"},
        {"return Counter:new():Add(5)", "5"},
        {"return Counter(1, 2, 3):Add(0)", "0"},
        {"return Counter():GetName()", "counter"},
        // Per-object fields, class members first.
        {"local a, b = Counter(), Counter() a.count = 1 return tostring(a.count) .. tostring(b.count)", "1nil"},
        {"local a = Counter() a.GetName = 5 return a:GetName()", "counter"},
        {"local a = Counter() a.Add = 5 return Counter.Add == a.Add", "true"},
        {"local a = Counter() a[1] = 'x' return a[1]", "x"},
        {"Counter() return rawget(Counter, 'count')", "nil"},
        // The class table is the visible metatable and cannot be replaced.
        {"return getmetatable(Counter()) == Counter", "true"},
        {"return getmetatable(DoubleCounter()) == DoubleCounter", "true"},
        {"setmetatable(Counter(), {})", "error: case:1: bad argument #1 to 'setmetatable' (table expected, got userdata)"},
        // A function defined on the class global serves existing objects at once.
        {"local c = Counter() function Counter:Plus(n) return self:Add(n) + 100 end return c:Plus(1)", "101"},
        // Inheritance: the derived class has only its own methods.
        {"return DoubleCounter():AddTwice(3)", "6"},
        {"return DoubleCounter():Add(1)", "error: case:1: attempt to call method 'Add' (a nil value)"},
        {"return Counter():AddTwice(1)", "error: case:1: attempt to call method 'AddTwice' (a nil value)"},
        {"return Counter():Missing()", "error: case:1: attempt to call method 'Missing' (a nil value)"},
        // Wrong self: no other class passes, not even a derived one.
        {"local r = Counter.Add(DoubleCounter(), 1) return r",
         "error: case:1: bad argument #1 to 'Add' (Counter expected, got userdata)"},
        {"local d = DoubleCounter() d.Add = Counter.Add local r = d:Add(1) return r",
         "error: case:1: calling 'Add' on bad self (Counter expected, got userdata)"},
        {"local r = Counter.Add() return r", "error: case:1: bad argument #1 to 'Add' (Counter expected, got no value)"},
        {"local r = Counter.GetName({}) return r",
         "error: case:1: bad argument #1 to 'GetName' (Counter expected, got table)"},
        {"local r = Counter.GetName(Foreign) return r",
         "error: case:1: bad argument #1 to 'GetName' (Counter expected, got userdata)"},
        {"local r = DoubleCounter.AddTwice(Counter(), 1) return r",
         "error: case:1: bad argument #1 to 'AddTwice' (DoubleCounter expected, got userdata)"},
        // A tail call leaves no caller to name the function.
        {"return Counter.Add(DoubleCounter(), 1)", "error: bad argument #1 to '?' (Counter expected, got userdata)"},
        // A bad argument is logged and answered with the fallback, never raised.
        {"return Counter():Add('abc')", "0"},
        {"local c = Counter() c:Add(2) return c:Add('3')", "5"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.result, Eval(c.script)) << c.script;
        EXPECT_EQ(0, lua_gettop(L)) << c.script;
    }
}

TEST_F(LuaClassTest, TextCollectionAndStackCheck)
{
    ASSERT_EQ(0, luaL_dostring(L, "c = Counter() return tostring(c)"));
    std::string text = lua_tostring(L, -1);
    lua_pop(L, 1);
    lua_getglobal(L, "c");
    char pointer[32];
    // Upper-case digits, as many as a pointer has.
    std::snprintf(pointer, sizeof(pointer), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(LuaClass<Counter>::Test(L, -1))));
    lua_pop(L, 1);
    EXPECT_EQ(std::string("Counter (") + pointer + ")", text);

    // Collecting the userdata deletes the native object.
    int deleted = g_Deleted;
    ASSERT_EQ(0, luaL_dostring(L, "c = nil local d = DoubleCounter() d = nil collectgarbage() collectgarbage()"));
    EXPECT_EQ(deleted + 2, g_Deleted);

    // A method that leaves the wrong height logs the pair and still returns.
    CLogCapture log;
    EXPECT_EQ("2", Eval("return Counter():Leaky()"));
    EXPECT_TRUE(log.Has("Error: Stack size error at function \"Counter::Leaky\".\n"));
    EXPECT_TRUE(log.Has("       Correct stack size: 1, current size: 2.\n"));

    CLogCapture bad;
    EXPECT_EQ("0", Eval("return Counter():Add(true)"));
    EXPECT_TRUE(bad.Has("Error: Bad parameter(1) at function Counter::Add expected number\n"));
    EXPECT_FALSE(bad.Has("Stack size"));
}

// Calls a function protected with the given stack content; answers whether it raised.
bool Raises(lua_State* L, lua_CFunction function)
{
    int top = lua_gettop(L);
    lua_pushcfunction(L, function);
    bool raised = lua_pcall(L, 0, 0, 0) != 0;
    lua_settop(L, top);
    return raised;
}

TEST_F(LuaClassTest, ArgumentTakersLeaveTheStackAsFoundOnFailure)
{
    enum Taker
    {
        String,
        Number,
        Boolean
    };
    struct Case
    {
        Taker taker;
        const char* pushed; // a Lua expression, "" for an empty stack
        bool taken;
        const char* value;
    } cases[] = {
        {String, "'text'", true, "text"},
        {String, "12", true, "12"},
        {String, "1.5", true, "1.5"},
        {String, "'a\\0b'", true, "a"},
        {String, "''", true, ""},
        {String, "nil", false, ""},
        {String, "true", false, ""},
        {String, "{}", false, ""},
        {String, "", false, ""},
        {Number, "12", true, "12"},
        {Number, "'12'", true, "12"},
        {Number, "' 0x10 '", true, "16"},
        {Number, "1/3", true, "0.333333343"},
        {Number, "'abc'", false, ""},
        {Number, "nil", false, ""},
        {Number, "false", false, ""},
        {Number, "", false, ""},
        {Boolean, "true", true, "true"},
        {Boolean, "false", true, "false"},
        {Boolean, "nil", false, ""},
        {Boolean, "0", false, ""},
        {Boolean, "'true'", false, ""},
        {Boolean, "", false, ""},
    };
    for (const Case& c : cases)
    {
        lua_settop(L, 0);
        lua_pushstring(L, "below");
        if (*c.pushed)
        {
            ASSERT_EQ(0, luaL_dostring(L, (std::string("return ") + c.pushed).c_str())) << c.pushed;
        }
        else
            lua_settop(L, 0);
        int top = lua_gettop(L);
        bool taken = false;
        std::string value;
        if (c.taker == String)
            taken = LuaPopString(L, -1, value);
        else if (c.taker == Number)
        {
            float number = 0.0f;
            taken = LuaPopNumber(L, number);
            char text[32];
            std::snprintf(text, sizeof(text), "%.9g", number);
            value = taken ? text : "";
        }
        else
        {
            bool flag = false;
            taken = LuaPopBoolean(L, flag);
            value = taken ? (flag ? "true" : "false") : "";
        }
        EXPECT_EQ(c.taken, taken) << c.taker << " " << c.pushed;
        EXPECT_EQ(c.value, value) << c.taker << " " << c.pushed;
        EXPECT_EQ(taken ? top - 1 : top, lua_gettop(L)) << c.taker << " " << c.pushed;
        if (c.taken && *c.pushed)
        {
            EXPECT_STREQ("below", lua_tostring(L, -1)) << c.pushed;
        }
    }
    lua_settop(L, 0);

    // A string taken from below the top leaves the values above it.
    lua_pushstring(L, "first");
    lua_pushnumber(L, 2);
    std::string first;
    EXPECT_TRUE(LuaPopString(L, 1, first));
    EXPECT_EQ("first", first);
    ASSERT_EQ(1, lua_gettop(L));
    EXPECT_EQ(2, lua_tonumber(L, 1));
    lua_settop(L, 0);
}

TEST_F(LuaClassTest, UnitsAreTakenOnlyFromUnitUserdata)
{
    // A stand-in for the unit class: a "Unit" metatable over an object block.
    luaL_newmetatable(L, "Unit");
    lua_pop(L, 1);
    int unitValue = 0;
    CUnit* unit = reinterpret_cast<CUnit*>(&unitValue);
    LuaObjectBlock* block = static_cast<LuaObjectBlock*>(lua_newuserdata(L, sizeof(LuaObjectBlock)));
    block->object = unit;
    block->tableRef = LUA_NOREF;
    luaL_getmetatable(L, "Unit");
    lua_setmetatable(L, -2);

    CUnit* taken = nullptr;
    EXPECT_TRUE(LuaPopUnit(L, taken));
    EXPECT_EQ(unit, taken);
    EXPECT_EQ(0, lua_gettop(L));

    // Anything that is not a userdata is refused quietly.
    for (const char* value : {"nil", "1", "'Unit'", "{}"})
    {
        ASSERT_EQ(0, luaL_dostring(L, (std::string("return ") + value).c_str()));
        taken = nullptr;
        EXPECT_FALSE(LuaPopUnit(L, taken)) << value;
        EXPECT_EQ(nullptr, taken);
        EXPECT_EQ(1, lua_gettop(L)) << value;
        lua_settop(L, 0);
    }
    EXPECT_FALSE(LuaPopUnit(L, taken));

    // A userdata of another class raises the argument error.
    EXPECT_TRUE(Raises(L, [](lua_State* S) -> int {
        lua_getglobal(S, "Counter");
        lua_call(S, 0, 1);
        CUnit* unit = nullptr;
        LuaPopUnit(S, unit);
        return 0;
    }));
    EXPECT_EQ(0, lua_gettop(L));
}

TEST(LuaState, UnitScriptStateIsSandboxedAndSeeded)
{
    lua_State* L = InitLuaState();
    ASSERT_NE(nullptr, L);
    EXPECT_EQ(0, lua_gettop(L));

    const char* refused[] = {
        "os.execute('echo hacked')",
        "io.open('x.txt', 'w')",
        "os.remove('x.txt')",
        "os.getenv('PATH')",
        "require 'ffi'",
        "package.loadlib('x.dll', 'f')",
        "dofile('x.lua')",
        "loadfile('x.lua')",
        "newproxy(true)",
        "debug.getinfo(1)",
        "jit.off()",
        "assert(loadstring(string.dump(function() end)))",
        "assert(load(string.dump(function() end)))",
    };
    for (const char* script : refused)
    {
        CLogCapture log;
        EXPECT_FALSE(LuaRunText(L, script, script)) << script;
        EXPECT_TRUE(log.Has("LUA: ")) << script;
        EXPECT_EQ(0, lua_gettop(L)) << script;
    }
    // Bytecode given to the program's own loader is refused as well.
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "dump");
    ASSERT_EQ(0, luaL_loadstring(L, "Ran = true"));
    lua_call(L, 1, 1);
    std::string bytecode(lua_tostring(L, -1), lua_objlen(L, -1));
    lua_settop(L, 0);
    EXPECT_FALSE(LuaRunText(L, bytecode, "bytecode"));
    lua_getglobal(L, "Ran");
    EXPECT_TRUE(lua_isnil(L, -1));
    lua_settop(L, 0);

    EXPECT_TRUE(LuaRunText(L,
                           "local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) return b * 2 end) "
                           "local _, x = coroutine.resume(co, 1) local _, y = coroutine.resume(co, 5) "
                           "Result = table.concat({x, y, coroutine.status(co), type(os.time()), type(os.clock()), "
                           "#os.date('%Y'), string.rep('a', 2), math.floor(2.5)}, ' ')",
                           "allowed"));
    lua_getglobal(L, "Result");
    EXPECT_STREQ("2 10 dead number number 4 aa 2", lua_tostring(L, -1));
    lua_settop(L, 0);

    // Each state gets its own seed.
    lua_State* other = InitLuaState();
    ASSERT_NE(nullptr, other);
    const char* draw = "Draw = math.random(1, 1000000000)";
    ASSERT_TRUE(LuaRunText(L, draw, "draw"));
    ASSERT_TRUE(LuaRunText(other, draw, "draw"));
    lua_getglobal(L, "Draw");
    lua_getglobal(other, "Draw");
    EXPECT_NE(lua_tonumber(L, -1), lua_tonumber(other, -1));
    lua_close(other);
    lua_close(L);
}

TEST(LuaState, StackCheckLogsTheExpectedAndCurrentHeight)
{
    lua_State* L = InitLuaState();
    ASSERT_NE(nullptr, L);
    CLogCapture quiet;
    EXPECT_TRUE(LuaCheckStackSize(L, "Quiet", 0));
    EXPECT_EQ("", quiet.Text());

    lua_pushnil(L);
    lua_pushnil(L);
    CLogCapture log;
    EXPECT_FALSE(LuaCheckStackSize(L, "lua_Object::RotateX", 1));
    EXPECT_NE(std::string::npos, log.Text().find("Error: Stack size error at function \"lua_Object::RotateX\".\n"));
    EXPECT_TRUE(log.Has("       Correct stack size: 1, current size: 2.\n"));
    EXPECT_EQ(2, lua_gettop(L));
    lua_close(L);
}
} // namespace
