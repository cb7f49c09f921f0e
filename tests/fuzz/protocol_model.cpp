/*
 * Predicts, message by message, what the server has to answer on one connection, and judges the
 * bytes that came. Expect routes a message by its class and method names to a reply, a refusal, a
 * callback message or the end, and changes the modelled state as it goes. Compare then holds the
 * received bytes against the accepted candidates, and Accept notes their length and learns new
 * handles, so the order for each message is Expect, Compare, Accept. Waiting callbacks form a
 * stack of frames, which Complete pops from the top; the questions asked while the connection ends
 * go through the same stack.
 */
#include "protocol_model.h"

#include "xedaproto.h"

#include <algorithm>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace xeda_fuzz
{

// The flag tells whether the kind faults on every processor. With false, both the faulted and the
// ordinary outcome are accepted. A "raise:" kind is recognised by its prefix before these tables
// are searched, so the model also takes codes that are not listed.
const FaultKind c_aFaultKinds[] = {
    {"av", true},      // an illegal instruction where emulated, but a fault all the same
    {"intdiv", false}, // not trapped by the user-mode emulator
    {"illegal", true}, {"priv", true}, {"breakpoint", true},     {"fltdiv", false},        {"overflow", true},
    {"bounds", true},  {"cxx", true},  {"raise:C0000005", true}, {"raise:C0000006", true}, {"raise:E0001234", true},
};
const size_t c_cFaultKinds = sizeof c_aFaultKinds / sizeof *c_aFaultKinds;

// The model searches this table after the one above, so a kind is known to it in either place.
const FaultKind c_aStackFaultKinds[] = {
    {"stack", false},
    {"raise:C00000FD", false},
};
const size_t c_cStackFaultKinds = sizeof c_aStackFaultKinds / sizeof *c_aStackFaultKinds;

namespace
{

// An error reply is checked by how it starts and how it ends; the message between these two texts
// is left open.
const char c_szErrorReplyStart[] = "<XEDA_RET>\n\t<boolVal val=\"false\" name=\"SUCCESS\"/>\n\t<stringVal val=\"";
const char c_szErrorReplyEnd[] = "\" name=\"error\"/>\n</XEDA_RET>";

// The order counts: FactoryKind adds the index of a handle in m_factories to c_nNamedFilter, so
// the next three kinds must stand in the order in which "register-filters" lists its handles.
enum FilterKind
{
    // Must stay zero, because Accept uses FactoryKind's result as a truth value.
    c_nUnknownKind = 0,
    c_nNamedFilter,   // made anew each time, with a destroy operation
    c_nNoFilter,      // the factory makes none
    c_nLastingFilter, // one static record without a destroy operation
    c_nAskingFactory, // asks the client, then makes a lasting filter
};

// A name field's text, or a text that matches no name when the field has no terminator.
std::string FieldName(const Bytes& record, size_t offset)
{
    const char* pField = reinterpret_cast<const char*>(record.data() + offset);
    // Looks one character past the longest name: a count of XEDAPROTO_MAX_NAME + 1 means that no
    // terminator was found. The record must reach that far.
    size_t cch = strnlen(pField, XEDAPROTO_MAX_NAME + 1);
    return cch > XEDAPROTO_MAX_NAME ? std::string("\x01(no terminator)") : std::string(pField, cch);
}

// The text ends at its terminator or after cchMax characters. The caller sees to it that the
// record holds that many bytes from the offset on.
std::string Text(const Bytes& record, size_t offset, size_t cchMax)
{
    const char* pText = reinterpret_cast<const char*>(record.data() + offset);
    return std::string(pText, strnlen(pText, cchMax));
}

// A record too short for the number yields 0, which is neither a live filter's handle nor a known
// factory's.
DWORD Number(const Bytes& record, size_t offset)
{
    DWORD dwValue = 0;
    if (record.size() >= offset + 4)
        memcpy(&dwValue, record.data() + offset, 4);
    return dwValue;
}

// Puts text and zeros into the field [offset, offset + cbField).
void PutField(Bytes& record, size_t offset, size_t cbField, const std::string& text)
{
    memset(record.data() + offset, 0, cbField);
    // A text that is too long is cut to cbField - 1 characters, so the last byte stays zero as the
    // terminator: 512 characters just fit a field of 513 bytes.
    memcpy(record.data() + offset, text.data(), text.size() < cbField ? text.size() : cbField - 1);
}

bool StartsWith(const std::string& text, const char* szPrefix)
{
    // compare limits the count to the length of the text, so a text shorter than the prefix simply
    // does not match.
    return text.compare(0, strlen(szPrefix), szPrefix) == 0;
}

// The white space of the C locale, independent of the current locale and of the sign of char.
bool IsCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The sign and digits of a decimal number after white space, as strtoul and atoi read them;
// the magnitude stops growing past 32 bits.
struct Decimal
{
    bool bNegative = false;
    unsigned long long ullMagnitude = 0;
    // Set by the digit that takes the magnitude past 0xFFFFFFFF; the digits after it are not read.
    bool bOverflow = false;
};

Decimal ReadDecimal(const std::string& text)
{
    Decimal decimal;
    size_t i = 0;
    while (i < text.size() && IsCSpace(text[i]))
        ++i;
    // Either sign is stepped over, but only '-' sets the flag. A second sign is no digit, so "+-5"
    // reads as 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        decimal.bNegative = text[i++] == '-';
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && !decimal.bOverflow; ++i)
    {
        // Before each step the magnitude is at most 0xFFFFFFFF, so ten times that and a digit fit
        // into 64 bits. 4294967295 is still read in full; 4294967296 sets bOverflow.
        decimal.ullMagnitude = decimal.ullMagnitude * 10 + static_cast<unsigned>(text[i] - '0');
        decimal.bOverflow = decimal.ullMagnitude > 0xFFFFFFFFull;
    }
    return decimal;
}

// strtoul(text, nullptr, 10) with a 32-bit unsigned long.
unsigned long ParseUnsigned(const std::string& text)
{
    Decimal decimal = ReadDecimal(text);
    // On overflow strtoul gives the largest value whatever the sign, so this comes before the
    // negation.
    if (decimal.bOverflow)
        return 0xFFFFFFFFul;
    unsigned long ulValue = static_cast<unsigned long>(decimal.ullMagnitude);
    // strtoul negates within the unsigned type: with 32 bits, "-1" becomes 4294967295.
    return decimal.bNegative ? 0ul - ulValue : ulValue;
}

// atoi(text), or false when the value does not fit (atoi's result is then undefined).
bool ParseInt(const std::string& text, long& nValue)
{
    Decimal decimal = ReadDecimal(text);
    long long llValue = static_cast<long long>(decimal.ullMagnitude);
    llValue = decimal.bNegative ? -llValue : llValue;
    // The range is not symmetric: -2147483648 fits, 2147483648 does not. On false nValue keeps
    // what the caller put there.
    if (decimal.bOverflow || llValue > 0x7FFFFFFFll || llValue < -0x80000000ll)
        return false;
    nValue = static_cast<long>(llValue);
    return true;
}

// sscanf(text, "%63s %63s", first, second) == 2.
bool ScanTwoTokens(const std::string& text, std::string& first, std::string& second)
{
    size_t i = 0;
    for (std::string* pToken : {&first, &second})
    {
        pToken->clear();
        while (i < text.size() && IsCSpace(text[i]))
            ++i;
        // A word over 63 characters is split, as sscanf would do it: of 70 characters the first
        // token gets 63 and the second the other 7, without any white space between them.
        while (i < text.size() && !IsCSpace(text[i]) && pToken->size() < 63)
            *pToken += text[i++];
        if (pToken->empty())
            return false;
    }
    return true;
}

// cb must not exceed the size of the record; nothing checks it here.
Bytes Slice(const Bytes& record, size_t cb)
{
    return Bytes(record.begin(), record.begin() + cb);
}

// The test driver's question: an Echo-shaped "XEDA_Callback" "Question" message.
Bytes QuestionMessage(const std::string& question)
{
    // The fields that are not set stay zero, the stamps among them, and CallbackMessage has every
    // byte compared. PutField cuts a question that is too long for the echo text.
    Bytes message(XEDAPROTO_ECHO_BYTES, 0);
    PutField(message, 0, XEDAPROTO_MAX_NAME + 1, "XEDA_Callback");
    PutField(message, c_offMethod, XEDAPROTO_MAX_NAME + 1, "Question");
    PutField(message, c_offPayload, XEDAPROTO_MAX_ECHO_TEXT + 1, question);
    return message;
}

// Hex digits of up to cb bytes. A range that runs past the end is cut, and one that begins there
// gives "(none)", so it can be used on replies of any length.
std::string Describe(const Bytes& bytes, size_t offset, size_t cb)
{
    std::string text;
    char szByte[4];
    for (size_t i = offset; i < bytes.size() && i < offset + cb; ++i)
    {
        snprintf(szByte, sizeof szByte, "%02x", bytes[i]);
        text += szByte;
    }
    return text.empty() ? "(none)" : text;
}

// An empty result means a match. Form and length are settled first, which keeps the byte loop
// below inside both buffers; after that only bytes whose care flag is set must agree.
Difference CandidateDifference(const Candidate& candidate, const Bytes& received)
{
    char szText[512];
    size_t cbCompared = candidate.bytes.size();
    if (candidate.form != Candidate::Exact)
    {
        // An Invoke reply: the header, then a result text with its terminator, or nothing.
        cbCompared = c_offPayload;
        std::string result =
            received.size() > c_offPayload ? Text(received, c_offPayload, received.size() - c_offPayload) : "";
        // The size must fit the text exactly: the header alone for an empty result, otherwise
        // header, text and one terminator. "held" thus takes c_offPayload + 5 bytes. Bytes after
        // the terminator, or a missing terminator, are a difference.
        bool bText = received.size() >= c_offPayload && received.size() <= XEDAPROTO_MESSAGE_BYTES &&
                     received.size() == (result.empty() ? c_offPayload : c_offPayload + result.size() + 1);
        // The size test comes before the subtraction, which would wrap around for a result shorter
        // than the closing text.
        bool bErrorReply =
            StartsWith(result, c_szErrorReplyStart) && result.size() >= strlen(c_szErrorReplyEnd) &&
            result.compare(result.size() - strlen(c_szErrorReplyEnd), std::string::npos, c_szErrorReplyEnd) == 0;
        if (!bText || (candidate.form == Candidate::ErrorReply && !bErrorReply))
        {
            // The quoted result is limited to 200 characters to leave room for the rest of the
            // line in szText.
            snprintf(szText, sizeof szText, "%s of at most 1024 bytes, got %u bytes: \"%.200s\"",
                     candidate.form == Candidate::ErrorReply ? "an XML error reply" : "a result text",
                     static_cast<unsigned>(received.size()), Printable(result).c_str());
            return {"result", szText};
        }
    }
    else if (received.size() != candidate.bytes.size())
    {
        snprintf(szText, sizeof szText, "%u bytes, got %u bytes", static_cast<unsigned>(candidate.bytes.size()),
                 static_cast<unsigned>(received.size()));
        return {"length", szText};
    }
    for (size_t i = 0; i < cbCompared; ++i)
    {
        if (candidate.care[i] && received[i] != candidate.bytes[i])
        {
            // The excerpt begins up to eight bytes before the difference and covers 24: for byte
            // 20 it shows offsets 12 to 35.
            size_t from = i > 8 ? i - 8 : 0;
            snprintf(szText, sizeof szText, "byte %u to be 0x%02x, got 0x%02x (from offset %u: expected %s, got %s)",
                     static_cast<unsigned>(i), candidate.bytes[i], received[i], static_cast<unsigned>(from),
                     Describe(candidate.bytes, from, 24).c_str(), Describe(received, from, 24).c_str());
            return {"bytes", szText};
        }
    }
    return {};
}

} // namespace

