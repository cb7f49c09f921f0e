// Sweepkit's lookup logic against real parts: profile files in a temporary folder, and product
// registrations written into the installer's registry key of the test prefix.
#include "ProductLookup.h"
#include "UninstallRun.h"
#include "handle_owner.h"
#include "registry_fixture.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace
{

using sweepkit_test::EnumerationIndex;
using sweepkit_test::FakeRegistration;

// Turns wide text into something printable for failure messages. Characters below 0x80 pass
// through and the rest become '?', so two different Chinese names of the same length give the same
// label.
std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The bytes of a UTF-16 text, as a profile file in the platform's Unicode form holds them.
std::string Utf16Bytes(const std::wstring& text)
{
    // The size is given in bytes, two for each UTF-16 unit, because the high byte of an ASCII
    // character is zero and a length found by searching for a terminator would stop there.
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

std::wstring Repeat(wchar_t c, size_t n)
{
    return std::wstring(n, c);
}

// The cases fix what happens when a brace is missing: without an opening one the code starts at
// the beginning of the text, and without a closing one it runs to the end, so a path with neither
// comes back whole. In "a}b{c}d" the closing brace ahead of the opening one does not count, which
// gives "c".
TEST(SweepkitLogic, ExtractsTheCodeBetweenTheFirstBraces)
{
    struct Case
    {
        const wchar_t* pszIcon;
        const wchar_t* pszCode;
    } const cases[] = {
        {L"C:\\WINDOWS\\Installer\\{0A1B2C3D-4E5F-6A7B-8C9D-A0B1C2D3E4F5}\\icon.exe",
         L"0A1B2C3D-4E5F-6A7B-8C9D-A0B1C2D3E4F5"},
        {L"", L""},
        {L"C:\\icons\\app.ico", L"C:\\icons\\app.ico"},
        {L"abc{def", L"def"},
        {L"abc}def", L"abc"},
        {L"a}b{c}d", L"c"},
        {L"{}", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExtractProductCode(c.pszIcon), c.pszCode) << Narrow(c.pszIcon);
}

// The pair "a[" and "A{" is there because '[' (0x5B) and '{' (0x7B) differ by 0x20, just as upper
// and lower case letters do. A comparison that merely ignored that bit would pass the letter cases
// and fail this one.
TEST(SweepkitLogic, NamesMatchIgnoringTheCaseOfAsciiLettersOnly)
{
    struct Case
    {
        const wchar_t* pszA;
        const wchar_t* pszB;
        bool bMatch;
    } const cases[] = {
        {L"my product", L"My Product", true},
        {L"MY PRODUCT", L"my product", true},
        {L"卸载工具", L"卸载工具", true},
        {L"\u00e9t\u00e9", L"\u00c9t\u00e9", false},  // accented letters keep their case
        {L"my product", L"my product ", false},       // nothing is trimmed
        {L"a[", L"A{", false},                        // only letters fold
    };
    for (const Case& c : cases)
        EXPECT_EQ(ProductNamesMatch(c.pszA, c.pszB), c.bMatch) << Narrow(c.pszA) << " / " << Narrow(c.pszB);
}

// The refused codes each break the form in one place: 35 characters instead of 36, a trailing
// space, a slash for a hyphen, a 'G' among the hex digits. The last one carries msiexec switches
// of its own, which would become part of the command line if the form were not checked.
TEST(SweepkitLogic, UninstallsOnlyCodesOfTheProductGuidForm)
{
    wchar_t szSystem[MAX_PATH] = {};
    GetSystemDirectoryW(szSystem, MAX_PATH);
    // The expected command names msiexec by its full path in the system directory, in quotes, so a
    // command that left the choice of program to the search path would fail here.
    const std::wstring tool = L"\"" + std::wstring(szSystem) + L"\\msiexec.exe\"";
    struct Case
    {
        const wchar_t* pszCode;
        bool bRun;
    } const cases[] = {
        {L"0A1B2C3D-4E5F-6A7B-8C9D-A0B1C2D3E4F5", true},
        {L"0a1b2c3d-4e5f-6a7b-8c9d-a0b1c2d3e4f5", true},
        {L"ABC", false},
        {L"C:\\icons\\app.ico", false},
        {L"0A1B2C3D-4E5F-6A7B-8C9D-A0B1C2D3E4F", false},
        {L"0A1B2C3D-4E5F-6A7B-8C9D-A0B1C2D3E4F5 ", false},
        {L"0A1B2C3D-4E5F-6A7B-8C9D/A0B1C2D3E4F5", false},
        {L"0A1B2C3D-4E5F-6A7B-8C9D-A0B1C2D3E4G5", false},
        {L"0A1B2C3D /i x.msi /qn PROPERTY=012345", false},
    };
    for (const Case& c : cases)
    {
        std::wstring expected = c.bRun ? tool + L" /qn /X {" + c.pszCode + L"}" : L"";
        EXPECT_EQ(UninstallCommandLine(c.pszCode), expected) << Narrow(c.pszCode);
        EXPECT_EQ(IsProductCodeForm(c.pszCode), c.bRun) << Narrow(c.pszCode);
    }
}

// A profile file in a folder of its own, removed with it.
class IniFile
{
public:
    // The file name depends only on the process id. Test processes running side by side do not
    // collide, but two of these objects alive at once in one process would share, and then delete,
    // the same file.
    explicit IniFile(const std::string& content)
    {
        wchar_t szTemp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, szTemp);
        m_path = std::wstring(szTemp) + L"sweepkit-logic-" + std::to_wstring(GetCurrentProcessId()) + L".ini";
        // The handle is opened without sharing and closes when the constructor returns, so the
        // file can be read as soon as the object exists. CREATE_ALWAYS empties a file left over
        // from an earlier run.
        KernelHandle file(CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD cbWritten = 0;
        WriteFile(file.Get(), content.data(), static_cast<DWORD>(content.size()), &cbWritten, nullptr);
    }
    ~IniFile() { DeleteFileW(m_path.c_str()); }
    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

// The count decides which keys are read, and a gap within it is skipped without ending the list:
// count=3 with an empty Product1 gives A and B. A value of 250 characters comes back as its first
// 199, and equal names are both kept.
TEST(SweepkitLogic, ReadsTheConfiguredNamesUpToTheCount)
{
    const std::string longName(250, 'n');
    struct Case
    {
        const char* pszLabel;
        std::string content;
        ProductList expected;
    } const cases[] = {
        {"empty value skipped", "[general]\r\ncount=3\r\nProduct0=A\r\nProduct1=\r\nProduct2=B\r\n", {L"A", L"B"}},
        {"keys beyond the count", "[general]\r\ncount=2\r\nProduct0=A\r\nProduct1=B\r\nProduct2=C\r\n", {L"A", L"B"}},
        {"no count", "[general]\r\nProduct0=A\r\n", {}},
        {"count 0", "[general]\r\ncount=0\r\nProduct0=A\r\n", {}},
        {"negative count", "[general]\r\ncount=-2\r\nProduct0=A\r\n", {}},
        {"250 characters", "[general]\r\ncount=1\r\nProduct0=" + longName + "\r\n", {Repeat(L'n', 199)}},
        {"duplicates", "[general]\r\ncount=2\r\nProduct0=Same\r\nProduct1=Same\r\n", {L"Same", L"Same"}},
        {"missing key", "[general]\r\ncount=2\r\nProduct1=B\r\n", {L"B"}},
        {"other section", "[other]\r\ncount=1\r\nProduct0=A\r\n", {}},
        {"UTF-16 file", Utf16Bytes(L"\ufeff[general]\r\ncount=1\r\nProduct0=卸载工具\r\n"), {L"卸载工具"}},
    };
    for (const Case& c : cases)
    {
        // File and list are new for each case, so no name can carry over from the case before.
        IniFile ini(c.content);
        ProductList list;
        LoadProductListFrom(ini.Path(), list);
        EXPECT_EQ(list, c.expected) << c.pszLabel;
    }
    ProductList missing;
    LoadProductListFrom(L"C:\\no-such-folder\\Product.ini", missing);
    EXPECT_TRUE(missing.empty());
}

TEST(SweepkitLogic, GetModuleDirectoryKeepsTheTrailingBackslash)
{
    wchar_t szPath[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, szPath, MAX_PATH);
    std::wstring path = szPath;
    // Adding 1 to the position keeps the backslash: in "C:\t\a.exe" the last one is at index 4, so
    // the first five characters, "C:\t\", are expected.
    EXPECT_EQ(GetModuleDirectory(), path.substr(0, path.rfind(L'\\') + 1));
}

// Registrations of every shape, each with a name that no other test uses.
TEST(SweepkitLogic, FindsTheCodeOfTheFirstRegistrationWithTheName)
{
    const std::wstring guid = L"11111111-2222-3333-4444-555555555555";
    FakeRegistration plain(L"5EEC0DE0000000000000000000000001", L"Sweepkit Logic Plain",
                           L"C:\\windows\\Installer\\{" + guid + L"}\\app.ico");
    FakeRegistration noIcon(L"5EEC0DE0000000000000000000000002", L"Sweepkit Logic No Icon", L"");
    FakeRegistration noBraces(L"5EEC0DE0000000000000000000000003", L"Sweepkit Logic No Braces", L"C:\\icons\\app.ico");
    // No case below looks this one up. It puts an entry with an empty name among those that the
    // lookup may have to pass on its way to the others.
    FakeRegistration noName(L"5EEC0DE0000000000000000000000004", L"", L"{" + guid + L"}");
    FakeRegistration longName(L"5EEC0DE0000000000000000000000005", Repeat(L'L', 300), L"{" + guid + L"}");
    FakeRegistration key254(Repeat(L'D', 254), L"Sweepkit Logic Key 254", L"{" + guid + L"}");
    FakeRegistration key255(Repeat(L'E', 255), L"Sweepkit Logic Key 255", L"{" + guid + L"}");
    // Several cases below expect an empty code, which a registration that was never written would
    // give as well, so the test stops here unless all of them exist.
    for (const FakeRegistration* pFake : {&plain, &noIcon, &noBraces, &noName, &longName, &key254, &key255})
        ASSERT_TRUE(pFake->Created()) << Narrow(pFake->Name()).substr(0, 40);

    struct Case
    {
        std::wstring name;
        std::wstring code;
    } const cases[] = {
        {L"Sweepkit Logic Plain", guid},
        {L"SWEEPKIT LOGIC PLAIN", guid},
        {L"Sweepkit Logic No Icon", L""},
        {L"Sweepkit Logic No Braces", L"C:\\icons\\app.ico"},
        {L"Sweepkit Logic Missing", L""},
        {Repeat(L'L', 300), L""},            // a name that does not fit the buffer is not read
        {L"Sweepkit Logic Key 254", guid},
        {L"Sweepkit Logic Key 255", L""},  // a subkey name of 255 characters cannot be enumerated
    };
    // An empty result does not say why: a name that is not registered and a registration without
    // an icon look the same to the caller.
    for (const Case& c : cases)
        EXPECT_EQ(FindProductCode(c.name), c.code) << Narrow(c.name).substr(0, 40);
}

TEST(SweepkitLogic, OnlyTheFirstOfTwoProductsWithOneNameIsExamined)
{
    FakeRegistration first(L"5EEC0DE0000000000000000000000010", L"Sweepkit Logic Twin", L"");
    FakeRegistration second(L"5EEC0DE0000000000000000000000011", L"Sweepkit Logic Twin",
                            L"{66666666-7777-8888-9999-AAAAAAAAAAAA}");
    ASSERT_TRUE(first.Created() && second.Created());
    // The test means something only if the registration without a code is enumerated first, so
    // that order is checked before the lookup. The second one's valid code must then not be used
    // as a fallback.
    ASSERT_LT(EnumerationIndex(first.Name()), EnumerationIndex(second.Name()));
    EXPECT_EQ(FindProductCode(L"Sweepkit Logic Twin"), L"");

    FakeRegistration third(L"5EEC0DE0000000000000000000000012", L"Sweepkit Logic Triplet",
                           L"{AAAAAAAA-7777-8888-9999-AAAAAAAAAAAA}");
    FakeRegistration fourth(L"5EEC0DE0000000000000000000000013", L"Sweepkit Logic Triplet",
                            L"{BBBBBBBB-7777-8888-9999-AAAAAAAAAAAA}");
    ASSERT_TRUE(third.Created() && fourth.Created());
    EXPECT_EQ(FindProductCode(L"Sweepkit Logic Triplet"), L"AAAAAAAA-7777-8888-9999-AAAAAAAAAAAA");
}

} // namespace
