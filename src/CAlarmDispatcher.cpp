// These lines were written by the worker's dispatch before they had a unit
// of their own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThreadDispatch.cpp"

#include "CAlarmDispatcher.h"

#include <cstring>

#include "AlarmContent.h"
#include "AlarmLog.h"

namespace velmora {
namespace alarm_manager {

namespace {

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

}  // namespace

void CAlarmDispatcher::m_vAddChannel(std::unique_ptr<IAlarmChannel> poChannel)
{
    m_vecChannels.push_back(std::move(poChannel));
}

int CAlarmDispatcher::m_iCompose(const _SAlarmInfo& stAlarmInfo, CAlarmEnv& oEnv, const RegInfoMap* pmapKnown,
                                 std::string& strContent)
{
    return iComposeAlarmContent(
        stAlarmInfo, [&](const char* pcAddrText) { return strReadRegister(pcAddrText, oEnv, pmapKnown); },
        strContent, oEnv);
}

int CAlarmDispatcher::m_iDispatch(const _SAlarmInfo& stAlarmInfo, const RegInfoMap* pmapKnown)
{
    std::string strContent;
    if (m_iCompose(stAlarmInfo, m_oEnv, pmapKnown, strContent) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    vTraceAlarm(stAlarmInfo, strContent);
    for (const std::unique_ptr<IAlarmChannel>& poChannel : m_vecChannels) {
        poChannel->m_vDeliver(stAlarmInfo, strContent);
    }
    return AM_SUCCESS;
}

}  // namespace alarm_manager
}  // namespace velmora
