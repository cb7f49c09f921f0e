// The client library against the real XEDASVR and drivers: the guide's examples as 32- and
// 64-bit programs and a client built in MSVC mode, then the library linked in here for the
// failures it names, nested requests from a callback handler, and two threads on one connection.
#include "local_server.h"
#include "pe_image.h"
#include "process.h"
#include "service_control.h"
#include "connection_calls.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace xeda_test;

namespace
{

// Milliseconds. The bound for waits that are expected to succeed, so it is generous; checks of
// promptness use their own shorter limits, such as the 1000 ms for a server whose application was
// killed.
const DWORD c_dwTimeout = 60000;

// The machine field of a program's image header.
WORD ImageMachine(const std::string& path)
{
    PeImage image;
    // A file that cannot be read, or that has no headers, gives 0. That equals neither machine
    // constant in the table below, so a missing build fails the comparison.
    return image.Read(path.c_str()) && image.Headers() ? image.Headers()->FileHeader.Machine : 0;
}

// One program to run and the machine type its file must have.
struct ExampleBuild
{
    const char* szLabel;
    std::string path;
    WORD wMachine;
};

// Every build of the guide's example runs the same session and prints the same bytes.
TEST(ClientExamples, EveryBuildRunsTheSameSessionToTheSameBytes)
{
    const ExampleBuild aBuilds[] = {
        {"C, 32-bit", BinPath("xeda_example_c.exe"), IMAGE_FILE_MACHINE_I386},
        {"C++, 32-bit", BinPath("xeda_example_cpp.exe"), IMAGE_FILE_MACHINE_I386},
        {"C, 64-bit", Bin64Dir() + "\\xeda_example_c.exe", IMAGE_FILE_MACHINE_AMD64},
        {"C++, 64-bit", Bin64Dir() + "\\xeda_example_cpp.exe", IMAGE_FILE_MACHINE_AMD64},
    };
    // Holds the output of the first build that printed something; the later builds are compared
    // with it byte for byte, carriage returns included.
    std::string first;
    for (const ExampleBuild& build : aBuilds)
    {
        SCOPED_TRACE(build.szLabel);
        // Checked before the program runs: a 32-bit program copied into the 64-bit folder would
        // print the same bytes and pass unnoticed.
        ASSERT_EQ(ImageMachine(build.path), build.wMachine) << build.path;
        ChildProcess example;
        // The 64-bit builds are given BinDir() as well, not Bin64Dir().
        ASSERT_TRUE(example.Start({build.path, BinDir()}));
        ASSERT_TRUE(example.Wait(c_dwTimeout));
        EXPECT_EQ(example.ExitCode(), 0u) << example.Output();
        if (first.empty())
            first = example.Output();
        else
            EXPECT_EQ(example.Output(), first);
    }
    // Standard output is in text mode: each line ends in CR LF.
    std::string text;
    // Dropping the carriage returns lets the expected texts below be written with plain \n.
    for (char c : first)
        if (c != '\r')
            text += c;
    const char* const aszExpected[] = {
        "Init: done\n",
        "Invoke: <XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n\t<stringVal val=\"Hello, World\" "
        "name=\"result\"/>\n</XEDA_RET>\n",
        "callback Ask: What is your name?\n",
        "Invoke with a callback: <XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n\t<stringVal val=\"Ada\" "
        "name=\"answer\"/>\n</XEDA_RET>\n",
        "GetVersion: 14\n",
        "GetTagNameByID 2: intVal\n",
        "GetTagIDByName stringVal: 3\n",
        "Shutdown: done\n",
    };
    // Each search starts where the previous match ended, so the texts must appear in this order,
    // though other output may stand between them. "Init: done\n" has 11 characters: found at 0, it
    // moves the next search to 11.
    size_t position = 0;
    for (const char* szExpected : aszExpected)
    {
        size_t found = text.find(szExpected, position);
        // This must stop the test: going on with npos would make the next position meaningless.
        ASSERT_NE(found, std::string::npos) << "expected after offset " << position << ": " << szExpected << "\nin:\n"
                                            << text;
        position = found + strlen(szExpected);
    }
}

TEST(ClientExamples, ClientBuiltInMsvcModeLinksThePlatformImportLibrary)
{
    ChildProcess client;
    ASSERT_TRUE(client.Start({BinPath("xeda_msvc_client.exe")}));
    ASSERT_TRUE(client.Wait(c_dwTimeout));
    // The exit code is unsigned and the library's result codes are signed, hence the cast.
    EXPECT_EQ(client.ExitCode(), static_cast<DWORD>(XEDA_OK)) << client.Output();
    EXPECT_NE(client.Output().find("<stringVal val=\"Hello, MSVC\" name=\"result\"/>"), std::string::npos)
        << client.Output();
}

// A connection of the library linked into the test, destroyed with the test.
class ClientTest : public ::testing::Test
{
protected:
    // A failure here skips the test's body, but GoogleTest still calls TearDown.
    void SetUp() override { ASSERT_EQ(xeda_create(&m_pConnection), XEDA_OK); }
    void TearDown() override { xeda_destroy(m_pConnection); }

