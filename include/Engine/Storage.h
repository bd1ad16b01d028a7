#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace Storage
{

// An opened file: a stream with a size, a position and direct access to its bytes.
class IStorageFile
{
public:
    virtual uint32_t GetSize() = 0;
    // Copies count bytes from the current position and advances it.
    virtual void Read(void* destination, uint32_t count) = 0;
    virtual uint32_t Tell() = 0;
    virtual void Seek(uint32_t position) = 0;
    // Read-only view of count bytes at the current position; the position does not move.
    // Valid until ReleaseData, the next GetData or the file's destruction.
    virtual const void* GetData(uint32_t count) = 0;
    virtual void ReleaseData() = 0;
    virtual ~IStorageFile() = default;
};

// A source of named files.
class IStorage
{
public:
    // A new file owned by the caller until it is handed back with CloseFile; null when absent.
    virtual IStorageFile* OpenFile(const char* name) = 0;
    virtual void CloseFile(IStorageFile* file) = 0;
    // Appends the names that match the whole pattern (ECMAScript, case-insensitive) to the list.
    virtual bool FindFiles(const char* pattern, std::vector<std::string>* names = nullptr) = 0;
    // Modification time in seconds since 1970-01-01 UTC, 0 when unknown.
    virtual int64_t GetFileTime(const char* name);
    virtual ~IStorage() = default;
};

// A folder on disk.
class CDiskStorage : public IStorage
{
public:
    IStorageFile* OpenFile(const char* name) override;
    void CloseFile(IStorageFile* file) override;
    bool FindFiles(const char* pattern, std::vector<std::string>* names = nullptr) override;
    int64_t GetFileTime(const char* name) override;

    // Stores the folder, with a trailing backslash added when missing.
    void SetRoot(const char* root);
    const std::string& GetRoot() const { return m_strRoot; }

private:
    std::string m_strRoot;
};

class CDiskFile : public IStorageFile
{
public:
    explicit CDiskFile(FILE* stream);
    ~CDiskFile() override;

    uint32_t GetSize() override;
    void Read(void* destination, uint32_t count) override;
    uint32_t Tell() override;
    void Seek(uint32_t position) override;
    const void* GetData(uint32_t count) override;
    void ReleaseData() override;

private:
    FILE* m_pStream;
    uint8_t* m_pData;
};

// The RT_RCDATA resources of the program's own module.
class CResourceStorage : public IStorage
{
public:
    CResourceStorage();

    IStorageFile* OpenFile(const char* name) override;
    void CloseFile(IStorageFile* file) override;
    bool FindFiles(const char* pattern, std::vector<std::string>* names = nullptr) override;

private:
    HMODULE m_hModule;
    std::vector<std::string> m_Names;
};

// A file held in memory; every read, seek and data access stays inside it.
class CMemoryFile : public IStorageFile
{
public:
    CMemoryFile(const uint8_t* data, uint32_t size, const std::string& name);

    uint32_t GetSize() override;
    void Read(void* destination, uint32_t count) override;
    uint32_t Tell() override;
    void Seek(uint32_t position) override;
    const void* GetData(uint32_t count) override;
    void ReleaseData() override;

protected:
    const uint8_t* m_pData;
    uint32_t m_nSize;
    uint32_t m_nPosition;
    std::string m_strName;
};

// One locked resource, read in place.
class CResourceFile : public CMemoryFile
{
public:
    CResourceFile(const uint8_t* data, uint32_t size, HGLOBAL resource, const std::string& name);
    ~CResourceFile() override;

private:
    HGLOBAL m_hResource;
};

// A pack file with a directory of named entries.
class CVexaFileStorage : public IStorage
{
public:
    struct Entry
    {
        std::string name;
        std::string kind;
        uint64_t offset;
    };

    CVexaFileStorage();
    ~CVexaFileStorage() override;

    // Opens the pack through the storage and reads its directory. False when the pack
    // cannot be opened or its directory is malformed; the storage then stays empty.
    bool Open(IStorage* storage, const char* name);

    IStorageFile* OpenFile(const char* name) override;
    void CloseFile(IStorageFile* file) override;
    bool FindFiles(const char* pattern, std::vector<std::string>* names = nullptr) override;

    // Directory key of an entry: the name, "+" and a word for known kind codes.
    static std::string MakeKey(const std::string& name, const std::string& kind);

private:
    bool ReadDirectory();

    IStorageFile* m_pFile;
    IStorage* m_pSource;
    std::map<std::string, Entry> m_Directory;
    std::string m_strName;
    uint64_t m_nDirectoryEnd; // first byte after the directory; entries start there or later
};

// One pack entry read into memory; owns its bytes.
class CVexaFile : public CMemoryFile
{
public:
    CVexaFile(uint8_t* data, uint32_t size, const std::string& name);
    ~CVexaFile() override;
};

// Mounts other storages in an ordered list and asks them in turn.
class CMetaStorage : public IStorage
{
public:
    IStorageFile* OpenFile(const char* name) override;
    void CloseFile(IStorageFile* file) override;
    bool FindFiles(const char* pattern, std::vector<std::string>* names = nullptr) override;
    int64_t GetFileTime(const char* name) override;

    // Mounts a storage before all others (front) or after them. Not owned.
    void AddStorage(IStorage* storage, bool front);
    // Hands back every file still open through the storage, then unmounts it.
    void RemoveStorage(IStorage* storage);

    const std::vector<IStorage*>& GetStorages() const { return m_Storages; }
    size_t GetOpenFileCount() const { return m_OpenFiles.size(); }

private:
    std::vector<IStorage*> m_Storages;
    std::map<IStorageFile*, IStorage*> m_OpenFiles;
};

// The process-wide storage: the program's resources, mounted first at creation.
class CMainStorage : public CMetaStorage
{
public:
    CMainStorage();

    CResourceStorage* GetResources() { return &m_Resources; }

private:
    CResourceStorage m_Resources;
};

} // namespace Storage

// The one main storage through which every data file is opened by name.
Storage::CMainStorage* GetMainStorage();

// Reads a whole file of the main storage into data; false, with data empty, when the
// file cannot be opened.
bool ReadMainStorageFile(const char* name, std::vector<uint8_t>& data);

namespace Storage
{
using ::GetMainStorage;
}
