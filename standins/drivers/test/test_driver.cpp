// A driver for the server's tests. XEDADRV_Call takes instructions of the form "<verb> <arg>":
//   echo <text>          the text as result        empty / null    an empty or no result
//   long <n>             a result of n characters  fault <kind>    a fault of that kind (below)
//   callback <text>      asks the client through the exported callback pointer; the result is
//                        "call=<result> answer=<answer text>"
//   nest                 a callback of the header alone, method "Nest"; the result is "call=<result>
//                        entry=<a> server=<b>": stack addresses (decimal) of the entry point's frame
//                        and of the frame that calls the server, so that a client nesting these
//                        sees what each level costs
//   callback-size <n>    a callback of n bytes; the result is "call=<result>"
//   callback-thread      a callback from another thread; the result is "call=<result>"
//   callback-keep <text> asks the client, then returns the instruction as it stands
//   getenv <name>        the environment variable's value     cwd   the current directory
//   register-filters     makes three filter factories known; result "<h1>,<h2>,<h3>"
//   arm <entry> <kind>   the next call of that entry point faults; the entries "filter-factory"
//                        and "filter-destroy" are the factory and the destroy operation of the
//                        named filter of "register-filters"
//   sleep <ms>           logs "sleep", then returns "slept" after that many milliseconds
//   exit <code>          ends the server's process with that exit code    abort   abort()s
//   sleep-clean <ms>     CleanXEDADrvLib sleeps that long after logging "clean"
//   callback-clean       CleanXEDADrvLib asks the client after logging "clean", then logs
//                        "clean-call=<result>"
//   callback-destroy     the named filter's destroy operation asks the client ("destroy?")
//                        before it destroys the filter
//   caught <n>           throws n and catches it inside the driver; the result is "caught <n>"
//   wild <entry> <n>     the next call of that entry point (XEDADRV_Call, XEDADRV_GetErrInfo or
//                        XEDADRV_GetXEDATagName) hands back a text of n characters without a
//                        terminator that runs into an inaccessible page; with 0, a pointer into
//                        that page
//   register-asking-filter  makes a factory known that asks the client before it makes its
//                        filter (one without a destroy operation); result "<handle>"
//   callback-raw <n>     a callback of n bytes: the class "XEDA_Callback", every other byte 'q'
//                        (no name or text has a terminator); the result is "call=<result>"
//   round-up             sets the floating-point rounding to upwards, and leaves it so
//   register-probe       makes a probe factory known; result its handle. The factory, run by
//                        the server outside any driver call, notes the thread's state (below)
//                        and makes no filter
//   probed               the state the probe noted last
//   hang                 logs "hang", then never returns
//   destroyed            how many thrown objects of "fault cxx-counted" were destroyed so far
// Faults: av (a write), avread, intdiv, illegal, priv, breakpoint, stack, fltdiv, overflow,
// bounds, cxx (a C++ throw of the platform's compiler: a real one in the MSVC-mode build),
// cxx-counted (the same with an object whose destructor counts its runs), raise:<hex code>.
// The thread's state: its x87 control word, its SSE control and status register, the head of
// its exception-frame chain and that frame's handler, the server's image base, and its
// thread-storage slots that point into the server's image
// (the translator in force, a function of the server).
// XEDADRV_GetErrInfo, XEDADRV_GetXEDATagName and XEDADRV_GetXEDATagConst fault when their
// argument asks for it. With XEDA_TEST_DRIVER_HOLD naming an event, the driver's start-up waits
// for that event (at most a minute) before it completes. Events go to the file named by
// XEDA_TEST_DRIVER_LOG, one per line, or,
// without that variable (a service gets the service manager's environment), to the file
// "xeda_test_driver.log" in the current directory (the installation directory) if it exists.
// With XEDA_TEST_DRIVER_CLEAN set, the driver keeps the contract's limits (its clean mode, in
// which the validator finds nothing): a result, error text or tag name longer than the client
// can receive is cut to the limit, and a result is a result document. Otherwise it hands them
// back whole and as they are, for the server's tests.
// With XEDA_TEST_STARTUP_RAISE set to a hexadecimal code, the driver's start-up raises it, so
// that loading the driver fails with that code.
#include "xedaproto.h"
#include "driver_thread.h"
#include "stack_overflow.h"
#include "xedadrv.h"

