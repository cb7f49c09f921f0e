// Process-wide values and the run-mode operations of XEDASVR.
#pragma once

#include <windows.h>

class c_XEDASVR_Server;

extern c_XEDASVR_Server* g_pServer; // the process's one server, null while there is none
extern DWORD g_dwLastError;         // the last failure's code: system error, string id or server's

// Console framing of the interactive modes.
HANDLE ShowSystemBanner();
void WaitForKeyAndClose(HANDLE hStdOut);

int InstallService(int nInstance);
int UninstallService(int nInstance);
int RunServiceDispatcher();
int RunDebugConsole(int nInstance);

int RunLocalServer(int nVersion, const char* szSearchDir, const char* szLibName, const char* szInstallDir,
                   const char* szEventName);

// Numbers on command lines and in service names: leading blanks, a sign, digits; 0 without any.
int ReadNumber(const char* szText);
