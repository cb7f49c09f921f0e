// The driver's inputs in slots that expire with their calls: see input_ring.h.
#include "input_ring.h"

#include <string.h>

#include <algorithm>

namespace
{

const size_t c_cbPage = 4096; // the processor's page
// A slot is its field's page and the page of no access after it, which is never committed.
const size_t c_cbSlot = 2 * c_cbPage;
// Calls nest only through callbacks, a few deep: a returned call's slot stays expired for this
// many calls after it, in 8 MiB of address space reserved once.
const size_t c_cSlots = 1024;

} // namespace

InputRing::InputRing()
    : m_pRegion(static_cast<BYTE*>(VirtualAlloc(nullptr, c_cSlots * c_cbSlot, MEM_RESERVE, PAGE_NOACCESS))),
      m_slots(m_pRegion ? c_cSlots : 0)
{
}

InputRing::~InputRing()
{
    if (m_pRegion)
        VirtualFree(m_pRegion, 0, MEM_RELEASE);
}

BYTE* InputRing::SlotPage(size_t nSlot) const
{
    return m_pRegion + nSlot * c_cbSlot;
}

size_t InputRing::Take(const std::string& call, const char* szInput, size_t cbField)
{
    for (size_t cTried = 0; cTried < m_slots.size(); ++cTried)
    {
        size_t nSlot = m_nNext;
        m_nNext = (m_nNext + 1) % m_slots.size();
        Slot& slot = m_slots[nSlot];
        if (slot.bLent)
            continue;
        if (!VirtualAlloc(SlotPage(nSlot), c_cbPage, MEM_COMMIT, PAGE_READWRITE))
            return c_nNoSlot;
        slot.call = call;
        slot.szInput = szInput;
        slot.cbField = cbField;
        slot.bLent = true;
        slot.bExpired = false;
        return nSlot;
    }
    return c_nNoSlot;
}

void InputRing::Expire(size_t nSlot)
{
    // Decommitted, the page is out of reach and no longer counts as the process's memory.
    VirtualFree(SlotPage(nSlot), c_cbPage, MEM_DECOMMIT);
    m_slots[nSlot].bLent = false;
    m_slots[nSlot].bExpired = true;
}

InputRing::Found InputRing::Locate(const void* pAddress) const
{
    const BYTE* pbAddress = static_cast<const BYTE*>(pAddress);
    if (!m_pRegion || pbAddress < m_pRegion || pbAddress >= m_pRegion + m_slots.size() * c_cbSlot)
        return {Place::Elsewhere, "", nullptr, 0};
    size_t nOffset = static_cast<size_t>(pbAddress - m_pRegion);
    const Slot& slot = m_slots[nOffset / c_cbSlot];
    bool bGuardPage = nOffset % c_cbSlot >= c_cbPage;
    Place place = slot.bExpired ? Place::Expired : slot.bLent && bGuardPage ? Place::PastEnd : Place::Elsewhere;
    return {place, slot.call, slot.szInput, slot.cbField};
}

InputRing::Lent::Lent(InputRing& ring, const std::string& text, size_t cbField, const std::string& call,
                      const char* szInput)
    : m_ring(ring), m_nSlot(cbField <= c_cbPage ? ring.Take(call, szInput, cbField) : c_nNoSlot), m_pField(nullptr)
{
    if (m_nSlot != c_nNoSlot)
        m_pField = reinterpret_cast<char*>(ring.SlotPage(m_nSlot) + c_cbPage - cbField);
    else
    {
        m_onHeap.resize(cbField);
        m_pField = m_onHeap.data();
    }
    size_t cchText = std::min(text.size(), cbField - 1);
    memcpy(m_pField, text.data(), cchText);
    m_pField[cchText] = '\0';
}

InputRing::Lent::~Lent()
{
    if (m_nSlot != c_nNoSlot)
        m_ring.Expire(m_nSlot);
}