#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

char g_szResult[4096];
char g_szInstruction[1024];
char g_szArmedEntry[64];
char g_szArmedFault[64];
char g_szProbed[256];
DWORD g_dwCleanSleepMs = 0;
long g_cDestroyed = 0;

// A thrown object whose destructor counts its runs: the catch that takes it destroys it.
struct Counted
{
    int nValue;
    ~Counted() { ++g_cDestroyed; }
};

#ifndef _MSC_VER
// What the platform compiler's throw hands over: the magic number, the object and its throw
// information, whose second member is the object's destructor (a member function).
struct ThrowInformation
{
    unsigned int dwAttributes;
    void(__attribute__((thiscall)) * pfnDestroy)(void* pObject);
    const void* pfnForwardCompatibility;
    const void* pCatchableTypes;
};

void __attribute__((thiscall)) DestroyCounted(void* pObject)
{
    static_cast<Counted*>(pObject)->~Counted();
}

void RaiseCxx(void* pObject, const ThrowInformation* pInformation)
{
    ULONG_PTR aParameters[3] = {0x19930520, reinterpret_cast<ULONG_PTR>(pObject),
                                reinterpret_cast<ULONG_PTR>(pInformation)};
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, aParameters);
}
#endif
bool g_bCleanCallsBack = false;
bool g_bDestroyCallsBack = false;

// The text itself, cut to cchMax characters in the clean mode.
char* Limited(char* szText, size_t cchMax)
{
    if (getenv("XEDA_TEST_DRIVER_CLEAN") && strlen(szText) > cchMax)
        szText[cchMax] = '\0';
    return szText;
}

// In the clean mode, the result as a result document: the text escaped, as a value, under the
// name "result", cut so that the document keeps within the limit.
void AsResultDocument(char* szResult, size_t cbResult)
{
    if (!getenv("XEDA_TEST_DRIVER_CLEAN"))
        return;
    const char c_szBegin[] = "<XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n\t<stringVal val=\"";
    const char c_szEnd[] = "\" name=\"result\"/>\n</XEDA_RET>";
    const size_t c_cchMaxValue = XEDADRV_MAX_RESULT - (sizeof c_szBegin - 1) - (sizeof c_szEnd - 1);
    char szValue[XEDADRV_MAX_RESULT + 1];
    size_t cchValue = 0;
    for (const char* p = szResult; *p; ++p)
    {
        const char* szEscaped = *p == '&'   ? "&amp;"
                                : *p == '<' ? "&lt;"
                                : *p == '>' ? "&gt;"
                                : *p == '"' ? "&quot;"
                                            : nullptr;
        size_t cchPiece = szEscaped ? strlen(szEscaped) : 1;
        if (cchValue + cchPiece > c_cchMaxValue)
            break;
        memcpy(szValue + cchValue, szEscaped ? szEscaped : p, cchPiece);
        cchValue += cchPiece;
    }
    szValue[cchValue] = '\0';
    snprintf(szResult, cbResult, "%s%s%s", c_szBegin, szValue, c_szEnd);
}

void LogEvent(const char* szEvent)
{
    const char* szPath = getenv("XEDA_TEST_DRIVER_LOG");
    if (!szPath)
    {
        szPath = "xeda_test_driver.log";
        if (GetFileAttributesA(szPath) == INVALID_FILE_ATTRIBUTES)
            return;
    }
    if (FILE* pFile = fopen(szPath, "a"))
    {
        fprintf(pFile, "%s\n", szEvent);
        fclose(pFile);
    }
}

