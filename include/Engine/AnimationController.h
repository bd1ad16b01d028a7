#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Engine/Timer.h"

class GeomObject;
class Object;
class Scene;
class SkeletalAnimationModifierSSE;
struct lua_State;

// Named animations of scene objects: frame ranges of an object's matrix animation, of a
// geometry object's mesh animation, or of a skeleton whose bones skin a geometry object.
class AnimationController
{
public:
    enum
    {
        KindMatrix = 1,
        KindMesh = 2,
        KindSkeletal = 3
    };
    // Frame numbers standing for the object's own animation start and end from the scene file.
    static const int SceneStartFrame = -10000000;
    static const int SceneEndFrame = -10000001;

    struct TAnimation
    {
        std::string name;
        Object* target;
        int startFrame;
        int endFrame;
        float speed;
        int kind;
    };
    struct TSkeletalAnimation
    {
        std::string objectName;
        GeomObject* object;
        std::shared_ptr<SkeletalAnimationModifierSSE> modifier;
    };
    struct TStartParameters
    {
        std::string name;
        int loopCount = 1;
        float blendTime = 0.0f;
        float timeOffset = 0.0f;
        bool recursive = true;
        bool endFlag = false;
        float startTime = 0.0f;
    };

    AnimationController();
    ~AnimationController();

    void AddMatrixAnimation(const std::string& name, Object* target, int startFrame, int endFrame);
    void AddMeshAnimation(const std::string& name, GeomObject* target, int startFrame, int endFrame);
    void AddSkeletalAnimation(const std::string& name, int startFrame, int endFrame, Scene* scene,
                              const std::string& rootBoneName, const std::string& objectName);

    bool Start(const std::string& name, float timeOffset, int loopCount, bool recursive, bool endFlag);
    bool StartBlended(const std::string& name, float blendTime, int loopCount, float timeOffset, bool recursive,
                      bool endFlag);
    bool Start(TStartParameters& parameters);
    void Stop(const std::string& name);
    void SetAnimationSpeed(const std::string& name, float speed);
    void EnableSkeletalAnimations(bool enable);
    // Drops the animations and the skinning of an object that no longer exists, without
    // touching it.
    void ForgetObject(Object* object);
    bool IsEmpty() const { return m_Animations.empty() && m_SkeletalAnimations.empty(); }

    // Script forms, arguments taken from the top of the stack: name, start frame, end frame
    // (a matrix animation of the object); and name, loop count, recursive, end flag.
    void AddAnimation(lua_State* L, Object* object);
    void Start(lua_State* L);

    TAnimation* FindAnimation(const std::string& name) const;
    bool IsAnimationStarted(const std::string& name);
    float GetAnimationLength(const std::string& name);
    float GetAnimationPhase(const std::string& name);
    float GetTime() { return static_cast<float>(m_Timer.GetTime()); }

    TAnimation* GetCurrentAnimation() const { return m_pCurrentAnimation; }
    const std::vector<TAnimation*>& GetAnimations() const { return m_Animations; }
    const std::vector<TSkeletalAnimation*>& GetSkeletalAnimations() const { return m_SkeletalAnimations; }

private:
    AnimationController(const AnimationController&) = delete;
    AnimationController& operator=(const AnimationController&) = delete;

    bool StartAnimation(const char* function, const std::string& name, float blendTime, float timeOffset,
                        int loopCount, bool recursive, bool endFlag);

    TAnimation* m_pCurrentAnimation;
    std::vector<TAnimation*> m_Animations;
    std::vector<TSkeletalAnimation*> m_SkeletalAnimations;
    CLocalTimer m_Timer;
};
