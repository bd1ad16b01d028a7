#pragma once

// One scripted actor of the scene (a walking person, a duck or a swan): a
// root object carrying its transform, a mesh object carrying its meshes, a
// position, a heading and a path on the units' surface. Its script objects
// are of the class "Unit"; its coroutines run once per frame.

#include <Engine/AnimationController.h>
#include <Engine/Geometry.h>
#include <Engine/LuaClass.h>
#include <Engine/Object.h>
#include <Engine/ScriptBudget.h>
#include <Engine/ScriptMemory.h>
#include <Engine/Timer.h>

#include <d3dx9math.h>

#include <cfloat>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CPath;
class CSurface;
class GeomObject;
class Object;
class Scene;
class UnitManager;

typedef AnimationController::TStartParameters AnimationStartParameters;


class CUnit
{
public:
    enum State
    {
        StateMoving = 1,
        StateResolve = 2,
        StateAvoid = 3,
    };
    enum AccelerationType
    {
        AccelerationAutomatic = 1,
        AccelerationManual = 2,
    };

    static const char* const LuaClassName;
    static const LuaMethod<CUnit> LuaMethods[];
    static CUnit* LuaConstruct(lua_State*) { return new CUnit(); }

    CUnit();
    ~CUnit();

    // Binding by the manager.
    void SetRootObject(Object* root);
    void SetGeomObject(GeomObject* mesh);
    void SetName(const std::string& name) { m_name = name; }
    void SetScene(Scene* scene) { m_pScene = scene; }
    void SetManager(UnitManager* manager) { m_pManager = manager; }
    void SetSurface(CSurface* surface);
    void SetId(int id) { m_id = id; }
    void SetLuaRef(int ref) { m_luaRef = ref; }
    void SetZChangeSpeed(float speed) { m_fZChangeSpeed = speed; }

    // The per-frame update: animation set, coroutines, culling, skeleton refresh,
    // speed-dependent and collision animations, debug overlay.
    void Update(lua_State* L);
    void CreateCoroutine(lua_State* L, const std::string& functionName);
    void AddCoroutine(lua_State* L, const std::string& functionName);
    void CopySettings(const CUnit& other);
    static std::string GetStateName(int state);
    void DrawDebugInfo();
    // Called by the manager when it drops the unit: the unit's script object
    // no longer reaches it, its global is nil, and its coroutines stop.
    void DetachScriptObject(lua_State* L);
    bool IsDetached() const { return m_bDetached; }

    // Movement.
    void UpdateSpeed();
    void FollowPathStep(const D3DXVECTOR3& destination);
    void MoveToStep(const D3DXVECTOR3& destination);
    void FollowRoundPathStep(const D3DXVECTOR3& a, const D3DXVECTOR3& b);
    void Move();
    bool SetDestination(const D3DXVECTOR3& destination);
    bool SetDistanceOnPath(float distance);
    bool BuildIntermediatePath(const std::string& pathName, float transitionLength, float* distanceOnPath);
    bool SetCustomPath(const std::string& pathName);
    void SetAccelerationDist(float distance) { m_fAccelerationDist = distance < 0.1f ? 0.1f : distance; }
    void SetDecelerationDist(float distance) { m_fDecelerationDist = distance < 0.1f ? 0.1f : distance; }
    void SetUseAcceleration(bool use);

    // Turning and placement.
    void ApplyTransform(float previousZ);
    float RotateSmoothly(float target);
    float RotateWithAcceleration(float target);
    bool TurnTowards(const D3DXVECTOR3& point);
    bool TurnToPathDirectionStep(const D3DXVECTOR3& destination);
    void SetHeadingTowards(const D3DXVECTOR3& point);
    void TurnByAngle(float angle);
    bool SetPositionChecked(const D3DXVECTOR3& point);
    void ForceSetPosition(const D3DXVECTOR3& point);
    bool SetRandomPosition(const D3DXVECTOR3& centre, float radius);
    bool FindRandomSurfacePosition(D3DXVECTOR3* point);
    // Puts a point of the unit's space on the surface, which lies in the world (the height the
    // surface gives there); false where the surface refuses it. True without a surface.
    bool PutOnSurface(D3DXVECTOR3* point) const;
    void UpdateCullingCorners();
    bool IsInFrustum();
    void EnableFrustumCulling(bool on);
    void SetVisible(bool visible);
    static float HeadingAngle(const D3DXVECTOR3& direction);

