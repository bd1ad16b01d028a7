/*
 * Vector and matrix helpers for picking, culling and direction blending. They cover a ray against
 * an axis-aligned box, a sphere against a plain or transformed box, frustum planes taken from a
 * view-projection matrix, and conversion between a direction and a yaw/pitch pair. The pair
 * conversion is what InterpolateDirection relies on. The file also reads vertex component offsets
 * from an FVF code and provides two normalisation variants.
 */
#include "Engine/Geometry.h"

#include <xmmintrin.h>

#include <cfloat>
#include <cmath>

namespace
{
const float Pi = 3.1415927f;
const float TwoPi = 6.2831855f;
}

bool IntersectRayBox(const D3DXVECTOR3& origin, const D3DXVECTOR3& direction, const D3DXVECTOR3& boxMin,
    const D3DXVECTOR3& boxMax)
{
    // Slab test: the entry and exit distances along the ray are narrowed axis by axis, and the ray
    // hits once the span stays non-empty and ends at or ahead of the origin.
    float tmin = -FLT_MAX;
    float tmax = FLT_MAX;
    for (int axis = 0; axis < 3; ++axis)
    {
        const float o = origin[axis];
        const float d = direction[axis];
        const float lo = boxMin[axis];
        const float hi = boxMax[axis];
        // A direction this close to zero on an axis counts as parallel, so the ray can only hit if
        // the origin already lies between that axis's planes.
        if (std::fabs(d) < 1e-5f)
        {
            if (o < lo || o > hi)
                return false;
            continue;
        }
        // The origin lies outside this slab and moves away from it, so the ray can never enter.
        if ((o < lo && d < 0.0f) || (o > hi && d > 0.0f))
            return false;
        const float inverse = 1.0f / d;
        float t1 = (lo - o) * inverse;
        float t2 = (hi - o) * inverse;
        if (t1 > t2)
        {
            float swap = t1;
            t1 = t2;
            t2 = swap;
        }
        if (t1 > tmin)
            tmin = t1;
        if (t2 < tmax)
            tmax = t2;
        // An empty span means no point is inside every slab; tmax below zero means the box is
        // wholly behind the origin.
        if (tmin > tmax || tmax < 0.0f)
            return false;
    }
    // An origin inside the box passes too, since tmin may stay negative.
    return true;
}

void DirectionToYawPitch(const D3DXVECTOR3& direction, float* yaw, float* pitch)
{
    if (yaw)
    {
        // Yaw comes from the XY projection: asin gives -pi/2..pi/2, and mirroring for negative x
        // widens the range to -pi/2..3pi/2, so (-1,0,0) gives pi and (0,1,0) gives pi/2.
        float angle = std::asin(direction.y / std::sqrt(direction.x * direction.x + direction.y * direction.y));
        // A purely vertical direction has no XY length, so the division yields NaN and yaw falls
        // back to 0.
        if (IsNaN(angle))
            angle = 0.0f;
        else if (direction.x < 0.0f)
            angle = Pi - angle;
        *yaw = angle;
    }
    if (pitch)
    {
        // Pitch is positive for downward z; a z outside -1..1 would make asin NaN, which is
        // replaced by 0.
        float angle = -std::asin(direction.z);
        *pitch = IsNaN(angle) ? 0.0f : angle;
    }
}

D3DXVECTOR3 YawPitchToDirection(float yaw, float pitch)
{
    D3DXMATRIX rotationY, rotationZ, rotation;
    // Rotating the x axis by pitch about Y and then by yaw about Z gives (cos p cos y, cos p sin
    // y, -sin p), which undoes DirectionToYawPitch for unit vectors.
    D3DXMatrixRotationY(&rotationY, pitch);
    D3DXMatrixRotationZ(&rotationZ, yaw);
    D3DXMatrixMultiply(&rotation, &rotationY, &rotationZ);
    const D3DXVECTOR3 axis(1.0f, 0.0f, 0.0f);
    D3DXVECTOR3 direction;
    D3DXVec3TransformCoord(&direction, &axis, &rotation);
    return direction;
}

float LerpAngle(float a, float b, float t)
{
    float d = b - a;
    // The difference is folded to the shorter way round: from 0.1 to 6.0 the step becomes about
    // -0.383, so t = 1 lands on 6.0 - 2pi.
    if (std::fabs(d) > Pi)
        d = (d < 0.0f ? 1.0f : -1.0f) * (TwoPi - std::fabs(d));
    return a + d * t;
}

// Both inputs are normalised, then yaw and pitch are blended separately along their shorter arcs,
// so the result is always a unit vector.
D3DXVECTOR3 InterpolateDirection(const D3DXVECTOR3& from, const D3DXVECTOR3& to, float t)
{
    D3DXVECTOR3 a, b;
    D3DXVec3Normalize(&a, &from);
    D3DXVec3Normalize(&b, &to);
    float yawA, pitchA, yawB, pitchB;
    DirectionToYawPitch(a, &yawA, &pitchA);
    DirectionToYawPitch(b, &yawB, &pitchB);
    return YawPitchToDirection(LerpAngle(yawA, yawB, t), LerpAngle(pitchA, pitchB, t));
}

