// The validator's own heap (own_heap.cpp): the heap that its operator new allocates from, apart
// from every heap that the driver allocates from.
#pragma once

#include <windows.h>

HANDLE OwnHeap();
