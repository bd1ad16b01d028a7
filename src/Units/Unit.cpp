/*
 * Runs one unit of the scene: it owns an animation controller and a path, points at its root and
 * mesh objects, manager and surface, and keeps its position in its own movement space, converted
 * with ToWorld and FromWorld. Lua coroutines are created by looking up a function on the unit's
 * global and are resumed on each Update through the manager's resume function, with the unit's
 * script object as argument. Once the coroutines have run, Update stops if the script detached the
 * unit, and otherwise does frustum culling, hierarchy refresh for software-skinned meshes, speed
 * and collision animations and debug drawing. DetachScriptObject breaks the link between the
 * script object and the unit.
 */
#include <Engine/Unit.h>

#include <Engine/Camera.h>
#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/Mesh.h>
#include <Engine/Path.h>
#include <Engine/Scene.h>
#include <Engine/ScriptMemory.h>
#include <Engine/SkeletalAnimation.h>
#include <Engine/Surface.h>
#include <Engine/UnitManager.h>

#include <lua.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace
{
} // namespace

// The class name that LuaTestObject matches in DetachScriptObject before the unit clears the
// object's pointer.
const char* const CUnit::LuaClassName = "Unit";

// Components of FLT_MAX mark destination, angle, round points and turn start direction as not set;
// DrawDebugInfo tests all three components of a vector against FLT_MAX. The eight zero corners
// give IsInFrustum and the debug box their eight points before a mesh supplies real ones.
CUnit::CUnit()
    : m_pRootObject(nullptr), m_pMeshObject(nullptr), m_pScene(nullptr),
      m_pAnimationController(new AnimationController()), m_pManager(nullptr), m_pSurface(nullptr), m_fRadius(0.0f),
      m_fSpeed(10.0f), m_fPathDistance(0.0f), m_id(0), m_fResolveTimeLeft(0.0f),
      m_position(0.0f, 0.0f, 0.0f), m_destination(FLT_MAX, FLT_MAX, FLT_MAX), m_direction(0.0f, 0.0f, 0.0f),
      m_timer(1.0f, 0.0f, GetGlobalTimer()), m_fWaitUntil(0.0f), m_bArrived(true), m_bSmoothRotation(true),
      m_fAngle(FLT_MAX), m_fRotationSpeed(D3DX_PI / 2.0f), m_fZChangeSpeed(0.0f), m_state(StateMoving), m_side(1),
      m_bUseSurface(true), m_bAllowPriorityWhileResolving(false), m_roundPointA(FLT_MAX, FLT_MAX, FLT_MAX),
      m_roundPointB(FLT_MAX, FLT_MAX, FLT_MAX), m_bOutputDebugInfo(false), m_bAllowAvoiding(false),
      m_fAvoidEndTime(0.0f), m_bUseAcceleration(false), m_accelerationType(AccelerationAutomatic),
      m_fDestSpeed(10.0f), m_fMaxSpeed(10.0f), m_fMinSpeed(1.0f), m_fAccelerationDist(10.0f),
      m_fDecelerationDist(10.0f), m_bUseRotAcceleration(false), m_fMaxRotSpeed(D3DX_PI / 2.0f),
      m_fMinRotSpeed(D3DX_PI / 20.0f), m_fRotAccelerationDist(D3DX_PI / 4.0f), m_fRotDecelerationDist(D3DX_PI / 4.0f),
      m_turnStartDirection(FLT_MAX, FLT_MAX, FLT_MAX), m_bCollisionDetected(false), m_bPushLowerPriority(false),
      m_bFrustumCulling(false), m_bInFrustum(true), m_fBoundingBoxScale(1.0f),
      m_boxCorners(8, D3DXVECTOR3(0.0f, 0.0f, 0.0f)), m_fFOV(D3DX_PI / 2.0f), m_bBlocked(false),
      m_bRestoreAnimation(false), m_bCollisionAnimationEnabled(false), m_fScale(1.0f), m_currentSetEntry(0),
      m_bUseAnimationSet(false), m_bSetAnimationStarted(false), m_bAnimationSetLoop(false),
      m_userAngles(0.0f, 0.0f, 0.0f), m_luaRef(LUA_NOREF), m_fCrowdFactor(1.0f), m_bNearOtherUnit(false),
      m_fLowFactorSince(0.0f), m_fPauseEnd(0.0f), m_fSavedSpeed(0.0f), m_bSpeedSaved(false), m_bDetached(false),
      m_debugColumn(0)
{
    // The three stored start parameters begin with a loop count of -1; the setters overwrite it
    // with the requested cycles.
    m_lastUnblockedAnimation.loopCount = -1;
    m_collisionAnimation.loopCount = -1;
    m_currentSetAnimation.loopCount = -1;
    // y first, then x.
    const float y = float(rand()) / 32767.0f;
    const float x = float(rand()) / 32767.0f;
    // rand() is never negative, so both parts are non-negative and the first heading points
    // between the positive x and y axes.
    m_direction = D3DXVECTOR3(x, y, 0.0f);
    D3DXVec3Normalize(&m_direction, &m_direction);
    m_timer.SetTime(0.0f);
    m_pPath.reset(new CPath());
}

