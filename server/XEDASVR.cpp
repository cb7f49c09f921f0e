// Entry point of XEDASVR: picks the run mode from the argument count and the switch, frames
// the console modes with the banner and the key wait, and reports an invalid command line.
#include "XEDASVR.h"

#include "diagnostics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

c_XEDASVR_Server* g_pServer = nullptr;
DWORD g_dwLastError = 0;

int ReadNumber(const char* szText)
{
    return static_cast<int>(strtol(szText, nullptr, 10));
}

namespace
{

int RunNothing(char**)
{
    return 0;
}

int RunInstall(char** argv)
{
    return InstallService(ReadNumber(argv[2]));
}

int RunUninstall(char** argv)
{
    return UninstallService(ReadNumber(argv[2]));
}

int RunDebug(char** argv)
{
    return RunDebugConsole(ReadNumber(argv[2]));
}

int RunService(char**)
{
    return RunServiceDispatcher();
}

int RunLocalMode(char** argv)
{
    return RunLocalServer(ReadNumber(argv[2]), argv[3], argv[4], argv[5], argv[6]);
}

struct RunMode
{
    int nArgs;
    const char* szSwitch; // argument 1, compared exactly; null when there is none
    int (*pfnRun)(char** argv);
    bool bFramed; // shown between the system banner and the key wait
};

const RunMode c_aRunModes[] = {
    {1, nullptr, RunNothing, true},
    {3, "-i", RunInstall, true},
    {3, "-u", RunUninstall, true},
    {3, "-d", RunDebug, true},
    {2, "-s", RunService, false},
    {7, "-l", RunLocalMode, false},
};

int ReportInvalidCommandLine(int argc, char** argv)
{
    char szText[1024];
    snprintf(szText, sizeof szText, "Invalid command line> argc = %u", static_cast<unsigned>(argc));
    LogText(__FILE__, __LINE__, szText);
    PrintText(__FILE__, __LINE__, szText);
    for (int i = 0; i < argc; ++i)
    {
        snprintf(szText, sizeof szText, "Invalid command line> argv[%u] = %s", static_cast<unsigned>(i), argv[i]);
        LogText(__FILE__, __LINE__, szText);
        PrintText(__FILE__, __LINE__, szText);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    for (const RunMode& mode : c_aRunModes)
    {
        if (argc != mode.nArgs || (mode.szSwitch && strcmp(argv[1], mode.szSwitch) != 0))
            continue;
        if (!mode.bFramed)
            return mode.pfnRun(argv);
        HANDLE hStdOut = ShowSystemBanner();
        int nResult = mode.pfnRun(argv);
        WaitForKeyAndClose(hStdOut);
        return nResult;
    }

    HANDLE hStdOut = ShowSystemBanner();
    int nResult = ReportInvalidCommandLine(argc, argv);
    WaitForKeyAndClose(hStdOut);
    return nResult;
}
