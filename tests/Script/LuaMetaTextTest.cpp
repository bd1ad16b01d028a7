// Scripted texts: splitting into plain parts and blocks, running the blocks
// with print, PrintToLog, require and the variable table, line-feed handling,
// failing blocks and the sandbox of the script state.
#include <Engine/LuaMetaText.h>

#include "../Effects/LogCapture.h"
#include "CStackRecursion.h"
#include "MemoryStorage.h"

#include <gtest/gtest.h>
#include <lua.hpp>
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace
{
// The pieces as "P:text" and "B:code", joined by "|".
std::string Describe(const CLuaMetaText& text)
{
    std::string result;
    for (const CLuaMetaText::MetaTextPiece& piece : text.GetPieces())
    {
        if (!result.empty())
            result += "|";
        result += piece.isBlock ? "B:" + text.GetBlocks()[piece.index].code
                                : "P:" + text.GetPlainParts()[piece.index];
    }
    return result;
}

// A context set up the way the effect manager sets up its own.
class ScriptTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_Context.SetVariableTable("Variable");
        m_Context.RegisterFunction(LuaPrintToLog, "PrintToLog");
        m_Context.RegisterFunction(LoadLuaLibraries, "require");
        m_Context.RegisterFunction(LuaPrint, "print");
        if (GetLuaLibraryPaths().empty())
        {
            AddLuaLibraryPath("?.lua");
            AddLuaLibraryPath("?");
        }
        SetLuaLibraryStorage(&m_Storage);
    }
    void TearDown() override { SetLuaLibraryStorage(nullptr); }

    // Runs the text and returns the result; the missing names go to m_Missing.
    std::string Run(const std::string& source, const MetaTextVariables& variables = MetaTextVariables())
    {
        m_Text.SetContext(&m_Context);
        m_Text.SetText(source);
        m_Text.Parse();
        m_Missing = m_Text.Update(variables);
        EXPECT_TRUE(m_Text.IsUpdated());
        return m_Text.GetText();
    }

    CLuaContext m_Context;
    CLuaMetaText m_Text;
    CTestMemoryStorage m_Storage;
    std::set<std::string> m_Missing;
};

TEST(LuaMetaTextParse, SplitsPlainPartsAndBlocks)
{
    struct Case
    {
        const char* source;
        const char* pieces;
    } cases[] = {
        {"", ""},
        {"no markers", "P:no markers"},
        {"<lua></lua>", "B:"},
        {"a<lua>b", "P:a<lua>b"},
        {"a<lua>b<lua>c</lua>d", "P:a|B:b<lua>c|P:d"},
        {"<lua>x</lua><lua>y</lua>", "B:x|B:y"},
        {"a<lua>x</lua>b</lua>c", "P:a|B:x|P:b</lua>c"},
        {"<lua>print(1)\nprint(2)\r\n</lua>\ntail<lua>", "B:print(1)\nprint(2)\r\n|P:\ntail<lua>"},
        {"<LUA>x</LUA>", "P:<LUA>x</LUA>"},
    };
    for (const Case& c : cases)
    {
        CLuaMetaText text;
        text.SetText(c.source);
        text.Parse();
        EXPECT_EQ(c.pieces, Describe(text)) << c.source;
        EXPECT_EQ(std::string(c.pieces).find("B:") != std::string::npos, text.HasBlocks()) << c.source;
    }
}

TEST(LuaMetaTextParse, AVeryLongBlockParses)
{
    std::string code(200000, ' ');
    CLuaMetaText text;
    text.SetText("head<lua>" + code + "</lua>tail");
    text.Parse();
    ASSERT_EQ(1u, text.GetBlocks().size());
    EXPECT_EQ(code.size(), text.GetBlocks()[0].code.size());
    EXPECT_EQ(2u, text.GetPlainParts().size());
}

