/*
 * Google Test cases for the Storage layer: disk folders, the Windows resources built into the test
 * binary, pack files in the layout PackBuilder writes, CMetaStorage searching a list of storages,
 * and the process-wide CMainStorage from GetMainStorage. Each test writes its fixtures into a
 * temporary folder named after the process id and the test. It then opens files through the
 * storage under test and compares their contents, open-file counts or lines added to g_Log. Log
 * checks record the log's length before an action and search only the text added after it.
 * GetMainStorage returns the same object to every test, so each test that mounts into it removes
 * those storages again.
 */
#include "Engine/Log.h"
#include "Engine/Storage.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Storage::IStorage is spelt out: the COM headers declare an IStorage of their own.
using Storage::CDiskStorage;
using Storage::CMainStorage;
using Storage::CMetaStorage;
using Storage::CResourceStorage;
using Storage::CVexaFileStorage;
using Storage::IStorageFile;

namespace
{
// Each process gets its own folder under the temp path. CreateDirectoryA failing because the
// folder already exists is ignored, and the returned path ends with a backslash, ready for file
// names.
std::string MakeTempFolder(const std::string& name)
{
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    std::string folder = std::string(temp) + "StorageTest_" + std::to_string(GetCurrentProcessId()) + "_" + name;
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder + "\\";
}

// Truncates any earlier file, so writing the same name again replaces its contents.
void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), bytes.size());
}

// Reads from the current position, which the tests always call on freshly opened files. A size of
// 0 skips Read, so an empty file gives an empty string.
std::string ReadAll(IStorageFile* file)
{
    std::string bytes(file->GetSize(), '\0');
    if (!bytes.empty())
        file->Read(&bytes[0], bytes.size());
    return bytes;
}

// Opens, reads whole and hands back; "<missing>" when no storage has the name.
std::string Contents(Storage::IStorage& storage, const char* name)
{
    IStorageFile* file = storage.OpenFile(name);
    if (!file)
        return "<missing>";
    std::string bytes = ReadAll(file);
    storage.CloseFile(file);
    return bytes;
}

size_t Count(const std::vector<std::string>& names, const std::string& name)
{
    return std::count(names.begin(), names.end(), name);
}

std::string LogText()
{
    return g_Log.GetText();
}

// Little-endian pack writer.
class PackBuilder
{
public:
    // A zero offsetOverride gives the entry a record of its own. Any other value is written as the
    // entry's offset with no record, so an entry can point anywhere.
    struct Entry
    {
        std::string name;
        std::string kind;
        std::string content;
        uint64_t offsetOverride;
    };

    void Add(const std::string& name, const std::string& kind, const std::string& content,
        uint64_t offsetOverride = 0)
    {
        m_Entries.push_back({name, kind, content, offsetOverride});
    }

    // Writes a 4-byte directory length, then the directory, then the records. The directory holds
    // a 2-byte entry count and, per entry, a 2-byte name length, the name, a 2-byte kind length,
    // the kind and an 8-byte absolute offset. Each record is a 4-byte length and its content. The
    // directory size is summed first because offsets count from the file start. One entry
    // SHARED.TXT with an empty kind gives a 24-byte directory, its record at 28, and a 46-byte
    // pack.
    std::string Build() const
    {
        std::string directory;
        Put(directory, m_Entries.size(), 2);
        size_t directorySize = 2;
        for (const Entry& entry : m_Entries)
            directorySize += 2 + entry.name.size() + 2 + entry.kind.size() + 8;
        // Records begin right after the 4-byte length field and the directory.
        uint64_t offset = 4 + directorySize;
        std::string records;
        for (const Entry& entry : m_Entries)
        {
            Put(directory, entry.name.size(), 2);
            directory += entry.name;
            Put(directory, entry.kind.size(), 2);
            directory += entry.kind;
            if (entry.offsetOverride)
            {
                Put(directory, entry.offsetOverride, 8); // no record of its own
                continue;
            }
            Put(directory, offset, 8);
            Put(records, entry.content.size(), 4);
            records += entry.content;
            offset += 4 + entry.content.size();
        }
        std::string pack;
        Put(pack, directory.size(), 4);
        return pack + directory + records;
    }

