// The policy engine: see CPolicyEngine.h.
// These lines were written by the worker's policy code before it had a unit
// of its own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThreadPolicy.cpp"

#include "CPolicyEngine.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "AlarmLog.h"
#include "config_api.h"

namespace velmora {
namespace alarm_manager {

namespace {

const int64_t USEC_PER_SEC = 1000000;
const int SECONDS_PER_DAY = 86400;

// Local second of the day and the microseconds of a wall-clock reading.
void vLocalTimeOfDay(int64_t tWallUs, int& iSecondOfDay, int& iMicros)
{
    time_t tSeconds = static_cast<time_t>(tWallUs / USEC_PER_SEC);
    struct tm stLocal;
    // If the conversion fails, the time counts as midnight.
    if (localtime_r(&tSeconds, &stLocal) == nullptr) {
        iSecondOfDay = 0;
        iMicros = 0;
        return;
    }
    // Example: 13:05:07 gives (13*60+5)*60+7 = 47107.
    iSecondOfDay = (stLocal.tm_hour * 60 + stLocal.tm_min) * 60 + stLocal.tm_sec;
    if (iSecondOfDay >= SECONDS_PER_DAY) {
        iSecondOfDay = SECONDS_PER_DAY - 1;  // a leap second
    }
    iMicros = static_cast<int>(tWallUs % USEC_PER_SEC);
}

}  // namespace

std::shared_ptr<SAlarmPolicy> CPolicyEngine::m_poReadKeys(int n, const _SExprInfo& stExpr)
{
    // bParsePolicyValue is told whether this is a change alarm, which has a single token.
    const bool bChangeAlarm = stExpr.m_vecExprToken.size() == 1;
    std::shared_ptr<SAlarmPolicy> poPolicy(new SAlarmPolicy);
    // Each key is read as alarmN.KEY, so for n 4 the keys are alarm4.KEY; a value that does not
    // parse is logged and skipped, and the other keys still apply.
    for (const char* pcKey : kPolicyKeys) {
        char szKey[48];
        snprintf(szKey, sizeof(szKey), "alarm%d.%s", n, pcKey);
        const char* pcValue = config_get(szKey);
        if (pcValue == nullptr) {
            continue;
        }
        std::string strReason;
        if (!bParsePolicyValue(pcKey, pcValue, bChangeAlarm, *poPolicy, strReason)) {
            AM_LOG_ERROR("%s: %s (%s), alarm event(%s) runs without this policy \n", szKey, strReason.c_str(),
                         pcValue, stExpr.m_stAlarmInfo.m_szName);
        }
    }
    // Null when no key set anything, so the caller attaches no policy.
    return poPolicy->bAny() ? poPolicy : nullptr;
}

void CPolicyEngine::m_vAttach(unsigned int uiIndex, _SExprInfo& stExpr, const std::shared_ptr<SAlarmPolicy>& poPolicy)
{
    stExpr.m_poPolicy = poPolicy;
    // Keeps a raw pointer, so stExpr must outlive this list.
    m_vecAlarms.push_back(std::make_pair(uiIndex, &stExpr));
    AM_LOG_INFO("alarm event(%s) policies: hold %d s, clear %s, recover %s, gap %d s, quiet %s \n",
                stExpr.m_stAlarmInfo.m_szName, poPolicy->m_iHoldSec,
                poPolicy->m_strClear.empty() ? "-" : poPolicy->m_strClear.c_str(),
                poPolicy->m_strRecover.empty() ? "-" : "set", poPolicy->m_iGapSec, poPolicy->m_bQuiet ? "set" : "-");
}

std::vector<unsigned int> CPolicyEngine::m_vecIndex() const
{
    std::vector<unsigned int> vecIndex;
    for (const auto& prAlarm : m_vecAlarms) {
        vecIndex.push_back(prAlarm.first);
    }
    return vecIndex;
}

// At the start of a run: an episode the store's count says has sent goes on
// (so a clear condition still ends it, with its recovery), and the last send
// the store holds, as the worker's start placed it on the monotonic clock
// (the end of its second; a time ahead of the clock counts as now), starts
// the gap.
void CPolicyEngine::m_vRestart()
{
    for (const auto& prAlarm : m_vecAlarms) {
        m_vRestart(*prAlarm.second);
    }
}

void CPolicyEngine::m_vRestart(_SExprInfo& stExpr)
{
    const int64_t llNowMs = m_oHost.m_oPolicyClock().llMonoMs();
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    // Only a condition alarm, with two or more tokens, resumes an episode from the stored count.
    if (stExpr.m_uiSentTimes != 0 && stExpr.m_vecExprToken.size() >= 2) {
        stPolicy.m_bOn = true;
        stPolicy.m_bSentInEpisode = true;
    }
    // A last send that is POLICY_SECONDS_MAX seconds old or older is not kept.
    if (stExpr.m_bLastSendMonoSet && llNowMs - stExpr.m_llLastSendMonoMs < POLICY_SECONDS_MAX * 1000LL) {
        stPolicy.m_bHaveLastSms = true;
        stPolicy.m_llLastSmsMs = stExpr.m_llLastSendMonoMs;
    }
}

// Whether the gap and the quiet hours allow an SMS now; when not, llWaitMs
// is the time until they may.
bool CPolicyEngine::m_bGateOpen(const SAlarmPolicy& stPolicy, int64_t llNowMs, int64_t& llWaitMs)
{
    llWaitMs = 0;
    // Example: gap 300 s, last SMS at 1,000,000 ms, now 1,120,000 ms: 180,000 ms left.
    if (stPolicy.m_iGapSec > 0 && stPolicy.m_bHaveLastSms) {
        int64_t llGapLeft = stPolicy.m_llLastSmsMs + stPolicy.m_iGapSec * 1000LL - llNowMs;
        llWaitMs = llGapLeft > 0 ? llGapLeft : 0;
    }
    if (stPolicy.m_bQuiet) {
        int iSecondOfDay = 0;
        int iMicros = 0;
        vLocalTimeOfDay(m_oHost.m_oPolicyClock().tWallNow(), iSecondOfDay, iMicros);
        // The window is checked by minute of the day, while the time left is measured to the
        // microsecond.
        if (bInQuietWindow(stPolicy, iSecondOfDay / 60)) {
            int64_t llQuietLeft = llMsToQuietEnd(stPolicy, iSecondOfDay, iMicros);
            // The longer of the gap and the quiet wait wins, and it is at least 1 ms inside the
            // window so the gate reads as closed.
            llWaitMs = std::max<int64_t>(llWaitMs, llQuietLeft > 0 ? llQuietLeft : 1);
        }
    }
    return llWaitMs == 0;
}

void CPolicyEngine::m_vSend(_SExprInfo& stExpr, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    // Pending is cleared before sending, so m_vTick does not retry a failed send; only a later
    // m_vWant sets it again.
    const EPolicyPending eKind = stPolicy.m_ePending;
    stPolicy.m_ePending = EPolicyPendingNone;
    _SAlarmInfo& stAlarm = stExpr.m_stAlarmInfo;
    if (eKind == EPolicyPendingRecover) {
        // A recovery goes out as a copy of the alarm with its content replaced, leaving the
        // alarm's own text untouched.
        _SAlarmInfo stRecover(stAlarm);
        vCopyField(stRecover.m_szContent, stPolicy.m_strRecover.c_str());
        if (m_oHost.m_iPolicySend(stExpr, stRecover, true) != AM_SUCCESS) {
            AM_LOG_ERROR("alarm event(%s) recovery message send failed \n", stAlarm.m_szName);
            return;
        }
        AM_LOG_INFO("alarm event(%s) recovery message sent \n", stAlarm.m_szName);
    } else {
        if (m_oHost.m_iPolicySend(stExpr, stAlarm, false) != AM_SUCCESS) {
            AM_LOG_TRACE("alarm event(%s) index %d send failed\n", stAlarm.m_szName, stExpr.m_uiSentTimes);
            return;
        }
        // Only an alarm send counts toward the retries and marks the episode as sent; a recovery
        // does neither.
        m_oHost.m_vPolicyCountSend(stExpr, ullCurTime);
        stPolicy.m_bSentInEpisode = true;
    }
    // Both kinds restart the gap, measured on the monotonic clock.
    stPolicy.m_bHaveLastSms = true;
    stPolicy.m_llLastSmsMs = m_oHost.m_oPolicyClock().llMonoMs();
}

void CPolicyEngine::m_vWant(_SExprInfo& stExpr, EPolicyPending ePending, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    // An alarm replaces a pending recovery, but a recovery never replaces a pending alarm.
    if (stPolicy.m_ePending == EPolicyPendingNone || ePending == EPolicyPendingAlarm) {
        stPolicy.m_ePending = ePending;
    }
    int64_t llWaitMs = 0;
    if (m_bGateOpen(stPolicy, m_oHost.m_oPolicyClock().llMonoMs(), llWaitMs)) {
        m_vSend(stExpr, ullCurTime);
        return;
    }
    AM_LOG_DEBUG("alarm event(%s) %s held back for %lld ms by its gap or quiet hours \n",
                 stExpr.m_stAlarmInfo.m_szName, ePending == EPolicyPendingRecover ? "recovery" : "send",
                 static_cast<long long>(llWaitMs));
}

void CPolicyEngine::m_vStartEpisode(_SExprInfo& stExpr, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    stPolicy.m_bOn = true;
    stPolicy.m_bSentInEpisode = false;
    // -1 marks the hold timer as not running.
    stPolicy.m_llTrueSinceMs = -1;
    m_vWant(stExpr, EPolicyPendingAlarm, ullCurTime);
}

void CPolicyEngine::m_vEndEpisode(_SExprInfo& stExpr, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    const bool bSent = stPolicy.m_bSentInEpisode;
    stPolicy.m_bOn = false;
    stPolicy.m_bSentInEpisode = false;
    stPolicy.m_llTrueSinceMs = -1;
    if (stPolicy.m_ePending == EPolicyPendingAlarm) {
        stPolicy.m_ePending = EPolicyPendingNone;  // nothing to tell about an episode that is over
    }
    // The store is written only when there was a count to reset.
    if (stExpr.m_uiSentTimes != 0) {
        stExpr.m_uiSentTimes = 0;
        m_oHost.m_vPolicyStoreCount(stExpr);
    }
    AM_LOG_INFO("alarm event(%s) episode ended \n", stExpr.m_stAlarmInfo.m_szName);
    // A recovery is wanted only when the episode actually sent an alarm and a recovery text is
    // set.
    if (bSent && !stPolicy.m_strRecover.empty()) {
        m_vWant(stExpr, EPolicyPendingRecover, ullCurTime);
    }
}

void CPolicyEngine::m_vChange(_SExprInfo& stExpr, size_t uTokens, int iRc, int iCalcResult, bool bFirstCycle,
                             unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    const _SAlarmInfo& stAlarm = stExpr.m_stAlarmInfo;
    if (uTokens == 1) {
        // A change alarm keeps its rule; the gap and quiet hours only delay.
        if (!bFirstCycle && ((stAlarm.m_uiMaxRetryTimes == 0 && stAlarm.m_uiInterval == 0) ||
                             stExpr.m_uiSentTimes < stAlarm.m_uiMaxRetryTimes)) {
            m_vWant(stExpr, EPolicyPendingAlarm, ullCurTime);
        }
        return;
    }
    if (iRc != 0) {
        return;  // a failed evaluation neither ends nor starts anything
    }
    if (stPolicy.m_bOn) {
        // Without a clear expression, the episode ends when the condition turns false. With one,
        // it ends only when that expression evaluates without error to non-zero.
        bool bEnds = iCalcResult == 0;
        if (!stPolicy.m_strClear.empty()) {
            int iClear = 0;
            bEnds = m_oHost.m_iPolicyCalcClear(stPolicy.m_vecClear, iClear) == 0 && iClear != 0;
        }
        if (bEnds) {
            m_vEndEpisode(stExpr, ullCurTime);
        } else if (iCalcResult != 0 &&
                   (stExpr.m_uiSentTimes == 0 || stExpr.m_uiSentTimes < stAlarm.m_uiMaxRetryTimes)) {
            m_vWant(stExpr, EPolicyPendingAlarm, ullCurTime);
        }
        return;
    }
    if (iCalcResult == 0) {
        // A false reading resets the hold, so the condition must stay true without a break.
        stPolicy.m_llTrueSinceMs = -1;
        return;
    }
    const int64_t llNowMs = m_oHost.m_oPolicyClock().llMonoMs();
    if (stPolicy.m_llTrueSinceMs < 0) {
        stPolicy.m_llTrueSinceMs = llNowMs;
    }
    // Example: hold 30 s, true since 10,000 ms: the episode starts at the first check at or after
    // 40,000 ms; a hold of 0 starts it at once.
    if (llNowMs - stPolicy.m_llTrueSinceMs >= stPolicy.m_iHoldSec * 1000LL) {
        m_vStartEpisode(stExpr, ullCurTime);
    }
}

void CPolicyEngine::m_vTick(unsigned long long ullCurTime)
{
    const int64_t llNowMs = m_oHost.m_oPolicyClock().llMonoMs();
    for (const auto& prAlarm : m_vecAlarms) {
        _SExprInfo& stExpr = *prAlarm.second;
        SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
        // A hold can run out between evaluations; the tick starts the episode then instead of
        // waiting for the next evaluation.
        if (!stPolicy.m_bOn && stPolicy.m_llTrueSinceMs >= 0 &&
            llNowMs - stPolicy.m_llTrueSinceMs >= stPolicy.m_iHoldSec * 1000LL) {
            m_vStartEpisode(stExpr, ullCurTime);
            continue;
        }
        int64_t llWaitMs = 0;
        // A held-back send goes out on the first tick after its gate opens.
        if (stPolicy.m_ePending != EPolicyPendingNone && m_bGateOpen(stPolicy, llNowMs, llWaitMs)) {
            m_vSend(stExpr, ullCurTime);
        }
    }
}

bool CPolicyEngine::m_bIdle() const
{
    for (const auto& prAlarm : m_vecAlarms) {
        const SAlarmPolicy& stPolicy = *prAlarm.second->m_poPolicy;
        // The engine is busy while a hold timer runs or a send is pending, since either needs a
        // later tick.
        if ((!stPolicy.m_bOn && stPolicy.m_llTrueSinceMs >= 0) || stPolicy.m_ePending != EPolicyPendingNone) {
            return false;
        }
    }
    return true;
}

int CPolicyEngine::m_iWaitLimit()
{
    const int64_t llNowMs = m_oHost.m_oPolicyClock().llMonoMs();
    // Starts from SUBSCRIBE_WAIT_LIMIT and lowers it to the nearest hold end or gate opening.
    int64_t llLimit = SUBSCRIBE_WAIT_LIMIT;
    for (const auto& prAlarm : m_vecAlarms) {
        const SAlarmPolicy& stPolicy = *prAlarm.second->m_poPolicy;
        int64_t llWaitMs = 0;
        if (!stPolicy.m_bOn && stPolicy.m_llTrueSinceMs >= 0) {
            llWaitMs = stPolicy.m_llTrueSinceMs + stPolicy.m_iHoldSec * 1000LL - llNowMs;
        } else if (stPolicy.m_ePending == EPolicyPendingNone || m_bGateOpen(stPolicy, llNowMs, llWaitMs)) {
            continue;
        }
        // A hold already past its end gives 1 ms rather than zero or a negative wait.
        llLimit = std::min(llLimit, std::max<int64_t>(llWaitMs, 1));
    }
    return static_cast<int>(llLimit);
}

}  // namespace alarm_manager
}  // namespace velmora
