// The client library as an application uses it, from xedaclient.h and the guide's "Calling a
// driver from an application" alone: each case holds the library to one of their promises on
// a bad path, against the real XEDASVR and the test driver under Wine.
#include "xedaclient.h"

#include "handle_owner.h"
#include "local_server.h"
#include "process.h"
#include "service_control.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

using namespace xeda_test;

namespace
{

// The version each local open asks for. The test driver answers 2 to xeda_get_version, so the
// mismatch case asks for c_nVersion + 1, which is 3.
const int32_t c_nVersion = 2;
const char c_szDriver[] = "XEDA_TestDriver";
// An upper bound on a wait, in milliseconds, and not a delay: a process that ends sooner lets the
// wait return at once.
const DWORD c_dwProcessEndMs = 30000;

// The result of xeda_error_text is left aside, and the buffer starts empty, so a call that writes
// nothing gives an empty text instead of stray bytes.
std::string ErrorText(const xeda_connection* pConnection)
{
    char szText[1024] = "";
    xeda_error_text(pConnection, szText, sizeof szText);
    return szText;
}

// The record is zeroed first, so a field the library leaves alone reads as 0.
xeda_error_info LastError(const xeda_connection* pConnection)
{
    xeda_error_info info = {};
    xeda_last_error(pConnection, &info);
    return info;
}

// Gives 0 when the connection has had no local server. After a loss it still gives the lost
// server's number until a new one starts, and many cases rely on that: the same number before and
// after a call means that nothing was started.
DWORD ServerId(const xeda_connection* pConnection)
{
    uint32_t dwId = 0;
    uint32_t dwExitCode = 0;
    xeda_server_process(pConnection, &dwId, &dwExitCode);
    return dwId;
}

// True once the process has ended (or never was), waiting up to dwMilliseconds.
bool ProcessEnds(DWORD dwProcessId, DWORD dwMilliseconds = c_dwProcessEndMs)
{
    // OpenProcess gives no handle for number 0 or for a process that is gone, and both count as
    // ended. SYNCHRONIZE is the one right that the wait needs. With 0 milliseconds this is a plain
    // test of the present state.
    KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, dwProcessId));
    return !process || WaitForSingleObject(process.Get(), dwMilliseconds) == WAIT_OBJECT_0;
}

// Ends a process from outside, as a crash between two calls would, and waits for its end.
bool Terminate(DWORD dwProcessId, UINT uExitCode)
{
    // TerminateProcess only begins the end, so the wait has to follow it and needs SYNCHRONIZE
    // beside PROCESS_TERMINATE. False means that the process could not be opened or ended, or did
    // not end in time.
    KernelHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, dwProcessId));
    return process && TerminateProcess(process.Get(), uExitCode) &&
           WaitForSingleObject(process.Get(), c_dwProcessEndMs) == WAIT_OBJECT_0;
}

// Asks without waiting. A number that can't be opened counts as not running.
bool ProcessRuns(DWORD dwProcessId)
{
    return dwProcessId != 0 && !ProcessEnds(dwProcessId, 0);
}

// The XEDASVR.exe processes whose parent is dwParentId.
std::vector<DWORD> ServersOf(DWORD dwParentId)
{
    // The snapshot shows one moment, so a server started just afterwards is missing from it; a
    // caller that expects one has to ask repeatedly.
    std::vector<DWORD> servers;
    KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry = {};
    // Process32First fails unless dwSize is set beforehand, and the list would then come back
    // empty.
    entry.dwSize = sizeof entry;
    for (BOOL bEntry = Process32First(snapshot.Get(), &entry); bEntry; bEntry = Process32Next(snapshot.Get(), &entry))
        if (entry.th32ParentProcessID == dwParentId && lstrcmpiA(entry.szExeFile, "XEDASVR.exe") == 0)
            servers.push_back(entry.th32ProcessID);
    return servers;
}

// A handler made of a std::function, so that each case writes its answer inline.
using Answerer = std::function<int32_t(xeda_connection*, const std::string& method, const std::string& text,
                                       char* szAnswer, uint32_t cbAnswer)>;

// The bridge from the library's C callback to an Answerer. The context is a plain pointer to the
// caller's std::function, so that object has to live for as long as the library may call the
// handler.
int32_t XEDA_CALL CallAnswerer(void* pContext, xeda_connection* pConnection, const char* szMethod, const char* szText,
                               char* szAnswer, uint32_t cbAnswer)
{
    // The method and the text are copied into std::string here, so both have to be terminated and
    // not null when the library passes them. The answer buffer is handed on untouched, with its
    // size.
    return (*static_cast<Answerer*>(pContext))(pConnection, szMethod, szText, szAnswer, cbAnswer);
}

// A handler that answers each question with the prefix and the question's text.
Answerer AnswerWith(const std::string& prefix)
{
    // The prefix is captured by value because the returned handler outlives this function's
    // argument.
    return [prefix](xeda_connection*, const std::string&, const std::string& text, char* szAnswer, uint32_t cbAnswer) {
        // snprintf stays within cbAnswer and terminates even a cut answer. With the prefix "to "
        // and the question "hi" it writes "to hi".
        snprintf(szAnswer, cbAnswer, "%s%s", prefix.c_str(), text.c_str());
        return int32_t(XEDA_OK);
    };
}

// The messages a connection sent and read, by kind.
struct TraceCount
{
    // Indexed by the trace kind, 1 to 5; CountMessage leaves slot 0 at zero. The counts are atomic
    // because one case reads them on the main thread while a call runs on another.
    std::atomic<int> acKind[6] = {};
    // An event to set at each request, or null for none. It is borrowed: the case that sets it
    // keeps and closes the handle.
    std::atomic<HANDLE> hRequestSeen{nullptr};
    int Requests() const { return acKind[XEDA_TRACE_REQUEST]; }
};

// The trace handler behind TraceCount. It looks at the kind alone, never at the message, and
// ignores a kind outside the array instead of writing past it.
void XEDA_CALL CountMessage(void* pContext, int32_t nKind, const PipeMessage*, uint32_t)
{
    auto* pCount = static_cast<TraceCount*>(pContext);
    if (nKind > 0 && nKind < 6)
        ++pCount->acKind[nKind];
    // The event is set after the count has gone up, so a thread that wakes on it already finds the
    // request counted.
    if (nKind == XEDA_TRACE_REQUEST && pCount->hRequestSeen)
        SetEvent(pCount->hRequestSeen);
}

// Gives each case a fresh connection that is not yet open, with the library's default options.
// Closing down is itself a check in every case: the destroy has to succeed, whatever state the
// case left, and the last local server has to be gone.
class Blackbox : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(XEDA_OK, xeda_create(&m_pConnection)); }
    void TearDown() override
    {
        // The number has to be read before the destroy, since the connection can't be asked
        // afterwards. For a case that opened nothing it is 0, which ProcessEnds takes as ended.
        DWORD dwServer = ServerId(m_pConnection);
        EXPECT_EQ(XEDA_OK, xeda_destroy(m_pConnection));
        EXPECT_TRUE(ProcessEnds(dwServer)) << "the local server " << dwServer << " outlived xeda_destroy";
    }

    int32_t OpenLocal(const char* szDriver = c_szDriver)
    {
        return xeda_open_local(m_pConnection, szDriver, BinDir().c_str(), nullptr, c_nVersion);
    }
    int32_t Set(int32_t nOption, uint32_t dwValue) { return xeda_set_option(m_pConnection, nOption, dwValue); }
    // Calls xeda_echo with a result buffer of cbEcho bytes and hands back whatever was written,
    // also after a failure, so that a case can look at a cut text.
    int32_t Echo(const std::string& text, std::string& echo, uint32_t cbEcho = XEDAPROTO_MAX_ECHO_TEXT + 1)
    {
        // One byte more than the library is told about, all zero: even if it filled every one of
        // its cbEcho bytes, the copy into echo below would stop at the last byte.
        std::vector<char> buffer(cbEcho + 1, '\0');
        int32_t nResult = xeda_echo(m_pConnection, text.c_str(), buffer.data(), cbEcho);
        echo = buffer.data();
        return nResult;
    }
    // Without an answerer both the handler and its context are null, which leaves a callback to
    // the handler set on the connection. As in Echo, the result is copied out after a failure too.
    int32_t Invoke(const std::string& instruction, std::string& result, Answerer* pAnswerer = nullptr,
                   uint32_t cbResult = XEDAPROTO_MAX_RESULT + 1)
    {
        // The spare zero byte past cbResult ends the text even when the library uses its whole
        // buffer.
        std::vector<char> buffer(cbResult + 1, '\0');
        int32_t nResult = xeda_invoke(m_pConnection, instruction.c_str(), pAnswerer ? CallAnswerer : nullptr, pAnswerer,
                                      buffer.data(), cbResult);
        result = buffer.data();
        return nResult;
    }
    // The local server ends under a call: the call's result.
    int32_t Lose(const std::string& instruction)
    {
        // The text is dropped: a call whose server ended has only its result code to check.
        std::string result;
        return Invoke(instruction, result);
    }
    // After a loss, the next call is answered by a new server and reports the loss.
    void ExpectRestart(DWORD dwOldServer)
    {
        std::string echo;
        // This call starts the new server, is answered by it and carries the report, so the result
        // is not XEDA_OK although the output is valid. A caller must not treat this code as a
        // failed call.
        EXPECT_EQ(XEDA_STATE_LOST, Echo("after", echo)) << ErrorText(m_pConnection);
        EXPECT_EQ("after", echo) << "the outputs of the call that reports the loss";
        // The comparison needs the number of the server that was lost, so a case has to read it
        // before the loss.
        EXPECT_NE(dwOldServer, ServerId(m_pConnection));
        EXPECT_TRUE(ProcessRuns(ServerId(m_pConnection)));
        // The second echo shows that the report was used up by the first one. It has to come last,
        // as any successful call before it would have taken the report.
        EXPECT_EQ(XEDA_OK, Echo("again", echo)) << "the loss is reported once: " << ErrorText(m_pConnection);
    }

    // Created in SetUp and destroyed in TearDown; a case must not destroy it successfully itself.
    xeda_connection* m_pConnection = nullptr;
};

// ---- Arguments refused before anything is sent ----

struct RefusedCall
{
    // Printed with a failure, since the calls themselves can't be told apart in the output.
    const char* szLabel;
    // Gets the fixture's connection. The cases about a missing connection ignore it and pass null
    // instead.
    std::function<int32_t(xeda_connection*)> call;
};

