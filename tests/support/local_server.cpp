#include "local_server.h"

#include <stdio.h>
#include <string.h>

namespace xeda_test
{

PipeMessage MakeRequest(const char* szClass, const char* szMethod)
{
    PipeMessage message;
    memset(&message, 0, sizeof message);
    snprintf(message.szClass, sizeof message.szClass, "%s", szClass);
    snprintf(message.szMethod, sizeof message.szMethod, "%s", szMethod);
    return message;
}

std::string MessageText(const std::vector<BYTE>& message, size_t offset)
{
    if (message.size() <= offset)
        return "";
    const char* pText = reinterpret_cast<const char*>(message.data()) + offset;
    return std::string(pText, strnlen(pText, message.size() - offset));
}

namespace
{

template <class Number>
Number ReadNumber(const std::vector<BYTE>& message, size_t offset)
{
    Number value = 0;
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

PipeEnd::~PipeEnd()
{
    Disconnect();
    if (m_hIoEvent)
        CloseHandle(m_hIoEvent);
}

bool LocalServer::Start(const std::string& libName, int nVersion, const std::string& searchDir,
                        const std::string& installDir)
{
    static int s_nServer = 0;
    char szEvent[64];
    snprintf(szEvent, sizeof szEvent, "XedaTestReady-%lu-%d", GetCurrentProcessId(), ++s_nServer);
    HANDLE hReady = CreateEventA(nullptr, TRUE, FALSE, szEvent);
    if (!hReady)
        return false;
    bool bReady = false;
    if (m_process.Start({BinPath("XEDASVR.exe"), "-l", std::to_string(nVersion), searchDir, libName, installDir, szEvent}))
    {
        HANDLE ahWait[] = {hReady, m_process.Handle()};
        bReady = WaitForMultipleObjects(2, ahWait, FALSE, 60000) == WAIT_OBJECT_0;
    }
    CloseHandle(hReady);
    return bReady;
}

bool PipeEnd::Open(DWORD nPipe, DWORD dwTimeoutMs)
{
    m_dwTimeoutMs = dwTimeoutMs;
    bool bOverlapped = dwTimeoutMs != INFINITE;
    if (bOverlapped && !m_hIoEvent && !(m_hIoEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr)))
        return false;
    char szName[64];
    snprintf(szName, sizeof szName, "\\\\.\\Pipe\\%lu", nPipe);
    m_hPipe = CreateFileA(szName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          bOverlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (m_hPipe == INVALID_HANDLE_VALUE)
        return false;
    DWORD dwMode = PIPE_READMODE_MESSAGE;
    return SetNamedPipeHandleState(m_hPipe, &dwMode, nullptr, nullptr) != FALSE;
}

void PipeEnd::Disconnect()
{
    if (m_hPipe != INVALID_HANDLE_VALUE)
        CloseHandle(m_hPipe);
    m_hPipe = INVALID_HANDLE_VALUE;
}

bool PipeEnd::Complete(BOOL bDone, OVERLAPPED& overlapped, DWORD& cbDone, DWORD& dwError)
{
    if (m_dwTimeoutMs == INFINITE)
    {
        if (!bDone)
            dwError = GetLastError();
        return bDone != FALSE;
    }
    if (!bDone && GetLastError() != ERROR_IO_PENDING)
    {
        dwError = GetLastError();
        return false;
    }
    if (WaitForSingleObject(m_hIoEvent, m_dwTimeoutMs) != WAIT_OBJECT_0)
    {
        // The buffer stays the system's until the cancelled call has completed; if even
        // that does not come, closing the pipe ends it.
        CancelIo(m_hPipe);
        if (WaitForSingleObject(m_hIoEvent, 10000) != WAIT_OBJECT_0)
            Disconnect();
        dwError = WAIT_TIMEOUT;
        return false;
    }
    if (!GetOverlappedResult(m_hPipe, &overlapped, &cbDone, FALSE))
    {
        dwError = GetLastError();
        return false;
    }
    return true;
}

bool PipeEnd::Send(const void* pMessage, DWORD cbMessage)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hIoEvent;
    DWORD cbWritten = 0;
    BOOL bWritten = WriteFile(m_hPipe, pMessage, cbMessage, &cbWritten,
                              m_dwTimeoutMs == INFINITE ? nullptr : &overlapped);
    if (!Complete(bWritten, overlapped, cbWritten, m_dwLastWriteError))
        return false;
    return cbWritten == cbMessage;
}

bool PipeEnd::Receive(std::vector<BYTE>& message)
{
    message.assign(4096, 0);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = m_hIoEvent;
    DWORD cbRead = 0;
    BOOL bRead = ReadFile(m_hPipe, message.data(), static_cast<DWORD>(message.size()), &cbRead,
                          m_dwTimeoutMs == INFINITE ? nullptr : &overlapped);
    if (!Complete(bRead, overlapped, cbRead, m_dwLastReadError))
    {
        message.clear();
        return false;
    }
    message.resize(cbRead);
    return true;
}

bool PipeEnd::Transact(const void* pRequest, DWORD cbRequest, std::vector<BYTE>& reply)
{
    return Send(pRequest, cbRequest) && Receive(reply);
}

bool LocalServer::Shutdown()
{
    PipeMessage request = MakeRequest("XEDA_Server", "Shutdown");
    return Send(&request, c_cbHeader) && WaitExit();
}

} // namespace xeda_test
