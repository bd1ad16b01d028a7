/*
 * Tests SettingsNode, a tree of typed values addressed by slash-separated paths. The tests cover
 * how Get creates nodes, accessors that give zero values for other kinds, fallback lookup, a
 * line-based text file, and saving to and loading from the Windows registry. In the registry each
 * value is REG_SZ text with a kind prefix (1 float, 2 int, 3 string, followed by ": "), and each
 * node is a sub-key. Registry tests derive from RegistryTestKey, whose SetUp clears a key unique
 * to the test and process and whose TearDown deletes it, so every test starts with nothing stored.
 * The last tests check range clamping with warnings, and the per-user copy under HKEY_CURRENT_USER
 * that loading lays over the machine's values.
 */
#include "Engine/Settings.h"

#include "RefusedWrites.h"
#include "RegistryTestKey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// The process id in the name keeps parallel runs of the test binary from sharing one file.
std::string TempFile(const char* name)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + name + std::to_string(GetCurrentProcessId()) + ".txt";
}

// Reads the whole file into a string for an exact comparison of the saved format.
std::string ReadFile(const std::string& name)
{
    std::ifstream in(name);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
}

TEST(SettingsTreeTest, GetCreatesNodesAndUnsetValue)
{
    SettingsNode tree;
    // Get on a missing path creates every intermediate node plus an unset leaf; HasValue does not
    // create anything, as the a/x and a/b/c/d checks show.
    EXPECT_EQ(SettingsValue::KindUnset, tree.Get("a/b/c").GetKind());
    EXPECT_TRUE(tree.HasValue("a", SettingsValue::KindNode));
    EXPECT_TRUE(tree.HasValue("a/b", SettingsValue::KindNode));
    EXPECT_TRUE(tree.HasValue("a/b/c", SettingsValue::KindUnset));
    EXPECT_FALSE(tree.HasValue("a/b/c", SettingsValue::KindFloat));
    EXPECT_FALSE(tree.HasValue("a/x", SettingsValue::KindUnset));
    EXPECT_FALSE(tree.HasValue("a/b/c/d", SettingsValue::KindUnset));

    // A trailing "/" names the same value; a leading one a node with an empty name.
    tree.Get("a/b/c") = 7;
    // A trailing slash adds no level: "a/b/c/" finds the same value.
    EXPECT_EQ(7, tree.Get("a/b/c/").GetInt());
    tree.Get("/x") = 1;
    // A leading slash makes a node with an empty name, so "/x" lives under Get("").
    EXPECT_TRUE(tree.HasValue("", SettingsValue::KindNode));
    EXPECT_EQ(1, tree.Get("").GetNode()->Get("x").GetInt());
}

TEST(SettingsTreeTest, AccessorsDoNotConvertKinds)
{
    SettingsNode tree;
    tree.Get("f") = 3.0f;
    tree.Get("i") = 5;
    tree.Get("s") = "text";
    // The accessors do not convert: a float read as an int is 0, and an int read as a float is 0.
    EXPECT_EQ(0, tree.Get("f").GetInt());
    EXPECT_FLOAT_EQ(3.0f, tree.Get("f").GetFloat());
    EXPECT_FLOAT_EQ(0.0f, tree.Get("i").GetFloat());
    // GetBool follows the int side: true for 5, false for the float 3.0.
    EXPECT_TRUE(tree.Get("i").GetBool());
    EXPECT_FALSE(tree.Get("f").GetBool());
    EXPECT_EQ("", tree.Get("i").GetString());
    EXPECT_EQ("text", tree.Get("s").GetString());
    EXPECT_EQ(nullptr, tree.Get("s").GetNode());
    EXPECT_EQ(SettingsValue::KindUnset, tree.Get("missing").GetKind());
}

TEST(SettingsTreeTest, PathThroughValueThrows)
{
    SettingsNode tree;
    tree.Get("value") = 1;
    // Passing through a leaf value throws Node::KeyNotFound from Get, while HasValue answers false
    // instead of throwing.
    EXPECT_THROW(tree.Get("value/child"), Node::KeyNotFound);
    EXPECT_FALSE(tree.HasValue("value/child", SettingsValue::KindUnset));
}

