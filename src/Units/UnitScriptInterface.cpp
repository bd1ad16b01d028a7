// The method table of the class "Unit" and the methods that reach animations,
// scene objects, rotation settings, culling, random positions and the
// animation set. Arguments come from the top of the stack, the last first.
#include <Engine/Unit.h>

#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaScene.h>
#include <Engine/Object.h>
#include <Engine/Path.h>
#include <Engine/RegularNet.h>
#include <Engine/Scene.h>
#include <Engine/Surface.h>
#include <Engine/UnitManager.h>

#include <lua.hpp>

#include <type_traits>

#include "UnitHelpers.h"

// Maps script names to members; the closing null pair ends the table. A script name need not match
// its member: c_TurnToUnit calls LuaTurnToUnit.
const LuaMethod<CUnit> CUnit::LuaMethods[] = {
    {"SetPosition", &CUnit::LuaSetPosition},
    {"ForceSetPosition", &CUnit::LuaForceSetPosition},
    {"SetRandomPosition", &CUnit::LuaSetRandomPosition},
    {"GetPosition", &CUnit::LuaGetPosition},
    {"GetDirection", &CUnit::LuaGetDirection},
    {"GetName", &CUnit::LuaGetName},
    {"AddSkeletalAnimation", &CUnit::LuaAddSkeletalAnimation},
    {"AddMeshAnimation", &CUnit::LuaAddMeshAnimation},
    {"AddMatrixAnimation", &CUnit::LuaAddMatrixAnimation},
    {"StartUnblockedAnimation", &CUnit::LuaStartUnblockedAnimation},
    {"StartUnblockedAnimationBlending", &CUnit::LuaStartUnblockedAnimationBlending},
    {"GetAnimationLength", &CUnit::LuaGetAnimationLength},
    {"StopAnimation", &CUnit::LuaStopAnimation},
    {"IsAnimationStarted", &CUnit::LuaIsAnimationStarted},
    {"BuildPath", &CUnit::LuaBuildPath},
    {"FollowPath", &CUnit::LuaFollowPath},
    {"FollowRoundPath", &CUnit::LuaFollowRoundPath},
    {"FollowRoundPathPos", &CUnit::LuaFollowRoundPathPos},
    {"MoveTo", &CUnit::LuaMoveTo},
    {"Move", &CUnit::LuaMove},
    {"OnPosition", &CUnit::LuaOnPosition},
    {"TurnToObject", &CUnit::LuaTurnToObject},
    {"c_TurnToUnit", &CUnit::LuaTurnToUnit},
    {"TurnToPosition", &CUnit::LuaTurnToPosition},
    {"TurnToPositionAtOnce", &CUnit::LuaTurnToPositionAtOnce},
    {"TurnToPathDirection", &CUnit::LuaTurnToPathDirection},
    {"GetDistanceToUnit", &CUnit::LuaGetDistanceToUnit},
    {"GetDistanceToObject", &CUnit::LuaGetDistanceToObject},
    {"Link", &CUnit::LuaLink},
    {"Unlink", &CUnit::LuaUnlink},
    {"SetSpeed", &CUnit::LuaSetSpeed},
    {"GetSpeed", &CUnit::LuaGetSpeed},
    {"SetUseSmoothRotation", &CUnit::LuaSetUseSmoothRotation},
    {"SetRotationSpeed", &CUnit::LuaSetRotationSpeed},
    {"GetRotationSpeed", &CUnit::LuaGetRotationSpeed},
    {"SetZPosChangeSpeed", &CUnit::LuaSetZPosChangeSpeed},
    {"GetZPosChangeSpeed", &CUnit::LuaGetZPosChangeSpeed},
    {"GetRadius", &CUnit::LuaGetRadius},
    {"SetRadius", &CUnit::LuaSetRadius},
    {"SetGetPositionFromSurface", &CUnit::LuaSetGetPositionFromSurface},
    {"SetAllowPriorityWhileResolving", &CUnit::LuaSetAllowPriorityWhileResolving},
    {"SetAnimationSpeed", &CUnit::LuaSetAnimationSpeed},
    {"OutputDebugInfo", &CUnit::LuaOutputDebugInfo},
    {"AddDebugString", &CUnit::LuaAddDebugString},
    {"AllowAvoidingCollisions", &CUnit::LuaAllowAvoidingCollisions},
    {"SetVisible", &CUnit::LuaSetVisible},
    {"SetMaxSpeed", &CUnit::LuaSetMaxSpeed},
    {"SetMinSpeed", &CUnit::LuaSetMinSpeed},
    {"SetAccelerationDist", &CUnit::LuaSetAccelerationDist},
    {"SetDecelerationDist", &CUnit::LuaSetDecelerationDist},
    {"SetUseAcceleration", &CUnit::LuaSetUseAcceleration},
    {"SetAccelerationType", &CUnit::LuaSetAccelerationType},
    {"SetDestSpeed", &CUnit::LuaSetDestSpeed},
    {"SetMaxRotSpeed", &CUnit::LuaSetMaxRotSpeed},
    {"SetMinRotSpeed", &CUnit::LuaSetMinRotSpeed},
    {"SetRotAccelerationDist", &CUnit::LuaSetRotAccelerationDist},
    {"SetRotDecelerationDist", &CUnit::LuaSetRotDecelerationDist},
    {"SetUseRotAcceleration", &CUnit::LuaSetUseRotAcceleration},
    {"IsValidSurfacePosition", &CUnit::LuaIsValidSurfacePosition},
    {"PushLowerPriorityFromPath", &CUnit::LuaPushLowerPriorityFromPath},
    {"SetUsageFrustumCulling", &CUnit::LuaSetUsageFrustumCulling},
    {"LyingInFrustum", &CUnit::LuaLyingInFrustum},
    {"SetBoundingBoxScale", &CUnit::LuaSetBoundingBoxScale},
    {"GetRandomSurfacePosition", &CUnit::LuaGetRandomSurfacePosition},
    {"GetRandomSurfacePositionEx", &CUnit::LuaGetRandomSurfacePositionEx},
    {"GetPathLength", &CUnit::LuaGetPathLength},
    {"GetPositionOnPath", &CUnit::LuaGetPositionOnPath},
    {"SetPositionOnPath", &CUnit::LuaSetPositionOnPath},
    {"SetCustomPath", &CUnit::LuaSetCustomPath},
    {"SetPathLoop", &CUnit::LuaSetPathLoop},
    {"BuildIntermediatePath", &CUnit::LuaBuildIntermediatePath},
    {"AddSpeedDependentAnimation", &CUnit::LuaAddSpeedDependentAnimation},
    {"GetNearestUnit", &CUnit::LuaGetNearestUnit},
    {"IsInFOV", &CUnit::LuaIsInFOV},
    {"SetFOV", &CUnit::LuaSetFOV},
    {"GetGeomObjectName", &CUnit::LuaGetGeomObjectName},
    {"GetRootDummyName", &CUnit::LuaGetRootDummyName},
    {"SetVariable", &CUnit::LuaSetVariable},
    {"GetVariable", &CUnit::LuaGetVariable},
    {"SetCollisionExternalAnimation", &CUnit::LuaSetCollisionExternalAnimation},
    {"EnableCollisionExtarnalAnimation", &CUnit::LuaEnableCollisionExtarnalAnimation},
    {"GetRandomSurfacePositionCollection", &CUnit::LuaGetRandomSurfacePositionCollection},
    {"SetUseSmoothPath", &CUnit::LuaSetUseSmoothPath},
    {"SetScale", &CUnit::LuaSetScale},
    {"GetScale", &CUnit::LuaGetScale},
    {"SetUseAnimationSet", &CUnit::LuaSetUseAnimationSet},
    {"AddAnimationToSet", &CUnit::LuaAddAnimationToSet},
    {"ClearAnimationSet", &CUnit::LuaClearAnimationSet},
    {"AddSetAnimationParameters", &CUnit::LuaAddSetAnimationParameters},
    {"GetAnimationSpeed", &CUnit::LuaGetAnimationSpeed},
    {"SetAnimationSetLoop", &CUnit::LuaSetAnimationSetLoop},
    {"GetNumAnimationsInSet", &CUnit::LuaGetNumAnimationsInSet},
    {"GetNumAnimationsInSetName", &CUnit::LuaGetNumAnimationsInSetName},
    {"GetCurrentSetAnimation", &CUnit::LuaGetCurrentSetAnimation},
    {"AddCoroutine", &CUnit::LuaAddCoroutine},
    {"GetUnitState", &CUnit::LuaGetUnitState},
    {"WasCollisionDetected", &CUnit::LuaWasCollisionDetected},
    {"SetUserAngles", &CUnit::LuaSetUserAngles},
    {"SetUserAngleX", &CUnit::LuaSetUserAngleX},
    {"SetUserAngleY", &CUnit::LuaSetUserAngleY},
    {"SetUserAngleZ", &CUnit::LuaSetUserAngleZ},
    {"GetCurrentMoveSpeed", &CUnit::LuaGetCurrentMoveSpeed},
    {"TurnByAngle", &CUnit::LuaTurnByAngle},
    {"SetPositionFromObject", &CUnit::LuaSetPositionFromObject},
    {nullptr, nullptr},
};

