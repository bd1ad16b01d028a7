/*
 * Checks the effect manager's registry of update observers through Recorders that append their
 * letters to one shared log. A Recorder joins the registry when it is built and leaves it when
 * destroyed. Each NotifyObservers call reaches the registered observers in the order they were
 * added. One removal drops every registration of an observer, an observer destroyed after the
 * manager is deleted meets a new, empty manager, and the storage given when a manager is first
 * created stays for its life.
 */
#include <Engine/Effect/Effect.h>
#include <Engine/Effect/EffectManager.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
class Recorder : public EffectUpdateObserver
{
public:
    Recorder(std::string* log, char name) : m_pLog(log), m_Name(name) {}
    void OnEffectsUpdated(std::weak_ptr<Effect> updated) override
    {
        *m_pLog += m_Name;
        // An expired or empty weak pointer locks to null, which is recorded as "(none)".
        std::shared_ptr<Effect> effect = updated.lock();
        m_LastEffect = effect ? effect->GetName() : "(none)";
    }

    std::string* m_pLog;
    char m_Name;
    std::string m_LastEffect;
};

EffectUpdateManager* Manager()
{
    return EffectManager::GetInstance(nullptr);
}

TEST(EffectUpdate, ObserversRegisterForTheirLifeAndAreToldInOrder)
{
    std::string log;
    auto effect = std::make_shared<Effect>();
    effect->SetName("WaterDepth");
    {
        Recorder a(&log, 'A'), b(&log, 'B'), c(&log, 'C');
        Manager()->NotifyObservers(effect);
        EXPECT_EQ("ABC", log);
        EXPECT_EQ("WaterDepth", b.m_LastEffect);

        // Re-adding after a removal moves b to the end, so the next call logs "ACB".
        Manager()->RemoveObserver(&b);
        Manager()->AddObserver(&b);
        log.clear();
        Manager()->NotifyObservers(std::weak_ptr<Effect>());
        EXPECT_EQ("ACB", log);
        EXPECT_EQ("(none)", a.m_LastEffect);
    }
    // Destroyed observers left the list.
    log.clear();
    Manager()->NotifyObservers(effect);
    EXPECT_EQ("", log);
}

TEST(EffectUpdate, TwoRegistrationsTwoCallsOneRemovalRemovesBoth)
{
    std::string log;
    Recorder a(&log, 'A');
    Manager()->AddObserver(&a);
    Manager()->NotifyObservers(std::weak_ptr<Effect>());
    EXPECT_EQ("AA", log);
    Manager()->RemoveObserver(&a);
    Manager()->RemoveObserver(&a);
    log.clear();
    Manager()->NotifyObservers(std::weak_ptr<Effect>());
    EXPECT_EQ("", log);
    EXPECT_TRUE(Manager()->GetObservers().empty());
}

TEST(EffectUpdate, ObserverOutlivingTheManagerMeetsANewEmptyOne)
{
    std::string log;
    auto* late = new Recorder(&log, 'L');
    EffectManager::DeleteInstance();
    EXPECT_EQ(nullptr, EffectManager::GetInstanceIfExists());
    // The destructor's unregistration requests the manager, so a new one appears with no
    // observers.
    delete late;
    ASSERT_NE(nullptr, EffectManager::GetInstanceIfExists());
    EXPECT_TRUE(EffectManager::GetInstanceIfExists()->GetObservers().empty());
}

TEST(EffectUpdate, ManagerKeepsItsFirstStorage)
{
    EffectManager::DeleteInstance();
    // Only compared as addresses.
    auto* first = reinterpret_cast<Storage::IStorage*>(0x10);
    EffectManager* manager = EffectManager::GetInstance(first);
    EXPECT_EQ(manager, EffectManager::GetInstance(reinterpret_cast<Storage::IStorage*>(0x20)));
    EXPECT_EQ(first, manager->GetStorage());
    EffectManager::DeleteInstance();
}
} // namespace
