/*
 * Replaces the global operator new and delete so every heap allocation adds to g_Allocations and,
 * while a frame-step clock is installed, to the current step's count; allocations can also record
 * their callers.
 */
#include "CountingNew.h"

#include <Engine/FramePhases.h>

#include <windows.h>

#include <cstdlib>
#include <new>

long long g_Allocations = 0;
long long g_AllocationsByPhase[FramePhaseCount] = {};
bool g_bRecordAllocationSites = false;
void* g_AllocationSites[AllocationSiteCount][AllocationSiteDepth];
unsigned g_nAllocationSites = 0;

void* operator new(size_t size)
{
    ++g_Allocations;
    if (g_pFramePhaseClock)
        ++g_AllocationsByPhase[g_pFramePhaseClock->GetCurrent()];
    if (g_bRecordAllocationSites && g_nAllocationSites < AllocationSiteCount)
        RtlCaptureStackBackTrace(1, AllocationSiteDepth, g_AllocationSites[g_nAllocationSites++], nullptr);
    // A zero-byte request still gets its own block.
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
