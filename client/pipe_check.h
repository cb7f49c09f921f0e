// Whose pipe the connection opened: the server it started, the service instance of the pipe's
// number, or the local server that the number names. Any other process could have made the name
// first (process ids are easy to guess) and would get every request and forge every reply.
#pragma once

#include "connection.h"

// XEDA_OK when the process that serves the open pipe "\\.\Pipe\<nPipe>" is dwServer (the local
// server that the connection started), or, with dwServer 0, process nPipe or an active service
// whose name ends in " - <nPipe>". Otherwise the failure recorded: XEDA_E_PIPE_TAKEN. Nothing is
// sent on the pipe either way.
int32_t CheckPipeServer(xeda_connection* pConnection, uint32_t nPipe, DWORD dwServer);

// Whether some process holds the pipe "\\.\Pipe\<nPipe>", asked without connecting to it.
bool PipeExists(DWORD nPipe);
