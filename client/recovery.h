// The connection's life as one state machine: open, lost (a new server is due), restarting,
// ended (lost for good: a plain pipe, or restarts off), unstable (lost too often), closed. A
// local server and a service instance can be started anew; a server on a plain pipe cannot.
// Every path
// that loses the server calls ServerLost; whether the next call starts a new one, and whether a
// call reports that the driver's state was lost, is decided here alone.
#pragma once

#include <windows.h>

#include <stdint.h>

class Recovery
{
public:
    enum State
    {
        Closed,     // never opened, or disconnected
        Open,       // connected to a server
        Restarting, // a new server is being started for the call in progress
        Lost,       // the server is gone; the next call starts a new one
        Ended,      // the server is gone and none is started (a plain pipe, or restarts off)
        Unstable    // lost again after the restart limit: no more servers
    };

    // What a restart may do; read from the connection's options at every loss.
    struct Policy
    {
        bool bRestart;   // restarts are on, and the connection may start its server anew
        DWORD cLimit;    // losses that may be followed by a restart within the window
        DWORD dwWindowMs;
    };

    // The server that the connection is opened on.
    enum Kind
    {
        Local,    // a local server that the connection starts
        Instance, // a service instance that the connection starts through the service manager
        Pipe      // a server on a pipe, which the connection cannot start
    };

    State Current() const { return m_state; }
    Kind ServerKind() const { return m_kind; }
    // The connection is being opened on a server of that kind; then it is open on it (a new
    // open forgets the losses of the last one).
    void Opening(Kind kind);
    void Opened();
    void Close();

    // The server was lost, by nCause (the failing call's result code). Returns the code that the
    // failing call gives: nCause, or XEDA_E_UNSTABLE once the losses within the window pass the
    // limit. A second report of the same loss (a handler's nested request, then its outer call)
    // changes nothing and returns the first one's code; a failure while the connection is being
    // opened is no loss, and gives nCause.
    int32_t ServerLost(int32_t nCause, const Policy& policy);
    // The code that the last loss gave.
    int32_t LossResult() const { return m_nLossResult; }
    // A new server is being started for the call in progress; then it answers (Restarted),
    // or its start failed, which the caller reports as a loss through ServerLost.
    void BeginRestart() { m_state = Restarting; }
    void Restarted();

    // The result of a call that ended with nResult: a call that would succeed while a loss of
    // the driver's state has not been reported yet returns XEDA_STATE_LOST, once; a failing call
    // leaves it to a later one.
    int32_t Finish(int32_t nResult);
    bool StateLossPending() const { return m_bStateLossPending; }
    // The losses counted within the window, for texts.
    DWORD RecentLosses() const { return m_cRecent; }

private:
    State m_state = Closed;
    Kind m_kind = Pipe;
    bool m_bStateLossPending = false;
    int32_t m_nLossResult = 0;
    // The ticks of the most recent losses, a ring.
    DWORD m_adwLossTicks[17] = {};
    DWORD m_cLosses = 0;
    DWORD m_cRecent = 0;
};