bool SphereIntersectsBox(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax, float radius,
    const D3DXVECTOR3& centre)
{
    // Squared distance from the centre to the nearest point of the box; axes where the centre lies
    // inside add nothing.
    float distance = 0.0f;
    for (int axis = 0; axis < 3; ++axis)
    {
        const float c = centre[axis];
        if (c < boxMin[axis])
            distance += (c - boxMin[axis]) * (c - boxMin[axis]);
        else if (c > boxMax[axis])
            distance += (c - boxMax[axis]) * (c - boxMax[axis]);
    }
    // Touching counts: a box spanning 0..1 and a sphere of radius 1 at (2,0.5,0.5) give distance
    // 1, which passes.
    return distance <= radius * radius;
}

bool SphereIntersectsTransformedBox(const D3DXVECTOR3& boxMin, const D3DXVECTOR3& boxMax, float radius,
    const D3DXMATRIX& matrix, const D3DXVECTOR3& centre)
{
    // The local radius is the length that the inverse matrix gives a world offset of radius along
    // z, so the box's own space is tested with its own scale.
    static const D3DXVECTOR3 Offset(0.0f, 0.0f, 1.0f);
    D3DXMATRIX inverse;
    D3DXMatrixInverse(&inverse, nullptr, &matrix);
    D3DXVECTOR3 localCentre, localEdge;
    const D3DXVECTOR3 edge = centre + radius * Offset;
    D3DXVec3TransformCoord(&localCentre, &centre, &inverse);
    D3DXVec3TransformCoord(&localEdge, &edge, &inverse);
    const D3DXVECTOR3 span = localEdge - localCentre;
    return SphereIntersectsBox(boxMin, boxMax, D3DXVec3Length(&span), localCentre);
}

void ExtractFrustumPlanes(D3DXPLANE planes[6], const D3DXMATRIX& m)
{
    // left, right, top, bottom, near, far
    planes[0] = D3DXPLANE(m._14 + m._11, m._24 + m._21, m._34 + m._31, m._44 + m._41);
    planes[1] = D3DXPLANE(m._14 - m._11, m._24 - m._21, m._34 - m._31, m._44 - m._41);
    planes[2] = D3DXPLANE(m._14 - m._12, m._24 - m._22, m._34 - m._32, m._44 - m._42);
    planes[3] = D3DXPLANE(m._14 + m._12, m._24 + m._22, m._34 + m._32, m._44 + m._42);
    // The near plane uses the third column alone because this clip space keeps z between 0 and w;
    // the planes are not normalised.
    planes[4] = D3DXPLANE(m._13, m._23, m._33, m._43);
    planes[5] = D3DXPLANE(m._14 - m._13, m._24 - m._23, m._34 - m._33, m._44 - m._43);
}

bool IsPointInFrustum(const D3DXPLANE planes[6], const D3DXVECTOR3& point, float* smallestDistance)
{
    if (smallestDistance)
        *smallestDistance = FLT_MAX;
    for (int i = 0; i < 6; ++i)
    {
        // Since the planes are not normalised, s is a scaled distance, and the smallest one
        // reported is in those scaled units.
        const float s = PlaneDotCoord(planes[i], point);
        // On the first failing plane the function returns early, so *smallestDistance then holds
        // only the minimum over the planes checked so far.
        if (s < 0.0f)
            return false;
        if (smallestDistance && s < *smallestDistance)
            *smallestDistance = s;
    }
    return true;
}

FvfLayout GetFvfLayout(DWORD fvf)
{
    FvfLayout layout = {};
    // Offsets assume a 12-byte position first; a normal adds 12 more, so XYZ|NORMAL|DIFFUSE|TEX1
    // gives normal 12, diffuse 24, texture coordinates 28 and a count of 1.
    layout.normalOffset = 12;
    layout.hasNormal = (fvf & D3DFVF_NORMAL) ? 1 : 0;
    const BYTE afterNormal = layout.hasNormal ? 24 : 12;
    layout.diffuseOffset = afterNormal;
    layout.texCoordOffset = afterNormal;
    layout.texCoordCount = static_cast<BYTE>((fvf >> 8) & 0xF);
    // Diffuse and specular move the texture offset, and diffuse sets hasDiffuse, only when the
    // format has texture coordinates.
    if (layout.texCoordCount != 0)
    {
        if (fvf & D3DFVF_DIFFUSE)
        {
            layout.hasDiffuse = 1;
            layout.texCoordOffset += 4;
        }
        if (fvf & D3DFVF_SPECULAR)
            layout.texCoordOffset += 4;
    }
    return layout;
}

D3DXVECTOR3* Vec3NormalizeSafe(D3DXVECTOR3* out, const D3DXVECTOR3* in)
{
    const float length = D3DXVec3Length(in);
    // Below FLT_EPSILON *out is left as it was, not written.
    if (length > FLT_EPSILON)
        *out = *in / length;
    return out;
}

D3DXVECTOR3 Vec3NormalizeFast(const D3DXVECTOR3& in)
{
    const float length = std::sqrt(in.x * in.x + in.y * in.y + in.z * in.z);
    const __m128 l = _mm_set_ss(length);
    // The reciprocal estimate is coarse; the Newton step below roughly doubles its accurate bits
    // before the three components are scaled.
    const __m128 estimate = _mm_rcp_ss(l);
    // One Newton step: 2r - r*r*l.
    const __m128 refined = _mm_sub_ss(_mm_add_ss(estimate, estimate), _mm_mul_ss(_mm_mul_ss(estimate, estimate), l));
    const float r = _mm_cvtss_f32(refined);
    return D3DXVECTOR3(in.x * r, in.y * r, in.z * r);
}