    // Collisions.
    bool DetectNearbyUnits();
    bool PushAside(CUnit* other);
    bool TryPlaceAt(const D3DXVECTOR3& point);
    void StartResolve(float step);
    int ComputeSide(CUnit* other);
    bool BuildAvoidPath(float step, CUnit* other, int side);
    CUnit* FindUnitToAvoid();
    bool IsHeadOn(CUnit* other);
    void SteerBySide();
    void CrowdStep();
    void SlowDown(float factor);
    void RestoreMovement();
    bool IsUnitInFOV(CUnit* other);
    // Drops every pointer to another unit that the manager is about to lose.
    void ForgetUnit(CUnit* other);

    // Animations.
    void AddSkeletalAnimation(const std::string& name, const std::string& skeleton, const std::string& mesh,
                              float startFrame, float endFrame);
    void AddMeshAnimation(const std::string& name, float startFrame, float endFrame);
    void AddMatrixAnimation(const std::string& name, float startFrame, float endFrame);
    bool StartUnblockedAnimation(const std::string& name, float cycles, bool startChildren, bool resetOnEnd);
    bool StartUnblockedAnimationBlending(const std::string& name, float cycles, float blendTime, bool startChildren,
                                         bool resetOnEnd);
    void SetCollisionAnimation(const std::string& name, float cycles, float blendTime, bool startChildren,
                               bool resetOnEnd);
    void EnableCollisionAnimation(bool on) { m_bCollisionAnimationEnabled = on; }
    bool AddSpeedDependentAnimation(const std::string& name, float referenceSpeed);
    void UpdateSpeedDependentAnimations();
    void UpdateCollisionAnimation();
    void SetUseAnimationSet(bool use);
    bool AddAnimationToSet(const std::string& name);
    void ClearAnimationSet();
    void SetAnimationSetLoop(bool loop);
    int CountSetAnimations(const std::string& name) const;
    std::string GetCurrentSetAnimation() const;
    void SetSetAnimationParameters(const std::string& name, float startSpeed, float endSpeed);
    void UpdateAnimationSet();
    std::string AdvanceAnimationSet();
    bool IsAnimationStarted(const std::string* name);

    // Accessors.
    // The position lives in the space of the root object's parent (the world when it has none),
    // the space the movement commands take; units and scene objects meet in the world.
    const D3DXVECTOR3& GetPosition() const { return m_position; }
    void SetPosition(const D3DXVECTOR3& position) { m_position = position; }
    D3DXVECTOR3 GetWorldPosition() const { return ToWorld(m_position); }
    D3DXVECTOR3 GetWorldDirection() const;
    float GetWorldRadius() const { return m_fRadius * SpaceScale(); }
    D3DXVECTOR3 ToWorld(const D3DXVECTOR3& point) const;
    D3DXVECTOR3 FromWorld(const D3DXVECTOR3& point) const;
    // A heading in the world as a heading of the unit's space, in its XY plane.
    D3DXVECTOR3 DirectionFromWorld(const D3DXVECTOR3& direction) const;
    float SpaceScale() const;
    const D3DXVECTOR3& GetDirection() const { return m_direction; }
    void SetDirection(const D3DXVECTOR3& direction) { m_direction = direction; }
    const std::string& GetName() const { return m_name; }
    Object* GetRootObject() const { return m_pRootObject; }
    GeomObject* GetMeshObject() const { return m_pMeshObject; }
    UnitManager* GetManager() const { return m_pManager; }
    AnimationController* GetAnimationController() const { return m_pAnimationController; }
    CPath& GetPath() { return *m_pPath; }
    int GetId() const { return m_id; }
    int GetLuaRef() const { return m_luaRef; }
    float GetRadius() const { return m_fRadius; }
    void SetRadius(float radius) { m_fRadius = radius; }
    float GetSpeed() const { return m_fSpeed; }
    void SetSpeed(float speed) { m_fSpeed = speed; }
    int GetState() const { return m_state; }
    bool HasArrived() const { return m_bArrived; }
    float GetAngle() const { return m_fAngle; }
    float GetPathDistance() const { return m_fPathDistance; }
    CLocalTimer& GetTimer() { return m_timer; }