namespace
{

// Writes the second log line, naming the unit. It is shared by the FormA–FormD messages below.
void NameLine(const CUnit* unit)
{
    PrintToLog(&g_Log, "\tUnit name: \"%s\"\n", unit->GetName().c_str());
}

// One message covers all arguments; the suffix follows the method name directly.
void FormA(const CUnit* unit, const char* method, const char* suffix)
{
    PrintToLog(&g_Log, "Units Error: bad parameters at function Unit::%s%s\n", method, suffix);
    NameLine(unit);
}

// The caller supplies the line ending; the default ends with " \n".
void FormB(const CUnit* unit, int n, const char* method, const char* type, const char* ending = " \n")
{
    PrintToLog(&g_Log, "Units Error: bad parameter(%d) at function Unit::%s expected %s%s", n, method, type, ending);
    NameLine(unit);
}

void FormC(const CUnit* unit, int n, const char* method, const char* type)
{
    PrintToLog(&g_Log, "Error at function CUnit::%s bad parameter %d, expected %s.\n", method, n, type);
    NameLine(unit);
}

// Used by PopBlendArguments, where n is the failing argument's number.
void FormD(const CUnit* unit, int n, const char* method)
{
    PrintToLog(&g_Log, "Units Error: bad parameter %d at function Unit::%s\n", n, method);
    NameLine(unit);
}

// The stack check of the form "Function Unit:<name> stack size error".
void CheckStackBeforeAfter(lua_State* L, const char* name, int before, int expected)
{
    // Stays silent when the stack has the expected size; otherwise it logs the entry size and the
    // current size.
    if (lua_gettop(L) == expected)
        return;
    PrintToLog(&g_Log, "ERROR: Function Unit:%s stack size error. \n", name);
    PrintToLog(&g_Log, "       Stack size before %d after %d\n", before, lua_gettop(L));
}

// A "lua_Object" userdata on top (another userdata class raises the argument error);
// false, stack unchanged, for a value that is not a userdata.
bool PopSceneObject(lua_State* L, lua_Object*& out)
{
    const int top = lua_gettop(L);
    // Light userdata counts as not a userdata here: it has no metatable, so luaL_checkudata would
    // raise on it.
    if (top == 0 || !lua_isuserdata(L, top) || lua_islightuserdata(L, top))
        return false;
    // out may be null; callers test it before use.
    LuaObjectBlock* block = static_cast<LuaObjectBlock*>(luaL_checkudata(L, top, lua_Object::LuaClassName));
    out = static_cast<lua_Object*>(block->object);
    // The value is popped only once it has been accepted.
    lua_pop(L, 1);
    return true;
}

// Reads the translation row of a D3DX row-vector world matrix, which is the object's position in
// world space.
D3DXVECTOR3 WorldPosition(Object* object)
{
    const D3DXMATRIX& world = object->GetWorldMatrix();
    return D3DXVECTOR3(world._41, world._42, world._43);
}

// The five start arguments of a blended animation, checked last first with form D.
bool PopBlendArguments(lua_State* L, const CUnit* unit, const char* method, std::string& name, float& cycles,
                       float& blendTime, bool& startChildren, bool& resetOnEnd)
{
    // Script order is name, cycles, blend time, start children, reset on end, read from the last.
    // Values popped before a failure stay removed from the stack.
    int bad = 0;
    if (!LuaPopBoolean(L, resetOnEnd))
        bad = 5;
    else if (!LuaPopBoolean(L, startChildren))
        bad = 4;
    else if (!LuaPopNumber(L, blendTime))
        bad = 3;
    else if (!LuaPopNumber(L, cycles))
        bad = 2;
    else if (!LuaPopString(L, -1, name))
        bad = 1;
    if (bad)
        FormD(unit, bad, method);
    return bad == 0;
}

// One number or one flag for a setter checked with form B or C and the stack check.
template <class Value, class Apply>
int Setter(lua_State* L, const CUnit* unit, const char* method, char form, Apply apply)
{
    // Value picks the reader at compile time: bool reads a boolean, anything else a number. form
    // 'B' selects FormB and any other letter FormC.
    const int top = lua_gettop(L);
    Value value{};
    bool ok;
    const char* type;
    if constexpr (std::is_same<Value, bool>::value)
    {
        ok = LuaPopBoolean(L, value);
        type = "boolean";
    }
    else
    {
        ok = LuaPopNumber(L, value);
        type = "number";
    }
    if (!ok)
    {
        if (form == 'B')
            FormB(unit, 1, method, type);
        else
            FormC(unit, 1, method, type);
        return 0;
    }
    // apply runs only after a successful pop; on failure the field keeps its value.
    apply(value);
    LuaCheckStackSize(L, UnitMethodName(method).c_str(), top - 1);
    return 0;
}

// One number in degrees for a user angle (form A with a blank suffix).
int UserAngle(lua_State* L, const CUnit* unit, const char* method, float& angle)
{
    // angle changes only on success, so a caller that prefills it keeps that value on a bad
    // argument.
    const int top = lua_gettop(L);
    float degrees = 0.0f;
    if (!LuaPopNumber(L, degrees))
    {
        FormA(unit, method, " ");
        return 0;
    }
    angle = degrees;
    LuaCheckStackSize(L, UnitMethodName(method).c_str(), top - 1);
    return 0;
}
} // namespace

