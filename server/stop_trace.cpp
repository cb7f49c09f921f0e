// The stamps of the trace builds: written into the benchmark's mapping when it exists.
#include "stop_trace.h"

#include <windows.h>

namespace
{

// Opened once at the start, so that no stamp pays for it. The view stays for the process's
// life; the mapping lives on in the benchmark, which made it.
LONGLONG* OpenStamps()
{
    HANDLE hMapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, c_szStopTraceMapping);
    if (!hMapping)
        return nullptr;
    void* pView = MapViewOfFile(hMapping, FILE_MAP_WRITE, 0, 0, sizeof(LONGLONG) * c_cStopSteps);
    CloseHandle(hMapping);
    return static_cast<LONGLONG*>(pView);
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
