// The fault dumps as a driver author and an operator meet them, from the kit's guide alone: the
// report pair of each fault, the dump that it names (read back as the minidump format lays it
// out, with the request ring's stream), the dump values in the registry (count, folder, the
// user's values over the machine's), the folder's access list, and faults in a row, nested in a
// callback, at the server's end and after a restart. Every server reads the user's dump values
// at its start, so this program runs alone. The dumps of the fault kinds are copied, with what
// their reports name, to C:\bb31\lldb, where blackbox_dump_lldb.sh opens them on the host.
#include "driver_builds.h"
#include "local_server.h"
#include "wine_log.h"
#include "xedaclient.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace xeda_test;

namespace
{

// A short folder path leaves more of a report inside the roughly 290 characters of a line that
// Wine shows, so the DUMP line is cut less often.
const char c_szRoot[] = "C:\\bb31";
const char c_szLldbFolder[] = "C:\\bb31\\lldb";
// The same path is used under HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, so one name serves both
// the user's and the machine's values.
const char c_szKey[] = "Software\\QUENDO\\XEDA_SVR";
// The default limit of WaitForPairs. It is used up only when reports are missing, because the wait
// returns as soon as enough pairs are there.
const DWORD c_dwReportWaitMs = 20000;
const DWORD c_dwIoTimeoutMs = 30000;

// ---- The folders ---------------------------------------------------------------------------

bool Exists(const std::string& path)
{
    // True for a file and for a folder alike. An error in asking for the attributes counts as "not
    // there".
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Works depth first, because RemoveDirectoryA takes only an empty folder. A path that does not
// exist is left at that, and failures are not reported, so a caller that depends on the result has
// to check with Exists, as SetUp does. Child paths are built from the given one, so a "\\?\"
// prefix carries down the whole tree.
void RemoveTree(const std::string& path)
{
    WIN32_FIND_DATAA data;
    HANDLE hFind = FindFirstFileA((path + "\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            std::string name = data.cFileName;
            // Without this the "." entry would make the function call itself on the same folder
            // without end.
            if (name == "." || name == "..")
                continue;
            std::string child = path + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(child);
            else
                DeleteFileA(child.c_str());
        } while (FindNextFileA(hFind, &data));
        // The search handle keeps the folder open, so it is closed before the folder itself is
        // removed.
        FindClose(hFind);
    }
    RemoveDirectoryA(path.c_str());
}

// The names of the files in a folder, sorted.
std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA data;
    HANDLE hFind = FindFirstFileA((folder + "\\*").c_str(), &data);
    // A folder that does not exist gives the same empty list as an empty one. Tests use this where
    // the server may never have made its folder.
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(data.cFileName);
    } while (FindNextFileA(hFind, &data));
    FindClose(hFind);
    // The order of the file system is not fixed. Sorted names let the tests compare whole lists
    // with == and hand them to std::set_difference.
    std::sort(names.begin(), names.end());
    return names;
}

// "C:\bb31\a.dmp" gives "a.dmp". A name without a backslash comes back whole, which suits module
// names that carry no path.
std::string BaseName(const std::string& path)
{
    size_t slash = path.find_last_of('\\');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Replaces an existing file. The folder must be there already, since CreateFileA makes no parents.
// A short write counts as a failure.
bool WriteFileText(const std::string& path, const std::string& text)
{
    KernelHandle file(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD cbWritten = 0;
    return file && WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &cbWritten, nullptr) &&
           cbWritten == text.size();
}

// Fails for a file above 64 MiB (64 << 20 = 67,108,864 bytes), which also keeps the size within
// ReadFile's DWORD count. An empty file is read successfully as no bytes, so callers check the
// size that they need.
bool ReadWholeFile(const std::string& path, std::vector<BYTE>& bytes)
{
    KernelHandle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size;
    if (!file || !GetFileSizeEx(file.Get(), &size) || size.QuadPart > (64 << 20))
        return false;
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD cbRead = 0;
    return bytes.empty() || (ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &cbRead, nullptr) &&
                             cbRead == bytes.size());
}

// ---- The dump values -----------------------------------------------------------------------

// The user's and the machine's dump values, cleared for a test and put back as they were after it.
class DumpValues
{
public:
    // Saves four values, two names under each of two roots, and deletes each right after saving
    // it, so that a test starts from a registry without dump values whatever the user has set.
    DumpValues()
    {
        for (HKEY hRoot : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
            for (const char* szName : {"DumpFolder", "DumpCount"})
            {
                Saved saved = {hRoot, szName, false, 0, std::vector<BYTE>(4096)};
                DWORD cbData = static_cast<DWORD>(saved.data.size());
                // RRF_NOEXPAND gives a REG_EXPAND_SZ value back with its variables still in it.
                // Expanded text would be written back by the destructor and change the user's
                // setting.
                saved.bPresent = RegGetValueA(hRoot, c_szKey, szName, RRF_RT_ANY | RRF_NOEXPAND, &saved.dwType,
                                              saved.data.data(), &cbData) == ERROR_SUCCESS;
                // Cuts the buffer to the length that was read, so the destructor writes back
                // exactly the bytes that were there.
                saved.data.resize(saved.bPresent ? cbData : 0);
                m_saved.push_back(saved);
                Remove(hRoot, szName);
            }
    }
    // Values that were present get their old type and bytes, the others are deleted, so nothing
    // that a test wrote stays. Instances can be nested: an inner one puts back what the outer
    // one's test had set.
    ~DumpValues()
    {
        for (const Saved& saved : m_saved)
            if (saved.bPresent)
                Write(saved.hRoot, saved.szName, saved.dwType, saved.data.data(), static_cast<DWORD>(saved.data.size()));
            else
                Remove(saved.hRoot, saved.szName);
    }

    static bool Folder(HKEY hRoot, const std::string& folder, DWORD dwType = REG_SZ)
    {
        // The size counts the terminating zero, as the registry expects for REG_SZ and
        // REG_EXPAND_SZ.
        return Write(hRoot, "DumpFolder", dwType, folder.c_str(), static_cast<DWORD>(folder.size() + 1));
    }
    static bool Count(HKEY hRoot, DWORD dwCount)
    {
        return Write(hRoot, "DumpCount", REG_DWORD, &dwCount, sizeof dwCount);
    }

private:
    struct Saved
    {
        HKEY hRoot;
        // Points to one of the string literals of the constructor's loop, so it stays valid as
        // long as the program runs.
        const char* szName;
        bool bPresent;
        DWORD dwType;
        std::vector<BYTE> data;
    };

    static bool Write(HKEY hRoot, const char* szName, DWORD dwType, const void* pData, DWORD cbData)
    {
        HKEY hKey = nullptr;
        // Makes the key when it is missing. The key then stays after the test, since only values
        // are put back. Tests that open the key themselves rely on this: SetUp has written
        // DumpFolder by then, so the key exists.
        if (RegCreateKeyExA(hRoot, c_szKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &hKey, nullptr) != ERROR_SUCCESS)
            return false;
        bool bDone = RegSetValueExA(hKey, szName, 0, dwType, static_cast<const BYTE*>(pData), cbData) == ERROR_SUCCESS;
        RegCloseKey(hKey);
        return bDone;
    }
    // A missing key or value is no error here: the state wanted, no such value, is already
    // reached.
    static void Remove(HKEY hRoot, const char* szName)
    {
        HKEY hKey = nullptr;
        if (RegOpenKeyExA(hRoot, c_szKey, 0, KEY_SET_VALUE, &hKey) != ERROR_SUCCESS)
            return;
        RegDeleteValueA(hKey, szName);
        RegCloseKey(hKey);
    }

    std::vector<Saved> m_saved;
};

// ---- The second report ---------------------------------------------------------------------

// The second report (event id 3002), parsed by the lines that the guide shows.
struct SecondReport
{
    std::string text;
    unsigned long dwPid = 0, dwTid = 0;
    // entry is the text after " in " on the FAULT line. fromModule and fromOffset stay empty
    // unless the report has a "from" line. dump is a path, or a text that begins with "none".
    std::string code, module, entry, fromModule, request, dump, before;
    unsigned long offset = 0, fromOffset = 0;
    // True when a [stamp size] bracket was seen, on the FAULT line or on the "from" line. Both
    // fill the same two fields, so a test checks the driver's build in one place.
    bool bBracket = false;
    unsigned long dwStamp = 0, dwImageSize = 0;
    // True only when a whole FAULT line was parsed. OneFault returns a default report when none
    // came, and callers tell the two apart by this.
    bool bFault = false;
    std::string cutField; // the line that Wine cut ("DUMP", "BEFORE", ...), or ""
};

// Wine cuts a report's line after about 290 characters: such a report ends in "\"...".
bool Cut(const std::string& text)
{
    return text.size() >= 3 && text.compare(text.size() - 3, 3, "...") == 0;
}

// Goes through the text line by line and fills the fields of the lines that it knows; a line of
// another form is skipped. A field left empty therefore means that its line was missing,
// differently formed or cut, and cutField tells the last case from the others.
SecondReport ParseSecondReport(const std::string& text)
{
    SecondReport report;
    report.text = text;
    static const std::regex c_header(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d PID:(\d+) TID:(\d+)\]$)");
    // Groups: 1 the code, 2 the module, 3 the offset in it, 4 the optional bracket as a whole, 5
    // the stamp, 6 the image size, 7 the entry point. Group 4 has to be tested before 5 and 6 are
    // used, because the bracket may be missing.
    static const std::regex c_fault(R"(^FAULT ([0-9A-Fa-f]{8}) at (\S+)\+0x([0-9A-Fa-f]+)( \[([0-9A-Fa-f]+) ([0-9A-Fa-f]+)\])? in (.+)$)");
    static const std::regex c_from(R"(^from (\S+)\+0x([0-9A-Fa-f]+) \[([0-9A-Fa-f]+) ([0-9A-Fa-f]+)\]$)");
    std::string shown = text;
    bool bCut = Cut(shown);
    // Takes off the three dots and, where there is one, the quote before them. DUMP C:\bb31\ab"...
    // becomes DUMP C:\bb31\ab, which can then be compared as the start of a path.
    if (bCut)
        shown.resize(shown.size() - (shown.size() >= 4 && shown[shown.size() - 4] == '"' ? 4 : 3));
    size_t start = 0;
    while (start < shown.size())
    {
        size_t end = shown.find('\n', start);
        std::string line = shown.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? shown.size() : end + 1;
        // In a cut report the last line without a line end is the broken one. The full patterns
        // would not fit it, so only its field is worked out here.
        if (bCut && end == std::string::npos)
        {
            // Matches in both directions: the line may hold the whole field name and part of its
            // value, or only the start of the name. "DUMP C:\bb" and "DU" both give DUMP. The five
            // names begin with different characters, so even one character decides.
            for (const char* szField : {"DUMP", "BEFORE", "REQUEST", "from", "FAULT"})
                if (line.rfind(szField, 0) == 0 || std::string(szField).rfind(line, 0) == 0)
                {
                    report.cutField = szField;
                    break;
                }
            // Keeps the part of the path that is visible, without the five characters of "DUMP ".
            // ExpectDumpIn uses it to find the file.
            if (report.cutField == "DUMP" && line.size() > 5)
                report.dump = line.substr(5);
            if (report.cutField == "BEFORE" && line.size() > 7)
                report.before = line.substr(7);
            break;
        }
        std::smatch match;
        if (std::regex_match(line, match, c_header))
        {
            report.dwPid = strtoul(match[1].str().c_str(), nullptr, 10);
            report.dwTid = strtoul(match[2].str().c_str(), nullptr, 10);
        }
        else if (std::regex_match(line, match, c_fault))
        {
            report.bFault = true;
            report.code = match[1];
            // The tests compare with codes written in capitals, so the report may use either case.
            for (char& c : report.code)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            report.module = match[2];
            report.offset = strtoul(match[3].str().c_str(), nullptr, 16);
            if (match[4].matched)
            {
                report.bBracket = true;
                report.dwStamp = strtoul(match[5].str().c_str(), nullptr, 16);
                report.dwImageSize = strtoul(match[6].str().c_str(), nullptr, 16);
            }
            report.entry = match[7];
        }
        else if (std::regex_match(line, match, c_from))
        {
            report.fromModule = match[1];
            report.fromOffset = strtoul(match[2].str().c_str(), nullptr, 16);
            // A "from" line ends in the same bracket as a FAULT line inside the driver. Here it
            // belongs to the module of this line, not to the one where the fault was raised.
            report.bBracket = true;
            report.dwStamp = strtoul(match[3].str().c_str(), nullptr, 16);
            report.dwImageSize = strtoul(match[4].str().c_str(), nullptr, 16);
        }
        else if (line.rfind("REQUEST ", 0) == 0)
            report.request = line.substr(8);
        else if (line.rfind("DUMP ", 0) == 0)
            report.dump = line.substr(5);
        else if (line.rfind("BEFORE ", 0) == 0)
            report.before = line.substr(7);
    }
    // Cut right after a line's end: the next line is the one cut.
    if (bCut && report.cutField.empty())
        report.cutField = !report.dump.empty() ? "BEFORE" : !report.request.empty() ? "DUMP" : "REQUEST";
    return report;
}

