// The system-information banner and the closing key wait of the console modes.
#include "XEDASVR.h"

#include <conio.h>
#include <stdio.h>

HANDLE ShowSystemBanner()
{
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

void WaitForKeyAndClose(HANDLE hStdOut)
{
    fputs("Press any key to exit", stdout);
    fflush(stdout);
    _getch();
    fputs("\n", stdout);
    fflush(stdout);
    if (hStdOut != INVALID_HANDLE_VALUE)
        CloseHandle(hStdOut);
}
