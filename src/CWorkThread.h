// The worker: alarm table set-up, trigger store, register monitoring and
// alarm dispatch, run on the thread of the platform thread base.
#ifndef VELMORA_ALARM_MANAGER_CWORKTHREAD_H
#define VELMORA_ALARM_MANAGER_CWORKTHREAD_H

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AlarmEnv.h"
#include "AlarmTypes.h"
#include "CAlarmDispatcher.h"
#include "CBaseThread.h"
#include "CMqttChannel.h"
#include "CPolicyEngine.h"
#include "CTriggerStore.h"
#include "ProgramRun.h"

namespace velmora {
namespace alarm_manager {

class CWorkThreadTestAccess;

class CWorkThread : public sorbit::pub::CBaseThread, private IPolicyHost {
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
    void m_vProcessVirtual() override;

    // Stop (main thread): request the stop and wait for the worker.
    void m_vTearDown();

    // Reload (any thread): asks the worker to read the configuration again
    // at the top of its next cycle and ends the register wait under way.
    // The worker says READY=1 to the service manager when it is done.
    void m_vRequestReload();

    // What set-up built, read-only: the alarm table by index, the register
    // table, the registers each cycle fetches (empty when set-up built none)
    // and the trigger store; the alarms with a policy are the policy
    // engine's (m_oPolicyEngine).
    const std::map<unsigned int, _SExprInfo>& m_mapExprTable() const { return m_mapExprInfo; }
    const RegInfoMap& m_mapRegTable() const { return m_mapRegInfo; }
    std::vector<unsigned short> m_vecWatchedRegs() const
    {
        return std::vector<unsigned short>(m_pusRegAddrBuf, m_pusRegAddrBuf + (m_pusRegAddrBuf ? m_usRegNum : 0));
    }
    const CTriggerStore& m_oStore() const { return m_oTriggerStore; }

    // The seam for time, the register service and the sender (the system's
    // by default). REQUIRES: called before m_iSetup starts the thread.
    void m_vSetEnv(CAlarmEnv& oEnv);

    // Message composition: expands the content template. 0 or 20014. A
    // register whose read fails shows its value in pmapKnown, or "?" when
    // it is not there.
    static int m_iComposeContent(const _SAlarmInfo& stAlarmInfo, std::string& strContent,
                                 CAlarmEnv& oEnv = oSystemAlarmEnv(), const RegInfoMap* pmapKnown = nullptr);

    // Parts of the processing cycle.
    int m_iFetchRegisters(bool bFirstCycle, unsigned short* pusRegAddrBuf, unsigned short& usRegNum,
                          unsigned char* pucRegValueBuf, int iWaitLimit = SUBSCRIBE_WAIT_LIMIT);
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
    // Where a send stored as whole wall-clock seconds (ullStored) lies on the
    // monotonic clock, seen from one reading of both clocks (tWallUs,
    // llMonoMs). The send is taken to have happened at the end of its
    // second, so an interval or gap measured from it is never short; a
    // stored time in the current second or later (the wall clock went back
    // since, or a device without a real-time clock started in the past)
    // counts as a send just now.
    static int64_t m_llPlaceStoredSend(unsigned long long ullStored, int64_t tWallUs, int64_t llMonoMs);
    void m_vPauseUnlessStopped(int iMs);
    // The start of a run for one alarm: its pacing starts now, a send from
    // before (m_ullLastSendTime) is placed on the monotonic clock as seen
    // from llNowMs and tWallUs, and its policy goes on from that history.
    void m_vStartRun(_SExprInfo& stExpr, int64_t llNowMs, int64_t tWallUs);

    // Reload (CWorkThreadReload.cpp, worker thread): reads the configuration
    // again into fresh tables with the set-up's code. An alarm whose name and
    // condition are unchanged keeps its counts, send times, episode and
    // policy state and takes its other settings anew; any other alarm starts
    // as at a start (m_setFresh), a removed one leaves the store. A
    // configuration that fails the start's checks or loads no alarm leaves
    // everything as it was (logged).
    void m_vReload();

    // Policies (CWorkThreadPolicy.cpp): set-up reads the keys of record n
    // (index n-1); the cycle hands policy alarms to the policy engine.
    void m_vSetupPolicy(int n, unsigned int uiIndex);
    // Gives the alarm at uiIndex its policies: the clear condition's
    // registers are watched for it, and the cycle looks after it.
    void m_vAttachPolicy(unsigned int uiIndex, const std::shared_ptr<SAlarmPolicy>& poPolicy);
    const CPolicyEngine& m_oPolicyEngine() const { return m_oPolicies; }

    // Replay (alarmctl replay): the worker keeps its send history in
    // pucImage, ALARM_TRIGGER_SHM_SIZE bytes the caller keeps, instead of the
    // store's segment, and starts from the history the image holds. Null:
    // the segment (the default). REQUIRES: called before m_iSetup.
    void m_vUseStoreImage(unsigned char* pucImage) { m_pucStoreImage = pucImage; }
    // The earliest time on the monotonic clock at which a cycle after a
    // register wait that ran out with nothing delivered may act: a repeat
    // falls due by its interval. INT64_MIN when the policy engine has a
    // deadline of its own (a hold runs, a send is held back), which
    // shortens the waits; INT64_MAX when nothing is due. Before then such
    // cycles change nothing and wait again for the same limit. Worker
    // thread (the replay's world asks it from a wait).
    int64_t m_llNextDueMs() const;
    // A channel that is handed every message after the real channels (null:
    // none, the default); it must outlive the worker.
    void m_vSetWitness(IAlarmChannel* poWitness);

