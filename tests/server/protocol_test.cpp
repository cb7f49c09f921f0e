// Requests of class "XEDA_Server", refusals and the ends of a connection.
#include "local_server.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <string.h>

using namespace xeda_test;

namespace
{

// Runs requests against a real server over its pipe and checks what comes back: reply bytes at
// fixed offsets, event reports in the Wine log and the process's exit code. SetUp starts and
// connects a new server for each test, so no reply length or connection state carries over between
// tests. That matters because a refusal's length depends on what the server wrote before: tests
// that expect 403 zero bytes send an Echo first, and one that expects an empty message sends none.
// A test that ends the connection waits for the server's exit before it reads the exit code.
class ProtocolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The 7 is the version that the GetVersion test expects back. A failed assertion here
        // keeps the test's body from running.
        ASSERT_TRUE(m_server.Start("XEDA_TestDriver", 7));
        ASSERT_TRUE(m_server.Connect());
    }

    // Declared before m_server, so the log exists before SetUp starts the server and outlives the
    // server object.
    WineLog m_log;
    LocalServer m_server;
};

TEST_F(ProtocolTest, EchoComesBackWithTheServersStamps)
{
    PipeMessage request = MakeRequest("XEDA_Server", "Echo");
    strcpy(request.echo.szText, "abc");
    // Stamps that the server must replace: sent back as 1 or 2, they would lie below the counter
    // value in before.
    request.liRecvTime = 1;
    request.liSendTime = 2;
    std::vector<BYTE> reply;
    LARGE_INTEGER before, after;
    QueryPerformanceCounter(&before);
    ASSERT_TRUE(Transact(m_server, &request, XEDAPROTO_ECHO_BYTES, reply));
    QueryPerformanceCounter(&after);

    // 130 bytes of names and two stamps of 8 bytes make a header of 146; the text field takes the
    // other 257.
    ASSERT_EQ(reply.size(), 403u);
    EXPECT_EQ(0, memcmp(reply.data(), &request, 130)) << "class and method come back unchanged";
    EXPECT_EQ(MessageText(reply, 146), "abc");
    // The performance counter is system-wide, so this process's readings can bracket the stamps of
    // the server's process.
    LONGLONG received = MessageStamp(reply, 130), sent = MessageStamp(reply, 138);
    EXPECT_LE(before.QuadPart, received);
    EXPECT_LE(received, sent);
    EXPECT_LE(sent, after.QuadPart);
}

TEST_F(ProtocolTest, GetVersionAnswersTheVersionOfTheCommandLine)
{
    PipeMessage request = MakeRequest("XEDA_Server", "GetVersion");
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &request, XEDAPROTO_GET_VERSION_BYTES, reply));
    ASSERT_EQ(reply.size(), 150u);
    LONG nVersion = 0;
    // Copied rather than read through a pointer, since offset 146 is not a multiple of 4.
    memcpy(&nVersion, reply.data() + 146, 4);
    EXPECT_EQ(nVersion, 7);
}

// A refusal answers with zero bytes as long as the last message written, reports the id and
// leaves the connection open.
TEST_F(ProtocolTest, RefusedRequestsGetZeroRepliesAndTheConnectionGoesOn)
{
    struct Case
    {
        const char* szLabel;
        const char* szClass;
        const char* szMethod;
        const char* szReport;
    };
    // The class is judged before the method: "Call" gets 1006, not 1005, because XEDA_Driver is a
    // known class.
    const Case c_aCases[] = {
        {"class differing in case", "xeda_server", "Echo", "ERROR 1005> Invalid class"},
        {"unknown class", "XEDA_Nothing", "Echo", "ERROR 1005> Invalid class"},
        {"unknown server method", "XEDA_Server", "Echo2", "ERROR 1006> Invalid method"},
        {"unknown driver method", "XEDA_Driver", "Call", "ERROR 1006> Invalid method"},
        {"empty method", "XEDA_Server", "", "ERROR 1006> Invalid method"},
    };

    PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
    std::vector<BYTE> reply;
    // Sets the length of the refusals below; each zero reply is itself 403 bytes long, so the
    // length holds through all the cases.
    ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, reply));
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        // A log for each case, because cases share report texts and an earlier report must not
        // satisfy a later wait.
        WineLog log;
        PipeMessage request = MakeRequest(c.szClass, c.szMethod);
        ASSERT_TRUE(Transact(m_server, &request, XEDAPROTO_ECHO_BYTES, reply));
        EXPECT_EQ(reply, std::vector<BYTE>(403, 0)) << "a zero reply as long as the last one written";
        EXPECT_TRUE(log.WaitForEventReport(c.szReport, 10000)) << log.Describe();
    }
    ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, reply));
    EXPECT_EQ(reply.size(), 403u);
}

