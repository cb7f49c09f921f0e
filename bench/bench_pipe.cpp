// The benchmark's baseline server: the least a program can do in XEDASVR's place. It creates
// the same message-mode pipe "\\.\Pipe\<own process id>" (overlapped, one instance, 1024-byte
// buffers), sets the named event given as its one argument, and echoes every message of one
// client with the same overlapped read-wait-write steps, until the client goes.
#include <windows.h>

#include <stdio.h>

namespace
{

const DWORD c_cbMessage = 1024;

// One overlapped operation, finished: the byte count, or -1.
long Finish(BOOL bDone, HANDLE hPipe, OVERLAPPED& overlapped, DWORD& cbDone)
{
    if (!bDone && GetLastError() == ERROR_IO_PENDING)
        bDone = WaitForSingleObject(overlapped.hEvent, INFINITE) == WAIT_OBJECT_0 &&
                GetOverlappedResult(hPipe, &overlapped, &cbDone, TRUE);
    return bDone ? static_cast<long>(cbDone) : -1;
}

int Serve(HANDLE hPipe, OVERLAPPED& overlapped, const char* szReadyEvent)
{
    HANDLE hReady = OpenEventA(EVENT_MODIFY_STATE, FALSE, szReadyEvent);
    if (!hReady)
        return 1;
    SetEvent(hReady);
    CloseHandle(hReady);

    if (!ConnectNamedPipe(hPipe, &overlapped))
    {
        DWORD cbNone = 0;
        if (GetLastError() != ERROR_PIPE_CONNECTED && Finish(FALSE, hPipe, overlapped, cbNone) == -1)
            return 1;
    }
    BYTE abMessage[c_cbMessage];
    for (;;)
    {
        DWORD cbRead = 0;
        if (Finish(ReadFile(hPipe, abMessage, sizeof abMessage, &cbRead, &overlapped), hPipe, overlapped, cbRead) <= 0)
            return 0; // the client has gone
        DWORD cbWritten = 0;
        if (Finish(WriteFile(hPipe, abMessage, cbRead, &cbWritten, &overlapped), hPipe, overlapped, cbWritten) !=
            static_cast<long>(cbRead))
            return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "usage: xedabench_pipe <ready event>\n");
        return 2;
    }
    char szName[64];
    snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%lu", GetCurrentProcessId());
    HANDLE hPipe = CreateNamedPipeA(szName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                    1, c_cbMessage, c_cbMessage, 60000, nullptr);
    if (hPipe == INVALID_HANDLE_VALUE)
        return 1;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    int nResult = 1;
    if (overlapped.hEvent)
    {
        nResult = Serve(hPipe, overlapped, argv[1]);
        CloseHandle(overlapped.hEvent);
    }
    CloseHandle(hPipe);
    return nResult;
}
