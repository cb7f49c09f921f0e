// Faults of the client library's recovery and call frame, each shown on the real XEDASVR and the
// test driver: a next-call time-out that a call which sent nothing used up, the exit code of an
// ended server forgotten by a restart that failed before its process was made, a next-call
// time-out that a callback handler's own request does not get, an Init that the replay sends
// twice to a new server, and a neighbour that connects to the application's own server first.
#include "pipe_client.h"
#include "process.h"
#include "service_control.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using namespace xeda_test;

namespace
{

const DWORD c_dwTimeout = 60000;

class ClientReviewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(m_connection.Created(), XEDA_OK);
        ASSERT_EQ(m_connection.OpenLocal("XEDA_TestDriver", BinDir(), 2), XEDA_OK) << m_connection.ErrorText();
    }
    DWORD ServerId() const
    {
        uint32_t dwProcessId = 0;
        xeda_server_process(m_connection.Get(), &dwProcessId, nullptr);
        return dwProcessId;
    }
    // Ends the local server from outside, between two calls, with exit code 9.
    void KillServer()
    {
        KernelHandle server(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, ServerId()));
        ASSERT_TRUE(server.Valid() && TerminateProcess(server.Get(), 9)) << "server " << ServerId();
        ASSERT_EQ(WaitForSingleObject(server.Get(), c_dwTimeout), static_cast<DWORD>(WAIT_OBJECT_0))
            << "the killed server did not end";
    }
    int32_t Invoke(const char* szInstruction, std::string& result)
    {
        char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
        int32_t nResult = xeda_invoke(m_connection.Get(), szInstruction, nullptr, nullptr, szResult, sizeof szResult);
        result = szResult;
        return nResult;
    }

    xeda::Connection m_connection;
};

// The server is killed between two calls; the next call finds it gone when it sends, and the
// restart for it fails: nothing was sent, so the next-call time-out is still owed to the call
// that a server answers.
TEST_F(ClientReviewTest, ACallThatSentNothingAfterAKillKeepsTheNextCallTimeOut)
{
    xeda_connection* p = m_connection.Get();
    KillServer();
    ASSERT_EQ(xeda_set_option(p, XEDA_OPTION_NEXT_CALL_TIMEOUT, 300), XEDA_OK);
    ASSERT_EQ(xeda_set_option(p, XEDA_OPTION_START_TIMEOUT, 1), XEDA_OK);
    std::string result;
    ASSERT_EQ(Invoke("echo unsent", result), XEDA_E_START_TIMEOUT) << m_connection.ErrorText();
    ASSERT_EQ(xeda_set_option(p, XEDA_OPTION_START_TIMEOUT, 30000), XEDA_OK);
    EXPECT_EQ(Invoke("sleep 3000", result), XEDA_E_CALL_TIMEOUT)
        << "the 300 ms asked for the next call did not hold for the first one sent: " << result << ", "
        << m_connection.ErrorText();
}

// A restart that fails before its process is made leaves the ended server's id in place: its
// exit code must stay with it, in xeda_server_process and in the failure's details.
TEST_F(ClientReviewTest, ARestartThatMadeNoProcessKeepsTheEndedServersExitCode)
{
    xeda_connection* p = m_connection.Get();
    DWORD dwKilled = ServerId();
    KillServer();
    TempFolder folder;
    ASSERT_EQ(xeda_set_text_option(p, XEDA_OPTION_SERVER_PATH, folder.File("XEDASVR.exe").c_str()), XEDA_OK);
    std::string result;
    ASSERT_EQ(Invoke("echo unsent", result), XEDA_E_SERVER_NOT_FOUND) << m_connection.ErrorText();

    uint32_t dwProcessId = 0;
    uint32_t dwExitCode = 0;
    ASSERT_EQ(xeda_server_process(p, &dwProcessId, &dwExitCode), XEDA_OK);
    ASSERT_EQ(dwProcessId, dwKilled) << "no new process was made";
    EXPECT_EQ(dwExitCode, 9u) << "process " << dwProcessId << " ended with exit code 9";
    xeda_error_info info = {};
    ASSERT_EQ(xeda_last_error(p, &info), XEDA_OK);
    EXPECT_EQ(info.dwProcessId, dwKilled);
    EXPECT_EQ(info.dwExitCode, 9u) << m_connection.ErrorText();
}

// A callback handler that asks for a next-call time-out and then makes its own request: that
// request is the next one sent, and the time-out is not left over for the application's next.
struct NestedTimeout
{
    int32_t nNested = -1;
    char szNested[XEDAPROTO_MAX_RESULT + 1] = "";
};

int32_t XEDA_CALL SleepWithANextCallTimeOut(void* pContext, xeda_connection* p, const char*, const char*,
                                            char* szAnswer, uint32_t cbAnswer)
{
    NestedTimeout& nested = *static_cast<NestedTimeout*>(pContext);
    xeda_set_option(p, XEDA_OPTION_NEXT_CALL_TIMEOUT, 300);
    nested.nNested = xeda_invoke(p, "sleep 3000", nullptr, nullptr, nested.szNested, sizeof nested.szNested);
    snprintf(szAnswer, cbAnswer, "%s", "answered");
    return XEDA_OK;
}

