/*
 * Exposes scene objects to Lua scripts. lua_Object wraps an Object by pointer and by name; before
 * each script method touches the object, GetLiveObject checks that the scene still maps that name
 * to that same pointer, so a wrapper that outlives its object only logs errors. Arguments are
 * taken from the top of the stack with the LuaPop helpers, last argument first, and many methods
 * then check the stack size with LuaCheckStackSize. Matrix changes go through StoreLocal, Link and
 * Unlink reparent while keeping the world transform, and each wrapper owns an AnimationController
 * for the animations scripts add. lua_GeomObject adds visibility, mesh and skeletal animations,
 * materials and a clone that can reparent the copy. Clones and added animations are charged to the
 * script's memory before they are made.
 */
#include <Engine/AnimationController.h>
#include <Engine/Camera.h>
#include <Engine/DebugInfo.h>
#include <Engine/DeviceManager.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaScene.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/ScriptMemory.h>
#include <Engine/Unit.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <utility>

namespace
{
// Degrees to radians as the scripts have always been given it.
const float DegreesToRadians = 0.017453294f;

// Selects the matrix Transform builds; OpScale is handled by the switch's default branch.
enum TransformOperation
{
    OpRotateX,
    OpRotateY,
    OpRotateZ,
    OpRotateParentZ,
    OpScale,
};

D3DXMATRIX Identity()
{
    D3DXMATRIX identity;
    D3DXMatrixIdentity(&identity);
    return identity;
}

// Objects without a parent use the identity. The caller's identity must outlive the returned
// reference.
const D3DXMATRIX& ParentWorld(Object* object, const D3DXMATRIX& identity)
{
    return object->GetParent() ? object->GetParent()->GetWorldMatrix() : identity;
}

// The top argument; slot 1 on an empty stack, so that the check reports "no value".
int ArgumentIndex(lua_State* L)
{
    // With extra arguments, the last one is the value checked.
    return lua_gettop(L) > 0 ? lua_gettop(L) : 1;
}

// A script's frame number, truncated toward zero and kept inside the int range.
int FrameNumber(float frame)
{
    // NaN fails the first test and gives 0; -3e9 gives INT_MIN, 3e9 gives INT_MAX and -2.7 gives
    // -2.
    if (!(frame > -2147483648.0f))
        return frame != frame ? 0 : INT_MIN;
    return frame < 2147483648.0f ? int(frame) : INT_MAX;
}

float Distance(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    // Differences are taken in double: (0,0,0) and (3,4,0) give 5.
    double x = double(a.x) - b.x, y = double(a.y) - b.y, z = double(a.z) - b.z;
    return float(std::sqrt(x * x + y * y + z * z));
}
} // namespace

// ---------------------------------------------------------------------------
// lua_Object

const char* const lua_Object::LuaClassName = "lua_Object";

// Script method names mapped to members; the null pair ends the list.
const LuaMethod<lua_Object> lua_Object::LuaMethods[] = {
    {"GetPosition", &lua_Object::GetPosition},
    {"SetPosition", &lua_Object::SetPosition},
    {"AddAnimation", &lua_Object::AddAnimation},
    {"StartAnimation", &lua_Object::StartAnimation},
    {"StopAnimation", &lua_Object::StopAnimation},
    {"Link", &lua_Object::Link},
    {"Unlink", &lua_Object::Unlink},
    {"Clone", &lua_Object::Clone},
    {"GetName", &lua_Object::GetName},
    {"IsAnimationStarted", &lua_Object::IsAnimationStarted},
    {"StartUnblockedAnimation", &lua_Object::StartUnblockedAnimation},
    {"OutputDebugInfo", &lua_Object::OutputDebugInfo},
    {"SetBoundingBoxSize", &lua_Object::SetBoundingBoxSize},
    {"SetStartAnimationFromParent", &lua_Object::SetStartAnimationFromParent},
    {"GetDistanceToUnit", &lua_Object::GetDistanceToUnit},
    {"GetDistanceToCamera", &lua_Object::GetDistanceToCamera},
    {"SetAnimationSpeed", &lua_Object::SetAnimationSpeed},
    {"PrintHierarchyToLog", &lua_Object::PrintHierarchyToLog},
    {"SetMatrixFromObject", &lua_Object::SetMatrixFromObject},
    {"SetMatrixFromObjectAbs", &lua_Object::SetMatrixFromObjectAbs},
    {"RotateX", &lua_Object::RotateX},
    {"RotateY", &lua_Object::RotateY},
    {"RotateZ", &lua_Object::RotateZ},
    {"RotateParentZ", &lua_Object::RotateParentZ},
    {"SetScale", &lua_Object::SetScale},
    {"GetEulerAngles", &lua_Object::GetEulerAngles},
    {"GetParentName", &lua_Object::GetParentName},
    {nullptr, nullptr},
};

