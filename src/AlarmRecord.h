// The alarm settings in the configuration store: the record parser and the
// readers of the record count, of one record and of the mail program. Free
// functions, so that alarmctl reads and checks exactly as the daemon's
// set-up does without a worker. Each logs as it does inside the daemon.
#ifndef VELMORA_ALARM_MANAGER_ALARMRECORD_H
#define VELMORA_ALARM_MANAGER_ALARMRECORD_H

#include <string>

#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

// Parses one alarm event record ("name;enable;description;condition;
// interval;retries;content;phones;e-mails") into stAlarmInfo. The record is
// split in place. 0, or 20014 with the first failing field logged (a null
// record, a disabled event, a faulty field, neither phone nor e-mail).
int iParseAlarmRecord(char* pcRecord, _SAlarmInfo& stAlarmInfo);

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

// Reads record n ("alarm" followed by n) with the parser and compiles its
// condition into vecTokens (postfix order). Logs the parser's or the
// compiler's reason, not the set-up's line about the skipped record.
// pcRecord: the record text as the parser left it (split in place), null
// for a missing key; valid until the next config_get.
EAlarmRecordRead eReadAlarmRecord(int n, _SAlarmInfo& stAlarmInfo, ExprTokenVector& vecTokens, const char*& pcRecord);

}  // namespace alarm_manager
}  // namespace velmora

#endif
