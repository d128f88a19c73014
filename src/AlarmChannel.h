// One way an alarm's message leaves the daemon (SMS, mail, ...). The
// dispatcher composes the message once and hands it to every channel in
// the order they were added; a channel logs its own outcome, and no outcome
// stops the channels after it or decides whether the send counts.
//
// A new channel is one class of its own (a file pair beside the others,
// listed in alarm_core's sources) plus the one line in
// CWorkThread::m_vBuildDispatcher that adds it.
#ifndef VELMORA_ALARM_MANAGER_ALARMCHANNEL_H
#define VELMORA_ALARM_MANAGER_ALARMCHANNEL_H

#include <string>

#include "AlarmTypes.h"

namespace velmora {
namespace alarm_manager {

class IAlarmChannel {
public:
    virtual ~IAlarmChannel() = default;

    // Short name for the log ("sms", "mail").
    virtual const char* m_pcName() const = 0;

    // Delivers strContent, the composed message of stAlarmInfo, to the
    // record's recipients of this channel (none: nothing happens).
    virtual void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) = 0;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
