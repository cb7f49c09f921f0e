// The checks of the driver's frees, and their place in its import table: see free_watch.h.
#include "free_watch.h"

#include <malloc.h>
#include <string.h>

namespace
{

typedef void(__cdecl* FreeFunction)(void*);
typedef BOOL(WINAPI* HeapFreeFunction)(HANDLE, DWORD, LPVOID);

FreeFunction g_pfnFree = nullptr;
FreeFunction g_pfnDelete = nullptr;
HeapFreeFunction g_pfnHeapFree = nullptr;

volatile LONG g_lRefused = 0;
RefusedFree g_refused = {nullptr, nullptr};

// HeapValidate of one block is true only for a block in use of that heap.
bool Refused(HANDLE hHeap, void* pBlock, const char* szFunction)
{
    if (!pBlock || HeapValidate(hHeap, 0, pBlock))
        return false;
    if (InterlockedCompareExchange(&g_lRefused, 1, 0) == 0)
        g_refused = {szFunction, pBlock};
    return true;
}

HANDLE RuntimeHeap()
{
    return reinterpret_cast<HANDLE>(_get_heap_handle());
}

void __cdecl CheckedFree(void* pBlock)
{
    if (!Refused(RuntimeHeap(), pBlock, "free"))
        g_pfnFree(pBlock);
}

void __cdecl CheckedDelete(void* pBlock)
{
    if (!Refused(RuntimeHeap(), pBlock, "operator delete"))
        g_pfnDelete(pBlock);
}

BOOL WINAPI CheckedHeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID pBlock)
{
    if (!Refused(hHeap, pBlock, "HeapFree"))
        return g_pfnHeapFree(hHeap, dwFlags, pBlock);
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

// The imports that are watched: the DLL, the name, the check, and where the real function is
// kept. MSVC's operator delete(void*) is msvcrt.dll's; a g++ build's calls free.
const struct
{
    const char* szDll;
    const char* szName;
    void* pfnCheck;
    void** ppfnReal;
} c_aWatched[] = {
    {"msvcrt.dll", "free", reinterpret_cast<void*>(CheckedFree), reinterpret_cast<void**>(&g_pfnFree)},
    {"msvcrt.dll", "??3@YAXPAX@Z", reinterpret_cast<void*>(CheckedDelete), reinterpret_cast<void**>(&g_pfnDelete)},
    {"kernel32.dll", "HeapFree", reinterpret_cast<void*>(CheckedHeapFree), reinterpret_cast<void**>(&g_pfnHeapFree)},
};

void Patch(void** ppEntry, void* pValue)
{
    DWORD dwOld = 0;
    if (VirtualProtect(ppEntry, sizeof *ppEntry, PAGE_READWRITE, &dwOld))
    {
        *ppEntry = pValue;
        VirtualProtect(ppEntry, sizeof *ppEntry, dwOld, &dwOld);
    }
}

} // namespace

void WatchFrees(HMODULE hDriver)
{
    BYTE* pbBase = reinterpret_cast<BYTE*>(hDriver);
    if (!pbBase)
        return;
    const IMAGE_NT_HEADERS* pHeaders =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(pbBase + reinterpret_cast<const IMAGE_DOS_HEADER*>(pbBase)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = pHeaders->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress)
        return;
    for (const IMAGE_IMPORT_DESCRIPTOR* pImport =
             reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(pbBase + imports.VirtualAddress);
         pImport->Name; ++pImport)
    {
        // Without the names' table, the entries' names are gone once they are bound.
        if (!pImport->OriginalFirstThunk)
            continue;
        const char* szDll = reinterpret_cast<const char*>(pbBase + pImport->Name);
        const IMAGE_THUNK_DATA* pName = reinterpret_cast<const IMAGE_THUNK_DATA*>(pbBase + pImport->OriginalFirstThunk);
        IMAGE_THUNK_DATA* pEntry = reinterpret_cast<IMAGE_THUNK_DATA*>(pbBase + pImport->FirstThunk);
        for (; pName->u1.AddressOfData; ++pName, ++pEntry)
        {
            if (IMAGE_SNAP_BY_ORDINAL(pName->u1.Ordinal))
                continue;
            const char* szName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(pbBase + pName->u1.AddressOfData)->Name;
            for (const auto& watched : c_aWatched)
                if (_stricmp(szDll, watched.szDll) == 0 && strcmp(szName, watched.szName) == 0)
                {
                    void** ppEntry = reinterpret_cast<void**>(&pEntry->u1.Function);
                    if (*ppEntry != watched.pfnCheck)
                    {
                        *watched.ppfnReal = *ppEntry;
                        Patch(ppEntry, watched.pfnCheck);
                    }
                }
        }
    }
}

bool TakeRefusedFree(RefusedFree* pRefused)
{
    if (!g_lRefused)
        return false;
    *pRefused = g_refused;
    InterlockedExchange(&g_lRefused, 0);
    return true;
}