void RaiseFault(const char* szKind)
{
    if (strcmp(szKind, "av") == 0)
        *static_cast<volatile int*>(nullptr) = 1;
    else if (strcmp(szKind, "avread") == 0)
    {
        volatile int nRead = *static_cast<volatile int*>(nullptr);
        (void)nRead;
    }
    else if (strcmp(szKind, "intdiv") == 0)
    {
        // Both operands are read from memory: with a constant dividend of 1 the compiler
        // replaces the division by a comparison (1 / x is 0 unless x is 1 or -1), even at -O0.
        volatile int nDividend = 1;
        volatile int nZero = 0;
        volatile int nResult = nDividend / nZero;
        (void)nResult;
    }
    else if (strcmp(szKind, "illegal") == 0)
        __asm__ volatile("ud2");
    else if (strcmp(szKind, "priv") == 0)
        __asm__ volatile("hlt");
    else if (strcmp(szKind, "breakpoint") == 0)
        __asm__ volatile("int3");
    else if (strcmp(szKind, "stack") == 0)
        OverflowStack();
    else if (strcmp(szKind, "fltdiv") == 0)
    {
        _controlfp(_MCW_EM & ~_EM_ZERODIVIDE, _MCW_EM);
        volatile double dZero = 0.0;
        volatile double dResult = 1.0 / dZero;
        (void)dResult;
        __asm__ volatile("fwait");
    }
    else if (strcmp(szKind, "overflow") == 0)
        __asm__ volatile("movl $0x7fffffff, %%eax\n\taddl $1, %%eax\n\tinto" : : : "eax", "cc");
    else if (strcmp(szKind, "bounds") == 0)
    {
        static const int c_anBounds[2] = {0, 1};
        __asm__ volatile("bound %0, %1" : : "r"(5), "m"(c_anBounds));
    }
    else if (strcmp(szKind, "cxx") == 0)
    {
#ifdef _MSC_VER
        // Built in MSVC mode: a throw of that compiler (msvcrt's _CxxThrowException).
        throw 1;
#else
        // What an MSVC "throw" of an int raises: nothing to destroy.
        static int s_nThrown = 1;
        static const ThrowInformation c_information = {0, nullptr, nullptr, nullptr};
        RaiseCxx(&s_nThrown, &c_information);
#endif
    }
    else if (strcmp(szKind, "cxx-counted") == 0)
    {
#ifdef _MSC_VER
        throw Counted{1};
#else
        Counted thrown = {1};
        static const ThrowInformation c_information = {0, DestroyCounted, nullptr, nullptr};
        RaiseCxx(&thrown, &c_information);
#endif
    }
    else if (strncmp(szKind, "raise:", 6) == 0)
        RaiseException(strtoul(szKind + 6, nullptr, 16), 0, 0, nullptr);
}

void FaultIfArmed(const char* szEntry)
{
    if (strcmp(g_szArmedEntry, szEntry) != 0)
        return;
    g_szArmedEntry[0] = '\0';
    RaiseFault(g_szArmedFault);
}

void DescribeThreadState(char* szState, size_t cbState)
{
    unsigned short wFpuControl = 0;
    unsigned int dwSseControl = 0;
    __asm__ volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(wFpuControl), "=m"(dwSseControl));
    const NT_TIB* pTib = reinterpret_cast<const NT_TIB*>(NtCurrentTeb());
    const BYTE* pbImage = reinterpret_cast<const BYTE*>(GetModuleHandleA(nullptr));
    int cch = snprintf(szState, cbState, "fpcw=%04x mxcsr=%08x frames=%p handler=%p image=%p translator=", wFpuControl,
                       dwSseControl, static_cast<void*>(pTib->ExceptionList),
                       reinterpret_cast<void*>(pTib->ExceptionList->Handler), pbImage);

    // Slots holding an address inside the server's image: their index and offset there.
    const IMAGE_NT_HEADERS* pHeaders =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(pbImage + reinterpret_cast<const IMAGE_DOS_HEADER*>(pbImage)->e_lfanew);
    const DWORD c_cTebSlots = 64;
    for (DWORD dwSlot = 0; dwSlot < c_cTebSlots && cch > 0 && static_cast<size_t>(cch) < cbState; ++dwSlot)
    {
        const BYTE* pbValue = static_cast<const BYTE*>(TlsGetValue(dwSlot));
        if (pbValue >= pbImage && pbValue < pbImage + pHeaders->OptionalHeader.SizeOfImage)
            cch += snprintf(szState + cch, cbState - cch, "[%lu]+%lx", dwSlot,
                            static_cast<unsigned long>(pbValue - pbImage));
    }
}

XEDASVR_Filter* __cdecl MakeNoFilterAfterProbe()
{
    DescribeThreadState(g_szProbed, sizeof g_szProbed);
    return nullptr;
}

