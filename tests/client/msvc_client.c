/* A client built in MSVC mode (clang-cl, lld-link) against xedaclient.lib, the import library
 * for the platform's linker: it greets through the sample driver and writes the result. No C
 * runtime: its own entry point, kernel32 for the rest. */
#include <windows.h>

#include "xedaclient.h"

static void Write(const char* szText)
{
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), szText, lstrlenA(szText), &cbWritten, NULL);
}

/* The program's folder holds XEDASVR.exe, xedaclient.dll and the sample driver. */
static int32_t Run(xeda_connection* pConnection)
{
    char szFolder[MAX_PATH];
    char szResult[XEDAPROTO_MAX_RESULT + 1];
    DWORD cch = GetModuleFileNameA(NULL, szFolder, MAX_PATH);
    int32_t nResult;
    while (cch > 0 && szFolder[cch - 1] != '\\')
        --cch;
    szFolder[cch > 0 ? cch - 1 : 0] = '\0';
    if ((nResult = xeda_open_local(pConnection, "XEDA_Sample", szFolder, NULL, 14)) != XEDA_OK ||
        (nResult = xeda_init(pConnection)) != XEDA_OK ||
        (nResult = xeda_invoke(pConnection, "<Hello name=\"MSVC\"/>", NULL, NULL, szResult, sizeof szResult)) != XEDA_OK)
    {
        xeda_error_text(pConnection, szResult, sizeof szResult);
        Write(szResult);
        return nResult;
    }
    Write(szResult);
    return xeda_shutdown(pConnection);
}

void __cdecl Start(void)
{
    xeda_connection* pConnection = NULL;
    int32_t nResult = xeda_create(&pConnection);
    if (nResult == XEDA_OK)
    {
        nResult = Run(pConnection);
        xeda_destroy(pConnection);
    }
    ExitProcess((UINT)nResult);
}
