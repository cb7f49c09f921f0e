// The fault's witness, the dump thread and the second report. The witness runs inside the
// guard's exception handler, on the faulting thread with its frames still in place; the dump is
// written by a thread of its own, since a thread cannot dump itself with its own context.
#include "fault_dump.h"

#include "diagnostics.h"
#include "dump_folder.h"
#include "fault_place.h"
#include "handle_owner.h"
#include "minidump_writer.h"
#include "request_ring.h"

#include <stdio.h>
#include <string.h>

namespace
{

// How long a faulting thread waits for its dump.
const DWORD c_dwFaultDumpWaitMs = 30000;
const SIZE_T c_cbDumpThreadStack = 256 * 1024;

// What the witness saw of a fault, for the second report on the same thread.
struct FaultNote
{
    DWORD dwThreadId; // 0: nothing noted
    DWORD dwCode;
    ModulePlace at;
    bool bDriverFrame;
    ModulePlace driverFrame;
    bool bRequest;
    RingRequest request;
    DumpOutcome dump;
};

DumpSettings g_settings;
FaultNote g_note;

// The dump thread's order: the thread whose context the exception stream holds, and copies of
// its record and context, which stay in place also when the requester gives up waiting.
struct DumpJob
{
    DWORD dwThreadId;
    EXCEPTION_RECORD record;
    CONTEXT context;
    EXCEPTION_POINTERS pointers;
    DumpOutcome outcome;
};

// Who has a job once it is handed over: its requester while it waits (it takes the outcome and
// frees the dump thread for the next job), else the dump thread (which frees itself when done).
const LONG c_lJobWaitedFor = 1;
const LONG c_lJobGivenUp = 2;
const LONG c_lJobFinished = 3;

KernelHandle g_dumpWanted;
KernelHandle g_dumpDone;
KernelHandle g_dumpThread;
DumpJob g_job;
LONG g_nDumpBusy = 0;
LONG g_lJobState = 0;
LONG g_nDumps = 0;
bool g_bWriteFailureReported = false;
BYTE g_abRingStream[sizeof(RingStreamHeader) + c_cRingRequests * sizeof(RingRequest)];

void ReportWriteFailure(const char* szWhat)
{
    if (g_bWriteFailureReported)
        return;
    g_bWriteFailureReported = true;
    DWORD dwError = GetLastError();
    char szText[MAX_PATH + 128];
    snprintf(szText, sizeof szText, "No dump of the fault: %s %s (system error %lu)", szWhat,
             g_settings.szFolder, dwError);
    LogText(__FILE__, __LINE__, szText);
}

// On the dump thread: the job's dump into a new file of the folder.
void WriteDump()
{
    g_job.outcome.szDump[0] = '\0';
    g_job.outcome.szNoDump = "not written";
    MiniDumpWriteDumpFunction pfnMiniDumpWriteDump = LoadMiniDumpWriteDump();
    if (!pfnMiniDumpWriteDump)
    {
        ReportWriteFailure("cannot load dbghelp.dll for");
        return;
    }
    if (!MakeDumpFolder(g_settings))
    {
        ReportWriteFailure("cannot make the folder");
        return;
    }
    RemoveOldestDumps(g_settings.szFolder, g_settings.cMaxDumps);

    SYSTEMTIME now;
    GetLocalTime(&now);
    char szPath[MAX_PATH];
    snprintf(szPath, sizeof szPath, "%s\\XEDASVR-%04u%02u%02u-%02u%02u%02u-%lu-%ld.dmp", g_settings.szFolder, now.wYear,
             now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId(),
             InterlockedIncrement(&g_nDumps));
    // An access list of its own: the folder's need not pass on, and one found there has its own.
    DumpSecurity security;
    KernelHandle file(security.Build() ? CreateFileA(szPath, GENERIC_READ | GENERIC_WRITE, 0, security.Attributes(),
                                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)
                                       : INVALID_HANDLE_VALUE);
    if (!file)
    {
        ReportWriteFailure("cannot create a file in");
        return;
    }

    MINIDUMP_EXCEPTION_INFORMATION exception = {g_job.dwThreadId, &g_job.pointers, FALSE};
    MINIDUMP_USER_STREAM ring = {c_nRingStreamType, g_requestRing.CopyStream(g_abRingStream, sizeof g_abRingStream),
                                 g_abRingStream};
    MINIDUMP_USER_STREAM_INFORMATION streams = {1, &ring};
    BOOL bWritten = pfnMiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.Get(), c_miniDumpType,
                                         &exception, &streams, nullptr);
    if (!bWritten)
    {
        DWORD dwError = GetLastError();
        file.Reset();
        DeleteFileA(szPath);
        SetLastError(dwError);
        ReportWriteFailure("cannot write a dump in");
        return;
    }
    snprintf(g_job.outcome.szDump, sizeof g_job.outcome.szDump, "%s", szPath);
}

