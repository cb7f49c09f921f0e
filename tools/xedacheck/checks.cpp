// The table of the validator's checks.
#include "checks.h"

// Each row ties a check's id to its severity, two grouping words and the sentence that describes
// it. The braces fill CheckInfo by position, so a new row must keep this order. Most ids come from
// check_id constants; the XC-FAULT ids written out as literals are matched by spelling alone, so a
// typing slip there compiles and shows up only as a failed lookup. Limits such as 877 characters
// or 250 ms are plain words in these texts: editing them changes what is described, not what is
// measured.
const CheckInfo c_aChecks[] = {
    {check_id::FileFormat, Severity::Error, "file", "the-file", "the file is not a 32-bit x86 DLL"},
    {check_id::ExportMissing, Severity::Error, "file", "entry-points", "an entry point is not exported"},
    {check_id::ExportDecorated, Severity::Error, "file", "entry-points",
     "an entry point is exported only under a decorated name"},
    {check_id::ImportUnresolved, Severity::Error, "file", "the-file",
     "an imported DLL or function cannot be found from the driver's folder"},
    {check_id::ServiceUi, Severity::Warning, "file", "threads-and-services",
     "window or message-box functions are imported: in a service they wait for good"},
    {check_id::BeforeInit, Severity::Error, "order", "order-of-calls", "a call before IniXEDADrvLib fails"},
    {check_id::InitTwice, Severity::Error, "order", "order-of-calls", "a second IniXEDADrvLib fails"},
    {check_id::CleanTwice, Severity::Error, "order", "order-of-calls",
     "CleanXEDADrvLib after CleanXEDADrvLib fails"},
    {check_id::Reload, Severity::Error, "order", "order-of-calls", "the driver fails after an unload and a reload"},
    {check_id::ResultTooLong, Severity::Error, "inputs", "results", "an Invoke result longer than 877 characters"},
    {check_id::ResultUnreadable, Severity::Error, "inputs", "results",
     "a returned text that cannot be read to its terminator"},
    {check_id::ResultOnStack, Severity::Error, "inputs", "results",
     "a returned text on the stack of the call that has returned"},
    {check_id::ResultFreed, Severity::Error, "inputs", "results",
     "a returned text in a heap block that was freed before the return"},
    {check_id::TextCut, Severity::Warning, "inputs", "results",
     "an error text or tag name longer than the client can receive"},
    {check_id::ResultChanged, Severity::Warning, "inputs", "results",
     "a returned text changed or gone before the next call of its entry point"},
    {check_id::InputKept, Severity::Error, "inputs", "entry-points",
     "the instruction or a tag name of a call read after that call returned"},
    {"XC-FAULT-AV-READ", Severity::Error, "inputs", "faults", "an access violation reading memory"},
    {"XC-FAULT-AV-WRITE", Severity::Error, "inputs", "faults", "an access violation writing memory"},
    {"XC-FAULT-AV-EXEC", Severity::Error, "inputs", "faults", "an access violation executing memory"},
    {"XC-FAULT-INT-DIVIDE", Severity::Error, "inputs", "faults", "an integer division by zero"},
    {"XC-FAULT-FLOAT-DIVIDE", Severity::Error, "inputs", "faults", "a floating-point division by zero"},
    {check_id::FaultStack, Severity::Error, "inputs", "faults", "a stack overflow"},
    {"XC-FAULT-ILLEGAL", Severity::Error, "inputs", "faults", "an illegal instruction"},
    {"XC-FAULT-PRIVILEGED", Severity::Error, "inputs", "faults", "a privileged instruction"},
    {"XC-FAULT-BREAKPOINT", Severity::Error, "inputs", "faults", "a breakpoint"},
    {"XC-FAULT-CXX", Severity::Error, "inputs", "faults",
     "a C++ exception of the platform's compiler leaves an entry point"},
    {check_id::FaultRaise, Severity::Error, "inputs", "faults", "a structured exception of another code"},
    {check_id::FaultAbort, Severity::Error, "inputs", "faults",
     "the process is aborted (abort, a failed assert, a g++ C++ exception leaving an entry point)"},
    {check_id::FaultExit, Severity::Error, "inputs", "faults", "the driver ends the process"},
    {check_id::FaultHang, Severity::Error, "inputs", "faults", "a call does not return within the time-out"},
    {check_id::FaultSlow, Severity::Warning, "inputs", "faults", "slow calls (99th percentile over 250 ms)"},
    {check_id::FaultSlowCall, Severity::Warning, "inputs", "faults", "a single call over 250 ms"},
    {check_id::FaultSlowFirstCall, Severity::Warning, "inputs", "faults",
     "the first call after an IniXEDADrvLib over 1000 ms (the cold path, timed apart)"},
    {check_id::StateX87, Severity::Error, "inputs", "floating-point-and-stack",
     "a call leaves the x87 control word changed"},
    {check_id::StateSse, Severity::Error, "inputs", "floating-point-and-stack",
     "a call leaves the SSE control register changed"},
    {check_id::StateErrorMode, Severity::Warning, "inputs", "process-state",
     "a call leaves the process's error mode changed"},
    {check_id::StateExceptionFilter, Severity::Error, "inputs", "process-state",
     "a call leaves the unhandled-exception filter changed"},
    {check_id::StateDirectory, Severity::Warning, "inputs", "process-state",
     "a call leaves the current directory changed"},
    {check_id::StateEnvironment, Severity::Warning, "inputs", "process-state",
     "a call leaves an environment variable (PATH or another) set, changed or removed"},
    {check_id::StateLocale, Severity::Warning, "inputs", "process-state", "a call leaves the thread's locale changed"},
    {check_id::StateStandardHandles, Severity::Error, "inputs", "process-state",
     "a step (the load, a call, the unload) leaves a standard handle changed or closed"},
    {check_id::StatePriority, Severity::Error, "inputs", "process-state",
     "a step leaves the process's priority class or the thread's priority changed"},
    {check_id::StateCom, Severity::Error, "inputs", "process-state",
     "a step leaves COM initialised (or uninitialised) on the host's thread"},
    {check_id::StateCrtLocale, Severity::Error, "inputs", "process-state",
     "a step leaves the shared C runtime's locale (its number format) changed"},
    {check_id::ResultForm, Severity::Error, "inputs", "the-result-document",
     "an Invoke result that is not a well-formed XEDA_RET document"},
    {check_id::InputChanged, Severity::Error, "inputs", "entry-points",
     "the driver wrote into the instruction or a tag name that it was given"},
    {check_id::CallbackOutside, Severity::Error, "inputs", "callbacks",
     "a callback while no call is in progress (from DllMain, or after the call returned)"},
    {check_id::CallbackThread, Severity::Error, "inputs", "callbacks", "a callback from another thread"},
    {check_id::CallbackTooLong, Severity::Error, "inputs", "callbacks", "a callback message longer than 1024 bytes"},
    {check_id::CallbackLoop, Severity::Error, "inputs", "callbacks", "more than 1000 callbacks in one call"},
    {check_id::CallbackReentry, Severity::Error, "inputs", "callbacks",
     "a request that enters the driver while its callback waits for the answer fails"},
    {check_id::CallbackRefused, Severity::Error, "inputs", "callbacks",
     "a call faults after the client refused its callback (-1)"},
    {check_id::CallbackRecord, Severity::Error, "inputs", "the-callback-message",
     "a callback message without the callback record's class (refused, as the client library refuses it)"},
    {check_id::CallbackStack, Severity::Error, "inputs", "callbacks",
     "one level of the driver's frames across a callback too large for callbacks nested 64 deep"},
    {check_id::GrowthHandles, Severity::Error, "growth", "resources", "the process's handles grow over many calls"},
    {check_id::GrowthThreads, Severity::Error, "growth", "resources", "the process's threads grow over many calls"},
    {check_id::GrowthMemory, Severity::Error, "growth", "resources",
     "the process's private memory grows over many calls"},
    {check_id::GrowthCleanHandles, Severity::Error, "growth", "resources",
     "each IniXEDADrvLib leaves handles open after its CleanXEDADrvLib"},
    {check_id::GrowthCleanThreads, Severity::Error, "growth", "resources",
     "each IniXEDADrvLib leaves threads running after its CleanXEDADrvLib"},
    {check_id::GrowthUnloadHandles, Severity::Note, "growth", "resources",
     "each load of the driver leaves handles open after its unload"},
    {check_id::GrowthUnloadThreads, Severity::Error, "growth", "resources",
     "each load of the driver leaves threads running after its unload"},
};
// The size of the whole array divided by the size of one row gives the row count at compile time,
// so adding or removing a row needs no edit here. This works only while c_aChecks is a true array
// in scope; on a pointer the same expression would compile and give a wrong number.
const size_t c_cChecks = sizeof c_aChecks / sizeof *c_aChecks;

