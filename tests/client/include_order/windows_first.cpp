// <windows.h> before xedaclient.h: the wrapper is declared while the platform's FormatMessage
// macro is defined.
#include <windows.h>

#include "xedaclient.h"

int32_t XedaWindowsFirstCpp(xeda::Connection& connection, std::string& message)
{
    return connection.FormatMessage(1, message);
}
