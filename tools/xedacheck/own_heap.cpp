// The validator's own allocations (its snapshots, kept texts, counters and report lines) lie in a
// heap of their own, apart from the C runtime's heap and the process's heap that the driver
// allocates from: a block that the driver frees twice or overruns can never be one of the
// validator's, nor can its corrupt heap take the validator's state with it.
#include "own_heap.h"

#include <new>

HANDLE OwnHeap()
{
    static HANDLE s_hHeap = HeapCreate(0, 0, 0);
    return s_hHeap;
}

namespace
{

void* Allocate(size_t cb)
{
    return HeapAlloc(OwnHeap(), 0, cb ? cb : 1);
}

void Free(void* p)
{
    if (p)
        HeapFree(OwnHeap(), 0, p);
}

} // namespace

void* operator new(size_t cb)
{
    if (void* p = Allocate(cb))
        return p;
    throw std::bad_alloc();
}

void* operator new[](size_t cb)
{
    return operator new(cb);
}

void* operator new(size_t cb, const std::nothrow_t&) noexcept
{
    return Allocate(cb);
}

void* operator new[](size_t cb, const std::nothrow_t&) noexcept
{
    return Allocate(cb);
}

void operator delete(void* p) noexcept
{
    Free(p);
}

void operator delete[](void* p) noexcept
{
    Free(p);
}

void operator delete(void* p, size_t) noexcept
{
    Free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    Free(p);
}
