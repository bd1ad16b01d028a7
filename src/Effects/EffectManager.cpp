/*
 * Keeps one process-wide EffectManager that lists the storage's .xml effect files, reads each
 * file's name and condition textures up front, and compiles an Effect only when a lookup first
 * asks for it. Lookups by name pattern and texture kinds, or by the WaterDepth name, call
 * ListFiles and then scan the EffectFile list in order, so the first matching file wins.
 * ReloadChangedFiles compares stored file times, rereads changed headers, drops the cache of
 * compiled meta effects and hands the fresh effects to observers. A helper at the end turns any
 * text into a file name component Windows accepts.
 */
#include <Engine/BoundedRegex.h>
#include <Engine/Effect/EffectCompiler.h>
#include <Engine/Effect/EffectManager.h>
#include <Engine/Log.h>
#include <Engine/Storage.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace
{
// Set by GetInstance and cleared by DeleteInstance; GetInstanceIfExists reads it without ever
// creating a manager.
EffectManager* g_pEffectManager = nullptr;
bool g_bExitCleanupDone = false;

// Destroys the manager alive at process exit; nothing is created after it.
struct CExitCleanup
{
    ~CExitCleanup()
    {
        EffectManager::DeleteInstance();
        // Set after the deletion so a GetInstance call from a later static destructor gets null
        // instead of building a new manager.
        g_bExitCleanupDone = true;
    }
};

// Writes the heading, formatted with the name, then one log line per message; an empty list prints
// nothing, so a clean load leaves no heading in the log.
void LogMessages(const char* heading, const std::string& name, const std::vector<std::string>& messages)
{
    if (messages.empty())
        return;
    PrintToLog(&g_Log, heading, name.c_str());
    for (const std::string& message : messages)
        PrintToLog(&g_Log, "%s\n", message.c_str());
}

// The text of the element's first text or character-data child, "" without one.
std::string NodeText(const pugi::xml_node& node)
{
    // Element and other non-text children are passed over, and only the first text run found is
    // returned.
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            return child.value();
    }
    return std::string();
}
} // namespace

// ---------------------------------------------------------------------------
// EffectFile

EffectFile::EffectFile(Storage::IStorage* storage, const std::string& fileName, CLuaContext* context)
    : m_pStorage(storage)
    , m_pFile(nullptr)
    , m_pContext(context)
    , m_fileName(fileName)
    , m_fileTime(0)
    , m_existedOnDisk(false)
{
    // The time of the file the storage serves: only disk files keep one.
    m_fileTime = m_pStorage ? m_pStorage->GetFileTime(m_fileName.c_str()) : 0;
    // A zero time marks a file that did not come from disk, and ReloadChangedFiles never polls
    // such a file.
    m_existedOnDisk = m_fileTime != 0;
}

EffectFile::~EffectFile()
{
    // The handle came from m_pStorage, so it is closed only through that storage.
    if (m_pFile && m_pStorage)
        m_pStorage->CloseFile(m_pFile);
}

// Reopens the file on every call so a reload sees the current content; the parsed document is kept
// in m_header.
void EffectFile::ReadHeader()
{
    // The previous handle is closed first because ReloadChangedFiles calls this again on a file
    // that is already open.
    if (m_pFile)
        m_pStorage->CloseFile(m_pFile);
    m_pFile = m_pStorage ? m_pStorage->OpenFile(m_fileName.c_str()) : nullptr;

    std::shared_ptr<pugi::xml_document> document = std::make_shared<pugi::xml_document>();
    // A missing, empty or unreadable file leaves the document empty, so the effect name and the
    // condition list both come out empty.
    if (m_pFile)
    {
        uint32_t size = m_pFile->GetSize();
        const void* data = size ? m_pFile->GetData(size) : nullptr;
        if (data)
            document->load_buffer(data, size, pugi::parse_default, pugi::encoding_auto);
    }
    m_header = document;

    pugi::xml_node root = document->first_child();
    m_effectName = NodeText(root.child("Name"));
    m_conditionKinds.clear();
    // Each Texture under Condition adds one kind, duplicates included; MatchesCondition compares
    // against this list.
    for (pugi::xml_node texture : root.child("Condition").children("Texture"))
        m_conditionKinds.push_back(NodeText(texture));
    // Drops the compiled effect so the next GetEffect compiles the fresh content; weak_ptrs to the
    // old effect expire once no shared owner remains.
    m_effect.reset();
}

