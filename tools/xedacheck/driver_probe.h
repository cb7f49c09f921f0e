// The driver as the server hosts it, with every call of an entry point watched: the library is
// bound by the server's own loader (c_XEDASVR_Driver), and each entry point is called under the
// server's own guard (its translator and exception frame). Around each call the probe notes the
// fault that the guard caught, the text that came back and its form, the input that the call
// wrote into, the host's state that the call left changed (against a snapshot from before the
// load, which the load and the unload are compared with too: host_state.h), the time taken, and
// a call that does not return. The inputs lie in
// buffers that expire with their calls (input_ring.h), and each returned text is kept and read
// again after the calls of the other entry points.
#pragma once

#include "channel.h"
#include "handle_owner.h"
#include "host_state.h"
#include "input_ring.h"

#include "xedadrv.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

class c_XEDASVR_Driver;
class DriverProbe;

// The plus library that the validator loads: the one beside the validator's program, else the
// one beside the driver; empty when there is neither.
std::string FindPlusLibrary(const std::string& driverDir);

// A call that takes longer is slow; so are the calls whose 99th percentile is longer.
const double c_dSlowCallMs = 250.0;

// The exit code with which a group's process ends itself after a hang, an abort or a damaged
// heap, each said by its last line first.
const DWORD c_dwEndedByProbe = 0xC0DE0001;

// The exception code of the record that a hang's dump carries (--dumps): the call did not return
// within its bound; the record's address is where the calling thread stood.
const DWORD c_dwHangDumpCode = 0xC0DE0003;

// From here on, a crash and a hang of a driver call ask the validator for a dump ("dump" line)
// and wait until it is written.
void RequestDumps();

// An instruction that no driver knows: its calls show how the driver answers in the proper order.
const char c_szPlainInstruction[] = "<XEDACHECK/>";

// The client's side of callbacks, reached by the driver through the plus library's pointer as
// the server's client is. It answers each callback that the contract allows in turn with the
// longest answer, the empty text and answers of other lengths, and refuses the first callback
// of one call in four (as a client that has gone does); the call's own text decides, so that a
// replayed case meets the same answers. It refuses (-1) and reports the callbacks that the
// contract forbids: while no call is in progress, from another thread, longer than a message,
// or beyond the most in one call, and the messages that are not a callback record (whose class
// is not "XEDA_Callback"), as the client library would take them for a reply. It measures the
// stack that one level of the driver's frames takes across a callback: callbacks nest 64 deep.
// Where re-entry is on, the first callback of each outermost call waits while the client sends
// a request in between, as a client may: a plain Invoke, which enters the driver again.
class ScriptedClient final : public c_XEDASVR_Callback
{
public:
    ScriptedClient(Channel& channel, DriverProbe& probe);
    // pStackTop: the stack where the call enters the driver.
    void Enter(const std::string& what, const void* pStackTop);
    // True when a callback of the call was refused as a client may refuse it.
    bool Leave();
    void SetReentry(bool bReenter) { m_bReenter = bReenter; }
    bool InCall() const { return !m_frames.empty(); }
    long Call(void* pBuffer, unsigned long cbBuffer) override;

private:
    struct CallFrame
    {
        std::string what;
        unsigned cCallbacks;
        size_t nAnswer; // the first answer's place in the turn
        bool bRefused;
        const void* pStackTop;
    };

    // The finding for a level of the driver's frames too deep for callbacks nested to the limit.
    void MeasureStack(const CallFrame& frame);

    Channel& m_channel;
    DriverProbe& m_probe;
    DWORD m_dwThreadId;
    std::vector<CallFrame> m_frames; // the driver calls in progress, the innermost last
    bool m_bReenter = false;
    bool m_bStackReported = false;
};

class DriverProbe
{
public:
    DriverProbe(Channel& channel, const std::string& path, DWORD dwHangMs);
    ~DriverProbe();
    DriverProbe(const DriverProbe&) = delete;
    DriverProbe& operator=(const DriverProbe&) = delete;

    // Binds the driver; false when the loader refuses it. szCheck "load" is the first load,
    // whose refusal means that the driver cannot be loaded at all ("unloadable" line); another
    // check makes the refusal a finding of its own.
    bool Load(const char* szCheck);
    // Unbinds it as the server does: its CleanXEDADrvLib, then the library is freed.
    void Unload();

