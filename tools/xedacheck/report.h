// What a validation found, gathered from the groups' lines, and its three forms: readable text,
// JSON and JUnit XML.
#pragma once

#include "checks.h"
#include "driver_groups.h"

#include <stdio.h>

#include <map>
#include <set>
#include <string>
#include <vector>

// The last lines that the driver had written to its standard output and error when a call
// crashed, aborted or hung: often the best clue (an assertion's file and line).
struct DriverOutput
{
    bool bCaptured = false; // false: the finding is no crash, or the output went elsewhere
    std::vector<std::string> out;
    std::vector<std::string> err;
};

struct Finding
{
    std::string id;
    std::string text; // the first occurrence's
    unsigned cTimes = 0;
    DriverOutput output; // the first occurrence's
};

// The calls that returned in the inputs group, in all of its processes.
struct Timing
{
    unsigned cCalls = 0;
    double dMedianMs = 0;
    double dP99Ms = 0;
    double dSlowestMs = 0;
    std::string slowest; // the slowest call and its case
    // The first calls after each IniXEDADrvLib, apart from the others.
    unsigned cColdCalls = 0;
    double dColdSlowestMs = 0;
    std::string coldSlowest;
};

// The times of a group's calls as they come, from every process of the group.
class CallTimes
{
public:
    void Add(const std::string& what, double dMs, bool bCold);
    bool Empty() const { return m_adMs.empty(); }
    // Median and 99th percentile over all the calls but the first after each IniXEDADrvLib.
    Timing Summary() const;

private:
    std::vector<double> m_adMs;
    Timing m_timing; // the slowest calls and the first calls' count
};

// An input case that ended its group's process or gave findings, with what replays it.
struct FailingCase
{
    unsigned dwSeed = 0;
    unsigned nCase = 0;
    InputCase input;
    std::vector<std::string> ids; // its findings' IDs, each once
    std::string crash;            // the call that the process ended in, and how; empty where it did not
    DriverOutput output;          // the driver's output when the process ended
    std::string replay;           // the command that runs the case alone
    std::string saved;            // the file that holds its input, where one was written
};

struct GroupRun
{
    std::string name;
    double dSeconds = 0;
    bool bRan = false;
    std::string interruption; // why the group ended early; empty when it ran to its end
    unsigned cRestarts = 0;   // its process started again after crashes in input cases
};

// The order of the outcomes' names in the reports (report.cpp).
enum class CheckOutcome
{
    Passed,
    Failed,
    Allowed,
    Skipped,
    NotSelected // --only named neither the check nor its group
};

struct Report
{
    std::string driver;
    std::string level; // quick, standard or soak, or custom where the counts are none of these
    unsigned cCases = 0;
    unsigned cGrowthCalls = 0;
    long nOnlyCase = -1; // >= 0: a replay of that case
    unsigned dwSeed = 0;
    unsigned cSeeds = 0;
    bool bStrict = false;
    std::set<std::string> only; // the groups and check IDs of --only; empty: every check
    std::string plusLibrary; // the one the groups load; empty when there is none
    std::string plusDirs;    // where it was looked for
    std::vector<GroupRun> groups;
    std::vector<Finding> findings;
    std::map<std::string, std::string> allowed; // ID, reason
    std::map<std::string, std::string> skips;   // ID, why that check could not run
    std::vector<FailingCase> failingCases; // in the order of the cases
    bool bTiming = false;
    Timing timing;
    std::string unloadable; // why the driver cannot be loaded; empty when it can
    std::string unexpected; // the driver ended or hung where no check expected it

    void Add(const std::string& id, const std::string& text, const DriverOutput& output = DriverOutput());
    const Finding* Find(const std::string& id) const;
    const GroupRun* Group(const std::string& name) const;
    bool Selected(const CheckInfo& check) const;
    // Whether the group runs: it decides a selected check.
    bool GroupSelected(const std::string& name) const;
    // A failing case is listed where one of its findings is not allowed.
    bool Listed(const FailingCase& failing) const;
    CheckOutcome Outcome(const CheckInfo& check) const;
    unsigned Count(Severity severity) const; // findings not allowed
    unsigned WithOutcome(CheckOutcome outcome) const; // how many checks have it
    unsigned Skipped() const;
    // PASS: exit code 0 and every selected check ran; INCOMPLETE: exit code 0 with checks skipped.
    const char* Verdict() const;
    int ExitCode() const;
};

// Exit codes: 0 pass, 1 findings, 2 the driver crashed or hung where no check expected it, 3 a
// usage error, 4 a driver that cannot be loaded.
const int c_nUsageExit = 3;
const int c_nUnloadableExit = 4;

void WriteText(const Report& report, FILE* pFile);
void WriteJson(const Report& report, FILE* pFile);
void WriteJunit(const Report& report, FILE* pFile);
