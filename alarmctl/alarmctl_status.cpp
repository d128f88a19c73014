// alarmctl status [--json | --prometheus]: each accepted alarm's sends,
// last send and next repeat (by the daemon's repeat rule, AlarmRepeat.h),
// as a table, as one JSON object (version 1) or in the Prometheus text
// format. The JSON and the metrics also tell whether each condition holds
// now, read from the register service, and the alarm's quiet hours.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include "AlarmRepeat.h"
#include "CExprUtil.h"
#include "CPolicyEngine.h"
#include "alarmctl.h"
#include "text_out.h"

namespace velmora {
namespace alarmctl {

namespace {

// Printed as the "version" member at the head of the JSON object that vPrintJson writes.
const int kJsonVersion = 1;

// Chosen by iStatus from its arguments; with no argument the table is printed.
enum EOutput { EOutputText, EOutputJson, EOutputPrometheus };

// One configured alarm's row.
struct SRow {
    // Points into the SConfig's vecRecords, so a row must not outlive the configuration it was
    // built from.
    const SRecord* pstRecord = nullptr;
    bool bKnown = false;  // history read from a usable store (or no store at all)
    _SAlarmTimeInfo stHistory;
    std::shared_ptr<SAlarmPolicy> poPolicy;  // null without policy keys
    // Set only by vNextRepeat once the history is known; pcRepeatWord checks bKnown first, so an
    // unknown history reads "unknown" whatever this holds.
    ERepeatState eRepeat = ERepeatIdle;
    unsigned long long ullNext = 0;  // wall seconds of the next repeat, 0 when none comes
    std::string strNext;             // its time as text, or why none comes
    // Stays -1 for text output, because bReadConditions runs only for JSON and Prometheus, and for
    // any row whose condition could not be evaluated.
    int iCondition = -1;             // the condition's value now: 1, 0, or -1 not known
    bool bQuietNow = false;
};

// A record whose condition is one token counts as a change alarm; the replay world tests the
// expression's token count the same way.
bool bChangeAlarm(const SRecord& stRecord)
{
    return stRecord.vecTokens.size() == 1;
}

// With neither a send limit nor an interval, the table shows "(no limit)" in place of "of 0", and
// the JSON sets no_limit.
bool bUnlimitedChange(const SRecord& stRecord)
{
    return bChangeAlarm(stRecord) && stRecord.stInfo.m_uiMaxRetryTimes == 0 && stRecord.stInfo.m_uiInterval == 0;
}

// The policy keys of the record as the daemon reads them (bad values left
// out; check reports them).
std::shared_ptr<SAlarmPolicy> poReadPolicy(const SRecord& stRecord)
{
    // The policy reader takes expression info, so a copy is built from the record's alarm info and
    // condition tokens.
    _SExprInfo stExpr;
    stExpr.m_stAlarmInfo = stRecord.stInfo;
    stExpr.m_vecExprToken = stRecord.vecTokens;
    CLogCapture oQuiet;
    return CPolicyEngine::m_poReadKeys(stRecord.n, stExpr);
}

// The next repeat by the daemon's rule, on the wall clock of the stored
// last send; with quiet hours, a repeat that would fall in them moves to
// their end.
void vNextRepeat(SRow& stRow, unsigned long long ullNow)
{
    const _SAlarmInfo& stInfo = stRow.pstRecord->stInfo;
    // Cleared first so every early return leaves 0, which strJsonTime prints as null and the
    // metric as 0.
    stRow.ullNext = 0;
    if (!stRow.bKnown) {
        stRow.strNext = "unknown";
        return;
    }
    SRepeatInput stInput;
    stInput.bChangeAlarm = bChangeAlarm(*stRow.pstRecord);
    stInput.uiMax = stInfo.m_uiMaxRetryTimes;
    stInput.uiIntervalSec = stInfo.m_uiInterval;
    // Without policy keys no gap is added to the repeat rule.
    stInput.iGapSec = stRow.poPolicy ? stRow.poPolicy->m_iGapSec : 0;
    stInput.uiSent = stRow.stHistory.m_uiSentTimes;
    // A stored last send time of 0 means nothing was sent, so the rule is told the last send is
    // not known.
    stInput.bLastKnown = stRow.stHistory.m_ullLastSendTime != 0;
    // The store keeps seconds and the repeat rule works in milliseconds.
    stInput.llLastMs = static_cast<int64_t>(stRow.stHistory.m_ullLastSendTime) * 1000;
    const SNextRepeat stNext = stNextRepeat(stInput);
    stRow.eRepeat = stNext.eState;
    // Every state other than a coming repeat ends here with a word; only ERepeatLimit is told
    // apart, with its wording chosen by whether the alarm is a change alarm.
    if (stNext.eState != ERepeatComing) {
        stRow.strNext = stNext.eState == ERepeatLimit ? (stInput.bChangeAlarm ? "change alarm budget spent"
                                                                              : "limit reached")
                                                      : "idle";
        return;
    }
    const int64_t llNowMs = static_cast<int64_t>(ullNow) * 1000;
    int64_t llSendMs = stNext.llSendMs;
    if (stRow.poPolicy && stRow.poPolicy->m_bQuiet) {
        // A repeat already overdue would go out now, so quiet hours are checked from the later of
        // its time and now.
        const int64_t llFrom = std::max(llSendMs, llNowMs);
        const int64_t llAfter = llAfterQuietHours(*stRow.poPolicy, llFrom);
        // An unchanged time means that moment is outside quiet hours; the original send time is
        // kept then, so an overdue repeat stays "due now".
        llSendMs = llAfter != llFrom ? llAfter : llSendMs;
    }
    // Overdue repeats report now; future ones round up to the next whole second, e.g.
    // 1700000000500 ms gives 1700000001, while 1700000000000 ms gives 1700000000.
    stRow.ullNext = llSendMs <= llNowMs ? ullNow : static_cast<unsigned long long>(llSendMs / 1000);
    if (llSendMs > llNowMs && llSendMs % 1000 != 0) {
        stRow.ullNext += 1;
    }
    stRow.strNext = llSendMs <= llNowMs ? "due now" : strLocalTime(stRow.ullNext);
}

bool bQuietNow(const SAlarmPolicy& stPolicy, unsigned long long ullNow)
{
    const int64_t llNowMs = static_cast<int64_t>(ullNow) * 1000;
    // Quiet now exactly when leaving quiet hours would move the present moment later.
    return stPolicy.m_bQuiet && llAfterQuietHours(stPolicy, llNowMs) != llNowMs;
}

// Reads every register of the rows' conditions at once and evaluates each
// condition; false when the register service does not answer.
bool bReadConditions(std::vector<SRow>& vecRows)
{
    // The maps of all conditions are merged so one read serves every row; insert keeps the first
    // entry of a register named by several conditions.
    RegInfoMap mapRegInfo;
    for (const SRow& stRow : vecRows) {
        RegInfoMap mapOne = mapConditionRegs(stRow.pstRecord->vecTokens);
        mapRegInfo.insert(mapOne.begin(), mapOne.end());
    }
    // When the read fails no condition is evaluated and every row keeps -1.
    if (!bReadRegisters(mapRegInfo)) {
        return false;
    }
    for (SRow& stRow : vecRows) {
        int iValue = 0;
        CLogCapture oQuiet;
        // A failed evaluation leaves only that row at -1; any nonzero value counts as holding.
        if (CExprUtil::m_iCalcExpr(stRow.pstRecord->vecTokens, mapRegInfo, iValue) == AM_SUCCESS) {
            stRow.iCondition = iValue != 0 ? 1 : 0;
        }
    }
    return true;
}

// Why a configured record has no row: "disabled", "no such key" or "rejected".
std::string strSkipped(const SRecord& stRecord)
{
    // A record without a configuration line is one whose key was not found.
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
        // "?" marks a history that could not be read; the limit follows unless the change alarm
        // has none.
        std::string strSent = (stRow.bKnown ? std::to_string(stRow.stHistory.m_uiSentTimes) : std::string("?")) +
                              (bUnlimitedChange(*stRow.pstRecord) ? std::string(" (no limit)")
                                                                  : " of " + std::to_string(stInfo.m_uiMaxRetryTimes));
        unsigned long long ullLast = stRow.stHistory.m_ullLastSendTime;
        // Three cases: history unknown "?", no send recorded "never", else the local time.
        std::string strLast = !stRow.bKnown ? "?" : ullLast == 0 ? "never" : strLocalTime(ullLast);
        vecTable.push_back({stInfo.m_szName, stInfo.m_szCondition, strSent, strLast, stRow.strNext,
                            stStore.ulAttached > 0 ? "attached" : "not attached"});
    }
    vPrintTable(vecTable);
    // Records not accepted are listed below the table, named only when they have a configuration
    // line.
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead != EAlarmRecordAccepted) {
            std::string strName =
                stRecord.pstLine != nullptr ? " \"" + text::strTerminal(stRecord.strShownName()) + "\"" : "";
            printf("alarm%d%s: not watched (%s; alarmctl check tells more)\n", stRecord.n, strName.c_str(),
                   strSkipped(stRecord).c_str());
        }
    }
}

