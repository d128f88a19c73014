/*
 * Watches no descriptor and does nothing when handled; its only part in the loop is the next due
 * time its pacer reports.
 */
#include "CWatchdogPing.h"

void CWatchdogPing::vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs)
{
    (void)vecPoll;
    (void)llNowMs;
}

int64_t CWatchdogPing::llNextDeadlineMs(int64_t llNowMs) const
{
    (void)llNowMs;
    return m_oPacer.llNextMs();
}

void CWatchdogPing::vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs)
{
    (void)pstPoll;
    (void)uCount;
    (void)llNowMs;
}
