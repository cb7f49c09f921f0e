// A driver library whose initialisation refuses, so that loading it fails.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    return dwReason == DLL_PROCESS_ATTACH ? FALSE : TRUE;
}
