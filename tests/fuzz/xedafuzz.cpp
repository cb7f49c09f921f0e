// xedafuzz: starts XEDASVR in local mode with the test driver, sends it seeded random and
// malformed messages, and checks every answer against the protocol model. On a failure it
// finds the shortest message sequence that still shows it and writes it as a replay file.
// With --service-stops, each connection's server is a service instance instead, which the
// service control manager stops at a random point of most connections.
//
//   xedafuzz [--seed N] [--messages N] [--out DIR] [--keep-going] [--stack-faults] [--max-depth N]
//            [--service-stops]
//   xedafuzz --replay FILE
#include "message_generator.h"
#include "protocol_model.h"

#include "local_server.h"
#include "service_control.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>

using namespace xeda_fuzz;

namespace
{

// It also bounds the wait for a service's running report, the opening of the pipe and the repeated
// stop control, and Error quotes it whenever it is handed WAIT_TIMEOUT.
const DWORD c_dwAnswerTimeoutMs = 20000; // a reply, or the failure of the read
const DWORD c_dwExitTimeoutMs = 30000;   // the server's end after the connection's
// More than a stopped server can have had under way.
const size_t c_cMaxMessagesAfterStop = 1000;

// The counters of one run. Step and Stop add to them as they go, and main's loop ends once
// cMessages reaches the budget, so the minimiser hands its replays a throwaway Stats to keep them
// out of the count.
struct Stats
{
    size_t cConnections = 0;
    size_t cMessages = 0;
    size_t cReplies = 0;
    // Answers whose first candidate is empty or begins with a zero byte, which is how Step tells a
    // refusal from a reply.
    size_t cZeroReplies = 0;
    size_t cCallbacks = 0;
    size_t cMaxDepth = 0;
    // Keyed by the text of the expected end; an end is counted once ServerEnd has found nothing
    // wrong with it.
    std::map<std::string, size_t> ends;
};

// The outcome of a step. An empty what means success, so "return {}" reports that all went well,
// and three strings in braces report a failure whose iAction the caller fills in.
struct Failure
{
    std::string what;   // the expectation that failed
    std::string kind;   // how: the same what and kind make the same kind of failure
    std::string detail; // what came instead
    // Index into the course's actions. It equals the number of actions when the failure came at
    // the closing step that Finish adds.
    size_t iAction = 0;
    bool Failed() const { return !what.empty(); }
    // The detail and the index are left out on purpose: a shortened course fails at another index
    // and often with other numbers, and must still count as the same failure.
    bool SameKind(const Failure& other) const { return what == other.what && kind == other.kind; }
    std::string Kind() const { return what + " (" + kind + ")"; }
};

// Raw ticks of the performance counter, not a unit of time. Callers that want seconds divide a
// difference by QueryPerformanceFrequency.
LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// The service instance of --service-stops: its record lives for the whole run, and each
// connection starts it anew.
const int c_nServiceInstance = 4199;
// The number repeats c_nServiceInstance, with which Connect opens the service's pipe, so the two
// should change together.
const char c_szServiceName[] = "XEDA Fuzz Service - 4199";

// The kinds that Step hands to Stop. Stop works through the service pointer, so these actions
// belong in a course that runs on the service instance.
bool IsStop(Action::Kind kind)
{
    return kind == Action::Stop || kind == Action::SendThenStop || kind == Action::StopDuringStart ||
           kind == Action::StopBeforeConnecting;
}

// One connection: a server of its own (a local-mode process, or the service instance started
// anew), the client's end of its pipe, and the model.
class Connection
{
public:
    // pService is borrowed, not owned: it must outlive the connection, whose destructor still
    // waits on it.
    Connection(int nVersion, xeda_test::TestService* pService)
        : m_model(nVersion), m_nVersion(nVersion), m_pService(pService)
    {
    }

    // A service that a failure left running ends with the client's end of its pipe; the next
    // connection can start it only once it has stopped.
    ~Connection()
    {
        // Each local connection starts a process of its own, so there is no shared service to wait
        // for.
        if (!m_pService)
            return;
        // The disconnect has to come before the wait: a service still reading from this client
        // would otherwise not end, and the wait would run to its limit.
        m_servicePipe.Disconnect();
        std::vector<xeda_test::ServiceReport> seen;
        m_pService->RecordUntil(SERVICE_STOPPED, seen, c_dwExitTimeoutMs);
    }

    // firstKind: the first action's, which may stop a service before the client connects, or
    // probe a local server's pipe before it listens.
    Failure Start(Action::Kind firstKind)
    {
        if (!m_pService)
        {
            bool bStarted = firstKind == Action::ProbeBeforeConnecting ? m_local.StartAfterProbe(m_nVersion)
                                                                        : m_local.Start("XEDA_TestDriver", m_nVersion);
            if (!bStarted)
                return {"a server that starts", "start", "XEDASVR did not signal its ready event"};
            return Connect();
        }
        std::string bin = xeda_test::BinDir();
        if (!m_pService->Start({std::to_string(m_nVersion), bin, "XEDA_TestDriver", bin}))
            return {"a service that starts", "start", "StartService failed: " + Error(GetLastError())};
        if (firstKind == Action::StopDuringStart)
            return {};
        std::vector<xeda_test::ServiceReport> seen;
        if (!m_pService->RecordUntil(SERVICE_RUNNING, seen, c_dwAnswerTimeoutMs))
            return {"a service that starts", "start", "its reports: " + xeda_test::Describe(seen)};
        if (firstKind == Action::StopBeforeConnecting)
            return {};
        return Connect();
    }

