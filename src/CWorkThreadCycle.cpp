// The worker's processing cycle: fetch register values, merge them, evaluate
// the conditions of changed registers, send, and repeat due alarms.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AlarmLog.h"
#include "AlarmRepeat.h"
#include "CExprUtil.h"
#include "CWorkThread.h"
#include "service_notify.h"
#include "text_number.h"

namespace velmora {
namespace alarm_manager {

namespace {

// While the register service cannot be read at all, the first read is
// retried after this pause instead of at once.
const int FIRST_READ_RETRY_MS = 1000;
const int STOP_POLL_MS = 20;

const int64_t USEC_PER_SEC = 1000000;

// The wait for register changes when no policy deadline is nearer:
// SUBSCRIBE_WAIT_LIMIT, or RMS_WAIT_MS when that is a shorter whole number of
// milliseconds (tests and demos make the idle cycles quick with it). It
// never changes a policy's shorter wait.
int iIdleWaitMs()
{
    int64_t llEnv = 0;
    if (velmora::number::bParseWholeNumber(getenv("RMS_WAIT_MS"), velmora::number::ENumberDigits, 0, INT_MAX,
                                           llEnv) &&
        llEnv < SUBSCRIBE_WAIT_LIMIT) {
        return static_cast<int>(llEnv);
    }
    return SUBSCRIBE_WAIT_LIMIT;
}

}  // namespace

void CWorkThread::m_vPauseUnlessStopped(int iMs)
{
    const int64_t llDeadline = m_poEnv->llMonoMs() + iMs;
    for (int64_t llLeft = iMs; llLeft > 0 && !m_bStop && !m_bReloadAsked; llLeft = llDeadline - m_poEnv->llMonoMs()) {
        m_poEnv->vSleepMs(static_cast<int>(llLeft < STOP_POLL_MS ? llLeft : STOP_POLL_MS));
    }
}

int CWorkThread::m_iFetchRegisters(bool bFirstCycle, unsigned short* pusRegAddrBuf, unsigned short& usRegNum,
                                   unsigned char* pucRegValueBuf, int iWaitLimit)
{
    memset(pucRegValueBuf, 0, 2u * m_usRegNum);
    usRegNum = m_usRegNum;
    memcpy(pusRegAddrBuf, m_pusRegAddrBuf, sizeof(unsigned short) * m_usRegNum);
    if (bFirstCycle) {
        return m_poEnv->iGetValueWithReg(pusRegAddrBuf, usRegNum, pucRegValueBuf, usRegNum);
    }
    unsigned short usMaxRegNum = m_usRegNum;
    int iSubHandle = m_poEnv->iCreatSubHandleWithReg(pusRegAddrBuf, usRegNum);
    int iResult = m_poEnv->iSubscribeWithReg(iSubHandle, pusRegAddrBuf, &usRegNum, pucRegValueBuf, &usMaxRegNum,
                                             iWaitLimit);
    m_poEnv->vCloseSubHandle(iSubHandle);
    if (iResult == 0 && usRegNum > m_usRegNum) {
        // The buffers hold m_usRegNum registers; never read past them.
        AM_LOG_ERROR("register service delivered %d registers, more than the %d asked for \n", usRegNum,
                     m_usRegNum);
        usRegNum = m_usRegNum;
    }
    return iResult;
}

int CWorkThread::m_iGetCalcExprIndex(unsigned short* pusRegAddrBuf, unsigned char* pucRegValueBuf,
                                     unsigned short usRegNum, std::set<unsigned int>& setCalcExprIndex)
{
    setCalcExprIndex.clear();
    if (pusRegAddrBuf == nullptr || pucRegValueBuf == nullptr || usRegNum == 0) {
        AM_LOG_ERROR("invalid parameters \n");
        return AM_EGENERAL;
    }
    for (unsigned short i = 0; i < usRegNum; ++i) {
        std::map<unsigned short, _SRegInfo>::iterator itReg = m_mapRegInfo.find(pusRegAddrBuf[i]);
        if (itReg == m_mapRegInfo.end()) {
            AM_LOG_ERROR("fail to find register addr(%d) in map \n", pusRegAddrBuf[i]);
            continue;
        }
        uint16_t usValue = 0;
        memcpy(&usValue, pucRegValueBuf + 2u * i, sizeof(usValue));  // host byte order
        if (itReg->second.m_iRegValue == static_cast<int>(usValue)) {
            continue;
        }
        setCalcExprIndex.insert(itReg->second.m_setExprIndex.begin(), itReg->second.m_setExprIndex.end());
        itReg->second.m_iRegValue = usValue;
    }
    return AM_SUCCESS;
}

int64_t CWorkThread::m_llPlaceStoredSend(unsigned long long ullStored, int64_t tWallUs, int64_t llMonoMs)
{
    if (tWallUs < 0 || ullStored >= static_cast<unsigned long long>(tWallUs / USEC_PER_SEC)) {
        return llMonoMs;
    }
    // ullStored + 1 <= the current second here, so the send lies behind us.
    const int64_t llEndOfSecondUs = (static_cast<int64_t>(ullStored) + 1) * USEC_PER_SEC;
    return llMonoMs - (tWallUs - llEndOfSecondUs) / 1000;
}

void CWorkThread::m_vRecordSend(_SExprInfo& stExprInfo, unsigned long long ullCurTime)
{
    stExprInfo.m_uiSentTimes += 1;
    stExprInfo.m_ullLastSendTime = ullCurTime;
    stExprInfo.m_llLastSendMonoMs = m_poEnv->llMonoMs();
    stExprInfo.m_bLastSendMonoSet = true;
    stExprInfo.m_llPaceFromMonoMs = stExprInfo.m_llLastSendMonoMs;
    m_vUpdateTriggerStore(stExprInfo);
    AM_LOG_TRACE("alarm event(%s) has sent times(%d/%d) \n", stExprInfo.m_stAlarmInfo.m_szName,
                 stExprInfo.m_uiSentTimes, stExprInfo.m_stAlarmInfo.m_uiMaxRetryTimes);
}

void CWorkThread::m_vChangePass(unsigned int uiIndex, bool bFirstCycle, unsigned long long ullCurTime)
{
    std::map<unsigned int, _SExprInfo>::iterator itExpr = m_mapExprInfo.find(uiIndex);
    if (itExpr == m_mapExprInfo.end()) {
        AM_LOG_ERROR("\n fail to find expr index (%d) in map \n", uiIndex);
        return;
    }
    _SExprInfo& stExpr = itExpr->second;
    const _SAlarmInfo& stAlarm = stExpr.m_stAlarmInfo;
    int iCalcResult = 0;
    int iRc = m_iCalcCondition(stExpr, iCalcResult);
    stExpr.m_bConditionHeld = iRc == 0 && iCalcResult != 0;
    const size_t uTokens = stExpr.m_vecExprToken.size();
    if (stExpr.m_poPolicy) {
        m_oPolicies.m_vChange(stExpr, uTokens, iRc, iCalcResult, bFirstCycle, ullCurTime);
        return;
    }
    if (uTokens >= 2 && iRc == 0 && iCalcResult == 0 && stExpr.m_uiSentTimes != 0) {
        // The episode has ended. The store learns it too, so that a restart
        // neither repeats an ended episode nor holds back the next one.
        stExpr.m_uiSentTimes = 0;
        m_vUpdateTriggerStore(stExpr);
    }
    // A single-variable condition is a change alarm: the change itself decides.
    bool bRuleA = uTokens == 1 && !bFirstCycle &&
                  ((stAlarm.m_uiMaxRetryTimes == 0 && stAlarm.m_uiInterval == 0) ||
                   stExpr.m_uiSentTimes < stAlarm.m_uiMaxRetryTimes);
    bool bRuleB = uTokens >= 2 && iRc == 0 && iCalcResult != 0 &&
                  (stExpr.m_uiSentTimes == 0 || stExpr.m_uiSentTimes < stAlarm.m_uiMaxRetryTimes);
    if (!bRuleA && !bRuleB) {
        return;
    }
    if (m_iSendAlarm(stExpr, stExpr.m_stAlarmInfo, m_eCountedKind(stExpr)) != 0) {
        AM_LOG_TRACE("alarm event(%s) index %d send failed\n", stAlarm.m_szName, stExpr.m_uiSentTimes);
        return;
    }
    m_vRecordSend(stExpr, ullCurTime);
}

void CWorkThread::m_vResendPass(unsigned long long ullCurTime, bool bPaced)
{
    const int64_t llNowMs = m_poEnv->llMonoMs();
    for (std::map<unsigned int, _SExprInfo>::iterator it = m_mapExprInfo.begin(); it != m_mapExprInfo.end(); ++it) {
        _SExprInfo& stExpr = it->second;
        // The interval runs on the monotonic clock: a wall-clock step, back
        // or forward, neither brings a repeat forward nor holds it back. A
        // policy's gap and quiet hours are the policy engine's to apply.
        const SNextRepeat stNext = stNextRepeat(stWorkerRepeatInput(stExpr));
        if (stNext.eState != ERepeatComing || llNowMs < stNext.llDueMs) {
            continue;
        }
        // A pass run between deliveries repeats an alarm no sooner than an
        // idle service's timed-out subscription would have: one wait limit
        // after its previous send, never in the cycle that sent it.
        if (bPaced && llNowMs - stExpr.m_llPaceFromMonoMs < SUBSCRIBE_WAIT_LIMIT) {
            continue;
        }
        if (stExpr.m_poPolicy) {
            m_oPolicies.m_vWant(stExpr, EPolicyPendingAlarm, ullCurTime);
            continue;
        }
        if (m_iSendAlarm(stExpr, stExpr.m_stAlarmInfo, ESendRepeat) == 0) {
            m_vRecordSend(stExpr, ullCurTime);
        }
    }
}

int64_t CWorkThread::m_llNextDueMs() const
{
    if (!m_oPolicies.m_bIdle()) {
        return INT64_MIN;
    }
    int64_t llNextMs = INT64_MAX;
    for (const auto& oEntry : m_mapExprInfo) {
        const SNextRepeat stNext = stNextRepeat(stWorkerRepeatInput(oEntry.second));
        if (stNext.eState == ERepeatComing && stNext.llDueMs < llNextMs) {
            llNextMs = stNext.llDueMs;
        }
    }
    return llNextMs;
}

void CWorkThread::m_vNoteServiceState(int iFetchResult)
{
    if (m_bStop) {
        return;  // a fetch the stop interrupted says nothing about the service
    }
    std::string strCause;
    bool bDown = iFetchResult != 0 && m_poEnv->bRegisterServiceDown(strCause);
    if (bDown && !m_bServiceDown) {
        AM_LOG_ERROR("register service unreachable: %s \n", strCause.c_str());
    } else if (!bDown && m_bServiceDown) {
        AM_LOG_INFO("register service answers again \n");
    }
    m_bServiceDown = bDown;
    // A restarted service starts with registers nobody has set yet: the
    // client reads those as the values last seen and never delivers them,
    // so the restart itself changes nothing here.
    const unsigned long long ullInstance = m_poEnv->ullServiceInstance();
    if (ullInstance != 0 && m_ullServiceInstance != 0 && ullInstance != m_ullServiceInstance) {
        AM_LOG_INFO("register service restarted: registers it has not had since keep their last values \n");
    }
    if (ullInstance != 0) {
        m_ullServiceInstance = ullInstance;
    }
}

void CWorkThread::m_vStartRun(_SExprInfo& stExpr, int64_t llNowMs, int64_t tWallUs)
{
    stExpr.m_llPaceFromMonoMs = llNowMs;
    stExpr.m_bLastSendMonoSet = stExpr.m_ullLastSendTime != 0;
    stExpr.m_llLastSendMonoMs =
        stExpr.m_bLastSendMonoSet ? m_llPlaceStoredSend(stExpr.m_ullLastSendTime, tWallUs, llNowMs) : 0;
    if (stExpr.m_poPolicy) {
        m_oPolicies.m_vRestart(stExpr);
    }
}

void CWorkThread::m_vProcessVirtual()
{
    std::vector<unsigned short> vecRegAddr(m_usRegNum);
    std::vector<unsigned char> vecRegValue(2u * m_usRegNum);
    std::set<unsigned int> setCalcExprIndex;
    bool bFirstCycle = true;
    // Nothing is repeated between deliveries before a first subscription
    // could have timed out. A send from before the start is placed on the
    // monotonic clock once, here; from now on only that clock measures.
    const int64_t llStartMs = m_poEnv->llMonoMs();
    const int64_t tStartWallUs = m_poEnv->tWallNow();
    m_setFresh.clear();
    for (auto& oEntry : m_mapExprInfo) {
        m_vStartRun(oEntry.second, llStartMs, tStartWallUs);
        m_setFresh.insert(oEntry.first);
    }
    m_vPublishAlarmSet();
    const int iIdleMs = iIdleWaitMs();

    while (!m_bStop) {
        if (m_bReloadAsked.exchange(false)) {
            m_vReload();
            m_vPublishAlarmSet();
            velmora::service::bNotify("READY=1");
            vecRegAddr.resize(m_usRegNum);
            vecRegValue.resize(2u * m_usRegNum);
            bFirstCycle = true;  // a full read: changes during the reload, and the new alarms' first values
        }
        m_oWatchdog.vPing(m_poEnv->llMonoMs());
        unsigned short usRegNum = 0;
        // A policy deadline (end of a hold, a gap or quiet hours) shortens
        // the wait; a repeat after such a shorter wait is paced as one
        // between deliveries.
        const int iPolicyMs = m_oPolicies.m_bEmpty() ? SUBSCRIBE_WAIT_LIMIT : m_oPolicies.m_iWaitLimit();
        const bool bShortWait = iPolicyMs < iIdleMs;
        const int iWaitLimit = bShortWait ? iPolicyMs : iIdleMs;
        const int64_t llWaitFromMs = m_poEnv->llMonoMs();
        int iResult =
            m_iFetchRegisters(bFirstCycle, vecRegAddr.data(), usRegNum, vecRegValue.data(), iWaitLimit);
        if (m_bReloadAsked) {
            continue;  // the reload ended the wait; the full read after it sees what this one brought
        }
        if (iResult != 0 && !bFirstCycle && !m_bStop && m_poEnv->llMonoMs() - llWaitFromMs < iWaitLimit) {
            // Only an interrupt ends a wait that delivers nothing before its
            // limit: a reload's that came while no wait was under way (the
            // reload has run since). It says nothing of the service, and
            // nothing fell due.
            continue;
        }
        unsigned long long ullCurTime = static_cast<unsigned long long>(m_poEnv->tWallNow() / USEC_PER_SEC);
        m_vNoteServiceState(iResult);
        if (iResult != 0) {
            if (!m_oPolicies.m_bEmpty()) {
                m_oPolicies.m_vTick(ullCurTime);
            }
            m_vResendPass(ullCurTime, bShortWait);
            m_vPublishStates();
            if (bFirstCycle) {
                m_vPauseUnlessStopped(FIRST_READ_RETRY_MS);
            }
            continue;
        }
        if (m_iGetCalcExprIndex(vecRegAddr.data(), vecRegValue.data(), usRegNum, setCalcExprIndex) != 0) {
            continue;
        }
        AM_LOG_TRACE("update subscribe register values to map\r\n");
        AM_LOG_TRACE("pusRegAddrBuf[0]:%d,usRegNum:%d,pucRegValueBuf[0,1]:0x%02x,0x%02x \r\n", vecRegAddr[0], usRegNum,
                     vecRegValue[0], vecRegValue[1]);
        if (bFirstCycle) {
            m_vAddFreshAlarms(setCalcExprIndex);
        }
        for (std::set<unsigned int>::const_iterator it = setCalcExprIndex.begin(); it != setCalcExprIndex.end(); ++it) {
            m_vChangePass(*it, bFirstCycle && m_setFresh.count(*it) != 0, ullCurTime);
        }
        bFirstCycle = false;
        m_setFresh.clear();
        if (!m_oPolicies.m_bEmpty()) {
            m_oPolicies.m_vTick(ullCurTime);
        }
        // Repeats are due by interval even while registers keep changing and
        // no subscription ever times out.
        m_vResendPass(ullCurTime, true);
        m_vPublishStates();
    }
}

void CWorkThread::m_vAddFreshAlarms(std::set<unsigned int>& setCalcExprIndex) const
{
    // A fresh alarm is evaluated as at a start, where every register starts
    // at 0: when one of its registers holds another value. (At a start this
    // is what the changes already say; after a reload a register it shares
    // with a kept alarm has its value already.)
    for (const auto& oReg : m_mapRegInfo) {
        if (oReg.second.m_iRegValue == 0) {
            continue;
        }
        for (unsigned int uiIndex : oReg.second.m_setExprIndex) {
            if (m_setFresh.count(uiIndex) != 0) {
                setCalcExprIndex.insert(uiIndex);
            }
        }
    }
}

}  // namespace alarm_manager
}  // namespace velmora
