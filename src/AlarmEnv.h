// The one seam through which the worker meets time and the outside world:
// the clocks, waiting, the register service and the child programs. The system
// implementation (oSystemAlarmEnv) calls exactly what the daemon runs on the
// device; tests give the worker their own implementation to make time and
// faults exact.
//
// Contract of every implementation:
// - The worker calls it from its own thread only; the process frame and the
//   tools may call the system implementation from any thread. The system
//   implementation is safe for that; a test implementation need only be
//   safe for one caller at a time.
// - tWallNow is the wall clock (microseconds since the epoch, may step
//   backwards or forwards). It is read once per cycle for send times and
//   once per message for {Date} and {Time}; nothing else uses it.
// - llMonoMs never goes backwards and does not follow wall-clock steps. Every
//   wait, pause and pacing decision is measured on it.
// - vSleepMs returns after iMs milliseconds of the monotonic clock (at once
//   for iMs <= 0). The worker calls it in short slices so that a stop is
//   noticed between them.
// - iPoll waits as poll(2) does, at most iTimeoutMs of the monotonic clock;
//   the process frame's waits for a stop signal or input go through it.
// - The four register calls behave as the register service client documents
//   in rmsapi.h. In particular a subscription that delivers nothing returns
//   non-zero only when its wait limit has passed on the monotonic clock, so a
//   caller that loops on it never spins.
// - bRegisterServiceDown, asked after a register call returned non-zero,
//   tells whether the service could not be reached at all (strCause then
//   says why) or answered (a subscription whose wait ran out).
// - The child programs (the SMS sender and the mail program) are started,
//   waited for and killed in three steps, so that the daemon's own code
//   applies their time limits on this seam's clock:
//   - iStartSender starts the program at pcPath with the single argument
//     pcArgument, without a shell, with default signal dispositions, an
//     empty signal mask and a process group of its own (the program leads
//     it), and returns at once: 0 with the program's id in iPid, or the
//     errno-style reason it could not be started.
//   - iStartMailer starts the sendmail-compatible program at pcPath with the
//     arguments "-t -i" (recipients from the headers, a lone dot is no end)
//     the same way, with strMessage on its standard input, which is then at
//     end of input: the whole message is in the pipe before the program
//     runs, so a program that never reads blocks nobody. EMSGSIZE when the
//     message does not fit a pipe (nothing is started then).
//   - iWaitProgram waits at most iTimeoutMs of the monotonic clock for the
//     started program iPid to end: 1 when it ended (its wait status in
//     iStatus), 0 while it still runs, -1 when it cannot be waited for (the
//     errno-style reason in iStatus).
//   - vKillProgram kills the process group of the started program iPid
//     (SIGKILL, so whatever the program started in its group goes too) and
//     reaps the program.
#ifndef VELMORA_ALARM_MANAGER_ALARMENV_H
#define VELMORA_ALARM_MANAGER_ALARMENV_H

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace velmora {
namespace alarm_manager {

class CAlarmEnv {
public:
    virtual ~CAlarmEnv() = default;

    virtual int64_t tWallNow() = 0;
    virtual int64_t llMonoMs() = 0;
    virtual void vSleepMs(int iMs) = 0;
    virtual int iPoll(struct pollfd* pstFds, unsigned int uCount, int iTimeoutMs) = 0;

    virtual int iGetValueWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum,
                                 unsigned char* pucRegValueBuf, unsigned short usMaxRegNum) = 0;
    virtual int iCreatSubHandleWithReg(unsigned short* pusRegAddrBuf, unsigned short usRegNum) = 0;
    virtual int iSubscribeWithReg(int iSubHandle, unsigned short* pusRegAddrBuf, unsigned short* pusRegNum,
                                  unsigned char* pucRegValueBuf, unsigned short* pusMaxRegNum, int iWaitLimit) = 0;
    virtual void vCloseSubHandle(int iSubHandle) = 0;
    virtual bool bRegisterServiceDown(std::string& strCause) = 0;

    virtual int iStartSender(const char* pcPath, const char* pcArgument, pid_t& iPid) = 0;
    virtual int iStartMailer(const char* pcPath, const std::string& strMessage, pid_t& iPid) = 0;
    virtual int iWaitProgram(pid_t iPid, int iTimeoutMs, int& iStatus) = 0;
    virtual void vKillProgram(pid_t iPid) = 0;
};

// The implementation the daemon runs with: APR's clock, the monotonic clock
// of the system, the register service client and posix_spawn. Never
// destroyed.
CAlarmEnv& oSystemAlarmEnv();

}  // namespace alarm_manager
}  // namespace velmora

#endif
