// The callback channel: while a driver call runs, the driver side sends a message to the client
// and waits for its "XEDA_Callback" answer; the client may send further requests meanwhile.
#include "driver_builds.h"
#include "local_server.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

using namespace xeda_test;

namespace
{

class CallbackTest : public ::testing::TestWithParam<DriverBuild>
{
protected:
    // A fatal failure here keeps gtest from running the test body, so the tests may rely on a
    // connected server.
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start(GetParam().szLibrary));
        ASSERT_TRUE(m_server.Connect());
    }

    // Sends an Invoke and returns the message that comes back: a callback or the reply.
    std::vector<BYTE> SendInvoke(const std::string& instruction)
    {
        InvokeRequest request = MakeInvoke(instruction);
        std::vector<BYTE> message;
        EXPECT_TRUE(Transact(m_server, &request.record, request.cbRecord, message));
        return message;
    }

    std::vector<BYTE> Answer(const std::string& text, DWORD cbAnswer = XEDAPROTO_ECHO_BYTES)
    {
        PipeMessage answer = MakeRequest("XEDA_Callback", "Question");
        snprintf(answer.echo.szText, sizeof answer.echo.szText, "%s", text.c_str());
        std::vector<BYTE> message;
        EXPECT_TRUE(Transact(m_server, &answer, cbAnswer, message));
        return message;
    }

    // Declared before the server, so it is built first and destroyed last and can take in reports
    // from the server's whole life.
    WineLog m_log;
    LocalServer m_server;
};

INSTANTIATE_TEST_SUITE_P(Builds, CallbackTest, ::testing::ValuesIn(c_aTestDriverBuilds), DriverBuildName);

TEST_P(CallbackTest, CallbackMessageTakesThePlaceOfTheReplyUntilAnswered)
{
    std::vector<BYTE> callback = SendInvoke("callback hello");
    ASSERT_EQ(callback.size(), 403u) << "the message goes out as the driver side built it";
    EXPECT_EQ(MessageText(callback, 0), "XEDA_Callback");
    EXPECT_EQ(MessageText(callback, 65), "Question");
    // Replies carry the time the request was received at this place, as the nested test reads it;
    // a callback is not a reply, and the field stays 0.
    EXPECT_EQ(MessageStamp(callback, 130), 0) << "no stamps are added";
    EXPECT_EQ(MessageText(callback, 146), "hello");

    std::vector<BYTE> reply = Answer("world");
    EXPECT_EQ(MessageText(reply, 0), "XEDA_Driver");
    EXPECT_EQ(MessageText(reply, 65), "Invoke");
    // The driver builds this text from the result of its callback, 0 for success, and the answer
    // it found in the message.
    EXPECT_EQ(MessageText(reply, 146), "call=0 answer=world");
    EXPECT_TRUE(m_log.EventReports().empty()) << m_log.Describe();
}

TEST_P(CallbackTest, NestedRequestsAreServedWhileTheCallbackWaits)
{
    LARGE_INTEGER beforeInvoke;
    QueryPerformanceCounter(&beforeInvoke);
    ASSERT_EQ(MessageText(SendInvoke("callback outer"), 146), "outer");

    std::vector<BYTE> nested;
    PipeMessage version = MakeRequest("XEDA_Server", "GetVersion");
    for (int i = 0; i < 2; ++i)
    {
        ASSERT_TRUE(Transact(m_server, &version, XEDAPROTO_GET_VERSION_BYTES, nested));
        EXPECT_EQ(nested.size(), 150u);
    }
    LONGLONG nestedReceived = MessageStamp(nested, 130);

    // A nested driver call may call back in turn; the innermost waiting call takes the answer.
    ASSERT_EQ(MessageText(SendInvoke("callback inner"), 146), "inner");
    EXPECT_EQ(MessageText(Answer("A"), 146), "call=0 answer=A");
    PipeMessage refused = MakeRequest("XEDA_Nothing", "Echo");
    ASSERT_TRUE(Transact(m_server, &refused, XEDAPROTO_ECHO_BYTES, nested)) << "a refusal does not end the wait";

    std::vector<BYTE> reply = Answer("B");
    EXPECT_EQ(MessageText(reply, 0), "XEDA_Driver");
    EXPECT_EQ(MessageText(reply, 65), "Invoke");
    EXPECT_EQ(MessageText(reply, 146), "call=0 answer=B");
    LONGLONG outerReceived = MessageStamp(reply, 130);
    EXPECT_LE(beforeInvoke.QuadPart, outerReceived);
    EXPECT_LT(outerReceived, nestedReceived) << "the reply carries the outer request's own receive time";
}

