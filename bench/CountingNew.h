// Counting allocator: every operator new of the process goes through it (CountingNew.cpp).
#pragma once

extern long long g_Allocations;
// The same count by the frame's step current at each allocation (when a step clock is installed).
extern long long g_AllocationsByPhase[];
// While g_bRecordAllocationSites is set, each operator new keeps its callers (return addresses,
// innermost first) in g_AllocationSites, up to AllocationSiteCount of them.
const unsigned AllocationSiteCount = 8192;
const unsigned AllocationSiteDepth = 8;
extern bool g_bRecordAllocationSites;
extern void* g_AllocationSites[AllocationSiteCount][AllocationSiteDepth];
extern unsigned g_nAllocationSites;