TEST_F(ScriptTest, BlocksAreReplacedByWhatTheyPrint)
{
    EXPECT_EQ("a1b2.5cd", Run("a<lua>print(1, 'b', 2.5)</lua>c<lua></lua>d"));
    EXPECT_EQ("", Run(""));
    // Line feeds of the output become CR LF; plain parts stay as they are.
    EXPECT_EQ("\r\nx\r\ny\r\n\nplain\n", Run("<lua>print('\\nx\\ny\\r\\n')</lua>\nplain\n"));
    m_Text.ClearResult();
    EXPECT_FALSE(m_Text.IsUpdated());
    EXPECT_EQ("", m_Text.GetText());
}

TEST_F(ScriptTest, UpdateStartsFromAFreshStateOnlyWhenThereAreBlocks)
{
    lua_State* L = m_Context.GetState();
    lua_pushinteger(L, 1);
    lua_setglobal(L, "kept");

    EXPECT_EQ("plain", Run("plain"));
    lua_getglobal(m_Context.GetState(), "kept");
    EXPECT_FALSE(lua_isnil(m_Context.GetState(), -1));
    lua_pop(m_Context.GetState(), 1);

    EXPECT_EQ("nil", Run("<lua>x = 1 print(tostring(kept))</lua>"));
    EXPECT_EQ("nil", Run("<lua>print(tostring(x))</lua>"));
}

TEST_F(ScriptTest, VariableTableReadsTheMapAndReportsMissingNames)
{
    int32_t x = 7, negative = -3;
    MetaTextVariables variables = {{"X", &x}, {"Negative", &negative}, {"Null", nullptr}};
    EXPECT_EQ("7 -3 0 0 0", Run("<lua>print(Variable.X, ' ', Variable.Negative, ' ', Variable.Null, ' ', "
                                "Variable.Missing, ' ', Variable[3])</lua>",
                                variables));
    EXPECT_EQ((std::set<std::string>{"Missing", "3"}), m_Missing);

    // An assigned key is read back from the table itself.
    EXPECT_EQ("5", Run("<lua>Variable.Own = 5 print(Variable.Own)</lua>", variables));
    EXPECT_TRUE(m_Missing.empty());

    // Names missing in one update do not carry over to the next.
    Run("<lua>print(Variable.A)</lua><lua>print(Variable.B)</lua>");
    EXPECT_EQ((std::set<std::string>{"A", "B"}), m_Missing);
    Run("<lua>print(Variable.X)</lua>", variables);
    EXPECT_TRUE(m_Missing.empty());
}

TEST_F(ScriptTest, AFailingBlockIsLoggedAndKeepsWhatItPrinted)
{
    CLogCapture log;
    EXPECT_EQ("before|next", Run("<lua>print('before') print({})</lua>|<lua>print('next')</lua>"));
    EXPECT_TRUE(log.Has("Error CLuaMetaText::Update in block:\n"));
    EXPECT_TRUE(log.Has("print('before') print({})\n"));
    EXPECT_TRUE(log.Has("Error message: "));
    EXPECT_TRUE(log.Has("incorrect argument\n"));

    CLogCapture syntax;
    EXPECT_EQ("ok", Run("<lua>this is not lua</lua><lua>print('ok')</lua>"));
    EXPECT_EQ(1u, syntax.CountOf("Error CLuaMetaText::Update in block:\n"));

    // A format sequence in the code is written as it is.
    CLogCapture verbatim;
    Run("<lua>error('%s%n')</lua>");
    EXPECT_TRUE(verbatim.Has("error('%s%n')\n"));
}

TEST_F(ScriptTest, PrintToLogTagsEveryArgumentWithTheNameAndBlock)
{
    g_MetaTextName = "DIFFUSE.XML";
    CLogCapture log;
    Run("<lua></lua><lua>PrintToLog('one', 2)</lua>");
    EXPECT_TRUE(log.Has("DIFFUSE.XML(1) - one \n"));
    EXPECT_TRUE(log.Has("DIFFUSE.XML(1) - 2 \n"));
    g_MetaTextName.clear();
}

