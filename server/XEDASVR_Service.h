// Local mode, service installation and removal, the service runtime and the debug console.
#pragma once

#include <windows.h>

extern SERVICE_STATUS_HANDLE g_hServiceStatus; // every status report of the service goes through it

void WINAPI ServiceMain(DWORD dwArgc, char** argv);
void WINAPI ServiceCtrlHandler(DWORD dwControl);
int ReportServiceStatus(DWORD dwState, DWORD dwExitCode, DWORD dwWaitHint);
void ReportServiceFailure();
int ServiceStart(DWORD dwArgc, char** argv);
int ServiceRun();
int ServiceStop();
int ServicePause();
int ServiceContinue();
