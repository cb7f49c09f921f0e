// xeda_open_service on real instances that "XEDASVR.exe -i" installs with Wine's service control
// manager: a stopped instance started with its start arguments, a running one connected to,
// the failures of a start named, a hung or ended instance started anew, and a neighbour that
// holds the instance's pipe.
#include "pipe_client.h"
#include "service_open_fixture.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

class ServiceOpen : public ServiceOpenTest
{
protected:
    ServiceOpen() : ServiceOpenTest(4301) {}
};

TEST_F(ServiceOpen, StartsAStoppedInstanceWithItsArgumentsAndItStopsAfterTheConnection)
{
    ASSERT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_EQ(Open(), XEDA_OK) << ErrorText();
    // Its process serves the connection; the driver came from the search folder, the
    // installation folder is its current folder (where its log is), and it has the version.
    EXPECT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(ServerProcess(), m_service.QueryProcessId());
    EXPECT_EQ(DriverEvents(m_folder, "attach"), 1u);
    int32_t nVersion = 0;
    EXPECT_EQ(xeda_get_version(m_p, &nVersion), XEDA_OK) << ErrorText();
    EXPECT_EQ(nVersion, c_nVersion);
    std::string result;
    EXPECT_EQ(Invoke("echo from the service", result), XEDA_OK) << ErrorText();
    EXPECT_EQ(result, "from the service");

    EXPECT_EQ(xeda_shutdown(m_p), XEDA_OK) << ErrorText();
    EXPECT_TRUE(StoppedWithin(c_dwTimeout));
    EXPECT_EQ(m_service.Query().dwExitCode, 0u);
}

TEST_F(ServiceOpen, ConnectsToARunningInstanceWithoutAStart)
{
    ASSERT_TRUE(m_service.Start({"7", BinDir(), "XEDA_TestDriver", m_folder.Path()})) << GetLastError();
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(m_service.RecordUntil(SERVICE_RUNNING, seen)) << Describe(seen);
    DWORD dwProcessId = m_service.QueryProcessId();

    ASSERT_EQ(Open(), XEDA_OK) << ErrorText();
    EXPECT_EQ(ServerProcess(), dwProcessId);
    std::string result;
    EXPECT_EQ(Invoke("echo again", result), XEDA_OK) << ErrorText();
    EXPECT_EQ(DriverEvents(m_folder, "attach"), 1u) << "the instance was started twice";
    // Closing the connection ends the instance's one connection: the library waits for its stop.
    EXPECT_EQ(xeda_disconnect(m_p), XEDA_OK) << ErrorText();
    EXPECT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));
}

// Another application's connection holds the running instance's pipe: the instance is everyone's
// to open, so that busy pipe is waited for up to the connect time-out, not taken for a squatter,
// and the instance goes on serving the other application.
TEST_F(ServiceOpen, ARunningInstanceThatAnotherApplicationHoldsIsWaitedFor)
{
    ASSERT_TRUE(m_service.Start({"7", BinDir(), "XEDA_TestDriver", m_folder.Path()})) << GetLastError();
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(m_service.RecordUntil(SERVICE_RUNNING, seen)) << Describe(seen);
    PipeClient other;
    bool bConnected = false;
    for (DWORD dwStart = GetTickCount(); !bConnected && GetTickCount() - dwStart < c_dwTimeout; Sleep(10))
        bConnected = other.Open(static_cast<DWORD>(m_nInstance), 0, c_dwTimeout) == 1;
    ASSERT_TRUE(bConnected) << "the other application could not connect to instance " << m_nInstance;

    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_CONNECT_TIMEOUT, 1000), XEDA_OK);
    EXPECT_EQ(Open(), XEDA_E_CONNECT_TIMEOUT) << ErrorText();
    EXPECT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_RUNNING));
    PipeMessage reply;
    PipeMessage request = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_GET_VERSION);
    EXPECT_EQ(other.Transact(&request, XEDAPROTO_GET_VERSION_BYTES, reply), XEDAPROTO_GET_VERSION_BYTES)
        << "the instance no longer serves the other application";
    other.Disconnect();
    EXPECT_TRUE(StoppedWithin(c_dwTimeout));
}

TEST_F(ServiceOpen, FromA64BitApplication)
{
    ChildProcess open;
    ASSERT_TRUE(open.Start({Bin64Dir() + "\\xeda_open_service.exe", std::to_string(m_nInstance), "XEDA_TestDriver",
                            m_folder.Path(), BinDir(), "sixty-four"}));
    ASSERT_TRUE(open.Wait(c_dwTimeout)) << "the 64-bit session did not end within " << c_dwTimeout << " ms";
    EXPECT_EQ(open.Output(), "0 0\r\ninvoke 0: sixty-four\r\nshutdown 0\r\n");
    EXPECT_TRUE(StoppedWithin(c_dwTimeout));
    EXPECT_EQ(DriverEvents(m_folder, "attach"), 1u);
}