    // MQTT (null: off, the default): every send is also posted to oOutbox
    // as an event, and each alarm's state as a retained message under
    // strPrefix, with its Home Assistant discovery config naming strDevice
    // as the device where strDevice is not empty. The outbox must outlive
    // the worker. REQUIRES: called before m_iSetup starts the thread.
    void m_vSetMqtt(CMqttOutbox* poOutbox, const std::string& strPrefix, const std::string& strDevice);

    // Mail: the sendmail-compatible program ("alarm_email_sender"), empty
    // when e-mail is off.
    void m_vSetMailer(const std::string& strPath);

    // Time limit of each sender and mail program run (ms). The stop request
    // is watched as well: a stop waits for the programs PROGRAM_STOP_GRACE_MS.
    void m_vSetProgramLimit(int iLimitMs) { m_oProgramLimits.m_vSetLimitMs(iLimitMs); }

    // The service manager's watchdog period (0: none, the default): the
    // worker pings it at half the period from every cycle and while it
    // waits for its programs, so a worker stuck anywhere else is noticed.
    // REQUIRES: called before m_iSetup starts the thread.
    void m_vSetWatchdogPeriodUs(uint64_t ullPeriodUs) { m_oWatchdog.vSetPeriodUs(ullPeriodUs); }

private:
    std::map<unsigned int, _SExprInfo> m_mapExprInfo;
    std::map<unsigned short, _SRegInfo> m_mapRegInfo;
    unsigned short* m_pusRegAddrBuf;
    unsigned short m_usRegNum;
    CTriggerStore m_oTriggerStore;
    CAlarmEnv* m_poEnv;
    bool m_bServiceDown;
    unsigned long long m_ullServiceInstance = 0;  // of the service that answered last
    std::string m_strMailer;
    unsigned char* m_pucStoreImage = nullptr;
    IAlarmChannel* m_poWitness = nullptr;
    CMqttOutbox* m_poMqtt = nullptr;
    std::unique_ptr<CMqttStateBook> m_poStateBook;
    // The send under way, for the MQTT channel (CWorkThreadDispatch.cpp).
    SAlarmSendNote m_stSendNote;
    CProgramLimits m_oProgramLimits{PROGRAM_LIMIT_DEFAULT_MS, &m_bStop};
    velmora::service::CWatchdogPacer m_oWatchdog;

    // Alarms that start as at a start with the next full read of the
    // registers: all of them at the start, the added and changed ones after a
    // reload.
    std::set<unsigned int> m_setFresh;
    std::atomic<bool> m_bReloadAsked{false};

    // How reading the alarm records into the tables ended.
    enum ETableLoad { ETablesLoaded, ETablesNoCount, ETablesStopped, ETablesNoAlarm, ETablesNoRegister };
    // Empties the tables and reads every record into them, with the history
    // mapTrigger holds for each (the set-up's reading, also a reload's).
    ETableLoad m_eLoadTables(const AlarmTriggerMap& mapTrigger, int& iCount);
    // Replaces the register list every cycle fetches by the register
    // table's addresses; false (logged, the old list kept) without memory.
    bool m_bBuildRegisterList();
    // Adds to setCalcExprIndex the fresh alarms a full read gives a value
    // other than 0.
    void m_vAddFreshAlarms(std::set<unsigned int>& setCalcExprIndex) const;

    // Records one event's new send history in its trigger store slot.
    void m_vUpdateTriggerStore(const _SExprInfo& stExprInfo) { m_oTriggerStore.m_vUpdate(stExprInfo); }

    // The worker's own tests enter alarms into the tables directly
    // (tests/support/WorkerAccess.h).
    friend class CWorkThreadTestAccess;

    CPolicyEngine m_oPolicies{*this};
    // Sends go out through it (CWorkThreadDispatch.cpp); rebuilt by
    // m_vSetEnv and m_vSetMailer.
    std::unique_ptr<CAlarmDispatcher> m_poDispatcher;
    void m_vBuildDispatcher();
    // Dispatches stAlarmInfo, the message of stExpr (or its recovery
    // message), as a send of kind eKind. 0 or 20014 as the dispatcher.
    int m_iSendAlarm(const _SExprInfo& stExpr, _SAlarmInfo& stAlarmInfo, EAlarmSendKind eKind);
    // The kind of an alarm's counted send now: a change alarm's, an
    // episode's first, or a repeat.
    static EAlarmSendKind m_eCountedKind(const _SExprInfo& stExpr);
    // Posts the state of every alarm whose state changed (MQTT on only).
    void m_vPublishStates();
    // At the start and after a reload: names the alarms' state topics
    // (their SLUGs), clears those no alarm has now, posts every state.
    void m_vPublishAlarmSet();

    // IPolicyHost (CWorkThreadPolicy.cpp).
    CAlarmEnv& m_oPolicyClock() override;
    int m_iPolicySend(_SExprInfo& stExpr, _SAlarmInfo& stAlarmInfo, bool bRecovery) override;
    void m_vPolicyCountSend(_SExprInfo& stExpr, unsigned long long ullCurTime) override;
    void m_vPolicyStoreCount(const _SExprInfo& stExpr) override;
    int m_iPolicyCalcClear(const ExprTokenVector& vecClear, int& iResult) override;

    CWorkThread(const CWorkThread&) = delete;
    CWorkThread& operator=(const CWorkThread&) = delete;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