// A fault's pair of reports: the fault's own (3001) and the second report right after it.
struct ReportPair
{
    // Empty when the second report is the very first in the log, that is, when no report stands
    // before it.
    std::string first;
    SecondReport second;
};

// Waits until cPairs second reports have come since the log's start; the pairs, each second
// report with the report right before it. Fewer pairs when the wait ran out.
std::vector<ReportPair> WaitForPairs(const WineLog& log, size_t cPairs, DWORD dwMilliseconds = c_dwReportWaitMs)
{
    // Reads the log again every 50 ms and parses all of it each time. The result can hold more
    // pairs than were asked for, so the tests check for the exact number afterwards.
    std::vector<ReportPair> pairs;
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        // Each pass starts from the log's beginning, so pairs kept from the pass before would be
        // counted twice.
        pairs.clear();
        std::vector<std::string> reports = log.EventReports();
        for (size_t i = 0; i < reports.size(); ++i)
            if (reports[i].find("\nFAULT ") != std::string::npos)
                pairs.push_back({i > 0 ? reports[i - 1] : "", ParseSecondReport(reports[i])});
        // The unsigned difference stays right when GetTickCount wraps to zero during the wait.
        if (pairs.size() >= cPairs || GetTickCount() - dwStart > dwMilliseconds)
            return pairs;
        Sleep(50);
    }
}

// A line of a report starts with what is expected; where Wine cut the line, it shows a part of
// that start.
::testing::AssertionResult Starts(const SecondReport& report, const char* szField, const std::string& shown,
                                  const std::string& expected)
{
    if (shown.compare(0, expected.size(), expected) == 0)
        return ::testing::AssertionSuccess();
    // With "#2 Invoke " expected, a BEFORE line cut to "#2 In" passes. The allowance holds only
    // for the field where the cut fell; a short text in any other field is a failure.
    if (report.cutField == szField && expected.compare(0, shown.size(), shown) == 0)
        return ::testing::AssertionSuccess() << "(cut by Wine)";
    return ::testing::AssertionFailure() << szField << " \"" << shown << "\" does not start with \"" << expected
                                         << "\" in\n" << report.text;
}

// ---- The driver's image, and the dump ------------------------------------------------------

// The time stamp and image size in a DLL's PE header.
bool ReadImageStamp(const std::string& path, DWORD& dwStamp, DWORD& dwImageSize)
{
    std::vector<BYTE> bytes;
    // 0x40 bytes are the DOS header, whose last field, at 0x3c, holds the offset of the PE header.
    if (!ReadWholeFile(path, bytes) || bytes.size() < 0x40)
        return false;
    DWORD peOffset = *reinterpret_cast<const DWORD*>(&bytes[0x3c]);
    // 24 bytes are the "PE" signature (4) and the file header (20); 60 more reach the end of the
    // image size field at offset 56 of the optional header. With that much present, both reads
    // below stay inside the file.
    if (bytes.size() < peOffset + 24 + 60 || memcmp(&bytes[peOffset], "PE\0\0", 4) != 0)
        return false;
    dwStamp = *reinterpret_cast<const DWORD*>(&bytes[peOffset + 8]);
    // SizeOfImage lies at the same offset in 32-bit and 64-bit images, so the bitness need not be
    // asked.
    dwImageSize = *reinterpret_cast<const DWORD*>(&bytes[peOffset + 24 + 56]);
    return true;
}

// The stamp and size are those that the dump recorded for the loaded module. The tests hold them
// against the header of the DLL file to show that the dump belongs to that build.
struct DumpModule
{
    std::string name;
    ULONGLONG base = 0;
    DWORD size = 0, stamp = 0;
};

struct RingRequest
{
    // The number that the report shows after "#".
    DWORD nOrder = 0;
    ULONGLONG fileTime = 0;
    // Performance counter readings, in units of the ring's liFrequency. liEnded is 0 while the
    // request has not finished, which is how the tests recognise the request that faulted.
    LONGLONG liCame = 0, liEnded = 0;
    std::string className, method;
    std::vector<BYTE> head; // the first 64 bytes after the message's header
};

// The ring's header fields as they stand in the stream, with the requests oldest first. requests
// stays empty when the record size is not the one that ReadDump knows, so tests check its size
// before using an index.
struct Ring
{
    bool bFound = false;
    DWORD cbStream = 0;
    std::string signature;
    DWORD cbHeader = 0, cbRequest = 0, cRequests = 0;
    LONGLONG liFrequency = 0;
    std::vector<RingRequest> requests;
};

// A minidump, read as its format lays it out: the stream directory, the exception stream, the
// module list and the request ring's user stream.
struct Dump
{
    // False when the file could not be read or is not a minidump. The other fields then keep their
    // defaults, and a test that asserts on bRead or bFound stops before it uses them.
    bool bRead = false;
    std::vector<BYTE> bytes;
    bool bException = false;
    DWORD dwThreadId = 0, dwCode = 0;
    ULONGLONG address = 0;
    bool bThreadList = false;
    std::vector<DumpModule> modules;
    Ring ring;

    template <class T>
    T At(size_t offset) const
    {
        // An offset too near the end gives 0 instead of a read outside the vector, so a shortened
        // dump shows up as a failed expectation. memcpy is used because fields need not be
        // aligned: the ring's 8-byte file time begins at offset 4 of its record.
        T value = 0;
        if (offset + sizeof value <= bytes.size())
            memcpy(&value, &bytes[offset], sizeof value);
        return value;
    }

    // Compares without regard to case and without the path, since a dump may record a module with
    // its full path while the report gives the bare name. The pointer goes into modules and lives
    // no longer than this Dump.
    const DumpModule* Module(const std::string& name) const
    {
        for (const DumpModule& module : modules)
            if (_stricmp(BaseName(module.name).c_str(), name.c_str()) == 0)
                return &module;
        return nullptr;
    }
};

std::string TextAt(const std::vector<BYTE>& bytes, size_t offset, size_t cbField)
{
    if (offset >= bytes.size())
        return "";
    // Stops at the first zero byte, at the field's end or at the end of the data, whichever comes
    // first. A field that is full and has no terminating zero is therefore read correctly too.
    size_t cb = std::min(cbField, bytes.size() - offset);
    const char* p = reinterpret_cast<const char*>(&bytes[offset]);
    return std::string(p, strnlen(p, cb));
}

