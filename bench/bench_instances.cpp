// Service instances side by side: N instances of XEDASVR, each with a client of its own,
// against N minimal services in the same round; and how each figure per instance grows with N.
#include "bench_services.h"

#include <algorithm>
#include <memory>
#include <string.h>

namespace xeda_bench
{
namespace
{

// One request of a client's mix, with the reply length it must bring.
struct Request
{
    PipeMessage message;
    DWORD cbRequest;
    DWORD cbExpected;
};

Request MakeRequest(const char* szClass, const char* szMethod, const char* szText, DWORD cbExpected)
{
    Request request = {MakeMessage(szClass, szMethod, szText), XEDAPROTO_ECHO_BYTES, cbExpected};
    if (strcmp(szMethod, "Invoke") == 0)
        request.cbRequest = XEDAPROTO_HEADER_BYTES + static_cast<DWORD>(strlen(szText)) + 1;
    return request;
}

// One client's share of a load: request i is mix[i % size], and each round trip is timed.
struct ClientLoad
{
    Server* pClient;
    const std::vector<Request>* pMix;
    int nRequests;
    HANDLE hGo;
    std::vector<double> adUs;
};

DWORD WINAPI RunClientLoad(void* pParameter)
{
    ClientLoad& load = *static_cast<ClientLoad*>(pParameter);
    WaitForSingleObject(load.hGo, INFINITE);
    const std::vector<Request>& mix = *load.pMix;
    for (int i = 0; i < load.nRequests; ++i)
    {
        const Request& request = mix[static_cast<size_t>(i) % mix.size()];
        double dStart = Now();
        if (load.pClient->Transact(request.message, request.cbRequest) != request.cbExpected)
            Fail("a reply to one of the clients at once has the wrong length");
        load.adUs.push_back((Now() - dStart) * 1e6);
    }
    return 0;
}

struct LoadTimes
{
    double dMedianUs;         // over every round trip of every client
    double dSlowestUs;        // the largest of the clients' medians
    double dWallPerRequestUs; // from the go until the last client is done, over all round trips
};

// The instances that a row measures, in the order of the kinds below.
enum InstanceKind
{
    c_nStartOfAll,
    c_nEchoMedian,
    c_nEchoSlowest,
    c_nInvokeMedian,
    c_nInvokeSlowest,
    c_nEchoWall,
    c_nPrivateIdle,
    c_nPrivateWorked,
    c_nHandlesIdle,
    c_nHandlesWorked,
    c_cInstanceKinds
};

struct InstanceKindEntry
{
    const char* szName;     // after "N = <N>: "
    const char* szBaseline; // after "minimal services"
    const char* szUnit;
    double dTarget;         // the ratio's bound; 0 when none
    bool bPerInstance;      // a figure for all N together: divided by N for the growth
};

const InstanceKindEntry c_aInstanceKinds[c_cInstanceKinds] = {
    {"start until all echo", "", "us", 1.3, true},
    {"Echo, median of clients", "", "us", 1.3, false},
    {"Echo, slowest client", "", "us", 1.3, false},
    {"Invoke, median of clients", ": Echo", "us", 1.3, false},
    {"Invoke, slowest client", ": Echo", "us", 1.3, false},
    {"Echo, wall time / request", "", "us", 0, false},
    {"private bytes, idle", "", "bytes", 0, false},
    {"private bytes, worked", "", "bytes", 0, false},
    {"handles, idle", "", "handles", 0, false},
    {"handles, worked", "", "handles", 0, false},
};

// N instances of one program with a client each, from their start to their end.
class InstanceSet
{
public:
    InstanceSet(bool bXedasvr, int cInstances) : m_clients(static_cast<size_t>(cInstances))
    {
        for (int i = 0; i < cInstances; ++i)
        {
            InstanceNames names(i);
            m_services.push_back(std::make_unique<Service>(bXedasvr ? names.szXedasvr : names.szBaseline));
        }
    }

    // Closes the clients, which ends every instance, and waits for their processes.
    ~InstanceSet()
    {
        for (Server& client : m_clients)
            client.Disconnect();
        for (Server& client : m_clients)
            client.Stop();
    }

