/*
 * Describes a unit's movement path as one of four shapes chosen by m_type: a Bezier spline, a
 * polyline with accumulated distances, a straight segment or a circular arc. GetPositionOnPath is
 * the core query; besides the point at a distance it records the current position and direction,
 * which BuildIntermediatePath and TransformPoints reuse. Builders fill one shape each, routing
 * over a surface's regular net when needed. Points may be stored in a local space kept in m_space,
 * and SetSpace and CarryInto switch it, CarryInto re-expressing the stored points. Free functions
 * draw debug markers, collect routes over a surface and build a rounded outline around a segment.
 */
#include "Engine/Path.h"

#include "Engine/DebugInfo.h"
#include "Engine/Geometry.h"
#include "Engine/Log.h"
#include "Engine/RegularNet.h"
#include "Engine/Surface.h"

#include <algorithm>
#include <cmath>

namespace
{
const float PathPi = 3.1415927f;
const float HalfPi = 1.5707964f;

float Length(const D3DXVECTOR3& v)
{
    return D3DXVec3Length(&v);
}

// A zero vector stays zero.
D3DXVECTOR3 Normalized(const D3DXVECTOR3& v)
{
    const float length = Length(v);
    if (!(length > 0.0f))
        return D3DXVECTOR3(0.0f, 0.0f, 0.0f);
    return v / length;
}

D3DXVECTOR3 Cross(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    D3DXVECTOR3 out;
    D3DXVec3Cross(&out, &a, &b);
    return out;
}

// atan2 of the cross-product length and the dot product gives the unsigned angle in 0..pi,
// accurate near 0 and pi too.
float AngleBetween(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    return std::atan2(Length(Cross(a, b)), D3DXVec3Dot(&a, &b));
}

D3DXCOLOR Colour255(float r, float g, float b, float a)
{
    return D3DXCOLOR(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f);
}
} // namespace

CPath::CPath()
    : m_pSurface(nullptr), m_straightEnd(0.0f, 0.0f, 0.0f), m_straightStart(0.0f, 0.0f, 0.0f),
      m_currentPosition(0.0f, 0.0f, 0.0f), m_currentDirection(0.0f, 0.0f, 0.0f), m_type(TypeNone),
      m_arcCentre(0.0f, 0.0f, 0.0f), m_fArcRadius(0.0f), m_fArcStartAngle(0.0f), m_fArcSweep(0.0f),
      m_arcSide(ArcClockwise), m_bUseSurface(true), m_bLoop(false), m_bSmooth(true), m_bInSpace(false)
{
    D3DXMatrixIdentity(&m_space);
}

CPath::~CPath() = default;

// Keeps the surface, space and flags; only the shape and its point lists are cleared.
void CPath::Reset()
{
    m_type = TypeNone;
    m_nodes.clear();
    m_polyline.clear();
    m_bezier.Clear();
}

// For a polyline the accumulated distance of its last point; for an arc sweep times radius with
// the sweep in radians, e.g. a quarter turn of radius 20 is about 31.4.
float CPath::GetLength()
{
    switch (m_type)
    {
    case TypeSpline:
        return m_bezier.GetLength();
    case TypePolyline:
        return m_polyline.empty() ? 0.0f : m_polyline.back().m_fDistance;
    case TypeStraight:
        return Length(m_straightEnd - m_straightStart);
    case TypeArc:
        return m_fArcSweep * m_fArcRadius;
    default:
        return 0.0f;
    }
}

// Hands the point to the surface, with the path's space, only while surface use is on; its boolean
// answer is not used here.
void CPath::PutOnSurface(D3DXVECTOR3* point)
{
    if (m_bUseSurface && m_pSurface)
        m_pSurface->ValidatePositionIn(GetSpace(), point);
}

void CPath::SetSpace(const D3DXMATRIX* space)
{
    // The identity (a unit under the scene's root) is the world.
    if (space)
        m_space = *space;
    else
        D3DXMatrixIdentity(&m_space);
    m_bInSpace = !D3DXMatrixIsIdentity(&m_space);
}

