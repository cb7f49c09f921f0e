/* xedaclient.h: calling a driver through XEDASVR from an application, 32- or 64-bit.
 *
 * A connection (xeda_connection, opaque) is made with xeda_create, given its options, opened
 * on a local server that the library starts (xeda_open_local), on a service instance that it
 * starts when it is stopped (xeda_open_service), or on any server's pipe (xeda_open_pipe), and
 * then carries one request at a time: one function per request, each reply's fields as typed
 * outputs. Every function returns a result code
 * (XEDA_OK, or one of enum xeda_result); xeda_result_text gives a code's sentence and
 * xeda_error_text the last failure of a connection with its details.
 *
 * C, __cdecl and fixed-size integer types only, so that any compiler can call the library
 * (xedaclient.dll, its import libraries, or the static library). Texts are zero-terminated;
 * an output text is written in full or the call fails with XEDA_E_BUFFER_TOO_SMALL (the text
 * then cut to the buffer). Every argument is checked before anything is sent: a call refused
 * with XEDA_E_ARGUMENT sent nothing. A connection serves one call at a time: a call from a
 * second thread while one runs is refused with XEDA_E_BUSY, and so is a function that opens, ends
 * or frees the connection (xeda_open_local, xeda_open_service, xeda_open_pipe, xeda_disconnect,
 * xeda_shutdown, xeda_destroy) when a callback handler calls it during its call; the handler's requests are
 * served.
 *
 * A lost server. A local server that ends, or is stopped after a call time-out, during a call or
 * between two calls, is started anew by the next call (XEDA_OPTION_RESTART), up to
 * XEDA_OPTION_RESTART_LIMIT losses within XEDA_OPTION_RESTART_WINDOW; the loss after those ends
 * the connection's restarts (XEDA_E_UNSTABLE, for every later call). A restart that fails counts
 * as a loss, and the next call tries again. The first call that a new server answers
 * successfully returns XEDA_STATE_LOST with its outputs filled: the driver's state (its Init,
 * its filters) went with the old server; a call that fails first leaves that report to the next
 * one, so it is given exactly once. A request that could not be sent because the server had
 * ended since the last call is sent to the new server. With restarts off, every call after the
 * loss fails with XEDA_E_SERVER_ENDED and the server's exit code; a server on a pipe that is
 * lost is not restarted (XEDA_E_NOT_OPEN after it). Open the connection again to go on. A
 * service instance opened with xeda_open_service is lost and started anew the same way (stopped
 * through the service manager after a call time-out), when the account may stop and start it;
 * else its loss ends the connection as restarts off do.
 *
 * Below the C interface, when compiled as C++: the header-only wrapper xeda::Connection. */
#ifndef XEDACLIENT_H
#define XEDACLIENT_H

#include "xedaproto.h"

#include <stdint.h>

#define XEDA_CALL __cdecl

