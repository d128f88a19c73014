// The repeat rule: see AlarmRepeat.h.
#include "AlarmRepeat.h"

#include <algorithm>
#include <ctime>
#include <limits>

namespace velmora {
namespace alarm_manager {

SNextRepeat stNextRepeat(const SRepeatInput& stInput)
{
    SNextRepeat stNext;
    // A count with no sends is idle even when its maximum is 0, so this test must come before the
    // limit test.
    if (stInput.uiSent == 0) {
        stNext.eState = ERepeatIdle;
    } else if (stInput.bChangeAlarm && stInput.uiMax == 0 && stInput.uiIntervalSec == 0) {
        stNext.eState = ERepeatEveryChange;
    } else if (stInput.uiSent >= stInput.uiMax) {
        stNext.eState = ERepeatLimit;
    } else if (!stInput.bLastKnown) {
        stNext.eState = ERepeatComing;
        // With no known last send, the smallest value makes the repeat due already, so it goes out
        // at once.
        stNext.llDueMs = std::numeric_limits<int64_t>::min();
        stNext.llSendMs = stNext.llDueMs;
    } else {
        stNext.eState = ERepeatComing;
        stNext.llDueMs = stInput.llLastMs + static_cast<int64_t>(stInput.uiIntervalSec) * 1000;
        // The gap only delays: last 10000 ms, interval 60 s, gap 120 s gives due 70000 and send
        // 130000.
        stNext.llSendMs = std::max(stNext.llDueMs, stInput.llLastMs + static_cast<int64_t>(stInput.iGapSec) * 1000);
    }
    return stNext;
}

SRepeatInput stWorkerRepeatInput(const _SExprInfo& stExpr)
{
    SRepeatInput stInput;
    stInput.bChangeAlarm = stExpr.m_vecExprToken.size() == 1;
    stInput.uiMax = stExpr.m_stAlarmInfo.m_uiMaxRetryTimes;
    stInput.uiIntervalSec = stExpr.m_stAlarmInfo.m_uiInterval;
    stInput.iGapSec = stExpr.m_poPolicy ? stExpr.m_poPolicy->m_iGapSec : 0;
    stInput.uiSent = stExpr.m_uiSentTimes;
    stInput.bLastKnown = stExpr.m_bLastSendMonoSet;
    stInput.llLastMs = stExpr.m_llLastSendMonoMs;
    return stInput;
}

int64_t llAfterQuietHours(const SAlarmPolicy& stPolicy, int64_t llWallMs)
{
    if (!stPolicy.m_bQuiet) {
        return llWallMs;
    }
    // Floor division, so a negative time keeps a non-negative remainder: -1500 ms gives -2 s.
    const int64_t llSeconds = llWallMs >= 0 ? llWallMs / 1000 : (llWallMs - 999) / 1000;
    const time_t tSeconds = static_cast<time_t>(llSeconds);
    struct tm stLocal;
    if (localtime_r(&tSeconds, &stLocal) == nullptr) {
        return llWallMs;
    }
    // The clamp keeps a leap second (tm_sec 60) inside the day.
    const int iSecondOfDay = std::min((stLocal.tm_hour * 60 + stLocal.tm_min) * 60 + stLocal.tm_sec, 86399);
    if (!bInQuietWindow(stPolicy, iSecondOfDay / 60)) {
        return llWallMs;
    }
    // The sub-second part in microseconds: 1500 ms gives 500000.
    const int iMicros = static_cast<int>(llWallMs - llSeconds * 1000) * 1000;
    return llWallMs + llMsToQuietEnd(stPolicy, iSecondOfDay, iMicros);
}

}  // namespace alarm_manager
}  // namespace velmora
