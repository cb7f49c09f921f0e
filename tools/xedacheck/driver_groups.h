// The check groups that load the driver, each run in a process of its own.
#pragma once

#include "channel.h"

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

struct GroupOptions
{
    std::string path;    // the driver, a full path
    uint32_t dwSeed;     // the first seed of the inputs
    uint32_t cSeeds;     // how many seeds from dwSeed on
    uint32_t cCases;     // input cases per seed
    long nOnlyCase;      // >= 0: that case alone (a replay)
    DWORD dwHangMs;      // a call that takes longer hangs
    uint32_t cGrowthCalls; // calls over which the growth group measures
    uint32_t nFirstCase = 0; // the case of the first seed that the inputs group begins with
};

// The entry points that input cases call, and the argument that each takes.
enum class InputEntry
{
    Call,
    GetLastErr,
    GetErrInfo,
    GetTagName,
    GetTagConst
};
enum class InputArgument
{
    None,
    Number,
    Text
};
const char* InputEntryName(InputEntry entry);
InputArgument ArgumentOf(InputEntry entry);

// One input case, made from its seed and its number alone: the validator's own process makes
// the same case as the group's process, to save and print the input of a case that failed.
struct InputCase
{
    InputEntry entry;
    std::string what; // the call's label after the entry point's name
    int nNumber;      // the argument of an entry point that takes a number
    std::string text; // the bytes that the driver gets, of one that takes a text
};
InputCase MakeInputCase(uint32_t dwSeed, uint32_t nCase);

std::vector<std::string> DriverGroupNames();
// Runs the named group, ending with a "group-done" line; false for an unknown name. The inputs
// group runs its cases from options.nFirstCase of the first seed on, each between a "case" and
// a "case-end" line.
bool RunDriverGroup(const std::string& name, const GroupOptions& options, Channel& channel);