// Deletes the CPath owned through m_pPath.
void CUnit::PathDeleter::operator()(CPath* path) const
{
    delete path;
}

// Hides the root non-recursively and each direct child recursively; only objects of type 0 are
// cast to GeomObject. The unit then leaves its manager, so the manager keeps no pointer to a
// deleted unit.
CUnit::~CUnit()
{
    if (m_pRootObject)
    {
        if (m_pRootObject->GetType() == 0)
            static_cast<GeomObject*>(m_pRootObject)->SetVisible(false, false);
        for (unsigned int i = 0; i < m_pRootObject->GetChildCount(); ++i)
        {
            Object* child = m_pRootObject->GetChild(i);
            if (child && child->GetType() == 0)
                static_cast<GeomObject*>(child)->SetVisible(false, true);
        }
    }
    if (m_pManager)
        m_pManager->RemoveUnit(this);
    if (m_bOutputDebugInfo)
        PrintToLog(&g_Log, "\tUnit \"%s\" deleted.\n", m_name.c_str());
    delete m_pAnimationController;
    m_pAnimationController = nullptr;
}

// A root without a world position leaves m_position as it was; otherwise the position is converted
// into the unit's movement space.
void CUnit::SetRootObject(Object* root)
{
    m_pRootObject = root;
    if (root)
    {
        const D3DXVECTOR3* position = root->GetWorldPosition();
        if (position)
            m_position = FromWorld(*position);
    }
}

// The radius is half the larger horizontal side of the world bounding box: a box 4 wide in x and 2
// in y gives 2. The culling corners are then rebuilt from the same mesh.
void CUnit::SetGeomObject(GeomObject* mesh)
{
    m_pMeshObject = mesh;
    if (!mesh)
        return;
    D3DXVECTOR3 minimum, maximum;
    mesh->GetBoundingBoxMin(&minimum, false);
    mesh->GetBoundingBoxMax(&maximum, false);
    m_fRadius = std::max((maximum.x - minimum.x) * 0.5f, (maximum.y - minimum.y) * 0.5f);
    UpdateCullingCorners();
}

// The path keeps its own surface pointer, so both are set together.
void CUnit::SetSurface(CSurface* surface)
{
    m_pSurface = surface;
    m_pPath->m_pSurface = surface;
}

// An unknown state gives an empty name, so the debug line reads only "State: ".
std::string CUnit::GetStateName(int state)
{
    switch (state)
    {
    case StateMoving:
        return "Moving";
    case StateResolve:
        return "Resolve";
    case StateAvoid:
        return "Avoid";
    default:
        return "";
    }
}

void CUnit::LogNameLine() const
{
    PrintToLog(&g_Log, "\tUnit name: \"%s\"\n", m_name.c_str());
}

// Calls coroutine.create on the function named functionName in the table or userdata that the
// unit's global holds. The result, whether a coroutine or an error message, is kept both under a
// registry reference and under the global globalName. The Lua stack is restored to its height on
// entry.
void CUnit::MakeCoroutine(lua_State* L, const std::string& functionName, const std::string& globalName,
                          const char* failure)
{
    int top = lua_gettop(L);
    LuaPushCoroutineFunction(L, "create");
    LuaGetGlobal(L, m_name.c_str());
    if (lua_isnil(L, -1))
    {
        // Nothing to index: the call below fails with the runtime's own message.
        lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
        lua_remove(L, -2);
    }
    // A global that is neither table nor userdata is passed to create as it is, so create reports
    // the error itself.
    if (lua_istable(L, -1) || lua_isuserdata(L, -1))
    {
        lua_pushstring(L, functionName.c_str());
        lua_gettable(L, -2);
        lua_remove(L, -2);
    }
    StartUnitScriptCall(L);
    // One argument, the function, and one result: the coroutine or the error message.
    const bool failed = LimitedPCall(L, 1, 1) != 0;
    if (failed)
    {
        PrintToLog(&g_Log, failure, m_name.c_str(), functionName.c_str());
        const char* message = lua_tostring(L, -1);
        PrintToLog(&g_Log, "LUA: %s\n", message ? message : "(no message)");
    }
    // The duplicate is needed because luaL_ref pops one copy and LuaSetGlobal takes the other.
    lua_pushvalue(L, -1);
    Coroutine entry;
    entry.name = globalName;
    entry.ref = luaL_ref(L, LUA_REGISTRYINDEX);
    // A coroutine that could not be made is never resumed: its failure is logged here, once.
    entry.dead = failed;
    LuaSetGlobal(L, globalName.c_str());
    m_coroutines.push_back(entry);
    lua_settop(L, top);
}

