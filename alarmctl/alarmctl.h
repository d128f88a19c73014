// alarmctl: the operator's tool beside the daemon. Every command reads the
// configuration, the trigger store and the messages through the daemon's own
// code (alarm_core); this header holds what the commands share.
#ifndef VELMORA_ALARMCTL_H
#define VELMORA_ALARMCTL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "AlarmContent.h"
#include "AlarmRecord.h"
#include "AlarmTypes.h"
#include "CSmsChannel.h"
#include "CTriggerStore.h"
#include "CWorkThread.h"
#include "config_api.h"

namespace velmora {
namespace alarmctl {

using namespace velmora::alarm_manager;

const int kExitOk = 0;
const int kExitProblem = 1;  // warnings, a store that cannot be used, a service that cannot be reached
const int kExitError = 2;    // a rejected record, an unreadable file, bad usage

// One line the daemon's code logged while alarmctl called it.
struct SLogLine {
    int iLevel;
    std::string strText;
};

// Collects the daemon's log lines (levels 1 to 4) while it lives; outside a
// capture, error lines go to standard error.
class CLogCapture {
public:
    CLogCapture();
    ~CLogCapture();
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;
    void vAppend(int iLevel, const char* pcText) { m_vecLines.push_back(SLogLine{iLevel, pcText}); }
    // The lines so far; empties the capture.
    std::vector<SLogLine> vecTake();
    // The reason the lines give: the error lines, or the debug lines when
    // there is no error line, joined by "; ".
    static std::string strReason(const std::vector<SLogLine>& vecLines);

private:
    std::vector<SLogLine> m_vecLines;
    CLogCapture* m_poOuter;
};

// Installs the log sink; called once by main.
void vInstallLogSink();

// Prints the rows in columns, each as wide as its widest cell and two spaces
// apart; the last cell of a row is not padded. Every cell is shown as
// terminal text (text_out.h): no control character and no invalid UTF-8
// reaches the terminal, and widths count characters.
void vPrintTable(const std::vector<std::vector<std::string> >& vecTable);

// One record "alarmN" as the daemon's set-up reads it.
struct SRecord {
    int n = 0;
    const SConfigLine* pstLine = nullptr;  // its (last) line; null when the key is missing
    EAlarmRecordRead eRead = EAlarmRecordRejected;
    _SAlarmInfo stInfo;
    ExprTokenVector vecTokens;       // postfix, when accepted
    std::vector<SLogLine> vecLog;    // what the parser and compiler logged
    std::string strShownName() const;  // the accepted name, else the first field as written
    bool bDisabled() const;
};

// The configuration file as the daemon reads it at start.
struct SConfig {
    bool bReadable = false;
    std::vector<SConfigLine> vecLines;
    bool bCountOk = false;
    int iCount = 0;
    std::vector<SLogLine> vecCountLog;
    std::vector<SRecord> vecRecords;  // alarm1 .. alarmN
    // The last line of a key; null when missing.
    const SConfigLine* pstFind(const std::string& strKey) const;
};

// Reads the file named by ALARM_MANAGER_CONFIG (or the default) with the
// daemon's reader, parser and compiler.
void vLoadConfig(SConfig& stConfig);

// Fields of a record split at ";" as the parser splits them (runs of
// separators give no empty field).
std::vector<std::string> vecRecordFields(const std::string& strRecord);

std::string strLocalTime(unsigned long long ullSeconds);

// The trigger store segment under ALARM_MANAGER_SHM_KEY (alarmctl_store.cpp).
enum EStoreState { EStoreOk, EStoreMissing, EStoreUnusable };

struct SStore {
    key_t iKey = 0;
    EStoreState eState = EStoreMissing;
    std::string strProblem;
    int iShmId = -1;
    unsigned long ulAttached = 0;  // processes that have the segment attached
};

std::string strKeyText(key_t iKey);
// Finds the segment and checks owner, mode and size without attaching it.
// False (with the reason on stderr) when ALARM_MANAGER_SHM_KEY is malformed.
bool bFindStore(SStore& stStore);
// The send history of a usable store (none when there is no store); false
// when it cannot be read.
bool bLoadStore(const SStore& stStore, AlarmTriggerMap& mapTrigger);
// "trigger store KEY: ..." as status prints it.
std::string strStoreLine(const SStore& stStore);

// The registers of a condition, each at 0 until read (alarmctl_test.cpp).
RegInfoMap mapConditionRegs(const ExprTokenVector& vecTokens);
// Reads the registers of mapRegInfo from the register service (at least
// one read, so that an unreachable service is told apart from values of
// 0); false, with a line on stderr, when it cannot be read.
bool bReadRegisters(RegInfoMap& mapRegInfo);

int iCheck(const std::vector<std::string>& vecArgs);
int iStatus(const std::vector<std::string>& vecArgs);
int iReset(const std::vector<std::string>& vecArgs);
int iTest(const std::vector<std::string>& vecArgs);
int iReload(const std::vector<std::string>& vecArgs);
int iRecord(const std::vector<std::string>& vecArgs);
int iFleet(const std::vector<std::string>& vecArgs);

}  // namespace alarmctl
}  // namespace velmora

#endif