// Walks the stream directory once and takes out the four kinds of stream that the tests use;
// others are passed over. Everything is read through At, so a wrong offset yields zeros.
Dump ReadDump(const std::string& path)
{
    Dump dump;
    // 32 bytes are the size of the minidump header.
    if (!ReadWholeFile(path, dump.bytes) || dump.bytes.size() < 32 || memcmp(dump.bytes.data(), "MDMP", 4) != 0)
        return dump;
    dump.bRead = true;
    DWORD cStreams = dump.At<DWORD>(8), rvaDirectory = dump.At<DWORD>(12);
    for (DWORD i = 0; i < cStreams; ++i)
    {
        // A directory entry is three DWORDs: type, size and position. Positions count from the
        // start of the file, so they serve directly as offsets into bytes.
        size_t entry = rvaDirectory + 12 * i;
        DWORD type = dump.At<DWORD>(entry), cb = dump.At<DWORD>(entry + 4), rva = dump.At<DWORD>(entry + 8);
        // Stream 3 is the thread list and begins with the number of threads. A list of zero
        // threads counts as none.
        if (type == 3)
            dump.bThreadList = cb >= 4 && dump.At<DWORD>(rva) > 0;
        else if (type == 6)
        {
            dump.bException = true;
            // The thread id is followed by 4 bytes of padding, so the exception record begins at
            // 8. In the record, code and flags (4 each) and the pointer to a nested record (8)
            // come first, which puts the address at 16.
            dump.dwThreadId = dump.At<DWORD>(rva);
            dump.dwCode = dump.At<DWORD>(rva + 8);
            dump.address = dump.At<ULONGLONG>(rva + 8 + 16);
        }
        else if (type == 4)
        {
            DWORD cModules = dump.At<DWORD>(rva);
            // The bound keeps a nonsense count from running the loop for billions of rounds.
            for (DWORD m = 0; m < cModules && m < 512; ++m)
            {
                // The list is a 4-byte count and then records of 108 bytes each; module 2 begins
                // at rva + 4 + 216. In a record the base is at 0, the size at 8, the stamp at 16
                // and the position of the name at 20.
                size_t at = rva + 4 + 108 * m;
                DumpModule module;
                module.base = dump.At<ULONGLONG>(at);
                module.size = dump.At<DWORD>(at + 8);
                module.stamp = dump.At<DWORD>(at + 16);
                DWORD rvaName = dump.At<DWORD>(at + 20), cbName = dump.At<DWORD>(rvaName);
                // The name is a length in bytes followed by UTF-16 text, so the loop goes in steps
                // of two. Each unit is narrowed to one char, which keeps ASCII names as they are.
                for (DWORD c = 0; c + 1 < cbName && c < 1024; c += 2)
                    module.name += static_cast<char>(dump.At<WORD>(rvaName + 4 + c));
                dump.modules.push_back(module);
            }
        }
        else if (type == 0x58454441)
        {
            Ring& ring = dump.ring;
            ring.bFound = true;
            ring.cbStream = cb;
            ring.signature = std::string(reinterpret_cast<const char*>(&dump.bytes[std::min<size_t>(rva, dump.bytes.size())]),
                                         rva + 8 <= dump.bytes.size() ? 8 : 0);
            ring.cbHeader = dump.At<DWORD>(rva + 8);
            ring.cbRequest = dump.At<DWORD>(rva + 12);
            ring.cRequests = dump.At<DWORD>(rva + 16);
            ring.liFrequency = dump.At<LONGLONG>(rva + 20);
            // The offsets below hold for records of 222 bytes only: 4 + 8 + 8 + 8 = 28 bytes of
            // numbers, two names of 65 bytes up to 158, then 64 bytes of the message. With another
            // record size nothing is read.
            for (DWORD r = 0; r < ring.cRequests && r < 64 && ring.cbRequest == 222; ++r)
            {
                // The header's own size field gives the start of the records. With 28 and 222,
                // record 1 begins 250 bytes into the stream.
                size_t at = rva + ring.cbHeader + static_cast<size_t>(ring.cbRequest) * r;
                RingRequest request;
                request.nOrder = dump.At<DWORD>(at);
                request.fileTime = dump.At<ULONGLONG>(at + 4);
                request.liCame = dump.At<LONGLONG>(at + 12);
                request.liEnded = dump.At<LONGLONG>(at + 20);
                request.className = TextAt(dump.bytes, at + 28, 65);
                request.method = TextAt(dump.bytes, at + 93, 65);
                // A record that runs past the end of the file leaves head empty instead of partly
                // filled.
                if (at + 158 + 64 <= dump.bytes.size())
                    request.head.assign(dump.bytes.begin() + at + 158, dump.bytes.begin() + at + 158 + 64);
                ring.requests.push_back(request);
            }
        }
    }
    return dump;
}

// The default form, eight digits in capitals, is the one in which the tests write exception codes:
// 0xC000001D gives "C000001D". Other callers pass six or eight lower-case digits.
std::string Hex(unsigned long value, const char* szFormat = "%08lX")
{
    char sz[16];
    snprintf(sz, sizeof sz, szFormat, value);
    return sz;
}

// ---- The fixture ---------------------------------------------------------------------------

