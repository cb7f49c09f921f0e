// What a validation found, gathered from the groups' lines, and its three forms: readable text,
// JSON and JUnit XML.
#pragma once

#include "checks.h"

#include <stdio.h>

#include <map>
#include <string>
#include <vector>

struct Finding
{
    std::string id;
    std::string text; // the first occurrence's
    unsigned cTimes = 0;
};

struct GroupRun
{
    std::string name;
    double dSeconds = 0;
    bool bRan = false;
    std::string interruption; // why the group ended early; empty when it ran to its end
};

// The order of the outcomes' names in the reports (report.cpp).
enum class CheckOutcome
{
    Passed,
    Failed,
    Allowed,
    Skipped
};

struct Report
{
    std::string driver;
    std::string level; // quick, standard or soak
    unsigned dwSeed = 0;
    unsigned cSeeds = 0;
    bool bStrict = false;
    std::vector<GroupRun> groups;
    std::vector<Finding> findings;
    std::map<std::string, std::string> allowed; // ID, reason
    std::string timing;                         // "<calls> <median ms> <99th percentile ms>"
    bool bUnloadable = false;
    std::string unexpected; // the driver ended or hung where no check expected it

    void Add(const std::string& id, const std::string& text);
    const Finding* Find(const std::string& id) const;
    const GroupRun* Group(const std::string& name) const;
    CheckOutcome Outcome(const CheckInfo& check) const;
    unsigned Count(Severity severity) const; // findings not allowed
    unsigned Skipped() const;
    bool Passed() const;
    int ExitCode() const;
};

void WriteText(const Report& report, FILE* pFile);
void WriteJson(const Report& report, FILE* pFile);
void WriteJunit(const Report& report, FILE* pFile);
