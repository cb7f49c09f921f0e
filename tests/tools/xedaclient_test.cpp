// xedaclient against the real XEDASVR and the sample driver: what it prints and how it ends.
#include "process.h"
#include "service_control.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

// Limits the whole run of one client process, in milliseconds, not a single request.
const DWORD c_dwTimeout = 60000;

// One run of the client: its command line and input, and the exit code and output texts they must
// lead to. A new behaviour is covered by adding a row to the table; the test body stays the same.
struct ClientCase
{
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // characters that GoogleTest allows there.
    const char* szName;
    std::vector<std::string> arguments; // after --driver-dir <bin folder>
    // The whole standard input. Start closes the write end after this text, so a client that reads
    // further meets the end of input instead of waiting.
    std::string stdinText;
    // In the table, 0 goes with a completed exchange, even one where the driver answers with an
    // error, 1 with a failure during the run, and 2 with a command line that is refused.
    DWORD dwExitCode;
    std::vector<std::string> expected; // in this order in the output
};

// The byte counts follow from a 146-byte header plus the data. "<Hello/>" has 8 characters and a
// terminator, so Invoke takes 146 + 9 = 155 bytes; the answer "Ada" takes 146 + 4 = 150. A
// 1024-byte message leaves 878 bytes for text, hence the limit of 877 characters plus a
// terminator, and the refusal at 878. A change to the header's size changes all these numbers.
const ClientCase c_aCases[] = {
    {"GreetingFromTheDriver",
     {"--driver", "XEDA_Sample", "init", "invoke", "<Hello/>", "shutdown"},
     "",
     0,
     {"-> XEDA_Driver / Init, 146 bytes", "<- XEDA_Driver / Init, 146 bytes", "-> XEDA_Driver / Invoke, 155 bytes",
      "instruction: <Hello/>", "<- XEDA_Driver / Invoke, 254 bytes",
      "<XEDA_RET>\n       \t<boolVal val=\"true\" name=\"SUCCESS\"/>\n"
      "       \t<stringVal val=\"Hello, World\" name=\"result\"/>\n       </XEDA_RET>",
      "-> XEDA_Server / Shutdown, 146 bytes", "ended with exit code -1"}},
    {"CallbackAnsweredFromTheCommandLine",
     {"--driver", "XEDA_Sample", "--answer", "Ada", "init", "invoke", "<Ask question=\"Who are you?\"/>"},
     "",
     0,
     {"-> XEDA_Driver / Invoke", "<- callback XEDA_Callback / Ask, 1024 bytes", "text: Who are you?",
      "-> answer XEDA_Callback / Ask, 150 bytes (from --answer)", "text: Ada", "<- XEDA_Driver / Invoke",
      "<stringVal val=\"Ada\" name=\"answer\"/>", "-> XEDA_Server / Shutdown", "ended with exit code -1"}},
    {"CallbackOfTheSampleBuiltInMsvcMode",
     {"--driver", "XEDA_Sample_msvc", "--answer", "Ada", "init", "invoke", "<Ask question=\"Who are you?\"/>"},
     "",
     0,
     {"<- callback XEDA_Callback / Ask, 1024 bytes", "text: Who are you?", "text: Ada",
      "<stringVal val=\"Ada\" name=\"answer\"/>", "ended with exit code -1"}},
    {"CallbackAnsweredFromStandardInput",
     {"--driver", "XEDA_Sample", "init", "invoke", "<Ask question=\"Name &amp; title?\"/>"},
     "Grace <Admiral> Hopper\r\n",
     0,
     {"<- callback XEDA_Callback / Ask", "text: Name & title?", "(from standard input)",
      "text: Grace <Admiral> Hopper", "<stringVal val=\"Grace &lt;Admiral&gt; Hopper\" name=\"answer\"/>"}},
    {"VersionValueOfTheCommandLine",
     {"--driver", "XEDA_Sample", "--server-version", "42", "version"},
     "",
     0,
     {"-> XEDA_Server / GetVersion, 150 bytes", "<- XEDA_Server / GetVersion, 150 bytes", "version: 42"}},
    {"UnknownInstructionIsTheDriversAnswer",
     {"--driver", "XEDA_Sample", "init", "invoke", "<Goodbye/>", "last-error", "error-text", "3"},
     "",
     0,
     {"<boolVal val=\"false\" name=\"SUCCESS\"/>", "<stringVal val=\"Unknown instruction: Goodbye\" name=\"error\"/>",
      "driver's last error: 3", "error 3: Unknown instruction"}},
    {"MissingDriverFailsClearly",
     {"--driver", "XEDA_NoSuchDriver", "init"},
     "",
     1,
     {"xedaclient: error: XEDASVR (process ", "before it was ready",
      "load the driver \"XEDA_NoSuchDriver\""}},
    // A callback whose method name and text have no terminator (the test driver's raw callback):
    // each is printed up to the end of its field and of the message, and no further.
    {"UnterminatedCallbackIsReadWithinItsMessage",
     {"--driver", "XEDA_TestDriver", "--answer", "ok", "invoke", "callback-raw 1024"},
     "",
     0,
     {"<- callback XEDA_Callback / " + std::string(65, 'q') + ", 1024 bytes\n",
      "     text: " + std::string(878, 'q') + "\n", "-> answer XEDA_Callback / " + std::string(64, 'q') + ", 149 bytes",
      "<- XEDA_Driver / Invoke", "result: call=0\n"}},
    // What does not fit is refused with a clear message, never cut.
    {"LongDriverNameIsRefused",
     {"--driver", std::string(1100, 'd'), "init"},
     "",
     2,
     {"xedaclient: error: --driver names a library of at most 259 characters, not 1100"}},
    {"LongAnswerIsRefused",
     {"--driver", "XEDA_Sample", "--answer", std::string(878, 'a'), "init"},
     "",
     2,
     {"xedaclient: error: a text of 878 characters is too long; at most 877 fit"}},
    {"LongAnswerFromStandardInputIsRefused",
     {"--driver", "XEDA_Sample", "init", "invoke", "<Ask question=\"Who are you?\"/>"},
     std::string(878, 'a') + "\r\n",
     1,
     {"<- callback XEDA_Callback / Ask",
      "xedaclient: error: an answer of more than 877 characters does not fit in the answer message",
      "ended with exit code -1"}},
    {"UnknownRequestIsAWrongCommandLine",
     {"--driver", "XEDA_Sample", "init", "greet"},
     "",
     2,
     {"xedaclient: error: unknown request \"greet\" (see --help)"}},
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const ClientCase& testCase, std::ostream* pStream)
{
    *pStream << testCase.szName;
}

