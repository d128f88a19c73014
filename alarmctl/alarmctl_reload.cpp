// alarmctl reload: has the running daemon read its configuration again. The
// daemon is found through its one-daemon lock (InstanceLock.h), never through
// a pid file: only the process the kernel names as the lock's holder is
// signalled, and it is pinned (a pidfd) before the holder is checked once
// more, so a pid reused meanwhile is never hit.
#include <errno.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlarmTriggerStore.h"
#include "InstanceLock.h"
#include "alarmctl.h"

namespace velmora {
namespace alarmctl {

namespace {

// The lock under iKey is this user's own, as the daemon requires of it;
// false with the reason otherwise.
bool bOwnLock(key_t iKey, std::string& strWhy)
{
    int iSemId = semget(iKey, 0, 0);
    struct semid_ds stInfo;
    if (iSemId < 0 || semctl(iSemId, 0, IPC_STAT, &stInfo) != 0) {
        strWhy = errno == ENOENT ? "no daemon has run on it" : std::string("it cannot be read: ") + strerror(errno);
        return false;
    }
    if (stInfo.sem_perm.uid != geteuid() || stInfo.sem_perm.cuid != geteuid()) {
        strWhy = "it belongs to uid " + std::to_string(stInfo.sem_perm.uid) + ", not to this user";
        return false;
    }
    return true;
}

// Sends SIGHUP to iPid, which must still hold the lock of iKey once it is
// pinned. 0, or the errno of the failure (ESRCH: it no longer holds it).
int iSignalHolder(key_t iKey, pid_t iPid)
{
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
    int iPidFd = static_cast<int>(syscall(SYS_pidfd_open, iPid, 0));
    if (iPidFd >= 0) {
        int iRc = 0;
        if (iInstanceLockHolder(iKey) != iPid) {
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
    // A kernel without pidfds: the holder was read just now.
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
    std::string strWhy;
    const pid_t iPid = bOwnLock(iKey, strWhy) ? iInstanceLockHolder(iKey) : 0;
    if (iPid == 0) {
        fprintf(stderr, "alarmctl: no alarm_manager holds the one-daemon lock 0x%08x%s%s: nothing to reload\n",
                static_cast<unsigned int>(iKey), strWhy.empty() ? "" : " (", strWhy.empty() ? "" : (strWhy + ")").c_str());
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
