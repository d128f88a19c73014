// The child programs (the SMS sender and the mail program): one of the
// three parts of the worker's seam (AlarmEnv.h). They are started, waited
// for and killed in three steps, so that the daemon's own code applies their
// time limits on the seam's clock.
//
// Contract of every implementation:
// - iStartSender starts the program at pcPath with the single argument
//   pcArgument, without a shell, with default signal dispositions, an empty
//   signal mask and a process group of its own (the program leads it), and
//   returns at once: 0 with the program's id in iPid, or the errno-style
//   reason it could not be started.
// - iStartMailer starts the sendmail-compatible program at pcPath with the
//   arguments "-t -i" (recipients from the headers, a lone dot is no end)
//   the same way, with strMessage on its standard input, which is then at
//   end of input: the whole message is in the pipe before the program runs,
//   so a program that never reads blocks nobody. EMSGSIZE when the message
//   does not fit a pipe (nothing is started then).
// - iWaitProgram waits at most iTimeoutMs of the monotonic clock for the
//   started program iPid to end: 1 when it ended (its wait status in
//   iStatus), 0 while it still runs, -1 when it cannot be waited for (the
//   errno-style reason in iStatus).
// - vKillProgram kills the process group of the started program iPid
//   (SIGKILL, so whatever the program started in its group goes too) and
//   reaps the program.
#ifndef VELMORA_ALARM_MANAGER_PROCESSRUNNER_H
#define VELMORA_ALARM_MANAGER_PROCESSRUNNER_H

#include <sys/types.h>

#include <string>

namespace velmora {
namespace alarm_manager {

class CProcessRunner {
public:
    virtual ~CProcessRunner() = default;

    virtual int iStartSender(const char* pcPath, const char* pcArgument, pid_t& iPid) = 0;
    virtual int iStartMailer(const char* pcPath, const std::string& strMessage, pid_t& iPid) = 0;
    virtual int iWaitProgram(pid_t iPid, int iTimeoutMs, int& iStatus) = 0;
    virtual void vKillProgram(pid_t iPid) = 0;
};

// posix_spawn, with the daemon's environment; waits are measured on
// oSystemClock. Safe from any thread; never destroyed.
CProcessRunner& oSystemProcessRunner();

}  // namespace alarm_manager
}  // namespace velmora

#endif