ULONGLONG NowFileTime()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // Counts in units of 100 nanoseconds, so the 20000000 that the tests add to a time is two
    // seconds of tolerance.
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// A test's own dump folder under C:\bb31, given to the user's DumpFolder, and local servers of
// the test driver started with the values of the test.
class DumpFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        CreateDirectoryA(c_szRoot, nullptr);
        const ::testing::TestInfo* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(pInfo->test_suite_name()) + pInfo->name();
        // Names of parameterised tests contain a slash, which a folder name cannot. The hash turns
        // suite and test name into six hexadecimal digits that are the same in every run, so SetUp
        // finds what an earlier run left behind.
        unsigned long hash = 5381;
        for (char c : name)
            hash = hash * 33 + static_cast<unsigned char>(c);
        m_folder = std::string(c_szRoot) + "\\" + Hex(hash & 0xFFFFFF, "%06lx");
        // Tests count the dumps in this folder, so files of an earlier run would spoil them. The
        // folder is left missing on purpose of the check below: the server has to make it.
        RemoveTree(m_folder);
        ASSERT_FALSE(Exists(m_folder));
        // Has to come before a test starts its server, because the values are read at the server's
        // start.
        ASSERT_TRUE(DumpValues::Folder(HKEY_CURRENT_USER, m_folder));
    }
    // The servers are locals of the test bodies, so their destructors have run before this removes
    // the folder.
    void TearDown() override { RemoveTree(m_folder); }

    // A failed ASSERT leaves only this function, not the test that called it. A caller that must
    // not go on asks HasFatalFailure, as OneFault does.
    void Start(LocalServer& server, const char* szLibrary = "XEDA_TestDriver")
    {
        ASSERT_TRUE(server.Start(szLibrary)) << szLibrary;
        ASSERT_TRUE(server.Connect(c_dwIoTimeoutMs));
    }

    // Starts a server and has the driver fault once; the fault's second report (bFault false when
    // none came).
    SecondReport OneFault(LocalServer& server)
    {
        // Made before the server, so that the log already covers the fault when it comes.
        WineLog log;
        Start(server);
        if (HasFatalFailure())
            return SecondReport();
        InvokeText(server, "fault raise:E0001234");
        std::vector<ReportPair> pairs = WaitForPairs(log, 1);
        EXPECT_EQ(pairs.size(), 1u) << log.Describe();
        // Without a pair the returned report is a default one. The EXPECT above has already
        // recorded the failure, and the caller's ASSERT on bFault ends the test.
        return pairs.empty() ? SecondReport() : pairs[0].second;
    }

    static std::vector<BYTE> Request(LocalServer& server, const void* pRequest, DWORD cbRequest)
    {
        std::vector<BYTE> reply;
        // Only an EXPECT, since a function that returns a value cannot use ASSERT. After a failure
        // the caller gets whatever is in reply and goes on.
        EXPECT_TRUE(Transact(server, pRequest, cbRequest, reply)) << "no reply within " << c_dwIoTimeoutMs << " ms";
        return reply;
    }
    static std::vector<BYTE> Invoke(LocalServer& server, const std::string& instruction)
    {
        InvokeRequest request = MakeInvoke(instruction);
        return Request(server, &request.record, request.cbRecord);
    }
    static std::string InvokeText(LocalServer& server, const std::string& instruction)
    {
        return MessageText(Invoke(server, instruction), XEDAPROTO_HEADER_BYTES);
    }
    static std::vector<BYTE> Echo(LocalServer& server, const std::string& text)
    {
        PipeMessage echo = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_ECHO);
        // A text longer than the field is cut and still ends in a zero.
        snprintf(echo.echo.szText, sizeof echo.echo.szText, "%s", text.c_str());
        return Request(server, &echo, XEDAPROTO_ECHO_BYTES);
    }
    static void ExpectServing(LocalServer& server)
    {
        // The echo is a request like any other and takes a number of its own. Where a test counts
        // requests, it calls this after the fault.
        EXPECT_EQ(MessageText(Echo(server, "still serving"), XEDAPROTO_HEADER_BYTES), "still serving");
    }

    // The dump files of the folder, "XEDASVR-*.dmp".
    std::vector<std::string> Dumps(const std::string& folder) const
    {
        // Keeps the sorted order of FilesIn, so a result can be compared directly with a sorted
        // list of expected names.
        std::vector<std::string> dumps;
        for (const std::string& name : FilesIn(folder))
            if (name.rfind("XEDASVR-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0)
                dumps.push_back(name);
        return dumps;
    }

    // A second report's DUMP line names a file of the folder that exists, with the name that the
    // guide shows: XEDASVR-<date>-<time>-<process id>-<n>.dmp. Where Wine cut the line, the
    // oldest dump of the folder not named before whose path starts with what it shows. Its file
    // name, or "".
    std::string ExpectDumpIn(const SecondReport& report, const std::string& folder, DWORD dwPid)
    {
        // The process id is part of the pattern, so a dump of another server in the same folder is
        // not accepted. The group takes the number at the end.
        std::regex pattern("XEDASVR-\\d{8}-\\d{6}-" + std::to_string(dwPid) + "-(\\d+)\\.dmp");
        std::string name;
        if (report.cutField == "DUMP")
        {
            // The lowest number wins, so reports that were cut must be passed in the order of
            // their faults. The numbers are compared as numbers, because as text 10 would come
            // before 9.
            unsigned long nOldest = ULONG_MAX;
            for (const std::string& candidate : Dumps(folder))
            {
                std::smatch match;
                std::string path = folder + "\\" + candidate;
                // Three reasons to pass over a file: an earlier report has claimed it, its name
                // does not have the form, or its path does not begin with the part that is shown.
                // A report cut before any of the path leaves that part empty, and then the third
                // test lets every path through.
                if (m_named.count(path) || !std::regex_match(candidate, match, pattern) ||
                    _strnicmp(path.c_str(), report.dump.c_str(), report.dump.size()) != 0)
                    continue;
                unsigned long n = strtoul(match[1].str().c_str(), nullptr, 10);
                if (n < nOldest)
                {
                    nOldest = n;
                    name = candidate;
                }
            }
            EXPECT_FALSE(name.empty()) << "no dump in " << folder << " whose path starts with what Wine shows:\n"
                                       << report.text;
        }
        else if (!report.cutField.empty() && report.dump.empty())
        {
            ADD_FAILURE() << "the report was cut by Wine before its DUMP line:\n" << report.text;
        }
        else
        {
            // The backslash is part of the comparison, so a sibling folder whose name merely
            // begins with this one's does not pass. A text such as "none (dumps are off)" fails
            // here.
            EXPECT_EQ(_stricmp(report.dump.substr(0, folder.size() + 1).c_str(), (folder + "\\").c_str()), 0)
                << report.text;
            name = BaseName(report.dump);
            EXPECT_TRUE(std::regex_match(name, pattern)) << name;
            EXPECT_TRUE(Exists(folder + "\\" + name)) << report.dump;
        }
        if (!name.empty())
            m_named.insert(folder + "\\" + name);
        return name;
    }

    // Full paths of the dumps that ExpectDumpIn has matched to a report. This keeps two cut
    // reports that show the same start from both being matched to one file.
    std::set<std::string> m_named;
    std::string m_folder;
    // Its constructor clears the values before SetUp writes DumpFolder, and its destructor runs
    // after TearDown. The user's own settings thus come back even when a test ends early.
    DumpValues m_values;
};

// ---- The fault kinds -----------------------------------------------------------------------

struct FaultKind
{
    // Goes into the instruction after "fault " and, by way of FaultKindName, into the name of the
    // test.
    const char* szKind;
    // Eight digits in capitals, the form that both Hex and ParseSecondReport produce.
    const char* szCode;
    bool bInDriver; // raised in the driver's own code; otherwise the report's "from" names it
};

// GoogleTest finds this by the argument's type and prints the kind's name in its messages instead
// of the bytes of the struct.
void PrintTo(const FaultKind& kind, std::ostream* pStream)
{
    *pStream << kind.szKind;
}

class BlackboxFaultKind : public DumpFixture, public ::testing::WithParamInterface<std::tuple<DriverBuild, FaultKind>>
{
};

// Appends a dump to what the host's lldb script opens: the dump's copy, the exception code, and
// the driver's frame that the report names.
void ListForLldb(const std::string& dumpPath, const std::string& code, const std::string& module, unsigned long offset)
{
    // The test's own folder is removed in TearDown, so the dump is copied to a place that outlives
    // the test. A folder that exists already is no error.
    CreateDirectoryA(c_szLldbFolder, nullptr);
    std::string name = BaseName(dumpPath);
    ASSERT_TRUE(CopyFileA(dumpPath.c_str(), (std::string(c_szLldbFolder) + "\\" + name).c_str(), FALSE));
    std::string manifest = std::string(c_szLldbFolder) + "\\manifest.txt";
    // FILE_APPEND_DATA puts each line behind those of the earlier cases, and OPEN_ALWAYS makes the
    // file for the first one. The copy above replaces a dump of the same name, but a line in the
    // list is never replaced here.
    KernelHandle file(CreateFileA(manifest.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.Valid());
    char szLine[512];
    // Four fields separated by spaces: file name, code, module and the offset in hexadecimal
    // without a prefix, for example "<name> c000001d XEDA_TestDriver.dll 1a2b".
    int cch = snprintf(szLine, sizeof szLine, "%s %s %s %lx\n", name.c_str(), code.c_str(), module.c_str(), offset);
    DWORD cbWritten = 0;
    ASSERT_TRUE(WriteFile(file.Get(), szLine, static_cast<DWORD>(cch), &cbWritten, nullptr));
}

// A fault of each kind in Invoke, both builds: the fault's report, then the second report that
// names the code, the place (in the driver, or outside it and the driver's first frame), the
// driver's build, the request with its number, the dump, and the requests before; the dump holds
// the fault's record at that place, the thread that the report names, the driver's module with
// the same build, and the ring of the three requests.
TEST_P(BlackboxFaultKind, GivesTheReportPairAndADumpOfThatPlace)
{
    const DriverBuild& build = std::get<0>(GetParam());
    const FaultKind& kind = std::get<1>(GetParam());
    // Only the ProcessorFaults instantiation is skipped, and only when the environment variable is
    // set. One side is made a std::string so that the texts are compared and not the pointers.
    if (::testing::UnitTest::GetInstance()->current_test_suite()->name() ==
            std::string("ProcessorFaults/BlackboxFaultKind") &&
        getenv("XEDA_EMULATED_CPU"))
        GTEST_SKIP() << "the emulated processor does not raise this fault as a processor does";
    const std::string dll = std::string(build.szLibrary) + ".dll";
    DWORD dwStamp = 0, dwImageSize = 0;
    // The build is read from the DLL file itself, so the stamps in the report and in the dump are
    // each checked against an independent source.
    ASSERT_TRUE(ReadImageStamp(BinPath(dll), dwStamp, dwImageSize));

    WineLog log;
    LocalServer server;
    Start(server, build.szLibrary);
    // Taken before the first request, as the lower limit for the file times in the ring.
    const ULONGLONG ftBefore = NowFileTime();
    // The order fixes the numbers checked below: this echo is #1, "echo x" is #2 and the fault is
    // #3.
    Echo(server, "first");
    EXPECT_EQ(InvokeText(server, "echo x"), "x");
    const std::string instruction = std::string("fault ") + kind.szKind;
    const std::string reply = InvokeText(server, instruction);
    // The faulting call still gets a reply, and the echo after it shows that the server goes on.
    EXPECT_EQ(reply.rfind("<XEDA_RET>", 0), 0u) << reply;
    ExpectServing(server);

    std::vector<ReportPair> pairs = WaitForPairs(log, 1);
    ASSERT_EQ(pairs.size(), 1u) << log.Describe();
    const SecondReport& report = pairs[0].second;
    SCOPED_TRACE(report.text);
    EXPECT_EQ(pairs[0].first.find("\nFAULT "), std::string::npos) << "the fault's own report comes first";
    // Compares the first lines, which hold date, time, process and thread. Equal lines tie the two
    // reports to the same fault.
    EXPECT_EQ(pairs[0].first.substr(0, pairs[0].first.find('\n')), report.text.substr(0, report.text.find('\n')))
        << "the same process, thread and time: " << pairs[0].first;
    EXPECT_EQ(report.dwPid, server.Process().Id());
    EXPECT_EQ(report.code, kind.szCode);
    EXPECT_EQ(report.entry, "XEDADRV_Call");
    if (kind.bInDriver)
    {
        // For a fault in the driver the FAULT line itself names the driver. For "raise" and "cxx"
        // the address lies in another module, and the driver shows up in the "from" line instead.
        EXPECT_EQ(report.module, dll);
        EXPECT_TRUE(report.fromModule.empty()) << "no \"from\" for a fault in the driver";
    }
    else
    {
        EXPECT_NE(report.module, dll);
        EXPECT_EQ(report.fromModule, dll);
    }
    EXPECT_TRUE(report.bBracket);
    EXPECT_EQ(report.dwStamp, dwStamp);
    EXPECT_EQ(report.dwImageSize, dwImageSize);
    // The longest instruction here, "fault raise:E0001234", has 20 characters and so fits whole
    // into the 32 bytes of text that the line shows.
    EXPECT_EQ(report.request, "#3 XEDA_Driver Invoke \"" + instruction + "\"");
    const std::string name = ExpectDumpIn(report, m_folder, server.Process().Id());
    // A report that was cut at an earlier line shows nothing of BEFORE, so there is nothing to
    // check. When the cut is in BEFORE itself, Starts accepts the part that is visible.
    if (report.cutField.empty() || report.cutField == "BEFORE")
    {
        EXPECT_TRUE(Starts(report, "BEFORE", report.before, "#2 Invoke ")) << "newest first";
    }
    // "#1 Echo" is the last entry and may be lost to a cut, so it is looked for only in a whole
    // report.
    if (report.cutField.empty())
    {
        EXPECT_NE(report.before.find(", #1 Echo "), std::string::npos);
    }
    ASSERT_FALSE(name.empty());

    const std::string path = m_folder + "\\" + name;
    Dump dump = ReadDump(path);
    ASSERT_TRUE(dump.bRead) << path;
    EXPECT_TRUE(dump.bThreadList);
    ASSERT_TRUE(dump.bException);
    EXPECT_EQ(Hex(dump.dwCode), kind.szCode);
    EXPECT_EQ(dump.dwThreadId, report.dwTid);
    const DumpModule* pDriver = dump.Module(dll);
    ASSERT_NE(pDriver, nullptr);
    EXPECT_EQ(pDriver->stamp, dwStamp);
    EXPECT_EQ(pDriver->size, dwImageSize);
    const DumpModule* pPlace = dump.Module(report.module);
    ASSERT_NE(pPlace, nullptr) << report.module;
    // A module may be loaded anywhere, so only the distance from its base can be compared. An
    // address of 0x180001A2B in a module at 0x180000000 gives 0x1A2B.
    EXPECT_EQ(dump.address - pPlace->base, report.offset) << "the fault's record at the offset that the report names";
    if (!kind.bInDriver)
    {
        EXPECT_LT(report.fromOffset, pDriver->size);
    }
    ASSERT_TRUE(dump.ring.bFound);
    // The dump is made at the fault, so it holds the three requests up to then and not the echo of
    // ExpectServing after it.
    ASSERT_EQ(dump.ring.requests.size(), 3u);
    EXPECT_EQ(dump.ring.requests[2].nOrder, 3u);
    EXPECT_EQ(dump.ring.requests[2].liEnded, 0) << "the request that faulted";
    EXPECT_EQ(TextAt(dump.ring.requests[2].head, 0, 64), instruction);
    // Two seconds of tolerance on the left side, so a file time slightly older than ftBefore is
    // still accepted.
    EXPECT_GE(dump.ring.requests[0].fileTime + 20000000, ftBefore);
    // The debugger's script gets the driver's frame in both cases: the place of the fault when it
    // was in the driver, otherwise the frame of the "from" line.
    ListForLldb(path, Hex(dump.dwCode, "%08lx"), dll, kind.bInDriver ? report.offset : report.fromOffset);
}

std::string FaultKindName(const ::testing::TestParamInfo<std::tuple<DriverBuild, FaultKind>>& info)
{
    std::string name = std::string(std::get<0>(info.param).szLabel) + "_" + std::get<1>(info.param).szKind;
    // GoogleTest accepts only letters, digits and underscores here, so "raise:E0001234" becomes
    // "raise_E0001234".
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// Kinds that the user-mode emulator raises as a processor does.
INSTANTIATE_TEST_SUITE_P(BlackboxKinds, BlackboxFaultKind,
                         ::testing::Combine(::testing::ValuesIn(c_aTestDriverBuilds),
                                            ::testing::Values(FaultKind{"illegal", "C000001D", true},
                                                              FaultKind{"breakpoint", "80000003", true},
                                                              FaultKind{"raise:E0001234", "E0001234", false},
                                                              FaultKind{"cxx", "E06D7363", false})),
                         FaultKindName);

// The name ProcessorFaults is compared as text in the test body to decide on the skip. Renaming it
// here alone would let these kinds run on the emulated processor.
INSTANTIATE_TEST_SUITE_P(ProcessorFaults, BlackboxFaultKind,
                         ::testing::Combine(::testing::ValuesIn(c_aTestDriverBuilds),
                                            ::testing::Values(FaultKind{"av", "C0000005", true},
                                                              FaultKind{"avread", "C0000005", true},
                                                              FaultKind{"intdiv", "C0000094", true},
                                                              FaultKind{"priv", "C0000096", true},
                                                              FaultKind{"stack", "C00000FD", true},
                                                              FaultKind{"fltdiv", "C000008E", true},
                                                              FaultKind{"overflow", "C0000095", true},
                                                              FaultKind{"bounds", "C000008C", true})),
                         FaultKindName);

// ---- Where the fault was -------------------------------------------------------------------

class BlackboxDump : public DumpFixture
{
};

// A fault in each guarded entry point names that entry point and the request that ran it, and
// leaves a dump; one in filter code names no entry point.
TEST_F(BlackboxDump, FaultsInEveryEntryPointAndInFilterCodeAreNamed)
{
    struct Case
    {
        const char* szEntry;
        const char* szMethod;
        // The number of bytes sent, which is also the size expected of the reply.
        DWORD cbRecord;
    };
    const Case c_aCases[] = {
        {"IniXEDADrvLib", XEDAPROTO_METHOD_INIT, XEDAPROTO_HEADER_BYTES},
        {"CleanXEDADrvLib", XEDAPROTO_METHOD_CLEAN, XEDAPROTO_HEADER_BYTES},
        {"XEDADRV_GetLastErr", XEDAPROTO_METHOD_GET_LAST_ERROR, XEDAPROTO_GET_LAST_ERROR_BYTES},
        {"XEDADRV_GetErrInfo", XEDAPROTO_METHOD_FORMAT_MESSAGE, XEDAPROTO_FORMAT_MESSAGE_BYTES},
        {"XEDADRV_GetXEDATagName", XEDAPROTO_METHOD_GET_TAG_NAME_BY_ID, XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES},
        {"XEDADRV_GetXEDATagConst", XEDAPROTO_METHOD_GET_TAG_ID_BY_NAME, XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES},
    };
    WineLog log;
    LocalServer server;
    Start(server);
    // Counts requests as the server numbers them. Each case adds two, the arming and the call that
    // faults, so the six cases end at #2, #4 and so on to #12.
    unsigned nRequest = 0;
    std::set<std::string> names;
    size_t cPairs = 0;
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szEntry);
        // Arming only prepares the fault. It is raised when the request further down makes the
        // server run that entry point.
        EXPECT_EQ(InvokeText(server, std::string("arm ") + c.szEntry + " raise:E0001234"),
                  std::string("armed ") + c.szEntry);
        nRequest += 2;
        PipeMessage request = MakeRequest(XEDAPROTO_CLASS_DRIVER, c.szMethod);
        std::vector<BYTE> reply = Request(server, &request, c.cbRecord);
        EXPECT_EQ(reply.size(), c.cbRecord);
        // The log keeps the pairs of all earlier cases, so the number waited for grows by one each
        // time and the newest pair is the last.
        std::vector<ReportPair> pairs = WaitForPairs(log, ++cPairs);
        ASSERT_EQ(pairs.size(), cPairs) << log.Describe();
        const SecondReport& report = pairs.back().second;
        SCOPED_TRACE(report.text);
        EXPECT_EQ(report.code, "E0001234");
        EXPECT_EQ(report.entry, c.szEntry);
        EXPECT_EQ(report.fromModule, "XEDA_TestDriver.dll");
        // Init and Clean are the header alone; the others' payloads begin with a zero byte.
        EXPECT_EQ(report.request, "#" + std::to_string(nRequest) + " XEDA_Driver " + c.szMethod + " \"\"")
            << "no bytes of an earlier request";
        std::string name = ExpectDumpIn(report, m_folder, server.Process().Id());
        names.insert(name);
        Dump dump = ReadDump(m_folder + "\\" + name);
        ASSERT_TRUE(dump.ring.bFound) << name;
        ASSERT_FALSE(dump.ring.requests.empty());
        const RingRequest& last = dump.ring.requests.back();
        EXPECT_EQ(last.method, c.szMethod);
        // The bytes of this request alone: none for a header, else its payload's.
        const size_t cbPayload = std::min<size_t>(64, c.cbRecord - XEDAPROTO_HEADER_BYTES);
        // A request of the header alone has no payload: both pointers are then null and the vector
        // is empty. Otherwise up to 64 bytes are expected, as many as the ring keeps.
        std::vector<BYTE> expected(cbPayload ? request.abPayload : nullptr,
                                   cbPayload ? request.abPayload + cbPayload : nullptr);
        std::vector<BYTE> held(last.head.begin(), last.head.begin() + std::min(last.head.size(), cbPayload));
        EXPECT_EQ(held, expected);
        if (!cbPayload)
        {
            EXPECT_EQ(TextAt(last.head, 0, 64), "") << "an earlier request's bytes as this request's";
        }
    }
    {
        // A fault in a factory that the client's own request runs costs the whole connection.
        SCOPED_TRACE("filter factory");
        PipeMessage create = PrepareFaultingCreateFilter(server);
        ASSERT_NE(create.createFilter.hFactory, 0u);
        // The loop ended at 12 and CreateFilter is expected as #16, so the preparation counts as
        // three requests and this one as the fourth.
        nRequest += 4;
        std::vector<BYTE> reply;
        EXPECT_FALSE(Transact(server, &create, XEDAPROTO_CREATE_FILTER_BYTES, reply)) << "the connection ends";
        std::vector<ReportPair> pairs = WaitForPairs(log, ++cPairs);
        ASSERT_EQ(pairs.size(), cPairs) << log.Describe();
        const SecondReport& report = pairs.back().second;
        SCOPED_TRACE(report.text);
        EXPECT_EQ(report.code, "C000001D");
        EXPECT_EQ(report.module, "XEDA_TestDriver.dll");
        EXPECT_EQ(report.entry, "no entry point");
        EXPECT_EQ(report.request.rfind("#" + std::to_string(nRequest) + " XEDA_Server CreateFilter", 0), 0u);
        names.insert(ExpectDumpIn(report, m_folder, server.Process().Id()));
    }
    // The set drops duplicates, so equal sizes mean that no two reports named the same file.
    EXPECT_EQ(names.size(), cPairs) << "a dump of its own for each fault";
    // Seven dumps are fewer than the ten kept without a DumpCount, so none has been removed.
    EXPECT_EQ(Dumps(m_folder).size(), cPairs);
}

// The REQUEST line shows the first 32 bytes of the request's text, a byte that is not printable,
// a quote or a backslash as \xNN; the ring holds them as they came.
TEST_F(BlackboxDump, RequestLineEscapesTheFirst32BytesOfTheText)
{
    WineLog log;
    LocalServer server;
    Start(server);
    EXPECT_EQ(InvokeText(server, "arm XEDADRV_GetXEDATagConst raise:E0001234"), "armed XEDADRV_GetXEDATagConst");
    // The blank after \xe9 also ends the escape; a "d" directly behind it would be read as another
    // hexadecimal digit. The text has 10 + 40 = 50 bytes: more than the 32 of the report's line,
    // fewer than the 64 of the ring.
    const std::string tag = std::string("a\"b\\c\x01\x7f\xe9 d") + std::string(40, 'z');
    PipeMessage request = MakeRequest(XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_GET_TAG_ID_BY_NAME);
    snprintf(request.tagIDByName.szTagName, sizeof request.tagIDByName.szTagName, "%s", tag.c_str());
    Request(server, &request, XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES);
    std::vector<ReportPair> pairs = WaitForPairs(log, 1);
    ASSERT_EQ(pairs.size(), 1u) << log.Describe();
    // Ten bytes, then 22 of the z's; the hexadecimal digits in either case.
    const std::string shown = "#2 XEDA_Driver GetTagIDByName \"a\\x22b\\x5cc\\x01\\x7f\\xe9 d" + std::string(22, 'z') + "\"";
    EXPECT_EQ(_stricmp(pairs[0].second.request.c_str(), shown.c_str()), 0)
        << pairs[0].second.request << "\n" << shown;
    std::string name = ExpectDumpIn(pairs[0].second, m_folder, server.Process().Id());
    ASSERT_FALSE(name.empty());
    Dump dump = ReadDump(m_folder + "\\" + name);
    ASSERT_TRUE(dump.ring.bFound);
    ASSERT_EQ(dump.ring.requests.size(), 2u);
    EXPECT_EQ(TextAt(dump.ring.requests[1].head, 0, 64), tag.substr(0, 64));
}

// A fault that ends the server (a filter's destroy operation at the server's end) leaves its
// reports and its dump too.
TEST_F(BlackboxDump, FaultThatEndsTheServerLeavesItsDump)
{
    WineLog log;
    LocalServer server;
    Start(server);
    unsigned long hFactory = 0;
    // The reply begins with the factory's number and a comma; the rest is not needed.
    ASSERT_EQ(sscanf(InvokeText(server, "register-filters").c_str(), "%lu,", &hFactory), 1);
    PipeMessage create = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_CREATE_FILTER);
    create.createFilter.hFactory = hFactory;
    // A handle other than 0 shows that the filter exists. Without it there would be nothing to
    // destroy at the server's end, and the armed fault would not be raised.
    ASSERT_NE(MessageNumber(Request(server, &create, XEDAPROTO_CREATE_FILTER_BYTES),
                            offsetof(PipeMessage, createFilter.hFilter)), 0);
    ASSERT_EQ(InvokeText(server, "arm filter-destroy raise:E0001234"), "armed filter-destroy");
    PipeMessage shutdown = MakeRequest(XEDAPROTO_CLASS_SERVER, XEDAPROTO_METHOD_SHUTDOWN);
    // Only sends. No reply is read, because the server faults while it ends; the test waits for
    // the process instead.
    ASSERT_TRUE(Send(server, &shutdown, XEDAPROTO_HEADER_BYTES));
    ASSERT_TRUE(server.WaitExit(30000)) << "the server's end";
    // The process has ended by now, so the folder has its final content and no wait is needed.
    std::vector<std::string> dumps = Dumps(m_folder);
    ASSERT_EQ(dumps.size(), 1u);
    Dump dump = ReadDump(m_folder + "\\" + dumps[0]);
    EXPECT_TRUE(dump.bException);
    EXPECT_EQ(Hex(dump.dwCode), "E0001234");
    std::vector<ReportPair> pairs = WaitForPairs(log, 1);
    ASSERT_EQ(pairs.size(), 1u) << "no second report; the server's exit code " << Hex(server.ExitCode())
                                << ", its dump " << dumps[0] << "\n" << log.Describe();
    SCOPED_TRACE(pairs[0].second.text);
    EXPECT_EQ(pairs[0].second.code, "E0001234");
    EXPECT_EQ(pairs[0].second.fromModule, "XEDA_TestDriver.dll");
    std::string name = ExpectDumpIn(pairs[0].second, m_folder, server.Process().Id());
    EXPECT_EQ(Dumps(m_folder), std::vector<std::string>{name});
}

