/*
 * Checks two numeric helpers. PerlinNoise3 must be exactly zero at the integer points tried,
 * repeat every 256 units on each axis, match a reference value and spread to roughly ±1 along a
 * long sampled line. FastSqrt must return exactly std::sqrt of its input with the low 8 of its 23
 * mantissa bits cleared. A namespace-scope constant calls FastSqrt while static objects are
 * constructed, so the test also shows it works before main runs.
 */
#include "Engine/Noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{
// Taken while static objects are built: the table must already be there.
const float RootDuringStart = FastSqrt(4.0f);

uint32_t Bits(float x)
{
    uint32_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Inverse of Bits: builds a float from an exact bit pattern so the loop below can walk the float
// range by its representation.
float FromBits(uint32_t bits)
{
    float x;
    memcpy(&x, &bits, sizeof x);
    return x;
}
}

TEST(NoiseTest, PerlinNoiseValues)
{
    const struct
    {
        float x, y, z;
    } lattice[] = {{1, 2, 3}, {-7, 0, 255}, {0, 0, 0}, {1000, -1000, 3}, {3e9f, -5e10f, 1e30f}};
    // Perlin noise is zero at integer coordinates; floats as large as 1e30 have no fractional
    // part, so they must also give exactly 0.
    for (const auto& p : lattice)
        EXPECT_EQ(0.0f, PerlinNoise3(p.x, p.y, p.z)) << p.x << "," << p.y << "," << p.z;

    // The lattice repeats every 256 units (fractions exact in single precision).
    const struct
    {
        float x, y, z;
    } points[] = {{0.5f, 0.25f, 0.75f}, {3.125f, 42, 7}, {-1.375f, 2.75f, 0.0625f}, {100.5f, 200.25f, 17.125f}};
    for (const auto& p : points)
    {
        EXPECT_EQ(PerlinNoise3(p.x, p.y, p.z), PerlinNoise3(p.x + 256, p.y, p.z));
        EXPECT_EQ(PerlinNoise3(p.x, p.y, p.z), PerlinNoise3(p.x, p.y - 256, p.z));
        // 512 is two periods of 256, so the value must repeat there as well.
        EXPECT_EQ(PerlinNoise3(p.x, p.y, p.z), PerlinNoise3(p.x, p.y, p.z + 512));
    }
    EXPECT_EQ(PerlinNoise3(0.5f, 0.25f, 0.75f), PerlinNoise3(256.5f, 0.25f, 0.75f));

    // Values of the reference implementation.
    EXPECT_NEAR(0.136919958784, PerlinNoise3(3.14f, 42, 7), 2e-5);
    // A point half-way between lattice points on every axis must not fall to zero.
    EXPECT_NE(0.0f, PerlinNoise3(0.5f, 0.5f, 0.5f));

    float lowest = 0, highest = 0;
    // 20000 samples along a skewed line: the result must stay within ±1.1 and still pass ±0.5, so
    // the output is neither blown up nor flattened.
    for (int i = 0; i < 20000; ++i)
    {
        const float n = PerlinNoise3(i * 0.173f, i * 0.057f - 40, i * 0.011f);
        lowest = std::min(lowest, n);
        highest = std::max(highest, n);
    }
    EXPECT_GE(lowest, -1.1f);
    EXPECT_LE(highest, 1.1f);
    EXPECT_LT(lowest, -0.5f);
    EXPECT_GT(highest, 0.5f);
}

TEST(NoiseTest, FastSqrtByTable)
{
    // Holds the value computed during static construction, before the test body ran.
    EXPECT_EQ(2.0f, RootDuringStart);
    const struct
    {
        float x, root;
    } exact[] = {{4, 2}, {0.25f, 0.5f}, {0, 0}, {1, 1}, {16, 4}, {1048576, 1024}, {0.0625f, 0.25f}, {2.25f, 1.5f}};
    for (const auto& c : exact)
        EXPECT_EQ(c.root, FastSqrt(c.x)) << c.x;
    // Relative tolerance of 2^-15, the precision left after keeping 15 mantissa bits.
    EXPECT_NEAR(1.4142135f, FastSqrt(2), 1.4142135f / 32768);
    // Cutting mantissa bits only lowers the input, so the table root cannot exceed the true root.
    EXPECT_LE(FastSqrt(2), std::sqrt(2.0f));

    // Exactly the root of x with its mantissa cut to 15 bits.
    for (uint32_t bits = 0x00800000; bits < 0x7F000000; bits += 0x000F4243)
    {
        const float x = FromBits(bits);
        // Clearing the low 8 bits leaves 15 mantissa bits, the truncation FastSqrt is expected to
        // look up.
        const float truncated = FromBits(bits & 0xFFFFFF00u);
        ASSERT_EQ(Bits(std::sqrt(truncated)), Bits(FastSqrt(x))) << x;
        // The result must also stay within a relative 2^-15 of the double-precision root.
        ASSERT_NEAR(1.0, FastSqrt(x) / std::sqrt(double(x)), 1.0 / 32768) << x;
    }
}
