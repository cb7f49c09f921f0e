// A dump and a second report for every fault that a guard of the server catches: the guard's
// witness runs on the faulting thread before the frames above the guard unwind, notes where
// the fault lies, and has a thread of its own write a minidump with the fault's record and
// context and the request ring; the second report follows the first one of the fault.
#pragma once

#include <windows.h>

// Reads the dump settings (a service's or a local server's), starts the dump thread and makes
// the witness the guard's. Once per process; without it no dump is written and no second
// report follows.
void StartFaultDumps(bool bService);

// The driver library: a fault whose address lies outside it (a raise in a system library) is
// also placed at the first return address on the stack that lies in it.
void NoteDriverModule(HMODULE hModule);

// The second report of the fault that the witness saw last on this thread, once: where it lies,
// szEntry (the driver's entry point, or null outside them), the request in progress, the dump
// and the requests before. Nothing when no fault is noted.
void ReportFaultDetails(const char* szFile, int nLine, const char* szEntry);

// Called from a catch block: the caught exception's report (ReportCaughtException), then the
// fault's second report, outside the driver's entry points; the code that ReportCaughtException
// returns.
DWORD ReportCaughtFault(const char* szFile, int nLine);
