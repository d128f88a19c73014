/*
 * Waits up to a time limit for input on one descriptor while staying responsive to signals that
 * arrive on a signal descriptor. The same wait serves the daemon's start delay, which
 * ALARM_MANAGER_START_DELAY_MS can set. fnPending runs before and after every poll, so signals
 * already recorded are handled without waiting for the deadline.
 */
#include "ProcessWait.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "text_number.h"

namespace velmora {
namespace alarm_manager {

namespace {

const int DEFAULT_START_DELAY_MS = 3000;
const long MAX_START_DELAY_MS = 3600000;

}  // namespace

bool bWaitForInputOrSignal(CAlarmClock& oClock, int iSignalFd, int iInputFd, int iTimeoutMs, PendingSignalFn fnPending)
{
    struct pollfd astFds[2];
    astFds[0].fd = iSignalFd;
    astFds[0].events = POLLIN;
    astFds[1].fd = iInputFd;
    astFds[1].events = POLLIN;
    // A negative iInputFd drops the second entry, so only signals wake the poll, which is how
    // vWaitStartDelay uses it.
    const unsigned int uCount = (iInputFd >= 0) ? 2 : 1;
    const int64_t llDeadline = oClock.llMonoMs() + iTimeoutMs;
    for (;;) {
        fnPending();
        int64_t llLeft = llDeadline - oClock.llMonoMs();
        if (llLeft <= 0) {
            return false;
        }
        astFds[0].revents = astFds[1].revents = 0;
        int iReady = oClock.iPoll(astFds, uCount, static_cast<int>(llLeft));
        fnPending();
        // Any event on the input, including a hang-up or an error, ends the wait with true. A
        // signal only drains its descriptor, and the loop then polls for the time left.
        if (iReady > 0 && uCount == 2 && astFds[1].revents != 0) {
            return true;
        }
        if (iReady > 0 && (astFds[0].revents & POLLIN)) {
            char acDrain[16];
            while (read(iSignalFd, acDrain, sizeof(acDrain)) > 0) {
            }
        }
    }
}

int iStartDelayMs()
{
    const char* pcValue = getenv("ALARM_MANAGER_START_DELAY_MS");
    if (pcValue == nullptr || *pcValue == '\0') {
        return DEFAULT_START_DELAY_MS;
    }
    int64_t llMs = 0;
    // A value outside 0 to 3600000, or one not accepted as a number, falls back to 3000 rather
    // than being clamped; "0" skips the delay.
    if (!number::bParseWholeNumber(pcValue, number::ENumberSigned, 0, MAX_START_DELAY_MS, llMs)) {
        return DEFAULT_START_DELAY_MS;
    }
    return static_cast<int>(llMs);
}

void vWaitStartDelay(CAlarmClock& oClock, int iSignalFd, PendingSignalFn fnPending)
{
    bWaitForInputOrSignal(oClock, iSignalFd, -1, iStartDelayMs(), fnPending);
}

}  // namespace alarm_manager
}  // namespace velmora
