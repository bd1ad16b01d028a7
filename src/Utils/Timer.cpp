/*
 * Supplies the engine's clocks: a process-wide timer from GetGlobalTimer, raw timers built on the
 * performance counter or on timeGetTime, local timers that run a parent's time at their own speed,
 * and wrappers for wall-clock and tick queries. One mode flag, set by EnableTestingTimer, switches
 * the wrappers and raw timers from the system clocks to values derived from the global timer,
 * which in that mode is a CGlobalDebugTimer. The flag is read on each call, while
 * CQueryPerformanceTimer fixes its frequency when it is built.
 */
#include "Engine/Timer.h"

#include <mmsystem.h>

#include <ctime>

namespace
{
// Zero selects the system clocks and 1 the testing clocks; only EnableTestingTimer changes it, and
// nothing here sets it back.
int g_nTimerMode = 0;

// Testing mode: the raw clocks follow the global clock in milliseconds.
int64_t TestingMilliseconds()
{
    // Seconds of the global timer as whole milliseconds, truncated toward zero: 1.2345 s gives
    // 1234.
    return static_cast<int64_t>(GetGlobalTimer()->GetTime() * 1000.0);
}

FILETIME TestingFileTime()
{
    // A fixed calendar instant as a file time, moved forward by the global timer's seconds in
    // 100-ns units: 2.5 s adds 25,000,000.
    SYSTEMTIME fixed = {};
    fixed.wYear = 2022;
    fixed.wMonth = 8;
    fixed.wDayOfWeek = 1;
    fixed.wDay = 1;
    fixed.wHour = 1;
    fixed.wMinute = 35;
    fixed.wSecond = 25;
    fixed.wMilliseconds = 0;
    FILETIME fileTime;
    SystemTimeToFileTime(&fixed, &fileTime);
    ULARGE_INTEGER value;
    value.LowPart = fileTime.dwLowDateTime;
    value.HighPart = fileTime.dwHighDateTime;
    // The offset in 100-ns units is computed in double; the sum stays integral,
    // since a double cannot hold a file time of this era to the unit.
    value.QuadPart += static_cast<uint64_t>(GetGlobalTimer()->GetTime() * 10000000.0);
    fileTime.dwLowDateTime = value.LowPart;
    fileTime.dwHighDateTime = value.HighPart;
    return fileTime;
}
}

// Starts at 1000 ticks per second, the unit TestingMilliseconds counts in, and keeps that in
// testing mode; otherwise it takes the counter's own frequency when the query succeeds with a
// positive value.
CQueryPerformanceTimer::CQueryPerformanceTimer()
    : m_nStart(0)
    , m_nFrequency(1000)
    , m_dReciprocal(0.001)
    , m_fBase(0.0f)
{
    if (!IsTestingTimer())
    {
        LARGE_INTEGER frequency;
        if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
            m_nFrequency = frequency.QuadPart;
    }
    m_dReciprocal = 1.0 / static_cast<double>(m_nFrequency);
    m_nStart = Now();
}

