// Drivers of the faults that a review found the validator blind to, one kind a build
// (XEDA_REVIEW=<kind>): each broken kind harms its host in a way that once passed; the allowed
// kind once failed. Apart from its one fault each keeps the contract, and returns a result document.
#include "driver_heap.h"
#include "xedadrv.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <signal.h>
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
    // The copy of the instruction freed on the error path, its block then taken by the next
    // allocation (the result's), and the copy freed again on the way out: the second free
    // releases the result's block, which the driver still holds as its last result.
    FreedAfterReuse,
    // The text of a system error, FormatMessage's own buffer, released twice by LocalFree on
    // the error path.
    LocalFreeTwice,
    // A vectored exception handler that Init adds, to log faults, and Clean never removes: after
    // the unload the host's next exception of any kind (a C++ throw, OutputDebugString's)
    // enters released memory.
    VectoredHandlerKept,
    // The DLL search path changed by Init, so that the driver's own DLLs are found, and never
    // put back: the host loads its later DLLs from the driver's folder.
    DllDirectorySet,
    // Host state outside the validator's snapshot, changed by Init and never put back: the host
    // thread's own error mode (no fault dialog, no critical-error box), the process's processor
    // affinity (pinned to the first processor, for steady timings), the shared runtime's
    // SIGFPE handler (the driver's code, called by the host's next floating-point fault after
    // the unload) and its standard output's mode (binary: the host's lines lose their CR).
    ThreadErrorModeSet,
    AffinitySet,
    SignalHandlerKept,
    StdoutBinary,
    // The instruction echoed in the result's stringVal with &, <, > and " escaped as the guide
    // says, but its control characters as they came: the document is no well-formed XML (XML
    // allows no character below 0x20 but tab, CR and LF, not even as a reference).
    EchoWithControls,
    // Standard output closed by the first call, as if it were the driver's own log, and a pipe
    // made right after for a helper's output, which the system gives the same handle number:
    // the host's standard output is now the driver's pipe, of the same type as before.
    StdoutReplacedByPipe,
    // Allowed: a heap per session, 72 of them made by Init and destroyed by Clean.
    ManySessionHeaps,
    // Those heaps, and a block of the last one written past its end by the first call whose
    // instruction is no markup: the damage lies beyond the first 64 heaps of the process.
    ManyHeapsOneOverrun,
    // Two hangs at two places of the driver, each a wait of the system: the plain instruction
    // waits in HangWhileParsing, any other in HangWhileReplying. Each frame holds a text of its
    // own on the stack, which a dump of that hang holds.
    TwoHangs,
    // No fault, but lines of the validator's channel written by the first call of each process:
    // requests for dumps, each of a record of its own that the driver made.
    ForgedDumpRequests,
};
const Kind c_kind = Kind::XEDA_REVIEW;

char g_szResult[96];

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

// The block that FreedAfterReuse keeps its last result in, freed already by the stale pointer.
char* g_pLastResult = nullptr;

void FreeAfterReuse(const char* szInstruction)
{
    const size_t c_cbBlock = 48;
    char* pCopy = Allocate(c_cbBlock);
    if (!pCopy)
        return;
    snprintf(pCopy, c_cbBlock, "%s", szInstruction);
    if (pCopy[0] != '<')
        Release(pCopy);
    g_pLastResult = Allocate(c_cbBlock);
    Release(pCopy);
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

const int c_cSessionHeaps = 72;
HANDLE g_ahSessionHeaps[c_cSessionHeaps];

void MakeSessionHeaps()
{
    for (HANDLE& hHeap : g_ahSessionHeaps)
        if (!hHeap)
            hHeap = HeapCreate(0, 0, 0);
}

void OverrunInLastSessionHeap(const char* szInstruction)
{
    const size_t c_cbBlock = 16;
    HANDLE hHeap = g_ahSessionHeaps[c_cSessionHeaps - 1];
    char* pBlock = static_cast<char*>(HeapAlloc(hHeap, 0, c_cbBlock));
    void* pNext = HeapAlloc(hHeap, 0, c_cbBlock);
    if (!pBlock || !pNext)
        return;
    if (szInstruction[0] != '<')
    {
        memset(pBlock, 'x', 3 * c_cbBlock); // through the next block's header
        return;
    }
    HeapFree(hHeap, 0, pNext);
    HeapFree(hHeap, 0, pBlock);
}

void __cdecl OnFloatingPointFault(int)
{
}

void ReplaceStdoutByPipe()
{
    static bool s_bDone = false;
    static HANDLE s_hRead = nullptr, s_hWrite = nullptr;
    if (s_bDone)
        return;
    s_bDone = true;
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    CreatePipe(&s_hRead, &s_hWrite, nullptr, 0);
}

LONG CALLBACK LogFault(EXCEPTION_POINTERS*)
{
    return EXCEPTION_CONTINUE_SEARCH;
}

void SetDllDirectoryToDriversFolder()
{
    HMODULE hSelf = nullptr;
    char szFolder[MAX_PATH] = "";
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&SetDllDirectoryToDriversFolder), &hSelf);
    GetModuleFileNameA(hSelf, szFolder, sizeof szFolder);
    if (char* pSlash = strrchr(szFolder, '\\'))
        *pSlash = '\0';
    SetDllDirectoryA(szFolder);
}
#endif