// No object is attached until SetObject. Each wrapper gets its own animation controller, and the
// debug box edge starts at 50.
lua_Object::lua_Object()
    : m_bDebugInfo(false)
    , m_fBoundingBoxSize(50.0f)
    , m_pObject(nullptr)
    , m_pScene(nullptr)
    , m_nKind(KindObject)
    , m_pOwner(nullptr)
    , m_pAnimations(new AnimationController())
{
}

lua_Object::~lua_Object()
{
    if (m_bDebugInfo)
    {
        PrintToLog(&g_Log, m_nKind == KindObject ? "\tLuaObject \"%s\" deleted.\n" : "\t\tLuaObject \"%s\" deleted.\n",
                   m_strObjectName.c_str());
    }
    // Unregisters from the owner first, so the owner no longer refers to this wrapper.
    if (m_pOwner)
        m_pOwner->RemoveWrapper(this);
    // The animations let go of an object the scene no longer holds without touching it.
    if (m_pObject && !m_pAnimations->IsEmpty() && !GetLiveObject())
        m_pAnimations->ForgetObject(m_pObject);
    // The controller goes before the remaining members, after it has forgotten a vanished object.
    m_pAnimations.reset();
}

void lua_Object::SetObject(Object* object)
{
    m_pObject = object;
    // The name is captured now; GetLiveObject looks up this stored name. A null object clears it.
    m_strObjectName = object ? object->GetName() : std::string();
}

Object* lua_Object::GetLiveObject() const
{
    // Without a scene the pointer is returned unchecked.
    if (!m_pObject || !m_pScene)
        return m_pObject;
    const Scene::ObjectMap& objects = m_pScene->GetObjectMap();
    Scene::ObjectMap::const_iterator found = objects.find(m_strObjectName);
    // If another object of the same name has replaced this one in the scene, the answer is null.
    return found != objects.end() && found->second == m_pObject ? m_pObject : nullptr;
}

Object* lua_Object::UseObject(const char* function) const
{
    Object* object = GetLiveObject();
    if (!object)
        PrintToLog(&g_Log, "Error at function %s: the object \"%s\" is no longer in the scene.\n", function,
                   m_strObjectName.c_str());
    return object;
}

void lua_Object::LogNameLine() const
{
    PrintToLog(&g_Log, "\tObject name: \"%s\"\n", m_strObjectName.c_str());
}

// Leaves one table {x, y, z} at indices 1 to 3. It gets the global Vector as its metatable only if
// that global is a table.
void lua_Object::PushVector(lua_State* L, const D3DXVECTOR3& value)
{
    lua_newtable(L);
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

void lua_Object::StoreLocal(Object* object, const D3DXMATRIX& matrix)
{
    // Only the local matrix is set; the world matrix is not recomputed here, and of the callers
    // here only SetPosition recomputes it.
    object->SetLocalMatrix(matrix);
    if (object->IsStatic())
        object->MakeDynamic();
}

void lua_Object::ComputeEulerAngles(const D3DXMATRIX& world, D3DXVECTOR3* angles)
{
    // x comes from asin of _13 and y from atan2 of _21 and _22, negated when x is below the
    // threshold; z is always 0.
    angles->x = std::asin(world._13);
    float turn = std::atan2(world._21, world._22);
    angles->y = angles->x < 1.5707964f ? -turn : turn;
    angles->z = 0.0f;
}

int lua_Object::GetPosition(lua_State* L)
{
    // No arguments: the result is built on an empty stack.
    lua_settop(L, 0);
    Object* object = UseObject("lua_Object::GetPosition");
    if (!object)
    {
        lua_pushnil(L);
        return 1;
    }
    PushVector(L, *object->GetWorldPosition());
    return 1;
}

int lua_Object::SetPosition(lua_State* L)
{
    float x = 0.0f, y = 0.0f, z = 0.0f;
    // The last argument is on top, so SetPosition(1, 2, 3) pops z = 3, then y = 2, then x = 1.
    if (!LuaPopNumber(L, z) || !LuaPopNumber(L, y) || !LuaPopNumber(L, x))
    {
        PrintToLog(&g_Log, "Object Error: bad parameters at function Object::SetPosition\n");
        LogNameLine();
        return 0;
    }
    Object* object = UseObject("lua_Object::SetPosition");
    if (!object)
        return 0;
    // The local matrix becomes a pure translation, so any rotation or scale it held is replaced.
    D3DXMATRIX translation;
    D3DXMatrixTranslation(&translation, x, y, z);
    StoreLocal(object, translation);
    D3DXMATRIX identity = Identity();
    // The world matrix follows at once from the parent's world, or from the identity at root
    // level.
    object->UpdateWorldMatrix(ParentWorld(object, identity));
    return 0;
}

int lua_Object::AddAnimation(lua_State* L)
{
    Object* object = UseObject("lua_Object::AddAnimation");
    if (!object)
        return 0;
    // The controller keeps every animation added for the object's life.
    const size_t name = lua_gettop(L) >= 3 && lua_type(L, -3) == LUA_TSTRING ? lua_objlen(L, -3) : 0;
    // The charge is made before the animation is added; when refused, nothing is added and the
    // memory error is returned.
    if (!m_AnimationsHeld.Hold(L, sizeof(AnimationController::TAnimation) + 16 + name))
        return ScriptMemoryError(L, "lua_Object:AddAnimation");
    m_pAnimations->AddAnimation(L, object);
    return 0;
}

int lua_Object::StartAnimation(lua_State* L)
{
    // Start reads its own arguments from the stack; it is called only while the object is live.
    if (UseObject("lua_Object::StartAnimation"))
        m_pAnimations->Start(L);
    return 0;
}

int lua_Object::StartUnblockedAnimation(lua_State* L)
{
    // Uses the same Start call as StartAnimation.
    if (UseObject("lua_Object::StartUnblockedAnimation"))
        m_pAnimations->Start(L);
    return 0;
}

int lua_Object::StopAnimation(lua_State* L)
{
    int top = lua_gettop(L);
    bool children = false;
    std::string name;
    // The flag is required, but the stop does not depend on it.
    if (!LuaPopBoolean(L, children) || !LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Units Error: bad parameters at function AnimationController::Stop\n");
        return 0;
    }
    if (UseObject("lua_Object::StopAnimation"))
        m_pAnimations->Stop(name);
    // The stop must have left exactly the two popped values gone; any other size is only logged.
    if (lua_gettop(L) != top - 2)
    {
        PrintToLog(&g_Log, "ERROR: Function AnimationController:Stop stack size error. \n");
        PrintToLog(&g_Log, "       Stack size before %d after %d\n", top - 2, lua_gettop(L));
    }
    return 0;
}

int lua_Object::IsAnimationStarted(lua_State* L)
{
    std::string name;
    // The result is false for a bad argument and for an object no longer in the scene.
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Object Error: bad parameter(1) at function lua_Object::IsAnimationStarted. expected string\n");
        LogNameLine();
        lua_pushboolean(L, false);
        return 1;
    }
    if (!UseObject("lua_Object::IsAnimationStarted"))
    {
        lua_pushboolean(L, false);
        return 1;
    }
    lua_pushboolean(L, m_pAnimations->IsAnimationStarted(name));
    return 1;
}

