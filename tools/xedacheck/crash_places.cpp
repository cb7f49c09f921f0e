// The records of where the driver's code and the modules it touched lie: see crash_places.h.
#include "crash_places.h"

#include <stdio.h>
#include <string.h>

namespace crash_places
{
namespace
{

// The loader's notification, as the system documents it for LdrRegisterDllNotification.
struct CountedText
{
    USHORT cbLength;
    USHORT cbMaximum;
    const WCHAR* pwsz;
};
struct LoaderEvent
{
    ULONG ulFlags;
    const CountedText* pFullName;
    const CountedText* pBaseName;
    BYTE* pBase;
    ULONG cbImage;
};
const ULONG c_ulLoaded = 1;
const ULONG c_ulUnloaded = 2;
typedef VOID(CALLBACK* LoaderCallback)(ULONG ulReason, const LoaderEvent* pEvent, PVOID pContext);
typedef LONG(NTAPI* RegisterFunction)(ULONG ulFlags, LoaderCallback pfnCallback, PVOID pContext, PVOID* ppCookie);
typedef LONG(NTAPI* UnregisterFunction)(PVOID pCookie);

struct Range
{
    BYTE* pBase;
    size_t cb;
    char szModule[64];
    char szAction[160]; // what released it
    bool bByUnload;
    bool bForeign; // a call freed a module that the driver had not loaded
    bool bTaken;   // TakeForeignFree has given it
    bool bReserved;
};

const size_t c_cRanges = 32;
const size_t c_cLoaded = 64;
Range g_aRanges[c_cRanges]; // a ring: the oldest gives way
size_t g_nNextRange = 0;
BYTE* g_apLoadedByDriver[c_cLoaded];
char g_szAction[256];
bool g_bInAction = false;
bool g_bUnload = false;
BYTE* g_pDriver = nullptr;
size_t g_cbDriver = 0;
char g_szDriver[64];
PVOID g_pCookie = nullptr;

void Copy(char* szTo, size_t cchTo, const char* szFrom)
{
    snprintf(szTo, cchTo, "%s", szFrom);
}

size_t ImageSize(const BYTE* pBase)
{
    const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew)->OptionalHeader.SizeOfImage;
}

// The exported functions that begin nearest below and above rva; null where there is none.
void NearestExports(const BYTE* pBase, DWORD rva, const char** pszBelow, const char** pszAbove)
{
    *pszBelow = *pszAbove = nullptr;
    const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
    const IMAGE_DATA_DIRECTORY& directory = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew)
                                                ->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0)
        return;
    const IMAGE_EXPORT_DIRECTORY* pExports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(pBase + directory.VirtualAddress);
    const DWORD* aFunctions = reinterpret_cast<const DWORD*>(pBase + pExports->AddressOfFunctions);
    const DWORD* aNames = reinterpret_cast<const DWORD*>(pBase + pExports->AddressOfNames);
    const WORD* aOrdinals = reinterpret_cast<const WORD*>(pBase + pExports->AddressOfNameOrdinals);
    DWORD rvaBelow = 0, rvaAbove = MAXDWORD;
    for (DWORD i = 0; i < pExports->NumberOfNames; ++i)
    {
        DWORD rvaFunction = aFunctions[aOrdinals[i]];
        const char* szName = reinterpret_cast<const char*>(pBase + aNames[i]);
        if (rvaFunction <= rva && rvaFunction >= rvaBelow)
        {
            rvaBelow = rvaFunction;
            *pszBelow = szName;
        }
        else if (rvaFunction > rva && rvaFunction < rvaAbove)
        {
            rvaAbove = rvaFunction;
            *pszAbove = szName;
        }
    }
}

bool LoadedByDriver(BYTE* pBase, bool bForget)
{
    for (BYTE*& pLoaded : g_apLoadedByDriver)
        if (pLoaded == pBase)
        {
            if (bForget)
                pLoaded = nullptr;
            return true;
        }
    return false;
}

VOID CALLBACK OnLoaderEvent(ULONG ulReason, const LoaderEvent* pEvent, PVOID)
{
    if (!g_bInAction || !pEvent)
        return;
    if (ulReason == c_ulLoaded)
    {
        for (BYTE*& pLoaded : g_apLoadedByDriver)
            if (!pLoaded)
            {
                pLoaded = pEvent->pBase;
                break;
            }
        return;
    }
    if (ulReason != c_ulUnloaded)
        return;
    Range& range = g_aRanges[g_nNextRange];
    g_nNextRange = (g_nNextRange + 1) % c_cRanges;
    range = Range();
    range.pBase = pEvent->pBase;
    range.cb = pEvent->cbImage;
    if (pEvent->pBaseName)
        WideCharToMultiByte(CP_ACP, 0, pEvent->pBaseName->pwsz, pEvent->pBaseName->cbLength / sizeof(WCHAR),
                            range.szModule, sizeof range.szModule - 1, nullptr, nullptr);
    Copy(range.szAction, sizeof range.szAction, g_szAction);
    range.bByUnload = g_bUnload;
    range.bForeign = !LoadedByDriver(pEvent->pBase, true) && !g_bUnload;
}

} // namespace

