// A driver for the review of the fault dumps that faults while it holds the process heap's lock,
// as a driver does whose fault comes inside the heap's functions or during its walk of the heap
// (HeapWalk needs HeapLock). XEDADRV_Call takes:
//   heap-fault     locks the process heap, then executes an invalid instruction
//   heap-release   works in 64 KB of its stack (as any later call reuses the stack below it),
//                  then unlocks the process heap; the result is "released"
#include <windows.h>

#include <string.h>

namespace
{

// In a frame of its own, below the frame of XEDADRV_Call: the fault's frame holds no such array.
__attribute__((noinline)) void WorkInTheStack()
{
    char abWork[65536];
    memset(abWork, 0xA5, sizeof abWork);
    __asm__ volatile("" : : "r"(abWork) : "memory");
}

} // namespace

extern "C" __declspec(dllexport) int __cdecl XEDADRV_Call(const char* szInstruction, int, char** ppszResult)
{
    static char s_szResult[16] = "";
    if (strcmp(szInstruction, "heap-fault") == 0)
    {
        HeapLock(GetProcessHeap());
        __asm__ volatile("ud2");
    }
    else if (strcmp(szInstruction, "heap-release") == 0)
    {
        WorkInTheStack();
        HeapUnlock(GetProcessHeap());
        strcpy(s_szResult, "released");
    }
    *ppszResult = s_szResult;
    return 0;
}
