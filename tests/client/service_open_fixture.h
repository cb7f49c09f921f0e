// The fixture of the tests of xeda_open_service: an instance that "XEDASVR.exe -i" installs with
// the service control manager, stopped, with the test driver's log in its installation folder,
// and a connection for it.
#pragma once

#include "process.h"
#include "service_control.h"
#include "connection_calls.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace xeda_test
{

const DWORD c_dwTimeout = 60000;
const int32_t c_nVersion = 7;

// The driver's events of an instance whose installation folder is folder.
inline size_t DriverEvents(const TempFolder& folder, const std::string& event)
{
    std::vector<std::string> log = ReadLines(folder.File("xeda_test_driver.log"));
    return static_cast<size_t>(std::count(log.begin(), log.end(), event));
}

// An installed instance, stopped, with the test driver's log in its installation folder, and a
// connection for it.
class ServiceOpenTest : public ::testing::Test
{
protected:
    explicit ServiceOpenTest(int nInstance) : m_nInstance(nInstance), m_service(nInstance)
    {
        if (FILE* pLog = fopen(m_folder.File("xeda_test_driver.log").c_str(), "w"))
            fclose(pLog);
    }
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
    std::string ErrorText() const { return ErrorTextOf(m_p); }
    int32_t Invoke(const char* szInstruction, std::string& result) { return InvokeOn(m_p, szInstruction, result); }
    uint32_t ServerProcess() const { return ServerProcessOf(m_p); }
    ::testing::AssertionResult StoppedWithin(DWORD dwMilliseconds) const
    {
        std::vector<ServiceReport> seen;
        if (m_service.RecordUntil(SERVICE_STOPPED, seen, dwMilliseconds))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the instance did not stop within " << dwMilliseconds
                                             << " ms: " << Describe(seen);
    }

    int m_nInstance;
    TempFolder m_folder;
    TestService m_service;
    xeda_connection* m_p = nullptr;
};

} // namespace xeda_test
