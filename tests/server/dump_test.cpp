// The dump and the second report of a driver fault: the real server in local mode writes a
// minidump into the folder of its user's "DumpFolder" value, and the test reads it back as the
// documented format lays it out (stream directory, exception, module list, the request ring's
// own stream), and the dump of a hung call that the client library's time-out ends.
// dump_with_lldb.sh then opens the same dumps with LLVM's debugger on the host.
// Every test sets the per-user dump values that every local server reads at its start, so the
// program runs alone (RUN_SERIAL).
#include "driver_builds.h"
#include "dump_files.h"
#include "hang_dump.h"
#include "hang_dump_channel.h"
#include "local_server.h"
#include "process.h"
#include "request_ring.h"
#include "service_control.h"
#include "wine_log.h"
#include "xedaclient.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <tuple>

using namespace xeda_test;

namespace
{

// A C++ exception of the platform's compiler (the MSVC-mode driver's throw, and the g++ one's
// raise of the same record).
const DWORD c_dwCxxExceptionCode = 0xE06D7363;

std::string ErrorReply(const std::string& text)
{
    return "<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\"" + text +
           "\" name=\"error\"/>\n</XEDA_RET>";
}

// The time stamp and image size of a module on disk, from its PE header.
bool ImageStamp(const std::string& path, uint32_t& dwTimeStamp, uint32_t& cbImage)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<BYTE> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 0x40)
        return false;
    uint32_t peOffset = *reinterpret_cast<const uint32_t*>(&bytes[0x3C]);
    if (peOffset + 0x58 > bytes.size())
        return false;
    dwTimeStamp = *reinterpret_cast<const uint32_t*>(&bytes[peOffset + 8]);
    cbImage = *reinterpret_cast<const uint32_t*>(&bytes[peOffset + 24 + 56]);
    return true;
}

// The reports that follow a fault: the first as it always was, the second with its details.
struct FaultReports
{
    std::string first;
    std::string second;
};

FaultReports ReportsOfOneFault(const WineLog& log)
{
    FaultReports reports;
    EXPECT_TRUE(log.WaitForEventReport("FAULT ", 20000)) << log.Describe();
    std::vector<std::string> all = log.EventReports();
    EXPECT_EQ(all.size(), 2u) << log.Describe();
    if (all.size() >= 2)
    {
        reports.first = all[0];
        reports.second = all[1];
    }
    return reports;
}

// A local server with one build of the test driver and its dump values.
class DumpFixture
{
protected:
    void StartWith(const char* szLibrary)
    {
        ASSERT_TRUE(m_server.Start(szLibrary));
        ASSERT_TRUE(m_server.Connect());
    }

    std::vector<BYTE> Invoke(const std::string& instruction)
    {
        InvokeRequest request = MakeInvoke(instruction);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request.record, request.cbRecord, reply)) << instruction;
        return reply;
    }

    std::vector<BYTE> Request(const char* szClass, const char* szMethod, DWORD cbRecord, const char* szText = "")
    {
        PipeMessage request = MakeRequest(szClass, szMethod);
        snprintf(reinterpret_cast<char*>(request.abPayload), sizeof request.abPayload, "%s", szText);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request, cbRecord, reply)) << szMethod;
        return reply;
    }

    WineLog m_log;
    LocalServer m_server;
};

// The faults of the dump tests, in XEDADRV_Call. The description is the first report's text;
// none for the C++ exception, whose report and reply name the guard's catch-all instead.
struct DumpFault
{
    const char* szKind;
    DWORD dwCode;
    const char* szDescription;
};

void PrintTo(const DumpFault& fault, std::ostream* pStream)
{
    *pStream << fault.szKind;
}

class FaultDumpTest : public DumpFixture, public ::testing::TestWithParam<std::tuple<DriverBuild, DumpFault>>
{
};

