#pragma once

#include <cstdint>

// Where a frame's time goes, by step. Off unless a clock is installed: each step then costs one
// test of a null pointer. Steps nest; the time of an inner step is taken out of the outer one, so
// the steps of a frame add up to the frame.
enum EFramePhase
{
    FramePhase_Other,
    FramePhase_Sounds,
    FramePhase_Camera,
    FramePhase_Scripts,
    FramePhase_Animation,
    FramePhase_Units,
    FramePhase_Boids,
    FramePhase_Sky,
    FramePhase_Hierarchy,
    FramePhase_Refraction,
    FramePhase_Reflection,
    FramePhase_Specular,
    FramePhase_Water,
    FramePhase_Culling,
    FramePhase_Sort,
    FramePhase_Draw,
    FramePhase_Grass,
    FramePhase_Leaves,
    FramePhase_Transparent,
    FramePhase_Mixer,
    FramePhase_Shadows,
    FramePhase_SunRays,
    FramePhase_Glow,
    FramePhase_Flares,
    FramePhase_Overlays,
    FramePhase_Clear,
    FramePhase_Present,
    FramePhaseCount
};

const char* GetFramePhaseName(EFramePhase phase);

class CFramePhaseClock
{
public:
    CFramePhaseClock();
    // Starts a frame: the sums go to zero and the time runs in "other".
    void Start();
    // Ends the frame's last step; the sums are then complete.
    void Stop();
    void Enter(EFramePhase phase);
    void Leave();
    // Seconds spent in a step since Start.
    double GetSeconds(EFramePhase phase) const;
    EFramePhase GetCurrent() const { return m_Current; }
    // Called at every step's start and end before the time is taken, so that work a step leaves
    // queued (a device that draws on a thread of its own) is charged to it; null by default.
    void SetSync(void (*sync)(void*), void* data)
    {
        m_pSync = sync;
        m_pSyncData = data;
    }

private:
    int64_t Now() const;
    void Charge(int64_t now);

    static const int MaxDepth = 32;
    int64_t m_Ticks[FramePhaseCount];
    int64_t m_nLast;
    double m_dFrequency;
    EFramePhase m_Current;
    EFramePhase m_Stack[MaxDepth];
    int m_nDepth;
    void (*m_pSync)(void*);
    void* m_pSyncData;
};

// The installed clock, or null (the normal case).
extern CFramePhaseClock* g_pFramePhaseClock;

// Times the enclosing block as one step when a clock is installed.
class CFramePhaseScope
{
public:
    explicit CFramePhaseScope(EFramePhase phase) : m_pClock(g_pFramePhaseClock)
    {
        if (m_pClock)
            m_pClock->Enter(phase);
    }
    ~CFramePhaseScope()
    {
        if (m_pClock)
            m_pClock->Leave();
    }
    CFramePhaseScope(const CFramePhaseScope&) = delete;
    CFramePhaseScope& operator=(const CFramePhaseScope&) = delete;

private:
    CFramePhaseClock* m_pClock;
};