// Re-expresses every stored point in the given space (null meaning the world) and makes it the
// path's space. Arcs and a space without an inverse fail with the path untouched. The carry matrix
// is current times the inverse of wanted in D3DX's row-vector order: points go from the old space
// to the world, then into the new one.
bool CPath::CarryInto(const D3DXMATRIX* space)
{
    D3DXMATRIX wanted;
    if (space)
        wanted = *space;
    else
        D3DXMatrixIdentity(&wanted);
    const D3DXMATRIX* current = GetSpace();
    const bool world = D3DXMatrixIsIdentity(&wanted);
    // Already in place when both are the world or the current space equals the wanted one.
    if (current ? !world && *current == wanted : world)
        return true;
    D3DXMATRIX carry, inverse;
    if (m_type == TypeArc || !D3DXMatrixInverse(&inverse, nullptr, &wanted))
        return false;
    if (current)
        carry = *current * inverse;
    else
        carry = inverse;
    TransformPoints(carry);
    SetSpace(&wanted);
    return true;
}

// Applies matrix to every stored point and to the current position; the direction goes through the
// matrix without translation and is renormalised, since the matrix may scale.
void CPath::TransformPoints(const D3DXMATRIX& matrix)
{
    const auto point = [&matrix](const D3DXVECTOR3& p) {
        D3DXVECTOR3 out;
        D3DXVec3TransformCoord(&out, &p, &matrix);
        return out;
    };
    // Lists are rebuilt in the storage they have.
    if (m_type == TypeSpline)
    {
        // Copied out first because Clear empties the spline they are read from; m_carriedPoints
        // keeps its capacity between calls.
        m_carriedPoints.assign(m_bezier.GetPoints().begin(), m_bezier.GetPoints().end());
        m_bezier.Clear();
        for (const D3DXVECTOR3& p : m_carriedPoints)
            m_bezier.AddPoint(point(p));
    }
    else if (m_type == TypePolyline)
    {
        float distance = 0.0f;
        // Distances are summed anew because a scaling matrix changes each piece's length;
        // m_polyline[i - 1] already holds the transformed point when it is read.
        for (size_t i = 0; i < m_polyline.size(); ++i)
        {
            const D3DXVECTOR3 p = point(m_polyline[i].m_position);
            if (i > 0)
                distance += Length(p - m_polyline[i - 1].m_position);
            m_polyline[i] = TPolylinePoint{distance, p};
        }
    }
    else if (m_type == TypeStraight)
    {
        m_straightStart = point(m_straightStart);
        m_straightEnd = point(m_straightEnd);
    }
    m_currentPosition = point(m_currentPosition);
    D3DXVECTOR3 direction;
    D3DXVec3TransformNormal(&direction, &m_currentDirection, &matrix);
    m_currentDirection = Normalized(direction);
}

