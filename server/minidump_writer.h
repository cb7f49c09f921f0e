// dbghelp's MiniDumpWriteDump, for the server's fault dumps and the validator's dumps of a
// driver's process.
#pragma once

#include <windows.h>

#include <dbghelp.h>

typedef BOOL(WINAPI* MiniDumpWriteDumpFunction)(HANDLE, DWORD, HANDLE, MINIDUMP_TYPE, PMINIDUMP_EXCEPTION_INFORMATION,
                                                 PMINIDUMP_USER_STREAM_INFORMATION, PMINIDUMP_CALLBACK_INFORMATION);

// What both write: the threads' stacks and the modules, and each thread's times and state.
const MINIDUMP_TYPE c_miniDumpType = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo);

// MiniDumpWriteDump of dbghelp.dll from the system folder, loaded at the first call and kept;
// null when it cannot be loaded.
MiniDumpWriteDumpFunction LoadMiniDumpWriteDump();
