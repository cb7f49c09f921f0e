// Where the server's fault dumps go: the folder and the limit from the registry (beside
// "Debug"), the folder made readable by administrators and the server's own account alone, and
// the oldest dumps removed to keep the limit.
#pragma once

#include <windows.h>

// The registry values, under SOFTWARE\QUENDO\XEDA_SVR: a service reads HKEY_LOCAL_MACHINE's; a
// local server its user's (HKEY_CURRENT_USER) first, then the machine's.
const char c_szDumpKey[] = "SOFTWARE\\QUENDO\\XEDA_SVR";
const char c_szDumpFolderValue[] = "DumpFolder"; // REG_SZ or REG_EXPAND_SZ
const char c_szDumpCountValue[] = "DumpCount";   // REG_DWORD: dumps kept at most; 0 turns dumps off
const DWORD c_cDefaultDumps = 10;
// The defaults, below the known folder of the machine's program data for services, of the
// user's local application data for local servers.
const char c_szDefaultDumpSubfolder[] = "QUENDO\\XEDA_SVR\\Dumps";
// The longest folder, expanded: a dump's path (the folder, a separator and a name of at most 50
// characters) stays within MAX_PATH.
const size_t c_cchMaxDumpFolder = 200;

struct DumpSettings
{
    char szFolder[MAX_PATH]; // absolute, expanded, without a trailing separator
    DWORD cMaxDumps;         // 0: no dumps
    DWORD dwFolderError;     // why szFolder (then the value, as much as fits) is no folder; 0: it is one
};

void ReadDumpSettings(bool bService, DumpSettings& settings);

// The access list of a dump and of the dump folder, protected from what the folders above pass
// on: full access for the Administrators group and for the account that runs the server, none
// for anybody else.
class DumpSecurity
{
public:
    bool Build();
    SECURITY_ATTRIBUTES* Attributes();

private:
    alignas(DWORD) BYTE m_abUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE m_abAdministrators[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE m_abAcl[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
};

// Makes the settings' folder and the folders above it; the folder itself, when it is made here,
// with DumpSecurity's access list (a folder found there keeps its own). False, with the error,
// when it does not exist afterwards.
bool MakeDumpFolder(const DumpSettings& settings);

// Removes the folder's oldest dumps (by last write) until fewer than cMaxDumps are left; one that
// cannot be removed stays, and the next oldest goes in its place.
void RemoveOldestDumps(const char* szFolder, DWORD cMaxDumps);

// The file name pattern of the dumps.
const char c_szDumpPattern[] = "XEDASVR-*.dmp";
