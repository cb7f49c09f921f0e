// The paint probe library (paint_probe.h). The system loads it into Sweepkit's process when the
// test's hook first runs on the dialog's thread; it lives there until that process ends.
#include "paint_probe.h"

#include "bar_pixels.h"
#include "handle_owner.h"

#include <commctrl.h>

#include <cwchar>

using namespace sweepkit_test;

namespace
{

KernelHandle g_mapping; // closed when the library is unloaded, after its view
PaintProbeRecord* g_pRecord = nullptr;

// The test's shared record, opened at the first reading.
PaintProbeRecord* SharedRecord()
{
    if (g_pRecord)
        return g_pRecord;
    if (!g_mapping)
    {
        wchar_t szName[64] = {};
        swprintf(szName, ARRAYSIZE(szName), kPaintProbeMapping, GetCurrentProcessId());
        g_mapping.Reset(OpenFileMappingW(FILE_MAP_WRITE, FALSE, szName));
    }
    if (g_mapping)
        g_pRecord =
            static_cast<PaintProbeRecord*>(MapViewOfFile(g_mapping.Get(), FILE_MAP_WRITE, 0, 0, sizeof(PaintProbeRecord)));
    return g_pRecord;
}

void TakeReading(HWND hDlg)
{
    HWND hBar = GetDlgItem(hDlg, 1002);
    RECT rect = {};
    PaintProbeRecord* pRecord = SharedRecord();
    if (!hBar || !GetWindowRect(hBar, &rect) || !pRecord)
        return;
    InterlockedIncrement(&pRecord->nSequence);
    GetWindowTextW(hDlg, pRecord->szCaption, ARRAYSIZE(pRecord->szCaption));
    GetDlgItemTextW(hDlg, 1001, pRecord->szStatus, ARRAYSIZE(pRecord->szStatus));
    // The bar's own window DC holds what the bar drew, whether or not the screen shows it yet.
    HDC hdc = GetWindowDC(hBar);
    RECT bar = {0, 0, rect.right - rect.left, rect.bottom - rect.top};
    ReadBarFill(hdc, bar, pRecord->nFill, pRecord->nWidth);
    ReleaseDC(hBar, hdc);
    InterlockedIncrement(&pRecord->nSequence);
}

} // namespace

// Called on the dialog's thread after a window procedure there has answered a sent message.
// Only the messages below take a reading; the reading itself sends others (WM_GETTEXT).
extern "C" LRESULT CALLBACK PaintProbeHook(int nCode, WPARAM wParam, LPARAM lParam)
{
    if (nCode == HC_ACTION)
    {
        const CWPRETSTRUCT* pMessage = reinterpret_cast<const CWPRETSTRUCT*>(lParam);
        switch (pMessage->message)
        {
        case WM_NULL:     // the test asks for a reading
        case WM_SETTEXT:  // the caption or the status text changed
        case PBM_SETPOS:  // the bar moved
        case WM_PAINT:    // a window drew itself
            TakeReading(GetAncestor(pMessage->hwnd, GA_ROOT));
            break;
        default:
            break;
        }
    }
    return CallNextHookEx(nullptr, nCode, wParam, lParam);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_DETACH && g_pRecord)
        UnmapViewOfFile(g_pRecord);
    return TRUE;
}