void CUnit::CreateCoroutine(lua_State* L, const std::string& functionName)
{
    MakeCoroutine(L, functionName, m_name + "_coroutine", "Error in CUnit::CreateCoroutine (unit: %s, coroutine: %s).\n");
}

// The suffix is the coroutine count plus one: with two entries in the list, the next global is the
// unit's name followed by "_coroutine3". CreateCoroutine uses no suffix.
void CUnit::AddCoroutine(lua_State* L, const std::string& functionName)
{
    char suffix[32];
    std::snprintf(suffix, sizeof(suffix), "%zd", m_coroutines.size() + 1);
    MakeCoroutine(L, functionName, m_name + "_coroutine" + suffix, "Error in CUnit::AddCoroutine (unit: %s, coroutine: %s).\n");
}

// The unit is marked detached even without a Lua state, so Update stops running its coroutines.
// The script object's pointer is cleared only if it still points at this unit.
void CUnit::DetachScriptObject(lua_State* L)
{
    m_bDetached = true;
    if (!L)
        return;
    int top = lua_gettop(L);
    if (m_luaRef != LUA_NOREF && m_luaRef != LUA_REFNIL)
    {
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_luaRef);
        LuaObjectBlock* block = LuaTestObject(L, -1, LuaClassName);
        if (block && block->object == this)
            block->object = nullptr;
        // The global only when it still names this unit's object.
        LuaGetGlobal(L, m_name.c_str());
        if (lua_rawequal(L, -1, -2))
        {
            lua_pushnil(L);
            LuaSetGlobal(L, m_name.c_str());
        }
        // The registry reference is released and reset, so a second call does nothing.
        luaL_unref(L, LUA_REGISTRYINDEX, m_luaRef);
        m_luaRef = LUA_NOREF;
    }
    lua_settop(L, top);
}

