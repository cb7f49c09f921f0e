// "-s": instances of the real XEDASVR.exe started by Wine's service control manager with start
// arguments, their status reports as the manager shows them, one client each over the real
// pipe, and the stop, pause, continue and interrogate controls.
#include "driver_builds.h"
#include "dump_files.h"
#include "hang_dump.h"
#include "local_server.h"
#include "process.h"
#include "service_control.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stddef.h>
#include <stdio.h>
#include <string>
#include <thread>
#include <vector>

using namespace xeda_test;

namespace
{

const DWORD c_dwWaitMs = 60000;
const ServiceReport c_startPending = {SERVICE_START_PENDING, 0, 60000};
const ServiceReport c_running = {SERVICE_RUNNING, 0, 0};
const ServiceReport c_stopPending = {SERVICE_STOP_PENDING, 0, 60000};
const ServiceReport c_stopped = {SERVICE_STOPPED, 0, 0};

ServiceReport Stopped(DWORD dwExitCode)
{
    return {SERVICE_STOPPED, dwExitCode, 0};
}

// The manager shows nothing but the stopped state once the service has reported it: no report
// of the control handler came after the service's own.
::testing::AssertionResult NothingAfterStopped(const std::vector<ServiceReport>& seen)
{
    auto stopped = std::find_if(seen.begin(), seen.end(),
                                [](const ServiceReport& report) { return report.dwState == SERVICE_STOPPED; });
    if (stopped == seen.end())
        return ::testing::AssertionFailure() << "never stopped: " << Describe(seen);
    for (auto later = stopped; later != seen.end(); ++later)
        if (later->dwState != SERVICE_STOPPED)
            return ::testing::AssertionFailure() << *later << " after " << *stopped << ": " << Describe(seen);
    return ::testing::AssertionSuccess();
}

// Requests of the instance's client, sent without waiting for their replies.
bool SendRequest(PipeClient& client, const char* szClass, const char* szMethod)
{
    PipeMessage request = MakeRequest(szClass, szMethod);
    return Send(client, &request, XEDAPROTO_HEADER_BYTES);
}

bool SendInvoke(PipeClient& client, const std::string& instruction)
{
    InvokeRequest request = MakeInvoke(instruction);
    return Send(client, &request.record, request.cbRecord);
}

// The result text of an Invoke, or "(no reply)".
std::string Invoke(PipeClient& client, const std::string& instruction)
{
    std::vector<BYTE> reply;
    if (!SendInvoke(client, instruction) || !Receive(client, reply))
        return "(no reply)";
    return MessageText(reply, XEDAPROTO_HEADER_BYTES);
}

// Makes the test driver's factories known and creates a named filter, whose destroy operation
// then faults when the server destroys it; the filter's handle, or 0.
DWORD CreateFilterThatFaultsWhenDestroyed(PipeClient& client)
{
    DWORD hFactory = 0;
    if (sscanf(Invoke(client, "register-filters").c_str(), "%lu,", &hFactory) != 1)
        return 0;
    PipeMessage request = MakeRequest("XEDA_Server", "CreateFilter");
    request.createFilter.hFactory = hFactory;
    std::vector<BYTE> reply;
    if (!Transact(client, &request, XEDAPROTO_CREATE_FILTER_BYTES, reply))
        return 0;
    if (Invoke(client, "arm filter-destroy illegal") != "armed filter-destroy")
        return 0;
    return static_cast<DWORD>(MessageNumber(reply, offsetof(PipeMessage, createFilter.hFilter)));
}

// An instance with the test driver, whose events go to a log in its own installation folder.
class ServiceRun
{
public:
    explicit ServiceRun(const std::string& name, const std::string& program = "XEDASVR.exe")
        : m_service(name, program)
    {
        FILE* pLog = fopen(m_folder.File("xeda_test_driver.log").c_str(), "w");
        if (pLog)
            fclose(pLog);
    }
    TestService& Service() { return m_service; }
    std::vector<std::string> DriverArguments(const char* szLibName = "XEDA_TestDriver") const
    {
        return {"2", BinDir(), szLibName, m_folder.Path()};
    }
    std::vector<std::string> DriverLog() const { return ReadLines(m_folder.File("xeda_test_driver.log")); }
    size_t DriverEvents(const std::string& event) const
    {
        std::vector<std::string> log = DriverLog();
        return static_cast<size_t>(std::count(log.begin(), log.end(), event));
    }
    bool WaitForDriverEvent(const std::string& event) const
    {
        DWORD dwStart = GetTickCount();
        while (DriverEvents(event) == 0)
        {
            if (GetTickCount() - dwStart > c_dwWaitMs)
                return false;
            Sleep(20);
        }
        return true;
    }
    std::string DescribeLog() const
    {
        std::string text;
        for (const std::string& line : DriverLog())
            text += line + " ";
        return "driver log: " + text;
    }

