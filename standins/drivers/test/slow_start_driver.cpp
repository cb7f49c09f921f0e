// A driver library that takes three seconds to load, so that a service instance that binds it
// stays start pending that long. It exports no entry point.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH)
        Sleep(3000);
    return TRUE;
}
