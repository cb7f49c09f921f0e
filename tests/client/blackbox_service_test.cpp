// Service instances opened as an application's author opens them, knowing only the client
// library's header and guide: real instances installed with "XEDASVR.exe -i", Wine's service
// manager, the test driver, hostile neighbours and odd moments included.
#include <windows.h>

#include "connection_calls.h"
#include "xedaclient.h"
#include "handle_owner.h"
#include "process.h"
#include "service_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

using xeda_test::BinDir;
using xeda_test::ErrorTextOf;
using xeda_test::InvokeOn;
using xeda_test::LastErrorOf;
using xeda_test::ServerProcessOf;
using xeda_test::ChildProcess;
using xeda_test::ServiceReport;
using xeda_test::TestService;

const int32_t c_nVersion = 2;

// One connection, destroyed at the end.
struct Connection
{
    xeda_connection* p = nullptr;
    Connection() { xeda_create(&p); }
    ~Connection()
    {
        if (p)
            xeda_destroy(p);
    }
    std::string ErrorText() const { return ErrorTextOf(p); }
    xeda_error_info LastError() const { return LastErrorOf(p); }
    int32_t Open(uint32_t nInstance, const char* szLibName = "XEDA_TestDriver", int32_t nVersion = c_nVersion)
    {
        return xeda_open_service(p, nInstance, szLibName, BinDir().c_str(), nullptr, nVersion);
    }
    int32_t Echo(const char* szText, std::string& echo)
    {
        char szEcho[XEDAPROTO_MAX_RESULT + 1] = "";
        int32_t nResult = xeda_echo(p, szText, szEcho, sizeof szEcho);
        echo = szEcho;
        return nResult;
    }
    int32_t Invoke(const char* szInstruction, std::string& result) { return InvokeOn(p, szInstruction, result); }
    DWORD ServerProcess() const { return ServerProcessOf(p); }
};

// Each case installs an instance of its own number, removed at its end.
class BlackboxService : public ::testing::Test
{
protected:
    void Install(int nInstance)
    {
        m_nInstance = nInstance;
        m_service.reset(new TestService(nInstance));
        ASSERT_TRUE(m_service->Created()) << "install of instance " << nInstance;
        ASSERT_EQ(SERVICE_STOPPED, m_service->Query().dwState);
    }
    // Installs the instance and opens it on a connection given one option.
    void InstallAndOpen(Connection& connection, int nInstance, int32_t nOption, uint32_t dwValue)
    {
        ASSERT_NO_FATAL_FAILURE(Install(nInstance));
        ASSERT_EQ(XEDA_OK, xeda_set_option(connection.p, nOption, dwValue));
        ASSERT_EQ(XEDA_OK, connection.Open(static_cast<uint32_t>(nInstance))) << connection.ErrorText();
    }
    // Waits up to dwMilliseconds for the instance to reach the state; the states seen on failure.
    ::testing::AssertionResult ReachesState(DWORD dwState, DWORD dwMilliseconds = 60000)
    {
        std::vector<ServiceReport> seen;
        if (m_service->RecordUntil(dwState, seen, dwMilliseconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "instance " << m_nInstance << " did not reach state " << dwState
                                             << " within " << dwMilliseconds << " ms; seen "
                                             << xeda_test::Describe(seen);
    }
    // Starts the instance as another application would, and waits until its pipe exists.
    ::testing::AssertionResult StartFromOutside(int32_t nVersion = c_nVersion, const char* szLibName = "XEDA_TestDriver")
    {
        if (!m_service->Start({std::to_string(nVersion), BinDir(), szLibName, BinDir()}))
            return ::testing::AssertionFailure() << "StartService: " << GetLastError();
        ::testing::AssertionResult running = ReachesState(SERVICE_RUNNING);
        if (!running)
            return running;
        std::string pipe = "\\\\.\\Pipe\\" + std::to_string(m_nInstance);
        for (DWORD dwStart = GetTickCount(); GetTickCount() - dwStart < 30000; Sleep(20))
            if (WaitNamedPipeA(pipe.c_str(), 0) || GetLastError() == ERROR_SEM_TIMEOUT)
                return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the pipe " << pipe << " did not appear within 30 s";
    }

    int m_nInstance = 0;
    std::unique_ptr<TestService> m_service;
};

TEST_F(BlackboxService, StoppedInstanceIsStartedServedAndStopsAfterTheConnection)
{
    Install(4700);
    Connection connection;
    ASSERT_EQ(XEDA_OK, connection.Open(4700)) << connection.ErrorText();
    EXPECT_EQ(SERVICE_RUNNING, m_service->Query().dwState);
    EXPECT_EQ(m_service->QueryProcessId(), connection.ServerProcess());
    std::string echo;
    EXPECT_EQ(XEDA_OK, connection.Echo("hello", echo)) << connection.ErrorText();
    EXPECT_EQ("hello", echo);
    int32_t nVersion = 0;
    EXPECT_EQ(XEDA_OK, xeda_get_version(connection.p, &nVersion));
    EXPECT_EQ(c_nVersion, nVersion);
    std::string cwd;
    EXPECT_EQ(XEDA_OK, connection.Invoke("cwd", cwd));
    EXPECT_NE(std::string::npos, cwd.find("bin")) << "the installation folder is the current folder: " << cwd;
    EXPECT_EQ(XEDA_OK, xeda_disconnect(connection.p)) << connection.ErrorText();
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 5000));
    // The connection is closed; a second open starts the instance again.
    EXPECT_EQ(XEDA_E_NOT_OPEN, connection.Echo("after", echo));
    ASSERT_EQ(XEDA_OK, connection.Open(4700)) << connection.ErrorText();
    EXPECT_EQ(XEDA_OK, connection.Echo("again", echo)) << connection.ErrorText();
    EXPECT_EQ(XEDA_OK, xeda_shutdown(connection.p)) << connection.ErrorText();
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 5000));
}