// The failures of an open, each with its code, its text and the instance's exit code.
struct OpenFailure
{
    const char* szName;
    int nInstance;
    const char* szLibName;
    DWORD dwStartTimeoutMs;
    int32_t nResult;
    DWORD dwExitCode;
    DWORD dwState; // the instance's state after the open
    DWORD dwLaterState; // and the one that it reaches by itself
    const char* szText;
};

void PrintTo(const OpenFailure& failure, std::ostream* pOut)
{
    *pOut << failure.szName;
}

const OpenFailure c_aOpenFailures[] = {
    {"DriverNotFound", 4302, "XEDA_NoSuchDriver", 30000, XEDA_E_DRIVER_NOT_FOUND, ERROR_MOD_NOT_FOUND,
     SERVICE_STOPPED, SERVICE_STOPPED,
     "stopped during its start with exit code 126: it could not load the driver \"XEDA_NoSuchDriver\": there is no "
     "such library"},
    {"LibraryThatTheDriverNeeds", 4303, "XEDA_Broken_ImportsMissingDll", 30000, XEDA_E_SERVER_START_FAILED,
     ERROR_MOD_NOT_FOUND, SERVICE_STOPPED, SERVICE_STOPPED,
     "XEDA_Broken_ImportsMissingDll.dll: the library \"XEDA_MissingHelper.dll\" that it imports is"},
    // The slow driver's load takes 3 s; the instance is left as it is, and runs when it is done.
    {"StartTimeOut", 4304, "XEDA_SlowStartDriver", 1000, XEDA_E_START_TIMEOUT, 0, SERVICE_START_PENDING, SERVICE_RUNNING,
     "did not run with its pipe \\\\.\\Pipe\\4304 within 1000 ms; it is left as it is, start pending"},
};

class ServiceOpenFailure : public ServiceOpenTest, public ::testing::WithParamInterface<OpenFailure>
{
protected:
    ServiceOpenFailure() : ServiceOpenTest(GetParam().nInstance) {}
};

TEST_P(ServiceOpenFailure, IsNamedWithItsExitCode)
{
    const OpenFailure& failure = GetParam();
    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_START_TIMEOUT, failure.dwStartTimeoutMs), XEDA_OK);
    EXPECT_EQ(Open(failure.szLibName), failure.nResult) << ErrorText();
    EXPECT_EQ(m_service.Query().dwState, failure.dwState);
    xeda_error_info info = {};
    ASSERT_EQ(xeda_last_error(m_p, &info), XEDA_OK);
    EXPECT_EQ(info.dwExitCode, failure.dwExitCode);
    EXPECT_NE(ErrorText().find(m_service.Name()), std::string::npos) << ErrorText();
    EXPECT_NE(ErrorText().find(failure.szText), std::string::npos) << ErrorText();
    int32_t nVersion = 0;
    EXPECT_EQ(xeda_get_version(m_p, &nVersion), XEDA_E_NOT_OPEN);
    std::vector<ServiceReport> seen;
    EXPECT_TRUE(m_service.RecordUntil(failure.dwLaterState, seen, c_dwTimeout)) << Describe(seen);
}

INSTANTIATE_TEST_SUITE_P(Cases, ServiceOpenFailure, ::testing::ValuesIn(c_aOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) { return info.param.szName; });

TEST(ServiceOpenNoInstance, NamesTheServiceThatIsNotInstalled)
{
    xeda_connection* p = nullptr;
    ASSERT_EQ(xeda_create(&p), XEDA_OK);
    EXPECT_EQ(xeda_open_service(p, 4399, "XEDA_TestDriver", BinDir().c_str(), nullptr, c_nVersion), XEDA_E_NO_INSTANCE);
    char szText[1024] = "";
    xeda_error_text(p, szText, sizeof szText);
    EXPECT_NE(std::string(szText).find("there is no service instance \"" + InstanceName(4399) + "\""),
              std::string::npos)
        << szText;
    xeda_destroy(p);
}

class ServiceRecovery : public ServiceOpenTest
{
protected:
    ServiceRecovery() : ServiceOpenTest(4311) {}
};

