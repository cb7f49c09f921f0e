// The uninstaller dialog (template 102). It closes by itself when no configured product is
// installed; "开始" removes the installed ones one after another with the silent installer.
#include "SweepkitDlg.h"

#include "ProductLookup.h"
#include "UninstallRun.h"
#include "resources/resource.h"

#include <commctrl.h>

namespace
{

const wchar_t kIntroduction[] =
    L"安装过程将自动删除系统已经安装的程序，请按“开始”确认删除操作。为确保卸载成功，请先关闭所有应用程序。";
const wchar_t kUninstalling[] = L"正在卸载:";
const wchar_t kComplete[] = L"卸载完成";

// How many names of the list are installed; a name listed twice counts twice.
int CountInstalled(const ProductList& list)
{
    int n = 0;
    for (const std::wstring& name : list)
    {
        if (!FindProductCode(name).empty())
            ++n;
    }
    return n;
}

} // namespace

const CDialog::MessageMapEntry CSweepkitDlg::s_messageEntries[] = {
    {WM_PAINT, 0, 0, Handler<&CSweepkitDlg::OnPaint>},
    {WM_QUERYDRAGICON, 0, 0, Handler<&CSweepkitDlg::OnQueryDragIcon>},
    {WM_COMMAND, BN_CLICKED, IDOK, Handler<&CSweepkitDlg::OnBnClickedStart>},
    {WM_COMMAND, BN_CLICKED, IDCANCEL, Handler<&CSweepkitDlg::OnBnClickedCancel>},
};
const CDialog::MessageMap CSweepkitDlg::s_messageMap = {s_messageEntries, ARRAYSIZE(s_messageEntries)};

CSweepkitDlg::CSweepkitDlg()
    : CDialog(IDD_SWEEPKIT_DIALOG, nullptr),
      // A shared resource icon: the system frees it, never we.
      m_hIcon(LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME)))
{
}

const CDialog::MessageMap* CSweepkitDlg::GetMessageMap() const
{
    return &s_messageMap;
}

void CSweepkitDlg::DoDataExchange(CDataExchange* pDX)
{
    DDX_Control(pDX, IDC_PROGRESS, m_progress);
    DDX_Text(pDX, IDC_STATUS, m_strStatus);
}

BOOL CSweepkitDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    m_strStatus = kIntroduction;
    UpdateData(FALSE);

    // Nothing to remove: end before the dialog takes any input, without a word.
    ProductList list;
    LoadProductList(list);
    if (list.empty() || CountInstalled(list) == 0)
        OnCancel();
    return TRUE;
}

void CSweepkitDlg::OnPaint()
{
    if (!IsIconic(m_hWnd))
    {
        Default();
        return;
    }
    PAINTSTRUCT paint = {};
    HDC hdc = BeginPaint(m_hWnd, &paint);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0);
    int cxIcon = GetSystemMetrics(SM_CXICON);
    int cyIcon = GetSystemMetrics(SM_CYICON);
    RECT rect = {};
    GetClientRect(m_hWnd, &rect);
    int x = (rect.right - rect.left - cxIcon + 1) / 2;
    int y = (rect.bottom - rect.top - cyIcon + 1) / 2;
    DrawIcon(hdc, x, y, m_hIcon);
    EndPaint(m_hWnd, &paint);
}

HCURSOR CSweepkitDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

void CSweepkitDlg::OnBnClickedCancel()
{
    OnCancel();
}

// The run blocks the dialog's only thread until it ends the dialog; the status control and the
// bar redraw themselves as they change, so each step shows while its uninstall runs.
void CSweepkitDlg::OnBnClickedStart()
{
    ProductList list;
    LoadProductList(list);
    if (list.empty())
    {
        MessageBoxW(m_hWnd, L"没有指定要卸载的产品，请检查配置文件是否正确。", L"信息", MB_OK);
        return;
    }
    m_progress.SetRange(0, 100);
    m_progress.SetPos(0);

    int n = CountInstalled(list);
    if (n > 0)
    {
        int p = 100;
        for (const std::wstring& name : list)
        {
            // A product that an earlier step removed is no longer found, and is skipped.
            std::wstring code = FindProductCode(name);
            if (code.empty())
                continue;
            m_strStatus = kUninstalling + name;
            UpdateData(FALSE);
            m_progress.SetPos(p / n);
            std::wstring commandLine = UninstallCommandLine(code);
            if (!commandLine.empty())
                RunAndWait(&commandLine[0]);
            p += 100;
        }
    }

    m_strStatus = kComplete;
    SetWindowTextW(m_hWnd, kComplete);
    m_progress.SetPos(100);
    UpdateData(FALSE);
    Sleep(1000);
    OnCancel();
}
