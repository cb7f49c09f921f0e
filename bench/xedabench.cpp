// Benchmark of XEDASVR: each figure is timed side by side with its baseline in the same run,
// in rounds, and given as the median ratio with the smallest and largest ratio of the rounds.
// The memory and handle samples of a long connection show whether the server grows with work.
// Prints a table and writes the same figures as JSON.
#include "XEDASVR_Driver.h"
#include "xedaproto.h"
#include "handle_owner.h"
#include "pipe_client.h"
#include "process.h"
#include "stop_trace.h"

#include <winternl.h>

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

const char c_szDriver[] = "XEDA_BenchDriver.dll";
const DWORD c_cbInvokeReply = XEDAPROTO_HEADER_BYTES + 101; // the bench driver's 100-character result
const int c_anCallbacks[] = {1, 10, 100};
const int c_cSoakSamples = 10;

struct Options
{
    int nRounds = 5;
    int nRequests = 2000;    // round trips per figure and round
    int nStarts = 5;         // start-ups of each program, and rounds of the service figures
    int nSoak = 100000;      // requests of the long connection
    int nCalls = 1000000;    // guarded calls per round of the microbenchmark
    int nValidations = 3;    // runs of xedacheck at each level
    std::vector<int> anInstances = {1, 8, 32}; // service instances side by side
    int nInstanceRounds = 3;
    int nInstanceRequests = 200; // round trips of each client per figure and round
    int nInstanceSoak = 10000;   // requests of each instance before its second memory sample
    int nStopTrace = 0;          // stops of each trace build; when set, the benchmark runs only these
    const char* szJson = nullptr;
};

char g_szBinDir[MAX_PATH];
LARGE_INTEGER g_liFrequency;

[[noreturn]] void Fail(const char* szWhat)
{
    fprintf(stderr, "xedabench: %s (error %lu)\n", szWhat, GetLastError());
    exit(1);
}

double Now()
{
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) / static_cast<double>(g_liFrequency.QuadPart);
}

PipeMessage MakeMessage(const char* szClass, const char* szMethod, const char* szText)
{
    PipeMessage message;
    memset(&message, 0, sizeof message);
    snprintf(message.szClass, sizeof message.szClass, "%s", szClass);
    snprintf(message.szMethod, sizeof message.szMethod, "%s", szMethod);
    snprintf(message.invoke.szInstruction, sizeof message.invoke.szInstruction, "%s", szText);
    return message;
}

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
    double Start(const char* szProgram, const char* szArguments)
    {
        static int s_nStart = 0;
        char szEvent[64];
        snprintf(szEvent, sizeof szEvent, "xedabench-%lu-%d", GetCurrentProcessId(), ++s_nStart);
        KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, szEvent));
        if (!ready)
            Fail("cannot create the ready event");
        char szCommand[3 * MAX_PATH + 128];
        snprintf(szCommand, sizeof szCommand, "\"%s\\%s\" %s %s", g_szBinDir, szProgram, szArguments, szEvent);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        double dStart = Now();
        if (!CreateProcessA(nullptr, szCommand, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                            &process))
            Fail("cannot start a server");
        m_process.Reset(process.hProcess);
        m_dwProcessId = process.dwProcessId;
        KernelHandle thread(process.hThread);
        HANDLE ahWait[] = {ready.Get(), m_process.Get()};
        DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, 120000);
        double dReady = Now() - dStart;
        if (dwWait != WAIT_OBJECT_0)
            Fail("a server ended or hung before it was ready");
        return dReady;
    }

    // A service's process, started by the service control manager: Stop waits for its end too.
    void Adopt(DWORD dwProcessId)
    {
        m_process.Reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, dwProcessId));
        if (!m_process)
            Fail("cannot open a service's process");
        m_dwProcessId = dwProcessId;
    }

    // Opens pipe n; false, with the system's error code, when it cannot be opened.
    bool Open(DWORD dwPipe) { return m_client.Open(dwPipe) == 1; }

    void Connect()
    {
        if (!Open(m_dwProcessId))
            Fail("cannot open a server's pipe");
    }

    void Send(const void* pMessage, DWORD cbMessage)
    {
        if (m_client.Send(pMessage, cbMessage) == -1)
            Fail("a write to the pipe failed");
    }

    // One request and its reply; callback messages that come first are answered at once.
    DWORD Transact(const PipeMessage& request, DWORD cbRequest)
    {
        int cbReply = m_client.Transact(&request, cbRequest, m_reply, AnswerAtOnce, nullptr);
        if (cbReply == -1)
            Fail("a request through the pipe failed");
        return static_cast<DWORD>(cbReply);
    }

    // Closes the client's end of the pipe, which ends the server's connection.
    void Disconnect() { m_client.Disconnect(); }

    // Ends the connection ("Shutdown" for XEDASVR, the pipe closed for the baseline) and the process.
    void Stop(bool bShutdown = false)
    {
        if (bShutdown && m_client.Connected())
        {
            PipeMessage shutdown = MakeMessage("XEDA_Server", "Shutdown", "");
            Send(&shutdown, XEDAPROTO_HEADER_BYTES);
        }
        Disconnect();
        if (m_process)
        {
            if (WaitForSingleObject(m_process.Get(), 30000) != WAIT_OBJECT_0)
                TerminateProcess(m_process.Get(), 1);
            m_process.Reset();
        }
    }

    DWORD ProcessId() const { return m_dwProcessId; }

