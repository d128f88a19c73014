// The worker's sends: its dispatcher with the channels every alarm goes out
// through, rebuilt whenever the seam or the mail program changes.
#include <memory>

#include "CAlarmDispatcher.h"
#include "CMailChannel.h"
#include "CMqttChannel.h"
#include "CSmsChannel.h"
#include "CWorkThread.h"

namespace velmora {
namespace alarm_manager {

namespace {

// Hands every message on to a channel the worker does not own.
class CForwardChannel : public IAlarmChannel {
public:
    explicit CForwardChannel(IAlarmChannel& oTarget) : m_oTarget(oTarget) {}
    const char* m_pcName() const override { return m_oTarget.m_pcName(); }
    void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) override
    {
        m_oTarget.m_vDeliver(stAlarmInfo, strContent);
    }

private:
    IAlarmChannel& m_oTarget;
};

}  // namespace

void CWorkThread::m_vBuildDispatcher()
{
    // The whole dispatcher is replaced, so each setter below leaves it matching the current
    // environment, mail program, outbox and witness. Channels are added in a fixed order (SMS,
    // mail, MQTT when an outbox is set, the witness last), which is why the witness sees every
    // message after the real channels.
    m_poDispatcher.reset(new CAlarmDispatcher(*m_poEnv));
    m_poDispatcher->m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CSmsChannel(*m_poEnv, m_oProgramLimits)));
    m_poDispatcher->m_vAddChannel(
        std::unique_ptr<IAlarmChannel>(new CMailChannel(*m_poEnv, m_oProgramLimits, m_strMailer)));
    if (m_poMqtt != nullptr) {
        // The MQTT channel shares m_stSendNote by reference; m_iSendAlarm fills that note before
        // each dispatch so the channel can read the send's kind, count and registers.
        m_poDispatcher->m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CMqttChannel(*m_poMqtt, m_stSendNote)));
    }
    if (m_poWitness != nullptr) {
        m_poDispatcher->m_vAddChannel(std::unique_ptr<IAlarmChannel>(new CForwardChannel(*m_poWitness)));
    }
}

void CWorkThread::m_vSetWitness(IAlarmChannel* poWitness)
{
    m_poWitness = poWitness;
    m_vBuildDispatcher();
}

void CWorkThread::m_vSetMqtt(CMqttOutbox* poOutbox, const std::string& strPrefix, const std::string& strDevice)
{
    m_poMqtt = poOutbox;
    // The state book exists only while an outbox is set; m_vPublishStates and m_vPublishAlarmSet
    // return at once without it.
    m_poStateBook.reset(poOutbox == nullptr ? nullptr : new CMqttStateBook(*poOutbox, strPrefix, strDevice));
    m_vBuildDispatcher();
}

void CWorkThread::m_vSetEnv(CAlarmEnv& oEnv)
{
    m_poEnv = &oEnv;
    m_vBuildDispatcher();
}

void CWorkThread::m_vSetMailer(const std::string& strPath)
{
    m_strMailer = strPath;
    m_vBuildDispatcher();
}

int CWorkThread::m_iComposeContent(const _SAlarmInfo& stAlarmInfo, std::string& strContent, CAlarmEnv& oEnv,
                                   const RegInfoMap* pmapKnown)
{
    return CAlarmDispatcher::m_iCompose(stAlarmInfo, oEnv, pmapKnown, strContent);
}

int CWorkThread::m_iAlarmEventTriggerCallback(_SAlarmInfo& stAlarmInfo)
{
    // The register table is passed so that a register whose read fails during composition can show
    // its last known value.
    return m_poDispatcher->m_iDispatch(stAlarmInfo, &m_mapRegInfo);
}

EAlarmSendKind CWorkThread::m_eCountedKind(const _SExprInfo& stExpr)
{
    // A condition of one token is a change alarm. Otherwise the send counts as an episode's first
    // alarm while nothing has been sent yet, so with m_uiSentTimes 0 it is ESendAlarm and with 2
    // it is ESendRepeat.
    if (stExpr.m_vecExprToken.size() == 1) {
        return ESendChange;
    }
    return stExpr.m_uiSentTimes == 0 ? ESendAlarm : ESendRepeat;
}

int CWorkThread::m_iSendAlarm(const _SExprInfo& stExpr, _SAlarmInfo& stAlarmInfo, EAlarmSendKind eKind)
{
    // Only the MQTT channel reads the note, so without an outbox it is left unfilled.
    if (m_poMqtt == nullptr) {
        return m_iAlarmEventTriggerCallback(stAlarmInfo);
    }
    m_stSendNote.m_bSet = true;
    m_stSendNote.m_eKind = eKind;
    // A recovery message is not counted; every other send is, once it went out.
    m_stSendNote.m_uiCount = stExpr.m_uiSentTimes + (eKind == ESendRecovery ? 0u : 1u);
    m_stSendNote.m_uiMax = stExpr.m_stAlarmInfo.m_uiMaxRetryTimes;
    m_stSendNote.m_llTime = m_poEnv->tWallNow() / 1000000;  // microseconds to seconds
    m_stSendNote.m_mapRegisters.clear();
    for (const ExprToken& oToken : stExpr.m_vecExprToken) {
        if (oToken.second != ETokenVariable) {
            continue;
        }
        // Each variable token names one register of the condition; an address missing from the
        // table is reported as 0.
        const unsigned short usAddr = usRegAddrFromText(oToken.first.c_str());
        RegInfoMap::const_iterator itReg = m_mapRegInfo.find(usAddr);
        m_stSendNote.m_mapRegisters[usAddr] = itReg == m_mapRegInfo.end() ? 0 : itReg->second.m_iRegValue;
    }
    const int iResult = m_iAlarmEventTriggerCallback(stAlarmInfo);
    // The note is marked set only for the duration of one dispatch.
    m_stSendNote.m_bSet = false;
    return iResult;
}

void CWorkThread::m_vPublishStates()
{
    if (!m_poStateBook) {
        return;
    }
    for (const auto& oEntry : m_mapExprInfo) {
        const _SExprInfo& stExpr = oEntry.second;
        SMqttState stState;
        stState.m_bActive = stExpr.m_bConditionHeld;
        stState.m_uiCount = stExpr.m_uiSentTimes;
        stState.m_uiMax = stExpr.m_stAlarmInfo.m_uiMaxRetryTimes;
        stState.m_ullLastSend = stExpr.m_ullLastSendTime;
        // m_bUnchanged compares the counts, activity and last send with what was last noted for
        // this key.
        if (m_poStateBook->m_bUnchanged(oEntry.first, stState)) {
            continue;  // the texts are made only for a state that moved
        }
        // Keys and record numbers differ by one, the same mapping m_vPublishAlarmSet uses for its
        // names.
        stState.m_uiRecord = oEntry.first + 1;  // the key is the record's index
        stState.m_strAlarm = stExpr.m_stAlarmInfo.m_szName;
        stState.m_strCondition = stExpr.m_stAlarmInfo.m_szCondition;
        m_poStateBook->m_vNote(stState);
    }
}

void CWorkThread::m_vPublishAlarmSet()
{
    if (!m_poStateBook) {
        return;
    }
    std::map<unsigned int, std::string> mapNames;
    for (const auto& oEntry : m_mapExprInfo) {
        // Names are keyed by record number (index plus one), matching the record numbers
        // m_vPublishStates notes.
        mapNames[oEntry.first + 1] = oEntry.second.m_stAlarmInfo.m_szName;
    }
    m_poStateBook->m_vSetAlarms(mapNames);
    m_vPublishStates();
}

}  // namespace alarm_manager
}  // namespace velmora
