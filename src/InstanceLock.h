// One daemon per trigger store: a System V semaphore under the store's key
// (the same key, so it is scoped exactly as the store: one per key and IPC
// namespace), owner-only (0600). Its value is 1 while a daemon holds it and
// 0 when it is free; a daemon takes it with SEM_UNDO, so the kernel gives it
// back however the daemon ends, kill -9 included. While it is held, GETPID
// names the holder. The semaphore itself stays, like the store segment.
//
// The lock is trusted only as the daemon makes it: created and owned by this
// effective user, mode 0600, one semaphore, value 0 or 1. A looser mode means
// anyone may have raised it (a semop without SEM_UNDO leaves the value 1 and
// GETPID naming a process that may have ended, its pid since given to
// another), so such a lock is tainted, however it looks now. A value of 1
// counts as held only while GETPID names a live process that runs as this
// user under the daemon's process name (kDaemonProcessName, which every
// daemon gives itself before it takes the lock; the name, unlike
// /proc/PID/exe, stays the daemon's under an emulator or valgrind).
#ifndef VELMORA_ALARM_MANAGER_INSTANCELOCK_H
#define VELMORA_ALARM_MANAGER_INSTANCELOCK_H

#include <sys/types.h>

#include <string>

namespace velmora {
namespace alarm_manager {

extern const char* const kDaemonProcessName;  // "alarm_manager"

enum EInstanceLock {
    EInstanceLockTaken,  // this process holds it until it ends
    EInstanceLockHeld,   // another daemon holds it (iHolder)
    EInstanceLockNone    // none could be taken (logged): a malformed key, another user's semaphore
};

// Names this process kDaemonProcessName (its main thread, as /proc/PID/comm
// shows it), then takes the lock for the store key that
// ALARM_MANAGER_SHM_KEY names (or the default key). A tainted or stale lock
// of this user is removed and a new one taken, with an error line saying
// why; a semaphore of another user is named in an error line and not used.
EInstanceLock eTakeInstanceLock(key_t& iKey, pid_t& iHolder);

// What the semaphore under a key is, judged by the rules above.
enum ELockState {
    ELockAbsent,      // no semaphore under the key
    ELockUnreadable,  // it cannot be read (strWhy)
    ELockForeign,     // another user created or owns it (strWhy)
    ELockTainted,     // this user's, but not as the daemon makes it (strWhy)
    ELockFree,        // trusted, value 0
    ELockStale,       // trusted, value 1, but its holder iPid is no daemon of this user (strWhy)
    ELockHeld         // trusted, held by the daemon iPid
};

struct SLockState {
    ELockState eState = ELockAbsent;
    int iSemId = -1;
    pid_t iPid = 0;      // GETPID, where the value is 1
    std::string strWhy;  // completes "the one-daemon lock 0x... ", e.g. "has mode 0666, not 0600"
    bool bHolderHidden = false;  // stale only because /proc hides the live holder iPid
};

SLockState stJudgeInstanceLock(key_t iKey);

// Why iPid is not a daemon running as uidOwner, empty when it is: it no
// longer runs, /proc hides it from this process, it runs as another user,
// or has another process name. Completes "was raised by pid N, which ...".
std::string strNotADaemon(pid_t iPid, uid_t uidOwner);

}  // namespace alarm_manager
}  // namespace velmora

#endif
