// Expansion of an alarm's content template into the message text.
// These lines were written by the worker's dispatch before they had a unit
// of their own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThreadDispatch.cpp"

#include "AlarmContent.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "AlarmLog.h"

namespace velmora {
namespace alarm_manager {

namespace {

const size_t ALARM_CONTENT_MAX = 480;  // the message must stay below this length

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

}  // namespace alarm_manager
}  // namespace velmora
