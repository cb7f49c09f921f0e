// xedacheck: validates a driver library for XEDASVR. The file group reads the image; every
// other group loads the driver through the server's own loader and guard in a process of its
// own, so that a driver that crashes, ends the process or hangs never takes the validator down.
// The groups report through lines on a pipe of their own (channel.h); a process that ends
// inside a driver call names the call, and the kind of its end becomes the finding.
#include "channel.h"
#include "checks.h"
#include "driver_groups.h"
#include "driver_probe.h"
#include "finding_dumps.h"
#include "group_process.h"
#include "heap_watch.h"
#include "image_checks.h"
#include "process.h"
#include "report.h"

#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

// The inputs group's process is started again after a crash in an input case, at the next case,
// this many times at the most, and after a hang, which costs a whole time-out, fewer: a driver
// that crashes or hangs in every case costs that many starts or time-outs, not one per case.
const unsigned c_cMaxRestarts = 50;
const unsigned c_cMaxHangRestarts = 5;

const char c_szUsage[] =
    "usage: xedacheck.exe [options] <path of the driver DLL>\n"
    "  --quick             a few calls: seconds\n"
    "  --soak N            N input cases per seed (standard: 600), and N calls for the growth group\n"
    "  --growth-calls N    calls over which the growth group measures (quick 100, standard 1000)\n"
    "  --strict            warnings and skipped checks fail the run\n"
    "  --seed N            the first seed of the inputs (default 1)\n"
    "  --seeds N           that many seeds from the first on (default 1)\n"
    "  --case N            replays input case N of each seed alone (the report gives each failing\n"
    "                      case's command)\n"
    "  --save-inputs DIR   writes the input of each failing case to DIR\\seed<S>-case<N>.bin\n"
    "  --dumps DIR         writes a minidump of the driver's process at each crash and hang to\n"
    "                      DIR\\<driver>-<ID>-<N>.dmp, named in its finding (a hang's: exception 0xC0DE0003)\n"
    "  --allow ID=reason   switches a check off, with the reason in the report (repeatable)\n"
    "  --only GROUP|ID     runs only that group, or the group of that check, and decides only those\n"
    "                      checks; the others are not selected (repeatable; --list shows both)\n"
    "  --config FILE       the options in FILE first, one a line as here (\"--allow ID=a reason\"),\n"
    "                      the driver's path on a line of its own, # comments; relative paths in it\n"
    "                      are relative to its folder; the command line adds to it and wins\n"
    "  --hang-ms N         a driver call that takes longer hangs (default 5000)\n"
    "  --json              the report as JSON on standard output\n"
    "  --junit FILE        the report as JUnit XML in FILE as well\n"
    "  --in-process        every group in this process (for debugging: a crash ends the validator)\n"
    "  --list              the checks\n"
    "  --help              this text\n"
    "exit codes: 0 pass (or skipped checks without --strict), 1 findings, 2 the driver crashed or hung\n"
    "where no check expected it, or ended the validator's process before its verdict, 3 a usage error, 4 a driver that cannot be loaded (the reason is given)\n";
const char c_szUsageCrashes[] =
    "after a crash, an abort, a hang or an exit in an input case, the inputs group goes on with the next\n"
    "case in a new process (%u times at the most, %u of them after hangs); the report lists every failing\n"
    "case with the command that replays it and its input\n";

void WriteUsage(FILE* pFile)
{
    fprintf(pFile, "%s", c_szUsage);
    fprintf(pFile, c_szUsageCrashes, c_cMaxRestarts, c_cMaxHangRestarts);
}

const DWORD c_dwStackOverflowExit = 0xC00000FD;
const DWORD c_dwPollMs = 20;         // a group's process and its pipes are looked at this often
const DWORD c_dwAfterDoneMs = 5000;  // and given this long to end after its last line
const char c_szTimedGroup[] = "inputs"; // its calls make the timing lines and the slow-calls check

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
    std::string saveInputs; // where the failing cases' inputs go; empty: nowhere
    std::string dumps;      // where the crashes' and hangs' dumps go; empty: none are written
    bool bDumpRequests = false; // a group's process asks for dumps
    std::string child; // the group this process runs for its parent
    unsigned long nChannel = 0; // the child's end of its channel, a handle value
    unsigned long nTaken = 0;   // the event that says a line was taken, a handle value
    unsigned long nVerdict = 0; // the pipe to the started program for the run's verdict, a handle value
    std::map<std::string, std::string> allowed;
    std::set<std::string> only;
};

bool ReadNumber(const char* szText, unsigned long* pnValue)
{
    char* pEnd = nullptr;
    *pnValue = strtoul(szText, &pEnd, 10);
    return *szText >= '0' && *szText <= '9' && *pEnd == '\0';
}

bool IsGroupName(const std::string& name)
{
    for (size_t i = 0; i < c_cChecks; ++i)
        if (name == c_aChecks[i].szGroup)
            return true;
    return false;
}

enum class ValueKind
{
    None,
    Text,
    Number,
    Path // in a config file, relative to the file's folder
};

// One option: how it takes its value, whether a config file may give it, and what it does:
// sets a flag, puts its number into the groups' options as it stands, or does what pfnApply does
// (the problem with its value, or empty; nValue is a number's value). --config does none of
// these: it is read before the rest of the command line.
struct OptionEntry
{
    const char* szName;
    ValueKind kind;
    bool bInConfig;
    bool Options::*pbFlag;
    uint32_t GroupOptions::*pnNumber;
    std::string (*pfnApply)(Options& options, const std::string& value, unsigned long nValue);
};

