// The message exchange of a connection: connecting to a server's pipe, a request and its reply
// with the driver's callback messages answered on the way, and what a broken exchange costs.
#pragma once

#include "connection.h"

// Exchange's result when the application's request could not be sent because its local server
// had ended since the last call: the request reached no one, and the call may send it again to
// a new server. Never returned to the application.
const int32_t c_nNotSentServerGone = -1000;

// Connects to pipe nPipe, proves whose it is (dwServer: the local server started for it, or 0),
// and compares the server's version with nVersion. XEDA_OK, or the failure recorded and the
// pipe closed.
int32_t Connect(xeda_connection* pConnection, uint32_t nPipe, int32_t nVersion, DWORD dwServer);

// Sends a request and reads its reply of at least cbMinReply bytes, answering the callback
// messages that come first through pfnHandler (the connection's when null). XEDA_OK with the
// reply in reply, or the failure recorded.
int32_t Exchange(xeda_connection* pConnection, const PipeMessage& request, int cbRequest, PipeMessage& reply,
                 int& cbReply, int cbMinReply, xeda_callback_handler pfnHandler = nullptr, void* pContext = nullptr);

// A request whose record is its method's whole record, with its reply of the same size.
int32_t Request(xeda_connection* pConnection, PipeMessage& message, int cbRecord);

// The server is lost to the connection, by nCause: the pipe closed, a local server stopped (its
// exit code kept), the loss counted. Returns the code that the failing call gives (nCause, or
// XEDA_E_UNSTABLE).
int32_t LoseServer(xeda_connection* pConnection, int32_t nCause);

// The text that a loss adds to its call's failure.
const char* LossSuffix(int32_t nResult);
