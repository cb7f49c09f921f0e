// The driver validator's figures: xedacheck on the sample driver at the standard level and with
// --quick, each run timed whole and each of its groups from its own JSON report.
#include "process.h"
#include "xedabench.h"

#include <stdlib.h>
#include <string>

namespace xeda_bench
{

// xedacheck on the sample driver, timed from its start to its end; each group's time comes
// from its JSON report ("name": "<group>", ... "seconds": <s>).
void RunValidations(const Options& options, Results& results)
{
    const std::string program = std::string(g_szBinDir) + "\\xedacheck.exe";
    const std::string driver = std::string(g_szBinDir) + "\\XEDA_Sample.dll";
    // The third value is the target in seconds for the whole run: 60 at the standard level, 10
    // with --quick. The null option marks the level that adds nothing to the command line.
    results.validations = {{"standard", nullptr, 60, {}, {}}, {"quick", "--quick", 10, {}, {}}};
    for (Validation& validation : results.validations)
        for (int nRun = 0; nRun < options.nValidations; ++nRun)
        {
            std::vector<std::string> command = {program, "--json"};
            if (validation.szOption)
                command.push_back(validation.szOption);
            command.push_back(driver);
            xeda_test::ChildProcess child;
            // The clock is read before Start and again after Wait, so creating the process counts
            // as part of the run.
            double dStart = Now();
            if (!child.Start(command, "") || !child.Wait(600000))
                Fail("xedacheck did not run to its end");
            validation.adSeconds.push_back(Now() - dStart);
            const std::string& report = child.Output();
            // Both the exit code and the report's text must agree on a pass. The time stored just
            // above is never printed after a failure, as Fail ends the program.
            if (child.ExitCode() != 0 || report.find("\"result\": \"PASS\"") == std::string::npos)
            {
                fprintf(stderr, "%s\n", report.c_str());
                Fail("xedacheck did not pass the sample driver");
            }
            for (size_t nGroup = 0; nGroup < c_cCheckGroups; ++nGroup)
            {
                // This is a plain text search that relies on the report's exact spacing. The
                // seconds are the first ones after the group's name; when the name is not found,
                // the second search starts at npos and finds nothing either.
                size_t nName = report.find(std::string("\"name\": \"") + c_aszCheckGroups[nGroup] + "\"");
                size_t nSeconds = report.find("\"seconds\": ", nName);
                if (nName == std::string::npos || nSeconds == std::string::npos)
                    Fail("xedacheck's report has no time for a group");
                // 11 is the length of the key with its quotes, colon and space, so atof starts at
                // the number and stops at the character after it.
                validation.aadGroupSeconds[nGroup].push_back(atof(report.c_str() + nSeconds + 11));
            }
        }
}

void PrintValidations(const Options& options, const Results& results)
{
    printf("\nxedacheck on the sample driver, seconds: median of %d runs [min .. max], and each group's median\n",
           options.nValidations);
    printf("%-10s %24s", "Level", "whole run");
    for (const char* szGroup : c_aszCheckGroups)
        printf(" %8s", szGroup);
    printf(" %10s\n", "target");
    for (const Validation& validation : results.validations)
    {
        // SpreadOf sorts a copy, so the runs stay in the order in which they were made.
        Spread whole = SpreadOf(validation.adSeconds);
        char szWhole[48];
        snprintf(szWhole, sizeof szWhole, "%.1f [%.1f .. %.1f]", whole.dMedian, whole.dMin, whole.dMax);
        printf("%-10s %24s", validation.szLevel, szWhole);
        for (const std::vector<double>& adGroup : validation.aadGroupSeconds)
            printf(" %8.1f", SpreadOf(adGroup).dMedian);
        // The unrounded median is compared: 60.04 s against a target of 60 prints as 60.0 and
        // still gets the mark.
        printf("   <= %.0f s%s\n", validation.dTargetS, whole.dMedian <= validation.dTargetS ? "" : " !");
    }
}

// Writes the section without a comma or line break after its closing bracket; WriteJson adds what
// follows.
void WriteValidationsJson(FILE* pFile, const Results& results)
{
    fprintf(pFile, "  \"validations\": [\n");
    for (size_t i = 0; i < results.validations.size(); ++i)
    {
        const Validation& validation = results.validations[i];
        fprintf(pFile, "    {\"level\": \"%s\", \"target_s\": %.0f, ", validation.szLevel, validation.dTargetS);
        WriteSpread(pFile, "seconds", validation.adSeconds);
        fprintf(pFile, ",\n     \"groups\": {");
        for (size_t nGroup = 0; nGroup < c_cCheckGroups; ++nGroup)
        {
            // The comma goes before each group but the first, so none is left over at the end.
            fprintf(pFile, "%s", nGroup ? ", " : "");
            WriteSpread(pFile, c_aszCheckGroups[nGroup], validation.aadGroupSeconds[nGroup]);
        }
        fprintf(pFile, "}}%s\n", i + 1 < results.validations.size() ? "," : "");
    }
    fprintf(pFile, "  ]");
}

} // namespace xeda_bench