const char c_szConfigOption[] = "--config";

const OptionEntry c_aOptions[] = {
    {"--quick", ValueKind::None, true, nullptr, nullptr,
     [](Options& options, const std::string&, unsigned long) {
         options.level = "quick";
         options.group.cCases = 60;
         options.group.cGrowthCalls = 100;
         return std::string();
     }},
    {"--soak", ValueKind::Number, true, nullptr, nullptr,
     [](Options& options, const std::string&, unsigned long nValue) {
         options.level = "soak";
         options.group.cCases = nValue;
         options.group.cGrowthCalls = nValue;
         return std::string();
     }},
    {"--growth-calls", ValueKind::Number, true, nullptr, &GroupOptions::cGrowthCalls, nullptr},
    {"--strict", ValueKind::None, true, &Options::bStrict, nullptr, nullptr},
    {"--seed", ValueKind::Number, true, nullptr, &GroupOptions::dwSeed, nullptr},
    {"--seeds", ValueKind::Number, true, nullptr, &GroupOptions::cSeeds, nullptr},
    {"--case", ValueKind::Number, true, nullptr, nullptr,
     [](Options& options, const std::string&, unsigned long nValue) {
         options.group.nOnlyCase = static_cast<long>(nValue);
         return std::string();
     }},
    {"--allow", ValueKind::Text, true, nullptr, nullptr,
     [](Options& options, const std::string& allow, unsigned long) {
         size_t nEquals = allow.find('=');
         std::string id = allow.substr(0, nEquals);
         if (nEquals == std::string::npos || nEquals + 1 == allow.size())
             return "--allow " + allow + ": a check is switched off only with a reason (--allow ID=reason)";
         if (!FindCheck(id))
             return "--allow " + allow + ": there is no check " + id + " (--list shows them)";
         options.allowed[id] = allow.substr(nEquals + 1);
         return std::string();
     }},
    {"--only", ValueKind::Text, true, nullptr, nullptr,
     [](Options& options, const std::string& name, unsigned long) {
         if (!IsGroupName(name) && !FindCheck(name))
             return "--only " + name + ": there is no group or check " + name + " (--list shows them)";
         options.only.insert(name);
         return std::string();
     }},
    {"--hang-ms", ValueKind::Number, true, nullptr, nullptr,
     [](Options& options, const std::string&, unsigned long nValue) {
         options.group.dwHangMs = nValue;
         return std::string();
     }},
    {"--json", ValueKind::None, true, &Options::bJson, nullptr, nullptr},
    {"--junit", ValueKind::Path, true, nullptr, nullptr,
     [](Options& options, const std::string& path, unsigned long) {
         options.junit = path;
         return std::string();
     }},
    {"--save-inputs", ValueKind::Path, true, nullptr, nullptr,
     [](Options& options, const std::string& path, unsigned long) {
         options.saveInputs = path;
         return std::string();
     }},
    {"--dumps", ValueKind::Path, true, nullptr, nullptr,
     [](Options& options, const std::string& path, unsigned long) {
         // An empty folder is most often a variable left unset: no dumps would be written.
         if (path.empty())
             return std::string("--dumps: a folder is needed");
         options.dumps = path;
         return std::string();
     }},
    {c_szConfigOption, ValueKind::Path, false, nullptr, nullptr, nullptr},
    {"--in-process", ValueKind::None, false, &Options::bInProcess, nullptr, nullptr},
    {"--list", ValueKind::None, false, &Options::bList, nullptr, nullptr},
    {"--help", ValueKind::None, false, &Options::bHelp, nullptr, nullptr},
    // A group's process, from its parent.
    {"--child", ValueKind::Text, false, nullptr, nullptr,
     [](Options& options, const std::string& name, unsigned long) {
         options.child = name;
         return std::string();
     }},
    {"--channel", ValueKind::Number, false, nullptr, nullptr,
     [](Options& options, const std::string&, unsigned long nValue) {
         options.nChannel = nValue;
         return std::string();
     }},
    {"--taken", ValueKind::Number, false, nullptr, nullptr,
     [](Options& options, const std::string&, unsigned long nValue) {
         options.nTaken = nValue;
         return std::string();
     }},
    // The run's own process, from the program that was started.
    {"--verdict", ValueKind::Number, false, nullptr, nullptr,
     [](Options& options, const std::string&, unsigned long nValue) {
         options.nVerdict = nValue;
         return std::string();
     }},
    {"--first-case", ValueKind::Number, false, nullptr, &GroupOptions::nFirstCase, nullptr},
    {"--dump-requests", ValueKind::None, false, &Options::bDumpRequests, nullptr, nullptr},
};

const OptionEntry* FindOption(const std::string& name)
{
    for (const OptionEntry& entry : c_aOptions)
        if (name == entry.szName)
            return &entry;
    return nullptr;
}

std::string ApplyOption(const OptionEntry& entry, const std::string& value, Options* pOptions)
{
    unsigned long nValue = 0;
    if (entry.kind == ValueKind::Number && !ReadNumber(value.c_str(), &nValue))
        return std::string(entry.szName) + " " + value + ": a number is needed";
    if (entry.pbFlag)
        pOptions->*entry.pbFlag = true;
    else if (entry.pnNumber)
        pOptions->group.*entry.pnNumber = nValue;
    else
        return entry.pfnApply(*pOptions, value, nValue);
    return "";
}

