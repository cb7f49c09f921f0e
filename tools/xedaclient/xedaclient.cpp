// xedaclient: tries a driver from the command line through the client library. It starts
// XEDASVR in local mode with the driver (or connects to a service instance), sends the requests
// named on its command line, prints every message both ways, and answers the driver's callback
// messages.
#include "pipe_client.h"
#include "xedaclient.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char c_szNoResult[] = "(none)";
const int c_cMaxRequests = 64;
const int c_cMaxAnswers = 16;

// Prints "xedaclient: error: " and the formatted text to standard error.
void PrintError(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
void PrintError(const char* szFormat, ...)
{
    char szText[1024];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szText, sizeof szText, szFormat, args);
    va_end(args);
    fflush(stdout);
    fprintf(stderr, "xedaclient: error: %s\n", szText);
}

// ---------------------------------------------------------------------------------------------
// Requests

// Checks a request's argument; 1 when it fits, -1 (reported) when not.
typedef int (*CheckFunction)(const char* szArgument);
// Sends the request with its argument through the library; its result code.
typedef int32_t (*CallFunction)(xeda_connection* pConnection, const char* szArgument);
// Prints what a request or a reply of that method carries.
typedef void (*PrintFunction)(const PipeMessage& message, int cbMessage);

// Prints a text of one line beside its label, and a text of several lines below it, each indented.
// The text is taken by length and needs no terminator.
void PrintIndented(const char* szLabel, const char* pText, int cchText)
{
    printf("     %s:", szLabel);
    if (!memchr(pText, '\n', cchText))
    {
        printf(" %.*s\n", cchText, pText);
        return;
    }
    printf("\n");
    for (const char* pEnd = pText + cchText; pText < pEnd;)
    {
        const char* pLineEnd = static_cast<const char*>(memchr(pText, '\n', pEnd - pText));
        int cchLine = static_cast<int>((pLineEnd ? pLineEnd : pEnd) - pText);
        printf("       %.*s\n", cchLine, pText);
        // The newline is skipped only where there was one, so an unterminated last line ends
        // exactly at pEnd. "a\nb\n" prints two lines and no empty third, while the blank line
        // inside "a\n\nb" is kept.
        pText += cchLine + (pLineEnd ? 1 : 0);
    }
}

// Prints a text field of a message, bounded as FieldLength says.
template <size_t cbField>
void PrintField(const char* szLabel, const PipeMessage& message, int cbMessage, const char (&field)[cbField])
{
    PrintIndented(szLabel, field, FieldLength(message, cbMessage, field));
}

int ParseNumber(const char* szText, long& nValue)
{
    char* pEnd = nullptr;
    nValue = strtol(szText, &pEnd, 10);
    // The whole text must be a number: an empty one fails the first test, and "12x" fails the
    // second because strtol stops at the x. "-5" passes. nValue is written even when the result is
    // -1.
    return *szText && !*pEnd ? 1 : -1;
}

// Stands in the table for requests without an argument, so that the parser can call pfnCheck
// without testing it for null.
int CheckNothing(const char*)
{
    return 1;
}

int CheckNumber(const char* szArgument)
{
    long nValue = 0;
    if (ParseNumber(szArgument, nValue) == 1)
        return 1;
    PrintError("\"%s\" is not a number", szArgument);
    return -1;
}

template <size_t cbField>
int CheckText(const char* szArgument)
{
    // The comparison is strict because the terminator needs a byte of the field too. The size is
    // taken from the message's own field, so a text accepted here is not cut when a fill function
    // copies it there later.
    if (strlen(szArgument) < cbField)
        return 1;
    PrintError("a text of %u characters is too long; at most %u fit", static_cast<unsigned>(strlen(szArgument)),
               static_cast<unsigned>(cbField - 1));
    return -1;
}

// Sends the request through the library; what it carries both ways is printed from the trace.
int32_t CallInit(xeda_connection* pConnection, const char*)
{
    return xeda_init(pConnection);
}

int32_t CallClean(xeda_connection* pConnection, const char*)
{
    return xeda_clean(pConnection);
}

