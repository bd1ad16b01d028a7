#include "CountingNew.h"

#include <cstdlib>
#include <new>

long long g_Allocations = 0;

void* operator new(size_t size)
{
    ++g_Allocations;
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
