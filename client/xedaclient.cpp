// The client library of sdk/include/xedaclient.h: a connection to one server's pipe, opened on
// a local server that it starts in a job object or on any pipe number, carrying one request
// at a time and answering the driver's callback messages through the application's handler.
#include "xedaclient.h"

#include "command_line.h"
#include "handle_owner.h"
#include "pipe_client.h"
#include "start_diagnosis.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <new>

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
    // A local server: the job ends it when the application ends and closes the job's handle.
    KernelHandle job;
    KernelHandle process;
    DWORD dwProcessId = 0;
    DWORD dwExitCode = 0;
    // What a restart needs: the local server's open, whether the application's Init is to be
    // replayed, and the times of the recent restarts (a ring).
    bool bLocal = false;
    char szLibName[MAX_PATH] = "";
    char szInstallDir[MAX_PATH] = "";
    char szSearchDir[MAX_PATH] = "";
    int32_t nVersion = 0;
    bool bInitSent = false;
    bool bRestartDue = false;
    // The application's request is about to go out; a local server found gone then was lost
    // between two calls (bLostBeforeRequest), and the request reached no one.
    bool bRequestDue = false;
    bool bLostBeforeRequest = false;
    bool bUnstable = false;
    DWORD adwRestartTicks[16] = {};
    DWORD cRestarts = 0;

    xeda_error_info error = {};
    char szError[768] = "";

    // The thread whose call runs, and how deep its calls nest (a callback handler's requests).
    volatile LONG lOwnerThread = 0;
    int cDepth = 0;
};

namespace
{

const char c_szReadyEventPrefix[] = "xedaclient-ready";

struct ResultEntry
{
    int32_t nResult;
    const char* szText;
};

const ResultEntry c_aResults[] = {
    {XEDA_OK, "Success."},
    {XEDA_E_ARGUMENT, "An argument is missing, unknown, or too long for its field."},
    {XEDA_E_BUFFER_TOO_SMALL, "The output did not fit the buffer given; it was cut."},
    {XEDA_E_NO_MEMORY, "Not enough memory for the connection."},
    {XEDA_E_BUSY, "Another thread's call runs on this connection; this call was not made."},
    {XEDA_E_NOT_OPEN, "The connection is not open."},
    {XEDA_E_ALREADY_OPEN, "The connection is open already."},
    {XEDA_E_SERVER_NOT_FOUND, "XEDASVR.exe could not be started."},
    {XEDA_E_SERVER_START_FAILED, "XEDASVR ended before it was ready."},
    {XEDA_E_DRIVER_NOT_FOUND, "XEDASVR ended before it was ready: the driver library was not found."},
    {XEDA_E_DRIVER_WRONG_BITNESS, "XEDASVR ended before it was ready: the driver library is not a 32-bit library."},
    {XEDA_E_START_TIMEOUT, "XEDASVR was not ready within the start time-out; it was stopped."},
    {XEDA_E_PIPE_NOT_FOUND, "No server serves that pipe number."},
    {XEDA_E_CONNECT_TIMEOUT, "The server's pipe stayed busy with another client for the connect time-out."},
    {XEDA_E_CONNECT_FAILED, "The server's pipe could not be opened."},
    {XEDA_E_VERSION_MISMATCH, "The server's version is not the one asked for."},
    {XEDA_E_REFUSED, "The server refused the request; its event-log report gives the reason."},
    {XEDA_E_SERVER_ENDED, "The server ended the connection during the call."},
    {XEDA_E_PIPE_FAILED, "A send or read on the server's pipe failed."},
    {XEDA_E_PROTOCOL, "The server's reply does not belong to the request."},
    {XEDA_E_SERVER_STILL_RUNNING, "XEDASVR did not end after its connection; it was stopped."},
    {XEDA_E_CALL_TIMEOUT, "The server did not answer within the call time-out; a local server was stopped."},
    {XEDA_E_UNSTABLE, "The local server was lost again after its restarts: the connection starts no more servers."},
    {XEDA_STATE_LOST, "A new local server answered the call: the driver's state of before is lost."},
};

// Admits one thread's calls at a time; the calls that a callback handler makes on the thread
// whose call runs nest inside it.
class CallScope
{
public:
    explicit CallScope(const xeda_connection* pConnection)
        : m_pConnection(const_cast<xeda_connection*>(pConnection))
    {
        if (!m_pConnection)
            return;
        LONG lThread = static_cast<LONG>(GetCurrentThreadId());
        LONG lOwner = InterlockedCompareExchange(&m_pConnection->lOwnerThread, lThread, 0);
        m_bEntered = lOwner == 0 || lOwner == lThread;
        if (m_bEntered)
            ++m_pConnection->cDepth;
    }
    ~CallScope()
    {
        if (m_bEntered && --m_pConnection->cDepth == 0)
            InterlockedExchange(&m_pConnection->lOwnerThread, 0);
    }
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

// The system's text for an error code, without its line end; empty when it has none.
void SystemText(char* szText, size_t cbText, DWORD dwError)
{
    DWORD cch = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                               szText, static_cast<DWORD>(cbText), nullptr);
    while (cch > 0 && (szText[cch - 1] == '\n' || szText[cch - 1] == '\r' || szText[cch - 1] == ' ' ||
                       szText[cch - 1] == '.'))
        --cch;
    szText[cch] = '\0';
}

// Records a failure: its code, the system's error code and a sentence of what failed (the
// format is ours; texts from outside come as its arguments). Returns nResult.
int32_t Fail(xeda_connection* pConnection, int32_t nResult, DWORD dwSystemError, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));
int32_t Fail(xeda_connection* pConnection, int32_t nResult, DWORD dwSystemError, const char* szFormat, ...)
{
    xeda_error_info& error = pConnection->error;
    error = {};
    error.nResult = nResult;
    error.dwSystemError = dwSystemError;
    error.dwProcessId = pConnection->dwProcessId;
    error.dwExitCode = pConnection->process ? 0 : pConnection->dwExitCode;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(pConnection->szError, sizeof pConnection->szError, szFormat, args);
    va_end(args);
    return nResult;
}

