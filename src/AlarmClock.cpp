// The system's clocks and timed waits.
#include "AlarmClock.h"

#include <time.h>

#include <cerrno>

// Send times and message dates are seconds since the epoch past 2038 too:
// 32-bit targets build with _TIME_BITS=64 (CMakeLists.txt).
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits wide");

namespace velmora {
namespace alarm_manager {

namespace {

class CSystemClock : public CAlarmClock {
public:
    // Read here rather than through the APR: the target's libapr-1 may be
    // built with a 32-bit time_t, whose wall clock ends in January 2038.
    int64_t tWallNow() override
    {
        struct timespec stNow;
        clock_gettime(CLOCK_REALTIME, &stNow);
        return static_cast<int64_t>(stNow.tv_sec) * 1000000 + stNow.tv_nsec / 1000;
    }

    int64_t llMonoMs() override
    {
        struct timespec stNow;
        clock_gettime(CLOCK_MONOTONIC, &stNow);
        return static_cast<int64_t>(stNow.tv_sec) * 1000 + stNow.tv_nsec / 1000000;
    }

    void vSleepMs(int iMs) override
    {
        if (iMs <= 0) {
            return;
        }
        struct timespec stDeadline;
        clock_gettime(CLOCK_MONOTONIC, &stDeadline);
        stDeadline.tv_sec += iMs / 1000;
        stDeadline.tv_nsec += static_cast<long>(iMs % 1000) * 1000000L;
        if (stDeadline.tv_nsec >= 1000000000L) {
            stDeadline.tv_sec += 1;
            stDeadline.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &stDeadline, nullptr) == EINTR) {
        }
    }

    int iPoll(struct pollfd* pstFds, unsigned int uCount, int iTimeoutMs) override
    {
        return poll(pstFds, static_cast<nfds_t>(uCount), iTimeoutMs);
    }
};

}  // namespace

CAlarmClock& oSystemClock()
{
    static CAlarmClock* poClock = new CSystemClock;
    return *poClock;
}

}  // namespace alarm_manager
}  // namespace velmora