TEST_F(ProtocolTest, NamesFillingTheirWholeFieldMatchNothing)
{
    PipeMessage request = MakeRequest("XEDA_Server", "");
    memset(request.szMethod, 'E', sizeof request.szMethod); // 65 characters, no terminator
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &request, XEDAPROTO_ECHO_BYTES, reply));
    EXPECT_TRUE(m_log.WaitForEventReport("ERROR 1006> Invalid method", 10000)) << m_log.Describe();

    request = MakeRequest("", "Echo");
    // The 11 characters of the valid name are followed by 54 of 'X' up to the field's end, so a
    // comparison of the first 11 alone would wrongly accept it.
    memcpy(request.szClass, "XEDA_Server", 11);
    memset(request.szClass + 11, 'X', sizeof request.szClass - 11);
    ASSERT_TRUE(Transact(m_server, &request, XEDAPROTO_ECHO_BYTES, reply));
    EXPECT_TRUE(m_log.WaitForEventReport("ERROR 1005> Invalid class", 10000)) << m_log.Describe();
}

TEST_F(ProtocolTest, FirstRefusalBeforeAnyReplyIsAnEmptyMessage)
{
    PipeMessage request = MakeRequest("Nobody", "Echo");
    // Starts with one byte, so that an empty vector afterwards shows that the reply replaced it.
    std::vector<BYTE> reply(1, 1);
    ASSERT_TRUE(Transact(m_server, &request, XEDAPROTO_ECHO_BYTES, reply));
    EXPECT_TRUE(reply.empty());
}

TEST_F(ProtocolTest, CallbackAnswerWithoutAWaitingCallbackGetsAZeroReplyWithoutReport)
{
    PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, reply));
    PipeMessage answer = MakeRequest("XEDA_Callback", "Anything");
    // The request has 300 bytes and the reply 403: the length follows the last reply, not the
    // request.
    ASSERT_TRUE(Transact(m_server, &answer, 300, reply));
    EXPECT_EQ(reply, std::vector<BYTE>(403, 0));
    // The server ends first, so that no report can still follow the check for none.
    ASSERT_TRUE(m_server.Shutdown());
    EXPECT_TRUE(m_log.EventReports().empty()) << m_log.Describe();
}

TEST_F(ProtocolTest, ShutdownEndsTheConnectionWithoutReply)
{
    PipeMessage request = MakeRequest("XEDA_Server", "Shutdown");
    ASSERT_TRUE(Send(m_server, &request, XEDAPROTO_HEADER_BYTES));
    std::vector<BYTE> reply;
    // The receive fails because the pipe closes with no message in it.
    EXPECT_FALSE(Receive(m_server, reply));
    ASSERT_TRUE(m_server.WaitExit());
    EXPECT_EQ(m_server.ExitCode(), 0xFFFFFFFFu);
    EXPECT_TRUE(m_log.EventReports().empty()) << m_log.Describe();
}

// An empty message and one over 1024 bytes end the connection as a failed read.
TEST_F(ProtocolTest, EmptyAndOversizedRequestsEndTheConnection)
{
    for (DWORD cbRequest : {0u, 1025u})
    {
        SCOPED_TRACE(cbRequest);
        // Each size ends its server, so each round needs a new one; the fixture's server takes no
        // part.
        LocalServer server;
        ASSERT_TRUE(server.Start("XEDA_TestDriver"));
        ASSERT_TRUE(server.Connect());
        WineLog log;
        std::vector<BYTE> request(cbRequest, 'r');
        // Sending succeeds even for a bad size; it is the server's read that fails.
        ASSERT_TRUE(Send(server, request.data(), cbRequest));
        ASSERT_TRUE(server.WaitExit());
        EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
        EXPECT_TRUE(log.WaitForEventReport("XEDASVR_Server.cpp:", 10000)) << log.Describe();
    }
}

// After an exchange, so that the server has taken the connection: a client that closes before
// the server awaits it makes the server's connect fail with 232 instead.
TEST_F(ProtocolTest, ClientClosingItsEndEndsTheServerWithBrokenPipe)
{
    PipeMessage request = MakeRequest("XEDA_Server", "Echo");
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &request, XEDAPROTO_ECHO_BYTES, reply));
    // Closing this end makes the server's read fail with ERROR_BROKEN_PIPE, the 109 in the report.
    m_server.Disconnect();
    ASSERT_TRUE(m_server.WaitExit());
    EXPECT_EQ(m_server.ExitCode(), 0xFFFFFFFFu);
    EXPECT_TRUE(m_log.WaitForEventReport("ERROR 109> ", 10000)) << m_log.Describe();
}

} // namespace
