// <windows.h> before xedaclient.h: the wrapper is declared while the platform's FormatMessage
// and OpenService macros are defined.
#include <windows.h>

#include "xedaclient.h"

int32_t XedaWindowsFirstCpp(xeda::Connection& connection, std::string& message)
{
    return connection.FormatMessage(1, message);
}

int32_t XedaWindowsFirstCppService(xeda::Connection& connection)
{
    return connection.OpenService(1, "XEDA_Sample", "C:\\Drivers", 14);
}
