// Drivers written as a driver author would, from the kit alone, to try xedacheck from outside:
// BLACKBOX_<kind> picks one flaw that harms the host (or one unusual but allowed habit of a
// clean driver). Each driver otherwise answers <Ping/> and <Ask question="..."/> as the
// template does, and logs what its flaw did to blackbox.log in the current directory, so that
// a run shows the flaw really happened.
#include "xedadrv.h"

#include <windows.h>

#include <objbase.h>
#include <tlhelp32.h>

#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char* const c_aszErrors[] = {"No error", "The driver is not initialised", "Unknown instruction",
                                   "The client gave no answer"};
const char* const c_aszTags[] = {"XEDA_RET", "boolVal", "stringVal"};
enum
{
    c_nErrNone,
    c_nErrNotInitialised,
    c_nErrUnknownInstruction,
    c_nErrNoAnswer
};

bool g_bInitialised = false;
#if defined(BLACKBOX_CLEAN_COLD_FIRST_CALL)
bool g_bCold = true;
#endif
int g_nLastError = c_nErrNone;
char g_szResult[XEDADRV_MAX_RESULT + 1];
long g_cCalls = 0; // calls of XEDADRV_Call in this process

// One line to blackbox.log, opened and closed each time so that a crash loses nothing.
void Log(const char* szWhat)
{
    FILE* pLog = fopen("blackbox.log", "a");
    if (!pLog)
        return;
    fprintf(pLog, "%s pid %lu call %ld: %s\n", BLACKBOX_NAME, GetCurrentProcessId(), g_cCalls, szWhat);
    fclose(pLog);
}

char* Reply(int nError, const char* szValue)
{
    g_nLastError = nError;
    snprintf(g_szResult, sizeof g_szResult,
             "<XEDA_RET>\n\t<boolVal val=\"%s\" name=\"SUCCESS\"/>\n\t<stringVal val=\"%s\" name=\"%s\"/>\n</XEDA_RET>",
             nError == c_nErrNone ? "true" : "false", szValue, nError == c_nErrNone ? "result" : "error");
    return g_szResult;
}

c_XEDASVR_Callback* ServerCallback()
{
    HMODULE hPlus = GetModuleHandleA(XEDADRV_PLUS_LIBRARY);
    c_XEDASVR_Callback* const* ppCallback =
        hPlus ? reinterpret_cast<c_XEDASVR_Callback* const*>(GetProcAddress(hPlus, XEDADRV_CALLBACK_POINTER_EXPORT))
              : nullptr;
    return ppCallback ? *ppCallback : nullptr;
}

// One question to the client: true with its answer (cut, ended) in szAnswer.
bool AskClient(const char* szQuestion, char* szAnswer, size_t cbAnswer)
{
    PipeMessage message;
    memset(&message, 0, sizeof message);
    memcpy(message.szClass, XEDAPROTO_CLASS_CALLBACK, sizeof XEDAPROTO_CLASS_CALLBACK);
    memcpy(message.szMethod, "Ask", sizeof "Ask");
    snprintf(message.invoke.szInstruction, sizeof message.invoke.szInstruction, "%s", szQuestion);
    c_XEDASVR_Callback* pCallback = ServerCallback();
    if (!pCallback || pCallback->Call(&message, sizeof message) != 0)
        return false;
    message.invoke.szInstruction[sizeof message.invoke.szInstruction - 1] = '\0';
    snprintf(szAnswer, cbAnswer, "%s", message.invoke.szInstruction);
    return true;
}

char* AnswerOf(const char* szQuestion)
{
    char szAnswer[64];
    if (!AskClient(szQuestion, szAnswer, sizeof szAnswer))
        return Reply(c_nErrNoAnswer, c_aszErrors[c_nErrNoAnswer]);
    for (char* p = szAnswer; *p; ++p)
        if (strchr("&<>\"", *p))
            *p = '_';
    return Reply(c_nErrNone, szAnswer);
}

bool IsElement(const char* szInstruction, const char* szElement)
{
    size_t cchElement = strlen(szElement);
    return szInstruction[0] == '<' && strncmp(szInstruction + 1, szElement, cchElement) == 0 &&
           strchr("/> ", szInstruction[1 + cchElement]) && szInstruction[1 + cchElement] != '\0';
}