// A path from a config file: relative ones are relative to the file's folder.
std::string InFolder(const std::string& folder, const std::string& path)
{
    bool bFull = path[0] == '\\' || path[0] == '/' || (path.size() > 1 && path[1] == ':');
    return bFull ? path : folder + "\\" + path;
}

// Applies one line of a config file; the problem, or empty.
std::string ApplyConfigLine(const std::string& line, const std::string& folder, bool* pbDriverGiven,
                            Options* pOptions)
{
    if (line.compare(0, 2, "--") != 0)
    {
        if (*pbDriverGiven)
            return "one driver at a time: " + pOptions->driver + " and " + InFolder(folder, line);
        *pbDriverGiven = true;
        pOptions->driver = InFolder(folder, line);
        return "";
    }
    size_t nSpace = line.find_first_of(" \t");
    std::string name = line.substr(0, nSpace);
    size_t nValue = nSpace == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", nSpace);
    std::string value = nValue == std::string::npos ? "" : line.substr(nValue);
    const OptionEntry* pEntry = FindOption(name);
    if (!pEntry)
        return "unknown option " + name;
    if (!pEntry->bInConfig)
        return name + " is given on the command line only";
    if (pEntry->kind == ValueKind::None && !value.empty())
        return name + " takes no value";
    if (pEntry->kind != ValueKind::None && value.empty())
        return name + " needs a value";
    return ApplyOption(*pEntry, pEntry->kind == ValueKind::Path ? InFolder(folder, value) : value, pOptions);
}

// Applies the options of a config file: one a line as on the command line, each value the rest
// of its line as it stands (spaces and quotes included); the driver's path on a line of its own;
// blank lines, and lines that begin with #, left out. The problem, with the file and the line,
// or empty.
std::string ReadConfig(const std::string& path, Options* pOptions)
{
    char szFull[MAX_PATH];
    DWORD cchFull = GetFullPathNameA(path.c_str(), sizeof szFull, szFull, nullptr);
    if (cchFull == 0 || cchFull >= sizeof szFull)
        return "--config " + path + ": the path cannot be made a full path";
    FILE* pFile = fopen(szFull, "rb");
    if (!pFile)
        return "--config " + path + ": the file cannot be read";
    std::string text;
    char szChunk[4096];
    size_t cbRead = 0;
    while ((cbRead = fread(szChunk, 1, sizeof szChunk, pFile)) > 0)
        text.append(szChunk, cbRead);
    fclose(pFile);
    const char c_szUtf8Mark[] = "\xEF\xBB\xBF"; // which some editors write first
    if (text.compare(0, sizeof c_szUtf8Mark - 1, c_szUtf8Mark) == 0)
        text.erase(0, sizeof c_szUtf8Mark - 1);

    std::string folder(szFull, strrchr(szFull, '\\') - szFull);
    bool bDriverGiven = false;
    size_t nStart = 0;
    for (unsigned nLine = 1; nStart < text.size(); ++nLine)
    {
        size_t nEnd = text.find('\n', nStart);
        std::string line = text.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        nStart = nEnd == std::string::npos ? text.size() : nEnd + 1;
        size_t nFirst = line.find_first_not_of(" \t\r");
        if (nFirst == std::string::npos || line[nFirst] == '#')
            continue;
        line = line.substr(nFirst, line.find_last_not_of(" \t\r") + 1 - nFirst);
        std::string problem = ApplyConfigLine(line, folder, &bDriverGiven, pOptions);
        if (!problem.empty())
            return std::string(szFull) + ":" + std::to_string(nLine) + ": " + problem;
    }
    return "";
}

// The problem with the command line (or the config file it names), or empty. The config file's
// options come first: the command line adds to them, and wins where both give a value.
std::string ParseOptions(int argc, char** argv, Options* pOptions)
{
    std::vector<std::pair<const OptionEntry*, std::string>> given; // an option and its value
    std::string driver;
    std::string config;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg.compare(0, 2, "--") != 0)
        {
            if (!driver.empty())
                return "one driver at a time: " + driver + " and " + arg;
            driver = arg;
            // An empty path is no driver either; it must not leave the config file's in place.
            if (driver.empty())
                return "the path of the driver DLL is missing or empty";
            continue;
        }
        const OptionEntry* pEntry = FindOption(arg);
        if (!pEntry)
            return "unknown option " + arg;
        std::string value;
        if (pEntry->kind != ValueKind::None)
        {
            if (i + 1 == argc)
                return arg + " needs a value";
            value = argv[++i];
        }
        if (arg != c_szConfigOption)
            given.push_back({pEntry, value});
        else if (value.empty())
            return "--config names no file";
        else if (!config.empty())
            return "one --config at a time: " + config + " and " + value;
        else
            config = value;
    }
    if (!config.empty())
    {
        std::string problem = ReadConfig(config, pOptions);
        if (!problem.empty())
            return problem;
    }
    for (const auto& option : given)
    {
        std::string problem = ApplyOption(*option.first, option.second, pOptions);
        if (!problem.empty())
            return problem;
    }
    if (!driver.empty())
        pOptions->driver = driver;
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

