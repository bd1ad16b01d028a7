/*
 * Checks the engine's geometry helpers with table-driven cases: rays and spheres against
 * axis-aligned boxes, conversion between directions and yaw/pitch, angle and direction
 * interpolation, frustum planes taken from a projection and the point test on them, vertex-format
 * layouts, normalising and float helpers, and triangles against a cube or a box. Each table pairs
 * inputs with the expected answer, and its loop streams the input into the failure message so the
 * failing row can be found. Near compares vectors component by component within a tolerance. The
 * tests share no state, and each one builds its own boxes, matrices and planes.
 */
#include "Engine/Geometry.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>

namespace
{
// Kept as float so expected angles built from it match the float results to within 1e-6.
const float Pi = 3.1415927f;

::testing::AssertionResult Near(const D3DXVECTOR3& expected, const D3DXVECTOR3& actual, float tolerance = 1e-5f)
{
    // Every component must differ by at most tolerance. With a tolerance of 0 this demands exact
    // equality, which the normalising test uses to show that a vector was left untouched.
    if (std::fabs(expected.x - actual.x) <= tolerance && std::fabs(expected.y - actual.y) <= tolerance &&
        std::fabs(expected.z - actual.z) <= tolerance)
        return ::testing::AssertionSuccess();
    // Both vectors go into the failure message, since EXPECT_TRUE on its own would only report
    // false.
    return ::testing::AssertionFailure() << "expected (" << expected.x << ", " << expected.y << ", " << expected.z
                                         << "), got (" << actual.x << ", " << actual.y << ", " << actual.z << ")";
}
}

