#include "process.h"

#include "command_line.h"

#include <tlhelp32.h>

#include <utility>

namespace xeda_test
{

DWORD ChildProcessId(DWORD dwParentId, const char* szProgram)
{
    KernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL bMore = snapshot && Process32First(snapshot.Get(), &entry); bMore;
         bMore = Process32Next(snapshot.Get(), &entry))
    {
        if (entry.th32ParentProcessID == dwParentId && lstrcmpiA(entry.szExeFile, szProgram) == 0)
            return entry.th32ProcessID;
    }
    return 0;
}

std::string BinDir()
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string path = szPath;
    return path.substr(0, path.find_last_of("\\/"));
}

std::string BinPath(const std::string& name)
{
    return BinDir() + "\\" + name;
}

std::string Bin64Dir()
{
    return BinDir() + "\\..\\bin64";
}

std::string CommandLine(const std::vector<std::string>& arguments)
{
    std::string line;
    for (const std::string& argument : arguments)
    {
        if (!line.empty())
            line += ' ';
        size_t cchLine = line.size();
        size_t cchQuoted = QuoteArgument(argument.c_str(), nullptr, 0);
        line.resize(cchLine + cchQuoted + 1);
        QuoteArgument(argument.c_str(), &line[cchLine], cchQuoted + 1);
        line.resize(cchLine + cchQuoted);
    }
    return line;
}

bool StartDetached(const std::vector<std::string>& arguments, HANDLE hInput, HANDLE hOutput, HANDLE hError, DWORD flags,
                   PROCESS_INFORMATION* pInfo)
{
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hInput;
    startup.hStdOutput = hOutput;
    startup.hStdError = hError;
    std::string line = CommandLine(arguments);
    return CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS | flags, nullptr, nullptr,
                          &startup, pInfo) != FALSE;
}

ChildProcess::~ChildProcess()
{
    if (Running())
    {
        TerminateProcess(m_process.Get(), 1);
        WaitForSingleObject(m_process.Get(), 10000);
    }
}

bool ChildProcess::Start(const std::vector<std::string>& arguments, const std::string& stdinText, DWORD flags)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // The child's ends close when Start returns: the output pipe then breaks once the child has
    // closed its own copies.
    KernelHandle inRead, inWrite, outRead, outWrite;
    if (!CreatePipe(inRead.Put(), inWrite.Put(), &inherit, 0) || !CreatePipe(outRead.Put(), outWrite.Put(), &inherit, 0))
        return false;
    SetHandleInformation(inWrite.Get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead.Get(), HANDLE_FLAG_INHERIT, 0);
    DWORD cbWritten = 0;
    WriteFile(inWrite.Get(), stdinText.data(), static_cast<DWORD>(stdinText.size()), &cbWritten, nullptr);
    // Closed before the start, so that the child's reads end after the text.
    inWrite.Reset();

    PROCESS_INFORMATION info = {};
    if (!StartDetached(arguments, inRead.Get(), outWrite.Get(), outWrite.Get(), flags, &info))
        return false;
    m_process.Reset(info.hProcess);
    m_thread.Reset(info.hThread);
    m_dwProcessId = info.dwProcessId;
    m_outputPipe = std::move(outRead);
    return true;
}

void ChildProcess::Resume()
{
    ResumeThread(m_thread.Get());
}

bool ChildProcess::Running() const
{
    return m_process && WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT;
}

void ChildProcess::DrainOutput()
{
    // The child has ended, so all it wrote is in the pipe. Reading to the end of the pipe
    // could wait for good: a process it started (Wine's desktop process, say) may hold the
    // pipe's write end open.
    if (!m_outputPipe)
        return;
    size_t cbBefore = 0;
    do
        cbBefore = m_output.size();
    while (ReadAvailableOutput() && m_output.size() > cbBefore);
    m_outputPipe.Reset();
}

bool ChildProcess::ReadAvailableOutput()
{
    DWORD cbAvailable = 0;
    if (!m_outputPipe || !PeekNamedPipe(m_outputPipe.Get(), nullptr, 0, nullptr, &cbAvailable, nullptr))
        return false;
    if (cbAvailable > 0)
    {
        std::string chunk(cbAvailable, '\0');
        DWORD cbRead = 0;
        if (ReadFile(m_outputPipe.Get(), &chunk[0], cbAvailable, &cbRead, nullptr))
            m_output.append(chunk.data(), cbRead);
    }
    return true;
}

bool ChildProcess::WaitForOutputEnd(DWORD dwMilliseconds)
{
    DWORD dwStart = GetTickCount();
    while (ReadAvailableOutput() || GetLastError() != ERROR_BROKEN_PIPE)
    {
        if (GetTickCount() - dwStart > dwMilliseconds)
            return false;
        WaitForSingleObject(m_process.Get(), 20);
    }
    return true;
}

bool ChildProcess::Wait(DWORD dwMilliseconds)
{
    // The output pipe is read while waiting, so that a talkative child never blocks on it.
    DWORD dwStart = GetTickCount();
    for (;;)
    {
        ReadAvailableOutput();
        if (WaitForSingleObject(m_process.Get(), 20) == WAIT_OBJECT_0)
            break;
        if (GetTickCount() - dwStart > dwMilliseconds)
            return false;
    }
    GetExitCodeProcess(m_process.Get(), &m_dwExitCode);
    DrainOutput();
    return true;
}

} // namespace xeda_test