std::string Printable(const std::string& text)
{
    std::string printable = text;
    // Works with signed and unsigned char alike: a byte from 0x80 on is either below ' ' or above
    // '~', and becomes a dot in both cases.
    for (char& c : printable)
        if (c < ' ' || c > '~')
            c = '.';
    return printable;
}

// One matching candidate is enough. When none matches, the difference from the first one is
// reported, so the likeliest answer should lead the list. The stamps are judged last and on their
// own, since their values cannot be predicted, only their order.
Difference Compare(const Expectation& expectation, const Bytes& received, LONGLONG llReceived)
{
    Difference first;
    for (const Candidate& candidate : expectation.candidates)
    {
        Difference difference = CandidateDifference(candidate, received);
        if (!difference.Differs())
        {
            // Overwrites the difference of an earlier candidate with the empty one, so that the
            // test after the loop sees a match.
            first = difference;
            break;
        }
        if (!first.Differs())
            first = difference;
    }
    if (first.Differs())
    {
        first.detail = "expected " + first.detail;
        return first;
    }
    if (expectation.bStamped)
    {
        // Read only after a candidate matched, when the length of the reply is known to be right.
        // memcpy is used because the bytes need not be aligned for a LONGLONG.
        LONGLONG llRecv = 0, llSend = 0;
        memcpy(&llRecv, received.data() + c_offStamps, 8);
        memcpy(&llSend, received.data() + c_offStamps + 8, 8);
        // Equal stamps pass, as two events may fall into the same tick of the clock. For a request
        // that waited for a callback, the lower bound is the time of that request, not of the
        // answer.
        if (!(expectation.llRequestSent <= llRecv && llRecv <= llSend && llSend <= llReceived))
        {
            char szText[256];
            snprintf(szText, sizeof szText,
                     "expected stamps in order: request sent %lld <= received %lld <= sent %lld <= reply received %lld",
                     expectation.llRequestSent, llRecv, llSend, llReceived);
            return {"stamps", szText};
        }
    }
    return {};
}

