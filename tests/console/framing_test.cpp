// The console framing of XEDASVR with standard output redirected: no banner, the key prompt,
// and the report of an invalid command line on standard error and in the event log.
#include "process.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

const DWORD c_dwRunMs = 60000;
const DWORD c_dwEventMs = 10000;
const DWORD c_dwExitInvalid = 0xFFFFFFFF;
const char c_szPrompt[] = "Press any key to exit\n";

// The C runtime writes each line feed of a text-mode stream as CR LF; undone here, and false
// when a line feed came without its carriage return.
bool FromTextMode(const std::string& bytes, std::string& text)
{
    text.clear();
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            return false;
        text += bytes[i];
    }
    return true;
}

// One report as its reader sees it: the header's fields, the source line and the text.
struct Report
{
    DWORD dwProcessId;
    std::string file;
    int nLine;
    std::string text;
};

// The header "[YYYY-MM-DD HH:MM:SS PID:n TID:n]" and the site "file:line", each a line of its own.
const std::regex c_header(R"(\[(\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}) PID:(\d+) TID:(\d+)\])");
const std::regex c_site(R"(([^:\n]+):(\d+))");

// Reads "<header>\n<site>\n<text>" for a text without line feeds; false and a reason otherwise.
bool ParseReport(const std::string& header, const std::string& site, const std::string& text, Report& report,
                 std::string& reason)
{
    std::smatch m;
    if (!std::regex_match(header, m, c_header))
    {
        reason = "header [" + header + "] is not [YYYY-MM-DD HH:MM:SS PID:n TID:n]";
        return false;
    }
    int nMonth = std::stoi(m[2]), nDay = std::stoi(m[3]);
    int nHour = std::stoi(m[4]), nMinute = std::stoi(m[5]), nSecond = std::stoi(m[6]);
    if (nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 || nHour > 23 || nMinute > 59 || nSecond > 60)
    {
        reason = "header [" + header + "] holds no valid date and time";
        return false;
    }
    report.dwProcessId = static_cast<DWORD>(std::stoul(m[7]));
    if (!std::regex_match(site, m, c_site))
    {
        reason = "site [" + site + "] is not file:line";
        return false;
    }
    report.file = m[1];
    report.nLine = std::stoi(m[2]);
    report.text = text;
    return true;
}

// Splits standard-error output made of reports "\n<header>\n<site>\n<text>\n", followed by rest.
::testing::AssertionResult ParseStandardError(const std::string& output, size_t cReports, std::vector<Report>& reports,
                                              std::string& rest)
{
    size_t pos = 0;
    for (size_t i = 0; i < cReports; ++i)
    {
        std::vector<std::string> lines;
        if (output.compare(pos, 1, "\n") != 0)
            return ::testing::AssertionFailure() << "report " << i << " does not start with a line feed at " << pos;
        ++pos;
        for (int nLine = 0; nLine < 3; ++nLine)
        {
            size_t end = output.find('\n', pos);
            if (end == std::string::npos)
                return ::testing::AssertionFailure() << "report " << i << " is cut short";
            lines.push_back(output.substr(pos, end - pos));
            pos = end + 1;
        }
        Report report;
        std::string reason;
        if (!ParseReport(lines[0], lines[1], lines[2], report, reason))
            return ::testing::AssertionFailure() << "report " << i << ": " << reason;
        reports.push_back(report);
    }
    rest = output.substr(pos);
    return ::testing::AssertionSuccess();
}

TEST(ConsoleFraming, NoArgumentsPrintsOnlyThePromptAndExitsWithZero)
{
    ChildProcess server;
    ASSERT_TRUE(server.Start({BinPath("XEDASVR.exe")}));
    ASSERT_TRUE(server.Wait(c_dwRunMs)) << "XEDASVR did not end after its key";
    EXPECT_EQ(0u, server.ExitCode());
    std::string output;
    ASSERT_TRUE(FromTextMode(server.Output(), output)) << server.Output();
    EXPECT_EQ(c_szPrompt, output);
}