// Reads the lines of one process of a group into the report as they come. The innermost call
// that was in progress when the lines end, if any, ended the group's process (calls nest through
// callbacks). A crash, an abort or a hang is reported with the driver's output as it was when the
// report came. What an input case found, and how the process ended in one, go with the case.
class GroupReader
{
public:
    // pTimes takes the times of the calls that returned; null where the group's are not counted.
    // pDumps writes the dumps that hProcess asks for; null where none are written.
    GroupReader(const Options& options, GroupRun* pGroup, Report* pReport, CallTimes* pTimes,
                FindingDumps* pDumps = nullptr, HANDLE hProcess = nullptr)
        : m_options(options), m_pGroup(pGroup), m_pReport(pReport), m_pTimes(pTimes), m_pDumps(pDumps),
          m_hProcess(hProcess)
    {
        if (m_pDumps)
            m_pDumps->Forget();
    }
    ~GroupReader()
    {
        if (m_pDumps)
            m_pDumps->Forget();
    }
    GroupReader(const GroupReader&) = delete;
    GroupReader& operator=(const GroupReader&) = delete;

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
            {
                m_calls.push_back({id, text, false});
                m_lastAction = text;
            }
        }
        else if (word == "crash" && nTab != std::string::npos)
            m_crash = {id, text};
        else if (word == "end")
        {
            if (m_ending.empty() && !m_calls.empty())
            {
                NoteTime(rest, m_calls.back().what);
                m_calls.pop_back();
            }
        }
        else if (word == "case")
            m_bInCase = sscanf(rest.c_str(), "%u %u", &m_dwCaseSeed, &m_nCase) == 2;
        else if (word == "case-end")
            m_bInCase = false;
        else if (word == "finding" && nTab != std::string::npos)
        {
            m_pReport->Add(id, text);
            NoteCaseFinding(id);
        }
        else if (word == "dump")
            TakeDumpRequest(rest);
        else if (word == "fault" && nTab != std::string::npos)
        {
            m_pReport->Add(id, text + DumpNote(id), output);
            if (FailingCase* pCase = NoteCaseFinding(id))
                pCase->output = output;
        }
        else if (word == "skip" && nTab != std::string::npos)
            m_pReport->skips[id] = text;
        else if (word == "abort" || word == "hang")
            m_ending = word;
        else if (word == "heap")
        {
            m_ending = word;
            m_damagedHeap = rest;
        }
        else if (word == "unloadable")
        {
            m_bUnloadable = true;
            m_dwLoaderError = strtoul(rest.c_str(), nullptr, 10);
        }
        else if (word == "group-done")
            m_bDone = true;
        return word == "fault" || word == "dump";
    }

    // Whether a line came after which the process only ends.
    bool LastLineCame() const { return m_bDone || !m_ending.empty(); }

    // How a group's process ended.
    struct End
    {
        DWORD dwExitCode;
        bool bTimedOut;     // it sent no last line within its time
        bool bEndedHere;    // the validator ended it, where it did not end by itself
        bool bChannelGone;  // every write end of its channel was closed before it ended
    };

    // True when the process ended inside a driver call of an input case: the group may go on
    // after that case (CaseSeed, CaseNumber) in a new process.
    bool Ended(const End& end, const DriverOutput& output)
    {
        DWORD dwExitCode = end.dwExitCode;
        bool bTimedOut = end.bTimedOut;
        bool bEndedHere = end.bEndedHere;
        if (m_bUnloadable)
        {
            m_pGroup->interruption = "the loader refused the driver (system error " + std::to_string(m_dwLoaderError) + ")";
            m_pReport->unloadable = UnloadableReason(m_dwLoaderError);
            return false;
        }
        // The validator's own code ends a group's process soon after its last line with exit
        // code 0, or with c_dwEndedByProbe after the line that says why. Any other end is not
        // its code's doing, and never a pass.
        if (m_bDone && dwExitCode == 0 && !bEndedHere)
            return false;
        const char c_szHarmed[] = ": the driver may have written the validator's own memory";
        char szExit[64];
        snprintf(szExit, sizeof szExit, "exit code %lu (0x%lx)", dwExitCode, dwExitCode);
        // What the group found after its channel went is lost, and which call or case it was in
        // is not known: the group goes no further.
        if (dwExitCode == c_dwChannelGone || (end.bChannelGone && bEndedHere && !m_bDone))
        {
            std::string text = (m_lastAction.empty() ? std::string("before the driver's first call")
                                                     : "after " + m_lastAction + " (the last call that the validator heard of)") +
                               ", the group's channel to the validator was gone: the driver closed a handle that was not "
                               "its own; what the group found after that is lost (" + szExit + ")";
            m_pGroup->interruption = "its channel to the validator was gone";
            m_pReport->Add(check_id::FaultChannel, text, output);
            return false;
        }
        // What ended the process: the fault that the group sent, where the process ended with its
        // code (a fault that a handler took is no end), else the exit code alone. The fault may
        // have come from another thread just before the calling thread began a call.
        unsigned long dwCrashCode = 0;
        bool bCrashEnded = !m_crash.first.empty() && sscanf(m_crash.second.c_str(), "exception 0x%lx", &dwCrashCode) == 1 &&
                           dwCrashCode == dwExitCode;
        std::string ending = bCrashEnded ? m_crash.second + " (" + szExit + ")" : szExit;
        if (m_bDone)
            ending += (bEndedHere ? " given by the validator, as the process had not ended " +
                                        std::to_string(c_dwAfterDoneMs) + " ms after the group's last line"
                                  : std::string(" after the group's last line")) +
                      c_szHarmed;
        if (m_calls.empty())
        {
            // The driver set the process up to die: its last call, or its unload, is named.
            m_pGroup->interruption = std::string("the process ended outside any driver call, ") + szExit;
            std::string id = bCrashEnded ? m_crash.first : check_id::FaultOutsideCall;
            const char* szNoDump = bCrashEnded || (dwExitCode & 0xF0000000) == 0xC0000000
                                       ? "the fault lay outside a driver call, so there was no call to dump"
                                       : "the process ended outside a driver call, so there was no call to dump";
            std::string text = "outside any driver call, " +
                               (m_lastAction.empty() ? "before the driver's first call" : "after " + m_lastAction) +
                               ", the process ended: " + ending + DumpNote(id, szNoDump);
            m_pReport->Add(id, text, output);
            if (FailingCase* pCase = NoteCaseFinding(id))
            {
                pCase->crash = text;
                pCase->output = output;
            }
            // Where --only left that check out, the end still fails the run.
            const CheckInfo* pCheck = FindCheck(id);
            if (pCheck && !m_pReport->Selected(*pCheck))
                m_pReport->unexpected = "the " + m_pGroup->name + " group's process: " + text;
            return false;
        }
        const std::string& check = m_calls.back().check;
        const std::string& what = m_calls.back().what;
        std::string happened;
        const char* szId = nullptr;
        m_bHung = m_ending == "hang" || bTimedOut;
        // A fault sent during the call is what ended it, whatever check made the call: it names
        // where the driver set the process up to die (its heap, its code after an unload).
        bool bCrashed = bCrashEnded && !m_bHung && m_ending.empty();
        if (bCrashed)
        {
            happened = "was in progress when the process ended: " + ending;
            szId = m_crash.first.c_str();
        }
        else if (m_bHung)
        {
            happened = "did not return within " + std::to_string(m_options.group.dwHangMs) + " ms";
            szId = check_id::FaultHang;
        }
        else if (m_ending == "abort")
        {
            happened = "aborted the process";
            szId = check_id::FaultAbort;
        }
        else if (m_ending == "heap")
        {
            happened = "left " + DamagedHeapName(m_damagedHeap) +
                       " failing its validation: a block of it was written past its end or before its start, or "
                       "after it was freed (the process was ended there: the heap's next use may fault anywhere)";
            szId = check_id::MemoryHeap;
        }
        else if (dwExitCode == c_dwStackOverflowExit)
        {
            happened = "overflowed the stack, which ended the process";
            szId = check_id::FaultStack;
        }
        else
        {
            happened = std::string("ended the process with ") + szExit;
            // The validator's handlers report every fatal exception before the process ends.
            if (dwExitCode == c_dwEndedByProbe)
                happened += std::string(", which the validator gives only after a line that says why, and none came") +
                            c_szHarmed;
            else if ((dwExitCode & 0xF0000000) == 0xC0000000)
                happened += std::string(", an exception that the validator's handlers did not report") + c_szHarmed;
            szId = check_id::FaultExit;
        }
        std::string crash = what + " " + happened;
        if (check == "load" && m_ending != "heap")
        {
            m_pGroup->interruption = crash;
            m_pReport->unexpected = "loading the driver " + happened;
            return false;
        }
        // A fault sent during the call, or a damaged heap, is that finding, whatever the check that
        // made the call.
        std::string id = check != "-" && !bCrashed && m_ending != "heap" ? check : szId;
        crash += DumpNote(id);
        m_pReport->Add(id, crash, output);
        FailingCase* pCase = NoteCaseFinding(id);
        if (!pCase)
        {
            m_pGroup->interruption = crash;
            return false;
        }
        pCase->crash = crash;
        pCase->output = output;
        return true;
    }

    // The seed and the number of the input case in progress.
    uint32_t CaseSeed() const { return m_dwCaseSeed; }
    uint32_t CaseNumber() const { return m_nCase; }
    bool Hung() const { return m_bHung; }

