// Benchmark of XEDASVR: each figure is timed side by side with its baseline in the same run,
// in rounds, and given as the median ratio with the smallest and largest ratio of the rounds.
// The memory and handle samples of a long connection show whether the server grows with work.
// Prints a table and writes the same figures as JSON. This file is the core: the options, the
// figures' arithmetic, the table and the JSON; each family of figures has a file of its own.
#include "bench_services.h"

#include <algorithm>
#include <iterator>
#include <stdlib.h>
#include <string.h>

namespace xeda_bench
{

// Runs the figure families one after another into a single Results, then prints the table and,
// when asked, writes the JSON from it. The families share this folder name and clock frequency,
// which main sets before the first of them runs. A family adds its rounds through NewFigure and
// AddRound; medians and targets are worked out from those rounds only when they are printed or
// written. An error at any point goes through Fail, which ends the program, so a table is never
// printed from a run that broke off.
char g_szBinDir[MAX_PATH];
LARGE_INTEGER g_liFrequency;

// Prints the thread's last error as it stands, which may be unrelated when a check of the
// benchmark's own has failed. exit runs the atexit handlers, such as RemoveServices in a stop
// trace, but not the destructors of local objects.
[[noreturn]] void Fail(const char* szWhat)
{
    fprintf(stderr, "xedabench: %s (error %lu)\n", szWhat, GetLastError());
    exit(1);
}

// Needs g_liFrequency to be set. With 10,000,000 ticks a second, a counter of 25,000,000 gives
// 2.5. The zero point means nothing by itself; callers subtract two readings.
double Now()
{
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return static_cast<double>(liNow.QuadPart) / static_cast<double>(g_liFrequency.QuadPart);
}

// The values must not be empty. They come by value, so sorting leaves the caller's rounds in
// order. For 4, 1, 3, 2 the median is (2 + 3) / 2 = 2.5, with 1 and 4 as the ends.
Spread SpreadOf(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    double dMedian = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {dMedian, values.front(), values.back()};
}

// The three vectors grow together, so one index is one round. The ratio is taken within the round:
// 30 against 20 gives 1.5, whatever the machine's speed was in other rounds.
void AddRound(Figure& figure, double dFigure, double dBaseline)
{
    figure.adFigure.push_back(dFigure);
    figure.adBaseline.push_back(dBaseline);
    figure.adRatio.push_back(dFigure / dBaseline);
}

// Both tail vectors get a value here, so a check that one of them is not empty covers the other.
void AddRound(Figure& figure, const CallTimes& times, double dBaseline)
{
    AddRound(figure, times.dMean, dBaseline);
    figure.adCallMedian.push_back(times.dMedian);
    figure.adCallP99.push_back(times.dP99);
}

// The names are copied, so a caller may pass buffers of its own stack; a name over 63 characters
// is cut. A target of 0 means that the figure has none.
Figure NewFigure(const char* szName, const char* szBaseline, double dTarget)
{
    Figure figure;
    snprintf(figure.szName, sizeof figure.szName, "%s", szName);
    snprintf(figure.szBaseline, sizeof figure.szBaseline, "%s", szBaseline);
    figure.dTarget = dTarget;
    return figure;
}

namespace
{

// The tail's target on an idle machine: the 99th percentile of a round's calls at most this
// many times their median.
const double c_dTailTarget = 3;

// Medians over the rounds.
bool TailMet(const Figure& figure)
{
    // With medians of 20 for the calls and 55 for the 99th percentile, the limit is 60 and the
    // target is met. Both vectors must hold a round.
    return SpreadOf(figure.adCallP99).dMedian <= c_dTailTarget * SpreadOf(figure.adCallMedian).dMedian;
}

bool TargetMet(const Figure& figure)
{
    // An allowance takes the place of the ratio's target, even an allowance of 0, which asks for a
    // figure no larger than its baseline.
    if (figure.dAllowance >= 0)
        return SpreadOf(figure.adFigure).dMedian <= SpreadOf(figure.adBaseline).dMedian + figure.dAllowance;
    // A figure without a target counts as met, so its JSON says true. The median of the rounds'
    // ratios is compared, not the ratio of the two medians.
    return figure.dTarget <= 0 || SpreadOf(figure.adRatio).dMedian <= figure.dTarget;
}

void FormatTarget(const Figure& figure, char (&szTarget)[32])
{
    // The tests come in the same order as in TargetMet, so the text shows the bound that was
    // applied. The allowance is in bytes and is shown in KB.
    if (figure.dAllowance >= 0)
        snprintf(szTarget, sizeof szTarget, "<= +%.0f KB%s", figure.dAllowance / 1024, TargetMet(figure) ? "" : " !");
    else if (figure.dTarget > 0)
        snprintf(szTarget, sizeof szTarget, "<= %.2f%s", figure.dTarget, TargetMet(figure) ? "" : " !");
    else
        snprintf(szTarget, sizeof szTarget, "-");
}

} // namespace

// szName is the row's label and may differ from the figure's own name. The baseline's median is
// printed before the figure's, as in the heading.
void PrintFigureRow(const Figure& figure, const char* szName, int cchName, int cchBaseline, int cchTarget)
{
    Spread ratio = SpreadOf(figure.adRatio);
    char szRatio[48];
    snprintf(szRatio, sizeof szRatio, "%.3f [%.3f .. %.3f]", ratio.dMedian, ratio.dMin, ratio.dMax);
    char szTarget[32];
    FormatTarget(figure, szTarget);
    printf("%-*s %-*s %12.1f %12.1f %22s %*s", cchName, szName, cchBaseline, figure.szBaseline,
           SpreadOf(figure.adBaseline).dMedian, SpreadOf(figure.adFigure).dMedian, szRatio, cchTarget, szTarget);
    // Figures without per-call times end their row here, as SpreadOf cannot take an empty vector.
    if (!figure.adCallP99.empty())
        printf("   call median %.1f, p99 %.1f (target p99 <= %.0f x median)%s", SpreadOf(figure.adCallMedian).dMedian,
               SpreadOf(figure.adCallP99).dMedian, c_dTailTarget, TailMet(figure) ? "" : " !");
    printf("\n");
}

// Adds no comma or line break, so that callers can join several spreads in one object.
void WriteSpread(FILE* pFile, const char* szName, const std::vector<double>& values)
{
    Spread spread = SpreadOf(values);
    fprintf(pFile, "\"%s\": {\"median\": %.4f, \"min\": %.4f, \"max\": %.4f}", szName, spread.dMedian, spread.dMin,
            spread.dMax);
}

// bMore tells whether another figure follows; a comma after the last one would make the JSON
// invalid.
void WriteFigure(FILE* pFile, const Figure& figure, bool bMore)
{
    fprintf(pFile, "    {\"name\": \"%s\", \"baseline\": \"%s\", \"target\": %.2f,", figure.szName, figure.szBaseline,
            figure.dTarget);
    if (figure.dAllowance >= 0)
        fprintf(pFile, " \"allowance_bytes\": %.0f,", figure.dAllowance);
    fprintf(pFile, " \"met\": %s,\n     ", TargetMet(figure) ? "true" : "false");
    char szKey[32];
    // The unit becomes part of the key: "us" gives figure_us and baseline_us.
    snprintf(szKey, sizeof szKey, "figure_%s", figure.szUnit);
    WriteSpread(pFile, szKey, figure.adFigure);
    fprintf(pFile, ",\n     ");
    snprintf(szKey, sizeof szKey, "baseline_%s", figure.szUnit);
    WriteSpread(pFile, szKey, figure.adBaseline);
    fprintf(pFile, ",\n     ");
    if (!figure.adCallP99.empty())
    {
        WriteSpread(pFile, "call_median_us", figure.adCallMedian);
        fprintf(pFile, ", ");
        WriteSpread(pFile, "call_p99_us", figure.adCallP99);
        fprintf(pFile, ", \"tail_target\": %.0f, \"tail_met\": %s,\n     ", c_dTailTarget,
                TailMet(figure) ? "true" : "false");
    }
    WriteSpread(pFile, "ratio", figure.adRatio);
    fprintf(pFile, "}%s\n", bMore ? "," : "");
}

namespace
{

void PrintTable(const Options& options, const Results& results)
{
    printf("\nXEDASVR benchmark: %d rounds of %d round trips and %d guarded faults of each server; %d starts and "
           "service rounds; %d guarded calls per round\n",
           options.nRounds, options.nRequests, options.nFaults, options.nStarts, options.nCalls);
    printf("Times are medians per operation; ratio = figure / baseline in the same round, median [min .. max].\n\n");
    printf("%-30s %-22s %12s %12s %22s %8s\n", "Figure", "Baseline", "baseline us", "figure us", "ratio [min .. max]",
           "target");
    for (const Figure& figure : results.figures)
        PrintFigureRow(figure, figure.szName, 30, 22, 8);
    PrintInstances(options, results);
    PrintGuardedCalls(results);
    PrintValidations(options, results);
    PrintSoak(results);
}

void WriteJson(const Options& options, const Results& results)
{
    FILE* pFile = fopen(options.szJson, "w");
    if (!pFile)
        Fail("cannot write the JSON file");
    fprintf(pFile,
            "{\n  \"rounds\": %d, \"requests\": %d, \"starts\": %d, \"soak\": %d, \"calls\": %d, \"faults\": %d,\n",
            options.nRounds, options.nRequests, options.nStarts, options.nSoak, options.nCalls, options.nFaults);
    fprintf(pFile, "  \"figures\": [\n");
    for (size_t i = 0; i < results.figures.size(); ++i)
        WriteFigure(pFile, results.figures[i], i + 1 < results.figures.size());
    fprintf(pFile, "  ],\n");
    WriteInstancesJson(pFile, options, results);
    // The section writers leave out the comma after themselves, so it is written here between
    // them.
    fprintf(pFile, ",\n");
    WriteGuardedCallsJson(pFile, results);
    fprintf(pFile, ",\n");
    WriteSoakJson(pFile, results);
    fprintf(pFile, ",\n");
    WriteValidationsJson(pFile, results);
    fprintf(pFile, "\n}\n");
    // Buffered output may reach the disk only now, so a failed write can first show up here.
    if (fclose(pFile) != 0)
        Fail("cannot write the JSON file");
}

// "1,8,32": each count from 1 to c_cMaxInstances.
bool ParseInstances(const char* szList, std::vector<int>& anInstances)
{
    anInstances.clear();
    // The loop ends only through its returns. For "1,8,32", strtol stops at a comma, p is set to
    // it, and ++p steps over it to the next number.
    for (const char* p = szList;; ++p)
    {
        char* pEnd = nullptr;
        long nCount = strtol(p, &pEnd, 10);
        // No digits at this place, as in "1,,8" or after a last comma, leaves pEnd at p. A number
        // too large for long comes back as LONG_MAX and fails the upper bound.
        if (pEnd == p || nCount < 1 || nCount > c_cMaxInstances)
            return false;
        anInstances.push_back(static_cast<int>(nCount));
        p = pEnd;
        if (*p == '\0')
            return true;
        if (*p != ',')
            return false;
    }
}

// The options that take a count of 1 or more.
struct CountOption
{
    const char* szName;
    // A pointer to a member, so that one table serves any Options object; a new count option needs
    // only a row in the table.
    int Options::*pnValue;
};

const CountOption c_aCountOptions[] = {
    {"--rounds", &Options::nRounds},
    {"--requests", &Options::nRequests},
    {"--starts", &Options::nStarts},
    {"--soak", &Options::nSoak},
    {"--calls", &Options::nCalls},
    {"--faults", &Options::nFaults},
    {"--instance-rounds", &Options::nInstanceRounds},
    {"--instance-requests", &Options::nInstanceRequests},
    {"--instance-soak", &Options::nInstanceSoak},
    {"--stop-trace", &Options::nStopTrace},
    {"--validations", &Options::nValidations},
};

bool ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const char* szOption = argv[i];
        // Options apply from left to right: "--quick --rounds 3" runs 3 rounds, while "--rounds 3
        // --quick" runs 1.
        if (strcmp(szOption, "--quick") == 0)
        {
            options.nRounds = 1;
            options.nRequests = 20;
            options.nStarts = 1;
            options.nSoak = 100;
            options.nCalls = 1000;
            options.nFaults = 2;
            options.nValidations = 1;
            options.anInstances = {2};
            options.nInstanceRounds = 1;
            options.nInstanceRequests = 20;
            options.nInstanceSoak = 100;
            continue;
        }
        // Every option but --quick takes a value, so one that stands last is an error.
        if (i + 1 == argc)
            return false;
        const char* szValue = argv[++i];
        // atoi gives 0 for text that is no number. That does no harm for --json and --instances,
        // which do not use nValue; the count options refuse it below.
        int nValue = atoi(szValue);
        if (strcmp(szOption, "--json") == 0)
            options.szJson = szValue;
        else if (strcmp(szOption, "--instances") == 0)
        {
            if (!ParseInstances(szValue, options.anInstances))
                return false;
        }
        else
        {
            const CountOption* pOption =
                std::find_if(std::begin(c_aCountOptions), std::end(c_aCountOptions),
                             [&](const CountOption& option) { return strcmp(option.szName, szOption) == 0; });
            if (nValue < 1 || pOption == std::end(c_aCountOptions))
                return false;
            options.*(pOption->pnValue) = nValue;
        }
    }
    return true;
}

} // namespace
} // namespace xeda_bench

