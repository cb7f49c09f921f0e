// Local mode as its starter sees it: the ready event, a pipe name already taken, the single
// pipe instance and its security, the event source's message file, the driver's search path,
// current directory and unloading, and the debug prompt that holds the driver back.
#include "handle_owner.h"
#include "local_server.h"
#include "wine_log.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

using namespace xeda_test;

namespace
{

// One minute, in milliseconds, for each wait on a server or on the desktop.
const DWORD c_dwDeadline = 60000;
// Serves both to find the debug prompt among the top-level windows and to check its caption.
const char c_szCaption[] = "Quendo XEDA Server";
const char c_szServerKey[] = "SOFTWARE\\QUENDO\\XEDA_SVR";

// Used for paths, which Windows compares without regard to case. The lambda takes unsigned char
// because tolower is undefined for negative char values.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(tolower(c)); });
    return text;
}

// The name depends on the server's process id alone, so it cannot be known before the process
// exists. Process 1234 has the pipe \\.\Pipe\1234.
std::string PipeName(DWORD dwProcessId)
{
    return "\\\\.\\Pipe\\" + std::to_string(dwProcessId);
}

// The process id keeps test programs that run side by side apart, and the counter separates the
// calls within one. The result also names a folder, so szWhat must be legal in a file name.
std::string UniqueName(const char* szWhat)
{
    static int s_nName = 0;
    return std::string("XedaLocalMode-") + szWhat + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(++s_nName);
}

// Only names the ready event. Creating it beforehand is up to the caller, and one test leaves it
// out on purpose.
std::vector<std::string> LocalModeArguments(const std::string& libName, const std::string& installDir,
                                            const std::string& eventName)
{
    return {BinPath("XEDASVR.exe"), "-l", "3", "", libName, installDir, eventName};
}

// Opens the server's pipe as a client, retrying until it exists; false when the server ends
// first or the deadline passes.
bool OpenPipeWhenReady(PipeClient& client, ChildProcess& server, DWORD dwMilliseconds = c_dwDeadline)
{
    // The unsigned subtraction below stays right when the tick count wraps: from 0xFFFFFFF0 to
    // 0x10 is still 32 milliseconds.
    DWORD dwStart = GetTickCount();
    while (client.Open(server.Id()) == -1)
    {
        if (!server.Running() || GetTickCount() - dwStart > dwMilliseconds)
            return false;
        Sleep(20);
    }
    return true;
}

// Sends "Shutdown" and checks that local mode then ends as it always does, with -1.
void ShutDownThrough(PipeClient& client, ChildProcess& server)
{
    PipeMessage shutdown = MakeRequest("XEDA_Server", "Shutdown");
    ASSERT_TRUE(Send(client, &shutdown, XEDAPROTO_HEADER_BYTES));
    ASSERT_TRUE(server.Wait(30000));
    EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
}

// An "Echo" round trip; the text that came back, or a description of what went wrong.
std::string EchoThrough(PipeClient& client, const char* szText)
{
    PipeMessage request = MakeRequest("XEDA_Server", "Echo");
    snprintf(request.echo.szText, sizeof request.echo.szText, "%s", szText);
    if (!Send(client, &request, XEDAPROTO_ECHO_BYTES))
        return "(write failed: " + std::to_string(client.LastWriteError()) + ")";
    std::vector<BYTE> reply;
    if (!Receive(client, reply))
        return "(read failed: " + std::to_string(client.LastReadError()) + ")";
    if (reply.size() != XEDAPROTO_ECHO_BYTES)
        return "(reply of " + std::to_string(reply.size()) + " bytes)";
    return MessageText(reply, offsetof(PipeMessage, echo.szText));
}

std::string DriverResult(LocalServer& server, const std::string& instruction)
{
    InvokeRequest request = MakeInvoke(instruction);
    std::vector<BYTE> reply;
    if (!Transact(server, &request.record, request.cbRecord, reply))
        return "(no reply)";
    return MessageText(reply, XEDAPROTO_HEADER_BYTES);
}

// GetTempPathA ends its result with a backslash, so callers append a name directly.
std::string TempPath()
{
    char szDir[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, szDir);
    return szDir;
}

