// The review of xeda_open_service on real instances that "XEDASVR.exe -i" installs with Wine's
// service control manager: each case shows a fault of the instance's open or recovery.
#include "process.h"
#include "service_control.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

const DWORD c_dwTimeout = 60000;
const int32_t c_nVersion = 7;

void MakeLog(const TempFolder& folder)
{
    if (FILE* pLog = fopen(folder.File("xeda_test_driver.log").c_str(), "w"))
        fclose(pLog);
}

// An installed, stopped instance with the test driver's log in its installation folder, and a
// connection for it.
class ReviewService : public ::testing::Test
{
protected:
    explicit ReviewService(int nInstance) : m_nInstance(nInstance), m_service(nInstance) { MakeLog(m_folder); }
    void SetUp() override
    {
        ASSERT_TRUE(m_service.Created()) << "XEDASVR.exe -i " << m_nInstance << " did not install the instance";
        ASSERT_EQ(xeda_create(&m_p), XEDA_OK);
    }
    void TearDown() override { xeda_destroy(m_p); }
    int32_t Open(const char* szLibName = "XEDA_TestDriver")
    {
        return xeda_open_service(m_p, static_cast<uint32_t>(m_nInstance), szLibName, m_folder.Path().c_str(),
                                 BinDir().c_str(), c_nVersion);
    }
    std::string ErrorText() const
    {
        char szText[1024] = "";
        xeda_error_text(m_p, szText, sizeof szText);
        return szText;
    }
    int32_t Invoke(const char* szInstruction, std::string& result)
    {
        char szResult[1024] = "";
        int32_t nResult = xeda_invoke(m_p, szInstruction, nullptr, nullptr, szResult, sizeof szResult);
        result = szResult;
        return nResult;
    }

    int m_nInstance;
    TempFolder m_folder;
    TestService m_service;
    xeda_connection* m_p = nullptr;
};

class ReviewServiceStartTimeOut : public ReviewService
{
protected:
    ReviewServiceStartTimeOut() : ReviewService(4801) {}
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

class ReviewServiceRestart : public ReviewService
{
protected:
    ReviewServiceRestart() : ReviewService(4802) {}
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
    MakeLog(other);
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
