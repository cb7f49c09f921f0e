// The last requests that the server dispatched, in a fixed ring: what a dump and the fault's
// second report show of what led to a fault. The serving thread writes it without a lock or an
// allocation; a dump reads it while that thread waits for the dump.
#pragma once

#include "xedaproto.h"

#include <stdint.h>

const uint32_t c_cRingRequests = 16;
const uint32_t c_cbRingPayload = 64;
// The dump's user stream that holds the ring: above the platform's reserved stream types.
const uint32_t c_nRingStreamType = 0x58454441; // "XEDA"
const char c_szRingMagic[8] = {'X', 'E', 'D', 'A', 'R', 'I', 'N', 'G'};

#pragma pack(push, 1)
// One request: its order number (from 1), when it came (system time as a FILETIME, and the
// performance counter as the message's stamps hold it), and when its dispatch ended (0 while it
// is in progress).
struct RingRequest
{
    uint32_t nSequence;
    int64_t ftArrival;
    int64_t liArrival;
    int64_t liFinished;
    char szClass[XEDAPROTO_MAX_NAME + 1];
    char szMethod[XEDAPROTO_MAX_NAME + 1];
    uint8_t abPayload[c_cbRingPayload]; // the message's first bytes after the header, zeros after its end
};

// The stream: this header, then cRequests records, oldest first.
struct RingStreamHeader
{
    char achMagic[8];
    uint32_t cbHeader;
    uint32_t cbRequest;
    uint32_t cRequests;
    int64_t liFrequency; // performance-counter ticks per second
};
#pragma pack(pop)

// Where Begin noted a request, for Finish: its slot and its order number.
struct RingPlace
{
    uint32_t iSlot;
    uint32_t nSequence;
};

// The ring of the process's serving thread. A request in progress keeps its slot while later
// (nested) ones come and go; only when every slot is in progress does the oldest give way.
class c_XEDASVR_RequestRing
{
public:
#ifdef XEDA_NO_REQUEST_RING
    // The benchmark's build without the ring, the baseline of the ring's cost: nothing is noted.
    RingPlace Begin(const PipeMessage&, uint32_t) { return {}; }
    void Finish(RingPlace) {}
#else
    // Notes a request of cbMessage bytes that has arrived.
    RingPlace Begin(const PipeMessage& request, uint32_t cbMessage);
    void Finish(RingPlace place);
#endif

    // The request in progress that began last; null when none is.
    const RingRequest* Current() const;
    // The stream's bytes: the header and the requests, oldest first, into pBuffer (cbBuffer of
    // at least StreamBytes()); the byte count.
    uint32_t CopyStream(void* pBuffer, uint32_t cbBuffer) const;
    static uint32_t StreamBytes() { return sizeof(RingStreamHeader) + c_cRingRequests * sizeof(RingRequest); }
    // By order number, oldest first: the i-th of the requests kept (Count of them).
    uint32_t Count() const;
    const RingRequest& Oldest(uint32_t i) const;

private:
    RingRequest m_aRequests[c_cRingRequests] = {};
    uint32_t m_nLastSequence = 0;
    uint32_t m_iLastSlot = 0;
};

extern c_XEDASVR_RequestRing g_requestRing;

// Keeps one dispatch in the ring, from its arrival to the end of its dispatch.
class c_XEDASVR_RingScope
{
public:
    c_XEDASVR_RingScope(const PipeMessage& request, uint32_t cbMessage)
        : m_place(g_requestRing.Begin(request, cbMessage))
    {
    }
    ~c_XEDASVR_RingScope() { g_requestRing.Finish(m_place); }
    c_XEDASVR_RingScope(const c_XEDASVR_RingScope&) = delete;
    c_XEDASVR_RingScope& operator=(const c_XEDASVR_RingScope&) = delete;

private:
    RingPlace m_place;
};
