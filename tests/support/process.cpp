#include "process.h"

#include "command_line.h"

namespace xeda_test
{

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

ChildProcess::~ChildProcess()
{
    if (Running())
    {
        TerminateProcess(m_hProcess, 1);
        WaitForSingleObject(m_hProcess, 10000);
    }
    Close();
}

void ChildProcess::Close()
{
    for (HANDLE* pHandle : {&m_hProcess, &m_hThread, &m_hOutput})
    {
        if (*pHandle)
            CloseHandle(*pHandle);
        *pHandle = nullptr;
    }
}

bool ChildProcess::Start(const std::vector<std::string>& arguments, const std::string& stdinText, DWORD flags)
{
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE hInRead = nullptr, hInWrite = nullptr, hOutRead = nullptr, hOutWrite = nullptr;
    if (!CreatePipe(&hInRead, &hInWrite, &inherit, 0))
        return false;
    if (!CreatePipe(&hOutRead, &hOutWrite, &inherit, 0))
    {
        CloseHandle(hInRead);
        CloseHandle(hInWrite);
        return false;
    }
    SetHandleInformation(hInWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(hOutRead, HANDLE_FLAG_INHERIT, 0);
    DWORD cbWritten = 0;
    WriteFile(hInWrite, stdinText.data(), static_cast<DWORD>(stdinText.size()), &cbWritten, nullptr);
    CloseHandle(hInWrite);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = hInRead;
    startup.hStdOutput = hOutWrite;
    startup.hStdError = hOutWrite;
    PROCESS_INFORMATION info = {};
    std::string line = CommandLine(arguments);
    BOOL bStarted = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, DETACHED_PROCESS | flags, nullptr,
                                   nullptr, &startup, &info);
    CloseHandle(hInRead);
    CloseHandle(hOutWrite);
    if (!bStarted)
    {
        CloseHandle(hOutRead);
        return false;
    }
    m_hProcess = info.hProcess;
    m_hThread = info.hThread;
    m_dwProcessId = info.dwProcessId;
    m_hOutput = hOutRead;
    return true;
}

void ChildProcess::Resume()
{
    ResumeThread(m_hThread);
}

bool ChildProcess::Running() const
{
    return m_hProcess && WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT;
}

void ChildProcess::DrainOutput()
{
    // The child has ended, so all it wrote is in the pipe. Reading to the end of the pipe
    // could wait for good: a process it started (Wine's desktop process, say) may hold the
    // pipe's write end open.
    if (!m_hOutput)
        return;
    size_t cbBefore = 0;
    do
        cbBefore = m_output.size();
    while (ReadAvailableOutput() && m_output.size() > cbBefore);
    CloseHandle(m_hOutput);
    m_hOutput = nullptr;
}

bool ChildProcess::ReadAvailableOutput()
{
    DWORD cbAvailable = 0;
    if (!m_hOutput || !PeekNamedPipe(m_hOutput, nullptr, 0, nullptr, &cbAvailable, nullptr))
        return false;
    if (cbAvailable > 0)
    {
        std::string chunk(cbAvailable, '\0');
        DWORD cbRead = 0;
        if (ReadFile(m_hOutput, &chunk[0], cbAvailable, &cbRead, nullptr))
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
        WaitForSingleObject(m_hProcess, 20);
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
        if (WaitForSingleObject(m_hProcess, 20) == WAIT_OBJECT_0)
            break;
        if (GetTickCount() - dwStart > dwMilliseconds)
            return false;
    }
    GetExitCodeProcess(m_hProcess, &m_dwExitCode);
    DrainOutput();
    return true;
}

} // namespace xeda_test