// What one instruction leads to. With bCallback only the message and the frame kind count for now,
// and the result is worked out in Complete. Otherwise bAnyResult accepts any text, and without it
// each entry of results, and with bFault the error reply as well, is an accepted answer.
struct ProtocolModel::InvokeOutcome
{
    std::vector<std::string> results; // accepted result texts
    bool bFault = false;              // the XML error reply
    bool bAnyResult = false;          // a text that the model cannot know (environment, folder)
    bool bCallback = false;
    Bytes message;
    Frame::Kind frameKind = Frame::Ask;
    // Tells Accept which handles to take from the result.
    Expectation::Learning learning = Expectation::Nothing;
};

// Writes in the byte order of the host and, unlike Number, checks no size: the record must hold
// four bytes from the offset on.
void PutNumber(Bytes& record, size_t offset, DWORD dwValue)
{
    memcpy(record.data() + offset, &dwValue, 4);
}

// The request buffer starts zeroed and m_cbLastWritten at 0, so a refusal before the first reply
// is predicted as a message of no bytes.
ProtocolModel::ProtocolModel(int nVersion)
    : m_nVersion(nVersion), m_request(XEDAPROTO_MESSAGE_BYTES, 0), m_cbLastWritten(0), m_bEnded(false), m_cchWild(0),
      m_hAskingFactory(0), m_bCleanCallsBack(false), m_bDestroyCallsBack(false), m_bEndClientReads(false),
      m_hEndCursor(0), m_bEndCleaned(false)
{
}

// An end is begun here only when no callback waits, so its question lies at the bottom of the
// stack. Callbacks of requests that the client sends meanwhile lie above it, which is why the
// front is looked at and not the back.
bool ProtocolModel::Ending() const
{
    return !m_frames.empty() &&
           (m_frames.front().kind == Frame::CleanAtEnd || m_frames.front().kind == Frame::DestroyAtEnd);
}

std::vector<DWORD> ProtocolModel::LiveFilters() const
{
    std::vector<DWORD> handles;
    for (const LiveFilter& filter : m_liveFilters)
        handles.push_back(filter.hFilter);
    return handles;
}

std::vector<DWORD> ProtocolModel::Factories() const
{
    std::vector<DWORD> handles = m_factories;
    // This factory is registered by an instruction of its own, so it can be there with or without
    // the other three.
    if (m_hAskingFactory)
        handles.push_back(m_hAskingFactory);
    return handles;
}

int ProtocolModel::FactoryKind(DWORD hFactory) const
{
    // Needed because m_hAskingFactory is 0 until its factory is registered: without this test
    // handle 0 would pass for it.
    if (hFactory == 0)
        return c_nUnknownKind;
    for (size_t i = 0; i < m_factories.size(); ++i)
        if (m_factories[i] == hFactory)
            return static_cast<int>(c_nNamedFilter + i);
    return hFactory == m_hAskingFactory ? c_nAskingFactory : c_nUnknownKind;
}

Expectation ProtocolModel::Close()
{
    return Ended("the end of the server after the client closed its end");
}

Expectation ProtocolModel::WaitForEnd()
{
    return Ended("the end of the server while the client waits with its end open");
}

// The expectation gets no candidates, as no message is to come; Accept goes by its kind and learns
// nothing from it.
Expectation ProtocolModel::Ended(const std::string& what)
{
    m_bEnded = true;
    Expectation expectation;
    expectation.kind = Expectation::End;
    expectation.what = what;
    return expectation;
}

// The description and the reading flag go into members because the end can stretch over several
// questions to the client, with ContinueEnd resumed after each. With bClientReads false no
// question is predicted.
Expectation ProtocolModel::EndOfConnection(const std::string& what, bool bClientReads)
{
    m_endWhat = what;
    m_bEndClientReads = bClientReads;
    m_hEndCursor = 0;
    return ContinueEnd();
}

// Each filter leaves its slot in handle order, and a named one's destroy operation runs: an
// armed fault in it ends the server before the driver's clean-up, and with "callback-destroy"
// it asks the client. Filters made meanwhile go in a further pass; then the driver's clean-up
// runs, which with "callback-clean" asks the client, and the filters made during it go too.
Expectation ProtocolModel::ContinueEnd()
{
    // Each turn removes one filter or, when none is left, does the clean-up. A question to the
    // client leaves the loop, and Complete calls this method again after the answer, so the
    // progress is kept in m_hEndCursor and m_bEndCleaned.
    for (;;)
    {
        // The list is in order of creation, so the lowest handle above the cursor has to be
        // searched for.
        auto next = m_liveFilters.end();
        for (auto it = m_liveFilters.begin(); it != m_liveFilters.end(); ++it)
            if (it->hFilter > m_hEndCursor && (next == m_liveFilters.end() || it->hFilter < next->hFilter))
                next = it;
        // Filters remain, but none above the cursor: with the cursor at 5, a filter made during a
        // callback may have got handle 2. Handles are never 0, so a cursor of 0 reaches them all
        // in the next pass.
        if (next == m_liveFilters.end() && !m_liveFilters.empty())
        {
            m_hEndCursor = 0;
            continue;
        }
        if (next == m_liveFilters.end())
        {
            if (m_bEndCleaned)
                return Ended(m_endWhat);
            // Set before the question is asked, or the run resumed after its answer would ask
            // again. The next turn then looks for filters made in the meantime.
            m_bEndCleaned = true;
            if (!m_bEndClientReads || !m_bCleanCallsBack)
                continue;
            Frame frame{Frame::CleanAtEnd, Bytes(), QuestionMessage("clean?"), "", 0};
            return CallbackMessage(frame.message, frame);
        }
        // Handle and kind are copied before the erase, which makes the iterator invalid. The
        // filter is gone before its destroy operation asks anything, so a nested request with its
        // handle is refused.
        m_hEndCursor = next->hFilter;
        int nKind = next->nKind;
        m_liveFilters.erase(next);
        if (nKind != c_nNamedFilter)
            continue;
        // Only a certain fault counts. For a kind that may or may not fault the model would have
        // to follow two states from here on, so such a kind must not be armed for filter code.
        if (TakeArmedFault("filter-destroy") == c_nFault)
            return Ended("the end of the connection after a fault in a filter's destroy at the end");
        if (m_bEndClientReads && m_bDestroyCallsBack)
        {
            Frame frame{Frame::DestroyAtEnd, Bytes(), QuestionMessage("destroy?"), "", 0};
            return CallbackMessage(frame.message, frame);
        }
    }
}

