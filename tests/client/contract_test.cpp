// What the client library promises about its arguments and texts, against the real server and
// test driver: a call refused for an argument sent nothing, every text limit holds at its exact
// length and one past, the version check goes both ways, a callback handler cannot end the call
// that runs it, and a text read from the server is bounded by its field.
#include "local_server.h"
#include "process.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

// A connection on a local server with the test driver, and the kinds of every message it sent.
class ClientContractTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(xeda_create(&m_p), XEDA_OK);
        ASSERT_EQ(xeda_set_trace(m_p, Record, this), XEDA_OK);
        ASSERT_EQ(xeda_open_local(m_p, "XEDA_TestDriver", BinDir().c_str(), nullptr, 2), XEDA_OK) << ErrorText();
        m_kinds.clear();
    }
    void TearDown() override { xeda_destroy(m_p); }

    std::string ErrorText() const
    {
        char szText[1024] = "";
        xeda_error_text(m_p, szText, sizeof szText);
        return szText;
    }
    static void XEDA_CALL Record(void* pContext, int32_t nKind, const PipeMessage*, uint32_t)
    {
        static_cast<ClientContractTest*>(pContext)->m_kinds.push_back(nKind);
    }

    xeda_connection* m_p = nullptr;
    std::vector<int32_t> m_kinds;
};

struct RefusedCall
{
    const char* szName;
    int32_t (*pfnCall)(xeda_connection* p);
};

char g_szOut[2048];
int32_t g_nOut;
uint32_t g_dwOut;
const std::string c_longInstruction(XEDAPROTO_MAX_INSTRUCTION + 1, 'i');
const std::string c_longEcho(XEDAPROTO_MAX_ECHO_TEXT + 1, 'e');
const std::string c_longTagName(XEDAPROTO_MAX_TAG_NAME + 1, 't');

const RefusedCall c_aRefusedCalls[] = {
    {"InvokeIntoNoBytes", [](xeda_connection* p) { return xeda_invoke(p, "echo x", nullptr, nullptr, g_szOut, 0); }},
    {"InvokeIntoNoBuffer", [](xeda_connection* p) { return xeda_invoke(p, "echo x", nullptr, nullptr, nullptr, 10); }},
    {"InvokeWithoutInstruction",
     [](xeda_connection* p) { return xeda_invoke(p, nullptr, nullptr, nullptr, g_szOut, sizeof g_szOut); }},
    {"InvokeTooLong",
     [](xeda_connection* p) {
         return xeda_invoke(p, c_longInstruction.c_str(), nullptr, nullptr, g_szOut, sizeof g_szOut);
     }},
    {"EchoIntoNoBytes", [](xeda_connection* p) { return xeda_echo(p, "x", g_szOut, 0); }},
    {"EchoTooLong", [](xeda_connection* p) { return xeda_echo(p, c_longEcho.c_str(), g_szOut, sizeof g_szOut); }},
    {"VersionWithoutPlace", [](xeda_connection* p) { return xeda_get_version(p, nullptr); }},
    {"FilterWithoutPlace", [](xeda_connection* p) { return xeda_create_filter(p, 1, nullptr); }},
    {"FilterNameIntoNoBytes", [](xeda_connection* p) { return xeda_get_filter_name(p, 1, g_szOut, 0); }},
    {"MessageIntoNoBytes", [](xeda_connection* p) { return xeda_format_message(p, 1, g_szOut, 0); }},
    {"TagNameIntoNoBytes", [](xeda_connection* p) { return xeda_get_tag_name(p, 2, g_szOut, 0); }},
    {"TagIdWithoutPlace", [](xeda_connection* p) { return xeda_get_tag_id(p, "x", nullptr); }},
    {"TagIdNameTooLong", [](xeda_connection* p) { return xeda_get_tag_id(p, c_longTagName.c_str(), &g_nOut); }},
    {"LastErrorWithoutPlace", [](xeda_connection* p) { return xeda_get_last_error(p, nullptr); }},
};

TEST_F(ClientContractTest, ACallRefusedForAnArgumentSendsNothing)
{
    for (const RefusedCall& call : c_aRefusedCalls)
    {
        SCOPED_TRACE(call.szName);
        m_kinds.clear();
        EXPECT_EQ(call.pfnCall(m_p), XEDA_E_ARGUMENT) << ErrorText();
        EXPECT_TRUE(m_kinds.empty()) << m_kinds.size() << " messages were sent";
        EXPECT_NE(ErrorText().find("nothing was sent"), std::string::npos) << ErrorText();
    }
    // The server never saw any of them: its driver has had no call.
    char szResult[64] = "";
    EXPECT_EQ(xeda_invoke(m_p, "echo after", nullptr, nullptr, szResult, sizeof szResult), XEDA_OK) << ErrorText();
    EXPECT_STREQ(szResult, "after");
}