// The server reached the way the plus library reaches it: through the exported pointer.
// *puStack, when asked for, receives the address of this frame.
long CallClient(void* pBuffer, unsigned long cbBuffer, ULONG_PTR* puStack = nullptr)
{
    volatile char cFrame = 0;
    if (puStack)
        *puStack = reinterpret_cast<ULONG_PTR>(&cFrame);
    HMODULE hPlus = GetModuleHandleA("xeda_plus14.dll");
    auto ppCallback = reinterpret_cast<c_XEDASVR_Callback**>(
        GetProcAddress(hPlus, "?m_pCallback@c_XEDAPlus_Callback@@2PAVc_XEDASVR_Callback@@A"));
    if (!ppCallback || !*ppCallback)
        return -2;
    return (*ppCallback)->Call(pBuffer, cbBuffer);
}

long Ask(const char* szText, char* szAnswer, size_t cbAnswer)
{
    PipeMessage message = {};
    snprintf(message.szClass, sizeof message.szClass, "%s", "XEDA_Callback");
    snprintf(message.szMethod, sizeof message.szMethod, "%s", "Question");
    snprintf(message.echo.szText, sizeof message.echo.szText, "%s", szText);
    long nResult = CallClient(&message, XEDAPROTO_ECHO_BYTES);
    message.echo.szText[sizeof message.echo.szText - 1] = '\0';
    snprintf(szAnswer, cbAnswer, "%s", nResult == 0 ? message.echo.szText : "");
    return nResult;
}

DWORD WINAPI CallFromThread(LPVOID pResult)
{
    PipeMessage message = {};
    snprintf(message.szClass, sizeof message.szClass, "%s", "XEDA_Callback");
    *static_cast<long*>(pResult) = CallClient(&message, XEDAPROTO_HEADER_BYTES);
    return 0;
}

// Filters made by the factories of "register-filters".
void __cdecl DestroyFilter(XEDASVR_Filter* pFilter)
{
    FaultIfArmed("filter-destroy");
    if (g_bDestroyCallsBack)
    {
        char szAnswer[257];
        Ask("destroy?", szAnswer, sizeof szAnswer);
    }
    LogEvent(pFilter->szName);
    delete pFilter;
}

XEDASVR_Filter* __cdecl MakeNamedFilter()
{
    FaultIfArmed("filter-factory");
    XEDASVR_Filter* pFilter = new XEDASVR_Filter();
    snprintf(pFilter->szName, sizeof pFilter->szName, "%s", "UpperCaseFilterWithALongName");
    pFilter->pfnDestroy = DestroyFilter;
    return pFilter;
}

XEDASVR_Filter* __cdecl MakeNoFilter()
{
    return nullptr;
}

XEDASVR_Filter* __cdecl MakeLastingFilter()
{
    static XEDASVR_Filter s_filter = {"Lasting", nullptr};
    return &s_filter;
}

XEDASVR_Filter* __cdecl MakeFilterAfterAsking()
{
    char szAnswer[257];
    Ask("filter?", szAnswer, sizeof szAnswer);
    return MakeLastingFilter();
}

XEDASVR_RegisterFilterFactoryFunction FindRegisterFunction()
{
    return reinterpret_cast<XEDASVR_RegisterFilterFactoryFunction>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleA(nullptr), "XEDASVR_RegisterFilterFactory")));
}

// Makes one factory known; the result is its handle, 0 when the server gives none.
void RegisterFactory(XEDASVR_FilterFactory pfnFactory)
{
    XEDASVR_RegisterFilterFactoryFunction pfnRegister = FindRegisterFunction();
    snprintf(g_szResult, sizeof g_szResult, "%lu", pfnRegister ? pfnRegister(pfnFactory) : 0);
}

// "wild <entry> <n>": the armed entry point and the length of the text it hands back.
char g_szWildEntry[64];
unsigned g_cchWild = 0;

