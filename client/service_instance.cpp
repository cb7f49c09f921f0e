#include "service_instance.h"

#include "failure.h"
#include "pipe_check.h"
#include "service_name.h"
#include "start_diagnosis.h"

#include <stdio.h>
#include <string.h>

namespace
{

const DWORD c_dwPollMs = 20;
// An instance ends a stop that hangs after its stop pending report's wait hint (60 s) by
// itself; the margin covers its end.
const DWORD c_dwStopBoundMs = 65000;
// How long an instance's process may take to go after its stopped report.
const DWORD c_dwProcessEndMs = 5000;

// The rights asked for, the most first: to start and stop the instance (a restart needs both),
// to start it, or to query it only.
const DWORD c_dwQueryRights = SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG;
const DWORD c_adwRights[] = {c_dwQueryRights | SERVICE_START | SERVICE_STOP, c_dwQueryRights | SERVICE_START,
                             c_dwQueryRights};

struct StateEntry
{
    DWORD dwState;
    const char* szText;
};

const StateEntry c_aStates[] = {
    {SERVICE_STOPPED, "stopped"},
    {SERVICE_START_PENDING, "start pending"},
    {SERVICE_STOP_PENDING, "stop pending"},
    {SERVICE_RUNNING, "running"},
    {SERVICE_CONTINUE_PENDING, "continue pending"},
    {SERVICE_PAUSE_PENDING, "pause pending"},
    {SERVICE_PAUSED, "paused"},
};

const char* StateText(DWORD dwState)
{
    for (const StateEntry& entry : c_aStates)
        if (entry.dwState == dwState)
            return entry.szText;
    return "in an unknown state";
}

// A state in which the server serves its pipe (a pause changes nothing for it).
bool Serving(DWORD dwState)
{
    return dwState == SERVICE_RUNNING || dwState == SERVICE_PAUSED || dwState == SERVICE_PAUSE_PENDING ||
           dwState == SERVICE_CONTINUE_PENDING;
}

bool Query(const ServiceInstance& instance, SERVICE_STATUS_PROCESS& status)
{
    DWORD cbNeeded = 0;
    return QueryServiceStatusEx(instance.service.Get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                sizeof status, &cbNeeded) != FALSE;
}

// The exit code that the service reported: its own error, or a service-specific one.
DWORD ExitCode(const SERVICE_STATUS_PROCESS& status)
{
    return status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? status.dwServiceSpecificExitCode
                                                                  : status.dwWin32ExitCode;
}

// Whether process dwProcessId, which the manager shows for the instance, has ended. Wine's
// manager goes on showing an instance whose process ended without its stopped report as
// running, and starts it again when asked.
bool ProcessGone(DWORD dwProcessId)
{
    KernelHandle process(OpenProcess(SYNCHRONIZE, FALSE, dwProcessId));
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER;
    return WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0;
}

// Whether the instance's process of the connection has ended: stopped, or gone without its
// stopped report. Its exit code then in dwExitCode.
bool Ended(const xeda_connection* pConnection, const SERVICE_STATUS_PROCESS& status, DWORD& dwExitCode)
{
    const LocalServer& server = pConnection->server;
    if (status.dwCurrentState == SERVICE_STOPPED)
    {
        dwExitCode = ExitCode(status);
        return true;
    }
    return server.process && WaitForSingleObject(server.process.Get(), 0) == WAIT_OBJECT_0 &&
           GetExitCodeProcess(server.process.Get(), &dwExitCode);
}

// Polls the instance until its process of the connection has ended or dwTimeoutMs have passed;
// false then, or when a query fails.
bool WaitForEnd(const xeda_connection* pConnection, DWORD dwTimeoutMs, DWORD& dwExitCode)
{
    SERVICE_STATUS_PROCESS status = {};
    for (DWORD dwStart = GetTickCount();; Sleep(c_dwPollMs))
    {
        if (!Query(pConnection->instance, status))
            return false;
        if (Ended(pConnection, status, dwExitCode))
            return true;
        if (GetTickCount() - dwStart >= dwTimeoutMs)
            return false;
    }
}

// The program that the instance's service runs (the first word of its command, quoted or not),
// for the diagnosis of its driver.
bool ServiceProgram(const ServiceInstance& instance, char (&szPath)[MAX_PATH])
{
    alignas(QUERY_SERVICE_CONFIGA) BYTE abConfig[8192];
    auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(abConfig);
    DWORD cbNeeded = 0;
    if (!QueryServiceConfigA(instance.service.Get(), pConfig, sizeof abConfig, &cbNeeded) ||
        !pConfig->lpBinaryPathName)
        return false;
    const char* szCommand = pConfig->lpBinaryPathName;
    bool bQuoted = szCommand[0] == '"';
    const char* pBegin = szCommand + (bQuoted ? 1 : 0);
    const char* pEnd = strchr(pBegin, bQuoted ? '"' : ' ');
    size_t cch = pEnd ? static_cast<size_t>(pEnd - pBegin) : strlen(pBegin);
    if (cch == 0 || cch >= MAX_PATH)
        return false;
    memcpy(szPath, pBegin, cch);
    szPath[cch] = '\0';
    return true;
}

#define GRANTED_BY ", which an administrator, or the service's access rights (its DACL), must grant it"
const char c_szNoStopRight[] = "the right SERVICE_STOP" GRANTED_BY;
const char c_szNoStartRight[] = "the right SERVICE_START" GRANTED_BY;

int32_t NotAllowed(xeda_connection* pConnection, const char* szDo, const char* szRight)
{
    return Fail(pConnection, XEDA_E_NOT_ALLOWED, ERROR_ACCESS_DENIED,
                "this account may not %s service instance \"%s\": it lacks the right %s" GRANTED_BY, szDo,
                pConnection->instance.szName, szRight);
}
#undef GRANTED_BY

// The instance stopped during its start, with the exit code that its service reported from its
// own error. The driver that it was given is looked at only when this connection started it.
int32_t StartFailed(xeda_connection* pConnection, DWORD dwExitCode)
{
    const ServiceInstance& instance = pConnection->instance;
    LocalServer& server = pConnection->server;
    server.process.Reset();
    server.dwExitCode = dwExitCode;
    // The server makes its pipe as the first instance of its name, and cannot while another
    // process holds that name.
    if (PipeExists(instance.nInstance))
        return Fail(pConnection, XEDA_E_PIPE_TAKEN, dwExitCode,
                    "another process holds the pipe \\\\.\\Pipe\\%lu that service instance \"%s\" was to make; the "
                    "instance stopped during its start with exit code %lu, and nothing was sent to that pipe",
                    static_cast<unsigned long>(instance.nInstance), instance.szName, dwExitCode);
    char szProgram[MAX_PATH];
    const LocalOpen& open = pConnection->open;
    if ((dwExitCode == ERROR_MOD_NOT_FOUND || dwExitCode == ERROR_BAD_EXE_FORMAT) &&
        ServiceProgram(instance, szProgram))
    {
        StartDiagnosis diagnosis = {};
        DiagnoseDriverLoad(szProgram, open.szLibName, open.szInstallDir, open.szSearchDir, &diagnosis);
        return Fail(pConnection, diagnosis.nResult, dwExitCode,
                    "service instance \"%s\" (process %lu) stopped during its start with exit code %lu: %s",
                    instance.szName, server.dwProcessId, dwExitCode, diagnosis.szCause);
    }
    return Fail(pConnection, XEDA_E_SERVER_START_FAILED, dwExitCode,
                "service instance \"%s\" (process %lu) stopped during its start with exit code %lu (see its "
                "event-log report)",
                instance.szName, server.dwProcessId, dwExitCode);
}

// StartStopped's result when another application's start came first: the instance runs with
// that application's start arguments, not this connection's.
const int32_t c_nStartedByAnother = -1;

// Starts the stopped instance with the connection's start arguments, in the service's order.
int32_t StartStopped(xeda_connection* pConnection)
{
    const LocalOpen& open = pConnection->open;
    if (!(pConnection->instance.dwRights & SERVICE_START))
        return NotAllowed(pConnection, "start", "SERVICE_START");
    char szVersion[16];
    snprintf(szVersion, sizeof szVersion, "%ld", static_cast<long>(open.nVersion));
    const char* apszArguments[] = {szVersion, open.szSearchDir, open.szLibName, open.szInstallDir};
    if (StartServiceA(pConnection->instance.service.Get(), 4, apszArguments))
        return XEDA_OK;
    DWORD dwError = GetLastError();
    if (dwError == ERROR_SERVICE_ALREADY_RUNNING)
        return c_nStartedByAnother;
    if (dwError == ERROR_ACCESS_DENIED)
        return NotAllowed(pConnection, "start", "SERVICE_START");
    return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, dwError, "service instance \"%s\" could not be started",
                pConnection->instance.szName);
}

} // namespace