private:
    // "<thread ID> 0x<pointers> <place>": a dump asked for at a fault or a hang, with the frames
    // of the driver's call still in place. The driver writes on the same channel: a request is
    // served only in a driver call, once in each call (its fault or its hang), and the process's
    // dumps are bounded in number.
    void TakeDumpRequest(const std::string& request)
    {
        unsigned long dwThreadId = 0, dwPointers = 0;
        char szPlace[32] = "";
        if (!m_pDumps || m_calls.empty() || m_calls.back().bDumped ||
            sscanf(request.c_str(), "%lu 0x%lx %31s", &dwThreadId, &dwPointers, szPlace) != 3)
            return;
        m_calls.back().bDumped = true;
        m_pDumps->Write(m_hProcess, dwThreadId, dwPointers, szPlace);
    }

    // What the finding says of its dump, where dumps are on; szNoRequest, why there is none
    // where none was asked for.
    std::string DumpNote(const std::string& id,
                         const char* szNoRequest = "the process ended with no fault or hang of a driver call to dump")
    {
        return m_pDumps ? m_pDumps->TakeForFinding(id, szNoRequest) : "";
    }

    // "<ms>[ cold]" of a call that returned; nothing for one that faulted.
    void NoteTime(const std::string& time, const std::string& what)
    {
        const char* szTime = time.c_str();
        char* pEnd = nullptr;
        double dMs = strtod(szTime, &pEnd);
        if (m_pTimes && pEnd != szTime)
            m_pTimes->Add(what, dMs, strcmp(pEnd, " cold") == 0);
    }

    // The record of the input case in progress, with the finding's ID in it; null outside a case.
    FailingCase* NoteCaseFinding(const std::string& id)
    {
        if (!m_bInCase)
            return nullptr;
        std::vector<FailingCase>& cases = m_pReport->failingCases;
        if (cases.empty() || cases.back().dwSeed != m_dwCaseSeed || cases.back().nCase != m_nCase)
        {
            FailingCase failing;
            failing.dwSeed = m_dwCaseSeed;
            failing.nCase = m_nCase;
            failing.input = MakeInputCase(m_dwCaseSeed, m_nCase);
            // The options that decide how the case runs: the seed, the case and the hang time-out.
            failing.replay = xeda_test::CommandLine({"xedacheck.exe", "--seed", std::to_string(m_dwCaseSeed), "--case",
                                                     std::to_string(m_nCase), "--hang-ms",
                                                     std::to_string(m_options.group.dwHangMs), m_options.driver});
            cases.push_back(failing);
        }
        std::vector<std::string>& ids = cases.back().ids;
        if (std::find(ids.begin(), ids.end(), id) == ids.end())
            ids.push_back(id);
        return &cases.back();
    }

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
    CallTimes* m_pTimes;
    FindingDumps* m_pDumps;
    HANDLE m_hProcess;
    struct Call
    {
        std::string check;
        std::string what;
        bool bDumped; // a dump was asked for in it
    };
    std::vector<Call> m_calls;
    std::string m_lastAction; // the last call begun, or the load or the unload
    std::pair<std::string, std::string> m_crash; // ID and text of the last fault sent
    std::string m_ending;
    std::string m_damagedHeap; // the key of the heap that the process ended on
    bool m_bDone = false;
    bool m_bUnloadable = false;
    DWORD m_dwLoaderError = 0;
    bool m_bInCase = false;
    uint32_t m_dwCaseSeed = 0;
    uint32_t m_nCase = 0;
    bool m_bHung = false;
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

