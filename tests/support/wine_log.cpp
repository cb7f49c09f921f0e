/*
 * Reads what was appended to a log file after a WineLog was constructed, and picks event reports
 * out of it. The constructor stores the file's size as the starting offset; it never moves, so
 * each call reads again from that point and returns everything since then. ReadNewText feeds
 * LinesAfter, which filters by marker, and EventReports strips and unescapes those lines for the
 * waiting and describing methods.
 */
#include "wine_log.h"

#include "handle_owner.h"

#include <stdlib.h>

namespace xeda_test
{

namespace
{

// Undoes Wine's debug-string escapes: \n \r \t \\ \" and \xNN / \NNN / \uNNNN.
std::string Unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // A lone backslash at the end of the text is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size())
        {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c)
        {
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'x':
        case 'u':
        {
            size_t cDigits = c == 'x' ? 2 : 4;
            out += static_cast<char>(strtoul(text.substr(i + 1, cDigits).c_str(), nullptr, 16));
            // Leaves i on the last digit, as the loop's ++i steps past it: for \x41 the digits
            // "41" give 'A' and i moves from the x to the 1.
            i += cDigits;
            break;
        }
        default:
            if (c >= '0' && c <= '7')
            {
                size_t cDigits = 1;
                // Takes one to three octal digits. \101 gives 65, 'A'; i is already on the first
                // digit, so it advances by 2.
                while (cDigits < 3 && i + cDigits < text.size() && text[i + cDigits] >= '0' && text[i + cDigits] <= '7')
                    ++cDigits;
                out += static_cast<char>(strtoul(text.substr(i, cDigits).c_str(), nullptr, 8));
                i += cDigits - 1;
            }
            else
                out += c;
        }
    }
    return out;
}

} // namespace

WineLog::WineLog() : WineLog(getenv("XEDA_WINE_STDERR") ? getenv("XEDA_WINE_STDERR") : "")
{
}

std::string WineLog::ServicesLogPath()
{
    const char* szPath = getenv("XEDA_WINE_STDERR");
    std::string path = szPath ? szPath : "";
    size_t slash = path.find_last_of('\\');
    // Keeps the backslash: "C:\logs\a.txt" gives "C:\logs\services.log". A path without one gives
    // an empty result.
    return slash == std::string::npos ? "" : path.substr(0, slash + 1) + "services.log";
}

WineLog::WineLog(const std::string& path) : m_path(path)
{
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    // If the file does not exist yet, the offset stays 0 and all that is later written to it
    // counts as new.
    if (!m_path.empty() && GetFileAttributesExA(m_path.c_str(), GetFileExInfoStandard, &data))
        m_offset = (static_cast<long long>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::string WineLog::ReadNewText() const
{
    std::string text;
    // Full sharing lets other processes keep writing to the log while it is read.
    KernelHandle file(CreateFileA(m_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file)
        return text;
    LARGE_INTEGER offset;
    offset.QuadPart = m_offset;
    if (SetFilePointerEx(file.Get(), offset, nullptr, FILE_BEGIN))
    {
        char buffer[65536];
        DWORD cbRead = 0;
        // A successful read of 0 bytes marks the end of the file.
        while (ReadFile(file.Get(), buffer, sizeof buffer, &cbRead, nullptr) && cbRead > 0)
            text.append(buffer, cbRead);
    }
    return text;
}

std::vector<std::string> WineLog::LinesAfter(const std::string& marker) const
{
    std::vector<std::string> lines;
    std::string text = ReadNewText();
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break; // a line still being written
        size_t found = text.find(marker, start);
        // The search may run on into later lines, so a hit counts only before this line's end.
        // npos is the largest value and fails the same test.
        if (found < end)
            lines.push_back(text.substr(found + marker.size(), end - found - marker.size()));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> WineLog::EventReports() const
{
    std::vector<std::string> reports;
    for (std::string body : LinesAfter(":err:eventlog:ReportEventW L\""))
    {
        // The closing quote goes before unescaping, while quotes inside the text still carry their
        // backslash.
        if (!body.empty() && body.back() == '"')
            body.pop_back();
        reports.push_back(Unescape(body));
    }
    return reports;
}

bool WineLog::WaitForEventReport(const std::string& text, DWORD dwMilliseconds) const
{
    DWORD dwStart = GetTickCount();
    // The log is read at least once, even with a limit of 0.
    do
    {
        for (const std::string& report : EventReports())
            if (report.find(text) != std::string::npos)
                return true;
        Sleep(20);
    } while (GetTickCount() - dwStart < dwMilliseconds);
    return false;
}

std::string WineLog::Describe() const
{
    std::string all;
    for (const std::string& report : EventReports())
        all += "  [" + report + "]\n";
    return all.empty() ? "  (no event reports)\n" : all;
}

} // namespace xeda_test