    // The generator chooses the next action from this state, so it has to be read after the
    // previous step has updated it.
    const ProtocolModel& Model() const { return m_model; }
    bool Ended() const { return m_bEnded; }

    Failure Step(const Action& action, Stats& stats)
    {
        if (IsStop(action.kind))
            return Stop(action, stats);
        if (action.kind == Action::ProbeBeforeConnecting)
            return {}; // made by Start
        Expectation expectation;
        // Waiting for an end that has not begun would wait for good: the client closes instead.
        if (action.kind == Action::Close || (action.kind == Action::AwaitEnd && !m_model.Ending()))
        {
            Pipe().Disconnect();
            expectation = m_model.Close();
        }
        else if (action.kind == Action::AwaitEnd)
            expectation = m_model.WaitForEnd();
        else
        {
            ++stats.cMessages;
            LONGLONG llSent = Now();
            expectation = m_model.Expect(action.message, llSent);
            bool bSent = xeda_test::Send(Pipe(), action.message.data(), static_cast<DWORD>(action.message.size()));
            // A server that ends on a message may end before it has read all of it.
            if (!bSent && expectation.kind == Expectation::Message)
                return {expectation.what, "write",
                        "the write failed: " + Error(Pipe().LastWriteError()) + ServerState()};
            if (action.kind == Action::SendThenClose)
            {
                Pipe().Disconnect();
                expectation = m_model.Close();
            }
        }
        stats.cMaxDepth = m_model.Depth() > stats.cMaxDepth ? m_model.Depth() : stats.cMaxDepth;
        if (expectation.kind == Expectation::End)
            return AwaitEnd(expectation, action, stats);

        Bytes received;
        if (!xeda_test::Receive(Pipe(), received))
            return {expectation.what, "no message",
                    "no message came: the read failed: " + Error(Pipe().LastReadError()) + ServerState()};
        Difference difference = Compare(expectation, received, Now());
        if (difference.Differs())
            return {expectation.what, difference.kind, difference.detail};
        std::string inconsistency = m_model.Accept(expectation, received);
        if (!inconsistency.empty())
            return {expectation.what, "values", inconsistency};
        if (expectation.what == "the callback message")
            ++stats.cCallbacks;
        else if (expectation.candidates[0].bytes.empty() || expectation.candidates[0].bytes[0] == 0)
            ++stats.cZeroReplies;
        else
            ++stats.cReplies;
        return {};
    }

    // The end of a connection that the actions left open: the client closes its end.
    Failure Finish(Stats& stats)
    {
        // ServerEnd or AwaitEnd has already checked this end, so a second close would have nothing
        // to act on.
        if (m_bEnded)
            return {};
        // Going through Step gives this close the same model update and the same checks as a close
        // that the course contains.
        Action close;
        close.kind = Action::Close;
        return Step(close, stats);
    }

private:
    // Describes an error of the pipe or the service. A timeout is put as a length of time, because
    // WAIT_TIMEOUT as a bare number would read like any other error.
    static std::string Error(DWORD dwError)
    {
        return dwError == WAIT_TIMEOUT ? "nothing within " + std::to_string(c_dwAnswerTimeoutMs) + " ms"
                                       : "error " + std::to_string(dwError);
    }

    // The one place that picks the client's end for the mode: the service has a separate pipe
    // client, while a local server object is itself one. Code that reads or writes through this
    // needs no case of its own.
    PipeClient& Pipe() { return m_pService ? m_servicePipe : m_local; }

    Failure Connect()
    {
        bool bOpen = m_pService ? m_servicePipe.Open(c_nServiceInstance, 0, c_dwAnswerTimeoutMs) == 1
                                : m_local.Connect(c_dwAnswerTimeoutMs, c_dwAnswerTimeoutMs);
        if (!bOpen)
            return {"a server that takes the connection", "connect",
                    "the pipe could not be opened: " + Error(GetLastError())};
        m_bConnected = true;
        return {};
    }

    // Returns false when the process still runs after the given time; in local mode dwExitCode is
    // then left as it was.
    bool WaitServerExit(DWORD dwMilliseconds, DWORD& dwExitCode)
    {
        if (m_pService)
            return m_pService->WaitProcessExit(dwExitCode, dwMilliseconds);
        if (!m_local.WaitExit(dwMilliseconds))
            return false;
        dwExitCode = m_local.ExitCode();
        return true;
    }

    // An addition to a failure's detail. It waits up to two seconds, so a server that is just
    // ending shows its exit code instead of being called running; the cast shows 0xFFFFFFFF as -1.
    std::string ServerState()
    {
        DWORD dwExitCode = 0;
        if (WaitServerExit(2000, dwExitCode))
            return "; the server ended with exit code " + std::to_string(static_cast<LONG>(dwExitCode));
        return "; the server still runs";
    }

