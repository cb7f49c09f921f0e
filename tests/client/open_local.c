/* One open of a local server, as the 64-bit build of an application makes it: prints the
   result code and the system error on the first line, the error text on the second.
   usage: xeda_open_local <XEDASVR.exe> <install folder> <driver> */
#include "xedaclient.h"

#include <stdio.h>

int main(int argc, char** argv)
{
    xeda_connection* pConnection = NULL;
    xeda_error_info info;
    char szText[1024] = "";
    int32_t nResult;
    if (argc != 4)
    {
        printf("usage: %s <XEDASVR.exe> <install folder> <driver>\n", argv[0]);
        return 2;
    }
    if (xeda_create(&pConnection) != XEDA_OK)
        return 1;
    nResult = xeda_set_text_option(pConnection, XEDA_OPTION_SERVER_PATH, argv[1]);
    if (nResult == XEDA_OK)
        nResult = xeda_open_local(pConnection, argv[3], argv[2], NULL, 2);
    xeda_last_error(pConnection, &info);
    xeda_error_text(pConnection, szText, sizeof szText);
    printf("%ld %lu\n%s\n", (long)nResult, (unsigned long)info.dwSystemError, szText);
    xeda_destroy(pConnection);
    return 0;
}
