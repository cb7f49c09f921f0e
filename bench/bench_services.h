// Service instances, started and stopped through the service control manager: XEDASVR
// installed with "-i", against the baseline program run as a service whose name ends in the
// same instance number, so that both serve on the same pipe. Both get the bench driver's start
// arguments. The records are removed at the end, and at exit after a failure.
#pragma once

#include "xedabench.h"

namespace xeda_bench
{

// Instance i is 9101 + 2i: odd, so that no process id (a multiple of 4) names the same pipe.
// The single-service figures use instance 0.
const int c_nInstance = 9101;
const DWORD c_dwServiceWaitMs = 60000;

int InstanceNumber(int nIndex);

// The service names of instance i: XEDASVR's, as "-i" forms it, and the baseline's.
struct InstanceNames
{
    char szXedasvr[96];
    char szBaseline[96];
    explicit InstanceNames(int nIndex);
};

// The trace builds' records (--stop-trace), on instance 0's pipe.
const char c_szTraceXedasvr[] = "xedabench trace XEDASVR - 9101";
const char c_szTraceBaseline[] = "xedabench trace baseline - 9101";

// Every record that a run may make, so that a killed run's records go too.
void RemoveServices();
// A record that runs a program of the benchmark's folder with "-s".
void CreateServiceRecord(const char* szName, const char* szProgram);
// Records for the single-service figures and for the largest number of instances side by side.
void InstallServices(const Options& options);

class Service
{
public:
    explicit Service(const char* szName);

    void Start();
    void WaitFor(DWORD dwState);
    bool Stopped();
    DWORD ProcessId();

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
    StopMoments Stop();

private:
    static void CALLBACK OnStopped(void* pNotify);

    ServiceHandle m_manager;
    ServiceHandle m_service;
};

} // namespace xeda_bench
