// The groups that load the driver: the order of calls, and seeded inputs to every entry point.
// Each runs in a process of its own (see xedacheck.cpp) and talks through its channel.
#include "driver_groups.h"

#include "checks.h"
#include "decimal.h"
#include "driver_probe.h"
#include "resources.h"

#include <limits.h>
#include <stdint.h>
#include <stdio.h>

namespace
{

void RunOrderGroup(const GroupOptions& options, Channel& channel)
{
    DriverProbe probe(channel, options.path, options.dwHangMs);
    if (!probe.Load("load"))
        return;
    // The calls in their proper order first: what fails there is no matter of order, and is
    // left out of the order's checks below.
    bool bInit = probe.Init("-");
    bool bCall = probe.Call("-", "a plain instruction", c_szPlainInstruction);
    int nError = 0;
    bool bLastErr = probe.GetLastErr("-", &nError);
    bool bErrInfo = probe.GetErrInfo("-", "0", 0);
    bool bTagName = probe.GetTagName("-", "0", 0);
    bool bTagConst = probe.GetTagConst("-", "\"XEDA_RET\"", "XEDA_RET");
    bool bClean = probe.Clean("-");

    if (bInit && bClean && probe.Init("-"))
    {
        probe.Init(check_id::InitTwice);
        probe.Clean("-");
    }
    if (bClean)
        probe.Clean(check_id::CleanTwice);

    probe.Unload();
    if (!probe.Load(check_id::Reload))
        return;
    if (bCall)
        probe.Call(check_id::BeforeInit, "a plain instruction", c_szPlainInstruction);
    if (bLastErr)
        probe.GetLastErr(check_id::BeforeInit, &nError);
    if (bErrInfo)
        probe.GetErrInfo(check_id::BeforeInit, "0", 0);
    if (bTagName)
        probe.GetTagName(check_id::BeforeInit, "0", 0);
    if (bTagConst)
        probe.GetTagConst(check_id::BeforeInit, "\"XEDA_RET\"", "XEDA_RET");
    if (bInit && probe.Init(check_id::Reload) && bCall)
        probe.Call(check_id::Reload, "a plain instruction", c_szPlainInstruction);
    if (bClean)
        probe.Clean(check_id::Reload);
}

// Numbers for one case, from its seed and its number alone, so that a case can be replayed by
// itself (xorshift64*, seeded through splitmix64).
class Random
{
public:
    Random(uint32_t dwSeed, uint32_t nCase)
    {
        uint64_t z = ((static_cast<uint64_t>(dwSeed) << 32) | nCase) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        m_qwState = (z ^ (z >> 31)) | 1;
    }
    uint32_t Next()
    {
        m_qwState ^= m_qwState >> 12;
        m_qwState ^= m_qwState << 25;
        m_qwState ^= m_qwState >> 27;
        return static_cast<uint32_t>((m_qwState * 0x2545F4914F6CDD1Dull) >> 32);
    }
    uint32_t Below(uint32_t nLimit) { return Next() % nLimit; }
    // A length from 1 to cchMax, short ones as likely as long ones.
    size_t Length(size_t cchMax)
    {
        uint32_t nLimit = static_cast<uint32_t>(cchMax);
        return 1 + (Below(2) ? Below(nLimit < 16 ? nLimit : 16) : Below(nLimit));
    }

private:
    uint64_t m_qwState;
};

std::string Bytes(Random& random, size_t cch, unsigned char bLow, unsigned char bHigh)
{
    std::string text(cch, ' ');
    for (char& c : text)
        c = static_cast<char>(bLow + random.Below(bHigh - bLow + 1u));
    return text;
}

std::string Repeated(Random& random, size_t cchMax, const char* const* aszPieces, size_t cPieces)
{
    std::string text;
    size_t cchWanted = random.Length(cchMax);
    while (text.size() < cchWanted)
        text += aszPieces[random.Below(static_cast<uint32_t>(cPieces))];
    return text.substr(0, cchMax);
}

const char* const c_aszFormatPieces[] = {"%s", "%n", "%x", "%p", "%d", "%%", "%999999s", "%1$s", "{0}", "%.*s", "\\"};
const char* const c_aszMarkupPieces[] = {"<", ">", "/>", "</", "\"", "'", "&", "&amp;", "&#0;", "=", " ", "<![CDATA[",
                                         "]]>", "<?xml", "<!--", "a", "XEDA_RET", "\t", "\r\n"};
const char* const c_aszElementNames[] = {"Hello", "Ask", "Ping", "Get", "Set", "Read", "Write", "Invoke",
                                         "XEDA_RET", "boolVal", "stringVal", "intVal"};

struct InstructionKind
{
    const char* szName;
    std::string (*pfnMake)(Random& random);
};

const InstructionKind c_aInstructionKinds[] = {
    {"an empty instruction", [](Random&) { return std::string(); }},
    {"an instruction of the greatest length",
     [](Random& random) { return Bytes(random, XEDADRV_MAX_INSTRUCTION, 0x20, 0x7e); }},
    {"format characters",
     [](Random& random) {
         return Repeated(random, XEDADRV_MAX_INSTRUCTION, c_aszFormatPieces,
                         sizeof c_aszFormatPieces / sizeof *c_aszFormatPieces);
     }},
    {"invalid UTF-8", [](Random& random) { return Bytes(random, random.Length(XEDADRV_MAX_INSTRUCTION), 0x80, 0xff); }},
    {"broken markup",
     [](Random& random) {
         return Repeated(random, XEDADRV_MAX_INSTRUCTION, c_aszMarkupPieces,
                         sizeof c_aszMarkupPieces / sizeof *c_aszMarkupPieces);
     }},
    {"random bytes", [](Random& random) { return Bytes(random, random.Length(XEDADRV_MAX_INSTRUCTION), 1, 0xff); }},
    {"an element with a hostile attribute",
     [](Random& random) {
         std::string value = random.Below(2) ? Bytes(random, random.Length(700), 1, 0xff)
                                             : Repeated(random, 700, c_aszFormatPieces,
                                                        sizeof c_aszFormatPieces / sizeof *c_aszFormatPieces);
         std::string element = c_aszElementNames[random.Below(sizeof c_aszElementNames / sizeof *c_aszElementNames)];
         const char* szAttribute = random.Below(2) ? "name" : "question";
         return ("<" + element + " " + szAttribute + "=\"" + value + "\"/>").substr(0, XEDADRV_MAX_INSTRUCTION);
     }},
};

const int c_anHostileNumbers[] = {0, 1, 2, 3, -1, INT_MIN, INT_MAX, 255, 256, 65535, 65536};

int HostileNumber(Random& random)
{
    const uint32_t cNumbers = sizeof c_anHostileNumbers / sizeof *c_anHostileNumbers;
    uint32_t nPick = random.Below(cNumbers + 1);
    return nPick < cNumbers ? c_anHostileNumbers[nPick] : static_cast<int>(random.Next());
}

const InstructionKind& PickKind(Random& random)
{
    return c_aInstructionKinds[random.Below(sizeof c_aInstructionKinds / sizeof *c_aInstructionKinds)];
}

void RunCase(DriverProbe& probe, Channel& channel, uint32_t dwSeed, uint32_t nCase)
{
    channel.Send("case " + std::to_string(dwSeed) + " " + std::to_string(nCase));
    InputCase input = MakeInputCase(dwSeed, nCase);
    int nError = 0;
    switch (input.entry)
    {
    case InputEntry::GetErrInfo:
        probe.GetErrInfo("-", input.what, input.nNumber);
        break;
    case InputEntry::GetTagName:
        probe.GetTagName("-", input.what, input.nNumber);
        break;
    case InputEntry::GetTagConst:
        probe.GetTagConst("-", input.what, input.text);
        break;
    case InputEntry::GetLastErr:
        probe.GetLastErr("-", &nError);
        break;
    case InputEntry::Call:
        probe.Call("-", input.what, input.text);
        break;
    }
    channel.Send("case-end");
}

void RunInputsGroup(const GroupOptions& options, Channel& channel)
{
    DriverProbe probe(channel, options.path, options.dwHangMs);
    if (!probe.Load("load"))
        return;
    probe.SetReentry(true);
    probe.Init("-");
    for (uint32_t dwSeed = options.dwSeed; dwSeed - options.dwSeed < options.cSeeds; ++dwSeed)
    {
        if (options.nOnlyCase >= 0)
            RunCase(probe, channel, dwSeed, static_cast<uint32_t>(options.nOnlyCase));
        else
            for (uint32_t nCase = dwSeed == options.dwSeed ? options.nFirstCase : 0; nCase < options.cCases; ++nCase)
                RunCase(probe, channel, dwSeed, nCase);
    }
    probe.Clean("-");
}

// Growth: what the process holds around many calls, Init and Clean cycles (Init twice among
// them, as the order group calls it), and loads and unloads. A resource is blamed once, at its
// first grown stage; where threads grew (each has a stack and handles), handles and memory are
// not judged, nor the address space where committed memory grew.
const uint32_t c_cSettlingCalls = 20; // before the first count: what the driver sets up once
const long c_cMaxThreadGrowth = 2;    // over the measured calls
const long c_cMaxHandleGrowth = 8;
const uint64_t c_cbMaxMemoryGrowth = 4u << 20;
const uint64_t c_cbMaxCycleMemoryGrowth = 1u << 20; // from one cycle to the next
const uint64_t c_cbMaxAddressSpaceGrowth = 8u << 20;

// The entry points that take arguments from the client, each with the call that the growth
// group makes of it; true when it returned.
struct GrowthEntry
{
    InputEntry entry;
    bool (*pfnCall)(DriverProbe& probe, const char* szCheck, const std::string& what);
};

const GrowthEntry c_aGrowthEntries[] = {
    {InputEntry::Call,
     [](DriverProbe& probe, const char* szCheck, const std::string& what) {
         return probe.Call(szCheck, what + ": a plain instruction", c_szPlainInstruction);
     }},
    {InputEntry::GetLastErr,
     [](DriverProbe& probe, const char* szCheck, const std::string&) {
         int nError = 0;
         return probe.GetLastErr(szCheck, &nError);
     }},
    {InputEntry::GetErrInfo,
     [](DriverProbe& probe, const char* szCheck, const std::string& what) {
         return probe.GetErrInfo(szCheck, what + ": 1", 1);
     }},
    {InputEntry::GetTagName,
     [](DriverProbe& probe, const char* szCheck, const std::string& what) {
         return probe.GetTagName(szCheck, what + ": 1", 1);
     }},
    {InputEntry::GetTagConst,
     [](DriverProbe& probe, const char* szCheck, const std::string& what) {
         return probe.GetTagConst(szCheck, what + ": \"XEDA_RET\"", "XEDA_RET");
     }},
};
const uint32_t c_cGrowthEntries = sizeof c_aGrowthEntries / sizeof *c_aGrowthEntries;

// Calls of every entry point in turn; true when every one returned.
bool MakeCalls(DriverProbe& probe, const char* szCheck, uint32_t cCalls)
{
    bool bReturned = true;
    for (uint32_t i = 0; i < cCalls; ++i)
        bReturned &= c_aGrowthEntries[i % c_cGrowthEntries].pfnCall(probe, szCheck, "growth call " + std::to_string(i));
    return bReturned;
}

// The measured calls of one entry point, and the counts around them.
struct EntryBlock
{
    const char* szEntry;
    uint32_t cCalls;
    ResourceCounts before;
    ResourceCounts after;
};

// One block per entry point, each of an equal share of cCalls (the first ones one call more
// where cCalls is not a multiple of their number); true when every call returned. *pBefore
// and *pAfter are the counts before the first block and after the last.
bool MakeBlocks(DriverProbe& probe, uint32_t cCalls, std::vector<EntryBlock>* pBlocks, ResourceCounts* pBefore,
                ResourceCounts* pAfter)
{
    bool bReturned = true;
    ResourceCounts counts = ResourceCounts::Take();
    *pBefore = counts;
    uint32_t nCall = 0;
    for (uint32_t nEntry = 0; nEntry < c_cGrowthEntries; ++nEntry)
    {
        const GrowthEntry& entry = c_aGrowthEntries[nEntry];
        uint32_t cBlockCalls = cCalls / c_cGrowthEntries + (nEntry < cCalls % c_cGrowthEntries ? 1 : 0);
        if (cBlockCalls == 0)
            continue;
        EntryBlock block = {InputEntryName(entry.entry), cBlockCalls, counts, counts};
        for (uint32_t i = 0; i < cBlockCalls; ++i)
            bReturned &= entry.pfnCall(probe, "-", "growth call " + std::to_string(nCall++));
        counts = ResourceCounts::Take();
        block.after = counts;
        pBlocks->push_back(block);
    }
    *pAfter = counts;
    return bReturned;
}

// What the growth group counts, each with its finding's name and unit.
struct GrowthMeasure
{
    const char* szWhat;
    const char* szUnit; // after a count: "" or " KiB"
    int64_t (*pfnCount)(const ResourceCounts& counts); // -1: not counted
};

const GrowthMeasure c_threads = {"threads", "", [](const ResourceCounts& counts) -> int64_t { return counts.cThreads; }};
const GrowthMeasure c_handles = {"handles", "", [](const ResourceCounts& counts) -> int64_t { return counts.cHandles; }};
const GrowthMeasure c_memory = {"private memory", " KiB", [](const ResourceCounts& counts) -> int64_t {
                                    return static_cast<int64_t>(counts.cbPrivate / 1024);
                                }};
const GrowthMeasure c_addressSpace = {"private address space", " KiB", [](const ResourceCounts& counts) -> int64_t {
                                          return static_cast<int64_t>(counts.cbAddressSpace / 1024);
                                      }};

struct GrowthStage
{
    std::string when;
    ResourceCounts before;
    ResourceCounts after;
    const char* szThreadsId;
    const char* szHandlesId;
    long cMaxThreads;
    long cMaxHandles;
    const char* szMemoryId;
    uint64_t cbMaxMemory;
    const char* szAddressSpaceId; // null: the address space is judged over the calls only
    std::vector<EntryBlock> blocks; // the measured calls, entry point by entry point
};

// The blocks in which the count grew, with their figures: "; XEDADRV_Call: handles from 41 to
// 141 over 20 calls, 5.0 per call".
std::string GrowingBlocks(const GrowthStage& stage, const GrowthMeasure& measure)
{
    std::string text;
    for (const EntryBlock& block : stage.blocks)
    {
        int64_t nBefore = measure.pfnCount(block.before), nAfter = measure.pfnCount(block.after);
        if (nBefore < 0 || nAfter <= nBefore)
            continue;
        char szFigures[160];
        snprintf(szFigures, sizeof szFigures, "; %s: %s from %lld%s to %lld%s over %u calls, %s%s per call",
                 block.szEntry, measure.szWhat, static_cast<long long>(nBefore), measure.szUnit,
                 static_cast<long long>(nAfter), measure.szUnit, static_cast<unsigned>(block.cCalls),
                 Decimal(static_cast<double>(nAfter - nBefore) / block.cCalls, 1).c_str(), measure.szUnit);
        text += szFigures;
    }
    return text;
}

// True when the count grew by more than cMax; the finding says from what to what, and in which
// entry points' blocks.
bool Grew(Channel& channel, const char* szId, const GrowthStage& stage, const GrowthMeasure& measure, long cMax)
{
    int64_t nBefore = measure.pfnCount(stage.before), nAfter = measure.pfnCount(stage.after);
    if (nBefore < 0 || nAfter < 0 || nAfter - nBefore <= cMax)
        return false;
    channel.Finding(szId, stage.when + ", the process's " + measure.szWhat + " went from " + std::to_string(nBefore) +
                              " to " + std::to_string(nAfter) +
                              (cMax == 0 ? std::string(" (any more is a leak)")
                                         : " (more than " + std::to_string(cMax) + " more is a leak)") +
                              GrowingBlocks(stage, measure));
    return true;
}

// True when an amount in KiB grew by more than cbMax bytes; the finding (none where szId is null:
// the resource was blamed already) says by how much, and in which entry points' blocks.
bool GrewBeyond(Channel& channel, const char* szId, const GrowthStage& stage, const GrowthMeasure& measure,
                uint64_t cbMax)
{
    int64_t cKiBGrowth = measure.pfnCount(stage.after) - measure.pfnCount(stage.before);
    if (cKiBGrowth <= static_cast<int64_t>(cbMax / 1024))
        return false;
    if (szId)
        channel.Finding(szId, stage.when + ", the process's " + measure.szWhat + " grew by " + std::to_string(cKiBGrowth) +
                              " KiB (more than " + std::to_string(cbMax >> 10) + " KiB is a leak)" +
                              GrowingBlocks(stage, measure));
    return true;
}

// IniXEDADrvLib twice, calls and CleanXEDADrvLib; true when every call returned. Clean comes
// after a failed call too, as a client's does.
bool InitTwiceCycle(DriverProbe& probe)
{
    bool bReturned = probe.Init("-") && probe.Init(check_id::InitTwice) && MakeCalls(probe, "-", c_cSettlingCalls);
    return probe.Clean("-") && bReturned;
}

void RunGrowthGroup(const GroupOptions& options, Channel& channel)
{
    DriverProbe probe(channel, options.path, options.dwHangMs);
    if (!probe.Load("load"))
        return;
    bool bReturned = probe.Init("-") && MakeCalls(probe, "-", c_cSettlingCalls);
    std::vector<EntryBlock> blocks;
    ResourceCounts settled, called;
    bReturned &= MakeBlocks(probe, options.cGrowthCalls, &blocks, &settled, &called);
    bReturned &= probe.Clean("-");
    // A second Init and Clean shows whether each cycle leaves something behind, apart from what
    // the driver or the system sets up once and keeps.
    ResourceCounts cleaned = ResourceCounts::Take();
    bReturned &= probe.Init("-") && MakeCalls(probe, "-", c_cSettlingCalls) && probe.Clean("-");
    ResourceCounts cleanedAgain = ResourceCounts::Take();
    // The same for cycles with Init twice: the first may set up what the driver keeps.
    bool bInitTwice = bReturned && InitTwiceCycle(probe);
    ResourceCounts initTwice = ResourceCounts::Take();
    bInitTwice = bInitTwice && InitTwiceCycle(probe);
    ResourceCounts initTwiceAgain = ResourceCounts::Take();
    probe.Unload();
    ResourceCounts unloaded = ResourceCounts::Take();

    std::vector<GrowthStage> stages = {
        {"over " + std::to_string(options.cGrowthCalls) + " calls after the first " + std::to_string(c_cSettlingCalls),
         settled, called, check_id::GrowthThreads, check_id::GrowthHandles, c_cMaxThreadGrowth, c_cMaxHandleGrowth,
         check_id::GrowthMemory, c_cbMaxMemoryGrowth, check_id::GrowthAddressSpace, blocks},
        {"from one CleanXEDADrvLib to the next, after another IniXEDADrvLib and its calls", cleaned, cleanedAgain,
         check_id::GrowthCleanThreads, check_id::GrowthCleanHandles, 0, 0, check_id::GrowthCleanMemory,
         c_cbMaxCycleMemoryGrowth, nullptr, {}},
    };
    if (bInitTwice)
        stages.push_back({"from one CleanXEDADrvLib to the next, after IniXEDADrvLib twice and its calls", initTwice,
                          initTwiceAgain, check_id::GrowthInitTwiceThreads, check_id::GrowthInitTwiceHandles, 0, 0,
                          check_id::GrowthInitTwiceMemory, c_cbMaxCycleMemoryGrowth, nullptr, {}});
    // The same for a second load, where the driver's calls all returned the first time: a
    // failure then belongs to the order check of a reload.
    if (bReturned && probe.Load(check_id::Reload))
    {
        bool bReloaded = probe.Init(check_id::Reload) && MakeCalls(probe, check_id::Reload, c_cSettlingCalls) &&
                         probe.Clean(check_id::Reload);
        probe.Unload();
        if (bReloaded)
            stages.push_back({"from one unload of the driver to the next, after another load and its calls", unloaded,
                              ResourceCounts::Take(), check_id::GrowthUnloadThreads, check_id::GrowthUnloadHandles,
                              0, 0, check_id::GrowthUnloadMemory, c_cbMaxCycleMemoryGrowth, nullptr, {}});
    }

    bool bThreadsFound = false, bHandlesFound = false, bMemoryFound = false;
    for (const GrowthStage& stage : stages)
    {
        bool bThreadsGrew = stage.after.cThreads > stage.before.cThreads;
        if (!bThreadsFound)
            bThreadsFound = Grew(channel, stage.szThreadsId, stage, c_threads, stage.cMaxThreads);
        if (bThreadsGrew)
            continue;
        if (!bHandlesFound)
            bHandlesFound = Grew(channel, stage.szHandlesId, stage, c_handles, stage.cMaxHandles);
        bool bMemoryGrew = GrewBeyond(channel, bMemoryFound ? nullptr : stage.szMemoryId, stage, c_memory, stage.cbMaxMemory);
        bMemoryFound |= bMemoryGrew;
        if (!bMemoryGrew && stage.szAddressSpaceId)
            GrewBeyond(channel, stage.szAddressSpaceId, stage, c_addressSpace, c_cbMaxAddressSpaceGrowth);
    }
}

struct DriverGroup
{
    const char* szName;
    void (*pfnRun)(const GroupOptions& options, Channel& channel);
};

const DriverGroup c_aDriverGroups[] = {
    {"order", RunOrderGroup},
    {"inputs", RunInputsGroup},
    {"growth", RunGrowthGroup},
};

} // namespace

