#pragma once

#include <Engine/ScriptMemory.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct lua_State;
struct lua_Debug;
typedef int (*lua_CFunction)(lua_State* L);

namespace Storage
{
class IStorage;
}

// A small Lua state for scripted texts. Scripts get the base library without
// dofile, loadfile and newproxy, the table, math and string libraries and os.time,
// os.clock and os.date; chunks load as text only, never as bytecode. The limits apply while
// a block loads and runs (the state's memory record is its base); the program's own calls on
// the state are never refused memory.
class CLuaContext : private CScriptMemory
{
public:
    typedef std::pair<lua_CFunction, std::string> Function;

    CLuaContext();
    ~CLuaContext();
    CLuaContext(const CLuaContext&) = delete;
    CLuaContext& operator=(const CLuaContext&) = delete;

    // Remembers the function and sets the global of that name to it; a later
    // registration of the same name wins, now and after every reset.
    void RegisterFunction(lua_CFunction function, const std::string& name);
    // Names the variable table and builds it; an empty name means none.
    void SetVariableTable(const std::string& name);
    void SetVariableTableName(const std::string& name) { m_variableTableName = name; }
    void BuildVariableTable();
    // A fresh state with the same libraries, variable table and functions.
    void Reset();

    lua_State* GetState() const { return m_pState; }
    const std::string& GetVariableTableName() const { return m_variableTableName; }
    const std::vector<Function>& GetFunctions() const { return m_functions; }

    // Limits of the scripts: Lua instructions one call may run, bytes the state may hold.
    // One call may also allocate four times the bytes the state may hold, which bounds the
    // work of library functions that copy (a loop growing a string by concatenation).
    // A script past any limit fails with a Lua error.
    static constexpr int64_t DefaultInstructionBudget = 20000000;
    static constexpr size_t DefaultMemoryLimit = CScriptMemory::DefaultLimit;
    // New limits also forget the blocks that reached the old ones.
    void SetLimits(int64_t instructionBudget, size_t memoryLimit);
    // Gives the next protected call the whole instruction budget; after a refused allocation
    // it first collects the garbage.
    void StartCall();
    size_t GetMemoryUsed() const { return GetUsed(); }

    // Loads and runs a block's code as a new call, within the limits; false when it failed,
    // with its error value on the stack.
    bool RunBlock(const std::string& code);
    // Whether the last block reached the memory, the instruction or the C stack limit.
    bool ReachedLimit() const;
    // A block that reached a limit costs it once: what it printed then, by its code, for every
    // text of the context; null for a block that never reached one.
    const std::string* FindBlockAtLimit(const std::string& code) const;
    void RememberBlockAtLimit(const std::string& code, const std::string& output);

private:
    void Open();
    void Close();
    static void CountHook(lua_State* L, lua_Debug* ar);

    lua_State* m_pState;
    std::vector<Function> m_functions;
    std::string m_variableTableName;
    int64_t m_nInstructionBudget;
    int64_t m_nInstructionsLeft;
    std::map<std::string, std::string> m_blocksAtLimit;
};

// Variable values handed to an update: name to the address of the value (may be null).
typedef std::map<std::string, const int32_t*> MetaTextVariables;

// A text with Lua blocks between "<lua>" and "</lua>". An update runs every
// block and rebuilds the text with each block replaced by what it printed. A block that once
// reached a limit of the context is not run again; it gives what it printed then.
class CLuaMetaText
{
public:
    struct LuaBlock
    {
        std::string code;
        std::string output;
    };
    struct MetaTextPiece
    {
        bool isBlock;
        int32_t index;
    };

    CLuaMetaText();

    void SetContext(CLuaContext* context) { m_pContext = context; }
    CLuaContext* GetContext() const { return m_pContext; }
    void SetText(const std::string& text);
    const std::string& GetSource() const { return m_source; }
    void Parse();
    bool HasBlocks() const { return !m_blocks.empty(); }

    // Runs every block with the given variables (a fresh state when there are
    // blocks) and returns the names the scripts read but the map lacks.
    const std::set<std::string>& Update(const MetaTextVariables& variables);

    const std::string& GetText() const { return m_result; }
    bool IsUpdated() const { return m_updated; }
    void ClearResult();

    const std::vector<std::string>& GetPlainParts() const { return m_plainParts; }
    const std::vector<LuaBlock>& GetBlocks() const { return m_blocks; }
    const std::vector<MetaTextPiece>& GetPieces() const { return m_pieces; }

private:
    bool m_updated;
    CLuaContext* m_pContext;
    std::string m_openMarker;
    std::string m_closeMarker;
    std::string m_source;
    std::string m_result;
    std::vector<std::string> m_plainParts;
    std::vector<LuaBlock> m_blocks;
    std::vector<MetaTextPiece> m_pieces;
};

// Where "require" finds libraries: one storage and patterns in which "?"
// stands for the requested name.
void SetLuaLibraryStorage(Storage::IStorage* storage);
void AddLuaLibraryPath(const std::string& pattern);
const std::vector<std::string>& GetLuaLibraryPaths();
// The pattern with every "?" replaced by the name: the file a require looks for.
std::string ExpandLuaLibraryPath(const std::string& pattern, const std::string& name);
// The expression that lists a pattern's candidates: "?" matches any name, the rest is literal.
std::string LuaLibrarySearchPattern(const std::string& pattern);

// The name that log lines of scripts carry; set before each update.
extern std::string g_MetaTextName;

// Script functions: "PrintToLog", "require", "print" and the variable table's "__index".
int LuaPrintToLog(lua_State* L);
int LoadLuaLibraries(lua_State* L);
int LuaPrint(lua_State* L);
int LuaVariableIndex(lua_State* L);
