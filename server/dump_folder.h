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
// The defaults: per machine for services, per user for local servers.
const char c_szMachineDumpFolder[] = "%ProgramData%\\QUENDO\\XEDA_SVR\\Dumps";
const char c_szUserDumpFolder[] = "%LOCALAPPDATA%\\QUENDO\\XEDA_SVR\\Dumps";

struct DumpSettings
{
    char szFolder[MAX_PATH];
    DWORD cMaxDumps; // 0: no dumps
};

void ReadDumpSettings(bool bService, DumpSettings& settings);

// Makes the folder and the folders above it; the folder itself, when it is made here, with a
// protected DACL that its files inherit: full access for the Administrators group and for the
// account that runs the server, none for anybody else. False when it does not exist afterwards.
bool MakeDumpFolder(const char* szFolder);

// Removes the folder's oldest dumps (by last write) until fewer than cMaxDumps are left.
void RemoveOldestDumps(const char* szFolder, DWORD cMaxDumps);

// The file name pattern of the dumps.
const char c_szDumpPattern[] = "XEDASVR-*.dmp";
