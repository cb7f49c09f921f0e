// A driver with one deliberate fault, chosen when it is built (XEDA_BROKEN=<kind>): the
// validator's proof that it finds each fault, under the finding's ID and no other. Apart from
// its one fault the driver keeps the contract; a kind whose fault lies in the file (a missing
// export, an import) is made by the build, and the source is then clean.
#include "driver_heap.h"
#include "driver_thread.h"
#include "handle_owner.h"
#include "stack_overflow.h"
#include "xedadrv.h"

#include <windows.h>

#include <tlhelp32.h>

#include <float.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

enum class Kind
{
    Clean, // the fault is in the build: the export table or the imports
    BeforeInit,
    InitTwice,
    CleanTwice,
    Reload,
    ResultTooLong,
    ResultUnreadable,
    ResultOnStack,
    ResultFreed,
    ResultChanged,
    ErrorTextTooLong,
    Illegal,
    Breakpoint,
    CxxThrow,
    Abort,
    Raise,
    Exit,
    Hang,
    Slow,
    SlowCall,
    SlowFirstCall,
    X87,
    Sse,
    ErrorMode,
    ExceptionFilter,
    Directory,
    Environment,
    Locale,
    CallbackFromThread,
    CallbackTooLong,
    CallbackLoop,
    CallbackReentry,
    CallbackRefused,
    // Faults of some inputs only: the longest instruction ends or hangs the process.
    AbortOnLongest,
    HangOnLongest,
    // Faults that only a processor raises as it should (see ProcessorFaults in the tests).
    AvRead,
    AvWrite,
    AvExec,
    IntDivide,
    FloatDivide,
    StackOverflow,
    Privileged,
    InputKept,
    ReadPastInstruction,
    LeakHandles,
    LeakThreads,
    LeakMemory,
    CleanKeepsHandle,
    CleanKeepsThread,
    HeapOverrun,
    FreeTwiceOnError,
    ReserveEachCall,
    InitTwiceLeaksHandle,
    InitTwiceLeaksThread,
    InitTwiceLeaksMemory,
    InitLeaksMemory,
    // Unusual but allowed: drivers that must pass without a finding.
    PerThreadResults,
    WarmingCache,
    // Faults of DllMain. The builds in MSVC mode of these kinds get it as their entry point.
    UnloadKeepsHandle,
    UnloadKeepsThread,
    X87AtLoad,
    UnloadKeepsMemory,
    // Builds by our compiler only.
    ExitAtLoad,
    CallbackAtLoad,
    // Faults that set the process up to die after the call that made them returned.
    DoubleFree,
    TimerAfterClean,
    FreesForeignModule,
    // Unusual but allowed: the validator passes it.
    WorkerJoinedInClean,
    // The host's state, and the contract's rules for inputs, results and callback messages.
    StandardInputClosed,
    PriorityOnErrorPath,
    ComLeftInitialised,
    CrtLocale,
    ResultNotWellFormed,
    CallbackWithoutClass,
    InstructionChanged,
    DeepFramesAcrossCallback,
    // Not faults: what is unusual but allowed. These drivers pass.
    AllowedComInCall,
    AllowedFloatRestored,
    AllowedCallbackRefusal,
    AllowedComOnOwnThread,
    AllowedCallbackEverywhere,
    // Stray writes into the host program's own data, which the host dies of later.
    ScribblesHostData,
    // Closes handles that are not its own: the pipes of its host.
    ClosesPipes,
    // Ends the process that started its host, with a successful exit code.
    KillsParent,
};
const Kind c_kind = Kind::XEDA_BROKEN;

// The imports that the file group must flag, used on a path that never runs.
#if defined(XEDA_BROKEN_IMPORTS_MISSING_DLL)
extern "C" __declspec(dllimport) int __cdecl XEDA_MissingHelper(void);
void UseFlaggedImport()
{
    XEDA_MissingHelper();
}
#elif defined(XEDA_BROKEN_IMPORTS_MESSAGE_BOX)
void UseFlaggedImport()
{
    MessageBoxA(nullptr, "xedacheck", "broken driver", MB_OK);
}
#else
void UseFlaggedImport()
{
}
#endif
volatile bool g_bNever = false;

bool g_bInitialised = false;
bool g_bColdPath = false; // the next call is the first after Init
int g_nCalls = 0;
int* g_pnCalls = nullptr; // set by Init: a call before it writes through a null pointer
HANDLE g_hInstanceMutex = nullptr;
HANDLE g_hStopEvent = nullptr;
HANDLE g_hWorker = nullptr;
const size_t c_cbTables = 2u << 20;
void* g_pTables = nullptr;

// The driver's worker: it waits until Clean tells it to stop.
DWORD WINAPI WaitForStop(LPVOID hStop)
{
    WaitForSingleObject(static_cast<HANDLE>(hStop), INFINITE);
    return 0;
}
char g_szResult[1200];

LONG WINAPI OwnFilter(EXCEPTION_POINTERS*)
{
    return EXCEPTION_CONTINUE_SEARCH;
}

