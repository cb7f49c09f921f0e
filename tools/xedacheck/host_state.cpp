// The host's state, taken, compared and put back: see host_state.h.
#include "host_state.h"

#include "checks.h"
#include "crash_places.h"

#include <objbase.h>

#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

namespace
{

const DWORD c_adwStandardHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
const char* const c_aszStandardHandles[] = {"standard input", "standard output", "standard error"};
const int c_anSignals[] = {SIGINT, SIGILL, SIGFPE, SIGSEGV, SIGTERM, SIGBREAK, SIGABRT};
const char* const c_aszSignals[] = {"SIGINT", "SIGILL", "SIGFPE", "SIGSEGV", "SIGTERM", "SIGBREAK", "SIGABRT"};
static_assert(sizeof c_anSignals / sizeof c_anSignals[0] == sizeof HostState().apfnSignals / sizeof(void*),
              "a handler kept for each signal");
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
    for (const char* p = pBlock; *p; p += strlen(p) + 1)
    {
        const char* pEquals = strchr(p + 1, '=');
        if (*p != '=' && pEquals)
            variables[std::string(p, pEquals)] = pEquals + 1;
    }
    FreeEnvironmentStringsA(pBlock);
    return variables;
}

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
    return GetFileType(hHandle) | 0x10000; // open, of whatever type (FILE_TYPE_UNKNOWN is 0)
}

typedef BOOL(WINAPI* CompareObjectHandlesFunction)(HANDLE, HANDLE);

// The system's comparison of two handles' objects, where it has one (kernelbase.dll since
// Windows 10, and Wine).
CompareObjectHandlesFunction CompareObjects()
{
    static const auto s_pfnCompare = reinterpret_cast<CompareObjectHandlesFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernelbase.dll"), "CompareObjectHandles")));
    return s_pfnCompare;
}

// Whether the standard handle now is the object that it was: the same number, open alike, and,
// where the system can tell, the same object.
bool SameObject(const HostState::StandardHandle& before, const HostState::StandardHandle& after)
{
    if (after.hHandle != before.hHandle || after.dwType != before.dwType)
        return false;
    auto pfnCompare = CompareObjects();
    return !pfnCompare || !before.object || !after.object || pfnCompare(before.object.Get(), after.object.Get());
}

// The handle of that number as it is now, with a duplicate of its object where it is open.
HostState::StandardHandle HandleNow(HANDLE hHandle)
{
    HostState::StandardHandle handle = {};
    handle.hHandle = hHandle;
    handle.dwType = HandleType(handle.hHandle);
    if (handle.dwType && !DuplicateHandle(GetCurrentProcess(), handle.hHandle, GetCurrentProcess(),
                                          handle.object.Put(), 0, FALSE, DUPLICATE_SAME_ACCESS))
        handle.object.Release();
    return handle;
}

// The shared C runtime's mode of a descriptor, read by setting it and setting it back; -1 for a
// descriptor that is closed.
int CrtMode(int nDescriptor)
{
    int nMode = _setmode(nDescriptor, _O_TEXT);
    if (nMode != -1)
        _setmode(nDescriptor, nMode);
    return nMode;
}

std::string CrtModeText(int nMode)
{
    const char* szName = nMode == -1 ? "closed" : nMode == _O_TEXT ? "text" : nMode == _O_BINARY ? "binary" : "another";
    return nMode == -1 ? szName : std::string(szName) + " (" + Hex(static_cast<unsigned long>(nMode)) + ")";
}

typedef void (*SignalHandler)(int);

// A signal's handler, read by setting it and setting it back.
SignalHandler CrtSignalHandler(int nSignal)
{
    SignalHandler pfnHandler = signal(nSignal, SIG_DFL);
    if (pfnHandler != SIG_ERR)
        signal(nSignal, pfnHandler);
    return pfnHandler;
}

std::string SignalHandlerText(SignalHandler pfnHandler)
{
    if (pfnHandler == SIG_DFL)
        return "the default";
    if (pfnHandler == SIG_IGN)
        return "to ignore it";
    return "a function " + ModuleOffset(reinterpret_cast<void*>(pfnHandler));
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
    return Hex(static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(handle.hHandle))) +
           (handle.dwType ? "" : " (closed)");
}

