// One daemon per trigger store: a System V semaphore under the store's key
// (the same key, so it is scoped exactly as the store: one per key and IPC
// namespace), owner-only (0600). Its value is 1 while a daemon holds it and
// 0 when it is free; a daemon takes it with SEM_UNDO, so the kernel gives it
// back however the daemon ends, kill -9 included. While it is held, GETPID
// names the holder. The semaphore itself stays, like the store segment.
#ifndef VELMORA_ALARM_MANAGER_INSTANCELOCK_H
#define VELMORA_ALARM_MANAGER_INSTANCELOCK_H

#include <sys/types.h>

namespace velmora {
namespace alarm_manager {

enum EInstanceLock {
    EInstanceLockTaken,  // this process holds it until it ends
    EInstanceLockHeld,   // another process holds it (iHolder)
    EInstanceLockNone    // none could be taken (logged): a malformed key, a foreign semaphore
};

// Takes the lock for the store key that ALARM_MANAGER_SHM_KEY names (or the
// default key). Our own semaphore with a looser mode is made owner-only; a
// semaphore that this effective user did not create and own is named in an
// error line and not used.
EInstanceLock eTakeInstanceLock(key_t& iKey, pid_t& iHolder);

// The process that holds the lock of iKey, 0 when none does (or the lock
// cannot be read).
pid_t iInstanceLockHolder(key_t iKey);

}  // namespace alarm_manager
}  // namespace velmora

#endif
