// Counting allocator: every operator new of the process goes through it (CountingNew.cpp).
#pragma once

extern long long g_Allocations;
