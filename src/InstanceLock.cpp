#include "InstanceLock.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"
#include "AlarmTriggerStore.h"

namespace velmora {
namespace alarm_manager {

namespace {

const int INSTANCE_LOCK_MODE = 0600;

// The existing semaphore under iKey when it is ours: created and owned by
// this effective user. A looser mode is made owner-only. -1 otherwise (logged).
int iOpenOwnSemaphore(key_t iKey)
{
    int iSemId = semget(iKey, 0, 0);  // found whatever its mode
    struct semid_ds stInfo;
    if (iSemId < 0 || semctl(iSemId, 0, IPC_STAT, &stInfo) != 0) {
        AM_LOG_ERROR("one-daemon lock 0x%08X cannot be read : %s, running without it \n",
                     static_cast<unsigned int>(iKey), strerror(errno));
        return -1;
    }
    const uid_t iUid = geteuid();
    if (stInfo.sem_perm.uid != iUid || stInfo.sem_perm.cuid != iUid || stInfo.sem_nsems != 1) {
        AM_LOG_ERROR("one-daemon lock 0x%08X belongs to uid %u, running without it \n",
                     static_cast<unsigned int>(iKey), static_cast<unsigned int>(stInfo.sem_perm.uid));
        return -1;
    }
    if ((stInfo.sem_perm.mode & 0777) != INSTANCE_LOCK_MODE) {
        stInfo.sem_perm.mode = static_cast<unsigned short>((stInfo.sem_perm.mode & ~0777) | INSTANCE_LOCK_MODE);
        semctl(iSemId, 0, IPC_SET, &stInfo);
    }
    return iSemId;
}

}  // namespace

EInstanceLock eTakeInstanceLock(key_t& iKey, pid_t& iHolder)
{
    iHolder = 0;
    const char* pcKey = getenv(ALARM_TRIGGER_SHM_KEY_ENV);
    if (!bParseTriggerStoreKey(pcKey, iKey)) {
        AM_LOG_ERROR("invalid %s(%s), running without the one-daemon lock \n", ALARM_TRIGGER_SHM_KEY_ENV, pcKey);
        return EInstanceLockNone;
    }
    // A new semaphore starts at 0, which is "free": no second step to
    // initialise it, so no race with a daemon starting beside this one.
    int iSemId = semget(iKey, 1, IPC_CREAT | IPC_EXCL | INSTANCE_LOCK_MODE);
    if (iSemId < 0 && errno == EEXIST) {
        iSemId = iOpenOwnSemaphore(iKey);
        if (iSemId < 0) {
            return EInstanceLockNone;
        }
    } else if (iSemId < 0) {
        AM_LOG_ERROR("one-daemon lock 0x%08X cannot be made : %s, running without it \n",
                     static_cast<unsigned int>(iKey), strerror(errno));
        return EInstanceLockNone;
    }
    // Wait for 0 and raise to 1 in one step; undone by the kernel at exit.
    struct sembuf astOps[2];
    astOps[0].sem_num = 0;
    astOps[0].sem_op = 0;
    astOps[0].sem_flg = IPC_NOWAIT;
    astOps[1].sem_num = 0;
    astOps[1].sem_op = 1;
    astOps[1].sem_flg = IPC_NOWAIT | SEM_UNDO;
    for (;;) {
        if (semop(iSemId, astOps, 2) == 0) {
            return EInstanceLockTaken;
        }
        if (errno == EAGAIN) {
            iHolder = iInstanceLockHolder(iKey);
            return EInstanceLockHeld;
        }
        if (errno != EINTR) {
            AM_LOG_ERROR("one-daemon lock 0x%08X cannot be taken : %s, running without it \n",
                         static_cast<unsigned int>(iKey), strerror(errno));
            return EInstanceLockNone;
        }
    }
}

pid_t iInstanceLockHolder(key_t iKey)
{
    int iSemId = semget(iKey, 0, 0);
    if (iSemId < 0 || semctl(iSemId, 0, GETVAL) != 1) {
        return 0;
    }
    int iPid = semctl(iSemId, 0, GETPID);
    return iPid > 0 ? static_cast<pid_t>(iPid) : 0;
}

}  // namespace alarm_manager
}  // namespace velmora
