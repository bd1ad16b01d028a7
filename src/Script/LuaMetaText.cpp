/*
 * Turns a text with embedded Lua blocks into a result text. Parse splits the source at the open
 * and close markers into plain parts and code blocks, and Update runs each block in a CLuaContext,
 * collects what LuaPrint wrote during it and joins plain parts and block outputs in source order.
 * The script functions (LuaPrint, LuaPrintToLog, LoadLuaLibraries, LuaVariableIndex) reach the
 * running update only through the globals below, which Update fills before the blocks run and
 * clears after. CLuaContext owns the Lua state, meters each block's instructions with a count hook
 * and re-registers its functions after every reset. A block that hit a limit has its output
 * remembered and replayed instead of being run again.
 */
#include <Engine/Log.h>
#include <Engine/LuaMetaText.h>
#include <Engine/ScriptStack.h>
#include <Engine/Storage.h>

#include "LuaSandbox.h"

#include <lua.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

using namespace ScriptSandbox;

// Nothing here assigns it; it only prefixes each line LuaPrintToLog writes, followed by the block
// index.
std::string g_MetaTextName;

namespace
{
// Storage LoadLibrary searches; this file never frees it. While it is null no library runs, yet
// each expanded path is still marked as tried.
Storage::IStorage* g_LuaLibraryStorage = nullptr;
// Patterns in which every '?' stands for a library name, tried in the order they were added.
std::vector<std::string> g_LuaLibraryPaths;
// Expanded paths already tried in the current update. Update clears it, so a path runs at most
// once per update, and a failed or missing one is not retried until the next update.
std::set<std::string> g_LoadedLuaLibraries;
// Points at the caller's variables only while Update runs. When it is null, LuaVariableIndex
// answers 0 and records every name as missing.
const MetaTextVariables* g_MetaTextVariables = nullptr;
// Names a block read that the variables lacked; Update returns this set.
std::set<std::string> g_MetaTextMissingVariables;
// Text LuaPrint appended for the block now running; Update clears it before each block.
std::string g_MetaTextOutput;
// Index of the block now running, shown by LuaPrintToLog.
int32_t g_MetaTextBlockIndex = 0;

// Only strings and numbers are accepted, the two types lua_tolstring converts; nil, booleans and
// tables are refused.
bool IsTextArgument(lua_State* L, int index)
{
    int type = lua_type(L, index);
    return type == LUA_TSTRING || type == LUA_TNUMBER;
}

// Writes a text to the log exactly as it is, however long.
void LogVerbatim(const std::string& text)
{
    // Each piece goes through "%s", so a percent sign in the text is never read as a format. A
    // 10000-byte text is written as pieces of 4096, 4096 and 1808.
    const size_t chunk = 4096;
    for (size_t at = 0; at < text.size(); at += chunk)
        PrintToLog(&g_Log, "%s", text.substr(at, chunk).c_str());
}

// Every line feed not preceded by a carriage return becomes CR LF.
std::string ToCrLf(const std::string& text)
{
    std::string result;
    // Room for about one added CR per 16 bytes; a longer result simply grows the string.
    result.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i)
    {
        // The check looks at the input's previous byte. For example, "a\nb\r\nc" becomes
        // "a\r\nb\r\nc": the first LF gains a CR, while the second already follows one.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            result += '\r';
        result += text[i];
    }
    return result;
}

// Runs one library file in the calling state; false when it fails to load or run.
bool RunLibraryFile(lua_State* L, Storage::IStorageFile* file)
{
    uint32_t size = file->GetSize();
    // One byte more than the file, all zero, so the text is always terminated even when the file
    // is empty or the read falls short.
    std::vector<char> buffer(size_t(size) + 1, '\0');
    if (size)
        file->Read(buffer.data(), size);
    const char* text = buffer.data();
    // strlen stops at the first zero byte, so only the text before it is loaded. The chunk name is
    // the text itself.
    if (LoadText(L, text, std::strlen(text), text) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0)
    {
        // A failed load and a failed call each leave exactly one error value, which is dropped
        // here.
        lua_pop(L, 1);
        return false;
    }
    return true;
}

