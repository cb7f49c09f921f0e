// The load probe library (load_probe.h). The system loads it into Sweepkit's process when the
// test's hook first runs on the dialog's thread; it lives there until that process ends.
#include "load_probe.h"

#include "probe_record.h"

#include <cwchar>

using namespace sweepkit_test;

namespace
{

ProbeRecord<LoadProbeRecord> g_record(kLoadProbeMapping);

void AnswerRequest()
{
    LoadProbeRecord* pRecord = g_record.Get();
    if (!pRecord)
        return;
    LONG nRequest = pRecord->nRequest;
    if (nRequest == pRecord->nAnswered)
        return;
    MemoryBarrier();
    wchar_t szName[MAX_PATH] = {};
    wcsncpy(szName, pRecord->szName, ARRAYSIZE(szName) - 1);
    SetLastError(ERROR_SUCCESS);
    HMODULE hModule = LoadLibraryW(szName);
    pRecord->dwError = GetLastError();
    pRecord->dwModule = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(hModule));
    MemoryBarrier();
    pRecord->nAnswered = nRequest;
}

} // namespace

// Called on the dialog's thread before a window procedure there answers a sent message.
extern "C" LRESULT CALLBACK LoadProbeHook(int nCode, WPARAM wParam, LPARAM lParam)
{
    if (nCode == HC_ACTION)
    {
        const CWPSTRUCT* pMessage = reinterpret_cast<const CWPSTRUCT*>(lParam);
        if (pMessage->message == WM_NULL && pMessage->wParam == kLoadProbeAsk)
            AnswerRequest();
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}
