// The host's state, taken, compared and put back: see host_state.h.
#include "host_state.h"

#include "checks.h"
#include "crash_places.h"

#include <objbase.h>

#include <locale.h>
#include <stdio.h>
#include <string.h>

namespace
{

// The two arrays and HostState::aStandard share one index: 0 is input, 1 output, 2 error. Capture,
// Restore and CompareHostStates rely on that order, so an entry moved in one array must move in
// the other.
const DWORD c_adwStandardHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
const char* const c_aszStandardHandles[] = {"standard input", "standard output", "standard error"};
// CoUninitialize calls that may be owed by a driver that initialised COM and never undid it.
const int c_cMaxUninitialise = 64;

// The process's environment variables by name. The names that begin with '=' are the
// current directories of the drives, which follow the current directory.
std::map<std::string, std::string> EnvironmentVariables()
{
    std::map<std::string, std::string> variables;
    char* pBlock = GetEnvironmentStringsA();
    if (!pBlock)
        return variables;
    // The block is a run of null-terminated strings closed by an empty one: strlen(p) + 1 steps
    // over a string and its terminator, and a null byte where a string should begin ends the loop.
    for (const char* p = pBlock; *p; p += strlen(p) + 1)
    {
        // The search starts at the second character, so a leading '=' is not taken for the
        // separator. "A=b=c" splits at the first '=' found, into the name "A" and the value "b=c".
        const char* pEquals = strchr(p + 1, '=');
        if (*p != '=' && pEquals)
            variables[std::string(p, pEquals)] = pEquals + 1;
    }
    FreeEnvironmentStringsA(pBlock);
    return variables;
}

// Asked before each stmxcsr and ldmxcsr, which are invalid instructions on a processor without
// SSE. There dwSse stays 0 in every snapshot and so compares equal.
bool HasSse()
{
    return IsProcessorFeaturePresent(PF_XMMI_INSTRUCTIONS_AVAILABLE) != FALSE;
}

// What a handle is; 0 for one that is closed or was never open.
DWORD HandleType(HANDLE hHandle)
{
    DWORD dwFlags = 0;
    if (!hHandle || hHandle == INVALID_HANDLE_VALUE || !GetHandleInformation(hHandle, &dwFlags))
        return 0;
    // The added bit keeps an open handle apart from a closed one: a disk file gives 0x10001, an
    // open handle of unknown type 0x10000, and 0 is left for closed.
    return GetFileType(hHandle) | 0x10000; // open, of whatever type (FILE_TYPE_UNKNOWN is 0)
}

// The calling thread's own apartment: a thread that never initialised COM counts as in the
// multithreaded apartment (implicitly) once another thread has made it, as a driver's own worker
// may, and is still -1 here.
int Apartment()
{
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    if (FAILED(CoGetApartmentType(&type, &qualifier)) || qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA)
        return -1;
    return static_cast<int>(type);
}

// -1 has to stand for no apartment because APTTYPE_STA is itself 0.
const char* ApartmentName(int nApartment)
{
    switch (nApartment)
    {
    case -1:
        return "not initialised";
    case APTTYPE_STA:
        return "a single-threaded apartment";
    case APTTYPE_MTA:
        return "the multithreaded apartment";
    case APTTYPE_NA:
        return "the neutral apartment";
    case APTTYPE_MAINSTA:
        return "the main single-threaded apartment";
    default:
        return "an apartment of another type";
    }
}

std::string Number(long nValue)
{
    char szValue[16];
    snprintf(szValue, sizeof szValue, "%ld", nValue);
    return szValue;
}

std::string HandleText(const HostState::StandardHandle& handle)
{
    // The closed mark is part of the text that is compared, so a driver that closes a standard
    // handle and leaves its number in place still shows as a change, from "0x1c" to "0x1c
    // (closed)".
    return Hex(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handle.hHandle))) +
           (handle.dwType ? "" : " (closed)");
}

