// Where a faulting address lies, for a group's process that the driver set up to die: in the
// driver's image, in memory that its unload released (a timer or thread left behind), in a module
// that a driver call freed without having loaded it, or in the heap's own code (a heap that the
// driver corrupted). The records are fixed arrays, written by the loader's notifications and read
// by an exception handler that may run while the heap is corrupt: nothing here allocates.
#pragma once

#include <windows.h>

#include <stddef.h>

namespace crash_places
{

enum class Place
{
    Elsewhere,
    DriverImage,
    ReleasedByUnload, // a range that the driver's unload released
    FreedByCall,      // a module that a driver call freed, which the driver had not loaded
    HeapCode
};

// The loader's notifications on; false where the system has none.
bool Watch();
void Unwatch();

// What the driver does while it lives (loading, a call, the unload), copied; the outer one
// again after it. bUnload: what is released then, the unload releases. A module that the
// loader brings in during an action, the driver has loaded.
class Action
{
public:
    Action(const char* szWhat, bool bUnload);
    ~Action();
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;

private:
    char m_szOuter[256];
    bool m_bOuterInAction;
    bool m_bOuterUnload;
};
// The driver's image as loaded now; null when it is not loaded.
void SetDriverImage(HMODULE hModule);

// "in <module>+0x<offset>", or "outside any module".
void ModuleOffset(const void* pAddress, char* szText, size_t cchText);
// Where the address lies, written into szText ("in the heap's code (ntdll.dll+0x27cf7, beside
// RtlAllocateHeap)").
Place Describe(const void* pAddress, char* szText, size_t cchText);

// The next module that a driver call freed without having loaded it, since the last one taken:
// its name and the call, each copied; false when there is none.
bool TakeForeignFree(char* szModule, size_t cchModule, char* szCall, size_t cchCall, const void** ppBase);

// Keeps the ranges that the last unload released reserved and inaccessible, so that code left
// running there faults at an address that names them, and gives them back before the next load.
void ReserveReleased();
void GiveBackReserved();

} // namespace crash_places
