// Stand-in for the plus library: it holds the pointer through which the driver side reaches
// the server's callback channel, and builds the callback messages that drivers send. Built
// in MSVC mode, it calls the server's Call through the vtable (slot 0, thiscall) as the real
// library does.
#define XEDA_PLUS_API __declspec(dllexport)
#include "xeda_plus14.h"

#include "xedadrv.h"

#include <string.h>

c_XEDASVR_Callback* c_XEDAPlus_Callback::m_pCallback = nullptr;

namespace
{

void CopyText(char* pField, size_t cbField, const char* szText)
{
    size_t cchText = strnlen(szText, cbField - 1);
    memcpy(pField, szText, cchText);
    pField[cchText] = '\0';
}

} // namespace

extern "C" long __cdecl XEDAPlus_CallClient(void* pBuffer, unsigned long cbBuffer)
{
    c_XEDASVR_Callback* pCallback = c_XEDAPlus_Callback::m_pCallback;
    return pCallback ? pCallback->Call(pBuffer, cbBuffer) : -1;
}

extern "C" long __cdecl XEDAPlus_Ask(const char* szMethod, const char* szText, char* szAnswer,
                                      unsigned long cchAnswer)
{
    if (!szAnswer || cchAnswer == 0)
        return -1;
    szAnswer[0] = '\0';

    PipeMessage message;
    memset(&message, 0, sizeof message);
    CopyText(message.szClass, sizeof message.szClass, "XEDA_Callback");
    CopyText(message.szMethod, sizeof message.szMethod, szMethod);
    CopyText(message.invoke.szInstruction, sizeof message.invoke.szInstruction, szText);
    // The whole record goes out: the answer may fill no more than the message sent.
    if (XEDAPlus_CallClient(&message, sizeof message) != 0)
        return -1;

    size_t cchMax = cchAnswer - 1 < XEDAPROTO_MAX_RESULT ? cchAnswer - 1 : XEDAPROTO_MAX_RESULT;
    CopyText(szAnswer, cchMax + 1, message.invoke.szInstruction);
    return static_cast<long>(strlen(szAnswer));
}
