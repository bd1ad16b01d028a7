/*
 * Provides paths queried by distance travelled. CSpline builds one Catmull–Rom segment between
 * each pair of neighbouring control points. Each segment is measured by chord sums and keeps a
 * ten-interval table from length fraction to curve parameter, so GetPoint can find the point at a
 * distance and the travel direction there. CBezierPath chains overlapping cubic Bezier segments as
 * points arrive, then resamples them at even distances into an internal CSpline that answers its
 * queries. Both build lazily behind dirty flags, and CSpline reuses segment objects it no longer
 * shares through a spare pool.
 */
#include "Engine/Spline.h"

#include <cmath>

#include "Engine/DebugInfo.h"
#include "Engine/DeviceManager.h"
#include "Engine/Geometry.h"
#include "Engine/Log.h"

namespace
{
float Distance(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    const D3DXVECTOR3 d = b - a;
    return D3DXVec3Length(&d);
}

D3DXVECTOR3 Bezier(const D3DXVECTOR3& c0, const D3DXVECTOR3& c1, const D3DXVECTOR3& c2, const D3DXVECTOR3& c3,
                   double t)
{
    const double s = 1.0 - t;
    // Cubic Bernstein weights in double; they sum to 1, so t 0 gives c0 and t 1 gives c3.
    const double a = s * s * s, b = 3.0 * t * s * s, c = 3.0 * t * t * s, d = t * t * t;
    return D3DXVECTOR3(static_cast<float>(a * c0.x + b * c1.x + c * c2.x + d * c3.x),
                       static_cast<float>(a * c0.y + b * c1.y + c * c2.y + d * c3.y),
                       static_cast<float>(a * c0.z + b * c1.z + c * c2.z + d * c3.z));
}

D3DXVECTOR3 Midpoint(const D3DXVECTOR3& a, const D3DXVECTOR3& b)
{
    return a + (b - a) * 0.5f;
}

// Sum of 20 chords from c0 through the curve points at 1/20 steps to c3.
float ChordLength(const D3DXVECTOR3& c0, const D3DXVECTOR3& c1, const D3DXVECTOR3& c2, const D3DXVECTOR3& c3)
{
    // An inscribed polyline, so the sum never exceeds the true arc length.
    float length = 0.0f;
    D3DXVECTOR3 previous = c0;
    float t = 0.0f;
    for (int i = 1; i < 20; ++i)
    {
        t += 1.0f / 20.0f;
        const D3DXVECTOR3 point = Bezier(c0, c1, c2, c3, t);
        length += Distance(previous, point);
        previous = point;
    }
    return length + Distance(previous, c3);
}
} // namespace

CSpline::TSplineSegment::TSplineSegment(const D3DXVECTOR3& p0, const D3DXVECTOR3& p1, const D3DXVECTOR3& p2,
                                        const D3DXVECTOR3& p3, float start)
{
    Make(p0, p1, p2, p3, start);
}

void CSpline::TSplineSegment::Make(const D3DXVECTOR3& p0, const D3DXVECTOR3& p1, const D3DXVECTOR3& p2,
                                   const D3DXVECTOR3& p3, float start)
{
    // D3DXVec3CatmullRom interpolates between its second and third points, so the segment runs
    // from m_P1 to m_P2, with P0 and P3 only shaping the tangents.
    m_fStart = start;
    m_fEnd = start;
    m_nIntervals = 10;
    m_P0 = p0;
    m_P1 = p1;
    m_P2 = p2;
    m_P3 = p3;
    m_fLength = 0.0f;
    m_Direction = D3DXVECTOR3(0, 0, 0);
    D3DXVECTOR3 previous = m_P1;
    // One chord from t 0 to 0.1, then eighteen more at 0.05 steps up to t 1: 19 in all. The
    // 1.000001 bound keeps t 1 despite float drift in the sums.
    for (float t = 0.1f; t < 1.000001f; t += 0.05f)
    {
        const D3DXVECTOR3 point = Curve(t);
        m_fLength += Distance(previous, point);
        previous = point;
    }
    // m_Table[i] is the fraction of m_fLength reached at parameter i/10, measured with ten
    // equal-parameter chords; m_Table[0] is 0.
    m_Table.assign(m_nIntervals + 1, 0.0f);
    float sum = 0.0f;
    previous = Curve(0.0f);
    for (int i = 1; i <= m_nIntervals; ++i)
    {
        const D3DXVECTOR3 point = Curve(static_cast<float>(i) / m_nIntervals);
        sum += Distance(previous, point);
        previous = point;
        m_Table[i] = sum / m_fLength;
    }
    // The ten-chord sum need not match the 19-chord length, so the last entry is forced to 1 to
    // cover s equal to 1.
    m_Table[m_nIntervals] = 1.0f;
    m_fEnd = start + m_fLength;
}

