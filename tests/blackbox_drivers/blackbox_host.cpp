// A bare host of a black-box driver, to see its flaw with no validator in the process: loads
// the DLL, calls IniXEDADrvLib, then XEDADRV_Call N times (a Ping, then an unknown
// instruction, by turns) with an instruction in a field of the server's size, and prints what
// each call left changed in the process: the current directory, PATH's length, the x87
// control word, the unhandled-exception filter, the heaps' validity, the instruction's field, and
// the result after an XEDADRV_GetErrInfo.
#include "xedadrv.h"

#include <windows.h>

#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

struct HostState
{
    char szDirectory[MAX_PATH];
    DWORD cchPath;
    unsigned int uX87;
    LPTOP_LEVEL_EXCEPTION_FILTER pFilter;
};

HostState Snapshot()
{
    HostState state = {};
    GetCurrentDirectoryA(sizeof state.szDirectory, state.szDirectory);
    state.cchPath = GetEnvironmentVariableA("PATH", nullptr, 0);
    state.uX87 = _control87(0, 0);
    state.pFilter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(state.pFilter);
    return state;
}

bool HeapsValid()
{
    HANDLE ahHeaps[64];
    DWORD cHeaps = GetProcessHeaps(64, ahHeaps);
    for (DWORD i = 0; i < cHeaps && i < 64; ++i)
        if (!HeapValidate(ahHeaps[i], 0, nullptr))
            return false;
    return true;
}

void Compare(const char* szWhen, const HostState& before, const HostState& after)
{
    if (strcmp(before.szDirectory, after.szDirectory) != 0)
        printf("%s: current directory %s -> %s\n", szWhen, before.szDirectory, after.szDirectory);
    if (before.cchPath != after.cchPath)
        printf("%s: PATH length %lu -> %lu\n", szWhen, before.cchPath, after.cchPath);
    if (before.uX87 != after.uX87)
        printf("%s: x87 control 0x%x -> 0x%x\n", szWhen, before.uX87, after.uX87);
    if (before.pFilter != after.pFilter)
        printf("%s: unhandled-exception filter %p -> %p\n", szWhen, (void*)before.pFilter, (void*)after.pFilter);
    if (!HeapsValid())
        printf("%s: a heap fails HeapValidate\n", szWhen);
    fflush(stdout);
}

template <typename Function>
Function Entry(HMODULE hDriver, const char* szName)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(hDriver, szName)));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        fprintf(stderr, "usage: blackbox_host <driver.dll> <calls>\n");
        return 3;
    }
    HostState initial = Snapshot();
    HMODULE hDriver = LoadLibraryA(argv[1]);
    if (!hDriver)
    {
        printf("cannot load %s: error %lu\n", argv[1], GetLastError());
        return 4;
    }
    Compare("load", initial, Snapshot());
    auto pfnInit = Entry<IniXEDADrvLibFunction>(hDriver, "IniXEDADrvLib");
    auto pfnClean = Entry<CleanXEDADrvLibFunction>(hDriver, "CleanXEDADrvLib");
    auto pfnCall = Entry<XEDADRV_CallFunction>(hDriver, "XEDADRV_Call");
    auto pfnErrInfo = Entry<XEDADRV_GetErrInfoFunction>(hDriver, "XEDADRV_GetErrInfo");
    pfnInit();
    int cCalls = atoi(argv[2]);
    // The instruction's field, as the server has it: 878 bytes.
    char* pField = static_cast<char*>(malloc(XEDADRV_MAX_INSTRUCTION + 1 + 16));
    for (int i = 1; i <= cCalls; ++i)
    {
        const char* szInstruction = i % 2 ? "<Ping/>" : "<Unknown attribute=\"%s%n\"/>";
        memset(pField, '#', XEDADRV_MAX_INSTRUCTION + 1 + 16);
        strcpy(pField, szInstruction);
        int cchInstruction = static_cast<int>(strlen(szInstruction));
        HostState before = Snapshot();
        char* pszResult = nullptr;
        pfnCall(pField, cchInstruction, &pszResult);
        char szWhen[64];
        snprintf(szWhen, sizeof szWhen, "call %d", i);
        if (strcmp(pField, szInstruction) != 0 || pField[cchInstruction + 1] != '#')
            printf("%s: the instruction's field was written: \"%.40s\"\n", szWhen, pField);
        char szCopy[XEDADRV_MAX_RESULT + 1];
        snprintf(szCopy, sizeof szCopy, "%s", pszResult ? pszResult : "");
        pfnErrInfo(1);
        if (pszResult && strcmp(szCopy, pszResult) != 0)
            printf("%s: its result changed after XEDADRV_GetErrInfo\n", szWhen);
        Compare(szWhen, before, Snapshot());
    }
    pfnClean();
    HostState beforeUnload = Snapshot();
    FreeLibrary(hDriver);
    Compare("unload", beforeUnload, Snapshot());
    printf("done\n");
    return 0;
}
