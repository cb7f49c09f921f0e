// The driver's frees watched: the entries of its import table for the C runtime's free and
// operator delete (msvcrt.dll) and the system's HeapFree point at checks of the validator's own.
// A pointer that is no block in use of its heap (freed already, or never allocated there) is
// refused, as Wine's heap refuses it (a heap of another system may be damaged by it instead),
// and noted for the call in progress: its finding names that call. The checks allocate nothing.
#pragma once

#include <windows.h>

// Points the loaded driver's imports at the checks; the entries of each load are its own.
void WatchFrees(HMODULE hDriver);

struct RefusedFree
{
    const char* szFunction; // "free", "HeapFree", "operator delete"
    void* pBlock;
};
// The first free refused since the last call; false when there was none.
bool TakeRefusedFree(RefusedFree* pRefused);