// A text of cchText characters without a terminator, directly followed by a page that cannot
// be read. Only the latest is kept: the server has copied the earlier ones.
const char* MakeUnterminatedText(unsigned cchText)
{
    static BYTE* s_pBase = nullptr;
    if (s_pBase)
        VirtualFree(s_pBase, 0, MEM_RELEASE);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    size_t cbText = (cchText + info.dwPageSize - 1) / info.dwPageSize * info.dwPageSize;
    s_pBase = static_cast<BYTE*>(VirtualAlloc(nullptr, cbText + info.dwPageSize, MEM_RESERVE | MEM_COMMIT,
                                              PAGE_READWRITE));
    DWORD dwOldProtection = 0;
    if (!s_pBase || !VirtualProtect(s_pBase + cbText, info.dwPageSize, PAGE_NOACCESS, &dwOldProtection))
        return nullptr;
    memset(s_pBase + cbText - cchText, 'w', cchText);
    return reinterpret_cast<const char*>(s_pBase + cbText - cchText);
}

// True when this call of szEntry is the one that "wild" armed; its text is then in *ppszText.
bool TakeWildText(const char* szEntry, const char** ppszText)
{
    if (strcmp(g_szWildEntry, szEntry) != 0)
        return false;
    g_szWildEntry[0] = '\0';
    *ppszText = MakeUnterminatedText(g_cchWild);
    return true;
}

void RegisterFilters()
{
    XEDASVR_RegisterFilterFactoryFunction pfnRegister = FindRegisterFunction();
    if (!pfnRegister)
    {
        snprintf(g_szResult, sizeof g_szResult, "%s", "no XEDASVR_RegisterFilterFactory");
        return;
    }
    snprintf(g_szResult, sizeof g_szResult, "%lu,%lu,%lu", pfnRegister(MakeNamedFilter), pfnRegister(MakeNoFilter),
             pfnRegister(MakeLastingFilter));
}

} // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
        LogEvent("attach");
    if (dwReason == DLL_PROCESS_ATTACH && getenv("XEDA_TEST_STARTUP_RAISE"))
        RaiseException(strtoul(getenv("XEDA_TEST_STARTUP_RAISE"), nullptr, 16), 0, 0, nullptr);
    if (dwReason == DLL_PROCESS_DETACH)
        LogEvent("detach");
    if (dwReason == DLL_PROCESS_ATTACH && getenv("XEDA_TEST_DRIVER_HOLD"))
    {
        KernelHandle hold(OpenEventA(SYNCHRONIZE, FALSE, getenv("XEDA_TEST_DRIVER_HOLD")));
        if (hold)
            WaitForSingleObject(hold.Get(), 60000);
    }
    if (dwReason == DLL_PROCESS_ATTACH && getenv("XEDA_TEST_STARTUP_CALLBACK"))
    {
        // A driver whose start-up calls back: no client request is waiting for it yet.
        PipeMessage message = {};
        snprintf(message.szClass, sizeof message.szClass, "%s", "XEDA_Callback");
        char szEvent[64];
        snprintf(szEvent, sizeof szEvent, "startup-call=%ld", CallClient(&message, XEDAPROTO_HEADER_BYTES));
        LogEvent(szEvent);
    }
    return TRUE;
}

extern "C" int __cdecl IniXEDADrvLib()
{
    LogEvent("init");
    FaultIfArmed("IniXEDADrvLib");
    return 0;
}

extern "C" int __cdecl CleanXEDADrvLib()
{
    LogEvent("clean");
    Sleep(g_dwCleanSleepMs);
    if (g_bCleanCallsBack)
    {
        char szAnswer[257];
        char szEvent[64];
        snprintf(szEvent, sizeof szEvent, "clean-call=%ld", Ask("clean?", szAnswer, sizeof szAnswer));
        LogEvent(szEvent);
    }
    FaultIfArmed("CleanXEDADrvLib");
    return 0;
}

