// The review of xeda_open_service on real instances that "XEDASVR.exe -i" installs with Wine's
// service control manager: each case shows a fault of the instance's open or recovery.
#include "service_open_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

class ReviewServiceStartTimeOut : public ServiceOpenTest
{
protected:
    ReviewServiceStartTimeOut() : ServiceOpenTest(4801) {}
};

// An instance's start time-out leaves it as it is, and it goes on to run; the code's sentence,
// which an application shows for the code, says that it was stopped.
TEST_F(ReviewServiceStartTimeOut, ResultSentenceDoesNotSayTheInstanceWasStopped)
{
    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_START_TIMEOUT, 1000), XEDA_OK);
    ASSERT_EQ(Open("XEDA_SlowStartDriver"), XEDA_E_START_TIMEOUT) << ErrorText();
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(m_service.RecordUntil(SERVICE_RUNNING, seen, c_dwTimeout)) << Describe(seen);
    EXPECT_EQ(std::string(xeda_result_text(XEDA_E_START_TIMEOUT)).find("it was stopped"), std::string::npos)
        << xeda_result_text(XEDA_E_START_TIMEOUT) << " -- while the instance runs: " << ErrorText();
}

class ReviewServiceRestart : public ServiceOpenTest
{
protected:
    ReviewServiceRestart() : ServiceOpenTest(4802) {}
};

// After a hung call stopped the instance, another application starts it with its own start
// arguments (here its own installation folder) before the connection's next call. The next
// call takes that instance as the restart "with the same arguments", returns XEDA_STATE_LOST, and
// the application goes on with a server that never got its driver's arguments.
TEST_F(ReviewServiceRestart, NextCallIsNotServedByAnInstanceStartedWithOtherArguments)
{
    ASSERT_EQ(Open(), XEDA_OK) << ErrorText();
    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_CALL_TIMEOUT, 300), XEDA_OK);
    std::string result;
    ASSERT_EQ(Invoke("sleep 1500", result), XEDA_E_CALL_TIMEOUT) << ErrorText();
    ASSERT_EQ(m_service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));

    TempFolder other;
    ASSERT_TRUE(m_service.Start({"7", BinDir(), "XEDA_TestDriver", other.Path()})) << GetLastError();
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(m_service.RecordUntil(SERVICE_RUNNING, seen, c_dwTimeout)) << Describe(seen);

    DWORD dwOther = m_service.QueryProcessId();

    ASSERT_EQ(xeda_set_option(m_p, XEDA_OPTION_CALL_TIMEOUT, c_dwTimeout), XEDA_OK);
    int32_t nVersion = 0;
    int32_t nResult = xeda_get_version(m_p, &nVersion);
    uint32_t dwServer = 0;
    xeda_server_process(m_p, &dwServer, nullptr);
    EXPECT_FALSE(nResult == XEDA_STATE_LOST && dwServer == dwOther)
        << "the instance that the other application started (process " << dwOther
        << ") was taken as the restart with the connection's arguments: " << xeda_result_text(nResult);
}

} // namespace
