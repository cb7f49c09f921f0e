// The paint probe library (paint_probe.h). The system loads it into Sweepkit's process when the
// test's hook first runs on the dialog's thread; it lives there until that process ends.
#include "paint_probe.h"

#include "bar_pixels.h"
#include "probe_record.h"

#include <commctrl.h>

using namespace sweepkit_test;

namespace
{

ProbeRecord<PaintProbeRecord> g_record(kPaintProbeMapping);

void TakeReading(HWND hDlg)
{
    HWND hBar = GetDlgItem(hDlg, 1002);
    RECT rect = {};
    PaintProbeRecord* pRecord = g_record.Get();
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
