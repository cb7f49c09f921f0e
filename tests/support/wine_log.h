// Event-log reports as Wine shows them: lines "err:eventlog:ReportEventW L"..."" on the Unix
// standard error of the Wine process tree, which scripts/wine-run.sh sends to the file named
// by XEDA_WINE_STDERR. A WineLog reads the reports written after its construction.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace xeda_test
{

class WineLog
{
public:
    WineLog();
    // The reports in another file of Wine's standard error, such as the service manager's.
    explicit WineLog(const std::string& path);
    // wine-logs/services.log beside the file named by XEDA_WINE_STDERR.
    static std::string ServicesLogPath();

    // The texts of the event reports since construction, with Wine's escapes undone. Wine cuts
    // a line after about 290 characters; such a text ends in "...".
    std::vector<std::string> EventReports() const;

    // The complete lines since construction that contain marker, each from after the marker.
    std::vector<std::string> LinesAfter(const std::string& marker) const;

    // Waits until a report containing text has arrived; false after dwMilliseconds.
    bool WaitForEventReport(const std::string& text, DWORD dwMilliseconds) const;

    // All reports joined, for failure messages.
    std::string Describe() const;

private:
    std::string ReadNewText() const;

    std::string m_path;
    long long m_offset = 0;
};

} // namespace xeda_test