// Copies a text field of a received message to an output buffer, whole or cut.
template <size_t cbField>
int32_t CopyField(xeda_connection* pConnection, const PipeMessage& message, int cbMessage,
                  const char (&field)[cbField], char* szOut, uint32_t cbOut)
{
    if (!szOut || cbOut == 0)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "no buffer was given for the output text");
    size_t cch = static_cast<size_t>(FieldLength(message, cbMessage, field));
    size_t cchCopied = cch < cbOut ? cch : cbOut - 1;
    memcpy(szOut, field, cchCopied);
    szOut[cchCopied] = '\0';
    if (cchCopied < cch)
        return Fail(pConnection, XEDA_E_BUFFER_TOO_SMALL, 0,
                    "the output text of %u characters did not fit a buffer of %lu bytes; it was cut",
                    static_cast<unsigned>(cch), static_cast<unsigned long>(cbOut));
    return XEDA_OK;
}

// Checks an input text against its field (terminator included).
int32_t CheckText(xeda_connection* pConnection, const char* szText, size_t cbField, const char* szWhat)
{
    if (!szText)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "no %s was given", szWhat);
    if (strlen(szText) >= cbField)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "the %s of %u characters is too long; at most %u fit", szWhat,
                    static_cast<unsigned>(strlen(szText)), static_cast<unsigned>(cbField - 1));
    return XEDA_OK;
}

bool IsCallback(const PipeMessage& message, int cbMessage)
{
    return cbMessage >= static_cast<int>(sizeof XEDAPROTO_CLASS_CALLBACK) &&
           memcmp(message.szClass, XEDAPROTO_CLASS_CALLBACK, sizeof XEDAPROTO_CLASS_CALLBACK) == 0;
}

void Trace(xeda_connection* pConnection, int32_t nKind, const PipeMessage& message, int cbMessage)
{
    if (pConnection->pfnTrace)
        pConnection->pfnTrace(pConnection->pTraceContext, nKind, &message, static_cast<uint32_t>(cbMessage));
}

// Ends the local server if it still runs, and keeps its exit code; the job goes with it.
void StopLocalServer(xeda_connection* pConnection)
{
    if (!pConnection->process)
        return;
    if (WaitForSingleObject(pConnection->process.Get(), 0) != WAIT_OBJECT_0)
    {
        TerminateProcess(pConnection->process.Get(), 1);
        WaitForSingleObject(pConnection->process.Get(), 10000);
    }
    GetExitCodeProcess(pConnection->process.Get(), &pConnection->dwExitCode);
    pConnection->process.Reset();
    pConnection->job.Reset();
}

// Waits up to dwTimeoutMs for the local server to end after its connection, then stops it;
// XEDA_OK when it ended by itself.
int32_t EndLocalServer(xeda_connection* pConnection, DWORD dwTimeoutMs)
{
    if (!pConnection->process)
        return XEDA_OK;
    bool bEnded = WaitForSingleObject(pConnection->process.Get(), dwTimeoutMs) == WAIT_OBJECT_0;
    StopLocalServer(pConnection);
    if (!bEnded)
        return Fail(pConnection, XEDA_E_SERVER_STILL_RUNNING, 0,
                    "XEDASVR (process %lu) did not end within %lu ms; it was stopped", pConnection->dwProcessId,
                    dwTimeoutMs);
    return XEDA_OK;
}

// A local server was lost during a call: the next call starts a new one, unless it was lost
// again after the restart limit. XEDA_E_UNSTABLE then, else nResult.
int32_t LoseLocalServer(xeda_connection* pConnection, int32_t nResult)
{
    pConnection->bRestartDue = true;
    DWORD dwNow = GetTickCount();
    DWORD cRecent = 0;
    for (DWORD i = 0; i < pConnection->cRestarts && i < pConnection->cRestartLimit; ++i)
    {
        DWORD dwTick = pConnection->adwRestartTicks[(pConnection->cRestarts - 1 - i) % 16];
        if (dwNow - dwTick < pConnection->dwRestartWindowMs)
            ++cRecent;
    }
    if (pConnection->bRestart && cRecent < pConnection->cRestartLimit)
        return nResult;
    pConnection->bUnstable = pConnection->bRestart;
    return pConnection->bRestart ? XEDA_E_UNSTABLE : nResult;
}

