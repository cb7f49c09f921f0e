// The client end of a local server's pipe "\\.\Pipe\<process id>": whole messages, in turn.
#pragma once

#include "XEDASVR_Server.h"

class c_XEDAClient_Pipe
{
public:
    // Throws the system error code (unsigned long) when the pipe cannot be opened or set up.
    c_XEDAClient_Pipe(int nPipe, DWORD dwBusyTimeout);
    ~c_XEDAClient_Pipe();
    c_XEDAClient_Pipe(const c_XEDAClient_Pipe&) = delete;
    c_XEDAClient_Pipe& operator=(const c_XEDAClient_Pipe&) = delete;

    // The byte count written or read, or -1 with the system error code in GetLastError.
    int Write(const PipeMessage& message, DWORD cbMessage);
    int Read(PipeMessage& message);
    DWORD GetLastError() const { return m_dwLastError; }

private:
    DWORD m_dwLastError;
    HANDLE m_hPipe;
};