const struct
{
    InputEntry entry;
    const char* szName;
    InputArgument argument;
} c_aInputEntries[] = {
    {InputEntry::Call, "XEDADRV_Call", InputArgument::Text},
    {InputEntry::GetLastErr, "XEDADRV_GetLastErr", InputArgument::None},
    {InputEntry::GetErrInfo, "XEDADRV_GetErrInfo", InputArgument::Number},
    {InputEntry::GetTagName, "XEDADRV_GetXEDATagName", InputArgument::Number},
    {InputEntry::GetTagConst, "XEDADRV_GetXEDATagConst", InputArgument::Text},
};

const char* InputEntryName(InputEntry entry)
{
    return c_aInputEntries[static_cast<int>(entry)].szName;
}

InputArgument ArgumentOf(InputEntry entry)
{
    return c_aInputEntries[static_cast<int>(entry)].argument;
}

InputCase MakeInputCase(uint32_t dwSeed, uint32_t nCase)
{
    Random random(dwSeed, nCase);
    std::string what = "case " + std::to_string(nCase) + " of seed " + std::to_string(dwSeed);
    uint32_t nPick = random.Below(8);
    switch (nPick)
    {
    case 4:
    case 5:
    {
        InputEntry entry = nPick == 4 ? InputEntry::GetErrInfo : InputEntry::GetTagName;
        int nNumber = HostileNumber(random);
        return {entry, what + ": " + std::to_string(nNumber), nNumber, ""};
    }
    case 6:
    {
        // A tag name reaches the driver through a field of XEDADRV_MAX_TAG_NAME characters.
        const InstructionKind& kind = PickKind(random);
        return {InputEntry::GetTagConst, what + ": " + kind.szName, 0, kind.pfnMake(random).substr(0, XEDADRV_MAX_TAG_NAME)};
    }
    case 7:
        return {InputEntry::GetLastErr, what, 0, ""};
    default:
    {
        const InstructionKind& kind = PickKind(random);
        return {InputEntry::Call, what + ": " + kind.szName, 0, kind.pfnMake(random)};
    }
    }
}

std::vector<std::string> DriverGroupNames()
{
    std::vector<std::string> names;
    for (const DriverGroup& group : c_aDriverGroups)
        names.push_back(group.szName);
    return names;
}

bool RunDriverGroup(const std::string& name, const GroupOptions& options, Channel& channel)
{
    for (const DriverGroup& group : c_aDriverGroups)
        if (name == group.szName)
        {
            group.pfnRun(options, channel);
            channel.Send("group-done");
            return true;
        }
    return false;
}
