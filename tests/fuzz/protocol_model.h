// The fuzzer's model of one connection to XEDASVR in local mode with the test driver: for each
// message that the client sends, what the server must send back (a reply, the all-zero refusal,
// a callback message, or nothing because the connection ends), worked out from the bytes that
// the server sees and the state of the connection.
#pragma once

#include "xedaproto.h"

#include <windows.h>

#include <string>
#include <vector>

namespace xeda_fuzz
{

typedef std::vector<BYTE> Bytes;

// Where a record's method name, its stamps and its payload begin.
const size_t c_offMethod = 65;
const size_t c_offStamps = 130;
const size_t c_offPayload = XEDAPROTO_HEADER_BYTES;

// Writes a 32-bit number into a record at offset.
void PutNumber(Bytes& record, size_t offset, DWORD dwValue);

// One acceptable form of the message that the server sends next.
struct Candidate
{
    enum Form
    {
        Exact,      // as long as bytes, and equal where care is 1
        ErrorReply, // an Invoke reply whose result is the XML error reply: the header as bytes
        AnyResult,  // an Invoke reply with any result text (or none): the header as bytes
    };
    Bytes bytes;
    Bytes care; // 1 where the received byte must equal bytes; 0 where it is free
    Form form = Exact;
};

struct Expectation
{
    enum Kind
    {
        Message, // one message, matching one of the candidates
        End,     // no message: the connection ends, and the server with exit code -1
    };
    Kind kind = Message;
    std::string what; // "Echo reply", "refusal", "callback message", ...
    std::vector<Candidate> candidates;
    // Replies carry the server's stamps: a receive time not before the client sent the
    // request that the reply answers, and a send time not before it.
    bool bStamped = false;
    LONGLONG llRequestSent = 0;
    // Values that the server chooses and the model learns from the reply.
    enum Learning
    {
        Nothing,
        FilterHandle,   // hFilter at 150 of a "CreateFilter" reply
        FactoryHandles, // "h1,h2,h3" of register-filters
        AskingFactory,  // "h" of register-asking-filter
    };
    Learning learning = Nothing;
    int nFilterKind = 0;
};

// The text with every byte that is not printable ASCII shown as '.', for output and labels.
std::string Printable(const std::string& text);

// What differs between a received message and the expectation: a kind ("length", "bytes",
// "result", "stamps") and the details, or nothing.
struct Difference
{
    std::string kind;
    std::string detail;
    bool Differs() const { return !kind.empty(); }
};
Difference Compare(const Expectation& expectation, const Bytes& received, LONGLONG llReceived);

class ProtocolModel
{
public:
    explicit ProtocolModel(int nVersion);

    // The server's answer to a message of the client, sent at llSent. Updates the state as
    // the server does; Accept then completes it with what the server chose.
    Expectation Expect(const Bytes& message, LONGLONG llSent);
    // The client closes its end.
    Expectation Close();
    // The client neither answers nor closes, and waits for the server to end: a callback of
    // the server's end gives up after its bound, and the end goes on without the client.
    Expectation WaitForEnd();
    // "" when the values that the server chose are consistent, otherwise what is wrong.
    std::string Accept(const Expectation& expectation, const Bytes& received);

    // What the generator may use.
    bool Ended() const { return m_bEnded; }
    // The server's end has begun: the driver's clean-up waits for the answer to its callback.
    bool Ending() const;
    size_t Depth() const { return m_frames.size(); }
    std::vector<DWORD> LiveFilters() const;
    // Every filter handle that the server has answered, live or gone.
    const std::vector<DWORD>& IssuedFilters() const { return m_issuedFilters; }
    std::vector<DWORD> Factories() const;
    size_t LiveFilterCount() const { return m_liveFilters.size(); }

