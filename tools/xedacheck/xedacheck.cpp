// xedacheck: validates a driver library for XEDASVR. The file group reads the image; every
// other group loads the driver through the server's own loader and guard in a process of its
// own, so that a driver that crashes, ends the process or hangs never takes the validator down.
// The groups report through lines on their standard output (channel.h); a process that ends
// inside a driver call names the call, and the kind of its end becomes the finding.
#include "channel.h"
#include "checks.h"
#include "driver_groups.h"
#include "image_checks.h"
#include "process.h"
#include "report.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

namespace
{

const char c_szUsage[] =
    "usage: xedacheck.exe [options] <path of the driver DLL>\n"
    "  --quick             a few calls: seconds\n"
    "  --soak N            N input cases per seed (standard: 600), and N calls for the growth group\n"
    "  --growth-calls N    calls over which the growth group measures (quick 100, standard 1000)\n"
    "  --strict            warnings and skipped checks fail the run\n"
    "  --seed N            the first seed of the inputs (default 1)\n"
    "  --seeds N           that many seeds from the first on (default 1)\n"
    "  --case N            replays input case N of each seed alone\n"
    "  --allow ID=reason   switches a check off, with the reason in the report (repeatable)\n"
    "  --hang-ms N         a driver call that takes longer hangs (default 5000)\n"
    "  --json              the report as JSON on standard output\n"
    "  --junit FILE        the report as JUnit XML in FILE as well\n"
    "  --in-process        every group in this process (for debugging: a crash ends the validator)\n"
    "  --list              the checks\n"
    "  --help              this text\n"
    "exit codes: 0 pass, 1 findings, 2 the driver crashed or hung where no check expected it,\n"
    "3 usage, or a driver that cannot be loaded at all\n";

const int c_nUsageExit = 3;
const DWORD c_dwStackOverflowExit = 0xC00000FD;
const DWORD c_dwPollMs = 500;        // a group's process is looked at this often
const DWORD c_dwAfterDoneMs = 5000;  // and given this long to end after its last line

struct Options
{
    std::string driver;
    std::string level = "standard";
    GroupOptions group = {"", 1, 1, 600, -1, 5000, 1000};
    bool bStrict = false;
    bool bJson = false;
    bool bInProcess = false;
    bool bList = false;
    bool bHelp = false;
    std::string junit;
    std::string child; // the group this process runs for its parent
    std::map<std::string, std::string> allowed;
};

bool ReadNumber(const char* szText, unsigned long* pnValue)
{
    char* pEnd = nullptr;
    *pnValue = strtoul(szText, &pEnd, 10);
    return *szText >= '0' && *szText <= '9' && *pEnd == '\0';
}

// The problem with the command line, or empty.
std::string ParseOptions(int argc, char** argv, Options* pOptions)
{
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        bool bHasValue = i + 1 < argc;
        unsigned long nValue = 0;
        if (arg == "--quick")
        {
            pOptions->level = "quick";
            pOptions->group.cCases = 60;
            pOptions->group.cGrowthCalls = 100;
        }
        else if (arg == "--strict")
            pOptions->bStrict = true;
        else if (arg == "--json")
            pOptions->bJson = true;
        else if (arg == "--in-process")
            pOptions->bInProcess = true;
        else if (arg == "--list")
            pOptions->bList = true;
        else if (arg == "--help")
            pOptions->bHelp = true;
        else if (arg == "--junit" && bHasValue)
            pOptions->junit = argv[++i];
        else if (arg == "--child" && bHasValue)
            pOptions->child = argv[++i];
        else if (arg == "--allow" && bHasValue)
        {
            std::string allow = argv[++i];
            size_t nEquals = allow.find('=');
            std::string id = allow.substr(0, nEquals);
            if (nEquals == std::string::npos || nEquals + 1 == allow.size())
                return "--allow " + allow + ": a check is switched off only with a reason (--allow ID=reason)";
            if (!FindCheck(id))
                return "--allow " + allow + ": there is no check " + id + " (--list shows them)";
            pOptions->allowed[id] = allow.substr(nEquals + 1);
        }
        else if ((arg == "--soak" || arg == "--seed" || arg == "--seeds" || arg == "--case" || arg == "--hang-ms" ||
                  arg == "--growth-calls") &&
                 bHasValue)
        {
            if (!ReadNumber(argv[++i], &nValue))
                return arg + " " + argv[i] + ": a number is needed";
            if (arg == "--soak")
            {
                pOptions->level = "soak";
                pOptions->group.cCases = nValue;
                pOptions->group.cGrowthCalls = nValue;
            }
            else if (arg == "--seed")
                pOptions->group.dwSeed = nValue;
            else if (arg == "--seeds")
                pOptions->group.cSeeds = nValue;
            else if (arg == "--case")
                pOptions->group.nOnlyCase = static_cast<long>(nValue);
            else if (arg == "--growth-calls")
                pOptions->group.cGrowthCalls = nValue;
            else
                pOptions->group.dwHangMs = nValue;
        }
        else if (arg.compare(0, 2, "--") == 0)
            return "unknown option " + arg + (bHasValue ? "" : ", or its value is missing");
        else if (!pOptions->driver.empty())
            return "one driver at a time: " + pOptions->driver + " and " + arg;
        else
            pOptions->driver = arg;
    }
    if (pOptions->bList || pOptions->bHelp)
        return "";
    if (pOptions->driver.empty())
        return "the path of the driver DLL is missing or empty";
    char szFull[MAX_PATH];
    DWORD cchFull = GetFullPathNameA(pOptions->driver.c_str(), sizeof szFull, szFull, nullptr);
    if (cchFull == 0 || cchFull >= sizeof szFull)
        return "the path " + pOptions->driver + " cannot be made a full path";
    pOptions->driver = szFull;
    pOptions->group.path = szFull;
    return "";
}

