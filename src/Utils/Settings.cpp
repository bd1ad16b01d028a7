/*
 * Keeps settings as a tree of named values, each holding a float, an int, a string, a child node
 * or nothing, and moves the tree to and from the registry and a text file. Paths use '/' to step
 * through child nodes; Get creates missing nodes on the way, and each child node maps to a
 * registry sub-key of the same name. Registry values are written as REG_SZ text of the form
 * "<kind>: <text>" that ParseValue reads back. While loading top-level values, names listed in
 * SettingRanges are checked as whole numbers within bounds, with problems collected as warning
 * lines and damaged names. For the product's machine key, the copy under HKEY_CURRENT_USER is
 * loaded after the machine key, and saving goes through WriteMachineOrUserCopy.
 */
#include "Engine/Settings.h"

#include "Engine/SystemHelpers.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace
{
// Splits at the first '/': "a/b/c" gives head "a" and rest "b/c"; a path with no slash is all head
// with an empty rest, which the callers take as the last step.
void SplitPath(const std::string& path, std::string& head, std::string& rest)
{
    size_t slash = path.find('/');
    if (slash == std::string::npos)
    {
        head = path;
        rest.clear();
    }
    else
    {
        head = path.substr(0, slash);
        rest = path.substr(slash + 1);
    }
}

// "<kind>: <text>" with the text formatted at whatever length it needs.
std::string FormatValue(const SettingsValue& value)
{
    // A float at its largest prints under 50 characters with %f, so 512 never cuts the text.
    char number[512];
    switch (value.GetKind())
    {
    case SettingsValue::KindFloat:
        // The kind's own number leads the text; ParseValue accepts only a leading digit 1 to 3.
        snprintf(number, sizeof(number), "%u: %f", value.GetKind(), value.GetFloat());
        return number;
    case SettingsValue::KindInt:
        snprintf(number, sizeof(number), "%u: %i", value.GetKind(), value.GetInt());
        return number;
    case SettingsValue::KindString:
        // An empty string is stored too, so that clearing a setting sticks.
        return "3: " + value.GetString();
    // Unset and node values give an empty string; SaveToKey skips both before calling this.
    default:
        return std::string();
    }
}

// Bounds for top-level registry values that must be whole numbers: name, minimum, maximum, and
// whether the name followed by digits also matches. Only UseDesktopRes sets the last flag, so
// "UseDesktopRes1" is checked against 0..1 while "ShowFPS1" is not checked at all.
const SettingRange SettingRanges[] = {
    {"GraphicsQuality", 0, 4, false},
    {"GammaControl", 0, 100, false},
    {"SoundsVolumePercentage", 0, 100, false},
    {"MusicVolumePercentage", 0, 100, false},
    {"MonitorAspectRatio", 0, 5, false},
    // Switches.
    {"ShowFPS", 0, 1, false},
    {"DisableOnMouseActivate", 0, 1, false},
    {"DisableSound", 0, 1, false},
    {"DisableMusic", 0, 1, false},
    {"UsePlaylist", 0, 1, false},
    {"WidescreenMode", 0, 1, false},
    {"ShowBlackScreens", 0, 1, false},
    {"EnableMultiMonitorMode", 0, 1, false},
    {"HighQualityTextures", 0, 1, false},
    {"EnableAntialiasing", 0, 1, false},
    {"DisableMonitorSleep", 0, 1, false},
    {"DisableAnisotropicFiltering", 0, 1, false},
    {"SoundsInWallpaper", 0, 1, false},
    {"MusicInWallpaper", 0, 1, false},
    {"UseDesktopRes", 0, 1, true},
};

// The stored text for a log line, cut where it is long.
std::string Quoted(const std::string& data)
{
    // A 100-character text logs as its first 64 characters followed by "..." between quotes; 64
    // characters or fewer log whole.
    const size_t limit = 64;
    return "\"" + (data.size() > limit ? data.substr(0, limit) + "..." : data) + "\"";
}

bool IsTextType(DWORD type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The stored value for a log line: a text quoted, another registry type by its name and data.
std::string Described(DWORD type, const char* data, DWORD size)
{
    // Reads at most size bytes, stopping at the first NUL.
    if (IsTextType(type))
        return Quoted(std::string(data, strnlen(data, size)));
    // A number type shows as a number only when its data has exactly the type's width; otherwise
    // it falls through to the hex dump below.
    if (type == REG_DWORD && size == sizeof(DWORD))
    {
        DWORD number;
        memcpy(&number, data, sizeof(number));
        return "REG_DWORD " + std::to_string(number);
    }
    if (type == REG_QWORD && size == sizeof(unsigned long long))
    {
        unsigned long long number;
        memcpy(&number, data, sizeof(number));
        return "REG_QWORD " + std::to_string(number);
    }
    std::string text = type == REG_BINARY ? "REG_BINARY"
                       : type == REG_NONE ? "REG_NONE"
                                          : "type " + std::to_string(type);
    // At most 16 bytes are dumped: a 20-byte REG_BINARY shows 16 pairs such as " 0a", then " ...".
    // hex holds a space, two digits and the NUL.
    const DWORD limit = 16;
    char hex[4];
    for (DWORD i = 0; i < size && i < limit; ++i)
    {
        snprintf(hex, sizeof(hex), " %02x", static_cast<unsigned char>(data[i]));
        text += hex;
    }
    if (size > limit)
        text += " ...";
    else if (size == 0)
        text += " (empty)";
    return text;
}

// Reads "<kind>: <text>" as stored by FormatValue; false for any other text. A number that does not
// read is 0 and clears numberRead.
bool ParseValue(const std::string& data, SettingsValue& value, bool& numberRead)
{
    // numberRead starts true, so strings and well-formed numbers leave it set.
    numberRead = true;
    // The first three characters must be a digit 1 to 3, a colon and a space, so "2:5" and "4: 1"
    // both return false.
    if (data.size() < 3 || data[0] < '1' || data[0] > '3' || data[1] != ':' || data[2] != ' ')
        return false;
    size_t start = 3;
    while (start < data.size() && isspace(static_cast<unsigned char>(data[start])))
        ++start;
    // The text runs to the first tab or, when there is none, to the end, because substr caps the
    // oversized count that npos minus start gives.
    std::string text = data.substr(start, data.find('\t', start) - start);
    switch (data[0])
    {
    case '1':
    {
        float number = 0.0f;
        // Trailing text after a number is ignored, so "1: 2.5x" gives 2.5.
        if (sscanf(text.c_str(), "%f", &number) != 1)
        {
            number = 0.0f;
            numberRead = false;
        }
        value = SettingsValue(number);
        break;
    }
    case '2':
    {
        // Base from the prefix: 0x hexadecimal, 0 octal.
        char* end = nullptr;
        // strtol reads "0x1F" as 31 and "010" as 8; text after the digits is ignored.
        value = SettingsValue(static_cast<int>(strtol(text.c_str(), &end, 0)));
        // numberRead is false only when strtol consumed nothing, as for "2: abc", which still
        // stores 0.
        numberRead = end != text.c_str();
        break;
    }
    default:
        value = SettingsValue(text);
        break;
    }
    return true;
}
}

// Strips trailing digits to find a per-adapter base name: for "UseDesktopRes2", digits stops at
// 13, the length of "UseDesktopRes". Entries are tried in table order, each first by exact name,
// then, only when flagged per-adapter, as the base plus at least one digit. Returns nullptr when
// no entry matches.
const SettingRange* FindSettingRange(const std::string& name)
{
    size_t digits = name.size();
    while (digits > 0 && isdigit(static_cast<unsigned char>(name[digits - 1])))
        --digits;
    for (const SettingRange& range : SettingRanges)
    {
        if (name == range.m_szName)
            return &range;
        if (range.m_bPerAdapter && digits < name.size() && name.compare(0, digits, range.m_szName) == 0 &&
            digits == strlen(range.m_szName))
            return &range;
    }
    return nullptr;
}

// Every constructor zeroes the fields its kind does not use, and the getters check the kind before
// reading any field.
SettingsValue::SettingsValue()
    : m_fValue(0.0f)
    , m_nValue(0)
    , m_nKind(KindUnset)
{
}

SettingsValue::SettingsValue(float value)
    : m_fValue(value)
    , m_nValue(0)
    , m_nKind(KindFloat)
{
}

SettingsValue::SettingsValue(int value)
    : m_fValue(0.0f)
    , m_nValue(value)
    , m_nKind(KindInt)
{
}

SettingsValue::SettingsValue(const std::string& value)
    : m_fValue(0.0f)
    , m_nValue(0)
    , m_strValue(value)
    , m_nKind(KindString)
{
}

SettingsValue::SettingsValue(const char* value)
    : m_fValue(0.0f)
    , m_nValue(0)
    , m_strValue(value ? value : "")
    , m_nKind(KindString)
{
}

SettingsValue::SettingsValue(SettingsNode* node)
    : m_pNode(node)
    , m_fValue(0.0f)
    , m_nValue(0)
    , m_nKind(KindNode)
{
}

// Each getter returns its field only for its own kind and a zero, empty or null result otherwise,
// so an int read with GetFloat gives 0.0f.
float SettingsValue::GetFloat() const
{
    return m_nKind == KindFloat ? m_fValue : 0.0f;
}

int SettingsValue::GetInt() const
{
    return m_nKind == KindInt ? m_nValue : 0;
}

bool SettingsValue::GetBool() const
{
    // True only for a non-zero int; a float or string never reads as true.
    return m_nKind == KindInt && m_nValue != 0;
}

std::string SettingsValue::GetString() const
{
    return m_nKind == KindString ? m_strValue : std::string();
}

SettingsNode* SettingsValue::GetNode() const
{
    return m_nKind == KindNode ? m_pNode.get() : nullptr;
}

// A 32-bit process under WOW64 uses the registry's 64-bit view for every key this tree reads and
// writes.
SettingsNode::SettingsNode()
    : m_bUse64BitView(IsWow64())
{
}

// Walks the path one head at a time. A missing last step is inserted as an unset value and
// returned, so even a read of an absent name adds it; a missing middle step creates a child node.
// An existing middle step that is not a node throws KeyNotFound. On an empty tree,
// Get("Video/Gamma") makes node "Video" and returns its new unset "Gamma".
SettingsValue& SettingsNode::Get(const std::string& path)
{
    std::string head, rest;
    SplitPath(path, head, rest);
    auto found = m_Entries.find(head);
    if (found == m_Entries.end())
    {
        if (rest.empty())
            return m_Entries[head];
        SettingsNode* child = new SettingsNode();
        m_Entries[head] = SettingsValue(child);
        return child->Get(rest);
    }
    if (rest.empty())
        return found->second;
    SettingsNode* child = found->second.GetNode();
    if (!child)
        throw Node::KeyNotFound(path);
    return child->Get(rest);
}

// Get(path) runs first, so path is added as an unset entry even when the fallback is returned;
// only an unset value counts as missing, not a zero int.
SettingsValue& SettingsNode::GetWithFallback(const std::string& path, const std::string& fallbackPath)
{
    SettingsValue& value = Get(path);
    if (value.GetKind() != SettingsValue::KindUnset)
        return value;
    return Get(fallbackPath);
}

// Unlike Get, this never adds entries: an absent step or a non-node middle step gives false, and
// the last step must have exactly the given kind.
bool SettingsNode::HasValue(const std::string& path, unsigned kind) const
{
    std::string head, rest;
    SplitPath(path, head, rest);
    auto found = m_Entries.find(head);
    if (found == m_Entries.end())
        return false;
    if (rest.empty())
        return found->second.GetKind() == kind;
    const SettingsNode* child = found->second.GetNode();
    return child && child->HasValue(rest, kind);
}

// Outside the product's machine key, the tree is written where asked. For that key, the machine
// copy is written first, and the user copy too when the same key already exists under
// HKEY_CURRENT_USER or the machine write fails.
bool SettingsNode::SaveToRegistry(HKEY parent, const std::string& subKey) const
{
    if (!IsProductMachineKey(parent, subKey.c_str()))
        return SaveToKey(parent, subKey);
    return WriteMachineOrUserCopy([&](HKEY where) { return SaveToKey(where, subKey); },
                                  RegistryKeyExists(HKEY_CURRENT_USER, subKey.c_str(), m_bUse64BitView));
}

// Child nodes become sub-keys by recursion, unset entries are skipped, and every other value is
// written as REG_SZ text from FormatValue, in the map's order. The first failed sub-key or value
// closes the key and returns false, leaving what was already written in place.
bool SettingsNode::SaveToKey(HKEY parent, const std::string& subKey) const
{
    HKEY key;
    // Creating the child nodes' sub-keys needs KEY_CREATE_SUB_KEY on this key.
    REGSAM access = KEY_SET_VALUE | KEY_CREATE_SUB_KEY | (m_bUse64BitView ? KEY_WOW64_64KEY : 0);
    if (RegCreateKeyExA(parent, subKey.c_str(), 0, const_cast<char*>(""), REG_OPTION_NON_VOLATILE, access, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    for (const auto& entry : m_Entries)
    {
        const SettingsValue& value = entry.second;
        if (value.GetKind() == SettingsValue::KindNode)
        {
            if (!value.GetNode()->SaveToKey(key, entry.first))
            {
                RegCloseKey(key);
                return false;
            }
            continue;
        }
        if (value.GetKind() == SettingsValue::KindUnset)
            continue;
        std::string text = FormatValue(value);
        if (RegSetValueExA(key, entry.first.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size())) != ERROR_SUCCESS)
        {
            RegCloseKey(key);
            return false;
        }
    }
    // Flushing before the close writes the values to disk now instead of when the system chooses.
    RegFlushKey(key);
    RegCloseKey(key);
    return true;
}

// For the product's machine key, both copies load into this one tree with the machine key first,
// so a value under HKEY_CURRENT_USER replaces the machine's. The result is true when either load
// succeeds; warnings and damaged collect from both passes.
bool SettingsNode::LoadFromRegistry(HKEY parent, const std::string& subKey, std::vector<std::string>* warnings,
                                    std::vector<std::string>* damaged)
{
    if (!IsProductMachineKey(parent, subKey.c_str()))
        return LoadFromKey(parent, subKey, warnings, damaged, true);
    const bool machine = LoadFromKey(parent, subKey, warnings, damaged, true);
    const bool user = LoadFromKey(HKEY_CURRENT_USER, subKey, warnings, damaged, true);
    return machine || user;
}

// Reads sub-keys first, each into a child node, then the key's values. An entry of the same name
// that is not a node is replaced by an empty node before the recursion. A sub-key that fails makes
// this call return false at once, leaving this key's values unread. Ranges apply only when
// topLevel is true, so values inside sub-keys are never range-checked.
bool SettingsNode::LoadFromKey(HKEY parent, const std::string& subKey, std::vector<std::string>* warnings,
                               std::vector<std::string>* damaged, bool topLevel)
{
    HKEY key;
    REGSAM access = KEY_READ | (m_bUse64BitView ? KEY_WOW64_64KEY : 0);
    if (RegOpenKeyExA(parent, subKey.c_str(), 0, access, &key) != ERROR_SUCCESS)
        return false;
    DWORD valueCount = 0, maxNameLength = 0, maxDataSize = 0;
    // The value count and the longest name and data size the buffers below; if this query fails,
    // nothing is read.
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount, &maxNameLength,
                         &maxDataSize, nullptr, nullptr) != ERROR_SUCCESS)
    {
        RegCloseKey(key);
        return false;
    }

    char subKeyName[2048];
    // RegEnumKeyA returns an error past the last sub-key, which ends the loop.
    for (DWORD index = 0; RegEnumKeyA(key, index, subKeyName, sizeof(subKeyName)) == ERROR_SUCCESS; ++index)
    {
        auto found = m_Entries.find(subKeyName);
        if (found == m_Entries.end() || found->second.GetKind() != SettingsValue::KindNode)
            m_Entries[subKeyName] = SettingsValue(new SettingsNode());
        if (!m_Entries[subKeyName].GetNode()->LoadFromKey(key, subKeyName, warnings, damaged, false))
        {
            RegCloseKey(key);
            return false;
        }
    }

    // Buffers sized from the key's longest name and value, so no value is cut.
    std::vector<char> name(std::max<DWORD>(maxNameLength + 1, 2048));
    std::vector<char> data(std::max<DWORD>(maxDataSize + 1, 2048));
    for (DWORD index = 0; index < valueCount; ++index)
    {
        DWORD nameLength = static_cast<DWORD>(name.size());
        // One byte is held back so that the terminator below always fits, even for data that fills
        // the buffer.
        DWORD dataSize = static_cast<DWORD>(data.size() - 1);
        DWORD type = REG_NONE;
        if (RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                          &dataSize) != ERROR_SUCCESS)
            continue;
        // The text stops at the first NUL, so a REG_MULTI_SZ reads as its first string only, and
        // binary data as the bytes before any zero.
        data[dataSize] = '\0';
        const std::string text(data.data());
        const std::string valueName(name.data(), nameLength);
        const SettingRange* range = topLevel ? FindSettingRange(valueName) : nullptr;
        // The tree keeps what it holds: the default, or nothing, which reads as 0.
        auto keptAs = [&]() {
            const auto held = m_Entries.find(valueName);
            return ", kept as " + std::to_string(held == m_Entries.end() ? 0 : held->second.GetInt());
        };
        std::string warning;
        SettingsValue value;
        bool numberRead = true;
        bool keep = false;
        // Only the first check that applies sets the warning: no valid prefix, a ranged setting
        // that is not a read int, a ranged int out of bounds, then an unranged number that did not
        // read.
        if (!ParseValue(text, value, numberRead))
        {
            // Plain values beside the settings, such as the playlist, are not ours to judge.
            if (!range)
                continue;
            // A REG_DWORD under a ranged name, for example, warns "is no text" and keeps what the
            // tree holds.
            warning = (IsTextType(type) ? "has no kind prefix" : "is no text") + keptAs();
            keep = true;
        }
        else if (range && (!numberRead || value.GetKind() != SettingsValue::KindInt))
        {
            warning = "is no whole number" + keptAs();
            keep = true;
        }
        else if (range && (value.GetInt() < range->m_nMinimum || value.GetInt() > range->m_nMaximum))
        {
            // GammaControl stored as "2: 150" is stored as 100 with the warning "is outside
            // 0..100, read as 100".
            value = SettingsValue(std::min(std::max(value.GetInt(), range->m_nMinimum), range->m_nMaximum));
            warning = "is outside " + std::to_string(range->m_nMinimum) + ".." + std::to_string(range->m_nMaximum) +
                      ", read as " + std::to_string(value.GetInt());
        }
        else if (!numberRead)
            warning = "is no number, read as 0";
        if (!warning.empty() && warnings)
            warnings->push_back("setting " + valueName + " " + Described(type, data.data(), dataSize) + " " + warning);
        // Kept settings are listed in damaged and not stored, so the tree's default, if any,
        // stays.
        if (keep)
        {
            if (damaged)
                damaged->push_back(valueName);
            continue;
        }
        try
        {
            // Get treats '/' in a value name as a path, so such a name lands in a child node.
            Get(valueName) = value;
        }
        catch (const Node::KeyNotFound&)
        {
            // A stored name that runs through a plain value: skip it.
        }
    }
    RegCloseKey(key);
    return true;
}

