// The validation's findings, counts and outcome, in three forms.
#include "report.h"

#include "hex.h"

#include <algorithm>

namespace
{

const char c_szGuide[] = "sdk/README.md#";
const size_t c_cListedCases = 20;  // failing cases in the text report; the JSON has them all
const size_t c_cbShownWhole = 64;  // an input text up to this long is shown whole in the text report,
const size_t c_cbShownHead = 48;   // a longer one by its head
const size_t c_cbShownTail = 16;   // and its tail

std::string JsonText(const std::string& text)
{
    std::string json = "\"";
    for (unsigned char c : text)
    {
        if (c == '"' || c == '\\')
            json += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c >= 0x7f)
        {
            // Texts are 8-bit; bytes beyond ASCII are shown as the code points of the same value.
            char szEscape[8];
            snprintf(szEscape, sizeof szEscape, "\\u%04x", c);
            json += szEscape;
        }
        else
            json += static_cast<char>(c);
    }
    return json + "\"";
}

std::string XmlText(const std::string& text)
{
    std::string xml;
    for (unsigned char c : text)
    {
        switch (c)
        {
        case '&':
            xml += "&amp;";
            break;
        case '<':
            xml += "&lt;";
            break;
        case '>':
            xml += "&gt;";
            break;
        case '"':
            xml += "&quot;";
            break;
        default:
            if (c < 0x20)
                xml += '.'; // not allowed in XML 1.0, even as a reference
            else if (c >= 0x7f)
            {
                char szReference[8];
                snprintf(szReference, sizeof szReference, "&#x%02x;", c);
                xml += szReference;
            }
            else
                xml += static_cast<char>(c);
        }
    }
    return xml;
}

// In the order of CheckOutcome.
const char* const c_aszOutcomeNames[] = {"passed", "failed", "allowed", "skipped", "not-selected"};

// Why a check was not run: it could not run, or its group did not run, or ended early.
std::string SkipReason(const Report& report, const CheckInfo& check)
{
    auto skip = report.skips.find(check.szId);
    if (skip != report.skips.end())
        return skip->second;
    const GroupRun* pGroup = report.Group(check.szGroup);
    if (!pGroup || !pGroup->bRan)
        return std::string("the ") + check.szGroup + " group did not run";
    return std::string("the ") + check.szGroup + " group ended early: " + pGroup->interruption;
}

// The IDs of the checks with that outcome, joined by commas.
std::string Ids(const Report& report, CheckOutcome outcome)
{
    std::string ids;
    for (size_t i = 0; i < c_cChecks; ++i)
        if (report.Outcome(c_aChecks[i]) == outcome)
            ids += (ids.empty() ? "" : ", ") + std::string(c_aChecks[i].szId);
    return ids;
}

// What the level ran: its name, its counts, and a replay's case.
std::string LevelText(const Report& report)
{
    std::string text = report.level + ": " + std::to_string(report.cCases) + " input cases per seed, " +
                       std::to_string(report.cGrowthCalls) + " growth calls";
    if (report.nOnlyCase >= 0)
        text += ", case " + std::to_string(report.nOnlyCase) + " alone";
    return text;
}

// The input as the text report shows it: the entry point and its argument.
std::string InputLine(const InputCase& input)
{
    std::string line = InputEntryName(input.entry);
    switch (ArgumentOf(input.entry))
    {
    case InputArgument::None:
        return line + ", no argument";
    case InputArgument::Number:
        return line + ", the number " + std::to_string(input.nNumber);
    case InputArgument::Text:
        break;
    }
    const std::string& text = input.text;
    line += ", a text of " + std::to_string(text.size()) + " bytes";
    if (text.empty())
        return line;
    if (text.size() <= c_cbShownWhole)
        return line + ": " + HexBytes(text);
    return line + ": " + HexBytes(text.substr(0, c_cbShownHead)) + " ... " +
           HexBytes(text.substr(text.size() - c_cbShownTail)) + " (its first " + std::to_string(c_cbShownHead) +
           " and last " + std::to_string(c_cbShownTail) + " bytes)";
}

// What the case gave: how its process ended, else its findings.
std::string CaseOutcome(const FailingCase& failing)
{
    if (!failing.crash.empty())
        return failing.crash;
    std::string ids;
    for (const std::string& id : failing.ids)
        ids += (ids.empty() ? "" : ", ") + id;
    return ids;
}

