// The alarm settings as the configuration store holds them: the record
// parser, the record count, one record read and compiled, the mail program.
// Used by the daemon's set-up and by alarmctl alike.
//
// These lines were written by the worker's set-up before they had a unit of
// their own, and operators know them by that source file: they keep it.
#define AM_LOG_ORIGIN "CWorkThread.cpp"

#include "AlarmRecord.h"

#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "AlarmLog.h"
#include "CExprUtil.h"
#include "config_api.h"

namespace velmora {
namespace alarm_manager {

namespace {

const char* const kFieldSeparators = ";";
const char* const kItemSeparators = ",";

const size_t kMaxNameLen = sizeof(_SAlarmInfo::m_szName) - 1;                // 95
const size_t kMaxDescriptionLen = sizeof(_SAlarmInfo::m_szDescription) - 1;  // 149
const size_t kMaxConditionLen = sizeof(_SAlarmInfo::m_szCondition) - 1;      // 99
const size_t kMaxContentLen = sizeof(_SAlarmInfo::m_szContent) - 1;          // 479
const size_t kMaxPhoneLen = 20;
const size_t kMaxEmailLen = 255;

const char* const kAlarmCountKey = "alarminfo";
const char* const kAlarmRecordKey = "alarm";
const char* const kEmailSenderKey = "alarm_email_sender";

// A field that is present, not longer than uMaxLen and, where bNoBlank is
// set, not exactly one blank.
bool bTextFieldOk(const char* pcField, size_t uMaxLen, bool bNoBlank)
{
    if (pcField == nullptr || strlen(pcField) > uMaxLen) {
        return false;
    }
    return !(bNoBlank && strcmp(pcField, " ") == 0);
}

// One phone item as people write it ("+49 170 1234567", "(555)010-0100",
// "555.010.0102"): the first "-" removed, then blanks, dots, dashes and
// brackets. False unless the rest is digits with an optional leading "+",
// at most 20 characters: such an item would reach the sender misrouted.
bool bCleanPhoneItem(const char* pcItem, std::string& strNumber)
{
    std::string strRaw(pcItem);
    size_t uDash = strRaw.find('-');
    if (uDash != std::string::npos) {
        strRaw.erase(uDash, 1);
    }
    strNumber.clear();
    for (char c : strRaw) {
        if (strchr(" \t.-()[]", c) == nullptr) {
            strNumber.push_back(c);
        }
    }
    size_t uDigits = (!strNumber.empty() && strNumber[0] == '+') ? 1 : 0;
    if (uDigits == strNumber.size() || strNumber.size() > kMaxPhoneLen) {
        return false;
    }
    return strNumber.find_first_not_of("0123456789", uDigits) == std::string::npos;
}

// Phone list (field 8): "0" for none, otherwise items that clean to a
// number.
int iParsePhoneField(char* pcField, _SAlarmInfo& stAlarmInfo)
{
    if (pcField == nullptr) {
        AM_LOG_ERROR(" invalid alarm event phone number field \n");
        return AM_EGENERAL;
    }
    if (strcmp(pcField, "0") == 0) {
        AM_LOG_DEBUG("No phone number field \n");
        return AM_EGENERAL;
    }
    char* pcSave = nullptr;
    for (char* pcItem = strtok_r(pcField, kItemSeparators, &pcSave); pcItem != nullptr;
         pcItem = strtok_r(nullptr, kItemSeparators, &pcSave)) {
        std::string strNumber;
        if (!bCleanPhoneItem(pcItem, strNumber)) {
            AM_LOG_ERROR(" invalid alarm event phone number(%s) \n", pcItem);
            return AM_EGENERAL;
        }
        stAlarmInfo.m_setPhoneNumber.insert(strNumber);
    }
    return AM_SUCCESS;
}

// E-mail list (field 9): "0" for none, otherwise items of at most 255
// characters.
int iParseEmailField(char* pcField, _SAlarmInfo& stAlarmInfo)
{
    if (pcField == nullptr) {
        AM_LOG_ERROR(" invalid alarm event email field \n");
        return AM_EGENERAL;
    }
    if (strcmp(pcField, "0") == 0) {
        AM_LOG_DEBUG("No alarm email field \n");
        return AM_SUCCESS;
    }
    char* pcSave = nullptr;
    for (char* pcItem = strtok_r(pcField, kItemSeparators, &pcSave); pcItem != nullptr;
         pcItem = strtok_r(nullptr, kItemSeparators, &pcSave)) {
        if (strlen(pcItem) > kMaxEmailLen) {
            AM_LOG_ERROR(" invalid alarm email(%s) \n", pcItem);
            return AM_EGENERAL;
        }
        stAlarmInfo.m_setEmail.insert(pcItem);
    }
    return AM_SUCCESS;
}

// Fields 1 to 4: name (already split off), enable flag, description,
// condition.
int iParseHeadFields(const char* pcName, char*& pcSave, _SAlarmInfo& stAlarmInfo)
{
    const char* pcField = pcName;
    if (!bTextFieldOk(pcField, kMaxNameLen, true)) {
        AM_LOG_ERROR(" invalid alarm event name field \n");
        return AM_EGENERAL;
    }
    vCopyField(stAlarmInfo.m_szName, pcField);

    pcField = strtok_r(nullptr, kFieldSeparators, &pcSave);
    if (pcField == nullptr || strlen(pcField) != 1 || (pcField[0] != '0' && pcField[0] != '1')) {
        AM_LOG_ERROR(" invalid alarm event enable/disable field \n");
        return AM_EGENERAL;
    }
    if (pcField[0] == '0') {
        AM_LOG_ERROR(" this alarm event is setted to disable \n");
        return AM_EGENERAL;
    }

    pcField = strtok_r(nullptr, kFieldSeparators, &pcSave);
    if (!bTextFieldOk(pcField, kMaxDescriptionLen, false)) {
        AM_LOG_ERROR(" invalid alarm event description field \n");
        return AM_EGENERAL;
    }
    vCopyField(stAlarmInfo.m_szDescription, pcField);

    pcField = strtok_r(nullptr, kFieldSeparators, &pcSave);
    if (!bTextFieldOk(pcField, kMaxConditionLen, true)) {
        AM_LOG_ERROR(" invalid alarm event condtion field \n");
        return AM_EGENERAL;
    }
    vCopyField(stAlarmInfo.m_szCondition, pcField);
    return AM_SUCCESS;
}

// Fields 5 to 7: interval (minutes, stored in seconds), retry count, content.
int iParseSendFields(char*& pcSave, _SAlarmInfo& stAlarmInfo)
{
    const char* pcField = strtok_r(nullptr, kFieldSeparators, &pcSave);
    if (pcField == nullptr || strcmp(pcField, " ") == 0) {
        AM_LOG_ERROR(" invalid alarm event interval field \n");
        return AM_EGENERAL;
    }
    stAlarmInfo.m_uiInterval = static_cast<unsigned int>(iTargetStrtol(pcField)) * 60u;

    pcField = strtok_r(nullptr, kFieldSeparators, &pcSave);
    if (pcField == nullptr || strcmp(pcField, " ") == 0) {
        AM_LOG_ERROR(" invalid alarm event retry time field \n");
        return AM_EGENERAL;
    }
    stAlarmInfo.m_uiMaxRetryTimes = static_cast<unsigned int>(iTargetStrtol(pcField));

    pcField = strtok_r(nullptr, kFieldSeparators, &pcSave);
    if (!bTextFieldOk(pcField, kMaxContentLen, true)) {
        AM_LOG_ERROR(" invalid alarm event content field \n");
        return AM_EGENERAL;
    }
    vCopyField(stAlarmInfo.m_szContent, pcField);
    return AM_SUCCESS;
}

}  // namespace

int iParseAlarmRecord(char* pcRecord, _SAlarmInfo& stAlarmInfo)
{
    if (pcRecord == nullptr) {
        AM_LOG_ERROR("invalid parameter \n");
        return AM_EGENERAL;
    }
    // The record is split in place.
    char* pcSave = nullptr;
    const char* pcName = strtok_r(pcRecord, kFieldSeparators, &pcSave);
    if (iParseHeadFields(pcName, pcSave, stAlarmInfo) != AM_SUCCESS ||
        iParseSendFields(pcSave, stAlarmInfo) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    if (iParsePhoneField(strtok_r(nullptr, kFieldSeparators, &pcSave), stAlarmInfo) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    if (iParseEmailField(strtok_r(nullptr, kFieldSeparators, &pcSave), stAlarmInfo) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    if (stAlarmInfo.m_setEmail.empty() && stAlarmInfo.m_setPhoneNumber.empty()) {
        AM_LOG_ERROR("Phone field and alarm email field can not be null at the same time\n");
        return AM_EGENERAL;
    }
    return AM_SUCCESS;
}

bool bMailerUsable(const char* pcPath)
{
    return pcPath[0] == '/' && access(pcPath, X_OK) == 0;
}

std::string strReadMailer()
{
    const char* pcMailer = config_get(kEmailSenderKey);
    if (pcMailer == nullptr) {
        return "";
    }
    if (!bMailerUsable(pcMailer)) {
        AM_LOG_ERROR("%s: %s is no executable file given by its full path, alarms are not mailed \n", kEmailSenderKey,
                     pcMailer);
        return "";
    }
    AM_LOG_INFO("alarms are also mailed through %s \n", pcMailer);
    return pcMailer;
}

int iReadAlarmCount(int& iCount)
{
    const char* pcCount = config_get(kAlarmCountKey);
    if (pcCount == nullptr) {
        AM_LOG_ERROR("fail to read %s from datalib \n", kAlarmCountKey);
        return AM_EGENERAL;
    }
    iCount = iTargetStrtol(pcCount);
    if (static_cast<unsigned int>(iCount) > MAX_ALARM_INFO_NUM) {
        AM_LOG_ERROR("invalid alarm info number(%d), should be in range [0,%d] \n", iCount,
                     static_cast<int>(MAX_ALARM_INFO_NUM));
        return AM_EGENERAL;
    }
    return AM_SUCCESS;
}

EAlarmRecordRead eReadAlarmRecord(int n, _SAlarmInfo& stAlarmInfo, ExprTokenVector& vecTokens, const char*& pcRecord)
{
    char szKey[32];
    snprintf(szKey, sizeof(szKey), "%s%d", kAlarmRecordKey, n);
    char* pcText = config_get(szKey);
    pcRecord = pcText;
    if (iParseAlarmRecord(pcText, stAlarmInfo) != AM_SUCCESS) {
        return EAlarmRecordRejected;
    }
    if (CExprUtil::m_iExprAnalysis(vecTokens, stAlarmInfo.m_szCondition) != AM_SUCCESS) {
        return EAlarmRecordBadCondition;
    }
    return EAlarmRecordAccepted;
}

}  // namespace alarm_manager
}  // namespace velmora