private:
    static int AnswerAtOnce(const PipeMessage&, int, PipeMessage& answer, void*)
    {
        answer = c_answer;
        return static_cast<int>(XEDAPROTO_ECHO_BYTES);
    }

    static const PipeMessage c_answer;
    KernelHandle m_process;
    DWORD m_dwProcessId = 0;
    PipeClient m_client;
    PipeMessage m_reply;
};

const PipeMessage Server::c_answer = MakeMessage("XEDA_Callback", "Answer", "at once");

double StartXedasvr(Server& server)
{
    char szArguments[2 * MAX_PATH + 64];
    snprintf(szArguments, sizeof szArguments, "-l 1 \"%s\" %s \"%s\"", g_szBinDir, c_szDriver, g_szBinDir);
    return server.Start("XEDASVR.exe", szArguments);
}

double StartBaseline(Server& server)
{
    return server.Start("xedabench_pipe.exe", "");
}

// Microseconds per round trip of n requests, each checked for its reply's length.
double TimeRequests(Server& server, const PipeMessage& request, DWORD cbRequest, DWORD cbExpected, int n)
{
    double dStart = Now();
    for (int i = 0; i < n; ++i)
        if (server.Transact(request, cbRequest) != cbExpected && cbExpected != 0)
            Fail("a reply has the wrong length");
    return (Now() - dStart) * 1e6 / n;
}

struct Spread
{
    double dMedian;
    double dMin;
    double dMax;
};

Spread SpreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double dMedian = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {dMedian, values.front(), values.back()};
}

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
};

// Medians over the rounds.
bool TargetMet(const Figure& figure)
{
    if (figure.dAllowance >= 0)
        return SpreadOf(figure.adFigure).dMedian <= SpreadOf(figure.adBaseline).dMedian + figure.dAllowance;
    return figure.dTarget <= 0 || SpreadOf(figure.adRatio).dMedian <= figure.dTarget;
}

void FormatTarget(const Figure& figure, char (&szTarget)[32])
{
    if (figure.dAllowance >= 0)
        snprintf(szTarget, sizeof szTarget, "<= +%.0f KB%s", figure.dAllowance / 1024, TargetMet(figure) ? "" : " !");
    else if (figure.dTarget > 0)
        snprintf(szTarget, sizeof szTarget, "<= %.2f%s", figure.dTarget, TargetMet(figure) ? "" : " !");
    else
        snprintf(szTarget, sizeof szTarget, "-");
}

struct MemorySample
{
    int nRequests;
    SIZE_T cbPrivate;
    SIZE_T cbWorkingSet;
    DWORD cHandles;
};

// The handles in use by a process, counted one by one, since Wine's process list gives the size of
// its handle table instead. Handles take the lowest free slots, so a long run of free ones ends them.
DWORD CountHandlesOf(DWORD dwProcessId)
{
    const ULONG_PTR c_cFreeSlotsPastTheLast = 1024;
    KernelHandle process(OpenProcess(PROCESS_DUP_HANDLE, FALSE, dwProcessId));
    if (!process)
        Fail("a process cannot be opened to count its handles");
    DWORD cHandles = 0;
    for (ULONG_PTR nValue = 4, cFreeRun = 0; cFreeRun < c_cFreeSlotsPastTheLast; nValue += 4)
    {
        KernelHandle copy;
        if (!DuplicateHandle(process.Get(), reinterpret_cast<HANDLE>(nValue), GetCurrentProcess(), copy.Put(), 0,
                             FALSE, DUPLICATE_SAME_ACCESS) &&
            GetLastError() == ERROR_INVALID_HANDLE)
        {
            ++cFreeRun;
            continue;
        }
        ++cHandles;
        cFreeRun = 0;
    }
    return cHandles;
}

