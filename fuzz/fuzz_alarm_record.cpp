// The alarm event record parser. The input up to its first NUL byte is one
// record as the configuration store hands it out; an accepted record's
// condition is then compiled as the set-up does.
//
// Checked on every accepted record: every stored text keeps its length
// limit and holds no field separator, the name and condition are not a
// single blank, every phone number has at most 20 characters and no
// e-mail address more than 255, and the event has a phone number or an
// e-mail address. A rejected record leaves the input's bytes untouched
// beyond its terminator.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "AlarmRecord.h"
#include "CExprUtil.h"
#include "FuzzSupport.h"

using namespace velmora::alarm_manager;

namespace {

void vCheckText(const char* pcText, size_t uMaxLen, bool bNoBlank)
{
    AM_FUZZ_CHECK(strlen(pcText) <= uMaxLen);
    AM_FUZZ_CHECK(strchr(pcText, ';') == nullptr);
    AM_FUZZ_CHECK(!(bNoBlank && strcmp(pcText, " ") == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    const void* pvNul = memchr(pucData, '\0', uSize);
    size_t uLen = (pvNul == nullptr) ? uSize : static_cast<size_t>(static_cast<const uint8_t*>(pvNul) - pucData);
    // The record and a guard area behind its terminator.
    const size_t kGuard = 16;
    std::vector<char> vecRecord(uLen + 1 + kGuard, '\x5A');
    memcpy(vecRecord.data(), pucData, uLen);
    vecRecord[uLen] = '\0';

    _SAlarmInfo stInfo;
    int iRc = iParseAlarmRecord(vecRecord.data(), stInfo);
    AM_FUZZ_CHECK(iRc == 0 || iRc == 20014);
    for (size_t i = uLen + 1; i < vecRecord.size(); ++i) {
        AM_FUZZ_CHECK(vecRecord[i] == '\x5A');
    }
    if (iRc != 0) {
        return 0;
    }
    vCheckText(stInfo.m_szName, 95, true);
    vCheckText(stInfo.m_szDescription, 149, false);
    vCheckText(stInfo.m_szCondition, 99, true);
    vCheckText(stInfo.m_szContent, 479, true);
    AM_FUZZ_CHECK(stInfo.m_szName[0] != '\0');
    AM_FUZZ_CHECK(!stInfo.m_setPhoneNumber.empty() || !stInfo.m_setEmail.empty());
    for (const std::string& strPhone : stInfo.m_setPhoneNumber) {
        AM_FUZZ_CHECK(strPhone.size() <= 20);
        AM_FUZZ_CHECK(strPhone.find(';') == std::string::npos && strPhone.find(',') == std::string::npos);
    }
    for (const std::string& strEmail : stInfo.m_setEmail) {
        AM_FUZZ_CHECK(!strEmail.empty() && strEmail.size() <= 255);
        AM_FUZZ_CHECK(strEmail.find(';') == std::string::npos && strEmail.find(',') == std::string::npos);
    }

    ExprTokenVector vecTokens;
    CExprUtil::m_iExprAnalysis(vecTokens, stInfo.m_szCondition);
    return 0;
}