bool Watch()
{
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    auto pfnRegister = reinterpret_cast<RegisterFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(hNtdll, "LdrRegisterDllNotification")));
    return pfnRegister && pfnRegister(0, OnLoaderEvent, nullptr, &g_pCookie) == 0;
}

void Unwatch()
{
    auto pfnUnregister = reinterpret_cast<UnregisterFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrUnregisterDllNotification")));
    if (pfnUnregister && g_pCookie)
        pfnUnregister(g_pCookie);
    g_pCookie = nullptr;
}

Action::Action(const char* szWhat, bool bUnload)
    : m_bOuterInAction(g_bInAction), m_bOuterUnload(g_bUnload)
{
    Copy(m_szOuter, sizeof m_szOuter, g_szAction);
    Copy(g_szAction, sizeof g_szAction, szWhat);
    g_bUnload = bUnload;
    g_bInAction = true;
}

Action::~Action()
{
    Copy(g_szAction, sizeof g_szAction, m_szOuter);
    g_bUnload = m_bOuterUnload;
    g_bInAction = m_bOuterInAction;
}

void SetDriverImage(HMODULE hModule)
{
    g_pDriver = reinterpret_cast<BYTE*>(hModule);
    g_cbDriver = hModule ? ImageSize(g_pDriver) : 0;
    char szPath[MAX_PATH] = "";
    if (hModule)
        GetModuleFileNameA(hModule, szPath, sizeof szPath);
    const char* szName = strrchr(szPath, '\\');
    Copy(g_szDriver, sizeof g_szDriver, szName ? szName + 1 : szPath);
}

void ModuleOffset(const void* pAddress, char* szText, size_t cchText)
{
    HMODULE hModule = nullptr;
    char szPath[MAX_PATH] = "";
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(pAddress), &hModule) ||
        !GetModuleFileNameA(hModule, szPath, sizeof szPath))
    {
        Copy(szText, cchText, "outside any module");
        return;
    }
    const char* szName = strrchr(szPath, '\\');
    snprintf(szText, cchText, "in %s+0x%lx", szName ? szName + 1 : szPath,
             static_cast<unsigned long>(static_cast<const BYTE*>(pAddress) - reinterpret_cast<BYTE*>(hModule)));
}

Place Describe(const void* pAddress, char* szText, size_t cchText)
{
    const BYTE* pb = static_cast<const BYTE*>(pAddress);
    // The newest range first: an address may have been released more than once.
    for (size_t i = 0; i < c_cRanges; ++i)
    {
        const Range& range = g_aRanges[(g_nNextRange + c_cRanges - 1 - i) % c_cRanges];
        if (!range.pBase || pb < range.pBase || pb >= range.pBase + range.cb)
            continue;
        snprintf(szText, cchText, "in memory that %s released (%s+0x%lx)", range.szAction, range.szModule,
                 static_cast<unsigned long>(pb - range.pBase));
        return range.bByUnload ? Place::ReleasedByUnload : range.bForeign ? Place::FreedByCall : Place::Elsewhere;
    }
    if (g_pDriver && pb >= g_pDriver && pb < g_pDriver + g_cbDriver)
    {
        snprintf(szText, cchText, "in the driver's image (%s+0x%lx)", g_szDriver,
                 static_cast<unsigned long>(pb - g_pDriver));
        return Place::DriverImage;
    }
    // The heap's code lies in ntdll.dll, among the exported heap functions: an address between
    // two exports, one of which is a heap function, lies in it (its own helpers are not exported).
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    const BYTE* pNtdll = reinterpret_cast<const BYTE*>(hNtdll);
    if (hNtdll && pb >= pNtdll && pb < pNtdll + ImageSize(pNtdll))
    {
        const char *szBelow = nullptr, *szAbove = nullptr;
        NearestExports(pNtdll, static_cast<DWORD>(pb - pNtdll), &szBelow, &szAbove);
        const char* szExport = szBelow && strstr(szBelow, "Heap") ? szBelow : szAbove && strstr(szAbove, "Heap") ? szAbove : nullptr;
        if (szExport)
        {
            snprintf(szText, cchText, "in the heap's code (ntdll.dll+0x%lx, beside %s)",
                     static_cast<unsigned long>(pb - pNtdll), szExport);
            return Place::HeapCode;
        }
    }
    ModuleOffset(pAddress, szText, cchText);
    return Place::Elsewhere;
}

bool TakeForeignFree(char* szModule, size_t cchModule, char* szCall, size_t cchCall, const void** ppBase)
{
    for (Range& range : g_aRanges)
        if (range.pBase && range.bForeign && !range.bTaken)
        {
            range.bTaken = true;
            Copy(szModule, cchModule, range.szModule);
            Copy(szCall, cchCall, range.szAction);
            *ppBase = range.pBase;
            return true;
        }
    return false;
}

void ReserveReleased()
{
    for (Range& range : g_aRanges)
        if (range.pBase && range.bByUnload && !range.bReserved)
            range.bReserved = VirtualAlloc(range.pBase, range.cb, MEM_RESERVE, PAGE_NOACCESS) == range.pBase;
}

void GiveBackReserved()
{
    for (Range& range : g_aRanges)
        if (range.bReserved)
        {
            VirtualFree(range.pBase, 0, MEM_RELEASE);
            range.bReserved = false;
        }
}

} // namespace crash_places
