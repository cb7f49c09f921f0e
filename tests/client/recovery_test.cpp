// The client library's recovery of a lost local server, as one table: how the server is lost (a
// call time-out, an exit or abort in a call, a kill between calls, a restart that fails), what
// the calls after it are (each request kind, the wrapper's, a refused one, one with a bad
// argument), and the options (restart, limit). Every step names the result it must give and
// whether a new server answered it.
#include "process.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

const DWORD c_dwTimeout = 60000;

enum class Step
{
    InvokeEcho,      // xeda_invoke "echo step": "step" when it is filled
    GetVersion,      // xeda_get_version: 2 when it is filled
    WrapperInvoke,   // xeda::Connection::Invoke "echo wrapped": "wrapped" when it is filled
    WrapperMessage,  // xeda::Connection::FormatMessage 1: the test driver's text when it is filled
    Refused,         // xeda_destroy_filter of a handle that no filter has: the server refuses it
    SmallBuffer,     // xeda_echo "four" into 3 bytes: cut to "fo"
    BadArgument,     // xeda_get_version without a place for the version: nothing is sent
    InvokeSleep,     // xeda_invoke "sleep 3000": "slept" when it is filled
    InvokeExit,      // xeda_invoke "exit 7": the server ends during the call
    InvokeAbort,     // xeda_invoke "abort": the server ends during the call with 3
    // The steps from here on make no call.
    Kill,            // the server is ended from outside, between two calls, with exit code 9
    NextCallTimeout, // XEDA_OPTION_NEXT_CALL_TIMEOUT 300
    BreakStart,      // XEDA_OPTION_START_TIMEOUT 1: a restart fails
    MendStart        // XEDA_OPTION_START_TIMEOUT 30000
};

struct Expect
{
    Step step;
    int32_t nResult = XEDA_OK; // for calls
    bool bNewServer = false;   // another server process than before the step
    DWORD dwExitCode = 0;      // the exit code in the failure's details, where not 0
};

struct RecoveryCase
{
    const char* szName;
    bool bRestart;
    DWORD cLimit;
    std::vector<Expect> steps;
};

