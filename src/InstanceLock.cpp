#include "InstanceLock.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"
#include "AlarmTriggerStore.h"

namespace velmora {
namespace alarm_manager {

const char* const kDaemonProcessName = "alarm_manager";

namespace {

const int INSTANCE_LOCK_MODE = 0600;
const char* const kHiddenHolder = "cannot be examined from here";
// Removing a lock that is not trusted and making a new one can meet a daemon
// starting beside this one; a few rounds settle who holds it.
const int LOCK_ROUNDS = 4;

// The fields of /proc/PID/status that tell who a process is.
struct SProcessStatus {
    bool bFound = false;
    std::string strName;  // "Name:", the process name (comm)
    char cState = '?';    // "State:", R, S, Z, ...
    long lEuid = -1;      // "Uid:", the second (effective) id
};

SProcessStatus stReadStatus(pid_t iPid)
{
    SProcessStatus stStatus;
    char szPath[32];
    snprintf(szPath, sizeof(szPath), "/proc/%d/status", static_cast<int>(iPid));
    FILE* pstFile = fopen(szPath, "re");
    if (pstFile == nullptr) {
        return stStatus;
    }
    stStatus.bFound = true;
    char szLine[256];
    while (fgets(szLine, sizeof(szLine), pstFile) != nullptr) {
        if (strncmp(szLine, "Name:\t", 6) == 0) {
            stStatus.strName.assign(szLine + 6, strcspn(szLine + 6, "\n"));
        } else if (strncmp(szLine, "State:\t", 7) == 0) {
            stStatus.cState = szLine[7];
        } else if (strncmp(szLine, "Uid:\t", 5) == 0) {
            long lReal = -1;
            if (sscanf(szLine + 5, "%ld %ld", &lReal, &stStatus.lEuid) != 2) {
                stStatus.lEuid = -1;
            }
        }
    }
    fclose(pstFile);
    return stStatus;
}

std::string strMode(unsigned int uiMode)
{
    char szMode[8];
    snprintf(szMode, sizeof(szMode), "0%03o", uiMode & 0777);
    return szMode;
}

// The raised lock: its holder decides between held and stale.
void vJudgeHolder(SLockState& stState)
{
    const int iPid = semctl(stState.iSemId, 0, GETPID);
    stState.iPid = iPid > 0 ? static_cast<pid_t>(iPid) : 0;
    std::string strNot = "is no process";
    if (stState.iPid == getpid()) {
        strNot = "is this very process";  // a pid given again since
    } else if (stState.iPid > 0) {
        strNot = strNotADaemon(stState.iPid, geteuid());
    }
    if (strNot.empty()) {
        stState.eState = ELockHeld;
        return;
    }
    stState.bHolderHidden = strNot == kHiddenHolder;
    stState.eState = ELockStale;
    stState.strWhy = "was raised by pid " + std::to_string(stState.iPid) + ", which " + strNot;
}

// Raises the free lock (wait for 0 and raise to 1 in one step, undone by the
// kernel at exit). 0, or the errno of the failure (EAGAIN: raised by another
// meanwhile; EIDRM, EINVAL: removed meanwhile).
int iRaise(int iSemId)
{
    struct sembuf astOps[2];
    astOps[0].sem_num = 0;
    astOps[0].sem_op = 0;
    astOps[0].sem_flg = IPC_NOWAIT;
    astOps[1].sem_num = 0;
    astOps[1].sem_op = 1;
    astOps[1].sem_flg = IPC_NOWAIT | SEM_UNDO;
    for (;;) {
        if (semop(iSemId, astOps, 2) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// One round of taking the lock. False to go another round (the lock changed
// under this one); true with the outcome in eResult.
bool bTakeRound(key_t iKey, pid_t& iHolder, EInstanceLock& eResult)
{
    const unsigned int uiKey = static_cast<unsigned int>(iKey);
    eResult = EInstanceLockNone;
    // A new semaphore starts at 0, which is "free": no second step to
    // initialise it, so no race with a daemon starting beside this one.
    int iSemId = semget(iKey, 1, IPC_CREAT | IPC_EXCL | INSTANCE_LOCK_MODE);
    if (iSemId < 0 && errno != EEXIST) {
        AM_LOG_ERROR("one-daemon lock 0x%08X cannot be made : %s, running without it \n", uiKey, strerror(errno));
        return true;
    }
    if (iSemId < 0) {
        const SLockState stState = stJudgeInstanceLock(iKey);
        switch (stState.eState) {
        case ELockAbsent:
            return false;
        case ELockUnreadable:
        case ELockForeign:
            AM_LOG_ERROR("one-daemon lock 0x%08X %s, running without it \n", uiKey, stState.strWhy.c_str());
            return true;
        case ELockHeld:
            iHolder = stState.iPid;
            eResult = EInstanceLockHeld;
            return true;
        case ELockStale:
            if (stState.bHolderHidden) {
                // Only this user can have raised a lock it made owner-only,
                // and its daemons raise it undone at exit: a live holder
                // that /proc hides (one started with more capabilities than
                // this one has) is taken for a daemon, never run beside.
                AM_LOG_ERROR("one-daemon lock 0x%08X %s: taken as held \n", uiKey, stState.strWhy.c_str());
                iHolder = stState.iPid;
                eResult = EInstanceLockHeld;
                return true;
            }
            [[fallthrough]];
        case ELockTainted:
            AM_LOG_ERROR("one-daemon lock 0x%08X %s: not trusted, replaced by a new one \n", uiKey,
                         stState.strWhy.c_str());
            if (semctl(stState.iSemId, 0, IPC_RMID) != 0 && errno != EINVAL && errno != EIDRM) {
                AM_LOG_ERROR("one-daemon lock 0x%08X cannot be removed : %s, running without it \n", uiKey,
                             strerror(errno));
                return true;
            }
            return false;
        case ELockFree:
            iSemId = stState.iSemId;
            break;
        }
    }
    const int iRc = iRaise(iSemId);
    if (iRc == 0) {
        eResult = EInstanceLockTaken;
        return true;
    }
    if (iRc == EAGAIN || iRc == EIDRM || iRc == EINVAL) {
        return false;
    }
    AM_LOG_ERROR("one-daemon lock 0x%08X cannot be taken : %s, running without it \n", uiKey, strerror(iRc));
    return true;
}

}  // namespace

std::string strNotADaemon(pid_t iPid, uid_t uidOwner)
{
    const SProcessStatus stStatus = stReadStatus(iPid);
    if (!stStatus.bFound && (kill(iPid, 0) == 0 || errno == EPERM)) {
        // /proc hides it (hidepid, a service's ProtectProc=): no daemon of
        // this user could be told from another process.
        return kHiddenHolder;
    }
    if (!stStatus.bFound || stStatus.cState == 'Z' || stStatus.cState == 'X') {
        return "no longer runs";
    }
    if (stStatus.lEuid != static_cast<long>(uidOwner)) {
        return "runs as uid " + std::to_string(stStatus.lEuid) + ", not uid " + std::to_string(uidOwner);
    }
    if (stStatus.strName != kDaemonProcessName) {
        return "is " + stStatus.strName + ", not " + kDaemonProcessName;
    }
    return "";
}

SLockState stJudgeInstanceLock(key_t iKey)
{
    SLockState stState;
    stState.iSemId = semget(iKey, 0, 0);  // found whatever its mode
    struct semid_ds stInfo;
    if (stState.iSemId < 0 || semctl(stState.iSemId, 0, IPC_STAT, &stInfo) != 0) {
        stState.eState = (errno == ENOENT || errno == EIDRM || errno == EINVAL) ? ELockAbsent : ELockUnreadable;
        stState.strWhy = std::string("cannot be read : ") + strerror(errno);
        return stState;
    }
    const uid_t iUid = geteuid();
    if (stInfo.sem_perm.uid != iUid || stInfo.sem_perm.cuid != iUid) {
        stState.eState = ELockForeign;
        stState.strWhy = stInfo.sem_perm.uid != iUid
                             ? "belongs to uid " + std::to_string(stInfo.sem_perm.uid) + ", not to this user"
                             : "was created by uid " + std::to_string(stInfo.sem_perm.cuid) + ", not by this user";
        return stState;
    }
    stState.eState = ELockTainted;
    if ((stInfo.sem_perm.mode & 0777) != INSTANCE_LOCK_MODE) {
        stState.strWhy = "has mode " + strMode(stInfo.sem_perm.mode) + ", not 0600 (others may have raised it)";
        return stState;
    }
    if (stInfo.sem_nsems != 1) {
        stState.strWhy = "holds " + std::to_string(stInfo.sem_nsems) + " semaphores, not 1";
        return stState;
    }
    const int iValue = semctl(stState.iSemId, 0, GETVAL);
    if (iValue == 0) {
        stState.eState = ELockFree;
    } else if (iValue == 1) {
        vJudgeHolder(stState);
    } else {
        stState.strWhy = "has the value " + std::to_string(iValue) + ", not 0 or 1";
    }
    return stState;
}

EInstanceLock eTakeInstanceLock(key_t& iKey, pid_t& iHolder)
{
    iHolder = 0;
    // The name by which other daemons and alarmctl know the holder; set
    // before the lock is taken, whatever file or emulator runs this one.
    prctl(PR_SET_NAME, kDaemonProcessName, 0, 0, 0);
    const char* pcKey = getenv(ALARM_TRIGGER_SHM_KEY_ENV);
    if (!bParseTriggerStoreKey(pcKey, iKey)) {
        AM_LOG_ERROR("invalid %s(%s), running without the one-daemon lock \n", ALARM_TRIGGER_SHM_KEY_ENV, pcKey);
        return EInstanceLockNone;
    }
    EInstanceLock eResult = EInstanceLockNone;
    for (int iRound = 0; iRound < LOCK_ROUNDS; ++iRound) {
        if (bTakeRound(iKey, iHolder, eResult)) {
            return eResult;
        }
    }
    AM_LOG_ERROR("one-daemon lock 0x%08X kept changing under this daemon, running without it \n",
                 static_cast<unsigned int>(iKey));
    return EInstanceLockNone;
}

}  // namespace alarm_manager
}  // namespace velmora