struct TextLimit
{
    const char* szName;
    size_t cchLimit; // the longest text that fits
    // Makes the call with a text of cch characters; for an output, the buffer holds the limit.
    int32_t (*pfnCall)(xeda_connection* p, const std::string& text, std::string& out);
};

const TextLimit c_aInputLimits[] = {
    {"EchoText", XEDAPROTO_MAX_ECHO_TEXT,
     [](xeda_connection* p, const std::string& text, std::string& out) {
         int32_t n = xeda_echo(p, text.c_str(), g_szOut, sizeof g_szOut);
         out = g_szOut;
         return n;
     }},
    {"Instruction", XEDAPROTO_MAX_INSTRUCTION,
     [](xeda_connection* p, const std::string& text, std::string& out) {
         // "echo " and the rest: the driver gives back all but its first five characters.
         std::string instruction = "echo " + text.substr(5);
         int32_t n = xeda_invoke(p, instruction.c_str(), nullptr, nullptr, g_szOut, sizeof g_szOut);
         out = n == XEDA_OK ? text.substr(0, 5) + g_szOut : "";
         return n;
     }},
    {"ServerPath", MAX_PATH - 1,
     [](xeda_connection* p, const std::string& text, std::string& out) {
         std::string path = "C:\\" + text.substr(3);
         out = text;
         return xeda_set_text_option(p, XEDA_OPTION_SERVER_PATH, path.c_str());
     }},
};

TEST_F(ClientContractTest, InputTextsFitUpToTheirLimitAndNotOnePast)
{
    for (const TextLimit& limit : c_aInputLimits)
    {
        SCOPED_TRACE(limit.szName);
        std::string text(limit.cchLimit, 'a');
        std::string out;
        EXPECT_EQ(limit.pfnCall(m_p, text, out), XEDA_OK) << ErrorText();
        EXPECT_EQ(out, text);
        text += 'a';
        m_kinds.clear();
        EXPECT_EQ(limit.pfnCall(m_p, text, out), XEDA_E_ARGUMENT) << ErrorText();
        EXPECT_TRUE(m_kinds.empty());
    }
}

// An output text of n characters fills a buffer of n + 1 bytes, and is cut, terminated, in one of n.
TEST_F(ClientContractTest, OutputTextsFillABufferOfTheirLengthAndATerminatorAndAreCutInOneLess)
{
    const size_t acchResults[] = {1, 10, XEDAPROTO_MAX_RESULT};
    for (size_t cch : acchResults)
    {
        SCOPED_TRACE(cch);
        std::string instruction = "long " + std::to_string(cch);
        std::vector<char> buffer(cch + 2, '#');
        EXPECT_EQ(xeda_invoke(m_p, instruction.c_str(), nullptr, nullptr, buffer.data(), static_cast<uint32_t>(cch + 1)),
                  XEDA_OK)
            << ErrorText();
        EXPECT_EQ(std::string(buffer.data()), std::string(cch, 'x'));
        EXPECT_EQ(buffer[cch + 1], '#') << "written past the buffer";

        std::fill(buffer.begin(), buffer.end(), '#');
        EXPECT_EQ(xeda_invoke(m_p, instruction.c_str(), nullptr, nullptr, buffer.data(), static_cast<uint32_t>(cch)),
                  XEDA_E_BUFFER_TOO_SMALL)
            << ErrorText();
        EXPECT_EQ(std::string(buffer.data()), std::string(cch - 1, 'x'));
        EXPECT_EQ(buffer[cch], '#') << "written past the buffer";
    }
}

TEST(ClientVersion, ServerOlderOrNewerThanAskedIsRefusedBothWays)
{
    const struct
    {
        int32_t nAsked;
        int32_t nResult;
    } aCases[] = {{1, XEDA_E_VERSION_MISMATCH}, {3, XEDA_E_VERSION_MISMATCH}, {2, XEDA_OK}};
    for (const auto& versionCase : aCases)
    {
        SCOPED_TRACE(versionCase.nAsked);
        LocalServer server;
        ASSERT_TRUE(server.Start("XEDA_TestDriver", 2));
        xeda::Connection connection;
        EXPECT_EQ(connection.OpenPipe(server.Process().Id(), versionCase.nAsked), versionCase.nResult)
            << connection.ErrorText();
        xeda_error_info info = {};
        xeda_last_error(connection.Get(), &info);
        if (versionCase.nResult == XEDA_E_VERSION_MISMATCH)
        {
            EXPECT_EQ(info.nServerVersion, 2);
            EXPECT_EQ(info.nAskedVersion, versionCase.nAsked);
        }
    }
}

