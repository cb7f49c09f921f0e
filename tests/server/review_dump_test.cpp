// Review of the server's fault dumps and second reports: faults that the dump tests do not
// reach, each shown against the real server in local mode with the test driver. Every test sets
// the per-user dump values that every local server reads at its start, so the program runs
// alone (RUN_SERIAL).
#include "local_server.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

const char c_szReviewRoot[] = "C:\\xr";
const char c_szServerKey[] = "SOFTWARE\\QUENDO\\XEDA_SVR";
const char c_szIllegalReply[] = "<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\"The thread "
                                "tried to execute an invalid instruction\" name=\"error\"/>\n</XEDA_RET>";

// The user's dump values as a test sets them, each of its own type, deleted again on every path.
class UserValues
{
public:
    UserValues() = default;
    UserValues(const UserValues&) = delete;
    UserValues& operator=(const UserValues&) = delete;
    ~UserValues()
    {
        RegistryKey key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, c_szServerKey, 0, KEY_SET_VALUE, key.Put()) != ERROR_SUCCESS)
            return;
        for (const std::string& name : m_names)
            RegDeleteValueA(key.Get(), name.c_str());
    }
    bool Set(const char* szName, DWORD dwType, const void* pData, DWORD cbData)
    {
        RegistryKey key;
        m_names.push_back(szName);
        return RegCreateKeyExA(HKEY_CURRENT_USER, c_szServerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Put(),
                               nullptr) == ERROR_SUCCESS &&
               RegSetValueExA(key.Get(), szName, 0, dwType, static_cast<const BYTE*>(pData), cbData) == ERROR_SUCCESS;
    }
    bool Folder(const std::string& folder)
    {
        return Set("DumpFolder", REG_SZ, folder.c_str(), static_cast<DWORD>(folder.size() + 1));
    }
    bool Count(DWORD dwCount) { return Set("DumpCount", REG_DWORD, &dwCount, sizeof dwCount); }

private:
    std::vector<std::string> m_names;
};

// The files of a folder that match pattern, by name.
std::vector<std::string> FilesIn(const std::string& folder, const char* szPattern = "XEDASVR-*.dmp")
{
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    FindHandle search(FindFirstFileA((folder + "\\" + szPattern).c_str(), &found));
    if (search)
    {
        do
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                names.push_back(found.cFileName);
        while (FindNextFileA(search.Get(), &found));
    }
    return names;
}

// A folder of the test's own under the review root, gone with what an earlier run left in it.
std::string EmptiedFolder(const std::string& name)
{
    CreateDirectoryA(c_szReviewRoot, nullptr);
    const std::string folder = std::string(c_szReviewRoot) + "\\" + name;
    for (const std::string& file : FilesIn(folder, "*"))
    {
        SetFileAttributesA((folder + "\\" + file).c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA((folder + "\\" + file).c_str());
    }
    RemoveDirectoryA(folder.c_str());
    return folder;
}

// The line of a report that begins with prefix, without it; "(none)" when there is none.
std::string LineOf(const std::string& report, const std::string& prefix)
{
    size_t at = report.find("\n" + prefix);
    if (at == std::string::npos)
        return "(none)";
    at += 1 + prefix.size();
    return report.substr(at, report.find('\n', at) - at);
}

// The second report of a fault: the one whose body holds a FAULT line.
std::string SecondReport(const WineLog& log)
{
    EXPECT_TRUE(log.WaitForEventReport("FAULT ", 20000)) << log.Describe();
    for (const std::string& report : log.EventReports())
        if (report.find("\nFAULT ") != std::string::npos)
            return report;
    return "";
}

// The SDDL accounts that a file's or folder's access list admits.
std::vector<std::string> AdmittedAccounts(const std::string& path)
{
    std::vector<std::string> accounts;
    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &pDacl,
                              nullptr, &pDescriptor) != ERROR_SUCCESS)
        return {"(unreadable)"};
    for (DWORD i = 0; pDacl && i < pDacl->AceCount; ++i)
    {
        ACCESS_ALLOWED_ACE* pAce = nullptr;
        char* szSid = nullptr;
        if (GetAce(pDacl, i, reinterpret_cast<void**>(&pAce)) && pAce->Header.AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ConvertSidToStringSidA(reinterpret_cast<PSID>(&pAce->SidStart), &szSid))
            accounts.push_back(szSid);
        LocalFree(szSid);
    }
    LocalFree(pDescriptor);
    return accounts;
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string joined;
    for (const std::string& text : texts)
        joined += text + " ";
    return joined;
}

