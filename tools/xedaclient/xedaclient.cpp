// xedaclient: tries a driver from the command line. It starts XEDASVR in local mode with the
// driver, sends the requests named on its command line, prints every message both ways, and
// answers the driver's callback messages.
#include "local_server.h"
#include "pipe_client.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

const char c_szCallbackClass[] = "XEDA_Callback";
const char c_szNoResult[] = "(none)";
const int c_cMaxRequests = 64;
const int c_cMaxAnswers = 16;

// ---------------------------------------------------------------------------------------------
// Requests

// Checks a request's argument; 1 when it fits, -1 (reported) when not.
typedef int (*CheckFunction)(const char* szArgument);
// Fills the request's payload from its argument and returns the request's size.
typedef DWORD (*FillFunction)(PipeMessage& message, const char* szArgument);
// Prints what a request or a reply of that method carries.
typedef void (*PrintFunction)(const PipeMessage& message, int cbMessage);

// The length of a text field of a message of cbMessage bytes: up to its terminator, the end of
// its field or the end of the message, whichever comes first. A message from the other side may
// carry texts without a terminator; nothing past those ends is read.
template <size_t cbField>
int FieldLength(const PipeMessage& message, int cbMessage, const char (&field)[cbField])
{
    int offset = static_cast<int>(field - reinterpret_cast<const char*>(&message));
    if (cbMessage <= offset)
        return 0;
    size_t cbInMessage = static_cast<size_t>(cbMessage - offset);
    return static_cast<int>(strnlen(field, cbInMessage < cbField ? cbInMessage : cbField));
}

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
    return *szText && !*pEnd ? 1 : -1;
}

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
    if (strlen(szArgument) < cbField)
        return 1;
    PrintError("a text of %u characters is too long; at most %u fit", static_cast<unsigned>(strlen(szArgument)),
               static_cast<unsigned>(cbField - 1));
    return -1;
}

DWORD FillHeader(PipeMessage&, const char*)
{
    return XEDAPROTO_HEADER_BYTES;
}

DWORD FillEcho(PipeMessage& message, const char* szText)
{
    snprintf(message.echo.szText, sizeof message.echo.szText, "%s", szText);
    return XEDAPROTO_ECHO_BYTES;
}

DWORD FillVersion(PipeMessage&, const char*)
{
    return XEDAPROTO_GET_VERSION_BYTES;
}

DWORD FillInvoke(PipeMessage& message, const char* szInstruction)
{
    snprintf(message.invoke.szInstruction, sizeof message.invoke.szInstruction, "%s", szInstruction);
    return static_cast<DWORD>(XEDAPROTO_HEADER_BYTES + strlen(message.invoke.szInstruction) + 1);
}

DWORD FillLastError(PipeMessage&, const char*)
{
    return XEDAPROTO_GET_LAST_ERROR_BYTES;
}

DWORD FillFormatMessage(PipeMessage& message, const char* szCode)
{
    long nCode = 0;
    ParseNumber(szCode, nCode);
    message.formatMessage.nError = nCode;
    return XEDAPROTO_FORMAT_MESSAGE_BYTES;
}

DWORD FillTagName(PipeMessage& message, const char* szId)
{
    long nId = 0;
    ParseNumber(szId, nId);
    message.tagNameByID.nTagID = nId;
    return XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES;
}

DWORD FillTagId(PipeMessage& message, const char* szName)
{
    snprintf(message.tagIDByName.szTagName, sizeof message.tagIDByName.szTagName, "%s", szName);
    return XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES;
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
    FillFunction pfnFill;
    PrintFunction pfnPrintRequest;
    PrintFunction pfnPrintReply; // null: no reply comes
};

const RequestEntry c_aRequests[] = {
    {"init", nullptr, "initialise the driver", "XEDA_Driver", "Init", CheckNothing, FillHeader, PrintNothing,
     PrintNothing},
    {"invoke", "<xml>", "carry out an XML instruction", "XEDA_Driver", "Invoke",
     CheckText<sizeof(PipeMessage::invoke.szInstruction)>, FillInvoke, PrintInstruction, PrintInvoke},
    {"clean", nullptr, "clean the driver up", "XEDA_Driver", "Clean", CheckNothing, FillHeader, PrintNothing,
     PrintNothing},
    {"last-error", nullptr, "the driver's last error code", "XEDA_Driver", "GetLastError", CheckNothing,
     FillLastError, PrintNothing, PrintLastError},
    {"error-text", "<code>", "the driver's text for an error code", "XEDA_Driver", "FormatMessage", CheckNumber,
     FillFormatMessage, PrintErrorCode, PrintFormatMessage},
    {"tag-name", "<id>", "the driver's name of a tag id", "XEDA_Driver", "GetTagNameByID", CheckNumber, FillTagName,
     PrintTagIdRequest, PrintTagName},
    {"tag-id", "<name>", "the driver's id of a tag name", "XEDA_Driver", "GetTagIDByName",
     CheckText<sizeof(PipeMessage::tagIDByName.szTagName)>, FillTagId, PrintTagNameRequest, PrintTagId},
    {"version", nullptr, "the server's version value", "XEDA_Server", "GetVersion", CheckNothing, FillVersion,
     PrintNothing, PrintVersion},
    {"echo", "<text>", "a text the server sends back", "XEDA_Server", "Echo",
     CheckText<sizeof(PipeMessage::echo.szText)>, FillEcho, PrintEcho, PrintEcho},
    {"shutdown", nullptr, "end the connection; the server exits", "XEDA_Server", "Shutdown", CheckNothing,
     FillHeader, PrintNothing, nullptr},
};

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
    const char* szArgument;
    bool bAdded; // not on the command line
};