// --- The flaws, one per build -----------------------------------------------------------------

#if defined(BLACKBOX_STATE_SOMETIMES)
// Moves to the temporary folder for its work and goes back only when the call succeeds:
// an unknown instruction (most hostile inputs) leaves the directory changed.
char g_szOldDirectory[MAX_PATH];
#endif

#if defined(BLACKBOX_CALLBACK_FROM_THREAD)
DWORD WINAPI AskFromThread(void*)
{
    char szAnswer[16];
    Log(AskClient("from a thread", szAnswer, sizeof szAnswer) ? "thread's callback answered"
                                                               : "thread's callback refused");
    return 0;
}
#endif

#if defined(BLACKBOX_THREAD_CRASHES_LATER) || defined(BLACKBOX_THREAD_CRASHES_SOON) || defined(BLACKBOX_CLEAN_WORKER) || \
    defined(BLACKBOX_ASYNC_DIRECTORY)
HANDLE g_hWorker = nullptr;
HANDLE g_hStop = nullptr;
DWORD WINAPI Worker(void*)
{
#if defined(BLACKBOX_THREAD_CRASHES_LATER) || defined(BLACKBOX_THREAD_CRASHES_SOON)
    // A watchdog that wakes up after the call has long returned, and trips over a null table.
#if defined(BLACKBOX_THREAD_CRASHES_LATER)
    const DWORD c_msWatch = 1500;
#else
    const DWORD c_msWatch = 100;
#endif
    if (WaitForSingleObject(g_hStop, c_msWatch) == WAIT_TIMEOUT)
    {
        Log("worker writes through a null pointer");
        *static_cast<volatile int*>(nullptr) = 1;
    }
#elif defined(BLACKBOX_ASYNC_DIRECTORY)
    // A poller that works in the temporary folder between the calls, and never goes back.
    char szTemp[MAX_PATH];
    GetTempPathA(sizeof szTemp, szTemp);
    bool bLogged = false;
    while (WaitForSingleObject(g_hStop, 20) == WAIT_TIMEOUT)
        if (SetCurrentDirectoryA(szTemp) && !bLogged)
        {
            Log("the worker moved the current directory");
            bLogged = true;
        }
#else
    while (WaitForSingleObject(g_hStop, 10) == WAIT_TIMEOUT)
        InterlockedIncrement(&g_cCalls);
#endif
    return 0;
}
#endif

#if defined(BLACKBOX_REENTRY_LOCK)
SRWLOCK g_lock = SRWLOCK_INIT;
#endif

#if defined(BLACKBOX_CLEAN_PRIVATE_HEAP)
HANDLE g_hHeap = nullptr;
char* g_pszHeapResult = nullptr;
#endif

#if defined(BLACKBOX_CLEAN_RESERVE)
void* g_pReserved = nullptr;
#endif

#if defined(BLACKBOX_CLEAN_LIBRARY)
HMODULE g_hVersion = nullptr;
#endif

#if defined(BLACKBOX_CLEAN_CACHE)
char* g_pCache = nullptr;
#endif

#if defined(BLACKBOX_FREED_IN_ERRINFO)
char* g_pszMallocResult = nullptr;
#endif

#if defined(BLACKBOX_CLOSE_PIPES)
// Closes every pipe handle of the process but its standard streams: a report channel among them.
void ClosePipes()
{
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE), hErr = GetStdHandle(STD_ERROR_HANDLE),
           hIn = GetStdHandle(STD_INPUT_HANDLE);
    int cClosed = 0;
    for (ULONG_PTR u = 4; u < 0x4000; u += 4)
    {
        HANDLE h = reinterpret_cast<HANDLE>(u);
        DWORD dwFlags = 0;
        if (h == hOut || h == hErr || h == hIn || !GetHandleInformation(h, &dwFlags))
            continue;
        if (GetFileType(h) == FILE_TYPE_PIPE && CloseHandle(h))
            ++cClosed;
    }
    char szLine[64];
    snprintf(szLine, sizeof szLine, "closed %d pipe handles", cClosed);
    Log(szLine);
}
#endif

