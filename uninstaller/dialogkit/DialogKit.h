// A small dialog layer for Sweepkit: the application object, a modal dialog from a template
// with a table-driven message map and data exchange, and a progress-bar wrapper. The usual
// dialog class library does not exist for this toolchain; this keeps only what Sweepkit uses.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

// The process's one application object. Its constructor registers it, and the layer's
// wWinMain calls InitInstance, which does the application's whole work.
class CWinApp
{
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // FALSE when the application has done its work. The layer has no message loop of its
    // own, so the program ends after InitInstance either way.
    virtual BOOL InitInstance() = 0;

    static CWinApp* s_pTheApp;
};

// A window that the layer does not own: the handle is bound, never destroyed here.
class CWnd
{
public:
    HWND m_hWnd = nullptr;
};

class CProgressCtrl : public CWnd
{
public:
    void SetRange(short nLower, short nUpper);
    int SetPos(int nPos);
};

// The direction of one data exchange, and the dialog whose controls take part.
class CDataExchange
{
public:
    BOOL m_bSaveAndValidate;
    HWND m_hDlg;
};

// Binds a control of the dialog to a wrapper, once.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
// Moves a string to the control's text, or the control's text to the string when saving.
void DDX_Text(CDataExchange* pDX, int nIDC, std::wstring& value);

class CDialog : public CWnd
{
public:
    // One row of a message map: the message, and for WM_COMMAND the notification code and
    // the control id. The handler's result is the dialog procedure's result for the message.
    struct MessageMapEntry
    {
        UINT nMessage;
        UINT nCode;
        UINT nID;
        INT_PTR (*pfnHandler)(CDialog* pDlg);
    };
    struct MessageMap
    {
        const MessageMapEntry* pEntries;
        size_t cEntries;
    };

    CDialog(UINT nIDTemplate, CWnd* pParentWnd);
    virtual ~CDialog();
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Runs the dialog until it ends; its end result, or -1 when it could not be created.
    INT_PTR DoModal();
    BOOL UpdateData(BOOL bSaveAndValidate);

protected:
    // Messages that the map does not list go to the system's dialog procedure.
    virtual const MessageMap* GetMessageMap() const = 0;
    virtual void DoDataExchange(CDataExchange* pDX);
    // Moves the members to the controls once; TRUE lets the system set the focus.
    virtual BOOL OnInitDialog();
    virtual void OnCancel();

    // Called from a handler: leaves the current message to the system's dialog procedure too.
    void Default();

    // Adapts a member handler to a map row: Handler<&CMyDlg::OnPaint>.
    template <auto pfn> struct HandlerOf;
    template <class T, void (T::*pfn)()> struct HandlerOf<pfn>
    {
        static INT_PTR Call(CDialog* pDlg)
        {
            (static_cast<T*>(pDlg)->*pfn)();
            return TRUE;
        }
    };
    template <class T, HCURSOR (T::*pfn)()> struct HandlerOf<pfn>
    {
        static INT_PTR Call(CDialog* pDlg) { return reinterpret_cast<INT_PTR>((static_cast<T*>(pDlg)->*pfn)()); }
    };
    template <auto pfn> static constexpr INT_PTR (*Handler)(CDialog*) = &HandlerOf<pfn>::Call;

private:
    static INT_PTR CALLBACK DialogProc(HWND hDlg, UINT nMessage, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT nMessage, WPARAM wParam);
    void CenterOnScreen();

    UINT m_nIDTemplate;
    HWND m_hWndParent;
    bool m_bDefault = false;
};