// The requests before the fault, then the fault: the reply and the first report as they always
// were; the second report places the fault in the driver, names the request and the dump; the
// dump holds the fault's code and address, the driver's module, and the requests in order.
TEST_P(FaultDumpTest, DumpAndSecondReportPlaceTheFaultInTheDriver)
{
    const DriverBuild& build = std::get<0>(GetParam());
    const DumpFault& fault = std::get<1>(GetParam());
    if (fault.dwCode == EXCEPTION_ACCESS_VIOLATION && getenv("XEDA_EMULATED_CPU"))
        GTEST_SKIP() << "the emulated processor does not raise this fault as a processor does";
    const std::string caseName = std::string(build.szLabel) + "_" + fault.szKind;
    const std::string folder = FreshFolder(caseName);
    DumpSettings settings(HKEY_CURRENT_USER, folder);
    ASSERT_TRUE(settings.Ready());
    StartWith(build.szLibrary);

    Request("XEDA_Driver", "Init", XEDAPROTO_HEADER_BYTES);
    Request("XEDA_Server", "Echo", XEDAPROTO_ECHO_BYTES, "before");
    ASSERT_EQ(MessageText(Invoke("echo ring"), 146), "ring");
    WineLog log;
    const std::string instruction = std::string("fault ") + fault.szKind;
    std::string result = MessageText(Invoke(instruction), 146);

    FaultReports reports = ReportsOfOneFault(log);
    // The first report: its header, the guard's place, the fault's text.
    const std::string firstBody = reports.first.substr(reports.first.find('\n') + 1);
    EXPECT_EQ(firstBody.rfind("XEDASVR_Driver.cpp:", 0), 0u) << reports.first;
    const std::string firstText = firstBody.substr(firstBody.find('\n') + 1);
    if (fault.szDescription)
    {
        EXPECT_EQ(result, ErrorReply(fault.szDescription));
        EXPECT_EQ(firstText, std::string(fault.szDescription) + "\n\n");
    }
    else
    {
        std::string prefix = ErrorReply("XEDASVR_Driver.cpp:");
        prefix.resize(prefix.find("XEDASVR_Driver.cpp:") + strlen("XEDASVR_Driver.cpp:"));
        EXPECT_EQ(result.rfind(prefix, 0), 0u) << result;
        EXPECT_NE(result.find(" ()\" name=\"error\"/>"), std::string::npos) << result;
        EXPECT_EQ(firstText.rfind("XEDASVR_Driver.cpp:", 0), 0u) << reports.first;
        EXPECT_NE(firstText.find(" ()\n\n"), std::string::npos) << reports.first;
    }
    EXPECT_EQ(reports.first.find("FAULT"), std::string::npos) << reports.first;

    // The second report, as far as Wine shows it.
    const std::string& second = reports.second;
    char szCode[16];
    snprintf(szCode, sizeof szCode, "%08lX", fault.dwCode);
    std::string faultLine = ReportLine(second, "FAULT ");
    EXPECT_EQ(faultLine.rfind(std::string(szCode) + " at ", 0), 0u) << second;
    EXPECT_NE(faultLine.find(" in XEDADRV_Call"), std::string::npos) << second;
    const std::string driverModule = std::string(build.szLibrary) + ".dll";
    // Where the fault lies in the driver: at the fault, or for a raise in a system library the
    // call in the driver that led to it.
    std::string driverPlace = faultLine.substr(faultLine.find(" at ") + 4);
    if (fault.dwCode == c_dwCxxExceptionCode)
        driverPlace = ReportLine(second, "from ");
    std::string module;
    uint32_t offset = 0;
    ASSERT_TRUE(ParsePlace(driverPlace, module, offset)) << second;
    EXPECT_EQ(module, driverModule) << second;
    EXPECT_EQ(ReportLine(second, "REQUEST "), "#4 XEDA_Driver Invoke \"" + instruction + "\"") << second;
    std::string dumpPath = ReportLine(second, "DUMP ");
    ASSERT_EQ(dumpPath.rfind(folder + "\\XEDASVR-", 0), 0u) << second;
    EXPECT_EQ(DumpNames(folder), std::vector<std::string>{dumpPath.substr(folder.size() + 1)});

    // The build that the report names: the driver's time stamp and size as on disk.
    uint32_t dwTimeStamp = 0, cbImage = 0;
    ASSERT_TRUE(ImageStamp(BinPath(driverModule), dwTimeStamp, cbImage));
    char szBuild[64];
    snprintf(szBuild, sizeof szBuild, " [%08X %X]", dwTimeStamp, cbImage);
    EXPECT_NE(driverPlace.find(szBuild), std::string::npos) << second;

    Minidump dump;
    ASSERT_TRUE(dump.Load(dumpPath)) << dumpPath;
    uint32_t dwCode = 0;
    uint64_t address = 0;
    ASSERT_TRUE(dump.Exception(dwCode, address));
    EXPECT_EQ(dwCode, fault.dwCode);
    uint64_t driverBase = 0;
    for (const Minidump::Module& m : dump.Modules())
        if (m.name == driverModule)
        {
            driverBase = m.base;
            EXPECT_EQ(m.dwTimeStamp, dwTimeStamp);
            EXPECT_EQ(m.cbImage, cbImage);
        }
    ASSERT_NE(driverBase, 0u) << "the driver is in the dump's module list";
    if (fault.dwCode != c_dwCxxExceptionCode)
    {
        EXPECT_EQ(address, driverBase + offset) << "the dump's fault address is where the report places it";
    }

    // The ring: the four requests in order, the last one still in progress.
    uint32_t rva = 0, cb = 0;
    ASSERT_TRUE(dump.Stream(c_nRingStreamType, rva, cb));
    ASSERT_GE(cb, sizeof(RingStreamHeader));
    RingStreamHeader header;
    memcpy(&header, dump.At(rva), sizeof header);
    EXPECT_EQ(memcmp(header.achMagic, c_szRingMagic, sizeof header.achMagic), 0);
    ASSERT_EQ(header.cbRequest, sizeof(RingRequest));
    ASSERT_EQ(header.cRequests, 4u);
    ASSERT_EQ(cb, sizeof header + header.cRequests * sizeof(RingRequest));
    struct Expected
    {
        const char* szClass;
        const char* szMethod;
        std::string payload;
    };
    const Expected c_aExpected[] = {
        {"XEDA_Driver", "Init", ""},
        {"XEDA_Server", "Echo", "before"},
        {"XEDA_Driver", "Invoke", "echo ring"},
        {"XEDA_Driver", "Invoke", instruction},
    };
    for (uint32_t i = 0; i < header.cRequests; ++i)
    {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        RingRequest request;
        memcpy(&request, dump.At(rva + sizeof header + i * sizeof request), sizeof request);
        EXPECT_EQ(request.nSequence, i + 1);
        EXPECT_STREQ(request.szClass, c_aExpected[i].szClass);
        EXPECT_STREQ(request.szMethod, c_aExpected[i].szMethod);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.abPayload),
                              strnlen(reinterpret_cast<const char*>(request.abPayload), sizeof request.abPayload)),
                  c_aExpected[i].payload);
        EXPECT_NE(request.ftArrival, 0);
        if (i + 1 < header.cRequests)
        {
            EXPECT_GE(request.liFinished, request.liArrival);
        }
        else
        {
            EXPECT_EQ(request.liFinished, 0) << "the faulting request is in progress";
        }
    }

    ExpectInLldb(dumpPath, fault.dwCode, driverBase + offset, driverModule);
    EXPECT_TRUE(m_server.Shutdown());
}