// Compares byte by byte after tolower on unsigned char; strings of different lengths are unequal
// at once.
bool EqualIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Searches and runs the libraries of one name; no Lua error is raised here. The storage is
// searched with the pattern alone (the name is never part of a regular expression, whose
// compiler recurses per character) and the names found are compared with the path as text.
void LoadLibrary(lua_State* L, const std::string& name)
{
    // Every pattern is tried, so one name can run several files, one per pattern.
    for (const std::string& pattern : g_LuaLibraryPaths)
    {
        std::string path = ExpandLuaLibraryPath(pattern, name);
        // The path is marked before the storage is checked, so a missing storage, no match or a
        // failing run all count as done for the rest of the update.
        if (!g_LoadedLuaLibraries.insert(path).second)
            continue;
        if (!g_LuaLibraryStorage)
            continue;
        std::vector<std::string> candidates;
        // The storage lists every file that fits the pattern with '?' as a wildcard; the exact
        // name is then checked as text.
        g_LuaLibraryStorage->FindFiles(LuaLibrarySearchPattern(pattern).c_str(), &candidates);
        for (const std::string& fileName : candidates)
        {
            // The pattern "libs/?.lua" with the name "Util" matches the file "libs/util.lua",
            // since case is ignored.
            if (!EqualIgnoringCase(fileName, path))
                continue;
            Storage::IStorageFile* file = g_LuaLibraryStorage->OpenFile(fileName.c_str());
            if (!file)
                continue;
            // Results a library leaves are dropped with the stack top.
            int top = lua_gettop(L);
            if (!RunLibraryFile(L, file))
                PrintToLog(&g_Log, "Error LoadLuaLibraries in file '%s' = %i \n", fileName.c_str(), 1);
            lua_settop(L, top);
            g_LuaLibraryStorage->CloseFile(file);
        }
    }
}
} // namespace

// ---------------------------------------------------------------------------
// Library search

void SetLuaLibraryStorage(Storage::IStorage* storage)
{
    // May be null; LoadLibrary then runs nothing.
    g_LuaLibraryStorage = storage;
}

void AddLuaLibraryPath(const std::string& pattern)
{
    // Duplicates are kept; a second equal pattern expands to a path already in the loaded set and
    // is skipped.
    g_LuaLibraryPaths.push_back(pattern);
}

const std::vector<std::string>& GetLuaLibraryPaths()
{
    return g_LuaLibraryPaths;
}

// "scripts/?.lua" with "ui" gives "scripts/ui.lua". Every '?' is replaced, and a pattern without
// one gives the same path for every name.
std::string ExpandLuaLibraryPath(const std::string& pattern, const std::string& name)
{
    std::string path;
    for (char c : pattern)
    {
        if (c == '?')
            path += name;
        else
            path += c;
    }
    return path;
}

// "scripts/?.lua" gives "scripts/.*\.lua": '?' becomes ".*" and each regular-expression
// metacharacter gets a backslash.
std::string LuaLibrarySearchPattern(const std::string& pattern)
{
    std::string expression;
    for (char c : pattern)
    {
        if (c == '?')
            expression += ".*";
        else
        {
            // strchr would match the terminator for '\0', so that byte is excluded explicitly.
            if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c))
                expression += '\\';
            expression += c;
        }
    }
    return expression;
}

// ---------------------------------------------------------------------------
// Script functions

int LuaPrint(lua_State* L)
{
    // Arguments are appended with no separator or line break. If the third argument is rejected,
    // the first two are already in the output.
    int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i)
    {
        if (!IsTextArgument(L, i))
            return luaL_error(L, "incorrect argument");
        size_t length = 0;
        const char* text = lua_tolstring(L, i, &length);
        // What a text's blocks print is kept with the text: it counts as the state's memory.
        HoldForScript(L, length, "print");
        g_MetaTextOutput.append(text, length);
    }
    return 0;
}

int LuaPrintToLog(lua_State* L)
{
    // Each argument becomes its own log line, prefixed by the text's name and the block index.
    int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i)
    {
        if (!IsTextArgument(L, i))
            return luaL_error(L, "incorrect argument");
        size_t length = 0;
        const char* text = lua_tolstring(L, i, &length);
        // The charge caps the text at LogMessageBufferSize and adds the name plus 16 bytes for the
        // prefix.
        LogForScript(L, std::min(length, LogMessageBufferSize) + g_MetaTextName.size() + 16, "PrintToLog");
        PrintToLog(&g_Log, "%s(%i) ", g_MetaTextName.c_str(), int(g_MetaTextBlockIndex));
        PrintToLog(&g_Log, "- %s \n", text);
    }
    return 0;
}

