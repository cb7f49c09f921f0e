// xedacheck: validates a driver library for XEDASVR. The file group reads the image; every
// other group loads the driver through the server's own loader and guard in a process of its
// own, so that a driver that crashes, ends the process or hangs never takes the validator down.
// The groups report through lines on a pipe of their own (channel.h); a process that ends
// inside a driver call names the call, and the kind of its end becomes the finding.
#include "channel.h"
#include "checks.h"
#include "driver_groups.h"
#include "driver_probe.h"
#include "group_process.h"
#include "image_checks.h"
#include "report.h"

#include <windows.h>

#include <stdint.h>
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
    "exit codes: 0 pass (or skipped checks without --strict), 1 findings, 2 the driver crashed or hung\n"
    "where no check expected it, 3 a usage error, 4 a driver that cannot be loaded (the reason is given)\n";

const DWORD c_dwStackOverflowExit = 0xC00000FD;
const DWORD c_dwPollMs = 20;         // a group's process and its pipes are looked at this often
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
    unsigned long nChannel = 0; // the child's end of its channel, a handle value
    unsigned long nTaken = 0;   // the event that says a line was taken, a handle value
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
        else if ((arg == "--channel" || arg == "--taken") && bHasValue && ReadNumber(argv[i + 1], &nValue))
        {
            (arg == "--channel" ? pOptions->nChannel : pOptions->nTaken) = nValue;
            ++i;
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

// The level's name where its counts are the level's own; "custom" where options changed them.
std::string LevelName(const Options& options)
{
    const struct
    {
        const char* szName;
        uint32_t cCases;
        uint32_t cGrowthCalls;
    } c_aLevels[] = {{"quick", 60, 100}, {"standard", 600, 1000}};
    if (options.level == "soak")
        return options.group.cCases == options.group.cGrowthCalls ? "soak" : "custom";
    for (const auto& level : c_aLevels)
        if (options.level == level.szName)
            return options.group.cCases == level.cCases && options.group.cGrowthCalls == level.cGrowthCalls
                       ? level.szName
                       : "custom";
    return "custom";
}

std::string ProgramPath()
{
    char szPath[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, szPath, sizeof szPath);
    return szPath;
}

// Reads one group's lines into the report as they come. The innermost call that was in progress
// when the lines end, if any, ended the group's process (calls nest through callbacks). A crash,
// an abort or a hang is reported with the driver's output as it was when the report came.
class GroupReader
{
public:
    GroupReader(const Options& options, GroupRun* pGroup, Report* pReport)
        : m_options(options), m_pGroup(pGroup), m_pReport(pReport)
    {
    }

    // True when the group waits for the line to be taken (a fault: its output is read as it was).
    bool Line(std::string line, const DriverOutput& output)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t nSpace = line.find(' ');
        std::string word = line.substr(0, nSpace);
        std::string rest = nSpace == std::string::npos ? "" : line.substr(nSpace + 1);
        size_t nTab = rest.find('\t');
        std::string id = rest.substr(0, nTab);
        std::string text = nTab == std::string::npos ? "" : rest.substr(nTab + 1);
        // Once the process is ending on a hang or an abort, the call in progress is the one it
        // ends in: the calling thread may still report that call's end before the process goes.
        if (word == "begin" && nTab != std::string::npos)
        {
            if (m_ending.empty())
                m_calls.push_back({id, text});
        }
        else if (word == "end")
        {
            if (m_ending.empty() && !m_calls.empty())
                m_calls.pop_back();
        }
        else if (word == "finding" && nTab != std::string::npos)
            m_pReport->Add(id, text);
        else if (word == "fault" && nTab != std::string::npos)
            m_pReport->Add(id, text, output);
        else if (word == "skip" && nTab != std::string::npos)
            m_pReport->skips[id] = text;
        else if (word == "abort" || word == "hang")
            m_ending = word;
        else if (word == "unloadable")
        {
            m_bUnloadable = true;
            m_dwLoaderError = strtoul(rest.c_str(), nullptr, 10);
        }
        else if (word == "timing")
        {
            Timing& timing = m_pReport->timing;
            m_pReport->bTiming = sscanf(rest.c_str(), "%u %lf %lf %lf %u %lf", &timing.cCalls, &timing.dMedianMs,
                                        &timing.dP99Ms, &timing.dSlowestMs, &timing.cColdCalls,
                                        &timing.dColdSlowestMs) == 6;
            size_t nColdTab = text.find('\t');
            timing.slowest = text.substr(0, nColdTab);
            timing.coldSlowest = nColdTab == std::string::npos ? "" : text.substr(nColdTab + 1);
        }
        else if (word == "group-done")
            m_bDone = true;
        return word == "fault";
    }

    // Whether a line came after which the process only ends.
    bool LastLineCame() const { return m_bDone || !m_ending.empty(); }

    void Ended(DWORD dwExitCode, bool bTimedOut, const DriverOutput& output)
    {
        if (m_bUnloadable)
        {
            m_pGroup->interruption = "the loader refused the driver (system error " + std::to_string(m_dwLoaderError) + ")";
            m_pReport->unloadable = UnloadableReason(m_dwLoaderError);
            return;
        }
        if (m_bDone)
            return;
        char szExit[64];
        snprintf(szExit, sizeof szExit, "exit code %lu (0x%lx)", dwExitCode, dwExitCode);
        if (m_calls.empty())
        {
            m_pGroup->interruption = std::string("the process ended outside any driver call, ") + szExit;
            m_pReport->unexpected = "the " + m_pGroup->name + " group's process ended outside any driver call, " + szExit;
            return;
        }
        const std::string& check = m_calls.back().first;
        const std::string& what = m_calls.back().second;
        std::string happened;
        const char* szId = nullptr;
        if (m_ending == "hang" || bTimedOut)
        {
            happened = "did not return within " + std::to_string(m_options.group.dwHangMs) + " ms";
            szId = check_id::FaultHang;
        }
        else if (m_ending == "abort")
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
        m_pGroup->interruption = what + " " + happened;
        if (check == "load")
            m_pReport->unexpected = "loading the driver " + happened;
        else
            m_pReport->Add(check != "-" ? check : szId, what + " " + happened, output);
    }

private:
    // The loader's refusal, with the file group's word on the imports where it has one.
    std::string UnloadableReason(DWORD dwError) const
    {
        if (const Finding* pImport = m_pReport->Find(check_id::ImportUnresolved))
            return "it " + pImport->text;
        char szMessage[256] = "";
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, dwError, 0, szMessage,
                       sizeof szMessage, nullptr);
        std::string message = Channel::OneLine(szMessage);
        while (!message.empty() && (message.back() == '.' || message.back() == ' '))
            message.pop_back();
        return "the system's loader refused it: system error " + std::to_string(dwError) +
               (message.empty() ? "" : " (" + message + ")");
    }

    const Options& m_options;
    GroupRun* m_pGroup;
    Report* m_pReport;
    std::vector<std::pair<std::string, std::string>> m_calls; // check, what
    std::string m_ending;
    bool m_bDone = false;
    bool m_bUnloadable = false;
    DWORD m_dwLoaderError = 0;
};

