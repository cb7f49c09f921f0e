// The stand-in plus library's interface for drivers.
#pragma once

#ifndef XEDA_PLUS_API
#define XEDA_PLUS_API __declspec(dllimport)
#endif

// Sends the first cbBuffer bytes of pBuffer to the server's client as a callback message and
// waits for the client's answer, which arrives in pBuffer. 0 on an answer, -1 without one.
extern "C" XEDA_PLUS_API long __cdecl XEDAPlus_CallClient(void* pBuffer, unsigned long cbBuffer);

// Asks the server's client a question during a driver call. The callback message is a
// whole pipe message of class "XEDA_Callback", with szMethod as its method and szText at
// offset 146; the client answers with a message of the same class whose text at offset 146
// comes back in szAnswer, cut to cchAnswer - 1 characters. The answer's length, or -1 when
// no answer came (szAnswer is then empty).
extern "C" XEDA_PLUS_API long __cdecl XEDAPlus_Ask(const char* szMethod, const char* szText, char* szAnswer,
                                                    unsigned long cchAnswer);
