// A unit's animations on top of its animation controller: remembered
// unblocked animations, the collision animation, speed-dependent animations
// and the animation set.
#include <Engine/Unit.h>

#include <Engine/DebugInfo.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>

#include <algorithm>
#include <cstdio>

namespace
{
// The debug column of the next unit that draws its animation set.
int g_nextDebugColumn = 10;

// A null animation or target counts as not running. Mesh animations ask the GeomObject; other
// kinds ask the target, and the target's hierarchy is included only for skeletal animations when
// recursive is set.
bool IsRunning(const AnimationController::TAnimation* animation, bool recursive)
{
    if (!animation || !animation->target)
        return false;
    if (animation->kind == AnimationController::KindMesh)
        return static_cast<GeomObject*>(animation->target)->IsMeshAnimationRunning();
    return animation->target->IsAnimationStarted(recursive && animation->kind == AnimationController::KindSkeletal);
}
} // namespace

bool CUnit::StartAnimation(AnimationStartParameters& parameters)
{
    return m_pAnimationController->Start(parameters);
}

// Frame numbers are truncated to whole frames: 12.7 becomes 12.
void CUnit::AddSkeletalAnimation(const std::string& name, const std::string& skeleton, const std::string& mesh,
                                 float startFrame, float endFrame)
{
    m_pAnimationController->AddSkeletalAnimation(name, int(startFrame), int(endFrame), m_pScene, skeleton, mesh);
}

void CUnit::AddMeshAnimation(const std::string& name, float startFrame, float endFrame)
{
    m_pAnimationController->AddMeshAnimation(name, m_pMeshObject, int(startFrame), int(endFrame));
}

void CUnit::AddMatrixAnimation(const std::string& name, float startFrame, float endFrame)
{
    m_pAnimationController->AddMatrixAnimation(name, m_pRootObject, int(startFrame), int(endFrame));
}

// The parameters are recorded only after a successful start, so UpdateCollisionAnimation restores
// the last animation that actually started. They are reset to defaults first so a blend time left
// from an earlier blended start does not carry over. Cycles are truncated: 2.9 becomes 2.
bool CUnit::StartUnblockedAnimation(const std::string& name, float cycles, bool startChildren, bool resetOnEnd)
{
    if (!m_pAnimationController->Start(name, 0.0f, int(cycles), startChildren, resetOnEnd))
    {
        PrintToLog(&g_Log, "\tFailed to start animation \"%s\" for unit \"%s\"\n", name.c_str(), m_name.c_str());
        return false;
    }
    m_lastUnblockedAnimation = AnimationStartParameters();
    m_lastUnblockedAnimation.name = name;
    m_lastUnblockedAnimation.loopCount = int(cycles);
    m_lastUnblockedAnimation.recursive = startChildren;
    m_lastUnblockedAnimation.endFlag = resetOnEnd;
    return true;
}

// Also keeps the blend time, so restoring this animation blends it in again.
bool CUnit::StartUnblockedAnimationBlending(const std::string& name, float cycles, float blendTime,
                                            bool startChildren, bool resetOnEnd)
{
    if (!m_pAnimationController->StartBlended(name, blendTime, int(cycles), 0.0f, startChildren, resetOnEnd))
    {
        PrintToLog(&g_Log, "\tFailed to start animation \"%s\" for unit \"%s\"\n", name.c_str(), m_name.c_str());
        return false;
    }
    m_lastUnblockedAnimation = AnimationStartParameters();
    m_lastUnblockedAnimation.name = name;
    m_lastUnblockedAnimation.loopCount = int(cycles);
    m_lastUnblockedAnimation.blendTime = blendTime;
    m_lastUnblockedAnimation.recursive = startChildren;
    m_lastUnblockedAnimation.endFlag = resetOnEnd;
    return true;
}

// Stores the collision animation and enables it without starting it; UpdateCollisionAnimation
// starts it while the unit is blocked.
void CUnit::SetCollisionAnimation(const std::string& name, float cycles, float blendTime, bool startChildren,
                                  bool resetOnEnd)
{
    m_collisionAnimation = AnimationStartParameters();
    m_collisionAnimation.name = name;
    m_collisionAnimation.loopCount = int(cycles);
    m_collisionAnimation.blendTime = blendTime;
    m_collisionAnimation.recursive = startChildren;
    m_collisionAnimation.endFlag = resetOnEnd;
    m_bCollisionAnimationEnabled = true;
}

bool CUnit::AddSpeedDependentAnimation(const std::string& name, float referenceSpeed)
{
    if (referenceSpeed <= 0.0f)
    {
        PrintToLog(&g_Log, "Failed to add speed dependent animation, unit speed must be > 0.\n");
        return false;
    }
    // Values that pass the check above are positive, so this only raises tiny ones, such as 0.0005
    // to 0.001.
    referenceSpeed = std::max(referenceSpeed, 0.001f);
    AnimationController::TAnimation* animation = m_pAnimationController->FindAnimation(name);
    if (!animation)
    {
        PrintToLog(&g_Log, "Failed to add speed dependent animation, no animation with name %s at unit %s.\n",
                   name.c_str(), m_name.c_str());
        return false;
    }
    // An animation that is already registered gets its reference speed replaced instead of a
    // second entry.
    for (SpeedDependentAnimation& entry : m_speedDependentAnimations)
        if (entry.animation == animation)
        {
            entry.referenceSpeed = referenceSpeed;
            return true;
        }
    m_speedDependentAnimations.push_back({animation, referenceSpeed});
    return true;
}