// Writes the point at *distance and updates the current position, and for every shape but straight
// also the current direction. True only when the distance lies on the path; past the end most
// shapes still give the end point but return false. On a loop the distance is wrapped first and
// written back, e.g. 130 on a path of 50 becomes 30, while exactly 50 stays 50.
bool CPath::GetPositionOnPath(float* distance, D3DXVECTOR3* point)
{
    if (m_type != TypeNone && m_bLoop)
    {
        // A path of length 0 has nothing to wrap around.
        const float length = GetLength();
        if (length > 0.0f && *distance > length)
            *distance = std::fmod(*distance, length);
    }
    const float d = *distance;
    switch (m_type)
    {
    case TypeSpline:
    {
        const float length = m_bezier.GetLength();
        D3DXVECTOR3 position;
        bool found;
        if (d > length)
        {
            if (!m_bezier.GetPoint(length, &position))
                return false;
            found = false;
        }
        else if (!m_bezier.GetPoint(d, &position))
            return false;
        else
            found = true;
        *point = position;
        m_currentPosition = position;
        m_currentDirection = m_bezier.GetPath().GetDirection();
        return found;
    }
    case TypePolyline:
    {
        if (m_polyline.size() < 2)
            return false;
        // Past the last distance the point is the last vertex and the direction is that of the
        // final piece.
        if (d > m_polyline.back().m_fDistance)
        {
            const TPolylinePoint& last = m_polyline.back();
            *point = last.m_position;
            m_currentPosition = last.m_position;
            m_currentDirection = Normalized(last.m_position - m_polyline[m_polyline.size() - 2].m_position);
            return false;
        }
        for (size_t i = 1; i < m_polyline.size(); ++i)
        {
            if (m_polyline[i].m_fDistance > d)
            {
                const TPolylinePoint& a = m_polyline[i - 1];
                const TPolylinePoint& b = m_polyline[i];
                // Example: a at distance 10, b at 30 and d 15 weigh a by 0.75 and b by 0.25, a
                // quarter of the way along the piece.
                const float span = b.m_fDistance - a.m_fDistance;
                // Before a first piece of length 0 there is only its point.
                if (span > 0.0f)
                    *point = a.m_position * ((b.m_fDistance - d) / span) + b.m_position * ((d - a.m_fDistance) / span);
                else
                    *point = a.m_position;
                m_currentPosition = *point;
                m_currentDirection = Normalized(b.m_position - a.m_position);
                return true;
            }
        }
        return false;
    }
    case TypeStraight:
    {
        const D3DXVECTOR3 v = m_straightEnd - m_straightStart;
        const float length = Length(v);
        // A zero-length straight path has no direction, so the old direction is kept and false
        // returned.
        if (m_straightStart == m_straightEnd)
        {
            *point = m_straightStart;
            m_currentPosition = *point;
            return false;
        }
        // Beyond the end the point stops at the end and false is returned.
        const bool found = length > d;
        *point = m_straightStart + Normalized(v) * (found ? d : length);
        PutOnSurface(point);
        m_currentPosition = *point;
        return found;
    }
    case TypeArc:
    {
        // The angle travelled in radians: radius 10 and d 5 give 0.5, subtracted from the start
        // angle for clockwise arcs, added otherwise; a distance at or past the sweep returns false
        // with point untouched.
        const float a = d / m_fArcRadius;
        if (!(a < m_fArcSweep))
            return false;
        D3DXVECTOR3 position = *point;
        float s = 0.0f;
        if (m_arcSide == ArcClockwise || m_arcSide == ArcCounterClockwise)
        {
            const float angle = m_arcSide == ArcClockwise ? m_fArcStartAngle - a : m_fArcStartAngle + a;
            position.x = std::cos(angle) * m_fArcRadius + m_arcCentre.x;
            position.y = std::sin(angle) * m_fArcRadius + m_arcCentre.y;
            s = m_arcSide == ArcClockwise ? 1.0f : -1.0f;
        }
        else
        {
            position.x = 0.0f;
            position.y = 0.0f;
        }
        if (m_bUseSurface && m_pSurface && !m_pSurface->ValidatePositionIn(GetSpace(), &position))
            return false;
        *point = position;
        m_currentPosition = position;
        // The tangent is the radius vector crossed with plus or minus Z, the sign following the
        // turning side.
        m_currentDirection = Normalized(Cross(position - m_arcCentre, D3DXVECTOR3(0.0f, 0.0f, s)));
        return true;
    }
    default:
        return false;
    }
}

// from and target are in the path's space. The route ends at the net node under target, then at
// target's own x and y with that node's height; m_bLoop is cleared even when routing fails.
bool CPath::BuildTo(const D3DXVECTOR3& from, const D3DXVECTOR3& target)
{
    m_bLoop = false;
    // The route is found in the world and carried into the path's space.
    const D3DXMATRIX* space = GetSpace();
    D3DXMATRIX inverse;
    if (space && !D3DXMatrixInverse(&inverse, nullptr, space))
    {
        PrintToLog(&g_Log, "Error at function CPath::BuildTo, the path's space has no inverse.\n");
        return false;
    }
    const D3DXVECTOR3 worldFrom = TransformPointIn(from, space), worldTarget = TransformPointIn(target, space);
    NetNode* node = m_pSurface ? m_pSurface->GetNodeAt(worldTarget.x, worldTarget.y) : nullptr;
    if (!node)
        return false;
    if (!BuildFromPosition(worldFrom, node))
        return false;
    const D3DXVECTOR3 end(worldTarget.x, worldTarget.y, node->position.z);
    if (m_type == TypeSpline)
        m_bezier.AddPoint(end);
    else if (m_type == TypePolyline)
    {
        const float dx = end.x - node->position.x, dy = end.y - node->position.y;
        const float horizontal = std::sqrt(dx * dx + dy * dy);
        // The end is added only when it differs horizontally from the last node, so no zero-length
        // piece follows, and its distance counts only that horizontal gap.
        if (horizontal > 0.0f)
            m_polyline.push_back(TPolylinePoint{m_polyline.back().m_fDistance + horizontal, end});
    }
    if (space)
        TransformPoints(inverse);
    return true;
}

