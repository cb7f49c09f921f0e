// xedaclient.h before <windows.h>: the wrapper's FormatMessage and OpenService are called after
// the platform's macros of those names are defined.
#include "xedaclient.h"

#include <windows.h>

int32_t XedaHeaderFirstCpp(xeda::Connection& connection, std::string& message)
{
    return connection.FormatMessage(1, message);
}

int32_t XedaHeaderFirstCppService(xeda::Connection& connection)
{
    return connection.OpenService(1, "XEDA_Sample", "C:\\Drivers", 14);
}
