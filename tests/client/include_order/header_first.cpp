// xedaclient.h before <windows.h>: the wrapper's FormatMessage is called after the platform's
// macro of that name is defined.
#include "xedaclient.h"

#include <windows.h>

int32_t XedaHeaderFirstCpp(xeda::Connection& connection, std::string& message)
{
    return connection.FormatMessage(1, message);
}
