// A driver whose call hangs while it holds the process heap's lock most of the time: it counts
// the heap's blocks under HeapLock over and over, as a driver that watches its memory while it
// polls a device that never answers does. Its call first sets the named event that the
// instruction names, so that a test knows the hang has begun.
#include "xedadrv.h"

#include <windows.h>

extern "C" int __cdecl IniXEDADrvLib()
{
    return 0;
}

extern "C" int __cdecl CleanXEDADrvLib()
{
    return 0;
}

extern "C" int __cdecl XEDADRV_Call(const char* szInstruction, int, char** ppszResult)
{
    *ppszResult = nullptr;
    HANDLE hBegun = OpenEventA(EVENT_MODIFY_STATE, FALSE, szInstruction);
    if (hBegun)
    {
        SetEvent(hBegun);
        CloseHandle(hBegun);
    }
    HANDLE hHeap = GetProcessHeap();
    for (volatile unsigned long cBlocks = 0;;)
    {
        HeapLock(hHeap);
        for (int nWalk = 0; nWalk < 200; ++nWalk)
        {
            PROCESS_HEAP_ENTRY entry = {};
            while (HeapWalk(hHeap, &entry))
                cBlocks = cBlocks + 1;
        }
        HeapUnlock(hHeap);
    }
}

extern "C" int __cdecl XEDADRV_GetLastErr()
{
    return 0;
}

extern "C" const char* __cdecl XEDADRV_GetErrInfo(int)
{
    return "";
}

extern "C" int __cdecl XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* __cdecl XEDADRV_GetXEDATagName(int)
{
    return "";
}

extern "C" int __cdecl XEDADRV_GetXEDATagConst(const char*)
{
    return 0;
}
