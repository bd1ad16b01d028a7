#include <Engine/Effect/EffectManager.h>

namespace
{
EffectManager* g_pEffectManager = nullptr;

// Destroys what is alive at process exit.
struct CExitCleanup
{
    ~CExitCleanup() { EffectManager::DeleteInstance(); }
} g_ExitCleanup;
} // namespace

EffectManager::EffectManager(Storage::IStorage* storage) : m_pStorage(storage)
{
}

EffectManager::~EffectManager() = default;

EffectManager* EffectManager::GetInstance(Storage::IStorage* storage)
{
    if (!g_pEffectManager)
        g_pEffectManager = new EffectManager(storage);
    return g_pEffectManager;
}

EffectManager* EffectManager::GetInstanceIfExists()
{
    return g_pEffectManager;
}

void EffectManager::DeleteInstance()
{
    EffectManager* manager = g_pEffectManager;
    g_pEffectManager = nullptr;
    delete manager;
}
