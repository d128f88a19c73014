// The seam through which the worker meets time and the outside world. It is
// made of three parts, each with its own contract:
// - the clocks and the timed waits (CAlarmClock, AlarmClock.h),
// - the register service (CRegisterService, RegisterService.h),
// - the child programs (CProcessRunner, ProcessRunner.h).
// CAlarmEnv is the three together; the worker holds one and calls all of
// them on it. The system implementation (oSystemAlarmEnv) is the system's
// three parts (oSystemClock, oSystemRegisterService, oSystemProcessRunner),
// exactly what the daemon runs on the device. Tests give the worker their
// own, usually a CAlarmEnvWrapper around a fake that replaces just the calls
// the test is about.
//
// Contract of every implementation, besides the parts' own:
// - The worker calls it from its own thread only; the process frame and the
//   tools may call the system implementation from any thread. The system
//   implementation is safe for that; a test implementation need only be
//   safe for one caller at a time.
//
// What does not pass through the seam (tests reach it through private
// files, keys and variables: tests/AlarmTestEnv.h, tests/support/DaemonRig.h):
// - The configuration: the worker's set-up (alarm count, records, their
//   policies, the mail program) and the process frame (sender type, the
//   file's problems) read the snapshot of the configuration store
//   (config_api.h), taken from the file named by ALARM_MANAGER_CONFIG once
//   at the start and again at each reload (SIGHUP), which the worker runs
//   at the top of a cycle.
// - The trigger store: the System V shared-memory segment under the key
//   ALARM_MANAGER_SHM_KEY, attached by the worker at set-up and written as
//   alarms are sent, and the one-daemon semaphore under the same key
//   (InstanceLock.h).
// - The environment variables, read with getenv where they are used:
//   ALARM_MANAGER_SENDER (the SMS sender's path, at each send),
//   ALARM_MANAGER_SENDER_TIMEOUT_MS (the programs' time limit, at start and
//   for each run of the operator's tool), ALARM_MANAGER_START_DELAY_MS (the
//   start-up delay, once), ALARM_MANAGER_SHM_KEY (the store and the lock, at
//   start), ALARM_MANAGER_CONFIG (the configuration file), and
//   ALARM_MANAGER_LOG_LEVEL and JOURNAL_STREAM (the log), and RMS_WAIT_MS
//   (a shorter idle register wait than the 10 s one, read by the worker as
//   its run starts; a policy's shorter wait is never changed by it).
//   RMS_SOCKET is read by the register service client, so only the system's
//   register service part depends on it.
// - The log: lines go to standard error (sorbit_log.h).
#ifndef VELMORA_ALARM_MANAGER_ALARMENV_H
#define VELMORA_ALARM_MANAGER_ALARMENV_H

#include "AlarmClock.h"
#include "ProcessRunner.h"
#include "RegisterService.h"

namespace velmora {
namespace alarm_manager {

class CAlarmEnv : public CAlarmClock, public CRegisterService, public CProcessRunner {
public:
    ~CAlarmEnv() override = default;
};

// Forwards every call to a target: one whole environment, or three parts
// given separately. A test derives from it and overrides exactly the calls
// it changes (only the wall clock, only iStartSender, ...); every other call
// reaches the target unchanged. An override reaches the target through the
// base's call (CAlarmEnvWrapper::tWallNow()). The targets must outlive it.
class CAlarmEnvWrapper : public CAlarmEnv {
public:
    explicit CAlarmEnvWrapper(CAlarmEnv& oTarget) : CAlarmEnvWrapper(oTarget, oTarget, oTarget) {}
    CAlarmEnvWrapper(CAlarmClock& oClock, CRegisterService& oRegisters, CProcessRunner& oRunner)
        : m_poClock(&oClock), m_poRegisters(&oRegisters), m_poRunner(&oRunner)
    {
    }

    int64_t tWallNow() override { return m_poClock->tWallNow(); }
    int64_t llMonoMs() override { return m_poClock->llMonoMs(); }
    void vSleepMs(int iMs) override { m_poClock->vSleepMs(iMs); }
    int iPoll(struct pollfd* pstFds, unsigned int uCount, int iTimeoutMs) override
    {
        return m_poClock->iPoll(pstFds, uCount, iTimeoutMs);
    }

    int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum, unsigned char* pucRegValueBuf,
                         unsigned short usMaxRegNum) override
    {
        return m_poRegisters->iGetValueWithReg(pusRegAddrBuf, usRegNum, pucRegValueBuf, usMaxRegNum);
    }
    int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum) override
    {
        return m_poRegisters->iCreatSubHandleWithReg(pusRegAddrBuf, usRegNum);
    }
    int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                          unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) override
    {
        return m_poRegisters->iSubscribeWithReg(iSubHandle, pusRegAddrBuf, pusRegNum, pucRegValueBuf, pusMaxRegNum,
                                                iWaitLimit);
    }
    void vCloseSubHandle(int iSubHandle) override { m_poRegisters->vCloseSubHandle(iSubHandle); }
    bool bRegisterServiceDown(std::string& strCause) override { return m_poRegisters->bRegisterServiceDown(strCause); }
    unsigned long long ullServiceInstance() override { return m_poRegisters->ullServiceInstance(); }
    void vInterruptWait() override { m_poRegisters->vInterruptWait(); }

    int iStartSender(const char* pcPath, const char* pcArgument, pid_t& iPid) override
    {
        return m_poRunner->iStartSender(pcPath, pcArgument, iPid);
    }
    int iStartMailer(const char* pcPath, const std::string& strMessage, pid_t& iPid) override
    {
        return m_poRunner->iStartMailer(pcPath, strMessage, iPid);
    }
    int iWaitProgram(pid_t iPid, int iTimeoutMs, int& iStatus) override
    {
        return m_poRunner->iWaitProgram(iPid, iTimeoutMs, iStatus);
    }
    void vKillProgram(pid_t iPid) override { m_poRunner->vKillProgram(iPid); }

private:
    CAlarmClock* m_poClock;
    CRegisterService* m_poRegisters;
    CProcessRunner* m_poRunner;
};

// The implementation the daemon runs with: the system's three parts. Never
// destroyed.
CAlarmEnv& oSystemAlarmEnv();

}  // namespace alarm_manager
}  // namespace velmora

#endif
