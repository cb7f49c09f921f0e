// Every release of a heap block in the process watched where it ends: ntdll's RtlFreeHeap (where
// free, operator delete and delete[], _aligned_free, realloc to nothing, the UCRT's free and
// HeapFree end, whether the driver imports them or looks them up) and kernelbase's LocalFree
// (where GlobalFree ends), both patched through their hot-patch prologue. A pointer that is no
// block in use of its heap (freed already, or never allocated there) is refused, as Wine's heap
// refuses it (a heap of another system may be damaged by it instead), and noted for the call in
// progress: its finding names that call. The checks allocate nothing.
#pragma once

#include <windows.h>

// Patches the releases once, before the process has a thread of ours besides this one; the text
// of the first that could not be patched, or nullptr when all are watched.
const char* WatchFrees();

struct RefusedFree
{
    const char* szFunction; // "RtlFreeHeap", "LocalFree"
    void* pBlock;
};
// The first free refused since the last call; false when there was none.
bool TakeRefusedFree(RefusedFree* pRefused);

// True when the address lies in a block that this call freed and that is held.
bool LiesInHeldBlock(const void* pAddress);

// While one lives, the blocks of the process's and the C runtime's heaps that this thread frees
// are held, not released, so that no allocation is handed one of them again: a second free of a
// held block is refused even where the heap would have reused it. The last one to end releases
// them; a hold of many releases the oldest first.
class HeldFrees
{
public:
    HeldFrees();
    ~HeldFrees();
    HeldFrees(const HeldFrees&) = delete;
    HeldFrees& operator=(const HeldFrees&) = delete;
};