int lua_Object::SetAnimationSpeed(lua_State* L)
{
    float speed = 0.0f;
    // The speed is the last argument, so it is popped before the name.
    if (!LuaPopNumber(L, speed))
    {
        PrintToLog(&g_Log, "Error: bad parameter(2) at function lua_Object::SetAnimationSpeeed. expected number\n");
        LogNameLine();
        return 0;
    }
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error: bad parameter(1) at function lua_Object::SetAnimationSpeeed. expected string\n");
        LogNameLine();
        return 0;
    }
    if (UseObject("lua_Object::SetAnimationSpeed"))
        m_pAnimations->SetAnimationSpeed(name, speed);
    return 0;
}

int lua_Object::GetDistanceToUnit(lua_State* L)
{
    int top = lua_gettop(L);
    CUnit* unit = nullptr;
    // The result is 0 for a bad argument, a missing object or a null unit.
    if (!LuaPopUnit(L, unit))
    {
        PrintToLog(&g_Log, "Error at function lua_Object::GetDistanceToUnit bad parameter 1, expected unit.\n");
        LogNameLine();
        lua_pushnumber(L, 0);
        return 1;
    }
    Object* object = UseObject("lua_Object::GetDistanceToUnit");
    float distance = 0.0f;
    if (object && unit)
        distance = Distance(unit->GetWorldPosition(), *object->GetWorldPosition());
    lua_pushnumber(L, distance);
    LuaCheckStackSize(L, "lua_Object::GetDistanceToUnit", top);
    return 1;
}

