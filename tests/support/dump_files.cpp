/*
 * Sets up, clears and reads back what a test needs to examine a crash dump. DumpSettings holds two
 * registry values for as long as it lives, while FreshFolder and DumpNames empty and list the dump
 * folder. ParsePlace splits a report's place into the module and offset that CheckDumpForLldb
 * takes. That check compares the dump's exception code, adds the offset to the module's base and
 * has ExpectInLldb write the result beside the dump.
 */
#include "dump_files.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

namespace xeda_test
{

namespace
{

const char c_szServerKey[] = "SOFTWARE\\QUENDO\\XEDA_SVR";

} // namespace

DumpSettings::DumpSettings(HKEY hRoot, const std::string& folder, DWORD dwCount) : m_hRoot(hRoot)
{
    RegistryKey key;
    // REG_SZ data includes the terminating null, hence size() + 1.
    m_bReady = RegCreateKeyExA(hRoot, c_szServerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Put(), nullptr) ==
                   ERROR_SUCCESS &&
               RegSetValueExA(key.Get(), "DumpFolder", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                              static_cast<DWORD>(folder.size() + 1)) == ERROR_SUCCESS;
    m_bReady = m_bReady && RegSetValueExA(key.Get(), "DumpCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwCount),
                                          sizeof dwCount) == ERROR_SUCCESS;
}

DumpSettings::~DumpSettings()
{
    RegistryKey key;
    if (RegOpenKeyExA(m_hRoot, c_szServerKey, 0, KEY_SET_VALUE, key.Put()) != ERROR_SUCCESS)
        return;
    // Only the two values go; the key stays, even if the constructor created it.
    RegDeleteValueA(key.Get(), "DumpFolder");
    RegDeleteValueA(key.Get(), "DumpCount");
}

std::vector<std::string> DumpNames(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    FindHandle search(FindFirstFileA((folder + "\\XEDASVR-*.dmp").c_str(), &found));
    if (search)
    {
        do
            names.push_back(found.cFileName);
        while (FindNextFileA(search.Get(), &found));
    }
    // FindNextFileA promises no order, so sorting keeps results the same across file systems.
    std::sort(names.begin(), names.end());
    return names;
}

std::string FreshFolder(const std::string& name)
{
    CreateDirectoryA(c_szDumpRoot, nullptr);
    std::string folder = std::string(c_szDumpRoot) + "\\" + name;
    WIN32_FIND_DATAA found;
    FindHandle search(FindFirstFileA((folder + "\\*").c_str(), &found));
    if (search)
    {
        do
            DeleteFileA((folder + "\\" + found.cFileName).c_str());
        while (FindNextFileA(search.Get(), &found));
    }
    // An open search handle would keep the folder from being removed, so it is closed first.
    search.Reset();
    RemoveDirectoryA(folder.c_str());
    return folder;
}

std::string ReportLine(const std::string& report, const std::string& prefix)
{
    // The leading newline ties the prefix to a line start, so a match on the report's very first
    // line is not found.
    size_t at = report.find("\n" + prefix);
    if (at == std::string::npos)
        return "";
    // With "a\nCode: 5\nb" and prefix "Code: ", at goes from 1 to 8 and the result is "5". On a
    // last line without a newline, substr stops at the end of the text.
    at += 1 + prefix.size();
    return report.substr(at, report.find('\n', at) - at);
}

bool ParsePlace(const std::string& text, std::string& module, uint32_t& offset)
{
    size_t plus = text.find("+0x");
    if (plus == std::string::npos)
        return false;
    module = text.substr(0, plus);
    // strtoul stops at the first character that is not a hex digit, so "m.dll+0x1a2b [x]" gives
    // 0x1a2b.
    offset = static_cast<uint32_t>(strtoul(text.c_str() + plus + 3, nullptr, 16));
    return true;
}

void ExpectInLldb(const std::string& dumpPath, DWORD dwCode, uint64_t frameAddress, const std::string& module)
{
    size_t cchFolder = dumpPath.find_last_of('\\');
    // Opening truncates the file, so a folder keeps only the latest expectation.
    std::ofstream expect(dumpPath.substr(0, cchFolder) + "\\lldb.expect");
    char szExpect[128];
    snprintf(szExpect, sizeof szExpect, "0x%08lx 0x%08llx %s\n", dwCode, static_cast<unsigned long long>(frameAddress),
             module.c_str());
    expect << dumpPath.substr(cchFolder + 1) << " " << szExpect;
}

::testing::AssertionResult CheckDumpForLldb(const std::string& dumpPath, DWORD dwCode, const std::string& module,
                                            uint32_t offset)
{
    Minidump dump;
    if (!dump.Load(dumpPath))
        return ::testing::AssertionFailure() << "no minidump at " << dumpPath;
    uint32_t dwFound = 0;
    uint64_t address = 0;
    if (!dump.Exception(dwFound, address) || dwFound != dwCode)
        return ::testing::AssertionFailure() << "exception code " << std::hex << dwFound << ", not " << dwCode;
    for (const Minidump::Module& m : dump.Modules())
        if (m.name == module)
        {
            // A base of 0x140000000 and an offset of 0x1a2b give 0x140001a2b.
            ExpectInLldb(dumpPath, dwCode, m.base + offset, module);
            return ::testing::AssertionSuccess();
        }
    return ::testing::AssertionFailure() << module << " is not in the dump's module list";
}

} // namespace xeda_test