extern "C" int __cdecl XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    volatile char cEntry = 0;
    FaultIfArmed("XEDADRV_Call");
    const char* szWild = nullptr;
    if (TakeWildText("XEDADRV_Call", &szWild))
    {
        *ppszResult = const_cast<char*>(szWild);
        return 0;
    }
    snprintf(g_szInstruction, sizeof g_szInstruction, "%s", szInstruction);
    const char* szArg = strchr(szInstruction, ' ');
    szArg = szArg ? szArg + 1 : "";
    g_szResult[0] = '\0';
    *ppszResult = g_szResult;

    if (strncmp(szInstruction, "echo ", 5) == 0)
        snprintf(g_szResult, sizeof g_szResult, "%s", szArg);
    else if (strncmp(szInstruction, "caught ", 7) == 0)
    {
        try
        {
            throw atoi(szArg);
        }
        catch (int nCaught)
        {
            snprintf(g_szResult, sizeof g_szResult, "caught %d", nCaught);
        }
    }
    else if (strcmp(szInstruction, "length") == 0)
        snprintf(g_szResult, sizeof g_szResult, "%d", cchInstruction);
    else if (strcmp(szInstruction, "empty") == 0)
        g_szResult[0] = '\0';
    else if (strcmp(szInstruction, "null") == 0)
        *ppszResult = nullptr;
    else if (strncmp(szInstruction, "long ", 5) == 0)
    {
        size_t cch = strtoul(szArg, nullptr, 10);
        cch = cch < sizeof g_szResult ? cch : sizeof g_szResult - 1;
        memset(g_szResult, 'x', cch);
        g_szResult[cch] = '\0';
    }
    else if (strncmp(szInstruction, "fault ", 6) == 0)
        RaiseFault(szArg);
    else if (strncmp(szInstruction, "callback ", 9) == 0)
    {
        char szQuestion[257];
        snprintf(szQuestion, sizeof szQuestion, "%s", szArg);
        char szAnswer[257];
        long nResult = Ask(szQuestion, szAnswer, sizeof szAnswer);
        snprintf(g_szResult, sizeof g_szResult, "call=%ld answer=%s", nResult, szAnswer);
    }
    else if (strcmp(szInstruction, "nest") == 0)
    {
        PipeMessage message = {};
        snprintf(message.szClass, sizeof message.szClass, "%s", "XEDA_Callback");
        snprintf(message.szMethod, sizeof message.szMethod, "%s", "Nest");
        ULONG_PTR uServer = 0;
        long nResult = CallClient(&message, XEDAPROTO_HEADER_BYTES, &uServer);
        snprintf(g_szResult, sizeof g_szResult, "call=%ld entry=%lu server=%lu", nResult,
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(&cEntry)), static_cast<unsigned long>(uServer));
    }
    else if (strncmp(szInstruction, "callback-keep ", 14) == 0)
    {
        char szAnswer[257];
        Ask(szArg, szAnswer, sizeof szAnswer);
        snprintf(g_szResult, sizeof g_szResult, "%s", szInstruction);
    }
    else if (strncmp(szInstruction, "callback-size ", 14) == 0)
    {
        static BYTE s_abMessage[4096];
        unsigned long cbMessage = strtoul(szArg, nullptr, 10);
        memset(s_abMessage, 0, sizeof s_abMessage);
        snprintf(reinterpret_cast<char*>(s_abMessage), 65, "%s", "XEDA_Callback");
        snprintf(g_szResult, sizeof g_szResult, "call=%ld", CallClient(s_abMessage, cbMessage));
    }
    else if (strcmp(szInstruction, "callback-thread") == 0)
    {
        long nResult = -3;
        RunOnThreadAndWait(CallFromThread, &nResult);
        snprintf(g_szResult, sizeof g_szResult, "call=%ld", nResult);
    }
    else if (strncmp(szInstruction, "getenv ", 7) == 0)
        GetEnvironmentVariableA(szArg, g_szResult, sizeof g_szResult);
    else if (strcmp(szInstruction, "cwd") == 0)
        GetCurrentDirectoryA(sizeof g_szResult, g_szResult);
    else if (strncmp(szInstruction, "sleep-clean ", 12) == 0)
        g_dwCleanSleepMs = strtoul(szArg, nullptr, 10);
    else if (strcmp(szInstruction, "callback-clean") == 0)
        g_bCleanCallsBack = true;
    else if (strcmp(szInstruction, "callback-destroy") == 0)
        g_bDestroyCallsBack = true;
    else if (strncmp(szInstruction, "sleep ", 6) == 0)
    {
        LogEvent("sleep");
        Sleep(strtoul(szArg, nullptr, 10));
        snprintf(g_szResult, sizeof g_szResult, "%s", "slept");
    }
    else if (strncmp(szInstruction, "exit ", 5) == 0)
        ExitProcess(strtoul(szArg, nullptr, 10));
    else if (strcmp(szInstruction, "abort") == 0)
        abort();
    else if (strcmp(szInstruction, "register-filters") == 0)
        RegisterFilters();
    else if (strcmp(szInstruction, "register-asking-filter") == 0)
        RegisterFactory(MakeFilterAfterAsking);
    else if (strcmp(szInstruction, "register-probe") == 0)
        RegisterFactory(MakeNoFilterAfterProbe);
    else if (strcmp(szInstruction, "hang") == 0)
    {
        LogEvent("hang");
        Sleep(INFINITE);
    }
    else if (strcmp(szInstruction, "destroyed") == 0)
        snprintf(g_szResult, sizeof g_szResult, "%ld", g_cDestroyed);
    else if (strcmp(szInstruction, "probed") == 0)
        snprintf(g_szResult, sizeof g_szResult, "%s", g_szProbed);
    else if (strcmp(szInstruction, "round-up") == 0)
        _controlfp(_RC_UP, _MCW_RC);
    else if (strncmp(szInstruction, "wild ", 5) == 0)
    {
        if (sscanf(szArg, "%63s %u", g_szWildEntry, &g_cchWild) != 2)
            g_szWildEntry[0] = '\0';
        snprintf(g_szResult, sizeof g_szResult, "wild %s", g_szWildEntry);
    }
    else if (strncmp(szInstruction, "callback-raw ", 13) == 0)
    {
        static BYTE s_abMessage[XEDAPROTO_MESSAGE_BYTES];
        unsigned long cbMessage = strtoul(szArg, nullptr, 10);
        cbMessage = cbMessage < sizeof s_abMessage ? cbMessage : sizeof s_abMessage;
        memset(s_abMessage, 'q', sizeof s_abMessage);
        memcpy(s_abMessage, "XEDA_Callback", sizeof "XEDA_Callback");
        snprintf(g_szResult, sizeof g_szResult, "call=%ld", CallClient(s_abMessage, cbMessage));
    }
    else if (strncmp(szInstruction, "arm ", 4) == 0)
    {
        if (sscanf(szArg, "%63s %63s", g_szArmedEntry, g_szArmedFault) != 2)
            g_szArmedEntry[0] = '\0';
        snprintf(g_szResult, sizeof g_szResult, "armed %s", g_szArmedEntry);
    }
    else
        snprintf(g_szResult, sizeof g_szResult, "unknown instruction %s", szInstruction);
    if (*ppszResult == g_szResult)
    {
        Limited(g_szResult, XEDADRV_MAX_RESULT);
        AsResultDocument(g_szResult, sizeof g_szResult);
    }
    return 0;
}

