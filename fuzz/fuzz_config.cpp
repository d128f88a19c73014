// The configuration file reader. The input's first line (up to a newline
// or NUL, at most 64 bytes) is a key; the rest is written as the
// configuration file. config_get is asked for that key and for the keys the
// daemon reads.
//
// Each answer is compared with the value found by the documented rules:
// a UTF-8 byte-order mark at the start of the file skipped; lines split at "\n", the last line may lack it; empty lines and lines
// starting with "#" skipped; a line "key=value" matches its key exactly;
// the last matching line wins; one trailing CR is dropped; a key that is
// empty or holds "=" has no value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.h"
#include "config_api.h"

namespace {

std::string g_strPath;

bool bReference(const std::string& strFile, const std::string& strKey, std::string& strValue)
{
    if (strKey.empty() || strKey.find('=') != std::string::npos || strKey.find('\0') != std::string::npos) {
        return false;
    }
    bool bFound = false;
    size_t uPos = strFile.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (uPos < strFile.size()) {
        size_t uEnd = strFile.find('\n', uPos);
        std::string strLine = strFile.substr(uPos, (uEnd == std::string::npos) ? std::string::npos : uEnd - uPos);
        uPos = (uEnd == std::string::npos) ? strFile.size() : uEnd + 1;
        if (strLine.empty() || strLine[0] == '#') {
            continue;
        }
        if (strLine.size() > strKey.size() && strLine.compare(0, strKey.size(), strKey) == 0 &&
            strLine[strKey.size()] == '=') {
            strValue = strLine.substr(strKey.size() + 1);
            if (!strValue.empty() && strValue.back() == '\r') {
                strValue.pop_back();
            }
            bFound = true;
        }
    }
    return bFound;
}

void vCheckKey(const std::string& strFile, const std::string& strKey)
{
    std::string strExpected;
    bool bExpected = bReference(strFile, strKey, strExpected);
    char* pcValue = config_get(strKey.c_str());
    AM_FUZZ_CHECK((pcValue != nullptr) == bExpected);
    if (pcValue != nullptr) {
        // The value is handed out as a C string: it ends at its first NUL.
        AM_FUZZ_CHECK(std::string(pcValue) == std::string(strExpected.c_str()));
        size_t uLen = strlen(pcValue);
        memset(pcValue, 'x', uLen);  // the text is the caller's to change
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_strPath = amfuzz::strPrivateDir() + "/am.conf";
    setenv("ALARM_MANAGER_CONFIG", g_strPath.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pucData, size_t uSize)
{
    std::string strInput(reinterpret_cast<const char*>(pucData), uSize);
    size_t uKeyEnd = strInput.find_first_of(std::string("\n\0", 2));
    size_t uFileStart = uKeyEnd + 1;
    if (uKeyEnd == std::string::npos || uKeyEnd > 64) {
        uKeyEnd = (uSize < 64) ? uSize : 64;  // no separator: the key is cut, the file follows it
        uFileStart = uKeyEnd;
    }
    std::string strKey = strInput.substr(0, uKeyEnd);
    std::string strFile = strInput.substr(uFileStart);

    FILE* pstFile = fopen(g_strPath.c_str(), "wb");
    AM_FUZZ_CHECK(pstFile != nullptr);
    AM_FUZZ_CHECK(fwrite(strFile.data(), 1, strFile.size(), pstFile) == strFile.size());
    fclose(pstFile);
    vReloadConfig();  // each input is a new file

    vCheckKey(strFile, strKey);
    vCheckKey(strFile, "alarm_sms_sender_type");
    vCheckKey(strFile, "alarminfo");
    vCheckKey(strFile, "alarm1");
    vCheckKey(strFile, "alarm200");
    return 0;
}