TEST_P(CallbackTest, AnswersAreCopiedUpToTheLengthOfEitherMessage)
{
    // A 20-byte answer changes only the first 20 bytes: the question's text stays.
    ASSERT_EQ(MessageText(SendInvoke("callback question"), 146), "question");
    // The text starts at byte 146, so 20 bytes reach no further than the first name and "ignored"
    // is never sent.
    EXPECT_EQ(MessageText(Answer("ignored", 20), 146), "call=0 answer=question");

    // An answer longer than the message is cut to the message's 403 bytes.
    ASSERT_EQ(MessageText(SendInvoke("callback question"), 146), "question");
    PipeMessage answer = MakeRequest("XEDA_Callback", "Question");
    // The text part of a 403-byte message is 403 - 146 = 257 bytes, of which 256 characters come
    // back. The rest of the a's must not get past the end of the driver's message.
    memset(answer.abPayload, 'a', sizeof answer.abPayload);
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &answer, sizeof answer, reply));
    EXPECT_EQ(MessageText(reply, 146), "call=0 answer=" + std::string(256, 'a'));
}

TEST_P(CallbackTest, InstructionOutlivesTheCallbacksExchanges)
{
    ASSERT_EQ(MessageText(SendInvoke("callback-keep question"), 146), "question");
    PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
    strcpy(echo.echo.szText, "overwrites the receive buffer");
    std::vector<BYTE> nested;
    ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, nested));
    EXPECT_EQ(MessageText(Answer("x"), 146), "callback-keep question");
}

TEST_P(CallbackTest, NestedShutdownFailsTheCallbackButNotTheConnection)
{
    ASSERT_EQ(MessageText(SendInvoke("callback question"), 146), "question");
    PipeMessage shutdown = MakeRequest("XEDA_Server", "Shutdown");
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &shutdown, XEDAPROTO_HEADER_BYTES, reply));
    EXPECT_EQ(MessageText(reply, 146), "call=-1 answer=");
    PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
    ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, reply));
    EXPECT_EQ(reply.size(), 403u);
}

