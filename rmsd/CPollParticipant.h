// What takes part in the register service's poll loop (CPollLoop): the
// stop signal, the Modbus poller inbox, the Unix socket server, the Modbus
// TCP server and the service manager's watchdog ping. Every pass the loop asks each participant, in the
// order they were added, to do what is due (vExpire), to add the
// descriptors it waits on (vAddPollFds) and when it next has something due
// (llNextDeadlineMs); it waits until a descriptor is ready or the earliest
// deadline comes, then hands each participant back exactly the entries it
// added (vHandle), in the same order.
#ifndef CPOLLPARTICIPANT_H
#define CPOLLPARTICIPANT_H

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class CPollParticipant {
public:
    virtual ~CPollParticipant() = default;

    // What is due by llNowMs, done before the loop waits.
    virtual void vExpire(int64_t llNowMs) { (void)llNowMs; }
    // Appends the descriptors to wait on (perhaps none).
    virtual void vAddPollFds(std::vector<struct pollfd>& vecPoll, int64_t llNowMs) = 0;
    // When vExpire next has something to do, or -1 for nothing timed.
    virtual int64_t llNextDeadlineMs(int64_t llNowMs) const
    {
        (void)llNowMs;
        return -1;
    }
    // The entries it added, after the wait (uCount of them, revents set,
    // perhaps all 0).
    virtual void vHandle(const struct pollfd* pstPoll, size_t uCount, int64_t llNowMs) = 0;
};

#endif