// The animation set is updated first, so that the speed it sets is the one used by the
// speed-dependent animations later in the same Update.
void CUnit::Update(lua_State* L)
{
    UpdateAnimationSet();

    int resumeRef = m_pManager ? m_pManager->m_resumeRef : LUA_NOREF;
    // The loop ends as soon as a coroutine detaches the unit, so no later coroutine of that unit
    // runs.
    for (size_t i = 0; i < m_coroutines.size() && !m_bDetached; ++i)
    {
        // A coroutine that failed once (a finished one included) is not resumed again.
        if (m_coroutines[i].dead)
            continue;
        const int ref = m_coroutines[i].ref;
        int top = lua_gettop(L);
        // This pushes the resume function, the coroutine and the unit's script object, then calls
        // with two arguments and keeps every result.
        lua_rawgeti(L, LUA_REGISTRYINDEX, resumeRef);
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        lua_rawgeti(L, LUA_REGISTRYINDEX, m_luaRef);
        StartUnitScriptCall(L);
        const char* failure = nullptr;
        bool failed = false;
        if (LimitedPCall(L, 2, LUA_MULTRET) != 0)
        {
            failed = true;
            failure = lua_tostring(L, -1);
        }
        else if (lua_gettop(L) - top == 2 && lua_isboolean(L, top + 1) && !lua_toboolean(L, top + 1))
        {
            failed = true;
            failure = lua_tostring(L, top + 2);
        }
        // The list only grows, and a unit dropped while it runs is deleted after the update:
        // the entry is read again here, never kept across the call.
        if (failed)
        {
            PrintToLog(&g_Log, "Error while updating units (coroutine %s).\n", m_coroutines[i].name.c_str());
            PrintToLog(&g_Log, "LUA: %s\n", failure ? failure : "(no message)");
            // A failed coroutine is marked dead, handed to LuaLetGoOfFailedCoroutine and
            // unreferenced, so later updates skip it.
            m_coroutines[i].dead = true;
            // Never resumed again.
            lua_rawgeti(L, LUA_REGISTRYINDEX, m_coroutines[i].ref);
            LuaLetGoOfFailedCoroutine(L, -1, m_coroutines[i].name.c_str());
            luaL_unref(L, LUA_REGISTRYINDEX, m_coroutines[i].ref);
            m_coroutines[i].ref = LUA_NOREF;
        }
        lua_settop(L, top);
    }
    if (m_bDetached)
        return;

    // Visibility of the mesh, of its direct children (recursively) and of the skeletal modifiers
    // all follow the latest frustum test.
    if (m_bFrustumCulling && m_pMeshObject)
    {
        m_bInFrustum = IsInFrustum();
        m_pMeshObject->SetVisible(m_bInFrustum, false);
        for (unsigned int i = 0; i < m_pMeshObject->GetChildCount(); ++i)
        {
            Object* child = m_pMeshObject->GetChild(i);
            if (child && child->GetType() == 0)
                static_cast<GeomObject*>(child)->SetVisible(m_bInFrustum, true);
        }
        for (AnimationController::TSkeletalAnimation* skeletal : m_pAnimationController->GetSkeletalAnimations())
            if (skeletal->modifier)
                skeletal->modifier->SetEnabled(m_bInFrustum);
    }

    // Only visible, in-frustum meshes skinned in software get this refresh. Skeletal animations
    // are switched off while world matrices are rebuilt from the parent's matrix, or from identity
    // for a root without a parent, and switched on again afterwards.
    if (m_pMeshObject && m_pRootObject && m_pMeshObject->GetNumMeshes() > 0 &&
        !m_pMeshObject->IsHardwareSkinningEnabled() && m_pMeshObject->IsVisible() && m_bInFrustum)
    {
        m_pAnimationController->EnableSkeletalAnimations(false);
        Object* parent = m_pRootObject->GetParent();
        D3DXMATRIX identity;
        D3DXMatrixIdentity(&identity);
        m_pRootObject->UpdateWorldMatrix(parent ? parent->GetWorldMatrix() : identity);
        m_pRootObject->UpdateHierarchy();
        m_pAnimationController->EnableSkeletalAnimations(true);
    }

    UpdateSpeedDependentAnimations();
    UpdateCollisionAnimation();
    DrawDebugInfo();
    // Debug strings last one update: they are drawn above and cleared here.
    m_debugStrings.clear();
    m_debugStringsHeld.FreeAll();
}

// Copies movement, rotation, acceleration, pushing, culling and scale settings. Position,
// destination, direction, name, objects, path and script state stay as they are.
void CUnit::CopySettings(const CUnit& other)
{
    m_fSpeed = other.m_fSpeed;
    m_fResolveTimeLeft = other.m_fResolveTimeLeft;
    m_fWaitUntil = other.m_fWaitUntil;
    m_fAngle = other.m_fAngle;
    m_fRotationSpeed = other.m_fRotationSpeed;
    m_fZChangeSpeed = other.m_fZChangeSpeed;
    m_state = other.m_state;
    m_side = other.m_side;
    m_bUseSurface = other.m_bUseSurface;
    m_bAllowPriorityWhileResolving = other.m_bAllowPriorityWhileResolving;
    m_bOutputDebugInfo = other.m_bOutputDebugInfo;
    m_bAllowAvoiding = other.m_bAllowAvoiding;
    m_fAvoidEndTime = other.m_fAvoidEndTime;
    m_bUseAcceleration = other.m_bUseAcceleration;
    m_fMaxSpeed = other.m_fMaxSpeed;
    m_fMinSpeed = other.m_fMinSpeed;
    m_fAccelerationDist = other.m_fAccelerationDist;
    m_fDecelerationDist = other.m_fDecelerationDist;
    m_bUseRotAcceleration = other.m_bUseRotAcceleration;
    m_fMaxRotSpeed = other.m_fMaxRotSpeed;
    m_fMinRotSpeed = other.m_fMinRotSpeed;
    m_fRotAccelerationDist = other.m_fRotAccelerationDist;
    m_fRotDecelerationDist = other.m_fRotDecelerationDist;
    m_bPushLowerPriority = other.m_bPushLowerPriority;
    m_bFrustumCulling = other.m_bFrustumCulling;
    m_fBoundingBoxScale = other.m_fBoundingBoxScale;
    m_fScale = other.m_fScale;
}

