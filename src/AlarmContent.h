// The message of an alarm: its content template with {Date}, {Time} and
// {$register} expanded.
#ifndef VELMORA_ALARM_MANAGER_ALARMCONTENT_H
#define VELMORA_ALARM_MANAGER_ALARMCONTENT_H

#include <functional>
#include <string>

#include "AlarmEnv.h"
#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

// Expands the content template of stAlarmInfo as a send does, taking each
// register's value text from fnRegister (given the text after "$") and the
// date and time from oEnv's wall clock. 0 or 20014 with the reason logged.
typedef std::function<std::string(const char* pcAddrText)> RegisterTextFn;
int iComposeAlarmContent(const _SAlarmInfo& stAlarmInfo, const RegisterTextFn& fnRegister, std::string& strContent,
                         CAlarmEnv& oEnv = oSystemAlarmEnv());

}  // namespace alarm_manager
}  // namespace velmora

#endif
