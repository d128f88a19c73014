// Mail: one run of the sendmail-compatible program for all of the record's
// e-mail addresses, within its time limit.
#ifndef VELMORA_ALARM_MANAGER_CMAILCHANNEL_H
#define VELMORA_ALARM_MANAGER_CMAILCHANNEL_H

#include <string>

#include "AlarmChannel.h"
#include "AlarmEnv.h"
#include "ProgramRun.h"

namespace velmora {
namespace alarm_manager {

class CMailChannel : public IAlarmChannel {
public:
    // strMailer: the mail program ("alarm_email_sender"); empty: mail is
    // off and nothing is delivered.
    CMailChannel(CAlarmEnv& oEnv, CProgramLimits& oLimits, const std::string& strMailer)
        : m_oEnv(oEnv), m_oLimits(oLimits), m_strMailer(strMailer)
    {
    }

    const char* m_pcName() const override { return "mail"; }
    // The message goes on the program's standard input ("-t -i"), with the
    // addresses in "To:" and the alarm's name as the subject.
    void m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent) override;

private:
    CAlarmEnv& m_oEnv;
    CProgramLimits& m_oLimits;
    const std::string m_strMailer;
};

}  // namespace alarm_manager
}  // namespace velmora

#endif
