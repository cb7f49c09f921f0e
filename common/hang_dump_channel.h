// The request channel of a local server for a dump of its hung serving thread: a message-mode
// pipe beside the server's main pipe, served by a thread of its own, so that a serving thread
// that never returns from the driver does not keep the request from being answered. The client
// library, 32- or 64-bit, sends one request and reads one reply; both records have fixed-width
// fields only, the same on either width.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

// "\\.\Pipe\<n>-dump" beside the main pipe "\\.\Pipe\<n>".
inline void FormatHangDumpChannelName(char (&szName)[64], unsigned long nPipe)
{
    snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%lu-dump", nPipe);
}

const char c_achHangDumpMagic[8] = {'X', 'E', 'D', 'A', 'H', 'A', 'N', 'G'};

#pragma pack(push, 1)
struct HangDumpRequest
{
    char achMagic[8]; // c_achHangDumpMagic
    uint32_t cbRecord; // sizeof(HangDumpRequest)
    uint32_t dwReserved;
};

// Each text ends within its field; an empty szDump comes with szNoDump, why there is none.
struct HangDumpReply
{
    char achMagic[8];
    uint32_t cbRecord; // sizeof(HangDumpReply)
    uint32_t dwReserved;
    char szPlace[128]; // where the serving thread stood: "<module>+0x<offset> [...]", the driver's frame first
    char szDump[260];
    char szNoDump[96];
};
#pragma pack(pop)

// Whether a record of cbRecord bytes is a whole one of its kind.
template <class Record>
bool IsHangDumpRecord(const Record& record, int cbRecord)
{
    return cbRecord == static_cast<int>(sizeof record) && record.cbRecord == sizeof record &&
           memcmp(record.achMagic, c_achHangDumpMagic, sizeof record.achMagic) == 0;
}
