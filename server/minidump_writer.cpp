// dbghelp, loaded from the system folder at the first dump (not at every start of a program,
// and not from the driver's folders, which are on the search path). Its symbol handler is set up
// once, without loading any module's symbols: otherwise each dump sets one up and loads them
// all, which under Wine costs most of a second.
#include "minidump_writer.h"

#include "handle_owner.h"

#include <stdio.h>

namespace
{

typedef DWORD(WINAPI* SymSetOptionsFunction)(DWORD);
typedef BOOL(WINAPI* SymInitializeFunction)(HANDLE, PCSTR, BOOL);

LoadedModule g_dbghelp;
MiniDumpWriteDumpFunction g_pfnMiniDumpWriteDump = nullptr;

template <class Function>
Function DbghelpEntry(const char* szName)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(g_dbghelp.Get(), szName)));
}

} // namespace

MiniDumpWriteDumpFunction LoadMiniDumpWriteDump()
{
    if (g_pfnMiniDumpWriteDump)
        return g_pfnMiniDumpWriteDump;
    char szPath[MAX_PATH];
    UINT cchSystem = GetSystemDirectoryA(szPath, MAX_PATH);
    if (cchSystem == 0 || cchSystem >= MAX_PATH - 16)
        return nullptr;
    snprintf(szPath + cchSystem, sizeof szPath - cchSystem, "\\dbghelp.dll");
    g_dbghelp.Reset(LoadLibraryA(szPath));
    if (!g_dbghelp)
        return nullptr;
    auto pfnSetOptions = DbghelpEntry<SymSetOptionsFunction>("SymSetOptions");
    auto pfnInitialize = DbghelpEntry<SymInitializeFunction>("SymInitialize");
    if (pfnSetOptions && pfnInitialize)
    {
        pfnSetOptions(SYMOPT_DEFERRED_LOADS);
        pfnInitialize(GetCurrentProcess(), nullptr, FALSE);
    }
    g_pfnMiniDumpWriteDump = DbghelpEntry<MiniDumpWriteDumpFunction>("MiniDumpWriteDump");
    return g_pfnMiniDumpWriteDump;
}