int lua_Object::Move(lua_State* L, bool link)
{
    const char* function = link ? "lua_Object::Link" : "lua_Object::Unlink";
    // A value that is not a lua_Object userdata raises a Lua error here and the method does not
    // return.
    LuaObjectBlock* block = static_cast<LuaObjectBlock*>(luaL_checkudata(L, ArgumentIndex(L), "lua_Object"));
    lua_Object* other = static_cast<lua_Object*>(block->object);
    lua_pop(L, 1);
    if (!other)
    {
        PrintToLog(&g_Log, "%s wrong argument passed\n", function);
        return 0;
    }
    // The argument's object is the one that moves; this wrapper's object is the new parent for
    // Link.
    Object* moved = other->GetLiveObject();
    if (!moved)
    {
        PrintToLog(&g_Log, "%s lua_Object does not have attached Object\n", function);
        return 0;
    }
    Object* self = UseObject(function);
    if (!self)
        return 0;
    Object* target = self;
    if (!link)
    {
        // Unlink moves the argument to the scene root.
        target = m_pScene ? static_cast<Object*>(m_pScene->GetRoot()) : nullptr;
        if (!target)
            return 0;
    }
    // An object never goes below itself: the hierarchy would become a loop.
    for (Object* above = target; above; above = above->GetParent())
    {
        if (above == moved)
        {
            PrintToLog(&g_Log, "%s cannot move \"%s\" below itself\n", function, moved->GetName().c_str());
            return 0;
        }
    }

    // The world transform stays: new local = local x old parent world x inverse(new parent world).
    D3DXMATRIX identity = Identity();
    Object* parent = moved->GetParent();
    // For Unlink the root's local matrix is used.
    const D3DXMATRIX& targetWorld = link ? target->GetWorldMatrix() : target->GetLocalMatrix();
    D3DXMATRIX inverse;
    // A matrix that cannot be inverted is treated as the identity.
    if (!D3DXMatrixInverse(&inverse, nullptr, &targetWorld))
        inverse = identity;
    D3DXMATRIX newLocal;
    // Under a parent at (5,0,0) with local (1,0,0), the world is (6,0,0); linked below a target at
    // (2,0,0), the new local is (4,0,0).
    D3DXMatrixMultiply(&newLocal, &moved->GetLocalMatrix(), &ParentWorld(moved, identity));
    D3DXMatrixMultiply(&newLocal, &newLocal, &inverse);
    StoreLocal(moved, newLocal);
    if (link)
    {
        if (parent)
            parent->RemoveChild(moved);
    }
    else
        self->RemoveChild(moved);
    // The world matrix is not recomputed here.
    target->AddChild(moved);
    return 0;
}

int lua_Object::Link(lua_State* L)
{
    return Move(L, true);
}

int lua_Object::Unlink(lua_State* L)
{
    return Move(L, false);
}

int lua_Object::Clone(lua_State* L)
{
    bool held = true;
    {
        // The block ends the string's life before ScriptMemoryError is reached, so no std::string
        // is alive if that call raises a Lua error.
        std::string suffix;
        if (!LuaPopString(L, -1, suffix))
        {
            PrintToLog(&g_Log, "Object Error: bad parameters at function lua_Object::Clone\n");
            LogNameLine();
            return 0;
        }
        Object* object = UseObject("lua_Object::Clone");
        if (!object || !m_pScene)
            return 0;
        // The scene keeps the copy: it counts as the scripts' memory while the state lives.
        CScriptMemory* memory = CScriptMemory::Of(L);
        // Without a memory object the clone is not charged. When the charge is refused, nothing is
        // made.
        held = !memory || memory->Hold(ScriptCloneCost(object, suffix.size(), false));
        if (held)
            m_pScene->AddObject(new Object(*object, object->GetName() + suffix));
    }
    return held ? 0 : ScriptMemoryError(L, "lua_Object:Clone");
}

int lua_Object::GetName(lua_State* L)
{
    Object* object = UseObject("lua_Object::GetName");
    if (object)
        lua_pushstring(L, object->GetName().c_str());
    else
        lua_pushnil(L);
    return 1;
}

int lua_Object::OutputDebugInfo(lua_State* L)
{
    int top = lua_gettop(L);
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        PrintToLog(&g_Log, "Object Error: bad parameters at function lua_Object::OutputDebugInfo\n");
        LogNameLine();
        return 0;
    }
    // The flag enables DrawDebugInfo and the deletion messages in the destructors.
    m_bDebugInfo = on;
    LuaCheckStackSize(L, "lua_Object::OutputDebugInfo", top - 1);
    return 0;
}

int lua_Object::SetBoundingBoxSize(lua_State* L)
{
    int top = lua_gettop(L);
    float size = 0.0f;
    if (!LuaPopNumber(L, size))
    {
        PrintToLog(&g_Log, "Object Error: bad parameters at function lua_Object::SetBoundingBoxSize\n");
        LogNameLine();
        return 0;
    }
    // Edge length of the cube DrawDebugInfo draws around the object.
    m_fBoundingBoxSize = size;
    LuaCheckStackSize(L, "lua_Object::SetBoundingBoxSize", top - 1);
    return 0;
}

int lua_Object::SetStartAnimationFromParent(lua_State* L)
{
    int top = lua_gettop(L);
    bool recursive = false, value = false;
    // The second argument is on top and is popped first; both are checked before the object.
    if (!LuaPopBoolean(L, recursive))
    {
        PrintToLog(&g_Log, "Error at function lua_Object::SetStartAnimationFromParent bad parameter 2 expected boolean.\n");
        LogNameLine();
        return 0;
    }
    if (!LuaPopBoolean(L, value))
    {
        PrintToLog(&g_Log, "Error at function lua_Object::SetStartAnimationFromParent bad parameter 1 expected boolean.\n");
        LogNameLine();
        return 0;
    }
    LuaCheckStackSize(L, "lua_Object::SetStartAnimationFromParent", top - 2);
    if (Object* object = UseObject("lua_Object::SetStartAnimationFromParent"))
        object->SetStartAnimationFromParent(value, recursive);
    return 0;
}

