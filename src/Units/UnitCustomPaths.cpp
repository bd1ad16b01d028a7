// Named custom paths of the unit manager: points collected by the scripts,
// built as one of four kinds of path.
#include <Engine/UnitManager.h>

#include <cstdio>

#include <Engine/DebugInfo.h>
#include <Engine/Log.h>
#include <Engine/Path.h>
#include <Engine/ScriptMemory.h>
#include <Engine/Surface.h>

#include <lua.hpp>

#include <algorithm>

// Also null for a name whose map entry holds no path yet.
CPath* UnitManager::FindCustomPath(const std::string& name) const
{
    auto found = m_customPaths.find(name);
    return found == m_customPaths.end() ? nullptr : found->second;
}

void UnitManager::ClearPathPoints()
{
    // Discards the collected points and frees the script memory held for them.
    m_pathPoints.clear();
    m_pathPointsHeld.FreeAll();
}

size_t UnitManager::CustomPathCost(const std::string& name)
{
    // Script memory charged for one new named path: the path object, a map entry, the name's
    // characters and a fixed 32 bytes.
    return sizeof(CPath) + sizeof(std::pair<const std::string, CPath*>) + 32 + name.size();
}

void UnitManager::DeleteCustomPaths()
{
    // Entries may be null; deleting null does nothing.
    for (auto& entry : m_customPaths)
        delete entry.second;
    m_customPaths.clear();
}

void UnitManager::DrawCustomPaths()
{
    CDebugInfo* debug = CDebugInfo::GetInstance();
    for (auto& entry : m_customPaths)
        if (entry.second)
            entry.second->DebugDraw(debug);
}

// An empty name or a name already in use logs an error and discards the collected points; having
// no points only logs. An unknown type also only logs, and the collected points stay.
void UnitManager::BuildCustomPathByType(const std::string& name, const std::string& type)
{
    if (name.empty())
    {
        PrintToLog(&g_Log, "Error at function UnitManager::BuildCustomPath failed to build new path, path name is empty string.\n");
        ClearPathPoints();
        return;
    }
    if (m_customPaths.count(name))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::BuildCustomPath failed to build new path, path with name %s already exist.\n",
                   name.c_str());
        ClearPathPoints();
        return;
    }
    if (m_pathPoints.empty())
    {
        PrintToLog(&g_Log, "Error at function UnitManager::BuildCustomPath failed to build new path, no added path points.\n");
        return;
    }
    if (type == "Points")
        BuildCustomPathPoints(name, false);
    else if (type == "Polyline")
        BuildCustomPathPolyline(name, false);
    else if (type == "PointsSurface")
        BuildCustomPathPointsSurface(name, false);
    else if (type == "FilletRect")
        BuildCustomPathFilletRect(name, false);
    else
        PrintToLog(&g_Log, "Error at function UnitManager::BuildCustomPath failed to build new path, bad path type.\n");
}

// Same dispatch as BuildCustomPathByType, without the existing-name check: the builder replaces
// the path of that name.
void UnitManager::RebuildCustomPathByType(const std::string& name, const std::string& type)
{
    if (name.empty())
    {
        PrintToLog(&g_Log, "Error at function UnitManager::RebuildCustomPath failed to build new path, path name is empty string.\n");
        ClearPathPoints();
        return;
    }
    if (m_pathPoints.empty())
    {
        PrintToLog(&g_Log, "Error at function UnitManager::RebuildCustomPath failed to build new path, no added path points.\n");
        return;
    }
    if (type == "Points")
        BuildCustomPathPoints(name, true);
    else if (type == "Polyline")
        BuildCustomPathPolyline(name, true);
    else if (type == "PointsSurface")
        BuildCustomPathPointsSurface(name, true);
    else if (type == "FilletRect")
        BuildCustomPathFilletRect(name, true);
    else
        PrintToLog(&g_Log, "Error at function UnitManager::RebuildCustomPath failed to build new path, bad path type.\n");
}