// A call that runs over its time-out stops the instance; the next call starts it anew with the
// same arguments and reports the lost state; the loss after the restart limit ends it all.
TEST_F(ServiceRecovery, HungCallStopsTheInstanceAndTheNextCallStartsItAnew)
{
    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_RESTART_LIMIT, 1), XEDA_OK);
    ASSERT_EQ(Open(), XEDA_OK) << ErrorText();
    DWORD dwFirst = ServerProcess();
    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_CALL_TIMEOUT, 300), XEDA_OK);
    std::string result;
    EXPECT_EQ(Invoke("sleep 1500", result), XEDA_E_CALL_TIMEOUT) << ErrorText();
    EXPECT_NE(ErrorText().find("was stopped; the next call starts it anew"), std::string::npos) << ErrorText();
    EXPECT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));

    int32_t nVersion = 0;
    EXPECT_EQ(xeda_get_version(m_p, &nVersion), XEDA_STATE_LOST) << ErrorText();
    EXPECT_EQ(nVersion, c_nVersion);
    EXPECT_NE(ServerProcess(), dwFirst);
    EXPECT_EQ(ServerProcess(), m_service.QueryProcessId());
    EXPECT_EQ(DriverEvents(m_folder, "attach"), 2u);

    EXPECT_EQ(Invoke("sleep 1500", result), XEDA_E_UNSTABLE) << ErrorText();
    EXPECT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(xeda_get_version(m_p, &nVersion), XEDA_E_UNSTABLE) << ErrorText();
    EXPECT_EQ(DriverEvents(m_folder, "attach"), 2u) << "an instance was started after the restart limit";
}

TEST_F(ServiceRecovery, InstanceThatEndsDuringACallIsStartedAnew)
{
    ASSERT_EQ(Open(), XEDA_OK) << ErrorText();
    DWORD dwFirst = ServerProcess();
    std::string result;
    EXPECT_EQ(Invoke("exit 3", result), XEDA_E_SERVER_ENDED) << ErrorText();
    EXPECT_NE(ErrorText().find("ended with exit code"), std::string::npos) << ErrorText();
    // Wine's manager goes on showing the instance as running with the ended process.
    EXPECT_EQ(Invoke("echo anew", result), XEDA_STATE_LOST) << ErrorText();
    EXPECT_EQ(result, "anew");
    EXPECT_NE(ServerProcess(), dwFirst);
    EXPECT_EQ(ServerProcess(), m_service.QueryProcessId());
    EXPECT_EQ(DriverEvents(m_folder, "attach"), 2u);
}

TEST_F(ServiceRecovery, WithRestartsOffTheLostInstanceIsNotStartedAgain)
{
    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_RESTART, 0), XEDA_OK);
    ASSERT_EQ(Open(), XEDA_OK) << ErrorText();
    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_NEXT_CALL_TIMEOUT, 300), XEDA_OK);
    std::string result;
    EXPECT_EQ(Invoke("sleep 1500", result), XEDA_E_CALL_TIMEOUT) << ErrorText();
    EXPECT_NE(ErrorText().find("was stopped, and is not started anew: restarts are off"), std::string::npos)
        << ErrorText();
    EXPECT_EQ(Invoke("echo again", result), XEDA_E_SERVER_ENDED) << ErrorText();
    EXPECT_NE(ErrorText().find("is not started anew: restarts are off; nothing was sent"), std::string::npos)
        << ErrorText();
    EXPECT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(DriverEvents(m_folder, "attach"), 1u);
}

// A process that makes the instance's pipe name first: the instance cannot make its pipe and
// stops, nothing connects to the neighbour's pipe, and the open fails with the pipe check's code.
class ServiceNeighbour : public ServiceOpenTest
{
protected:
    ServiceNeighbour() : ServiceOpenTest(4321) {}
};

TEST_F(ServiceNeighbour, ThatMadeThePipeFirstGetsNothing)
{
    KernelHandle connected(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    KernelHandle pipe(CreateNamedPipeA("\\\\.\\Pipe\\4321", PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 0, nullptr));
    ASSERT_TRUE(pipe.Valid()) << GetLastError();
    OVERLAPPED overlapped = {};
    overlapped.hEvent = connected.Get();
    ASSERT_FALSE(ConnectNamedPipe(pipe.Get(), &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING)) << "a client came before the open";

    EXPECT_EQ(Open(), XEDA_E_PIPE_TAKEN) << ErrorText();
    EXPECT_NE(ErrorText().find("another process holds the pipe \\\\.\\Pipe\\4321 that service instance"),
              std::string::npos)
        << ErrorText();
    EXPECT_EQ(WaitForSingleObject(connected.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "a client connected to the neighbour's pipe";
    EXPECT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));
    CancelIo(pipe.Get());
}

} // namespace
