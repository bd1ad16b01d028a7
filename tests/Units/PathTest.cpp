#include "Engine/DebugInfo.h"
#include "Engine/Log.h"
#include "Engine/Path.h"
#include "Engine/Storage.h"
#include "Engine/Surface.h"

#include "MemoryStorage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace
{
const float Pi = 3.14159265f;

// What the global log received since construction.
class LogCapture
{
public:
    LogCapture() : m_nStart(g_Log.GetText().size()) {}
    size_t CountOf(const std::string& text) const
    {
        const std::string all = g_Log.GetText().substr(m_nStart);
        size_t count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++count;
        return count;
    }

private:
    size_t m_nStart;
};

void ExpectNear(const D3DXVECTOR3& expected, const D3DXVECTOR3& actual, float tolerance, const std::string& what)
{
    EXPECT_NEAR(expected.x, actual.x, tolerance) << what;
    EXPECT_NEAR(expected.y, actual.y, tolerance) << what;
    EXPECT_NEAR(expected.z, actual.z, tolerance) << what;
}

// The points given to the Bezier path: the four of its first segment, then each later
// segment's last.
std::vector<D3DXVECTOR3> BezierPoints(CPath& path)
{
    std::vector<D3DXVECTOR3> points;
    const auto& segments = path.m_bezier.GetSegments();
    for (size_t i = 0; i < segments.size(); ++i)
    {
        if (i == 0)
            points.insert(points.end(), {segments[0].m_C0, segments[0].m_C1, segments[0].m_C2});
        points.push_back(segments[i].m_C3);
    }
    return points;
}

CPath Polyline(const std::vector<D3DXVECTOR3>& points)
{
    CPath path;
    EXPECT_TRUE(path.BuildCustomPathPolyline(points));
    return path;
}

// A straight spline along +X through points 10 apart.
CPath StraightSpline(int points)
{
    std::vector<D3DXVECTOR3> list;
    for (int i = 0; i < points; ++i)
        list.push_back(D3DXVECTOR3(10.0f * i, 0.0f, 0.0f));
    CPath path;
    EXPECT_TRUE(path.BuildCustomPath(list));
    EXPECT_EQ(CPath::TypeSpline, path.m_type);
    return path;
}

// A surface loaded from a file held in memory: cells of size 1 from (0, 0), row 0 the first
// string, '#' a slot without a node, anything else a node at height column / 2.
class PathSurfaceTest : public ::testing::Test
{
protected:
    void SetUp() override { GetMainStorage()->AddStorage(&m_Memory, true); }
    void TearDown() override { GetMainStorage()->RemoveStorage(&m_Memory); }

    void Load(CSurface& surface, const std::vector<std::string>& picture)
    {
        const int rows = static_cast<int>(picture.size()), columns = static_cast<int>(picture[0].size());
        std::string bytes(52, '\0');
        const SurfaceFingerprint print = CSurface::ComputeFingerprint(nullptr);
        const int32_t head[2] = {0, 1};
        std::memcpy(&bytes[0], head, 8);
        std::memcpy(&bytes[8], print.words, 12);
        const float floats[6] = {float(columns - 1), float(rows - 1), 1.0f, 1.0f, 0.0f, 0.0f};
        std::memcpy(&bytes[20], floats, sizeof(floats));
        const int32_t cells[2] = {columns - 1, rows - 1};
        std::memcpy(&bytes[44], cells, 8);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                if (picture[r][c] != '#')
                {
                    std::string record(20, '\0');
                    const int32_t slot[2] = {r, c};
                    const float position[3] = {float(c), float(r), c * 0.5f};
                    std::memcpy(&record[0], slot, 8);
                    std::memcpy(&record[8], position, 12);
                    bytes += record;
                }
        m_Memory.Add("PathGrid.bin", bytes);
        ASSERT_TRUE(surface.Load("PathGrid.bin", nullptr, 0, 0));
    }

    CTestMemoryStorage m_Memory;
};
} // namespace

TEST(PathTest, TwoPointPolylineAtAndPastTheEnd)
{
    CPath path = Polyline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 0, 0)});
    ASSERT_EQ(CPath::TypePolyline, path.m_type);
    EXPECT_FLOAT_EQ(10.0f, path.GetLength());

    const D3DXVECTOR3 unset(-7, -7, -7);
    const struct
    {
        float distance;
        bool found;
        D3DXVECTOR3 point;
    } cases[] = {
        {0.0f, true, D3DXVECTOR3(0, 0, 0)},
        {4.0f, true, D3DXVECTOR3(4, 0, 0)},
        {9.5f, true, D3DXVECTOR3(9.5f, 0, 0)},
        {12.0f, false, D3DXVECTOR3(10, 0, 0)},
        // Exactly at the end no piece lies ahead: nothing is written.
        {10.0f, false, unset},
    };
    for (const auto& c : cases)
    {
        const std::string what = "distance " + std::to_string(c.distance);
        path.m_currentPosition = unset;
        path.m_currentDirection = D3DXVECTOR3(0, 0, 0);
        float distance = c.distance;
        D3DXVECTOR3 point = unset;
        EXPECT_EQ(c.found, path.GetPositionOnPath(&distance, &point)) << what;
        ExpectNear(c.point, point, 1e-5f, what);
        ExpectNear(c.point, path.m_currentPosition, 1e-5f, what + " (current)");
        ExpectNear(c.point == unset ? D3DXVECTOR3(0, 0, 0) : D3DXVECTOR3(1, 0, 0), path.m_currentDirection, 1e-6f,
                   what + " (direction)");
        EXPECT_EQ(c.distance, distance) << what;
    }
}