// The hang watch inside a group's process ends a call that hangs; this limit catches a process
// that cannot even do that. A group's processes, restarted after crashes, have twice that in all.
DWORD ProcessLimitMs(const GroupOptions& options)
{
    return 120000 + 2 * options.dwHangMs + (options.cSeeds * options.cCases + options.cGrowthCalls) * 20;
}

struct CasePlace
{
    uint32_t dwSeed;
    uint32_t nCase;
    bool bHung; // the process hung in the case
};

// Runs one process of the group, with the inputs from `from` on; true when it ended inside an
// input case, which *pCrashed then names.
bool RunGroupProcess(const std::string& name, const Options& options, const GroupOptions& from, GroupRun* pGroup,
                     Report* pReport, CallTimes* pTimes, FindingDumps* pDumps, CasePlace* pCrashed)
{
    std::vector<std::string> command = {ProgramPath(),
                                        "--child",
                                        name,
                                        "--seed",
                                        std::to_string(from.dwSeed),
                                        "--seeds",
                                        std::to_string(from.cSeeds),
                                        "--first-case",
                                        std::to_string(from.nFirstCase),
                                        "--soak",
                                        std::to_string(from.cCases),
                                        "--hang-ms",
                                        std::to_string(from.dwHangMs),
                                        "--growth-calls",
                                        std::to_string(from.cGrowthCalls)};
    if (from.nOnlyCase >= 0)
        command.insert(command.end(), {"--case", std::to_string(from.nOnlyCase)});
    if (pDumps)
        command.push_back("--dump-requests");
    command.push_back(options.driver);
    DWORD dwLimitMs = ProcessLimitMs(from);
    DWORD dwStart = GetTickCount();
    GroupProcess child;
    if (!child.Start(command))
    {
        pReport->unexpected = "the " + name + " group's process could not be started (system error " +
                              std::to_string(GetLastError()) + ")";
        pGroup->interruption = "not started";
        return false;
    }
    GroupReader reader(options, pGroup, pReport, pTimes, pDumps, child.Process());
    // A group that has sent its last line (done, or ending on a hang or an abort) has its
    // process ended if it has not ended by itself soon after: the driver's code on the way out
    // (its DllMain at detach, say) can keep it from ending.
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
        // A channel that the driver closed says nothing more: the process is given the same time.
        if (!bLastLine && (reader.LastLineCame() || child.ChannelBroken()))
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
    if (!reader.Ended({child.ExitCode(), !bEnded && !reader.LastLineCame() && !child.ChannelBroken(), !bEnded,
                       child.ChannelBroken()},
                      child.Output()))
        return false;
    *pCrashed = {reader.CaseSeed(), reader.CaseNumber(), reader.Hung()};
    return true;
}

// The inputs that follow the case that crashed: the next case of its seed (of the next seed,
// where each seed runs one case), then the seeds after it.
GroupOptions AfterCase(const GroupOptions& all, const CasePlace& crashed)
{
    GroupOptions from = all;
    bool bNextSeed = all.nOnlyCase >= 0;
    from.dwSeed = crashed.dwSeed + (bNextSeed ? 1 : 0);
    from.cSeeds = all.cSeeds - (from.dwSeed - all.dwSeed);
    from.nFirstCase = bNextSeed ? 0 : crashed.nCase + 1;
    return from;
}