struct InvalidCase
{
    const char* szName;
    std::vector<std::string> arguments; // after the program path
};

void PrintTo(const InvalidCase& c, std::ostream* os)
{
    *os << c.szName;
}

const InvalidCase c_aInvalidCases[] = {
    {"UpperCaseSwitch", {"-I", "3"}},
    {"ServiceSwitchWithNumber", {"-s", "3"}},
    {"InstallWithoutNumber", {"-i"}},
    {"UnknownSwitch", {"-x", "3"}},
    {"TooManyArguments", {"-i", "3", "4"}},
    {"LocalModeShortOfOne", {"-l", "1", "C:\\drv", "drv.dll", "C:\\inst"}},
    {"FormatTextInArgument", {"-x", "%s%n%d"}},
    {"ArgumentWithBlanks", {"two words", "3"}},
};

class InvalidCommandLine : public ::testing::TestWithParam<InvalidCase>
{
};

TEST_P(InvalidCommandLine, IsReportedAndExitsWithMinusOne)
{
    const InvalidCase& c = GetParam();
    std::vector<std::string> commandLine = {BinPath("XEDASVR.exe")};
    commandLine.insert(commandLine.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> expected = {"Invalid command line> argc = " + std::to_string(commandLine.size())};
    for (size_t i = 0; i < commandLine.size(); ++i)
        expected.push_back("Invalid command line> argv[" + std::to_string(i) + "] = " + commandLine[i]);

    WineLog log;
    ChildProcess server;
    ASSERT_TRUE(server.Start(commandLine));
    ASSERT_TRUE(server.Wait(c_dwRunMs)) << "XEDASVR did not end after its key";
    EXPECT_EQ(c_dwExitInvalid, server.ExitCode());

    // Standard error: one report per text, in order, then the key prompt on standard output.
    std::string output;
    ASSERT_TRUE(FromTextMode(server.Output(), output)) << server.Output();
    std::vector<Report> printed;
    std::string rest;
    ASSERT_TRUE(ParseStandardError(output, expected.size(), printed, rest)) << output;
    EXPECT_EQ(c_szPrompt, rest) << output;
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE("standard-error report " + std::to_string(i));
        EXPECT_EQ(expected[i], printed[i].text);
        EXPECT_EQ(server.Id(), printed[i].dwProcessId);
        EXPECT_EQ("XEDASVR.cpp", printed[i].file);
        // The count has a report site of its own, before the one shared by the arguments.
        if (i >= 2)
        {
            EXPECT_EQ(printed[1].nLine, printed[i].nLine);
        }
    }
    EXPECT_LT(printed[0].nLine, printed[1].nLine);

    // Event log: the same texts, each report ending in the two line feeds of the log's rule.
    ASSERT_TRUE(log.WaitForEventReport(expected.back(), c_dwEventMs)) << log.Describe();
    std::vector<std::string> events = log.EventReports();
    ASSERT_EQ(expected.size(), events.size()) << log.Describe();
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE("event report " + std::to_string(i));
        const std::string& event = events[i];
        size_t headerEnd = event.find('\n');
        size_t siteEnd = headerEnd == std::string::npos ? headerEnd : event.find('\n', headerEnd + 1);
        ASSERT_NE(std::string::npos, siteEnd) << "[" << event << "]";
        Report report;
        std::string reason;
        ASSERT_TRUE(ParseReport(event.substr(0, headerEnd), event.substr(headerEnd + 1, siteEnd - headerEnd - 1),
                                event.substr(siteEnd + 1), report, reason))
            << reason;
        EXPECT_EQ(expected[i] + "\n\n", report.text);
        EXPECT_EQ(server.Id(), report.dwProcessId);
        EXPECT_EQ("XEDASVR.cpp", report.file);
        // Each event report is made by the statement just before its standard-error twin.
        EXPECT_LT(report.nLine, printed[i].nLine);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidCommandLine, ::testing::ValuesIn(c_aInvalidCases),
                         [](const ::testing::TestParamInfo<InvalidCase>& info) { return info.param.szName; });

} // namespace