// The file the test driver writes its "attach", "init", "clean" and "detach" lines to, named
// to the server through the inherited environment for the guard's lifetime.
class DriverLog
{
public:
    // Must be constructed before the server starts, because a child process gets its copy of the
    // environment at creation. With 0 as its number, GetTempFileNameA also creates the file, so a
    // log nobody has written to reads as empty.
    DriverLog()
    {
        char szPath[MAX_PATH] = {};
        GetTempFileNameA(TempPath().c_str(), "xdl", 0, szPath);
        m_path = szPath;
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", m_path.c_str());
    }
    ~DriverLog()
    {
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_LOG", nullptr);
        DeleteFileA(m_path.c_str());
    }
    // Opens the file anew on each call, as the driver in the other process adds lines between
    // calls. A file that cannot be opened gives no lines, the same as an empty one.
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        FILE* pFile = fopen(m_path.c_str(), "r");
        if (!pFile)
            return lines;
        char szLine[256];
        // A line of more than 255 characters would arrive here as several entries.
        while (fgets(szLine, sizeof szLine, pFile))
        {
            std::string line = szLine;
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            lines.push_back(line);
        }
        fclose(pFile);
        return lines;
    }
    // Puts each line in brackets, so that blank lines and stray spaces show in a failure message.
    std::string Describe() const
    {
        std::string text;
        for (const std::string& line : Lines())
            text += "[" + line + "] ";
        return text.empty() ? "(empty)" : text;
    }

private:
    std::string m_path;
};

// The machine-wide "Debug" value that local mode reads; deleted again on every path.
class DebugSetting
{
public:
    // Value writes dwValue, MissingValue keeps the key but removes the value, and MissingKey
    // removes the key itself.
    enum Kind
    {
        Value,
        MissingValue,
        MissingKey
    };

    // A constructor has no result to return, so success is kept for Ready(), which a test must
    // check before it starts the server. Each early return on an error leaves m_bReady false.
    DebugSetting(Kind kind, DWORD dwValue = 0)
    {
        if (kind == MissingKey)
        {
            // RegDeleteKeyA refuses a key that has subkeys, and Ready() is then false. A key that
            // was not there at all counts as success, since that is the state wanted.
            LONG nResult = RegDeleteKeyA(HKEY_LOCAL_MACHINE, c_szServerKey);
            m_bReady = nResult == ERROR_SUCCESS || nResult == ERROR_FILE_NOT_FOUND;
            return;
        }
        RegistryKey key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, c_szServerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.Put(),
                            nullptr) != ERROR_SUCCESS)
            return;
        if (kind == Value)
            m_bReady = RegSetValueExA(key.Get(), "Debug", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwValue),
                                      sizeof dwValue) == ERROR_SUCCESS;
        else
        {
            LONG nResult = RegDeleteValueA(key.Get(), "Debug");
            m_bReady = nResult == ERROR_SUCCESS || nResult == ERROR_FILE_NOT_FOUND;
        }
    }
    // Removes only the value; a key that the constructor created stays. With MissingKey there is
    // normally no key to open, and nothing is done.
    ~DebugSetting()
    {
        RegistryKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, c_szServerKey, 0, KEY_SET_VALUE, key.Put()) == ERROR_SUCCESS)
            RegDeleteValueA(key.Get(), "Debug");
    }
    // A copy would delete the value in its own destructor while the original still needs it.
    DebugSetting(const DebugSetting&) = delete;
    DebugSetting& operator=(const DebugSetting&) = delete;
    bool Ready() const { return m_bReady; }

private:
    bool m_bReady = false;
};

// The debug prompt of one process: its top-level window with the server's caption.
HWND FindPromptOf(DWORD dwProcessId)
{
    // Each call continues behind the window found last, starting with null for the first. Every
    // server uses the same caption, so a match counts only if the window belongs to the wanted
    // process.
    HWND hWindow = nullptr;
    while ((hWindow = FindWindowExA(nullptr, hWindow, nullptr, c_szCaption)) != nullptr)
    {
        DWORD dwOwner = 0;
        GetWindowThreadProcessId(hWindow, &dwOwner);
        if (dwOwner == dwProcessId)
            return hWindow;
    }
    return nullptr;
}

// The message is sent directly because GetWindowTextA does not fetch the text of a control in
// another process. The time limit keeps a hanging server from blocking the test; the text is then
// empty.
std::string WindowText(HWND hWindow)
{
    char szText[1024] = {};
    DWORD_PTR cchText = 0;
    SendMessageTimeoutA(hWindow, WM_GETTEXT, sizeof szText, reinterpret_cast<LPARAM>(szText), SMTO_ABORTIFHUNG, 5000,
                        &cchText);
    return szText;
}

// Walks the direct children of the box, its message text and buttons alike, and puts each on a
// line of its own, so callers search for parts instead of comparing the whole.
std::string ChildTexts(HWND hBox)
{
    std::string texts;
    for (HWND hChild = GetWindow(hBox, GW_CHILD); hChild; hChild = GetWindow(hChild, GW_HWNDNEXT))
        texts += WindowText(hChild) + "\n";
    return texts;
}

// ---------------------------------------------------------------------------------------------

