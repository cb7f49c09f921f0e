// Validating every heap of the process: see heap_watch.h.
#include "heap_watch.h"

#include "own_heap.h"

#include <windows.h>

#include <malloc.h>

#include <algorithm>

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

} // namespace

const char* DamagedHeap()
{
    const DWORD c_cMaxHeaps = 64;
    HANDLE ahHeaps[c_cMaxHeaps];
    DWORD cHeaps = std::min(GetProcessHeaps(c_cMaxHeaps, ahHeaps), c_cMaxHeaps);
    for (DWORD i = 0; i < cHeaps; ++i)
        if (ahHeaps[i] != OwnHeap() && !HeapValidate(ahHeaps[i], 0, nullptr))
            return ahHeaps[i] == reinterpret_cast<HANDLE>(_get_heap_handle()) ? "crt"
                   : ahHeaps[i] == GetProcessHeap()                            ? "process"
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