int32_t CallInvoke(xeda_connection* pConnection, const char* szInstruction)
{
    char szResult[XEDAPROTO_MAX_RESULT + 1];
    return xeda_invoke(pConnection, szInstruction, nullptr, nullptr, szResult, sizeof szResult);
}

int32_t CallLastError(xeda_connection* pConnection, const char*)
{
    int32_t nError = 0;
    return xeda_get_last_error(pConnection, &nError);
}

int32_t CallFormatMessage(xeda_connection* pConnection, const char* szCode)
{
    long nCode = 0;
    ParseNumber(szCode, nCode);
    char szMessage[XEDAPROTO_MAX_ERROR_INFO + 1];
    return xeda_format_message(pConnection, static_cast<int32_t>(nCode), szMessage, sizeof szMessage);
}

int32_t CallTagName(xeda_connection* pConnection, const char* szId)
{
    long nId = 0;
    ParseNumber(szId, nId);
    char szTagName[XEDAPROTO_MAX_TAG_NAME + 1];
    return xeda_get_tag_name(pConnection, static_cast<int32_t>(nId), szTagName, sizeof szTagName);
}

int32_t CallTagId(xeda_connection* pConnection, const char* szName)
{
    int32_t nTagID = 0;
    return xeda_get_tag_id(pConnection, szName, &nTagID);
}

int32_t CallVersion(xeda_connection* pConnection, const char*)
{
    int32_t nVersion = 0;
    return xeda_get_version(pConnection, &nVersion);
}

int32_t CallEcho(xeda_connection* pConnection, const char* szText)
{
    char szEcho[XEDAPROTO_MAX_ECHO_TEXT + 1];
    return xeda_echo(pConnection, szText, szEcho, sizeof szEcho);
}

int32_t CallShutdown(xeda_connection* pConnection, const char*)
{
    return xeda_shutdown(pConnection);
}

void PrintNothing(const PipeMessage&, int)
{
}

void PrintEcho(const PipeMessage& message, int cbMessage)
{
    PrintField("text", message, cbMessage, message.echo.szText);
}

void PrintInstruction(const PipeMessage& message, int cbMessage)
{
    PrintField("instruction", message, cbMessage, message.invoke.szInstruction);
}

void PrintErrorCode(const PipeMessage& message, int)
{
    printf("     error: %ld\n", static_cast<long>(message.formatMessage.nError));
}

void PrintTagIdRequest(const PipeMessage& message, int)
{
    printf("     tag id: %ld\n", static_cast<long>(message.tagNameByID.nTagID));
}

void PrintTagNameRequest(const PipeMessage& message, int cbMessage)
{
    PrintField("tag name", message, cbMessage, message.tagIDByName.szTagName);
}

void PrintVersion(const PipeMessage& message, int)
{
    printf("     version: %ld\n", static_cast<long>(message.version.nVersion));
}

void PrintInvoke(const PipeMessage& message, int cbMessage)
{
    if (cbMessage > static_cast<int>(XEDAPROTO_HEADER_BYTES))
        PrintField("result", message, cbMessage, message.invoke.szInstruction);
    else
        PrintIndented("result", c_szNoResult, static_cast<int>(sizeof c_szNoResult - 1));
}

void PrintLastError(const PipeMessage& message, int)
{
    printf("     driver's last error: %ld\n", static_cast<long>(message.lastError.nError));
}

void PrintFormatMessage(const PipeMessage& message, int cbMessage)
{
    // The precision bounds the text, since a reply may fill its field without a terminator and a
    // plain %s would read on past it.
    printf("     error %ld: %.*s\n", static_cast<long>(message.formatMessage.nError),
           FieldLength(message, cbMessage, message.formatMessage.szMessage), message.formatMessage.szMessage);
}

void PrintTagName(const PipeMessage& message, int cbMessage)
{
    printf("     tag %ld: %.*s\n", static_cast<long>(message.tagNameByID.nTagID),
           FieldLength(message, cbMessage, message.tagNameByID.szTagName), message.tagNameByID.szTagName);
}

