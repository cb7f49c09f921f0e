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

// How deep the search goes into the libraries that the driver imports, and how many of them it
// reads at most: the system's own libraries are not looked into.
const int c_nMaxDepth = 3;
const int c_cMaxLibrariesRead = 16;

// The search for a library that the driver needs and that the server's loader does not find,
// in the loader's folders, in its order: the server's folder, the 32-bit system folder, the
// Windows folder, the current folder (the install folder), then PATH, which the server extends
// with the search and the install folder before it loads the driver.
class MissingImportSearch
{
public:
    // False when there is no memory for the list of folders.
    bool Prepare(const char* szServerDir, const char* szInstallDir, const char* szSearchDir)
    {
        char szSystemDir[MAX_PATH] = "";
        // The server is a 32-bit process: on a 64-bit system its system folder is the WOW64 one.
        UINT cchSystem = GetSystemWow64DirectoryA(szSystemDir, MAX_PATH);
        if (cchSystem == 0 || cchSystem >= MAX_PATH)
            cchSystem = GetSystemDirectoryA(szSystemDir, MAX_PATH);
        if (cchSystem == 0 || cchSystem >= MAX_PATH)
            szSystemDir[0] = '\0';
        UINT cchWindows = GetSystemWindowsDirectoryA(m_szWindowsDir, MAX_PATH);
        if (cchWindows == 0 || cchWindows >= MAX_PATH)
            m_szWindowsDir[0] = '\0';
        // A 64-bit application's system folder, as PATH names it, is not the server's: the
        // server's loader is redirected to the WOW64 one. (A 32-bit application is redirected
        // as the server is.)
        char szOwnSystemDir[MAX_PATH] = "";
        UINT cchOwnSystem = sizeof(void*) == 8 ? GetSystemDirectoryA(szOwnSystemDir, MAX_PATH) : 0;
        if (cchOwnSystem == 0 || cchOwnSystem >= MAX_PATH)
            szOwnSystemDir[0] = '\0';

        // The server inherited this process's environment.
        DWORD cbPath = GetEnvironmentVariableA("PATH", nullptr, 0);
        std::unique_ptr<char[]> path(new (std::nothrow) char[cbPath + 1]);
        m_cbFolders = 2 * static_cast<size_t>(cbPath) + 8 * MAX_PATH;
        m_folders.reset(new (std::nothrow) char[m_cbFolders]);
        if (!m_folders || !path)
            return false;
        m_folders[0] = '\0';
        DWORD cchPath = GetEnvironmentVariableA("PATH", path.get(), cbPath + 1);
        if (cchPath > cbPath)
            cchPath = 0;
        path[cchPath] = '\0';

        // The loader's order: the server's folder, the system folders (32-bit, then the 16-bit
        // one), the Windows folder, the current folder, then PATH.
        Append(szServerDir);
        Append(szSystemDir);
        if (m_szWindowsDir[0])
        {
            char szSystem16[MAX_PATH];
            snprintf(szSystem16, sizeof szSystem16, "%s\\system", m_szWindowsDir);
            Append(szSystem16);
        }
        Append(m_szWindowsDir);
        Append(szInstallDir);
        for (char* szEntry = path.get(); *szEntry;)
        {
            char* pEnd = strchr(szEntry, ';');
            if (pEnd)
                *pEnd = '\0';
            if (*szEntry)
                Append(szOwnSystemDir[0] && _stricmp(szEntry, szOwnSystemDir) == 0 ? szSystemDir : szEntry);
            szEntry = pEnd ? pEnd + 1 : szEntry + strlen(szEntry);
        }
        Append(szSearchDir);
        Append(szInstallDir);
        return true;
    }

    // The first library that the image imports, or that a library it imports needs, and that
    // is in none of the folders; false when each one is found.
    bool Find(const PeImage& image, const char* szImporter, int nDepth)
    {
        PeImportedLibrary library = {};
        for (DWORD nLibrary = 0; image.ImportedLibrary(nLibrary, &library); ++nLibrary)
        {
            if (IsApiSet(library.szName))
                continue;
            char szFound[MAX_PATH];
            DWORD cchFound = SearchPathA(m_folders.get(), library.szName, ".dll", MAX_PATH, szFound, nullptr);
            if (cchFound == 0)
            {
                snprintf(m_szMissing, sizeof m_szMissing, "%s", library.szName);
                snprintf(m_szImporter, sizeof m_szImporter, "%s", szImporter);
                return true;
            }
            if (cchFound >= MAX_PATH || nDepth + 1 >= c_nMaxDepth || m_cLibrariesRead >= c_cMaxLibrariesRead ||
                IsSystemLibrary(szFound))
                continue;
            ++m_cLibrariesRead;
            PeImage imported;
            if (imported.Read(szFound) && Find(imported, szFound, nDepth + 1))
                return true;
        }
        return false;
    }

    const char* Missing() const { return m_szMissing; }
    // The library that imports it, empty when it is the driver.
    const char* Importer() const { return m_szImporter; }

private:
    // Adds a folder to the list, with its separator; what does not fit is left out.
    void Append(const char* szFolder)
    {
        size_t cch = strlen(m_folders.get());
        snprintf(m_folders.get() + cch, m_cbFolders - cch, "%s%s", cch ? ";" : "", szFolder);
    }
    bool IsSystemLibrary(const char* szPath) const
    {
        size_t cchWindows = strlen(m_szWindowsDir);
        return cchWindows > 0 && _strnicmp(szPath, m_szWindowsDir, cchWindows) == 0 && szPath[cchWindows] == '\\';
    }

    std::unique_ptr<char[]> m_folders;
    size_t m_cbFolders = 0;
    char m_szWindowsDir[MAX_PATH] = "";
    int m_cLibrariesRead = 0;
    char m_szMissing[MAX_PATH] = "";
    char m_szImporter[MAX_PATH] = "";
};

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
    MissingImportSearch search;
    if (search.Prepare(szServerDir, szInstallDir, szSearchDir) && search.Find(image, "", 0))
        return Diagnosed(pDiagnosis, XEDA_E_SERVER_START_FAILED, ERROR_MOD_NOT_FOUND,
                         "it could not load the driver \"%s\" from %s: the library \"%s\" that it imports%s%s is in "
                         "none of the server's folder, the system folders, \"%s\", \"%s\" and the folders of PATH",
                         szLibName, szFound, search.Missing(), search.Importer()[0] ? " through " : "",
                         search.Importer(), szInstallDir, szSearchDir);
    Diagnosed(pDiagnosis, XEDA_E_SERVER_START_FAILED, 0,
              "it could not create its pipe or load the driver \"%s\" from %s (a library it needs may be missing, or "
              "its start failed; see the server's event-log report)",
              szLibName, szFound);
}
