#pragma once

#include <windows.h>

#include <map>
#include <string>

// Name and value vocabularies of effect descriptions. Every table maps an
// upper-case name to its Direct3D value, in byte order, and is built once per
// process on first use.
namespace EffectTables
{
typedef std::map<std::string, DWORD> NameTable;

// How the Value of a state reads.
enum ValueKind
{
    ValueNames,         // one name of the state's value table
    ValueInteger,       // "%i", else "0x%x"
    ValueFloat,         // "%f", stored as the float's bits
    ValueBoolean,       // TRUE or FALSE
    ValueTexCoordIndex  // integer, else a coordinate-generation name
};

struct StateInfo
{
    DWORD m_state;
    ValueKind m_kind;
    const NameTable* m_pValues; // for ValueNames
};

typedef std::map<std::string, StateInfo> StateTable;

const StateTable& TextureStageStates();
const StateTable& SamplerStates();
const StateTable& RenderStates();
const NameTable& Transforms();
const NameTable& TexCoordGenerations();
const NameTable& DeclarationTypes();
const NameTable& DeclarationUsages();

// Whole-text lookup of an upper-case copy of the text.
template <class Table>
const typename Table::mapped_type* Find(const Table& table, const char* text);

// The table's names joined with ", ".
template <class Table>
std::string JoinNames(const Table& table);

// Reads a state value by the state's kind; on failure gives the text of what was expected.
bool ParseStateValue(const StateInfo& state, const char* text, DWORD& value, std::string& expected);

bool ParseInteger(const char* text, DWORD& value);
bool ParseFloatBits(const char* text, DWORD& value);
bool ParseBoolean(const char* text, DWORD& value);

std::string ToUpper(const char* text);
bool EqualNoCase(const char* a, const char* b);

template <class Table>
const typename Table::mapped_type* Find(const Table& table, const char* text)
{
    typename Table::const_iterator found = table.find(ToUpper(text));
    return found == table.end() ? nullptr : &found->second;
}

template <class Table>
std::string JoinNames(const Table& table)
{
    std::string names;
    for (const typename Table::value_type& entry : table)
    {
        if (!names.empty())
            names += ", ";
        names += entry.first;
    }
    return names;
}
} // namespace EffectTables