TEST(PathTest, PolylineDistancesAreThreeDimensionalAndLoopsWrap)
{
    CPath path = Polyline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(3, 4, 0), D3DXVECTOR3(3, 4, 12)});
    ASSERT_EQ(3u, path.m_polyline.size());
    EXPECT_FLOAT_EQ(5.0f, path.m_polyline[1].m_fDistance);
    EXPECT_FLOAT_EQ(17.0f, path.GetLength());

    float distance = 11.0f;
    D3DXVECTOR3 point;
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &point));
    ExpectNear(D3DXVECTOR3(3, 4, 6), point, 1e-5f, "second piece");
    ExpectNear(D3DXVECTOR3(0, 0, 1), path.m_currentDirection, 1e-6f, "second piece");

    // Without the loop flag the end holds; with it the distance wraps and the caller sees it.
    distance = 40.0f;
    EXPECT_FALSE(path.GetPositionOnPath(&distance, &point));
    EXPECT_EQ(40.0f, distance);
    path.m_bLoop = true;
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &point));
    EXPECT_FLOAT_EQ(6.0f, distance);
    ExpectNear(D3DXVECTOR3(3, 4, 1), point, 1e-5f, "wrapped");
    // Every build clears the loop flag.
    EXPECT_TRUE(path.BuildCustomPathPolyline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 0, 0)}));
    EXPECT_FALSE(path.m_bLoop);
}

TEST(PathTest, SplineReadsAlongItsLengthAndWrapsWhenLooping)
{
    CPath path = StraightSpline(6);
    const float length = path.GetLength();
    ASSERT_GT(length, 40.0f);
    ASSERT_LT(length, 60.0f);

    float distance = 20.0f;
    D3DXVECTOR3 atTwenty;
    ASSERT_TRUE(path.GetPositionOnPath(&distance, &atTwenty));
    EXPECT_NEAR(0.0f, atTwenty.y, 1e-4f);
    ExpectNear(D3DXVECTOR3(1, 0, 0), path.m_currentDirection, 1e-3f, "along the spline");
    ExpectNear(atTwenty, path.m_currentPosition, 0.0f, "current position");

    // Past the end: the end point and false.
    distance = length + 5.0f;
    D3DXVECTOR3 end;
    EXPECT_FALSE(path.GetPositionOnPath(&distance, &end));
    ExpectNear(D3DXVECTOR3(50, 0, 0), end, 1e-3f, "end");

    // Looping: two lengths further on is the same point, and the caller's distance is wrapped.
    path.m_bLoop = true;
    distance = 2.0f * length + 20.0f;
    D3DXVECTOR3 wrapped;
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &wrapped));
    EXPECT_NEAR(20.0f, distance, 1e-3f);
    ExpectNear(atTwenty, wrapped, 1e-2f, "wrapped");
}

TEST(PathTest, StraightPaths)
{
    CPath path;
    path.m_bLoop = true;
    ASSERT_TRUE(path.BuildStraight(D3DXVECTOR3(1, 2, 3), D3DXVECTOR3(1, 12, 3)));
    EXPECT_EQ(CPath::TypeStraight, path.m_type);
    EXPECT_FALSE(path.m_bLoop);
    EXPECT_FLOAT_EQ(10.0f, path.GetLength());
    ExpectNear(D3DXVECTOR3(0, 1, 0), path.m_currentDirection, 0.0f, "set by the build");

    const struct
    {
        float distance;
        bool found;
        D3DXVECTOR3 point;
    } cases[] = {
        {0.0f, true, D3DXVECTOR3(1, 2, 3)},
        {3.0f, true, D3DXVECTOR3(1, 5, 3)},
        {10.0f, false, D3DXVECTOR3(1, 12, 3)},
        {25.0f, false, D3DXVECTOR3(1, 12, 3)},
    };
    for (const auto& c : cases)
    {
        float distance = c.distance;
        D3DXVECTOR3 point;
        EXPECT_EQ(c.found, path.GetPositionOnPath(&distance, &point)) << c.distance;
        ExpectNear(c.point, point, 1e-5f, std::to_string(c.distance));
        ExpectNear(c.point, path.m_currentPosition, 1e-5f, std::to_string(c.distance));
    }

    // From a point to itself: the start and false at every distance; the direction stays.
    ASSERT_TRUE(path.BuildStraight(D3DXVECTOR3(4, 4, 4), D3DXVECTOR3(4, 4, 4)));
    EXPECT_EQ(0.0f, path.GetLength());
    for (float d : {0.0f, 1.0f, 100.0f})
    {
        D3DXVECTOR3 point(0, 0, 0);
        EXPECT_FALSE(path.GetPositionOnPath(&d, &point));
        EXPECT_EQ(D3DXVECTOR3(4, 4, 4), point);
    }
    ExpectNear(D3DXVECTOR3(0, 1, 0), path.m_currentDirection, 0.0f, "kept");
}