// Two faults in a row: two report pairs, two dumps; the second's requests before it name the
// first; and a fault in a request nested in a callback names that request, with the call whose
// callback waits in progress, and the ring holds the nested request and the answer.
TEST_F(BlackboxDump, FaultsInARowAndInANestedRequestEachHaveTheirs)
{
    WineLog log;
    LocalServer server;
    Start(server);
    // Different codes let the checks tell which pair belongs to which fault.
    InvokeText(server, "fault raise:E0000001");
    InvokeText(server, "fault raise:E0000002");
    std::vector<ReportPair> pairs = WaitForPairs(log, 2);
    ASSERT_EQ(pairs.size(), 2u) << log.Describe();
    EXPECT_EQ(pairs[0].second.code, "E0000001");
    EXPECT_EQ(pairs[1].second.code, "E0000002");
    EXPECT_EQ(pairs[1].second.request, "#2 XEDA_Driver Invoke \"fault raise:E0000002\"");
    EXPECT_TRUE(Starts(pairs[1].second, "BEFORE", pairs[1].second.before, "#1 Invoke "));
    // The first fault's report has to be matched first: for a cut report ExpectDumpIn takes the
    // oldest dump that is not yet claimed.
    std::string first = ExpectDumpIn(pairs[0].second, m_folder, server.Process().Id());
    std::string second = ExpectDumpIn(pairs[1].second, m_folder, server.Process().Id());
    EXPECT_NE(first, second);

    // #3 asks the client; while it waits: #4 faults, then the answer.
    InvokeRequest outer = MakeInvoke("callback q");
    // Sent without waiting for the reply, since the next message from the server is the callback
    // and not the answer to this call.
    ASSERT_TRUE(Send(server, &outer.record, outer.cbRecord));
    std::vector<BYTE> message;
    ASSERT_TRUE(Receive(server, message)) << "the callback message";
    ASSERT_EQ(MessageText(message, 0), XEDAPROTO_CLASS_CALLBACK);
    // Uses the same connection while the outer call waits. The reply read here is the nested
    // request's; the outer one follows only after the answer.
    EXPECT_EQ(InvokeText(server, "fault raise:E0000003").rfind("<XEDA_RET>", 0), 0u);
    // The answer carries the name that the callback message has in its second field, which begins
    // at 65.
    PipeMessage answer = MakeRequest(XEDAPROTO_CLASS_CALLBACK, MessageText(message, 65).c_str());
    snprintf(answer.invoke.szInstruction, sizeof answer.invoke.szInstruction, "%s", "yes");
    // Four bytes of payload: "yes" and its terminating zero.
    ASSERT_TRUE(Send(server, &answer, XEDAPROTO_HEADER_BYTES + 4));
    ASSERT_TRUE(Receive(server, message)) << "the outer reply";
    EXPECT_NE(MessageText(message, XEDAPROTO_HEADER_BYTES).find("answer=yes"), std::string::npos);

    pairs = WaitForPairs(log, 3);
    ASSERT_EQ(pairs.size(), 3u) << log.Describe();
    const SecondReport& nested = pairs[2].second;
    SCOPED_TRACE(nested.text);
    EXPECT_EQ(nested.code, "E0000003");
    EXPECT_EQ(nested.request, "#4 XEDA_Driver Invoke \"fault raise:E0000003\"");
    std::string third = ExpectDumpIn(nested, m_folder, server.Process().Id());
    EXPECT_TRUE(Starts(nested, "BEFORE", nested.before, "#3 Invoke (in progress)"));
    ASSERT_FALSE(third.empty());
    Dump dump = ReadDump(m_folder + "\\" + third);
    ASSERT_TRUE(dump.ring.bFound);
    // #1 and #2 are the two faults from before, #3 the outer call and #4 the nested one.
    ASSERT_EQ(dump.ring.requests.size(), 4u);
    EXPECT_EQ(dump.ring.requests[2].nOrder, 3u);
    EXPECT_EQ(TextAt(dump.ring.requests[2].head, 0, 64), "callback q");
    EXPECT_EQ(dump.ring.requests[3].nOrder, 4u);
    EXPECT_EQ(dump.ring.requests[3].liEnded, 0);
    EXPECT_EQ(TextAt(dump.ring.requests[3].head, 0, 64), "fault raise:E0000003");
    // The answer comes later than the fault, so it is in the ring of a later fault.
    InvokeText(server, "fault raise:E0000004");
    pairs = WaitForPairs(log, 4);
    ASSERT_EQ(pairs.size(), 4u) << log.Describe();
    std::string fourth = ExpectDumpIn(pairs[3].second, m_folder, server.Process().Id());
    ASSERT_FALSE(fourth.empty());
    dump = ReadDump(m_folder + "\\" + fourth);
    ASSERT_TRUE(dump.ring.bFound);
    bool bAnswer = false;
    // The class name and the text both have to fit, so a request of another class with the same
    // text does not count.
    for (const RingRequest& request : dump.ring.requests)
        bAnswer |= request.className == XEDAPROTO_CLASS_CALLBACK && TextAt(request.head, 0, 64) == "yes";
    EXPECT_TRUE(bAnswer) << "the client's answer is a request of its own in the ring";
}