// Callbacks wait 64 deep at most: the next is refused and reported as an out-of-turn callback
// is, the driver call that made it goes on, and every outer call completes. Each level's
// results show its stack: where its entry point ran and where it called the server.
TEST_P(CallbackTest, NestingStopsAtTheLimitAndTheOuterCallsComplete)
{
    const size_t c_cLimit = 64;
    const size_t c_cTried = 100;
    // What the server's own frames may take per level (they took 4.6 KB while exception objects
    // lay in the guarded calls' frames): the limit's levels must leave most of the serving
    // thread's stack to the drivers' frames.
    const unsigned long c_cbMaxServerFrames = 3072;
    WineLog log;
    std::vector<BYTE> message = SendInvoke("nest");
    size_t cWaiting = 0;
    while (MessageText(message, 0) == "XEDA_Callback" && MessageText(message, 65) == "Nest" && cWaiting < c_cTried)
    {
        ++cWaiting;
        message = SendInvoke("nest");
    }
    EXPECT_EQ(cWaiting, c_cLimit) << "callbacks waiting at once";

    // From the innermost level out: each answer completes one level. The innermost one has
    // replied already when its callback was refused.
    bool bRefused = MessageText(message, 65) == "Invoke";
    EXPECT_TRUE(bRefused) << "the innermost level's reply, not its callback";
    std::vector<std::string> results;
    if (bRefused)
    {
        results.push_back(MessageText(message, 146));
        EXPECT_EQ(results[0].rfind("call=-1 ", 0), 0u) << results[0];
    }
    else
        ++cWaiting;
    for (size_t i = 0; i < cWaiting; ++i)
    {
        PipeMessage answer = MakeRequest("XEDA_Callback", "Nest");
        ASSERT_TRUE(Transact(m_server, &answer, XEDAPROTO_HEADER_BYTES, message));
        ASSERT_EQ(MessageText(message, 65), "Invoke");
        results.push_back(MessageText(message, 146));
        EXPECT_EQ(results.back().rfind("call=0 ", 0), 0u) << results.back();
    }
    EXPECT_TRUE(log.WaitForEventReport("Callback refused: ", 10000)) << log.Describe();
    PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
    ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, message));
    EXPECT_EQ(message.size(), XEDAPROTO_ECHO_BYTES) << "the connection goes on";

    // A level's cost: from one level's entry point to the next one's; the server's share: from
    // the driver's call into the server to the next level's entry point.
    unsigned long ulMaxLevel = 0, ulMaxServer = 0;
    for (size_t i = 1; i < results.size(); ++i)
    {
        unsigned long ulInnerEntry = 0, ulInnerServer = 0, ulOuterEntry = 0, ulOuterServer = 0;
        ASSERT_EQ(sscanf(results[i - 1].c_str(), "call=%*d entry=%lu server=%lu", &ulInnerEntry, &ulInnerServer), 2);
        ASSERT_EQ(sscanf(results[i].c_str(), "call=%*d entry=%lu server=%lu", &ulOuterEntry, &ulOuterServer), 2);
        ulMaxLevel = std::max(ulMaxLevel, ulOuterEntry - ulInnerEntry);
        ulMaxServer = std::max(ulMaxServer, ulOuterServer - ulInnerEntry);
    }
    printf("a nesting level costs at most %lu bytes of stack, %lu of them the server's\n", ulMaxLevel, ulMaxServer);
    EXPECT_LE(ulMaxServer, c_cbMaxServerFrames);
}

// Calls that would write to the pipe out of turn are refused and reported.
TEST_P(CallbackTest, CallsOutsideTheServingDriverCallAreRefused)
{
    struct Case
    {
        const char* szInstruction;
        const char* szReport;
    };
    // 1025 is one byte over the limit; 1024 is tried after the loop and must go through.
    const Case c_aCases[] = {
        {"callback-size 1025", "Callback refused: a message of 1025 bytes"},
        {"callback-thread", "Callback refused: no driver call is in progress on this thread"},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szInstruction);
        // A log for each round, so that the report of one case cannot satisfy the next.
        WineLog log;
        // The first message back is already the reply, which shows that no question was sent to
        // the client.
        EXPECT_EQ(MessageText(SendInvoke(c.szInstruction), 146), "call=-1");
        EXPECT_TRUE(log.WaitForEventReport(c.szReport, 10000)) << log.Describe();
    }
    // The largest message that fits is sent.
    std::vector<BYTE> callback = SendInvoke("callback-size 1024");
    EXPECT_EQ(callback.size(), 1024u);
    EXPECT_EQ(MessageText(Answer("x"), 146), "call=0");
}

// The text of an event report after its header (time stamp, process and thread, then the
// source file and line of the report).
std::string ReportBody(const std::string& report)
{
    size_t iStampEnd = report.find('\n');
    size_t iPlaceEnd = iStampEnd == std::string::npos ? iStampEnd : report.find('\n', iStampEnd + 1);
    return iPlaceEnd == std::string::npos ? "" : report.substr(iPlaceEnd + 1);
}

// The body of the one report of a fault in filter code of a top-level request, which ends the
// server; "" when there was no such report.
std::string TopLevelFilterFaultReport(const char* szLibrary)
{
    WineLog log;
    LocalServer server;
    if (!server.Start(szLibrary) || !server.Connect())
        return "";
    PipeMessage create = PrepareFaultingCreateFilter(server);
    if (create.createFilter.hFactory == 0 || !Send(server, &create, XEDAPROTO_CREATE_FILTER_BYTES) ||
        !server.WaitExit() || !log.WaitForEventReport("invalid instruction", 10000))
        return "";
    std::vector<std::string> reports = log.EventReports();
    return reports.size() == 1 ? ReportBody(reports[0]) : "";
}

