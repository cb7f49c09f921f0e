// The quoting of arguments, on awkward ones: the quoted form, and the way back, through a real
// command line to a child process (what the C runtime splits it into) and through the shell's
// CommandLineToArgvW.
#include "command_line.h"
#include "hex.h"
#include "process.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

// One row of the table: szName labels a failure through SCOPED_TRACE, szArgument is the raw text,
// and szQuoted is the exact form QuoteArgument has to give for it.
struct QuoteCase
{
    const char* szName;
    const char* szArgument;
    const char* szQuoted;
};

// Every test but the cutting one runs over these rows, so a new row is also sent through the child
// process and the shell. Its quoted form has to fit the 64-byte buffer below, terminator included.
// Backslashes double only before a quote or the closing quote: a\"b has one, which becomes two,
// plus one more to escape the quote, so three. Those in \\server\share\a b stay single.
const QuoteCase c_aCases[] = {
    {"empty", "", R"("")"},
    {"plain", "plain", "plain"},
    {"space", "two words", R"("two words")"},
    {"spaces only", "   ", R"("   ")"},
    {"tab", "tab\there", "\"tab\there\""},
    {"embedded quotes", R"(say "hi")", R"("say \"hi\"")"},
    {"lone quote", R"(")", R"("\"")"},
    {"two quotes", R"("")", R"("\"\"")"},
    {"trailing backslash, no quotes needed", R"(dir\)", R"(dir\)"},
    {"trailing backslash", R"(C:\Program Files\)", R"("C:\Program Files\\")"},
    {"trailing backslashes", R"(C:\Program Files\\)", R"("C:\Program Files\\\\")"},
    {"backslash before a quote", R"(a\"b)", R"("a\\\"b")"},
    {"backslashes before a quote", R"(a\\"b)", R"("a\\\\\"b")"},
    {"backslashes inside", R"(\\server\share\a b)", R"("\\server\share\a b")"},
    {"non-ASCII UTF-8", "\xc3\xbcnic\xc3\xb8" "de \xe6\x97\xa5\xe6\x9c\xac", "\"\xc3\xbcnic\xc3\xb8" "de \xe6\x97\xa5\xe6\x9c\xac\""},
};

// The raw arguments in table order, without a program name; both round-trip tests put their own in
// front.
std::vector<std::string> Arguments()
{
    std::vector<std::string> arguments;
    for (const QuoteCase& c : c_aCases)
        arguments.push_back(c.szArgument);
    return arguments;
}

// Starts with one open line, and each '\n' opens the next, so an empty argument keeps its place as
// an empty line: "61\r\n\r\n" gives "61" and "". Carriage returns from a text-mode stdout are
// dropped.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines(1);
    for (char c : text)
    {
        if (c == '\n')
            lines.emplace_back();
        else if (c != '\r')
            lines.back() += c;
    }
    lines.pop_back(); // after the last line end
    return lines;
}

// UTF-8 never has fewer bytes than the UTF-16 text has units, so the byte count is enough room for
// the conversion; the result is then cut to the units written. The two bytes c3 bc, for example,
// become one unit.
std::wstring Wide(const std::string& text)
{
    std::wstring wide(text.size(), L'\0');
    wide.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0],
                                    static_cast<int>(wide.size())));
    return wide;
}

// The length of -1 converts the terminator too. An argument has to fit in 255 bytes of UTF-8 plus
// that terminator.
std::string Utf8(const wchar_t* pszWide)
{
    char szText[256] = {};
    WideCharToMultiByte(CP_UTF8, 0, pszWide, -1, szText, sizeof szText, nullptr, nullptr);
    return szText;
}

TEST(QuoteArgument, QuotesOnlyWhereTheRulesNeedIt)
{
    for (const QuoteCase& c : c_aCases)
    {
        SCOPED_TRACE(c.szName);
        char szQuoted[64];
        EXPECT_EQ(QuoteArgument(c.szArgument, szQuoted, sizeof szQuoted), strlen(c.szQuoted));
        EXPECT_STREQ(szQuoted, c.szQuoted);
        // With no buffer and size 0 the call only measures, and has to report the same length,
        // without the terminator.
        EXPECT_EQ(QuoteArgument(c.szArgument, nullptr, 0), strlen(c.szQuoted));
    }
}

TEST(QuoteArgument, CutsToTheBufferAndStillTellsTheWholeLength)
{
    const char* szArgument = R"(say "hi")";
    const std::string whole = R"("say \"hi\"")";
    // The whole text has 12 characters, so sizes 1 to 13 run from room for the terminator alone to
    // an exact fit. Size 5 leaves the opening quote and "say". The guard byte checked last is
    // szOut[13] at most, inside the 16.
    for (size_t cbOut = 1; cbOut <= whole.size() + 1; ++cbOut)
    {
        SCOPED_TRACE(cbOut);
        char szOut[16];
        memset(szOut, '#', sizeof szOut);
        EXPECT_EQ(QuoteArgument(szArgument, szOut, cbOut), whole.size());
        EXPECT_EQ(std::string(szOut), whole.substr(0, cbOut - 1));
        EXPECT_EQ(szOut[cbOut], '#') << "nothing written past the buffer";
    }
}

// All arguments in one line, so that each also has to keep apart from its neighbours.
TEST(QuoteArgument, ChildProcessGetsEveryArgumentBack)
{
    std::vector<std::string> line = Arguments();
    line.insert(line.begin(), BinPath("argument_echo.exe"));
    ChildProcess child;
    ASSERT_TRUE(child.Start(line, "")) << CommandLine(line);
    ASSERT_TRUE(child.Wait(60000));
    EXPECT_EQ(child.ExitCode(), 0u);
    std::vector<std::string> expected;
    for (const std::string& argument : Arguments())
        expected.push_back(HexBytes(argument));
    EXPECT_EQ(Lines(child.Output()), expected) << CommandLine(line);
}

TEST(QuoteArgument, CommandLineToArgvGetsEveryArgumentBack)
{
    std::vector<std::string> arguments = Arguments();
    arguments.insert(arguments.begin(), "argument_echo.exe");
    int cArguments = 0;
    // The first token is parsed by simpler rules for a program name, in which backslashes escape
    // nothing, so a plain name goes first and the table's arguments all fall under the ordinary
    // rules.
    wchar_t** ppszArguments = CommandLineToArgvW(Wide(CommandLine(arguments)).c_str(), &cArguments);
    ASSERT_NE(ppszArguments, nullptr);
    std::vector<std::string> parsed;
    for (int i = 0; i < cArguments; ++i)
        parsed.push_back(Utf8(ppszArguments[i]));
    // The pointer array and its strings are one allocation, released by one call, after the
    // strings have been copied.
    LocalFree(ppszArguments);
    EXPECT_EQ(parsed, arguments) << CommandLine(arguments);
}

} // namespace