    // Script methods (the class "Unit").
    int LuaSetPosition(lua_State* L);
    int LuaForceSetPosition(lua_State* L);
    int LuaSetRandomPosition(lua_State* L);
    int LuaGetPosition(lua_State* L);
    int LuaGetDirection(lua_State* L);
    int LuaGetName(lua_State* L);
    int LuaBuildPath(lua_State* L);
    int LuaFollowPath(lua_State* L);
    int LuaFollowRoundPathPos(lua_State* L);
    int LuaMoveTo(lua_State* L);
    int LuaMove(lua_State* L);
    int LuaOnPosition(lua_State* L);
    int LuaTurnToPosition(lua_State* L);
    int LuaTurnToPathDirection(lua_State* L);
    int LuaGetDistanceToUnit(lua_State* L);
    int LuaSetSpeed(lua_State* L);
    int LuaGetSpeed(lua_State* L);
    int LuaSetUseSmoothRotation(lua_State* L);
    int LuaSetRotationSpeed(lua_State* L);
    int LuaGetRotationSpeed(lua_State* L);
    int LuaGetRadius(lua_State* L);
    int LuaSetRadius(lua_State* L);
    int LuaSetGetPositionFromSurface(lua_State* L);
    int LuaSetAllowPriorityWhileResolving(lua_State* L);
    int LuaOutputDebugInfo(lua_State* L);
    int LuaAllowAvoidingCollisions(lua_State* L);
    int LuaSetMaxSpeed(lua_State* L);
    int LuaSetMinSpeed(lua_State* L);
    int LuaSetAccelerationDist(lua_State* L);
    int LuaSetDecelerationDist(lua_State* L);
    int LuaSetUseAcceleration(lua_State* L);
    int LuaSetAccelerationType(lua_State* L);
    int LuaSetDestSpeed(lua_State* L);
    int LuaPushLowerPriorityFromPath(lua_State* L);
    int LuaGetPathLength(lua_State* L);
    int LuaGetPositionOnPath(lua_State* L);
    int LuaSetPositionOnPath(lua_State* L);
    int LuaSetCustomPath(lua_State* L);
    int LuaSetPathLoop(lua_State* L);
    int LuaBuildIntermediatePath(lua_State* L);
    int LuaGetNearestUnit(lua_State* L);
    int LuaSetVariable(lua_State* L);
    int LuaGetVariable(lua_State* L);
    int LuaAddCoroutine(lua_State* L);
    int LuaGetUnitState(lua_State* L);
    int LuaWasCollisionDetected(lua_State* L);
    int LuaGetCurrentMoveSpeed(lua_State* L);
    int LuaAddSkeletalAnimation(lua_State* L);
    int LuaAddMeshAnimation(lua_State* L);
    int LuaAddMatrixAnimation(lua_State* L);
    int LuaStartUnblockedAnimation(lua_State* L);
    int LuaStartUnblockedAnimationBlending(lua_State* L);
    int LuaGetAnimationLength(lua_State* L);
    int LuaStopAnimation(lua_State* L);
    int LuaIsAnimationStarted(lua_State* L);
    int LuaFollowRoundPath(lua_State* L);
    int LuaTurnToObject(lua_State* L);
    int LuaTurnToUnit(lua_State* L);
    int LuaTurnToPositionAtOnce(lua_State* L);
    int LuaGetDistanceToObject(lua_State* L);
    int LuaLink(lua_State* L);
    int LuaUnlink(lua_State* L);
    int LuaSetZPosChangeSpeed(lua_State* L);
    int LuaGetZPosChangeSpeed(lua_State* L);
    int LuaSetAnimationSpeed(lua_State* L);
    int LuaAddDebugString(lua_State* L);
    int LuaSetVisible(lua_State* L);
    int LuaSetMaxRotSpeed(lua_State* L);
    int LuaSetMinRotSpeed(lua_State* L);
    int LuaSetRotAccelerationDist(lua_State* L);
    int LuaSetRotDecelerationDist(lua_State* L);
    int LuaSetUseRotAcceleration(lua_State* L);
    int LuaIsValidSurfacePosition(lua_State* L);
    int LuaSetUsageFrustumCulling(lua_State* L);
    int LuaLyingInFrustum(lua_State* L);
    int LuaSetBoundingBoxScale(lua_State* L);
    int LuaGetRandomSurfacePosition(lua_State* L);
    int LuaGetRandomSurfacePositionEx(lua_State* L);
    int LuaAddSpeedDependentAnimation(lua_State* L);
    int LuaIsInFOV(lua_State* L);
    int LuaSetFOV(lua_State* L);
    int LuaGetGeomObjectName(lua_State* L);
    int LuaGetRootDummyName(lua_State* L);
    int LuaSetCollisionExternalAnimation(lua_State* L);
    int LuaEnableCollisionExtarnalAnimation(lua_State* L);
    int LuaGetRandomSurfacePositionCollection(lua_State* L);
    int LuaSetUseSmoothPath(lua_State* L);
    int LuaSetScale(lua_State* L);
    int LuaGetScale(lua_State* L);
    int LuaSetUseAnimationSet(lua_State* L);
    int LuaAddAnimationToSet(lua_State* L);
    int LuaClearAnimationSet(lua_State* L);
    int LuaAddSetAnimationParameters(lua_State* L);
    int LuaGetAnimationSpeed(lua_State* L);
    int LuaSetAnimationSetLoop(lua_State* L);
    int LuaGetNumAnimationsInSet(lua_State* L);
    int LuaGetNumAnimationsInSetName(lua_State* L);
    int LuaGetCurrentSetAnimation(lua_State* L);
    int LuaSetUserAngles(lua_State* L);
    int LuaSetUserAngleX(lua_State* L);
    int LuaSetUserAngleY(lua_State* L);
    int LuaSetUserAngleZ(lua_State* L);
    int LuaTurnByAngle(lua_State* L);
    int LuaSetPositionFromObject(lua_State* L);

private:
    CUnit(const CUnit&) = delete;
    CUnit& operator=(const CUnit&) = delete;

