#include "pipe_client.h"

#include <stdio.h>
#include <string.h>

// Returns -1 so that a caller can record the error and return in one statement; dwKept may be
// m_dwLastError itself.
int PipeClient::Fail(DWORD& dwKept, DWORD dwError)
{
    dwKept = dwError;
    m_dwLastError = dwError;
    SetLastError(dwError);
    return -1;
}

int PipeClient::Open(DWORD nPipe, DWORD dwBusyWaitMs, DWORD dwIoTimeoutMs, bool bTimeoutsLater)
{
    char szName[32];
    snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%lu", nPipe);
    return OpenName(szName, dwBusyWaitMs, dwIoTimeoutMs, bTimeoutsLater);
}

int PipeClient::OpenName(const char* szName, DWORD dwBusyWaitMs, DWORD dwIoTimeoutMs, bool bTimeoutsLater)
{
    Disconnect();
    m_dwIoTimeoutMs = dwIoTimeoutMs;
    bool bOverlapped = dwIoTimeoutMs != INFINITE || bTimeoutsLater;
    m_bOverlapped = bOverlapped;
    if (bOverlapped && !m_ioEvent)
    {
        m_ioEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!m_ioEvent)
            return Fail(m_dwLastError, GetLastError());
    }
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        // SQOS: whoever owns the name may learn who we are, but cannot act as us.
        DWORD dwFlags = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | (bOverlapped ? FILE_FLAG_OVERLAPPED : 0);
        m_pipe.Reset(CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, dwFlags, nullptr));
        if (m_pipe)
            break;
        DWORD dwError = GetLastError();
        DWORD dwWaited = GetTickCount() - dwStart;
        if (dwError != ERROR_PIPE_BUSY || dwWaited >= dwBusyWaitMs)
            return Fail(m_dwLastError, dwError);
        // A wait of 0 would be the pipe's default time-out, so at least 1 ms is asked for.
        DWORD dwWait = dwBusyWaitMs == NMPWAIT_WAIT_FOREVER ? NMPWAIT_WAIT_FOREVER : dwBusyWaitMs - dwWaited;
        if (!WaitNamedPipeA(szName, dwWait))
            return Fail(m_dwLastError, GetLastError());
    }
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(m_pipe.Get(), &dwMode, nullptr, nullptr))
    {
        DWORD dwError = GetLastError();
        Disconnect();
        return Fail(m_dwLastError, dwError);
    }
    return 1;
}

int PipeClient::Complete(BOOL bDone, OVERLAPPED& overlapped, DWORD cbDone, DWORD& dwKept)
{
    if (!m_bOverlapped)
        return bDone ? static_cast<int>(cbDone) : Fail(dwKept, GetLastError());
    if (!bDone && GetLastError() != ERROR_IO_PENDING)
        return Fail(dwKept, GetLastError());
    // An operation that completed at once has its count in the structure: waiting for its
    // event would cost a round trip to the system for nothing.
    if (!bDone && WaitForSingleObject(m_ioEvent.Get(), m_dwIoTimeoutMs) != WAIT_OBJECT_0)
    {
        // The buffer is the system's until the cancelled call completes; closing the pipe
        // ends a call that does not even complete then.
        CancelIo(m_pipe.Get());
        if (WaitForSingleObject(m_ioEvent.Get(), 10000) != WAIT_OBJECT_0)
            Disconnect();
        return Fail(dwKept, WAIT_TIMEOUT);
    }
    DWORD cbTransferred = 0;
    if (!GetOverlappedResult(m_pipe.Get(), &overlapped, &cbTransferred, FALSE))
        return Fail(dwKept, GetLastError());
    return static_cast<int>(cbTransferred);
}

int PipeClient::Send(const void* pMessage, DWORD cbMessage)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_ioEvent.Get();
    DWORD cbWritten = 0;
    BOOL bWritten = WriteFile(m_pipe.Get(), pMessage, cbMessage, &cbWritten, m_bOverlapped ? &overlapped : nullptr);
    int cbDone = Complete(bWritten, overlapped, cbWritten, m_dwLastWriteError);
    if (cbDone == -1)
        return -1;
    if (static_cast<DWORD>(cbDone) != cbMessage)
        return Fail(m_dwLastWriteError, ERROR_WRITE_FAULT);
    return cbDone;
}

int PipeClient::Read(void* pBuffer, DWORD cbBuffer)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_ioEvent.Get();
    DWORD cbRead = 0;
    BOOL bRead = ReadFile(m_pipe.Get(), pBuffer, cbBuffer, &cbRead, m_bOverlapped ? &overlapped : nullptr);
    return Complete(bRead, overlapped, cbRead, m_dwLastReadError);
}

int PipeClient::Transact(const void* pRequest, DWORD cbRequest, PipeMessage& reply, AnswerFunction pfnAnswer,
                         void* pContext)
{
    if (Send(pRequest, cbRequest) == -1)
        return -1;
    for (;;)
    {
        // Clears what an earlier callback left, so bytes past a short reply read as zero.
        memset(&reply, 0, sizeof reply);
        int cbReply = Read(&reply, sizeof reply);
        if (cbReply == -1 || !pfnAnswer || !IsCallback(reply, cbReply))
            return cbReply;
        PipeMessage answer;
        memset(&answer, 0, sizeof answer);
        int cbAnswer = pfnAnswer(reply, cbReply, answer, pContext);
        // Nothing is sent to the server here, and the pipe stays open.
        if (cbAnswer == -1)
            return Fail(m_dwLastError, ERROR_CANCELLED);
        if (Send(&answer, static_cast<DWORD>(cbAnswer)) == -1)
            return -1;
    }
}