int main(int argc, char** argv)
{
    using namespace xeda_bench;
    Options options;
    if (!ParseOptions(argc, argv, options))
    {
        fprintf(stderr, "usage: xedabench [--quick] [--rounds N] [--requests N] [--starts N] [--soak N] [--calls N] "
                        "[--faults N] [--validations N] [--instances N,N,...] [--instance-rounds N] [--instance-requests N] "
                        "[--instance-soak N] [--stop-trace N] [--json FILE]\n");
        // The exit code is 2 for bad options, 1 from Fail and 0 for a finished run, even when a
        // target was missed.
        return 2;
    }
    // Comes before any run, because Now divides by the frequency.
    QueryPerformanceFrequency(&g_liFrequency);
    // A path that does not fit gives the buffer's full size as its length, which the check below
    // turns into a failure.
    DWORD cchModule = GetModuleFileNameA(nullptr, g_szBinDir, sizeof g_szBinDir);
    char* pSlash = strrchr(g_szBinDir, '\\');
    if (cchModule == 0 || cchModule >= sizeof g_szBinDir || !pSlash)
        Fail("cannot find the program's folder");
    *pSlash = '\0';

    // The stop trace makes and removes its own service records and writes its own output, so none
    // of the other families run with it.
    if (options.nStopTrace > 0)
    {
        RunStopTrace(options);
        return 0;
    }
    Results results;
    try
    {
        RunRoundTrips(options, results);
        RunRing(options, results);
        RunFaultDumps(options, results);
        RunLibrary(options, results);
        RunStarts(options, results);
        // The service records must exist before RunServices and RunInstances and are removed as
        // soon as both are done.
        InstallServices(options);
        RunServices(options, results);
        RunInstances(options, results);
        RemoveServices();
        RunGuardedCalls(options, results);
        RunSoak(options, results);
        RunValidations(options, results);
    }
    catch (unsigned long dwError)
    {
        // The thrown number is a system error code; setting it as the last error lets Fail print
        // it.
        SetLastError(dwError);
        Fail("the bench driver cannot be bound");
    }
    PrintTable(options, results);
    if (options.szJson)
        WriteJson(options, results);
    return 0;
}
