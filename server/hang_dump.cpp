// The hang dump: the serving thread's context taken while it is suspended, written by the dump
// thread as the context of a record of the server's own code.
#include "hang_dump.h"

#include "diagnostics.h"
#include "fault_place.h"
#include "handle_owner.h"
#include "request_ring.h"

#include <stdio.h>

namespace
{

KernelHandle g_servingThread;
DWORD g_dwServingThreadId = 0;
const void* g_pServingStackBase = nullptr;

// Whether the serving thread is suspended for a dump. The suspension ends once: when the dump
// is written, or earlier when a caller stops waiting for it (the dump may block on a lock that
// the suspended thread holds, and so would whatever the caller does next).
volatile LONG g_lSuspended = 0;

// Suspends the serving thread for the life of the object, or until EndServingThreadSuspension.
class SuspendedThread
{
public:
    explicit SuspendedThread(HANDLE hThread) : m_bSuspended(SuspendThread(hThread) != static_cast<DWORD>(-1))
    {
        if (m_bSuspended)
            InterlockedExchange(&g_lSuspended, 1);
    }
    ~SuspendedThread() { EndServingThreadSuspension(); }
    SuspendedThread(const SuspendedThread&) = delete;
    SuspendedThread& operator=(const SuspendedThread&) = delete;
    bool Suspended() const { return m_bSuspended; }

private:
    bool m_bSuspended;
};

} // namespace

void NoteServingThread()
{
    HANDLE hThread = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &hThread,
                         THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, 0))
    {
        LogLastError(__FILE__, __LINE__);
        return;
    }
    // The end of the walk for the driver's frame.
    g_pServingStackBase = CurrentStackBase();
    g_dwServingThreadId = GetCurrentThreadId();
    g_servingThread.Reset(hThread);
}

void EndServingThreadSuspension()
{
    if (InterlockedExchange(&g_lSuspended, 0) == 1)
        ResumeThread(g_servingThread.Get());
}

void DumpServingThread(const char* szWhy, DWORD dwWaitMs, HangDump& hang)
{
    hang = {};
    snprintf(hang.szPlace, sizeof hang.szPlace, "unknown");
    char szText[1024] = "";
    if (!g_servingThread || g_dwServingThreadId == GetCurrentThreadId())
    {
        hang.dump.szNoDump = "no serving thread";
        Append(szText, sizeof szText, "HANG (%s): no serving thread to dump", szWhy);
        LogFaultDetails(__FILE__, __LINE__, szText);
        return;
    }
    ModulePlace at = {};
    ModulePlace driverFrame = {};
    bool bDriverFrame = false;
    RingRequest request = {};
    bool bRequest = false;
    {
        // Running on as soon as its dump is written, or given up: the report that follows may
        // need a lock that the serving thread holds.
        SuspendedThread suspended(g_servingThread.Get());
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_FULL;
        if (!suspended.Suspended() || !GetThreadContext(g_servingThread.Get(), &context))
        {
            hang.dump.szNoDump = "the serving thread's context could not be taken";
            Append(szText, sizeof szText, "HANG (%s): the serving thread's context could not be taken (system error %lu)",
                   szWhy, GetLastError());
            LogFaultDetails(__FILE__, __LINE__, szText);
            return;
        }
        PlaceAddress(reinterpret_cast<const void*>(context.Eip), at);
        bDriverFrame = !InDriver(at.dwAddress) && FindDriverFrame(context, g_pServingStackBase, driverFrame);
        hang.szPlace[0] = '\0';
        AppendPlace(hang.szPlace, sizeof hang.szPlace, bDriverFrame ? driverFrame : at);
        const RingRequest* pCurrent = g_requestRing.Current();
        bRequest = pCurrent != nullptr;
        if (pCurrent)
            request = *pCurrent;

        EXCEPTION_RECORD record = {};
        record.ExceptionCode = c_dwHangDumpCode;
        record.ExceptionAddress = reinterpret_cast<void*>(context.Eip);
        EXCEPTION_POINTERS pointers = {&record, &context};
        WriteDumpOf(g_dwServingThreadId, &pointers, dwWaitMs, hang.dump);
    }

    // The lines an author needs first come first, as in a fault's second report.
    Append(szText, sizeof szText, "HANG %08lX at ", c_dwHangDumpCode);
    AppendPlace(szText, sizeof szText, at);
    Append(szText, sizeof szText, " (%s)\n", szWhy);
    if (bDriverFrame)
    {
        Append(szText, sizeof szText, "from ");
        AppendPlace(szText, sizeof szText, driverFrame);
        Append(szText, sizeof szText, "\n");
    }
    AppendRequestDumpAndBefore(szText, sizeof szText, bRequest ? &request : nullptr, hang.dump);
    LogFaultDetails(__FILE__, __LINE__, szText);
}