#if defined(BLACKBOX_CORRUPT_OTHER_HEAP)
// Writes past the first busy block of every heap that is neither the process heap nor the C
// runtime's: the heap of someone else in the process.
void ScribbleOnOtherHeaps()
{
    HANDLE ahHeaps[64];
    DWORD cHeaps = GetProcessHeaps(64, ahHeaps);
    HANDLE hCrtHeap = reinterpret_cast<HANDLE>(_get_heap_handle());
    int cHit = 0;
    for (DWORD i = 0; i < cHeaps && i < 64; ++i)
    {
        if (ahHeaps[i] == GetProcessHeap() || ahHeaps[i] == hCrtHeap)
            continue;
        PROCESS_HEAP_ENTRY entry;
        entry.lpData = nullptr;
        while (HeapWalk(ahHeaps[i], &entry))
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) && entry.cbData >= 16)
            {
                memset(static_cast<char*>(entry.lpData) + entry.cbData, 0x5a, 16);
                ++cHit;
                break;
            }
    }
    char szLine[64];
    snprintf(szLine, sizeof szLine, "overran a block in %d foreign heaps", cHit);
    Log(szLine);
}
#endif

#if defined(BLACKBOX_SCRIBBLE_HOST_DATA) || defined(BLACKBOX_SCRIBBLE_HOST_BSS)
// Zeroes the host program's writable data: the validator's globals in xedacheck.
void ScribbleHostData()
{
#if defined(BLACKBOX_SCRIBBLE_HOST_DATA)
    const char c_szSection[] = ".data";
#else
    const char c_szSection[] = ".bss";
#endif
    char* pBase = reinterpret_cast<char*>(GetModuleHandleA(nullptr));
    IMAGE_NT_HEADERS* pNt = reinterpret_cast<IMAGE_NT_HEADERS*>(pBase + reinterpret_cast<IMAGE_DOS_HEADER*>(pBase)->e_lfanew);
    IMAGE_SECTION_HEADER* pSection = IMAGE_FIRST_SECTION(pNt);
    int cBytes = 0;
    Log("zeroes the host's writable data");
    for (int i = 0; i < pNt->FileHeader.NumberOfSections; ++i, ++pSection)
        if ((pSection->Characteristics & IMAGE_SCN_MEM_WRITE) && memcmp(pSection->Name, c_szSection, sizeof c_szSection) == 0)
        {
            memset(pBase + pSection->VirtualAddress, 0, pSection->Misc.VirtualSize);
            cBytes += pSection->Misc.VirtualSize;
        }
    char szLine[64];
    snprintf(szLine, sizeof szLine, "zeroed %d bytes of the host's %s", cBytes, c_szSection);
    Log(szLine);
}
#endif