    // Writes only the low bytes of value, lowest first; higher bytes are dropped.
    static void Put(std::string& out, uint64_t value, int bytes)
    {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }

private:
    std::vector<Entry> m_Entries;
};

// Counts the files it hands out and gets back; serves from a disk folder.
class CountingStorage : public CDiskStorage
{
public:
    // Only successful opens count, and CloseFile decrements for any non-null pointer. open
    // therefore follows the files handed out through this object, including those a meta storage
    // opens through it.
    IStorageFile* OpenFile(const char* name) override
    {
        IStorageFile* file = CDiskStorage::OpenFile(name);
        if (file)
            ++open;
        return file;
    }
    void CloseFile(IStorageFile* file) override
    {
        if (file)
            --open;
        CDiskStorage::CloseFile(file);
    }
    // Zero means every file handed out has come back.
    int open = 0;
};
}

TEST(StorageTest, SetRootEndsWithOneBackslash)
{
    const struct
    {
        const char* root;
        const char* stored;
    } cases[] = {{"Tangents", "Tangents\\"}, {"Tangents\\", "Tangents\\"}, {"C:\\Data\\Pack.textures", "C:\\Data\\Pack.textures\\"}};
    for (const auto& c : cases)
    {
        CDiskStorage disk;
        disk.SetRoot(c.root);
        EXPECT_EQ(c.stored, disk.GetRoot()) << c.root;
    }
}

// Relies on the test binary's resources holding Shared.txt as "from resources" and UNITS.LUA as
// "-- units\n". AddStorage with false appends a storage behind all others, and with true puts it
// first. A lookup returns the first storage's copy.
TEST(StorageTest, MainStorageLooksUpFrontFolderThenResourcesThenBackFolders)
{
    const std::string frontFolder = MakeTempFolder("front");
    const std::string backFolder = MakeTempFolder("back");
    const std::string laterFolder = MakeTempFolder("later");
    WriteFile(frontFolder + "Shared.txt", "from front");
    WriteFile(backFolder + "Shared.txt", "from back");
    WriteFile(backFolder + "Loose.dds", "loose in back");
    WriteFile(laterFolder + "Loose.dds", "loose in later");
    WriteFile(laterFolder + "Only.txt", "only in later");

    CMainStorage* main = GetMainStorage();
    // The shared main storage starts with the resource storage as its only member.
    ASSERT_EQ(main, GetMainStorage());
    ASSERT_EQ(1u, main->GetStorages().size());
    EXPECT_EQ(main->GetResources(), main->GetStorages()[0]);

    CDiskStorage front, back, later;
    front.SetRoot(frontFolder.c_str());
    back.SetRoot(backFolder.c_str());
    later.SetRoot(laterFolder.c_str());
    main->AddStorage(&back, false);
    main->AddStorage(&later, false);

    // Resources hide loose files in folders appended at the back; back folders keep mount order.
    EXPECT_EQ("from resources", Contents(*main, "Shared.txt"));
    EXPECT_EQ("from resources", Contents(*main, "shared.TXT")); // resource names are case-insensitive
    // back answers before later because it was mounted first.
    EXPECT_EQ("loose in back", Contents(*main, "Loose.dds"));
    EXPECT_EQ("only in later", Contents(*main, "Only.txt"));

    main->AddStorage(&front, true);
    ASSERT_EQ(&front, main->GetStorages()[0]);
    EXPECT_EQ("from front", Contents(*main, "Shared.txt"));
    EXPECT_EQ("-- units\n", Contents(*main, "UNITS.LUA"));

    // A missing name opens nothing and leaves the map of open files as it was.
    IStorageFile* kept = main->OpenFile("Loose.dds");
    ASSERT_NE(nullptr, kept);
    EXPECT_EQ(1u, main->GetOpenFileCount());
    EXPECT_EQ(nullptr, main->OpenFile("Nowhere.txt"));
    EXPECT_EQ(1u, main->GetOpenFileCount());

    // Unmounting hands back the files still open through that storage and keeps the order of the rest.
    main->RemoveStorage(&back);
    // The kept file came from back, so removing back closes it and the count drops to zero.
    EXPECT_EQ(0u, main->GetOpenFileCount());
    EXPECT_EQ("loose in later", Contents(*main, "Loose.dds"));
    // The rest are removed so the shared main storage again holds only resources for later tests.
    main->RemoveStorage(&front);
    main->RemoveStorage(&later);
    ASSERT_EQ(1u, main->GetStorages().size());
    EXPECT_EQ("from resources", Contents(*main, "Shared.txt"));
    EXPECT_EQ("<missing>", Contents(*main, "Only.txt"));
}

