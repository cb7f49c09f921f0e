// The template driver's callback through the real XEDASVR, in both of its builds: an Ask goes to
// the client's callback handler, whose answer comes back escaped and bounded in the result; a
// client that refuses gets an error result, and the server serves on.
#include "process.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>

using namespace xeda_test;

namespace
{

struct Answer
{
    int32_t nResult; // what the handler returns: XEDA_OK answers, anything else refuses
    std::string text;
    // Seen by the handler.
    std::string method;
    std::string question;
};

int32_t XEDA_CALL AnswerAsk(void* pContext, xeda_connection*, const char* szMethod, const char* szText, char* szAnswer,
                            uint32_t cbAnswer)
{
    Answer& answer = *static_cast<Answer*>(pContext);
    answer.method = szMethod;
    answer.question = szText;
    snprintf(szAnswer, cbAnswer, "%s", answer.text.c_str());
    return answer.nResult;
}

class KitTemplateTest : public ::testing::TestWithParam<const char*>
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(xeda_create(&m_pConnection), XEDA_OK);
        ASSERT_EQ(xeda_open_local(m_pConnection, GetParam(), BinDir().c_str(), nullptr, 2), XEDA_OK) << ErrorText();
        ASSERT_EQ(xeda_init(m_pConnection), XEDA_OK) << ErrorText();
    }
    void TearDown() override
    {
        EXPECT_EQ(xeda_shutdown(m_pConnection), XEDA_OK) << ErrorText();
        xeda_destroy(m_pConnection);
    }
    std::string ErrorText() const
    {
        char szText[1024] = "";
        xeda_error_text(m_pConnection, szText, sizeof szText);
        return szText;
    }

    xeda_connection* m_pConnection = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Builds, KitTemplateTest, ::testing::Values("XEDA_Template", "XEDA_Template_msvc"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(KitTemplateTest, AskIsAnsweredThroughTheClientOrFailsOnARefusal)
{
    // The longest answer that a callback message carries, and what it becomes: 102 escapes of
    // five characters fill all but 2 of the value's 512, and a whole escape more would not fit.
    const std::string longest(XEDAPROTO_MAX_INSTRUCTION, '&');
    std::string longestEscaped;
    for (int i = 0; i < 102; ++i)
        longestEscaped += "&amp;";
    struct Case
    {
        const char* szLabel;
        int32_t nHandlerResult;
        std::string answer;
        std::string value;   // the result's stringVal
        const char* szName;  // its name
        int32_t nLastError;  // XEDADRV_GetLastErr after the call
    };
    const Case c_aCases[] = {
        {"an answer", XEDA_OK, "Ada", "Ada", "answer", 0},
        {"the empty answer", XEDA_OK, "", "", "answer", 0},
        {"markup, escaped", XEDA_OK, "<b a=\"1\">&</b>", "&lt;b a=&quot;1&quot;&gt;&amp;&lt;/b&gt;", "answer", 0},
        // XML has no character below 0x20 but tab, CR and LF, not even as a reference.
        {"control characters, replaced", XEDA_OK, "a\x01\tb\x1f\r\n", "a?\tb?\r\n", "answer", 0},
        {"the longest answer, cut at a whole escape", XEDA_OK, longest, longestEscaped, "answer", 0},
        {"a refusal", XEDA_E_REFUSED, "unused", "The client gave no answer", "error", 4},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        Answer answer = {c.nHandlerResult, c.answer, "", ""};
        char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
        ASSERT_EQ(xeda_invoke(m_pConnection, "<Ask question=\"Your name?\"/>", AnswerAsk, &answer, szResult,
                              sizeof szResult),
                  XEDA_OK)
            << ErrorText();
        EXPECT_EQ(answer.method, "Ask");
        EXPECT_EQ(answer.question, "Your name?");
        bool bSuccess = c.nHandlerResult == XEDA_OK;
        EXPECT_EQ(std::string(szResult), std::string("<XEDA_RET>\n\t<boolVal val=\"") + (bSuccess ? "true" : "false") +
                                             "\" name=\"SUCCESS\"/>\n\t<stringVal val=\"" + c.value + "\" name=\"" +
                                             c.szName + "\"/>\n</XEDA_RET>");
        int32_t nError = -1;
        EXPECT_EQ(xeda_get_last_error(m_pConnection, &nError), XEDA_OK) << ErrorText();
        EXPECT_EQ(nError, c.nLastError);
    }
    // The server serves on after the refusal, and a Ping needs no callback.
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    ASSERT_EQ(xeda_invoke(m_pConnection, "<Ping/>", nullptr, nullptr, szResult, sizeof szResult), XEDA_OK)
        << ErrorText();
    EXPECT_NE(strstr(szResult, "<stringVal val=\"Pong\" name=\"result\"/>"), nullptr) << szResult;
}

} // namespace