// The exception code of a complete minidump (its exception stream, type 6: thread id,
// alignment, then the record's code); 0 while there is none.
DWORD DumpExceptionCode(const std::string& path)
{
    std::vector<BYTE> bytes;
    if (FILE* pFile = fopen(path.c_str(), "rb"))
    {
        BYTE abChunk[4096];
        for (size_t cb; (cb = fread(abChunk, 1, sizeof abChunk, pFile)) > 0;)
            bytes.insert(bytes.end(), abChunk, abChunk + cb);
        fclose(pFile);
    }
    auto number = [&bytes](size_t offset) -> uint32_t {
        return offset + 4 <= bytes.size() ? *reinterpret_cast<const uint32_t*>(&bytes[offset]) : 0;
    };
    if (number(0) != 0x504D444D) // "MDMP"
        return 0;
    for (uint32_t i = 0; i < number(8); ++i)
    {
        size_t entry = number(12) + 12 * i;
        if (number(entry) == 6)
            return number(number(entry + 8) + 8);
    }
    return 0;
}

class ReviewDumpTest : public ::testing::Test
{
protected:
    void StartServer(const char* szDriver = "XEDA_TestDriver", DWORD dwIoTimeoutMs = 60000)
    {
        ASSERT_TRUE(m_server.Start(szDriver));
        ASSERT_TRUE(m_server.Connect(dwIoTimeoutMs));
    }

    // The server with its dumps (at most 10) in an emptied folder of the test's own; the folder.
    std::string StartWithDumpsIn(const std::string& name, const char* szDriver = "XEDA_TestDriver",
                                 DWORD dwIoTimeoutMs = 60000)
    {
        const std::string folder = EmptiedFolder(name);
        EXPECT_TRUE(m_values.Folder(folder) && m_values.Count(10));
        StartServer(szDriver, dwIoTimeoutMs);
        return folder;
    }

    // The server is still there, and answers.
    void ExpectServing(const WineLog& log)
    {
        ASSERT_FALSE(m_server.WaitExit(0)) << "the server ended with " << std::hex << m_server.ExitCode() << "; "
                                           << log.Describe();
        EXPECT_EQ(MessageText(Send("XEDA_Server", "Echo", XEDAPROTO_ECHO_BYTES, "serving"), XEDAPROTO_HEADER_BYTES),
                  "serving");
    }

    // A request and the message that comes back (its reply, or a callback).
    std::vector<BYTE> Send(const char* szClass, const char* szMethod, DWORD cbRecord, const char* szText = "")
    {
        PipeMessage request = MakeRequest(szClass, szMethod);
        snprintf(reinterpret_cast<char*>(request.abPayload), sizeof request.abPayload, "%s", szText);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request, cbRecord, reply)) << szMethod << " " << szText;
        return reply;
    }

    std::string Invoke(const std::string& instruction)
    {
        InvokeRequest request = MakeInvoke(instruction);
        std::vector<BYTE> reply;
        EXPECT_TRUE(Transact(m_server, &request.record, request.cbRecord, reply)) << instruction;
        return MessageText(reply, XEDAPROTO_HEADER_BYTES);
    }

    // An illegal instruction in XEDADRV_Call, answered with its error reply; its second report.
    std::string IllegalInstruction()
    {
        WineLog log;
        EXPECT_EQ(Invoke("fault illegal"), c_szIllegalReply);
        return SecondReport(log);
    }

    UserValues m_values;
    LocalServer m_server;
};

// A request of the header alone (Init) shows the bytes of the request before it in its field of
// the ring: the server reads each message into the same buffer, and the ring copies 64 bytes of
// it whatever the message's length. The second report names Init with the earlier instruction.
TEST_F(ReviewDumpTest, RequestOfTheHeaderAloneShowsNoInstructionOfAnEarlierRequest)
{
    StartWithDumpsIn("header");
    ASSERT_EQ(Invoke("arm IniXEDADrvLib illegal"), "armed IniXEDADrvLib");
    WineLog log;
    Send("XEDA_Driver", "Init", XEDAPROTO_HEADER_BYTES);
    const std::string second = SecondReport(log);
    EXPECT_EQ(LineOf(second, "REQUEST "), "#2 XEDA_Driver Init \"\"") << second;
}