    // Starts it and records the reports up to the stopped or running state.
    bool StartAndRecord(const std::vector<std::string>& arguments, DWORD dwUntilState, std::vector<ServiceReport>& seen)
    {
        if (!m_service.Created() || !m_service.Start(arguments))
        {
            ADD_FAILURE() << "service \"" << m_service.Name() << "\" not started: error " << GetLastError();
            return false;
        }
        return m_service.RecordUntil(dwUntilState, seen);
    }

    // Waits for the end of the process (exit code 0) and reads the manager's last status. A
    // process that fails its start may be gone before the test could open it.
    void ExpectEnd(const ServiceReport& last, bool bMayBeGone = false)
    {
        DWORD dwExitCode = 0xDEAD;
        if (!bMayBeGone || m_service.ProcessKnown())
        {
            EXPECT_TRUE(m_service.WaitProcessExit(dwExitCode, c_dwWaitMs));
            EXPECT_EQ(dwExitCode, 0u);
        }
        EXPECT_EQ(m_service.Query(), last);
    }

private:
    TempFolder m_folder;
    TestService m_service;
};

// Controls sent from threads of their own, since a handler may hold ControlService for a
// while; joined at the end of the scope.
class ControlThreads
{
public:
    ~ControlThreads()
    {
        for (std::thread& thread : m_threads)
            thread.join();
    }
    void Send(const TestService& service, DWORD dwControl)
    {
        m_threads.emplace_back([&service, dwControl] { service.Control(dwControl); });
    }

private:
    std::vector<std::thread> m_threads;
};

// Starts the instance with the test driver, records its reports until it runs, and opens its
// pipe as the client.
::testing::AssertionResult StartAndConnect(ServiceRun& run, int nPipe, std::vector<ServiceReport>& seen,
                                           PipeClient& client)
{
    if (!run.StartAndRecord(run.DriverArguments(), SERVICE_RUNNING, seen))
        return ::testing::AssertionFailure() << "not running: " << Describe(seen);
    if (client.Open(nPipe) == -1)
        return ::testing::AssertionFailure() << "pipe " << nPipe << " not opened: error " << GetLastError();
    return ::testing::AssertionSuccess();
}

// Start arguments and service names that end the start.
struct StartFailure
{
    const char* szName;
    enum Arguments
    {
        None,
        Three,
        Driver,
        MissingDriver
    } arguments;
    DWORD dwExitCode;
    const char* szReport; // the service's own event-log report, if it makes one
};

class ServiceStartFailure : public ::testing::TestWithParam<StartFailure>
{
};

TEST_P(ServiceStartFailure, StopsWithItsExitCode)
{
    const StartFailure& c = GetParam();
    WineLog log(WineLog::ServicesLogPath());
    ServiceRun run(c.szName);
    std::vector<std::string> arguments;
    if (c.arguments == StartFailure::Three)
        arguments = {"2", "a", "b"};
    else if (c.arguments == StartFailure::Driver)
        arguments = run.DriverArguments();
    else if (c.arguments == StartFailure::MissingDriver)
        arguments = run.DriverArguments("XEDA_NoSuchDriver");
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(run.StartAndRecord(arguments, SERVICE_STOPPED, seen)) << Describe(seen);
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, Stopped(c.dwExitCode)})) << Describe(seen);
    run.ExpectEnd(Stopped(c.dwExitCode), true);
    if (c.szReport)
    {
        ASSERT_TRUE(log.WaitForEventReport(c.szReport, 10000)) << log.Describe();
        for (const std::string& report : log.EventReports())
        {
            if (report.find(c.szReport) != std::string::npos && c.dwExitCode != ERROR_MOD_NOT_FOUND)
            {
                EXPECT_NE(report.find("\nXEDASVR_Service.cpp:"), std::string::npos) << report;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Courses, ServiceStartFailure,
    ::testing::Values(StartFailure{"XEDA Test Service - 4101", StartFailure::None, 1002, "Invalid argument"},
                      StartFailure{"XEDA Test Service - 4102", StartFailure::Three, 1002, "Invalid argument"},
                      StartFailure{"XEDATestService4103", StartFailure::Driver, 1003, "Invalid SID"},
                      StartFailure{"XEDA Test Service 4104 -", StartFailure::Driver, 1003, "Invalid SID"},
                      StartFailure{"XEDA Test Service - 4105", StartFailure::MissingDriver, ERROR_MOD_NOT_FOUND,
                                   "ERROR 126> "}),
    [](const ::testing::TestParamInfo<StartFailure>& info) { return "Case" + std::to_string(info.index); });

// A connection that ends by itself: an Echo and the requests sent, then "Shutdown" or the
// client gone.
struct ConnectionCourse
{
    const char* szName;
    int nPipe;
    std::vector<std::pair<const char*, const char*>> requests;
    bool bShutdown;
    DWORD dwExitCode;
    bool bExtraArguments;
};

class ServiceConnection : public ::testing::TestWithParam<ConnectionCourse>
{
};

TEST_P(ServiceConnection, StopsWithTheServersLastError)
{
    const ConnectionCourse& c = GetParam();
    ServiceRun run(c.szName);
    std::vector<std::string> arguments = run.DriverArguments();
    if (c.bExtraArguments)
        arguments.insert(arguments.end(), {"extra", "more"});
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(run.StartAndRecord(arguments, SERVICE_RUNNING, seen)) << Describe(seen);
    {
        PipeClient client;
        ASSERT_EQ(client.Open(c.nPipe), 1) << client.LastError();
        // An Echo first, so that the server has taken the connection: a client that closed
        // before the server awaited it would fail the server's connect (232) instead.
        std::vector<BYTE> reply;
        ASSERT_TRUE(SendRequest(client, "XEDA_Server", "Echo"));
        ASSERT_TRUE(Receive(client, reply));
        for (const auto& request : c.requests)
        {
            ASSERT_TRUE(SendRequest(client, request.first, request.second));
            ASSERT_TRUE(Receive(client, reply));
        }
        if (c.bShutdown)
        {
            ASSERT_TRUE(SendRequest(client, "XEDA_Server", "Shutdown"));
        }
    }
    ASSERT_TRUE(run.Service().RecordUntil(SERVICE_STOPPED, seen)) << Describe(seen);
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, c_running, Stopped(c.dwExitCode)})) << Describe(seen);
    run.ExpectEnd(Stopped(c.dwExitCode));
    EXPECT_EQ(run.DriverEvents("clean"), 1u) << run.DescribeLog();
}