// Changes the model at once, so it must be called once for each message sent, in the order of
// sending. llSent becomes the lower bound for the stamps of the reply.
Expectation ProtocolModel::Expect(const Bytes& message, LONGLONG llSent)
{
    // A message over 1024 bytes ends the connection wherever it comes, and no byte of it is
    // served. An empty one fails the read: it ends the connection, or, while a callback waits,
    // that callback, as "Shutdown" does.
    if (message.size() > XEDAPROTO_MESSAGE_BYTES)
        return Ended("the end of the connection after a message over 1024 bytes");
    if (message.empty() && m_frames.empty())
        return EndOfConnection("the end of the connection after an empty message", true);
    if (message.empty())
        return Complete(-1, nullptr);
    // The read fills the buffer as far as the message goes; the rest stays from before.
    memcpy(m_request.data(), message.data(), message.size());
    // Names are read from the buffer, not from the message: one that ends right after its class
    // name is served with the method that an earlier message left there.
    std::string className = FieldName(m_request, 0);
    std::string method = FieldName(m_request, c_offMethod);
    if (className == "XEDA_Server")
        return ServerRequest(method, llSent);
    if (className == "XEDA_Driver")
        return DriverRequest(method, llSent);
    if (className == "XEDA_Callback")
    {
        if (m_frames.empty())
            return Refusal("the zero reply to an answer that no callback waits for");
        // The message itself is handed on, not the buffer, because bytes left from earlier
        // requests are no part of an answer.
        return Complete(0, &message);
    }
    return Refusal("the refusal of an unknown class");
}

Expectation ProtocolModel::ServerRequest(const std::string& method, LONGLONG llSent)
{
    // The reply has the full length of the method's record however short the request was; what the
    // request did not bring is still there from earlier messages and is echoed too.
    if (method == "Echo")
        return Reply("the Echo reply", Slice(m_request, XEDAPROTO_ECHO_BYTES), llSent);
    if (method == "GetVersion")
    {
        Bytes record = Slice(m_request, XEDAPROTO_GET_VERSION_BYTES);
        PutNumber(record, c_offPayload, static_cast<DWORD>(m_nVersion));
        return Reply("the GetVersion reply", record, llSent);
    }
    if (method == "CreateFilter")
        return CreateFilter(llSent);
    if (method == "GetFilterName" || method == "DestroyFilter")
    {
        DWORD hFilter = Number(m_request, c_offPayload);
        for (size_t i = 0; i < m_liveFilters.size(); ++i)
        {
            if (m_liveFilters[i].hFilter != hFilter)
                continue;
            // Copied because the entry may be erased below.
            int nKind = m_liveFilters[i].nKind;
            if (method == "GetFilterName")
            {
                Bytes record = Slice(m_request, XEDAPROTO_GET_FILTER_NAME_BYTES);
                Expectation expectation = Reply("the GetFilterName reply", record, llSent);
                // The name with its terminator; the field's bytes after it are not significant.
                std::string name = nKind == c_nNamedFilter ? "UpperCaseFilter" : "Lasting";
                Candidate& candidate = expectation.candidates[0];
                // "UpperCaseFilter" has 15 characters and fills the 16 bytes together with its
                // terminator. The candidate is changed after Reply has made it, so its stamps stay
                // exempt from the comparison.
                PutField(candidate.bytes, c_offPayload + 4, 16, name);
                for (size_t offset = c_offPayload + 4 + name.size() + 1; offset < XEDAPROTO_GET_FILTER_NAME_BYTES; ++offset)
                    candidate.care[offset] = 0;
                return expectation;
            }
            // The filter stays live: a lasting one leaves the list only when the connection ends.
            if (nKind != c_nNamedFilter)
                return Refusal("the refusal to destroy a filter without a destroy operation");
            // Erased before the destroy operation runs, so the handle is dead even if that
            // operation faults, and while its question waits.
            m_liveFilters.erase(m_liveFilters.begin() + static_cast<long>(i));
            if (TakeArmedFault("filter-destroy") == c_nFault)
                return FilterCodeFault();
            // Copied out of the buffer before any question goes out, as nested requests write over
            // m_request while the callback waits.
            Bytes record = Slice(m_request, XEDAPROTO_DESTROY_FILTER_BYTES);
            if (m_bDestroyCallsBack)
            {
                Frame frame{Frame::Destroy, record, QuestionMessage("destroy?"), "", llSent};
                return CallbackMessage(frame.message, frame);
            }
            return Reply("the DestroyFilter reply", record, llSent);
        }
        return Refusal("the refusal of " + method + " with a handle that is no live filter's");
    }
    if (method == "Shutdown")
    {
        if (!m_frames.empty())
            return Complete(-1, nullptr); // the waiting callback fails; the connection goes on
        return EndOfConnection("the end of the connection after Shutdown", true);
    }
    return Refusal("the refusal of an unknown XEDA_Server method");
}

