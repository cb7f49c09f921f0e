// The client library's figures: Echo and Invoke round trips of its 32- and 64-bit bench clients
// (each a process of its own, with a local server of its own) against the raw message client
// in this process, and against each other; and the recovery from a crash to the answer of the
// next call against a fresh local start.
#include "process.h"
#include "xedabench.h"
#include "xedaclient.h"

namespace xeda_bench
{
namespace
{

const DWORD c_dwClientTimeout = 600000; // a client's whole run, at the largest counts

struct ClientTimes
{
    CallTimes echo;
    CallTimes invoke;
};

// One run of a bench client, szProgram relative to this program's folder, and the times it printed.
ClientTimes RunClient(const char* szProgram, int n)
{
    char szPath[MAX_PATH];
    char szServer[MAX_PATH];
    char szCount[16];
    snprintf(szPath, sizeof szPath, "%s\\%s", g_szBinDir, szProgram);
    snprintf(szServer, sizeof szServer, "%s\\XEDASVR.exe", g_szBinDir);
    snprintf(szCount, sizeof szCount, "%d", n);
    xeda_test::ChildProcess client;
    if (!client.Start({szPath, szServer, g_szBinDir, szCount}))
        Fail("cannot start a bench client");
    if (!client.Wait(c_dwClientTimeout) || client.ExitCode() != 0)
    {
        fprintf(stderr, "%s\n", client.Output().c_str());
        Fail("a bench client failed");
    }
    ClientTimes times;
    if (sscanf(client.Output().c_str(), "echo %lf %lf %lf invoke %lf %lf %lf", &times.echo.dMean, &times.echo.dMedian,
               &times.echo.dP99, &times.invoke.dMean, &times.invoke.dMedian, &times.invoke.dP99) != 6)
        Fail("a bench client's figures cannot be read");
    return times;
}

void Expect(int32_t nResult, int32_t nExpected, xeda::Connection& connection, const char* szWhat)
{
    if (nResult != nExpected)
    {
        fprintf(stderr, "%s\n", connection.ErrorText().c_str());
        Fail(szWhat);
    }
}

void RunRecovery(const Options& options, Results& results)
{
    Figure figure = NewFigure("Recovery, crash to answer", "fresh local start", 1.3);
    std::string result;
    // One round first, not counted: it loads the programs into the file cache.
    for (int nRound = -1; nRound < options.nStarts; ++nRound)
    {
        xeda::Connection connection;
        Expect(connection.SetOption(XEDA_OPTION_REPLAY_INIT, 1), XEDA_OK, connection, "cannot set an option");
        // Version value 1, as StartXedasvr gives. Both spans end with the answer of an Invoke by a
        // server that has had Init.
        double dStart = Now();
        Expect(connection.OpenLocal(c_szDriver, g_szBinDir, 1), XEDA_OK, connection,
               "cannot start a local server");
        Expect(connection.Init(), XEDA_OK, connection, "Init failed");
        Expect(connection.Invoke("callback 0", result), XEDA_OK, connection, "Invoke failed");
        double dFresh = (Now() - dStart) * 1e6;
        dStart = Now();
        Expect(connection.Invoke("exit", result), XEDA_E_SERVER_ENDED, connection, "the crash was not reported");
        Expect(connection.Invoke("callback 0", result), XEDA_STATE_LOST, connection, "no new server answered");
        double dRecovery = (Now() - dStart) * 1e6;
        Expect(connection.Shutdown(), XEDA_OK, connection, "Shutdown failed");
        if (nRound >= 0)
            AddRound(figure, dRecovery, dFresh);
    }
    results.figures.push_back(figure);
}

} // namespace

void RunLibrary(const Options& options, Results& results)
{
    Server server;
    StartXedasvr(server);
    server.Connect();
    server.Transact(MakeMessage("XEDA_Driver", "Init", ""), XEDAPROTO_HEADER_BYTES);
    const PipeMessage echo = MakeMessage("XEDA_Server", "Echo", "benchmark");
    const PipeMessage invoke = MakeMessage("XEDA_Driver", "Invoke", "callback 0");
    const DWORD cbInvoke = XEDAPROTO_HEADER_BYTES + sizeof "callback 0";

    Figure echo32 = NewFigure("Library Echo, 32-bit", "raw Echo", 1.05);
    Figure invoke32 = NewFigure("Library Invoke, 32-bit", "raw Invoke", 1.05);
    Figure echo64 = NewFigure("Library Echo, 64-bit", "library Echo, 32-bit", 1.05);
    Figure invoke64 = NewFigure("Library Invoke, 64-bit", "library Invoke, 32-bit", 1.05);
    int n = options.nRequests;
    TimeRequests(server, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n / 10 + 1);
    for (int nRound = 0; nRound < options.nRounds; ++nRound)
    {
        ClientTimes raw;
        ClientTimes client32;
        ClientTimes client64;
        auto runRaw = [&] {
            raw.echo = TimeRequests(server, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
            raw.invoke = TimeRequests(server, invoke, cbInvoke, c_cbInvokeReply, n);
        };
        // The order turns round each round, so that a drift of the machine's speed favours none.
        if (nRound % 2 == 0)
        {
            runRaw();
            client32 = RunClient("xedabench_client.exe", n);
            client64 = RunClient("..\\bin64\\xedabench_client.exe", n);
        }
        else
        {
            client64 = RunClient("..\\bin64\\xedabench_client.exe", n);
            client32 = RunClient("xedabench_client.exe", n);
            runRaw();
        }
        AddRound(echo32, client32.echo, raw.echo.dMean);
        AddRound(invoke32, client32.invoke, raw.invoke.dMean);
        AddRound(echo64, client64.echo, client32.echo.dMean);
        AddRound(invoke64, client64.invoke, client32.invoke.dMean);
    }
    server.Stop(true);
    for (const Figure* pFigure : {&echo32, &invoke32, &echo64, &invoke64})
        results.figures.push_back(*pFigure);
    RunRecovery(options, results);
}

} // namespace xeda_bench