// Takes name, skeleton, mesh, start frame and end frame. Memory is held before the animation is
// added. The strings live in an inner block that closes before ScriptMemoryError is called.
int CUnit::LuaAddSkeletalAnimation(lua_State* L)
{
    const int top = lua_gettop(L);
    bool held = true;
    {
        float startFrame = 0.0f, endFrame = 0.0f;
        std::string name, skeleton, mesh;
        if (!LuaPopNumber(L, endFrame) || !LuaPopNumber(L, startFrame) || !LuaPopString(L, -1, mesh) ||
            !LuaPopString(L, -1, skeleton) || !LuaPopString(L, -1, name))
        {
            FormA(this, "AddSkeletalAnimation", "");
            return 0;
        }
        held = HoldAnimation(L, name);
        if (held)
            AddSkeletalAnimation(name, skeleton, mesh, float(int(startFrame)), float(int(endFrame)));
    }
    if (!held)
        return ScriptMemoryError(L, "Unit:AddSkeletalAnimation");
    // Five values are popped and nothing is pushed. The stack check's log names this
    // InitAnimation.
    CheckStackBeforeAfter(L, "InitAnimation", top, top - 5);
    return 0;
}

// Takes name, start frame and end frame, with the same hold-then-add order and frame truncation as
// AddSkeletalAnimation.
int CUnit::LuaAddMeshAnimation(lua_State* L)
{
    const int top = lua_gettop(L);
    bool held = true;
    {
        float startFrame = 0.0f, endFrame = 0.0f;
        std::string name;
        if (!LuaPopNumber(L, endFrame) || !LuaPopNumber(L, startFrame) || !LuaPopString(L, -1, name))
        {
            FormA(this, "AddMeshAnimation", "");
            return 0;
        }
        held = HoldAnimation(L, name);
        if (held)
            AddMeshAnimation(name, float(int(startFrame)), float(int(endFrame)));
    }
    if (!held)
        return ScriptMemoryError(L, "Unit:AddMeshAnimation");
    CheckStackBeforeAfter(L, "AddMeshAnimation", top, top - 3);
    return 0;
}

// Takes name, start frame and end frame. Memory is held first, then the matrix animation is added
// with truncated frames.
int CUnit::LuaAddMatrixAnimation(lua_State* L)
{
    const int top = lua_gettop(L);
    bool held = true;
    {
        float startFrame = 0.0f, endFrame = 0.0f;
        std::string name;
        if (!LuaPopNumber(L, endFrame) || !LuaPopNumber(L, startFrame) || !LuaPopString(L, -1, name))
        {
            FormA(this, "AddMatrixAnimation", "");
            return 0;
        }
        held = HoldAnimation(L, name);
        if (held)
            AddMatrixAnimation(name, float(int(startFrame)), float(int(endFrame)));
    }
    if (!held)
        return ScriptMemoryError(L, "Unit:AddMatrixAnimation");
    CheckStackBeforeAfter(L, "AddMatrixAnimation", top, top - 3);
    return 0;
}

// The controller keeps every animation added for the unit's life.
bool CUnit::HoldAnimation(lua_State* L, const std::string& name)
{
    // Cost per animation is the controller record plus 16 bytes plus the name's length, so a
    // 4-letter name costs sizeof(TAnimation) + 20.
    return m_growthHeld.Hold(L, sizeof(AnimationController::TAnimation) + 16 + name.size());
}

