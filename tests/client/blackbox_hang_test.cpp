// Black-box cases of hung calls, from the client header and the kit's guide alone: a call that
// the library's time-out ends names where the serving thread stood and the dump that the server
// wrote of it; the dump holds the hang's code and the driver's module (dump_with_lldb.sh then
// opens it and finds the frame); dumps off, a folder that cannot be written, a hang in a nested
// request, in Init and Clean, in a system call and in a busy loop, a restart after it, a 64-bit
// application, a neighbour at the dump channel, and a service's stop bound over a hung call.
#include "dump_files.h"
#include "handle_owner.h"
#include "process.h"
#include "service_control.h"
#include "wine_log.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

namespace
{

using namespace xeda_test;

const char c_szDriver[] = "XEDA_BlackboxHang";
const char c_szDriverModule[] = "XEDA_BlackboxHang.dll";
const DWORD c_dwHangCode = 0xE0484E47;
const DWORD c_dwCallTimeoutMs = 2000;
// Longer than the library's time-out, its 6 s wait for the dump and the server's end.
const DWORD c_dwCallBoundMs = 90000;

// Runs the call on a thread of its own and waits for it at most dwBoundMs: a library that never
// returns fails the case and ends the test program, which cannot go on under a running call.
int32_t Bounded(const std::function<int32_t()>& call, const char* szWhat, DWORD dwBoundMs = c_dwCallBoundMs)
{
    std::future<int32_t> result = std::async(std::launch::async, call);
    if (result.wait_for(std::chrono::milliseconds(dwBoundMs)) != std::future_status::ready)
    {
        ADD_FAILURE() << szWhat << " had not returned after " << dwBoundMs << " ms";
        fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    return result.get();
}

std::string ErrorText(xeda_connection* pConnection)
{
    char szText[2048] = "";
    xeda_error_text(pConnection, szText, sizeof szText);
    return szText;
}

// What a hung call's error text names: the place where the serving thread stood, and the dump
// or why there is none.
struct HangText
{
    std::string place;  // "<module>+0x<offset> [<time stamp> <size>]"
    std::string dump;   // the dump's path; empty when there is none
    std::string noDump; // the reason in "no dump (<why>)"
};

HangText ParseHangText(const std::string& text)
{
    HangText parts;
    const std::string c_stood = "its serving thread stood at ";
    size_t at = text.find(c_stood);
    if (at != std::string::npos)
    {
        at += c_stood.size();
        parts.place = text.substr(at, text.find(']', at) + 1 - at);
    }
    size_t dump = text.find("; dump ");
    if (dump != std::string::npos)
    {
        size_t end = text.find(".dmp", dump);
        if (end != std::string::npos)
            parts.dump = text.substr(dump + 7, end + 4 - dump - 7);
    }
    size_t none = text.find("no dump (");
    if (none != std::string::npos)
        parts.noDump = text.substr(none + 9, text.find(')', none) - none - 9);
    return parts;
}

// A fresh folder of the case's own under C:\xd\bbh, where dump_with_lldb.sh looks for this
// program's dumps.
std::string CaseFolder(const std::string& name)
{
    CreateDirectoryA(c_szDumpRoot, nullptr);
    CreateDirectoryA((std::string(c_szDumpRoot) + "\\bbh").c_str(), nullptr);
    return FreshFolder("bbh\\" + name);
}

// The offset of the driver's exported function, from its image loaded as data.
uint32_t ExportOffset(const char* szFunction)
{
    HMODULE hModule = LoadLibraryExA(BinPath(std::string(c_szDriverModule)).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    if (!hModule)
        return 0;
    FARPROC pfn = GetProcAddress(hModule, szFunction);
    uint32_t offset = pfn ? static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(pfn) - reinterpret_cast<ULONG_PTR>(hModule)) : 0;
    FreeLibrary(hModule);
    return offset;
}

// The place lies in the driver, in the function that hangs so: the nearest of the driver's
// hanging functions that begins at or before it, and within 0x100 bytes of that beginning.
::testing::AssertionResult PlaceInFunction(const std::string& place, const char* szFunction)
{
    std::string module;
    uint32_t offset = 0;
    if (!ParsePlace(place, module, offset) || module != c_szDriverModule)
        return ::testing::AssertionFailure() << "the place \"" << place << "\" is not in " << c_szDriverModule;
    const char* szNearest = nullptr;
    uint32_t nearest = 0;
    for (const char* szCandidate : {"BlackboxSpin", "BlackboxSleep", "BlackboxWait"})
    {
        uint32_t start = ExportOffset(szCandidate);
        if (start && start <= offset && start >= nearest)
        {
            nearest = start;
            szNearest = szCandidate;
        }
    }
    if (!szNearest || strcmp(szNearest, szFunction) != 0 || offset - nearest >= 0x100)
        return ::testing::AssertionFailure() << "the place \"" << place << "\" is not in " << szFunction << " (at 0x"
                                             << std::hex << ExportOffset(szFunction) << "), but after "
                                             << (szNearest ? szNearest : "none of them");
    return ::testing::AssertionSuccess();
}

// The second report of the hang: the one that names its "HANG" line, waited for 15 s.
std::string HangReport(const WineLog& log)
{
    if (!log.WaitForEventReport("HANG E0484E47", 15000))
        return "";
    for (const std::string& report : log.EventReports())
        if (report.find("HANG E0484E47") != std::string::npos)
            return report;
    return "";
}

// The place that the report names: its "from" line, else where its HANG line says it stood.
std::string ReportedPlace(const std::string& report)
{
    std::string from = ReportLine(report, "from ");
    if (!from.empty())
        return from;
    std::string hang = ReportLine(report, "HANG E0484E47 at ");
    return hang.substr(0, hang.find(']') + 1);
}

// A report's line as expected, or its beginning where Wine cut the report ("..." after a quote).
::testing::AssertionResult LineIs(const std::string& line, const std::string& expected)
{
    const std::string c_cut = "\"...";
    if (line == expected || (line.size() > c_cut.size() && line.compare(line.size() - c_cut.size(), c_cut.size(), c_cut) == 0 &&
                             expected.compare(0, line.size() - c_cut.size(), line, 0, line.size() - c_cut.size()) == 0))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the line \"" << line << "\" is not \"" << expected << "\"";
}

// A local server of the hang driver (or another), the dump values under HKEY_CURRENT_USER.
class HungLocalCall : public ::testing::Test
{
protected:
    void Open(const std::string& folder, DWORD dwCount = 10, const char* szDriver = c_szDriver)
    {
        m_pSettings.reset(); // its end deletes the values: before the next are set
        m_pSettings.reset(new DumpSettings(HKEY_CURRENT_USER, folder, dwCount));
        ASSERT_TRUE(m_pSettings->Ready());
        ASSERT_EQ(xeda_create(&m_pConnection), XEDA_OK);
        ASSERT_EQ(xeda_open_local(m_pConnection, szDriver, BinDir().c_str(), nullptr, 14), XEDA_OK)
            << ErrorText(m_pConnection);
        ASSERT_EQ(xeda_server_process(m_pConnection, &m_dwServerId, nullptr), XEDA_OK);
    }
    void TearDown() override
    {
        if (m_pConnection)
            Bounded([this] { return xeda_destroy(m_pConnection); }, "xeda_destroy");
    }

    int32_t Invoke(const std::string& instruction, std::string* pResult = nullptr)
    {
        return Bounded(
            [&] {
                char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
                int32_t nResult =
                    xeda_invoke(m_pConnection, instruction.c_str(), nullptr, nullptr, szResult, sizeof szResult);
                if (pResult)
                    *pResult = szResult;
                return nResult;
            },
            instruction.c_str());
    }

    // The hung call's text names the server stopped, the place in szFunction and the dump; the
    // report names the same place and dump; the dump holds the hang's code and the driver, and
    // is left for dump_with_lldb.sh. The dump's path, empty after a failure.
    std::string ExpectDumpedHang(const std::string& text, const WineLog& log, const char* szFunction)
    {
        EXPECT_NE(text.find("XEDASVR (process " + std::to_string(m_dwServerId) + ") was stopped"), std::string::npos)
            << text;
        HangText parts = ParseHangText(text);
        EXPECT_TRUE(PlaceInFunction(parts.place, szFunction)) << text;
        EXPECT_FALSE(parts.dump.empty()) << text;
        std::string report = HangReport(log);
        EXPECT_FALSE(report.empty()) << "no second report of the hang:\n" << log.Describe();
        EXPECT_EQ(ReportedPlace(report), parts.place) << report;
        EXPECT_TRUE(LineIs(ReportLine(report, "DUMP "), parts.dump)) << report;
        if (parts.dump.empty())
            return "";
        std::string module;
        uint32_t offset = 0;
        ParsePlace(parts.place, module, offset);
        EXPECT_TRUE(CheckDumpForLldb(parts.dump, c_dwHangCode, module, offset));
        return parts.dump;
    }

    std::unique_ptr<DumpSettings> m_pSettings;
    xeda_connection* m_pConnection = nullptr;
    uint32_t m_dwServerId = 0;
};

struct HangCase
{
    const char* szName;
    const char* szInstruction;
    const char* szFunction;
    bool bNextCall;       // the next-call time-out in place of the call time-out
    const char* szRequest; // the instruction as the report shows it: its first 32 bytes, escaped
};

class HangKinds : public HungLocalCall, public ::testing::WithParamInterface<HangCase>
{
};

// A busy loop stands in the driver itself; a system call's thread stands in the system library,
// and the place is the call in the driver that entered it.
TEST_P(HangKinds, TheTimedOutCallNamesThePlaceAndTheDump)
{
    const HangCase& hang = GetParam();
    std::string folder = CaseFolder(hang.szName);
    Open(folder);
    ASSERT_EQ(xeda_set_option(m_pConnection, hang.bNextCall ? XEDA_OPTION_NEXT_CALL_TIMEOUT : XEDA_OPTION_CALL_TIMEOUT,
                              c_dwCallTimeoutMs),
              XEDA_OK);
    WineLog log;
    ASSERT_EQ(Invoke(hang.szInstruction), XEDA_E_CALL_TIMEOUT);
    std::string text = ErrorText(m_pConnection);
    std::string dump = ExpectDumpedHang(text, log, hang.szFunction);
    std::string request = ReportLine(HangReport(log), "REQUEST ");
    CharUpperA(&request[0]); // the escapes' hexadecimal digits in either case
    std::string expected = std::string("#2 XEDA_Driver Invoke \"") + hang.szRequest + "\"";
    CharUpperA(&expected[0]);
    EXPECT_TRUE(LineIs(request, expected));
    std::vector<std::string> names = DumpNames(folder);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(folder + "\\" + names[0], dump);
    xeda_error_info info = {};
    ASSERT_EQ(xeda_last_error(m_pConnection, &info), XEDA_OK);
    EXPECT_EQ(info.nResult, XEDA_E_CALL_TIMEOUT);
    EXPECT_EQ(info.dwProcessId, m_dwServerId);
}

INSTANTIATE_TEST_SUITE_P(Hangs, HangKinds,
                         ::testing::Values(HangCase{"spin", "spin", "BlackboxSpin", false, "spin"},
                                           HangCase{"sleep", "sleep", "BlackboxSleep", false, "sleep"},
                                           HangCase{"wait", "wait", "BlackboxWait", false, "wait"},
                                           HangCase{"nextsleep", "sleep", "BlackboxSleep", true, "sleep"},
                                           HangCase{"quoted", "sleep \"a\\b\" and more than thirty-two bytes",
                                                    "BlackboxSleep", false, "sleep \\x22a\\x5Cb\\x22 and more than thirty"}),
                         [](const ::testing::TestParamInfo<HangCase>& info) { return std::string(info.param.szName); });

struct NoDumpCase
{
    const char* szName;
    DWORD dwCount;
    bool bFolderIsFile;
    const char* szWhy;
};

class HangWithoutDump : public HungLocalCall, public ::testing::WithParamInterface<NoDumpCase>
{
};

// Without a dump the call fails the same way, its text still names the place, and says why.
TEST_P(HangWithoutDump, TheTextSaysWhyAndStillNamesThePlace)
{
    const NoDumpCase& which = GetParam();
    std::string folder = CaseFolder(which.szName);
    if (which.bFolderIsFile)
    {
        KernelHandle file(CreateFileA(folder.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(file.Valid());
    }
    Open(folder, which.dwCount);
    ASSERT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_CALL_TIMEOUT, c_dwCallTimeoutMs), XEDA_OK);
    WineLog log;
    ASSERT_EQ(Invoke("sleep"), XEDA_E_CALL_TIMEOUT);
    std::string text = ErrorText(m_pConnection);
    HangText parts = ParseHangText(text);
    EXPECT_TRUE(PlaceInFunction(parts.place, "BlackboxSleep")) << text;
    EXPECT_TRUE(parts.dump.empty()) << text;
    EXPECT_EQ(parts.noDump, which.szWhy) << text;
    std::string report = HangReport(log);
    EXPECT_TRUE(LineIs(ReportLine(report, "DUMP "), std::string("none (") + which.szWhy + ")")) << log.Describe();
    if (!which.bFolderIsFile)
    {
        EXPECT_TRUE(DumpNames(folder).empty());
    }
    DeleteFileA(folder.c_str());
}

INSTANTIATE_TEST_SUITE_P(Hangs, HangWithoutDump,
                         ::testing::Values(NoDumpCase{"off", 0, false, "dumps are off"},
                                           NoDumpCase{"isfile", 10, true, "not written"}),
                         [](const ::testing::TestParamInfo<NoDumpCase>& info) { return std::string(info.param.szName); });

// Init and Clean hang as a call does: the place is in the function that the entry point hangs in.
TEST_F(HungLocalCall, AHangInInitOrCleanIsNamedAsAnInvokeIs)
{
    struct EntryCase
    {
        const char* szArm;
        const char* szName;
        int32_t (*pfnCall)(xeda_connection*);
        const char* szFunction;
        const char* szRequest;
    };
    for (const EntryCase& entry : {EntryCase{"init spin", "init", xeda_init, "BlackboxSpin", "XEDA_Driver Init"},
                                   EntryCase{"clean wait", "clean", xeda_clean, "BlackboxWait", "XEDA_Driver Clean"}})
    {
        SCOPED_TRACE(entry.szArm);
        if (m_pConnection)
            Bounded([this] { return xeda_destroy(m_pConnection); }, "xeda_destroy");
        m_pConnection = nullptr;
        std::string folder = CaseFolder(entry.szName);
        Open(folder);
        ASSERT_EQ(Invoke(entry.szArm), XEDA_OK);
        ASSERT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_CALL_TIMEOUT, c_dwCallTimeoutMs), XEDA_OK);
        WineLog log;
        ASSERT_EQ(Bounded([&] { return entry.pfnCall(m_pConnection); }, entry.szArm), XEDA_E_CALL_TIMEOUT);
        ExpectDumpedHang(ErrorText(m_pConnection), log, entry.szFunction);
        std::string request = ReportLine(HangReport(log), "REQUEST ");
        EXPECT_NE(request.find(entry.szRequest), std::string::npos) << request;
        EXPECT_EQ(DumpNames(folder).size(), 1u);
    }
}