// Writes each non-node entry as a line with its full path, a line with its kind number and, for
// float, int and string kinds, a line with the value; unset entries get no value line. Child nodes
// recurse with the path plus "/" as prefix, so "Video/Gamma" comes out as one path line.
void SettingsNode::SaveToStream(std::ostream& out, const std::string& prefix) const
{
    for (const auto& entry : m_Entries)
    {
        const SettingsValue& value = entry.second;
        std::string path = prefix + entry.first;
        if (value.GetKind() == SettingsValue::KindNode)
        {
            value.GetNode()->SaveToStream(out, path + "/");
            continue;
        }
        out << path << "\n" << value.GetKind() << "\n";
        switch (value.GetKind())
        {
        case SettingsValue::KindFloat:
            // Floats use the stream's default precision of six significant digits, so 0.1234567f
            // reads back as 0.123457.
            out << value.GetFloat() << "\n";
            break;
        case SettingsValue::KindInt:
            out << value.GetInt() << "\n";
            break;
        case SettingsValue::KindString:
            out << value.GetString() << "\n";
            break;
        default:
            break;
        }
    }
}

// The file is truncated first; the result is the stream's state after the last write, so a failed
// write shows as false.
bool SettingsNode::SaveToTextFile(const std::string& fileName) const
{
    std::ofstream out(fileName, std::ios::out | std::ios::trunc);
    if (!out)
        return false;
    SaveToStream(out, std::string());
    return static_cast<bool>(out);
}

