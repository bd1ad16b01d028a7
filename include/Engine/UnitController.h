#pragma once

// The owner of the units' script state: it publishes the engine objects, the
// classes "Unit" and "UnitManager" and the manager object, runs the unit
// scripts, builds the surface, and forwards the frame's update.

#include <Engine/ScriptMemory.h>
#include <Engine/Surface.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Storage
{
class IStorage;
}
class GeomObject;
class Scene;
class TuningControl;
class UnitManager;
class lua_Proxy;
struct lua_State;

class UnitController
{
public:
    UnitController();
    ~UnitController();

    void Init(Scene* scene, TuningControl* ctrl, const std::string& mainScriptName,
              const std::string& surfaceFileName);
    void Update();

    static bool RunLuaFiles(lua_State* L, const std::string& fileName, std::vector<char>* text);
    static void FormatLuaError(const std::string& scriptName, const char* scriptText, const std::string& message);

    // Where the unit scripts are read from: the program's resources unless set.
    static void SetScriptStorage(Storage::IStorage* storage);

    void SetSurfaceObject(GeomObject* object) { m_pSurfaceObject = object; }
    GeomObject* GetSurfaceObject() const { return m_pSurfaceObject; }
    UnitManager* GetUnitManager() const { return m_pUnitManager; }
    lua_State* GetLuaState() const { return m_pLuaState; }
    CSurface& GetSurface() { return m_surface; }
    bool IsInitialised() const { return m_bInitialised; }
    // The memory of the scripts' state; its limit holds while a script runs.
    const CScriptMemory& GetScriptMemory() const { return m_scriptMemory; }
    // Tests: a smaller limit than CScriptMemory::DefaultLimit, from now on.
    void SetScriptMemoryLimit(size_t bytes) { m_scriptMemory.SetLimit(bytes); }

private:
    UnitController(const UnitController&) = delete;
    UnitController& operator=(const UnitController&) = delete;

    bool InitRegularNet(lua_State* L);
    bool InitManagerCoroutine();
    void DeleteUnitManager();
    void DeleteLuaProxy();
    // Closes the state of a failed start-up and frees what lived in it.
    void CloseFailedState();

    Scene* m_pScene;
    CSurface m_surface;
    CScriptMemory m_scriptMemory; // outlives the state
    lua_State* m_pLuaState;
    UnitManager* m_pUnitManager;
    lua_Proxy* m_pProxy;
    // Registry references of the manager's and the proxy's script objects: the program
    // finds them here, never through the globals a script may rebind.
    int m_managerRef;
    int m_proxyRef;
    bool m_bInitialised;
    std::vector<char> m_mainScriptText;
    std::string m_mainScriptName;
    std::string m_surfaceFileName;
    GeomObject* m_pSurfaceObject;
};
