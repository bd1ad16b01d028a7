/*
 * Keeps a list of named animation records, each tying a frame range and a speed to a target
 * object, and starts, stops, speeds up or queries them by name through the target's own mesh or
 * matrix animation calls. The controller owns the records on the heap and deletes them in the
 * destructor or in ForgetObject. Skeletal records target the root bone object. A separate list
 * holds the skinning modifiers that AddSkeletalAnimation attaches to a geometry object, once per
 * object name. m_pCurrentAnimation remembers the record started last: speed changes reach a
 * running animation only through it, and the status and phase queries answer false or zero while
 * it is null. Two Lua entry points pop their arguments from the stack and log when its final size
 * is not the expected one.
 */
#include "Engine/AnimationController.h"

#include <algorithm>
#include <cmath>

#include "Engine/GeomObject.h"
#include "Engine/LuaClass.h"
#include "Engine/Log.h"
#include "Engine/Mesh.h"
#include "Engine/Object.h"
#include "Engine/Scene.h"
#include "Engine/SkeletalAnimation.h"

AnimationController::AnimationController() : m_pCurrentAnimation(nullptr), m_Timer(1.0f, 0.0f, GetGlobalTimer())
{
}

// Deletes every record. For each modifier whose object has not been forgotten, it detaches the
// modifier and turns the meshes' visibility tests back on, undoing what AddSkeletalAnimation set.
AnimationController::~AnimationController()
{
    for (TAnimation* animation : m_Animations)
        delete animation;
    for (TSkeletalAnimation* skeletal : m_SkeletalAnimations)
    {
        // ForgetObject sets object to null, so a forgotten object is not touched here.
        if (skeletal->object)
        {
            skeletal->object->RemoveModifier(skeletal->modifier.get());
            for (unsigned i = 0; i < skeletal->object->GetNumMeshes(); ++i)
                skeletal->object->GetMesh(i)->m_bVisibilityTest = true;
        }
        delete skeletal;
    }
}

// There is no check for an existing name: FindAnimation returns the first match, so a later record
// with the same name is never found by name.
void AnimationController::AddMatrixAnimation(const std::string& name, Object* target, int startFrame, int endFrame)
{
    m_Animations.push_back(new TAnimation{name, target, startFrame, endFrame, 1.0f, KindMatrix});
}

void AnimationController::AddMeshAnimation(const std::string& name, GeomObject* target, int startFrame, int endFrame)
{
    m_Animations.push_back(new TAnimation{name, target, startFrame, endFrame, 1.0f, KindMesh});
}

void AnimationController::AddSkeletalAnimation(const std::string& name, int startFrame, int endFrame, Scene* scene,
                                               const std::string& rootBoneName, const std::string& objectName)
{
    // Logs and adds nothing when the scene is null or has no geometry object of that name.
    GeomObject* object = scene ? scene->GetGeomObject(objectName) : nullptr;
    if (!object)
    {
        PrintToLog(&g_Log, "Error while adding animation no GeomObject with name \"%s\"\n", objectName.c_str());
        return;
    }
    // A modifier is attached only when at least one mesh is not skinned in hardware, and only once
    // per object name; a second skeletal animation on the same object reuses the first modifier.
    bool softwareMesh = false;
    for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
        softwareMesh = softwareMesh || !object->GetMesh(i)->IsHardwareSkinningEnabled();
    const bool known = std::any_of(m_SkeletalAnimations.begin(), m_SkeletalAnimations.end(),
                                   [&](const TSkeletalAnimation* s) { return s->objectName == objectName; });
    if (softwareMesh && !known)
    {
        TSkeletalAnimation* skeletal = new TSkeletalAnimation{objectName, object,
                                                              std::make_shared<SkeletalAnimationModifierSSE>(scene)};
        object->AddModifier(skeletal->modifier.get());
        object->SetVisible(true, false);
        for (unsigned i = 0; i < object->GetChildCount(); ++i)
            if (GeomObject* child = dynamic_cast<GeomObject*>(object->GetChild(i)))
                child->SetVisible(true, true);

        // The world matrix is saved before the local matrix becomes identity and the hierarchy is
        // updated, then written back.
        const D3DXMATRIX world = object->GetWorldMatrix();
        D3DXMATRIX identity;
        D3DXMatrixIdentity(&identity);
        object->SetLocalMatrix(identity);
        if (object->IsStatic())
            object->MakeDynamic();
        object->UpdateHierarchy();
        object->SetWorldMatrix(world);
        if (object->IsStatic())
            object->MakeDynamic();

        // Visibility tests of the meshes stay off while the modifier is attached; the destructor
        // switches them back on.
        for (unsigned i = 0; i < object->GetNumMeshes(); ++i)
            object->GetMesh(i)->m_bVisibilityTest = false;
        m_SkeletalAnimations.push_back(skeletal);
    }

    // The record targets the root bone object, not the geometry object. When that bone is missing,
    // only the record is skipped, and a modifier attached above stays in place.
    const Scene::ObjectMap& objects = scene->GetObjectMap();
    const Scene::ObjectMap::const_iterator root = objects.find(rootBoneName);
    if (root == objects.end() || !root->second)
    {
        PrintToLog(&g_Log, "Error while adding animation no object with name \"%s\"\n", rootBoneName.c_str());
        return;
    }
    m_Animations.push_back(new TAnimation{name, root->second, startFrame, endFrame, 1.0f, KindSkeletal});
}

