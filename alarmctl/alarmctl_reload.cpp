// alarmctl reload: has the running daemon read its configuration again. The
// daemon is found through its one-daemon lock (InstanceLock.h), never through
// a pid file, and only as the daemon itself would trust it: this user's own
// semaphore, mode 0600, raised by a live process of this user under the
// daemon's name. That process is pinned (a pidfd) before the lock and the
// holder are judged once more, and the signal goes through the pidfd: a pid
// given to another process meanwhile is never hit.
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "AlarmTriggerStore.h"
#include "InstanceLock.h"
#include "alarmctl.h"

namespace velmora {
namespace alarmctl {

namespace {

namespace lock = alarm_manager;

// The daemon holding the lock of iKey, 0 (the reason told) when there is
// none to signal.
pid_t iTrustedHolder(key_t iKey)
{
    const unsigned int uiKey = static_cast<unsigned int>(iKey);
    const lock::SLockState stState = lock::stJudgeInstanceLock(iKey);
    std::string strWhy;
    switch (stState.eState) {
    case lock::ELockHeld:
        return stState.iPid;
    case lock::ELockTainted:
    case lock::ELockStale:
        fprintf(stderr, "alarmctl: the one-daemon lock 0x%08x %s: not trusted, nothing is signalled\n", uiKey,
                stState.strWhy.c_str());
        return 0;
    case lock::ELockAbsent:
        strWhy = " (no daemon has run on it)";
        break;
    case lock::ELockUnreadable:
    case lock::ELockForeign:
        strWhy = " (it " + stState.strWhy + ")";
        break;
    case lock::ELockFree:
        break;
    }
    fprintf(stderr, "alarmctl: no alarm_manager holds the one-daemon lock 0x%08x%s: nothing to reload\n", uiKey,
            strWhy.c_str());
    return 0;
}

// Sends SIGHUP to iPid, which must still be the trusted holder of the lock of
// iKey once it is pinned. 0, or the errno of the failure (ESRCH: it no longer
// holds it).
int iSignalHolder(key_t iKey, pid_t iPid)
{
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    int iPidFd = static_cast<int>(syscall(SYS_pidfd_open, iPid, 0));
    if (iPidFd >= 0) {
        // The judgement below read /proc/PID of the pinned process if that
        // one is still alive when the signal goes out through the pidfd.
        const lock::SLockState stState = lock::stJudgeInstanceLock(iKey);
        int iRc = 0;
        if (stState.eState != lock::ELockHeld || stState.iPid != iPid) {
            iRc = ESRCH;
        } else if (syscall(SYS_pidfd_send_signal, iPidFd, SIGHUP, nullptr, 0) != 0) {
            iRc = errno;
        }
        close(iPidFd);
        return iRc;
    }
    if (errno != ENOSYS) {
        return errno;
    }
#endif
    // A kernel without pidfds: the holder was judged just now.
    return kill(iPid, SIGHUP) == 0 ? 0 : errno;
}

}  // namespace

int iReload(const std::vector<std::string>& vecArgs)
{
    if (!vecArgs.empty()) {
        fprintf(stderr, "alarmctl: reload takes no argument\n");
        return kExitError;
    }
    const char* pcKey = getenv(ALARM_TRIGGER_SHM_KEY_ENV);
    key_t iKey = 0;
    if (!bParseTriggerStoreKey(pcKey, iKey)) {
        fprintf(stderr, "alarmctl: invalid %s(%s)\n", ALARM_TRIGGER_SHM_KEY_ENV, pcKey);
        return kExitError;
    }
    const pid_t iPid = iTrustedHolder(iKey);
    if (iPid == 0) {
        return kExitProblem;
    }
    const int iRc = iSignalHolder(iKey, iPid);
    if (iRc == ESRCH) {
        fprintf(stderr, "alarmctl: the alarm_manager (pid %d) ended meanwhile: nothing to reload\n",
                static_cast<int>(iPid));
        return kExitProblem;
    }
    if (iRc != 0) {
        fprintf(stderr, "alarmctl: cannot signal alarm_manager (pid %d): %s\n", static_cast<int>(iPid), strerror(iRc));
        return kExitProblem;
    }
    printf("alarmctl: alarm_manager (pid %d) reloads its configuration\n", static_cast<int>(iPid));
    return kExitOk;
}

}  // namespace alarmctl
}  // namespace velmora