// "<what>: the <thing> was <before> before and <after> after", where they differ; *pbChanged
// then becomes true.
void ReportChange(Channel& channel, const char* szId, const std::string& what, const std::string& thing,
                  const std::string& before, const std::string& after, bool* pbChanged)
{
    // The texts decide, not the raw values. The flag is only ever raised, so one flag can gather
    // the result of many calls.
    if (after == before)
        return;
    channel.Finding(szId, what + ": the " + thing + " was " + before + " before and " + after + " after");
    *pbChanged = true;
}

} // namespace

std::string Hex(unsigned long dwValue)
{
    char szValue[16];
    snprintf(szValue, sizeof szValue, "0x%lx", dwValue);
    return szValue;
}

std::string ModuleOffset(void* pAddress)
{
    char szOffset[MAX_PATH + 32];
    crash_places::ModuleOffset(pAddress, szOffset, sizeof szOffset);
    return szOffset;
}

// The control words, locale, priority and apartment belong to the calling thread, so a snapshot
// has to be taken, compared and restored on the same thread.
HostState HostState::Capture()
{
    HostState state;
    __asm__ volatile("fnstcw %0" : "=m"(state.wX87));
    if (HasSse())
    {
        __asm__ volatile("stmxcsr %0" : "=m"(state.dwSse));
        // Without this mask any floating-point calculation would count as a change: 0x1fa1 becomes
        // 0x1f80. Restore also relies on these six bits being zero.
        state.dwSse &= ~0x3fu;
    }
    state.uErrorMode = GetErrorMode();
    // The filter is learnt by replacing it: the call returns the previous one, which the next line
    // puts back at once.
    state.pfnFilter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(state.pfnFilter);
    char szDirectory[MAX_PATH] = "";
    GetCurrentDirectoryA(sizeof szDirectory, szDirectory);
    state.directory = szDirectory;
    state.environment = EnvironmentVariables();
    state.lcid = GetThreadLocale();
    for (int i = 0; i < 3; ++i)
    {
        state.aStandard[i].hHandle = GetStdHandle(c_adwStandardHandles[i]);
        state.aStandard[i].dwType = HandleType(state.aStandard[i].hHandle);
    }
    state.dwPriorityClass = GetPriorityClass(GetCurrentProcess());
    state.nThreadPriority = GetThreadPriority(GetCurrentThread());
    state.nApartment = Apartment();
    // A null locale only queries. The returned text belongs to the runtime and a later setlocale
    // may overwrite it, hence the copy.
    const char* szLocale = setlocale(LC_ALL, nullptr);
    state.crtLocale = szLocale ? szLocale : "";
    const lconv* pConventions = localeconv();
    state.decimalPoint = pConventions && pConventions->decimal_point ? pConventions->decimal_point : "";
    return state;
}

// Writes the values back without first looking for a difference, and leaves the snapshot
// unchanged, so that one snapshot can serve after several steps.
void HostState::Restore() const
{
    __asm__ volatile("fldcw %0" : : "m"(wX87));
    if (HasSse())
    {
        unsigned int dwNow = 0;
        __asm__ volatile("stmxcsr %0" : "=m"(dwNow));
        // The current status flags are kept and the control bits come from the snapshot: 0x9fa1
        // now and 0x1f80 saved give 0x1fa1.
        dwNow = (dwNow & 0x3fu) | dwSse;
        __asm__ volatile("ldmxcsr %0" : : "m"(dwNow));
    }
    SetErrorMode(uErrorMode);
    SetUnhandledExceptionFilter(pfnFilter);
    SetCurrentDirectoryA(directory.c_str());
    // Variables added since the snapshot are deleted, which a null value does. The loop walks a
    // copy of the environment, so deleting does not disturb it.
    for (const auto& variable : EnvironmentVariables())
        if (!environment.count(variable.first))
            SetEnvironmentVariableA(variable.first.c_str(), nullptr);
    for (const auto& variable : environment)
        SetEnvironmentVariableA(variable.first.c_str(), variable.second.c_str());
    SetThreadLocale(lcid);
    // A handle that was closed since is not put back: its number may name another handle by now.
    for (int i = 0; i < 3; ++i)
        if (HandleType(aStandard[i].hHandle) == aStandard[i].dwType)
            SetStdHandle(c_adwStandardHandles[i], aStandard[i].hHandle);
    SetPriorityClass(GetCurrentProcess(), dwPriorityClass);
    SetThreadPriority(GetCurrentThread(), nThreadPriority);
    // Each CoInitializeEx that a driver did not undo is undone here, on the same thread.
    for (int i = 0; i < c_cMaxUninitialise && nApartment == -1 && Apartment() != -1; ++i)
        CoUninitialize();
    // The decimal point follows from the locale and needs no step of its own.
    setlocale(LC_ALL, crtLocale.c_str());
}

