// Seeded, bounded generation of what a client does on one connection: well-formed requests of
// every method, mutated and random messages, wrong lengths and names, nested requests and
// answers while callbacks wait, and the ways a connection ends.
#pragma once

#include "protocol_model.h"

#include <stdint.h>

namespace xeda_fuzz
{

// A small generator of our own, so that a seed means the same sequence everywhere.
class Random
{
public:
    explicit Random(uint64_t seed) : m_state(seed) {}
    uint32_t Next();
    uint32_t Below(uint32_t n) { return n ? Next() % n : 0; }
    uint32_t Between(uint32_t lowest, uint32_t highest) { return lowest + Below(highest - lowest + 1); }
    bool Percent(uint32_t n) { return Below(100) < n; }

private:
    uint64_t m_state;
};

struct Action
{
    enum Kind
    {
        Send,          // one message, then its answer is read
        SendThenClose, // one message, and the client closes without reading
        Close,         // the client closes its end
        // Service instances only: the manager stops the service, and the client reads what
        // comes until its end of the pipe fails. The last two come first, if at all.
        Stop,
        SendThenStop, // one message, then the stop before its answer is read
        StopDuringStart,
        StopBeforeConnecting,
        // Local servers only, as the first action: a client opens the pipe and closes it again
        // before the server first listens.
        ProbeBeforeConnecting,
        // While a callback of the server's end waits: the client neither answers nor closes,
        // and waits for the server to end.
        AwaitEnd,
    };
    Kind kind = Send;
    Bytes message;
    std::string label; // what the message is meant to be, for people reading a replay file
};

struct GeneratorOptions
{
    bool bStackFaults = false;  // faults that the user-mode emulator cannot survive
    size_t cMaxDepth = 150;     // callbacks waiting at once
    bool bServiceStops = false; // a stop at a random point of most connections
};

class MessageGenerator
{
public:
    // A connection of about cMessages messages.
    MessageGenerator(uint64_t seed, size_t cMessages, const GeneratorOptions& options);

    // The next action, given the state of the connection; the last ends it.
    Action Next(const ProtocolModel& model);
    int Version() const { return m_nVersion; }

private:
    Action Planned(const ProtocolModel& model);
    Action Top(const ProtocolModel& model);
    Action InCallback(const ProtocolModel& model);
    Action Ending(const ProtocolModel& model, bool bWhileCallbackWaits);
    Action Request(const ProtocolModel& model);
    // A request, or, followed by an Echo, a mutated one, odd names or random bytes.
    Action RequestOrAnomaly(const ProtocolModel& model, uint32_t nRequestPercent);
    Action WellFormed(const ProtocolModel& model, const std::string& className, const std::string& method);
    Action Invoke(const std::string& instruction);
    Action Answer();
    Action Mutated(const ProtocolModel& model);
    Action OddNames();
    Action RandomBytes();
    Action OverLong();
    Action EchoProbe();
    std::string Instruction(bool bCallbacks);
    // A fault kind; with bEverywhere, one that faults on every processor (an armed fault that
    // may not come would leave the model unsure of the driver's state).
    std::string Fault(bool bEverywhere);
    std::string PrintableText(size_t cchMax);
    DWORD Handle(const std::vector<DWORD>& known, uint32_t nKnownPercent, uint32_t nLargestSmall);

    Random m_random;
    GeneratorOptions m_options;
    size_t m_cMessagesLeft;
    int m_nVersion;
    bool m_bProbe;         // an Echo goes next, to see that an anomaly left the server serving
    size_t m_cFill;        // "CreateFilter" requests still to send to fill the filter table
    size_t m_cTargetDepth; // how deep the callbacks of this dive go
    bool m_bFillPlanned;
    bool m_bCleanCallbackPlanned;
    bool m_bDestroyCallbackPlanned;
    bool m_bProbeFirst;
    size_t m_iFillFactory; // the named or the lasting factory
    size_t m_iAction;      // the actions so far
    size_t m_iStop;        // the action that stops the service; SIZE_MAX: none
    Action::Kind m_stopKind;
};

} // namespace xeda_fuzz
