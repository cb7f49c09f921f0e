#include "message_generator.h"

#include "xedaproto.h"

#include <string.h>

namespace xeda_fuzz
{

// The state moves by a fixed odd step and wraps modulo 2^64, so it visits each 64-bit value once
// before repeating, and a seed of 0 works like another. The shifts and multiplications mix only
// the copy in z; m_state holds the plain sum.
uint32_t Random::Next()
{
    // splitmix64
    uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<uint32_t>((z ^ (z >> 31)) >> 32);
}

namespace
{

// One method that requests can be built for, with the record length a well-formed request has.
struct MethodShape
{
    const char* szClass;
    const char* szMethod;
    DWORD cbRecord; // 0: as long as the instruction
};

const MethodShape c_aMethods[] = {
    {"XEDA_Server", "Echo", XEDAPROTO_ECHO_BYTES},
    {"XEDA_Server", "GetVersion", XEDAPROTO_GET_VERSION_BYTES},
    {"XEDA_Server", "CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES},
    {"XEDA_Server", "GetFilterName", XEDAPROTO_GET_FILTER_NAME_BYTES},
    {"XEDA_Server", "DestroyFilter", XEDAPROTO_DESTROY_FILTER_BYTES},
    {"XEDA_Server", "Shutdown", XEDAPROTO_HEADER_BYTES},
    {"XEDA_Driver", "Init", XEDAPROTO_HEADER_BYTES},
    {"XEDA_Driver", "Clean", XEDAPROTO_HEADER_BYTES},
    {"XEDA_Driver", "Invoke", 0},
    {"XEDA_Driver", "GetLastError", XEDAPROTO_GET_LAST_ERROR_BYTES},
    {"XEDA_Driver", "FormatMessage", XEDAPROTO_FORMAT_MESSAGE_BYTES},
    {"XEDA_Driver", "GetTagNameByID", XEDAPROTO_GET_TAG_NAME_BY_ID_BYTES},
    {"XEDA_Driver", "GetTagIDByName", XEDAPROTO_GET_TAG_ID_BY_NAME_BYTES},
};
const size_t c_cMethods = sizeof c_aMethods / sizeof *c_aMethods;

const char* const c_aszClasses[] = {"XEDA_Server", "XEDA_Driver", "XEDA_Callback"};

// The driver's entry points, and the named filter's factory and destroy operation: these fault
// outside any guarded driver call, also while the server destroys its live filters at the end.
const char* const c_aszEntries[] = {"IniXEDADrvLib",          "CleanXEDADrvLib",    "XEDADRV_Call",
                                    "XEDADRV_GetLastErr",     "XEDADRV_GetErrInfo", "XEDADRV_GetXEDATagName",
                                    "XEDADRV_GetXEDATagConst", "filter-factory",    "filter-destroy"};


Bytes Record(const std::string& className, const std::string& method, size_t cbRecord)
{
    Bytes record(cbRecord > XEDAPROTO_HEADER_BYTES ? cbRecord : XEDAPROTO_HEADER_BYTES, 0);
    memcpy(record.data(), className.data(), className.size() < XEDAPROTO_MAX_NAME ? className.size() : XEDAPROTO_MAX_NAME);
    memcpy(record.data() + c_offMethod, method.data(), method.size() < XEDAPROTO_MAX_NAME ? method.size() : XEDAPROTO_MAX_NAME);
    return record;
}

} // namespace

MessageGenerator::MessageGenerator(uint64_t seed, size_t cMessages, const GeneratorOptions& options)
    : m_random(seed), m_options(options), m_cMessagesLeft(cMessages), m_nVersion(0), m_bProbe(false), m_cFill(0),
      m_cTargetDepth(1), m_bFillPlanned(false), m_bCleanCallbackPlanned(false),
      m_bDestroyCallbackPlanned(false), m_bProbeFirst(false), m_iFillFactory(0), m_iAction(0), m_iStop(SIZE_MAX),
      m_stopKind(Action::Stop)
{
    m_nVersion = m_random.Percent(80) ? static_cast<int>(m_random.Below(1000)) : static_cast<int>(m_random.Next());
    // Some connections fill the filter table early, and then go on with a full one.
    m_bFillPlanned = m_random.Percent(10);
    // In some, the driver's clean-up or the named filter's destroy operation calls back,
    // at the end as on the requests that run them.
    m_bCleanCallbackPlanned = m_random.Percent(30);
    m_bDestroyCallbackPlanned = m_random.Percent(30);
    if (!options.bServiceStops)
    {
        m_bProbeFirst = m_random.Percent(5);
        return;
    }
    // A stop during the start, before the client connects, at a random action, or none: the
    // service then ends as the connection does.
    uint32_t nStop = m_random.Below(100);
    if (nStop < 85)
    {
        m_iStop = nStop < 20 ? 0 : m_random.Below(static_cast<uint32_t>(cMessages) + 1);
        m_stopKind = nStop < 10   ? Action::StopDuringStart
                     : nStop < 20 ? Action::StopBeforeConnecting
                     : nStop < 50 ? Action::SendThenStop
                                  : Action::Stop;
    }
}

Action MessageGenerator::Next(const ProtocolModel& model)
{
    if (m_bProbeFirst)
    {
        m_bProbeFirst = false;
        Action probe;
        probe.kind = Action::ProbeBeforeConnecting;
        probe.label = "a client opens the pipe and closes it before the server listens";
        return probe;
    }
    // The end's clean-up waits for its callback's answer only for a few actions: a stop still
    // to come is often brought forward into that window.
    if (model.Ending() && m_iStop != SIZE_MAX && m_iStop > m_iAction && m_random.Percent(50))
        m_iStop = m_iAction;
    if (m_iAction++ != m_iStop)
        return Planned(model);
    if (m_stopKind != Action::SendThenStop)
    {
        Action stop;
        stop.kind = m_stopKind;
        stop.label = "the manager stops the service";
        return stop;
    }
    Action action = Planned(model);
    if (action.kind == Action::Send)
    {
        action.kind = Action::SendThenStop;
        action.label += ", and the manager stops the service";
    }
    return action;
}

// Takes one from the budget before choosing. With a budget of 1, the first call therefore already
// sees 0 and, at depth 0, goes straight to an ending. The count stays at 0 from then on, while Top
// keeps ending and InCallback keeps answering.
Action MessageGenerator::Planned(const ProtocolModel& model)
{
    if (m_cMessagesLeft > 0)
        --m_cMessagesLeft;
    // The Echo goes out ahead of everything else, even with the budget used up or a callback
    // waiting, so that it directly follows its anomaly.
    if (m_bProbe)
    {
        m_bProbe = false;
        return EchoProbe();
    }
    return model.Depth() > 0 ? InCallback(model) : Top(model);
}

Action MessageGenerator::Top(const ProtocolModel& model)
{
    if (m_cMessagesLeft == 0 || m_random.Below(1000) < 3)
        return Ending(model, false);
    if (m_bCleanCallbackPlanned || m_bDestroyCallbackPlanned)
    {
        std::string instruction = m_bCleanCallbackPlanned ? "callback-clean" : "callback-destroy";
        (m_bCleanCallbackPlanned ? m_bCleanCallbackPlanned : m_bDestroyCallbackPlanned) = false;
        return Invoke(instruction);
    }
    if (m_cFill > 0)
    {
        --m_cFill;
        std::vector<DWORD> factories = model.Factories();
        // The named and the lasting factory make filters; once the table is full, the asking
        // factory's filter is refused after its question. Plain records, so that a replay file
        // shows a run of them as one line.
        size_t iFactory = m_iFillFactory;
        if (model.LiveFilterCount() >= ProtocolModel::c_cMaxLiveFilters && factories.size() > 3)
            iFactory = 3;
        Action action;
        action.message = Record("XEDA_Server", "CreateFilter", XEDAPROTO_CREATE_FILTER_BYTES);
        PutNumber(action.message, c_offPayload, factories[iFactory]);
        action.label = "XEDA_Server CreateFilter of factory " + std::to_string(factories[iFactory]);
        return action;
    }
    if (model.Factories().size() < 4 && m_random.Percent(m_bFillPlanned ? 50 : 5))
        return Invoke(model.Factories().empty() ? "register-filters" : "register-asking-filter");
    if (model.Factories().size() >= 3 && model.LiveFilterCount() < ProtocolModel::c_cMaxLiveFilters &&
        (m_bFillPlanned || m_random.Below(1000) < 2))
    {
        m_bFillPlanned = false;
        m_cFill = ProtocolModel::c_cMaxLiveFilters - model.LiveFilterCount() + m_random.Between(2, 8);
        m_iFillFactory = m_random.Percent(50) ? 0 : 2;
        return Top(model);
    }

    uint32_t nChoice = m_random.Below(100);
    if (nChoice < 14)
    {
        // A dive: callbacks nested this deep before they are answered.
        uint32_t nDepth = m_random.Below(100);
        m_cTargetDepth = nDepth < 80   ? m_random.Between(1, 3)
                         : nDepth < 95 ? m_random.Between(4, 20)
                                       : m_random.Between(21, static_cast<uint32_t>(m_options.cMaxDepth));
        return Invoke(Instruction(true));
    }
    if (nChoice < 90)
        return RequestOrAnomaly(model, 60);
    m_bProbe = true;
    Action stray = Answer();
    stray.label = "an answer that no callback waits for";
    return stray;
}

// The caller sets the share of proper requests; what remains splits into half mutated requests, a
// quarter odd names and a quarter random bytes.
Action MessageGenerator::RequestOrAnomaly(const ProtocolModel& model, uint32_t nRequestPercent)
{
    if (m_random.Percent(nRequestPercent))
        return Request(model);
    m_bProbe = true; // each anomaly is followed by an Echo
    uint32_t nAnomaly = m_random.Below(100);
    if (nAnomaly < 50)
        return Mutated(model);
    if (nAnomaly < 75)
        return OddNames();
    return RandomBytes();
}

Action MessageGenerator::InCallback(const ProtocolModel& model)
{
    // Rarely: each costs the end's whole wait for an answer.
    if (model.Ending() && m_random.Percent(5))
    {
        Action wait;
        wait.kind = Action::AwaitEnd;
        wait.label = "the client waits for the server's end with its end open";
        return wait;
    }
    if (m_cMessagesLeft == 0)
        return Answer();
    if (m_random.Below(1000) < 8)
    {
        // The client ends here, or winds down: it answers the callbacks that wait, then ends.
        if (m_random.Percent(50))
            return Ending(model, true);
        m_cMessagesLeft = 0;
        return Answer();
    }
    bool bDeeper = model.Depth() < m_cTargetDepth && model.Depth() < m_options.cMaxDepth;
    uint32_t nChoice = m_random.Below(100);
    if (bDeeper && nChoice < 50)
    {
        std::vector<DWORD> factories = model.Factories();
        if (factories.size() > 3 && m_random.Percent(10))
        {
            Action action = WellFormed(model, "XEDA_Server", "CreateFilter");
            PutNumber(action.message, c_offPayload, factories[3]);
            return action;
        }
        static const char* const c_aszCallbacks[] = {"callback ", "callback-keep ", "callback-size 403",
                                                     "callback-raw 300"};
        std::string verb = c_aszCallbacks[m_random.Below(4)];
        return Invoke(verb.back() == ' ' ? verb + PrintableText(40) : verb);
    }
    if (nChoice < (bDeeper ? 60u : 45u))
        return Answer();
    // Each fails the innermost callback only, and the connection goes on.
    if (nChoice < 48)
        return WellFormed(model, "XEDA_Server", "Shutdown");
    if (nChoice < 52)
    {
        Action action;
        action.label = "an empty message while a callback waits";
        return action;
    }
    return RequestOrAnomaly(model, 65);
}

Action MessageGenerator::Ending(const ProtocolModel& model, bool bWhileCallbackWaits)
{
    // A few messages more for an end that the driver's clean-up interrupts with a callback.
    m_cMessagesLeft = m_random.Percent(50) ? m_random.Below(6) : 0;
    // At depth 0 the draw means: below 35 Shutdown, below 55 an overlong message, below 70 an
    // empty one, below 85 a request followed by closing, else a plain close. While a callback
    // waits, Shutdown and the empty message would fail only that callback, so overlong takes all
    // draws below 55 and request-then-close takes 55 to 84.
    uint32_t nChoice = m_random.Below(100);
    if (!bWhileCallbackWaits && nChoice < 35)
        return WellFormed(model, "XEDA_Server", "Shutdown");
    if (nChoice < 55)
        return OverLong();
    if (!bWhileCallbackWaits && nChoice < 70)
    {
        Action action;
        action.label = "an empty message";
        return action;
    }
    if (nChoice < 85)
    {
        Action action = Request(model);
        action.kind = Action::SendThenClose;
        action.label += ", and the client closes without reading";
        return action;
    }
    Action action;
    action.kind = Action::Close;
    action.label = "the client closes its end";
    return action;
}

Action MessageGenerator::Request(const ProtocolModel& model)
{
    // Invoke three times as often as each other method; Shutdown only where it is chosen.
    uint32_t nChoice = m_random.Below(static_cast<uint32_t>(c_cMethods) + 1);
    // The draw runs from 0 to c_cMethods. The extra top value and index 8 both give Invoke, and so
    // does the Shutdown row below, which makes three draws for Invoke and one for each other
    // method.
    const MethodShape& shape = nChoice >= c_cMethods ? c_aMethods[8] : c_aMethods[nChoice];
    if (strcmp(shape.szMethod, "Shutdown") == 0)
        return Invoke(Instruction(false));
    return WellFormed(model, shape.szClass, shape.szMethod);
}

Action MessageGenerator::WellFormed(const ProtocolModel& model, const std::string& className, const std::string& method)
{
    if (method == "Invoke")
        return Invoke(Instruction(false));
    DWORD cbRecord = XEDAPROTO_HEADER_BYTES;
    for (const MethodShape& shape : c_aMethods)
        if (method == shape.szMethod)
            cbRecord = shape.cbRecord;
    Action action;
    action.label = className + " " + method;
    action.message = Record(className, method, cbRecord);
    Bytes& record = action.message;
    if (m_random.Percent(20))
        for (size_t i = c_offStamps; i < c_offPayload; ++i) // a client's own stamps, which the server overwrites
            record[i] = static_cast<BYTE>(m_random.Next());
    auto randomBytes = [&](size_t offset, size_t cb)
    {
        for (size_t i = offset; i < offset + cb && i < record.size(); ++i)
            record[i] = static_cast<BYTE>(m_random.Next());
    };
    // A text in [offset, offset + cbField): printable, empty, filling the field without a
    // terminator, or random bytes.
    auto text = [&](size_t offset, size_t cbField)
    {
        uint32_t nForm = m_random.Below(100);
        if (nForm < 55)
        {
            std::string value = PrintableText(cbField - 1);
            memcpy(record.data() + offset, value.data(), value.size());
        }
        else if (nForm < 75)
            memset(record.data() + offset, 'A' + m_random.Below(26), cbField);
        else if (nForm < 90)
            randomBytes(offset, cbField);
    };

    if (method == "Echo")
        text(c_offPayload, XEDAPROTO_MAX_ECHO_TEXT + 1);
    else if (method == "GetVersion" || method == "GetLastError")
        randomBytes(c_offPayload, 4);
    else if (method == "CreateFilter")
    {
        PutNumber(record, c_offPayload, Handle(model.Factories(), 65, 40));
        randomBytes(c_offPayload + 4, 4);
    }
    else if (method == "GetFilterName" || method == "DestroyFilter")
    {
        // Now and then a handle that was live once: the filter may be gone, or going (its
        // destroy operation calling back).
        bool bIssued = m_random.Percent(20);
        PutNumber(record, c_offPayload, Handle(bIssued ? model.IssuedFilters() : model.LiveFilters(), 50, 300));
        if (m_random.Percent(50))
            randomBytes(c_offPayload + 4, record.size() - c_offPayload - 4);
    }
    else if (method == "FormatMessage" || method == "GetTagNameByID")
    {
        static const LONG c_anCodes[] = {0, 1, 2, 3, -1, 999, 5};
        uint32_t nCode = m_random.Below(9);
        PutNumber(record, c_offPayload, nCode < 7 ? c_anCodes[nCode] : m_random.Next());
        if (m_random.Percent(30))
            randomBytes(c_offPayload + 4, record.size() - c_offPayload - 4);
    }
    else if (method == "GetTagIDByName")
    {
        if (m_random.Percent(35))
        {
            std::string name = "Tag" + std::to_string(static_cast<LONG>(m_random.Next() >> m_random.Below(32)));
            memcpy(record.data() + c_offPayload, name.data(), name.size());
        }
        else
            text(c_offPayload, 257);
        randomBytes(c_offPayload + 257, 4);
    }
    return action;
}

Action MessageGenerator::Invoke(const std::string& instruction)
{
    Action action;
    std::string text = instruction.substr(0, XEDAPROTO_MAX_RESULT);
    action.label = "XEDA_Driver Invoke \"" + Printable(text.substr(0, 60)) + (text.size() > 60 ? "...\"" : "\"");
    action.message = Record("XEDA_Driver", "Invoke", XEDAPROTO_HEADER_BYTES + text.size() + 1);
    memcpy(action.message.data() + c_offPayload, text.data(), text.size());
    uint32_t nForm = m_random.Below(100);
    if (nForm < 6 && !text.empty())
    {
        action.message.pop_back(); // no terminator: the rest of the buffer follows
        action.label += " without terminator";
    }
    else if (nForm < 9)
    {
        // No terminator up to the end of the message.
        while (action.message.size() < XEDAPROTO_MESSAGE_BYTES)
            action.message.push_back(static_cast<BYTE>(' ' + m_random.Below(95)));
        action.label += " and text up to 1024 bytes";
    }
    return action;
}

Action MessageGenerator::Answer()
{
    Action action;
    action.label = "XEDA_Callback answer";
    static const DWORD c_acbAnswer[] = {XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, XEDAPROTO_ECHO_BYTES, XEDAPROTO_HEADER_BYTES, XEDAPROTO_MESSAGE_BYTES};
    uint32_t nLength = m_random.Below(8);
    size_t cbAnswer = nLength < 5   ? c_acbAnswer[nLength]
                      : nLength < 7 ? m_random.Between(1, XEDAPROTO_MESSAGE_BYTES)
                                    : m_random.Between(1, XEDAPROTO_HEADER_BYTES);
    std::string method = m_random.Percent(50) ? "Question" : PrintableText(XEDAPROTO_MAX_NAME);
    action.message = Record("XEDA_Callback", method, XEDAPROTO_MESSAGE_BYTES);
    std::string text = PrintableText(m_random.Percent(80) ? 40 : 300);
    memcpy(action.message.data() + c_offPayload, text.data(), text.size());
    if (m_random.Percent(10))
        for (size_t i = c_offPayload; i < XEDAPROTO_MESSAGE_BYTES; ++i)
            action.message[i] = static_cast<BYTE>(m_random.Next());
    action.message.resize(cbAnswer);
    return action;
}

Action MessageGenerator::Mutated(const ProtocolModel& model)
{
    Action action = Request(model);
    action.label += ", mutated";
    Bytes& message = action.message;
    for (uint32_t cMutations = m_random.Between(1, 6); cMutations > 0; --cMutations)
    {
        uint32_t nKind = m_random.Below(10);
        if (nKind < 4)
            message[m_random.Below(static_cast<uint32_t>(message.size()))] = static_cast<BYTE>(m_random.Next());
        else if (nKind < 6)
            message[m_random.Below(static_cast<uint32_t>(message.size()))] = 0;
        else if (nKind < 7)
            message[m_random.Below(static_cast<uint32_t>(message.size()))] ^= 1 << m_random.Below(8);
        else if (nKind < 8)
            message.resize(m_random.Between(1, static_cast<uint32_t>(message.size())));
        else
        {
            // A record longer than its method's: the server must ignore the rest.
            size_t cbLonger = m_random.Between(static_cast<uint32_t>(message.size()), XEDAPROTO_MESSAGE_BYTES);
            while (message.size() < cbLonger)
                message.push_back(static_cast<BYTE>(m_random.Next()));
        }
    }
    return action;
}

Action MessageGenerator::OddNames()
{
    // Each name: a known one of any class, one that differs in case or by a character, one
    // that fills its field without a terminator, printable or random bytes, or empty.
    auto oddName = [&](bool bMethod)
    {
        std::string name = bMethod ? c_aMethods[m_random.Below(c_cMethods)].szMethod : c_aszClasses[m_random.Below(3)];
        switch (m_random.Below(8))
        {
        case 0:
        {
            char& c = name[m_random.Below(static_cast<uint32_t>(name.size()))];
            c = static_cast<char>(c ^ 0x20);
            break;
        }
        case 1:
            name += static_cast<char>(' ' + m_random.Below(95));
            break;
        case 2:
            name.pop_back();
            break;
        case 3:
            name.resize(XEDAPROTO_MAX_NAME + 1, 'X');
            break;
        case 4:
            name = PrintableText(XEDAPROTO_MAX_NAME);
            break;
        case 5:
            name.clear();
            for (size_t cch = m_random.Below(XEDAPROTO_MAX_NAME + 2); cch > 0; --cch)
                name += static_cast<char>(m_random.Next());
            break;
        case 6:
            name.clear();
            break;
        default:
            break;
        }
        return name;
    };
    std::string className = oddName(false), method = oddName(true);
    Action action;
    action.label = "odd names";
    action.message.assign(m_random.Between(XEDAPROTO_HEADER_BYTES, XEDAPROTO_MESSAGE_BYTES), 0);
    memcpy(action.message.data(), className.data(), className.size() < 65 ? className.size() : 65);
    memcpy(action.message.data() + c_offMethod, method.data(), method.size() < 65 ? method.size() : 65);
    for (size_t i = c_offPayload; i < action.message.size(); ++i)
        if (m_random.Percent(30))
            action.message[i] = static_cast<BYTE>(m_random.Next());
    return action;
}

Action MessageGenerator::RandomBytes()
{
    Action action;
    action.label = "random bytes";
    uint32_t nRange = m_random.Below(10);
    size_t cb = nRange < 3   ? m_random.Between(1, XEDAPROTO_HEADER_BYTES)
                : nRange < 6 ? m_random.Between(XEDAPROTO_HEADER_BYTES, XEDAPROTO_ECHO_BYTES)
                             : m_random.Between(XEDAPROTO_ECHO_BYTES, XEDAPROTO_MESSAGE_BYTES);
    for (size_t i = 0; i < cb; ++i)
        action.message.push_back(static_cast<BYTE>(m_random.Next()));
    return action;
}

Action MessageGenerator::OverLong()
{
    // 1024 bytes of a message, then a tail that is itself a request, often "Shutdown": no byte
    // of it may be served.
    Action action = m_random.Percent(50) ? Answer() : RandomBytes();
    action.message.resize(XEDAPROTO_MESSAGE_BYTES, 0);
    Bytes tail = Record("XEDA_Server", m_random.Percent(60) ? "Shutdown" : "Echo", XEDAPROTO_HEADER_BYTES);
    tail.resize(m_random.Between(1, XEDAPROTO_MESSAGE_BYTES), 0);
    action.message.insert(action.message.end(), tail.begin(), tail.end());
    action.label = "a message of " + std::to_string(action.message.size()) + " bytes";
    return action;
}

Action MessageGenerator::EchoProbe()
{
    Action action;
    action.label = "XEDA_Server Echo after an anomaly";
    action.message = Record("XEDA_Server", "Echo", XEDAPROTO_ECHO_BYTES);
    std::string text = PrintableText(20);
    memcpy(action.message.data() + c_offPayload, text.data(), text.size());
    return action;
}

std::string MessageGenerator::Instruction(bool bCallbacks)
{
    uint32_t nChoice = m_random.Below(bCallbacks ? 5 : 16);
    if (bCallbacks)
        nChoice += 16;
    switch (nChoice)
    {
    case 0:
    case 1:
    case 2:
    case 3:
        return "echo " + PrintableText(m_random.Percent(80) ? 40 : XEDAPROTO_MAX_RESULT);
    case 4:
    {
        static const char* const c_aszCounts[] = {"0", "1", "100", "876", "877", "878", "4095", "5000", "-1"};
        uint32_t nCount = m_random.Below(12);
        return "long " + (nCount < 9 ? std::string(c_aszCounts[nCount]) : std::to_string(m_random.Below(1000)));
    }
    case 5:
    {
        // These last for the connection: once in a while, so that many ends stay plain.
        if (m_random.Percent(25))
            return m_random.Percent(50) ? "callback-clean" : "callback-destroy";
        static const char* const c_aszPlain[] = {"empty", "null", "length", "callback-thread"};
        return c_aszPlain[m_random.Below(4)];
    }
    case 6:
        return "fault " + Fault(false);
    case 7:
    {
        std::string entry = m_random.Percent(90) ? c_aszEntries[m_random.Below(ARRAYSIZE(c_aszEntries))] : PrintableText(10);
        return m_random.Percent(90) ? "arm " + entry + " " + Fault(true) : "arm " + entry;
    }
    case 8:
        return m_random.Percent(50) ? "register-filters" : "register-asking-filter";
    case 9:
        return PrintableText(100);
    case 10:
    {
        std::string text;
        for (size_t cch = m_random.Below(100); cch > 0; --cch)
            text += static_cast<char>(m_random.Between(1, 255));
        return text;
    }
    case 11:
    {
        // A text without terminator in front of an inaccessible page, or (0) a pointer into it.
        static const char* const c_aszWildEntries[] = {"XEDADRV_Call", "XEDADRV_GetErrInfo", "XEDADRV_GetXEDATagName",
                                                       "XEDADRV_GetXEDATagConst"};
        static const unsigned c_acchWild[] = {0, 1, 255, 256, 257, 511, 512, 513, 877, 878, 2000};
        return std::string("wild ") + c_aszWildEntries[m_random.Below(4)] + " " +
               std::to_string(c_acchWild[m_random.Below(11)]);
    }
    case 16:
    case 17:
        return (m_random.Percent(70) ? "callback " : "callback-keep ") + PrintableText(m_random.Percent(80) ? 40 : 300);
    case 18:
    case 19:
    case 20:
    {
        static const char* const c_aszSizes[] = {"0", "1", "146", "403", "1023", "1024", "1025", "5000"};
        uint32_t nSize = m_random.Below(10);
        return std::string(m_random.Percent(50) ? "callback-size " : "callback-raw ") +
               (nSize < 8 ? c_aszSizes[nSize] : std::to_string(m_random.Below(1100)));
    }
    default:
        return "echo " + PrintableText(40);
    }
}

// Draws again until a kind fits. With bEverywhere set, at least one selectable kind must have
// bFaultsEverywhere, or the loop would not end.
std::string MessageGenerator::Fault(bool bEverywhere)
{
    size_t cKinds = c_cFaultKinds + (m_options.bStackFaults ? c_cStackFaultKinds : 0);
    if (m_random.Percent(10))
        return PrintableText(12); // a kind that the driver does not know
    for (;;)
    {
        uint32_t iKind = m_random.Below(static_cast<uint32_t>(cKinds));
        // The two tables are numbered as one: if the first held 6 kinds, a draw of 7 would take
        // entry 1 of the second.
        const FaultKind& kind =
            iKind < c_cFaultKinds ? c_aFaultKinds[iKind] : c_aStackFaultKinds[iKind - c_cFaultKinds];
        if (kind.bFaultsEverywhere || !bEverywhere)
            return kind.szName;
    }
}

// Gives 0 to cchMax characters from the blank (0x20) to the tilde (0x7E). The terminator is not
// counted, so a field must be one byte longer than cchMax to keep one.
std::string MessageGenerator::PrintableText(size_t cchMax)
{
    std::string text;
    for (size_t cch = m_random.Below(static_cast<uint32_t>(cchMax) + 1); cch > 0; --cch)
        text += static_cast<char>(' ' + m_random.Below(95));
    return text;
}

// With 65 percent known, draws 0 to 64 take a listed handle, 65 to 74 give 0, 75 to 94 a small
// number and 95 to 99 any value. If the list is empty, the first range falls through to the
// second, so 0 to 74 all give 0.
DWORD MessageGenerator::Handle(const std::vector<DWORD>& known, uint32_t nKnownPercent, uint32_t nLargestSmall)
{
    // A handle that the server issued, 0, a small number, or any.
    uint32_t nChoice = m_random.Below(100);
    if (nChoice < nKnownPercent && !known.empty())
        return known[m_random.Below(static_cast<uint32_t>(known.size()))];
    if (nChoice < nKnownPercent + 10)
        return 0;
    if (nChoice < nKnownPercent + 30)
        return m_random.Between(1, nLargestSmall);
    return m_random.Next();
}

} // namespace xeda_fuzz
