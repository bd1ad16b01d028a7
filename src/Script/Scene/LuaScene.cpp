/*
 * Exposes a scene to Lua scripts: it looks up objects by name and returns script wrappers for
 * them, fills a script table with the names that match a pattern, reports whether a name exists,
 * and clones a unit's hierarchy under a new suffix. Wrap makes each wrapper by calling the wrapper
 * class's global with no arguments. It stores the result under a global named after the object and
 * records it in m_Wrappers, so a later lookup of the same live object returns that global instead
 * of building a new wrapper. ClearWrappers cuts every wrapper's link back to this scene when the
 * scene wrapper is destroyed. Before anything is copied, cloning charges its estimated size, from
 * ScriptCloneCost, to the state's script memory.
 */
#include <Engine/BoundedRegex.h>
#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuaScene.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/ScriptMemory.h>

#include <algorithm>
#include <deque>
#include <map>

const char* const lua_Scene::LuaClassName = "lua_Scene";

// The trailing null pair ends the list of methods.
const LuaMethod<lua_Scene> lua_Scene::LuaMethods[] = {
    {"GetObject", &lua_Scene::LuaGetObject},
    {"GetGeomObject", &lua_Scene::LuaGetGeomObject},
    {"FillTableWithObjectNames", &lua_Scene::FillTableWithObjectNames},
    {"FillTableWithGeomObjectNames", &lua_Scene::FillTableWithGeomObjectNames},
    {"CloneUnitObject", &lua_Scene::CloneUnitObject},
    {"HasObject", &lua_Scene::HasObject},
    {nullptr, nullptr},
};

lua_Scene::lua_Scene() : m_pScene(nullptr)
{
}

lua_Scene::~lua_Scene()
{
    // Wrappers are not deleted here. Each one only loses its owner, so none of them points back
    // into this destroyed object.
    ClearWrappers();
}

void lua_Scene::RemoveWrapper(lua_Object* wrapper)
{
    // Erase-remove drops every entry equal to wrapper. A pointer that is not listed leaves the
    // list unchanged.
    m_Wrappers.erase(std::remove(m_Wrappers.begin(), m_Wrappers.end(), wrapper), m_Wrappers.end());
}

void lua_Scene::ClearWrappers()
{
    for (lua_Object* wrapper : m_Wrappers)
        wrapper->SetOwner(nullptr);
    m_Wrappers.clear();
}

template <class T>
void lua_Scene::Wrap(lua_State* L, const std::string& name, Object* object)
{
    // The class's global is called with no arguments and one result is expected. A failure of that
    // call is raised again in this call with lua_error.
    LuaGetGlobal(L, T::LuaClassName);
    if (LimitedPCall(L, 0, 1) != 0)
        lua_error(L);
    // luaL_checkudata raises a Lua error unless the result is a userdata carrying this class's
    // metatable. The block's object field holds the C++ wrapper.
    T* wrapper = static_cast<T*>(static_cast<LuaObjectBlock*>(luaL_checkudata(L, -1, T::LuaClassName))->object);
    LuaSetGlobal(L, name.c_str());
    wrapper->SetObject(object);
    wrapper->SetScene(m_pScene);
    // A wrapper that is already listed is not added again, so the list holds each wrapper once.
    if (std::find(m_Wrappers.begin(), m_Wrappers.end(), wrapper) == m_Wrappers.end())
    {
        m_Wrappers.push_back(wrapper);
        wrapper->SetOwner(this);
    }
    LuaGetGlobal(L, name.c_str());
}

int lua_Scene::LuaGetObject(lua_State* L)
{
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error in function Scene:GetObject bad parameters\n");
        lua_pushnil(L);
        return 1;
    }
    // A wrapper made before answers through its global, while its object lives.
    for (lua_Object* wrapper : m_Wrappers)
    {
        // Reuse needs the same name and a live object. A wrapper whose object has gone falls
        // through to a fresh lookup and a new wrapper.
        if (wrapper->GetObjectName() == name && wrapper->GetLiveObject())
        {
            LuaGetGlobal(L, name.c_str());
            return 1;
        }
    }
    Object* object = nullptr;
    // Without a scene nothing is found, and the call logs and returns nil.
    if (m_pScene)
    {
        Scene::ObjectMap::const_iterator found = m_pScene->GetObjectMap().find(name);
        if (found != m_pScene->GetObjectMap().end())
            object = found->second;
    }
    if (!object)
    {
        PrintToLog(&g_Log, "Error in function Scene:GetObject() no object with name \"%s\"\n", name.c_str());
        lua_pushnil(L);
        return 1;
    }
    Wrap<lua_Object>(L, name, object);
    return 1;
}