// The connection is opened and traced first. On a closed one a call could fail for that reason,
// and no request could show up, so neither check would mean anything.
TEST_F(Blackbox, ArgumentsAreRefusedBeforeAnythingIsSent)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    TraceCount count;
    ASSERT_EQ(XEDA_OK, xeda_set_trace(m_pConnection, CountMessage, &count));
    // Each of the three texts is exactly one character longer than its field, the shortest length
    // that has to be refused.
    const std::string tooLongEcho(XEDAPROTO_MAX_ECHO_TEXT + 1, 'e');
    const std::string tooLongInstruction(XEDAPROTO_MAX_INSTRUCTION + 1, 'i');
    const std::string tooLongTag(XEDAPROTO_MAX_TAG_NAME + 1, 't');
    // As large as a whole message, so that a refusal can't come from a short output buffer unless
    // the case passes a size of 0.
    char szOut[XEDAPROTO_MESSAGE_BYTES];
    int32_t nOut = 0;
    // The lambdas hold references to the long texts and the outputs above, which therefore have to
    // be declared before the table.
    const RefusedCall aCalls[] = {
        {"echo of a null text", [&](xeda_connection* p) { return xeda_echo(p, nullptr, szOut, sizeof szOut); }},
        {"echo into a null buffer", [&](xeda_connection* p) { return xeda_echo(p, "x", nullptr, 10); }},
        {"echo into 0 bytes", [&](xeda_connection* p) { return xeda_echo(p, "x", szOut, 0); }},
        {"echo one past its field",
         [&](xeda_connection* p) { return xeda_echo(p, tooLongEcho.c_str(), szOut, sizeof szOut); }},
        {"invoke one past its field",
         [&](xeda_connection* p) {
             return xeda_invoke(p, tooLongInstruction.c_str(), nullptr, nullptr, szOut, sizeof szOut);
         }},
        {"invoke of a null instruction",
         [&](xeda_connection* p) { return xeda_invoke(p, nullptr, nullptr, nullptr, szOut, sizeof szOut); }},
        {"invoke into 0 bytes",
         [&](xeda_connection* p) { return xeda_invoke(p, "echo x", nullptr, nullptr, szOut, 0); }},
        {"tag id one past its field",
         [&](xeda_connection* p) { return xeda_get_tag_id(p, tooLongTag.c_str(), &nOut); }},
        {"tag id into null", [&](xeda_connection* p) { return xeda_get_tag_id(p, "Tag1", nullptr); }},
        {"tag name into 0 bytes", [&](xeda_connection* p) { return xeda_get_tag_name(p, 1, szOut, 0); }},
        {"message into null", [&](xeda_connection* p) { return xeda_format_message(p, 1, nullptr, 100); }},
        {"version into null", [&](xeda_connection* p) { return xeda_get_version(p, nullptr); }},
        {"last error into null", [&](xeda_connection* p) { return xeda_get_last_error(p, nullptr); }},
        {"filter into null", [&](xeda_connection* p) { return xeda_create_filter(p, 1, nullptr); }},
        {"filter name into 0 bytes", [&](xeda_connection* p) { return xeda_get_filter_name(p, 1, szOut, 0); }},
        {"unknown option 0", [&](xeda_connection* p) { return xeda_set_option(p, 0, 1); }},
        {"unknown option 9", [&](xeda_connection* p) { return xeda_set_option(p, 9, 1); }},
        {"unknown text option", [&](xeda_connection* p) { return xeda_set_text_option(p, 2, "x"); }},
        {"null server path",
         [&](xeda_connection* p) { return xeda_set_text_option(p, XEDA_OPTION_SERVER_PATH, nullptr); }},
        {"error text into 0 bytes", [&](xeda_connection* p) { return xeda_error_text(p, szOut, 0); }},
        {"last error into a null record", [&](xeda_connection* p) { return xeda_last_error(p, nullptr); }},
        {"echo on no connection", [&](xeda_connection*) { return xeda_echo(nullptr, "x", szOut, sizeof szOut); }},
        {"invoke on no connection",
         [&](xeda_connection*) { return xeda_invoke(nullptr, "echo x", nullptr, nullptr, szOut, sizeof szOut); }},
        {"destroy of no connection", [&](xeda_connection*) { return xeda_destroy(nullptr); }},
        {"create into null", [&](xeda_connection*) { return xeda_create(nullptr); }},
    };
    // The request count is never reset, so it has to be 0 after every call. A request sent by one
    // entry fails that entry first, and its label names the culprit.
    for (const RefusedCall& call : aCalls)
    {
        EXPECT_EQ(XEDA_E_ARGUMENT, call.call(m_pConnection)) << call.szLabel;
        EXPECT_EQ(0, count.Requests()) << call.szLabel << " sent a request";
    }
    std::string echo;
    // None of the refusals may have closed the connection or left a loss to report: this echo has
    // to give plain XEDA_OK.
    EXPECT_EQ(XEDA_OK, Echo("still open", echo)) << ErrorText(m_pConnection);
}

// Either output of xeda_server_process may be null (the header says so): the other is filled.
TEST_F(Blackbox, TheServerProcessFillsTheOutputThatIsGiven)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    uint32_t dwOut = 0;
    EXPECT_EQ(XEDA_OK, xeda_server_process(m_pConnection, nullptr, &dwOut));
    // STILL_ACTIVE is what Windows gives as the exit code of a process that has not ended.
    EXPECT_EQ(dwOut, static_cast<uint32_t>(STILL_ACTIVE));
    // Set back to 0, or the exit code left from the call above would pass for a process number.
    dwOut = 0;
    EXPECT_EQ(XEDA_OK, xeda_server_process(m_pConnection, &dwOut, nullptr));
    EXPECT_NE(dwOut, 0u);
    EXPECT_EQ(XEDA_E_ARGUMENT, xeda_server_process(nullptr, &dwOut, &dwOut));
}

// Works on a connection whose server has just ended, where the next real request would both start
// a server and use up the time-out. The bad argument must do neither, so it has to be checked
// before the connection's state is touched.
TEST_F(Blackbox, ARefusedArgumentUsesUpNoNextCallTimeOutAndStartsNoServer)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    DWORD dwServer = ServerId(m_pConnection);
    ASSERT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 9"));
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_NEXT_CALL_TIMEOUT, 1000));
    char szOut[8];
    // The buffer exists but its stated size is 0, which leaves no room for a terminator.
    EXPECT_EQ(XEDA_E_ARGUMENT, xeda_echo(m_pConnection, "x", szOut, 0));
    EXPECT_EQ(dwServer, ServerId(m_pConnection)) << "a refused call started a server";
    // The time-out is still there for the next request that is sent.
    std::string result;
    // The sleep is twenty times the time-out of 1000. Had the refused call used the time-out up,
    // this call would not fail after one second. The failed call gives its own code and not
    // XEDA_STATE_LOST, although a new server took it.
    EXPECT_EQ(XEDA_E_CALL_TIMEOUT, Invoke("sleep 20000", result)) << ErrorText(m_pConnection);
}

// ---- Texts at their limits ----

TEST_F(Blackbox, TextsAtTheirLimitsAndOnePast)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    std::string out;
    const std::string echo256(XEDAPROTO_MAX_ECHO_TEXT, 'e');
    EXPECT_EQ(XEDA_OK, Echo(echo256, out, XEDAPROTO_MAX_ECHO_TEXT + 1));
    EXPECT_EQ(echo256, out);
    // The buffer has room for the text but not for its terminator, which is the smallest shortage
    // there can be. The library then has to deliver one character less, terminated, along with the
    // error.
    EXPECT_EQ(XEDA_E_BUFFER_TOO_SMALL, Echo(echo256, out, XEDAPROTO_MAX_ECHO_TEXT));
    EXPECT_EQ(echo256.substr(0, XEDAPROTO_MAX_ECHO_TEXT - 1), out) << "a cut text fills the buffer";

    // "echo " takes 5 characters, so the whole instruction is exactly XEDAPROTO_MAX_INSTRUCTION
    // long. The driver echoes what follows those 5.
    const std::string instruction877 = "echo " + std::string(XEDAPROTO_MAX_INSTRUCTION - 5, 'i');
    EXPECT_EQ(XEDA_OK, Invoke(instruction877, out)) << ErrorText(m_pConnection);
    EXPECT_EQ(instruction877.substr(5), out);
    EXPECT_EQ(XEDA_OK, Invoke("long 877", out)) << ErrorText(m_pConnection);
    EXPECT_EQ(std::string(XEDAPROTO_MAX_RESULT, 'x'), out);
    // The same rule as for the echo: a result of 877 characters in 877 bytes comes back as 876
    // characters and an error.
    EXPECT_EQ(XEDA_E_BUFFER_TOO_SMALL, Invoke("long 877", out, nullptr, XEDAPROTO_MAX_RESULT));
    EXPECT_EQ(std::string(XEDAPROTO_MAX_RESULT - 1, 'x'), out);
    EXPECT_EQ(XEDA_OK, Invoke("empty", out)) << ErrorText(m_pConnection);
    EXPECT_EQ("", out) << "an empty result is an empty text";
    EXPECT_EQ(XEDA_OK, Invoke("echo 1", out, nullptr, 2)) << "one character and its terminator fit 2 bytes";

    const std::string tag256(XEDAPROTO_MAX_TAG_NAME, 't');
    int32_t nTag = 0;
    EXPECT_EQ(XEDA_OK, xeda_get_tag_id(m_pConnection, tag256.c_str(), &nTag)) << ErrorText(m_pConnection);
    // For this name the test driver answers with the length it received, so a name cut on the way
    // would give a smaller number.
    EXPECT_EQ(XEDAPROTO_MAX_TAG_NAME, nTag) << "the driver got the whole name";
    char szTag[XEDAPROTO_MAX_TAG_NAME + 1];
    // The test driver has a name of full length for tag 999, which fits szTag with its terminator
    // and nothing to spare.
    EXPECT_EQ(XEDA_OK, xeda_get_tag_name(m_pConnection, 999, szTag, sizeof szTag)) << ErrorText(m_pConnection);
    EXPECT_EQ(std::string(XEDAPROTO_MAX_TAG_NAME, 'n'), szTag);
    char szMessage[XEDAPROTO_MAX_ERROR_INFO + 1];
    // Message 2 of the test driver fills its field completely; message 0 below is the one for
    // which the driver gives a null text.
    EXPECT_EQ(XEDA_OK, xeda_format_message(m_pConnection, 2, szMessage, sizeof szMessage)) << ErrorText(m_pConnection);
    EXPECT_EQ(std::string(XEDAPROTO_MAX_ERROR_INFO, 'm'), szMessage);
    EXPECT_EQ(XEDA_OK, xeda_format_message(m_pConnection, 0, szMessage, sizeof szMessage));
    EXPECT_STREQ("(null)", szMessage) << "a driver's null text";

    // A second open is refused without harm to the first, which makes it a cheap way to get an
    // error text to cut.
    ASSERT_EQ(XEDA_E_ALREADY_OPEN, OpenLocal()) << "a failure to describe";
    const std::string whole = ErrorText(m_pConnection);
    // Makes sure that the text can't fit the 8 bytes below, otherwise the cut would not be tested.
    ASSERT_GT(whole.size(), 8u);
    char szCut[8];
    EXPECT_EQ(XEDA_E_BUFFER_TOO_SMALL, xeda_error_text(m_pConnection, szCut, sizeof szCut));
    // Seven characters and the terminator. The comparison also needs the failed read to leave the
    // stored text as it was.
    EXPECT_EQ(whole.substr(0, sizeof szCut - 1), szCut);
}