// Filter code (a factory, a destroy operation: not guarded) that faults in a request sent
// while a callback waits costs that request alone: it gets its own reply, the refusal, and its
// fault the same report as in a top-level request. The callback goes on waiting: its answer
// reaches the driver, and the Invoke gets its own reply. Also two levels down, while an asking
// factory's callback waits inside the Invoke's.
TEST_P(CallbackTest, FilterFaultDuringACallbackCostsOnlyTheNestedRequest)
{
    std::string topLevelReport = TopLevelFilterFaultReport(GetParam().szLibrary);
    ASSERT_NE(topLevelReport, "");
    DWORD hNamed = 0;
    ASSERT_EQ(sscanf(MessageText(SendInvoke("register-filters"), 146).c_str(), "%lu,", &hNamed), 1);
    DWORD hAsking = strtoul(MessageText(SendInvoke("register-asking-filter"), 146).c_str(), nullptr, 10);
    ASSERT_NE(hAsking, 0u);
    // A filter request of the server's class; its handle (factory or filter) comes first.
    auto filterRequest = [this](const char* szMethod, DWORD cbRecord, DWORD dwHandle, std::vector<BYTE>& message) {
        PipeMessage request = MakeRequest("XEDA_Server", szMethod);
        memcpy(request.abPayload, &dwHandle, sizeof dwHandle);
        return Transact(m_server, &request, cbRecord, message);
    };
    struct Case
    {
        const char* szLabel;
        const char* szEntry; // the test driver's entry that faults
        bool bDestroy;       // a DestroyFilter of a named filter; else a CreateFilter of one
        bool bUnderAsking;   // sent while the asking factory's callback waits too
    };
    const Case c_aCases[] = {
        {"factory", "filter-factory", false, false},
        {"destroy operation", "filter-destroy", true, false},
        {"factory under an asking factory", "filter-factory", false, true},
        {"destroy operation under an asking factory", "filter-destroy", true, true},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        std::vector<BYTE> message;
        DWORD hFilter = 0;
        if (c.bDestroy)
        {
            ASSERT_TRUE(filterRequest("CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES, hNamed, message));
            hFilter = static_cast<DWORD>(MessageNumber(message, offsetof(PipeMessage, createFilter.hFilter)));
            ASSERT_NE(hFilter, 0u);
        }
        ASSERT_EQ(MessageText(SendInvoke(std::string("arm ") + c.szEntry + " illegal"), 146),
                  std::string("armed ") + c.szEntry);
        ASSERT_EQ(MessageText(SendInvoke("callback question"), 146), "question");
        if (c.bUnderAsking)
        {
            ASSERT_TRUE(filterRequest("CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES, hAsking, message));
            ASSERT_EQ(MessageText(message, 146), "filter?");
        }

        WineLog log;
        ASSERT_TRUE(c.bDestroy ? filterRequest("DestroyFilter", XEDAPROTO_DESTROY_FILTER_BYTES, hFilter, message)
                               : filterRequest("CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES, hNamed, message));
        EXPECT_EQ(message, std::vector<BYTE>(XEDAPROTO_ECHO_BYTES, 0))
            << "the refusal, as long as the callback message; class: " << MessageText(message, 0)
            << ", method: " << MessageText(message, 65) << ", text: " << MessageText(message, 146);
        if (c.bUnderAsking)
        {
            message = Answer("made");
            EXPECT_EQ(MessageText(message, 65), "CreateFilter") << "the asking factory's request goes on";
            EXPECT_NE(MessageNumber(message, offsetof(PipeMessage, createFilter.hFilter)), 0);
        }
        message = Answer("world");
        EXPECT_EQ(MessageText(message, 0), "XEDA_Driver");
        EXPECT_EQ(MessageText(message, 65), "Invoke");
        EXPECT_EQ(MessageText(message, 146), "call=0 answer=world") << "the answer reached the driver";

        ASSERT_TRUE(log.WaitForEventReport("invalid instruction", 10000)) << log.Describe();
        std::vector<std::string> reports = log.EventReports();
        ASSERT_EQ(reports.size(), 1u) << log.Describe();
        EXPECT_EQ(ReportBody(reports[0]), topLevelReport) << reports[0];
    }

    // The server goes on as if the faulting code had returned: out-of-turn callbacks are still
    // refused, and the connection serves.
    EXPECT_EQ(MessageText(SendInvoke("callback-thread"), 146), "call=-1");
    PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, reply));
    EXPECT_EQ(reply.size(), XEDAPROTO_ECHO_BYTES);
}

// The server's own look at a filter's record (its name, its destroy operation) that faults in
// a request sent while a callback waits: that request alone is refused, as one whose filter
// code faults is, and the callback goes on waiting. Each such fault leaves the count of waiting
// callbacks as it was: after more of them than callbacks may wait at once, a callback still
// reaches the client.
TEST_P(CallbackTest, ServerFaultReadingAFilterDuringACallbackCostsOnlyTheNestedRequest)
{
    DWORD hFactory = strtoul(MessageText(SendInvoke("register-unreadable-filter"), 146).c_str(), nullptr, 10);
    ASSERT_NE(hFactory, 0u);
    PipeMessage create = MakeRequest("XEDA_Server", "CreateFilter");
    create.createFilter.hFactory = hFactory;
    std::vector<BYTE> message;
    ASSERT_TRUE(Transact(m_server, &create, XEDAPROTO_CREATE_FILTER_BYTES, message));
    DWORD hFilter = static_cast<DWORD>(MessageNumber(message, offsetof(PipeMessage, createFilter.hFilter)));
    ASSERT_NE(hFilter, 0u);

    struct Case
    {
        const char* szMethod;
        DWORD cbRecord;
    };
    const Case c_aCases[] = {
        {"GetFilterName", XEDAPROTO_GET_FILTER_NAME_BYTES},
        {"DestroyFilter", XEDAPROTO_DESTROY_FILTER_BYTES},
    };
    // The nested request, sent while the Invoke's callback waits; then the callback's answer.
    auto faultDuringCallback = [&](const Case& c, std::vector<BYTE>& nested, std::vector<BYTE>& reply) {
        EXPECT_EQ(MessageText(SendInvoke("callback question"), 146), "question");
        PipeMessage request = MakeRequest("XEDA_Server", c.szMethod);
        memcpy(request.abPayload, &hFilter, sizeof hFilter);
        EXPECT_TRUE(Transact(m_server, &request, c.cbRecord, nested));
        reply = Answer("world");
    };
    std::vector<BYTE> nested;
    std::vector<BYTE> reply;
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szMethod);
        faultDuringCallback(c, nested, reply);
        EXPECT_EQ(nested, std::vector<BYTE>(XEDAPROTO_ECHO_BYTES, 0))
            << "the refusal, as long as the callback message; came: class " << MessageText(nested, 0) << ", method "
            << MessageText(nested, 65) << ", text " << MessageText(nested, 146);
        EXPECT_EQ(MessageText(reply, 65), "Invoke");
        EXPECT_EQ(MessageText(reply, 146), "call=0 answer=world") << "the answer reached the driver";
    }

    // One more than the 64 callbacks that may wait at once.
    for (int i = 0; i < 65; ++i)
        faultDuringCallback(c_aCases[0], nested, reply);
    EXPECT_EQ(MessageText(SendInvoke("callback question"), 146), "question") << "a callback after the faults\n" << m_log.Describe();
    EXPECT_EQ(MessageText(Answer("after"), 146), "call=0 answer=after");
}

TEST_P(CallbackTest, ClientGoneDuringACallbackEndsTheServer)
{
    ASSERT_EQ(MessageText(SendInvoke("callback question"), 146), "question");
    m_server.Disconnect();
    ASSERT_TRUE(m_server.WaitExit());
    // The exit code is -1, seen as an unsigned DWORD. Windows error 109 in the report is
    // ERROR_BROKEN_PIPE, for the end that the client closed.
    EXPECT_EQ(m_server.ExitCode(), 0xFFFFFFFFu);
    EXPECT_TRUE(m_log.WaitForEventReport("ERROR 109> ", 10000)) << m_log.Describe();
}

// A message over 1024 bytes ends the connection wherever it arrives. Its first 1024 bytes are
// read and dropped; the rest, here a whole request of its own, must never be served either.
TEST(OverlongMessage, EndsTheConnectionAndNoPartOfItIsServed)
{
    struct Case
    {
        const char* szLabel;
        bool bDuringCallback;
        const char* szTailMethod;
        DWORD cbTail;
    };
    const Case c_aCases[] = {
        {"request with an Echo behind it", false, "Echo", XEDAPROTO_ECHO_BYTES},
        {"callback answer with a Shutdown behind it", true, "Shutdown", XEDAPROTO_HEADER_BYTES},
        {"callback answer with an Echo behind it", true, "Echo", XEDAPROTO_ECHO_BYTES},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        LocalServer server;
        ASSERT_TRUE(server.Start("XEDA_TestDriver"));
        ASSERT_TRUE(server.Connect());
        std::vector<BYTE> message;
        if (c.bDuringCallback)
        {
            InvokeRequest invoke = MakeInvoke("callback question");
            ASSERT_TRUE(Transact(server, &invoke.record, invoke.cbRecord, message));
            ASSERT_EQ(MessageText(message, 146), "question");
        }

        PipeMessage head = c.bDuringCallback ? MakeRequest("XEDA_Callback", "Question") : MakeRequest("XEDA_Server", "Echo");
        PipeMessage tail = MakeRequest("XEDA_Server", c.szTailMethod);
        strcpy(tail.echo.szText, "smuggled");
        std::vector<BYTE> overlong(reinterpret_cast<BYTE*>(&head), reinterpret_cast<BYTE*>(&head) + sizeof head);
        overlong.insert(overlong.end(), reinterpret_cast<BYTE*>(&tail), reinterpret_cast<BYTE*>(&tail) + c.cbTail);
        WineLog log;
        ASSERT_TRUE(Send(server, overlong.data(), static_cast<DWORD>(overlong.size())));

        EXPECT_FALSE(Receive(server, message)) << "a message of " << message.size() << " bytes came back: "
                                              << MessageText(message, 0) << " / " << MessageText(message, 65)
                                              << " / " << MessageText(message, 146);
        ASSERT_TRUE(server.WaitExit());
        EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
        EXPECT_TRUE(log.WaitForEventReport("ERROR 234> ", 10000)) << log.Describe();
    }
}

// Does not use CallbackTest, whose SetUp would start the server before the test could set the
// variables.
class CallbackAtDriverStartUp : public ::testing::TestWithParam<DriverBuild>
{
};

INSTANTIATE_TEST_SUITE_P(Builds, CallbackAtDriverStartUp, ::testing::ValuesIn(c_aTestDriverBuilds), DriverBuildName);

TEST_P(CallbackAtDriverStartUp, IsRefusedAndTheServerStillServes)
{
    char szLog[MAX_PATH];
    snprintf(szLog, sizeof szLog, "%s\\startup-%lu.log", BinDir().c_str(), GetCurrentProcessId());
    DeleteFileA(szLog);
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", szLog);
    SetEnvironmentVariableA("XEDA_TEST_STARTUP_CALLBACK", "1");
    WineLog log;
    LocalServer server;
    bool bStarted = server.Start(GetParam().szLibrary);
    SetEnvironmentVariableA("XEDA_TEST_STARTUP_CALLBACK", nullptr);
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", nullptr);
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(server.Connect());
    PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(server, &echo, XEDAPROTO_ECHO_BYTES, reply));
    EXPECT_EQ(reply.size(), 403u);
    ASSERT_TRUE(server.Shutdown());

    std::string driverLog;
    if (FILE* pFile = fopen(szLog, "r"))
    {
        char szLine[128];
        while (fgets(szLine, sizeof szLine, pFile))
            driverLog += szLine;
        fclose(pFile);
    }
    DeleteFileA(szLog);
    EXPECT_NE(driverLog.find("startup-call=-1\n"), std::string::npos) << driverLog;
    EXPECT_TRUE(log.WaitForEventReport("Callback refused: no driver call is in progress", 10000)) << log.Describe();
}

} // namespace