// A send or read failed: the exchange cannot go on, so the pipe is closed.
int32_t PipeFailure(xeda_connection* pConnection, DWORD dwError, const PipeMessage& request)
{
    pConnection->pipe.Disconnect();
    const char* szUnstable = "; it was restarted too often: the connection starts no more servers";
    if (dwError == WAIT_TIMEOUT)
    {
        if (!pConnection->process)
            return Fail(pConnection, XEDA_E_CALL_TIMEOUT, dwError,
                        "no answer to %s / %s within the call time-out; the connection is closed", request.szClass,
                        request.szMethod);
        // The driver is presumed hung: its server goes.
        StopLocalServer(pConnection);
        int32_t nResult = LoseLocalServer(pConnection, XEDA_E_CALL_TIMEOUT);
        return Fail(pConnection, nResult, dwError,
                    "no answer to %s / %s within the call time-out; XEDASVR (process %lu) was stopped%s",
                    request.szClass, request.szMethod, pConnection->dwProcessId,
                    nResult == XEDA_E_UNSTABLE ? szUnstable : "");
    }
    if (dwError != ERROR_BROKEN_PIPE && dwError != ERROR_PIPE_NOT_CONNECTED && dwError != ERROR_NO_DATA)
        return Fail(pConnection, XEDA_E_PIPE_FAILED, dwError, "the exchange of %s / %s failed", request.szClass,
                    request.szMethod);
    // A local server that has gone tells how it ended.
    if (pConnection->process && EndLocalServer(pConnection, 2000) == XEDA_OK)
    {
        int32_t nResult = LoseLocalServer(pConnection, XEDA_E_SERVER_ENDED);
        return Fail(pConnection, nResult, dwError, "XEDASVR (process %lu) ended with exit code %ld during %s / %s%s",
                    pConnection->dwProcessId, static_cast<long>(pConnection->dwExitCode), request.szClass,
                    request.szMethod, nResult == XEDA_E_UNSTABLE ? szUnstable : "");
    }
    return Fail(pConnection, XEDA_E_SERVER_ENDED, dwError, "the server ended the connection during %s / %s",
                request.szClass, request.szMethod);
}

// The application's request could not be sent: when that is because its local server has
// ended, the server was lost between two calls, and the call starts a new one (see Call).
bool LostBeforeRequest(xeda_connection* pConnection, DWORD dwError)
{
    if ((dwError != ERROR_BROKEN_PIPE && dwError != ERROR_PIPE_NOT_CONNECTED && dwError != ERROR_NO_DATA) ||
        !pConnection->process || WaitForSingleObject(pConnection->process.Get(), 2000) != WAIT_OBJECT_0)
        return false;
    pConnection->pipe.Disconnect();
    StopLocalServer(pConnection);
    pConnection->bRestartDue = true;
    pConnection->bLostBeforeRequest = true;
    return true;
}

// Answers one callback message through the handler, or refuses it with a Shutdown message,
// which the server takes as "no answer" for the driver while the connection goes on.
int32_t Answer(xeda_connection* pConnection, const PipeMessage& callback, int cbCallback,
               xeda_callback_handler pfnHandler, void* pContext)
{
    char szMethod[XEDAPROTO_MAX_NAME + 2];
    snprintf(szMethod, sizeof szMethod, "%.*s", FieldLength(callback, cbCallback, callback.szMethod), callback.szMethod);
    char szText[XEDAPROTO_MAX_INSTRUCTION + 2];
    snprintf(szText, sizeof szText, "%.*s", FieldLength(callback, cbCallback, callback.invoke.szInstruction),
             callback.invoke.szInstruction);

    PipeMessage answer;
    memset(&answer, 0, sizeof answer);
    int32_t nAnswered = XEDA_E_REFUSED;
    if (pfnHandler)
        nAnswered = pfnHandler(pContext, pConnection, szMethod, szText, answer.invoke.szInstruction,
                               sizeof answer.invoke.szInstruction);
    // A request of the handler's own that broke the connection has been reported.
    if (!pConnection->pipe.Connected())
        return pConnection->error.nResult;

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
        return PipeFailure(pConnection, pConnection->pipe.LastWriteError(), callback);
    return XEDA_OK;
}

// Sends a request and reads its reply of at least cbMinReply bytes, answering the callback
// messages that come first. XEDA_OK with the reply in reply, or the failure recorded.
int32_t Exchange(xeda_connection* pConnection, const PipeMessage& request, int cbRequest, PipeMessage& reply,
                 int& cbReply, int cbMinReply, xeda_callback_handler pfnHandler = nullptr, void* pContext = nullptr)
{
    if (!pConnection->pipe.Connected())
        return Fail(pConnection, XEDA_E_NOT_OPEN, 0, "%s / %s was not sent: the connection is not open",
                    request.szClass, request.szMethod);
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
        if (bRequestDue && LostBeforeRequest(pConnection, pConnection->pipe.LastWriteError()))
            return Fail(pConnection, XEDA_E_SERVER_ENDED, pConnection->pipe.LastWriteError(),
                        "XEDASVR (process %lu) had ended before %s / %s", pConnection->dwProcessId, request.szClass,
                        request.szMethod);
        return PipeFailure(pConnection, pConnection->pipe.LastWriteError(), request);
    }
    for (;;)
    {
        memset(&reply, 0, sizeof reply);
        cbReply = pConnection->pipe.Read(&reply, sizeof reply);
        if (cbReply == -1)
            return PipeFailure(pConnection, pConnection->pipe.LastReadError(), request);
        if (!IsCallback(reply, cbReply))
            break;
        Trace(pConnection, XEDA_TRACE_CALLBACK, reply, cbReply);
        int32_t nResult = Answer(pConnection, reply, cbReply, pfnHandler, pContext);
        if (nResult != XEDA_OK)
            return nResult;
    }
    Trace(pConnection, XEDA_TRACE_REPLY, reply, cbReply);
    if (cbReply == 0 || reply.szClass[0] == '\0')
        return Fail(pConnection, XEDA_E_REFUSED, 0, "the server refused %s / %s (its event-log report gives the reason)",
                    request.szClass, request.szMethod);
    if (cbReply < cbMinReply || strncmp(reply.szClass, request.szClass, sizeof reply.szClass) != 0 ||
        strncmp(reply.szMethod, request.szMethod, sizeof reply.szMethod) != 0)
    {
        pConnection->pipe.Disconnect();
        return Fail(pConnection, XEDA_E_PROTOCOL, 0, "a reply of %d bytes came for %s / %s", cbReply, request.szClass,
                    request.szMethod);
    }
    return XEDA_OK;
}

