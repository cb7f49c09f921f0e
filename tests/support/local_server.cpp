#include "local_server.h"

#include <algorithm>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace xeda_test
{

InvokeRequest MakeInvoke(const std::string& instruction)
{
    InvokeRequest request = {MakeRequest(XEDAPROTO_CLASS_DRIVER, XEDAPROTO_METHOD_INVOKE), 0};
    int cchWritten = snprintf(request.record.invoke.szInstruction, sizeof request.record.invoke.szInstruction, "%s",
                              instruction.c_str());
    request.cbRecord = XEDAPROTO_HEADER_BYTES + static_cast<DWORD>(std::min(cchWritten, XEDAPROTO_MAX_INSTRUCTION)) + 1;
    return request;
}

std::string MessageText(const std::vector<BYTE>& message, size_t offset)
{
    if (message.size() <= offset)
        return "";
    const char* pText = reinterpret_cast<const char*>(message.data()) + offset;
    // The search for a terminator stays inside the message: with 150 bytes and offset 146 it looks
    // at 4 bytes at most.
    return std::string(pText, strnlen(pText, message.size() - offset));
}

namespace
{

template <class Number>
Number ReadNumber(const std::vector<BYTE>& message, size_t offset)
{
    Number value = 0;
    // Copying bytes allows unaligned offsets. A LONG at offset 146 needs 150 bytes; with 149 the
    // result stays 0.
    if (message.size() >= offset + sizeof value)
        memcpy(&value, message.data() + offset, sizeof value);
    return value;
}

} // namespace

LONG MessageNumber(const std::vector<BYTE>& message, size_t offset)
{
    return ReadNumber<LONG>(message, offset);
}

LONGLONG MessageStamp(const std::vector<BYTE>& message, size_t offset)
{
    return ReadNumber<LONGLONG>(message, offset);
}

bool Send(PipeClient& client, const void* pMessage, DWORD cbMessage)
{
    return client.Send(pMessage, cbMessage) != -1;
}

bool Receive(PipeClient& client, std::vector<BYTE>& message)
{
    message.assign(4096, 0);
    int cbRead = client.Read(message.data(), static_cast<DWORD>(message.size()));
    message.resize(cbRead == -1 ? 0 : cbRead);
    return cbRead != -1;
}

bool Transact(PipeClient& client, const void* pRequest, DWORD cbRequest, std::vector<BYTE>& reply)
{
    return Send(client, pRequest, cbRequest) && Receive(client, reply);
}

PipeMessage PrepareFaultingCreateFilter(PipeClient& client)
{
    auto invoke = [&client](const char* szInstruction) {
        InvokeRequest request = MakeInvoke(szInstruction);
        std::vector<BYTE> reply;
        return Transact(client, &request.record, request.cbRecord, reply) ? MessageText(reply, XEDAPROTO_HEADER_BYTES)
                                                                          : "(no reply)";
    };
    PipeMessage create = MakeRequest("XEDA_Server", "CreateFilter");
    unsigned long hFactory = 0;
    std::vector<BYTE> reply;
    if (sscanf(invoke("register-filters").c_str(), "%lu,", &hFactory) != 1)
        return create;
    create.createFilter.hFactory = hFactory;
    if (!Transact(client, &create, XEDAPROTO_CREATE_FILTER_BYTES, reply) ||
        MessageNumber(reply, offsetof(PipeMessage, createFilter.hFilter)) == 0 ||
        invoke("arm filter-factory illegal") != "armed filter-factory")
        create.createFilter.hFactory = 0;
    return create;
}

bool LocalServer::Start(const std::string& libName, int nVersion, const std::string& searchDir,
                        const std::string& installDir)
{
    return Start(libName, nVersion, searchDir, installDir, false);
}

bool LocalServer::StartAfterProbe(int nVersion)
{
    return Start("XEDA_TestDriver", nVersion, "", BinDir(), true);
}

bool LocalServer::Start(const std::string& libName, int nVersion, const std::string& searchDir,
                        const std::string& installDir, bool bProbe)
{
    static int s_nServer = 0;
    char szEvent[64];
    snprintf(szEvent, sizeof szEvent, "XedaTestReady-%lu-%d", GetCurrentProcessId(), ++s_nServer);
    KernelHandle ready(CreateEventA(nullptr, TRUE, FALSE, szEvent));
    char szHold[64];
    snprintf(szHold, sizeof szHold, "XedaTestHold-%lu-%d", GetCurrentProcessId(), s_nServer);
    KernelHandle hold(bProbe ? CreateEventA(nullptr, TRUE, FALSE, szHold) : nullptr);
    if (!ready || (bProbe && !hold))
        return false;
    if (bProbe)
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", szHold);
    bool bStarted =
        m_process.Start({BinPath("XEDASVR.exe"), "-l", std::to_string(nVersion), searchDir, libName, installDir, szEvent});
    if (bProbe)
        SetEnvironmentVariableA("XEDA_TEST_DRIVER_HOLD", nullptr);
    if (!bStarted)
        return false;
    if (bProbe)
    {
        // The pipe exists before the driver is bound; the server listens only after that.
        PipeClient probe;
        DWORD dwStart = GetTickCount();
        while (probe.Open(m_process.Id()) == -1)
        {
            if (!m_process.Running() || GetTickCount() - dwStart > 60000)
                return false;
            Sleep(20);
        }
        probe.Disconnect();
        SetEvent(hold.Get());
    }
    HANDLE ahWait[] = {ready.Get(), m_process.Handle()};
    return WaitForMultipleObjects(2, ahWait, FALSE, 60000) == WAIT_OBJECT_0;
}

bool LocalServer::Shutdown()
{
    PipeMessage request = MakeRequest("XEDA_Server", "Shutdown");
    return xeda_test::Send(*this, &request, XEDAPROTO_HEADER_BYTES) && WaitExit();
}

} // namespace xeda_test