// Memory is read from the system's process list rather than with GetProcessMemoryInfo: Wine
// answers that with zeros for another process, while the list carries its private (page-file)
// bytes there as on Windows.
MemorySample SampleOf(DWORD dwProcessId, int nRequests)
{
    typedef LONG(NTAPI * QuerySystemInformation)(ULONG, void*, ULONG, ULONG*);
    static const auto pfnQuery = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    const ULONG c_nSystemProcessInformation = 5;
    const LONG c_nInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    if (!pfnQuery)
        Fail("no NtQuerySystemInformation");
    std::vector<BYTE> list(256 * 1024);
    ULONG cbNeeded = 0;
    LONG nStatus;
    while ((nStatus = pfnQuery(c_nSystemProcessInformation, list.data(), static_cast<ULONG>(list.size()),
                               &cbNeeded)) == c_nInfoLengthMismatch)
        list.resize(std::max<size_t>(list.size() * 2, cbNeeded));
    if (nStatus < 0)
        Fail("the process list cannot be read");
    for (size_t offset = 0;;)
    {
        const auto* pProcess = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(list.data() + offset);
        if (reinterpret_cast<ULONG_PTR>(pProcess->UniqueProcessId) == dwProcessId)
            return {nRequests, pProcess->VirtualMemoryCounters.PagefileUsage,
                    pProcess->VirtualMemoryCounters.WorkingSetSize, CountHandlesOf(dwProcessId)};
        if (pProcess->NextEntryOffset == 0)
            Fail("the server is not in the process list");
        offset += pProcess->NextEntryOffset;
    }
}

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
// figure per row of c_aInstanceKinds.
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

void AddRound(Figure& figure, double dFigure, double dBaseline)
{
    figure.adFigure.push_back(dFigure);
    figure.adBaseline.push_back(dBaseline);
    figure.adRatio.push_back(dFigure / dBaseline);
}

Figure NewFigure(const char* szName, const char* szBaseline, double dTarget)
{
    Figure figure;
    snprintf(figure.szName, sizeof figure.szName, "%s", szName);
    snprintf(figure.szBaseline, sizeof figure.szBaseline, "%s", szBaseline);
    figure.dTarget = dTarget;
    return figure;
}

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
        double dBaseline = 0;
        double dEcho = 0;
        if (nRound % 2 == 0)
        {
            dBaseline = TimeRequests(baseline, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
            dEcho = TimeRequests(server, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
        }
        else
        {
            dEcho = TimeRequests(server, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
            dBaseline = TimeRequests(baseline, echo, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, n);
        }
        AddRound(echoFigure, dEcho, dBaseline);

        const PipeMessage invoke = MakeMessage("XEDA_Driver", "Invoke", "callback 0");
        DWORD cbInvoke = XEDAPROTO_HEADER_BYTES + static_cast<DWORD>(strlen(invoke.invoke.szInstruction)) + 1;
        double dInvoke = TimeRequests(server, invoke, cbInvoke, c_cbInvokeReply, n);
        AddRound(invokeFigure, dInvoke, dEcho);

        for (size_t i = 0; i < callbackFigures.size(); ++i)
        {
            int k = c_anCallbacks[i];
            char szInstruction[32];
            snprintf(szInstruction, sizeof szInstruction, "callback %d", k);
            const PipeMessage call = MakeMessage("XEDA_Driver", "Invoke", szInstruction);
            DWORD cbCall = XEDAPROTO_HEADER_BYTES + static_cast<DWORD>(strlen(szInstruction)) + 1;
            // About n callbacks in all, whatever k is.
            double dCall = TimeRequests(server, call, cbCall, c_cbInvokeReply, std::max(1, n / k));
            AddRound(callbackFigures[i], (dCall - dInvoke) / k, dEcho);
        }

        // Every refusal writes an event-log report: a quarter of n keeps the log small.
        double dRefused = TimeRequests(server, refused, XEDAPROTO_ECHO_BYTES, 0, std::max(1, n / 4));
        AddRound(refusedFigure, dRefused, dEcho);
    }
    server.Stop(true);
    baseline.Stop();

    results.figures.push_back(echoFigure);
    results.figures.push_back(invokeFigure);
    for (const Figure& figure : callbackFigures)
        results.figures.push_back(figure);
    results.figures.push_back(refusedFigure);
}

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

// ---------------------------------------------------------------------------------------------
// Service instances, started and stopped through the service control manager: XEDASVR
// installed with "-i", against the baseline program run as a service whose name ends in the
// same instance number, so that both serve on the same pipe. Both get the bench driver's start
// arguments. The records are removed at the end, and at exit after a failure.

// Instance i is 9101 + 2i: odd, so that no process id (a multiple of 4) names the same pipe.
// The single-service figures use instance 0.
const int c_nInstance = 9101;
const int c_cMaxInstances = 64;
const DWORD c_dwDriverCallMs = 200;
const DWORD c_dwServiceWaitMs = 60000;


SC_HANDLE OpenManager()
{
    return OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
}

bool QueryStatus(SC_HANDLE hService, SERVICE_STATUS_PROCESS& status)
{
    DWORD cbNeeded = 0;
    return QueryServiceStatusEx(hService, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &cbNeeded) != FALSE;
}

// Polls every millisecond until the service is in dwState; false when it stops short of it, a
// query fails, or dwMilliseconds pass.
bool WaitForState(SC_HANDLE hService, DWORD dwState, DWORD dwMilliseconds)
{
    DWORD dwStart = GetTickCount();
    SERVICE_STATUS_PROCESS status = {};
    while (QueryStatus(hService, status) && status.dwCurrentState != dwState)
    {
        if (status.dwCurrentState == SERVICE_STOPPED || GetTickCount() - dwStart > dwMilliseconds)
            return false;
        Sleep(1);
    }
    return status.dwCurrentState == dwState;
}

// Stops the service if it runs (ending its process when the stop does not come) and deletes
// the record. Runs at exit too, so it reports nothing and never fails.
void RemoveService(SC_HANDLE hManager, const char* szName)
{
    ServiceHandle service(OpenServiceA(hManager, szName, SERVICE_ALL_ACCESS));
    if (!service.Get())
        return;
    SERVICE_STATUS_PROCESS status = {};
    if (QueryStatus(service.Get(), status) && status.dwCurrentState != SERVICE_STOPPED)
    {
        SERVICE_STATUS ignored;
        ControlService(service.Get(), SERVICE_CONTROL_STOP, &ignored);
        KernelHandle process(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, status.dwProcessId));
        if (!WaitForState(service.Get(), SERVICE_STOPPED, 30000) && process)
            TerminateProcess(process.Get(), 1);
        if (process)
            WaitForSingleObject(process.Get(), 30000);
    }
    DeleteService(service.Get());
}

