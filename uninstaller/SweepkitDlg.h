// The uninstaller dialog: the introduction, the start-up check, and the uninstall run behind
// "开始".
#pragma once

#include "dialogkit/DialogKit.h"

#include <string>

class CSweepkitDlg : public CDialog
{
public:
    CSweepkitDlg();

protected:
    const MessageMap* GetMessageMap() const override;
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnBnClickedStart();
    void OnBnClickedCancel();

private:
    static const MessageMapEntry s_messageEntries[];
    static const MessageMap s_messageMap;

    HICON m_hIcon;
    CProgressCtrl m_progress;
    std::wstring m_strStatus;
};