    // Microseconds from the first start until every pipe has answered an Echo; the manager
    // starts one service at a time, so the starts go out one after the other.
    double Start()
    {
        const PipeMessage echo = MakeMessage("XEDA_Server", "Echo", "benchmark");
        double dStart = Now();
        for (std::unique_ptr<Service>& pService : m_services)
            pService->Start();
        std::vector<bool> abAnswered(m_clients.size());
        for (size_t cAnswered = 0; cAnswered < m_clients.size();)
        {
            size_t cBefore = cAnswered;
            for (size_t i = 0; i < m_clients.size(); ++i)
            {
                if (abAnswered[i])
                    continue;
                if (!m_clients[i].Open(static_cast<DWORD>(InstanceNumber(static_cast<int>(i)))))
                {
                    if (GetLastError() != ERROR_FILE_NOT_FOUND)
                        Fail("cannot open a service's pipe");
                    continue;
                }
                if (m_clients[i].Transact(echo, XEDAPROTO_ECHO_BYTES) != XEDAPROTO_ECHO_BYTES)
                    Fail("a service's echo has the wrong length");
                abAnswered[i] = true;
                ++cAnswered;
            }
            if (cAnswered > cBefore)
                continue;
            if (Now() - dStart > c_dwServiceWaitMs / 1000)
                Fail("a service did not make its pipe in time");
            Sleep(1);
        }
        double dStarted = Now() - dStart;
        for (size_t i = 0; i < m_clients.size(); ++i)
            m_clients[i].Adopt(m_services[i]->ProcessId());
        return dStarted * 1e6;
    }