INSTANTIATE_TEST_SUITE_P(
    Courses, ServiceConnection,
    ::testing::Values(ConnectionCourse{"XEDA Test Service - 4111", 4111, {}, true, 0, false},
                      ConnectionCourse{"XEDA Test Service - 4112", 4112, {}, false, 109, false},
                      ConnectionCourse{"XEDA Test Service - 4113", 4113, {{"XEDA_Nothing", "Echo"}}, true, 1005, false},
                      ConnectionCourse{"XEDA Test Service - 4114", 4114, {{"XEDA_Server", "Nothing"}}, true, 1006, false},
                      // a filter factory handle of 0
                      ConnectionCourse{"XEDA Test Service - 4117", 4117, {{"XEDA_Server", "CreateFilter"}}, true, 1008, false},
                      // the number after the "-" is read as the standard conversion reads it
                      ConnectionCourse{"XEDA Test Service -  4115x", 4115, {}, true, 0, false},
                      ConnectionCourse{"XEDA Test Service - 4116", 4116, {}, true, 0, true}),
    [](const ::testing::TestParamInfo<ConnectionCourse>& info) { return "Case" + std::to_string(info.index); });

TEST(ServiceControl, PauseContinueAndInterrogateLeaveTheClientServed)
{
    ServiceRun run("XEDA Test Service - 4121");
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, 4121, seen, client));

    struct Step
    {
        DWORD dwControl;
        std::vector<ServiceReport> expected;
    };
    const Step aSteps[] = {
        {SERVICE_CONTROL_PAUSE, {c_running, {SERVICE_PAUSE_PENDING, 0, 60000}, {SERVICE_PAUSED, 0, 0}}},
        {SERVICE_CONTROL_CONTINUE, {{SERVICE_PAUSED, 0, 0}, {SERVICE_CONTINUE_PENDING, 0, 60000}, c_running}},
    };
    for (const Step& step : aSteps)
    {
        std::vector<ServiceReport> stepSeen;
        ASSERT_TRUE(run.Service().Control(step.dwControl));
        ASSERT_TRUE(run.Service().RecordUntil(step.expected.back().dwState, stepSeen)) << Describe(stepSeen);
        EXPECT_TRUE(SeenInOrder(stepSeen, step.expected)) << Describe(stepSeen);
        PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
        snprintf(echo.echo.szText, sizeof echo.echo.szText, "%s", "still served");
        std::vector<BYTE> reply;
        ASSERT_TRUE(Send(client, &echo, XEDAPROTO_ECHO_BYTES));
        ASSERT_TRUE(Receive(client, reply));
        EXPECT_EQ(MessageText(reply, 146), "still served");
    }

    // No report answers an interrogation: the manager keeps showing the running state.
    run.Service().Control(SERVICE_CONTROL_INTERROGATE);
    EXPECT_EQ(run.Service().Query(), c_running);

    ASSERT_TRUE(SendRequest(client, "XEDA_Server", "Shutdown"));
    ASSERT_TRUE(run.Service().RecordUntil(SERVICE_STOPPED, seen)) << Describe(seen);
    run.ExpectEnd(c_stopped);
}

