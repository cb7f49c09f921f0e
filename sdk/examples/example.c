/* Calls the sample driver through a local XEDASVR from C: Init, an Invoke, an Invoke whose
 * callback question this program answers, GetVersion, a tag's name and id, Shutdown.
 *
 *   example_c <folder>    the folder that holds XEDASVR.exe and XEDA_Sample.dll */
#include "xedaclient.h"

#include <stdio.h>
#include <string.h>

/* Answers the driver's question with a name. */
static int32_t XEDA_CALL Answer(void* pContext, xeda_connection* pConnection, const char* szMethod,
                                const char* szText, char* szAnswer, uint32_t cbAnswer)
{
    (void)pConnection;
    printf("callback %s: %s\n", szMethod, szText);
    snprintf(szAnswer, cbAnswer, "%s", (const char*)pContext);
    return XEDA_OK;
}

/* Prints the connection's last failure; 1 for the exit code. */
static int Failed(xeda_connection* pConnection, const char* szStep, int32_t nResult)
{
    char szText[1024];
    xeda_error_text(pConnection, szText, sizeof szText);
    printf("%s failed: %s (%ld: %s)\n", szStep, szText, (long)nResult, xeda_result_text(nResult));
    return 1;
}

static int Session(xeda_connection* pConnection, const char* szFolder)
{
    char szServer[1024];
    char szResult[XEDAPROTO_MAX_RESULT + 1];
    char szTagName[XEDAPROTO_MAX_TAG_NAME + 1];
    int32_t nVersion = 0, nTagID = 0, nResult;

    snprintf(szServer, sizeof szServer, "%s\\XEDASVR.exe", szFolder);
    if ((nResult = xeda_set_text_option(pConnection, XEDA_OPTION_SERVER_PATH, szServer)) != XEDA_OK)
        return Failed(pConnection, "the server path", nResult);
    if ((nResult = xeda_open_local(pConnection, "XEDA_Sample", szFolder, NULL, 14)) != XEDA_OK)
        return Failed(pConnection, "open", nResult);
    if ((nResult = xeda_init(pConnection)) != XEDA_OK)
        return Failed(pConnection, "Init", nResult);
    printf("Init: done\n");
    if ((nResult = xeda_invoke(pConnection, "<Hello/>", NULL, NULL, szResult, sizeof szResult)) != XEDA_OK)
        return Failed(pConnection, "Invoke", nResult);
    printf("Invoke: %s\n", szResult);
    if ((nResult = xeda_invoke(pConnection, "<Ask question=\"What is your name?\"/>", Answer, "Ada", szResult,
                               sizeof szResult)) != XEDA_OK)
        return Failed(pConnection, "Invoke with a callback", nResult);
    printf("Invoke with a callback: %s\n", szResult);
    if ((nResult = xeda_get_version(pConnection, &nVersion)) != XEDA_OK)
        return Failed(pConnection, "GetVersion", nResult);
    printf("GetVersion: %ld\n", (long)nVersion);
    if ((nResult = xeda_get_tag_name(pConnection, 2, szTagName, sizeof szTagName)) != XEDA_OK)
        return Failed(pConnection, "GetTagNameByID", nResult);
    printf("GetTagNameByID 2: %s\n", szTagName);
    if ((nResult = xeda_get_tag_id(pConnection, "stringVal", &nTagID)) != XEDA_OK)
        return Failed(pConnection, "GetTagIDByName", nResult);
    printf("GetTagIDByName stringVal: %ld\n", (long)nTagID);
    if ((nResult = xeda_shutdown(pConnection)) != XEDA_OK)
        return Failed(pConnection, "Shutdown", nResult);
    printf("Shutdown: done\n");
    return 0;
}

int main(int argc, char** argv)
{
    xeda_connection* pConnection = NULL;
    int nExitCode;
    if (argc != 2)
    {
        printf("usage: %s <folder of XEDASVR.exe and XEDA_Sample.dll>\n", argv[0]);
        return 2;
    }
    if (xeda_create(&pConnection) != XEDA_OK)
        return 1;
    nExitCode = Session(pConnection, argv[1]);
    xeda_destroy(pConnection);
    return nExitCode;
}
