#include <Engine/Effect/EffectManager.h>
#include <Engine/Storage.h>

#include <algorithm>

EffectUpdateObserver::EffectUpdateObserver()
{
    EffectManager::GetInstance(GetMainStorage())->AddObserver(this);
}

EffectUpdateObserver::EffectUpdateObserver(const EffectUpdateObserver&)
{
    EffectManager::GetInstance(GetMainStorage())->AddObserver(this);
}

EffectUpdateObserver::~EffectUpdateObserver()
{
    EffectManager::GetInstance(GetMainStorage())->RemoveObserver(this);
}

void EffectUpdateManager::AddObserver(EffectUpdateObserver* observer)
{
    m_Observers.push_back(observer);
}

void EffectUpdateManager::RemoveObserver(EffectUpdateObserver* observer)
{
    m_Observers.remove(observer);
}

void EffectUpdateManager::NotifyObservers(std::weak_ptr<Effect> updatedEffect)
{
    for (EffectUpdateObserver* observer : m_Observers)
        observer->OnEffectsUpdated(updatedEffect);
}
