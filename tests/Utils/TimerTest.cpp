// Clocks in testing mode: the global clock is the fixed-step testing clock,
// and the raw clocks read it, so every reading here is deterministic.
#include "Engine/Timer.h"

#include <gtest/gtest.h>

namespace
{
// Testing mode is switched on by a namespace-scope initializer. SetUp reads TestingModeOn, so this
// has run before any test asks for the global clock.
const bool TestingModeOn = (EnableTestingTimer(), true);

class TimerTest : public ::testing::Test
{
protected:
    // Each test starts from the testing clock at time 0, stepping 0.01 seconds per Update.
    void SetUp() override
    {
        ASSERT_TRUE(TestingModeOn);
        m_pGlobal = GetGlobalTimer();
        m_pGlobal->SetSpeed(0.01f);
        m_pGlobal->SetTime(0.0f);
    }

    // The sum is rounded to float, because SetTime takes a float.
    void AdvanceGlobal(double seconds) { m_pGlobal->SetTime(static_cast<float>(m_pGlobal->GetTime() + seconds)); }

    CTimer* m_pGlobal = nullptr;
};

// A parent clock whose time and step the test sets.
class FakeClock : public CTimer
{
public:
    // The defaults are time 10, step 0.5 and average 0.25. The tests change only time, by hand.
    double GetTime() override { return time; }
    double GetElapsedTime() override { return elapsed; }
    double GetAverageFrameTime() override { return average; }
    double time = 10.0;
    double elapsed = 0.5;
    double average = 0.25;
};
}

TEST_F(TimerTest, TestingClockStepsByFloatHundredth)
{
    EXPECT_EQ(1, IsTestingTimer());
    EXPECT_EQ(m_pGlobal, GetGlobalTimer());
    double expected = 0.0;
    for (int i = 0; i < 100; ++i)
    {
        m_pGlobal->Update();
        // 0.01f widened to double is 0.009999999776482582, so 100 steps do not add up to exactly
        // 1.0.
        expected += 0.009999999776482582;
    }
    EXPECT_EQ(expected, m_pGlobal->GetTime());
    EXPECT_NE(1.0, m_pGlobal->GetTime());
    EXPECT_EQ(0.009999999776482582, m_pGlobal->GetElapsedTime());

    // The new speed sets the step from the next Update on: 0.04f as a double is
    // 0.03999999910593033.
    m_pGlobal->SetSpeed(0.04f);
    m_pGlobal->Update();
    EXPECT_EQ(expected + 0.03999999910593033, m_pGlobal->GetTime());
    EXPECT_EQ(0.03999999910593033, m_pGlobal->GetElapsedTime());
}

TEST_F(TimerTest, SpeedOfTestingAndRawClocksReadsZero)
{
    m_pGlobal->SetSpeed(0.04f);
    // The testing clock and both raw clocks report speed 0 even after SetSpeed.
    EXPECT_EQ(0.0f, m_pGlobal->GetSpeed());
    CQueryPerformanceTimer performance;
    performance.SetSpeed(3.0f);
    EXPECT_EQ(0.0f, performance.GetSpeed());
    CMultimediaTimer multimedia;
    multimedia.SetSpeed(3.0f);
    EXPECT_EQ(0.0f, multimedia.GetSpeed());
}

