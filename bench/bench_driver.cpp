// The benchmark's driver: every entry point returns at once, so that what is timed is the
// server and the pipe. XEDADRV_Call takes "callback <k>": it asks the client k times through
// the plus library's callback pointer, with an Echo-sized message each time, and then returns
// a result of c_cchResult characters. "sleep <d> <event>" sets the named event, so that the
// client knows the call is in progress, and returns the same result d milliseconds later.
// "exit" ends the server's process, as a crashing driver does. "fault" writes to a reserved page
// that holds no memory: an access violation, which the server's guard catches (a page, not the
// null pointer: under qemu's user-mode emulator page 0 is mapped, and a write to it does not fault).
#include "handle_owner.h"
#include "xedadrv.h"

#include <stdlib.h>
#include <string.h>

namespace
{

const size_t c_cchResult = 100;
char g_szResult[c_cchResult + 1];
PipeMessage g_question;
void* g_pNoMemory; // reserved, never committed

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
    {
        memset(g_szResult, 'r', c_cchResult);
        g_szResult[c_cchResult] = '\0';
        g_pNoMemory = VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
        return g_pNoMemory != nullptr;
    }
    if (dwReason == DLL_PROCESS_DETACH)
        VirtualFree(g_pNoMemory, 0, MEM_RELEASE);
    return TRUE;
}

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
    if (strncmp(szInstruction, "callback ", 9) == 0)
    {
        long cCallbacks = strtol(szInstruction + 9, nullptr, 10);
        for (long i = 0; i < cCallbacks; ++i)
        {
            memset(&g_question, 0, XEDAPROTO_ECHO_BYTES);
            memcpy(g_question.szClass, "XEDA_Callback", sizeof "XEDA_Callback");
            memcpy(g_question.szMethod, "Question", sizeof "Question");
            if (c_XEDAPlus_Callback::m_pCallback->Call(&g_question, XEDAPROTO_ECHO_BYTES) != 0)
                return -1;
        }
    }
    else if (strncmp(szInstruction, "sleep ", 6) == 0)
    {
        char* pEnd = nullptr;
        DWORD dwMilliseconds = strtoul(szInstruction + 6, &pEnd, 10);
        {
            KernelHandle begun(OpenEventA(EVENT_MODIFY_STATE, FALSE, pEnd + strspn(pEnd, " ")));
            if (!begun)
                return -1;
            SetEvent(begun.Get());
        }
        Sleep(dwMilliseconds);
    }
    else if (strcmp(szInstruction, "exit") == 0)
        ExitProcess(3); // the crash of the recovery figure
    else if (strcmp(szInstruction, "fault") == 0)
        *static_cast<volatile int*>(g_pNoMemory) = 1; // the guarded fault of the dump figure
    *ppszResult = g_szResult;
    return 0;
}

extern "C" int __cdecl XEDADRV_GetLastErr()
{
    return 0;
}

extern "C" const char* __cdecl XEDADRV_GetErrInfo(int)
{
    return nullptr;
}

extern "C" int __cdecl XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* __cdecl XEDADRV_GetXEDATagName(int)
{
    return nullptr;
}

extern "C" int __cdecl XEDADRV_GetXEDATagConst(const char*)
{
    return -1;
}
