// A connection's failures: the result code, the system's error, and one sentence of what failed,
// kept for xeda_last_error and xeda_error_text.
#pragma once

#include "connection.h"

#include <stddef.h>

// Records a failure: its code, the system's error code and a sentence of what failed (the
// format is ours; texts from outside come as its arguments). Returns nResult.
int32_t Fail(xeda_connection* pConnection, int32_t nResult, DWORD dwSystemError, const char* szFormat, ...)
    __attribute__((format(printf, 4, 5)));

// The sentence of a result code; never null.
const char* ResultText(int32_t nResult);

// The system's text for an error code, without its line end; empty when it has none.
void SystemText(char* szText, size_t cbText, DWORD dwError);

// "class / method" of a message of cbMessage bytes, each name bounded by its field and the
// message, for texts about a message that may come from the other side.
struct MessageName
{
    MessageName(const PipeMessage& message, int cbMessage);
    char sz[2 * XEDAPROTO_MAX_NAME + 4];
};

// The local server's exit code for a failure's details: 0 while it runs or when there is none.
DWORD EndedServerExitCode(const xeda_connection* pConnection);
