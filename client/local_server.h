// A local server: "XEDASVR.exe -l" started in a job object of its own for the connection's open,
// waited for until it is ready, and ended.
#pragma once

#include "connection.h"

// Starts XEDASVR for pConnection->open and waits until it is ready; XEDA_OK with the process in
// pConnection->server, or the failure recorded (the server then stopped).
int32_t StartLocalServer(xeda_connection* pConnection);
// Ends the local server if it still runs, and keeps its exit code; the job goes with it.
void StopLocalServer(xeda_connection* pConnection);
// Waits up to dwTimeoutMs for the local server to end after its connection, then stops it;
// XEDA_OK when it ended by itself.
int32_t EndLocalServer(xeda_connection* pConnection, DWORD dwTimeoutMs);
// Whether the local server ends within dwWaitMs; false when there is none.
bool LocalServerEnds(const xeda_connection* pConnection, DWORD dwWaitMs);