TEST(SettingsTreeTest, FallbackOnlyWhenUnset)
{
    SettingsNode tree;
    tree.Get("Defaults/Speed") = 2;
    EXPECT_EQ(2, tree.GetWithFallback("User/Speed", "Defaults/Speed").GetInt());
    // The lookup still created User/Speed as an unset value, which is why HasValue finds it with
    // KindUnset.
    EXPECT_TRUE(tree.HasValue("User/Speed", SettingsValue::KindUnset));

    tree.Get("User/Speed") = 5;
    // Once the user value is set, it wins over the default.
    EXPECT_EQ(5, tree.GetWithFallback("User/Speed", "Defaults/Speed").GetInt());
}

TEST(SettingsTreeTest, TextFileRoundTrip)
{
    SettingsNode tree;
    tree.Get("Volume") = 0.25f;
    tree.Get("Count") = -12;
    tree.Get("Folder/Name") = "C:\\Logs dir";
    tree.Get("Folder/Unset");
    std::string file = TempFile("SettingsTree");
    ASSERT_TRUE(tree.SaveToTextFile(file));
    // Each entry is a path line, a kind line (1 float, 2 int, 3 string, 4 unset) and a text line,
    // sorted by path; an unset value has no text line, and nodes are flattened into slash paths.
    EXPECT_EQ("Count\n2\n-12\nFolder/Name\n3\nC:\\Logs dir\nFolder/Unset\n4\nVolume\n1\n0.25\n", ReadFile(file));

    SettingsNode copy;
    ASSERT_TRUE(copy.LoadFromTextFile(file));
    EXPECT_FLOAT_EQ(0.25f, copy.Get("Volume").GetFloat());
    EXPECT_EQ(-12, copy.Get("Count").GetInt());
    EXPECT_EQ("C:\\Logs dir", copy.Get("Folder/Name").GetString());
    EXPECT_TRUE(copy.HasValue("Folder/Unset", SettingsValue::KindUnset));
    DeleteFileA(file.c_str());

    // Loading a file that does not exist returns false.
    EXPECT_FALSE(copy.LoadFromTextFile(TempFile("NoSuchSettings")));
}

TEST(SettingsTreeTest, TextFileKeepsLongLinesWhole)
{
    // 500 characters make a line longer than a small read buffer; the following entry must still
    // parse correctly after it.
    std::string longText(500, 'x');
    SettingsNode tree;
    tree.Get("Long") = longText;
    tree.Get("Next") = 3;
    std::string file = TempFile("SettingsLong");
    ASSERT_TRUE(tree.SaveToTextFile(file));
    SettingsNode copy;
    ASSERT_TRUE(copy.LoadFromTextFile(file));
    EXPECT_EQ(longText, copy.Get("Long").GetString());
    EXPECT_EQ(3, copy.Get("Next").GetInt());
    DeleteFileA(file.c_str());
}

using SettingsRegistryTest = RegistryTestKey;

TEST_F(SettingsRegistryTest, SavesTypedTextsAndReadsThemBack)
{
    SettingsNode tree;
    tree.Get("Half") = 0.5f;
    tree.Get("Tiny") = 0.0000001f;
    tree.Get("Count") = -42;
    tree.Get("Name") = "Dovenmere";
    tree.Get("Unset");
    tree.Get("Group/Inner/Depth") = 3;
    // Saving writes into the key that SetUp cleared.
    ASSERT_TRUE(tree.SaveToRegistry(HKEY_LOCAL_MACHINE, m_strKey));

    EXPECT_EQ("1: 0.500000", ReadRawString("", "Half"));
    // Floats are written with six decimals, so 1e-7 is stored as 0.000000; it still loads with the
    // float kind and the value 0.
    EXPECT_EQ("1: 0.000000", ReadRawString("", "Tiny"));
    EXPECT_EQ("2: -42", ReadRawString("", "Count"));
    EXPECT_EQ("3: Dovenmere", ReadRawString("", "Name"));
    // Unset values are not written, so after loading they do not exist at all.
    EXPECT_EQ("<missing>", ReadRawString("", "Unset"));
    // The nested nodes Group/Inner become nested sub-keys joined by a backslash.
    EXPECT_EQ("2: 3", ReadRawString("Group\\Inner", "Depth"));

    SettingsNode loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    EXPECT_FLOAT_EQ(0.5f, loaded.Get("Half").GetFloat());
    EXPECT_EQ(SettingsValue::KindFloat, loaded.Get("Tiny").GetKind());
    EXPECT_EQ(0.0f, loaded.Get("Tiny").GetFloat());
    EXPECT_EQ(-42, loaded.Get("Count").GetInt());
    EXPECT_EQ("Dovenmere", loaded.Get("Name").GetString());
    EXPECT_EQ(3, loaded.Get("Group/Inner/Depth").GetInt());
    EXPECT_FALSE(loaded.HasValue("Unset", SettingsValue::KindUnset));
}