int32_t FindInstance(xeda_connection* pConnection, uint32_t nInstance)
{
    ServiceInstance& instance = pConnection->instance;
    instance.service.Reset();
    instance.nInstance = nInstance;
    instance.dwRights = 0;
    snprintf(instance.szName, sizeof instance.szName, "%s - %lu", XEDA_SERVICE_NAME, static_cast<unsigned long>(nInstance));
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager)
    {
        DWORD dwError = GetLastError();
        if (dwError == ERROR_ACCESS_DENIED)
            return NotAllowed(pConnection, "reach the service manager for", "SC_MANAGER_CONNECT");
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, dwError,
                    "the service manager could not be reached for service instance \"%s\"", instance.szName);
    }
    for (DWORD dwRights : c_adwRights)
    {
        instance.service.Reset(OpenServiceA(manager.Get(), instance.szName, dwRights));
        if (instance.service)
        {
            instance.dwRights = dwRights;
            return XEDA_OK;
        }
        DWORD dwError = GetLastError();
        if (dwError == ERROR_SERVICE_DOES_NOT_EXIST)
            return Fail(pConnection, XEDA_E_NO_INSTANCE, dwError,
                        "there is no service instance \"%s\": an administrator installs it with \"XEDASVR.exe -i "
                        "%lu\"",
                        instance.szName, static_cast<unsigned long>(nInstance));
        if (dwError != ERROR_ACCESS_DENIED)
            return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, dwError, "service instance \"%s\" could not be opened",
                        instance.szName);
    }
    return NotAllowed(pConnection, "query", "SERVICE_QUERY_STATUS");
}

