// The system-information banner and the closing key wait of the console modes.
#include "XEDASVR.h"

#include "handle_owner.h"

#include <conio.h>
#include <cpuid.h>
#include <stdio.h>
#include <string.h>
#include <x86intrin.h>

namespace
{

const char c_szVersion[] = "1.4.14.9";
const char c_szNotice[] = "Copyright (C) Quendo. All rights reserved.";
const char c_szRule[] = " ------------------------------------------------------------- \n";
// Each value line fills this width: 26 characters of label, the value padded to 36, and one blank.
// The notice is centred in the same 63.
const int c_nLineWidth = 63;
const DWORD c_dwBenchmarkMs = 50;
const double c_dMegabyte = 1048576.0;

// Bright white on cyan.
const WORD c_wBannerAttribute =
    BACKGROUND_GREEN | BACKGROUND_BLUE | FOREGROUND_INTENSITY | FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;

// Size of every text field and value buffer here. The functions receive them as plain char
// pointers, where sizeof would give the pointer's size, so they bound their writes with this
// constant.
const size_t c_cchValue = 128;
typedef char ValueText[c_cchValue];

// Real-time process class and highest thread priority around the frequency measurement. A
// priority that could not be kept or raised is left alone.
class c_PriorityBoost
{
public:
    // Saves each old priority before changing it and notes success separately for class and
    // thread, so Restore undoes just what took effect. A second Raise without a Restore between
    // them would save the raised values as the old ones.
    void Raise()
    {
        m_dwClass = GetPriorityClass(GetCurrentProcess());
        // A class of 0 means that the query failed; without a value to go back to, the class is
        // not raised.
        m_bClassRaised = m_dwClass != 0 && SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
        m_nThreadPriority = GetThreadPriority(GetCurrentThread());
        m_bThreadRaised = m_nThreadPriority != THREAD_PRIORITY_ERROR_RETURN &&
                          SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    }

    // May be called at any time: without a preceding Raise both flags are false and nothing
    // happens, which lets the banner loop call it after each printed line.
    void Restore()
    {
        if (m_bThreadRaised)
            SetThreadPriority(GetCurrentThread(), m_nThreadPriority);
        if (m_bClassRaised)
            SetPriorityClass(GetCurrentProcess(), m_dwClass);
        m_bThreadRaised = m_bClassRaised = false;
    }

private:
    DWORD m_dwClass = 0;
    int m_nThreadPriority = 0;
    bool m_bClassRaised = false;
    bool m_bThreadRaised = false;
};

// Gathered once by ShowSystemBanner and shared by all value functions. It starts zeroed, and an OS
// text that is still empty afterwards means that its line is left out.
struct BannerFacts
{
    SYSTEM_INFO system;
    MEMORYSTATUS memory;
    ValueText szOsName;
    ValueText szEdition;
    ValueText szServicePack;
    c_PriorityBoost boost; // raised for the frequency line, restored once that line is out
};

struct OsNameRow
{
    DWORD dwPlatform;
    int nMajor;           // -1: any
    int nMinor;           // -1: any
    bool bMajorOrLower;   // nMajor is the highest major version that matches
    const char* szName;
    const char* szMarks;  // the second character of the service-pack text that gives szEdition
    const char* szEdition;
};

// Searched from the top, first match wins. NT 3.51 matches the last row because 3 is not above 4;
// version 6.1 matches none, so the name stays empty and the whole operating-system block is
// dropped.
const OsNameRow c_aOsNames[] = {
    {VER_PLATFORM_WIN32s, -1, -1, false, "Microsoft Win32s", nullptr, nullptr},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 0, false, "Microsoft Windows 95", "CB", "OSR2"},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 10, false, "Microsoft Windows 98", "AB", "SE"},
    {VER_PLATFORM_WIN32_WINDOWS, 4, 90, false, "Microsoft Windows Millennium Edition", nullptr, nullptr},
    {VER_PLATFORM_WIN32_NT, 5, 1, false, "Microsoft Windows XP", nullptr, nullptr},
    {VER_PLATFORM_WIN32_NT, 5, 0, false, "Microsoft Windows 2000", nullptr, nullptr},
    {VER_PLATFORM_WIN32_NT, 4, -1, true, "Microsoft Windows NT", nullptr, nullptr},
};