DWORD WINAPI DumpThread(void*)
{
    for (;;)
    {
        if (WaitForSingleObject(g_dumpWanted.Get(), INFINITE) != WAIT_OBJECT_0)
            return 0;
        WriteDump();
        if (InterlockedCompareExchange(&g_lJobState, c_lJobFinished, c_lJobWaitedFor) == c_lJobWaitedFor)
            SetEvent(g_dumpDone.Get());
        else
            InterlockedExchange(&g_nDumpBusy, 0);
    }
}

// What the witness does: the note, and the dump while the faulting thread waits.
void NoteFault(EXCEPTION_POINTERS* pFault)
{
    FaultNote& note = g_note;
    note.dwThreadId = GetCurrentThreadId();
    note.dwCode = pFault->ExceptionRecord->ExceptionCode;
    PlaceAddress(pFault->ExceptionRecord->ExceptionAddress, note.at);
    note.bDriverFrame =
        !InDriver(note.at.dwAddress) && FindDriverFrame(*pFault->ContextRecord, CurrentStackBase(), note.driverFrame);
    const RingRequest* pRequest = g_requestRing.Current();
    note.bRequest = pRequest != nullptr;
    if (pRequest)
        note.request = *pRequest;
    WriteDumpOf(note.dwThreadId, pFault, c_dwFaultDumpWaitMs, note.dump);
}

// The guard's witness: on the faulting thread, before the frames above the guard unwind. The
// thread's last error stays as the fault left it.
void WitnessFault(EXCEPTION_POINTERS* pFault)
{
    DWORD dwError = GetLastError();
    NoteFault(pFault);
    SetLastError(dwError);
}

// The first bytes of a payload as text: printable characters as they are, others as \xNN.
void AppendPayload(char* szText, size_t cbText, const uint8_t* pbPayload)
{
    const size_t c_cbShown = 32;
    for (size_t i = 0; i < c_cbShown && pbPayload[i]; ++i)
    {
        uint8_t b = pbPayload[i];
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\')
            Append(szText, cbText, "%c", b);
        else
            Append(szText, cbText, "\\x%02X", b);
    }
}

double Milliseconds(const RingRequest& request, int64_t liFrequency)
{
    return liFrequency ? static_cast<double>(request.liFinished - request.liArrival) * 1000.0 / liFrequency : 0.0;
}

} // namespace