void WriteOutputLines(const char* szStream, const std::vector<std::string>& lines, FILE* pFile)
{
    if (lines.empty())
        return;
    if (lines.size() == 1)
        fprintf(pFile, "        the driver's %s, its last line:\n", szStream);
    else
        fprintf(pFile, "        the driver's %s, its last %u lines:\n", szStream, static_cast<unsigned>(lines.size()));
    for (const std::string& line : lines)
        fprintf(pFile, "        | %s\n", line.c_str());
}

void WriteOutput(const DriverOutput& output, FILE* pFile)
{
    if (output.bCaptured && output.out.empty() && output.err.empty())
        fprintf(pFile, "        the driver had written nothing to its standard output or error\n");
    WriteOutputLines("standard output", output.out, pFile);
    WriteOutputLines("standard error", output.err, pFile);
}

void WriteFailingCases(const Report& report, FILE* pFile)
{
    size_t cListed = 0;
    for (const FailingCase& failing : report.failingCases)
        cListed += report.Listed(failing) ? 1 : 0;
    if (cListed == 0)
        return;
    fprintf(pFile, "failing input cases: %u\n", static_cast<unsigned>(cListed));
    size_t cShown = 0;
    for (const FailingCase& failing : report.failingCases)
    {
        if (!report.Listed(failing) || cShown == c_cListedCases)
            continue;
        ++cShown;
        fprintf(pFile, "  seed %u, case %u: %s\n", failing.dwSeed, failing.nCase, CaseOutcome(failing).c_str());
        fprintf(pFile, "    replay: %s\n", failing.replay.c_str());
        fprintf(pFile, "    input: %s\n", InputLine(failing.input).c_str());
        if (!failing.saved.empty())
            fprintf(pFile, "    saved: %s\n", failing.saved.c_str());
        WriteOutput(failing.output, pFile);
    }
    if (cListed > cShown)
        fprintf(pFile, "  and %u more (the JSON report lists every one)\n", static_cast<unsigned>(cListed - cShown));
}

std::string JsonLines(const std::vector<std::string>& lines)
{
    std::string json = "[";
    for (size_t i = 0; i < lines.size(); ++i)
        json += (i ? ", " : "") + JsonText(lines[i]);
    return json + "]";
}

// The entry point, its argument, and a text's bytes in hex.
std::string JsonInput(const InputCase& input)
{
    std::string json = "\"entry\": " + JsonText(InputEntryName(input.entry)) + ", \"argument\": ";
    switch (ArgumentOf(input.entry))
    {
    case InputArgument::Number:
        return json + std::to_string(input.nNumber);
    case InputArgument::Text:
        return json + JsonText(input.text) + ", \"bytes\": \"" + HexBytes(input.text) + "\"";
    case InputArgument::None:
        break;
    }
    return json + "null";
}

void WriteJsonFailingCases(const Report& report, FILE* pFile)
{
    fprintf(pFile, "  \"failing_cases\": [");
    const char* szSeparator = "";
    for (const FailingCase& failing : report.failingCases)
    {
        if (!report.Listed(failing))
            continue;
        fprintf(pFile, "%s\n    {\"seed\": %u, \"case\": %u, %s, \"findings\": %s, ", szSeparator, failing.dwSeed,
                failing.nCase, JsonInput(failing.input).c_str(), JsonLines(failing.ids).c_str());
        fprintf(pFile, "\"crash\": %s, \"replay\": %s, \"saved\": %s",
                failing.crash.empty() ? "null" : JsonText(failing.crash).c_str(), JsonText(failing.replay).c_str(),
                failing.saved.empty() ? "null" : JsonText(failing.saved).c_str());
        if (failing.output.bCaptured)
            fprintf(pFile, ", \"stdout\": %s, \"stderr\": %s", JsonLines(failing.output.out).c_str(),
                    JsonLines(failing.output.err).c_str());
        fprintf(pFile, "}");
        szSeparator = ",";
    }
    fprintf(pFile, "%s],\n", *szSeparator ? "\n  " : "");
}

