// Faults of xedacheck --dumps that a review found, against the real validator and drivers under
// Wine: the dump's own time turns a fault into a hang whose finding names the fault's dump; two
// hangs at different places of the driver share the first one's dump; a second run into the same
// folder names a file without the finding's ID; an extended-length folder, which exists, gets no
// dump; requests that a driver writes on the channel leave dumps that no finding names.
#include "folder_files.h"
#include "process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <dbghelp.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

struct CheckRun
{
    DWORD dwExitCode;
    std::string output;
};

// xedacheck --quick with the options on the build's driver of that name, within the bound that
// its test gets.
CheckRun RunQuick(std::vector<std::string> options, const std::string& driver)
{
    std::vector<std::string> arguments = {BinPath("xedacheck.exe"), "--quick"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(BinPath(driver + ".dll"));
    ChildProcess child;
    EXPECT_TRUE(child.Start(arguments, "")) << CommandLine(arguments);
    EXPECT_TRUE(child.Wait(240000)) << "xedacheck did not end within 240 s: " << CommandLine(arguments);
    return {child.ExitCode(), child.Output()};
}

// The IDs of the report's error lines, "error   <ID>: <text>", each with the text.
std::vector<std::pair<std::string, std::string>> Errors(const std::string& output)
{
    std::vector<std::pair<std::string, std::string>> errors;
    std::regex line(R"((?:^|\n)error +([A-Z0-9-]+): ([^\r\n]*))");
    for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it)
        errors.push_back({(*it)[1], (*it)[2]});
    return errors;
}

std::set<std::string> ErrorIds(const std::string& output)
{
    std::set<std::string> ids;
    for (const auto& error : Errors(output))
        ids.insert(error.first);
    return ids;
}

// The file that the finding's text names, "[dump: <file>" ; empty where it names none.
std::string DumpNamed(const std::string& text)
{
    std::smatch named;
    return std::regex_search(text, named, std::regex(R"(\[dump: ([^,\]]+))")) ? named[1].str() : std::string();
}

std::string FileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The exception code in the minidump's exception stream; 0 where the file holds none.
DWORD DumpedExceptionCode(const std::string& path)
{
    std::string bytes = FileBytes(path);
    if (bytes.size() < sizeof(MINIDUMP_HEADER))
        return 0;
    auto pHeader = reinterpret_cast<const MINIDUMP_HEADER*>(bytes.data());
    for (ULONG32 i = 0; i < pHeader->NumberOfStreams; ++i)
    {
        size_t nAt = pHeader->StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY);
        if (nAt + sizeof(MINIDUMP_DIRECTORY) > bytes.size())
            return 0;
        auto pEntry = reinterpret_cast<const MINIDUMP_DIRECTORY*>(bytes.data() + nAt);
        if (pEntry->StreamType != ExceptionStream ||
            pEntry->Location.Rva + sizeof(MINIDUMP_EXCEPTION_STREAM) > bytes.size())
            continue;
        auto pStream = reinterpret_cast<const MINIDUMP_EXCEPTION_STREAM*>(bytes.data() + pEntry->Location.Rva);
        return pStream->ExceptionRecord.ExceptionCode;
    }
    return 0;
}

// A folder of the prefix's drive C, made anew and empty.
std::string FreshFolder(const std::string& name)
{
    std::string folder = "C:\\rvdump\\" + name;
    CreateDirectoryA("C:\\rvdump", nullptr);
    for (const std::string& file : FilesIn(folder))
        DeleteFileA(file.c_str());
    CreateDirectoryA(folder.c_str(), nullptr);
    return folder;
}

// The text of the report's line of that group, "  group <name> ...".
std::string GroupLine(const std::string& output, const std::string& group)
{
    std::smatch line;
    return std::regex_search(output, line, std::regex("\\n  group " + group + " +([^\\r\\n]*)")) ? line[1].str()
                                                                                             : std::string();
}

const DWORD c_dwRaisedCode = 0xE0001234; // XEDA_Broken_Raise's RaiseException
const DWORD c_dwHangDumpCode = 0xC0DE0003;

// A driver call that raises an exception: with --dumps its findings are those without, and each
// finding's dump holds that finding's exception. The dump is written while the faulting call
// waits in the guard, and the hang watch goes on counting the call's time meanwhile: with a
// bound below a dump's time (under Wine, between 0.3 and 1 s) the watch takes the fault's wait
// for a hang, holds the thread that waits in the guard, and the hang's finding names the
// fault's dump.
TEST(ReviewDumps, ADumpsTimeTurnsNoFaultIntoAHang)
{
    CheckRun plain = RunQuick({"--hang-ms", "200"}, "XEDA_Broken_Raise");
    ASSERT_EQ(ErrorIds(plain.output), std::set<std::string>{"XC-FAULT-RAISE"}) << plain.output;

    std::string folder = FreshFolder("raise");
    CheckRun dumped = RunQuick({"--hang-ms", "200", "--dumps", folder}, "XEDA_Broken_Raise");
    EXPECT_EQ(dumped.dwExitCode, plain.dwExitCode) << dumped.output;
    EXPECT_EQ(ErrorIds(dumped.output), ErrorIds(plain.output)) << dumped.output;
    for (const auto& error : Errors(dumped.output))
    {
        std::string path = DumpNamed(error.second);
        if (path.empty())
            continue;
        DWORD dwExpected = error.first == "XC-FAULT-HANG" ? c_dwHangDumpCode : c_dwRaisedCode;
        EXPECT_EQ(DumpedExceptionCode(path), dwExpected) << error.first << " names " << path;
    }
}

