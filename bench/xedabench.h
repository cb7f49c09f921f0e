// The benchmark's core, shared by its figure families (one source file each): the options, the
// clock, a server process with the benchmark's end of its pipe, the figures with their rounds
// and spread, the results of every family, and each family's run, table and JSON.
#pragma once

#include "xedaproto.h"
#include "handle_owner.h"
#include "pipe_client.h"
#include "call_times.h"

#include <stdio.h>
#include <vector>

namespace xeda_bench
{

const char c_szDriver[] = "XEDA_BenchDriver.dll";
const DWORD c_cbInvokeReply = XEDAPROTO_HEADER_BYTES + 101; // the bench driver's 100-character result
const int c_cMaxInstances = 64;                 // service instances side by side, at most

struct Options
{
    int nRounds = 5;
    int nRequests = 2000;    // round trips per figure and round
    int nStarts = 5;         // start-ups of each program, and rounds of the service figures
    int nSoak = 100000;      // requests of the long connection
    int nCalls = 1000000;    // guarded calls per round of the microbenchmark
    int nFaults = 20;        // guarded faults per round, with a dump and without
    int nValidations = 3;    // runs of xedacheck at each level
    std::vector<int> anInstances = {1, 8, 32}; // service instances side by side
    int nInstanceRounds = 3;
    int nInstanceRequests = 200; // round trips of each client per figure and round
    int nInstanceSoak = 10000;   // requests of each instance before its second memory sample
    int nStopTrace = 0;          // stops of each trace build; when set, the benchmark runs only these
    const char* szJson = nullptr;
};

extern char g_szBinDir[MAX_PATH];
extern LARGE_INTEGER g_liFrequency;

[[noreturn]] void Fail(const char* szWhat);
// Seconds on the performance counter.
double Now();

PipeMessage MakeMessage(const char* szClass, const char* szMethod, const char* szText);

// A server process of the benchmark (XEDASVR or the baseline) and the benchmark's client end
// of its pipe: synchronous, message-read mode.
class Server
{
public:
    Server() = default;
    Server(Server&&) = default;
    ~Server() { Stop(); }

    // Starts the program and waits for its ready event; the seconds from creating the process
    // until the event was set.
    double Start(const char* szProgram, const char* szArguments);
    // A service's process, started by the service control manager: Stop waits for its end too.
    void Adopt(DWORD dwProcessId);

    // Opens pipe n; false, with the system's error code, when it cannot be opened.
    bool Open(DWORD dwPipe) { return m_client.Open(dwPipe) == 1; }
    void Connect();
    void Send(const void* pMessage, DWORD cbMessage);
    // One request and its reply; callback messages that come first are answered at once.
    DWORD Transact(const PipeMessage& request, DWORD cbRequest);
    // The last reply's text after the header (cbReply bytes in all) holds szText.
    bool ReplyHas(DWORD cbReply, const char* szText) const;
    // Closes the client's end of the pipe, which ends the server's connection.
    void Disconnect() { m_client.Disconnect(); }
    // Ends the connection ("Shutdown" for XEDASVR, the pipe closed for the baseline) and the process.
    void Stop(bool bShutdown = false);

    DWORD ProcessId() const { return m_dwProcessId; }

private:
    static int AnswerAtOnce(const PipeMessage&, int, PipeMessage& answer, void*);