int CUnit::LuaStartUnblockedAnimation(lua_State* L)
{
    static const char* const argumentNames[] = {"sAnimationName", "fNumberOfCycles", "bStartChildAnimation",
                                                "bResetOnEnd"};
    const int top = lua_gettop(L);
    std::string name;
    float cycles = 0.0f;
    bool startChildren = false, resetOnEnd = false;
    int bad = 0;
    // bad is the failing argument's number and indexes argumentNames: a non-boolean reset flag
    // gives 4, logged as bResetOnEnd.
    if (!LuaPopBoolean(L, resetOnEnd))
        bad = 4;
    else if (!LuaPopBoolean(L, startChildren))
        bad = 3;
    else if (!LuaPopNumber(L, cycles))
        bad = 2;
    else if (!LuaPopString(L, -1, name))
        bad = 1;
    if (bad)
    {
        PrintToLog(&g_Log, "Units Error: bad parameters (%d: %s) at function Unit::StartUnblockedAnimation\n", bad,
                   argumentNames[bad - 1]);
        LogNameLine();
        return 0;
    }
    StartUnblockedAnimation(name, float(int(cycles)), startChildren, resetOnEnd);
    CheckStackBeforeAfter(L, "StartUnblockedAnimation", top, top - 4);
    return 0;
}

// Takes the StartUnblockedAnimation arguments plus a blend time as the third. Cycles are
// truncated; the blend time is passed as given.
int CUnit::LuaStartUnblockedAnimationBlending(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    float cycles = 0.0f, blendTime = 0.0f;
    bool startChildren = false, resetOnEnd = false;
    if (!PopBlendArguments(L, this, "StartUnblockedAnimationBlending", name, cycles, blendTime, startChildren,
                           resetOnEnd))
        return 0;
    StartUnblockedAnimationBlending(name, float(int(cycles)), blendTime, startChildren, resetOnEnd);
    LuaCheckStackSize(L, "CUnit::StartUnblockedAnimationBlending", top - 5);
    return 0;
}

// Pushes the controller's length, or 0 for a non-string argument; no name line is logged.
int CUnit::LuaGetAnimationLength(lua_State* L)
{
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Units Error: bad parameters at function AnimationController::GetAnimationLength\n");
        lua_pushnumber(L, 0);
        return 1;
    }
    lua_pushnumber(L, m_pAnimationController->GetAnimationLength(name));
    return 1;
}

// Takes a name, then a boolean. Both must read correctly before Stop is called, and then two
// values should be gone from the stack.
int CUnit::LuaStopAnimation(lua_State* L)
{
    const int top = lua_gettop(L);
    bool unused = false;
    std::string name;
    if (!LuaPopBoolean(L, unused) || !LuaPopString(L, -1, name))
    {
        FormA(this, "StopAnimation", "");
        return 0;
    }
    m_pAnimationController->Stop(name);
    CheckStackBeforeAfter(L, "StopAnimation", top, top - 2);
    return 0;
}

int CUnit::LuaIsAnimationStarted(lua_State* L)
{
    std::string name;
    // The name is optional: only a string on top is taken. Anything else stays on the stack and
    // IsAnimationStarted receives null.
    const bool named = lua_gettop(L) > 0 && lua_type(L, -1) == LUA_TSTRING && LuaPopString(L, -1, name);
    lua_pushboolean(L, IsAnimationStarted(named ? &name : nullptr));
    return 1;
}

// Takes two scene objects; the second is popped first. If either lacks a live Object, no step is
// taken, though both are still consumed.
int CUnit::LuaFollowRoundPath(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_Object* b = nullptr;
    lua_Object* a = nullptr;
    if (!PopSceneObject(L, b))
    {
        PrintToLog(&g_Log, "Error at function CUnit::FollowRoundPath bad parameter(2). Expected lua_Object. \n");
        return 0;
    }
    if (!PopSceneObject(L, a))
    {
        PrintToLog(&g_Log, "Error at function CUnit::FollowRoundPath bad parameter(1). Expected lua_Object. \n");
        return 0;
    }
    Object* objectA = a ? a->GetLiveObject() : nullptr;
    Object* objectB = b ? b->GetLiveObject() : nullptr;
    if (objectA && objectB)
        FollowRoundPathStep(FromWorld(WorldPosition(objectA)), FromWorld(WorldPosition(objectB)));
    LuaCheckStackSize(L, "CUnit::FollowRoundPath", top - 2);
    return 0;
}

// Pushes false for a bad argument or an object without a live Object; otherwise pushes
// TurnTowards' frame result. One value popped, one pushed.
int CUnit::LuaTurnToObject(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_Object* wrapper = nullptr;
    if (!PopSceneObject(L, wrapper))
    {
        FormA(this, "TurnToObject", " (TurnTo)");
        lua_pushboolean(L, 0);
        return 1;
    }
    Object* object = wrapper ? wrapper->GetLiveObject() : nullptr;
    lua_pushboolean(L, object ? TurnTowards(FromWorld(WorldPosition(object))) : false);
    CheckStackBeforeAfter(L, "TurnTo", top, top);
    return 1;
}

int CUnit::LuaTurnToUnit(lua_State* L)
{
    const int top = lua_gettop(L);
    CUnit* other = nullptr;
    if (!LuaPopUnit(L, other) || !other)
    {
        FormA(this, "TurnToUnit", " (TurnTo)");
        lua_pushboolean(L, 0);
        return 1;
    }
    Object* root = other->GetRootObject();
    // Faces the other unit's root object in world space; false when that unit has no root object.
    lua_pushboolean(L, root ? TurnTowards(FromWorld(WorldPosition(root))) : false);
    CheckStackBeforeAfter(L, "TurnToUnit", top, top);
    return 1;
}

// Takes x, y, z and turns at once through SetHeadingTowards, without smoothing. The failing
// argument's text is appended to the log line, and nothing is pushed in either case.
int CUnit::LuaTurnToPositionAtOnce(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    const char* bad = nullptr;
    if (!LuaPopNumber(L, point.z))
        bad = "(3) expected number(Z position.)";
    else if (!LuaPopNumber(L, point.y))
        bad = "(2) expected number(Y position.)";
    else if (!LuaPopNumber(L, point.x))
        bad = "(1) expected number(X position.)";
    if (bad)
    {
        PrintToLog(&g_Log, "Error: At function CUnit::TurnToPositionAtOnce wrong parameter%s\n", bad);
        return 0;
    }
    SetHeadingTowards(point);
    LuaCheckStackSize(L, "CUnit::TurnToPositionAtOnce", top - 3);
    return 0;
}

