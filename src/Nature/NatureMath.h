#pragma once

#include <d3dx9.h>

#include <cmath>

namespace NatureMath
{
// The vector divided by its length; the zero vector stays zero.
inline D3DXVECTOR3 Normalized(const D3DXVECTOR3& v)
{
    const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (!(length > 0.0f))
        return D3DXVECTOR3(0.0f, 0.0f, 0.0f);
    return D3DXVECTOR3(v.x / length, v.y / length, v.z / length);
}

inline bool IsZero(const D3DXVECTOR3& v)
{
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

// rand() as a float from 0 to 1.
inline float UnitRandom()
{
    return std::rand() / 32767.0f;
}
} // namespace NatureMath