D3DXVECTOR3 CSpline::TSplineSegment::Curve(float t) const
{
    D3DXVECTOR3 out;
    D3DXVec3CatmullRom(&out, &m_P0, &m_P1, &m_P2, &m_P3, t);
    return out;
}

D3DXVECTOR3 CSpline::TSplineSegment::Evaluate(float s)
{
    // Linear search and interpolation in the table: entries 0.28 at i 3 and 0.40 at i 4 with s
    // 0.34 give t = (0.5 + 3) / 10 = 0.35.
    for (int i = 1; i <= m_nIntervals; ++i)
    {
        if (m_Table[i] >= s)
        {
            const float t = ((s - m_Table[i - 1]) / (m_Table[i] - m_Table[i - 1]) + static_cast<float>(i - 1)) /
                            static_cast<float>(m_nIntervals);
            const D3DXVECTOR3 position = Curve(t);
            // Backward difference of 0.01 in parameter; near t 0 it samples just before the
            // segment's start on the extended curve.
            const D3DXVECTOR3 back = position - Curve(t - 0.01f);
            D3DXVec3Normalize(&m_Direction, &back);
            return position;
        }
    }
    // An s above 1 matches no entry: the segment end m_P2 is returned and m_Direction keeps its
    // old value.
    PrintToLog(&g_Log, "Error! %f\n", s);
    return m_P2;
}

CSpline::CSpline() : m_Direction(0, 0, 0), m_bDirty(true) {}

// Copies share segment objects with the source through shared_ptr; the spare pool is not copied.
CSpline::CSpline(const CSpline& other)
    : m_Points(other.m_Points), m_Direction(other.m_Direction), m_Segments(other.m_Segments),
      m_bDirty(other.m_bDirty)
{
}

CSpline& CSpline::operator=(const CSpline& other)
{
    if (this != &other)
    {
        // This spline's unshared segments go to its own spare pool before the source's are shared.
        DropSegments();
        m_Points = other.m_Points;
        m_Direction = other.m_Direction;
        m_Segments = other.m_Segments;
        m_bDirty = other.m_bDirty;
    }
    return *this;
}

void CSpline::DropSegments()
{
    // A segment a copy still holds stays as it was built; only this spline's own are reused.
    for (std::shared_ptr<TSplineSegment>& segment : m_Segments)
        if (segment.use_count() == 1)
            m_SpareSegments.push_back(std::move(segment));
    m_Segments.clear();
}

std::shared_ptr<CSpline::TSplineSegment> CSpline::TakeSpareSegment()
{
    // Hands out the most recently spared segment, or null when none are left.
    if (m_SpareSegments.empty())
        return nullptr;
    std::shared_ptr<TSplineSegment> segment = std::move(m_SpareSegments.back());
    m_SpareSegments.pop_back();
    return segment;
}

void CSpline::AddPoint(const D3DXVECTOR3& position)
{
    // The point's distance along the path stays 0 until Build fills it.
    m_Points.push_back(TControlPoint{0.0f, position});
    m_bDirty = true;
}

void CSpline::Clear()
{
    m_Points.clear();
    DropSegments();
}