int lua_Scene::LuaGetGeomObject(lua_State* L)
{
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error in function Scene:GetObject bad parameters\n");
        lua_pushnil(L);
        return 1;
    }
    // Only a live wrapper of the GeomObject kind is reused. A live wrapper of another kind with
    // the same name gets a warning and the search goes on. Wrap then rebinds the global of that
    // name to a new GeomObject wrapper.
    for (lua_Object* wrapper : m_Wrappers)
    {
        if (wrapper->GetObjectName() != name || !wrapper->GetLiveObject())
            continue;
        if (wrapper->GetKind() == lua_Object::KindGeomObject)
        {
            LuaGetGlobal(L, name.c_str());
            return 1;
        }
        PrintToLog(&g_Log, "Warning. There is object and GeomObject in scene with name \"%s\"\n", name.c_str());
    }
    Object* object = nullptr;
    if (m_pScene)
    {
        Scene::ObjectMap::const_iterator found = m_pScene->GetObjectMap().find(name);
        // Only a non-null object whose GetType() is 0 qualifies. FillTable and CloneHierarchy use
        // the same test.
        if (found != m_pScene->GetObjectMap().end() && found->second && found->second->GetType() == 0)
            object = found->second;
    }
    if (!object)
    {
        PrintToLog(&g_Log, "Error in function Scene:GetGeomObject() no object with name \"%s\"\n", name.c_str());
        lua_pushnil(L);
        return 1;
    }
    Wrap<lua_GeomObject>(L, name, object);
    return 1;
}

int lua_Scene::HasObject(lua_State* L)
{
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error in function Scene:GetObject bad parameters\n");
        lua_pushboolean(L, false);
        return 1;
    }
    bool found = false;
    if (m_pScene)
    {
        Scene::ObjectMap::const_iterator entry = m_pScene->GetObjectMap().find(name);
        // A name that maps to a null pointer counts as absent.
        found = entry != m_pScene->GetObjectMap().end() && entry->second;
    }
    lua_pushboolean(L, found);
    return 1;
}

int lua_Scene::FillTable(lua_State* L, bool geomOnly)
{
    const char* label = geomOnly ? "Scene::FillTableWithGeomObjectNames" : "CUnit::FillTableWithObjects";
    int top = lua_gettop(L);
    std::string pattern;
    if (!LuaPopString(L, -1, pattern))
    {
        PrintToLog(&g_Log, "Error at function %s bad parameter 1, expected string.\n", label);
        return 0;
    }
    // Once the pattern is popped, only the table may remain, at index 1. Otherwise the stack is
    // emptied and the call returns no result.
    if (lua_gettop(L) != 1 || !lua_istable(L, 1))
    {
        PrintToLog(&g_Log, "Error at function %s invalid parameter count.\n", label);
        lua_settop(L, 0);
        return 0;
    }
    int count = 0;
    if (m_pScene)
    {
        // An invalid pattern is logged, and the loop below stops at its first entry, so the count
        // stays 0.
        const CBoundedRegex expression(pattern);
        if (!expression.IsValid())
            PrintToLog(&g_Log, "Error at function %s bad pattern \"%s\": %s\n", label, pattern.c_str(),
                expression.GetError().c_str());
        for (const Scene::ObjectMap::value_type& entry : m_pScene->GetObjectMap())
        {
            Object* object = entry.second;
            // The stopped state is checked before each entry. Once a search is cut off, no more
            // names are added, but the names stored before it stay in the table.
            if (!expression.IsValid() || expression.WasStopped())
                break;
            // The map key is what gets tested, while the table receives object->GetName().
            if (!object || (geomOnly && object->GetType() != 0) || !expression.Search(entry.first))
                continue;
            lua_pushstring(L, object->GetName().c_str());
            // Names go into slots 1..count with raw sets, so no metamethod of the table runs. For
            // example, three matches fill t[1], t[2] and t[3] and return 3.
            lua_rawseti(L, 1, ++count);
        }
        if (expression.WasStopped())
            PrintToLog(&g_Log, "Error at function %s pattern \"%s\" stopped: %s\n", label, pattern.c_str(),
                expression.GetError().c_str());
    }
    // This pops the table, which leaves the count as the only result.
    lua_pop(L, 1);
    lua_pushnumber(L, count);
    LuaCheckStackSize(L, geomOnly ? "Scene::FillTableWithGeomObjectNames" : "Scene::FillTableWithObjects", top - 1);
    return 1;
}

int lua_Scene::FillTableWithObjectNames(lua_State* L)
{
    return FillTable(L, false);
}

int lua_Scene::FillTableWithGeomObjectNames(lua_State* L)
{
    return FillTable(L, true);
}