// Only reports; putting the state back is left to Restore. A difference does not end the
// comparison, so one step can yield several findings.
bool CompareHostStates(const HostState& before, const HostState& after, const std::string& what, Channel& channel)
{
    bool bChanged = false;
    ReportChange(channel, check_id::StateX87, what, "x87 control word", Hex(before.wX87), Hex(after.wX87), &bChanged);
    ReportChange(channel, check_id::StateSse, what, "SSE control register", Hex(before.dwSse), Hex(after.dwSse), &bChanged);
    ReportChange(channel, check_id::StateErrorMode, what, "error mode", Hex(before.uErrorMode), Hex(after.uErrorMode), &bChanged);
    // Compared as a pointer, because the finding names the place of the new function instead of
    // two values.
    if (after.pfnFilter != before.pfnFilter)
    {
        channel.Finding(check_id::StateExceptionFilter, what + ": the unhandled-exception filter is now a function " +
                                                            ModuleOffset(reinterpret_cast<void*>(after.pfnFilter)));
        bChanged = true;
    }
    ReportChange(channel, check_id::StateDirectory, what, "current directory", before.directory, after.directory, &bChanged);
    // This pass over the later variables finds those added or altered. One that was removed is
    // absent here, so the pass over the earlier ones below looks for it.
    for (const auto& variable : after.environment)
    {
        auto itBefore = before.environment.find(variable.first);
        if (itBefore == before.environment.end())
        {
            channel.Finding(check_id::StateEnvironment, what + ": the environment variable " + variable.first +
                                                            " was set to " + variable.second);
            bChanged = true;
        }
        else
            ReportChange(channel, check_id::StateEnvironment, what, "environment variable " + variable.first,
                         itBefore->second, variable.second, &bChanged);
    }
    for (const auto& variable : before.environment)
        if (!after.environment.count(variable.first))
        {
            channel.Finding(check_id::StateEnvironment,
                            what + ": the environment variable " + variable.first + " was removed");
            bChanged = true;
        }
    ReportChange(channel, check_id::StateLocale, what, "thread's locale", Hex(before.lcid), Hex(after.lcid), &bChanged);
    for (int i = 0; i < 3; ++i)
        ReportChange(channel, check_id::StateStandardHandles, what, c_aszStandardHandles[i],
                     HandleText(before.aStandard[i]), HandleText(after.aStandard[i]), &bChanged);
    ReportChange(channel, check_id::StatePriority, what, "process's priority class", Hex(before.dwPriorityClass),
                 Hex(after.dwPriorityClass), &bChanged);
    ReportChange(channel, check_id::StatePriority, what, "thread's priority", Number(before.nThreadPriority),
                 Number(after.nThreadPriority), &bChanged);
    ReportChange(channel, check_id::StateCom, what, "thread's COM apartment", ApartmentName(before.nApartment),
                 ApartmentName(after.nApartment), &bChanged);
    // Name and decimal point form one text, so a change of either or both makes a single finding.
    ReportChange(channel, check_id::StateCrtLocale, what, "C runtime's locale",
                 "\"" + before.crtLocale + "\" (decimal point \"" + before.decimalPoint + "\")",
                 "\"" + after.crtLocale + "\" (decimal point \"" + after.decimalPoint + "\")", &bChanged);
    return bChanged;
}
