// Sweepkit's start: common controls, then the modal uninstaller dialog. Every ending of the
// dialog is a cancel, so its result is not looked at.
#include "SweepkitApp.h"

#include "SweepkitDlg.h"

#include <commctrl.h>

CSweepkitApp theApp;

BOOL CSweepkitApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls = {};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    CSweepkitDlg dlg;
    dlg.DoModal();
    return FALSE;
}