    // The server's filter table holds this many filters; "CreateFilter" is refused beyond.
    static const size_t c_cMaxLiveFilters = 256;
    // This many callbacks wait at once at most; the next is refused, and the driver code that
    // made it gets -1 at once.
    static const size_t c_cMaxNestedCallbacks = 64;

private:
    struct Frame
    {
        enum Kind
        {
            Ask,           // "callback <text>": the result shows the answer
            Keep,          // "callback-keep <text>": the result is the instruction
            Sized,         // "callback-size <n>" and "callback-raw <n>": the result is "call=<r>"
            AskingFactory, // "CreateFilter" of the asking factory
            Clean,         // a "Clean" request, with "callback-clean": the Clean reply is owed
            CleanAtEnd,    // the driver's clean-up at the server's end: nothing is owed
            // With "callback-destroy", the named filter's destroy operation asks:
            Destroy,        // of a "DestroyFilter" request: its reply is owed
            DestroyRefused, // of a new filter that a full table refuses: the refusal is owed
            DestroyAtEnd,   // at the server's end: the end goes on
        };
        Kind kind;
        Bytes record;  // the request whose reply is owed, as the server copied it
        Bytes message; // the callback message: the answer is copied over it
        std::string instruction;
        LONGLONG llSent; // when the client sent that request
    };
    struct InvokeOutcome;
    struct LiveFilter
    {
        DWORD hFilter;
        int nKind;
    };

    Expectation ServerRequest(const std::string& method, LONGLONG llSent);
    Expectation DriverRequest(const std::string& method, LONGLONG llSent);
    Expectation Invoke(LONGLONG llSent);
    Expectation CreateFilter(LONGLONG llSent);
    Expectation FilterMade(const Bytes& record, int nKind, LONGLONG llSent);
    Expectation FilterCodeFault();
    // The server's end: it destroys the live filters, has the driver clean up, destroys the
    // filters made meanwhile, and frees the driver; destroy operations and the clean-up may
    // call back while the client can still read.
    Expectation EndOfConnection(const std::string& what, bool bClientReads);
    Expectation ContinueEnd();
    Expectation Ended(const std::string& what);
    Expectation Complete(long nCallResult, const Bytes* pAnswer);
    Expectation Reply(const std::string& what, const Bytes& record, LONGLONG llSent);
    Expectation InvokeReply(const Bytes& header, const std::vector<std::string>& results, bool bErrorReply,
                            LONGLONG llSent);
    Expectation Refusal(const std::string& what);
    Expectation CallbackMessage(const Bytes& message, Frame frame);
    enum Armed
    {
        c_nNoFault,
        c_nFault,
        c_nMaybeFault, // a kind that faults on some processors only
    };
    Armed TakeArmedFault(const char* szEntry);
    Expectation DriverReply(const std::string& method, const char* szEntry, bool bFault, LONGLONG llSent);
    // The test driver's "wild" text for szEntry, as the server copies it into a field of
    // cchField characters.
    bool TakeWildText(const char* szEntry, size_t cchField, std::string& text);
    InvokeOutcome RunInstruction(const std::string& instruction);
    int FactoryKind(DWORD hFactory) const;

    int m_nVersion;
    Bytes m_request;        // the server's receive buffer: not cleared between reads
    size_t m_cbLastWritten; // what a refusal repeats in zero bytes
    bool m_bEnded;
    std::vector<Frame> m_frames;
    std::string m_armedEntry; // the test driver's "arm" state
    std::string m_armedFault;
    std::string m_wildEntry; // the test driver's "wild" state
    unsigned long m_cchWild;
    std::vector<DWORD> m_factories; // handles of register-filters: named, none, lasting
    DWORD m_hAskingFactory;
    std::vector<LiveFilter> m_liveFilters;
    std::vector<DWORD> m_issuedFilters;
    bool m_bCleanCallsBack;   // the test driver's "callback-clean" state
    bool m_bDestroyCallsBack; // and its "callback-destroy" state
    // The server's end: how it began, whether the client still reads, the handle of the
    // filter that it took from the table last (it goes through the table in order, and again
    // while filters are left), and whether the driver's clean-up has run.
    std::string m_endWhat;
    bool m_bEndClientReads;
    DWORD m_hEndCursor;
    bool m_bEndCleaned;
};

// The test driver's fault kinds, and which of them fault on every processor: the user-mode
// emulator raises no fault for a division by zero.
struct FaultKind
{
    const char* szName;
    bool bFaultsEverywhere;
};
extern const FaultKind c_aFaultKinds[];
extern const size_t c_cFaultKinds;
// Kinds that the user-mode emulator cannot survive (its stack-overflow handling ends the
// process); only --stack-faults adds them.
extern const FaultKind c_aStackFaultKinds[];
extern const size_t c_cStackFaultKinds;

} // namespace xeda_fuzz
