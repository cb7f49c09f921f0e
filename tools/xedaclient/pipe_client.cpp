/*
 * Opens the client end of a numbered named pipe and moves one message per call. The constructor
 * either leaves an open handle in message mode or throws, so Write and Read use the handle
 * unchecked; they return -1 on failure and keep the error code for GetLastError.
 */
#include "pipe_client.h"

#include <stdio.h>
#include <string.h>

c_XEDAClient_Pipe::c_XEDAClient_Pipe(int nPipe, DWORD dwBusyTimeout)
    : m_dwLastError(0), m_hPipe(INVALID_HANDLE_VALUE)
{
    char szName[260] = {};
    snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%d", nPipe);
    for (;;)
    {
        // SQOS: whoever owns the name may learn who we are, but cannot act as us.
        m_hPipe = CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (m_hPipe != INVALID_HANDLE_VALUE)
            break;
        DWORD dwError = ::GetLastError();
        if (dwError != ERROR_PIPE_BUSY)
            throw static_cast<unsigned long>(dwError);
        // Success means only that an instance was free a moment ago. Another client may take it
        // first, so the loop tries to open it again.
        if (!WaitNamedPipeA(szName, dwBusyTimeout))
            throw static_cast<unsigned long>(::GetLastError());
    }
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    if (!SetNamedPipeHandleState(m_hPipe, &dwMode, nullptr, nullptr))
    {
        // The destructor does not run when a constructor throws, so the handle is closed here,
        // after the error code is saved from being overwritten.
        DWORD dwError = ::GetLastError();
        CloseHandle(m_hPipe);
        throw static_cast<unsigned long>(dwError);
    }
}

c_XEDAClient_Pipe::~c_XEDAClient_Pipe()
{
    CloseHandle(m_hPipe);
}

int c_XEDAClient_Pipe::Write(const PipeMessage& message, DWORD cbMessage)
{
    DWORD cbWritten = 0;
    if (!WriteFile(m_hPipe, &message, cbMessage, &cbWritten, nullptr))
    {
        m_dwLastError = ::GetLastError();
        return -1;
    }
    if (cbWritten < cbMessage)
    {
        m_dwLastError = ERROR_WRITE_FAULT;
        return -1;
    }
    return static_cast<int>(cbWritten);
}

int c_XEDAClient_Pipe::Read(PipeMessage& message)
{
    memset(&message, 0, sizeof message);
    DWORD cbRead = 0;
    if (!ReadFile(m_hPipe, &message, sizeof message, &cbRead, nullptr))
    {
        m_dwLastError = ::GetLastError();
        return -1;
    }
    return static_cast<int>(cbRead);
}
