#include <Engine/GeomObject.h>
#include <Engine/Log.h>
#include <Engine/LuabindClasses.h>
#include <Engine/Material.h>
#include <Engine/Mesh.h>
#include <Engine/Object.h>
#include <Engine/Scene.h>
#include <Engine/TuningControl.h>
#include <Engine/ScriptMemory.h>
#include <Engine/ScriptStack.h>

#include <luabind/luabind.hpp>
#include <luabind/operator.hpp>

#include <luabind/detail/class_registry.hpp>
#include <luabind/get_main_thread.hpp>

#include <cstdint>
#include <iomanip>
#include <memory>
#include <new>
#include <ostream>
#include <string>

namespace
{
// The address as hexadecimal digits, all sixteen of them, after the "0x" the texts write.
struct Address
{
    const void* pointer;
};

std::ostream& operator<<(std::ostream& out, Address address)
{
    std::ios_base::fmtflags flags = out.flags();
    char fill = out.fill('0');
    out << std::hex << std::uppercase << std::setw(16) << reinterpret_cast<uintptr_t>(address.pointer);
    out.fill(fill);
    out.flags(flags);
    return out;
}
} // namespace

// The texts of tostring: class, name where there is one, and the address.
std::ostream& operator<<(std::ostream& out, const Material& material)
{
    return out << "Object(" << material.GetName() << ", 0x" << Address{&material} << ")";
}

std::ostream& operator<<(std::ostream& out, const Mesh& mesh)
{
    return out << "Mesh(" << "0x" << Address{&mesh} << ")";
}

std::ostream& operator<<(std::ostream& out, const Object& object)
{
    return out << "Object(" << object.GetName() << ", 0x" << Address{&object} << ")";
}

std::ostream& operator<<(std::ostream& out, const GeomObject& object)
{
    return out << "GeomObject(" << object.GetName() << ", 0x" << Address{&object} << ")";
}

std::ostream& operator<<(std::ostream& out, const Scene& scene)
{
    return out << "Scene(" << "0x" << Address{&scene} << ")";
}

namespace
{
// The mesh of an index; nil outside the list, with a log line.
Mesh* GetMeshChecked(const GeomObject& object, unsigned int index)
{
    if (index < object.GetNumMeshes())
        return object.GetMesh(index);
    PrintToLog(&g_Log, "Error at function GeomObject::GetMesh, mesh number %u of \"%s\" must be in range [0, %d].\n",
               index, object.GetName().c_str(), int(object.GetNumMeshes()) - 1);
    return nullptr;
}

// The mesh's material; nil for a mesh without one, with a log line.
Material* GetMaterialChecked(const Mesh& mesh)
{
    Material* material = mesh.GetMaterial();
    if (!material)
        PrintToLog(&g_Log, "Error at function Mesh::GetMaterial, the mesh has no material.\n");
    return material;
}

// A missing leaf is created with the default; an existing one keeps its value.
float TuningGet(TuningControl& tuning, const std::string& path, float defaultValue)
{
    if (!tuning.Exists(path))
        *tuning.GetValuePtr(path) = defaultValue;
    return *tuning.GetValuePtr(path);
}

// Whether a state has been closed: a userdata in its registry whose collector,
// run when the state closes, sets the flag that every link of the state shares.
const char* const StateLifeKey = "Dovenmere.StateLife";
typedef std::shared_ptr<bool> ClosedFlag;

int MarkClosed(lua_State* L)
{
    ClosedFlag* flag = static_cast<ClosedFlag*>(lua_touserdata(L, 1));
    **flag = true;
    flag->~ClosedFlag();
    return 0;
}

ClosedFlag GetClosedFlag(lua_State* L)
{
    lua_getfield(L, LUA_REGISTRYINDEX, StateLifeKey);
    ClosedFlag* flag = static_cast<ClosedFlag*>(lua_touserdata(L, -1));
    ClosedFlag result = flag ? *flag : ClosedFlag();
    lua_pop(L, 1);
    if (result)
        return result;
    ClosedFlag* stored = new (lua_newuserdata(L, sizeof(ClosedFlag))) ClosedFlag(std::make_shared<bool>(false));
    lua_newtable(L);
    lua_pushcfunction(L, MarkClosed);
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    lua_setfield(L, LUA_REGISTRYINDEX, StateLifeKey);
    return *stored;
}

// A Lua function linked to a tuning value. It is held through a registry
// reference that is never released, so that the tuning tree, which outlives
// the state, never touches a closed state.
struct LinkedFunction
{
    lua_State* state;
    int ref;
    ClosedFlag closed;
    bool linking;
    std::string error;

