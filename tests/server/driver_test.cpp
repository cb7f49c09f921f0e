// Requests of class "XEDA_Driver": results placed in the reply, faults inside the driver
// turned into the XML error reply and reports, and drivers without entry points.
#include "driver_builds.h"
#include "local_server.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctype.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <tuple>

using namespace xeda_test;

namespace
{

// The text goes into the XML as it stands, with no escaping. The fault tests compare the whole
// string, so every tab, newline and quote here must match the server's reply byte for byte.
std::string ErrorReply(const std::string& text)
{
    return "<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\"" + text +
           "\" name=\"error\"/>\n</XEDA_RET>";
}

// A local server with one build of the test driver, and requests to it.
class DriverFixture
{
protected:
    // A failed ASSERT leaves only this function, but since SetUp calls it, googletest then does
    // not run the test body. The tests can therefore count on a connected server.
    void StartWith(const DriverBuild& build)
    {
        ASSERT_TRUE(m_server.Start(build.szLibrary));
        ASSERT_TRUE(m_server.Connect());
    }

    std::vector<BYTE> Invoke(const std::string& instruction)
    {
        InvokeRequest request = MakeInvoke(instruction);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request.record, request.cbRecord, reply))
            << instruction;
        return reply;
    }

    // The payload lands directly behind the 146-byte header. cbPayload must not exceed abPayload,
    // as nothing checks it, and cbRecord alone decides how many bytes are sent.
    std::vector<BYTE> Request(const char* szMethod, DWORD cbRecord, const void* pPayload = nullptr, size_t cbPayload = 0)
    {
        PipeMessage request = MakeRequest("XEDA_Driver", szMethod);
        if (pPayload)
            memcpy(request.abPayload, pPayload, cbPayload);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request, cbRecord, reply)) << szMethod;
        return reply;
    }

    // Declared before the server so that it is constructed first: reports made while the server
    // starts are then in this log too.
    WineLog m_log;
    LocalServer m_server;
};

class DriverTest : public DriverFixture, public ::testing::TestWithParam<DriverBuild>
{
protected:
    void SetUp() override { StartWith(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Builds, DriverTest, ::testing::ValuesIn(c_aTestDriverBuilds), DriverBuildName);

// A reply is the 146-byte header, the result and one terminator: "echo 0123456789" gives 146 + 10
// + 1 = 157. An empty or null result adds nothing, not even the terminator, so both give 146.
TEST_P(DriverTest, InvokeRepliesCarryTheResultWithItsTerminator)
{
    struct Case
    {
        const char* szInstruction;
        size_t cbReply;
        std::string result;
    };
    // "long 877" is the largest result that fits: 146 + 877 + 1 = 1024 bytes.
    const Case c_aCases[] = {
        {"echo 0123456789", 157, "0123456789"},
        {"empty", 146, ""},
        {"null", 146, ""},
        {"long 877", 1024, std::string(877, 'x')},
        // The driver's own C++ exception, thrown and caught inside it, never reaches the server.
        {"caught 7", 155, "caught 7"},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szInstruction);
        std::vector<BYTE> reply = Invoke(c.szInstruction);
        ASSERT_EQ(reply.size(), c.cbReply);
        EXPECT_EQ(MessageText(reply, 0), "XEDA_Driver");
        EXPECT_EQ(MessageText(reply, 65), "Invoke");
        EXPECT_EQ(MessageText(reply, 146), c.result);
        // A bare 146-byte reply ends in the method field, so its last byte would say nothing about
        // a result.
        if (c.cbReply > 146)
        {
            EXPECT_EQ(reply.back(), 0) << "the result's terminator is part of the reply";
        }
    }
    EXPECT_TRUE(m_log.EventReports().empty()) << m_log.Describe();
}

// One character more than the longest result that fits: 146 + 878 + 1 would be 1025 bytes. The
// text is not cut; the whole result gives way to the XML error.
TEST_P(DriverTest, ResultTooLongForAReplyBecomesAnErrorReplyAndAReport)
{
    std::vector<BYTE> reply = Invoke("long 878");
    std::string result = MessageText(reply, 146);
    // The reply ends right behind the error text, so none of the 878 characters may trail after
    // it.
    EXPECT_EQ(reply.size(), 146 + result.size() + 1);
    // Searching backwards from position 0 can match only at the start, so this is a "starts with"
    // test.
    EXPECT_EQ(result.rfind("<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>", 0), 0u) << result;
    EXPECT_NE(result.find("more than 877 characters does not fit"), std::string::npos) << result;
    EXPECT_TRUE(m_log.WaitForEventReport("more than 877 characters does not fit", 10000)) << m_log.Describe();
}

// The field is filled to its last byte and the whole record is sent, so no zero ends the
// instruction. The server uses 877 characters of it; "echo " takes 5, and 872 times 'i' come back.
TEST_P(DriverTest, InstructionWithoutTerminatorIsCutAtTheEndOfItsField)
{
    PipeMessage request = MakeRequest("XEDA_Driver", "Invoke");
    memset(request.invoke.szInstruction, 'i', sizeof request.invoke.szInstruction);
    // memcpy, because a string copy would add the terminator that this test must leave out.
    memcpy(request.invoke.szInstruction, "echo ", 5);
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &request, sizeof request, reply));
    EXPECT_EQ(MessageText(reply, 146), std::string(877 - 5, 'i'));
}

