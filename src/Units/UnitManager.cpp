/*
 * Owns a scene's units and their custom paths. It creates each unit from a dummy object and a
 * mesh, with a script object and coroutine, and keeps m_units sorted by id. Update runs each unit
 * over a copy of the list; units deleted during an update wait in m_deadUnits until the outermost
 * update ends. The units' collision code asks it spatial questions in world space. Adding a name
 * again, or cloning a unit, copies its scene objects under a suffix, and the script methods pop
 * their arguments from the top of the stack, last argument first.
 */
#include <Engine/UnitManager.h>

#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaScene.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/ScriptMemory.h>
#include <Engine/Surface.h>
#include <Engine/Unit.h>

#include <lua.hpp>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <deque>

#include "UnitHelpers.h"

namespace
{
// How often AddUnit was called with each unit name, over all managers.
std::map<std::string, int>& AddedNames()
{
    // Function-local static shared by all managers and never reset, so a name's count keeps
    // growing; a failed AddUnit still counts.
    static std::map<std::string, int> names;
    return names;
}
} // namespace

const char* const UnitManager::LuaClassName = "UnitManager";

// Methods visible to scripts; the null pair marks the end of the table.
const LuaMethod<UnitManager> UnitManager::LuaMethods[] = {
    {"AddUnit", &UnitManager::LuaAddUnit},
    {"SetUsageFrustumCulling", &UnitManager::LuaSetUsageFrustumCulling},
    {"SetBoundingBoxScale", &UnitManager::LuaSetBoundingBoxScale},
    {"OutputDebugInfo", &UnitManager::LuaOutputDebugInfo},
    {"Clone", &UnitManager::LuaClone},
    {"GetUnit", &UnitManager::LuaGetUnit},
    {"AddCustomPathPoint", &UnitManager::LuaAddCustomPathPoint},
    {"BuildCustomPath", &UnitManager::LuaBuildCustomPath},
    {"RebuildCustomPath", &UnitManager::LuaRebuildCustomPath},
    {"SetPathLoop", &UnitManager::LuaSetPathLoop},
    {"GetCustomPathLength", &UnitManager::LuaGetCustomPathLength},
    {"AddNodesToCollectionByPosition", &UnitManager::LuaAddNodesToCollectionByPosition},
    {"AddNodesToCollectionByBoundingBox", &UnitManager::LuaAddNodesToCollectionByBoundingBox},
    {"ReversePathPoints", &UnitManager::LuaReversePathPoints},
    {"SetCloneUnitMeshes", &UnitManager::LuaSetCloneUnitMeshes},
    {"DeleteUnit", &UnitManager::LuaDeleteUnit},
    {nullptr, nullptr},
};

UnitManager::UnitManager(lua_State* L)
    : m_pScene(nullptr), m_pSurface(nullptr), m_nextUnitId(1), m_pLuaState(L), m_resumeRef(LUA_NOREF),
      m_bOutputDebugInfo(false), m_bCloneUnitMeshes(true), m_nUpdateDepth(0), m_bQuiet(false)
{
    if (L)
    {
        // The coroutine "resume" function is kept in the registry until destruction.
        LuaPushCoroutineFunction(L, "resume");
        m_resumeRef = luaL_ref(L, LUA_REGISTRYINDEX);
    }
}

UnitManager::~UnitManager()
{
    // Each unit leaves the list in its destructor; its script object no longer reaches it.
    while (!m_units.empty())
    {
        // Units are destroyed from the back, highest id first. After the delete, the back is
        // popped only if it still holds the old pointer, so each pass shortens the list whether or
        // not the unit removed itself.
        CUnit* unit = m_units.back();
        unit->DetachScriptObject(m_pLuaState);
        delete unit;
        if (!m_units.empty() && m_units.back() == unit)
            m_units.pop_back();
    }
    // Deferred units were already taken out of m_units, so they are destroyed here separately.
    for (CUnit* unit : m_deadUnits)
        delete unit;
    m_deadUnits.clear();
    DeleteCustomPaths();
    // Only a real reference is released; after ForgetState this and the log line are skipped.
    if (m_pLuaState && m_resumeRef != LUA_NOREF && m_resumeRef != LUA_REFNIL)
        luaL_unref(m_pLuaState, LUA_REGISTRYINDEX, m_resumeRef);
    if (!m_bQuiet)
        PrintToLog(&g_Log, "Unit manager deleted. \n");
}

