// Validating every heap of the process: see heap_watch.h.
#include "heap_watch.h"

#include "own_heap.h"

#include <windows.h>

#include <malloc.h>

#include <vector>

namespace
{

const struct
{
    const char* szKey;
    const char* szName;
} c_aHeapNames[] = {
    {"crt", "the C runtime's heap (msvcrt.dll)"},
    {"process", "the process's heap"},
    {"other", "a heap of the process's"},
};

// Every heap of the process. The system writes the handles only when all of them fit, and a
// thread of the driver's may make more in between: the list grows until they fit.
std::vector<HANDLE> ProcessHeaps()
{
    std::vector<HANDLE> heaps;
    DWORD cHeaps = GetProcessHeaps(0, nullptr);
    while (cHeaps > heaps.size())
    {
        heaps.resize(cHeaps);
        cHeaps = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
    }
    heaps.resize(cHeaps);
    return heaps;
}

} // namespace

const char* DamagedHeap()
{
    for (HANDLE hHeap : ProcessHeaps())
        if (hHeap != OwnHeap() && !HeapValidate(hHeap, 0, nullptr))
            return hHeap == reinterpret_cast<HANDLE>(_get_heap_handle()) ? "crt"
                   : hHeap == GetProcessHeap()                           ? "process"
                                                                         : "other";
    return nullptr;
}

std::string DamagedHeapName(const std::string& key)
{
    for (const auto& heap : c_aHeapNames)
        if (key == heap.szKey)
            return heap.szName;
    return c_aHeapNames[2].szName;
}
