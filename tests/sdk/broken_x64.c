/* A driver built for 64-bit x86, which the server, a 32-bit program, cannot load. */
#include "xedadrv.h"

int XEDADRV_CDECL IniXEDADrvLib(void)
{
    return 0;
}
