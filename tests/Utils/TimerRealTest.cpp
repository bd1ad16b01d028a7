// Clocks in normal mode, over the system's real counters.
#include "Engine/Timer.h"

#include <gtest/gtest.h>

#include <ctime>

namespace
{
double Now()
{
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return double(counter.QuadPart) / double(frequency.QuadPart);
}
} // namespace

// Upper bounds are the real time measured around the calls (plus 2 ms for a clock that counts
// whole milliseconds), so a thread that waits long for a core breaks none of them.
TEST(TimerRealTest, GlobalClockFollowsRealTime)
{
    EXPECT_EQ(0, IsTestingTimer());
    CTimer* global = GetGlobalTimer();
    ASSERT_NE(nullptr, global);
    EXPECT_EQ(global, GetGlobalTimer());

    const double beforeSet = Now();
    global->SetTime(0.0f);
    Sleep(50);
    EXPECT_EQ(0.0, global->GetTime());
    global->Update();
    const double sinceSet = Now() - beforeSet;
    EXPECT_GT(global->GetTime(), 0.03);
    EXPECT_LE(global->GetTime(), sinceSet + 0.002);
    EXPECT_EQ(global->GetTime(), global->GetElapsedTime());

    global->Pause();
    Sleep(30);
    double paused = global->GetTime();
    global->Update();
    EXPECT_EQ(paused, global->GetTime());
    // The pause's 30 ms are not counted: the step after Resume is no longer than Resume and
    // Update took.
    const double beforeResume = Now();
    global->Resume();
    global->Update();
    EXPECT_LE(global->GetElapsedTime(), Now() - beforeResume + 0.002);
}

TEST(TimerRealTest, RawClocksAdvance)
{
    const double before = Now();
    CQueryPerformanceTimer performance;
    CMultimediaTimer multimedia;
    Sleep(40);
    EXPECT_GT(performance.GetTime(), 0.03);
    EXPECT_GT(multimedia.GetTime(), 0.03);
    EXPECT_LE(multimedia.GetTime(), Now() - before + 0.002);
}

TEST(TimerRealTest, EngineClockIsTheSystemClock)
{
    SYSTEMTIME engine, system;
    GetEngineSystemTime(&engine);
    GetSystemTime(&system);
    EXPECT_EQ(system.wYear, engine.wYear);
    const time_t before = time(nullptr);
    const double engineTime = static_cast<double>(GetEngineTime());
    const time_t after = time(nullptr);
    EXPECT_GE(engineTime, static_cast<double>(before) - 1.0);
    EXPECT_LE(engineTime, static_cast<double>(after) + 1.0);
    LARGE_INTEGER frequency;
    EXPECT_TRUE(QueryEnginePerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 1000);
}
