// Starting the build's programs from a test, and waiting for them with time-outs.
#pragma once

#include "handle_owner.h"

#include <windows.h>

#include <string>
#include <vector>

namespace xeda_test
{

// The folder of the running test program, which is the build's bin folder.
std::string BinDir();
std::string BinPath(const std::string& name);
// The 64-bit build's programs and xedaclient.dll, beside the bin folder.
std::string Bin64Dir();

// The id of a process of that program name that the parent started; 0 when there is none.
DWORD ChildProcessId(DWORD dwParentId, const char* szProgram);

// The arguments, each quoted by the platform's command-line rules, separated by spaces.
std::string CommandLine(const std::vector<std::string>& arguments);

// Starts the program without a console of its own (DETACHED_PROCESS), with these standard
// handles; it inherits every inheritable handle. flags adds creation flags.
bool StartDetached(const std::vector<std::string>& arguments, HANDLE hInput, HANDLE hOutput, HANDLE hError, DWORD flags,
                   PROCESS_INFORMATION* pInfo);

// A child process, ended at destruction if it still runs.
class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program without a console of its own (DETACHED_PROCESS). Its standard input
    // holds stdinText (so that a key wait gets its key at once); its standard output and
    // error go to a pipe that Output() reads. flags adds creation flags such as
    // CREATE_SUSPENDED.
    bool Start(const std::vector<std::string>& arguments, const std::string& stdinText = "x\r\n", DWORD flags = 0);
    void Resume();

    // Waits until the write end of the output pipe is closed by every holder (the child ends
    // or closes its standard handles); false on time-out.
    bool WaitForOutputEnd(DWORD dwMilliseconds);

    // Waits for the end; false on time-out. The exit code is stored.
    bool Wait(DWORD dwMilliseconds);
    DWORD ExitCode() const { return m_dwExitCode; }
    bool Running() const;
    DWORD Id() const { return m_dwProcessId; }
    HANDLE Handle() const { return m_process.Get(); }

    // What the program wrote to its standard output and error, once it has ended.
    const std::string& Output() { return m_output; }

private:
    void DrainOutput();
    // Appends what the pipe holds now; false when the pipe cannot be read (GetLastError says why).
    bool ReadAvailableOutput();

    KernelHandle m_process;
    KernelHandle m_thread;
    KernelHandle m_outputPipe;
    DWORD m_dwProcessId = 0;
    DWORD m_dwExitCode = STILL_ACTIVE;
    std::string m_output;
};

} // namespace xeda_test
