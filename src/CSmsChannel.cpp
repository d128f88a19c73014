// These lines were written by the worker's dispatch before they had a unit
// of their own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThreadDispatch.cpp"

#include "CSmsChannel.h"

#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"

namespace velmora {
namespace alarm_manager {

namespace {

const char* const DEFAULT_SENDER = "/usr/sbin/sendalarm.sh";
const char* const SENDER_COMMAND = "AT+ALARMSMS";

const char* pcSenderPath()
{
    const char* pcPath = getenv("ALARM_MANAGER_SENDER");
    return (pcPath != nullptr && *pcPath != '\0') ? pcPath : DEFAULT_SENDER;
}

}  // namespace

void CSmsChannel::m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent)
{
    for (const std::string& strPhone : stAlarmInfo.m_setPhoneNumber) {
        m_vSendTo(stAlarmInfo.m_szName, strPhone, strContent);
    }
}

// The single argument is "AT+ALARMSMS <phone> <message>". No shell is
// involved, so nothing in the phone number or the message can change what
// runs. The outcome is logged but does not decide whether the send counts:
// the device's sender may not return a meaningful status, and one that hangs
// after handing the message on must not have it sent again and again.
void CSmsChannel::m_vSendTo(const char* pcName, const std::string& strPhone, const std::string& strContent)
{
    const char* pcPath = pcSenderPath();
    if (!bMayStartProgram(m_oEnv, m_oLimits, "sender", pcName, strPhone)) {
        return;
    }
    std::string strArgument = std::string(SENDER_COMMAND) + " " + strPhone + " " + strContent;
    pid_t iPid = -1;
    int iStartError = m_oEnv.iStartSender(pcPath, strArgument.c_str(), iPid);
    if (iStartError != 0) {
        AM_LOG_ERROR("fail to run alarm sender %s : %s \n", pcPath, strerror(iStartError));
        return;
    }
    vFinishProgram(m_oEnv, m_oLimits, iPid, "sender", pcPath, pcName, "sent to", strPhone);
}

void vRunAlarmSender(const _SAlarmInfo& stAlarmInfo, const std::string& strPhone, const std::string& strContent)
{
    CProgramLimits oLimits(iProgramLimitMs(), nullptr);
    CSmsChannel(oSystemAlarmEnv(), oLimits).m_vSendTo(stAlarmInfo.m_szName, strPhone, strContent);
}

}  // namespace alarm_manager
}  // namespace velmora