// Distances accumulate 3D lengths: points (0,0,0), (3,4,0) and (3,4,12) get 0, 5 and 18.
void CPath::AppendPolylinePoint(const D3DXVECTOR3& point)
{
    const float distance = m_polyline.empty() ? 0.0f : m_polyline.back().m_fDistance +
                                                           Length(point - m_polyline.back().m_position);
    m_polyline.push_back(TPolylinePoint{distance, point});
}

// Six or more nodes give a spline through from and the inner nodes; fewer give a polyline through
// from and every node. Example: eight nodes give a spline of seven points. Every failure leaves
// the type at TypeNone.
bool CPath::BuildFromPosition(const D3DXVECTOR3& from, NetNode* target)
{
    m_bLoop = false;
    m_type = TypeNone;
    if (!target || !m_pSurface || !m_pSurface->IsBuilt())
        return false;
    m_nodes.clear();
    if (!m_pSurface->GetNet().FindPathFromPosition(from, target, m_nodes, m_bSmooth))
        return false;
    const size_t count = m_nodes.size();
    if (count == 0)
        return false;
    if (count >= 6)
    {
        m_type = TypeSpline;
        m_bezier.Clear();
        m_bezier.AddPoint(from);
        // The first node lies next to the start; the caller adds the exact target.
        for (size_t i = 1; i + 1 < count; ++i)
            m_bezier.AddPoint(m_nodes[i]->position);
    }
    else
    {
        m_type = TypePolyline;
        m_polyline.clear();
        AppendPolylinePoint(from);
        for (NetNode* node : m_nodes)
            AppendPolylinePoint(node->position);
    }
    return true;
}

// Always succeeds; with equal points the previous direction is kept.
bool CPath::BuildStraight(const D3DXVECTOR3& from, const D3DXVECTOR3& to)
{
    m_bLoop = false;
    m_straightStart = from;
    m_straightEnd = to;
    m_type = TypeStraight;
    if (from != to)
        m_currentDirection = Normalized(to - from);
    return true;
}

// Eleven spline points from start to end around centre: nine intermediate steps of a tenth of the
// angle between them, the radius blended linearly, e.g. radii 10 and 20 give 15 halfway. The sweep
// is at most pi, so the path takes the shorter way round.
bool CPath::BuildRoundPath(const D3DXVECTOR3& start, const D3DXVECTOR3& centre, const D3DXVECTOR3& end)
{
    m_bLoop = false;
    m_type = TypeSpline;
    m_bezier.Clear();
    D3DXVECTOR3 a = start - centre, b = end - centre;
    const float radiusA = Length(a), radiusB = Length(b);
    a = Normalized(a);
    b = Normalized(b);
    const float sweep = AngleBetween(a, b);
    // b turned a quarter clockwise: when a lies on its side, the way to b turns anticlockwise.
    const D3DXVECTOR3 c(b.y, -b.x, 0.0f);
    // Example: a = (1,0,0) and b = (0,1,0) give c = (1,0,0), an angle of 0 and sign +1, and a
    // positive turn about Z carries a onto b.
    const float sign = AngleBetween(c, a) < HalfPi ? 1.0f : -1.0f;
    m_bezier.AddPoint(start);
    for (int i = 1; i <= 9; ++i)
    {
        const float f = static_cast<float>(i) / 10.0f;
        D3DXMATRIX rotation;
        D3DXMatrixRotationZ(&rotation, sign * static_cast<float>(i) * sweep / 10.0f);
        D3DXVECTOR3 turned;
        D3DXVec3TransformNormal(&turned, &a, &rotation);
        m_bezier.AddPoint(centre + turned * ((1.0f - f) * radiusA + f * radiusB));
    }
    m_bezier.AddPoint(end);
    return true;
}

