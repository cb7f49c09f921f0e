#include "start_diagnosis.h"

#include "pe_image.h"
#include "xedaclient.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <new>

namespace
{

void Diagnosed(StartDiagnosis* pDiagnosis, int32_t nResult, DWORD dwSystemError, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));
void Diagnosed(StartDiagnosis* pDiagnosis, int32_t nResult, DWORD dwSystemError, const char* szFormat, ...)
{
    pDiagnosis->nResult = nResult;
    pDiagnosis->dwSystemError = dwSystemError;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(pDiagnosis->szCause, sizeof pDiagnosis->szCause, szFormat, args);
    va_end(args);
}

// A name of an API set, which the loader resolves through its schema, not as a file.
bool IsApiSet(const char* szName)
{
    return _strnicmp(szName, "api-ms-", 7) == 0 || _strnicmp(szName, "ext-ms-", 7) == 0;
}

// The folders where the server's loader looks for the libraries that the driver imports, in
// its order: the server's folder, the 32-bit system folder, the Windows folder, the current
// folder (the install folder), then PATH, which the server extends with the search and the
// install folder before it loads the driver. Null when there is no memory for the list.
std::unique_ptr<char[]> LoaderFolders(const char* szServerDir, const char* szInstallDir, const char* szSearchDir)
{
    char szSystemDir[MAX_PATH] = "";
    // The server is a 32-bit process: on a 64-bit system its system folder is the WOW64 one.
    UINT cchSystem = GetSystemWow64DirectoryA(szSystemDir, MAX_PATH);
    if (cchSystem == 0 || cchSystem >= MAX_PATH)
        cchSystem = GetSystemDirectoryA(szSystemDir, MAX_PATH);
    if (cchSystem == 0 || cchSystem >= MAX_PATH)
        szSystemDir[0] = '\0';
    char szWindowsDir[MAX_PATH] = "";
    UINT cchWindows = GetSystemWindowsDirectoryA(szWindowsDir, MAX_PATH);
    if (cchWindows == 0 || cchWindows >= MAX_PATH)
        szWindowsDir[0] = '\0';

    // The server inherited this process's environment.
    DWORD cbPath = GetEnvironmentVariableA("PATH", nullptr, 0);
    size_t cbFolders = cbPath + 6 * MAX_PATH + 8;
    std::unique_ptr<char[]> folders(new (std::nothrow) char[cbFolders]);
    if (!folders)
        return folders;
    int cch = snprintf(folders.get(), cbFolders, "%s;%s;%s;%s;", szServerDir, szSystemDir, szWindowsDir, szInstallDir);
    DWORD cchPath = GetEnvironmentVariableA("PATH", folders.get() + cch, cbPath);
    if (cchPath >= cbPath)
        cchPath = 0;
    snprintf(folders.get() + cch + cchPath, cbFolders - cch - cchPath, ";%s;%s", szSearchDir, szInstallDir);
    return folders;
}

// The first library that the image imports and that is in none of szFolders; false when each
// one is found.
bool FindMissingImport(const PeImage& image, const char* szFolders, const char** pszMissing)
{
    PeImportedLibrary library = {};
    for (DWORD nLibrary = 0; image.ImportedLibrary(nLibrary, &library); ++nLibrary)
    {
        char szFound[MAX_PATH];
        if (!IsApiSet(library.szName) && SearchPathA(szFolders, library.szName, ".dll", MAX_PATH, szFound, nullptr) == 0)
        {
            *pszMissing = library.szName;
            return true;
        }
    }
    return false;
}

} // namespace

void DiagnoseDriverLoad(const char* szServerPath, const char* szLibName, const char* szInstallDir,
                        const char* szSearchDir, StartDiagnosis* pDiagnosis)
{
    char szServerDir[MAX_PATH];
    snprintf(szServerDir, sizeof szServerDir, "%s", szServerPath);
    if (char* pSlash = strrchr(szServerDir, '\\'))
        *pSlash = '\0';
    char szFolders[3 * MAX_PATH + 3];
    snprintf(szFolders, sizeof szFolders, "%s;%s;%s", szServerDir, szInstallDir, szSearchDir);
    char szFound[MAX_PATH] = "";
    DWORD cchFound = SearchPathA(szFolders, szLibName, ".dll", MAX_PATH, szFound, nullptr);
    if (cchFound == 0 || cchFound >= MAX_PATH)
        return Diagnosed(pDiagnosis, XEDA_E_DRIVER_NOT_FOUND, ERROR_MOD_NOT_FOUND,
                         "it could not load the driver \"%s\": there is no such library in the server's folder, "
                         "\"%s\" or \"%s\"",
                         szLibName, szInstallDir, szSearchDir);

    PeImage image;
    const IMAGE_NT_HEADERS32* pHeaders = image.Read(szFound) ? image.Headers() : nullptr;
    WORD wMachine = pHeaders ? pHeaders->FileHeader.Machine : 0;
    if (wMachine != IMAGE_FILE_MACHINE_I386)
        return Diagnosed(pDiagnosis, XEDA_E_DRIVER_WRONG_BITNESS, ERROR_BAD_EXE_FORMAT,
                         "it could not load the driver \"%s\": %s is not a 32-bit library (machine 0x%04x)", szLibName,
                         szFound, static_cast<unsigned>(wMachine));

    // The driver was found, so the code stays the one of a start that failed; the system's
    // error is the loader's own for a library it does not find.
    std::unique_ptr<char[]> loaderFolders = LoaderFolders(szServerDir, szInstallDir, szSearchDir);
    const char* szMissing = nullptr;
    if (loaderFolders && FindMissingImport(image, loaderFolders.get(), &szMissing))
        return Diagnosed(pDiagnosis, XEDA_E_SERVER_START_FAILED, ERROR_MOD_NOT_FOUND,
                         "it could not load the driver \"%s\" from %s: the library \"%s\" that it imports is in none "
                         "of the server's folder, the system folders, \"%s\", \"%s\" and the folders of PATH",
                         szLibName, szFound, szMissing, szInstallDir, szSearchDir);
    Diagnosed(pDiagnosis, XEDA_E_SERVER_START_FAILED, 0,
              "it could not create its pipe or load the driver \"%s\" from %s (a library it needs may be missing, or "
              "its start failed; see the server's event-log report)",
              szLibName, szFound);
}