bool Matches(const OsNameRow& os, const OSVERSIONINFOA& version)
{
    // Converted to int so that the comparisons with the table's signed numbers, where -1 stands
    // for any, stay signed.
    int nMajor = static_cast<int>(version.dwMajorVersion);
    int nMinor = static_cast<int>(version.dwMinorVersion);
    if (os.dwPlatform != version.dwPlatformId)
        return false;
    if (os.nMajor >= 0 && (os.bMajorOrLower ? nMajor > os.nMajor : nMajor != os.nMajor))
        return false;
    return os.nMinor < 0 || nMinor == os.nMinor;
}

struct ProductType
{
    const char* szValue;
    // Takes the major and the minor version, in that order: WINNT on 4.0 gives "Workstation 4.0".
    const char* szEditionFormat;
};

const ProductType c_aProductTypes[] = {
    {"WINNT", "Workstation %u.%u"},
    {"LANMANNT", "Server %u.%u"},
    {"SERVERNT", "Advanced Server %u.%u"},
};

// A key under HKEY_LOCAL_MACHINE opened for querying, or an empty owner.
RegistryKey OpenForQuery(const char* szSubKey)
{
    RegistryKey key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, szSubKey, 0, KEY_QUERY_VALUE, key.Put()) != ERROR_SUCCESS)
        key.Release();
    return key;
}

// The edition of an NT system that refused the extended version record, from its product type.
void ReadNtEdition(const OSVERSIONINFOA& version, char* szEdition)
{
    RegistryKey key = OpenForQuery("SYSTEM\\CurrentControlSet\\Control\\ProductOptions");
    if (!key)
        return;
    // One byte more than the query may fill, and zeroed: a registry string can be stored without
    // its terminator, and strcmp still finds an end. A value of more than 128 bytes fails the
    // query and leaves the edition empty.
    char szType[128 + 1] = {};
    DWORD cbType = 128;
    if (RegQueryValueExA(key.Get(), "ProductType", nullptr, nullptr, reinterpret_cast<BYTE*>(szType), &cbType) !=
        ERROR_SUCCESS)
        return;
    for (const ProductType& type : c_aProductTypes)
        if (strcmp(szType, type.szValue) == 0)
            snprintf(szEdition, c_cchValue, type.szEditionFormat, static_cast<unsigned>(version.dwMajorVersion),
                     static_cast<unsigned>(version.dwMinorVersion));
}

void ReadNtServicePack(const OSVERSIONINFOA& version, char* szServicePack)
{
    // Only the low word is shown as the build number.
    unsigned nBuild = version.dwBuildNumber & 0xFFFF;
    // For 6a the version record says just "Service Pack 6"; the presence of the hotfix key tells
    // the two apart, and no value is read from it. On 4.0 build 1381 with the key, the text is
    // "Service Pack 6a (Build 1381)".
    if (version.dwMajorVersion == 4 && strcmp(version.szCSDVersion, "Service Pack 6") == 0 &&
        OpenForQuery("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009").Valid())
        snprintf(szServicePack, c_cchValue, "Service Pack 6a (Build %u)", nBuild);
    else
        snprintf(szServicePack, c_cchValue, "%s (Build %u)", version.szCSDVersion, nBuild);
}

