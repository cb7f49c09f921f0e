// The application object of Sweepkit: it runs the uninstaller dialog once.
#pragma once

#include "dialogkit/DialogKit.h"

class CSweepkitApp : public CWinApp
{
public:
    BOOL InitInstance() override;
};
