// The alarm trigger store: attach and load at set-up, rewrite from the alarm
// table, the per-send update of one event's slot, detach. The byte layout is
// in AlarmTriggerStore.h.
//
// These lines were written by the worker before the store had a class of
// its own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThreadStore.cpp"

#include "CTriggerStore.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"
#include "AlarmTriggerStore.h"
#include "text_number.h"

namespace velmora {
namespace alarm_manager {

void vLoadTriggerStore(const unsigned char* pucShareMem, AlarmTriggerMap& mapTrigger)
{
    unsigned int uiCount = uiGetU32(pucShareMem);
    AM_LOG_DEBUG("Load Exist Alarm Share memory, event number is %d\n", uiCount);
    if (uiCount > ALARM_TRIGGER_SLOT_NUM) {
        AM_LOG_DEBUG("alarm trigger share memory holds only %u records, the rest of %u is ignored\n",
                     ALARM_TRIGGER_SLOT_NUM, uiCount);
        uiCount = ALARM_TRIGGER_SLOT_NUM;
    }
    for (unsigned int k = 0; k < uiCount; ++k) {
        const unsigned char* pucRecord = pucTriggerSlot(pucShareMem, k);
        char szName[ALARM_TRIGGER_NAME_SIZE + 1];
        char szCondition[ALARM_TRIGGER_COND_SIZE + 1];
        bool bNameEnds = bGetTriggerText(pucRecord + ALARM_TRIGGER_NAME_OFFSET, ALARM_TRIGGER_NAME_SIZE, szName);
        bool bCondEnds = bGetTriggerText(pucRecord + ALARM_TRIGGER_COND_OFFSET, ALARM_TRIGGER_COND_SIZE, szCondition);
        _SAlarmTimeInfo stTimeInfo;
        vGetTriggerHistory(pucRecord, stTimeInfo);
        AM_LOG_INFO("Load Exist alarm trigger %s : %s, %d\n", szName, szCondition, stTimeInfo.m_uiSentTimes);
        if (!bNameEnds || !bCondEnds) {
            // A configured name or condition always ends inside its field, so
            // such a record can be no event's history.
            AM_LOG_DEBUG("alarm trigger record %u has no terminator in its field, not restored\n", k);
            continue;
        }
        _SAlarmNameInfo stKey;
        vCopyField(stKey.m_szName, szName);
        vCopyField(stKey.m_szCondition, szCondition);
        mapTrigger[stKey] = stTimeInfo;  // a later equal record replaces an earlier one
    }
}

_SAlarmTimeInfo stFindTriggerHistory(const AlarmTriggerMap& mapTrigger, const _SAlarmInfo& stAlarmInfo)
{
    _SAlarmNameInfo stKey;
    vCopyField(stKey.m_szName, stAlarmInfo.m_szName);
    vCopyField(stKey.m_szCondition, stAlarmInfo.m_szCondition);
    AlarmTriggerMap::const_iterator it = mapTrigger.find(stKey);
    return (it != mapTrigger.end()) ? it->second : _SAlarmTimeInfo();
}

// Whether an existing segment may hold the send history: only when this
// process's effective user owns and created it, since anybody else could
// forge counts in it, and when it has the store's size (any other size is
// some other program's data, or a layout this daemon cannot read: it is left
// untouched, neither resized nor removed). Our own segment with a looser
// mode (earlier versions made them 0666) is tightened to owner-only.
namespace {

bool bSegmentTrusted(int iShmId, key_t iKey)
{
    struct shmid_ds stInfo;
    if (shmctl(iShmId, IPC_STAT, &stInfo) != 0) {
        AM_LOG_ERROR("alarm trigger share memory 0x%08x: %s, running without it\n", static_cast<unsigned int>(iKey),
                     strerror(errno));
        return false;
    }
    const uid_t iMe = geteuid();
    const unsigned int uiMode = stInfo.shm_perm.mode & 0777u;
    if (stInfo.shm_perm.uid != iMe || stInfo.shm_perm.cuid != iMe) {
        AM_LOG_ERROR("alarm trigger share memory 0x%08x belongs to uid %u (created by uid %u, mode %03o), not to uid "
                     "%u: running without it\n",
                     static_cast<unsigned int>(iKey), static_cast<unsigned int>(stInfo.shm_perm.uid),
                     static_cast<unsigned int>(stInfo.shm_perm.cuid), uiMode, static_cast<unsigned int>(iMe));
        return false;
    }
    if (stInfo.shm_segsz != ALARM_TRIGGER_SHM_SIZE) {
        AM_LOG_ERROR("alarm trigger share memory 0x%08x has %lu bytes, not the %lu of the store: running without "
                     "it, send counts start from 0\n",
                     static_cast<unsigned int>(iKey), static_cast<unsigned long>(stInfo.shm_segsz),
                     static_cast<unsigned long>(ALARM_TRIGGER_SHM_SIZE));
        return false;
    }
    if ((uiMode & 077u) == 0) {
        return true;
    }
    stInfo.shm_perm.mode = static_cast<unsigned short>((stInfo.shm_perm.mode & ~0777u) | ALARM_TRIGGER_SHM_MODE);
    if (shmctl(iShmId, IPC_SET, &stInfo) != 0) {
        AM_LOG_ERROR("alarm trigger share memory 0x%08x has mode %03o and cannot be made owner-only: %s, running "
                     "without it\n",
                     static_cast<unsigned int>(iKey), uiMode, strerror(errno));
        return false;
    }
    AM_LOG_INFO("alarm trigger share memory 0x%08x had mode %03o, now %03o\n", static_cast<unsigned int>(iKey), uiMode,
                static_cast<unsigned int>(ALARM_TRIGGER_SHM_MODE));
    return true;
}

}  // namespace

bool bParseTriggerStoreKey(const char* pcText, key_t& iKey)
{
    if (pcText == nullptr || *pcText == '\0') {
        iKey = static_cast<key_t>(ALARM_TRIGGER_SHM_KEY);
        return true;
    }
    // Only digits are a key: no blanks, no sign.
    number::ENumberSyntax eSyntax = number::ENumberDigits;
    const char* pcDigits = pcText;
    if (pcText[0] == '0' && (pcText[1] == 'x' || pcText[1] == 'X')) {
        eSyntax = number::ENumberHexDigits;
        pcDigits = pcText + 2;
    }
    int64_t llValue = 0;
    if (!number::bParseWholeNumber(pcDigits, eSyntax, 1, 0xFFFFFFFFll, llValue)) {
        return false;
    }
    iKey = static_cast<key_t>(static_cast<uint32_t>(llValue));
    return true;
}

void CTriggerStore::m_vAttach(AlarmTriggerMap& mapTrigger)
{
    m_vDetach();
    const char* pcKey = getenv(ALARM_TRIGGER_SHM_KEY_ENV);
    key_t iKey = 0;
    if (!bParseTriggerStoreKey(pcKey, iKey)) {
        AM_LOG_ERROR("invalid %s(%s), running without alarm trigger share memory\n", ALARM_TRIGGER_SHM_KEY_ENV,
                     pcKey);
        return;
    }

    int iShmId = shmget(iKey, ALARM_TRIGGER_SHM_SIZE, IPC_CREAT | IPC_EXCL | ALARM_TRIGGER_SHM_MODE);
    if (iShmId >= 0) {
        // A new segment is zero-filled: its header says 0, nothing to load.
        void* pvAddr = shmat(iShmId, nullptr, 0);
        if (pvAddr == reinterpret_cast<void*>(-1)) {
            AM_LOG_DEBUG("Get Create Alarm Share memory error\n");
            return;
        }
        m_pucShareMem = static_cast<unsigned char*>(pvAddr);
        m_bSegment = true;
        return;
    }

    AM_LOG_DEBUG("Alarm Share memory exist\n");
    // Asking for no access finds the segment whatever its mode, so that a
    // foreign one is named in the log, not just unusable.
    iShmId = shmget(iKey, 0, 0);
    if (iShmId < 0 || !bSegmentTrusted(iShmId, iKey)) {
        return;
    }
    iShmId = shmget(iKey, ALARM_TRIGGER_SHM_SIZE, ALARM_TRIGGER_SHM_MODE);
    if (iShmId < 0) {
        return;
    }
    void* pvAddr = shmat(iShmId, nullptr, 0);
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        return;
    }
    m_pucShareMem = static_cast<unsigned char*>(pvAddr);
    m_bSegment = true;
    vLoadTriggerStore(m_pucShareMem, mapTrigger);
}

void CTriggerStore::m_vUseImage(unsigned char* pucImage)
{
    m_vDetach();
    m_pucShareMem = pucImage;
}

void CTriggerStore::m_vDetach()
{
    if (m_bSegment && shmdt(m_pucShareMem) != 0) {
        AM_LOG_ERROR("alarm trigger share memory detach: %s\n", strerror(errno));
    }
    m_pucShareMem = nullptr;
    m_bSegment = false;
}

void CTriggerStore::m_vRewrite(std::map<unsigned int, _SExprInfo>& mapExprInfo)
{
    AM_LOG_INFO("update alarm trigger share memory\n");
    if (m_pucShareMem == nullptr) {
        return;
    }
    vPutU32(m_pucShareMem, static_cast<uint32_t>(mapExprInfo.size()));
    unsigned int k = 0;
    for (auto& oEntry : mapExprInfo) {
        if (k >= ALARM_TRIGGER_SLOT_NUM) {
            // Indices run from 0 to 199, so this never happens.
            AM_LOG_ERROR("alarm trigger share memory has no slot for expression %u\n", oEntry.first);
            break;
        }
        _SExprInfo& stExpr = oEntry.second;
        unsigned char aucRecord[ALARM_TRIGGER_RECORD_SIZE];
        vEncodeTriggerRecord(aucRecord, stExpr.m_stAlarmInfo.m_szName, stExpr.m_stAlarmInfo.m_szCondition,
                             stExpr.m_ullLastSendTime, stExpr.m_uiSentTimes);
        stExpr.m_usShmIndex = static_cast<unsigned short>(k);
        AM_LOG_INFO("update alarm trigger %s : %s, %d\n", stExpr.m_stAlarmInfo.m_szName,
                    stExpr.m_stAlarmInfo.m_szCondition, stExpr.m_uiSentTimes);
        memcpy(pucTriggerSlot(m_pucShareMem, k), aucRecord, sizeof(aucRecord));
        ++k;
    }
}

void CTriggerStore::m_vUpdate(const _SExprInfo& stExprInfo)
{
    if (m_pucShareMem == nullptr) {
        return;
    }
    if (stExprInfo.m_usShmIndex >= ALARM_TRIGGER_SLOT_NUM) {
        AM_LOG_ERROR("alarm trigger slot %d out of range\n", stExprInfo.m_usShmIndex);
        return;
    }
    vPutTriggerHistory(pucTriggerSlot(m_pucShareMem, stExprInfo.m_usShmIndex), stExprInfo.m_ullLastSendTime,
                       stExprInfo.m_uiSentTimes);
}

}  // namespace alarm_manager
}  // namespace velmora