void UnitManager::ForgetState()
{
    // For a Lua state that is closed before the manager: the destructor then makes no registry
    // call and stays silent.
    m_pLuaState = nullptr;
    m_resumeRef = LUA_NOREF;
    m_bQuiet = true;
}

void UnitManager::Update(lua_State* L)
{
    const int top = lua_gettop(L);
    // The depth counter lets updates nest.
    ++m_nUpdateDepth;
    // A copy: the scripts may add or delete units while they run. An update started by a
    // script inside this one takes a copy of its own.
    std::vector<CUnit*> nested;
    // The outermost update reuses the member buffer and its capacity; nested ones use a local
    // vector.
    std::vector<CUnit*>& units = m_nUpdateDepth == 1 ? m_updateUnits : nested;
    units.assign(m_units.begin(), m_units.end());
    for (CUnit* unit : units)
    {
        // An earlier unit's script may have deleted this one, so it must still be listed and
        // attached.
        if (std::find(m_units.begin(), m_units.end(), unit) == m_units.end() || unit->IsDetached())
            continue;
        unit->Update(L);
    }
    // Emptied, not freed: no pointer is kept past the update.
    units.clear();
    --m_nUpdateDepth;
    // Only the outermost update destroys deferred units. The list is swapped out first, so
    // m_deadUnits is empty while the deletes run.
    if (m_nUpdateDepth == 0)
    {
        std::vector<CUnit*> dead;
        dead.swap(m_deadUnits);
        for (CUnit* unit : dead)
            delete unit;
    }
    // The mismatch is only logged; the stack is not restored.
    if (lua_gettop(L) != top)
    {
        PrintToLog(&g_Log, "ERROR: Function UnitManager:Update stack size error. \n");
        PrintToLog(&g_Log, "       Stack size before %d after %d\n", top, lua_gettop(L));
    }
    if (m_bOutputDebugInfo)
        DrawCustomPaths();
}

CUnit* UnitManager::FindUnit(const std::string& name) const
{
    for (CUnit* unit : m_units)
        if (unit->GetName() == name)
            return unit;
    return nullptr;
}

CUnit* UnitManager::GetUnitAt(int index) const
{
    // The index follows id order, since m_units is kept sorted by id; out of range gives null.
    if (index < 0 || index >= int(m_units.size()))
        return nullptr;
    return m_units[index];
}

// Ground-plane test on world positions and radii. The unit itself is skipped, and a distance
// exactly equal to the sum of the radii does not count.
bool UnitManager::IsOverlappingAnyUnit(CUnit* unit) const
{
    for (CUnit* other : m_units)
        if (other != unit &&
            DistanceXY(other->GetWorldPosition(), unit->GetWorldPosition()) < unit->GetWorldRadius() + other->GetWorldRadius())
            return true;
    return false;
}

bool UnitManager::IsPositionOccupied(const D3DXVECTOR3& point, CUnit* unit) const
{
    // The point is in the unit's own space; the others may move in other spaces.
    const D3DXVECTOR3 world = unit->ToWorld(point);
    for (CUnit* other : m_units)
        if (other != unit && DistanceXY(other->GetWorldPosition(), world) < unit->GetWorldRadius() + other->GetWorldRadius())
            return true;
    return false;
}

// Nearest by 3D world distance; null when the unit is alone. On a tie the earlier, lower-id unit
// stays.
CUnit* UnitManager::GetNearestUnit(CUnit* unit) const
{
    CUnit* nearest = nullptr;
    float best = FLT_MAX;
    for (CUnit* other : m_units)
    {
        if (other == unit)
            continue;
        const D3DXVECTOR3 d = other->GetWorldPosition() - unit->GetWorldPosition();
        const float distance = D3DXVec3Length(&d);
        if (!nearest || distance < best)
        {
            nearest = other;
            best = distance;
        }
    }
    return nearest;
}

NetNode* UnitManager::GetRandomCollectionNode(const std::string& name) const
{
    return m_pSurface ? m_pSurface->GetNet().GetRandomNodeFromCollection(name) : nullptr;
}

