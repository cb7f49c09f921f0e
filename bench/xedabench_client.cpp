// The benchmark's client of the client library, built as a 32-bit and as a 64-bit program:
// it starts a local XEDASVR with the bench driver, times n Echo and n Invoke round trips and
// prints for each its mean, median and 99th percentile in microseconds, which xedabench reads.
//   xedabench_client <XEDASVR.exe> <driver folder> <n>
#include "xedaclient.h"
#include "call_times.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

namespace
{

LARGE_INTEGER g_liFrequency;

double Now()
{
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) / static_cast<double>(g_liFrequency.QuadPart);
}

int Fail(xeda::Connection& connection, const char* szWhat)
{
    fprintf(stderr, "xedabench_client: %s: %s\n", szWhat, connection.ErrorText().c_str());
    return 1;
}

// Times n calls of request; false when one fails.
template <class Request>
bool TimeCalls(int n, Request request, xeda_bench::CallTimes& times)
{
    std::vector<double> adCalls;
    adCalls.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        double dStart = Now();
        if (request() != XEDA_OK)
            return false;
        adCalls.push_back((Now() - dStart) * 1e6);
    }
    times = xeda_bench::CallTimesOf(adCalls);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int n = argc == 4 ? atoi(argv[3]) : 0;
    if (n < 1)
    {
        fprintf(stderr, "usage: xedabench_client <XEDASVR.exe> <driver folder> <round trips>\n");
        return 2;
    }
    QueryPerformanceFrequency(&g_liFrequency);
    xeda::Connection connection;
    // Version value 1, as xedabench starts its own servers.
    if (connection.SetServerPath(argv[1]) != XEDA_OK ||
        connection.OpenLocal("XEDA_BenchDriver.dll", argv[2], 1) != XEDA_OK)
        return Fail(connection, "cannot start the server");
    if (connection.Init() != XEDA_OK)
        return Fail(connection, "Init failed");

    xeda_connection* p = connection.Get();
    char szEcho[XEDAPROTO_MESSAGE_BYTES];
    char szResult[XEDAPROTO_MAX_RESULT + 1];
    auto echo = [&] { return xeda_echo(p, "benchmark", szEcho, sizeof szEcho); };
    auto invoke = [&] { return xeda_invoke(p, "callback 0", nullptr, nullptr, szResult, sizeof szResult); };
    xeda_bench::CallTimes echoTimes;
    xeda_bench::CallTimes invokeTimes;
    // A first pass warms up both ends; it is not counted.
    if (!TimeCalls(n / 10 + 1, echo, echoTimes) || !TimeCalls(n, echo, echoTimes))
        return Fail(connection, "Echo failed");
    if (!TimeCalls(n, invoke, invokeTimes))
        return Fail(connection, "Invoke failed");
    if (connection.Shutdown() != XEDA_OK)
        return Fail(connection, "Shutdown failed");
    printf("echo %.4f %.4f %.4f\ninvoke %.4f %.4f %.4f\n", echoTimes.dMean, echoTimes.dMedian, echoTimes.dP99,
           invokeTimes.dMean, invokeTimes.dMedian, invokeTimes.dP99);
    return 0;
}