// Both counting storages serve the same folder, so only their counters show which one handed out a
// file.
TEST(StorageTest, MetaStorageClosesOnlyItsOwnFilesThroughTheStorageThatOpenedThem)
{
    const std::string folder = MakeTempFolder("meta");
    WriteFile(folder + "a.txt", "a");
    CountingStorage first, second;
    first.SetRoot(folder.c_str());
    second.SetRoot(folder.c_str());
    CMetaStorage meta;
    meta.AddStorage(&first, false);

    IStorageFile* viaMeta = meta.OpenFile("a.txt");
    ASSERT_NE(nullptr, viaMeta);
    meta.AddStorage(&second, true); // mounting while a file is open
    // second is now first, so this open goes through second rather than first.
    IStorageFile* viaSecond = meta.OpenFile("a.txt");
    ASSERT_NE(nullptr, viaSecond);
    EXPECT_EQ(1, first.open);
    EXPECT_EQ(1, second.open);

    // Opened directly on first, so the meta storage has no record of it.
    IStorageFile* foreign = first.OpenFile("a.txt");
    meta.CloseFile(foreign); // not handed out by the meta storage: left alone
    EXPECT_EQ(2, first.open);
    EXPECT_EQ(2u, meta.GetOpenFileCount());
    EXPECT_EQ("a", ReadAll(foreign));
    first.CloseFile(foreign);

    // A null file is accepted and ignored.
    meta.CloseFile(nullptr);
    meta.CloseFile(viaMeta);
    EXPECT_EQ(0, first.open);
    // Removing second closes viaSecond through second, bringing both its counter and the meta
    // storage's count to zero.
    meta.RemoveStorage(&second);
    EXPECT_EQ(0, second.open);
    EXPECT_EQ(0u, meta.GetOpenFileCount());
    ASSERT_EQ(1u, meta.GetStorages().size());
    EXPECT_EQ(&first, meta.GetStorages()[0]);
}

TEST(StorageTest, ResourceStorageListsNamesOfEveryTypeAndMatchesWholeNamesIgnoringCase)
{
    CResourceStorage resources;
    std::vector<std::string> names;
    EXPECT_TRUE(resources.FindFiles(".*\\.xml", &names));
    EXPECT_EQ(1u, Count(names, "DIFFUSE.XML"));
    EXPECT_EQ(1u, Count(names, "CUSTOM.XML")); // another resource type is listed too
    EXPECT_EQ(0u, Count(names, "DIFFUSE.XML.BAK")); // whole-name match only
    EXPECT_EQ(0u, Count(names, "UNITS.LUA"));

    names.clear();
    EXPECT_TRUE(resources.FindFiles("diffuse\\.xml", &names));
    EXPECT_EQ(std::vector<std::string>{"DIFFUSE.XML"}, names);

    names.clear();
    // Numbered resources are listed by their number, and "#111" opens them below.
    EXPECT_TRUE(resources.FindFiles("1\\d+", &names));
    EXPECT_EQ(1u, Count(names, "111"));

    names.clear();
    EXPECT_FALSE(resources.FindFiles("xml", &names)); // a search within a name does not match
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(resources.FindFiles("units\\.lua"));
    EXPECT_FALSE(resources.FindFiles("nothing"));
    EXPECT_FALSE(resources.FindFiles("[", &names)); // a broken pattern matches nothing
    EXPECT_TRUE(names.empty());

    // Only RCDATA resources open.
    EXPECT_EQ("<effect name=\"diffuse\"/>\n", Contents(resources, "diffuse.xml"));
    EXPECT_EQ("numbered", Contents(resources, "#111"));
    EXPECT_EQ("<missing>", Contents(resources, "CUSTOM.XML"));
}

