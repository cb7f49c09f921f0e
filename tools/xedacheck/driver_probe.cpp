// Calls of the driver's entry points under the server's guard, each watched: see
// driver_probe.h.
#include "driver_probe.h"

#include "XEDASVR_Driver.h"
#include "checks.h"
#include "crash_places.h"
#include "diagnostics.h"
#include "fault_place.h"
#include "host_state.h"
#include "result_document.h"
#include "free_watch.h"
#include "heap_watch.h"

#include <tlhelp32.h>

#include <algorithm>
#include <functional>
#include <map>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

namespace
{

const DWORD c_dwMsvcCxxExceptionCode = 0xE06D7363;
const size_t c_cchMaxScan = 1u << 20;      // a returned text is searched this far for its terminator
const double c_dColdSlowMs = 1000.0; // the first call after IniXEDADrvLib may open what it needs
const unsigned c_cMaxCallbacks = 1000; // in one call: more is a loop that waits for an answer it never gets
// Callbacks nest 64 deep, so 65 levels of calls share the serving thread's stack of 2 MiB, each
// with about 2.5 KB of the server's own frames.
const size_t c_cNestingLevels = 65;
const size_t c_cbServingStack = 2u << 20;
const size_t c_cbServerFramesPerLevel = 2560;
const size_t c_cbMaxDriverFramesPerLevel = c_cbServingStack / c_cNestingLevels - c_cbServerFramesPerLevel;
// After the last unload the process waits this long with the driver's memory inaccessible, so
// that a timer or thread of the driver's left running faults before the process ends.
const DWORD c_dwAfterUnloadMs = 200;

// What the probe's watchers share with the thread that calls the driver. The fault record and
// the hang watch serve the one call in progress; the channel carries the last line when a
// call ends the process.
struct CallWatch
{
    Channel* pChannel = nullptr;
    DWORD dwThreadId = 0;
    bool bRecorded = false;
    DWORD dwCode = 0;
    void* pAddress = nullptr;
    ULONG_PTR dwAccess = 0;        // for an access violation: 0 read, 1 write, 8 execute
    void* pDataAddress = nullptr; // and the address that it could not reach
    volatile LONG lArmed = 0;
    volatile LONG lGuarded = 0; // calls under the guard in progress on the calling thread
    volatile LONG lStartTick = 0;
    // Odd while a call's start or end changes the two values above, and changed after: the
    // watcher uses only a reading that no such change came into.
    volatile LONG lGeneration = 0;
    DWORD dwHangMs = 0;
    bool bDumps = false;
    // The driver's image is mapped: its headers can be read to place a fault in it.
    volatile LONG lDriverMapped = 0;
    // The time that calls spend waiting for their dumps, which the hang watch does not count:
    // the watch's clock stands still while lDumpsInProgress is above 0, and lDumpsDone changes
    // at each dump's end.
    volatile LONG lPausedMs = 0;
    volatile LONG lDumpsInProgress = 0;
    volatile LONG lDumpsDone = 0;
};
CallWatch g_watch;

// The hang watch's clock: the tick count less the time of the calls' dumps.
LONG WatchTick()
{
    return static_cast<LONG>(GetTickCount() - static_cast<DWORD>(g_watch.lPausedMs));
}

// The hang watch's clock held for a dump of a driver's thread that waits for it: the time of
// a fault's dump is no time of its call.
class WatchPaused
{
public:
    WatchPaused() : m_dwStart(GetTickCount()) { InterlockedIncrement(&g_watch.lDumpsInProgress); }
    ~WatchPaused()
    {
        InterlockedExchangeAdd(&g_watch.lPausedMs, static_cast<LONG>(GetTickCount() - m_dwStart));
        InterlockedIncrement(&g_watch.lDumpsDone);
        InterlockedDecrement(&g_watch.lDumpsInProgress);
    }
    WatchPaused(const WatchPaused&) = delete;
    WatchPaused& operator=(const WatchPaused&) = delete;

private:
    DWORD m_dwStart;
};

// The process's other threads held, for a fault that ends it: what they would do while its dump
// is written (a driver's timer may fault on many) they would not have done had it ended at once.
// Under Wine the snapshot takes the process heap's lock and allocates from it.
void SuspendOtherThreads()
{
    KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    if (!snapshot || !Thread32First(snapshot.Get(), &entry))
        return;
    do
    {
        if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId())
            continue;
        KernelHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread)
            SuspendThread(thread.Get());
    } while (Thread32Next(snapshot.Get(), &entry));
}

// Has the validator dump this process at the exception that pFault describes on that thread;
// returns once the dump is written (or given up). szPlace is where the driver faulted, the
// validator's key for a repeated fault, or "-" for a dump that is never a repeat. Nothing on the
// way allocates but the snapshot of threads for bEnding, a fault that the process ends by. One
// request at a time: another thread's fault meanwhile waits for it, within the bound of one.
void RequestDump(EXCEPTION_POINTERS* pFault, DWORD dwThreadId, bool bEnding, const char* szPlace)
{
    const DWORD c_dwRequestWaitMs = 30000;
    const DWORD c_dwPollMs = 10;
    static volatile LONG s_lRequesting = 0;
    if (!g_watch.bDumps || !g_watch.pChannel)
        return;
    for (DWORD dwWaited = 0; InterlockedCompareExchange(&s_lRequesting, 1, 0) != 0; dwWaited += c_dwPollMs)
    {
        if (dwWaited >= c_dwRequestWaitMs)
            return;
        Sleep(c_dwPollMs);
    }
    if (bEnding)
        SuspendOtherThreads();
    char szLine[96];
    snprintf(szLine, sizeof szLine, "dump %lu 0x%lx %s", dwThreadId,
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pFault)), szPlace);
    g_watch.pChannel->SendWithoutHeap(szLine);
    g_watch.pChannel->AwaitTaken();
    InterlockedExchange(&s_lRequesting, 0);
}

