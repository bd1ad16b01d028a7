// At process exit the last effect manager is destroyed before the main storage,
// and an observer destroyed after that never makes a new one.
#include <Engine/Effect/EffectManager.h>
#include <Engine/Storage.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace
{
class Observer : public EffectUpdateObserver
{
public:
    void OnEffectsUpdated(std::weak_ptr<Effect>) override {}
};

// Destroyed after everything below: checks what the late observer left.
struct CExitCheck
{
    ~CExitCheck()
    {
        if (!EffectManager::IsExitCleanupDone() || EffectManager::GetInstanceIfExists() ||
            EffectManager::GetInstance(nullptr))
        {
            std::printf("FAILED: an effect manager exists after the exit clean-up\n");
            std::fflush(stdout);
            std::_Exit(1);
        }
        std::printf("OK\n");
        std::fflush(stdout);
    }
} g_ExitCheck;

// Its destructor was registered before the main storage was made, so it runs
// after the main storage and the exit clean-up are gone.
std::unique_ptr<Observer> g_LateObserver;
std::unique_ptr<Observer> g_RecreatingObserver;
} // namespace

int main()
{
    g_LateObserver.reset(new Observer);
    EffectManager* manager = EffectManager::GetInstanceIfExists();
    if (!manager || manager->GetStorage() != GetMainStorage() || manager->GetObservers().size() != 1)
    {
        std::printf("FAILED: the first observer did not create the manager over the main storage\n");
        return 1;
    }

    // The application's clean-up; an observer that unregisters later makes a new, empty one.
    g_RecreatingObserver.reset(new Observer);
    EffectManager::DeleteInstance();
    g_RecreatingObserver.reset();
    manager = EffectManager::GetInstanceIfExists();
    if (!manager || !manager->GetObservers().empty())
    {
        std::printf("FAILED: the unregistering observer did not meet a new empty manager\n");
        return 1;
    }
    manager->FindEffect({"Diffuse"}, "Basic.*");
    return 0;
}