void PrintTagId(const PipeMessage& message, int cbMessage)
{
    printf("     tag %.*s: %ld\n", FieldLength(message, cbMessage, message.tagIDByName.szTagName),
           message.tagIDByName.szTagName, static_cast<long>(message.tagIDByName.nTagID));
}

struct RequestEntry
{
    const char* szName;     // on our command line
    const char* szArgument; // its argument's name, or null
    const char* szHelp;
    const char* szClass;
    const char* szMethod;
    CheckFunction pfnCheck;
    CallFunction pfnCall;
    PrintFunction pfnPrintRequest;
    PrintFunction pfnPrintReply; // null: no reply comes
};

const RequestEntry c_aRequests[] = {
    {"init", nullptr, "initialise the driver", "XEDA_Driver", "Init", CheckNothing, CallInit, PrintNothing,
     PrintNothing},
    {"invoke", "<xml>", "carry out an XML instruction", "XEDA_Driver", "Invoke",
     CheckText<sizeof(PipeMessage::invoke.szInstruction)>, CallInvoke, PrintInstruction, PrintInvoke},
    {"clean", nullptr, "clean the driver up", "XEDA_Driver", "Clean", CheckNothing, CallClean, PrintNothing,
     PrintNothing},
    {"last-error", nullptr, "the driver's last error code", "XEDA_Driver", "GetLastError", CheckNothing,
     CallLastError, PrintNothing, PrintLastError},
    {"error-text", "<code>", "the driver's text for an error code", "XEDA_Driver", "FormatMessage", CheckNumber,
     CallFormatMessage, PrintErrorCode, PrintFormatMessage},
    {"tag-name", "<id>", "the driver's name of a tag id", "XEDA_Driver", "GetTagNameByID", CheckNumber, CallTagName,
     PrintTagIdRequest, PrintTagName},
    {"tag-id", "<name>", "the driver's id of a tag name", "XEDA_Driver", "GetTagIDByName",
     CheckText<sizeof(PipeMessage::tagIDByName.szTagName)>, CallTagId, PrintTagNameRequest, PrintTagId},
    {"version", nullptr, "the server's version value", "XEDA_Server", "GetVersion", CheckNothing, CallVersion,
     PrintNothing, PrintVersion},
    {"echo", "<text>", "a text the server sends back", "XEDA_Server", "Echo",
     CheckText<sizeof(PipeMessage::echo.szText)>, CallEcho, PrintEcho, PrintEcho},
    {"shutdown", nullptr, "end the connection; the server exits", "XEDA_Server", "Shutdown", CheckNothing,
     CallShutdown, PrintNothing, nullptr},
};

