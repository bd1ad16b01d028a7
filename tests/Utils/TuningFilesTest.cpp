#include "TuningTestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

namespace
{
typedef TuningControl TC;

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
    return GetFileAttributesA(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// A fresh, empty folder under the temporary folder.
class TuningFilesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char temp[MAX_PATH];
        GetTempPathA(MAX_PATH, temp);
        m_Folder = std::string(temp) + "TuningFilesTest_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name() + "\\";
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
    EXPECT_FALSE(control.LoadFromResource());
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
    EXPECT_EQ(1, log.Count("ERROR: File '" + Path("missing.txt") + "' not found\n"));

    // The line is logged with its line end (the log stamps what follows it).
    WriteBytes(Path("values.txt"), "A 1\r\nB 2\r\nbad line\r\nC 3\r\n");
    EXPECT_FALSE(control.LoadFromFile(Path("values.txt"), 2));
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

TEST_F(TuningFilesTest, SaveRotatesFiveBackups)
{
    std::string file = Path("values.txt");
    TuningControl control;
    float* value = control.GetValuePtr("Value");

    // No file yet: it is created, without a backup.
    ASSERT_TRUE(control.Save(file));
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
    control.MoveCursor(0);
    ASSERT_TRUE(control.Save(file));
    EXPECT_EQ("Group.Value 0.0000000000\r\n", ReadBytes(file));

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
    EXPECT_FALSE(control.Save(file));
    CloseHandle(held);
    EXPECT_EQ("Old 1\r\n", ReadBytes(file));
    EXPECT_EQ("New 0.0000000000\r\n", ReadBytes(file + ".tmp"));
    EXPECT_FALSE(FileExists(file + ".bak1"));
    EXPECT_EQ(1, log.Count("Error: '" + file + "' was not replaced"));

    // A temporary file that cannot be created touches nothing.
    EXPECT_FALSE(control.Save(Path("no such folder\\values.txt")));
    EXPECT_EQ("Old 1\r\n", ReadBytes(file));
}
