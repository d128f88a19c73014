// SMS: one run of the sender program per phone number of the record, each
// within its time limit.
#ifndef VELMORA_ALARM_MANAGER_CSMSCHANNEL_H
#define VELMORA_ALARM_MANAGER_CSMSCHANNEL_H

#include <string>

#include "AlarmChannel.h"
#include "AlarmEnv.h"
#include "ProgramRun.h"

namespace velmora {
namespace alarm_manager {

class CSmsChannel : public IAlarmChannel {
public:
    // The sender is ALARM_MANAGER_SENDER, else /usr/sbin/sendalarm.sh.
    CSmsChannel(CAlarmEnv& oEnv, CProgramLimits& oLimits) : m_oEnv(oEnv), m_oLimits(oLimits) {}

    const char* m_pcName() const override { return "sms"; }
    void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) override;

    // Runs the sender once for one phone number, waits for it and logs its
    // outcome.
    void m_vSendTo(const char* pcName, const std::string& strPhone, const std::string& strContent);

private:
    CAlarmEnv& m_oEnv;
    CProgramLimits& m_oLimits;
};

// Runs the SMS sender once for one phone number on the system, within the
// configured limit, and logs its outcome as a send of the alarm does.
void vRunAlarmSender(const _SAlarmInfo& stAlarmInfo, const std::string& strPhone, const std::string& strContent);

}  // namespace alarm_manager
}  // namespace velmora

#endif