// Where the service thread is when the stop control arrives.
enum class StopPoint
{
    WaitingForClient,
    WaitingForRequest,
    InsideDriverCall,
    WaitingForCallbackAnswer,
    InsideDriverCallStoppedTwice,
};

struct StopCase
{
    StopPoint point;
    int nInstance;
    // The test build whose stop handler pauses before and after its stop pending report: the
    // stopped report must still come last, also if the stop event were set before the report.
    bool bWideStopWindow;
};

std::string StopPointName(const ::testing::TestParamInfo<StopCase>& info)
{
    const char* aszNames[] = {"WaitingForClient", "WaitingForRequest", "InsideDriverCall", "WaitingForCallbackAnswer",
                              "InsideDriverCallStoppedTwice"};
    return std::string(aszNames[static_cast<int>(info.param.point)]) + (info.param.bWideStopWindow ? "WideStopWindow" : "");
}

class ServiceStop : public ::testing::TestWithParam<StopCase>
{
};

TEST_P(ServiceStop, StopsOnceAfterTheServeLoopHasEnded)
{
    const StopCase& c = GetParam();
    WineLog log(WineLog::ServicesLogPath());
    ServiceRun run("XEDA Test Service - " + std::to_string(c.nInstance),
                   c.bWideStopWindow ? "XEDASVR_StopWindow.exe" : "XEDASVR.exe");
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(run.StartAndRecord(run.DriverArguments(), SERVICE_RUNNING, seen)) << Describe(seen);

    PipeClient client;
    std::vector<BYTE> message;
    if (c.point != StopPoint::WaitingForClient)
    {
        ASSERT_EQ(client.Open(c.nInstance), 1) << client.LastError();
    }
    if (c.point == StopPoint::InsideDriverCall || c.point == StopPoint::InsideDriverCallStoppedTwice)
    {
        ASSERT_TRUE(SendInvoke(client, "sleep 3000"));
        ASSERT_TRUE(run.WaitForDriverEvent("sleep")) << run.DescribeLog();
    }
    if (c.point == StopPoint::WaitingForCallbackAnswer)
    {
        ASSERT_TRUE(SendInvoke(client, "callback are you there"));
        ASSERT_TRUE(Receive(client, message));
        ASSERT_EQ(MessageText(message, 0), "XEDA_Callback");
    }

    // The control handler answers a stop at once, after its stop pending report, and the
    // service thread finishes the stop when the driver call has returned: the second stop is
    // sent while the driver still sleeps.
    bool bStopped = false;
    {
        ControlThreads controls;
        controls.Send(run.Service(), SERVICE_CONTROL_STOP);
        if (c.point == StopPoint::InsideDriverCallStoppedTwice)
            controls.Send(run.Service(), SERVICE_CONTROL_STOP);
        bStopped = run.Service().RecordUntil(SERVICE_STOPPED, seen);
    }
    ASSERT_TRUE(bStopped) << Describe(seen);
    ASSERT_TRUE(run.Service().RecordUntilExit(seen)) << Describe(seen);
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, c_running, c_stopPending, c_stopped})) << Describe(seen);
    EXPECT_TRUE(NothingAfterStopped(seen));
    DWORD dwProcessId = run.Service().ProcessId();
    run.ExpectEnd(c_stopped);
    EXPECT_EQ(run.DriverEvents("clean"), 1u) << run.DescribeLog();
    // A stop is no failure: the pipe operation that it cut short is not reported.
    ASSERT_NE(dwProcessId, 0u);
    std::string process = "PID:" + std::to_string(dwProcessId) + " ";
    for (const std::string& report : log.EventReports())
        EXPECT_EQ(report.find(process), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Points, ServiceStop,
                         ::testing::Values(StopCase{StopPoint::WaitingForClient, 4131, false},
                                           StopCase{StopPoint::WaitingForRequest, 4132, false},
                                           StopCase{StopPoint::InsideDriverCall, 4133, false},
                                           StopCase{StopPoint::WaitingForCallbackAnswer, 4134, false},
                                           StopCase{StopPoint::InsideDriverCallStoppedTwice, 4135, false},
                                           StopCase{StopPoint::WaitingForRequest, 4137, true}),
                         StopPointName);