// After the hang the next call starts a new server, which answers with the state lost; its own
// hang is dumped beside the first, named after the new process.
TEST_F(HungLocalCall, ARestartedServerHangsAndIsDumpedAgain)
{
    std::string folder = CaseFolder("restart");
    Open(folder);
    ASSERT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_CALL_TIMEOUT, c_dwCallTimeoutMs), XEDA_OK);
    std::string firstDump;
    {
        WineLog log;
        ASSERT_EQ(Invoke("spin"), XEDA_E_CALL_TIMEOUT);
        firstDump = ExpectDumpedHang(ErrorText(m_pConnection), log, "BlackboxSpin");
    }
    std::string result;
    ASSERT_EQ(Invoke("echo", &result), XEDA_STATE_LOST) << ErrorText(m_pConnection);
    EXPECT_EQ(result, "ok");
    uint32_t dwFirstServer = m_dwServerId;
    ASSERT_EQ(xeda_server_process(m_pConnection, &m_dwServerId, nullptr), XEDA_OK);
    EXPECT_NE(m_dwServerId, dwFirstServer);
    WineLog log;
    ASSERT_EQ(Invoke("wait"), XEDA_E_CALL_TIMEOUT);
    std::string secondDump = ExpectDumpedHang(ErrorText(m_pConnection), log, "BlackboxWait");
    EXPECT_NE(secondDump.find("-" + std::to_string(m_dwServerId) + "-"), std::string::npos) << secondDump;
    EXPECT_NE(secondDump, firstDump);
    EXPECT_EQ(DumpNames(folder).size(), 2u);
}

