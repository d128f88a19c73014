// The repeat rule on its own: every kind of alarm, limit, interval and
// policy gap, and quiet hours that move a repeat to their end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>

#include "AlarmRepeat.h"

using namespace velmora::alarm_manager;

namespace {

const int64_t kLast = 1000000;  // ms, any clock

struct RepeatCase {
    const char* pcName;
    bool bChange;
    unsigned int uiMax;
    unsigned int uiInterval;
    int iGap;
    unsigned int uiSent;
    bool bLastKnown;
    ERepeatState eState;
    int64_t llDue;   // ERepeatComing only
    int64_t llSend;
};

// The smallest int64_t stands for a time earlier than any clock reading, that is, a repeat due at
// once; the rule gives it when the last send time is unknown.
const int64_t kAtOnce = std::numeric_limits<int64_t>::min();

// Times come out in milliseconds: a condition alarm with 1 of 3 sent and interval 600 s is due at
// kLast + 600000. A policy gap longer than the interval leaves the due time and moves only the
// send time; gap 300 with interval 60 sends at kLast + 300000. A change alarm with max 0 and
// interval 0 repeats on every change, but max 0 with an interval is at its limit after one send.
TEST(AlarmRepeat, RuleTable)
{
    const RepeatCase vecCases[] = {
        {"condition, nothing sent", false, 3, 600, 0, 0, true, ERepeatIdle, 0, 0},
        {"condition, 1 of 3", false, 3, 600, 0, 1, true, ERepeatComing, kLast + 600000, kLast + 600000},
        {"condition, 3 of 3", false, 3, 600, 0, 3, true, ERepeatLimit, 0, 0},
        {"condition, max 0 sends once", false, 0, 600, 0, 1, true, ERepeatLimit, 0, 0},
        {"condition, interval 0", false, 3, 0, 0, 2, true, ERepeatComing, kLast, kLast},
        {"condition, last send unknown", false, 3, 600, 0, 1, false, ERepeatComing, kAtOnce, kAtOnce},
        {"condition, gap longer than interval", false, 3, 60, 300, 1, true, ERepeatComing, kLast + 60000,
         kLast + 300000},
        {"condition, gap shorter than interval", false, 3, 600, 300, 1, true, ERepeatComing, kLast + 600000,
         kLast + 600000},
        {"condition, gap without last send", false, 3, 600, 300, 1, false, ERepeatComing, kAtOnce, kAtOnce},
        {"change, no limit, interval 0", true, 0, 0, 0, 5, true, ERepeatEveryChange, 0, 0},
        {"change, no limit, gap", true, 0, 0, 60, 5, true, ERepeatEveryChange, 0, 0},
        {"change, nothing sent, no limit", true, 0, 0, 0, 0, true, ERepeatIdle, 0, 0},
        {"change, 0 sends and an interval", true, 0, 60, 0, 1, true, ERepeatLimit, 0, 0},
        {"change, budget left, interval 0", true, 3, 0, 0, 1, true, ERepeatComing, kLast, kLast},
        {"change, budget left, interval", true, 3, 60, 0, 2, true, ERepeatComing, kLast + 60000, kLast + 60000},
        {"change, budget spent", true, 2, 60, 0, 2, true, ERepeatLimit, 0, 0},
        {"change, budget left, gap", true, 3, 0, 90, 1, true, ERepeatComing, kLast, kLast + 90000},
    };
    for (const RepeatCase& stCase : vecCases) {
        SRepeatInput stInput;
        stInput.bChangeAlarm = stCase.bChange;
        stInput.uiMax = stCase.uiMax;
        stInput.uiIntervalSec = stCase.uiInterval;
        stInput.iGapSec = stCase.iGap;
        stInput.uiSent = stCase.uiSent;
        stInput.bLastKnown = stCase.bLastKnown;
        stInput.llLastMs = kLast;
        SNextRepeat stNext = stNextRepeat(stInput);
        EXPECT_EQ(stNext.eState, stCase.eState) << stCase.pcName;
        // Due and send times are checked only for ERepeatComing; every other state is checked by
        // its state alone.
        if (stCase.eState == ERepeatComing) {
            EXPECT_EQ(stNext.llDueMs, stCase.llDue) << stCase.pcName;
            EXPECT_EQ(stNext.llSendMs, stCase.llSend) << stCase.pcName;
        }
    }
}

// The worker's alarms give the rule their own count, clock and gap.
TEST(AlarmRepeat, WorkerInput)
{
    // A condition made of one variable token makes a change alarm. The other inputs are copied
    // from the alarm's retry count and interval, its send history and its policy's gap.
    _SExprInfo stExpr;
    stExpr.m_vecExprToken = {{"1", ETokenVariable}};
    stExpr.m_stAlarmInfo.m_uiMaxRetryTimes = 4;
    stExpr.m_stAlarmInfo.m_uiInterval = 120;
    stExpr.m_uiSentTimes = 2;
    stExpr.m_bLastSendMonoSet = true;
    stExpr.m_llLastSendMonoMs = 5000;
    stExpr.m_poPolicy = std::make_shared<SAlarmPolicy>();
    stExpr.m_poPolicy->m_iGapSec = 600;
    SRepeatInput stInput = stWorkerRepeatInput(stExpr);
    EXPECT_TRUE(stInput.bChangeAlarm);
    EXPECT_EQ(stInput.uiMax, 4u);
    EXPECT_EQ(stInput.uiIntervalSec, 120u);
    EXPECT_EQ(stInput.iGapSec, 600);
    EXPECT_EQ(stInput.uiSent, 2u);
    EXPECT_TRUE(stInput.bLastKnown);
    EXPECT_EQ(stInput.llLastMs, 5000);
}

// Quiet hours 22:00-06:00 (across midnight) and 12:00-13:00, in UTC.
TEST(AlarmRepeat, QuietHoursMoveASendToTheirEnd)
{
    // With TZ set to UTC, the policy's minutes of the day line up with the UTC times below.
    setenv("TZ", "UTC", 1);
    tzset();
    const int64_t llDay = 1767225600000LL;  // 2026-01-01 00:00:00 UTC
    const int64_t llHour = 3600000;
    SAlarmPolicy stNight;
    stNight.m_bQuiet = true;
    stNight.m_iQuietStartMin = 22 * 60;
    stNight.m_iQuietEndMin = 6 * 60;
    SAlarmPolicy stNoon;
    stNoon.m_bQuiet = true;
    stNoon.m_iQuietStartMin = 12 * 60;
    stNoon.m_iQuietEndMin = 13 * 60;
    SAlarmPolicy stNone;
    struct QuietCase {
        const SAlarmPolicy* poPolicy;
        int64_t llAt;
        int64_t llSent;
    } vecCases[] = {
        {&stNone, llDay + 23 * llHour, llDay + 23 * llHour},
        {&stNight, llDay + 23 * llHour + 1500, llDay + 30 * llHour},
        {&stNight, llDay + 2 * llHour, llDay + 6 * llHour},
        {&stNight, llDay + 6 * llHour, llDay + 6 * llHour},
        {&stNight, llDay + 21 * llHour + 59 * 60000 + 59999, llDay + 21 * llHour + 59 * 60000 + 59999},
        {&stNoon, llDay + 12 * llHour + 30 * 60000, llDay + 13 * llHour},
        {&stNoon, llDay + 13 * llHour, llDay + 13 * llHour},
    };
    // 23:00:01.5 falls in the night window and moves to 06:00 the next day (day + 30 h), and 02:00
    // moves to 06:00. Exactly 06:00 and 13:00 stay, so the end itself is not quiet. 21:59:59.999,
    // just before the start, stays, and a policy without quiet hours changes nothing.
    for (const QuietCase& stCase : vecCases) {
        // The failure message shows the offset from midnight in milliseconds.
        EXPECT_EQ(llAfterQuietHours(*stCase.poPolicy, stCase.llAt), stCase.llSent) << stCase.llAt - llDay;
    }
}

}  // namespace
