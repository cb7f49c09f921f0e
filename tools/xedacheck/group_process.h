// A check group's process, started by the validator: its report lines come through a pipe of
// their own (the channel), and its standard output and error, where the driver writes, are
// captured apart, so that what the driver prints can neither damage the report nor be lost.
#pragma once

#include "handle_owner.h"
#include "report.h"

#include <windows.h>

#include <string>
#include <vector>

// The end of what a stream held, kept to its last lines.
class OutputTail
{
public:
    void Append(const std::string& data);
    // The last cLines lines, an unterminated one among them, each made one line of text.
    std::vector<std::string> LastLines(size_t cLines) const;

private:
    std::string m_text;
};

class GroupProcess
{
public:
    GroupProcess() = default;
    ~GroupProcess();
    GroupProcess(const GroupProcess&) = delete;
    GroupProcess& operator=(const GroupProcess&) = delete;

    // Starts the program (arguments[0]) with "--channel <handle> --taken <handle>" after it,
    // then the rest.
    bool Start(std::vector<std::string> arguments);
    // Waits up to dwMilliseconds for the process to end, then reads what the pipes hold; true
    // once it has ended and all it wrote is read.
    bool Wait(DWORD dwMilliseconds);
    void Terminate();
    DWORD ExitCode() const { return m_dwExitCode; }
    HANDLE Process() const { return m_process.Get(); }
    // True once the channel could not be read: every write end of it is closed.
    bool ChannelBroken() const { return m_bChannelBroken; }

    // The next whole line that came through the channel; false when there is none yet.
    bool NextLine(std::string* pLine);
    // Tells the process that its last line was taken.
    void Take() { SetEvent(m_taken.Get()); }
    // The driver's output read so far, to its last lines.
    DriverOutput Output() const;

private:
    void ReadPipes();

    KernelHandle m_process;
    KernelHandle m_channel;
    KernelHandle m_taken;
    KernelHandle m_out;
    KernelHandle m_err;
    std::string m_channelText;
    OutputTail m_outTail;
    OutputTail m_errTail;
    DWORD m_dwExitCode = STILL_ACTIVE;
    bool m_bChannelBroken = false;
};
