#pragma once

#include <Engine/Effect/EffectUpdate.h>

namespace Storage
{
class IStorage;
}

// The one process-wide keeper of the effect descriptions, created on first use.
// So far it holds the storage it was created with and the effect-update observers.
class EffectManager final : public EffectUpdateManager
{
public:
    // Creates the manager with the storage when there is none; otherwise ignores it.
    static EffectManager* GetInstance(Storage::IStorage* storage);
    static EffectManager* GetInstanceIfExists();
    // Destroys the manager without telling the observers; the next GetInstance makes a new one.
    static void DeleteInstance();

    Storage::IStorage* GetStorage() const { return m_pStorage; }

private:
    explicit EffectManager(Storage::IStorage* storage);
    ~EffectManager();
    EffectManager(const EffectManager&) = delete;
    EffectManager& operator=(const EffectManager&) = delete;

    Storage::IStorage* m_pStorage;
};
