// The checks of the process's releases of heap blocks, and their patches: see free_watch.h.
#include "free_watch.h"

#include <malloc.h>

namespace
{

typedef BOOLEAN(WINAPI* RtlFreeHeapFunction)(HANDLE, ULONG, void*);
typedef HLOCAL(WINAPI* LocalFreeFunction)(HLOCAL);

RtlFreeHeapFunction g_pfnRtlFreeHeap = nullptr;
LocalFreeFunction g_pfnLocalFree = nullptr;

volatile LONG g_lRefused = 0;
RefusedFree g_refused = {nullptr, nullptr};

void NoteRefused(const char* szFunction, void* pBlock)
{
    if (InterlockedCompareExchange(&g_lRefused, 1, 0) == 0)
        g_refused = {szFunction, pBlock};
}

// The held blocks: a ring that any thread's free looks into, under a lock that allocates nothing
// and is never held across a call that may free.
struct HeldBlock
{
    HANDLE hHeap;
    void* pBlock;
};
const int c_cHeld = 64;
HeldBlock g_aHeld[c_cHeld];
int g_nOldestHeld = 0;
int g_cHeld = 0;
volatile LONG g_lHeldLock = 0;
volatile DWORD g_dwHoldingThread = 0;
int g_cHolds = 0;

class HeldLock
{
public:
    HeldLock()
    {
        while (InterlockedExchange(&g_lHeldLock, 1))
            YieldProcessor();
    }
    ~HeldLock() { InterlockedExchange(&g_lHeldLock, 0); }
};

bool IsHeld(void* pBlock)
{
    HeldLock lock;
    for (int i = 0; i < g_cHeld; ++i)
        if (g_aHeld[(g_nOldestHeld + i) % c_cHeld].pBlock == pBlock)
            return true;
    return false;
}

// Releases a block taken out of the ring; another thread may have freed it meanwhile.
void ReleaseHeld(const HeldBlock& held)
{
    if (HeapValidate(held.hHeap, 0, held.pBlock))
        g_pfnRtlFreeHeap(held.hHeap, 0, held.pBlock);
    else
        NoteRefused("RtlFreeHeap", held.pBlock);
}

// Holds the block when this thread holds its frees and the heap is one that is never destroyed.
bool Hold(HANDLE hHeap, void* pBlock)
{
    if (g_dwHoldingThread != GetCurrentThreadId() ||
        (hHeap != GetProcessHeap() && hHeap != reinterpret_cast<HANDLE>(_get_heap_handle())))
        return false;
    HeldBlock evicted = {nullptr, nullptr};
    {
        HeldLock lock;
        if (g_cHeld == c_cHeld)
        {
            evicted = g_aHeld[g_nOldestHeld];
            g_nOldestHeld = (g_nOldestHeld + 1) % c_cHeld;
            --g_cHeld;
        }
        g_aHeld[(g_nOldestHeld + g_cHeld) % c_cHeld] = {hHeap, pBlock};
        ++g_cHeld;
    }
    if (evicted.pBlock)
        ReleaseHeld(evicted);
    return true;
}

BOOLEAN WINAPI CheckedRtlFreeHeap(HANDLE hHeap, ULONG ulFlags, void* pBlock)
{
    if (!pBlock)
        return g_pfnRtlFreeHeap(hHeap, ulFlags, pBlock);
    // HeapValidate of one block is true only for a block in use of that heap; a held block is
    // in use still, but freed.
    if (IsHeld(pBlock) || !HeapValidate(hHeap, 0, pBlock))
    {
        NoteRefused("RtlFreeHeap", pBlock);
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Hold(hHeap, pBlock) || g_pfnRtlFreeHeap(hHeap, ulFlags, pBlock);
}

HLOCAL WINAPI CheckedLocalFree(HLOCAL hMemory)
{
    if (hMemory && (IsHeld(hMemory) || LocalFlags(hMemory) == LMEM_INVALID_HANDLE))
    {
        NoteRefused("LocalFree", hMemory);
        SetLastError(ERROR_INVALID_HANDLE);
        return hMemory;
    }
    return g_pfnLocalFree(hMemory);
}

// A hot-patch prologue: "mov edi, edi" after five bytes of padding. The padding gets a jump to
// the check and the prologue a short jump to it; the function without its prologue is the real
// one, as the prologue does nothing.
bool HotPatch(const char* szDll, const char* szName, void* pfnCheck, void** ppfnReal)
{
    HMODULE hDll = GetModuleHandleA(szDll);
    BYTE* pbFunction = hDll ? reinterpret_cast<BYTE*>(GetProcAddress(hDll, szName)) : nullptr;
    if (!pbFunction || pbFunction[0] != 0x8b || pbFunction[1] != 0xff)
        return false;
    for (int i = 1; i <= 5; ++i)
        if (pbFunction[-i] != 0x90 && pbFunction[-i] != 0xcc)
            return false;
    BYTE* pbPatch = pbFunction - 5;
    DWORD dwOld = 0;
    if (!VirtualProtect(pbPatch, 7, PAGE_EXECUTE_READWRITE, &dwOld))
        return false;
    *ppfnReal = pbFunction + 2;
    pbPatch[0] = 0xe9;
    INT32 nDistance = static_cast<INT32>(static_cast<BYTE*>(pfnCheck) - pbFunction);
    memcpy(pbPatch + 1, &nDistance, sizeof nDistance);
    // One aligned store of "jmp -7": a thread is never in the middle of it.
    *reinterpret_cast<volatile WORD*>(pbFunction) = 0xf9eb;
    VirtualProtect(pbPatch, 7, dwOld, &dwOld);
    FlushInstructionCache(GetCurrentProcess(), pbPatch, 7);
    return true;
}

} // namespace

const char* WatchFrees()
{
    if (!g_pfnRtlFreeHeap &&
        !HotPatch("ntdll.dll", "RtlFreeHeap", reinterpret_cast<void*>(CheckedRtlFreeHeap),
                  reinterpret_cast<void**>(&g_pfnRtlFreeHeap)))
        return "ntdll.dll's RtlFreeHeap";
    if (!g_pfnLocalFree &&
        !HotPatch("kernelbase.dll", "LocalFree", reinterpret_cast<void*>(CheckedLocalFree),
                  reinterpret_cast<void**>(&g_pfnLocalFree)))
        return "kernelbase.dll's LocalFree";
    return nullptr;
}

bool TakeRefusedFree(RefusedFree* pRefused)
{
    if (!g_lRefused)
        return false;
    *pRefused = g_refused;
    InterlockedExchange(&g_lRefused, 0);
    return true;
}

bool LiesInHeldBlock(const void* pAddress)
{
    HeldBlock aHeld[c_cHeld];
    int cHeld = 0;
    {
        // The sizes are asked for outside the lock: HeapSize takes the heap's lock, which a thread
        // in the checks may hold.
        HeldLock lock;
        for (; cHeld < g_cHeld; ++cHeld)
            aHeld[cHeld] = g_aHeld[(g_nOldestHeld + cHeld) % c_cHeld];
    }
    const BYTE* pbAddress = static_cast<const BYTE*>(pAddress);
    for (int i = 0; i < cHeld; ++i)
    {
        const BYTE* pbBlock = static_cast<const BYTE*>(aHeld[i].pBlock);
        SIZE_T cbBlock = HeapSize(aHeld[i].hHeap, 0, aHeld[i].pBlock);
        if (cbBlock != static_cast<SIZE_T>(-1) && pbAddress >= pbBlock && pbAddress < pbBlock + cbBlock)
            return true;
    }
    return false;
}

HeldFrees::HeldFrees()
{
    if (g_cHolds++ == 0 && g_pfnRtlFreeHeap)
        g_dwHoldingThread = GetCurrentThreadId();
}

HeldFrees::~HeldFrees()
{
    if (--g_cHolds != 0)
        return;
    g_dwHoldingThread = 0;
    for (;;)
    {
        HeldBlock held;
        {
            HeldLock lock;
            if (g_cHeld == 0)
                return;
            held = g_aHeld[g_nOldestHeld];
            g_nOldestHeld = (g_nOldestHeld + 1) % c_cHeld;
            --g_cHeld;
        }
        ReleaseHeld(held);
    }
}