// Looks a check up by its id with a linear scan in table order. The pointer returned leads into
// the constant table itself, so it stays good while the program runs and the caller must not free
// it. Ids have to be unique: with two rows of the same id the second could never be found, and its
// severity and text would be ignored.
const CheckInfo* FindCheck(const std::string& id)
{
    // The std::string on the left makes this a comparison of characters, not of pointers, so an id
    // parsed from text matches as well as a constant does. The match is whole and case-sensitive:
    // "XC-FAULT-CXX" finds its row, while "XC-FAULT" or "xc-fault-cxx" finds none.
    for (const CheckInfo& check : c_aChecks)
        if (id == check.szId)
            return &check;
    // An unknown or empty id is an ordinary outcome here and not an error, so a caller has to test
    // for null before it reads the severity or the text.
    return nullptr;
}

// Gives the lower-case word for a severity as a string literal, which needs no freeing and can be
// kept for as long as the program runs.
const char* SeverityName(Severity severity)
{
    // Whatever is neither Error nor Warning comes out as "note". A severity added to the
    // enumeration later would therefore be shown as a note, with no compile error, until it gets a
    // branch of its own.
    return severity == Severity::Error ? "error" : severity == Severity::Warning ? "warning" : "note";
}

// Decides from the severity alone whether a finding makes the run fail; bStrict raises warnings to
// the rank of errors for this decision but leaves the name that SeverityName gives them unchanged.
bool FailsRun(Severity severity, bool bStrict)
{
    // An error fails the run in either mode, a warning only in strict mode, and a note in neither.
    // So check_id::FaultHang, an error, fails it with bStrict false; check_id::FaultSlow, a
    // warning, fails it only with bStrict true; and check_id::GrowthUnloadHandles, the table's one
    // note, lets it pass both ways.
    return severity == Severity::Error || (bStrict && severity == Severity::Warning);
}