std::string ProgramPath()
{
    char szPath[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, szPath, sizeof szPath);
    return szPath;
}

// Reads one group's lines into the report. The innermost call that was in progress when the
// lines end, if any, ended the group's process (calls nest through callbacks).
void ReadGroupLines(const std::string& text, DWORD dwExitCode, bool bTimedOut, const Options& options, GroupRun* pGroup,
                    Report* pReport)
{
    std::vector<std::pair<std::string, std::string>> calls; // check, what
    std::string ending;
    bool bDone = false;
    size_t nStart = 0;
    while (nStart < text.size())
    {
        size_t nEnd = text.find('\n', nStart);
        std::string line = text.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        nStart = nEnd == std::string::npos ? text.size() : nEnd + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t nSpace = line.find(' ');
        std::string word = line.substr(0, nSpace);
        std::string rest = nSpace == std::string::npos ? "" : line.substr(nSpace + 1);
        size_t nTab = rest.find('\t');
        if (word == "begin" && nTab != std::string::npos)
            calls.push_back({rest.substr(0, nTab), rest.substr(nTab + 1)});
        else if (word == "end" && !calls.empty())
            calls.pop_back();
        else if (word == "finding" && nTab != std::string::npos)
            pReport->Add(rest.substr(0, nTab), rest.substr(nTab + 1));
        else if (word == "abort" || word == "hang")
            ending = word;
        else if (word == "unloadable")
        {
            pReport->bUnloadable = true;
            pGroup->interruption = "the loader refused the driver (system error " + rest + ")";
        }
        else if (word == "timing")
            pReport->timing = rest;
        else if (word == "group-done")
            bDone = true;
    }
    if (bDone || pReport->bUnloadable)
        return;

    char szExit[64];
    snprintf(szExit, sizeof szExit, "exit code %lu (0x%lx)", dwExitCode, dwExitCode);
    if (calls.empty())
    {
        pGroup->interruption = std::string("the process ended outside any driver call, ") + szExit;
        pReport->unexpected = "the " + pGroup->name + " group's process ended outside any driver call, " + szExit;
        return;
    }
    const std::string& check = calls.back().first;
    const std::string& what = calls.back().second;
    std::string happened;
    const char* szId = nullptr;
    if (ending == "hang" || bTimedOut)
    {
        happened = "did not return within " + std::to_string(options.group.dwHangMs) + " ms";
        szId = check_id::FaultHang;
    }
    else if (ending == "abort")
    {
        happened = "aborted the process";
        szId = check_id::FaultAbort;
    }
    else if (dwExitCode == c_dwStackOverflowExit)
    {
        happened = "overflowed the stack, which ended the process";
        szId = check_id::FaultStack;
    }
    else
    {
        happened = std::string("ended the process with ") + szExit;
        szId = check_id::FaultExit;
    }
    pGroup->interruption = what + " " + happened;
    if (check == "load")
        pReport->unexpected = "loading the driver " + happened;
    else
        pReport->Add(check != "-" ? check : szId, what + " " + happened);
}

// Whether a group's lines hold one after which its process only ends.
bool HasLastLine(const std::string& text)
{
    for (const char* szLast : {"group-done\n", "hang\n", "abort\n"})
        for (size_t nAt = text.find(szLast); nAt != std::string::npos; nAt = text.find(szLast, nAt + 1))
            if (nAt == 0 || text[nAt - 1] == '\n')
                return true;
    return false;
}

