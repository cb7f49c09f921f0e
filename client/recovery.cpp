#include "recovery.h"

#include "xedaclient.h"

void Recovery::Opening(Kind kind)
{
    m_state = Closed;
    m_kind = kind;
    m_bStateLossPending = false;
}

void Recovery::Opened()
{
    m_state = Open;
    m_bStateLossPending = false;
    m_nLossResult = 0;
    m_cLosses = 0;
    m_cRecent = 0;
}

void Recovery::Close()
{
    m_state = Closed;
    m_bStateLossPending = false;
}

int32_t Recovery::ServerLost(int32_t nCause, const Policy& policy)
{
    if (m_state == Closed)
        return nCause;
    if (m_state != Open && m_state != Restarting)
        return m_nLossResult;

    const DWORD cRing = sizeof m_adwLossTicks / sizeof *m_adwLossTicks;
    DWORD dwNow = GetTickCount();
    m_adwLossTicks[m_cLosses++ % cRing] = dwNow;
    m_cRecent = 0;
    for (DWORD i = 0; i < m_cLosses && i < cRing; ++i)
        if (dwNow - m_adwLossTicks[(m_cLosses - 1 - i) % cRing] < policy.dwWindowMs)
            ++m_cRecent;

    if (m_kind == Pipe || !policy.bRestart)
        m_state = Ended;
    else if (m_cRecent > policy.cLimit)
        m_state = Unstable;
    else
        m_state = Lost;
    m_nLossResult = m_state == Unstable ? XEDA_E_UNSTABLE : nCause;
    return m_nLossResult;
}

void Recovery::Restarted()
{
    m_state = Open;
    m_bStateLossPending = true;
}

int32_t Recovery::Finish(int32_t nResult)
{
    if (nResult != XEDA_OK || !m_bStateLossPending)
        return nResult;
    m_bStateLossPending = false;
    return XEDA_STATE_LOST;
}