// Compiles lazily and caches: the first call builds the Effect from the open file, and later calls
// return the same one until ReadHeader resets it. The weak_ptr stays valid while this EffectFile
// holds m_effect.
std::weak_ptr<Effect> EffectFile::GetEffect()
{
    if (m_effect)
        return m_effect;

    m_effect = std::make_shared<Effect>();
    EffectCompiler compiler(m_effect.get());
    m_effect->GetMetaText().SetContext(m_pContext);
    m_effect->SetFileName(m_fileName);

    const char* data = nullptr;
    uint32_t size = 0;
    if (m_pFile)
    {
        size = m_pFile->GetSize();
        data = size ? static_cast<const char*>(m_pFile->GetData(size)) : nullptr;
        if (!data)
            size = 0;
    }
    // Data that LoadMeta accepts is used as a meta effect and skips compilation; otherwise the
    // text is compiled, and the Effect is cached and returned whatever Compile reports.
    if (!m_effect->LoadMeta(data, size))
        compiler.Compile(data, size, *m_effect);
    LogMessages("Messages on load effect file %s:\n", m_fileName, compiler.GetMessages());
    return m_effect;
}

bool EffectFile::HasChanged()
{
    int64_t time = m_pStorage ? m_pStorage->GetFileTime(m_fileName.c_str()) : 0;
    // A file whose time can no longer be read counts as unchanged.
    if (time == 0)
        return false;
    // The new time is stored, so one change is reported once: stored 100 and disk 120 gives true
    // and stores 120, and a second call at 120 gives false.
    bool changed = time != m_fileTime;
    m_fileTime = time;
    return changed;
}