TEST_F(BlackboxService, RunningInstanceIsConnectedWithoutAStart)
{
    Install(4701);
    ASSERT_TRUE(StartFromOutside());
    DWORD dwProcessId = m_service->QueryProcessId();
    ASSERT_NE(0u, dwProcessId);
    Connection connection;
    // A driver name that the running instance does not have: it is connected to as it is.
    ASSERT_EQ(XEDA_OK, connection.Open(4701, "XEDA_NoSuchDriver")) << connection.ErrorText();
    EXPECT_EQ(dwProcessId, connection.ServerProcess());
    std::string echo;
    EXPECT_EQ(XEDA_OK, connection.Echo("running", echo)) << connection.ErrorText();
    EXPECT_EQ(XEDA_OK, xeda_disconnect(connection.p));
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 5000));
}

TEST_F(BlackboxService, RunningInstanceOfAnotherVersionIsAMismatchWithBothNumbers)
{
    Install(4702);
    ASSERT_TRUE(StartFromOutside(7));
    Connection connection;
    ASSERT_EQ(XEDA_E_VERSION_MISMATCH, connection.Open(4702, "XEDA_TestDriver", 8)) << connection.ErrorText();
    xeda_error_info info = connection.LastError();
    EXPECT_EQ(XEDA_E_VERSION_MISMATCH, info.nResult);
    EXPECT_EQ(7, info.nServerVersion);
    EXPECT_EQ(8, info.nAskedVersion);
    std::string text = connection.ErrorText();
    EXPECT_NE(std::string::npos, text.find('7')) << text;
    EXPECT_NE(std::string::npos, text.find('8')) << text;
    std::string echo;
    EXPECT_EQ(XEDA_E_NOT_OPEN, connection.Echo("x", echo));
}

TEST_F(BlackboxService, MissingInstanceIsNamed)
{
    Connection connection;
    ASSERT_EQ(XEDA_E_NO_INSTANCE, connection.Open(4799)) << connection.ErrorText();
    std::string text = connection.ErrorText();
    EXPECT_NE(std::string::npos, text.find("Quendo XEDA Service - 4799")) << text;
    EXPECT_EQ(XEDA_E_NO_INSTANCE, connection.LastError().nResult);
}

