// A driver for the review of the fault dumps, whose faults come in states that the server's
// witness of a fault meets. XEDADRV_Call takes:
//   heap-fault     locks the process heap, then executes an invalid instruction: as a driver
//                  does whose fault comes inside the heap's functions or during its walk of the
//                  heap (HeapWalk needs HeapLock)
//   heap-release   works in 64 KB of its stack (as any later call reuses the stack below it),
//                  then unlocks the process heap; the result is "released"
//   header-fault   makes the page of its own image's headers inaccessible (as protectors of a
//                  module's code do against dumps of it), then executes an invalid instruction
//   header-restore makes that page readable again; the result is "restored"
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

void* OwnImage()
{
    HMODULE hImage = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&OwnImage), &hImage);
    return hImage;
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
    else if (strcmp(szInstruction, "header-fault") == 0)
    {
        DWORD dwOld = 0;
        VirtualProtect(OwnImage(), 4096, PAGE_NOACCESS, &dwOld);
        __asm__ volatile("ud2");
    }
    else if (strcmp(szInstruction, "header-restore") == 0)
    {
        DWORD dwOld = 0;
        VirtualProtect(OwnImage(), 4096, PAGE_READONLY, &dwOld);
        strcpy(s_szResult, "restored");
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