// The resource holds the 14 bytes "from resources". GetData returns pointers into the resource, so
// after Seek(5) the pointer is the first one plus 5, and Read copies "resources" and ends at 14.
TEST(StorageTest, ResourceFileHandsOutItsBytesInPlaceWithinBounds)
{
    CResourceStorage resources;
    IStorageFile* file = resources.OpenFile("SHARED.TXT");
    ASSERT_NE(nullptr, file);
    ASSERT_EQ(14u, file->GetSize());
    const void* first = file->GetData(14);
    ASSERT_NE(nullptr, first);
    file->Seek(5);
    EXPECT_EQ(static_cast<const char*>(first) + 5, file->GetData(9)); // a pointer into the resource, no copy
    char word[9];
    file->Read(word, 9);
    EXPECT_EQ("resources", std::string(word, 9));
    EXPECT_EQ(14u, file->Tell());
    file->ReleaseData();
    resources.CloseFile(file);
}

TEST(StorageTest, ResourceStorageOpensEveryNameOfMergedScripts)
{
    // Names of both resource scripts, among them some that the system's own lookup misses in
    // the merged directory ('_' against a letter after a common beginning).
    CResourceStorage resources;
    for (const char* name : {"UNITS.LUA", "UNIT_A.TXT", "unit_b.txt", "UNITZ.TXT", "UNITS_Z.TXT", "SHARED.TXT",
                             "DIFFUSE.XML"})
    {
        IStorageFile* file = resources.OpenFile(name);
        ASSERT_NE(nullptr, file) << name;
        EXPECT_GT(file->GetSize(), 0u) << name;
        resources.CloseFile(file);
    }
    EXPECT_EQ("from resources", Contents(resources, "UNIT_B.TXT"));
    // A real name's prefix and a real name with a suffix both fail, since names must match whole.
    EXPECT_EQ(nullptr, resources.OpenFile("UNIT_.TXT"));
    EXPECT_EQ(nullptr, resources.OpenFile("UNIT_A.TXT.BAK"));
}

// An empty kind keeps the bare name, so the pack key is SHARED.TXT, the same as the resource. Both
// storages hand out memory-backed files that must behave alike at the end.
TEST(StorageTest, MemoryFilesRejectReadsAndSeeksBeyondTheirEnd)
{
    const std::string folder = MakeTempFolder("bounds");
    PackBuilder builder;
    builder.Add("SHARED.TXT", "", "from resources");
    WriteFile(folder + "bounds.pack", builder.Build());
    CDiskStorage disk;
    disk.SetRoot(folder.c_str());
    CVexaFileStorage pack;
    ASSERT_TRUE(pack.Open(&disk, "bounds.pack"));
    CResourceStorage resources;

    // The same 14 bytes as a locked resource and as a pack entry.
    Storage::IStorage* storages[] = {&resources, &pack};
    for (Storage::IStorage* storage : storages)
    {
        IStorageFile* file = storage->OpenFile("SHARED.TXT");
        ASSERT_NE(nullptr, file);
        ASSERT_EQ(14u, file->GetSize());

        size_t logged = LogText().size();
        file->Seek(10);
        char buffer[8];
        memset(buffer, 'x', sizeof buffer);
        // Reading 8 bytes at 10 copies the 4 that remain, zero-fills the rest of the buffer, moves
        // to the end and logs an error.
        file->Read(buffer, 8); // 4 bytes left
        EXPECT_EQ(std::string("rces\0\0\0\0", 8), std::string(buffer, 8));
        EXPECT_EQ(14u, file->Tell());
        EXPECT_NE(std::string::npos, LogText().find("ERROR: read of 8 bytes at 10 runs past the end of \"SHARED.TXT\" (14 bytes)", logged));

        logged = LogText().size();
        // A seek past the end clamps to the size, 14, and logs an error.
        file->Seek(15);
        EXPECT_EQ(14u, file->Tell());
        EXPECT_NE(std::string::npos, LogText().find("ERROR: seek to 15 past the end of \"SHARED.TXT\"", logged));
        file->Seek(0);
        // GetData fails when position plus count exceeds the size, but a zero-length request at
        // the very end succeeds.
        EXPECT_EQ(nullptr, file->GetData(15));
        file->Seek(14);
        EXPECT_NE(nullptr, file->GetData(0));
        EXPECT_EQ(nullptr, file->GetData(0xFFFFFFFFu)); // no wrap-around of position + count
        file->Seek(0);
        EXPECT_EQ(0, memcmp("from resources", file->GetData(14), 14));
        storage->CloseFile(file);
    }
}

