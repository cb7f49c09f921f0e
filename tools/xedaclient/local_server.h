// A local-mode XEDASVR started as our child: "-l <version> <search dir> <library> <install
// dir> <event>". It is ready when it sets the event, which we create under a unique name.
#pragma once

#include "handle_owner.h"

#include <windows.h>

struct LocalServerSettings
{
    const char* szServerPath;
    int nVersion;
    const char* szSearchDir;
    const char* szLibName;
    const char* szInstallDir;
    DWORD dwTimeout; // for the start and for the end, in ms
};

class c_XEDAClient_LocalServer
{
public:
    c_XEDAClient_LocalServer() = default;
    // Ends the server if it still runs: it is ours, and nobody else would.
    ~c_XEDAClient_LocalServer();
    c_XEDAClient_LocalServer(const c_XEDAClient_LocalServer&) = delete;
    c_XEDAClient_LocalServer& operator=(const c_XEDAClient_LocalServer&) = delete;

    // 1 once the server has signalled that its pipe and driver are ready; -1, reported, when
    // it could not be started, ended first or took too long.
    int Start(const LocalServerSettings& settings);
    // 1 once the server has ended, with its exit code in dwExitCode; -1, reported, when it
    // still runs after dwTimeout (the destructor then ends it).
    int WaitForEnd(DWORD dwTimeout, DWORD& dwExitCode);
    DWORD ProcessId() const { return m_dwProcessId; }

private:
    KernelHandle m_process;
    DWORD m_dwProcessId = 0;
};

// Prints "xedaclient: error: " and the formatted text to standard error.
void PrintError(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
// The system's text for an error code, without its line end.
void FormatSystemError(char (&szText)[256], DWORD dwError);