// Arguments that are wrong before anything is started: refused, the instance left stopped.
TEST_F(BlackboxService, BadArgumentsStartNothing)
{
    Install(4703);
    std::string binDir = BinDir();
    std::string longFolder = "C:\\" + std::string(400, 'f');
    std::string longLibrary(400, 'l');
    struct Case
    {
        const char* szLabel;
        const char* szLibName;
        const char* szInstallDir;
        const char* szSearchDir;
    } aCases[] = {
        {"null library", nullptr, binDir.c_str(), nullptr},
        {"null installation folder", "XEDA_TestDriver", nullptr, nullptr},
        {"installation folder too long", "XEDA_TestDriver", longFolder.c_str(), nullptr},
        {"search folder too long", "XEDA_TestDriver", binDir.c_str(), longFolder.c_str()},
        {"library name too long", longLibrary.c_str(), binDir.c_str(), nullptr},
    };
    for (const Case& c : aCases)
    {
        Connection connection;
        EXPECT_EQ(XEDA_E_ARGUMENT, xeda_open_service(connection.p, 4703, c.szLibName, c.szInstallDir, c.szSearchDir,
                                                     c_nVersion))
            << c.szLabel << ": " << connection.ErrorText();
        EXPECT_EQ(SERVICE_STOPPED, m_service->Query().dwState) << c.szLabel << ": the instance was started";
    }
    EXPECT_EQ(XEDA_E_ARGUMENT, xeda_open_service(nullptr, 4703, "XEDA_TestDriver", binDir.c_str(), nullptr, c_nVersion));
}

// A start that the instance's own process fails: it stops during its start, with its exit code.
TEST_F(BlackboxService, InstanceThatStopsDuringItsStartIsNamed)
{
    Install(4704);
    struct Case
    {
        const char* szLibName;
        int32_t nExpected;
        const char* szInText; // what the text names
    } aCases[] = {
        {"XEDA_NoSuchDriver", XEDA_E_DRIVER_NOT_FOUND, "XEDA_NoSuchDriver"},
        {"XEDA_Broken_ImportsMissingDll", XEDA_E_SERVER_START_FAILED, ".dll"},
    };
    for (const Case& c : aCases)
    {
        Connection connection;
        EXPECT_EQ(c.nExpected, connection.Open(4704, c.szLibName)) << c.szLibName << ": " << connection.ErrorText();
        xeda_error_info info = connection.LastError();
        EXPECT_NE(0u, info.dwExitCode) << c.szLibName << ": the service's exit code";
        std::string text = connection.ErrorText();
        EXPECT_NE(std::string::npos, text.find(c.szInText)) << c.szLibName << ": " << text;
        EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 5000)) << c.szLibName;
        EXPECT_EQ(info.dwExitCode, m_service->Query().dwExitCode) << c.szLibName;
        std::string echo;
        EXPECT_EQ(XEDA_E_NOT_OPEN, connection.Echo("x", echo)) << c.szLibName;
    }
}

// The neighbour's pipe is there first: nothing reaches the neighbour, and the open names the
// taken pipe. A neighbour that allows one pipe instance keeps the instance from making its own,
// so that it stops during its start; one that allows more leaves the instance a pipe of its own.
class BlackboxServiceNeighbour : public BlackboxService, public ::testing::WithParamInterface<DWORD>
{
};

TEST_P(BlackboxServiceNeighbour, NeighbourThatMakesThePipeFirstGetsNothing)
{
    DWORD dwInstances = GetParam();
    int nInstance = dwInstances == 1 ? 4705 : 4715;
    Install(nInstance);
    std::string pipe = "\\\\.\\Pipe\\" + std::to_string(nInstance);
    KernelHandle squatter(CreateNamedPipeA(pipe.c_str(), PIPE_ACCESS_DUPLEX,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT, dwInstances, 4096,
                                           4096, 0, nullptr));
    ASSERT_TRUE(squatter.Valid()) << GetLastError();
    ConnectNamedPipe(squatter.Get(), nullptr);
    Connection connection;
    EXPECT_EQ(XEDA_E_PIPE_TAKEN, connection.Open(nInstance)) << connection.ErrorText();
    char buffer[4096];
    DWORD cbRead = 0;
    ConnectNamedPipe(squatter.Get(), nullptr);
    EXPECT_FALSE(ReadFile(squatter.Get(), buffer, sizeof buffer, &cbRead, nullptr) && cbRead > 0)
        << cbRead << " bytes reached the neighbour";
    if (dwInstances == 1)
    {
        EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 10000)) << "the instance could not make its pipe";
    }
}

INSTANTIATE_TEST_SUITE_P(PipeInstances, BlackboxServiceNeighbour, ::testing::Values(1u, PIPE_UNLIMITED_INSTANCES));