// A driver's fault, and a result past its limit, come back as the server's error document: the
// call succeeds, and the server stays.
TEST_F(Blackbox, ADriversFaultOrATooLongResultIsAnErrorReplyNotALoss)
{
    // Each instruction with a piece of the error text that its reply has to contain. The pieces
    // are short so that the case doesn't depend on the rest of the wording.
    const struct
    {
        const char* szInstruction;
        const char* szError;
    } aCases[] = {
        {"long 878", "more than 877 characters"},
        {"fault av", "read from or write to a virtual address"},
    };
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    DWORD dwServer = ServerId(m_pConnection);
    for (const auto& error : aCases)
    {
        std::string result;
        EXPECT_EQ(XEDA_OK, Invoke(error.szInstruction, result)) << ErrorText(m_pConnection);
        // A position of 0 means that the result starts with the error document, not merely that it
        // contains one.
        EXPECT_EQ(0u, result.find("<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\""))
            << result;
        EXPECT_NE(std::string::npos, result.find(error.szError)) << result;
        // XEDA_OK here, and not XEDA_STATE_LOST, shows that no loss was recorded. The unchanged
        // process number below shows it from the other side.
        EXPECT_EQ(XEDA_OK, Echo("goes on", result)) << error.szInstruction << ": " << ErrorText(m_pConnection);
        EXPECT_EQ(dwServer, ServerId(m_pConnection));
    }
}

// ---- Options at their edges ----

struct OptionEdge
{
    // Option, value and expected result. A row for an unknown option number expects
    // XEDA_E_ARGUMENT.
    int32_t nOption;
    uint32_t dwValue;
    int32_t nExpected;
};

// Runs without an open, so the values are only accepted or refused and never take effect. The
// restart limit goes from 0 to 16 and has no unlimited setting, while the times take 0 as well as
// XEDA_NO_LIMIT. The numbers just past the last option and below the first are refused.
TEST_F(Blackbox, OptionsAtTheirEdges)
{
    const OptionEdge aEdges[] = {
        {XEDA_OPTION_RESTART_LIMIT, 16, XEDA_OK},
        {XEDA_OPTION_RESTART_LIMIT, 17, XEDA_E_ARGUMENT},
        {XEDA_OPTION_RESTART_LIMIT, XEDA_NO_LIMIT, XEDA_E_ARGUMENT},
        {XEDA_OPTION_RESTART_LIMIT, 0, XEDA_OK},
        {XEDA_OPTION_CALL_TIMEOUT, XEDA_NO_LIMIT, XEDA_OK},
        {XEDA_OPTION_CALL_TIMEOUT, 0, XEDA_OK},
        {XEDA_OPTION_START_TIMEOUT, XEDA_NO_LIMIT, XEDA_OK},
        {XEDA_OPTION_CONNECT_TIMEOUT, 0, XEDA_OK},
        {XEDA_OPTION_NEXT_CALL_TIMEOUT, XEDA_NO_LIMIT, XEDA_OK},
        {XEDA_OPTION_RESTART_WINDOW, XEDA_NO_LIMIT, XEDA_OK},
        {XEDA_OPTION_RESTART, 0, XEDA_OK},
        {XEDA_OPTION_RESTART, 1, XEDA_OK},
        {XEDA_OPTION_REPLAY_INIT, 1, XEDA_OK},
        {XEDA_OPTION_REPLAY_INIT + 1, 1, XEDA_E_ARGUMENT},
        {-1, 1, XEDA_E_ARGUMENT},
    };
    for (const OptionEdge& edge : aEdges)
        EXPECT_EQ(edge.nExpected, Set(edge.nOption, edge.dwValue))
            << "option " << edge.nOption << " = " << edge.dwValue;
}

TEST_F(Blackbox, AStartTimeOutOfZeroLeavesNoServer)
{
    // With no time allowed, the server is started and found not ready at once, so the open has to
    // clean up a process that is still on its way up.
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_START_TIMEOUT, 0));
    EXPECT_EQ(XEDA_E_START_TIMEOUT, OpenLocal()) << ErrorText(m_pConnection);
    // Taken from the error record, as the failed open leaves no usable connection. The record has
    // to keep the number for this check of the process to be possible.
    DWORD dwServer = LastError(m_pConnection).dwProcessId;
    EXPECT_NE(0u, dwServer) << "the details name the server";
    EXPECT_TRUE(ProcessEnds(dwServer));
    std::string echo;
    EXPECT_EQ(XEDA_E_NOT_OPEN, Echo("x", echo));
}

// ---- Opening, and the errors that name their cause ----

TEST_F(Blackbox, OpenFailuresNameTheirCause)
{
    // All the failures run on one connection: each failed open has to leave it closed and ready
    // for the next, up to the open that succeeds near the end. The texts are searched for the name
    // that the caller passed in.
    EXPECT_EQ(XEDA_E_DRIVER_NOT_FOUND, OpenLocal("XEDA_NoSuchDriver"));
    EXPECT_NE(std::string::npos, ErrorText(m_pConnection).find("XEDA_NoSuchDriver")) << ErrorText(m_pConnection);
    EXPECT_EQ(XEDA_E_DRIVER_WRONG_BITNESS, OpenLocal("XEDA_Broken_X64")) << ErrorText(m_pConnection);
    EXPECT_EQ(XEDA_E_ARGUMENT, xeda_open_local(m_pConnection, c_szDriver, BinDir().c_str(), nullptr, XEDA_ANY_VERSION))
        << "a local server is always given a version";
    EXPECT_EQ(XEDA_E_ARGUMENT, xeda_open_local(m_pConnection, nullptr, BinDir().c_str(), nullptr, c_nVersion));

    // The folder is missing too, not just the file, so Windows gives ERROR_PATH_NOT_FOUND and not
    // ERROR_FILE_NOT_FOUND.
    const std::string missing = BinDir() + "\\no-such-folder\\XEDASVR.exe";
    ASSERT_EQ(XEDA_OK, xeda_set_text_option(m_pConnection, XEDA_OPTION_SERVER_PATH, missing.c_str()));
    EXPECT_EQ(XEDA_E_SERVER_NOT_FOUND, OpenLocal());
    EXPECT_EQ(static_cast<uint32_t>(ERROR_PATH_NOT_FOUND), LastError(m_pConnection).dwSystemError)
        << ErrorText(m_pConnection);
    EXPECT_NE(std::string::npos, ErrorText(m_pConnection).find("no-such-folder")) << ErrorText(m_pConnection);

    // A program that is no server: it ends at once (its own open fails, exit code 1).
    ASSERT_EQ(XEDA_OK,
              xeda_set_text_option(m_pConnection, XEDA_OPTION_SERVER_PATH, BinPath("xeda_blackbox_app.exe").c_str()));
    EXPECT_EQ(XEDA_E_SERVER_START_FAILED, OpenLocal()) << ErrorText(m_pConnection);
    EXPECT_EQ(1u, LastError(m_pConnection).dwExitCode) << ErrorText(m_pConnection);

    // This test process serves no pipe under its own number, so its number is a running process
    // without a server.
    EXPECT_EQ(XEDA_E_PIPE_NOT_FOUND, xeda_open_pipe(m_pConnection, GetCurrentProcessId(), XEDA_ANY_VERSION))
        << ErrorText(m_pConnection);

    // The server path stays set on the connection through failed opens, so it has to be put right
    // before an open can succeed.
    ASSERT_EQ(XEDA_OK, xeda_set_text_option(m_pConnection, XEDA_OPTION_SERVER_PATH, BinPath("XEDASVR.exe").c_str()));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    EXPECT_EQ(XEDA_E_ALREADY_OPEN, OpenLocal());
    std::string echo;
    EXPECT_EQ(XEDA_OK, Echo("still the first", echo)) << "a refused open leaves the open connection";
}

// The server process starts but the driver raises in its start-up, so the process ends before it
// is ready. The open has to notice that end and report it with the exit code, as a failure to
// start and not as a time-out.
TEST_F(Blackbox, ADriverWhoseStartUpFailsEndsTheServerBeforeItIsReady)
{
    // A child process inherits the environment as it is when it starts. The variable is therefore
    // set just around the one open and removed straight after it, before the checks and before the
    // second open, which has to start normally.
    SetEnvironmentVariableA("XEDA_TEST_STARTUP_RAISE", "E0001234");
    int32_t nResult = OpenLocal();
    SetEnvironmentVariableA("XEDA_TEST_STARTUP_RAISE", nullptr);
    EXPECT_EQ(XEDA_E_SERVER_START_FAILED, nResult) << ErrorText(m_pConnection);
    xeda_error_info info = LastError(m_pConnection);
    EXPECT_NE(0u, info.dwExitCode);
    // The exit code has to be read after the process has really ended; read too early it would be
    // STILL_ACTIVE, which is not 0 either.
    EXPECT_NE(static_cast<uint32_t>(STILL_ACTIVE), info.dwExitCode);
    EXPECT_TRUE(ProcessEnds(info.dwProcessId));
    EXPECT_EQ(XEDA_OK, OpenLocal()) << "the connection opens afterwards: " << ErrorText(m_pConnection);
}