// The replay of the first listed case that gave the finding, or empty.
std::string FirstReplay(const Report& report, const std::string& id)
{
    for (const FailingCase& failing : report.failingCases)
        if (report.Listed(failing) && std::find(failing.ids.begin(), failing.ids.end(), id) != failing.ids.end())
            return failing.replay;
    return "";
}

} // namespace

void CallTimes::Add(const std::string& what, double dMs, bool bCold)
{
    if (bCold)
    {
        if (m_timing.cColdCalls++ == 0 || dMs > m_timing.dColdSlowestMs)
        {
            m_timing.dColdSlowestMs = dMs;
            m_timing.coldSlowest = what;
        }
        return;
    }
    if (m_adMs.empty() || dMs > m_timing.dSlowestMs)
    {
        m_timing.dSlowestMs = dMs;
        m_timing.slowest = what;
    }
    m_adMs.push_back(dMs);
}

Timing CallTimes::Summary() const
{
    Timing timing = m_timing;
    if (m_adMs.empty())
        return timing;
    std::vector<double> adSorted = m_adMs;
    std::sort(adSorted.begin(), adSorted.end());
    timing.cCalls = static_cast<unsigned>(adSorted.size());
    timing.dMedianMs = adSorted[adSorted.size() / 2];
    size_t nP99 = (adSorted.size() * 99 + 99) / 100;
    timing.dP99Ms = adSorted[std::min(nP99, adSorted.size()) - 1];
    return timing;
}

void Report::Add(const std::string& id, const std::string& text, const DriverOutput& output)
{
    for (Finding& finding : findings)
        if (finding.id == id)
        {
            ++finding.cTimes;
            return;
        }
    findings.push_back({id, text, 1, output});
}

const Finding* Report::Find(const std::string& id) const
{
    for (const Finding& finding : findings)
        if (finding.id == id)
            return &finding;
    return nullptr;
}

const GroupRun* Report::Group(const std::string& name) const
{
    for (const GroupRun& group : groups)
        if (group.name == name)
            return &group;
    return nullptr;
}

bool Report::Selected(const CheckInfo& check) const
{
    return only.empty() || only.count(check.szGroup) || only.count(check.szId);
}

bool Report::GroupSelected(const std::string& name) const
{
    for (size_t i = 0; i < c_cChecks; ++i)
        if (name == c_aChecks[i].szGroup && Selected(c_aChecks[i]))
            return true;
    return false;
}

bool Report::Listed(const FailingCase& failing) const
{
    for (const std::string& id : failing.ids)
        if (!allowed.count(id))
            return true;
    return false;
}

CheckOutcome Report::Outcome(const CheckInfo& check) const
{
    if (!Selected(check))
        return CheckOutcome::NotSelected;
    if (allowed.count(check.szId))
        return CheckOutcome::Allowed;
    if (Find(check.szId))
        return CheckOutcome::Failed;
    if (skips.count(check.szId))
        return CheckOutcome::Skipped;
    const GroupRun* pGroup = Group(check.szGroup);
    return pGroup && pGroup->bRan && pGroup->interruption.empty() ? CheckOutcome::Passed : CheckOutcome::Skipped;
}

unsigned Report::Count(Severity severity) const
{
    unsigned cFindings = 0;
    for (size_t i = 0; i < c_cChecks; ++i)
        if (c_aChecks[i].severity == severity && Outcome(c_aChecks[i]) == CheckOutcome::Failed)
            ++cFindings;
    return cFindings;
}

unsigned Report::WithOutcome(CheckOutcome outcome) const
{
    unsigned cChecks = 0;
    for (size_t i = 0; i < c_cChecks; ++i)
        if (Outcome(c_aChecks[i]) == outcome)
            ++cChecks;
    return cChecks;
}

unsigned Report::Skipped() const
{
    return WithOutcome(CheckOutcome::Skipped);
}

const char* Report::Verdict() const
{
    return ExitCode() != 0 ? "FAIL" : Skipped() > 0 ? "INCOMPLETE" : "PASS";
}

int Report::ExitCode() const
{
    if (!unloadable.empty())
        return c_nUnloadableExit;
    if (!unexpected.empty())
        return 2;
    if (Count(Severity::Error) > 0 || (bStrict && (Count(Severity::Warning) > 0 || Skipped() > 0)))
        return 1;
    return 0;
}

