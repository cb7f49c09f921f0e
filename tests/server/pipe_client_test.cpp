// The common pipe client against the real server: the wait for a busy pipe with its time-out,
// and the I/O time-out, whose cancelled read leaves the connection usable.
#include "local_server.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <thread>

using namespace xeda_test;

namespace
{

std::string EchoOf(PipeClient& client, const char* szText)
{
    PipeMessage request = MakeRequest("XEDA_Server", "Echo");
    snprintf(request.echo.szText, sizeof request.echo.szText, "%s", szText);
    std::vector<BYTE> reply;
    if (!Transact(client, &request, XEDAPROTO_ECHO_BYTES, reply))
        return "(failed: " + std::to_string(client.LastError()) + ")";
    return MessageText(reply, offsetof(PipeMessage, echo.szText));
}

// The server takes one client, so a second one waits for the busy pipe until its time-out.
TEST(PipeClient, WaitForABusyPipeEndsWithItsTimeOut)
{
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_TestDriver"));
    ASSERT_TRUE(server.Connect());

    PipeClient second;
    int nOpened = second.Open(server.Process().Id(), 500);
    DWORD dwThreadError = GetLastError();
    EXPECT_EQ(nOpened, -1);
    EXPECT_EQ(second.LastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_EQ(dwThreadError, static_cast<DWORD>(ERROR_SEM_TIMEOUT)) << "left as the thread's error too";
    EXPECT_FALSE(second.Connected());

    EXPECT_EQ(EchoOf(server, "first"), "first") << "the first client is still served";
    EXPECT_TRUE(server.Shutdown());
}

// The server's pipe never takes a second client, so the wait that succeeds is shown on a pipe
// of the test's own, whose one instance is freed while the client waits.
TEST(PipeClient, WaitForABusyPipeTakesItOnceItIsFree)
{
    const DWORD nPipe = 0x70000000 + GetCurrentProcessId();
    std::string name = "\\\\.\\Pipe\\" + std::to_string(nPipe);
    KernelHandle pipe(CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 1024, 1024, 0, nullptr));
    ASSERT_TRUE(pipe.Valid()) << GetLastError();
    PipeClient first;
    ASSERT_EQ(first.Open(nPipe), 1) << first.LastError();
    ASSERT_FALSE(ConnectNamedPipe(pipe.Get(), nullptr));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));

    std::thread freer([&] {
        Sleep(500);
        first.Disconnect();
        DisconnectNamedPipe(pipe.Get());
        ConnectNamedPipe(pipe.Get(), nullptr);
    });
    PipeClient second;
    EXPECT_EQ(second.Open(nPipe, 60000), 1) << second.LastError();
    freer.join();
    ASSERT_TRUE(second.Connected());

    const char szText[] = "to the second client";
    DWORD cbWritten = 0;
    ASSERT_TRUE(WriteFile(pipe.Get(), szText, sizeof szText, &cbWritten, nullptr));
    char szRead[64] = {};
    EXPECT_EQ(second.Read(szRead, sizeof szRead), static_cast<int>(sizeof szText));
    EXPECT_STREQ(szRead, szText);
}

// A read that times out is cancelled; the reply that comes later is read whole.
TEST(PipeClient, ReadThatTimesOutIsCancelledAndTheConnectionGoesOn)
{
    LocalServer server;
    ASSERT_TRUE(server.Start("XEDA_TestDriver"));
    ASSERT_TRUE(server.Connect(300));

    InvokeRequest request = MakeInvoke("sleep 3000");
    ASSERT_EQ(server.Send(&request.record, request.cbRecord), static_cast<int>(request.cbRecord));
    PipeMessage reply = {};
    EXPECT_EQ(server.Read(&reply, sizeof reply), -1);
    EXPECT_EQ(server.LastReadError(), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(server.LastWriteError(), 0u);
    ASSERT_TRUE(server.Connected());

    int cbReply = -1;
    for (int i = 0; i < 100 && cbReply == -1; ++i)
        cbReply = server.Read(&reply, sizeof reply);
    ASSERT_NE(cbReply, -1) << server.LastReadError();
    std::vector<BYTE> bytes(reinterpret_cast<BYTE*>(&reply), reinterpret_cast<BYTE*>(&reply) + cbReply);
    EXPECT_EQ(MessageText(bytes, 0), "XEDA_Driver");
    EXPECT_EQ(MessageText(bytes, XEDAPROTO_HEADER_BYTES), "slept");
    EXPECT_EQ(EchoOf(server, "after the time-out"), "after the time-out");
    EXPECT_TRUE(server.Shutdown());
}

} // namespace