AnimationController::TAnimation* AnimationController::FindAnimation(const std::string& name) const
{
    for (TAnimation* animation : m_Animations)
        if (animation->name == name)
            return animation;
    return nullptr;
}

bool AnimationController::StartAnimation(const char* function, const std::string& name, float blendTime,
                                         float timeOffset, int loopCount, bool recursive, bool endFlag)
{
    // The caller's function name picks both the mode and the log text: a leading 'B', as in
    // "BlendedStart", selects blending.
    const bool blended = function[0] == 'B';
    TAnimation* animation = FindAnimation(name);
    if (!animation)
    {
        PrintToLog(&g_Log, "Error at function AnimationController::%s no animation with given name \"%s\".\n",
                   blended ? "StartBlended" : "Start", name.c_str());
        return false;
    }
    if (blended && animation->kind == KindMesh)
    {
        PrintToLog(&g_Log,
                   "Error at function AnimationController::StartBlended impossible to start mesh animation with "
                   "blending.\n");
        return false;
    }
    m_pCurrentAnimation = animation;
    Object* target = animation->target;
    // Frame numbers become milliseconds. With a frame time of 1/30 s, msPerFrame is about 33.3, so
    // frame 30 starts at 1000 ms, and the cast through int drops the fraction. The offset is also
    // turned from seconds to milliseconds: 0.5 gives 500.
    const float msPerFrame = target->GetFrameTime() * 1000.0f;
    const float offset = timeOffset * 1000.0f;
    if (animation->kind == KindMesh)
    {
        static_cast<GeomObject*>(target)->StartMeshAnimation(
            static_cast<unsigned>(static_cast<int>(animation->startFrame * msPerFrame)),
            static_cast<unsigned>(static_cast<int>(animation->endFrame * msPerFrame)),
            static_cast<unsigned>(offset), animation->speed, loopCount, endFlag);
        return true;
    }
    unsigned start = static_cast<unsigned>(static_cast<int>(animation->startFrame * msPerFrame));
    unsigned end = static_cast<unsigned>(static_cast<int>(animation->endFrame * msPerFrame));
    if (blended)
    {
        target->StartMatrixAnimationBlended(start, end, offset, animation->speed, blendTime, loopCount, recursive,
                                            endFlag);
        return true;
    }
    // SceneStartFrame and SceneEndFrame are replaced by the target's own animation start and end
    // times only here, on the unblended matrix and skeletal path; the blended and mesh paths pass
    // the converted frame numbers as they are.
    if (animation->startFrame == SceneStartFrame)
        start = target->GetAnimationStartTime();
    if (animation->endFrame == SceneEndFrame)
        end = target->GetAnimationEndTime();
    target->StartMatrixAnimation(start, end, offset, animation->speed, loopCount, recursive, endFlag);
    return true;
}

