// Triangle against the unit cube, after D. Voorhies' test with the revised
// point-in-triangle sign test.
#include "Engine/Geometry.h"

#include <algorithm>
#include <cmath>

namespace
{
// Return codes of every test here: 0 for touching the cube, 1 for clear of it.
const int Inside = 0;
const int Outside = 1;

struct Point
{
    float x, y, z;
};

// One bit per face of the cube [-0.5, 0.5]^3 that the point lies strictly beyond; 0 means inside
// or on the surface. (0.7, 0, -0.6) gives 0x01 | 0x20 = 0x21.
unsigned FaceCode(const Point& p)
{
    unsigned code = 0;
    if (p.x > 0.5f) code |= 0x01;
    if (p.x < -0.5f) code |= 0x02;
    if (p.y > 0.5f) code |= 0x04;
    if (p.y < -0.5f) code |= 0x08;
    if (p.z > 0.5f) code |= 0x10;
    if (p.z < -0.5f) code |= 0x20;
    return code;
}

// Twelve bits for the planes ±a ± b = 1 that cut off the cube's edges: (0.6, 0.6, 0) sets bit 0,
// as x + y = 1.2 > 1.
unsigned EdgeCode(const Point& p)
{
    const float sums[12] = {p.x + p.y, p.x - p.y, -p.x + p.y, -p.x - p.y, p.x + p.z, p.x - p.z, -p.x + p.z,
        -p.x - p.z, p.y + p.z, p.y - p.z, -p.y + p.z, -p.y - p.z};
    unsigned code = 0;
    for (int i = 0; i < 12; ++i)
    {
        if (sums[i] > 1.0f)
            code |= 1u << i;
    }
    return code;
}

// Eight bits for the planes ±x ± y ± z = 1.5 that cut off the corners: (0.6, 0.6, 0.6) sets bit 0,
// as the sum is 1.8.
unsigned CornerCode(const Point& p)
{
    const float sums[8] = {p.x + p.y + p.z, p.x + p.y - p.z, p.x - p.y + p.z, p.x - p.y - p.z, -p.x + p.y + p.z,
        -p.x + p.y - p.z, -p.x - p.y + p.z, -p.x - p.y - p.z};
    unsigned code = 0;
    for (int i = 0; i < 8; ++i)
    {
        if (sums[i] > 1.5f)
            code |= 1u << i;
    }
    return code;
}

// The point at t along p1-p2 lies on the face whose other five bits are masked.
int CheckPoint(const Point& p1, const Point& p2, float t, unsigned mask)
{
    // The face's own bit is masked out, so a point rounded just past the plane it was put on still
    // counts; 0x3e leaves out 0x01, x > 0.5.
    const Point p = {p1.x + t * (p2.x - p1.x), p1.y + t * (p2.y - p1.y), p1.z + t * (p2.z - p1.z)};
    return (FaceCode(p) & mask) ? Outside : Inside;
}

// For each face bit in faces, the segment's crossing of that face plane is tested against the
// other faces. Callers pass only pairs with no shared bit, so for each bit one end is beyond the
// face and the other is not, and the divisor is never zero.
int CheckLine(const Point& p1, const Point& p2, unsigned faces)
{
    if ((faces & 0x01) && CheckPoint(p1, p2, (0.5f - p1.x) / (p2.x - p1.x), 0x3e) == Inside)
        return Inside;
    if ((faces & 0x02) && CheckPoint(p1, p2, (-0.5f - p1.x) / (p2.x - p1.x), 0x3d) == Inside)
        return Inside;
    if ((faces & 0x04) && CheckPoint(p1, p2, (0.5f - p1.y) / (p2.y - p1.y), 0x3b) == Inside)
        return Inside;
    if ((faces & 0x08) && CheckPoint(p1, p2, (-0.5f - p1.y) / (p2.y - p1.y), 0x37) == Inside)
        return Inside;
    if ((faces & 0x10) && CheckPoint(p1, p2, (0.5f - p1.z) / (p2.z - p1.z), 0x2f) == Inside)
        return Inside;
    if ((faces & 0x20) && CheckPoint(p1, p2, (-0.5f - p1.z) / (p2.z - p1.z), 0x1f) == Inside)
        return Inside;
    return Outside;
}

struct DVector
{
    double x, y, z;
};

DVector Sub(const Point& a, const Point& b)
{
    return {double(a.x) - b.x, double(a.y) - b.y, double(a.z) - b.z};
}

DVector Cross(const DVector& a, const DVector& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Bit per axis for "below eps" (low three) and "above -eps" (high three).
unsigned SignCode(const DVector& v)
{
    const double Eps = 0.0001;
    // (1, 0, -1) gives 32 | 2 | 16 | 1 = 51; a component near zero sets both its bits.
    return (v.x < Eps ? 4u : 0u) | (v.x > -Eps ? 32u : 0u) | (v.y < Eps ? 2u : 0u) | (v.y > -Eps ? 16u : 0u) |
        (v.z < Eps ? 1u : 0u) | (v.z > -Eps ? 8u : 0u);
}

int PointInTriangle(const Point& p, const Point& t1, const Point& t2, const Point& t3)
{
    if (p.x > std::max({t1.x, t2.x, t3.x}) || p.y > std::max({t1.y, t2.y, t3.y}) ||
        p.z > std::max({t1.z, t2.z, t3.z}))
        return Outside;
    if (p.x < std::min({t1.x, t2.x, t3.x}) || p.y < std::min({t1.y, t2.y, t3.y}) ||
        p.z < std::min({t1.z, t2.z, t3.z}))
        return Outside;
    const unsigned s1 = SignCode(Cross(Sub(t2, t3), Sub(t2, p)));
    const unsigned s2 = SignCode(Cross(Sub(t3, t1), Sub(t3, p)));
    const unsigned s3 = SignCode(Cross(Sub(t1, t2), Sub(t1, p)));
    // p is inside when the three cross products point the same way; a shared bit means that on
    // some axis all three agree in sign within Eps.
    return (s1 & s2 & s3) ? Inside : Outside;
}
}

// Tests from cheapest to costliest: a vertex inside, all vertices beyond one face, edge or corner
// plane, a triangle edge crossing a face, then a cube diagonal crossing the triangle.
int TriangleCubeIntersection(float x1, float y1, float z1, float x2, float y2, float z2, float x3, float y3,
    float z3)
{
    const Point t1 = {x1, y1, z1};
    const Point t2 = {x2, y2, z2};
    const Point t3 = {x3, y3, z3};

    // A corner inside the cube.
    unsigned v1 = FaceCode(t1);
    if (v1 == 0)
        return Inside;
    unsigned v2 = FaceCode(t2);
    if (v2 == 0)
        return Inside;
    unsigned v3 = FaceCode(t3);
    if (v3 == 0)
        return Inside;

    // All corners beyond one face, edge or corner plane.
    if (v1 & v2 & v3)
        return Outside;
    // Edge bits go to 8..19 and corner bits to 24..31 beside the face bits, so one AND finds a
    // plane that all three vertices lie beyond.
    v1 |= EdgeCode(t1) << 8;
    v2 |= EdgeCode(t2) << 8;
    v3 |= EdgeCode(t3) << 8;
    if (v1 & v2 & v3)
        return Outside;
    v1 |= CornerCode(t1) << 24;
    v2 |= CornerCode(t2) << 24;
    v3 |= CornerCode(t3) << 24;
    if (v1 & v2 & v3)
        return Outside;

    // A triangle edge through a cube face.
    if ((v1 & v2) == 0 && CheckLine(t1, t2, v1 | v2) == Inside)
        return Inside;
    if ((v1 & v3) == 0 && CheckLine(t1, t3, v1 | v3) == Inside)
        return Inside;
    if ((v2 & v3) == 0 && CheckLine(t2, t3, v2 | v3) == Inside)
        return Inside;

    // A cube diagonal through the triangle.
    const Point e12 = {t1.x - t2.x, t1.y - t2.y, t1.z - t2.z};
    const Point e13 = {t1.x - t3.x, t1.y - t3.y, t1.z - t3.z};
    // n is the triangle's normal and d = n·t1, so its plane is n·p = d.
    const Point n = {e12.y * e13.z - e12.z * e13.y, e12.z * e13.x - e12.x * e13.z, e12.x * e13.y - e12.y * e13.x};
    const float d = n.x * t1.x + n.y * t1.y + n.z * t1.z;
    static const float Diagonals[4][3] = {{1, 1, 1}, {1, 1, -1}, {1, -1, 1}, {1, -1, -1}};
    for (const auto& diagonal : Diagonals)
    {
        const float denominator = n.x * diagonal[0] + n.y * diagonal[1] + n.z * diagonal[2];
        if (std::fabs(denominator) > 0.0001f)
        {
            // s solves n·(s·diagonal) = d; since the diagonal's parts are ±1, |s| <= 0.5 keeps the
            // hit inside the cube. Diagonals nearly parallel to the plane are skipped.
            const float s = d / denominator;
            const Point hit = {s * diagonal[0], s * diagonal[1], s * diagonal[2]};
            if (std::fabs(s) <= 0.5f && PointInTriangle(hit, t1, t2, t3) == Inside)
                return Inside;
        }
    }
    return Outside;
}

// Maps the triangle into the unit cube's frame: each coordinate minus the middle of box[axis] and
// box[3 + axis], divided by their difference. With bounds 0 and 4, x = 3 maps to 0.25; swapped
// bounds flip the axis, which the symmetric cube does not notice.
bool TriangleIntersectsBox(const float box[6], const float triangle[9])
{
    float mapped[9];
    for (int corner = 0; corner < 3; ++corner)
    {
        for (int axis = 0; axis < 3; ++axis)
        {
            const float a = box[3 + axis];
            const float b = box[axis];
            mapped[corner * 3 + axis] = (triangle[corner * 3 + axis] - (a + b) / 2.0f) / (a - b);
        }
    }
    return TriangleCubeIntersection(mapped[0], mapped[1], mapped[2], mapped[3], mapped[4], mapped[5], mapped[6],
               mapped[7], mapped[8]) == Inside;
}

// Same mapping, with a and b as the two box corners.
bool TriangleIntersectsBoxCorners(const D3DXVECTOR3& a, const D3DXVECTOR3& b, const D3DXVECTOR3& t1,
    const D3DXVECTOR3& t2, const D3DXVECTOR3& t3)
{
    const D3DXVECTOR3 centre = (a + b) / 2.0f;
    const D3DXVECTOR3 extent = a - b;
    const D3DXVECTOR3* corners[3] = {&t1, &t2, &t3};
    float mapped[9];
    for (int corner = 0; corner < 3; ++corner)
    {
        for (int axis = 0; axis < 3; ++axis)
            mapped[corner * 3 + axis] = ((*corners[corner])[axis] - centre[axis]) / extent[axis];
    }
    return TriangleCubeIntersection(mapped[0], mapped[1], mapped[2], mapped[3], mapped[4], mapped[5], mapped[6],
               mapped[7], mapped[8]) == Inside;
}