TEST_F(SettingsRegistryTest, ReadsStoredTexts)
{
    struct Case
    {
        const char* name;
        const char* stored;
        unsigned kind;
        float floatValue;
        int intValue;
        const char* text;
    };
    // Int texts honour C-style base prefixes (010 is 8, 0x10 is 16), and a non-number reads as 0
    // with its kind kept. String texts lose leading blanks, end at a tab and keep inner and
    // trailing spaces; "3: " is the empty string.
    const Case cases[] = {
        {"Octal", "2: 010", SettingsValue::KindInt, 0, 8, ""},
        {"Hex", "2: 0x10", SettingsValue::KindInt, 0, 16, ""},
        {"NotANumber", "2: many", SettingsValue::KindInt, 0, 0, ""},
        {"FloatNotANumber", "1: wide", SettingsValue::KindFloat, 0, 0, ""},
        {"Float", "1: -2.250000", SettingsValue::KindFloat, -2.25f, 0, ""},
        {"Padded", "3:    padded", SettingsValue::KindString, 0, 0, "padded"},
        {"Tabbed", "3: left\tright", SettingsValue::KindString, 0, 0, "left"},
        {"Empty", "3: ", SettingsValue::KindString, 0, 0, ""},
        {"Spaces", "3: a b c ", SettingsValue::KindString, 0, 0, "a b c "},
    };
    // All cases are written first, then read back in one load.
    for (const Case& c : cases)
        WriteRawString("", c.name, c.stored);

    SettingsNode tree;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const SettingsValue& value = tree.Get(c.name);
        EXPECT_EQ(c.kind, value.GetKind());
        EXPECT_FLOAT_EQ(c.floatValue, value.GetFloat());
        EXPECT_EQ(c.intValue, value.GetInt());
        EXPECT_EQ(c.text, value.GetString());
    }
}

