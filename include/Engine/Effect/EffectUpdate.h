#pragma once

#include <list>
#include <memory>

class Effect;

// Told when effect descriptions have been recompiled. Registers with the effect
// manager for its whole life: from the construction of this base to its destruction.
class EffectUpdateObserver
{
public:
    EffectUpdateObserver();
    virtual ~EffectUpdateObserver();

    // updatedEffect: the effect that was just recompiled.
    virtual void OnEffectsUpdated(std::weak_ptr<Effect> updatedEffect) = 0;

protected:
    EffectUpdateObserver(const EffectUpdateObserver&);
    EffectUpdateObserver& operator=(const EffectUpdateObserver&) { return *this; }
};

// The observers in order of registration; the same observer may stand more than once.
// Destroyed only as part of the effect manager.
class EffectUpdateManager
{
public:
    virtual void AddObserver(EffectUpdateObserver* observer);
    // Removes every entry of the observer.
    virtual void RemoveObserver(EffectUpdateObserver* observer);
    // Calls every observer in list order; observers must not (un)register meanwhile.
    virtual void NotifyObservers(std::weak_ptr<Effect> updatedEffect);

    const std::list<EffectUpdateObserver*>& GetObservers() const { return m_Observers; }

protected:
    EffectUpdateManager() = default;
    ~EffectUpdateManager() = default;

private:
    std::list<EffectUpdateObserver*> m_Observers;
};