// The stop control is answered with its stop pending report while the driver call still
// runs; the stop itself ends when the call has returned.
TEST(ServiceStopAnswer, ComesBeforeTheDriverCallHasReturned)
{
    ServiceRun run("XEDA Test Service - 4136");
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, 4136, seen, client));
    ASSERT_TRUE(SendInvoke(client, "sleep 3000"));
    ASSERT_TRUE(run.WaitForDriverEvent("sleep")) << run.DescribeLog();

    DWORD dwError = 0xDEAD;
    EXPECT_TRUE(run.Service().Control(SERVICE_CONTROL_STOP, &dwError)) << "error " << dwError;
    EXPECT_EQ(run.Service().Query(), c_stopPending);
    EXPECT_EQ(run.DriverEvents("clean"), 0u) << "the driver call has returned already: " << run.DescribeLog();

    ASSERT_TRUE(run.Service().RecordUntil(SERVICE_STOPPED, seen)) << Describe(seen);
    run.ExpectEnd(c_stopped);
    EXPECT_EQ(run.DriverEvents("clean"), 1u) << run.DescribeLog();
}

// A stop while the service ends on its own (its driver still cleaning up) changes nothing:
// the service's own stopped report, with the refused request's code, stays the last.
TEST(ServiceStopLate, AfterTheServeLoopEndedOnItsOwn)
{
    ServiceRun run("XEDA Test Service - 4141");
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, 4141, seen, client));
    std::vector<BYTE> reply;
    ASSERT_TRUE(SendRequest(client, "XEDA_Nothing", "Echo"));
    ASSERT_TRUE(Receive(client, reply));
    ASSERT_TRUE(SendInvoke(client, "sleep-clean 3000"));
    ASSERT_TRUE(Receive(client, reply));
    ASSERT_TRUE(SendRequest(client, "XEDA_Server", "Shutdown"));
    ASSERT_TRUE(run.WaitForDriverEvent("clean")) << run.DescribeLog();

    bool bStopped = false;
    {
        ControlThreads controls;
        controls.Send(run.Service(), SERVICE_CONTROL_STOP);
        bStopped = run.Service().RecordUntil(SERVICE_STOPPED, seen);
    }
    ASSERT_TRUE(bStopped) << Describe(seen);
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, c_running, Stopped(1005)})) << Describe(seen);
    run.ExpectEnd(Stopped(1005));
    EXPECT_EQ(run.DriverEvents("clean"), 1u) << run.DescribeLog();
}

// A filter still alive at the end, whose destroy operation faults (an illegal instruction,
// which every processor raises faithfully): the catch-all report, then the one stopped report,
// whether a stop or the client's "Shutdown" ends the service.
struct EndFaultCase
{
    const char* szLabel;
    int nInstance;
    bool bStopControl;
};

class ServiceEndFault : public ::testing::TestWithParam<EndFaultCase>
{
};

TEST_P(ServiceEndFault, GivesTheCatchAllReportAndTheStoppedReport)
{
    const EndFaultCase& c = GetParam();
    WineLog log(WineLog::ServicesLogPath());
    ServiceRun run("XEDA Test Service - " + std::to_string(c.nInstance));
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, c.nInstance, seen, client));
    ASSERT_NE(CreateFilterThatFaultsWhenDestroyed(client), 0u);

    bool bStopped = false;
    {
        ControlThreads controls;
        if (c.bStopControl)
            controls.Send(run.Service(), SERVICE_CONTROL_STOP);
        else
            EXPECT_TRUE(SendRequest(client, "XEDA_Server", "Shutdown"));
        bStopped = run.Service().RecordUntil(SERVICE_STOPPED, seen, 20000);
    }
    ASSERT_TRUE(bStopped) << Describe(seen) << "\n" << log.Describe();
    std::vector<ServiceReport> expected = {c_startPending, c_running, c_stopped};
    if (c.bStopControl)
        expected.insert(expected.begin() + 2, c_stopPending);
    EXPECT_TRUE(SeenInOrder(seen, expected)) << Describe(seen);
    run.ExpectEnd(c_stopped);
    EXPECT_TRUE(log.WaitForEventReport("XEDASVR_Service.cpp:", 10000)) << log.Describe();
    size_t cCatchAll = 0;
    for (const std::string& report : log.EventReports())
        cCatchAll += report.find("\nXEDASVR_Service.cpp:") != std::string::npos && report.find(" ()") != std::string::npos;
    EXPECT_EQ(cCatchAll, 1u) << log.Describe();
}

