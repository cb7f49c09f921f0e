// The fault's witness, the dump thread and the second report. The witness runs inside the
// guard's exception handler, on the faulting thread with its frames still in place; the dump is
// written by a thread of its own, since a thread cannot dump itself with its own context.
#include "fault_dump.h"

#include "diagnostics.h"
#include "dump_folder.h"
#include "handle_owner.h"
#include "minidump_writer.h"
#include "request_ring.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// How long a faulting thread waits for its dump.
const DWORD c_dwDumpWaitMs = 30000;
const SIZE_T c_cbDumpThreadStack = 256 * 1024;

// An address as module and offset, with the module's time stamp and size from its PE header.
struct ModulePlace
{
    bool bInModule;
    DWORD_PTR dwAddress;
    char szModule[64];
    DWORD dwOffset;
    DWORD dwTimeStamp;
    DWORD cbImage;
};

// What the witness saw of a fault, for the second report on the same thread.
struct FaultNote
{
    DWORD dwThreadId; // 0: nothing noted
    DWORD dwCode;
    ModulePlace at;
    bool bDriverFrame;
    ModulePlace driverFrame;
    bool bRequest;
    RingRequest request;
    char szDump[MAX_PATH];  // the dump written, or
    const char* szNoDump;   // why there is none
};

DumpSettings g_settings;
HMODULE g_hDriver = nullptr;
FaultNote g_note;

// The dump thread's order: the faulting thread and its fault, while that thread waits.
KernelHandle g_dumpWanted;
KernelHandle g_dumpDone;
KernelHandle g_dumpThread;
EXCEPTION_POINTERS* g_pDumpFault = nullptr;
DWORD g_dwDumpThreadId = 0;
LONG g_nDumpBusy = 0;
LONG g_nDumps = 0;
bool g_bWriteFailureReported = false;
BYTE g_abRingStream[sizeof(RingStreamHeader) + c_cRingRequests * sizeof(RingRequest)];

const IMAGE_NT_HEADERS* ImageHeaders(const void* pBase)
{
    const IMAGE_DOS_HEADER* pDos = static_cast<const IMAGE_DOS_HEADER*>(pBase);
    if (pDos->e_magic != IMAGE_DOS_SIGNATURE)
        return nullptr;
    const IMAGE_NT_HEADERS* pNt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(static_cast<const BYTE*>(pBase) + pDos->e_lfanew);
    return pNt->Signature == IMAGE_NT_SIGNATURE ? pNt : nullptr;
}

void PlaceAddress(const void* pAddress, ModulePlace& place)
{
    place = {};
    place.dwAddress = reinterpret_cast<DWORD_PTR>(pAddress);
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(pAddress, &region, sizeof region) != sizeof region || region.Type != MEM_IMAGE)
        return;
    const IMAGE_NT_HEADERS* pHeaders = ImageHeaders(region.AllocationBase);
    char szPath[MAX_PATH];
    DWORD cchPath = GetModuleFileNameA(static_cast<HMODULE>(region.AllocationBase), szPath, sizeof szPath);
    if (!pHeaders || cchPath == 0 || cchPath >= sizeof szPath)
        return;
    const char* pName = szPath;
    for (const char* p = szPath; *p; ++p)
        if (*p == '\\' || *p == '/')
            pName = p + 1;
    place.bInModule = true;
    snprintf(place.szModule, sizeof place.szModule, "%s", pName);
    place.dwOffset = static_cast<DWORD>(place.dwAddress - reinterpret_cast<DWORD_PTR>(region.AllocationBase));
    place.dwTimeStamp = pHeaders->FileHeader.TimeDateStamp;
    place.cbImage = pHeaders->OptionalHeader.SizeOfImage;
}