struct NestedHang
{
    int32_t nResult = -1;
    std::string text;
};

int32_t XEDA_CALL HangInHandler(void* pContext, xeda_connection* pConnection, const char*, const char*, char* szAnswer,
                                uint32_t cbAnswer)
{
    NestedHang* pNested = static_cast<NestedHang*>(pContext);
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    xeda_set_option(pConnection, XEDA_OPTION_NEXT_CALL_TIMEOUT, c_dwCallTimeoutMs);
    pNested->nResult = xeda_invoke(pConnection, "hang", nullptr, nullptr, szResult, sizeof szResult);
    pNested->text = ErrorText(pConnection);
    snprintf(szAnswer, cbAnswer, "after");
    return pNested->nResult;
}

// A hang in a request that the handler sends while the driver's callback waits: the handler's
// request and the call that runs it both fail with the time-out; the place and the request are
// the nested one's, the outer call still in progress before it.
TEST_F(HungLocalCall, AHangInACallbacksNestedRequestIsNamed)
{
    std::string folder = CaseFolder("nested");
    Open(folder, 10, "XEDA_TestDriver");
    NestedHang nested;
    WineLog log;
    int32_t nOuter = Bounded(
        [&] {
            char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
            return xeda_invoke(m_pConnection, "callback q", HangInHandler, &nested, szResult, sizeof szResult);
        },
        "the outer Invoke");
    EXPECT_EQ(nested.nResult, XEDA_E_CALL_TIMEOUT) << nested.text;
    EXPECT_EQ(nOuter, XEDA_E_CALL_TIMEOUT) << ErrorText(m_pConnection);
    HangText parts = ParseHangText(nested.text);
    std::string module;
    uint32_t offset = 0;
    EXPECT_TRUE(ParsePlace(parts.place, module, offset) && module == "XEDA_TestDriver.dll") << nested.text;
    ASSERT_FALSE(parts.dump.empty()) << nested.text;
    EXPECT_TRUE(CheckDumpForLldb(parts.dump, c_dwHangCode, module, offset));
    std::string report = HangReport(log);
    EXPECT_EQ(ReportedPlace(report), parts.place) << report;
    EXPECT_TRUE(LineIs(ReportLine(report, "REQUEST "), "#3 XEDA_Driver Invoke \"hang\"")) << report;
    std::string before = ReportLine(report, "BEFORE ");
    EXPECT_TRUE(LineIs(before.substr(0, before.find(',')), "#2 Invoke (in progress)")) << report;
}