extern "C" int __cdecl XEDADRV_GetLastErr()
{
    FaultIfArmed("XEDADRV_GetLastErr");
    return 42;
}

extern "C" const char* __cdecl XEDADRV_GetErrInfo(int nError)
{
    FaultIfArmed("XEDADRV_GetErrInfo");
    const char* szWild = nullptr;
    if (TakeWildText("XEDADRV_GetErrInfo", &szWild))
        return szWild;
    switch (nError)
    {
    case 0:
        return nullptr;
    case 1:
        return "The instruction is not known";
    case 2:
    {
        static char s_szLong[1024];
        memset(s_szLong, 'm', sizeof s_szLong - 1);
        return Limited(s_szLong, XEDADRV_MAX_ERROR_INFO);
    }
    default:
        return "Unknown error";
    }
}

extern "C" int __cdecl XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* __cdecl XEDADRV_GetXEDATagName(int nTagID)
{
    FaultIfArmed("XEDADRV_GetXEDATagName");
    const char* szWild = nullptr;
    if (TakeWildText("XEDADRV_GetXEDATagName", &szWild))
        return szWild;
    static char s_szName[600];
    if (nTagID == 0)
        return nullptr;
    if (nTagID == 999)
    {
        memset(s_szName, 'n', sizeof s_szName - 1);
        return Limited(s_szName, XEDADRV_MAX_TAG_NAME);
    }
    snprintf(s_szName, sizeof s_szName, "Tag%d", nTagID);
    return s_szName;
}

extern "C" int __cdecl XEDADRV_GetXEDATagConst(const char* szTagName)
{
    FaultIfArmed("XEDADRV_GetXEDATagConst");
    if (strncmp(szTagName, "Tag", 3) == 0)
        return atoi(szTagName + 3);
    return static_cast<int>(strlen(szTagName));
}
