// A neighbour that takes the connection's pipe name first: a process of the same user (here the
// test itself, whose process is not the server) that makes "\\.\Pipe\<n>" for the numbers that
// the application will open, and listens on each. Nothing may reach it, and the open fails
// saying that another process holds the pipe. These tests run alone: the neighbour takes the
// pipe names of every process that starts meanwhile.
#include "process.h"
#include "xedaclient.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace xeda_test;

namespace
{

// One pipe of the neighbour's, listening, with what reached it.
class SquattedPipe
{
public:
    explicit SquattedPipe(DWORD nPipe)
    {
        char szName[32];
        snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%lu", nPipe);
        m_event.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
        m_pipe.Reset(CreateNamedPipeA(szName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
                                      XEDAPROTO_MESSAGE_BYTES, XEDAPROTO_MESSAGE_BYTES, 0, nullptr));
        m_overlapped.hEvent = m_event.Get();
        if (m_pipe && !ConnectNamedPipe(m_pipe.Get(), &m_overlapped) && GetLastError() == ERROR_PIPE_CONNECTED)
            SetEvent(m_event.Get());
    }
    ~SquattedPipe()
    {
        if (m_pipe)
            CancelIo(m_pipe.Get());
        WaitForSingleObject(m_event.Get(), 1000);
    }
    SquattedPipe(const SquattedPipe&) = delete;
    SquattedPipe& operator=(const SquattedPipe&) = delete;

    bool Made() const { return m_pipe.Valid(); }
    // The bytes that a client wrote to it and that wait to be read.
    DWORD BytesReceived() const
    {
        DWORD cbAvailable = 0;
        if (WaitForSingleObject(m_event.Get(), 0) != WAIT_OBJECT_0 ||
            !PeekNamedPipe(m_pipe.Get(), nullptr, 0, nullptr, &cbAvailable, nullptr))
            return 0;
        return cbAvailable;
    }

private:
    KernelHandle m_pipe;
    KernelHandle m_event;
    OVERLAPPED m_overlapped = {};
};

std::string ErrorText(const xeda::Connection& connection)
{
    return connection.ErrorText();
}

TEST(ClientNeighbour, APipeThatNeitherAServiceNorItsLocalServerHoldsGetsNothing)
{
    // No process has this id, and no service instance this number.
    const DWORD nPipe = 4000000004u;
    SquattedPipe squatted(nPipe);
    ASSERT_TRUE(squatted.Made()) << GetLastError();
    xeda::Connection connection;
    EXPECT_EQ(connection.OpenPipe(nPipe, 2), XEDA_E_PIPE_TAKEN) << ErrorText(connection);
    EXPECT_NE(ErrorText(connection).find("another process (" + std::to_string(GetCurrentProcessId()) +
                                         ") holds the pipe"),
              std::string::npos)
        << ErrorText(connection);
    EXPECT_EQ(squatted.BytesReceived(), 0u);
    int32_t nVersion = 0;
    EXPECT_EQ(connection.GetVersion(nVersion), XEDA_E_NOT_OPEN);
}

// The ids that the system may give the next process, as Wine hands them out: in steps of 4 after
// the highest one given so far, or, once its table is full and many have been freed (late in a
// long test run), any freed one. So every id up to 256 steps past the probe's and the highest one
// in use, but those in use now.
std::vector<DWORD> NextProcessIds(DWORD dwProbeId)
{
    std::vector<DWORD> inUse;
    KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS | TH32CS_SNAPTHREAD, 0));
    PROCESSENTRY32 process = {};
    process.dwSize = sizeof process;
    for (BOOL bMore = snapshot && Process32First(snapshot.Get(), &process); bMore;
         bMore = Process32Next(snapshot.Get(), &process))
        inUse.push_back(process.th32ProcessID);
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof thread;
    for (BOOL bMore = snapshot && Thread32First(snapshot.Get(), &thread); bMore;
         bMore = Thread32Next(snapshot.Get(), &thread))
        inUse.push_back(thread.th32ThreadID);
    DWORD dwHighest = std::max(dwProbeId, inUse.empty() ? 0 : *std::max_element(inUse.begin(), inUse.end()));
    std::vector<DWORD> next;
    for (DWORD n = 4; n <= dwHighest + 4 * 256; n += 4)
        if (std::find(inUse.begin(), inUse.end(), n) == inUse.end())
            next.push_back(n);
    return next;
}

// The neighbour takes the pipe names of the ids that the next process may get before the
// application opens a local server: the server cannot make its pipe.
TEST(ClientNeighbour, ALocalServerWhosePipeIsTakenIsNamedAndNothingReachesTheNeighbour)
{
    ChildProcess probe;
    // The banner and its key wait, answered at once: a process whose id the next ones follow.
    ASSERT_TRUE(probe.Start({BinPath("XEDASVR.exe")}));
    ASSERT_TRUE(probe.Wait(60000));
    const std::vector<DWORD> next = NextProcessIds(probe.Id());
    std::vector<std::unique_ptr<SquattedPipe>> squatted;
    for (DWORD n : next)
    {
        squatted.push_back(std::make_unique<SquattedPipe>(n));
        ASSERT_TRUE(squatted.back()->Made()) << n << ": " << GetLastError();
    }

    xeda::Connection connection;
    int32_t nOpened = connection.OpenLocal("XEDA_TestDriver", BinDir(), 2);
    uint32_t dwServer = 0;
    xeda_server_process(connection.Get(), &dwServer, nullptr);
    ASSERT_NE(std::find(next.begin(), next.end(), dwServer), next.end())
        << "the server got process id " << dwServer << ", which the neighbour had not taken: " << nOpened << ", "
        << ErrorText(connection);
    // Where the system lets the server make its pipe beside the neighbour's, the library opens
    // the neighbour's (the first made) and finds it foreign; elsewhere the server cannot make it.
    EXPECT_EQ(nOpened, XEDA_E_PIPE_TAKEN) << ErrorText(connection);
    std::string text = ErrorText(connection);
    EXPECT_NE(text.find("another process"), std::string::npos) << text;
    EXPECT_NE(text.find("holds the pipe \\\\.\\Pipe\\" + std::to_string(dwServer)), std::string::npos) << text;
    KernelHandle server(OpenProcess(SYNCHRONIZE, FALSE, dwServer));
    EXPECT_TRUE(!server || WaitForSingleObject(server.Get(), 0) == WAIT_OBJECT_0) << "the library left its server running";
    for (const auto& pipe : squatted)
        EXPECT_EQ(pipe->BytesReceived(), 0u);
}

} // namespace