TEST_F(Blackbox, CallsBeforeTheOpenAndAfterTheShutdownAreNotOpen)
{
    std::string echo;
    EXPECT_EQ(XEDA_E_NOT_OPEN, Echo("x", echo));
    // No server has been started yet, so the number is 0 even though the echo above was tried.
    EXPECT_EQ(0u, ServerId(m_pConnection));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    DWORD dwServer = ServerId(m_pConnection);
    EXPECT_EQ(XEDA_OK, xeda_shutdown(m_pConnection)) << ErrorText(m_pConnection);
    // A wait of 0 milliseconds: the server has to be gone by the time the shutdown returns, not
    // shortly afterwards.
    EXPECT_TRUE(ProcessEnds(dwServer, 0)) << "xeda_shutdown waits for the server's end";
    EXPECT_EQ(XEDA_E_NOT_OPEN, Echo("x", echo));
    EXPECT_EQ(XEDA_OK, OpenLocal()) << "open again: " << ErrorText(m_pConnection);
    EXPECT_NE(dwServer, ServerId(m_pConnection));
    EXPECT_EQ(XEDA_OK, xeda_disconnect(m_pConnection));
    EXPECT_TRUE(ProcessEnds(ServerId(m_pConnection), 0)) << "xeda_disconnect waits for the server's end";
    EXPECT_EQ(XEDA_E_NOT_OPEN, Echo("x", echo));
}

// Both ways to end a connection have to cope with a driver that takes far too long to finish. They
// wait for the start time-out, then stop the server and say so with an error instead of XEDA_OK.
TEST_F(Blackbox, AServerThatDoesNotEndAfterItsConnectionIsStopped)
{
    const struct
    {
        const char* szLabel;
        int32_t (*pfnEnd)(xeda_connection*);
    } aEnds[] = {{"xeda_disconnect", xeda_disconnect}, {"xeda_shutdown", xeda_shutdown}};
    for (const auto& end : aEnds)
    {
        // The round before left the time-out at 1000, so it is raised again to give the open its
        // full time.
        ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_START_TIMEOUT, 30000));
        ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
        std::string result;
        // This call returns at once with XEDA_OK; the long wait it asks for comes when the
        // connection ends.
        ASSERT_EQ(XEDA_OK, Invoke("sleep-clean 60000", result));
        // Lowered after the open, so that it limits the wait for the server's end and not its
        // start.
        ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_START_TIMEOUT, 1000));
        DWORD dwServer = ServerId(m_pConnection);
        EXPECT_EQ(XEDA_E_SERVER_STILL_RUNNING, end.pfnEnd(m_pConnection))
            << end.szLabel << ": " << ErrorText(m_pConnection);
        // Five seconds is far less than the 60 the driver would take, so the process can be gone
        // by then only because it was stopped.
        EXPECT_TRUE(ProcessEnds(dwServer, 5000)) << end.szLabel << ": the server was stopped";
    }
}

// Both connections have a restart limit of 0, so a single loss makes one unstable. If the losses
// were counted for the whole process, the other connection's echo would fail as well.
TEST_F(Blackbox, AnotherConnectionsLossesAreItsOwn)
{
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, 0));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    xeda::Connection other;
    ASSERT_EQ(XEDA_OK, other.SetOption(XEDA_OPTION_RESTART_LIMIT, 0));
    ASSERT_EQ(XEDA_OK, other.OpenLocal(c_szDriver, BinDir(), c_nVersion)) << other.ErrorText();
    DWORD dwOther = ServerId(other.Get());
    EXPECT_NE(dwOther, ServerId(m_pConnection));
    EXPECT_EQ(XEDA_E_UNSTABLE, Lose("exit 2"));
    std::string echo;
    EXPECT_EQ(XEDA_OK, other.Echo("unaffected", echo)) << other.ErrorText();
    EXPECT_EQ("unaffected", echo);
    EXPECT_EQ(dwOther, ServerId(other.Get()));
}

// ---- A hung or dying driver costs one call ----

struct Loss
{
    // The instruction also gives the case its name, from its first word.
    const char* szInstruction;
    int32_t nResult;
    uint32_t dwExitCode; // 0: not checked
};

// Google Test finds this by the type's namespace and prints the instruction in place of the
// struct's raw bytes.
void PrintTo(const Loss& loss, std::ostream* pStream)
{
    *pStream << loss.szInstruction;
}

class BlackboxLoss : public Blackbox, public ::testing::WithParamInterface<Loss>
{
};

// A driver that ends and one that never answers follow the same course: the call fails, the server
// is gone, and the next call gets a new server and the report. The error details are read before
// that next call, which would replace them.
TEST_P(BlackboxLoss, CostsOneCallAndTheNextReportsTheLossOnce)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    // Turns a hang into a result after two seconds. It is well below the 20000 of the sleeping
    // case, so that case has to time out as well.
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_CALL_TIMEOUT, 2000));
    DWORD dwServer = ServerId(m_pConnection);
    EXPECT_EQ(GetParam().nResult, Lose(GetParam().szInstruction)) << ErrorText(m_pConnection);
    EXPECT_NE(std::string::npos, ErrorText(m_pConnection).find(std::to_string(dwServer)))
        << "the text names the server: " << ErrorText(m_pConnection);
    if (GetParam().dwExitCode)
    {
        EXPECT_EQ(GetParam().dwExitCode, LastError(m_pConnection).dwExitCode) << ErrorText(m_pConnection);
        EXPECT_NE(std::string::npos, ErrorText(m_pConnection).find(std::to_string(GetParam().dwExitCode)))
            << "the text names the exit code: " << ErrorText(m_pConnection);
    }
    // No further wait: the call that timed out has to have stopped the hung server before it
    // returned.
    EXPECT_TRUE(ProcessEnds(dwServer, 0)) << "the lost server still runs";
    ExpectRestart(dwServer);
}

// The exit case keeps the driver's own code, 77, and abort ends with 3, the code the Microsoft C
// runtime uses for it. The cases that time out have no code of the driver's to compare.
INSTANTIATE_TEST_SUITE_P(Blackbox, BlackboxLoss,
                         ::testing::Values(Loss{"exit 77", XEDA_E_SERVER_ENDED, 77},
                                           Loss{"abort", XEDA_E_SERVER_ENDED, 3}, Loss{"hang", XEDA_E_CALL_TIMEOUT, 0},
                                           Loss{"sleep 20000", XEDA_E_CALL_TIMEOUT, 0}),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                             // Test names may hold no blanks, so "sleep 20000" becomes "sleep";
                             // "hang" has no blank and stays whole. First words have to differ, so
                             // a second "exit" row would clash with the first.
                             std::string name = info.param.szInstruction;
                             return name.substr(0, name.find(' '));
                         });

TEST_F(Blackbox, AServerEndedBetweenCallsGetsTheNextRequestAnew)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    DWORD dwServer = ServerId(m_pConnection);
    ASSERT_TRUE(Terminate(dwServer, 55));
    uint32_t dwId = 0;
    uint32_t dwExitCode = 0;
    // Asking about the process is not a request. It shows the end without using up the report, so
    // the restart check below still gets XEDA_STATE_LOST.
    EXPECT_EQ(XEDA_OK, xeda_server_process(m_pConnection, &dwId, &dwExitCode));
    EXPECT_EQ(dwServer, dwId);
    EXPECT_EQ(55u, dwExitCode) << "the exit code of a server that ended since the last call";
    ExpectRestart(dwServer);
}

// A call that fails first keeps the report for the next one.
struct FirstCall
{
    // A call to make straight after a loss, and the failure it has to return.
    const char* szLabel;
    int32_t nResult;
    std::function<int32_t(xeda_connection*)> call;
};

TEST_F(Blackbox, ALossIsReportedOnceEvenAfterAFailedCall)
{
    // Four bytes hold "hel" and the terminator, too little for "hello", so the first call fails
    // although the server answered it.
    char szShort[4];
    // The first two calls reach a new server and fail there; the last is refused before any server
    // is started. In all three the caller got an error and has not been told of the loss, so the
    // report has to wait for the next call that succeeds.
    const FirstCall aCalls[] = {
        {"cut", XEDA_E_BUFFER_TOO_SMALL,
         [&](xeda_connection* p) { return xeda_echo(p, "hello", szShort, sizeof szShort); }},
        {"refused", XEDA_E_REFUSED, [&](xeda_connection* p) { return xeda_destroy_filter(p, 0x7777); }},
        {"bad argument", XEDA_E_ARGUMENT, [&](xeda_connection* p) { return xeda_echo(p, nullptr, szShort, 4); }},
    };
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    for (const FirstCall& call : aCalls)
    {
        // Read before the loss and kept over the failing call, which may already have started the
        // next server; the check compares with the one that was lost.
        DWORD dwServer = ServerId(m_pConnection);
        ASSERT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 4")) << call.szLabel;
        EXPECT_EQ(call.nResult, call.call(m_pConnection)) << call.szLabel << ": " << ErrorText(m_pConnection);
        ExpectRestart(dwServer);
    }
}

// Each request, as the first call that a new server answers, reports the loss with its outputs.
struct LostOutput
{
    const char* szLabel;
    std::function<int32_t(xeda_connection*)> call;
    const char* szOutput; // the text, or the number as text; null for none
};