int lua_Scene::CloneUnitObject(lua_State* L)
{
    // The third argument is optional.
    bool cloneMeshes = true;
    LuaPopBoolean(L, cloneMeshes);
    // held starts true, so the argument errors below return 0 rather than a memory error. A state
    // without script memory also keeps it true.
    bool held = true;
    {
        // The block ends the strings' lifetime before ScriptMemoryError, which raises a Lua error
        // and does not return.
        std::string suffix, unitName;
        // Arguments are popped from the top: the suffix (argument 2) comes first, then the unit
        // name (argument 1).
        if (!LuaPopString(L, -1, suffix))
        {
            PrintToLog(&g_Log, "Error at function Scene::CloneUnitObject bad parameter 2, expected string.\n");
            return 0;
        }
        if (!LuaPopString(L, -1, unitName))
        {
            PrintToLog(&g_Log, "Error at function Scene::CloneUnitObject bad parameter 1, expected string.\n");
            return 0;
        }
        GeomObject* unit = m_pScene ? m_pScene->GetGeomObject(unitName) : nullptr;
        if (!unit)
        {
            PrintToLog(&g_Log, "Error at function Scene::CloneUnitObject. Failed to find unit object %s in scene.\n",
                       unitName.c_str());
            return 0;
        }
        // The unit's hierarchy hangs below its parent; the root has none.
        Object* root = unit->GetParent() ? unit->GetParent() : unit;
        // The scene keeps the copies: they count as the scripts' memory while the state lives.
        CScriptMemory* memory = CScriptMemory::Of(L);
        // Hold fails only while limits are applied and the cost exceeds what is left. In that case
        // nothing is cloned.
        held = !memory || memory->Hold(ScriptCloneCost(root, suffix.size(), true));
        if (held)
        {
            CloneHierarchy(root, suffix, cloneMeshes);
            // The returned name is the unit name followed by the suffix: "Tank" with "_2" gives
            // "Tank_2".
            lua_pushstring(L, (unitName + suffix).c_str());
        }
    }
    return held ? 1 : ScriptMemoryError(L, "lua_Scene:CloneUnitObject");
}

void lua_Scene::CloneHierarchy(Object* root, const std::string& suffix, bool cloneMeshes)
{
    // Breadth-first order puts every parent before its children, so a parent's clone is already in
    // clones when its children are copied.
    std::vector<Object*> order(1, root);
    for (size_t i = 0; i < order.size(); ++i)
    {
        for (unsigned int child = 0; child < order[i]->GetChildCount(); ++child)
            order.push_back(order[i]->GetChild(child));
    }
    const CBoundedRegex boneEnding("(.+)(_Dummy01|_Bip01)");
    std::map<Object*, GeomObject*> clones;
    std::vector<GeomObject*> added;
    for (Object* source : order)
    {
        // Objects of a type other than 0 are not copied, but their children are still in order.
        // Such children keep the original, uncloned parent.
        if (source->GetType() != 0)
            continue;
        Object* parent = source->GetParent();
        // A parent that was cloned is swapped for its clone. The root's own parent is not in the
        // map, so the root's clone hangs under the original parent.
        std::map<Object*, GeomObject*>::const_iterator cloned = clones.find(parent);
        if (cloned != clones.end())
            parent = cloned->second;
        GeomObject* clone =
            static_cast<GeomObject*>(source)->Clone(suffix, m_pScene, parent, 1, cloneMeshes, false, false);
        if (parent)
            parent->AddChild(clone);
        std::vector<std::string> match;
        // Names ending in _Dummy01 or _Bip01 get the suffix before that ending. For example,
        // "Tank_Bip01" with "_2" becomes "Tank_2_Bip01".
        if (boneEnding.Match(source->GetName(), &match))
            clone->SetName(match[1] + suffix + match[2]);
        clones[source] = clone;
        added.push_back(clone);
        m_pScene->AddObject(clone);
    }
    // The clones' skins bind to the cloned bones, whose names end in the suffix too.
    for (GeomObject* clone : added)
    {
        for (unsigned int i = 0; i < clone->GetNumMeshes(); ++i)
            clone->GetMesh(i)->AppendBoneNameSuffix(suffix);
    }
}

size_t ScriptCloneCost(const Object* object, size_t suffixLength, bool withChildren)
{
    size_t cost = 0;
    // An explicit stack walks the hierarchy depth-first, and null entries are skipped. When
    // withChildren is false, only the object itself is counted.
    std::vector<const Object*> pending(1, object);
    while (!pending.empty())
    {
        const Object* next = pending.back();
        pending.pop_back();
        if (!next)
            continue;
        // Each object is charged the same way whatever its type. For example, the name "Tank" with
        // a 2-character suffix costs sizeof(GeomObject) + 70.
        cost += sizeof(GeomObject) + 64 + next->GetName().size() + suffixLength;
        if (withChildren)
            for (unsigned int i = 0; i < next->GetChildCount(); ++i)
                pending.push_back(next->GetChild(i));
    }
    return cost;
}