TEST_F(TimerTest, FixedWallClock)
{
    SYSTEMTIME t;
    // The testing wall clock starts at a fixed calendar moment, the same on every run.
    GetEngineLocalTime(&t);
    EXPECT_EQ(2022, t.wYear);
    EXPECT_EQ(8, t.wMonth);
    EXPECT_EQ(1, t.wDay);
    EXPECT_EQ(1, t.wDayOfWeek);
    EXPECT_EQ(1, t.wHour);
    EXPECT_EQ(35, t.wMinute);
    EXPECT_EQ(25, t.wSecond);
    EXPECT_EQ(0, t.wMilliseconds);
    int64_t startSeconds = GetEngineTime();

    for (int i = 0; i < 100; ++i)
        m_pGlobal->Update();
    GetEngineLocalTime(&t);
    EXPECT_EQ(35, t.wMinute);
    EXPECT_EQ(25, t.wSecond);
    // 100 steps add 0.999999977 seconds, so the second stays at 25 and the milliseconds read about
    // 999.
    EXPECT_NEAR(999, t.wMilliseconds, 1);

    SYSTEMTIME system;
    GetEngineSystemTime(&system);
    // With this fixed clock, local time, system time and file time all give the same moment, field
    // for field.
    EXPECT_EQ(0, memcmp(&t, &system, sizeof(t)));

    FILETIME fileTime;
    GetEngineFileTime(&fileTime);
    SYSTEMTIME fromFile;
    FileTimeToSystemTime(&fileTime, &fromFile);
    EXPECT_EQ(0, memcmp(&t, &fromFile, sizeof(t)));

    // Whole seconds of the global clock are added to the calendar time.
    EXPECT_EQ(startSeconds, GetEngineTime());
    m_pGlobal->SetTime(2.5f);
    // SetTime(2.5) adds 2 whole seconds to GetEngineTime. The tick count and the performance
    // counter both give 2500, at 1000 counts per second.
    EXPECT_EQ(startSeconds + 2, GetEngineTime());

    EXPECT_EQ(2500u, GetEngineTickCount());
    LARGE_INTEGER value;
    EXPECT_TRUE(QueryEnginePerformanceCounter(&value));
    EXPECT_EQ(2500, value.QuadPart);
    EXPECT_TRUE(QueryEnginePerformanceFrequency(&value));
    EXPECT_EQ(1000, value.QuadPart);
}

TEST_F(TimerTest, RealClockStepsPausesAndResumes)
{
    // In testing mode the raw clock reads the global clock, so AdvanceGlobal drives this clock on
    // each Update.
    CGlobalRealTimer<CQueryPerformanceTimer> clock;
    EXPECT_EQ(0.0, clock.GetAverageFrameTime());

    AdvanceGlobal(0.5);
    EXPECT_EQ(0.0, clock.GetTime()); // only Update moves the time
    clock.Update();
    EXPECT_DOUBLE_EQ(0.5, clock.GetTime());
    EXPECT_DOUBLE_EQ(0.5, clock.GetElapsedTime());

    clock.SetSpeed(2.0f);
    EXPECT_EQ(2.0f, clock.GetSpeed());
    AdvanceGlobal(0.25);
    clock.Update();
    // At speed 2, the 0.25 s advance counts as 0.5, so the time is 0.5 + 0.5 = 1.0. The average
    // over the two Updates is (0.5 + 0.5) / 2 = 0.5.
    EXPECT_DOUBLE_EQ(1.0, clock.GetTime());
    EXPECT_DOUBLE_EQ(0.5, clock.GetAverageFrameTime());

    clock.Pause();
    EXPECT_EQ(0.0, clock.GetElapsedTime());
    AdvanceGlobal(3.0);
    clock.Update();
    EXPECT_DOUBLE_EQ(1.0, clock.GetTime());
    EXPECT_EQ(0.0, clock.GetElapsedTime());
    // The count stays 2, because the Update made while paused is not counted as a frame.
    EXPECT_EQ(2u, clock.GetFrameCount());

    clock.Resume();
    AdvanceGlobal(0.125);
    clock.Update();
    EXPECT_DOUBLE_EQ(0.25, clock.GetElapsedTime()); // only the time since Resume, at speed 2
    EXPECT_DOUBLE_EQ(1.25, clock.GetTime());

    // SetTime also clears the step and the average to 0.
    clock.SetTime(7.0f);
    EXPECT_EQ(7.0, clock.GetTime());
    EXPECT_EQ(0.0, clock.GetElapsedTime());
    EXPECT_EQ(0.0, clock.GetAverageFrameTime());
    clock.SetElapsedTime(0.75f);
    EXPECT_EQ(0.75, clock.GetElapsedTime());
}

