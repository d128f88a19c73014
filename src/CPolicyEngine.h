// The opt-in alarm policies at run time: hold time, clear condition,
// recovery message, minimum gap and quiet hours. Only alarms that have a
// policy come here; the others never touch this code.
//
// An episode of a compound condition starts when the condition has been true
// for the hold time (at once without a hold) and ends when the clear
// condition is true (without one: when the condition evaluates to 0). Every
// SMS the alarm's own rules would send goes through m_vWant, which sends at
// once unless the gap or the quiet hours forbid it; then one send is kept
// pending and goes out, with the values of that moment, as soon as they
// allow it (an alarm send only while its episode is still on).
#ifndef VELMORA_ALARM_MANAGER_CPOLICYENGINE_H
#define VELMORA_ALARM_MANAGER_CPOLICYENGINE_H

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "AlarmEnv.h"
#include "AlarmPolicy.h"
#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

// What the engine needs of the worker that owns it.
class IPolicyHost {
public:
    virtual ~IPolicyHost() = default;

    // The clocks every hold, gap and quiet hour is measured on.
    virtual CAlarmEnv& m_oPolicyClock() = 0;
    // Sends stAlarmInfo, the message of stExpr or (bRecovery) its recovery
    // message, as any alarm is sent; 0 when it went out.
    virtual int m_iPolicySend(_SExprInfo& stExpr, _SAlarmInfo& stAlarmInfo, bool bRecovery) = 0;
    // Counts (and stores) one send of the alarm, as every send is counted.
    virtual void m_vPolicyCountSend(_SExprInfo& stExpr, unsigned long long ullCurTime) = 0;
    // The alarm's send count went back to 0; the store learns it.
    virtual void m_vPolicyStoreCount(const _SExprInfo& stExpr) = 0;
    // Evaluates a clear condition on the current register values. 0 or 20014.
    virtual int m_iPolicyCalcClear(const ExprTokenVector& vecClear, int& iResult) = 0;
};

class CPolicyEngine {
public:
    explicit CPolicyEngine(IPolicyHost& oHost) : m_oHost(oHost) {}

    // Reads the policy keys of record n ("alarmN.hold", ...) for its alarm
    // stExpr; a rejected value is logged and left out. Null when no key
    // gives the alarm a policy.
    static std::shared_ptr<SAlarmPolicy> m_poReadKeys(int n, const _SExprInfo& stExpr);

    // Looks after the alarm at uiIndex with poPolicy from now on. stExpr
    // must stay where it is until m_vClear.
    void m_vAttach(unsigned int uiIndex, _SExprInfo& stExpr, const std::shared_ptr<SAlarmPolicy>& poPolicy);
    void m_vClear() { m_vecAlarms.clear(); }
    bool m_bEmpty() const { return m_vecAlarms.empty(); }
    // The indexes of the alarms looked after, in the order they came.
    std::vector<unsigned int> m_vecIndex() const;

    // At the start of a run: episodes and gaps go on from the send history
    // (of every alarm looked after, or of one).
    void m_vRestart();
    void m_vRestart(_SExprInfo& stExpr);
    // Exchanges the alarms looked after with oOther's (a reload builds its
    // tables beside the running ones).
    void m_vSwap(CPolicyEngine& oOther) { m_vecAlarms.swap(oOther.m_vecAlarms); }
    // An evaluated change of the alarm's condition (iRc: the evaluation's
    // result, iCalcResult: the condition's value; uTokens: the length of
    // the condition, 1 for a change alarm).
    void m_vChange(_SExprInfo& stExpr, size_t uTokens, int iRc, int iCalcResult, bool bFirstCycle,
                   unsigned long long ullCurTime);
    // A send the alarm's own rules want now: at once, or pending until the
    // gap and the quiet hours allow it.
    void m_vWant(_SExprInfo& stExpr, EPolicyPending ePending, unsigned long long ullCurTime);
    // Every cycle: ends of holds, and pending sends that may go now.
    void m_vTick(unsigned long long ullCurTime);
    // How long the cycle may wait for registers before the next policy
    // deadline (at most SUBSCRIBE_WAIT_LIMIT, at least 1 ms).
    int m_iWaitLimit();
    // No hold runs and no send is held back: the engine has no deadline of
    // its own (m_iWaitLimit gives SUBSCRIBE_WAIT_LIMIT), and a tick changes
    // nothing until a change or a repeat wants a send.
    bool m_bIdle() const;

private:
    bool m_bGateOpen(const SAlarmPolicy& stPolicy, int64_t llNowMs, int64_t& llWaitMs);
    void m_vSend(_SExprInfo& stExpr, unsigned long long ullCurTime);
    void m_vStartEpisode(_SExprInfo& stExpr, unsigned long long ullCurTime);
    void m_vEndEpisode(_SExprInfo& stExpr, unsigned long long ullCurTime);

    IPolicyHost& m_oHost;
    std::vector<std::pair<unsigned int, _SExprInfo*> > m_vecAlarms;  // in the order attached

    CPolicyEngine(const CPolicyEngine&) = delete;
    CPolicyEngine& operator=(const CPolicyEngine&) = delete;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
