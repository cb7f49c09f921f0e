// Filters: factories that code inside the server process makes known, and the requests that
// create, name and destroy filters.
#include "driver_builds.h"
#include "local_server.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace xeda_test;

namespace
{

class FilterTest : public ::testing::TestWithParam<DriverBuild>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start(GetParam().szLibrary));
        ASSERT_TRUE(m_server.Connect());
        // The test driver makes three factories known: a named filter with a destroy
        // operation, one that makes no filter, and a filter without a destroy operation.
        std::string handles = Invoke("register-filters");
        ASSERT_EQ(sscanf(handles.c_str(), "%lu,%lu,%lu", &m_hNamed, &m_hNone, &m_hLasting), 3) << handles;
        ASSERT_TRUE(m_hNamed && m_hNone && m_hLasting) << handles;
    }

    // The result text of an Invoke of the test driver.
    std::string Invoke(const char* szInstruction)
    {
        InvokeRequest invoke = MakeInvoke(szInstruction);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &invoke.record, invoke.cbRecord, reply));
        return MessageText(reply, 146);
    }

    std::vector<BYTE> Request(const char* szMethod, DWORD cbRecord, DWORD dwFirst, DWORD dwSecond = 0)
    {
        PipeMessage request = MakeRequest("XEDA_Server", szMethod);
        memcpy(request.abPayload, &dwFirst, sizeof dwFirst);
        memcpy(request.abPayload + 4, &dwSecond, sizeof dwSecond);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request, cbRecord, reply)) << szMethod;
        return reply;
    }

    DWORD CreateFilter(DWORD hFactory)
    {
        std::vector<BYTE> reply = Request("CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES, hFactory);
        EXPECT_EQ(reply.size(), 154u);
        return static_cast<DWORD>(MessageNumber(reply, 150));
    }

    WineLog m_log;
    LocalServer m_server;
    DWORD m_hNamed = 0, m_hNone = 0, m_hLasting = 0;
};

INSTANTIATE_TEST_SUITE_P(Builds, FilterTest, ::testing::ValuesIn(c_aTestDriverBuilds), DriverBuildName);

TEST_P(FilterTest, FiltersAreCreatedNamedAndDestroyed)
{
    DWORD hFilter = CreateFilter(m_hNamed);
    ASSERT_NE(hFilter, 0u);
    EXPECT_NE(CreateFilter(m_hNamed), hFilter) << "each filter has a handle of its own";

    std::vector<BYTE> reply = Request("GetFilterName", XEDAPROTO_GET_FILTER_NAME_BYTES, hFilter);
    ASSERT_EQ(reply.size(), 166u);
    EXPECT_EQ(MessageText(reply, 150), "UpperCaseFilter") << "a long name is cut to its 15-character field";

    reply = Request("DestroyFilter", XEDAPROTO_DESTROY_FILTER_BYTES, hFilter);
    EXPECT_EQ(reply.size(), 150u);
    EXPECT_EQ(MessageText(reply, 0), "XEDA_Server");
    EXPECT_TRUE(m_log.EventReports().empty()) << m_log.Describe();

    // The handle is gone with its filter.
    reply = Request("GetFilterName", XEDAPROTO_GET_FILTER_NAME_BYTES, hFilter);
    EXPECT_EQ(reply, std::vector<BYTE>(150, 0));
    EXPECT_TRUE(m_log.WaitForEventReport("ERROR 1008> Invalid parameter", 10000)) << m_log.Describe();
}

TEST_P(FilterTest, FactoryWithoutFilterAnswersHandleZero)
{
    EXPECT_EQ(CreateFilter(m_hNone), 0u);
    EXPECT_TRUE(m_log.EventReports().empty()) << m_log.Describe();
}

