#include "failure.h"

#include <stdarg.h>
#include <stdio.h>

namespace
{

struct ResultEntry
{
    int32_t nResult;
    const char* szText;
};

const ResultEntry c_aResults[] = {
    {XEDA_OK, "Success."},
    {XEDA_E_ARGUMENT, "An argument is missing, unknown, or too long for its field; nothing was sent."},
    {XEDA_E_BUFFER_TOO_SMALL, "The output did not fit the buffer given; it was cut."},
    {XEDA_E_NO_MEMORY, "Not enough memory for the connection."},
    {XEDA_E_BUSY, "Another thread's call runs on this connection, or a callback handler called a function that "
                  "would end its call; this call was not made."},
    {XEDA_E_NOT_OPEN, "The connection is not open."},
    {XEDA_E_ALREADY_OPEN, "The connection is open already."},
    {XEDA_E_SERVER_NOT_FOUND, "XEDASVR.exe could not be started."},
    {XEDA_E_SERVER_START_FAILED, "XEDASVR ended before it was ready (a service instance stopped during its start)."},
    {XEDA_E_DRIVER_NOT_FOUND, "XEDASVR ended before it was ready: the driver library was not found."},
    {XEDA_E_DRIVER_WRONG_BITNESS, "XEDASVR ended before it was ready: the driver library is not a 32-bit library."},
    {XEDA_E_START_TIMEOUT, "XEDASVR was not ready within the start time-out; a local server was stopped, a service "
                           "instance is left as it is."},
    {XEDA_E_PIPE_NOT_FOUND, "No server serves that pipe number."},
    {XEDA_E_CONNECT_TIMEOUT, "The server's pipe stayed busy with another client for the connect time-out."},
    {XEDA_E_CONNECT_FAILED, "The server's pipe could not be opened."},
    {XEDA_E_VERSION_MISMATCH, "The server's version is not the one asked for."},
    {XEDA_E_REFUSED, "The server refused the request; its event-log report gives the reason."},
    {XEDA_E_SERVER_ENDED, "The server ended the connection."},
    {XEDA_E_PIPE_FAILED, "A send or read on the server's pipe failed."},
    {XEDA_E_PROTOCOL, "The server's reply does not belong to the request."},
    {XEDA_E_SERVER_STILL_RUNNING, "XEDASVR did not end after its connection; it was stopped."},
    {XEDA_E_CALL_TIMEOUT, "The server did not answer within the call time-out; a local server or a service "
                          "instance was stopped."},
    {XEDA_E_UNSTABLE, "The server was lost again after its restarts: the connection starts no more servers."},
    {XEDA_STATE_LOST, "A new server answered the call: the driver's state of before is lost."},
    {XEDA_E_PIPE_TAKEN, "Another process holds the server's pipe; nothing was sent to it."},
    {XEDA_E_NO_INSTANCE, "No service instance of that number is installed."},
    {XEDA_E_NOT_ALLOWED, "This account may not query or start the service instance; an administrator, or the "
                         "service's access rights, must grant it."},
};

} // namespace

const char* ResultText(int32_t nResult)
{
    for (const ResultEntry& entry : c_aResults)
        if (entry.nResult == nResult)
            return entry.szText;
    return "Unknown result code.";
}

void SystemText(char* szText, size_t cbText, DWORD dwError)
{
    DWORD cch = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                               szText, static_cast<DWORD>(cbText), nullptr);
    while (cch > 0 && (szText[cch - 1] == '\n' || szText[cch - 1] == '\r' || szText[cch - 1] == ' ' ||
                       szText[cch - 1] == '.'))
        --cch;
    szText[cch] = '\0';
}

DWORD EndedServerExitCode(const xeda_connection* pConnection)
{
    const LocalServer& server = pConnection->server;
    if (!server.process)
        return server.dwExitCode;
    DWORD dwExitCode = 0;
    if (!GetExitCodeProcess(server.process.Get(), &dwExitCode) || dwExitCode == STILL_ACTIVE)
        return 0;
    return dwExitCode;
}

int32_t Fail(xeda_connection* pConnection, int32_t nResult, DWORD dwSystemError, const char* szFormat, ...)
{
    xeda_error_info& error = pConnection->error;
    error = {};
    error.nResult = nResult;
    error.dwSystemError = dwSystemError;
    error.dwProcessId = pConnection->server.dwProcessId;
    error.dwExitCode = EndedServerExitCode(pConnection);
    va_list args;
    va_start(args, szFormat);
    vsnprintf(pConnection->szError, sizeof pConnection->szError, szFormat, args);
    va_end(args);
    return nResult;
}

MessageName::MessageName(const PipeMessage& message, int cbMessage)
{
    snprintf(sz, sizeof sz, "%.*s / %.*s", FieldLength(message, cbMessage, message.szClass), message.szClass,
             FieldLength(message, cbMessage, message.szMethod), message.szMethod);
}
