// Local mode: a client starts the server as its own child, which serves one connection on
// the pipe named after its process id and tells the client through a named event when the
// pipe and the driver are ready.
#include "XEDASVR.h"
#include "XEDASVR_Server.h"
#include "diagnostics.h"

#include <new>

namespace
{

void SetNormalPriority()
{
    HANDLE hProcess = OpenProcess(PROCESS_SET_INFORMATION, FALSE, GetCurrentProcessId());
    if (!hProcess)
        return;
    SetPriorityClass(hProcess, NORMAL_PRIORITY_CLASS);
    CloseHandle(hProcess);
}

void SignalReady(const char* szEventName)
{
    HANDLE hEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, szEventName);
    if (!hEvent)
        return;
    SetEvent(hEvent);
    CloseHandle(hEvent);
}

} // namespace

int RunLocalServer(int nVersion, const char* szSearchDir, const char* szLibName, const char* szInstallDir,
                   const char* szEventName)
{
    // Under a translator of its own, a processor fault outside the driver's guarded calls (in
    // a filter factory, say) reaches the catch-all handler below instead of ending the process.
    SeTranslatorFunction pfnPrevious = InstallSeTranslator();
    try
    {
        auto serve = [&] {
            c_XEDASVR_Server* pServer = new (std::nothrow) c_XEDASVR_Server(
                false, static_cast<int>(GetCurrentProcessId()), nVersion, szSearchDir, szLibName, szInstallDir);
            if (!pServer)
            {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                g_dwLastError = LogLastError(__FILE__, __LINE__);
                return;
            }
            g_pServer = pServer;
            SetNormalPriority();
            SignalReady(szEventName);
            g_pServer->Run();
            g_dwLastError = g_pServer->GetLastError();
            delete g_pServer;
            g_pServer = nullptr;
        };
        CallUnderSehFrame(serve);
    }
    catch (unsigned long dwError)
    {
        g_dwLastError = dwError;
    }
    catch (...)
    {
        c_XEDASVR_Exception report(__FILE__, __LINE__, "");
        LogText(__FILE__, __LINE__, report.GetText());
    }
    RestoreSeTranslator(pfnPrevious);
    return -1;
}