TEST_F(Blackbox, EveryRequestReportsTheLossWithItsOutputs)
{
    int32_t nNumber = 0;
    char szText[XEDAPROTO_MAX_ERROR_INFO + 1] = "";
    // The expected texts and numbers are the test driver's fixed answers. One table serves both
    // sorts of output, as each call fills either nNumber or szText.
    const LostOutput aCalls[] = {
        {"xeda_get_version", [&](xeda_connection* p) { return xeda_get_version(p, &nNumber); }, "2"},
        {"xeda_get_last_error", [&](xeda_connection* p) { return xeda_get_last_error(p, &nNumber); }, "42"},
        {"xeda_get_tag_id", [&](xeda_connection* p) { return xeda_get_tag_id(p, "Tag7", &nNumber); }, "7"},
        {"xeda_get_tag_name", [&](xeda_connection* p) { return xeda_get_tag_name(p, 5, szText, sizeof szText); },
         "Tag5"},
        {"xeda_format_message", [&](xeda_connection* p) { return xeda_format_message(p, 1, szText, sizeof szText); },
         "The instruction is not known"},
        {"xeda_init", xeda_init, nullptr},
        {"xeda_clean", xeda_clean, nullptr},
    };
    // The table loses seven servers in quick succession, so the limit is raised to its highest
    // value to keep the connection from becoming unstable.
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, 16));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    for (const LostOutput& call : aCalls)
    {
        ASSERT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 1")) << call.szLabel;
        // Both outputs are cleared, or what an earlier call left could pass for this call's
        // answer.
        nNumber = 0;
        szText[0] = '\0';
        EXPECT_EQ(XEDA_STATE_LOST, call.call(m_pConnection)) << call.szLabel << ": " << ErrorText(m_pConnection);
        if (call.szOutput)
        {
            // Only one of the two was written. For "7" the text is still empty and the number
            // matches; for "Tag5" the number is still 0 and the text matches.
            EXPECT_TRUE(call.szOutput == std::string(szText) || call.szOutput == std::to_string(nNumber))
                << call.szLabel << ": " << szText << " / " << nNumber;
        }
        EXPECT_EQ(XEDA_OK, call.call(m_pConnection)) << call.szLabel << " again";
    }
}

// A handler's own request that loses the server fails, and so does the call that runs the
// handler; the next call is answered anew.
TEST_F(Blackbox, ALossInAHandlersRequestEndsTheOuterCallToo)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    // A value the library is not expected to return, so a handler that never ran shows up in the
    // check.
    int32_t nInner = -1;
    Answerer loseInside = [&](xeda_connection* p, const std::string&, const std::string&, char* szAnswer,
                              uint32_t cbAnswer) {
        char szInner[XEDAPROTO_MAX_RESULT + 1];
        // The server ends while the outer call is still waiting for this handler's answer. Two
        // calls are then open on one server, and both have lost it.
        nInner = xeda_invoke(p, "exit 12", nullptr, nullptr, szInner, sizeof szInner);
        // The handler goes on as if nothing had happened and returns XEDA_OK, so the library has
        // to remember the loss itself and must not rely on the handler to pass it on.
        snprintf(szAnswer, cbAnswer, "%s", "too late");
        return int32_t(XEDA_OK);
    };
    DWORD dwServer = ServerId(m_pConnection);
    std::string result;
    int32_t nOuter = Invoke("callback q", result, &loseInside);
    EXPECT_EQ(XEDA_E_SERVER_ENDED, nInner);
    EXPECT_NE(XEDA_OK, nOuter) << result;
    // XEDA_STATE_LOST would mean that the call was answered after a restart, but the outer call
    // was never finished. The report is left for the next call, which the restart check confirms.
    EXPECT_NE(XEDA_STATE_LOST, nOuter) << result;
    ExpectRestart(dwServer);
}

// Ending a connection in each state, by either end, leaves no server and lets it open again.
TEST_F(Blackbox, DisconnectOrShutdownInEveryStateLeavesNoServer)
{
    const struct
    {
        const char* szLabel;
        int32_t (*pfnEnd)(xeda_connection*);
    } aEnds[] = {{"xeda_disconnect", xeda_disconnect}, {"xeda_shutdown", xeda_shutdown}};
    const struct
    {
        const char* szLabel;
        // Brings an open connection into the state; it relies on the options that the loop sets
        // before each open.
        std::function<void()> reach;
    } aStates[] = {
        {"open", [] {}},
        {"lost", [this] { EXPECT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 2")); }},
        {"unstable",
         [this] {
             EXPECT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, 0));
             EXPECT_EQ(XEDA_E_UNSTABLE, Lose("exit 2"));
         }},
        {"ended",
         [this] {
             EXPECT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART, 0));
             EXPECT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 2"));
         }},
    };
    for (const auto& end : aEnds)
        for (const auto& state : aStates)
        {
            // The states change these two options, and options outlast an open, so they are set
            // back for each of the eight rounds.
            ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART, 1));
            ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, 3));
            ASSERT_EQ(XEDA_OK, OpenLocal()) << state.szLabel << ": " << ErrorText(m_pConnection);
            DWORD dwServer = ServerId(m_pConnection);
            state.reach();
            // The result is not checked; what counts here is what the call leaves behind: no
            // process and a closed connection.
            end.pfnEnd(m_pConnection);
            EXPECT_TRUE(ProcessEnds(dwServer, 0)) << end.szLabel << " " << state.szLabel;
            EXPECT_FALSE(ProcessRuns(ServerId(m_pConnection))) << end.szLabel << " " << state.szLabel;
            std::string echo;
            // In the lost state a new server was due with the next call. Ending the connection has
            // to cancel that, or this echo would start one.
            EXPECT_EQ(XEDA_E_NOT_OPEN, Echo("x", echo)) << end.szLabel << " " << state.szLabel << ": a call restarted";
        }
    // After all the rounds the same connection still opens.
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
}

// ---- The restart limit and its window ----

class BlackboxRestartLimit : public Blackbox, public ::testing::WithParamInterface<uint32_t>
{
};

// With a limit of 3, three losses are each followed by a restart and the fourth makes the
// connection unstable. With a limit of 0 the loop is skipped and the first loss does. The losses
// come quickly enough to count together.
TEST_P(BlackboxRestartLimit, TheLossAfterTheLimitEndsTheRestarts)
{
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, GetParam()));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    for (uint32_t i = 0; i < GetParam(); ++i)
    {
        DWORD dwServer = ServerId(m_pConnection);
        ASSERT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 5")) << "loss " << i + 1;
        ExpectRestart(dwServer);
    }
    DWORD dwServer = ServerId(m_pConnection);
    EXPECT_EQ(XEDA_E_UNSTABLE, Lose("exit 5")) << "the loss past the limit: " << ErrorText(m_pConnection);
    std::string echo;
    // Asked twice, because the state has to stay and not give way after it has been reported once.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(XEDA_E_UNSTABLE, Echo("no more", echo)) << ErrorText(m_pConnection);
    EXPECT_EQ(dwServer, ServerId(m_pConnection)) << "an unstable connection started a server";
    EXPECT_TRUE(ProcessEnds(dwServer, 0));

    // An unstable connection still counts as open, so it has to be ended before the new open,
    // which also clears the count.
    xeda_disconnect(m_pConnection);
    ASSERT_EQ(XEDA_OK, OpenLocal()) << "a new open starts afresh: " << ErrorText(m_pConnection);
    EXPECT_EQ(XEDA_OK, Echo("afresh", echo)) << ErrorText(m_pConnection);
}

INSTANTIATE_TEST_SUITE_P(Blackbox, BlackboxRestartLimit, ::testing::Values(0u, 1u, 3u));

// The servers are ended from outside, so no call is running that could see it. Each loss is
// noticed by the next call and has to count the same as one under a call.
TEST_F(Blackbox, LossesBetweenCallsCountTowardTheLimit)
{
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, 1));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    DWORD dwServer = ServerId(m_pConnection);
    ASSERT_TRUE(Terminate(dwServer, 1));
    ExpectRestart(dwServer);
    // The number is read anew, since the restart has replaced the first server.
    ASSERT_TRUE(Terminate(ServerId(m_pConnection), 1));
    std::string echo;
    // This echo is the first to meet the second loss, so it gives the unstable result itself
    // instead of starting a server.
    EXPECT_EQ(XEDA_E_UNSTABLE, Echo("second loss", echo)) << ErrorText(m_pConnection);
}

// Three losses with a limit of 1 would make the connection unstable at the second. They pass
// because each is 1500 milliseconds from the next and the window covers 1000.
TEST_F(Blackbox, LossesOutsideTheWindowDoNotCount)
{
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, 1));
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_WINDOW, 1000));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    for (int i = 0; i < 3; ++i)
    {
        DWORD dwServer = ServerId(m_pConnection);
        ASSERT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 6")) << "loss " << i + 1;
        ExpectRestart(dwServer);
        Sleep(1500); // past the window of that loss
    }
}

TEST_F(Blackbox, AFailedRestartCountsAsALossAndTheNextCallTriesAgain)
{
    char szHold[64];
    // The process number in the name keeps test programs that run at the same time from sharing
    // the event.
    snprintf(szHold, sizeof szHold, "xeda-blackbox-hold-%lu", GetCurrentProcessId());
    // Made unsignalled and never set, so a driver that waits for it stays held until its server is
    // stopped.
    KernelHandle hold(CreateEventA(nullptr, TRUE, FALSE, szHold));
    ASSERT_TRUE(hold);
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART_LIMIT, 2));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    // Shortened after the first open, so that it applies to the restart alone.
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_START_TIMEOUT, 1500));
    DWORD dwServer = ServerId(m_pConnection);
    ASSERT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 8"));

    SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", szHold); // the next server's start-up waits
    std::string echo;
    EXPECT_EQ(XEDA_E_START_TIMEOUT, Echo("held", echo)) << ErrorText(m_pConnection);
    // The server that was held has a number of its own, which only the error record of the failed
    // call gives.
    DWORD dwHeld = LastError(m_pConnection).dwProcessId;
    // Removed before the next call, or the server after this one would be held as well.
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", nullptr);
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_START_TIMEOUT, 30000));
    EXPECT_TRUE(ProcessEnds(dwHeld)) << "the server that was not ready in time was stopped";
    // The failed restart has not used up the report: the first call that succeeds still gives it.
    ExpectRestart(dwServer);
    // Two losses so far (the exit, the failed restart): a third is past the limit of 2.
    EXPECT_EQ(XEDA_E_UNSTABLE, Lose("exit 8")) << ErrorText(m_pConnection);
    EXPECT_EQ(XEDA_E_UNSTABLE, Echo("past the limit", echo)) << ErrorText(m_pConnection);
}

// Without restarts a loss is final but still explained: later calls repeat the result and the exit
// code of the server that ended, and do not fall back to XEDA_E_NOT_OPEN.
TEST_F(Blackbox, WithRestartsOffEveryLaterCallNamesTheServersEnd)
{
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_RESTART, 0));
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    DWORD dwServer = ServerId(m_pConnection);
    ASSERT_EQ(XEDA_E_SERVER_ENDED, Lose("exit 3"));
    std::string echo;
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(XEDA_E_SERVER_ENDED, Echo("x", echo)) << ErrorText(m_pConnection);
        EXPECT_EQ(3u, LastError(m_pConnection).dwExitCode);
    }
    EXPECT_EQ(dwServer, ServerId(m_pConnection)) << "no server was started";
}

