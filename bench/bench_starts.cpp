// The start and stop figures: XEDASVR's local-mode start against the baseline program's, and its
// service start and stops against the minimal service's; and the stop path step by step.
#include "bench_services.h"
#include "stop_trace.h"

#include <initializer_list>
#include <string.h>

namespace xeda_bench
{
namespace
{

const DWORD c_dwDriverCallMs = 200;

// Seconds from the start until the service's pipe answers the first Echo; the client stays
// connected.
double TimeStartToEcho(Service& service, Server& client)
{
    const PipeMessage echo = MakeMessage("XEDA_Server", "Echo", "benchmark");
    double dStart = Now();
    service.Start();
    // The pipe appears some time after the start: a poll every millisecond finds it.
    for (int nPoll = 1; !client.Open(c_nInstance); ++nPoll)
    {
        if (GetLastError() != ERROR_FILE_NOT_FOUND)
            Fail("cannot open a service's pipe");
        if (nPoll % 64 == 0 && (service.Stopped() || Now() - dStart > c_dwServiceWaitMs / 1000))
            Fail("a service stopped, or did not make its pipe");
        Sleep(1);
    }
    if (client.Transact(echo, XEDAPROTO_ECHO_BYTES) != XEDAPROTO_ECHO_BYTES)
        Fail("a service's echo has the wrong length");
    double dStarted = Now() - dStart;
    client.Adopt(service.ProcessId());
    return dStarted;
}

struct ServiceTimes
{
    double dStart;
    double dStopForClient;
    double dStopForRequest;
    double dStopInCall; // 0 when not timed
};

// Each stop ends a start of its own; the stop in a driver call needs the bench driver.
ServiceTimes TimeService(Service& service, bool bDriverCall)
{
    ServiceTimes times = {};
    {
        Server process;
        service.Start();
        service.WaitFor(SERVICE_RUNNING);
        process.Adopt(service.ProcessId());
        times.dStopForClient = service.TimeStop();
    }
    {
        Server client;
        times.dStart = TimeStartToEcho(service, client);
        times.dStopForRequest = service.TimeStop();
    }
    if (bDriverCall)
    {
        Server client;
        TimeStartToEcho(service, client);
        char szBegun[64];
        snprintf(szBegun, sizeof szBegun, "Global\\xedabench-call-%lu", GetCurrentProcessId());
        KernelHandle begun(CreateEventA(nullptr, TRUE, FALSE, szBegun));
        if (!begun)
            Fail("cannot create the driver call's event");
        char szInstruction[96];
        snprintf(szInstruction, sizeof szInstruction, "sleep %lu %s", c_dwDriverCallMs, szBegun);
        const PipeMessage call = MakeMessage("XEDA_Driver", "Invoke", szInstruction);
        // Timed from the request, so that a late wake-up of this thread cannot shorten it.
        double dRequest = Now();
        client.Send(&call, XEDAPROTO_HEADER_BYTES + static_cast<DWORD>(strlen(szInstruction)) + 1);
        if (WaitForSingleObject(begun.Get(), c_dwServiceWaitMs) != WAIT_OBJECT_0)
            Fail("the driver call did not begin");
        times.dStopInCall = service.TimeStop(dRequest);
    }
    return times;
}

// The stop path step by step (--stop-trace N): the trace builds of XEDASVR and of the minimal
// service stamp each step of their stop into a mapping of ours. Each step's time from the stop
// control is the median over N stops, for both idle stops of the service figures.

const char* const c_apszStopSteps[c_cStopSteps] = {
    "handler has the stop",        "stop pending report returned", "stop event set",
    "pipe wait sees the stop",     "cancelled operation over",     "pipe operation ended",
    "end step begins",             "driver Clean called",          "driver Clean returned",
    "driver library freed",        "server destroyed",             "stopped report returned",
    "dispatcher returned"};

// The benchmark's own moments follow the services' steps.
enum TraceMoment
{
    c_nTraceAnswered = c_cStopSteps, // ControlService has returned
    c_nTraceNotified,                // the stopped status's notification has come
    c_nTraceProcessEnd,
    c_cTraceRows
};

const char* TraceRowName(int nRow)
{
    if (nRow < c_cStopSteps)
        return c_apszStopSteps[nRow];
    return nRow == c_nTraceAnswered ? "(ControlService returned)"
                                    : nRow == c_nTraceNotified ? "(stopped status notified)" : "(process ended)";
}

// The rows in the order in which they come in a stop.
const int c_anTraceOrder[] = {
    c_nStopHandler,     c_nStopPendingSent,  c_nStopEventSet,      c_nTraceAnswered,  c_nStopWaitEnded,
    c_nStopCancelled,   c_nStopFailureHandled, c_nStopEndBegun,     c_nStopCleanBegun, c_nStopCleanDone,
    c_nStopLibraryFreed, c_nStopServerGone,  c_nStopStoppedSent,   c_nTraceNotified,  c_nStopDispatcherDone,
    c_nTraceProcessEnd};
static_assert(sizeof c_anTraceOrder / sizeof *c_anTraceOrder == c_cTraceRows, "every row once");

struct TraceColumn
{
    const char* szName;
    const char* szService;
    bool bClient;                           // stopped while waiting for a request, not for a client
    std::vector<double> aadMs[c_cTraceRows]; // per stop, ms from the stop control
};

void TraceStop(TraceColumn& column, volatile LONGLONG* pliStamps, bool bCounted)
{
    for (int i = 0; i < c_cStopSteps; ++i)
        pliStamps[i] = 0;
    Service service(column.szService);
    Server client;
    if (column.bClient)
        TimeStartToEcho(service, client);
    else
    {
        service.Start();
        service.WaitFor(SERVICE_RUNNING);
        client.Adopt(service.ProcessId());
    }
    Service::StopMoments moments = service.Stop();
    client.Stop();
    double dEnd = Now();
    if (!bCounted)
        return;
    double dFrequency = static_cast<double>(g_liFrequency.QuadPart);
    for (int i = 0; i < c_cStopSteps; ++i)
        if (pliStamps[i] != 0)
            column.aadMs[i].push_back((static_cast<double>(pliStamps[i]) / dFrequency - moments.dSent) * 1e3);
    column.aadMs[c_nTraceAnswered].push_back((moments.dAnswered - moments.dSent) * 1e3);
    column.aadMs[c_nTraceNotified].push_back((moments.dStopped - moments.dSent) * 1e3);
    column.aadMs[c_nTraceProcessEnd].push_back((dEnd - moments.dSent) * 1e3);
}

void WriteStopTraceJson(const Options& options, const std::vector<TraceColumn>& columns)
{
    FILE* pFile = fopen(options.szJson, "w");
    if (!pFile)
        Fail("cannot write the JSON file");
    fprintf(pFile, "{\n  \"stop_trace\": {\"stops\": %d, \"steps\": [\n", options.nStopTrace);
    for (size_t r = 0; r < c_cTraceRows; ++r)
    {
        int nRow = c_anTraceOrder[r];
        fprintf(pFile, "    {\"name\": \"%s\"", TraceRowName(nRow));
        for (const TraceColumn& column : columns)
        {
            if (column.aadMs[nRow].empty())
                fprintf(pFile, ", \"%s\": null", column.szName);
            else
                fprintf(pFile, ", \"%s\": %.3f", column.szName, SpreadOf(column.aadMs[nRow]).dMedian);
        }
        fprintf(pFile, "}%s\n", r + 1 < c_cTraceRows ? "," : "");
    }
    fprintf(pFile, "  ]}\n}\n");
    if (fclose(pFile) != 0)
        Fail("cannot write the JSON file");
}

} // namespace

void RunStarts(const Options& options, Results& results)
{
    Figure figure = NewFigure("Local-mode start", "pipe + event program", 1.5);
    // One start of each first, not counted: it loads the programs into the file cache.
    for (int nStart = -1; nStart < options.nStarts; ++nStart)
    {
        Server baseline;
        double dBaseline = StartBaseline(baseline) * 1e6;
        baseline.Connect();
        baseline.Stop();
        Server server;
        double dServer = StartXedasvr(server) * 1e6;
        server.Connect();
        server.Stop(true);
        if (nStart >= 0)
            AddRound(figure, dServer, dBaseline);
    }
    results.figures.push_back(figure);
}

void RunServices(const Options& options, Results& results)
{
    InstanceNames names(0);
    Service baseline(names.szBaseline);
    Service server(names.szXedasvr);

    char szInCall[64];
    char szInCallBaseline[64];
    char szOverCall[64];
    snprintf(szInCall, sizeof szInCall, "Stop in a %lu ms call", c_dwDriverCallMs);
    snprintf(szInCallBaseline, sizeof szInCallBaseline, "%lu ms + request stop", c_dwDriverCallMs);
    snprintf(szOverCall, sizeof szOverCall, "Stop in a call, over %lu ms", c_dwDriverCallMs);
    Figure startFigure = NewFigure("Service start", "minimal service", 1.3);
    Figure forClientFigure = NewFigure("Stop, waiting for a client", "minimal service", 1.2);
    Figure forRequestFigure = NewFigure("Stop, waiting for a request", "minimal service", 1.2);
    Figure inCallFigure = NewFigure(szInCall, szInCallBaseline, 0);
    Figure overCallFigure = NewFigure(szOverCall, "request stop", 1.2);
    // One round first, not counted: it loads the programs into the file cache.
    for (int nRound = -1; nRound < options.nStarts; ++nRound)
    {
        // The order alternates, so that a drift of the machine's speed favours neither.
        ServiceTimes base = {};
        ServiceTimes times = {};
        if (nRound % 2 == 0)
        {
            base = TimeService(baseline, false);
            times = TimeService(server, true);
        }
        else
        {
            times = TimeService(server, true);
            base = TimeService(baseline, false);
        }
        if (nRound < 0)
            continue;
        AddRound(startFigure, times.dStart * 1e6, base.dStart * 1e6);
        AddRound(forClientFigure, times.dStopForClient * 1e6, base.dStopForClient * 1e6);
        AddRound(forRequestFigure, times.dStopForRequest * 1e6, base.dStopForRequest * 1e6);
        double dCallUs = c_dwDriverCallMs * 1e3;
        AddRound(inCallFigure, times.dStopInCall * 1e6, dCallUs + times.dStopForRequest * 1e6);
        AddRound(overCallFigure, times.dStopInCall * 1e6 - dCallUs, times.dStopForRequest * 1e6);
    }
    for (const Figure* pFigure : {&startFigure, &forClientFigure, &forRequestFigure, &inCallFigure, &overCallFigure})
        results.figures.push_back(*pFigure);
}

void RunStopTrace(const Options& options)
{
    RemoveServices(); // left behind by a run that was killed
    atexit(RemoveServices);
    CreateServiceRecord(c_szTraceXedasvr, "XEDASVR_StopTrace.exe");
    CreateServiceRecord(c_szTraceBaseline, "xedabench_pipe_trace.exe");
    KernelHandle mapping(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                            sizeof(LONGLONG) * c_cStopSteps, c_szStopTraceMapping));
    void* pView = mapping ? MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (!pView)
        Fail("cannot make the stamps' mapping");
    std::vector<TraceColumn> columns = {{"minimal_for_client", c_szTraceBaseline, false, {}},
                                        {"xedasvr_for_client", c_szTraceXedasvr, false, {}},
                                        {"minimal_for_request", c_szTraceBaseline, true, {}},
                                        {"xedasvr_for_request", c_szTraceXedasvr, true, {}}};
    // One round first, not counted: it loads the programs into the file cache. The order
    // alternates, so that a drift of the machine's speed favours neither.
    for (int nRound = -1; nRound < options.nStopTrace; ++nRound)
        for (size_t i = 0; i < columns.size(); ++i)
            TraceStop(columns[nRound % 2 == 0 ? i : columns.size() - 1 - i], static_cast<LONGLONG*>(pView),
                      nRound >= 0);
    UnmapViewOfFile(pView);
    RemoveServices();

    printf("\nThe stop path, step by step: median ms from the stop control over %d stops of each\n\n",
           options.nStopTrace);
    printf("%-30s %18s %18s %18s %18s\n", "Step", "minimal, client", "XEDASVR, client", "minimal, request",
           "XEDASVR, request");
    for (int nRow : c_anTraceOrder)
    {
        printf("%-30s", TraceRowName(nRow));
        for (const TraceColumn& column : columns)
        {
            if (column.aadMs[nRow].empty())
                printf(" %18s", "-");
            else
                printf(" %18.3f", SpreadOf(column.aadMs[nRow]).dMedian);
        }
        printf("\n");
    }
    printf("(client: stopped while waiting for a client; request: while waiting for a request after one Echo)\n");
    if (options.szJson)
        WriteStopTraceJson(options, columns);
}

} // namespace xeda_bench