Expectation ProtocolModel::CreateFilter(LONGLONG llSent)
{
    Bytes record = Slice(m_request, XEDAPROTO_CREATE_FILTER_BYTES);
    switch (FactoryKind(Number(record, c_offPayload)))
    {
    case c_nNamedFilter:
        // The factory runs before the table is looked at, so its fault comes first even when there
        // is no room for the filter.
        if (TakeArmedFault("filter-factory") == c_nFault)
            return FilterCodeFault();
        if (m_liveFilters.size() >= c_cMaxLiveFilters)
        {
            // The table is full: the new filter is destroyed again, and the request refused.
            if (TakeArmedFault("filter-destroy") == c_nFault)
                return FilterCodeFault();
            if (m_bDestroyCallsBack)
            {
                Frame frame{Frame::DestroyRefused, record, QuestionMessage("destroy?"), "", llSent};
                return CallbackMessage(frame.message, frame);
            }
        }
        // With a full table and no question to ask, the refusal comes from FilterMade.
        return FilterMade(record, c_nNamedFilter, llSent);
    case c_nLastingFilter:
        return FilterMade(record, c_nLastingFilter, llSent);
    case c_nNoFilter:
        // Nothing is made, so a full table does not matter here, the handle in the reply is 0, and
        // there is nothing to learn.
        PutNumber(record, c_offPayload + 4, 0);
        return Reply("the CreateFilter reply without a filter", record, llSent);
    case c_nAskingFactory:
    {
        // Whether the table has room is settled only after the answer, when Complete calls
        // FilterMade: requests nested in the callback may fill or empty it.
        Frame frame{Frame::AskingFactory, record, QuestionMessage("filter?"), "", llSent};
        return CallbackMessage(frame.message, frame);
    }
    default:
        return Refusal("the refusal of CreateFilter with an unknown factory");
    }
}

// Filter code is not guarded. In a request that the client sent while a callback waits, its
// fault costs that request alone: it is refused, and the callback goes on waiting (also one of
// the server's end). In a top-level request the fault leaves Run: no reply, and the server ends.
Expectation ProtocolModel::FilterCodeFault()
{
    if (m_frames.empty())
        return Ended("the end of the connection after a fault in filter code");
    return Refusal("the refusal of a request whose filter code faulted while a callback waits");
}

Expectation ProtocolModel::FilterMade(const Bytes& record, int nKind, LONGLONG llSent)
{
    if (m_liveFilters.size() >= c_cMaxLiveFilters)
        return Refusal("the refusal of CreateFilter when the filter table is full");
    Expectation expectation = Reply("the CreateFilter reply with a new filter", record, llSent);
    // The server chooses the handle, so its bytes are left out of the comparison. Accept reads
    // them from the reply and enters the filter with the kind noted below.
    for (size_t offset = c_offPayload + 4; offset < XEDAPROTO_CREATE_FILTER_BYTES; ++offset)
        expectation.candidates[0].care[offset] = 0;
    expectation.learning = Expectation::FilterHandle;
    expectation.nFilterKind = nKind;
    return expectation;
}

bool ProtocolModel::TakeWildText(const char* szEntry, size_t cchField, std::string& text)
{
    // A text set for another entry stays pending, and the caller's text is untouched. For its own
    // entry it is used up by one call: with a field of 512 characters, a length of 600 gives 512
    // times 'w', a length of 100 "(null)".
    if (m_wildEntry != szEntry)
        return false;
    m_wildEntry.clear();
    // The copy stops at the end of the field, or faults at the inaccessible page first.
    text = m_cchWild >= cchField ? std::string(cchField, 'w') : "(null)";
    return true;
}

// A fault is used up by the first call of its entry, even if its kind turns out to be unknown,
// while one armed for another entry stays. The result tells whether the call surely faults, may
// fault, or goes on as usual.
ProtocolModel::Armed ProtocolModel::TakeArmedFault(const char* szEntry)
{
    if (m_armedEntry != szEntry)
        return c_nNoFault;
    m_armedEntry.clear();
    if (StartsWith(m_armedFault, "raise:"))
        return c_nFault;
    for (const FaultKind* pKinds : {c_aFaultKinds, c_aStackFaultKinds})
    {
        size_t cKinds = pKinds == c_aFaultKinds ? c_cFaultKinds : c_cStackFaultKinds;
        for (size_t i = 0; i < cKinds; ++i)
            if (m_armedFault == pKinds[i].szName)
                return pKinds[i].bFaultsEverywhere ? c_nFault : c_nMaybeFault;
    }
    return c_nNoFault; // a kind that the driver does not know: the call goes on as usual
}

Expectation ProtocolModel::DriverRequest(const std::string& method, LONGLONG llSent)
{
    if (method == "Invoke")
        return Invoke(llSent);
    // Pairs each method of the protocol with the name that "arm" and "wild" use for the driver
    // function behind it.
    static const struct
    {
        const char* szMethod;
        const char* szEntry;
    } c_aEntries[] = {
        {"Init", "IniXEDADrvLib"},
        {"Clean", "CleanXEDADrvLib"},
        {"GetLastError", "XEDADRV_GetLastErr"},
        {"FormatMessage", "XEDADRV_GetErrInfo"},
        {"GetTagNameByID", "XEDADRV_GetXEDATagName"},
        {"GetTagIDByName", "XEDADRV_GetXEDATagConst"},
    };
    if (method == "Clean" && m_bCleanCallsBack)
    {
        // The driver asks before it takes an armed fault, which its guard hides anyway.
        Frame frame{Frame::Clean, Slice(m_request, XEDAPROTO_HEADER_BYTES), QuestionMessage("clean?"), "", llSent};
        return CallbackMessage(frame.message, frame);
    }
    for (const auto& entry : c_aEntries)
    {
        if (method != entry.szMethod)
            continue;
        Armed armed = TakeArmedFault(entry.szEntry);
        // A fault costs the call its default; a kind that faults on some processors only may
        // go either way.
        Expectation expectation = DriverReply(method, entry.szEntry, armed != c_nNoFault, llSent);
        if (armed == c_nMaybeFault)
        {
            // The call above had bFault set and so left a wild text pending; this one can still
            // take it. Asking in the other order would lose it for the first list only, but both
            // lists must start from the same state.
            Expectation withoutFault = DriverReply(method, entry.szEntry, false, llSent);
            expectation.candidates.insert(expectation.candidates.end(), withoutFault.candidates.begin(),
                                          withoutFault.candidates.end());
        }
        return expectation;
    }
    return Refusal("the refusal of an unknown XEDA_Driver method");
}

