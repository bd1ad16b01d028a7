// The script methods of the class "Unit": arguments from the top of the stack,
// the last first; a failed check logs, leaves the unit as it was and pushes
// the method's default result.
#include <Engine/Unit.h>

#include <Engine/Log.h>
#include <Engine/Path.h>
#include <Engine/ScriptMemory.h>
#include <Engine/UnitManager.h>

#include <lua.hpp>

#include <cstdio>

#include "UnitHelpers.h"

// Form A: "bad parameters at function Unit::<method><suffix>".
#define UNIT_FORM_A(method, suffix)                                                                      \
    do                                                                                                   \
    {                                                                                                    \
        PrintToLog(&g_Log, "Units Error: bad parameters at function Unit::%s%s\n", method, suffix);      \
        LogNameLine();                                                                                   \
    } while (0)

// Form B: "bad parameter(<n>) at function Unit::<method> expected <type><ending>".
#define UNIT_FORM_B(n, method, type, ending)                                                             \
    do                                                                                                   \
    {                                                                                                    \
        PrintToLog(&g_Log, "Units Error: bad parameter(%d) at function Unit::%s expected %s%s", n, method, \
                   type, ending);                                                                        \
        LogNameLine();                                                                                   \
    } while (0)

// Form C: "Error at function CUnit::<method> bad parameter <n>, expected <type>.".
#define UNIT_FORM_C(n, method, type)                                                                     \
    do                                                                                                   \
    {                                                                                                    \
        PrintToLog(&g_Log, "Error at function CUnit::%s bad parameter %d, expected %s.\n", method, n, type); \
        LogNameLine();                                                                                   \
    } while (0)

// Pushes one value: a table {x, y, z} at indices 1–3. If the global Vector is a table, it becomes
// the metatable; otherwise that global is popped, so the stack grows by exactly one.
void CUnit::PushVector(lua_State* L, const D3DXVECTOR3& value) const
{
    lua_createtable(L, 3, 0);
    lua_pushnumber(L, value.x);
    lua_rawseti(L, -2, 1);
    lua_pushnumber(L, value.y);
    lua_rawseti(L, -2, 2);
    lua_pushnumber(L, value.z);
    lua_rawseti(L, -2, 3);
    LuaGetGlobal(L, "Vector");
    if (lua_istable(L, -1))
        lua_setmetatable(L, -2);
    else
        lua_pop(L, 1);
}

// Takes x, y, z and returns nothing to the script. SetPositionChecked logs its own failures, so
// its result is dropped.
int CUnit::LuaSetPosition(lua_State* L)
{
    D3DXVECTOR3 point;
    if (!PopPoint(L, point))
    {
        UNIT_FORM_A("SetPosition", "");
        return 0;
    }
    SetPositionChecked(point);
    return 0;
}

int CUnit::LuaForceSetPosition(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    if (!PopPoint(L, point))
    {
        UNIT_FORM_A("ForceSetPosition", "");
        return 0;
    }
    ForceSetPosition(point);
    // Three numbers are popped and nothing is pushed, so the stack should end three lower than on
    // entry.
    LuaCheckStackSize(L, "CUnit::ForceSetPosition", top - 3);
    return 0;
}

// Takes x, y, z and radius, and pushes whether a free point was found and taken.
int CUnit::LuaSetRandomPosition(lua_State* L)
{
    const int top = lua_gettop(L);
    float radius = 0.0f;
    D3DXVECTOR3 centre;
    int bad = 0;
    // Popping starts from the last argument, so bad holds the argument number: a non-number radius
    // gives 4. A bad argument still pushes false, so the script gets a result.
    if (!LuaPopNumber(L, radius))
        bad = 4;
    else if (!LuaPopNumber(L, centre.z))
        bad = 3;
    else if (!LuaPopNumber(L, centre.y))
        bad = 2;
    else if (!LuaPopNumber(L, centre.x))
        bad = 1;
    if (bad)
    {
        UNIT_FORM_B(bad, "SetRandomPosition", "number", ".\n");
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, SetRandomPosition(centre, radius));
    LuaCheckStackSize(L, "Unit::SetRandomPosition", top - 4 + 1);
    return 1;
}

int CUnit::LuaGetPosition(lua_State* L)
{
    PushVector(L, m_position);
    return 1;
}

// Pushes a normalized copy; m_direction itself is not changed.
int CUnit::LuaGetDirection(lua_State* L)
{
    D3DXVECTOR3 direction;
    D3DXVec3Normalize(&direction, &m_direction);
    PushVector(L, direction);
    return 1;
}