TEST(PathTest, ArcsTurnBySideAndEndAtTheirSweep)
{
    const struct
    {
        int side;
        D3DXVECTOR3 quarter;
        D3DXVECTOR3 direction;
    } cases[] = {
        // Clockwise from the east point of the circle about (1, 1) through its south point.
        {CPath::ArcClockwise, D3DXVECTOR3(1, -1, 7), D3DXVECTOR3(-1, 0, 0)},
        {CPath::ArcCounterClockwise, D3DXVECTOR3(1, 3, 7), D3DXVECTOR3(-1, 0, 0)},
        // Another side value puts the point at x = y = 0.
        {3, D3DXVECTOR3(0, 0, 7), D3DXVECTOR3(0, 0, 0)},
    };
    for (const auto& c : cases)
    {
        const std::string what = "side " + std::to_string(c.side);
        CPath path;
        path.m_type = CPath::TypeArc;
        path.m_arcCentre = D3DXVECTOR3(1, 1, 0);
        path.m_fArcRadius = 2.0f;
        path.m_fArcStartAngle = 0.0f;
        path.m_fArcSweep = Pi;
        path.m_arcSide = c.side;
        EXPECT_FLOAT_EQ(2.0f * Pi, path.GetLength()) << what;

        float distance = Pi;
        D3DXVECTOR3 point(0, 0, 7);
        EXPECT_TRUE(path.GetPositionOnPath(&distance, &point)) << what;
        ExpectNear(c.quarter, point, 1e-5f, what + ": the height is the caller's");
        ExpectNear(c.direction, path.m_currentDirection, 1e-5f, what + " (direction)");

        distance = 2.0f * Pi;
        D3DXVECTOR3 end(5, 5, 5);
        EXPECT_FALSE(path.GetPositionOnPath(&distance, &end)) << what;
        EXPECT_EQ(D3DXVECTOR3(5, 5, 5), end) << what;
    }
}

TEST(PathTest, RoundPathsTurnTheShortWayAndBlendTheRadius)
{
    const struct
    {
        D3DXVECTOR3 start, end;
    } cases[] = {
        {D3DXVECTOR3(10, 0, 0), D3DXVECTOR3(0, 20, 0)},
        {D3DXVECTOR3(0, 20, 0), D3DXVECTOR3(10, 0, 0)},
    };
    for (const auto& c : cases)
    {
        CPath path;
        path.m_bLoop = true;
        ASSERT_TRUE(path.BuildRoundPath(c.start, D3DXVECTOR3(0, 0, 0), c.end));
        EXPECT_EQ(CPath::TypeSpline, path.m_type);
        EXPECT_FALSE(path.m_bLoop);
        const std::vector<D3DXVECTOR3> points = BezierPoints(path);
        ASSERT_EQ(11u, points.size());
        EXPECT_EQ(c.start, points.front());
        EXPECT_EQ(c.end, points.back());
        const float startRadius = D3DXVec3Length(&c.start), endRadius = D3DXVec3Length(&c.end);
        for (int i = 1; i <= 9; ++i)
        {
            // In the quarter between the two points, at the blended radius.
            const float f = i / 10.0f;
            EXPECT_NEAR((1 - f) * startRadius + f * endRadius, D3DXVec3Length(&points[i]), 1e-4f) << i;
            EXPECT_GT(points[i].x, 0.0f) << i;
            EXPECT_GT(points[i].y, 0.0f) << i;
        }
        const float angle = std::atan2(points[1].y, points[1].x);
        EXPECT_NEAR(c.start.x > 0 ? Pi / 20 : Pi / 2 - Pi / 20, angle, 1e-4f);
    }
}