// Pushes 0 when the object has no live Object, and false (not a number) for a bad argument.
int CUnit::LuaGetDistanceToObject(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_Object* wrapper = nullptr;
    if (!PopSceneObject(L, wrapper))
    {
        FormA(this, "GetDistanceToObject", "()");
        lua_pushboolean(L, 0);
        return 1;
    }
    Object* object = wrapper ? wrapper->GetLiveObject() : nullptr;
    float distance = 0.0f;
    if (object)
    {
        const D3DXVECTOR3 d = WorldPosition(object) - GetWorldPosition();
        distance = D3DXVec3Length(&d);
    }
    lua_pushnumber(L, distance);
    LuaCheckStackSize(L, "CUnit::GetDistanceToObject", top);
    return 1;
}

// Re-parents a scene object while keeping its world placement. Link puts it under the unit's root,
// Unlink under the scene root. Nothing is pushed.
int CUnit::MoveSceneObject(lua_State* L, bool link)
{
    const char* method = link ? "Link" : "Unlink";
    lua_Object* wrapper = nullptr;
    if (!PopSceneObject(L, wrapper))
    {
        FormA(this, link ? "Link" : "UnLink", "");
        return 0;
    }
    // PopSceneObject accepts a wrapper even when its object pointer is null; that case is logged
    // separately here.
    if (!wrapper)
    {
        PrintToLog(&g_Log, "CUnit::%s wrong argument passed\n", method);
        LogNameLine();
        return 0;
    }
    Object* moved = wrapper->GetLiveObject();
    if (!moved)
    {
        PrintToLog(&g_Log, "CUnit::%s lua_Object does not have attached Object\n", method);
        LogNameLine();
        return 0;
    }
    Object* target = link ? m_pRootObject : (m_pScene ? static_cast<Object*>(m_pScene->GetRoot()) : nullptr);
    // With no target or no unit root, this returns without a log.
    if (!target || !m_pRootObject)
        return 0;
    // An object never goes below itself: the hierarchy would become a loop.
    for (Object* above = target; above; above = above->GetParent())
        if (above == moved)
            return 0;
    // The new local matrix is old local × old parent world × inverse of target world. Example:
    // parent at x 5 and local x 1 give world x 6; under a target at x 2 the new local is x 4, so
    // the world stays at 6.
    D3DXMATRIX parentWorld;
    if (moved->GetParent())
        parentWorld = moved->GetParent()->GetWorldMatrix();
    else
        D3DXMatrixIdentity(&parentWorld);
    D3DXMATRIX inverse;
    // A singular target matrix falls back to identity, so the old world matrix becomes the new
    // local one.
    if (!D3DXMatrixInverse(&inverse, nullptr, &target->GetWorldMatrix()))
        D3DXMatrixIdentity(&inverse);
    D3DXMATRIX local;
    // Computed before the parent changes because it reads the old parent's world matrix.
    D3DXMatrixMultiply(&local, &moved->GetLocalMatrix(), &parentWorld);
    D3DXMatrixMultiply(&local, &local, &inverse);
    moved->SetLocalMatrix(local);
    if (moved->IsStatic())
        moved->MakeDynamic();
    // From the parent it has: an object is never left in two hierarchies.
    if (Object* parent = moved->GetParent())
        parent->RemoveChild(moved);
    target->AddChild(moved);
    return 0;
}

int CUnit::LuaLink(lua_State* L)
{
    return MoveSceneObject(L, true);
}

int CUnit::LuaUnlink(lua_State* L)
{
    return MoveSceneObject(L, false);
}

int CUnit::LuaSetZPosChangeSpeed(lua_State* L)
{
    float speed = 0.0f;
    if (!LuaPopNumber(L, speed))
    {
        FormB(this, 1, "SetZPosChangeSpeed", "number");
        return 0;
    }
    // Negative values are refused with a log. Zero is accepted and freezes z while the unit
    // follows the surface, since ApplyTransform then allows no change.
    if (speed < 0.0f)
    {
        PrintToLog(&g_Log, "Units Error: Unable to set ZPosChangeSpeed as negative value. \n");
        return 0;
    }
    m_fZChangeSpeed = speed;
    return 0;
}

int CUnit::LuaGetZPosChangeSpeed(lua_State* L)
{
    lua_pushnumber(L, m_fZChangeSpeed);
    return 1;
}

// Takes a name, then a speed. The speed is popped first, so it is parameter 2 in the log.
int CUnit::LuaSetAnimationSpeed(lua_State* L)
{
    float speed = 0.0f;
    std::string name;
    if (!LuaPopNumber(L, speed))
    {
        PrintToLog(&g_Log, "Units Error: bad parameter(2) at function Unit::SetAnimationSpeeed. expected number\n");
        LogNameLine();
        return 0;
    }
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Units Error: bad parameter(1) at function Unit::SetAnimationSpeeed. expected string\n");
        LogNameLine();
        return 0;
    }
    m_pAnimationController->SetAnimationSpeed(name, speed);
    return 0;
}

int CUnit::LuaAddDebugString(lua_State* L)
{
    const int top = lua_gettop(L);
    bool held = true;
    {
        std::string text;
        if (!LuaPopString(L, -1, text))
        {
            FormC(this, 1, "AddDebugString", "string");
            return 0;
        }
        // Held until the frame's strings are drawn.
        held = m_debugStringsHeld.Hold(L, sizeof(std::string) + text.size());
        if (held)
            m_debugStrings.push_back(text);
    }
    if (!held)
        return ScriptMemoryError(L, "Unit:AddDebugString");
    LuaCheckStackSize(L, "CUnit::AddDebugString", top - 1);
    return 0;
}

int CUnit::LuaSetVisible(lua_State* L)
{
    bool visible = false;
    if (!LuaPopBoolean(L, visible))
    {
        FormB(this, 1, "SetVisible", "boolean");
        return 0;
    }
    SetVisible(visible);
    return 0;
}