// The ring keeps the last 16 requests, oldest first, by the layout that the guide gives: their
// numbers, names, first bytes, and the stamps that their replies carried.
TEST_F(BlackboxDump, RingHoldsTheLastSixteenRequestsByItsLayout)
{
    WineLog log;
    LocalServer server;
    Start(server);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const ULONGLONG ftBefore = NowFileTime();
    std::vector<LONGLONG> received(21), sent(21);
    // Twenty echoes and the fault make 21 requests, five more than the ring holds, so the oldest
    // ones must have been dropped.
    for (int i = 1; i <= 20; ++i)
    {
        std::vector<BYTE> reply = Echo(server, "e" + std::to_string(i));
        // The reply carries the server's own stamps. They are kept to be compared with the same
        // request's entry in the ring.
        received[i - 1] = MessageStamp(reply, offsetof(PipeMessage, liRecvTime));
        sent[i - 1] = MessageStamp(reply, offsetof(PipeMessage, liSendTime));
    }
    InvokeText(server, "fault raise:E0001234");
    const ULONGLONG ftAfter = NowFileTime();
    std::vector<ReportPair> pairs = WaitForPairs(log, 1);
    ASSERT_EQ(pairs.size(), 1u) << log.Describe();
    EXPECT_EQ(pairs[0].second.request, "#21 XEDA_Driver Invoke \"fault raise:E0001234\"");
    std::string name = ExpectDumpIn(pairs[0].second, m_folder, server.Process().Id());
    ASSERT_FALSE(name.empty());
    Dump dump = ReadDump(m_folder + "\\" + name);
    const Ring& ring = dump.ring;
    ASSERT_TRUE(ring.bFound);
    EXPECT_EQ(ring.signature, "XEDARING");
    EXPECT_EQ(ring.cbHeader, 28u);
    EXPECT_EQ(ring.cbRequest, 222u);
    EXPECT_EQ(ring.cRequests, 16u);
    // 28 + 16 * 222 = 3580 bytes are the least that the stream needs; it may be larger.
    EXPECT_GE(ring.cbStream, 28u + 16 * 222);
    EXPECT_EQ(ring.liFrequency, frequency.QuadPart);
    ASSERT_EQ(ring.requests.size(), 16u);
    for (size_t r = 0; r < ring.requests.size(); ++r)
    {
        const RingRequest& request = ring.requests[r];
        // Of 21 requests the last 16 remain, so the first entry is 21 - 16 + 1 = #6 and the last
        // one (r = 15) is #21.
        const unsigned nOrder = static_cast<unsigned>(r + 6);
        SCOPED_TRACE("request #" + std::to_string(nOrder));
        EXPECT_EQ(request.nOrder, nOrder);
        EXPECT_GE(request.fileTime + 20000000, ftBefore);
        EXPECT_LE(request.fileTime, ftAfter + 20000000);
        if (nOrder == 21)
        {
            EXPECT_EQ(request.className, XEDAPROTO_CLASS_DRIVER);
            EXPECT_EQ(request.method, XEDAPROTO_METHOD_INVOKE);
            EXPECT_EQ(request.liEnded, 0);
            EXPECT_EQ(TextAt(request.head, 0, 64), "fault raise:E0001234");
            continue;
        }
        EXPECT_EQ(request.className, XEDAPROTO_CLASS_SERVER);
        EXPECT_EQ(request.method, XEDAPROTO_METHOD_ECHO);
        EXPECT_EQ(TextAt(request.head, 0, 64), "e" + std::to_string(nOrder));
        EXPECT_EQ(request.liCame, received[nOrder - 1]) << "the stamp that the reply carried";
        EXPECT_GE(request.liEnded, request.liCame);
        // A request ends before the next one comes, since each echo waits for its reply. The index
        // r + 1 stays in range because the last entry, #21, has left the loop body above.
        EXPECT_LE(request.liEnded, ring.requests[r + 1].liCame);
        if (r > 0)
        {
            EXPECT_GE(request.fileTime, ring.requests[r - 1].fileTime);
        }
    }
}

// ---- The dump values -----------------------------------------------------------------------

// DumpCount 0 turns the dumps off (the second report still comes, and no failure is reported);
// 1 and 2 keep that many, the oldest going first, across the folder's servers; the default keeps
// 10; a file that is not a dump stays.
TEST_F(BlackboxDump, DumpCountKeepsTheNewestAndZeroTurnsThemOff)
{
    {
        SCOPED_TRACE("DumpCount 0");
        // Written before the server starts, because a running server would not pick it up.
        ASSERT_TRUE(DumpValues::Count(HKEY_CURRENT_USER, 0));
        WineLog log;
        LocalServer server;
        Start(server);
        InvokeText(server, "fault raise:E0001234");
        InvokeText(server, "fault raise:E0001234");
        std::vector<ReportPair> pairs = WaitForPairs(log, 2);
        ASSERT_EQ(pairs.size(), 2u) << log.Describe();
        for (const ReportPair& pair : pairs)
            EXPECT_EQ(pair.second.dump, "none (dumps are off)") << pair.second.text;
        EXPECT_TRUE(Dumps(m_folder).empty());
        // Dumps that are switched off are no failure, so the report that a failure brings must not
        // appear.
        for (const std::string& report : log.EventReports())
            EXPECT_EQ(report.find("No dump of the fault"), std::string::npos) << report;
    }
    struct Case
    {
        DWORD dwCount;
        int cFirstServer, cSecondServer;
    };
    // Three faults in each case, split differently over two servers. With a count of 2 and one
    // fault before the restart, the second server's two dumps must push out the first server's
    // one.
    for (const Case& c : {Case{1, 2, 1}, Case{2, 2, 1}, Case{2, 1, 2}})
    {
        SCOPED_TRACE("DumpCount " + std::to_string(c.dwCount) + ", faults " + std::to_string(c.cFirstServer) + "+" +
                     std::to_string(c.cSecondServer));
        RemoveTree(m_folder);
        ASSERT_TRUE(DumpValues::Count(HKEY_CURRENT_USER, c.dwCount));
        std::vector<std::string> named;
        for (int cFaults : {c.cFirstServer, c.cSecondServer})
        {
            WineLog log;
            LocalServer server;
            Start(server);
            // True only for the first server, as no dump has been named yet. The second one must
            // find the notes in place, and rewriting them would hide their loss.
            if (named.empty())
            {
                CreateDirectoryA(m_folder.c_str(), nullptr);
                ASSERT_TRUE(WriteFileText(m_folder + "\\notes.txt", "an operator's notes"));
            }
            for (int i = 0; i < cFaults; ++i)
            {
                InvokeText(server, "fault raise:E0001234");
                // The log is new for each server, so the number of pairs starts again at 1.
                std::vector<ReportPair> pairs = WaitForPairs(log, i + 1);
                ASSERT_EQ(pairs.size(), static_cast<size_t>(i + 1)) << log.Describe();
                // Checked straight after each fault, because with a count of 1 the next fault
                // removes this file.
                named.push_back(ExpectDumpIn(pairs.back().second, m_folder, server.Process().Id()));
            }
            EXPECT_TRUE(server.Shutdown());
        }
        // named is in the order of the faults, so the newest are at its end. With a count of 2 and
        // three dumps a, b, c this leaves b and c.
        std::vector<std::string> newest(named.end() - c.dwCount, named.end());
        std::sort(newest.begin(), newest.end());
        EXPECT_EQ(Dumps(m_folder), newest);
        EXPECT_TRUE(Exists(m_folder + "\\notes.txt")) << "a file that is not a dump";
    }
    {
        // A dump of an earlier installation, older than any of this server's, goes first.
        SCOPED_TRACE("DumpCount 1 with an old dump of another server");
        RemoveTree(m_folder);
        ASSERT_TRUE(DumpValues::Count(HKEY_CURRENT_USER, 1));
        CreateDirectoryA(m_folder.c_str(), nullptr);
        const std::string old = m_folder + "\\XEDASVR-20200101-000000-4-1.dmp";
        // Four bytes are no usable dump, but the file has the name of one, and the name is what
        // Dumps goes by too.
        ASSERT_TRUE(WriteFileText(old, "MDMP"));
        FILETIME ftOld = {0x2ac8c000, 0x01d5c033}; // 2020-01-01
        {
            // The file has just been written, so its times are set back. It is then old both by
            // its name and by its times.
            KernelHandle file(CreateFileA(old.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(file && SetFileTime(file.Get(), &ftOld, &ftOld, &ftOld));
        }
        LocalServer server;
        SecondReport report = OneFault(server);
        ASSERT_TRUE(report.bFault);
        std::string name = ExpectDumpIn(report, m_folder, server.Process().Id());
        EXPECT_EQ(Dumps(m_folder), std::vector<std::string>{name});
    }
    {
        SCOPED_TRACE("no DumpCount: 10");
        RemoveTree(m_folder);
        HKEY hKey = nullptr;
        // The block before left a count of 1. The value is deleted here so that the server falls
        // back on its default.
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, c_szKey, 0, KEY_SET_VALUE, &hKey), ERROR_SUCCESS);
        RegDeleteValueA(hKey, "DumpCount");
        RegCloseKey(hKey);
        WineLog log;
        LocalServer server;
        Start(server);
        std::vector<std::string> newest;
        // One fault more than the ten that are kept. The name from the first round is left out of
        // newest, since its dump has to be gone.
        for (int i = 0; i < 11; ++i)
        {
            InvokeText(server, "fault raise:E0001234");
            std::vector<ReportPair> pairs = WaitForPairs(log, i + 1);
            ASSERT_EQ(pairs.size(), static_cast<size_t>(i + 1)) << log.Describe();
            std::string name = ExpectDumpIn(pairs.back().second, m_folder, server.Process().Id());
            if (i > 0)
                newest.push_back(name);
        }
        // Names sort as text, so number 10 comes before number 2. Dumps returns that order as
        // well.
        std::sort(newest.begin(), newest.end());
        EXPECT_EQ(Dumps(m_folder), newest);
    }
}