TEST(PathTest, CustomPathKindsByPointCount)
{
    const struct
    {
        int points;
        bool polylineOnly;
        bool built;
        int type;
    } cases[] = {
        {0, false, false, CPath::TypeNone}, {1, false, false, CPath::TypeNone},
        {2, false, true, CPath::TypePolyline}, {3, false, true, CPath::TypePolyline},
        {4, false, true, CPath::TypeSpline},   {7, false, true, CPath::TypeSpline},
        {1, true, false, CPath::TypeNone},     {2, true, true, CPath::TypePolyline},
        {7, true, true, CPath::TypePolyline},
    };
    for (const auto& c : cases)
    {
        const std::string what = std::to_string(c.points) + (c.polylineOnly ? " polyline" : " points");
        std::vector<D3DXVECTOR3> list;
        for (int i = 0; i < c.points; ++i)
            list.push_back(D3DXVECTOR3(float(i), float(i * i), 0.0f));
        // A path that held something else before.
        CPath path = StraightSpline(5);
        path.m_bLoop = true;
        LogCapture log;
        EXPECT_EQ(c.built, c.polylineOnly ? path.BuildCustomPathPolyline(list) : path.BuildCustomPath(list)) << what;
        EXPECT_EQ(c.type, path.m_type) << what;
        EXPECT_FALSE(path.m_bLoop) << what;
        const char* message = c.polylineOnly
                                  ? "Error at function CPath::BuildCustomPathPolyline not enough points, must be at "
                                    "least 2.\n"
                                  : "Error at function CPath::BuildCustomPath not enough points, must be at least 2.\n";
        EXPECT_EQ(c.built ? 0u : 1u, log.CountOf(message)) << what;
        if (c.type == CPath::TypePolyline)
        {
            ASSERT_EQ(size_t(c.points), path.m_polyline.size()) << what;
            EXPECT_TRUE(path.m_bezier.GetSegments().empty()) << what;
            for (int i = 0; i < c.points; ++i)
                EXPECT_EQ(list[i], path.m_polyline[i].m_position) << what;
        }
        if (c.type == CPath::TypeSpline)
        {
            EXPECT_EQ(list, BezierPoints(path)) << what;
            EXPECT_TRUE(path.m_polyline.empty()) << what;
        }
    }
}

TEST(PathTest, ResetAndCopies)
{
    CSurface surface;
    CPath path = Polyline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 3, 0), D3DXVECTOR3(4, 3, 0)});
    path.m_pSurface = &surface;
    path.m_bSmooth = false;
    path.m_fArcRadius = 5.0f;

    CPath copy;
    copy = path;
    path.Reset();
    EXPECT_EQ(CPath::TypeNone, path.m_type);
    EXPECT_TRUE(path.m_polyline.empty());
    EXPECT_EQ(0.0f, path.GetLength());
    float distance = 1.0f;
    D3DXVECTOR3 point;
    EXPECT_FALSE(path.GetPositionOnPath(&distance, &point));
    EXPECT_EQ(&surface, path.m_pSurface);
    EXPECT_FALSE(path.m_bSmooth);
    EXPECT_EQ(5.0f, path.m_fArcRadius);

    // The copy keeps its own points.
    EXPECT_EQ(CPath::TypePolyline, copy.m_type);
    EXPECT_FLOAT_EQ(7.0f, copy.GetLength());
    EXPECT_EQ(&surface, copy.m_pSurface);

    // A spline copy reads the same points as its original, also after the original is rebuilt.
    CPath spline = StraightSpline(5);
    D3DXVECTOR3 before;
    distance = 15.0f;
    ASSERT_TRUE(spline.GetPositionOnPath(&distance, &before));
    CPath splineCopy(spline);
    ASSERT_TRUE(spline.BuildCustomPath({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(0, 5, 0), D3DXVECTOR3(0, 9, 0),
                                        D3DXVECTOR3(0, 20, 0)}));
    D3DXVECTOR3 after;
    ASSERT_TRUE(splineCopy.GetPositionOnPath(&distance, &after));
    ExpectNear(before, after, 0.0f, "copied spline");
}

