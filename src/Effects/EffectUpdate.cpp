/*
 * Keeps a list of effect-update observers. Each observer registers itself with the manager when
 * constructed, copies included, and removes itself when destroyed. NotifyObservers hands the
 * updated effect to every registered observer in the order of registration. Once the exit clean-up
 * has run, no manager is looked up, so objects built or destroyed after it skip both registering
 * and removing.
 */
#include <Engine/Effect/EffectManager.h>
#include <Engine/Storage.h>

namespace
{
// The manager to register with; none once the process-exit clean-up has run,
// when the main storage may be gone too.
EffectManager* Registry()
{
    if (EffectManager::IsExitCleanupDone())
        return nullptr;
    return EffectManager::GetInstance(GetMainStorage());
}
} // namespace

EffectUpdateObserver::EffectUpdateObserver()
{
    if (EffectManager* manager = Registry())
        manager->AddObserver(this);
}

// A copy registers its own address, because the list holds pointers and the source's entry stays
// the source's.
EffectUpdateObserver::EffectUpdateObserver(const EffectUpdateObserver&)
{
    if (EffectManager* manager = Registry())
        manager->AddObserver(this);
}

EffectUpdateObserver::~EffectUpdateObserver()
{
    if (EffectManager* manager = Registry())
        manager->RemoveObserver(this);
}

void EffectUpdateManager::AddObserver(EffectUpdateObserver* observer)
{
    m_Observers.push_back(observer);
}

void EffectUpdateManager::RemoveObserver(EffectUpdateObserver* observer)
{
    // list::remove drops every entry equal to the pointer, so an address added twice is removed
    // entirely.
    m_Observers.remove(observer);
}

void EffectUpdateManager::NotifyObservers(std::weak_ptr<Effect> updatedEffect)
{
    for (EffectUpdateObserver* observer : m_Observers)
        observer->OnEffectsUpdated(updatedEffect);
}