// Scene.XML and the folder Sub.xml both match .*\.xml, so folders are listed as well as files, the
// match ignores case, and names keep their own case.
TEST(StorageTest, DiskStorageListsItsFolderAndReportsFileTimes)
{
    const std::string folder = MakeTempFolder("disk");
    WriteFile(folder + "Scene.XML", "<scene/>");
    WriteFile(folder + "notes.txt", "text");
    CreateDirectoryA((folder + "Sub.xml").c_str(), nullptr);
    CDiskStorage disk;
    disk.SetRoot(folder.c_str());

    std::vector<std::string> names;
    EXPECT_TRUE(disk.FindFiles(".*\\.xml", &names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"Scene.XML", "Sub.xml"}), names);
    names.clear();
    EXPECT_TRUE(disk.FindFiles("\\.\\.?", &names)); // the folder's own entries are listed too
    EXPECT_EQ(2u, names.size());
    names.clear();
    // A listable folder returns true even when nothing matches, while a missing folder below
    // returns false.
    EXPECT_TRUE(disk.FindFiles("nothing", &names));
    EXPECT_TRUE(names.empty());
    EXPECT_TRUE(disk.FindFiles("nothing"));

    CDiskStorage missing;
    missing.SetRoot((folder + "NoSuchFolder").c_str());
    EXPECT_FALSE(missing.FindFiles(".*", &names));
    EXPECT_FALSE(missing.FindFiles(".*"));
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(nullptr, missing.OpenFile("Scene.XML"));

    // 2021-03-04 05:06:07 UTC
    HANDLE handle = CreateFileA((folder + "notes.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    // Fields are year, month, day of week, day, hour, minute, second and milliseconds. They are
    // set as the last-write time, which GetFileTime must report as seconds since 1970.
    SYSTEMTIME system = {2021, 3, 4, 4, 5, 6, 7, 0};
    FILETIME time;
    SystemTimeToFileTime(&system, &time);
    ASSERT_TRUE(SetFileTime(handle, nullptr, nullptr, &time));
    CloseHandle(handle);
    const int64_t expected = 1614834367;
    EXPECT_EQ(expected, disk.GetFileTime("notes.txt"));
    // A missing file reports 0, as do resources, which carry no time.
    EXPECT_EQ(0, disk.GetFileTime("absent.txt"));

    CResourceStorage resources;
    EXPECT_EQ(0, resources.GetFileTime("SHARED.TXT"));
    CMetaStorage meta;
    meta.AddStorage(&resources, false);
    meta.AddStorage(&missing, false);
    meta.AddStorage(&disk, false);
    EXPECT_EQ(expected, meta.GetFileTime("notes.txt")); // the first non-zero answer
    EXPECT_EQ(0, meta.GetFileTime("absent.txt"));
}

TEST(StorageTest, DiskFileGetDataLeavesThePositionAlone)
{
    const std::string folder = MakeTempFolder("diskfile");
    WriteFile(folder + "data.bin", "0123456789");
    CDiskStorage disk;
    disk.SetRoot(folder.c_str());
    IStorageFile* file = disk.OpenFile("data.bin");
    ASSERT_NE(nullptr, file);
    file->Seek(3);
    EXPECT_EQ(10u, file->GetSize());
    EXPECT_EQ(3u, file->Tell());
    const char* data = static_cast<const char*>(file->GetData(4));
    EXPECT_EQ("3456", std::string(data, 4));
    EXPECT_EQ(3u, file->Tell());
    char next[2];
    file->Read(next, 2);
    EXPECT_EQ("34", std::string(next, 2));
    EXPECT_EQ(5u, file->Tell());
    data = static_cast<const char*>(file->GetData(5)); // the buffer is replaced
    EXPECT_EQ("56789", std::string(data, 5));
    file->ReleaseData();
    disk.CloseFile(file);
}

// Mount order is frontDisk, resources, missing, backDisk, and the found names follow that order:
// the front folder's copy, the resource's name, then the back folder's file. Duplicates are kept.
TEST(StorageTest, MetaStorageFindsInEveryStorageInMountOrder)
{
    const std::string front = MakeTempFolder("find_front");
    const std::string back = MakeTempFolder("find_back");
    WriteFile(front + "DIFFUSE.XML", "front copy");
    WriteFile(back + "Extra.xml", "extra");
    CDiskStorage frontDisk, backDisk, missing;
    frontDisk.SetRoot(front.c_str());
    backDisk.SetRoot(back.c_str());
    missing.SetRoot((back + "absent").c_str());
    CResourceStorage resources;
    CMetaStorage meta;
    meta.AddStorage(&resources, false);
    meta.AddStorage(&missing, false);
    meta.AddStorage(&backDisk, false);
    meta.AddStorage(&frontDisk, true);

    std::vector<std::string> names;
    EXPECT_TRUE(meta.FindFiles("(diffuse|extra)\\.xml", &names));
    EXPECT_EQ((std::vector<std::string>{"DIFFUSE.XML", "DIFFUSE.XML", "Extra.xml"}), names);
    EXPECT_TRUE(meta.FindFiles("nothing")); // the disk folders can be listed
    CMetaStorage onlyMissing;
    onlyMissing.AddStorage(&missing, false);
    // A listing succeeds when at least one storage can be listed; a meta storage holding only a
    // missing folder cannot be.
    EXPECT_FALSE(onlyMissing.FindFiles(".*"));
}

// A pack key joins the name, a "+" and a word chosen by the kind code: M material, GO object, C
// camera, L light, Env environment. An empty or unknown code, including lower-case go, leaves the
// bare name.
TEST(StorageTest, PackDirectoryKeysByKindAndLastEntryWins)
{
    const std::string folder = MakeTempFolder("pack");
    PackBuilder builder;
    builder.Add("Wall", "M", "wall material");
    builder.Add("Wall", "GO", "wall object");
    builder.Add("Eye", "C", "camera");
    builder.Add("Sun", "L", "light");
    builder.Add("Sky", "Env", "environment");
    builder.Add("Stone", "go", "lower-case code: no word"); // kind codes compare exactly
    builder.Add("Stone.dds", "T", "first");
    builder.Add("Stone.dds", "T", "second");
    builder.Add("Empty", "", "");
    WriteFile(folder + "Scene.pack", builder.Build());

    CDiskStorage disk;
    disk.SetRoot(folder.c_str());
    CMetaStorage source; // the pack comes back to the storage it was opened through
    source.AddStorage(&disk, false);
    {
        CVexaFileStorage pack;
        ASSERT_TRUE(pack.Open(&source, "Scene.pack"));
        // The pack holds its source file open while it lives and hands it back when it goes out of
        // scope, which is checked after the block.
        EXPECT_EQ(1u, source.GetOpenFileCount());

        std::vector<std::string> keys;
        EXPECT_TRUE(pack.FindFiles(".*", &keys));
        // The listing comes sorted and holds Stone.dds once, though it was added twice.
        EXPECT_EQ((std::vector<std::string>{"Empty", "Eye+camera", "Sky+environment", "Stone", "Stone.dds",
                      "Sun+light", "Wall+material", "Wall+object"}),
            keys);

        const struct
        {
            const char* key;
            const char* content;
        } cases[] = {{"Wall+material", "wall material"}, {"Wall+object", "wall object"}, {"Eye+camera", "camera"},
            {"Sun+light", "light"}, {"Sky+environment", "environment"}, {"Stone", "lower-case code: no word"},
            {"Stone.dds", "second"}, {"Empty", ""}, {"Wall", "<missing>"}, {"wall+material", "<missing>"},
            {"Stone+object", "<missing>"}};
        // Opening needs the exact key, case included, while the FindFiles patterns below ignore
        // case. The later Stone.dds entry replaces the first one.
        for (const auto& c : cases)
            EXPECT_EQ(c.content, Contents(pack, c.key)) << c.key;

        keys.clear();
        EXPECT_TRUE(pack.FindFiles("wall\\+.*", &keys));
        EXPECT_EQ((std::vector<std::string>{"Wall+material", "Wall+object"}), keys);
        EXPECT_TRUE(pack.FindFiles("sun\\+light"));
        EXPECT_FALSE(pack.FindFiles("wall"));
        // Pack entries carry no time.
        EXPECT_EQ(0, pack.GetFileTime("Stone.dds"));

        IStorageFile* entry = pack.OpenFile("Wall+object");
        ASSERT_NE(nullptr, entry);
        // GetData after Seek(5) yields "object" from byte 5 and leaves the position at 5.
        entry->Seek(5);
        EXPECT_EQ("object", std::string(static_cast<const char*>(entry->GetData(6)), 6));
        EXPECT_EQ(5u, entry->Tell());
        pack.CloseFile(entry);
    }
    EXPECT_EQ(0u, source.GetOpenFileCount());
}

// Packs open through the main storage once disk is mounted behind the resources. An empty pack
// opens but lists and opens nothing. An absent pack fails to open and afterwards acts empty.
TEST(StorageTest, PackOpenedThroughTheMainStorageAndEmptyPacks)
{
    const std::string folder = MakeTempFolder("mainpack");
    PackBuilder builder;
    builder.Add("Leaf.dds", "T", "leaf");
    WriteFile(folder + "Leaves.pack", builder.Build());
    WriteFile(folder + "Empty.pack", PackBuilder().Build());
    CDiskStorage disk;
    disk.SetRoot(folder.c_str());
    CMainStorage* main = GetMainStorage();
    main->AddStorage(&disk, false);
    {
        CVexaFileStorage leaves, empty, absent;
        ASSERT_TRUE(leaves.Open(main, "Leaves.pack"));
        EXPECT_EQ("leaf", Contents(leaves, "Leaf.dds"));
        ASSERT_TRUE(empty.Open(main, "Empty.pack"));
        EXPECT_FALSE(empty.FindFiles(".*"));
        EXPECT_EQ(nullptr, empty.OpenFile("Leaf.dds"));
        EXPECT_FALSE(absent.Open(main, "Absent.pack"));
        EXPECT_EQ(nullptr, absent.OpenFile("Leaf.dds"));
        // Only leaves and empty hold a file open; the absent pack holds none.
        EXPECT_EQ(2u, main->GetOpenFileCount());

        // A pack mounted into the main storage behind everything else.
        main->AddStorage(&leaves, false);
        EXPECT_EQ("leaf", Contents(*main, "Leaf.dds"));
        main->RemoveStorage(&leaves);
    }
    // Leaving the block destroys the packs, which hand their files back.
    EXPECT_EQ(0u, main->GetOpenFileCount());
    // Unmounting disk leaves the shared main storage with only resources, as later tests expect.
    main->RemoveStorage(&disk);
}

// Each case writes a damaged copy of a two-entry pack. Open must fail, hand its file back at once,
// and log a line naming the pack and the fault.
TEST(StorageTest, MalformedPackIsRejectedWithALogLine)
{
    const std::string folder = MakeTempFolder("malformed");
    PackBuilder builder;
    builder.Add("Wall", "M", "wall material");
    builder.Add("Roof", "M", "roof material");
    const std::string good = builder.Build();
    // Each entry takes 2 + 4 + 2 + 1 + 8 = 17 bytes, so the directory is 2 + 34 = 36 bytes and
    // directoryEnd is 40; the length fits in the first byte.
    const size_t directoryEnd = 4 + (good[0] & 0xFF);

    std::string lengthBeyondEnd = good;
    // A length of 65535 in the low two bytes points far beyond the file.
    lengthBeyondEnd[0] = static_cast<char>(0xFF);
    lengthBeyondEnd[1] = static_cast<char>(0xFF);
    std::string countTooLarge = good;
    // Byte 4 is the entry count's low byte; a count of 3 sends the reader past the two entries
    // present.
    countTooLarge[4] = 3;
    std::string shortDirectory = good;
    shortDirectory[0] = 1; // no room for the entry count
    std::string cutName = good;
    cutName[0] = 6; // count and part of the first entry

    // truncated keeps 37 bytes, three short of the 40 the length field claims.
    const struct
    {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"empty", "", "is too short for a directory (0 bytes)"},
        {"three", "abc", "is too short for a directory (3 bytes)"},
        {"truncated", good.substr(0, directoryEnd - 3), "runs past the end of the file"},
        {"length", lengthBeyondEnd, "directory of 65535 bytes runs past the end of the file"},
        {"count", countTooLarge, "directory entry 2 of 3 runs past the directory's end"},
        {"nocount", shortDirectory, "directory has no entry count"},
        {"cutname", cutName, "directory entry 0 of 2 runs past the directory's end"},
    };
    CountingStorage disk;
    disk.SetRoot(folder.c_str());
    for (const auto& c : cases)
    {
        const std::string file = std::string(c.name) + ".pack";
        WriteFile(folder + file, c.bytes);
        size_t logged = LogText().size();
        CVexaFileStorage pack;
        EXPECT_FALSE(pack.Open(&disk, file.c_str())) << c.name;
        EXPECT_EQ(0, disk.open) << c.name; // handed back at once
        // A pack that failed to open lists nothing and opens nothing.
        EXPECT_FALSE(pack.FindFiles(".*")) << c.name;
        EXPECT_EQ(nullptr, pack.OpenFile("Wall+material")) << c.name;
        const std::string log = LogText().substr(logged);
        EXPECT_NE(std::string::npos, log.find("ERROR: pack \"" + file + "\"")) << log;
        EXPECT_NE(std::string::npos, log.find(c.message)) << c.name << ": " << log;
    }
}