// Names are compared exactly, case included. The result points into the constant table, so it can
// be kept for the whole run.
const RequestEntry* FindRequest(const char* szName)
{
    for (const RequestEntry& entry : c_aRequests)
        if (strcmp(entry.szName, szName) == 0)
            return &entry;
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Command line

struct PlannedRequest
{
    const RequestEntry* pEntry;
    // Points into argv or to an empty literal, so it needs no copy and is never null for a planned
    // request.
    const char* szArgument;
    bool bAdded; // not on the command line
};

struct Options
{
    const char* szServerPath = nullptr; // null: the library's default, beside this program
    const char* szLibName = nullptr;
    const char* szInstallDir = ".";
    const char* szSearchDir = nullptr;
    long nService = -1; // a service instance's number, or -1 for a local server
    long nVersion = 0;
    long nTimeoutSeconds = 30;
    const char* aszAnswers[c_cMaxAnswers] = {};
    int cAnswers = 0;
    PlannedRequest aRequests[c_cMaxRequests] = {};
    int cRequests = 0;
};

void PrintHelp()
{
    printf("Usage: xedaclient [options] <request> [<request> ...]\n"
           "\n"
           "Starts XEDASVR in local mode with a driver library (or opens a service instance,\n"
           "started with that driver when it is stopped), sends the requests in order and\n"
           "prints every message: requests (->), replies (<-) and the driver's callback messages,\n"
           "which it answers. A session that does not end with shutdown gets one at the end.\n"
           "\n"
           "Options:\n"
           "  --driver <name>         driver library to load, such as XEDA_Sample (required)\n"
           "  --driver-dir <dir>      the driver's folder; default: the current folder\n"
           "  --search-dir <dir>      a folder for the driver's own libraries; default: the driver's folder\n"
           "  --server <path>         XEDASVR.exe to start; default: the one beside xedaclient.exe\n"
           "  --server-version <n>    version value the server reports; default 0\n"
           "  --answer <text>         answer to the next callback message; may be given again for\n"
           "                          later ones. Without one, an answer is read from standard input\n"
           "                          (a line; end of input answers with an empty text)\n"
           "  --service <n>           open service instance n (pipe n) in place of a local server: when it\n"
           "                          is stopped, it is started with the driver, its folders and the\n"
           "                          version value; a running one is connected to and its version checked\n"
           "  --timeout <seconds>     how long to wait for the server to start, for its busy pipe and\n"
           "                          for its end; default 30\n"
           "  --help                  show this text\n"
           "\n"
           "Requests:\n");
    for (const RequestEntry& entry : c_aRequests)
    {
        char szUsage[32];
        snprintf(szUsage, sizeof szUsage, "%s %s", entry.szName, entry.szArgument ? entry.szArgument : "");
        printf("  %-22s  %s (%s %s)\n", szUsage, entry.szHelp, entry.szClass, entry.szMethod);
    }
    printf("\n"
           "Example:\n"
           "  xedaclient --driver XEDA_Sample init invoke \"<Hello/>\" "
           "invoke \"<Ask question=\\\"Your name?\\\"/>\" --answer Ada version shutdown\n"
           "\n"
           "Exit code: 0 when every request was answered, 1 when one failed or was refused, 2 for a\n"
           "wrong command line.\n");
}

// 1 to go on, 0 after the help, -1 (reported) for a wrong command line.
int ParseCommandLine(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* szArgument = argv[i];
        if (strcmp(szArgument, "--help") == 0 || strcmp(szArgument, "-h") == 0 || strcmp(szArgument, "/?") == 0)
        {
            PrintHelp();
            return 0;
        }
        if (strncmp(szArgument, "--", 2) == 0)
        {
            if (i + 1 >= argc)
            {
                PrintError("%s needs a value (see --help)", szArgument);
                return -1;
            }
            const char* szValue = argv[++i];
            if (strcmp(szArgument, "--driver") == 0)
            {
                // The system loads libraries by names of fewer than MAX_PATH characters.
                if (strlen(szValue) >= MAX_PATH)
                {
                    PrintError("--driver names a library of at most %d characters, not %u", MAX_PATH - 1,
                               static_cast<unsigned>(strlen(szValue)));
                    return -1;
                }
                options.szLibName = szValue;
            }
            else if (strcmp(szArgument, "--driver-dir") == 0)
                options.szInstallDir = szValue;
            else if (strcmp(szArgument, "--search-dir") == 0)
                options.szSearchDir = szValue;
            else if (strcmp(szArgument, "--server") == 0)
                options.szServerPath = szValue;
            else if (strcmp(szArgument, "--service") == 0)
            {
                if (ParseNumber(szValue, options.nService) == -1 || options.nService < 0)
                {
                    PrintError("--service needs an instance number, not \"%s\"", szValue);
                    return -1;
                }
            }
            else if (strcmp(szArgument, "--server-version") == 0)
            {
                if (ParseNumber(szValue, options.nVersion) == -1)
                {
                    PrintError("--server-version needs a number, not \"%s\"", szValue);
                    return -1;
                }
            }
            else if (strcmp(szArgument, "--timeout") == 0)
            {
                if (ParseNumber(szValue, options.nTimeoutSeconds) == -1 || options.nTimeoutSeconds <= 0)
                {
                    PrintError("--timeout needs a number of seconds, not \"%s\"", szValue);
                    return -1;
                }
            }
            else if (strcmp(szArgument, "--answer") == 0)
            {
                if (options.cAnswers == c_cMaxAnswers)
                {
                    PrintError("at most %d answers can be given", c_cMaxAnswers);
                    return -1;
                }
                if (CheckText<sizeof(PipeMessage::invoke.szInstruction)>(szValue) == -1)
                    return -1;
                options.aszAnswers[options.cAnswers++] = szValue;
            }
            else
            {
                PrintError("unknown option %s (see --help)", szArgument);
                return -1;
            }
            continue;
        }

        const RequestEntry* pEntry = FindRequest(szArgument);
        if (!pEntry)
        {
            PrintError("unknown request \"%s\" (see --help)", szArgument);
            return -1;
        }
        if (options.cRequests == c_cMaxRequests)
        {
            PrintError("at most %d requests can be sent", c_cMaxRequests);
            return -1;
        }
        if (options.cRequests > 0 && !options.aRequests[options.cRequests - 1].pEntry->pfnPrintReply)
        {
            PrintError("nothing can follow shutdown: the server has ended the connection by then");
            return -1;
        }
        const char* szRequestArgument = "";
        if (pEntry->szArgument)
        {
            if (i + 1 >= argc)
            {
                PrintError("%s needs %s (see --help)", pEntry->szName, pEntry->szArgument);
                return -1;
            }
            szRequestArgument = argv[++i];
        }
        if (pEntry->pfnCheck(szRequestArgument) == -1)
            return -1;
        options.aRequests[options.cRequests++] = {pEntry, szRequestArgument, false};
    }

    if (!options.szLibName)
    {
        PrintError("--driver names the driver library to load (see --help)");
        return -1;
    }
    if (options.cRequests == 0)
    {
        PrintError("no request to send (see --help)");
        return -1;
    }
    if (options.aRequests[options.cRequests - 1].pEntry->pfnPrintReply)
        options.aRequests[options.cRequests++] = {FindRequest("shutdown"), "", true};

    return 1;
}

