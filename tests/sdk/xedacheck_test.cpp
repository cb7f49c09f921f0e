// xedacheck against real drivers under Wine: the clean drivers pass across 20 seeds; each
// broken driver is flagged with its finding's ID and no other error, with the exit code that
// its fault calls for; and the validator's command line, reports and exit codes.
#include "channel.h"
#include "folder_files.h"
#include "hex.h"
#include "process.h"
#include "result_document.h"
#include "service_control.h"

#include <gtest/gtest.h>

#include <locale.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

// Runs the validator as a child process and judges it from outside, by its exit code and the text
// it prints. RunXedacheck yields a CheckRun, from which Flagged picks the finding IDs of one
// severity and LastLine the verdict. BrokenDrivers turns the tables of faults into test
// parameters, one for each built DLL, and one test body compares findings, exit code and verdict
// with the table row. The clean drivers go through a second parameterised suite, and plain tests
// cover the options, the reports and the replay of a case. The validator and the driver DLLs must
// already stand where BinPath points.
struct CheckRun
{
    DWORD dwExitCode;
    std::string output;
};

// The program writes its reports in text mode: line ends are compared as line feeds.
std::string WithLineFeeds(std::string text)
{
    // The position is not moved after an erase: in "a\r\nb" the match is at 1, the text becomes
    // "a\nb", and the search goes on from the line feed at 1. A carriage return without a line
    // feed behind it stays.
    size_t nAt = 0;
    while ((nAt = text.find("\r\n", nAt)) != std::string::npos)
        text.erase(nAt, 1);
    return text;
}

CheckRun RunProgram(const std::string& program, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), program);
    ChildProcess child;
    EXPECT_TRUE(child.Start(arguments, "")) << CommandLine(arguments);
    EXPECT_TRUE(child.Wait(280000)) << "no end: " << CommandLine(arguments) << "\n" << child.Output();
    return {child.ExitCode(), WithLineFeeds(child.Output())};
}

CheckRun RunXedacheck(std::vector<std::string> arguments)
{
    return RunProgram(BinPath("xedacheck.exe"), arguments);
}

// The options, then the path of the build's driver of that name.
std::vector<std::string> WithDriver(std::vector<std::string> options, const std::string& driver)
{
    options.push_back(BinPath(driver + ".dll"));
    return options;
}

// A path in the temporary folder that is this test program's own.
std::string TempPath(const std::string& name)
{
    char szTemp[MAX_PATH] = "";
    GetTempPathA(sizeof szTemp, szTemp);
    return std::string(szTemp) + name + "_" + std::to_string(GetCurrentProcessId());
}

std::string FileBytes(const std::string& path)
{
    std::string bytes;
    FILE* pFile = fopen(path.c_str(), "rb");
    if (!pFile)
        return bytes;
    char szChunk[4096];
    size_t cbRead = 0;
    while ((cbRead = fread(szChunk, 1, sizeof szChunk, pFile)) > 0)
        bytes.append(szChunk, cbRead);
    fclose(pFile);
    return bytes;
}

// Returns the last line that is not empty, without its line end, or an empty string if the output
// holds nothing but line ends.
std::string LastLine(const std::string& output)
{
    size_t nEnd = output.find_last_not_of("\r\n");
    if (nEnd == std::string::npos)
        return "";
    // For "a\nPASS\n" nEnd is 5, the last S, and the line feed before it is at 1, so the line
    // starts at 2 and is 5 + 1 - 2 = 4 characters long. Without an earlier line feed it starts at
    // 0.
    size_t nStart = output.find_last_of('\n', nEnd);
    return output.substr(nStart == std::string::npos ? 0 : nStart + 1, nEnd + 1 - (nStart == std::string::npos ? 0 : nStart + 1));
}

void WriteText(const std::string& path, const std::string& text)
{
    FILE* pFile = fopen(path.c_str(), "wb");
    ASSERT_NE(pFile, nullptr) << path;
    fwrite(text.data(), 1, text.size(), pFile);
    fclose(pFile);
}

// The file's bytes, with line ends as line feeds; empty when it cannot be read.
std::string ReadText(const std::string& path)
{
    return WithLineFeeds(FileBytes(path));
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t cFound = 0;
    for (size_t nAt = text.find(part); nAt != std::string::npos; nAt = text.find(part, nAt + part.size()))
        ++cFound;
    return cFound;
}

std::vector<std::string> Lines(const std::string& output)
{
    std::vector<std::string> lines;
    size_t nStart = 0;
    while (nStart < output.size())
    {
        size_t nEnd = output.find('\n', nStart);
        lines.push_back(output.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart));
        nStart = nEnd == std::string::npos ? output.size() : nEnd + 1;
    }
    return lines;
}

// A run with the JSON report on standard output and the JUnit XML in a file of the bin folder.
struct ReportsRun
{
    CheckRun run;
    std::string xml;
};