int lua_Object::GetDistanceToCamera(lua_State* L)
{
    Object* object = UseObject("lua_Object::GetDistanceToCamera");
    Camera* camera = m_pScene ? m_pScene->GetActiveCamera() : nullptr;
    // Only a missing camera is logged here; a missing object is logged by UseObject. Either one
    // gives 0.
    if (object && !camera)
        PrintToLog(&g_Log, "Error at function lua_Object::GetDistanceToCamera: the scene has no active camera.\n");
    if (!object || !camera)
    {
        lua_pushnumber(L, 0);
        return 1;
    }
    lua_pushnumber(L, Distance(*object->GetWorldPosition(), *static_cast<Object*>(camera)->GetWorldPosition()));
    return 1;
}

int lua_Object::PrintHierarchyToLog(lua_State*)
{
    Object* object = UseObject("lua_Object::PrintHierarchyToLog");
    if (!object)
        return 0;
    // Breadth first: all objects of one depth are printed before the next, not under their own
    // parents.
    std::deque<std::pair<Object*, int>> queue(1, std::make_pair(object, 0));
    std::vector<std::pair<Object*, int>> order;
    while (!queue.empty())
    {
        std::pair<Object*, int> entry = queue.front();
        queue.pop_front();
        order.push_back(entry);
        for (unsigned int i = 0; i < entry.first->GetChildCount(); ++i)
            queue.push_back(std::make_pair(entry.first->GetChild(i), entry.second + 1));
    }
    PrintToLog(&g_Log, "Hierarchy.\n");
    for (const std::pair<Object*, int>& entry : order)
    {
        // One dash per level: a child gets "-" and a grandchild "--".
        for (int level = 0; level < entry.second; ++level)
            PrintToLog(&g_Log, "-");
        PrintToLog(&g_Log, "\"%s\"\n", entry.first->GetName().c_str());
    }
    return 0;
}

int lua_Object::CopyMatrix(lua_State* L, bool world)
{
    int top = lua_gettop(L);
    const char* function = world ? "lua_Object::SetMatrixFromObjectAbs" : "lua_Object::SetMatrixFromObject";
    // As in Move, a wrong argument type raises a Lua error here.
    LuaObjectBlock* block = static_cast<LuaObjectBlock*>(luaL_checkudata(L, ArgumentIndex(L), "lua_Object"));
    lua_Object* other = static_cast<lua_Object*>(block->object);
    lua_pop(L, 1);
    if (other)
    {
        Object* source = other->UseObject(function);
        Object* object = UseObject(function);
        if (source && object)
            StoreLocal(object, world ? source->GetWorldMatrix() : source->GetLocalMatrix());
    }
    LuaCheckStackSize(L, function, top - 1);
    return 0;
}

int lua_Object::SetMatrixFromObject(lua_State* L)
{
    return CopyMatrix(L, false);
}

int lua_Object::SetMatrixFromObjectAbs(lua_State* L)
{
    return CopyMatrix(L, true);
}

int lua_Object::Transform(lua_State* L, const char* function, int operation)
{
    int top = lua_gettop(L);
    float value = 0.0f;
    if (!LuaPopNumber(L, value))
    {
        PrintToLog(&g_Log, "Object Error: bad parameter (1) at function %s expected number\n", function);
        LogNameLine();
        return 0;
    }
    if (Object* object = UseObject(function))
    {
        // Degrees are converted for the rotations; the scale uses the raw number on all three
        // axes.
        float angle = value * DegreesToRadians;
        D3DXMATRIX change, result;
        switch (operation)
        {
        case OpRotateX:
            D3DXMatrixRotationX(&change, angle);
            break;
        case OpRotateY:
            D3DXMatrixRotationY(&change, angle);
            break;
        case OpRotateZ:
        case OpRotateParentZ:
            D3DXMatrixRotationZ(&change, angle);
            break;
        default:
            D3DXMatrixScaling(&change, value, value, value);
            break;
        }
        // RotateParentZ applies the rotation after the local matrix, about the parent's axes; the
        // others apply it first, in the object's own frame. So SetScale(2) on an object already
        // scaled by 2 gives 4.
        if (operation == OpRotateParentZ)
            D3DXMatrixMultiply(&result, &object->GetLocalMatrix(), &change);
        else
            D3DXMatrixMultiply(&result, &change, &object->GetLocalMatrix());
        StoreLocal(object, result);
    }
    LuaCheckStackSize(L, function, top - 1);
    return 0;
}

int lua_Object::RotateX(lua_State* L)
{
    return Transform(L, "lua_Object::RotateX", OpRotateX);
}