int CUnit::LuaGetName(lua_State* L)
{
    lua_pushstring(L, m_name.c_str());
    return 1;
}

// Takes a point and pushes SetDestination's boolean. Three values are popped and one is pushed.
int CUnit::LuaBuildPath(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    if (!PopPoint(L, point))
    {
        UNIT_FORM_A("BuildPath", "");
        return 0;
    }
    lua_pushboolean(L, SetDestination(point));
    LuaCheckStackSize(L, "CUnit::BuildPath", top - 3 + 1);
    return 1;
}

int CUnit::LuaFollowPath(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    if (!PopPoint(L, point))
    {
        UNIT_FORM_A("FollowPath", " (GoToPath)");
        return 0;
    }
    FollowPathStep(point);
    LuaCheckStackSize(L, "CUnit::FollowPath", top - 3);
    return 0;
}

// Takes six numbers: two points of x, y, z each. The loop fills values from the end, so values[i]
// is argument i+1 and a failure names the right argument.
int CUnit::LuaFollowRoundPathPos(lua_State* L)
{
    float values[6];
    for (int i = 5; i >= 0; --i)
        if (!LuaPopNumber(L, values[i]))
        {
            UNIT_FORM_B(i + 1, "FollowRoundPathPos", "number", "\n");
            return 0;
        }
    FollowRoundPathStep(D3DXVECTOR3(values[0], values[1], values[2]), D3DXVECTOR3(values[3], values[4], values[5]));
    return 0;
}

int CUnit::LuaMoveTo(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    if (!PopPoint(L, point))
    {
        UNIT_FORM_A("MoveTo", " (GoTo)");
        return 0;
    }
    MoveToStep(point);
    LuaCheckStackSize(L, "CUnit::MoveTo", top - 3);
    return 0;
}

int CUnit::LuaMove(lua_State*)
{
    Move();
    return 0;
}

// m_bArrived is cleared when TurnToPathDirection receives a new destination.
int CUnit::LuaOnPosition(lua_State* L)
{
    lua_pushboolean(L, m_bArrived);
    return 1;
}

// Pushes TurnTowards' frame result: true once the turn is finished, false while it is still going.
int CUnit::LuaTurnToPosition(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    if (!PopPoint(L, point))
    {
        UNIT_FORM_A("TurnToPosition", " (GoTo)");
        return 0;
    }
    lua_pushboolean(L, TurnTowards(point));
    // Expects three values popped and one pushed.
    if (lua_gettop(L) != top - 3 + 1)
    {
        PrintToLog(&g_Log, "ERROR: Function Unit:TurnToUnit stack size error. \n");
        PrintToLog(&g_Log, "       Stack size before %d after %d\n", top, lua_gettop(L));
    }
    return 1;
}

// Unlike TurnToPosition, a bad argument still pushes false here.
int CUnit::LuaTurnToPathDirection(lua_State* L)
{
    const int top = lua_gettop(L);
    D3DXVECTOR3 point;
    if (!PopPoint(L, point))
    {
        UNIT_FORM_A("TurnToPathDirection", " (GoTo)");
        lua_pushboolean(L, 0);
        return 1;
    }
    lua_pushboolean(L, TurnToPathDirectionStep(point));
    LuaCheckStackSize(L, "CUnit::TurnToPathDirection", top - 3 + 1);
    return 1;
}

// The userdata test runs before LuaPopUnit, so an empty stack or a non-userdata value logs and
// pushes false. The distance is measured between world positions.
int CUnit::LuaGetDistanceToUnit(lua_State* L)
{
    const int top = lua_gettop(L);
    CUnit* other = nullptr;
    if (top == 0 || !lua_isuserdata(L, -1) || !LuaPopUnit(L, other) || !other)
    {
        UNIT_FORM_A("GetDistanceToUnit", "()");
        lua_pushboolean(L, 0);
        return 1;
    }
    const D3DXVECTOR3 d = other->GetWorldPosition() - GetWorldPosition();
    lua_pushnumber(L, D3DXVec3Length(&d));
    // One value popped and one pushed, so the top returns to its entry value.
    if (lua_gettop(L) != top)
    {
        PrintToLog(&g_Log, "ERROR: Function Unit:GetDistanceToUnit stack size error. \n");
        PrintToLog(&g_Log, "       Stack size before %d after %d\n", top, lua_gettop(L));
    }
    return 1;
}