// The script state keeps the harmless libraries and nothing that reaches files,
// commands, the debug library, the FFI or bytecode.
TEST_F(ScriptTest, ScriptsRunInASandbox)
{
    const char* refused[] = {
        "os.execute('echo hacked')",
        "io.open('x.txt', 'w')",
        "os.remove('x.txt')",
        "os.getenv('PATH')",
        "dofile('x.lua')",
        "loadfile('x.lua')",
        "newproxy(true)",
        "package.loadlib('x.dll', 'f')",
        "debug.getinfo(1)",
        "jit.off()",
        "ffi.C.system('x')",
        "assert(loadstring(string.dump(function() end)))",
        "assert(load(string.dump(function() end)))",
        "local s, done = string.dump(function() end), false "
        "assert(load(function() if done then return nil end done = true return s end))",
    };
    for (const char* script : refused)
    {
        CLogCapture log;
        EXPECT_EQ("went on", Run(std::string("<lua>") + script + "</lua><lua>print('went on')</lua>")) << script;
        EXPECT_TRUE(log.Has("Error CLuaMetaText::Update in block:\n")) << script;
    }

    struct Allowed
    {
        const char* script;
        const char* result;
    } allowed[] = {
        {"print(type(os.time()), ' ', type(os.clock()), ' ', #os.date('%Y'))", "number number 4"},
        {"print(math.floor(2.5), string.format('%02d', 3), table.concat({'a', 'b'}))", "203ab"},
        {"print(loadstring('return 4')(), load('return 5')())", "45"},
        {"local parts, i = {'return ', '6'}, 0 print(load(function() i = i + 1 return parts[i] end)())", "6"},
        {"print(pcall(error, 'x') and 1 or 0)", "0"},
    };
    for (const Allowed& c : allowed)
    {
        CLogCapture log;
        EXPECT_EQ(c.result, Run(std::string("<lua>") + c.script + "</lua>")) << c.script;
        EXPECT_FALSE(log.Has("Error")) << c.script << log.Text();
    }
}

// Recursion through the C stack ends as a Lua error at the default memory limit, in a block and
// caught by pcall alike; the next block runs.
TEST_F(ScriptTest, RecursionThroughTheCStackIsAnErrorOfTheBlock)
{
    for (const char* script : CStackRecursions)
    {
        CLogCapture log;
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ("went on", Run(std::string("<lua>") + script + "</lua><lua>print('went on')</lua>")) << script;
        EXPECT_EQ(1u, log.CountOf("Error CLuaMetaText::Update in block:\n")) << script << log.Text();
        EXPECT_TRUE(log.Has("C stack overflow")) << script << log.Text();
        EXPECT_EQ("C stack overflow", Run(std::string("<lua>local ok, e = pcall(function() ") + script +
                                          " end) print(tostring(e):match('C stack overflow'))</lua>"))
            << script;
        std::printf("%llu ms for two runs of: %s\n", GetTickCount64() - start, script);
    }
}

// os.date takes only the conversions the C runtime documents; any other is a Lua error, not a
// call of the runtime's invalid-parameter handler.
TEST_F(ScriptTest, DateFormatsOutsideTheRuntimesListAreErrors)
{
    const struct
    {
        const char* format;
        bool valid;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", true}, {"!%c %x %X %p %j %U %W %w %y %z %Z %a %A %b %B %I %%", true},
        {"%#c %#x %#d %#H %#Y", true}, {"*t", true}, {"", true}, {"plain", true},
        {"%Q", false}, {"%", false}, {"abc%", false}, {"%E", false}, {"%Ez", false},
        {"%Oy", false}, {"%#", false}, {"%#Q", false}, {"%#a", false}, {"%e", false}, {"%D", false},
    };
    for (const auto& c : cases)
    {
        const std::string result =
            Run(std::string("<lua>local ok, e = pcall(os.date, '") + c.format + "', 0) print(ok and 'ok' or e)</lua>");
        if (c.valid)
        {
            EXPECT_EQ("ok", result) << c.format;
        }
        else
        {
            EXPECT_NE(std::string::npos, result.find("invalid conversion specifier")) << c.format << ": " << result;
        }
    }
}