TEST(GeometryTest, IntersectRayBox)
{
    // All rows use the box from -1 to 1 on each axis. Only hits ahead of the origin count: (5, 0,
    // 0) moving along +x has the box behind it and misses.
    const D3DXVECTOR3 lo(-1, -1, -1), hi(1, 1, 1);
    // A y component of 0.000001 makes the ray nearly parallel to the y slabs, so the answer turns
    // on whether the origin's y lies within -1..1. From (-5, 0, 0) along (1, 2, 0), x reaches -1
    // at t = 4, where y is already 8, so it misses. From (-5, -5, 0) along (1, 1, 0), the ray
    // reaches (-1, -1, 0) at the same t and hits.
    const struct
    {
        D3DXVECTOR3 origin, direction;
        bool hit;
    } cases[] = {
        {{-5, 0, 0}, {1, 0, 0}, true},
        {{5, 0, 0}, {1, 0, 0}, false},
        {{-5, 2, 0}, {1, 0.000001f, 0}, false}, // parallel in y, outside the slab
        {{-5, 0.5f, 0}, {1, 0.000001f, 0}, true}, // parallel in y, inside the slab
        {{0, 0, 0}, {0, 0, -1}, true}, // starts inside
        {{1, 0, 0}, {1, 0, 0}, true}, // on the face, leaving: tmax = 0
        {{-5, -5, 0}, {1, 1, 0}, true}, // through the corner region
        {{-5, 0, 0}, {1, 2, 0}, false}, // passes above
        {{0, 0, 5}, {0, 0, -1}, true},
        {{0, 0, -5}, {0, 0, -1}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hit, IntersectRayBox(c.origin, c.direction, lo, hi))
            << "origin " << c.origin.x << "," << c.origin.y << "," << c.origin.z;
}

TEST(GeometryTest, YawAndPitch)
{
    // The rows put yaw in a range from -pi/2 up to 3pi/2 rather than -pi..pi: (0, -1, 0) gives
    // -pi/2 and (-1, -1, 0) gives 5pi/4. Pitch is the negated arcsine of z, so z = 1 gives -pi/2
    // and z = -1 gives pi/2.
    const struct
    {
        D3DXVECTOR3 direction;
        float yaw, pitch;
    } cases[] = {
        {{1, 0, 0}, 0, 0},
        {{-1, 0, 0}, Pi, 0},
        {{0, 0, 1}, 0, -Pi / 2},
        {{0, -1, 0}, -Pi / 2, 0},
        {{0, 1, 0}, Pi / 2, 0},
        {{-1, -1, 0}, Pi + Pi / 4, 0}, // the range reaches 3pi/2
        {{3, 3, 0}, Pi / 4, 0}, // yaw needs no normalised direction
        {{0, 0, 2}, 0, 0}, // |z| > 1: pitch falls back to 0
        {{0, 0, -1}, 0, Pi / 2},
    };
    for (const auto& c : cases)
    {
        // Preset to 99 so that a value the function failed to write is caught.
        float yaw = 99, pitch = 99;
        DirectionToYawPitch(c.direction, &yaw, &pitch);
        EXPECT_NEAR(c.yaw, yaw, 1e-6f) << c.direction.x << "," << c.direction.y << "," << c.direction.z;
        EXPECT_NEAR(c.pitch, pitch, 1e-6f) << c.direction.x << "," << c.direction.y << "," << c.direction.z;
    }
    float yaw = 5;
    // A null pitch pointer is accepted, and only yaw is written.
    DirectionToYawPitch(D3DXVECTOR3(0, 1, 0), &yaw, nullptr);
    EXPECT_NEAR(Pi / 2, yaw, 1e-6f);

    const float angles[][2] = {{0.3f, 0.2f}, {2.5f, -1.2f}, {-1.0f, 1.5f}, {4.0f, 0.0f}};
    for (const auto& a : angles)
    {
        const D3DXVECTOR3 direction = YawPitchToDirection(a[0], a[1]);
        // The expected direction is (cos p cos y, cos p sin y, -sin p). For yaw 0.3 and pitch 0.2
        // that is about (0.936, 0.290, -0.199).
        EXPECT_TRUE(Near(D3DXVECTOR3(std::cos(a[1]) * std::cos(a[0]), std::cos(a[1]) * std::sin(a[0]), -std::sin(a[1])),
            direction));
        float backYaw, backPitch;
        DirectionToYawPitch(direction, &backYaw, &backPitch);
        // Both yaws are shifted by 2pi and reduced modulo 2pi, so equal angles written in
        // different ways compare equal. For example, -1.0 becomes about 5.283 on both sides.
        EXPECT_NEAR(std::fmod(a[0] + 2 * Pi, 2 * Pi), std::fmod(backYaw + 2 * Pi, 2 * Pi), 1e-4f);
        // The looser 1e-4 tolerance covers pitch 1.5, where z is near -1 and the arcsine loses
        // precision.
        EXPECT_NEAR(a[1], backPitch, 1e-4f);
    }
}

TEST(GeometryTest, LerpAngleTakesTheShorterWayRound)
{
    // In the row from 3 to -3, going directly covers -6, but the shorter way is +(2pi - 6), about
    // 0.283. Halfway is therefore 3 + 0.142, about 3.142, just past pi. From 0.1 to 6.2 the
    // shorter way is -(2pi - 6.1), about -0.183, so t = 1 gives about -0.083 rather than 6.2.
    const struct
    {
        float a, b, t, expected;
    } cases[] = {
        {3, -3, 0.5f, 3 + 0.5f * (2 * Pi - 6)}, // through pi, not through 0
        {-3, 3, 0.5f, -3 - 0.5f * (2 * Pi - 6)},
        {0, 1, 0.25f, 0.25f},
        {1, 0, 1, 0},
        {0.1f, 6.2f, 1, 0.1f - (2 * Pi - 6.1f)}, // not wrapped into a range
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.expected, LerpAngle(c.a, c.b, c.t), 1e-5f) << c.a << " -> " << c.b;

    // Inputs of lengths 2 and 3 give the unit 45-degree direction. A straight blend of the vectors
    // would lean towards the longer one, since (1, 1.5, 0) is steeper than 45 degrees.
    EXPECT_TRUE(Near(D3DXVECTOR3(std::sqrt(0.5f), std::sqrt(0.5f), 0),
        InterpolateDirection(D3DXVECTOR3(2, 0, 0), D3DXVECTOR3(0, 3, 0), 0.5f)));
    // The two directions lie on either side of the -x axis, and the midpoint lands on it.
    EXPECT_TRUE(Near(D3DXVECTOR3(-1, 0, 0), InterpolateDirection(D3DXVECTOR3(-1, 0.1f, 0), D3DXVECTOR3(-1, -0.1f, 0), 0.5f)));
    // At t = 1 the result is the second direction normalised, pitch included.
    const D3DXVECTOR3 up = InterpolateDirection(D3DXVECTOR3(1, 0, 0), D3DXVECTOR3(1, 0, 1), 1.0f);
    EXPECT_TRUE(Near(D3DXVECTOR3(std::sqrt(0.5f), 0, std::sqrt(0.5f)), up));
}

TEST(GeometryTest, SpheresAgainstBoxes)
{
    const D3DXVECTOR3 lo(-1, -1, -1), hi(1, 1, 1);
    // Touching counts as a hit: the face at x = 1 is exactly 2 from the centre (3, 0, 0). From (2,
    // 2, 2) the nearest point is the corner (1, 1, 1), at sqrt(3), about 1.732, which lies between
    // the radii 1.7 and 1.8.
    const struct
    {
        D3DXVECTOR3 centre;
        float radius;
        bool hit;
    } cases[] = {
        {{0, 0, 0}, 0.1f, true},
        {{3, 0, 0}, 2, true}, // touching a face exactly
        {{3, 0, 0}, 1.999f, false},
        {{2, 2, 2}, 1.8f, true}, // corner at sqrt(3)
        {{2, 2, 2}, 1.7f, false},
    };
    // Box corners come first, then the radius, then the centre.
    for (const auto& c : cases)
        EXPECT_EQ(c.hit, SphereIntersectsBox(lo, hi, c.radius, c.centre)) << c.centre.x << " r " << c.radius;

    // The box scaled by 2 and moved to x = 10: world x from 8 to 12.
    D3DXMATRIX scale, move, world;
    D3DXMatrixScaling(&scale, 2, 2, 2);
    D3DXMatrixTranslation(&move, 10, 0, 0);
    // D3DX multiplies row vectors, so scale followed by move scales first. The box's x range goes
    // from -1..1 to -2..2, and only then is shifted by 10.
    D3DXMatrixMultiply(&world, &scale, &move);
    // The centre 14.5 is 2.5 beyond the face at x = 12, which lies between the radii 2.6 and 2.4.
    EXPECT_TRUE(SphereIntersectsTransformedBox(lo, hi, 2.6f, world, D3DXVECTOR3(14.5f, 0, 0)));
    EXPECT_FALSE(SphereIntersectsTransformedBox(lo, hi, 2.4f, world, D3DXVECTOR3(14.5f, 0, 0)));
    // The centre lies inside the scaled box, since y = 1.5 is within -2..2.
    EXPECT_TRUE(SphereIntersectsTransformedBox(lo, hi, 0.5f, world, D3DXVECTOR3(10, 1.5f, 0)));
    // The origin is 8 from the nearest face, far more than the 0.5 radius.
    EXPECT_FALSE(SphereIntersectsTransformedBox(lo, hi, 0.5f, world, D3DXVECTOR3(0, 0, 0)));
}

TEST(GeometryTest, FrustumPlanesAndPointTest)
{
    // Looking down +z from the origin, 90 degrees, near 1, far 100.
    D3DXMATRIX projection;
    D3DXMatrixPerspectiveFovLH(&projection, Pi / 2, 1, 1, 100);
    D3DXPLANE planes[6];
    // The checks below fix the plane order as 0 left, 1 right, 2 top and 3 bottom, with near and
    // far after them. Coefficients are not normalised: the left plane has a = c = 1.
    ExtractFrustumPlanes(planes, projection);
    EXPECT_NEAR(1, planes[0].a, 1e-6f); // left: x + z >= 0
    EXPECT_NEAR(1, planes[0].c, 1e-6f);
    EXPECT_NEAR(-1, planes[1].a, 1e-6f); // right: z - x >= 0
    EXPECT_NEAR(-1, planes[2].b, 1e-6f); // top: z - y >= 0
    EXPECT_NEAR(1, planes[3].b, 1e-6f); // bottom: z + y >= 0

    // The out distance is the smallest plane value among the planes that passed before the test
    // stopped, or FLT_MAX if the first plane failed. For (0, 0, 10), the far plane gives (100 -
    // z)/99 = 90/99, below left's 10 and near's 900/99. For (0, 0, 0.5), the four side planes give
    // 0.5 each before near fails. For (20, 0, 10), left gives x + z = 30 and then right fails. A
    // value of 0 counts as inside.
    const struct
    {
        D3DXVECTOR3 point;
        bool inside;
        float distance;
    } cases[] = {
        {{0, 0, 10}, true, 90.0f / 99}, // the far plane is nearest
        {{-10, 0, 10}, true, 0}, // on the left plane
        {{0, 0, 0.5f}, false, 0.5f}, // four planes pass, the near plane fails
        {{0, 0, 200}, false, 200}, // only the far plane fails
        {{-20, 0, 10}, false, FLT_MAX}, // the left plane fails first
        {{20, 0, 10}, false, 30}, // the left plane passes with 30, the right one fails
    };
    for (const auto& c : cases)
    {
        // Preset to -1 so that a distance left unwritten shows up.
        float distance = -1;
        EXPECT_EQ(c.inside, IsPointInFrustum(planes, c.point, &distance)) << c.point.x << "," << c.point.z;
        EXPECT_NEAR(c.distance, distance, 1e-4f) << c.point.x << "," << c.point.z;
        // A null distance pointer gives the same verdict.
        EXPECT_EQ(c.inside, IsPointInFrustum(planes, c.point, nullptr));
    }

    // A view moved back by 5 along z: the origin is now 5 in front.
    D3DXMATRIX view, viewProjection;
    D3DXMatrixTranslation(&view, 0, 0, 5);
    // The view comes first and then the projection, so the extracted planes test untransformed
    // points. The origin lands at z = 5, and (0, 0, -4.5) lands at z = 0.5, in front of the near
    // plane at 1.
    D3DXMatrixMultiply(&viewProjection, &view, &projection);
    ExtractFrustumPlanes(planes, viewProjection);
    EXPECT_TRUE(IsPointInFrustum(planes, D3DXVECTOR3(0, 0, 0), nullptr));
    EXPECT_FALSE(IsPointInFrustum(planes, D3DXVECTOR3(0, 0, -4.5f), nullptr));
    // PlaneDotCoord evaluates a x + b y + c z + d, which here is 1 * 3 + 2 = 5.
    EXPECT_FLOAT_EQ(5, PlaneDotCoord(D3DXPLANE(0, 0, 1, 2), D3DXVECTOR3(7, 8, 3)));
}

TEST(GeometryTest, FvfLayouts)
{
    // Each row lists hasNormal, normalOffset, hasDiffuse, diffuseOffset, texCoordCount and
    // texCoordOffset. Position takes 12 bytes, a normal 12 more, and the diffuse and specular
    // colours 4 each. Offsets hold the running offset even when their element is absent. In the
    // fullest row the normal sits at 12, diffuse at 24, specular at 28 and texture coordinates at
    // 32. Without texture coordinates, diffuse is neither flagged nor counted. The 0xF00 row
    // yields 15, because the count field is taken as it stands.
    const struct
    {
        DWORD fvf;
        FvfLayout layout;
    } cases[] = {
        {D3DFVF_XYZ, {0, 12, 0, 12, 0, 12}},
        {D3DFVF_XYZ | D3DFVF_DIFFUSE, {0, 12, 0, 12, 0, 12}}, // no texture coordinates: no diffuse flag
        {D3DFVF_XYZ | D3DFVF_NORMAL, {1, 12, 0, 24, 0, 24}},
        {D3DFVF_XYZ | D3DFVF_TEX1, {0, 12, 0, 12, 1, 12}},
        {D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_TEX2, {1, 12, 0, 24, 2, 24}},
        {D3DFVF_XYZ | D3DFVF_DIFFUSE | D3DFVF_TEX1, {0, 12, 1, 12, 1, 16}},
        {D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX3, {1, 12, 1, 24, 3, 32}},
        {D3DFVF_XYZ | D3DFVF_SPECULAR | D3DFVF_TEX1, {0, 12, 0, 12, 1, 16}},
        {D3DFVF_XYZ | 0xF00, {0, 12, 0, 12, 15, 12}},
    };
    for (const auto& c : cases)
    {
        const FvfLayout layout = GetFvfLayout(c.fvf);
        // memcmp compares the structs byte for byte, which works only because the struct has no
        // padding (its size is checked below). Fields are printed as int because each one is a
        // single byte.
        EXPECT_EQ(0, memcmp(&c.layout, &layout, sizeof layout)) << std::hex << "fvf 0x" << c.fvf << std::dec << ": "
            << int(layout.hasNormal) << " " << int(layout.normalOffset) << " " << int(layout.hasDiffuse) << " "
            << int(layout.diffuseOffset) << " " << int(layout.texCoordCount) << " " << int(layout.texCoordOffset);
    }
    EXPECT_EQ(6u, sizeof(FvfLayout));
}

TEST(GeometryTest, NormalisingAndSmallHelpers)
{
    D3DXVECTOR3 out(7, 8, 9);
    const D3DXVECTOR3 tiny(1e-8f, 0, 0);
    // The input is too short (length 1e-8), so nothing is written, and the returned pointer is
    // still the output.
    EXPECT_EQ(&out, Vec3NormalizeSafe(&out, &tiny));
    EXPECT_TRUE(Near(D3DXVECTOR3(7, 8, 9), out, 0)); // left as it was
    const D3DXVECTOR3 longer(3, 0, 4);
    Vec3NormalizeSafe(&out, &longer);
    EXPECT_TRUE(Near(D3DXVECTOR3(0.6f, 0, 0.8f), out));
    D3DXVECTOR3 same(0, 2, 0);
    // Output and input may be the same vector.
    Vec3NormalizeSafe(&same, &same);
    EXPECT_TRUE(Near(D3DXVECTOR3(0, 1, 0), same));

    // The fast version must agree with D3DXVec3Normalize within 1e-5 for lengths from about 0.003
    // to about 2236.
    const D3DXVECTOR3 vectors[] = {{3, 0, 4}, {1e-3f, 2e-3f, -2e-3f}, {1000, -2000, 50}, {0.7f, 0.7f, 0.1f}};
    for (const auto& v : vectors)
    {
        D3DXVECTOR3 exact;
        D3DXVec3Normalize(&exact, &v);
        EXPECT_TRUE(Near(exact, Vec3NormalizeFast(v), 1e-5f));
    }

    // The bound lies between 9e-6 and 1e-5 in magnitude: -9e-6 counts as zero, while 1e-5 and
    // -2e-5 do not.
    EXPECT_TRUE(IsNearlyZero(0.0f));
    EXPECT_TRUE(IsNearlyZero(-9e-6f));
    EXPECT_FALSE(IsNearlyZero(1e-5f));
    EXPECT_FALSE(IsNearlyZero(-2e-5f));
    const float zero = 0.0f;
    // Both the float and the double overloads are checked. 1 / 1e-30 is large but finite, so it is
    // not NaN.
    EXPECT_TRUE(IsNaN(std::sqrt(-1.0f)));
    EXPECT_TRUE(IsNaN(static_cast<double>(zero / zero)));
    EXPECT_FALSE(IsNaN(1.0f / (zero + 1e-30f)));
    EXPECT_FALSE(IsNaN(2.0));
}

TEST(GeometryTest, TriangleAgainstTheUnitCube)
{
    // The cube spans -0.5 to 0.5 on each axis. A corner at (0.5, 0, 0) on its face is inside, and
    // a triangle whose x values all exceed 0.6 is outside. The edge-bit triangle has x + y of
    // 1.05, 1.05 and 1.4, all above the 1.0 of the edge at x = y = 0.5, although no single face
    // plane separates it. The corner-bit triangle has x + y + z = 1.55 at each corner, beyond the
    // cube corner's 1.5, while every face and edge plane leaves at least one of its corners not
    // beyond.
    const struct
    {
        const char* name;
        float t[9];
        int expected; // 0 inside, 1 outside
    } cases[] = {
        {"corner on a face", {0.5f, 0, 0, 2, 0, 0, 2, 1, 0}, 0},
        {"corner inside", {3, 3, 3, 0.1f, 0.1f, 0.1f, 3, -3, 3}, 0},
        {"large through the origin (diagonal step)", {-10, -10, 0, 10, -10, 0, 0, 10, 0}, 0},
        {"tilted through the origin", {-10, -10, -5, 10, -10, 5, 0, 10, 0}, 0},
        {"tilted, passing beside", {-10, -10, -5, 10, -10, 5, 0, 10, 2}, 1},
        {"beyond x = 0.6", {0.6f, -3, -3, 0.7f, 3, -3, 0.8f, 0, 3}, 1},
        {"edge bit x + y", {0.6f, 0.45f, 0, 0.45f, 0.6f, 0, 0.7f, 0.7f, 0}, 1},
        {"corner bit x + y + z", {0.55f, 0.55f, 0.45f, 0.45f, 0.55f, 0.55f, 0.55f, 0.45f, 0.55f}, 1},
        {"edge through two faces", {-2, 0.1f, 0.1f, 2, 0.1f, 0.1f, 2, 5, 0.1f}, 0},
        {"edge passing beside the cube", {-2, 0.7f, 0, 2, 0.7f, 0, 2, 5, 0}, 1},
        {"above the cube", {-10, -10, 3, 10, -10, 3, 0, 10, 3}, 1},
        {"small triangle near a corner outside", {0.6f, 0.6f, 0.6f, 0.7f, 0.6f, 0.6f, 0.6f, 0.7f, 0.6f}, 1},
    };
    for (const auto& c : cases)
    {
        const float* t = c.t;
        EXPECT_EQ(c.expected, TriangleCubeIntersection(t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8])) << c.name;
        // Corner order does not matter.
        EXPECT_EQ(c.expected, TriangleCubeIntersection(t[6], t[7], t[8], t[0], t[1], t[2], t[3], t[4], t[5])) << c.name;
    }
}