    // The common step of the movement commands; false past the path's end.
    bool AdvanceOnPath(float step);
    // Undoes the step and resolves when another unit overlaps and cannot be pushed.
    void CheckCollisions(float step, float savedDistance, const D3DXVECTOR3& savedPosition,
                         const D3DXVECTOR3& savedDirection);
    bool WaitBlocks();
    // Writes the transform with the given displayed angle (no surface, no height limit).
    void WriteTransform(float angle);
    bool BuildGridPath(const D3DXVECTOR3& destination);
    // Gives the path the unit's space, where the path's points lie, before it is built or read.
    void SetPathSpace();
    void LogNameLine() const;
    void PushVector(lua_State* L, const D3DXVECTOR3& value) const;
    // Link and Unlink: moves a scene object under the root object or back to the scene's root.
    int MoveSceneObject(lua_State* L, bool link);
    bool StartAnimation(AnimationStartParameters& parameters);
    void MakeCoroutine(lua_State* L, const std::string& functionName, const std::string& globalName,
                       const char* failure);
    // Holds an added animation's cost for the scripts; false past the state's limit.
    bool HoldAnimation(lua_State* L, const std::string& name);
    static size_t SetEntryCost(const std::string& name) { return sizeof(std::string) + name.size(); }

public:
    struct Coroutine
    {
        std::string name;
        int ref;
        // Failed once (a finished coroutine fails when resumed): never resumed again.
        bool dead;
    };
    struct SpeedDependentAnimation
    {
        AnimationController::TAnimation* animation;
        float referenceSpeed;
    };
    struct SetAnimationParameters
    {
        float startSpeed;
        float endSpeed;
    };