// A request whose record is its method's whole record, with its reply of the same size.
int32_t Request(xeda_connection* pConnection, PipeMessage& message, int cbRecord)
{
    PipeMessage request = message;
    int cbReply = 0;
    return Exchange(pConnection, request, cbRecord, message, cbReply, cbRecord);
}

// Connects to pipe nPipe and compares the server's version with nVersion.
int32_t Connect(xeda_connection* pConnection, uint32_t nPipe, int32_t nVersion)
{
    // Overlapped, for the call time-outs.
    if (pConnection->pipe.Open(nPipe, pConnection->dwConnectTimeoutMs, INFINITE, true) == -1)
    {
        DWORD dwError = pConnection->pipe.LastError();
        int32_t nResult = dwError == ERROR_FILE_NOT_FOUND                          ? XEDA_E_PIPE_NOT_FOUND
                          : dwError == ERROR_SEM_TIMEOUT || dwError == ERROR_PIPE_BUSY ? XEDA_E_CONNECT_TIMEOUT
                                                                                       : XEDA_E_CONNECT_FAILED;
        return Fail(pConnection, nResult, dwError, "the pipe \\\\.\\Pipe\\%lu could not be opened",
                    static_cast<unsigned long>(nPipe));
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
    return nResult;
}

// Appends one argument, quoted by the platform's command-line rules, after a separating space;
// false when the line has no room left for all of it.
bool AppendToCommandLine(char* szLine, size_t cbLine, const char* szArgument)
{
    size_t cch = strlen(szLine);
    if (cch > 0)
    {
        if (cch + 1 >= cbLine)
            return false;
        szLine[cch++] = ' ';
        szLine[cch] = '\0';
    }
    return QuoteArgument(szArgument, szLine + cch, cbLine - cch) < cbLine - cch;
}

bool FullPath(const char* szPath, char (&szFull)[MAX_PATH])
{
    DWORD cch = GetFullPathNameA(szPath, MAX_PATH, szFull, nullptr);
    return cch > 0 && cch < MAX_PATH;
}

// XEDASVR.exe beside the module that holds this library (the DLL, or the program it is linked into).
bool DefaultServerPath(char (&szPath)[MAX_PATH])
{
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&DefaultServerPath), &hModule))
        return false;
    DWORD cch = GetModuleFileNameA(hModule, szPath, MAX_PATH);
    char* pSlash = strrchr(szPath, '\\');
    if (cch == 0 || cch >= MAX_PATH || !pSlash || pSlash + sizeof "XEDASVR.exe" > szPath + MAX_PATH)
        return false;
    memcpy(pSlash + 1, "XEDASVR.exe", sizeof "XEDASVR.exe");
    return true;
}

// Why a local server ended before it was ready, as far as the driver's file tells.
int32_t DiagnoseStart(xeda_connection* pConnection, const char* szLibName, const char* szInstallDir,
                      const char* szSearchDir)
{
    StartDiagnosis diagnosis = {};
    DiagnoseDriverLoad(pConnection->szServerPath, szLibName, szInstallDir, szSearchDir, &diagnosis);
    return Fail(pConnection, diagnosis.nResult, diagnosis.dwSystemError,
                "XEDASVR (process %lu) ended with exit code %ld before it was ready: %s", pConnection->dwProcessId,
                static_cast<long>(pConnection->dwExitCode), diagnosis.szCause);
}

// Starts "XEDASVR.exe -l" in a job of its own and waits until it is ready; XEDA_OK with the
// process in pConnection->process.
int32_t StartLocalServer(xeda_connection* pConnection, const char* szLibName, const char* szInstallDir,
                         const char* szSearchDir, int32_t nVersion)
{
    static volatile LONG s_lStarts = 0;
    char szEvent[96];
    snprintf(szEvent, sizeof szEvent, "%s-%lu-%ld", c_szReadyEventPrefix, GetCurrentProcessId(),
             static_cast<long>(InterlockedIncrement(&s_lStarts)));
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, szEvent));
    if (!ready || GetLastError() == ERROR_ALREADY_EXISTS)
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, ready ? ERROR_ALREADY_EXISTS : GetLastError(),
                    "the ready event %s could not be made", szEvent);

    char szVersion[16];
    snprintf(szVersion, sizeof szVersion, "%ld", static_cast<long>(nVersion));
    char szLine[2048] = "";
    const char* const aszArguments[] = {pConnection->szServerPath, "-l", szVersion, szSearchDir,
                                        szLibName, szInstallDir, szEvent};
    for (const char* szArgument : aszArguments)
    {
        if (!AppendToCommandLine(szLine, sizeof szLine, szArgument))
            return Fail(pConnection, XEDA_E_ARGUMENT, 0, "the command line of XEDASVR would be longer than %u characters",
                        static_cast<unsigned>(sizeof szLine - 1));
    }

    KernelHandle job(CreateJobObjectA(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, GetLastError(), "the job object for XEDASVR could not be made");

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(pConnection->szServerPath, szLine, nullptr, nullptr,
                        FALSE,                               // it needs none of our handles
                        CREATE_NO_WINDOW | CREATE_SUSPENDED, // no console; in the job before it runs
                        nullptr, nullptr, &startup, &info))
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, GetLastError(), "%s could not be started",
                    pConnection->szServerPath);
    KernelHandle thread(info.hThread);
    pConnection->process.Reset(info.hProcess);
    pConnection->dwProcessId = info.dwProcessId;
    if (!AssignProcessToJobObject(job.Get(), info.hProcess))
    {
        DWORD dwError = GetLastError();
        StopLocalServer(pConnection);
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, dwError, "XEDASVR could not be put in its job object");
    }
    pConnection->job = static_cast<KernelHandle&&>(job);
    ResumeThread(thread.Get());

    HANDLE ahWait[] = {ready.Get(), pConnection->process.Get()};
    DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, pConnection->dwStartTimeoutMs);
    if (dwWait == WAIT_OBJECT_0)
        return XEDA_OK;
    StopLocalServer(pConnection);
    if (dwWait == WAIT_OBJECT_0 + 1)
        return DiagnoseStart(pConnection, szLibName, szInstallDir, szSearchDir);
    return Fail(pConnection, XEDA_E_START_TIMEOUT, 0, "XEDASVR (process %lu) was not ready within %lu ms; it was stopped",
                pConnection->dwProcessId, pConnection->dwStartTimeoutMs);
}