TEST_F(ScriptTest, RequireRunsLibrariesThroughThePatternsOncePerUpdate)
{
    m_Storage.Add("BUMPVS.LUA", "loads = (loads or 0) + 1 function BumpVS() return 'vs' end");
    m_Storage.Add("PhotoshopMathFP.lua", "function Blend() return 'blend' end");
    m_Storage.Add("BAD.LUA", "this is not lua");
    m_Storage.Add("Other.lua", "function Wrong() end");
    m_Storage.Add("Binary.lua", std::string("\x1bLJ\x02\x00", 5));

    EXPECT_EQ("vs blend", Run("<lua>require('BumpVS') require('PhotoshopMathFP.lua') "
                              "print(BumpVS(), ' ', Blend())</lua>"));
    // Every pattern a name expands to is searched once per update.
    EXPECT_EQ("1 1", Run("<lua>require('BumpVS', 'BumpVS') print(loads)</lua>"
                         "<lua>require('BumpVS') print(' ', loads)</lua>"));
    EXPECT_EQ("1", Run("<lua>require('BumpVS') print(loads)</lua>"));

    // The name is matched literally and never reaches the search expression.
    std::vector<std::string> searchesBefore = m_Storage.Searches();
    EXPECT_EQ("nil nil", Run("<lua>require('BumpV.', '.*') print(tostring(Wrong), ' ', tostring(BumpVS))</lua>"));
    std::vector<std::string> searches(m_Storage.Searches().begin() + searchesBefore.size(), m_Storage.Searches().end());
    EXPECT_EQ((std::vector<std::string>{".*\\.lua", ".*", ".*\\.lua", ".*"}), searches);

    CLogCapture log;
    EXPECT_EQ("after", Run("<lua>require('BAD', 'Binary') print('after')</lua>"));
    EXPECT_TRUE(log.Has("Error LoadLuaLibraries in file 'BAD.LUA' = 1 \n"));
    EXPECT_TRUE(log.Has("Error LoadLuaLibraries in file 'Binary.lua' = 1 \n"));
    EXPECT_FALSE(log.Has("Error CLuaMetaText::Update"));

    CLogCapture wrong;
    EXPECT_EQ("", Run("<lua>require({})</lua>"));
    EXPECT_TRUE(wrong.Has("incorrect argument"));
    EXPECT_EQ(0u, m_Storage.OpenCount());
}