void ReadOsTexts(BannerFacts& facts)
{
    OSVERSIONINFOEXA version = {};
    version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
    bool bExtended = GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version));
    // The extended record begins with the fields of the basic one, so the same memory serves for a
    // second try with the smaller size. If that fails too, all texts stay empty.
    if (!bExtended)
    {
        version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        if (!GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&version)))
            return;
    }
    const OSVERSIONINFOA& basic = *reinterpret_cast<const OSVERSIONINFOA*>(&version);

    for (const OsNameRow& os : c_aOsNames)
    {
        if (!Matches(os, basic))
            continue;
        snprintf(facts.szOsName, c_cchValue, "%s", os.szName);
        // The second character is looked at only when there is a first one. On Windows 98, a text
        // of " A" gives the mark 'A', which is in "AB", so the edition becomes "SE".
        char cMark = basic.szCSDVersion[0] ? basic.szCSDVersion[1] : '\0';
        // The test for '\0' is needed because strchr also finds a string's terminator: without it,
        // a missing mark would count as a match.
        if (os.szMarks && cMark != '\0' && strchr(os.szMarks, cMark))
            snprintf(facts.szEdition, c_cchValue, "%s", os.szEdition);
        break;
    }
    if (basic.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return;
    // The NT rows carry no marks, so on NT an edition can come only from here, after the extended
    // query was refused.
    if (!bExtended)
        ReadNtEdition(basic, facts.szEdition);
    ReadNtServicePack(basic, facts.szServicePack);
}

// Each value function fills its line's value; false leaves the line out.
typedef bool (*ValueFunction)(BannerFacts& facts, char* szValue);

bool Rule(BannerFacts&, char* szValue)
{
    snprintf(szValue, c_cchValue, "%s", c_szRule);
    return true;
}

bool Version(BannerFacts&, char* szValue)
{
    snprintf(szValue, c_cchValue, "%s", c_szVersion);
    return true;
}

bool Architecture(BannerFacts& facts, char* szValue)
{
    const char* szName = "Unknown";
    if (facts.system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL)
        szName = "x86";
    else if (facts.system.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64)
        szName = "Intel Itanium Processor Family (IPF)";
    snprintf(szValue, c_cchValue, "%s", szName);
    return true;
}

bool Revision(BannerFacts& facts, char* szValue)
{
    // The high byte is the model and the low byte the stepping: 0x3C03 shows as "Model 60,
    // Stepping 3".
    snprintf(szValue, c_cchValue, "Model %u, Stepping %u", static_cast<unsigned>(HIBYTE(facts.system.wProcessorRevision)),
             static_cast<unsigned>(LOBYTE(facts.system.wProcessorRevision)));
    return true;
}

bool ProcessorCount(BannerFacts& facts, char* szValue)
{
    snprintf(szValue, c_cchValue, "%u", static_cast<unsigned>(facts.system.dwNumberOfProcessors));
    return true;
}

bool PageSize(BannerFacts& facts, char* szValue)
{
    snprintf(szValue, c_cchValue, "%u", static_cast<unsigned>(facts.system.dwPageSize));
    return true;
}

bool OsName(BannerFacts& facts, char* szValue)
{
    snprintf(szValue, c_cchValue, "%s", facts.szOsName);
    return facts.szOsName[0] != '\0';
}

bool Edition(BannerFacts& facts, char* szValue)
{
    snprintf(szValue, c_cchValue, "%s", facts.szEdition);
    // The name is tested as well because the edition and service-pack texts can be filled on a
    // system that matched no name row; the block appears under a name or not at all.
    return facts.szOsName[0] != '\0' && facts.szEdition[0] != '\0';
}

bool ServicePack(BannerFacts& facts, char* szValue)
{
    snprintf(szValue, c_cchValue, "%s", facts.szServicePack);
    return facts.szOsName[0] != '\0' && facts.szServicePack[0] != '\0';
}

// The rule that closes the operating-system block goes when the block goes; otherwise two rules
// would follow each other.
bool OsRule(BannerFacts& facts, char* szValue)
{
    return Rule(facts, szValue) && facts.szOsName[0] != '\0';
}

bool CpuVendor(BannerFacts&, char* szValue)
{
    unsigned int aRegs[4] = {}; // eax, ebx, ecx, edx
    __cpuid(0, aRegs[0], aRegs[1], aRegs[2], aRegs[3]);
    char szVendor[12 + 1] = {};
    // Leaf 0 spreads the vendor's 12 characters over ebx, edx and ecx in that order, hence the
    // indexes 1, 3, 2. "Genu", "ineI" and "ntel" join to one name; the zeroed 13th byte ends it.
    memcpy(szVendor, &aRegs[1], 4);
    memcpy(szVendor + 4, &aRegs[3], 4);
    memcpy(szVendor + 8, &aRegs[2], 4);
    snprintf(szValue, c_cchValue, "%s", szVendor);
    return true;
}