struct Options
{
    char szServerPath[MAX_PATH];
    const char* szLibName = nullptr;
    char szInstallDir[MAX_PATH];
    char szSearchDir[MAX_PATH];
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
           "Starts XEDASVR in local mode with a driver library, sends the requests in order and\n"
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
           "  --timeout <seconds>     how long to wait for the server to start and to end; default 30\n"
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

int FullPath(const char* szPath, char (&szFull)[MAX_PATH], const char* szOption)
{
    DWORD cch = GetFullPathNameA(szPath, MAX_PATH, szFull, nullptr);
    if (cch > 0 && cch < MAX_PATH)
        return 1;
    PrintError("%s \"%s\" is not a usable path", szOption, szPath);
    return -1;
}

// 1 to go on, 0 after the help, -1 (reported) for a wrong command line.
int ParseCommandLine(int argc, char** argv, Options& options)
{
    const char* szServerPath = nullptr;
    const char* szInstallDir = ".";
    const char* szSearchDir = nullptr;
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
                szInstallDir = szValue;
            else if (strcmp(szArgument, "--search-dir") == 0)
                szSearchDir = szValue;
            else if (strcmp(szArgument, "--server") == 0)
                szServerPath = szValue;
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

    char szModule[MAX_PATH] = {};
    if (!szServerPath)
    {
        DWORD cchModule = GetModuleFileNameA(nullptr, szModule, MAX_PATH);
        char* pSlash = strrchr(szModule, '\\');
        if (cchModule == 0 || cchModule >= MAX_PATH || !pSlash)
        {
            PrintError("cannot find XEDASVR.exe beside this program; name it with --server");
            return -1;
        }
        snprintf(pSlash + 1, static_cast<size_t>(szModule + MAX_PATH - (pSlash + 1)), "%s", "XEDASVR.exe");
        szServerPath = szModule;
    }
    if (FullPath(szServerPath, options.szServerPath, "--server") == -1 ||
        FullPath(szInstallDir, options.szInstallDir, "--driver-dir") == -1 ||
        FullPath(szSearchDir ? szSearchDir : szInstallDir, options.szSearchDir, "--search-dir") == -1)
        return -1;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Session

class c_XEDAClient_Session
{
public:
    c_XEDAClient_Session(PipeClient& pipe, const Options& options) : m_pipe(pipe), m_options(options)
    {
        LARGE_INTEGER liFrequency;
        QueryPerformanceFrequency(&liFrequency);
        m_dTicksPerMicrosecond = static_cast<double>(liFrequency.QuadPart) / 1e6;
    }

    // 1 when every request was answered; -1 (reported) at the first that was not.
    int Run()
    {
        for (int i = 0; i < m_options.cRequests; ++i)
        {
            const PlannedRequest& planned = m_options.aRequests[i];
            printf("[%d] %s%s\n", i + 1, planned.pEntry->szMethod, planned.bAdded ? " (added at the end)" : "");
            if (Send(*planned.pEntry, planned.szArgument) == -1)
                return -1;
        }
        return 1;
    }

private:
    int Send(const RequestEntry& entry, const char* szArgument)
    {
        PipeMessage request;
        memset(&request, 0, sizeof request);
        snprintf(request.szClass, sizeof request.szClass, "%s", entry.szClass);
        snprintf(request.szMethod, sizeof request.szMethod, "%s", entry.szMethod);
        DWORD cbRequest = entry.pfnFill(request, szArgument);
        printf("  -> %s / %s, %lu bytes\n", entry.szClass, entry.szMethod, cbRequest);
        entry.pfnPrintRequest(request, static_cast<int>(cbRequest));

        if (!entry.pfnPrintReply)
        {
            if (m_pipe.Send(&request, cbRequest) == -1)
                return ReportPipeError("cannot send", entry.szMethod);
            printf("     (no reply: the server ends the connection)\n");
            return 1;
        }

        PipeMessage reply;
        int cbReply = m_pipe.Transact(&request, cbRequest, reply, AnswerThrough, this);
        if (cbReply == -1)
        {
            // An answer that could not be had was reported where it failed.
            if (m_pipe.LastError() == ERROR_CANCELLED)
                return -1;
            return ReportPipeError("no reply to", entry.szMethod);
        }
        if (FieldLength(reply, cbReply, reply.szClass) == 0)
        {
            printf("  <- refusal, %d bytes\n", cbReply);
            PrintError("the server refused %s / %s (its event-log report gives the reason)", entry.szClass,
                       entry.szMethod);
            return -1;
        }
        long long nServerTicks = reply.liSendTime - reply.liRecvTime;
        printf("  <- %.*s / %.*s, %d bytes\n", FieldLength(reply, cbReply, reply.szClass), reply.szClass,
               FieldLength(reply, cbReply, reply.szMethod), reply.szMethod, cbReply);
        printf("     server: received at tick %lld, sent at tick %lld (%.0f us)\n", static_cast<long long>(reply.liRecvTime),
               static_cast<long long>(reply.liSendTime), static_cast<double>(nServerTicks) / m_dTicksPerMicrosecond);
        entry.pfnPrintReply(reply, cbReply);
        return 1;
    }

    static int AnswerThrough(const PipeMessage& callback, int cbCallback, PipeMessage& answer, void* pSession)
    {
        return static_cast<c_XEDAClient_Session*>(pSession)->Answer(callback, cbCallback, answer);
    }

    // Fills the answer to a callback message and returns its size; -1 (reported) when none.
    int Answer(const PipeMessage& callback, int cbCallback, PipeMessage& answer)
    {
        int cchMethod = FieldLength(callback, cbCallback, callback.szMethod);
        printf("  <- callback %s / %.*s, %d bytes\n", c_szCallbackClass, cchMethod, callback.szMethod, cbCallback);
        PrintField("text", callback, cbCallback, callback.invoke.szInstruction);

        snprintf(answer.szClass, sizeof answer.szClass, "%s", c_szCallbackClass);
        snprintf(answer.szMethod, sizeof answer.szMethod, "%.*s", cchMethod, callback.szMethod);
        const char* szSource = ReadAnswer(answer.invoke.szInstruction, sizeof answer.invoke.szInstruction);
        if (!szSource)
            return -1;
        DWORD cbAnswer = static_cast<DWORD>(XEDAPROTO_HEADER_BYTES + strlen(answer.invoke.szInstruction) + 1);
        printf("  -> answer %s / %s, %lu bytes (%s)\n", answer.szClass, answer.szMethod, cbAnswer, szSource);
        PrintField("text", answer, static_cast<int>(cbAnswer), answer.invoke.szInstruction);
        return static_cast<int>(cbAnswer);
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

    // Reports "<szDoing> <szWhat>: " and the pipe's last error; -1.
    int ReportPipeError(const char* szDoing, const char* szWhat)
    {
        char szError[256];
        FormatSystemError(szError, m_pipe.LastError());
        PrintError("%s %s: %s", szDoing, szWhat, szError);
        return -1;
    }

    PipeClient& m_pipe;
    const Options& m_options;
    int m_iAnswer = 0;
    double m_dTicksPerMicrosecond = 1;
};

} // namespace

int main(int argc, char** argv)
{
    // Requests, replies and errors appear in the order they happened, also in a pipe.
    setvbuf(stdout, nullptr, _IONBF, 0);

    Options options;
    int nParsed = ParseCommandLine(argc, argv, options);
    if (nParsed != 1)
        return nParsed == 0 ? 0 : 2;

    DWORD dwTimeout = static_cast<DWORD>(options.nTimeoutSeconds) * 1000;
    LocalServerSettings settings = {options.szServerPath, static_cast<int>(options.nVersion), options.szSearchDir,
                                    options.szLibName,    options.szInstallDir,               dwTimeout};
    c_XEDAClient_LocalServer server;
    if (server.Start(settings) == -1)
        return 1;
    printf("XEDASVR started (process %lu): driver %s in %s, version value %ld\n", server.ProcessId(),
           options.szLibName, options.szInstallDir, options.nVersion);

    int nResult = -1;
    {
        PipeClient pipe;
        if (pipe.Open(server.ProcessId(), dwTimeout) == 1)
            nResult = c_XEDAClient_Session(pipe, options).Run();
        else
        {
            char szError[256];
            FormatSystemError(szError, pipe.LastError());
            PrintError("cannot open the pipe of XEDASVR (process %lu): %s", server.ProcessId(), szError);
        }
    }

    // Our end of the pipe is closed here, so the server ends even after a failed session.
    DWORD dwExitCode = 0;
    if (server.WaitForEnd(dwTimeout, dwExitCode) == -1)
        return 1;
    printf("XEDASVR (process %lu) ended with exit code %ld%s\n", server.ProcessId(), static_cast<long>(dwExitCode),
           static_cast<long>(dwExitCode) == -1 ? ", as local mode does after its connection" : "");
    return nResult == 1 ? 0 : 1;
}