// The new path is built on its own object; on success it replaces the content of
// the path of that name (the same object on a rebuild), so a failed rebuild keeps
// the old path.
template <class Build>
void UnitManager::BuildCustomPathWith(const std::string& name, bool rebuild, const char* failure, Build build)
{
    // Rebuilding an unknown name first adds a null entry, so existing stays null and the new path
    // is stored as on a first build.
    CPath* existing = nullptr;
    if (rebuild)
    {
        auto found = m_customPaths.find(name);
        if (found == m_customPaths.end())
            found = m_customPaths.emplace(name, nullptr).first;
        existing = found->second;
    }
    CPath* path = new CPath();
    // Every path gets the manager's surface before building.
    path->m_pSurface = m_pSurface;
    if (build(*path))
    {
        // Assignment copies the new path into the stored object, so the object at that name keeps
        // its address.
        if (existing)
        {
            *existing = *path;
            delete path;
        }
        else
        {
            m_customPaths[name] = path;
            // The new path keeps its points for the manager's life.
            m_customPathsHeld.TakeFrom(m_pathPointsHeld);
        }
    }
    else
    {
        if (failure)
            PrintToLog(&g_Log, "%s", failure);
        delete path;
    }
    // Reached after success and failure alike, so the collected points are used up either way.
    ClearPathPoints();
}

// The arguments x, y, z are popped from the top, z first. z and y are checked with lua_isnumber; x
// relies on LuaPopNumber's result. Each point is charged sizeof(D3DXVECTOR3) + 4 bytes of script
// memory before it is stored; if the charge fails, the script error is raised and the point is not
// added.
int UnitManager::LuaAddCustomPathPoint(lua_State* L)
{
    const int top = lua_gettop(L);
    float x = 0.0f, y = 0.0f, z = 0.0f;
    if (top < 1 || !lua_isnumber(L, -1))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::AddCustomPathPoint bad parameter 3 expected number.\n");
        return 0;
    }
    LuaPopNumber(L, z);
    if (lua_gettop(L) < 1 || !lua_isnumber(L, -1))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::AddCustomPathPoint bad parameter 2 expected number.\n");
        return 0;
    }
    LuaPopNumber(L, y);
    if (!LuaPopNumber(L, x))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::AddCustomPathPoint bad parameter 1 expected number.\n");
        return 0;
    }
    if (!m_pathPointsHeld.Hold(L, sizeof(D3DXVECTOR3) + 4))
        return ScriptMemoryError(L, "UnitManager:AddCustomPathPoint");
    m_pathPoints.push_back(D3DXVECTOR3(x, y, z));
    // Three arguments were consumed.
    LuaCheckStackSize(L, "UnitManager::AddCustomPathPoint", top - 3);
    return 0;
}

namespace
{
// Name and type from the top; logs the method's message for the first bad one.
bool PopNameAndType(lua_State* L, const char* method, std::string& name, std::string& type)
{
    if (!LuaPopString(L, -1, type))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::%s bad parameter 2, string expected. \n", method);
        return false;
    }
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::%s bad parameter 1, string expected. \n", method);
        return false;
    }
    return true;
}
} // namespace

// Build and Rebuild from a script: the name and type, then the build (a new name's charge first).
// No C++ object lives past the block when the error is raised.
int UnitManager::BuildCustomPathFromScript(lua_State* L, const char* method,
                                           void (UnitManager::*build)(const std::string&, const std::string&))
{
    const int top = lua_gettop(L);
    // Holds "UnitManager::" or "UnitManager:" plus the method name; snprintf cuts longer names.
    char function[64];
    bool held = true;
    {
        std::string name, type;
        if (!PopNameAndType(L, method, name, type))
            return 0;
        // The stack check names the method with "::"; the memory error below uses ":".
        std::snprintf(function, sizeof(function), "UnitManager::%s", method);
        LuaCheckStackSize(L, function, top - 2);
        // A new name stays for the manager's life.
        if (!m_customPaths.count(name))
            held = m_customPathsHeld.Hold(L, CustomPathCost(name));
        if (held)
            (this->*build)(name, type);
    }
    std::snprintf(function, sizeof(function), "UnitManager:%s", method);
    return held ? 0 : ScriptMemoryError(L, function);
}

int UnitManager::LuaBuildCustomPath(lua_State* L)
{
    // Both Build and Rebuild share the argument handling; only the dispatch method differs.
    return BuildCustomPathFromScript(L, "BuildCustomPath", &UnitManager::BuildCustomPathByType);
}