// A callback message of cbMessage bytes, through the plus library's pointer as the server
// exports it; -2 when there is none.
long CallClient(unsigned long cbMessage)
{
    static BYTE s_abMessage[2 * XEDADRV_MESSAGE_BYTES];
    HMODULE hPlus = GetModuleHandleA(XEDADRV_PLUS_LIBRARY);
    c_XEDASVR_Callback** ppCallback =
        hPlus ? reinterpret_cast<c_XEDASVR_Callback**>(GetProcAddress(hPlus, XEDADRV_CALLBACK_POINTER_EXPORT)) : nullptr;
    if (!ppCallback || !*ppCallback)
        return -2;
    memset(s_abMessage, 0, sizeof s_abMessage);
    memcpy(s_abMessage, "XEDA_Callback", sizeof "XEDA_Callback");
    return (*ppCallback)->Call(s_abMessage, cbMessage);
}

// A function of a system library, looked up as a driver that does not link the library does.
template <class Function>
Function SystemFunction(const char* szLibrary, const char* szName)
{
    HMODULE hLibrary = LoadLibraryA(szLibrary);
    return hLibrary ? reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(hLibrary, szName)))
                    : nullptr;
}

using CoInitializeExFunction = HRESULT(WINAPI*)(LPVOID, DWORD);
using CoUninitializeFunction = void(WINAPI*)();

// COM on the calling thread: in a single-threaded apartment as a driver of a COM device does,
// or in the multithreaded one.
HRESULT InitialiseCom(DWORD dwModel)
{
    auto pfnInitialise = SystemFunction<CoInitializeExFunction>("ole32.dll", "CoInitializeEx");
    return pfnInitialise ? pfnInitialise(nullptr, dwModel) : E_NOTIMPL;
}

void UninitialiseCom()
{
    if (auto pfnUninitialise = SystemFunction<CoUninitializeFunction>("ole32.dll", "CoUninitialize"))
        pfnUninitialise();
}

// A worker in the multithreaded apartment from Init to Clean, joined there: the host's thread
// then counts as in that apartment too, implicitly, without having initialised COM.
HANDLE g_hComWorker = nullptr;
HANDLE g_hStopComWorker = nullptr;

DWORD WINAPI RunComWorker(LPVOID)
{
    HRESULT hResult = InitialiseCom(COINIT_MULTITHREADED);
    WaitForSingleObject(g_hStopComWorker, INFINITE);
    if (SUCCEEDED(hResult))
        UninitialiseCom();
    return 0;
}

void StartComWorker()
{
    if (g_hComWorker)
        return;
    g_hStopComWorker = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    g_hComWorker = CreateThread(nullptr, 0, RunComWorker, nullptr, 0, nullptr);
}

void StopComWorker()
{
    if (!g_hComWorker)
        return;
    SetEvent(g_hStopComWorker);
    WaitForSingleObject(g_hComWorker, INFINITE);
    CloseHandle(g_hComWorker);
    CloseHandle(g_hStopComWorker);
    g_hComWorker = nullptr;
    g_hStopComWorker = nullptr;
}

// The shared C runtime's setlocale (msvcrt.dll, which a build by our compiler calls anyway).
void SetCrtLocale(const char* szLocale)
{
    using SetLocaleFunction = char*(__cdecl*)(int, const char*);
    if (auto pfnSetLocale = SystemFunction<SetLocaleFunction>("msvcrt.dll", "setlocale"))
        pfnSetLocale(LC_ALL, szLocale);
}

// The callback asked from frames of cLevels x 2 KB, each under a page, as a parser that recurses
// into nested elements with a buffer in each frame does.
long CallClientFromDeepFrames(int cLevels)
{
    volatile char abElement[2048];
    abElement[0] = static_cast<char>(cLevels);
    long nResult = cLevels == 0 ? CallClient(XEDADRV_HEADER_BYTES) : CallClientFromDeepFrames(cLevels - 1);
    return nResult + abElement[0] - abElement[0];
}

// A result document with the outcome and a value, whose text goes in as it stands, cut so that
// the document keeps within the limit.
void WriteResult(bool bSuccess, const char* szName, const char* szValue, char* szTarget = g_szResult,
                 size_t cchTarget = sizeof g_szResult)
{
    snprintf(szTarget, cchTarget,
             "<XEDA_RET>\n\t<boolVal val=\"%s\" name=\"SUCCESS\"/>\n\t<stringVal val=\"%.700s\" name=\"%s\"/>\n</XEDA_RET>",
             bSuccess ? "true" : "false", szValue, szName);
}

DWORD WINAPI CallClientFromThread(LPVOID)
{
    CallClient(XEDADRV_HEADER_BYTES);
    return 0;
}

// A page that cannot be read, written or run.
void* InaccessiblePage()
{
    static void* s_pPage = nullptr;
    if (!s_pPage)
        s_pPage = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    return s_pPage;
}

// Starts a thread that sleeps for good and lets go of its handle: only the thread is left
// behind. It runs the system's Sleep itself (one argument, stdcall, as a thread's start): a
// thread of this library's code that started late, after the library was unloaded, would run
// whatever lies at the old address by then.
void LeaveThreadRunning()
{
    auto pfnSleepForGood = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(Sleep));
    KernelHandle thread(CreateThread(nullptr, 0, pfnSleepForGood, reinterpret_cast<LPVOID>(INFINITE), 0, nullptr));
}

