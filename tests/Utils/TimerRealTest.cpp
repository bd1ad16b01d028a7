// Clocks in normal mode, over the system's real counters.
#include "Engine/Timer.h"

#include <gtest/gtest.h>

TEST(TimerRealTest, GlobalClockFollowsRealTime)
{
    EXPECT_EQ(0, IsTestingTimer());
    CTimer* global = GetGlobalTimer();
    ASSERT_NE(nullptr, global);
    EXPECT_EQ(global, GetGlobalTimer());

    global->SetTime(0.0f);
    Sleep(50);
    EXPECT_EQ(0.0, global->GetTime());
    global->Update();
    EXPECT_GT(global->GetTime(), 0.03);
    EXPECT_LT(global->GetTime(), 5.0);
    EXPECT_EQ(global->GetTime(), global->GetElapsedTime());

    global->Pause();
    Sleep(30);
    double paused = global->GetTime();
    global->Update();
    EXPECT_EQ(paused, global->GetTime());
    global->Resume();
    global->Update();
    EXPECT_LT(global->GetElapsedTime(), 0.025);
}

TEST(TimerRealTest, RawClocksAdvance)
{
    CQueryPerformanceTimer performance;
    CMultimediaTimer multimedia;
    Sleep(40);
    EXPECT_GT(performance.GetTime(), 0.03);
    EXPECT_GT(multimedia.GetTime(), 0.03);
    EXPECT_LT(multimedia.GetTime(), 5.0);
}

TEST(TimerRealTest, EngineClockIsTheSystemClock)
{
    SYSTEMTIME engine, system;
    GetEngineSystemTime(&engine);
    GetSystemTime(&system);
    EXPECT_EQ(system.wYear, engine.wYear);
    EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(GetEngineTime()), 2.0);
    LARGE_INTEGER frequency;
    EXPECT_TRUE(QueryEnginePerformanceFrequency(&frequency));
    EXPECT_GT(frequency.QuadPart, 1000);
}
