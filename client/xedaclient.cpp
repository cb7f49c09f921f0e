// The client library's C interface (sdk/include/xedaclient.h): a thin layer over the connection's
// call frame (call.h), its message exchange (exchange.h), its local server (local_server.h), its
// service instance (service_instance.h) and its recovery (recovery.h). Each request checks its
// arguments before anything is sent.
#include "xedaclient.h"

#include "call.h"
#include "exchange.h"
#include "failure.h"
#include "local_server.h"
#include "service_instance.h"

#include <stdio.h>
#include <string.h>

#include <new>

namespace
{

// Checks an input text against its field (terminator included).
int32_t CheckText(xeda_connection* pConnection, const char* szText, size_t cbField, const char* szWhat)
{
    if (!szText)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "no %s was given; nothing was sent", szWhat);
    size_t cch = strlen(szText);
    if (cch >= cbField)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "the %s of %u characters is too long; at most %u fit; nothing was sent",
                    szWhat, static_cast<unsigned>(cch), static_cast<unsigned>(cbField - 1));
    return XEDA_OK;
}

// An output text's buffer, checked before the request goes out.
int32_t CheckOutputText(xeda_connection* pConnection, const char* szOut, uint32_t cbOut, const char* szWhat)
{
    if (!szOut || cbOut == 0)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "no buffer was given for the %s; nothing was sent", szWhat);
    return XEDA_OK;
}

// An output number's place, checked before the request goes out.
int32_t CheckOutput(xeda_connection* pConnection, const void* pOut)
{
    return pOut ? XEDA_OK : Fail(pConnection, XEDA_E_ARGUMENT, 0, "no place was given for the output; nothing was sent");
}

// Copies a text field of a received message to an output buffer of at least one byte (checked
// before the request), whole or cut.
template <size_t cbField>
int32_t CopyField(xeda_connection* pConnection, const PipeMessage& message, int cbMessage,
                  const char (&field)[cbField], char* szOut, uint32_t cbOut)
{
    size_t cch = static_cast<size_t>(FieldLength(message, cbMessage, field));
    size_t cchRoom = cbOut > 0 ? cbOut - 1 : 0;
    size_t cchCopied = cch < cchRoom ? cch : cchRoom;
    memcpy(szOut, field, cchCopied);
    szOut[cchCopied] = '\0';
    if (cchCopied < cch)
        return Fail(pConnection, XEDA_E_BUFFER_TOO_SMALL, 0,
                    "the output text of %u characters did not fit a buffer of %lu bytes; it was cut",
                    static_cast<unsigned>(cch), static_cast<unsigned long>(cbOut));
    return XEDA_OK;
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

// Checks the driver's arguments of an open and makes them what the server is started with;
// XEDA_OK, or the failure recorded.
int32_t ReadOpen(xeda_connection* pConnection, const char* szLibName, const char* szInstallDir,
                 const char* szSearchDir, int32_t nVersion, const char* szServer, LocalOpen& open)
{
    if (pConnection->recovery.Current() == Recovery::Open)
        return Fail(pConnection, XEDA_E_ALREADY_OPEN, 0, "the connection is open already");
    if (CheckText(pConnection, szLibName, MAX_PATH, "driver library name") != XEDA_OK ||
        CheckText(pConnection, szInstallDir, MAX_PATH, "driver folder") != XEDA_OK ||
        (szSearchDir && CheckText(pConnection, szSearchDir, MAX_PATH, "search folder") != XEDA_OK))
        return pConnection->error.nResult;
    if (nVersion == XEDA_ANY_VERSION)
        return Fail(pConnection, XEDA_E_ARGUMENT, 0, "a %s needs a version value", szServer);
    if (!FullPath(szInstallDir, open.szInstallDir) || !FullPath(szSearchDir ? szSearchDir : szInstallDir, open.szSearchDir))
        return Fail(pConnection, XEDA_E_ARGUMENT, GetLastError(), "\"%s\" is not a usable folder",
                    szSearchDir ? szSearchDir : szInstallDir);
    snprintf(open.szLibName, sizeof open.szLibName, "%s", szLibName);
    open.nVersion = nVersion;
    return XEDA_OK;
}

// Opens the connection on a server of that kind: start(connection) starts it and connects.
template <class Start>
int32_t OpenOn(xeda_connection* pConnection, Recovery::Kind kind, Start start)
{
    pConnection->recovery.Opening(kind);
    pConnection->bInitSent = false;
    int32_t nResult = start(pConnection);
    if (nResult == XEDA_OK)
        pConnection->recovery.Opened();
    return nResult;
}

int32_t OpenLocal(xeda_connection* pConnection, const char* szLibName, const char* szInstallDir,
                  const char* szSearchDir, int32_t nVersion)
{
    LocalOpen open;
    if (ReadOpen(pConnection, szLibName, szInstallDir, szSearchDir, nVersion, "local server", open) != XEDA_OK)
        return pConnection->error.nResult;
    if (!pConnection->szServerPath[0] && !DefaultServerPath(pConnection->szServerPath))
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, GetLastError(),
                    "the folder of the client library could not be found; name XEDASVR.exe with XEDA_OPTION_SERVER_PATH");
    pConnection->open = open;
    return OpenOn(pConnection, Recovery::Local, StartLocal);
}

