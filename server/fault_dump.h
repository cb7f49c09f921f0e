// A dump and a second report for every fault that a guard of the server catches: the guard's
// witness runs on the faulting thread before the frames above the guard unwind, notes where
// the fault lies, and has a thread of its own write a minidump with the fault's record and
// context and the request ring; the second report follows the first one of the fault. The same
// dump thread writes the dumps of a hung serving thread (hang_dump.h).
#pragma once

#include "request_ring.h"

#include <windows.h>

#include <stddef.h>

// Reads the dump settings (a service's or a local server's), starts the dump thread and makes
// the witness the guard's. Once per process; without it no dump is written and no second
// report follows.
void StartFaultDumps(bool bService);

// A dump's path, or why there is none.
struct DumpOutcome
{
    char szDump[MAX_PATH];
    const char* szNoDump; // a text of the server's own
};

// Has the dump thread write a dump into the folder, under the limit: its exception stream holds
// pPointers' record and context as those of thread dwThreadId, which a debugger selects. Waits
// up to dwWaitMs for it.
void WriteDumpOf(DWORD dwThreadId, const EXCEPTION_POINTERS* pPointers, DWORD dwWaitMs, DumpOutcome& outcome);

// The report lines that follow where a thread stood: the request in progress (none when null),
// the dump, and the requests before.
void AppendRequestDumpAndBefore(char* szText, size_t cbText, const RingRequest* pRequest, const DumpOutcome& dump);

// The second report of the fault that the witness saw last on this thread, once: where it lies,
// szEntry (the driver's entry point, or null outside them), the request in progress, the dump
// and the requests before. Nothing when no fault is noted.
void ReportFaultDetails(const char* szFile, int nLine, const char* szEntry);

// Called from a catch block: the caught exception's report (ReportCaughtException), then the
// fault's second report, outside the driver's entry points; the code that ReportCaughtException
// returns.
DWORD ReportCaughtFault(const char* szFile, int nLine);

// Called from a run mode's catch-all block: the catch-all report (LogCatchAll), whatever was
// caught, then the second report of a fault that the witness saw on this thread.
void ReportCatchAllFault(const char* szFile, int nLine);