// Starts the local server of the connection's open and connects to it.
int32_t StartLocal(xeda_connection* pConnection)
{
    pConnection->dwExitCode = 0;
    pConnection->bRestartDue = false;
    int32_t nResult = StartLocalServer(pConnection, pConnection->szLibName, pConnection->szInstallDir,
                                       pConnection->szSearchDir, pConnection->nVersion);
    if (nResult == XEDA_OK)
        nResult = Connect(pConnection, pConnection->dwProcessId, pConnection->nVersion);
    if (nResult != XEDA_OK)
        StopLocalServer(pConnection);
    return nResult;
}

int32_t OpenLocal(xeda_connection* pConnection, const char* szLibName, const char* szInstallDir,
                  const char* szSearchDir, int32_t nVersion)
{
    if (pConnection->pipe.Connected())
        return Fail(pConnection, XEDA_E_ALREADY_OPEN, 0, "the connection is open already");
    if (CheckText(pConnection, szLibName, MAX_PATH, "driver library name") != XEDA_OK ||
        CheckText(pConnection, szInstallDir, MAX_PATH, "driver folder") != XEDA_OK)
        return pConnection->error.nResult;
    if (nVersion == XEDA_ANY_VERSION)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "a local server needs a version value");
    char szInstallFull[MAX_PATH];
    char szSearchFull[MAX_PATH];
    if (!FullPath(szInstallDir, szInstallFull) || !FullPath(szSearchDir ? szSearchDir : szInstallDir, szSearchFull))
        return Fail(pConnection, XEDA_E_ARGUMENT, GetLastError(), "\"%s\" is not a usable folder",
                    szSearchDir ? szSearchDir : szInstallDir);
    if (!pConnection->szServerPath[0] && !DefaultServerPath(pConnection->szServerPath))
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, GetLastError(),
                    "the folder of the client library could not be found; name XEDASVR.exe with XEDA_OPTION_SERVER_PATH");

    snprintf(pConnection->szLibName, sizeof pConnection->szLibName, "%s", szLibName);
    memcpy(pConnection->szInstallDir, szInstallFull, MAX_PATH);
    memcpy(pConnection->szSearchDir, szSearchFull, MAX_PATH);
    pConnection->nVersion = nVersion;
    pConnection->bLocal = true;
    pConnection->bInitSent = false;
    pConnection->bUnstable = false;
    pConnection->cRestarts = 0;
    return StartLocal(pConnection);
}

int32_t Disconnect(xeda_connection* pConnection)
{
    pConnection->bRestartDue = false;
    pConnection->pipe.Disconnect();
    return EndLocalServer(pConnection, pConnection->dwStartTimeoutMs);
}

// Before an application's request (not one of its handler's): a local server lost since the
// last call is started anew (then bStateLost), and the call's time-out is set.
int32_t Prepare(xeda_connection* pConnection, bool& bStateLost)
{
    DWORD dwTimeout = pConnection->bNextCallTimeout ? pConnection->dwNextCallTimeoutMs : pConnection->dwCallTimeoutMs;
    pConnection->bNextCallTimeout = false;
    pConnection->pipe.SetIoTimeout(dwTimeout);
    if (!pConnection->bLocal)
        return XEDA_OK;
    if (pConnection->pipe.Connected() || !pConnection->bRestartDue || !pConnection->bRestart)
        return XEDA_OK;
    if (pConnection->bUnstable)
        return Fail(pConnection, XEDA_E_UNSTABLE, 0,
                    "XEDASVR was lost %lu times within %lu ms: the connection starts no more servers",
                    pConnection->cRestartLimit + 1, pConnection->dwRestartWindowMs);
    pConnection->adwRestartTicks[pConnection->cRestarts++ % 16] = GetTickCount();
    int32_t nResult = StartLocal(pConnection);
    if (nResult != XEDA_OK)
        return nResult;
    pConnection->pipe.SetIoTimeout(dwTimeout);
    if (pConnection->bReplayInit && pConnection->bInitSent)
    {
        PipeMessage init = MakeRequest(XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_INIT);
        if ((nResult = Request(pConnection, init, XEDAPROTO_HEADER_BYTES)) != XEDA_OK)
            return nResult;
    }
    bStateLost = true;
    return XEDA_OK;
}

