// The worker: alarm table set-up, trigger store, register monitoring and
// alarm dispatch, run on the thread of the platform thread base.
#ifndef VELMORA_ALARM_MANAGER_CWORKTHREAD_H
#define VELMORA_ALARM_MANAGER_CWORKTHREAD_H

#include <map>
#include <set>
#include <string>

#include "AlarmEnv.h"
#include "AlarmTypes.h"
#include "CBaseThread.h"

namespace velmora {
namespace alarm_manager {

typedef std::map<_SAlarmNameInfo, _SAlarmTimeInfo> AlarmTriggerMap;
typedef std::map<unsigned short, _SRegInfo> RegInfoMap;

class CWorkThread : public sorbit::pub::CBaseThread {
public:
    CWorkThread();
    virtual ~CWorkThread();

    // Set-up (main thread, before the worker runs).
    int m_iSetup();
    int m_iAnalyseAlarmEvent(char* pcRecord, _SAlarmInfo& stAlarmInfo);
    void m_vUpdateExprData(ExprTokenVector& vecTokens, _SAlarmInfo& stAlarmInfo, unsigned int uiIndex,
                           const _SAlarmTimeInfo& stTimeInfo);

    // Run time (worker thread).
    int m_iGetCalcExprIndex(unsigned short* pusRegAddrBuf, unsigned char* pucRegValueBuf, unsigned short usRegNum,
                            std::set<unsigned int>& setCalcExprIndex);
    int m_iAlarmEventTriggerCallback(_SAlarmInfo& stAlarmInfo);
    virtual void m_vProcessVirtual();

    // Stop (main thread): request the stop and wait for the worker.
    void m_vTearDown();

    // Trigger store: attach the segment and load its records, rewrite it from
    // the alarm table, and record one event's new send history in its slot.
    void m_vAttachTriggerStore(AlarmTriggerMap& mapTrigger);
    void m_vRewriteTriggerStore();
    void m_vUpdateTriggerStore(const _SExprInfo& stExprInfo);

    // The seam for time, the register service and the sender (the system's
    // by default). REQUIRES: called before m_iSetup starts the thread.
    void m_vSetEnv(CAlarmEnv& oEnv) { m_poEnv = &oEnv; }

    // Message composition: expands the content template. 0 or 20014. A
    // register whose read fails shows its value in pmapKnown, or "?" when
    // it is not there.
    static int m_iComposeContent(const _SAlarmInfo& stAlarmInfo, std::string& strContent,
                                 CAlarmEnv& oEnv = oSystemAlarmEnv(), const RegInfoMap* pmapKnown = nullptr);

    // Parts of the processing cycle.
    int m_iFetchRegisters(bool bFirstCycle, unsigned short* pusRegAddrBuf, unsigned short& usRegNum,
                          unsigned char* pucRegValueBuf);
    void m_vChangePass(unsigned int uiIndex, bool bFirstCycle, unsigned long long ullCurTime);
    // Evaluates one condition in its compiled form, as m_iCalcExpr would
    // evaluate its token sequence against m_mapRegInfo. 0 or 20014.
    int m_iCalcCondition(_SExprInfo& stExprInfo, int& iResult);
    // bPaced: the pass after a delivery, which repeats an alarm no sooner
    // than one subscription wait limit after its previous send.
    void m_vResendPass(unsigned long long ullCurTime, bool bPaced);
    // Logs the register service going away (with the cause) and coming
    // back, once per change, from the result of a fetch.
    void m_vNoteServiceState(int iFetchResult);
    void m_vRecordSend(_SExprInfo& stExprInfo, unsigned long long ullCurTime);
    void m_vPauseUnlessStopped(int iMs);

    std::map<unsigned int, _SExprInfo> m_mapExprInfo;
    std::map<unsigned short, _SRegInfo> m_mapRegInfo;
    unsigned short* m_pusRegAddrBuf;
    unsigned short m_usRegNum;
    unsigned char* m_pucShareMem;

private:
    CAlarmEnv* m_poEnv;
    bool m_bServiceDown;

    CWorkThread(const CWorkThread&) = delete;
    CWorkThread& operator=(const CWorkThread&) = delete;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
