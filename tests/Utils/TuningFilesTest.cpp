/*
 * Checks how TuningControl loads tuning lines from files, built-in resources and single strings,
 * and how it saves them back with rotating backups. Each test runs in its own folder under the
 * system temporary path. SetUp names the folder after the test, and Clean empties it before and
 * after the test, so files from one test never reach another. ReadBytes and WriteBytes use binary
 * streams, so \r\n line ends stay exactly as written and can be compared byte for byte. LogWatch
 * captures the log during each step, and its Count checks that a message appeared exactly once.
 */
#include "TuningTestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <limits>
#include <sstream>

namespace
{
typedef TuningControl TC;

// Returns the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// nothing is copied into the string stream.
std::string ReadBytes(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteBytes(const std::string& name, const std::string& text)
{
    std::ofstream out(name, std::ios::binary);
    out << text;
}

bool FileExists(const std::string& name)
{
    // INVALID_FILE_ATTRIBUTES covers both a missing file and any other failure to query it, so
    // either case reads as absent.
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh, empty folder under the temporary folder.
class TuningFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        // GetTempPathA ends its result with a backslash, so the folder name is appended directly.
        GetTempPathA(MAX_PATH, temp);
        m_Folder = std::string(temp) + "TuningFilesTest_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
        // Cleaning first removes a folder left over from an earlier run of the same test.
        // Otherwise CreateDirectoryA would fail on the existing folder and its old files would
        // stay.
        Clean();
        CreateDirectoryA(m_Folder.c_str(), nullptr);
    }

    void TearDown() override
    {
        Clean();
    }

    void Clean()
    {
        WIN32_FIND_DATAA data;
        HANDLE find = FindFirstFileA((m_Folder + "*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE)
        {
            // Only files at the top level are deleted. The . and .. entries that the search also
            // returns simply fail to delete, and a subfolder would keep RemoveDirectoryA from
            // succeeding.
            do
                DeleteFileA((m_Folder + data.cFileName).c_str());
            while (FindNextFileA(find, &data));
            FindClose(find);
        }
        RemoveDirectoryA(m_Folder.c_str());
    }

    std::string Path(const std::string& name) const
    {
        return m_Folder + name;
    }

    std::string m_Folder;
};
}

TEST_F(TuningFilesTest, ResourceStopsAtTheFirstFailingLine)
{
    TuningControl control;
    LogWatch log;
    EXPECT_FALSE(control.LoadFromResource());
    EXPECT_NE(std::string::npos, log.Text().find("Error: The built-in tuning file (CONTROLFILE 108) stops at its "
                                                 "damaged line 3 of 4: the lines after it are not read\n"))
        << log.Text();
    EXPECT_TRUE(control.Exists("First.a"));
    EXPECT_TRUE(control.Exists("Second.b"));
    EXPECT_FALSE(control.Exists("Fourth.d"));
    EXPECT_TRUE(control.GetRoot().m_bOpen);
    EXPECT_EQ(0, control.GetCursorLine());
    EXPECT_EQ(&control.GetRoot(), control.GetCursorNode());
}

TEST_F(TuningFilesTest, LoadFallsBackToTheResourceAndPlacesTheCursor)
{
    TuningControl control;
    // The file is missing, so Load falls back to resource 109. Its cursor line is restored, and
    // the branches along the cursor path are opened.
    EXPECT_TRUE(control.Load(Path("missing.txt"), 109, 2));
    EXPECT_EQ("ControlledCamera.Enable", control.GetCursorPath());
    EXPECT_TRUE(control.GetRoot().FindBranch("ControlledCamera")->m_bOpen);
    // 0 root, 1 ControlledCamera, 2 .Speed, 3 .Enable
    EXPECT_EQ(3, control.GetCursorLine());
    TC::CNode* node = control.GetCursorNode();
    ASSERT_NE(nullptr, node);
    EXPECT_TRUE(node->IsActive());
    EXPECT_EQ(control.GetRoot().FindLeafByPath(Parts("ControlledCamera.Enable")), node);

    // A missing resource too: nothing parsed, still a success.
    TuningControl empty;
    // A resource id with nothing behind it still counts as success, so a missing file plus a
    // missing resource leaves an empty tree without an error.
    EXPECT_TRUE(empty.Load(Path("missing.txt"), 200, 2));
    EXPECT_FALSE(empty.Exists("ControlledCamera.Enable"));

    // An existing file wins over the resource.
    WriteBytes(Path("values.txt"), "FromFile 5\nbad line\nAfter 1\n");
    TuningControl fromFile;
    EXPECT_FALSE(fromFile.Load(Path("values.txt"), 109, 2));
    EXPECT_TRUE(fromFile.Exists("FromFile"));
    EXPECT_FALSE(fromFile.Exists("After"));
    EXPECT_FALSE(fromFile.Exists("Other.x"));
}

TEST_F(TuningFilesTest, LoadFromFileLogsBadLinesAndGoesOn)
{
    LogWatch log;
    TuningControl control;
    EXPECT_FALSE(control.LoadFromFile(Path("missing.txt"), 2));
    // A missing file logs one not-found error and returns false.
    EXPECT_EQ(1, log.Count("ERROR: File '" + Path("missing.txt") + "' not found\n"));

    // The line is logged with its line end (the log stamps what follows it).
    WriteBytes(Path("values.txt"), "A 1\r\nB 2\r\nbad line\r\nC 3\r\n");
    EXPECT_FALSE(control.LoadFromFile(Path("values.txt"), 2));
    // Line numbers are 1-based, and the loader goes on after the bad line, so C is still read.
    EXPECT_EQ(1, log.Count("ошибка описания параметра в строке 3 'bad line\r\n"));
    EXPECT_TRUE(control.Exists("C"));

    // A line longer than the buffer is read in pieces: the blanks left over
    // after the first 1023 characters make a line of their own, which fails.
    WriteBytes(Path("long.txt"), "Long 1" + std::string(1100, ' ') + "\nNext 2\n");
    TuningControl longLine;
    EXPECT_FALSE(longLine.LoadFromFile(Path("long.txt"), 2));
    EXPECT_TRUE(longLine.Exists("Long"));
    EXPECT_TRUE(longLine.Exists("Next"));
    EXPECT_EQ(1, log.Count("ошибка описания параметра в строке 2 '" + std::string(1100 - 1017, ' ') + "\n"));
}

// When the file already exists, each Save shifts the backups up one place and moves the old file
// to .bak1. The first save writes version 0, and six more follow. The file then holds 6, .bak1 to
// .bak5 hold 5 down to 1, and version 0 falls off without creating .bak6.
TEST_F(TuningFilesTest, SaveRotatesFiveBackups)
{
    std::string file = Path("values.txt");
    TuningControl control;
    // The pointer is written through before each save, so every Save picks up the new version.
    float* value = control.GetValuePtr("Value");

    // No file yet: it is created, without a backup.
    ASSERT_TRUE(control.Save(file));
    // The file gets ten decimals and \r\n endings. There is no # prefix, because the program has
    // asked for the value.
    EXPECT_EQ("Value 0.0000000000\r\n", ReadBytes(file));
    EXPECT_FALSE(FileExists(file + ".bak1"));
    EXPECT_FALSE(FileExists(file + ".tmp"));

    for (int version = 1; version <= 6; ++version)
    {
        *value = static_cast<float>(version);
        ASSERT_TRUE(control.Save(file));
    }
    auto versionLine = [](int version) { return "Value " + std::to_string(version) + ".0000000000\r\n"; };
    EXPECT_EQ(versionLine(6), ReadBytes(file));
    for (int backup = 1; backup <= 5; ++backup)
        EXPECT_EQ(versionLine(6 - backup), ReadBytes(file + ".bak" + std::to_string(backup))) << backup;
    EXPECT_FALSE(FileExists(file + ".bak6"));
    EXPECT_FALSE(FileExists(file + ".tmp"));
}

TEST_F(TuningFilesTest, SaveWritesTheCursorLineOnlyOffTheRoot)
{
    std::string file = Path("values.txt");
    TuningControl control;
    control.GetValuePtr("Group.Value");
    control.GetRoot().SetOpen(true);
    // With the cursor on the root, only value lines are saved.
    control.MoveCursor(0);
    ASSERT_TRUE(control.Save(file));
    EXPECT_EQ("Group.Value 0.0000000000\r\n", ReadBytes(file));

    // SelectPath moves the cursor to the leaf and opens Group, so Save adds a % line for the open
    // branch and the cursor path in parentheses, each followed by a blank.
    control.SelectPath(Parts("Group.Value"), -1);
    ASSERT_TRUE(control.Save(file));
    EXPECT_EQ("Group.Value 0.0000000000\r\n%Group \r\n(Group.Value) \r\n", ReadBytes(file));
}

TEST_F(TuningFilesTest, FailedReplacementIsReportedAndKeepsTheOldFile)
{
    std::string file = Path("values.txt");
    WriteBytes(file, "Old 1\r\n");
    TuningControl control;
    control.GetValuePtr("New");

    // Held open without sharing, the old file cannot be moved aside.
    HANDLE held = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    LogWatch log;
    // The failed Save still leaves the new text in .tmp, so the temporary file is written before
    // the old one is moved aside. No backup is made.
    EXPECT_FALSE(control.Save(file));
    // The handle must be closed first, since it also blocks reading the file.
    CloseHandle(held);
    EXPECT_EQ("Old 1\r\n", ReadBytes(file));
    EXPECT_EQ("New 0.0000000000\r\n", ReadBytes(file + ".tmp"));
    EXPECT_FALSE(FileExists(file + ".bak1"));
    EXPECT_EQ(1, log.Count("Error: '" + file + "' was not replaced"));

    // A temporary file that cannot be created touches nothing.
    EXPECT_FALSE(control.Save(Path("no such folder\\values.txt")));
    EXPECT_EQ("Old 1\r\n", ReadBytes(file));
}

// Hostile lines: paths deeper than the reader takes are refused like any bad line, numbers
// past the float range are kept finite, and whatever loaded saves as text that loads again.
TEST_F(TuningFilesTest, HostileLinesAreRefusedOrKeptReadable)
{
    // Builds a dotted path of the given number of levels; deepPath("Deep", 3) gives Deep.x.x.
    auto deepPath = [](const std::string& first, int levels) {
        std::string path = first;
        for (int i = 1; i < levels; ++i)
            path += ".x";
        return path;
    };
    const float limit = std::numeric_limits<float>::max();
    // parsed is the expected LoadFromFile result. path and value name a leaf whose first value is
    // checked after loading and again after a save and reload. 1e309 overflows even a double and
    // is logged as inf. -1e39 fits a double but not a float, so it is logged as -1e+39 and kept as
    // -limit. A 64-level path is still accepted.
    const struct
    {
        std::string line;
        bool parsed;
        const char* message; // in the log; null: nothing logged
        const char* path;    // a leaf the line leaves, with its first value
        float value;
    } cases[] = {
        {deepPath("Deep", 300) + " 1", false, "Error: tuning path of 300 levels is deeper than 64: Deep...\n",
            nullptr, 0},
        {"%" + deepPath("Deep", 300), false, "Error: tuning path of 300 levels", nullptr, 0},
        {"(" + deepPath("Deep", 300) + ")", false, "Error: tuning path of 300 levels", nullptr, 0},
        {deepPath("Edge", 64) + " 2", true, nullptr, nullptr, 0},
        {"Big.Value 1e309", true, "Warning: tuning value inf is out of range, kept as 3.40282e+38\n", "Big.Value",
            limit},
        {"Big.Negative -1e39", true, "Warning: tuning value -1e+39 is out of range", "Big.Negative", -limit},
        {"Big.Step 1 1e309", true, "Warning: tuning value inf is out of range", "Big.Step", 1},
        {"Big.Bounds 1 <-1e309, 1e309>", true, "Warning: tuning value -inf is out of range", "Big.Bounds", 1},
        {"Big.Preset 1 {Far = 1e309}", true, "Warning: tuning value inf is out of range", "Big.Preset", 1},
        {"Big.Array[] 1; 1e309; -1e309", true, "Warning: tuning value -inf is out of range", "Big.Array", 1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line.substr(0, 40));
        WriteBytes(Path("hostile.txt"), c.line + "\n");
        LogWatch log;
        TuningControl control;
        EXPECT_EQ(c.parsed, control.LoadFromFile(Path("hostile.txt"), 2));
        if (c.message)
        {
            EXPECT_EQ(1, log.Count(c.message)) << log.Text();
        }
        if (!c.parsed)
        {
            EXPECT_EQ(1, log.Count("ошибка описания параметра в строке 1 '")) << log.Text();
        }
        if (c.path)
        {
            TC::CLeaf* leaf = control.GetRoot().FindLeafByPath(Parts(c.path));
            ASSERT_NE(nullptr, leaf);
            // In the Step, Bounds, Preset and Array cases the clamped number sits outside the
            // first value, so that value stays 1.
            EXPECT_EQ(c.value, leaf->GetValues().front());
        }
        // Every case, refused or not, must save to text that loads back with nothing logged.
        ASSERT_TRUE(control.Save(Path("saved.txt")));
        TuningControl reread;
        LogWatch rereadLog;
        EXPECT_TRUE(reread.LoadFromFile(Path("saved.txt"), 2)) << ReadBytes(Path("saved.txt"));
        EXPECT_EQ("", rereadLog.Text());
        if (c.path)
        {
            TC::CLeaf* leaf = reread.GetRoot().FindLeafByPath(Parts(c.path));
            ASSERT_NE(nullptr, leaf);
            EXPECT_EQ(c.value, leaf->GetValues().front());
        }
    }

    // Lines longer than the file loader's buffer reach the reader from the other loaders.
    for (const std::string& line :
        {deepPath("Deep", 20000) + " 1", "%" + deepPath("Deep", 20000), "(" + deepPath("Deep", 20000) + ")"})
    {
        LogWatch log;
        TuningControl control;
        // With 20000 levels the line is far longer than the file loader's 1023-character pieces,
        // so ParseLine is called directly. The refused line must leave no branch behind and no
        // cursor path.
        EXPECT_FALSE(control.m_pLoader->ParseLine(line, 2));
        EXPECT_EQ(1, log.Count("Error: tuning path of 20000 levels is deeper than 64: Deep...\n"));
        EXPECT_EQ(nullptr, control.GetRoot().FindBranch("Deep"));
        EXPECT_TRUE(control.m_pLoader->GetCursorPath().empty());
    }

    // The stopping loaders report the line they stop at, as the file loader does.
    WriteBytes(Path("stop.txt"), "A 1\n" + deepPath("Deep", 100) + " 1\nB 2\n");
    LogWatch log;
    TuningControl stopped;
    EXPECT_FALSE(stopped.Load(Path("stop.txt"), 109, 2));
    EXPECT_TRUE(stopped.Exists("A"));
    EXPECT_FALSE(stopped.Exists("B"));
    EXPECT_EQ(1, log.Count("ошибка описания параметра в строке 2 'Deep.x.x"));
}

// Many leaves load in about linear time, and a tree far deeper than any file gives is saved and
// taken apart without deep recursion.
TEST_F(TuningFilesTest, LargeAndDeepTreesStayCheap)
{
    std::string text;
    // 100000 leaves in one branch. The 30-second bound only catches growth much worse than linear.
    for (int i = 0; i < 100000; ++i)
        text += "Many.Leaf" + std::to_string(i) + " " + std::to_string(i) + "\n";
    WriteBytes(Path("many.txt"), text);
    const ULONGLONG start = GetTickCount64();
    TuningControl control;
    EXPECT_TRUE(control.LoadFromFile(Path("many.txt"), 2));
    EXPECT_LT(GetTickCount64() - start, 30000u);
    TC::CLeaf* last = control.GetRoot().FindLeafByPath(Parts("Many.Leaf99999"));
    ASSERT_NE(nullptr, last);
    EXPECT_EQ(99999.0f, last->GetValues().front());

    std::vector<std::string> parts(20000, "d");
    {
        // AddLeaf on a bare branch builds a 20000-level chain, far past the 64 levels the reader
        // accepts.
        TC::CBranch root;
        root.AddLeaf(parts, TC::CLeafInfo(), {1.0f});
        root.FindBranch("d")->m_bOpen = true;
        const std::string saved = CaptureWrites([&root](FILE* file) {
            root.Save(file, std::string());
            root.SaveOpenState(file, std::string());
        });
        std::string path = "d";
        for (int i = 1; i < 20000; ++i)
            path += ".d";
        // The leaf was never read by the program, so it is written with #. Only the top branch d
        // is open, so there is a single % line.
        EXPECT_EQ("#" + path + " 1.0000000000\n%d \n", saved);
    }
    // The time is checked again after the block, so it also covers destroying the 20000-level
    // chain.
    EXPECT_LT(GetTickCount64() - start, 30000u);
}