TEST_F(BlackboxService, SlowStartIsAStartTimeOutThatLeavesTheInstanceAsItIs)
{
    Install(4706);
    Connection connection;
    ASSERT_EQ(XEDA_OK, xeda_set_option(connection.p, XEDA_OPTION_START_TIMEOUT, 1000));
    ASSERT_EQ(XEDA_E_START_TIMEOUT, connection.Open(4706, "XEDA_SlowStartDriver")) << connection.ErrorText();
    EXPECT_EQ(SERVICE_START_PENDING, m_service->Query().dwState) << "the instance is left as it is";
    std::string text = connection.ErrorText();
    EXPECT_NE(std::string::npos, text.find("start")) << "the text gives the instance's state: " << text;
    // Once it runs, the next open connects to it as it is.
    ASSERT_TRUE(ReachesState(SERVICE_RUNNING, 20000));
    ASSERT_EQ(XEDA_OK, xeda_set_option(connection.p, XEDA_OPTION_START_TIMEOUT, 30000));
    ASSERT_EQ(XEDA_OK, connection.Open(4706, "XEDA_SlowStartDriver")) << connection.ErrorText();
    std::string echo;
    EXPECT_EQ(XEDA_OK, connection.Echo("late", echo)) << connection.ErrorText();
}

// A call that hangs with a short call time-out: the instance is stopped, the next call starts
// it anew and says so; after the restart limit, no more starts.
TEST_F(BlackboxService, HungCallStopsTheInstanceAndTheNextCallStartsItAnew)
{
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(InstallAndOpen(connection, 4707, XEDA_OPTION_RESTART_LIMIT, 1));
    DWORD dwFirst = connection.ServerProcess();
    ASSERT_EQ(XEDA_OK, xeda_set_option(connection.p, XEDA_OPTION_NEXT_CALL_TIMEOUT, 500));
    std::string result;
    EXPECT_EQ(XEDA_E_CALL_TIMEOUT, connection.Invoke("sleep 3000", result)) << connection.ErrorText();
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 30000)) << "the instance is stopped after the time-out";

    std::string echo;
    EXPECT_EQ(XEDA_STATE_LOST, connection.Echo("next", echo)) << connection.ErrorText();
    EXPECT_EQ("next", echo);
    DWORD dwSecond = connection.ServerProcess();
    EXPECT_NE(0u, dwSecond);
    EXPECT_NE(dwFirst, dwSecond);
    EXPECT_EQ(m_service->QueryProcessId(), dwSecond);
    EXPECT_EQ(XEDA_OK, connection.Echo("then", echo)) << "the loss is reported once: " << connection.ErrorText();

    ASSERT_EQ(XEDA_OK, xeda_set_option(connection.p, XEDA_OPTION_NEXT_CALL_TIMEOUT, 500));
    EXPECT_EQ(XEDA_E_UNSTABLE, connection.Invoke("sleep 3000", result)) << connection.ErrorText();
    EXPECT_EQ(XEDA_E_UNSTABLE, connection.Echo("later", echo)) << connection.ErrorText();
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 30000)) << "no instance is left running";
}

TEST_F(BlackboxService, InstanceThatEndsDuringACallIsStartedAnew)
{
    Install(4708);
    Connection connection;
    ASSERT_EQ(XEDA_OK, connection.Open(4708)) << connection.ErrorText();
    KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, connection.ServerProcess()));
    std::string result;
    EXPECT_EQ(XEDA_E_SERVER_ENDED, connection.Invoke("exit 5", result)) << connection.ErrorText();
    // Wine's service manager goes on showing an instance whose process ended unreported as running.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.Get(), 10000)) << "the instance's process has not ended";
    std::string echo;
    EXPECT_EQ(XEDA_STATE_LOST, connection.Echo("back", echo)) << connection.ErrorText();
    EXPECT_EQ("back", echo);
    EXPECT_EQ(SERVICE_RUNNING, m_service->Query().dwState);
}

