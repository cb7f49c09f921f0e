/* An application of the client library, as its users write one, for the black-box tests: it
 * opens a local server of the test driver and invokes each argument after the first two, printing
 * one line per call. Built 32- and 64-bit, so that both builds can be compared line by line.
 *
 *   xeda_blackbox_app <XEDASVR.exe> <install folder> <instruction>...
 *
 * Callbacks are answered "answer to <text>"; the exit code is 1 when the open failed. A line is
 * "<instruction>: <code> <result>", with " exit=<code>" when a call failed after the local
 * server had ended. */
#include "xedaclient.h"

#include <stdio.h>

static int32_t XEDA_CALL Answer(void* pContext, xeda_connection* pConnection, const char* szMethod,
                                const char* szText, char* szAnswer, uint32_t cbAnswer)
{
    (void)pContext;
    (void)pConnection;
    (void)szMethod;
    snprintf(szAnswer, cbAnswer, "answer to %s", szText);
    return XEDA_OK;
}

int main(int argc, char** argv)
{
    xeda_connection* pConnection = NULL;
    char szResult[XEDAPROTO_MAX_RESULT + 1];
    if (argc < 3 || xeda_create(&pConnection) != XEDA_OK)
        return 1;
    int32_t nResult = xeda_set_text_option(pConnection, XEDA_OPTION_SERVER_PATH, argv[1]);
    if (nResult == XEDA_OK)
        nResult = xeda_open_local(pConnection, "XEDA_TestDriver", argv[2], NULL, 2);
    printf("open: %d\n", (int)nResult);
    fflush(stdout);
    for (int i = 3; i < argc && nResult == XEDA_OK; ++i)
    {
        szResult[0] = '\0';
        int32_t nCall = xeda_invoke(pConnection, argv[i], Answer, NULL, szResult, sizeof szResult);
        xeda_error_info info = {0};
        xeda_last_error(pConnection, &info);
        if (nCall != XEDA_OK && nCall != XEDA_STATE_LOST && info.dwExitCode != 0)
            printf("%s: %d %s exit=%u\n", argv[i], (int)nCall, szResult, (unsigned)info.dwExitCode);
        else
            printf("%s: %d %s\n", argv[i], (int)nCall, szResult);
        fflush(stdout);
    }
    printf("shutdown: %d\n", (int)xeda_shutdown(pConnection));
    xeda_destroy(pConnection);
    return nResult == XEDA_OK ? 0 : 1;
}