const DriverBuild c_aBuilds[] = {c_aTestDriverBuilds[0], c_aTestDriverBuilds[1]};

std::string FaultDumpName(const ::testing::TestParamInfo<std::tuple<DriverBuild, DumpFault>>& info)
{
    return std::string(std::get<0>(info.param).szLabel) + "_" + std::get<1>(info.param).szKind;
}

INSTANTIATE_TEST_SUITE_P(
    Dumps, FaultDumpTest,
    ::testing::Combine(::testing::ValuesIn(c_aBuilds),
                       ::testing::Values(DumpFault{"illegal", EXCEPTION_ILLEGAL_INSTRUCTION,
                                                   "The thread tried to execute an invalid instruction"},
                                         DumpFault{"cxx", c_dwCxxExceptionCode, nullptr})),
    FaultDumpName);

// An access violation needs a faithful processor: the fault lane runs these where the processor
// is emulated.
INSTANTIATE_TEST_SUITE_P(
    ProcessorFaults, FaultDumpTest,
    ::testing::Combine(::testing::ValuesIn(c_aBuilds),
                       ::testing::Values(DumpFault{"av", EXCEPTION_ACCESS_VIOLATION,
                                                   "The thread tried to read from or write to a virtual address for "
                                                   "which it does not have the appropriate access"})),
    FaultDumpName);