int InstanceNumber(int nIndex)
{
    return c_nInstance + 2 * nIndex;
}

// The service names of instance i: XEDASVR's, as "-i" forms it, and the baseline's.
struct InstanceNames
{
    char szXedasvr[96];
    char szBaseline[96];
    explicit InstanceNames(int nIndex)
    {
        snprintf(szXedasvr, sizeof szXedasvr, "Quendo XEDA Service - %d", InstanceNumber(nIndex));
        snprintf(szBaseline, sizeof szBaseline, "xedabench baseline service - %d", InstanceNumber(nIndex));
    }
};

// The trace builds' records (--stop-trace), on instance 0's pipe.
const char c_szTraceXedasvr[] = "xedabench trace XEDASVR - 9101";
const char c_szTraceBaseline[] = "xedabench trace baseline - 9101";

// Every record that a run may make, so that a killed run's records go too.
void RemoveServices()
{
    ServiceHandle manager(OpenManager());
    if (!manager.Get())
        return;
    RemoveService(manager.Get(), c_szTraceXedasvr);
    RemoveService(manager.Get(), c_szTraceBaseline);
    for (int i = 0; i < c_cMaxInstances; ++i)
    {
        InstanceNames names(i);
        RemoveService(manager.Get(), names.szXedasvr);
        RemoveService(manager.Get(), names.szBaseline);
    }
}

// "XEDASVR.exe -i <n>", as an administrator installs an instance; its key wait after the
// banner gets its key from standard input.
void InstallXedasvr(int nIndex)
{
    xeda_test::ChildProcess installer;
    if (!installer.Start({std::string(g_szBinDir) + "\\XEDASVR.exe", "-i", std::to_string(InstanceNumber(nIndex))}) ||
        !installer.Wait(c_dwServiceWaitMs) || installer.ExitCode() != 0)
    {
        fputs(installer.Output().c_str(), stderr);
        Fail("XEDASVR -i failed");
    }
}

// A record that runs a program of the benchmark's folder with "-s".
void CreateServiceRecord(const char* szName, const char* szProgram)
{
    ServiceHandle manager(OpenManager());
    char szCommand[MAX_PATH + 64];
    snprintf(szCommand, sizeof szCommand, "\"%s\\%s\" -s", g_szBinDir, szProgram);
    ServiceHandle service;
    if (manager.Get())
        service.Reset(CreateServiceA(manager.Get(), szName, szName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, szCommand, nullptr, nullptr, nullptr,
                                     nullptr, nullptr));
    if (!service.Get())
        Fail("cannot create a service record");
}

class Service
{
public:
    explicit Service(const char* szName) : m_manager(OpenManager())
    {
        if (m_manager.Get())
            m_service.Reset(OpenServiceA(m_manager.Get(), szName, SERVICE_ALL_ACCESS));
        if (!m_service.Get())
            Fail("cannot open a service");
    }