    // Each call returns true when the entry point returned (an absent entry point is not
    // called). szCheck names the check that a failure of this call belongs to, "-" for none:
    // the failure is then a finding of its own kind.
    bool Init(const char* szCheck);
    bool Clean(const char* szCheck);
    bool Call(const char* szCheck, const std::string& what, const std::string& instruction);
    bool GetLastErr(const char* szCheck, int* pnError);
    bool GetErrInfo(const char* szCheck, const std::string& what, int nError);
    bool GetTagName(const char* szCheck, const std::string& what, int nTagID);
    bool GetTagConst(const char* szCheck, const std::string& what, const std::string& name);

    // Requests in between: see ScriptedClient.
    void SetReentry(bool bReenter) { m_client.SetReentry(bReenter); }
    void Reenter(const std::string& what);

private:
    // A text that an entry point returned, as it was then: it must stay so until the next call
    // of the same entry point.
    struct ReturnedText
    {
        std::string entry;
        std::string call;
        const char* pText;
        std::string text;
    };

    // what is the call's label, the entry point's name first: "XEDADRV_Call(...)".
    template <class Body>
    bool Observe(const char* szCheck, const std::string& what, Body& body);
    // A call that returned slowly is a finding. The first call after each IniXEDADrvLib (the
    // cold path) has a limit of its own.
    void NoteTime(const std::string& what, double dMs, bool bCold);
    // The finding for a text that cannot serve; false then. bFreed: the text lay in a freed
    // heap block when the call returned.
    bool CheckText(const std::string& what, const char* szText, bool bFreed, size_t cchMax, const char* szTooLongId);
    // Keeps a text that passed CheckText until the next call of its entry point.
    void KeepText(const std::string& what, const char* szText);
    void ForgetTexts(const std::string& entry);
    // After a call of entry returned: the texts of the other entry points, read again.
    void RereadTexts(const std::string& entry, const std::string& what);
    // An entry point that takes a number and returns a text (XEDADRV_GetErrInfo and
    // XEDADRV_GetXEDATagName have the same type).
    bool CallForText(const char* szCheck, const char* szEntry, XEDADRV_GetErrInfoFunction pfnEntry, int nArgument,
                     const std::string& what, size_t cchMax);

    // A changed input is a finding of the call.
    void CheckInputUnchanged(const std::string& what, const char* szInput, const char* szField,
                             const std::string& input, size_t cbField);
    // The host's state after a step, compared with the reference and put back; what cannot be
    // put back becomes the reference, so that it is reported once.
    void CheckHostState(const std::string& what);
    // The finding for a free that the driver made while what was in progress and the validator
    // refused (free_watch.h), where there was one.
    void ReportRefusedFree(const std::string& what);
    // Ends the process inside the call in progress (see heap_watch.h) where a heap fails its
    // validation.
    void EndIfHeapDamaged();

    void InstallClient(const std::string& dir);
    // A finding for each module that the last call freed without having loaded it.
    void ReportForeignFrees();
    // Skip lines for the checks that no call can decide without an absent entry point.
    void SkipWithoutEntries();

    Channel& m_channel;
    std::string m_path;
    DWORD m_dwHangMs;
    ScriptedClient m_client;
    LoadedModule m_plus;
    c_XEDASVR_Callback** m_ppCallback = nullptr;
    InputRing m_inputs;
    std::vector<ReturnedText> m_texts;
    std::unique_ptr<c_XEDASVR_Driver> m_pDriver;
    HMODULE m_hModule = nullptr;
    IniXEDADrvLibFunction m_pfnInit = nullptr;
    CleanXEDADrvLibFunction m_pfnClean = nullptr;
    XEDADRV_CallFunction m_pfnCall = nullptr;
    XEDADRV_GetLastErrFunction m_pfnGetLastErr = nullptr;
    XEDADRV_GetErrInfoFunction m_pfnGetErrInfo = nullptr;
    XEDADRV_GetXEDATagNameFunction m_pfnGetTagName = nullptr;
    XEDADRV_GetXEDATagConstFunction m_pfnGetTagConst = nullptr;
    bool m_bColdNext = false; // the next call is the first after IniXEDADrvLib
    PVOID m_pExceptionRecorder = nullptr;
    HostState m_host; // as it was before the driver was loaded, put back after each step
    unsigned m_cCallsInProgress = 0; // more than one: a call made while a callback waits
    LPTOP_LEVEL_EXCEPTION_FILTER m_pfnOuterFilter = nullptr;
    bool m_bEverLoaded = false;
    // The watcher thread's handle closes before the event it waits on.
    KernelHandle m_stopWatching;
    KernelHandle m_watcher;
};
