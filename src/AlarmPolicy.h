// Opt-in policies of one alarm (keys "alarmN.hold", ".clear", ".recover",
// ".gap", ".quiet" beside the record) and their run-time state. An alarm
// without any of these keys has no policy object at all, and the worker runs
// it exactly as before. Policies live in memory only; the trigger store is
// never touched by them.
#ifndef VELMORA_ALARM_MANAGER_ALARMPOLICY_H
#define VELMORA_ALARM_MANAGER_ALARMPOLICY_H

#include <cstdint>
#include <string>

#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

// The longest hold or gap, in seconds (one day).
const int POLICY_SECONDS_MAX = 86400;

// A send that a gap or quiet hours hold back until they allow it.
enum EPolicyPending {
    EPolicyPendingNone,
    EPolicyPendingAlarm,   // the alarm's own message, with the values at the time it goes out
    EPolicyPendingRecover  // the recovery message
};

struct SAlarmPolicy {
    // Configuration; 0 or empty: not set.
    int m_iHoldSec = 0;
    std::string m_strClear;
    ExprTokenVector m_vecClear;  // postfix order
    std::string m_strRecover;
    int m_iGapSec = 0;
    bool m_bQuiet = false;
    int m_iQuietStartMin = 0;  // minutes after local midnight
    int m_iQuietEndMin = 0;

    // State of the current episode (compound conditions only).
    bool m_bOn = false;            // an episode is in progress
    bool m_bSentInEpisode = false;  // it has sent at least one SMS
    int64_t m_llTrueSinceMs = -1;   // monotonic start of the current true run, -1 none
    EPolicyPending m_ePending = EPolicyPendingNone;
    bool m_bHaveLastSms = false;
    int64_t m_llLastSmsMs = 0;  // monotonic time of this alarm's last SMS (alarm or recovery)

    // Takes over the run-time state of oOld (the same alarm's before a
    // reload); the configuration stays this one's.
    void vTakeState(const SAlarmPolicy& oOld)
    {
        m_bOn = oOld.m_bOn;
        m_bSentInEpisode = oOld.m_bSentInEpisode;
        m_llTrueSinceMs = oOld.m_llTrueSinceMs;
        m_ePending = oOld.m_ePending;
        m_bHaveLastSms = oOld.m_bHaveLastSms;
        m_llLastSmsMs = oOld.m_llLastSmsMs;
    }

    bool bAny() const
    {
        return m_iHoldSec > 0 || !m_strClear.empty() || !m_strRecover.empty() || m_iGapSec > 0 || m_bQuiet;
    }
};

// The policy keys, in the order they are read and documented.
extern const char* const kPolicyKeys[5];

// Parses one policy value (key is "hold", "clear", "recover", "gap" or
// "quiet") into stPolicy. bChangeAlarm: the alarm's condition is a single
// register, which has no episodes, so only gap and quiet apply to it. False
// with strReason when the value is rejected; stPolicy is then unchanged.
bool bParsePolicyValue(const std::string& strKey, const char* pcValue, bool bChangeAlarm, SAlarmPolicy& stPolicy,
                       std::string& strReason);

// Whether the local minute of the day lies inside the quiet window, and the
// milliseconds from a local time of day (seconds, microseconds) to the
// window's end.
bool bInQuietWindow(const SAlarmPolicy& stPolicy, int iMinuteOfDay);
int64_t llMsToQuietEnd(const SAlarmPolicy& stPolicy, int iSecondOfDay, int iMicros);

}  // namespace alarm_manager
}  // namespace velmora

#endif
