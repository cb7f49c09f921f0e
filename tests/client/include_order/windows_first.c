/* <windows.h> before xedaclient.h, in C. */
#include <windows.h>

#include "xedaclient.h"

int32_t XedaWindowsFirstC(xeda_connection* pConnection, char* szMessage, uint32_t cbMessage)
{
    return xeda_format_message(pConnection, 1, szMessage, cbMessage);
}
