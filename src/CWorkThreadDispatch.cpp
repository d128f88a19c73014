// Alarm messages: template expansion, the trace of what is sent, and one run
// of the SMS sender per phone number (and of the mail program), each within
// its time limit.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "AlarmLog.h"
#include "CWorkThread.h"
#include "CWorkThreadParts.h"

namespace velmora {
namespace alarm_manager {

namespace {

const size_t ALARM_CONTENT_MAX = 480;  // the message must stay below this length
const char* const DEFAULT_SENDER = "/usr/sbin/sendalarm.sh";
const char* const SENDER_COMMAND = "AT+ALARMSMS";

// Local broken-down time of a wall-clock reading (microseconds since the
// epoch), converted by our own build: its time_t is 64 bits wide on every
// target, unlike that of a library built for 32-bit time (the APR's).
void vLocalTime(int64_t tWallUs, struct tm& stTime)
{
    memset(&stTime, 0, sizeof(stTime));
    time_t tSeconds = static_cast<time_t>(tWallUs / 1000000);
    if (localtime_r(&tSeconds, &stTime) == nullptr) {
        AM_LOG_ERROR("fail to convert wall clock (%lld s) to local time \n", static_cast<long long>(tSeconds));
        memset(&stTime, 0, sizeof(stTime));
    }
}

std::string strFormatDate(const struct tm& stTime)
{
    char acText[48];
    snprintf(acText, sizeof(acText), "%d/%02d/%02d", stTime.tm_year + 1900, stTime.tm_mon + 1, stTime.tm_mday);
    return acText;
}

std::string strFormatTime(const struct tm& stTime)
{
    char acText[48];
    snprintf(acText, sizeof(acText), "%02d:%02d:%02d", stTime.tm_hour, stTime.tm_min, stTime.tm_sec);
    return acText;
}

// The current value of one register, read from the register service. When
// the read fails, the last value the worker holds for a register it watches
// stands in; for any other register the text is "?": a message never shows
// an invented 0.
std::string strReadRegister(const char* pcAddrText, CAlarmEnv& oEnv, const RegInfoMap* pmapKnown)
{
    unsigned short usRegAddr = usRegAddrFromText(pcAddrText);
    unsigned char aucValue[2] = {0, 0};
    if (oEnv.iGetValueWithReg(&usRegAddr, 1, aucValue, 1) != 0) {
        if (pmapKnown == nullptr || pmapKnown->count(usRegAddr) == 0) {
            return "?";
        }
        return std::to_string(pmapKnown->at(usRegAddr).m_iRegValue);
    }
    uint16_t usValue = 0;
    memcpy(&usValue, aucValue, sizeof(usValue));  // host byte order
    return std::to_string(usValue);
}

// Value text of one template variable; false for an unsupported name.
bool bResolveVariable(const std::string& strName, const struct tm& stTime, const RegisterTextFn& fnRegister,
                      std::string& strValue)
{
    if (strName == "Date") {
        strValue = strFormatDate(stTime);
    } else if (strName == "Time") {
        strValue = strFormatTime(stTime);
    } else if (!strName.empty() && strName[0] == '$') {
        strValue = fnRegister(strName.c_str() + 1);
    } else {
        return false;
    }
    return true;
}

bool bContentTooLong(const std::string& strContent)
{
    if (strContent.size() < ALARM_CONTENT_MAX) {
        return false;
    }
    AM_LOG_ERROR("alarm content length > %d \n", static_cast<int>(ALARM_CONTENT_MAX));
    return true;
}

void vTraceAlarm(const _SAlarmInfo& stAlarmInfo, const std::string& strContent)
{
    AM_LOG_TRACE("alarm event trigger, alarm event info as below \n");
    AM_LOG_TRACE("alarm event name : %s \n", stAlarmInfo.m_szName);
    AM_LOG_TRACE("alarm event description : %s \n", stAlarmInfo.m_szDescription);
    AM_LOG_TRACE("alarm event condition : %s \n", stAlarmInfo.m_szCondition);
    AM_LOG_TRACE("alarm event interval : %d \n", stAlarmInfo.m_uiInterval);
    AM_LOG_TRACE("alarm event max retry time : %d \n", stAlarmInfo.m_uiMaxRetryTimes);
    AM_LOG_TRACE("alarm event content : %s \n", strContent.c_str());
    for (const std::string& strPhone : stAlarmInfo.m_setPhoneNumber) {
        AM_LOG_TRACE("alarm event phone number : %s \n", strPhone.c_str());
    }
}

const char* pcSenderPath()
{
    const char* pcPath = getenv("ALARM_MANAGER_SENDER");
    return (pcPath != nullptr && *pcPath != '\0') ? pcPath : DEFAULT_SENDER;
}

// Waits for a started program within oLimits and logs how it ended: one
// info line when it succeeded, else one error line naming the program
// (pcWhat, at pcPath) and the recipients.
void vFinishProgram(CAlarmEnv& oEnv, CProgramLimits& oLimits, pid_t iPid, const char* pcWhat, const char* pcPath,
                    const char* pcName, const char* pcDone, const std::string& strTo)
{
    int iStatus = 0;
    switch (oLimits.m_eWait(oEnv, iPid, iStatus)) {
    case EProgramTimedOut:
        AM_LOG_ERROR("alarm event(%s) %s %s for %s still running after %d ms, process group killed \n", pcName, pcWhat,
                     pcPath, strTo.c_str(), oLimits.m_iLimitMs());
        return;
    case EProgramStopped:
        AM_LOG_ERROR("alarm event(%s) %s %s for %s still running %d ms after the stop, process group killed \n",
                     pcName, pcWhat, pcPath, strTo.c_str(), PROGRAM_STOP_GRACE_MS);
        return;
    case EProgramWaitFailed:
        AM_LOG_ERROR("alarm event(%s) %s %s for %s cannot be waited for : %s \n", pcName, pcWhat, pcPath,
                     strTo.c_str(), strerror(iStatus));
        return;
    case EProgramEnded:
        break;
    }
    if (WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) {
        AM_LOG_INFO("alarm event(%s) %s %s \n", pcName, pcDone, strTo.c_str());
    } else if (WIFEXITED(iStatus)) {
        AM_LOG_ERROR("alarm event(%s) %s for %s exited with status %d \n", pcName, pcWhat, strTo.c_str(),
                     WEXITSTATUS(iStatus));
    } else if (WIFSIGNALED(iStatus)) {
        AM_LOG_ERROR("alarm event(%s) %s for %s killed by signal %d \n", pcName, pcWhat, strTo.c_str(),
                     WTERMSIG(iStatus));
    }
}

// True when a program may still start; else one error line says why not.
bool bMayStart(CAlarmEnv& oEnv, CProgramLimits& oLimits, const char* pcWhat, const char* pcName,
               const std::string& strTo)
{
    if (oLimits.m_bMayStart(oEnv)) {
        return true;
    }
    AM_LOG_ERROR("alarm event(%s) %s for %s not started: stopping \n", pcName, pcWhat, strTo.c_str());
    return false;
}

// Runs the sender once with the single argument "AT+ALARMSMS <phone>
// <message>", within the limits, and logs its outcome. No shell is
// involved, so nothing in the phone number or the message can change what
// runs. The outcome is logged but does not decide whether the send counts:
// the device's sender may not return a meaningful status, and one that hangs
// after handing the message on must not have it sent again and again.
void vRunSender(CAlarmEnv& oEnv, CProgramLimits& oLimits, const char* pcName, const std::string& strPhone,
                const std::string& strContent)
{
    const char* pcPath = pcSenderPath();
    if (!bMayStart(oEnv, oLimits, "sender", pcName, strPhone)) {
        return;
    }
    std::string strArgument = std::string(SENDER_COMMAND) + " " + strPhone + " " + strContent;
    pid_t iPid = -1;
    int iStartError = oEnv.iStartSender(pcPath, strArgument.c_str(), iPid);
    if (iStartError != 0) {
        AM_LOG_ERROR("fail to run alarm sender %s : %s \n", pcPath, strerror(iStartError));
        return;
    }
    vFinishProgram(oEnv, oLimits, iPid, "sender", pcPath, pcName, "sent to", strPhone);
}

// The text of a header field: line breaks would start a header of their own.
std::string strHeaderText(const std::string& strText)
{
    std::string strOut;
    for (char c : strText) {
        strOut.push_back((c == '\r' || c == '\n') ? ' ' : c);
    }
    return strOut;
}

// Runs the mail program once for all of the record's e-mail addresses,
// within the limits, and logs its outcome; like the SMS sender's, it does not
// decide the count.
void vRunMailer(CAlarmEnv& oEnv, CProgramLimits& oLimits, const std::string& strMailer,
                const _SAlarmInfo& stAlarmInfo, const std::string& strContent)
{
    std::string strTo;
    for (const std::string& strAddress : stAlarmInfo.m_setEmail) {
        strTo += (strTo.empty() ? "" : ", ") + strHeaderText(strAddress);
    }
    if (!bMayStart(oEnv, oLimits, "mailer", stAlarmInfo.m_szName, strTo)) {
        return;
    }
    const std::string strMessage = "To: " + strTo + "\nSubject: " + strHeaderText(stAlarmInfo.m_szName) +
                                   "\nContent-Type: text/plain; charset=UTF-8\n\n" + strContent + "\n";
    pid_t iPid = -1;
    int iStartError = oEnv.iStartMailer(strMailer.c_str(), strMessage, iPid);
    if (iStartError != 0) {
        AM_LOG_ERROR("fail to run alarm mailer %s : %s \n", strMailer.c_str(), strerror(iStartError));
        return;
    }
    vFinishProgram(oEnv, oLimits, iPid, "mailer", strMailer.c_str(), stAlarmInfo.m_szName, "mailed to", strTo);
}

}  // namespace

int iComposeAlarmContent(const _SAlarmInfo& stAlarmInfo, const RegisterTextFn& fnRegister, std::string& strContent,
                         CAlarmEnv& oEnv)
{
    strContent.clear();
    const char* pcPos = stAlarmInfo.m_szContent;
    const char* pcOpen = strchr(pcPos, '{');
    const char* pcClose = strchr(pcPos, '}');
    struct tm stTime;
    vLocalTime(oEnv.tWallNow(), stTime);  // one instant for the whole message

    std::string strValue;
    while (pcOpen != nullptr && pcClose != nullptr) {
        strContent.append(pcPos, pcOpen);
        std::string strName = (pcClose > pcOpen) ? std::string(pcOpen + 1, pcClose) : std::string();
        if (!bResolveVariable(strName, stTime, fnRegister, strValue)) {
            AM_LOG_ERROR("un-support alarm variable (%s) \n", strName.c_str());
            return AM_EGENERAL;
        }
        strContent.append(strValue);
        if (bContentTooLong(strContent)) {
            return AM_EGENERAL;
        }
        pcPos = pcClose + 1;
        pcOpen = strchr(pcPos, '{');
        pcClose = strchr(pcPos, '}');
    }
    strContent.append(pcPos);
    return bContentTooLong(strContent) ? AM_EGENERAL : AM_SUCCESS;
}

void vRunAlarmSender(const _SAlarmInfo& stAlarmInfo, const std::string& strPhone, const std::string& strContent)
{
    CProgramLimits oLimits(iProgramLimitMs(), nullptr);
    vRunSender(oSystemAlarmEnv(), oLimits, stAlarmInfo.m_szName, strPhone, strContent);
}

int CWorkThread::m_iComposeContent(const _SAlarmInfo& stAlarmInfo, std::string& strContent, CAlarmEnv& oEnv,
                                   const RegInfoMap* pmapKnown)
{
    return iComposeAlarmContent(
        stAlarmInfo, [&](const char* pcAddrText) { return strReadRegister(pcAddrText, oEnv, pmapKnown); },
        strContent, oEnv);
}

int CWorkThread::m_iAlarmEventTriggerCallback(_SAlarmInfo& stAlarmInfo)
{
    std::string strContent;
    if (m_iComposeContent(stAlarmInfo, strContent, *m_poEnv, &m_mapRegInfo) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    vTraceAlarm(stAlarmInfo, strContent);
    for (const std::string& strPhone : stAlarmInfo.m_setPhoneNumber) {
        vRunSender(*m_poEnv, m_oProgramLimits, stAlarmInfo.m_szName, strPhone, strContent);
    }
    if (!m_strMailer.empty() && !stAlarmInfo.m_setEmail.empty()) {
        vRunMailer(*m_poEnv, m_oProgramLimits, m_strMailer, stAlarmInfo, strContent);
    }
    return AM_SUCCESS;
}

}  // namespace alarm_manager
}  // namespace velmora
