#include "Engine/TextLineList.h"

#include "../Effects/LogCapture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// A fresh folder holding a.ogg and b.ogg, ending in a backslash.
std::string MakeMusicFolder(const std::string& name)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string folder = std::string(temp) + "TextLineListTest_" + std::to_string(GetCurrentProcessId()) + "_" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    folder += "\\";
    std::ofstream(folder + "a.ogg") << "a";
    std::ofstream(folder + "b.ogg") << "b";
    return folder;
}

void WriteBinary(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
}

std::string ReadBinary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

std::vector<std::string> Lines(const TextLineList& list)
{
    std::vector<std::string> lines;
    for (int i = 0; i < list.GetCount(); ++i)
        lines.push_back(list.GetLine(i));
    return lines;
}
}

TEST(TextLineListTest, ReadsListFilesAndKeepsNamesOfExistingFiles)
{
    const std::string music = MakeMusicFolder("music");
    const std::string other = MakeMusicFolder("other");
    const std::string absolute = other + "b.ogg";
    const std::string list = music + "list.m3u";

    const struct
    {
        const char* name;
        std::string content;
        std::vector<std::string> expected;
    } cases[] = {
        {"relative and absolute", "a.ogg\r\n" + absolute + "\r\n", {music + "a.ogg", absolute}},
        {"comments, blanks and missing files", "# playlist\r\n\r\n\r\nmissing.ogg\r\n#a.ogg\r\nb.ogg\r\n",
            {music + "b.ogg"}},
        {"a leading blank is kept, so the name is not found", " b.ogg\r\n", {}},
        // Not trimmed either; the system's own name lookup ignores the trailing blank.
        {"a trailing blank stays on the name", "a.ogg \r\n", {music + "a.ogg "}},
        {"last line without a break", "a.ogg\nb.ogg", {music + "a.ogg", music + "b.ogg"}},
        {"a line of 2022 characters is read", std::string(2022, 'x') + "\r\nb.ogg\r\n", {music + "b.ogg"}},
        {"a line of 2023 characters ends the reading", "a.ogg\r\n" + std::string(2023, 'x') + "\r\nb.ogg\r\n",
            {music + "a.ogg"}},
        {"a longer line too", "a.ogg\r\n" + std::string(5000, 'x') + "\r\nb.ogg\r\n", {music + "a.ogg"}},
        // A folder is no track: refused.
        {"the folder itself exists but is no file", ".\r\n", {}},
    };
    for (const auto& c : cases)
    {
        WriteBinary(list, c.content);
        TextLineList lines;
        EXPECT_EQ(!c.expected.empty(), lines.ReadTextLines(list)) << c.name;
        EXPECT_EQ(c.expected, Lines(lines)) << c.name;
    }

    TextLineList none;
    EXPECT_FALSE(none.ReadTextLines(music + "absent.m3u"));
    EXPECT_EQ(0, none.GetCount());
}

TEST(TextLineListTest, BaseFolderEndsAtTheLastBackslashOnly)
{
    const std::string music = MakeMusicFolder("slashes");
    WriteBinary(music + "list.m3u", "a.ogg\r\n");
    std::string forward = music + "list.m3u";
    for (char& c : forward)
    {
        if (c == '\\')
            c = '/';
    }
    // With forward slashes there is no base folder, and a.ogg alone names nothing here.
    TextLineList lines;
    EXPECT_FALSE(lines.ReadTextLines(forward));
    EXPECT_EQ(0, lines.GetCount());
}

TEST(TextLineListTest, AddExistingFilesFromText)
{
    const std::string music = MakeMusicFolder("text");
    TextLineList lines;
    // Carriage returns stay on the names, so nothing is found.
    EXPECT_FALSE(lines.AddExistingFiles("", music + "a.ogg\r\n" + music + "b.ogg\r\n"));
    EXPECT_EQ(0, lines.GetCount());

    // The registry form: each path followed by "\n", no base folder.
    EXPECT_TRUE(lines.AddExistingFiles("", music + "a.ogg\n\n\n" + music + "missing.ogg\n" + music + "b.ogg\n"));
    EXPECT_EQ((std::vector<std::string>{music + "a.ogg", music + "b.ogg"}), Lines(lines));

    // Lines already held count for the result.
    EXPECT_TRUE(lines.AddExistingFiles(music, "missing.ogg\n"));
    EXPECT_EQ(2, lines.GetCount());

    // The base folder is tried first, then the piece alone.
    EXPECT_TRUE(lines.AddExistingFiles(music, "b.ogg\n" + music + "a.ogg\n"));
    EXPECT_EQ(music + "b.ogg", lines.GetLine(2));
    EXPECT_EQ(music + "a.ogg", lines.GetLine(3));
}