// Every part is found in the text.
void ExpectParts(const std::string& text, const std::vector<std::string>& parts)
{
    for (const std::string& part : parts)
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The beginning of a check's entry in the JSON report, up to its outcome.
std::string JsonCheck(const char* szId, const char* szSeverity, const char* szGroup, const char* szSection,
                      const char* szOutcome)
{
    return std::string("{\"id\": \"") + szId + "\", \"severity\": \"" + szSeverity + "\", \"group\": \"" + szGroup +
           "\", \"guide\": \"sdk/README.md#" + szSection + "\", \"outcome\": \"" + szOutcome + "\"";
}

// The first line of the report that begins with start; empty when there is none.
std::string LineStarting(const std::string& output, const std::string& start)
{
    for (const std::string& line : Lines(output))
        if (line.rfind(start, 0) == 0)
            return line;
    return "";
}

// What the text report says of the group: "  group <name> <seconds> s  <what>".
std::string GroupState(const std::string& output, const std::string& name)
{
    std::string line = LineStarting(output, "  group " + name + " ");
    size_t nState = line.find(" s  ");
    return nState == std::string::npos ? "" : line.substr(nState + 4);
}

// The text report without the lines that carry times, which differ from run to run.
std::string WithoutTimes(const std::string& output)
{
    std::string kept;
    for (const std::string& line : Lines(output))
        if (line.rfind("  group ", 0) != 0 && line.rfind("calls: ", 0) != 0 && line.rfind("first calls after ", 0) != 0)
            kept += line + "\n";
    return kept;
}

ReportsRun RunWithReports(const std::string& xmlName, std::vector<std::string> arguments)
{
    std::string junit = BinPath(xmlName);
    DeleteFileA(junit.c_str());
    arguments.insert(arguments.begin(), {"--json", "--junit", junit});
    ReportsRun reports = {RunXedacheck(arguments), ReadText(junit)};
    DeleteFileA(junit.c_str());
    return reports;
}

// The IDs of the text report's finding lines of one severity: "<severity> <ID>: <text>".
std::set<std::string> Flagged(const std::string& output, const std::string& severity)
{
    std::set<std::string> ids;
    for (const std::string& line : Lines(output))
    {
        if (line.compare(0, severity.size() + 1, severity + " ") != 0)
            continue;
        size_t nId = line.find_first_not_of(' ', severity.size());
        size_t nColon = line.find(':', nId);
        if (nId != std::string::npos && nColon != std::string::npos)
            ids.insert(line.substr(nId, nColon - nId));
    }
    return ids;
}

// ---------------------------------------------------------------------------------------------
// Broken drivers

enum Builds
{
    // The values are bits, tested with & in BrokenDrivers: 3 is 1 | 2 and selects both builds.
    c_gxx = 1,
    c_msvc = 2,
    c_both = 3
};

struct BrokenKind
{
    const char* szKind;
    int nBuilds;
    const char* szId;
    const char* szSeverity;
    DWORD dwExitCode;
    // No warning either: a driver that corrupts memory leaves the validator's own records whole.
    bool bNoWarning = false;
    // The error of the driver's second flaw, where it has two.
    const char* szAlsoId = nullptr;
};

const BrokenKind c_aBrokenKinds[] = {
    {"X64", c_gxx, "XC-FILE-FORMAT", "error", 4}, // one build, by clang for 64-bit x86
    {"MissingExport", c_both, "XC-FILE-EXPORT-MISSING", "error", 1},
    {"Decorated", c_both, "XC-FILE-EXPORT-DECORATED", "error", 1},
    {"ImportsMissingDll", c_gxx, "XC-FILE-IMPORT-UNRESOLVED", "error", 4},
    {"ImportsMessageBox", c_gxx, "XC-FILE-SERVICE-UI", "warning", 0},
    {"BeforeInit", c_both, "XC-ORDER-BEFORE-INIT", "error", 1},
    {"InitTwice", c_both, "XC-ORDER-INIT-TWICE", "error", 1},
    {"CleanTwice", c_both, "XC-ORDER-CLEAN-TWICE", "error", 1},
    {"Reload", c_both, "XC-ORDER-RELOAD", "error", 1},
    {"ResultTooLong", c_both, "XC-RESULT-TOO-LONG", "error", 1},
    {"ResultUnreadable", c_both, "XC-RESULT-UNREADABLE", "error", 1},
    {"ResultOnStack", c_both, "XC-RESULT-ON-STACK", "error", 1},
    {"ResultFreed", c_both, "XC-RESULT-FREED", "error", 1},
    {"ResultChanged", c_both, "XC-RESULT-CHANGED", "warning", 0},
    {"ErrorTextTooLong", c_both, "XC-RESULT-TEXT-CUT", "warning", 0},
    {"Illegal", c_both, "XC-FAULT-ILLEGAL", "error", 1},
    {"Breakpoint", c_both, "XC-FAULT-BREAKPOINT", "error", 1},
    // The platform compiler's throw reaches the guard as its exception; a g++ throw cannot
    // unwind through the server's frames and aborts the process.
    {"CxxThrow", c_msvc, "XC-FAULT-CXX", "error", 1},
    {"CxxThrow", c_gxx, "XC-FAULT-ABORT", "error", 1},
    {"Abort", c_both, "XC-FAULT-ABORT", "error", 1},
    {"Raise", c_both, "XC-FAULT-RAISE", "error", 1},
    {"Exit", c_both, "XC-FAULT-EXIT", "error", 1},
    {"Hang", c_both, "XC-FAULT-HANG", "error", 1},
    {"Slow", c_both, "XC-FAULT-SLOW", "warning", 0},
    {"SlowCall", c_both, "XC-FAULT-SLOW-CALL", "warning", 0},
    {"SlowFirstCall", c_both, "XC-FAULT-SLOW-FIRST-CALL", "warning", 0},
    {"X87", c_both, "XC-STATE-X87", "error", 1},
    {"Sse", c_both, "XC-STATE-SSE", "error", 1},
    {"ErrorMode", c_both, "XC-STATE-ERROR-MODE", "warning", 0},
    {"ExceptionFilter", c_both, "XC-STATE-EXCEPTION-FILTER", "error", 1},
    {"Directory", c_both, "XC-STATE-DIRECTORY", "warning", 0},
    {"Environment", c_both, "XC-STATE-ENVIRONMENT", "warning", 0},
    {"Locale", c_both, "XC-STATE-LOCALE", "warning", 0},
    {"CallbackAtLoad", c_gxx, "XC-CALLBACK-OUTSIDE-CALL", "error", 1},
    {"CallbackFromThread", c_both, "XC-CALLBACK-THREAD", "error", 1},
    {"CallbackTooLong", c_both, "XC-CALLBACK-TOO-LONG", "error", 1},
    {"CallbackLoop", c_both, "XC-CALLBACK-LOOP", "error", 1},
    {"CallbackReentry", c_both, "XC-CALLBACK-REENTRY", "error", 1},
    {"CallbackRefused", c_both, "XC-CALLBACK-REFUSED", "error", 1},
    // Faults of some input cases only: the inputs group goes on after each.
    {"AbortOnLongest", c_both, "XC-FAULT-ABORT", "error", 1},
    {"HangOnLongest", c_gxx, "XC-FAULT-HANG", "error", 1},
    {"LeakHandles", c_both, "XC-GROWTH-HANDLES", "error", 1},
    {"LeakThreads", c_both, "XC-GROWTH-THREADS", "error", 1},
    {"LeakMemory", c_both, "XC-GROWTH-MEMORY", "error", 1},
    {"CleanKeepsHandle", c_both, "XC-GROWTH-CLEAN-HANDLES", "error", 1},
    {"CleanKeepsThread", c_both, "XC-GROWTH-CLEAN-THREADS", "error", 1},
    // The server loads its driver once per process: a handle left after an unload is a note.
    {"UnloadKeepsHandle", c_both, "XC-GROWTH-UNLOAD-HANDLES", "note", 0},
    {"UnloadKeepsThread", c_both, "XC-GROWTH-UNLOAD-THREADS", "error", 1},
    {"HeapOverrun", c_both, "XC-MEMORY-HEAP", "error", 1},
    {"FreeTwiceOnError", c_both, "XC-MEMORY-FREE-TWICE", "error", 1},
    // The same free twice through free or HeapFree looked up by GetProcAddress; FormatMessage's
    // buffer released twice by LocalFree; a stale free of a block that was handed out again.
    {"ReviewFreeThroughPointer", c_both, "XC-MEMORY-FREE-TWICE", "error", 1},
    {"ReviewLocalFreeTwice", c_gxx, "XC-MEMORY-FREE-TWICE", "error", 1},
    {"ReviewFreedAfterReuse", c_both, "XC-MEMORY-FREE-TWICE", "error", 1},
    {"ReserveEachCall", c_both, "XC-GROWTH-ADDRESS-SPACE", "error", 1},
    {"InitTwiceLeaksHandle", c_both, "XC-GROWTH-INIT-TWICE-HANDLES", "error", 1},
    {"InitTwiceLeaksThread", c_both, "XC-GROWTH-INIT-TWICE-THREADS", "error", 1},
    {"InitTwiceLeaksMemory", c_both, "XC-GROWTH-INIT-TWICE-MEMORY", "error", 1},
    {"InitLeaksMemory", c_both, "XC-GROWTH-CLEAN-MEMORY", "error", 1},
    {"UnloadKeepsMemory", c_both, "XC-GROWTH-UNLOAD-MEMORY", "note", 0},
    {"FreesForeignModule", c_both, "XC-MODULE-FREED", "error", 1},
    // The host's own data zeroed: the group's process dies where the validator's code meets it.
    {"ScribblesHostData", c_both, "XC-FAULT-OUTSIDE-CALL", "error", 1},
    // The group's channel closed by the driver: the run ends, with the call that closed it named.
    {"ClosesPipes", c_both, "XC-FAULT-CHANNEL", "error", 1},
    // Its Clean frees the cache and keeps the pointer: the unload's Clean frees it again, and an
    // Init after a Clean fills the freed block. Each is found in the call that made it, before
    // the damaged heap can crash the process.
    {"DoubleFree", c_both, "XC-MEMORY-FREE-TWICE", "error", 1, true, "XC-MEMORY-HEAP"},
    // The host's state, compared with what it was before the load.
    {"StandardInputClosed", c_both, "XC-STATE-STD-HANDLES", "error", 1},
    {"PriorityOnErrorPath", c_both, "XC-STATE-PRIORITY", "error", 1},
    {"ComLeftInitialised", c_both, "XC-STATE-COM", "error", 1},
    {"CrtLocale", c_both, "XC-STATE-CRT-LOCALE", "error", 1},
    {"X87AtLoad", c_both, "XC-STATE-X87", "error", 1},
    // The contract's rules for results, inputs and callback messages.
    {"ResultNotWellFormed", c_both, "XC-RESULT-FORM", "error", 1},
    {"CallbackWithoutClass", c_both, "XC-CALLBACK-RECORD", "error", 1},
    {"InstructionChanged", c_both, "XC-INPUT-CHANGED", "error", 1},
    {"DeepFramesAcrossCallback", c_both, "XC-CALLBACK-STACK", "error", 1},
    // More of the host's state, left by Init (review_drivers.cpp); and the number of standard
    // output taken by the driver's own pipe, of the same file type.
    {"ReviewDllDirectorySet", c_gxx, "XC-STATE-DLL-DIRECTORY", "error", 1},
    {"ReviewThreadErrorModeSet", c_gxx, "XC-STATE-ERROR-MODE", "warning", 0},
    {"ReviewAffinitySet", c_gxx, "XC-STATE-AFFINITY", "error", 1},
    {"ReviewSignalHandlerKept", c_gxx, "XC-STATE-SIGNAL", "error", 1},
    {"ReviewStdoutBinary", c_gxx, "XC-STATE-STD-MODE", "warning", 0},
    {"ReviewStdoutReplacedByPipe", c_gxx, "XC-STATE-STD-HANDLES", "error", 1},
    {"ReviewEchoWithControls", c_both, "XC-RESULT-FORM", "error", 1},
    // A damaged heap beyond the first 64 of the process.
    {"ReviewManyHeapsOneOverrun", c_gxx, "XC-MEMORY-HEAP", "error", 1},
};

// Faults that only a processor raises as it should: where the processor is emulated (see the
// platform notes), the fault lane runs these in its guest, and a run on the emulator skips.
const BrokenKind c_aProcessorFaultKinds[] = {
    {"AvRead", c_both, "XC-FAULT-AV-READ", "error", 1},
    {"AvWrite", c_both, "XC-FAULT-AV-WRITE", "error", 1},
    {"AvExec", c_both, "XC-FAULT-AV-EXEC", "error", 1},
    {"IntDivide", c_both, "XC-FAULT-INT-DIVIDE", "error", 1},
    {"FloatDivide", c_both, "XC-FAULT-FLOAT-DIVIDE", "error", 1},
    {"StackOverflow", c_both, "XC-FAULT-STACK", "error", 1},
    {"Privileged", c_both, "XC-FAULT-PRIVILEGED", "error", 1},
    {"InputKept", c_both, "XC-INPUT-KEPT", "error", 1},
    {"ReadPastInstruction", c_both, "XC-FAULT-AV-READ", "error", 1},
    // The process dies after the call that set it up to: of its timer, which ticks on in memory
    // that its unload released.
    {"TimerAfterClean", c_both, "XC-FAULT-AFTER-UNLOAD", "error", 1, true},
};

// What the finding of a kind says, where its text is part of the proof: a pattern that the text
// after "<ID>: " matches from its start.
struct FindingText
{
    const char* szKind;
    const char* szPattern;
    const char* szId = nullptr; // the finding's ID, where it is not the kind's own
};

const FindingText c_aFindingTexts[] = {
    {"ResultFreed", R"(XEDADRV_Call\(a plain instruction\): the text lies in a heap block that was freed before the return)"},
    // The order group's first calls: the Invoke's text is the buffer that the error text takes.
    {"ResultChanged", R"(XEDADRV_Call\(a plain instruction\): the text that it returned changed after )"
                      R"(XEDADRV_GetErrInfo\(0\), before the next call of XEDADRV_Call)"},
    // The order group's Invoke after the reload reads the one before it.
    {"InputKept", R"(XEDADRV_Call\(a plain instruction\): an access violation reading \(exception 0xc0000005 in )"
                  R"(XEDA_Broken_InputKept(_msvc)?\.dll\+0x[0-9a-f]+\): it read the instruction of an earlier call )"
                  R"(\(XEDADRV_Call\(a plain instruction\)\) after it had returned)"},
    {"ReadPastInstruction", R"(XEDADRV_Call\(a plain instruction\): an access violation reading \(exception )"
                            R"(0xc0000005 in [^)]+\): it read past the end of the instruction's field \(878 bytes\))"},
    // Only the block of XEDADRV_Call's calls grew: its 20 of the 100 measured calls, each by one.
    {"LeakHandles", R"(over 100 calls after the first 20, the process's handles went from (\d+) to (\d+) \(more than 8 )"
                    R"(more is a leak\); XEDADRV_Call: handles from \1 to \2 over 20 calls, 1\.0 per call \[)"},
    {"LeakThreads", R"(over 100 calls after the first 20, the process's threads went from (\d+) to (\d+) \(more than 2 )"
                    R"(more is a leak\); XEDADRV_Call: threads from \1 to \2 over 20 calls, 1\.0 per call \[)"},
    {"LeakMemory", R"(over 100 calls after the first 20, the process's private memory grew by \d+ KiB \(more than 4096 )"
                   R"(KiB is a leak\); XEDADRV_Call: private memory from \d+ KiB to \d+ KiB over 20 calls, )"
                   R"(2[5-9]\d\.\d KiB per call \[)"},
    // An instruction longer than the driver's block of 512 bytes, in the heap that each build
    // allocates from.
    {"HeapOverrun", R"(XEDADRV_Call\(case \d+ of seed 1: [^)]+\) left (the C runtime's heap \(msvcrt\.dll\)|the )"
                    R"(process's heap) failing its validation: a block of it was written past its end)"},
    // The plain instruction is markup: the order and growth groups' calls free once. Each build's
    // free, whatever the function it calls, ends in the heap's own.
    {"FreeTwiceOnError", R"(XEDADRV_Call\(case \d+ of seed 1: [^)]+\): RtlFreeHeap of 0x[0-9a-f]+, which is no block in )"
                         R"(use of its heap: a block freed twice)"},
    {"ReviewFreeThroughPointer", R"(XEDADRV_Call\(case \d+ of seed 1: [^)]+\): RtlFreeHeap of 0x[0-9a-f]+, which is )"
                                 R"(no block in use of its heap: a block freed twice)"},
    {"ReviewLocalFreeTwice", R"(XEDADRV_Call\(case \d+ of seed 1: [^)]+\): LocalFree of 0x[0-9a-f]+, which is no block )"
                             R"(in use of its heap: a block freed twice)"},
    // The heap would hand the freed block out again at once: it is held until the call returns.
    {"ReviewFreedAfterReuse", R"(XEDADRV_Call\(case \d+ of seed 1: [^)]+\): RtlFreeHeap of 0x[0-9a-f]+, which is no )"
                              R"(block in use of its heap: a block freed twice)"},
    // Committed memory stays flat; only the block of XEDADRV_Call's calls reserved, 1 MiB each.
    {"ReserveEachCall", R"(over 100 calls after the first 20, the process's private address space grew by 2\d{4} KiB )"
                        R"(\(more than 8192 KiB is a leak\); XEDADRV_Call: private address space from \d+ KiB to \d+ KiB )"
                        R"(over 20 calls, 10\d\d\.\d KiB per call \[)"},
    {"InitTwiceLeaksHandle", R"(from one CleanXEDADrvLib to the next, after IniXEDADrvLib twice and its calls, the )"
                             R"(process's handles went from (\d+) to (\d+) \(any more is a leak\) \[)"},
    // Tables of 2 MiB, left by each Init that comes twice, by each Init, and by each load.
    {"InitTwiceLeaksMemory", R"(from one CleanXEDADrvLib to the next, after IniXEDADrvLib twice and its calls, the )"
                             R"(process's private memory grew by 2\d{3} KiB \(more than 1024 KiB is a leak\) \[)"},
    {"InitLeaksMemory", R"(from one CleanXEDADrvLib to the next, after another IniXEDADrvLib and its calls, the )"
                        R"(process's private memory grew by 2\d{3} KiB \(more than 1024 KiB is a leak\) \[)"},
    {"UnloadKeepsMemory", R"(from one unload of the driver to the next, after another load and its calls, the )"
                          R"(process's private memory grew by 2\d{3} KiB \(more than 1024 KiB is a leak\) \[)"},
    // The inputs group's unload frees the cache a second time; the growth and order groups' Init
    // after a Clean fills it.
    {"DoubleFree", R"(the CleanXEDADrvLib of the unload: RtlFreeHeap of 0x[0-9a-f]+, which is no block in use of )"
                   R"(its heap: a block freed twice)"},
    {"DoubleFree",
     R"(IniXEDADrvLib\(\) left (the C runtime's heap \(msvcrt\.dll\)|the process's heap) failing its validation: )"
     R"(a block of it was written past its end or before its start, or after it was freed)",
     "XC-MEMORY-HEAP"},
    // Each names the driver's last call or its unload, the exception, and where it lies.
    // Where the timer first ticks after an unload: before the order group's reload, or after.
    {"TimerAfterClean", R"((outside any driver call, after unloading the driver \(CleanXEDADrvLib, then the library is )"
                        R"(freed\),|loading [^ ]+ was in progress when) the process ended: exception 0xc0000005 at 0x[0-9a-f]+ )"
                        R"(in memory that the driver's unload released \(XEDA_Broken_TimerAfterClean(_msvc)?\.dll\+0x[0-9a-f]+\), )"
                        R"(executing, on another thread)"},
    // The group's process dies after its last line, or, where Wine's debugger holds it, is ended then.
    {"ScribblesHostData", R"(outside any driver call, after [^\n]+, the process ended: exit code \d+ \(0x[0-9a-f]+\) )"
                          R"((given by the validator, as the process had not ended 5000 ms )?after the group's last )"
                          R"(line: the driver may have written the validator's own memory)"},
    {"ClosesPipes", R"(after [^\n]+ \(the last call that the validator heard of\), the group's channel to the )"
                    R"(validator was gone: the driver closed a handle that was not its own)"},
    {"FreesForeignModule", R"(CleanXEDADrvLib\(\): it freed xeda_plus14\.dll, which the driver had not loaded)"},
    // Each difference is the finding of the step that made it.
    {"StandardInputClosed", R"(CleanXEDADrvLib\(\): the standard input was 0x[0-9a-f]+ before and 0x0 \(closed\) after)"},
    {"PriorityOnErrorPath", R"(XEDADRV_Call\(a plain instruction\): the thread's priority was 0 before and 15 after)"},
    {"ComLeftInitialised", R"(IniXEDADrvLib\(\): the thread's COM apartment was not initialised before and the main )"
                           R"(single-threaded apartment after)"},
    {"X87AtLoad", R"(the load of the driver \(its start-up code\): the x87 control word was 0x[0-9a-f]+ before and )"},
    {"CrtLocale", R"(IniXEDADrvLib\(\): the C runtime's locale was "C" \(decimal point "\."\) before and )"
                  R"("German_Germany\.1252" \(decimal point ","\) after)"},
    {"ResultNotWellFormed", R"(XEDADRV_Call\(a plain instruction\): the result is not a result document: at )"
                            R"(character 67: a '<' in an attribute's value)"},
    {"InstructionChanged", R"(XEDADRV_Call\(a plain instruction\): the driver wrote into the instruction \(12 )"
                           R"(characters\), from character 1 on)"},
    {"ReviewManyHeapsOneOverrun", R"(XEDADRV_Call\(case \d+ of seed 1: [^)]+\) left a heap of the process's failing its )"
                                  R"(validation: a block of it was written past its end)"},
    {"ReviewDllDirectorySet", R"(IniXEDADrvLib\(\): the DLL directory was "" before and "[^"]+\\bin" after)"},
    {"ReviewThreadErrorModeSet", R"(IniXEDADrvLib\(\): the thread's error mode was 0x0 before and 0x3 after)"},
    {"ReviewAffinitySet", R"(IniXEDADrvLib\(\): the process's processor affinity was 0x[0-9a-f]+ before and 0x1 after)"},
    {"ReviewSignalHandlerKept", R"(IniXEDADrvLib\(\): the C runtime's handler of SIGFPE was the default before and a )"
                                R"(function in XEDA_Broken_ReviewSignalHandlerKept\.dll\+0x[0-9a-f]+ after)"},
    {"ReviewStdoutBinary", R"(IniXEDADrvLib\(\): the C runtime's mode of standard output was text \(0x4000\) before )"
                           R"(and binary \(0x8000\) after)"},
    // The handle's number is reused by the pipe, or, where the process's handles lie otherwise,
    // left closed: either way the output is gone.
    {"ReviewStdoutReplacedByPipe", R"(XEDADRV_Call\(.*\): the standard output was 0x[0-9a-f]+ before and )"
                                   R"(0x[0-9a-f]+(, another object,| \(closed\)) after)"},
    {"ReviewEchoWithControls", R"(XEDADRV_Call\(.*\): the result is not a result document: at character \d+: a )"
                               R"(character that XML allows nowhere \(0x[01][0-9a-f]\))"},
    {"DeepFramesAcrossCallback", R"(XEDADRV_Call\(a plain instruction\): one level of calls took [0-9]+ bytes of )"
                                 R"(stack from the entry point to its callback; callbacks nested 64 deep take )"},
};

// The text of the report's finding line "<severity> <ID>: <text>" after "<ID>: ".
std::string FindingLineText(const std::string& output, const std::string& id)
{
    size_t nStart = output.find(" " + id + ": ");
    if (nStart == std::string::npos)
        return "";
    nStart += id.size() + 3;
    return output.substr(nStart, output.find('\n', nStart) - nStart);
}

// One DLL to test. It points into one of the tables above, which live as long as the program, so
// copies made by gtest stay valid.
struct BrokenDriver
{
    // The file name without its ".dll"; it also serves as the test's name.
    std::string driver;
    const BrokenKind* pKind;
    bool bNeedsProcessor;
};

// The array is taken by reference to keep its length in the type, so the loop needs no count, and
// to let the results point at the caller's own rows. The array must outlive the returned list.
template <size_t cKinds>
std::vector<BrokenDriver> BrokenDrivers(const BrokenKind (&aKinds)[cKinds], bool bNeedsProcessor)
{
    std::vector<BrokenDriver> drivers;
    // The loop variable has to be a reference: its address is stored, and the address of a copy
    // would dangle after the round.
    for (const BrokenKind& kind : aKinds)
    {
        std::string driver = std::string("XEDA_Broken_") + kind.szKind;
        // Two separate tests rather than an else, since a row with c_both gives two drivers, the
        // plain name first and then the one with "_msvc".
        if (kind.nBuilds & c_gxx)
            drivers.push_back({driver, &kind, bNeedsProcessor});
        if (kind.nBuilds & c_msvc)
            drivers.push_back({driver + "_msvc", &kind, bNeedsProcessor});
    }
    return drivers;
}

// gtest finds this by the argument's namespace and prints the driver's name in its messages;
// without it the parameter would appear as raw bytes.
void PrintTo(const BrokenDriver& broken, std::ostream* pStream)
{
    *pStream << broken.driver;
}

// Holds no state of its own. It exists to be instantiated twice, once from each table, over the
// same test body.
class BrokenDriverTest : public ::testing::TestWithParam<BrokenDriver>
{
};

// gtest accepts letters, digits and underscores here and wants each name once per instantiation.
// The "_msvc" ending keeps the two builds of a kind apart.
std::string BrokenDriverName(const ::testing::TestParamInfo<BrokenDriver>& info)
{
    return info.param.driver;
}

INSTANTIATE_TEST_SUITE_P(Drivers, BrokenDriverTest, ::testing::ValuesIn(BrokenDrivers(c_aBrokenKinds, false)),
                         BrokenDriverName);
// The prefix of its own lets a gtest filter choose or leave out the processor faults as a group.
INSTANTIATE_TEST_SUITE_P(ProcessorFaults, BrokenDriverTest,
                         ::testing::ValuesIn(BrokenDrivers(c_aProcessorFaultKinds, true)), BrokenDriverName);

TEST_P(BrokenDriverTest, IsFlaggedWithItsIdAndNoOtherError)
{
    if (GetParam().bNeedsProcessor && getenv("XEDA_EMULATED_CPU"))
        GTEST_SKIP() << "the emulated processor does not raise this fault as a processor does";
    const BrokenKind& kind = *GetParam().pKind;
    CheckRun run = RunXedacheck({"--quick", "--hang-ms", "2000", BinPath(GetParam().driver + ".dll")});
    std::set<std::string> expectedErrors;
    if (std::string(kind.szSeverity) == "error")
        expectedErrors.insert(kind.szId);
    if (kind.szAlsoId)
        expectedErrors.insert(kind.szAlsoId);
    EXPECT_EQ(Flagged(run.output, "error"), expectedErrors) << run.output;
    EXPECT_EQ(Flagged(run.output, kind.szSeverity).count(kind.szId), 1u) << run.output;
    if (kind.bNoWarning)
    {
        EXPECT_TRUE(Flagged(run.output, "warning").empty()) << run.output;
    }
    EXPECT_EQ(run.dwExitCode, kind.dwExitCode) << run.output;
    for (const FindingText& text : c_aFindingTexts)
        if (std::string(text.szKind) == kind.szKind)
        {
            EXPECT_TRUE(std::regex_search(FindingLineText(run.output, text.szId ? text.szId : kind.szId),
                                          std::regex(text.szPattern),
                                          std::regex_constants::match_continuous))
                << text.szPattern << "\n" << run.output;
        }
    if (kind.dwExitCode == 0)
    {
        EXPECT_EQ(LastLine(run.output), "xedacheck: PASS") << run.output;
    }
    else
    {
        EXPECT_EQ(LastLine(run.output).rfind("xedacheck: FAIL (", 0), 0u) << run.output;
    }
}

// ---------------------------------------------------------------------------------------------
// The validator's numbers while a driver has set a decimal comma in the C runtime that it shares
// with the validator (msvcrt.dll): the CrtLocale driver sets it in IniXEDADrvLib, whose time goes
// to the validator before its state is put back.

TEST(XedacheckLocale, TimesKeepTheirPointWhileTheDriverHasSetADecimalComma)
{
    std::string previous = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "German"), nullptr);
    char szPrinted[16];
    snprintf(szPrinted, sizeof szPrinted, "%.1f", 3.5);
    TextChannel channel;
    channel.Returned(3.718, true);
    channel.Returned(12.5, false);
    setlocale(LC_ALL, previous.c_str());
    ASSERT_STREQ(szPrinted, "3,5") << "the locale that the driver sets has no decimal comma";
    EXPECT_EQ(channel.Text(), "end 3.7180 cold\nend 12.5000\n");

    const std::regex c_timing(R"(\ncalls: [1-9]\d*, median \d+\.\d{3} ms, 99th percentile \d+\.\d{3} ms, )"
                              R"(slowest \d+\.\d{3} ms \([^\n]+\)\nfirst calls after IniXEDADrvLib: [1-9]\d*, )"
                              R"(slowest \d+\.\d{3} ms \()");
    for (const char* szDriver : {"XEDA_Broken_CrtLocale", "XEDA_Broken_CrtLocale_msvc"})
    {
        CheckRun run = RunXedacheck({"--quick", "--hang-ms", "2000", BinPath(std::string(szDriver) + ".dll")});
        EXPECT_TRUE(std::regex_search(run.output, c_timing)) << szDriver << "\n" << run.output;
        for (const char* szGroup : {"file", "order", "inputs", "growth"})
            EXPECT_TRUE(std::regex_search(run.output, std::regex(std::string(R"(\n  group )") + szGroup +
                                                                 R"( +\d+\.\d s  done\n)")))
                << szDriver << ": group " << szGroup << "\n" << run.output;
    }
}