int32_t XEDA_CALL SlowAnswer(void*, xeda_connection*, const char*, const char*, char* szAnswer, uint32_t cbAnswer)
{
    Sleep(3 * c_dwCallTimeoutMs / 2);
    snprintf(szAnswer, cbAnswer, "late");
    return XEDA_OK;
}

// A handler slower than the call time-out is no hang: its time does not count, and no dump comes.
TEST_F(HungLocalCall, ASlowCallbackHandlerIsNoHang)
{
    std::string folder = CaseFolder("slowhandler");
    Open(folder, 10, "XEDA_TestDriver");
    ASSERT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_CALL_TIMEOUT, c_dwCallTimeoutMs), XEDA_OK);
    std::string result;
    int32_t nResult = Bounded(
        [&] {
            char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
            int32_t n = xeda_invoke(m_pConnection, "callback q", SlowAnswer, nullptr, szResult, sizeof szResult);
            result = szResult;
            return n;
        },
        "the Invoke with a slow handler");
    EXPECT_EQ(nResult, XEDA_OK) << ErrorText(m_pConnection);
    EXPECT_NE(result.find("answer=late"), std::string::npos) << result;
    EXPECT_TRUE(DumpNames(folder).empty());
}

// The hang app's output: "result=<code>", then the error text.
struct AppOutcome
{
    int nResult = -1;
    std::string text;
};

