// The load probe: a hook library that a test sets on Sweepkit's dialog thread. Asked by a sent
// message, it calls LoadLibraryW on that thread for the name that the test left in shared memory,
// and leaves the result beside it. Not a thread created from outside (CreateRemoteThread): Wine
// has a thread of the process create it, from a signal handler when that thread is not waiting,
// and a signal that lands inside the C library's allocator (the dialog drawing its first text)
// leaves both processes waiting for good.
#pragma once

#include <windows.h>

namespace sweepkit_test
{

// The test writes szName, then raises nRequest; the probe answers by setting nAnswered to it.
struct LoadProbeRecord
{
    volatile LONG nRequest;
    volatile LONG nAnswered;
    wchar_t szName[MAX_PATH];
    DWORD dwModule;  // what LoadLibraryW returned (its low 32 bits), 0 when nothing was loaded
    DWORD dwError;   // GetLastError after a load that failed
};

// The shared memory, named after Sweepkit's process id; the test creates it before the hook.
const wchar_t kLoadProbeMapping[] = L"Local\\SweepkitLoadProbe-%lu";
const char kLoadProbeLibrary[] = "sweepkit_load_probe.dll";
// The WH_CALLWNDPROC procedure that the library exports.
const char kLoadProbeHook[] = "LoadProbeHook";
// The wParam of the WM_NULL that asks for the load, so that other WM_NULLs ask nothing.
const WPARAM kLoadProbeAsk = 0x4C6F6164;

} // namespace sweepkit_test