// ---------------------------------------------------------------------------------------------
// The result document: the validator's reader of Invoke results, on the forms that the guide
// gives and on the faults that a driver's formatting makes.

TEST(XedacheckResultDocument, GuidesFormsPassAndEachFaultIsNamedWhereItIs)
{
    const std::string c_begin = "<XEDA_RET>\n\t<boolVal val=\"true\" name=\"SUCCESS\"/>\n\t<stringVal val=\"";
    const std::string c_end = "\" name=\"result\"/>\n</XEDA_RET>";
    const std::string c_outcome = "<boolVal val=\"true\" name=\"SUCCESS\"/>";
    const std::string c_badReference = "a reference to a character that XML allows nowhere";
    struct Case
    {
        std::string text;
        std::string problem; // "" for a result of the form
    };
    const Case c_aCases[] = {
        {c_begin + "Pong" + c_end, ""},
        {"<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\"no\" name=\"error\"/>\n</XEDA_RET>",
         ""},
        {"<?xml version=\"1.0\"?><!-- a result --><XEDA_RET><boolVal name='SUCCESS' val='true'></boolVal>"
         "<![CDATA[<raw & text>]]></XEDA_RET>\n",
         ""},
        {c_begin + "&amp;&lt;&gt;&quot;&apos;&#60;&#x3c;&#9;&#10;&#xD;&#x10FFFF;\t\r\n\x7f\xc3\xa9" + c_end, ""},
        {"<?xml version=\"1.0\"?><?xml-stylesheet href=\"a\"?><XEDA_RET>" + c_outcome +
         "<!-- - a - -->]]</XEDA_RET>",
         ""},
        // XML's characters: none below 0x20 but tab, CR and LF, raw or referred to, anywhere.
        {c_begin + "a\x01\x1b" + c_end, "at character 67: a character that XML allows nowhere (0x01)"},
        {"<XEDA_RET>" + c_outcome + "\x1b</XEDA_RET>", "at character 46: a character that XML allows nowhere (0x1b)"},
        {"<XEDA_RET>" + c_outcome + "<![CDATA[\x02]]></XEDA_RET>",
         "at character 55: a character that XML allows nowhere (0x02)"},
        {"<XEDA_RET><!-- \x7f\x08 -->" + c_outcome + "</XEDA_RET>",
         "at character 16: a character that XML allows nowhere (0x08)"},
        {c_begin + "&#1;" + c_end, "at character 66: " + c_badReference},
        {c_begin + "&#x1b;" + c_end, "at character 66: " + c_badReference},
        {c_begin + "a&#xD800;" + c_end, "at character 67: " + c_badReference},
        {c_begin + "&#xFFFE;" + c_end, "at character 66: " + c_badReference},
        {c_begin + "&#99999999999999999999;" + c_end, "at character 66: " + c_badReference},
        // Comments, text and the declaration as XML has them.
        {"<XEDA_RET><!-- a -- b -->" + c_outcome + "</XEDA_RET>", "at character 17: '--' inside a comment"},
        {"<!-- a ---><XEDA_RET>" + c_outcome + "</XEDA_RET>", "at character 7: '--' inside a comment"},
        {"<XEDA_RET>" + c_outcome + "a]]>b</XEDA_RET>", "at character 47: ']]>' in text (write ]]&gt;)"},
        {" <?xml version=\"1.0\"?><XEDA_RET>" + c_outcome + "</XEDA_RET>",
         "at character 1: an XML declaration that is not at the document's start"},
        {"<XEDA_RET><?XML version=\"1.0\"?>" + c_outcome + "</XEDA_RET>",
         "at character 10: an XML declaration that is not at the document's start"},
        {c_begin + "<XEDACHECK/>" + c_end, "at character 66: a '<' in an attribute's value (write &lt;)"},
        {c_begin + "a & b" + c_end, "at character 69: an '&' that begins no reference (write &amp;)"},
        {c_begin + "&#;" + c_end, "at character 68: a character reference that is not a number and ';'"},
        {c_begin + "a\" val=\"c" + c_end, "at character 75: an attribute given twice"},
        {"<XEDA_RET><boolVal val=\"true\" name=\"SUCCESS\"/>", "at character 46: the element XEDA_RET is not closed"},
        {"<XEDA_RET><boolVal val=\"true\" name=\"SUCCESS\"/></XEDA>",
         "at character 52: the element XEDA_RET is closed by another end tag"},
        {"<XEDA_RET><boolVal val=true name=\"SUCCESS\"/></XEDA_RET>", "at character 23: an attribute's value without quotes"},
        {"<XEDA_RET><boolVal val=\"true\"name=\"SUCCESS\"/></XEDA_RET>", "at character 29: no space before an attribute"},
        {"<XEDA_RET/><XEDA_RET/>", "at character 11: text after the document's element"},
        {"Pong", "at character 0: the document does not begin with an element"},
        {"<Result><boolVal val=\"true\" name=\"SUCCESS\"/></Result>", "the document's element is Result, not XEDA_RET"},
        {"<XEDA_RET><stringVal val=\"Pong\" name=\"result\"/></XEDA_RET>",
         "the first element inside XEDA_RET is not <boolVal ... name=\"SUCCESS\"/>"},
        {"<XEDA_RET><boolVal val=\"yes\" name=\"SUCCESS\"/></XEDA_RET>",
         "the outcome's val is \"yes\", neither \"true\" nor \"false\""},
        {"<XEDA_RET>" + std::string(100, '<'), "at character 11: a name is missing"},
    };
    for (const Case& c : c_aCases)
        EXPECT_EQ(ResultDocumentProblem(c.text), c.problem) << c.text;
    // Nesting without end is refused at a bound, not by the reader's stack.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    EXPECT_EQ(ResultDocumentProblem(deep), "at character 192: elements nested deeper than a result's form");
}

