// Alarm message composition. The input's first 16 bytes are the values of
// eight registers (two bytes each) served by the fake register service at
// the addresses 0 to 7; the rest, up to the first NUL byte, is the message
// template (cut to the 479 characters a record can hold).
//
// Checked on every input: the status is 0 or 20014; a composed message is
// shorter than 480 characters; a template without a "{" or without a "}"
// is sent as it stands; a template whose only braces enclose a register
// variable of the fake service gives that register's value in their place.
#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "CWorkThread.h"
#include "FakeRegisterService.h"
#include "FuzzSupport.h"

using namespace velmora::alarm_manager;

namespace {

const size_t kRegisterBytes = 16;

// When the template holds exactly one "{" and one "}", in that order, with
// "$" and one digit from 0 to 7 between them, the message it must give.
bool bSingleRegisterVariable(const std::string& strTemplate, const uint16_t* pusValues, std::string& strExpected)
{
    size_t uOpen = strTemplate.find('{');
    size_t uClose = strTemplate.find('}');
    if (uOpen == std::string::npos || uClose != uOpen + 3 || strTemplate.find('{', uOpen + 1) != std::string::npos ||
        strTemplate.find('}', uClose + 1) != std::string::npos) {
        return false;
    }
    char cDigit = strTemplate[uOpen + 2];
    if (strTemplate[uOpen + 1] != '$' || cDigit < '0' || cDigit > '7') {
        return false;
    }
    strExpected = strTemplate.substr(0, uOpen) + std::to_string(pusValues[cDigit - '0']) +
                  strTemplate.substr(uClose + 1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    apr_initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    uint16_t ausValues[kRegisterBytes / 2] = {};
    size_t uUsed = (uSize < kRegisterBytes) ? uSize : kRegisterBytes;
    memcpy(ausValues, pucData, uUsed);
    fakerms::vReset();
    for (unsigned short us = 0; us < kRegisterBytes / 2; ++us) {
        fakerms::vSetRegister(us, ausValues[us]);
    }

    const char* pcText = reinterpret_cast<const char*>(pucData + uUsed);
    std::string strRaw(pcText, uSize - uUsed);
    std::string strTemplate = strRaw.substr(0, strRaw.find('\0'));
    _SAlarmInfo stInfo;
    vCopyField(stInfo.m_szContent, strTemplate.c_str());
    strTemplate = stInfo.m_szContent;

    std::string strContent;
    int iRc = CWorkThread::m_iComposeContent(stInfo, strContent, fakerms::oEnv());
    AM_FUZZ_CHECK(iRc == 0 || iRc == 20014);
    if (iRc == 0) {
        AM_FUZZ_CHECK(strContent.size() < 480);
    }
    if (strTemplate.find('{') == std::string::npos || strTemplate.find('}') == std::string::npos) {
        AM_FUZZ_CHECK(iRc == 0 && strContent == strTemplate);
    }
    std::string strExpected;
    if (bSingleRegisterVariable(strTemplate, ausValues, strExpected)) {
        AM_FUZZ_CHECK((iRc == 0) == (strExpected.size() < 480));
        AM_FUZZ_CHECK(iRc != 0 || strContent == strExpected);
    }
    return 0;
}