#ifdef __cplusplus
extern "C" {
#endif

typedef struct xeda_connection xeda_connection;

enum xeda_result
{
    XEDA_OK = 0,
    XEDA_E_ARGUMENT = 1,             /* a null pointer, an unknown option or a text too long for its field */
    XEDA_E_BUFFER_TOO_SMALL = 2,     /* an output text did not fit the buffer given */
    XEDA_E_NO_MEMORY = 3,
    XEDA_E_BUSY = 4,                 /* another thread's call runs on this connection */
    XEDA_E_NOT_OPEN = 5,             /* the connection is not open (never opened, or ended) */
    XEDA_E_ALREADY_OPEN = 6,
    XEDA_E_SERVER_NOT_FOUND = 7,     /* XEDASVR.exe could not be started (see the system error) */
    XEDA_E_SERVER_START_FAILED = 8,  /* the server ended before it was ready (exit code) */
    XEDA_E_DRIVER_NOT_FOUND = 9,     /* ... because the driver library is not in its folders */
    XEDA_E_DRIVER_WRONG_BITNESS = 10,/* ... because the driver library is not a 32-bit one */
    XEDA_E_START_TIMEOUT = 11,       /* the server was not ready within the start time-out */
    XEDA_E_PIPE_NOT_FOUND = 12,      /* no server pipe of that number: the instance does not run */
    XEDA_E_CONNECT_TIMEOUT = 13,     /* the pipe stayed busy (another client) for the connect time-out */
    XEDA_E_CONNECT_FAILED = 14,      /* the pipe could not be opened (see the system error) */
    XEDA_E_VERSION_MISMATCH = 15,    /* the server's version is not the one asked for (both numbers) */
    XEDA_E_REFUSED = 16,             /* the server refused the request (its event-log report says why) */
    XEDA_E_SERVER_ENDED = 17,        /* the server ended the connection (exit code of a local one) */
    XEDA_E_PIPE_FAILED = 18,         /* a send or read failed (see the system error) */
    XEDA_E_PROTOCOL = 19,            /* a reply that does not belong to the request */
    XEDA_E_SERVER_STILL_RUNNING = 20,/* the local server did not end after its connection; it was stopped */
    XEDA_E_CALL_TIMEOUT = 21,        /* no answer within the call time-out; a local server was stopped */
    XEDA_E_UNSTABLE = 22,            /* the local server was lost again after its restart limit: no more restarts */
    XEDA_STATE_LOST = 23,            /* not a failure: a new local server answered, the driver's state of before is lost */
    XEDA_E_PIPE_TAKEN = 24,          /* another process holds the server's pipe: nothing was sent to it */
    XEDA_E_NO_INSTANCE = 25,         /* no service instance of that number is installed (its name in the text) */
    XEDA_E_NOT_ALLOWED = 26          /* the account may not query or start the service instance (the right in the text) */
};

/* Numeric options (xeda_set_option); times in milliseconds, 0xFFFFFFFF for no limit. */
enum xeda_option
{
    XEDA_OPTION_START_TIMEOUT = 1,     /* a server's start, and its end after the connection; 30000 */
    XEDA_OPTION_CONNECT_TIMEOUT = 2,   /* waiting while the pipe is busy; 10000 */
    XEDA_OPTION_CALL_TIMEOUT = 3,      /* each wait for the server's reply or callback in a call; no limit */
    XEDA_OPTION_NEXT_CALL_TIMEOUT = 4, /* the call time-out of the next request that is sent, for all its attempts */
    XEDA_OPTION_RESTART = 5,           /* 1: a lost local server is started anew by the next call; 1 */
    XEDA_OPTION_RESTART_LIMIT = 6,     /* losses within the window that are followed by a restart; 3 (at most 16) */
    XEDA_OPTION_RESTART_WINDOW = 7,    /* that window; 60000 */
    XEDA_OPTION_REPLAY_INIT = 8        /* 1: a restart sends Init again when the application had sent it; 0 */
};

/* Text options (xeda_set_text_option). */
enum xeda_text_option
{
    XEDA_OPTION_SERVER_PATH = 1 /* XEDASVR.exe for xeda_open_local; default: beside the library's module */
};

/* The open functions compare the server's GetVersion with nVersion; this value skips the
 * comparison (xeda_open_pipe only: a local server or an instance is always given a version). */
#define XEDA_ANY_VERSION INT32_MIN
#define XEDA_NO_LIMIT 0xFFFFFFFFu

/* A callback message from the driver during a request: its method and text. Fill szAnswer
 * (cbAnswer bytes) and return XEDA_OK to answer, anything else to refuse (the driver's call
 * then gets no answer and goes on). The handler may make requests on the same connection. */
typedef int32_t(XEDA_CALL* xeda_callback_handler)(void* pContext, xeda_connection* pConnection,
                                                  const char* szMethod, const char* szText, char* szAnswer,
                                                  uint32_t cbAnswer);

/* Every message the connection sends or reads, as it is on the pipe (xedaproto.h), for logs
 * and tools; pMessage is valid during the call only. */
enum xeda_trace_kind
{
    XEDA_TRACE_REQUEST = 1,
    XEDA_TRACE_REPLY = 2,    /* also the refusal reply, whose class is empty */
    XEDA_TRACE_CALLBACK = 3, /* a callback message that came in place of the reply */
    XEDA_TRACE_ANSWER = 4,   /* the handler's answer to it */
    XEDA_TRACE_REFUSAL = 5   /* the Shutdown message that refuses it */
};
typedef void(XEDA_CALL* xeda_trace_function)(void* pContext, int32_t nKind, const PipeMessage* pMessage,
                                             uint32_t cbMessage);

/* What the last failed call of a connection found (kept until the next failure; a call that
 * succeeds leaves it); zeros where a field does not apply. */
typedef struct xeda_error_info
{
    int32_t nResult;         /* the result code */
    uint32_t dwSystemError;  /* the system's error code */
    uint32_t dwExitCode;     /* the local server's exit code, once it has ended; an instance's service exit code */
    uint32_t dwProcessId;    /* the local server's or the service instance's process id */
    int32_t nServerVersion;  /* XEDA_E_VERSION_MISMATCH: what the server reports */
    int32_t nAskedVersion;   /* ... and what was asked for */
} xeda_error_info;

/* The connection, and its end: xeda_destroy ends an open connection as xeda_disconnect does. */
int32_t XEDA_CALL xeda_create(xeda_connection** ppConnection);
int32_t XEDA_CALL xeda_destroy(xeda_connection* pConnection);
int32_t XEDA_CALL xeda_set_option(xeda_connection* pConnection, int32_t nOption, uint32_t dwValue);
int32_t XEDA_CALL xeda_set_text_option(xeda_connection* pConnection, int32_t nOption, const char* szValue);
/* A handler for callbacks during requests that give none (all but xeda_invoke with one). */
int32_t XEDA_CALL xeda_set_callback_handler(xeda_connection* pConnection, xeda_callback_handler pfnHandler,
                                            void* pContext);
int32_t XEDA_CALL xeda_set_trace(xeda_connection* pConnection, xeda_trace_function pfnTrace, void* pContext);

/* Starts "XEDASVR.exe -l" for the driver szLibName from szInstallDir (szSearchDir, or
 * szInstallDir when null, for its own libraries) with the version value nVersion, waits until
 * it is ready and connects. The server lives in a job object that ends it with the
 * application. */
int32_t XEDA_CALL xeda_open_local(xeda_connection* pConnection, const char* szLibName, const char* szInstallDir,
                                  const char* szSearchDir, int32_t nVersion);
/* Opens service instance nInstance (the service "Quendo XEDA Service - <nInstance>"): when it is
 * stopped, starts it with the start arguments nVersion, szSearchDir (szInstallDir when null),
 * szLibName and szInstallDir, and waits up to the start time-out until it runs and its pipe
 * exists; then connects to its pipe (waiting while it is busy, as xeda_open_pipe does), proves
 * that the instance's own process serves it, and compares the version. A running instance is
 * connected to without a start. The instance runs as the local system account and loads the
 * driver named here: name it by full paths in folders that only administrators can write. */
int32_t XEDA_CALL xeda_open_service(xeda_connection* pConnection, uint32_t nInstance, const char* szLibName,
                                    const char* szInstallDir, const char* szSearchDir, int32_t nVersion);
/* Connects to the pipe "\\.\Pipe\<nPipe>": service instance n serves pipe n, a local server the
 * pipe named after its process id. The pipe must be served by such a process (an active service
 * whose name ends in " - <nPipe>", or process nPipe); another process that holds the name gets
 * nothing, and the open fails with XEDA_E_PIPE_TAKEN. xeda_open_local checks its own server alike. */
int32_t XEDA_CALL xeda_open_pipe(xeda_connection* pConnection, uint32_t nPipe, int32_t nVersion);
/* Closes the pipe without a request; a local server or an instance is waited for (start
 * time-out), then stopped. */
int32_t XEDA_CALL xeda_disconnect(xeda_connection* pConnection);
/* Sends Shutdown, then ends as xeda_disconnect does. */
int32_t XEDA_CALL xeda_shutdown(xeda_connection* pConnection);
/* The server's process id (0 for none: a plain pipe), and its exit code: STILL_ACTIVE (259)
 * while it runs; a service instance's service exit code once it has stopped. Either output may
 * be null: only the other is filled. */
int32_t XEDA_CALL xeda_server_process(const xeda_connection* pConnection, uint32_t* pdwProcessId,
                                      uint32_t* pdwExitCode);

/* The server's requests. */
int32_t XEDA_CALL xeda_echo(xeda_connection* pConnection, const char* szText, char* szEcho, uint32_t cbEcho);
int32_t XEDA_CALL xeda_get_version(xeda_connection* pConnection, int32_t* pnVersion);
int32_t XEDA_CALL xeda_create_filter(xeda_connection* pConnection, uint32_t hFactory, uint32_t* phFilter);
int32_t XEDA_CALL xeda_get_filter_name(xeda_connection* pConnection, uint32_t hFilter, char* szName,
                                       uint32_t cbName);
int32_t XEDA_CALL xeda_destroy_filter(xeda_connection* pConnection, uint32_t hFilter);

/* The driver's requests. xeda_invoke's handler may be null (the connection's handler serves);
 * an empty result is an empty text. */
int32_t XEDA_CALL xeda_init(xeda_connection* pConnection);
int32_t XEDA_CALL xeda_clean(xeda_connection* pConnection);
int32_t XEDA_CALL xeda_invoke(xeda_connection* pConnection, const char* szInstruction,
                              xeda_callback_handler pfnHandler, void* pContext, char* szResult, uint32_t cbResult);
int32_t XEDA_CALL xeda_get_last_error(xeda_connection* pConnection, int32_t* pnError);
int32_t XEDA_CALL xeda_format_message(xeda_connection* pConnection, int32_t nError, char* szMessage,
                                      uint32_t cbMessage);
int32_t XEDA_CALL xeda_get_tag_name(xeda_connection* pConnection, int32_t nTagID, char* szTagName,
                                    uint32_t cbTagName);
int32_t XEDA_CALL xeda_get_tag_id(xeda_connection* pConnection, const char* szTagName, int32_t* pnTagID);

/* Errors: a code's sentence (never null), and the connection's last failure. */
const char* XEDA_CALL xeda_result_text(int32_t nResult);
int32_t XEDA_CALL xeda_last_error(const xeda_connection* pConnection, xeda_error_info* pInfo);
/* The last failure as one sentence with its details and the system's text. */
int32_t XEDA_CALL xeda_error_text(const xeda_connection* pConnection, char* szText, uint32_t cbText);

#ifdef __cplusplus
} /* extern "C" */