// No range check. With acceleration on, RotateSmoothly reads m_fSpeed to pick the turn speed.
int CUnit::LuaSetSpeed(lua_State* L)
{
    float speed = 0.0f;
    if (!LuaPopNumber(L, speed))
    {
        UNIT_FORM_A("SetSpeed", " ");
        return 0;
    }
    m_fSpeed = speed;
    return 0;
}

int CUnit::LuaGetSpeed(lua_State* L)
{
    lua_pushnumber(L, m_fSpeed);
    return 1;
}

int CUnit::LuaSetUseSmoothRotation(lua_State* L)
{
    const int top = lua_gettop(L);
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        UNIT_FORM_C(1, "SetUseSmoothRotation", "boolean");
        return 0;
    }
    // Turning smoothing off makes RotateSmoothly jump straight to the target heading.
    m_bSmoothRotation = on;
    LuaCheckStackSize(L, "CUnit::SetUseSmoothRotation", top - 1);
    return 0;
}

int CUnit::LuaSetRotationSpeed(lua_State* L)
{
    float degrees = 0.0f;
    if (!LuaPopNumber(L, degrees))
    {
        UNIT_FORM_A("SetRotationSpeed", " ");
        return 0;
    }
    // Takes degrees and stores radians: 90 becomes about 1.571, which is multiplied by elapsed
    // time for each step. GetRotationSpeed converts back to degrees.
    m_fRotationSpeed = degrees * D3DX_PI / 180.0f;
    return 0;
}

int CUnit::LuaGetRotationSpeed(lua_State* L)
{
    lua_pushnumber(L, m_fRotationSpeed * 180.0f / D3DX_PI);
    return 1;
}

int CUnit::LuaGetRadius(lua_State* L)
{
    lua_pushnumber(L, m_fRadius);
    return 1;
}

int CUnit::LuaSetRadius(lua_State* L)
{
    float radius = 0.0f;
    if (!LuaPopNumber(L, radius))
    {
        UNIT_FORM_A("SetRadius", " ");
        return 0;
    }
    m_fRadius = radius;
    return 0;
}

// Sets the flag on the unit and its path together, so both agree on whether positions come from
// the surface.
int CUnit::LuaSetGetPositionFromSurface(lua_State* L)
{
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        UNIT_FORM_A("SetGetPositionFromSurface", " ");
        return 0;
    }
    m_bUseSurface = on;
    m_pPath->m_bUseSurface = on;
    return 0;
}

int CUnit::LuaSetAllowPriorityWhileResolving(lua_State* L)
{
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        UNIT_FORM_A("SetAllowPriorityWhileResolving", " ");
        return 0;
    }
    m_bAllowPriorityWhileResolving = on;
    return 0;
}

int CUnit::LuaOutputDebugInfo(lua_State* L)
{
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        UNIT_FORM_B(1, "OutputDebugInfo", "boolean", " \n");
        return 0;
    }
    m_bOutputDebugInfo = on;
    return 0;
}

int CUnit::LuaAllowAvoidingCollisions(lua_State* L)
{
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        UNIT_FORM_B(1, "AllowAvoidingCollisions", "boolean", " \n");
        return 0;
    }
    m_bAllowAvoiding = on;
    return 0;
}

namespace
{
// One number for a setter with form B and the stack check.
template <class Apply>
int NumberSetter(lua_State* L, CUnit* unit, const char* method, const char* ending, Apply apply)
{
    // Pops one number. On failure it logs the form B text and the name line, leaves the field
    // unchanged and pushes nothing. On success the stack should be one lower.
    const int top = lua_gettop(L);
    float value = 0.0f;
    if (!LuaPopNumber(L, value))
    {
        PrintToLog(&g_Log, "Units Error: bad parameter(1) at function Unit::%s expected number%s", method, ending);
        PrintToLog(&g_Log, "\tUnit name: \"%s\"\n", unit->GetName().c_str());
        return 0;
    }
    apply(value);
    LuaCheckStackSize(L, UnitMethodName(method).c_str(), top - 1);
    return 0;
}
} // namespace

int CUnit::LuaSetMaxSpeed(lua_State* L)
{
    // Stored as given. RotateSmoothly divides by m_fMaxSpeed - m_fMinSpeed, and equal values make
    // it use the max turn speed.
    return NumberSetter(L, this, "SetMaxSpeed", " \n", [this](float v) { m_fMaxSpeed = v; });
}