std::string strJsonTime(bool bKnown, unsigned long long ullSeconds)
{
    // Both an unknown history and a zero time print as null rather than 0.
    if (!bKnown || ullSeconds == 0) {
        return "null";
    }
    return std::to_string(ullSeconds);
}

const char* pcRepeatWord(const SRow& stRow)
{
    if (!stRow.bKnown) {
        return "unknown";
    }
    switch (stRow.eRepeat) {
    case ERepeatComing:
        return "coming";
    case ERepeatLimit:
        return "limit_reached";
    case ERepeatEveryChange:
        return "every_change";
    // ERepeatIdle and any other state fall here.
    default:
        return "idle";
    }
}

std::string strClock(int iMinutes)
{
    char acText[24];
    // Minutes since midnight as a clock, e.g. 1350 gives "22:30".
    snprintf(acText, sizeof(acText), "%02d:%02d", iMinutes / 60, iMinutes % 60);
    return acText;
}

std::string strJsonPolicy(const SRow& stRow)
{
    if (!stRow.poPolicy) {
        return "null";
    }
    const SAlarmPolicy& stPolicy = *stRow.poPolicy;
    // The recover key is reported only as present or not, never its text.
    return "{\"hold_s\":" + std::to_string(stPolicy.m_iHoldSec) + ",\"clear\":" +
           (stPolicy.m_strClear.empty() ? "null" : text::strJsonString(stPolicy.m_strClear)) + ",\"recover\":" +
           (stPolicy.m_strRecover.empty() ? "false" : "true") + ",\"gap_s\":" + std::to_string(stPolicy.m_iGapSec) +
           ",\"quiet\":" +
           (stPolicy.m_bQuiet ? "\"" + strClock(stPolicy.m_iQuietStartMin) + "-" + strClock(stPolicy.m_iQuietEndMin) + "\""
                              : "null") +
           ",\"quiet_now\":" + (stRow.bQuietNow ? "true" : "false") + "}";
}

