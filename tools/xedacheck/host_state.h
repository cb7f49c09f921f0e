// What a driver can change in the process that hosts it, taken as one snapshot: the probe takes
// it before the driver is loaded, compares it after the load, after each call and after the
// unload, reports each difference as a finding of that step, and puts the state back.
#pragma once

#include "channel.h"

#include <windows.h>

#include <map>
#include <string>

struct HostState
{
    // The x87 control word, and the control bits of the SSE register (its low six bits are
    // sticky status flags that any calculation sets).
    unsigned short wX87 = 0;
    unsigned int dwSse = 0;
    UINT uErrorMode = 0;
    LPTOP_LEVEL_EXCEPTION_FILTER pfnFilter = nullptr;
    std::string directory;
    std::map<std::string, std::string> environment;
    LCID lcid = 0;
    // The standard input, output and error: the handle, and what it is (0 when it is closed).
    struct StandardHandle
    {
        HANDLE hHandle;
        DWORD dwType;
    } aStandard[3] = {};
    DWORD dwPriorityClass = 0;
    int nThreadPriority = 0;
    int nApartment = -1; // the thread's COM apartment type; -1: COM is not initialised on it
    // The shared C runtime's locale (msvcrt.dll, which drivers of either compiler can reach),
    // and its decimal point.
    std::string crtLocale;
    std::string decimalPoint;

    static HostState Capture();
    // Puts back what can be put back; a closed handle cannot.
    void Restore() const;
};

// Texts of the findings: a number in hex ("0x1f"), and where an address lies ("in x.dll+0x12").
std::string Hex(unsigned long dwValue);
std::string ModuleOffset(void* pAddress);

// Each difference between the two, a finding of "what" (the step that made it); true when there
// was one.
bool CompareHostStates(const HostState& before, const HostState& after, const std::string& what, Channel& channel);
