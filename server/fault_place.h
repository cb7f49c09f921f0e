// Where a thread stands: an address as module and offset (with the module's time stamp and
// size, which name its build), the first return address into the driver on a thread's stack,
// and their text for a report.
#pragma once

#include <windows.h>

#include <stddef.h>

#include "diagnostics.h"

struct ModulePlace
{
    bool bInModule;
    DWORD_PTR dwAddress;
    char szModule[64];
    DWORD dwOffset;
    DWORD dwTimeStamp;
    DWORD cbImage;
};

// The driver library: an address outside it is also placed at the first return address on the
// stack that lies in it.
void NoteDriverModule(HMODULE hModule);
bool InDriver(DWORD_PTR dwAddress);

void PlaceAddress(const void* pAddress, ModulePlace& place);

// The calling thread's stack base, from its environment block (NT_TIB::StackBase, fs:[4]).
const void* CurrentStackBase();

// The first return address into the driver's code on a thread's stack (between the context's
// stack pointer and pStackBase, the thread's NT_TIB::StackBase): on the chain of frame pointers
// from the context's, or else in the first slot that holds one.
bool FindDriverFrame(const CONTEXT& context, const void* pStackBase, ModulePlace& place);

// Appends to a text of cbText bytes, cut at its end.
void Append(char* szText, size_t cbText, const char* szFormat, ...) XEDA_PRINTF(3, 4);

// Module and offset; the driver's module with its PE header's time stamp and image size.
void AppendPlace(char* szText, size_t cbText, const ModulePlace& place);