std::string strJsonAlarm(const SRow& stRow)
{
    const _SAlarmInfo& stInfo = stRow.pstRecord->stInfo;
    const unsigned long long ullLast = stRow.stHistory.m_ullLastSendTime;
    const bool bLast = stRow.bKnown && ullLast != 0;
    // next_repeat passes true since vNextRepeat already left ullNext at 0 when the history is
    // unknown; condition_now is null for -1.
    return "{\"record\":" + std::to_string(stRow.pstRecord->n) + ",\"name\":" + text::strJsonString(stInfo.m_szName) +
           ",\"condition\":" + text::strJsonString(stInfo.m_szCondition) + ",\"kind\":" +
           (bChangeAlarm(*stRow.pstRecord) ? "\"change\"" : "\"condition\"") +
           ",\"sent\":" + (stRow.bKnown ? std::to_string(stRow.stHistory.m_uiSentTimes) : "null") +
           ",\"max\":" + std::to_string(stInfo.m_uiMaxRetryTimes) + ",\"no_limit\":" +
           (bUnlimitedChange(*stRow.pstRecord) ? "true" : "false") + ",\"interval_s\":" +
           std::to_string(stInfo.m_uiInterval) + ",\"last_send\":" + strJsonTime(stRow.bKnown, ullLast) +
           ",\"last_send_local\":" + (bLast ? text::strJsonString(strLocalTime(ullLast)) : "null") +
           ",\"repeat\":\"" + pcRepeatWord(stRow) + "\",\"next_repeat\":" + strJsonTime(true, stRow.ullNext) +
           ",\"next\":" + text::strJsonString(stRow.strNext) + ",\"condition_now\":" +
           (stRow.iCondition < 0 ? "null" : stRow.iCondition > 0 ? "true" : "false") +
           ",\"policy\":" + strJsonPolicy(stRow) + "}";
}