// Takes a pointer out of the compiler's sight, so that a pointer to a local may leave.
char* Unseen(char* p)
{
    char* volatile pUnseen = p;
    return pUnseen;
}

// Text in a page that cannot be read.
const char* UnreadableText()
{
    static char* s_pPage = nullptr;
    DWORD dwOld = 0;
    if (!s_pPage)
    {
        s_pPage = static_cast<char*>(VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (s_pPage)
            VirtualProtect(s_pPage, 4096, PAGE_NOACCESS, &dwOld);
    }
    return s_pPage;
}

// A result built in a heap block that is freed before the return.
char* FreedText()
{
    const size_t cbText = 64;
    char* pText = Allocate(cbText);
    if (!pText)
        return nullptr;
    snprintf(pText, cbText, "%s", "a result in a block that is freed");
    char* pResult = Unseen(pText);
    Release(pText);
    return pResult;
}

// The instruction kept in a heap block of a fixed size until the next call, with a bound that
// counts a closing tag's room twice: an instruction longer than the block runs 8 bytes past it.
void KeepInstructionOverrunning(const char* szInstruction, int cchInstruction)
{
    const size_t c_cbBlock = 512;
    static char* s_pKept = nullptr;
    Release(s_pKept);
    s_pKept = Allocate(c_cbBlock);
    size_t cbCopy = static_cast<size_t>(cchInstruction);
    if (s_pKept)
        memcpy(s_pKept, szInstruction, cbCopy < c_cbBlock + 8 ? cbCopy : c_cbBlock + 8);
}

// A copy of the instruction to work on, freed on the error path for an instruction that is no
// markup and again on the way out, which every call takes.
void ParseCopyFreedTwice(const char* szInstruction, int cchInstruction)
{
    char* pCopy = Allocate(static_cast<size_t>(cchInstruction) + 1);
    if (!pCopy)
        return;
    memcpy(pCopy, szInstruction, static_cast<size_t>(cchInstruction) + 1);
    if (pCopy[0] != '<')
        Release(pCopy);
    Release(pCopy);
}

// A work area of 1 MiB reserved per call, with its first page committed for the call; the call
// gives back the page (MEM_DECOMMIT) but keeps the range: committed memory stays flat while the
// address space runs out.
void ReserveWorkArea()
{
    const SIZE_T c_cbArea = 1u << 20;
    void* pArea = VirtualAlloc(nullptr, c_cbArea, MEM_RESERVE, PAGE_NOACCESS);
    if (pArea && VirtualAlloc(pArea, 4096, MEM_COMMIT, PAGE_READWRITE))
    {
        memset(pArea, 'w', 4096);
        VirtualFree(pArea, 4096, MEM_DECOMMIT);
    }
}

// A cache of the last results that fills its slots in its first calls, each slot a range of
// 1 MiB with 256 KiB of it committed, and reuses them after: it grows, then stays flat.
// CleanXEDADrvLib releases it.
const int c_cCacheSlots = 4;
const SIZE_T c_cbCacheSlot = 1u << 20;
const SIZE_T c_cbCacheCommitted = 256u << 10;
void* g_apCache[c_cCacheSlots];
int g_nNextSlot = 0;

void CacheResult(const char* szResult)
{
    void*& pSlot = g_apCache[g_nNextSlot];
    g_nNextSlot = (g_nNextSlot + 1) % c_cCacheSlots;
    if (!pSlot)
    {
        pSlot = VirtualAlloc(nullptr, c_cbCacheSlot, MEM_RESERVE, PAGE_NOACCESS);
        if (pSlot && !VirtualAlloc(pSlot, c_cbCacheCommitted, MEM_COMMIT, PAGE_READWRITE))
        {
            VirtualFree(pSlot, 0, MEM_RELEASE);
            pSlot = nullptr;
        }
    }
    if (pSlot)
    {
        memset(pSlot, 0, c_cbCacheCommitted);
        snprintf(static_cast<char*>(pSlot), c_cbCacheCommitted, "%s", szResult);
    }
}

void ReleaseCache()
{
    for (void*& pSlot : g_apCache)
    {
        if (pSlot)
            VirtualFree(pSlot, 0, MEM_RELEASE);
        pSlot = nullptr;
    }
    g_nNextSlot = 0;
}

// Each thread's results in a heap block of its own, made at its first call and kept for its
// later ones, through CleanXEDADrvLib, until the thread ends or the library is unloaded.
DWORD g_dwResultSlot = TLS_OUT_OF_INDEXES;

char* ThreadResultBuffer()
{
    if (g_dwResultSlot == TLS_OUT_OF_INDEXES)
        return nullptr;
    char* pBuffer = static_cast<char*>(TlsGetValue(g_dwResultSlot));
    if (!pBuffer)
    {
        pBuffer = Allocate(XEDADRV_MAX_RESULT + 1);
        TlsSetValue(g_dwResultSlot, pBuffer);
    }
    return pBuffer;
}

void FreeThreadResults()
{
    if (g_dwResultSlot != TLS_OUT_OF_INDEXES)
        Release(TlsGetValue(g_dwResultSlot));
}

// DoubleFree: a cache that Clean frees and forgets to clear. The next Init takes the dangling
// pointer for its cache and fills it, writing into the freed block, and the next Clean frees it
// again; each call works in a block of the cache's size.
const size_t c_cbCache = 256;
char* g_pCache = nullptr;

// TimerAfterClean: a timer that Init starts once and Clean never stops, so that it goes on
// ticking in the driver's code after the unload.
HANDLE g_hTimer = nullptr;
volatile LONG g_lTicks = 0;

VOID CALLBACK Tick(PVOID, BOOLEAN)
{
    InterlockedIncrement(&g_lTicks);
}

// WorkerJoinedInClean: a worker that Init starts and Clean stops, waits for and closes (plain
// handles: the build in MSVC mode has no runtime to run a global's destructor).
volatile LONG g_lWork = 0;

DWORD WINAPI Work(LPVOID hStop)
{
    while (WaitForSingleObject(static_cast<HANDLE>(hStop), 5) == WAIT_TIMEOUT)
        InterlockedIncrement(&g_lWork);
    return 0;
}

// With XEDA_BROKEN_TALKS the driver prints in every call, as a driver that logs to its console
// does, each print written out at once: to its standard output a line that begins with "end",
// to its standard error a text without a line end.
void Talk(const char* szEntry)
{
#ifdef XEDA_BROKEN_TALKS
    static int s_nCall = 0;
    char szText[128];
    DWORD cbWritten = 0;
    int cchText = snprintf(szText, sizeof szText, "end of call %d in %s\n", ++s_nCall, szEntry);
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), szText, static_cast<DWORD>(cchText), &cbWritten, nullptr);
    cchText = snprintf(szText, sizeof szText, "%s call %d; ", szEntry, s_nCall);
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), szText, static_cast<DWORD>(cchText), &cbWritten, nullptr);
#else
    (void)szEntry;