// A stored value of a setting with a range is brought into it as it is read; one the reader cannot
// use (no whole number, another registry type, no kind prefix) leaves the default and is named as
// damaged. Each such value gives one warning that names it.
TEST_F(SettingsRegistryTest, DamagedValuesComeIntoTheirRangesWithOneWarningEach)
{
    // 200 characters go past the 64 that a warning quotes, so the message shows the first 64
    // followed by "...".
    const std::string longText = "3: " + std::string(200, 'x');
    const DWORD dword = 7;
    const unsigned long long qword = 1;
    // The raw bytes of the numbers, stored under their own registry types to test values that are
    // not text.
    const std::string dwordData(reinterpret_cast<const char*>(&dword), sizeof(dword));
    const std::string qwordData(reinterpret_cast<const char*>(&qword), sizeof(qword));
    const struct
    {
        const char* name;
        std::string stored;
        int read;
        std::string warning; // empty: none
        DWORD type;          // REG_SZ: stored with its terminating zero
    } cases[] = {
        {"GraphicsQuality", "2: 99", 4, "setting GraphicsQuality \"2: 99\" is outside 0..4, read as 4", REG_SZ},
        {"GraphicsQuality", "2: -1", 0, "setting GraphicsQuality \"2: -1\" is outside 0..4, read as 0", REG_SZ},
        {"GraphicsQuality", "2: 3", 3, "", REG_SZ},
        {"GraphicsQuality", longText, 2,
         "setting GraphicsQuality \"" + longText.substr(0, 64) + "...\" is no whole number, kept as 2", REG_SZ},
        {"SoundsVolumePercentage", "2: 0x7fffffffff", 100,
         "setting SoundsVolumePercentage \"2: 0x7fffffffff\" is outside 0..100, read as 100", REG_SZ},
        {"SoundsVolumePercentage", "2: 0", 0, "", REG_SZ},
        {"MusicVolumePercentage", "2: garbage", 20,
         "setting MusicVolumePercentage \"2: garbage\" is no whole number, kept as 20", REG_SZ},
        {"MusicVolumePercentage", "2: 101", 100,
         "setting MusicVolumePercentage \"2: 101\" is outside 0..100, read as 100", REG_SZ},
        {"GammaControl", "2: -500", 0, "setting GammaControl \"2: -500\" is outside 0..100, read as 0", REG_SZ},
        {"GammaControl", "1: 0.5", 50, "setting GammaControl \"1: 0.5\" is no whole number, kept as 50", REG_SZ},
        {"MonitorAspectRatio", "2: 6", 5, "setting MonitorAspectRatio \"2: 6\" is outside 0..5, read as 5", REG_SZ},
        {"MonitorAspectRatio", "3: wide", 4, "setting MonitorAspectRatio \"3: wide\" is no whole number, kept as 4",
         REG_SZ},
        {"ShowFPS", "2: 7", 1, "setting ShowFPS \"2: 7\" is outside 0..1, read as 1", REG_SZ},
        {"UseDesktopRes2", "2: -1", 0, "setting UseDesktopRes2 \"2: -1\" is outside 0..1, read as 0", REG_SZ},
        {"UsePlaylist", "2: many", 0, "setting UsePlaylist \"2: many\" is no whole number, kept as 0", REG_SZ},
        {"HighQualityTextures", "2: ", 0, "setting HighQualityTextures \"2: \" is no whole number, kept as 0", REG_SZ},
        {"DisableMusic", "2: 1", 1, "", REG_SZ},
        // Without the kind prefix, or of another registry type.
        {"MusicVolumePercentage", "garbage", 20,
         "setting MusicVolumePercentage \"garbage\" has no kind prefix, kept as 20", REG_SZ},
        {"ShowBlackScreens", "5", 0, "setting ShowBlackScreens \"5\" has no kind prefix, kept as 0", REG_SZ},
        {"ShowFPS", "", 0, "setting ShowFPS \"\" has no kind prefix, kept as 0", REG_SZ},
        {"UseDesktopRes1", "2:1", 0, "setting UseDesktopRes1 \"2:1\" has no kind prefix, kept as 0", REG_SZ},
        {"GraphicsQuality", dwordData, 2, "setting GraphicsQuality REG_DWORD 7 is no text, kept as 2", REG_DWORD},
        {"EnableAntialiasing", std::string("\x01\xff", 2), 0,
         "setting EnableAntialiasing REG_BINARY 01 ff is no text, kept as 0", REG_BINARY},
        {"MusicInWallpaper", qwordData, 0, "setting MusicInWallpaper REG_QWORD 1 is no text, kept as 0", REG_QWORD},
        // Without a range: read as stored, a number that does not read as 0.
        {"UseDesktopResX", "2: 7", 7, "", REG_SZ},
        {"ModeWidth", "2: 99999", 99999, "", REG_SZ},
        {"Count", "2: many", 0, "setting Count \"2: many\" is no number, read as 0", REG_SZ},
    };
    // Each case stores one value in an otherwise empty key and loads it over the four defaults
    // below; names without a default there are kept as 0.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " " +
                     (c.type == REG_SZ ? c.stored.substr(0, 20) : "of type " + std::to_string(c.type)));
        // Clears the previous case's value so each load sees only one stored value.
        Remove();
        WriteRaw("", c.name, c.type, c.stored.c_str(),
                 static_cast<DWORD>(c.stored.size() + (c.type == REG_SZ ? 1 : 0)));
        SettingsNode tree;
        // These defaults are the "kept as" numbers in the expected warnings.
        tree.Get("GraphicsQuality") = 2;
        tree.Get("MusicVolumePercentage") = 20;
        tree.Get("GammaControl") = 50;
        tree.Get("MonitorAspectRatio") = 4;
        std::vector<std::string> warnings, damaged;
        ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey, &warnings, &damaged));
        EXPECT_EQ(c.read, tree.Get(c.name).GetInt());
        // At most one warning per case, and only for values that were clamped or could not be
        // used.
        EXPECT_EQ(c.warning.empty() ? std::vector<std::string>() : std::vector<std::string>{c.warning}, warnings);
        // Only a value left at the default is damaged; one brought into its range was read.
        const bool kept = c.warning.find(", kept as ") != std::string::npos;
        // Example: "2: 99" for GraphicsQuality is clamped to 4 and read, so nothing is damaged;
        // "2: garbage" for MusicVolumePercentage keeps 20 and is named as damaged.
        EXPECT_EQ(kept ? std::vector<std::string>{c.name} : std::vector<std::string>(), damaged);
    }
    // Values of the sub-keys are not the product's settings.
    Remove();
    // Range checks apply only to top-level values: 99 under a sub-key loads as 99, and the
    // REG_DWORD beside it is skipped, all without warnings.
    WriteRawString("Other", "GraphicsQuality", "2: 99");
    WriteRaw("Other", "ShowFPS", REG_DWORD, &dword, sizeof(dword));
    SettingsNode tree;
    std::vector<std::string> warnings, damaged;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey, &warnings, &damaged));
    EXPECT_EQ(99, tree.Get("Other/GraphicsQuality").GetInt());
    EXPECT_TRUE(warnings.empty());
    EXPECT_TRUE(damaged.empty());
}