// Reads the path, kind and value lines that SaveToStream writes, storing each through Get so that
// the path's nodes are created. Reading stops quietly at the end, at a kind line that is not a
// number within KindFloat..KindUnset, or at a missing value line; the result is true whenever the
// file opened, however much was read.
bool SettingsNode::LoadFromTextFile(const std::string& fileName)
{
    std::ifstream in(fileName);
    if (!in)
        return false;
    std::string path, kindLine, text;
    while (std::getline(in, path) && std::getline(in, kindLine))
    {
        char* end = nullptr;
        unsigned long kind = strtoul(kindLine.c_str(), &end, 10);
        if (end == kindLine.c_str() || kind < SettingsValue::KindFloat || kind > SettingsValue::KindUnset)
            break;
        SettingsValue value;
        if (kind != SettingsValue::KindUnset)
        {
            if (!std::getline(in, text))
                break;
            // Numbers are parsed without a check, so an unreadable float or int line becomes 0.
            if (kind == SettingsValue::KindFloat)
                value = SettingsValue(strtof(text.c_str(), nullptr));
            else if (kind == SettingsValue::KindInt)
                value = SettingsValue(static_cast<int>(strtol(text.c_str(), nullptr, 10)));
            else
                value = SettingsValue(text);
        }
        // An unset entry is still created by Get and left as it is; a path through a plain value
        // throws and is skipped.
        try
        {
            SettingsValue& target = Get(path);
            if (kind != SettingsValue::KindUnset)
                target = value;
        }
        catch (const Node::KeyNotFound&)
        {
        }
    }
    return true;
}