TEST_F(BlackboxService, InstanceStoppedFromOutsideBetweenCallsIsStartedAnew)
{
    Install(4709);
    Connection connection;
    ASSERT_EQ(XEDA_OK, connection.Open(4709)) << connection.ErrorText();
    std::string echo;
    ASSERT_EQ(XEDA_OK, connection.Echo("before", echo)) << connection.ErrorText();
    ASSERT_TRUE(m_service->Control(SERVICE_CONTROL_STOP));
    ASSERT_TRUE(ReachesState(SERVICE_STOPPED, 30000));
    EXPECT_EQ(XEDA_STATE_LOST, connection.Echo("after", echo)) << connection.ErrorText();
    EXPECT_EQ("after", echo);
    EXPECT_EQ(SERVICE_RUNNING, m_service->Query().dwState);
    EXPECT_EQ(m_service->QueryProcessId(), connection.ServerProcess());
}

TEST_F(BlackboxService, RestartsOffEndTheConnectionWithServerEnded)
{
    Connection connection;
    ASSERT_NO_FATAL_FAILURE(InstallAndOpen(connection, 4710, XEDA_OPTION_RESTART, 0));
    DWORD dwProcessId = connection.ServerProcess();
    KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, dwProcessId));
    std::string result;
    EXPECT_EQ(XEDA_E_SERVER_ENDED, connection.Invoke("exit 5", result)) << connection.ErrorText();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.Get(), 10000)) << "the instance's process has not ended";
    std::string echo;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(XEDA_E_SERVER_ENDED, connection.Echo("after", echo)) << i << ": " << connection.ErrorText();
    // Wine's service manager still shows the ended process; a new start would show a new one.
    EXPECT_EQ(dwProcessId, m_service->QueryProcessId()) << "restarts off: an instance was started";
    EXPECT_EQ(XEDA_OK, xeda_disconnect(connection.p));
}

// Two applications open the same stopped instance at once: one is served first, the other
// waits while the pipe is busy and is served after it.
TEST_F(BlackboxService, TwoApplicationsRacingToOpenTheSameInstance)
{
    Install(4711);
    int32_t anOpened[2] = {-1, -1}, anEcho[2] = {-1, -1};
    std::string aText[2];
    auto application = [&](int i) {
        Connection connection;
        xeda_set_option(connection.p, XEDA_OPTION_CONNECT_TIMEOUT, 30000);
        anOpened[i] = connection.Open(4711);
        aText[i] = connection.ErrorText();
        std::string echo;
        anEcho[i] = connection.Echo("racer", echo);
        Sleep(500);
        xeda_disconnect(connection.p);
    };
    std::thread first(application, 0), second(application, 1);
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(XEDA_OK, anOpened[i]) << "application " << i << ": " << aText[i];
        EXPECT_EQ(XEDA_OK, anEcho[i]) << "application " << i;
    }
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 10000));
}

// The same race between two processes of an application.
TEST_F(BlackboxService, TwoProcessesRacingToOpenTheSameInstance)
{
    Install(4714);
    std::string program = BinDir() + "\\xeda_blackbox_service_app.exe";
    ChildProcess aClients[2];
    for (ChildProcess& client : aClients)
        ASSERT_TRUE(client.Start({program, "4714", BinDir(), "sleep 500"}));
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(aClients[i].Wait(90000)) << "application " << i << " did not end within 90 s";
        EXPECT_EQ(0u, aClients[i].ExitCode()) << "application " << i << ": " << aClients[i].Output();
    }
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 10000));
}

