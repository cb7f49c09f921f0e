// The ring of the last requests: a fixed array indexed by order number, written by the serving
// thread alone.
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

uint32_t c_XEDASVR_RequestRing::Begin(const PipeMessage& request)
{
    uint32_t nSequence = ++m_nLastSequence;
    RingRequest& entry = m_aRequests[nSequence % c_cRingRequests];
    // Marked in progress first: a dump taken half-way shows no stale end.
    entry.liFinished = 0;
    entry.nSequence = nSequence;
    FILETIME ftNow;
    GetSystemTimeAsFileTime(&ftNow);
    entry.ftArrival = (static_cast<int64_t>(ftNow.dwHighDateTime) << 32) | ftNow.dwLowDateTime;
    entry.liArrival = request.liRecvTime;
    CopyName(entry.szClass, request.szClass);
    CopyName(entry.szMethod, request.szMethod);
    memcpy(entry.abPayload, request.abPayload, c_cbRingPayload);
    return nSequence;
}

void c_XEDASVR_RequestRing::Finish(uint32_t nSequence)
{
    RingRequest& entry = m_aRequests[nSequence % c_cRingRequests];
    // Nested requests may have taken its place by now.
    if (entry.nSequence != nSequence)
        return;
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    entry.liFinished = liNow.QuadPart;
}

#endif

uint32_t c_XEDASVR_RequestRing::Count() const
{
    return m_nLastSequence < c_cRingRequests ? m_nLastSequence : c_cRingRequests;
}

const RingRequest& c_XEDASVR_RequestRing::Oldest(uint32_t i) const
{
    uint32_t nSequence = m_nLastSequence - Count() + 1 + i;
    return m_aRequests[nSequence % c_cRingRequests];
}

const RingRequest* c_XEDASVR_RequestRing::Current() const
{
    for (uint32_t i = Count(); i > 0; --i)
        if (Oldest(i - 1).liFinished == 0)
            return &Oldest(i - 1);
    return nullptr;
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