// ---------------------------------------------------------------------------------------------
// Session

class c_XEDAClient_Session
{
public:
    c_XEDAClient_Session(xeda_connection* pConnection, const Options& options)
        : m_pConnection(pConnection), m_options(options)
    {
        LARGE_INTEGER liFrequency;
        QueryPerformanceFrequency(&liFrequency);
        m_dTicksPerMicrosecond = static_cast<double>(liFrequency.QuadPart) / 1e6;
    }

    // 1 when every request was answered; -1 (reported) at the first that was not.
    int Run()
    {
        // What opening sent (the version check) is not part of the session shown.
        xeda_set_callback_handler(m_pConnection, AnswerThrough, this);
        xeda_set_trace(m_pConnection, TraceThrough, this);
        for (int i = 0; i < m_options.cRequests; ++i)
        {
            const PlannedRequest& planned = m_options.aRequests[i];
            printf("[%d] %s%s\n", i + 1, planned.pEntry->szMethod, planned.bAdded ? " (added at the end)" : "");
            m_pEntry = planned.pEntry;
            int32_t nResult = planned.pEntry->pfnCall(m_pConnection, planned.szArgument);
            // An answer that could not be had was reported where it failed.
            if (m_bAnswerFailed)
                return -1;
            if (nResult != XEDA_OK)
                return ReportFailure();
            if (!planned.pEntry->pfnPrintReply)
                printf("     (no reply: the server ends the connection)\n");
        }
        return 1;
    }

    // Reports the connection's last failure; -1.
    int ReportFailure()
    {
        char szText[1024];
        xeda_error_text(m_pConnection, szText, sizeof szText);
        PrintError("%s", szText);
        return -1;
    }

private:
    static void XEDA_CALL TraceThrough(void* pSession, int32_t nKind, const PipeMessage* pMessage, uint32_t cbMessage)
    {
        static_cast<c_XEDAClient_Session*>(pSession)->Print(nKind, *pMessage, static_cast<int>(cbMessage));
    }

