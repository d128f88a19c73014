/*
 * Gives each test its own configuration file, socket path and System V key, exported through the
 * environment the code under test reads. The remaining helpers find the segment again by that key
 * with shmget, and look at it through shmctl and shmat. Read-write attachments are recorded, so
 * the destructor detaches them before ShmKey removes the segment.
 */
#include "AlarmTestEnv.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "config_api.h"

namespace amtest {


// m_oKey is declared before m_iKey, so it is already built when this initializer reads it.
AlarmTestEnv::AlarmTestEnv() : m_iKey(m_oKey.iKey())
{
    char szKey[32];
    // Key 0x1234 becomes "0x00001234".
    snprintf(szKey, sizeof(szKey), "0x%08X", static_cast<unsigned int>(m_iKey));
    setenv("ALARM_MANAGER_SHM_KEY", szKey, 1);
    setenv("ALARM_MANAGER_CONFIG", m_oDir.sFile("alarm.conf").c_str(), 1);
    setenv("RMS_SOCKET", m_oDir.sFile("rms.sock").c_str(), 1);
}

AlarmTestEnv::~AlarmTestEnv()
{
    for (void* pvAddr : m_vecAttached) {
        shmdt(pvAddr);
    }
    unsetenv("ALARM_MANAGER_SHM_KEY");
    unsetenv("ALARM_MANAGER_CONFIG");
    unsetenv("RMS_SOCKET");
}

void AlarmTestEnv::vWriteConfig(const std::vector<std::string>& vecLines)
{
    std::string strText;
    for (const std::string& strLine : vecLines) {
        strText += strLine + "\n";
    }
    vWriteFile(m_oDir.sFile("alarm.conf"), strText);
    vReloadConfig();  // the set-up under test reads it as a new start does
}

int AlarmTestEnv::iShmId() const
{
    // Size 0 and no flags only look up an existing segment; the result is -1 when none exists.
    return shmget(m_iKey, 0, 0);
}

unsigned char* AlarmTestEnv::pucAttach()
{
    int iId = iShmId();
    if (iId < 0) {
        return nullptr;
    }
    void* pvAddr = shmat(iId, nullptr, 0);
    // shmat reports failure as (void*)-1, not as null.
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        return nullptr;
    }
    m_vecAttached.push_back(pvAddr);
    return static_cast<unsigned char*>(pvAddr);
}

bool AlarmTestEnv::bCreateSegment(size_t uSize, int iMode)
{
    // IPC_EXCL makes this fail when a segment already exists under the key; iMode gives its
    // permission bits, such as 0600.
    return shmget(m_iKey, uSize, IPC_CREAT | IPC_EXCL | iMode) >= 0;
}

bool AlarmTestEnv::bSetSegmentOwner(uid_t iUid)
{
    struct shmid_ds stInfo;
    // IPC_SET takes the whole shmid_ds, so the current one is read first and only its uid is
    // changed.
    if (shmctl(iShmId(), IPC_STAT, &stInfo) != 0) {
        return false;
    }
    stInfo.shm_perm.uid = iUid;
    return shmctl(iShmId(), IPC_SET, &stInfo) == 0;
}

std::vector<unsigned char> AlarmTestEnv::vecSegment() const
{
    std::vector<unsigned char> vecBytes;
    int iId = iShmId();
    struct shmid_ds stInfo;
    if (iId < 0 || shmctl(iId, IPC_STAT, &stInfo) != 0) {
        return vecBytes;
    }
    void* pvAddr = shmat(iId, nullptr, SHM_RDONLY);
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        return vecBytes;
    }
    const unsigned char* puc = static_cast<const unsigned char*>(pvAddr);
    // The read-only attachment is detached at once, so it is never added to m_vecAttached.
    vecBytes.assign(puc, puc + stInfo.shm_segsz);
    shmdt(pvAddr);
    return vecBytes;
}

int AlarmTestEnv::iSegmentMode() const
{
    struct shmid_ds stInfo;
    int iId = iShmId();
    if (iId < 0 || shmctl(iId, IPC_STAT, &stInfo) != 0) {
        return -1;
    }
    // The mask keeps only the permission bits and drops any other flags held in mode.
    return stInfo.shm_perm.mode & 0777;
}

}  // namespace amtest