int32_t StartInstance(xeda_connection* pConnection)
{
    const ServiceInstance& instance = pConnection->instance;
    LocalServer& server = pConnection->server;
    server = LocalServer();
    bool bStartedHere = false;
    bool bRestart = pConnection->recovery.Current() == Recovery::Restarting;
    DWORD dwGoneId = 0; // the process that the manager showed after its end when it was started
    SERVICE_STATUS_PROCESS status = {};
    for (DWORD dwStart = GetTickCount();; Sleep(c_dwPollMs))
    {
        if (!Query(instance, status))
            return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, GetLastError(),
                        "the state of service instance \"%s\" could not be read", instance.szName);
        if (status.dwProcessId != 0 && status.dwProcessId != server.dwProcessId)
        {
            server.dwProcessId = status.dwProcessId;
            // To see its end; its pipe's check takes its process id alone, so the handle may be
            // refused.
            server.process.Reset(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId));
        }
        bool bStopped = status.dwCurrentState == SERVICE_STOPPED;
        bool bGone = !bStopped && status.dwProcessId != 0 && status.dwProcessId != dwGoneId &&
                     ProcessGone(status.dwProcessId);
        DWORD dwExitCode = 0;
        if (bStartedHere && (bStopped || bGone))
            return StartFailed(pConnection, Ended(pConnection, status, dwExitCode) ? dwExitCode : 0);
        if (bStopped || bGone)
        {
            // The driver's arguments go with this start only: a start pending or running
            // instance that someone else started is taken as it is.
            int32_t nResult = StartStopped(pConnection);
            if (nResult == c_nStartedByAnother)
                continue;
            if (nResult != XEDA_OK)
                return nResult;
            bStartedHere = true;
            dwGoneId = bGone ? status.dwProcessId : 0;
            continue;
        }
        bool bPipe = Serving(status.dwCurrentState) && status.dwProcessId != dwGoneId &&
                     PipeExists(instance.nInstance);
        // A restart must serve the connection's driver: an instance that another application
        // started since, with start arguments of its own, is waited out, not taken.
        if (bPipe && (bStartedHere || !bRestart))
            return XEDA_OK;
        if (GetTickCount() - dwStart >= pConnection->dwStartTimeoutMs)
        {
            server.process.Reset();
            if (bPipe)
                return Fail(pConnection, XEDA_E_START_TIMEOUT, 0,
                            "service instance \"%s\" was started by another application (process %lu) with start "
                            "arguments of its own, and ran for the whole start time-out of %lu ms; it was not taken "
                            "as this connection's restart",
                            instance.szName, status.dwProcessId, pConnection->dwStartTimeoutMs);
            return Fail(pConnection, XEDA_E_START_TIMEOUT, 0,
                        "service instance \"%s\" did not run with its pipe \\\\.\\Pipe\\%lu within %lu ms; it is left "
                        "as it is, %s",
                        instance.szName, static_cast<unsigned long>(instance.nInstance), pConnection->dwStartTimeoutMs,
                        StateText(status.dwCurrentState));
        }
    }
}