AppOutcome RunApp(const std::string& program, const std::vector<std::string>& arguments, DWORD dwBoundMs)
{
    AppOutcome outcome;
    std::vector<std::string> line = {program};
    line.insert(line.end(), arguments.begin(), arguments.end());
    ChildProcess app;
    if (!app.Start(line))
    {
        ADD_FAILURE() << "could not start " << program;
        return outcome;
    }
    if (!app.Wait(dwBoundMs))
    {
        ADD_FAILURE() << program << " had not ended after " << dwBoundMs << " ms";
        return outcome;
    }
    std::string output = app.Output();
    if (sscanf(output.c_str(), "result=%d", &outcome.nResult) != 1)
        ADD_FAILURE() << program << " printed: " << output;
    size_t newline = output.find('\n');
    outcome.text = newline == std::string::npos ? "" : output.substr(newline + 1);
    return outcome;
}

// The same hang from the 32- and the 64-bit build of one application: both texts name the place
// in the same function of the same build of the driver (a busy loop stands anywhere in its
// loop) and a dump that is there.
TEST(HungCallFromApplications, ThirtyTwoAndSixtyFourBitNameTheSame)
{
    std::string folder = CaseFolder("apps");
    DumpSettings settings(HKEY_CURRENT_USER, folder);
    ASSERT_TRUE(settings.Ready());
    std::vector<std::string> places;
    for (const std::string& program : {BinPath("xeda_blackbox_hang_app.exe"), Bin64Dir() + "\\xeda_blackbox_hang_app.exe"})
    {
        SCOPED_TRACE(program);
        AppOutcome outcome = RunApp(program, {"call", BinPath("XEDASVR.exe"), BinDir(), c_szDriver, "spin", "2000"},
                                    c_dwCallBoundMs);
        EXPECT_EQ(outcome.nResult, XEDA_E_CALL_TIMEOUT) << outcome.text;
        HangText parts = ParseHangText(outcome.text);
        EXPECT_TRUE(PlaceInFunction(parts.place, "BlackboxSpin")) << outcome.text;
        EXPECT_EQ(GetFileAttributesA(parts.dump.c_str()) == INVALID_FILE_ATTRIBUTES, false) << outcome.text;
        places.push_back(parts.place.substr(std::min(parts.place.find(" ["), parts.place.size())));
    }
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], places[1]);
    EXPECT_EQ(DumpNames(folder).size(), 2u);
}