// Runaway and hostile scripts end with one logged error within the context's limits, and the
// next block runs in the same update.
TEST_F(ScriptTest, HostileScriptsStopAtTheContextsLimits)
{
    m_Storage.Add("Loop.lua", "while true do end");
    struct Case
    {
        std::string script;
        const char* error; // in the logged message; null: the block succeeds
    } cases[] = {
        {"while true do end", "instructions in one call"},
        {"for i = 1, 4e9 do end", "instructions in one call"},
        {"local n = 0 repeat n = n + 1 until n < 0", "instructions in one call"},
        {"while true do pcall(function() while true do end end) end", "instructions in one call"},
        {"local s = string.rep('x', 2^28) print(#s)", "not enough memory"},
        {"local parts = {} for i = 1, 30 do parts[i] = string.rep('y', 2^22) .. i end", "not enough memory"},
        {"local function f() return 1 + f() end f()", "stack overflow"},
        {"local s = '' while #s < 1e10 do s = s .. 'ab' end", "not enough memory"},
        {"require('Loop')", "instructions in one call"},
        {"require(string.rep('a', 20000))", nullptr},
        {"require(string.rep('(', 20000))", nullptr},
        {"local t = " + std::string(5000, '{'), "syntax levels"},
        // The string library's matcher backtracks in C: its steps count as instructions.
        {"print(string.find(string.rep('a', 40), '.-.-.-.-.-.-.-.-b'))", "instructions in one call"},
        {"print(string.match(string.rep('a', 40), '^(a*)(a*)(a*)(a*)(a*)(a*)(a*)b'))", "instructions in one call"},
        {"for w in string.gmatch(string.rep('a', 40), '.-.-.-.-.-.-.-b') do end", "instructions in one call"},
        {"print(string.gsub(string.rep('a', 5000), '.-.-b', 'x'))", "instructions in one call"},
        {"local s = string.rep('a', 3000) for i = 1, 1e6 do s:find('.-b') end", "instructions in one call"},
        {"assert(select(2, string.gsub(string.rep('a b ', 1000), '%s+', '_')) == 2000)", nullptr},
    };
    for (const Case& c : cases)
    {
        CLogCapture log;
        const ULONGLONG start = GetTickCount64();
        EXPECT_EQ("went on", Run("<lua>" + c.script + "</lua><lua>print('went on')</lua>")) << c.script;
        EXPECT_LT(GetTickCount64() - start, 10000u) << c.script;
        EXPECT_EQ(c.error ? 1u : 0u, log.CountOf("Error CLuaMetaText::Update in block:\n")) << c.script;
        if (c.error)
        {
            EXPECT_TRUE(log.Has(c.error)) << c.script << log.Text();
        }
        EXPECT_LT(m_Context.GetMemoryUsed(), CLuaContext::DefaultMemoryLimit) << c.script;
    }
    EXPECT_EQ(0u, m_Storage.OpenCount());

    // Limits set on the context hold for its calls; ordinary scripts stay well inside them.
    m_Context.SetLimits(1000000, 1u << 20);
    EXPECT_EQ("5000050000", Run("<lua>local n = 0 for i = 1, 100000 do n = n + i end print(string.format('%d', n))</lua>"));
    CLogCapture log;
    EXPECT_EQ("", Run("<lua>local n = 0 for i = 1, 1e7 do n = n + i end print(n)</lua>"));
    EXPECT_TRUE(log.Has("more than 1000000 instructions in one call"));
    EXPECT_EQ("", Run("<lua>print(#string.rep('x', 2^21))</lua>"));
    EXPECT_TRUE(log.Has("not enough memory"));
    m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, CLuaContext::DefaultMemoryLimit);
}

// What a block makes through the natives counts: the text it prints towards the state's memory,
// its log lines towards a budget of the call. Past either the block fails with one logged error,
// is not run again, and the next block runs.
TEST_F(ScriptTest, WhatABlockMakesThroughTheNativesIsBounded)
{
    const struct
    {
        const char* script;
        const char* error;
    } cases[] = {
        {"local s = string.rep('x', 2^20) for i = 1, 64 do print(s) end", "print: not enough memory"},
        {"local s, t = string.rep('y', 14000), {} for i = 1, 7000 do t[i] = s end "
         "for i = 1, 3 do PrintToLog(unpack(t)) end",
         "PrintToLog: more than 65536 bytes logged in one call"},
        {"local s = string.rep('z', 14000) for i = 1, 20000 do pcall(PrintToLog, s) end error('went past')",
         "went past"},
    };
    const size_t limit = 8u << 20;
    m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, limit);
    for (const auto& c : cases)
    {
        CLogCapture log;
        const std::string text = std::string("<lua>") + c.script + "</lua>|<lua>print('went on')</lua>";
        for (int update = 0; update < 2; ++update)
        {
            const std::string& result = Run(text);
            EXPECT_LE(result.size(), limit) << c.script;
            EXPECT_EQ("|went on", result.substr(result.size() < 8 ? 0 : result.size() - 8)) << c.script;
        }
        EXPECT_EQ(1u, log.CountOf("Error CLuaMetaText::Update in block:\n")) << c.script;
        EXPECT_EQ(1u, log.CountOf(std::string(":1: ") + c.error + "\n")) << c.script << log.Text().substr(0, 2000);
        EXPECT_LT(log.Text().size(), 2 * CScriptMemory::LogBudget) << c.script;
    }
    m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, CLuaContext::DefaultMemoryLimit);
}

