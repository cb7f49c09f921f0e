// Lines from a check group to the validator: what the group found, and which driver call it is
// in, so that the validator can name the call when the group's process ends inside it. They go
// through a pipe of their own, apart from the standard output and error that the driver writes to.
//   finding <ID>\t<text>       begin <ID or ->\t<what is called>
//   end [<ms> [cold]]          the call's end: with its time where it returned, "cold" for the
//                              first call after IniXEDADrvLib
//   fault <ID>\t<text>         a finding of a call that faulted, shown with the driver's output:
//                              the group waits until the validator has read that output
//   skip <ID>\t<reason>        the check cannot run
//   abort / hang               the process is ending inside the call just begun
//   crash <ID>\t<text>         a fatal exception outside the guard, or in the heap's code; the
//                              text begins "exception 0x<code>": a process that ends with that
//                              code ended by it
//   unloadable <code>          the loader refused the driver
//   case <seed> <case> / case-end   an input case begins / has ended
#pragma once

#include "decimal.h"

#include <windows.h>

#include <string>

class Channel
{
public:
    virtual ~Channel() = default;
    virtual void Send(const std::string& line) = 0;
    // Returns once the validator has taken the last line.
    virtual void AwaitTaken() {}

    void Finding(const char* szId, const std::string& text) { Send(std::string("finding ") + szId + "\t" + OneLine(text)); }
    void Fault(const char* szId, const std::string& text)
    {
        Send(std::string("fault ") + szId + "\t" + OneLine(text));
        AwaitTaken();
    }
    void Skip(const char* szId, const std::string& reason) { Send(std::string("skip ") + szId + "\t" + OneLine(reason)); }
    // szCheck names the check that a failure of this call belongs to; "-" leaves it to the kind
    // of failure (a fault, a hang, the end of the process).
    void Begin(const char* szCheck, const std::string& what) { Send(std::string("begin ") + szCheck + "\t" + OneLine(what)); }
    void End() { Send("end"); }
    void Returned(double dMs, bool bCold) { Send("end " + Decimal(dMs, 4) + (bCold ? " cold" : "")); }
    // A line sent from an exception handler, which may run while a heap is corrupt: nothing on
    // the way allocates where the pipe's channel sends it.
    virtual void SendWithoutHeap(const char* szLine) { Send(szLine); }

    // Control characters, which would break the line, shown as dots.
    static std::string OneLine(std::string text)
    {
        for (char& c : text)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                c = '.';
        return text;
    }
};

// The exit code with which a group's process ends itself once its channel cannot be written:
// nothing that it finds could reach the validator.
const DWORD c_dwChannelGone = 0xC0DE0002;

// The pipe that a group's process got from the validator, and the event by which the validator
// says that it has taken a line. Each line goes out at once with one write, so that it is there
// when the process ends; a write that fails ends the process (c_dwChannelGone).
class PipeChannel : public Channel
{
public:
    PipeChannel(HANDLE hPipe, HANDLE hTaken) : m_hPipe(hPipe), m_hTaken(hTaken) {}
    void Send(const std::string& line) override;
    void SendWithoutHeap(const char* szLine) override;
    void AwaitTaken() override;

private:
    void Write(const char* pText, size_t cchText);

    HANDLE m_hPipe;
    HANDLE m_hTaken;
};

// Collects the lines of a group run in the validator's own process.
class TextChannel : public Channel
{
public:
    void Send(const std::string& line) override { m_text += line + "\n"; }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};
