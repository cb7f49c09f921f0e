// A check group's process with its three pipes: see group_process.h.
#include "group_process.h"

#include "channel.h"
#include "process.h"

#include <stdint.h>

namespace
{

const size_t c_cchMaxTail = 64u << 10; // what a stream keeps: ample for its last lines
const size_t c_cchMaxLine = 400;       // a line shown longer is cut
const size_t c_cOutputLines = 20;
const DWORD c_cbPipe = 64u << 10;      // so that a talkative driver seldom waits for the reader

// Appends what the pipe holds now, without waiting; false when it cannot be read.
bool ReadAvailable(HANDLE hPipe, std::string* pText)
{
    DWORD cbAvailable = 0;
    if (!PeekNamedPipe(hPipe, nullptr, 0, nullptr, &cbAvailable, nullptr))
        return false;
    if (cbAvailable == 0)
        return true;
    std::string chunk(cbAvailable, '\0');
    DWORD cbRead = 0;
    if (!ReadFile(hPipe, &chunk[0], cbAvailable, &cbRead, nullptr))
        return false;
    pText->append(chunk.data(), cbRead);
    return true;
}

} // namespace

void OutputTail::Append(const std::string& data)
{
    m_text += data;
    if (m_text.size() > c_cchMaxTail)
        m_text.erase(0, m_text.size() - c_cchMaxTail / 2);
}

std::vector<std::string> OutputTail::LastLines(size_t cLines) const
{
    std::vector<std::string> lines;
    size_t nEnd = m_text.size();
    if (nEnd > 0 && m_text[nEnd - 1] == '\n')
        --nEnd;
    while (nEnd > 0 && lines.size() < cLines)
    {
        size_t nNewLine = m_text.rfind('\n', nEnd - 1);
        size_t nStart = nNewLine == std::string::npos ? 0 : nNewLine + 1;
        std::string line = m_text.substr(nStart, nEnd - nStart);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A long line keeps its end, where an unterminated print grows.
        if (line.size() > c_cchMaxLine)
            line = "..." + line.substr(line.size() - c_cchMaxLine);
        lines.insert(lines.begin(), Channel::OneLine(line));
        nEnd = nNewLine == std::string::npos ? 0 : nNewLine;
    }
    return lines;
}

GroupProcess::~GroupProcess()
{
    Terminate();
}

bool GroupProcess::Start(std::vector<std::string> arguments)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // The child's ends close when Start returns, so that only the child holds them. Its
    // standard input is a pipe already closed at the other end: a read ends at once.
    KernelHandle inRead, inWrite, channelWrite, outWrite, errWrite;
    if (!CreatePipe(inRead.Put(), inWrite.Put(), &inherit, 0) ||
        !CreatePipe(m_channel.Put(), channelWrite.Put(), &inherit, c_cbPipe) ||
        !CreatePipe(m_out.Put(), outWrite.Put(), &inherit, c_cbPipe) ||
        !CreatePipe(m_err.Put(), errWrite.Put(), &inherit, c_cbPipe))
        return false;
    m_taken.Reset(CreateEventA(&inherit, FALSE, FALSE, nullptr));
    if (!m_taken)
        return false;
    inWrite.Reset();
    for (HANDLE hOurs : {m_channel.Get(), m_out.Get(), m_err.Get()})
        SetHandleInformation(hOurs, HANDLE_FLAG_INHERIT, 0);
    // An inherited handle has the same value in the child.
    arguments.insert(arguments.begin() + 1,
                     {"--channel", std::to_string(reinterpret_cast<uintptr_t>(channelWrite.Get())), "--taken",
                      std::to_string(reinterpret_cast<uintptr_t>(m_taken.Get()))});

    PROCESS_INFORMATION info = {};
    if (!xeda_test::StartDetached(arguments, inRead.Get(), outWrite.Get(), errWrite.Get(), 0, &info))
        return false;
    m_process.Reset(info.hProcess);
    CloseHandle(info.hThread);
    return true;
}

void GroupProcess::ReadPipes()
{
    // The channel first: what the driver wrote before a line was sent is in its pipes by then.
    if (!ReadAvailable(m_channel.Get(), &m_channelText))
        m_bChannelBroken = true;
    std::string out, err;
    ReadAvailable(m_out.Get(), &out);
    ReadAvailable(m_err.Get(), &err);
    m_outTail.Append(out);
    m_errTail.Append(err);
}

bool GroupProcess::Wait(DWORD dwMilliseconds)
{
    bool bEnded = WaitForSingleObject(m_process.Get(), dwMilliseconds) == WAIT_OBJECT_0;
    ReadPipes();
    if (!bEnded)
        return false;
    GetExitCodeProcess(m_process.Get(), &m_dwExitCode);
    // All it wrote is in the pipes now; a thread it started may still hold their write ends,
    // so what they hold is read without waiting for their end.
    size_t cchBefore = 0;
    do
    {
        cchBefore = m_channelText.size();
        ReadPipes();
    } while (m_channelText.size() > cchBefore);
    return true;
}

void GroupProcess::Terminate()
{
    if (m_process && WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT)
    {
        TerminateProcess(m_process.Get(), 1);
        Wait(10000);
    }
}

bool GroupProcess::NextLine(std::string* pLine)
{
    size_t nEnd = m_channelText.find('\n');
    if (nEnd == std::string::npos)
        return false;
    *pLine = m_channelText.substr(0, nEnd);
    m_channelText.erase(0, nEnd + 1);
    return true;
}

DriverOutput GroupProcess::Output() const
{
    return {true, m_outTail.LastLines(c_cOutputLines), m_errTail.LastLines(c_cOutputLines)};
}