// Rejects the box only when all eight corners lie on the negative side of a single frustum plane,
// so a box near a frustum corner may still be reported as inside. Each corner is moved into the
// world by the root's matrix.
bool CUnit::IsInFrustum()
{
    if (m_boxCorners.empty() || !m_pRootObject)
        return false;
    D3DXVECTOR3 corners[8];
    for (size_t i = 0; i < 8 && i < m_boxCorners.size(); ++i)
        D3DXVec3TransformCoord(&corners[i], &m_boxCorners[i], &m_pRootObject->GetWorldMatrix());
    for (int plane = 0; plane < 6; ++plane)
    {
        const D3DXPLANE& p = g_FrustumPlanes[plane];
        bool inside = false;
        for (size_t i = 0; i < m_boxCorners.size() && i < 8; ++i)
            if (p.a * corners[i].x + p.b * corners[i].y + p.c * corners[i].z + p.d > 0.0f)
            {
                inside = true;
                break;
            }
        if (!inside)
            return false;
    }
    return true;
}

void CUnit::UpdateCullingCorners()
{
    if (!m_pMeshObject)
        return;
    D3DXVECTOR3 minimum, maximum;
    m_pMeshObject->GetLocalBoundingBoxMin(&minimum);
    m_pMeshObject->GetLocalBoundingBoxMax(&maximum);
    // An object without meshes has no box: the corners stay (at first the root's origin).
    if (minimum.x > maximum.x || minimum.y > maximum.y || minimum.z > maximum.z)
        return;
    // Grows the box about its centre by half of (scale - 1) of each side: a side of 2 with scale
    // 1.5 grows by 0.5 at each end and becomes 3. A scale below 1 shrinks it.
    const D3DXVECTOR3 grow = (maximum - minimum) * ((m_fBoundingBoxScale - 1.0f) * 0.5f);
    minimum -= grow;
    maximum += grow;
    // Corners 0 to 3 go round the bottom face and 4 to 7 round the top face in the same order; the
    // edge table in DrawDebugInfo depends on this order.
    m_boxCorners = {
        D3DXVECTOR3(minimum.x, minimum.y, minimum.z), D3DXVECTOR3(maximum.x, minimum.y, minimum.z),
        D3DXVECTOR3(maximum.x, maximum.y, minimum.z), D3DXVECTOR3(minimum.x, maximum.y, minimum.z),
        D3DXVECTOR3(minimum.x, minimum.y, maximum.z), D3DXVECTOR3(maximum.x, minimum.y, maximum.z),
        D3DXVECTOR3(maximum.x, maximum.y, maximum.z), D3DXVECTOR3(minimum.x, maximum.y, maximum.z)};
}

// Turning culling off makes everything visible and enabled again, because Update stops touching
// visibility once culling is off. Turning it on takes effect at the next Update.
void CUnit::EnableFrustumCulling(bool on)
{
    m_bFrustumCulling = on;
    if (on || !m_pMeshObject)
        return;
    m_pMeshObject->SetVisible(true, false);
    for (unsigned int i = 0; i < m_pMeshObject->GetChildCount(); ++i)
    {
        Object* child = m_pMeshObject->GetChild(i);
        if (child && child->GetType() == 0)
            static_cast<GeomObject*>(child)->SetVisible(true, true);
    }
    for (AnimationController::TSkeletalAnimation* skeletal : m_pAnimationController->GetSkeletalAnimations())
        if (skeletal->modifier)
            skeletal->modifier->SetEnabled(true);
}

// Does nothing unless both the mesh and the root are set. It acts on the root and its direct
// children just as the destructor does.
void CUnit::SetVisible(bool visible)
{
    if (!m_pMeshObject || !m_pRootObject)
        return;
    if (m_pRootObject->GetType() == 0)
        static_cast<GeomObject*>(m_pRootObject)->SetVisible(visible, false);
    for (unsigned int i = 0; i < m_pRootObject->GetChildCount(); ++i)
    {
        Object* child = m_pRootObject->GetChild(i);
        if (child && child->GetType() == 0)
            static_cast<GeomObject*>(child)->SetVisible(visible, true);
    }
}

