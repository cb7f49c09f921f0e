// A thread of the test drivers and the validator's broken drivers that a driver call waits for.
#pragma once

#include "handle_owner.h"

#include <windows.h>

// Runs pfnStart(pArgument) on a new thread and waits for its end; nothing when no thread starts.
// Kept out of the entry points, so that their frames stay as they were with no owner in them.
inline void RunOnThreadAndWait(LPTHREAD_START_ROUTINE pfnStart, LPVOID pArgument)
{
    KernelHandle thread(CreateThread(nullptr, 0, pfnStart, pArgument, 0, nullptr));
    if (thread)
        WaitForSingleObject(thread.Get(), INFINITE);
}