INSTANTIATE_TEST_SUITE_P(Ends, ServiceEndFault,
                         ::testing::Values(EndFaultCase{"StopControl", 4151, true},
                                           EndFaultCase{"Shutdown", 4152, false}),
                         [](const ::testing::TestParamInfo<EndFaultCase>& info) { return info.param.szLabel; });

// A driver that calls back from its clean-up after "Shutdown", to a client that never answers:
// a stop ends the callback's wait, the clean-up goes on, and the service stops with its own
// report. A pause meanwhile is refused.
TEST(ServiceStopDuringCleanUp, EndsTheCallbacksWait)
{
    ServiceRun run("XEDA Test Service - 4153");
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, 4153, seen, client));
    ASSERT_EQ(Invoke(client, "callback-clean"), "");
    ASSERT_TRUE(SendRequest(client, "XEDA_Server", "Shutdown"));
    std::vector<BYTE> message;
    ASSERT_TRUE(Receive(client, message));
    ASSERT_EQ(MessageText(message, XEDAPROTO_HEADER_BYTES), "clean?") << "the clean-up's callback message";

    run.Service().Control(SERVICE_CONTROL_PAUSE);
    EXPECT_EQ(run.Service().Query(), c_running) << "a pause while the service ends is refused";

    bool bStopped = false;
    {
        ControlThreads controls;
        controls.Send(run.Service(), SERVICE_CONTROL_STOP);
        bStopped = run.Service().RecordUntil(SERVICE_STOPPED, seen, 20000);
    }
    ASSERT_TRUE(bStopped) << Describe(seen) << "\n" << run.DescribeLog();
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, c_running, c_stopped})) << Describe(seen);
    run.ExpectEnd(c_stopped);
    EXPECT_EQ(run.DriverEvents("clean-call=-1"), 1u) << run.DescribeLog();
}

// A pause or continue whose handler has looked at the phase (the test build then pauses before
// and after its reports) while the service ends by itself: its reports come before the
// stopped report, or not at all. The service thread is held in a driver call for half the
// handler's pause, so that it ends while the handler waits.
struct ControlRaceCase
{
    const char* szLabel;
    int nInstance;
    DWORD dwControl;
};

class ServiceControlRace : public ::testing::TestWithParam<ControlRaceCase>
{
};

TEST_P(ServiceControlRace, NeverReportsAfterStopped)
{
    const ControlRaceCase& c = GetParam();
    ServiceRun run("XEDA Test Service - " + std::to_string(c.nInstance), "XEDASVR_StopWindow.exe");
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, c.nInstance, seen, client));
    if (c.dwControl == SERVICE_CONTROL_CONTINUE)
    {
        ASSERT_TRUE(run.Service().Control(SERVICE_CONTROL_PAUSE));
        ASSERT_TRUE(run.Service().RecordUntil(SERVICE_PAUSED, seen)) << Describe(seen);
    }
    ASSERT_TRUE(SendInvoke(client, "sleep 500"));
    ASSERT_TRUE(run.WaitForDriverEvent("sleep")) << run.DescribeLog();
    bool bEnded = false;
    {
        ControlThreads controls;
        controls.Send(run.Service(), c.dwControl);
        ASSERT_TRUE(SendRequest(client, "XEDA_Server", "Shutdown"));
        bEnded = run.Service().RecordUntilExit(seen);
    }
    ASSERT_TRUE(bEnded) << Describe(seen);
    EXPECT_TRUE(NothingAfterStopped(seen));
    EXPECT_EQ(run.Service().Query(), c_stopped);
}

INSTANTIATE_TEST_SUITE_P(Controls, ServiceControlRace,
                         ::testing::Values(ControlRaceCase{"Pause", 4161, SERVICE_CONTROL_PAUSE},
                                           ControlRaceCase{"Continue", 4162, SERVICE_CONTROL_CONTINUE}),
                         [](const ::testing::TestParamInfo<ControlRaceCase>& info) { return info.param.szLabel; });