// Stored raw as a turn speed per time unit for RotateSmoothly and RotateWithAcceleration. Unlike
// SetRotationSpeed, there is no degree conversion.
int CUnit::LuaSetMaxRotSpeed(lua_State* L)
{
    return Setter<float>(L, this, "SetMaxRotSpeed", 'B', [this](float v) { m_fMaxRotSpeed = v; });
}

int CUnit::LuaSetMinRotSpeed(lua_State* L)
{
    return Setter<float>(L, this, "SetMinRotSpeed", 'B', [this](float v) { m_fMinRotSpeed = v; });
}

int CUnit::LuaSetRotAccelerationDist(lua_State* L)
{
    // The ramp length, as an angle of turn, that RotateWithAcceleration uses to speed up at the
    // start.
    return Setter<float>(L, this, "SetRotAccelerationDist", 'B', [this](float v) { m_fRotAccelerationDist = v; });
}

int CUnit::LuaSetRotDecelerationDist(lua_State* L)
{
    // The ramp length, as an angle of turn, used to slow down before the target.
    return Setter<float>(L, this, "SetRotDecelerationDist", 'B', [this](float v) { m_fRotDecelerationDist = v; });
}

int CUnit::LuaSetUseRotAcceleration(lua_State* L)
{
    // Switching the ramps off copies the max turn speed into m_fRotationSpeed, which
    // RotateWithAcceleration then hands on to RotateSmoothly.
    return Setter<bool>(L, this, "SetUseRotAcceleration", 'B', [this](bool on) {
        m_bUseRotAcceleration = on;
        if (!on)
            m_fRotationSpeed = m_fMaxRotSpeed;
    });
}

// Takes x, y, z in the unit's space and pushes whether the surface has a position at that x and y.
// The position found is not returned; the result is false when the unit has no surface.
int CUnit::LuaIsValidSurfacePosition(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    int bad = 0;
    if (!LuaPopNumber(L, point.z))
        bad = 3;
    else if (!LuaPopNumber(L, point.y))
        bad = 2;
    else if (!LuaPopNumber(L, point.x))
        bad = 1;
    if (bad)
    {
        PrintToLog(&g_Log, "Units Error: bad parameter(%d) at function Unit::IsValidSurfacePosition\n", bad);
        LogNameLine();
        lua_pushboolean(L, 0);
        return 1;
    }
    // The point is in the unit's space, the surface in the world.
    D3DXVECTOR3 found = ToWorld(point);
    lua_pushboolean(L, m_pSurface && m_pSurface->GetSurfacePosition(found.x, found.y, &found));
    LuaCheckStackSize(L, "CUnit::IsValidSurfacePosition", top - 3 + 1);
    return 1;
}

int CUnit::LuaSetUsageFrustumCulling(lua_State* L)
{
    return Setter<bool>(L, this, "SetUsageFrustumCulling", 'B', [this](bool on) { EnableFrustumCulling(on); });
}

int CUnit::LuaLyingInFrustum(lua_State* L)
{
    const int top = lua_gettop(L);
    // With culling on, this returns the flag stored by the culling pass; with culling off, the
    // test runs now.
    lua_pushboolean(L, m_bFrustumCulling ? m_bInFrustum : IsInFrustum());
    LuaCheckStackSize(L, "CUnit::LyingInFrustum", top + 1);
    return 1;
}

int CUnit::LuaSetBoundingBoxScale(lua_State* L)
{
    return Setter<float>(L, this, "SetBoundingBoxScale", 'B', [this](float v) {
        m_fBoundingBoxScale = v;
        // The corners are rebuilt at once, so the new scale applies to the next culling test.
        UpdateCullingCorners();
    });
}

int CUnit::LuaGetRandomSurfacePosition(lua_State* L)
{
    // An optional single argument is checked to be a number and otherwise ignored; nil or more
    // than one argument skips the check. A bad argument pushes nothing.
    if (lua_gettop(L) == 1 && !lua_isnil(L, 1))
    {
        float unused = 0.0f;
        if (!LuaPopNumber(L, unused))
        {
            FormB(this, 1, "GetRandomSurfacePosition", "number");
            return 0;
        }
    }
    D3DXVECTOR3 point;
    // Pushes a vector in the unit's space, or nil after five failed tries.
    if (FindRandomSurfacePosition(&point))
        PushVector(L, point);
    else
        lua_pushnil(L);
    return 1;
}

// Takes centre x, y, z and two radii, all in the unit's space. The radii are scaled by SpaceScale
// into world units.
int CUnit::LuaGetRandomSurfacePositionEx(lua_State* L)
{
    const int top = lua_gettop(L);
    float values[5];
    for (int i = 4; i >= 0; --i)
        if (!LuaPopNumber(L, values[i]))
        {
            FormB(this, i + 1, "GetRandomSurfacePositionEx", "number");
            return 0;
        }
    // The ring is given in the unit's space; the grid lies in the world.
    const D3DXVECTOR3 centre = ToWorld(D3DXVECTOR3(values[0], values[1], values[2]));
    const float scale = SpaceScale();
    D3DXVECTOR3 point(0.0f, 0.0f, 0.0f);
    NetNode* node = nullptr;
    if (m_pSurface && m_pSurface->IsBuilt())
        node = m_pSurface->GetNet().GetRandomNodeInRing(centre, values[3] * scale, values[4] * scale);
    // If no node lies in the ring, this falls back to any random surface position, then to the
    // origin. After valid arguments a vector is pushed in every case.
    if (node)
        point = FromWorld(node->position);
    else if (!FindRandomSurfacePosition(&point))
        point = D3DXVECTOR3(0.0f, 0.0f, 0.0f);
    PushVector(L, point);
    LuaCheckStackSize(L, "CUnit::GetRandomSurfacePositionEx", top - 5 + 1);
    return 1;
}