    // A local server ends with exit code -1; a service reports stopped (with the error that
    // ended it unless a stop did), and its process ends with 0.
    Failure ServerEnd(const std::string& what, bool bStopped)
    {
        // Set before the checks, so that a faulty end also counts as the end: the loops stop, and
        // Finish sends no further close.
        m_bEnded = true;
        // Stays empty in local mode, where the two checks of the reports below therefore have
        // nothing to look at.
        std::vector<xeda_test::ServiceReport> seen;
        if (m_pService && !m_pService->RecordUntil(SERVICE_STOPPED, seen, c_dwExitTimeoutMs))
            return {what, "still running",
                    "the service has not stopped " + std::to_string(c_dwExitTimeoutMs) +
                        " ms later; its reports: " + xeda_test::Describe(seen)};
        // Compares neighbouring reports, from the second on. Running, stop pending, stopped
        // passes; running, stop pending, running, stopped fails at i = 2.
        for (size_t i = 1; i < seen.size(); ++i)
            if (seen[i].dwState == SERVICE_RUNNING && seen[i - 1].dwState == SERVICE_STOP_PENDING)
                return {what, "reports", "a running report after stop pending: " + xeda_test::Describe(seen)};
        // An error is held against the service only when a stop ended it. One that ended by itself
        // reports the error that ended it, and the caller passes false for it.
        if (bStopped && !seen.empty() && seen.back().dwExitCode != 0)
            return {what, "exit code", "a stop reported error " + std::to_string(seen.back().dwExitCode)};
        // The stopped report can come before the process is gone, so the process is awaited
        // separately.
        DWORD dwExitCode = 0;
        if (!WaitServerExit(c_dwExitTimeoutMs, dwExitCode))
            return {what, "still running",
                    "the server process still runs " + std::to_string(c_dwExitTimeoutMs) + " ms later"};
        // 0xFFFFFFFF is -1 as a DWORD; the message casts both codes to LONG so that it reads as
        // -1.
        DWORD dwExpected = m_pService ? 0 : 0xFFFFFFFF;
        if (dwExitCode != dwExpected)
            return {what, "exit code",
                    "the server ended with exit code " + std::to_string(static_cast<LONG>(dwExitCode)) + ", not " +
                        std::to_string(static_cast<LONG>(dwExpected))};
        return {};
    }

    Failure AwaitEnd(const Expectation& expectation, const Action& action, Stats& stats)
    {
        Bytes received;
        if (action.kind == Action::Send && xeda_test::Receive(Pipe(), received))
        {
            m_bEnded = true;
            std::string className = Printable(std::string(received.begin(), received.end()).c_str()).substr(0, 64);
            std::string result =
                received.size() > XEDAPROTO_HEADER_BYTES
                    ? Printable(std::string(received.begin() + XEDAPROTO_HEADER_BYTES, received.end()).c_str()).substr(0, 60)
                    : "";
            char szSummary[200];
            snprintf(szSummary, sizeof szSummary, "a message of %u bytes came (class \"%s\", text \"%s\")",
                     static_cast<unsigned>(received.size()), className.c_str(), result.c_str());
            return {expectation.what, "a message", szSummary};
        }
        Failure failure = ServerEnd(expectation.what, false);
        if (!failure.Failed())
            ++stats.ends[expectation.what];
        return failure;
    }

    // Where the server was when the stop came, for the summary.
    const char* StopPoint(Action::Kind kind) const
    {
        // The order of the tests matters. The action's kind comes first, because a message under
        // way or a start under way says more than the state of the model.
        if (kind == Action::SendThenStop)
            return "with a message under way";
        if (kind == Action::StopDuringStart)
            return "right after StartService";
        if (!m_bConnected)
            return "before the client connected";
        // Must be tested before the depth: the callbacks of the server's end are frames as well
        // and would pass for ordinary waiting ones.
        if (m_model.Ending())
            return "while a callback of the server's end waits";
        return m_model.Depth() > 0 ? "while a callback waits" : "between requests";
    }