TEST(LocalModeTest, ReadyEventThatNobodyCreatedIsNoObstacle)
{
    // Without an event there is nothing to wait on, so the appearance of the pipe has to show that
    // the server is up.
    WineLog log;
    ChildProcess server;
    ASSERT_TRUE(server.Start(LocalModeArguments("XEDA_TestDriver", BinDir(), UniqueName("NobodysEvent"))));
    PipeClient pipe;
    ASSERT_TRUE(OpenPipeWhenReady(pipe, server)) << "the pipe never appeared; server running: " << server.Running() << "\n"
                              << log.Describe();
    EXPECT_EQ(EchoThrough(pipe, "still serving"), "still serving");

    ASSERT_NO_FATAL_FAILURE(ShutDownThrough(pipe, server));
    EXPECT_TRUE(log.EventReports().empty()) << "nothing is reported about the event\n" << log.Describe();
    EXPECT_EQ(server.Output(), "");
}

// The server asks for the first instance of its pipe name, so a name that is already taken
// refuses a second server.
TEST(LocalModeTest, PipeNameTakenBeforeStartEndsTheServerSilently)
{
    WineLog log;
    std::string eventName = UniqueName("Ready");
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(ready.Valid());
    ChildProcess server;
    // The pipe name contains the process id, which is known only once the process exists. Starting
    // it suspended gives the test time to take the name before the server's code runs.
    ASSERT_TRUE(server.Start(LocalModeArguments("XEDA_TestDriver", BinDir(), eventName), "x\r\n", CREATE_SUSPENDED));
    KernelHandle taken(CreateNamedPipeA(PipeName(server.Id()).c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 60000,
                                       nullptr));
    // Resumed before the ASSERT below can leave the test, so that a failure here does not leave a
    // suspended process behind.
    if (!taken.Valid())
        server.Resume();
    ASSERT_TRUE(taken.Valid()) << GetLastError();
    server.Resume();

    ASSERT_TRUE(server.Wait(30000));
    EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
    // The process has already ended, so a wait of zero is enough: nobody can set the event any
    // more.
    EXPECT_EQ(WaitForSingleObject(ready.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the ready event stays unset";
    EXPECT_EQ(server.Output(), "") << "local mode writes nothing to the console";
    ASSERT_TRUE(log.WaitForEventReport("XEDASVR_Server.cpp:", 10000)) << log.Describe();
    // Counts reports that carry both the source file name and a line starting with "ERROR ". More
    // than one would mean that the same failure was reported again further up.
    size_t cPipeReports = 0;
    for (const std::string& report : log.EventReports())
        cPipeReports += report.find("XEDASVR_Server.cpp:") != std::string::npos &&
                        report.find("\nERROR ") != std::string::npos;
    EXPECT_EQ(cPipeReports, 1u) << "one report of the failed pipe creation\n" << log.Describe();
}

TEST(LocalModeTest, SecondClientFindsThePipeBusy)
{
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_TestDriver"));
    ASSERT_TRUE(server.Connect());
    EXPECT_EQ(EchoThrough(server, "first"), "first");

    PipeClient second;
    EXPECT_EQ(second.Open(server.Process().Id()), -1);
    // Busy, not "file not found": the pipe exists, but its only instance is taken by the first
    // client.
    EXPECT_EQ(second.LastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    EXPECT_FALSE(second.Connected());

    EXPECT_EQ(EchoThrough(server, "first again"), "first again") << "the first client is still served";
    EXPECT_TRUE(server.Shutdown());
}

// The pipe grants the token's default owner, not its user: under an elevated administrator
// the owner is the Administrators group, and the same user without elevation stays out.
// (Wine's default token has an owner other than its user, so the two are told apart here.)
TEST(LocalModeTest, PipeAdmitsOnlyTheOwnerLocalSystemAndAdministrators)
{
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_TestDriver"));
    ASSERT_TRUE(server.Connect());

    PACL pDacl = nullptr;
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    // Reads the access list through the client's own end of the pipe; both ends refer to the same
    // pipe object.
    DWORD dwResult = GetSecurityInfo(server.Pipe(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &pDacl, nullptr, &pDescriptor);
    ASSERT_EQ(dwResult, static_cast<DWORD>(ERROR_SUCCESS));
    // pDacl and the SIDs collected below point into this one block, so it has to live until the
    // last comparison.
    std::unique_ptr<void, decltype(&LocalFree)> descriptor(pDescriptor, &LocalFree);
    ASSERT_NE(pDacl, nullptr) << "a DACL is present";

    // The server runs with a copy of this process's token.
    KernelHandle token;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Put()));
    // The system writes the structure and then the SID it points to into the same buffer, hence
    // the room for the largest SID. pUser and pOwner stay valid only as long as these arrays.
    alignas(DWORD) BYTE abUser[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE abOwner[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
    DWORD cbInfo = 0;
    ASSERT_TRUE(GetTokenInformation(token.Get(), TokenUser, abUser, sizeof abUser, &cbInfo));
    ASSERT_TRUE(GetTokenInformation(token.Get(), TokenOwner, abOwner, sizeof abOwner, &cbInfo));
    PSID pUser = reinterpret_cast<TOKEN_USER*>(abUser)->User.Sid;
    PSID pOwner = reinterpret_cast<TOKEN_OWNER*>(abOwner)->Owner;
    alignas(DWORD) BYTE abSystem[SECURITY_MAX_SID_SIZE];
    alignas(DWORD) BYTE abAdministrators[SECURITY_MAX_SID_SIZE];
    DWORD cbSystem = sizeof abSystem;
    DWORD cbAdministrators = sizeof abAdministrators;
    ASSERT_TRUE(CreateWellKnownSid(WinLocalSystemSid, nullptr, abSystem, &cbSystem));
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, abAdministrators, &cbAdministrators));

    struct Admitted
    {
        const char* szLabel;
        PSID pSid;
    };
    const Admitted c_aAdmitted[] = {{"default owner", pOwner}, {"LocalSystem", abSystem}, {"Administrators", abAdministrators}};
    // Compares by SID and not by position. The default owner may itself be the Administrators
    // group, and then two of the three entries are equal.
    auto admitted = [&](PSID pSid) {
        for (const Admitted& a : c_aAdmitted)
            if (EqualSid(a.pSid, pSid))
                return true;
        return false;
    };

    ASSERT_EQ(pDacl->AceCount, 3u);
    std::vector<PSID> granted;
    for (WORD i = 0; i < pDacl->AceCount; ++i)
    {
        ACE_HEADER* pAce = nullptr;
        ASSERT_TRUE(GetAce(pDacl, i, reinterpret_cast<void**>(&pAce)));
        // Checked before the cast, because the layout read below holds only for an access-allowed
        // entry.
        ASSERT_EQ(pAce->AceType, ACCESS_ALLOWED_ACE_TYPE) << "ACE " << i;
        // The SID is stored inside the entry, beginning at SidStart, so its address serves as the
        // pointer.
        PSID pSid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(pAce)->SidStart;
        // Only for the failure message. It stays null if the conversion fails, which LocalFree
        // accepts.
        char* szSid = nullptr;
        ConvertSidToStringSidA(pSid, &szSid);
        EXPECT_TRUE(admitted(pSid)) << "ACE " << i << " grants " << (szSid ? szSid : "?");
        LocalFree(szSid);
        EXPECT_EQ(reinterpret_cast<ACCESS_ALLOWED_ACE*>(pAce)->Mask, static_cast<DWORD>(FILE_ALL_ACCESS)) << "ACE " << i;
        granted.push_back(pSid);
    }
    // The loop above showed that nobody else is granted access; this is the other direction, that
    // none of the three is left out.
    for (const Admitted& a : c_aAdmitted)
        EXPECT_TRUE(std::any_of(granted.begin(), granted.end(), [&](PSID pSid) { return EqualSid(pSid, a.pSid); }))
            << a.szLabel << " has an ACE";
    // Both sides are true when the user is also one of the three, and both false otherwise, so the
    // check holds for either kind of token.
    EXPECT_EQ(std::any_of(granted.begin(), granted.end(), [&](PSID pSid) { return EqualSid(pSid, pUser); }),
              admitted(pUser))
        << "the user has an ACE only as one of the three";
    EXPECT_TRUE(server.Shutdown());
}

// The creating call as Wine traces it: one local instance of a duplex, overlapped,
// message-mode pipe that must not exist yet and refuses remote clients.
TEST(LocalModeTest, PipeIsCreatedAsOneLocalMessageModeInstance)
{
    WineLog trace;
    // The server inherits WINEDEBUG when it starts. The channel is added to the existing setting,
    // which other logging may need, and the old value is put back before any ASSERT can end the
    // test.
    char szDebug[256] = {};
    GetEnvironmentVariableA("WINEDEBUG", szDebug, sizeof szDebug);
    std::string debug = szDebug;
    SetEnvironmentVariableA("WINEDEBUG", (debug.empty() ? std::string("trace+sync") : debug + ",trace+sync").c_str());
    LocalServer server;
    bool bStarted = server.Start("XEDA_TestDriver");
    SetEnvironmentVariableA("WINEDEBUG", debug.empty() ? nullptr : debug.c_str());
    ASSERT_TRUE(bStarted);

    // Wine prints the name as a wide string literal, so each backslash of the pipe name appears
    // doubled in the trace, and doubled once more in this source. The process id in it sorts out
    // pipes created by others.
    std::string name = "L\"\\\\\\\\.\\\\Pipe\\\\" + std::to_string(server.Process().Id()) + "\", ";
    std::vector<std::string> calls;
    for (const std::string& line : trace.LinesAfter(":trace:sync:CreateNamedPipeW ("))
        if (line.compare(0, name.size(), name) == 0)
            calls.push_back(line.substr(name.size()));
    ASSERT_EQ(calls.size(), 1u) << "one trace of the server's pipe creation";
    unsigned long ulOpenMode = 0, ulPipeMode = 0, ulInstances = 0, ulOut = 0, ulIn = 0, ulTimeout = 0;
    // Reads the arguments that follow the name: open mode and pipe mode in hexadecimal, then
    // instances, output and input buffer sizes and time-out in decimal. Fewer than six conversions
    // mean that the trace has another form.
    ASSERT_EQ(sscanf(calls[0].c_str(), "%lx, %lx, %lu, %lu, %lu, %lu", &ulOpenMode, &ulPipeMode, &ulInstances, &ulOut,
                     &ulIn, &ulTimeout),
              6)
        << calls[0];
    EXPECT_EQ(ulOpenMode, static_cast<unsigned long>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE));
    // PIPE_WAIT is zero and adds no bit; it is listed only to show the mode in full.
    EXPECT_EQ(ulPipeMode,
              static_cast<unsigned long>(PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS));
    EXPECT_EQ(ulInstances, 1u);
    // 1024 bytes are just enough for the longest Invoke reply: a header of 146, 877 characters and
    // the terminator.
    EXPECT_EQ(ulOut, 1024u);
    EXPECT_EQ(ulIn, 1024u);
    EXPECT_EQ(ulTimeout, 60000u);
    ASSERT_TRUE(server.Connect());
    EXPECT_TRUE(server.Shutdown());
}

TEST(LocalModeTest, EventReportRegistersTheServerAsMessageFile)
{
    // An earlier run may have left the value behind. It is removed first, so that finding it
    // afterwards proves that this report wrote it.
    const char c_szSourceKey[] = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Quendo XEDA Server";
    {
        RegistryKey key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, c_szSourceKey, 0, KEY_SET_VALUE, key.Put()) == ERROR_SUCCESS)
            RegDeleteValueA(key.Get(), "EventMessageFile");
    }

    WineLog log;
    LocalServer server;
    // A driver that does not exist is simply a sure way to make the server write an event report.
    EXPECT_FALSE(server.Start("XEDA_NoSuchDriver"));
    ASSERT_TRUE(server.WaitExit());
    ASSERT_TRUE(log.WaitForEventReport("ERROR 126> ", 10000)) << log.Describe();

    RegistryKey key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, c_szSourceKey, 0, KEY_QUERY_VALUE, key.Put()), ERROR_SUCCESS);
    char szValue[MAX_PATH + 1] = {};
    // One byte less than the buffer, so that a value stored without its terminator would still end
    // in a zero here.
    DWORD cbValue = MAX_PATH;
    DWORD dwType = 0;
    LONG nResult =
        RegQueryValueExA(key.Get(), "EventMessageFile", nullptr, &dwType, reinterpret_cast<BYTE*>(szValue), &cbValue);
    key.Reset();
    ASSERT_EQ(nResult, ERROR_SUCCESS) << "the report wrote the value again";
    EXPECT_EQ(dwType, static_cast<DWORD>(REG_EXPAND_SZ));
    EXPECT_EQ(Lower(szValue), Lower(BinPath("XEDASVR.exe")));
    // The registry returns the stored size in bytes, so a path of 20 characters must give 21.
    EXPECT_EQ(cbValue, strlen(szValue) + 1) << "the terminator is part of the value";
}

