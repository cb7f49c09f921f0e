// xedafuzz: starts XEDASVR in local mode with the test driver, sends it seeded random and
// malformed messages, and checks every answer against the protocol model. On a failure it
// finds the shortest message sequence that still shows it and writes it as a replay file.
//
//   xedafuzz [--seed N] [--messages N] [--out DIR] [--keep-going] [--stack-faults] [--max-depth N]
//   xedafuzz --replay FILE
#include "message_generator.h"
#include "protocol_model.h"

#include "local_server.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>

using namespace xeda_fuzz;

namespace
{

const DWORD c_dwAnswerTimeoutMs = 20000; // a reply, or the failure of the read
const DWORD c_dwExitTimeoutMs = 30000;   // the server's end after the connection's

struct Stats
{
    size_t cConnections = 0;
    size_t cMessages = 0;
    size_t cReplies = 0;
    size_t cZeroReplies = 0;
    size_t cCallbacks = 0;
    size_t cMaxDepth = 0;
    std::map<std::string, size_t> ends;
};

struct Failure
{
    std::string what;   // the expectation that failed
    std::string kind;   // how: the same what and kind make the same kind of failure
    std::string detail; // what came instead
    size_t iAction = 0;
    bool Failed() const { return !what.empty(); }
    bool SameKind(const Failure& other) const { return what == other.what && kind == other.kind; }
    std::string Kind() const { return what + " (" + kind + ")"; }
};

LONGLONG Now()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

// One connection: a local server of its own, the client's end of its pipe, and the model.
class Connection
{
public:
    explicit Connection(int nVersion) : m_model(nVersion), m_nVersion(nVersion) {}

    Failure Start()
    {
        if (!m_server.Start("XEDA_TestDriver", m_nVersion))
            return {"a server that starts", "start", "XEDASVR did not signal its ready event"};
        if (!m_server.Connect(c_dwAnswerTimeoutMs))
            return {"a server that takes the connection", "connect",
                    "the pipe could not be opened: " + Error(GetLastError())};
        return {};
    }

    const ProtocolModel& Model() const { return m_model; }
    bool Ended() const { return m_bEnded; }

    Failure Step(const Action& action, Stats& stats)
    {
        Expectation expectation;
        if (action.kind == Action::Close)
        {
            m_server.Disconnect();
            expectation = m_model.Close();
        }
        else
        {
            ++stats.cMessages;
            LONGLONG llSent = Now();
            expectation = m_model.Expect(action.message, llSent);
            bool bSent = m_server.Send(action.message.data(), static_cast<DWORD>(action.message.size()));
            // A server that ends on a message may end before it has read all of it.
            if (!bSent && expectation.kind == Expectation::Message)
                return {expectation.what, "write",
                        "the write failed: " + Error(m_server.LastWriteError()) + ServerState()};
            if (action.kind == Action::SendThenClose)
            {
                m_server.Disconnect();
                expectation = m_model.Close();
            }
        }
        stats.cMaxDepth = m_model.Depth() > stats.cMaxDepth ? m_model.Depth() : stats.cMaxDepth;
        if (expectation.kind == Expectation::End)
            return AwaitEnd(expectation, action, stats);

        Bytes received;
        if (!m_server.Receive(received))
            return {expectation.what, "no message",
                    "no message came: the read failed: " + Error(m_server.LastReadError()) + ServerState()};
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
        if (m_bEnded)
            return {};
        Action close;
        close.kind = Action::Close;
        return Step(close, stats);
    }

private:
    static std::string Error(DWORD dwError)
    {
        return dwError == WAIT_TIMEOUT ? "nothing within " + std::to_string(c_dwAnswerTimeoutMs) + " ms"
                                       : "error " + std::to_string(dwError);
    }

    std::string ServerState()
    {
        if (m_server.WaitExit(2000))
            return "; the server ended with exit code " + std::to_string(static_cast<LONG>(m_server.ExitCode()));
        return "; the server still runs";
    }

