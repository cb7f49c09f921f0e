// xedacheck's --dumps as a driver author meets it, from the guide alone: the real validator run
// on the kit's broken and clean test drivers of both builds, each dump read back as a minidump
// (its exception, threads and modules) against the place that its finding names. The dumps of
// the first table stay in C:\xeda-blackbox-dumps\lldb of the prefix, each with a line of what
// lldb must show, for blackbox_dump_lldb.sh on the host.
#include "handle_owner.h"
#include "process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <dbghelp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace
{

using xeda_test::BinPath;
using xeda_test::ChildProcess;

const char c_szRoot[] = "C:\\xeda-blackbox-dumps";
const DWORD c_dwRunMs = 240000; // a run of a hanging driver takes about 10 s

std::string RootFolder(const std::string& name)
{
    return std::string(c_szRoot) + "\\" + name;
}

struct CheckRun
{
    DWORD dwExitCode = STILL_ACTIVE;
    std::string output;
};

// Starts xedacheck at the quick level with these options on a driver of the build, in the
// folder cwd where one is given. A hanging driver's calls are given 1 s; the others keep the
// default hang time, which a dump's writing must not exceed (see BlackboxDumpHangTime).
std::vector<std::string> StartCheck(ChildProcess* pCheck, const std::vector<std::string>& options, const std::string& driver,
                                    const std::string& cwd)
{
    std::vector<std::string> arguments = {BinPath("xedacheck.exe"), "--quick"};
    if (driver.find("_Hang") != std::string::npos)
        arguments.insert(arguments.end(), {"--hang-ms", "1000"});
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(BinPath(driver + ".dll"));
    char szBefore[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof szBefore, szBefore);
    if (!cwd.empty())
        SetCurrentDirectoryA(cwd.c_str());
    bool bStarted = pCheck->Start(arguments);
    SetCurrentDirectoryA(szBefore);
    EXPECT_TRUE(bStarted) << "cannot start " << xeda_test::CommandLine(arguments) << ": error " << GetLastError();
    return arguments;
}

CheckRun FinishCheck(ChildProcess* pCheck, const std::vector<std::string>& arguments)
{
    CheckRun run;
    EXPECT_TRUE(pCheck->Wait(c_dwRunMs)) << "waited 240 s for the end of " << xeda_test::CommandLine(arguments);
    run.dwExitCode = pCheck->ExitCode();
    run.output = pCheck->Output();
    return run;
}

CheckRun RunCheck(const std::vector<std::string>& options, const std::string& driver, const std::string& cwd = "")
{
    ChildProcess check;
    std::vector<std::string> arguments = StartCheck(&check, options, driver, cwd);
    return FinishCheck(&check, arguments);
}

// Calls onEntry(path, bFolder) for each entry of the folder, and of the folders below it when
// bRecursive, a folder after its own entries.
template <class OnEntry>
void WalkFolder(const std::string& folder, bool bRecursive, const OnEntry& onEntry)
{
    WIN32_FIND_DATAA data = {};
    FindHandle search(FindFirstFileA((folder + "\\*").c_str(), &data));
    for (BOOL bFound = search.Valid(); bFound; bFound = FindNextFileA(search.Get(), &data))
    {
        std::string name = data.cFileName;
        if (name == "." || name == "..")
            continue;
        bool bFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (bFolder && bRecursive)
            WalkFolder(folder + "\\" + name, true, onEntry);
        onEntry(folder + "\\" + name, bFolder);
    }
}

void RemoveTree(const std::string& path)
{
    WalkFolder(path, true, [](const std::string& entry, bool bFolder) {
        bFolder ? RemoveDirectoryA(entry.c_str()) : DeleteFileA(entry.c_str());
    });
    RemoveDirectoryA(path.c_str());
}

std::string NameOf(const std::string& path)
{
    size_t nSeparator = path.find_last_of("\\/");
    return nSeparator == std::string::npos ? path : path.substr(nSeparator + 1);
}

// The names in a folder (none where it does not exist).
std::set<std::string> NamesIn(const std::string& folder)
{
    std::set<std::string> names;
    WalkFolder(folder, false, [&](const std::string& entry, bool) { names.insert(NameOf(entry)); });
    return names;
}

// The path as a program whose current folder is cwd opens it, without a trailing separator.
std::string FullPathIn(const std::string& cwd, const std::string& path)
{
    char szBefore[MAX_PATH] = {};
    GetCurrentDirectoryA(sizeof szBefore, szBefore);
    SetCurrentDirectoryA(cwd.c_str());
    char szFull[MAX_PATH * 2] = {};
    DWORD cch = GetFullPathNameA(path.c_str(), sizeof szFull, szFull, nullptr);
    SetCurrentDirectoryA(szBefore);
    std::string full = cch && cch < sizeof szFull ? szFull : path;
    while (full.size() > 3 && (full.back() == '\\' || full.back() == '/'))
        full.pop_back();
    return full;
}

std::string FolderOf(const std::string& path)
{
    size_t nSeparator = path.find_last_of("\\/");
    return nSeparator == std::string::npos ? std::string() : path.substr(0, nSeparator);
}

bool IsFile(const std::string& path)
{
    DWORD dwAttributes = GetFileAttributesA(path.c_str());
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A JSON text's strings as they read (backslashes and quotes unescaped).
std::string Unescaped(const std::string& json)
{
    std::string text;
    for (size_t i = 0; i < json.size(); ++i)
    {
        if (json[i] == '\\' && i + 1 < json.size() && (json[i + 1] == '\\' || json[i + 1] == '"'))
            ++i;
        text += json[i];
    }
    return text;
}

// Every file that a "[dump: <file>]" note names, in order (a later finding's note adds ", of
// the first exception ..." after the file).
std::vector<std::string> NamedDumps(const std::string& text)
{
    std::vector<std::string> files;
    const std::string marker = "[dump: ";
    for (size_t nAt = text.find(marker); nAt != std::string::npos; nAt = text.find(marker, nAt + 1))
    {
        size_t nStart = nAt + marker.size();
        size_t nEnd = std::min(text.find(']', nStart), text.find(", of the first", nStart));
        files.push_back(text.substr(nStart, nEnd - nStart));
    }
    return files;
}

// The report's line of the check's finding ("error   <ID>: ..."); empty when there is none.
std::string FindingLine(const std::string& output, const std::string& id)
{
    std::regex line("^(error|warning|note) +" + id + ": (.*)$", std::regex::multiline);
    std::smatch match;
    return std::regex_search(output, match, line) ? match[0].str() : std::string();
}

// The IDs of the report's findings and its last line: what a dump must not change.
std::string Verdict(const std::string& output)
{
    std::string verdict;
    std::regex finding("^(error|warning|note) +(XC-[A-Z0-9-]+):", std::regex::multiline);
    for (std::sregex_iterator it(output.begin(), output.end(), finding), end; it != end; ++it)
        verdict += (*it)[2].str() + " ";
    std::smatch last;
    if (std::regex_search(output, last, std::regex("xedacheck: (PASS|FAIL|INCOMPLETE)[^\r\n]*")))
        verdict += last[0].str();
    return verdict;
}

// A finding's text without its dump note: the rest must be as in a run without --dumps.
std::string WithoutDumpNote(const std::string& finding)
{
    return std::regex_replace(finding, std::regex(" \\[(no )?dump: [^\\]]*\\]"), "");
}

// What a minidump holds of its fault, read with the system's minidump reader.
struct DumpFacts
{
    bool bMinidump = false;
    bool bException = false;
    DWORD dwCode = 0;
    ULONG64 qwAddress = 0;
    DWORD dwThreadId = 0;
    DWORD dwContextEip = 0;
    bool bThreadListed = false;
    std::vector<std::pair<std::string, ULONG64>> modules; // name without folder, base
};

DumpFacts ReadDump(const std::string& path)
{
    DumpFacts facts;
    std::string bytes = FileBytes(path);
    if (bytes.size() < sizeof(MINIDUMP_HEADER) || bytes.compare(0, 4, "MDMP") != 0)
        return facts;
    facts.bMinidump = true;
    PVOID pBase = &bytes[0];
    auto At = [&](RVA rva) { return reinterpret_cast<const BYTE*>(pBase) + rva; };
    PMINIDUMP_DIRECTORY pDirectory = nullptr;
    PVOID pStream = nullptr;
    ULONG cbStream = 0;
    if (MiniDumpReadDumpStream(pBase, ExceptionStream, &pDirectory, &pStream, &cbStream) &&
        cbStream >= sizeof(MINIDUMP_EXCEPTION_STREAM))
    {
        auto* pException = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(pStream);
        facts.bException = true;
        facts.dwCode = pException->ExceptionRecord.ExceptionCode;
        facts.qwAddress = pException->ExceptionRecord.ExceptionAddress;
        facts.dwThreadId = pException->ThreadId;
        const MINIDUMP_LOCATION_DESCRIPTOR& context = pException->ThreadContext;
        if (context.DataSize >= offsetof(CONTEXT, Eip) + sizeof(DWORD) && context.Rva + context.DataSize <= bytes.size())
            facts.dwContextEip = reinterpret_cast<const CONTEXT*>(At(context.Rva))->Eip;
    }
    if (MiniDumpReadDumpStream(pBase, ThreadListStream, &pDirectory, &pStream, &cbStream))
    {
        auto* pThreads = static_cast<const MINIDUMP_THREAD_LIST*>(pStream);
        for (ULONG i = 0; i < pThreads->NumberOfThreads; ++i)
            facts.bThreadListed |= pThreads->Threads[i].ThreadId == facts.dwThreadId;
    }
    if (MiniDumpReadDumpStream(pBase, ModuleListStream, &pDirectory, &pStream, &cbStream))
    {
        auto* pModules = static_cast<const MINIDUMP_MODULE_LIST*>(pStream);
        for (ULONG i = 0; i < pModules->NumberOfModules; ++i)
        {
            const MINIDUMP_MODULE& module = pModules->Modules[i];
            auto* pName = reinterpret_cast<const MINIDUMP_STRING*>(At(module.ModuleNameRva));
            char szName[MAX_PATH * 2] = {};
            WideCharToMultiByte(CP_ACP, 0, pName->Buffer, static_cast<int>(pName->Length / sizeof(WCHAR)), szName,
                                sizeof szName - 1, nullptr, nullptr);
            facts.modules.emplace_back(NameOf(szName), module.BaseOfImage);
        }
    }
    return facts;
}

// The base of a module in the dump, by its file name in any case; 0 where it is not loaded.
ULONG64 ModuleBase(const DumpFacts& facts, const std::string& name)
{
    for (const auto& module : facts.modules)
        if (lstrcmpiA(module.first.c_str(), name.c_str()) == 0)
            return module.second;
    return 0;
}

// --- Each fault's finding names its own dump, which stops at the fault -------------------

struct DumpCase
{
    const char* szDriver;
    const char* szId;
    DWORD dwCode;         // of the dump's exception: the fault's, or the hang's 0xC0DE0003
    bool bDriverInStack;  // a frame of the faulting thread lies in the driver (not unloaded)
};

void PrintTo(const DumpCase& c, std::ostream* pStream)
{
    *pStream << c.szDriver;
}

std::string DumpCaseName(const ::testing::TestParamInfo<DumpCase>& info)
{
    return info.param.szDriver;
}

class BlackboxDumpTest : public ::testing::TestWithParam<DumpCase>
{
};

// The dumps and a line for lldb: "<dump>|<code>|<address>|<driver module or ->".
void WriteLldbExpectation(const DumpCase& c, const std::string& dump, const DumpFacts& facts)
{
    char szLine[1024];
    snprintf(szLine, sizeof szLine, "%s|%08lx|%llx|%s\n", dump.c_str(), static_cast<unsigned long>(facts.dwCode),
             static_cast<unsigned long long>(facts.qwAddress),
             c.bDriverInStack ? (std::string(c.szDriver) + ".dll").c_str() : "-");
    std::ofstream(RootFolder("lldb\\") + c.szDriver + ".expect", std::ios::binary) << szLine;
}

// A case of the ProcessorFaults suites on a processor that the emulator stands in for.
bool OnAnEmulatedProcessor()
{
    std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    return suite.rfind("ProcessorFaults", 0) == 0 && getenv("XEDA_EMULATED_CPU");
}

TEST_P(BlackboxDumpTest, TheFindingNamesOneDumpThatHoldsTheFaultAtItsPlace)
{
    const DumpCase& c = GetParam();
    if (OnAnEmulatedProcessor())
        GTEST_SKIP() << "the emulated processor does not raise this fault as a processor does";
    CreateDirectoryA(c_szRoot, nullptr);
    CreateDirectoryA(RootFolder("lldb").c_str(), nullptr);
    const std::string folder = RootFolder("lldb\\") + c.szDriver;
    RemoveTree(folder);
    DeleteFileA((folder + ".expect").c_str());

    CheckRun run = RunCheck({"--dumps", folder}, c.szDriver);
    ASSERT_EQ(run.dwExitCode, 1u) << run.output;
    const std::string dump = folder + "\\" + c.szDriver + "-" + c.szId + "-1.dmp";
    std::string finding = FindingLine(run.output, c.szId);
    EXPECT_NE(finding.find("[dump: " + dump + "]"), std::string::npos) << "expected the finding to name " << dump
                                                                        << "\n" << run.output;
    // The same fault at the same place, however often it came and in however many of the
    // groups' processes, is one dump, and every note names it. Each hang is a dump of its own,
    // and the folder holds those that the notes name.
    std::set<std::string> named;
    for (const std::string& note : NamedDumps(run.output))
    {
        if (c.dwCode != 0xC0DE0003u)
        {
            EXPECT_EQ(note, dump) << run.output;
        }
        named.insert(NameOf(note));
    }
    EXPECT_EQ(NamesIn(folder), named);

    DumpFacts facts = ReadDump(dump);
    ASSERT_TRUE(facts.bMinidump) << dump << " is no minidump";
    ASSERT_TRUE(facts.bException) << dump << " holds no exception stream";
    EXPECT_EQ(facts.dwCode, c.dwCode) << std::hex << "exception code in " << dump;
    EXPECT_TRUE(facts.bThreadListed) << "the exception's thread " << facts.dwThreadId << " is not among the dump's threads";
    if (c.bDriverInStack)
    {
        EXPECT_NE(ModuleBase(facts, std::string(c.szDriver) + ".dll"), 0u) << "the driver is not among the dump's modules";
    }

    // Where the finding places the fault: "<module>+0x<offset>", or an address in released memory.
    std::smatch place;
    if (std::regex_search(finding, place, std::regex("exception 0x([0-9a-f]+) in ([^ ()]+)\\+0x([0-9a-f]+)")))
    {
        EXPECT_EQ(strtoul(place[1].str().c_str(), nullptr, 16), facts.dwCode) << finding;
        ULONG64 qwBase = ModuleBase(facts, place[2].str());
        ASSERT_NE(qwBase, 0u) << place[2].str() << " is not among the dump's modules";
        EXPECT_EQ(facts.qwAddress, qwBase + strtoull(place[3].str().c_str(), nullptr, 16))
            << std::hex << "the dump's exception address against the finding's " << place[0].str();
    }
    else if (std::regex_search(finding, place, std::regex("exception 0x([0-9a-f]+) at 0x([0-9a-f]+)")))
    {
        EXPECT_EQ(strtoul(place[1].str().c_str(), nullptr, 16), facts.dwCode) << finding;
        EXPECT_EQ(facts.qwAddress, strtoull(place[2].str().c_str(), nullptr, 16)) << finding;
    }
    else
    {
        // A hang: the record stands where the calling thread stood, under that thread's context.
        ASSERT_EQ(c.dwCode, 0xC0DE0003u) << "the finding names no place: " << finding;
        EXPECT_EQ(facts.qwAddress, facts.dwContextEip) << std::hex << "the hang's record against its thread's context";
    }
    WriteLldbExpectation(c, dump, facts);
}

// Faults that the emulated processor raises as a real one does, and hangs; both builds.
INSTANTIATE_TEST_SUITE_P(BlackboxDumps, BlackboxDumpTest,
                         ::testing::Values(DumpCase{"XEDA_Broken_Illegal", "XC-FAULT-ILLEGAL", 0xc000001d, true},
                                           DumpCase{"XEDA_Broken_Illegal_msvc", "XC-FAULT-ILLEGAL", 0xc000001d, true},
                                           DumpCase{"XEDA_Broken_Raise", "XC-FAULT-RAISE", 0xe0001234, true},
                                           DumpCase{"XEDA_Broken_Raise_msvc", "XC-FAULT-RAISE", 0xe0001234, true},
                                           DumpCase{"XEDA_Broken_CxxThrow_msvc", "XC-FAULT-CXX", 0xe06d7363, true},
                                           DumpCase{"XEDA_Broken_Hang", "XC-FAULT-HANG", 0xC0DE0003, true},
                                           DumpCase{"XEDA_Broken_Hang_msvc", "XC-FAULT-HANG", 0xC0DE0003, true}),
                         DumpCaseName);
// Faults that need a faithful processor: access violations and a stack overflow.
INSTANTIATE_TEST_SUITE_P(ProcessorFaults, BlackboxDumpTest,
                         ::testing::Values(DumpCase{"XEDA_Broken_AvRead", "XC-FAULT-AV-READ", 0xc0000005, true},
                                           DumpCase{"XEDA_Broken_AvRead_msvc", "XC-FAULT-AV-READ", 0xc0000005, true},
                                           DumpCase{"XEDA_Broken_StackOverflow", "XC-FAULT-STACK", 0xc00000fd, true}),
                         DumpCaseName);

// --- The reports name the same files -------------------------------------------------------

class BlackboxDumpReportTest : public ::testing::TestWithParam<const char*>
{
};

// In the JSON (findings, group interruptions, failing cases' crash) and the JUnit XML, every
// dump named is a file of DIR, and every file of DIR is named.
TEST_P(BlackboxDumpReportTest, JsonAndJunitNameExistingDumpsOfTheFolder)
{
    const std::string driver = GetParam();
    const std::string folder = RootFolder("reports\\") + driver;
    RemoveTree(folder);
    CreateDirectoryA(c_szRoot, nullptr);
    CreateDirectoryA(RootFolder("reports").c_str(), nullptr);
    const std::string junit = folder + " junit.xml";
    DeleteFileA(junit.c_str());

    CheckRun run = RunCheck({"--json", "--junit", junit, "--dumps", folder + "\\dumps"}, driver);
    ASSERT_EQ(run.dwExitCode, 1u) << run.output;
    std::string json = Unescaped(run.output);
    std::vector<std::string> named = NamedDumps(json);
    ASSERT_FALSE(named.empty()) << "no dump named in the JSON:\n" << run.output;
    std::set<std::string> namedNames;
    for (const std::string& file : named)
    {
        EXPECT_TRUE(IsFile(file)) << "the JSON names " << file << ", which is no file";
        EXPECT_EQ(FolderOf(file), folder + "\\dumps");
        namedNames.insert(NameOf(file));
    }
    EXPECT_EQ(NamesIn(folder + "\\dumps"), namedNames) << "the dumps of the folder against those that the JSON names";
    std::regex failedFinding("\"outcome\":\\s*\"failed\",\\s*\"finding\":\\s*\"[^\"]*\\[dump: ");
    EXPECT_TRUE(std::regex_search(run.output, failedFinding)) << "no failed check's finding names its dump:\n" << run.output;

    std::string xml = FileBytes(junit);
    std::vector<std::string> inJunit = NamedDumps(xml);
    ASSERT_FALSE(inJunit.empty()) << "no dump named in " << junit << ":\n" << xml;
    for (const std::string& file : inJunit)
        EXPECT_NE(namedNames.count(NameOf(file)), 0u) << "the JUnit XML names " << file << ", which the JSON does not";
}

INSTANTIATE_TEST_SUITE_P(BlackboxDumps, BlackboxDumpReportTest,
                         ::testing::Values("XEDA_Broken_Illegal_msvc", "XEDA_Broken_Hang"));

// A hang of the failing cases' processes: each case's "crash" names the dump.
TEST(BlackboxDumpFailingCases, EachHungCasesCrashNamesTheDump)
{
    const std::string folder = RootFolder("failing-cases");
    RemoveTree(folder);
    CheckRun run = RunCheck({"--json", "--only", "inputs", "--dumps", folder}, "XEDA_Broken_Hang_msvc");
    ASSERT_EQ(run.dwExitCode, 1u) << run.output;
    std::string json = Unescaped(run.output);
    std::regex crash("\"crash\": \"([^\"]*)\"");
    int cCrashes = 0;
    for (std::sregex_iterator it(json.begin(), json.end(), crash), end; it != end; ++it, ++cCrashes)
    {
        std::vector<std::string> named = NamedDumps((*it)[1].str());
        ASSERT_EQ(named.size(), 1u) << "a hung case's crash names no dump: " << (*it)[1].str();
        EXPECT_TRUE(IsFile(named[0])) << named[0];
    }
    EXPECT_GE(cCrashes, 5) << "the inputs group is started again after 5 hangs:\n" << run.output;
}

// --- The folder as the command line gives it --------------------------------------------------

enum class Outcome
{
    Written,
    NotWritten,
    Either, // a dump that exists, or a note why there is none
};

struct FolderCase
{
    const char* szLabel;
    std::string folder; // as given; relative ones against the validator's current folder
    Outcome outcome;
};

void PrintTo(const FolderCase& c, std::ostream* pStream)
{
    *pStream << c.folder;
}

std::string FolderCaseName(const ::testing::TestParamInfo<FolderCase>& info)
{
    return info.param.szLabel;
}

// A drive letter that no drive has.
std::string NoSuchDrive()
{
    DWORD dwDrives = GetLogicalDrives();
    for (char cLetter = 'Y'; cLetter > 'D'; --cLetter)
        if (!(dwDrives & (1u << (cLetter - 'A'))))
            return std::string(1, cLetter) + ":\\dumps";
    return "B:\\dumps";
}

const std::string c_forms = RootFolder("forms");
const std::string c_cwd = c_forms + "\\cwd";

class BlackboxDumpFolderTest : public ::testing::TestWithParam<FolderCase>
{
protected:
    // The run in the folder c_cwd, with a file "afile" beside it.
    CheckRun RunIn(const std::vector<std::string>& options)
    {
        CreateDirectoryA(c_szRoot, nullptr);
        CreateDirectoryA(c_forms.c_str(), nullptr);
        CreateDirectoryA(c_cwd.c_str(), nullptr);
        std::ofstream(c_forms + "\\afile") << "a file, not a folder";
        return RunCheck(options, "XEDA_Broken_Illegal", c_cwd);
    }
};

TEST_P(BlackboxDumpFolderTest, IsMadeAndNamedOrLeavesTheVerdictAsWithoutDumps)
{
    const FolderCase& c = GetParam();
    CheckRun plain = RunIn({});
    const std::string full = FullPathIn(c_cwd, c.folder);
    if (c.outcome == Outcome::Written)
        RemoveTree(full);
    CheckRun run = RunIn({"--dumps", c.folder});

    EXPECT_EQ(run.dwExitCode, plain.dwExitCode) << run.output;
    EXPECT_EQ(Verdict(run.output), Verdict(plain.output));
    std::string finding = FindingLine(run.output, "XC-FAULT-ILLEGAL");
    EXPECT_EQ(WithoutDumpNote(finding), FindingLine(plain.output, "XC-FAULT-ILLEGAL"));
    std::vector<std::string> named = NamedDumps(finding);
    bool bNoDumpNote = finding.find(" [no dump: ") != std::string::npos;
    EXPECT_NE(named.empty(), !bNoDumpNote) << "one note of the dump or of none: " << finding;
    if (c.outcome != Outcome::Either)
    {
        EXPECT_EQ(!named.empty(), c.outcome == Outcome::Written) << finding;
    }
    if (!named.empty())
    {
        std::string dump = FullPathIn(c_cwd, named[0]);
        EXPECT_TRUE(IsFile(dump)) << "the finding names " << named[0] << ", which is no file";
        EXPECT_EQ(lstrcmpiA(FolderOf(dump).c_str(), full.c_str()), 0)
            << "the dump " << dump << " is not in " << full;
        EXPECT_EQ(NamesIn(FolderOf(dump)), std::set<std::string>{NameOf(dump)});
        EXPECT_TRUE(ReadDump(dump).bException) << dump << " holds no exception";
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlackboxDumps, BlackboxDumpFolderTest,
    ::testing::Values(FolderCase{"MissingWithItsParents", c_forms + "\\missing\\a\\b\\c", Outcome::Written},
                      FolderCase{"WithSpaces", c_forms + "\\with spaces\\x y", Outcome::Written},
                      FolderCase{"Relative", "relative dumps\\sub", Outcome::Written},
                      FolderCase{"ForwardSlashes", "C:/xeda-blackbox-dumps/forms/slashes/x", Outcome::Written},
                      FolderCase{"TrailingSeparator", c_forms + "\\trailing\\", Outcome::Written},
                      FolderCase{"BelowAFile", c_forms + "\\afile\\sub", Outcome::NotWritten},
                      FolderCase{"AFile", c_forms + "\\afile", Outcome::NotWritten},
                      FolderCase{"OnNoDrive", NoSuchDrive(), Outcome::NotWritten},
                      // The host's sysfs, which not even root may add a file to.
                      FolderCase{"AFolderNoOneMayWrite", "Z:\\sys\\kernel", Outcome::NotWritten},
                      FolderCase{"LongButItsDumpsFit", c_forms + "\\" + std::string(150, 'L'), Outcome::Written},
                      FolderCase{"LongerThanItsDumpsFit", c_forms + "\\" + std::string(230, 'L'), Outcome::Either},
                      FolderCase{"LongerThanAPath", c_forms + "\\" + std::string(200, 'M') + "\\" + std::string(100, 'N'),
                                 Outcome::Either}),
    FolderCaseName);

// No folder at all is a usage error, not a run that silently writes no dump.
TEST(BlackboxDumpFolder, AnEmptyFolderIsAUsageError)
{
    CheckRun run = RunCheck({"--dumps", ""}, "XEDA_Broken_Illegal");
    EXPECT_EQ(run.dwExitCode, 3u) << run.output;
    EXPECT_NE(run.output.find("--dumps"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("XC-FAULT-ILLEGAL"), std::string::npos) << "the driver was run: " << run.output;
}

// A config file's --dumps: its relative folder, with spaces, lies beside the file as the
// driver's and --junit's do.
TEST(BlackboxDumpConfig, ARelativeFolderOfTheConfigFileIsBesideIt)
{
    const std::string folder = RootFolder("config");
    RemoveTree(folder);
    CreateDirectoryA(c_szRoot, nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    std::ofstream(folder + "\\xedacheck.cfg") << "# dumps beside this file\n--dumps dumps of the driver\n";
    CheckRun run = RunCheck({"--config", folder + "\\xedacheck.cfg"}, "XEDA_Broken_Illegal");
    ASSERT_EQ(run.dwExitCode, 1u) << run.output;
    std::vector<std::string> named = NamedDumps(FindingLine(run.output, "XC-FAULT-ILLEGAL"));
    ASSERT_EQ(named.size(), 1u) << run.output;
    EXPECT_TRUE(IsFile(folder + "\\dumps of the driver\\" + NameOf(named[0])))
        << "the dump " << named[0] << " is not in " << folder << "\\dumps of the driver";
}

// --- Nothing without the option ---------------------------------------------------------

// The .dmp files of a folder and the folders below it.
void CollectDumps(const std::string& folder, std::set<std::string>* pDumps)
{
    WalkFolder(folder, true, [&](const std::string& entry, bool bFolder) {
        if (!bFolder && entry.size() > 4 && lstrcmpiA(entry.c_str() + entry.size() - 4, ".dmp") == 0)
            pDumps->insert(entry);
    });
}

struct QuietCase
{
    const char* szLabel;
    const char* szDriver;
    bool bInProcess; // --in-process --dumps DIR: no dumps either
};

std::string QuietCaseName(const ::testing::TestParamInfo<QuietCase>& info)
{
    return info.param.szLabel;
}

class BlackboxNoDumpTest : public ::testing::TestWithParam<QuietCase>
{
};

TEST_P(BlackboxNoDumpTest, NoDumpIsWrittenAnywhereNorNoted)
{
    const QuietCase& c = GetParam();
    const std::string cwd = RootFolder(std::string("quiet-") + c.szLabel);
    const std::string folder = cwd + "\\dumps";
    RemoveTree(cwd);
    CreateDirectoryA(c_szRoot, nullptr);
    CreateDirectoryA(cwd.c_str(), nullptr);
    char szTemp[MAX_PATH] = {};
    GetTempPathA(sizeof szTemp, szTemp);
    const std::vector<std::string> watched = {xeda_test::BinDir(), szTemp, cwd};
    std::set<std::string> before;
    for (const std::string& place : watched)
        CollectDumps(place, &before);

    std::vector<std::string> options;
    if (c.bInProcess)
        options = {"--in-process", "--dumps", folder};
    CheckRun run = RunCheck(options, c.szDriver, cwd);

    EXPECT_EQ(run.dwExitCode, 1u) << run.output;
    EXPECT_EQ(run.output.find("dump:"), std::string::npos) << "a note of dumps:\n" << run.output;
    std::set<std::string> after;
    for (const std::string& place : watched)
        CollectDumps(place, &after);
    std::vector<std::string> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    EXPECT_TRUE(added.empty()) << "a dump was written: " << added.front();
    EXPECT_TRUE(NamesIn(folder).empty()) << folder << " holds " << *NamesIn(folder).begin();
}

INSTANTIATE_TEST_SUITE_P(BlackboxDumps, BlackboxNoDumpTest,
                         ::testing::Values(QuietCase{"Illegal", "XEDA_Broken_Illegal", false},
                                           QuietCase{"HangMsvc", "XEDA_Broken_Hang_msvc", false},
                                           QuietCase{"IllegalInProcess", "XEDA_Broken_Illegal_msvc", true}),
                         QuietCaseName);

// Clean drivers, and ends of the process with nothing to dump: the folder stays empty.
struct EmptyFolderCase
{
    const char* szDriver;
    DWORD dwExitCode;
    const char* szNote; // in the report: "" for none at all
};

void PrintTo(const EmptyFolderCase& c, std::ostream* pStream)
{
    *pStream << c.szDriver;
}

std::string EmptyFolderCaseName(const ::testing::TestParamInfo<EmptyFolderCase>& info)
{
    return info.param.szDriver;
}

class BlackboxEmptyDumpFolderTest : public ::testing::TestWithParam<EmptyFolderCase>
{
};

TEST_P(BlackboxEmptyDumpFolderTest, HoldsNoDump)
{
    const EmptyFolderCase& c = GetParam();
    if (OnAnEmulatedProcessor())
        GTEST_SKIP() << "the emulated processor does not raise this fault as a processor does";
    const std::string folder = RootFolder("empty\\") + c.szDriver;
    RemoveTree(folder);
    CheckRun run = RunCheck({"--dumps", folder}, c.szDriver);
    EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.output;
    EXPECT_EQ(NamedDumps(run.output), std::vector<std::string>{}) << run.output;
    if (*c.szNote)
    {
        EXPECT_NE(run.output.find(c.szNote), std::string::npos) << run.output;
    }
    else
    {
        EXPECT_EQ(run.output.find("dump:"), std::string::npos) << run.output;
    }
    EXPECT_TRUE(NamesIn(folder).empty()) << folder << " holds " << *NamesIn(folder).begin();
}

INSTANTIATE_TEST_SUITE_P(
    BlackboxDumps, BlackboxEmptyDumpFolderTest,
    ::testing::Values(EmptyFolderCase{"XEDA_Sample", 0, ""}, EmptyFolderCase{"XEDA_Sample_msvc", 0, ""},
                      EmptyFolderCase{"XEDA_Broken_WorkerJoinedInClean", 0, ""},
                      EmptyFolderCase{"XEDA_Broken_WorkerJoinedInClean_msvc", 0, ""},
                      // g++'s uncaught throw aborts.
                      EmptyFolderCase{"XEDA_Broken_CxxThrow", 1, "XC-FAULT-ABORT: "},
                      EmptyFolderCase{"XEDA_Broken_Abort", 1, "[no dump: "},
                      EmptyFolderCase{"XEDA_Broken_Exit", 1, "[no dump: "}),
    EmptyFolderCaseName);
// A timer that runs the driver's released code after the unload: a fault outside any call,
// which has no call to dump.
INSTANTIATE_TEST_SUITE_P(
    ProcessorFaults, BlackboxEmptyDumpFolderTest,
    ::testing::Values(
        EmptyFolderCase{"XEDA_Broken_TimerAfterClean", 1, "[no dump: the fault lay outside a driver call"},
        EmptyFolderCase{"XEDA_Broken_TimerAfterClean_msvc", 1, "[no dump: the fault lay outside a driver call"}),
    EmptyFolderCaseName);

// A crash whose dump takes longer to write than the hang time is the same crash as without
// --dumps: the validator's own writing is no time of the driver's call.
TEST(BlackboxDumpHangTime, ACrashWhoseDumpTakesLongerThanTheHangTimeIsStillThatCrash)
{
    const std::string folder = RootFolder("hang time");
    RemoveTree(folder);
    for (const char* szDriver : {"XEDA_Broken_Illegal", "XEDA_Broken_Illegal_msvc"})
    {
        CheckRun plain = RunCheck({"--hang-ms", "300"}, szDriver);
        CheckRun run = RunCheck({"--hang-ms", "300", "--dumps", folder}, szDriver);
        EXPECT_EQ(run.dwExitCode, plain.dwExitCode) << run.output;
        EXPECT_EQ(Verdict(run.output), Verdict(plain.output)) << run.output;
        for (const std::string& dump : NamedDumps(run.output))
            EXPECT_EQ(ReadDump(dump).dwCode, 0xc000001du) << dump << " is named in:\n" << run.output;
    }
}

// --- Runs into one folder ---------------------------------------------------------------

// A later run passes over the names that an earlier one left, and a file of the same form that
// is no dump of ours; none of them is touched.
TEST(BlackboxDumpRuns, LaterRunsPassOverEarlierFilesAndLeaveThemAsTheyWere)
{
    const std::string folder = RootFolder("two runs");
    RemoveTree(folder);
    CreateDirectoryA(c_szRoot, nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string planted = folder + "\\XEDA_Broken_Illegal-XC-FAULT-ILLEGAL-1.dmp";
    std::ofstream(planted, std::ios::binary) << "a file of the author's own, not a dump";

    std::vector<std::string> dumps;
    std::vector<std::string> contents;
    for (const char* szDriver : {"XEDA_Broken_Illegal", "XEDA_Broken_Hang", "XEDA_Broken_Illegal"})
    {
        CheckRun run = RunCheck({"--dumps", folder}, szDriver);
        ASSERT_EQ(run.dwExitCode, 1u) << run.output;
        std::vector<std::string> notes = NamedDumps(run.output);
        std::set<std::string> named(notes.begin(), notes.end());
        ASSERT_FALSE(named.empty()) << run.output;
        // A fault at one place is one dump a run; each hang is a dump of its own.
        if (strstr(szDriver, "Hang") == nullptr)
        {
            EXPECT_EQ(named.size(), 1u) << run.output;
        }
        for (const std::string& dump : named)
        {
            EXPECT_NE(dump, planted);
            EXPECT_EQ(std::count(dumps.begin(), dumps.end(), dump), 0) << dump << " was an earlier run's";
            EXPECT_TRUE(ReadDump(dump).bException) << dump;
            dumps.push_back(dump);
            contents.push_back(FileBytes(dump));
        }
    }
    EXPECT_EQ(FileBytes(planted), "a file of the author's own, not a dump");
    for (size_t i = 0; i < dumps.size(); ++i)
        EXPECT_TRUE(FileBytes(dumps[i]) == contents[i]) << dumps[i] << " changed after its run";
    std::set<std::string> expected = {NameOf(planted)};
    for (const std::string& dump : dumps)
        expected.insert(NameOf(dump));
    EXPECT_EQ(NamesIn(folder), expected);
}

// Two runs at once into one folder, as two jobs of a CI: each names a dump of its own.
TEST(BlackboxDumpRuns, TwoRunsAtOnceWriteADumpEach)
{
    const std::string folder = RootFolder("runs at once");
    RemoveTree(folder);
    ChildProcess first;
    ChildProcess second;
    std::vector<std::string> firstArguments = StartCheck(&first, {"--dumps", folder}, "XEDA_Broken_Illegal", "");
    std::vector<std::string> secondArguments = StartCheck(&second, {"--dumps", folder}, "XEDA_Broken_Illegal", "");
    std::set<std::string> dumps;
    for (const CheckRun& run : {FinishCheck(&first, firstArguments), FinishCheck(&second, secondArguments)})
    {
        EXPECT_EQ(run.dwExitCode, 1u) << run.output;
        std::vector<std::string> named = NamedDumps(run.output);
        ASSERT_EQ(named.size(), 1u) << run.output;
        EXPECT_TRUE(ReadDump(named[0]).bException) << named[0];
        dumps.insert(NameOf(named[0]));
    }
    EXPECT_EQ(dumps.size(), 2u) << "both runs name " << *dumps.begin();
    EXPECT_EQ(NamesIn(folder), dumps);
}

} // namespace
