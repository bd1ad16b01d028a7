#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

class SettingsNode;

namespace Node
{
// Thrown when a settings path runs through a value that is not a node.
class KeyNotFound : public std::runtime_error
{
public:
    explicit KeyNotFound(const std::string& path)
        : std::runtime_error("settings key not found: " + path)
    {
    }
};
}

// The range of an integer setting of the product key: one definition for the scene program, which
// reads it, and the settings dialog, which shows and writes it.
struct SettingRange
{
    const char* m_szName;
    int m_nMinimum;
    int m_nMaximum;
    // Also the per-adapter copies: the name followed by the adapter's number ("UseDesktopRes1").
    bool m_bPerAdapter;
};

// The range of a setting by its name; null for a setting without one.
const SettingRange* FindSettingRange(const std::string& name);

// One typed settings value. Stored in the registry as REG_SZ "<kind>: <text>".
class SettingsValue
{
public:
    enum Kind : unsigned
    {
        KindNode = 0,
        KindFloat = 1,
        KindInt = 2,
        KindString = 3,
        KindUnset = 4,
    };

    SettingsValue();
    SettingsValue(float value);
    SettingsValue(double value)
        : SettingsValue(static_cast<float>(value))
    {
    }
    SettingsValue(int value);
    SettingsValue(const std::string& value);
    SettingsValue(const char* value);
    // Takes ownership of the node.
    SettingsValue(SettingsNode* node);

    unsigned GetKind() const { return m_nKind; }
    float GetFloat() const;
    int GetInt() const;
    bool GetBool() const;
    std::string GetString() const;
    SettingsNode* GetNode() const;

private:
    // Child nodes are shared by copies of the value and freed with the last one.
    std::shared_ptr<SettingsNode> m_pNode;
    float m_fValue;
    int m_nValue;
    std::string m_strValue;
    unsigned m_nKind;
};

// One level of the settings tree. Paths separate levels with "/"; names are
// case-sensitive.
class SettingsNode
{
public:
    SettingsNode();

    // The value at the path; missing nodes and an unset value are created.
    // Throws Node::KeyNotFound when the path runs through a non-node value.
    SettingsValue& Get(const std::string& path);
    SettingsValue& GetWithFallback(const std::string& path, const std::string& fallbackPath);
    bool HasValue(const std::string& path, unsigned kind) const;

    // For the product's keys (see IsProductMachineKey) loading lays the user's copy over the
    // machine's values, and saving writes the machine's key where allowed, else the user's copy,
    // and keeps a user copy that exists in step.
    // Every stored value of a setting with a range (FindSettingRange) is brought into it as it is
    // read; a number that does not read, and a ranged setting's value of another kind, another
    // registry type or without the kind prefix, leave the tree's value (the default) in place and
    // add the setting's name to damaged. Each such stored value adds one line to the warnings.
    // Other values without the kind prefix (the playlist) are skipped without a word.
    bool LoadFromRegistry(HKEY parent, const std::string& subKey, std::vector<std::string>* warnings = nullptr,
                          std::vector<std::string>* damaged = nullptr);
    bool SaveToRegistry(HKEY parent, const std::string& subKey) const;

    bool SaveToTextFile(const std::string& fileName) const;
    bool LoadFromTextFile(const std::string& fileName);

private:
    bool LoadFromKey(HKEY parent, const std::string& subKey, std::vector<std::string>* warnings,
                     std::vector<std::string>* damaged, bool topLevel);
    bool SaveToKey(HKEY parent, const std::string& subKey) const;
    void SaveToStream(std::ostream& out, const std::string& prefix) const;

    std::map<std::string, SettingsValue> m_Entries;
    bool m_bUse64BitView;
};
