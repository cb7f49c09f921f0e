/*
 * Starts a server process, waits until it reports that it is ready, and later waits for its end or
 * terminates it. Start creates a named event, passes its name as the last argument and waits for
 * the event and the process together, which tells an early end from a slow start. The process
 * handle it keeps is what WaitForEnd and the destructor work on, so WaitForEnd needs a successful
 * Start before it. Failures are printed where they occur, and the caller gets -1.
 */
#include "local_server.h"

#include "command_line.h"
#include "handle_owner.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Appends one argument, quoted by the platform's command-line rules, after a separating space;
// -1 when the line has no room left for all of it.
int AppendToCommandLine(char* szLine, size_t cbLine, const char* szArgument)
{
    size_t cch = strlen(szLine);
    if (cch > 0)
    {
        // The space goes to index cch and the new terminator to cch + 1, and both must lie inside
        // the buffer. With 2048 bytes, a line of 2046 characters passes this test and one of 2047
        // does not.
        if (cch + 1 >= cbLine)
            return -1;
        szLine[cch++] = ' ';
        szLine[cch] = '\0';
    }
    return QuoteArgument(szArgument, szLine + cch, cbLine - cch) < cbLine - cch ? 1 : -1;
}

} // namespace

void PrintError(const char* szFormat, ...)
{
    // A longer message is cut to 1023 characters by vsnprintf, which still terminates it.
    char szText[1024];
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szText, sizeof szText, szFormat, args);
    va_end(args);
    fflush(stdout);
    fprintf(stderr, "xedaclient: error: %s\n", szText);
}

void FormatSystemError(char (&szText)[256], DWORD dwError)
{
    char szSystem[200] = {};
    // Without the ignore-inserts flag, a system text containing a placeholder such as %1 would
    // make the call look for arguments that are not passed.
    DWORD cch = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0,
                               szSystem, sizeof szSystem, nullptr);
    while (cch > 0 && (szSystem[cch - 1] == '\n' || szSystem[cch - 1] == '\r' || szSystem[cch - 1] == ' '))
        szSystem[--cch] = '\0';
    // When the system has no text for the code, cch is 0 and the brackets are left out: "error 2
    // (File not found)" becomes just "error 2".
    snprintf(szText, sizeof szText, "error %lu%s%s%s", dwError, cch ? " (" : "", szSystem, cch ? ")" : "");
}

c_XEDAClient_LocalServer::~c_XEDAClient_LocalServer()
{
    // The zero timeout only asks whether the process still runs. The handle is empty if no process
    // was ever created.
    if (m_process && WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT)
    {
        TerminateProcess(m_process.Get(), 1);
        // TerminateProcess returns before the process is gone, so its end is awaited, for 10
        // seconds at most.
        WaitForSingleObject(m_process.Get(), 10000);
    }
}

int c_XEDAClient_LocalServer::Start(const LocalServerSettings& settings)
{
    char szEvent[64];
    snprintf(szEvent, sizeof szEvent, "xedaclient-ready-%lu-%lu", GetCurrentProcessId(), GetTickCount());
    // The event must exist before the server starts, as the server gets only its name. It is a
    // manual-reset event and starts unset.
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, szEvent));
    // CreateEventA also succeeds when the name is taken and then opens the existing event. That
    // one could be set already and would report a server ready that is not.
    if (!ready || ::GetLastError() == ERROR_ALREADY_EXISTS)
    {
        char szError[256];
        FormatSystemError(szError, ready ? ERROR_ALREADY_EXISTS : ::GetLastError());
        PrintError("cannot create the ready event %s: %s", szEvent, szError);
        return -1;
    }

    char szVersion[16];
    snprintf(szVersion, sizeof szVersion, "%d", settings.nVersion);
    char szLine[2048] = {};
    // The path comes first as the child's argv[0]; CreateProcessA does not add it to a command
    // line that it is given.
    const char* const aszArguments[] = {settings.szServerPath, "-l",          szVersion, settings.szSearchDir,
                                        settings.szLibName,    settings.szInstallDir, szEvent};
    for (const char* szArgument : aszArguments)
    {
        if (AppendToCommandLine(szLine, sizeof szLine, szArgument) == -1)
        {
            PrintError("the command line of XEDASVR would be longer than %u characters",
                       static_cast<unsigned>(sizeof szLine - 1));
            return -1;
        }
    }

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(settings.szServerPath, szLine, nullptr, nullptr,
                        FALSE,            // it needs none of our handles
                        CREATE_NO_WINDOW, // local mode writes nothing to a console
                        nullptr, nullptr, &startup, &info))
    {
        char szError[256];
        FormatSystemError(szError, ::GetLastError());
        PrintError("cannot start %s: %s", settings.szServerPath, szError);
        return -1;
    }
    KernelHandle thread(info.hThread);
    m_process.Reset(info.hProcess);
    m_dwProcessId = info.dwProcessId;

    HANDLE ahWait[] = {ready.Get(), m_process.Get()};
    // When both are signalled the lower index wins, so a server that became ready and ended at
    // once still counts as started.
    DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, settings.dwTimeout);
    if (dwWait == WAIT_OBJECT_0)
        return 1;
    if (dwWait == WAIT_OBJECT_0 + 1)
    {
        DWORD dwExitCode = 0;
        GetExitCodeProcess(m_process.Get(), &dwExitCode);
        PrintError("XEDASVR (process %lu) ended with exit code %ld before it was ready: it could not create its "
                   "pipe or load the driver \"%s\" from \"%s\" (see its event-log report)",
                   m_dwProcessId, static_cast<long>(dwExitCode), settings.szLibName, settings.szInstallDir);
        return -1;
    }
    PrintError("XEDASVR (process %lu) was not ready within %lu ms", m_dwProcessId, settings.dwTimeout);
    return -1;
}

int c_XEDAClient_LocalServer::WaitForEnd(DWORD dwTimeout, DWORD& dwExitCode)
{
    // On failure dwExitCode is left as the caller set it, and the handle is kept for the
    // destructor.
    if (WaitForSingleObject(m_process.Get(), dwTimeout) != WAIT_OBJECT_0)
    {
        PrintError("XEDASVR (process %lu) did not end within %lu ms; it is stopped", m_dwProcessId, dwTimeout);
        return -1;
    }
    GetExitCodeProcess(m_process.Get(), &dwExitCode);
    return 1;
}