// Unusable handles are refused with 1008, and the connection goes on.
TEST_P(FilterTest, UnusableHandlesAreRefused)
{
    DWORD hLasting = CreateFilter(m_hLasting);
    ASSERT_NE(hLasting, 0u);
    struct Case
    {
        const char* szLabel;
        const char* szMethod;
        DWORD cbRecord;
        DWORD dwHandle;
    };
    const Case c_aCases[] = {
        {"factory 0", "CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES, 0},
        {"unknown factory", "CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES, 77},
        {"name of filter 0", "GetFilterName", XEDAPROTO_GET_FILTER_NAME_BYTES, 0},
        {"name of an unknown filter", "GetFilterName", XEDAPROTO_GET_FILTER_NAME_BYTES, 0x7FFFFFFF},
        {"destroying filter 0", "DestroyFilter", XEDAPROTO_DESTROY_FILTER_BYTES, 0},
        {"destroying a filter that cannot be destroyed", "DestroyFilter", XEDAPROTO_DESTROY_FILTER_BYTES, hLasting},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        WineLog log;
        std::vector<BYTE> reply = Request(c.szMethod, c.cbRecord, c.dwHandle);
        EXPECT_EQ(reply, std::vector<BYTE>(154, 0)) << "zero bytes, as long as the last reply written";
        EXPECT_TRUE(log.WaitForEventReport("ERROR 1008> Invalid parameter", 10000)) << log.Describe();
    }
    std::vector<BYTE> reply = Request("GetFilterName", XEDAPROTO_GET_FILTER_NAME_BYTES, hLasting);
    EXPECT_EQ(MessageText(reply, 150), "Lasting") << "a refused destroy leaves the filter alive";
}

// A filter still alive at the end, whose destroy operation faults: the server's destruction
// runs under the catch-all, and local mode ends on its failure path.
TEST_P(FilterTest, FaultInADestroyAtTheEndGivesTheCatchAllReport)
{
    ASSERT_NE(CreateFilter(m_hNamed), 0u);
    ASSERT_EQ(Invoke("arm filter-destroy illegal"), "armed filter-destroy");
    ASSERT_TRUE(m_server.Shutdown());
    EXPECT_EQ(m_server.ExitCode(), 0xFFFFFFFFu);
    ASSERT_TRUE(m_log.WaitForEventReport("XEDASVR_Service.cpp:", 10000)) << m_log.Describe();
    // The catch-all's report, then the fault's second report; nothing else at the server's end.
    ASSERT_TRUE(m_log.WaitForEventReport("FAULT C000001D", 10000)) << m_log.Describe();
    std::vector<std::string> reports = m_log.EventReports();
    ASSERT_EQ(reports.size(), 2u) << m_log.Describe();
    EXPECT_NE(reports[0].find(" ()"), std::string::npos) << "the catch-all text: " << reports[0];
    EXPECT_NE(reports[1].find("FAULT C000001D"), std::string::npos) << "the second report: " << reports[1];
}

// A refusal is all zeros, also when a failed callback read left the callback message behind.
TEST_P(FilterTest, RefusalAfterACallbackIsAllZeros)
{
    std::string asking = Invoke("register-asking-filter");
    DWORD hAsking = strtoul(asking.c_str(), nullptr, 10);
    ASSERT_NE(hAsking, 0u) << asking;

    // The live-filter table is full once no handle is left.
    DWORD cFilters = 0;
    while (cFilters < 1000 && CreateFilter(m_hLasting) != 0)
        ++cFilters;
    ASSERT_LT(cFilters, 1000u);

    // An empty message fails the callback's read, so the factory's question goes unanswered
    // and no dispatch clears the reply buffer, which still holds the callback message.
    WineLog log;
    std::vector<BYTE> callback = Request("CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES, hAsking);
    ASSERT_EQ(MessageText(callback, 146), "filter?");
    ASSERT_TRUE(Send(m_server, "", 0));
    std::vector<BYTE> reply;
    ASSERT_TRUE(Receive(m_server, reply));
    EXPECT_EQ(reply, std::vector<BYTE>(callback.size(), 0))
        << "zero bytes, as long as the callback message; class: " << MessageText(reply, 0)
        << ", text: " << MessageText(reply, 146);
    EXPECT_TRUE(log.WaitForEventReport("ERROR 1008> Invalid parameter", 10000)) << log.Describe();
}

} // namespace
