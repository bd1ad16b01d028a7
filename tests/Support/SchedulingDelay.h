#pragma once

#include <windows.h>

// Measures, while it lives, how late a thread of this process wakes up from a short timed wait:
// the scheduling delay of this run, for the bounds of tests that end on a timer of the code.
class CSchedulingDelay
{
public:
    CSchedulingDelay()
        : m_hStop(CreateEventA(nullptr, TRUE, FALSE, nullptr))
        , m_nLongest(0)
    {
        m_hThread = CreateThread(nullptr, 0, &CSchedulingDelay::Measure, this, 0, nullptr);
    }
    ~CSchedulingDelay() { Stop(); }

    // Ends the measuring; the longest delay seen, in milliseconds.
    DWORD Stop()
    {
        if (m_hThread)
        {
            SetEvent(m_hStop);
            WaitForSingleObject(m_hThread, INFINITE);
            CloseHandle(m_hThread);
            m_hThread = nullptr;
        }
        if (m_hStop)
        {
            CloseHandle(m_hStop);
            m_hStop = nullptr;
        }
        return m_nLongest;
    }

private:
    static DWORD WINAPI Measure(void* context)
    {
        CSchedulingDelay* self = static_cast<CSchedulingDelay*>(context);
        const DWORD Wait = 20;
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        for (;;)
        {
            LARGE_INTEGER before, after;
            QueryPerformanceCounter(&before);
            if (WaitForSingleObject(self->m_hStop, Wait) != WAIT_TIMEOUT)
                return 0;
            QueryPerformanceCounter(&after);
            const LONGLONG waited = (after.QuadPart - before.QuadPart) * 1000 / frequency.QuadPart;
            if (waited > Wait && static_cast<DWORD>(waited - Wait) > self->m_nLongest)
                self->m_nLongest = static_cast<DWORD>(waited - Wait);
        }
    }

    HANDLE m_hStop;
    HANDLE m_hThread;
    volatile DWORD m_nLongest;
};