// Runs an application's request, work(connection), in a call scope: a lost local server is
// restarted first, and a call that a new server answered says that the driver's state was lost.
template <class Work>
int32_t Call(xeda_connection* pConnection, Work work)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        bool bStateLost = false;
        int32_t nResult = XEDA_OK;
        // A local server that ended between two calls is found when the request cannot be
        // sent (not by asking the system about its process before every call): the request
        // reached no one, so it goes once more, to a new server.
        for (int nAttempt = 0; nAttempt < 2; ++nAttempt)
        {
            p->bLostBeforeRequest = false;
            nResult = p->cDepth == 1 ? Prepare(p, bStateLost) : XEDA_OK;
            if (nResult != XEDA_OK)
                break;
            p->bRequestDue = p->cDepth == 1;
            nResult = work(p);
            p->bRequestDue = false;
            if (!p->bLostBeforeRequest)
                break;
        }
        if (nResult != XEDA_OK || !bStateLost)
            return nResult;
        return Fail(p, XEDA_STATE_LOST, 0, "a new XEDASVR (process %lu) answered: the driver's state of before is lost%s",
                    p->dwProcessId, p->bReplayInit && p->bInitSent ? " (Init was sent again)" : "");
    });
}

// A request whose record goes both ways: fill(connection, record) puts the inputs in,
// take(connection, reply) takes the outputs out; each returns XEDA_OK or a failure.
template <class Fill, class Take>
int32_t Typed(xeda_connection* pConnection, const char* szClass, const char* szMethod, int cbRecord, Fill fill,
              Take take)
{
    return Call(pConnection, [&](xeda_connection* p) -> int32_t {
        PipeMessage message = MakeRequest(szClass, szMethod);
        int32_t nResult = fill(p, message);
        if (nResult == XEDA_OK)
            nResult = Request(p, message, cbRecord);
        return nResult == XEDA_OK ? take(p, message) : nResult;
    });
}

int32_t NoInput(xeda_connection*, PipeMessage&)
{
    return XEDA_OK;
}

int32_t NoOutput(xeda_connection*, const PipeMessage&)
{
    return XEDA_OK;
}

// An output number; the pointer is checked before the request goes out.
int32_t CheckOutput(xeda_connection* pConnection, const void* pOut)
{
    return pOut ? XEDA_OK : Fail(pConnection, XEDA_E_ARGUMENT, 0, "no place was given for the output");
}

} // namespace

extern "C"
{

int32_t XEDA_CALL xeda_create(xeda_connection** ppConnection)
{
    if (!ppConnection)
        return XEDA_E_ARGUMENT;
    *ppConnection = new (std::nothrow) xeda_connection;
    return *ppConnection ? XEDA_OK : XEDA_E_NO_MEMORY;
}

int32_t XEDA_CALL xeda_destroy(xeda_connection* pConnection)
{
    int32_t nResult = Guarded(pConnection, Disconnect);
    if (nResult != XEDA_E_BUSY && pConnection)
        delete pConnection;
    return nResult;
}

int32_t XEDA_CALL xeda_set_option(xeda_connection* pConnection, int32_t nOption, uint32_t dwValue)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        switch (nOption)
        {
        case XEDA_OPTION_START_TIMEOUT:
            p->dwStartTimeoutMs = dwValue;
            return XEDA_OK;
        case XEDA_OPTION_CONNECT_TIMEOUT:
            p->dwConnectTimeoutMs = dwValue;
            return XEDA_OK;
        case XEDA_OPTION_CALL_TIMEOUT:
            p->dwCallTimeoutMs = dwValue;
            return XEDA_OK;
        case XEDA_OPTION_NEXT_CALL_TIMEOUT:
            p->dwNextCallTimeoutMs = dwValue;
            p->bNextCallTimeout = true;
            return XEDA_OK;
        case XEDA_OPTION_RESTART:
            p->bRestart = dwValue != 0;
            return XEDA_OK;
        case XEDA_OPTION_RESTART_LIMIT:
            if (dwValue > 16)
                break;
            p->cRestartLimit = dwValue;
            return XEDA_OK;
        case XEDA_OPTION_RESTART_WINDOW:
            p->dwRestartWindowMs = dwValue;
            return XEDA_OK;
        case XEDA_OPTION_REPLAY_INIT:
            p->bReplayInit = dwValue != 0;
            return XEDA_OK;
        }
        return Fail(p, XEDA_E_ARGUMENT, 0, "there is no numeric option %ld, or %lu is not one of its values",
                    static_cast<long>(nOption), static_cast<unsigned long>(dwValue));
    });
}

int32_t XEDA_CALL xeda_set_text_option(xeda_connection* pConnection, int32_t nOption, const char* szValue)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        if (nOption != XEDA_OPTION_SERVER_PATH)
            return Fail(p, XEDA_E_ARGUMENT, 0, "there is no text option %ld", static_cast<long>(nOption));
        if (CheckText(p, szValue, MAX_PATH, "server path") != XEDA_OK)
            return p->error.nResult;
        if (!FullPath(szValue, p->szServerPath))
            return Fail(p, XEDA_E_ARGUMENT, GetLastError(), "\"%s\" is not a usable path", szValue);
        return XEDA_OK;
    });
}

int32_t XEDA_CALL xeda_set_callback_handler(xeda_connection* pConnection, xeda_callback_handler pfnHandler,
                                            void* pContext)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        p->pfnHandler = pfnHandler;
        p->pHandlerContext = pContext;
        return XEDA_OK;
    });
}

