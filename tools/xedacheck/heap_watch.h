// The process's heaps validated after each call of the driver: a block written past its end or
// before its start leaves the next block's header broken, and its heap failing HeapValidate, so
// the first call after which a heap fails is the call that damaged it. The validator's own heap
// (own_heap.h) is the driver's to reach by no allocation, and is left out. The damaged heap is
// one that the validator's runtime and the system use too (the C runtime's, the process's), and
// its next use may fault anywhere: the group's process ends there, inside the call, as it does
// on an abort.
#pragma once

#include <string>

// The first of the process's heaps that fails its validation, as a short key ("crt",
// "process", "other") that can be sent without allocating; null when every heap passes.
// Allocates from the validator's own heap only.
const char* DamagedHeap();
// The heap of that key, named for a finding: "the C runtime's heap (msvcrt.dll)".
std::string DamagedHeapName(const std::string& key);
