#include "exchange.h"

#include "failure.h"
#include "hang_dump.h"
#include "local_server.h"
#include "pipe_check.h"
#include "service_instance.h"

#include <stdio.h>
#include <string.h>

namespace
{

// The errors of a pipe whose other end has gone.
bool IsPipeEnd(DWORD dwError)
{
    return dwError == ERROR_BROKEN_PIPE || dwError == ERROR_PIPE_NOT_CONNECTED || dwError == ERROR_NO_DATA;
}

void Trace(xeda_connection* pConnection, int32_t nKind, const PipeMessage& message, int cbMessage)
{
    if (pConnection->pfnTrace)
        pConnection->pfnTrace(pConnection->pTraceContext, nKind, &message, static_cast<uint32_t>(cbMessage));
}

// A send or read about the message failed: the exchange cannot go on, and the server is lost.
int32_t PipeFailure(xeda_connection* pConnection, DWORD dwError, const PipeMessage& about, int cbAbout)
{
    MessageName name(about, cbAbout);
    DWORD dwProcessId = pConnection->server.dwProcessId;
    bool bLocal = pConnection->server.process.Valid();
    if (dwError == WAIT_TIMEOUT)
    {
        // The driver is presumed hung: a local server is dumped first, then it goes; an instance
        // is stopped (its stop bound dumps it).
        HangDumpNote dump = {};
        if (bLocal && pConnection->recovery.ServerKind() == Recovery::Local)
            AskForHangDump(pConnection, dump);
        int32_t nResult = LoseServer(pConnection, XEDA_E_CALL_TIMEOUT);
        if (pConnection->recovery.ServerKind() == Recovery::Instance)
            return Fail(pConnection, nResult, dwError, "no answer to %s within the call time-out; %s%s", name.sz,
                        InstanceLossText(pConnection).sz, LossSuffix(nResult));
        if (!bLocal)
            return Fail(pConnection, nResult, dwError,
                        "no answer to %s within the call time-out; the connection is closed", name.sz);
        return Fail(pConnection, nResult, dwError,
                    "no answer to %s within the call time-out; XEDASVR (process %lu) was stopped%s%s", name.sz,
                    dwProcessId, dump.sz, LossSuffix(nResult));
    }
    if (!IsPipeEnd(dwError))
    {
        int32_t nResult = LoseServer(pConnection, XEDA_E_PIPE_FAILED);
        return Fail(pConnection, nResult, dwError, "the exchange of %s failed%s", name.sz, LossSuffix(nResult));
    }
    // A local server that has gone tells how it ended.
    bool bEnded = LocalServerEnds(pConnection, 2000);
    int32_t nResult = LoseServer(pConnection, XEDA_E_SERVER_ENDED);
    if (bEnded)
        return Fail(pConnection, nResult, dwError, "XEDASVR (process %lu) ended with exit code %ld during %s%s",
                    dwProcessId, static_cast<long>(pConnection->server.dwExitCode), name.sz, LossSuffix(nResult));
    return Fail(pConnection, nResult, dwError, "the server ended the connection during %s%s", name.sz,
                LossSuffix(nResult));
}

// The application's request could not be sent because its local server had ended: the server
// was lost between two calls. With a restart due, the call sends it again to a new server.
int32_t LostBeforeRequest(xeda_connection* pConnection, DWORD dwError, const MessageName& name)
{
    // Its exit code, when it is about to end by itself.
    LocalServerEnds(pConnection, 2000);
    DWORD dwProcessId = pConnection->server.dwProcessId;
    int32_t nResult = LoseServer(pConnection, XEDA_E_SERVER_ENDED);
    if (pConnection->recovery.Current() == Recovery::Lost)
        return c_nNotSentServerGone;
    return Fail(pConnection, nResult, dwError, "XEDASVR (process %lu) had ended with exit code %ld before %s%s",
                dwProcessId, static_cast<long>(pConnection->server.dwExitCode), name.sz, LossSuffix(nResult));
}

// Answers one callback message through the handler, or refuses it with a Shutdown message,
// which the server takes as "no answer" for the driver while the connection goes on.
int32_t Answer(xeda_connection* pConnection, const PipeMessage& callback, int cbCallback,
               xeda_callback_handler pfnHandler, void* pContext)
{
    char szMethod[XEDAPROTO_MAX_NAME + 1];
    snprintf(szMethod, sizeof szMethod, "%.*s", FieldLength(callback, cbCallback, callback.szMethod), callback.szMethod);
    char szText[XEDAPROTO_MAX_INSTRUCTION + 1];
    snprintf(szText, sizeof szText, "%.*s", FieldLength(callback, cbCallback, callback.invoke.szInstruction),
             callback.invoke.szInstruction);

    PipeMessage answer;
    memset(&answer, 0, sizeof answer);
    int32_t nAnswered = XEDA_E_REFUSED;
    if (pfnHandler)
        nAnswered = pfnHandler(pContext, pConnection, szMethod, szText, answer.invoke.szInstruction,
                               sizeof answer.invoke.szInstruction);
    // A request of the handler's own that lost the server has been reported.
    if (pConnection->recovery.Current() != Recovery::Open)
        return pConnection->recovery.LossResult();

    int cbAnswer = XEDAPROTO_HEADER_BYTES;
    int32_t nKind = XEDA_TRACE_REFUSAL;
    if (nAnswered == XEDA_OK)
    {
        answer.invoke.szInstruction[sizeof answer.invoke.szInstruction - 1] = '\0';
        snprintf(answer.szClass, sizeof answer.szClass, "%s", XEDAPROTO_CLASS_CALLBACK);
        snprintf(answer.szMethod, sizeof answer.szMethod, "%s", szMethod);
        cbAnswer += static_cast<int>(strlen(answer.invoke.szInstruction) + 1);
        nKind = XEDA_TRACE_ANSWER;
    }
    else
        answer = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_SHUTDOWN);
    Trace(pConnection, nKind, answer, cbAnswer);
    if (pConnection->pipe.Send(&answer, static_cast<DWORD>(cbAnswer)) == -1)
        return PipeFailure(pConnection, pConnection->pipe.LastWriteError(), callback, cbCallback);
    return XEDA_OK;
}

} // namespace