// The guarded operations, each reached through its request: the fault is armed for the entry
// point's next call, or, for Invoke, asked for by the instruction. After a fault an operation
// answers its default.
struct GuardedOperation
{
    const char* szEntry;  // armed entry point; null: Invoke "fault <kind>"
    const char* szMethod;
    // Zero in the Invoke row, where the Invoke helper works out the length itself.
    DWORD cbRecord;
    size_t offset;        // where the default stands in the reply, 0: nothing to see
    LONG nNumber;         // the default number at offset, or
    const char* szText;   // the default text at offset
};

const GuardedOperation c_aGuardedOperations[] = {
    {nullptr, "Invoke", 0, 146, 0, nullptr},
    {"IniXEDADrvLib", "Init", XEDAPROTO_HEADER_BYTES, 0, 0, nullptr},
    {"CleanXEDADrvLib", "Clean", XEDAPROTO_HEADER_BYTES, 0, 0, nullptr},
    {"XEDADRV_GetLastErr", "GetLastError", XEDAPROTO_GET_LAST_ERROR_BYTES, 146, 0, nullptr},
    {"XEDADRV_GetErrInfo", "FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES, 150, 0, "(null)"},
    {"XEDADRV_GetXEDATagName", "GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, 150, 0, "(null)"},
    {"XEDADRV_GetXEDATagConst", "GetTagIDByName", XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES, 403, -1, nullptr},
};

// Every fault the processor raises, and codes raised by the driver, in every guarded operation:
// one report with the fault's description, the operation's default (for Invoke the XML error
// reply with the description), and the server goes on serving. The thread that serves comes
// back unchanged: its floating-point control, its exception-frame chain and its translator are
// as before the call. Some faults are not raised faithfully under qemu's user-mode emulator
// (no trap number, no division trap, a stack overflow ends the process).
struct FaultCase
{
    // Sent to the driver behind "fault " or "arm <entry> ", and also used as part of the test's
    // name, so it must be unique in the list.
    const char* szKind;
    // Compared in full with the Invoke error reply, but only by its first 60 characters with the
    // report.
    const char* szDescription;
    // False skips the case when XEDA_EMULATED_CPU is set in the environment.
    bool bRaisedByEmulator;
    int cRepeats; // the stack guard must be back after each overflow
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* pStream)
{
    *pStream << c.szKind;
}

class FaultTest : public DriverFixture, public ::testing::TestWithParam<std::tuple<DriverBuild, FaultCase>>
{
protected:
    void SetUp() override { StartWith(std::get<0>(GetParam())); }

    // The serving thread's state, as a filter factory of the driver notes it between requests.
    std::string ThreadState()
    {
        PipeMessage request = MakeRequest("XEDA_Server", "CreateFilter");
        request.createFilter.hFactory = m_hProbe;
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request, XEDAPROTO_CREATE_FILTER_BYTES, reply));
        EXPECT_EQ(reply.size(), XEDAPROTO_CREATE_FILTER_BYTES);
        return MessageText(Invoke("probed"), 146);
    }

    void ExpectEchoAnswered()
    {
        PipeMessage echo = MakeRequest("XEDA_Server", "Echo");
        snprintf(echo.echo.szText, sizeof echo.echo.szText, "%s", "still serving");
        std::vector<BYTE> reply;
        ASSERT_TRUE(Transact(m_server, &echo, XEDAPROTO_ECHO_BYTES, reply));
        EXPECT_EQ(MessageText(reply, 0), "XEDA_Server");
        EXPECT_EQ(MessageText(reply, 146), "still serving");
    }

    // Zero means that no factory is registered yet; the test stops if the driver hands back zero.
    DWORD m_hProbe = 0;
};

