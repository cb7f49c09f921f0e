// The stamps of the trace builds: written into the benchmark's mapping when it exists.
#include "stop_trace.h"

#include "handle_owner.h"

#include <windows.h>

namespace
{

// Opened once at the start, so that no stamp pays for it. The view stays for the process's
// life; the mapping lives on in the benchmark, which made it.
LONGLONG* OpenStamps()
{
    KernelHandle mapping(OpenFileMappingA(FILE_MAP_WRITE, FALSE, c_szStopTraceMapping));
    if (!mapping)
        return nullptr;
    return static_cast<LONGLONG*>(MapViewOfFile(mapping.Get(), FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG) * c_cStopSteps));
}

LONGLONG* const g_pliStamps = OpenStamps();

} // namespace

void StopStamp(StopStep nStep)
{
    if (!g_pliStamps)
        return;
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    g_pliStamps[nStep] = liNow.QuadPart;
}