// A fault on the current thread, requested for a dump: its code and the driver's place, the
// faulting address where it lies in the driver, else the first return address into the driver on
// the stack (a fault in the system's code that the driver called, RaiseException's among them);
// "-" where the stack holds none.
void RequestFaultDump(EXCEPTION_POINTERS* pFault, bool bEnding)
{
    if (!g_watch.bDumps)
        return;
    ModulePlace place = {};
    DWORD_PTR dwAddress = reinterpret_cast<DWORD_PTR>(pFault->ExceptionRecord->ExceptionAddress);
    bool bPlaced = g_watch.lDriverMapped &&
                   (InDriver(dwAddress) || FindDriverFrame(*pFault->ContextRecord, CurrentStackBase(), place));
    char szPlace[32] = "-";
    if (bPlaced)
        snprintf(szPlace, sizeof szPlace, "0x%08lx@0x%lx", static_cast<unsigned long>(pFault->ExceptionRecord->ExceptionCode),
                 static_cast<unsigned long>(InDriver(dwAddress) ? dwAddress : place.dwAddress));
    RequestDump(pFault, GetCurrentThreadId(), bEnding, szPlace);
}

// The guard's witness: a fault that reaches the guard of a driver call, with its frames in place.
void DumpGuardedFault(EXCEPTION_POINTERS* pFault)
{
    if (GetCurrentThreadId() != g_watch.dwThreadId)
        return;
    WatchPaused paused;
    RequestFaultDump(pFault, false);
}

// A hang's dump: the calling thread held where it stands, its context under a record of the
// validator's own code. The thread is returned still held, so that its call cannot end before
// the hang is sent.
KernelHandle DumpHangingCall()
{
    KernelHandle thread(OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE,
                                   g_watch.dwThreadId));
    if (!thread || SuspendThread(thread.Get()) == static_cast<DWORD>(-1))
        return KernelHandle();
    static CONTEXT context;
    context.ContextFlags = CONTEXT_FULL;
    if (GetThreadContext(thread.Get(), &context))
    {
        static EXCEPTION_RECORD record;
        record.ExceptionCode = c_dwHangDumpCode;
        record.ExceptionAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(context.Eip));
        EXCEPTION_POINTERS hang = {&record, &context};
        RequestDump(&hang, g_watch.dwThreadId, false, "-");
    }
    return thread;
}

// The exceptions that end a process unless a handler takes them: a processor's faults and the
// heap's report of its own corruption.
bool IsFatal(DWORD dwCode)
{
    const DWORD c_dwHeapCorruption = 0xC0000374;
    for (DWORD dwFatal : {static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION),
                          static_cast<DWORD>(EXCEPTION_PRIV_INSTRUCTION), static_cast<DWORD>(EXCEPTION_INT_DIVIDE_BY_ZERO),
                          static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW), static_cast<DWORD>(EXCEPTION_IN_PAGE_ERROR),
                          static_cast<DWORD>(EXCEPTION_DATATYPE_MISALIGNMENT), c_dwHeapCorruption})
        if (dwCode == dwFatal)
            return true;
    return false;
}

// The finding for a fault where no guard stands, or in the heap's code, where the guard's own
// work may fault again: its ID by where the faulting code, or the memory that it reached, lies.
// Sent at once, without the heap, since the process may end by it.
void SendCrash(const EXCEPTION_RECORD* pRecord, bool bGuarded)
{
    using crash_places::Place;
    char szCode[192];
    Place code = crash_places::Describe(pRecord->ExceptionAddress, szCode, sizeof szCode);
    if (bGuarded && code != Place::HeapCode)
        return;
    Place data = Place::Elsewhere;
    char szAccess[256] = "";
    if (pRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && pRecord->NumberParameters >= 2)
    {
        ULONG_PTR dwAccess = pRecord->ExceptionInformation[0];
        const void* pData = reinterpret_cast<const void*>(pRecord->ExceptionInformation[1]);
        char szData[192];
        data = crash_places::Describe(pData, szData, sizeof szData);
        if (dwAccess == 8)
            snprintf(szAccess, sizeof szAccess, ", executing");
        else
            snprintf(szAccess, sizeof szAccess, ", %s 0x%lx %s", dwAccess == 1 ? "writing" : "reading",
                     static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pData)), szData);
    }
    const char* szId = code == Place::ReleasedByUnload || data == Place::ReleasedByUnload ? check_id::FaultAfterUnload
                       : code == Place::FreedByCall || data == Place::FreedByCall       ? check_id::ModuleFreed
                       : code == Place::HeapCode                                        ? check_id::FaultHeap
                                                                                        : check_id::FaultOutsideCall;
    char szLine[768];
    snprintf(szLine, sizeof szLine, "crash %s\texception 0x%08lx at 0x%lx %s%s, on %s", szId,
             static_cast<unsigned long>(pRecord->ExceptionCode),
             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pRecord->ExceptionAddress)), szCode, szAccess,
             GetCurrentThreadId() == g_watch.dwThreadId ? "the thread that calls the driver" : "another thread");
    g_watch.pChannel->SendWithoutHeap(szLine);
}