const RecoveryCase c_aCases[] = {
    {"TimeOutThenGetVersion", true, 3,
     {{Step::NextCallTimeout}, {Step::InvokeSleep, XEDA_E_CALL_TIMEOUT, false, 1},
      {Step::GetVersion, XEDA_STATE_LOST, true}, {Step::InvokeEcho, XEDA_OK, false}}},
    {"ExitThenTheWrapper", true, 3,
     {{Step::InvokeExit, XEDA_E_SERVER_ENDED, false, 7}, {Step::WrapperInvoke, XEDA_STATE_LOST, true},
      {Step::WrapperInvoke, XEDA_OK, false}}},
    {"AbortThenTheWrapperMessage", true, 3,
     {{Step::InvokeAbort, XEDA_E_SERVER_ENDED, false, 3}, {Step::WrapperMessage, XEDA_STATE_LOST, true}}},
    {"KillThenInvoke", true, 3, {{Step::Kill}, {Step::InvokeEcho, XEDA_STATE_LOST, true}}},
    // A call that a new server refuses, or whose output was cut, leaves the report to the next.
    {"RefusedCallKeepsTheLoss", true, 3,
     {{Step::InvokeAbort, XEDA_E_SERVER_ENDED, false, 3}, {Step::Refused, XEDA_E_REFUSED, true},
      {Step::InvokeEcho, XEDA_STATE_LOST, false}, {Step::InvokeEcho, XEDA_OK, false}}},
    {"CutOutputKeepsTheLoss", true, 3,
     {{Step::Kill}, {Step::SmallBuffer, XEDA_E_BUFFER_TOO_SMALL, true}, {Step::GetVersion, XEDA_STATE_LOST, false}}},
    {"BadArgumentStartsNoServer", true, 3,
     {{Step::InvokeExit, XEDA_E_SERVER_ENDED, false, 7}, {Step::BadArgument, XEDA_E_ARGUMENT, false},
      {Step::WrapperInvoke, XEDA_STATE_LOST, true}}},
    {"FailedRestartIsALossAndTriedAgain", true, 3,
     {{Step::InvokeExit, XEDA_E_SERVER_ENDED, false, 7}, {Step::BreakStart},
      {Step::InvokeEcho, XEDA_E_START_TIMEOUT, true, 1}, {Step::MendStart},
      {Step::InvokeEcho, XEDA_STATE_LOST, true}}},
    {"FailedRestartsReachTheLimit", true, 2,
     {{Step::InvokeExit, XEDA_E_SERVER_ENDED, false, 7}, {Step::BreakStart},
      {Step::InvokeEcho, XEDA_E_START_TIMEOUT, true, 1}, {Step::InvokeEcho, XEDA_E_UNSTABLE, true, 1},
      {Step::MendStart}, {Step::InvokeEcho, XEDA_E_UNSTABLE, false, 1}}},
    {"KillsBetweenCallsCountTowardTheLimit", true, 2,
     {{Step::Kill}, {Step::InvokeEcho, XEDA_STATE_LOST, true}, {Step::Kill}, {Step::GetVersion, XEDA_STATE_LOST, true},
      {Step::Kill}, {Step::InvokeEcho, XEDA_E_UNSTABLE, false, 9}, {Step::GetVersion, XEDA_E_UNSTABLE, false, 9}}},
    {"LossesInAndBetweenCallsCountAlike", true, 1,
     {{Step::InvokeExit, XEDA_E_SERVER_ENDED, false, 7}, {Step::InvokeEcho, XEDA_STATE_LOST, true},
      {Step::Kill}, {Step::InvokeEcho, XEDA_E_UNSTABLE, false, 9}}},
    {"RestartsOffGiveTheExitCode", false, 3,
     {{Step::InvokeExit, XEDA_E_SERVER_ENDED, false, 7}, {Step::InvokeEcho, XEDA_E_SERVER_ENDED, false, 7},
      {Step::GetVersion, XEDA_E_SERVER_ENDED, false, 7}}},
    {"RestartsOffKillBetweenCalls", false, 3,
     {{Step::Kill}, {Step::InvokeEcho, XEDA_E_SERVER_ENDED, false, 9}, {Step::WrapperInvoke, XEDA_E_SERVER_ENDED, false, 9}}},
    // The next-call time-out holds for the attempt that a new server answers, and a call refused
    // before anything was sent leaves it to the next.
    {"NextCallTimeOutHoldsForTheRetry", true, 3,
     {{Step::Kill}, {Step::NextCallTimeout}, {Step::InvokeSleep, XEDA_E_CALL_TIMEOUT, true, 1}}},
    {"RefusedArgumentKeepsTheNextCallTimeOut", true, 3,
     {{Step::NextCallTimeout}, {Step::BadArgument, XEDA_E_ARGUMENT, false},
      {Step::InvokeSleep, XEDA_E_CALL_TIMEOUT, false, 1}, {Step::InvokeSleep, XEDA_STATE_LOST, true}}},
};

void PrintTo(const RecoveryCase& recoveryCase, std::ostream* pStream)
{
    *pStream << recoveryCase.szName;
}

class ClientRecoveryTest : public ::testing::TestWithParam<RecoveryCase>
{
protected:
    std::string ErrorText() const
    {
        char szText[1024] = "";
        xeda_error_text(m_connection.Get(), szText, sizeof szText);
        return szText;
    }
    DWORD ServerId() const
    {
        uint32_t dwProcessId = 0;
        xeda_server_process(m_connection.Get(), &dwProcessId, nullptr);
        return dwProcessId;
    }
    // Carries out a step; the call's result, or XEDA_OK for a step that makes none.
    int32_t Run(Step step);

    xeda::Connection m_connection;
};