int32_t XEDA_CALL xeda_set_trace(xeda_connection* pConnection, xeda_trace_function pfnTrace, void* pContext)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        p->pfnTrace = pfnTrace;
        p->pTraceContext = pContext;
        return XEDA_OK;
    });
}

int32_t XEDA_CALL xeda_open_local(xeda_connection* pConnection, const char* szLibName, const char* szInstallDir,
                                  const char* szSearchDir, int32_t nVersion)
{
    return Guarded(pConnection,
                   [&](xeda_connection* p) -> int32_t { return OpenLocal(p, szLibName, szInstallDir, szSearchDir, nVersion); });
}

int32_t XEDA_CALL xeda_open_pipe(xeda_connection* pConnection, uint32_t nPipe, int32_t nVersion)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        if (p->pipe.Connected())
            return Fail(p, XEDA_E_ALREADY_OPEN, 0, "the connection is open already");
        p->bLocal = false;
        return Connect(p, nPipe, nVersion);
    });
}

int32_t XEDA_CALL xeda_disconnect(xeda_connection* pConnection)
{
    return Guarded(pConnection, Disconnect);
}

int32_t XEDA_CALL xeda_shutdown(xeda_connection* pConnection)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        if (!p->pipe.Connected())
            return Fail(p, XEDA_E_NOT_OPEN, 0, "Shutdown was not sent: the connection is not open");
        PipeMessage request = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_SHUTDOWN);
        Trace(p, XEDA_TRACE_REQUEST, request, XEDAPROTO_HEADER_BYTES);
        if (p->pipe.Send(&request, XEDAPROTO_HEADER_BYTES) == -1)
            return PipeFailure(p, p->pipe.LastWriteError(), request);
        return Disconnect(p);
    });
}

int32_t XEDA_CALL xeda_server_process(const xeda_connection* pConnection, uint32_t* pdwProcessId,
                                      uint32_t* pdwExitCode)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        if (pdwProcessId)
            *pdwProcessId = p->dwProcessId;
        if (pdwExitCode)
            *pdwExitCode = p->process ? STILL_ACTIVE : p->dwExitCode;
        return XEDA_OK;
    });
}

int32_t XEDA_CALL xeda_echo(xeda_connection* pConnection, const char* szText, char* szEcho, uint32_t cbEcho)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_ECHO, XEDAPROTO_ECHO_BYTES,
        [&](xeda_connection* p, PipeMessage& m) -> int32_t {
            if (CheckText(p, szText, sizeof m.echo.szText, "echo text") != XEDA_OK)
                return p->error.nResult;
            snprintf(m.echo.szText, sizeof m.echo.szText, "%s", szText);
            return CheckOutput(p, szEcho);
        },
        [&](xeda_connection* p, const PipeMessage& m) -> int32_t {
            return CopyField(p, m, XEDAPROTO_ECHO_BYTES, m.echo.szText, szEcho, cbEcho);
        });
}

int32_t XEDA_CALL xeda_get_version(xeda_connection* pConnection, int32_t* pnVersion)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_GET_VERSION, XEDAPROTO_GET_VERSION_BYTES,
        [&](xeda_connection* p, PipeMessage&) -> int32_t { return CheckOutput(p, pnVersion); },
        [&](xeda_connection*, const PipeMessage& m) -> int32_t {
            *pnVersion = m.version.nVersion;
            return XEDA_OK;
        });
}

int32_t XEDA_CALL xeda_create_filter(xeda_connection* pConnection, uint32_t hFactory, uint32_t* phFilter)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_CREATE_FILTER, XEDAPROTO_CREATE_FILTER_BYTES,
        [&](xeda_connection* p, PipeMessage& m) -> int32_t {
            m.createFilter.hFactory = hFactory;
            return CheckOutput(p, phFilter);
        },
        [&](xeda_connection*, const PipeMessage& m) -> int32_t {
            *phFilter = m.createFilter.hFilter;
            return XEDA_OK;
        });
}

int32_t XEDA_CALL xeda_get_filter_name(xeda_connection* pConnection, uint32_t hFilter, char* szName, uint32_t cbName)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_GET_FILTER_NAME, XEDAPROTO_GET_FILTER_NAME_BYTES,
        [&](xeda_connection* p, PipeMessage& m) -> int32_t {
            m.filterName.hFilter = hFilter;
            return CheckOutput(p, szName);
        },
        [&](xeda_connection* p, const PipeMessage& m) -> int32_t {
            return CopyField(p, m, XEDAPROTO_GET_FILTER_NAME_BYTES, m.filterName.szName, szName, cbName);
        });
}

int32_t XEDA_CALL xeda_destroy_filter(xeda_connection* pConnection, uint32_t hFilter)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_DESTROY_FILTER, XEDAPROTO_DESTROY_FILTER_BYTES,
        [&](xeda_connection*, PipeMessage& m) -> int32_t {
            m.destroyFilter.hFilter = hFilter;
            return XEDA_OK;
        },
        NoOutput);
}

// Init and Clean: whether a restart has an Init to replay.
int32_t XEDA_CALL xeda_init(xeda_connection* pConnection)
{
    return Typed(pConnection, XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_INIT, XEDAPROTO_HEADER_BYTES, NoInput,
                 [](xeda_connection* p, const PipeMessage&) -> int32_t {
                     p->bInitSent = true;
                     return XEDA_OK;
                 });
}