TEST(PathTest, NearestPositionAndTransitions)
{
    CPath target = StraightSpline(5);
    const float length = target.GetLength();

    D3DXVECTOR3 nearest;
    float nearestDistance = -1.0f;
    ASSERT_TRUE(target.GetNearestPosition(&nearest, &nearestDistance, D3DXVECTOR3(20.3f, 8, 0)));
    // A sample at one of the 31 even steps, the one closest to x = 20.3.
    const float step = length / 30.0f;
    EXPECT_NEAR(0.0f, std::fmod(nearestDistance + step / 2, step) - step / 2, 1e-3f);
    EXPECT_NEAR(20.3f, nearest.x, step / 2 + 1e-3f);
    // The nearest sample of the last one is the end itself.
    ASSERT_TRUE(target.GetNearestPosition(&nearest, &nearestDistance, D3DXVECTOR3(90, 0, 0)));
    EXPECT_FLOAT_EQ(length, nearestDistance);
    // Paths whose end gives no position have no nearest position.
    CPath polyline = Polyline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 0, 0)});
    EXPECT_FALSE(polyline.GetNearestPosition(&nearest, &nearestDistance, D3DXVECTOR3(1, 1, 0)));

    // Length 0: a straight path to the nearest sample; the out distance is not written.
    CPath path = Polyline({D3DXVECTOR3(0, -10, 0), D3DXVECTOR3(0, 10, 0)});
    float otherDistance = -5.0f;
    ASSERT_TRUE(path.BuildIntermediatePath(12.0f, &target, &otherDistance, 0.0f));
    EXPECT_EQ(CPath::TypeStraight, path.m_type);
    EXPECT_EQ(D3DXVECTOR3(0, 2, 0), path.m_straightStart);
    ASSERT_TRUE(target.GetNearestPosition(&nearest, &nearestDistance, D3DXVECTOR3(0, 2, 0)));
    EXPECT_EQ(nearest, path.m_straightEnd);
    EXPECT_EQ(-5.0f, otherDistance);

    // A curve of four points from the point on this path, along its direction, into the other path
    // a transition length beyond the nearest sample.
    path = Polyline({D3DXVECTOR3(0, -10, 0), D3DXVECTOR3(0, 10, 0)});
    ASSERT_TRUE(path.BuildIntermediatePath(12.0f, &target, &otherDistance, 9.0f));
    EXPECT_EQ(CPath::TypeSpline, path.m_type);
    EXPECT_TRUE(path.m_polyline.empty());
    EXPECT_FLOAT_EQ(nearestDistance + 9.0f, otherDistance);
    D3DXVECTOR3 joined;
    float joinedDistance = otherDistance;
    ASSERT_TRUE(target.GetPositionOnPath(&joinedDistance, &joined));
    const std::vector<D3DXVECTOR3> curve = BezierPoints(path);
    ASSERT_EQ(4u, curve.size());
    ExpectNear(D3DXVECTOR3(0, 2, 0), curve[0], 1e-5f, "start");
    ExpectNear(D3DXVECTOR3(0, 5, 0), curve[1], 1e-5f, "along this path");
    ExpectNear(joined - target.m_currentDirection * 3.0f, curve[2], 1e-3f, "before the join");
    ExpectNear(joined, curve[3], 1e-5f, "join");
}

TEST(PathTest, TransitionFailuresAreLogged)
{
    CPath target = StraightSpline(5);
    CPath none;
    const struct
    {
        CPath* other;
        float distance;
        float length;
        const char* message;
    } cases[] = {
        {nullptr, 1.0f, 5.0f, "Error at function CPath::BuildIntermediatePath, new path is null.\n"},
        {&target, 50.0f, 5.0f,
         "Error at function CPath::BuildIntermediatePath, failed to get initial position on this path.\n"},
        {&none, 1.0f, 5.0f,
         "Error at function CPath::BuildIntermediatePath, failed to get nearest position on new path.\n"},
        // Far past the other path's end there is no point to join.
        {&target, 1.0f, 500.0f,
         "Error at function CPath::BuildIntermediatePath, failed to get additional position on new path.\n"},
    };
    for (const auto& c : cases)
    {
        CPath path = Polyline({D3DXVECTOR3(0, -10, 0), D3DXVECTOR3(0, 10, 0)});
        float otherDistance = -1.0f;
        LogCapture log;
        EXPECT_FALSE(path.BuildIntermediatePath(c.distance, c.other, &otherDistance, c.length)) << c.message;
        EXPECT_EQ(1u, log.CountOf(c.message)) << c.message;
        EXPECT_EQ(-1.0f, otherDistance) << c.message;
    }
    // The last failure empties the path.
    CPath path = Polyline({D3DXVECTOR3(0, -10, 0), D3DXVECTOR3(0, 10, 0)});
    float otherDistance = -1.0f;
    EXPECT_FALSE(path.BuildIntermediatePath(1.0f, &target, &otherDistance, 500.0f));
    EXPECT_EQ(CPath::TypeNone, path.m_type);
}