TEST(GeometryTest, TriangleAgainstBoxes)
{
    // The box from (10, 0, 0) to (14, 2, 2): a triangle is mapped onto the unit cube.
    const float box[6] = {10, 0, 0, 14, 2, 2};
    const D3DXVECTOR3 lo(10, 0, 0), hi(14, 2, 2);
    // TriangleIntersectsBox takes the box as six floats (minimum corner first) and the triangle as
    // nine floats. TriangleIntersectsBoxCorners accepts its corners in either order. A triangle
    // meeting only the face at x = 14 counts, while one that starts at x = 14.5 does not.
    const struct
    {
        const char* name;
        D3DXVECTOR3 t1, t2, t3;
        bool touches;
    } cases[] = {
        {"inside", {11, 1, 1}, {12, 1, 1}, {12, 1.5f, 1}, true},
        {"on the far face", {14, 1, 1}, {15, 1, 1}, {15, 2, 1}, true},
        {"crossing", {5, 1, 1}, {20, 1, 1}, {20, 5, 1}, true},
        {"beside", {5, 3, 1}, {20, 3, 1}, {20, 5, 1}, false},
        {"beyond", {14.5f, 0, 0}, {15, 2, 0}, {15, 0, 2}, false},
    };
    for (const auto& c : cases)
    {
        const float triangle[9] = {c.t1.x, c.t1.y, c.t1.z, c.t2.x, c.t2.y, c.t2.z, c.t3.x, c.t3.y, c.t3.z};
        EXPECT_EQ(c.touches, TriangleIntersectsBox(box, triangle)) << c.name;
        EXPECT_EQ(c.touches, TriangleIntersectsBoxCorners(hi, lo, c.t1, c.t2, c.t3)) << c.name;
        EXPECT_EQ(c.touches, TriangleIntersectsBoxCorners(lo, hi, c.t1, c.t2, c.t3)) << c.name; // mirrored
    }
}
