// Local mode: a client starts the server as its own child, which serves one connection on
// the pipe named after its process id and tells the client through a named event when the
// pipe and the driver are ready. Also the service instances: installation, removal, runtime,
// and the debug console that starts an instance and times echo round trips.
#include "XEDASVR_Service.h"

#include "XEDASVR.h"
#include "XEDASVR_Server.h"
#include "diagnostics.h"
#include "fault_dump.h"
#include "handle_owner.h"
#include "hang_dump.h"
#include "stop_trace.h"

#include <inttypes.h>
#include <new>
#include <stdio.h>
#include <string.h>

namespace
{

void SetNormalPriority()
{
    KernelHandle process(OpenProcess(PROCESS_SET_INFORMATION, FALSE, GetCurrentProcessId()));
    if (!process)
        return;
    SetPriorityClass(process.Get(), NORMAL_PRIORITY_CLASS);
}

void SignalReady(const char* szEventName)
{
    KernelHandle ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, szEventName));
    if (!ready)
        return;
    SetEvent(ready.Get());
}

// Runs the serve loop of g_pServer; g_dwLastError takes the server's last error, or, when an
// exception ends the loop (a fault in filter code, in the server's own read of a filter), the
// failure's code: the caller's end runs either way.
void RunServer()
{
    try
    {
        auto run = [] { g_pServer->Run(); };
        CallTranslated(run);
        g_dwLastError = g_pServer->GetLastError();
    }
    catch (...)
    {
        g_dwLastError = ReportCaughtFault(__FILE__, __LINE__);
    }
}

// g_pServer is null from here on, also when the destruction faults part-way.
void DestroyServer()
{
    c_XEDASVR_Server* pServer = g_pServer;
    g_pServer = nullptr;
    delete pServer;
}

} // namespace

int RunLocalServer(int nVersion, const char* szSearchDir, const char* szLibName, const char* szInstallDir,
                   const char* szEventName)
{
    // Translated, a processor fault outside the driver's guarded calls (in a filter factory,
    // say) reaches the catch-all handler below instead of ending the process.
    try
    {
        auto serve = [&] {
            c_XEDASVR_Server* pServer = new (std::nothrow) c_XEDASVR_Server(
                false, static_cast<int>(GetCurrentProcessId()), nVersion, szSearchDir, szLibName, szInstallDir);
            if (!pServer)
            {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                g_dwLastError = LogLastError(__FILE__, __LINE__);
                return;
            }
            g_pServer = pServer;
            SetNormalPriority();
            SignalReady(szEventName);
            RunServer();
            DestroyServer();
        };
        CallTranslated(serve);
    }
    catch (unsigned long dwError)
    {
        g_dwLastError = dwError;
    }
    catch (...)
    {
        ReportCatchAllFault(__FILE__, __LINE__);
    }
    return -1;
}

// ---------------------------------------------------------------------------------------------
// Service installation and removal: numbered instances, each a service "<entry 2> - N" that
// runs this program with "-s", and the event source that all instances share.

namespace
{

const UINT c_idServerName = 1;  // display name and event source
const UINT c_idServiceName = 2; // service name
const UINT c_idNotStarted = 1000;
const UINT c_idInvalidArgument = 1002;
const UINT c_idInvalidSid = 1003;
const DWORD c_dwPendingHint = 60000;

bool LoadText(UINT nId, char (&szText)[128])
{
    return LoadProgramString(nId, szText, sizeof szText) > 0;
}

// "<string nId> - <nInstance>"; false when the string cannot be loaded.
bool FormatInstanceName(UINT nId, int nInstance, char (&szName)[389])
{
    char szBase[128];
    if (!LoadText(nId, szBase))
        return false;
    snprintf(szName, sizeof szName, "%s - %d", szBase, nInstance);
    return true;
}

bool GetProgramPath(char (&szPath)[260])
{
    DWORD cchPath = GetModuleFileNameA(nullptr, szPath, sizeof szPath);
    if (cchPath >= sizeof szPath)
        SetLastError(ERROR_INSUFFICIENT_BUFFER); // a cut path names another file
    return cchPath > 0 && cchPath < sizeof szPath;
}

ServiceHandle OpenManager()
{
    return ServiceHandle(OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_ALL_ACCESS));
}

} // namespace