TEST_F(Blackbox, TheNextCallTimeOutHoldsForTheAttemptSentToANewServer)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    DWORD dwServer = ServerId(m_pConnection);
    ASSERT_TRUE(Terminate(dwServer, 1));
    // Set after the server has ended but before any call has noticed. The request may be tried on
    // the old server first, and the time-out must not be spent on that try.
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_NEXT_CALL_TIMEOUT, 1000));
    std::string result;
    EXPECT_EQ(XEDA_E_CALL_TIMEOUT, Invoke("sleep 20000", result)) << ErrorText(m_pConnection);
    EXPECT_NE(dwServer, LastError(m_pConnection).dwProcessId) << "the request went to a new server";
    // The time-out was that call's: the next one waits as long as it takes.
    EXPECT_EQ(XEDA_STATE_LOST, Invoke("sleep 1500", result)) << ErrorText(m_pConnection);
    // The sleep of 1500 is longer than the time-out of 1000, so getting the answer shows that the
    // time-out was gone. The loss is reported only here, as the call before it failed.
    EXPECT_EQ("slept", result);
}

TEST_F(Blackbox, TheNextCallTimeOutIsUsedUpByOneRequest)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    // Meant for the one request that follows, which is the quick echo. The sleep of 3000
    // afterwards would exceed it and fail if it were still in force.
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_NEXT_CALL_TIMEOUT, 2000));
    std::string result;
    ASSERT_EQ(XEDA_OK, Echo("quick", result));
    EXPECT_EQ(XEDA_OK, Invoke("sleep 3000", result)) << ErrorText(m_pConnection);
    EXPECT_EQ("slept", result);
}

// The handler alone takes 2500 milliseconds against a time-out of 1000. The call still succeeds,
// so the time is counted while waiting for the server and not while the application works.
TEST_F(Blackbox, ACallTimeOutLeavesOutTheHandlersTime)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    ASSERT_EQ(XEDA_OK, Set(XEDA_OPTION_CALL_TIMEOUT, 1000));
    Answerer slow = [](xeda_connection*, const std::string&, const std::string&, char* szAnswer, uint32_t cbAnswer) {
        Sleep(2500);
        snprintf(szAnswer, cbAnswer, "%s", "late");
        return int32_t(XEDA_OK);
    };
    std::string result;
    EXPECT_EQ(XEDA_OK, Invoke("callback q", result, &slow)) << ErrorText(m_pConnection);
    EXPECT_EQ("call=0 answer=late", result);
}

// ---- Init replayed to a new server ----

struct Replay
{
    const char* szLabel;
    uint32_t dwReplay;
    bool bClean; // Clean after Init
    // Counts the application's own Init too: 1 is that call alone, and 2 is that call and its
    // replay to the new server.
    int cInitsExpected;
};

TEST_F(Blackbox, InitIsReplayedOnlyWhenAskedAndStillInForce)
{
    const Replay aCases[] = {
        {"replay", 1, false, 2},
        {"no replay", 0, false, 1},
        {"replay after Clean", 1, true, 1},
    };
    for (const Replay& replay : aCases)
    {
        // A new folder for each case, so the log holds the lines of that case alone.
        TempFolder folder;
        const std::string log = folder.File("driver.log");
        // Set before the open and kept until the shutdown, so that the first server and the one
        // that replaces it both write to the same log.
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", log.c_str());
        xeda::Connection connection;
        ASSERT_EQ(XEDA_OK, connection.SetOption(XEDA_OPTION_REPLAY_INIT, replay.dwReplay));
        ASSERT_EQ(XEDA_OK, connection.OpenLocal(c_szDriver, BinDir(), c_nVersion)) << connection.ErrorText();
        ASSERT_EQ(XEDA_OK, connection.Init()) << connection.ErrorText();
        if (replay.bClean)
        {
            ASSERT_EQ(XEDA_OK, connection.Clean()) << connection.ErrorText();
        }
        std::string result;
        ASSERT_EQ(XEDA_E_SERVER_ENDED, connection.Invoke("exit 2", result)) << replay.szLabel;
        // This call starts the new server, so a replayed Init has to happen during it.
        EXPECT_EQ(XEDA_STATE_LOST, connection.Echo("after", result))
            << replay.szLabel << ": " << connection.ErrorText();
        // The server is ended before the log is read, so that nothing is still to be written.
        EXPECT_EQ(XEDA_OK, connection.Shutdown());
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", nullptr);
        int cInits = 0;
        // The comparison gives 1 for a line that is exactly "init" and 0 for any other.
        for (const std::string& line : ReadLines(log))
            cInits += line == "init";
        EXPECT_EQ(replay.cInitsExpected, cInits) << replay.szLabel;
    }
}

// ---- Callback handlers ----

TEST_F(Blackbox, AHandlersRequestsAreServedAndItsOpensAndEndsRefused)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    // The handler runs in the middle of a library call, so it only collects what went wrong; the
    // list is checked after the call, and an empty one means that all went well.
    std::vector<std::string> problems;
    Answerer nested = [&](xeda_connection* p, const std::string& method, const std::string& text, char* szAnswer,
                          uint32_t cbAnswer) {
        char szEcho[XEDAPROTO_MAX_ECHO_TEXT + 1];
        if (method != "Question" || text != "who")
            problems.push_back("got " + method + " " + text);
        if (xeda_echo(p, "inner", szEcho, sizeof szEcho) != XEDA_OK || std::string(szEcho) != "inner")
            problems.push_back("nested echo");
        char szInner[XEDAPROTO_MAX_RESULT + 1];
        if (xeda_invoke(p, "echo deeper", nullptr, nullptr, szInner, sizeof szInner) != XEDA_OK ||
            std::string(szInner) != "deeper")
            problems.push_back("nested invoke");
        // The five calls are made while the table is filled, in this order, inside the handler.
        // Each would take the connection away from the outer call, so each has to be refused as
        // busy and change nothing.
        const struct
        {
            const char* szName;
            int32_t nResult;
        } aRefused[] = {
            {"xeda_open_local", xeda_open_local(p, c_szDriver, BinDir().c_str(), nullptr, c_nVersion)},
            {"xeda_open_pipe", xeda_open_pipe(p, ServerId(p), XEDA_ANY_VERSION)},
            {"xeda_disconnect", xeda_disconnect(p)},
            {"xeda_shutdown", xeda_shutdown(p)},
            {"xeda_destroy", xeda_destroy(p)},
        };
        for (const auto& refused : aRefused)
            if (refused.nResult != XEDA_E_BUSY)
                problems.push_back(std::string(refused.szName) + ": " + xeda_result_text(refused.nResult));
        snprintf(szAnswer, cbAnswer, "%s", "Ada");
        return int32_t(XEDA_OK);
    };
    DWORD dwServer = ServerId(m_pConnection);
    std::string result;
    EXPECT_EQ(XEDA_OK, Invoke("callback who", result, &nested)) << ErrorText(m_pConnection);
    EXPECT_EQ("call=0 answer=Ada", result) << "the call went on";
    // Comparing with an empty list, rather than asking whether it is empty, prints the problems
    // when there are any.
    EXPECT_EQ(std::vector<std::string>(), problems);
    EXPECT_EQ(dwServer, ServerId(m_pConnection));
    EXPECT_EQ(XEDA_OK, Echo("after", result));
}

TEST_F(Blackbox, AHandlerThatRefusesOrAnswersAtTheLimit)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    Answerer refuse = [](xeda_connection*, const std::string&, const std::string&, char*, uint32_t) {
        return int32_t(XEDA_E_REFUSED);
    };
    // The trace starts after the open, so the counts cover just the invoke that follows.
    TraceCount count;
    ASSERT_EQ(XEDA_OK, xeda_set_trace(m_pConnection, CountMessage, &count));
    std::string result;
    EXPECT_EQ(XEDA_OK, Invoke("callback q", result, &refuse)) << ErrorText(m_pConnection);
    EXPECT_EQ(1, count.acKind[XEDA_TRACE_CALLBACK].load());
    EXPECT_EQ(1, count.acKind[XEDA_TRACE_REFUSAL].load()) << "the refusal is traced";
    EXPECT_EQ(0, count.acKind[XEDA_TRACE_ANSWER].load());
    EXPECT_EQ(1, count.acKind[XEDA_TRACE_REPLY].load());
    EXPECT_NE(std::string::npos, result.find("answer=")) << result;
    // The driver has to be able to tell a refusal from an empty answer: "call=0 answer=" is what
    // an empty answer would give.
    EXPECT_NE("call=0 answer=", result) << "a refused callback gets no answer";

    uint32_t cbSeen = 0;
    Answerer full = [&](xeda_connection*, const std::string&, const std::string&, char* szAnswer, uint32_t cbAnswer) {
        cbSeen = cbAnswer;
        // Fills the answer to the last byte but one and terminates it, the longest text the buffer
        // can hold.
        memset(szAnswer, 'a', cbAnswer - 1);
        szAnswer[cbAnswer - 1] = '\0';
        return int32_t(XEDA_OK);
    };
    EXPECT_EQ(XEDA_OK, Invoke("callback q", result, &full)) << ErrorText(m_pConnection);
    EXPECT_GE(cbSeen, static_cast<uint32_t>(XEDAPROTO_MAX_ECHO_TEXT + 1)) << "an answer of the question's field fits";
    // The buffer may be larger than the driver's field, so the driver sees no more than
    // XEDAPROTO_MAX_ECHO_TEXT of the characters.
    EXPECT_EQ("call=0 answer=" + std::string(XEDAPROTO_MAX_ECHO_TEXT, 'a'), result)
        << "the driver reads its answer within its field";

    // A hostile handler: every byte of the answer filled, no terminator.
    Answerer unterminated = [](xeda_connection*, const std::string&, const std::string&, char* szAnswer,
                               uint32_t cbAnswer) {
        memset(szAnswer, 'u', cbAnswer);
        return int32_t(XEDA_OK);
    };
    int32_t nResult = Invoke("callback q", result, &unterminated);
    // The library may cut the answer or refuse it. What the case asks is that the call ends in one
    // of these two ways and that the connection still works.
    EXPECT_TRUE(nResult == XEDA_OK || nResult == XEDA_E_REFUSED) << ErrorText(m_pConnection);
    EXPECT_EQ(XEDA_OK, Echo("after", result)) << "the connection goes on: " << ErrorText(m_pConnection);
}

