#pragma once

#include "Engine/Spline.h"

#include <d3dx9math.h>

#include <vector>

class CDebugInfo;
class CSurface;
struct NetNode;

// The curve a unit walks along, parameterised by the distance travelled from its start: a
// spline through points, a polyline, a straight segment or an arc about a centre. Reading a
// position also sets the current position and direction.
class CPath
{
public:
    enum EType
    {
        TypeNone = 0,
        TypeSpline = 1,
        TypePolyline = 2,
        TypeStraight = 3,
        TypeArc = 4
    };
    enum EArcSide
    {
        // The angle decreases along the arc (clockwise seen from above).
        ArcClockwise = 1,
        ArcCounterClockwise = 2
    };

    struct TPolylinePoint
    {
        // Cumulative 3-D length from the first point.
        float m_fDistance;
        D3DXVECTOR3 m_position;
    };

    CPath();
    CPath(const CPath&) = default;
    CPath& operator=(const CPath&) = default;
    ~CPath();

    // Kind none, lists and curve emptied; flags, surface and arc fields stay.
    void Reset();

    float GetLength();
    // The point at *distance (wrapped when looping); false when no position lies there, with the
    // end point in *point for the spline, polyline and straight kinds.
    bool GetPositionOnPath(float* distance, D3DXVECTOR3* point);

    // The space the path's points are in, as its matrix into the world (the world when null); the
    // path keeps a copy. The grid and the surface lie in the world: the grid builds, the straight
    // kind's surface placing and the arc's surface check go through it.
    void SetSpace(const D3DXMATRIX* space);
    // Carries the points from the path's space into the given one, which becomes its space. False,
    // with the path unchanged, for an arc or a space without inverse (unless nothing is to be moved).
    bool CarryInto(const D3DXMATRIX* space);

    // Grid path to the node under the target's x and y, ending at the target's x and y; both points
    // and the path in the path's space. False, with a log line, when that space has no inverse.
    bool BuildTo(const D3DXVECTOR3& from, const D3DXVECTOR3& target);
    // The point and the route in the world, where the grid lies.
    bool BuildFromPosition(const D3DXVECTOR3& from, NetNode* target);
    bool BuildStraight(const D3DXVECTOR3& from, const D3DXVECTOR3& to);
    // Eleven points about the centre, the radius blending from the start's to the end's.
    bool BuildRoundPath(const D3DXVECTOR3& start, const D3DXVECTOR3& centre, const D3DXVECTOR3& end);
    // Two or three points give a polyline, more a spline.
    bool BuildCustomPath(const std::vector<D3DXVECTOR3>& points);
    bool BuildCustomPathPolyline(const std::vector<D3DXVECTOR3>& points);
    // This path becomes a short curve from its point at distance into the other path; the distance
    // on the other path where the curve ends goes to *otherDistance (not written for length 0).
    bool BuildIntermediatePath(float distance, CPath* other, float* otherDistance, float transitionLength);
    // The nearest of 31 evenly spaced samples; false when any sample has no position.
    bool GetNearestPosition(D3DXVECTOR3* nearest, float* distance, const D3DXVECTOR3& point);

    // The path's points are in the given space (the world when null).
    void DebugDraw(CDebugInfo* info, const D3DXMATRIX* space = nullptr);

    CSurface* m_pSurface;
    std::vector<NetNode*> m_nodes;
    CBezierPath m_bezier;
    std::vector<TPolylinePoint> m_polyline;
    D3DXVECTOR3 m_straightEnd;
    // Also the start point of the arc.
    D3DXVECTOR3 m_straightStart;
    D3DXVECTOR3 m_currentPosition;
    D3DXVECTOR3 m_currentDirection;
    int m_type;
    D3DXVECTOR3 m_arcCentre;
    float m_fArcRadius;
    // Yaw of the start point seen from the centre.
    float m_fArcStartAngle;
    float m_fArcSweep;
    int m_arcSide;
    // Straight and arc positions are put on the surface.
    bool m_bUseSurface;
    // Distances beyond the length wrap around.
    bool m_bLoop;
    // Grid routes are thinned.
    bool m_bSmooth;

private:
    bool BuildFromPoints(const std::vector<D3DXVECTOR3>& points, bool polylineOnly, const char* function);
    void AppendPolylinePoint(const D3DXVECTOR3& point);
    void PutOnSurface(D3DXVECTOR3* point);
    const D3DXMATRIX* GetSpace() const { return m_bInSpace ? &m_space : nullptr; }
    // The points of the spline, polyline and straight kinds and the current position and direction
    // through the matrix; polyline distances measured again.
    void TransformPoints(const D3DXMATRIX& matrix);

    bool m_bInSpace;
    D3DXMATRIX m_space;
    // The spline's points while they are carried.
    std::vector<D3DXVECTOR3> m_carriedPoints;
};

// A stick of height size with a cross on top.
void DrawPathMarker(CDebugInfo* info, const D3DXVECTOR3& point, const D3DXCOLOR& colour, float size);

// The points of a custom path that follows the grid between consecutive points: the routes
// between each pair, in order, closed again when the first and last points are equal. A pair
// whose second point lies over no grid node is skipped with a warning. False (and *route left
// as it was) when a pair has no start node or no route. Build the path with
// CPath::BuildCustomPath (route).
bool CollectSurfaceRoutePoints(CSurface* surface, const std::vector<D3DXVECTOR3>& points,
                               std::vector<D3DXVECTOR3>* route);

// The outline of a closed rounded rectangle about the segment from the first to the second
// point; the third point's x is the half width and its y the subdivision count (at least 5).
// False (and *outline left as it was) with fewer than three points. Build the path with
// CPath::BuildCustomPath (outline).
bool MakeFilletRectOutline(const std::vector<D3DXVECTOR3>& points, std::vector<D3DXVECTOR3>* outline);