    // Prints one message of the exchange, with its fields.
    void Print(int32_t nKind, const PipeMessage& message, int cbMessage)
    {
        int cchClass = static_cast<int>(FieldLength(message, cbMessage, message.szClass));
        int cchMethod = static_cast<int>(FieldLength(message, cbMessage, message.szMethod));
        switch (nKind)
        {
        case XEDA_TRACE_REQUEST:
            printf("  -> %s / %s, %d bytes\n", m_pEntry->szClass, m_pEntry->szMethod, cbMessage);
            m_pEntry->pfnPrintRequest(message, cbMessage);
            break;
        case XEDA_TRACE_REPLY:
            if (cchClass == 0)
            {
                printf("  <- refusal, %d bytes\n", cbMessage);
                break;
            }
            printf("  <- %.*s / %.*s, %d bytes\n", cchClass, message.szClass, cchMethod, message.szMethod, cbMessage);
            printf("     server: received at tick %lld, sent at tick %lld (%.0f us)\n",
                   static_cast<long long>(message.liRecvTime), static_cast<long long>(message.liSendTime),
                   static_cast<double>(message.liSendTime - message.liRecvTime) / m_dTicksPerMicrosecond);
            m_pEntry->pfnPrintReply(message, cbMessage);
            break;
        case XEDA_TRACE_CALLBACK:
            printf("  <- callback %s / %.*s, %d bytes\n", XEDAPROTO_CLASS_CALLBACK, cchMethod, message.szMethod,
                   cbMessage);
            PrintField("text", message, cbMessage, message.invoke.szInstruction);
            break;
        case XEDA_TRACE_ANSWER:
            printf("  -> answer %.*s / %.*s, %d bytes (%s)\n", cchClass, message.szClass, cchMethod, message.szMethod,
                   cbMessage, m_szAnswerSource);
            PrintField("text", message, cbMessage, message.invoke.szInstruction);
            break;
        case XEDA_TRACE_REFUSAL:
            printf("  -> no answer: %.*s / %.*s, %d bytes\n", cchClass, message.szClass, cchMethod, message.szMethod,
                   cbMessage);
            break;
        }
    }

    static int32_t XEDA_CALL AnswerThrough(void* pSession, xeda_connection*, const char*, const char*, char* szAnswer,
                                           uint32_t cbAnswer)
    {
        return static_cast<c_XEDAClient_Session*>(pSession)->Answer(szAnswer, cbAnswer);
    }

    // Fills the answer to a callback message; a refusal (reported) when none can be had.
    int32_t Answer(char* szAnswer, uint32_t cbAnswer)
    {
        m_szAnswerSource = ReadAnswer(szAnswer, cbAnswer);
        if (m_szAnswerSource)
            return XEDA_OK;
        m_bAnswerFailed = true;
        return XEDA_E_REFUSED;
    }
    // Fills szAnswer and says where the answer came from; null (reported) for a line of
    // standard input that does not fit. The answers of the command line were checked.
    const char* ReadAnswer(char* szAnswer, size_t cbAnswer)
    {
        if (m_iAnswer < m_options.cAnswers)
        {
            snprintf(szAnswer, cbAnswer, "%s", m_options.aszAnswers[m_iAnswer++]);
            return "from --answer";
        }
        DWORD dwMode = 0;
        bool bConsole = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &dwMode) != 0;
        if (bConsole)
            printf("     your answer> ");
        char szLine[XEDAPROTO_MESSAGE_BYTES];
        if (!fgets(szLine, sizeof szLine, stdin))
        {
            szAnswer[0] = '\0';
            return "no input: an empty answer";
        }
        size_t cchLine = strcspn(szLine, "\r\n");
        bool bWholeLine = szLine[cchLine] != '\0' || feof(stdin);
        if (!bWholeLine || cchLine >= cbAnswer)
        {
            PrintError("an answer of more than %u characters does not fit in the answer message",
                       static_cast<unsigned>(cbAnswer - 1));
            return nullptr;
        }
        memcpy(szAnswer, szLine, cchLine);
        szAnswer[cchLine] = '\0';
        return bConsole ? "typed" : "from standard input";
    }

    xeda_connection* m_pConnection;
    const Options& m_options;
    const RequestEntry* m_pEntry = nullptr;
    const char* m_szAnswerSource = "";
    bool m_bAnswerFailed = false;
    // The next --answer text to use. It belongs to the session and not to a request, so an answer
    // is never given twice.
    int m_iAnswer = 0;
    double m_dTicksPerMicrosecond = 1;
};