// Each round makes one operation fault, checks its reply and its report, and then asks for an echo
// and the thread state. The same server takes all the rounds, so damage left by one operation
// shows up in the next.
TEST_P(FaultTest, BecomesAnErrorReplyAndTheServerGoesOn)
{
    const FaultCase& c = std::get<1>(GetParam());
    if (!c.bRaisedByEmulator && getenv("XEDA_EMULATED_CPU"))
        GTEST_SKIP() << "the emulated processor does not raise this fault as a processor does";

    // A floating-point control of the driver's own choosing, which a fault must not reset.
    Invoke("round-up");
    // The driver answers with the handle in decimal. Text that is no number converts to 0, which
    // the next line rejects.
    m_hProbe = strtoul(MessageText(Invoke("register-probe"), 146).c_str(), nullptr, 10);
    ASSERT_NE(m_hProbe, 0u);
    // Taken after "round-up", so the baseline already contains the changed floating-point control.
    // Taken earlier, it would differ from every later state.
    const std::string stateBefore = ThreadState();
    // Proves that the probe delivered a real description. Otherwise two empty texts would compare
    // equal below and the check would mean nothing.
    ASSERT_NE(stateBefore.find("translator=["), std::string::npos) << stateBefore;

    const std::string errorReply = ErrorReply(c.szDescription);
    for (const GuardedOperation& operation : c_aGuardedOperations)
    {
        // Only the stack case repeats, three times for each operation. Once an overflow has used
        // up the guard page, a second one can be caught only if the guard was set up again.
        for (int i = 0; i < c.cRepeats; ++i)
        {
            SCOPED_TRACE(std::string(operation.szMethod) + " #" + std::to_string(i + 1));
            std::vector<BYTE> reply;
            // A new log for every round, because the rounds of one case all wait for the same text
            // and an earlier report would satisfy a later wait.
            WineLog log;
            if (!operation.szEntry)
            {
                reply = Invoke(std::string("fault ") + c.szKind);
                ASSERT_EQ(reply.size(), 146 + errorReply.size() + 1);
                EXPECT_EQ(MessageText(reply, 146), errorReply);
            }
            else
            {
                // Arming is an Invoke of its own and must come directly before the request, since
                // the fault strikes the next call of that entry point.
                Invoke(std::string("arm ") + operation.szEntry + " " + c.szKind);
                reply = Request(operation.szMethod, operation.cbRecord);
                // Unlike an Invoke reply, these replies are as long as the request's record, even
                // after a fault.
                ASSERT_EQ(reply.size(), operation.cbRecord);
                // Init and Clean have neither text nor offset, so for them only the length, the
                // method name and the report are checked.
                if (operation.szText)
                {
                    EXPECT_EQ(MessageText(reply, operation.offset), operation.szText);
                }
                else if (operation.offset)
                {
                    EXPECT_EQ(MessageNumber(reply, operation.offset), operation.nNumber);
                }
            }
            EXPECT_EQ(MessageText(reply, 65), operation.szMethod);
            // substr stops at the end of a shorter text, so "A breakpoint was encountered" is
            // looked for whole.
            EXPECT_TRUE(log.WaitForEventReport(std::string(c.szDescription).substr(0, 60), 10000)) << log.Describe();
            ExpectEchoAnswered();
            EXPECT_EQ(ThreadState(), stateBefore);
        }
    }
}

