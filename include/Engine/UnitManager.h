#pragma once

// The units of the scene by name, with what they share: the surface and the
// named custom paths. Scripts see it as the global "Manager" of the class
// "UnitManager".

#include <Engine/LuaClass.h>
#include <Engine/ScriptMemory.h>

#include <d3dx9math.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct NetNode;
class CPath;
class CSurface;
class CUnit;
class Object;
class Scene;

class UnitManager
{
public:
    static const char* const LuaClassName;
    static const LuaMethod<UnitManager> LuaMethods[];
    static UnitManager* LuaConstruct(lua_State* L) { return new UnitManager(L); }

    explicit UnitManager(lua_State* L);
    ~UnitManager();

    void SetScene(Scene* scene) { m_pScene = scene; }
    Scene* GetScene() const { return m_pScene; }
    void SetSurface(CSurface* surface) { m_pSurface = surface; }
    CSurface* GetSurface() const { return m_pSurface; }
    // The state is closed: the destructor then frees without touching it and logs nothing.
    void ForgetState();

    void Update(lua_State* L);
    CUnit* FindUnit(const std::string& name) const;
    int GetUnitCount() const { return static_cast<int>(m_units.size()); }
    CUnit* GetUnitAt(int index) const;
    bool IsOverlappingAnyUnit(CUnit* unit) const;
    bool IsPositionOccupied(const D3DXVECTOR3& point, CUnit* unit) const;
    CUnit* GetNearestUnit(CUnit* unit) const;
    D3DXVECTOR3 GetRandomCollectionPosition(const std::string& name) const;
    // Null when the collection is missing or empty.
    NetNode* GetRandomCollectionNode(const std::string& name) const;
    // Called by a unit's destructor and when a unit is deleted: the other units and the
    // removal handler forget it.
    void RemoveUnit(CUnit* unit);
    // Told of every unit that leaves the list, before it is freed.
    void SetUnitRemovedHandler(const std::function<void(CUnit*)>& handler) { m_UnitRemovedHandler = handler; }
    // Removes the unit from the list and destroys it; its script object no longer reaches it.
    bool DeleteUnitByName(const std::string& name);

    CUnit* AddUnit(const std::string& dummyName, const std::string& meshName, const std::string& unitName,
                   const std::string& functionName, lua_State* L);
    CUnit* AddUnitInternal(const std::string& dummyName, const std::string& meshName, const std::string& unitName,
                           const std::string& functionName, lua_State* L);
    CUnit* CloneUnit(const std::string& sourceName, const std::string& postfix, const std::string& functionName,
                     lua_State* L);
    void CloneUnitHierarchy(const std::string& sourceName, const std::string& postfix);
    void CloneObjects(Object* root, const std::string& postfix);

    // Custom paths.
    void BuildCustomPathByType(const std::string& name, const std::string& type);
    void RebuildCustomPathByType(const std::string& name, const std::string& type);
    void BuildCustomPathPoints(const std::string& name, bool rebuild);
    void BuildCustomPathPolyline(const std::string& name, bool rebuild);
    void BuildCustomPathPointsSurface(const std::string& name, bool rebuild);
    void BuildCustomPathFilletRect(const std::string& name, bool rebuild);
    void DrawCustomPaths();
    void DeleteCustomPaths();
    CPath* FindCustomPath(const std::string& name) const;
    const std::map<std::string, CPath*>& GetCustomPaths() const { return m_customPaths; }
    std::vector<D3DXVECTOR3>& GetPathPoints() { return m_pathPoints; }

    // Script methods.
    int LuaAddUnit(lua_State* L);
    int LuaSetUsageFrustumCulling(lua_State* L);
    int LuaSetBoundingBoxScale(lua_State* L);
    int LuaOutputDebugInfo(lua_State* L);
    int LuaClone(lua_State* L);
    int LuaGetUnit(lua_State* L);
    int LuaAddCustomPathPoint(lua_State* L);
    int LuaBuildCustomPath(lua_State* L);
    int LuaRebuildCustomPath(lua_State* L);
    int BuildCustomPathFromScript(lua_State* L, const char* method,
                                  void (UnitManager::*build)(const std::string&, const std::string&));
    int LuaSetPathLoop(lua_State* L);
    int LuaGetCustomPathLength(lua_State* L);
    int LuaAddNodesToCollectionByPosition(lua_State* L);
    int LuaAddNodesToCollectionByBoundingBox(lua_State* L);
    int LuaReversePathPoints(lua_State* L);
    int LuaSetCloneUnitMeshes(lua_State* L);
    int LuaDeleteUnit(lua_State* L);

    std::vector<CUnit*> m_units;
    Scene* m_pScene;
    CSurface* m_pSurface;
    int m_nextUnitId;
    lua_State* m_pLuaState;
    int m_resumeRef;
    std::map<std::string, CPath*> m_customPaths;
    std::vector<D3DXVECTOR3> m_pathPoints;
    // The scripts' points of the next path, and what the built paths keep, counted with the
    // state's memory.
    CScriptHolding m_pathPointsHeld;
    CScriptHolding m_customPathsHeld;
    bool m_bOutputDebugInfo;
    bool m_bCloneUnitMeshes;

private:
    UnitManager(const UnitManager&) = delete;
    UnitManager& operator=(const UnitManager&) = delete;

    void ClearPathPoints();
    static size_t CustomPathCost(const std::string& name);

    // Builds with a builder of the path; the common frame of the custom-path builders.
    template <class Build>
    void BuildCustomPathWith(const std::string& name, bool rebuild, const char* failure, Build build);

    // Units dropped while the update runs; destroyed when it ends.
    std::vector<CUnit*> m_deadUnits;
    // The outermost update's copy of the units; empty between updates, kept for its room.
    std::vector<CUnit*> m_updateUnits;
    int m_nUpdateDepth;
    bool m_bQuiet;
    std::function<void(CUnit*)> m_UnitRemovedHandler;
};
