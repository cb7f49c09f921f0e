// The validator's checks: each finding's stable ID, its severity, the group that looks for it
// and the section of the driver guide (sdk/README.md) that explains the rule.
#pragma once

#include <string>

enum class Severity
{
    Error,
    Warning,
    Note // reported, never a failure
};

struct CheckInfo
{
    const char* szId;
    Severity severity;
    const char* szGroup;   // the group whose run decides the check
    const char* szSection; // anchor in sdk/README.md
    const char* szCatches;
};

extern const CheckInfo c_aChecks[];
extern const size_t c_cChecks;

// The check with that ID, or null.
const CheckInfo* FindCheck(const std::string& id);
const char* SeverityName(Severity severity);
// Errors fail a run, warnings only a strict one, notes never.
bool FailsRun(Severity severity, bool bStrict);

// Finding IDs that the probe and the parent name directly.
namespace check_id
{
const char* const FileFormat = "XC-FILE-FORMAT";
const char* const ExportMissing = "XC-FILE-EXPORT-MISSING";
const char* const ExportDecorated = "XC-FILE-EXPORT-DECORATED";
const char* const ImportUnresolved = "XC-FILE-IMPORT-UNRESOLVED";
const char* const ServiceUi = "XC-FILE-SERVICE-UI";
const char* const BeforeInit = "XC-ORDER-BEFORE-INIT";
const char* const InitTwice = "XC-ORDER-INIT-TWICE";
const char* const CleanTwice = "XC-ORDER-CLEAN-TWICE";
const char* const Reload = "XC-ORDER-RELOAD";
const char* const ResultTooLong = "XC-RESULT-TOO-LONG";
const char* const ResultUnreadable = "XC-RESULT-UNREADABLE";
const char* const ResultOnStack = "XC-RESULT-ON-STACK";
const char* const ResultFreed = "XC-RESULT-FREED";
const char* const ResultChanged = "XC-RESULT-CHANGED";
const char* const InputKept = "XC-INPUT-KEPT";
const char* const TextCut = "XC-RESULT-TEXT-CUT";
const char* const FaultRaise = "XC-FAULT-RAISE";
const char* const FaultAbort = "XC-FAULT-ABORT";
const char* const FaultExit = "XC-FAULT-EXIT";
const char* const FaultStack = "XC-FAULT-STACK";
const char* const FaultHang = "XC-FAULT-HANG";
const char* const FaultSlow = "XC-FAULT-SLOW";
const char* const FaultSlowCall = "XC-FAULT-SLOW-CALL";
const char* const FaultSlowFirstCall = "XC-FAULT-SLOW-FIRST-CALL";
const char* const FaultOutsideCall = "XC-FAULT-OUTSIDE-CALL";
const char* const FaultChannel = "XC-FAULT-CHANNEL";
const char* const FaultHeap = "XC-FAULT-HEAP";
const char* const FaultAfterUnload = "XC-FAULT-AFTER-UNLOAD";
const char* const ModuleFreed = "XC-MODULE-FREED";
const char* const StateX87 = "XC-STATE-X87";
const char* const StateSse = "XC-STATE-SSE";
const char* const StateErrorMode = "XC-STATE-ERROR-MODE";
const char* const StateExceptionFilter = "XC-STATE-EXCEPTION-FILTER";
const char* const StateDirectory = "XC-STATE-DIRECTORY";
const char* const StateEnvironment = "XC-STATE-ENVIRONMENT";
const char* const StateLocale = "XC-STATE-LOCALE";
const char* const StateStandardHandles = "XC-STATE-STD-HANDLES";
const char* const StatePriority = "XC-STATE-PRIORITY";
const char* const StateCom = "XC-STATE-COM";
const char* const StateCrtLocale = "XC-STATE-CRT-LOCALE";
const char* const StateDllDirectory = "XC-STATE-DLL-DIRECTORY";
const char* const StateAffinity = "XC-STATE-AFFINITY";
const char* const StateSignal = "XC-STATE-SIGNAL";
const char* const StateStandardMode = "XC-STATE-STD-MODE";
const char* const ResultForm = "XC-RESULT-FORM";
const char* const InputChanged = "XC-INPUT-CHANGED";
const char* const CallbackRecord = "XC-CALLBACK-RECORD";
const char* const CallbackStack = "XC-CALLBACK-STACK";
const char* const CallbackOutside = "XC-CALLBACK-OUTSIDE-CALL";
const char* const CallbackThread = "XC-CALLBACK-THREAD";
const char* const CallbackTooLong = "XC-CALLBACK-TOO-LONG";
const char* const CallbackLoop = "XC-CALLBACK-LOOP";
const char* const CallbackReentry = "XC-CALLBACK-REENTRY";
const char* const CallbackRefused = "XC-CALLBACK-REFUSED";
const char* const GrowthHandles = "XC-GROWTH-HANDLES";
const char* const GrowthThreads = "XC-GROWTH-THREADS";
const char* const GrowthMemory = "XC-GROWTH-MEMORY";
const char* const GrowthCleanHandles = "XC-GROWTH-CLEAN-HANDLES";
const char* const GrowthCleanThreads = "XC-GROWTH-CLEAN-THREADS";
const char* const GrowthUnloadHandles = "XC-GROWTH-UNLOAD-HANDLES";
const char* const GrowthUnloadThreads = "XC-GROWTH-UNLOAD-THREADS";
const char* const MemoryHeap = "XC-MEMORY-HEAP";
const char* const MemoryFreeTwice = "XC-MEMORY-FREE-TWICE";
const char* const GrowthAddressSpace = "XC-GROWTH-ADDRESS-SPACE";
const char* const GrowthInitTwiceHandles = "XC-GROWTH-INIT-TWICE-HANDLES";
const char* const GrowthInitTwiceThreads = "XC-GROWTH-INIT-TWICE-THREADS";
const char* const GrowthCleanMemory = "XC-GROWTH-CLEAN-MEMORY";
const char* const GrowthInitTwiceMemory = "XC-GROWTH-INIT-TWICE-MEMORY";
const char* const GrowthUnloadMemory = "XC-GROWTH-UNLOAD-MEMORY";
} // namespace check_id