// The driver is installed in a folder of its own, away from the server's, under a name of
// its own, so that only the extended search path or the current directory can find it.
class InstalledDriver
{
public:
    // Ready() tells whether the copy succeeded. A folder that could not be created shows there as
    // well, because the copy then fails.
    InstalledDriver()
    {
        m_dir = TempPath() + UniqueName("install");
        CreateDirectoryA(m_dir.c_str(), nullptr);
        m_bReady = CopyFileA(BinPath("XEDA_TestDriver.dll").c_str(), (m_dir + "\\" + c_szName + ".dll").c_str(), FALSE);
    }
    // A loaded library cannot be deleted, so the server must be gone by now: declare this object
    // before the server, so that it is destroyed after it. The file goes first, because only an
    // empty folder can be removed.
    ~InstalledDriver()
    {
        DeleteFileA((m_dir + "\\" + c_szName + ".dll").c_str());
        RemoveDirectoryA(m_dir.c_str());
    }
    bool Ready() const { return m_bReady != FALSE; }
    const std::string& Dir() const { return m_dir; }
    // Without the extension, which is added for the copy; the server is given the bare name.
    static constexpr const char* c_szName = "XEDA_InstalledDriver";

private:
    std::string m_dir;
    BOOL m_bReady = FALSE;
};

