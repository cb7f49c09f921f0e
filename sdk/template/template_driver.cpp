// A minimal driver for XEDASVR, to start a driver of your own from. It answers one
// instruction, <Ping/>, and shows what the server relies on: results in memory the driver
// keeps until its next call, texts that never exceed the limits in xedadrv.h, no fault and no
// C++ exception leaving an entry point, and nothing of the calling thread left changed.
#include "xedadrv.h"

#include <stdio.h>
#include <string.h>

namespace
{

// Error codes are indexes into this table of their texts.
enum TemplateError
{
    c_nErrNone,
    c_nErrNotInitialised,
    c_nErrUnknownInstruction,
};
const char* const c_aszErrors[] = {"No error", "The driver is not initialised", "Unknown instruction"};

// Tag ids are indexes into this table of their names.
const char* const c_aszTags[] = {"XEDA_RET", "boolVal", "stringVal"};

// The entry of a table for a number from the client, which may be any value: null when there is none.
template <size_t cEntries>
const char* TableEntry(const char* const (&aszTable)[cEntries], int nIndex)
{
    return nIndex >= 0 && static_cast<size_t>(nIndex) < cEntries ? aszTable[nIndex] : nullptr;
}

bool g_bInitialised = false;
int g_nLastError = c_nErrNone;
// The result of the last call: the server copies it after the call returns, so it lives in
// the driver's own memory until the next call, never on the stack.
char g_szResult[XEDADRV_MAX_RESULT + 1];

// Fills the result with the reply's XML; the values are texts of the driver's own, so nothing
// from the instruction reaches the format. snprintf keeps the result within its buffer.
char* Reply(int nError, const char* szName, const char* szValue)
{
    g_nLastError = nError;
    snprintf(g_szResult, sizeof g_szResult,
             "<XEDA_RET>\n\t<boolVal val=\"%s\" name=\"SUCCESS\"/>\n\t<stringVal val=\"%s\" name=\"%s\"/>\n</XEDA_RET>",
             nError == c_nErrNone ? "true" : "false", szValue, szName);
    return g_szResult;
}

// True when the instruction is the element szElement: "<Name", then white space, "/" or ">".
bool IsElement(const char* szInstruction, const char* szElement)
{
    szInstruction += strspn(szInstruction, " \t\r\n");
    size_t cchElement = strlen(szElement);
    if (szInstruction[0] != '<' || strncmp(szInstruction + 1, szElement, cchElement) != 0)
        return false;
    char cNext = szInstruction[1 + cchElement];
    return cNext == '/' || cNext == '>' || cNext == ' ' || cNext == '\t' || cNext == '\r' || cNext == '\n';
}

} // namespace

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
    g_bInitialised = true;
    g_nLastError = c_nErrNone;
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
    g_bInitialised = false;
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    if (!ppszResult)
        return -1;
    if (!g_bInitialised)
        *ppszResult = Reply(c_nErrNotInitialised, "error", c_aszErrors[c_nErrNotInitialised]);
    else if (szInstruction && cchInstruction >= 0 && IsElement(szInstruction, "Ping"))
        *ppszResult = Reply(c_nErrNone, "result", "Pong");
    else
        *ppszResult = Reply(c_nErrUnknownInstruction, "error", c_aszErrors[c_nErrUnknownInstruction]);
    return g_nLastError == c_nErrNone ? 0 : -1;
}

extern "C" int XEDADRV_CDECL XEDADRV_GetLastErr(void)
{
    return g_nLastError;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetErrInfo(int nError)
{
    return TableEntry(c_aszErrors, nError);
}

// The server never calls it; results live in g_szResult, which needs no release.
extern "C" int XEDADRV_CDECL XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetXEDATagName(int nTagID)
{
    return TableEntry(c_aszTags, nTagID);
}

extern "C" int XEDADRV_CDECL XEDADRV_GetXEDATagConst(const char* szTagName)
{
    for (size_t i = 0; szTagName && i < sizeof c_aszTags / sizeof *c_aszTags; ++i)
        if (strcmp(c_aszTags[i], szTagName) == 0)
            return static_cast<int>(i);
    return -1;
}
