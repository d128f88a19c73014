// Steps of the worker's set-up and trigger store that are callable
// on their own, so that a tool beside the daemon (alarmctl) reads, checks and
// composes exactly as the daemon does. Each logs as it does inside the daemon.
#ifndef VELMORA_ALARM_MANAGER_CWORKTHREADPARTS_H
#define VELMORA_ALARM_MANAGER_CWORKTHREADPARTS_H

#include <string>

#include "AlarmContent.h"
#include "AlarmTypes.h"
#include "CSmsChannel.h"
#include "CWorkThread.h"

namespace velmora {
namespace alarm_manager {

// Reads "alarm_email_sender": the mail program, or empty (unset, or not an
// executable given by its full path, which is logged).
std::string strReadMailer();
bool bMailerUsable(const char* pcPath);

// Reads "alarminfo", the number of alarm records (0 to 200). 0 or 20014.
int iReadAlarmCount(int& iCount);

// How reading one record ended.
enum EAlarmRecordRead {
    EAlarmRecordAccepted,      // parsed and its condition compiled
    EAlarmRecordRejected,      // missing, faulty or disabled (the parser said why)
    EAlarmRecordBadCondition   // parsed, but the condition does not compile
};

// Reads record n ("alarm" followed by n) with the worker's parser and
// compiles its condition into vecTokens (postfix order). Logs the parser's
// or the compiler's reason, not the set-up's line about the skipped record.
// pcRecord: the record text as the parser left it (split in place), null
// for a missing key; valid until the next config_get.
EAlarmRecordRead eReadAlarmRecord(CWorkThread& oWorker, int n, _SAlarmInfo& stAlarmInfo, ExprTokenVector& vecTokens,
                                  const char*& pcRecord);

// Loads the valid records of an attached store segment into mapTrigger.
void vLoadTriggerStore(const unsigned char* pucShareMem, AlarmTriggerMap& mapTrigger);

// The send history mapTrigger holds for the event's name and condition;
// zeros when it holds none.
_SAlarmTimeInfo stFindTriggerHistory(const AlarmTriggerMap& mapTrigger, const _SAlarmInfo& stAlarmInfo);

}  // namespace alarm_manager
}  // namespace velmora

#endif
