#include "pipe_check.h"

#include "failure.h"

#include <stdio.h>
#include <string.h>

#include <vector>

namespace
{

// Whether process dwProcessId is an active service of instance nInstance ("<name> - <n>", the
// name that the server's installer gives and that the service reads its pipe number from).
// Only an administrator can make a service, so no neighbour can be one. -1 when the service
// list cannot be read (the system's error kept).
int IsInstanceProcess(DWORD dwProcessId, uint32_t nInstance)
{
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
    if (!manager)
        return -1;
    char szSuffix[24];
    int cchSuffix = snprintf(szSuffix, sizeof szSuffix, " - %lu", static_cast<unsigned long>(nInstance));
    std::vector<BYTE> buffer(64 * 1024);
    DWORD dwResume = 0;
    // Each round reads on from where the last stopped; a list that never ends is not believed.
    for (int nRound = 0; nRound < 64; ++nRound)
    {
        DWORD cbNeeded = 0;
        DWORD cServices = 0;
        BOOL bAll = EnumServicesStatusExA(manager.Get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_ACTIVE,
                                          buffer.data(), static_cast<DWORD>(buffer.size()), &cbNeeded, &cServices,
                                          &dwResume, nullptr);
        if (!bAll && GetLastError() != ERROR_MORE_DATA)
            return -1;
        const ENUM_SERVICE_STATUS_PROCESSA* aServices =
            reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSA*>(buffer.data());
        for (DWORD i = 0; i < cServices; ++i)
        {
            const char* szName = aServices[i].lpServiceName;
            size_t cchName = szName ? strlen(szName) : 0;
            if (aServices[i].ServiceStatusProcess.dwProcessId == dwProcessId &&
                cchName >= static_cast<size_t>(cchSuffix) && strcmp(szName + cchName - cchSuffix, szSuffix) == 0)
                return 1;
        }
        if (bAll)
            return 0;
        if (cbNeeded > buffer.size())
            buffer.resize(cbNeeded);
    }
    SetLastError(ERROR_MORE_DATA);
    return -1;
}

} // namespace

bool PipeExists(DWORD nPipe)
{
    char szName[32];
    snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%lu", nPipe);
    return WaitNamedPipeA(szName, 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
}

int32_t CheckPipeServer(xeda_connection* pConnection, uint32_t nPipe, DWORD dwServer)
{
    ULONG ulServer = 0;
    if (!GetNamedPipeServerProcessId(pConnection->pipe.Pipe(), &ulServer))
        return Fail(pConnection, XEDA_E_CONNECT_FAILED, GetLastError(),
                    "the process that serves \\\\.\\Pipe\\%lu could not be told, so nothing was sent to it",
                    static_cast<unsigned long>(nPipe));
    int nOurs = dwServer != 0 ? ulServer == dwServer : ulServer == nPipe ? 1 : IsInstanceProcess(ulServer, nPipe);
    if (nOurs == 1)
        return XEDA_OK;
    if (nOurs == -1)
        return Fail(pConnection, XEDA_E_CONNECT_FAILED, GetLastError(),
                    "process %lu serves \\\\.\\Pipe\\%lu, and the list of services, which tells whether it is "
                    "service instance %lu, could not be read; nothing was sent to it",
                    ulServer, static_cast<unsigned long>(nPipe), static_cast<unsigned long>(nPipe));
    if (dwServer != 0)
        return Fail(pConnection, XEDA_E_PIPE_TAKEN, 0,
                    "another process (%lu) holds the pipe \\\\.\\Pipe\\%lu of XEDASVR (process %lu); nothing was "
                    "sent to it",
                    ulServer, static_cast<unsigned long>(nPipe), dwServer);
    return Fail(pConnection, XEDA_E_PIPE_TAKEN, 0,
                "another process (%lu) holds the pipe \\\\.\\Pipe\\%lu: it is neither service instance %lu nor a "
                "local server of that number; nothing was sent to it",
                ulServer, static_cast<unsigned long>(nPipe), static_cast<unsigned long>(nPipe));
}
