// Service records and their control for the service figures, the instances and the stop trace:
// installing the instances, starting and stopping one service, and removing every record that a
// run may have made.
#include "bench_services.h"

#include "process.h"

#include <algorithm>
#include <string>

namespace xeda_bench
{
namespace
{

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

} // namespace

int InstanceNumber(int nIndex)
{
    return c_nInstance + 2 * nIndex;
}

InstanceNames::InstanceNames(int nIndex)
{
    snprintf(szXedasvr, sizeof szXedasvr, "Quendo XEDA Service - %d", InstanceNumber(nIndex));
    snprintf(szBaseline, sizeof szBaseline, "xedabench baseline service - %d", InstanceNumber(nIndex));
}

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

Service::Service(const char* szName) : m_manager(OpenManager())
{
    if (m_manager.Get())
        m_service.Reset(OpenServiceA(m_manager.Get(), szName, SERVICE_ALL_ACCESS));
    if (!m_service.Get())
        Fail("cannot open a service");
}

void Service::Start()
{
    const char* apszArguments[] = {"1", g_szBinDir, c_szDriver, g_szBinDir};
    if (!StartServiceA(m_service.Get(), 4, apszArguments))
        Fail("cannot start a service");
}

void Service::WaitFor(DWORD dwState)
{
    if (!WaitForState(m_service.Get(), dwState, c_dwServiceWaitMs))
        Fail("a service did not reach the state awaited");
}

bool Service::Stopped()
{
    SERVICE_STATUS_PROCESS status = {};
    return !QueryStatus(m_service.Get(), status) || status.dwCurrentState == SERVICE_STOPPED;
}

DWORD Service::ProcessId()
{
    SERVICE_STATUS_PROCESS status = {};
    if (!QueryStatus(m_service.Get(), status) || status.dwProcessId == 0)
        Fail("a service has no process");
    return status.dwProcessId;
}

Service::StopMoments Service::Stop()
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

void CALLBACK Service::OnStopped(void* pNotify)
{
    *static_cast<bool*>(static_cast<SERVICE_NOTIFYW*>(pNotify)->pContext) = true;
}

} // namespace xeda_bench
