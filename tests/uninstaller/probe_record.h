// The probe libraries' side of their shared memory (paint_probe.h, load_probe.h): the record that
// the test created under a name made of the hooked process's id, opened at its first use and
// released when the library is unloaded.
#pragma once

#include "handle_owner.h"

#include <cwchar>

namespace sweepkit_test
{

template <class Record>
class ProbeRecord
{
public:
    explicit ProbeRecord(const wchar_t* pszNameFormat) : m_pszNameFormat(pszNameFormat) {}
    ~ProbeRecord()
    {
        if (m_pRecord)
            UnmapViewOfFile(m_pRecord);
    }
    ProbeRecord(const ProbeRecord&) = delete;
    ProbeRecord& operator=(const ProbeRecord&) = delete;

    // nullptr while the test's mapping cannot be opened.
    Record* Get()
    {
        if (m_pRecord)
            return m_pRecord;
        if (!m_mapping)
        {
            wchar_t szName[64] = {};
            swprintf(szName, ARRAYSIZE(szName), m_pszNameFormat, GetCurrentProcessId());
            m_mapping.Reset(OpenFileMappingW(FILE_MAP_WRITE, FALSE, szName));
        }
        if (m_mapping)
            m_pRecord = static_cast<Record*>(MapViewOfFile(m_mapping.Get(), FILE_MAP_WRITE, 0, 0, sizeof(Record)));
        return m_pRecord;
    }

private:
    const wchar_t* m_pszNameFormat;
    KernelHandle m_mapping;  // closed after the view
    Record* m_pRecord = nullptr;
};

} // namespace sweepkit_test