// Ending the connection at odd moments leaves no instance running.
TEST_F(BlackboxService, DestroyAndDisconnectAtOddMoments)
{
    Install(4712);
    {
        // Destroyed while open, without a disconnect.
        Connection connection;
        ASSERT_EQ(XEDA_OK, connection.Open(4712)) << connection.ErrorText();
        EXPECT_EQ(XEDA_OK, xeda_destroy(connection.p));
        connection.p = nullptr;
        EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 35000)) << "after destroy";
    }
    {
        // Another thread's destroy and disconnect during a call are refused.
        Connection connection;
        ASSERT_EQ(XEDA_OK, connection.Open(4712)) << connection.ErrorText();
        std::string result;
        std::thread call([&] { connection.Invoke("sleep 2000", result); });
        Sleep(500);
        EXPECT_EQ(XEDA_E_BUSY, xeda_disconnect(connection.p));
        EXPECT_EQ(XEDA_E_BUSY, xeda_destroy(connection.p));
        call.join();
        EXPECT_EQ("slept", result);
        EXPECT_EQ(XEDA_OK, xeda_disconnect(connection.p));
        EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 35000)) << "after disconnect";
    }
    {
        // Disconnected while lost after a time-out: no instance is started or left.
        Connection connection;
        ASSERT_EQ(XEDA_OK, connection.Open(4712)) << connection.ErrorText();
        ASSERT_EQ(XEDA_OK, xeda_set_option(connection.p, XEDA_OPTION_NEXT_CALL_TIMEOUT, 300));
        std::string result;
        EXPECT_EQ(XEDA_E_CALL_TIMEOUT, connection.Invoke("sleep 2000", result));
        EXPECT_EQ(XEDA_OK, xeda_disconnect(connection.p)) << connection.ErrorText();
        EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 35000)) << "after disconnect in the lost state";
        Sleep(500);
        EXPECT_EQ(SERVICE_STOPPED, m_service->Query().dwState) << "started again after the disconnect";
    }
    {
        // Stopped from outside, then disconnected: nothing is started for the disconnect.
        Connection connection;
        ASSERT_EQ(XEDA_OK, connection.Open(4712)) << connection.ErrorText();
        ASSERT_TRUE(m_service->Control(SERVICE_CONTROL_STOP));
        ASSERT_TRUE(ReachesState(SERVICE_STOPPED, 30000));
        EXPECT_EQ(XEDA_OK, xeda_disconnect(connection.p)) << connection.ErrorText();
        Sleep(500);
        EXPECT_EQ(SERVICE_STOPPED, m_service->Query().dwState);
    }
}

// The wrapper's OpenService keeps its name after <windows.h>, which made it a macro.
TEST_F(BlackboxService, WrapperOpensAStoppedInstance)
{
    Install(4713);
    xeda::Connection connection;
    ASSERT_EQ(XEDA_OK, connection.Created());
    ASSERT_EQ(XEDA_OK, connection.OpenService(4713, "XEDA_TestDriver", BinDir(), BinDir(), c_nVersion))
        << connection.ErrorText();
    std::string echo;
    EXPECT_EQ(XEDA_OK, connection.Echo("wrapped", echo)) << connection.ErrorText();
    EXPECT_EQ("wrapped", echo);
    EXPECT_EQ(XEDA_OK, connection.Shutdown());
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 5000));
}

// 32- and 64-bit applications open a stopped instance: this application of the library, and
// xedaclient --service N.
struct Application
{
    const char* szLabel;
    int nInstance;
    bool b64;
    bool bTool;
};

void PrintTo(const Application& application, std::ostream* pStream)
{
    *pStream << application.szLabel;
}

class BlackboxServiceApplication : public BlackboxService, public ::testing::WithParamInterface<Application>
{
};

TEST_P(BlackboxServiceApplication, ServesARunAgainstAStoppedInstance)
{
    const Application& application = GetParam();
    Install(application.nInstance);
    std::string binDir = BinDir();
    std::string instance = std::to_string(application.nInstance);
    std::vector<std::string> arguments;
    if (application.bTool)
        arguments = {binDir + "\\xedaclient.exe", "--service", instance, "--driver", "XEDA_TestDriver", "--driver-dir",
                     binDir, "invoke", "echo bitness", "shutdown"};
    else
        arguments = {(application.b64 ? xeda_test::Bin64Dir() : binDir) + "\\xeda_blackbox_service_app.exe", instance,
                     binDir, "echo bitness"};
    ChildProcess client;
    ASSERT_TRUE(client.Start(arguments)) << arguments[0];
    ASSERT_TRUE(client.Wait(90000)) << arguments[0] << " did not end within 90 s";
    EXPECT_EQ(0u, client.ExitCode()) << client.Output();
    EXPECT_NE(std::string::npos, client.Output().find("bitness")) << client.Output();
    EXPECT_TRUE(ReachesState(SERVICE_STOPPED, 10000));
}

INSTANTIATE_TEST_SUITE_P(Bits, BlackboxServiceApplication,
                         ::testing::Values(Application{"app32", 4730, false, false}, Application{"app64", 4731, true, false},
                                           Application{"xedaclient32", 4732, false, true}),
                         [](const ::testing::TestParamInfo<Application>& info) { return std::string(info.param.szLabel); });

} // namespace