    Failure AwaitEnd(const Expectation& expectation, const Action& action, Stats& stats)
    {
        m_bEnded = true;
        Bytes received;
        if (action.kind == Action::Send && m_server.Receive(received))
        {
            std::string className = Printable(std::string(received.begin(), received.end()).c_str()).substr(0, 64);
            std::string result =
                received.size() > c_cbHeader
                    ? Printable(std::string(received.begin() + c_cbHeader, received.end()).c_str()).substr(0, 60)
                    : "";
            char szSummary[200];
            snprintf(szSummary, sizeof szSummary, "a message of %u bytes came (class \"%s\", text \"%s\")",
                     static_cast<unsigned>(received.size()), className.c_str(), result.c_str());
            return {expectation.what, "a message", szSummary};
        }
        if (!m_server.WaitExit(c_dwExitTimeoutMs))
            return {expectation.what, "still running",
                    "the server still runs " + std::to_string(c_dwExitTimeoutMs) + " ms later"};
        if (m_server.ExitCode() != 0xFFFFFFFF)
            return {expectation.what, "exit code",
                    "the server ended with exit code " + std::to_string(static_cast<LONG>(m_server.ExitCode())) +
                        ", not -1"};
        ++stats.ends[expectation.what];
        return {};
    }

    ProtocolModel m_model;
    int m_nVersion;
    xeda_test::LocalServer m_server;
    bool m_bEnded = false;
};

// A connection's actions as a replay file holds them.
struct Course
{
    int nVersion = 0;
    std::vector<Action> actions;
};

// Runs a whole course on a new server; the first failure, if any.
Failure RunCourse(const Course& course, Stats& stats)
{
    ++stats.cConnections;
    Connection connection(course.nVersion);
    Failure failure = connection.Start();
    for (size_t i = 0; !failure.Failed() && i < course.actions.size() && !connection.Ended(); ++i)
    {
        failure = connection.Step(course.actions[i], stats);
        failure.iAction = i;
    }
    if (!failure.Failed())
    {
        failure = connection.Finish(stats);
        failure.iAction = course.actions.size();
    }
    return failure;
}

// ---------------------------------------------------------------------------------------------
// Replay files: "version N", then one action a line: "send [xCOUNT] HEX" (COUNT times the same
// message), "send-close HEX" (sent, and the client closes without reading) or "close".
// Lines starting with '#' are comments.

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

bool WriteCourse(const std::string& path, const Course& course, const std::string& header)
{
    FILE* pFile = fopen(path.c_str(), "w");
    if (!pFile)
        return false;
    fprintf(pFile, "# xedafuzz replay (xedafuzz --replay FILE)\n%s", header.c_str());
    fprintf(pFile, "version %d\n", course.nVersion);
    const std::vector<Action>& actions = course.actions;
    for (size_t i = 0; i < actions.size();)
    {
        size_t cSame = 1;
        while (i + cSame < actions.size() && actions[i + cSame].kind == actions[i].kind &&
               actions[i + cSame].message == actions[i].message && !actions[i].message.empty())
            ++cSame;
        const Action& action = actions[i];
        fprintf(pFile, "# %s (%u bytes)\n", Printable(action.label).c_str(),
                static_cast<unsigned>(action.message.size()));
        if (action.kind == Action::Close)
            fprintf(pFile, "close\n");
        else if (action.kind == Action::SendThenClose)
            fprintf(pFile, "send-close %s\n", Hex(action.message).c_str());
        else if (cSame > 1)
            fprintf(pFile, "send x%u %s\n", static_cast<unsigned>(cSame), Hex(action.message).c_str());
        else
            fprintf(pFile, "send %s\n", Hex(action.message).c_str());
        i += action.kind == Action::Send ? cSame : 1;
    }
    return fclose(pFile) == 0;
}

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
        if (*pEnd)
            return false;
        bytes.push_back(static_cast<BYTE>(ulByte));
    }
    return true;
}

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
    for (size_t start = 0; start < text.size(); ++nLine)
    {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::vector<std::string> words;
        for (size_t from = 0; from < line.size();)
        {
            size_t to = line.find(' ', from);
            to = to == std::string::npos ? line.size() : to;
            if (to > from)
                words.push_back(line.substr(from, to - from));
            from = to + 1;
        }
        bool bOk = true;
        if (line.empty())
            continue;
        if (line[0] == '#')
            label = line.substr(std::min(line.find_first_not_of("# "), line.size()));
        else if (words[0] == "version" && words.size() == 2)
            course.nVersion = atoi(words[1].c_str());
        else if (words[0] == "close" && words.size() == 1)
        {
            Action action;
            action.kind = Action::Close;
            action.label = label;
            course.actions.push_back(action);
        }
        else if ((words[0] == "send" || words[0] == "send-close") && words.size() <= 3)
        {
            size_t cCopies = 1;
            if (words.size() == 3)
                cCopies = words[1][0] == 'x' ? strtoul(words[1].c_str() + 1, nullptr, 10) : 0;
            Action action;
            action.kind = words[0] == "send" ? Action::Send : Action::SendThenClose;
            action.label = label;
            bOk = cCopies > 0 && cCopies <= 100000 && (words.size() == 1 || ParseHex(words.back(), action.message));
            if (bOk)
                course.actions.insert(course.actions.end(), cCopies, action);
        }
        else
            bOk = false;
        if (!bOk)
        {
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
    Minimiser(const Failure& failure, size_t cMaxReplays) : m_failure(failure), m_cReplaysLeft(cMaxReplays) {}

    Course Minimise(Course course)
    {
        course.actions.resize(m_failure.iAction < course.actions.size() ? m_failure.iAction + 1
                                                                        : course.actions.size());
        size_t cChunks = 2;
        while (course.actions.size() >= 2 && m_cReplaysLeft > 0)
        {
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
                    course = without;
                    cChunks = cChunks > 2 ? cChunks - 1 : 2;
                    bReduced = true;
                    break;
                }
            }
            if (!bReduced)
            {
                if (cChunks >= course.actions.size())
                    break;
                cChunks = std::min(cChunks * 2, course.actions.size());
            }
        }
        return course;
    }

    size_t Replays() const { return m_cReplays; }

