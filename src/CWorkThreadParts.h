// Steps of the worker's dispatch that are callable on their own, so that a
// tool beside the daemon (alarmctl) composes and sends exactly as the daemon
// does. Each logs as it does inside the daemon. The record reading is in
// AlarmRecord.h, the trigger store in CTriggerStore.h.
#ifndef VELMORA_ALARM_MANAGER_CWORKTHREADPARTS_H
#define VELMORA_ALARM_MANAGER_CWORKTHREADPARTS_H

#include <functional>
#include <string>

#include "AlarmTypes.h"
#include "CWorkThread.h"

namespace velmora {
namespace alarm_manager {

// Expands the content template of stAlarmInfo as a send does, taking each
// register's value text from fnRegister (given the text after "$") and the
// date and time from oEnv's wall clock. 0 or 20014 with the reason logged.
typedef std::function<std::string(const char* pcAddrText)> RegisterTextFn;
int iComposeAlarmContent(const _SAlarmInfo& stAlarmInfo, const RegisterTextFn& fnRegister, std::string& strContent,
                         CAlarmEnv& oEnv = oSystemAlarmEnv());

// Runs the SMS sender once for one phone number, waits for it and logs its
// outcome as a send of the alarm does.
void vRunAlarmSender(const _SAlarmInfo& stAlarmInfo, const std::string& strPhone, const std::string& strContent);

}  // namespace alarm_manager
}  // namespace velmora

#endif
