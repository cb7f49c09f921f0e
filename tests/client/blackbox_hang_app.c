/* The black-box hang cases' other processes, from the header and guide alone:
 *   blackbox_hang_app call <server> <install folder> <driver> <instruction> <time-out ms>
 *     an application (built 32- and 64-bit) whose call hangs: prints "result=<code>" and
 *     the error text's line
 *   blackbox_hang_app neighbour <pipe number> <hold ms>
 *     another process of the same user at a local server's dump channel: opens
 *     \\.\Pipe\<pipe number>-dump, writes a few bytes, reads what comes within the hold time
 *     and keeps the pipe that long; prints "opened=<0|1> answer=<bytes>" */
#include "xedaclient.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Call(char** argv)
{
    xeda_connection* pConnection = NULL;
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    char szError[2048] = "";
    int32_t nResult = xeda_create(&pConnection);
    if (nResult == XEDA_OK)
        nResult = xeda_set_text_option(pConnection, XEDA_OPTION_SERVER_PATH, argv[2]);
    if (nResult == XEDA_OK)
        nResult = xeda_set_option(pConnection, XEDA_OPTION_CALL_TIMEOUT, (uint32_t)strtoul(argv[6], NULL, 10));
    if (nResult == XEDA_OK)
        nResult = xeda_open_local(pConnection, argv[4], argv[3], NULL, 14);
    if (nResult == XEDA_OK)
        nResult = xeda_invoke(pConnection, argv[5], NULL, NULL, szResult, sizeof szResult);
    xeda_error_text(pConnection, szError, sizeof szError);
    printf("result=%d\n%s\n", (int)nResult, szError);
    xeda_destroy(pConnection);
    return 0;
}

static int Neighbour(char** argv)
{
    char szPipe[64];
    snprintf(szPipe, sizeof szPipe, "\\\\.\\Pipe\\%s-dump", argv[2]);
    DWORD dwHoldMs = strtoul(argv[3], NULL, 10);
    HANDLE hPipe = CreateFileA(szPipe, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    DWORD cbAnswer = 0;
    if (hPipe != INVALID_HANDLE_VALUE)
    {
        const char c_szAsk[] = "dump";
        DWORD cbWritten = 0;
        WriteFile(hPipe, c_szAsk, sizeof c_szAsk, &cbWritten, NULL);
        for (DWORD dwStart = GetTickCount(); GetTickCount() - dwStart < dwHoldMs; Sleep(50))
        {
            DWORD cbAvailable = 0;
            char aBuffer[512];
            if (!PeekNamedPipe(hPipe, NULL, 0, NULL, &cbAvailable, NULL))
                break;
            if (cbAvailable && ReadFile(hPipe, aBuffer, sizeof aBuffer, &cbWritten, NULL))
                cbAnswer += cbWritten;
        }
        CloseHandle(hPipe);
    }
    printf("opened=%d answer=%lu\n", hPipe != INVALID_HANDLE_VALUE, (unsigned long)cbAnswer);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 7 && strcmp(argv[1], "call") == 0)
        return Call(argv);
    if (argc == 4 && strcmp(argv[1], "neighbour") == 0)
        return Neighbour(argv);
    fprintf(stderr, "usage: blackbox_hang_app call <server> <install folder> <driver> <instruction> <ms> | neighbour <pipe> <ms>\n");
    return 2;
}
