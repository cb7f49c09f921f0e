// Sweepkit's start: the library search restricted, common controls, then the modal uninstaller
// dialog. Every ending of the dialog is a cancel, so its result is not looked at.
#include "SweepkitApp.h"

#include "SweepkitDlg.h"
#include "UninstallRun.h"

#include <commctrl.h>

CSweepkitApp theApp;

namespace
{

// Sweepkit runs from an installer's folder, often a downloads folder, where anyone may have left
// a file named after a system DLL, and a DLL that the system does not list as known is looked
// for in the program's folder first. So the program imports only known DLLs; from here on
// every DLL loaded by name, by us or by the system's own DLLs, is looked for in the system
// folder alone. The function is looked up: Windows 7 without update KB2533623 lacks it.
bool RestrictLibrarySearch()
{
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFunction)(DWORD dwDirectoryFlags);
    auto pfnSetDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    return pfnSetDefaultDllDirectories && pfnSetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The common controls are no known DLL. With the search restricted, their name finds the
// version 6 that the manifest asks for, or the system folder's; without, only the full path in
// the system folder is safe.
void InitCommonControlsAtRunTime(bool bSearchRestricted)
{
    HMODULE hCommonControls =
        bSearchRestricted ? LoadLibraryW(L"comctl32.dll") : LoadLibraryW(SystemFilePath(L"comctl32.dll").c_str());
    typedef BOOL(WINAPI * InitCommonControlsExFunction)(const INITCOMMONCONTROLSEX*);
    auto pfnInitCommonControlsEx = hCommonControls ? reinterpret_cast<InitCommonControlsExFunction>(reinterpret_cast<void*>(
                                                         GetProcAddress(hCommonControls, "InitCommonControlsEx")))
                                                   : nullptr;
    if (!pfnInitCommonControlsEx)
        return;
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    pfnInitCommonControlsEx(&controls);
}

} // namespace

BOOL CSweepkitApp::InitInstance()
{
    // The common controls stay loaded for the dialog's progress bar.
    InitCommonControlsAtRunTime(RestrictLibrarySearch());

    CSweepkitDlg dlg;
    dlg.DoModal();
    return FALSE;
}