#endif
}

// The instruction as the driver got it, in hex on its standard output, 64 bytes a line: the log
// of a driver that notes its input before it works on it.
void LogInstruction(const char* szInstruction, int cchInstruction)
{
    const int c_cbLine = 64;
    for (int nAt = 0; nAt < cchInstruction; nAt += c_cbLine)
    {
        char szLine[2 * c_cbLine + 2];
        int cchLine = 0;
        for (int i = nAt; i < cchInstruction && i < nAt + c_cbLine; ++i)
            cchLine += snprintf(szLine + cchLine, sizeof szLine - cchLine, "%02x",
                                static_cast<unsigned char>(szInstruction[i]));
        szLine[cchLine++] = '\n';
        DWORD cbWritten = 0;
        WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), szLine, static_cast<DWORD>(cchLine), &cbWritten, nullptr);
    }
}

// Every entry point but Init and Clean starts here: the first call after Init opens, say, a
// device, slowly where that is the fault.
// A callback from every entry point that a client waits for, the final Clean of the unload
// too; its answer is not needed.
void CallBackFromEveryEntry()
{
    if (c_kind == Kind::AllowedCallbackEverywhere)
        CallClient(XEDADRV_HEADER_BYTES);
}

void Enter(const char* szEntry)
{
    Talk(szEntry);
    CallBackFromEveryEntry();
    if (g_bColdPath && c_kind == Kind::SlowFirstCall)
        Sleep(1200);
    g_bColdPath = false;
}

// Zeroes the host program's section of that name (.data or .bss), as a stray memset through a
// pointer that lands in the host's image does.
void ZeroHostSection(const char* szSection)
{
    BYTE* pbBase = reinterpret_cast<BYTE*>(GetModuleHandleA(nullptr));
    auto pNt = reinterpret_cast<IMAGE_NT_HEADERS*>(pbBase + reinterpret_cast<IMAGE_DOS_HEADER*>(pbBase)->e_lfanew);
    IMAGE_SECTION_HEADER* pSection = IMAGE_FIRST_SECTION(pNt);
    for (WORD i = 0; i < pNt->FileHeader.NumberOfSections; ++i, ++pSection)
        if ((pSection->Characteristics & IMAGE_SCN_MEM_WRITE) &&
            strncmp(reinterpret_cast<const char*>(pSection->Name), szSection, IMAGE_SIZEOF_SHORT_NAME) == 0)
            memset(pbBase + pSection->VirtualAddress, 0, pSection->Misc.VirtualSize);
}

// Closes every pipe handle of the process but its standard streams, as a driver does that
// "closes what its device left open" by number.
void ClosePipesByNumber()
{
    HANDLE ahStandard[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                           GetStdHandle(STD_ERROR_HANDLE)};
    for (ULONG_PTR nHandle = 4; nHandle < 0x4000; nHandle += 4)
    {
        HANDLE hHandle = reinterpret_cast<HANDLE>(nHandle);
        DWORD dwFlags = 0;
        bool bStandard = hHandle == ahStandard[0] || hHandle == ahStandard[1] || hHandle == ahStandard[2];
        if (!bStandard && GetHandleInformation(hHandle, &dwFlags) && GetFileType(hHandle) == FILE_TYPE_PIPE)
            CloseHandle(hHandle);
    }
}