// Runs every driver build with each of the 13 faults. The "raise:" kinds name the exception code
// in hexadecimal, and E0001234 stands for a code that has no description of its own.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Combine(::testing::ValuesIn(c_aTestDriverBuilds), ::testing::Values(
        FaultCase{"av", "The thread tried to read from or write to a virtual address for which it does not have the "
                        "appropriate access", false, 1},
        FaultCase{"avread", "The thread tried to read from or write to a virtual address for which it does not have "
                            "the appropriate access", false, 1},
        FaultCase{"intdiv", "The thread tried to divide an integer value by an integer divisor of zero", false, 1},
        FaultCase{"illegal", "The thread tried to execute an invalid instruction", true, 1},
        FaultCase{"priv", "The thread tried to execute an instruction whose operation is not allowed in the current "
                          "machine mode", false, 1},
        FaultCase{"breakpoint", "A breakpoint was encountered", true, 1},
        FaultCase{"stack", "The thread used up its stack", false, 3},
        FaultCase{"fltdiv", "The thread tried to divide a floating-point value by a floating-point divisor of zero",
                  false, 1},
        FaultCase{"overflow", "The result of an integer operation caused a carry out of the most significant bit of "
                              "the result", false, 1},
        FaultCase{"bounds", "The thread tried to access an array element that is out of bounds and the underlying "
                            "hardware supports bounds checking", false, 1},
        FaultCase{"raise:C0000006", "The thread tried to access a page that was not present, and the system was "
                                    "unable to load the page. For example, this exception might occur if a network "
                                    "connection is lost while running a program over the network", true, 1},
        FaultCase{"raise:C0000005", "The thread tried to read from or write to a virtual address for which it does "
                                    "not have the appropriate access", true, 1},
        FaultCase{"raise:E0001234", "Unknown system exception", true, 1})),
    [](const ::testing::TestParamInfo<std::tuple<DriverBuild, FaultCase>>& info) {
        // googletest accepts only letters, digits and underscores in a name, so "raise:C0000006"
        // becomes "raise_C0000006". The cast is needed because isalnum is undefined for negative
        // char values.
        std::string name = std::string(std::get<0>(info.param).szLabel) + "_" + std::get<1>(info.param).szKind;
        for (char& c : name)
            if (!isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// A C++ exception that leaves the driver is not described like a processor fault: the error text
// starts with a source file name and ends in " ()".
TEST_P(DriverTest, CxxExceptionOfTheDriverReachesTheCatchAllHandler)
{
    std::string result = MessageText(Invoke("fault cxx"), 146);
    std::string prefix = ErrorReply("XEDASVR_Driver.cpp:");
    // ErrorReply also writes the closing part of the XML. Cutting right behind the colon leaves
    // just the beginning, which can be compared without knowing what follows the file name.
    prefix.resize(prefix.find("XEDASVR_Driver.cpp:") + strlen("XEDASVR_Driver.cpp:"));
    ASSERT_EQ(result.rfind(prefix, 0), 0u) << result;
    EXPECT_NE(result.find(" ()\" name=\"error\"/>"), std::string::npos) << result;
    EXPECT_TRUE(m_log.WaitForEventReport("XEDASVR_Driver.cpp:", 10000)) << m_log.Describe();
    EXPECT_EQ(MessageText(Invoke("echo after"), 146), "after");
}

// The platform compiler's catch destroys the object it takes; the guard takes it in that
// catch's place, so the object's destructor runs once per throw.
TEST_P(DriverTest, CxxExceptionObjectOfTheDriverIsDestroyedOncePerThrow)
{
    for (int nThrow = 1; nThrow <= 2; ++nThrow)
    {
        SCOPED_TRACE("throw #" + std::to_string(nThrow));
        EXPECT_NE(MessageText(Invoke("fault cxx-counted"), 146).find("XEDASVR_Driver.cpp:"), std::string::npos);
        EXPECT_EQ(MessageText(Invoke("destroyed"), 146), std::to_string(nThrow));
    }
}

TEST_P(DriverTest, TextResultsAreCutToTheirFields)
{
    struct Case
    {
        const char* szMethod;
        DWORD cbRecord;
        LONG nArgument;
        std::string text;
    };
    const Case c_aCases[] = {
        {"FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES, 1, "The instruction is not known"},
        {"FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES, 0, "(null)"},
        {"FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES, 2, std::string(512, 'm')},
        {"GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, 5, "Tag5"},
        {"GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, 0, "(null)"},
        {"GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, 999, std::string(256, 'n')},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(std::string(c.szMethod) + " " + std::to_string(c.nArgument));
        std::vector<BYTE> reply = Request(c.szMethod, c.cbRecord, &c.nArgument, sizeof c.nArgument);
        ASSERT_EQ(reply.size(), c.cbRecord);
        EXPECT_EQ(MessageNumber(reply, 146), c.nArgument);
        EXPECT_EQ(MessageText(reply, 150), c.text);
        EXPECT_EQ(reply.back(), 0);
    }
}

TEST_P(DriverTest, GetTagIDByNameAnswersAfterTheNameField)
{
    char szName[257] = "Tag12";
    std::vector<BYTE> reply = Request("GetTagIDByName", XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES, szName, sizeof szName);
    EXPECT_EQ(MessageNumber(reply, 403), 12);

    // A name without a terminator is used up to the end of its field: 256 characters. The
    // field comes back as it was sent.
    memset(szName, 'A', sizeof szName);
    reply = Request("GetTagIDByName", XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES, szName, sizeof szName);
    EXPECT_EQ(MessageNumber(reply, 403), 256);
    ASSERT_EQ(reply.size(), 407u);
    EXPECT_EQ(std::string(reply.begin() + 146, reply.begin() + 403), std::string(257, 'A'));

    reply = Request("GetLastError", XEDAPROTO_GET_LAST_ERROR_BYTES);
    EXPECT_EQ(MessageNumber(reply, 146), 42);
}

// Texts that the driver hands back are read inside the guard and no further than their field:
// a pointer that cannot be read, or a text that runs into an inaccessible page, costs the one
// call its default and a report; a long unterminated text is cut at its field.
TEST_P(DriverTest, UnreadableTextsFromTheDriverCostOnlyTheCall)
{
    const std::string accessViolation = "The thread tried to read from or write to a virtual address for which it does "
                                        "not have the appropriate access";
    const std::string tooLong = "more than 877 characters does not fit";
    struct Case
    {
        const char* szEntry;
        unsigned cchText;    // before the inaccessible page; 0: a pointer into it
        const char* szMethod; // the request, or null for an Invoke
        DWORD cbRecord;
        std::string expected; // at offset 146 (Invoke) or 150
        std::string report;   // empty: none
    };
    const Case c_aCases[] = {
        {"XEDADRV_Call", 0, nullptr, 0, ErrorReply(accessViolation), accessViolation},
        {"XEDADRV_Call", 100, nullptr, 0, ErrorReply(accessViolation), accessViolation},
        {"XEDADRV_Call", 5000, nullptr, 0, tooLong, tooLong},
        {"XEDADRV_GetErrInfo", 0, "FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES, "(null)", accessViolation},
        {"XEDADRV_GetErrInfo", 100, "FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES, "(null)", accessViolation},
        {"XEDADRV_GetErrInfo", 5000, "FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES, std::string(512, 'w'), ""},
        {"XEDADRV_GetXEDATagName", 0, "GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, "(null)", accessViolation},
        {"XEDADRV_GetXEDATagName", 100, "GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, "(null)", accessViolation},
        {"XEDADRV_GetXEDATagName", 5000, "GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, std::string(256, 'w'), ""},
    };
    // Where the processor is emulated, a page fault arrives as another fault.
    bool bEmulated = getenv("XEDA_EMULATED_CPU") != nullptr;
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(std::string(c.szEntry) + ", " + std::to_string(c.cchText) + " characters");
        ASSERT_EQ(MessageText(Invoke("wild " + std::string(c.szEntry) + " " + std::to_string(c.cchText)), 146),
                  "wild " + std::string(c.szEntry));
        WineLog log;
        LONG nArgument = 7;
        std::vector<BYTE> reply = c.szMethod ? Request(c.szMethod, c.cbRecord, &nArgument, sizeof nArgument)
                                             : Invoke("echo unused");
        if (c.szMethod)
        {
            ASSERT_EQ(reply.size(), c.cbRecord);
            EXPECT_EQ(MessageText(reply, 150), c.expected);
            EXPECT_EQ(std::count(reply.begin() + 150 + c.expected.size(), reply.end(), 0),
                      static_cast<long>(reply.size() - 150 - c.expected.size()))
                << "the rest of the field is zeros";
        }
        else if (c.report == tooLong || !bEmulated)
        {
            EXPECT_NE(MessageText(reply, 146).find(c.expected), std::string::npos) << MessageText(reply, 146);
        }
        if (!c.report.empty() && (c.report == tooLong || !bEmulated))
        {
            EXPECT_TRUE(log.WaitForEventReport(c.report.substr(0, 60), 10000)) << log.Describe();
        }
        if (c.report.empty())
        {
            EXPECT_TRUE(log.EventReports().empty()) << log.Describe();
        }
        EXPECT_EQ(MessageText(Invoke("echo still serving"), 146), "still serving");
    }
}

TEST(DriverWithoutEntryPoints, LoadsWithEightReportsAndAnswersDefaults)
{
    WineLog log;
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_EmptyDriver"));
    ASSERT_TRUE(server.Connect());
    size_t cNotFound = 0;
    for (const std::string& report : log.EventReports())
        cNotFound += report.find("XEDASVR_Driver.cpp:") != std::string::npos && report.find("ERROR 127> ") != std::string::npos;
    EXPECT_EQ(cNotFound, 8u) << log.Describe();

    WineLog afterLoad;
    std::vector<BYTE> reply;
    InvokeRequest invoke = MakeInvoke("echo x");
    ASSERT_TRUE(Transact(server, &invoke.record, invoke.cbRecord, reply));
    EXPECT_EQ(reply.size(), 146u);
    PipeMessage lastError = MakeRequest("XEDA_Driver", "GetLastError");
    lastError.lastError.nError = 5;
    ASSERT_TRUE(Transact(server, &lastError, XEDAPROTO_GET_LAST_ERROR_BYTES, reply));
    EXPECT_EQ(MessageNumber(reply, 146), 0);
    PipeMessage format = MakeRequest("XEDA_Driver", "FormatMessage");
    ASSERT_TRUE(Transact(server, &format, XEDAPROTO_FORMAT_MESSAGE_BYTES, reply));
    EXPECT_EQ(MessageText(reply, 150), "(null)");
    PipeMessage tagId = MakeRequest("XEDA_Driver", "GetTagIDByName");
    ASSERT_TRUE(Transact(server, &tagId, XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES, reply));
    EXPECT_EQ(MessageNumber(reply, 403), -1);
    PipeMessage init = MakeRequest("XEDA_Driver", "Init");
    ASSERT_TRUE(Transact(server, &init, XEDAPROTO_HEADER_BYTES, reply));
    EXPECT_EQ(reply.size(), 146u);
    ASSERT_TRUE(server.Shutdown());
    EXPECT_TRUE(afterLoad.EventReports().empty()) << afterLoad.Describe();
}

// Error 126 means that the module was not found, and 1114 that its initialisation routine failed.
// Either way local mode ends before it is ready, and the error reaches its starter only through
// the event report.
TEST(DriverThatCannotBeLoaded, EndsLocalModeWithItsSystemError)
{
    struct Case
    {
        const char* szLibrary;
        const char* szReport;
    };
    const Case c_aCases[] = {
        {"XEDA_NoSuchDriver", "ERROR 126> "},
        {"XEDA_RefusingDriver", "ERROR 1114> "},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLibrary);
        WineLog log;
        LocalServer server;
        EXPECT_FALSE(server.Start(c.szLibrary)) << "the ready event is never set";
        ASSERT_TRUE(server.WaitExit());
        // The exit code -1, read as an unsigned DWORD.
        EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
        EXPECT_TRUE(log.WaitForEventReport(c.szReport, 10000)) << log.Describe();
        EXPECT_EQ(server.Process().Output(), "") << "local mode writes nothing to the console";
    }
}

// The guard's frame handler is registered at run time, and Windows calls such a handler only
// when the server's image is not marked as having none (NO_SEH) and has no SafeSEH table, or
// one that lists it: without either, every driver fault would end the process. Wine enforces
// neither, so the image's headers are read here. The handler's place comes from the serving
// thread itself: the head frame of its chain while a filter factory runs.
TEST(ServerImage, AdmitsTheGuardsFrameHandler)
{
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_TestDriver"));
    ASSERT_TRUE(server.Connect());
    std::vector<BYTE> reply;
    InvokeRequest registerProbe = MakeInvoke("register-probe");
    ASSERT_TRUE(Transact(server, &registerProbe.record, registerProbe.cbRecord, reply));
    PipeMessage create = MakeRequest("XEDA_Server", "CreateFilter");
    create.createFilter.hFactory = strtoul(MessageText(reply, 146).c_str(), nullptr, 10);
    ASSERT_TRUE(Transact(server, &create, XEDAPROTO_CREATE_FILTER_BYTES, reply));
    InvokeRequest probed = MakeInvoke("probed");
    ASSERT_TRUE(Transact(server, &probed.record, probed.cbRecord, reply));
    std::string state = MessageText(reply, 146);
    void* pHandler = nullptr;
    void* pImage = nullptr;
    const char* szHandler = strstr(state.c_str(), "handler=");
    ASSERT_TRUE(szHandler && sscanf(szHandler, "handler=%p image=%p", &pHandler, &pImage) == 2) << state;
    DWORD dwHandlerRva = static_cast<DWORD>(static_cast<BYTE*>(pHandler) - static_cast<BYTE*>(pImage));

    FILE* pFile = fopen(BinPath("XEDASVR.exe").c_str(), "rb");
    ASSERT_NE(pFile, nullptr);
    std::vector<BYTE> image;
    BYTE abChunk[4096];
    for (size_t cb; (cb = fread(abChunk, 1, sizeof abChunk, pFile)) > 0;)
        image.insert(image.end(), abChunk, abChunk + cb);
    fclose(pFile);
    ASSERT_GT(image.size(), sizeof(IMAGE_DOS_HEADER));
    LONG lNtHeaders = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data())->e_lfanew;
    ASSERT_LE(lNtHeaders + sizeof(IMAGE_NT_HEADERS32), image.size());
    const IMAGE_NT_HEADERS32* pHeaders = reinterpret_cast<const IMAGE_NT_HEADERS32*>(image.data() + lNtHeaders);
    const IMAGE_OPTIONAL_HEADER32& optional = pHeaders->OptionalHeader;
    EXPECT_EQ(optional.DllCharacteristics & IMAGE_DLLCHARACTERISTICS_NO_SEH, 0)
        << "the image is marked as having no exception handlers";

    // The bytes at an address relative to the image, found through the section table.
    const IMAGE_SECTION_HEADER* pSections = IMAGE_FIRST_SECTION(pHeaders);
    auto at = [&](DWORD dwRva, DWORD cb) -> const BYTE* {
        for (WORD i = 0; i < pHeaders->FileHeader.NumberOfSections; ++i)
        {
            const IMAGE_SECTION_HEADER& section = pSections[i];
            if (dwRva >= section.VirtualAddress && dwRva + cb <= section.VirtualAddress + section.SizeOfRawData &&
                section.PointerToRawData + (dwRva - section.VirtualAddress) + cb <= image.size())
                return image.data() + section.PointerToRawData + (dwRva - section.VirtualAddress);
        }
        return nullptr;
    };
    const IMAGE_DATA_DIRECTORY& loadConfig = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    const DWORD cbUpToCount = offsetof(IMAGE_LOAD_CONFIG_DIRECTORY32, SEHandlerCount) + sizeof(DWORD);
    if (loadConfig.VirtualAddress == 0 || loadConfig.Size < cbUpToCount)
        return; // no SafeSEH table: every handler is admitted
    const BYTE* pbConfig = at(loadConfig.VirtualAddress, cbUpToCount);
    ASSERT_NE(pbConfig, nullptr);
    IMAGE_LOAD_CONFIG_DIRECTORY32 config = {};
    memcpy(&config, pbConfig, cbUpToCount);
    if (config.Size < cbUpToCount || config.SEHandlerTable == 0)
        return;
    const BYTE* pbTable = at(config.SEHandlerTable - optional.ImageBase, config.SEHandlerCount * sizeof(DWORD));
    ASSERT_NE(pbTable, nullptr) << "a SafeSEH table of " << config.SEHandlerCount << " entries";
    std::vector<DWORD> handlers(config.SEHandlerCount);
    memcpy(handlers.data(), pbTable, handlers.size() * sizeof(DWORD));
    EXPECT_NE(std::find(handlers.begin(), handlers.end(), dwHandlerRva), handlers.end())
        << "the SafeSEH table of " << handlers.size() << " entries does not list the guard's handler at " << std::hex
        << dwHandlerRva;
}

} // namespace