#include <string>

/* <windows.h> defines FormatMessage and OpenService as their A or W function: the wrapper is
 * declared without those macros, and answers to all three names of each, so that either header
 * may come first. */
#pragma push_macro("FormatMessage")
#pragma push_macro("OpenService")
#undef FormatMessage
#undef OpenService

namespace xeda
{

/* The owner of one connection: move-only, destroyed with it. Each request returns its result
 * code; outputs go to the references given. */
class Connection
{
public:
    Connection() { m_nCreated = xeda_create(&m_p); }
    ~Connection()
    {
        if (m_p)
            xeda_destroy(m_p);
    }
    Connection(Connection&& other) noexcept : m_p(other.m_p), m_nCreated(other.m_nCreated) { other.m_p = nullptr; }
    Connection& operator=(Connection&& other) noexcept
    {
        if (this != &other)
        {
            if (m_p)
                xeda_destroy(m_p);
            m_p = other.m_p;
            other.m_p = nullptr;
            m_nCreated = other.m_nCreated;
        }
        return *this;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /* XEDA_OK, or why the connection could not be made (then every call fails with XEDA_E_ARGUMENT). */
    int32_t Created() const { return m_nCreated; }
    xeda_connection* Get() const { return m_p; }

    int32_t SetOption(int32_t nOption, uint32_t dwValue) { return xeda_set_option(m_p, nOption, dwValue); }
    int32_t SetServerPath(const std::string& path)
    {
        return xeda_set_text_option(m_p, XEDA_OPTION_SERVER_PATH, path.c_str());
    }
    int32_t OpenLocal(const std::string& libName, const std::string& installDir, int32_t nVersion)
    {
        return xeda_open_local(m_p, libName.c_str(), installDir.c_str(), nullptr, nVersion);
    }
    /* With a search folder for the driver's own libraries. */
    int32_t OpenLocal(const std::string& libName, const std::string& installDir, const std::string& searchDir,
                      int32_t nVersion)
    {
        return xeda_open_local(m_p, libName.c_str(), installDir.c_str(), searchDir.c_str(), nVersion);
    }
    int32_t OpenService(uint32_t nInstance, const std::string& libName, const std::string& installDir,
                        int32_t nVersion)
    {
        return xeda_open_service(m_p, nInstance, libName.c_str(), installDir.c_str(), nullptr, nVersion);
    }
    /* With a search folder for the driver's own libraries. */
    int32_t OpenService(uint32_t nInstance, const std::string& libName, const std::string& installDir,
                        const std::string& searchDir, int32_t nVersion)
    {
        return xeda_open_service(m_p, nInstance, libName.c_str(), installDir.c_str(), searchDir.c_str(), nVersion);
    }
    template <class... Arguments>
    int32_t OpenServiceA(Arguments&&... arguments)
    {
        return OpenService(static_cast<Arguments&&>(arguments)...);
    }
    template <class... Arguments>
    int32_t OpenServiceW(Arguments&&... arguments)
    {
        return OpenService(static_cast<Arguments&&>(arguments)...);
    }
    int32_t OpenPipe(uint32_t nPipe, int32_t nVersion = XEDA_ANY_VERSION) { return xeda_open_pipe(m_p, nPipe, nVersion); }
    int32_t Shutdown() { return xeda_shutdown(m_p); }

    int32_t Echo(const std::string& text, std::string& echo) { return Text(xeda_echo, text.c_str(), echo); }
    int32_t GetVersion(int32_t& nVersion) { return xeda_get_version(m_p, &nVersion); }
    int32_t Init() { return xeda_init(m_p); }
    int32_t Clean() { return xeda_clean(m_p); }
    int32_t GetLastError(int32_t& nError) { return xeda_get_last_error(m_p, &nError); }
    int32_t GetTagId(const std::string& tagName, int32_t& nTagID)
    {
        return xeda_get_tag_id(m_p, tagName.c_str(), &nTagID);
    }
    int32_t GetTagName(int32_t nTagID, std::string& tagName)
    {
        char szName[XEDAPROTO_MAX_TAG_NAME + 1];
        return Assign(xeda_get_tag_name(m_p, nTagID, szName, sizeof szName), szName, tagName);
    }
    int32_t FormatMessage(int32_t nError, std::string& message)
    {
        char szMessage[XEDAPROTO_MAX_ERROR_INFO + 1];
        return Assign(xeda_format_message(m_p, nError, szMessage, sizeof szMessage), szMessage, message);
    }
    int32_t FormatMessageA(int32_t nError, std::string& message) { return FormatMessage(nError, message); }
    int32_t FormatMessageW(int32_t nError, std::string& message) { return FormatMessage(nError, message); }

    /* Answers each callback with answer(method, text, answerText): true to answer, false to refuse. */
    template <class Answer>
    int32_t Invoke(const std::string& instruction, std::string& result, Answer answer)
    {
        char szResult[XEDAPROTO_MAX_RESULT + 1];
        return Assign(xeda_invoke(m_p, instruction.c_str(), &Trampoline<Answer>, &answer, szResult, sizeof szResult),
                      szResult, result);
    }
    int32_t Invoke(const std::string& instruction, std::string& result)
    {
        char szResult[XEDAPROTO_MAX_RESULT + 1];
        return Assign(xeda_invoke(m_p, instruction.c_str(), nullptr, nullptr, szResult, sizeof szResult), szResult,
                      result);
    }

    /* The last failure as a sentence. */
    std::string ErrorText() const
    {
        char szText[1024] = "";
        xeda_error_text(m_p, szText, sizeof szText);
        return szText;
    }

private:
    template <class Answer>
    static int32_t XEDA_CALL Trampoline(void* pContext, xeda_connection*, const char* szMethod, const char* szText,
                                        char* szAnswer, uint32_t cbAnswer)
    {
        // No exception may cross the library's C frames.
        try
        {
            std::string answer;
            if (!(*static_cast<Answer*>(pContext))(std::string(szMethod), std::string(szText), answer) ||
                answer.size() >= cbAnswer)
                return XEDA_E_REFUSED;
            answer.copy(szAnswer, answer.size());
            szAnswer[answer.size()] = '\0';
            return XEDA_OK;
        }
        catch (...)
        {
            return XEDA_E_REFUSED;
        }
    }
    /* The codes whose calls fill their outputs (a text too long for its buffer comes cut). */
    static int32_t Assign(int32_t nResult, const char* szText, std::string& text)
    {
        if (nResult == XEDA_OK || nResult == XEDA_STATE_LOST || nResult == XEDA_E_BUFFER_TOO_SMALL)
            text = szText;
        return nResult;
    }
    template <class Function>
    int32_t Text(Function pfn, const char* szIn, std::string& out)
    {
        char szOut[XEDAPROTO_MESSAGE_BYTES];
        return Assign(pfn(m_p, szIn, szOut, sizeof szOut), szOut, out);
    }

    xeda_connection* m_p = nullptr;
    int32_t m_nCreated = XEDA_E_NO_MEMORY;
};

} // namespace xeda

#pragma pop_macro("OpenService")
#pragma pop_macro("FormatMessage")

#endif /* __cplusplus */

#endif /* XEDACLIENT_H */