// DumpFolder as REG_EXPAND_SZ with a variable of the server's environment, and a folder whose
// parents are missing too: made, and the dump is there.
TEST_F(BlackboxDump, DumpFolderIsExpandedAndMadeWithItsParents)
{
    struct Case
    {
        const char* szValue;
        DWORD dwType;
        std::string expanded;
    };
    // Set before a server is started, so that the process can inherit it.
    SetEnvironmentVariableA("BB31_DUMPS", m_folder.c_str());
    const Case c_aCases[] = {
        {"%BB31_DUMPS%\\x", REG_EXPAND_SZ, m_folder + "\\x"},
        {"", REG_SZ, m_folder + "\\a\\b\\c"},
        {"", REG_SZ, m_folder + "\\with spaces\\x y"},
    };
    for (const Case& c : c_aCases)
    {
        // An empty szValue stands for "use the expanded path itself". Only the first case has a
        // variable to expand.
        std::string value = *c.szValue ? c.szValue : c.expanded;
        SCOPED_TRACE(value);
        ASSERT_TRUE(DumpValues::Folder(HKEY_CURRENT_USER, value, c.dwType));
        LocalServer server;
        SecondReport report = OneFault(server);
        ASSERT_TRUE(report.bFault);
        SCOPED_TRACE(report.text);
        std::string name = ExpectDumpIn(report, c.expanded, server.Process().Id());
        EXPECT_EQ(Dumps(c.expanded), std::vector<std::string>{name});
    }
    SetEnvironmentVariableA("BB31_DUMPS", nullptr);
}

// A folder that cannot be made or written: the reply is the same as with dumps, the second
// report says "none" and why, and the failure is reported once per server process.
TEST_F(BlackboxDump, FolderThatCannotBeWrittenCostsTheCallNothing)
{
    std::string goodReply;
    {
        WineLog log;
        LocalServer server;
        Start(server);
        // The reply of a fault whose dump could be written. The replies below must be equal to it,
        // so the client cannot notice that a dump failed.
        goodReply = InvokeText(server, "fault raise:E0001234");
        ASSERT_EQ(WaitForPairs(log, 1).size(), 1u) << log.Describe();
        ASSERT_EQ(Dumps(m_folder).size(), 1u);
    }
    const std::string file = m_folder + "\\a-file";
    ASSERT_TRUE(WriteFileText(file, "not a folder"));
    // Three ways to fail: the path is a file, its parent is a file, or the drive is not there.
    for (const std::string& folder : {file, file + "\\below", std::string("Q:\\no\\such\\drive")})
    {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(DumpValues::Folder(HKEY_CURRENT_USER, folder));
        WineLog log;
        LocalServer server;
        Start(server);
        EXPECT_EQ(InvokeText(server, "fault raise:E0001234"), goodReply);
        // A second fault in the same process is needed to show that the failure is reported once
        // and not once for each fault.
        EXPECT_EQ(InvokeText(server, "fault raise:E0001234"), goodReply);
        ExpectServing(server);
        std::vector<ReportPair> pairs = WaitForPairs(log, 2);
        ASSERT_EQ(pairs.size(), 2u) << log.Describe();
        for (const ReportPair& pair : pairs)
            EXPECT_EQ(pair.second.dump.rfind("none (not written", 0), 0u) << pair.second.text;
        int cNoDump = 0;
        for (const std::string& report : log.EventReports())
            cNoDump += report.find("No dump of the fault: ") != std::string::npos;
        EXPECT_EQ(cNoDump, 1) << log.Describe();
    }
    // The one dump is that of the first block. The failed attempts must not have left files beside
    // it.
    EXPECT_EQ(Dumps(m_folder).size(), 1u) << "nothing beside the file";
}

// A folder path longer than MAX_PATH: the reply stays the same; the dump is written there, or
// its failure is reported.
TEST_F(BlackboxDump, VeryLongFolderCostsTheCallNothing)
{
    std::string folder = m_folder;
    // The test's folder has 14 characters and each round adds 41, so it stops after seven rounds
    // at 14 + 287 = 301, above the 260 of MAX_PATH. Each part of 40 is short enough for a folder
    // name.
    while (folder.size() < 300)
        folder += "\\" + std::string(40, 'l');
    ASSERT_TRUE(DumpValues::Folder(HKEY_CURRENT_USER, folder));
    WineLog log;
    LocalServer server;
    Start(server);
    std::string reply = InvokeText(server, "fault raise:E0001234");
    EXPECT_EQ(reply.rfind("<XEDA_RET>", 0), 0u) << reply;
    ExpectServing(server);
    std::vector<ReportPair> pairs = WaitForPairs(log, 1);
    ASSERT_EQ(pairs.size(), 1u) << log.Describe();
    // The "\\?\" prefix lifts the MAX_PATH limit; without it the folder could not be listed and
    // would look empty.
    std::vector<std::string> dumps = Dumps("\\\\?\\" + folder);
    bool bReported = log.WaitForEventReport("No dump of the fault: ", 2000);
    EXPECT_TRUE(dumps.size() == 1 || bReported) << "written in the folder (" << dumps.size()
                                                << " dumps there), or its failure reported\n" << log.Describe();
    // A dump that went to the default folder instead.
    char szLocal[MAX_PATH];
    if (GetEnvironmentVariableA("LOCALAPPDATA", szLocal, sizeof szLocal) && !pairs[0].second.dump.empty() &&
        _strnicmp(pairs[0].second.dump.c_str(), szLocal, strlen(szLocal)) == 0)
    {
        ADD_FAILURE() << "the dump went to the default folder: " << pairs[0].second.dump;
        std::string name = ExpectDumpIn(pairs[0].second, std::string(szLocal) + "\\QUENDO\\XEDA_SVR\\Dumps",
                                        server.Process().Id());
        // TearDown removes only the test's own folder, so a dump in the default folder has to be
        // deleted here.
        DeleteFileA((std::string(szLocal) + "\\QUENDO\\XEDA_SVR\\Dumps\\" + name).c_str());
    }
    // TearDown goes without the prefix and would not reach what lies beyond MAX_PATH, so the tree
    // is removed here first.
    RemoveTree("\\\\?\\" + m_folder);
}

// A local server reads the user's values first, then the machine's, value by value.
TEST_F(BlackboxDump, UsersValuesOverrideTheMachinesValueByValue)
{
    struct Case
    {
        const char* szLabel;
        const char* szUserFolder; // "" for none; "A"/"B" are folders of the test
        const char* szMachineFolder;
        int nUserCount;           // -1 for none
        int nMachineCount;
        const char* szWhere;      // where the dump goes, or "" for dumps off
    };
    // Folder and count are looked up separately. In the third case the folder comes from the user
    // and the count of 0 from the machine, and the dumps are off.
    const Case c_aCases[] = {
        {"machine's folder alone", "", "A", -1, -1, "A"},
        {"user's folder over the machine's", "B", "A", -1, -1, "B"},
        {"machine's count 0 with the user's folder", "B", "A", -1, 0, ""},
        {"user's count over the machine's 0", "", "A", 3, 0, "A"},
        {"user's count 0 over the machine's", "B", "", 0, 5, ""},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        RemoveTree(m_folder);
        // Clears the folder that SetUp has written, so "none" really means that no value is there.
        // At the end of each round it puts the fixture's value back, after the server, which is
        // declared later, has been destroyed.
        DumpValues values;
        auto folder = [this](const char* szName) { return m_folder + "\\" + szName; };
        if (*c.szUserFolder)
        {
            ASSERT_TRUE(DumpValues::Folder(HKEY_CURRENT_USER, folder(c.szUserFolder)));
        }
        if (*c.szMachineFolder)
        {
            ASSERT_TRUE(DumpValues::Folder(HKEY_LOCAL_MACHINE, folder(c.szMachineFolder)));
        }
        // 0 is a setting of its own, dumps off, so the mark for "no value" has to be negative.
        if (c.nUserCount >= 0)
        {
            ASSERT_TRUE(DumpValues::Count(HKEY_CURRENT_USER, c.nUserCount));
        }
        if (c.nMachineCount >= 0)
        {
            ASSERT_TRUE(DumpValues::Count(HKEY_LOCAL_MACHINE, c.nMachineCount));
        }
        LocalServer server;
        SecondReport report = OneFault(server);
        ASSERT_TRUE(report.bFault);
        SCOPED_TRACE(report.text);
        if (*c.szWhere)
        {
            std::string name = ExpectDumpIn(report, folder(c.szWhere), server.Process().Id());
            EXPECT_EQ(Dumps(folder(c.szWhere)), std::vector<std::string>{name});
        }
        else
        {
            EXPECT_EQ(report.dump, "none (dumps are off)");
            // Neither folder may hold a dump, so the test also notices one that was written
            // against the setting.
            EXPECT_TRUE(Dumps(folder("A")).empty());
            EXPECT_TRUE(Dumps(folder("B")).empty());
        }
    }
}

