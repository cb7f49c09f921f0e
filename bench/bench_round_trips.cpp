// The round-trip figures: Echo against the baseline echo server, Invoke and callbacks against
// Echo, the refused request; XEDASVR's Echo and Invoke against its build without the request
// ring; and the guarded driver call in the benchmark's own process.
#include "XEDASVR_Driver.h"
#include "xedabench.h"

#include <algorithm>
#include <string.h>

namespace xeda_bench
{
namespace
{

const int c_anCallbacks[] = {1, 10, 100};

typedef int(__cdecl* GetLastErrFunction)();

// An Invoke request's bytes: the header and the instruction with its terminator.
DWORD InvokeBytes(const char* szInstruction)
{
    return XEDAPROTO_HEADER_BYTES + static_cast<DWORD>(strlen(szInstruction)) + 1;
}

} // namespace

void RunRoundTrips(const Options& options, Results& results)
{
    Server baseline;
    Server server;
    StartBaseline(baseline);
    StartXedasvr(server);
    baseline.Connect();
    server.Connect();

    const PipeMessage echo = MakeMessage("XEDA_Server", "Echo", "benchmark");
    const PipeMessage refused = MakeMessage("XEDA_Nothing", "Echo", "benchmark");
    const PipeMessage init = MakeMessage("XEDA_Driver", "Init", "");
    server.Transact(init, XEDAPROTO_HEADER_BYTES);

    Figure echoFigure = NewFigure("Echo round trip", "pipe echo server", 1.10);
    Figure invokeFigure = NewFigure("Invoke round trip", "Echo", 1.15);
    std::vector<Figure> callbackFigures;
    for (int k : c_anCallbacks)
    {
        char szName[64];
        snprintf(szName, sizeof szName, "Callback, k = %d (each)", k);
        callbackFigures.push_back(NewFigure(szName, "Echo", 1.10));
    }
    Figure refusedFigure = NewFigure("Refused request", "Echo", 0);

    int n = options.nRequests;
    // A first pass warms up both servers; it is not counted.
    TimeRequests(baseline, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n / 10 + 1);
    TimeRequests(server, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n / 10 + 1);
    for (int nRound = 0; nRound < options.nRounds; ++nRound)
    {
        // The order alternates, so that a drift of the machine's speed favours neither.
        CallTimes baselineTimes;
        CallTimes echoTimes;
        if (nRound % 2 == 0)
        {
            baselineTimes = TimeRequests(baseline, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
            echoTimes = TimeRequests(server, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
        }
        else
        {
            echoTimes = TimeRequests(server, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
            baselineTimes = TimeRequests(baseline, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
        }
        double dEcho = echoTimes.dMean;
        AddRound(echoFigure, echoTimes, baselineTimes.dMean);

        const PipeMessage invoke = MakeMessage("XEDA_Driver", "Invoke", "callback 0");
        CallTimes invokeTimes =
            TimeRequests(server, invoke, InvokeBytes(invoke.invoke.szInstruction), c_cbInvokeReply, n);
        double dInvoke = invokeTimes.dMean;
        AddRound(invokeFigure, invokeTimes, dEcho);

        for (size_t i = 0; i < callbackFigures.size(); ++i)
        {
            int k = c_anCallbacks[i];
            char szInstruction[32];
            snprintf(szInstruction, sizeof szInstruction, "callback %d", k);
            const PipeMessage call = MakeMessage("XEDA_Driver", "Invoke", szInstruction);
            // About n callbacks in all, whatever k is.
            double dCall =
                TimeRequests(server, call, InvokeBytes(szInstruction), c_cbInvokeReply, std::max(1, n / k)).dMean;
            AddRound(callbackFigures[i], (dCall - dInvoke) / k, dEcho);
        }

        // Every refusal writes an event-log report: a quarter of n keeps the log small.
        CallTimes refusedTimes = TimeRequests(server, refused, XEDAPROTO_ECHO_BYTES, 0, std::max(1, n / 4));
        AddRound(refusedFigure, refusedTimes, dEcho);
    }
    server.Stop(true);
    baseline.Stop();

    results.figures.push_back(echoFigure);
    results.figures.push_back(invokeFigure);
    for (const Figure& figure : callbackFigures)
        results.figures.push_back(figure);
    results.figures.push_back(refusedFigure);
}

void RunRing(const Options& options, Results& results)
{
    Server ring;
    Server noRing;
    StartXedasvr(ring);
    StartXedasvr(noRing, "XEDASVR_NoRing.exe");

    // The same requests as the round-trip figures: Echo, and Invoke without callbacks.
    struct Request
    {
        Figure figure;
        PipeMessage message;
        DWORD cbMessage;
        DWORD cbReply;
    };
    Request aRequests[] = {
        {NewFigure("Echo round trip, request ring", "the build without it", 1.02),
         MakeMessage("XEDA_Server", "Echo", "benchmark"), XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES},
        {NewFigure("Invoke round trip, request ring", "the build without it", 1.02),
         MakeMessage("XEDA_Driver", "Invoke", "callback 0"), InvokeBytes("callback 0"), c_cbInvokeReply},
    };
    const PipeMessage init = MakeMessage("XEDA_Driver", "Init", "");
    const std::vector<Server*> servers = {&ring, &noRing};
    for (Server* pServer : servers)
    {
        pServer->Connect();
        pServer->Transact(init, XEDAPROTO_HEADER_BYTES);
    }
    int n = options.nRequests;
    // A first pass warms up both servers; it is not counted.
    for (const Request& request : aRequests)
        TimeRequestsInTurn(servers, request.message, request.cbMessage, request.cbReply, n / 10 + 1);
    for (int nRound = 0; nRound < options.nRounds; ++nRound)
    {
        for (Request& request : aRequests)
        {
            // The servers take turns request by request: the cost sought is a fraction of the
            // swings of a machine shared with other work, which then fall on both alike.
            std::vector<CallTimes> times =
                TimeRequestsInTurn(servers, request.message, request.cbMessage, request.cbReply, n);
            AddRound(request.figure, times[0], times[1].dMean);
        }
    }
    ring.Stop(true);
    noRing.Stop(true);
    for (const Request& request : aRequests)
        results.figures.push_back(request.figure);
}

void RunGuardedCalls(const Options& options, Results& results)
{
    c_XEDASVR_Driver driver(g_szBinDir, c_szDriver, g_szBinDir);
    GetLastErrFunction volatile pfnDirect = reinterpret_cast<GetLastErrFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA(c_szDriver), "XEDADRV_GetLastErr")));
    if (!pfnDirect)
        Fail("the bench driver has no XEDADRV_GetLastErr");
    volatile long nSink = 0;
    int n = options.nCalls;
    for (int nRound = 0; nRound < options.nRounds; ++nRound)
    {
        double dStart = Now();
        for (int i = 0; i < n; ++i)
            nSink = nSink + pfnDirect();
        double dDirect = Now() - dStart;
        dStart = Now();
        for (int i = 0; i < n; ++i)
            nSink = nSink + driver.GetLastError();
        double dGuarded = Now() - dStart;
        results.adDirectNs.push_back(dDirect * 1e9 / n);
        results.adGuardedExtraNs.push_back((dGuarded - dDirect) * 1e9 / n);
    }
}

void PrintGuardedCalls(const Results& results)
{
    Spread extra = SpreadOf(results.adGuardedExtraNs);
    printf("\nGuarded driver call, in-process: a direct call takes %.1f ns; the guard adds %.1f ns [%.1f .. %.1f] "
           "(target < 200 ns)%s\n",
           SpreadOf(results.adDirectNs).dMedian, extra.dMedian, extra.dMin, extra.dMax, extra.dMedian < 200 ? "" : " !");
}

void WriteGuardedCallsJson(FILE* pFile, const Results& results)
{
    fprintf(pFile, "  \"guarded_call\": {");
    WriteSpread(pFile, "direct_ns", results.adDirectNs);
    fprintf(pFile, ", ");
    WriteSpread(pFile, "extra_ns", results.adGuardedExtraNs);
    fprintf(pFile, ", \"target_ns\": 200}");
}

} // namespace xeda_bench
