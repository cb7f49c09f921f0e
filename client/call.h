// The frame of every function of a connection: one thread's calls at a time (a callback
// handler's requests nest inside its call), and for an application's request its arguments
// checked before anything is sent, a lost server started anew, the call's time-out, and
// the report of a lost driver state.
#pragma once

#include "connection.h"
#include "exchange.h"

// Admits one thread's calls at a time; the calls that a callback handler makes on the thread
// whose call runs nest inside it.
class CallScope
{
public:
    explicit CallScope(const xeda_connection* pConnection);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // XEDA_OK once entered.
    int32_t Result() const { return !m_pConnection ? XEDA_E_ARGUMENT : m_bEntered ? XEDA_OK : XEDA_E_BUSY; }

private:
    xeda_connection* m_pConnection;
    bool m_bEntered = false;
};

// Runs work(connection) inside a call scope.
template <class Work>
int32_t Guarded(const xeda_connection* pConnection, Work work)
{
    CallScope scope(pConnection);
    int32_t nResult = scope.Result();
    return nResult == XEDA_OK ? work(const_cast<xeda_connection*>(pConnection)) : nResult;
}

// XEDA_E_BUSY (recorded) when szFunction, which opens, ends or frees the connection, is called
// from a callback handler during a call: the call in progress still uses the connection.
int32_t RefuseInHandler(xeda_connection* pConnection, const char* szFunction);

// As Guarded, for a function that opens, ends or frees the connection.
template <class Work>
int32_t Lifecycle(const xeda_connection* pConnection, const char* szFunction, Work work)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        int32_t nResult = RefuseInHandler(p, szFunction);
        return nResult == XEDA_OK ? work(p) : nResult;
    });
}

// Starts the local server of the connection's open and connects to it; XEDA_OK, or the failure
// recorded and the server stopped.
int32_t StartLocal(xeda_connection* pConnection);
// Starts the connection's service instance with its open when it is stopped and connects to it;
// XEDA_OK, or the failure recorded and the instance let go.
int32_t StartInstanceAndConnect(xeda_connection* pConnection);
// Before an application's request goes out (depth 1): the connection's state allows it, a lost
// server is started anew (the application's Init replayed, unless bInit: the call is the
// application's Init), and the pipe has the call's time-out.
int32_t PrepareCall(xeda_connection* pConnection, DWORD dwTimeoutMs, bool bInit);
// The result of an application's request whose attempts all found the server gone before it.
int32_t NotSentTwice(xeda_connection* pConnection);
// A handler's request while the connection is not open: the loss's own code, or not open.
int32_t NestedNotOpen(xeda_connection* pConnection);

// A handler's request, with the next-call time-out when one is set; the outer call's time-out
// holds again after it.
template <class Send>
int32_t NestedCall(xeda_connection* pConnection, Send send)
{
    if (pConnection->recovery.Current() != Recovery::Open)
        return NestedNotOpen(pConnection);
    if (!pConnection->bNextCallTimeout)
        return send(pConnection);
    DWORD dwOuterTimeoutMs = pConnection->pipe.IoTimeout();
    pConnection->bNextCallTimeout = false;
    pConnection->pipe.SetIoTimeout(pConnection->dwNextCallTimeoutMs);
    int32_t nResult = send(pConnection);
    pConnection->pipe.SetIoTimeout(dwOuterTimeoutMs);
    return nResult;
}

// An application's request: check(connection) checks its arguments and fills its message
// without any I/O; then send(connection) sends it and takes its outputs. Each returns XEDA_OK or
// the failure recorded. A request that a local server found gone between two calls never
// reached is sent once more, to a new server.
template <class Check, class Send>
int32_t Call(xeda_connection* pConnection, Check check, Send send, bool bInit = false)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        int32_t nResult = check(p);
        if (nResult != XEDA_OK)
            return nResult;
        if (p->cDepth > 1)
            return NestedCall(p, send);

        // The call's time-out holds for every attempt; the next-call one is used up once the
        // request has been written (Exchange).
        DWORD dwTimeoutMs = p->bNextCallTimeout ? p->dwNextCallTimeoutMs : p->dwCallTimeoutMs;
        for (int nAttempt = 0; nAttempt < 2; ++nAttempt)
        {
            if ((nResult = PrepareCall(p, dwTimeoutMs, bInit)) != XEDA_OK)
                return nResult;
            p->bRequestDue = true;
            nResult = send(p);
            p->bRequestDue = false;
            if (nResult != c_nNotSentServerGone)
                return p->recovery.Finish(nResult);
        }
        return NotSentTwice(p);
    });
}