private:
    bool StillFails(const Course& course)
    {
        --m_cReplaysLeft;
        ++m_cReplays;
        Stats ignored;
        Failure failure = RunCourse(course, ignored);
        return failure.SameKind(m_failure);
    }

    Failure m_failure;
    size_t m_cReplaysLeft;
    size_t m_cReplays = 0;
};

void PrintCourse(const Course& course)
{
    for (const Action& action : course.actions)
    {
        const char* szKind = action.kind == Action::Close           ? "close"
                             : action.kind == Action::SendThenClose ? "send-close"
                                                                    : "send";
        printf("  %-10s %4u bytes  %s\n", szKind, static_cast<unsigned>(action.message.size()), action.label.c_str());
    }
}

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
    bool bSeedGiven = false;
    size_t cMessages = 2000;
    std::string outDir = ".";
    std::string replayPath;
    bool bKeepGoing = false;
    GeneratorOptions generator;
};

int Usage()
{
    fprintf(stderr, "usage: xedafuzz [--seed N] [--messages N] [--out DIR] [--keep-going] [--stack-faults] "
                    "[--max-depth N]\n       xedafuzz --replay FILE\n");
    return 2;
}

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string option = argv[i];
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
        else
            return false;
    }
    return options.generator.cMaxDepth > 0;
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
    Stats stats;
    LONGLONG llStart = Now();
    Failure failure = RunCourse(course, stats);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    printf("xedafuzz: replay of %s: ", path.c_str());
    PrintStats(stats, static_cast<double>(Now() - llStart) / static_cast<double>(frequency.QuadPart));
    if (failure.Failed())
    {
        printf("FAILURE at action %u: expected %s\n  %s\n", static_cast<unsigned>(failure.iAction + 1),
               failure.Kind().c_str(), failure.detail.c_str());
        return 1;
    }
    printf("no failure\n");
    return 0;
}

} // namespace

// The exit code of a run that cannot be made here, as CTest's SKIP_RETURN_CODE knows it.
const int c_nSkipped = 77;

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    Options options;
    if (!ParseOptions(argc, argv, options))
        return Usage();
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
    printf("xedafuzz: seed %llu, %u messages%s\n", static_cast<unsigned long long>(options.seed),
           static_cast<unsigned>(options.cMessages), options.generator.bStackFaults ? ", stack faults" : "");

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
        ++stats.cConnections;
        Connection connection(course.nVersion);
        Failure failure = connection.Start();
        while (!failure.Failed() && !connection.Ended())
        {
            course.actions.push_back(generator.Next(connection.Model()));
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
            Minimiser minimiser(failure, 400);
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