// Ends the process at once with the exception's code, without a debugger, once SendCrash has
// said where.
LONG WINAPI EndOnUnhandled(EXCEPTION_POINTERS* pFault)
{
    // The calling thread is held while this dump is written.
    WatchPaused paused;
    RequestFaultDump(pFault, true);
    TerminateProcess(GetCurrentProcess(), pFault->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Sees every exception first, before any frame handler: the last one raised on the calling
// thread during the call is the one that reached the guard, if the call did not return. A fatal
// one anywhere else, outside the guard, is sent as a crash.
LONG CALLBACK RecordException(EXCEPTION_POINTERS* pFault)
{
    bool bCallingThread = GetCurrentThreadId() == g_watch.dwThreadId;
    if (g_watch.pChannel && IsFatal(pFault->ExceptionRecord->ExceptionCode))
        SendCrash(pFault->ExceptionRecord, bCallingThread && g_watch.lArmed && g_watch.lGuarded);
    if (g_watch.lArmed && bCallingThread)
    {
        const EXCEPTION_RECORD* pRecord = pFault->ExceptionRecord;
        g_watch.bRecorded = true;
        g_watch.dwCode = pRecord->ExceptionCode;
        g_watch.pAddress = pRecord->ExceptionAddress;
        g_watch.dwAccess = pRecord->NumberParameters >= 1 ? pRecord->ExceptionInformation[0] : 0;
        g_watch.pDataAddress =
            pRecord->NumberParameters >= 2 ? reinterpret_cast<void*>(pRecord->ExceptionInformation[1]) : nullptr;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// What the driver printed through the C runtime that it shares with the validator (msvcrt.dll)
// and that still waits in that runtime's buffers, written out, so that the validator shows it
// with the finding of a call that fails. A driver with a runtime of its own keeps its buffers.
void FlushDriverOutput()
{
    fflush(nullptr);
}

// abort() of the C runtime that drivers built by either compiler share (msvcrt.dll), which is
// also where a C++ exception leaving a g++-built driver ends.
void OnAbort(int)
{
    if (g_watch.pChannel)
        g_watch.pChannel->Send("abort");
    FlushDriverOutput();
    TerminateProcess(GetCurrentProcess(), c_dwEndedByProbe);
}

DWORD WINAPI WatchForHangs(LPVOID pStop)
{
    while (WaitForSingleObject(static_cast<HANDLE>(pStop), 50) == WAIT_TIMEOUT)
    {
        LONG lGeneration = g_watch.lGeneration;
        LONG lArmed = g_watch.lArmed;
        LONG lStartTick = g_watch.lStartTick;
        if ((lGeneration & 1) || lGeneration != g_watch.lGeneration || !lArmed)
            continue;
        LONG lDumpsDone = g_watch.lDumpsDone;
        if (g_watch.lDumpsInProgress > 0)
            continue;
        // Signed: a call that began after the clock was read has run for no time at all.
        LONG lRunMs = WatchTick() - lStartTick;
        if (lRunMs < static_cast<LONG>(g_watch.dwHangMs) || g_watch.lDumpsInProgress > 0 ||
            lDumpsDone != g_watch.lDumpsDone)
            continue;
        KernelHandle held = g_watch.bDumps ? DumpHangingCall() : KernelHandle();
        g_watch.pChannel->Send("hang");
        if (held)
            ResumeThread(held.Get());
        // Where the hanging call holds the runtime's lock, the flush waits too, and the
        // validator ends the process.
        FlushDriverOutput();
        TerminateProcess(GetCurrentProcess(), c_dwEndedByProbe);
    }
    return 0;
}

// Arms the hang watch for one call into the driver's code; a call that a callback nests in
// another hands the watch back to the outer call when it returns.
class HangWatch
{
public:
    HangWatch() : m_lOuterArmed(g_watch.lArmed), m_lOuterStartTick(g_watch.lStartTick)
    {
        InterlockedIncrement(&g_watch.lGeneration);
        g_watch.lStartTick = WatchTick();
        g_watch.lArmed = 1;
        InterlockedIncrement(&g_watch.lGeneration);
    }
    ~HangWatch()
    {
        InterlockedIncrement(&g_watch.lGeneration);
        if (m_lOuterArmed)
            g_watch.lStartTick = m_lOuterStartTick;
        else
            g_watch.lArmed = 0;
        InterlockedIncrement(&g_watch.lGeneration);
    }
    HangWatch(const HangWatch&) = delete;
    HangWatch& operator=(const HangWatch&) = delete;

private:
    LONG m_lOuterArmed;
    LONG m_lOuterStartTick;
};

struct FaultKind
{
    DWORD dwCode;
    int nAccess; // -1: any
    const char* szId;
    const char* szWhat;
};

const FaultKind c_aFaultKinds[] = {
    {EXCEPTION_ACCESS_VIOLATION, 0, "XC-FAULT-AV-READ", "an access violation reading"},
    {EXCEPTION_ACCESS_VIOLATION, 1, "XC-FAULT-AV-WRITE", "an access violation writing"},
    {EXCEPTION_ACCESS_VIOLATION, 8, "XC-FAULT-AV-EXEC", "an access violation executing"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, -1, "XC-FAULT-INT-DIVIDE", "an integer division by zero"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, -1, "XC-FAULT-FLOAT-DIVIDE", "a floating-point division by zero"},
    {EXCEPTION_STACK_OVERFLOW, -1, check_id::FaultStack, "a stack overflow"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, -1, "XC-FAULT-ILLEGAL", "an illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, -1, "XC-FAULT-PRIVILEGED", "a privileged instruction"},
    {EXCEPTION_BREAKPOINT, -1, "XC-FAULT-BREAKPOINT", "a breakpoint"},
    {c_dwMsvcCxxExceptionCode, -1, "XC-FAULT-CXX", "a C++ exception of the platform's compiler"},
};

bool Readable(const MEMORY_BASIC_INFORMATION& info)
{
    const DWORD c_dwReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    return info.State == MEM_COMMIT && (info.Protect & c_dwReadable) && !(info.Protect & PAGE_GUARD);
}

// The text's length, found without reading memory that cannot be read; false when no
// terminator lies within readable memory and the scan limit (*pcchText then says how far).
bool ReadableLength(const char* szText, size_t* pcchText)
{
    *pcchText = 0;
    const char* p = szText;
    MEMORY_BASIC_INFORMATION info;
    while (*pcchText < c_cchMaxScan && VirtualQuery(p, &info, sizeof info) == sizeof info && Readable(info))
    {
        const char* pEnd = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
        size_t cchScan = std::min(static_cast<size_t>(pEnd - p), c_cchMaxScan - *pcchText);
        if (const void* pZero = memchr(p, '\0', cchScan))
        {
            *pcchText += static_cast<const char*>(pZero) - p;
            return true;
        }
        *pcchText += cchScan;
        p += cchScan;
    }
    return false;
}

// True when the text lies in a block that the call freed and that is held still, in a block of one
// of the process's heaps that is free, or in a range of a heap that the heap has decommitted.
// Called as the driver's call returns, before the validator allocates anything that could reuse
// the block; it allocates nothing itself. Texts in an image, on a stack or in memory of the
// driver's own (VirtualAlloc) lie in no heap. Wine (8.0) walks a free block as an entry without
// the busy flag whose overhead, before its data, holds the block's header and the start of the
// data that the driver had; a large block (from 508 KiB) is released to the system when it is
// freed, and its address is then no memory at all (XC-RESULT-UNREADABLE).
bool LiesInFreedHeapBlock(const void* pText)
{
    if (LiesInHeldBlock(pText))
        return true;
    MEMORY_BASIC_INFORMATION info;
    if (!pText || VirtualQuery(pText, &info, sizeof info) != sizeof info || info.Type != MEM_PRIVATE ||
        info.State == MEM_FREE)
        return false;
    const BYTE* pbText = static_cast<const BYTE*>(pText);
    HANDLE ahHeaps[256];
    DWORD cHeaps = std::min<DWORD>(GetProcessHeaps(sizeof ahHeaps / sizeof *ahHeaps, ahHeaps),
                                   sizeof ahHeaps / sizeof *ahHeaps);
    for (DWORD i = 0; i < cHeaps; ++i)
    {
        if (!HeapLock(ahHeaps[i]))
            continue;
        bool bFound = false, bFree = false;
        PROCESS_HEAP_ENTRY entry = {};
        while (!bFound && HeapWalk(ahHeaps[i], &entry))
        {
            if (entry.wFlags & PROCESS_HEAP_REGION)
                continue;
            const BYTE* pbData = static_cast<const BYTE*>(entry.lpData);
            bFree = !(entry.wFlags & PROCESS_HEAP_ENTRY_BUSY);
            bFound = pbText >= pbData - (bFree ? entry.cbOverhead : 0) && pbText < pbData + entry.cbData;
        }
        HeapUnlock(ahHeaps[i]);
        if (bFound)
            return bFree;
    }
    return false;
}

template <class Function>
Function Lookup(HMODULE hModule, const char* szName)
{
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, szName)));
}

} // namespace

ScriptedClient::ScriptedClient(Channel& channel, DriverProbe& probe)
    : m_channel(channel), m_probe(probe), m_dwThreadId(GetCurrentThreadId())
{
}

void ScriptedClient::Enter(const std::string& what, const void* pStackTop)
{
    m_frames.push_back({what, 0, std::hash<std::string>()(what), false, pStackTop});
}

void ScriptedClient::MeasureStack(const CallFrame& frame)
{
    const BYTE bHere = 0;
    size_t cbFrames = static_cast<const BYTE*>(frame.pStackTop) - &bHere;
    if (m_bStackReported || cbFrames <= c_cbMaxDriverFramesPerLevel)
        return;
    m_bStackReported = true;
    char szMeasure[256];
    snprintf(szMeasure, sizeof szMeasure,
             ": one level of calls took %lu bytes of stack from the entry point to its callback; callbacks nested %lu "
             "deep take %lu KiB with the server's frames, more than the serving thread's %lu KiB (at most %lu bytes a "
             "level)",
             static_cast<unsigned long>(cbFrames), static_cast<unsigned long>(c_cNestingLevels - 1),
             static_cast<unsigned long>(c_cNestingLevels * (cbFrames + c_cbServerFramesPerLevel) / 1024),
             static_cast<unsigned long>(c_cbServingStack / 1024),
             static_cast<unsigned long>(c_cbMaxDriverFramesPerLevel));
    m_channel.Finding(check_id::CallbackStack, frame.what + szMeasure);
}

bool ScriptedClient::Leave()
{
    bool bRefused = m_frames.back().bRefused;
    m_frames.pop_back();
    return bRefused;
}

long ScriptedClient::Call(void* pBuffer, unsigned long cbBuffer)
{
    if (m_frames.empty())
    {
        m_channel.Finding(check_id::CallbackOutside, "a callback of " + std::to_string(cbBuffer) +
                                                         " bytes while no call of the driver is in progress");
        return -1;
    }
    std::string what = m_frames.back().what;
    if (GetCurrentThreadId() != m_dwThreadId)
    {
        m_channel.Finding(check_id::CallbackThread, what + ": a callback from another thread than the call's");
        return -1;
    }
    if (cbBuffer > XEDADRV_MESSAGE_BYTES)
    {
        m_channel.Finding(check_id::CallbackTooLong, what + ": a callback message of " + std::to_string(cbBuffer) +
                                                         " bytes; a message holds at most " +
                                                         std::to_string(XEDADRV_MESSAGE_BYTES));
        return -1;
    }
    const char c_szClass[] = "XEDA_Callback";
    if (cbBuffer < sizeof c_szClass || memcmp(pBuffer, c_szClass, sizeof c_szClass) != 0)
    {
        m_channel.Finding(check_id::CallbackRecord,
                          what + ": a callback message of " + std::to_string(cbBuffer) +
                              " bytes whose class is not \"XEDA_Callback\": a client takes it for the reply to its request");
        return -1;
    }
    MeasureStack(m_frames.back());
    unsigned cCallbacks = ++m_frames.back().cCallbacks;
    if (cCallbacks > c_cMaxCallbacks)
    {
        if (cCallbacks == c_cMaxCallbacks + 1)
            m_channel.Finding(check_id::CallbackLoop, what + ": more than " + std::to_string(c_cMaxCallbacks) +
                                                          " callbacks in one call (the first ones answered, the rest refused)");
        return -1;
    }
    // Only the first callback of a call is refused: a driver that asks until it is refused
    // must still meet the most callbacks in one call.
    CallFrame& frame = m_frames.back();
    if (cCallbacks == 1 && frame.nAnswer % 4 == 3)
    {
        frame.bRefused = true;
        return -1;
    }
    if (m_bReenter && m_frames.size() == 1 && cCallbacks == 1)
        m_probe.Reenter(what);
    // The answer is a client's message: the class "XEDA_Callback", then whatever the client
    // sent: the empty text (a header and a terminator), or a payload without a terminator, of
    // every length that a client can send.
    static const struct
    {
        unsigned long cb;
        BYTE bFill;
    } c_aAnswers[] = {{XEDADRV_MESSAGE_BYTES, 'a'}, {XEDADRV_HEADER_BYTES + 1, 0}, {14, 'a'},
                      {XEDADRV_MAX_NAME + 1, 'a'},  {XEDADRV_HEADER_BYTES, 'a'},   {XEDADRV_HEADER_BYTES + 1, 'a'},
                      {512, 'a'}};
    const auto& answer = c_aAnswers[(frame.nAnswer + cCallbacks) % (sizeof c_aAnswers / sizeof *c_aAnswers)];
    unsigned long cbAnswer = std::min(answer.cb, cbBuffer);
    BYTE* pbAnswer = static_cast<BYTE*>(pBuffer);
    memset(pbAnswer, answer.bFill, cbAnswer);
    memcpy(pbAnswer, c_szClass, std::min<unsigned long>(cbAnswer, sizeof c_szClass));
    return 0;
}

void RequestDumps()
{
    g_watch.bDumps = true;
}

DriverProbe::DriverProbe(Channel& channel, const std::string& path, DWORD dwHangMs)
    : m_channel(channel), m_path(path), m_dwHangMs(dwHangMs), m_client(channel, *this)
{
    g_watch.pChannel = &channel;
    g_watch.dwThreadId = GetCurrentThreadId();
    g_watch.dwHangMs = dwHangMs;
    m_pExceptionRecorder = AddVectoredExceptionHandler(1, RecordException);
    m_pfnOuterFilter = SetUnhandledExceptionFilter(EndOnUnhandled);
    if (g_watch.bDumps)
        SetFaultWitness(DumpGuardedFault);
    if (!crash_places::Watch())
        m_channel.Skip(check_id::ModuleFreed, "the system's loader gives no notifications of loads and unloads");
    signal(SIGABRT, OnAbort);
    if (const char* szUnpatched = WatchFrees())
        m_channel.Skip(check_id::MemoryFreeTwice, std::string("the releases of heap blocks are not watched: ") +
                                                      szUnpatched + " has no hot-patch prologue");
    m_stopWatching.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (m_stopWatching)
        m_watcher.Reset(CreateThread(nullptr, 0, WatchForHangs, m_stopWatching.Get(), 0, nullptr));
}

DriverProbe::~DriverProbe()
{
    Unload();
    if (m_bEverLoaded)
        Sleep(c_dwAfterUnloadMs);
    crash_places::Unwatch();
    SetUnhandledExceptionFilter(m_pfnOuterFilter);
    SetFaultWitness(nullptr);
    if (m_watcher)
    {
        SetEvent(m_stopWatching.Get());
        WaitForSingleObject(m_watcher.Get(), INFINITE);
    }
    if (m_pExceptionRecorder)
        RemoveVectoredExceptionHandler(m_pExceptionRecorder);
    // The pointer is cleared here; the plus library is freed after, with its owner.
    if (m_ppCallback)
        *m_ppCallback = nullptr;
}

std::string FindPlusLibrary(const std::string& driverDir)
{
    char szProgram[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, szProgram, sizeof szProgram);
    std::string programDir = szProgram;
    programDir = programDir.substr(0, programDir.find_last_of('\\'));
    for (const std::string& dir : {programDir, driverDir})
    {
        std::string path = dir + "\\" + XEDADRV_PLUS_LIBRARY;
        if (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return path;
    }
    return "";
}

// The server loads the plus library before the driver, and its pointer names the server before
// the driver's start-up runs; here it names the scripted client. Without it the driver's
// callbacks reach no client, and no callback check can run.
void DriverProbe::InstallClient(const std::string& dir)
{
    if (m_plus || m_ppCallback)
        return;
    std::string path = FindPlusLibrary(dir);
    DWORD dwLoadError = 0;
    if (!path.empty())
    {
        m_plus.Reset(LoadLibraryA(path.c_str()));
        dwLoadError = GetLastError();
    }
    if (m_plus)
        m_ppCallback =
            reinterpret_cast<c_XEDASVR_Callback**>(GetProcAddress(m_plus.Get(), XEDADRV_CALLBACK_POINTER_EXPORT));
    std::string problem;
    if (path.empty())
        problem = std::string("no scripted client: ") + XEDADRV_PLUS_LIBRARY +
                  " is found neither beside xedacheck.exe nor beside the driver";
    else if (!m_plus)
        problem = "no scripted client: " + path + " cannot be loaded (system error " + std::to_string(dwLoadError) + ")";
    else if (!m_ppCallback)
        problem = "no scripted client: " + path + " does not export the callback pointer";
    else
        *m_ppCallback = &m_client;
    if (problem.empty())
        return;
    for (size_t i = 0; i < c_cChecks; ++i)
        if (strncmp(c_aChecks[i].szId, "XC-CALLBACK-", 12) == 0)
            m_channel.Skip(c_aChecks[i].szId, problem);
}

void DriverProbe::SkipWithoutEntries()
{
    // The checks that call these entry points in an order of their own, or read their results.
    const struct
    {
        const char* szId;
        const void* pEntry;
        const char* szEntry;
    } c_aNeeds[] = {
        {check_id::InitTwice, reinterpret_cast<const void*>(m_pfnInit), "IniXEDADrvLib"},
        {check_id::InitTwice, reinterpret_cast<const void*>(m_pfnClean), "CleanXEDADrvLib"},
        {check_id::CleanTwice, reinterpret_cast<const void*>(m_pfnClean), "CleanXEDADrvLib"},
        {check_id::ResultTooLong, reinterpret_cast<const void*>(m_pfnCall), "XEDADRV_Call"},
        {check_id::CallbackReentry, reinterpret_cast<const void*>(m_pfnCall), "XEDADRV_Call"},
        {check_id::GrowthCleanHandles, reinterpret_cast<const void*>(m_pfnInit), "IniXEDADrvLib"},
        {check_id::GrowthCleanThreads, reinterpret_cast<const void*>(m_pfnInit), "IniXEDADrvLib"},
        {check_id::GrowthInitTwiceHandles, reinterpret_cast<const void*>(m_pfnInit), "IniXEDADrvLib"},
        {check_id::GrowthInitTwiceThreads, reinterpret_cast<const void*>(m_pfnInit), "IniXEDADrvLib"},
        {check_id::GrowthCleanMemory, reinterpret_cast<const void*>(m_pfnInit), "IniXEDADrvLib"},
        {check_id::GrowthInitTwiceMemory, reinterpret_cast<const void*>(m_pfnInit), "IniXEDADrvLib"},
    };
    for (const auto& need : c_aNeeds)
        if (!need.pEntry)
            m_channel.Skip(need.szId, std::string("the driver does not export ") + need.szEntry);
}

bool DriverProbe::Load(const char* szCheck)
{
    std::string dir = m_path.substr(0, m_path.find_last_of('\\'));
    InstallClient(dir);
    // The reference is the state as the server's loader leaves it, before the driver's start-up
    // code: the loader makes the installation folder current and adds both folders to PATH.
    m_host = HostState::Capture();
    m_host.directory = dir;
    for (auto& variable : m_host.environment)
        if (_stricmp(variable.first.c_str(), "PATH") == 0)
            variable.second += ";" + dir + ";" + dir;
    // The driver's folder serves as both the search directory and the installation directory.
    m_channel.Begin(szCheck, "loading " + m_path);
    crash_places::GiveBackReserved();
    try
    {
        crash_places::Action action(("loading " + m_path).c_str(), false);
        HangWatch watch;
        HeldFrees held;
        m_pDriver.reset(new c_XEDASVR_Driver(dir.c_str(), m_path.c_str(), dir.c_str()));
        EndIfHeapDamaged();
    }
    catch (unsigned long dwError)
    {
        m_channel.End();
        CheckHostState("the load of the driver (its start-up code)");
        if (strcmp(szCheck, "load") == 0)
            m_channel.Send("unloadable " + std::to_string(dwError));
        else
            m_channel.Finding(szCheck, "the loader refused the driver: system error " + std::to_string(dwError));
        return false;
    }
    m_channel.End();
    CheckHostState("the load of the driver (its start-up code)");
    m_hModule = GetModuleHandleA(m_path.c_str());
    m_bEverLoaded = true;
    crash_places::SetDriverImage(m_hModule);
    InterlockedExchange(&g_watch.lDriverMapped, 1);
    m_pfnInit = Lookup<IniXEDADrvLibFunction>(m_hModule, "IniXEDADrvLib");
    m_pfnClean = Lookup<CleanXEDADrvLibFunction>(m_hModule, "CleanXEDADrvLib");
    m_pfnCall = Lookup<XEDADRV_CallFunction>(m_hModule, "XEDADRV_Call");
    m_pfnGetLastErr = Lookup<XEDADRV_GetLastErrFunction>(m_hModule, "XEDADRV_GetLastErr");
    m_pfnGetErrInfo = Lookup<XEDADRV_GetErrInfoFunction>(m_hModule, "XEDADRV_GetErrInfo");
    m_pfnGetTagName = Lookup<XEDADRV_GetXEDATagNameFunction>(m_hModule, "XEDADRV_GetXEDATagName");
    m_pfnGetTagConst = Lookup<XEDADRV_GetXEDATagConstFunction>(m_hModule, "XEDADRV_GetXEDATagConst");
    SkipWithoutEntries();
    return true;
}

void DriverProbe::Unload()
{
    if (!m_pDriver)
        return;
    m_channel.Begin("-", "unloading the driver (CleanXEDADrvLib, then the library is freed)");
    {
        // The final Clean is a call that the client waits for: it may call back.
        const char c_szFinalClean[] = "the CleanXEDADrvLib of the unload";
        m_client.Enter(c_szFinalClean, &c_szFinalClean);
        crash_places::Action action(c_szFinalClean, false);
        HangWatch watch;
        HeldFrees held;
        m_pDriver->FinalClean();
        m_client.Leave();
    }
    ReportRefusedFree("the CleanXEDADrvLib of the unload");
    ReportForeignFrees();
    // The texts still kept lie in the driver's memory until the library goes.
    RereadTexts("CleanXEDADrvLib", "the CleanXEDADrvLib of the unload");
    m_texts.clear();
    InterlockedExchange(&g_watch.lDriverMapped, 0);
    {
        crash_places::Action action("the driver's unload", true);
        HangWatch watch;
        HeldFrees held;
        m_pDriver.reset();
    }
    EndIfHeapDamaged();
    m_channel.End();
    m_hModule = nullptr;
    crash_places::SetDriverImage(nullptr);
    crash_places::ReserveReleased();
    CheckHostState("the unload of the driver (CleanXEDADrvLib, then the library is freed)");
}

void DriverProbe::CheckHostState(const std::string& what)
{
    if (!CompareHostStates(m_host, HostState::Capture(), what, m_channel))
        return;
    m_host.Restore();
    m_host = HostState::Capture();
}

void DriverProbe::CheckInputUnchanged(const std::string& what, const char* szInput, const char* szField,
                                      const std::string& input, size_t cbField)
{
    std::string given = input.substr(0, cbField - 1);
    if (memcmp(szField, given.c_str(), given.size() + 1) == 0)
        return;
    size_t nAt = 0;
    while (nAt < given.size() && szField[nAt] == given[nAt])
        ++nAt;
    m_channel.Finding(check_id::InputChanged, what + ": the driver wrote into the " + szInput + " (" +
                                                  std::to_string(given.size()) + " characters), from character " +
                                                  std::to_string(nAt) + " on");
}

template <class Body>
bool DriverProbe::Observe(const char* szCheck, const std::string& what, Body& body)
{
    bool bCold = m_bColdNext;
    m_bColdNext = false;
    // The text of this entry point's last call is no longer the driver's to keep, nor, when the
    // call ends, the texts of the calls that nested in it: its own text takes their place.
    std::string entry = what.substr(0, what.find('('));
    ForgetTexts(entry);
    // A free refused outside the driver's calls (on a thread of its own) is not this call's.
    if (!m_client.InCall())
        ReportRefusedFree("between the driver's calls, before " + what);
    // A call made while a callback waits is measured against the state of the call around it,
    // which may be changed until that call returns.
    bool bOutermost = ++m_cCallsInProgress == 1;
    HostState nested;
    if (!bOutermost)
        nested = HostState::Capture();
    const HostState& before = bOutermost ? m_host : nested;
    m_channel.Begin(szCheck, what);
    g_watch.bRecorded = false;
    LARGE_INTEGER liFrequency, liStart, liEnd;
    QueryPerformanceFrequency(&liFrequency);
    QueryPerformanceCounter(&liStart);

    // The guard of the server's driver operations: its translator in force for the one call,
    // its exception frame around it.
    bool bCaught = false;
    m_client.Enter(what, &bCaught);
    {
        crash_places::Action action(what.c_str(), false);
        HangWatch watch;
        HeldFrees held;
        SeTranslatorFunction pfnPrevious = InstallSeTranslator();
        ++g_watch.lGuarded;
        try
        {
            CallUnderSehFrame(body);
        }
        catch (...)
        {
            bCaught = true;
        }
        --g_watch.lGuarded;
        RestoreSeTranslator(pfnPrevious);
        QueryPerformanceCounter(&liEnd);
    }
    EndIfHeapDamaged();
    bool bRefused = m_client.Leave();
    --m_cCallsInProgress;
    FlushDriverOutput();
    ReportForeignFrees();
    if (!bCaught)
    {
        double dMs = 1000.0 * static_cast<double>(liEnd.QuadPart - liStart.QuadPart) /
                     static_cast<double>(liFrequency.QuadPart);
        m_channel.Returned(dMs, bCold);
        ReportRefusedFree(what);
        NoteTime(what, dMs, bCold);
        if (bOutermost)
            CheckHostState(what);
        else
        {
            if (CompareHostStates(before, HostState::Capture(), what, m_channel))
                before.Restore();
        }
        RereadTexts(entry, what);
        ForgetTexts(entry);
        return true;
    }
    m_channel.End();
    ReportRefusedFree(what);
    // What a faulting call changed before its fault is put back too, unreported: the guard has
    // already restored the floating-point control.
    before.Restore();
    ForgetTexts(entry);

    const FaultKind* pKind = nullptr;
    for (const FaultKind& kind : c_aFaultKinds)
        if (g_watch.bRecorded && kind.dwCode == g_watch.dwCode &&
            (kind.nAccess < 0 || static_cast<ULONG_PTR>(kind.nAccess) == g_watch.dwAccess))
            pKind = &kind;
    std::string fault = g_watch.bRecorded ? std::string(pKind ? pKind->szWhat : "a structured exception") +
                                                " (exception " + Hex(g_watch.dwCode) + " " +
                                                ModuleOffset(g_watch.pAddress) + ")"
                                          : "an exception that was not raised on this thread";
    // An access into the input of a call that has returned is that finding, and a fault after
    // a refused callback the refusal's, whatever the check that made the call: the driver kept
    // a pointer, or took an answer for granted.
    InputRing::Found input = {InputRing::Place::Elsewhere, "", nullptr, 0};
    if (g_watch.bRecorded && g_watch.dwCode == EXCEPTION_ACCESS_VIOLATION)
        input = m_inputs.Locate(g_watch.pDataAddress);
    const char* szAccess = g_watch.dwAccess == 1 ? "wrote into" : g_watch.dwAccess == 8 ? "ran" : "read";
    if (input.place == InputRing::Place::Expired)
        fault += std::string(": it ") + szAccess + " the " + input.szInput + " of an earlier call (" + input.call +
                 ") after it had returned";
    else if (input.place == InputRing::Place::PastEnd)
        fault += std::string(": it ") + szAccess + " past the end of the " + input.szInput + "'s field (" +
                 std::to_string(input.cbField) + " bytes)";
    else if (bRefused)
        fault += " after the client refused its callback (-1)";
    // A fault in the heap's own code is the heap that the driver corrupted, in this call or before.
    char szPlace[192];
    bool bInHeap = g_watch.bRecorded &&
                   crash_places::Describe(g_watch.pAddress, szPlace, sizeof szPlace) == crash_places::Place::HeapCode;
    if (bInHeap)
        fault += std::string(": ") + szPlace + ", a heap that the driver corrupted";
    const char* szId = input.place == InputRing::Place::Expired ? check_id::InputKept
                       : bRefused                               ? check_id::CallbackRefused
                       : bInHeap                                ? check_id::FaultHeap
                       : strcmp(szCheck, "-") != 0              ? szCheck
                       : pKind                                  ? pKind->szId
                                                                : check_id::FaultRaise;
    m_channel.Fault(szId, what + ": " + fault);
    return false;
}

void DriverProbe::ReportRefusedFree(const std::string& what)
{
    RefusedFree refused;
    if (!TakeRefusedFree(&refused))
        return;
    char szFree[96];
    snprintf(szFree, sizeof szFree, "%s of 0x%lx", refused.szFunction,
             static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(refused.pBlock)));
    m_channel.Finding(check_id::MemoryFreeTwice,
                      what + ": " + szFree +
                          ", which is no block in use of its heap: a block freed twice, or a pointer that no "
                          "allocation of that heap returned (refused, as Wine's heap refuses it)");
}

void DriverProbe::EndIfHeapDamaged()
{
    const char* szHeap = DamagedHeap();
    if (!szHeap)
        return;
    // The line is short enough to need no heap block.
    m_channel.Send(std::string("heap ") + szHeap);
    FlushDriverOutput();
    TerminateProcess(GetCurrentProcess(), c_dwEndedByProbe);
}

bool DriverProbe::CheckText(const std::string& what, const char* szText, bool bFreed, size_t cchMax,
                            const char* szTooLongId)
{
    if (!szText)
        return false;
    if (bFreed)
    {
        m_channel.Finding(check_id::ResultFreed, what + ": the text lies in a heap block that was freed before the return");
        return false;
    }
    // The stack is the allocation that holds this function's own variables.
    int nOnStack = 0;
    MEMORY_BASIC_INFORMATION stack, text;
    if (VirtualQuery(&nOnStack, &stack, sizeof stack) == sizeof stack &&
        VirtualQuery(szText, &text, sizeof text) == sizeof text && text.AllocationBase == stack.AllocationBase)
    {
        m_channel.Finding(check_id::ResultOnStack,
                          what + ": the text lies on the stack, in the frame of the call that has returned");
        return false;
    }
    size_t cchText = 0;
    if (!ReadableLength(szText, &cchText))
    {
        m_channel.Finding(check_id::ResultUnreadable,
                          cchText == 0 ? what + ": the text's address cannot be read"
                          : cchText >= c_cchMaxScan
                              ? what + ": no terminator within the first " + std::to_string(cchText) + " characters"
                              : what + ": the text runs into memory that cannot be read after " +
                                    std::to_string(cchText) + " characters, without a terminator");
        return false;
    }
    if (cchText > cchMax)
        m_channel.Finding(szTooLongId, what + ": a text of " + std::to_string(cchText) + " characters; at most " +
                                           std::to_string(cchMax) + " reach the client");
    return true;
}

void DriverProbe::KeepText(const std::string& what, const char* szText)
{
    size_t cchText = 0;
    ReadableLength(szText, &cchText);
    m_texts.push_back({what.substr(0, what.find('(')), what, szText, std::string(szText, cchText)});
}

void DriverProbe::ForgetTexts(const std::string& entry)
{
    m_texts.erase(std::remove_if(m_texts.begin(), m_texts.end(),
                                 [&](const ReturnedText& text) { return text.entry == entry; }),
                  m_texts.end());
}

void DriverProbe::RereadTexts(const std::string& entry, const std::string& what)
{
    for (auto it = m_texts.begin(); it != m_texts.end();)
    {
        size_t cchText = 0;
        bool bReadable = it->entry != entry && ReadableLength(it->pText, &cchText);
        if (it->entry == entry || (bReadable && it->text.compare(0, std::string::npos, it->pText, cchText) == 0))
        {
            ++it;
            continue;
        }
        m_channel.Finding(check_id::ResultChanged, it->call + ": the text that it returned " +
                                                       (bReadable ? "changed" : "could no longer be read") + " after " +
                                                       what + ", before the next call of " + it->entry);
        it = m_texts.erase(it);
    }
}

void DriverProbe::NoteTime(const std::string& what, double dMs, bool bCold)
{
    char szTime[96];
    if (bCold)
    {
        snprintf(szTime, sizeof szTime, ": the first call after IniXEDADrvLib took %.0f ms (over %.0f ms)", dMs,
                 c_dColdSlowMs);
        if (dMs > c_dColdSlowMs)
            m_channel.Finding(check_id::FaultSlowFirstCall, what + szTime);
        return;
    }
    snprintf(szTime, sizeof szTime, ": the call took %.0f ms (over %.0f ms)", dMs, c_dSlowCallMs);
    if (dMs > c_dSlowCallMs)
        m_channel.Finding(check_id::FaultSlowCall, what + szTime);
}

bool DriverProbe::Init(const char* szCheck)
{
    auto body = [&] { m_pfnInit(); };
    m_bColdNext = false;
    if (!m_pfnInit)
        return true;
    m_bColdNext = Observe(szCheck, "IniXEDADrvLib()", body);
    return m_bColdNext;
}

bool DriverProbe::Clean(const char* szCheck)
{
    auto body = [&] { m_pfnClean(); };
    m_bColdNext = false;
    return !m_pfnClean || Observe(szCheck, "CleanXEDADrvLib()", body);
}

bool DriverProbe::Call(const char* szCheck, const std::string& what, const std::string& instruction)
{
    if (!m_pfnCall)
        return true;
    std::string label = "XEDADRV_Call(" + what + ")";
    // The instruction's field in the server's copy of the request.
    InputRing::Lent input(m_inputs, instruction, XEDADRV_MAX_INSTRUCTION + 1, label, "instruction");
    char* szInstruction = input.Field();
    char* pszResult = nullptr;
    bool bFreed = false;
    auto body = [&] {
        m_pfnCall(szInstruction, static_cast<int>(strlen(szInstruction)), &pszResult);
        bFreed = LiesInFreedHeapBlock(pszResult);
    };
    if (!Observe(szCheck, label, body))
        return false;
    CheckInputUnchanged(label, "instruction", szInstruction, instruction, XEDADRV_MAX_INSTRUCTION + 1);
    if (!CheckText(label, pszResult, bFreed, XEDADRV_MAX_RESULT, check_id::ResultTooLong))
        return true;
    KeepText(label, pszResult);
    // An empty text is no result; one too long never reaches the client.
    size_t cchResult = strlen(pszResult);
    std::string problem = cchResult == 0 || cchResult > XEDADRV_MAX_RESULT ? "" : ResultDocumentProblem(pszResult);
    if (!problem.empty())
        m_channel.Finding(check_id::ResultForm, label + ": the result is not a result document: " + problem);
    return true;
}

bool DriverProbe::GetLastErr(const char* szCheck, int* pnError)
{
    auto body = [&] { *pnError = m_pfnGetLastErr(); };
    return !m_pfnGetLastErr || Observe(szCheck, "XEDADRV_GetLastErr()", body);
}

bool DriverProbe::CallForText(const char* szCheck, const char* szEntry, XEDADRV_GetErrInfoFunction pfnEntry,
                              int nArgument, const std::string& what, size_t cchMax)
{
    if (!pfnEntry)
        return true;
    const char* szText = nullptr;
    bool bFreed = false;
    auto body = [&] {
        szText = pfnEntry(nArgument);
        bFreed = LiesInFreedHeapBlock(szText);
    };
    std::string label = std::string(szEntry) + "(" + what + ")";
    if (!Observe(szCheck, label, body))
        return false;
    if (CheckText(label, szText, bFreed, cchMax, check_id::TextCut))
        KeepText(label, szText);
    return true;
}

bool DriverProbe::GetErrInfo(const char* szCheck, const std::string& what, int nError)
{
    return CallForText(szCheck, "XEDADRV_GetErrInfo", m_pfnGetErrInfo, nError, what, XEDADRV_MAX_ERROR_INFO);
}

bool DriverProbe::GetTagName(const char* szCheck, const std::string& what, int nTagID)
{
    return CallForText(szCheck, "XEDADRV_GetXEDATagName", m_pfnGetTagName, nTagID, what, XEDADRV_MAX_TAG_NAME);
}

bool DriverProbe::GetTagConst(const char* szCheck, const std::string& what, const std::string& name)
{
    if (!m_pfnGetTagConst)
        return true;
    // A tag name arrives from the client in a 257-byte field.
    std::string label = "XEDADRV_GetXEDATagConst(" + what + ")";
    InputRing::Lent input(m_inputs, name, XEDADRV_MAX_TAG_NAME + 1, label, "tag name");
    char* szName = input.Field();
    auto body = [&] { m_pfnGetTagConst(szName); };
    if (!Observe(szCheck, label, body))
        return false;
    CheckInputUnchanged(label, "tag name", szName, name, XEDADRV_MAX_TAG_NAME + 1);
    return true;
}

void DriverProbe::ReportForeignFrees()
{
    char szModule[64], szCall[160];
    const void* pBase = nullptr;
    while (crash_places::TakeForeignFree(szModule, sizeof szModule, szCall, sizeof szCall, &pBase))
    {
        m_channel.Finding(check_id::ModuleFreed, std::string(szCall) + ": it freed " + szModule +
                                                     ", which the driver had not loaded (a FreeLibrary without "
                                                     "a LoadLibrary of its own)");
        // The scripted client's library is gone with its pointer: the validator no longer uses it.
        if (pBase == m_plus.Get())
        {
            m_plus.Release();
            m_ppCallback = nullptr;
        }
    }
}

void DriverProbe::Reenter(const std::string& what)
{
    Call(check_id::CallbackReentry, "a plain instruction while a callback of " + what + " waits",
         c_szPlainInstruction);
}