// Plain values beside the settings (the playlist) and values of names without a range are skipped
// without a word.
TEST_F(SettingsRegistryTest, IgnoresValuesWithoutKindPrefix)
{
    DWORD number = 7;
    // A REG_DWORD has no kind prefix, so it is passed over.
    WriteRaw("", "Dword", REG_DWORD, &number, sizeof(number));
    WriteRawString("", "PlayList", "C:\\Music\\track.ogg");
    WriteRawString("", "NoBlank", "2:5");
    WriteRawString("", "KindZero", "0: 1");
    WriteRawString("", "KindFour", "4: 1");
    WriteRawString("", "Good", "2: 1");

    SettingsNode tree;
    tree.Get("PlayList") = "default";
    std::vector<std::string> warnings;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey, &warnings));
    // The playlist path is text without a prefix, so the default stays.
    EXPECT_EQ("default", tree.Get("PlayList").GetString());
    for (const char* name : {"Dword", "NoBlank", "KindZero", "KindFour"})
        EXPECT_FALSE(tree.HasValue(name, SettingsValue::KindInt)) << name;
    EXPECT_EQ(1, tree.Get("Good").GetInt());
    // None of these names has a range, so none of the skipped values produces a warning.
    EXPECT_TRUE(warnings.empty());
}

TEST_F(SettingsRegistryTest, StoredValuesReplaceDefaults)
{
    WriteRawString("", "Speed", "1: 2.000000");
    SettingsNode tree;
    tree.Get("Speed") = 1;
    tree.Get("Other") = 4;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    // The stored value replaces the default together with its kind: int 1 becomes float 2.0.
    EXPECT_EQ(SettingsValue::KindFloat, tree.Get("Speed").GetKind());
    EXPECT_FLOAT_EQ(2.0f, tree.Get("Speed").GetFloat());
    // Defaults with no stored value stay as they are.
    EXPECT_EQ(4, tree.Get("Other").GetInt());
}

TEST_F(SettingsRegistryTest, NamesAreCaseSensitive)
{
    WriteRawString("", "Volume", "2: 9");
    SettingsNode tree;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    // Registry names ignore case, but the tree does not: Get("volume") makes a new unset value
    // instead of finding "Volume".
    EXPECT_EQ(SettingsValue::KindUnset, tree.Get("volume").GetKind());
    EXPECT_EQ(9, tree.Get("Volume").GetInt());
}