Expectation ProtocolModel::DriverReply(const std::string& method, const char* szEntry, bool bFault, LONGLONG llSent)
{
    // A fault does not show in these replies: they carry no value that could fall back to a
    // default.
    if (method == "Init" || method == "Clean")
        return Reply("the " + method + " reply", Slice(m_request, XEDAPROTO_HEADER_BYTES), llSent);
    if (method == "GetLastError")
    {
        Bytes record = Slice(m_request, XEDAPROTO_GET_LAST_ERROR_BYTES);
        // 42 is what the test driver reports as its last error; a call cut short by a fault leaves
        // 0.
        PutNumber(record, c_offPayload, bFault ? 0 : 42);
        return Reply("the GetLastError reply", record, llSent);
    }
    if (method == "FormatMessage" || method == "GetTagNameByID")
    {
        bool bFormat = method == "FormatMessage";
        Bytes record = Slice(m_request, bFormat ? XEDAPROTO_FORMAT_MESSAGE_BYTES : XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES);
        LONG nArgument = static_cast<LONG>(Number(record, c_offPayload));
        size_t cchField = bFormat ? 512 : 256;
        // Later choices win: the argument picks the text, a wild text replaces it whatever the
        // argument was, and a fault gives "(null)" in any case. Argument 0 also gives "(null)"
        // unless a wild text is pending.
        std::string text;
        if (bFormat)
            text = nArgument == 1   ? "The instruction is not known"
                   : nArgument == 2 ? std::string(cchField, 'm')
                                    : "Unknown error";
        else
            text = nArgument == 999 ? std::string(cchField, 'n') : "Tag" + std::to_string(nArgument);
        // The "wild" text comes after the armed fault, which would have ended the call.
        if (bFault || (!TakeWildText(szEntry, cchField, text) && nArgument == 0))
            text = "(null)";
        // The extra byte is for the terminator: the 512 or 256 characters of the longest texts
        // come back whole.
        PutField(record, c_offPayload + 4, cchField + 1, text);
        return Reply("the " + method + " reply", record, llSent);
    }
    // GetTagIDByName: the id follows the name field, which comes back as it was received.
    Bytes record = Slice(m_request, XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES);
    // Taken for its description and its stamp check only; the candidates are built anew because
    // several ids may be right.
    Expectation expectation = Reply("the GetTagIDByName reply", record, llSent);
    expectation.candidates.clear();
    const size_t offId = c_offPayload + 257;
    if (bFault)
    {
        PutNumber(record, offId, 0xFFFFFFFF);
        expectation.candidates.push_back({record, Bytes(record.size(), 1)});
    }
    else
    {
        // A name without a terminator reaches the driver cut to 256 or 257 characters.
        std::string field(reinterpret_cast<const char*>(record.data() + c_offPayload), 257);
        // Stops at the terminator, or at 257 when the field has none.
        size_t cchName = strnlen(field.c_str(), 257);
        for (size_t cchCut : {static_cast<size_t>(256), static_cast<size_t>(257)})
        {
            std::string name = field.substr(0, cchName < cchCut ? cchName : cchCut);
            // The id is the length of the name, or the number after "Tag": "abc" gives 3 and
            // "Tag12" gives 12. A number that does not fit, as in "Tag99999999999", leaves the id
            // open. A name with a terminator yields the same candidate for both cuts.
            long nId = static_cast<long>(name.size());
            bool bKnown = !StartsWith(name, "Tag") || ParseInt(name.substr(3), nId);
            PutNumber(record, offId, static_cast<DWORD>(nId));
            Candidate candidate{record, Bytes(record.size(), 1)};
            for (size_t offset = offId; !bKnown && offset < offId + 4; ++offset)
                candidate.care[offset] = 0;
            expectation.candidates.push_back(candidate);
        }
    }
    // These candidates did not come from Reply, so their stamps have to be exempted here.
    for (Candidate& candidate : expectation.candidates)
        memset(candidate.care.data() + c_offStamps, 0, 16);
    return expectation;
}

Expectation ProtocolModel::Invoke(LONGLONG llSent)
{
    // The whole buffer: the instruction goes as far as its terminator or the end of its field.
    Bytes record = m_request;
    std::string instruction = Text(record, c_offPayload, XEDAPROTO_MAX_RESULT);
    Bytes header = Slice(record, XEDAPROTO_HEADER_BYTES);
    std::string wildText;
    // The fault is taken before the instruction runs, so an instruction whose call surely faults
    // changes nothing in the model. A wild text then stays pending, as the test below stops at the
    // fault.
    Armed armed = TakeArmedFault("XEDADRV_Call");
    if (armed == c_nFault || TakeWildText("XEDADRV_Call", XEDAPROTO_MAX_RESULT + 1, wildText))
        return InvokeReply(header, {}, true, llSent); // a fault, or a result too long for a reply
    InvokeOutcome outcome = RunInstruction(instruction);
    // A kind that faults on some processors only: the error reply, or what the instruction
    // yields (the generator arms no such kind before an instruction that calls back).
    outcome.bFault = outcome.bFault || armed == c_nMaybeFault;
    if (outcome.bCallback)
    {
        // The frame keeps its own copies of the record and the instruction, as nested requests
        // overwrite the buffer before Complete needs them.
        Frame frame{outcome.frameKind, record, outcome.message, instruction, llSent};
        return CallbackMessage(outcome.message, frame);
    }
    Expectation expectation = outcome.bAnyResult ? Reply("the Invoke reply", header, llSent)
                                                 : InvokeReply(header, outcome.results, outcome.bFault, llSent);
    if (outcome.bAnyResult)
        expectation.candidates[0].form = Candidate::AnyResult;
    // Set last, because each of the two ways above makes a fresh expectation.
    expectation.learning = outcome.learning;
    return expectation;
}

