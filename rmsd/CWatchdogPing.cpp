#include "CWatchdogPing.h"

#include "service_notify.h"

CWatchdogPing::CWatchdogPing(uint64_t ullPeriodUs, int64_t llNowMs)
    : m_llIntervalMs(ullPeriodUs == 0 ? 0 : static_cast<int64_t>(ullPeriodUs / 2000 > 0 ? ullPeriodUs / 2000 : 1)),
      m_llNextMs(llNowMs)
{
}

void CWatchdogPing::vExpire(int64_t llNowMs)
{
    if (m_llIntervalMs == 0 || llNowMs < m_llNextMs) {
        return;
    }
    velmora::service::bNotify("WATCHDOG=1");
    m_llNextMs = llNowMs + m_llIntervalMs;
}

void CWatchdogPing::vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs)
{
    (void)vecPoll;
    (void)llNowMs;
}

int64_t CWatchdogPing::llNextDeadlineMs(int64_t llNowMs) const
{
    (void)llNowMs;
    return m_llIntervalMs == 0 ? -1 : m_llNextMs;
}

void CWatchdogPing::vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs)
{
    (void)pstPoll;
    (void)uCount;
    (void)llNowMs;
}