TEST_F(SettingsRegistryTest, ClearedStringIsStoredAsEmpty)
{
    WriteRawString("", "LogsRootDir", "3: C:\\Old");
    SettingsNode tree;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    tree.Get("LogsRootDir") = "";
    ASSERT_TRUE(tree.SaveToRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    // An empty string is still saved with its prefix, as "3: ".
    EXPECT_EQ("3: ", ReadRawString("", "LogsRootDir"));

    SettingsNode next;
    next.Get("LogsRootDir") = "default";
    ASSERT_TRUE(next.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    EXPECT_EQ(SettingsValue::KindString, next.Get("LogsRootDir").GetKind());
    // Loading "3: " replaces the default with an empty string rather than leaving "default".
    EXPECT_EQ("", next.Get("LogsRootDir").GetString());
}

TEST_F(SettingsRegistryTest, SlashInValueNameLoadsAsPath)
{
    WriteRawString("", "Sound/Volume", "2: 60");
    SettingsNode tree;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    EXPECT_TRUE(tree.HasValue("Sound", SettingsValue::KindNode));
    // A slash in a registry value name is split into nodes on load.
    EXPECT_EQ(60, tree.Get("Sound/Volume").GetInt());

    // Deleting the key makes the save rebuild it, so the check below sees the nested layout the
    // tree writes.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_strKey.c_str());
    ASSERT_TRUE(tree.SaveToRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    // Saving writes the node as a Sound sub-key, not as the original flat name.
    EXPECT_EQ("2: 60", ReadRawString("Sound", "Volume"));
}

TEST_F(SettingsRegistryTest, SubKeysLoadIntoNodes)
{
    WriteRawString("Audio", "Level", "2: 3");
    WriteRawString("Audio\\Music", "Track", "3: rain.ogg");
    // A plain value whose name runs through a value of the tree is skipped.
    WriteRawString("", "Flat/Below", "2: 1");

    SettingsNode tree;
    tree.Get("Audio") = 5; // replaced by the sub-key
    tree.Get("Flat") = 1;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    // The sub-key turned the int leaf "Audio" into a node.
    EXPECT_EQ(3, tree.Get("Audio/Level").GetInt());
    EXPECT_EQ("rain.ogg", tree.Get("Audio/Music/Track").GetString());
    // Flat stays the int 1 and the load does not throw for "Flat/Below".
    EXPECT_EQ(1, tree.Get("Flat").GetInt());
}

TEST_F(SettingsRegistryTest, LongStringRoundTrip)
{
    // 3000 characters is far above typical buffer sizes, and must survive both the save and the
    // load.
    std::string longText(3000, 'p');
    SettingsNode tree;
    tree.Get("Long") = longText;
    ASSERT_TRUE(tree.SaveToRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    SettingsNode loaded;
    ASSERT_TRUE(loaded.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    EXPECT_EQ(longText, loaded.Get("Long").GetString());
}

TEST_F(SettingsRegistryTest, MissingKeyFails)
{
    SettingsNode tree;
    tree.Get("Keep") = 1;
    // A missing key returns false and leaves the values already in the tree untouched.
    EXPECT_FALSE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey + "\\Missing"));
    EXPECT_EQ(1, tree.Get("Keep").GetInt());
}

// This is a 64-bit program: the tree reads and writes the 64-bit view, never
// the 32-bit programs' copy of the key.
TEST_F(SettingsRegistryTest, Uses64BitView)
{
    HKEY key;
    // Writes "2: 32" into the 32-bit view of the same key path.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, m_strKey.c_str(), 0, nullptr, 0,
                                             KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr));
    const char text32[] = "2: 32";
    RegSetValueExA(key, "View", 0, REG_SZ, reinterpret_cast<const BYTE*>(text32), sizeof(text32));
    RegCloseKey(key);
    // The 64-bit view holds "2: 64"; the load must return that one.
    WriteRawString("", "View", "2: 64");

    SettingsNode tree;
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    EXPECT_EQ(64, tree.Get("View").GetInt());

    tree.Get("View") = 65;
    ASSERT_TRUE(tree.SaveToRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    char data[64] = {};
    DWORD size = sizeof(data);
    // Reads the 32-bit view explicitly to show the save left it untouched.
    EXPECT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, m_strKey.c_str(), "View",
                                          RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, data, &size));
    EXPECT_STREQ("2: 32", data);
    EXPECT_EQ("2: 65", ReadRawString("", "View"));
    // Remove deletes only the default view, so the 32-bit copy is deleted here.
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, m_strKey.c_str(), KEY_WOW64_32KEY, 0);
}

