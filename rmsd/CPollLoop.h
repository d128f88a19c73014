// The register service's event loop: one thread, one poll() over the
// descriptors of every participant (see CPollParticipant.h). A wait ends
// when a descriptor is ready or at the earliest deadline of all
// participants (after a minute at most); with no deadline at all, only
// when a descriptor is ready. Runs until a participant asks it to stop;
// the participants after that one are not handled in that pass.
#ifndef CPOLLLOOP_H
#define CPOLLLOOP_H

#include <poll.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "CPollParticipant.h"

class CPollLoop {
public:
    typedef std::function<int64_t()> FnClock;
    typedef std::function<int(struct pollfd*, nfds_t, int)> FnPoll;

    // fnNowMs: the monotonic clock, in milliseconds; fnPoll waits as poll() does.
    explicit CPollLoop(FnClock fnNowMs, FnPoll fnPoll = ::poll);
    CPollLoop(const CPollLoop&) = delete;
    CPollLoop& operator=(const CPollLoop&) = delete;

    // Not owned; it must outlive the run. Handled in the order added.
    void vAdd(CPollParticipant* poParticipant);
    // Runs until vStop; returns its result, or -1 when poll() fails.
    int iRun();
    void vStop(int iResult);
    // How long the wait at llNowMs may last: milliseconds, or -1 for no limit.
    int iTimeoutMs(int64_t llNowMs) const;

private:
    void m_vHandle(const std::vector<struct pollfd>& vecPoll, const std::vector<size_t>& vecCounts);

    FnClock m_fnNowMs;
    FnPoll m_fnPoll;
    std::vector<CPollParticipant*> m_vecParticipants;
    bool m_bStop = false;
    int m_iResult = 0;
};

#endif
