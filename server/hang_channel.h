// A local server's channel for hang dumps (hang_dump_channel.h): only the client connected on
// the main pipe gets one.
#pragma once

#include <windows.h>

// Makes the channel beside pipe nPipe as the first instance of its name, with the main pipe's
// security, and serves it on a thread of its own. A channel that cannot be had is reported once,
// and the server serves as before.
void StartHangChannel(int nPipe, SECURITY_ATTRIBUTES* pSecurity);

// The process of the client connected on the main pipe.
void NoteConnectedClient(DWORD dwProcessId);