const char* LossSuffix(int32_t nResult)
{
    return nResult == XEDA_E_UNSTABLE ? "; it was lost too often: the connection starts no more servers" : "";
}

int32_t LoseServer(xeda_connection* pConnection, int32_t nCause)
{
    pConnection->pipe.Disconnect();
    if (pConnection->recovery.ServerKind() == Recovery::Instance)
        StopInstance(pConnection);
    else
        StopLocalServer(pConnection);
    return pConnection->recovery.ServerLost(nCause, RestartPolicy(pConnection));
}

int32_t Exchange(xeda_connection* pConnection, const PipeMessage& request, int cbRequest, PipeMessage& reply,
                 int& cbReply, int cbMinReply, xeda_callback_handler pfnHandler, void* pContext)
{
    MessageName name(request, cbRequest);
    if (!pConnection->pipe.Connected())
        return Fail(pConnection, XEDA_E_NOT_OPEN, 0, "%s was not sent: the connection is not open", name.sz);
    if (!pfnHandler)
    {
        pfnHandler = pConnection->pfnHandler;
        pContext = pConnection->pHandlerContext;
    }
    Trace(pConnection, XEDA_TRACE_REQUEST, request, cbRequest);
    bool bRequestDue = pConnection->bRequestDue;
    pConnection->bRequestDue = false;
    if (pConnection->pipe.Send(&request, static_cast<DWORD>(cbRequest)) == -1)
    {
        // A write that failed because the other end has gone delivered nothing: the server was
        // lost before the request, whether or not its process has ended yet.
        DWORD dwError = pConnection->pipe.LastWriteError();
        if (bRequestDue && IsPipeEnd(dwError) && pConnection->server.process)
            return LostBeforeRequest(pConnection, dwError, name);
        return PipeFailure(pConnection, dwError, request, cbRequest);
    }
    if (bRequestDue)
        pConnection->bNextCallTimeout = false;
    for (;;)
    {
        memset(&reply, 0, sizeof reply);
        cbReply = pConnection->pipe.Read(&reply, sizeof reply);
        if (cbReply == -1)
            return PipeFailure(pConnection, pConnection->pipe.LastReadError(), request, cbRequest);
        if (!IsCallback(reply, cbReply))
            break;
        Trace(pConnection, XEDA_TRACE_CALLBACK, reply, cbReply);
        int32_t nResult = Answer(pConnection, reply, cbReply, pfnHandler, pContext);
        if (nResult != XEDA_OK)
            return nResult;
    }
    Trace(pConnection, XEDA_TRACE_REPLY, reply, cbReply);
    if (cbReply == 0 || reply.szClass[0] == '\0')
        return Fail(pConnection, XEDA_E_REFUSED, 0, "the server refused %s (its event-log report gives the reason)",
                    name.sz);
    if (cbReply < cbMinReply || strncmp(reply.szClass, request.szClass, sizeof reply.szClass) != 0 ||
        strncmp(reply.szMethod, request.szMethod, sizeof reply.szMethod) != 0)
    {
        MessageName came(reply, cbReply);
        int32_t nResult = LoseServer(pConnection, XEDA_E_PROTOCOL);
        return Fail(pConnection, nResult, 0, "a reply of %d bytes (%s) came for %s%s", cbReply, came.sz, name.sz,
                    LossSuffix(nResult));
    }
    return XEDA_OK;
}

