#include "local_server.h"

#include "command_line.h"
#include "failure.h"
#include "pipe_check.h"
#include "start_diagnosis.h"

#include <bcrypt.h>
#include <stdio.h>
#include <string.h>

namespace
{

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

// The ready event's name carries 128 random bits: another process that could guess it could
// signal it before the server is ready, or make it first.
bool MakeReadyEventName(char (&szName)[96])
{
    BYTE abRandom[16];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, abRandom, sizeof abRandom, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return false;
    int cch = snprintf(szName, sizeof szName, "xedaclient-ready-%lu-", GetCurrentProcessId());
    for (BYTE b : abRandom)
        cch += snprintf(szName + cch, sizeof szName - cch, "%02x", b);
    return true;
}

} // namespace

void StopLocalServer(xeda_connection* pConnection)
{
    LocalServer& server = pConnection->server;
    if (!server.process)
        return;
    if (WaitForSingleObject(server.process.Get(), 0) != WAIT_OBJECT_0)
    {
        TerminateProcess(server.process.Get(), 1);
        WaitForSingleObject(server.process.Get(), 10000);
    }
    GetExitCodeProcess(server.process.Get(), &server.dwExitCode);
    server.process.Reset();
    server.job.Reset();
}

int32_t EndLocalServer(xeda_connection* pConnection, DWORD dwTimeoutMs)
{
    if (!pConnection->server.process)
        return XEDA_OK;
    bool bEnded = LocalServerEnds(pConnection, dwTimeoutMs);
    StopLocalServer(pConnection);
    if (!bEnded)
        return Fail(pConnection, XEDA_E_SERVER_STILL_RUNNING, 0,
                    "XEDASVR (process %lu) did not end within %lu ms; it was stopped", pConnection->server.dwProcessId,
                    dwTimeoutMs);
    return XEDA_OK;
}

bool LocalServerEnds(const xeda_connection* pConnection, DWORD dwWaitMs)
{
    const LocalServer& server = pConnection->server;
    return server.process && WaitForSingleObject(server.process.Get(), dwWaitMs) == WAIT_OBJECT_0;
}

int32_t StartLocalServer(xeda_connection* pConnection)
{
    LocalServer& server = pConnection->server;
    const LocalOpen& open = pConnection->open;
    char szEvent[96];
    if (!MakeReadyEventName(szEvent))
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, GetLastError(), "no random name for the ready event could be made");
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, szEvent));
    if (!ready || GetLastError() == ERROR_ALREADY_EXISTS)
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, ready ? ERROR_ALREADY_EXISTS : GetLastError(),
                    "the ready event %s could not be made", szEvent);

    char szVersion[16];
    snprintf(szVersion, sizeof szVersion, "%ld", static_cast<long>(open.nVersion));
    char szLine[2048] = "";
    const char* const aszArguments[] = {pConnection->szServerPath, "-l", szVersion, open.szSearchDir,
                                        open.szLibName, open.szInstallDir, szEvent};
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
    server.process.Reset(info.hProcess);
    server.dwProcessId = info.dwProcessId;
    server.dwExitCode = 0;
    if (!AssignProcessToJobObject(job.Get(), info.hProcess))
    {
        DWORD dwError = GetLastError();
        StopLocalServer(pConnection);
        return Fail(pConnection, XEDA_E_SERVER_NOT_FOUND, dwError, "XEDASVR could not be put in its job object");
    }
    server.job = static_cast<KernelHandle&&>(job);
    ResumeThread(thread.Get());

    DWORD dwStart = GetTickCount();
    HANDLE ahWait[] = {ready.Get(), server.process.Get()};
    DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, pConnection->dwStartTimeoutMs);
    // The event says that the server is ready, but any process of the user can read its name
    // from the server's command line and set it early: the server's pipe is the proof.
    while (dwWait == WAIT_OBJECT_0 && !PipeExists(server.dwProcessId))
    {
        DWORD dwWaited = GetTickCount() - dwStart;
        if (dwWaited >= pConnection->dwStartTimeoutMs)
            dwWait = WAIT_TIMEOUT;
        else if (WaitForSingleObject(server.process.Get(), 10) == WAIT_OBJECT_0)
            dwWait = WAIT_OBJECT_0 + 1;
    }
    if (dwWait == WAIT_OBJECT_0)
        return XEDA_OK;
    StopLocalServer(pConnection);
    if (dwWait == WAIT_OBJECT_0 + 1)
    {
        // The server makes its pipe as the first instance of its name: when another process
        // holds that name already, the server cannot and ends.
        if (PipeExists(server.dwProcessId))
            return Fail(pConnection, XEDA_E_PIPE_TAKEN, ERROR_PIPE_BUSY,
                        "another process holds the pipe \\\\.\\Pipe\\%lu that XEDASVR (process %lu) was to make; "
                        "XEDASVR ended with exit code %ld, and nothing was sent to that pipe",
                        server.dwProcessId, server.dwProcessId, static_cast<long>(server.dwExitCode));
        StartDiagnosis diagnosis = {};
        DiagnoseDriverLoad(pConnection->szServerPath, pConnection->open.szLibName, pConnection->open.szInstallDir,
                           pConnection->open.szSearchDir, &diagnosis);
        return Fail(pConnection, diagnosis.nResult, diagnosis.dwSystemError,
                    "XEDASVR (process %lu) ended with exit code %ld before it was ready: %s", server.dwProcessId,
                    static_cast<long>(server.dwExitCode), diagnosis.szCause);
    }
    return Fail(pConnection, XEDA_E_START_TIMEOUT, 0, "XEDASVR (process %lu) was not ready within %lu ms; it was stopped",
                server.dwProcessId, pConnection->dwStartTimeoutMs);
}