// Both ends of a connection unload the driver the same way: Clean once, then the library goes.
TEST(LocalModeTest, DriverIsBoundInItsInstallationFolderAndCleanedOnceAtTheEnd)
{
    struct Case
    {
        const char* szEnding;
        bool bShutdown;
    };
    const Case c_aCases[] = {{"Shutdown request", true}, {"client closes its end", false}};
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szEnding);
        InstalledDriver driver;
        ASSERT_TRUE(driver.Ready());
        // Placed between the driver and the server: the server must inherit the log's variable,
        // and both objects must outlive the server.
        DriverLog driverLog;
        LocalServer server;
        ASSERT_TRUE(server.Start(InstalledDriver::c_szName, 2, "", driver.Dir()));
        ASSERT_TRUE(server.Connect());

        // The driver runs inside the server process, so this is the server's own PATH as changed
        // for the driver, not the one of the test.
        std::string path = DriverResult(server, "getenv PATH");
        std::string tail = ";;" + driver.Dir();
        // The length is compared first, because the subtraction would wrap around for a PATH
        // shorter than the tail. "Greater than" also demands that something stands in front of it.
        EXPECT_TRUE(path.size() > tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
            << "PATH ends in \"" << tail << "\": " << path;
        EXPECT_EQ(Lower(DriverResult(server, "cwd")), Lower(driver.Dir()));
        // Loading and two Invokes leave only "attach". There is no "init" line, as no Init request
        // was sent.
        EXPECT_EQ(driverLog.Lines(), std::vector<std::string>{"attach"});

        if (c.bShutdown)
            ASSERT_TRUE(server.Shutdown());
        else
        {
            // No Shutdown request is sent here; the server has to notice the closed pipe and end
            // by itself.
            server.Disconnect();
            ASSERT_TRUE(server.WaitExit());
        }
        EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
        // The order counts as well: the driver's clean-up has to run while the library is still
        // loaded.
        EXPECT_EQ(driverLog.Lines(), (std::vector<std::string>{"attach", "clean", "detach"})) << driverLog.Describe();
    }
}

