// Counting the process's handles, threads and private memory. Handles one value at a time: Wine
// answers GetProcessHandleCount with 0, and its server (8.0) crashes on the system's handle list
// while a process has closed all of its handles. Private memory, committed and reserved, from a
// walk of the address space.
#include "resources.h"

#include "handle_owner.h"

#include <windows.h>

#include <tlhelp32.h>

namespace
{

// A handle takes the lowest free slot, so the handles in use end well before a long run of free
// ones.
const ULONG_PTR c_cFreeSlotsPastTheLast = 1024;
const ULONG_PTR c_nHandleStep = 4;

long CountHandles()
{
    long cHandles = 0;
    ULONG_PTR cFreeRun = 0;
    for (ULONG_PTR nValue = c_nHandleStep; cFreeRun < c_cFreeSlotsPastTheLast; nValue += c_nHandleStep)
    {
        DWORD dwFlags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(nValue), &dwFlags))
        {
            ++cHandles;
            cFreeRun = 0;
        }
        else
            ++cFreeRun;
    }
    return cHandles;
}

long CountThreads()
{
    KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
        return -1;
    DWORD dwProcessId = GetCurrentProcessId();
    long cThreads = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL bMore = Thread32First(snapshot.Get(), &entry); bMore; bMore = Thread32Next(snapshot.Get(), &entry))
        if (entry.th32OwnerProcessID == dwProcessId)
            ++cThreads;
    return cThreads;
}

void CountPrivateBytes(ResourceCounts* pCounts)
{
    const BYTE* p = nullptr;
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(p, &info, sizeof info) == sizeof info)
    {
        if (info.State != MEM_FREE && info.Type == MEM_PRIVATE)
        {
            pCounts->cbAddressSpace += info.RegionSize;
            if (info.State == MEM_COMMIT)
                pCounts->cbPrivate += info.RegionSize;
        }
        const BYTE* pNext = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
        if (pNext <= p)
            break;
        p = pNext;
    }
}

} // namespace

ResourceCounts ResourceCounts::Take()
{
    ResourceCounts counts;
    counts.cThreads = CountThreads();
    counts.cHandles = CountHandles();
    CountPrivateBytes(&counts);
    return counts;
}
