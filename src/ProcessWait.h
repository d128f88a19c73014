// The main thread's waits: the start-up delay, the pauses of the manual-exit
// loop and the idle wait. Each sleeps in poll on the stop-signal pipe (and
// on an input descriptor when asked), so a stop is handled at once, and
// measures its time on the monotonic clock it is given.
#ifndef VELMORA_ALARM_MANAGER_PROCESSWAIT_H
#define VELMORA_ALARM_MANAGER_PROCESSWAIT_H

#include "AlarmClock.h"

namespace velmora {
namespace alarm_manager {

// Called whenever the wait wakes or is about to sleep; it runs the stop
// sequence when a signal was recorded (and then does not return).
typedef void (*PendingSignalFn)();

// Waits until iTimeoutMs milliseconds have passed, calling fnPending around
// every sleep. iSignalFd (the signal pipe, drained when readable) wakes it;
// iInputFd, when not negative, ends it. True when iInputFd became readable
// (or failed), false when the time ran out.
bool bWaitForInputOrSignal(CAlarmClock& oClock, int iSignalFd, int iInputFd, int iTimeoutMs, PendingSignalFn fnPending);

// The start-up delay: ALARM_MANAGER_START_DELAY_MS when it holds a whole
// number of milliseconds from 0 to 3600000, else 3000.
int iStartDelayMs();

// Waits the start-up delay, as bWaitForInputOrSignal does without input.
void vWaitStartDelay(CAlarmClock& oClock, int iSignalFd, PendingSignalFn fnPending);

}  // namespace alarm_manager
}  // namespace velmora

#endif
