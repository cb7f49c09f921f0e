/* The drivers' header compiles as C: a driver written in C includes it and defines the entry
 * points with the declared types. */
#include "xedadrv.h"

static char g_szResult[XEDADRV_MAX_RESULT + 1];

int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    (void)szInstruction;
    (void)cchInstruction;
    *ppszResult = g_szResult;
    return 0;
}

XEDADRV_CallFunction g_pfnCall = XEDADRV_Call;