void CSpline::Build()
{
    DropSegments();
    const int n = static_cast<int>(m_Points.size());
    // Fewer than two points leave the spline dirty and without segments, so each later query calls
    // Build and logs again.
    if (n < 2)
    {
        PrintToLog(&g_Log, "Error: spline must have more than one point!");
        return;
    }
    m_bDirty = false;
    // Clamps indices at both ends, so the first segment repeats point 0 as its outer neighbour and
    // the last repeats the final point. With three points the segments are (P0, P0, P1, P2) and
    // (P0, P1, P2, P2).
    auto at = [&](int i) { return m_Points[i < 0 ? 0 : (i > n - 1 ? n - 1 : i)].m_Position; };
    float start = 0.0f;
    for (int k = 0; k < n - 1; ++k)
    {
        std::shared_ptr<TSplineSegment> segment = TakeSpareSegment();
        if (segment)
            segment->Make(at(k - 1), at(k), at(k + 1), at(k + 2), start);
        else
            segment = std::make_shared<TSplineSegment>(at(k - 1), at(k), at(k + 1), at(k + 2), start);
        start = segment->m_fEnd;
        // Point k+1 stores the cumulative length up to it; point 0 stays at 0, and GetLength reads
        // the last one.
        m_Points[k + 1].m_fDistance = segment->m_fEnd;
        m_Segments.push_back(std::move(segment));
    }
    // Room for every segment this spline holds, so that dropping them later allocates nothing.
    m_SpareSegments.reserve(m_Segments.size() + m_SpareSegments.size());
}

bool CSpline::GetPoint(float distance, D3DXVECTOR3* position)
{
    if (m_bDirty)
        Build();
    // Linear scan: a distance on a shared boundary is answered by the earlier segment. Distances
    // outside 0 to GetLength return false and leave *position and the direction unchanged.
    for (const std::shared_ptr<TSplineSegment>& segment : m_Segments)
    {
        if (segment->m_fStart <= distance && distance <= segment->m_fEnd)
        {
            // The fraction of this segment's measured length, which Evaluate maps to a parameter.
            const float s = (distance - segment->m_fStart) / (segment->m_fEnd - segment->m_fStart);
            *position = segment->Evaluate(s);
            m_Direction = segment->m_Direction;
            return true;
        }
    }
    return false;
}

float CSpline::GetLength()
{
    if (m_bDirty)
        Build();
    // After a failed Build a single point has distance 0, so the length is 0.
    return m_Points.empty() ? 0.0f : m_Points.back().m_fDistance;
}

void CSpline::DebugDraw(float r, float g, float b, float a, const D3DXMATRIX* space)
{
    if (m_Points.empty())
        return;
    CDeviceManager::GetInstance();
    const D3DXCOLOR colour(r, g, b, a);
    CDebugInfo* info = CDebugInfo::GetInstance();
    const auto place = [space](const D3DXVECTOR3& point) { return TransformPointIn(point, space); };
    D3DXVECTOR3 previous = place(m_Points.front().m_Position);
    const float total = GetLength();
    // Samples 1000 distances a thousandth of the length apart, from 0 to 0.999 of it, and joins
    // them with lines starting at the first control point. Samples where GetPoint fails add no
    // line.
    for (int i = 0; i < 1000; ++i)
    {
        D3DXVECTOR3 point;
        if (GetPoint(static_cast<float>(i) * 0.001f * total, &point))
        {
            point = place(point);
            info->AddLine(previous, point, colour);
            previous = point;
        }
    }
    for (const TControlPoint& point : m_Points)
        info->AddBox(place(point.m_Position), 5.0f, 5.0f, 5.0f, colour);
}

CBezierPath::CBezierPath()
    : m_fTotalLength(0.0f), m_nLengthSamples(20), m_bBuilt(false), m_nResamples(3), m_Direction(0, 0, 0)
{
}