int32_t Request(xeda_connection* pConnection, PipeMessage& message, int cbRecord)
{
    PipeMessage request = message;
    int cbReply = 0;
    return Exchange(pConnection, request, cbRecord, message, cbReply, cbRecord);
}

int32_t Connect(xeda_connection* pConnection, uint32_t nPipe, int32_t nVersion, DWORD dwServer)
{
    // Overlapped, for the call time-outs. A local server that the connection has just started
    // serves it alone: its pipe busy means that another process connected first. An instance's
    // pipe is open to every administrator's application, which may have connected first in its
    // right: that busy pipe is waited for, and the pipe check proves whose it is.
    bool bAlone = pConnection->recovery.ServerKind() == Recovery::Local;
    DWORD dwBusyWaitMs = bAlone ? 0 : pConnection->dwConnectTimeoutMs;
    if (pConnection->pipe.Open(nPipe, dwBusyWaitMs, INFINITE, true) == -1)
    {
        DWORD dwError = pConnection->pipe.LastError();
        if (bAlone && dwError == ERROR_PIPE_BUSY)
            return Fail(pConnection, XEDA_E_PIPE_TAKEN, dwError,
                        "another process connected first to the pipe \\\\.\\Pipe\\%lu of XEDASVR (process %lu), "
                        "which was started for this connection alone; nothing was sent",
                        static_cast<unsigned long>(nPipe), dwServer);
        int32_t nResult = dwError == ERROR_FILE_NOT_FOUND                          ? XEDA_E_PIPE_NOT_FOUND
                          : dwError == ERROR_SEM_TIMEOUT || dwError == ERROR_PIPE_BUSY ? XEDA_E_CONNECT_TIMEOUT
                                                                                       : XEDA_E_CONNECT_FAILED;
        return Fail(pConnection, nResult, dwError, "the pipe \\\\.\\Pipe\\%lu could not be opened",
                    static_cast<unsigned long>(nPipe));
    }
    if (CheckPipeServer(pConnection, nPipe, dwServer) != XEDA_OK)
    {
        pConnection->pipe.Disconnect();
        return pConnection->error.nResult;
    }
    pConnection->pipe.SetIoTimeout(pConnection->dwCallTimeoutMs);
    if (nVersion == XEDA_ANY_VERSION)
        return XEDA_OK;
    PipeMessage message = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_GET_VERSION);
    int32_t nResult = Request(pConnection, message, XEDAPROTO_GET_VERSION_BYTES);
    if (nResult == XEDA_OK && message.version.nVersion != nVersion)
    {
        pConnection->pipe.Disconnect();
        nResult = Fail(pConnection, XEDA_E_VERSION_MISMATCH, 0,
                       "the server on \\\\.\\Pipe\\%lu has version %ld, and version %ld was asked for",
                       static_cast<unsigned long>(nPipe), static_cast<long>(message.version.nVersion),
                       static_cast<long>(nVersion));
        pConnection->error.nServerVersion = message.version.nVersion;
        pConnection->error.nAskedVersion = nVersion;
    }
    if (nResult != XEDA_OK)
        pConnection->pipe.Disconnect();
    return nResult;
}