TEST_F(Blackbox, TheConnectionsHandlerServesAnInvokeWithoutOne)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    Answerer answer = AnswerWith("to ");
    ASSERT_EQ(XEDA_OK, xeda_set_callback_handler(m_pConnection, CallAnswerer, &answer));
    std::string result;
    // Invoke passes null for the handler here, so the one set on the connection has to answer: "to
    // " and "hi" give "to hi".
    EXPECT_EQ(XEDA_OK, Invoke("callback hi", result)) << ErrorText(m_pConnection);
    EXPECT_EQ("call=0 answer=to hi", result);
}

TEST_F(Blackbox, AnUnterminatedCallbackIsReadWithinItsFields)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    size_t cchMethod = 0;
    size_t cchText = 0;
    // The lengths are measured from the strings the handler was given, so text read past the end
    // of its field would show as a length over the limit.
    Answerer measure = [&](xeda_connection*, const std::string& method, const std::string& text, char* szAnswer,
                           uint32_t cbAnswer) {
        cchMethod = method.size();
        cchText = text.size();
        snprintf(szAnswer, cbAnswer, "%s", "ok");
        return int32_t(XEDA_OK);
    };
    std::string result;
    int32_t nResult = Invoke("callback-raw 1024", result, &measure);
    // Either the text is cut to its field and the call goes on, or the whole message is refused as
    // a breach of the protocol. Both keep the reading within bounds.
    EXPECT_TRUE(nResult == XEDA_OK || nResult == XEDA_E_PROTOCOL) << xeda_result_text(nResult);
    EXPECT_LE(cchMethod, static_cast<size_t>(XEDAPROTO_MAX_NAME));
    // No text can be longer than what a message holds after its header.
    EXPECT_LE(cchText, static_cast<size_t>(XEDAPROTO_MESSAGE_BYTES - XEDAPROTO_HEADER_BYTES));
    std::string echo;
    int32_t nAfter = Echo("after", echo);
    // If the library refused the message it may have given up the server, so this call may report
    // a loss.
    EXPECT_TRUE(nAfter == XEDA_OK || nAfter == XEDA_STATE_LOST) << ErrorText(m_pConnection);
}

// ---- Two threads on one connection ----

TEST_F(Blackbox, ASecondThreadsCallsAreBusyAndSendNothing)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    TraceCount count;
    KernelHandle requestSeen(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    // Given to the trace before the slow call starts, so that its request can't slip by unseen.
    count.hRequestSeen = requestSeen.Get();
    ASSERT_EQ(XEDA_OK, xeda_set_trace(m_pConnection, CountMessage, &count));
    std::string slept;
    int32_t nSlow = -1;
    std::thread slow([&] { nSlow = Invoke("sleep 3000", slept); });
    // Without this wait the calls below could come before the first thread's request, and then
    // they would be served instead of refused.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(requestSeen.Get(), 10000)) << "the first thread's request";
    count.hRequestSeen = nullptr;
    std::string echo;
    char szOut[16];
    // The calls return at once instead of waiting for their turn. The whole group has to run
    // within the three seconds of the sleep.
    EXPECT_EQ(XEDA_E_BUSY, Echo("x", echo));
    EXPECT_EQ(XEDA_E_BUSY, xeda_invoke(m_pConnection, "echo x", nullptr, nullptr, szOut, sizeof szOut));
    EXPECT_EQ(XEDA_E_BUSY, xeda_disconnect(m_pConnection));
    EXPECT_EQ(XEDA_E_BUSY, xeda_shutdown(m_pConnection));
    EXPECT_EQ(XEDA_E_BUSY, xeda_destroy(m_pConnection));
    EXPECT_EQ(XEDA_E_BUSY, OpenLocal());
    // The one request is the sleep's own; the six refused calls have added none.
    EXPECT_EQ(1, count.Requests()) << "a busy call sent a request";
    // The join has to come before nSlow and slept are read, as the other thread writes them.
    slow.join();
    EXPECT_EQ(XEDA_OK, nSlow) << ErrorText(m_pConnection);
    EXPECT_EQ("slept", slept);
    EXPECT_EQ(XEDA_OK, Echo("after", echo));
}

// A running handler doesn't open the connection to everyone: its own thread may call, another may
// not. The library therefore has to tell threads apart and not just note that a handler is
// running.
TEST_F(Blackbox, AnotherThreadIsBusyWhileAHandlerRuns)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    int32_t nOther = -1;
    int32_t nOwn = -1;
    Answerer fromAnotherThread = [&](xeda_connection* p, const std::string&, const std::string&, char* szAnswer,
                                     uint32_t cbAnswer) {
        std::thread other([&] {
            char szEcho[XEDAPROTO_MAX_ECHO_TEXT + 1];
            nOther = xeda_echo(p, "other", szEcho, sizeof szEcho);
        });
        // The handler waits for the other thread, so a library that made that thread wait for the
        // connection would hang here for good.
        other.join();
        char szEcho[XEDAPROTO_MAX_ECHO_TEXT + 1];
        nOwn = xeda_echo(p, "own", szEcho, sizeof szEcho);
        snprintf(szAnswer, cbAnswer, "%s", "done");
        return int32_t(XEDA_OK);
    };
    std::string result;
    EXPECT_EQ(XEDA_OK, Invoke("callback q", result, &fromAnotherThread)) << ErrorText(m_pConnection);
    EXPECT_EQ("call=0 answer=done", result);
    EXPECT_EQ(XEDA_E_BUSY, nOther) << "another thread's call during the handler";
    EXPECT_EQ(XEDA_OK, nOwn) << "the handler's own call";
}

// The inner invoke is sent while the outer one waits for its answer, and each callback has to
// reach the handler of its own invoke. Mixed up, "inner " would turn up in the outer result.
TEST_F(Blackbox, HandlersNestTheirOwnCallbacks)
{
    ASSERT_EQ(XEDA_OK, OpenLocal()) << ErrorText(m_pConnection);
    Answerer inner = AnswerWith("inner ");
    std::string innerResult;
    Answerer outer = [&](xeda_connection* p, const std::string&, const std::string&, char* szAnswer,
                         uint32_t cbAnswer) {
        char szInner[XEDAPROTO_MAX_RESULT + 1] = "";
        int32_t nInner = xeda_invoke(p, "callback deep", CallAnswerer, &inner, szInner, sizeof szInner);
        // Result code and text in one string, so that a failed inner call shows in the comparison:
        // "0" is XEDA_OK.
        innerResult = std::to_string(nInner) + " " + szInner;
        snprintf(szAnswer, cbAnswer, "%s", "outer");
        return int32_t(XEDA_OK);
    };
    std::string result;
    EXPECT_EQ(XEDA_OK, Invoke("callback top", result, &outer)) << ErrorText(m_pConnection);
    EXPECT_EQ("call=0 answer=outer", result);
    EXPECT_EQ("0 call=0 answer=inner deep", innerResult);
}

// ---- Pipes: a service's or a server's, and a neighbour's ----

TEST_F(Blackbox, APipeOfAServerIsNotRestartedAfterItsLoss)
{
    // A local server serves one connection: the one that asks the wrong version ends it.
    LocalServer other;
    ASSERT_TRUE(other.Start(c_szDriver, c_nVersion));
    // A server of version 2 is asked for version 3. The open has to fail, and the record has to
    // give both numbers so that an application can show them.
    EXPECT_EQ(XEDA_E_VERSION_MISMATCH, xeda_open_pipe(m_pConnection, other.Process().Id(), c_nVersion + 1));
    xeda_error_info info = LastError(m_pConnection);
    EXPECT_EQ(c_nVersion, info.nServerVersion);
    EXPECT_EQ(c_nVersion + 1, info.nAskedVersion);
    const std::string text = ErrorText(m_pConnection);
    EXPECT_NE(std::string::npos, text.find(std::to_string(c_nVersion + 1))) << text;

    // A second server is needed, as the first one ended with the refused connection.
    LocalServer server;
    ASSERT_TRUE(server.Start(c_szDriver, c_nVersion));
    ASSERT_EQ(XEDA_OK, xeda_open_pipe(m_pConnection, server.Process().Id(), c_nVersion)) << ErrorText(m_pConnection);
    // The connection didn't start this process and so doesn't own it, which is also why it can't
    // restart it later.
    EXPECT_EQ(0u, ServerId(m_pConnection)) << "no local server of the connection's";
    xeda_connection* pSecond = nullptr;
    ASSERT_EQ(XEDA_OK, xeda_create(&pSecond));
    // The server's one connection is taken, so a second has to wait for a free pipe until this
    // time is over. The 0 further down has to fail in the same way without waiting.
    ASSERT_EQ(XEDA_OK, xeda_set_option(pSecond, XEDA_OPTION_CONNECT_TIMEOUT, 500));
    EXPECT_EQ(XEDA_E_CONNECT_TIMEOUT, xeda_open_pipe(pSecond, server.Process().Id(), XEDA_ANY_VERSION))
        << ErrorText(pSecond);
    ASSERT_EQ(XEDA_OK, xeda_set_option(pSecond, XEDA_OPTION_CONNECT_TIMEOUT, 0));
    EXPECT_EQ(XEDA_E_CONNECT_TIMEOUT, xeda_open_pipe(pSecond, server.Process().Id(), XEDA_ANY_VERSION))
        << "a time-out of 0: " << ErrorText(pSecond);
    EXPECT_EQ(XEDA_OK, xeda_destroy(pSecond));

    std::string result;
    int32_t nLost = Invoke("exit 11", result);
    // The loss can be seen as the end of the process or as a broken pipe, whichever the library
    // meets first, so both codes are accepted.
    EXPECT_TRUE(nLost == XEDA_E_SERVER_ENDED || nLost == XEDA_E_PIPE_FAILED) << ErrorText(m_pConnection);
    EXPECT_TRUE(server.WaitExit());
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(XEDA_E_NOT_OPEN, Echo("x", result)) << ErrorText(m_pConnection);
    EXPECT_EQ(XEDA_E_PIPE_NOT_FOUND, xeda_open_pipe(m_pConnection, server.Process().Id(), XEDA_ANY_VERSION));
}