TEST(PathTest, DebugDrawingByKind)
{
    CDebugInfo::ReplaceInstance(new CDebugInfo());
    CDebugInfo* info = CDebugInfo::GetInstance();
    auto lines = [&]() { return info->GetWorldLines().GetVertexCount() / 2; };

    DrawPathMarker(info, D3DXVECTOR3(1, 2, 3), D3DXCOLOR(1, 0, 0, 1), 8.0f);
    ASSERT_EQ(7, lines());
    const auto& v = info->GetWorldLines().GetVertices();
    EXPECT_EQ(D3DXVECTOR3(1, 2, 3), v[0].position);
    EXPECT_EQ(D3DXVECTOR3(1, 2, 11), v[1].position);
    EXPECT_EQ(D3DXVECTOR3(3, 2, 11), v[10].position);
    EXPECT_EQ(D3DXVECTOR3(-1, 2, 11), v[11].position);
    EXPECT_EQ(D3DCOLOR(0xFFFF0000), v[0].color);

    // A polyline: a marker at each end, the pieces blue, red, blue.
    info->GetWorldLines().Clear();
    CPath path = Polyline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(1, 0, 0), D3DXVECTOR3(2, 0, 0), D3DXVECTOR3(3, 0, 0)});
    path.m_bLoop = true;
    path.DebugDraw(info);
    EXPECT_TRUE(path.m_bLoop);
    ASSERT_EQ(7 + 3 + 7, lines());
    EXPECT_EQ(D3DXVECTOR3(0, 0, 100), v[1].position) << "markers of size 100 without a surface";
    EXPECT_EQ(D3DCOLOR(0xFF0000FF), v[14].color);
    EXPECT_EQ(D3DCOLOR(0xFFFF0000), v[16].color);
    EXPECT_EQ(D3DCOLOR(0xFF0000FF), v[18].color);

    info->GetWorldLines().Clear();
    path.BuildStraight(D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(5, 0, 0));
    path.DebugDraw(info);
    ASSERT_EQ(1, lines());
    EXPECT_EQ(D3DCOLOR(0xFF0000FF), v[0].color);

    // An arc: nine green chords.
    info->GetWorldLines().Clear();
    path.m_type = CPath::TypeArc;
    path.m_fArcRadius = 2.0f;
    path.m_fArcSweep = Pi;
    path.DebugDraw(info);
    ASSERT_EQ(9, lines());
    EXPECT_EQ(D3DCOLOR(0xFF00FF00), v[0].color);

    // A spline: the curve and two markers.
    info->GetWorldLines().Clear();
    CPath spline = StraightSpline(5);
    spline.DebugDraw(info);
    EXPECT_GT(lines(), 14);
    CDebugInfo::ReplaceInstance(nullptr);
}

TEST_F(PathSurfaceTest, GridRoutesBecomePolylinesOrSplines)
{
    CSurface surface;
    Load(surface, {"..........", "##########"});
    CPath path;
    path.m_pSurface = &surface;
    path.m_bSmooth = false;
    path.m_bLoop = true;

    // Three nodes: a polyline from the exact start to the target's x and y at its node's height.
    const D3DXVECTOR3 from(0.3f, 0.0f, 0.0f);
    ASSERT_TRUE(path.BuildTo(from, D3DXVECTOR3(3.4f, 0.0f, 9.0f)));
    EXPECT_FALSE(path.m_bLoop);
    EXPECT_EQ(3u, path.m_nodes.size());
    ASSERT_EQ(CPath::TypePolyline, path.m_type);
    const D3DXVECTOR3 expected[] = {from, D3DXVECTOR3(1, 0, 0.5f), D3DXVECTOR3(2, 0, 1), D3DXVECTOR3(3, 0, 1.5f),
                                    D3DXVECTOR3(3.4f, 0, 1.5f)};
    ASSERT_EQ(5u, path.m_polyline.size());
    float distance = 0.0f;
    for (int i = 0; i < 5; ++i)
    {
        ExpectNear(expected[i], path.m_polyline[i].m_position, 1e-6f, "point " + std::to_string(i));
        if (i > 0)
        {
            const D3DXVECTOR3 piece = expected[i] - expected[i - 1];
            distance += D3DXVec3Length(&piece);
        }
        EXPECT_NEAR(distance, path.m_polyline[i].m_fDistance, 1e-5f) << i;
    }

    // A target on its node adds no last point.
    ASSERT_TRUE(path.BuildTo(from, D3DXVECTOR3(3.0f, 0.0f, 0.0f)));
    ASSERT_EQ(4u, path.m_polyline.size());
    EXPECT_EQ(D3DXVECTOR3(3, 0, 1.5f), path.m_polyline.back().m_position);

    // Six nodes or more: a spline from the start over the inner nodes to the target.
    ASSERT_TRUE(path.BuildTo(from, D3DXVECTOR3(7.5f, 0.0f, 0.0f)));
    EXPECT_EQ(7u, path.m_nodes.size());
    ASSERT_EQ(CPath::TypeSpline, path.m_type);
    const std::vector<D3DXVECTOR3> points = BezierPoints(path);
    ASSERT_EQ(7u, points.size());
    EXPECT_EQ(from, points[0]);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(D3DXVECTOR3(float(i + 1), 0, (i + 1) * 0.5f), points[i]) << i;
    EXPECT_EQ(D3DXVECTOR3(7.5f, 0, 3.5f), points[6]);

    // Targets over no node, no target node, and surfaces that are not built.
    EXPECT_FALSE(path.BuildTo(from, D3DXVECTOR3(50, 50, 0)));
    EXPECT_FALSE(path.BuildFromPosition(from, nullptr));
    EXPECT_EQ(CPath::TypeNone, path.m_type);
    CSurface unbuilt;
    path.m_pSurface = &unbuilt;
    EXPECT_FALSE(path.BuildTo(from, D3DXVECTOR3(3, 0, 0)));
    EXPECT_FALSE(path.BuildFromPosition(from, surface.GetNodeAt(3, 0)));
    path.m_pSurface = nullptr;
    EXPECT_FALSE(path.BuildTo(from, D3DXVECTOR3(3, 0, 0)));
}

