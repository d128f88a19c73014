// Reading and checking the values of the per-alarm policy keys, and the
// quiet-hours arithmetic.
#include "AlarmPolicy.h"

#include <cstdio>
#include <cstring>

#include "CExprUtil.h"
#include "AlarmContent.h"
#include "text_number.h"

namespace velmora {
namespace alarm_manager {

// The five keys that bParsePolicyValue accepts, in the order the header names them.
const char* const kPolicyKeys[5] = {"hold", "clear", "recover", "gap", "quiet"};

namespace {

const int MINUTES_PER_DAY = 24 * 60;
// 86400 seconds; llMsToQuietEnd wraps a time of day around midnight with it.
const int SECONDS_PER_DAY = MINUTES_PER_DAY * 60;

// Whole seconds, 1 to POLICY_SECONDS_MAX, digits only.
bool bParseSeconds(const char* pcValue, int& iSeconds, std::string& strReason)
{
    int64_t llValue = 0;
    size_t uLen = strlen(pcValue);
    // Anything longer than six characters is rejected before parsing. So "0" parses here but then
    // fails the range check below, with the range as its reason.
    if (uLen == 0 || uLen > 6 || !number::bParseWholeNumber(pcValue, number::ENumberDigits, 0, 999999, llValue)) {
        strReason = "not a whole number of seconds";
        return false;
    }
    if (llValue < 1 || llValue > POLICY_SECONDS_MAX) {
        strReason = "seconds must be 1 to " + std::to_string(POLICY_SECONDS_MAX);
        return false;
    }
    iSeconds = static_cast<int>(llValue);
    return true;
}

// "HH:MM" with two digits each; the minute of the day.
bool bParseClock(const char* pcText, int& iMinute)
{
    // Both digit runs must be exactly two long, so "7:30" and "07:3x" both fail.
    if (strlen(pcText) != 5 || pcText[2] != ':' || strspn(pcText, "0123456789") != 2 ||
        strspn(pcText + 3, "0123456789") != 2) {
        return false;
    }
    int iHour = (pcText[0] - '0') * 10 + (pcText[1] - '0');
    int iMin = (pcText[3] - '0') * 10 + (pcText[4] - '0');
    if (iHour > 23 || iMin > 59) {
        return false;
    }
    // For example, "22:30" gives 22 * 60 + 30 = 1350.
    iMinute = iHour * 60 + iMin;
    return true;
}

bool bParseQuiet(const char* pcValue, SAlarmPolicy& stPolicy, std::string& strReason)
{
    std::string strValue(pcValue);
    int iStart = 0;
    int iEnd = 0;
    // The value must be exactly eleven characters with the dash at index 5. For example,
    // "22:00-06:00" gives start 1320 and end 360, which is a window across midnight.
    if (strValue.size() != 11 || strValue[5] != '-' || !bParseClock(strValue.substr(0, 5).c_str(), iStart) ||
        !bParseClock(strValue.substr(6).c_str(), iEnd)) {
        strReason = "not a window HH:MM-HH:MM";
        return false;
    }
    // If start equalled end, bInQuietWindow's across-midnight branch would match every minute of
    // the day.
    if (iStart == iEnd) {
        strReason = "the window is empty (start equals end)";
        return false;
    }
    // The policy is written only after both clocks have parsed, so a rejected value leaves
    // stPolicy as it was.
    stPolicy.m_bQuiet = true;
    stPolicy.m_iQuietStartMin = iStart;
    stPolicy.m_iQuietEndMin = iEnd;
    return true;
}

bool bParseClear(const char* pcValue, SAlarmPolicy& stPolicy, std::string& strReason)
{
    // The limit is the record's condition field, and the tokens come from the same analyser the
    // record's condition goes through.
    if (strlen(pcValue) > sizeof(_SAlarmInfo::m_szCondition) - 1) {
        strReason = "condition longer than " + std::to_string(sizeof(_SAlarmInfo::m_szCondition) - 1) + " characters";
        return false;
    }
    ExprTokenVector vecTokens;
    if (CExprUtil::m_iExprAnalysis(vecTokens, pcValue) != AM_SUCCESS) {
        strReason = "the condition does not compile";
        return false;
    }
    stPolicy.m_strClear = pcValue;
    stPolicy.m_vecClear = vecTokens;
    return true;
}

bool bParseRecover(const char* pcValue, SAlarmPolicy& stPolicy, std::string& strReason)
{
    _SAlarmInfo stProbe;
    // A single blank is refused here, as the record's content field refuses it.
    if (strlen(pcValue) > sizeof(stProbe.m_szContent) - 1 || strcmp(pcValue, " ") == 0) {
        strReason = "message empty or longer than " + std::to_string(sizeof(stProbe.m_szContent) - 1) + " characters";
        return false;
    }
    vCopyField(stProbe.m_szContent, pcValue);
    std::string strContent;
    // The message is composed once as a trial, with every register reading "0" and the system
    // clock. An unsupported variable or a message of 480 or more characters is therefore rejected
    // when the value is parsed, not at send time.
    if (iComposeAlarmContent(stProbe, [](const char*) { return std::string("0"); }, strContent) != AM_SUCCESS) {
        strReason = "the message cannot be composed";
        return false;
    }
    stPolicy.m_strRecover = pcValue;
    return true;
}

}  // namespace

bool bParsePolicyValue(const std::string& strKey, const char* pcValue, bool bChangeAlarm, SAlarmPolicy& stPolicy,
                       std::string& strReason)
{
    // This check comes before the key is looked at, so an empty value is rejected even for an
    // unknown key.
    if (pcValue == nullptr || *pcValue == '\0') {
        strReason = "empty value";
        return false;
    }
    if (bChangeAlarm && (strKey == "hold" || strKey == "clear" || strKey == "recover")) {
        strReason = "a change alarm (a single register) has no episodes";
        return false;
    }
    if (strKey == "hold") {
        return bParseSeconds(pcValue, stPolicy.m_iHoldSec, strReason);
    }
    if (strKey == "gap") {
        return bParseSeconds(pcValue, stPolicy.m_iGapSec, strReason);
    }
    if (strKey == "clear") {
        return bParseClear(pcValue, stPolicy, strReason);
    }
    if (strKey == "recover") {
        return bParseRecover(pcValue, stPolicy, strReason);
    }
    if (strKey == "quiet") {
        return bParseQuiet(pcValue, stPolicy, strReason);
    }
    strReason = "unknown policy";
    return false;
}

bool bInQuietWindow(const SAlarmPolicy& stPolicy, int iMinuteOfDay)
{
    if (!stPolicy.m_bQuiet) {
        return false;
    }
    // When start is before end, the window lies within one day and its end is excluded. For
    // example, 09:00-17:00 covers minutes 540 to 1019.
    if (stPolicy.m_iQuietStartMin < stPolicy.m_iQuietEndMin) {
        return iMinuteOfDay >= stPolicy.m_iQuietStartMin && iMinuteOfDay < stPolicy.m_iQuietEndMin;
    }
    // For example, with 22:00-06:00 both 23:00 (1380) and 05:59 (359) are inside, while 06:00
    // (360) is outside.
    return iMinuteOfDay >= stPolicy.m_iQuietStartMin || iMinuteOfDay < stPolicy.m_iQuietEndMin;  // across midnight
}

int64_t llMsToQuietEnd(const SAlarmPolicy& stPolicy, int iSecondOfDay, int iMicros)
{
    // Adding a day before the modulo keeps the result non-negative when the end falls earlier in
    // the day. For example, with end 06:00 (21600 s) and now 23:00:00 (82800 s), the result is
    // (21600 - 82800 + 86400) % 86400 = 25200 s. The microseconds then take off the part of the
    // current second already gone.
    int iSeconds = (stPolicy.m_iQuietEndMin * 60 - iSecondOfDay + SECONDS_PER_DAY) % SECONDS_PER_DAY;
    return static_cast<int64_t>(iSeconds) * 1000 - iMicros / 1000;
}

}  // namespace alarm_manager
}  // namespace velmora
