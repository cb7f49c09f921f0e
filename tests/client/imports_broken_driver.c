/* A library whose one import of our own is there, the broken driver
   XEDA_Broken_ImportsMissingDll.dll, and imports one that is not: what the server's loader
   misses is one step down. */
__declspec(dllimport) int XEDADRV_GetLastErr(void);

__declspec(dllexport) int XEDA_CallsThroughBrokenDriver(void)
{
    return XEDADRV_GetLastErr();
}