int InstallService(int nInstance)
{
    ServiceHandle manager = OpenManager();
    if (!manager)
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    char szServiceName[389];
    if (!FormatInstanceName(c_idServiceName, nInstance, szServiceName))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    char szDisplayName[389];
    if (!FormatInstanceName(c_idServerName, nInstance, szDisplayName))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    char szPath[260];
    if (!GetProgramPath(szPath))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    char szCommand[521];
    snprintf(szCommand, sizeof szCommand, "\"%s\" -s", szPath);
    ServiceHandle service(CreateServiceA(manager.Get(), szServiceName, szDisplayName, SERVICE_ALL_ACCESS,
                                         SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                         szCommand, nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service)
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    service.Reset();
    manager.Reset();

    char szSource[128];
    if (!LoadText(c_idServerName, szSource))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    char szKey[260];
    snprintf(szKey, sizeof szKey, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\%s", szSource);
    RegistryKey key;
    LONG nError = RegCreateKeyExA(HKEY_LOCAL_MACHINE, szKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                  nullptr, key.Put(), nullptr);
    if (nError != ERROR_SUCCESS)
    {
        SetLastError(static_cast<DWORD>(nError));
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    nError = RegSetValueExA(key.Get(), "EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(szPath),
                            static_cast<DWORD>(strlen(szPath) + 1));
    if (nError != ERROR_SUCCESS)
    {
        SetLastError(static_cast<DWORD>(nError));
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    printf("Install service \"%s\" success.\n", szServiceName);
    return 0;
}

int UninstallService(int nInstance)
{
    ServiceHandle manager = OpenManager();
    if (!manager)
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    char szServiceName[389];
    if (!FormatInstanceName(c_idServiceName, nInstance, szServiceName))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    ServiceHandle service(OpenServiceA(manager.Get(), szServiceName, SERVICE_ALL_ACCESS));
    if (!service)
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    if (!DeleteService(service.Get()))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    service.Reset();
    manager.Reset();
    printf("Uninstall service \"%s\" success.\n", szServiceName);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Service runtime: the control dispatcher on the main thread, ServiceMain on the platform's
// service thread, one client connection, and a status report for every change of state.
// The phase says who ends the service: the handler never waits, and the service thread reports
// stopped only after the stop event is set, so that its report comes last. A stop that the
// service thread does not finish within the bound (a driver call that never returns) is ended
// by a watch thread, which reports stopped itself and ends the process by TerminateProcess:
// the other threads that get past that report then wait for the end (AwaitTheBoundsEnd).

SERVICE_STATUS_HANDLE g_hServiceStatus = nullptr;

namespace
{

enum ServicePhase : LONG
{
    c_lStarting,
    c_lRunning,
    c_lStopNoted,  // a stop came during the start
    c_lStopping,   // the handler has claimed the end with a stop
    c_lEndingAlone // the service thread has claimed the end: the start failed or the run is over
};

volatile LONG g_lPhase = c_lStarting;
HANDLE g_hStopEvent = nullptr; // manual-reset: stays set once set
HANDLE g_hEndEvent = nullptr;  // manual-reset: set once the service thread has its stopped report
// Held by a pause or continue from its look at the phase to its last report, and by the service
// thread's claim on the end: no such report can follow the stopped report.
SRWLOCK g_controlReportLock = SRWLOCK_INIT;
volatile LONG g_lStopWatched = 0;     // 1 once a stop has started the watch
// Who owns the one stopped report: whoever takes it first, the service thread or the watch.
enum StoppedReporter : LONG
{
    c_lNoReporter,
    c_lServiceThread,
    c_lStopBound
};
volatile LONG g_lStoppedReporter = c_lNoReporter;

// How long a stop may take before the watch ends the process: the stop pending report's wait
// hint, after which the service manager gives up on the service too.
#ifdef XEDA_STOP_BOUND_MS
const DWORD c_dwStopBoundMs = XEDA_STOP_BOUND_MS; // a test build's shorter bound
#else
const DWORD c_dwStopBoundMs = c_dwPendingHint;
#endif

#ifdef XEDA_STOP_BOUND_END_PAUSE_MS
// A test build's wider window between the bound's stopped report and the end of the process.
void WidenBoundEndWindow()
{
    Sleep(XEDA_STOP_BOUND_END_PAUSE_MS);
}
#else
void WidenBoundEndWindow()
{
}
#endif

bool MovePhase(LONG lFrom, LONG lTo)
{
    return InterlockedCompareExchange(&g_lPhase, lTo, lFrom) == lFrom;
}

// The service thread's claim on the end; the phase it found. Phases only move forward, so
// trying them in their order misses none.
LONG ClaimEnd()
{
    AcquireSRWLockExclusive(&g_controlReportLock);
    LONG lFound = g_lPhase;
    if (MovePhase(c_lStarting, c_lEndingAlone))
        lFound = c_lStarting;
    else if (MovePhase(c_lRunning, c_lEndingAlone))
        lFound = c_lRunning;
    ReleaseSRWLockExclusive(&g_controlReportLock);
    return lFound;
}

bool ClaimStoppedReport(StoppedReporter lReporter)
{
    return InterlockedCompareExchange(&g_lStoppedReporter, lReporter, c_lNoReporter) == c_lNoReporter;
}

// The watch claims the stopped report before it sends it, so that the dispatcher, which
// returns after that report, finds the claim.
bool BoundFired()
{
    return g_lStoppedReporter == c_lStopBound;
}

// Once the bound has fired, the watch reports stopped and ends the process. A thread that
// comes to a further step of its own waits for that end instead: the step would report after
// the stopped report, or run code of the driver that hung (destroying the server runs its
// clean-up; a return from main, the process's normal exit, runs its detach notice).
__attribute__((noreturn)) void AwaitTheBoundsEnd()
{
    for (;;)
        Sleep(INFINITE);
}

// How long the bound's dump of the serving thread may take, and how long the watch waits for it
// with its report: the dump thread may block on a lock that the hung thread holds, which is let
// run on then, so that the stopped report and the end of the process come all the same.
const DWORD c_dwStopDumpWaitMs = 4000;
const DWORD c_dwStopDumpBoundMs = 5000;

DWORD WINAPI DumpHungServingThread(LPVOID)
{
    HangDump hang;
    DumpServingThread("stop bound", c_dwStopDumpWaitMs, hang);
    return 0;
}

// A stop that has not ended within the bound: its report, a dump of the serving thread, the
// stopped report with the time-out's code, and the end of the process. TerminateProcess runs no
// code of the hung driver (no detach notice), which ExitProcess would.
DWORD WINAPI WatchStop(LPVOID)
{
    if (WaitForSingleObject(g_hEndEvent, c_dwStopBoundMs) != WAIT_TIMEOUT || !ClaimStoppedReport(c_lStopBound))
        return 0;
    SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
    LogLastError(__FILE__, __LINE__);
    KernelHandle dump(CreateThread(nullptr, 0, DumpHungServingThread, nullptr, 0, nullptr));
    if (dump)
        WaitForSingleObject(dump.Get(), c_dwStopDumpBoundMs);
    // A dump that blocked on a lock of the suspended thread (its heap's) would block the report.
    EndServingThreadSuspension();
    ReportServiceStatus(SERVICE_STOPPED, ERROR_SERVICE_REQUEST_TIMEOUT, 0);
    WidenBoundEndWindow();
    TerminateProcess(GetCurrentProcess(), ERROR_SERVICE_REQUEST_TIMEOUT);
    return 0;
}

// The first stop starts the watch; the handler itself never waits.
void StartStopWatch()
{
    if (InterlockedExchange(&g_lStopWatched, 1) != 0)
        return;
    KernelHandle watch(CreateThread(nullptr, 0, WatchStop, nullptr, 0, nullptr));
    if (!watch)
        LogLastError(__FILE__, __LINE__);
}

#ifdef XEDA_STOP_HANDLER_PAUSE_MS
// A test build's wider windows in the control handler, between its steps.
void WidenControlWindow()
{
    Sleep(XEDA_STOP_HANDLER_PAUSE_MS);
}
#else
void WidenControlWindow()
{
}
#endif

} // namespace

int ReportServiceStatus(DWORD dwState, DWORD dwExitCode, DWORD dwWaitHint)
{
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = dwState;
    status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;
    status.dwWin32ExitCode = dwExitCode;
    status.dwServiceSpecificExitCode = 0;
    status.dwCheckPoint = 0;
    status.dwWaitHint = dwWaitHint;
    if (!SetServiceStatus(g_hServiceStatus, &status))
    {
        LogLastError(__FILE__, __LINE__);
        return -1;
    }
    return 0;
}

void ReportServiceFailure()
{
    ReportServiceStatus(SERVICE_STOPPED, g_dwLastError, 0);
}

int ServiceStart(DWORD dwArgc, char** argv)
{
    ReportServiceStatus(SERVICE_START_PENDING, 0, c_dwPendingHint);
    if (dwArgc < 5)
    {
        g_dwLastError = LogStringId(__FILE__, __LINE__, c_idInvalidArgument);
        return -1;
    }
    const char* pDash = strchr(argv[0], '-');
    if (!pDash || pDash[1] == '\0')
    {
        g_dwLastError = LogStringId(__FILE__, __LINE__, c_idInvalidSid);
        return -1;
    }
    try
    {
        g_pServer = new (std::nothrow)
            c_XEDASVR_Server(true, ReadNumber(pDash + 1), ReadNumber(argv[1]), argv[2], argv[3], argv[4]);
    }
    catch (unsigned long dwError)
    {
        g_dwLastError = dwError;
        return -1;
    }
    catch (...)
    {
        ReportCatchAllFault(__FILE__, __LINE__);
        return -1;
    }
    if (g_pServer)
        g_pServer->WatchStopEvent(g_hStopEvent);
    // After a stop noted during the start no running report goes out; one that comes between
    // this test and the report is carried out after it.
    if (g_lPhase == c_lStarting)
        ReportServiceStatus(SERVICE_RUNNING, 0, 0);
    MovePhase(c_lStarting, c_lRunning);
    return 0;
}

int ServiceRun()
{
    if (!g_pServer)
        return 0;
    RunServer();
    return -1;
}

int ServiceStop()
{
    StartStopWatch();
    if (MovePhase(c_lStarting, c_lStopNoted))
    {
        SetEvent(g_hStopEvent); // a Run that begins after the start ends at once
        return 0;
    }
    if (MovePhase(c_lRunning, c_lStopping))
    {
        XEDA_STOP_STAMP(c_nStopHandler);
        WidenControlWindow();
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, c_dwPendingHint);
        XEDA_STOP_STAMP(c_nStopPendingSent);
        WidenControlWindow();
        SetEvent(g_hStopEvent); // only now: the service thread reports stopped after this
        XEDA_STOP_STAMP(c_nStopEventSet);
        return 0;
    }
    if (g_lPhase == c_lEndingAlone)
        SetEvent(g_hStopEvent);
    return 0;
}

namespace
{

// A pause's or continue's two reports, only while the service runs.
void ReportWhileRunning(DWORD dwPendingState, DWORD dwState)
{
    AcquireSRWLockExclusive(&g_controlReportLock);
    if (g_lPhase == c_lRunning)
    {
        WidenControlWindow();
        ReportServiceStatus(dwPendingState, 0, c_dwPendingHint);
        ReportServiceStatus(dwState, 0, 0);
        WidenControlWindow();
    }
    ReleaseSRWLockExclusive(&g_controlReportLock);
}

} // namespace

int ServicePause()
{
    ReportWhileRunning(SERVICE_PAUSE_PENDING, SERVICE_PAUSED);
    return 0;
}

int ServiceContinue()
{
    ReportWhileRunning(SERVICE_CONTINUE_PENDING, SERVICE_RUNNING);
    return 0;
}

namespace
{

struct ControlEntry
{
    DWORD dwControl;
    int (*pfnHandle)();
};

const ControlEntry c_aControls[] = {
    {SERVICE_CONTROL_STOP, ServiceStop},
    {SERVICE_CONTROL_PAUSE, ServicePause},
    {SERVICE_CONTROL_CONTINUE, ServiceContinue},
};

// The one end of the service thread: the server goes (its filters and its driver clean up)
// under the catch-all, then the one stopped report. Once that is out, the dispatcher may end
// the process. bStarted: ServiceStart succeeded; lFound: the phase that the claim found.
void EndService(bool bStarted, LONG lFound)
{
    // A failed start and a run that ended by itself report the last error; a stop, and a
    // start without a server (no memory for it), report a plain stop.
    bool bByItself = !bStarted || (lFound == c_lRunning && g_pServer);
    XEDA_STOP_STAMP(c_nStopEndBegun);
    if (BoundFired())
        AwaitTheBoundsEnd(); // a driver call that returned after the bound
    if (lFound == c_lStopping)
        WaitForSingleObject(g_hStopEvent, INFINITE); // the handler's stop pending report is out
    else if (!bByItself)
        ReportServiceStatus(SERVICE_STOP_PENDING, 0, c_dwPendingHint);
    try
    {
        auto destroy = [] { DestroyServer(); };
        CallTranslated(destroy);
    }
    catch (...)
    {
        ReportCatchAllFault(__FILE__, __LINE__);
    }
    XEDA_STOP_STAMP(c_nStopServerGone);
    // The watch has the report: the bound fired while the server went.
    if (!ClaimStoppedReport(c_lServiceThread))
        AwaitTheBoundsEnd();
    SetEvent(g_hEndEvent);
    if (bByItself)
        ReportServiceFailure();
    else
        ReportServiceStatus(SERVICE_STOPPED, 0, 0);
    XEDA_STOP_STAMP(c_nStopStoppedSent);
}

} // namespace

void WINAPI ServiceCtrlHandler(DWORD dwControl)
{
    for (const ControlEntry& entry : c_aControls)
        if (entry.dwControl == dwControl)
        {
            entry.pfnHandle();
            return;
        }
}

void WINAPI ServiceMain(DWORD dwArgc, char** argv)
{
    char szName[128];
    if (!LoadText(c_idServiceName, szName))
    {
        LogLastError(__FILE__, __LINE__);
        return;
    }
    g_hServiceStatus = RegisterServiceCtrlHandlerA(szName, ServiceCtrlHandler);
    if (!g_hServiceStatus)
    {
        LogLastError(__FILE__, __LINE__);
        return;
    }
    // Translated, processor faults outside the driver's guarded calls reach the handler below.
    bool bStarted = false;
    try
    {
        auto serve = [&] {
            bStarted = ServiceStart(dwArgc, argv) == 0;
            if (bStarted)
                ServiceRun();
        };
        CallTranslated(serve);
    }
    catch (...)
    {
        ReportCatchAllFault(__FILE__, __LINE__);
    }
    EndService(bStarted, ClaimEnd());
}

int RunServiceDispatcher()
{
    char szName[128];
    if (!LoadText(c_idServiceName, szName))
    {
        LogLastError(__FILE__, __LINE__);
        return -1;
    }
    KernelHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!stop)
    {
        LogLastError(__FILE__, __LINE__);
        return -1;
    }
    KernelHandle end(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    if (!end)
    {
        LogLastError(__FILE__, __LINE__);
        return -1;
    }
    g_hStopEvent = stop.Get();
    g_hEndEvent = end.Get();
    SERVICE_TABLE_ENTRYA aTable[] = {{szName, ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(aTable))
    {
        LogLastError(__FILE__, __LINE__);
        return -1;
    }
    XEDA_STOP_STAMP(c_nStopDispatcherDone);
    if (BoundFired())
        AwaitTheBoundsEnd();
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Debug console: starts instance N with fixed start arguments, connects to its pipe and times
// "Echo" round trips of the lines typed.

namespace
{

const char* const c_apszDebugArguments[] = {"2", "E:/Projects/Quendo/build/integ/all", "XEDA_Driver_d14",
                                            "C:/Program Files/Quendo Reader"};
const DWORD c_dwStartPollMs = 100;

// Waits while the service is start pending, at most dwWaitHint ms, and keeps in dwWaited how
// long it waited; false when a query fails.
bool WaitWhileStartPending(SC_HANDLE hService, DWORD dwWaitHint, SERVICE_STATUS& status, DWORD& dwWaited)
{
    DWORD dwStart = GetTickCount();
    do
    {
        Sleep(c_dwStartPollMs);
        dwWaited = GetTickCount() - dwStart;
        if (!QueryServiceStatus(hService, &status))
            return false;
    } while (status.dwCurrentState == SERVICE_START_PENDING && dwWaited < dwWaitHint);
    return true;
}

// Echo round trips until "$quit" or the end of standard input.
int RunEchoLoop(int nInstance)
{
    c_XEDASVR_Client client(nInstance);
    for (;;)
    {
        PipeMessage request = {};
        printf("XEDA> ");
        fflush(stdout);
        char* szText = request.echo.szText;
        if (!fgets(szText, XEDAPROTO_MAX_ECHO_TEXT + 1, stdin))
            return 0; // no more lines will come: as "$quit"
        size_t cchText = strlen(szText);
        if (cchText > 0 && szText[cchText - 1] == '\n')
            szText[cchText - 1] = '\0';
        if (strcmp(szText, "$quit") == 0)
            return 0;
        snprintf(request.szClass, sizeof request.szClass, "%s", XEDAPROTO_CLASS_SERVER);
        snprintf(request.szMethod, sizeof request.szMethod, "%s", XEDAPROTO_METHOD_ECHO);
        request.liRecvTime = PerformanceCounterNow();
        const BYTE* pReply = nullptr;
        if (client.Transact(&request, XEDAPROTO_ECHO_BYTES, &pReply) < 1)
            continue;
        request.liSendTime = PerformanceCounterNow();
        const PipeMessage* pEcho = reinterpret_cast<const PipeMessage*>(pReply);
        printf("[%.*s]\n<%" PRIu64 ",%" PRIu64 ",%" PRIu64 ",%" PRIu64 ">\n", static_cast<int>(XEDAPROTO_MAX_ECHO_TEXT),
               pEcho->echo.szText, static_cast<uint64_t>(request.liRecvTime),
               static_cast<uint64_t>(pEcho->liRecvTime), static_cast<uint64_t>(pEcho->liSendTime),
               static_cast<uint64_t>(request.liSendTime));
    }
}

} // namespace

int RunDebugConsole(int nInstance)
{
    ServiceHandle manager = OpenManager();
    if (!manager)
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    char szServiceName[389];
    if (!FormatInstanceName(c_idServiceName, nInstance, szServiceName))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    printf("Opening %s ...\n", szServiceName);
    ServiceHandle service(OpenServiceA(manager.Get(), szServiceName, SERVICE_ALL_ACCESS));
    if (!service)
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    printf("%s is opened.\n", szServiceName);
    printf("Starting %s ...\n", szServiceName);
    const char* apszArguments[4];
    memcpy(apszArguments, c_apszDebugArguments, sizeof apszArguments);
    if (!StartServiceA(service.Get(), 4, apszArguments))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    printf("Is %s started ?\n", szServiceName);
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(service.Get(), &status))
    {
        PrintLastError(__FILE__, __LINE__);
        return -1;
    }
    if (status.dwCurrentState == SERVICE_START_PENDING)
    {
        DWORD dwWaitHint = status.dwWaitHint;
        printf("No, %s is not started. Waiting for %lu ms ...\n", szServiceName, dwWaitHint);
        fflush(stdout);
        DWORD dwWaited = 0;
        if (!WaitWhileStartPending(service.Get(), dwWaitHint, status, dwWaited))
        {
            PrintLastError(__FILE__, __LINE__);
            return -1;
        }
        printf("After %lu ms, is %s started ?\n", dwWaited, szServiceName);
    }
    if (status.dwCurrentState != SERVICE_RUNNING)
    {
        PrintStringId(__FILE__, __LINE__, c_idNotStarted);
        return -1;
    }
    printf("Yes, %s is started.\n", szServiceName);
    // Translated, processor faults reach the catch-all handler too.
    int nResult = -1;
    try
    {
        auto echo = [&] { nResult = RunEchoLoop(nInstance); };
        CallTranslated(echo);
    }
    catch (...)
    {
        ReportCatchAllFault(__FILE__, __LINE__);
        return -1;
    }
    return nResult;
}
