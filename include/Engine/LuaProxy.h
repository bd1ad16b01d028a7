#pragma once

// The unit scripts' way into the program: the global "Proxy" of class
// "lua_Proxy" gives the main scene, the proxy's clock and tuning values, and
// the program runs the script's lua_Proxy:Init once and lua_Proxy:Render
// every frame, each as a fresh coroutine in the global "Proxy_Coroutine".

#include <Engine/LuaClass.h>
#include <Engine/ScriptFailureLog.h>
#include <Engine/ScriptMemory.h>
#include <Engine/Timer.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

class Scene;
class TuningControl;
class lua_Scene;
class lua_Object;

// A Lua global bound to the tuning value "LuaVariables." + control name.
class LuaCtrlValue
{
public:
    LuaCtrlValue(const std::string& luaName, const std::string& ctrlName, const std::string& handlerName,
                 bool callHandler, TuningControl* tuning);

    // Sets the global to the value and, when asked, starts the handler with it.
    void Update(lua_State* L);

    const std::string& GetLuaName() const { return m_strLuaName; }
    const std::string& GetCtrlPath() const { return m_strCtrlPath; }

private:
    std::string m_strLuaName;
    std::string m_strCtrlPath;
    std::string m_strHandlerName;
    bool m_bCallHandler;
    TuningControl* m_pTuning;
};

class lua_Proxy
{
public:
    // A scene that scripts ask for by name.
    struct NamedScene
    {
        Scene* scene;
        lua_Scene* luaScene;
        std::string name;
    };

    static const char* const LuaClassName;
    static const LuaMethod<lua_Proxy> LuaMethods[];
    static lua_Proxy* LuaConstruct(lua_State* L) { return new lua_Proxy(L); }

    explicit lua_Proxy(lua_State* L);
    ~lua_Proxy();

    void SetScene(Scene* scene) { m_pScene = scene; }
    Scene* GetScene() const { return m_pScene; }
    void SetTuning(TuningControl* tuning) { m_pTuning = tuning; }
    TuningControl* GetTuning() const { return m_pTuning; }
    void AddNamedScene(const std::string& name, Scene* scene);
    lua_Scene* GetLuaScene() const { return m_pLuaScene; }
    const std::vector<std::unique_ptr<LuaCtrlValue>>& GetCtrlValues() const { return m_CtrlValues; }

    // Runs lua_Proxy:Init; false when it is missing or fails.
    bool OnInit(lua_State* L);
    // The frame step: debug drawing of the wrappers, then lua_Proxy:Render. Its failures are
    // logged once per cause.
    void OnRender(lua_State* L);

    // Script methods.
    int LuaGetScene(lua_State* L);
    int RegisterInCtrl(lua_State* L);
    int GetTime(lua_State* L);
    int GetElapsedTime(lua_State* L);
    int GetCtrlValue(lua_State* L);
    int ValueChanged(lua_State* L);
    int GetSceneByName(lua_State* L);
    int LuaSendMessage(lua_State* L);

private:
    // Constructs a "lua_Scene" object for the scene, stores it as the global
    // of the name and pushes it.
    lua_Scene* MakeScene(lua_State* L, const std::string& globalName, Scene* scene);
    // Pushes coroutine.create and the method of the global "Proxy".
    void PushProxyMethod(lua_State* L, const char* name);

    Scene* m_pScene;
    std::string m_strSceneGlobalName;
    bool m_bSceneCreated;
    std::vector<std::unique_ptr<LuaCtrlValue>> m_CtrlValues;
    CScriptHolding m_CtrlValuesHeld;
    TuningControl* m_pTuning;
    lua_Scene* m_pLuaScene;
    lua_State* m_pState;
    CLocalTimer m_Timer;
    int m_nLastStackTop;
    std::vector<std::string> m_ChangedNames;
    // OnRender's copy of the scene's wrappers; empty between frames, kept for its room.
    std::vector<lua_Object*> m_DrawnWrappers;
    std::vector<NamedScene> m_NamedScenes;
    // Registry references that keep the scene objects made here alive as long as the proxy.
    std::vector<int> m_SceneRefs;
    CScriptFailureLog m_RenderFailures;
};