// The request must have as many kinds as the file lists and each requested kind must be listed, so
// {A,B} matches a file with {B,A} but not one with {A,B,C}; an empty request matches only files
// without condition textures.
bool EffectFile::MatchesCondition(const std::vector<std::string>& kinds) const
{
    if (kinds.size() != m_conditionKinds.size())
        return false;
    for (const std::string& kind : kinds)
    {
        if (std::find(m_conditionKinds.begin(), m_conditionKinds.end(), kind) == m_conditionKinds.end())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// EffectManager

EffectManager::EffectManager(Storage::IStorage* storage) : m_listed(false), m_pStorage(storage)
{
    // Every EffectFile gets &m_context, so the functions registered here are shared by the meta
    // text of all effects this manager loads.
    SetLuaLibraryStorage(storage);
    AddLuaLibraryPath("?.lua");
    AddLuaLibraryPath("?");
    m_context.SetVariableTable("Variable");
    m_context.RegisterFunction(LuaPrintToLog, "PrintToLog");
    m_context.RegisterFunction(LoadLuaLibraries, "require");
    m_context.RegisterFunction(LuaPrint, "print");
}

EffectManager::~EffectManager()
{
    // Only the cached meta effects are freed by hand; the EffectFile list and its effects go with
    // the members.
    ClearCompiledMetaEffects();
}

// Builds the manager on the first call only, so the storage argument of later calls is ignored.
EffectManager* EffectManager::GetInstance(Storage::IStorage* storage)
{
    if (g_bExitCleanupDone)
        return nullptr;
    if (!g_pEffectManager)
    {
        // Made after the storage passed in, so it runs before that storage is destroyed.
        static CExitCleanup s_exitCleanup;
        g_pEffectManager = new EffectManager(storage);
    }
    return g_pEffectManager;
}

EffectManager* EffectManager::GetInstanceIfExists()
{
    return g_pEffectManager;
}

bool EffectManager::IsExitCleanupDone()
{
    return g_bExitCleanupDone;
}

// The global is cleared before the delete so code reached from the destructor finds no instance; a
// second call deletes null and does nothing.
void EffectManager::DeleteInstance()
{
    EffectManager* manager = g_pEffectManager;
    g_pEffectManager = nullptr;
    delete manager;
}

void EffectManager::ListFiles()
{
    if (m_listed)
        return;
    // Set before the storage checks, so a missing storage or a failed search is not retried, and
    // files added to storage later are not listed by later calls.
    m_listed = true;
    if (!m_pStorage)
        return;
    std::vector<std::string> names;
    if (!m_pStorage->FindFiles(".*\\.xml", &names))
        return;
    for (const std::string& name : names)
    {
        // Each matching name becomes an EffectFile whose header is read now; its effect compiles
        // on the first lookup that selects it.
        std::unique_ptr<EffectFile> file(new EffectFile(m_pStorage, name, &m_context));
        file->ReadHeader();
        m_files.push_back(std::move(file));
    }
}

Effect* EffectManager::FindEffect(const std::vector<std::string>& kinds, const char* namePattern)
{
    // The lock's shared_ptr is a temporary, but the returned pointer stays valid because the
    // EffectFile keeps its own shared_ptr to the effect.
    return FindSharedEffect(kinds, namePattern).lock().get();
}

std::weak_ptr<Effect> EffectManager::FindSharedEffect(const std::vector<std::string>& kinds, const char* namePattern)
{
    ListFiles();
    // A null pattern becomes empty text.
    std::string pattern = namePattern ? namePattern : "";
    std::vector<std::string> patterns;
    // With a material set name the qualified pattern is tried against all files before the plain
    // one: set "Snow" and pattern "Rock.*" tries Snow\.Rock.* first, then Rock.*.
    if (!m_materialSetName.empty())
        patterns.push_back(m_materialSetName + "\\." + pattern);
    patterns.push_back(pattern);

    for (const std::string& text : patterns)
    {
        // A pattern that is no regular expression finds nothing.
        const CBoundedRegex expression(text);
        for (const std::unique_ptr<EffectFile>& file : m_files)
        {
            if (expression.Match(file->GetEffectName()) && file->MatchesCondition(kinds))
                return file->GetEffect();
        }
    }
    return std::weak_ptr<Effect>();
}

Effect* EffectManager::FindWaterDepthEffect()
{
    ListFiles();
    // Plain string equality, not a regex: set "Snow" looks for "Snow.WaterDepth" first, and with
    // no set name the first loop looks for ".WaterDepth".
    const std::string setName = m_materialSetName + "." + "WaterDepth";
    for (const std::unique_ptr<EffectFile>& file : m_files)
    {
        if (file->GetEffectName() == setName)
            return file->GetEffect().lock().get();
    }
    for (const std::unique_ptr<EffectFile>& file : m_files)
    {
        if (file->GetEffectName() == "WaterDepth")
            return file->GetEffect().lock().get();
    }
    return nullptr;
}

Effect* EffectManager::FindCompiledMetaEffect(const std::string& fileName, const std::map<std::string, int32_t>& values)
{
    // Keyed on the file name plus the whole value map, so one file compiled with different values
    // gets separate entries.
    std::map<MetaEffectKey, Effect*>::iterator found = m_compiledMetaEffects.find(MetaEffectKey{fileName, values});
    // The manager keeps ownership; the pointer is freed by ClearCompiledMetaEffects or by a later
    // AddCompiledMetaEffect with the same key.
    return found == m_compiledMetaEffects.end() ? nullptr : found->second;
}

void EffectManager::AddCompiledMetaEffect(const std::string& fileName, const std::map<std::string, int32_t>& values,
                                          const Effect& effect)
{
    // operator[] makes a null slot for a new key; an existing entry is deleted and replaced by a
    // fresh copy of effect, so each stored pointer has the manager as its owner.
    Effect*& slot = m_compiledMetaEffects[MetaEffectKey{fileName, values}];
    delete slot;
    slot = new Effect(effect);
}

void EffectManager::ClearCompiledMetaEffects()
{
    for (std::map<MetaEffectKey, Effect*>::value_type& entry : m_compiledMetaEffects)
        delete entry.second;
    m_compiledMetaEffects.clear();
}

void EffectManager::ReloadChangedFiles()
{
    std::vector<EffectFile*> changed;
    for (const std::unique_ptr<EffectFile>& file : m_files)
    {
        // Files that had no disk time when constructed are never polled.
        if (!file->ExistedOnDisk())
            continue;
        if (file->HasChanged())
        {
            changed.push_back(file.get());
            PrintToLog(&g_Log, "Update effect file: %s\n", file->GetEffectName().c_str());
        }
    }
    if (changed.empty())
        return;
    // The whole meta cache is cleared, not just entries for the changed files.
    ClearCompiledMetaEffects();
    for (EffectFile* file : changed)
    {
        // ReadHeader resets the cached effect, so GetEffect compiles the new content before
        // observers receive it.
        file->ReadHeader();
        NotifyObservers(file->GetEffect());
    }
}

void EffectManager::SetMaterialSetName(const std::string& name)
{
    if (!m_materialSetName.empty())
        PrintToLog(&g_Log, "EffectManager::SetMaterialSetName(): Material set name is already set. Loaded materials "
                           "won't be changed.\n");
    // The new name is stored anyway and applies to lookups made after this call.
    m_materialSetName = name;
}

std::shared_ptr<Effect> EffectManager::LoadEffectFile(const char* fileName)
{
    // Builds a fresh Effect on each call, with no caching; a missing storage, name or file gives a
    // null result.
    if (!m_pStorage || !fileName)
        return std::shared_ptr<Effect>();
    Storage::IStorageFile* file = m_pStorage->OpenFile(fileName);
    if (!file)
        return std::shared_ptr<Effect>();

    std::shared_ptr<Effect> effect = std::make_shared<Effect>();
    EffectCompiler compiler(effect.get());
    uint32_t size = file->GetSize();
    // One extra zero byte keeps the text terminated, and a Read that returns fewer bytes leaves
    // the rest zero.
    std::vector<char> buffer(size_t(size) + 1, '\0');
    if (size)
        file->Read(buffer.data(), size);
    effect->GetMetaText().SetContext(&m_context);
    effect->SetFileName(fileName);

    bool compiled = true;
    // A meta effect that loads counts as success without compiling, so only compiler failures
    // yield null.
    if (!effect->LoadMeta(buffer.data(), size))
    {
        compiled = compiler.Compile(buffer.data(), size, *effect);
        LogMessages("Messages on load effect file %s:\n", fileName, compiler.GetMessages());
    }
    // The file is closed on both the meta and the compiled path before returning.
    m_pStorage->CloseFile(file);
    return compiled ? effect : std::shared_ptr<Effect>();
}

// ---------------------------------------------------------------------------

std::string MakeSafeFileNameComponent(const std::string& name)
{
    std::string result;
    // At most the first 200 characters are kept, each reserved character turning into one '_'.
    for (char c : name.substr(0, 200))
    {
        unsigned char u = static_cast<unsigned char>(c);
        // The u < 0x20 test comes first, so a NUL byte never reaches strchr, which would match the
        // string terminator.
        bool reserved = u < 0x20 || u == 0x7f || std::strchr("<>:\"/\\|?*", c);
        result += reserved ? '_' : c;
    }
    // No leading dot (no "." or ".."), no trailing dot or space Windows would drop.
    if (!result.empty() && result.front() == '.')
        result.front() = '_';
    // ".." becomes "__": the first dot is replaced above and the trailing one here.
    if (!result.empty() && (result.back() == '.' || result.back() == ' '))
        result.back() = '_';
    if (result.empty())
        return "_";

    // Device names stay devices whatever extension follows.
    std::string stem = result.substr(0, result.find('.'));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    static const char* const devices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = std::find_if(std::begin(devices), std::end(devices),
                               [&stem](const char* d) { return stem == d; }) != std::end(devices);
    // COM or LPT followed by a single digit, so "lpt1.log" returns "_lpt1.log" while "COM10" has
    // five characters and stays as it is.
    if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
        stem[3] >= '0' && stem[3] <= '9')
        device = true;
    return device ? "_" + result : result;
}