int LoadLuaLibraries(lua_State* L)
{
    // Names are handled in argument order. A rejected argument raises the error after the names
    // before it have already run.
    int count = lua_gettop(L);
    for (int i = 1; i <= count; ++i)
    {
        if (!IsTextArgument(L, i))
            return luaL_error(L, "incorrect argument");
        size_t length = 0;
        const char* text = lua_tolstring(L, i, &length);
        // The names asked for are kept until the update ends.
        bool known = true;
        {
            const std::string name(text, length);
            for (const std::string& pattern : g_LuaLibraryPaths)
                known = known && g_LoadedLuaLibraries.count(ExpandLuaLibraryPath(pattern, name)) != 0;
        }
        if (!known)
            HoldForScript(L, g_LuaLibraryPaths.size() * (length + 64), "require");
        LoadLibrary(L, std::string(text, length));
    }
    return 0;
}

int LuaVariableIndex(lua_State* L)
{
    // Called as the variable table's __index with the table and the key. A key that is neither
    // string nor number yields 0 and is not recorded.
    int32_t value = 0;
    if (IsTextArgument(L, 2))
    {
        // A copy: converting a number key in place would change the caller's key.
        lua_pushvalue(L, 2);
        size_t length = 0;
        const char* text = lua_tolstring(L, -1, &length);
        std::string name(text, length);
        lua_pop(L, 1);
        MetaTextVariables::const_iterator found;
        if (g_MetaTextVariables && (found = g_MetaTextVariables->find(name)) != g_MetaTextVariables->end())
            value = found->second ? *found->second : 0;
        else
            g_MetaTextMissingVariables.insert(name);
    }
    lua_pushnumber(L, lua_Number(value));
    return 1;
}

// ---------------------------------------------------------------------------
// CLuaContext

namespace
{
// Instructions between two looks at the budget.
const int HookInterval = 1000;
} // namespace

// The state opens at once. If that fails, the state stays null, RunBlock answers false and Update
// reports "no script context".
CLuaContext::CLuaContext()
    : CScriptMemory(DefaultMemoryLimit), m_pState(nullptr), m_nInstructionBudget(DefaultInstructionBudget),
      m_nInstructionsLeft(DefaultInstructionBudget)
{
    Open();
}

// Remembered outputs are dropped because an output cut at the old limits need not match the new
// ones. StartCall then refills the budget.
void CLuaContext::SetLimits(int64_t instructionBudget, size_t memoryLimit)
{
    m_nInstructionBudget = instructionBudget;
    SetLimit(memoryLimit);
    m_blocksAtLimit.clear();
    StartCall();
}

// Must precede each run. Without a state only the counter is refilled; with one, the hook is
// reinstalled at the normal interval, undoing the per-instruction hook CountHook sets once the
// budget runs out.
void CLuaContext::StartCall()
{
    m_nInstructionsLeft = m_nInstructionBudget;
    if (!m_pState)
        return;
    lua_sethook(m_pState, CountHook, LUA_MASKCOUNT, HookInterval);
    CScriptMemory::StartCall(m_pState);
}

// On failure the error value is left on the stack for the caller, which Update reads and then
// removes. The chunk name is the code itself.
bool CLuaContext::RunBlock(const std::string& code)
{
    if (!m_pState)
        return false;
    StartCall();
    Apply();
    const bool ok = LoadText(m_pState, code.c_str(), std::strlen(code.c_str()), code.c_str()) == 0 &&
                    lua_pcall(m_pState, 0, LUA_MULTRET, 0) == 0;
    Release();
    return ok;
}

bool CLuaContext::ReachedLimit() const
{
    // Any of the three exhaustions counts, whether or not the block failed because of it.
    return m_nInstructionsLeft <= 0 || WasRefused() || WasStackRefused();
}

const std::string* CLuaContext::FindBlockAtLimit(const std::string& code) const
{
    // Keyed by the exact code text, so any change to a block's code runs it again.
    std::map<std::string, std::string>::const_iterator found = m_blocksAtLimit.find(code);
    return found == m_blocksAtLimit.end() ? nullptr : &found->second;
}