void CUnit::UpdateSpeedDependentAnimations()
{
    for (SpeedDependentAnimation& entry : m_speedDependentAnimations)
    {
        // Playback speed is unit speed over reference speed, divided by the scale when the scale
        // is positive: speed 10, reference 5 and scale 2 give 1.
        float speed = m_fSpeed / entry.referenceSpeed;
        if (m_fScale > 0.0f)
            speed /= m_fScale;
        entry.animation->speed = speed;
        // The speed is stored on every registered animation, but it is pushed to the running
        // target only for the controller's current animation while it runs.
        if (m_pAnimationController->GetCurrentAnimation() != entry.animation ||
            !IsRunning(entry.animation, true))
            continue;
        if (entry.animation->kind == AnimationController::KindMesh)
            static_cast<GeomObject*>(entry.animation->target)->SetMeshAnimationSpeed(speed);
        else
        {
            Object* target = entry.animation->target;
            target->SetAnimationSpeed(speed);
            // Skeletal and matrix animations get the speed on the target and on every descendant.
            target->ForEachDescendant([speed](Object* object) { object->SetAnimationSpeed(speed); });
        }
    }
}

// Restoring takes precedence over blocking. Restoring restarts the last unblocked animation, if
// one was recorded, and clears the flag. Otherwise the collision animation is started only if it
// is not already running, so it is not restarted on every update.
void CUnit::UpdateCollisionAnimation()
{
    if (!m_bCollisionAnimationEnabled || !(m_bBlocked || m_bRestoreAnimation))
        return;
    if (m_bRestoreAnimation)
    {
        if (!m_lastUnblockedAnimation.name.empty())
            StartAnimation(m_lastUnblockedAnimation);
        m_bRestoreAnimation = false;
    }
    else if (!m_pAnimationController->IsAnimationStarted(m_collisionAnimation.name))
        StartAnimation(m_collisionAnimation);
}

void CUnit::SetUseAnimationSet(bool use)
{
    m_bUseAnimationSet = use;
    if (use)
        m_bCollisionAnimationEnabled = false;
}

// Only names the controller knows are accepted. Adding an entry sends playback back to the first
// entry; repeated names are allowed and form runs that CountSetAnimations counts.
bool CUnit::AddAnimationToSet(const std::string& name)
{
    if (!m_pAnimationController->FindAnimation(name))
    {
        PrintToLog(&g_Log, "Error at CUnit::AddAnimationToSet failed to add animation %s to set,\n", name.c_str());
        PrintToLog(&g_Log, " animation with given name was not added to controller\n");
        return false;
    }
    m_animationSet.push_back(name);
    m_currentSetEntry = 0;
    return true;
}

void CUnit::ClearAnimationSet()
{
    m_animationSet.clear();
    m_animationSetHeld.FreeAll();
    m_currentSetEntry = 0;
}

void CUnit::SetAnimationSetLoop(bool loop)
{
    m_bAnimationSetLoop = loop;
    m_currentSetEntry = 0;
}

// Counts the run of entries equal to name starting at the current one: for the set walk, walk, run
// at entry 0, "walk" gives 2 and "run" gives 0.
int CUnit::CountSetAnimations(const std::string& name) const
{
    int count = 0;
    for (size_t i = m_currentSetEntry; i < m_animationSet.size() && m_animationSet[i] == name; ++i)
        ++count;
    return count;
}

std::string CUnit::GetCurrentSetAnimation() const
{
    return m_currentSetEntry < m_animationSet.size() ? m_animationSet[m_currentSetEntry] : std::string();
}

void CUnit::SetSetAnimationParameters(const std::string& name, float startSpeed, float endSpeed)
{
    m_setAnimationParameters[name] = {startSpeed, endSpeed};
}

// In loop mode the index moves on and wraps: with 3 entries, entry 2 goes to 0. Otherwise the
// index stays 0, so the front entry is the current one; it is removed and its held cost freed.
// Returns the new current name, which is empty once a one-shot set is used up.
std::string CUnit::AdvanceAnimationSet()
{
    if (m_animationSet.empty())
        return std::string();
    if (m_bAnimationSetLoop)
    {
        if (++m_currentSetEntry >= m_animationSet.size())
            m_currentSetEntry = 0;
    }
    else
    {
        m_animationSetHeld.Free(SetEntryCost(m_animationSet.front()));
        m_animationSet.erase(m_animationSet.begin());
        m_currentSetEntry = 0;
    }
    return GetCurrentSetAnimation();
}

