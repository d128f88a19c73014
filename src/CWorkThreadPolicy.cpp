// The worker's opt-in alarm policies: hold time, clear condition, recovery
// message, minimum gap and quiet hours. Only alarms that have a policy come
// here; the others never touch this file's code.
//
// An episode of a compound condition starts when the condition has been true
// for the hold time (at once without a hold) and ends when the clear
// condition is true (without one: when the condition evaluates to 0). Every
// SMS the alarm's own rules would send goes through m_vPolicyWant, which
// sends at once unless the gap or the quiet hours forbid it; then one send is
// kept pending and goes out, with the values of that moment, as soon as they
// allow it (an alarm send only while its episode is still on).
#include <algorithm>
#include <cstdio>
#include <ctime>

#include "AlarmLog.h"
#include "AlarmPolicy.h"
#include "CExprUtil.h"
#include "CWorkThread.h"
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
    if (localtime_r(&tSeconds, &stLocal) == nullptr) {
        iSecondOfDay = 0;
        iMicros = 0;
        return;
    }
    iSecondOfDay = (stLocal.tm_hour * 60 + stLocal.tm_min) * 60 + stLocal.tm_sec;
    if (iSecondOfDay >= SECONDS_PER_DAY) {
        iSecondOfDay = SECONDS_PER_DAY - 1;  // a leap second
    }
    iMicros = static_cast<int>(tWallUs % USEC_PER_SEC);
}

}  // namespace

void CWorkThread::m_vSetupPolicy(int n, unsigned int uiIndex)
{
    std::map<unsigned int, _SExprInfo>::iterator itExpr = m_mapExprInfo.find(uiIndex);
    if (itExpr == m_mapExprInfo.end()) {
        return;
    }
    _SExprInfo& stExpr = itExpr->second;
    const bool bChangeAlarm = stExpr.m_vecExprToken.size() == 1;
    std::shared_ptr<SAlarmPolicy> poPolicy(new SAlarmPolicy);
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
    if (poPolicy->bAny()) {
        m_vAttachPolicy(uiIndex, poPolicy);
    }
}

void CWorkThread::m_vAttachPolicy(unsigned int uiIndex, const std::shared_ptr<SAlarmPolicy>& poPolicy)
{
    _SExprInfo& stExpr = m_mapExprInfo[uiIndex];
    for (const ExprToken& oToken : poPolicy->m_vecClear) {
        if (oToken.second == ETokenVariable) {
            m_mapRegInfo[usRegAddrFromText(oToken.first.c_str())].m_setExprIndex.insert(uiIndex);
        }
    }
    stExpr.m_poPolicy = poPolicy;
    m_vecPolicyIndex.push_back(uiIndex);
    AM_LOG_INFO("alarm event(%s) policies: hold %d s, clear %s, recover %s, gap %d s, quiet %s \n",
                stExpr.m_stAlarmInfo.m_szName, poPolicy->m_iHoldSec,
                poPolicy->m_strClear.empty() ? "-" : poPolicy->m_strClear.c_str(),
                poPolicy->m_strRecover.empty() ? "-" : "set", poPolicy->m_iGapSec, poPolicy->m_bQuiet ? "set" : "-");
}

// At the start of a run: an episode the store's count says has sent goes on
// (so a clear condition still ends it, with its recovery), and the last send
// the store holds, as the worker's start placed it on the monotonic clock
// (the end of its second; a time ahead of the clock counts as now), starts
// the gap.
void CWorkThread::m_vPolicyRestart()
{
    const int64_t llNowMs = m_poEnv->llMonoMs();
    for (unsigned int uiIndex : m_vecPolicyIndex) {
        _SExprInfo& stExpr = m_mapExprInfo[uiIndex];
        SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
        if (stExpr.m_uiSentTimes != 0 && stExpr.m_vecExprToken.size() >= 2) {
            stPolicy.m_bOn = true;
            stPolicy.m_bSentInEpisode = true;
        }
        if (stExpr.m_bLastSendMonoSet && llNowMs - stExpr.m_llLastSendMonoMs < POLICY_SECONDS_MAX * 1000LL) {
            stPolicy.m_bHaveLastSms = true;
            stPolicy.m_llLastSmsMs = stExpr.m_llLastSendMonoMs;
        }
    }
}