// A driver call that does not return within the stop's bound (the test build's 10 s): the stop
// ends after the bound with its report and the time-out's code, and no more code of the hung
// driver runs (no clean-up, no detach notice). The test build waits 1 s between that report
// and the end of the process: the dispatcher, which returns after the report, must not end the
// process by the normal exit meanwhile, nor may the service thread of a call that returns then
// (released as soon as the test sees the report) clean up.
struct StopBoundCase
{
    const char* szLabel;
    int nInstance;
    bool bReturnsAfterTheReport; // a call held until then, else one that never returns
};

class ServiceStopBound : public ::testing::TestWithParam<StopBoundCase>
{
};

TEST_P(ServiceStopBound, EndsAStopThatHangs)
{
    const StopBoundCase& c = GetParam();
    WineLog log(WineLog::ServicesLogPath());
    ServiceRun run("XEDA Test Service - " + std::to_string(c.nInstance), "XEDASVR_StopWindow.exe");
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, c.nInstance, seen, client));
    std::string releaseName = "XedaStopBoundRelease-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(c.nInstance);
    KernelHandle release(CreateEventA(nullptr, TRUE, FALSE, releaseName.c_str()));
    ASSERT_TRUE(release);
    ASSERT_TRUE(SendInvoke(client, c.bReturnsAfterTheReport ? "hold " + releaseName : "hang"));
    ASSERT_TRUE(run.WaitForDriverEvent(c.bReturnsAfterTheReport ? "hold" : "hang")) << run.DescribeLog();

    bool bStopped = false;
    {
        ControlThreads controls;
        controls.Send(run.Service(), SERVICE_CONTROL_STOP);
        bStopped = run.Service().RecordUntil(SERVICE_STOPPED, seen, 40000);
        SetEvent(release.Get());
    }
    ASSERT_TRUE(bStopped) << Describe(seen);
    const ServiceReport timedOut = Stopped(ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, c_running, c_stopPending, timedOut})) << Describe(seen);
    DWORD dwExitCode = 0xDEAD;
    EXPECT_TRUE(run.Service().WaitProcessExit(dwExitCode, c_dwWaitMs));
    EXPECT_EQ(dwExitCode, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT)) << "ended by the bound's TerminateProcess";
    EXPECT_EQ(run.Service().Query(), timedOut);
    EXPECT_EQ(run.DriverEvents("clean"), 0u) << run.DescribeLog();
    EXPECT_EQ(run.DriverEvents("detach"), 0u) << run.DescribeLog();
    EXPECT_TRUE(log.WaitForEventReport("ERROR 1053> ", 10000)) << log.Describe();
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ServiceStopBound,
    ::testing::Values(StopBoundCase{"CallThatNeverReturns", 4156, false},
                      StopBoundCase{"CallThatReturnsAfterTheReport", 4158, true}),
    [](const ::testing::TestParamInfo<StopBoundCase>& info) { return info.param.szLabel; });

// Before the bound ends the process, it dumps the hung serving thread into the machine's dump
// folder: the report places the thread in the driver (dump_with_lldb.sh finds that frame in the
// dump) and names the dump, whose record has the hang's own code. The machine's dump values
// are read by every server, so these run alone.
class ServiceStopBoundDump : public ::testing::TestWithParam<DriverBuild>
{
};

TEST_P(ServiceStopBoundDump, DumpsTheServingThreadInTheDriver)
{
    const DriverBuild& build = GetParam();
    const int nInstance = build.szLibrary == std::string("XEDA_TestDriver") ? 4171 : 4172;
    const std::string folder = FreshFolder(std::string("service_") + build.szLabel);
    DumpSettings settings(HKEY_LOCAL_MACHINE, folder);
    ASSERT_TRUE(settings.Ready());
    WineLog log(WineLog::ServicesLogPath());
    ServiceRun run("XEDA Test Service - " + std::to_string(nInstance), "XEDASVR_StopWindow.exe");
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(run.StartAndRecord(run.DriverArguments(build.szLibrary), SERVICE_RUNNING, seen)) << Describe(seen);
    PipeClient client;
    ASSERT_EQ(client.Open(nInstance), 1) << "error " << GetLastError();
    ASSERT_TRUE(SendInvoke(client, "hang"));
    ASSERT_TRUE(run.WaitForDriverEvent("hang")) << run.DescribeLog();
    {
        ControlThreads controls;
        controls.Send(run.Service(), SERVICE_CONTROL_STOP);
        ASSERT_TRUE(run.Service().RecordUntil(SERVICE_STOPPED, seen, 40000)) << Describe(seen);
    }
    DWORD dwExitCode = 0xDEAD;
    EXPECT_TRUE(run.Service().WaitProcessExit(dwExitCode, c_dwWaitMs));
    EXPECT_EQ(dwExitCode, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));

    ASSERT_TRUE(log.WaitForEventReport("\nHANG ", 10000)) << log.Describe();
    std::string report;
    for (const std::string& each : log.EventReports())
        if (each.find("\nHANG ") != std::string::npos)
            report = each;
    EXPECT_NE(ReportLine(report, "HANG ").find(" (stop bound)"), std::string::npos) << report;
    const std::string driverModule = std::string(build.szLibrary) + ".dll";
    std::string module;
    uint32_t offset = 0;
    ASSERT_TRUE(ParsePlace(ReportLine(report, "from "), module, offset)) << report;
    EXPECT_EQ(module, driverModule) << report;
    EXPECT_EQ(ReportLine(report, "REQUEST "), "#1 XEDA_Driver Invoke \"hang\"") << report;
    std::vector<std::string> dumps = DumpNames(folder);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(ReportLine(report, "DUMP "), folder + "\\" + dumps[0]) << report;

    EXPECT_TRUE(CheckDumpForLldb(folder + "\\" + dumps[0], c_dwHangDumpCode, driverModule, offset));
}