// A playlist line naming a folder is no track: skipped, as is a folder that hides a file of
// the same name under the base folder.
TEST(TextLineListTest, AddExistingFilesSkipsFolders)
{
    const std::string music = MakeMusicFolder("folders");
    CreateDirectoryA((music + "album.ogg").c_str(), nullptr);
    TextLineList lines;
    EXPECT_FALSE(
        lines.AddExistingFiles("", music + "album.ogg\n" + music + "\n" + music.substr(0, music.size() - 1) + "\n"));
    EXPECT_EQ(0, lines.GetCount());
    EXPECT_TRUE(lines.AddExistingFiles(music, "album.ogg\na.ogg\n"));
    EXPECT_EQ((std::vector<std::string>{music + "a.ogg"}), Lines(lines));
}

// Lines naming folders are said once per list, with their count and the first of them.
TEST(TextLineListTest, FolderLinesAreLoggedOnceWithTheirCount)
{
    const std::string music = MakeMusicFolder("folder-count");
    const std::string folder = music.substr(0, music.size() - 1);
    const struct
    {
        size_t folderLines;
        std::string logged;
    } cases[] = {
        {0, ""},
        {1, "The list line \"" + folder + "\" names a folder, not a file: skipped.\n"},
        {3, "3 list lines name folders, not files: skipped (the first: \"" + folder + "\").\n"},
        {100000, "100000 list lines name folders, not files: skipped (the first: \"" + folder + "\").\n"},
    };
    for (const auto& c : cases)
    {
        std::string text = music + "a.ogg\n";
        for (size_t i = 0; i < c.folderLines; ++i)
            text += folder + "\n";
        CLogCapture log;
        TextLineList lines;
        EXPECT_TRUE(lines.AddExistingFiles("", text)) << c.folderLines;
        EXPECT_EQ(1, lines.GetCount()) << c.folderLines;
        EXPECT_EQ(c.logged.empty() ? 0u : 1u, log.CountOf("skipped")) << c.folderLines;
        if (!c.logged.empty())
        {
            EXPECT_EQ(1u, log.CountOf(c.logged)) << c.folderLines << log.Text().substr(0, 400);
        }
    }
}

// A line naming a file that is not there is skipped and said by name, like a damaged file; past ten
// such lines the rest are counted in one line.
TEST(TextLineListTest, MissingFilesAreLoggedByName)
{
    const std::string music = MakeMusicFolder("missing");
    const struct
    {
        size_t missingLines;
        size_t namedLines;
        std::string countLine; // empty: none
    } cases[] = {
        {0, 0, ""},
        {1, 1, ""},
        {10, 10, ""},
        {13, 10, "3 more list lines name files that are not there: skipped.\n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.missingLines);
        std::string text = music + "a.ogg\n";
        for (size_t i = 0; i < c.missingLines; ++i)
            text += music + "gone" + std::to_string(i) + ".ogg\n";
        text += music + "b.ogg\n";
        CLogCapture log;
        TextLineList lines;
        EXPECT_TRUE(lines.AddExistingFiles("", text));
        EXPECT_EQ((std::vector<std::string>{music + "a.ogg", music + "b.ogg"}), Lines(lines));
        EXPECT_EQ(c.namedLines + (c.countLine.empty() ? 0 : 1), log.CountOf("skipped"));
        for (size_t i = 0; i < c.missingLines; ++i)
        {
            const std::string named = "The list line \"" + music + "gone" + std::to_string(i) +
                                      ".ogg\" names a file that is not there: skipped.\n";
            EXPECT_EQ(i < c.namedLines ? 1u : 0u, log.CountOf(named)) << i;
        }
        if (!c.countLine.empty())
        {
            EXPECT_EQ(1u, log.CountOf(c.countLine));
        }
    }
    // A list file's line is said as written, tried beside the list and as it stands.
    const std::string list = music + "list.m3u";
    std::ofstream(list) << "a.ogg\ngone.ogg\n";
    CLogCapture log;
    TextLineList lines;
    EXPECT_TRUE(lines.ReadTextLines(list));
    EXPECT_EQ(1u, log.CountOf("The list line \"gone.ogg\" names a file that is not there: skipped.\n"));
}

TEST(TextLineListTest, EditJoinAndWrite)
{
    TextLineList lines;
    lines.Add("a");
    lines.Add("b");
    lines.Add("c");
    lines.Remove(1);
    ASSERT_EQ(2, lines.GetCount());
    EXPECT_EQ("c", lines.GetLine(1));

    std::string text = "kept:";
    lines.JoinLines(text);
    EXPECT_EQ("kept:a\nc\n", text);

    const std::string music = MakeMusicFolder("write");
    TextLineList files;
    files.Add(music + "a.ogg");
    files.Add(music + "b.ogg");
    files.WriteTextLines(music + "out.m3u");
    EXPECT_EQ(music + "a.ogg\r\n" + music + "b.ogg\r\n", ReadBinary(music + "out.m3u"));

    TextLineList back;
    EXPECT_TRUE(back.ReadTextLines(music + "out.m3u"));
    EXPECT_EQ(Lines(files), Lines(back));

    // Writing again empties the file first.
    TextLineList one;
    one.Add("x");
    one.WriteTextLines(music + "out.m3u");
    EXPECT_EQ("x\r\n", ReadBinary(music + "out.m3u"));
}