void WriteText(const Report& report, FILE* pFile)
{
    fprintf(pFile, "xedacheck: %s (%s; seed %u", report.driver.c_str(), LevelText(report).c_str(), report.dwSeed);
    if (report.cSeeds > 1)
        fprintf(pFile, " and the next %u", report.cSeeds - 1);
    fprintf(pFile, "%s", report.bStrict ? ", strict" : "");
    std::string only;
    for (const std::string& name : report.only)
        only += (only.empty() ? "; only " : ", ") + name;
    fprintf(pFile, "%s)\n", only.c_str());
    if (!report.plusLibrary.empty())
        fprintf(pFile, "plus library: %s\n", report.plusLibrary.c_str());
    else
        fprintf(pFile, "plus library: none (looked for beside %s): the callback checks are skipped\n",
                report.plusDirs.c_str());
    for (const GroupRun& group : report.groups)
    {
        std::string state = !report.GroupSelected(group.name) ? "not selected"
                            : !group.bRan                     ? "not run"
                            : group.interruption.empty()      ? "done"
                                                              : "ended early: " + group.interruption;
        if (group.cRestarts > 0 && group.interruption.empty())
            state += " (its process started again after " + std::to_string(group.cRestarts) +
                     (group.cRestarts == 1 ? " crash" : " crashes") + " in input cases)";
        fprintf(pFile, "  group %-8s %6.1f s  %s\n", group.name.c_str(), group.dSeconds, state.c_str());
    }
    for (size_t i = 0; i < c_cChecks; ++i)
    {
        const CheckInfo& check = c_aChecks[i];
        CheckOutcome outcome = report.Outcome(check);
        if (outcome == CheckOutcome::Failed)
        {
            const Finding* pFinding = report.Find(check.szId);
            fprintf(pFile, "%-7s %s: %s", SeverityName(check.severity), check.szId, pFinding->text.c_str());
            if (pFinding->cTimes > 1)
                fprintf(pFile, " (and %u more times)", pFinding->cTimes - 1);
            fprintf(pFile, " [%s%s]\n", c_szGuide, check.szSection);
            WriteOutput(pFinding->output, pFile);
        }
        else if (outcome == CheckOutcome::Allowed)
            fprintf(pFile, "allowed %s: %s%s\n", check.szId, report.allowed.at(check.szId).c_str(),
                    report.Find(check.szId) ? " (it would have failed)" : "");
    }
    // Skipped checks, by their reason.
    std::map<std::string, std::string> skipped; // reason: IDs
    for (size_t i = 0; i < c_cChecks; ++i)
        if (report.Outcome(c_aChecks[i]) == CheckOutcome::Skipped)
        {
            std::string& ids = skipped[SkipReason(report, c_aChecks[i])];
            ids += (ids.empty() ? "" : ", ") + std::string(c_aChecks[i].szId);
        }
    for (const auto& skip : skipped)
        fprintf(pFile, "skipped %s: %s\n", skip.second.c_str(), skip.first.c_str());
    if (report.WithOutcome(CheckOutcome::NotSelected) > 0)
        fprintf(pFile, "not selected %s\n", Ids(report, CheckOutcome::NotSelected).c_str());
    WriteFailingCases(report, pFile);
    if (report.bTiming)
        fprintf(pFile, "calls: %u, median %.3f ms, 99th percentile %.3f ms, slowest %.3f ms (%s)\n", report.timing.cCalls,
                report.timing.dMedianMs, report.timing.dP99Ms, report.timing.dSlowestMs, report.timing.slowest.c_str());
    if (report.bTiming && report.timing.cColdCalls > 0)
        fprintf(pFile, "first calls after IniXEDADrvLib: %u, slowest %.3f ms (%s)\n", report.timing.cColdCalls,
                report.timing.dColdSlowestMs, report.timing.coldSlowest.c_str());
    if (!report.unloadable.empty())
        fprintf(pFile, "xedacheck: the driver cannot be loaded: %s\n", report.unloadable.c_str());
    if (!report.unexpected.empty())
        fprintf(pFile, "xedacheck: %s\n", report.unexpected.c_str());
    if (report.ExitCode() != 0)
        fprintf(pFile, "xedacheck: FAIL (%u errors, %u warnings)\n", report.Count(Severity::Error),
                report.Count(Severity::Warning));
    else if (report.Skipped() > 0)
        fprintf(pFile, "xedacheck: INCOMPLETE (%u checks skipped; --strict fails on them)\n", report.Skipped());
    else
        fprintf(pFile, "xedacheck: PASS\n");
}