// ---------------------------------------------------------------------------------------------
// Clean drivers: no error and no warning across 20 seeds at the standard level. The test
// driver runs in its clean mode, which the variable turns on in the validator's group processes.

class CleanDriverTest : public ::testing::TestWithParam<const char*>
{
};

INSTANTIATE_TEST_SUITE_P(Drivers, CleanDriverTest,
                         ::testing::Values("XEDA_Sample", "XEDA_Sample_msvc", "XEDA_Template", "XEDA_Template_msvc",
                                           "XEDA_TestDriver", "XEDA_TestDriver_msvc",
                                           // Unusual but allowed: built from the broken drivers' source.
                                           "XEDA_Broken_PerThreadResults", "XEDA_Broken_PerThreadResults_msvc",
                                           "XEDA_Broken_WarmingCache", "XEDA_Broken_WarmingCache_msvc",
                                           // a worker thread that Init starts and Clean stops and waits for
                                           "XEDA_Broken_WorkerJoinedInClean", "XEDA_Broken_WorkerJoinedInClean_msvc",
                                           // The unusual but allowed: COM and floating-point state
                                           // changed and put back within a call, a refused
                                           // callback answered with an error, COM on a worker of
                                           // the driver's own from Init to Clean, a callback
                                           // from every entry point, the unload's Clean too.
                                           "XEDA_Broken_AllowedComInCall", "XEDA_Broken_AllowedComInCall_msvc",
                                           "XEDA_Broken_AllowedFloatRestored", "XEDA_Broken_AllowedFloatRestored_msvc",
                                           "XEDA_Broken_AllowedCallbackRefusal",
                                           "XEDA_Broken_AllowedCallbackRefusal_msvc",
                                           "XEDA_Broken_AllowedComOnOwnThread",
                                           "XEDA_Broken_AllowedComOnOwnThread_msvc",
                                           "XEDA_Broken_AllowedCallbackEverywhere",
                                           "XEDA_Broken_AllowedCallbackEverywhere_msvc",
                                           // a heap per session, more heaps than a short list holds
                                           "XEDA_Broken_ReviewManySessionHeaps"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

TEST_P(CleanDriverTest, PassesWithoutErrorOrWarningAcrossTwentySeeds)
{
    // Set for all six drivers, though it is meant for the test driver. RunXedacheck has no fatal
    // checks, so the line that removes the variable is reached after a failed run too, and later
    // tests start without it.
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_CLEAN", "1");
    CheckRun run = RunXedacheck({"--seeds", "20", BinPath(std::string(GetParam()) + ".dll")});
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_CLEAN", nullptr);
    EXPECT_EQ(run.dwExitCode, 0u) << run.output;
    EXPECT_TRUE(Flagged(run.output, "error").empty()) << run.output;
    EXPECT_TRUE(Flagged(run.output, "warning").empty()) << run.output;
    // A check that did not run reports no finding either, so an empty list of errors is not
    // enough: the report must not speak of skipped checks.
    EXPECT_EQ(run.output.find("skipped "), std::string::npos) << run.output;
    EXPECT_EQ(LastLine(run.output), "xedacheck: PASS") << run.output;
}

// ---------------------------------------------------------------------------------------------
// The command line, the reports and the exit codes.

// A driver that ends the validator's process that started its group, with exit code 0: the
// program that was started still gives no verdict but a failure.
TEST(XedacheckCommandLine, ADriverThatEndsTheValidatorsProcessNeverGetsExitCodeZero)
{
    for (const char* szDriver : {"XEDA_Broken_KillsParent", "XEDA_Broken_KillsParent_msvc"})
    {
        CheckRun run = RunXedacheck({"--quick", BinPath(std::string(szDriver) + ".dll")});
        EXPECT_EQ(run.dwExitCode, 2u) << run.output;
        EXPECT_EQ(LastLine(run.output).rfind("xedacheck: FAIL (the validator's process ended with exit code 0 (0x0) "
                                             "before its verdict: a driver may have ended it)",
                                             0),
                  0u)
            << run.output;
    }
}

TEST(XedacheckCommandLine, UsageErrorsAndDriversThatCannotBeLoadedNeverPass)
{
    std::string notADriver = BinPath("xedacheck_test_not_a_driver.dll");
    FILE* pFile = fopen(notADriver.c_str(), "w");
    ASSERT_NE(pFile, nullptr);
    fputs("not an image\n", pFile);
    fclose(pFile);

    // Exit code 3 is a usage error only; a driver that cannot be loaded is 4, with the reason.
    struct Case
    {
        std::vector<std::string> arguments;
        DWORD dwExitCode;
        std::string expected; // a part of the output
    };
    const Case c_aCases[] = {
        {{}, 3, "the path of the driver DLL is missing or empty"},
        {{""}, 3, "the path of the driver DLL is missing or empty"},
        {{"--bogus", BinPath("XEDA_Sample.dll")}, 3, "unknown option --bogus"},
        {{"--allow", "XC-FAULT-HANG", BinPath("XEDA_Sample.dll")}, 3, "only with a reason"},
        {{"--allow", "XC-FAULT-HANG=", BinPath("XEDA_Sample.dll")}, 3, "only with a reason"},
        {{"--allow", "XC-NO-SUCH-CHECK=because", BinPath("XEDA_Sample.dll")}, 3, "there is no check XC-NO-SUCH-CHECK"},
        {{"--seed", "x", BinPath("XEDA_Sample.dll")}, 3, "--seed x: a number is needed"},
        {{"--only", "nothing", BinPath("XEDA_Sample.dll")}, 3, "--only nothing: there is no group or check nothing"},
        {{"--only", "XC-NO-SUCH-CHECK", BinPath("XEDA_Sample.dll")}, 3, "there is no group or check XC-NO-SUCH-CHECK"},
        {{"--config", BinPath("xedacheck_test_no_such.cfg"), BinPath("XEDA_Sample.dll")}, 3,
         "--config " + BinPath("xedacheck_test_no_such.cfg") + ": the file cannot be read"},
        {{"--config", "", BinPath("XEDA_Sample.dll")}, 3, "--config names no file"},
        {{"--config", "a.cfg", "--config", "b.cfg", BinPath("XEDA_Sample.dll")}, 3, "one --config at a time: a.cfg and b.cfg"},
        {{BinPath("XEDA_Sample.dll"), BinPath("XEDA_Template.dll")}, 3, "one driver at a time"},
        {{BinPath("no_such_driver.dll")}, 4, "error   XC-FILE-FORMAT: the file cannot be read"},
        {{notADriver}, 4, "the driver cannot be loaded: it is not a Windows image (no MZ header)"},
        {{BinPath("xedacheck.exe")}, 4, "the driver cannot be loaded: it is a program, not a DLL"},
        {{BinPath("XEDA_Broken_X64.dll")}, 4,
         "the driver cannot be loaded: it is built for machine 0x8664, not for 32-bit x86 (0x014c)"},
        {{"--quick", BinPath("XEDA_Broken_ImportsMissingDll.dll")}, 4,
         "the driver cannot be loaded: it imports XEDA_MissingHelper.dll, which is found neither"},
    };
    for (const Case& c : c_aCases)
    {
        CheckRun run = RunXedacheck(c.arguments);
        SCOPED_TRACE(CommandLine(c.arguments));
        EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("PASS"), std::string::npos) << run.output;
    }
    DeleteFileA(notADriver.c_str());

    CheckRun help = RunXedacheck({"--help"});
    EXPECT_EQ(help.dwExitCode, 0u) << help.output;
    EXPECT_NE(help.output.find("3 a usage error, 4 a driver that cannot be loaded"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("--save-inputs DIR"), std::string::npos) << help.output;
    EXPECT_NE(help.output.find("the inputs group goes on with the next\ncase in a new process (50 times at the most, 5 "
                               "of them after hangs)"),
              std::string::npos)
        << help.output;
}

// The level's label says what ran: its name only where its counts are the level's own.
TEST(XedacheckCommandLine, LevelLabelSaysWhatRan)
{
    struct Case
    {
        std::vector<std::string> options;
        const char* szLabel;
    };
    const Case c_aCases[] = {
        {{"--quick"}, "(quick: 60 input cases per seed, 100 growth calls; seed 1)"},
        {{"--quick", "--growth-calls", "150"}, "(custom: 60 input cases per seed, 150 growth calls; seed 1)"},
        {{"--soak", "30"}, "(soak: 30 input cases per seed, 30 growth calls; seed 1)"},
        {{"--quick", "--case", "7"}, "(quick: 60 input cases per seed, 100 growth calls, case 7 alone; seed 1)"},
    };
    for (const Case& c : c_aCases)
    {
        std::vector<std::string> arguments = c.options;
        arguments.push_back(BinPath("XEDA_Sample.dll"));
        SCOPED_TRACE(CommandLine(arguments));
        CheckRun run = RunXedacheck(arguments);
        EXPECT_EQ(run.dwExitCode, 0u) << run.output;
        EXPECT_EQ(run.output.find("xedacheck: " + BinPath("XEDA_Sample.dll") + " " + c.szLabel + "\n"), 0u)
            << run.output;
    }
}

// The same driver without --allow is expected to end with 1 in the table of broken drivers; here
// the finding is still listed, but the exit code is 0.
TEST(XedacheckCommandLine, AllowedCheckIsListedWithItsReasonAndNoLongerFails)
{
    std::string driver = BinPath("XEDA_Broken_Illegal.dll");
    // The reason holds spaces and a semicolon. It has to reach the validator as part of one
    // argument and come back unchanged in the report.
    CheckRun run = RunXedacheck({"--quick", "--allow", "XC-FAULT-ILLEGAL=known; fixed in 2.1", driver});
    EXPECT_EQ(run.dwExitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("allowed XC-FAULT-ILLEGAL: known; fixed in 2.1 (it would have failed)"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(LastLine(run.output), "xedacheck: PASS") << run.output;
}

TEST(XedacheckCommandLine, StrictTurnsWarningsAndSkippedChecksIntoFailures)
{
    struct Case
    {
        const char* szDriver;
        std::vector<std::string> options;
        DWORD dwExitCode;
        const char* szLastLine; // its beginning
    };
    const Case c_aCases[] = {
        {"XEDA_Broken_ImportsMessageBox", {"--quick"}, 0, "xedacheck: PASS"},
        {"XEDA_Broken_ImportsMessageBox", {"--quick", "--strict"}, 1, "xedacheck: FAIL (0 errors, 1 warnings)"},
        // A hang ends the order group early: its other checks did not run.
        {"XEDA_Broken_Hang", {"--quick", "--hang-ms", "2000"}, 1, "xedacheck: FAIL (1 errors, 0 warnings)"},
        {"XEDA_Broken_Hang",
         {"--quick", "--hang-ms", "2000", "--strict", "--allow", "XC-FAULT-HANG=under investigation"},
         1,
         "xedacheck: FAIL (0 errors, 0 warnings)"},
        // Without --strict the checks that did not run keep the run from failing, never from
        // being told.
        {"XEDA_Broken_Hang",
         {"--quick", "--hang-ms", "2000", "--allow", "XC-FAULT-HANG=under investigation"},
         0,
         "xedacheck: INCOMPLETE ("},
    };
    for (const Case& c : c_aCases)
    {
        std::vector<std::string> arguments = WithDriver(c.options, c.szDriver);
        SCOPED_TRACE(CommandLine(arguments));
        CheckRun run = RunXedacheck(arguments);
        EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.output;
        EXPECT_EQ(LastLine(run.output).rfind(c.szLastLine, 0), 0u) << run.output;
    }
}

TEST(XedacheckCommandLine, DriverThatEndsTheProcessWhileItLoadsIsNoFindingButExitCode2)
{
    CheckRun run = RunXedacheck({"--quick", BinPath("XEDA_Broken_ExitAtLoad.dll")});
    // Code 2 is kept apart from 1, for findings, and 3, for unusable input. The 9 in the next
    // check is the exit code of the process the driver ended, not the validator's.
    EXPECT_EQ(run.dwExitCode, 2u) << run.output;
    EXPECT_NE(run.output.find("loading the driver ended the process with exit code 9"), std::string::npos) << run.output;
    // The verdict is FAIL although both counts are 0, so a reader of the report must not infer a
    // pass from the counts.
    EXPECT_EQ(LastLine(run.output), "xedacheck: FAIL (0 errors, 0 warnings)") << run.output;
}

TEST(XedacheckCommandLine, InProcessRunFindsTheSameFault)
{
    CheckRun run = RunXedacheck({"--quick", "--in-process", BinPath("XEDA_Broken_Illegal_msvc.dll")});
    EXPECT_EQ(run.dwExitCode, 1u) << run.output;
    // The whole set is compared: one ID and no second error, as the table expects of this DLL when
    // --in-process is not given.
    EXPECT_EQ(Flagged(run.output, "error"), std::set<std::string>{"XC-FAULT-ILLEGAL"}) << run.output;
}

TEST(XedacheckCommandLine, FindingOfAnInputCaseIsReplayedByItsSeedAndCase)
{
    // The test driver echoes an unknown instruction after a prefix, so the longest instruction
    // gives a result longer than a reply carries.
    std::string driver = BinPath("XEDA_TestDriver.dll");
    CheckRun run = RunXedacheck({"--quick", "--seed", "4", driver});
    size_t nCase = run.output.find("error   XC-RESULT-TOO-LONG: XEDADRV_Call(case ");
    ASSERT_NE(nCase, std::string::npos) << run.output;
    unsigned nCaseNumber = 0, nSeed = 0;
    ASSERT_EQ(sscanf(run.output.c_str() + nCase, "error   XC-RESULT-TOO-LONG: XEDADRV_Call(case %u of seed %u", &nCaseNumber,
                     &nSeed),
              2)
        << run.output;
    EXPECT_EQ(nSeed, 4u);

    // The report gives the case's command, and that command replays it.
    std::vector<std::string> command = {"--seed", "4", "--case", std::to_string(nCaseNumber), "--hang-ms", "5000", driver};
    std::vector<std::string> printed = command;
    printed.insert(printed.begin(), "xedacheck.exe");
    size_t nListed = run.output.find("\n  seed 4, case " + std::to_string(nCaseNumber) + ": ");
    ASSERT_NE(nListed, std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("\n    replay: " + CommandLine(printed) + "\n", nListed), run.output.find('\n', nListed + 1))
        << run.output;
    CheckRun replay = RunXedacheck(command);
    std::string finding = run.output.substr(nCase, run.output.find(" characters", nCase) - nCase);
    EXPECT_NE(replay.output.find(finding), std::string::npos) << finding << "\n" << replay.output;
    size_t nTiming = replay.output.find("\ncalls: ");
    ASSERT_NE(nTiming, std::string::npos) << replay.output;
    unsigned cCalls = 0;
    double dMedian = -1, dP99 = -1, dSlowest = -1;
    EXPECT_EQ(sscanf(replay.output.c_str() + nTiming, "\ncalls: %u, median %lf ms, 99th percentile %lf ms, slowest %lf ms (",
                     &cCalls, &dMedian, &dP99, &dSlowest),
              4)
        << replay.output;
    EXPECT_EQ(cCalls, 2u) << "Init and Clean\n" << replay.output;
    EXPECT_TRUE(dMedian <= dP99 && dP99 <= dSlowest) << replay.output;
    // The case is the first call after Init, timed apart.
    std::string cold = "\nfirst calls after IniXEDADrvLib: 1, slowest ";
    size_t nCold = replay.output.find(cold);
    ASSERT_NE(nCold, std::string::npos) << replay.output;
    std::string coldLine = replay.output.substr(nCold + 1, replay.output.find('\n', nCold + 1) - nCold - 1);
    EXPECT_NE(coldLine.find(" ms (XEDADRV_Call(case " + std::to_string(nCaseNumber) + " of seed 4: "), std::string::npos)
        << replay.output;
}

// A heap damaged by a call is the finding of that call's input case: the driver overruns its
// block only on an instruction longer than the block's 512 bytes, each case that damaged the
// heap is one of those, and its replay alone finds the damage again.
TEST(XedacheckMemory, HeapDamageIsTheFindingOfTheCaseThatMadeItAndReplaysAlone)
{
    for (const char* szDriver : {"XEDA_Broken_HeapOverrun", "XEDA_Broken_HeapOverrun_msvc"})
    {
        SCOPED_TRACE(szDriver);
        std::string driver = BinPath(std::string(szDriver) + ".dll");
        CheckRun run = RunXedacheck({"--quick", "--hang-ms", "2000", driver});
        std::regex failing(R"(\n  seed 1, case (\d+): XEDADRV_Call\(case \1 of seed 1: [^\n]* failing its validation[^\n]*\n)"
                           R"(    replay: [^\n]*\n    input: XEDADRV_Call, a text of (\d+) bytes)");
        std::vector<std::string> cases;
        for (std::sregex_iterator it(run.output.begin(), run.output.end(), failing), end; it != end; ++it)
        {
            cases.push_back((*it)[1]);
            EXPECT_GT(std::stoul((*it)[2]), 512u) << (*it)[0];
        }
        ASSERT_FALSE(cases.empty()) << run.output;
        EXPECT_EQ(Occurrences(run.output, "\n  seed 1, case "), cases.size()) << run.output;

        CheckRun replay = RunXedacheck({"--seed", "1", "--case", cases.front(), "--hang-ms", "2000", driver});
        EXPECT_EQ(Flagged(replay.output, "error"), std::set<std::string>{"XC-MEMORY-HEAP"}) << replay.output;
        EXPECT_NE(replay.output.find(" XC-MEMORY-HEAP: XEDADRV_Call(case " + cases.front() + " of seed 1: "),
                  std::string::npos)
            << replay.output;
    }
}

// ---------------------------------------------------------------------------------------------
// --config: the options in a file of the author's project.

// The file gives what the command line gives: the same report, and the same JUnit XML. Its paths
// are relative to its folder, its values are texts as they stand (no format, no quotes taken
// off), and comments, blank lines, white space around a line and CR LF line ends are left out.
TEST(XedacheckConfig, FileGivesTheSameReportAsTheCommandLine)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    std::string driver = folder.File("XEDA_Broken_ImportsMessageBox.dll");
    ASSERT_TRUE(CopyFileA(BinPath("XEDA_Broken_ImportsMessageBox.dll").c_str(), driver.c_str(), TRUE));
    const std::string reason = "the \"setup\" dialog, shown only by hand (100%s%n of the time)";
    WriteText(folder.File("xedacheck.cfg"), "# The options of the driver's build\r\n"
                                            "\r\n"
                                            "--quick\r\n"
                                            "  --strict  \r\n"
                                            "--allow XC-FILE-SERVICE-UI=" + reason + "\r\n"
                                            "--junit from_file.xml\n"
                                            "\t# the driver, beside this file\n"
                                            "XEDA_Broken_ImportsMessageBox.dll\n");

    CheckRun fromFile = RunXedacheck({"--config", folder.File("xedacheck.cfg")});
    CheckRun fromCommandLine = RunXedacheck({"--quick", "--strict", "--allow", "XC-FILE-SERVICE-UI=" + reason, "--junit",
                                             folder.File("from_command_line.xml"), driver});
    EXPECT_EQ(fromFile.dwExitCode, 0u) << fromFile.output;
    EXPECT_EQ(fromCommandLine.dwExitCode, 0u) << fromCommandLine.output;
    EXPECT_EQ(LineStarting(fromFile.output, "xedacheck: "),
              "xedacheck: " + driver + " (quick: 60 input cases per seed, 100 growth calls; seed 1, strict)")
        << fromFile.output;
    EXPECT_NE(fromFile.output.find("allowed XC-FILE-SERVICE-UI: " + reason + " (it would have failed)\n"), std::string::npos)
        << fromFile.output;
    EXPECT_EQ(LastLine(fromFile.output), "xedacheck: PASS") << fromFile.output;
    EXPECT_EQ(WithoutTimes(fromFile.output), WithoutTimes(fromCommandLine.output));

    std::string xml = ReadText(folder.File("from_file.xml"));
    EXPECT_NE(xml.find("<skipped message=\"allowed: the &quot;setup&quot; dialog"), std::string::npos) << xml;
    EXPECT_EQ(xml, ReadText(folder.File("from_command_line.xml")));
}

// The command line adds to the file's options, and wins where both give a value.
TEST(XedacheckConfig, CommandLineAddsToTheFileAndWins)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    WriteText(folder.File("xedacheck.cfg"), "--quick\n--seed 4\n--allow XC-FILE-SERVICE-UI=from the file\n"
                                            "--allow XC-FAULT-SLOW=a slow device\nno_such_driver.dll\n");
    CheckRun run = RunXedacheck({"--config", folder.File("xedacheck.cfg"), "--seed", "7", "--allow",
                                 "XC-FILE-SERVICE-UI=from the command line", "--soak", "30",
                                 BinPath("XEDA_Broken_ImportsMessageBox.dll")});
    EXPECT_EQ(run.dwExitCode, 0u) << run.output;
    EXPECT_EQ(LineStarting(run.output, "xedacheck: "), "xedacheck: " + BinPath("XEDA_Broken_ImportsMessageBox.dll") +
                                                           " (soak: 30 input cases per seed, 30 growth calls; seed 7)")
        << run.output;
    EXPECT_NE(run.output.find("allowed XC-FILE-SERVICE-UI: from the command line (it would have failed)\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("allowed XC-FAULT-SLOW: a slow device\n"), std::string::npos) << run.output;
}

// A line that the command line would refuse is a usage error that names the file and the line.
TEST(XedacheckConfig, BadLineIsAUsageErrorNamingFileAndLine)
{
    TempFolder folder;
    ASSERT_FALSE(folder.Path().empty());
    struct Case
    {
        const char* szText;
        const char* szProblem; // after "<file>:"
    };
    const Case c_aCases[] = {
        {"--quick\n--bogus\n", "2: unknown option --bogus"},
        {"# a comment\n\n--strict yes\n", "3: --strict takes no value"},
        {"--seed\n", "1: --seed needs a value"},
        {"--seed x\n", "1: --seed x: a number is needed"},
        {"--allow XC-FAULT-HANG\n", "1: --allow XC-FAULT-HANG: a check is switched off only with a reason"},
        {"--only nothing\n", "1: --only nothing: there is no group or check nothing"},
        {"--config other.cfg\n", "1: --config is given on the command line only"},
        {"--child inputs\n", "1: --child is given on the command line only"},
        {"a.dll\r\n\r\nb.dll\r\n", "3: one driver at a time"},
    };
    std::string config = folder.File("xedacheck.cfg");
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szText);
        WriteText(config, c.szText);
        CheckRun run = RunXedacheck({"--config", config, BinPath("XEDA_Sample.dll")});
        EXPECT_EQ(run.dwExitCode, 3u) << run.output;
        EXPECT_EQ(run.output.find("xedacheck: " + config + ":" + c.szProblem), 0u) << run.output;
        EXPECT_EQ(run.output.find("PASS"), std::string::npos) << run.output;
    }
}

// ---------------------------------------------------------------------------------------------
// --only: the named groups, or the groups that decide the named checks, and only those checks.

TEST(XedacheckOnly, DecidesOnlyTheSelectedChecks)
{
    struct Case
    {
        std::vector<std::string> only;
        DWORD dwExitCode;
        std::set<std::string> errors;
        const char* aszGroups[4]; // file, order, inputs, growth: how each group's line ends
        const char* szSelected;   // the end of the report's first line
    };
    // The driver's one defect is an illegal instruction, which the inputs group meets. The file
    // group reads the image in every run (whether the driver can be loaded at all depends on
    // it), but its checks are decided only where they are selected.
    const Case c_aCases[] = {
        {{"order"}, 0, {}, {"not selected", "done", "not selected", "not selected"}, "; only order)"},
        {{"XC-FAULT-ILLEGAL"},
         1,
         {"XC-FAULT-ILLEGAL"},
         {"not selected", "not selected", "done", "not selected"},
         "; only XC-FAULT-ILLEGAL)"},
        {{"XC-FAULT-HANG"}, 0, {}, {"not selected", "not selected", "done", "not selected"}, "; only XC-FAULT-HANG)"},
        {{"order", "XC-FAULT-ILLEGAL"},
         1,
         {"XC-FAULT-ILLEGAL"},
         {"not selected", "done", "done", "not selected"},
         "; only XC-FAULT-ILLEGAL, order)"},
    };
    const char* const c_aszGroupNames[] = {"file", "order", "inputs", "growth"};
    for (const Case& c : c_aCases)
    {
        std::vector<std::string> arguments = {"--quick"};
        for (const std::string& name : c.only)
            arguments.insert(arguments.end(), {"--only", name});
        arguments.push_back(BinPath("XEDA_Broken_Illegal.dll"));
        SCOPED_TRACE(CommandLine(arguments));
        CheckRun run = RunXedacheck(arguments);
        EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.output;
        EXPECT_EQ(Flagged(run.output, "error"), c.errors) << run.output;
        std::string firstLine = LineStarting(run.output, "xedacheck: ");
        EXPECT_EQ(firstLine.substr(firstLine.size() - strlen(c.szSelected)), c.szSelected) << run.output;
        for (size_t i = 0; i < 4; ++i)
        {
            std::string line = LineStarting(run.output, std::string("  group ") + c_aszGroupNames[i] + " ");
            std::string end = c.aszGroups[i];
            EXPECT_TRUE(line.size() > end.size() && line.compare(line.size() - end.size(), end.size(), end) == 0)
                << "expected to end in \"" << end << "\": " << line;
        }
        // The checks that were not decided are named on one line.
        std::string notSelected = LineStarting(run.output, "not selected ");
        auto named = [&c](const char* szName) { return std::find(c.only.begin(), c.only.end(), szName) != c.only.end(); };
        EXPECT_EQ(notSelected.find("XC-FAULT-ILLEGAL") == std::string::npos, named("XC-FAULT-ILLEGAL")) << run.output;
        EXPECT_EQ(notSelected.find("XC-ORDER-RELOAD") == std::string::npos, named("order")) << run.output;
        EXPECT_NE(notSelected.find("XC-FILE-FORMAT, "), std::string::npos) << run.output;
        EXPECT_NE(notSelected.find("XC-GROWTH-HANDLES, "), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("skipped "), std::string::npos) << run.output;
        EXPECT_EQ(LastLine(run.output), c.dwExitCode == 0 ? "xedacheck: PASS" : "xedacheck: FAIL (1 errors, 0 warnings)")
            << run.output;
    }
}

// A selected check that could not run is skipped, as without --only, and fails a strict run;
// the checks that were not selected count for neither.
TEST(XedacheckOnly, StrictStillFailsOnASelectedCheckThatWasSkipped)
{
    // The hang ends the order group at its first call.
    struct Case
    {
        std::vector<std::string> options;
        DWORD dwExitCode;
        const char* szLastLine;
    };
    const Case c_aCases[] = {
        {{}, 0, "xedacheck: INCOMPLETE (1 checks skipped; --strict fails on them)"},
        {{"--strict"}, 1, "xedacheck: FAIL (0 errors, 0 warnings)"},
    };
    for (const Case& c : c_aCases)
    {
        std::vector<std::string> arguments = {"--quick", "--hang-ms", "2000", "--only", "XC-ORDER-RELOAD"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(BinPath("XEDA_Broken_Hang.dll"));
        SCOPED_TRACE(CommandLine(arguments));
        CheckRun run = RunXedacheck(arguments);
        EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.output;
        EXPECT_EQ(LineStarting(run.output, "skipped "),
                  "skipped XC-ORDER-RELOAD: the order group ended early: XEDADRV_Call(a plain instruction) did not "
                  "return within 2000 ms")
            << run.output;
        EXPECT_EQ(LastLine(run.output), c.szLastLine) << run.output;
    }
}

TEST(XedacheckOnly, JsonAndJunitShowTheChecksNotSelected)
{
    ReportsRun reports = RunWithReports("xedacheck_test_only.xml", {"--quick", "--only", "XC-FAULT-ILLEGAL", "--only",
                                                                    "file", BinPath("XEDA_Broken_Illegal.dll")});
    const CheckRun& run = reports.run;
    EXPECT_EQ(run.dwExitCode, 1u) << run.output;
    ExpectParts(run.output, {
        "\"only\": [\"XC-FAULT-ILLEGAL\", \"file\"],\n",
        JsonCheck("XC-FAULT-ILLEGAL", "error", "inputs", "faults", "failed") + ", \"finding\": ",
        JsonCheck("XC-FILE-FORMAT", "error", "file", "the-file", "passed") + "}",
        JsonCheck("XC-FAULT-HANG", "error", "inputs", "faults", "not-selected") + "}",
        JsonCheck("XC-ORDER-RELOAD", "error", "order", "order-of-calls", "not-selected") + "}",
    });
    // The 5 checks of the file group and the one of the inputs group are decided.
    size_t cChecks = Occurrences(run.output, "{\"id\": ");
    size_t cNotSelected = Occurrences(run.output, "\"outcome\": \"not-selected\"");
    EXPECT_EQ(cNotSelected, cChecks - 6) << run.output;
    EXPECT_NE(run.output.find("\"not_selected\": " + std::to_string(cNotSelected) +
                              ",\n  \"errors\": 1,\n  \"warnings\": 0,\n  \"skipped\": 0,\n  \"result\": \"FAIL\",\n"),
              std::string::npos)
        << run.output;

    const std::string& xml = reports.xml;
    EXPECT_NE(xml.find("tests=\"" + std::to_string(cChecks) + "\" failures=\"1\" errors=\"0\" skipped=\"" +
                       std::to_string(cNotSelected) + "\">"),
              std::string::npos)
        << xml;
    ExpectParts(xml, {
        "<testcase classname=\"xedacheck.inputs\" name=\"XC-FAULT-ILLEGAL\"><failure type=\"error\" message=\"",
        "<testcase classname=\"xedacheck.file\" name=\"XC-FILE-FORMAT\"></testcase>",
        "<testcase classname=\"xedacheck.inputs\" name=\"XC-FAULT-HANG\"><skipped message=\"not selected\"/></testcase>",
        "<testcase classname=\"xedacheck.growth\" name=\"XC-GROWTH-HANDLES\"><skipped message=\"not "
        "selected\"/></testcase>",
    });
}

// A validator copied alone, with no plus library beside it or beside the driver, has no client
// for the driver's callbacks: the callback checks are skipped with their reason, never passed.
TEST(XedacheckAlone, WithoutThePlusLibraryTheCallbackChecksAreSkippedNeverPassed)
{
    std::string root = TempPath("xedacheck_alone");
    std::string toolDir = root + "\\tool", driverDir = root + "\\driver";
    std::string tool = toolDir + "\\xedacheck.exe", driver = driverDir + "\\XEDA_Broken_CallbackReentry.dll";
    std::string plus = driverDir + "\\xeda_plus14.dll";
    ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(toolDir.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(driverDir.c_str(), nullptr));
    ASSERT_TRUE(CopyFileA(BinPath("xedacheck.exe").c_str(), tool.c_str(), TRUE));
    ASSERT_TRUE(CopyFileA(BinPath("XEDA_Broken_CallbackReentry.dll").c_str(), driver.c_str(), TRUE));

    const std::string skipped = "skipped XC-CALLBACK-OUTSIDE-CALL, XC-CALLBACK-THREAD, XC-CALLBACK-TOO-LONG, "
                                "XC-CALLBACK-LOOP, XC-CALLBACK-REENTRY, XC-CALLBACK-REFUSED, XC-CALLBACK-RECORD, XC-CALLBACK-STACK: no "
                                "scripted client: xeda_plus14.dll is found "
                                "neither beside xedacheck.exe nor beside the driver\n";
    struct Case
    {
        bool bPlusBesideDriver;
        std::vector<std::string> options;
        DWORD dwExitCode;
        std::string lastLine; // its beginning
        std::string expected; // a part of the output
    };
    const Case c_aCases[] = {
        {false, {"--quick"}, 0, "xedacheck: INCOMPLETE (8 checks skipped", skipped},
        {false, {"--quick", "--strict"}, 1, "xedacheck: FAIL (0 errors, 0 warnings)", skipped},
        // The plus library beside the driver serves when none is beside the validator.
        {true, {"--quick"}, 1, "xedacheck: FAIL (1 errors, 0 warnings)", "plus library: " + plus + "\n"},
    };
    for (const Case& c : c_aCases)
    {
        if (c.bPlusBesideDriver)
        {
            ASSERT_TRUE(CopyFileA(BinPath("xeda_plus14.dll").c_str(), plus.c_str(), TRUE));
        }
        std::vector<std::string> arguments = c.options;
        arguments.push_back(driver);
        SCOPED_TRACE(CommandLine(arguments));
        CheckRun run = RunProgram(tool, arguments);
        EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.output;
        EXPECT_EQ(LastLine(run.output).rfind(c.lastLine, 0), 0u) << run.output;
        EXPECT_NE(run.output.find(c.expected), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("PASS"), std::string::npos) << run.output;
        // The report's first lines name what is missing, or what serves.
        size_t nSecondLine = run.output.find('\n') + 1;
        EXPECT_EQ(run.output.compare(nSecondLine, 14, "plus library: "), 0) << run.output;
        if (c.bPlusBesideDriver)
        {
            EXPECT_EQ(Flagged(run.output, "error"), std::set<std::string>{"XC-CALLBACK-REENTRY"}) << run.output;
        }
        else
        {
            EXPECT_NE(run.output.find("plus library: none (looked for beside xedacheck.exe (" + toolDir +
                                      ") and beside the driver (" + driverDir + ")): the callback checks are skipped\n"),
                      std::string::npos)
                << run.output;
        }
    }
    for (const std::string& file : {tool, driver, plus})
        DeleteFileA(file.c_str());
    for (const std::string& dir : {toolDir, driverDir, root})
        RemoveDirectoryA(dir.c_str());
}

// A driver that prints in every call (a line that begins with "end", a text without a line end)
// cannot damage the report; where a call crashes, aborts or hangs, the report shows what the
// driver had printed until then, each stream apart.
TEST(XedacheckDriverOutput, PrintsPassUnharmedAndComeWithEveryCrash)
{
    // The order group's first calls: Init, then the Invoke that fails.
    const std::string shown = "        the driver's standard output, its last 2 lines:\n"
                              "        | end of call 1 in IniXEDADrvLib\n"
                              "        | end of call 2 in XEDADRV_Call\n"
                              "        the driver's standard error, its last line:\n"
                              "        | IniXEDADrvLib call 1; XEDADRV_Call call 2; \n";
    struct Case
    {
        const char* szDriver;
        DWORD dwExitCode;
        const char* szError; // null: none
    };
    const Case c_aCases[] = {
        {"XEDA_Broken_Talkative", 0, nullptr},
        {"XEDA_Broken_Talkative_msvc", 0, nullptr},
        {"XEDA_Broken_TalkativeIllegal", 1, "XC-FAULT-ILLEGAL"},
        {"XEDA_Broken_TalkativeIllegal_msvc", 1, "XC-FAULT-ILLEGAL"},
        {"XEDA_Broken_TalkativeAbort", 1, "XC-FAULT-ABORT"},
        {"XEDA_Broken_TalkativeHang", 1, "XC-FAULT-HANG"},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szDriver);
        CheckRun run = RunXedacheck({"--quick", "--hang-ms", "2000", BinPath(std::string(c.szDriver) + ".dll")});
        EXPECT_EQ(run.dwExitCode, c.dwExitCode) << run.output;
        EXPECT_TRUE(Flagged(run.output, "warning").empty()) << run.output;
        if (!c.szError)
        {
            EXPECT_TRUE(Flagged(run.output, "error").empty()) << run.output;
            EXPECT_EQ(LastLine(run.output), "xedacheck: PASS") << run.output;
            continue;
        }
        EXPECT_EQ(Flagged(run.output, "error"), std::set<std::string>{c.szError}) << run.output;
        size_t nFinding = run.output.find(std::string("error   ") + c.szError + ": ");
        ASSERT_NE(nFinding, std::string::npos) << run.output;
        EXPECT_EQ(run.output.find(shown, nFinding), run.output.find('\n', nFinding) + 1) << run.output;
    }

    CheckRun json = RunXedacheck({"--quick", "--json", BinPath("XEDA_Broken_TalkativeIllegal_msvc.dll")});
    EXPECT_NE(json.output.find("\"stdout\": [\"end of call 1 in IniXEDADrvLib\", \"end of call 2 in XEDADRV_Call\"], "
                               "\"stderr\": [\"IniXEDADrvLib call 1; XEDADRV_Call call 2; \"]"),
              std::string::npos)
        << json.output;
}

// The instruction is the driver's until its call returns: through its callbacks, and through
// the request that the client sends while the first callback waits, which enters the driver
// again with an instruction of its own. A driver that reads it again after its callback, and
// takes a change for a fault, passes.
TEST(XedacheckInputs, InstructionStaysTheDriversThroughItsCallbacksUntilItsCallReturns)
{
    for (const char* szDriver : {"XEDA_Broken_ReadsAfterCallback", "XEDA_Broken_ReadsAfterCallback_msvc"})
    {
        SCOPED_TRACE(szDriver);
        CheckRun run = RunXedacheck({"--quick", BinPath(std::string(szDriver) + ".dll")});
        EXPECT_EQ(run.dwExitCode, 0u) << run.output;
        EXPECT_TRUE(Flagged(run.output, "error").empty()) << run.output;
        EXPECT_TRUE(Flagged(run.output, "warning").empty()) << run.output;
        EXPECT_EQ(LastLine(run.output), "xedacheck: PASS") << run.output;
    }
}

// ---------------------------------------------------------------------------------------------
// Crashes in input cases: the inputs group goes on after each, in a new process, up to its
// bounds; each failing case is listed with the command that replays it and its input.

// The failing cases of a JSON report, each object on its line.
std::vector<std::string> JsonFailingCases(const std::string& json)
{
    const std::string start = "\n    {\"seed\": ";
    std::vector<std::string> cases;
    size_t nLine = json.find('\n', json.find("\"failing_cases\": ["));
    while (nLine != std::string::npos && json.compare(nLine, start.size(), start) == 0)
    {
        size_t nNext = json.find('\n', nLine + 1);
        cases.push_back(json.substr(nLine + 1, nNext - nLine - 1));
        nLine = nNext;
    }
    return cases;
}

// The first value of the field in the JSON text as it stands there: a string without its quotes
// (its escapes kept), an array with its brackets, a number or null.
std::string JsonValue(const std::string& json, const std::string& name)
{
    size_t nAt = json.find("\"" + name + "\": ");
    if (nAt == std::string::npos)
        return "";
    nAt += name.size() + 4;
    if (json[nAt] == '"')
    {
        size_t nEnd = nAt + 1;
        while (nEnd < json.size() && json[nEnd] != '"')
            nEnd += json[nEnd] == '\\' ? 2 : 1;
        return json.substr(nAt + 1, nEnd - nAt - 1);
    }
    if (json[nAt] == '[')
        return json.substr(nAt, json.find(']', nAt) + 1 - nAt);
    return json.substr(nAt, json.find_first_of(",}\n", nAt) - nAt);
}

// The strings of a JSON array without escapes (hex lines), put together.
std::string JoinedStrings(const std::string& array)
{
    std::string joined;
    for (size_t nOpen = array.find('"'); nOpen != std::string::npos; nOpen = array.find('"', nOpen))
    {
        size_t nClose = array.find('"', nOpen + 1);
        joined += array.substr(nOpen + 1, nClose - nOpen - 1);
        nOpen = nClose + 1;
    }
    return joined;
}

// The timing covers the calls of every process of the inputs group: each one's IniXEDADrvLib,
// the last one's CleanXEDADrvLib and every case that returned, the first after each Init apart.
void ExpectTimingOfEveryProcess(const std::string& json, size_t cCrashes)
{
    const unsigned c_cQuickCases = 60;
    unsigned cCalls = static_cast<unsigned>(strtoul(JsonValue(json, "calls").c_str(), nullptr, 10));
    unsigned cFirstCalls = static_cast<unsigned>(strtoul(JsonValue(json, "first_calls").c_str(), nullptr, 10));
    EXPECT_EQ(cFirstCalls, cCrashes + 1) << json;
    EXPECT_EQ(cCalls + cFirstCalls, (cCrashes + 1) + 1 + (c_cQuickCases - cCrashes)) << json;
    EXPECT_LE(strtod(JsonValue(json, "median_ms").c_str(), nullptr), strtod(JsonValue(json, "p99_ms").c_str(), nullptr))
        << json;
}

// The driver aborts on the longest instruction after it has written what it got, in hex, to its
// standard output.
TEST(XedacheckCrashes, CasesAfterACrashRunAndEachCrashingCaseReplaysAlone)
{
    for (const char* szDriver : {"XEDA_Broken_AbortOnLongest", "XEDA_Broken_AbortOnLongest_msvc"})
    {
        SCOPED_TRACE(szDriver);
        std::string driver = BinPath(std::string(szDriver) + ".dll");
        std::string saved = TempPath("xedacheck_saved_inputs");
        CheckRun run = RunXedacheck({"--quick", "--hang-ms", "2000", "--save-inputs", saved, driver});
        CheckRun json = RunXedacheck({"--quick", "--hang-ms", "2000", "--json", driver});
        EXPECT_EQ(run.dwExitCode, 1u) << run.output;
        EXPECT_EQ(Flagged(run.output, "error"), std::set<std::string>{"XC-FAULT-ABORT"}) << run.output;
        // Every check ran to its end: none of the inputs group's is skipped.
        EXPECT_EQ(run.output.find("ended early"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("skipped "), std::string::npos) << run.output;
        for (const char* szId : {"XC-CALLBACK-REENTRY", "XC-CALLBACK-REFUSED", "XC-RESULT-TOO-LONG", "XC-RESULT-ON-STACK"})
        {
            EXPECT_NE(json.output.find(std::string("{\"id\": \"") + szId + "\", \"severity\": \"error\", \"group\": "
                                       "\"inputs\", \"guide\": \"sdk/README.md#" +
                                       (szId[3] == 'C' ? "callbacks" : "results") + "\", \"outcome\": \"passed\"}"),
                      std::string::npos)
                << szId << "\n" << json.output;
        }

        std::vector<std::string> cases = JsonFailingCases(json.output);
        ASSERT_GE(cases.size(), 2u) << json.output;
        EXPECT_EQ(GroupState(run.output, "inputs"),
                  "done (its process started again after " + std::to_string(cases.size()) + " crashes in input cases)")
            << run.output;
        EXPECT_NE(run.output.find("failing input cases: " + std::to_string(cases.size()) + "\n"), std::string::npos)
            << run.output;
        ExpectTimingOfEveryProcess(json.output, cases.size());
        std::vector<std::string> secondReplay;
        for (const std::string& object : cases)
        {
            SCOPED_TRACE(object);
            std::string nCase = JsonValue(object, "case");
            std::string crash = "XEDADRV_Call(case " + nCase + " of seed 1: an instruction of the greatest length) aborted the process";
            EXPECT_EQ(JsonValue(object, "seed"), "1");
            EXPECT_EQ(JsonValue(object, "entry"), "XEDADRV_Call");
            EXPECT_EQ(JsonValue(object, "findings"), "[\"XC-FAULT-ABORT\"]");
            EXPECT_EQ(JsonValue(object, "crash"), crash);
            // The input in the report is what the driver got: its output says so.
            std::string hex = JsonValue(object, "bytes");
            EXPECT_EQ(hex.size(), 2 * 877u);
            EXPECT_EQ(JoinedStrings(JsonValue(object, "stdout")), hex);
            std::vector<std::string> replay = {"--seed", "1", "--case", nCase, "--hang-ms", "2000", driver};
            std::vector<std::string> command = replay;
            command.insert(command.begin(), "xedacheck.exe");
            std::string file = saved + "\\seed1-case" + nCase + ".bin";
            EXPECT_NE(run.output.find("  seed 1, case " + nCase + ": " + crash + "\n    replay: " + CommandLine(command) +
                                      "\n    input: XEDADRV_Call, a text of 877 bytes: " + hex.substr(0, 96) + " ... " +
                                      hex.substr(hex.size() - 32) + " (its first 48 and last 16 bytes)\n    saved: " +
                                      file + "\n"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(HexBytes(FileBytes(file)), hex);
            DeleteFileA(file.c_str());
            if (secondReplay.empty() && &object != &cases.front())
                secondReplay = replay;
        }
        // One file for each failing case, and nothing else.
        EXPECT_TRUE(RemoveDirectoryA(saved.c_str())) << saved;

        // A case after the first crash, replayed alone, crashes alone.
        CheckRun replay = RunXedacheck(secondReplay);
        SCOPED_TRACE(CommandLine(secondReplay));
        EXPECT_EQ(replay.dwExitCode, 1u) << replay.output;
        EXPECT_EQ(Flagged(replay.output, "error"), std::set<std::string>{"XC-FAULT-ABORT"}) << replay.output;
        EXPECT_NE(replay.output.find("error   XC-FAULT-ABORT: XEDADRV_Call(case " + secondReplay[3] +
                                     " of seed 1: an instruction of the greatest length) aborted the process ["),
                  std::string::npos)
            << replay.output;
        EXPECT_NE(replay.output.find("failing input cases: 1\n  seed 1, case " + secondReplay[3] + ": "), std::string::npos)
            << replay.output;
        EXPECT_EQ(GroupState(replay.output, "inputs"), "done (its process started again after 1 crash in input cases)")
            << replay.output;
    }
}

// A hang ends its process too: the cases after it run in a new one.
TEST(XedacheckCrashes, CasesAfterAHangRun)
{
    CheckRun json = RunXedacheck({"--quick", "--hang-ms", "1000", "--json", BinPath("XEDA_Broken_HangOnLongest.dll")});
    EXPECT_EQ(json.dwExitCode, 1u) << json.output;
    std::vector<std::string> cases = JsonFailingCases(json.output);
    ASSERT_GE(cases.size(), 2u) << json.output;
    EXPECT_NE(json.output.find("{\"name\": \"inputs\", \"ran\": true, \"seconds\": "), std::string::npos) << json.output;
    EXPECT_NE(json.output.find(", \"interruption\": \"\", \"restarts\": " + std::to_string(cases.size()) + "}"),
              std::string::npos)
        << json.output;
    EXPECT_EQ(JsonValue(json.output, "skipped"), "0") << json.output;
    ExpectTimingOfEveryProcess(json.output, cases.size());
    for (const std::string& object : cases)
    {
        EXPECT_EQ(JsonValue(object, "crash"), "XEDADRV_Call(case " + JsonValue(object, "case") +
                                                  " of seed 1: an instruction of the greatest length) did not return "
                                                  "within 1000 ms")
            << object;
        EXPECT_EQ(JsonValue(object, "findings"), "[\"XC-FAULT-HANG\"]") << object;
        EXPECT_EQ(JoinedStrings(JsonValue(object, "stdout")), JsonValue(object, "bytes")) << object;
    }
}

// A case that only gave a finding is listed, replayed and saved too: a text as the driver got it,
// a number as its decimal text.
TEST(XedacheckCrashes, InputOfACaseWithOnlyAFindingIsSaved)
{
    // The test driver's error text 2 is longer than a client receives; it echoes an unknown
    // instruction after a prefix, which makes a long one's result too long.
    struct Case
    {
        const char* szSeed;
        const char* szCase;
        const char* szId;
        const char* szInput; // the text report's line, to its first bytes
        const char* szArgument; // in the JSON
    };
    const Case c_aCases[] = {
        {"1", "13", "XC-RESULT-TEXT-CUT", "input: XEDADRV_GetErrInfo, the number 2\n", "2"},
        {"4", "0", "XC-RESULT-TOO-LONG", "input: XEDADRV_Call, a text of 859 bytes: a8c9b9e7", nullptr},
    };
    std::string driver = BinPath("XEDA_TestDriver.dll");
    std::string saved = TempPath("xedacheck_saved_findings");
    for (const Case& c : c_aCases)
    {
        std::vector<std::string> replay = {"--seed", c.szSeed, "--case", c.szCase, "--hang-ms", "5000", driver};
        SCOPED_TRACE(CommandLine(replay));
        std::vector<std::string> arguments = replay;
        arguments.insert(arguments.begin(), {"--save-inputs", saved});
        CheckRun run = RunXedacheck(arguments);
        arguments.insert(arguments.begin(), "--json");
        CheckRun json = RunXedacheck(arguments);
        std::vector<std::string> command = replay;
        command.insert(command.begin(), "xedacheck.exe");
        std::string file = saved + "\\seed" + c.szSeed + "-case" + c.szCase + ".bin";
        EXPECT_NE(run.output.find(std::string("failing input cases: 1\n  seed ") + c.szSeed + ", case " + c.szCase + ": " +
                                  c.szId + "\n    replay: " + CommandLine(command) + "\n    " + c.szInput),
                  std::string::npos)
            << run.output;
        EXPECT_NE(run.output.find("\n    saved: " + file + "\n"), std::string::npos) << run.output;
        std::vector<std::string> cases = JsonFailingCases(json.output);
        ASSERT_EQ(cases.size(), 1u) << json.output;
        EXPECT_EQ(JsonValue(cases[0], "crash"), "null") << cases[0];
        EXPECT_EQ(JsonValue(cases[0], "stdout"), "") << cases[0];
        EXPECT_EQ(JsonValue(cases[0], "findings"), std::string("[\"") + c.szId + "\"]") << cases[0];
        if (c.szArgument)
        {
            EXPECT_EQ(JsonValue(cases[0], "argument"), c.szArgument) << cases[0];
            EXPECT_EQ(FileBytes(file), c.szArgument);
        }
        else
        {
            EXPECT_EQ(HexBytes(FileBytes(file)), JsonValue(cases[0], "bytes")) << cases[0];
        }
        DeleteFileA(file.c_str());
    }
    EXPECT_TRUE(RemoveDirectoryA(saved.c_str())) << saved;
}

// A driver that crashes or hangs in every case costs the group its bound of restarts, not one
// start (or one time-out) per case: the group ends early saying so, and never passes.
TEST(XedacheckCrashes, DriverThatCrashesInEveryCaseStopsAtTheBound)
{
    struct Case
    {
        const char* szDriver;
        std::vector<std::string> options;
        std::string bound;
        size_t cCases; // the failing cases: every one crashed
        std::string happened;
    };
    const Case c_aCases[] = {
        {"XEDA_Broken_Abort", {}, "its process ended in 51 input cases, and is started again 50 times at the most", 51,
         "aborted the process"},
        {"XEDA_Broken_Hang",
         {"--quick", "--hang-ms", "1000"},
         "6 input cases hung, and its process is started again after 5 hangs at the most",
         6,
         "did not return within 1000 ms"},
    };
    for (const Case& c : c_aCases)
    {
        std::vector<std::string> arguments = WithDriver(c.options, c.szDriver);
        SCOPED_TRACE(CommandLine(arguments));
        CheckRun run = RunXedacheck(arguments);
        arguments.insert(arguments.begin(), "--json");
        CheckRun json = RunXedacheck(arguments);
        EXPECT_EQ(run.dwExitCode, 1u) << run.output;
        EXPECT_EQ(run.output.find("PASS"), std::string::npos) << run.output;
        EXPECT_EQ(GroupState(run.output, "inputs").rfind("ended early: " + c.bound + " (the last: XEDADRV_Call(case ", 0), 0u)
            << run.output;
        EXPECT_NE(run.output.find(": the inputs group ended early: " + c.bound + " (the last: "), std::string::npos)
            << run.output;
        std::vector<std::string> cases = JsonFailingCases(json.output);
        EXPECT_EQ(cases.size(), c.cCases) << json.output;
        for (const std::string& object : cases)
        {
            std::string crash = JsonValue(object, "crash");
            EXPECT_EQ(crash.substr(crash.size() - std::min(crash.size(), c.happened.size())), c.happened) << object;
        }
        // The text lists the first 20 and counts the others.
        EXPECT_NE(run.output.find("failing input cases: " + std::to_string(c.cCases) + "\n"), std::string::npos)
            << run.output;
        size_t cShown = 0;
        for (size_t nAt = run.output.find("\n    replay: "); nAt != std::string::npos;
             nAt = run.output.find("\n    replay: ", nAt + 1))
            ++cShown;
        EXPECT_EQ(cShown, std::min<size_t>(c.cCases, 20)) << run.output;
        if (c.cCases > 20)
        {
            EXPECT_NE(run.output.find("\n  and " + std::to_string(c.cCases - 20) +
                                      " more (the JSON report lists every one)\n"),
                      std::string::npos)
                << run.output;
        }
    }
}

// Wine's server (8.0) crashes on the system's handle list while some process holds no handle at
// all, which ends every program of the session: the validator counts its handles without it.
TEST(XedacheckResources, HandlesAreCountedBesideAProcessThatHoldsNone)
{
    ChildProcess handleless;
    ASSERT_TRUE(handleless.Start({BinPath("xedacheck_handleless.exe")}, ""));
    // Without this wait the validator could start while the other process still holds handles, and
    // the test would not cover its subject.
    ASSERT_TRUE(handleless.WaitForOutputEnd(60000)) << "the process did not close its handles";
    CheckRun run = RunXedacheck({"--quick", BinPath("XEDA_Sample.dll")});
    EXPECT_EQ(run.dwExitCode, 0u) << run.output;
    EXPECT_EQ(LastLine(run.output), "xedacheck: PASS") << run.output;
    // Checked last, to show that the process was there during the whole run. It sleeps for 10
    // minutes, longer than the 1 minute and the 280 seconds that the waits above can take
    // together.
    EXPECT_TRUE(handleless.Running()) << "the validator did not run beside a process without handles";
}

TEST(XedacheckReports, JsonAndJunitCarryTheChecksAndTheResult)
{
    ReportsRun reports = RunWithReports("xedacheck_test_report.xml", {"--quick", "--allow", "XC-FAULT-SLOW=a slow device",
                                                                      BinPath("XEDA_Broken_ResultTooLong.dll")});
    const CheckRun& run = reports.run;
    EXPECT_EQ(run.dwExitCode, 1u) << run.output;
    ExpectParts(run.output, {
        "\"driver\": \"",
        JsonCheck("XC-RESULT-TOO-LONG", "error", "inputs", "results", "failed") + ", \"finding\": \"XEDADRV_Call(",
        "a text of 900 characters; at most 877 reach the client\"",
        JsonCheck("XC-FAULT-SLOW", "warning", "inputs", "faults", "allowed") + ", \"reason\": \"a slow device\"}",
        JsonCheck("XC-FAULT-ILLEGAL", "error", "inputs", "faults", "passed") + "}",
        "\"level\": \"quick\",\n  \"input_cases\": 60,\n  \"growth_calls\": 100,\n",
        "\"plus_library\": \"",
        "\"timing\": {\"calls\": ",
        ", \"median_ms\": ",
        ", \"slowest_call\": \"",
        "\"failing_cases\": [\n    {\"seed\": 1, \"case\": ",
        ", \"entry\": \"XEDADRV_Call\", \"argument\": \"",
        "\"findings\": [\"XC-RESULT-TOO-LONG\"], \"crash\": null, \"replay\": \"xedacheck.exe --seed 1 --case ",
        "\"unloadable\": null,",
        "\"errors\": 1,\n  \"warnings\": 0,\n  \"skipped\": 0,\n  \"result\": \"FAIL\",\n  \"exit_code\": 1\n}",
    });
    EXPECT_EQ(run.output.find("xedacheck: "), std::string::npos) << "no text report beside the JSON\n" << run.output;

    ExpectParts(reports.xml, {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"xedacheck\" tests=\"",
        "failures=\"1\" errors=\"0\" skipped=\"1\">",
        "<testcase classname=\"xedacheck.inputs\" name=\"XC-RESULT-TOO-LONG\"><failure type=\"error\" "
        "message=\"XEDADRV_Call(",
        "sdk/README.md#results\nreplay: xedacheck.exe --seed 1 --case ",
        "<testcase classname=\"xedacheck.inputs\" name=\"XC-FAULT-SLOW\"><skipped message=\"allowed: a slow "
        "device\"/></testcase>",
        "<testcase classname=\"xedacheck.inputs\" name=\"XC-FAULT-ILLEGAL\"></testcase>",
        "</testsuite>\n</testsuites>\n",
    });
}

// ---------------------------------------------------------------------------------------------
// --dumps: a minidump of the group's process for each crash and hang finding. Each case's dumps
// go to C:\xdcheck\<driver>, with a line "<dump file> <code> any <driver module>" in lldb.expect
// there, which dump_with_lldb.sh opens with LLVM's debugger: the stop reason is the exception
// code (the validator's own 0xC0DE0003 for a hang) and a frame of the selected thread lies in the
// driver's module.

struct DumpCase
{
    const char* szDriver;
    const char* szId;
    const char* szCode;
    bool bNeedsProcessor;
};

const DumpCase c_aDumpCases[] = {
    {"XEDA_Broken_AvRead", "XC-FAULT-AV-READ", "0xc0000005", true},
    {"XEDA_Broken_AvRead_msvc", "XC-FAULT-AV-READ", "0xc0000005", true},
    {"XEDA_Broken_Hang", "XC-FAULT-HANG", "0xc0de0003", false},
    {"XEDA_Broken_Hang_msvc", "XC-FAULT-HANG", "0xc0de0003", false},
};

const char c_szDumpRoot[] = "C:\\xdcheck";

// The files that the report's findings name as their dumps.
std::set<std::string> DumpsNamed(const std::string& output)
{
    std::set<std::string> named;
    std::regex dump(R"( \[dump: ([^,\]]+))");
    for (std::sregex_iterator it(output.begin(), output.end(), dump), end; it != end; ++it)
        named.insert((*it)[1]);
    return named;
}

// The folder emptied of what an earlier run left.
void EmptyFolder(const std::string& folder)
{
    for (const std::string& file : FilesIn(folder))
        DeleteFileA(file.c_str());
}

// The run with --quick and hangs of 1 s.
CheckRun RunQuick(std::vector<std::string> options, const std::string& driver)
{
    options.insert(options.begin(), {"--quick", "--hang-ms", "1000"});
    return RunXedacheck(WithDriver(options, driver));
}

class XedacheckDumpTest : public ::testing::TestWithParam<DumpCase>
{
};

void PrintTo(const DumpCase& dump, std::ostream* pStream)
{
    *pStream << dump.szDriver;
}

std::string DumpCaseName(const ::testing::TestParamInfo<DumpCase>& info)
{
    return info.param.szDriver;
}

INSTANTIATE_TEST_SUITE_P(ProcessorFaults, XedacheckDumpTest,
                         ::testing::ValuesIn(c_aDumpCases, c_aDumpCases + 2), DumpCaseName);
INSTANTIATE_TEST_SUITE_P(Drivers, XedacheckDumpTest, ::testing::ValuesIn(c_aDumpCases + 2, c_aDumpCases + 4), DumpCaseName);

TEST_P(XedacheckDumpTest, FindingNamesADumpOfTheDriversFrame)
{
    const DumpCase& dump = GetParam();
    if (dump.bNeedsProcessor && getenv("XEDA_EMULATED_CPU"))
        GTEST_SKIP() << "the emulated processor does not raise this fault as a processor does";
    std::string folder = std::string(c_szDumpRoot) + "\\" + dump.szDriver;
    EmptyFolder(folder);
    CheckRun run = RunQuick({"--dumps", folder}, dump.szDriver);
    EXPECT_EQ(run.dwExitCode, 1u) << run.output;
    EXPECT_EQ(Flagged(run.output, "error"), std::set<std::string>{dump.szId}) << run.output;
    std::smatch named;
    std::string text = FindingLineText(run.output, dump.szId);
    ASSERT_TRUE(std::regex_search(text, named, std::regex(R"( \[dump: ([^\]]+)\])"))) << run.output;
    std::string path = named[1];
    EXPECT_EQ(path.rfind(folder + "\\" + dump.szDriver + "-" + dump.szId + "-", 0), 0u) << path;
    std::string bytes = FileBytes(path);
    // A minidump's signature, "MDMP".
    ASSERT_EQ(bytes.compare(0, 4, "MDMP"), 0) << path;
    // A fault repeated in every case is dumped once: the folder holds the named dumps alone.
    EXPECT_EQ(FilesIn(folder, "*.dmp"), DumpsNamed(run.output)) << run.output;
    std::string file = path.substr(path.rfind('\\') + 1);
    WriteText(folder + "\\lldb.expect", file + " " + dump.szCode + " any " + dump.szDriver + ".dll\n");
}

// Without --dumps the findings say nothing of dumps; with a folder that cannot be made (its path
// lies under a file) the verdict and the findings are the same, and the finding says why it has
// no dump.
TEST(XedacheckDumps, WithoutTheOptionNoneAndAnUnwritableFolderChangesNoVerdict)
{
    const char c_szDriver[] = "XEDA_Broken_Hang";
    CheckRun plain = RunQuick({}, c_szDriver);
    EXPECT_EQ(plain.dwExitCode, 1u) << plain.output;
    EXPECT_EQ(plain.output.find("dump"), std::string::npos) << plain.output;

    std::string file = TempPath("dumps_file");
    WriteText(file, "a file, not a folder");
    std::string under = file + "\\dumps";
    CheckRun unwritable = RunQuick({"--dumps", under}, c_szDriver);
    DeleteFileA(file.c_str());
    EXPECT_EQ(unwritable.dwExitCode, plain.dwExitCode) << unwritable.output;
    EXPECT_EQ(Flagged(unwritable.output, "error"), Flagged(plain.output, "error")) << unwritable.output;
    EXPECT_EQ(FindingLineText(unwritable.output, "XC-FAULT-HANG").rfind(FindingLineText(plain.output, "XC-FAULT-HANG").substr(0, 60), 0), 0u)
        << unwritable.output;
    EXPECT_TRUE(std::regex_search(FindingLineText(unwritable.output, "XC-FAULT-HANG"),
                                  std::regex(R"( \[no dump: cannot make the folder [^\]]+ \(system error \d+\)\])")))
        << unwritable.output;
    EXPECT_EQ(GetFileAttributesA(under.c_str()), INVALID_FILE_ATTRIBUTES) << under;
}

} // namespace
