// alarmctl status and reset: the trigger store, read with the daemon's
// layout (AlarmTriggerStore.h) and loader. A segment is used only when it
// belongs to this user, is writable by nobody else and has the layout's
// size; otherwise it is reported and left alone.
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

namespace velmora {
namespace alarmctl {

namespace {

enum EStoreState { EStoreOk, EStoreMissing, EStoreUnusable };

struct SStore {
    key_t iKey = 0;
    EStoreState eState = EStoreMissing;
    std::string strProblem;
    int iShmId = -1;
    unsigned long ulAttached = 0;  // processes that have the segment attached
};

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
    stStore.iShmId = shmget(stStore.iKey, 0, 0);
    if (stStore.iShmId < 0) {
        stStore.eState = EStoreMissing;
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
    stStore.ulAttached = static_cast<unsigned long>(stInfo.shm_nattch);
    stStore.eState = EStoreUnusable;
    if (stInfo.shm_perm.uid != geteuid()) {
        stStore.strProblem = "owned by uid " + std::to_string(stInfo.shm_perm.uid) + ", not by this user (uid " +
                             std::to_string(geteuid()) + ")";
    } else if ((stInfo.shm_perm.mode & 022) != 0) {
        char acMode[8];
        snprintf(acMode, sizeof(acMode), "%04o", static_cast<unsigned int>(stInfo.shm_perm.mode & 0777));
        stStore.strProblem = std::string("writable by group or others (mode ") + acMode + ")";
    } else if (stInfo.shm_segsz != ALARM_TRIGGER_SHM_SIZE) {
        stStore.strProblem = std::to_string(stInfo.shm_segsz) + " bytes, not " +
                             std::to_string(ALARM_TRIGGER_SHM_SIZE);
    } else {
        stStore.eState = EStoreOk;
    }
    return true;
}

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

bool bLoadStore(const SStore& stStore, AlarmTriggerMap& mapTrigger)
{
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
    shmdt(pucShareMem);
    return true;
}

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

// One configured alarm's row.
struct SRow {
    const SRecord* pstRecord;
    bool bKnown;  // history read from a usable store (or no store at all)
    _SAlarmTimeInfo stHistory;
    std::string strNext;           // due time text, or why no repeat comes
    unsigned long long ullNext;    // 0 when none is due
};

// A change alarm with 0 sends and interval 0 sends at every change.
bool bUnlimitedChange(const SRecord& stRecord)
{
    return stRecord.vecTokens.size() == 1 && stRecord.stInfo.m_uiMaxRetryTimes == 0 &&
           stRecord.stInfo.m_uiInterval == 0;
}

// When the next repeat is due, by the daemon's resend rule: only after a
// send, while fewer than the maximum were sent, an interval after the last.
void vNextRepeat(SRow& stRow, unsigned long long ullNow)
{
    const _SAlarmInfo& stInfo = stRow.pstRecord->stInfo;
    bool bChange = stRow.pstRecord->vecTokens.size() == 1;
    stRow.ullNext = 0;
    if (!stRow.bKnown) {
        stRow.strNext = "unknown";
    } else if (stRow.stHistory.m_uiSentTimes == 0) {
        stRow.strNext = "idle";
    } else if (stRow.stHistory.m_uiSentTimes >= stInfo.m_uiMaxRetryTimes) {
        stRow.strNext = !bChange                              ? "limit reached"
                        : bUnlimitedChange(*stRow.pstRecord) ? "idle"
                                                              : "change alarm budget spent";
    } else {
        stRow.ullNext = stRow.stHistory.m_ullLastSendTime + stInfo.m_uiInterval;
        stRow.strNext = stRow.ullNext <= ullNow ? "due now" : strLocalTime(stRow.ullNext);
    }
}

std::string strPad(const std::string& strText, size_t uWidth)
{
    return strText.size() >= uWidth ? strText : strText + std::string(uWidth - strText.size(), ' ');
}

void vPrintTable(const std::vector<std::vector<std::string>>& vecTable)
{
    std::vector<size_t> vecWidth;
    for (const auto& vecRow : vecTable) {
        vecWidth.resize(std::max(vecWidth.size(), vecRow.size()), 0);
        for (size_t i = 0; i < vecRow.size(); ++i) {
            vecWidth[i] = std::max(vecWidth[i], vecRow[i].size());
        }
    }
    for (const auto& vecRow : vecTable) {
        std::string strLine;
        for (size_t i = 0; i < vecRow.size(); ++i) {
            strLine += (i + 1 < vecRow.size()) ? strPad(vecRow[i], vecWidth[i] + 2) : vecRow[i];
        }
        printf("%s\n", strLine.c_str());
    }
}

// Why a configured record has no row: "disabled", "no such key" or "rejected".
std::string strSkipped(const SRecord& stRecord)
{
    if (stRecord.pstLine == nullptr) {
        return "no such key";
    }
    return stRecord.bDisabled() ? "disabled" : "rejected";
}

void vPrintText(const SStore& stStore, const std::vector<SRow>& vecRows, const SConfig& stConfig)
{
    printf("%s\n", strStoreLine(stStore).c_str());
    std::vector<std::vector<std::string>> vecTable{{"NAME", "CONDITION", "SENT", "LAST SEND", "NEXT REPEAT", "DAEMON"}};
    for (const SRow& stRow : vecRows) {
        const _SAlarmInfo& stInfo = stRow.pstRecord->stInfo;
        std::string strSent = (stRow.bKnown ? std::to_string(stRow.stHistory.m_uiSentTimes) : std::string("?")) +
                              (bUnlimitedChange(*stRow.pstRecord) ? std::string(" (no limit)")
                                                                  : " of " + std::to_string(stInfo.m_uiMaxRetryTimes));
        unsigned long long ullLast = stRow.stHistory.m_ullLastSendTime;
        std::string strLast = !stRow.bKnown ? "?" : ullLast == 0 ? "never" : strLocalTime(ullLast);
        vecTable.push_back({stInfo.m_szName, stInfo.m_szCondition, strSent, strLast, stRow.strNext,
                            stStore.ulAttached > 0 ? "attached" : "not attached"});
    }
    vPrintTable(vecTable);
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead != EAlarmRecordAccepted) {
            std::string strName = stRecord.pstLine != nullptr ? " \"" + stRecord.strShownName() + "\"" : "";
            printf("alarm%d%s: not watched (%s; alarmctl check tells more)\n", stRecord.n, strName.c_str(),
                   strSkipped(stRecord).c_str());
        }
    }
}

std::string strJsonTime(bool bKnown, unsigned long long ullSeconds)
{
    if (!bKnown || ullSeconds == 0) {
        return "null";
    }
    return std::to_string(ullSeconds);
}

void vPrintJson(const SStore& stStore, const std::vector<SRow>& vecRows, const SConfig& stConfig)
{
    const char* pcState = stStore.eState == EStoreOk ? "ok" : stStore.eState == EStoreMissing ? "missing" : "unusable";
    printf("{\"store\":{\"key\":%s,\"state\":\"%s\",\"problem\":%s,\"attached\":%s,\"processes\":%lu},\"alarms\":[",
           strJsonText(strKeyText(stStore.iKey)).c_str(), pcState,
           stStore.strProblem.empty() ? "null" : strJsonText(stStore.strProblem).c_str(),
           stStore.ulAttached > 0 ? "true" : "false", stStore.ulAttached);
    for (size_t i = 0; i < vecRows.size(); ++i) {
        const SRow& stRow = vecRows[i];
        const _SAlarmInfo& stInfo = stRow.pstRecord->stInfo;
        unsigned long long ullLast = stRow.stHistory.m_ullLastSendTime;
        printf("%s{\"record\":%d,\"name\":%s,\"condition\":%s,\"sent\":%s,\"max\":%u,\"interval_s\":%u,"
               "\"last_send\":%s,\"last_send_local\":%s,\"next_repeat\":%s,\"next\":%s}",
               i == 0 ? "" : ",", stRow.pstRecord->n, strJsonText(stInfo.m_szName).c_str(),
               strJsonText(stInfo.m_szCondition).c_str(),
               stRow.bKnown ? std::to_string(stRow.stHistory.m_uiSentTimes).c_str() : "null", stInfo.m_uiMaxRetryTimes,
               stInfo.m_uiInterval, strJsonTime(stRow.bKnown, ullLast).c_str(),
               (stRow.bKnown && ullLast != 0) ? strJsonText(strLocalTime(ullLast)).c_str() : "null",
               strJsonTime(true, stRow.ullNext).c_str(), strJsonText(stRow.strNext).c_str());
    }
    printf("],\"not_watched\":[");
    const char* pcSeparator = "";
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead != EAlarmRecordAccepted) {
            printf("%s{\"record\":%d,\"name\":%s,\"why\":\"%s\"}", pcSeparator, stRecord.n,
                   strJsonText(stRecord.strShownName()).c_str(), strSkipped(stRecord).c_str());
            pcSeparator = ",";
        }
    }
    printf("]}\n");
}

}  // namespace