void vPrintJson(const SStore& stStore, bool bService, const std::vector<SRow>& vecRows, const SConfig& stConfig)
{
    // Any state other than EStoreOk and EStoreMissing is reported as "unusable".
    const char* pcState = stStore.eState == EStoreOk ? "ok" : stStore.eState == EStoreMissing ? "missing" : "unusable";
    // The opening object, store and service members are printed first, then each alarm object,
    // then not_watched and the closing brackets.
    printf("{\"version\":%d,\"store\":{\"key\":%s,\"state\":\"%s\",\"problem\":%s,\"attached\":%s,\"processes\":%lu},"
           "\"register_service\":%s,\"alarms\":[",
           kJsonVersion, text::strJsonString(strKeyText(stStore.iKey)).c_str(), pcState,
           stStore.strProblem.empty() ? "null" : text::strJsonString(stStore.strProblem).c_str(),
           stStore.ulAttached > 0 ? "true" : "false", stStore.ulAttached, bService ? "true" : "false");
    for (size_t i = 0; i < vecRows.size(); ++i) {
        // A comma goes before every object but the first.
        printf("%s%s", i == 0 ? "" : ",", strJsonAlarm(vecRows[i]).c_str());
    }
    printf("],\"not_watched\":[");
    const char* pcSeparator = "";
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead != EAlarmRecordAccepted) {
            // Unlike the text output, JSON names every skipped record, with or without a
            // configuration line.
            printf("%s{\"record\":%d,\"name\":%s,\"why\":\"%s\"}", pcSeparator, stRecord.n,
                   text::strJsonString(stRecord.strShownName()).c_str(), strSkipped(stRecord).c_str());
            pcSeparator = ",";
        }
    }
    printf("]}\n");
}

void vFamily(const char* pcName, const char* pcHelp)
{
    // Every family is declared a gauge, with help and type lines ahead of its samples.
    printf("# HELP alarm_manager_%s %s\n# TYPE alarm_manager_%s gauge\n", pcName, pcHelp, pcName);
}

// One sample per row for which fnValue gives a value (false: none),
// labelled with the alarm's name and its record number: two records may
// carry one name, never one number.
template <typename FnValue>
void vAlarmFamily(const std::vector<SRow>& vecRows, const char* pcName, const char* pcHelp, FnValue fnValue)
{
    vFamily(pcName, pcHelp);
    for (const SRow& stRow : vecRows) {
        unsigned long long ullValue = 0;
        if (fnValue(stRow, ullValue)) {
            // The name goes through strLabelValue before it is placed in a quoted label value.
            printf("alarm_manager_%s{alarm=\"%s\",record=\"%d\"} %llu\n", pcName,
                   text::strLabelValue(stRow.pstRecord->stInfo.m_szName).c_str(), stRow.pstRecord->n, ullValue);
        }
    }
}