// Whether the gap and the quiet hours allow an SMS now; when not, llWaitMs
// is the time until they may.
bool CWorkThread::m_bPolicyGateOpen(const SAlarmPolicy& stPolicy, int64_t llNowMs, int64_t& llWaitMs)
{
    llWaitMs = 0;
    if (stPolicy.m_iGapSec > 0 && stPolicy.m_bHaveLastSms) {
        int64_t llGapLeft = stPolicy.m_llLastSmsMs + stPolicy.m_iGapSec * 1000LL - llNowMs;
        llWaitMs = llGapLeft > 0 ? llGapLeft : 0;
    }
    if (stPolicy.m_bQuiet) {
        int iSecondOfDay = 0;
        int iMicros = 0;
        vLocalTimeOfDay(m_poEnv->tWallNow(), iSecondOfDay, iMicros);
        if (bInQuietWindow(stPolicy, iSecondOfDay / 60)) {
            int64_t llQuietLeft = llMsToQuietEnd(stPolicy, iSecondOfDay, iMicros);
            llWaitMs = std::max<int64_t>(llWaitMs, llQuietLeft > 0 ? llQuietLeft : 1);
        }
    }
    return llWaitMs == 0;
}

void CWorkThread::m_vPolicySend(_SExprInfo& stExpr, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    const EPolicyPending eKind = stPolicy.m_ePending;
    stPolicy.m_ePending = EPolicyPendingNone;
    _SAlarmInfo& stAlarm = stExpr.m_stAlarmInfo;
    if (eKind == EPolicyPendingRecover) {
        _SAlarmInfo stRecover(stAlarm);
        vCopyField(stRecover.m_szContent, stPolicy.m_strRecover.c_str());
        if (m_iAlarmEventTriggerCallback(stRecover) != AM_SUCCESS) {
            AM_LOG_ERROR("alarm event(%s) recovery message send failed \n", stAlarm.m_szName);
            return;
        }
        AM_LOG_INFO("alarm event(%s) recovery message sent \n", stAlarm.m_szName);
    } else {
        if (m_iAlarmEventTriggerCallback(stAlarm) != AM_SUCCESS) {
            AM_LOG_TRACE("alarm event(%s) index %d send failed\n", stAlarm.m_szName, stExpr.m_uiSentTimes);
            return;
        }
        m_vRecordSend(stExpr, ullCurTime);
        stPolicy.m_bSentInEpisode = true;
    }
    stPolicy.m_bHaveLastSms = true;
    stPolicy.m_llLastSmsMs = m_poEnv->llMonoMs();
}

void CWorkThread::m_vPolicyWant(_SExprInfo& stExpr, int ePending, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    if (stPolicy.m_ePending == EPolicyPendingNone || ePending == EPolicyPendingAlarm) {
        stPolicy.m_ePending = static_cast<EPolicyPending>(ePending);
    }
    int64_t llWaitMs = 0;
    if (m_bPolicyGateOpen(stPolicy, m_poEnv->llMonoMs(), llWaitMs)) {
        m_vPolicySend(stExpr, ullCurTime);
        return;
    }
    AM_LOG_DEBUG("alarm event(%s) %s held back for %lld ms by its gap or quiet hours \n",
                 stExpr.m_stAlarmInfo.m_szName, ePending == EPolicyPendingRecover ? "recovery" : "send",
                 static_cast<long long>(llWaitMs));
}

void CWorkThread::m_vPolicyStartEpisode(_SExprInfo& stExpr, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    stPolicy.m_bOn = true;
    stPolicy.m_bSentInEpisode = false;
    stPolicy.m_llTrueSinceMs = -1;
    m_vPolicyWant(stExpr, EPolicyPendingAlarm, ullCurTime);
}

void CWorkThread::m_vPolicyEndEpisode(_SExprInfo& stExpr, unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    const bool bSent = stPolicy.m_bSentInEpisode;
    stPolicy.m_bOn = false;
    stPolicy.m_bSentInEpisode = false;
    stPolicy.m_llTrueSinceMs = -1;
    if (stPolicy.m_ePending == EPolicyPendingAlarm) {
        stPolicy.m_ePending = EPolicyPendingNone;  // nothing to tell about an episode that is over
    }
    if (stExpr.m_uiSentTimes != 0) {
        stExpr.m_uiSentTimes = 0;
        m_vUpdateTriggerStore(stExpr);
    }
    AM_LOG_INFO("alarm event(%s) episode ended \n", stExpr.m_stAlarmInfo.m_szName);
    if (bSent && !stPolicy.m_strRecover.empty()) {
        m_vPolicyWant(stExpr, EPolicyPendingRecover, ullCurTime);
    }
}

