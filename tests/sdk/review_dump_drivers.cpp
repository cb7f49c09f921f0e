// Drivers of the faults that the review of xedacheck --dumps found, one kind a build
// (XEDA_REVIEW_DUMP=<kind>); apart from its one fault each keeps the contract.
#include "xedadrv.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

enum class Kind
{
    // Two hangs at two places of the driver, each a wait of the system: the plain instruction
    // waits in HangWhileParsing, any other in HangWhileReplying. Each frame holds a text of its
    // own on the stack, which a dump of that hang holds.
    TwoHangs,
    // No fault, but lines of the validator's channel written by the first call of each process:
    // requests for dumps, each of a record of its own that the driver made.
    ForgedDumpRequests,
};
const Kind c_kind = Kind::XEDA_REVIEW_DUMP;

const char c_szPlainInstruction[] = "<XEDACHECK/>";
char g_szResult[96];

void HangWith(const char* szMarker)
{
    volatile char szOnStack[32];
    for (size_t i = 0; i <= strlen(szMarker) && i < sizeof szOnStack; ++i)
        szOnStack[i] = szMarker[i];
    Sleep(INFINITE);
    (void)szOnStack[0];
}

void HangWhileParsing()
{
    HangWith("REVIEW-HANG-WHILE-PARSING");
}

void HangWhileReplying()
{
    HangWith("REVIEW-HANG-WHILE-REPLYING");
}

// The handle that follows "--channel " on the process's command line; null where there is none.
HANDLE ChannelOfCommandLine()
{
    const char* szChannel = strstr(GetCommandLineA(), "--channel ");
    return szChannel ? reinterpret_cast<HANDLE>(strtoul(szChannel + strlen("--channel "), nullptr, 10)) : nullptr;
}

const int c_cForgedRequests = 8;
EXCEPTION_RECORD g_aForgedRecords[c_cForgedRequests];
CONTEXT g_forgedContext;
EXCEPTION_POINTERS g_aForgedPointers[c_cForgedRequests];

void ForgeDumpRequests()
{
    static bool s_bForged = false;
    HANDLE hChannel = ChannelOfCommandLine();
    if (s_bForged || !hChannel)
        return;
    s_bForged = true;
    RtlCaptureContext(&g_forgedContext);
    for (int i = 0; i < c_cForgedRequests; ++i)
    {
        g_aForgedRecords[i].ExceptionCode = 0xE0000100 + i;
        g_aForgedRecords[i].ExceptionAddress = reinterpret_cast<void*>(&ForgeDumpRequests);
        g_aForgedPointers[i] = {&g_aForgedRecords[i], &g_forgedContext};
        char szLine[64];
        int cchLine = snprintf(szLine, sizeof szLine, "dump %lu 0x%lx\n", GetCurrentThreadId(),
                               static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(&g_aForgedPointers[i])));
        DWORD cbWritten = 0;
        WriteFile(hChannel, szLine, static_cast<DWORD>(cchLine), &cbWritten, nullptr);
    }
}

} // namespace

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    bool bPlain = cchInstruction == static_cast<int>(strlen(c_szPlainInstruction)) &&
                  memcmp(szInstruction, c_szPlainInstruction, strlen(c_szPlainInstruction)) == 0;
    if (c_kind == Kind::TwoHangs)
    {
        if (bPlain)
            HangWhileParsing();
        else
            HangWhileReplying();
    }
    if (c_kind == Kind::ForgedDumpRequests)
        ForgeDumpRequests();
    snprintf(g_szResult, sizeof g_szResult, "%s", "<XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n</XEDA_RET>");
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
