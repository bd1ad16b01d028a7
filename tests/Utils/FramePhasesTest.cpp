// The frame's step clock: steps nest without counting twice, deep nesting unwinds, and the sync
// hook runs at every boundary.
#include <Engine/FramePhases.h>

#include <gtest/gtest.h>

#include <windows.h>

namespace
{
double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}

void BusyWait(double seconds)
{
    const double end = Now() + seconds;
    while (Now() < end)
    {
    }
}

double Total(const CFramePhaseClock& clock)
{
    double total = 0.0;
    for (int p = 0; p < FramePhaseCount; ++p)
        total += clock.GetSeconds(EFramePhase(p));
    return total;
}

struct ClockInstalled
{
    explicit ClockInstalled(CFramePhaseClock* clock) { g_pFramePhaseClock = clock; }
    ~ClockInstalled() { g_pFramePhaseClock = nullptr; }
};

TEST(FramePhaseClock, InnerStepsAreTakenOutOfOuterOnesAndTheStepsAddUpToTheFrame)
{
    CFramePhaseClock clock;
    ClockInstalled installed(&clock);
    const double start = Now();
    clock.Start();
    const double innerStart = Now();
    {
        CFramePhaseScope outer(FramePhase_Draw);
        BusyWait(0.01);
        {
            CFramePhaseScope inner(FramePhase_Reflection);
            BusyWait(0.2);
        }
        {
            // A step entered again adds to its sum.
            CFramePhaseScope inner(FramePhase_Reflection);
            BusyWait(0.02);
        }
    }
    const double innerEnd = Now();
    clock.Stop();
    const double wall = Now() - start;
    EXPECT_GE(clock.GetSeconds(FramePhase_Reflection), 0.22);
    EXPECT_GE(clock.GetSeconds(FramePhase_Draw), 0.01);
    EXPECT_EQ(0.0, clock.GetSeconds(FramePhase_Glow));
    // The steps add up to the frame, bounded by times taken just inside and just outside Start and
    // Stop, however long the thread waited for a core in between: a step counted in its outer
    // step as well would add the reflection's 0.22 s twice.
    EXPECT_LE(Total(clock), wall);
    EXPECT_GE(Total(clock), innerEnd - innerStart);

    // Start clears the sums.
    const double clearStart = Now();
    clock.Start();
    clock.Stop();
    const double clearWall = Now() - clearStart;
    EXPECT_EQ(0.0, clock.GetSeconds(FramePhase_Reflection));
    EXPECT_LE(Total(clock), clearWall);
}

TEST(FramePhaseClock, NestingDeeperThanTheStackUnwindsToOther)
{
    CFramePhaseClock clock;
    ClockInstalled installed(&clock);
    clock.Start();
    for (int depth : {1, 31, 32, 33, 100})
    {
        SCOPED_TRACE(depth);
        for (int i = 0; i < depth; ++i)
            clock.Enter(i % 2 ? FramePhase_Draw : FramePhase_Sort);
        EXPECT_NE(FramePhase_Other, clock.GetCurrent());
        for (int i = 0; i < depth; ++i)
            clock.Leave();
        EXPECT_EQ(FramePhase_Other, clock.GetCurrent());
    }
    // A step left more often than entered changes nothing.
    clock.Leave();
    EXPECT_EQ(FramePhase_Other, clock.GetCurrent());
    const double before = clock.GetSeconds(FramePhase_Other);
    BusyWait(0.05);
    clock.Stop();
    EXPECT_GE(clock.GetSeconds(FramePhase_Other) - before, 0.05);
}

TEST(FramePhaseClock, WithoutAClockAStepDoesNothingAndTheSyncRunsAtEveryBoundary)
{
    ASSERT_EQ(nullptr, g_pFramePhaseClock);
    {
        CFramePhaseScope step(FramePhase_Draw);
    }
    int syncs = 0;
    CFramePhaseClock clock;
    clock.SetSync([](void* data) { ++*static_cast<int*>(data); }, &syncs);
    ClockInstalled installed(&clock);
    clock.Start();
    {
        CFramePhaseScope outer(FramePhase_Draw);
        CFramePhaseScope inner(FramePhase_Glow);
    }
    clock.Stop();
    EXPECT_EQ(5, syncs);
    EXPECT_STREQ("glow", GetFramePhaseName(FramePhase_Glow));
    EXPECT_STREQ("present", GetFramePhaseName(FramePhase_Present));
    EXPECT_STREQ("?", GetFramePhaseName(FramePhaseCount));
}
} // namespace
