// A scripted world for unit tests of the worker, made of the seam's three
// parts (AlarmEnv.h): a fake clock, a fake register service and a recording
// process runner. The register calls are served from memory, subscriptions
// follow a script, and both clocks are fake: they move only when a scripted
// step, a timed-out subscription or a pause of the worker says so, so timing
// rules are checked exactly and at once. Every start of the sender and of the
// mail program is recorded; the programs are the system's (tests point the
// sender at a recording script), unless the test scripts how long their runs
// take. A test that changes one call derives from CAlarmEnvWrapper around
// oEnv() and overrides just that call.
#ifndef AM_FAKE_REGISTER_SERVICE_H
#define AM_FAKE_REGISTER_SERVICE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "AlarmEnv.h"

namespace fakerms {

// Where the fake clocks stand after vReset.
const int64_t kStartMonoMs = 1000000;
const int64_t kStartWallSeconds = 1796400000;  // 2026-12-04 16:00:00 UTC

struct Step {
    bool bDeliver;                                        // false: the wait runs out
    std::vector<std::pair<uint16_t, uint16_t> > vecSet;  // registers changed before the step
    int iSleepMs;                                         // time the step takes before it answers
    bool bEmptyDelivery;                                  // report success with no register
};

// A delivery of vecSet after iSleepMs; a subscription whose whole wait limit
// runs out (plus iSleepMs); a success with no register.
Step stDeliver(std::vector<std::pair<uint16_t, uint16_t> > vecSet, int iSleepMs = 0);
Step stTimeout(int iSleepMs = 0);
Step stEmptyDelivery();

void vReset();
void vSetRegister(uint16_t usAddr, uint16_t usValue);
// The next iCount full reads fail (-1: all of them).
void vFailReads(int iCount);
// While set, failed calls report the service as unreachable for this cause.
void vServiceDown(const char* pcCause);
// The instance the service reports (1 after vReset): another one is a
// restarted service.
void vServiceInstance(unsigned long long ullInstance);
void vScript(const std::vector<Step>& vecSteps);
// Called when a subscription finds the script exhausted; that subscription
// then reports success with no register.
void vOnScriptEnd(std::function<void()> fnEnd);
// Called once when the monotonic clock reaches llMonoMs.
void vAt(int64_t llMonoMs, std::function<void()> fnAt);

// The clocks, and moving them on.
int64_t llMonoMs();
int64_t llWallSeconds();
void vAdvanceMs(int64_t llMs);
// Sets the wall clock (seconds) without moving the monotonic one: a step.
void vStepWallSeconds(int64_t llSeconds);

// Every sender run: the monotonic time and the argument.
std::vector<std::pair<int64_t, std::string> > vecSends();
// Every mailer run: the monotonic time and the message.
std::vector<std::pair<int64_t, std::string> > vecMails();

// From now on (until vReset) the sender and the mail program are not run:
// each start is recorded as above and its run takes llMs of the monotonic
// clock, then ends with status 0; -1: it never ends by itself.
void vProgramsRunMs(int64_t llMs);
// The monotonic time of every kill of such a program's process group.
std::vector<int64_t> vecKills();
// Such programs started and neither ended nor killed.
size_t uProgramsRunning();

// Calls of iGetValueWithReg, and every address they asked for.
int iReads();
int iSubscriptions();
int iOpenHandles();
std::vector<uint16_t> vecReadAddresses();
// Wait limits the subscriptions were called with.
std::vector<int> vecWaitLimits();

// The fake as the worker's seam.
velmora::alarm_manager::CAlarmEnv& oEnv();

}  // namespace fakerms

#endif
