// A service instance of XEDASVR, as the client library opens it through the service manager:
// found by its number, started with the four start arguments when it is stopped, waited for
// until it runs and its pipe exists, stopped within a bound, and its states and exit codes put
// into words.
#pragma once

#include "connection.h"

// Opens the service of instance nInstance, "<service name> - <n>" as the server's installer
// names it, with the rights that this account holds on it. XEDA_OK with the service in
// pConnection->instance, or the failure recorded (no such instance, not allowed).
int32_t FindInstance(xeda_connection* pConnection, uint32_t nInstance);
// Starts the instance found with pConnection->open when it is stopped (version, search folder,
// library, installation folder), and waits up to the start time-out until it runs and its pipe
// exists; a running one is taken as it is. XEDA_OK with its process in pConnection->server, or
// the failure recorded: a start time-out leaves the instance as it is.
int32_t StartInstance(xeda_connection* pConnection);
// Lets go of the instance without stopping it (a failed open).
void ReleaseInstance(xeda_connection* pConnection);
// Waits up to dwTimeoutMs until the instance's process that StartInstance found has ended (the
// instance stopped); false on time-out or when its state cannot be read.
bool WaitForInstanceEnd(xeda_connection* pConnection, DWORD dwTimeoutMs);
// Stops the instance that the connection holds if it still runs and the account may stop it,
// waiting for its end within the instance's own stop bound; keeps its exit code and lets it go.
void StopInstance(xeda_connection* pConnection);
// Waits up to dwTimeoutMs for the instance to end after its connection, then stops it; XEDA_OK
// when it ended by itself.
int32_t EndInstance(xeda_connection* pConnection, DWORD dwTimeoutMs);

// What became of an instance whose call ran over its time-out, for the call's text: stopped, or
// left running because the account may not stop it, and whether it is started anew.
struct InstanceLossText
{
    explicit InstanceLossText(const xeda_connection* pConnection);
    char sz[512];
};

// Why a lost instance is not started anew: restarts are off, or a right that the account lacks.
struct NoRestartText
{
    explicit NoRestartText(const xeda_connection* pConnection);
    char sz[320];
};
