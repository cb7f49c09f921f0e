// "-i N" and "-u N": the real XEDASVR.exe installs and removes numbered instances with Wine's
// service control manager; the records and the event source are read back through the API.
#include "handle_owner.h"
#include "process.h"
#include "service_control.h"

#include <gtest/gtest.h>

#include <string>

using namespace xeda_test;

namespace
{

// Bounds one run of the program and, in the test that removes a running instance, the waits for
// its start and for its record to go.
const DWORD c_dwRunMs = 60000;
// An exit code of -1, as the unsigned DWORD in which the code is read back.
const DWORD c_dwExitFailure = 0xFFFFFFFF;
// The key carries no instance number, so the installed instances share it.
const char c_szSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quendo XEDA Server";

struct Outcome
{
    DWORD dwExitCode;
    std::string output;
};

// The checks are EXPECT because ASSERT needs a void function. After a failed start or a time-out
// the caller still gets an Outcome, and its own checks go on.
Outcome RunXedasvr(const std::string& sw, const std::string& number)
{
    ChildProcess process;
    EXPECT_TRUE(process.Start({BinPath("XEDASVR.exe"), sw, number}));
    EXPECT_TRUE(process.Wait(c_dwRunMs));
    return {process.ExitCode(), process.Output()};
}

// Removes the instance at the end of a test whatever happened, through the API.
struct InstanceCleanup
{
    int nInstance;
    // Also runs when an ASSERT leaves the test early. An instance that the test has already
    // removed gives a null handle, and nothing is deleted. The event source's key is not touched.
    ~InstanceCleanup()
    {
        ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ServiceHandle service(OpenServiceA(manager.Get(), InstanceName(nInstance).c_str(), DELETE));
        if (service.Get())
            DeleteService(service.Get());
    }
};

// A record that is only marked for deletion can still be opened, so it counts as installed until
// the manager drops it.
bool Installed(int nInstance)
{
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ServiceHandle service(OpenServiceA(manager.Get(), InstanceName(nInstance).c_str(), SERVICE_QUERY_STATUS));
    return service.Get() != nullptr;
}

std::string EventMessageFile()
{
    char szValue[MAX_PATH + 1] = {};
    // One byte is held back: the registry may store a string without its terminator, and the
    // zeroed buffer then still ends it.
    DWORD cbValue = sizeof szValue - 1;
    DWORD dwType = 0;
    RegistryKey key;
    // The texts in brackets stand in for a path, so a failed comparison shows which step found
    // nothing.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, c_szSourceKey, 0, KEY_READ, key.Put()) != ERROR_SUCCESS)
        return "(no key)";
    LONG nError =
        RegQueryValueExA(key.Get(), "EventMessageFile", nullptr, &dwType, reinterpret_cast<BYTE*>(szValue), &cbValue);
    if (nError != ERROR_SUCCESS)
        return "(no value)";
    return szValue;
}

// The system's text for an error code, as the reports carry it.
std::string SystemText(DWORD dwError)
{
    char szText[512] = {};
    // No insert arguments are passed, so placeholders in a message must stay as they are. If the
    // call fails, the buffer stays empty and so does the result.
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0, szText,
                   sizeof szText, nullptr);
    std::string text = szText;
    // System messages end with a line break, which would keep the text from matching inside a
    // longer report.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

TEST(ServiceInstall, InstallsTheRecordAndTheEventSource)
{
    const int nInstance = 4001;
    InstanceCleanup cleanup{nInstance};
    Outcome installed = RunXedasvr("-i", std::to_string(nInstance));
    EXPECT_EQ(installed.dwExitCode, 0u) << installed.output;
    EXPECT_NE(installed.output.find("Install service \"Quendo XEDA Service - 4001\" success.\r\n"), std::string::npos)
        << installed.output;

    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ServiceHandle service(OpenServiceA(manager.Get(), "Quendo XEDA Service - 4001", SERVICE_ALL_ACCESS));
    ASSERT_NE(service.Get(), nullptr);
    // The call writes the structure and, behind it in the same buffer, the strings that its
    // pointers name. Hence a buffer larger than the structure, with the structure's alignment.
    alignas(QUERY_SERVICE_CONFIGA) BYTE abConfig[8192];
    auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(abConfig);
    DWORD cbNeeded = 0;
    ASSERT_TRUE(QueryServiceConfigA(service.Get(), pConfig, sizeof abConfig, &cbNeeded));
    EXPECT_EQ(pConfig->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(pConfig->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(pConfig->dwErrorControl, static_cast<DWORD>(SERVICE_ERROR_NORMAL));
    // The display name says "Server" where the record's own name says "Service".
    EXPECT_STREQ(pConfig->lpDisplayName, "Quendo XEDA Server - 4001");
    // The quotes keep a path with spaces in one piece; "-s" is the switch under which the manager
    // runs the program.
    EXPECT_EQ(std::string(pConfig->lpBinaryPathName), "\"" + BinPath("XEDASVR.exe") + "\" -s");
    EXPECT_EQ(EventMessageFile(), BinPath("XEDASVR.exe"));

    SERVICE_STATUS status = {};
    ASSERT_TRUE(QueryServiceStatus(service.Get(), &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << "installing does not start it";
}

TEST(ServiceInstall, RefusesAnInstalledNumberAndRemovesOnlyOnce)
{
    const int nInstance = 4002;
    InstanceCleanup cleanup{nInstance};
    ASSERT_EQ(RunXedasvr("-i", "4002").dwExitCode, 0u);

    Outcome again = RunXedasvr("-i", "4002");
    EXPECT_EQ(again.dwExitCode, c_dwExitFailure);
    // The text is asked of the system at run time, so the check holds in whatever language the
    // system reports.
    EXPECT_NE(again.output.find("ERROR 1073> " + SystemText(ERROR_SERVICE_EXISTS)), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find("success"), std::string::npos) << again.output;

    Outcome removed = RunXedasvr("-u", "4002");
    EXPECT_EQ(removed.dwExitCode, 0u) << removed.output;
    EXPECT_NE(removed.output.find("Uninstall service \"Quendo XEDA Service - 4002\" success.\r\n"), std::string::npos)
        << removed.output;
    EXPECT_FALSE(Installed(nInstance));

    Outcome removedAgain = RunXedasvr("-u", "4002");
    EXPECT_EQ(removedAgain.dwExitCode, c_dwExitFailure);
    EXPECT_NE(removedAgain.output.find("ERROR 1060> " + SystemText(ERROR_SERVICE_DOES_NOT_EXIST)), std::string::npos)
        << removedAgain.output;
}

TEST(ServiceInstall, RemovingOneOfTwoLeavesTheOtherAndTheEventSource)
{
    InstanceCleanup first{4003}, second{4004};
    ASSERT_EQ(RunXedasvr("-i", "4003").dwExitCode, 0u);
    ASSERT_EQ(RunXedasvr("-i", "4004").dwExitCode, 0u);
    ASSERT_EQ(RunXedasvr("-u", "4003").dwExitCode, 0u);
    EXPECT_FALSE(Installed(4003));
    EXPECT_TRUE(Installed(4004));
    // Instance 4004 still needs the shared source, so removing 4003 must not take it away.
    EXPECT_EQ(EventMessageFile(), BinPath("XEDASVR.exe"));
}

TEST(ServiceInstall, RemovingARunningInstanceMarksItOnceAndItGoesWhenStopped)
{
    const int nInstance = 4008;
    // Declared before the handles below, so it is destroyed after them and its deletion is not
    // held up by them.
    InstanceCleanup cleanup{nInstance};
    ASSERT_EQ(RunXedasvr("-i", "4008").dwExitCode, 0u);

    // Started with the test driver, the instance runs and waits for a client.
    TempFolder installDir;
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ServiceHandle service(OpenServiceA(manager.Get(), InstanceName(nInstance).c_str(), SERVICE_ALL_ACCESS));
    ASSERT_NE(service.Get(), nullptr);
    std::string binDir = BinDir();
    const char* aszArguments[] = {"2", binDir.c_str(), "XEDA_TestDriver", installDir.Path().c_str()};
    ASSERT_TRUE(StartServiceA(service.Get(), 4, aszArguments)) << GetLastError();
    SERVICE_STATUS status = {};
    // The zeroed status matches no service state, so the manager is asked at least once. The
    // unsigned difference stays right when the tick count wraps.
    for (DWORD dwStart = GetTickCount(); status.dwCurrentState != SERVICE_RUNNING; Sleep(20))
    {
        ASSERT_TRUE(QueryServiceStatus(service.Get(), &status));
        ASSERT_LT(GetTickCount() - dwStart, c_dwRunMs) << "state " << status.dwCurrentState;
    }

    Outcome removed = RunXedasvr("-u", "4008");
    // Deleting a running service succeeds but only marks its record, so the first removal reports
    // success and the second gets error 1072.
    EXPECT_EQ(removed.dwExitCode, 0u) << removed.output;
    EXPECT_NE(removed.output.find("success"), std::string::npos) << removed.output;
    EXPECT_TRUE(Installed(nInstance)) << "a running instance stays until it stops";

    Outcome removedAgain = RunXedasvr("-u", "4008");
    EXPECT_EQ(removedAgain.dwExitCode, c_dwExitFailure);
    EXPECT_NE(removedAgain.output.find("ERROR 1072> " + SystemText(ERROR_SERVICE_MARKED_FOR_DELETE)),
              std::string::npos)
        << removedAgain.output;

    // The stop shows in the record going away. The call's own result is not checked: Wine's
    // manager may see the service process end before it has answered the stop (109).
    ControlService(service.Get(), SERVICE_CONTROL_STOP, &status);
    // A marked record goes only when the service has stopped and its last handle is closed. With
    // this handle open, the loop below would run to its time limit.
    service.Reset(nullptr);
    DWORD dwStart = GetTickCount();
    while (Installed(nInstance) && GetTickCount() - dwStart < c_dwRunMs)
        Sleep(50);
    EXPECT_FALSE(Installed(nInstance)) << "still installed after its stop";
}

// Instance numbers as the standard conversion reads them, formatted as signed decimals.
struct NumberCase
{
    const char* szArgument;
    int nInstance;
};

class ServiceInstallNumber : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(ServiceInstallNumber, NamesTheInstanceByItsNumber)
{
    const NumberCase& c = GetParam();
    // The cleanup goes by the expected number, while the program gets the raw text.
    InstanceCleanup cleanup{c.nInstance};
    Outcome installed = RunXedasvr("-i", c.szArgument);
    EXPECT_EQ(installed.dwExitCode, 0u) << installed.output;
    EXPECT_NE(installed.output.find("\"" + InstanceName(c.nInstance) + "\" success"), std::string::npos)
        << installed.output;
    EXPECT_TRUE(Installed(c.nInstance));
    EXPECT_EQ(RunXedasvr("-u", c.szArgument).dwExitCode, 0u);
    EXPECT_FALSE(Installed(c.nInstance));
}

// " 4006abc" gives 4006: the leading blank is skipped and reading ends at the "a". "word" has no
// digits and gives 0, which is installed like any other number.
INSTANTIATE_TEST_SUITE_P(Numbers, ServiceInstallNumber,
                         ::testing::Values(NumberCase{"-4005", -4005}, NumberCase{" 4006abc", 4006},
                                           NumberCase{"word", 0}));

} // namespace