// Two or three points always make a polyline; four or more make a spline unless polylineOnly is
// set. Fewer than two log an error with the caller's name and leave the path empty.
bool CPath::BuildFromPoints(const std::vector<D3DXVECTOR3>& points, bool polylineOnly, const char* function)
{
    m_bLoop = false;
    Reset();
    if (points.size() < 2)
    {
        PrintToLog(&g_Log, "Error at function CPath::%s not enough points, must be at least 2.\n", function);
        return false;
    }
    if (polylineOnly || points.size() <= 3)
    {
        m_type = TypePolyline;
        for (const D3DXVECTOR3& point : points)
            AppendPolylinePoint(point);
    }
    else
    {
        m_type = TypeSpline;
        for (const D3DXVECTOR3& point : points)
            m_bezier.AddPoint(point);
    }
    return true;
}

bool CPath::BuildCustomPath(const std::vector<D3DXVECTOR3>& points)
{
    return BuildFromPoints(points, false, "BuildCustomPath");
}

bool CPath::BuildCustomPathPolyline(const std::vector<D3DXVECTOR3>& points)
{
    return BuildFromPoints(points, true, "BuildCustomPathPolyline");
}

// Replaces this path with a transition from the point at distance on it onto other. When
// transitionLength is 0 it is a straight line to other's nearest point; otherwise it is a spline
// of four points whose inner points lie a third of transitionLength along the start and end
// directions, e.g. 10 for a length of 30. The end lies transitionLength past the nearest point on
// other; that distance goes to otherDistance in the spline case only.
bool CPath::BuildIntermediatePath(float distance, CPath* other, float* otherDistance, float transitionLength)
{
    if (!other)
    {
        PrintToLog(&g_Log, "Error at function CPath::BuildIntermediatePath, new path is null.\n");
        return false;
    }
    D3DXVECTOR3 start(0.0f, 0.0f, 0.0f);
    if (!GetPositionOnPath(&distance, &start))
    {
        PrintToLog(&g_Log,
                   "Error at function CPath::BuildIntermediatePath, failed to get initial position on this path.\n");
        return false;
    }
    // Set as a side effect of the query just above.
    const D3DXVECTOR3 startDirection = m_currentDirection;
    D3DXVECTOR3 nearest(0.0f, 0.0f, 0.0f);
    float nearestDistance = 0.0f;
    if (!other->GetNearestPosition(&nearest, &nearestDistance, start))
    {
        PrintToLog(&g_Log,
                   "Error at function CPath::BuildIntermediatePath, failed to get nearest position on new path.\n");
        return false;
    }
    if (transitionLength == 0.0f)
        return BuildStraight(start, nearest);

    m_bLoop = false;
    Reset();
    m_type = TypeSpline;
    const float third = transitionLength / 3.0f;
    m_bezier.AddPoint(start);
    m_bezier.AddPoint(start + startDirection * third);
    float endDistance = nearestDistance + transitionLength;
    D3DXVECTOR3 end = nearest;
    if (!other->GetPositionOnPath(&endDistance, &end))
    {
        PrintToLog(&g_Log,
                   "Error at function CPath::BuildIntermediatePath, failed to get additional position on new path.\n");
        Reset();
        return false;
    }
    m_bezier.AddPoint(end - other->m_currentDirection * third);
    m_bezier.AddPoint(end);
    if (otherDistance)
        *otherDistance = endDistance;
    return true;
}

// Samples 31 distances evenly, e.g. every 4 units on a path of 120, and keeps the closest sample,
// so the result is one of those samples. A sample the path cannot give makes the whole search
// fail, and the current position ends at the last sample taken.
bool CPath::GetNearestPosition(D3DXVECTOR3* nearest, float* distance, const D3DXVECTOR3& point)
{
    const float length = GetLength();
    const float step = length / 30.0f;
    bool found = false;
    float best = 0.0f;
    for (int i = 0; i <= 30; ++i)
    {
        // The last sample is the length itself, free of rounding in i * step.
        float d = i == 30 ? length : static_cast<float>(i) * step;
        D3DXVECTOR3 sample = point;
        if (!GetPositionOnPath(&d, &sample))
            return false;
        const float away = Length(sample - point);
        if (!found || away < best)
        {
            found = true;
            best = away;
            *nearest = sample;
            *distance = d;
        }
    }
    return found;
}