int32_t ClientRecoveryTest::Run(Step step)
{
    xeda_connection* p = m_connection.Get();
    char szText[XEDAPROTO_MAX_RESULT + 1] = "";
    int32_t nResult = XEDA_OK;
    switch (step)
    {
    case Step::InvokeEcho:
        nResult = xeda_invoke(p, "echo step", nullptr, nullptr, szText, sizeof szText);
        if (nResult == XEDA_OK || nResult == XEDA_STATE_LOST)
        {
            EXPECT_STREQ(szText, "step");
        }
        break;
    case Step::GetVersion:
    {
        int32_t nVersion = 0;
        nResult = xeda_get_version(p, &nVersion);
        if (nResult == XEDA_OK || nResult == XEDA_STATE_LOST)
        {
            EXPECT_EQ(nVersion, 2);
        }
        break;
    }
    case Step::WrapperInvoke:
    {
        std::string result;
        nResult = m_connection.Invoke("echo wrapped", result);
        if (nResult == XEDA_OK || nResult == XEDA_STATE_LOST)
        {
            EXPECT_EQ(result, "wrapped");
        }
        else
        {
            EXPECT_EQ(result, "");
        }
        break;
    }
    case Step::WrapperMessage:
    {
        std::string message;
        nResult = m_connection.FormatMessage(1, message);
        if (nResult == XEDA_OK || nResult == XEDA_STATE_LOST)
        {
            EXPECT_EQ(message, "The instruction is not known");
        }
        break;
    }
    case Step::Refused:
        nResult = xeda_destroy_filter(p, 77);
        break;
    case Step::SmallBuffer:
    {
        char szSmall[3] = "";
        nResult = xeda_echo(p, "four", szSmall, sizeof szSmall);
        EXPECT_STREQ(szSmall, "fo");
        break;
    }
    case Step::BadArgument:
        nResult = xeda_get_version(p, nullptr);
        break;
    case Step::InvokeSleep:
        nResult = xeda_invoke(p, "sleep 3000", nullptr, nullptr, szText, sizeof szText);
        if (nResult == XEDA_OK || nResult == XEDA_STATE_LOST)
        {
            EXPECT_STREQ(szText, "slept");
        }
        break;
    case Step::InvokeExit:
        nResult = xeda_invoke(p, "exit 7", nullptr, nullptr, szText, sizeof szText);
        break;
    case Step::InvokeAbort:
        nResult = xeda_invoke(p, "abort", nullptr, nullptr, szText, sizeof szText);
        break;
    case Step::Kill:
    {
        KernelHandle server(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, ServerId()));
        EXPECT_TRUE(server.Valid() && TerminateProcess(server.Get(), 9)) << "server " << ServerId();
        EXPECT_EQ(WaitForSingleObject(server.Get(), c_dwTimeout), static_cast<DWORD>(WAIT_OBJECT_0))
            << "the killed server did not end";
        // The library tells the exit code of its server before any call has found it gone.
        uint32_t dwExitCode = 0;
        xeda_server_process(p, nullptr, &dwExitCode);
        EXPECT_EQ(dwExitCode, 9u);
        break;
    }
    case Step::NextCallTimeout:
        EXPECT_EQ(xeda_set_option(p, XEDA_OPTION_NEXT_CALL_TIMEOUT, 300), XEDA_OK);
        break;
    case Step::BreakStart:
        EXPECT_EQ(xeda_set_option(p, XEDA_OPTION_START_TIMEOUT, 1), XEDA_OK);
        break;
    case Step::MendStart:
        EXPECT_EQ(xeda_set_option(p, XEDA_OPTION_START_TIMEOUT, 30000), XEDA_OK);
        break;
    }
    return nResult;
}

TEST_P(ClientRecoveryTest, EachStepGivesItsResult)
{
    const RecoveryCase& recoveryCase = GetParam();
    xeda_connection* p = m_connection.Get();
    ASSERT_EQ(m_connection.Created(), XEDA_OK);
    ASSERT_EQ(xeda_set_option(p, XEDA_OPTION_RESTART, recoveryCase.bRestart ? 1 : 0), XEDA_OK);
    ASSERT_EQ(xeda_set_option(p, XEDA_OPTION_RESTART_LIMIT, recoveryCase.cLimit), XEDA_OK);
    ASSERT_EQ(xeda_open_local(p, "XEDA_TestDriver", BinDir().c_str(), nullptr, 2), XEDA_OK) << ErrorText();
    int iStep = 0;
    for (const Expect& expect : recoveryCase.steps)
    {
        SCOPED_TRACE("step " + std::to_string(++iStep));
        DWORD dwBefore = ServerId();
        int32_t nResult = Run(expect.step);
        if (expect.step >= Step::Kill)
            continue;
        EXPECT_EQ(nResult, expect.nResult) << ErrorText();
        EXPECT_EQ(ServerId() != dwBefore, expect.bNewServer) << "server " << dwBefore << ", then " << ServerId();
        if (nResult != XEDA_OK && nResult != XEDA_STATE_LOST)
        {
            xeda_error_info info = {};
            ASSERT_EQ(xeda_last_error(p, &info), XEDA_OK);
            EXPECT_EQ(info.nResult, nResult);
            if (expect.dwExitCode)
            {
                EXPECT_EQ(info.dwExitCode, expect.dwExitCode) << ErrorText();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientRecoveryTest, ::testing::ValuesIn(c_aCases),
                         [](const ::testing::TestParamInfo<RecoveryCase>& info) { return info.param.szName; });

} // namespace