INSTANTIATE_TEST_SUITE_P(Dumps, ServiceStopBoundDump, ::testing::ValuesIn(c_aTestDriverBuilds), DriverBuildName);

// A fault in a top-level request's filter code ends the serve loop by an exception: the end
// still runs (the live filter destroyed, the driver cleaned up) and the service stops with the
// fault's code.
TEST(ServiceServeLoopFault, EndsWithTheEndAndTheFaultsCode)
{
    ServiceRun run("XEDA Test Service - 4157");
    std::vector<ServiceReport> seen;
    PipeClient client;
    ASSERT_TRUE(StartAndConnect(run, 4157, seen, client));
    PipeMessage create = PrepareFaultingCreateFilter(client);
    ASSERT_NE(create.createFilter.hFactory, 0u);
    ASSERT_TRUE(Send(client, &create, XEDAPROTO_CREATE_FILTER_BYTES));

    const ServiceReport faulted = Stopped(EXCEPTION_ILLEGAL_INSTRUCTION);
    ASSERT_TRUE(run.Service().RecordUntil(SERVICE_STOPPED, seen)) << Describe(seen);
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, c_running, faulted})) << Describe(seen);
    run.ExpectEnd(faulted);
    EXPECT_EQ(run.DriverEvents("UpperCaseFilterWithALongName"), 1u) << run.DescribeLog();
    EXPECT_EQ(run.DriverEvents("clean"), 1u) << run.DescribeLog();
}

// A stop while the driver still loads is answered at once; the service stops when the start
// is over, without a running report.
TEST(ServiceStopDuringStart, IsAnsweredAtOnceAndCarriedOutAfterTheStart)
{
    ServiceRun run("XEDA Test Service - 4154");
    ASSERT_TRUE(run.Service().Created());
    ASSERT_TRUE(run.Service().Start(run.DriverArguments("XEDA_SlowStartDriver")));
    std::vector<ServiceReport> seen;
    DWORD dwError = 0xDEAD;
    EXPECT_TRUE(run.Service().Control(SERVICE_CONTROL_STOP, &dwError)) << "error " << dwError;
    EXPECT_EQ(run.Service().Query(), c_startPending) << "the handler has not waited for the driver's start";
    ASSERT_TRUE(run.Service().RecordUntil(SERVICE_STOPPED, seen)) << Describe(seen);
    EXPECT_TRUE(SeenInOrder(seen, {c_startPending, c_stopPending, c_stopped})) << Describe(seen);
    run.ExpectEnd(c_stopped);
}

} // namespace

namespace
{

// Without a service control manager to talk to, the dispatcher cannot start: an event-log
// report with the system's text, and exit code -1.
TEST(ServiceDispatcher, FromAConsoleReportsAndExitsWithMinusOne)
{
    WineLog log;
    ChildProcess process;
    ASSERT_TRUE(process.Start({BinPath("XEDASVR.exe"), "-s"}));
    ASSERT_TRUE(process.Wait(c_dwWaitMs));
    EXPECT_EQ(process.ExitCode(), 0xFFFFFFFFu);
    EXPECT_EQ(process.Output(), "") << "the unframed mode prints nothing";
    ASSERT_TRUE(log.WaitForEventReport("ERROR 1063> ", 10000)) << log.Describe();
    std::vector<std::string> events = log.EventReports();
    ASSERT_EQ(events.size(), 1u) << log.Describe();
    EXPECT_NE(events[0].find("XEDASVR_Service.cpp:"), std::string::npos) << events[0];
}

} // namespace