// Whatever allocation the limit refuses (inside a fast function such as tostring, a C function
// or the interpreter), the script ends with "not enough memory" and the next block runs with the
// garbage collected: the same scripts under limits that end them at many different points. The
// limits lie close together, so each run fills little memory (under the heap checks every block
// costs).
TEST_F(ScriptTest, ScriptsOutOfMemoryEndWhereverTheLimitStopsThem)
{
    const char* const scripts[] = {
        "local t = {} while true do t[#t+1] = string.format('%s', tostring(#t)) end",
        "local t = {} while true do t[#t+1] = tostring(#t) end",
        "local t = {} while true do t[#t+1] = ('x'):rep(#t % 50) .. #t end",
    };
    for (const char* script : scripts)
    {
        for (size_t limit = 1u << 20; limit < (1u << 20) + 27 * 50000; limit += 50000)
        {
            m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, limit);
            CLogCapture log;
            EXPECT_EQ("went on", Run(std::string("<lua>") + script + "</lua><lua>print('went on')</lua>"))
                << script << " " << limit;
            EXPECT_EQ(1u, log.CountOf("Error message: not enough memory\n")) << script << " " << limit << log.Text();
        }
    }
    m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, CLuaContext::DefaultMemoryLimit);
}

// A block that fills the memory of its call and then raises a value of any type: the value is
// read after the call, where the program's conversion of it is never refused memory, so the
// failure is logged and the next block runs.
TEST_F(ScriptTest, AnErrorValueOfAnyTypeAtFullMemoryIsLogged)
{
    const struct
    {
        const char* value;
        const char* logged;
    } cases[] = {
        {"1.2345678901234567e-300", "Error message: 1.2345678901235e-300\n"},
        {"made", "Error message: made before\n"},
        {"table", "Error message: (no message)\n"},
        {"true", "Error message: (no message)\n"},
        {"nil", "Error message: (no message)\n"},
        {"print", "Error message: (no message)\n"},
    };
    m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, 1u << 20);
    for (const auto& c : cases)
    {
        CLogCapture log;
        // The churn ends once the call has allocated four times the limit: from then on every
        // allocation in the call is refused.
        EXPECT_EQ("went on", Run(std::string("<lua>local made, table = 'made before', {} "
                                             "pcall(function() while true do local t = {} end end) "
                                             "error(") +
                                 c.value + ", 0)</lua><lua>print('went on')</lua>"))
            << c.value;
        EXPECT_EQ(1u, log.CountOf("Error CLuaMetaText::Update in block:\n")) << c.value << log.Text();
        EXPECT_TRUE(log.Has(c.logged)) << c.value << log.Text();
    }
    m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, CLuaContext::DefaultMemoryLimit);
}

int g_BlockRuns = 0;

int CountBlockRun(lua_State*)
{
    ++g_BlockRuns;
    return 0;
}

