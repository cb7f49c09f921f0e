// The dump folder's settings, its making with its access list, and the limit on its dumps.
#include "dump_folder.h"

#include "handle_owner.h"

#include <shlobj.h>

#include <stdio.h>
#include <string.h>

namespace
{

// The value from the first key that has it in one of the two types, into pData: its byte count;
// 0 when no key has it; -1 when it is longer than cbData.
int QueryValue(const HKEY* ahRoots, int cRoots, const char* szName, DWORD dwType, DWORD dwOtherType, void* pData,
               DWORD cbData)
{
    for (int i = 0; i < cRoots; ++i)
    {
        RegistryKey key;
        if (RegOpenKeyExA(ahRoots[i], c_szDumpKey, 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS)
            continue;
        DWORD dwFound = REG_NONE;
        DWORD cbFound = cbData;
        LONG nResult = RegQueryValueExA(key.Get(), szName, nullptr, &dwFound, static_cast<BYTE*>(pData), &cbFound);
        if ((nResult != ERROR_SUCCESS && nResult != ERROR_MORE_DATA) || (dwFound != dwType && dwFound != dwOtherType))
            continue;
        return nResult == ERROR_MORE_DATA ? -1 : static_cast<int>(cbFound);
    }
    return 0;
}

bool IsAbsolute(const char* szPath)
{
    bool bDrive = ((szPath[0] >= 'A' && szPath[0] <= 'Z') || (szPath[0] >= 'a' && szPath[0] <= 'z')) &&
                  szPath[1] == ':' && (szPath[2] == '\\' || szPath[2] == '/');
    bool bShare = szPath[0] == '\\' && szPath[1] == '\\';
    return bDrive || bShare;
}

// The default folder below the known folder of the machine's or the user's data: the shell finds
// it also where the environment does not name it.
void SetDefaultFolder(bool bService, DumpSettings& settings)
{
    char szKnown[MAX_PATH];
    if (FAILED(SHGetFolderPathA(nullptr, bService ? CSIDL_COMMON_APPDATA : CSIDL_LOCAL_APPDATA, nullptr,
                                SHGFP_TYPE_CURRENT, szKnown)))
    {
        settings.dwFolderError = ERROR_PATH_NOT_FOUND;
        snprintf(settings.szFolder, sizeof settings.szFolder, "(the known folder of %s data)",
                 bService ? "the machine's" : "the user's");
        return;
    }
    snprintf(settings.szFolder, sizeof settings.szFolder, "%s\\%s", szKnown, c_szDefaultDumpSubfolder);
}

// The DumpFolder value, expanded; a value that does not fit or is not absolute is no folder, and
// is not replaced by the default either: the failure is reported where a dump is due.
void SetFolderOfValue(const char* szValue, DumpSettings& settings)
{
    DWORD cchExpanded = ExpandEnvironmentStringsA(szValue, settings.szFolder, sizeof settings.szFolder);
    if (cchExpanded == 0 || cchExpanded > sizeof settings.szFolder)
    {
        settings.dwFolderError = cchExpanded ? ERROR_FILENAME_EXCED_RANGE : GetLastError();
        snprintf(settings.szFolder, sizeof settings.szFolder, "%s", szValue);
    }
    else if (!IsAbsolute(settings.szFolder))
        settings.dwFolderError = ERROR_BAD_PATHNAME;
}

bool FolderExists(const char* szFolder)
{
    DWORD dwAttributes = GetFileAttributesA(szFolder);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Older by last write; by name among dumps of the same time.
bool IsOlder(const WIN32_FIND_DATAA& a, const WIN32_FIND_DATAA& b)
{
    LONG nOrder = CompareFileTime(&a.ftLastWriteTime, &b.ftLastWriteTime);
    return nOrder < 0 || (nOrder == 0 && strcmp(a.cFileName, b.cFileName) < 0);
}

} // namespace

bool DumpSecurity::Build()
{
    KernelHandle token;
    DWORD cbUser = 0;
    DWORD cbAdministrators = sizeof m_abAdministrators;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()) ||
        !GetTokenInformation(token.Get(), TokenUser, m_abUser, sizeof m_abUser, &cbUser) ||
        !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, m_abAdministrators, &cbAdministrators))
        return false;
    ACL* pAcl = reinterpret_cast<ACL*>(m_abAcl);
    const DWORD dwInherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    return InitializeAcl(pAcl, sizeof m_abAcl, ACL_REVISION) &&
           AddAccessAllowedAceEx(pAcl, ACL_REVISION, dwInherit, FILE_ALL_ACCESS, m_abAdministrators) &&
           AddAccessAllowedAceEx(pAcl, ACL_REVISION, dwInherit, FILE_ALL_ACCESS,
                                 reinterpret_cast<TOKEN_USER*>(m_abUser)->User.Sid) &&
           InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           SetSecurityDescriptorDacl(&m_descriptor, TRUE, pAcl, FALSE) &&
           // Protected: nothing inherited from the folders above widens it.
           SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

