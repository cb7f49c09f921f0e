// The connection behind the opaque xeda_connection of xedaclient.h: its options, its pipe, its
// server (a local one, or a service instance), its recovery state and its last failure. The
// library's files share it; the application sees none of it.
#pragma once

#include "xedaclient.h"

#include "handle_owner.h"
#include "pipe_client.h"
#include "recovery.h"

#include <stdint.h>

// The server process of the connection: the local server that it started, in a job object that
// ends it when the application ends and closes the job's handle; or a service instance's process
// (no job: the service manager owns it), with the service's exit code once it has stopped.
struct LocalServer
{
    KernelHandle job;
    KernelHandle process;
    DWORD dwProcessId = 0;
    DWORD dwExitCode = 0; // once it has ended and its handle is closed
};

// What a local server or a service instance is started with, kept for its restarts.
struct LocalOpen
{
    char szLibName[MAX_PATH] = "";
    char szInstallDir[MAX_PATH] = "";
    char szSearchDir[MAX_PATH] = "";
    int32_t nVersion = 0;
};

// The service instance that the connection opens, and the rights of SERVICE_START,
// SERVICE_STOP that this account holds on it (with the rights to query it).
struct ServiceInstance
{
    uint32_t nInstance = 0;
    char szName[64] = "";
    ServiceHandle service;
    DWORD dwRights = 0;
};

struct xeda_connection
{
    // Options.
    char szServerPath[MAX_PATH] = "";
    DWORD dwStartTimeoutMs = 30000;
    DWORD dwConnectTimeoutMs = 10000;
    DWORD dwCallTimeoutMs = XEDA_NO_LIMIT;
    DWORD dwNextCallTimeoutMs = XEDA_NO_LIMIT;
    bool bNextCallTimeout = false;
    bool bRestart = true;
    DWORD cRestartLimit = 3;
    DWORD dwRestartWindowMs = 60000;
    bool bReplayInit = false;
    xeda_callback_handler pfnHandler = nullptr;
    void* pHandlerContext = nullptr;
    xeda_trace_function pfnTrace = nullptr;
    void* pTraceContext = nullptr;

    PipeClient pipe;
    LocalServer server;
    LocalOpen open;
    ServiceInstance instance;
    Recovery recovery;
    // Whether the application's Init is in force on the server (for the replay after a restart).
    bool bInitSent = false;

    xeda_error_info error = {};
    char szError[768] = "";

    // The thread whose call runs, and how deep its calls nest (a callback handler's requests).
    volatile LONG lOwnerThread = 0;
    int cDepth = 0;
    // The application's request of the call in progress is yet to be sent: a local server found
    // gone then was lost between two calls, and the request reached no one.
    bool bRequestDue = false;
};

// Whether the account may stop and start the connection's service instance: else a lost
// instance is not restarted.
inline bool MayRestartInstance(const xeda_connection* pConnection)
{
    const DWORD dwNeeded = SERVICE_START | SERVICE_STOP;
    return (pConnection->instance.dwRights & dwNeeded) == dwNeeded;
}

// The restart options as the recovery reads them.
inline Recovery::Policy RestartPolicy(const xeda_connection* pConnection)
{
    bool bAllowed = pConnection->recovery.ServerKind() != Recovery::Instance || MayRestartInstance(pConnection);
    return {pConnection->bRestart && bAllowed, pConnection->cRestartLimit, pConnection->dwRestartWindowMs};
}