// Called at the start of every Update. It moves to the next set entry when the current animation
// runs out, and carries the time past its end into the next one's start offset so the sequence
// stays seamless. It then sets the unit's speed from the current animation's phase.
void CUnit::UpdateAnimationSet()
{
    if (!m_bUseAnimationSet || m_animationSet.empty())
        return;
    std::string name = GetCurrentSetAnimation();
    AnimationController::TAnimation* animation = m_pAnimationController->FindAnimation(name);
    if (!animation)
        return;
    const float elapsed = float(m_timer.GetElapsedTime());
    const auto speedOf = [this](const std::string& n) {
        AnimationController::TAnimation* a = m_pAnimationController->FindAnimation(n);
        return a ? a->speed : 1.0f;
    };
    if (m_pAnimationController->GetCurrentAnimation() && IsRunning(animation, false))
    {
        const float length = m_pAnimationController->GetAnimationLength(name);
        const float remaining = length - m_pAnimationController->GetAnimationPhase(name) * length;
        // Remaining time is length times (1 - phase): length 2 at phase 0.9 leaves 0.2. With 0.5
        // elapsed the overshoot is 0.3, and a next animation of speed 1.5 starts 0.45 into its
        // time.
        if (elapsed > remaining)
        {
            const float carry = elapsed - remaining;
            m_bSetAnimationStarted = false;
            name = AdvanceAnimationSet();
            if (name.empty())
                return;
            m_currentSetAnimation = AnimationStartParameters();
            m_currentSetAnimation.name = name;
            m_currentSetAnimation.loopCount = 1;
            m_currentSetAnimation.timeOffset = carry * speedOf(name);
            StartAnimation(m_currentSetAnimation);
            m_bSetAnimationStarted = true;
        }
    }
    else
    {
        float offset = 0.0f;
        // The animation stopped between updates. The offset adds its time past its end, scaled by
        // its speed, to this update's elapsed time; then the set advances. If nothing had been
        // started yet, the current entry starts from 0.
        if (m_bSetAnimationStarted)
        {
            offset = (m_pAnimationController->GetTime() - m_currentSetAnimation.startTime -
                      m_pAnimationController->GetAnimationLength(name)) *
                         speedOf(name) +
                     elapsed * animation->speed;
            m_bSetAnimationStarted = false;
            name = AdvanceAnimationSet();
            if (name.empty())
                return;
        }
        m_currentSetAnimation = AnimationStartParameters();
        m_currentSetAnimation.name = name;
        m_currentSetAnimation.loopCount = 1;
        m_currentSetAnimation.timeOffset = offset;
        StartAnimation(m_currentSetAnimation);
        m_bSetAnimationStarted = true;
    }
    const float phase = m_pAnimationController->GetAnimationPhase(name);
    const SetAnimationParameters& parameters = m_setAnimationParameters[name];
    // Speed blends linearly from start to end speed over the phase and is clamped at 0: start 2,
    // end 6 and phase 0.25 give 3. This overwrites m_fSpeed on every update while the set is in
    // use.
    m_fSpeed = std::max(0.0f, (1.0f - phase) * parameters.startSpeed + phase * parameters.endSpeed);

    if (m_bOutputDebugInfo)
    {
        // Each unit takes a column once: the first gets 310 and the next 640, as the shared
        // counter grows by 330 for each unit.
        if (m_debugColumn == 0)
        {
            m_debugColumn = g_nextDebugColumn + 300;
            g_nextDebugColumn += 330;
        }
        CDebugInfo* debug = CDebugInfo::GetInstance();
        const D3DXCOLOR white(1, 1, 1, 1);
        char line[256];
        debug->DrawText(m_debugColumn, 90, m_name, white, false);
        std::snprintf(line, sizeof(line), "Num animations in set: %zd", m_animationSet.size());
        debug->DrawText(m_debugColumn, 100, line, white, false);
        std::string bar = "[[[";
        // Truncated percent; i <= filled draws filled + 1 marks, so phase 0 still shows one mark.
        const int filled = int(phase * 100.0f);
        for (int i = 0; i < 100; ++i)
            bar += i <= filled ? '|' : ' ';
        bar += "]]]";
        debug->DrawText(m_debugColumn, 110, name + ", progress: " + bar, white, false);
        for (size_t k = 0; k < m_animationSet.size(); ++k)
        {
            std::snprintf(line, sizeof(line), "%s (%f)", m_animationSet[k].c_str(), speedOf(m_animationSet[k]));
            debug->DrawText(m_debugColumn, unsigned(130 + 10 * k), line, white, false);
        }
    }
}

// With a name, the controller answers. Without one, the answer is false when there is no current
// animation, and otherwise true if any animation registered with the controller is running.
bool CUnit::IsAnimationStarted(const std::string* name)
{
    if (name)
        return m_pAnimationController->IsAnimationStarted(*name);
    if (!m_pAnimationController->GetCurrentAnimation())
        return false;
    // Any of the unit's animations, on whichever object it runs.
    for (const AnimationController::TAnimation* animation : m_pAnimationController->GetAnimations())
        if (IsRunning(animation, true))
            return true;
    return false;
}
