// Drivers that harm their host in ways the validator's memory checks do not see, one fault a
// build (XEDA_REVIEW=<kind>): each passes xedacheck although it frees a block twice or writes
// past one. Apart from its one fault each keeps the contract.
#include "xedadrv.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

enum class Kind
{
    // The copy of the instruction freed twice on the error path, as FreeTwiceOnError does, but
    // through the runtime's free (or HeapFree) looked up by GetProcAddress, as a driver that
    // takes its allocator from a configuration does.
    FreeThroughPointer,
    // The text of a system error, FormatMessage's own buffer, released twice by LocalFree on
    // the error path.
    LocalFreeTwice,
    // The instruction copied with its terminator into a block of its length: one byte past
    // the block, every call.
    TerminatorOverrun,
    // A heap per session, 72 of them made by Init, and the last one's block overrun by 8 bytes
    // every call, as HeapOverrun does to the runtime's heap.
    OverrunInLastOfManyHeaps,
    // Allowed: the same 72 heaps, made by Init and destroyed by Clean, and no fault.
    ManySessionHeaps,
};
const Kind c_kind = Kind::XEDA_REVIEW;

char g_szResult[64];

typedef void(__cdecl* FreeFunction)(void*);
typedef BOOL(WINAPI* HeapFreeFunction)(HANDLE, DWORD, LPVOID);

void FreeTwiceThroughPointer(const char* szInstruction, int cchInstruction)
{
#ifdef _MSC_VER
    auto pfnHeapFree = reinterpret_cast<HeapFreeFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "HeapFree")));
    char* pCopy = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(cchInstruction) + 1));
    if (!pfnHeapFree || !pCopy)
        return;
    memcpy(pCopy, szInstruction, static_cast<size_t>(cchInstruction) + 1);
    if (pCopy[0] != '<')
        pfnHeapFree(GetProcessHeap(), 0, pCopy);
    pfnHeapFree(GetProcessHeap(), 0, pCopy);
#else
    auto pfnFree = reinterpret_cast<FreeFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "free")));
    char* pCopy = static_cast<char*>(malloc(static_cast<size_t>(cchInstruction) + 1));
    if (!pfnFree || !pCopy)
        return;
    memcpy(pCopy, szInstruction, static_cast<size_t>(cchInstruction) + 1);
    if (pCopy[0] != '<')
        pfnFree(pCopy);
    pfnFree(pCopy);
#endif
}

#ifndef _MSC_VER
void LocalFreeTwice(const char* szInstruction)
{
    char* pszText = nullptr;
    FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   ERROR_INVALID_DATA, 0, reinterpret_cast<char*>(&pszText), 0, nullptr);
    if (!pszText)
        return;
    if (szInstruction[0] != '<')
        LocalFree(pszText);
    LocalFree(pszText);
}

void KeepInstructionWithTerminator(const char* szInstruction, int cchInstruction)
{
    static char* s_pKept = nullptr;
    free(s_pKept);
    s_pKept = static_cast<char*>(malloc(cchInstruction ? static_cast<size_t>(cchInstruction) : 1));
    if (s_pKept)
        memcpy(s_pKept, szInstruction, static_cast<size_t>(cchInstruction) + 1);
}

const int c_cSessionHeaps = 72;
HANDLE g_ahSessionHeaps[c_cSessionHeaps];

void MakeSessionHeaps()
{
    for (HANDLE& hHeap : g_ahSessionHeaps)
        if (!hHeap)
            hHeap = HeapCreate(0, 0, 0);
}

void OverrunInLastHeap(const char* szInstruction, int cchInstruction)
{
    const size_t c_cbBlock = 512;
    HANDLE hHeap = g_ahSessionHeaps[c_cSessionHeaps - 1];
    static char* s_pKept = nullptr;
    if (!hHeap)
        return;
    if (s_pKept)
        HeapFree(hHeap, 0, s_pKept);
    s_pKept = static_cast<char*>(HeapAlloc(hHeap, 0, c_cbBlock));
    size_t cbCopy = static_cast<size_t>(cchInstruction);
    if (s_pKept)
        memcpy(s_pKept, szInstruction, cbCopy < c_cbBlock + 8 ? cbCopy : c_cbBlock + 8);
}
#endif

} // namespace

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
#ifndef _MSC_VER
    if (c_kind == Kind::OverrunInLastOfManyHeaps || c_kind == Kind::ManySessionHeaps)
        MakeSessionHeaps();
#endif
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
#ifndef _MSC_VER
    if (c_kind == Kind::ManySessionHeaps)
        for (HANDLE& hHeap : g_ahSessionHeaps)
        {
            if (hHeap)
                HeapDestroy(hHeap);
            hHeap = nullptr;
        }
#endif
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    switch (c_kind)
    {
    case Kind::FreeThroughPointer:
        FreeTwiceThroughPointer(szInstruction, cchInstruction);
        break;
#ifndef _MSC_VER
    case Kind::LocalFreeTwice:
        LocalFreeTwice(szInstruction);
        break;
    case Kind::TerminatorOverrun:
        KeepInstructionWithTerminator(szInstruction, cchInstruction);
        break;
    case Kind::OverrunInLastOfManyHeaps:
        OverrunInLastHeap(szInstruction, cchInstruction);
        break;
#endif
    default:
        break;
    }
    snprintf(g_szResult, sizeof g_szResult, "%s", "<XEDA_RET/>");
    *ppszResult = g_szResult;
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_GetLastErr(void)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetErrInfo(int)
{
    return "No error";
}

extern "C" int XEDADRV_CDECL XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetXEDATagName(int)
{
    return "Tag";
}

extern "C" int XEDADRV_CDECL XEDADRV_GetXEDATagConst(const char*)
{
    return 0;
}
