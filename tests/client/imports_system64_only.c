/* A driver that imports a library that lies only in the 64-bit system folder: the 32-bit
   server's loader, whose system folder is the WOW64 one, does not find it. */
__declspec(dllimport) void Wow64LdrpInitialize(void* pContext);

__declspec(dllexport) void XEDA_UsesSystem64OnlyLibrary(void)
{
    Wow64LdrpInitialize(0);
}
