// alarmctl record: the register history as the daemon would see it, taken
// with the daemon's own register service client, written as CSV
// (alarmctl_history.h) for alarmctl replay.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>
#include <set>

#include "CExprUtil.h"
#include "CPolicyEngine.h"
#include "alarmctl.h"
#include "alarmctl_history.h"
#include "rmsapi.h"
#include "text_number.h"

namespace velmora {
namespace alarmctl {

namespace {

const char* const kRecordUsage =
    "usage: alarmctl record [--registers LIST | --from-config] [--duration SECONDS] [--output FILE]\n";
// The longest single subscription while recording: the duration's end and a
// stop are noticed within it.
const int kRecordWaitMs = 1000;

volatile sig_atomic_t g_iStopSignal = 0;

// The signal number goes to a sig_atomic_t flag that the record loop polls between waits.
void vOnStopSignal(int iSignal)
{
    g_iStopSignal = iSignal;
    vRmsInterrupt();
}

int iRecordUsage(const std::string& strWhat)
{
    fprintf(stderr, "alarmctl: %s\n%s", strWhat.c_str(), kRecordUsage);
    return kExitError;
}

// Rows are stamped with wall-clock milliseconds.
int64_t llWallMs()
{
    struct timespec stNow;
    clock_gettime(CLOCK_REALTIME, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000 + stNow.tv_nsec / 1000000;
}

// The duration is measured on the monotonic clock, so a change to the wall clock neither lengthens
// nor shortens the recording.
int64_t llMonoMs()
{
    struct timespec stNow;
    clock_gettime(CLOCK_MONOTONIC, &stNow);
    return static_cast<int64_t>(stNow.tv_sec) * 1000 + stNow.tv_nsec / 1000000;
}

// Splits on commas and checks each item as 0..65535; the set drops duplicates and sorts, so
// "3,1,3" gives {1, 3}.
bool bParseRegisterList(const std::string& strList, std::set<uint16_t>& setRegs)
{
    size_t uPos = 0;
    // Using <= also checks the empty item after a trailing comma, as in "1,".
    while (uPos <= strList.size()) {
        size_t uComma = strList.find(',', uPos);
        std::string strItem = strList.substr(uPos, uComma == std::string::npos ? std::string::npos : uComma - uPos);
        int64_t llAddr = 0;
        if (!velmora::number::bParseWholeNumber(strItem.c_str(), velmora::number::ENumberDigits, 0, 65535, llAddr)) {
            fprintf(stderr, "alarmctl: register \"%s\" is not a number 0..65535\n", strItem.c_str());
            return false;
        }
        setRegs.insert(static_cast<uint16_t>(llAddr));
        if (uComma == std::string::npos) {
            break;
        }
        uPos = uComma + 1;
    }
    return true;
}

void vAddConditionRegs(const ExprTokenVector& vecTokens, std::set<uint16_t>& setRegs)
{
    for (const ExprToken& oToken : vecTokens) {
        // Only variable tokens name registers; their text is converted by usRegAddrFromText.
        if (oToken.second == ETokenVariable) {
            setRegs.insert(usRegAddrFromText(oToken.first.c_str()));
        }
    }
}

// The registers a message names, found by composing it.
void vAddMessageRegs(const _SAlarmInfo& stAlarmInfo, std::set<uint16_t>& setRegs)
{
    std::string strIgnored;
    // The callback records each address it is asked for and substitutes an empty text; the
    // composed message itself is thrown away.
    iComposeAlarmContent(
        stAlarmInfo,
        [&](const char* pcAddrText) {
            setRegs.insert(usRegAddrFromText(pcAddrText));
            return std::string();
        },
        strIgnored);
}

// Every register the configuration's loaded alarms read: their conditions,
// messages, clear conditions and recovery messages.
bool bConfigRegisters(std::set<uint16_t>& setRegs)
{
    SConfig stConfig;
    vLoadConfig(stConfig);
    if (!stConfig.bReadable || !stConfig.bCountOk) {
        fprintf(stderr, "alarmctl: cannot read the alarms of %s\n", pcConfigPath());
        return false;
    }
    CLogCapture oQuiet;  // the policy reader's lines are the daemon's log
    for (const SRecord& stRecord : stConfig.vecRecords) {
        // Only records the reader accepted are used.
        if (stRecord.eRead != EAlarmRecordAccepted) {
            continue;
        }
        vAddConditionRegs(stRecord.vecTokens, setRegs);
        vAddMessageRegs(stRecord.stInfo, setRegs);
        _SExprInfo stExpr;
        stExpr.m_stAlarmInfo = stRecord.stInfo;
        stExpr.m_vecExprToken = stRecord.vecTokens;
        // The policy read from the record adds the registers of its clear condition and of its
        // recovery message.
        std::shared_ptr<SAlarmPolicy> poPolicy = CPolicyEngine::m_poReadKeys(stRecord.n, stExpr);
        if (poPolicy) {
            vAddConditionRegs(poPolicy->m_vecClear, setRegs);
            // A copy of the alarm with its content replaced by the recovery text, so that the same
            // composer finds the recovery message's registers.
            _SAlarmInfo stRecover(stRecord.stInfo);
            vCopyField(stRecover.m_szContent, poPolicy->m_strRecover.c_str());
            vAddMessageRegs(stRecover, setRegs);
        }
    }
    if (setRegs.empty()) {
        fprintf(stderr, "alarmctl: no loaded alarm of %s reads a register\n", pcConfigPath());
        return false;
    }
    return true;
}

void vInstallStopHandlers()
{
    struct sigaction stAction;
    // Zeroed flags mean no SA_RESTART or other option is set.
    memset(&stAction, 0, sizeof(stAction));
    stAction.sa_handler = vOnStopSignal;
    sigemptyset(&stAction.sa_mask);
    sigaction(SIGINT, &stAction, nullptr);
    sigaction(SIGTERM, &stAction, nullptr);
}

// Subscribes until the duration ends or a stop signal comes, one row per
// delivery. The client tells apart a service that went away (said once)
// from a wait that ran out.
int iRecordLoop(std::vector<uint16_t>& vecRegs, CHistoryWriter& oWriter, int64_t llEndMono)
{
    const unsigned short usCount = static_cast<unsigned short>(vecRegs.size());
    std::vector<uint16_t> vecAddr(usCount);
    std::vector<unsigned char> vecBytes(2u * usCount);
    // A -1 in a column means that register had no value in this delivery.
    std::vector<int> vecRow(usCount, -1);
    // Maps each register address to its column, which follows the sorted order of vecRegs.
    std::map<uint16_t, size_t> mapColumn;
    for (size_t i = 0; i < vecRegs.size(); ++i) {
        mapColumn[vecRegs[i]] = i;
    }
    bool bDown = false;
    while (g_iStopSignal == 0 && oWriter.m_bOk()) {
        // With no duration, each wait is a full kRecordWaitMs; otherwise it is capped by the time
        // left, so with 2500 ms left the waits are 1000, 1000 and 500.
        int64_t llLeft = llEndMono < 0 ? kRecordWaitMs : llEndMono - llMonoMs();
        if (llLeft <= 0) {
            break;
        }
        unsigned short usNum = usCount;
        unsigned short usMax = usCount;
        // A handle per wait, as the daemon takes them: a service that was
        // away when one was asked for is asked again.
        const int iHandle = iCreatSubHandleWithReg(vecRegs.data(), usCount);
        int iRc = iSubscribeWithReg(iHandle, vecAddr.data(), &usNum, vecBytes.data(), &usMax,
                                    static_cast<int>(llLeft < kRecordWaitMs ? llLeft : kRecordWaitMs));
        vCloseSubHandle(iHandle);
        if (iRc != 0) {
            const std::string strFailure = pcRmsLastFailure();
            // An empty failure text or "interrupted" counts as not down; only a change of state is
            // printed, so an outage is reported once and its end once.
            const bool bNowDown = !strFailure.empty() && strFailure != "interrupted";
            if (bNowDown && !bDown) {
                fprintf(stderr, "alarmctl: register service unreachable: %s\n", strFailure.c_str());
            } else if (!bNowDown && bDown && g_iStopSignal == 0) {
                fprintf(stderr, "alarmctl: register service answers again\n");
            }
            bDown = bNowDown;
            continue;
        }
        // Registers missing from this delivery are written as -1 rather than keeping the previous
        // row's values.
        std::fill(vecRow.begin(), vecRow.end(), -1);
        for (unsigned short i = 0; i < usNum && i < usCount; ++i) {
            uint16_t usValue = 0;
            // Each value is two bytes in host order, copied to avoid an unaligned read.
            memcpy(&usValue, vecBytes.data() + 2u * i, sizeof(usValue));
            auto itColumn = mapColumn.find(vecAddr[i]);
            if (itColumn != mapColumn.end()) {
                vecRow[itColumn->second] = usValue;
            }
        }
        oWriter.m_bRow(llWallMs(), vecRow);
    }
    // The recording's end: a row without values, so that a replay runs up
    // to here.
    oWriter.m_bRow(llWallMs(), std::vector<int>(usCount, -1));
    if (!oWriter.m_bOk()) {
        fprintf(stderr, "alarmctl: cannot write the history: %s\n", strerror(errno));
        return kExitProblem;
    }
    return kExitOk;
}

}  // namespace

int iRecord(const std::vector<std::string>& vecArgs)
{
    std::set<uint16_t> setRegs;
    bool bFromConfig = false;
    bool bListed = false;
    // -1 means no duration: recording goes on until a stop signal or a write failure.
    int64_t llDurationSec = -1;
    std::string strOutput;
    for (size_t i = 0; i < vecArgs.size(); ++i) {
        const std::string& strArg = vecArgs[i];
        // An option given as the last argument with no value falls through to "unexpected
        // argument".
        const bool bHasValue = i + 1 < vecArgs.size();
        if (strArg == "--from-config") {
            bFromConfig = true;
        } else if (strArg == "--registers" && bHasValue) {
            bListed = true;
            if (!bParseRegisterList(vecArgs[++i], setRegs)) {
                return iRecordUsage("bad --registers list");
            }
        } else if (strArg == "--duration" && bHasValue) {
            if (!velmora::number::bParseWholeNumber(vecArgs[++i].c_str(), velmora::number::ENumberDigits, 1,
                                                    315360000, llDurationSec)) {
                return iRecordUsage("--duration takes whole seconds, 1 or more");
            }
        } else if (strArg == "--output" && bHasValue) {
            strOutput = vecArgs[++i];
        } else {
            return iRecordUsage("unexpected argument '" + strArg + "'");
        }
    }
    // Exactly one source of registers must be given: both or neither is a usage error.
    if (bFromConfig == bListed) {
        return iRecordUsage("give either --registers LIST or --from-config");
    }
    if (bFromConfig && !bConfigRegisters(setRegs)) {
        return kExitError;
    }
    std::vector<uint16_t> vecRegs(setRegs.begin(), setRegs.end());
    std::vector<unsigned char> vecBytes(2u * vecRegs.size());
    const unsigned short usCount = static_cast<unsigned short>(vecRegs.size());
    // From here on, SIGINT and SIGTERM set the stop flag instead of ending the process with their
    // default action.
    vInstallStopHandlers();
    // One read of every register; if it fails, the run ends before any output file is created.
    if (iGetValueWithReg(vecRegs.data(), usCount, vecBytes.data(), usCount) != 0) {
        fprintf(stderr, "alarmctl: register service unreachable: %s\n", pcRmsLastFailure());
        return kExitProblem;
    }
    const int64_t llFirstMs = llWallMs();
    // --duration 60 ends 60000 ms of monotonic time from now.
    const int64_t llEndMono = llDurationSec < 0 ? -1 : llMonoMs() + llDurationSec * 1000;
    FILE* pstOut = strOutput.empty() ? stdout : fopen(strOutput.c_str(), "w");
    if (pstOut == nullptr) {
        fprintf(stderr, "alarmctl: cannot write %s: %s\n", strOutput.c_str(), strerror(errno));
        return kExitError;
    }
    CHistoryWriter oWriter(pstOut, vecRegs);
    // The first row has a value for every register, unlike loop rows, which may contain -1.
    std::vector<int> vecFirst(vecRegs.size());
    for (size_t i = 0; i < vecRegs.size(); ++i) {
        uint16_t usValue = 0;
        memcpy(&usValue, vecBytes.data() + 2 * i, sizeof(usValue));
        vecFirst[i] = usValue;
    }
    oWriter.m_bRow(llFirstMs, vecFirst);
    const int iRc = iRecordLoop(vecRegs, oWriter, llEndMono);
    // fclose can report write errors that show up only when the file is flushed; stdout is left
    // open.
    if (pstOut != stdout && fclose(pstOut) != 0) {
        fprintf(stderr, "alarmctl: cannot write %s: %s\n", strOutput.c_str(), strerror(errno));
        return kExitProblem;
    }
    return iRc;
}

}  // namespace alarmctl
}  // namespace velmora