// Another process of the same user at the local server's dump channel gets no dump written,
// and neither its asking nor its holding the channel costs the application its own dump.
TEST_F(HungLocalCall, ANeighbourAtTheDumpChannelGetsNoDumpAndBlocksNone)
{
    std::string folder = CaseFolder("neighbour");
    Open(folder);
    std::string pipe = std::to_string(m_dwServerId);
    AppOutcome asked;
    {
        ChildProcess neighbour;
        ASSERT_TRUE(neighbour.Start({BinPath("xeda_blackbox_hang_app.exe"), "neighbour", pipe, "3000"}));
        ASSERT_TRUE(neighbour.Wait(30000)) << "the neighbour had not ended after 30 s";
        EXPECT_NE(neighbour.Output().find("answer=0"), std::string::npos) << "the server answered: " << neighbour.Output();
        EXPECT_TRUE(DumpNames(folder).empty()) << "a dump for the neighbour: " << neighbour.Output();
    }
    std::string result;
    ASSERT_EQ(Invoke("echo", &result), XEDA_OK) << ErrorText(m_pConnection);
    // Now the neighbour holds the channel for 20 s while the application's call hangs.
    ChildProcess holder;
    ASSERT_TRUE(holder.Start({BinPath("xeda_blackbox_hang_app.exe"), "neighbour", pipe, "20000"}));
    Sleep(1000); // the holder's open comes before the call's time-out
    ASSERT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_CALL_TIMEOUT, c_dwCallTimeoutMs), XEDA_OK);
    WineLog log;
    ASSERT_EQ(Invoke("sleep"), XEDA_E_CALL_TIMEOUT);
    std::string text = ErrorText(m_pConnection);
    ExpectDumpedHang(text, log, "BlackboxSleep");
    ASSERT_TRUE(holder.Wait(30000)) << "the holder had not ended after 30 s";
    EXPECT_NE(holder.Output().find("answer=0"), std::string::npos) << "the server answered the holder: " << holder.Output();
}