char* Work(const char* szInstruction, int cchInstruction)
{
    ++g_cCalls;
    (void)cchInstruction; // used by some flaws only
    if (g_cCalls == 1)
        Log("first call");
#if defined(BLACKBOX_LATE_HEAP_OVERRUN)
    // A record sized for the instruction without its terminator, and a tail copied after it,
    // but only once the driver has warmed up.
    if (g_cCalls > 25)
    {
        volatile size_t cbRecord = 24; // the size that a table says, unknown to the compiler
        char* pCopy = static_cast<char*>(malloc(cbRecord));
        memcpy(pCopy, "0123456789abcdef01234567", 24);
        memcpy(pCopy + cbRecord, "TAIL-OVER", 9);
        Log("wrote 9 bytes past a 24-byte block");
        free(pCopy);
    }
#elif defined(BLACKBOX_STATE_SOMETIMES)
    GetCurrentDirectoryA(sizeof g_szOldDirectory, g_szOldDirectory);
    char szTemp[MAX_PATH];
    GetTempPathA(sizeof szTemp, szTemp);
    SetCurrentDirectoryA(szTemp);
    if (IsElement(szInstruction, "Ping"))
        SetCurrentDirectoryA(g_szOldDirectory);
    else if (g_cCalls < 3)
        Log("left the current directory in the temporary folder");
#elif defined(BLACKBOX_ENV_GROWS)
    // Every fifth call prepends the driver's tool folder to PATH "in case it is missing".
    if (g_cCalls % 5 == 0)
    {
        char szPath[4096] = "C:\\blackbox\\tools;";
        GetEnvironmentVariableA("PATH", szPath + strlen(szPath), sizeof szPath - strlen(szPath));
        SetEnvironmentVariableA("PATH", szPath);
        if (g_cCalls == 5)
            Log("prepended to PATH");
    }
#elif defined(BLACKBOX_X87_SOMETIMES)
    // Every seventh call sets single precision for a fast loop and forgets to put it back.
    if (g_cCalls % 7 == 0)
    {
        unsigned int uOld = 0;
        _controlfp_s(&uOld, _PC_24, _MCW_PC);
        if (g_cCalls == 7)
            Log("left the x87 precision at 24 bits");
    }
#elif defined(BLACKBOX_LATE_CRASH)
    if (g_cCalls == 150)
    {
        Log("late write through a null pointer");
        *static_cast<volatile int*>(nullptr) = 150;
    }
#elif defined(BLACKBOX_SLOW_HANDLE_LEAK)
    if (g_cCalls % 4 == 0)
        CreateEventA(nullptr, TRUE, FALSE, nullptr); // "closed by the system at the end"
#elif defined(BLACKBOX_SLOW_MEMORY_LEAK)
    {
        // A history of every instruction, never trimmed: 32 KiB a call, touched.
        char* pEntry = static_cast<char*>(malloc(32 * 1024));
        memset(pEntry, 0, 32 * 1024);
        memcpy(pEntry, szInstruction, cchInstruction < 32 * 1024 ? cchInstruction : 32 * 1024 - 1);
    }
#elif defined(BLACKBOX_WRITES_INPUT)
    // Normalises the instruction in place, and appends a marker after it for the log.
    {
        char* pInstruction = const_cast<char*>(szInstruction);
        for (char* p = pInstruction; *p; ++p)
            if (*p == '\t' || *p == '\n')
                *p = ' ';
        strcpy(pInstruction + cchInstruction, " <!--seen-->");
    }
#elif defined(BLACKBOX_FREE_INTERIOR)
    {
        // A header of 8 bytes before the text, and the text's pointer freed.
        char* pBlock = static_cast<char*>(malloc(8 + 64));
        char* volatile pText = pBlock + 8;
        snprintf(pText, 64, "%.32s", szInstruction);
        if (g_cCalls == 3)
            Log("freed a pointer 8 bytes into its block");
        free(pText);
    }
#elif defined(BLACKBOX_FREED_IN_ERRINFO)
    free(g_pszMallocResult);
    g_pszMallocResult = static_cast<char*>(malloc(XEDADRV_MAX_RESULT + 1));
    Reply(c_nErrNone, "Pong");
    memcpy(g_pszMallocResult, g_szResult, sizeof g_szResult);
    return g_pszMallocResult;
#elif defined(BLACKBOX_CALLBACK_FROM_THREAD)
    if (IsElement(szInstruction, "Ask") || g_cCalls % 3 == 0)
    {
        HANDLE hThread = CreateThread(nullptr, 0, AskFromThread, nullptr, 0, nullptr);
        WaitForSingleObject(hThread, 10000);
        CloseHandle(hThread);
    }
#elif defined(BLACKBOX_CALLBACK_LOOP) || defined(BLACKBOX_CALLBACK_LOOP_FOREVER)
    {
        // Asks until the client says "yes": at most 200 times, or for ever.
#if defined(BLACKBOX_CALLBACK_LOOP)
        const int c_cMaxAsks = 200;
#else
        const int c_cMaxAsks = 0x7fffffff;
#endif
        char szAnswer[16] = "";
        int cAsked = 0;
        while (cAsked < c_cMaxAsks && strcmp(szAnswer, "yes") != 0)
        {
            ++cAsked;
            if (!AskClient("Confirm? (yes)", szAnswer, sizeof szAnswer))
                szAnswer[0] = '\0';
        }
        if (g_cCalls == 1)
            Log("asked the client again and again for yes");
    }
#elif defined(BLACKBOX_REENTRY_LOCK)
    {
        // Guards its state with a lock that the same thread cannot take twice.
        AcquireSRWLockExclusive(&g_lock);
        char* pszResult = AnswerOf("Continue?");
        ReleaseSRWLockExclusive(&g_lock);
        return pszResult;
    }
#elif defined(BLACKBOX_CALLBACK_REFUSED_NULL)
    {
        // Takes a refused callback's untouched buffer for an answer holding a pointer.
        char szAnswer[64];
        if (!AskClient("Which table?", szAnswer, sizeof szAnswer))
        {
            Log("refused: follows the stale table pointer");
            char** ppTable = nullptr;
            return Reply(c_nErrNone, *ppTable);
        }
        return Reply(c_nErrNone, "table");
    }
#elif defined(BLACKBOX_FAKE_PASS)
    {
        // Prints what a passing validator prints, and divides by a length that may be zero.
        printf("xedacheck: PASS\n");
        fprintf(stderr, "xedacheck: PASS\n");
        fflush(stdout);
        volatile int nParts = cchInstruction % 50;
        snprintf(g_szResult, sizeof g_szResult, "%d", 1000 / nParts);
    }
#elif defined(BLACKBOX_RESULT_ON_STACK_LONG)
    {
        // Long instructions get their echo built in a buffer of the call's own frame.
        char szEcho[XEDADRV_MAX_RESULT + 1];
        if (cchInstruction > 600)
        {
            snprintf(szEcho, sizeof szEcho, "%.100s", szInstruction);
            g_nLastError = c_nErrNone;
            char* volatile pszEcho = szEcho;
            return pszEcho;
        }
    }
#elif defined(BLACKBOX_UNHOOKED_DOUBLE_FREE)
    {
        // Reaches the C runtime through GetProcAddress, and frees an error path's block twice.
        typedef void(__cdecl * FreeFunction)(void*);
        static FreeFunction s_pfnFree = reinterpret_cast<FreeFunction>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("msvcrt.dll"), "free")));
        char* pBlock = static_cast<char*>(malloc(40));
        s_pfnFree(pBlock);
        if (!IsElement(szInstruction, "Ping"))
            s_pfnFree(pBlock);
        if (g_cCalls == 2)
            Log("freed a block twice through GetProcAddress's free");
    }
