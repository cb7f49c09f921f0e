// A dump of the serving thread (the thread that calls the driver) while it hangs: the thread is
// suspended, placed where it stands, and dumped with a record of the server's own code, so that
// a debugger selects it; then it runs on. Reported to the event log as a fault's second report.
#pragma once

#include "fault_dump.h"

#include <windows.h>

// The exception code of a hang dump's record: the server's own (the customer bit set), "HNG".
const DWORD c_dwHangDumpCode = 0xE0484E47;

// Notes the calling thread as the serving thread, before it serves.
void NoteServingThread();

struct HangDump
{
    char szPlace[128]; // the driver's frame (or the thread's address when there is none)
    DumpOutcome dump;
};

// The dump of the serving thread, waiting up to dwWaitMs for it, and its report; szWhy says what
// asked for it.
void DumpServingThread(const char* szWhy, DWORD dwWaitMs, HangDump& hang);

// Lets a serving thread that is suspended for a dump run on, for a caller that gives up waiting
// for the dump; the dump then goes on with the thread running, or never ends.
void EndServingThreadSuspension();