D3DXVECTOR3 UnitManager::GetRandomCollectionPosition(const std::string& name) const
{
    // Without a surface or a node, the origin is returned.
    if (NetNode* node = GetRandomCollectionNode(name))
        return node->position;
    return D3DXVECTOR3(0.0f, 0.0f, 0.0f);
}

// Only unlists the unit; it is not deleted. Every listed and deferred unit drops its pointers to
// it before the handler, if set, is told.
void UnitManager::RemoveUnit(CUnit* unit)
{
    m_units.erase(std::remove(m_units.begin(), m_units.end(), unit), m_units.end());
    for (CUnit* other : m_units)
        other->ForgetUnit(unit);
    for (CUnit* other : m_deadUnits)
        other->ForgetUnit(unit);
    if (m_UnitRemovedHandler)
        m_UnitRemovedHandler(unit);
}

// Order: the unit is unlisted, its script object detached and its manager cleared. It is then
// deleted at once, or at the end of the outermost update.
bool UnitManager::DeleteUnitByName(const std::string& name)
{
    CUnit* unit = FindUnit(name);
    if (!unit)
        return false;
    RemoveUnit(unit);
    unit->DetachScriptObject(m_pLuaState);
    unit->SetManager(nullptr);
    // While the update runs, the unit (or its coroutine) may be in use: destroyed when it ends.
    if (m_nUpdateDepth > 0)
        m_deadUnits.push_back(unit);
    else
        delete unit;
    return true;
}

// The first call for a name uses the names as given. Later calls clone the dummy and the mesh
// under the suffix "_%02i". Example: the third call for unit "tank" with dummy "d" and mesh "body"
// gives copy 2, suffix "_02", dummy "d_02", mesh "body_02" and unit name "_body_02".
CUnit* UnitManager::AddUnit(const std::string& dummyName, const std::string& meshName, const std::string& unitName,
                            const std::string& functionName, lua_State* L)
{
    int& count = AddedNames()[unitName];
    const int copy = count++;
    std::string dummy = dummyName, mesh = meshName, name = unitName;
    if (copy >= 1 && m_pScene)
    {
        char suffixText[32];
        std::snprintf(suffixText, sizeof(suffixText), "_%02i", copy);
        const std::string suffix = suffixText;
        if (Object* root = m_pScene->FindObject(dummyName, 3))
            CloneObjects(root, suffix);
        mesh = meshName + suffix;
        // The mesh is cloned separately only when no geometry of the suffixed name exists after
        // the dummy was cloned.
        if (!m_pScene->GetGeomObject(mesh))
            if (GeomObject* source = m_pScene->GetGeomObject(meshName))
                CloneObjects(source, suffix);
        dummy = dummyName + suffix;
        name = "_" + mesh;
    }
    return AddUnitInternal(dummy, mesh, name, functionName, L);
}

// Checks the dummy, the mesh and a free unit name, in that order. The script object comes from
// calling the global CUnit class with no arguments and must test as a CUnit. It is stored as a
// global under the unit name and referenced from the registry, and the stack is restored. The unit
// is then wired to the scene, gets an id, manager and coroutine, and is listed.
CUnit* UnitManager::AddUnitInternal(const std::string& dummyName, const std::string& meshName,
                                    const std::string& unitName, const std::string& functionName, lua_State* L)
{
    Object* dummy = m_pScene ? m_pScene->FindObject(dummyName, 3) : nullptr;
    if (!dummy)
    {
        PrintToLog(&g_Log, "Error while adding unit. Unit dummy name \"%s\" is incorrect\n", dummyName.c_str());
        return nullptr;
    }
    GeomObject* mesh = m_pScene->GetGeomObject(meshName);
    if (!mesh)
    {
        PrintToLog(&g_Log, "Error while adding unit. Unit mesh name \"%s\" is incorrect\n", meshName.c_str());
        return nullptr;
    }
    if (FindUnit(unitName))
    {
        PrintToLog(&g_Log, "Error while adding unit. Unit with name \"%s\" already exist.\n", unitName.c_str());
        return nullptr;
    }
    const int top = lua_gettop(L);
    LuaGetGlobal(L, CUnit::LuaClassName);
    if (LimitedPCall(L, 0, 1) != 0)
    {
        const char* message = lua_tostring(L, -1);
        PrintToLog(&g_Log, "LUA: %s\n", message ? message : "(no message)");
        lua_settop(L, top);
        return nullptr;
    }
    CUnit* unit = LuaClass<CUnit>::Test(L, -1);
    if (!unit)
    {
        lua_settop(L, top);
        return nullptr;
    }
    LuaSetGlobal(L, unitName.c_str());
    LuaGetGlobal(L, unitName.c_str());
    unit->SetLuaRef(luaL_ref(L, LUA_REGISTRYINDEX));
    lua_settop(L, top);

    unit->SetRootObject(dummy);
    unit->SetGeomObject(mesh);
    unit->SetName(unitName);
    unit->SetScene(m_pScene);
    unit->SetSurface(m_pSurface);
    if (m_pSurface)
    {
        RegularNet& net = m_pSurface->GetNet();
        // The height change speed is the mean cell size; cells 2 by 4 give 3.
        unit->SetZChangeSpeed((net.GetCellSizeX() + net.GetCellSizeY()) * 0.5f);
    }
    unit->SetId(m_nextUnitId++);
    unit->SetManager(this);
    unit->CreateCoroutine(L, functionName);
    m_units.push_back(unit);
    // Keeps m_units in ascending id order, which GetUnitAt indexes by.
    std::stable_sort(m_units.begin(), m_units.end(), [](CUnit* a, CUnit* b) { return a->GetId() < b->GetId(); });
    return unit;
}