// The first test that matches decides. The prefixes end in a space, which keeps "callback " from
// matching "callback-keep x". arg is all that follows the first space, further spaces included.
// "arm", "wild", "callback-clean" and "callback-destroy" also change the model for later requests.
ProtocolModel::InvokeOutcome ProtocolModel::RunInstruction(const std::string& instruction)
{
    InvokeOutcome outcome;
    size_t space = instruction.find(' ');
    std::string arg = space == std::string::npos ? "" : instruction.substr(space + 1);
    // This helper and the next work on outcome itself and return a copy, so a call whose value is
    // dropped still has its effect.
    auto result = [&](const std::string& text)
    {
        outcome.results.push_back(text);
        return outcome;
    };
    auto callback = [&](Frame::Kind kind, const Bytes& message)
    {
        outcome.bCallback = true;
        outcome.frameKind = kind;
        outcome.message = message;
        return outcome;
    };

    if (StartsWith(instruction, "echo "))
        return result(arg);
    // The instruction is its own measure: the answer is "6".
    if (instruction == "length")
        return result(std::to_string(instruction.size()));
    if (instruction == "empty" || instruction == "null")
        return result("");
    if (StartsWith(instruction, "long "))
    {
        unsigned long cch = ParseUnsigned(arg);
        // "long -1" parses to 4294967295 and is cut to 4095 characters. A text beyond
        // XEDAPROTO_MAX_RESULT is turned into an error reply by InvokeReply.
        return result(std::string(cch < 4095 ? cch : 4095, 'x'));
    }
    if (StartsWith(instruction, "fault "))
    {
        if (StartsWith(arg, "raise:"))
        {
            outcome.bFault = true;
            return outcome;
        }
        for (const FaultKind* pKinds : {c_aFaultKinds, c_aStackFaultKinds})
        {
            size_t cKinds = pKinds == c_aFaultKinds ? c_cFaultKinds : c_cStackFaultKinds;
            for (size_t i = 0; i < cKinds; ++i)
            {
                if (arg != pKinds[i].szName)
                    continue;
                outcome.bFault = true;
                if (!pKinds[i].bFaultsEverywhere)
                    result(""); // the instruction goes on without a fault
                return outcome;
            }
        }
        return result(""); // a kind that the driver does not know raises nothing
    }
    if (StartsWith(instruction, "callback "))
        return callback(Frame::Ask, QuestionMessage(arg.substr(0, XEDAPROTO_MAX_ECHO_TEXT)));
    if (StartsWith(instruction, "callback-keep "))
        return callback(Frame::Keep, QuestionMessage(arg.substr(0, XEDAPROTO_MAX_ECHO_TEXT)));
    if (StartsWith(instruction, "callback-size ") || StartsWith(instruction, "callback-raw "))
    {
        bool bRaw = StartsWith(instruction, "callback-raw ");
        // The two differ above the limit: "callback-raw 5000" is cut to 1024 bytes and sent, while
        // "callback-size 5000" is refused without a message.
        unsigned long cbMessage = ParseUnsigned(arg);
        if (bRaw && cbMessage > XEDAPROTO_MESSAGE_BYTES)
            cbMessage = XEDAPROTO_MESSAGE_BYTES;
        if (cbMessage > XEDAPROTO_MESSAGE_BYTES)
            return result("call=-1"); // refused: longer than a message
        // Built at full size first and cut afterwards, so the class name can be copied without a
        // check. Sizes below its length cut the name itself: 4 leaves "XEDA", and 0 an empty
        // message.
        Bytes message(XEDAPROTO_MESSAGE_BYTES, bRaw ? 'q' : 0);
        memcpy(message.data(), "XEDA_Callback", sizeof "XEDA_Callback");
        message.resize(cbMessage);
        return callback(Frame::Sized, message);
    }
    if (instruction == "callback-thread")
        return result("call=-1"); // refused: not the serving thread
    if (StartsWith(instruction, "getenv ") || instruction == "cwd")
    {
        outcome.bAnyResult = true;
        return outcome;
    }
    if (StartsWith(instruction, "sleep-clean "))
        return result("");
    // The flags are not cleared again, so from now on each such operation asks the client until
    // the connection ends.
    if (instruction == "callback-clean" || instruction == "callback-destroy")
    {
        (instruction == "callback-clean" ? m_bCleanCallsBack : m_bDestroyCallsBack) = true;
        return result("");
    }
    if (StartsWith(instruction, "sleep "))
        return result("slept");
    if (StartsWith(instruction, "hold "))
        return result("held"); // no event of the name: at once
    if (instruction == "register-filters")
    {
        // The first answer can be anything here, and Accept takes the three handles from it. Once
        // they are known, a repeated registration must answer the same three in the same order.
        outcome.learning = Expectation::FactoryHandles;
        if (m_factories.empty())
            outcome.bAnyResult = true;
        else
            result(std::to_string(m_factories[0]) + "," + std::to_string(m_factories[1]) + "," +
                   std::to_string(m_factories[2]));
        return outcome;
    }
    if (instruction == "register-asking-filter")
    {
        outcome.learning = Expectation::AskingFactory;
        if (!m_hAskingFactory)
            outcome.bAnyResult = true;
        else
            result(std::to_string(m_hAskingFactory));
        return outcome;
    }
    if (StartsWith(instruction, "wild "))
    {
        // sscanf(arg, "%63s %u", entry, &length) == 2
        std::string entry, length;
        bool bScanned = ScanTwoTokens(arg, entry, length);
        // %u takes at most one sign and then needs a digit: "+5" and "12ab" pass, "+-5" and "-" do
        // not. For a length without a digit the search gives npos or stops at another character,
        // and the scan fails.
        size_t iDigit = length.find_first_not_of("+-");
        bScanned = bScanned && iDigit <= 1 && iDigit < length.size() && length[iDigit] >= '0' && length[iDigit] <= '9';
        if (bScanned)
        {
            m_wildEntry = entry;
            m_cchWild = ParseUnsigned(length);
        }
        else
            m_wildEntry.clear();
        return result("wild " + m_wildEntry);
    }
    // One fault is armed at a time, and a new one replaces it; its kind is checked only when it is
    // taken. Invoke looked for a fault of "XEDADRV_Call" before it came here, so one armed now
    // meets the next Invoke.
    if (StartsWith(instruction, "arm "))
    {
        std::string entry, fault;
        if (ScanTwoTokens(arg, entry, fault))
        {
            m_armedEntry = entry;
            m_armedFault = fault;
        }
        else
            m_armedEntry.clear();
        return result("armed " + m_armedEntry);
    }
    return result("unknown instruction " + instruction);
}

// Ends the innermost callback and predicts what the request that caused it answers. nCallResult is
// 0 for an answer and -1 for a callback that failed or was refused; pAnswer is null in the latter
// case.
Expectation ProtocolModel::Complete(long nCallResult, const Bytes* pAnswer)
{
    // A copy, since pop_back destroys the entry, and ContinueEnd may push a new one.
    Frame frame = m_frames.back();
    m_frames.pop_back();
    if (frame.kind == Frame::AskingFactory)
        return FilterMade(frame.record, c_nLastingFilter, frame.llSent);
    if (frame.kind == Frame::CleanAtEnd)
    {
        TakeArmedFault("CleanXEDADrvLib"); // its guard hides the fault
        return ContinueEnd();
    }
    if (frame.kind == Frame::DestroyAtEnd)
        return ContinueEnd();
    if (frame.kind == Frame::Destroy)
        return Reply("the DestroyFilter reply", frame.record, frame.llSent);
    // This filter never entered m_liveFilters, so there is nothing to take out.
    if (frame.kind == Frame::DestroyRefused)
        return Refusal("the refusal of CreateFilter when the filter table is full");
    if (frame.kind == Frame::Clean)
    {
        TakeArmedFault("CleanXEDADrvLib");
        return Reply("the Clean reply", frame.record, frame.llSent);
    }

    std::string result = "call=" + std::to_string(nCallResult);
    if (frame.kind == Frame::Ask)
    {
        std::string answer;
        // For a failed callback the answer stays empty, and the result is "call=-1 answer=".
        if (pAnswer)
        {
            // The answer replaces the message as far as both go.
            Bytes message = frame.message;
            size_t cb = pAnswer->size() < message.size() ? pAnswer->size() : message.size();
            memcpy(message.data(), pAnswer->data(), cb);
            // An answer that ends before the payload leaves the text of the question in place,
            // which then comes back as the answer.
            answer = Text(message, c_offPayload, XEDAPROTO_MAX_ECHO_TEXT);
        }
        result += " answer=" + answer;
    }
    else if (frame.kind == Frame::Keep)
        result = frame.instruction;
    return InvokeReply(Slice(frame.record, XEDAPROTO_HEADER_BYTES), {result}, false, frame.llSent);
}