TEST_F(PathSurfaceTest, StraightAndArcPositionsOnTheSurface)
{
    CSurface surface;
    Load(surface, {"......", "......", "......"});
    CPath path;
    path.m_pSurface = &surface;
    path.BuildStraight(D3DXVECTOR3(0, 1, 0), D3DXVECTOR3(20, 1, 0));
    float distance = 3.0f;
    D3DXVECTOR3 point;
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &point));
    ExpectNear(D3DXVECTOR3(3, 1, 1.5f), point, 1e-5f, "on the ground");
    // Off the ground the height stays.
    distance = 15.0f;
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &point));
    ExpectNear(D3DXVECTOR3(15, 1, 0), point, 1e-5f, "off the ground");
    path.m_bUseSurface = false;
    distance = 3.0f;
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &point));
    ExpectNear(D3DXVECTOR3(3, 1, 0), point, 1e-5f, "surface not used");

    // An arc refuses points far off the ground.
    path.m_bUseSurface = true;
    path.m_type = CPath::TypeArc;
    path.m_arcCentre = D3DXVECTOR3(2, 0.5f, 0);
    path.m_fArcRadius = 1.0f;
    path.m_fArcSweep = Pi;
    path.m_fArcStartAngle = 0.0f;
    path.m_arcSide = CPath::ArcCounterClockwise;
    distance = Pi / 2;
    point = D3DXVECTOR3(0, 0, 0);
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &point));
    ExpectNear(D3DXVECTOR3(2, 1.5f, 1), point, 1e-5f, "arc on the ground");
    path.m_arcCentre = D3DXVECTOR3(40, 40, 0);
    const D3DXVECTOR3 before = path.m_currentPosition;
    EXPECT_FALSE(path.GetPositionOnPath(&distance, &point));
    EXPECT_EQ(before, path.m_currentPosition);
}

TEST_F(PathSurfaceTest, SurfaceRoutesBetweenPoints)
{
    CSurface surface;
    // Columns 7 and 8 are cut off from the rest.
    Load(surface, {".......#..", ".......#..", "##########"});
    std::vector<D3DXVECTOR3> route;

    // An open route ends on the last point's node.
    ASSERT_TRUE(CollectSurfaceRoutePoints(&surface, {D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(6, 1, 0)}, &route));
    ASSERT_FALSE(route.empty());
    EXPECT_EQ(D3DXVECTOR3(6, 1, 3), route.back());
    for (const D3DXVECTOR3& p : route)
        EXPECT_EQ(surface.GetNodeAt(p.x, p.y)->position, p) << "node positions only";

    // A closed point list closes the route; a point over no node is skipped with a warning (the
    // next route starts from it).
    {
        LogCapture log;
        route.clear();
        const std::vector<D3DXVECTOR3> points = {D3DXVECTOR3(0.4f, 0.4f, 0), D3DXVECTOR3(5, 0, 0),
                                                 D3DXVECTOR3(3, 60, 0), D3DXVECTOR3(0.4f, 0.4f, 0)};
        ASSERT_TRUE(CollectSurfaceRoutePoints(&surface, points, &route));
        EXPECT_EQ(1u, log.CountOf("Warning at function UnitManager::BuildCustomPathPointsSurface destination node "
                                  "not found\n"));
        ASSERT_GE(route.size(), 3u);
        EXPECT_EQ(route.front(), route.back());
        EXPECT_NE(route.front(), route[route.size() - 2]);
        CPath path;
        EXPECT_TRUE(path.BuildCustomPath(route));
    }

    // A pair without a route fails and leaves the list as it was.
    route.assign(1, D3DXVECTOR3(9, 9, 9));
    EXPECT_FALSE(CollectSurfaceRoutePoints(&surface, {D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(8, 0, 0)}, &route));
    EXPECT_EQ(std::vector<D3DXVECTOR3>(1, D3DXVECTOR3(9, 9, 9)), route);
    // No start node: the first point already lies on the destination node.
    EXPECT_FALSE(CollectSurfaceRoutePoints(&surface, {D3DXVECTOR3(2, 0, 1), D3DXVECTOR3(2, 0, 1)}, &route));
}

