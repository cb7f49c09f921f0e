// Stand-in for the plus library: it holds the pointer through which the driver side reaches
// the server's callback channel.
#define XEDA_PLUS_API
#include "XEDASVR_Server.h"

c_XEDASVR_Callback* c_XEDAPlus_Callback::m_pCallback = nullptr;

extern "C" long __cdecl XEDAPlus_CallClient(void* pBuffer, unsigned long cbBuffer)
{
    c_XEDASVR_Callback* pCallback = c_XEDAPlus_Callback::m_pCallback;
    return pCallback ? pCallback->Call(pBuffer, cbBuffer) : -1;
}
