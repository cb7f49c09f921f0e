#include "start_diagnosis.h"

#include "failure.h"

#include <stdio.h>
#include <string.h>

// The server loads the driver from its own folder, the install folder (its current one) or the
// search folder.
int32_t DiagnoseStart(xeda_connection* pConnection)
{
    const LocalOpen& open = pConnection->open;
    char szServerDir[MAX_PATH];
    snprintf(szServerDir, sizeof szServerDir, "%s", pConnection->szServerPath);
    if (char* pSlash = strrchr(szServerDir, '\\'))
        *pSlash = '\0';
    char szFolders[3 * MAX_PATH + 3];
    snprintf(szFolders, sizeof szFolders, "%s;%s;%s", szServerDir, open.szInstallDir, open.szSearchDir);
    char szFound[MAX_PATH] = "";
    DWORD cchFound = SearchPathA(szFolders, open.szLibName, ".dll", MAX_PATH, szFound, nullptr);
    long nExitCode = static_cast<long>(pConnection->server.dwExitCode);
    DWORD dwProcessId = pConnection->server.dwProcessId;
    if (cchFound == 0 || cchFound >= MAX_PATH)
        return Fail(pConnection, XEDA_E_DRIVER_NOT_FOUND, ERROR_MOD_NOT_FOUND,
                    "XEDASVR (process %lu) ended with exit code %ld before it was ready: it could not load the driver "
                    "\"%s\": there is no such library in the server's folder, \"%s\" or \"%s\"",
                    dwProcessId, nExitCode, open.szLibName, open.szInstallDir, open.szSearchDir);

    // The machine field of the driver's image header.
    WORD wMachine = 0;
    KernelHandle file(CreateFileA(szFound, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    IMAGE_DOS_HEADER dos = {};
    DWORD cbRead = 0;
    if (file && ReadFile(file.Get(), &dos, sizeof dos, &cbRead, nullptr) && cbRead == sizeof dos &&
        SetFilePointer(file.Get(), dos.e_lfanew + 4, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER)
    {
        if (!ReadFile(file.Get(), &wMachine, sizeof wMachine, &cbRead, nullptr) || cbRead != sizeof wMachine)
            wMachine = 0;
    }
    if (wMachine != IMAGE_FILE_MACHINE_I386)
        return Fail(pConnection, XEDA_E_DRIVER_WRONG_BITNESS, ERROR_BAD_EXE_FORMAT,
                    "XEDASVR (process %lu) ended with exit code %ld before it was ready: it could not load the driver "
                    "\"%s\": %s is not a 32-bit library (machine 0x%04x)",
                    dwProcessId, nExitCode, open.szLibName, szFound, static_cast<unsigned>(wMachine));
    return Fail(pConnection, XEDA_E_SERVER_START_FAILED, 0,
                "XEDASVR (process %lu) ended with exit code %ld before it was ready: it could not create its pipe or "
                "load the driver \"%s\" from %s (a library it needs may be missing, or its start failed; see the "
                "server's event-log report)",
                dwProcessId, nExitCode, open.szLibName, szFound);
}