    // Every client sends n requests of the mix at once.
    LoadTimes RunAtOnce(const std::vector<Request>& mix, int n)
    {
        KernelHandle go(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        if (!go)
            Fail("cannot create the clients' start event");
        std::vector<ClientLoad> loads;
        for (Server& client : m_clients)
            loads.push_back({&client, &mix, n, go.Get(), {}});
        std::vector<KernelHandle> threads;
        for (ClientLoad& load : loads)
        {
            load.adUs.reserve(static_cast<size_t>(n));
            threads.emplace_back(CreateThread(nullptr, 0, RunClientLoad, &load, 0, nullptr));
            if (!threads.back())
                Fail("cannot start a client thread");
        }
        double dStart = Now();
        SetEvent(go.Get());
        for (const KernelHandle& thread : threads)
            WaitForSingleObject(thread.Get(), INFINITE);
        double dWall = Now() - dStart;
        std::vector<double> adAll;
        double dSlowest = 0;
        for (const ClientLoad& load : loads)
        {
            adAll.insert(adAll.end(), load.adUs.begin(), load.adUs.end());
            dSlowest = std::max(dSlowest, SpreadOf(load.adUs).dMedian);
        }
        return {SpreadOf(adAll).dMedian, dSlowest, dWall * 1e6 / static_cast<double>(adAll.size())};
    }

    // Means over the instances.
    void Sample(double& dPrivate, double& dHandles)
    {
        dPrivate = 0;
        dHandles = 0;
        for (const Server& client : m_clients)
        {
            MemorySample sample = SampleOf(client.ProcessId(), 0);
            dPrivate += static_cast<double>(sample.cbPrivate);
            dHandles += sample.cHandles;
        }
        dPrivate /= static_cast<double>(m_clients.size());
        dHandles /= static_cast<double>(m_clients.size());
    }

private:
    std::vector<std::unique_ptr<Service>> m_services;
    std::vector<Server> m_clients;
};

// One round of one program at N instances: a value per kind (the worked samples only when
// bSoak, after each instance has had nSoak requests in all).
void RunInstanceRound(const Options& options, bool bXedasvr, int cInstances, bool bSoak,
                      double (&adValues)[c_cInstanceKinds])
{
    static const std::vector<Request> c_echo = {MakeRequest("XEDA_Server", "Echo", "benchmark", XEDAPROTO_ECHO_BYTES)};
    static const std::vector<Request> c_invoke = {
        MakeRequest("XEDA_Driver", "Invoke", "callback 0", c_cbInvokeReply)};
    // The long connection's mix: five Echo, three Invoke, two Invoke with a callback.
    static const std::vector<Request> c_soak = {
        c_echo[0], c_echo[0], c_echo[0], c_echo[0], c_echo[0], c_invoke[0], c_invoke[0], c_invoke[0],
        MakeRequest("XEDA_Driver", "Invoke", "callback 1", c_cbInvokeReply),
        MakeRequest("XEDA_Driver", "Invoke", "callback 1", c_cbInvokeReply)};

    InstanceSet set(bXedasvr, cInstances);
    adValues[c_nStartOfAll] = set.Start();
    set.Sample(adValues[c_nPrivateIdle], adValues[c_nHandlesIdle]);
    int n = options.nInstanceRequests;
    int nWarmUp = n / 10 + 1;
    int nDone = 1 + nWarmUp + n; // the start's Echo, then the warm-up and the timed Echo
    set.RunAtOnce(c_echo, nWarmUp);
    LoadTimes echo = set.RunAtOnce(c_echo, n);
    // The minimal services have no Invoke: their Echo is its baseline.
    LoadTimes invoke = echo;
    if (bXedasvr)
    {
        set.RunAtOnce(c_invoke, nWarmUp);
        invoke = set.RunAtOnce(c_invoke, n);
        nDone += nWarmUp + n;
    }
    adValues[c_nEchoMedian] = echo.dMedianUs;
    adValues[c_nEchoSlowest] = echo.dSlowestUs;
    adValues[c_nInvokeMedian] = invoke.dMedianUs;
    adValues[c_nInvokeSlowest] = invoke.dSlowestUs;
    adValues[c_nEchoWall] = echo.dWallPerRequestUs;
    if (bSoak)
    {
        if (options.nInstanceSoak > nDone)
            set.RunAtOnce(bXedasvr ? c_soak : c_echo, options.nInstanceSoak - nDone);
        set.Sample(adValues[c_nPrivateWorked], adValues[c_nHandlesWorked]);
    }
}

// The private bytes that the plus library adds to a process, and the bench driver on top of it,
// as the process list counts them for this process.
void MeasureDriverBytes(Results& results)
{
    DWORD dwSelf = GetCurrentProcessId();
    SampleOf(dwSelf, 0); // the list's own buffer is taken once before the samples
    SIZE_T cbBefore = SampleOf(dwSelf, 0).cbPrivate;
    HMODULE hPlus = LoadLibraryA("xeda_plus14.dll");
    SIZE_T cbPlus = SampleOf(dwSelf, 0).cbPrivate;
    char szDriver[MAX_PATH + 32];
    snprintf(szDriver, sizeof szDriver, "%s\\%s", g_szBinDir, c_szDriver);
    HMODULE hDriver = LoadLibraryA(szDriver);
    SIZE_T cbDriver = SampleOf(dwSelf, 0).cbPrivate;
    if (!hPlus || !hDriver)
        Fail("cannot load the plus library or the bench driver");
    FreeLibrary(hDriver);
    FreeLibrary(hPlus);
    results.cbPlusPrivate = cbPlus > cbBefore ? cbPlus - cbBefore : 0;
    results.cbDriverPrivate = cbDriver > cbPlus ? cbDriver - cbPlus : 0;
}

// How a figure per instance grows from the smallest N measured to the largest: the median at
// the largest over the median at the smallest, for XEDASVR and for the minimal services.
struct Growth
{
    double dXedasvr;
    double dMinimal;
};
const double c_dGrowthTarget = 1.2;

Growth GrowthOf(const Results& results, int nKind)
{
    const InstanceFigures& first = results.instances.front();
    const InstanceFigures& last = results.instances.back();
    double dScale = c_aInstanceKinds[nKind].bPerInstance ? static_cast<double>(first.cInstances) / last.cInstances : 1;
    const Figure& from = first.figures[static_cast<size_t>(nKind)];
    const Figure& to = last.figures[static_cast<size_t>(nKind)];
    return {dScale * SpreadOf(to.adFigure).dMedian / SpreadOf(from.adFigure).dMedian,
            dScale * SpreadOf(to.adBaseline).dMedian / SpreadOf(from.adBaseline).dMedian};
}

} // namespace

void RunInstances(const Options& options, Results& results)
{
    MeasureDriverBytes(results);
    for (int cInstances : options.anInstances)
    {
        InstanceFigures instances = {cInstances, {}};
        for (const InstanceKindEntry& kind : c_aInstanceKinds)
        {
            char szName[64];
            char szBaseline[64];
            snprintf(szName, sizeof szName, "N = %d: %s", cInstances, kind.szName);
            snprintf(szBaseline, sizeof szBaseline, "minimal services%s", kind.szBaseline);
            Figure figure = NewFigure(szName, szBaseline, kind.dTarget);
            figure.szUnit = kind.szUnit;
            instances.figures.push_back(figure);
        }
        // The driver's own bytes are what an instance may have over a minimal service.
        instances.figures[c_nPrivateIdle].dAllowance = static_cast<double>(results.cbDriverPrivate);
        instances.figures[c_nPrivateWorked].dAllowance = static_cast<double>(results.cbDriverPrivate);
        for (int nRound = 0; nRound < options.nInstanceRounds; ++nRound)
        {
            // The order alternates, so that a drift of the machine's speed favours neither.
            bool bSoak = nRound == 0;
            double adBase[c_cInstanceKinds] = {};
            double adServer[c_cInstanceKinds] = {};
            if (nRound % 2 == 0)
            {
                RunInstanceRound(options, false, cInstances, bSoak, adBase);
                RunInstanceRound(options, true, cInstances, bSoak, adServer);
            }
            else
            {
                RunInstanceRound(options, true, cInstances, bSoak, adServer);
                RunInstanceRound(options, false, cInstances, bSoak, adBase);
            }
            for (int k = 0; k < c_cInstanceKinds; ++k)
                if (bSoak || (k != c_nPrivateWorked && k != c_nHandlesWorked))
                    AddRound(instances.figures[k], adServer[k], adBase[k]);
        }
        results.instances.push_back(instances);
    }
}

void PrintInstances(const Options& options, const Results& results)
{
    if (results.instances.empty())
        return;
    printf("\nService instances side by side: N instances, each with a client, against N minimal services; %d rounds, "
           "%d round trips per client and figure, %d requests per instance before the worked samples.\n",
           options.nInstanceRounds, options.nInstanceRequests, options.nInstanceSoak);
    printf("Private bytes and handles are means over the instances. The bench driver adds %lu private bytes to a "
           "process that has the plus library (which adds %lu).\n\n",
           static_cast<unsigned long>(results.cbDriverPrivate), static_cast<unsigned long>(results.cbPlusPrivate));
    printf("%-40s %-24s %12s %12s %22s %14s\n", "Figure", "Baseline", "baseline", "figure", "ratio [min .. max]",
           "target");
    for (const InstanceFigures& instances : results.instances)
        for (const Figure& figure : instances.figures)
        {
            char szName[72];
            snprintf(szName, sizeof szName, "%s (%s)", figure.szName, figure.szUnit);
            PrintFigureRow(figure, szName, 40, 24, 14);
        }
    if (results.instances.size() < 2)
        return;
    printf("\nGrowth per instance from N = %d to N = %d (the start of all divided by N): median at %d / median at %d\n",
           results.instances.front().cInstances, results.instances.back().cInstances,
           results.instances.back().cInstances, results.instances.front().cInstances);
    printf("%-30s %10s %10s %10s\n", "Figure", "minimal", "XEDASVR", "target");
    for (int k = 0; k < c_cInstanceKinds; ++k)
    {
        Growth growth = GrowthOf(results, k);
        bool bMet = growth.dXedasvr <= c_dGrowthTarget && growth.dMinimal <= c_dGrowthTarget;
        printf("%-30s %10.3f %10.3f %7s%s\n", c_aInstanceKinds[k].szName, growth.dMinimal, growth.dXedasvr, "<= 1.20",
               bMet ? "" : " !");
    }
}

void WriteInstancesJson(FILE* pFile, const Options& options, const Results& results)
{
    fprintf(pFile, "  \"instances\": {\"counts\": [");
    for (size_t i = 0; i < options.anInstances.size(); ++i)
        fprintf(pFile, "%s%d", i ? ", " : "", options.anInstances[i]);
    fprintf(pFile, "], \"rounds\": %d, \"requests\": %d, \"soak\": %d, \"plus_private_bytes\": %lu, "
                   "\"driver_private_bytes\": %lu,\n   \"figures\": [\n",
            options.nInstanceRounds, options.nInstanceRequests, options.nInstanceSoak,
            static_cast<unsigned long>(results.cbPlusPrivate), static_cast<unsigned long>(results.cbDriverPrivate));
    for (size_t n = 0; n < results.instances.size(); ++n)
        for (size_t i = 0; i < results.instances[n].figures.size(); ++i)
            WriteFigure(pFile, results.instances[n].figures[i],
                        n + 1 < results.instances.size() || i + 1 < results.instances[n].figures.size());
    fprintf(pFile, "   ],\n   \"growth\": [\n");
    for (int k = 0; results.instances.size() > 1 && k < c_cInstanceKinds; ++k)
    {
        Growth growth = GrowthOf(results, k);
        fprintf(pFile, "    {\"name\": \"%s\", \"from\": %d, \"to\": %d, \"xedasvr\": %.4f, \"minimal\": %.4f, "
                       "\"target\": %.2f}%s\n",
                c_aInstanceKinds[k].szName, results.instances.front().cInstances, results.instances.back().cInstances,
                growth.dXedasvr, growth.dMinimal, c_dGrowthTarget, k + 1 < c_cInstanceKinds ? "," : "");
    }
    fprintf(pFile, "  ]}");
}

} // namespace xeda_bench