void CBezierPath::AddPoint(const D3DXVECTOR3& position)
{
    m_bBuilt = false;
    m_Points.push_back(position);
    const size_t n = m_Points.size();
    if (n < 4)
        return;
    // The fourth point completes the first segment over points 0 to 3; its range runs from 0 to
    // its chord length.
    if (n == 4)
    {
        TBezierSegment segment{0.0f, 0.0f, m_Points[0], m_Points[1], m_Points[2], m_Points[3]};
        segment.m_fEnd = ChordLength(segment.m_C0, segment.m_C1, segment.m_C2, segment.m_C3);
        m_fTotalLength = segment.m_fEnd;
        m_Segments.push_back(segment);
        return;
    }
    // For each later point, de Casteljau halving of the last segment gives its point at parameter
    // 0.5 (Midpoint(m012, m123)) and the next control point of its second half (m123). The new
    // segment starts there on the same tangent and runs through the last segment's end to the new
    // point. m_Points[n-3] and m_Points[n-2] are the last segment's C2 and C3.
    const TBezierSegment& last = m_Segments.back();
    const D3DXVECTOR3 m01 = Midpoint(last.m_C0, last.m_C1);
    const D3DXVECTOR3 m12 = Midpoint(last.m_C1, m_Points[n - 3]);
    const D3DXVECTOR3 m23 = Midpoint(m_Points[n - 3], m_Points[n - 2]);
    const D3DXVECTOR3 m012 = Midpoint(m01, m12);
    const D3DXVECTOR3 m123 = Midpoint(m12, m23);
    TBezierSegment segment{0.0f, 0.0f, Midpoint(m012, m123), m123, m_Points[n - 2], m_Points[n - 1]};
    // Starts halfway through the last segment's distance range, so segments overlap: a last
    // segment spanning 0 to 10 with a new chord length of 12 gives 5 to 17 and a total of 17.
    segment.m_fStart = last.m_fEnd - (last.m_fEnd - last.m_fStart) * 0.5f;
    const float length = ChordLength(segment.m_C0, segment.m_C1, segment.m_C2, segment.m_C3);
    segment.m_fEnd = segment.m_fStart + length;
    m_fTotalLength = segment.m_fStart + length;
    m_Segments.push_back(segment);
}

void CBezierPath::Clear()
{
    m_Points.clear();
    m_Segments.clear();
    m_Path.Clear();
    m_bBuilt = false;
}

bool CBezierPath::LookUp(float distance, D3DXVECTOR3* position)
{
    if (m_Points.size() < 4 || distance < 0.0f || distance > m_fTotalLength)
        return false;
    // Searched newest first, so within an overlap the later segment, which replaces the second
    // half of the one before, answers. u is linear in distance, not exact arc length, and the
    // direction is a forward difference of 0.01 in u.
    for (auto it = m_Segments.rbegin(); it != m_Segments.rend(); ++it)
    {
        if (it->m_fStart <= distance && distance <= it->m_fEnd)
        {
            const float u = (distance - it->m_fStart) / (it->m_fEnd - it->m_fStart);
            *position = Bezier(it->m_C0, it->m_C1, it->m_C2, it->m_C3, u);
            const D3DXVECTOR3 ahead = Bezier(it->m_C0, it->m_C1, it->m_C2, it->m_C3, u + 0.01f) - *position;
            D3DXVec3Normalize(&m_Direction, &ahead);
            return true;
        }
    }
    return false;
}

void CBezierPath::Build()
{
    m_Path.Clear();
    // Gives m_nResamples pieces per segment. A total of 30 over 2 segments with 3 resamples gives
    // a step of 5 and samples at 0, 5, 10, 15 and 20; the loop stops once at most one step
    // remains, and the last control point then closes the path.
    const float step = m_fTotalLength / static_cast<float>(m_Segments.size() * m_nResamples);
    if (m_fTotalLength > step)
    {
        D3DXVECTOR3 previous(0, 0, 0);
        float distance = 0.0f;
        do
        {
            D3DXVECTOR3 point;
            if (!LookUp(distance, &point))
                point = previous;
            m_Path.AddPoint(point);
            previous = point;
            distance += step;
        } while (m_fTotalLength - distance > step);
        m_Path.SetDirty();
    }
    if (!m_Points.empty())
        m_Path.AddPoint(m_Points.back());
    // The resampled CSpline measures its own length, so distances given to GetPoint and GetLength
    // refer to it, not to m_fTotalLength.
    m_Path.SetDirty();
    m_bBuilt = true;
}

bool CBezierPath::GetPoint(float distance, D3DXVECTOR3* position)
{
    if (!m_bBuilt)
        Build();
    if (!m_Path.GetPoint(distance, position))
        return false;
    m_Direction = m_Path.GetDirection();
    return true;
}

float CBezierPath::GetLength()
{
    if (!m_bBuilt)
        Build();
    if (m_Path.IsDirty())
        m_Path.Build();
    return m_Path.GetLength();
}