int32_t OpenServiceInstance(xeda_connection* pConnection, uint32_t nInstance, const char* szLibName,
                            const char* szInstallDir, const char* szSearchDir, int32_t nVersion)
{
    LocalOpen open;
    if (ReadOpen(pConnection, szLibName, szInstallDir, szSearchDir, nVersion, "service instance", open) != XEDA_OK)
        return pConnection->error.nResult;
    pConnection->open = open;
    pConnection->instance.nInstance = nInstance;
    return OpenOn(pConnection, Recovery::Instance, StartInstanceAndConnect);
}

int32_t OpenPipe(xeda_connection* pConnection, uint32_t nPipe, int32_t nVersion)
{
    if (pConnection->recovery.Current() == Recovery::Open)
        return Fail(pConnection, XEDA_E_ALREADY_OPEN, 0, "the connection is open already");
    pConnection->server = LocalServer();
    return OpenOn(pConnection, Recovery::Pipe,
                  [&](xeda_connection* p) -> int32_t { return Connect(p, nPipe, nVersion, 0); });
}

int32_t Disconnect(xeda_connection* pConnection)
{
    pConnection->pipe.Disconnect();
    pConnection->recovery.Close();
    if (pConnection->recovery.ServerKind() == Recovery::Instance)
        return EndInstance(pConnection, pConnection->dwStartTimeoutMs);
    return EndLocalServer(pConnection, pConnection->dwStartTimeoutMs);
}

int32_t Shutdown(xeda_connection* pConnection)
{
    switch (pConnection->recovery.Current())
    {
    case Recovery::Open:
        break;
    case Recovery::Closed:
    case Recovery::Restarting:
        return Fail(pConnection, XEDA_E_NOT_OPEN, 0, "Shutdown was not sent: the connection is not open");
    default:
        // The server is gone already: there is nothing to shut down.
        return Disconnect(pConnection);
    }
    PipeMessage request = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_SHUTDOWN);
    if (pConnection->pfnTrace)
        pConnection->pfnTrace(pConnection->pTraceContext, XEDA_TRACE_REQUEST, &request, XEDAPROTO_HEADER_BYTES);
    if (pConnection->pipe.Send(&request, XEDAPROTO_HEADER_BYTES) == -1)
    {
        DWORD dwError = pConnection->pipe.LastWriteError();
        bool bEnded = dwError == ERROR_BROKEN_PIPE || dwError == ERROR_PIPE_NOT_CONNECTED || dwError == ERROR_NO_DATA;
        Disconnect(pConnection);
        if (bEnded)
            return Fail(pConnection, XEDA_E_SERVER_ENDED, dwError,
                        "the server had ended the connection before Shutdown; the connection is closed");
        return Fail(pConnection, XEDA_E_PIPE_FAILED, dwError, "Shutdown could not be sent; the connection is closed");
    }
    return Disconnect(pConnection);
}

// A request whose record goes both ways: fill(connection, record) checks the arguments and puts
// the inputs in, take(connection, reply) takes the outputs out; each returns XEDA_OK or a failure.
template <class Fill, class Take>
int32_t Typed(xeda_connection* pConnection, const char* szClass, const char* szMethod, int cbRecord, Fill fill,
              Take take, bool bInit = false)
{
    PipeMessage message;
    return Call(
        pConnection,
        [&](xeda_connection* p) -> int32_t {
            message = MakeRequest(szClass, szMethod);
            return fill(p, message);
        },
        [&](xeda_connection* p) -> int32_t {
            int32_t nResult = Request(p, message, cbRecord);
            return nResult == XEDA_OK ? take(p, message) : nResult;
        },
        bInit);
}