// A driver call that is served sixteen requests while its callback waits has left the ring by
// the time it faults: the ring keeps every message dispatched, nested requests and the
// callback's answer alike, so the second report names no request in progress.
TEST_F(ReviewDumpTest, CallThatFaultsAfterSixteenNestedRequestsIsStillTheReportedRequest)
{
    StartWithDumpsIn("nested");
    ASSERT_EQ(Invoke("arm CleanXEDADrvLib illegal"), "armed CleanXEDADrvLib");
    Invoke("callback-clean");
    WineLog log;
    ASSERT_EQ(MessageText(Send("XEDA_Driver", "Clean", XEDAPROTO_HEADER_BYTES), XEDAPROTO_HEADER_BYTES), "clean?");
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(MessageText(Send("XEDA_Server", "Echo", XEDAPROTO_ECHO_BYTES, "nested"), XEDAPROTO_HEADER_BYTES),
                  "nested");
    std::vector<BYTE> reply = Send("XEDA_Callback", "Question", XEDAPROTO_ECHO_BYTES, "yes");
    EXPECT_EQ(MessageText(reply, 65), "Clean");
    const std::string second = SecondReport(log);
    EXPECT_NE(LineOf(second, "FAULT ").find(" in CleanXEDADrvLib"), std::string::npos) << second;
    EXPECT_EQ(LineOf(second, "REQUEST ").rfind("#3 XEDA_Driver Clean ", 0), 0u) << second;
}

// A DumpCount of another type than REG_DWORD is no count: the default holds. The server reads
// it into the count all the same before it looks at its type, and an empty text turns dumps off.
TEST_F(ReviewDumpTest, CountOfAnotherTypeLeavesTheDefault)
{
    const std::string folder = EmptiedFolder("type");
    ASSERT_TRUE(m_values.Folder(folder) && m_values.Set("DumpCount", REG_SZ, "", 1));
    StartServer();
    const std::string second = IllegalInstruction();
    EXPECT_EQ(LineOf(second, "DUMP ").rfind(folder + "\\XEDASVR-", 0), 0u) << second;
    EXPECT_EQ(FilesIn(folder).size(), 1u);
}

// A fault in a filter's destroy operation while the server goes at the end of its connection is
// a fault of the driver that a catch-all takes, and a dump is written for it; no second report
// names that dump, so the operator has a file that no report explains.
TEST_F(ReviewDumpTest, DumpOfAFaultWhileTheServerGoesIsNamedByASecondReport)
{
    const std::string folder = StartWithDumpsIn("teardown");
    unsigned long hFactory = 0;
    ASSERT_EQ(sscanf(Invoke("register-filters").c_str(), "%lu,", &hFactory), 1);
    PipeMessage create = MakeRequest("XEDA_Server", "CreateFilter");
    create.createFilter.hFactory = hFactory;
    std::vector<BYTE> reply;
    ASSERT_TRUE(Transact(m_server, &create, XEDAPROTO_CREATE_FILTER_BYTES, reply));
    ASSERT_EQ(Invoke("arm filter-destroy illegal"), "armed filter-destroy");
    WineLog log;
    ASSERT_TRUE(m_server.Shutdown());
    ASSERT_TRUE(log.WaitForEventReport("XEDASVR_Service.cpp:", 10000)) << log.Describe();
    const std::vector<std::string> dumps = FilesIn(folder);
    ASSERT_EQ(dumps.size(), 1u) << "the fault's dump";
    int cNaming = 0;
    for (const std::string& report : log.EventReports())
        cNaming += report.find(dumps[0]) != std::string::npos;
    EXPECT_EQ(cNaming, 1) << log.Describe();
}

