// The hang dump channel's thread: one connection at a time, its client's process proven, one
// request and one reply.
#include "hang_channel.h"

#include "diagnostics.h"
#include "handle_owner.h"
#include "hang_dump.h"
#include "hang_dump_channel.h"

#include <stdio.h>

namespace
{

// How long the channel waits for a dump: within the client library's bound for the whole
// exchange, so that a dump that takes longer is answered as one not written in time.
const DWORD c_dwChannelDumpWaitMs = 4000;
const SIZE_T c_cbChannelThreadStack = 256 * 1024;

volatile LONG g_lConnectedClient = 0;

// Refused: a process other than the main pipe's client. Reported without its request read.
void ReportRefusal(DWORD dwProcessId)
{
    char szText[160];
    snprintf(szText, sizeof szText,
             "A dump request of process %lu was refused: only the client connected on the server's pipe (process %lu) "
             "may ask for one",
             dwProcessId, static_cast<unsigned long>(g_lConnectedClient));
    LogText(__FILE__, __LINE__, szText);
}

void Serve(HANDLE hChannel)
{
    ULONG ulClient = 0;
    if (!GetNamedPipeClientProcessId(hChannel, &ulClient))
    {
        LogLastError(__FILE__, __LINE__);
        return;
    }
    if (ulClient == 0 || ulClient != static_cast<ULONG>(g_lConnectedClient))
    {
        ReportRefusal(ulClient);
        return;
    }
    HangDumpRequest request = {};
    DWORD cbRead = 0;
    if (!ReadFile(hChannel, &request, sizeof request, &cbRead, nullptr) ||
        !IsHangDumpRecord(request, static_cast<int>(cbRead)))
        return;
    HangDump hang;
    DumpServingThread("call time-out", c_dwChannelDumpWaitMs, hang);
    HangDumpReply reply = {};
    memcpy(reply.achMagic, c_achHangDumpMagic, sizeof reply.achMagic);
    reply.cbRecord = sizeof reply;
    snprintf(reply.szPlace, sizeof reply.szPlace, "%s", hang.szPlace);
    snprintf(reply.szDump, sizeof reply.szDump, "%s", hang.dump.szDump);
    if (!hang.dump.szDump[0])
        snprintf(reply.szNoDump, sizeof reply.szNoDump, "%s", hang.dump.szNoDump);
    DWORD cbWritten = 0;
    // Disconnecting throws away what the client has not read yet: the flush waits until it has.
    if (WriteFile(hChannel, &reply, sizeof reply, &cbWritten, nullptr))
        FlushFileBuffers(hChannel);
}

// The thread owns the channel's handle: a handle of the process's globals would be closed by
// the process's end while the thread still waits on it, and its failure reported.
DWORD WINAPI ChannelThread(void* pChannel)
{
    KernelHandle channel(static_cast<HANDLE>(pChannel));
    for (;;)
    {
        if (ConnectNamedPipe(channel.Get(), nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)
            Serve(channel.Get());
        else if (GetLastError() != ERROR_NO_DATA)
        {
            LogLastError(__FILE__, __LINE__);
            return 0;
        }
        DisconnectNamedPipe(channel.Get());
    }
}

} // namespace

void StartHangChannel(int nPipe, SECURITY_ATTRIBUTES* pSecurity)
{
    char szName[64];
    FormatHangDumpChannelName(szName, static_cast<unsigned long>(nPipe));
    KernelHandle channel(CreateNamedPipeA(szName, PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
                                              PIPE_REJECT_REMOTE_CLIENTS,
                                          1, sizeof(HangDumpReply), sizeof(HangDumpRequest), 0, pSecurity));
    KernelHandle thread;
    if (channel)
        thread.Reset(CreateThread(nullptr, c_cbChannelThreadStack, ChannelThread, channel.Get(),
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (thread)
    {
        channel.Release();
        return;
    }
    DWORD dwError = GetLastError();
    channel.Reset();
    char szText[160];
    snprintf(szText, sizeof szText, "No hang dump channel %s (system error %lu): a hung call will be ended without a dump",
             szName, dwError);
    LogText(__FILE__, __LINE__, szText);
}

void NoteConnectedClient(DWORD dwProcessId)
{
    InterlockedExchange(&g_lConnectedClient, static_cast<LONG>(dwProcessId));
}
