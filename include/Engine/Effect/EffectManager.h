#pragma once

#include <Engine/Effect/Effect.h>
#include <Engine/Effect/EffectUpdate.h>
#include <Engine/LuaMetaText.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Storage
{
class IStorage;
class IStorageFile;
}

namespace pugi
{
class xml_document;
}

// One listed effect description file: its header (effect name and condition
// kinds) and, once some lookup picked it, its compiled effect.
class EffectFile
{
public:
    EffectFile(Storage::IStorage* storage, const std::string& fileName, CLuaContext* context);
    // Hands the open file back to the storage.
    ~EffectFile();
    EffectFile(const EffectFile&) = delete;
    EffectFile& operator=(const EffectFile&) = delete;

    // Opens the file again, reads name and kinds and drops the compiled effect.
    void ReadHeader();
    // Compiles the file at the first call; a meta effect stays uncompiled.
    std::weak_ptr<Effect> GetEffect();
    // Takes the storage's file time again; true when it differs from the last one.
    bool HasChanged();
    // Every requested kind stands among the condition kinds, and as many of them.
    bool MatchesCondition(const std::vector<std::string>& kinds) const;

    const std::string& GetFileName() const { return m_fileName; }
    const std::string& GetEffectName() const { return m_effectName; }
    const std::vector<std::string>& GetConditionKinds() const { return m_conditionKinds; }
    bool ExistedOnDisk() const { return m_existedOnDisk; }
    bool IsCompiled() const { return bool(m_effect); }

private:
    Storage::IStorage* m_pStorage;
    Storage::IStorageFile* m_pFile;
    CLuaContext* m_pContext;
    std::string m_fileName;
    std::string m_effectName;
    std::vector<std::string> m_conditionKinds;
    std::shared_ptr<Effect> m_effect;
    std::shared_ptr<pugi::xml_document> m_header;
    int64_t m_fileTime;
    bool m_existedOnDisk;
};

// Key of a compiled meta effect: its file and the values of its static variables.
struct MetaEffectKey
{
    std::string m_fileName;
    std::map<std::string, int32_t> m_values;

    bool operator<(const MetaEffectKey& other) const
    {
        if (m_fileName != other.m_fileName)
            return m_fileName < other.m_fileName;
        return m_values < other.m_values;
    }
};

// The one process-wide keeper of the effect descriptions, created on first use:
// lists the description files of its storage by their headers, compiles them
// on demand, finds them by name pattern and map kinds, caches compiled meta
// effects, re-reads changed files and tells its observers.
class EffectManager final : public EffectUpdateManager
{
public:
    // Creates the manager with the storage when there is none; otherwise ignores
    // it. Null once the process-exit clean-up has run: nothing is made again then.
    static EffectManager* GetInstance(Storage::IStorage* storage);
    static EffectManager* GetInstanceIfExists();
    // Destroys the manager without telling the observers; the next GetInstance makes a new one.
    static void DeleteInstance();
    // True once the process-exit clean-up has destroyed the last manager.
    static bool IsExitCleanupDone();

    Storage::IStorage* GetStorage() const { return m_pStorage; }

    // The first listed effect whose whole name matches the pattern (the set's
    // own "Set\.pattern" first) and whose condition matches the kinds.
    Effect* FindEffect(const std::vector<std::string>& kinds, const char* namePattern);
    // As FindEffect, as the manager's own reference: it expires when a reload drops the effect.
    std::weak_ptr<Effect> FindSharedEffect(const std::vector<std::string>& kinds, const char* namePattern);
    Effect* FindWaterDepthEffect();

    Effect* FindCompiledMetaEffect(const std::string& fileName, const std::map<std::string, int32_t>& values);
    void AddCompiledMetaEffect(const std::string& fileName, const std::map<std::string, int32_t>& values,
                               const Effect& effect);

    // Recompiles the files on disk whose time changed and tells the observers.
    void ReloadChangedFiles();
    void SetMaterialSetName(const std::string& name);
    const std::string& GetMaterialSetName() const { return m_materialSetName; }
    CLuaContext* GetLuaContext() { return &m_context; }
    // A new effect from the file that the manager does not keep; empty when it fails.
    std::shared_ptr<Effect> LoadEffectFile(const char* fileName);

    const std::vector<std::unique_ptr<EffectFile>>& GetEffectFiles() const { return m_files; }
    size_t GetCompiledMetaEffectCount() const { return m_compiledMetaEffects.size(); }

private:
    explicit EffectManager(Storage::IStorage* storage);
    ~EffectManager();
    EffectManager(const EffectManager&) = delete;
    EffectManager& operator=(const EffectManager&) = delete;

    void ListFiles();
    void ClearCompiledMetaEffects();

    std::vector<std::unique_ptr<EffectFile>> m_files;
    bool m_listed;
    Storage::IStorage* m_pStorage;
    CLuaContext m_context;
    std::map<MetaEffectKey, Effect*> m_compiledMetaEffects;
    std::string m_materialSetName;
};

// The name reduced to one safe file-name component: characters that separate
// or reserve paths become '_', dots never lead, and an empty result is "_".
std::string MakeSafeFileNameComponent(const std::string& name);
