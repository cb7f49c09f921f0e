// The ring of the last requests: a fixed array of slots, written by the serving thread alone.
#include "request_ring.h"

#include <windows.h>

#include <string.h>

c_XEDASVR_RequestRing g_requestRing;

// The benchmark's build without the ring has neither Begin nor Finish here (request_ring.h).
#ifndef XEDA_NO_REQUEST_RING
namespace
{

// A name field of the message, which need not hold a terminator.
void CopyName(char (&szField)[XEDAPROTO_MAX_NAME + 1], const char* pName)
{
    size_t cchName = strnlen(pName, XEDAPROTO_MAX_NAME);
    memcpy(szField, pName, cchName);
    szField[cchName] = '\0';
}

} // namespace

RingPlace c_XEDASVR_RequestRing::Begin(const PipeMessage& request, uint32_t cbMessage)
{
    // The next slot whose request is not in progress; when every one is, the oldest.
    uint32_t iSlot = (m_iLastSlot + 1) % c_cRingRequests;
    uint32_t iOldest = iSlot;
    for (uint32_t i = 0; i < c_cRingRequests && m_aRequests[iSlot].nSequence && !m_aRequests[iSlot].liFinished; ++i)
    {
        if (m_aRequests[iSlot].nSequence < m_aRequests[iOldest].nSequence)
            iOldest = iSlot;
        iSlot = (iSlot + 1) % c_cRingRequests;
    }
    if (m_aRequests[iSlot].nSequence && !m_aRequests[iSlot].liFinished)
        iSlot = iOldest;
    m_iLastSlot = iSlot;

    RingRequest& entry = m_aRequests[iSlot];
    // Marked in progress first: a dump taken half-way shows no stale end.
    entry.liFinished = 0;
    entry.nSequence = ++m_nLastSequence;
    FILETIME ftNow;
    GetSystemTimeAsFileTime(&ftNow);
    entry.ftArrival = (static_cast<int64_t>(ftNow.dwHighDateTime) << 32) | ftNow.dwLowDateTime;
    entry.liArrival = request.liRecvTime;
    CopyName(entry.szClass, request.szClass);
    CopyName(entry.szMethod, request.szMethod);
    // The buffer holds an earlier, longer message's bytes past this one's end.
    uint32_t cbPayload = cbMessage > XEDAPROTO_HEADER_BYTES ? cbMessage - XEDAPROTO_HEADER_BYTES : 0;
    if (cbPayload > c_cbRingPayload)
        cbPayload = c_cbRingPayload;
    memcpy(entry.abPayload, request.abPayload, cbPayload);
    memset(entry.abPayload + cbPayload, 0, c_cbRingPayload - cbPayload);
    return {iSlot, entry.nSequence};
}

void c_XEDASVR_RequestRing::Finish(RingPlace place)
{
    RingRequest& entry = m_aRequests[place.iSlot];
    // With every slot in progress, a later request may have taken its place.
    if (entry.nSequence != place.nSequence)
        return;
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    entry.liFinished = liNow.QuadPart;
}

#endif

uint32_t c_XEDASVR_RequestRing::Count() const
{
    uint32_t cUsed = 0;
    for (const RingRequest& entry : m_aRequests)
        cUsed += entry.nSequence != 0;
    return cUsed;
}

const RingRequest& c_XEDASVR_RequestRing::Oldest(uint32_t i) const
{
    // The slot with i older requests than its own: the slots are not in order of arrival.
    for (const RingRequest& entry : m_aRequests)
    {
        if (!entry.nSequence)
            continue;
        uint32_t cOlder = 0;
        for (const RingRequest& other : m_aRequests)
            cOlder += other.nSequence && other.nSequence < entry.nSequence;
        if (cOlder == i)
            return entry;
    }
    return m_aRequests[0];
}

const RingRequest* c_XEDASVR_RequestRing::Current() const
{
    const RingRequest* pCurrent = nullptr;
    for (const RingRequest& entry : m_aRequests)
        if (entry.nSequence && !entry.liFinished && (!pCurrent || entry.nSequence > pCurrent->nSequence))
            pCurrent = &entry;
    return pCurrent;
}

uint32_t c_XEDASVR_RequestRing::CopyStream(void* pBuffer, uint32_t cbBuffer) const
{
    if (cbBuffer < StreamBytes())
        return 0;
    RingStreamHeader header = {};
    memcpy(header.achMagic, c_szRingMagic, sizeof header.achMagic);
    header.cbHeader = sizeof header;
    header.cbRequest = sizeof(RingRequest);
    header.cRequests = Count();
    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    header.liFrequency = liFrequency.QuadPart;
    BYTE* pOut = static_cast<BYTE*>(pBuffer);
    memcpy(pOut, &header, sizeof header);
    pOut += sizeof header;
    for (uint32_t i = 0; i < header.cRequests; ++i, pOut += sizeof(RingRequest))
        memcpy(pOut, &Oldest(i), sizeof(RingRequest));
    return static_cast<uint32_t>(pOut - static_cast<BYTE*>(pBuffer));
}