int CUnit::LuaSetMinSpeed(lua_State* L)
{
    return NumberSetter(L, this, "SetMinSpeed", " \n", [this](float v) { m_fMinSpeed = v; });
}

int CUnit::LuaSetAccelerationDist(lua_State* L)
{
    return NumberSetter(L, this, "SetAccelerationDist", " \n", [this](float v) { SetAccelerationDist(v); });
}

int CUnit::LuaSetDecelerationDist(lua_State* L)
{
    return NumberSetter(L, this, "SetDecelerationDist", " \n", [this](float v) { SetDecelerationDist(v); });
}

int CUnit::LuaSetDestSpeed(lua_State* L)
{
    return NumberSetter(L, this, "SetDestSpeed", ". \n", [this](float v) { m_fDestSpeed = v; });
}

int CUnit::LuaSetUseAcceleration(lua_State* L)
{
    const int top = lua_gettop(L);
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        UNIT_FORM_B(1, "SetUseAcceleration", "boolean", " \n");
        return 0;
    }
    SetUseAcceleration(on);
    LuaCheckStackSize(L, "CUnit::SetUseAcceleration", top - 1);
    return 0;
}

// Accepts only the exact strings "Automatic" and "Manual". Any other string logs and keeps the
// previous type, but the string is still consumed.
int CUnit::LuaSetAccelerationType(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string type;
    if (!LuaPopString(L, -1, type))
    {
        UNIT_FORM_B(1, "SetAccelerationType", "string", ". \n");
        return 0;
    }
    if (type == "Automatic")
        m_accelerationType = AccelerationAutomatic;
    else if (type == "Manual")
        m_accelerationType = AccelerationManual;
    else
        PrintToLog(&g_Log, "Error at function CUnit::SetAccelerationType, bad acceleration type, only valid values are (Automatic, Manual).\n");
    LuaCheckStackSize(L, "CUnit::SetAccelerationType", top - 1);
    return 0;
}

int CUnit::LuaPushLowerPriorityFromPath(lua_State* L)
{
    const int top = lua_gettop(L);
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        UNIT_FORM_B(1, "PushLowerPriorityFromPath", "boolean", " \n");
        return 0;
    }
    m_bPushLowerPriority = on;
    LuaCheckStackSize(L, "CUnit::PushLowerPriorityFromPath", top - 1);
    return 0;
}

int CUnit::LuaGetPathLength(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_pushnumber(L, m_pPath->GetLength());
    LuaCheckStackSize(L, "CUnit::GetPathLength", top + 1);
    return 1;
}

int CUnit::LuaGetPositionOnPath(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_pushnumber(L, m_fPathDistance);
    LuaCheckStackSize(L, "CUnit::GetPositionOnPath", top + 1);
    return 1;
}

// Pushes SetDistanceOnPath's boolean. One value is popped and one pushed, so the top is unchanged.
int CUnit::LuaSetPositionOnPath(lua_State* L)
{
    const int top = lua_gettop(L);
    float distance = 0.0f;
    if (!LuaPopNumber(L, distance))
    {
        UNIT_FORM_C(1, "SetPositionOnPath", "number");
        return 0;
    }
    lua_pushboolean(L, SetDistanceOnPath(distance));
    LuaCheckStackSize(L, "CUnit::SetPositionOnPath", top);
    return 1;
}

int CUnit::LuaSetCustomPath(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        UNIT_FORM_C(1, "SetCustomPath", "string");
        return 0;
    }
    SetCustomPath(name);
    LuaCheckStackSize(L, "CUnit::SetCustomPath", top - 1);
    return 0;
}

int CUnit::LuaSetPathLoop(lua_State* L)
{
    const int top = lua_gettop(L);
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        PrintToLog(&g_Log, "Error at function CUnit::SetPathLoop bad parameter 1 expected boolean.\n");
        LogNameLine();
        return 0;
    }
    m_pPath->m_bLoop = on;
    LuaCheckStackSize(L, "CUnit::SetPathLoop", top - 1);
    return 0;
}

// Takes a name, then a distance. The distance is popped first, so its failure reports parameter 2.
// Pushes the on-path distance that BuildIntermediatePath reports, or nil if it fails.
int CUnit::LuaBuildIntermediatePath(lua_State* L)
{
    const int top = lua_gettop(L);
    float distance = 0.0f;
    std::string name;
    if (!LuaPopNumber(L, distance))
    {
        UNIT_FORM_C(2, "BuildIntermediatePath", "number");
        return 0;
    }
    if (!LuaPopString(L, -1, name))
    {
        UNIT_FORM_C(1, "BuildIntermediatePath", "string");
        return 0;
    }
    float onPath = 0.0f;
    if (BuildIntermediatePath(name, distance, &onPath))
        lua_pushnumber(L, onPath);
    else
        lua_pushnil(L);
    LuaCheckStackSize(L, "CUnit::BuildIntermediatePath", top - 2 + 1);
    return 1;
}