// Takes a name, then a speed. The speed is popped first.
int CUnit::LuaAddSpeedDependentAnimation(lua_State* L)
{
    const int top = lua_gettop(L);
    float speed = 0.0f;
    std::string name;
    if (!LuaPopNumber(L, speed))
    {
        FormC(this, 1, "AddSpeedDependentAnimation", "number");
        return 0;
    }
    if (!LuaPopString(L, -1, name))
    {
        FormC(this, 2, "AddSpeedDependentAnimation", "string");
        return 0;
    }
    AddSpeedDependentAnimation(name, speed);
    LuaCheckStackSize(L, "CUnit::AddSpeedDependentAnimation", top - 2);
    return 0;
}

// Pushes IsUnitInFOV for the popped unit, or false for a bad argument. One value popped, one
// pushed.
int CUnit::LuaIsInFOV(lua_State* L)
{
    const int top = lua_gettop(L);
    CUnit* other = nullptr;
    if (!LuaPopUnit(L, other))
    {
        FormC(this, 1, "IsInfront", "unit");
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, IsUnitInFOV(other));
    LuaCheckStackSize(L, "CUnit::IsInfront", top);
    return 1;
}

int CUnit::LuaSetFOV(lua_State* L)
{
    return Setter<float>(L, this, "SetFOV", 'C', [this](float v) { m_fFOV = v; });
}

int CUnit::LuaGetGeomObjectName(lua_State* L)
{
    const int top = lua_gettop(L);
    // Pushes an empty string when there is no mesh object.
    lua_pushstring(L, m_pMeshObject ? m_pMeshObject->GetName().c_str() : "");
    LuaCheckStackSize(L, "CUnit::GetGeomObjectName", top + 1);
    return 1;
}

int CUnit::LuaGetRootDummyName(lua_State* L)
{
    const int top = lua_gettop(L);
    // Pushes an empty string when there is no root object.
    lua_pushstring(L, m_pRootObject ? m_pRootObject->GetName().c_str() : "");
    LuaCheckStackSize(L, "CUnit::GetRootDummyName", top + 1);
    return 1;
}

// Same five arguments and checks as StartUnblockedAnimationBlending, but the values go to
// SetCollisionAnimation instead of starting an animation.
int CUnit::LuaSetCollisionExternalAnimation(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    float cycles = 0.0f, blendTime = 0.0f;
    bool startChildren = false, resetOnEnd = false;
    if (!PopBlendArguments(L, this, "SetCollisionExternalAnimation", name, cycles, blendTime, startChildren,
                           resetOnEnd))
        return 0;
    SetCollisionAnimation(name, float(int(cycles)), blendTime, startChildren, resetOnEnd);
    LuaCheckStackSize(L, "CUnit::SetCollisionExternalAnimation", top - 5);
    return 0;
}

int CUnit::LuaEnableCollisionExtarnalAnimation(lua_State* L)
{
    return Setter<bool>(L, this, "EnableCollisionExtarnalAnimation", 'C',
                        [this](bool on) { EnableCollisionAnimation(on); });
}

int CUnit::LuaGetRandomSurfacePositionCollection(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        FormC(this, 1, "GetRandomSurfacePositionCollection", "string");
        return 0;
    }
    // The collection's nodes lie in the world.
    NetNode* node = m_pManager ? m_pManager->GetRandomCollectionNode(name) : nullptr;
    // Pushes the origin when there is no manager or the collection yields no node.
    PushVector(L, node ? FromWorld(node->position) : D3DXVECTOR3(0.0f, 0.0f, 0.0f));
    LuaCheckStackSize(L, "CUnit::GetRandomSurfacePositionCollection", top);
    return 1;
}

int CUnit::LuaSetUseSmoothPath(lua_State* L)
{
    // The flag is set on the path object, not on the unit.
    return Setter<bool>(L, this, "SetUseSmoothPath", 'C', [this](bool on) { m_pPath->m_bSmooth = on; });
}

int CUnit::LuaSetScale(lua_State* L)
{
    const int top = lua_gettop(L);
    float scale = 0.0f;
    if (!LuaPopNumber(L, scale))
    {
        FormC(this, 1, "SetScale", "float");
        return 0;
    }
    m_fScale = scale;
    // ApplyTransform runs at once so the new scale is written. It also applies one smoothing step
    // of the heading.
    ApplyTransform(m_position.z);
    LuaCheckStackSize(L, "CUnit::SetScale", top - 1);
    return 0;
}

int CUnit::LuaGetScale(lua_State* L)
{
    lua_pushnumber(L, m_fScale);
    return 1;
}

int CUnit::LuaSetUseAnimationSet(lua_State* L)
{
    return Setter<bool>(L, this, "SetUseAnimationSet", 'C', [this](bool on) { SetUseAnimationSet(on); });
}

int CUnit::LuaAddAnimationToSet(lua_State* L)
{
    const int top = lua_gettop(L);
    bool held = true;
    {
        std::string name;
        if (!LuaPopString(L, -1, name))
        {
            FormC(this, 1, "AddAnimationToSet", "string");
            return 0;
        }
        // Memory is held first, then the entry is added. When AddAnimationToSet refuses the name,
        // the same cost is freed, so only accepted entries stay held.
        held = m_animationSetHeld.Hold(L, SetEntryCost(name));
        if (held && !AddAnimationToSet(name))
            m_animationSetHeld.Free(SetEntryCost(name));
    }
    if (!held)
        return ScriptMemoryError(L, "Unit:AddAnimationToSet");
    LuaCheckStackSize(L, "CUnit::AddAnimationToSet", top - 1);
    return 0;
}

int CUnit::LuaClearAnimationSet(lua_State*)
{
    ClearAnimationSet();
    return 0;
}

// Takes name, start speed and end speed. Only a name not yet in m_setAnimationParameters holds
// memory; repeating a name just updates its speeds.
int CUnit::LuaAddSetAnimationParameters(lua_State* L)
{
    const int top = lua_gettop(L);
    bool held = true;
    {
        float startSpeed = 0.0f, endSpeed = 0.0f;
        std::string name;
        if (!LuaPopNumber(L, endSpeed))
        {
            FormC(this, 3, "AddSetAnimationParameters", "number");
            return 0;
        }
        if (!LuaPopNumber(L, startSpeed))
        {
            FormC(this, 2, "AddSetAnimationParameters", "number");
            return 0;
        }
        if (!LuaPopString(L, -1, name))
        {
            FormC(this, 1, "AddSetAnimationParameters", "string");
            return 0;
        }
        // A new name stays for the unit's life.
        if (!m_setAnimationParameters.count(name))
            held = m_growthHeld.Hold(L, sizeof(std::pair<const std::string, SetAnimationParameters>) + 32 + name.size());
        if (held)
            SetSetAnimationParameters(name, startSpeed, endSpeed);
    }
    if (!held)
        return ScriptMemoryError(L, "Unit:AddSetAnimationParameters");
    LuaCheckStackSize(L, "CUnit::AddSetAnimationParameters", top - 3);
    return 0;
}