int lua_Object::RotateY(lua_State* L)
{
    return Transform(L, "lua_Object::RotateY", OpRotateY);
}

int lua_Object::RotateZ(lua_State* L)
{
    return Transform(L, "lua_Object::RotateZ", OpRotateZ);
}

int lua_Object::RotateParentZ(lua_State* L)
{
    return Transform(L, "lua_Object::RotateParentZ", OpRotateParentZ);
}

int lua_Object::SetScale(lua_State* L)
{
    return Transform(L, "lua_Object::SetScale", OpScale);
}

int lua_Object::GetEulerAngles(lua_State* L)
{
    // Any arguments are discarded, so the vector is the only value left, as the check below
    // expects.
    lua_settop(L, 0);
    Object* object = UseObject("lua_Object::GetEulerAngles");
    if (!object)
    {
        lua_pushnil(L);
        return 1;
    }
    D3DXVECTOR3 angles;
    ComputeEulerAngles(object->GetWorldMatrix(), &angles);
    PushVector(L, angles);
    LuaCheckStackSize(L, "lua_Object::GetEulerAngles", 1);
    return 1;
}

int lua_Object::GetParentName(lua_State* L)
{
    Object* object = UseObject("lua_Object::GetParentName");
    if (object)
        lua_pushstring(L, object->GetParentName().c_str());
    else
        lua_pushnil(L);
    return 1;
}

