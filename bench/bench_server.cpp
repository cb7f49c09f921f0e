// The benchmark's server processes: XEDASVR in local mode and the baseline echo server, started
// until their ready event, with the benchmark's client end of their pipe and its timed requests.
#include "xedabench.h"

#include <string.h>
#include <string_view>

namespace xeda_bench
{

// Runs server processes for the benchmark and times requests through their pipes. Start launches a
// program and returns the seconds until it sets its ready event; it also records the process id by
// which Connect opens the pipe, so Connect must come after it. Transact leaves the reply in
// m_reply, which ReplyHas searches, so a reply must be checked before the next request overwrites
// it. The timing functions at the end build on Transact and expect connected servers.
PipeMessage MakeMessage(const char* szClass, const char* szMethod, const char* szText)
{
    PipeMessage message;
    memset(&message, 0, sizeof message);
    snprintf(message.szClass, sizeof message.szClass, "%s", szClass);
    snprintf(message.szMethod, sizeof message.szMethod, "%s", szMethod);
    snprintf(message.invoke.szInstruction, sizeof message.invoke.szInstruction, "%s", szText);
    return message;
}

double Server::Start(const char* szProgram, const char* szArguments)
{
    static int s_nStart = 0;
    char szEvent[64];
    // The process id and the counter give each start its own event: the second start in process
    // 4120 waits on "xedabench-4120-2".
    snprintf(szEvent, sizeof szEvent, "xedabench-%lu-%d", GetCurrentProcessId(), ++s_nStart);
    // The event must exist before the process is created, as the server opens it by name.
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, szEvent));
    if (!ready)
        Fail("cannot create the ready event");
    char szCommand[3 * MAX_PATH + 128];
    snprintf(szCommand, sizeof szCommand, "\"%s\\%s\" %s %s", g_szBinDir, szProgram, szArguments, szEvent);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    double dStart = Now();
    if (!CreateProcessA(nullptr, szCommand, nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &process))
        Fail("cannot start a server");
    m_process.Reset(process.hProcess);
    m_dwProcessId = process.dwProcessId;
    KernelHandle thread(process.hThread);
    // Waiting on the process as well ends the wait at once when a server dies early. If both are
    // set, the lower index wins, so a server that got ready and then ended still counts as ready.
    HANDLE ahWait[] = {ready.Get(), m_process.Get()};
    DWORD dwWait = WaitForMultipleObjects(2, ahWait, FALSE, 120000);
    double dReady = Now() - dStart;
    if (dwWait != WAIT_OBJECT_0)
        Fail("a server ended or hung before it was ready");
    return dReady;
}

void Server::Adopt(DWORD dwProcessId)
{
    // Stop needs both rights: one to wait for the process, the other to end it.
    m_process.Reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, dwProcessId));
    if (!m_process)
        Fail("cannot open a service's process");
    m_dwProcessId = dwProcessId;
}

void Server::Connect()
{
    if (!Open(m_dwProcessId))
        Fail("cannot open a server's pipe");
}

void Server::Send(const void* pMessage, DWORD cbMessage)
{
    if (m_client.Send(pMessage, cbMessage) == -1)
        Fail("a write to the pipe failed");
}

DWORD Server::Transact(const PipeMessage& request, DWORD cbRequest)
{
    int cbReply = m_client.Transact(&request, cbRequest, m_reply, AnswerAtOnce, nullptr);
    if (cbReply == -1)
        Fail("a request through the pipe failed");
    return static_cast<DWORD>(cbReply);
}

bool Server::ReplyHas(DWORD cbReply, const char* szText) const
{
    // Without this check the unsigned subtraction below would wrap round to a huge length for a
    // reply shorter than the header.
    if (cbReply < XEDAPROTO_HEADER_BYTES)
        return false;
    std::string_view text(reinterpret_cast<const char*>(m_reply.abPayload), cbReply - XEDAPROTO_HEADER_BYTES);
    return text.find(szText) != std::string_view::npos;
}

void Server::Stop(bool bShutdown)
{
    if (bShutdown && m_client.Connected())
    {
        PipeMessage shutdown = MakeMessage("XEDA_Server", "Shutdown", "");
        Send(&shutdown, XEDAPROTO_HEADER_BYTES);
    }
    // This must come before the wait: the baseline server gets no shutdown message and ends only
    // when its client has gone.
    Disconnect();
    if (m_process)
    {
        if (WaitForSingleObject(m_process.Get(), 30000) != WAIT_OBJECT_0)
            TerminateProcess(m_process.Get(), 1);
        m_process.Reset();
    }
}

int Server::AnswerAtOnce(const PipeMessage&, int, PipeMessage& answer, void*)
{
    answer = c_answer;
    return static_cast<int>(XEDAPROTO_ECHO_BYTES);
}

const PipeMessage Server::c_answer = MakeMessage("XEDA_Callback", "Answer", "at once");

double StartXedasvr(Server& server, const char* szProgram)
{
    char szArguments[2 * MAX_PATH + 64];
    snprintf(szArguments, sizeof szArguments, "-l 1 \"%s\" %s \"%s\"", g_szBinDir, c_szDriver, g_szBinDir);
    return server.Start(szProgram, szArguments);
}

double StartBaseline(Server& server)
{
    // Start appends the event name, which is then the program's only argument, as its argument
    // check demands.
    return server.Start("xedabench_pipe.exe", "");
}

std::vector<CallTimes> TimeRequestsInTurn(const std::vector<Server*>& servers, const PipeMessage& request,
                                          DWORD cbRequest, DWORD cbExpected, int n, const char* szReplyHas)
{
    size_t cServers = servers.size();
    std::vector<std::vector<double>> aadCalls(cServers);
    // Room for n times up front keeps reallocation out of the measured loop; n must not be
    // negative.
    for (std::vector<double>& adCalls : aadCalls)
        adCalls.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
    {
        // Each turn begins with the next server, so that none always follows the same one.
        for (size_t j = 0; j < cServers; ++j)
        {
            // With two servers, turn 0 runs them as 0, 1 and turn 1 as 1, 0.
            size_t nServer = (static_cast<size_t>(i) + j) % cServers;
            Server& server = *servers[nServer];
            double dStart = Now();
            DWORD cbReply = server.Transact(request, cbRequest);
            double dCall = Now() - dStart;
            // An expected length of 0 accepts a reply of any length, as for the refused requests.
            if (cbReply != cbExpected && cbExpected != 0)
                Fail("a reply has the wrong length");
            if (szReplyHas && !server.ReplyHas(cbReply, szReplyHas))
                Fail("a reply is not the one expected");
            aadCalls[nServer].push_back(dCall * 1e6);
        }
    }
    std::vector<CallTimes> times;
    for (std::vector<double>& adCalls : aadCalls)
        times.push_back(CallTimesOf(adCalls));
    return times;
}

CallTimes TimeRequests(Server& server, const PipeMessage& request, DWORD cbRequest, DWORD cbExpected, int n,
                       const char* szReplyHas)
{
    return TimeRequestsInTurn({&server}, request, cbRequest, cbExpected, n, szReplyHas)[0];
}

} // namespace xeda_bench