int UnitManager::LuaRebuildCustomPath(lua_State* L)
{
    return BuildCustomPathFromScript(L, "RebuildCustomPath", &UnitManager::RebuildCustomPathByType);
}

// Arguments are the name and then the flag. The flag is popped first; an unknown name is ignored
// without a log.
int UnitManager::LuaSetPathLoop(lua_State* L)
{
    const int top = lua_gettop(L);
    bool loop = false;
    std::string name;
    if (!LuaPopBoolean(L, loop))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::SetPathLoop bad parameter 2, boolean expected. \n");
        return 0;
    }
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::SetPathLoop bad parameter 1, string expected. \n");
        return 0;
    }
    LuaCheckStackSize(L, "UnitManager::SetPathLoop", top - 2);
    if (CPath* path = FindCustomPath(name))
        path->m_bLoop = loop;
    return 0;
}

// Always pushes one number: the path's length, or 0 together with a log line when there is no path
// of that name.
int UnitManager::LuaGetCustomPathLength(lua_State* L)
{
    const int top = lua_gettop(L);
    std::string name;
    if (!LuaPopString(L, -1, name))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::GetCustomPathLength bad parameter 1, string expected. \n");
        return 0;
    }
    LuaCheckStackSize(L, "UnitManager::GetCustomPathLength", top - 1);
    if (CPath* path = FindCustomPath(name))
        lua_pushnumber(L, path->GetLength());
    else
    {
        PrintToLog(&g_Log, "Error at function UnitManager::GetCustomPathLength no path with name %s\n", name.c_str());
        lua_pushnumber(L, 0);
    }
    return 1;
}

// Takes no arguments; reverses the collected points in place, so the next build runs them in the
// opposite order.
int UnitManager::LuaReversePathPoints(lua_State*)
{
    std::reverse(m_pathPoints.begin(), m_pathPoints.end());
    return 0;
}

void UnitManager::BuildCustomPathPoints(const std::string& name, bool rebuild)
{
    BuildCustomPathWith(name, rebuild, "Error at function UnitManager::BuildCustomPathPoints failed to build new path.\n",
                        [this](CPath& path) { return path.BuildCustomPath(m_pathPoints); });
}

void UnitManager::BuildCustomPathPolyline(const std::string& name, bool rebuild)
{
    BuildCustomPathWith(name, rebuild,
                        "Error at function UnitManager::BuildCustomPathPolyline failed to build new path.\n",
                        [this](CPath& path) { return path.BuildCustomPathPolyline(m_pathPoints); });
}

void UnitManager::BuildCustomPathPointsSurface(const std::string& name, bool rebuild)
{
    // Fewer than two points is rejected with a log, and the points are kept.
    if (m_pathPoints.size() < 2)
    {
        PrintToLog(&g_Log, "Error at function UnitManager::BuildCustomPathPointsSurface not enough points.\n");
        return;
    }
    // The null entry for an unknown name is added before routing, so it stays even when routing
    // fails.
    if (rebuild && !m_customPaths.count(name))
        m_customPaths.emplace(name, nullptr);
    std::vector<D3DXVECTOR3> route;
    // The route through the surface, found from the collected points, is what gets built, not the
    // points themselves.
    if (!CollectSurfaceRoutePoints(m_pSurface, m_pathPoints, &route))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::BuildCustomPathPointsSurface failed to build one of paths.\n");
        ClearPathPoints();
        return;
    }
    BuildCustomPathWith(name, rebuild,
                        "Error at function UnitManager::BuildCustomPathPointsSurface failed to build new path.\n",
                        [&route](CPath& path) { return path.BuildCustomPath(route); });
}

void UnitManager::BuildCustomPathFilletRect(const std::string& name, bool rebuild)
{
    std::vector<D3DXVECTOR3> outline;
    // The collected points must form a valid fillet rectangle input, which the log says means
    // three points; on failure the points are kept.
    if (!MakeFilletRectOutline(m_pathPoints, &outline))
    {
        PrintToLog(&g_Log, "Error at function UnitManager::BuildCustomPathFilletRect, failed to build path, number of points for fillet rect path must be 3.\n");
        return;
    }
    // Replacing the collected points lets the Points builder read the outline; it then clears them
    // as usual.
    m_pathPoints = outline;
    BuildCustomPathPoints(name, rebuild);
}