// A handler answers, and may make requests; what would end or free the connection under the
// call that runs it is refused, and the call goes on.
struct HandlerCall
{
    const char* szName;
    int32_t (*pfnCall)(xeda_connection* p);
};

const HandlerCall c_aHandlerCalls[] = {
    {"Destroy", [](xeda_connection* p) { return xeda_destroy(p); }},
    {"Disconnect", [](xeda_connection* p) { return xeda_disconnect(p); }},
    {"Shutdown", [](xeda_connection* p) { return xeda_shutdown(p); }},
    {"OpenPipe", [](xeda_connection* p) { return xeda_open_pipe(p, 1, XEDA_ANY_VERSION); }},
    {"OpenLocal",
     [](xeda_connection* p) { return xeda_open_local(p, "XEDA_TestDriver", BinDir().c_str(), nullptr, 2); }},
    {"OpenService",
     [](xeda_connection* p) { return xeda_open_service(p, 1, "XEDA_TestDriver", BinDir().c_str(), nullptr, 2); }},
};

struct HandlerContext
{
    const HandlerCall* pCall;
    int32_t nResult;
    int32_t nVersionResult;
};

int32_t XEDA_CALL CallThenAnswer(void* pContext, xeda_connection* p, const char*, const char* szText, char* szAnswer,
                                 uint32_t cbAnswer)
{
    HandlerContext& context = *static_cast<HandlerContext*>(pContext);
    context.nResult = context.pCall->pfnCall(p);
    int32_t nVersion = 0;
    context.nVersionResult = xeda_get_version(p, &nVersion);
    snprintf(szAnswer, cbAnswer, "answered %s", szText);
    return XEDA_OK;
}

TEST_F(ClientContractTest, AHandlerCannotEndOrFreeTheConnectionOfItsCall)
{
    for (const HandlerCall& call : c_aHandlerCalls)
    {
        SCOPED_TRACE(call.szName);
        HandlerContext context = {&call, -1, -1};
        char szResult[256] = "";
        EXPECT_EQ(xeda_invoke(m_p, "callback ping", CallThenAnswer, &context, szResult, sizeof szResult), XEDA_OK)
            << ErrorText();
        EXPECT_EQ(context.nResult, XEDA_E_BUSY);
        EXPECT_EQ(context.nVersionResult, XEDA_OK) << "a request from the handler after the refusal";
        EXPECT_NE(std::string(szResult).find("answer=answered ping"), std::string::npos) << szResult;
    }
}

// A callback message whose names and text have no terminator: the handler and the error text
// read each within its field.
int32_t XEDA_CALL EndServerThenAnswer(void* pContext, xeda_connection*, const char* szMethod, const char*,
                                      char* szAnswer, uint32_t cbAnswer)
{
    std::string* pMethod = static_cast<std::string*>(pContext);
    *pMethod = szMethod;
    KernelHandle server(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(g_dwOut)));
    TerminateProcess(server.Get(), 9);
    WaitForSingleObject(server.Get(), 60000);
    snprintf(szAnswer, cbAnswer, "%s", "late");
    return XEDA_OK;
}

TEST_F(ClientContractTest, TextsOfACallbackAreReadWithinTheirFields)
{
    xeda_server_process(m_p, &g_dwOut, nullptr);
    std::string method;
    char szResult[64] = "";
    EXPECT_EQ(xeda_invoke(m_p, "callback-raw 1024", EndServerThenAnswer, &method, szResult, sizeof szResult),
              XEDA_E_SERVER_ENDED)
        << ErrorText();
    EXPECT_EQ(method, std::string(XEDAPROTO_MAX_NAME, 'q'));
    // The method field of 65 bytes holds no terminator: the text names it whole and no further.
    std::string text = ErrorText();
    std::string named = "XEDA_Callback / " + std::string(XEDAPROTO_MAX_NAME + 1, 'q');
    size_t at = text.find(named);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text[at + named.size()], 'q') << text;
}

} // namespace
