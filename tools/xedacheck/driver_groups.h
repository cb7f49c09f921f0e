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
};

std::vector<std::string> DriverGroupNames();
// Runs the named group, ending with a "group-done" line; false for an unknown name.
bool RunDriverGroup(const std::string& name, const GroupOptions& options, Channel& channel);
