// The client library on a service instance opened by its number, under Wine's real service
// control manager.
#include "process.h"
#include "service_control.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

using namespace xeda_test;

namespace
{

TEST(ClientService, InstanceOpenedByItsNumberServesTheDriver)
{
    TestService service("XEDA Test Service - 4251");
    ASSERT_TRUE(service.Created());
    ASSERT_TRUE(service.Start({"7", BinDir(), "XEDA_Sample", BinDir()})) << GetLastError();
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(service.RecordUntil(SERVICE_RUNNING, seen)) << Describe(seen);

    xeda_connection* pConnection = nullptr;
    ASSERT_EQ(xeda_create(&pConnection), XEDA_OK);
    char szText[1024] = "";
    int32_t nOpened = xeda_open_pipe(pConnection, 4251, 7);
    xeda_error_text(pConnection, szText, sizeof szText);
    ASSERT_EQ(nOpened, XEDA_OK) << szText;
    EXPECT_EQ(xeda_init(pConnection), XEDA_OK);
    EXPECT_EQ(xeda_invoke(pConnection, "<Hello name=\"service\"/>", nullptr, nullptr, szText, sizeof szText), XEDA_OK);
    EXPECT_NE(std::string(szText).find("<stringVal val=\"Hello, service\" name=\"result\"/>"), std::string::npos)
        << szText;
    EXPECT_EQ(xeda_shutdown(pConnection), XEDA_OK);
    xeda_destroy(pConnection);

    // Shutdown ended the instance's one connection, and with it the service.
    ASSERT_TRUE(service.RecordUntil(SERVICE_STOPPED, seen)) << Describe(seen);
    EXPECT_EQ(service.Query().dwExitCode, 0u);
}

// A stop of the instance while the driver's call runs: the service waits for the call to return
// and then ends. The call in progress either gets its answer or fails with "server ended"; the
// next call fails with "server ended" at once, not with a hang or a bare pipe error.
TEST(ClientService, StopDuringACallEndsTheConnectionWithServerEnded)
{
    TempFolder folder;
    const std::string log = folder.File("xeda_test_driver.log");
    if (FILE* pLog = fopen(log.c_str(), "w"))
        fclose(pLog);
    TestService service("XEDA Test Service - 4253");
    ASSERT_TRUE(service.Created());
    ASSERT_TRUE(service.Start({"2", BinDir(), "XEDA_TestDriver", folder.Path()})) << GetLastError();
    std::vector<ServiceReport> seen;
    ASSERT_TRUE(service.RecordUntil(SERVICE_RUNNING, seen)) << Describe(seen);

    xeda_connection* pConnection = nullptr;
    ASSERT_EQ(xeda_create(&pConnection), XEDA_OK);
    ASSERT_EQ(xeda_open_pipe(pConnection, 4253, XEDA_ANY_VERSION), XEDA_OK);
    ASSERT_EQ(xeda_init(pConnection), XEDA_OK);
    // A call that outlives the stop by far fails with the time-out instead of holding the test.
    ASSERT_EQ(xeda_set_option(pConnection, XEDA_OPTION_CALL_TIMEOUT, 60000), XEDA_OK);
    int32_t nInvoked = -1;
    char szResult[256] = "";
    std::thread call(
        [&] { nInvoked = xeda_invoke(pConnection, "sleep 3000", nullptr, nullptr, szResult, sizeof szResult); });

    // The driver logs "sleep" as its call begins.
    bool bBegun = false;
    for (DWORD dwStart = GetTickCount(); !bBegun && GetTickCount() - dwStart < 30000; Sleep(20))
    {
        std::vector<std::string> lines = ReadLines(log);
        bBegun = std::find(lines.begin(), lines.end(), "sleep") != lines.end();
    }
    // The stop goes out in any case, so that the call ends and its thread can be joined.
    bool bStopSent = service.Control(SERVICE_CONTROL_STOP);
    call.join();
    ASSERT_TRUE(bBegun) << "the driver's call did not begin";
    ASSERT_TRUE(bStopSent) << GetLastError();

    char szText[1024] = "";
    xeda_error_text(pConnection, szText, sizeof szText);
    EXPECT_TRUE(nInvoked == XEDA_OK || nInvoked == XEDA_E_SERVER_ENDED) << nInvoked << ": " << szText;
    ASSERT_TRUE(service.RecordUntil(SERVICE_STOPPED, seen)) << Describe(seen);

    int32_t nVersion = 0;
    int32_t nNext = xeda_get_version(pConnection, &nVersion);
    xeda_error_text(pConnection, szText, sizeof szText);
    EXPECT_EQ(nNext, XEDA_E_SERVER_ENDED) << szText;
    EXPECT_NE(std::string(szText).find("ended"), std::string::npos) << szText;
    xeda_destroy(pConnection);
}

} // namespace