// Opens the connection as the options say; 1, or -1 (reported).
int Open(xeda_connection* pConnection, const Options& options)
{
    DWORD dwTimeout = static_cast<DWORD>(options.nTimeoutSeconds) * 1000;
    if (xeda_set_option(pConnection, XEDA_OPTION_START_TIMEOUT, dwTimeout) != XEDA_OK ||
        xeda_set_option(pConnection, XEDA_OPTION_CONNECT_TIMEOUT, dwTimeout) != XEDA_OK ||
        (options.szServerPath &&
         xeda_set_text_option(pConnection, XEDA_OPTION_SERVER_PATH, options.szServerPath) != XEDA_OK))
        return -1;
    if (options.nService != -1)
    {
        if (xeda_open_service(pConnection, static_cast<uint32_t>(options.nService), options.szLibName,
                              options.szInstallDir, options.szSearchDir, static_cast<int32_t>(options.nVersion)) != XEDA_OK)
            return -1;
        uint32_t dwProcessId = 0;
        xeda_server_process(pConnection, &dwProcessId, nullptr);
        printf("Connected to service instance %ld (process %lu, pipe %ld): driver %s in %s, version value %ld\n",
               options.nService, static_cast<unsigned long>(dwProcessId), options.nService, options.szLibName,
               options.szInstallDir, options.nVersion);
        return 1;
    }
    if (xeda_open_local(pConnection, options.szLibName, options.szInstallDir, options.szSearchDir,
                        static_cast<int32_t>(options.nVersion)) != XEDA_OK)
        return -1;
    uint32_t dwProcessId = 0;
    xeda_server_process(pConnection, &dwProcessId, nullptr);
    printf("XEDASVR started (process %lu): driver %s in %s, version value %ld\n", static_cast<unsigned long>(dwProcessId),
           options.szLibName, options.szInstallDir, options.nVersion);
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Requests, replies and errors appear in the order they happened, also in a pipe.
    setvbuf(stdout, nullptr, _IONBF, 0);

    Options options;
    int nParsed = ParseCommandLine(argc, argv, options);
    if (nParsed != 1)
        return nParsed == 0 ? 0 : 2;

    xeda_connection* pConnection = nullptr;
    if (xeda_create(&pConnection) != XEDA_OK)
    {
        PrintError("no memory for the connection");
        return 1;
    }
    c_XEDAClient_Session session(pConnection, options);
    if (Open(pConnection, options) == -1)
    {
        session.ReportFailure();
        xeda_destroy(pConnection);
        return 1;
    }
    int nResult = session.Run();

    // The session's end closes the pipe, so the server ends even after a failed session.
    int32_t nEnd = xeda_disconnect(pConnection);
    uint32_t dwProcessId = 0;
    uint32_t dwExitCode = 0;
    xeda_server_process(pConnection, &dwProcessId, &dwExitCode);
    if (nEnd != XEDA_OK)
        nResult = session.ReportFailure();
    else if (options.nService != -1)
        printf("Service instance %ld (process %lu) stopped with exit code %ld\n", options.nService,
               static_cast<unsigned long>(dwProcessId), static_cast<long>(dwExitCode));
    else if (dwProcessId != 0)
        printf("XEDASVR (process %lu) ended with exit code %ld%s\n", static_cast<unsigned long>(dwProcessId),
               static_cast<long>(dwExitCode),
               static_cast<long>(dwExitCode) == -1 ? ", as local mode does after its connection" : "");
    xeda_destroy(pConnection);
    return nResult == 1 ? 0 : 1;
}
