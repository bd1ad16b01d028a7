/*
 * Gives the engine one way to open, read and list named files, whether they live in a disk
 * directory, in the module's RCDATA resources or inside a pack file read through another storage.
 * Disk files stream through a C FILE, while resource and pack entries become memory files whose
 * reads and seeks are bounds-checked and logged by shared helpers. A meta storage keeps an ordered
 * list of storages, opens each name from the first one that has it, and remembers which storage
 * opened each file so that closing goes back to it. A process-wide main storage starts with the
 * resources mounted, and a helper reads a whole file from it into a byte vector.
 */
#include "Engine/Storage.h"

#include "Engine/BoundedRegex.h"
#include "Engine/Log.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace Storage
{

namespace
{
// Whole-name, case-insensitive matcher; a pattern that does not compile matches nothing.
class CNameMatcher
{
public:
    // A null pattern is treated as the empty pattern.
    explicit CNameMatcher(const char* pattern)
        : m_Regex(pattern ? pattern : "", CBoundedRegex::IgnoreCase)
    {
    }

    bool Matches(const std::string& name) const { return m_Regex.Match(name); }

private:
    CBoundedRegex m_Regex;
};

// Bounds of the in-memory files (resources and pack entries).
bool CheckRange(const std::string& name, uint32_t position, uint32_t count, uint32_t size, const char* what)
{
    // Written as a subtraction so that position + count cannot overflow; the left test keeps size
    // - position from wrapping.
    if (position <= size && count <= size - position)
        return true;
    PrintToLog(&g_Log, "ERROR: %s of %u bytes at %u runs past the end of \"%s\" (%u bytes)\n", what, count,
        position, name.c_str(), size);
    return false;
}

// On an overrun the caller still gets count bytes: for example, with size 10, position 8 and count
// 5, two bytes are copied, three are zeroed, an error is logged and position ends at 10.
void MemoryRead(const std::string& name, const uint8_t* data, uint32_t size, uint32_t& position,
    void* destination, uint32_t count)
{
    if (CheckRange(name, position, count, size, "read"))
    {
        // Skipping a zero count avoids calling memcpy with data + position when data may be null.
        if (count)
            memcpy(destination, data + position, count);
        position += count;
        return;
    }
    // Copy what is there, zero the rest and stop at the end.
    uint32_t available = position < size ? size - position : 0;
    if (available)
        memcpy(destination, data + position, available);
    memset(static_cast<uint8_t*>(destination) + available, 0, count - available);
    position = size;
}

// A target past the end is logged and clamped to the size, so Tell never reports a position beyond
// the data.
void MemorySeek(const std::string& name, uint32_t size, uint32_t& position, uint32_t target)
{
    if (target > size)
    {
        PrintToLog(&g_Log, "ERROR: seek to %u past the end of \"%s\" (%u bytes)\n", target, name.c_str(), size);
        target = size;
    }
    position = target;
}

// Returns a pointer into the existing buffer without copying, or null with a logged error when
// count bytes are not there.
const void* MemoryGetData(const std::string& name, const uint8_t* data, uint32_t size, uint32_t position,
    uint32_t count)
{
    if (!CheckRange(name, position, count, size, "data access"))
        return nullptr;
    return data + position;
}

// Integer resource IDs become their decimal text, so every resource can be listed and matched by
// name.
std::string ResourceNameText(LPCSTR name)
{
    if (IS_INTRESOURCE(name))
        return std::to_string(static_cast<unsigned>(reinterpret_cast<ULONG_PTR>(name)));
    return name;
}

// Called once per resource name; param is the vector being filled, and returning TRUE keeps the
// enumeration going.
BOOL CALLBACK CollectResourceName(HMODULE, LPCSTR, LPSTR name, LONG_PTR param)
{
    reinterpret_cast<std::vector<std::string>*>(param)->push_back(ResourceNameText(name));
    return TRUE;
}

// Carries the module and the output list through the single LONG_PTR that the type callback
// receives.
struct TypeWalk
{
    HMODULE module;
    std::vector<std::string>* names;
};

// For each resource type, lists all of that type's names into one flat list, so names of every
// type are collected.
BOOL CALLBACK CollectResourceType(HMODULE, LPSTR type, LONG_PTR param)
{
    TypeWalk* walk = reinterpret_cast<TypeWalk*>(param);
    EnumResourceNamesA(walk->module, type, CollectResourceName, reinterpret_cast<LONG_PTR>(walk->names));
    return TRUE;
}
}

// The base storage has no times; 0 means unknown, and the meta storage skips storages that return
// it.
int64_t IStorage::GetFileTime(const char*)
{
    return 0;
}

// ---------------------------------------------------------------------------
// Disk

void CDiskStorage::SetRoot(const char* root)
{
    // A null or empty root becomes a single backslash, and any other root gets one added if
    // missing, so names can be appended directly.
    m_strRoot = root ? root : "";
    if (m_strRoot.empty() || m_strRoot.back() != '\\')
        m_strRoot += '\\';
}

IStorageFile* CDiskStorage::OpenFile(const char* name)
{
    // The name is appended to the root unchanged, so it may carry subdirectories.
    FILE* stream = fopen((m_strRoot + name).c_str(), "rb");
    if (!stream)
        return nullptr;
    return new CDiskFile(stream);
}

void CDiskStorage::CloseFile(IStorageFile* file)
{
    delete file;
}

// Lists every entry of the root directory, subdirectories included, and keeps the ones the pattern
// matches. Returns true whenever the directory could be listed, even if nothing matched or names
// is null.
bool CDiskStorage::FindFiles(const char* pattern, std::vector<std::string>* names)
{
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((m_strRoot + "*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    if (names)
    {
        CNameMatcher matcher(pattern);
        do
        {
            if (matcher.Matches(data.cFileName))
                names->push_back(data.cFileName);
        } while (FindNextFileA(find, &data));
    }
    FindClose(find);
    return true;
}

int64_t CDiskStorage::GetFileTime(const char* name)
{
    struct _stat64 status;
    if (_stat64((m_strRoot + name).c_str(), &status) != 0)
        return 0;
    // Modification time in seconds; 0 signals a missing file, as in the base class.
    return static_cast<int64_t>(status.st_mtime);
}

CDiskFile::CDiskFile(FILE* stream)
    : m_pStream(stream)
    , m_pData(nullptr)
{
}

CDiskFile::~CDiskFile()
{
    fclose(m_pStream);
    delete[] m_pData;
}

uint32_t CDiskFile::GetSize()
{
    // Measures by seeking to the end and then restores the caller's position, so reads already in
    // progress are not disturbed.
    long position = ftell(m_pStream);
    fseek(m_pStream, 0, SEEK_END);
    long size = ftell(m_pStream);
    fseek(m_pStream, position, SEEK_SET);
    return static_cast<uint32_t>(size);
}

void CDiskFile::Read(void* destination, uint32_t count)
{
    fread(destination, count, 1, m_pStream);
}

uint32_t CDiskFile::Tell()
{
    return static_cast<uint32_t>(ftell(m_pStream));
}

void CDiskFile::Seek(uint32_t position)
{
    fseek(m_pStream, static_cast<long>(position), SEEK_SET);
}

// The returned buffer belongs to the file and stays valid until the next GetData, ReleaseData or
// destruction. It is zero-filled and at least one byte long, and the stream position is put back
// after filling it.
const void* CDiskFile::GetData(uint32_t count)
{
    delete[] m_pData;
    m_pData = new uint8_t[count ? count : 1]();
    uint32_t position = Tell();
    Read(m_pData, count);
    Seek(position);
    return m_pData;
}

void CDiskFile::ReleaseData()
{
    delete[] m_pData;
    m_pData = nullptr;
}

// ---------------------------------------------------------------------------
// Resources

CResourceStorage::CResourceStorage()
    : m_hModule(nullptr)
{
}

namespace
{
// The linker sorts the names of a directory merged from several resource scripts by their
// lower-case form, while the system's lookup searches them in upper-case order, so a name can
// be missed where '_' meets a letter ("UNITS.VEXA" beside "UNIT_WALK01.BIN"). The RCDATA names
// are then walked one by one.
const IMAGE_RESOURCE_DATA_ENTRY* FindRcDataByWalk(HMODULE module, const char* name)
{
    // Only string names can need the walk; integer IDs go straight to FindResourceA.
    if (IS_INTRESOURCE(name))
        return nullptr;
    // A null module stands for the running executable, as in the resource API.
    const BYTE* base = reinterpret_cast<const BYTE*>(module ? module : GetModuleHandleA(nullptr));
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const IMAGE_NT_HEADERS* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& resources = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    if (!resources.VirtualAddress)
        return nullptr;
    const BYTE* root = base + resources.VirtualAddress;
    auto entries = [](const BYTE* directory) {
        return reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY_ENTRY*>(directory + sizeof(IMAGE_RESOURCE_DIRECTORY));
    };
    auto count = [](const BYTE* directory) {
        const IMAGE_RESOURCE_DIRECTORY* header = reinterpret_cast<const IMAGE_RESOURCE_DIRECTORY*>(directory);
        return header->NumberOfNamedEntries + header->NumberOfIdEntries;
    };
    const BYTE* types = root;
    const BYTE* names = nullptr;
    // Id 10 is RT_RCDATA; its entry in the type directory points at the directory of names.
    for (int i = 0; i < count(types); ++i)
        if (!entries(types)[i].NameIsString && entries(types)[i].Id == 10 && entries(types)[i].DataIsDirectory)
            names = root + entries(types)[i].OffsetToDirectory;
    if (!names)
        return nullptr;
    // Names in the resource directory are stored upper-case, so the requested name is upper-cased
    // to match them.
    std::string upper(name);
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (int i = 0; i < count(names); ++i)
    {
        const IMAGE_RESOURCE_DIRECTORY_ENTRY& entry = entries(names)[i];
        if (!entry.NameIsString || !entry.DataIsDirectory)
            continue;
        const IMAGE_RESOURCE_DIR_STRING_U* text =
            reinterpret_cast<const IMAGE_RESOURCE_DIR_STRING_U*>(root + entry.NameOffset);
        // Length counts UTF-16 characters, and the name is not terminated, so lengths are compared
        // before the characters.
        if (text->Length != upper.size())
            continue;
        bool same = true;
        for (size_t k = 0; k < upper.size() && same; ++k)
            same = text->NameString[k] == static_cast<WCHAR>(static_cast<unsigned char>(upper[k]));
        if (!same)
            continue;
        const BYTE* languages = root + entry.OffsetToDirectory;
        // The first language entry is used and must be a data leaf; a further directory level is
        // not followed.
        if (count(languages) == 0 || entries(languages)[0].DataIsDirectory)
            return nullptr;
        // The data entry's OffsetToData is an RVA, which the caller adds to the module base.
        return reinterpret_cast<const IMAGE_RESOURCE_DATA_ENTRY*>(root + entries(languages)[0].OffsetToData);
    }
    return nullptr;
}
} // namespace

IStorageFile* CResourceStorage::OpenFile(const char* name)
{
    // MAKEINTRESOURCEA(10) is RT_RCDATA. The walk below runs only when this lookup fails.
    HRSRC info = FindResourceA(m_hModule, name, MAKEINTRESOURCEA(10) /* RT_RCDATA */);
    if (!info)
    {
        const IMAGE_RESOURCE_DATA_ENTRY* entry = FindRcDataByWalk(m_hModule, name);
        if (!entry)
            return nullptr;
        const BYTE* base = reinterpret_cast<const BYTE*>(m_hModule ? m_hModule : GetModuleHandleA(nullptr));
        // The walked data lies in the mapped image, so no resource handle is kept and the file
        // frees nothing on close.
        return new CResourceFile(base + entry->OffsetToData, entry->Size, nullptr, ResourceNameText(name));
    }
    HGLOBAL resource = LoadResource(m_hModule, info);
    if (!resource)
        return nullptr;
    const uint8_t* data = static_cast<const uint8_t*>(LockResource(resource));
    if (!data)
    {
        FreeResource(resource);
        return nullptr;
    }
    // The file points at the locked resource bytes without copying them and keeps the handle so
    // its destructor can free it.
    return new CResourceFile(data, SizeofResource(m_hModule, info), resource, ResourceNameText(name));
}

void CResourceStorage::CloseFile(IStorageFile* file)
{
    delete file;
}

bool CResourceStorage::FindFiles(const char* pattern, std::vector<std::string>* names)
{
    // The name list is built on the first call and then reused; a module with no resources is
    // enumerated again on each call.
    if (m_Names.empty())
    {
        TypeWalk walk = {m_hModule, &m_Names};
        EnumResourceTypesA(m_hModule, CollectResourceType, reinterpret_cast<LONG_PTR>(&walk));
    }
    CNameMatcher matcher(pattern);
    bool found = false;
    for (const std::string& name : m_Names)
    {
        if (!matcher.Matches(name))
            continue;
        // With no output list the call only asks whether anything matches, so the first match is
        // enough.
        if (!names)
            return true;
        names->push_back(name);
        found = true;
    }
    return found;
}

// The memory file does not own data; subclasses decide whether it is freed.
CMemoryFile::CMemoryFile(const uint8_t* data, uint32_t size, const std::string& name)
    : m_pData(data)
    , m_nSize(size)
    , m_nPosition(0)
    , m_strName(name)
{
}

uint32_t CMemoryFile::GetSize()
{
    return m_nSize;
}

void CMemoryFile::Read(void* destination, uint32_t count)
{
    MemoryRead(m_strName, m_pData, m_nSize, m_nPosition, destination, count);
}

uint32_t CMemoryFile::Tell()
{
    return m_nPosition;
}

void CMemoryFile::Seek(uint32_t position)
{
    MemorySeek(m_strName, m_nSize, m_nPosition, position);
}

const void* CMemoryFile::GetData(uint32_t count)
{
    return MemoryGetData(m_strName, m_pData, m_nSize, m_nPosition, count);
}

// Nothing to release: GetData returns a pointer into data that outlives the call.
void CMemoryFile::ReleaseData()
{
}

CResourceFile::CResourceFile(const uint8_t* data, uint32_t size, HGLOBAL resource, const std::string& name)
    : CMemoryFile(data, size, name)
    , m_hResource(resource)
{
}

CResourceFile::~CResourceFile()
{
    // Null for resources found by the directory walk, which have no handle to free.
    if (m_hResource)
        FreeResource(m_hResource);
}

// ---------------------------------------------------------------------------
// Packs

CVexaFileStorage::CVexaFileStorage()
    : m_pFile(nullptr)
    , m_pSource(nullptr)
    , m_nDirectoryEnd(0)
{
}

CVexaFileStorage::~CVexaFileStorage()
{
    if (m_pFile)
        m_pSource->CloseFile(m_pFile);
}

// Entries of known kinds get a suffix, so "Box" of kind "GO" is keyed "Box+object", while other
// kinds keep the bare name. Duplicate keys are overwritten by later directory entries.
std::string CVexaFileStorage::MakeKey(const std::string& name, const std::string& kind)
{
    static const struct
    {
        const char* kind;
        const char* word;
    } Words[] = {{"GO", "object"}, {"C", "camera"}, {"L", "light"}, {"M", "material"}, {"Env", "environment"}};
    for (const auto& word : Words)
    {
        if (kind == word.kind)
            return name + "+" + word.word;
    }
    return name;
}

bool CVexaFileStorage::Open(IStorage* storage, const char* name)
{
    // Reopening closes the previous pack first through the storage that opened it.
    if (m_pFile)
    {
        m_pSource->CloseFile(m_pFile);
        m_pFile = nullptr;
        m_Directory.clear();
    }
    IStorageFile* file = storage->OpenFile(name);
    if (!file)
        return false;
    m_pFile = file;
    m_pSource = storage;
    m_strName = name;
    // On failure nothing is kept open, so OpenFile finds an empty directory and returns null.
    if (ReadDirectory())
        return true;
    m_Directory.clear();
    m_pSource->CloseFile(m_pFile);
    m_pFile = nullptr;
    m_pSource = nullptr;
    return false;
}

// Layout: a 4-byte little-endian directory length, then the directory, which holds a 2-byte entry
// count followed by entries made of two length-prefixed strings (name, kind) and an 8-byte offset,
// all little-endian.
bool CVexaFileStorage::ReadDirectory()
{
    const uint32_t fileSize = m_pFile->GetSize();
    if (fileSize < 4)
    {
        PrintToLog(&g_Log, "ERROR: pack \"%s\" is too short for a directory (%u bytes)\n", m_strName.c_str(),
            fileSize);
        return false;
    }
    uint8_t lengthBytes[4];
    m_pFile->Seek(0);
    m_pFile->Read(lengthBytes, 4);
    const uint32_t length = lengthBytes[0] | lengthBytes[1] << 8 | lengthBytes[2] << 16 | uint32_t(lengthBytes[3]) << 24;
    if (length > fileSize - 4)
    {
        PrintToLog(&g_Log, "ERROR: pack \"%s\": directory of %u bytes runs past the end of the file (%u bytes)\n",
            m_strName.c_str(), length, fileSize);
        return false;
    }
    // The end of the header and directory, in bytes from the start of the pack; entries must start
    // at or after it.
    m_nDirectoryEnd = 4 + uint64_t(length);
    std::vector<uint8_t> directory(length);
    if (length)
        m_pFile->Read(directory.data(), length);

    size_t position = 0;
    // Hands out the next count directory bytes and fails rather than reading past the directory's
    // end.
    auto take = [&](size_t count, const uint8_t*& bytes) {
        if (count > directory.size() - position)
            return false;
        bytes = directory.data() + position;
        position += count;
        return true;
    };
    // Little-endian: bytes 34 12 give 0x1234, since the loop starts from the last byte and shifts
    // each earlier one in below it.
    auto takeNumber = [&](size_t count, uint64_t& value) {
        const uint8_t* bytes;
        if (!take(count, bytes))
            return false;
        value = 0;
        for (size_t i = count; i-- > 0;)
            value = value << 8 | bytes[i];
        return true;
    };
    auto takeString = [&](std::string& text) {
        uint64_t size;
        const uint8_t* bytes;
        if (!takeNumber(2, size) || !take(static_cast<size_t>(size), bytes))
            return false;
        text.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
        return true;
    };

    uint64_t count;
    if (!takeNumber(2, count))
    {
        PrintToLog(&g_Log, "ERROR: pack \"%s\": directory has no entry count\n", m_strName.c_str());
        return false;
    }
    for (uint64_t i = 0; i < count; ++i)
    {
        Entry entry;
        if (!takeString(entry.name) || !takeString(entry.kind) || !takeNumber(8, entry.offset))
        {
            PrintToLog(&g_Log, "ERROR: pack \"%s\": directory entry %u of %u runs past the directory's end\n",
                m_strName.c_str(), static_cast<unsigned>(i), static_cast<unsigned>(count));
            return false;
        }
        m_Directory[MakeKey(entry.name, entry.kind)] = entry;
    }
    return true;
}

// Each entry starts with a 4-byte little-endian size, followed by that many bytes, which are
// copied into a new buffer owned by the returned file.
IStorageFile* CVexaFileStorage::OpenFile(const char* name)
{
    auto found = m_Directory.find(name);
    if (found == m_Directory.end() || !m_pFile)
        return nullptr;
    // Offsets at their full width: one beyond the 32-bit file never wraps onto other bytes.
    const uint64_t fullOffset = found->second.offset;
    const uint32_t fileSize = m_pFile->GetSize();
    // The entry needs at least its 4-byte size inside the file: with a 100-byte file, offset 96
    // passes and then allows only size 0, while offset 97 is rejected.
    if (fullOffset > fileSize || fileSize - fullOffset < 4)
    {
        PrintToLog(&g_Log, "ERROR: pack \"%s\": entry \"%s\" at %llu lies past the end of the file (%u bytes)\n",
            m_strName.c_str(), name, static_cast<unsigned long long>(fullOffset), fileSize);
        return nullptr;
    }
    if (fullOffset < m_nDirectoryEnd)
    {
        PrintToLog(&g_Log, "ERROR: pack \"%s\": entry \"%s\" at %llu overlaps the directory (%llu bytes)\n",
            m_strName.c_str(), name, static_cast<unsigned long long>(fullOffset),
            static_cast<unsigned long long>(m_nDirectoryEnd));
        return nullptr;
    }
    // Safe to narrow, since the check above keeps the offset at or below the 32-bit file size.
    const uint32_t offset = static_cast<uint32_t>(fullOffset);
    uint8_t lengthBytes[4];
    m_pFile->Seek(offset);
    m_pFile->Read(lengthBytes, 4);
    const uint32_t size = lengthBytes[0] | lengthBytes[1] << 8 | lengthBytes[2] << 16 | uint32_t(lengthBytes[3]) << 24;
    // fileSize - offset - 4 cannot wrap here, because at least four bytes follow the offset.
    if (size > fileSize - offset - 4)
    {
        PrintToLog(&g_Log, "ERROR: pack \"%s\": entry \"%s\" of %u bytes at %u runs past the end of the file (%u bytes)\n",
            m_strName.c_str(), name, size, offset, fileSize);
        return nullptr;
    }
    // At least one byte is allocated, so an empty entry still has a buffer to free.
    uint8_t* data = new uint8_t[size ? size : 1];
    if (size)
        m_pFile->Read(data, size);
    return new CVexaFile(data, size, name);
}

void CVexaFileStorage::CloseFile(IStorageFile* file)
{
    delete file;
}

bool CVexaFileStorage::FindFiles(const char* pattern, std::vector<std::string>* names)
{
    CNameMatcher matcher(pattern);
    bool found = false;
    for (const auto& entry : m_Directory)
    {
        if (!matcher.Matches(entry.first))
            continue;
        if (!names)
            return true;
        names->push_back(entry.first);
        found = true;
    }
    return found;
}

CVexaFile::CVexaFile(uint8_t* data, uint32_t size, const std::string& name)
    : CMemoryFile(data, size, name)
{
}

CVexaFile::~CVexaFile()
{
    // Frees the buffer that the pack storage allocated in OpenFile.
    delete[] m_pData;
}

// ---------------------------------------------------------------------------
// Meta storage

IStorageFile* CMetaStorage::OpenFile(const char* name)
{
    // Storages are tried in list order, so the first one that can open a name hides the same name
    // in later ones.
    for (IStorage* storage : m_Storages)
    {
        IStorageFile* file = storage->OpenFile(name);
        if (file)
        {
            // The owner is recorded so that CloseFile can hand the file back to the storage that
            // created it.
            m_OpenFiles[file] = storage;
            return file;
        }
    }
    return nullptr;
}

void CMetaStorage::CloseFile(IStorageFile* file)
{
    auto found = m_OpenFiles.find(file);
    // Files this storage did not open are ignored rather than deleted.
    if (found == m_OpenFiles.end())
        return;
    IStorage* storage = found->second;
    // The entry is erased before the inner close, so the map never holds a destroyed file.
    m_OpenFiles.erase(found);
    storage->CloseFile(file);
}

bool CMetaStorage::FindFiles(const char* pattern, std::vector<std::string>* names)
{
    bool found = false;
    for (IStorage* storage : m_Storages)
    {
        // Every storage is asked even after a match, so names gathers matches from all of them,
        // duplicates included.
        if (storage->FindFiles(pattern, names))
            found = true;
    }
    return found;
}

int64_t CMetaStorage::GetFileTime(const char* name)
{
    for (IStorage* storage : m_Storages)
    {
        int64_t time = storage->GetFileTime(name);
        // The first nonzero time wins, following the same order as OpenFile.
        if (time != 0)
            return time;
    }
    return 0;
}

void CMetaStorage::AddStorage(IStorage* storage, bool front)
{
    // Putting a storage at the front gives it priority over everything already mounted.
    if (front)
        m_Storages.insert(m_Storages.begin(), storage);
    else
        m_Storages.push_back(storage);
}

void CMetaStorage::RemoveStorage(IStorage* storage)
{
    // Files opened through the storage are closed before it is unmounted, so no open file is left
    // with a storage that is gone.
    for (auto file = m_OpenFiles.begin(); file != m_OpenFiles.end();)
    {
        if (file->second == storage)
        {
            IStorageFile* open = file->first;
            file = m_OpenFiles.erase(file);
            storage->CloseFile(open);
        }
        else
        {
            ++file;
        }
    }
    auto mounted = std::find(m_Storages.begin(), m_Storages.end(), storage);
    if (mounted != m_Storages.end())
        m_Storages.erase(mounted);
}

CMainStorage::CMainStorage()
{
    // Resources go at the back, so storages added later at the front take precedence over them.
    AddStorage(&m_Resources, false);
}

} // namespace Storage

Storage::CMainStorage* GetMainStorage()
{
    // Built on first use and shared by every caller for the rest of the process.
    static Storage::CMainStorage storage;
    return &storage;
}

bool ReadMainStorageFile(const char* name, std::vector<uint8_t>& data)
{
    // The vector is emptied first, so it is left empty whenever the call fails.
    data.clear();
    Storage::CMainStorage* storage = GetMainStorage();
    // A null name fails without asking any storage.
    Storage::IStorageFile* file = name ? storage->OpenFile(name) : nullptr;
    if (!file)
        return false;
    data.resize(file->GetSize());
    // A zero-length file still counts as a success and leaves data empty.
    if (!data.empty())
        file->Read(data.data(), static_cast<uint32_t>(data.size()));
    storage->CloseFile(file);
    return true;
}
