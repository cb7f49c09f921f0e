/* An application of the client library that opens a service instance, 32- or 64-bit:
 * blackbox_service_app <instance> <driver folder> <instruction>. Prints the invoke's result and
 * exits 0, or prints the failure and exits with its result code. */
#include "xedaclient.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    xeda_connection* pConnection = NULL;
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "", szError[1024] = "";
    int32_t nResult;
    if (argc != 4 || xeda_create(&pConnection) != XEDA_OK)
        return 100;
    nResult = xeda_open_service(pConnection, (uint32_t)strtoul(argv[1], NULL, 10), "XEDA_TestDriver", argv[2], NULL, 2);
    if (nResult == XEDA_OK)
        nResult = xeda_invoke(pConnection, argv[3], NULL, NULL, szResult, sizeof szResult);
    if (nResult == XEDA_OK)
        nResult = xeda_shutdown(pConnection);
    if (nResult != XEDA_OK)
    {
        xeda_error_text(pConnection, szError, sizeof szError);
        printf("failed %d: %s\n", (int)nResult, szError);
    }
    else
        printf("result: %s\n", szResult);
    xeda_destroy(pConnection);
    return nResult;
}
