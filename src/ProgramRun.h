// Time limits of the child programs (the SMS sender and the mail program):
// each run has a limit, and a stop of the daemon waits for them only so
// long. The limits are applied here, on the seam's clock, through the seam's
// start / wait / kill steps, so that a program that hangs never holds up the
// other alarms or the stop.
#ifndef VELMORA_ALARM_MANAGER_PROGRAMRUN_H
#define VELMORA_ALARM_MANAGER_PROGRAMRUN_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "AlarmEnv.h"
#include "service_notify.h"

namespace velmora {
namespace alarm_manager {

const char* const PROGRAM_LIMIT_ENV = "ALARM_MANAGER_SENDER_TIMEOUT_MS";
const int PROGRAM_LIMIT_DEFAULT_MS = 30000;
const int64_t PROGRAM_LIMIT_MAX_MS = 3600000;
// How long a stop waits for the programs still to run, all together.
const int PROGRAM_STOP_GRACE_MS = 5000;
// How often a wait for a program looks at the stop request.
const int PROGRAM_STOP_CHECK_MS = 50;

// ALARM_MANAGER_SENDER_TIMEOUT_MS when it holds a whole number of
// milliseconds from 1 to 3600000; unset or empty gives the default, any
// other value
// the default with an error line.
int iProgramLimitMs();

// How the wait for one program ended.
enum EProgramEnd {
    EProgramEnded,       // by itself; its wait status is given
    EProgramTimedOut,    // ran into its limit: its process group was killed
    EProgramStopped,     // the stop's grace ran out: its process group was killed
    EProgramWaitFailed   // could not be waited for (errno-style reason given)
};

class CProgramLimits {
public:
    // pbStop: the stop request to watch (null: none, as for a tool's run).
    CProgramLimits(int iLimitMs, const std::atomic<bool>* pbStop) : m_iRunLimitMs(iLimitMs), m_pbStop(pbStop) {}

    void m_vSetLimitMs(int iLimitMs) { m_iRunLimitMs = iLimitMs; }
    // The watchdog pinged while a program is waited for (null: none): a
    // worker waiting for its programs within their limits is not stuck.
    void m_vSetWatchdog(velmora::service::CWatchdogPacer* poWatchdog) { m_poWatchdog = poWatchdog; }
    int m_iLimitMs() const { return m_iRunLimitMs; }

    // False once a stop's grace has run out: nothing more is started.
    bool m_bMayStart(CAlarmEnv& oEnv);

    // Waits for the started program iPid: until it ends, until its limit
    // has passed since this call, or until the stop's grace (which starts
    // when the stop is first seen, at most PROGRAM_STOP_CHECK_MS after it
    // was asked) has run out, whichever comes first. At a limit the
    // program's process group is killed. iStatus: the wait status, or the
    // reason of a failed wait.
    EProgramEnd m_eWait(CAlarmEnv& oEnv, pid_t iPid, int& iStatus);

private:
    // The end of the stop's grace, -1 while no stop was seen; a stop seen
    // for the first time starts it.
    int64_t m_llStopEnd(int64_t llNowMs);

    int m_iRunLimitMs;
    const std::atomic<bool>* m_pbStop;
    int64_t m_llStopEndMs = -1;
    velmora::service::CWatchdogPacer* m_poWatchdog = nullptr;
};

// True when a program run for alarm pcName may still start; else one error
// line says why not. pcWhat names the program ("sender", "mailer"), strTo
// its recipients.
bool bMayStartProgram(CAlarmEnv& oEnv, CProgramLimits& oLimits, const char* pcWhat, const char* pcName,
                      const std::string& strTo);

// Waits for a started program within oLimits and logs how it ended: one
// info line (pcDone followed by the recipients) when it succeeded, else one
// error line naming the program (pcWhat, at pcPath) and the recipients.
void vFinishProgram(CAlarmEnv& oEnv, CProgramLimits& oLimits, pid_t iPid, const char* pcWhat, const char* pcPath,
                    const char* pcName, const char* pcDone, const std::string& strTo);

}  // namespace alarm_manager
}  // namespace velmora

#endif