// pDumps: where the crashes' and hangs' dumps are written, null for none.
void RunGroup(const std::string& name, const Options& options, Report* pReport, FindingDumps* pDumps)
{
    GroupRun group;
    group.name = name;
    group.bRan = true;
    CallTimes times;
    CallTimes* pTimes = name == c_szTimedGroup ? &times : nullptr;
    DWORD dwStart = GetTickCount();
    if (options.bInProcess)
    {
        TextChannel channel;
        RunDriverGroup(name, options.group, channel);
        GroupReader reader(options, &group, pReport, pTimes);
        ReadLines(channel.Text(), reader);
        reader.Ended({0, false, false, false}, DriverOutput());
    }
    else
    {
        GroupOptions from = options.group;
        CasePlace crashed = {0, 0, false};
        unsigned cHangs = 0;
        while (RunGroupProcess(name, options, from, &group, pReport, pTimes, pDumps, &crashed))
        {
            cHangs += crashed.bHung ? 1 : 0;
            std::string bound;
            if (cHangs > c_cMaxHangRestarts)
                bound = std::to_string(cHangs) + " input cases hung, and its process is started again after " +
                        std::to_string(c_cMaxHangRestarts) + " hangs at the most";
            else if (group.cRestarts == c_cMaxRestarts)
                bound = "its process ended in " + std::to_string(c_cMaxRestarts + 1) +
                        " input cases, and is started again " + std::to_string(c_cMaxRestarts) + " times at the most";
            else if (GetTickCount() - dwStart >= 2 * ProcessLimitMs(options.group))
                bound = "its processes ran for " + std::to_string((GetTickCount() - dwStart) / 1000) +
                        " s, and are started again within " + std::to_string(2 * ProcessLimitMs(options.group) / 1000) +
                        " s at the most";
            if (!bound.empty())
            {
                group.interruption = bound + " (the last: " + pReport->failingCases.back().crash + ")";
                break;
            }
            ++group.cRestarts;
            from = AfterCase(options.group, crashed);
        }
    }
    if (pTimes && !times.Empty())
    {
        pReport->bTiming = true;
        pReport->timing = times.Summary();
        if (pReport->timing.dP99Ms > c_dSlowCallMs)
        {
            char szText[128];
            snprintf(szText, sizeof szText, "the 99th percentile of %u calls is %.0f ms (median %.3f ms)",
                     pReport->timing.cCalls, pReport->timing.dP99Ms, pReport->timing.dMedianMs);
            pReport->Add(check_id::FaultSlow, szText);
        }
    }
    group.dSeconds = (GetTickCount() - dwStart) / 1000.0;
    pReport->groups.push_back(group);
}

int RunChild(const Options& options)
{
    PipeChannel channel(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(options.nChannel)),
                        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(options.nTaken)));
    if (options.bDumpRequests)
        RequestDumps();
    if (!RunDriverGroup(options.child, options.group, channel))
    {
        fprintf(stderr, "xedacheck: there is no group %s\n", options.child.c_str());
        return c_nUsageExit;
    }
    return 0;
}

// The bytes that the case's entry point got: a text as it is, a number as its decimal text.
std::string InputBytes(const InputCase& input)
{
    switch (ArgumentOf(input.entry))
    {
    case InputArgument::Text:
        return input.text;
    case InputArgument::Number:
        return std::to_string(input.nNumber);
    case InputArgument::None:
        break;
    }
    return "";
}

// Writes the input of each listed failing case to dir\seed<S>-case<N>.bin; false when a file
// cannot be written.
bool SaveInputs(const std::string& dir, Report* pReport)
{
    if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    bool bAll = true;
    for (FailingCase& failing : pReport->failingCases)
    {
        if (!pReport->Listed(failing))
            continue;
        std::string path = dir + "\\seed" + std::to_string(failing.dwSeed) + "-case" + std::to_string(failing.nCase) + ".bin";
        std::string bytes = InputBytes(failing.input);
        FILE* pFile = fopen(path.c_str(), "wb");
        bool bWritten = pFile && fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
        if (pFile && fclose(pFile) != 0)
            bWritten = false;
        if (bWritten)
            failing.saved = path;
        bAll &= bWritten;
    }
    return bAll;
}

void ListChecks()
{
    // The IDs' column as wide as the longest.
    int cchId = 0;
    for (size_t i = 0; i < c_cChecks; ++i)
        cchId = std::max(cchId, static_cast<int>(strlen(c_aChecks[i].szId)));
    for (size_t i = 0; i < c_cChecks; ++i)
        printf("%-*s %-7s %-7s %s (sdk/README.md#%s)\n", cchId, c_aChecks[i].szId, SeverityName(c_aChecks[i].severity),
               c_aChecks[i].szGroup, c_aChecks[i].szCatches, c_aChecks[i].szSection);
}

} // namespace

void PipeChannel::Send(const std::string& line)
{
    std::string text = line + "\n";
    Write(text.data(), text.size());
}

void PipeChannel::Write(const char* pText, size_t cchText)
{
    DWORD cbWritten = 0;
    if (!WriteFile(m_hPipe, pText, static_cast<DWORD>(cchText), &cbWritten, nullptr) || cbWritten != cchText)
        TerminateProcess(GetCurrentProcess(), c_dwChannelGone);
}

void PipeChannel::SendWithoutHeap(const char* szLine)
{
    char szText[1024];
    size_t cchText = strnlen(szLine, sizeof szText - 1);
    memcpy(szText, szLine, cchText);
    szText[cchText++] = '\n';
    Write(szText, cchText);
}