// A folder's access list as the system gives it back: whether it is protected from the parent's
// entries, and each entry that allows, as its SID's text and access mask.
struct FolderAccess
{
    bool bRead = false;
    bool bProtected = false;
    // Only entries that allow are kept. Entries that deny are left out, so a SID in this list says
    // nothing of what another entry may take away.
    std::vector<std::pair<std::string, DWORD>> allowed;

    std::string Describe() const
    {
        std::string text = bProtected ? "protected:" : "not protected:";
        for (const auto& entry : allowed)
            text += " " + entry.first + "=" + Hex(entry.second);
        return text;
    }
    bool Allows(const std::string& sid) const
    {
        for (const auto& entry : allowed)
            if (entry.first == sid)
                return true;
        return false;
    }
};

FolderAccess ReadFolderAccess(const std::string& path)
{
    FolderAccess access;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pDescriptor) != ERROR_SUCCESS)
        return access;
    access.bRead = pDacl != nullptr; // a null DACL lets everyone in
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD dwRevision = 0;
    GetSecurityDescriptorControl(pDescriptor, &control, &dwRevision);
    access.bProtected = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD i = 0; pDacl && i < pDacl->AceCount; ++i)
    {
        ACE_HEADER* pAce = nullptr;
        if (!GetAce(pDacl, i, reinterpret_cast<void**>(&pAce)) || pAce->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        // The SID is part of the entry itself and begins at SidStart, so its address is passed on
        // without a copy.
        ACCESS_ALLOWED_ACE* pAllowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(pAce);
        char* szSid = nullptr;
        ConvertSidToStringSidA(&pAllowed->SidStart, &szSid);
        access.allowed.push_back({szSid ? szSid : "?", pAllowed->Mask});
        LocalFree(szSid);
    }
    // Frees the list as well, because pDacl points into the descriptor. That is why it comes after
    // the loop.
    LocalFree(pDescriptor);
    return access;
}

std::string UserSid()
{
    HANDLE hToken = nullptr;
    // Room for the TOKEN_USER structure and the SID that follows it; a SID has at most 68 bytes.
    BYTE abUser[256];
    DWORD cbUser = 0;
    char* szSid = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hToken))
    {
        if (GetTokenInformation(hToken, TokenUser, abUser, sizeof abUser, &cbUser))
            ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(abUser)->User.Sid, &szSid);
        CloseHandle(hToken);
    }
    // An empty text tells the caller that the SID could not be found out. LocalFree accepts the
    // null pointer of that case.
    std::string sid = szSid ? szSid : "";
    LocalFree(szSid);
    return sid;
}

// The folder that the server makes lets only administrators and the server's account in: no
// entry for anyone else, whatever the system keeps; and, where the system keeps the access list
// that a folder is made with (a folder made so by the test shows it), a protected list of those
// two.
TEST_F(BlackboxDump, FolderThatTheServerMakesAdmitsOnlyAdministratorsAndItsAccount)
{
    const std::string user = UserSid();
    ASSERT_FALSE(user.empty());
    LocalServer server;
    ASSERT_TRUE(OneFault(server).bFault);
    ASSERT_TRUE(Exists(m_folder));
    FolderAccess access = ReadFolderAccess(m_folder);
    ASSERT_TRUE(access.bRead) << "a null access list lets everyone in";
    // S-1-5-32-544 is the administrators' group and S-1-5-18 the local system. An entry for the
    // system is let through here and ruled out at the end, where the access list can be relied on.
    for (const auto& entry : access.allowed)
        EXPECT_TRUE(entry.first == user || entry.first == "S-1-5-32-544" || entry.first == "S-1-5-18")
            << "an entry for another account: " << access.Describe();
    // Everyone, the group of users and all authenticated users: the broad entries that a folder
    // would typically take over from its parent.
    for (const char* szOther : {"S-1-1-0", "S-1-5-32-545", "S-1-5-11"})
        EXPECT_FALSE(access.Allows(szOther)) << access.Describe();
    EXPECT_TRUE(access.Allows(user)) << access.Describe();

    const std::string control = m_folder + "-made-by-the-test";
    // P protects the list from the parent's entries. Each entry allows full access (FA) and is
    // passed on to files and folders inside (OICI); BA is the administrators' group.
    std::string sddl = "D:P(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")";
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &pDescriptor,
                                                                     nullptr));
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, pDescriptor, FALSE};
    // Without this a folder left by an earlier run would make CreateDirectoryA fail.
    RemoveTree(control);
    ASSERT_TRUE(CreateDirectoryA(control.c_str(), &attributes));
    LocalFree(pDescriptor);
    FolderAccess controlAccess = ReadFolderAccess(control);
    // The folder lies beside the test's own and not in it, so TearDown would leave it behind. It
    // is removed before the checks that can end the test.
    RemoveTree(control);
    // Where the system does not give back the access list that a folder is made with (Wine keeps
    // none on its file system), the checks above are what can be seen of it.
    if (!controlAccess.bProtected || !controlAccess.Allows("S-1-5-32-544"))
        return;
    EXPECT_TRUE(access.bProtected) << access.Describe();
    EXPECT_TRUE(access.Allows("S-1-5-32-544")) << access.Describe();
    EXPECT_FALSE(access.Allows("S-1-5-18")) << "the local system is not the local server's account: "
                                            << access.Describe();
}

// ---- Through the client library ------------------------------------------------------------

// An application's connection whose server ended (the driver's exit) starts a new one; a fault
// there is dumped under the new server's process id, and the reply is the error reply.
TEST_F(BlackboxDump, FaultAfterARestartIsDumpedByTheNewServer)
{
    xeda_connection* pConnection = nullptr;
    ASSERT_EQ(xeda_create(&pConnection), XEDA_OK);
    // An ASSERT returns from the middle of the test, so the connection is given back by a
    // destructor instead of a call at the end.
    struct Destroy
    {
        xeda_connection* p;
        ~Destroy() { xeda_destroy(p); }
    } destroy{pConnection};
    ASSERT_EQ(xeda_set_option(pConnection, XEDA_OPTION_CALL_TIMEOUT, c_dwIoTimeoutMs), XEDA_OK);
    ASSERT_EQ(xeda_open_local(pConnection, "XEDA_TestDriver", BinDir().c_str(), nullptr, 2), XEDA_OK);
    uint32_t dwFirst = 0, dwSecond = 0;
    // Asked before the fault, because the server with this id is gone by the time the reports are
    // compared.
    ASSERT_EQ(xeda_server_process(pConnection, &dwFirst, nullptr), XEDA_OK);
    char szResult[XEDAPROTO_MAX_RESULT + 1];
    WineLog log;
    EXPECT_EQ(xeda_invoke(pConnection, "fault raise:E0001234", nullptr, nullptr, szResult, sizeof szResult), XEDA_OK);
    EXPECT_EQ(xeda_invoke(pConnection, "exit 3", nullptr, nullptr, szResult, sizeof szResult), XEDA_E_SERVER_ENDED);
    // The call runs on the new server and its reply is in szResult, but the code tells the caller
    // that whatever state the old server held is gone.
    EXPECT_EQ(xeda_invoke(pConnection, "fault raise:E0001234", nullptr, nullptr, szResult, sizeof szResult),
              XEDA_STATE_LOST);
    EXPECT_EQ(std::string(szResult).rfind("<XEDA_RET>", 0), 0u) << szResult;
    ASSERT_EQ(xeda_server_process(pConnection, &dwSecond, nullptr), XEDA_OK);
    EXPECT_NE(dwFirst, dwSecond);
    std::vector<ReportPair> pairs = WaitForPairs(log, 2);
    ASSERT_EQ(pairs.size(), 2u) << log.Describe();
    EXPECT_EQ(pairs[0].second.dwPid, dwFirst);
    EXPECT_EQ(pairs[1].second.dwPid, dwSecond);
    std::string first = ExpectDumpIn(pairs[0].second, m_folder, dwFirst);
    std::string second = ExpectDumpIn(pairs[1].second, m_folder, dwSecond);
    std::vector<std::string> both = {first, second};
    // The two names differ in the process id and perhaps the time, so their order as text is not
    // known in advance.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(Dumps(m_folder), both);
    EXPECT_EQ(pairs[1].second.request.rfind("#", 0), 0u);
}

// Without values a local server writes to %LOCALAPPDATA%\QUENDO\XEDA_SVR\Dumps of its user.
TEST_F(BlackboxDump, DefaultFolderOfALocalServerIsTheUsersLocalAppData)
{
    HKEY hKey = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, c_szKey, 0, KEY_SET_VALUE, &hKey), ERROR_SUCCESS);
    // SetUp has given this value the test's folder, so it has to go before the server starts. The
    // key itself exists because SetUp wrote to it.
    RegDeleteValueA(hKey, "DumpFolder");
    RegCloseKey(hKey);
    char szLocal[MAX_PATH];
    DWORD cch = GetEnvironmentVariableA("LOCALAPPDATA", szLocal, sizeof szLocal);
    // 0 means that the variable is missing. A result of at least the buffer's size is the length
    // that would be needed, and the buffer then holds no usable path.
    ASSERT_TRUE(cch > 0 && cch < sizeof szLocal);
    const std::string folder = std::string(szLocal) + "\\QUENDO\\XEDA_SVR\\Dumps";
    // This is a real folder of the user and may already hold dumps, so its content is noted first
    // and only what is new is looked at.
    std::vector<std::string> before = Dumps(folder);
    LocalServer server;
    SecondReport report = OneFault(server);
    ASSERT_TRUE(report.bFault);
    std::vector<std::string> after = Dumps(folder);
    std::vector<std::string> added;
    // Both lists must be sorted, and Dumps returns them so. Only names that are new come out, so
    // an old dump that the server removed to keep its count does no harm.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << "one new dump in " << folder;
    EXPECT_EQ(ExpectDumpIn(report, folder, server.Process().Id()), added[0]);
    // Only the dump of this test is deleted; the user's other dumps stay.
    DeleteFileA((folder + "\\" + added[0]).c_str());
}

} // namespace