TEST_F(ClientReviewTest, ANextCallTimeOutSetInAHandlerHoldsForTheHandlersRequest)
{
    NestedTimeout nested;
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    int32_t nOuter =
        xeda_invoke(m_connection.Get(), "callback ask", SleepWithANextCallTimeOut, &nested, szResult, sizeof szResult);
    EXPECT_EQ(nested.nNested, XEDA_E_CALL_TIMEOUT)
        << "the handler's request ran on without the 300 ms asked for it: \"" << nested.szNested << "\"; outer call "
        << nOuter << ": " << m_connection.ErrorText();
}

// With XEDA_OPTION_REPLAY_INIT, the application's own Init after a loss is the Init of the new
// server: the driver is initialised once, not by the replay and then by the call.
TEST(ClientReview, AnInitAfterALossInitialisesTheNewServersDriverOnce)
{
    TempFolder folder;
    std::string log = folder.File("driver.log");
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", log.c_str());
    xeda::Connection connection;
    int32_t nOpened = connection.OpenLocal("XEDA_TestDriver", BinDir(), 2);
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", nullptr);
    ASSERT_EQ(nOpened, XEDA_OK) << connection.ErrorText();
    xeda_connection* p = connection.Get();
    ASSERT_EQ(xeda_set_option(p, XEDA_OPTION_REPLAY_INIT, 1), XEDA_OK);
    ASSERT_EQ(connection.Init(), XEDA_OK) << connection.ErrorText();

    uint32_t dwServer = 0;
    xeda_server_process(p, &dwServer, nullptr);
    KernelHandle server(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwServer));
    ASSERT_TRUE(server.Valid() && TerminateProcess(server.Get(), 9)) << "server " << dwServer;
    ASSERT_EQ(WaitForSingleObject(server.Get(), c_dwTimeout), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the killed server did not end";

    // The new server inherits the log's name from the restart's environment.
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", log.c_str());
    int32_t nInit = connection.Init();
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", nullptr);
    EXPECT_EQ(nInit, XEDA_STATE_LOST) << connection.ErrorText();
    int cInits = 0;
    for (const std::string& line : ReadLines(log))
        cInits += line == "init";
    EXPECT_EQ(cInits, 2) << "one Init for each server's driver";
}

// A neighbour of the same user connects to the pipe of the application's own local server
// while the server loads its driver, before the library does. The library started that server
// for itself alone: a pipe already taken is another process's doing, and the open should end
// the server at once and say so, not wait out the connect time-out as for a busy service while
// the neighbour talks to the application's driver.
TEST(ClientReview, ANeighbourThatConnectsToTheLocalServerFirstIsNamedAtOnce)
{
    char szHold[64];
    snprintf(szHold, sizeof szHold, "xeda-review-hold-%lu", GetCurrentProcessId());
    KernelHandle hold(CreateEventA(nullptr, TRUE, FALSE, szHold));
    ASSERT_TRUE(hold.Valid()) << GetLastError();
    xeda::Connection connection;
    ASSERT_EQ(connection.SetOption(XEDA_OPTION_CONNECT_TIMEOUT, 3000), XEDA_OK);
    ASSERT_EQ(connection.SetOption(XEDA_OPTION_START_TIMEOUT, 60000), XEDA_OK);

    SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", szHold);
    int32_t nOpened = -1;
    std::thread application([&] { nOpened = connection.OpenLocal("XEDA_TestDriver", BinDir(), 2); });
    DWORD dwServer = 0;
    for (DWORD dwStart = GetTickCount(); !dwServer && GetTickCount() - dwStart < c_dwTimeout; Sleep(10))
        dwServer = ChildProcessId(GetCurrentProcessId(), "XEDASVR.exe");
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", nullptr);
    PipeClient neighbour;
    bool bConnected = false;
    for (DWORD dwStart = GetTickCount(); dwServer && !bConnected && GetTickCount() - dwStart < c_dwTimeout; Sleep(10))
        bConnected = neighbour.Open(dwServer, 0, 10000) == 1;
    SetEvent(hold.Get());
    PipeMessage reply;
    PipeMessage request = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_GET_VERSION);
    int cbReply = bConnected ? neighbour.Transact(&request, XEDAPROTO_GET_VERSION_BYTES, reply) : -1;
    // Bounded by the start and connect time-outs.
    application.join();

    ASSERT_NE(dwServer, 0u) << "the library started no XEDASVR within " << c_dwTimeout << " ms";
    ASSERT_TRUE(bConnected) << "the neighbour could not connect to \\\\.\\Pipe\\" << dwServer << " while the driver was held";
    EXPECT_EQ(nOpened, XEDA_E_PIPE_TAKEN)
        << connection.ErrorText() << "; meanwhile the application's server answered the neighbour's GetVersion with "
        << cbReply << " bytes";
}

} // namespace
