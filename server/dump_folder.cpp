// The dump folder's settings, its making with its access list, and the limit on its dumps.
#include "dump_folder.h"

#include "handle_owner.h"

#include <stdio.h>
#include <string.h>

namespace
{

// The value from the first key that has it, as its type allows; false when none has.
bool QueryValue(const HKEY* ahRoots, int cRoots, const char* szName, DWORD dwType, void* pData, DWORD cbData)
{
    for (int i = 0; i < cRoots; ++i)
    {
        RegistryKey key;
        if (RegOpenKeyExA(ahRoots[i], c_szDumpKey, 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS)
            continue;
        DWORD dwFound = 0;
        DWORD cbFound = cbData;
        if (RegQueryValueExA(key.Get(), szName, nullptr, &dwFound, static_cast<BYTE*>(pData), &cbFound) !=
            ERROR_SUCCESS)
            continue;
        if (dwFound == dwType || (dwType == REG_SZ && dwFound == REG_EXPAND_SZ))
            return true;
    }
    return false;
}

// The account's own access list for the folder: administrators and the process's user.
class FolderSecurity
{
public:
    bool Build()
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
    SECURITY_ATTRIBUTES* Attributes()
    {
        m_attributes = {sizeof m_attributes, &m_descriptor, FALSE};
        return &m_attributes;
    }

private:
    alignas(DWORD) BYTE m_abUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE m_abAdministrators[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE m_abAcl[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
};

bool FolderExists(const char* szFolder)
{
    DWORD dwAttributes = GetFileAttributesA(szFolder);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

} // namespace

void ReadDumpSettings(bool bService, DumpSettings& settings)
{
    const HKEY ahUserRoots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
    const HKEY* ahRoots = bService ? ahUserRoots + 1 : ahUserRoots;
    int cRoots = bService ? 1 : 2;

    settings.cMaxDumps = c_cDefaultDumps;
    QueryValue(ahRoots, cRoots, c_szDumpCountValue, REG_DWORD, &settings.cMaxDumps, sizeof settings.cMaxDumps);

    char szFolder[MAX_PATH] = {};
    if (!QueryValue(ahRoots, cRoots, c_szDumpFolderValue, REG_SZ, szFolder, sizeof szFolder - 1) || !szFolder[0])
        snprintf(szFolder, sizeof szFolder, "%s", bService ? c_szMachineDumpFolder : c_szUserDumpFolder);
    DWORD cchExpanded = ExpandEnvironmentStringsA(szFolder, settings.szFolder, sizeof settings.szFolder);
    if (cchExpanded == 0 || cchExpanded > sizeof settings.szFolder)
        snprintf(settings.szFolder, sizeof settings.szFolder, "%s", szFolder);
    // No trailing separator: file names are joined with one.
    size_t cchFolder = strlen(settings.szFolder);
    while (cchFolder > 3 && (settings.szFolder[cchFolder - 1] == '\\' || settings.szFolder[cchFolder - 1] == '/'))
        settings.szFolder[--cchFolder] = '\0';
}

bool MakeDumpFolder(const char* szFolder)
{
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
    FolderSecurity security;
    if (!security.Build())
        return false;
    return CreateDirectoryA(szFolder, security.Attributes()) || FolderExists(szFolder);
}

void RemoveOldestDumps(const char* szFolder, DWORD cMaxDumps)
{
    char szPattern[MAX_PATH];
    snprintf(szPattern, sizeof szPattern, "%s\\%s", szFolder, c_szDumpPattern);
    for (;;)
    {
        WIN32_FIND_DATAA found;
        FindHandle search(FindFirstFileA(szPattern, &found));
        if (!search)
            return;
        DWORD cDumps = 0;
        WIN32_FIND_DATAA oldest = found;
        do
        {
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                continue;
            ++cDumps;
            if (CompareFileTime(&found.ftLastWriteTime, &oldest.ftLastWriteTime) < 0 ||
                (CompareFileTime(&found.ftLastWriteTime, &oldest.ftLastWriteTime) == 0 &&
                 strcmp(found.cFileName, oldest.cFileName) < 0))
                oldest = found;
        } while (FindNextFileA(search.Get(), &found));
        if (cDumps < cMaxDumps || cDumps == 0)
            return;
        char szOldest[MAX_PATH];
        snprintf(szOldest, sizeof szOldest, "%s\\%s", szFolder, oldest.cFileName);
        if (!DeleteFileA(szOldest))
            return;
    }
}