    static const PipeMessage c_answer;
    KernelHandle m_process;
    DWORD m_dwProcessId = 0;
    PipeClient m_client;
    PipeMessage m_reply;
};

// XEDASVR in local mode with the bench driver; szProgram is a build of it in the benchmark's folder.
double StartXedasvr(Server& server, const char* szProgram = "XEDASVR.exe");
double StartBaseline(Server& server);
// The times of n round trips, each checked for its reply's length (unless cbExpected is 0) and,
// when szReplyHas is given, for that text in its reply.
CallTimes TimeRequests(Server& server, const PipeMessage& request, DWORD cbRequest, DWORD cbExpected, int n,
                       const char* szReplyHas = nullptr);
// The same on each of the servers in turn, one request on each, then the next: each server's times.
std::vector<CallTimes> TimeRequestsInTurn(const std::vector<Server*>& servers, const PipeMessage& request,
                                          DWORD cbRequest, DWORD cbExpected, int n, const char* szReplyHas = nullptr);

struct Spread
{
    double dMedian;
    double dMin;
    double dMax;
};

Spread SpreadOf(std::vector<double> values);

struct Figure
{
    char szName[64];
    char szBaseline[64];
    std::vector<double> adFigure;   // per round, microseconds
    std::vector<double> adBaseline; // per round, microseconds
    std::vector<double> adRatio;    // per round
    double dTarget;                 // the ratio's upper bound; 0 when there is none
    const char* szUnit = "us";
    double dAllowance = -1; // when not negative, the target is figure <= baseline + dAllowance
    // Round trips: each round's median and 99th percentile of its calls, microseconds.
    std::vector<double> adCallMedian;
    std::vector<double> adCallP99;
};

Figure NewFigure(const char* szName, const char* szBaseline, double dTarget);
void AddRound(Figure& figure, double dFigure, double dBaseline);
// A round of a round-trip figure: its mean against the baseline, and its calls' tail.
void AddRound(Figure& figure, const CallTimes& times, double dBaseline);

struct MemorySample
{
    int nRequests;
    SIZE_T cbPrivate;
    SIZE_T cbWorkingSet;
    DWORD cHandles;
};

// A process's private bytes, working set and handles in use.
MemorySample SampleOf(DWORD dwProcessId, int nRequests);

// The validator's groups, in the order it runs them.
const char* const c_aszCheckGroups[] = {"file", "order", "inputs", "growth"};
const size_t c_cCheckGroups = sizeof c_aszCheckGroups / sizeof *c_aszCheckGroups;

struct Validation
{
    const char* szLevel;
    const char* szOption; // null at the standard level
    double dTargetS;
    std::vector<double> adSeconds;
    std::vector<double> aadGroupSeconds[c_cCheckGroups];
};

// The figures of N service instances, each against N minimal services in the same round; one
// figure per row of the instance kinds.
struct InstanceFigures
{
    int cInstances;
    std::vector<Figure> figures;
};

struct Results
{
    std::vector<Validation> validations;
    std::vector<Figure> figures;
    std::vector<InstanceFigures> instances;
    SIZE_T cbPlusPrivate = 0;   // what the plus library adds to a process's private bytes
    SIZE_T cbDriverPrivate = 0; // what the bench driver adds on top of it
    std::vector<double> adGuardedExtraNs;
    std::vector<double> adDirectNs;
    std::vector<MemorySample> samples; // the first before any request, then one per tenth
};

// One row of a figure table, in the table's column widths.
void PrintFigureRow(const Figure& figure, const char* szName, int cchName, int cchBaseline, int cchTarget);
void WriteSpread(FILE* pFile, const char* szName, const std::vector<double>& values);
// One figure: its values under "figure_<unit>" and "baseline_<unit>".
void WriteFigure(FILE* pFile, const Figure& figure, bool bMore);

// The families, each with its run, its part of the table and its part of the JSON.
// Round trips (bench_round_trips.cpp).
void RunRoundTrips(const Options& options, Results& results);
// Round trips through the client library, 32- and 64-bit, and its recovery (bench_library.cpp).
void RunLibrary(const Options& options, Results& results);
// XEDASVR's round trips against its build without the request ring (bench_round_trips.cpp).
void RunRing(const Options& options, Results& results);
void RunGuardedCalls(const Options& options, Results& results);
// A guarded driver fault with a dump against one with dumps off (bench_fault_dumps.cpp).
void RunFaultDumps(const Options& options, Results& results);
void PrintGuardedCalls(const Results& results);
void WriteGuardedCallsJson(FILE* pFile, const Results& results);
// Starts and stops (bench_starts.cpp); the stop trace writes its own table and JSON.
void RunStarts(const Options& options, Results& results);
void RunServices(const Options& options, Results& results);
void RunStopTrace(const Options& options);
// Service instances side by side (bench_instances.cpp).
void RunInstances(const Options& options, Results& results);
void PrintInstances(const Options& options, const Results& results);
void WriteInstancesJson(FILE* pFile, const Options& options, const Results& results);
// Growth over a long connection (bench_growth.cpp).
void RunSoak(const Options& options, Results& results);
void PrintSoak(const Results& results);
void WriteSoakJson(FILE* pFile, const Results& results);
// The driver validator (bench_validation.cpp).
void RunValidations(const Options& options, Results& results);
void PrintValidations(const Options& options, const Results& results);
void WriteValidationsJson(FILE* pFile, const Results& results);

} // namespace xeda_bench