// A block that reached the memory or the instruction limit costs it once: later updates, of
// this text or of another text of the context with the same block, give what it printed then
// without running it, and log nothing more. New limits run it again. A block that fails
// within the limits runs at every update.
TEST_F(ScriptTest, ABlockThatReachedALimitIsNotRunAgain)
{
    m_Context.RegisterFunction(CountBlockRun, "Ran");
    const struct
    {
        const char* block;
        int runs; // in three updates of one text and one of another
        const char* error;
    } cases[] = {
        {"Ran() print('spin ') while true do end", 1, "instructions in one call"},
        {"Ran() print('fill ') local t = {} while true do t[#t+1] = {} end", 1, "not enough memory"},
        {"Ran() print('caught ') pcall(function() local t = {} while true do t[#t+1] = {} end end)", 1, nullptr},
        {"Ran() print('plain ') error('within the limits')", 4, "within the limits"},
        {"Ran() print('deep ') local function f() return (string.gsub('ab', '.', f)) end f()", 1, "C stack overflow"},
    };
    m_Context.SetLimits(1000000, 1u << 20);
    for (const auto& c : cases)
    {
        g_BlockRuns = 0;
        CLogCapture log;
        const std::string text = std::string("<lua>") + c.block + "</lua>|<lua>print('next')</lua>";
        const std::string printed = std::string(c.block).substr(13, std::string(c.block).find("')") - 13);
        for (int update = 0; update < 3; ++update)
            EXPECT_EQ(printed + "|next", Run(text)) << c.block << " " << update;
        CLuaMetaText other;
        other.SetContext(&m_Context);
        other.SetText("<lua>" + std::string(c.block) + "</lua>");
        other.Parse();
        other.Update(MetaTextVariables());
        EXPECT_EQ(printed, other.GetText()) << c.block;
        EXPECT_EQ(c.runs, g_BlockRuns) << c.block;
        EXPECT_EQ(c.error ? size_t(c.runs) : 0u, log.CountOf("Error CLuaMetaText::Update in block:\n"))
            << c.block << log.Text();
        if (c.error)
        {
            EXPECT_EQ(size_t(c.runs), log.CountOf("Error message: ")) << c.block << log.Text();
            EXPECT_TRUE(log.Has(c.error)) << c.block << log.Text();
        }
    }
    // New limits: each block runs once more.
    g_BlockRuns = 0;
    m_Context.SetLimits(1000000, 1u << 20);
    Run(std::string("<lua>") + cases[0].block + "</lua>");
    EXPECT_EQ(1, g_BlockRuns);
    m_Context.SetLimits(CLuaContext::DefaultInstructionBudget, CLuaContext::DefaultMemoryLimit);
}

TEST(LuaLibraryPath, ExpandsTheNameAndSearchesWithThePatternOnly)
{
    struct Case
    {
        const char* pattern;
        const char* name;
        const char* path;
        const char* search;
    } cases[] = {
        {"?.lua", "BumpVS", "BumpVS.lua", ".*\\.lua"},
        {"?", "PhotoshopMathFP.lua", "PhotoshopMathFP.lua", ".*"},
        {"lib/?/?.lua", "a", "lib/a/a.lua", "lib/.*/.*\\.lua"},
        {"?", "(a|b)*+?[x]{2}^$\\", "(a|b)*+?[x]{2}^$\\", ".*"},
        {"(x)", "x", "(x)", "\\(x\\)"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.path, ExpandLuaLibraryPath(c.pattern, c.name)) << c.pattern << " " << c.name;
        EXPECT_EQ(c.search, LuaLibrarySearchPattern(c.pattern)) << c.pattern;
    }
}

int ReturnOne(lua_State* L)
{
    lua_pushnumber(L, 1);
    return 1;
}

int ReturnTwo(lua_State* L)
{
    lua_pushnumber(L, 2);
    return 1;
}

TEST(LuaContext, ResetRegistersFunctionsAgainInOrder)
{
    CLuaContext context;
    EXPECT_TRUE(context.GetVariableTableName().empty());
    context.RegisterFunction(ReturnOne, "f");
    context.RegisterFunction(ReturnTwo, "f");
    ASSERT_EQ(2u, context.GetFunctions().size());

    context.SetVariableTableName("Values");
    context.Reset();
    lua_State* L = context.GetState();
    ASSERT_EQ(0, luaL_dostring(L, "return f(), type(Values), type(getmetatable(Values).__index)"));
    EXPECT_EQ(2, lua_tonumber(L, -3));
    EXPECT_STREQ("table", lua_tostring(L, -2));
    EXPECT_STREQ("function", lua_tostring(L, -1));
}
} // namespace