    std::string ErrorText() const { return ErrorTextOf(m_pConnection); }
    xeda_error_info LastError() const { return LastErrorOf(m_pConnection); }
    // Opens with 2 as the last argument; on such a connection the tests below expect
    // xeda_get_version to give 2. The folder's default is evaluated anew at each call.
    int32_t OpenLocal(const char* szLibName, const std::string& installDir = BinDir())
    {
        return xeda_open_local(m_pConnection, szLibName, installDir.c_str(), nullptr, 2);
    }

    // Starts as null so that TearDown, which also runs after a failed SetUp, does not pass on an
    // indeterminate pointer.
    xeda_connection* m_pConnection = nullptr;
};

// One way for an open to fail, and what the caller must learn from it. Each row is run twice:
// through the library linked in here and through a 64-bit program.
struct OpenFailure
{
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* szName;
    const char* szLibName;
    const char* szInstallDir; // null: the bin folder
    // When true, the server path points into an empty temporary folder; the driver is then not the
    // cause of the failure.
    bool bServerAbsent;
    int32_t nResult;
    // The Windows error reported beside the library's own code; 0 where no Windows error is
    // expected.
    DWORD dwSystemError;
    const char* szText; // in the error text
};

// The result code separates causes that share a Windows error: a missing driver and a driver whose
// import is missing both give ERROR_MOD_NOT_FOUND, but only the first gives
// XEDA_E_DRIVER_NOT_FOUND. The texts are fragments that stop before the parts that vary, such as
// folders.
const OpenFailure c_aOpenFailures[] = {
    {"DriverNotThere", "XEDA_NoSuchDriver", nullptr, false, XEDA_E_DRIVER_NOT_FOUND, ERROR_MOD_NOT_FOUND,
     "could not load the driver \"XEDA_NoSuchDriver\": there is no such library in"},
    {"DriverImportsMissingLibrary", "XEDA_Broken_ImportsMissingDll", nullptr, false, XEDA_E_SERVER_START_FAILED,
     ERROR_MOD_NOT_FOUND, "XEDA_Broken_ImportsMissingDll.dll: the library \"XEDA_MissingHelper.dll\" that it imports is "
                          "in none of"},
    {"LibraryOfDriverImportsMissingLibrary", "XEDA_ImportsBrokenDriver", nullptr, false, XEDA_E_SERVER_START_FAILED,
     ERROR_MOD_NOT_FOUND, "XEDA_ImportsBrokenDriver.dll: the library \"XEDA_MissingHelper.dll\" that it imports through "},
    // In the 64-bit system folder only, which the 32-bit server's loader never looks into.
    {"DriverImportsLibraryOfThe64BitSystemOnly", "XEDA_ImportsSystem64Only", nullptr, false,
     XEDA_E_SERVER_START_FAILED, ERROR_MOD_NOT_FOUND,
     "XEDA_ImportsSystem64Only.dll: the library \"wow64.dll\" that it imports is in none of"},
    // Every library it imports is found: the text names none.
    {"DriverRefusesToLoad", "XEDA_RefusingDriver", nullptr, false, XEDA_E_SERVER_START_FAILED, 0,
     "could not create its pipe or load the driver \"XEDA_RefusingDriver\" from"},
    {"DriverOf64Bits", "XEDA_Broken_X64", nullptr, false, XEDA_E_DRIVER_WRONG_BITNESS, ERROR_BAD_EXE_FORMAT,
     "XEDA_Broken_X64.dll is not a 32-bit library (machine 0x8664)"},
    {"ServerNotThere", "XEDA_Sample", nullptr, true, XEDA_E_SERVER_NOT_FOUND, ERROR_FILE_NOT_FOUND,
     "XEDASVR.exe could not be started: error 2"},
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const OpenFailure& failure, std::ostream* pStream)
{
    *pStream << failure.szName;
}

class ClientOpenFailureTest : public ClientTest, public ::testing::WithParamInterface<OpenFailure>
{
};

TEST_P(ClientOpenFailureTest, NamesTheCause)
{
    const OpenFailure& failure = GetParam();
    // Declared outside the branch so that the folder exists until the open has been tried: the
    // file is then missing, not its folder.
    TempFolder empty;
    if (failure.bServerAbsent)
    {
        // Has to come before the open, which is what starts the server.
        ASSERT_EQ(xeda_set_text_option(m_pConnection, XEDA_OPTION_SERVER_PATH, empty.File("XEDASVR.exe").c_str()),
                  XEDA_OK);
    }
    EXPECT_EQ(OpenLocal(failure.szLibName), failure.nResult) << ErrorText();
    // Copied before the xeda_get_version call at the end, which fails too, so these checks
    // describe the open alone.
    xeda_error_info info = LastError();
    EXPECT_EQ(info.nResult, failure.nResult);
    EXPECT_EQ(info.dwSystemError, failure.dwSystemError);
    EXPECT_NE(ErrorText().find(failure.szText), std::string::npos) << ErrorText();
    // With the server's file absent no process was created, so there is no process id or exit code
    // to check.
    if (!failure.bServerAbsent)
    {
        // The server ran, and ended with local mode's exit code.
        EXPECT_NE(info.dwProcessId, 0u);
        // -1 as an unsigned 32-bit value; the error text shows the same code in its signed form.
        EXPECT_EQ(info.dwExitCode, 0xFFFFFFFFu);
        EXPECT_NE(ErrorText().find("ended with exit code -1 before it was ready"), std::string::npos) << ErrorText();
    }
    int32_t nVersion = 0;
    // After a failed open the connection object can still be called, and reports that it is not
    // open.
    EXPECT_EQ(xeda_get_version(m_pConnection, &nVersion), XEDA_E_NOT_OPEN);
}

// The same opens from a 64-bit application, whose library reads the 32-bit driver's file too.
TEST_P(ClientOpenFailureTest, NamesTheCauseInA64BitApplication)
{
    const OpenFailure& failure = GetParam();
    TempFolder empty;
    ChildProcess open;
    // The program gets the server's path, the driver's folder and the driver's name, in that
    // order. In the absent case the path names a file in the empty folder.
    ASSERT_TRUE(open.Start({Bin64Dir() + "\\xeda_open_local.exe",
                            failure.bServerAbsent ? empty.File("XEDASVR.exe") : BinPath("XEDASVR.exe"), BinDir(),
                            failure.szLibName}));
    ASSERT_TRUE(open.Wait(c_dwTimeout)) << "the 64-bit open did not end within " << c_dwTimeout << " ms";
    // Exit code 0 does not mean that the open succeeded: each row here expects it to fail, and the
    // failure is read from the output.
    ASSERT_EQ(open.ExitCode(), 0u) << open.Output();
    // The output must begin with both codes on one line, so a missing module makes that line end
    // in " 126". Including the line end keeps 126 from matching the start of a longer number such
    // as 1260.
    std::string codes = std::to_string(failure.nResult) + " " + std::to_string(failure.dwSystemError) + "\r\n";
    EXPECT_EQ(open.Output().compare(0, codes.size(), codes), 0) << "expected " << codes << "in:\n" << open.Output();
    EXPECT_NE(open.Output().find(failure.szText), std::string::npos) << open.Output();
}

// The generator replaces the default numeric suffix with the row's name, giving for example
// Cases/ClientOpenFailureTest.NamesTheCause/DriverNotThere.
INSTANTIATE_TEST_SUITE_P(Cases, ClientOpenFailureTest, ::testing::ValuesIn(c_aOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) { return info.param.szName; });

TEST_F(ClientTest, VersionMismatchNamesBothNumbers)
{
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_Sample", 2));
    // The pipe is chosen by the server's process id. The server was started with version 2, so
    // asking for 3 finds the pipe but fails the version check.
    EXPECT_EQ(xeda_open_pipe(m_pConnection, server.Process().Id(), 3), XEDA_E_VERSION_MISMATCH);
    xeda_error_info info = LastError();
    EXPECT_EQ(info.nServerVersion, 2);
    EXPECT_EQ(info.nAskedVersion, 3);
    EXPECT_NE(ErrorText().find("has version 2, and version 3 was asked for"), std::string::npos) << ErrorText();
    // The library closed its end, so the server has ended its one connection.
    EXPECT_TRUE(server.WaitExit());
}

TEST_F(ClientTest, PipeThatNoServerServesIsNamed)
{
    // The number fits in 32 bits and stands for a process id that no server has. Accepting any
    // version leaves the missing pipe as the only reason to fail.
    EXPECT_EQ(xeda_open_pipe(m_pConnection, 4000000000u, XEDA_ANY_VERSION), XEDA_E_PIPE_NOT_FOUND);
    EXPECT_EQ(LastError().dwSystemError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A handler that asks the server for its version during the callback, then answers with it.
int32_t XEDA_CALL AnswerWithVersion(void* pContext, xeda_connection* pConnection, const char*, const char* szText,
                                    char* szAnswer, uint32_t cbAnswer)
{
    int32_t nVersion = 0;
    // Uses the connection whose xeda_invoke is still running, on which the driver is waiting for
    // this handler's answer. The result goes out through pContext so that the test can check it
    // separately from the answer.
    int32_t nResult = xeda_get_version(pConnection, &nVersion);
    *static_cast<int32_t*>(pContext) = nResult;
    // Bounded by the answer buffer's size. For the question "Which?" and version 2 it writes
    // "Which? v2", the text the test then looks for in the driver's result.
    snprintf(szAnswer, cbAnswer, "%s v%ld", szText, static_cast<long>(nVersion));
    return nResult;
}

int32_t XEDA_CALL Refuse(void*, xeda_connection*, const char*, const char*, char*, uint32_t)
{
    // Writes nothing into the answer buffer; the return code alone carries the refusal.
    return XEDA_E_REFUSED;
}

TEST_F(ClientTest, HandlerMakesNestedRequestsOrRefuses)
{
    ASSERT_EQ(OpenLocal("XEDA_Sample"), XEDA_OK) << ErrorText();
    ASSERT_EQ(xeda_init(m_pConnection), XEDA_OK) << ErrorText();
    // One byte more than the longest result, for the terminator.
    char szResult[XEDAPROTO_MAX_RESULT + 1];
    // Preset to a failure value, so a handler that was not called cannot look like a nested
    // request that succeeded.
    int32_t nNested = -1;
    ASSERT_EQ(xeda_invoke(m_pConnection, "<Ask question=\"Which?\"/>", AnswerWithVersion, &nNested, szResult,
                          sizeof szResult),
              XEDA_OK)
        << ErrorText();
    EXPECT_EQ(nNested, XEDA_OK);
    EXPECT_NE(std::string(szResult).find("<stringVal val=\"Which? v2\" name=\"answer\"/>"), std::string::npos)
        << szResult;

    // A refusal leaves the driver without an answer; the connection goes on.
    ASSERT_EQ(xeda_invoke(m_pConnection, "<Ask question=\"Which?\"/>", Refuse, nullptr, szResult, sizeof szResult),
              XEDA_OK)
        << ErrorText();
    // The refusal does not fail xeda_invoke, which returned XEDA_OK above: it shows in the
    // driver's result text and in the last error read below.
    EXPECT_NE(std::string(szResult).find("The client gave no answer: Which?"), std::string::npos) << szResult;
    int32_t nError = 0;
    EXPECT_EQ(xeda_get_last_error(m_pConnection, &nError), XEDA_OK);
    EXPECT_EQ(nError, 4);
}

// Signals the event when the connection sends its first request.
void XEDA_CALL SignalOnRequest(void* pEvent, int32_t nKind, const PipeMessage*, uint32_t)
{
    // The trace callback is given other kinds of message too. Setting the event again on later
    // requests changes nothing, as it is a manual-reset event.
    if (nKind == XEDA_TRACE_REQUEST)
        SetEvent(static_cast<HANDLE>(pEvent));
}

TEST_F(ClientTest, SecondThreadIsRefusedWhileACallRuns)
{
    ASSERT_EQ(OpenLocal("XEDA_TestDriver"), XEDA_OK) << ErrorText();
    // Manual-reset and initially unsignalled. The trace is set only after the open, so requests
    // made while opening cannot signal the event early.
    KernelHandle sent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    ASSERT_EQ(xeda_set_trace(m_pConnection, SignalOnRequest, sent.Get()), XEDA_OK);

    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    int32_t nFirst = -1;
    // The lambda writes to this function's locals by reference, so they must not be read, or go
    // out of scope, until the thread is joined.
    std::thread first(
        [&] { nFirst = xeda_invoke(m_pConnection, "sleep 1000", nullptr, nullptr, szResult, sizeof szResult); });
    // Waiting for the request to go out makes the calls overlap: the driver then sleeps for 1000
    // ms, and the second call falls in that time. The outcome is kept, not asserted, because the
    // thread is still running.
    bool bSent = WaitForSingleObject(sent.Get(), c_dwTimeout) == WAIT_OBJECT_0;
    int32_t nVersion = 0;
    int32_t nSecond = xeda_get_version(m_pConnection, &nVersion);
    // Joined before any assertion that can return: destroying a std::thread that is still joinable
    // ends the whole test program.
    first.join();
    ASSERT_TRUE(bSent);
    // The second thread gets an error instead of being queued behind the first call, whose own
    // result is unharmed.
    EXPECT_EQ(nSecond, XEDA_E_BUSY);
    EXPECT_EQ(nFirst, XEDA_OK);
    EXPECT_STREQ(szResult, "slept");
    // Once the call has ended, the other thread's call is served.
    EXPECT_EQ(xeda_get_version(m_pConnection, &nVersion), XEDA_OK);
    EXPECT_EQ(nVersion, 2);
}

// The application (here xedaclient, which links the library) killed while a call runs: its
// local server is in the job that the library made, so it ends with it.
TEST(ClientJob, LocalServerEndsWithTheApplicationKilledDuringACall)
{
    TempFolder folder;
    std::string log = folder.File("driver.log");
    // Set in this process because a child takes its copy of the environment when it is created.
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", log.c_str());
    ChildProcess application;
    bool bStarted = application.Start(
        {BinPath("xedaclient.exe"), "--driver", "XEDA_TestDriver", "--driver-dir", BinDir(), "invoke", "sleep 600000"});
    // Null removes the variable. This comes before the assertion on bStarted, so a failed start
    // does not leave it set for later tests.
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", nullptr);
    ASSERT_TRUE(bStarted);
    // Without this wait the application might be killed before the driver's call began, and the
    // test would prove nothing about a running call.
    ASSERT_TRUE(WaitForLine(log, "sleep", c_dwTimeout)) << "the driver's call did not begin";
    // Opened while the server still runs. The handle keeps referring to this process after it
    // ends, even if its id is given to another.
    KernelHandle server(OpenProcess(SYNCHRONIZE, FALSE, ChildProcessId(application.Id(), "XEDASVR.exe")));
    ASSERT_TRUE(server.Valid()) << "no XEDASVR.exe started by process " << application.Id();

    // TerminateProcess gives the application no chance to run clean-up code, so the server's end
    // cannot come from an orderly close.
    ASSERT_TRUE(TerminateProcess(application.Handle(), 9));
    ASSERT_TRUE(application.Wait(c_dwTimeout));
    // The driver's sleep has about ten minutes left, so a server that ends within one second did
    // not simply finish its call.
    EXPECT_EQ(WaitForSingleObject(server.Get(), 1000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "XEDASVR still runs 1 s after its application ended";
}

// ---------------------------------------------------------------------------------------------
// Time-outs and recovery of a local server

// The local server's process, to watch it end.
KernelHandle ServerProcess(xeda_connection* pConnection, DWORD dwAccess = SYNCHRONIZE)
{
    // If no id is filled in, 0 is passed to OpenProcess, which fails for it.
    uint32_t dwProcessId = 0;
    xeda_server_process(pConnection, &dwProcessId, nullptr);
    return KernelHandle(OpenProcess(dwAccess, FALSE, dwProcessId));
}

TEST_F(ClientTest, HungDriverCallTimesOutAndANewServerAnswersTheNextCall)
{
    ASSERT_EQ(OpenLocal("XEDA_TestDriver"), XEDA_OK) << ErrorText();
    // Taken before the call that hangs, since the connection moves on to another server
    // afterwards.
    KernelHandle first = ServerProcess(m_pConnection);
    ASSERT_TRUE(first.Valid());
    // 500 ms against a sleep of 600000 ms: only the time-out can end the call.
    ASSERT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_NEXT_CALL_TIMEOUT, 500), XEDA_OK);
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    DWORD dwStart = GetTickCount();
    EXPECT_EQ(xeda_invoke(m_pConnection, "sleep 600000", nullptr, nullptr, szResult, sizeof szResult),
              XEDA_E_CALL_TIMEOUT)
        << ErrorText();
    // Unsigned subtraction stays right even if the tick count wraps round to 0 between the two
    // readings.
    DWORD dwTaken = GetTickCount() - dwStart;
    EXPECT_LT(dwTaken, 2000u) << "the call time-out of 500 ms ended the call after " << dwTaken << " ms";
    // A wait of 0 ms only looks: the hung server must already have ended when xeda_invoke returns.
    EXPECT_EQ(WaitForSingleObject(first.Get(), 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the hung server still runs";

    // The next call starts a new server, and says that the driver's state went with the old one.
    EXPECT_EQ(xeda_invoke(m_pConnection, "echo again", nullptr, nullptr, szResult, sizeof szResult), XEDA_STATE_LOST)
        << ErrorText();
    EXPECT_STREQ(szResult, "again");
    KernelHandle second = ServerProcess(m_pConnection);
    EXPECT_TRUE(second.Valid());
    // Here a time-out is the success: the new server's process is still running.
    EXPECT_EQ(WaitForSingleObject(second.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The lost state is reported once. This call goes to the server that is already running, and
    // returns plain XEDA_OK.
    EXPECT_EQ(xeda_invoke(m_pConnection, "echo steady", nullptr, nullptr, szResult, sizeof szResult), XEDA_OK)
        << ErrorText();
}

// A way for the driver to end its server process during a call, and the exit code that the client
// must then report.
struct ServerEnd
{
    const char* szName;
    const char* szInstruction;
    DWORD dwExitCode;
};

// The code 3 for abort is the one the Microsoft C runtime ends a process with.
const ServerEnd c_aServerEnds[] = {
    {"ExitProcess", "exit 7", 7},
    {"Abort", "abort", 3},
};

void PrintTo(const ServerEnd& end, std::ostream* pStream)
{
    *pStream << end.szName;
}

class ClientServerEndTest : public ClientTest, public ::testing::WithParamInterface<ServerEnd>
{
};

TEST_P(ClientServerEndTest, EachEndFailsItsCallUntilTheFourthWithinAMinuteIsUnstable)
{
    const ServerEnd& end = GetParam();
    ASSERT_EQ(OpenLocal("XEDA_TestDriver"), XEDA_OK) << ErrorText();
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    // The first end. It fails only this call; the next one starts a new server.
    EXPECT_EQ(xeda_invoke(m_pConnection, end.szInstruction, nullptr, nullptr, szResult, sizeof szResult),
              XEDA_E_SERVER_ENDED)
        << ErrorText();
    EXPECT_EQ(LastError().dwExitCode, end.dwExitCode) << ErrorText();
    EXPECT_EQ(xeda_invoke(m_pConnection, "echo back", nullptr, nullptr, szResult, sizeof szResult), XEDA_STATE_LOST)
        << ErrorText();
    EXPECT_STREQ(szResult, "back");

    // Ends 2 and 3 (restarts 1 and 2), then the fourth end, after the third restart.
    const int32_t anExpected[] = {XEDA_E_SERVER_ENDED, XEDA_E_SERVER_ENDED, XEDA_E_UNSTABLE};
    for (int32_t nExpected : anExpected)
    {
        // From the second pass on, one call both starts a new server and loses it, so it reports
        // the end and not XEDA_STATE_LOST.
        EXPECT_EQ(xeda_invoke(m_pConnection, end.szInstruction, nullptr, nullptr, szResult, sizeof szResult), nExpected)
            << ErrorText();
        // Even when the result is XEDA_E_UNSTABLE, the exit code of the server that ended last can
        // still be read.
        EXPECT_EQ(LastError().dwExitCode, end.dwExitCode) << ErrorText();
    }
    uint32_t dwLastServer = 0;
    xeda_server_process(m_pConnection, &dwLastServer, nullptr);
    // An instruction that does not end the server, so the failure comes from the connection's
    // state. The ids read before and after show that no new process was started.
    EXPECT_EQ(xeda_invoke(m_pConnection, "echo back", nullptr, nullptr, szResult, sizeof szResult), XEDA_E_UNSTABLE);
    uint32_t dwServer = 0;
    xeda_server_process(m_pConnection, &dwServer, nullptr);
    EXPECT_EQ(dwServer, dwLastServer) << "an unstable connection started another server";
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientServerEndTest, ::testing::ValuesIn(c_aServerEnds),
                         [](const ::testing::TestParamInfo<ServerEnd>& info) { return info.param.szName; });

class ClientReplayTest : public ClientTest, public ::testing::WithParamInterface<bool>
{
};

// A server lost between two calls: the next call's new server gets the application's Init
// again only when asked to.
TEST_P(ClientReplayTest, InitIsReplayedAfterARestartWhenAskedTo)
{
    bool bReplay = GetParam();
    // Set before the open and Init, so it is in force when the Init to be repeated is made.
    ASSERT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_REPLAY_INIT, bReplay ? 1 : 0), XEDA_OK);
    ASSERT_EQ(OpenLocal("XEDA_Sample"), XEDA_OK) << ErrorText();
    ASSERT_EQ(xeda_init(m_pConnection), XEDA_OK) << ErrorText();
    // The default access allows only waiting; ending the process needs PROCESS_TERMINATE as well.
    KernelHandle server = ServerProcess(m_pConnection, SYNCHRONIZE | PROCESS_TERMINATE);
    ASSERT_TRUE(TerminateProcess(server.Get(), 9));
    // TerminateProcess returns before the process is gone. Waiting makes sure that the server is
    // lost between two calls and not during the next one.
    ASSERT_EQ(WaitForSingleObject(server.Get(), c_dwTimeout), static_cast<DWORD>(WAIT_OBJECT_0));

    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    // Expected with and without the replay: repeating Init does not hide from the application that
    // the server was replaced.
    EXPECT_EQ(xeda_invoke(m_pConnection, "<Hello/>", nullptr, nullptr, szResult, sizeof szResult), XEDA_STATE_LOST)
        << ErrorText();
    // The sample driver greets only after Init, so its reply shows whether the new server received
    // one.
    const char* szExpected = bReplay ? "Hello, World" : "The driver is not initialised";
    EXPECT_NE(std::string(szResult).find(szExpected), std::string::npos) << szResult;
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientReplayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Replayed" : "NotReplayed"; });

} // namespace