    void Start()
    {
        const char* apszArguments[] = {"1", g_szBinDir, c_szDriver, g_szBinDir};
        if (!StartServiceA(m_service.Get(), 4, apszArguments))
            Fail("cannot start a service");
    }

    void WaitFor(DWORD dwState)
    {
        if (!WaitForState(m_service.Get(), dwState, c_dwServiceWaitMs))
            Fail("a service did not reach the state awaited");
    }

    bool Stopped()
    {
        SERVICE_STATUS_PROCESS status = {};
        return !QueryStatus(m_service.Get(), status) || status.dwCurrentState == SERVICE_STOPPED;
    }

    DWORD ProcessId()
    {
        SERVICE_STATUS_PROCESS status = {};
        if (!QueryStatus(m_service.Get(), status) || status.dwProcessId == 0)
            Fail("a service has no process");
        return status.dwProcessId;
    }

    // Sends the stop control and gives the seconds from it (or from dFrom, when given) until
    // the status is stopped.
    double TimeStop(double dFrom = 0)
    {
        StopMoments moments = Stop();
        return moments.dStopped - (dFrom == 0 ? moments.dSent : dFrom);
    }

    struct StopMoments
    {
        double dSent;     // the stop control goes out
        double dAnswered; // ControlService has returned
        double dStopped;  // the manager's notification of the stopped status has come
    };