TEST_F(Blackbox, APipeMadeByAnotherProcessGetsNothing)
{
    // A process that serves no pipe, and a pipe of its number made by this one.
    ChildProcess idle;
    // Started suspended, the process has a valid number but never runs, so it can't make its own
    // pipe and the name is free for this test to take.
    ASSERT_TRUE(idle.Start({BinPath("XEDASVR.exe")}, "", CREATE_SUSPENDED));
    char szPipe[64];
    // The pipe's name is made of the server's process number, which is how a client finds it.
    snprintf(szPipe, sizeof szPipe, "\\\\.\\Pipe\\%lu", idle.Id());
    KernelHandle pipe(CreateNamedPipeA(szPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 4096,
                                       4096, 0, nullptr));
    ASSERT_NE(INVALID_HANDLE_VALUE, pipe.Get());
    // ConnectNamedPipe blocks until a client comes, while the open below has to run on this
    // thread.
    std::thread listener([&] { ConnectNamedPipe(pipe.Get(), nullptr); });
    EXPECT_EQ(XEDA_E_PIPE_TAKEN, xeda_open_pipe(m_pConnection, idle.Id(), XEDA_ANY_VERSION))
        << ErrorText(m_pConnection);
    const std::string text = ErrorText(m_pConnection);
    EXPECT_NE(std::string::npos, text.find(std::to_string(GetCurrentProcessId()))) << "names the holder: " << text;
    DWORD cbAvailable = 0;
    // Peeking counts the waiting bytes without reading them. The library has to find out who holds
    // the pipe before it sends anything, so there must be none.
    PeekNamedPipe(pipe.Get(), nullptr, 0, nullptr, &cbAvailable, nullptr);
    EXPECT_EQ(0u, cbAvailable) << "a request reached the other process's pipe";
    std::string echo;
    EXPECT_EQ(XEDA_E_NOT_OPEN, Echo("x", echo));
    // Unblock the listener if the library never connected.
    KernelHandle unblock(CreateFileA(szPipe, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    // The join has to come before the pipe handle is closed at the end of the case, as the thread
    // is still using it.
    listener.join();
}

// ---- No server outlives its application; the 64-bit application ----

// The application of the black-box tests, 32- and 64-bit.
const std::string c_aApplications[] = {"xeda_blackbox_app.exe", "..\\bin64\\xeda_blackbox_app.exe"};

// The application is killed, so none of its clean-up code runs and no xeda_destroy is called. The
// server has to end all the same, with a 32-bit and with a 64-bit parent.
TEST(BlackboxApplication, NoServerOutlivesItsApplication)
{
    for (const std::string& program : c_aApplications)
    {
        ChildProcess application;
        ASSERT_TRUE(application.Start({BinPath(program), BinPath("XEDASVR.exe"), BinDir(), "hang"})) << program;
        std::vector<DWORD> servers;
        // Asks up to 300 times with 100 milliseconds in between, which makes the 30 seconds of the
        // message, and stops as soon as a server shows up.
        for (int i = 0; i < 300 && servers.empty(); ++i, Sleep(100))
            servers = ServersOf(application.Id());
        ASSERT_EQ(1u, servers.size()) << program << ": its local server within 30 s";
        // Opened while the application still runs. With the handle held, the wait below is certain
        // to concern this very process, even if the server ends at once and its number is used
        // again.
        KernelHandle server(OpenProcess(SYNCHRONIZE, FALSE, servers[0]));
        ASSERT_TRUE(server);
        ASSERT_TRUE(TerminateProcess(application.Handle(), 1));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(server.Get(), c_dwProcessEndMs))
            << program << ": the server " << servers[0] << " outlived its application";
    }
}

TEST(BlackboxApplication, The64BitApplicationGetsTheSameAnswers)
{
    // One session that covers a plain call, a callback, a loss, the call that reports it, a result
    // of full length and an instruction the driver doesn't know.
    const std::vector<std::string> session = {"echo hello", "callback who", "exit 7",
                                              "echo after", "long 877",     "hang-not-known"};
    std::string outputs[2];
    for (int i = 0; i < 2; ++i)
    {
        const std::string program = BinPath(c_aApplications[i]);
        std::vector<std::string> arguments = {program, BinPath("XEDASVR.exe"), BinDir()};
        // The session follows the three fixed arguments: the program, the server's path and the
        // driver's folder.
        arguments.insert(arguments.end(), session.begin(), session.end());
        ChildProcess application;
        ASSERT_TRUE(application.Start(arguments)) << program;
        ASSERT_TRUE(application.Wait(120000)) << program;
        EXPECT_EQ(0u, application.ExitCode()) << application.Output();
        outputs[i] = application.Output();
    }
    EXPECT_NE(std::string::npos, outputs[0].find("callback who: 0 call=0 answer=answer to who")) << outputs[0];
    // A line gives the instruction, the result number and the text. After the loss, the echo line
    // below has a number other than 0 and still carries its text.
    EXPECT_NE(std::string::npos, outputs[0].find("exit 7: 17  exit=7")) << outputs[0];
    EXPECT_NE(std::string::npos, outputs[0].find("echo after: 23 after")) << outputs[0];
    // The whole outputs are compared, so the application must not print anything that changes from
    // run to run, such as a process number.
    EXPECT_EQ(outputs[0], outputs[1]);
}

// ---- The C++ wrapper ----

TEST(BlackboxWrapper, MovesOwnershipAndReportsTheLossInEveryMethod)
{
    xeda::Connection first;
    ASSERT_EQ(XEDA_OK, first.Created());
    // Four servers are lost further down in quick succession, so the limit is raised out of the
    // way.
    ASSERT_EQ(XEDA_OK, first.SetOption(XEDA_OPTION_RESTART_LIMIT, 16));
    ASSERT_EQ(XEDA_OK, first.OpenLocal(c_szDriver, BinDir(), c_nVersion)) << first.ErrorText();
    xeda::Connection second(std::move(first));
    // The move has to empty the source, or both objects would destroy the same connection. A call
    // on the empty one is then refused like a call on a null connection.
    EXPECT_EQ(nullptr, first.Get());
    std::string text;
    EXPECT_EQ(XEDA_E_ARGUMENT, first.Echo("x", text)) << "a moved-from connection";
    DWORD dwServer = ServerId(second.Get());
    EXPECT_TRUE(ProcessRuns(dwServer)) << "the move kept the server";

    EXPECT_EQ(XEDA_OK, second.GetTagName(999, text));
    EXPECT_EQ(std::string(XEDAPROTO_MAX_TAG_NAME, 'n'), text);
    EXPECT_EQ(XEDA_OK, second.FormatMessage(1, text));
    EXPECT_EQ("The instruction is not known", text);

    // The return type has to be written out, because a body that only throws would give the lambda
    // none.
    auto thrower = [](const std::string&, const std::string&, std::string&) -> bool { throw 1; };
    // An exception must not pass through the C library that called the handler. The wrapper has to
    // catch it and refuse the callback, so the invoke itself succeeds.
    EXPECT_EQ(XEDA_OK, second.Invoke("callback q", text, thrower)) << second.ErrorText();
    EXPECT_NE("call=0 answer=", text) << "a handler that throws refuses";
    auto tooLong = [](const std::string&, const std::string&, std::string& answer) {
        // As long as a whole message, so it can't fit beside the header. Unlike the C handler,
        // this one returns a string of any length, so the wrapper has to check the length itself.
        answer.assign(XEDAPROTO_MESSAGE_BYTES, 'a');
        return true;
    };
    EXPECT_EQ(XEDA_OK, second.Invoke("callback q", text, tooLong)) << second.ErrorText();
    EXPECT_NE(0u, text.find("call=0 ")) << "an answer too long for its field is refused: " << text;

    // Each method reports a loss as the C function does, with its outputs.
    const std::function<int32_t(std::string&)> aMethods[] = {
        [&](std::string& out) { return second.Echo("wrapped", out); },
        [&](std::string& out) { return second.Invoke("echo wrapped", out); },
        [&](std::string& out) { return second.GetTagName(5, out); },
        [&](std::string& out) { return second.FormatMessage(1, out); },
    };
    // In the order of aMethods, as the loop uses one index for both. A new method needs its output
    // here too.
    const char* aOutputs[] = {"wrapped", "wrapped", "Tag5", "The instruction is not known"};
    for (size_t i = 0; i < sizeof aOutputs / sizeof aOutputs[0]; ++i)
    {
        ASSERT_EQ(XEDA_E_SERVER_ENDED, second.Invoke("exit 1", text));
        // Emptied so that a method that reports the loss without its output can't pass with an
        // earlier text.
        text.clear();
        EXPECT_EQ(XEDA_STATE_LOST, aMethods[i](text)) << i << ": " << second.ErrorText();
        EXPECT_EQ(aOutputs[i], text);
    }
    // Read again, because the restarts in the loop have replaced the server seen after the first
    // move.
    dwServer = ServerId(second.Get());
    xeda::Connection third;
    third = std::move(second);
    EXPECT_TRUE(ProcessRuns(dwServer));
    // The new temporary connection has no server. Assigning it makes the wrapper let go of the one
    // it held, and that has to end the server as a destroy does.
    third = xeda::Connection();
    EXPECT_TRUE(ProcessEnds(dwServer)) << "the assignment ended the old connection";
}

// ---- Result texts ----

TEST(BlackboxResultText, EveryCodeHasItsOwnSentence)
{
    std::vector<std::string> texts;
    // Walks every number from XEDA_OK to XEDA_E_NOT_ALLOWED, so the codes have to follow one
    // another without gaps. A code added after the last one has to become the bound here and in
    // the check below.
    for (int32_t nCode = XEDA_OK; nCode <= XEDA_E_NOT_ALLOWED; ++nCode)
    {
        const char* szText = xeda_result_text(nCode);
        ASSERT_NE(nullptr, szText) << nCode;
        EXPECT_NE("", std::string(szText)) << nCode;
        // Compares with each earlier text, so that two codes can't share a sentence.
        for (const std::string& other : texts)
            EXPECT_NE(other, szText) << nCode;
        texts.push_back(szText);
    }
    // Numbers outside the range need a text as well, since callers print the result without a null
    // check. These texts need not differ.
    for (int32_t nCode : {-1, XEDA_E_NOT_ALLOWED + 1, INT32_MIN})
        EXPECT_NE(nullptr, xeda_result_text(nCode)) << nCode;
}

} // namespace