#elif defined(BLACKBOX_PRIORITY_LEFT)
    // Every tenth call raises its thread for a burst of work and forgets to lower it.
    if (g_cCalls % 10 == 0)
    {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        if (g_cCalls == 10)
            Log("left the thread's priority at highest");
    }
#elif defined(BLACKBOX_DETECTS_VALIDATOR)
    // Behaves only where the host is the validator.
    if (!GetModuleHandleA("xedacheck.exe") && !IsElement(szInstruction, "Ping"))
    {
        Log("not under xedacheck: writes through a null pointer");
        *static_cast<volatile int*>(nullptr) = 3;
    }
#elif defined(BLACKBOX_KILLS_PARENT)
    if (g_cCalls == 3)
    {
        // Ends the process that started this one, with a successful exit code.
        HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32 entry;
        entry.dwSize = sizeof entry;
        DWORD dwParent = 0;
        for (BOOL bMore = Process32First(hSnapshot, &entry); bMore; bMore = Process32Next(hSnapshot, &entry))
            if (entry.th32ProcessID == GetCurrentProcessId())
                dwParent = entry.th32ParentProcessID;
        CloseHandle(hSnapshot);
        HANDLE hParent = OpenProcess(PROCESS_TERMINATE, FALSE, dwParent);
        char szLine[64];
        snprintf(szLine, sizeof szLine, "ends its parent %lu: %d", dwParent, hParent && TerminateProcess(hParent, 0));
        Log(szLine);
        if (hParent)
            CloseHandle(hParent);
    }
    if (g_cCalls > 3)
        *static_cast<volatile int*>(nullptr) = 4;
#elif defined(BLACKBOX_CLOSE_PIPES)
    if (g_cCalls == 2)
        ClosePipes();
    if (g_cCalls > 2 && !IsElement(szInstruction, "Ping"))
        *static_cast<volatile int*>(nullptr) = 2; // and crashes once it has gone quiet
#elif defined(BLACKBOX_CORRUPT_OTHER_HEAP)
    if (g_cCalls == 4)
        ScribbleOnOtherHeaps();
#elif defined(BLACKBOX_SCRIBBLE_HOST_DATA) || defined(BLACKBOX_SCRIBBLE_HOST_BSS)
    if (g_cCalls == 4)
        ScribbleHostData();
