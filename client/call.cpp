/*
 * Decides whether a call may run on a connection and readies the connection for its request.
 * CallScope admits one thread and counts nesting; Call in call.h then runs PrepareCall before each
 * attempt. PrepareCall lets an open connection through, sends a lost one to Restart and refuses
 * the other states with a recorded failure. Restart brackets StartLocal or StartInstanceAndConnect
 * between BeginRestart and either Restarted or ServerLost, then may replay Init.
 */
#include "call.h"

#include "failure.h"
#include "local_server.h"
#include "service_instance.h"

#include <stdio.h>
#include <string.h>

namespace
{

// Starts a new server for the call in progress. A start that fails counts as a loss too.
int32_t Restart(xeda_connection* pConnection, DWORD dwTimeoutMs, bool bReplayInit)
{
    Recovery& recovery = pConnection->recovery;
    recovery.BeginRestart();
    int32_t nResult =
        recovery.ServerKind() == Recovery::Instance ? StartInstanceAndConnect(pConnection) : StartLocal(pConnection);
    if (nResult != XEDA_OK)
    {
        int32_t nLost = recovery.ServerLost(nResult, RestartPolicy(pConnection));
        // Text and error record are copied first because Fail records a new failure on the same
        // connection; the copies carry the first cause into the new text and put its two version
        // numbers back.
        char szCause[sizeof pConnection->szError];
        snprintf(szCause, sizeof szCause, "%s", pConnection->szError);
        xeda_error_info cause = pConnection->error;
        Fail(pConnection, nLost, cause.dwSystemError, "XEDASVR was lost and could not be started anew, so nothing was "
             "sent: %s%s", szCause, LossSuffix(nLost));
        pConnection->error.nServerVersion = cause.nServerVersion;
        pConnection->error.nAskedVersion = cause.nAskedVersion;
        return nLost;
    }
    recovery.Restarted();
    // Connect leaves the connection's ordinary call time-out on the pipe, so this call's own has
    // to be set after it, and before the replayed Init.
    pConnection->pipe.SetIoTimeout(dwTimeoutMs);
    if (!bReplayInit)
        return XEDA_OK;
    // The replay uses Request directly, not Call, while bRequestDue is still false: a pipe that
    // breaks here is reported as a failure of Init, and a next-call time-out stays unspent for the
    // application's request.
    PipeMessage init = MakeRequest(XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_INIT);
    nResult = Request(pConnection, init, XEDAPROTO_HEADER_BYTES);
    if (nResult != XEDA_OK)
    {
        // The old text is an argument of the snprintf that overwrites szError, and source and
        // target must not overlap. Only the text changes; the result code stays that of Init.
        char szCause[sizeof pConnection->szError];
        snprintf(szCause, sizeof szCause, "%s", pConnection->szError);
        snprintf(pConnection->szError, sizeof pConnection->szError,
                 "a new XEDASVR (process %lu) was started, and the Init sent to it again failed, so the call's own "
                 "request was not sent: %s",
                 pConnection->server.dwProcessId, szCause);
    }
    return nResult;
}

} // namespace

CallScope::CallScope(const xeda_connection* pConnection) : m_pConnection(const_cast<xeda_connection*>(pConnection))
{
    if (!m_pConnection)
        return;
    LONG lThread = static_cast<LONG>(GetCurrentThreadId());
    // The owner is claimed atomically when it is 0. If thread 1200 enters a free connection, it
    // reads 0 and the depth becomes 1; its handler's call reads 1200 and makes it 2; thread 1300
    // reads 1200, is not entered and leaves the depth alone. So only the owner touches cDepth,
    // which needs no interlocked access.
    LONG lOwner = InterlockedCompareExchange(&m_pConnection->lOwnerThread, lThread, 0);
    m_bEntered = lOwner == 0 || lOwner == lThread;
    if (m_bEntered)
        ++m_pConnection->cDepth;
}

CallScope::~CallScope()
{
    // A scope that was not entered must not lower the owner's count. The owner is cleared only
    // when the outermost scope ends, after the last change to the depth.
    if (m_bEntered && --m_pConnection->cDepth == 0)
        InterlockedExchange(&m_pConnection->lOwnerThread, 0);
}

int32_t RefuseInHandler(xeda_connection* pConnection, const char* szFunction)
{
    // The caller's own scope is already counted, so 1 means an outermost call and 2 or more a call
    // from a handler.
    if (pConnection->cDepth <= 1)
        return XEDA_OK;
    return Fail(pConnection, XEDA_E_BUSY, 0,
                "%s was called from a callback handler while its call runs on the connection; it was not carried out",
                szFunction);
}

int32_t StartLocal(xeda_connection* pConnection)
{
    int32_t nResult = StartLocalServer(pConnection);
    // The process id serves twice: as the pipe's number and as the process that the pipe check
    // expects behind it. It is read only after the start has set it.
    if (nResult == XEDA_OK)
        nResult = Connect(pConnection, pConnection->server.dwProcessId, pConnection->open.nVersion,
                          pConnection->server.dwProcessId);
    if (nResult != XEDA_OK)
        StopLocalServer(pConnection);
    return nResult;
}

