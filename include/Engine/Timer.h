/*
 * Seconds-based clocks. CTimer's defaults do nothing and return zero. CQueryPerformanceTimer and
 * CMultimediaTimer read raw hardware time. CGlobalRealTimer wraps such a raw clock: its time moves
 * only when Update adds the speed-scaled raw delta, and it can pause. CGlobalDebugTimer advances
 * by a fixed step per Update. CLocalTimer and CAdjustableLocalTimer derive a speed-scaled time
 * from a parent clock.
 */
#pragma once

#include <windows.h>

#include <cstdint>

// Abstract clock; all times in seconds.
class CTimer
{
public:
    virtual ~CTimer() = default;

    virtual void SetSpeed(float speed) { (void)speed; }
    virtual float GetSpeed() { return 0.0f; }
    virtual void Update() {}
    virtual double GetTime() = 0;
    virtual void SetTime(float time) { (void)time; }
    virtual double GetElapsedTime() { return 0.0; }
    virtual double GetAverageFrameTime() { return 0.0; }
    virtual void SetElapsedTime(float step) { (void)step; }
    virtual void Pause() {}
    virtual void Resume() {}
};

// Raw clock over the performance counter.
class CQueryPerformanceTimer : public CTimer
{
public:
    CQueryPerformanceTimer();
    double GetTime() override;
    void SetTime(float time) override;

private:
    int64_t Now() const;

    int64_t m_nStart;
    int64_t m_nFrequency;
    double m_dReciprocal;
    float m_fBase;
};

// Raw clock over the multimedia timer (milliseconds).
class CMultimediaTimer : public CTimer
{
public:
    CMultimediaTimer();
    void SetSpeed(float speed) override;
    double GetTime() override;
    void SetTime(float time) override;

private:
    // Milliseconds as a 64-bit count: every reading extends the 32-bit
    // counter, so the clock never wraps while it is read at least every 49 days.
    uint64_t Now();

    uint64_t m_nStart;
    UINT m_nPeriod;
    float m_fBase;
    float m_fSpeed;
    uint32_t m_nLastRaw;
    uint64_t m_nExtended;
};

// Fixed-step clock of the testing mode.
class CGlobalDebugTimer : public CTimer
{
public:
    CGlobalDebugTimer();
    // In the testing clock the speed is the fixed step each Update adds, so SetSpeed(0.02f)
    // advances the time by 0.02 per call.
    void SetSpeed(float speed) override { m_dStep = speed; }
    void Update() override { m_dTime += m_dStep; }
    double GetTime() override { return m_dTime; }
    void SetTime(float time) override { m_dTime = time; }
    double GetElapsedTime() override { return m_dStep; }

private:
    double m_dStep;
    double m_dTime;
};

// Frame clock over a raw clock: moves only on Update, pausable.
template <class RawTimer>
class CGlobalRealTimer : public CTimer
{
public:
    CGlobalRealTimer()
        : m_dSpeed(1.0)
        , m_dTime(0.0)
        , m_dLastRaw(0.0)
        , m_dElapsed(0.0)
        , m_dPauseStart(0.0)
        , m_bPaused(false)
        , m_nFrames(0)
        , m_dAverageBase(0.0)
    {
        // The first Update measures from construction rather than from the raw clock's origin.
        m_dLastRaw = m_RawTimer.GetTime();
    }

    void SetSpeed(float speed) override { m_dSpeed = speed; }
    float GetSpeed() override { return static_cast<float>(m_dSpeed); }

    void Update() override
    {
        // While paused, the time, the elapsed step and the frame count all stand still.
        if (m_bPaused)
            return;
        double raw = m_RawTimer.GetTime();
        ++m_nFrames;
        // A raw move from 10.00 to 10.02 at speed 0.5 gives an elapsed step of 0.01, which is
        // added to the time.
        m_dElapsed = (raw - m_dLastRaw) * m_dSpeed;
        m_dLastRaw = raw;
        m_dTime += m_dElapsed;
    }

    double GetTime() override { return m_dTime; }

    // The average restarts here: the base takes the new time and the frame count drops to zero.
    // The raw reference is re-read so the next Update does not count the interval before this
    // call.
    void SetTime(float time) override
    {
        m_dTime = time;
        m_dAverageBase = time;
        m_dElapsed = 0.0;
        m_dLastRaw = m_RawTimer.GetTime();
        m_nFrames = 0;
        m_dPauseStart = 0.0;
    }

    double GetElapsedTime() override { return m_dElapsed; }

    double GetAverageFrameTime() override
    {
        // For example, a time of 12.0, a base of 10.0 and 100 frames give 0.02; with no frames yet
        // the result is 0.
        return m_nFrames ? (m_dTime - m_dAverageBase) / m_nFrames : 0.0;
    }

    void SetElapsedTime(float step) override { m_dElapsed = step; }

    void Pause() override
    {
        m_bPaused = true;
        // Zeroed so that readers of GetElapsedTime see no step during the pause.
        m_dElapsed = 0.0;
        m_dPauseStart = m_RawTimer.GetTime();
    }

    void Resume() override
    {
        m_bPaused = false;
        // The raw reference restarts now, so the first Update after resuming does not include the
        // paused interval.
        m_dLastRaw = m_RawTimer.GetTime();
        m_dAverageBase += m_RawTimer.GetTime() - m_dPauseStart;
    }

    bool IsPaused() const { return m_bPaused; }
    uint32_t GetFrameCount() const { return m_nFrames; }

private:
    double m_dSpeed;
    double m_dTime;
    double m_dLastRaw;
    double m_dElapsed;
    RawTimer m_RawTimer;
    double m_dPauseStart;
    bool m_bPaused;
    uint32_t m_nFrames;
    double m_dAverageBase;
};

// Speed-scaled clock over a parent; the time never jumps when the speed changes.
class CLocalTimer : public CTimer
{
public:
    CLocalTimer(float speed, float startTime, CTimer* parent);

    void SetSpeed(float speed) override;
    float GetSpeed() override { return m_fSpeed; }
    double GetTime() override;
    void SetTime(float time) override;
    double GetElapsedTime() override;
    double GetAverageFrameTime() override;

protected:
    float m_fSpeed;
    double m_dTime;
    double m_dParentLast;
    CTimer* m_pParent;
};

// Local clock whose speed change applies to the whole interval since the last reading.
class CAdjustableLocalTimer : public CLocalTimer
{
public:
    explicit CAdjustableLocalTimer(CTimer* parent);

    // The speed is only stored, with no rebasing, so the next reading applies it to the whole
    // interval since the last one.
    void SetSpeed(float speed) override { m_fSpeed = speed; }
    double GetAverageFrameTime() override { return 0.0; }

    // The seconds are added to the local time as given; the speed is not applied.
    void AddTime(float seconds) { m_dTime += seconds; }
};

CTimer* GetGlobalTimer();
void EnableTestingTimer();
int IsTestingTimer();

void GetEngineLocalTime(SYSTEMTIME* time);
void GetEngineSystemTime(SYSTEMTIME* time);
int64_t GetEngineTime();
uint32_t GetEngineTickCount();
void GetEngineFileTime(FILETIME* time);
BOOL QueryEnginePerformanceCounter(LARGE_INTEGER* count);
BOOL QueryEnginePerformanceFrequency(LARGE_INTEGER* frequency);
