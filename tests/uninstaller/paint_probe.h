// The paint probe: a hook library that a test sets on Sweepkit's dialog thread. After each change
// of a text or of the bar's position, it reads on that thread what the dialog's windows now hold
// (the caption, the status text and the pixels that the bar drew into its own window) and leaves
// the reading in shared memory, where the test reads it while the thread is blocked. Not the
// screen: Wine copies a window to the X server only once its thread waits, and the run blocks it.
#pragma once

#include <windows.h>

namespace sweepkit_test
{

// The last reading. nSequence is odd while the probe writes; a reader copies the record and
// keeps the copy when nSequence was even and unchanged around it.
struct PaintProbeRecord
{
    volatile LONG nSequence;
    wchar_t szCaption[64];
    wchar_t szStatus[256];
    int nFill;   // bar pixels filled
    int nWidth;  // bar pixels in all
};

// The shared memory, named after Sweepkit's process id; the test creates it before the hook.
const wchar_t kPaintProbeMapping[] = L"Local\\SweepkitPaintProbe-%lu";
const char kPaintProbeLibrary[] = "sweepkit_paint_probe.dll";
// The WH_CALLWNDPROCRET procedure that the library exports.
const char kPaintProbeHook[] = "PaintProbeHook";

} // namespace sweepkit_test