int iStatus(const std::vector<std::string>& vecArgs)
{
    bool bJson = false;
    for (const std::string& strArg : vecArgs) {
        if (strArg != "--json") {
            fprintf(stderr, "alarmctl: unknown argument '%s'\nusage: alarmctl status [--json]\n", strArg.c_str());
            return kExitError;
        }
        bJson = true;
    }
    SConfig stConfig;
    vLoadConfig(stConfig);
    if (!stConfig.bReadable || !stConfig.bCountOk) {
        fprintf(stderr, "alarmctl: cannot read the alarms from %s (alarmctl check tells why)\n", pcConfigPath());
        return kExitError;
    }
    SStore stStore;
    if (!bFindStore(stStore)) {
        return kExitError;
    }
    AlarmTriggerMap mapTrigger;
    bool bKnown = bLoadStore(stStore, mapTrigger);
    std::vector<SRow> vecRows;
    unsigned long long ullNow = static_cast<unsigned long long>(time(nullptr));
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead != EAlarmRecordAccepted) {
            continue;
        }
        SRow stRow{&stRecord, bKnown, stFindTriggerHistory(mapTrigger, stRecord.stInfo), "", 0};
        vNextRepeat(stRow, ullNow);
        vecRows.push_back(stRow);
    }
    bJson ? vPrintJson(stStore, vecRows, stConfig) : vPrintText(stStore, vecRows, stConfig);
    if (stStore.eState == EStoreUnusable) {
        fprintf(stderr, "alarmctl: trigger store %s not used: %s\n", strKeyText(stStore.iKey).c_str(),
                stStore.strProblem.c_str());
    }
    return (fflush(stdout) == 0 && bKnown) ? kExitOk : kExitProblem;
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
    unsigned int uiCount = std::min<unsigned int>(uiGetU32(pucShareMem), ALARM_TRIGGER_SLOT_NUM);
    std::set<std::string> setFound;
    std::vector<unsigned int> vecSlots;
    for (unsigned int k = 0; k < uiCount; ++k) {
        char szName[ALARM_TRIGGER_NAME_SIZE + 1];
        bGetTriggerText(pucTriggerSlot(pucShareMem, k) + ALARM_TRIGGER_NAME_OFFSET, ALARM_TRIGGER_NAME_SIZE, szName);
        if (bAll || setNames.count(szName) > 0) {
            setFound.insert(szName);
            vecSlots.push_back(k);
        }
    }
    bool bAllFound = true;
    for (const std::string& strName : setNames) {
        if (setFound.count(strName) == 0) {
            fprintf(stderr, "alarmctl: no alarm named '%s' in the trigger store; nothing reset\n", strName.c_str());
            bAllFound = false;
        }
    }
    if (!bAllFound) {
        return false;
    }
    for (unsigned int k : vecSlots) {
        unsigned char* pucRecord = pucTriggerSlot(pucShareMem, k);
        _SAlarmTimeInfo stHistory;
        vGetTriggerHistory(pucRecord, stHistory);
        vPutTriggerHistory(pucRecord, stHistory.m_ullLastSendTime, 0);
        char szName[ALARM_TRIGGER_NAME_SIZE + 1];
        bGetTriggerText(pucRecord + ALARM_TRIGGER_NAME_OFFSET, ALARM_TRIGGER_NAME_SIZE, szName);
        printf("%s: sent count %u -> 0\n", szName, stHistory.m_uiSentTimes);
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
    if (bAll == !setNames.empty()) {
        return iResetUsage(bAll ? "--all takes no names" : "which alarms? give their names or --all");
    }
    SStore stStore;
    if (!bFindStore(stStore)) {
        return kExitError;
    }
    if (stStore.eState != EStoreOk) {
        fprintf(stderr, "alarmctl: %s; nothing reset\n", strStoreLine(stStore).c_str());
        return kExitProblem;
    }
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
    bool bAlone = shmctl(stStore.iShmId, IPC_STAT, &stInfo) == 0 && stInfo.shm_nattch == 1;
    bool bDone = bAlone && bResetRecords(pucShareMem, bAll, setNames);
    if (!bAlone) {
        fprintf(stderr, "alarmctl: a daemon attached the trigger store meanwhile; stop it first, then reset\n");
    }
    shmdt(pucShareMem);
    return bDone ? kExitOk : kExitProblem;
}

}  // namespace alarmctl
}  // namespace velmora