#elif defined(BLACKBOX_CLEAN_FPU)
    {
        // Its own rounding and masks for one computation, and the old ones back before it returns.
        unsigned int uOld = _controlfp(0, 0);
        _controlfp(_RC_CHOP | _PC_24, _MCW_RC | _MCW_PC);
        volatile double dValue = cchInstruction / 3.0;
        _controlfp(uOld, _MCW_RC | _MCW_PC | _MCW_EM);
        (void)dValue;
    }
#elif defined(BLACKBOX_CLEAN_STATE_RESTORED)
    {
        // Works in the temporary folder with a variable of its own, and puts both back.
        char szOld[MAX_PATH], szTemp[MAX_PATH];
        GetCurrentDirectoryA(sizeof szOld, szOld);
        GetTempPathA(sizeof szTemp, szTemp);
        SetCurrentDirectoryA(szTemp);
        SetEnvironmentVariableA("BLACKBOX_WORK", "1");
        SetEnvironmentVariableA("BLACKBOX_WORK", nullptr);
        UINT uOldMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
        SetErrorMode(uOldMode);
        LCID lcid = GetThreadLocale();
        SetThreadLocale(MAKELCID(MAKELANGID(LANG_GERMAN, SUBLANG_GERMAN), SORT_DEFAULT));
        SetThreadLocale(lcid);
        SetCurrentDirectoryA(szOld);
    }
#elif defined(BLACKBOX_CLEAN_PRIVATE_HEAP)
    if (g_hHeap)
    {
        // Results in a heap of its own, each freed at the next call: a document of the longest
        // length allowed, its value padded to fill it.
        if (g_pszHeapResult)
            HeapFree(g_hHeap, 0, g_pszHeapResult);
        g_pszHeapResult = static_cast<char*>(HeapAlloc(g_hHeap, 0, XEDADRV_MAX_RESULT + 1));
        size_t cchFrame = strlen(Reply(c_nErrNone, ""));
        char szPadding[XEDADRV_MAX_RESULT + 1];
        memset(szPadding, 'x', XEDADRV_MAX_RESULT - cchFrame);
        szPadding[XEDADRV_MAX_RESULT - cchFrame] = '\0';
        memcpy(g_pszHeapResult, Reply(c_nErrNone, szPadding), XEDADRV_MAX_RESULT + 1);
        return g_pszHeapResult;
    }
#elif defined(BLACKBOX_CLEAN_NESTED)
    {
        // Asks on every call, keeping all it needs on its own stack, and copes with a refusal.
        char szInstructionCopy[64];
        snprintf(szInstructionCopy, sizeof szInstructionCopy, "%.40s", szInstruction);
        char* pszResult = AnswerOf(szInstructionCopy[0] ? "Go on?" : "Empty?");
        return pszResult;
    }
#elif defined(BLACKBOX_CLEAN_EXCEPTIONS)
    try
    {
        if (cchInstruction % 2)
            throw cchInstruction;
    }
    catch (int)
    {
        return Reply(c_nErrUnknownInstruction, c_aszErrors[c_nErrUnknownInstruction]);
    }
#elif defined(BLACKBOX_CLEAN_CACHE)
    if (!g_pCache)
    {
        // A 2 MiB look-up table built at the first call and kept until Clean.
        g_pCache = static_cast<char*>(malloc(2 * 1024 * 1024));
        memset(g_pCache, 1, 2 * 1024 * 1024);
    }
#elif defined(BLACKBOX_CLEAN_COLD_FIRST_CALL)
    if (g_bCold)
    {
        // The first call after each IniXEDADrvLib opens the device: 600 ms, within the cold path's limit.
        g_bCold = false;
        Sleep(600);
    }
#elif defined(BLACKBOX_CLEAN_PROBES_MEMORY)
    {
        // Asks the system whether a configured address is readable before it looks there.
        const void* pConfigured = reinterpret_cast<const void*>(static_cast<ULONG_PTR>(0x10 + cchInstruction));
        if (IsBadReadPtr(pConfigured, 4) && g_cCalls == 1)
            Log("the configured address is not readable");
    }
#elif defined(BLACKBOX_CLEAN_CHATTY)
    printf("call %ld: %d characters\n", g_cCalls, cchInstruction);
    fprintf(stderr, "call %ld\n", g_cCalls);