// A fault in filter code of a top-level request ends the serve loop by an exception: the end
// still runs, so the live filter is destroyed and the driver cleaned up and unloaded.
TEST(LocalModeTest, ServeLoopEndedByAFaultStillEnds)
{
    DriverLog driverLog;
    WineLog log;
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_TestDriver"));
    ASSERT_TRUE(server.Connect());
    PipeMessage create = PrepareFaultingCreateFilter(server);
    ASSERT_NE(create.createFilter.hFactory, 0u);
    ASSERT_TRUE(Send(server, &create, XEDAPROTO_CREATE_FILTER_BYTES));
    ASSERT_TRUE(server.WaitExit());
    EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
    EXPECT_EQ(driverLog.Lines(), (std::vector<std::string>{"attach", "UpperCaseFilterWithALongName", "clean", "detach"}))
        << driverLog.Describe();
    EXPECT_TRUE(log.WaitForEventReport("The thread tried to execute an invalid instruction", 10000)) << log.Describe();
}

// A code for which the system has no text in any language (the customer bit is set): the report
// of the failed load still names it, with a fixed text.
TEST(LocalModeTest, LoadFailureWithoutSystemTextIsStillReported)
{
    WineLog log;
    SetEnvironmentVariableA("XEDA_TEST_STARTUP_RAISE", "E0001234");
    ChildProcess server;
    bool bStarted = server.Start(LocalModeArguments("XEDA_TestDriver", BinDir(), UniqueName("NoText")));
    SetEnvironmentVariableA("XEDA_TEST_STARTUP_RAISE", nullptr);
    ASSERT_TRUE(bStarted);
    ASSERT_TRUE(server.Wait(30000));
    EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
    // The loader's code for the raised one, not the raised one itself: Wine gives 0xE0001634.
    EXPECT_TRUE(log.WaitForEventReport("> (the system has no text for this code)", 10000)) << log.Describe();
}

