// Addresses placed in their modules, and the stack walk that finds the driver's frame below a
// call into a system library.
#include "fault_place.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

HMODULE g_hDriver = nullptr;

const IMAGE_NT_HEADERS* ImageHeaders(const void* pBase)
{
    const IMAGE_DOS_HEADER* pDos = static_cast<const IMAGE_DOS_HEADER*>(pBase);
    if (pDos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    const IMAGE_NT_HEADERS* pNt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(static_cast<const BYTE*>(pBase) + pDos->e_lfanew);
    return pNt->Signature == IMAGE_NT_SIGNATURE ? pNt : nullptr;
}

// A return address is preceded by a call: E8 rel32, or FF /2 with 0 to 5 bytes of address.
bool FollowsCall(const BYTE* pReturn)
{
    if (pReturn[-5] == 0xE8)
        return true;
    const int c_acbCallBytes[] = {2, 3, 4, 6, 7};
    for (int cbOperand : c_acbCallBytes)
        if (pReturn[-cbOperand] == 0xFF && ((pReturn[-cbOperand + 1] >> 3) & 7) == 2)
            return true;
    return false;
}

} // namespace

void NoteDriverModule(HMODULE hModule)
{
    g_hDriver = hModule;
}

bool InDriver(DWORD_PTR dwAddress)
{
    const IMAGE_NT_HEADERS* pHeaders = g_hDriver ? ImageHeaders(g_hDriver) : nullptr;
    return pHeaders && dwAddress - reinterpret_cast<DWORD_PTR>(g_hDriver) < pHeaders->OptionalHeader.SizeOfImage;
}

void PlaceAddress(const void* pAddress, ModulePlace& place)
{
    place = {};
    place.dwAddress = reinterpret_cast<DWORD_PTR>(pAddress);
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(pAddress, &region, sizeof region) != sizeof region || region.Type != MEM_IMAGE)
        return;
    const IMAGE_NT_HEADERS* pHeaders = ImageHeaders(region.AllocationBase);
    char szPath[MAX_PATH];
    DWORD cchPath = GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), szPath, sizeof szPath);
    if (!pHeaders || cchPath == 0 || cchPath >= sizeof szPath)
        return;
    const char* pName = szPath;
    for (const char* p = szPath; *p; ++p)
        if (*p == '\\' || *p == '/')
            pName = p + 1;
    place.bInModule = true;
    snprintf(place.szModule, sizeof place.szModule, "%s", pName);
    place.dwOffset = static_cast<DWORD>(place.dwAddress - reinterpret_cast<DWORD_PTR>(region.AllocationBase));
    place.dwTimeStamp = pHeaders->FileHeader.TimeDateStamp;
    place.cbImage = pHeaders->OptionalHeader.SizeOfImage;
}

const void* CurrentStackBase()
{
    const void* pStackBase;
    __asm__("movl %%fs:4, %0" : "=r"(pStackBase));
    return pStackBase;
}

bool FindDriverFrame(const CONTEXT& context, const void* pStackBase, ModulePlace& place)
{
    const IMAGE_NT_HEADERS* pHeaders = g_hDriver ? ImageHeaders(g_hDriver) : nullptr;
    if (!pHeaders)
        return false;
    const BYTE* pImage = reinterpret_cast<const BYTE*>(g_hDriver);
    // Far enough in for the call's bytes to lie inside the image.
    const BYTE* pCodeStart = pImage + pHeaders->OptionalHeader.SizeOfHeaders + 8;
    const BYTE* pCodeEnd = pImage + pHeaders->OptionalHeader.SizeOfImage;
    auto isDriverReturn = [&](DWORD_PTR dwValue) {
        const BYTE* pValue = reinterpret_cast<const BYTE*>(dwValue);
        return pValue >= pCodeStart && pValue < pCodeEnd && FollowsCall(pValue);
    };
    const DWORD_PTR* pLowest = reinterpret_cast<const DWORD_PTR*>(context.Esp & ~3u);
    const DWORD_PTR* pEnd = static_cast<const DWORD_PTR*>(pStackBase);
    // First the frame-pointer chain (each frame: the caller's frame pointer, then the return
    // address), as a debugger walks it: the stack below a system library's frames may still hold
    // return addresses of calls that have returned. Each frame lies within the stack, above the
    // last.
    const DWORD_PTR* pFrame = reinterpret_cast<const DWORD_PTR*>(context.Ebp);
    while ((reinterpret_cast<DWORD_PTR>(pFrame) & 3) == 0 && pFrame >= pLowest && pFrame + 2 <= pEnd)
    {
        if (isDriverReturn(pFrame[1]))
        {
            PlaceAddress(reinterpret_cast<const void*>(pFrame[1]), place);
            return place.bInModule;
        }
        const DWORD_PTR* pCaller = reinterpret_cast<const DWORD_PTR*>(pFrame[0]);
        if (pCaller <= pFrame)
            break;
        pFrame = pCaller;
    }
    // Then every slot, for code that keeps no frame pointer.
    for (const DWORD_PTR* pSlot = pLowest; pSlot < pEnd; ++pSlot)
        if (isDriverReturn(*pSlot))
        {
            PlaceAddress(reinterpret_cast<const void*>(*pSlot), place);
            return place.bInModule;
        }
    return false;
}

void Append(char* szText, size_t cbText, const char* szFormat, ...)
{
    size_t cchText = strlen(szText);
    if (cchText + 1 >= cbText)
        return;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szText + cchText, cbText - cchText, szFormat, args);
    va_end(args);
}

void AppendPlace(char* szText, size_t cbText, const ModulePlace& place)
{
    if (!place.bInModule)
        Append(szText, cbText, "0x%08lX", static_cast<unsigned long>(place.dwAddress));
    else if (InDriver(place.dwAddress))
        Append(szText, cbText, "%s+0x%lX [%08lX %lX]", place.szModule, place.dwOffset, place.dwTimeStamp,
               place.cbImage);
    else
        Append(szText, cbText, "%s+0x%lX", place.szModule, place.dwOffset);
}
