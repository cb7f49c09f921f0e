// The stand-in plus library's interface for drivers.
#pragma once

// Sends the first cbBuffer bytes of pBuffer to the server's client as a callback message and
// waits for the client's answer, which arrives in pBuffer. 0 on an answer, -1 without one.
extern "C" __declspec(dllimport) long __cdecl XEDAPlus_CallClient(void* pBuffer, unsigned long cbBuffer);