int32_t NoInput(xeda_connection*, PipeMessage&)
{
    return XEDA_OK;
}

int32_t NoOutput(xeda_connection*, const PipeMessage&)
{
    return XEDA_OK;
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
    int32_t nResult = Lifecycle(pConnection, "xeda_destroy", Disconnect);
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
    return Lifecycle(pConnection, "xeda_open_local", [&](xeda_connection* p) -> int32_t {
        return OpenLocal(p, szLibName, szInstallDir, szSearchDir, nVersion);
    });
}

int32_t XEDA_CALL xeda_open_service(xeda_connection* pConnection, uint32_t nInstance, const char* szLibName,
                                    const char* szInstallDir, const char* szSearchDir, int32_t nVersion)
{
    return Lifecycle(pConnection, "xeda_open_service", [&](xeda_connection* p) -> int32_t {
        return OpenServiceInstance(p, nInstance, szLibName, szInstallDir, szSearchDir, nVersion);
    });
}

int32_t XEDA_CALL xeda_open_pipe(xeda_connection* pConnection, uint32_t nPipe, int32_t nVersion)
{
    return Lifecycle(pConnection, "xeda_open_pipe",
                     [&](xeda_connection* p) -> int32_t { return OpenPipe(p, nPipe, nVersion); });
}

int32_t XEDA_CALL xeda_disconnect(xeda_connection* pConnection)
{
    return Lifecycle(pConnection, "xeda_disconnect", Disconnect);
}

int32_t XEDA_CALL xeda_shutdown(xeda_connection* pConnection)
{
    return Lifecycle(pConnection, "xeda_shutdown", Shutdown);
}

int32_t XEDA_CALL xeda_server_process(const xeda_connection* pConnection, uint32_t* pdwProcessId,
                                      uint32_t* pdwExitCode)
{
    return Guarded(pConnection, [&](xeda_connection* p) -> int32_t {
        if (pdwProcessId)
            *pdwProcessId = p->server.dwProcessId;
        DWORD dwExitCode = 0;
        if (pdwExitCode)
            *pdwExitCode = p->server.process && GetExitCodeProcess(p->server.process.Get(), &dwExitCode)
                               ? dwExitCode
                               : p->server.dwExitCode;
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
            return CheckOutputText(p, szEcho, cbEcho, "echo");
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
            return CheckOutputText(p, szName, cbName, "filter name");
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
    return Typed(
        pConnection, XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_INIT, XEDAPROTO_HEADER_BYTES, NoInput,
        [](xeda_connection* p, const PipeMessage&) -> int32_t {
            p->bInitSent = true;
            return XEDA_OK;
        },
        true);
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
    PipeMessage request;
    int cbRequest = 0;
    return Call(
        pConnection,
        [&](xeda_connection* p) -> int32_t {
            request = MakeRequest(XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_INVOKE);
            if (CheckText(p, szInstruction, sizeof request.invoke.szInstruction, "instruction") != XEDA_OK ||
                CheckOutputText(p, szResult, cbResult, "result") != XEDA_OK)
                return p->error.nResult;
            snprintf(request.invoke.szInstruction, sizeof request.invoke.szInstruction, "%s", szInstruction);
            cbRequest = static_cast<int>(XEDAPROTO_HEADER_BYTES + strlen(szInstruction) + 1);
            return XEDA_OK;
        },
        [&](xeda_connection* p) -> int32_t {
            PipeMessage reply;
            int cbReply = 0;
            int32_t nResult =
                Exchange(p, request, cbRequest, reply, cbReply, XEDAPROTO_HEADER_BYTES, pfnHandler, pContext);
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
            return CheckOutputText(p, szMessage, cbMessage, "message");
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
            return CheckOutputText(p, szTagName, cbTagName, "tag name");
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
    return ResultText(nResult);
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
        const char* szWhat = p->szError[0] ? p->szError : ResultText(error.nResult);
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