// The clone is named source name plus postfix. The object hierarchy is copied first, because
// AddUnitInternal looks up the suffixed root and mesh names; the source's settings are copied
// after the unit exists.
CUnit* UnitManager::CloneUnit(const std::string& sourceName, const std::string& postfix,
                              const std::string& functionName, lua_State* L)
{
    CUnit* source = FindUnit(sourceName);
    if (!source)
    {
        PrintToLog(&g_Log, "Error at function UnitManager::Clone no unit with name %s.\n", sourceName.c_str());
        return nullptr;
    }
    if (postfix.empty() || functionName.empty())
    {
        if (postfix.empty())
            PrintToLog(&g_Log, "Error at function UnitManager::Clone bad clone name postfix (postfix is empty string).\n");
        if (functionName.empty())
            PrintToLog(&g_Log, "Error at function UnitManager::Clone bad AI function name (AI function name is empty string).\n");
        return nullptr;
    }
    if (FindUnit(sourceName + postfix))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::Clone bad clone name postfix (unit with name %s already exist).\n",
                   (sourceName + postfix).c_str());
        return nullptr;
    }
    CloneUnitHierarchy(sourceName, postfix);
    const std::string rootName = source->GetRootObject() ? source->GetRootObject()->GetName() : std::string();
    const std::string meshName = source->GetMeshObject() ? source->GetMeshObject()->GetName() : std::string();
    CUnit* unit = AddUnitInternal(rootName + postfix, meshName + postfix, sourceName + postfix, functionName, L);
    if (unit)
        unit->CopySettings(*source);
    return unit;
}

void UnitManager::CloneUnitHierarchy(const std::string& sourceName, const std::string& postfix)
{
    CUnit* source = FindUnit(sourceName);
    if (source && source->GetRootObject())
        CloneObjects(source->GetRootObject(), postfix);
}