int32_t StartInstanceAndConnect(xeda_connection* pConnection)
{
    // An instance serves one connection and then stops. When another application's connection
    // holds it (two applications opening one instance at once), this one waits, within the
    // connect time-out, until that connection has ended and the instance has stopped, and then
    // starts it anew with its own start arguments.
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        int32_t nResult = FindInstance(pConnection, pConnection->instance.nInstance);
        if (nResult == XEDA_OK)
            nResult = StartInstance(pConnection);
        if (nResult == XEDA_OK)
            nResult = Connect(pConnection, pConnection->instance.nInstance, pConnection->open.nVersion,
                              pConnection->server.dwProcessId);
        if (nResult == XEDA_OK)
            return XEDA_OK;
        // Time spent in the attempt itself counts too. The unsigned difference stays right when
        // the tick count wraps: from 0xFFFFFF00 to 0x00000100 gives 512 ms.
        DWORD dwWaited = GetTickCount() - dwStart;
        bool bHeldByAnother = (nResult == XEDA_E_CONNECT_TIMEOUT || nResult == XEDA_E_CONNECT_FAILED ||
                               nResult == XEDA_E_PIPE_NOT_FOUND) &&
                              pConnection->error.dwSystemError != ERROR_ACCESS_DENIED;
        // The limit is tested before the subtraction, which therefore cannot wrap below zero: with
        // a limit of 10000 ms and 4000 waited, at most 6000 remain for the wait.
        if (!bHeldByAnother || dwWaited >= pConnection->dwConnectTimeoutMs ||
            !WaitForInstanceEnd(pConnection, pConnection->dwConnectTimeoutMs - dwWaited))
        {
            ReleaseInstance(pConnection);
            return nResult;
        }
        // The next round finds the instance afresh, so this round's hold on it is let go first.
        ReleaseInstance(pConnection);
    }
}

int32_t PrepareCall(xeda_connection* pConnection, DWORD dwTimeoutMs, bool bInit)
{
    const Recovery& recovery = pConnection->recovery;
    switch (recovery.Current())
    {
    case Recovery::Open:
        break;
    case Recovery::Lost:
        // When the call is itself the application's Init, a replay would send Init twice. Restart
        // sets the pipe's time-out itself, so returning here skips nothing.
        return Restart(pConnection, dwTimeoutMs, pConnection->bReplayInit && pConnection->bInitSent && !bInit);
    case Recovery::Ended:
        if (recovery.ServerKind() == Recovery::Instance)
            return Fail(pConnection, XEDA_E_SERVER_ENDED, 0,
                        "service instance \"%s\" was lost (exit code %ld), and it is not started anew: %s; nothing "
                        "was sent: open the connection again",
                        pConnection->instance.szName, static_cast<long>(pConnection->server.dwExitCode),
                        NoRestartText(pConnection).sz);
        if (recovery.ServerKind() == Recovery::Local)
            return Fail(pConnection, XEDA_E_SERVER_ENDED, 0,
                        "XEDASVR (process %lu) has ended with exit code %ld, and restarts are off; nothing was sent: "
                        "open the connection again",
                        pConnection->server.dwProcessId, static_cast<long>(pConnection->server.dwExitCode));
        return Fail(pConnection, XEDA_E_NOT_OPEN, 0,
                    "the connection was closed after an earlier failure (%s); nothing was sent: open it again",
                    ResultText(recovery.LossResult()));
    case Recovery::Unstable:
        return Fail(pConnection, XEDA_E_UNSTABLE, 0,
                    "XEDASVR was lost %lu times within %lu ms: the connection starts no more servers; nothing was sent",
                    static_cast<unsigned long>(recovery.RecentLosses()), pConnection->dwRestartWindowMs);
    case Recovery::Closed:
    case Recovery::Restarting:
        return Fail(pConnection, XEDA_E_NOT_OPEN, 0, "the connection is not open; nothing was sent");
    }
    pConnection->pipe.SetIoTimeout(dwTimeoutMs);
    return XEDA_OK;
}

int32_t NotSentTwice(xeda_connection* pConnection)
{
    // LostBeforeRequest returns c_nNotSentServerGone without recording a failure, so it is
    // recorded here, with the id and exit code of the second server.
    return Fail(pConnection, XEDA_E_SERVER_ENDED, 0,
                "the new XEDASVR (process %lu) too had ended, with exit code %ld, before the request could be sent",
                pConnection->server.dwProcessId, static_cast<long>(pConnection->server.dwExitCode));
}

int32_t NestedNotOpen(xeda_connection* pConnection)
{
    if (pConnection->recovery.Current() == Recovery::Closed)
        return Fail(pConnection, XEDA_E_NOT_OPEN, 0, "the connection is not open; nothing was sent");
    // Nothing new is recorded, so the report of the loss remains the last failure. No restart is
    // tried at this depth, since the outer call's exchange belonged to the lost server.
    return pConnection->recovery.LossResult();
}
