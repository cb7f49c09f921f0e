// A driver whose entry points keep C++ linkage: each compiler exports them under its own
// decorated names, which the server never looks up.
#include <windows.h>

namespace decorated
{

__declspec(dllexport) int __cdecl IniXEDADrvLib()
{
    return 0;
}
__declspec(dllexport) int __cdecl CleanXEDADrvLib()
{
    return 0;
}
__declspec(dllexport) int __cdecl XEDADRV_Call(const char*, int, char** ppszResult)
{
    *ppszResult = nullptr;
    return 0;
}
__declspec(dllexport) int __cdecl XEDADRV_GetLastErr()
{
    return 0;
}
__declspec(dllexport) const char* __cdecl XEDADRV_GetErrInfo(int)
{
    return nullptr;
}
__declspec(dllexport) int __cdecl XEDADRV_Free(char*)
{
    return 0;
}
__declspec(dllexport) const char* __cdecl XEDADRV_GetXEDATagName(int)
{
    return nullptr;
}
__declspec(dllexport) int __cdecl XEDADRV_GetXEDATagConst(const char*)
{
    return 0;
}

} // namespace decorated