// Collects the root and every descendant breadth-first. Only type 0 objects, copied as geometry
// with meshes copied per m_bCloneUnitMeshes, and type 3 plain objects are cloned. Each clone hangs
// under the clone of its source's parent when that parent was cloned, otherwise under the source's
// own parent, so the root's clone sits beside the root.
void UnitManager::CloneObjects(Object* root, const std::string& postfix)
{
    if (!root || !m_pScene)
        return;
    std::vector<Object*> listed;
    std::deque<Object*> queue{root};
    while (!queue.empty())
    {
        Object* object = queue.front();
        queue.pop_front();
        listed.push_back(object);
        for (unsigned int i = 0; i < object->GetChildCount(); ++i)
            queue.push_back(object->GetChild(i));
    }
    std::vector<std::pair<Object*, Object*>> clones;
    for (Object* source : listed)
    {
        Object* clone = nullptr;
        if (source->GetType() == 0)
            clone = new GeomObject(*static_cast<GeomObject*>(source), source->GetName() + postfix, m_bCloneUnitMeshes);
        else if (source->GetType() == 3)
            clone = new Object(*source, source->GetName() + postfix);
        if (clone)
            clones.emplace_back(source, clone);
    }
    for (auto& pair : clones)
    {
        Object* source = pair.first;
        Object* clone = pair.second;
        Object* parent = source->GetParent();
        for (auto& other : clones)
            if (other.first == parent)
            {
                parent = other.second;
                break;
            }
        // Any parent link the clone already has is cut before re-parenting.
        if (clone->GetParent())
            clone->GetParent()->RemoveChild(clone);
        if (parent)
            parent->AddChild(clone);
        // A name clash is only logged; the clone is still added.
        if (m_pScene->FindObject(clone->GetName(), 3))
            PrintToLog(&g_Log, "[Clone] ERROR: Scene already contains object with name %s\n", clone->GetName().c_str());
        m_pScene->AddObject(clone);
    }
    for (auto& pair : clones)
        if (pair.second->GetType() == 0)
        {
            GeomObject* geom = static_cast<GeomObject*>(pair.second);
            // Each mesh of cloned geometry gets the postfix on its bone names.
            for (unsigned int i = 0; i < geom->GetNumMeshes(); ++i)
                geom->GetMesh(i)->AppendBoneNameSuffix(postfix);
        }
}

// ---------------------------------------------------------------------------
// Script methods

int UnitManager::LuaAddUnit(lua_State* L)
{
    std::string dummy, mesh, name, function;
    // Four strings popped from the top: function, name, mesh, dummy. Pushes the new unit's script
    // object from the registry, or nil.
    if (!LuaPopString(L, -1, function) || !LuaPopString(L, -1, name) || !LuaPopString(L, -1, mesh) ||
        !LuaPopString(L, -1, dummy))
    {
        PrintToLog(&g_Log, "Units Error: bad parameters at function UnitManager::AddUnit\n");
        return 0;
    }
    CUnit* unit = AddUnit(dummy, mesh, name, function, L);
    if (unit)
        lua_rawgeti(L, LUA_REGISTRYINDEX, unit->GetLuaRef());
    else
        lua_pushnil(L);
    return 1;
}

int UnitManager::LuaSetUsageFrustumCulling(lua_State* L)
{
    const int top = lua_gettop(L);
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::SetUsageFrustumCulling() bad parameter 1, boolean expected.\n");
        return 0;
    }
    LuaCheckStackSize(L, "UnitManager::SetUsageFrustumCulling", top - 1);
    // Applies only to the units present now.
    for (CUnit* unit : m_units)
        unit->EnableFrustumCulling(on);
    return 0;
}

int UnitManager::LuaSetBoundingBoxScale(lua_State* L)
{
    const int top = lua_gettop(L);
    float scale = 0.0f;
    if (!LuaPopNumber(L, scale))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::SetBoundingBoxScale() bad parameter 1 number expected.\n");
        return 0;
    }
    LuaCheckStackSize(L, "UnitManager::SetBoundingBoxScale", top - 1);
    for (CUnit* unit : m_units)
    {
        unit->m_fBoundingBoxScale = scale;
        // The culling corners are recomputed with the new scale.
        unit->UpdateCullingCorners();
    }
    return 0;
}

int UnitManager::LuaOutputDebugInfo(lua_State* L)
{
    const int top = lua_gettop(L);
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::OutputDebugInfo() bad parameter 1 boolean expected.\n");
        return 0;
    }
    LuaCheckStackSize(L, "UnitManager::OutputDebugInfo", top - 1);
    // The manager's flag turns on path drawing in Update; each current unit gets its own copy.
    m_bOutputDebugInfo = on;
    for (CUnit* unit : m_units)
        unit->m_bOutputDebugInfo = on;
    return 0;
}