int32_t XEDA_CALL xeda_clean(xeda_connection* pConnection)
{
    return Typed(pConnection, XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_CLEAN, XEDAPROTO_HEADER_BYTES, NoInput,
                 [](xeda_connection* p, const PipeMessage&) -> int32_t {
                     p->bInitSent = false;
                     return XEDA_OK;
                 });
}

int32_t XEDA_CALL xeda_invoke(xeda_connection* pConnection, const char* szInstruction,
                              xeda_callback_handler pfnHandler, void* pContext, char* szResult, uint32_t cbResult)
{
    return Call(pConnection, [&](xeda_connection* p) -> int32_t {
        PipeMessage request = MakeRequest(XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_INVOKE);
        if (CheckText(p, szInstruction, sizeof request.invoke.szInstruction, "instruction") != XEDA_OK ||
            CheckOutput(p, szResult) != XEDA_OK)
            return p->error.nResult;
        snprintf(request.invoke.szInstruction, sizeof request.invoke.szInstruction, "%s", szInstruction);
        PipeMessage reply;
        int cbReply = 0;
        int32_t nResult = Exchange(p, request, static_cast<int>(XEDAPROTO_HEADER_BYTES + strlen(szInstruction) + 1),
                                   reply, cbReply, XEDAPROTO_HEADER_BYTES, pfnHandler, pContext);
        if (nResult != XEDA_OK)
            return nResult;
        return CopyField(p, reply, cbReply, reply.invoke.szInstruction, szResult, cbResult);
    });
}

int32_t XEDA_CALL xeda_get_last_error(xeda_connection* pConnection, int32_t* pnError)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_GET_LAST_ERROR, XEDAPROTO_GET_LAST_ERROR_BYTES,
        [&](xeda_connection* p, PipeMessage&) -> int32_t { return CheckOutput(p, pnError); },
        [&](xeda_connection*, const PipeMessage& m) -> int32_t {
            *pnError = m.lastError.nError;
            return XEDA_OK;
        });
}

int32_t XEDA_CALL xeda_format_message(xeda_connection* pConnection, int32_t nError, char* szMessage,
                                      uint32_t cbMessage)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_FORMAT_MESSAGE, XEDAPROTO_FORMAT_MESSAGE_BYTES,
        [&](xeda_connection* p, PipeMessage& m) -> int32_t {
            m.formatMessage.nError = nError;
            return CheckOutput(p, szMessage);
        },
        [&](xeda_connection* p, const PipeMessage& m) -> int32_t {
            return CopyField(p, m, XEDAPROTO_FORMAT_MESSAGE_BYTES, m.formatMessage.szMessage, szMessage, cbMessage);
        });
}

int32_t XEDA_CALL xeda_get_tag_name(xeda_connection* pConnection, int32_t nTagID, char* szTagName,
                                    uint32_t cbTagName)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_GET_TAG_NAME_BY_ID, XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES,
        [&](xeda_connection* p, PipeMessage& m) -> int32_t {
            m.tagNameByID.nTagID = nTagID;
            return CheckOutput(p, szTagName);
        },
        [&](xeda_connection* p, const PipeMessage& m) -> int32_t {
            return CopyField(p, m, XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES, m.tagNameByID.szTagName, szTagName, cbTagName);
        });
}

int32_t XEDA_CALL xeda_get_tag_id(xeda_connection* pConnection, const char* szTagName, int32_t* pnTagID)
{
    return Typed(
        pConnection, XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_GET_TAG_ID_BY_NAME, XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES,
        [&](xeda_connection* p, PipeMessage& m) -> int32_t {
            if (CheckText(p, szTagName, sizeof m.tagIDByName.szTagName, "tag name") != XEDA_OK)
                return p->error.nResult;
            snprintf(m.tagIDByName.szTagName, sizeof m.tagIDByName.szTagName, "%s", szTagName);
            return CheckOutput(p, pnTagID);
        },
        [&](xeda_connection*, const PipeMessage& m) -> int32_t {
            *pnTagID = m.tagIDByName.nTagID;
            return XEDA_OK;
        });
}

const char* XEDA_CALL xeda_result_text(int32_t nResult)
{
    for (const ResultEntry& entry : c_aResults)
        if (entry.nResult == nResult)
            return entry.szText;
    return "Unknown result code.";
}

int32_t XEDA_CALL xeda_last_error(const xeda_connection* pConnection, xeda_error_info* pInfo)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        if (!pInfo)
            return XEDA_E_ARGUMENT;
        *pInfo = p->error;
        return XEDA_OK;
    });
}

int32_t XEDA_CALL xeda_error_text(const xeda_connection* pConnection, char* szText, uint32_t cbText)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        if (!szText || cbText == 0)
            return XEDA_E_ARGUMENT;
        const xeda_error_info& error = p->error;
        const char* szWhat = p->szError[0] ? p->szError : xeda_result_text(error.nResult);
        char szSystem[256] = "";
        if (error.dwSystemError)
            SystemText(szSystem, sizeof szSystem, error.dwSystemError);
        int cch = 0;
        if (!error.dwSystemError)
            cch = snprintf(szText, cbText, "%s", szWhat);
        else
            cch = snprintf(szText, cbText, "%s: error %lu%s%s%s", szWhat, static_cast<unsigned long>(error.dwSystemError),
                           szSystem[0] ? " (" : "", szSystem, szSystem[0] ? ")" : "");
        return static_cast<uint32_t>(cch) < cbText ? XEDA_OK : XEDA_E_BUFFER_TOO_SMALL;
    });
}

} // extern "C"
