// alarmctl replay HISTORY.csv [--config FILE] [--json] [--expect FILE]
// [--store KEY]: the messages the daemon would send over a register history,
// from its own worker on a simulated clock (alarmctl_replay.h); --expect
// compares them with a file of expected lines.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlarmTriggerStore.h"
#include "alarmctl_replay.h"
#include "one_heap.h"

namespace velmora {
namespace alarmctl {

namespace {

const char* const kReplayUsage =
    "usage: alarmctl replay HISTORY.csv [--config FILE] [--json] [--expect FILE] [--store KEY]\n";

struct SReplayArgs {
    std::string strHistory;
    std::string strExpect;
    std::string strStoreKey;
    bool bJson = false;
};

int iReplayUsage(const std::string& strWhat)
{
    fprintf(stderr, "alarmctl: %s\n%s", strWhat.c_str(), kReplayUsage);
    return kExitError;
}

bool bParseArgs(const std::vector<std::string>& vecArgs, SReplayArgs& stArgs, std::string& strWhy)
{
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        const bool bHasValue = i + 1 < vecArgs.size();
        if (strArg == "--json") {
            stArgs.bJson = true;
        } else if (strArg == "--config" && bHasValue) {
            setenv("ALARM_MANAGER_CONFIG", vecArgs[++i].c_str(), 1);
        } else if (strArg == "--expect" && bHasValue) {
            stArgs.strExpect = vecArgs[++i];
        } else if (strArg == "--store" && bHasValue) {
            stArgs.strStoreKey = vecArgs[++i];
        } else if (stArgs.strHistory.empty() && (strArg == "-" || strArg.compare(0, 1, "-") != 0)) {
            stArgs.strHistory = strArg;
        } else {
            strWhy = "unexpected argument '" + strArg + "'";
            return false;
        }
    }
    if (stArgs.strHistory.empty()) {
        strWhy = "no history file given";
        return false;
    }
    return true;
}

// A copy of the live store under strKey, read-only: the replay starts from
// its send history and never writes it.
bool bCopyStore(const std::string& strKey, std::vector<unsigned char>& vecImage)
{
    key_t iKey = 0;
    if (!bParseTriggerStoreKey(strKey.c_str(), iKey)) {
        fprintf(stderr, "alarmctl: invalid store key '%s'\n", strKey.c_str());
        return false;
    }
    const int iShmId = shmget(iKey, 0, 0);
    struct shmid_ds stInfo;
    if (iShmId < 0 || shmctl(iShmId, IPC_STAT, &stInfo) != 0) {
        fprintf(stderr, "alarmctl: cannot open the trigger store %s: %s\n", strKey.c_str(), strerror(errno));
        return false;
    }
    if (stInfo.shm_segsz != ALARM_TRIGGER_SHM_SIZE) {
        fprintf(stderr, "alarmctl: the trigger store %s has %zu bytes, not %zu\n", strKey.c_str(),
                static_cast<size_t>(stInfo.shm_segsz), ALARM_TRIGGER_SHM_SIZE);
        return false;
    }
    void* pvAddr = shmat(iShmId, nullptr, SHM_RDONLY);
    if (pvAddr == reinterpret_cast<void*>(-1)) {
        fprintf(stderr, "alarmctl: cannot attach the trigger store %s: %s\n", strKey.c_str(), strerror(errno));
        return false;
    }
    memcpy(vecImage.data(), pvAddr, ALARM_TRIGGER_SHM_SIZE);
    shmdt(pvAddr);
    return true;
}

// Error lines the worker logged, on standard error as alarmctl's own.
void vShowErrors(CLogCapture& oCapture)
{
    for (const SLogLine& stLine : oCapture.vecTake()) {
        if (stLine.iLevel == 1) {
            fprintf(stderr, "alarmctl: replay: %s\n", stLine.strText.c_str());
        }
    }
}

// Runs the worker over the history; every message goes to fnSend. kExitOk,
// or kExitError with the reason on standard error.
int iRunWorker(CHistoryReader& oReader, const SHistoryRow& stFirst, std::vector<unsigned char>& vecImage,
               const CReplayWorld::SendFn& fnSend)
{
    const char* pcProblem = config_file_problem();
    if (pcProblem != nullptr && config_file_unread() != 0) {
        fprintf(stderr, "alarmctl: configuration file %s\n", pcProblem);
        return kExitError;
    }
    const char* pcSenderType = config_get("alarm_sms_sender_type");
    if (pcSenderType == nullptr || iTargetStrtol(pcSenderType) == 0) {
        // The daemon stops at once with such a configuration.
        fprintf(stderr, "alarmctl: alarm_sms_sender_type of %s is 0 or missing: the daemon would not run and "
                        "sends nothing\n", pcConfigPath());
        return kExitOk;
    }
    // The worker's thread shares the main heap, as in the daemon, instead
    // of reserving a heap of its own (64 MiB of address space).
    bUseOneHeap();
    CLogCapture oCapture;
    CReplayWorld oWorld(oReader, stFirst, [&](const SSendLine& stLine) {
        vShowErrors(oCapture);  // keeps the capture short however long the history
        fnSend(stLine);
    });
    // What the worker logs as its last, empty, delivery ends it is no news.
    oWorld.m_vOnEnd([&] { vShowErrors(oCapture); });
    CWorkThread oWorker;
    oWorld.m_vSetWorker(oWorker);
    oWorker.m_vSetEnv(oWorld);
    oWorker.m_vSetWitness(&oWorld);
    oWorker.m_vUseStoreImage(vecImage.data());
    if (oWorker.m_iSetup() != AM_SUCCESS) {
        vShowErrors(oCapture);
        fprintf(stderr, "alarmctl: no alarm of %s watches a register: nothing to replay\n", pcConfigPath());
        return kExitError;
    }
    oWorker.m_iJoin();
    oCapture.vecTake();
    if (!oWorld.m_strFailure().empty()) {
        fprintf(stderr, "alarmctl: %s\n", oWorld.m_strFailure().c_str());
        return kExitError;
    }
    return kExitOk;
}

}  // namespace

int iReplay(const std::vector<std::string>& vecArgs)
{
    SReplayArgs stArgs;
    std::string strWhy;
    if (!bParseArgs(vecArgs, stArgs, strWhy)) {
        return iReplayUsage(strWhy);
    }
    std::vector<std::string> vecExpected;
    bool bToSecond = false;
    if (!stArgs.strExpect.empty() && !bReadExpected(stArgs.strExpect, vecExpected, bToSecond)) {
        return kExitError;
    }
    std::vector<unsigned char> vecImage(ALARM_TRIGGER_SHM_SIZE, 0);
    if (!stArgs.strStoreKey.empty() && !bCopyStore(stArgs.strStoreKey, vecImage)) {
        return kExitError;
    }
    CHistoryReader oReader;
    SHistoryRow stFirst;
    if (!oReader.m_bOpen(stArgs.strHistory) || !oReader.m_bNext(stFirst)) {
        if (!oReader.m_strError.empty()) {
            fprintf(stderr, "alarmctl: %s\n", oReader.m_strError.c_str());
            return kExitError;
        }
        // No row: nothing happened, nothing would be sent.
        return stArgs.strExpect.empty() ? kExitOk : iCompareExpected(stArgs.strExpect, vecExpected, {});
    }
    std::vector<std::string> vecActual;
    const bool bCollect = !stArgs.strExpect.empty();
    int iRc = iRunWorker(oReader, stFirst, vecImage, [&](const SSendLine& stLine) {
        if (bCollect) {
            vecActual.push_back(strSendLine(stLine));
        } else {
            puts((stArgs.bJson ? strSendJson(stLine) : strSendLine(stLine)).c_str());
        }
    });
    fflush(stdout);
    if (iRc != kExitOk || !bCollect) {
        return iRc;
    }
    return iCompareExpected(stArgs.strExpect, vecExpected, vecActual, bToSecond);
}

}  // namespace alarmctl
}  // namespace velmora
