// A local-mode XEDASVR started by a test, with the test's end of its pipe.
#pragma once

#include "xedaproto.h"
#include "pipe_client.h"
#include "process.h"

#include <string>
#include <vector>

namespace xeda_test
{

using ::MakeRequest;

// An "Invoke" request for the instruction (cut to its field), and its byte count with the
// instruction's terminator.
struct InvokeRequest
{
    PipeMessage record;
    DWORD cbRecord;
};
InvokeRequest MakeInvoke(const std::string& instruction);

// Fields of a received message: the text at offset (up to its terminator or the message's
// end), and the little-endian numbers there (0 when the message is too short).
std::string MessageText(const std::vector<BYTE>& message, size_t offset);
LONG MessageNumber(const std::vector<BYTE>& message, size_t offset);
LONGLONG MessageStamp(const std::vector<BYTE>& message, size_t offset);

// A PipeClient as the tests use it: true or false, and messages as bytes of their exact length.
// Send is true once the whole message was written; Receive reads one message of up to 4096
// bytes, so that one longer than the protocol allows still shows. The client keeps the errors.
bool Send(PipeClient& client, const void* pMessage, DWORD cbMessage);
bool Receive(PipeClient& client, std::vector<BYTE>& message);
bool Transact(PipeClient& client, const void* pRequest, DWORD cbRequest, std::vector<BYTE>& reply);

// Has the test driver make its filter factories known, creates one filter of the named filter's
// factory (alive until the end) and arms that factory to fault with an illegal instruction at
// its next call. The CreateFilter request that then faults; its factory is 0 when a step failed.
PipeMessage PrepareFaultingCreateFilter(PipeClient& client);

// The server's pipe is named after its process.
class LocalServer : public PipeClient
{
public:
    // The client's end goes first, so that the server sees it go before it is ended.
    ~LocalServer() { Disconnect(); }

    // Starts "XEDASVR.exe -l <version> <searchDir> <libName> <installDir> <event>" and waits
    // until the server has set the event (true) or ended (false).
    bool Start(const std::string& libName, int nVersion = 2, const std::string& searchDir = "",
               const std::string& installDir = BinDir());
    // As Start with the test driver, but a client opens the server's pipe and closes it again
    // before the server first listens: while the driver's start-up waits for the test's event
    // (XEDA_TEST_DRIVER_HOLD). True once the probe was made and the server is ready.
    bool StartAfterProbe(int nVersion = 2);

    // With a time-out, every send and read that has not completed by then fails with WAIT_TIMEOUT.
    // A pipe that is busy is waited for up to dwBusyWaitMs (after a probe, the server takes a
    // moment to listen again).
    bool Connect(DWORD dwIoTimeoutMs = INFINITE, DWORD dwBusyWaitMs = 0)
    {
        return Open(m_process.Id(), dwBusyWaitMs, dwIoTimeoutMs) == 1;
    }

    // Sends "Shutdown" and waits for the process to end.
    bool Shutdown();
    bool WaitExit(DWORD dwMilliseconds = 30000) { return m_process.Wait(dwMilliseconds); }
    DWORD ExitCode() const { return m_process.ExitCode(); }
    ChildProcess& Process() { return m_process; }

private:
    bool Start(const std::string& libName, int nVersion, const std::string& searchDir, const std::string& installDir,
               bool bProbe);

    ChildProcess m_process;
};

} // namespace xeda_test
