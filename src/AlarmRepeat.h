// The repeat rule: whether an alarm's next repeat comes, and when. The
// worker's repeat pass decides by it, and alarmctl shows it (status, its
// JSON and its metrics), so what the operator sees is what the daemon does.
//
// An alarm repeats while it has sent at least once in its current count and
// fewer times than its maximum, once its interval has passed since the last
// send. A change alarm with a maximum and an interval of 0 sends at every
// change and never repeats. With a policy, a repeat the interval makes due
// also waits for the gap after the last send, and for the end of quiet
// hours (both only delay it).
#ifndef VELMORA_ALARM_MANAGER_ALARMREPEAT_H
#define VELMORA_ALARM_MANAGER_ALARMREPEAT_H

#include <cstdint>

#include "AlarmPolicy.h"
#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

enum ERepeatState {
    ERepeatIdle,         // nothing sent in the current count: the next send is a first one
    ERepeatEveryChange,  // a change alarm without limit: every change sends, nothing repeats
    ERepeatLimit,        // the count reached the maximum (a change alarm: its lifetime budget)
    ERepeatComing,       // a repeat comes, at llDueMs by the interval
};

// What the rule looks at. Times are milliseconds on one clock of the
// caller's choice (the worker's monotonic clock, alarmctl's wall clock).
struct SRepeatInput {
    bool bChangeAlarm = false;     // the condition is one register alone
    unsigned int uiMax = 0;        // the record's maximum
    unsigned int uiIntervalSec = 0;
    int iGapSec = 0;               // the policy's gap, 0 without one
    unsigned int uiSent = 0;       // sends in the current count
    bool bLastKnown = false;       // whether llLastMs holds the last send
    int64_t llLastMs = 0;
};

struct SNextRepeat {
    ERepeatState eState = ERepeatIdle;
    // ERepeatComing: when the interval has passed (the repeat pass wants it
    // from then on; at once when the last send is not known) and when the
    // gap lets it go out too (not before llDueMs).
    int64_t llDueMs = 0;
    int64_t llSendMs = 0;
};

SNextRepeat stNextRepeat(const SRepeatInput& stInput);

// The same input for an alarm of the worker's table, on the monotonic clock.
SRepeatInput stWorkerRepeatInput(const _SExprInfo& stExpr);

// When a send wanted at the wall-clock time llWallMs goes out by the quiet
// hours of stPolicy: then, or at the end of the window it falls in.
int64_t llAfterQuietHours(const SAlarmPolicy& stPolicy, int64_t llWallMs);

}  // namespace alarm_manager
}  // namespace velmora

#endif
