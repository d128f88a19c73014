/*
 * Reads a stop signal from the signalfd once the poll loop reports it readable, and stops the loop
 * with that signal's number; the descriptor is closed with the object.
 */
#include "CStopSignal.h"

#include <sys/signalfd.h>
#include <unistd.h>

CStopSignal::CStopSignal(int iSignalFd, CPollLoop& oLoop) : m_iSignalFd(iSignalFd), m_oLoop(oLoop) {}

CStopSignal::~CStopSignal()
{
    close(m_iSignalFd);
}

void CStopSignal::vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs)
{
    (void)llNowMs;
    vecPoll.push_back({m_iSignalFd, POLLIN, 0});
}

void CStopSignal::vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs)
{
    (void)llNowMs;
    if (uCount == 0 || pstPoll[0].revents == 0) {
        return;
    }
    struct signalfd_siginfo stInfo;
    ssize_t iRead = read(m_iSignalFd, &stInfo, sizeof(stInfo));
    // A short read or a zero signal number leaves the loop running.
    if (iRead == static_cast<ssize_t>(sizeof(stInfo)) && stInfo.ssi_signo != 0) {
        m_oLoop.vStop(static_cast<int>(stInfo.ssi_signo));
    }
}