    // Whatever the server was doing, a stop ends it: a waiting pipe operation is cancelled, the
    // driver cleans up, and the service reports stopped. What the client still reads is not
    // checked: a reply or a callback message may or may not have gone out before the stop.
    Failure Stop(const Action& action, Stats& stats)
    {
        // Built before Expect changes the model, so it names the state in which the stop was
        // chosen. As the text is part of a failure's kind, the same fault at two stop points is
        // minimised twice.
        const std::string what = std::string("the service's end after a stop ") + StopPoint(action.kind);
        // A service that already ends by itself may be gone before the control comes, and
        // reports the error that ended it.
        bool bEndingAlone = m_model.Ending();
        // The message is sent and its answer is not awaited, so that the stop can meet the server
        // at any point of its work.
        if (action.kind == Action::SendThenStop)
        {
            ++stats.cMessages;
            Expectation expectation = m_model.Expect(action.message, Now());
            // True in three cases: the end had begun before, this message ends the connection, or
            // this message begins an end that waits for a callback. It excuses a control that
            // finds no service, and an error in the stopped report.
            bEndingAlone = bEndingAlone || expectation.kind == Expectation::End || m_model.Ending();
            if (!xeda_test::Send(Pipe(), action.message.data(), static_cast<DWORD>(action.message.size())) &&
                expectation.kind == Expectation::Message)
                return {what, "write", "the write failed: " + Error(Pipe().LastWriteError()) + ServerState()};
        }
        DWORD dwError = 0;
        // The body runs when the control has failed, and a success leaves the loop. The unsigned
        // difference of tick counts stays right when the counter wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        for (DWORD dwStart = GetTickCount(); !m_pService->Control(SERVICE_CONTROL_STOP, &dwError);)
        {
            // A service process that has not yet registered its handler cannot take it.
            bool bStarting = dwError == ERROR_SERVICE_CANNOT_ACCEPT_CTRL && !m_bConnected;
            // The service was ending anyway and got there first, so there is nothing left to stop;
            // its end is checked below all the same.
            if (bEndingAlone && (dwError == ERROR_SERVICE_NOT_ACTIVE || dwError == ERROR_SERVICE_CANNOT_ACCEPT_CTRL))
                break;
            // A service that is not ready yet is asked again every 10 ms for up to 20 seconds. Any
            // other error fails at once, since waiting would not change it.
            if (!bStarting || GetTickCount() - dwStart > c_dwAnswerTimeoutMs)
                return {what, "control", "the stop control failed: " + Error(dwError)};
            Sleep(10);
        }
        // Without a connection there is no pipe to read, and the reports and the exit code are the
        // whole check.
        if (m_bConnected)
        {
            Bytes received;
            size_t cRead = 0;
            // Reads what was sent before the stop took effect until a read fails, as it must once
            // the server's end is closed. The count keeps a server that goes on sending from
            // holding the run here.
            while (cRead < c_cMaxMessagesAfterStop && xeda_test::Receive(Pipe(), received))
                ++cRead;
            // A read that timed out means that the pipe is still open and silent, which is not an
            // end. Other read errors count as the end of the pipe.
            if (cRead == c_cMaxMessagesAfterStop || Pipe().LastReadError() == WAIT_TIMEOUT)
                return {what, "pipe",
                        "after the stop, " + std::to_string(cRead) + " messages and no end of the pipe: " +
                            Error(Pipe().LastReadError())};
        }
        // Only a service that had no other reason to end must report its stop without an error.
        Failure failure = ServerEnd(what, !bEndingAlone);
        if (!failure.Failed())
            ++stats.ends[what];
        return failure;
    }