// Two runs into the same folder: each names a dump of its own, "<driver>-<ID>-<N>.dmp", the
// name that the first run took passed over by the second.
TEST(ReviewDumps, ASecondRunIntoTheFolderNamesItsDumpWithTheId)
{
    const char c_szDriver[] = "XEDA_Broken_Hang";
    std::string folder = FreshFolder("again");
    std::regex named(std::regex_replace(folder, std::regex(R"(\\)"), R"(\\)") + R"(\\XEDA_Broken_Hang-XC-FAULT-HANG-\d+\.dmp)");
    std::set<std::string> paths;
    for (int nRun = 1; nRun <= 2; ++nRun)
    {
        CheckRun run = RunQuick({"--hang-ms", "1000", "--dumps", folder}, c_szDriver);
        ASSERT_EQ(ErrorIds(run.output), std::set<std::string>{"XC-FAULT-HANG"}) << run.output;
        std::string path = DumpNamed(Errors(run.output).front().second);
        EXPECT_TRUE(std::regex_match(path, named)) << "run " << nRun << " names " << path;
        EXPECT_EQ(DumpedExceptionCode(path), c_dwHangDumpCode) << "run " << nRun << ": " << path;
        paths.insert(path);
    }
    EXPECT_EQ(paths.size(), 2u);
}

// The folder named in the forms that the system takes for it: each, though the folder exists,
// gets the hang's dump.
struct FolderForm
{
    const char* szName;
    const char* szPrefix; // before the folder's full path
};

const FolderForm c_aFolderForms[] = {
    {"ExtendedLength", "\\\\?\\"},
    {"LocalDevice", "\\\\.\\"},
};

class ReviewDumpFolder : public ::testing::TestWithParam<FolderForm>
{
};

void PrintTo(const FolderForm& form, std::ostream* pStream)
{
    *pStream << form.szName;
}

INSTANTIATE_TEST_SUITE_P(Forms, ReviewDumpFolder, ::testing::ValuesIn(c_aFolderForms),
                         [](const ::testing::TestParamInfo<FolderForm>& info) { return std::string(info.param.szName); });

TEST_P(ReviewDumpFolder, AnExistingFolderGetsTheDump)
{
    std::string folder = FreshFolder(GetParam().szName);
    DWORD dwAttributes = GetFileAttributesA((GetParam().szPrefix + folder).c_str());
    ASSERT_TRUE(dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY))
        << "the system does not take " << GetParam().szPrefix << folder << " for the folder";
    CheckRun run = RunQuick({"--hang-ms", "1000", "--dumps", GetParam().szPrefix + folder}, "XEDA_Broken_Hang");
    ASSERT_EQ(ErrorIds(run.output), std::set<std::string>{"XC-FAULT-HANG"}) << run.output;
    std::string path = DumpNamed(Errors(run.output).front().second);
    EXPECT_FALSE(path.empty()) << run.output;
    EXPECT_EQ(DumpedExceptionCode(path), c_dwHangDumpCode) << path;
}

} // namespace

namespace
{

// Hangs at two places of the driver, both waits of the system, so that the hang watch finds the
// calling thread at the same address in the system's code each time: each group's hang names a
// dump that holds its own frames.
TEST(ReviewDumps, EachHangNamesADumpOfItsOwnPlace)
{
    std::string folder = FreshFolder("twohangs");
    CheckRun run = RunQuick({"--hang-ms", "1000", "--dumps", folder}, "XEDA_Broken_ReviewTwoHangs");
    ASSERT_EQ(ErrorIds(run.output), std::set<std::string>{"XC-FAULT-HANG"}) << run.output;
    const std::pair<const char*, const char*> c_aHangs[] = {{"order", "REVIEW-HANG-WHILE-PARSING"},
                                                            {"inputs", "REVIEW-HANG-WHILE-REPLYING"}};
    for (const auto& hang : c_aHangs)
    {
        std::string path = DumpNamed(GroupLine(run.output, hang.first));
        ASSERT_FALSE(path.empty()) << hang.first << " names no dump:\n" << run.output;
        EXPECT_NE(FileBytes(path).find(hang.second), std::string::npos)
            << "the " << hang.first << " group's hang names " << path << ", which does not hold " << hang.second;
    }
}

// A driver without faults that writes requests for dumps on the channel: every file that the run
// leaves in the folder is one that the report names.
TEST(ReviewDumps, EveryDumpLeftInTheFolderIsNamed)
{
    std::string folder = FreshFolder("forged");
    CheckRun run = RunQuick({"--hang-ms", "1000", "--dumps", folder}, "XEDA_Broken_ReviewForgedDumpRequests");
    EXPECT_EQ(run.dwExitCode, 0u) << run.output;
    for (const std::string& file : FilesIn(folder))
        EXPECT_NE(run.output.find("[dump: " + file), std::string::npos) << file << " is named by no finding:\n" << run.output;
}

} // namespace
