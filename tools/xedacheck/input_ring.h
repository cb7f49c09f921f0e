// The inputs that the probe hands to the driver (an instruction, a tag name), each in a buffer
// that lives exactly as long as its call, as the server's copy of the request does. Each field
// ends at the end of a page, with a page of no access after it; once the call has returned, its
// page is decommitted and not lent again until the ring of slots comes round. So a driver that
// reads its input past the field's end, or keeps the pointer and reads it in a later call,
// faults at an address that names the slot, and the slot names the call.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class InputRing
{
public:
    InputRing();
    ~InputRing();
    InputRing(const InputRing&) = delete;
    InputRing& operator=(const InputRing&) = delete;

    // Where a faulting address lies.
    enum class Place
    {
        Elsewhere,
        Expired, // the input of a call that has returned
        PastEnd  // the page after the field of a call in progress
    };
    struct Found
    {
        Place place;
        std::string call;   // the call that the slot was lent to
        const char* szInput; // "instruction" or "tag name"
        size_t cbField;
    };
    Found Locate(const void* pAddress) const;

    // The field of one call, lent while it lives. Without a slot (the ring could not be reserved
    // or a page not committed) the field lies on the heap, where nothing shows a misuse.
    class Lent
    {
    public:
        Lent(InputRing& ring, const std::string& text, size_t cbField, const std::string& call, const char* szInput);
        ~Lent();
        Lent(const Lent&) = delete;
        Lent& operator=(const Lent&) = delete;
        // The text, cut to the field's cbField - 1 characters and terminated.
        char* Field() const { return m_pField; }

    private:
        InputRing& m_ring;
        size_t m_nSlot;
        std::vector<char> m_onHeap;
        char* m_pField;
    };

private:
    struct Slot
    {
        std::string call;
        const char* szInput = nullptr;
        size_t cbField = 0;
        bool bLent = false;    // lent to a call in progress
        bool bExpired = false; // lent to a call that has returned
    };
    static const size_t c_nNoSlot = static_cast<size_t>(-1);

    // The slot, committed and lent; c_nNoSlot when there is none.
    size_t Take(const std::string& call, const char* szInput, size_t cbField);
    void Expire(size_t nSlot);
    BYTE* SlotPage(size_t nSlot) const;

    BYTE* m_pRegion;
    std::vector<Slot> m_slots;
    size_t m_nNext = 0;
};