    ProtocolModel m_model;
    int m_nVersion;
    xeda_test::TestService* m_pService; // null: local mode
    xeda_test::LocalServer m_local;
    // Opened in service mode; in local mode m_local serves both as the process and as the client's
    // end.
    PipeClient m_servicePipe;
    bool m_bConnected = false;
    bool m_bEnded = false;
};

// A connection's actions as a replay file holds them.
struct Course
{
    int nVersion = 0;
    bool bService = false; // the service instance, not a local server
    std::vector<Action> actions;
};

// Runs a whole course on a new server; the first failure, if any.
Failure RunCourse(const Course& course, xeda_test::TestService* pService, Stats& stats)
{
    // The minimiser and --replay run courses through here; main drives its connections itself,
    // because its actions are chosen one by one while the server answers.
    ++stats.cConnections;
    Connection connection(course.nVersion, pService);
    // The first kind is passed ahead because a stop may have to come before the client connects.
    // An empty course counts as a plain send, so the client connects and Finish closes.
    Failure failure = connection.Start(course.actions.empty() ? Action::Send : course.actions[0].kind);
    // Actions after the server's end are not run: a shortened course may end earlier than the one
    // it came from.
    for (size_t i = 0; !failure.Failed() && i < course.actions.size() && !connection.Ended(); ++i)
    {
        failure = connection.Step(course.actions[i], stats);
        failure.iAction = i;
    }
    if (!failure.Failed())
    {
        failure = connection.Finish(stats);
        // One past the last action marks a failure at the added close; Minimise then keeps the
        // whole course.
        failure.iAction = course.actions.size();
    }
    return failure;
}

// ---------------------------------------------------------------------------------------------
// Replay files: "version N", "service" for the service instance, then one action a line:
// "send [xCOUNT] HEX" (COUNT times the same message), "send-close HEX" (sent, and the client
// closes without reading), "close", "await-end" (the client waits for the server's end with its
// end open), "probe-before-connecting" (first, local servers only), and for the service "stop",
// "send-stop HEX", "stop-during-start" and "stop-before-connecting". Lines starting with '#'
// are comments.

struct ActionWord
{
    Action::Kind kind;
    const char* szWord;
};
const ActionWord c_aActionWords[] = {
    {Action::Send, "send"},
    {Action::SendThenClose, "send-close"},
    {Action::Close, "close"},
    {Action::Stop, "stop"},
    {Action::SendThenStop, "send-stop"},
    {Action::StopDuringStart, "stop-during-start"},
    {Action::StopBeforeConnecting, "stop-before-connecting"},
    {Action::ProbeBeforeConnecting, "probe-before-connecting"},
    {Action::AwaitEnd, "await-end"},
};

const char* ActionWordOf(Action::Kind kind)
{
    for (const ActionWord& word : c_aActionWords)
        if (word.kind == kind)
            return word.szWord;
    return "?";
}

// Decides both whether WriteCourse adds hex digits and whether ReadCourse allows a second word, so
// the two sides agree.
bool HasMessage(Action::Kind kind)
{
    return kind == Action::Send || kind == Action::SendThenClose || kind == Action::SendThenStop;
}

// Two lower-case digits a byte, the high half first: 0x1F becomes "1f". ParseHex reverses it, and
// no bytes give an empty string.
std::string Hex(const Bytes& bytes)
{
    static const char c_szDigits[] = "0123456789abcdef";
    std::string hex;
    for (BYTE b : bytes)
    {
        hex += c_szDigits[b >> 4];
        hex += c_szDigits[b & 15];
    }
    return hex;
}

// The header is written as it stands, so the caller must begin its lines with '#' and end it with
// a newline; otherwise ReadCourse would take them for actions.
bool WriteCourse(const std::string& path, const Course& course, const std::string& header)
{
    FILE* pFile = fopen(path.c_str(), "w");
    if (!pFile)
        return false;
    fprintf(pFile, "# xedafuzz replay (xedafuzz --replay FILE)\n%s", header.c_str());
    fprintf(pFile, "version %d\n%s", course.nVersion, course.bService ? "service\n" : "");
    const std::vector<Action>& actions = course.actions;
    for (size_t i = 0; i < actions.size();)
    {
        size_t cSame = 1;
        // Counts the run of equal actions from i on. Empty messages are not gathered: "send x3"
        // with no digits after it has two words, and ReadCourse would take "x3" for the message
        // and refuse it.
        while (i + cSame < actions.size() && actions[i + cSame].kind == actions[i].kind &&
               actions[i + cSame].message == actions[i].message && !actions[i].message.empty())
            ++cSame;
        const Action& action = actions[i];
        // ReadCourse takes this line as the label of the action below it. A gathered run keeps the
        // label of its first message.
        fprintf(pFile, "# %s (%u bytes)\n", Printable(action.label).c_str(),
                static_cast<unsigned>(action.message.size()));
        if (!HasMessage(action.kind))
            fprintf(pFile, "%s\n", ActionWordOf(action.kind));
        else if (action.kind == Action::Send && cSame > 1)
            fprintf(pFile, "send x%u %s\n", static_cast<unsigned>(cSame), Hex(action.message).c_str());
        else
            fprintf(pFile, "%s %s\n", ActionWordOf(action.kind), Hex(action.message).c_str());
        // Five equal sends become one "send x5" line and i moves on by 5. Other kinds have no
        // count in the format, so equal ones are written one by one.
        i += action.kind == Action::Send ? cSame : 1;
    }
    // fclose writes out what is still buffered, so a failure of that last write is reported as
    // well.
    return fclose(pFile) == 0;
}

// An odd number of digits or a pair that is not hex is refused, and bytes may then hold the pairs
// read so far. An empty string succeeds with no bytes.
bool ParseHex(const std::string& hex, Bytes& bytes)
{
    if (hex.size() % 2)
        return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2)
    {
        char* pEnd = nullptr;
        std::string pair = hex.substr(i, 2);
        unsigned long ulByte = strtoul(pair.c_str(), &pEnd, 16);
        // strtoul stops at the first character it cannot use, so anything but the terminator here
        // means a bad digit: for "0x" it stops at the 'x'.
        if (*pEnd)
            return false;
        bytes.push_back(static_cast<BYTE>(ulByte));
    }
    return true;
}