void vPrintPrometheus(const SStore& stStore, bool bService, const std::vector<SRow>& vecRows, const SConfig& stConfig)
{
    vFamily("daemon_attached", "Whether a running daemon has the trigger store attached.");
    printf("alarm_manager_daemon_attached %d\n", stStore.ulAttached > 0 ? 1 : 0);
    vFamily("history_known", "Whether the send history was read (no store yet counts: nothing was sent).");
    // Only an unusable store counts as unknown; a missing store means nothing was sent yet.
    printf("alarm_manager_history_known %d\n", stStore.eState != EStoreUnusable ? 1 : 0);
    vFamily("register_service_up", "Whether the register service answered the read of the conditions' registers.");
    printf("alarm_manager_register_service_up %d\n", bService ? 1 : 0);
    // Counts the records that get no row, matching the not_watched list of the other outputs.
    size_t uNotWatched = 0;
    for (const SRecord& stRecord : stConfig.vecRecords) {
        uNotWatched += stRecord.eRead != EAlarmRecordAccepted ? 1 : 0;
    }
    vFamily("records_not_watched", "Alarm records the daemon does not watch (disabled, missing or rejected).");
    printf("alarm_manager_records_not_watched %zu\n", uNotWatched);
    // Each lambda returns false to leave that alarm's sample out; a sent count from an unknown
    // history would be meaningless.
    vAlarmFamily(vecRows, "alarm_sends", "Sends in the alarm's current count.", [](const SRow& stRow, unsigned long long& ullValue) {
        ullValue = stRow.stHistory.m_uiSentTimes;
        return stRow.bKnown;
    });
    vAlarmFamily(vecRows, "alarm_send_limit", "The alarm's maximum number of sends (0 with no limit).",
                 [](const SRow& stRow, unsigned long long& ullValue) {
                     ullValue = stRow.pstRecord->stInfo.m_uiMaxRetryTimes;
                     return true;
                 });
    vAlarmFamily(vecRows, "alarm_last_send_timestamp_seconds", "Time of the alarm's last send (0 never).",
                 [](const SRow& stRow, unsigned long long& ullValue) {
                     ullValue = stRow.stHistory.m_ullLastSendTime;
                     return stRow.bKnown;
                 });
    vAlarmFamily(vecRows, "alarm_next_repeat_timestamp_seconds",
                 "When the alarm's next repeat is due (0 when none comes).",
                 [](const SRow& stRow, unsigned long long& ullValue) {
                     ullValue = stRow.ullNext;
                     return stRow.bKnown;
                 });
    vAlarmFamily(vecRows, "alarm_condition", "Whether the alarm's condition holds now (not 0).",
                 [](const SRow& stRow, unsigned long long& ullValue) {
                     // A condition that could not be evaluated gets no sample here;
                     // alarm_condition_known tells those apart.
                     ullValue = stRow.iCondition > 0 ? 1 : 0;
                     return stRow.iCondition >= 0;
                 });
    vAlarmFamily(vecRows, "alarm_condition_known", "Whether the alarm's condition could be evaluated now.",
                 [](const SRow& stRow, unsigned long long& ullValue) {
                     ullValue = stRow.iCondition >= 0 ? 1 : 0;
                     // Always emitted, so each accepted alarm has a sample even when the service
                     // is down.
                     return true;
                 });
    vAlarmFamily(vecRows, "alarm_quiet_now", "Whether the alarm's quiet hours are on now (alarms with quiet hours).",
                 [](const SRow& stRow, unsigned long long& ullValue) {
                     ullValue = stRow.bQuietNow ? 1 : 0;
                     // Only alarms with quiet hours get a sample.
                     return stRow.poPolicy && stRow.poPolicy->m_bQuiet;
                 });
}

int iStatusUsage(const std::string& strArg)
{
    fprintf(stderr, "alarmctl: unknown argument '%s'\nusage: alarmctl status [--json | --prometheus]\n",
            strArg.c_str());
    // An unknown argument is a usage error, kept apart from kExitProblem.
    return kExitError;
}

std::string strPad(const std::string& strText, size_t uWidth)
{
    // Pads by display columns rather than bytes, so text with wide characters still lines up.
    const size_t uColumns = text::uColumns(strText);
    return uColumns >= uWidth ? strText : strText + std::string(uWidth - uColumns, ' ');
}

}  // namespace