void CWorkThread::m_vPolicyChange(_SExprInfo& stExpr, size_t uTokens, int iRc, int iCalcResult, bool bFirstCycle,
                                  unsigned long long ullCurTime)
{
    SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
    const _SAlarmInfo& stAlarm = stExpr.m_stAlarmInfo;
    if (uTokens == 1) {
        // A change alarm keeps its rule; the gap and quiet hours only delay.
        if (!bFirstCycle && ((stAlarm.m_uiMaxRetryTimes == 0 && stAlarm.m_uiInterval == 0) ||
                             stExpr.m_uiSentTimes < stAlarm.m_uiMaxRetryTimes)) {
            m_vPolicyWant(stExpr, EPolicyPendingAlarm, ullCurTime);
        }
        return;
    }
    if (iRc != 0) {
        return;  // a failed evaluation neither ends nor starts anything
    }
    if (stPolicy.m_bOn) {
        bool bEnds = iCalcResult == 0;
        if (!stPolicy.m_strClear.empty()) {
            int iClear = 0;
            bEnds = CExprUtil::m_iCalcExpr(stPolicy.m_vecClear, m_mapRegInfo, iClear) == 0 && iClear != 0;
        }
        if (bEnds) {
            m_vPolicyEndEpisode(stExpr, ullCurTime);
        } else if (iCalcResult != 0 &&
                   (stExpr.m_uiSentTimes == 0 || stExpr.m_uiSentTimes < stAlarm.m_uiMaxRetryTimes)) {
            m_vPolicyWant(stExpr, EPolicyPendingAlarm, ullCurTime);
        }
        return;
    }
    if (iCalcResult == 0) {
        stPolicy.m_llTrueSinceMs = -1;
        return;
    }
    const int64_t llNowMs = m_poEnv->llMonoMs();
    if (stPolicy.m_llTrueSinceMs < 0) {
        stPolicy.m_llTrueSinceMs = llNowMs;
    }
    if (llNowMs - stPolicy.m_llTrueSinceMs >= stPolicy.m_iHoldSec * 1000LL) {
        m_vPolicyStartEpisode(stExpr, ullCurTime);
    }
}

void CWorkThread::m_vPolicyTick(unsigned long long ullCurTime)
{
    const int64_t llNowMs = m_poEnv->llMonoMs();
    for (unsigned int uiIndex : m_vecPolicyIndex) {
        _SExprInfo& stExpr = m_mapExprInfo[uiIndex];
        SAlarmPolicy& stPolicy = *stExpr.m_poPolicy;
        if (!stPolicy.m_bOn && stPolicy.m_llTrueSinceMs >= 0 &&
            llNowMs - stPolicy.m_llTrueSinceMs >= stPolicy.m_iHoldSec * 1000LL) {
            m_vPolicyStartEpisode(stExpr, ullCurTime);
            continue;
        }
        int64_t llWaitMs = 0;
        if (stPolicy.m_ePending != EPolicyPendingNone && m_bPolicyGateOpen(stPolicy, llNowMs, llWaitMs)) {
            m_vPolicySend(stExpr, ullCurTime);
        }
    }
}

int CWorkThread::m_iPolicyWaitLimit()
{
    const int64_t llNowMs = m_poEnv->llMonoMs();
    int64_t llLimit = SUBSCRIBE_WAIT_LIMIT;
    for (unsigned int uiIndex : m_vecPolicyIndex) {
        const SAlarmPolicy& stPolicy = *m_mapExprInfo[uiIndex].m_poPolicy;
        int64_t llWaitMs = 0;
        if (!stPolicy.m_bOn && stPolicy.m_llTrueSinceMs >= 0) {
            llWaitMs = stPolicy.m_llTrueSinceMs + stPolicy.m_iHoldSec * 1000LL - llNowMs;
        } else if (stPolicy.m_ePending == EPolicyPendingNone || m_bPolicyGateOpen(stPolicy, llNowMs, llWaitMs)) {
            continue;
        }
        llLimit = std::min(llLimit, std::max<int64_t>(llWaitMs, 1));
    }
    return static_cast<int>(llLimit);
}

}  // namespace alarm_manager
}  // namespace velmora
