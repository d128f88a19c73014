// The world alarmctl replay runs the worker in (alarmctl_replay.h).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "alarmctl_replay.h"
#include "text_number.h"
#include "text_out.h"

namespace velmora {
namespace alarmctl {

namespace {

const char* const kSenderCommand = "AT+ALARMSMS ";

}  // namespace

std::string strSendLine(const SSendLine& stLine)
{
    return strIsoTimeMs(stLine.llTimeMs) + "\t" + text::strTerminal(stLine.strAlarm) + "\t" + stLine.strKind + "\t" +
           text::strTerminal(stLine.strRecipient) + "\t" + text::strTerminal(stLine.strText) + "\t" +
           std::to_string(stLine.uiCount) + "/" + std::to_string(stLine.uiMax);
}

std::string strSendJson(const SSendLine& stLine)
{
    return "{\"time\":\"" + strIsoTimeMs(stLine.llTimeMs) + "\",\"alarm\":" + text::strJsonString(stLine.strAlarm) +
           ",\"kind\":\"" + stLine.strKind + "\",\"recipient\":" + text::strJsonString(stLine.strRecipient) +
           ",\"text\":" + text::strJsonString(stLine.strText) + ",\"count\":" + std::to_string(stLine.uiCount) +
           ",\"max\":" + std::to_string(stLine.uiMax) + "}";
}

CReplayWorld::CReplayWorld(CHistoryReader& oReader, const SHistoryRow& stFirst, SendFn fnSend)
    : m_oReader(oReader),
      m_fnSend(std::move(fnSend)),
      m_llStartMs(stFirst.llTimeMs),
      m_vecCurrent(65536, 0),
      m_vecDelivered(65536, 0),
      m_vecWatched(65536, false),
      m_vecDirty(65536, false)
{
    m_vApply(stFirst);
    // The worker's first read takes these values: nothing of them is left
    // for a subscription to deliver.
    m_vecDelivered = m_vecCurrent;
    for (uint16_t usAddr : m_vecDirtyList) {
        m_vecDirty[usAddr] = false;
    }
    m_vecDirtyList.clear();
    m_vReadNext();
}

void CReplayWorld::m_vReadNext()
{
    m_bHaveNext = m_oReader.m_bNext(m_stNext);
    if (!m_bHaveNext && !m_oReader.m_strError.empty()) {
        m_strReadError = m_oReader.m_strError;
    }
}

void CReplayWorld::m_vApply(const SHistoryRow& stRow)
{
    for (const auto& oValue : stRow.vecValues) {
        m_vecCurrent[oValue.first] = oValue.second;
        if (!m_vecDirty[oValue.first]) {
            m_vecDirty[oValue.first] = true;
            m_vecDirtyList.push_back(oValue.first);
        }
    }
}

void CReplayWorld::m_vAdvanceTo(int64_t llMonoMs)
{
    if (llMonoMs > m_llMonoMs) {
        m_llMonoMs = llMonoMs;
    }
    while (m_bHaveNext && m_llRowMono(m_stNext.llTimeMs) <= m_llMonoMs) {
        m_vApply(m_stNext);
        m_vReadNext();
    }
}

void CReplayWorld::vSleepMs(int iMs)
{
    if (iMs > 0) {
        m_vAdvanceTo(m_llMonoMs + iMs);
    }
}

int CReplayWorld::iPoll(struct pollfd*, unsigned int, int iTimeoutMs)
{
    if (iTimeoutMs > 0) {
        m_vAdvanceTo(m_llMonoMs + iTimeoutMs);
    }
    return 0;
}

int CReplayWorld::iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum,
                                   unsigned char* pucRegValueBuf, unsigned short usMaxRegNum)
{
    if (pusRegAddrBuf == nullptr || pucRegValueBuf == nullptr || usRegNum == 0 || usRegNum > usMaxRegNum) {
        return -1;
    }
    for (unsigned short i = 0; i < usRegNum; ++i) {
        memcpy(pucRegValueBuf + 2u * i, &m_vecCurrent[pusRegAddrBuf[i]], 2);
    }
    return 0;
}

int CReplayWorld::iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum)
{
    if (pusRegAddrBuf == nullptr || usRegNum == 0) {
        return -1;
    }
    for (unsigned short i = 0; i < usRegNum; ++i) {
        m_vecWatched[pusRegAddrBuf[i]] = true;
    }
    return 1;
}

// Hands over the watched registers whose value differs from what the worker
// has, as the service holds changes for a subscriber; false when none does.
bool CReplayWorld::m_bDeliver(unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                              unsigned char* pucRegValueBuf, unsigned short usMax)
{
    unsigned short usCount = 0;
    size_t uKept = 0;
    for (size_t i = 0; i < m_vecDirtyList.size(); ++i) {
        const uint16_t usAddr = m_vecDirtyList[i];
        if (usCount >= usMax) {
            m_vecDirtyList[uKept++] = usAddr;  // the next subscription takes it
            continue;
        }
        m_vecDirty[usAddr] = false;
        if (!m_vecWatched[usAddr] || m_vecCurrent[usAddr] == m_vecDelivered[usAddr]) {
            continue;
        }
        m_vecDelivered[usAddr] = m_vecCurrent[usAddr];
        pusRegAddrBuf[usCount] = usAddr;
        memcpy(pucRegValueBuf + 2u * usCount, &m_vecCurrent[usAddr], 2);
        ++usCount;
    }
    m_vecDirtyList.resize(uKept);
    for (size_t i = 0; i < uKept; ++i) {
        m_vecDirty[m_vecDirtyList[i]] = true;
    }
    if (usCount == 0) {
        return false;
    }
    *pusRegNum = usCount;
    return true;
}