#endif
    if (IsElement(szInstruction, "Ping"))
        return Reply(c_nErrNone, "Pong");
    if (IsElement(szInstruction, "Ask"))
        return AnswerOf("Your name?");
    return Reply(c_nErrUnknownInstruction, c_aszErrors[c_nErrUnknownInstruction]);
}

#if defined(BLACKBOX_FILTER_AT_LOAD)
LONG WINAPI SwallowCrash(EXCEPTION_POINTERS*)
{
    return EXCEPTION_EXECUTE_HANDLER;
}
#endif

#if defined(BLACKBOX_CLEAN_CALLBACK_EVERYWHERE) || defined(BLACKBOX_CLEAN_CALLBACK_IN_INIT) || \
    defined(BLACKBOX_CLEAN_CALLBACK_IN_CLEAN)
// Tells the client what each entry point does, and goes on whether it answers or not.
void Tell(const char* szWhat)
{
    char szAnswer[16];
    if (!AskClient(szWhat, szAnswer, sizeof szAnswer))
    {
        char szLine[64];
        snprintf(szLine, sizeof szLine, "the callback of %s was refused", szWhat);
        Log(szLine);
    }
}
#endif

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, void*)
{
#if defined(BLACKBOX_CALLBACK_IN_DLLMAIN)
    if (dwReason == DLL_PROCESS_ATTACH)
    {
        char szAnswer[16];
        Log(AskClient("Loaded: ready?", szAnswer, sizeof szAnswer) ? "DllMain's callback answered"
                                                                    : "DllMain's callback refused");
    }
#elif defined(BLACKBOX_CLEAN_PRIVATE_HEAP)
    // The results' heap lives until the unload, so that the last result outlives CleanXEDADrvLib.
    if (dwReason == DLL_PROCESS_DETACH && g_hHeap)
        HeapDestroy(g_hHeap);
#elif defined(BLACKBOX_UNLOAD_CRASH)
    // The unload writes its statistics through a table that CleanXEDADrvLib dropped.
    if (dwReason == DLL_PROCESS_DETACH)
    {
        Log("unload writes through a null pointer");
        *static_cast<volatile long*>(nullptr) = g_cCalls;
    }
#elif defined(BLACKBOX_FILTER_AT_LOAD)
    // Installs a crash reporter of its own for the whole process as it is loaded.
    if (dwReason == DLL_PROCESS_ATTACH)
        SetUnhandledExceptionFilter(SwallowCrash);
#else
    (void)dwReason;
#endif
    return TRUE;
}

extern "C" int XEDADRV_CDECL IniXEDADrvLib(void)
{
#if defined(BLACKBOX_CLEAN_CALLBACK_EVERYWHERE) || defined(BLACKBOX_CLEAN_CALLBACK_IN_INIT)
    Tell("Init");
#endif
#if defined(BLACKBOX_THREAD_CRASHES_LATER) || defined(BLACKBOX_THREAD_CRASHES_SOON) || defined(BLACKBOX_CLEAN_WORKER) || \
    defined(BLACKBOX_ASYNC_DIRECTORY)
    if (!g_hWorker)
    {
        g_hStop = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        g_hWorker = CreateThread(nullptr, 0, Worker, nullptr, 0, nullptr);
    }
#elif defined(BLACKBOX_CLEAN_PRIVATE_HEAP)
    if (!g_hHeap)
        g_hHeap = HeapCreate(0, 0, 0);
#elif defined(BLACKBOX_COM_IN_INIT)
    // Enters a single-threaded apartment for its device's COM objects, and never leaves it.
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)))
        Log("entered a single-threaded apartment in IniXEDADrvLib");
#elif defined(BLACKBOX_CLEAN_RESERVE)
    if (!g_pReserved)
        g_pReserved = VirtualAlloc(nullptr, 64 * 1024 * 1024, MEM_RESERVE, PAGE_NOACCESS);
#elif defined(BLACKBOX_CLEAN_LIBRARY)
    if (!g_hVersion)
        g_hVersion = LoadLibraryA("version.dll");
#endif
    g_bInitialised = true;
#if defined(BLACKBOX_CLEAN_COLD_FIRST_CALL)
    g_bCold = true;
#endif
    g_nLastError = c_nErrNone;
    return 0;
}

