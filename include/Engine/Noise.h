#pragma once

#include <cstdint>
#include <cstring>

// Improved Perlin noise: 0 at every integer lattice point, about -1 to 1.
float PerlinNoise3(float x, float y, float z);

// Mantissas of square roots: [0, 32768) for [2, 4), [32768, 65536) for [1, 2).
// Filled before main runs.
extern uint32_t g_FastSqrtTable[65536];

// Square root of a non-negative normal float by table lookup, mantissa cut to 15 bits.
inline float FastSqrt(float x)
{
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    if (bits == 0)
        return 0.0f;
    uint32_t result = (((bits - 0x3F800000u) >> 1) + 0x3F800000u) & 0x7F800000u;
    result |= g_FastSqrtTable[(bits >> 8) & 0xFFFF];
    float root;
    memcpy(&root, &result, sizeof root);
    return root;
}

// The same table square root under the name the scene graph uses.
inline float TableSqrt(float x)
{
    return FastSqrt(x);
}