bool CpuBrand(BannerFacts&, char* szValue)
{
    unsigned int aBrand[12] = {};
    // Three leaves of four registers give 3 * 16 = 48 characters. For i = 2, leaf 0x80000004 fills
    // aBrand[8] to aBrand[11].
    for (unsigned int i = 0; i < 3; ++i)
        __cpuid(0x80000002 + i, aBrand[i * 4], aBrand[i * 4 + 1], aBrand[i * 4 + 2], aBrand[i * 4 + 3]);
    char szBrand[48 + 1] = {};
    memcpy(szBrand, aBrand, 48);
    const char* pBrand = szBrand;
    // Drops the blanks that pad some brand texts on the left; the loop ends at the terminator even
    // if the text is all blanks.
    while (*pBrand == ' ')
        ++pBrand;
    snprintf(szValue, c_cchValue, "%s", pBrand);
    return true;
}

// Time-stamp ticks per second of performance-counter time, over a short sleep at top priority.
bool CpuFrequency(BannerFacts& facts, char* szValue)
{
    // Not undone here: the loop in ShowSystemBanner restores the priorities once this line has
    // been printed.
    facts.boost.Raise();
    LARGE_INTEGER q0, q1, f;
    unsigned long long t0 = __rdtsc();
    QueryPerformanceCounter(&q0);
    // The sleep may last longer than asked. That does not distort the result, since the ticks are
    // divided by the time measured with the performance counter and not by the nominal 50 ms.
    Sleep(c_dwBenchmarkMs);
    unsigned long long t1 = __rdtsc();
    QueryPerformanceCounter(&q1);
    QueryPerformanceFrequency(&f);
    // Multiplied before dividing to keep precision. With 150,000,000 ticks, a counter frequency of
    // 10,000,000 and 500,000 counts elapsed, 1.5e15 * 1e-9 / 500,000 gives 3.00 GHz.
    long long nTicksTimesFrequency = static_cast<long long>(t1 - t0) * f.QuadPart;
    double dGHz = static_cast<double>(nTicksTimesFrequency) * 1e-9 / static_cast<double>(q1.QuadPart - q0.QuadPart);
    snprintf(szValue, c_cchValue, "Benchmark %d ms, %.2fGHz", static_cast<int>(c_dwBenchmarkMs), dGHz);
    return true;
}

// Shows used/total in megabytes, then the caller's percentage: 256 MB in total with 64 MB
// available and 75.0 gives "192.00/256.00 (MB) 75.00%". The subtraction is unsigned, so
// cbAvailable must not exceed cbTotal.
void FormatUse(char* szValue, SIZE_T cbTotal, SIZE_T cbAvailable, double dPercent)
{
    snprintf(szValue, c_cchValue, "%.2f/%.2f (MB) %5.2f%%", static_cast<double>(cbTotal - cbAvailable) / c_dMegabyte,
             static_cast<double>(cbTotal) / c_dMegabyte, dPercent);
}

// A total of zero (no page file) shows as zero per cent used.
double UsedPercent(SIZE_T cbTotal, SIZE_T cbAvailable)
{
    return cbTotal ? static_cast<double>(cbTotal - cbAvailable) * 100.0 / static_cast<double>(cbTotal) : 0.0;
}

bool PhysicalMemory(BannerFacts& facts, char* szValue)
{
    const MEMORYSTATUS& m = facts.memory;
    // The percentage is the system's own whole-number load, not the quotient of the two sizes
    // shown beside it.
    FormatUse(szValue, m.dwTotalPhys, m.dwAvailPhys, static_cast<double>(m.dwMemoryLoad));
    return true;
}

bool VirtualMemory(BannerFacts& facts, char* szValue)
{
    const MEMORYSTATUS& m = facts.memory;
    FormatUse(szValue, m.dwTotalVirtual, m.dwAvailVirtual, UsedPercent(m.dwTotalVirtual, m.dwAvailVirtual));
    return true;
}

