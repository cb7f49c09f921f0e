/* One session on a service instance, as the 64-bit build of an application opens it: prints the
   open's result code and system error on the first line, then the error text, or the result of
   an echo through the driver and Shutdown's result code.
   usage: xeda_open_service <instance> <driver> <install folder> <search folder> <text> */
#include "xedaclient.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    xeda_connection* pConnection = NULL;
    xeda_error_info info;
    char szText[1024] = "";
    char szInstruction[256];
    int32_t nResult;
    if (argc != 6)
    {
        printf("usage: %s <instance> <driver> <install folder> <search folder> <text>\n", argv[0]);
        return 2;
    }
    if (xeda_create(&pConnection) != XEDA_OK)
        return 1;
    nResult = xeda_open_service(pConnection, (uint32_t)strtoul(argv[1], NULL, 10), argv[2], argv[3], argv[4], 7);
    xeda_last_error(pConnection, &info);
    printf("%ld %lu\n", (long)nResult, (unsigned long)(nResult == XEDA_OK ? 0 : info.dwSystemError));
    if (nResult != XEDA_OK)
        xeda_error_text(pConnection, szText, sizeof szText);
    else
    {
        snprintf(szInstruction, sizeof szInstruction, "echo %s", argv[5]);
        nResult = xeda_invoke(pConnection, szInstruction, NULL, NULL, szText, sizeof szText);
        printf("invoke %ld: ", (long)nResult);
    }
    printf("%s\n", szText);
    if (nResult == XEDA_OK)
        printf("shutdown %ld\n", (long)xeda_shutdown(pConnection));
    xeda_destroy(pConnection);
    return 0;
}