SECURITY_ATTRIBUTES* DumpSecurity::Attributes()
{
    m_attributes = {sizeof m_attributes, &m_descriptor, FALSE};
    return &m_attributes;
}

void ReadDumpSettings(bool bService, DumpSettings& settings)
{
    const HKEY ahUserRoots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    const HKEY* ahRoots = bService ? ahUserRoots + 1 : ahUserRoots;
    int cRoots = bService ? 1 : 2;

    DWORD cMaxDumps = 0;
    bool bCount = QueryValue(ahRoots, cRoots, c_szDumpCountValue, REG_DWORD, REG_DWORD, &cMaxDumps, sizeof cMaxDumps) ==
                  static_cast<int>(sizeof cMaxDumps);
    settings.cMaxDumps = bCount ? cMaxDumps : c_cDefaultDumps;

    settings.dwFolderError = 0;
    char szValue[MAX_PATH];
    int cbValue = QueryValue(ahRoots, cRoots, c_szDumpFolderValue, REG_SZ, REG_EXPAND_SZ, szValue, sizeof szValue - 1);
    if (cbValue < 0)
    {
        settings.dwFolderError = ERROR_FILENAME_EXCED_RANGE;
        snprintf(settings.szFolder, sizeof settings.szFolder, "(a %s value of more than %u characters)",
                 c_szDumpFolderValue, static_cast<unsigned>(sizeof szValue - 2));
        return;
    }
    szValue[cbValue] = '\0';
    if (szValue[0])
        SetFolderOfValue(szValue, settings);
    else
        SetDefaultFolder(bService, settings);
    // No trailing separator: file names are joined with one.
    size_t cchFolder = strlen(settings.szFolder);
    while (cchFolder > 3 && (settings.szFolder[cchFolder - 1] == '\\' || settings.szFolder[cchFolder - 1] == '/'))
        settings.szFolder[--cchFolder] = '\0';
    if (!settings.dwFolderError && cchFolder > c_cchMaxDumpFolder)
        settings.dwFolderError = ERROR_FILENAME_EXCED_RANGE;
}

bool MakeDumpFolder(const DumpSettings& settings)
{
    if (settings.dwFolderError)
    {
        SetLastError(settings.dwFolderError);
        return false;
    }
    const char* szFolder = settings.szFolder;
    if (FolderExists(szFolder))
        return true;
    // The folders above, each made where it is missing.
    char szPart[MAX_PATH];
    snprintf(szPart, sizeof szPart, "%s", szFolder);
    for (char* pSeparator = strpbrk(szPart + 3, "\\/"); pSeparator; pSeparator = strpbrk(pSeparator + 1, "\\/"))
    {
        char chSeparator = *pSeparator;
        *pSeparator = '\0';
        if (!FolderExists(szPart))
            CreateDirectoryA(szPart, nullptr);
        *pSeparator = chSeparator;
    }
    DumpSecurity security;
    if (!security.Build())
        return false;
    if (CreateDirectoryA(szFolder, security.Attributes()))
        return true;
    // Made by another server meanwhile it is no failure; else the making's error, not the look's.
    DWORD dwError = GetLastError();
    if (FolderExists(szFolder))
        return true;
    SetLastError(dwError);
    return false;
}

void RemoveOldestDumps(const char* szFolder, DWORD cMaxDumps)
{
    char szPattern[MAX_PATH];
    snprintf(szPattern, sizeof szPattern, "%s\\%s", szFolder, c_szDumpPattern);
    // The dumps up to the last one that could not be removed are passed over: each round removes
    // one, or passes over one more, so it ends.
    bool bPassedOver = false;
    WIN32_FIND_DATAA lastKept = {};
    for (;;)
    {
        WIN32_FIND_DATAA found;
        FindHandle search(FindFirstFileA(szPattern, &found));
        if (!search)
            return;
        DWORD cDumps = 0;
        bool bCandidate = false;
        WIN32_FIND_DATAA oldest = {};
        do
        {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                continue;
            ++cDumps;
            if ((!bPassedOver || IsOlder(lastKept, found)) && (!bCandidate || IsOlder(found, oldest)))
            {
                oldest = found;
                bCandidate = true;
            }
        } while (FindNextFileA(search.Get(), &found));
        if (cDumps < cMaxDumps || !bCandidate)
            return;
        char szOldest[MAX_PATH];
        snprintf(szOldest, sizeof szOldest, "%s\\%s", szFolder, oldest.cFileName);
        if (!DeleteFileA(szOldest))
        {
            lastKept = oldest;
            bPassedOver = true;
        }
    }
}
