// Faults of the client library's recovery and call frame, each shown on the real XEDASVR and the
// test driver: a next-call time-out that a call which sent nothing used up, the exit code of an
// ended server forgotten by a restart that failed before its process was made, a next-call
// time-out that a callback handler's own request does not get, an Init that the replay sends
// twice to a new server, a neighbour that connects to the application's own server first, and
// one that signals the ready event.
#include "pipe_client.h"
#include "process.h"
#include "service_control.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <winternl.h>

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

// An application's open of a local server run on another thread, whose driver's start-up is held
// (XEDA_TEST_DRIVER_HOLD) until Release: meanwhile the test plays a neighbour of the same user
// that sees the new XEDASVR process.
class HeldStart
{
public:
    HeldStart()
    {
        snprintf(m_szHold, sizeof m_szHold, "xeda-review-hold-%lu", GetCurrentProcessId());
        m_hold.Reset(CreateEventA(nullptr, TRUE, FALSE, m_szHold));
        m_connection.SetOption(XEDA_OPTION_CONNECT_TIMEOUT, 3000);
        m_connection.SetOption(XEDA_OPTION_START_TIMEOUT, c_dwTimeout);
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", m_szHold);
        m_done.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        m_application = std::thread([this] {
            m_nOpened = m_connection.OpenLocal("XEDA_TestDriver", BinDir(), 2);
            SetEvent(m_done.Get());
        });
        for (DWORD dwStart = GetTickCount(); !m_dwServer && GetTickCount() - dwStart < c_dwTimeout; Sleep(10))
            m_dwServer = ChildProcessId(GetCurrentProcessId(), "XEDASVR.exe");
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", nullptr);
    }
    ~HeldStart() { Opened(); }
    HeldStart(const HeldStart&) = delete;
    HeldStart& operator=(const HeldStart&) = delete;

    // The server that the library started, 0 when none was seen within the time-out.
    DWORD Server() const { return m_dwServer; }
    // Lets the driver's start-up go on.
    void Release() { SetEvent(m_hold.Get()); }
    // Set once the open has returned.
    HANDLE Done() const { return m_done.Get(); }
    // Lets it go on and waits for the open, which the start and connect time-outs bound; its
    // result.
    int32_t Opened()
    {
        Release();
        if (m_application.joinable())
            m_application.join();
        return m_nOpened;
    }
    std::string ErrorText() const { return m_connection.ErrorText(); }

private:
    char m_szHold[64] = "";
    KernelHandle m_hold;
    KernelHandle m_done;
    xeda::Connection m_connection;
    int32_t m_nOpened = -1;
    std::thread m_application;
    DWORD m_dwServer = 0;
};

// A neighbour of the same user connects to the pipe of the application's own local server
// while the server loads its driver, before the library does. The library started that server
// for itself alone: a pipe already taken is another process's doing, and the open should end
// the server at once and say so, not wait out the connect time-out as for a busy service while
// the neighbour talks to the application's driver.
TEST(ClientReview, ANeighbourThatConnectsToTheLocalServerFirstIsNamedAtOnce)
{
    HeldStart start;
    ASSERT_NE(start.Server(), 0u) << "the library started no XEDASVR within " << c_dwTimeout << " ms";
    PipeClient neighbour;
    bool bConnected = false;
    for (DWORD dwStart = GetTickCount(); !bConnected && GetTickCount() - dwStart < c_dwTimeout; Sleep(10))
        bConnected = neighbour.Open(start.Server(), 0, 10000) == 1;
    ASSERT_TRUE(bConnected) << "the neighbour could not connect to process " << start.Server() << "'s pipe";
    start.Release();
    PipeMessage reply;
    PipeMessage request = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_GET_VERSION);
    int cbReply = neighbour.Transact(&request, XEDAPROTO_GET_VERSION_BYTES, reply);
    EXPECT_EQ(start.Opened(), XEDA_E_PIPE_TAKEN)
        << start.ErrorText() << "; meanwhile the application's server answered the neighbour's GetVersion with "
        << cbReply << " bytes";
}

// The command line of a process of the same bitness, read from its process parameters.
std::wstring CommandLineOf(DWORD dwProcessId)
{
    KernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, dwProcessId));
    PROCESS_BASIC_INFORMATION basic = {};
    PEB peb = {};
    RTL_USER_PROCESS_PARAMETERS parameters = {};
    if (!process ||
        NtQueryInformationProcess(process.Get(), ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0 ||
        !ReadProcessMemory(process.Get(), basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
        !ReadProcessMemory(process.Get(), peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
        return L"";
    std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
    if (!ReadProcessMemory(process.Get(), parameters.CommandLine.Buffer, &line[0], parameters.CommandLine.Length, nullptr))
        return L"";
    return line;
}

// The ready event's random name is no secret from a process of the same user: XEDASVR gets it
// on its command line, which that process reads. A neighbour that sets it before the server has
// made its pipe costs nothing: the library waits for the pipe, and the open succeeds.
TEST(ClientReview, ANeighbourThatSetsTheReadyEventEarlyDoesNotFailTheOpen)
{
    HeldStart start;
    ASSERT_NE(start.Server(), 0u) << "the library started no XEDASVR within " << c_dwTimeout << " ms";
    std::wstring line = CommandLineOf(start.Server());
    ASSERT_FALSE(line.empty()) << "the command line of process " << start.Server() << " could not be read";
    std::wstring name = line.substr(line.find_last_of(L' ') + 1);
    KernelHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    ASSERT_TRUE(ready && SetEvent(ready.Get())) << "the neighbour could not set the ready event";
    // While the driver's start-up is held, the server has no pipe: the open goes on waiting.
    EXPECT_EQ(WaitForSingleObject(start.Done(), 500), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the open ended before the server made its pipe: " << start.ErrorText();
    EXPECT_EQ(start.Opened(), XEDA_OK) << start.ErrorText();
}

} // namespace
