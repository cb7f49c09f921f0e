// Resource ids of Sweepkit, shared by the resource script and the code.
#pragma once

#define IDD_SWEEPKIT_DIALOG 102
#define IDR_MAINFRAME 128
#define IDC_STATUS 1001
#define IDC_PROGRESS 1002