// A client that opens the pipe and closes it again before the server first listens (a
// readiness probe during a slow driver start): the server listens again and serves the next.
TEST(LocalModeTest, ProbeBeforeTheFirstConnectLeavesTheServerListening)
{
    WineLog log;
    LocalServer server;
    ASSERT_TRUE(server.StartAfterProbe()) << log.Describe();
    ASSERT_TRUE(server.Connect(INFINITE, c_dwDeadline)) << "error " << server.LastError() << "; server running: "
                                               << server.Process().Running() << "\n" << log.Describe();
    EXPECT_EQ(EchoThrough(server, "after the probe"), "after the probe");
    EXPECT_TRUE(server.Shutdown());
    EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
    EXPECT_TRUE(log.EventReports().empty()) << "a probe is no failure\n" << log.Describe();
}

// After "Shutdown" the driver's clean-up calls back. A client that answers is served, and the
// filter it makes then goes with the rest; a client that neither answers nor closes its end,
// but waits for the server to end, is not left waiting: the callback gives up after its bound.
TEST(LocalModeTest, CallbackDuringTheEndIsServedAndItsWaitBounded)
{
    struct Case
    {
        const char* szLabel;
        bool bAnswers;
        std::vector<std::string> driverEvents;
    };
    const Case c_aCases[] = {
        {"the client answers", true,
         {"attach", "clean", "clean-call=0", "UpperCaseFilterWithALongName", "detach"}},
        {"the client waits for the end", false, {"attach", "clean", "clean-call=-1", "detach"}},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        DriverLog driverLog;
        WineLog log;
        LocalServer server;
        ASSERT_TRUE(server.Start("XEDA_TestDriver"));
        ASSERT_TRUE(server.Connect());
        DWORD hNamed = 0;
        ASSERT_EQ(sscanf(DriverResult(server, "register-filters").c_str(), "%lu,", &hNamed), 1);
        ASSERT_EQ(DriverResult(server, "callback-clean"), "");

        PipeMessage shutdown = MakeRequest("XEDA_Server", "Shutdown");
        ASSERT_TRUE(Send(server, &shutdown, XEDAPROTO_HEADER_BYTES));
        std::vector<BYTE> message;
        ASSERT_TRUE(Receive(server, message));
        ASSERT_EQ(MessageText(message, XEDAPROTO_HEADER_BYTES), "clean?") << "the clean-up's callback message";
        if (c.bAnswers)
        {
            PipeMessage create = MakeRequest("XEDA_Server", "CreateFilter");
            create.createFilter.hFactory = hNamed;
            ASSERT_TRUE(Transact(server, &create, XEDAPROTO_CREATE_FILTER_BYTES, message));
            EXPECT_NE(MessageNumber(message, offsetof(PipeMessage, createFilter.hFilter)), 0);
            PipeMessage answer = MakeRequest("XEDA_Callback", "Question");
            ASSERT_TRUE(Send(server, &answer, XEDAPROTO_ECHO_BYTES));
        }
        ASSERT_TRUE(server.WaitExit(20000)) << "the server still runs with the client's end open\n"
                                            << driverLog.Describe();
        EXPECT_EQ(server.ExitCode(), 0xFFFFFFFFu);
        EXPECT_EQ(driverLog.Lines(), c.driverEvents) << driverLog.Describe();
        if (!c.bAnswers)
        {
            EXPECT_TRUE(log.WaitForEventReport("ERROR 1460> ", 10000)) << log.Describe();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The debug prompt

// Wine starts its desktop process when a program first needs a window, and that process keeps
// the Unix side of its starter's standard output: a test's output pipe, or a server's, which
// then never ends. So the desktop is started here first, with nothing of ours to keep.
void StartDesktop()
{
    // Marks the NUL handle as inheritable; without that the new process could not use it as its
    // standard handles.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    KernelHandle nul(CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr));
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.Get();
    PROCESS_INFORMATION info = {};
    char szCommand[] = "explorer.exe /desktop";
    // If the desktop cannot be started, the tests go on without it. The two owners below close
    // only the handles; the process itself keeps running.
    if (!CreateProcessA(nullptr, szCommand, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup, &info))
        return;
    KernelHandle thread(info.hThread);
    KernelHandle process(info.hProcess);
    // It is ready once it waits for input; a second one ends at once.
    WaitForInputIdle(process.Get(), c_dwDeadline);
}

// The desktop is started once for the suite, before the first server of these tests might need a
// window.
class DebugPromptTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { StartDesktop(); }
};

// Follows one start through its stages: with the value 1 the box appears, and until OK the ready
// event stays unset and the driver unloaded. After OK the driver attaches, the event is set and
// the pipe serves.
TEST_F(DebugPromptTest, BoxHoldsTheDriverBackUntilOk)
{
    DebugSetting debug(DebugSetting::Value, 1);
    ASSERT_TRUE(debug.Ready());
    DriverLog driverLog;
    std::string eventName = UniqueName("Ready");
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
    ASSERT_TRUE(ready.Valid());
    ChildProcess server;
    ASSERT_TRUE(server.Start(LocalModeArguments("XEDA_TestDriver", BinDir(), eventName)));

    HWND hBox = nullptr;
    DWORD dwStart = GetTickCount();
    // Ends on the first of three events: the box is there, the server has ended, or the deadline
    // has passed. The null check below covers the last two.
    while (!(hBox = FindPromptOf(server.Id())) && server.Running() && GetTickCount() - dwStart < c_dwDeadline)
        Sleep(50);
    ASSERT_NE(hBox, nullptr) << "no box with the caption \"" << c_szCaption << "\"; server running: " << server.Running();
    EXPECT_EQ(WindowText(hBox), c_szCaption);

    std::string texts = ChildTexts(hBox);
    EXPECT_NE(texts.find("XEDA 1.4.14.9"), std::string::npos) << texts;
    EXPECT_NE(texts.find("If you want to debug driver, please attach"), std::string::npos) << texts;
    HWND hOk = GetDlgItem(hBox, IDOK);
    EXPECT_NE(hOk, nullptr) << "an OK button";

    EXPECT_EQ(WaitForSingleObject(ready.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "not ready while the box is up";
    EXPECT_EQ(driverLog.Lines(), std::vector<std::string>{}) << "the driver is not loaded yet";

    // Posted and not sent, so that the test does not wait for the box to handle it. The message
    // has the form of a click on the button, with the button's handle as its last argument.
    ASSERT_TRUE(PostMessageA(hBox, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(hOk)));
    // The server's handle is in the list so that a server that dies ends the wait at once. The
    // result is then WAIT_OBJECT_0 + 1 and the comparison fails.
    HANDLE ahWait[] = {ready.Get(), server.Handle()};
    ASSERT_EQ(WaitForMultipleObjects(2, ahWait, FALSE, c_dwDeadline), WAIT_OBJECT_0) << "ready after OK";
    // By the time the event is set the driver must already be loaded, so a starter may rely on it.
    EXPECT_EQ(driverLog.Lines(), std::vector<std::string>{"attach"});

    PipeClient pipe;
    ASSERT_TRUE(OpenPipeWhenReady(pipe, server));
    ASSERT_NO_FATAL_FAILURE(ShutDownThrough(pipe, server));
}

TEST_F(DebugPromptTest, NoBoxWithoutANonZeroValue)
{
    struct Case
    {
        const char* szLabel;
        DebugSetting::Kind kind;
    };
    // The 0 passed to DebugSetting below matters only for the first case, as the other two write
    // no value.
    const Case c_aCases[] = {
        {"value 0", DebugSetting::Value},
        {"missing value", DebugSetting::MissingValue},
        {"missing key", DebugSetting::MissingKey},
    };
    for (const Case& c : c_aCases)
    {
        SCOPED_TRACE(c.szLabel);
        DebugSetting debug(c.kind, 0);
        ASSERT_TRUE(debug.Ready());
        std::string eventName = UniqueName("Ready");
        KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, eventName.c_str()));
        ASSERT_TRUE(ready.Valid());
        ChildProcess server;
        ASSERT_TRUE(server.Start(LocalModeArguments("XEDA_TestDriver", BinDir(), eventName)));

        // Watch for a box while waiting: one would hold the server back for good.
        HANDLE ahWait[] = {ready.Get(), server.Handle()};
        DWORD dwWait = WAIT_TIMEOUT;
        HWND hBox = nullptr;
        DWORD dwStart = GetTickCount();
        // Waits in slices of 50 ms and looks for a box after each one that runs out. A box, the
        // ready event, the end of the server or the deadline ends the loop; if a box ended it,
        // dwWait is still WAIT_TIMEOUT.
        while ((dwWait = WaitForMultipleObjects(2, ahWait, FALSE, 50)) == WAIT_TIMEOUT && !hBox &&
               GetTickCount() - dwStart < c_dwDeadline)
            hBox = FindPromptOf(server.Id());
        // Closes an unexpected box before the ASSERT reports it, so that the server is not left
        // waiting for a click.
        if (hBox)
            PostMessageA(hBox, WM_COMMAND, IDOK, 0);
        ASSERT_EQ(hBox, nullptr) << "a box appeared";
        ASSERT_EQ(dwWait, WAIT_OBJECT_0) << "the server became ready";
        // Looks once more, because a box that came up together with the event would have been
        // missed by the loop.
        EXPECT_EQ(FindPromptOf(server.Id()), nullptr);

        PipeClient pipe;
        ASSERT_TRUE(OpenPipeWhenReady(pipe, server));
        ASSERT_NO_FATAL_FAILURE(ShutDownThrough(pipe, server));
    }
}

} // namespace
