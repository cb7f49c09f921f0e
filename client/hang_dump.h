// Before a local server whose call ran over its time-out is ended: it is asked for a dump of its
// hung serving thread on its hang dump channel (hang_dump_channel.h), within one short bound.
#pragma once

#include "connection.h"

// How long the whole exchange on the channel may take: under Wine the dump and its answer take
// about 250 ms, the first dbghelp load included; the call's own time-out is already spent.
const DWORD c_dwHangDumpBoundMs = 6000;

// What the server said, or why there is no dump: the text that the call's failure adds, as
// "; its serving thread stood at <module>+0x<offset> [...]; dump <path>".
struct HangDumpNote
{
    char sz[512];
};

void AskForHangDump(const xeda_connection* pConnection, HangDumpNote& note);