// Appends to course, so the caller passes a new one. On false, error names the place, and the
// course holds the actions before it.
bool ReadCourse(const std::string& path, Course& course, std::string& error)
{
    FILE* pFile = fopen(path.c_str(), "rb");
    if (!pFile)
    {
        error = "cannot open " + path;
        return false;
    }
    std::string text;
    char buffer[4096];
    for (size_t cb; (cb = fread(buffer, 1, sizeof buffer, pFile)) > 0;)
        text.append(buffer, cb);
    fclose(pFile);

    std::string label;
    size_t nLine = 0;
    // The line number is counted in the loop's own step, so that the continue for an empty line
    // counts it too.
    for (size_t start = 0; start < text.size(); ++nLine)
    {
        size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then lies past the end,
        // and the loop stops.
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // The file is read in binary mode, so a carriage return before the newline is still there
        // and would spoil the last word.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> words;
        for (size_t from = 0; from < line.size();)
        {
            size_t to = line.find(' ', from);
            to = to == std::string::npos ? line.size() : to;
            // Several spaces in a row make no empty words, so the word counts below can be relied
            // on.
            if (to > from)
                words.push_back(line.substr(from, to - from));
            from = to + 1;
        }
        bool bOk = true;
        if (line.empty())
            continue;
        // The comment's text becomes the label of the actions that follow, until the next comment.
        // For a lone "#" the search finds nothing, and the min turns that into the line's length,
        // which gives an empty label instead of an exception.
        if (line[0] == '#')
            label = line.substr(std::min(line.find_first_not_of("# "), line.size()));
        else if (words[0] == "version" && words.size() == 2)
            course.nVersion = atoi(words[1].c_str());
        else if (words[0] == "service" && words.size() == 1)
            course.bService = true;
        else
        {
            // Stays null for an unknown word, which makes the line an error below, whatever kind
            // the action was given meanwhile.
            const ActionWord* pWord = nullptr;
            for (const ActionWord& word : c_aActionWords)
                if (words[0] == word.szWord)
                    pWord = &word;
            Action action;
            action.kind = pWord ? pWord->kind : Action::Send;
            action.label = label;
            // Zero marks a count that cannot be used: "send x3 0a" gives 3, while "send 3 0a"
            // gives 0 because the 'x' is absent. The check below takes 1 to 100000.
            size_t cCopies = 1;
            if (pWord && pWord->kind == Action::Send && words.size() == 3)
                cCopies = words[1][0] == 'x' ? strtoul(words[1].c_str() + 1, nullptr, 10) : 0;
            else if (pWord && !HasMessage(pWord->kind))
                bOk = words.size() == 1;
            else
                bOk = words.size() <= 2;
            // A message may be empty: "send" alone.
            bOk = bOk && pWord && cCopies > 0 && cCopies <= 100000 &&
                  (words.size() == 1 || ParseHex(words.back(), action.message));
            if (bOk)
                course.actions.insert(course.actions.end(), cCopies, action);
        }
        if (!bOk)
        {
            // nLine counts from 0, and editors count from 1.
            error = path + ":" + std::to_string(nLine + 1) + ": not an action: " + line.substr(0, 80);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Minimising: the smallest subsequence of the failing course's actions that still fails the
// same way (ddmin over the actions, then single actions), within a budget of replays.

class Minimiser
{
public:
    Minimiser(const Failure& failure, xeda_test::TestService* pService, size_t cMaxReplays)
        : m_failure(failure), m_pService(pService), m_cReplaysLeft(cMaxReplays)
    {
    }

    // Tries the course without one chunk after another, keeps each shorter course that still fails
    // the same way, and refines the chunks when none can go. When the budget runs out, it returns
    // the shortest course found so far.
    Course Minimise(Course course)
    {
        // What follows the failing action cannot have caused it: a failure at index 4 of 10
        // actions leaves 5. A failure at the final close leaves them all.
        course.actions.resize(m_failure.iAction < course.actions.size() ? m_failure.iAction + 1
                                                                        : course.actions.size());
        size_t cChunks = 2;
        while (course.actions.size() >= 2 && m_cReplaysLeft > 0)
        {
            // Rounded up, and a number of actions despite its prefix: 10 actions in 4 chunks make
            // chunks of 3, 3, 3 and 1.
            size_t cbChunk = (course.actions.size() + cChunks - 1) / cChunks;
            bool bReduced = false;
            for (size_t start = 0; start < course.actions.size() && m_cReplaysLeft > 0; start += cbChunk)
            {
                Course without = course;
                without.actions.erase(without.actions.begin() + static_cast<long>(start),
                                      without.actions.begin() +
                                          static_cast<long>(std::min(start + cbChunk, course.actions.size())));
                if (StillFails(without))
                {
                    // The search starts again from the first chunk of the shorter course, with one
                    // chunk fewer, so that the chunk size stays about the same.
                    course = without;
                    cChunks = cChunks > 2 ? cChunks - 1 : 2;
                    bReduced = true;
                    break;
                }
            }
            if (!bReduced)
            {
                // The chunks were single actions already and none of them could go, so the course
                // is as short as this search can make it.
                if (cChunks >= course.actions.size())
                    break;
                // Halves the chunks, but never below one action: 5 actions are tried in 2, then 4,
                // then 5 chunks.
                cChunks = std::min(cChunks * 2, course.actions.size());
            }
        }
        return course;
    }

    size_t Replays() const { return m_cReplays; }

private:
    // One replay on a new connection. A different failure counts as none, so that the search does
    // not drift to another fault.
    bool StillFails(const Course& course)
    {
        // The count is unsigned and would wrap at zero, so Minimise checks it before each call.
        --m_cReplaysLeft;
        ++m_cReplays;
        Stats ignored;
        Failure failure = RunCourse(course, m_pService, ignored);
        return failure.SameKind(m_failure);
    }

    Failure m_failure;
    xeda_test::TestService* m_pService;
    size_t m_cReplaysLeft;
    size_t m_cReplays = 0;
};

void PrintCourse(const Course& course)
{
    for (const Action& action : course.actions)
        printf("  %-22s %4u bytes  %s\n", ActionWordOf(action.kind), static_cast<unsigned>(action.message.size()),
               action.label.c_str());
}

// dSeconds is worked out by the caller, as the start time is not part of Stats.
void PrintStats(const Stats& stats, double dSeconds)
{
    printf(
        "%u messages over %u connections in %.1f s: %u replies, %u zero replies, %u callback messages (deepest %u)\n",
        static_cast<unsigned>(stats.cMessages), static_cast<unsigned>(stats.cConnections), dSeconds,
        static_cast<unsigned>(stats.cReplies), static_cast<unsigned>(stats.cZeroReplies),
        static_cast<unsigned>(stats.cCallbacks), static_cast<unsigned>(stats.cMaxDepth));
    for (const auto& end : stats.ends)
        printf("  %5u x %s\n", static_cast<unsigned>(end.second), end.first.c_str());
}

struct Options
{
    uint64_t seed = 0;
    // Tells "--seed 0" from no seed at all; without a seed main takes one from the clock.
    bool bSeedGiven = false;
    size_t cMessages = 2000;
    std::string outDir = ".";
    std::string replayPath;
    bool bKeepGoing = false;
    GeneratorOptions generator;
};

// Returns 2, the exit code for a run that could not be made, apart from 1 for a failure found and
// 0 for none.
int Usage()
{
    fprintf(stderr, "usage: xedafuzz [--seed N] [--messages N] [--out DIR] [--keep-going] [--stack-faults] "
                    "[--max-depth N] [--service-stops]\n       xedafuzz --replay FILE\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string option = argv[i];
        // An option that needs a value but stands last matches no branch below, and the usage text
        // is shown.
        bool bValue = i + 1 < argc;
        if (option == "--seed" && bValue)
        {
            options.seed = strtoull(argv[++i], nullptr, 10);
            options.bSeedGiven = true;
        }
        else if (option == "--messages" && bValue)
            options.cMessages = strtoul(argv[++i], nullptr, 10);
        else if (option == "--out" && bValue)
            options.outDir = argv[++i];
        else if (option == "--replay" && bValue)
            options.replayPath = argv[++i];
        else if (option == "--max-depth" && bValue)
            options.generator.cMaxDepth = strtoul(argv[++i], nullptr, 10);
        else if (option == "--keep-going")
            options.bKeepGoing = true;
        else if (option == "--stack-faults")
            options.generator.bStackFaults = true;
        else if (option == "--service-stops")
            options.generator.bServiceStops = true;
        else
            return false;
    }
    // A depth of zero is refused. Text that is no number lands here too, as strtoul gives 0 for
    // it.
    return options.generator.cMaxDepth > 0;
}

// The record of the service instance; null, with the reason printed, when it cannot be made.
std::unique_ptr<xeda_test::TestService> MakeService()
{
    std::unique_ptr<xeda_test::TestService> service(new xeda_test::TestService(c_szServiceName));
    if (service->Created())
        return service;
    fprintf(stderr, "xedafuzz: the service %s cannot be created: error %lu\n", c_szServiceName, GetLastError());
    return nullptr;
}

int Replay(const std::string& path)
{
    Course course;
    std::string error;
    if (!ReadCourse(path, course, error))
    {
        fprintf(stderr, "xedafuzz: %s\n", error.c_str());
        return 2;
    }
    std::unique_ptr<xeda_test::TestService> service;
    // The file decides the mode: without its "service" line the pointer stays null, and the course
    // runs on a local server.
    if (course.bService && !(service = MakeService()))
        return 2;
    Stats stats;
    LONGLONG llStart = Now();
    Failure failure = RunCourse(course, service.get(), stats);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    printf("xedafuzz: replay of %s: ", path.c_str());
    PrintStats(stats, static_cast<double>(Now() - llStart) / static_cast<double>(frequency.QuadPart));
    if (failure.Failed())
    {
        // Counted from 1, so a failure at the added close shows as one more than the number of
        // actions.
        printf("FAILURE at action %u: expected %s\n  %s\n", static_cast<unsigned>(failure.iAction + 1),
               failure.Kind().c_str(), failure.detail.c_str());
        return 1;
    }
    printf("no failure\n");
    return 0;
}

// The servers of a run write no fault dumps: a run makes hundreds of driver faults, and each dump
// costs a few tenths of a second (the dump tests cover them). The machine's "DumpCount" 0,
// which local servers and services read, is set for the run where no value is set, and removed
// again at its end.
class DumpsOffForTheRun
{
public:
    DumpsOffForTheRun()
    {
        RegistryKey key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, c_szServerKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                            key.Put(), nullptr) != ERROR_SUCCESS ||
            RegQueryValueExA(key.Get(), c_szDumpCount, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS)
            return;
        DWORD dwOff = 0;
        m_bSet = RegSetValueExA(key.Get(), c_szDumpCount, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwOff),
                                sizeof dwOff) == ERROR_SUCCESS;
    }
    ~DumpsOffForTheRun()
    {
        RegistryKey key;
        if (m_bSet && RegOpenKeyExA(HKEY_LOCAL_MACHINE, c_szServerKey, 0, KEY_SET_VALUE, key.Put()) == ERROR_SUCCESS)
            RegDeleteValueA(key.Get(), c_szDumpCount);
    }
    DumpsOffForTheRun(const DumpsOffForTheRun&) = delete;
    DumpsOffForTheRun& operator=(const DumpsOffForTheRun&) = delete;

private:
    static constexpr const char* c_szServerKey = "SOFTWARE\\QUENDO\\XEDA_SVR";
    static constexpr const char* c_szDumpCount = "DumpCount";
    bool m_bSet = false;
};

} // namespace