// The record must reach past the 16 bytes of stamps. Those are exempt from the byte comparison and
// judged by Compare through bStamped instead.
Expectation ProtocolModel::Reply(const std::string& what, const Bytes& record, LONGLONG llSent)
{
    Expectation expectation;
    expectation.what = what;
    Candidate candidate{record, Bytes(record.size(), 1)};
    memset(candidate.care.data() + c_offStamps, 0, 16);
    expectation.candidates.push_back(candidate);
    expectation.bStamped = true;
    expectation.llRequestSent = llSent;
    return expectation;
}

Expectation ProtocolModel::InvokeReply(const Bytes& header, const std::vector<std::string>& results, bool bErrorReply,
                                       LONGLONG llSent)
{
    Expectation expectation = Reply("the Invoke reply", header, llSent);
    // Kept as the pattern for each candidate: the header with its stamps already exempt.
    Candidate headerOnly = expectation.candidates[0];
    expectation.candidates.clear();
    for (const std::string& text : results)
    {
        Candidate candidate = headerOnly;
        if (text.size() > XEDAPROTO_MAX_RESULT)
            candidate.form = Candidate::ErrorReply; // too long for a reply
        else if (!text.empty())
        {
            // The care flags must grow with the bytes, as the comparison reads both at the same
            // index. An empty text adds nothing, not even a terminator.
            candidate.bytes.insert(candidate.bytes.end(), text.begin(), text.end());
            candidate.bytes.push_back(0);
            candidate.care.resize(candidate.bytes.size(), 1);
        }
        expectation.candidates.push_back(candidate);
    }
    // Stands beside the results and does not replace them: for a fault that may not come, either
    // answer is accepted.
    if (bErrorReply)
    {
        headerOnly.form = Candidate::ErrorReply;
        expectation.candidates.push_back(headerOnly);
    }
    return expectation;
}

// A refusal is as many zero bytes as the last accepted message had, callback messages included:
// after one of 300 bytes it is 300 zeros. It carries no stamps to check. A wrong m_cbLastWritten
// would therefore show up only at the next refusal.
Expectation ProtocolModel::Refusal(const std::string& what)
{
    Expectation expectation;
    expectation.what = what;
    Bytes zeros(m_cbLastWritten, 0);
    expectation.candidates.push_back({zeros, Bytes(zeros.size(), 1)});
    return expectation;
}

Expectation ProtocolModel::CallbackMessage(const Bytes& message, Frame frame)
{
    // Pushed before the limit is tested, because Complete pops the top frame. Beyond the limit the
    // callback fails at once, and the request that caused it is answered instead: for "callback x"
    // with "call=-1 answer=".
    m_frames.push_back(frame);
    if (m_frames.size() > c_cMaxNestedCallbacks)
        return Complete(-1, nullptr); // refused: nothing is written
    Expectation expectation;
    expectation.what = "the callback message";
    expectation.candidates.push_back({message, Bytes(message.size(), 1)});
    return expectation;
}

// To be called after Compare has found no difference, with the same bytes. An empty text means
// that the model has taken them over; otherwise it says which handle cannot be right, and the
// model has not learned it.
std::string ProtocolModel::Accept(const Expectation& expectation, const Bytes& received)
{
    if (expectation.kind != Expectation::Message)
        return "";
    // Must be kept for every message, since Refusal predicts its length from it.
    m_cbLastWritten = received.size();
    std::string result =
        received.size() > c_offPayload ? Text(received, c_offPayload, received.size() - c_offPayload) : "";
    switch (expectation.learning)
    {
    case Expectation::FilterHandle:
    {
        DWORD hFilter = Number(received, c_offPayload + 4);
        // Two live filters must not share a handle, but the handle of a destroyed one may be given
        // out again.
        for (const LiveFilter& filter : m_liveFilters)
            if (filter.hFilter == hFilter)
                return "CreateFilter answered the handle " + std::to_string(hFilter) + " of a live filter";
        if (hFilter == 0)
            return "CreateFilter answered handle 0 for a factory that made a filter";
        m_liveFilters.push_back({hFilter, expectation.nFilterKind});
        // Holds each handle ever given out, once, and keeps it after the filter is gone.
        if (std::find(m_issuedFilters.begin(), m_issuedFilters.end(), hFilter) == m_issuedFilters.end())
            m_issuedFilters.push_back(hFilter);
        break;
    }
    case Expectation::FactoryHandles:
    {
        unsigned long ahFactory[3] = {};
        if (m_factories.empty())
        {
            // Three handles are wanted, none of them 0, all different, and none equal to the
            // asking factory's, which FactoryKind would recognise.
            if (sscanf(result.c_str(), "%lu,%lu,%lu", &ahFactory[0], &ahFactory[1], &ahFactory[2]) != 3 ||
                !ahFactory[0] || !ahFactory[1] || !ahFactory[2] || ahFactory[0] == ahFactory[1] ||
                ahFactory[1] == ahFactory[2] || ahFactory[0] == ahFactory[2] || FactoryKind(ahFactory[0]) ||
                FactoryKind(ahFactory[1]) || FactoryKind(ahFactory[2]))
                return "register-filters answered \"" + result + "\", not three new factory handles";
            // The order received is kept, because FactoryKind derives the kind from the position.
            m_factories.assign(ahFactory, ahFactory + 3);
        }
        break;
    }
    case Expectation::AskingFactory:
        if (!m_hAskingFactory)
        {
            unsigned long hFactory = strtoul(result.c_str(), nullptr, 10);
            // Turning the number back into text rejects what strtoul lets pass, such as "012" or
            // "12 ".
            if (!hFactory || FactoryKind(hFactory) || std::to_string(hFactory) != result)
                return "register-asking-filter answered \"" + result + "\", not a new factory handle";
            m_hAskingFactory = hFactory;
        }
        break;
    case Expectation::Nothing:
        break;
    }
    return "";
}

} // namespace xeda_fuzz