// The directory is intact, so both packs open. A fault in a single record shows only when that
// entry is opened: the open fails and logs, while intact entries still read with no log line.
TEST(StorageTest, TruncatedPackEntriesFailCleanly)
{
    const std::string folder = MakeTempFolder("truncated");
    PackBuilder builder;
    builder.Add("Wall", "M", "wall material");
    builder.Add("Roof", "M", "roof material, the last record");
    // Entries with an offset override get no record, so Wall and Roof hold the only two records,
    // Roof's last.
    builder.Add("Far", "GO", "x", 1000); // offset beyond the end
    builder.Add("High", "GO", "wall material", (uint64_t(1) << 40) + 1000);
    builder.Add("Inside", "GO", "x", 4); // the directory's own bytes
    // Offsets are read at full width: the low 32 bits name Wall's record, the offset does not.
    const uint64_t wallRecord = 4 + 2 + 17 + 17 + 17 + 18 + 20 + 21;
    builder.Add("Wrapped", "GO", "x", (uint64_t(1) << 32) + wallRecord);
    const std::string good = builder.Build();
    // The whole pack is 116 + 17 + 34 = 167 bytes. Cutting 5 keeps Roof's length field whole but
    // leaves its 30-byte content short.
    WriteFile(folder + "cut.pack", good.substr(0, good.size() - 5)); // the last record loses its tail
    // Cutting 32 removes Roof's 30 bytes of content and two of its four length bytes.
    WriteFile(folder + "cutlength.pack", good.substr(0, good.size() - 32)); // half of its length field

    CDiskStorage disk;
    disk.SetRoot(folder.c_str());
    CVexaFileStorage cut, cutLength;
    ASSERT_TRUE(cut.Open(&disk, "cut.pack"));
    ASSERT_TRUE(cutLength.Open(&disk, "cutlength.pack"));

    const struct
    {
        CVexaFileStorage* pack;
        const char* key;
        const char* content;
        const char* message;
    } cases[] = {
        {&cut, "Wall+material", "wall material", nullptr},
        {&cut, "Roof+material", "<missing>", "entry \"Roof+material\" of 30 bytes at"},
        {&cut, "Far+object", "<missing>", "entry \"Far+object\" at 1000 lies past the end of the file"},
        {&cut, "High+object", "<missing>", "entry \"High+object\" at 1099511628776 lies past the end of the file"},
        {&cut, "Inside+object", "<missing>", "entry \"Inside+object\" at 4 overlaps the directory"},
        {&cut, "Wrapped+object", "<missing>", "entry \"Wrapped+object\" at 4294967412 lies past the end of the file"},
        {&cutLength, "Wall+material", "wall material", nullptr},
        {&cutLength, "Roof+material", "<missing>", "lies past the end of the file"},
    };
    // A case with no message expects the open to add nothing to the log.
    for (const auto& c : cases)
    {
        size_t logged = LogText().size();
        EXPECT_EQ(c.content, Contents(*c.pack, c.key)) << c.key;
        const std::string log = LogText().substr(logged);
        if (c.message)
            EXPECT_NE(std::string::npos, log.find(c.message)) << c.key << ": " << log;
        else
            EXPECT_EQ("", log);
    }
}
