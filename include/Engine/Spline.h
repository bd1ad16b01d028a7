#pragma once

#include <d3dx9math.h>

#include <memory>
#include <vector>

// A Catmull-Rom path through control points, parameterised by the distance travelled.
class CSpline
{
public:
    struct TControlPoint
    {
        float m_fDistance;
        D3DXVECTOR3 m_Position;
    };

    // One piece from its second to its third control point.
    struct TSplineSegment
    {
        float m_fStart;
        float m_fEnd;
        int m_nIntervals;
        D3DXVECTOR3 m_P0, m_P1, m_P2, m_P3;
        float m_fLength;
        std::vector<float> m_Table;
        D3DXVECTOR3 m_Direction;

        TSplineSegment(const D3DXVECTOR3& p0, const D3DXVECTOR3& p1, const D3DXVECTOR3& p2, const D3DXVECTOR3& p3,
                       float start);
        // Makes the segment anew in place (its table keeps its storage).
        void Make(const D3DXVECTOR3& p0, const D3DXVECTOR3& p1, const D3DXVECTOR3& p2, const D3DXVECTOR3& p3,
                  float start);
        D3DXVECTOR3 Curve(float t) const;
        // The point at the fraction s of the length; stores the direction there.
        D3DXVECTOR3 Evaluate(float s);
    };

    CSpline();
    // A copy shares the built segments and keeps none of the source's spare ones.
    CSpline(const CSpline& other);
    CSpline& operator=(const CSpline& other);

    void AddPoint(const D3DXVECTOR3& position);
    // Drops points and segments; the dirty flag stays as it is.
    void Clear();
    void Build();
    // The point after travelling distance; false when no segment covers it.
    bool GetPoint(float distance, D3DXVECTOR3* position);
    float GetLength();
    // Drawn through the space's matrix when one is given (the curve's points are in that space).
    void DebugDraw(float r, float g, float b, float a, const D3DXMATRIX* space = nullptr);

    const D3DXVECTOR3& GetDirection() const { return m_Direction; }
    const std::vector<TControlPoint>& GetPoints() const { return m_Points; }
    const std::vector<std::shared_ptr<TSplineSegment>>& GetSegments() const { return m_Segments; }
    bool IsDirty() const { return m_bDirty; }
    void SetDirty() { m_bDirty = true; }

private:
    std::vector<TControlPoint> m_Points;
    D3DXVECTOR3 m_Direction;
    std::vector<std::shared_ptr<TSplineSegment>> m_Segments;
    bool m_bDirty;
    // Segments dropped by Clear or Build that no copy shares: the next Build makes its segments in
    // them, so rebuilding a path of no more segments than before allocates nothing.
    std::vector<std::shared_ptr<TSplineSegment>> m_SpareSegments;

    void DropSegments();
    std::shared_ptr<TSplineSegment> TakeSpareSegment();
};

// Chained cubic Bezier segments from points that arrive one by one, resampled into a
// CSpline for movement at an even speed.
class CBezierPath
{
public:
    struct TBezierSegment
    {
        float m_fStart;
        float m_fEnd;
        D3DXVECTOR3 m_C0, m_C1, m_C2, m_C3;
    };

    CBezierPath();

    void AddPoint(const D3DXVECTOR3& position);
    void Clear();
    void Build();
    bool GetPoint(float distance, D3DXVECTOR3* position);
    float GetLength();

    const D3DXVECTOR3& GetDirection() const { return m_Direction; }
    const std::vector<D3DXVECTOR3>& GetPoints() const { return m_Points; }
    const std::vector<TBezierSegment>& GetSegments() const { return m_Segments; }
    float GetTotalLength() const { return m_fTotalLength; }
    CSpline& GetPath() { return m_Path; }

private:
    bool LookUp(float distance, D3DXVECTOR3* position);

    std::vector<D3DXVECTOR3> m_Points;
    std::vector<TBezierSegment> m_Segments;
    float m_fTotalLength;
    int m_nLengthSamples;
    CSpline m_Path;
    bool m_bBuilt;
    int m_nResamples;
    D3DXVECTOR3 m_Direction;
};