void CReplayWorld::m_vStopWorker()
{
    if (m_fnEnd) {
        m_fnEnd();
    }
    if (m_poWorker != nullptr) {
        m_poWorker->m_vStop(false);
    }
}

int64_t CReplayWorld::m_llIdleEnd(int64_t llDeadlineMs, int iWaitMs, int64_t llRowMs) const
{
    const int64_t llDueMs = m_poWorker != nullptr ? m_poWorker->m_llNextDueMs() : INT64_MIN;
    if (iWaitMs <= 0 || llDueMs <= llDeadlineMs) {
        return llDeadlineMs;
    }
    // Deadline k lies before the row, and deadline k - 1 before the due time.
    const int64_t llBeforeRow = (llRowMs - 1 - llDeadlineMs) / iWaitMs;
    const int64_t llBeforeDue = llDueMs == INT64_MAX ? llBeforeRow : (llDueMs - 1 - llDeadlineMs) / iWaitMs + 1;
    return llDeadlineMs + std::min(llBeforeRow, llBeforeDue) * iWaitMs;
}

// Waits as the register client does, on the simulated clock: the next rows
// come at their times, and a wait that runs out before the next row ends
// as many waits later as would each have ended with nothing for the worker
// to do (m_llIdleEnd). At the history's end (or a row that cannot be read)
// the worker is stopped and its last wait ends with an empty delivery, which
// its cycle passes over: whatever a wait running out would have brought
// lies after the end.
int CReplayWorld::iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                                    unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit)
{
    if (iSubHandle != 1 || pusRegAddrBuf == nullptr || pusRegNum == nullptr || pucRegValueBuf == nullptr ||
        pusMaxRegNum == nullptr || *pusMaxRegNum == 0) {
        return -1;
    }
    const int64_t llDeadlineMs = m_llMonoMs + (iWaitLimit > 0 ? iWaitLimit : 0);
    for (;;) {
        if (m_bDeliver(pusRegAddrBuf, pusRegNum, pucRegValueBuf, *pusMaxRegNum)) {
            return 0;
        }
        if (!m_bHaveNext) {
            m_vStopWorker();
            *pusRegNum = 0;
            return 0;
        }
        const int64_t llRowMs = m_llRowMono(m_stNext.llTimeMs);
        if (llRowMs > llDeadlineMs) {
            m_vAdvanceTo(m_llIdleEnd(llDeadlineMs, iWaitLimit, llRowMs));
            return -1;
        }
        m_vAdvanceTo(llRowMs);
    }
}

int CReplayWorld::iStartSender(const char*, const char* pcArgument, pid_t& iPid)
{
    std::string strArgument(pcArgument != nullptr ? pcArgument : "");
    std::string strPhone;
    if (strArgument.compare(0, strlen(kSenderCommand), kSenderCommand) == 0) {
        strArgument.erase(0, strlen(kSenderCommand));
        strPhone = strArgument.substr(0, strArgument.find(' '));
    }
    m_vecStarted.push_back(SStarted{false, strPhone});
    iPid = ++m_iNextPid;
    return 0;
}

int CReplayWorld::iStartMailer(const char*, const std::string& strMessage, pid_t& iPid)
{
    std::string strTo;
    if (strMessage.compare(0, 4, "To: ") == 0) {
        strTo = strMessage.substr(4, strMessage.find('\n') - 4);
    }
    m_vecStarted.push_back(SStarted{true, strTo});
    iPid = ++m_iNextPid;
    return 0;
}

// Called after the real channels of one dispatch: names what they started.
// The worker dispatches an alarm's own record (its table entry) for every
// send it counts, and a copy carrying the recovery message for a recovery.
void CReplayWorld::m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent)
{
    const _SExprInfo* pstExpr = nullptr;
    bool bOwnRecord = false;
    for (const auto& oEntry : m_poWorker->m_mapExprTable()) {
        if (&oEntry.second.m_stAlarmInfo == &stAlarmInfo) {
            pstExpr = &oEntry.second;
            bOwnRecord = true;
            break;
        }
        if (pstExpr == nullptr && strcmp(oEntry.second.m_stAlarmInfo.m_szName, stAlarmInfo.m_szName) == 0) {
            pstExpr = &oEntry.second;
        }
    }
    SSendLine stLine;
    stLine.llTimeMs = m_llStartMs + (m_llMonoMs - kMonoStartMs);
    stLine.strAlarm = stAlarmInfo.m_szName;
    stLine.strText = strContent;
    stLine.uiMax = stAlarmInfo.m_uiMaxRetryTimes;
    stLine.uiCount = pstExpr != nullptr ? pstExpr->m_uiSentTimes : 0;
    std::string strKind = "recovery";
    if (bOwnRecord) {
        // The send is counted after the channels: this is send number count + 1.
        strKind = pstExpr->m_vecExprToken.size() == 1 ? "change" : (pstExpr->m_uiSentTimes == 0 ? "alarm" : "repeat");
        stLine.uiCount += 1;
    }
    for (const SStarted& stStarted : m_vecStarted) {
        stLine.strKind = stStarted.bMail ? "e-mail" : strKind;
        stLine.strRecipient = stStarted.strRecipient;
        m_fnSend(stLine);
    }
    m_vecStarted.clear();
}

}  // namespace alarmctl
}  // namespace velmora
