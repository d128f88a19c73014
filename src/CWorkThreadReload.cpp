// The worker's reload: the configuration read again while it runs, with the
// set-up's reader, checks and record parser, into fresh tables that carry
// the state of the alarms that stayed the same.
#include <set>
#include <string>
#include <vector>

#include "AlarmLog.h"
#include "AlarmRecord.h"
#include "CWorkThread.h"
#include "config_api.h"

namespace velmora {
namespace alarm_manager {

namespace {

// What a reload did to the running set of alarms.
struct SReloadTally {
    unsigned int uiAdded = 0;
    unsigned int uiRemoved = 0;
    unsigned int uiChanged = 0;
    unsigned int uiKept = 0;
};

// The start's checks of the file: it must have been read, and the SMS
// sender must be on. False with the reason otherwise; a problem that still
// leaves the file read is logged as at the start.
bool bConfigGateOpen(std::string& strWhy)
{
    const char* pcProblem = config_file_problem();
    if (pcProblem != nullptr && config_file_unread() != 0) {
        strWhy = std::string("configuration file ") + pcProblem;
        return false;
    }
    if (pcProblem != nullptr) {
        AM_LOG_ERROR("configuration file %s \n", pcProblem);
    }
    const char* pcSenderType = config_get("alarm_sms_sender_type");
    if (pcSenderType == nullptr || iTargetStrtol(pcSenderType) == 0) {
        strWhy = "alarm_sms_sender_type is 0 or missing in the configuration";
        return false;
    }
    return true;
}

_SAlarmNameInfo stIdentity(const _SExprInfo& stExpr)
{
    _SAlarmNameInfo stId;
    vCopyField(stId.m_szName, stExpr.m_stAlarmInfo.m_szName);
    vCopyField(stId.m_szCondition, stExpr.m_stAlarmInfo.m_szCondition);
    return stId;
}

// The send history and pacing of an alarm that stayed the same; its
// policy, when it still has one, goes on where it was.
void vCarryState(const _SExprInfo& stOld, _SExprInfo& stNew)
{
    stNew.m_uiSentTimes = stOld.m_uiSentTimes;
    stNew.m_ullLastSendTime = stOld.m_ullLastSendTime;
    stNew.m_llPaceFromMonoMs = stOld.m_llPaceFromMonoMs;
    stNew.m_llLastSendMonoMs = stOld.m_llLastSendMonoMs;
    stNew.m_bLastSendMonoSet = stOld.m_bLastSendMonoSet;
    stNew.m_bConditionHeld = stOld.m_bConditionHeld;
    if (stNew.m_poPolicy && stOld.m_poPolicy) {
        stNew.m_poPolicy->vTakeState(*stOld.m_poPolicy);
    }
}

}  // namespace

void CWorkThread::m_vReload()
{
    vReloadConfig();
    std::string strWhy;
    if (!bConfigGateOpen(strWhy)) {
        AM_LOG_ERROR("reload: %s, the running alarms are kept \n", strWhy.c_str());
        return;
    }
    // The running tables step aside (map nodes do not move, so the policy
    // engine's pointers into them stay valid) and come back when the new
    // ones cannot run.
    std::map<unsigned int, _SExprInfo> mapOld;
    RegInfoMap mapOldReg;
    CPolicyEngine oOldPolicies(*this);
    mapOld.swap(m_mapExprInfo);
    mapOldReg.swap(m_mapRegInfo);
    oOldPolicies.m_vSwap(m_oPolicies);
    int iCount = 0;
    const ETableLoad eLoad = m_eLoadTables(AlarmTriggerMap(), iCount);
    if (eLoad != ETablesLoaded || !m_bBuildRegisterList()) {
        const char* pcWhy = eLoad == ETablesNoCount    ? "the alarm count cannot be read from the configuration"
                            : eLoad == ETablesNoAlarm    ? "no alarm event of the configuration loaded"
                            : eLoad == ETablesNoRegister ? "no alarm event of the configuration watches a register"
                                                         : "the register list cannot be built";
        if (eLoad != ETablesStopped) {
            AM_LOG_ERROR("reload: %s, the running alarms are kept \n", pcWhy);
        }
        mapOld.swap(m_mapExprInfo);
        mapOldReg.swap(m_mapRegInfo);
        oOldPolicies.m_vSwap(m_oPolicies);
        return;
    }
    for (auto& oReg : m_mapRegInfo) {
        RegInfoMap::const_iterator itOld = mapOldReg.find(oReg.first);
        if (itOld != mapOldReg.end()) {
            oReg.second.m_iRegValue = itOld->second.m_iRegValue;
        }
    }

    // Old alarms by name and condition, in index order (the same pair twice
    // pairs up in order).
    std::map<_SAlarmNameInfo, std::vector<unsigned int> > mapOldIndex;
    for (const auto& oOld : mapOld) {
        mapOldIndex[stIdentity(oOld.second)].push_back(oOld.first);
    }
    SReloadTally stTally;
    std::vector<unsigned int> vecNew;  // added or changed
    std::set<unsigned int> setFresh;
    const int64_t llNowMs = m_poEnv->llMonoMs();
    const int64_t tWallUs = m_poEnv->tWallNow();
    for (auto& oNew : m_mapExprInfo) {
        auto itOld = mapOldIndex.find(stIdentity(oNew.second));
        if (itOld == mapOldIndex.end() || itOld->second.empty()) {
            vecNew.push_back(oNew.first);
            m_vStartRun(oNew.second, llNowMs, tWallUs);
            setFresh.insert(oNew.first);
            continue;
        }
        const unsigned int uiOld = itOld->second.front();
        itOld->second.erase(itOld->second.begin());
        const _SExprInfo& stOld = mapOld[uiOld];
        vCarryState(stOld, oNew.second);
        if (oNew.second.m_poPolicy && !stOld.m_poPolicy) {
            m_oPolicies.m_vRestart(oNew.second);  // a policy new to it starts as at a start
        }
        if (m_setFresh.count(uiOld) != 0) {
            setFresh.insert(oNew.first);  // its first full read is still to come
        }
        ++stTally.uiKept;
    }
    // What did not pair up: a name on both sides is a changed alarm.
    std::multiset<std::string> setOldNames;
    for (const auto& oOld : mapOldIndex) {
        for (size_t i = 0; i < oOld.second.size(); ++i) {
            setOldNames.insert(oOld.first.m_szName);
        }
    }
    for (unsigned int uiNew : vecNew) {
        auto itName = setOldNames.find(m_mapExprInfo[uiNew].m_stAlarmInfo.m_szName);
        if (itName == setOldNames.end()) {
            ++stTally.uiAdded;
        } else {
            setOldNames.erase(itName);
            ++stTally.uiChanged;
        }
    }
    stTally.uiRemoved = static_cast<unsigned int>(setOldNames.size());

    m_setFresh.swap(setFresh);
    m_oTriggerStore.m_vRewrite(m_mapExprInfo);
    m_vSetMailer(strReadMailer());
    AM_LOG_INFO("reload: alarms added %u, removed %u, changed %u, kept %u; %u registers watched \n",
                stTally.uiAdded, stTally.uiRemoved, stTally.uiChanged, stTally.uiKept,
                static_cast<unsigned int>(m_usRegNum));
}

}  // namespace alarm_manager
}  // namespace velmora
