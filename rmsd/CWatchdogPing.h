// The service manager's watchdog as a participant of the poll loop: a loop
// that still turns says "WATCHDOG=1" at half the period the manager asks
// for, so a loop that is stuck is restarted. Without a watchdog (period 0)
// it never has anything due.
#ifndef CWATCHDOGPING_H
#define CWATCHDOGPING_H

#include <cstdint>

#include "CPollParticipant.h"
#include "service_notify.h"

class CWatchdogPing : public CPollParticipant {
public:
    // ullPeriodUs: the watchdog period (0: none).
    explicit CWatchdogPing(uint64_t ullPeriodUs) : m_oPacer(ullPeriodUs) {}

    void vExpire(int64_t llNowMs) override { m_oPacer.vPing(llNowMs); }
    void vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs) override;
    int64_t llNextDeadlineMs(int64_t llNowMs) const override;
    void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs) override;

private:
    velmora::service::CWatchdogPacer m_oPacer;
};

#endif