void CLuaContext::RememberBlockAtLimit(const std::string& code, const std::string& output)
{
    // A later call for the same code replaces the earlier output.
    m_blocksAtLimit[code] = output;
}

// Counts the instructions of the running call; past the budget every further
// instruction raises the error, so a script that catches it still ends.
void CLuaContext::CountHook(lua_State* L, lua_Debug*)
{
    // The C stack check comes first, so a deep native recursion stops even when the budget is not
    // spent.
    if (ScriptCStackLow(L, ScriptCStackHookMargin))
        luaL_error(L, "C stack overflow");
    CScriptMemory* memory = CScriptMemory::Of(L);
    if (!memory)
        return;
    CLuaContext* self = static_cast<CLuaContext*>(memory);
    // The budget is spent in steps of 1000. With a budget of 2500 it reads 1500, 500 and then
    // -500, so the stop comes at about 3000 instructions.
    self->m_nInstructionsLeft -= HookInterval;
    if (self->m_nInstructionsLeft > 0)
        return;
    // From here the hook fires on every instruction.
    lua_sethook(L, CountHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "script stopped: more than %d instructions in one call", int(self->m_nInstructionBudget));
}

CLuaContext::~CLuaContext()
{
    Close();
}

void CLuaContext::Open()
{
    // Each Open makes a fresh state, so nothing a script stored survives a Reset.
    m_pState = NewState();
    if (!m_pState)
    {
        PrintToLog(&g_Log, "Error: Can't create a Lua state\n");
        return;
    }
    // The interpreter only: compiled loops would run past the instruction hook.
    luaJIT_setmode(m_pState, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    // The budget and hook are set before the libraries open, so opening them already runs under
    // the limits.
    StartCall();
    OpenLibrary(m_pState, luaopen_base, "");
    OpenLibrary(m_pState, luaopen_table, LUA_TABLIBNAME);
    OpenLibrary(m_pState, luaopen_math, LUA_MATHLIBNAME);
    OpenLibrary(m_pState, luaopen_string, LUA_STRLIBNAME);
    OpenLibrary(m_pState, luaopen_os, LUA_OSLIBNAME);
    RestrictLibraries(m_pState);
}

void CLuaContext::Close()
{
    if (m_pState)
        lua_close(m_pState);
    // Cleared even when no state existed, so Close may be called twice.
    m_pState = nullptr;
}

void CLuaContext::RegisterFunction(lua_CFunction function, const std::string& name)
{
    // Kept so that Reset can register it again on the new state. If a name is given twice, the
    // later function wins, because registration follows the list's order.
    m_functions.push_back(Function(function, name));
    if (!m_pState)
        return;
    lua_pushcfunction(m_pState, function);
    lua_setglobal(m_pState, name.c_str());
}

void CLuaContext::SetVariableTable(const std::string& name)
{
    // The table is built at once when a state exists, and again by every Reset.
    m_variableTableName = name;
    BuildVariableTable();
}

void CLuaContext::BuildVariableTable()
{
    if (m_variableTableName.empty() || !m_pState)
        return;
    lua_State* L = m_pState;
    // A fresh empty table. Reads of absent keys go to LuaVariableIndex; a value a script assigns
    // is stored in the table and read back directly until the next Reset.
    lua_newtable(L);
    lua_setglobal(L, m_variableTableName.c_str());
    lua_pushcfunction(L, LuaVariableIndex);
    // The index function is also a global, through which the metatable below gets it.
    lua_setglobal(L, "__variable_index");

    lua_getglobal(L, m_variableTableName.c_str());
    lua_newtable(L);
    lua_getglobal(L, "__variable_index");
    lua_setfield(L, -2, "__index");
    lua_setmetatable(L, -2);
    // Only the table is left on the stack here, and this pop removes it, so the stack ends as it
    // began.
    lua_pop(L, 1);
}

void CLuaContext::Reset()
{
    // New state first, then the variable table, then the registered functions; a function
    // registered under the table's name would replace the table.
    Close();
    Open();
    BuildVariableTable();
    if (!m_pState)
        return;
    for (const Function& function : m_functions)
    {
        lua_pushcfunction(m_pState, function.first);
        lua_setglobal(m_pState, function.second.c_str());
    }
}

// ---------------------------------------------------------------------------
// CLuaMetaText

CLuaMetaText::CLuaMetaText() : m_updated(false), m_pContext(nullptr), m_openMarker("<lua>"), m_closeMarker("</lua>")
{
}

void CLuaMetaText::SetText(const std::string& text)
{
    // The source is not parsed here; Parse must run before Update sees the new blocks.
    m_source = text;
    m_updated = false;
}

void CLuaMetaText::ClearResult()
{
    m_result.clear();
    m_updated = false;
}

void CLuaMetaText::Parse()
{
    // All three lists are rebuilt, so the indices in m_pieces always refer to the current plain
    // parts and blocks.
    m_plainParts.clear();
    m_blocks.clear();
    m_pieces.clear();

    // A block runs from an open marker to the first close marker after it.
    // Plain searching: a regular expression recurses per character and long
    // blocks would exhaust the stack.
    size_t position = 0;
    for (;;)
    {
        // "a<lua>x</lua>b<lua>y" gives the plain part "a", the block "x" and the plain part
        // "b<lua>y". An open marker without a close ends the search and stays plain text.
        size_t open = m_source.find(m_openMarker, position);
        if (open == std::string::npos)
            break;
        size_t codeStart = open + m_openMarker.size();
        // A second open marker before the close belongs to the code: "<lua>a<lua>b</lua>" is one
        // block "a<lua>b".
        size_t close = m_source.find(m_closeMarker, codeStart);
        if (close == std::string::npos)
            break;
        if (open > position)
        {
            m_plainParts.push_back(m_source.substr(position, open - position));
            m_pieces.push_back({false, int32_t(m_plainParts.size() - 1)});
        }
        // The output stays empty until Update runs the block.
        m_blocks.push_back({m_source.substr(codeStart, close - codeStart), std::string()});
        m_pieces.push_back({true, int32_t(m_blocks.size() - 1)});
        position = close + m_closeMarker.size();
    }
    if (position < m_source.size())
    {
        m_plainParts.push_back(m_source.substr(position));
        m_pieces.push_back({false, int32_t(m_plainParts.size() - 1)});
    }
}

const std::set<std::string>& CLuaMetaText::Update(const MetaTextVariables& variables)
{
    // A fresh state per update, and only when there is code to run.
    if (!m_blocks.empty() && m_pContext)
        m_pContext->Reset();
    g_LoadedLuaLibraries.clear();
    g_MetaTextMissingVariables.clear();
    g_MetaTextVariables = &variables;

    lua_State* L = m_pContext ? m_pContext->GetState() : nullptr;
    for (size_t i = 0; i < m_blocks.size(); ++i)
    {
        LuaBlock& block = m_blocks[i];
        g_MetaTextOutput.clear();
        g_MetaTextBlockIndex = int32_t(i);
        if (L)
        {
            // A block that reached a limit before is not run again; its old output is reused even
            // if the variables changed.
            if (const std::string* output = m_pContext->FindBlockAtLimit(block.code))
            {
                block.output = *output;
                continue;
            }
        }
        std::string error = "no script context";
        bool failed = true;
        bool reachedLimit = false;
        if (L)
        {
            int top = lua_gettop(L);
            failed = !m_pContext->RunBlock(block.code);
            reachedLimit = m_pContext->ReachedLimit();
            // Outside the call the limits no longer apply: converting an error value of any
            // type is never refused.
            if (failed)
            {
                const char* message = lua_tostring(L, -1);
                error = message ? message : "(no message)";
            }
            // Restores the stack, dropping the error value and anything else the block left.
            lua_settop(L, top);
        }
        if (failed)
        {
            PrintToLog(&g_Log, "Error CLuaMetaText::Update in block:\n");
            LogVerbatim(block.code);
            PrintToLog(&g_Log, "\n");
            PrintToLog(&g_Log, "Error message: %s\n", error.c_str());
        }
        // The output is kept even after a failure, so text printed before the error still appears.
        block.output = ToCrLf(g_MetaTextOutput);
        if (reachedLimit)
            m_pContext->RememberBlockAtLimit(block.code, block.output);
    }
    g_MetaTextOutput.clear();
    g_MetaTextVariables = nullptr;

    m_result.clear();
    for (const MetaTextPiece& piece : m_pieces)
        m_result += piece.isBlock ? m_blocks[piece.index].output : m_plainParts[piece.index];
    m_updated = true;
    // The reference is to a set that the next Update clears.
    return g_MetaTextMissingVariables;
}