void RunGroup(const std::string& name, const Options& options, Report* pReport)
{
    GroupRun group;
    group.name = name;
    group.bRan = true;
    DWORD dwStart = GetTickCount();
    if (options.bInProcess)
    {
        TextChannel channel;
        RunDriverGroup(name, options.group, channel);
        ReadGroupLines(channel.Text(), 0, false, options, &group, pReport);
    }
    else
    {
        std::vector<std::string> command = {ProgramPath(),
                                            "--child",
                                            name,
                                            "--seed",
                                            std::to_string(options.group.dwSeed),
                                            "--seeds",
                                            std::to_string(options.group.cSeeds),
                                            "--soak",
                                            std::to_string(options.group.cCases),
                                            "--hang-ms",
                                            std::to_string(options.group.dwHangMs),
                                            "--growth-calls",
                                            std::to_string(options.group.cGrowthCalls)};
        if (options.group.nOnlyCase >= 0)
            command.insert(command.end(), {"--case", std::to_string(options.group.nOnlyCase)});
        command.push_back(options.driver);
        // The hang watch inside the child ends a call that hangs; this limit catches a child
        // that cannot even do that.
        DWORD dwLimitMs = 120000 + 2 * options.group.dwHangMs +
                          (options.group.cSeeds * options.group.cCases + options.group.cGrowthCalls) * 20;
        xeda_test::ChildProcess child;
        if (!child.Start(command, ""))
        {
            pReport->unexpected = "the " + name + " group's process could not be started (system error " +
                                  std::to_string(GetLastError()) + ")";
            group.interruption = "not started";
        }
        else
        {
            // A group that has sent its last line (done, or ending on a hang or an abort) has
            // its process ended if it has not ended by itself soon after: the driver's code on
            // the way out (its DllMain at detach, say) can keep it from ending.
            bool bEnded = false;
            DWORD dwWaitedMs = 0, dwSinceDoneMs = 0;
            while (!(bEnded = child.Wait(c_dwPollMs)) && dwWaitedMs < dwLimitMs && dwSinceDoneMs < c_dwAfterDoneMs)
            {
                dwWaitedMs += c_dwPollMs;
                if (HasLastLine(child.Output()))
                    dwSinceDoneMs += c_dwPollMs;
            }
            if (!bEnded)
            {
                TerminateProcess(child.Handle(), 1);
                child.Wait(10000);
            }
            ReadGroupLines(child.Output(), child.ExitCode(), !bEnded, options, &group, pReport);
        }
    }
    group.dSeconds = (GetTickCount() - dwStart) / 1000.0;
    pReport->groups.push_back(group);
}

int RunChild(const Options& options)
{
    StandardOutputChannel channel;
    if (!RunDriverGroup(options.child, options.group, channel))
    {
        fprintf(stderr, "xedacheck: there is no group %s\n", options.child.c_str());
        return c_nUsageExit;
    }
    return 0;
}

void ListChecks()
{
    for (size_t i = 0; i < c_cChecks; ++i)
        printf("%-26s %-7s %-7s %s (sdk/README.md#%s)\n", c_aChecks[i].szId, SeverityName(c_aChecks[i].severity),
               c_aChecks[i].szGroup, c_aChecks[i].szCatches, c_aChecks[i].szSection);
}

} // namespace

void StandardOutputChannel::Send(const std::string& line)
{
    std::string text = line + "\n";
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &cbWritten, nullptr);
}

int main(int argc, char** argv)
{
    Options options;
    std::string problem = ParseOptions(argc, argv, &options);
    if (!problem.empty())
    {
        fprintf(stderr, "xedacheck: %s\n%s", problem.c_str(), c_szUsage);
        return c_nUsageExit;
    }
    if (options.bHelp)
    {
        printf("%s", c_szUsage);
        return 0;
    }
    if (options.bList)
    {
        ListChecks();
        return 0;
    }
    if (!options.child.empty())
        return RunChild(options);

    Report report;
    report.driver = options.driver;
    report.level = options.level;
    report.dwSeed = options.group.dwSeed;
    report.cSeeds = options.group.cSeeds;
    report.bStrict = options.bStrict;
    report.allowed = options.allowed;

    GroupRun file;
    file.name = "file";
    file.bRan = true;
    DWORD dwStart = GetTickCount();
    TextChannel fileChannel;
    std::string driverDir = options.driver.substr(0, options.driver.find_last_of('\\'));
    bool bLoadable = CheckImage(options.driver, driverDir, fileChannel);
    ReadGroupLines(fileChannel.Text() + "group-done\n", 0, false, options, &file, &report);
    file.dSeconds = (GetTickCount() - dwStart) / 1000.0;
    report.groups.push_back(file);
    if (!bLoadable)
        report.bUnloadable = true;
    for (const std::string& name : DriverGroupNames())
    {
        if (report.bUnloadable)
            report.groups.push_back({name, 0, false, ""});
        else
            RunGroup(name, options, &report);
    }

    if (options.bJson)
        WriteJson(report, stdout);
    else
        WriteText(report, stdout);
    if (!options.junit.empty())
    {
        FILE* pJunit = fopen(options.junit.c_str(), "w");
        if (!pJunit)
        {
            fprintf(stderr, "xedacheck: %s cannot be written\n", options.junit.c_str());
            return c_nUsageExit;
        }
        WriteJunit(report, pJunit);
        fclose(pJunit);
    }
    return report.ExitCode();
}