// A folder that cannot be made is reported with the system error of making it. The server looks
// whether the folder is there after the failed making, and that look's error (the folder is not
// found) takes the place of the making's (here access denied: Linux refuses folders in /sys).
TEST_F(ReviewDumpTest, FolderThatCannotBeMadeIsReportedWithTheErrorOfMakingIt)
{
    const std::string folder = "Z:\\sys\\xeda-review-dumps";
    ASSERT_FALSE(CreateDirectoryA(folder.c_str(), nullptr));
    const DWORD dwMakeError = GetLastError();
    ASSERT_EQ(GetFileAttributesA(folder.c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_NE(GetLastError(), dwMakeError) << "the look gives another error than the making";
    ASSERT_TRUE(m_values.Folder(folder) && m_values.Count(10));
    StartServer();
    WineLog log;
    IllegalInstruction();
    const std::string failure = "No dump of the fault: cannot make the folder " + folder + " (system error " +
                                std::to_string(dwMakeError) + ")";
    EXPECT_TRUE(log.WaitForEventReport(failure, 10000)) << "wanted: " << failure << "\n" << log.Describe();
}

// At most DumpCount dumps stay, also when the oldest cannot be removed (a debugger or a copy
// has it open): the next oldest goes instead. The server stops at the first that stays, and
// from then on every fault adds a dump.
TEST_F(ReviewDumpTest, LimitHoldsWhenTheOldestDumpIsOpen)
{
    const std::string folder = EmptiedFolder("open");
    ASSERT_TRUE(m_values.Folder(folder) && m_values.Count(2));
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    KernelHandle open(CreateFileA((folder + "\\XEDASVR-19990101-000000-1-1.dmp").c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(open);
    FILETIME ftOld = {0, 0x01000000};
    ASSERT_TRUE(SetFileTime(open.Get(), &ftOld, &ftOld, &ftOld));
    StartServer();
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE("fault " + std::to_string(i + 1));
        IllegalInstruction();
        EXPECT_LE(FilesIn(folder).size(), 2u) << Joined(FilesIn(folder));
    }
}

// A dump holds instructions and results: it admits only administrators and the server's
// account, in the folder that the server makes and in one that was there before (an operator's,
// or anybody's: a user may make folders under the machine's ProgramData). The server gives the
// folder that it makes an access list and leaves the dump to inherit it: Wine does not pass it
// on, and a folder that was there is taken as it is found, so the dump admits everybody.
TEST_F(ReviewDumpTest, DumpAdmitsOnlyAdministratorsAndTheServersAccount)
{
    const std::string c_everybody = "S-1-1-0";
    for (bool bThereBefore : {false, true})
    {
        SCOPED_TRACE(bThereBefore ? "a folder that was there" : "the folder that the server makes");
        const std::string folder = EmptiedFolder(bThereBefore ? "there" : "made");
        if (bThereBefore)
        {
            ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
            ASSERT_NE(Joined(AdmittedAccounts(folder)).find(c_everybody), std::string::npos)
                << "a folder made without a descriptor admits everybody";
        }
        UserValues values;
        ASSERT_TRUE(values.Folder(folder) && values.Count(10));
        LocalServer server;
        ASSERT_TRUE(server.Start("XEDA_TestDriver"));
        ASSERT_TRUE(server.Connect(60000));
        InvokeRequest request = MakeInvoke("fault illegal");
        std::vector<BYTE> reply;
        WineLog log;
        ASSERT_TRUE(Transact(server, &request.record, request.cbRecord, reply));
        const std::string dump = LineOf(SecondReport(log), "DUMP ");
        ASSERT_EQ(dump.rfind(folder + "\\XEDASVR-", 0), 0u) << dump;
        EXPECT_EQ(Joined(AdmittedAccounts(dump)).find(c_everybody), std::string::npos)
            << Joined(AdmittedAccounts(dump));
    }
}

// Without a DumpFolder value a local server's dumps go to its user's local application data.
// The server finds that folder through the environment variable LOCALAPPDATA alone; a client
// that starts the server without it (a service's or a scheduler's environment) gets dumps in a
// folder named "%LOCALAPPDATA%" below the server's current directory, and a report that names
// a path relative to a directory that the operator does not know.
TEST_F(ReviewDumpTest, DefaultFolderOfALocalServerIsAbsoluteWithoutTheEnvironmentVariable)
{
    RegistryKey machine;
    char szMachineFolder[MAX_PATH] = "";
    DWORD cbMachineFolder = sizeof szMachineFolder;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, c_szServerKey, 0, KEY_QUERY_VALUE, machine.Put()) == ERROR_SUCCESS)
    {
        ASSERT_NE(RegQueryValueExA(machine.Get(), "DumpFolder", nullptr, nullptr,
                                   reinterpret_cast<BYTE*>(szMachineFolder), &cbMachineFolder),
                  ERROR_SUCCESS)
            << "the machine has a DumpFolder value: " << szMachineFolder;
    }
    ASSERT_TRUE(m_values.Count(10));
    char szLocal[MAX_PATH] = "";
    DWORD cchLocal = GetEnvironmentVariableA("LOCALAPPDATA", szLocal, sizeof szLocal);
    ASSERT_TRUE(cchLocal > 0 && cchLocal < sizeof szLocal);
    ASSERT_TRUE(SetEnvironmentVariableA("LOCALAPPDATA", nullptr));
    bool bStarted = m_server.Start("XEDA_TestDriver");
    SetEnvironmentVariableA("LOCALAPPDATA", szLocal);
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(m_server.Connect(60000));
    const std::string cwd = Invoke("cwd");
    const std::string dump = LineOf(IllegalInstruction(), "DUMP ");

    // What the server wrote goes again: the dump and the folders that it made for it.
    const std::string unexpanded = "%LOCALAPPDATA%";
    if (dump.rfind(unexpanded, 0) == 0)
    {
        std::string made = cwd + "\\" + dump;
        DeleteFileA(made.c_str());
        for (size_t at = made.rfind('\\'); made.size() > cwd.size() + 1 + unexpanded.size();
             at = made.rfind('\\'))
        {
            made.resize(at);
            RemoveDirectoryA(made.c_str());
        }
    }
    EXPECT_TRUE(dump.size() > 3 && dump.compare(1, 2, ":\\") == 0) << "an absolute path: " << dump << " (in " << cwd
                                                                    << ")";
}

// A dump thread that is held up past the faulting thread's wait (here by the process heap's
// lock, which the driver held when it faulted, as a driver does whose fault comes inside the
// heap's functions or in its walk of the heap) goes on with that fault when it can: it writes
// the dump from the fault's record and context after the faulting thread has left the frames
// that held them, and the stack there is the driver's again. The server must go on serving, and a
// dump written then must hold the fault that it was written for.
TEST_F(ReviewDumpTest, DumpThatEndsAfterTheFaultingThreadGaveUpHoldsItsFaultAndTheServerServes)
{
    const std::string folder = StartWithDumpsIn("late", "XEDA_ReviewDumpDriver", 90000);
    WineLog log;
    EXPECT_EQ(Invoke("heap-fault"), c_szIllegalReply);
    EXPECT_EQ(LineOf(SecondReport(log), "DUMP "), "none (not written in time)");
    ASSERT_EQ(Invoke("heap-release"), "released");

    // The dump thread takes up the fault now: wait (at most 20 s) until its dump is complete
    // or the server has ended.
    DWORD dwCode = 0;
    for (int i = 0; i < 200 && !m_server.WaitExit(0) && !dwCode; ++i)
    {
        Sleep(100);
        std::vector<std::string> dumps = FilesIn(folder);
        if (!dumps.empty())
            dwCode = DumpExceptionCode(folder + "\\" + dumps[0]);
    }
    ExpectServing(log);
    if (dwCode)
    {
        EXPECT_EQ(dwCode, static_cast<DWORD>(EXCEPTION_ILLEGAL_INSTRUCTION)) << "the late dump's exception";
    }
}

// A fault of a driver whose image's headers cannot be read (a protector's guard against dumps of
// its code) is a fault like any other: its error reply, and the server goes on. The witness reads
// the headers of the module at the fault to place it, inside the guard's handler, where a second
// fault is no longer the guard's to take.
TEST_F(ReviewDumpTest, FaultOfADriverWhoseHeadersCannotBeReadIsAnsweredAndTheServerServes)
{
    StartWithDumpsIn("headers", "XEDA_ReviewDumpDriver", 20000);
    WineLog log;
    EXPECT_EQ(Invoke("header-fault"), c_szIllegalReply);
    EXPECT_EQ(Invoke("header-restore"), "restored");
    ExpectServing(log);
}

} // namespace