void CUnit::DrawDebugInfo()
{
    if (!m_bOutputDebugInfo)
        return;
    CDebugInfo* debug = CDebugInfo::GetInstance();
    const D3DXCOLOR white(1.0f, 1.0f, 1.0f, 1.0f);

    // The texts at the unit's place on the screen, when it lies inside the view.
    IDirect3DDevice9* device = CDeviceManager::GetInstance()->GetDevice();
    // Text is drawn only for a point that projects within the normalized x and y range of -1 to 1
    // and has positive depth.
    if (device)
    {
        D3DXMATRIX view, projection, viewProjection;
        device->GetTransform(D3DTS_VIEW, &view);
        device->GetTransform(D3DTS_PROJECTION, &projection);
        viewProjection = view * projection;
        D3DXVECTOR3 projected;
        const D3DXVECTOR3 world = GetWorldPosition();
        D3DXVec3TransformCoord(&projected, &world, &viewProjection);
        D3DVIEWPORT9 viewport;
        if (projected.x > -1.0f && projected.x < 1.0f && projected.y > -1.0f && projected.y < 1.0f &&
            projected.z > 0.0f && SUCCEEDED(device->GetViewport(&viewport)))
        {
            // From the viewport's own corner.
            const float x = viewport.X + viewport.Width * 0.5f * (projected.x + 1.0f);
            const float y = viewport.Y + viewport.Height * 0.5f * (1.0f - projected.y);
            std::vector<std::string> lines{m_name};
            char text[256];
            // The angle is stored in radians; while it is unset (FLT_MAX) the converted value
            // printed is huge.
            std::snprintf(text, sizeof(text), "Angle: %f", m_fAngle * 180.0f / 3.14159265f);
            lines.push_back(text);
            std::snprintf(text, sizeof(text), "Speed: %f", m_fSpeed);
            lines.push_back(text);
            lines.push_back("State: " + GetStateName(m_state));
            std::snprintf(text, sizeof(text), "Position: %.1f, %.1f, %.1f", m_position.x, m_position.y, m_position.z);
            lines.push_back(text);
            lines.insert(lines.end(), m_debugStrings.begin(), m_debugStrings.end());
            for (const auto& variable : m_variables)
                lines.push_back(variable.first + ": " + variable.second);
            // Lines are spaced 10 pixels apart below the projected point, clamped at 0.
            for (size_t i = 0; i < lines.size(); ++i)
                debug->DrawText(unsigned(std::max(0.0f, x)), unsigned(std::max(0.0f, y + 10.0f * i)), lines[i], white,
                                false);
        }
    }

    // The heading (red) and the heading at the start of a turn (blue).
    const float length = m_fRadius < 0.0f ? 100.0f : 5.0f * m_fRadius;
    // Positions, headings and the path are in the unit's space; the overlay draws in the world.
    const D3DXVECTOR3 position = ToWorld(m_position);
    // Draws a triangle: one line to a point ahead along the direction, one line up by half the
    // length, and one line joining those two points.
    const auto heading = [&](const D3DXVECTOR3& direction, const D3DXCOLOR& colour) {
        const D3DXVECTOR3 ahead = ToWorld(m_position + direction * length);
        const D3DXVECTOR3 above = ToWorld(m_position + D3DXVECTOR3(0.0f, 0.0f, length * 0.5f));
        debug->AddLine(position, ahead, colour);
        debug->AddLine(position, above, colour);
        debug->AddLine(ahead, above, colour);
    };
    heading(m_direction, D3DXCOLOR(1.0f, 0.0f, 0.0f, 1.0f));
    const bool noDestination =
        m_destination.x == FLT_MAX && m_destination.y == FLT_MAX && m_destination.z == FLT_MAX;
    if (!(m_turnStartDirection.x == FLT_MAX && m_turnStartDirection.y == FLT_MAX && m_turnStartDirection.z == FLT_MAX))
        heading(m_turnStartDirection, D3DXCOLOR(0.0f, 0.0f, 1.0f, 1.0f));

    m_pPath->DebugDraw(debug, UnitMovementSpace(m_pRootObject));
    // An unset destination is passed untransformed, as FLT_MAX components.
    debug->AddBox(noDestination ? m_destination : ToWorld(m_destination), 10.0f, 10.0f, 10.0f, white);

    if (m_pRootObject && m_boxCorners.size() == 8)
    {
        D3DXVECTOR3 corners[8];
        for (int i = 0; i < 8; ++i)
            D3DXVec3TransformCoord(&corners[i], &m_boxCorners[i], &m_pRootObject->GetWorldMatrix());
        // The twelve edges are the four bottom edges, the four top edges and the four verticals,
        // following the corner order built in UpdateCullingCorners.
        static const int edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                         {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
        for (const auto& edge : edges)
            debug->AddLine(corners[edge[0]], corners[edge[1]], white);
    }
}
