// The host's state, taken, compared and put back: see host_state.h.
#include "host_state.h"

#include "checks.h"

#include <objbase.h>

#include <locale.h>
#include <stdio.h>
#include <string.h>

namespace
{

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

int Apartment()
{
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? static_cast<int>(type) : -1;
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

} // namespace

std::string Hex(unsigned long dwValue)
{
    char szValue[16];
    snprintf(szValue, sizeof szValue, "0x%lx", dwValue);
    return szValue;
}

std::string ModuleOffset(void* pAddress)
{
    HMODULE hModule = nullptr;
    char szPath[MAX_PATH] = "";
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(pAddress), &hModule) ||
        !GetModuleFileNameA(hModule, szPath, sizeof szPath))
        return "outside any module";
    const char* szName = strrchr(szPath, '\\');
    char szOffset[MAX_PATH + 32];
    snprintf(szOffset, sizeof szOffset, "in %s+0x%lx", szName ? szName + 1 : szPath,
             static_cast<unsigned long>(static_cast<BYTE*>(pAddress) - reinterpret_cast<BYTE*>(hModule)));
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
    SetUnhandledExceptionFilter(pfnFilter);
    SetCurrentDirectoryA(directory.c_str());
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
    setlocale(LC_ALL, crtLocale.c_str());
}

void CompareHostStates(const HostState& before, const HostState& after, const std::string& what, Channel& channel)
{
    if (after.wX87 != before.wX87)
        channel.Finding(check_id::StateX87,
                        what + ": the x87 control word was " + Hex(before.wX87) + " before and " + Hex(after.wX87) + " after");
    if (after.dwSse != before.dwSse)
        channel.Finding(check_id::StateSse, what + ": the SSE control register was " + Hex(before.dwSse) + " before and " +
                                                Hex(after.dwSse) + " after");
    if (after.uErrorMode != before.uErrorMode)
        channel.Finding(check_id::StateErrorMode, what + ": the error mode was " + Hex(before.uErrorMode) +
                                                      " before and " + Hex(after.uErrorMode) + " after");
    if (after.pfnFilter != before.pfnFilter)
        channel.Finding(check_id::StateExceptionFilter, what + ": the unhandled-exception filter is now a function " +
                                                            ModuleOffset(reinterpret_cast<void*>(after.pfnFilter)));
    if (after.directory != before.directory)
        channel.Finding(check_id::StateDirectory,
                        what + ": the current directory was " + before.directory + " before and " + after.directory + " after");
    for (const auto& variable : after.environment)
    {
        auto itBefore = before.environment.find(variable.first);
        if (itBefore == before.environment.end())
            channel.Finding(check_id::StateEnvironment, what + ": the environment variable " + variable.first +
                                                            " was set to " + variable.second);
        else if (itBefore->second != variable.second)
            channel.Finding(check_id::StateEnvironment, what + ": the environment variable " + variable.first + " was " +
                                                            itBefore->second + " before and " + variable.second + " after");
    }
    for (const auto& variable : before.environment)
        if (!after.environment.count(variable.first))
            channel.Finding(check_id::StateEnvironment,
                            what + ": the environment variable " + variable.first + " was removed");
    if (after.lcid != before.lcid)
        channel.Finding(check_id::StateLocale,
                        what + ": the thread's locale was " + Hex(before.lcid) + " before and " + Hex(after.lcid) + " after");
    for (int i = 0; i < 3; ++i)
        if (after.aStandard[i].hHandle != before.aStandard[i].hHandle ||
            after.aStandard[i].dwType != before.aStandard[i].dwType)
            channel.Finding(check_id::StateStandardHandles, what + ": the " + c_aszStandardHandles[i] + " was " +
                                                                HandleText(before.aStandard[i]) + " before and " +
                                                                HandleText(after.aStandard[i]) + " after");
    if (after.dwPriorityClass != before.dwPriorityClass)
        channel.Finding(check_id::StatePriority, what + ": the process's priority class was " +
                                                     Hex(before.dwPriorityClass) + " before and " +
                                                     Hex(after.dwPriorityClass) + " after");
    if (after.nThreadPriority != before.nThreadPriority)
        channel.Finding(check_id::StatePriority, what + ": the thread's priority was " + Number(before.nThreadPriority) +
                                                     " before and " + Number(after.nThreadPriority) + " after");
    if (after.nApartment != before.nApartment)
        channel.Finding(check_id::StateCom, what + ": the thread's COM apartment was " +
                                                ApartmentName(before.nApartment) + " before and " +
                                                ApartmentName(after.nApartment) + " after");
    if (after.crtLocale != before.crtLocale || after.decimalPoint != before.decimalPoint)
        channel.Finding(check_id::StateCrtLocale, what + ": the C runtime's locale was \"" + before.crtLocale +
                                                      "\" (decimal point \"" + before.decimalPoint + "\") before and \"" +
                                                      after.crtLocale + "\" (decimal point \"" + after.decimalPoint +
                                                      "\") after");
}
