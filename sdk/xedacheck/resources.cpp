// Counting the process's handles, threads and private memory. The handles come from the
// system's handle list (its extended form, whose entries carry full process ids and handle
// values), because Wine answers GetProcessHandleCount with 0, for this process too. Private
// memory is the committed private pages found by walking the address space, which the
// process can do without any counter of the system's.
#include "resources.h"

#include <windows.h>

#include <tlhelp32.h>

#include <vector>

namespace
{

const ULONG c_nSystemExtendedHandleInformation = 64;
const LONG c_nStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry
{
    PVOID pObject;
    ULONG_PTR dwProcessId;
    ULONG_PTR dwHandle;
    ULONG dwAccess;
    USHORT wCreatorBackTrace;
    USHORT wObjectType;
    ULONG dwAttributes;
    ULONG dwReserved;
};

struct HandleList
{
    ULONG_PTR cHandles;
    ULONG_PTR dwReserved;
    HandleEntry aEntries[1];
};

typedef LONG(NTAPI* QuerySystemInformationFunction)(ULONG nClass, PVOID pInfo, ULONG cbInfo, PULONG pcbNeeded);

long CountHandles()
{
    auto pfnQuery = reinterpret_cast<QuerySystemInformationFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (!pfnQuery)
        return -1;
    std::vector<BYTE> abList(64 * 1024);
    LONG nStatus = 0;
    ULONG cbNeeded = 0;
    while ((nStatus = pfnQuery(c_nSystemExtendedHandleInformation, abList.data(), static_cast<ULONG>(abList.size()),
                               &cbNeeded)) == c_nStatusInfoLengthMismatch &&
           abList.size() < (64u << 20))
        abList.resize(abList.size() * 2);
    if (nStatus != 0)
        return -1;
    const HandleList* pList = reinterpret_cast<const HandleList*>(abList.data());
    DWORD dwProcessId = GetCurrentProcessId();
    long cHandles = 0;
    for (ULONG_PTR i = 0; i < pList->cHandles; ++i)
        if (pList->aEntries[i].dwProcessId == dwProcessId)
            ++cHandles;
    return cHandles;
}

long CountThreads()
{
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return -1;
    DWORD dwProcessId = GetCurrentProcessId();
    long cThreads = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore; bMore = Thread32Next(hSnapshot, &entry))
        if (entry.th32OwnerProcessID == dwProcessId)
            ++cThreads;
    CloseHandle(hSnapshot);
    return cThreads;
}

uint64_t CountPrivateBytes()
{
    uint64_t cbPrivate = 0;
    const BYTE* p = nullptr;
    MEMORY_BASIC_INFORMATION info;
    while (VirtualQuery(p, &info, sizeof info) == sizeof info)
    {
        if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
            cbPrivate += info.RegionSize;
        const BYTE* pNext = static_cast<const BYTE*>(info.BaseAddress) + info.RegionSize;
        if (pNext <= p)
            break;
        p = pNext;
    }
    return cbPrivate;
}

} // namespace

ResourceCounts ResourceCounts::Take()
{
    ResourceCounts counts;
    counts.cThreads = CountThreads();
    counts.cHandles = CountHandles();
    counts.cbPrivate = CountPrivateBytes();
    return counts;
}
