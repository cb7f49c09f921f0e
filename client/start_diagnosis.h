// Why a local server ended before it was ready, as far as the driver's file tells: the driver
// is in none of the server's folders, it is not a 32-bit library, or a library that it imports,
// or that one of those imports, is nowhere the server's loader looks.
#pragma once

#include <windows.h>

#include <stdint.h>

struct StartDiagnosis
{
    int32_t nResult;     // a result code of xedaclient.h
    DWORD dwSystemError; // the system's error code, 0 where the file shows none
    char szCause[640];   // "it could not ..."
};

// The server at szServerPath was started with the driver szLibName, its install folder (the
// server's current folder) and its search folder, both full paths.
void DiagnoseDriverLoad(const char* szServerPath, const char* szLibName, const char* szInstallDir,
                        const char* szSearchDir, StartDiagnosis* pDiagnosis);