bool WaitForInstanceEnd(xeda_connection* pConnection, DWORD dwTimeoutMs)
{
    DWORD dwExitCode = 0;
    return WaitForEnd(pConnection, dwTimeoutMs, dwExitCode);
}

void ReleaseInstance(xeda_connection* pConnection)
{
    pConnection->server.process.Reset();
    pConnection->instance.service.Reset();
}

void StopInstance(xeda_connection* pConnection)
{
    ServiceInstance& instance = pConnection->instance;
    LocalServer& server = pConnection->server;
    if (!instance.service)
        return;
    SERVICE_STATUS_PROCESS status = {};
    DWORD dwExitCode = 0;
    bool bEnded = false;
    // A process of the instance that someone else started since is not the connection's; a
    // stopped instance shows no process, and its exit code is the last run's.
    if (Query(instance, status) &&
        (status.dwCurrentState == SERVICE_STOPPED || status.dwProcessId == server.dwProcessId))
    {
        bEnded = Ended(pConnection, status, dwExitCode);
        if (!bEnded && (instance.dwRights & SERVICE_STOP))
        {
            SERVICE_STATUS control = {};
            ControlService(instance.service.Get(), SERVICE_CONTROL_STOP, &control);
            bEnded = WaitForEnd(pConnection, c_dwStopBoundMs, dwExitCode);
        }
    }
    if (bEnded)
    {
        if (server.process)
            WaitForSingleObject(server.process.Get(), c_dwProcessEndMs);
        server.dwExitCode = dwExitCode;
    }
    ReleaseInstance(pConnection);
}

int32_t EndInstance(xeda_connection* pConnection, DWORD dwTimeoutMs)
{
    ServiceInstance& instance = pConnection->instance;
    if (!instance.service)
        return XEDA_OK;
    DWORD dwExitCode = 0;
    bool bEnded = WaitForEnd(pConnection, dwTimeoutMs, dwExitCode);
    bool bMayStop = (instance.dwRights & SERVICE_STOP) != 0;
    StopInstance(pConnection);
    if (bEnded)
    {
        pConnection->server.dwExitCode = dwExitCode;
        return XEDA_OK;
    }
    return Fail(pConnection, XEDA_E_SERVER_STILL_RUNNING, 0,
                "service instance \"%s\" (process %lu) did not stop within %lu ms after its connection; %s",
                instance.szName, pConnection->server.dwProcessId, dwTimeoutMs,
                bMayStop ? "it was stopped" : "it is left running: this account may not stop it (SERVICE_STOP)");
}

InstanceLossText::InstanceLossText(const xeda_connection* pConnection)
{
    const ServiceInstance& instance = pConnection->instance;
    DWORD dwProcessId = pConnection->server.dwProcessId;
    Recovery::State state = pConnection->recovery.Current();
    if (!(instance.dwRights & SERVICE_STOP))
        snprintf(sz, sizeof sz, "the connection is closed, and service instance \"%s\" (process %lu) is left running: %s",
                 instance.szName, dwProcessId, NoRestartText(pConnection).sz);
    else if (state == Recovery::Ended)
        snprintf(sz, sizeof sz, "service instance \"%s\" (process %lu) was stopped, and is not started anew: %s",
                 instance.szName, dwProcessId, NoRestartText(pConnection).sz);
    else
        snprintf(sz, sizeof sz, "service instance \"%s\" (process %lu) was stopped%s", instance.szName, dwProcessId,
                 state == Recovery::Lost ? "; the next call starts it anew" : "");
}

NoRestartText::NoRestartText(const xeda_connection* pConnection)
{
    DWORD dwRights = pConnection->instance.dwRights;
    if (!pConnection->bRestart)
        snprintf(sz, sizeof sz, "restarts are off");
    else
        snprintf(sz, sizeof sz, "no restart is made, as this account may not stop and start the instance: it lacks %s",
                 !(dwRights & SERVICE_STOP) ? c_szNoStopRight : c_szNoStartRight);
}