bool AnimationController::Start(const std::string& name, float timeOffset, int loopCount, bool recursive,
                                bool endFlag)
{
    return StartAnimation("Start", name, 0.0f, timeOffset, loopCount, recursive, endFlag);
}

// Takes loopCount before timeOffset, unlike Start; both forward to StartAnimation in the same
// order.
bool AnimationController::StartBlended(const std::string& name, float blendTime, int loopCount, float timeOffset,
                                       bool recursive, bool endFlag)
{
    return StartAnimation("BlendedStart", name, blendTime, timeOffset, loopCount, recursive, endFlag);
}

bool AnimationController::Start(TStartParameters& parameters)
{
    // An empty name is rejected before any lookup. A nonzero blendTime selects the blended start,
    // and startTime is stamped only when the start succeeded.
    if (parameters.name.empty())
    {
        PrintToLog(&g_Log, "Error at function AnimationController::Start wrong animation parameters.\n");
        return false;
    }
    const bool started =
        parameters.blendTime != 0.0f
            ? StartBlended(parameters.name, parameters.blendTime, parameters.loopCount, parameters.timeOffset,
                           parameters.recursive, parameters.endFlag)
            : Start(parameters.name, parameters.timeOffset, parameters.loopCount, parameters.recursive,
                    parameters.endFlag);
    if (started)
        parameters.startTime = GetTime();
    return started;
}

void AnimationController::Stop(const std::string& name)
{
    // The stored speed and m_pCurrentAnimation are left unchanged, so a later Start passes the
    // record's speed again.
    TAnimation* animation = FindAnimation(name);
    if (!animation)
    {
        PrintToLog(&g_Log, "Error at function AnimationController::Stop no animation with given name \"%s\".\n",
                   name.c_str());
        return;
    }
    // Frozen where it is: the timer and the children's timers stop.
    animation->target->SetAnimationSpeed(0.0f);
}

void AnimationController::SetAnimationSpeed(const std::string& name, float speed)
{
    TAnimation* animation = FindAnimation(name);
    if (!animation)
    {
        PrintToLog(&g_Log,
                   "Error at function AnimationController::SetAnimationSpeed no animation with given name \"%s\".\n",
                   name.c_str());
        return;
    }
    // The stored speed always changes, so the next start uses it. The running target changes only
    // when this record is the current one and its animation is running.
    animation->speed = speed;
    if (animation != m_pCurrentAnimation)
        return;
    if (animation->kind == KindMesh)
    {
        GeomObject* target = static_cast<GeomObject*>(animation->target);
        if (target->IsMeshAnimationRunning())
            target->SetMeshAnimationSpeed(speed);
    }
    else if (animation->target->IsAnimationStarted(animation->kind == KindSkeletal))
        animation->target->SetAnimationSpeed(speed);
}

void AnimationController::EnableSkeletalAnimations(bool enable)
{
    for (TSkeletalAnimation* skeletal : m_SkeletalAnimations)
        skeletal->modifier->SetEnabled(enable);
}

void AnimationController::ForgetObject(Object* object)
{
    // Deleted records are set to null in place and then removed in one erase pass, so the vector
    // is not resized while it is iterated. Skeletal entries are kept with a null object, which the
    // destructor skips.
    if (m_pCurrentAnimation && m_pCurrentAnimation->target == object)
        m_pCurrentAnimation = nullptr;
    for (TAnimation*& animation : m_Animations)
    {
        if (animation->target == object)
        {
            delete animation;
            animation = nullptr;
        }
    }
    m_Animations.erase(std::remove(m_Animations.begin(), m_Animations.end(), nullptr), m_Animations.end());
    for (TSkeletalAnimation* skeletal : m_SkeletalAnimations)
    {
        if (skeletal->object == object)
            skeletal->object = nullptr;
    }
}