void lua_Object::DrawDebugInfo()
{
    if (!m_bDebugInfo)
        return;
    Object* object = GetLiveObject();
    CDeviceManager* wrapper = CDeviceManager::GetInstanceIfExists();
    IDirect3DDevice9* device = wrapper ? wrapper->GetDevice() : nullptr;
    if (!object || !device)
        return;
    // The label and the box are both placed at the world position.
    const D3DXVECTOR3 position = *object->GetWorldPosition();
    D3DXMATRIX view(wrapper->GetTransformSlot(D3DTS_VIEW));
    D3DXMATRIX projection(wrapper->GetTransformSlot(D3DTS_PROJECTION));
    D3DXVECTOR3 inView, projected;
    D3DXVec3TransformCoord(&inView, &position, &view);
    D3DXVec3TransformCoord(&projected, &inView, &projection);
    D3DVIEWPORT9 viewport = {};
    device->GetViewport(&viewport);

    CDebugInfo* info = CDebugInfo::GetInstance();
    const D3DXCOLOR white(1.0f, 1.0f, 1.0f, 1.0f);
    // The label is drawn only when the point projects inside the view on both axes and lies in
    // front of the camera.
    if (projected.x > -1.0f && projected.x < 1.0f && projected.y > -1.0f && projected.y < 1.0f && inView.z > 0.0f)
    {
        // With a viewport 800 wide at X 0 and a projected x of 0, the label's x is 400. With a
        // height of 600 at Y 0 and a projected y of 0, its y is 600 - 300 = 300.
        int x = int((viewport.Width * 0.5f + viewport.X) * (projected.x + 1.0f));
        int y = int(viewport.Height - (viewport.Height * 0.5f + viewport.Y) * (projected.y + 1.0f));
        char text[256];
        // The name is cut to 255 characters.
        std::snprintf(text, sizeof(text), "%s", object->GetName().c_str());
        info->DrawText(unsigned(x), unsigned(y), text, white, false);
    }

    float h = m_fBoundingBoxSize * 0.5f;
    // The box is aligned to the world axes around the position and ignores the object's rotation
    // and scale.
    D3DXVECTOR3 corners[8] = {
        {position.x - h, position.y - h, position.z - h}, {position.x + h, position.y - h, position.z - h},
        {position.x + h, position.y + h, position.z - h}, {position.x - h, position.y + h, position.z - h},
        {position.x - h, position.y - h, position.z + h}, {position.x + h, position.y - h, position.z + h},
        {position.x + h, position.y + h, position.z + h}, {position.x - h, position.y + h, position.z + h},
    };
    // Corners 0 to 3 form the face at z - h and 4 to 7 the face at z + h; the last four edges join
    // the two faces.
    static const int edges[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                     {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
    for (const int* edge : edges)
        info->AddLine(corners[edge[0]], corners[edge[1]], white);
}

// ---------------------------------------------------------------------------
// lua_GeomObject

const char* const lua_GeomObject::LuaClassName = "lua_GeomObject";

// The script name "Clone" maps to CloneGeomObject; the debug and rotation methods are not in this
// list.
const LuaMethod<lua_GeomObject> lua_GeomObject::LuaMethods[] = {
    {"GetPosition", &lua_GeomObject::GetPosition},
    {"SetPosition", &lua_GeomObject::SetPosition},
    {"AddAnimation", &lua_GeomObject::AddAnimation},
    {"StartAnimation", &lua_GeomObject::StartAnimation},
    {"StopAnimation", &lua_GeomObject::StopAnimation},
    {"Link", &lua_GeomObject::Link},
    {"Unlink", &lua_GeomObject::Unlink},
    {"Clone", &lua_GeomObject::CloneGeomObject},
    {"IsVisible", &lua_GeomObject::IsVisible},
    {"SetVisible", &lua_GeomObject::SetVisible},
    {"AddMeshAnimation", &lua_GeomObject::AddMeshAnimation},
    {"AddSkeletalAnimation", &lua_GeomObject::AddSkeletalAnimation},
    {"GetName", &lua_GeomObject::GetName},
    {"IsAnimationStarted", &lua_GeomObject::IsAnimationStarted},
    {"StartUnblockedAnimation", &lua_GeomObject::StartUnblockedAnimation},
    {"SetStartAnimationFromParent", &lua_GeomObject::SetStartAnimationFromParent},
    {"SetMaterial", &lua_GeomObject::SetMaterial},
    {"GetMaterialName", &lua_GeomObject::GetMaterialName},
    {"GetDistanceToUnit", &lua_GeomObject::GetDistanceToUnit},
    {"GetEulerAngles", &lua_GeomObject::GetEulerAngles},
    {"GetParentName", &lua_GeomObject::GetParentName},
    {nullptr, nullptr},
};

lua_GeomObject::lua_GeomObject()
{
    m_nKind = KindGeomObject;
}

// The base destructor runs afterwards and logs again when the flag is set, so two lines appear.
lua_GeomObject::~lua_GeomObject()
{
    if (m_bDebugInfo)
        PrintToLog(&g_Log, "\tLuaGeomObject \"%s\" deleted.\n", m_strObjectName.c_str());
}

void lua_GeomObject::LogGeomNameLine() const
{
    PrintToLog(&g_Log, "\tlua_GeomObject name: \"%s\"\n", m_strObjectName.c_str());
}

int lua_GeomObject::CloneGeomObject(lua_State* L)
{
    bool held = true;
    {
        std::string parentName, suffix;
        // The parent name is the last argument, so it is popped before the suffix.
        if (!LuaPopString(L, -1, parentName) || !LuaPopString(L, -1, suffix))
        {
            PrintToLog(&g_Log, "Object Error: bad parameters at function lua_GeomObject::Clone\n");
            LogNameLine();
            return 0;
        }
        GeomObject* object = static_cast<GeomObject*>(UseObject("lua_GeomObject::Clone"));
        if (!object || !m_pScene)
            return 0;
        // Without an object of the parent's name the clone joins the source's parent.
        Object* parent = nullptr;
        Scene::ObjectMap::const_iterator found = m_pScene->GetObjectMap().find(parentName);
        if (found != m_pScene->GetObjectMap().end())
            parent = found->second;
        // As Link: never below the object itself or anything it holds (the copy would never end).
        for (Object* above = parent; above; above = above->GetParent())
        {
            if (above == object)
            {
                PrintToLog(&g_Log, "lua_GeomObject::Clone cannot clone \"%s\" below itself\n", object->GetName().c_str());
                return 0;
            }
        }
        CScriptMemory* memory = CScriptMemory::Of(L);
        // The geometry flag is passed to ScriptCloneCost, unlike in lua_Object::Clone.
        held = !memory || memory->Hold(ScriptCloneCost(object, suffix.size(), true));
        if (held)
            object->Clone(suffix, m_pScene, parent, 1, true, true, true);
    }
    return held ? 0 : ScriptMemoryError(L, "lua_GeomObject:Clone");
}

int lua_GeomObject::IsVisible(lua_State* L)
{
    Object* object = UseObject("lua_GeomObject::IsVisible");
    if (object)
        lua_pushboolean(L, object->IsVisible());
    else
        lua_pushnil(L);
    return 1;
}

int lua_GeomObject::SetVisible(lua_State* L)
{
    bool visible = false;
    if (!LuaPopBoolean(L, visible))
    {
        PrintToLog(&g_Log, "Object Error: bad parameters at function lua_GeomObject::SetVisible\n");
        LogNameLine();
        return 0;
    }
    // Its own flag and every geometry child's, recursively.
    if (Object* object = UseObject("lua_GeomObject::SetVisible"))
        static_cast<GeomObject*>(object)->SetVisible(visible, true);
    return 0;
}

int lua_GeomObject::AddMeshAnimation(lua_State* L)
{
    int top = lua_gettop(L);
    float end = 0.0f, start = 0.0f;
    std::string name;
    // The arguments are name, start and end, popped in reverse. Frames are truncated by
    // FrameNumber, so 2.9 becomes 2.
    if (!LuaPopNumber(L, end) || !LuaPopNumber(L, start) || !LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "lua_GeomObject Error: bad parameters at function lua_GeomObject::AddMeshAnimation\n");
        LogGeomNameLine();
        return 0;
    }
    if (GeomObject* object = static_cast<GeomObject*>(UseObject("lua_GeomObject::AddMeshAnimation")))
        m_pAnimations->AddMeshAnimation(name, object, FrameNumber(start), FrameNumber(end));
    LuaCheckStackSize(L, "lua_GeomObject::AddMeshAnimation", top - 3);
    return 0;
}

int lua_GeomObject::AddSkeletalAnimation(lua_State* L)
{
    int top = lua_gettop(L);
    float end = 0.0f, start = 0.0f;
    std::string rootBone, name;
    // The arguments are name, root bone, start and end. The object is passed by name, not by
    // pointer.
    if (!LuaPopNumber(L, end) || !LuaPopNumber(L, start) || !LuaPopString(L, -1, rootBone) ||
        !LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "lua_GeomObject Error: bad parameters at function lua_GeomObject::AddSkeletalAnimation\n");
        LogGeomNameLine();
        return 0;
    }
    if (Object* object = UseObject("lua_GeomObject::AddSkeletalAnimation"))
        m_pAnimations->AddSkeletalAnimation(name, FrameNumber(start), FrameNumber(end), m_pScene, rootBone,
                                            object->GetName());
    LuaCheckStackSize(L, "lua_GeomObject::AddSkeletalAnimation", top - 4);
    return 0;
}

