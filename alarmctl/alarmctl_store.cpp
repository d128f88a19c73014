// The trigger store as alarmctl status and reset use it, read with the
// daemon's layout (AlarmTriggerStore.h) and loader. A segment is used only
// when it belongs to this user, is writable by nobody else and has the
// layout's size; otherwise it is reported and left alone.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

#include "AlarmTriggerStore.h"
#include "alarmctl.h"
#include "text_out.h"

namespace velmora {
namespace alarmctl {

// Formats the key's bit pattern as unsigned, zero-padded to eight hex digits. A key of -1 prints
// as 0xffffffff, and the 16-byte buffer holds the longest such text with its terminator.
std::string strKeyText(key_t iKey)
{
    char acText[16];
    snprintf(acText, sizeof(acText), "0x%08x", static_cast<unsigned int>(iKey));
    return acText;
}

// Finds the segment and checks owner, mode and size without attaching it.
// False (with the reason on stderr) when ALARM_MANAGER_SHM_KEY is malformed.
bool bFindStore(SStore& stStore)
{
    const char* pcKey = getenv(ALARM_TRIGGER_SHM_KEY_ENV);
    if (!bParseTriggerStoreKey(pcKey, stStore.iKey)) {
        fprintf(stderr, "alarmctl: invalid %s(%s)\n", ALARM_TRIGGER_SHM_KEY_ENV, pcKey);
        return false;
    }
    // Size 0 and flags 0 only look up an existing segment and never create one, so a store that is
    // absent stays absent and shows up as ENOENT.
    stStore.iShmId = shmget(stStore.iKey, 0, 0);
    if (stStore.iShmId < 0) {
        stStore.eState = EStoreMissing;
        // Only ENOENT means there is no segment. Any other errno, such as a refused permission, is
        // kept as the reason for an unusable store. Both cases return true because the key itself
        // parsed.
        if (errno != ENOENT) {
            stStore.eState = EStoreUnusable;
            stStore.strProblem = std::string("cannot open it: ") + strerror(errno);
        }
        return true;
    }
    struct shmid_ds stInfo;
    if (shmctl(stStore.iShmId, IPC_STAT, &stInfo) != 0) {
        stStore.eState = EStoreUnusable;
        stStore.strProblem = std::string("cannot read its owner and size: ") + strerror(errno);
        return true;
    }
    // The attach count is taken before the checks below, so status can report attached daemons
    // even for a segment that fails them.
    stStore.ulAttached = static_cast<unsigned long>(stInfo.shm_nattch);
    // Starts out unusable, so each failing branch only has to set its reason. Only the last
    // branch, reached after owner, mode and size all pass, sets EStoreOk.
    stStore.eState = EStoreUnusable;
    if (stInfo.shm_perm.uid != geteuid()) {
        stStore.strProblem = "owned by uid " + std::to_string(stInfo.shm_perm.uid) + ", not by this user (uid " +
                             std::to_string(geteuid()) + ")";
    } else if ((stInfo.shm_perm.mode & 022) != 0) {
        // Reached when the group-write or other-write bit (022) is set. For example, mode 0664
        // gives 0664 & 022 = 020, so the segment is refused and shown as "0664" through the 0777
        // mask.
        char acMode[8];
        snprintf(acMode, sizeof(acMode), "%04o", static_cast<unsigned int>(stInfo.shm_perm.mode & 0777));
        stStore.strProblem = std::string("writable by group or others (mode ") + acMode + ")";
    } else if (stInfo.shm_segsz != ALARM_TRIGGER_SHM_SIZE) {
        // The size must match ALARM_TRIGGER_SHM_SIZE exactly, so a larger segment is refused just
        // like a smaller one.
        stStore.strProblem = std::to_string(stInfo.shm_segsz) + " bytes, not " +
                             std::to_string(ALARM_TRIGGER_SHM_SIZE);
    } else {
        stStore.eState = EStoreOk;
    }
    return true;
}

namespace {

// Attaches read-only unless bWrite is set, and the caller must shmdt the result. shmat reports
// failure as (void*)-1 rather than null, which is turned into nullptr after the reason is printed.
unsigned char* pucAttach(const SStore& stStore, bool bWrite)
{
    void* pvAddr = shmat(stStore.iShmId, nullptr, bWrite ? 0 : SHM_RDONLY);
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        fprintf(stderr, "alarmctl: cannot attach the trigger store %s: %s\n", strKeyText(stStore.iKey).c_str(),
                strerror(errno));
        return nullptr;
    }
    return static_cast<unsigned char*>(pvAddr);
}

}  // namespace

bool bLoadStore(const SStore& stStore, AlarmTriggerMap& mapTrigger)
{
    // Only a segment that passed every check in bFindStore is attached. A missing store counts as
    // success with mapTrigger left as it was; an unusable one counts as failure.
    if (stStore.eState != EStoreOk) {
        return stStore.eState == EStoreMissing;  // nothing sent since the system started
    }
    unsigned char* pucShareMem = pucAttach(stStore, false);
    if (pucShareMem == nullptr) {
        return false;
    }
    {
        CLogCapture oQuiet;  // the loader's own lines are the daemon's log, not ours
        vLoadTriggerStore(pucShareMem, mapTrigger);
    }
    // Detaches as soon as loading is done, so this process no longer adds to the shm_nattch count
    // that iReset reads as running daemons.
    shmdt(pucShareMem);
    return true;
}

// Builds one status line. For example, an unusable store with two attachers gives "trigger store
// 0x...: not used, <reason>; attached by a running daemon (2 processes)", and a single attacher
// gives "(1 process)".
std::string strStoreLine(const SStore& stStore)
{
    std::string strLine = "trigger store " + strKeyText(stStore.iKey) + ": ";
    if (stStore.eState == EStoreMissing) {
        return strLine + "none (no daemon has run since the system started)";
    }
    if (stStore.eState == EStoreUnusable) {
        strLine += "not used, " + stStore.strProblem + "; ";
    }
    return strLine + (stStore.ulAttached > 0 ? "attached by a running daemon (" + std::to_string(stStore.ulAttached) +
                                                   " process" + (stStore.ulAttached > 1 ? "es" : "") + ")"
                                             : "no daemon attached");
}

namespace {

int iResetUsage(const std::string& strWhat)
{
    fprintf(stderr, "alarmctl: %s\nusage: alarmctl reset NAME...\n       alarmctl reset --all\n", strWhat.c_str());
    return kExitError;
}

// Sets the sent count of the valid records named in setNames (all when
// bAll) to 0; false, with nothing written, when a name has no record.
bool bResetRecords(unsigned char* pucShareMem, bool bAll, const std::set<std::string>& setNames)
{
    // The stored count is clamped to ALARM_TRIGGER_SLOT_NUM, so a corrupt header can never make
    // the loop walk past the last slot.
    unsigned int uiCount = std::min<unsigned int>(uiGetU32(pucShareMem), ALARM_TRIGGER_SLOT_NUM);
    std::set<std::string> setFound;
    std::vector<unsigned int> vecSlots;
    for (unsigned int k = 0; k < uiCount; ++k) {
        char szName[ALARM_TRIGGER_NAME_SIZE + 1];
        bGetTriggerText(pucTriggerSlot(pucShareMem, k) + ALARM_TRIGGER_NAME_OFFSET, ALARM_TRIGGER_NAME_SIZE, szName);
        // Every slot whose name matches is collected, including repeats of the same name. setFound
        // only records which names were seen at least once.
        if (bAll || setNames.count(szName) > 0) {
            setFound.insert(szName);
            vecSlots.push_back(k);
        }
    }
    // All requested names are checked before anything is written, so one unknown name leaves every
    // record untouched. Each unknown name gets its own message.
    bool bAllFound = true;
    for (const std::string& strName : setNames) {
        if (setFound.count(strName) == 0) {
            fprintf(stderr, "alarmctl: no alarm named '%s' in the trigger store; nothing reset\n",
                    text::strTerminal(strName).c_str());
            bAllFound = false;
        }
    }
    if (!bAllFound) {
        return false;
    }
    // Rewrites only the sent count and keeps the last send time. It prints the old count, e.g.
    // "Pump: sent count 3 -> 0".
    for (unsigned int k : vecSlots) {
        unsigned char* pucRecord = pucTriggerSlot(pucShareMem, k);
        _SAlarmTimeInfo stHistory;
        vGetTriggerHistory(pucRecord, stHistory);
        vPutTriggerHistory(pucRecord, stHistory.m_ullLastSendTime, 0);
        char szName[ALARM_TRIGGER_NAME_SIZE + 1];
        bGetTriggerText(pucRecord + ALARM_TRIGGER_NAME_OFFSET, ALARM_TRIGGER_NAME_SIZE, szName);
        printf("%s: sent count %u -> 0\n", text::strTerminal(szName).c_str(), stHistory.m_uiSentTimes);
    }
    return true;
}

}  // namespace

int iReset(const std::vector<std::string>& vecArgs)
{
    bool bAll = false;
    std::set<std::string> setNames;
    for (const std::string& strArg : vecArgs) {
        if (strArg == "--all") {
            bAll = true;
        } else {
            setNames.insert(strArg);
        }
    }
    // Exactly one of --all or a list of names is required. "reset --all Pump" gives true == true
    // and "reset" alone gives false == false; both lead to the usage message.
    if (bAll == !setNames.empty()) {
        return iResetUsage(bAll ? "--all takes no names" : "which alarms? give their names or --all");
    }
    SStore stStore;
    if (!bFindStore(stStore)) {
        return kExitError;
    }
    // A missing or unusable store is reported with its status line and exits with kExitProblem;
    // the segment is not touched.
    if (stStore.eState != EStoreOk) {
        fprintf(stderr, "alarmctl: %s; nothing reset\n", strStoreLine(stStore).c_str());
        return kExitProblem;
    }
    // Refuses while anything is attached. The message tells the user to stop the daemon first,
    // because a running daemon keeps its counts in memory.
    if (stStore.ulAttached > 0) {
        fprintf(stderr, "alarmctl: a running daemon has the trigger store %s attached and keeps its counts in "
                        "memory; stop it first, then reset\n", strKeyText(stStore.iKey).c_str());
        return kExitProblem;
    }
    unsigned char* pucShareMem = pucAttach(stStore, true);
    if (pucShareMem == nullptr) {
        return kExitProblem;
    }
    // A daemon that attached between the check and now would overwrite us.
    struct shmid_ds stInfo;
    // After our own attach the count should be exactly 1, namely this process. A count of 2 or
    // more, or a failed IPC_STAT, means someone attached after the check at bFindStore.
    bool bAlone = shmctl(stStore.iShmId, IPC_STAT, &stInfo) == 0 && stInfo.shm_nattch == 1;
    // Because of the short-circuit, records are only written when this process is alone on the
    // segment.
    bool bDone = bAlone && bResetRecords(pucShareMem, bAll, setNames);
    if (!bAlone) {
        fprintf(stderr, "alarmctl: a daemon attached the trigger store meanwhile; stop it first, then reset\n");
    }
    // Detaches on every path once the attach succeeded. The exit is kExitOk only when every
    // requested record was reset.
    shmdt(pucShareMem);
    return bDone ? kExitOk : kExitProblem;
}

}  // namespace alarmctl
}  // namespace velmora