TEST(PathTest, FilletRectangleOutline)
{
    std::vector<D3DXVECTOR3> outline;
    ASSERT_TRUE(MakeFilletRectOutline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 0, 0), D3DXVECTOR3(2, 5, 0)}, &outline));
    // Half sides of h = 2 steps, 6 points round P2, a long side of 5 steps, 7 points round P1,
    // one point back to the middle, the start again.
    ASSERT_EQ(3u + 6u + 6u + 7u + 1u + 1u, outline.size());
    const struct
    {
        size_t index;
        D3DXVECTOR3 point;
    } passes[] = {
        {0, D3DXVECTOR3(5, 2, 0)},    {2, D3DXVECTOR3(10, 2, 0)},  {9, D3DXVECTOR3(10, -2, 0)},
        {14, D3DXVECTOR3(0, -2, 0)},  {21, D3DXVECTOR3(0, 2, 0)},  {22, D3DXVECTOR3(2.5f, 2, 0)},
        {23, D3DXVECTOR3(5, 2, 0)},
    };
    for (const auto& p : passes)
        ExpectNear(p.point, outline[p.index], 1e-5f, "point " + std::to_string(p.index));
    // The round end at P2 lies on the +X side of it, the one at P1 on the -X side, both at radius 2.
    for (size_t i = 3; i <= 8; ++i)
    {
        EXPECT_GT(outline[i].x, 10.0f) << i;
        EXPECT_NEAR(2.0f, std::hypot(outline[i].x - 10, outline[i].y), 1e-5f) << i;
        EXPECT_LT(outline[i].y, outline[i - 1].y) << "clockwise, seen from above";
    }
    for (size_t i = 15; i <= 20; ++i)
    {
        EXPECT_LT(outline[i].x, 0.0f) << i;
        EXPECT_NEAR(2.0f, std::hypot(outline[i].x, outline[i].y), 1e-5f) << i;
        EXPECT_GT(outline[i].y, outline[i - 1].y) << i;
    }
    for (size_t i = 1; i < outline.size(); ++i)
        EXPECT_NE(outline[i - 1], outline[i]) << "meeting points once: " << i;

    // Fewer than five subdivisions give five; the third point's z plays no part.
    std::vector<D3DXVECTOR3> small;
    ASSERT_TRUE(MakeFilletRectOutline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 0, 0), D3DXVECTOR3(2, 1.5f, 40)}, &small));
    EXPECT_EQ(outline, small);
    // Points after the third are ignored; fewer than three build nothing.
    ASSERT_TRUE(MakeFilletRectOutline(
        {D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 0, 0), D3DXVECTOR3(2, 5, 0), D3DXVECTOR3(1, 1, 1)}, &small));
    EXPECT_EQ(outline, small);
    EXPECT_FALSE(MakeFilletRectOutline({D3DXVECTOR3(0, 0, 0), D3DXVECTOR3(10, 0, 0)}, &small));
    EXPECT_EQ(outline, small);

    // The outline makes a closed spline path.
    CPath path;
    ASSERT_TRUE(path.BuildCustomPath(outline));
    EXPECT_EQ(CPath::TypeSpline, path.m_type);
    float distance = path.GetLength();
    D3DXVECTOR3 end;
    EXPECT_TRUE(path.GetPositionOnPath(&distance, &end));
    ExpectNear(D3DXVECTOR3(5, 2, 0), end, 1e-3f, "closed");
    // The curve keeps close to the outline: it passes the ends of the sides and the far points of
    // the round ends within a tenth of the half width.
    for (const D3DXVECTOR3& corner : {D3DXVECTOR3(10, 2, 0), D3DXVECTOR3(12, 0, 0), D3DXVECTOR3(10, -2, 0),
                                      D3DXVECTOR3(0, -2, 0), D3DXVECTOR3(-2, 0, 0), D3DXVECTOR3(0, 2, 0)})
    {
        float best = 1e9f;
        for (float d = 0.0f; d <= path.GetLength(); d += 0.02f)
        {
            float at = d;
            D3DXVECTOR3 p;
            if (path.GetPositionOnPath(&at, &p))
            {
                const D3DXVECTOR3 off = p - corner;
                best = std::min(best, D3DXVec3Length(&off));
            }
        }
        EXPECT_LT(best, 0.2f) << corner.x << ", " << corner.y;
    }

    // A slanted segment with a larger count and height keeps its radius and the ends' height.
    ASSERT_TRUE(
        MakeFilletRectOutline({D3DXVECTOR3(1, 1, 4), D3DXVECTOR3(7, 9, 6), D3DXVECTOR3(3, 8.9f, 0)}, &outline));
    ASSERT_EQ(5u + 9u + 9u + 10u + 3u + 1u, outline.size());
    for (size_t i = 5; i < 14; ++i)
    {
        EXPECT_NEAR(3.0f, std::hypot(outline[i].x - 7, outline[i].y - 9), 1e-4f) << i;
        EXPECT_EQ(6.0f, outline[i].z) << i;
    }
    // Two equal points give a circle about them.
    ASSERT_TRUE(MakeFilletRectOutline({D3DXVECTOR3(1, 1, 0), D3DXVECTOR3(1, 1, 0), D3DXVECTOR3(2, 5, 0)}, &outline));
    for (const D3DXVECTOR3& p : outline)
        EXPECT_NEAR(2.0f, std::hypot(p.x - 1, p.y - 1), 1e-5f);
}