namespace
{
// A script's mesh number as an index; false when it names no mesh.
bool MeshIndex(float number, unsigned int count, unsigned int* index)
{
    // The range test comes before the int conversion. NaN fails it; -1 becomes a huge unsigned
    // value and fails the count test; 1.7 becomes 1. With no meshes every number fails.
    if (!(number > -2147483648.0f && number < 2147483648.0f))
        return false;
    *index = unsigned(int(number));
    return *index < count;
}
} // namespace

int lua_GeomObject::SetMaterial(lua_State* L)
{
    int top = lua_gettop(L);
    float number = 0.0f;
    if (!LuaPopNumber(L, number))
    {
        PrintToLog(&g_Log, "lua_GeomObject Error: bad parameter 2 at function lua_GeomObject::SetMaterial expected number.\n");
        LogGeomNameLine();
        return 0;
    }
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "lua_GeomObject Error: bad parameter 1 at function lua_GeomObject::SetMaterial expected string.\n");
        LogGeomNameLine();
        return 0;
    }
    GeomObject* object = static_cast<GeomObject*>(UseObject("lua_GeomObject::SetMaterial"));
    if (!object)
        return 0;
    // The material is looked up before the mesh number is checked.
    Material* material = m_pScene ? m_pScene->GetMaterial(name) : nullptr;
    if (!material)
    {
        PrintToLog(&g_Log, "Error at function lua_GeomObject::SetMaterial, no material with name %s.\n", name.c_str());
        LogGeomNameLine();
        return 0;
    }
    unsigned int index = 0;
    if (!MeshIndex(number, object->GetNumMeshes(), &index))
    {
        // With no meshes the message shows the range [0, -1].
        PrintToLog(&g_Log, "Error at function lua_GeomObject::SetMaterial, mesh number must be in range [%d, %d].\n", 0,
                   int(object->GetNumMeshes()) - 1);
        LogGeomNameLine();
        return 0;
    }
    object->GetMesh(index)->SetMaterial(material);
    LuaCheckStackSize(L, "lua_GeomObject::SetMaterial", top - 2);
    return 0;
}

int lua_GeomObject::GetMaterialName(lua_State* L)
{
    int top = lua_gettop(L);
    float number = 0.0f;
    if (!LuaPopNumber(L, number))
    {
        PrintToLog(&g_Log,
                   "lua_GeomObject Error: bad parameter 1 at function lua_GeomObject::GetMaterialName expected number.\n");
        LogGeomNameLine();
        return 0;
    }
    GeomObject* object = static_cast<GeomObject*>(UseObject("lua_GeomObject::GetMaterialName"));
    if (!object)
    {
        lua_pushnil(L);
        return 1;
    }
    unsigned int index = 0;
    if (!MeshIndex(number, object->GetNumMeshes(), &index))
    {
        PrintToLog(&g_Log, "Error at function lua_GeomObject::GetMaterialName, mesh number must be in range [%d, %d].\n",
                   0, int(object->GetNumMeshes()) - 1);
        LogGeomNameLine();
        // A bad mesh number yields an empty string, while a missing object or material yields nil.
        lua_pushstring(L, "");
        return 1;
    }
    Material* material = object->GetMesh(index)->GetMaterial();
    if (material)
        lua_pushstring(L, material->GetName().c_str());
    else
    {
        PrintToLog(&g_Log, "Error at function lua_GeomObject::GetMaterialName, mesh %u has no material.\n", index);
        LogGeomNameLine();
        lua_pushnil(L);
    }
    // One value was popped and one pushed, so the size must equal the starting size.
    LuaCheckStackSize(L, "lua_GeomObject::GetMaterialName", top);
    return 1;
}
