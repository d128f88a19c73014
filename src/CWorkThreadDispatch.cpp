// Alarm messages: template expansion, the trace of what is sent, and one run
// of the SMS sender per phone number.
#include <apr_time.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AlarmLog.h"
#include "CWorkThread.h"
#include "CWorkThreadParts.h"
#include "rmsapi.h"

extern char** environ;

namespace velmora {
namespace alarm_manager {

namespace {

const size_t ALARM_CONTENT_MAX = 480;  // the message must stay below this length
const char* const DEFAULT_SENDER = "/usr/sbin/sendalarm.sh";
const char* const SENDER_COMMAND = "AT+ALARMSMS";

std::string strFormatDate(const apr_time_exp_t& stTime)
{
    char acText[48];
    snprintf(acText, sizeof(acText), "%d/%02d/%02d", stTime.tm_year + 1900, stTime.tm_mon + 1, stTime.tm_mday);
    return acText;
}

std::string strFormatTime(const apr_time_exp_t& stTime)
{
    char acText[48];
    snprintf(acText, sizeof(acText), "%02d:%02d:%02d", stTime.tm_hour, stTime.tm_min, stTime.tm_sec);
    return acText;
}

// The current value of one register, read from the register service. A
// failed read leaves the zero-filled value as it is.
std::string strReadRegister(const char* pcAddrText)
{
    unsigned short usRegAddr = usRegAddrFromText(pcAddrText);
    unsigned char aucValue[2] = {0, 0};
    iGetValueWithReg(&usRegAddr, 1, aucValue, 1);
    uint16_t usValue = 0;
    memcpy(&usValue, aucValue, sizeof(usValue));  // host byte order
    return std::to_string(usValue);
}

// Value text of one template variable; false for an unsupported name.
bool bResolveVariable(const std::string& strName, const apr_time_exp_t& stTime, const RegisterTextFn& fnRegister,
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

// Runs the sender with the single argument "AT+ALARMSMS <phone> <message>"
// and waits for it. No shell is involved, so nothing in the phone number or
// the message can change what runs. Its exit status does not matter.
void vRunSender(const std::string& strPhone, const std::string& strContent)
{
    const char* pcPath = pcSenderPath();
    std::string strArgument = std::string(SENDER_COMMAND) + " " + strPhone + " " + strContent;
    char* apcArgv[] = {const_cast<char*>(pcPath), &strArgument[0], nullptr};

    // The worker thread blocks the stop signals; the sender gets them back.
    posix_spawnattr_t stAttr;
    posix_spawnattr_init(&stAttr);
    sigset_t stSignals;
    sigemptyset(&stSignals);
    posix_spawnattr_setsigmask(&stAttr, &stSignals);
    sigaddset(&stSignals, SIGINT);
    sigaddset(&stSignals, SIGTERM);
    sigaddset(&stSignals, SIGPIPE);
    posix_spawnattr_setsigdefault(&stAttr, &stSignals);
    posix_spawnattr_setflags(&stAttr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t iPid = -1;
    int iRc = posix_spawn(&iPid, pcPath, nullptr, &stAttr, apcArgv, environ);
    posix_spawnattr_destroy(&stAttr);
    if (iRc != 0) {
        AM_LOG_ERROR("fail to run alarm sender %s : %s \n", pcPath, strerror(iRc));
        return;
    }
    int iStatus = 0;
    while (waitpid(iPid, &iStatus, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int iComposeAlarmContent(const _SAlarmInfo& stAlarmInfo, const RegisterTextFn& fnRegister, std::string& strContent)
{
    strContent.clear();
    const char* pcPos = stAlarmInfo.m_szContent;
    const char* pcOpen = strchr(pcPos, '{');
    const char* pcClose = strchr(pcPos, '}');
    apr_time_exp_t stTime;
    memset(&stTime, 0, sizeof(stTime));
    apr_time_exp_lt(&stTime, apr_time_now());  // one instant for the whole message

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

void vRunAlarmSender(const std::string& strPhone, const std::string& strContent)
{
    vRunSender(strPhone, strContent);
}

int CWorkThread::m_iComposeContent(const _SAlarmInfo& stAlarmInfo, std::string& strContent)
{
    return iComposeAlarmContent(stAlarmInfo, strReadRegister, strContent);
}

int CWorkThread::m_iAlarmEventTriggerCallback(_SAlarmInfo& stAlarmInfo)
{
    std::string strContent;
    if (m_iComposeContent(stAlarmInfo, strContent) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    vTraceAlarm(stAlarmInfo, strContent);
    for (const std::string& strPhone : stAlarmInfo.m_setPhoneNumber) {
        vRunSender(strPhone, strContent);
    }
    return AM_SUCCESS;
}

}  // namespace alarm_manager
}  // namespace velmora