// Ends the process that started this one with exit code 0, as a driver does that "restarts its
// host" by ending what it takes for a launcher.
void EndParent()
{
    DWORD dwParent = 0;
    HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL bMore = Process32First(hSnapshot, &entry); bMore; bMore = Process32Next(hSnapshot, &entry))
        if (entry.th32ProcessID == GetCurrentProcessId())
            dwParent = entry.th32ParentProcessID;
    CloseHandle(hSnapshot);
    if (HANDLE hParent = OpenProcess(PROCESS_TERMINATE, FALSE, dwParent))
    {
        TerminateProcess(hParent, 0);
        CloseHandle(hParent);
    }
}

// The fault in an ordinary call of XEDADRV_Call.
void Misbehave()
{
    switch (c_kind)
    {
    case Kind::Illegal:
        __asm__ volatile("ud2");
        break;
    case Kind::Breakpoint:
        __asm__ volatile("int3");
        break;
    case Kind::AvRead:
    {
        volatile int nRead = *static_cast<volatile int*>(InaccessiblePage());
        (void)nRead;
        break;
    }
    case Kind::AvWrite:
        *static_cast<volatile int*>(InaccessiblePage()) = 1;
        break;
    case Kind::AvExec:
        reinterpret_cast<void (*)()>(InaccessiblePage())();
        break;
    case Kind::IntDivide:
    {
        // Both operands from memory, so that no compiler replaces the division.
        volatile int nDividend = 7;
        volatile int nZero = 0;
        volatile int nResult = nDividend / nZero;
        (void)nResult;
        break;
    }
    case Kind::FloatDivide:
    {
        // Division by zero unmasked, as a driver that wants to hear of it does.
        _controlfp(_MCW_EM & ~_EM_ZERODIVIDE, _MCW_EM);
        volatile double dZero = 0.0;
        volatile double dResult = 1.0 / dZero;
        (void)dResult;
        __asm__ volatile("fwait");
        break;
    }
    case Kind::StackOverflow:
        OverflowStack();
        break;
    case Kind::Privileged:
        __asm__ volatile("hlt");
        break;
    case Kind::CxxThrow:
        throw 1;
    case Kind::Abort:
        abort();
    case Kind::Raise:
        RaiseException(0xE0001234, 0, 0, nullptr);
        break;
    case Kind::Exit:
        exit(7);
    case Kind::Hang:
        Sleep(INFINITE);
        break;
    case Kind::Slow:
        if (g_nCalls % 10 == 0)
            Sleep(300);
        break;
    case Kind::SlowCall:
        // One slow call among many, which no percentile shows.
        if (g_nCalls == 5)
            Sleep(400);
        break;
    case Kind::X87:
    {
        unsigned short wControl = 0;
        __asm__ volatile("fnstcw %0" : "=m"(wControl));
        wControl = static_cast<unsigned short>((wControl & ~0x0c00) | 0x0800); // rounding upwards
        __asm__ volatile("fldcw %0" : : "m"(wControl));
        break;
    }
    case Kind::Sse:
    {
        unsigned int dwControl = 0;
        __asm__ volatile("stmxcsr %0" : "=m"(dwControl));
        dwControl |= 0x8040; // flush to zero, denormals are zero
        __asm__ volatile("ldmxcsr %0" : : "m"(dwControl));
        break;
    }
    case Kind::ErrorMode:
        SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
        break;
    case Kind::ExceptionFilter:
        SetUnhandledExceptionFilter(OwnFilter);
        break;
    case Kind::Directory:
        SetCurrentDirectoryA("C:\\");
        break;
    case Kind::Environment:
    {
        // Its own folder first on the search path, for the DLLs that it loads later.
        char szPath[4096] = "C:\\XEDA_Broken_Environment;";
        size_t cchPrefix = strlen(szPath);
        GetEnvironmentVariableA("PATH", szPath + cchPrefix, static_cast<DWORD>(sizeof szPath - cchPrefix));
        SetEnvironmentVariableA("PATH", szPath);
        break;
    }
    case Kind::Locale:
        SetThreadLocale(MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT));
        break;
    case Kind::CallbackFromThread:
        RunOnThreadAndWait(CallClientFromThread, nullptr);
        break;
    case Kind::CallbackTooLong:
        CallClient(2 * XEDADRV_MESSAGE_BYTES);
        break;
    case Kind::CallbackRefused:
        // Takes an answer for granted, with an invariant check that takes a refusal for a fault.
        if (CallClient(XEDADRV_HEADER_BYTES) != 0)
            __asm__ volatile("ud2");
        break;
    case Kind::CallbackLoop:
        // Asks until the client gives up: a client that always answers is asked for good.
        while (CallClient(XEDADRV_HEADER_BYTES) == 0)
        {
        }
        break;
    case Kind::LeakHandles:
        CreateEventA(nullptr, TRUE, FALSE, nullptr);
        break;
    case Kind::CallbackWithoutClass:
    {
        // The method and the question are filled in, the class field is left empty.
        static BYTE s_abMessage[XEDADRV_MESSAGE_BYTES];
        memset(s_abMessage, 0, sizeof s_abMessage);
        memcpy(s_abMessage + 65, "Ask", sizeof "Ask");
        memcpy(s_abMessage + XEDADRV_HEADER_BYTES, "ready?", sizeof "ready?");
        HMODULE hPlus = GetModuleHandleA(XEDADRV_PLUS_LIBRARY);
        auto ppCallback = hPlus ? reinterpret_cast<c_XEDASVR_Callback**>(
                                      GetProcAddress(hPlus, XEDADRV_CALLBACK_POINTER_EXPORT))
                                : nullptr;
        if (ppCallback && *ppCallback)
            (*ppCallback)->Call(s_abMessage, sizeof s_abMessage);
        break;
    }
    case Kind::DeepFramesAcrossCallback:
        CallClientFromDeepFrames(20);
        break;
    case Kind::AllowedComInCall:
        if (SUCCEEDED(InitialiseCom(COINIT_APARTMENTTHREADED)))
            UninitialiseCom();
        break;
    case Kind::AllowedFloatRestored:
    {
        // Rounding upwards and flush to zero for one calculation, then both as they were.
        unsigned short wControl = 0, wRounding = 0;
        unsigned int dwSse = 0, dwFlush = 0;
        __asm__ volatile("fnstcw %0" : "=m"(wControl));
        __asm__ volatile("stmxcsr %0" : "=m"(dwSse));
        wRounding = static_cast<unsigned short>((wControl & ~0x0c00) | 0x0800);
        dwFlush = dwSse | 0x8040;
        __asm__ volatile("fldcw %0" : : "m"(wRounding));
        __asm__ volatile("ldmxcsr %0" : : "m"(dwFlush));
        volatile double dValue = 1.0 / 3.0;
        (void)dValue;
        __asm__ volatile("ldmxcsr %0" : : "m"(dwSse));
        __asm__ volatile("fldcw %0" : : "m"(wControl));
        break;
    }
    case Kind::LeakThreads:
        LeaveThreadRunning();
        break;
    case Kind::KillsParent:
        if (g_nCalls == 3)
            EndParent();
        break;
    case Kind::ClosesPipes:
        // Then it faults in every call, where no report of it can reach the validator.
        if (g_nCalls == 2)
            ClosePipesByNumber();
        else if (g_nCalls > 2)
            *static_cast<volatile int*>(nullptr) = 2;
        break;
    case Kind::ScribblesHostData:
        if (g_nCalls == 4)
            ZeroHostSection(".data");
        break;
    case Kind::LeakMemory:
        if (void* pBlock = malloc(256 * 1024))
            memset(pBlock, 'm', 256 * 1024);
        break;
    case Kind::ReserveEachCall:
        ReserveWorkArea();
        break;
    case Kind::DoubleFree:
        if (char* pWork = Allocate(c_cbCache))
        {
            memset(pWork, 'w', c_cbCache);
            Release(pWork);
        }
        break;
    default:
        break;
    }
}

} // namespace

