// The stop signals (SIGTERM, SIGINT) as a participant of the poll loop:
// the first one that arrives stops the loop with its number.
#ifndef CSTOPSIGNAL_H
#define CSTOPSIGNAL_H

#include "CPollLoop.h"
#include "CPollParticipant.h"

class CStopSignal : public CPollParticipant {
public:
    // Takes over iSignalFd, a signalfd that reports the stop signals.
    CStopSignal(int iSignalFd, CPollLoop& oLoop);
    ~CStopSignal() override;
    CStopSignal(const CStopSignal&) = delete;
    CStopSignal& operator=(const CStopSignal&) = delete;

    void vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs) override;
    void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs) override;

private:
    int m_iSignalFd;
    CPollLoop& m_oLoop;
};

#endif