// The handle after, told apart from the one before where its number names another object now.
std::string HandleTextAfter(const HostState::StandardHandle& before, const HostState::StandardHandle& after)
{
    bool bReused = after.hHandle == before.hHandle && after.dwType && after.dwType == before.dwType &&
                   !SameObject(before, after);
    return HandleText(after) + (bReused ? ", another object," : "");
}

// "<what>: the <thing> was <before> before and <after> after", where they differ; *pbChanged
// then becomes true.
void ReportChange(Channel& channel, const char* szId, const std::string& what, const std::string& thing,
                  const std::string& before, const std::string& after, bool* pbChanged)
{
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

HostState HostState::Capture()
{
    HostState state;
    __asm__ volatile("fnstcw %0" : "=m"(state.wX87));
    if (HasSse())
    {
        __asm__ volatile("stmxcsr %0" : "=m"(state.dwSse));
        state.dwSse &= ~0x3fu;
    }
    state.uErrorMode = GetErrorMode();
    state.dwThreadErrorMode = GetThreadErrorMode();
    state.pfnFilter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(state.pfnFilter);
    char szDirectory[MAX_PATH] = "";
    GetCurrentDirectoryA(sizeof szDirectory, szDirectory);
    state.directory = szDirectory;
    state.environment = EnvironmentVariables();
    state.lcid = GetThreadLocale();
    char szDllDirectory[MAX_PATH] = "";
    if (GetDllDirectoryA(sizeof szDllDirectory, szDllDirectory) < sizeof szDllDirectory)
        state.dllDirectory = szDllDirectory;
    DWORD_PTR dwSystemAffinity = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &state.dwAffinity, &dwSystemAffinity);
    for (int i = 0; i < 3; ++i)
    {
        state.aStandard[i] = HandleNow(GetStdHandle(c_adwStandardHandles[i]));
        state.aStandard[i].nCrtMode = CrtMode(i);
    }
    for (size_t i = 0; i < sizeof c_anSignals / sizeof c_anSignals[0]; ++i)
        state.apfnSignals[i] = CrtSignalHandler(c_anSignals[i]);
    state.dwPriorityClass = GetPriorityClass(GetCurrentProcess());
    state.nThreadPriority = GetThreadPriority(GetCurrentThread());
    state.nApartment = Apartment();
    const char* szLocale = setlocale(LC_ALL, nullptr);
    state.crtLocale = szLocale ? szLocale : "";
    const lconv* pConventions = localeconv();
    state.decimalPoint = pConventions && pConventions->decimal_point ? pConventions->decimal_point : "";
    return state;
}

void HostState::Restore() const
{
    __asm__ volatile("fldcw %0" : : "m"(wX87));
    if (HasSse())
    {
        unsigned int dwNow = 0;
        __asm__ volatile("stmxcsr %0" : "=m"(dwNow));
        dwNow = (dwNow & 0x3fu) | dwSse;
        __asm__ volatile("ldmxcsr %0" : : "m"(dwNow));
    }
    SetErrorMode(uErrorMode);
    SetThreadErrorMode(dwThreadErrorMode, nullptr);
    SetUnhandledExceptionFilter(pfnFilter);
    SetCurrentDirectoryA(directory.c_str());
    for (const auto& variable : EnvironmentVariables())
        if (!environment.count(variable.first))
            SetEnvironmentVariableA(variable.first.c_str(), nullptr);
    for (const auto& variable : environment)
        SetEnvironmentVariableA(variable.first.c_str(), variable.second.c_str());
    SetThreadLocale(lcid);
    SetDllDirectoryA(dllDirectory.empty() ? nullptr : dllDirectory.c_str());
    SetProcessAffinityMask(GetCurrentProcess(), dwAffinity);
    // A handle that was closed since is not put back: its number may name another object by now.
    for (int i = 0; i < 3; ++i)
    {
        if (SameObject(aStandard[i], HandleNow(aStandard[i].hHandle)))
            SetStdHandle(c_adwStandardHandles[i], aStandard[i].hHandle);
        if (aStandard[i].nCrtMode != -1)
            _setmode(i, aStandard[i].nCrtMode);
    }
    for (size_t i = 0; i < sizeof c_anSignals / sizeof c_anSignals[0]; ++i)
        if (apfnSignals[i] != SIG_ERR)
            signal(c_anSignals[i], apfnSignals[i]);
    SetPriorityClass(GetCurrentProcess(), dwPriorityClass);
    SetThreadPriority(GetCurrentThread(), nThreadPriority);
    // Each CoInitializeEx that a driver did not undo is undone here, on the same thread.
    for (int i = 0; i < c_cMaxUninitialise && nApartment == -1 && Apartment() != -1; ++i)
        CoUninitialize();
    setlocale(LC_ALL, crtLocale.c_str());
}