int UnitManager::LuaClone(lua_State* L)
{
    const int top = lua_gettop(L);
    // Arguments source, postfix and function are popped in reverse; a bad one pushes false.
    bool held = true;
    {
        std::string source, postfix, function;
        const char* failure = nullptr;
        if (!LuaPopString(L, -1, function))
            failure = "Error at function UnitManager::Clone() bad parameter 3 string expected.\n";
        else if (!LuaPopString(L, -1, postfix))
            failure = "Error at function UnitManager::Clone() bad parameter 2 string expected.\n";
        else if (!LuaPopString(L, -1, source))
            failure = "Error at function UnitManager::Clone() bad parameter 1 string expected.\n";
        if (failure)
        {
            PrintToLog(&g_Log, "%s", failure);
            lua_pushboolean(L, 0);
            return 1;
        }
        // The scene keeps the copied objects: they count as the scripts' memory while the state lives.
        CUnit* original = FindUnit(source);
        CScriptMemory* memory = CScriptMemory::Of(L);
        // The charge is skipped when the source is unknown, has no root, or the state has no
        // memory tracker.
        if (original && original->GetRootObject() && memory)
            held = memory->Hold(ScriptCloneCost(original->GetRootObject(), postfix.size(), true));
        if (held)
        {
            CUnit* unit = CloneUnit(source, postfix, function, L);
            lua_pushboolean(L, unit != nullptr);
            // Three arguments popped and one boolean pushed.
            LuaCheckStackSize(L, "UnitManager::Clone", top - 2);
        }
    }
    return held ? 1 : ScriptMemoryError(L, "UnitManager:Clone");
}

int UnitManager::LuaGetUnit(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::GetUnit bad parameter 1 expected string.\n");
        lua_pushnil(L);
        return 1;
    }
    CUnit* unit = FindUnit(name);
    if (!unit)
    {
        PrintToLog(&g_Log, "Error at function UnitManager::GetUnit no unit with name %s.\n", name.c_str());
        lua_pushnil(L);
        return 1;
    }
    // Pushes the global of the unit's name, set in AddUnitInternal, so a script that overwrote
    // that global gets its value.
    LuaGetGlobal(L, name.c_str());
    LuaCheckStackSize(L, "UnitManager::GetUnit", top);
    return 1;
}

int UnitManager::LuaAddNodesToCollectionByPosition(lua_State* L)
{
    const int top = lua_gettop(L);
    float radius = 0.0f, x = 0.0f, y = 0.0f, z = 0.0f;
    std::string name;
    // Expects name, x, y, z and radius; bad arguments return without a log.
    if (top < 5 || !lua_isnumber(L, -1) || !lua_isnumber(L, -2))
        return 0;
    LuaPopNumber(L, radius);
    LuaPopNumber(L, z);
    if (!LuaPopNumber(L, y) || !LuaPopNumber(L, x) || !LuaPopString(L, -1, name))
        return 0;
    if (m_pSurface)
        m_pSurface->GetNet().AddNodesToCollectionByPosition(name, D3DXVECTOR3(x, y, z), radius);
    LuaCheckStackSize(L, "UnitManager::AddNodesToCollectionByPosition", top - 5);
    return 0;
}

int UnitManager::LuaAddNodesToCollectionByBoundingBox(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string objectName, collectionName;
    // Arguments are the collection name, then the object name; bad strings return without a log.
    if (!LuaPopString(L, -1, objectName) || !LuaPopString(L, -1, collectionName))
        return 0;
    GeomObject* object = m_pScene ? m_pScene->GetGeomObject(objectName) : nullptr;
    if (!object)
        PrintToLog(&g_Log, "Error at UnitManager::AddNodesToCollectionByBoundingBox, no geom object with name %s.\n",
                   objectName.c_str());
    else if (m_pSurface)
        m_pSurface->GetNet().AddNodesToCollectionByBoundingBox(collectionName, object);
    LuaCheckStackSize(L, "UnitManager::AddNodesToCollectionByBoundingBox", top - 2);
    return 0;
}

int UnitManager::LuaSetCloneUnitMeshes(lua_State* L)
{
    bool on = false;
    if (!LuaPopBoolean(L, on))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::SetCloneUnitMeshes bad parameter 1, boolean expected. \n");
        return 0;
    }
    // Affects only clones made afterwards.
    m_bCloneUnitMeshes = on;
    return 0;
}

int UnitManager::LuaDeleteUnit(lua_State* L)
{
    std::string name;
    // A bad argument returns silently; an unknown name is logged.
    if (!LuaPopString(L, -1, name))
        return 0;
    if (!DeleteUnitByName(name))
        PrintToLog(&g_Log, "Error while deleting unit. No unit with name. \"%s\"\n", name.c_str());
    return 0;
}
