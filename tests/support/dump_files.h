// The server's dumps as the tests read them: the dump values of one test in the registry, the
// test's own folder under the dump root, a minidump read as its documented layout gives it, and
// the lines of a second report.
#pragma once

#include "handle_owner.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdint.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace xeda_test
{

// Under the prefix's drive C:, where dump_with_lldb.sh looks for them; short, because Wine
// shows only the first 290 characters or so of a report.
const char c_szDumpRoot[] = "C:\\xd";

// The dump values under root (a local server reads its user's, then the machine's; a service the
// machine's) for one test, deleted again on every path. The count is set always, so that no
// other value (the fuzzer's, say) counts.
class DumpSettings
{
public:
    DumpSettings(HKEY hRoot, const std::string& folder, DWORD dwCount = 10);
    ~DumpSettings();
    DumpSettings(const DumpSettings&) = delete;
    DumpSettings& operator=(const DumpSettings&) = delete;
    bool Ready() const { return m_bReady; }

private:
    HKEY m_hRoot;
    bool m_bReady = false;
};

// The names of the folder's dumps, sorted.
std::vector<std::string> DumpNames(const std::string& folder);

// A fresh folder of the test's own under the dump root: what an earlier run left goes.
std::string FreshFolder(const std::string& name);

// A minidump read as its documented layout gives it: a header with the stream directory's place,
// then directory entries (type, size, place); all little-endian, places from the file's start.
class Minidump
{
public:
    bool Load(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        m_bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        return m_bytes.size() >= 32 && Number(0) == 0x504D444D; // "MDMP"
    }

    // The stream's place and size; false when the dump has none of that type.
    bool Stream(uint32_t nType, uint32_t& rva, uint32_t& cb) const
    {
        uint32_t cStreams = Number(8);
        uint32_t rvaDirectory = Number(12);
        for (uint32_t i = 0; i < cStreams; ++i)
        {
            uint32_t rvaEntry = rvaDirectory + 12 * i;
            if (Number(rvaEntry) == nType)
            {
                cb = Number(rvaEntry + 4);
                rva = Number(rvaEntry + 8);
                return rva + cb <= m_bytes.size();
            }
        }
        return false;
    }

    // The exception stream (type 6): thread id, alignment, then the record: code, flags, nested
    // record (8 bytes), address (8 bytes).
    bool Exception(uint32_t& dwCode, uint64_t& address) const
    {
        uint32_t rva = 0, cb = 0;
        if (!Stream(6, rva, cb) || cb < 32)
            return false;
        dwCode = Number(rva + 8);
        address = Number(rva + 24) | (static_cast<uint64_t>(Number(rva + 28)) << 32);
        return true;
    }

    // The module list (type 4): a count, then 108-byte records: base (8 bytes), size, checksum,
    // time stamp, the name's place (a byte count and UTF-16 text).
    struct Module
    {
        uint64_t base;
        uint32_t cbImage;
        uint32_t dwTimeStamp;
        std::string name; // the file name without its folder, ASCII
    };
    std::vector<Module> Modules() const
    {
        std::vector<Module> modules;
        uint32_t rva = 0, cb = 0;
        if (!Stream(4, rva, cb))
            return modules;
        uint32_t cModules = Number(rva);
        for (uint32_t i = 0; i < cModules && rva + 4 + 108 * (i + 1) <= m_bytes.size(); ++i)
        {
            uint32_t rvaModule = rva + 4 + 108 * i;
            Module module;
            module.base = Number(rvaModule) | (static_cast<uint64_t>(Number(rvaModule + 4)) << 32);
            module.cbImage = Number(rvaModule + 8);
            module.dwTimeStamp = Number(rvaModule + 16);
            uint32_t rvaName = Number(rvaModule + 20);
            uint32_t cbName = Number(rvaName);
            for (uint32_t b = 0; b + 1 < cbName && rvaName + 4 + b < m_bytes.size(); b += 2)
                module.name += static_cast<char>(m_bytes[rvaName + 4 + b]);
            module.name = module.name.substr(module.name.find_last_of("\\/") + 1);
            modules.push_back(module);
        }
        return modules;
    }

    const BYTE* At(uint32_t rva) const { return m_bytes.data() + rva; }

private:
    uint32_t Number(size_t offset) const
    {
        if (offset + 4 > m_bytes.size())
            return 0;
        return m_bytes[offset] | (m_bytes[offset + 1] << 8) | (m_bytes[offset + 2] << 16) |
               (static_cast<uint32_t>(m_bytes[offset + 3]) << 24);
    }

    std::vector<BYTE> m_bytes;
};

// The line of a report that begins with prefix, without it; empty when there is none.
std::string ReportLine(const std::string& report, const std::string& prefix);

// "<module>+0x<offset> [...]": the module and the offset.
bool ParsePlace(const std::string& text, std::string& module, uint32_t& offset);

// A dump whose exception stream holds dwCode and whose module list holds module: then, for
// dump_with_lldb.sh, the frame at offset in that module to find.
::testing::AssertionResult CheckDumpForLldb(const std::string& dumpPath, DWORD dwCode, const std::string& module,
                                            uint32_t offset);

// For dump_with_lldb.sh, beside the dump: the dump, the exception code, and the address of
// the frame that a debugger shows in module.
void ExpectInLldb(const std::string& dumpPath, DWORD dwCode, uint64_t frameAddress, const std::string& module);

} // namespace xeda_test
