// A local-mode XEDASVR started by a test, and the test's raw end of its pipe.
#pragma once

#include "XEDASVR_Server.h"
#include "process.h"

#include <string>
#include <vector>

namespace xeda_test
{

// A request record with its class and method names; every other byte zero.
PipeMessage MakeRequest(const char* szClass, const char* szMethod);

// Fields of a received message: the text at offset (up to its terminator or the message's
// end), and the little-endian numbers there (0 when the message is too short).
std::string MessageText(const std::vector<BYTE>& message, size_t offset);
LONG MessageNumber(const std::vector<BYTE>& message, size_t offset);
LONGLONG MessageStamp(const std::vector<BYTE>& message, size_t offset);

// A client's end of a server's pipe \\.\Pipe\<n>, in message-read mode. With a time-out, the
// pipe is opened for overlapped I/O, and a Send or Receive that has not completed within
// dwTimeoutMs is cancelled and fails with WAIT_TIMEOUT.
class PipeEnd
{
public:
    ~PipeEnd();

    bool Open(DWORD nPipe, DWORD dwTimeoutMs = INFINITE);
    void Disconnect();

    bool Send(const void* pMessage, DWORD cbMessage);
    // One whole message; false when the read fails (the error is kept).
    bool Receive(std::vector<BYTE>& message);
    bool Transact(const void* pRequest, DWORD cbRequest, std::vector<BYTE>& reply);

    HANDLE Pipe() const { return m_hPipe; }
    DWORD LastReadError() const { return m_dwLastReadError; }
    DWORD LastWriteError() const { return m_dwLastWriteError; }

private:
    // Completes a ReadFile or WriteFile on the pipe within the time-out; false with the error.
    bool Complete(BOOL bDone, OVERLAPPED& overlapped, DWORD& cbDone, DWORD& dwError);

    HANDLE m_hPipe = INVALID_HANDLE_VALUE;
    HANDLE m_hIoEvent = nullptr;
    DWORD m_dwTimeoutMs = INFINITE;
    DWORD m_dwLastReadError = 0;
    DWORD m_dwLastWriteError = 0;
};

// The server's pipe is named after its process.
class LocalServer : public PipeEnd
{
public:
    // The client's end goes first, so that the server sees it go before it is ended.
    ~LocalServer() { Disconnect(); }

    // Starts "XEDASVR.exe -l <version> <searchDir> <libName> <installDir> <event>" and waits
    // until the server has set the event (true) or ended (false).
    bool Start(const std::string& libName, int nVersion = 2, const std::string& searchDir = "",
               const std::string& installDir = BinDir());

    bool Connect(DWORD dwTimeoutMs = INFINITE) { return Open(m_process.Id(), dwTimeoutMs); }

    // Sends "Shutdown" and waits for the process to end.
    bool Shutdown();
    bool WaitExit(DWORD dwMilliseconds = 30000) { return m_process.Wait(dwMilliseconds); }
    DWORD ExitCode() const { return m_process.ExitCode(); }
    ChildProcess& Process() { return m_process; }

private:
    ChildProcess m_process;
};

} // namespace xeda_test
