// The client library on a service instance opened by its number, under Wine's real service
// control manager.
#include "process.h"
#include "service_control.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <string>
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

} // namespace