void WriteJson(const Report& report, FILE* pFile)
{
    fprintf(pFile, "{\n  \"driver\": %s,\n  \"level\": %s,\n  \"input_cases\": %u,\n  \"growth_calls\": %u,\n",
            JsonText(report.driver).c_str(), JsonText(report.level).c_str(), report.cCases, report.cGrowthCalls);
    if (report.nOnlyCase >= 0)
        fprintf(pFile, "  \"case\": %ld,\n", report.nOnlyCase);
    fprintf(pFile, "  \"seed\": %u,\n  \"seeds\": %u,\n  \"strict\": %s,\n  \"plus_library\": %s,\n", report.dwSeed,
            report.cSeeds, report.bStrict ? "true" : "false",
            report.plusLibrary.empty() ? "null" : JsonText(report.plusLibrary).c_str());
    fprintf(pFile, "  \"only\": ");
    if (report.only.empty())
        fprintf(pFile, "null,\n");
    else
    {
        std::vector<std::string> only(report.only.begin(), report.only.end());
        fprintf(pFile, "%s,\n", JsonLines(only).c_str());
    }
    fprintf(pFile, "  \"groups\": [");
    for (size_t i = 0; i < report.groups.size(); ++i)
    {
        const GroupRun& group = report.groups[i];
        fprintf(pFile, "%s\n    {\"name\": %s, \"ran\": %s, \"seconds\": %.3f, \"interruption\": %s, \"restarts\": %u}",
                i ? "," : "", JsonText(group.name).c_str(), group.bRan ? "true" : "false", group.dSeconds,
                JsonText(group.interruption).c_str(), group.cRestarts);
    }
    fprintf(pFile, "\n  ],\n  \"checks\": [");
    for (size_t i = 0; i < c_cChecks; ++i)
    {
        const CheckInfo& check = c_aChecks[i];
        CheckOutcome outcome = report.Outcome(check);
        const Finding* pFinding = report.Find(check.szId);
        fprintf(pFile, "%s\n    {\"id\": %s, \"severity\": %s, \"group\": %s, \"guide\": %s, \"outcome\": %s", i ? "," : "",
                JsonText(check.szId).c_str(), JsonText(SeverityName(check.severity)).c_str(),
                JsonText(check.szGroup).c_str(), JsonText(std::string(c_szGuide) + check.szSection).c_str(),
                JsonText(c_aszOutcomeNames[static_cast<int>(outcome)]).c_str());
        if (pFinding)
            fprintf(pFile, ", \"finding\": %s, \"times\": %u", JsonText(pFinding->text).c_str(), pFinding->cTimes);
        if (pFinding && pFinding->output.bCaptured)
            fprintf(pFile, ", \"stdout\": %s, \"stderr\": %s", JsonLines(pFinding->output.out).c_str(),
                    JsonLines(pFinding->output.err).c_str());
        if (outcome == CheckOutcome::Allowed)
            fprintf(pFile, ", \"reason\": %s", JsonText(report.allowed.at(check.szId)).c_str());
        if (outcome == CheckOutcome::Skipped)
            fprintf(pFile, ", \"reason\": %s", JsonText(SkipReason(report, check)).c_str());
        fprintf(pFile, "}");
    }
    fprintf(pFile, "\n  ],\n  \"timing\": ");
    if (report.bTiming)
        fprintf(pFile,
                "{\"calls\": %u, \"median_ms\": %.3f, \"p99_ms\": %.3f, \"slowest_ms\": %.3f, \"slowest_call\": %s, "
                "\"first_calls\": %u, \"first_slowest_ms\": %.3f, \"first_slowest_call\": %s},\n",
                report.timing.cCalls, report.timing.dMedianMs, report.timing.dP99Ms, report.timing.dSlowestMs,
                JsonText(report.timing.slowest).c_str(), report.timing.cColdCalls, report.timing.dColdSlowestMs,
                JsonText(report.timing.coldSlowest).c_str());
    else
        fprintf(pFile, "null,\n");
    WriteJsonFailingCases(report, pFile);
    fprintf(pFile, "  \"unloadable\": %s,\n  \"unexpected\": %s,\n",
            report.unloadable.empty() ? "null" : JsonText(report.unloadable).c_str(), JsonText(report.unexpected).c_str());
    fprintf(pFile,
            "  \"not_selected\": %u,\n  \"errors\": %u,\n  \"warnings\": %u,\n  \"skipped\": %u,\n  \"result\": %s,\n"
            "  \"exit_code\": %d\n}\n",
            report.WithOutcome(CheckOutcome::NotSelected), report.Count(Severity::Error), report.Count(Severity::Warning),
            report.Skipped(), JsonText(report.Verdict()).c_str(), report.ExitCode());
}