// A return address is preceded by a call: E8 rel32, or FF /2 with 0 to 5 bytes of address.
bool FollowsCall(const BYTE* pReturn)
{
    if (pReturn[-5] == 0xE8)
        return true;
    const int c_acbCallBytes[] = {2, 3, 4, 6, 7};
    for (int cbOperand : c_acbCallBytes)
        if (pReturn[-cbOperand] == 0xFF && ((pReturn[-cbOperand + 1] >> 3) & 7) == 2)
            return true;
    return false;
}

bool InDriver(DWORD_PTR dwAddress)
{
    const IMAGE_NT_HEADERS* pHeaders = g_hDriver ? ImageHeaders(g_hDriver) : nullptr;
    return pHeaders && dwAddress - reinterpret_cast<DWORD_PTR>(g_hDriver) < pHeaders->OptionalHeader.SizeOfImage;
}

// The first return address into the driver's code on the faulting thread's stack, from the
// fault's stack pointer up to the stack's base.
bool FindDriverFrame(const CONTEXT& context, ModulePlace& place)
{
    const IMAGE_NT_HEADERS* pHeaders = g_hDriver ? ImageHeaders(g_hDriver) : nullptr;
    if (!pHeaders)
        return false;
    const BYTE* pImage = reinterpret_cast<const BYTE*>(g_hDriver);
    // Far enough in for the call's bytes to lie inside the image.
    const BYTE* pCodeStart = pImage + pHeaders->OptionalHeader.SizeOfHeaders + 8;
    const BYTE* pCodeEnd = pImage + pHeaders->OptionalHeader.SizeOfImage;
    const DWORD_PTR* pSlot = reinterpret_cast<const DWORD_PTR*>(context.Esp & ~3u);
    // The thread's stack base, in its environment block (NT_TIB::StackBase, fs:[4]).
    const DWORD_PTR* pStackBase;
    __asm__("movl %%fs:4, %0" : "=r"(pStackBase));
    for (; pSlot < pStackBase; ++pSlot)
    {
        const BYTE* pValue = reinterpret_cast<const BYTE*>(*pSlot);
        if (pValue >= pCodeStart && pValue < pCodeEnd && FollowsCall(pValue))
        {
            PlaceAddress(pValue, place);
            return place.bInModule;
        }
    }
    return false;
}

void ReportWriteFailure(const char* szWhat)
{
    if (g_bWriteFailureReported)
        return;
    g_bWriteFailureReported = true;
    DWORD dwError = GetLastError();
    char szText[MAX_PATH + 128];
    snprintf(szText, sizeof szText, "No dump of the fault: %s %s (system error %lu)", szWhat,
             g_settings.szFolder, dwError);
    LogText(__FILE__, __LINE__, szText);
}

// On the dump thread: the dump of the faulting thread's fault into a new file of the folder.
void WriteDump()
{
    g_note.szDump[0] = '\0';
    g_note.szNoDump = "not written";
    MiniDumpWriteDumpFunction pfnMiniDumpWriteDump = LoadMiniDumpWriteDump();
    if (!pfnMiniDumpWriteDump)
    {
        ReportWriteFailure("cannot load dbghelp.dll for");
        return;
    }
    if (!MakeDumpFolder(g_settings.szFolder))
    {
        ReportWriteFailure("cannot make the folder");
        return;
    }
    RemoveOldestDumps(g_settings.szFolder, g_settings.cMaxDumps);

    SYSTEMTIME now;
    GetLocalTime(&now);
    char szPath[MAX_PATH];
    snprintf(szPath, sizeof szPath, "%s\\XEDASVR-%04u%02u%02u-%02u%02u%02u-%lu-%ld.dmp", g_settings.szFolder, now.wYear,
             now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, GetCurrentProcessId(),
             InterlockedIncrement(&g_nDumps));
    KernelHandle file(CreateFileA(szPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                  nullptr));
    if (!file)
    {
        ReportWriteFailure("cannot create a file in");
        return;
    }

    MINIDUMP_EXCEPTION_INFORMATION exception = {g_dwDumpThreadId, g_pDumpFault, FALSE};
    MINIDUMP_USER_STREAM ring = {c_nRingStreamType, g_requestRing.CopyStream(g_abRingStream, sizeof g_abRingStream),
                                 g_abRingStream};
    MINIDUMP_USER_STREAM_INFORMATION streams = {1, &ring};
    BOOL bWritten = pfnMiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file.Get(), c_miniDumpType,
                                         &exception, &streams, nullptr);
    if (!bWritten)
    {
        DWORD dwError = GetLastError();
        file.Reset();
        DeleteFileA(szPath);
        SetLastError(dwError);
        ReportWriteFailure("cannot write a dump in");
        return;
    }
    snprintf(g_note.szDump, sizeof g_note.szDump, "%s", szPath);
}