void vPrintTable(const std::vector<std::vector<std::string>>& vecTable)
{
    std::vector<std::vector<std::string>> vecShown;
    std::vector<size_t> vecWidth;
    for (const auto& vecRow : vecTable) {
        vecShown.emplace_back();
        // Rows may differ in length; the widths grow to the longest row seen.
        vecWidth.resize(std::max(vecWidth.size(), vecRow.size()), 0);
        for (size_t i = 0; i < vecRow.size(); ++i) {
            // Cells are escaped with strTerminal before measuring, so widths match what is
            // printed.
            vecShown.back().push_back(text::strTerminal(vecRow[i]));
            vecWidth[i] = std::max(vecWidth[i], text::uColumns(vecShown.back()[i]));
        }
    }
    for (const auto& vecRow : vecShown) {
        std::string strLine;
        for (size_t i = 0; i < vecRow.size(); ++i) {
            // Each column but the last is padded to its widest cell plus two spaces; the last is
            // not padded, so lines carry no trailing blanks.
            strLine += (i + 1 < vecRow.size()) ? strPad(vecRow[i], vecWidth[i] + 2) : vecRow[i];
        }
        printf("%s\n", strLine.c_str());
    }
}

int iStatus(const std::vector<std::string>& vecArgs)
{
    EOutput eOutput = EOutputText;
    for (const std::string& strArg : vecArgs) {
        // At most one option is taken: a second one, even a repeat of the first, is a usage error.
        if ((strArg != "--json" && strArg != "--prometheus") || eOutput != EOutputText) {
            return iStatusUsage(strArg);
        }
        eOutput = strArg == "--json" ? EOutputJson : EOutputPrometheus;
    }
    SConfig stConfig;
    vLoadConfig(stConfig);
    // Without a readable configuration and a valid record count there is nothing to report, so
    // this ends before the store is looked at.
    if (!stConfig.bReadable || !stConfig.bCountOk) {
        fprintf(stderr, "alarmctl: cannot read the alarms from %s (alarmctl check tells why)\n", pcConfigPath());
        return kExitError;
    }
    SStore stStore;
    if (!bFindStore(stStore)) {
        return kExitError;
    }
    AlarmTriggerMap mapTrigger;
    // Its result marks every row's history as known or not, and it decides the exit code.
    bool bKnown = bLoadStore(stStore, mapTrigger);
    std::vector<SRow> vecRows;
    // One time for all rows, so quiet-now and next-repeat agree between alarms.
    unsigned long long ullNow = static_cast<unsigned long long>(time(nullptr));
    for (const SRecord& stRecord : stConfig.vecRecords) {
        if (stRecord.eRead != EAlarmRecordAccepted) {
            continue;
        }
        SRow stRow;
        stRow.pstRecord = &stRecord;
        stRow.bKnown = bKnown;
        stRow.stHistory = stFindTriggerHistory(mapTrigger, stRecord.stInfo);
        stRow.poPolicy = poReadPolicy(stRecord);
        stRow.bQuietNow = stRow.poPolicy && bQuietNow(*stRow.poPolicy, ullNow);
        vNextRepeat(stRow, ullNow);
        vecRows.push_back(stRow);
    }
    // The register service is queried only for JSON and Prometheus; text output never reads
    // conditions.
    const bool bService = eOutput != EOutputText && bReadConditions(vecRows);
    if (eOutput == EOutputText) {
        vPrintText(stStore, vecRows, stConfig);
    } else if (eOutput == EOutputJson) {
        vPrintJson(stStore, bService, vecRows, stConfig);
    } else {
        vPrintPrometheus(stStore, bService, vecRows, stConfig);
    }
    // Written to standard error after the output, so standard output stays parseable as JSON or
    // metrics.
    if (stStore.eState == EStoreUnusable) {
        fprintf(stderr, "alarmctl: trigger store %s not used: %s\n", strKeyText(stStore.iKey).c_str(),
                stStore.strProblem.c_str());
    }
    // kExitProblem when standard output could not be flushed or the send history could not be
    // read.
    return (fflush(stdout) == 0 && bKnown) ? kExitOk : kExitProblem;
}

}  // namespace alarmctl
}  // namespace velmora