using ProductSettingsTest = ProductTestKey;

// The user's copy lies over the machine's values, sub-keys included; either key alone loads.
TEST_F(ProductSettingsTest, LoadingLaysTheUsersCopyOverTheMachinesValues)
{
    WriteRawString("", "MachineOnly", "2: 1");
    WriteRawString("", "Both", "2: 2");
    WriteRawString("Audio", "Level", "2: 3");
    // The user's copies of Both and Audio/Level hold values that differ from the machine's.
    WriteRawString("", "Both", "2: 20", HKEY_CURRENT_USER);
    WriteRawString("Audio", "Level", "2: 30", HKEY_CURRENT_USER);
    WriteRawString("", "UserOnly", "3: mine", HKEY_CURRENT_USER);

    SettingsNode tree;
    tree.Get("Default") = 7;
    // Only the machine path is passed; the tree reads the user's copy at the same path under
    // HKEY_CURRENT_USER by itself.
    ASSERT_TRUE(tree.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    EXPECT_EQ(1, tree.Get("MachineOnly").GetInt());
    EXPECT_EQ(20, tree.Get("Both").GetInt());
    EXPECT_EQ(30, tree.Get("Audio/Level").GetInt());
    EXPECT_EQ("mine", tree.Get("UserOnly").GetString());
    // Names in neither key keep their defaults.
    EXPECT_EQ(7, tree.Get("Default").GetInt());

    RegDeleteTreeA(HKEY_LOCAL_MACHINE, m_strKey.c_str());
    SettingsNode userOnly;
    // With the machine key gone, the user's copy alone loads and returns true.
    EXPECT_TRUE(userOnly.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
    EXPECT_EQ(20, userOnly.Get("Both").GetInt());
    Remove();
    // With both keys gone, the load fails.
    EXPECT_FALSE(userOnly.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
}

// Saving writes the machine's key where allowed, else the user's copy; an existing user copy is
// written too. False when both refuse, and then nothing changes; false also when the machine's key
// took the values but the existing user copy, read first, refused them.
TEST_F(ProductSettingsTest, SavingFallsBackToTheUsersCopyAndFailsWhenWhatIsReadStaysOld)
{
    const struct
    {
        // The roots given to CRefusedWrites for the save, by the names HKLM and HKCU, separated by
        // commas.
        const char* refused;
        bool userCopy;
        bool result;
        const char* machine;
        const char* user;
    } cases[] = {
        {"", false, true, "2: 5", "<missing>"},
        {"", true, true, "2: 5", "2: 5"},
        {"HKLM", false, true, "2: 1", "2: 5"},
        {"HKLM,HKCU", true, false, "2: 1", "2: 0"},
        {"HKCU", true, false, "2: 5", "2: 0"},
        {"HKCU", false, true, "2: 5", "<missing>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.refused) + (c.userCopy ? " with a user copy" : ""));
        Remove();
        // The machine key starts at 1 and any user copy at 0, so each saved 5 shows which write
        // happened.
        WriteRawString("Audio", "Level", "2: 1");
        if (c.userCopy)
            WriteRawString("Audio", "Level", "2: 0", HKEY_CURRENT_USER);
        SettingsNode tree;
        tree.Get("Audio/Level") = 5;
        {
            // The braces end the refusal before the reads below, so they run with writes allowed
            // again.
            CRefusedWrites refused(c.refused);
            EXPECT_EQ(c.result, tree.SaveToRegistry(HKEY_LOCAL_MACHINE, m_strKey));
        }
        EXPECT_EQ(c.machine, ReadRawString("Audio", "Level"));
        // Example: with the machine key refused and no user copy, the save creates the user copy
        // with 5 and returns true, while the machine key stays at 1.
        EXPECT_EQ(c.user, ReadRawString("Audio", "Level", HKEY_CURRENT_USER));
        SettingsNode next;
        ASSERT_TRUE(next.LoadFromRegistry(HKEY_LOCAL_MACHINE, m_strKey));
        // On the next load the user copy wins, so when it refused the save, 0 is read even where
        // the machine key took 5.
        EXPECT_EQ(c.result ? 5 : 0, next.Get("Audio/Level").GetInt());
    }
}
