// The clocks and the timed waits: one of the three parts of the worker's
// seam (AlarmEnv.h). oSystemClock is what the daemon runs with; tests give
// their own to make time exact.
//
// Contract of every implementation:
// - tWallNow is the wall clock (microseconds since the epoch, may step
//   backwards or forwards). It is read once per cycle for send times and
//   once per message for {Date} and {Time}; nothing else uses it.
// - llMonoMs never goes backwards and does not follow wall-clock steps. Every
//   wait, pause and pacing decision is measured on it.
// - vSleepMs returns after iMs milliseconds of the monotonic clock (at once
//   for iMs <= 0). The worker calls it in short slices so that a stop is
//   noticed between them.
// - iPoll waits as poll(2) does, at most iTimeoutMs of the monotonic clock;
//   the process frame's waits for a stop signal or input go through it.
#ifndef VELMORA_ALARM_MANAGER_ALARMCLOCK_H
#define VELMORA_ALARM_MANAGER_ALARMCLOCK_H

#include <poll.h>

#include <cstdint>

namespace velmora {
namespace alarm_manager {

class CAlarmClock {
public:
    virtual ~CAlarmClock() = default;

    virtual int64_t tWallNow() = 0;
    virtual int64_t llMonoMs() = 0;
    virtual void vSleepMs(int iMs) = 0;
    virtual int iPoll(struct pollfd* pstFds, unsigned int uCount, int iTimeoutMs) = 0;
};

// The system's clocks: CLOCK_REALTIME, CLOCK_MONOTONIC, clock_nanosleep and
// poll(2). Safe from any thread; never destroyed.
CAlarmClock& oSystemClock();

}  // namespace alarm_manager
}  // namespace velmora

#endif
