// Addresses placed in their modules, and the stack walk that finds the driver's frame below a
// call into a system library.
#include "fault_place.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// What a report names of an image, read from its PE header.
struct ImageFacts
{
    DWORD dwTimeStamp;
    DWORD cbImage;
    DWORD cbHeaders;
};

HMODULE g_hDriver = nullptr;
ImageFacts g_driver;

// A copy of cb bytes of this process at pAddress. The witness runs inside the guard's exception
// handler, where a fault is no longer the guard's to take: a driver may have made its header or
// code pages inaccessible, and then the copy fails where a plain read would fault.
bool CopyOwnMemory(const void* pAddress, void* pCopy, SIZE_T cb)
{
    SIZE_T cbCopied = 0;
    return ReadProcessMemory(GetCurrentProcess(), pAddress, pCopy, cb, &cbCopied) && cbCopied == cb;
}

bool ReadImageFacts(const void* pBase, ImageFacts& facts)
{
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS nt;
    if (!CopyOwnMemory(pBase, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !CopyOwnMemory(static_cast<const BYTE*>(pBase) + dos.e_lfanew, &nt, sizeof nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE)
        return false;
    facts = {nt.FileHeader.TimeDateStamp, nt.OptionalHeader.SizeOfImage, nt.OptionalHeader.SizeOfHeaders};
    return true;
}

// A return address is preceded by a call: E8 rel32, or FF /2 with 0 to 5 bytes of address.
bool FollowsCall(const BYTE* pReturn)
{
    const int c_cbLongestCall = 7;
    BYTE abBefore[c_cbLongestCall];
    if (!CopyOwnMemory(pReturn - c_cbLongestCall, abBefore, sizeof abBefore))
        return false;
    const BYTE* pEnd = abBefore + c_cbLongestCall;
    if (pEnd[-5] == 0xE8)
        return true;
    const int c_acbCallBytes[] = {2, 3, 4, 6, 7};
    for (int cbOperand : c_acbCallBytes)
        if (pEnd[-cbOperand] == 0xFF && ((pEnd[-cbOperand + 1] >> 3) & 7) == 2)
            return true;
    return false;
}

// A stack's slots, copied a block at a time: a context's stack pointer is the driver's to spoil.
class StackSlots
{
public:
    bool Read(const DWORD_PTR* pSlot, DWORD_PTR& dwValue)
    {
        const DWORD_PTR dwSlot = reinterpret_cast<DWORD_PTR>(pSlot);
        const DWORD_PTR dwBlock = dwSlot & ~static_cast<DWORD_PTR>(sizeof m_adwBlock - 1);
        if (dwBlock != m_dwBlock || !m_bCopied)
        {
            m_dwBlock = dwBlock;
            m_bCopied = CopyOwnMemory(reinterpret_cast<const void*>(dwBlock), m_adwBlock, sizeof m_adwBlock);
        }
        if (!m_bCopied)
            return false;
        dwValue = m_adwBlock[(dwSlot - dwBlock) / sizeof(DWORD_PTR)];
        return true;
    }

private:
    // Small: the witness may run on what is left of an overflowed stack.
    DWORD_PTR m_adwBlock[128];
    DWORD_PTR m_dwBlock = 0;
    bool m_bCopied = false;
};

} // namespace

void NoteDriverModule(HMODULE hModule)
{
    // Read once, at the load: later the driver may have made its header inaccessible.
    g_hDriver = hModule && ReadImageFacts(hModule, g_driver) ? hModule : nullptr;
}

bool InDriver(DWORD_PTR dwAddress)
{
    return g_hDriver && dwAddress - reinterpret_cast<DWORD_PTR>(g_hDriver) < g_driver.cbImage;
}

void PlaceAddress(const void* pAddress, ModulePlace& place)
{
    place = {};
    place.dwAddress = reinterpret_cast<DWORD_PTR>(pAddress);
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(pAddress, &region, sizeof region) != sizeof region || region.Type != MEM_IMAGE)
        return;
    char szPath[MAX_PATH];
    DWORD cchPath = GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), szPath, sizeof szPath);
    if (cchPath == 0 || cchPath >= sizeof szPath)
        return;
    const char* pName = szPath;
    for (const char* p = szPath; *p; ++p)
        if (*p == '\\' || *p == '/')
            pName = p + 1;
    place.bInModule = true;
    snprintf(place.szModule, sizeof place.szModule, "%s", pName);
    place.dwOffset = static_cast<DWORD>(place.dwAddress - reinterpret_cast<DWORD_PTR>(region.AllocationBase));
    // The driver's as read at its load; another image's stay zero when its header is unreadable.
    ImageFacts image = {};
    if (g_hDriver && region.AllocationBase == g_hDriver)
        image = g_driver;
    else
        ReadImageFacts(region.AllocationBase, image);
    place.dwTimeStamp = image.dwTimeStamp;
    place.cbImage = image.cbImage;
}

const void* CurrentStackBase()
{
    const void* pStackBase;
    __asm__("movl %%fs:4, %0" : "=r"(pStackBase));
    return pStackBase;
}

bool FindDriverFrame(const CONTEXT& context, const void* pStackBase, ModulePlace& place)
{
    if (!g_hDriver)
        return false;
    const BYTE* pImage = reinterpret_cast<const BYTE*>(g_hDriver);
    // Far enough in for the call's bytes to lie inside the image.
    const BYTE* pCodeStart = pImage + g_driver.cbHeaders + 8;
    const BYTE* pCodeEnd = pImage + g_driver.cbImage;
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
    StackSlots slots;
    DWORD_PTR dwCaller = 0;
    DWORD_PTR dwReturn = 0;
    const DWORD_PTR* pFrame = reinterpret_cast<const DWORD_PTR*>(context.Ebp);
    while ((reinterpret_cast<DWORD_PTR>(pFrame) & 3) == 0 && pFrame >= pLowest && pFrame + 2 <= pEnd &&
           slots.Read(pFrame, dwCaller) && slots.Read(pFrame + 1, dwReturn))
    {
        if (isDriverReturn(dwReturn))
        {
            PlaceAddress(reinterpret_cast<const void*>(dwReturn), place);
            return place.bInModule;
        }
        const DWORD_PTR* pCaller = reinterpret_cast<const DWORD_PTR*>(dwCaller);
        if (pCaller <= pFrame)
            break;
        pFrame = pCaller;
    }
    // Then every slot, for code that keeps no frame pointer.
    for (const DWORD_PTR* pSlot = pLowest; pSlot < pEnd && slots.Read(pSlot, dwReturn); ++pSlot)
        if (isDriverReturn(dwReturn))
        {
            PlaceAddress(reinterpret_cast<const void*>(dwReturn), place);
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