    void Call(float value)
    {
        if (*closed)
            return;
        int top = lua_gettop(state);
        lua_rawgeti(state, LUA_REGISTRYINDEX, ref);
        lua_pushnumber(state, value);
        if (LimitedPCall(state, 1, 0) != 0)
        {
            const char* text = LuaErrorText(state);
            // While linking the error goes back to the script that links;
            // at a later change there is no script, so it is logged.
            if (linking)
                error = text;
            else
                PrintToLog(&g_Log, "LUA: %s\n", text);
        }
        lua_settop(state, top);
    }
};

// The Lua function is called with the value now and at every change.
void TuningAddParameterLink(TuningControl& tuning, const std::string& path, const luabind::object& function)
{
    lua_State* L = function.interpreter();
    // The function runs now, and may link again.
    if (!EnterScriptCall(L))
    {
        lua_pushliteral(L, "C stack overflow");
        throw luabind::error(L);
    }
    // The tuning keeps the link while the state lives.
    CScriptMemory* memory = CScriptMemory::Of(L);
    if (memory && !memory->Hold(sizeof(LinkedFunction) + 128 + path.size()))
    {
        lua_pushstring(L, "Tuning:AddParameterLink: not enough memory");
        throw luabind::error(L);
    }
    std::shared_ptr<LinkedFunction> link = std::make_shared<LinkedFunction>();
    link->state = luabind::get_main_thread(L);
    function.push(L);
    link->ref = luaL_ref(L, LUA_REGISTRYINDEX);
    link->closed = GetClosedFlag(L);
    link->linking = true;
    tuning.AddParameterLink(path, [link](float value) { link->Call(value); });
    link->linking = false;
    if (!link->error.empty())
    {
        lua_pushstring(L, link->error.c_str());
        link->error.clear();
        throw luabind::error(L);
    }
}
// luabind's collector of an object calls the object's "__finalize" (a field a script stored on
// it, or a method of a script's own class) while the collector runs, with the hooks off and
// outside any call's limits. This collector gives the object an empty field table first, so
// that no such function is found, and then runs luabind's. Upvalues: luabind's collector, the
// empty table, and the name "__finalize", which stays interned so that luabind's lookup of it
// allocates nothing.
int CollectWithoutFinalizer(lua_State* L)
{
    if (lua_type(L, 1) == LUA_TUSERDATA)
    {
        lua_pushvalue(L, lua_upvalueindex(2));
        lua_setfenv(L, 1);
    }
    return lua_tocfunction(L, lua_upvalueindex(1))(L);
}

void HideScriptFinalizers(lua_State* L)
{
    luabind::detail::class_registry* registry = luabind::detail::class_registry::get_registry(L);
    if (!registry)
        return;
    // One metatable serves every object of every class, the script's own classes included.
    lua_rawgeti(L, LUA_REGISTRYINDEX, registry->cpp_instance());
    if (lua_istable(L, -1))
    {
        lua_pushliteral(L, "__gc");
        lua_rawget(L, -2);
        lua_CFunction collect = lua_tocfunction(L, -1);
        lua_pop(L, 1);
        if (collect && collect != CollectWithoutFinalizer)
        {
            lua_pushliteral(L, "__gc");
            lua_pushcfunction(L, collect);
            lua_newtable(L);
            lua_pushliteral(L, "__finalize");
            lua_pushcclosure(L, CollectWithoutFinalizer, 3);
            lua_rawset(L, -3);
        }
    }
    lua_pop(L, 1);
}
} // namespace

void RegisterLuabindClasses(lua_State* L)
{
    using namespace luabind;
    open(L);
    module(L)[
        class_<Material>("Material")
            .def(tostring(const_self))
            .def("SetEffectNameTemplate", &Material::SetEffectNameTemplate),
        class_<Mesh>("Mesh")
            .def(tostring(const_self))
            .def("GetMaterial", &GetMaterialChecked)
            .def("SetEnableHardwareSkinning", &Mesh::SetEnableHardwareSkinning),
        class_<Object>("Object")
            .def(tostring(const_self))
            .def("GetName", &Object::GetName)
            .def("StartMatrixAnimation", &Object::StartMatrixAnimation),
        class_<GeomObject, Object>("GeomObject")
            .def(tostring(const_self))
            .def("GetNumMeshes", &GeomObject::GetNumMeshes)
            .def("GetMesh", &GetMeshChecked)
            .def("SetEnableHardwareSkinning", &GeomObject::SetEnableHardwareSkinning)
            .def("SetVisible", &GeomObject::SetVisible)
            .def("EnableAmbient", &GeomObject::EnableAmbient),
        class_<Scene>("Scene")
            .def(tostring(const_self))
            .def("GetGeomObject", &Scene::GetGeomObject),
        class_<TuningControl>("TuningControl")
            .def("AddParameterLink", &TuningAddParameterLink)
            .def("Get", &TuningGet)
    ];
    HideScriptFinalizers(L);
}