bool PageFile(BannerFacts& facts, char* szValue)
{
    const MEMORYSTATUS& m = facts.memory;
    FormatUse(szValue, m.dwTotalPageFile, m.dwAvailPageFile, UsedPercent(m.dwTotalPageFile, m.dwAvailPageFile));
    return true;
}

bool Notice(BannerFacts&, char* szValue)
{
    int cchNotice = static_cast<int>(strlen(c_szNotice));
    // The 42-character notice leaves 63 - 42 = 21 blanks: 10 go to the left and the odd one to the
    // right, which gets 11.
    int cchLeft = (c_nLineWidth - cchNotice) / 2;
    snprintf(szValue, c_cchValue, "%*s%s%*s", cchLeft, "", c_szNotice, c_nLineWidth - cchNotice - cchLeft, "");
    return true;
}

struct BannerLine
{
    // Handed to printf as its format, so it must hold exactly one "%s" conversion and no other. A
    // width such as 36 pads on the left but does not cut: a 48-character brand makes its line
    // longer.
    const char* szFormat; // the whole line with one "%s" for its value
    ValueFunction pfnValue;
};

const BannerLine c_aBannerLines[] = {
    {"%s", Rule},
    {" QUENDO XEDA SERVER       %36s \n", Version},
    {"%s", Rule},
    {" Processor Architecture : %36s \n", Architecture},
    {" Processor Revision     : %36s \n", Revision},
    {" Number of Processors   : %36s \n", ProcessorCount},
    {" Page Size              : %36s \n", PageSize},
    {"%s", Rule},
    {" Operation System       : %36s \n", OsName},
    {" Edition                : %36s \n", Edition},
    {" Service Pack           : %36s \n", ServicePack},
    {"%s", OsRule},
    {" CPU Manufacturer       : %36s \n", CpuVendor},
    {" CPU Brand              : %36s \n", CpuBrand},
    {" CPU Frequency          : %36s \n", CpuFrequency},
    {"%s", Rule},
    {" Physical Memory  (use) : %36s \n", PhysicalMemory},
    {" Virtual Memory   (use) : %36s \n", VirtualMemory},
    {" Page File        (use) : %36s \n", PageFile},
    {"%s", Rule},
    {"%s\n", Notice},
    {"%s", Rule},
};

} // namespace

// Prints the table's lines in order, each with a value made just before it. The handle is returned
// on every path, also when no banner was shown, because the caller passes it on to
// WaitForKeyAndClose.
HANDLE ShowSystemBanner()
{
    HANDLE hStdOut = GetStdHandle(STD_OUTPUT_HANDLE);
    if (hStdOut == INVALID_HANDLE_VALUE)
        return hStdOut;
    CONSOLE_SCREEN_BUFFER_INFO info;
    // Fails when the output is not a console, for example when redirected to a file; the banner is
    // then skipped. On success, info keeps the colours that are put back at the end.
    if (!GetConsoleScreenBufferInfo(hStdOut, &info))
        return hStdOut;
    if (!SetConsoleTextAttribute(hStdOut, c_wBannerAttribute))
        return hStdOut;

    BannerFacts facts = {};
    GetSystemInfo(&facts.system);
    facts.memory.dwLength = sizeof facts.memory;
    GlobalMemoryStatus(&facts.memory);
    ReadOsTexts(facts);

    for (const BannerLine& line : c_aBannerLines)
    {
        ValueText szValue = {};
        // A line left out also skips the Restore below, so a value function that raises the
        // priority must return true, as CpuFrequency does.
        if (!line.pfnValue(facts, szValue))
            continue;
        printf(line.szFormat, szValue);
        // The attribute applies to what reaches the console, so nothing may wait in the buffer.
        fflush(stdout);
        facts.boost.Restore();
    }

    SetConsoleTextAttribute(hStdOut, info.wAttributes);
    return hStdOut;
}

// Must come after the last console output, because it closes the output handle that
// ShowSystemBanner returned.
void WaitForKeyAndClose(HANDLE hStdOut)
{
    fputs("Press any key to exit", stdout);
    fflush(stdout);
    _getch();
    fputs("\n", stdout);
    fflush(stdout);
    if (hStdOut != INVALID_HANDLE_VALUE)
        CloseHandle(hStdOut);
}
