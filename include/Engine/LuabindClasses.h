#pragma once

struct lua_State;

// Opens luabind on the state and registers the engine classes the unit
// scripts use directly: "Material", "Mesh", "Object", "GeomObject" (based on
// "Object"), "Scene" and "TuningControl". Scripts never own these objects. A "__finalize"
// of a script (stored on an object or defined in a class of its own) is never called.
void RegisterLuabindClasses(lua_State* L);