// Draws in the given space; looping is off while drawing so sample distances are not wrapped, then
// restored. The position queries here move the current position and direction as a side effect.
// Markers take the larger net cell size, or 100 without a surface.
void CPath::DebugDraw(CDebugInfo* info, const D3DXMATRIX* space)
{
    if (!info)
        return;
    const auto place = [space](const D3DXVECTOR3& point) { return TransformPointIn(point, space); };
    const bool loop = m_bLoop;
    m_bLoop = false;
    float markerSize = 100.0f;
    if (m_pSurface)
        markerSize = std::max(m_pSurface->GetNet().GetCellSizeY(), m_pSurface->GetNet().GetCellSizeX());
    const D3DXCOLOR red = Colour255(255, 0, 0, 255), blue = Colour255(0, 0, 255, 255);
    switch (m_type)
    {
    case TypeSpline:
        if (!m_bezier.GetSegments().empty())
        {
            const float length = m_bezier.GetLength();
            m_bezier.GetPath().DebugDraw(0.0f, 0.0f, 1.0f, 1.0f, space);
            D3DXVECTOR3 point(0.0f, 0.0f, 0.0f);
            float d = 0.0f;
            GetPositionOnPath(&d, &point);
            DrawPathMarker(info, place(point), red, markerSize);
            // Just short of the length, so the query stays on the path and reports success.
            d = length - 0.01f;
            GetPositionOnPath(&d, &point);
            DrawPathMarker(info, place(point), red, markerSize);
        }
        break;
    case TypePolyline:
        if (m_polyline.size() >= 2)
        {
            DrawPathMarker(info, place(m_polyline.front().m_position), red, markerSize);
            for (size_t i = 1; i < m_polyline.size(); ++i)
                info->AddLine(place(m_polyline[i - 1].m_position), place(m_polyline[i].m_position), i % 2 ? blue : red);
            DrawPathMarker(info, place(m_polyline.back().m_position), red, markerSize);
        }
        break;
    case TypeStraight:
        info->AddLine(place(m_straightStart), place(m_straightEnd), blue);
        break;
    case TypeArc:
    {
        const float length = GetLength();
        for (int i = 1; i <= 9; ++i)
        {
            float d0 = static_cast<float>(i - 1) * length / 10.0f, d1 = static_cast<float>(i) * length / 10.0f;
            D3DXVECTOR3 p0 = m_straightStart, p1 = m_straightStart;
            if (GetPositionOnPath(&d0, &p0) && GetPositionOnPath(&d1, &p1))
                info->AddLine(place(p0), place(p1), Colour255(0, 255, 0, 255));
        }
        break;
    }
    default:
        break;
    }
    m_bLoop = loop;
}

// A stick of height size along Z with a cross of arms size / 4 at its top: one upright line, four
// slanted lines from the point to the arm ends and the two crossbars.
void DrawPathMarker(CDebugInfo* info, const D3DXVECTOR3& point, const D3DXCOLOR& colour, float size)
{
    if (!info)
        return;
    const D3DXVECTOR3 top[5] = {
        point + D3DXVECTOR3(0.0f, 0.0f, size),         point + D3DXVECTOR3(size / 4.0f, 0.0f, size),
        point + D3DXVECTOR3(-size / 4.0f, 0.0f, size), point + D3DXVECTOR3(0.0f, size / 4.0f, size),
        point + D3DXVECTOR3(0.0f, -size / 4.0f, size)};
    for (const D3DXVECTOR3& end : top)
        info->AddLine(point, end, colour);
    info->AddLine(top[1], top[2], colour);
    info->AddLine(top[3], top[4], colour);
}