void WriteJunit(const Report& report, FILE* pFile)
{
    // A warning fails its test case only where it fails the run: with --strict; a note never.
    unsigned cFailures = 0;
    for (size_t i = 0; i < c_cChecks; ++i)
        if (report.Outcome(c_aChecks[i]) == CheckOutcome::Failed &&
            FailsRun(c_aChecks[i].severity, report.bStrict))
            ++cFailures;
    // A driver that cannot be loaded, or ends where no check expected it, is one more case, in error.
    bool bBroken = !report.unloadable.empty() || !report.unexpected.empty();
    unsigned cTests = static_cast<unsigned>(c_cChecks) + (bBroken ? 1u : 0u);
    // Allowed checks are skipped cases too, with their reason, and so are checks not selected.
    unsigned cSkipped = (report.bStrict ? 0u : report.Skipped()) + report.WithOutcome(CheckOutcome::Allowed) +
                        report.WithOutcome(CheckOutcome::NotSelected);
    cFailures += report.bStrict ? report.Skipped() : 0u;
    fprintf(pFile, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    fprintf(pFile, "<testsuites name=\"xedacheck\" tests=\"%u\" failures=\"%u\" errors=\"%u\" skipped=\"%u\">\n",
            cTests, cFailures, bBroken ? 1u : 0u, cSkipped);
    fprintf(pFile, "  <testsuite name=\"%s\" tests=\"%u\" failures=\"%u\" errors=\"%u\" skipped=\"%u\">\n",
            XmlText(report.driver).c_str(), cTests, cFailures, bBroken ? 1u : 0u, cSkipped);
    for (size_t i = 0; i < c_cChecks; ++i)
    {
        const CheckInfo& check = c_aChecks[i];
        CheckOutcome outcome = report.Outcome(check);
        const Finding* pFinding = report.Find(check.szId);
        fprintf(pFile, "    <testcase classname=\"xedacheck.%s\" name=\"%s\">", check.szGroup, check.szId);
        std::string replay = pFinding ? FirstReplay(report, check.szId) : "";
        if (!replay.empty())
            replay = "\nreplay: " + XmlText(replay);
        if (outcome == CheckOutcome::Failed && FailsRun(check.severity, report.bStrict))
            fprintf(pFile, "<failure type=\"%s\" message=\"%s\">%s%s%s</failure>", SeverityName(check.severity),
                    XmlText(pFinding->text).c_str(), c_szGuide, check.szSection, replay.c_str());
        else if (outcome == CheckOutcome::Failed)
            fprintf(pFile, "<system-out>%s: %s</system-out>", SeverityName(check.severity), XmlText(pFinding->text).c_str());
        else if (outcome == CheckOutcome::Allowed)
            fprintf(pFile, "<skipped message=\"allowed: %s\"/>", XmlText(report.allowed.at(check.szId)).c_str());
        else if (outcome == CheckOutcome::NotSelected)
            fprintf(pFile, "<skipped message=\"not selected\"/>");
        else if (outcome == CheckOutcome::Skipped)
            fprintf(pFile, report.bStrict ? "<failure type=\"skipped\" message=\"%s\"/>" : "<skipped message=\"%s\"/>",
                    XmlText(SkipReason(report, check)).c_str());
        fprintf(pFile, "</testcase>\n");
    }
    if (bBroken)
        fprintf(pFile, "    <testcase classname=\"xedacheck\" name=\"driver\"><error message=\"%s\"/></testcase>\n",
                XmlText(!report.unloadable.empty() ? "the driver cannot be loaded: " + report.unloadable
                                             : report.unexpected).c_str());
    fprintf(pFile, "  </testsuite>\n</testsuites>\n");
}