bool CompareHostStates(const HostState& before, const HostState& after, const std::string& what, Channel& channel)
{
    bool bChanged = false;
    ReportChange(channel, check_id::StateX87, what, "x87 control word", Hex(before.wX87), Hex(after.wX87), &bChanged);
    ReportChange(channel, check_id::StateSse, what, "SSE control register", Hex(before.dwSse), Hex(after.dwSse), &bChanged);
    ReportChange(channel, check_id::StateErrorMode, what, "error mode", Hex(before.uErrorMode), Hex(after.uErrorMode), &bChanged);
    ReportChange(channel, check_id::StateErrorMode, what, "thread's error mode", Hex(before.dwThreadErrorMode),
                 Hex(after.dwThreadErrorMode), &bChanged);
    if (after.pfnFilter != before.pfnFilter)
    {
        channel.Finding(check_id::StateExceptionFilter, what + ": the unhandled-exception filter is now a function " +
                                                            ModuleOffset(reinterpret_cast<void*>(after.pfnFilter)));
        bChanged = true;
    }
    ReportChange(channel, check_id::StateDirectory, what, "current directory", before.directory, after.directory, &bChanged);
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
    ReportChange(channel, check_id::StateDllDirectory, what, "DLL directory", "\"" + before.dllDirectory + "\"",
                 "\"" + after.dllDirectory + "\"", &bChanged);
    ReportChange(channel, check_id::StateAffinity, what, "process's processor affinity", Hex(before.dwAffinity),
                 Hex(after.dwAffinity), &bChanged);
    for (int i = 0; i < 3; ++i)
    {
        ReportChange(channel, check_id::StateStandardHandles, what, c_aszStandardHandles[i],
                     HandleText(before.aStandard[i]), HandleTextAfter(before.aStandard[i], after.aStandard[i]),
                     &bChanged);
        ReportChange(channel, check_id::StateStandardMode, what,
                     std::string("C runtime's mode of ") + c_aszStandardHandles[i], CrtModeText(before.aStandard[i].nCrtMode),
                     CrtModeText(after.aStandard[i].nCrtMode), &bChanged);
    }
    for (size_t i = 0; i < sizeof c_anSignals / sizeof c_anSignals[0]; ++i)
        ReportChange(channel, check_id::StateSignal, what, std::string("C runtime's handler of ") + c_aszSignals[i],
                     SignalHandlerText(before.apfnSignals[i]), SignalHandlerText(after.apfnSignals[i]), &bChanged);
    ReportChange(channel, check_id::StatePriority, what, "process's priority class", Hex(before.dwPriorityClass),
                 Hex(after.dwPriorityClass), &bChanged);
    ReportChange(channel, check_id::StatePriority, what, "thread's priority", Number(before.nThreadPriority),
                 Number(after.nThreadPriority), &bChanged);
    ReportChange(channel, check_id::StateCom, what, "thread's COM apartment", ApartmentName(before.nApartment),
                 ApartmentName(after.nApartment), &bChanged);
    ReportChange(channel, check_id::StateCrtLocale, what, "C runtime's locale",
                 "\"" + before.crtLocale + "\" (decimal point \"" + before.decimalPoint + "\")",
                 "\"" + after.crtLocale + "\" (decimal point \"" + after.decimalPoint + "\")", &bChanged);
    return bChanged;
}
