/* xedaclient.h before <windows.h>, in C. */
#include "xedaclient.h"

#include <windows.h>

int32_t XedaHeaderFirstC(xeda_connection* pConnection, char* szMessage, uint32_t cbMessage)
{
    return xeda_format_message(pConnection, 1, szMessage, cbMessage);
}