// For each consecutive pair of points, routes from the first point to the net node under the
// second and appends the node positions. A destination off the net is skipped with a warning; a
// start or route that cannot be found fails the call and leaves route untouched.
bool CollectSurfaceRoutePoints(CSurface* surface, const std::vector<D3DXVECTOR3>& points,
                               std::vector<D3DXVECTOR3>* route)
{
    if (!surface)
        return false;
    RegularNet& net = surface->GetNet();
    std::vector<D3DXVECTOR3> collected;
    for (size_t k = 0; k + 1 < points.size(); ++k)
    {
        NetNode* destination = surface->GetNodeAt(points[k + 1].x, points[k + 1].y);
        if (!destination)
        {
            PrintToLog(&g_Log,
                       "Warning at function UnitManager::BuildCustomPathPointsSurface destination node not found\n");
            continue;
        }
        NetNode* start = net.GetNextNodeTowards(points[k], destination);
        std::vector<NetNode*> nodes;
        if (start == destination)
            nodes.push_back(destination);
        else if (!start || !net.FindPath(start, destination, nodes, true))
            return false;
        for (NetNode* node : nodes)
            collected.push_back(node->position);
    }
    // An input that starts and ends at the same point gives a closed route: its first position is
    // repeated at the end.
    if (!points.empty() && points.front() == points.back() && !collected.empty() &&
        collected.front() != collected.back())
        collected.push_back(collected.front());
    *route = collected;
    return true;
}

// Builds a closed outline around the segment from points[0] to points[1]: two straight sides r
// away from it and round ends of radius r about each end. points[2].x is r and points[2].y the
// count n, at least 5. The outline starts midway along one side and ends on its own first point; n
// = 10 gives 6 + 11 + 11 + 12 + 4 + 1 = 45 points.
bool MakeFilletRectOutline(const std::vector<D3DXVECTOR3>& points, std::vector<D3DXVECTOR3>* outline)
{
    if (points.size() < 3)
        return false;
    const D3DXVECTOR3 p1 = points[0], p2 = points[1];
    const float r = points[2].x;
    // Counts beyond an int are out of any use; they are capped before the conversion.
    const float count = points[2].y;
    const int n = count >= 5.0f ? (count < 1.0e6f ? static_cast<int>(count) : 1000000) : 5;
    const D3DXVECTOR3 d = p2 - p1;
    const float length = Length(d);
    // Two equal points give a circle about them.
    const D3DXVECTOR3 u = length > 0.0f ? d / length : D3DXVECTOR3(1.0f, 0.0f, 0.0f);
    // u turned a quarter clockwise about Z.
    const D3DXVECTOR3 side(u.y, -u.x, 0.0f);
    const D3DXVECTOR3 middle = (p1 + p2) / 2.0f;
    const int h = n / 2;
    const float halfStep = (length / 2.0f) / static_cast<float>(h);

    std::vector<D3DXVECTOR3> out;
    // halfStep is half the length split into h steps, so i = h reaches the p2 end even for odd n.
    for (int i = 0; i <= h; ++i)
        out.push_back(middle - side * r + u * halfStep * static_cast<float>(i));
    float a0, a1;
    DirectionToYawPitch(-side, &a0, nullptr);
    DirectionToYawPitch(side, &a1, nullptr);
    const float turn = PathPi / static_cast<float>(n + 2);
    // Steps of pi / (n + 2) leave out both ends of each half-circle, which the straight sides
    // already supply.
    for (int j = 1; j <= n + 1; ++j)
    {
        const float angle = a0 - static_cast<float>(j) * turn;
        out.push_back(D3DXVECTOR3(p2.x + r * std::cos(angle), p2.y + r * std::sin(angle), p2.z));
    }
    for (int i = 0; i <= n; ++i)
        out.push_back(middle + side * r + u * (length / 2.0f) - u * (length / static_cast<float>(n)) *
                                                                      static_cast<float>(i));
    for (int k = 1; k <= n + 2; ++k)
    {
        const float angle = a1 - static_cast<float>(k) * turn;
        out.push_back(D3DXVECTOR3(p1.x + r * std::cos(angle), p1.y + r * std::sin(angle), p1.z));
    }
    for (int i = 1; i <= h - 1; ++i)
        out.push_back(p1 - side * r + u * halfStep * static_cast<float>(i));
    out.push_back(out.front());
    *outline = out;
    return true;
}