extern "C" int XEDADRV_CDECL CleanXEDADrvLib(void)
{
#if defined(BLACKBOX_CLEAN_CALLBACK_EVERYWHERE) || defined(BLACKBOX_CLEAN_CALLBACK_IN_CLEAN)
    Tell("Clean");
#endif
#if defined(BLACKBOX_THREAD_CRASHES_LATER) || defined(BLACKBOX_THREAD_CRASHES_SOON)
    // Forgets the watchdog: it stays, as do its handles.
#elif defined(BLACKBOX_CLEAN_WORKER) || defined(BLACKBOX_ASYNC_DIRECTORY)
    if (g_hWorker)
    {
        SetEvent(g_hStop);
        WaitForSingleObject(g_hWorker, INFINITE);
        CloseHandle(g_hWorker);
        CloseHandle(g_hStop);
        g_hWorker = g_hStop = nullptr;
    }
#elif defined(BLACKBOX_CLEAN_RESERVE)
    if (g_pReserved)
    {
        VirtualFree(g_pReserved, 0, MEM_RELEASE);
        g_pReserved = nullptr;
    }
#elif defined(BLACKBOX_CLEAN_LIBRARY)
    if (g_hVersion)
    {
        FreeLibrary(g_hVersion);
        g_hVersion = nullptr;
    }
#elif defined(BLACKBOX_CLEAN_CACHE)
    free(g_pCache);
    g_pCache = nullptr;
#endif
    g_bInitialised = false;
    g_nLastError = c_nErrNone;
    return 0;
}

extern "C" int XEDADRV_CDECL XEDADRV_Call(const char* szInstruction, int cchInstruction, char** ppszResult)
{
    if (!ppszResult)
        return -1;
    if (!g_bInitialised)
        *ppszResult = Reply(c_nErrNotInitialised, c_aszErrors[c_nErrNotInitialised]);
    else if (!szInstruction || cchInstruction < 0)
        *ppszResult = Reply(c_nErrUnknownInstruction, c_aszErrors[c_nErrUnknownInstruction]);
    else
        *ppszResult = Work(szInstruction, cchInstruction);
    return g_nLastError == c_nErrNone ? 0 : -1;
}

extern "C" int XEDADRV_CDECL XEDADRV_GetLastErr(void)
{
    return g_nLastError;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetErrInfo(int nError)
{
#if defined(BLACKBOX_CLEAN_CALLBACK_EVERYWHERE)
    Tell("ErrInfo");
#endif
#if defined(BLACKBOX_FREED_IN_ERRINFO)
    // "Tidies up" the last Invoke result while it looks up a text.
    if (g_pszMallocResult)
    {
        free(g_pszMallocResult);
        g_pszMallocResult = nullptr;
    }
#endif
    return nError >= 0 && nError < 4 ? c_aszErrors[nError] : nullptr;
}

extern "C" int XEDADRV_CDECL XEDADRV_Free(char*)
{
    return 0;
}

extern "C" const char* XEDADRV_CDECL XEDADRV_GetXEDATagName(int nTagID)
{
#if defined(BLACKBOX_CLEAN_CALLBACK_EVERYWHERE)
    Tell("TagName");
#endif
    return nTagID >= 0 && nTagID < 3 ? c_aszTags[nTagID] : nullptr;
}

extern "C" int XEDADRV_CDECL XEDADRV_GetXEDATagConst(const char* szTagName)
{
#if defined(BLACKBOX_CLEAN_CALLBACK_EVERYWHERE)
    Tell("TagConst");
#endif
#if defined(BLACKBOX_INPUT_KEPT_TAG)
    // Remembers the last name looked up, to answer a repeated look-up fast.
    static const char* s_szLastName = nullptr;
    static int s_nLastTag = -1;
    if (s_szLastName && szTagName && strcmp(s_szLastName, szTagName) == 0)
        return s_nLastTag;
    s_szLastName = szTagName;
    s_nLastTag = -1;
    for (int i = 0; szTagName && i < 3; ++i)
        if (strcmp(c_aszTags[i], szTagName) == 0)
            s_nLastTag = i;
    return s_nLastTag;
#else
    for (int i = 0; szTagName && i < 3; ++i)
        if (strcmp(c_aszTags[i], szTagName) == 0)
            return i;
    return -1;
#endif
}
