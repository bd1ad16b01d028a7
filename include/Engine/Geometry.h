#pragma once

#include <d3dx9math.h>

// Vertex layout read from an FVF code; offsets in bytes from the vertex start.
struct FvfLayout
{
    BYTE hasNormal;
    BYTE normalOffset;
    BYTE hasDiffuse;
    BYTE diffuseOffset;
    BYTE texCoordCount;
    BYTE texCoordOffset;
};

// The ray (t >= 0) meets the axis-aligned box.
bool IntersectRayBox(const D3DXVECTOR3& origin, const D3DXVECTOR3& direction, const D3DXVECTOR3& boxMin,
    const D3DXVECTOR3& boxMax);

// Yaw from +x towards +y in [-pi/2, 3pi/2); pitch below the x-y plane. Either output may be null.
void DirectionToYawPitch(const D3DXVECTOR3& direction, float* yaw, float* pitch);
D3DXVECTOR3 YawPitchToDirection(float yaw, float pitch);
// Angle between a and b along the shorter way round (not wrapped into a range).
float LerpAngle(float a, float b, float t);
D3DXVECTOR3 InterpolateDirection(const D3DXVECTOR3& from, const D3DXVECTOR3& to, float t);

bool SphereIntersectsBox(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax, float radius,
    const D3DXVECTOR3& centre);
// Sphere in world space against a box given in the matrix's local space.
bool SphereIntersectsTransformedBox(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax, float radius,
    const D3DXMATRIX& matrix, const D3DXVECTOR3& centre);

// Six planes, not normalised, in the order left, right, top, bottom, near, far.
void ExtractFrustumPlanes(D3DXPLANE planes[6], const D3DXMATRIX& matrix);
// A point is inside a plane when its distance is 0 or more. The distance output, when
// given, receives the smallest non-negative distance of the planes examined.
bool IsPointInFrustum(const D3DXPLANE planes[6], const D3DXVECTOR3& point, float* smallestDistance);

FvfLayout GetFvfLayout(DWORD fvf);

// out = in / |in| when |in| exceeds FLT_EPSILON, else out is left as it was. Returns out.
D3DXVECTOR3* Vec3NormalizeSafe(D3DXVECTOR3* out, const D3DXVECTOR3* in);
// in scaled by an approximate inverse length.
D3DXVECTOR3 Vec3NormalizeFast(const D3DXVECTOR3& in);

// The point through the space's matrix; as it is without one.
inline D3DXVECTOR3 TransformPointIn(const D3DXVECTOR3& point, const D3DXMATRIX* space)
{
    D3DXVECTOR3 placed = point;
    if (space)
        D3DXVec3TransformCoord(&placed, &point, space);
    return placed;
}

inline float PlaneDotCoord(const D3DXPLANE& plane, const D3DXVECTOR3& point)
{
    return plane.a * point.x + plane.b * point.y + plane.c * point.z + plane.d;
}

inline bool IsNearlyZero(float x)
{
    return x < 1e-5f && x > -1e-5f;
}

inline bool IsNaN(float x)
{
    return x != x;
}

inline bool IsNaN(double x)
{
    return x != x;
}

// Triangle against the cube of half size 0.5 centred at the origin: 0 inside (touching), 1 outside.
int TriangleCubeIntersection(float x1, float y1, float z1, float x2, float y2, float z2, float x3, float y3,
    float z3);
// box: minimum x, y, z then maximum x, y, z; triangle: three corners.
bool TriangleIntersectsBox(const float box[6], const float triangle[9]);
// The box given by two opposite corners, in either order.
bool TriangleIntersectsBoxCorners(const D3DXVECTOR3& a, const D3DXVECTOR3& b, const D3DXVECTOR3& t1,
    const D3DXVECTOR3& t2, const D3DXVECTOR3& t3);