int CUnit::LuaGetAnimationSpeed(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        FormC(this, 1, "GetAnimationSpeed", "string");
        return 0;
    }
    // Pushes 0 when the controller has no animation of that name.
    AnimationController::TAnimation* animation = m_pAnimationController->FindAnimation(name);
    lua_pushnumber(L, animation ? animation->speed : 0.0f);
    LuaCheckStackSize(L, "CUnit::GetAnimationSpeed", top);
    return 1;
}

int CUnit::LuaSetAnimationSetLoop(lua_State* L)
{
    return Setter<bool>(L, this, "SetAnimationSetLoop", 'C', [this](bool on) { SetAnimationSetLoop(on); });
}

int CUnit::LuaGetNumAnimationsInSet(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_pushnumber(L, double(m_animationSet.size()));
    LuaCheckStackSize(L, "CUnit::GetNumAnimationsInSet", top + 1);
    return 1;
}

int CUnit::LuaGetNumAnimationsInSetName(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        FormC(this, 1, "GetNumAnimationsInSetName", "string");
        return 0;
    }
    lua_pushnumber(L, CountSetAnimations(name));
    LuaCheckStackSize(L, "CUnit::GetNumAnimationsInSetName", top);
    return 1;
}

int CUnit::LuaGetCurrentSetAnimation(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_pushstring(L, GetCurrentSetAnimation().c_str());
    LuaCheckStackSize(L, "CUnit::GetCurrentSetAnimation", top + 1);
    return 1;
}

// Takes three degree values, stored in radians. WriteTransform uses them as pitch (x), yaw (y) and
// roll (z), so they take effect at the next transform write.
int CUnit::LuaSetUserAngles(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 degrees;
    if (!PopPoint(L, degrees))
    {
        FormA(this, "SetUserAngles", "");
        return 0;
    }
    m_userAngles = degrees * (D3DX_PI / 180.0f);
    LuaCheckStackSize(L, "CUnit::SetUserAngles", top - 3);
    return 0;
}

// Works through degrees: the current radians are converted, UserAngle overwrites them only on
// success, and the value is converted back. Example: 90 becomes about 1.5708. A bad argument
// leaves the angle as it was, apart from rounding.
int CUnit::LuaSetUserAngleX(lua_State* L)
{
    float degrees = m_userAngles.x * 180.0f / D3DX_PI;
    UserAngle(L, this, "SetUserAngleX", degrees);
    m_userAngles.x = degrees * D3DX_PI / 180.0f;
    return 0;
}

// Same degree round trip as SetUserAngleX, for the yaw used by WriteTransform.
int CUnit::LuaSetUserAngleY(lua_State* L)
{
    float degrees = m_userAngles.y * 180.0f / D3DX_PI;
    UserAngle(L, this, "SetUserAngleY", degrees);
    m_userAngles.y = degrees * D3DX_PI / 180.0f;
    return 0;
}

// Same degree round trip, for the roll used by WriteTransform.
int CUnit::LuaSetUserAngleZ(lua_State* L)
{
    float degrees = m_userAngles.z * 180.0f / D3DX_PI;
    UserAngle(L, this, "SetUserAngleZ", degrees);
    m_userAngles.z = degrees * D3DX_PI / 180.0f;
    return 0;
}

// The number is taken as radians and passed on without conversion.
int CUnit::LuaTurnByAngle(lua_State* L)
{
    const int top = lua_gettop(L);
    float angle = 0.0f;
    if (!LuaPopNumber(L, angle))
    {
        FormC(this, 1, "TurnByAngle", "float");
        return 0;
    }
    TurnByAngle(angle);
    LuaCheckStackSize(L, "CUnit::TurnByAngle", top - 1);
    return 0;
}

int CUnit::LuaSetPositionFromObject(lua_State* L)
{
    const int top = lua_gettop(L);
    // luaL_checkudata raises a Lua error when the top value is not a lua_Object. An empty stack
    // makes it check index 1, which raises as well.
    LuaObjectBlock* block = static_cast<LuaObjectBlock*>(luaL_checkudata(L, top > 0 ? top : 1, lua_Object::LuaClassName));
    lua_Object* wrapper = static_cast<lua_Object*>(block->object);
    lua_pop(L, 1);
    Object* object = wrapper ? wrapper->GetLiveObject() : nullptr;
    if (object)
    {
        const D3DXMATRIX& world = object->GetWorldMatrix();
        m_position = FromWorld(D3DXVECTOR3(world._41, world._42, world._43));
        D3DXVECTOR3 angles;
        lua_Object::ComputeEulerAngles(world, &angles);
        D3DXMATRIX rotation;
        // Subtracting pi/2 from the yaw angles.y turns the x axis into the object's heading:
        // angles.y = pi/2 leaves (1, 0, 0).
        D3DXMatrixRotationZ(&rotation, angles.y - D3DX_PI / 2.0f);
        const D3DXVECTOR3 ahead(1.0f, 0.0f, 0.0f);
        D3DXVECTOR3 heading;
        D3DXVec3TransformNormal(&heading, &ahead, &rotation);
        m_direction = DirectionFromWorld(heading);
        // Smoothing is switched off for this one ApplyTransform so the heading is taken at once,
        // then restored.
        const bool smooth = m_bSmoothRotation;
        m_bSmoothRotation = false;
        ApplyTransform(m_position.z);
        m_bSmoothRotation = smooth;
    }
    LuaCheckStackSize(L, "lua_Object::SetPositionFromObject", top - 1);
    return 0;
}