DWORD WINAPI DumpThread(void*)
{
    for (;;)
    {
        if (WaitForSingleObject(g_dumpWanted.Get(), INFINITE) != WAIT_OBJECT_0)
            return 0;
        WriteDump();
        // Free for the next fault only now, also when the faulting thread gave up waiting.
        InterlockedExchange(&g_nDumpBusy, 0);
        SetEvent(g_dumpDone.Get());
    }
}

// What the witness does: the note, and the dump while the faulting thread waits.
void NoteFault(EXCEPTION_POINTERS* pFault)
{
    FaultNote& note = g_note;
    note.dwThreadId = GetCurrentThreadId();
    note.dwCode = pFault->ExceptionRecord->ExceptionCode;
    PlaceAddress(pFault->ExceptionRecord->ExceptionAddress, note.at);
    note.bDriverFrame = !InDriver(note.at.dwAddress) && FindDriverFrame(*pFault->ContextRecord, note.driverFrame);
    const RingRequest* pRequest = g_requestRing.Current();
    note.bRequest = pRequest != nullptr;
    if (pRequest)
        note.request = *pRequest;
    note.szDump[0] = '\0';
    if (g_settings.cMaxDumps == 0)
    {
        note.szNoDump = "dumps are off";
        return;
    }
    // One dump at a time: a second thread's fault meanwhile goes without.
    if (InterlockedCompareExchange(&g_nDumpBusy, 1, 0) != 0)
    {
        note.szNoDump = "another dump was being written";
        return;
    }
    g_pDumpFault = pFault;
    g_dwDumpThreadId = note.dwThreadId;
    // The end of a dump that an earlier fault gave up waiting for is no answer to this one.
    ResetEvent(g_dumpDone.Get());
    SetEvent(g_dumpWanted.Get());
    if (WaitForSingleObject(g_dumpDone.Get(), c_dwDumpWaitMs) != WAIT_OBJECT_0)
        note.szNoDump = "not written in time";
}

// The guard's witness: on the faulting thread, before the frames above the guard unwind. The
// thread's last error stays as the fault left it.
void WitnessFault(EXCEPTION_POINTERS* pFault)
{
    DWORD dwError = GetLastError();
    NoteFault(pFault);
    SetLastError(dwError);
}

// Appends to a text of cbText bytes, cut at its end.
void Append(char* szText, size_t cbText, const char* szFormat, ...) XEDA_PRINTF(3, 4);
void Append(char* szText, size_t cbText, const char* szFormat, ...)
{
    size_t cchText = strlen(szText);
    if (cchText + 1 >= cbText)
        return;
    va_list args;
    va_start(args, szFormat);
    vsnprintf(szText + cchText, cbText - cchText, szFormat, args);
    va_end(args);
}

// Module and offset; the driver's module with its PE header's time stamp and image size, which
// name its build.
void AppendPlace(char* szText, size_t cbText, const ModulePlace& place)
{
    if (!place.bInModule)
        Append(szText, cbText, "0x%08lX", static_cast<unsigned long>(place.dwAddress));
    else if (InDriver(place.dwAddress))
        Append(szText, cbText, "%s+0x%lX [%08lX %lX]", place.szModule, place.dwOffset, place.dwTimeStamp,
               place.cbImage);
    else
        Append(szText, cbText, "%s+0x%lX", place.szModule, place.dwOffset);
}