bool AnimationController::IsAnimationStarted(const std::string& name)
{
    TAnimation* animation = FindAnimation(name);
    if (!animation)
    {
        PrintToLog(&g_Log,
                   "ERROR: At function AnimationController::IsAnimationStarted trying to get status of unknown "
                   "animation \"%s\".\n",
                   name.c_str());
        return false;
    }
    // Returns false whenever no animation has been started, even if the target animates by itself.
    // It does not check that the named record is the current one.
    if (!m_pCurrentAnimation)
        return false;
    if (animation->kind == KindMesh)
        return static_cast<GeomObject*>(animation->target)->IsMeshAnimationRunning();
    return animation->target->IsAnimationStarted(animation->kind == KindSkeletal);
}

float AnimationController::GetAnimationLength(const std::string& name)
{
    TAnimation* animation = FindAnimation(name);
    if (!animation)
    {
        PrintToLog(&g_Log, "Error at function AnimationController::GetAnimationLength no animation with name \"%s\".\n",
                   name.c_str());
        return 0.0f;
    }
    // Gives the length in seconds at the record's speed: frames 0 to 60 with a frame time of 1/30
    // s at speed 2 give 60 × (1/30) / 2 = 1 s.
    return (animation->endFrame - animation->startFrame) * animation->target->GetFrameTime() / animation->speed;
}

float AnimationController::GetAnimationPhase(const std::string& name)
{
    TAnimation* animation = FindAnimation(name);
    // An unknown name logs nothing here and gives 0, as does a controller with no current
    // animation.
    if (!animation || !m_pCurrentAnimation)
        return 0.0f;
    float phase = 0.0f;
    if (animation->kind == KindMesh)
    {
        MeshAnimationState& state = static_cast<GeomObject*>(animation->target)->GetMeshAnimation();
        if (!state.IsRunning() || state.GetDuration() == 0.0f)
            return 0.0f;
        // The mesh phase is elapsed time over duration; a stopped animation or a zero duration
        // returns 0 before the division. Either result is clamped to [0, 1].
        int key = 0;
        float time = 0.0f;
        state.GetFrame(&key, nullptr, &time);
        phase = time / state.GetDuration();
    }
    else
    {
        if (!animation->target->IsAnimationStarted(false))
            return 0.0f;
        phase = animation->target->GetAnimationPhase();
    }
    return std::min(1.0f, std::max(0.0f, phase));
}

namespace
{
// Compares the stack size with the size before the call minus the arguments the function should
// have popped. A mismatch is only logged; the stack is left as it is.
void CheckStack(lua_State* L, const char* function, int before, int taken)
{
    const int after = lua_gettop(L);
    if (after == before - taken)
        return;
    PrintToLog(&g_Log, "ERROR: Function AnimationController:%s stack size error. \n", function);
    PrintToLog(&g_Log, "       Stack size before %d after %d\n", before, after);
}
} // namespace

void AnimationController::AddAnimation(lua_State* L, Object* object)
{
    const int before = lua_gettop(L);
    float end = 0.0f, start = 0.0f;
    std::string name;
    // Lua passes name, start and end in that order, so they are popped from the top in reverse,
    // and the frame numbers are truncated to int. If any pop fails, it logs and adds nothing.
    if (LuaPopNumber(L, end) && LuaPopNumber(L, start) && LuaPopString(L, -1, name))
        AddMatrixAnimation(name, object, static_cast<int>(start), static_cast<int>(end));
    else
        PrintToLog(&g_Log, "Units Error: bad parameters at function AnimationController::AddAnimation\n");
    CheckStack(L, "AddAnimation", before, 3);
}

void AnimationController::Start(lua_State* L)
{
    const int before = lua_gettop(L);
    bool endFlag = false, recursive = false;
    float loops = 0.0f;
    std::string name;
    // Expects name, loop count, recursive flag and end flag, popped in reverse. The time offset is
    // always 0 and the loop count is truncated.
    if (LuaPopBoolean(L, endFlag) && LuaPopBoolean(L, recursive) && LuaPopNumber(L, loops) &&
        LuaPopString(L, -1, name))
        Start(name, 0.0f, static_cast<int>(loops), recursive, endFlag);
    else
        PrintToLog(&g_Log, "Units Error: bad parameters at function AnimationController::Start\n");
    CheckStack(L, "Start", before, 4);
}