// Feeds the lines of a group that ran in this process.
void ReadLines(const std::string& text, GroupReader& reader)
{
    size_t nStart = 0;
    while (nStart < text.size())
    {
        size_t nEnd = text.find('\n', nStart);
        reader.Line(text.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart), DriverOutput());
        nStart = nEnd == std::string::npos ? text.size() : nEnd + 1;
    }
}

void RunGroup(const std::string& name, const Options& options, Report* pReport)
{
    GroupRun group;
    group.name = name;
    group.bRan = true;
    GroupReader reader(options, &group, pReport);
    DWORD dwStart = GetTickCount();
    if (options.bInProcess)
    {
        TextChannel channel;
        RunDriverGroup(name, options.group, channel);
        ReadLines(channel.Text(), reader);
        reader.Ended(0, false, DriverOutput());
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
        GroupProcess child;
        if (!child.Start(command))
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
            DWORD dwLastLineAt = 0;
            bool bLastLine = false;
            for (;;)
            {
                bEnded = child.Wait(c_dwPollMs);
                std::string line;
                while (child.NextLine(&line))
                    if (reader.Line(line, child.Output()))
                        child.Take();
                if (bEnded)
                    break;
                if (!bLastLine && reader.LastLineCame())
                {
                    bLastLine = true;
                    dwLastLineAt = GetTickCount();
                }
                if (GetTickCount() - dwStart >= dwLimitMs || (bLastLine && GetTickCount() - dwLastLineAt >= c_dwAfterDoneMs))
                    break;
            }
            if (!bEnded)
            {
                child.Terminate();
                std::string line;
                while (child.NextLine(&line))
                    reader.Line(line, child.Output());
            }
            reader.Ended(child.ExitCode(), !bEnded && !reader.LastLineCame(), child.Output());
        }
    }
    group.dSeconds = (GetTickCount() - dwStart) / 1000.0;
    pReport->groups.push_back(group);
}

int RunChild(const Options& options)
{
    PipeChannel channel(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(options.nChannel)),
                        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(options.nTaken)));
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

void PipeChannel::Send(const std::string& line)
{
    std::string text = line + "\n";
    DWORD cbWritten = 0;
    WriteFile(m_hPipe, text.data(), static_cast<DWORD>(text.size()), &cbWritten, nullptr);
}

void PipeChannel::AwaitTaken()
{
    // Bounded, so that a validator that has gone away cannot keep the group waiting.
    WaitForSingleObject(m_hTaken, 30000);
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
    report.level = LevelName(options);
    report.cCases = options.group.cCases;
    report.cGrowthCalls = options.group.cGrowthCalls;
    report.nOnlyCase = options.group.nOnlyCase;
    report.dwSeed = options.group.dwSeed;
    report.cSeeds = options.group.cSeeds;
    report.bStrict = options.bStrict;
    report.allowed = options.allowed;
    std::string driverDir = options.driver.substr(0, options.driver.find_last_of('\\'));
    std::string programDir = ProgramPath().substr(0, ProgramPath().find_last_of('\\'));
    report.plusLibrary = FindPlusLibrary(driverDir);
    report.plusDirs = "xedacheck.exe (" + programDir + ") and beside the driver (" + driverDir + ")";

    GroupRun file;
    file.name = "file";
    file.bRan = true;
    DWORD dwStart = GetTickCount();
    TextChannel fileChannel;
    bool bLoadable = CheckImage(options.driver, driverDir, fileChannel);
    GroupReader fileReader(options, &file, &report);
    ReadLines(fileChannel.Text() + "group-done\n", fileReader);
    file.dSeconds = (GetTickCount() - dwStart) / 1000.0;
    report.groups.push_back(file);
    if (!bLoadable)
        report.unloadable = report.Find(check_id::FileFormat)->text;
    for (const std::string& name : DriverGroupNames())
    {
        if (!report.unloadable.empty())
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
