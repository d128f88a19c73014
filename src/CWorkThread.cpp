// The worker object, the alarm event record parser and the alarm table set-up.
#include "CWorkThread.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <unistd.h>

#include "AlarmLog.h"
#include "CExprUtil.h"
#include "CWorkThreadParts.h"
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

// Reads record n ("alarm" followed by n), compiles its condition and enters
// it under index n-1 with the history stored for its name and condition.
// A record that fails is logged and leaves nothing behind.
void vSetupAlarmEvent(CWorkThread& oWorker, int n, const AlarmTriggerMap& mapTrigger)
{
    _SAlarmInfo stAlarmInfo;
    ExprTokenVector vecTokens;
    const char* pcRecord = nullptr;
    EAlarmRecordRead eRead = eReadAlarmRecord(oWorker, n, stAlarmInfo, vecTokens, pcRecord);
    if (eRead == EAlarmRecordRejected) {
        AM_LOG_ERROR("invalid alarm event info string(%s) \n", (pcRecord != nullptr) ? pcRecord : "");
        return;
    }
    if (eRead == EAlarmRecordBadCondition) {
        AM_LOG_ERROR("invalid alarm event condition string(%s) \n", stAlarmInfo.m_szCondition);
        return;
    }
    oWorker.m_vUpdateExprData(vecTokens, stAlarmInfo, static_cast<unsigned int>(n - 1),
                              stFindTriggerHistory(mapTrigger, stAlarmInfo));
    oWorker.m_vSetupPolicy(n, static_cast<unsigned int>(n - 1));
}

}  // namespace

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

EAlarmRecordRead eReadAlarmRecord(CWorkThread& oWorker, int n, _SAlarmInfo& stAlarmInfo, ExprTokenVector& vecTokens,
                                  const char*& pcRecord)
{
    char szKey[32];
    snprintf(szKey, sizeof(szKey), "%s%d", kAlarmRecordKey, n);
    char* pcText = config_get(szKey);
    pcRecord = pcText;
    if (oWorker.m_iAnalyseAlarmEvent(pcText, stAlarmInfo) != AM_SUCCESS) {
        return EAlarmRecordRejected;
    }
    if (CExprUtil::m_iExprAnalysis(vecTokens, stAlarmInfo.m_szCondition) != AM_SUCCESS) {
        return EAlarmRecordBadCondition;
    }
    return EAlarmRecordAccepted;
}

_SAlarmTimeInfo stFindTriggerHistory(const AlarmTriggerMap& mapTrigger, const _SAlarmInfo& stAlarmInfo)
{
    _SAlarmNameInfo stKey;
    vCopyField(stKey.m_szName, stAlarmInfo.m_szName);
    vCopyField(stKey.m_szCondition, stAlarmInfo.m_szCondition);
    AlarmTriggerMap::const_iterator it = mapTrigger.find(stKey);
    return (it != mapTrigger.end()) ? it->second : _SAlarmTimeInfo();
}

CWorkThread::CWorkThread()
    : m_pusRegAddrBuf(nullptr), m_usRegNum(0), m_pucShareMem(nullptr), m_poEnv(&oSystemAlarmEnv()), m_bServiceDown(false)
{
    m_vBuildDispatcher();
}

CWorkThread::~CWorkThread()
{
    m_vTearDown();  // no-op when the thread was never started or already joined
    m_mapExprInfo.clear();
    m_mapRegInfo.clear();
    delete[] m_pusRegAddrBuf;
    m_pusRegAddrBuf = nullptr;
}

void CWorkThread::m_vTearDown()
{
    m_vStop(false);
    m_iJoin();
}

int CWorkThread::m_iAnalyseAlarmEvent(char* pcRecord, _SAlarmInfo& stAlarmInfo)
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

void CWorkThread::m_vUpdateExprData(ExprTokenVector& vecTokens, _SAlarmInfo& stAlarmInfo, unsigned int uiIndex,
                                    const _SAlarmTimeInfo& stTimeInfo)
{
    _SExprInfo& stExpr = m_mapExprInfo[uiIndex];
    stExpr.m_vecExprToken = vecTokens;
    stExpr.m_stAlarmInfo = stAlarmInfo;
    stExpr.m_uiSentTimes = stTimeInfo.m_uiSentTimes;
    stExpr.m_ullLastSendTime = stTimeInfo.m_ullLastSendTime;
    for (const ExprToken& oToken : vecTokens) {
        if (oToken.second != ETokenVariable) {
            continue;
        }
        // operator[] enters a new register with value 0 and no expression.
        m_mapRegInfo[usRegAddrFromText(oToken.first.c_str())].m_setExprIndex.insert(uiIndex);
    }
    // Every register of the condition is in the table by now.
    CExprUtil::m_vCompileExpr(stExpr.m_vecExprToken, m_mapRegInfo, stExpr.m_stProgram);
}

int CWorkThread::m_iCalcCondition(_SExprInfo& stExprInfo, int& iResult)
{
    if (!stExprInfo.m_stProgram.m_bComplete) {
        // Entered without its compiled form, or compiled while one of its
        // registers was not in the table.
        CExprUtil::m_vCompileExpr(stExprInfo.m_vecExprToken, m_mapRegInfo, stExprInfo.m_stProgram);
    }
    return CExprUtil::m_iRunExpr(stExprInfo.m_stProgram, iResult);
}

int CWorkThread::m_iSetup()
{
    m_bStop = false;  // a new run; a stop requested from here on ends the set-up
    AlarmTriggerMap mapTrigger;
    m_pucShareMem = nullptr;
    m_vAttachTriggerStore(mapTrigger);
    m_mapExprInfo.clear();
    m_mapRegInfo.clear();
    m_oPolicies.m_vClear();
    m_vSetMailer(strReadMailer());

    int iCount = 0;
    if (iReadAlarmCount(iCount) != AM_SUCCESS) {
        return AM_EGENERAL;
    }
    for (int n = 1; n <= iCount && !m_bStop; ++n) {
        vSetupAlarmEvent(*this, n, mapTrigger);
    }
    if (m_bStop) {
        return AM_EGENERAL;  // a stop came during set-up: no worker
    }

    // The store is rewritten only for a run that goes on: a configuration
    // whose records all failed (or that watches no register) leaves every
    // send history as it was, for the next good start.
    delete[] m_pusRegAddrBuf;
    m_pusRegAddrBuf = nullptr;
    m_usRegNum = static_cast<unsigned short>(m_mapRegInfo.size());
    if (m_mapExprInfo.empty() || m_usRegNum == 0) {
        if (iCount > 0 && m_mapExprInfo.empty()) {
            AM_LOG_ERROR("none of the %d alarm events loaded: nothing to run, the alarm trigger share memory is left "
                         "as it is \n",
                         iCount);
        } else if (iCount > 0) {
            AM_LOG_ERROR("no loaded alarm event watches a register: nothing to run, the alarm trigger share memory "
                         "is left as it is \n");
        }
        m_usRegNum = 0;
        return AM_EGENERAL;
    }
    m_pusRegAddrBuf = new (std::nothrow) unsigned short[m_usRegNum];
    if (m_pusRegAddrBuf == nullptr) {
        AM_LOG_ERROR("no memory for %d register addresses \n", m_usRegNum);
        m_usRegNum = 0;
        return AM_EGENERAL;
    }
    unsigned short usPos = 0;
    for (const auto& oReg : m_mapRegInfo) {
        m_pusRegAddrBuf[usPos++] = oReg.first;
    }

    m_vRewriteTriggerStore();
    return m_iStart();
}

}  // namespace alarm_manager
}  // namespace velmora
