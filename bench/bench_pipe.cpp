// The benchmark's baseline server: the least a program can do in XEDASVR's place. It creates
// the same message-mode pipe (overlapped, one instance, 1024-byte buffers) and echoes every
// message of one client with the same overlapped read-wait-write steps, until the client goes.
//   xedabench_pipe <ready event>   pipe "\\.\Pipe\<own process id>"; sets the event when ready
//   xedabench_pipe -s              a service "<name> - <n>" with pipe "\\.\Pipe\<n>": reports
//                                  running once the pipe is there; a stop ends the wait at hand
// Its trace build stamps the steps of the service's stop as XEDASVR's trace build does.
#include "handle_owner.h"
#include "stop_trace.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const DWORD c_cbMessage = 1024;

// The pipe and the event of its overlapped operations; the event is closed first.
struct EchoPipe
{
    KernelHandle handle;
    KernelHandle event;
    OVERLAPPED overlapped = {};

    explicit EchoPipe(int nPipe)
    {
        char szName[64];
        snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%d", nPipe);
        handle.Reset(CreateNamedPipeA(szName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                      1, c_cbMessage, c_cbMessage, 60000, nullptr));
        event.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
        overlapped.hEvent = event.Get();
    }
    bool Made() const { return handle && event; }
};

// One overlapped operation, finished: the byte count, or -1. A set stop event (when there is
// one) cancels the operation.
long Finish(BOOL bDone, HANDLE hPipe, OVERLAPPED& overlapped, HANDLE hStop, DWORD& cbDone)
{
    if (!bDone && GetLastError() == ERROR_IO_PENDING)
    {
        HANDLE ahWait[] = {overlapped.hEvent, hStop};
        if (WaitForMultipleObjects(hStop ? 2 : 1, ahWait, FALSE, INFINITE) == WAIT_OBJECT_0)
            bDone = GetOverlappedResult(hPipe, &overlapped, &cbDone, TRUE);
        else
        {
            XEDA_STOP_STAMP(c_nStopWaitEnded);
            CancelIo(hPipe);
            GetOverlappedResult(hPipe, &overlapped, &cbDone, TRUE); // the buffer is ours again
            XEDA_STOP_STAMP(c_nStopCancelled);
        }
    }
    return bDone ? static_cast<long>(cbDone) : -1;
}

// Serves one client until it goes or the stop event is set.
int Serve(EchoPipe& pipe, HANDLE hStop)
{
    HANDLE hPipe = pipe.handle.Get();
    OVERLAPPED& overlapped = pipe.overlapped;
    DWORD cbNone = 0;
    if (!ConnectNamedPipe(hPipe, &overlapped) && GetLastError() != ERROR_PIPE_CONNECTED &&
        Finish(FALSE, hPipe, overlapped, hStop, cbNone) == -1)
        return 1;
    BYTE abMessage[c_cbMessage];
    for (;;)
    {
        DWORD cbRead = 0;
        if (Finish(ReadFile(hPipe, abMessage, sizeof abMessage, &cbRead, &overlapped), hPipe, overlapped, hStop,
                   cbRead) <= 0)
            return 0; // the client has gone
        DWORD cbWritten = 0;
        if (Finish(WriteFile(hPipe, abMessage, cbRead, &cbWritten, &overlapped), hPipe, overlapped, hStop,
                   cbWritten) != static_cast<long>(cbRead))
            return 1;
    }
}

int RunLocal(const char* szReadyEvent)
{
    EchoPipe pipe(static_cast<int>(GetCurrentProcessId()));
    if (!pipe.Made())
        return 1;
    {
        KernelHandle ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, szReadyEvent));
        if (!ready)
            return 1;
        SetEvent(ready.Get());
    }
    return Serve(pipe, nullptr);
}

// The service: its thread serves, the control handler only reports stop pending and sets the
// stop event; the service thread reports stopped once it has let go of the pipe.
SERVICE_STATUS_HANDLE g_hStatus = nullptr;
HANDLE g_hStop = nullptr; // owned by RunService

void Report(DWORD dwState)
{
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = dwState;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP;
    SetServiceStatus(g_hStatus, &status);
}

void WINAPI ControlHandler(DWORD dwControl)
{
    if (dwControl != SERVICE_CONTROL_STOP)
        return;
    XEDA_STOP_STAMP(c_nStopHandler);
    Report(SERVICE_STOP_PENDING);
    XEDA_STOP_STAMP(c_nStopPendingSent);
    SetEvent(g_hStop);
    XEDA_STOP_STAMP(c_nStopEventSet);
}

void WINAPI ServiceMain(DWORD, char** argv)
{
    g_hStatus = RegisterServiceCtrlHandlerA(argv[0], ControlHandler);
    if (!g_hStatus)
        return;
    const char* pDash = strrchr(argv[0], '-');
    if (pDash)
    {
        EchoPipe pipe(atoi(pDash + 1));
        if (pipe.Made())
        {
            Report(SERVICE_RUNNING);
            Serve(pipe, g_hStop);
        }
    }
    Report(SERVICE_STOPPED);
    XEDA_STOP_STAMP(c_nStopStoppedSent);
}

int RunService()
{
    KernelHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!stop)
        return 1;
    g_hStop = stop.Get();
    char szName[] = "";
    SERVICE_TABLE_ENTRYA aTable[] = {{szName, ServiceMain}, {nullptr, nullptr}};
    int nResult = StartServiceCtrlDispatcherA(aTable) ? 0 : 1;
    XEDA_STOP_STAMP(c_nStopDispatcherDone);
    return nResult;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: xedabench_pipe <ready event> | -s\n");
        return 2;
    }
    return strcmp(argv[1], "-s") == 0 ? RunService() : RunLocal(argv[1]);
}