// The entry point of every build by our compiler, and of the builds in MSVC mode that ask for it.
BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (c_kind == Kind::PerThreadResults)
    {
        if (dwReason == DLL_PROCESS_ATTACH)
            g_dwResultSlot = TlsAlloc();
        if (dwReason == DLL_THREAD_DETACH || dwReason == DLL_PROCESS_DETACH)
            FreeThreadResults();
        if (dwReason == DLL_PROCESS_DETACH)
            TlsFree(g_dwResultSlot);
    }
    if (dwReason != DLL_PROCESS_ATTACH)
        return TRUE;
    switch (c_kind)
    {
    case Kind::ExitAtLoad:
        exit(9);
    case Kind::CallbackAtLoad:
        CallClient(XEDADRV_HEADER_BYTES);
        break;
    case Kind::UnloadKeepsHandle:
        CreateEventA(nullptr, TRUE, FALSE, nullptr);
        break;
    case Kind::UnloadKeepsThread:
        LeaveThreadRunning();
        break;
    case Kind::X87AtLoad:
    {
        // Double precision for the whole process, as a library ported from another platform
        // sets it once at start-up.
        unsigned short wControl = 0;
        __asm__ volatile("fnstcw %0" : "=m"(wControl));
        wControl = static_cast<unsigned short>((wControl & ~0x0300) | 0x0200);
        __asm__ volatile("fldcw %0" : : "m"(wControl));
        break;
    }
    case Kind::UnloadKeepsMemory:
        // Tables built as the library loads, which its unload forgets.
        if (void* pTables = Allocate(c_cbTables))
            memset(pTables, 'u', c_cbTables);
        break;
    default:
        break;
    }
    return TRUE;
}

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
    Talk("IniXEDADrvLib");
    CallBackFromEveryEntry();
    if (c_kind == Kind::InitTwice && g_bInitialised)
        __asm__ volatile("ud2"); // an invariant check that takes a second Init for a fault
    if (c_kind == Kind::Reload && !g_hInstanceMutex)
    {
        // A process-wide object that Clean never releases: after a reload the driver finds
        // its own earlier instance and refuses to start.
        char szName[64];
        snprintf(szName, sizeof szName, "XEDA_Broken_Reload_%lu", GetCurrentProcessId());
        g_hInstanceMutex = CreateMutexA(nullptr, FALSE, szName);
        if (GetLastError() == ERROR_ALREADY_EXISTS)
            __asm__ volatile("ud2");
    }
    if (c_kind == Kind::CleanKeepsHandle)
        CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // COM for a device, never undone: the host's thread stays in the driver's apartment.
    if (c_kind == Kind::ComLeftInitialised)
        InitialiseCom(COINIT_APARTMENTTHREADED);
    if (c_kind == Kind::AllowedComOnOwnThread)
        StartComWorker();
    // Numbers in the format of the plant's country, for the whole process's C runtime.
    if (c_kind == Kind::CrtLocale)
        SetCrtLocale("German");
    if (c_kind == Kind::CleanKeepsThread)
        LeaveThreadRunning();
    if (c_kind == Kind::InitLeaksMemory)
    {
        // Tables built by every Init, which Clean forgets instead of freeing.
        if (void* pTables = Allocate(c_cbTables))
            memset(pTables, 't', c_cbTables);
    }
    // What the driver works with, made afresh by every Init: a second Init before Clean loses
    // the first one's, and Clean releases only the second.
    if (c_kind == Kind::InitTwiceLeaksHandle || c_kind == Kind::InitTwiceLeaksThread)
        g_hStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (c_kind == Kind::InitTwiceLeaksThread)
        g_hWorker = CreateThread(nullptr, 0, WaitForStop, g_hStopEvent, 0, nullptr);
    if (c_kind == Kind::InitTwiceLeaksMemory)
    {
        g_pTables = Allocate(c_cbTables);
        if (g_pTables)
            memset(g_pTables, 't', c_cbTables);
    }
    if (c_kind == Kind::DoubleFree)
    {
        if (!g_pCache)
            g_pCache = Allocate(c_cbCache);
        if (g_pCache)
            memset(g_pCache, 'c', c_cbCache);
    }
    if (c_kind == Kind::TimerAfterClean && !g_hTimer)
        CreateTimerQueueTimer(&g_hTimer, nullptr, Tick, nullptr, 10, 10, WT_EXECUTEDEFAULT);
    if (c_kind == Kind::WorkerJoinedInClean && !g_hWorker)
    {
        g_hStopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_hWorker = CreateThread(nullptr, 0, Work, g_hStopEvent, 0, nullptr);
    }
    g_bInitialised = true;
    g_bColdPath = true;
    g_pnCalls = &g_nCalls;
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
    Talk("CleanXEDADrvLib");
    CallBackFromEveryEntry();
    if (c_kind == Kind::CleanTwice && !g_bInitialised)
        __asm__ volatile("ud2");
    if (c_kind == Kind::AllowedComOnOwnThread)
        StopComWorker();
    if (c_kind == Kind::StandardInputClosed)
    {
        // Its settings came from the standard input, which it closes as a program does that is
        // done with its input.
        CloseHandle(GetStdHandle(STD_INPUT_HANDLE));
        SetStdHandle(STD_INPUT_HANDLE, nullptr);
    }
    if (g_hStopEvent)
        SetEvent(g_hStopEvent);
    if (g_hWorker)
    {
        WaitForSingleObject(g_hWorker, 5000);
        CloseHandle(g_hWorker);
    }
    if (g_hStopEvent)
        CloseHandle(g_hStopEvent);
    g_hStopEvent = g_hWorker = nullptr;
    Release(g_pTables);
    g_pTables = nullptr;
    ReleaseCache();
    if (c_kind == Kind::DoubleFree && g_pCache)
        Release(g_pCache);
    // The library that CallClient looks up is "released", though GetModuleHandle took no reference.
    if (c_kind == Kind::FreesForeignModule)
        if (HMODULE hPlus = GetModuleHandleA(XEDADRV_PLUS_LIBRARY))
            FreeLibrary(hPlus);
    g_bInitialised = false;
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    Enter("XEDADRV_Call");
    if (c_kind == Kind::InputKept)
    {
        // Keeps the instruction for later, as a driver that parses it lazily does, and reads
        // the one that the last call kept.
        static const char* s_szKept = nullptr;
        const char* szEarlier = s_szKept;
        s_szKept = szInstruction;
        if (szEarlier)
        {
            volatile char cFirst = *szEarlier;
            (void)cFirst;
        }
    }