void StartFaultDumps(bool bService)
{
    if (g_dumpThread)
        return;
    ReadDumpSettings(bService, g_settings);
    g_dumpWanted.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    g_dumpDone.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (g_dumpWanted && g_dumpDone)
        // A small stack of its own: Wine's dump holds the writing thread's whole stack, and the
        // default 2 MB of it made each dump that much larger and slower.
        g_dumpThread.Reset(
            CreateThread(nullptr, c_cbDumpThreadStack, DumpThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!g_dumpThread)
    {
        LogLastError(__FILE__, __LINE__);
        g_settings.cMaxDumps = 0;
    }
    SetFaultWitness(WitnessFault);
}

void WriteDumpOf(DWORD dwThreadId, const EXCEPTION_POINTERS* pPointers, DWORD dwWaitMs, DumpOutcome& outcome)
{
    outcome.szDump[0] = '\0';
    if (g_settings.cMaxDumps == 0)
    {
        outcome.szNoDump = "dumps are off";
        return;
    }
    // One dump at a time: a second request meanwhile goes without.
    if (InterlockedCompareExchange(&g_nDumpBusy, 1, 0) != 0)
    {
        outcome.szNoDump = "another dump was being written";
        return;
    }
    g_job.dwThreadId = dwThreadId;
    g_job.record = *pPointers->ExceptionRecord;
    g_job.context = *pPointers->ContextRecord;
    g_job.pointers = {&g_job.record, &g_job.context};
    InterlockedExchange(&g_lJobState, c_lJobWaitedFor);
    SetEvent(g_dumpWanted.Get());
    // A done signal that comes while the job is not finished is left over from an earlier job,
    // whose requester saw it finished before the signal came.
    const DWORD dwStart = GetTickCount();
    DWORD dwElapsed = 0;
    while (InterlockedCompareExchange(&g_lJobState, 0, 0) != c_lJobFinished && dwElapsed < dwWaitMs &&
           WaitForSingleObject(g_dumpDone.Get(), dwWaitMs - dwElapsed) == WAIT_OBJECT_0)
        dwElapsed = GetTickCount() - dwStart;
    if (InterlockedCompareExchange(&g_lJobState, c_lJobGivenUp, c_lJobWaitedFor) == c_lJobWaitedFor)
    {
        outcome.szNoDump = "not written in time";
        return;
    }
    // Finished, also when that came just as the wait ended: the outcome is complete.
    outcome = g_job.outcome;
    InterlockedExchange(&g_nDumpBusy, 0);
}

void AppendRequestDumpAndBefore(char* szText, size_t cbText, const RingRequest* pRequest, const DumpOutcome& dump)
{
    if (pRequest)
    {
        Append(szText, cbText, "REQUEST #%u %s %s \"", pRequest->nSequence, pRequest->szClass, pRequest->szMethod);
        AppendPayload(szText, cbText, pRequest->abPayload);
        Append(szText, cbText, "\"\n");
    }
    if (dump.szDump[0])
        Append(szText, cbText, "DUMP %s\n", dump.szDump);
    else
        Append(szText, cbText, "DUMP none (%s)\n", dump.szNoDump);
    // The ring's summary, newest first: the requests that the one in progress followed.
    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    Append(szText, cbText, "BEFORE");
    for (uint32_t i = g_requestRing.Count(); i > 0; --i)
    {
        const RingRequest& request = g_requestRing.Oldest(i - 1);
        if (pRequest && request.nSequence >= pRequest->nSequence)
            continue;
        if (request.liFinished)
            Append(szText, cbText, " #%u %s %.1f ms,", request.nSequence, request.szMethod,
                   Milliseconds(request, liFrequency.QuadPart));
        else
            Append(szText, cbText, " #%u %s (in progress),", request.nSequence, request.szMethod);
    }
}

void ReportFaultDetails(const char* szFile, int nLine, const char* szEntry)
{
    FaultNote& note = g_note;
    if (note.dwThreadId != GetCurrentThreadId())
        return;
    note.dwThreadId = 0;

    // The lines an author needs first come first: Wine shows only the start of a long report.
    char szText[1024] = "";
    Append(szText, sizeof szText, "FAULT %08lX at ", note.dwCode);
    AppendPlace(szText, sizeof szText, note.at);
    Append(szText, sizeof szText, " in %s\n", szEntry ? szEntry : "no entry point");
    if (note.bDriverFrame)
    {
        Append(szText, sizeof szText, "from ");
        AppendPlace(szText, sizeof szText, note.driverFrame);
        Append(szText, sizeof szText, "\n");
    }
    AppendRequestDumpAndBefore(szText, sizeof szText, note.bRequest ? &note.request : nullptr, note.dump);
    LogFaultDetails(szFile, nLine, szText);
}

DWORD ReportCaughtFault(const char* szFile, int nLine)
{
    DWORD dwCode = ReportCaughtException(szFile, nLine);
    ReportFaultDetails(szFile, nLine, nullptr);
    return dwCode;
}

void ReportCatchAllFault(const char* szFile, int nLine)
{
    LogCatchAll(szFile, nLine);
    ReportFaultDetails(szFile, nLine, nullptr);
}
