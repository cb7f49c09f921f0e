// Sweepkit's start: the library search restricted, common controls, then the modal uninstaller
// dialog. Every ending of the dialog is a cancel, so its result is not looked at.
#include "SweepkitApp.h"

#include "SweepkitDlg.h"
#include "UninstallRun.h"

#include <commctrl.h>

CSweepkitApp theApp;

namespace
{

// Sweepkit runs from folders where anyone may have left a DLL: from here on every DLL loaded by
// name is looked for in the system folder alone. Looked up: Windows 7 without KB2533623 lacks it.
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
