// The test drivers' heap blocks: through the C runtime in a build by our compiler (msvcrt.dll's
// malloc and free), on the process's heap in a build in MSVC mode, which has no runtime of its own.
#pragma once

#include <windows.h>

#include <stdlib.h>

inline char* Allocate(size_t cb)
{
#ifdef _MSC_VER
    return static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, cb));
#else
    return static_cast<char*>(malloc(cb));
#endif
}

inline void Release(void* p)
{
#ifdef _MSC_VER
    HeapFree(GetProcessHeap(), 0, p);
#else
    free(p);
#endif
}