TEST_F(TimerTest, RawClocksRebase)
{
    CQueryPerformanceTimer performance;
    CMultimediaTimer multimedia;
    AdvanceGlobal(1.5);
    EXPECT_DOUBLE_EQ(1.5, performance.GetTime());
    EXPECT_DOUBLE_EQ(1.5, multimedia.GetTime());
    performance.SetTime(10.0f);
    multimedia.SetTime(10.0f);
    AdvanceGlobal(0.25);
    EXPECT_DOUBLE_EQ(10.25, performance.GetTime());
    EXPECT_DOUBLE_EQ(10.25, multimedia.GetTime());

    // The multimedia clock's speed applies from the moment it is set.
    multimedia.SetSpeed(2.0f);
    // Changing the speed at 10.25 keeps the reading continuous. After 0.5 s more at speed 2 it
    // reads 10.25 + 1.0 = 11.25.
    EXPECT_NEAR(10.25, multimedia.GetTime(), 1e-6);
    AdvanceGlobal(0.5);
    EXPECT_NEAR(11.25, multimedia.GetTime(), 1e-6);
}

TEST_F(TimerTest, MultimediaClockRunsOnPastTheCounterLimits)
{
    CMultimediaTimer multimedia;
    m_pGlobal->SetTime(2200000.0f); // 25.5 days: more than 2^31 milliseconds
    // A tolerance of 0.001 requires the time to stay accurate to the millisecond at these sizes.
    EXPECT_NEAR(2200000.0, multimedia.GetTime(), 0.001);
    m_pGlobal->SetTime(4000000.0f);
    EXPECT_NEAR(4000000.0, multimedia.GetTime(), 0.001);
    m_pGlobal->SetTime(4400000.0f); // 50.9 days: the 32-bit counter has wrapped
    EXPECT_NEAR(4400000.0, multimedia.GetTime(), 0.001);
}

TEST_F(TimerTest, LocalTimerScalesWithoutJumps)
{
    FakeClock parent;
    // Speed 2 starting from time 1, so one parent second later the clock reads 1 + 2 × 1 = 3.
    CLocalTimer local(2.0f, 1.0f, &parent);
    EXPECT_EQ(1.0, local.GetTime());
    parent.time += 1.0;
    EXPECT_EQ(3.0, local.GetTime());
    EXPECT_EQ(3.0, local.GetTime()); // twice in one frame: the same

    // Lowering the speed keeps 3.0 at that moment; two more parent seconds at 0.5 then give 4.0.
    local.SetSpeed(0.5f);
    EXPECT_EQ(3.0, local.GetTime());
    parent.time += 2.0;
    EXPECT_EQ(4.0, local.GetTime());

    // The elapsed step and the average are the parent's 0.5 and 0.25, scaled by the speed 0.5.
    EXPECT_EQ(0.25, local.GetElapsedTime());
    EXPECT_EQ(0.125, local.GetAverageFrameTime());
    EXPECT_EQ(0.5f, local.GetSpeed());

    // SetTime(0) rebases the clock, so two parent seconds at 0.5 give 1.0.
    local.SetTime(0.0f);
    parent.time += 2.0;
    EXPECT_EQ(1.0, local.GetTime());

    // The copy keeps the same parent and rebase point, so both clocks read 2.0 after two more
    // seconds.
    CLocalTimer copy(local);
    parent.time += 2.0;
    EXPECT_EQ(2.0, copy.GetTime());
    EXPECT_EQ(2.0, local.GetTime());
}

TEST_F(TimerTest, AdjustableTimerAppliesSpeedToWholeInterval)
{
    FakeClock parent;
    CAdjustableLocalTimer local(&parent);
    EXPECT_EQ(1.0f, local.GetSpeed());
    EXPECT_EQ(0.0, local.GetTime());
    parent.time += 1.0;
    local.SetSpeed(3.0f); // no reading first: the whole second counts at speed 3
    EXPECT_EQ(3.0, local.GetTime());
    local.AddTime(0.5f);
    EXPECT_EQ(3.5, local.GetTime());
    // The elapsed step is the parent's 0.5 times speed 3, so the 0.5 from AddTime is not part of
    // it.
    EXPECT_EQ(1.5, local.GetElapsedTime());
    EXPECT_EQ(0.0, local.GetAverageFrameTime());
    // SetTime(1) rebases the clock, so one more parent second at speed 3 gives 1 + 3 = 4.
    local.SetTime(1.0f);
    parent.time += 1.0;
    EXPECT_EQ(4.0, local.GetTime());
}