class DumpTest : public DumpFixture, public ::testing::Test
{
protected:
    // A fault whose reply is the error reply, and its second report.
    std::string FaultAndSecondReport()
    {
        WineLog log;
        EXPECT_EQ(MessageText(Invoke("fault illegal"), 146),
                  ErrorReply("The thread tried to execute an invalid instruction"));
        return ReportsOfOneFault(log).second;
    }
};

// At most DumpCount dumps stay: each new one removes the oldest first, also one that another
// server left.
TEST_F(DumpTest, LimitRemovesTheOldestDumpsFirst)
{
    const std::string folder = FreshFolder("limit");
    DumpSettings settings(HKEY_CURRENT_USER, folder, 3);
    ASSERT_TRUE(settings.Ready());
    CreateDirectoryA(folder.c_str(), nullptr);
    const std::string older = "XEDASVR-19990101-000000-1-1.dmp";
    {
        KernelHandle file(CreateFileA((folder + "\\" + older).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(file);
        FILETIME ftOld = {0, 0x01000000};
        ASSERT_TRUE(SetFileTime(file.Get(), &ftOld, &ftOld, &ftOld));
    }
    StartWith("XEDA_TestDriver");

    std::vector<std::string> written;
    for (int i = 0; i < 4; ++i)
    {
        SCOPED_TRACE("fault " + std::to_string(i + 1));
        std::string dumpPath = ReportLine(FaultAndSecondReport(), "DUMP ");
        ASSERT_EQ(dumpPath.rfind(folder + "\\", 0), 0u) << dumpPath;
        written.push_back(dumpPath.substr(folder.size() + 1));
        std::vector<std::string> expected(written.end() - std::min<size_t>(written.size(), 3), written.end());
        if (written.size() < 3)
            expected.insert(expected.begin(), older);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(DumpNames(folder), expected);
    }
}

// DumpCount 0: no dump, and the second report says so; the reply is the same.
TEST_F(DumpTest, ZeroCountTurnsDumpsOff)
{
    const std::string folder = FreshFolder("off");
    DumpSettings settings(HKEY_CURRENT_USER, folder, 0);
    ASSERT_TRUE(settings.Ready());
    StartWith("XEDA_TestDriver");
    std::string second = FaultAndSecondReport();
    EXPECT_EQ(ReportLine(second, "DUMP "), "none (dumps are off)") << second;
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << "no folder is made";
}

// A folder that cannot be made: every call answers as without dumps; the failure is reported
// once, and each second report says that there is no dump.
TEST_F(DumpTest, FolderThatCannotBeWrittenCostsNoReplyAndIsReportedOnce)
{
    const std::string parent = FreshFolder("unwritable");
    ASSERT_TRUE(CreateDirectoryA(parent.c_str(), nullptr));
    const std::string blocker = parent + "\\file";
    KernelHandle(CreateFileA(blocker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    DumpSettings settings(HKEY_CURRENT_USER, blocker + "\\dumps");
    ASSERT_TRUE(settings.Ready());
    StartWith("XEDA_TestDriver");

    WineLog log;
    for (int i = 0; i < 2; ++i)
    {
        SCOPED_TRACE("fault " + std::to_string(i + 1));
        EXPECT_EQ(MessageText(Invoke("fault illegal"), 146),
                  ErrorReply("The thread tried to execute an invalid instruction"));
        EXPECT_EQ(MessageText(Invoke("echo after"), 146), "after");
    }
    ASSERT_TRUE(log.WaitForEventReport("REQUEST #3 ", 20000)) << log.Describe();
    int cFailures = 0, cNoDump = 0;
    for (const std::string& report : log.EventReports())
    {
        cFailures += report.find("No dump of the fault: cannot make the folder " + blocker + "\\dumps") !=
                     std::string::npos;
        cNoDump += ReportLine(report, "DUMP ") == "none (not written)";
    }
    EXPECT_EQ(cFailures, 1) << log.Describe();
    EXPECT_EQ(cNoDump, 2) << log.Describe();
}

// A DumpFolder value that names no usable folder: one too long for a dump's path to stay within
// MAX_PATH (the dump's name was cut short, its ".dmp" lost), one relative to the server's current directory, one whose
// variable the environment lacks. No dump is written, in the default folder neither; the call
// answers as without dumps, and the failure names the folder, once.
TEST_F(DumpTest, FolderValueThatNamesNoUsableFolderWritesNoDumpAndIsReportedOnce)
{
    const std::string c_aValues[] = {
        FreshFolder("long") + "\\" + std::string(235, 'l'),
        "xeda-relative-dumps",
        "%XEDA_NO_SUCH_VARIABLE%\\dumps",
    };
    for (const std::string& value : c_aValues)
    {
        SCOPED_TRACE(value);
        DumpSettings settings(HKEY_CURRENT_USER, value);
        ASSERT_TRUE(settings.Ready());
        LocalServer server;
        ASSERT_TRUE(server.Start("XEDA_TestDriver"));
        ASSERT_TRUE(server.Connect());
        WineLog log;
        for (int i = 0; i < 2; ++i)
        {
            InvokeRequest request = MakeInvoke("fault illegal");
            std::vector<BYTE> reply;
            ASSERT_TRUE(Transact(server, &request.record, request.cbRecord, reply));
            EXPECT_EQ(MessageText(reply, 146), ErrorReply("The thread tried to execute an invalid instruction"));
        }
        ASSERT_TRUE(log.WaitForEventReport("REQUEST #2 ", 20000)) << log.Describe();
        int cFailures = 0, cNoDump = 0;
        // Wine shows a report's start only: the long folder's start.
        const std::string failure = "No dump of the fault: cannot make the folder " + value.substr(0, 60);
        for (const std::string& report : log.EventReports())
        {
            cFailures += report.find(failure) != std::string::npos;
            cNoDump += ReportLine(report, "DUMP ") == "none (not written)";
        }
        EXPECT_EQ(cFailures, 1) << log.Describe();
        EXPECT_EQ(cNoDump, 2) << log.Describe();
    }
}

// The folder's access list, read back: each entry's account (as an SDDL text) and access.
std::vector<std::pair<std::string, ACCESS_ALLOWED_ACE>> FolderAccess(const std::string& folder)
{
    std::vector<std::pair<std::string, ACCESS_ALLOWED_ACE>> entries;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (GetNamedSecurityInfoA(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pDescriptor) != ERROR_SUCCESS)
        return entries;
    for (DWORD i = 0; pDacl && i < pDacl->AceCount; ++i)
    {
        ACCESS_ALLOWED_ACE* pAce = nullptr;
        char* szSid = nullptr;
        if (GetAce(pDacl, i, reinterpret_cast<void**>(&pAce)) &&
            ConvertSidToStringSidA(reinterpret_cast<PSID>(&pAce->SidStart), &szSid))
            entries.emplace_back(szSid, *pAce);
        LocalFree(szSid);
    }
    LocalFree(pDescriptor);
    return entries;
}

// The folder that the server makes lets administrators and the server's account in, nobody
// else, and its dumps inherit that. Wine does not enforce it, and keeps only what the Unix mode
// of the folder holds: the owner's entries (which it reads back as the account's and the local
// system's) and none for everybody else. A folder made without a descriptor beside it reads back
// with an entry for everybody, so the read-back shows what was set.
TEST_F(DumpTest, FolderAdmitsOnlyAdministratorsAndTheServersAccount)
{
    const std::string folder = FreshFolder("dacl");
    const std::string plain = FreshFolder("plain");
    ASSERT_TRUE(CreateDirectoryA(plain.c_str(), nullptr));
    DumpSettings settings(HKEY_CURRENT_USER, folder);
    ASSERT_TRUE(settings.Ready());
    StartWith("XEDA_TestDriver");
    FaultAndSecondReport();

    KernelHandle token;
    BYTE abUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD cbUser = 0;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()));
    ASSERT_TRUE(GetTokenInformation(token.Get(), TokenUser, abUser, sizeof abUser, &cbUser));
    char* szUser = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(abUser)->User.Sid, &szUser));
    const std::string user = szUser;
    LocalFree(szUser);
    const std::string c_aAdmitted[] = {user, "S-1-5-32-544" /* Administrators */, "S-1-5-18" /* local system */};
    const std::string c_everybody = "S-1-1-0";

    bool bPlainAdmitsEverybody = false;
    for (const auto& entry : FolderAccess(plain))
        bPlainAdmitsEverybody = bPlainAdmitsEverybody || entry.first == c_everybody;
    EXPECT_TRUE(bPlainAdmitsEverybody) << "a folder made without a descriptor admits everybody";

    bool bUserHasAll = false;
    std::vector<std::pair<std::string, ACCESS_ALLOWED_ACE>> entries = FolderAccess(folder);
    ASSERT_FALSE(entries.empty());
    for (const auto& entry : entries)
    {
        SCOPED_TRACE(entry.first);
        EXPECT_NE(std::find(std::begin(c_aAdmitted), std::end(c_aAdmitted), entry.first), std::end(c_aAdmitted));
        EXPECT_EQ(entry.second.Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(entry.second.Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        bUserHasAll = bUserHasAll || (entry.first == user && (entry.second.Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
    }
    EXPECT_TRUE(bUserHasAll);
}

// ---------------------------------------------------------------------------------------------
// Hang dumps: a call that hangs in the driver ("hang" sleeps for good), ended by the client
// library's call time-out, which first has the server dump its serving thread.

// The error text's "its serving thread stood at <place>; dump <path>" or "...; no dump (<why>)";
// xeda_error_text adds the system's error after it.
struct HangText
{
    std::string place;
    std::string dump;
    std::string noDump;
};

HangText ParseHangText(const std::string& text)
{
    HangText hang;
    const std::string c_stood = "; its serving thread stood at ";
    size_t at = text.find(c_stood);
    if (at == std::string::npos)
        return hang;
    at += c_stood.size();
    size_t end = text.find(';', at);
    hang.place = text.substr(at, end - at);
    if (end == std::string::npos)
        return hang;
    if (text.compare(end, 7, "; dump ") == 0)
        hang.dump = text.substr(end + 7, text.find(".dmp", end + 7) + 4 - end - 7);
    else if (text.compare(end, 11, "; no dump (") == 0)
        hang.noDump = text.substr(end + 11, text.find(')', end + 11) - end - 11);
    return hang;
}

// A connection of the client library to a local server of one driver build.
class HangFixture
{
protected:
    ~HangFixture() { xeda_destroy(m_pConnection); }

    void OpenLocal(const char* szLibrary)
    {
        ASSERT_EQ(xeda_create(&m_pConnection), XEDA_OK);
        ASSERT_EQ(xeda_open_local(m_pConnection, szLibrary, BinDir().c_str(), nullptr, 2), XEDA_OK) << ErrorText();
        char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
        ASSERT_EQ(xeda_invoke(m_pConnection, "echo before", nullptr, nullptr, szResult, sizeof szResult), XEDA_OK);
    }

    // The hung call under a time-out of half a second: its result, and the error text in m_text.
    int32_t HungCall()
    {
        EXPECT_EQ(xeda_set_option(m_pConnection, XEDA_OPTION_NEXT_CALL_TIMEOUT, 500), XEDA_OK);
        char szResult[XEDAPROTO_MAX_RESULT + 1] = "";
        int32_t nResult = xeda_invoke(m_pConnection, "hang", nullptr, nullptr, szResult, sizeof szResult);
        m_text = ErrorText();
        return nResult;
    }

    std::string ErrorText() const
    {
        char szText[1024] = "";
        xeda_error_text(m_pConnection, szText, sizeof szText);
        return szText;
    }

    xeda_connection* m_pConnection = nullptr;
    std::string m_text;
};

class HangDumpTest : public HangFixture, public ::testing::TestWithParam<DriverBuild>
{
};

// The call fails as any timed-out call does; its text places the serving thread in the driver
// and names the dump, whose exception stream holds the hang's own code and that place among the
// serving thread's frames (dump_with_lldb.sh reads the frame); the second report says the same.
TEST_P(HangDumpTest, TimedOutCallNamesTheDumpOfTheServingThreadInTheDriver)
{
    const DriverBuild& build = GetParam();
    const std::string folder = FreshFolder(std::string(build.szLabel) + "_hang");
    DumpSettings settings(HKEY_CURRENT_USER, folder);
    ASSERT_TRUE(settings.Ready());
    OpenLocal(build.szLibrary);
    WineLog log;
    ASSERT_EQ(HungCall(), XEDA_E_CALL_TIMEOUT) << m_text;

    HangText hang = ParseHangText(m_text);
    const std::string driverModule = std::string(build.szLibrary) + ".dll";
    std::string module;
    uint32_t offset = 0;
    ASSERT_TRUE(ParsePlace(hang.place, module, offset)) << m_text;
    EXPECT_EQ(module, driverModule) << m_text;
    ASSERT_EQ(hang.dump.rfind(folder + "\\XEDASVR-", 0), 0u) << m_text;
    EXPECT_EQ(DumpNames(folder), std::vector<std::string>{hang.dump.substr(folder.size() + 1)});

    ASSERT_TRUE(log.WaitForEventReport("HANG ", 20000)) << log.Describe();
    std::string report;
    for (const std::string& each : log.EventReports())
        if (each.find("\nHANG ") != std::string::npos)
            report = each;
    char szCode[16];
    snprintf(szCode, sizeof szCode, "%08lX", c_dwHangDumpCode);
    EXPECT_EQ(ReportLine(report, "HANG ").rfind(std::string(szCode) + " at ", 0), 0u) << report;
    EXPECT_EQ(ReportLine(report, "from "), hang.place) << report;
    EXPECT_EQ(ReportLine(report, "REQUEST "), "#3 XEDA_Driver Invoke \"hang\"") << report;
    EXPECT_EQ(ReportLine(report, "DUMP "), hang.dump) << report;

    EXPECT_TRUE(CheckDumpForLldb(hang.dump, c_dwHangDumpCode, driverModule, offset));
}

INSTANTIATE_TEST_SUITE_P(Dumps, HangDumpTest, ::testing::ValuesIn(c_aBuilds), DriverBuildName);

class HangTest : public HangFixture, public ::testing::Test
{
};

// Dumps off: the same result, the place still named, and no dump with the reason.
TEST_F(HangTest, DumpsOffNameThePlaceAndNoDump)
{
    const std::string folder = FreshFolder("hang_off");
    DumpSettings settings(HKEY_CURRENT_USER, folder, 0);
    ASSERT_TRUE(settings.Ready());
    OpenLocal("XEDA_TestDriver");
    ASSERT_EQ(HungCall(), XEDA_E_CALL_TIMEOUT) << m_text;
    HangText hang = ParseHangText(m_text);
    EXPECT_EQ(hang.place.rfind("XEDA_TestDriver.dll+0x", 0), 0u) << m_text;
    EXPECT_EQ(hang.noDump, "dumps are off") << m_text;
    EXPECT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES) << "no folder is made";
}

// A process other than the server's client (here the test, while xedaclient's call hangs) that
// asks on the channel gets no reply and no dump is written; the server reports the refusal.
TEST_F(HangTest, ChannelRefusesAProcessOtherThanTheClient)
{
    const std::string folder = FreshFolder("hang_other");
    DumpSettings settings(HKEY_CURRENT_USER, folder);
    ASSERT_TRUE(settings.Ready());
    TempFolder logFolder;
    const std::string driverLog = logFolder.File("driver.log");
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", driverLog.c_str());
    ChildProcess application;
    bool bStarted =
        application.Start({BinPath("xedaclient.exe"), "--driver", "XEDA_TestDriver", "--driver-dir", BinDir(), "invoke", "hang"});
    SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", nullptr);
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(WaitForLine(driverLog, "hang", 60000)) << "the driver's call did not begin";
    DWORD dwServer = ChildProcessId(application.Id(), "XEDASVR.exe");
    ASSERT_NE(dwServer, 0u);

    WineLog log;
    char szName[64];
    FormatHangDumpChannelName(szName, dwServer);
    PipeClient channel;
    ASSERT_EQ(channel.OpenName(szName, 10000, 10000), 1) << "system error " << channel.LastError();
    HangDumpRequest request = {};
    memcpy(request.achMagic, c_achHangDumpMagic, sizeof request.achMagic);
    request.cbRecord = sizeof request;
    channel.Send(&request, sizeof request);
    HangDumpReply reply;
    EXPECT_EQ(channel.Read(&reply, sizeof reply), -1) << "a reply came";
    EXPECT_NE(channel.LastReadError(), static_cast<DWORD>(WAIT_TIMEOUT)) << "the channel neither answered nor closed";
    char szRefusal[96];
    snprintf(szRefusal, sizeof szRefusal, "A dump request of process %lu was refused", GetCurrentProcessId());
    EXPECT_TRUE(log.WaitForEventReport(szRefusal, 20000)) << log.Describe();
    EXPECT_TRUE(DumpNames(folder).empty());
    ASSERT_TRUE(TerminateProcess(application.Handle(), 9));
    EXPECT_TRUE(application.Wait(60000));
}

} // namespace