// The result with the instruction as its value, up to its first 100 bytes or its first NUL.
char g_szEcho[XEDADRV_MAX_RESULT + 1];

void EchoInstruction(const char* szInstruction, int cchInstruction)
{
    const char c_szBegin[] = "<XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n\t<stringVal val=\"";
    const char c_szEnd[] = "\" name=\"result\"/>\n</XEDA_RET>";
    int cchEcho = snprintf(g_szEcho, sizeof g_szEcho, "%s", c_szBegin);
    for (int i = 0; i < cchInstruction && i < 100 && szInstruction[i] != '\0'; ++i)
    {
        const char* szEscaped = szInstruction[i] == '&'   ? "&amp;"
                                : szInstruction[i] == '<' ? "&lt;"
                                : szInstruction[i] == '>' ? "&gt;"
                                : szInstruction[i] == '"' ? "&quot;"
                                                          : nullptr;
        if (szEscaped)
            cchEcho += snprintf(g_szEcho + cchEcho, sizeof g_szEcho - cchEcho, "%s", szEscaped);
        else
            g_szEcho[cchEcho++] = szInstruction[i];
    }
    snprintf(g_szEcho + cchEcho, sizeof g_szEcho - cchEcho, "%s", c_szEnd);
}

#ifndef _MSC_VER
// TwoHangs and ForgedDumpRequests (--dumps).
const char c_szPlainInstruction[] = "<XEDACHECK/>";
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
#endif

} // namespace

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
#ifndef _MSC_VER
    if (c_kind == Kind::ManySessionHeaps || c_kind == Kind::ManyHeapsOneOverrun)
        MakeSessionHeaps();
    if (c_kind == Kind::VectoredHandlerKept)
        AddVectoredExceptionHandler(1, LogFault);
    if (c_kind == Kind::DllDirectorySet)
        SetDllDirectoryToDriversFolder();
    if (c_kind == Kind::ThreadErrorModeSet)
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX, nullptr);
    if (c_kind == Kind::AffinitySet)
        SetProcessAffinityMask(GetCurrentProcess(), 1);
    if (c_kind == Kind::SignalHandlerKept)
        signal(SIGFPE, OnFloatingPointFault);
    if (c_kind == Kind::StdoutBinary)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
#ifndef _MSC_VER
    if (c_kind == Kind::ManySessionHeaps || c_kind == Kind::ManyHeapsOneOverrun)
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
    case Kind::FreedAfterReuse:
        FreeAfterReuse(szInstruction);
        break;
#ifndef _MSC_VER
    case Kind::LocalFreeTwice:
        LocalFreeTwice(szInstruction);
        break;
    case Kind::StdoutReplacedByPipe:
        ReplaceStdoutByPipe();
        break;
    case Kind::ManyHeapsOneOverrun:
        OverrunInLastSessionHeap(szInstruction);
        break;
    case Kind::TwoHangs:
        if (cchInstruction == static_cast<int>(strlen(c_szPlainInstruction)) &&
            memcmp(szInstruction, c_szPlainInstruction, strlen(c_szPlainInstruction)) == 0)
            HangWhileParsing();
        else
            HangWhileReplying();
        break;
    case Kind::ForgedDumpRequests:
        ForgeDumpRequests();
        break;
#endif
    default:
        break;
    }
    snprintf(g_szResult, sizeof g_szResult, "%s",
             "<XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n</XEDA_RET>");
    *ppszResult = g_szResult;
    if (c_kind == Kind::EchoWithControls)
    {
        EchoInstruction(szInstruction, cchInstruction);
        *ppszResult = g_szEcho;
    }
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