int CUnit::LuaGetNearestUnit(lua_State* L)
{
    const int top = lua_gettop(L);
    // Pushes whatever global has the nearest unit's name. Pushes nil when there is no manager or
    // no nearest unit.
    CUnit* nearest = m_pManager ? m_pManager->GetNearestUnit(this) : nullptr;
    if (nearest)
        LuaGetGlobal(L, nearest->GetName().c_str());
    else
        lua_pushnil(L);
    LuaCheckStackSize(L, "CUnit::GetNearestUnit", top + 1);
    return 1;
}

// Takes a name and a value, both strings. The memory held for the map follows each entry's size.
// The strings live in an inner block that closes before ScriptMemoryError is called.
int CUnit::LuaSetVariable(lua_State* L)
{
    bool held = true;
    {
        const int top = lua_gettop(L);
        std::string name, value;
        if (!LuaPopString(L, -1, value))
        {
            UNIT_FORM_C(2, "SetVariable", "string");
            return 0;
        }
        if (!LuaPopString(L, -1, name))
        {
            UNIT_FORM_C(1, "SetVariable", "string");
            return 0;
        }
        // An entry costs its texts and a map node.
        const size_t node = sizeof(std::pair<const std::string, std::string>) + 32;
        auto found = m_variables.find(name);
        // Only the difference is charged. Example: name "hp" with old value "10" and new value
        // "100" costs node+4 before and node+5 after, so 1 more byte is held. A shorter value
        // frees the difference and cannot fail. A new name has a before-cost of zero.
        const size_t before = found == m_variables.end() ? 0 : node + name.size() + found->second.size();
        const size_t after = node + name.size() + value.size();
        if (after > before)
            held = m_variablesHeld.Hold(L, after - before);
        else
            m_variablesHeld.Free(before - after);
        // If Hold refuses, the map keeps its old entry and ScriptMemoryError is returned instead
        // of 0.
        if (held)
        {
            m_variables[name] = value;
            LuaCheckStackSize(L, "CUnit::SetVariable", top - 2);
        }
    }
    return held ? 0 : ScriptMemoryError(L, "Unit:SetVariable");
}

// Pushes the stored string, or nil for an unknown name or a bad argument.
int CUnit::LuaGetVariable(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        UNIT_FORM_C(1, "GetVariable", "string");
        lua_pushnil(L);
        return 1;
    }
    auto found = m_variables.find(name);
    if (found != m_variables.end())
        lua_pushstring(L, found->second.c_str());
    else
        lua_pushnil(L);
    LuaCheckStackSize(L, "CUnit::GetVariable", top);
    return 1;
}

// Each accepted call holds memory for one entry, whatever the name.
int CUnit::LuaAddCoroutine(lua_State* L)
{
    const int top = lua_gettop(L);
    bool held = true;
    {
        std::string name;
        if (!LuaPopString(L, -1, name))
        {
            UNIT_FORM_C(1, "AddCoroutine", "string");
            return 0;
        }
        // The entry stays for the unit's life, its coroutine in the state.
        held = m_growthHeld.Hold(L, sizeof(Coroutine) + m_name.size() + 32);
        if (held)
            AddCoroutine(L, name);
    }
    if (!held)
        return ScriptMemoryError(L, "Unit:AddCoroutine");
    LuaCheckStackSize(L, "CUnit::AddCoroutine", top - 1);
    return 0;
}

int CUnit::LuaGetUnitState(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_pushstring(L, GetStateName(m_state).c_str());
    LuaCheckStackSize(L, "CUnit::GetUnitState", top + 1);
    return 1;
}

int CUnit::LuaWasCollisionDetected(lua_State* L)
{
    const int top = lua_gettop(L);
    lua_pushboolean(L, m_bCollisionDetected);
    LuaCheckStackSize(L, "CUnit::WasCollisiontDetected", top + 1);
    return 1;
}

// Reads the same field as GetSpeed.
int CUnit::LuaGetCurrentMoveSpeed(lua_State* L)
{
    lua_pushnumber(L, m_fSpeed);
    return 1;
}