// Holds no state, as each case starts its own client and shares nothing with the others.
class XedaClientTest : public ::testing::TestWithParam<ClientCase>
{
};

// Runs xedaclient with these arguments; its exit code and its output, with "\n" line ends as the
// cases are written (the console streams end lines in "\r\n").
::testing::AssertionResult RunClient(const std::vector<std::string>& arguments, const std::string& stdinText,
                                     DWORD& dwExitCode, std::string& output)
{
    std::vector<std::string> line = {BinPath("xedaclient.exe"), "--driver-dir", BinDir()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    ChildProcess client;
    if (!client.Start(line, stdinText))
        return ::testing::AssertionFailure() << "could not start " << CommandLine(line);
    if (!client.Wait(c_dwTimeout))
        return ::testing::AssertionFailure() << "xedaclient did not end within " << c_dwTimeout << " ms";
    dwExitCode = client.ExitCode();
    output.clear();
    for (char c : client.Output())
        if (c != '\r')
            output += c;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult InOrder(const std::string& output, const std::vector<std::string>& expected)
{
    size_t position = 0;
    for (const std::string& text : expected)
    {
        size_t found = output.find(text, position);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "expected after offset " << position << ": " << text << "\n"
                                                 << "output:\n"
                                                 << output;
        position = found + text.size();
    }
    return ::testing::AssertionSuccess();
}

TEST_P(XedaClientTest, PrintsTheExchangeAndEndsAsExpected)
{
    const ClientCase& testCase = GetParam();
    DWORD dwExitCode = 0;
    std::string output;
    ASSERT_TRUE(RunClient(testCase.arguments, testCase.stdinText, dwExitCode, output));
    EXPECT_EQ(dwExitCode, testCase.dwExitCode) << output;
    EXPECT_TRUE(InOrder(output, testCase.expected));
}

// The lambda names each test after its case; without it GoogleTest would number them, and the
// numbers would shift when a row is inserted.
INSTANTIATE_TEST_SUITE_P(Cases, XedaClientTest, ::testing::ValuesIn(c_aCases),
                         [](const ::testing::TestParamInfo<ClientCase>& info) { return info.param.szName; });

// A run against a stopped service instance, which "XEDASVR.exe -i" installed: the instance is
// started with the driver's options, serves the run, and stops after it.
TEST(XedaClientService, ServesARunAgainstAStoppedInstance)
{
    TestService service(4331);
    ASSERT_TRUE(service.Created()) << "XEDASVR.exe -i 4331 did not install the instance";
    ASSERT_EQ(service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));
    DWORD dwExitCode = 0;
    std::string output;
    ASSERT_TRUE(RunClient({"--service", "4331", "--driver", "XEDA_Sample", "--server-version", "5", "init", "invoke",
                           "<Hello/>", "version"},
                          "", dwExitCode, output));
    EXPECT_EQ(dwExitCode, 0u) << output;
    EXPECT_TRUE(InOrder(output, {"Connected to service instance 4331 (process ",
                                 "pipe 4331): driver XEDA_Sample in " + BinDir() + ", version value 5",
                                 "<stringVal val=\"Hello, World\" name=\"result\"/>", "version: 5",
                                 "-> XEDA_Server / Shutdown", "Service instance 4331 (process ",
                                 "stopped with exit code 0"}));
    EXPECT_EQ(service.Query().dwState, static_cast<DWORD>(SERVICE_STOPPED));
}

} // namespace
