/*
 * Measures how each frame's time splits across named phases using the performance counter. Enter
 * and Leave calls nest like a stack. On every call, the ticks since the previous reading are
 * charged to the phase that was running, and the optional sync callback runs before each reading.
 * Start clears the totals and should begin each measured span; Stop charges the last stretch
 * without changing phase.
 */
#include <Engine/FramePhases.h>

#include <windows.h>

CFramePhaseClock* g_pFramePhaseClock = nullptr;

namespace
{
// Indexed by phase value; GetFramePhaseName returns "?" for anything outside the table.
const char* const PhaseNames[FramePhaseCount] = {
    "other",       "sounds",      "camera", "scripts", "animation", "units",  "boids",    "sky",     "hierarchy",
    "refraction",  "reflection",  "specular", "water", "culling",   "sort",   "draw",     "grass",   "leaves",
    "transparent", "mixer",       "shadows", "sun rays", "glow",    "flares",   "overlays", "clear", "present"};
} // namespace

const char* GetFramePhaseName(EFramePhase phase)
{
    return phase >= 0 && phase < FramePhaseCount ? PhaseNames[phase] : "?";
}

CFramePhaseClock::CFramePhaseClock() : m_nLast(0), m_Current(FramePhase_Other), m_nDepth(0), m_pSync(nullptr), m_pSyncData(nullptr)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    m_dFrequency = double(frequency.QuadPart);
    Start();
}

int64_t CFramePhaseClock::Now() const
{
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
}

void CFramePhaseClock::Charge(int64_t now)
{
    // If m_nLast was read at 1000 and now is 1600, the running phase gains 600 ticks, and the next
    // charge starts from 1600.
    m_Ticks[m_Current] += now - m_nLast;
    m_nLast = now;
}

void CFramePhaseClock::Start()
{
    for (int64_t& ticks : m_Ticks)
        ticks = 0;
    m_Current = FramePhase_Other;
    m_nDepth = 0;
    m_nLast = Now();
}

void CFramePhaseClock::Stop()
{
    // The sync callback runs before the counter is read, so any time spent in it is charged to the
    // phase being closed.
    if (m_pSync)
        m_pSync(m_pSyncData);
    Charge(Now());
}

void CFramePhaseClock::Enter(EFramePhase phase)
{
    if (m_pSync)
        m_pSync(m_pSyncData);
    Charge(Now());
    // Steps deeper than the stack are charged to the deepest step it holds.
    if (m_nDepth < MaxDepth)
    {
        m_Stack[m_nDepth] = m_Current;
        m_Current = phase;
    }
    // The depth grows even past MaxDepth so that every Leave pairs with its own Enter.
    ++m_nDepth;
}

void CFramePhaseClock::Leave()
{
    if (m_pSync)
        m_pSync(m_pSyncData);
    Charge(Now());
    // A Leave without a matching Enter only charges time and keeps the current phase.
    if (m_nDepth == 0)
        return;
    --m_nDepth;
    // Only a return to a depth the stack holds restores a phase; with MaxDepth 8 and ten nested
    // Enters, the first two Leaves keep the deepest stored phase.
    if (m_nDepth < MaxDepth)
        m_Current = m_Stack[m_nDepth];
}

double CFramePhaseClock::GetSeconds(EFramePhase phase) const
{
    // Ticks over counts per second: 3,000,000 ticks at a frequency of 10,000,000 is 0.3 seconds.
    return phase >= 0 && phase < FramePhaseCount ? double(m_Ticks[phase]) / m_dFrequency : 0.0;
}
