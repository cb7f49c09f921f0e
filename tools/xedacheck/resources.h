// What the process holds, counted from inside it: the growth group compares these counts
// before and after the driver's calls, its CleanXEDADrvLib and its unload.
#pragma once

#include <stdint.h>

struct ResourceCounts
{
    long cHandles = -1; // -1: the system's handle list could not be read
    long cThreads = -1; // -1: no thread snapshot
    uint64_t cbPrivate = 0;      // committed
    uint64_t cbAddressSpace = 0; // private address space reserved or committed

    static ResourceCounts Take();
};