void PipeChannel::AwaitTaken()
{
    // Bounded, so that a validator that has gone away cannot keep the group waiting.
    WaitForSingleObject(m_hTaken, 30000);
}

// The program that was started runs the validator in a process of its own and takes its exit
// code only with the verdict line that it sends last: a driver that ends the process that
// started its group (that process) with any code leaves no verdict, and the run fails.
int RunBehindVerdict(int argc, char** argv)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    KernelHandle verdictRead, verdictWrite;
    if (!CreatePipe(verdictRead.Put(), verdictWrite.Put(), &inherit, 0))
        return 2;
    SetHandleInformation(verdictRead.Get(), HANDLE_FLAG_INHERIT, 0);
    std::vector<std::string> arguments(argv, argv + argc);
    arguments[0] = ProgramPath();
    arguments.insert(arguments.begin() + 1,
                     {"--verdict", std::to_string(reinterpret_cast<uintptr_t>(verdictWrite.Get()))});
    std::string command = xeda_test::CommandLine(arguments);
    // Its standard streams are this program's, passed on whether or not there is a console.
    KernelHandle aStandard[3];
    const DWORD c_adwStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i)
        DuplicateHandle(GetCurrentProcess(), GetStdHandle(c_adwStandard[i]), GetCurrentProcess(), aStandard[i].Put(), 0,
                        TRUE, DUPLICATE_SAME_ACCESS);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = aStandard[0].Get();
    startup.hStdOutput = aStandard[1].Get();
    startup.hStdError = aStandard[2].Get();
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    {
        fprintf(stderr, "xedacheck: the validator's process could not be started (system error %lu)\n", GetLastError());
        return 2;
    }
    KernelHandle process(info.hProcess);
    CloseHandle(info.hThread);
    verdictWrite.Reset();
    for (KernelHandle& standard : aStandard)
        standard.Reset();
    std::string verdict;
    char szChunk[64];
    DWORD cbRead = 0;
    while (verdict.size() < 64 && ReadFile(verdictRead.Get(), szChunk, sizeof szChunk, &cbRead, nullptr) && cbRead > 0)
        verdict.append(szChunk, cbRead);
    WaitForSingleObject(process.Get(), INFINITE);
    DWORD dwExitCode = 0;
    GetExitCodeProcess(process.Get(), &dwExitCode);
    unsigned long nGiven = 0;
    if (sscanf(verdict.c_str(), "verdict %lu", &nGiven) == 1 && nGiven == dwExitCode)
        return static_cast<int>(dwExitCode);
    fflush(stdout);
    printf("xedacheck: FAIL (the validator's process ended with exit code %lu (0x%lx) before its verdict: a driver "
           "may have ended it)\n",
           dwExitCode, dwExitCode);
    return 2;
}

int RunValidator(const Options& options);

// The verdict line, the run's last act; the handle is kept from the group processes.
void SendVerdict(unsigned long nVerdict, int nExit)
{
    HANDLE hVerdict = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(nVerdict));
    fflush(stdout);
    fflush(stderr);
    char szLine[32];
    int cchLine = snprintf(szLine, sizeof szLine, "verdict %d\n", nExit);
    DWORD cbWritten = 0;
    WriteFile(hVerdict, szLine, static_cast<DWORD>(cchLine), &cbWritten, nullptr);
    CloseHandle(hVerdict);
}

int main(int argc, char** argv)
{
    if (IsWriteDumpCommand(argc, argv))
        return WriteDumpCommand(argv);
    Options options;
    std::string problem = ParseOptions(argc, argv, &options);
    if (!problem.empty())
    {
        fprintf(stderr, "xedacheck: %s\n", problem.c_str());
        WriteUsage(stderr);
        return c_nUsageExit;
    }
    if (options.bHelp)
    {
        WriteUsage(stdout);
        return 0;
    }
    if (options.bList)
    {
        ListChecks();
        return 0;
    }
    if (!options.child.empty())
        return RunChild(options);
    if (!options.nVerdict)
        return RunBehindVerdict(argc, argv);
    SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(options.nVerdict)), HANDLE_FLAG_INHERIT, 0);
    int nExit = RunValidator(options);
    SendVerdict(options.nVerdict, nExit);
    return nExit;
}

int RunValidator(const Options& options)
{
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
    report.only = options.only;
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
    GroupReader fileReader(options, &file, &report, nullptr);
    ReadLines(fileChannel.Text() + "group-done\n", fileReader);
    file.dSeconds = (GetTickCount() - dwStart) / 1000.0;
    report.groups.push_back(file);
    if (!bLoadable)
        report.unloadable = report.Find(check_id::FileFormat)->text;
    FindingDumps dumps(options.dumps, options.driver);
    FindingDumps* pDumps = options.dumps.empty() || options.bInProcess ? nullptr : &dumps;
    for (const std::string& name : DriverGroupNames())
    {
        if (!report.unloadable.empty() || !report.GroupSelected(name))
            report.groups.push_back({name, 0, false, ""});
        else
            RunGroup(name, options, &report, pDumps);
    }

    bool bSaved = options.saveInputs.empty() || SaveInputs(options.saveInputs, &report);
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
    if (!bSaved)
    {
        fprintf(stderr, "xedacheck: the inputs cannot all be saved in %s\n", options.saveInputs.c_str());
        return c_nUsageExit;
    }
    return report.ExitCode();
}
