#pragma once
// Small helpers shared by the units' sources.
#include <Engine/LuaClass.h>

#include <d3dx9math.h>

#include <cmath>
#include <string>

// The function's name with "CUnit::" in front, for the stack check.
inline std::string UnitMethodName(const char* method)
{
    return std::string("CUnit::") + method;
}

// Three numbers x, y, z from the top; false (stack as the check left it) on a bad one.
inline bool PopPoint(lua_State* L, D3DXVECTOR3& point)
{
    return LuaPopNumber(L, point.z) && LuaPopNumber(L, point.y) && LuaPopNumber(L, point.x);
}

// The distance of two points seen from above (z left out).
inline float DistanceXY(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy);
}
