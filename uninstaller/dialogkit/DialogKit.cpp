// The dialog layer's application start, dialog procedure, data exchange and progress bar.
#include "DialogKit.h"

#include <commctrl.h>

// Runs an application object and its modal dialogs on the system's dialog manager. Constructing
// the application object fills s_pTheApp, which wWinMain reads. DoModal passes the dialog object
// through DialogBoxParamW to DialogProc, which keeps it in the window and sends later messages to
// Dispatch for a lookup in the derived class's map.
CWinApp* CWinApp::s_pTheApp = nullptr;

CWinApp::CWinApp()
{
    s_pTheApp = this;
}

CWinApp::~CWinApp()
{
    s_pTheApp = nullptr;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int)
{
    // The object must be constructed before this point, as a global is, since nothing here creates
    // one.
    if (CWinApp::s_pTheApp)
        CWinApp::s_pTheApp->InitInstance();
    return 0;
}

void CProgressCtrl::SetRange(short nLower, short nUpper)
{
    SendMessageW(m_hWnd, PBM_SETRANGE, 0, MAKELPARAM(nLower, nUpper));
}

int CProgressCtrl::SetPos(int nPos)
{
    return static_cast<int>(SendMessageW(m_hWnd, PBM_SETPOS, static_cast<WPARAM>(nPos), 0));
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    // Data exchange runs on each UpdateData, so a handle that is already bound is left alone.
    if (!rControl.m_hWnd)
        rControl.m_hWnd = GetDlgItem(pDX->m_hDlg, nIDC);
}

void DDX_Text(CDataExchange* pDX, int nIDC, std::wstring& value)
{
    HWND hControl = GetDlgItem(pDX->m_hDlg, nIDC);
    if (!pDX->m_bSaveAndValidate)
    {
        SetWindowTextW(hControl, value.c_str());
        return;
    }
    int cch = GetWindowTextLengthW(hControl);
    // The extra character is for the terminator that GetWindowTextW writes. For "abc", cch is 3,
    // the buffer holds 4, and the resize trims it to the 3 characters copied.
    std::wstring text(static_cast<size_t>(cch) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hControl, &text[0], cch + 1)));
    value = text;
}

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd)
    : m_nIDTemplate(nIDTemplate), m_hWndParent(pParentWnd ? pParentWnd->m_hWnd : nullptr)
{
}

CDialog::~CDialog() = default;

INT_PTR CDialog::DoModal()
{
    INT_PTR nResult = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(m_nIDTemplate), m_hWndParent,
                                      DialogProc, reinterpret_cast<LPARAM>(this));
    // The window is already destroyed when the modal call returns, so its handle is dropped.
    m_hWnd = nullptr;
    return nResult;
}

BOOL CDialog::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx = {bSaveAndValidate, m_hWnd};
    DoDataExchange(&dx);
    return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*)
{
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnCancel()
{
    EndDialog(m_hWnd, IDCANCEL);
}

void CDialog::Default()
{
    m_bDefault = true;
}

// A template placed at 0,0 leaves the placement to us: the middle of the screen's work area.
void CDialog::CenterOnScreen()
{
    RECT rcWindow = {}, rcWork = {};
    if (!GetWindowRect(m_hWnd, &rcWindow) || !SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0))
        return;
    // Half of the free space goes on each side: a 400-wide dialog in a work area from 0 to 1920
    // gets x = 760. Adding rcWork.left allows for a taskbar on the left.
    int x = rcWork.left + (rcWork.right - rcWork.left - (rcWindow.right - rcWindow.left)) / 2;
    int y = rcWork.top + (rcWork.bottom - rcWork.top - (rcWindow.bottom - rcWindow.top)) / 2;
    SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR CDialog::Dispatch(UINT nMessage, WPARAM wParam)
{
    const MessageMap* pMap = GetMessageMap();
    for (size_t i = 0; i < pMap->cEntries; ++i)
    {
        const MessageMapEntry& entry = pMap->pEntries[i];
        if (entry.nMessage != nMessage)
            continue;
        // WM_COMMAND packs the control id in the low word and the notification code in the high
        // word; other messages match by number alone. The first matching row wins.
        if (nMessage == WM_COMMAND && (LOWORD(wParam) != entry.nID || HIWORD(wParam) != entry.nCode))
            continue;
        // Cleared before the handler runs, so a Default() call made for an earlier message has no
        // effect on this one.
        m_bDefault = false;
        INT_PTR nResult = entry.pfnHandler(this);
        return m_bDefault ? FALSE : nResult;
    }
    return FALSE;
}

// The one procedure of every dialog: it finds the object that WM_INITDIALOG brought and lets
// its map answer. No C++ exception may unwind into the system's frames, so one that reaches
// here ends the dialog.
INT_PTR CALLBACK CDialog::DialogProc(HWND hDlg, UINT nMessage, WPARAM wParam, LPARAM lParam)
{
    CDialog* pDlg = nullptr;
    if (nMessage == WM_INITDIALOG)
    {
        pDlg = reinterpret_cast<CDialog*>(lParam);
        // Stored before OnInitDialog runs, so that messages sent while it fills the controls
        // already find the object.
        SetWindowLongPtrW(hDlg, DWLP_USER, lParam);
        pDlg->m_hWnd = hDlg;
    }
    else
    {
        pDlg = reinterpret_cast<CDialog*>(GetWindowLongPtrW(hDlg, DWLP_USER));
    }
    // Some messages, such as WM_SETFONT, arrive before WM_INITDIALOG, while no object is stored
    // yet.
    if (!pDlg)
        return FALSE;
    try
    {
        if (nMessage == WM_INITDIALOG)
        {
            pDlg->CenterOnScreen();
            return pDlg->OnInitDialog();
        }
        return pDlg->Dispatch(nMessage, wParam);
    }
    catch (...)
    {
        // DoModal then returns -1, the same result as for a dialog that could not be created.
        EndDialog(hDlg, -1);
        return TRUE;
    }
}