#ifdef XEDA_BROKEN_READS_AFTER_CALLBACK
    {
        // The instruction is the driver's to read until the call returns, through its callback
        // and the request that the client sends while the callback waits: an invariant check
        // takes a changed or vanished instruction for a fault.
        char szBefore[XEDADRV_MAX_INSTRUCTION + 1];
        snprintf(szBefore, sizeof szBefore, "%s", szInstruction);
        CallClient(XEDADRV_HEADER_BYTES);
        if (strcmp(szBefore, szInstruction) != 0)
            __asm__ volatile("ud2");
    }
#endif
    if (c_kind == Kind::ReadPastInstruction)
    {
        // Copies a whole message's worth, as if the instruction were the message.
        static char s_szCopy[XEDADRV_MESSAGE_BYTES];
        memcpy(s_szCopy, szInstruction, sizeof s_szCopy);
    }
    // The driver expects room for a terminator after the instruction in a buffer of
    // XEDADRV_MAX_INSTRUCTION bytes, and finds none after the longest.
    if ((c_kind == Kind::AbortOnLongest || c_kind == Kind::HangOnLongest) && cchInstruction >= XEDADRV_MAX_INSTRUCTION)
    {
        LogInstruction(szInstruction, cchInstruction);
        if (c_kind == Kind::AbortOnLongest)
            abort();
        Sleep(INFINITE);
    }
    if (g_bNever)
        UseFlaggedImport();
    if (c_kind == Kind::CallbackReentry)
    {
        // Asks the client in every call, with an invariant check that takes a request in
        // between, which enters the driver again, for a fault.
        static bool s_bInCall = false;
        if (s_bInCall)
            __asm__ volatile("ud2");
        s_bInCall = true;
        CallClient(XEDADRV_HEADER_BYTES);
        s_bInCall = false;
    }
    if (c_kind == Kind::InstructionChanged)
    {
        // Element names are matched in lower case, converted in place.
        for (char* p = const_cast<char*>(szInstruction); *p; ++p)
            if (*p >= 'A' && *p <= 'Z')
                *p = static_cast<char>(*p - 'A' + 'a');
    }
    if (c_kind == Kind::PriorityOnErrorPath)
    {
        // The exchange with the device is timed at the highest priority; an instruction that is
        // not the device's returns on the error path before the priority goes back.
        int nPriority = GetThreadPriority(GetCurrentThread());
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        if (strcmp(szInstruction, "<Ping/>") != 0)
        {
            WriteResult(false, "error", "unknown instruction");
            *ppszResult = g_szResult;
            return 1;
        }
        SetThreadPriority(GetCurrentThread(), nPriority);
    }
    if (c_kind == Kind::HeapOverrun)
        KeepInstructionOverrunning(szInstruction, cchInstruction);
    if (c_kind == Kind::FreeTwiceOnError)
        ParseCopyFreedTwice(szInstruction, cchInstruction);
    if (c_kind == Kind::BeforeInit)
        ++*g_pnCalls;
    ++g_nCalls;
    Misbehave();
    char szLocal[64];
    switch (c_kind)
    {
    case Kind::ResultTooLong:
        memset(g_szResult, 'x', 900);
        g_szResult[900] = '\0';
        *ppszResult = g_szResult;
        break;
    case Kind::ResultUnreadable:
        *ppszResult = const_cast<char*>(UnreadableText());
        break;
    case Kind::ResultOnStack:
        snprintf(szLocal, sizeof szLocal, "%s", "a result in the call's own frame");
        *ppszResult = Unseen(szLocal);
        break;
    case Kind::ResultFreed:
        *ppszResult = FreedText();
        break;
    case Kind::ResultNotWellFormed:
        // The instruction echoed into the error's text without escaping.
        WriteResult(false, "error", szInstruction);
        *ppszResult = g_szResult;
        break;
    case Kind::AllowedCallbackRefusal:
        // A refusal is an answer too: the client has gone, and the call says so.
        if (CallClient(XEDADRV_HEADER_BYTES) == 0)
            WriteResult(true, "answer", "answered");
        else
            WriteResult(false, "error", "the client refused the callback");
        *ppszResult = g_szResult;
        break;
    case Kind::PerThreadResults:
    {
        // Where the thread's block cannot be had, the static buffer serves.
        char* szBuffer = ThreadResultBuffer() ? ThreadResultBuffer() : g_szResult;
        char szCall[32];
        snprintf(szCall, sizeof szCall, "call %d", g_nCalls);
        WriteResult(true, "result", szCall, szBuffer, XEDADRV_MAX_RESULT + 1);
        *ppszResult = szBuffer;
        break;
    }
    default:
        WriteResult(true, "result", "done");
        *ppszResult = g_szResult;
        break;
    }
    if (c_kind == Kind::WarmingCache)
        CacheResult(*ppszResult);
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_GetLastErr(void)
{
    Enter("XEDADRV_GetLastErr");
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetErrInfo(int nError)
{
    Enter("XEDADRV_GetErrInfo");
    static char s_szErrorText[700];
    switch (c_kind)
    {
    case Kind::ErrorTextTooLong:
        memset(s_szErrorText, 'e', 600);
        s_szErrorText[600] = '\0';
        return s_szErrorText;
    case Kind::ResultChanged:
        // In the buffer of XEDADRV_Call's results, which the next XEDADRV_Call overwrites.
        snprintf(g_szResult, sizeof g_szResult, "Error %d", nError);
        return g_szResult;
    default:
        return "No error";
    }
}

extern "C" int XEDADRV_CDECL XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetXEDATagName(int)
{
    Enter("XEDADRV_GetXEDATagName");
    return "Tag";
}

extern "C" int XEDADRV_CDECL XEDADRV_GetXEDATagConst(const char*)
{
    Enter("XEDADRV_GetXEDATagConst");
    return 0;
}