int64_t CQueryPerformanceTimer::Now() const
{
    if (IsTestingTimer())
        return TestingMilliseconds();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

double CQueryPerformanceTimer::GetTime()
{
    // Ticks since the anchor, in seconds, plus the base: 3,000,000 ticks at 10 MHz give 0.3 s +
    // base.
    return static_cast<double>(Now() - m_nStart) * m_dReciprocal + m_fBase;
}

void CQueryPerformanceTimer::SetTime(float time)
{
    m_nStart = Now();
    m_fBase = time;
}

CMultimediaTimer::CMultimediaTimer()
    : m_nStart(0)
    , m_nPeriod(1)
    , m_fBase(0.0f)
    , m_fSpeed(1.0f)
    , m_nLastRaw(0)
    , m_nExtended(0)
{
    TIMECAPS caps;
    if (timeGetDevCaps(&caps, sizeof(caps)) == TIMERR_NOERROR)
        m_nPeriod = caps.wPeriodMin;
    uint32_t raw;
    if (IsTestingTimer())
        raw = static_cast<uint32_t>(TestingMilliseconds());
    else
        raw = timeGetTime();
    m_nLastRaw = raw;
    m_nExtended = raw;
    m_nStart = m_nExtended;
}

// Widens the 32-bit millisecond reading to 64 bits by adding each unsigned difference: a last
// reading of 0xFFFFFFF0 and a new one of 0x10 add 0x20, that is 32 ms. A wrap is caught only if
// calls come less than 2^32 ms apart.
uint64_t CMultimediaTimer::Now()
{
    uint32_t raw;
    if (IsTestingTimer())
    {
        raw = static_cast<uint32_t>(TestingMilliseconds());
    }
    else
    {
        timeBeginPeriod(m_nPeriod);
        raw = timeGetTime();
        timeEndPeriod(m_nPeriod);
    }
    // Unsigned step: right across the 32-bit wrap of the system counter.
    m_nExtended += static_cast<uint32_t>(raw - m_nLastRaw);
    m_nLastRaw = raw;
    return m_nExtended;
}

double CMultimediaTimer::GetTime()
{
    uint64_t elapsed = Now() - m_nStart;
    // Milliseconds to seconds, times the speed, plus the base: 1500 ms at speed 2 give 3.0 s +
    // base.
    return static_cast<double>(elapsed) * 0.001 * m_fSpeed + m_fBase;
}

void CMultimediaTimer::SetTime(float time)
{
    m_nStart = Now();
    m_fBase = time;
}

void CMultimediaTimer::SetSpeed(float speed)
{
    // Re-base at the time reached with the old speed, then change it.
    SetTime(static_cast<float>(GetTime()));
    m_fSpeed = speed;
}

CGlobalDebugTimer::CGlobalDebugTimer()
    : m_dStep(0.01f)
    , m_dTime(0.0)
{
}

// Records the parent's current time so only parent time passing after construction is added; the
// parent must be non-null and outlive this timer.
CLocalTimer::CLocalTimer(float speed, float startTime, CTimer* parent)
    : m_fSpeed(speed)
    , m_dTime(startTime)
    , m_dParentLast(parent->GetTime())
    , m_pParent(parent)
{
}

void CLocalTimer::SetSpeed(float speed)
{
    // Folds the parent time passed so far in at the old speed; without this call that interval
    // would be scaled by the new speed.
    GetTime();
    m_fSpeed = speed;
}

double CLocalTimer::GetTime()
{
    double parentTime = m_pParent->GetTime();
    // The parent moving 0.5 s at speed 2 adds 1.0 s; a speed change affects only time after it.
    m_dTime += (parentTime - m_dParentLast) * m_fSpeed;
    m_dParentLast = parentTime;
    return m_dTime;
}

void CLocalTimer::SetTime(float time)
{
    m_dTime = time;
    m_dParentLast = m_pParent->GetTime();
}

double CLocalTimer::GetElapsedTime()
{
    return m_pParent->GetElapsedTime() * m_fSpeed;
}

double CLocalTimer::GetAverageFrameTime()
{
    return m_pParent->GetAverageFrameTime() * m_fSpeed;
}

CAdjustableLocalTimer::CAdjustableLocalTimer(CTimer* parent)
    : CLocalTimer(1.0f, 0.0f, parent)
{
}

CTimer* GetGlobalTimer()
{
    // The mode is checked on each call; each branch builds its timer once, on first use in that
    // mode, and never deletes it. The real timer prefers the performance counter and falls back to
    // the multimedia timer when no positive frequency is reported.
    if (g_nTimerMode == 1)
    {
        static CTimer* testingTimer = new CGlobalDebugTimer();
        return testingTimer;
    }
    static CTimer* realTimer = []() -> CTimer* {
        LARGE_INTEGER frequency;
        if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0)
            return new CGlobalRealTimer<CQueryPerformanceTimer>();
        return new CGlobalRealTimer<CMultimediaTimer>();
    }();
    return realTimer;
}

void EnableTestingTimer()
{
    g_nTimerMode = 1;
}

int IsTestingTimer()
{
    return g_nTimerMode;
}

void GetEngineLocalTime(SYSTEMTIME* time)
{
    if (!IsTestingTimer())
    {
        GetLocalTime(time);
        return;
    }
    FILETIME fileTime = TestingFileTime();
    FileTimeToSystemTime(&fileTime, time);
}

void GetEngineSystemTime(SYSTEMTIME* time)
{
    if (!IsTestingTimer())
    {
        GetSystemTime(time);
        return;
    }
    GetEngineLocalTime(time);
}

int64_t GetEngineTime()
{
    if (!IsTestingTimer())
        return static_cast<int64_t>(_time64(nullptr));
    struct tm fixed = {};
    fixed.tm_sec = 25;
    fixed.tm_min = 35;
    fixed.tm_hour = 1;
    fixed.tm_mday = 1;
    fixed.tm_mon = 7;
    fixed.tm_year = 122;
    fixed.tm_wday = 0;
    fixed.tm_yday = 212;
    fixed.tm_isdst = 0;
    int64_t t = static_cast<int64_t>(_mktime64(&fixed));
    int32_t ms = static_cast<int32_t>(GetGlobalTimer()->GetTime() * 1000.0);
    // Summing in 100-ns units and dividing by 10^7 keeps only whole seconds: t plus 2500 ms gives
    // t + 2.
    return (t * 10000000LL + static_cast<int64_t>(ms) * 10000LL) / 10000000LL;
}

uint32_t GetEngineTickCount()
{
    if (IsTestingTimer())
        return static_cast<uint32_t>(TestingMilliseconds());
    return timeGetTime();
}

void GetEngineFileTime(FILETIME* time)
{
    if (IsTestingTimer())
    {
        *time = TestingFileTime();
        return;
    }
    SYSTEMTIME now;
    GetSystemTime(&now);
    SystemTimeToFileTime(&now, time);
}

BOOL QueryEnginePerformanceCounter(LARGE_INTEGER* count)
{
    if (!IsTestingTimer())
        return QueryPerformanceCounter(count);
    // Counter in milliseconds, matching the frequency of 1000 reported below.
    count->QuadPart = TestingMilliseconds();
    return TRUE;
}

BOOL QueryEnginePerformanceFrequency(LARGE_INTEGER* frequency)
{
    if (!IsTestingTimer())
        return QueryPerformanceFrequency(frequency);
    frequency->QuadPart = 1000;
    return TRUE;
}
