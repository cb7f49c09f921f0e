#include "hang_dump.h"

#include "hang_dump_channel.h"

#include <stdio.h>
#include <string.h>

namespace
{

// The time left of the bound that began at dwStart; at least 1 ms, since 0 is no bound to a pipe.
DWORD TimeLeft(DWORD dwStart)
{
    DWORD dwTaken = GetTickCount() - dwStart;
    return dwTaken < c_dwHangDumpBoundMs ? c_dwHangDumpBoundMs - dwTaken : 1;
}

// The reply, or the reason for none.
const char* Exchange(const xeda_connection* pConnection, HangDumpReply& reply)
{
    DWORD dwStart = GetTickCount();
    char szName[64];
    FormatHangDumpChannelName(szName, pConnection->server.dwProcessId);
    PipeClient channel;
    if (channel.OpenName(szName, c_dwHangDumpBoundMs, c_dwHangDumpBoundMs) == -1)
        return channel.LastError() == ERROR_FILE_NOT_FOUND ? "the server has no dump channel"
                                                            : "its dump channel could not be opened";
    // Whoever made the name first would be told nothing of ours, but could forge the reply.
    ULONG ulServer = 0;
    if (!GetNamedPipeServerProcessId(channel.Pipe(), &ulServer) || ulServer != pConnection->server.dwProcessId)
        return "another process holds its dump channel";
    HangDumpRequest request = {};
    memcpy(request.achMagic, c_achHangDumpMagic, sizeof request.achMagic);
    request.cbRecord = sizeof request;
    channel.SetIoTimeout(TimeLeft(dwStart));
    if (channel.Send(&request, sizeof request) == -1)
        return "the request for a dump could not be sent";
    channel.SetIoTimeout(TimeLeft(dwStart));
    int cbReply = channel.Read(&reply, sizeof reply);
    if (cbReply == -1 && channel.LastReadError() == WAIT_TIMEOUT)
        return "the server did not answer in time";
    if (cbReply == -1)
        return "the server did not answer";
    if (!IsHangDumpRecord(reply, cbReply))
        return "the server's answer was not understood";
    return nullptr;
}

} // namespace

void AskForHangDump(const xeda_connection* pConnection, HangDumpNote& note)
{
    HangDumpReply reply;
    const char* szNoAnswer = Exchange(pConnection, reply);
    if (szNoAnswer)
    {
        snprintf(note.sz, sizeof note.sz, "; no dump (%s)", szNoAnswer);
        return;
    }
    // Texts from the other side end within their fields.
    int cchPlace = static_cast<int>(strnlen(reply.szPlace, sizeof reply.szPlace));
    int cchDump = static_cast<int>(strnlen(reply.szDump, sizeof reply.szDump));
    if (cchDump > 0)
        snprintf(note.sz, sizeof note.sz, "; its serving thread stood at %.*s; dump %.*s", cchPlace, reply.szPlace,
                 cchDump, reply.szDump);
    else
        snprintf(note.sz, sizeof note.sz, "; its serving thread stood at %.*s; no dump (%.*s)", cchPlace,
                 reply.szPlace, static_cast<int>(strnlen(reply.szNoDump, sizeof reply.szNoDump)), reply.szNoDump);
}
