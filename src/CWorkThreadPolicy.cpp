// The worker's side of the opt-in policies: it reads them at set-up, watches
// the registers of a clear condition, and serves its policy engine as host.
#include "CExprUtil.h"
#include "CWorkThread.h"

namespace velmora {
namespace alarm_manager {

// Does nothing for an index without an expression entry; a policy is attached only when the engine
// reads one for record n (a null pointer means none).
void CWorkThread::m_vSetupPolicy(int n, unsigned int uiIndex)
{
    std::map<unsigned int, _SExprInfo>::iterator itExpr = m_mapExprInfo.find(uiIndex);
    if (itExpr == m_mapExprInfo.end()) {
        return;
    }
    std::shared_ptr<SAlarmPolicy> poPolicy = CPolicyEngine::m_poReadKeys(n, itExpr->second);
    if (poPolicy) {
        m_vAttachPolicy(uiIndex, poPolicy);
    }
}

void CWorkThread::m_vAttachPolicy(unsigned int uiIndex, const std::shared_ptr<SAlarmPolicy>& poPolicy)
{
    // Each variable token of the clear condition files uiIndex under that register's address, so a
    // change to any of those registers also reaches this alarm.
    for (const ExprToken& oToken : poPolicy->m_vecClear) {
        if (oToken.second == ETokenVariable) {
            m_mapRegInfo[usRegAddrFromText(oToken.first.c_str())].m_setExprIndex.insert(uiIndex);
        }
    }
    m_oPolicies.m_vAttach(uiIndex, m_mapExprInfo[uiIndex], poPolicy);
}

CAlarmEnv& CWorkThread::m_oPolicyClock()
{
    return *m_poEnv;
}

int CWorkThread::m_iPolicySend(_SExprInfo& stExpr, _SAlarmInfo& stAlarmInfo, bool bRecovery)
{
    // A recovery always goes out as ESendRecovery; any other send takes the kind m_eCountedKind
    // picks for this expression.
    return m_iSendAlarm(stExpr, stAlarmInfo, bRecovery ? ESendRecovery : m_eCountedKind(stExpr));
}

void CWorkThread::m_vPolicyCountSend(_SExprInfo& stExpr, unsigned long long ullCurTime)
{
    m_vRecordSend(stExpr, ullCurTime);
}

void CWorkThread::m_vPolicyStoreCount(const _SExprInfo& stExpr)
{
    m_vUpdateTriggerStore(stExpr);
}

int CWorkThread::m_iPolicyCalcClear(const ExprTokenVector& vecClear, int& iResult)
{
    // Evaluates the postfix clear condition against the register values held in m_mapRegInfo.
    return CExprUtil::m_iCalcExpr(vecClear, m_mapRegInfo, iResult);
}

}  // namespace alarm_manager
}  // namespace velmora
