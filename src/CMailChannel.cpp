// These lines were written by the worker's dispatch before they had a unit
// of their own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThreadDispatch.cpp"

#include "CMailChannel.h"

#include <cstring>

#include "AlarmLog.h"

namespace velmora {
namespace alarm_manager {

namespace {

// The text of a header field: line breaks would start a header of their own.
std::string strHeaderText(const std::string& strText)
{
    std::string strOut;
    for (char c : strText) {
        strOut.push_back((c == '\r' || c == '\n') ? ' ' : c);
    }
    return strOut;
}

}  // namespace

// Like the SMS sender's, the program's outcome is logged and does not
// decide the count.
void CMailChannel::m_vDeliver(const _SAlarmInfo& stAlarmInfo, const std::string& strContent)
{
    if (m_strMailer.empty() || stAlarmInfo.m_setEmail.empty()) {
        return;
    }
    std::string strTo;
    for (const std::string& strAddress : stAlarmInfo.m_setEmail) {
        strTo += (strTo.empty() ? "" : ", ") + strHeaderText(strAddress);
    }
    if (!bMayStartProgram(m_oEnv, m_oLimits, "mailer", stAlarmInfo.m_szName, strTo)) {
        return;
    }
    const std::string strMessage = "To: " + strTo + "\nSubject: " + strHeaderText(stAlarmInfo.m_szName) +
                                   "\nContent-Type: text/plain; charset=UTF-8\n\n" + strContent + "\n";
    pid_t iPid = -1;
    int iStartError = m_oEnv.iStartMailer(m_strMailer.c_str(), strMessage, iPid);
    if (iStartError != 0) {
        AM_LOG_ERROR("fail to run alarm mailer %s : %s \n", m_strMailer.c_str(), strerror(iStartError));
        return;
    }
    vFinishProgram(m_oEnv, m_oLimits, iPid, "mailer", m_strMailer.c_str(), stAlarmInfo.m_szName, "mailed to", strTo);
}

}  // namespace alarm_manager
}  // namespace velmora