    std::string m_name;
    Object* m_pRootObject;
    GeomObject* m_pMeshObject;
    Scene* m_pScene;
    AnimationController* m_pAnimationController;
    UnitManager* m_pManager;
    CSurface* m_pSurface;
    float m_fRadius;
    struct PathDeleter
    {
        void operator()(CPath* path) const;
    };
    std::unique_ptr<CPath, PathDeleter> m_pPath;
    float m_fSpeed;
    float m_fPathDistance;
    int m_id;
    float m_fResolveTimeLeft;
    D3DXVECTOR3 m_position;
    D3DXVECTOR3 m_destination;
    D3DXVECTOR3 m_direction;
    CLocalTimer m_timer;
    std::vector<Coroutine> m_coroutines;
    float m_fWaitUntil;
    bool m_bArrived;
    bool m_bSmoothRotation;
    float m_fAngle;
    float m_fRotationSpeed;
    float m_fZChangeSpeed;
    int m_state;
    int m_side;
    std::vector<CUnit*> m_collidingUnits;
    bool m_bUseSurface;
    bool m_bAllowPriorityWhileResolving;
    D3DXVECTOR3 m_roundPointA;
    D3DXVECTOR3 m_roundPointB;
    bool m_bOutputDebugInfo;
    bool m_bAllowAvoiding;
    float m_fAvoidEndTime;
    bool m_bUseAcceleration;
    int m_accelerationType;
    float m_fDestSpeed;
    float m_fMaxSpeed;
    float m_fMinSpeed;
    float m_fAccelerationDist;
    float m_fDecelerationDist;
    bool m_bUseRotAcceleration;
    float m_fMaxRotSpeed;
    float m_fMinRotSpeed;
    float m_fRotAccelerationDist;
    float m_fRotDecelerationDist;
    D3DXVECTOR3 m_turnStartDirection;
    bool m_bCollisionDetected;
    bool m_bPushLowerPriority;
    bool m_bFrustumCulling;
    bool m_bInFrustum;
    float m_fBoundingBoxScale;
    std::vector<D3DXVECTOR3> m_boxCorners;
    std::vector<SpeedDependentAnimation> m_speedDependentAnimations;
    float m_fFOV;
    std::map<std::string, std::string> m_variables;
    bool m_bBlocked;
    bool m_bRestoreAnimation;
    AnimationStartParameters m_lastUnblockedAnimation;
    bool m_bCollisionAnimationEnabled;
    AnimationStartParameters m_collisionAnimation;
    float m_fScale;
    std::vector<std::string> m_animationSet;
    size_t m_currentSetEntry;
    std::map<std::string, SetAnimationParameters> m_setAnimationParameters;
    AnimationStartParameters m_currentSetAnimation;
    bool m_bUseAnimationSet;
    bool m_bSetAnimationStarted;
    bool m_bAnimationSetLoop;
    std::vector<std::string> m_debugStrings;
    // What the unit keeps of its scripts' data, counted with the state's memory: the variables,
    // the debug strings of the frame, the animation set, and what only grows for the unit's life
    // (animations, their set parameters, coroutine entries).
    CScriptHolding m_variablesHeld;
    CScriptHolding m_debugStringsHeld;
    CScriptHolding m_animationSetHeld;
    CScriptHolding m_growthHeld;
    D3DXVECTOR3 m_userAngles;
    int m_luaRef;
    float m_fCrowdFactor;
    bool m_bNearOtherUnit;
    float m_fLowFactorSince;
    float m_fPauseEnd;
    std::set<CUnit*> m_nearbyUnits;
    float m_fSavedSpeed;
    bool m_bSpeedSaved;

    // Dropped by the manager while its script may still run.
    bool m_bDetached;
    // Column of the animation set's debug text.
    int m_debugColumn;
};

// The space a unit moves in: its root object's parent (defined here, for the libraries below the
// units that compare positions with them).
inline const D3DXMATRIX* UnitMovementSpace(Object* root)
{
    Object* parent = root ? root->GetParent() : nullptr;
    return parent ? &parent->GetWorldMatrix() : nullptr;
}

inline D3DXVECTOR3 CUnit::ToWorld(const D3DXVECTOR3& point) const
{
    return TransformPointIn(point, UnitMovementSpace(m_pRootObject));
}

inline D3DXVECTOR3 CUnit::FromWorld(const D3DXVECTOR3& point) const
{
    const D3DXMATRIX* space = UnitMovementSpace(m_pRootObject);
    D3DXMATRIX inverse;
    if (!space || !D3DXMatrixInverse(&inverse, nullptr, space))
        return point;
    D3DXVECTOR3 local;
    D3DXVec3TransformCoord(&local, &point, &inverse);
    return local;
}

inline D3DXVECTOR3 CUnit::DirectionFromWorld(const D3DXVECTOR3& direction) const
{
    D3DXVECTOR3 local = direction;
    const D3DXMATRIX* space = UnitMovementSpace(m_pRootObject);
    D3DXMATRIX inverse;
    if (space && D3DXMatrixInverse(&inverse, nullptr, space))
        D3DXVec3TransformNormal(&local, &direction, &inverse);
    local.z = 0.0f;
    D3DXVec3Normalize(&local, &local);
    return local;
}

inline float CUnit::SpaceScale() const
{
    const D3DXMATRIX* space = UnitMovementSpace(m_pRootObject);
    if (!space)
        return 1.0f;
    const D3DXVECTOR3 x(space->_11, space->_12, space->_13);
    return D3DXVec3Length(&x);
}

inline D3DXVECTOR3 CUnit::GetWorldDirection() const
{
    D3DXVECTOR3 direction = m_direction;
    if (const D3DXMATRIX* space = UnitMovementSpace(m_pRootObject))
        D3DXVec3TransformNormal(&direction, &m_direction, space);
    D3DXVec3Normalize(&direction, &direction);
    return direction;
}