// A service whose stop comes while its call hangs: after its stop bound it writes the dump of the
// serving thread into the machine's folder, reports 1053 and ends.
TEST(HungServiceCall, TheStopBoundDumpsTheServingThread)
{
    const int c_nInstance = 3131;
    std::string folder = CaseFolder("service");
    DumpSettings settings(HKEY_LOCAL_MACHINE, folder);
    ASSERT_TRUE(settings.Ready());
    TestService service(c_nInstance);
    ASSERT_TRUE(service.Created());
    WineLog log(WineLog::ServicesLogPath());
    xeda_connection* pConnection = nullptr;
    ASSERT_EQ(xeda_create(&pConnection), XEDA_OK);
    ASSERT_EQ(Bounded([&] { return xeda_open_service(pConnection, c_nInstance, c_szDriver, BinDir().c_str(), nullptr, 14); },
                      "xeda_open_service"),
              XEDA_OK)
        << ErrorText(pConnection);
    DWORD dwServiceProcess = service.QueryProcessId();
    ASSERT_EQ(xeda_set_option(pConnection, XEDA_OPTION_RESTART, 0), XEDA_OK);
    ASSERT_EQ(xeda_set_option(pConnection, XEDA_OPTION_CALL_TIMEOUT, c_dwCallTimeoutMs), XEDA_OK);
    char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
    EXPECT_EQ(Bounded([&] { return xeda_invoke(pConnection, "spin", nullptr, nullptr, szResult, sizeof szResult); },
                      "the service's Invoke"),
              XEDA_E_CALL_TIMEOUT)
        << ErrorText(pConnection);
    // The library stops the instance (it may); the bound ends the stop that hangs.
    std::vector<ServiceReport> seen;
    EXPECT_TRUE(service.RecordUntil(SERVICE_STOPPED, seen, 120000)) << Describe(seen);
    EXPECT_EQ(service.Query().dwExitCode, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT)) << Describe(seen);
    Bounded([&] { return xeda_destroy(pConnection); }, "xeda_destroy");
    std::vector<std::string> names = DumpNames(folder);
    ASSERT_EQ(names.size(), 1u) << log.Describe();
    EXPECT_NE(names[0].find("-" + std::to_string(dwServiceProcess) + "-"), std::string::npos) << names[0];
    std::string report = HangReport(log);
    ASSERT_FALSE(report.empty()) << log.Describe();
    std::string place = ReportedPlace(report);
    EXPECT_TRUE(PlaceInFunction(place, "BlackboxSpin")) << report;
    EXPECT_TRUE(LineIs(ReportLine(report, "DUMP "), folder + "\\" + names[0])) << report;
    std::string module;
    uint32_t offset = 0;
    ParsePlace(place, module, offset);
    EXPECT_TRUE(CheckDumpForLldb(folder + "\\" + names[0], c_dwHangCode, module, offset));
}

} // namespace