// The exit code of a run that cannot be made here, as CTest's SKIP_RETURN_CODE knows it.
const int c_nSkipped = 77;

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    Options options;
    if (!ParseOptions(argc, argv, options))
        return Usage();
    DumpsOffForTheRun dumpsOff;
    if (!options.replayPath.empty())
        return Replay(options.replayPath);
    // Where the 32-bit processor is emulated, a stack overflow ends the server outright instead
    // of reaching its guard; scripts/fault-lane.sh runs such a budget in an emulated machine.
    if (options.generator.bStackFaults && getenv("XEDA_EMULATED_CPU"))
    {
        printf("xedafuzz: skipped: the emulated processor cannot survive a stack overflow\n");
        return c_nSkipped;
    }
    if (!options.bSeedGiven)
    {
        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        options.seed = static_cast<uint64_t>(now.QuadPart) % 1000000000ull;
    }
    printf("xedafuzz: seed %llu, %u messages%s%s\n", static_cast<unsigned long long>(options.seed),
           static_cast<unsigned>(options.cMessages), options.generator.bStackFaults ? ", stack faults" : "",
           options.generator.bServiceStops ? ", service stops" : "");
    std::unique_ptr<xeda_test::TestService> service;
    if (options.generator.bServiceStops && !(service = MakeService()))
        return 2;

    Random connectionSeeds(options.seed);
    Stats stats;
    LONGLONG llStart = Now();
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    size_t cFailures = 0;
    const size_t c_cProgressStep = 10000;
    size_t cNextProgress = c_cProgressStep;
    std::map<std::string, std::string> reproducers; // each kind of failure, and its replay file
    for (size_t iConnection = 1; stats.cMessages < options.cMessages; ++iConnection)
    {
        uint64_t connectionSeed = (static_cast<uint64_t>(connectionSeeds.Next()) << 32) | connectionSeeds.Next();
        size_t cLeft = options.cMessages - stats.cMessages;
        size_t cPlanned = 20 + Random(connectionSeed).Below(1500);
        MessageGenerator generator(connectionSeed, cPlanned < cLeft ? cPlanned : cLeft, options.generator);

        Course course;
        course.nVersion = generator.Version();
        course.bService = service != nullptr;
        ++stats.cConnections;
        Connection connection(course.nVersion, service.get());
        Action first = generator.Next(connection.Model());
        Failure failure = connection.Start(first.kind);
        for (bool bFirst = true; !failure.Failed() && !connection.Ended(); bFirst = false)
        {
            course.actions.push_back(bFirst ? first : generator.Next(connection.Model()));
            failure = connection.Step(course.actions.back(), stats);
            failure.iAction = course.actions.size() - 1;
        }
        if (stats.cMessages >= cNextProgress)
        {
            printf("  %u messages, %u connections, %.0f s\n", static_cast<unsigned>(stats.cMessages),
                   static_cast<unsigned>(stats.cConnections),
                   static_cast<double>(Now() - llStart) / static_cast<double>(frequency.QuadPart));
            cNextProgress = (stats.cMessages / c_cProgressStep + 1) * c_cProgressStep;
        }
        if (!failure.Failed())
            continue;

        ++cFailures;
        if (course.actions.empty())
        {
            // The server did not start or take the connection: there is no action to show or
            // to shorten, and no later connection would fare better.
            printf("\nFAILURE in connection %u (seed %llu), before its first action:\n  expected %s\n  %s\n",
                   static_cast<unsigned>(iConnection), static_cast<unsigned long long>(options.seed),
                   failure.Kind().c_str(), failure.detail.c_str());
            break;
        }
        printf("\nFAILURE in connection %u (seed %llu), action %u of %s:\n  expected %s\n  %s\n",
               static_cast<unsigned>(iConnection), static_cast<unsigned long long>(options.seed),
               static_cast<unsigned>(failure.iAction + 1), course.actions[failure.iAction].label.c_str(),
               failure.Kind().c_str(), failure.detail.c_str());
        if (reproducers.count(failure.Kind()))
            printf("  (the same kind as the failure in %s)\n", reproducers[failure.Kind()].c_str());
        else
        {
            printf("minimising %u actions...\n", static_cast<unsigned>(failure.iAction + 1));
            Minimiser minimiser(failure, service.get(), 400);
            Course shortest = minimiser.Minimise(course);
            char szName[96];
            snprintf(szName, sizeof szName, "xedafuzz-%llu-%u.replay", static_cast<unsigned long long>(options.seed),
                     static_cast<unsigned>(iConnection));
            std::string path = options.outDir + "\\" + szName;
            std::string header = "# seed " + std::to_string(options.seed) + ", connection " +
                                 std::to_string(iConnection) + ": expected " + failure.Kind() + "\n# " +
                                 failure.detail + "\n";
            bool bWritten = WriteCourse(path, shortest, header);
            printf("shortest sequence (%u actions, after %u replays)%s %s:\n",
                   static_cast<unsigned>(shortest.actions.size()), static_cast<unsigned>(minimiser.Replays()),
                   bWritten ? ", written to" : "; could not write", path.c_str());
            PrintCourse(shortest);
            reproducers[failure.Kind()] = path;
        }
        if (!options.bKeepGoing)
            break;
    }
    printf("\nxedafuzz: seed %llu: ", static_cast<unsigned long long>(options.seed));
    PrintStats(stats, static_cast<double>(Now() - llStart) / static_cast<double>(frequency.QuadPart));
    printf("%u failure%s\n", static_cast<unsigned>(cFailures), cFailures == 1 ? "" : "s");
    return cFailures ? 1 : 0;
}
