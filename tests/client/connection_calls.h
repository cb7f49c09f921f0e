// What the client tests read from and ask of a connection, in one place: its last failure as a
// sentence and as numbers, an Invoke's result as a string, and its server's process id.
#pragma once

#include "xedaclient.h"

#include <string>

namespace xeda_test
{

inline std::string ErrorTextOf(const xeda_connection* pConnection)
{
    char szText[1024] = "";
    xeda_error_text(pConnection, szText, sizeof szText);
    return szText;
}

inline xeda_error_info LastErrorOf(const xeda_connection* pConnection)
{
    xeda_error_info info = {};
    xeda_last_error(pConnection, &info);
    return info;
}

inline int32_t InvokeOn(xeda_connection* pConnection, const char* szInstruction, std::string& result)
{
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    int32_t nResult = xeda_invoke(pConnection, szInstruction, nullptr, nullptr, szResult, sizeof szResult);
    result = szResult;
    return nResult;
}

inline uint32_t ServerProcessOf(const xeda_connection* pConnection)
{
    uint32_t dwProcessId = 0;
    xeda_server_process(pConnection, &dwProcessId, nullptr);
    return dwProcessId;
}

} // namespace xeda_test