// The first bytes of a payload as text: printable characters as they are, others as \xNN.
void AppendPayload(char* szText, size_t cbText, const uint8_t* pbPayload)
{
    const size_t c_cbShown = 32;
    for (size_t i = 0; i < c_cbShown && pbPayload[i]; ++i)
    {
        uint8_t b = pbPayload[i];
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\')
            Append(szText, cbText, "%c", b);
        else
            Append(szText, cbText, "\\x%02X", b);
    }
}

double Milliseconds(const RingRequest& request, int64_t liFrequency)
{
    return liFrequency ? static_cast<double>(request.liFinished - request.liArrival) * 1000.0 / liFrequency : 0.0;
}

} // namespace

void StartFaultDumps(bool bService)
{
    if (g_dumpThread)
        return;
    ReadDumpSettings(bService, g_settings);
    g_dumpWanted.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    g_dumpDone.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
    if (g_dumpWanted && g_dumpDone)
        // A small stack of its own: Wine's dump holds the writing thread's whole stack, and the
        // default 2 MB of it made each dump that much larger and slower.
        g_dumpThread.Reset(
            CreateThread(nullptr, c_cbDumpThreadStack, DumpThread, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!g_dumpThread)
    {
        LogLastError(__FILE__, __LINE__);
        g_settings.cMaxDumps = 0;
    }
    SetFaultWitness(WitnessFault);
}

void NoteDriverModule(HMODULE hModule)
{
    g_hDriver = hModule;
}

void ReportFaultDetails(const char* szFile, int nLine, const char* szEntry)
{
    FaultNote& note = g_note;
    if (note.dwThreadId != GetCurrentThreadId())
        return;
    note.dwThreadId = 0;

    // The lines an author needs first come first: Wine shows only the start of a long report.
    char szText[1024] = "";
    Append(szText, sizeof szText, "FAULT %08lX at ", note.dwCode);
    AppendPlace(szText, sizeof szText, note.at);
    Append(szText, sizeof szText, " in %s\n", szEntry ? szEntry : "no entry point");
    if (note.bDriverFrame)
    {
        Append(szText, sizeof szText, "from ");
        AppendPlace(szText, sizeof szText, note.driverFrame);
        Append(szText, sizeof szText, "\n");
    }
    if (note.bRequest)
    {
        Append(szText, sizeof szText, "REQUEST #%u %s %s \"", note.request.nSequence, note.request.szClass,
               note.request.szMethod);
        AppendPayload(szText, sizeof szText, note.request.abPayload);
        Append(szText, sizeof szText, "\"\n");
    }
    if (note.szDump[0])
        Append(szText, sizeof szText, "DUMP %s\n", note.szDump);
    else
        Append(szText, sizeof szText, "DUMP none (%s)\n", note.szNoDump);
    // The ring's summary, newest first: the requests that the one in progress followed.
    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    Append(szText, sizeof szText, "BEFORE");
    for (uint32_t i = g_requestRing.Count(); i > 0; --i)
    {
        const RingRequest& request = g_requestRing.Oldest(i - 1);
        if (note.bRequest && request.nSequence >= note.request.nSequence)
            continue;
        if (request.liFinished)
            Append(szText, sizeof szText, " #%u %s %.1f ms,", request.nSequence, request.szMethod,
                   Milliseconds(request, liFrequency.QuadPart));
        else
            Append(szText, sizeof szText, " #%u %s (in progress),", request.nSequence, request.szMethod);
    }
    LogFaultDetails(szFile, nLine, szText);
}

DWORD ReportCaughtFault(const char* szFile, int nLine)
{
    DWORD dwCode = ReportCaughtException(szFile, nLine);
    ReportFaultDetails(szFile, nLine, nullptr);
    return dwCode;
}