    // Sends the stop control and waits for the stopped status. The manager's notification of
    // it marks the moment: a poll would add its interval, and its queries would compete with
    // the stopping service for the manager.
    StopMoments Stop()
    {
        bool bStopped = false;
        SERVICE_NOTIFYW notify = {};
        notify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
        notify.pfnNotifyCallback = OnStopped;
        notify.pContext = &bStopped;
        DWORD dwError = NotifyServiceStatusChangeW(m_service.Get(), SERVICE_NOTIFY_STOPPED, &notify);
        if (dwError != ERROR_SUCCESS)
        {
            SetLastError(dwError);
            Fail("cannot ask for a service's stopped status");
        }
        SERVICE_STATUS status = {};
        StopMoments moments = {};
        moments.dSent = Now();
        // Wine's manager answers 109 when the service process ends before it has answered.
        if (!ControlService(m_service.Get(), SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_BROKEN_PIPE)
            Fail("a stop control failed");
        moments.dAnswered = Now();
        // The notification arrives as an asynchronous procedure call, in an alertable wait.
        DWORD dwStart = GetTickCount();
        while (!bStopped && GetTickCount() - dwStart < c_dwServiceWaitMs)
            SleepEx(c_dwServiceWaitMs, TRUE);
        if (!bStopped)
            Fail("a service did not stop");
        moments.dStopped = Now();
        return moments;
    }

private:
    static void CALLBACK OnStopped(void* pNotify)
    {
        *static_cast<bool*>(static_cast<SERVICE_NOTIFYW*>(pNotify)->pContext) = true;
    }

    ServiceHandle m_manager;
    ServiceHandle m_service;
};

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

// Records for the single-service figures and for the largest number of instances side by side.
void InstallServices(const Options& options)
{
    RemoveServices(); // left behind by a run that was killed
    atexit(RemoveServices);
    int cInstances = std::max(1, *std::max_element(options.anInstances.begin(), options.anInstances.end()));
    for (int i = 0; i < cInstances; ++i)
    {
        InstallXedasvr(i);
        CreateServiceRecord(InstanceNames(i).szBaseline, "xedabench_pipe.exe");
    }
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

// ---------------------------------------------------------------------------------------------
// Service instances side by side: N instances of XEDASVR, each with a client of its own,
// against N minimal services in the same round.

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

// ---------------------------------------------------------------------------------------------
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

typedef int(__cdecl* GetLastErrFunction)();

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

void RunSoak(const Options& options, Results& results)
{
    Server server;
    StartXedasvr(server);
    server.Connect();
    const PipeMessage echo = MakeMessage("XEDA_Server", "Echo", "benchmark");
    const PipeMessage invoke = MakeMessage("XEDA_Driver", "Invoke", "callback 0");
    const PipeMessage call = MakeMessage("XEDA_Driver", "Invoke", "callback 1");
    DWORD cbInvoke = XEDAPROTO_HEADER_BYTES + sizeof "callback 0";
    int nInterval = std::max(1, options.nSoak / c_cSoakSamples);
    results.samples.push_back(SampleOf(server.ProcessId(), 0));
    for (int i = 1; i <= nInterval * c_cSoakSamples; ++i)
    {
        // Of ten requests: five Echo, three Invoke, two Invoke with a callback.
        int nKind = i % 10;
        DWORD cbReply = nKind < 5 ? server.Transact(echo, XEDAPROTO_ECHO_BYTES)
                                  : server.Transact(nKind < 8 ? invoke : call, cbInvoke);
        if (cbReply != (nKind < 5 ? XEDAPROTO_ECHO_BYTES : c_cbInvokeReply))
            Fail("a reply of the long connection has the wrong length");
        if (i % nInterval == 0)
            results.samples.push_back(SampleOf(server.ProcessId(), i));
    }
    server.Stop(true);
}

// xedacheck on the sample driver, timed from its start to its end; each group's time comes
// from its JSON report ("name": "<group>", ... "seconds": <s>).
void RunValidations(const Options& options, Results& results)
{
    const std::string program = std::string(g_szBinDir) + "\\xedacheck.exe";
    const std::string driver = std::string(g_szBinDir) + "\\XEDA_Sample.dll";
    results.validations = {{"standard", nullptr, 60, {}, {}}, {"quick", "--quick", 10, {}, {}}};
    for (Validation& validation : results.validations)
        for (int nRun = 0; nRun < options.nValidations; ++nRun)
        {
            std::vector<std::string> command = {program, "--json"};
            if (validation.szOption)
                command.push_back(validation.szOption);
            command.push_back(driver);
            xeda_test::ChildProcess child;
            double dStart = Now();
            if (!child.Start(command, "") || !child.Wait(600000))
                Fail("xedacheck did not run to its end");
            validation.adSeconds.push_back(Now() - dStart);
            const std::string& report = child.Output();
            if (child.ExitCode() != 0 || report.find("\"result\": \"PASS\"") == std::string::npos)
            {
                fprintf(stderr, "%s\n", report.c_str());
                Fail("xedacheck did not pass the sample driver");
            }
            for (size_t nGroup = 0; nGroup < c_cCheckGroups; ++nGroup)
            {
                size_t nName = report.find(std::string("\"name\": \"") + c_aszCheckGroups[nGroup] + "\"");
                size_t nSeconds = report.find("\"seconds\": ", nName);
                if (nName == std::string::npos || nSeconds == std::string::npos)
                    Fail("xedacheck's report has no time for a group");
                validation.aadGroupSeconds[nGroup].push_back(atof(report.c_str() + nSeconds + 11));
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Output

// One row of a figure table, in the table's column widths.
void PrintFigureRow(const Figure& figure, const char* szName, int cchName, int cchBaseline, int cchTarget)
{
    Spread ratio = SpreadOf(figure.adRatio);
    char szRatio[48];
    snprintf(szRatio, sizeof szRatio, "%.3f [%.3f .. %.3f]", ratio.dMedian, ratio.dMin, ratio.dMax);
    char szTarget[32];
    FormatTarget(figure, szTarget);
    printf("%-*s %-*s %12.1f %12.1f %22s %*s\n", cchName, szName, cchBaseline, figure.szBaseline,
           SpreadOf(figure.adBaseline).dMedian, SpreadOf(figure.adFigure).dMedian, szRatio, cchTarget, szTarget);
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

void PrintTable(const Options& options, const Results& results)
{
    printf("\nXEDASVR benchmark: %d rounds of %d round trips; %d starts and service rounds; %d guarded calls per "
           "round\n",
           options.nRounds, options.nRequests, options.nStarts, options.nCalls);
    printf("Times are medians per operation; ratio = figure / baseline in the same round, median [min .. max].\n\n");
    printf("%-30s %-22s %12s %12s %22s %8s\n", "Figure", "Baseline", "baseline us", "figure us", "ratio [min .. max]",
           "target");
    for (const Figure& figure : results.figures)
        PrintFigureRow(figure, figure.szName, 30, 22, 8);
    PrintInstances(options, results);
    Spread extra = SpreadOf(results.adGuardedExtraNs);
    printf("\nGuarded driver call, in-process: a direct call takes %.1f ns; the guard adds %.1f ns [%.1f .. %.1f] "
           "(target < 200 ns)%s\n",
           SpreadOf(results.adDirectNs).dMedian, extra.dMedian, extra.dMin, extra.dMax, extra.dMedian < 200 ? "" : " !");

    printf("\nxedacheck on the sample driver, seconds: median of %d runs [min .. max], and each group's median\n",
           options.nValidations);
    printf("%-10s %24s", "Level", "whole run");
    for (const char* szGroup : c_aszCheckGroups)
        printf(" %8s", szGroup);
    printf(" %10s\n", "target");
    for (const Validation& validation : results.validations)
    {
        Spread whole = SpreadOf(validation.adSeconds);
        char szWhole[48];
        snprintf(szWhole, sizeof szWhole, "%.1f [%.1f .. %.1f]", whole.dMedian, whole.dMin, whole.dMax);
        printf("%-10s %24s", validation.szLevel, szWhole);
        for (const std::vector<double>& adGroup : validation.aadGroupSeconds)
            printf(" %8.1f", SpreadOf(adGroup).dMedian);
        printf("   <= %.0f s%s\n", validation.dTargetS, whole.dMedian <= validation.dTargetS ? "" : " !");
    }

    printf("\nServer process over one connection of %d requests (Echo, Invoke, Invoke with a callback):\n",
           results.samples.back().nRequests);
    printf("%12s %16s %16s %8s\n", "requests", "private bytes", "working set", "handles");
    for (const MemorySample& sample : results.samples)
        printf("%12d %16lu %16lu %8lu\n", sample.nRequests, static_cast<unsigned long>(sample.cbPrivate),
               static_cast<unsigned long>(sample.cbWorkingSet), sample.cHandles);
    const MemorySample& first = results.samples[1];
    const MemorySample& last = results.samples.back();
    long nPrivateGrowth = static_cast<long>(last.cbPrivate) - static_cast<long>(first.cbPrivate);
    long nHandleGrowth = static_cast<long>(last.cHandles) - static_cast<long>(first.cHandles);
    printf("Growth from the first sample after requests to the last: %ld bytes private (target < 4096), %ld handles "
           "(target 0)%s\n",
           nPrivateGrowth, nHandleGrowth, nPrivateGrowth < 4096 && nHandleGrowth == 0 ? "" : " !");
}

void WriteSpread(FILE* pFile, const char* szName, const std::vector<double>& values)
{
    Spread spread = SpreadOf(values);
    fprintf(pFile, "\"%s\": {\"median\": %.4f, \"min\": %.4f, \"max\": %.4f}", szName, spread.dMedian, spread.dMin,
            spread.dMax);
}

// One figure: its values under "figure_<unit>" and "baseline_<unit>".
void WriteFigure(FILE* pFile, const Figure& figure, bool bMore)
{
    fprintf(pFile, "    {\"name\": \"%s\", \"baseline\": \"%s\", \"target\": %.2f,", figure.szName, figure.szBaseline,
            figure.dTarget);
    if (figure.dAllowance >= 0)
        fprintf(pFile, " \"allowance_bytes\": %.0f,", figure.dAllowance);
    fprintf(pFile, " \"met\": %s,\n     ", TargetMet(figure) ? "true" : "false");
    char szKey[32];
    snprintf(szKey, sizeof szKey, "figure_%s", figure.szUnit);
    WriteSpread(pFile, szKey, figure.adFigure);
    fprintf(pFile, ",\n     ");
    snprintf(szKey, sizeof szKey, "baseline_%s", figure.szUnit);
    WriteSpread(pFile, szKey, figure.adBaseline);
    fprintf(pFile, ",\n     ");
    WriteSpread(pFile, "ratio", figure.adRatio);
    fprintf(pFile, "}%s\n", bMore ? "," : "");
}

void WriteJson(const Options& options, const Results& results)
{
    FILE* pFile = fopen(options.szJson, "w");
    if (!pFile)
        Fail("cannot write the JSON file");
    fprintf(pFile, "{\n  \"rounds\": %d, \"requests\": %d, \"starts\": %d, \"soak\": %d, \"calls\": %d,\n",
            options.nRounds, options.nRequests, options.nStarts, options.nSoak, options.nCalls);
    fprintf(pFile, "  \"figures\": [\n");
    for (size_t i = 0; i < results.figures.size(); ++i)
        WriteFigure(pFile, results.figures[i], i + 1 < results.figures.size());
    fprintf(pFile, "  ],\n  \"instances\": {\"counts\": [");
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
    fprintf(pFile, "  ]},\n  \"guarded_call\": {");
    WriteSpread(pFile, "direct_ns", results.adDirectNs);
    fprintf(pFile, ", ");
    WriteSpread(pFile, "extra_ns", results.adGuardedExtraNs);
    fprintf(pFile, ", \"target_ns\": 200},\n  \"server_samples\": [\n");
    for (size_t i = 0; i < results.samples.size(); ++i)
    {
        const MemorySample& sample = results.samples[i];
        fprintf(pFile, "    {\"requests\": %d, \"private_bytes\": %lu, \"working_set\": %lu, \"handles\": %lu}%s\n",
                sample.nRequests, static_cast<unsigned long>(sample.cbPrivate),
                static_cast<unsigned long>(sample.cbWorkingSet), sample.cHandles,
                i + 1 < results.samples.size() ? "," : "");
    }
    fprintf(pFile, "  ],\n  \"validations\": [\n");
    for (size_t i = 0; i < results.validations.size(); ++i)
    {
        const Validation& validation = results.validations[i];
        fprintf(pFile, "    {\"level\": \"%s\", \"target_s\": %.0f, ", validation.szLevel, validation.dTargetS);
        WriteSpread(pFile, "seconds", validation.adSeconds);
        fprintf(pFile, ",\n     \"groups\": {");
        for (size_t nGroup = 0; nGroup < c_cCheckGroups; ++nGroup)
        {
            fprintf(pFile, "%s", nGroup ? ", " : "");
            WriteSpread(pFile, c_aszCheckGroups[nGroup], validation.aadGroupSeconds[nGroup]);
        }
        fprintf(pFile, "}}%s\n", i + 1 < results.validations.size() ? "," : "");
    }
    fprintf(pFile, "  ]\n}\n");
    if (fclose(pFile) != 0)
        Fail("cannot write the JSON file");
}

// "1,8,32": each count from 1 to c_cMaxInstances.
bool ParseInstances(const char* szList, std::vector<int>& anInstances)
{
    anInstances.clear();
    for (const char* p = szList;; ++p)
    {
        char* pEnd = nullptr;
        long nCount = strtol(p, &pEnd, 10);
        if (pEnd == p || nCount < 1 || nCount > c_cMaxInstances)
            return false;
        anInstances.push_back(static_cast<int>(nCount));
        p = pEnd;
        if (*p == '\0')
            return true;
        if (*p != ',')
            return false;
    }
}

// The options that take a count of 1 or more.
struct CountOption
{
    const char* szName;
    int Options::*pnValue;
};

const CountOption c_aCountOptions[] = {
    {"--rounds", &Options::nRounds},
    {"--requests", &Options::nRequests},
    {"--starts", &Options::nStarts},
    {"--soak", &Options::nSoak},
    {"--calls", &Options::nCalls},
    {"--instance-rounds", &Options::nInstanceRounds},
    {"--instance-requests", &Options::nInstanceRequests},
    {"--instance-soak", &Options::nInstanceSoak},
    {"--stop-trace", &Options::nStopTrace},
    {"--validations", &Options::nValidations},
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* szOption = argv[i];
        if (strcmp(szOption, "--quick") == 0)
        {
            options.nRounds = 1;
            options.nRequests = 20;
            options.nStarts = 1;
            options.nSoak = 100;
            options.nCalls = 1000;
            options.nValidations = 1;
            options.anInstances = {2};
            options.nInstanceRounds = 1;
            options.nInstanceRequests = 20;
            options.nInstanceSoak = 100;
            continue;
        }
        if (i + 1 == argc)
            return false;
        const char* szValue = argv[++i];
        int nValue = atoi(szValue);
        if (strcmp(szOption, "--json") == 0)
            options.szJson = szValue;
        else if (strcmp(szOption, "--instances") == 0)
        {
            if (!ParseInstances(szValue, options.anInstances))
                return false;
        }
        else
        {
            const CountOption* pOption =
                std::find_if(std::begin(c_aCountOptions), std::end(c_aCountOptions),
                             [&](const CountOption& option) { return strcmp(option.szName, szOption) == 0; });
            if (nValue < 1 || pOption == std::end(c_aCountOptions))
                return false;
            options.*(pOption->pnValue) = nValue;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        fprintf(stderr, "usage: xedabench [--quick] [--rounds N] [--requests N] [--starts N] [--soak N] [--calls N] "
                        "[--validations N] [--instances N,N,...] [--instance-rounds N] [--instance-requests N] "
                        "[--instance-soak N] [--stop-trace N] [--json FILE]\n");
        return 2;
    }
    QueryPerformanceFrequency(&g_liFrequency);
    DWORD cchModule = GetModuleFileNameA(nullptr, g_szBinDir, sizeof g_szBinDir);
    char* pSlash = strrchr(g_szBinDir, '\\');
    if (cchModule == 0 || cchModule >= sizeof g_szBinDir || !pSlash)
        Fail("cannot find the program's folder");
    *pSlash = '\0';

    if (options.nStopTrace > 0)
    {
        RunStopTrace(options);
        return 0;
    }
    Results results;
    try
    {
        RunRoundTrips(options, results);
        RunStarts(options, results);
        InstallServices(options);
        RunServices(options, results);
        RunInstances(options, results);
        RemoveServices();
        RunGuardedCalls(options, results);
        RunSoak(options, results);
        RunValidations(options, results);
    }
    catch (unsigned long dwError)
    {
        SetLastError(dwError);
        Fail("the bench driver cannot be bound");
    }
    PrintTable(options, results);
    if (options.szJson)
        WriteJson(options, results);
    return 0;
}
